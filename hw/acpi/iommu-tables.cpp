// DMAR: one remapping hardware unit with its device scopes and the I/O
// APIC, and an ATSR when devices may cache translations.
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
