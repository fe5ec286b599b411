// DMAR: one remapping hardware unit with its device scopes and the I/O
// APIC, and an ATSR when devices may cache translations. IVRS: the AMD-Vi
// unit as an IVHD of type 0x10 and one of type 0x11 with the same device
// entries.
#include "hw/acpi/iommu-tables.h"

#include "hw/acpi/acpi-table.h"
#include "hw/acpi/aml-build.h"

void acpi_dmar_add_device_scope(GArray *scopes, bool bridge, uint8_t bus, uint8_t dev, uint8_t fn)
{
    build_append_int_noprefix(scopes, bridge ? 2 : 1, 1);  // PCI sub-hierarchy or endpoint
    build_append_int_noprefix(scopes, 8, 1);               // length
    build_append_int_noprefix(scopes, 0, 2);               // reserved
    build_append_int_noprefix(scopes, 0, 1);               // enumeration id
    build_append_int_noprefix(scopes, bus, 1);             // start bus
    build_append_int_noprefix(scopes, dev, 1);             // path: device
    build_append_int_noprefix(scopes, fn, 1);              // path: function
}

void build_dmar(GArray *table_data, BiosLinker *linker, const AcpiDmarInfo *info, const char *oem_id,
                const char *oem_table_id)
{
    AcpiTableBuilder table = {.sig = "DMAR", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    guint scopes_len = info->scopes ? info->scopes->len : 0;
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, info->aw_bits - 1, 1);       // host address width
    build_append_int_noprefix(table_data, info->intr_remap ? 1 : 0, 1); // flags
    for (int i = 0; i < 10; i++) {
        build_append_int_noprefix(table_data, 0, 1);                   // reserved
    }
    // DRHD
    build_append_int_noprefix(table_data, 0, 2);                        // type
    build_append_int_noprefix(table_data, 16 + 8 + scopes_len, 2);      // length
    build_append_int_noprefix(table_data, 0, 1);                        // flags
    build_append_int_noprefix(table_data, 0, 1);                        // reserved
    build_append_int_noprefix(table_data, 0, 2);                        // segment
    build_append_int_noprefix(table_data, info->register_base, 8);
    // The I/O APIC's scope
    build_append_int_noprefix(table_data, 3, 1);
    build_append_int_noprefix(table_data, 8, 1);
    build_append_int_noprefix(table_data, 0, 2);
    build_append_int_noprefix(table_data, 0, 1);     // enumeration id
    build_append_int_noprefix(table_data, 0xFF, 1);  // start bus
    build_append_int_noprefix(table_data, 0, 1);     // device
    build_append_int_noprefix(table_data, 0, 1);     // function
    if (scopes_len) {
        g_array_append_vals(table_data, info->scopes->data, scopes_len);
    }
    if (info->device_iotlb) {
        build_append_int_noprefix(table_data, 2, 2);  // ATSR
        build_append_int_noprefix(table_data, 8, 2);
        build_append_int_noprefix(table_data, 1, 1);  // all ports
        build_append_int_noprefix(table_data, 0, 1);
        build_append_int_noprefix(table_data, 0, 2);  // segment
    }
    acpi_table_end(linker, &table);
}

void acpi_ivrs_add_select(GArray *entries, uint16_t devid)
{
    build_append_int_noprefix(entries, ((uint32_t)devid << 8) | 0x02, 4);
}

void acpi_ivrs_add_range(GArray *entries, uint8_t first_bus, uint8_t last_bus)
{
    build_append_int_noprefix(entries, ((uint32_t)first_bus << 16) | 0x03, 4);
    build_append_int_noprefix(entries, ((uint32_t)last_bus << 16) | 0xFF04, 4);
}

void build_ivrs(GArray *table_data, BiosLinker *linker, const AcpiIvrsInfo *info, const char *oem_id,
                const char *oem_table_id)
{
    AcpiTableBuilder table = {.sig = "IVRS", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    GArray *buf = g_array_new(false, true, 1);
    if (info->entries && info->entries->len) {
        g_array_append_vals(buf, info->entries->data, info->entries->len);
    } else {
        build_append_int_noprefix(buf, 0x00000001, 4);  // all devices
    }
    if (info->intr_remap) {
        // The I/O APIC, handle 0, requester 00:14.0.
        build_append_int_noprefix(buf, 0x0100A00000000048ull, 8);
    }
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, 0x2801, 4);  // IVinfo
    build_append_int_noprefix(table_data, 0, 8);       // reserved
    for (int type = 0x10; type <= 0x11; type++) {
        build_append_int_noprefix(table_data, type, 1);
        build_append_int_noprefix(table_data, type == 0x10 ? 0xD1 : 0x11, 1);  // flags
        build_append_int_noprefix(table_data, buf->len + (type == 0x10 ? 24 : 40), 2);
        build_append_int_noprefix(table_data, info->iommu_devid, 2);
        build_append_int_noprefix(table_data, info->capab_offset, 2);
        build_append_int_noprefix(table_data, info->register_base, 8);
        build_append_int_noprefix(table_data, 0, 2);  // segment
        build_append_int_noprefix(table_data, 0, 2);  // IOMMU info
        if (type == 0x10) {
            build_append_int_noprefix(table_data, 0x44 | (info->xtsup ? 1 : 0), 4);  // feature reporting
        } else {
            build_append_int_noprefix(table_data, info->dma_translation ? 0 : 1, 4);  // attributes
            build_append_int_noprefix(table_data, info->efr, 8);
            build_append_int_noprefix(table_data, 0, 8);
        }
        g_array_append_vals(table_data, buf->data, buf->len);
    }
    g_array_free(buf, true);
    acpi_table_end(linker, &table);
}
