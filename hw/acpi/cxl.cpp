// ACPI for CXL: the CEDT, the CXL host bridge _OSC and the _DSM of the
// CXL root device.
#include "hw/acpi/cxl.h"

#include "hw/acpi/acpi-table.h"
#include "hw/acpi/bios-linker-loader.h"
#include "hw/cxl/cxl_host.h"
#include "hw/pci/pci.h"
#include "util/error.h"
#include "yom/object.h"

#define CXL_OSC_UUID "68F2D50B-C469-4D8A-BD3D-941A103FD3FC"
#define PCI_OSC_UUID "33DB4D5B-1FF7-401C-9657-7441C03DD766"
#define CXL_QTG_DSM_UUID "F365F9A6-A7DE-4071-A66A-B40C0B4F8E52"

// CXL host bridge structure: its component registers.
static int cedt_build_chbs(Object *obj, void *opaque)
{
    if (!object_dynamic_cast(obj, TYPE_PXB_CXL_DEV) || !DEVICE(obj)->realized) {
        return 0;
    }
    GArray *table = (GArray *)opaque;
    PCIDevice *pxb = PCI_DEVICE(obj);
    PCIHostBridge *host = nullptr;
    for (PCIBus *b = pci_get_bus(pxb)->child; b; b = b->sibling_next) {
        if (pci_bus_is_root(b) && b->parent_dev == pxb) {
            host = PCI_HOST_BRIDGE(b->yavo_bus.parent);
        }
    }
    if (!host) {
        return 0;
    }
    MemoryRegion *mr = sysbus_mmio_get_region(SYS_BUS_DEVICE(host), 0);
    // Its guest-physical address: the offsets up the containers (the host
    // register window in system memory); 0 while it is not hooked up.
    uint64_t base = 0;
    if (mr->container) {
        for (MemoryRegion *m = mr; m; m = m->container) {
            base += m->addr;
        }
    }
    build_append_int_noprefix(table, 0, 1);   // type: host bridge
    build_append_int_noprefix(table, 0, 1);
    build_append_int_noprefix(table, 32, 2);  // length
    build_append_int_noprefix(table, object_property_get_uint(obj, "bus_nr", &error_fatal), 4);
    build_append_int_noprefix(table, 1, 4);   // CXL 2.0
    build_append_int_noprefix(table, 0, 4);
    build_append_int_noprefix(table, base, 8);
    build_append_int_noprefix(table, memory_region_size(mr), 8);
    return 0;
}

static void cedt_build_cfmws(GArray *table, CXLFixedWindow *fw)
{
    build_append_int_noprefix(table, 1, 1);  // type: fixed memory window
    build_append_int_noprefix(table, 0, 1);
    build_append_int_noprefix(table, 36 + 4 * fw->num_targets, 2);
    build_append_int_noprefix(table, 0, 4);
    build_append_int_noprefix(table, fw->base, 8);
    build_append_int_noprefix(table, fw->size, 8);
    build_append_int_noprefix(table, fw->enc_int_ways, 1);
    build_append_int_noprefix(table, 0, 1);  // modulo arithmetic
    build_append_int_noprefix(table, 0, 2);
    build_append_int_noprefix(table, fw->enc_int_gran, 4);
    // Device coherent, host-only coherent, volatile, persistent, fixed.
    build_append_int_noprefix(table, 0x2F, 2);
    build_append_int_noprefix(table, 0, 2);  // QoS throttling group
    for (int i = 0; i < fw->num_targets; i++) {
        PCIHostBridge *hb = fw->target_hbs[i];
        uint32_t uid = hb && hb->bus ? (uint32_t)pci_bus_num(hb->bus) : 0;
        build_append_int_noprefix(table, uid, 4);
    }
}

void cxl_build_cedt(GArray *table_offsets, GArray *table_data, BiosLinker *linker,
                    const char *oem_id, const char *oem_table_id)
{
    AcpiTableBuilder table = {.sig = "CEDT", .rev = 1, .oem_id = oem_id,
                              .oem_table_id = oem_table_id};
    acpi_add_table(table_offsets, table_data);
    acpi_table_begin(&table, table_data);
    object_child_foreach_recursive(object_get_root(), cedt_build_chbs, table_data);
    for (GList *l = cxl_fmws_get_all_sorted(); l; l = l->next) {
        cedt_build_cfmws(table_data, (CXLFixedWindow *)l->data);
    }
    acpi_table_end(linker, &table);
}

