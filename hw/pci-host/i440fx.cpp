// The i440FX host bridge and its 82441FX function: configuration ports,
// root bus, PCI hole, BIOS shadowing and SMRAM.
#include "hw/pci-host/i440fx.h"

#include <assert.h>
#include <stddef.h>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/i386/pc.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"

// Models a PC host bridge as two cooperating objects: a host that owns the configuration ports,
// root bus and memory split, and a PCI function whose config bytes steer the BIOS area and the
// SMRAM window. Realizing the host creates the function, builds overlapping regions over RAM and
// PCI, then applies the registers. From then on the config bytes are the source of truth: guest
// writes, reset and migration load change them first and then call this function, which derives
// the region state from them. The host also computes the PCI hole bounds when its properties are
// read.
void i440fx_update_memory_mappings(I440FXPCIDevice *d)
{
    uint8_t *conf = d->parent_obj.config;

    // Batching the changes means the memory map is rebuilt once at the commit, with no
    // half-applied mix of segments in between.
    memory_region_transaction_begin();
    for (int i = 0; i < PAM_SEGMENTS; i++) {
        // Segment 0 has byte 0x59 to itself; after it, two segments share each byte. So i = 1 and
        // 2 both read 0x5A, and i = 12 reads 0x59 + 13 / 2 = 0x5F.
        pam_update(&d->pam_regions[i], i, conf[I440FX_PAM + (i + 1) / 2]);
    }
    // The alias lies over RAM and leads to PCI, so opening SMRAM means disabling it. With 0x4A
    // normal accesses reach RAM; with 0x0A they go to PCI while the SMM view stays enabled.
    memory_region_set_enabled(&d->smram_region, !(conf[I440FX_SMRAM] & SMRAM_D_OPEN));
    memory_region_set_enabled(&d->smram, conf[I440FX_SMRAM] & SMRAM_G_SMRAME);
    memory_region_transaction_commit();
}

static bool range_touches(uint32_t addr, int len, uint32_t first, uint32_t last)
{
    // Both ranges are inclusive. A dword at 0x70 ends at 0x73 and so touches 0x72, while a byte at
    // 0x58 ends before 0x59 and misses the PAM registers.
    return addr <= last && addr + (uint32_t)len - 1 >= first;
}

static void i440fx_write_config(PCIDevice *dev, uint32_t address, uint32_t val, int len)
{
    // Must come first: the remapping reads the stored config bytes, not val.
    pci_default_write_config(dev, address, val, len);
    if (range_touches(address, len, I440FX_PAM, I440FX_PAM + I440FX_PAM_SIZE - 1) ||
        range_touches(address, len, I440FX_SMRAM, I440FX_SMRAM)) {
        i440fx_update_memory_mappings(I440FX_PCI_DEVICE(dev));
    }
}

// A machine reset puts the BIOS area back at PCI, so the firmware starts
// from its own image and not from what the guest left in the shadow RAM.
static void i440fx_reset(DeviceState *dev)
{
    I440FXPCIDevice *d = I440FX_PCI_DEVICE(dev);
    memset(d->parent_obj.config + I440FX_PAM, 0, I440FX_PAM_SIZE);
    // The memset bypasses the config write handler, so the new register values need applying by
    // hand.
    i440fx_update_memory_mappings(d);
}

// Loading fills the config bytes without passing through i440fx_write_config, so the regions would
// otherwise still follow the registers from before the load.
static int i440fx_post_load(void *opaque, int version_id)
{
    i440fx_update_memory_mappings(I440FX_PCI_DEVICE(opaque));
    return 0;
}

