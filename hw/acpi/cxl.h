// ACPI for CXL: the CXL early discovery table (CEDT) with a host bridge
// structure per CXL host bridge and a fixed memory window structure per
// window, and the _OSC and _DSM methods of CXL host bridges.
#pragma once

#include <glib.h>

#include "hw/acpi/aml-build.h"

typedef struct BiosLinker BiosLinker;

void cxl_build_cedt(GArray *table_offsets, GArray *table_data, BiosLinker *linker,
                    const char *oem_id, const char *oem_table_id);
// Appends SUPP, CTRL, SUPC, CTRC and the _OSC method of a CXL host bridge.
void build_cxl_osc_method(AmlNode *dev);
// Appends the _DSM of the CXL root device (QoS throttling groups).
void build_cxl_dsm_method(AmlNode *dev);