void build_cxl_osc_method(AmlNode *dev)
{
    aml_append(dev, aml_name_decl("SUPP", aml_int(0)));
    aml_append(dev, aml_name_decl("CTRL", aml_int(0)));
    aml_append(dev, aml_name_decl("SUPC", aml_int(0)));
    aml_append(dev, aml_name_decl("CTRC", aml_int(0)));

    AmlNode *method = aml_method("_OSC", 4, AML_NOTSERIALIZED);
    aml_append(method, aml_create_dword_field(aml_arg(3), aml_int(0), "CDW1"));
    AmlNode *if_uuid = aml_if(aml_lor(aml_equal(aml_arg(0), aml_touuid(PCI_OSC_UUID)),
                                      aml_equal(aml_arg(0), aml_touuid(CXL_OSC_UUID))));
    aml_append(if_uuid, aml_create_dword_field(aml_arg(3), aml_int(4), "CDW2"));
    aml_append(if_uuid, aml_create_dword_field(aml_arg(3), aml_int(8), "CDW3"));
    aml_append(if_uuid, aml_and(aml_name("CDW3"), aml_int(0x1F), aml_local(0)));
    AmlNode *if_rev = aml_if(aml_lnot(aml_equal(aml_arg(1), aml_int(1))));
    aml_append(if_rev, aml_or(aml_name("CDW1"), aml_int(0x08), aml_name("CDW1")));
    aml_append(if_uuid, if_rev);
    AmlNode *if_masked = aml_if(aml_lnot(aml_equal(aml_name("CDW3"), aml_local(0))));
    aml_append(if_masked, aml_or(aml_name("CDW1"), aml_int(0x10), aml_name("CDW1")));
    aml_append(if_uuid, if_masked);
    aml_append(if_uuid, aml_store(aml_name("CDW2"), aml_name("SUPP")));
    aml_append(if_uuid, aml_store(aml_name("CDW3"), aml_name("CTRL")));
    aml_append(if_uuid, aml_store(aml_local(0), aml_name("CDW3")));
    AmlNode *if_cxl = aml_if(aml_equal(aml_arg(0), aml_touuid(CXL_OSC_UUID)));
    aml_append(if_cxl, aml_create_dword_field(aml_arg(3), aml_int(12), "CDW4"));
    aml_append(if_cxl, aml_create_dword_field(aml_arg(3), aml_int(16), "CDW5"));
    aml_append(if_cxl, aml_store(aml_name("CDW4"), aml_name("SUPC")));
    aml_append(if_cxl, aml_store(aml_name("CDW5"), aml_name("CTRC")));
    // CXL memory error reporting is granted.
    aml_append(if_cxl, aml_or(aml_name("CDW5"), aml_int(0x01), aml_name("CDW5")));
    aml_append(if_uuid, if_cxl);
    aml_append(if_uuid, aml_return(aml_arg(3)));
    aml_append(method, if_uuid);

    AmlNode *else_ctx = aml_else();
    aml_append(else_ctx, aml_or(aml_name("CDW1"), aml_int(0x04), aml_name("CDW1")));
    aml_append(else_ctx, aml_return(aml_arg(3)));
    aml_append(method, else_ctx);
    aml_append(dev, method);
}

void build_cxl_dsm_method(AmlNode *dev)
{
    AmlNode *method = aml_method("_DSM", 4, AML_SERIALIZED);
    AmlNode *if_uuid = aml_if(aml_equal(aml_arg(0), aml_touuid(CXL_QTG_DSM_UUID)));
    AmlNode *if_f0 = aml_if(aml_equal(aml_arg(2), aml_int(0)));
    static const uint8_t funcs[] = {0x01};
    aml_append(if_f0, aml_return(aml_buffer(1, funcs)));
    aml_append(if_uuid, if_f0);
    AmlNode *if_f1 = aml_if(aml_equal(aml_arg(2), aml_int(1)));
    AmlNode *groups = aml_package(2);
    aml_append(groups, aml_int(0));
    aml_append(groups, aml_int(1));
    AmlNode *pkg = aml_package(2);
    aml_append(pkg, aml_int(1));  // the highest group
    aml_append(pkg, groups);      // the recommended ones
    aml_append(if_f1, aml_return(pkg));
    aml_append(if_uuid, if_f1);
    aml_append(method, if_uuid);
    aml_append(dev, method);
}