// Region state is not saved, because it can be rebuilt from the config bytes inside the parent.
// The order and sizes here define the stream layout, and the VMS_END entry closes the list.
static const SavedStateField vmstate_i440fx_fields[] = {
    {"parent_obj", 0, sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_pci_device, 0,
     0, nullptr},
    // One byte that once held the SMM state: written as zero, skipped.
    {"unused", 0, 1, 0, 0, 0, 0, &vmstate_info_unused_buffer, VMS_BYTES, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription vmstate_i440fx = {
    .name = "I440FX",
    .version_id = 3,
    .minimum_version_id = 3,
    .post_load = i440fx_post_load,
    .fields = vmstate_i440fx_fields,
};

static void i440fx_realize(PCIDevice *dev, Error **errp)
{
    // Leaves both D_OPEN and G_SMRAME clear, so the update that ends the host's realize starts
    // with the window at PCI and the SMM view disabled.
    dev->config[I440FX_SMRAM] = SMRAM_C_BASE_SEG;
    Object *machine = ydev_get_machine();
    // The lookup comes first because a machine need not have this property. A set value only
    // causes a warning; realize still succeeds.
    if (machine && object_property_find(machine, "iommu") &&
        object_property_get_bool(machine, "iommu", nullptr)) {
        warn_report("i440fx doesn't support emulated iommu");
    }
}

// ---------------------------------------------------------------------------
// The host object

static void i440fx_pcihost_get_pci_hole_start(Object *obj, Visitor *v, const char *name,
                                              void *opaque, Error **errp)
{
    I440FXPCIHostBridge *s = I440FX_PCI_HOST_BRIDGE(obj);
    uint32_t value = range_is_empty(&s->pci_hole) ? 0 : (uint32_t)range_lob(&s->pci_hole);
    visit_type_uint32(v, name, &value, errp);
}

static void i440fx_pcihost_get_pci_hole_end(Object *obj, Visitor *v, const char *name,
                                            void *opaque, Error **errp)
{
    I440FXPCIHostBridge *s = I440FX_PCI_HOST_BRIDGE(obj);
    // The reported end is exclusive while the range stores its last byte: 0xFEBFFFFF becomes
    // 0xFEC00000, which still fits 32 bits.
    uint32_t value = range_is_empty(&s->pci_hole) ? 0 : (uint32_t)(range_upb(&s->pci_hole) + 1);
    visit_type_uint32(v, name, &value, errp);
}

// Shared by both 64-bit getters, so that the end is computed from the same start that is reported.
// On failure errp is set and out is left unwritten, so callers must test the result first.
static bool i440fx_pcihost_hole64_start(I440FXPCIHostBridge *s, uint64_t *out, Error **errp)
{
    PCIHostBridge *h = &s->parent_obj;
    if (!h->bus) {
        error_setg(errp, "PCI host bridge not realized");
        return false;
    }
    Range w64;
    pci_bus_get_w64_range(h->bus, &w64);
    uint64_t value = range_is_empty(&w64) ? 0 : range_lob(&w64);
    // The fallback address applies only when the bus reports no 64-bit range and the fix is on;
    // with the fix off an empty hole reads as 0.
    if (!value && s->pci_hole64_fix) {
        value = pc_pci_hole64_start();
    }
    *out = value;
    return true;
}

static void i440fx_pcihost_get_pci_hole64_start(Object *obj, Visitor *v, const char *name,
                                                void *opaque, Error **errp)
{
    uint64_t value;
    if (i440fx_pcihost_hole64_start(I440FX_PCI_HOST_BRIDGE(obj), &value, errp)) {
        visit_type_uint64(v, name, &value, errp);
    }
}

static void i440fx_pcihost_get_pci_hole64_end(Object *obj, Visitor *v, const char *name,
                                              void *opaque, Error **errp)
{
    I440FXPCIHostBridge *s = I440FX_PCI_HOST_BRIDGE(obj);
    uint64_t hole64_start;
    if (!i440fx_pcihost_hole64_start(s, &hole64_start, errp)) {
        return;
    }
    Range w64;
    pci_bus_get_w64_range(s->parent_obj.bus, &w64);
    uint64_t value = range_is_empty(&w64) ? 0 : range_upb(&w64) + 1;
    const uint64_t gib = 1ull << 30;
    // Rounds the end up to a whole GiB: a start of 4.5 GiB plus a size of 2 GiB gives 6.5,
    // reported as 7 GiB. The fix can only raise the end, so a bus range reaching further is kept.
    uint64_t hole64_end = (hole64_start + s->pci_hole64_size + gib - 1) / gib * gib;
    if (s->pci_hole64_fix && value < hole64_end) {
        value = hole64_end;
    }
    visit_type_uint64(v, name, &value, errp);
}

static void i440fx_pcihost_initfn(Object *obj)
{
    I440FXPCIHostBridge *s = I440FX_PCI_HOST_BRIDGE(obj);
    PCIHostBridge *phb = &s->parent_obj;

    memory_region_init_io(&phb->conf_mem, obj, &pci_host_conf_le_ops, phb, "pci-conf-idx", 4);
    memory_region_init_io(&phb->data_mem, obj, &pci_host_data_le_ops, phb, "pci-conf-data", 4);
    // Lets the hole getters answer 0 before realize sets the real bounds.
    range_make_empty(&s->pci_hole);

    // The board must set all four links before realize, which refuses to run if one is null.
    object_property_add_link(obj, "ram-mem", TYPE_MEMORY_REGION, (Object **)&s->ram_memory,
                             ydev_prop_allow_set_link_before_realize, (ObjectPropertyLinkFlags)0);
    object_property_add_link(obj, "pci-mem", TYPE_MEMORY_REGION,
                             (Object **)&s->pci_address_space,
                             ydev_prop_allow_set_link_before_realize, (ObjectPropertyLinkFlags)0);
    object_property_add_link(obj, "system-mem", TYPE_MEMORY_REGION,
                             (Object **)&s->system_memory, ydev_prop_allow_set_link_before_realize,
                             (ObjectPropertyLinkFlags)0);
    object_property_add_link(obj, "io-mem", TYPE_MEMORY_REGION, (Object **)&s->io_memory,
                             ydev_prop_allow_set_link_before_realize, (ObjectPropertyLinkFlags)0);
}

static void i440fx_pcihost_realize(DeviceState *dev, Error **errp)
{
    I440FXPCIHostBridge *s = I440FX_PCI_HOST_BRIDGE(dev);
    PCIHostBridge *phb = &s->parent_obj;
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);

    // Checked before anything is mapped, so a refused realize leaves no ports or regions behind.
    if (!s->system_memory || !s->io_memory || !s->pci_address_space || !s->ram_memory ||
        !s->pci_type) {
        error_setg(errp, "i440FX-pcihost: memory links and pci-type must be set");
        return;
    }
    // The PCI hole would be empty or inverted: the machine caps low RAM.
    assert(s->below_4g_mem_size < I440FX_PCI_HOLE_END);

    memory_region_add_subregion(s->io_memory, 0xcf8, &phb->conf_mem);
    sysbus_init_ioports(sbd, 0xcf8, 4);
    memory_region_add_subregion(s->io_memory, 0xcfc, &phb->data_mem);
    sysbus_init_ioports(sbd, 0xcfc, 4);
    // Address writes may be batched; a data access replays them first.
    memory_region_set_flush_coalesced(&phb->data_mem);
    memory_region_add_coalescing(&phb->conf_mem, 0, 4);

    PCIBus *b = pci_root_bus_new(dev, nullptr, s->pci_address_space, s->io_memory, 0, TYPE_PCI_BUS);
    phb->bus = b;

    // The function goes in slot 0 of the new bus and is realized here, which is why its config
    // bytes can be used below. The type named by pci-type must pass the I440FXPCIDevice cast.
    PCIDevice *d = pci_create_simple(b, 0, s->pci_type);
    I440FXPCIDevice *f = I440FX_PCI_DEVICE(d);

    // The bounds are inclusive, hence the - 1. With 8 MiB of low RAM the hole runs from 0x800000
    // to 0xFEBFFFFF.
    range_set_bounds(&s->pci_hole, s->below_4g_mem_size, I440FX_PCI_HOLE_END - 1);

    pc_pci_as_mapping_init(s->system_memory, s->pci_address_space);

    // Normal accesses to 0xA0000-0xBFFFF reach PCI (the VGA window) while
    // SMRAM is closed.
    init_legacy_window(&f->legacy_window, OBJECT(d), s->pci_address_space);
    memory_region_init_alias(&f->smram_region, OBJECT(d), "smram-region", s->pci_address_space,
                             0xa0000, 0x20000);
    // Priority 1 puts the alias above RAM mapped at the default priority, so toggling the alias
    // alone switches the window between PCI and RAM.
    memory_region_add_subregion_overlap(s->system_memory, 0xa0000, &f->smram_region, 1);
    memory_region_set_enabled(&f->smram_region, true);

    // The view of CPUs in System Management Mode.
    memory_region_init(&f->smram, OBJECT(d), "smram", 1ull << 32);
    memory_region_set_enabled(&f->smram, true);
    // Aliases RAM directly instead of going through system memory, so this view reaches the RAM at
    // 0xA0000 even while the normal window is closed.
    memory_region_init_alias(&f->low_smram, OBJECT(d), "smram-low", s->ram_memory, 0xa0000,
                             0x20000);
    memory_region_set_enabled(&f->low_smram, true);
    memory_region_add_subregion(&f->smram, 0xa0000, &f->low_smram);
    Object *machine = ydev_get_machine();
    // The name can be added to the machine only once, so an existing link is kept and this
    // bridge's view is then not published.
    if (machine && !object_property_find(machine, "smram")) {
        object_property_add_const_link(machine, "smram", OBJECT(&f->smram));
    }

    init_pam(&f->pam_regions[0], OBJECT(d), s->ram_memory, s->system_memory,
             s->pci_address_space, PAM_BIOS_BASE, PAM_BIOS_SIZE);
    // The remaining segments follow in equal steps, shifted by one because index 0 is the BIOS
    // segment. The last, i = 11, fills pam_regions[12] at 0xEC000.
    for (int i = 0; i < PAM_SEGMENTS - 1; i++) {
        init_pam(&f->pam_regions[i + 1], OBJECT(d), s->ram_memory, s->system_memory,
                 s->pci_address_space, PAM_EXPAN_BASE + i * PAM_EXPAN_SIZE, PAM_EXPAN_SIZE);
    }

    // Counts 8 MiB units: 1 GiB gives 128. A total of 4 GiB gives 512, which the cast would wrap
    // to 0, so it is capped at 255.
    uint64_t ram_size = (s->below_4g_mem_size + s->above_4g_mem_size) >> 23;
    d->config[I440FX_RAM_SIZE] = ram_size > 255 ? 255 : (uint8_t)ram_size;

    // Has to come last, since it touches the PAM and SMRAM regions set up above and replaces their
    // provisional enabled states with what the registers say.
    i440fx_update_memory_mappings(f);
}

static const char *i440fx_pcihost_root_bus_path(PCIHostBridge *host, PCIBus *rootbus)
{
    return "0000:00";
}

// pci-type has no default, so realize fails unless the board sets it.
static const DeviceProperty i440fx_props[] = {
    DEFINE_PROP_SIZE("pci-hole64-size", I440FXPCIHostBridge, pci_hole64_size,
                     I440FX_PCI_HOST_HOLE64_SIZE_DEFAULT),
    DEFINE_PROP_SIZE("below-4g-mem-size", I440FXPCIHostBridge, below_4g_mem_size, 0),
    DEFINE_PROP_SIZE("above-4g-mem-size", I440FXPCIHostBridge, above_4g_mem_size, 0),
    DEFINE_PROP_BOOL("x-pci-hole64-fix", I440FXPCIHostBridge, pci_hole64_fix, true),
    DEFINE_PROP_STRING("pci-type", I440FXPCIHostBridge, pci_type),
};

static void i440fx_pcihost_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIHostBridgeClass *hc = PCI_HOST_BRIDGE_CLASS(klass);

    hc->root_bus_path = i440fx_pcihost_root_bus_path;
    dc->realize = i440fx_pcihost_realize;
    dc->fw_name = "pci";
    device_class_set_props(dc, i440fx_props);
    // Created by the board only.
    dc->user_creatable = false;

    // The four hole properties have a getter and no setter: they are computed on each read and
    // cannot be assigned.
    object_class_property_add(klass, "pci-hole-start", "uint32", i440fx_pcihost_get_pci_hole_start,
                              nullptr, nullptr, nullptr);
    object_class_property_add(klass, "pci-hole-end", "uint32", i440fx_pcihost_get_pci_hole_end,
                              nullptr, nullptr, nullptr);
    object_class_property_add(klass, "pci-hole64-start", "uint64",
                              i440fx_pcihost_get_pci_hole64_start, nullptr, nullptr, nullptr);
    object_class_property_add(klass, "pci-hole64-end", "uint64", i440fx_pcihost_get_pci_hole64_end,
                              nullptr, nullptr, nullptr);
}

