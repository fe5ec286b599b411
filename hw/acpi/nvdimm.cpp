// The NFIT and the NVDIMM SSDT.
#include "hw/acpi/nvdimm.h"

#include "hw/acpi/acpi.h"
#include "hw/acpi/acpi-table.h"
#include "hw/acpi/aml-build.h"
#include "hw/core/machine.h"
#include "hw/core/ydev.h"
#include "util/error.h"

namespace {

// Persistent memory: 66F0D379-B4F3-4074-AC43-0D3318B78CDB in GUID byte order.
const uint8_t kPmemRangeGuid[16] = {0x79, 0xD3, 0xF0, 0x66, 0xF3, 0xB4, 0x74, 0x40,
                                    0xAC, 0x43, 0x0D, 0x33, 0x18, 0xB7, 0x8C, 0xDB};

int collect_nvdimms(Object *obj, void *opaque)
{
    if (object_dynamic_cast(obj, "nvdimm") && DEVICE(obj)->realized) {
        g_ptr_array_add((GPtrArray *)opaque, obj);
    }
    return 0;
}

void build_fit_for(GArray *fit, Object *dev)
{
    const uint64_t slot = object_property_get_uint(dev, "slot", &error_abort);
    const uint64_t addr = object_property_get_uint(dev, "addr", &error_abort);
    const uint64_t size = object_property_get_uint(dev, "size", &error_abort);
    const uint64_t node = object_property_get_uint(dev, "node", &error_abort);
    const bool unarmed = object_property_get_bool(dev, "unarmed", &error_abort);
    const uint16_t spa_index = (uint16_t)(2 * slot + 2);
    const uint16_t dcr_index = (uint16_t)(2 * slot + 3);

    // System physical address range.
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, 56, 2);
    build_append_int_noprefix(fit, spa_index, 2);
    build_append_int_noprefix(fit, 0x3, 2);
    build_append_int_noprefix(fit, 0, 4);
    build_append_int_noprefix(fit, node, 4);
    g_array_append_vals(fit, kPmemRangeGuid, sizeof(kPmemRangeGuid));
    build_append_int_noprefix(fit, addr, 8);
    build_append_int_noprefix(fit, size, 8);
    build_append_int_noprefix(fit, 0x8008, 8);

    // Memory device to address range map.
    build_append_int_noprefix(fit, 1, 2);
    build_append_int_noprefix(fit, 48, 2);
    build_append_int_noprefix(fit, slot + 1, 4);
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, spa_index, 2);
    build_append_int_noprefix(fit, dcr_index, 2);
    build_append_int_noprefix(fit, size, 8);
    build_append_int_noprefix(fit, 0, 8);
    build_append_int_noprefix(fit, 0, 8);
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, 1, 2);
    build_append_int_noprefix(fit, unarmed ? 0x8 : 0, 2);
    build_append_int_noprefix(fit, 0, 2);

    // Control region.
    build_append_int_noprefix(fit, 4, 2);
    build_append_int_noprefix(fit, 80, 2);
    build_append_int_noprefix(fit, dcr_index, 2);
    build_append_int_noprefix(fit, 0x8086, 2);
    build_append_int_noprefix(fit, 0x0001, 2);
    build_append_int_noprefix(fit, 0x0001, 2);
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, 0, 6);
    build_append_int_noprefix(fit, 0x123456 + slot, 4);
    build_append_int_noprefix(fit, 0x0301, 2);
    for (int i = 0; i < 2 + 8 * 5; i++) {  // windows, offsets and sizes
        build_append_int_noprefix(fit, 0, 1);
    }
    build_append_int_noprefix(fit, 0, 2);
    build_append_int_noprefix(fit, 0, 6);
}

} // namespace

void nvdimm_acpi_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev)
{
    if (dev->hotplugged) {
        acpi_send_event(DEVICE(hotplug_dev), ACPI_NVDIMM_HOTPLUG_STATUS);
    }
}

GArray *nvdimm_build_fit(MachineState *machine, uint32_t persistence)
{
    GArray *fit = g_array_new(false, true, 1);
    GPtrArray *devs = g_ptr_array_new();
    object_child_foreach_recursive(OBJECT(machine), collect_nvdimms, devs);
    for (guint i = 0; i < devs->len; i++) {
        build_fit_for(fit, (Object *)g_ptr_array_index(devs, i));
    }
    g_ptr_array_free(devs, true);
    if (fit->len && persistence) {
        build_append_int_noprefix(fit, 7, 2);
        build_append_int_noprefix(fit, 16, 2);
        build_append_int_noprefix(fit, 31 - __builtin_clz(persistence), 1);
        build_append_int_noprefix(fit, 0, 3);
        build_append_int_noprefix(fit, persistence, 4);
        build_append_int_noprefix(fit, 0, 4);
    }
    return fit;
}

void nvdimm_build_acpi(GArray *table_offsets, GArray *table_data, BiosLinker *linker,
                       MachineState *machine, uint32_t persistence, const char *oem_id,
                       const char *oem_table_id)
{
    const uint32_t slots = (uint32_t)machine->ram_slots;
    if (!slots) {
        return;
    }
    acpi_add_table(table_offsets, table_data);
    AcpiTableBuilder ssdt_table = {.sig = "SSDT", .rev = 1, .oem_id = oem_id, .oem_table_id = "NVDIMM"};
    acpi_table_begin(&ssdt_table, table_data);
    AmlNode *ssdt = init_aml_allocator();
    AmlNode *scope = aml_scope("\\_SB");
    AmlNode *root = aml_device("NVDR");
    aml_append(root, aml_name_decl("_HID", aml_string("ACPI0012")));
    for (uint32_t s = 0; s < slots; s++) {
        AmlNode *dev = aml_device("NV%02X", s);
        aml_append(dev, aml_name_decl("_ADR", aml_int(s + 1)));
        aml_append(root, dev);
    }
    aml_append(scope, root);
    aml_append(ssdt, scope);
    g_array_append_vals(table_data, ssdt->buf->data, ssdt->buf->len);
    free_aml_allocator();
    acpi_table_end(linker, &ssdt_table);

    GArray *fit = nvdimm_build_fit(machine, persistence);
    if (fit->len) {
        acpi_add_table(table_offsets, table_data);
        AcpiTableBuilder nfit = {.sig = "NFIT", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
        acpi_table_begin(&nfit, table_data);
        build_append_int_noprefix(table_data, 0, 4);
        g_array_append_vals(table_data, fit->data, fit->len);
        acpi_table_end(linker, &nfit);
    }
    g_array_free(fit, true);
}
