// Root ports: the "pcie-root-port-base" every root-port model stands on, and
// the generic "pcie-root-port" (1b36:000c) with MSI-X and the
// resource-reserve capability.
#include "hw/pci-bridge/pcie_root_port.h"

#include <errno.h>

#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie_aer.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

#define TYPE_GEN_PCIE_ROOT_PORT "pcie-root-port"
#define PCI_DEVICE_ID_YAVO_PCIE_RP 0x000c

// Refreshes the interrupt vector that AER root reporting uses. It runs at realize, on reset and
// after each config write, since a model's hook may derive the vector from state that those
// change. Models without the hook are left alone.
static void rp_aer_vector_update(PCIDevice *d)
{
    PCIERootPortClass *rpc = PCIE_ROOT_PORT_GET_CLASS(d);
    if (rpc->aer_vector) {
        pcie_aer_root_set_vector(d, (unsigned)rpc->aer_vector(d));
    }
}

static void rp_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    // The root command and the slot registers are saved before pci_bridge_write_config overwrites
    // them. The slot and AER root handlers need the old values to tell what the guest changed.
    uint32_t root_cmd = pci_get_long(d->config + d->exp.aer_cap + PCI_ERR_ROOT_COMMAND);
    uint16_t slt_ctl, slt_sta;
    pcie_cap_slot_get(d, &slt_ctl, &slt_sta);
    pci_bridge_write_config(d, address, val, len);
    // Comes before the slot and AER handlers, so they already work with the vector that is valid
    // after this write.
    rp_aer_vector_update(d);
    pcie_cap_slot_write_config(d, slt_ctl, slt_sta, address, val, len);
    pcie_aer_write_config(d, address, val, len);
    pcie_aer_root_write_config(d, address, val, len, root_cmd);
}

static void rp_reset_hold(Object *obj, ResetType type)
{
    PCIDevice *d = PCI_DEVICE(obj);
    rp_aer_vector_update(d);
    pcie_cap_root_reset(d);
    pcie_cap_deverr_reset(d);
    pcie_cap_slot_reset(d);
    pcie_cap_arifwd_reset(d);
    pcie_acs_reset(d);
    pcie_aer_root_reset(d);
    pci_bridge_reset(DEVICE(obj));
    // Has to follow pci_bridge_reset, so that the forwarding windows end up disabled whatever that
    // call leaves in their registers.
    pci_bridge_disable_base_limit(d);
}

// The order of the capability calls matters: a model that leaves its offsets at 0 has them placed
// one after another. For pcie-root-port this gives SSVID 0x40, MSI-X 0x48 and PCI Express 0x54.
static void rp_realize(PCIDevice *d, Error **errp)
{
    PCIEPort *p = PCIE_PORT(d);
    PCIESlot *s = PCIE_SLOT(d);
    PCIDeviceClass *dc = PCI_DEVICE_GET_CLASS(d);
    PCIERootPortClass *rpc = PCIE_ROOT_PORT_GET_CLASS(d);
    int rc;

    pci_config_set_interrupt_pin(d->config, 1);
    pci_bridge_initfn(d, (d->cap_present & YAVO_PCIE_CAP_CXL) ? TYPE_CXL_BUS : TYPE_PCIE_BUS);
    pcie_port_init_reg(d);

    rc = pci_bridge_ssvid_init(d, (uint8_t)rpc->ssvid_offset, dc->vendor_id, rpc->ssid, errp);
    if (rc < 0) {
        error_append_hint(errp, "Can't init SSV ID, error %d\n", rc);
        goto err_bridge;
    }
    // Both interrupt hooks are optional. This one runs before the chassis is touched, so a failure
    // has only the bridge to undo.
    if (rpc->interrupts_init) {
        rc = rpc->interrupts_init(d, errp);
        if (rc < 0) {
            goto err_bridge;
        }
    }
    rc = pcie_cap_init(d, (uint8_t)rpc->exp_offset, PCI_EXP_TYPE_ROOT_PORT, p->port, errp);
    if (rc < 0) {
        error_append_hint(errp, "Can't add Root Port capability, error %d\n", rc);
        goto err_int;
    }
    // Writes into the capability just added, and relies on rp_instance_post_init having replaced a
    // zero speed or width.
    pcie_cap_fill_slot_lnk(d, (uint8_t)s->width, (uint8_t)s->speed, s->flit_mode);
    pcie_cap_arifwd_init(d);
    pcie_cap_deverr_init(d);
    {
        PCIESlotConfig cfg = pcie_slot_config(s);
        pcie_cap_slot_init(d, &cfg);
    }
    pcie_cap_root_init(d);

    // The result can be ignored, because an existing chassis counts as success. A slot number
    // already taken in the chassis fails in the next call with -EBUSY.
    pcie_chassis_create(s->chassis);
    rc = pcie_chassis_add_slot(s);
    if (rc < 0) {
        error_setg(errp, "Can't add chassis slot, error %d", rc);
        goto err_pcie_cap;
    }
    // The last step that can fail, so no label below has to undo AER.
    rc = pcie_aer_init(d, PCI_ERR_VER, (uint16_t)rpc->aer_offset, PCI_ERR_SIZEOF, errp);
    if (rc < 0) {
        goto err;
    }
    pcie_aer_root_init(d);
    rp_aer_vector_update(d);
    // An offset of 0 means that the model has no ACS capability.
    if (rpc->acs_offset) {
        pcie_acs_init(d, (uint16_t)rpc->acs_offset);
    }
    return;

// The labels undo the steps in reverse and fall through. A failed AER setup also gives the slot
// number back, so another port can use it.
err:
    pcie_chassis_del_slot(s);
err_pcie_cap:
    pcie_cap_exit(d);
err_int:
    if (rpc->interrupts_uninit) {
        rpc->interrupts_uninit(d);
    }
err_bridge:
    pci_bridge_exitfn(d);
}