static void i440fx_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);

    k->realize = i440fx_realize;
    // Replaces the default handler, which is why i440fx_write_config calls that default itself to
    // store the bytes.
    k->config_write = i440fx_write_config;
    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->device_id = PCI_DEVICE_ID_INTEL_82441;
    k->revision = 0x02;
    k->class_id = PCI_CLASS_BRIDGE_HOST;
    dc->desc = "Host bridge";
    dc->vmsd = &vmstate_i440fx;
    device_class_set_legacy_reset(dc, i440fx_reset);
    // Part of the board: neither user-creatable nor hot-pluggable.
    dc->user_creatable = false;
    dc->hotpluggable = false;
}

// The empty entry ends the list.
static const InterfaceRef i440fx_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

static void i440fx_register_types(void)
{
    static const TypeDescriptor types[] = {
        {.name = TYPE_I440FX_PCI_DEVICE,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(I440FXPCIDevice),
         .class_init = i440fx_class_init,
         .interfaces = i440fx_interfaces},
        {.name = TYPE_I440FX_PCI_HOST_BRIDGE,
         .parent = TYPE_PCI_HOST_BRIDGE,
         .instance_size = sizeof(I440FXPCIHostBridge),
         .instance_init = i440fx_pcihost_initfn,
         .class_init = i440fx_pcihost_class_init},
    };
    type_register_static_array(types, sizeof(types) / sizeof(types[0]));
}

type_init(i440fx_register_types)
