// The WDAT table of the ICH9 TCO watchdog. Kept apart from the PM block's
// own code: the table builder of the boards links it alone.
#include <assert.h>

#include "hw/acpi/acpi-table.h"
#include "hw/acpi/ich9.h"

void build_ich9_wdat(GArray *table_data, BiosLinker *linker, const char *oem_id, const char *oem_table_id,
                     uint64_t tco_base)
{
    assert(tco_base && "pm.tco_io_base");
    AcpiTableBuilder table = {.sig = "WDAT", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, 0x20, 4);    // watchdog header length
    build_append_int_noprefix(table_data, 0xff, 2);    // PCI segment: none
    build_append_int_noprefix(table_data, 0xff, 1);    // bus
    build_append_int_noprefix(table_data, 0xff, 1);    // device
    build_append_int_noprefix(table_data, 0xff, 1);    // function
    build_append_int_noprefix(table_data, 0, 3);       // reserved
    build_append_int_noprefix(table_data, 600, 4);     // timer period, ms
    build_append_int_noprefix(table_data, 0x3ff, 4);   // maximum count
    build_append_int_noprefix(table_data, 4, 4);       // minimum count
    build_append_int_noprefix(table_data, 0x81, 1);    // enabled, stopped in sleep states
    build_append_int_noprefix(table_data, 0, 3);       // reserved
    static const struct {
        uint8_t action, instruction, reg;
        uint32_t value, mask;
    } entries[] = {
        {0x01, 0x02, 0x00, 0x1, 0x1ff},    // reset: TCO_RLD
        {0x08, 0x00, 0x08, 0, 0x800},      // query running state: TCO1_CNT
        {0x09, 0x82, 0x08, 0, 0x800},      // set running state
        {0x0a, 0x00, 0x08, 0x800, 0x800},  // query stopped state
        {0x0b, 0x82, 0x08, 0x800, 0x800},  // set stopped state
        {0x05, 0x01, 0x12, 0, 0x3ff},      // query countdown period: TCO_TMR
        {0x06, 0x03, 0x12, 0, 0x3ff},      // set countdown period
        {0x20, 0x00, 0x06, 0x2, 0x2},      // query watchdog status: TCO2_STS
        {0x21, 0x82, 0x06, 0x2, 0x2},      // set watchdog status
        {0x21, 0x82, 0x06, 0x4, 0x4},
    };
    build_append_int_noprefix(table_data, G_N_ELEMENTS(entries), 4);
    for (const auto &e : entries) {
        AcpiGenericAddress reg = {.space_id = 1, .bit_width = 16, .bit_offset = 0, .access_width = 2,
                                  .address = tco_base + e.reg};
        build_append_wdat_ins(table_data, e.action, e.instruction, &reg, e.value, e.mask);
    }
    acpi_table_end(linker, &table);
}