// Mirrors realize from the end backwards. It also serves gen_rp_realize, which gets here through
// unrealize when its own last step fails.
static void rp_exit(PCIDevice *d)
{
    PCIERootPortClass *rpc = PCIE_ROOT_PORT_GET_CLASS(d);
    pcie_aer_exit(d);
    pcie_chassis_del_slot(PCIE_SLOT(d));
    pcie_cap_exit(d);
    if (rpc->interrupts_uninit) {
        rpc->interrupts_uninit(d);
    }
    pci_bridge_exitfn(d);
}

// Gives models that set no link speed or width the smallest link, 2.5 GT/s with one lane, which
// reads as 0x011 in the link capabilities. Values already set by property defaults are kept.
static void rp_instance_post_init(Object *obj)
{
    PCIESlot *s = PCIE_SLOT(obj);
    if (!s->speed) {
        s->speed = PCI_EXP_LNK_SPEED_2_5;
    }
    if (!s->width) {
        s->width = 1;
    }
}

static const DeviceProperty rp_props[] = {
    DEFINE_PROP_BIT("power_controller_present", PCIDevice, cap_present, 7, true),
};

static void rp_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    k->config_write = rp_write_config;
    k->realize = rp_realize;
    k->exit = rp_exit;
    dc->categories |= 1ull << DEVICE_CATEGORY_BRIDGE;
    rc->phases.hold = rp_reset_hold;
    device_class_set_props(dc, rp_props);
}

// ---------------------------------------------------------------------------
// "pcie-root-port"

typedef struct GenPCIERootPort {
    PCIESlot parent_obj;
    // The largest value of a field's type means that nothing was asked for, while 0 is an explicit
    // request for none. gen_rp_realize treats the two differently for I/O.
    BridgeReserveRequest res_reserve;
} GenPCIERootPort;

#define GEN_PCIE_ROOT_PORT(obj) OBJECT_CHECK(GenPCIERootPort, (obj), TYPE_GEN_PCIE_ROOT_PORT)

// The model has a single MSI-X vector, so AER can only use number 0.
static int gen_rp_aer_vector(const PCIDevice *d) { return 0; }

static int gen_rp_interrupts_init(PCIDevice *d, Error **errp)
{
    // One vector in a BAR of its own, BAR 0. The only failure expected is a machine without MSI-X;
    // any other code trips the assertion.
    int rc = msix_init_exclusive_bar(d, 1, 0, errp);
    if (rc < 0) {
        assert(rc == -ENOTSUP);
        return rc;
    }
    // A vector has to be marked as used before MSI-X will deliver it.
    msix_vector_use(d, 0);
    return rc;
}

static void gen_rp_interrupts_uninit(PCIDevice *d) { msix_uninit_exclusive_bar(d); }

