// The ACPI tables that announce a PC IOMMU: DMAR (Intel VT-d) and IVRS
// (AMD-Vi).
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

// What the IVRS table says; the device entries are built with the
// acpi_ivrs_add_* helpers.
typedef struct AcpiIvrsInfo {
    uint16_t iommu_devid;    // the IOMMU's PCI function (bus << 8 | devfn)
    uint16_t capab_offset;   // its capability block
    uint64_t register_base;
    bool intr_remap;         // adds the I/O APIC's special entry
    bool xtsup;
    bool dma_translation;
    uint64_t efr;            // the extended feature register
    GArray *entries;         // device entries (bytes)
} AcpiIvrsInfo;

void acpi_ivrs_add_select(GArray *entries, uint16_t devid);
void acpi_ivrs_add_range(GArray *entries, uint8_t first_bus, uint8_t last_bus);
void build_ivrs(GArray *table_data, BiosLinker *linker, const AcpiIvrsInfo *info, const char *oem_id,
                const char *oem_table_id);
