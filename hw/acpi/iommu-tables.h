// The ACPI tables that announce a PC IOMMU: DMAR (Intel VT-d).
#pragma once

#include <glib.h>
#include <stdint.h>

#include "hw/acpi/bios-linker-loader.h"

// What the DMAR table says; the device scopes are built with
// acpi_dmar_add_device_scope.
typedef struct AcpiDmarInfo {
    uint8_t aw_bits;        // the IOMMU's address width
    bool intr_remap;        // interrupt remapping is on
    bool device_iotlb;      // an ATSR covering all ports follows
    uint64_t register_base; // the DRHD's register block
    GArray *scopes;         // device scope entries (bytes)
} AcpiDmarInfo;

// One PCI device scope: a bridge (covering what is behind it) or an
// endpoint at bus, device, function.
void acpi_dmar_add_device_scope(GArray *scopes, bool bridge, uint8_t bus, uint8_t dev, uint8_t fn);
void build_dmar(GArray *table_data, BiosLinker *linker, const AcpiDmarInfo *info, const char *oem_id,
                const char *oem_table_id);