static void gen_rp_realize(DeviceState *dev, Error **errp)
{
    PCIDevice *d = PCI_DEVICE(dev);
    PCIESlot *s = PCIE_SLOT(d);
    GenPCIERootPort *grp = GEN_PCIE_ROOT_PORT(d);
    PCIERootPortClass *rpc = PCIE_ROOT_PORT_GET_CLASS(d);
    Error *local_err = nullptr;

    // Runs the PCI device realize, which in turn calls rp_realize. It returns nothing, so a local
    // error is the only way to see a failure.
    rpc->parent_realize(dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // Firmware needs I/O space behind a slot whose hot-plug it does itself.
    if (s->hotplug && s->hide_native_hotplug_cap && grp->res_reserve.io == UINT64_MAX) {
        grp->res_reserve.io = 0x1000;
    }
    if (pci_bridge_yavo_reserve_cap_init(d, 0, grp->res_reserve, errp) < 0) {
        // The whole PCI realization is undone: the class's exit, then the
        // device leaves its bus.
        DEVICE_GET_CLASS(dev)->unrealize(dev);
        return;
    }
    // With no I/O reserved, the write masks are cleared so that the guest can neither enable I/O
    // decoding nor program the window. An unset reserve is not 0 and keeps them writable.
    if (!grp->res_reserve.io) {
        pci_word_test_and_clear_mask(d->wmask + PCI_COMMAND, PCI_COMMAND_IO);
        d->wmask[PCI_IO_BASE] = 0;
        d->wmask[PCI_IO_LIMIT] = 0;
    }
}

// Runs after the fields are loaded, so the slot code sees the restored registers. The cast holds
// because the PCIDevice is at the start of the object.
static int gen_rp_post_load(void *opaque, int version_id)
{
    pcie_cap_slot_post_load((PCIDevice *)opaque);
    return 0;
}

// Entries with offset 0 all start at the same PCIDevice: the first saves the device itself and the
// third its MSI-X state, each through its own description.
static const SavedStateField gen_rp_vmstate_fields[] = {
    {"parent_obj.parent_obj.parent_obj", 0, sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_pci_device, 0, 0, nullptr},
    {"parent_obj.parent_obj.parent_obj.exp.aer_log", offsetof(PCIDevice, exp.aer_log),
     sizeof(PCIEAERLog), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_pcie_aer_log, 0, 0, nullptr},
    {"parent_obj.parent_obj.parent_obj.parent_obj", 0, sizeof(PCIDevice), 0, 0, 0, 0, nullptr,
     VMS_NESTED, &vmstate_msix, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription gen_rp_vmstate = {
    .name = "pcie-root-port",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = 4,
    .post_load = gen_rp_post_load,
    .fields = gen_rp_vmstate_fields,
};

// The speed and width defaults are positions in a list of choices, not register values: 3 selects
// "16", which the guest reads as speed code 4, and 6 selects "32" lanes.
static const DeviceProperty gen_rp_props[] = {
    DEFINE_PROP_UINT32("bus-reserve", GenPCIERootPort, res_reserve.bus_reserve, UINT32_MAX),
    DEFINE_PROP_SIZE("io-reserve", GenPCIERootPort, res_reserve.io, UINT64_MAX),
    DEFINE_PROP_SIZE("mem-reserve", GenPCIERootPort, res_reserve.mem_non_pref, UINT64_MAX),
    DEFINE_PROP_SIZE("pref32-reserve", GenPCIERootPort, res_reserve.mem_pref_32, UINT64_MAX),
    DEFINE_PROP_SIZE("pref64-reserve", GenPCIERootPort, res_reserve.mem_pref_64, UINT64_MAX),
    DEFINE_PROP_SIGNED("x-speed", PCIESlot, speed, 3 /* "16" */, ydev_prop_pcie_link_speed, int32_t),
    DEFINE_PROP_SIGNED("x-width", PCIESlot, width, 6 /* "32" */, ydev_prop_pcie_link_width, int32_t),
};

static void gen_rp_dev_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    PCIERootPortClass *rpc = PCIE_ROOT_PORT_CLASS(klass);

    k->vendor_id = PCI_VENDOR_ID_YAVO;
    k->device_id = PCI_DEVICE_ID_YAVO_PCIE_RP;
    dc->desc = "PCI Express Root Port";
    dc->vmsd = &gen_rp_vmstate;
    device_class_set_props(dc, gen_rp_props);
    // The inherited realize must be saved before the next line replaces it, or gen_rp_realize
    // would have no way to reach rp_realize.
    rpc->parent_realize = dc->realize;
    dc->realize = gen_rp_realize;
    rpc->aer_vector = gen_rp_aer_vector;
    rpc->interrupts_init = gen_rp_interrupts_init;
    rpc->interrupts_uninit = gen_rp_interrupts_uninit;
    rpc->aer_offset = 0x100;
    rpc->acs_offset = 0x148;
}

static const InterfaceRef rp_interfaces[] = {{INTERFACE_PCIE_DEVICE}, {}};

// The base is abstract and cannot be created by itself. Its class_size makes room for the hooks
// and offsets of PCIERootPortClass, which the generic port inherits along with the interface list.
static void rp_register_types(void)
{
    static const TypeDescriptor types[] = {
        {.name = TYPE_PCIE_ROOT_PORT_BASE,
         .parent = TYPE_PCIE_SLOT,
         .instance_size = sizeof(PCIESlot),
         .instance_post_init = rp_instance_post_init,
         .abstract = true,
         .class_size = sizeof(PCIERootPortClass),
         .class_init = rp_class_init,
         .interfaces = rp_interfaces},
        {.name = TYPE_GEN_PCIE_ROOT_PORT,
         .parent = TYPE_PCIE_ROOT_PORT_BASE,
         .instance_size = sizeof(GenPCIERootPort),
         .class_init = gen_rp_dev_class_init},
    };
    type_register_static_array(types, 2);
}

type_init(rp_register_types)
