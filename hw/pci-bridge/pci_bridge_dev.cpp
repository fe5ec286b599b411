// "pci-bridge" and "pci-bridge-seat": a conventional PCI bridge with a
// standard hot-plug controller, slot identification, optional MSI and the
// resource-reserve capability read by firmware.
#include <errno.h>
#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/shpc.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

// Implements a PCI bridge whose secondary bus can take hot-plugged devices through a standard
// hot-plug controller (SHPC). Realize adds the controller, slot identification, MSI and the
// reserve capability in that order, and exit removes them in reverse. Whether the controller
// exists is read from cap_present, which steers config writes, reset, migration and the plug
// handlers. The controller's memory outlives exit and is freed only when the object is finalized.
// The seat variant differs in device ID and description alone.
#define TYPE_PCI_BRIDGE_DEV "pci-bridge"
#define TYPE_PCI_BRIDGE_SEAT_DEV "pci-bridge-seat"
#define PCI_DEVICE_ID_YAVO_BRIDGE 0x0001
#define PCI_DEVICE_ID_YAVO_BRIDGE_SEAT 0x000a

// A bit number, not a mask: the flag is tested as 1u << 0.
enum { PCI_BRIDGE_DEV_F_SHPC_REQ = 0 };

typedef struct PCIBridgeDev {
    PCIBridge parent_obj;

    // Initialized only when the controller is requested; without it realize registers no BAR.
    MemoryRegion bar;
    uint8_t chassis_nr;
    uint32_t flags;
    // Holds on, off or auto as set by the user, but realize overwrites it with off when there is
    // no controller.
    int msi;
    BridgeReserveRequest res_reserve;
} PCIBridgeDev;

#define PCI_BRIDGE_DEV(obj) OBJECT_CHECK(PCIBridgeDev, (obj), TYPE_PCI_BRIDGE_DEV)

// Sets up the parts in order and on failure falls through the labels at the end, each undoing one
// earlier step. The order of the labels therefore mirrors the order of the steps.
static void pci_bridge_dev_realize(PCIDevice *dev, Error **errp)
{
    PCIBridge *br = PCI_BRIDGE(dev);
    PCIBridgeDev *bridge_dev = PCI_BRIDGE_DEV(dev);
    Error *local_err = nullptr;
    int err;

    pci_bridge_initfn(dev, TYPE_PCI_BUS);

    if (bridge_dev->flags & (1u << PCI_BRIDGE_DEV_F_SHPC_REQ)) {
        // Pin 1 is INTA, which gives the controller an interrupt even where MSI is off or
        // unsupported.
        dev->config[PCI_INTERRUPT_PIN] = 0x1;
        // The region must exist before shpc_init, which places the controller's registers in it.
        memory_region_init(&bridge_dev->bar, OBJECT(dev), "shpc-bar", shpc_bar_size(dev));
        err = shpc_init(dev, &br->sec_bus, &bridge_dev->bar, 0, errp);
        if (err) {
            goto shpc_error;
        }
    } else {
        // MSI only serves the hot-plug controller.
        bridge_dev->msi = ON_OFF_AUTO_OFF_;
    }

    err = slotid_cap_init(dev, 0, bridge_dev->chassis_nr, 0, errp);
    if (err) {
        goto slotid_error;
    }

    if (bridge_dev->msi != ON_OFF_AUTO_OFF_) {
        // The error goes to local_err rather than errp because it may still be dropped. On a
        // machine without MSI, "auto" frees it and carries on, while "on" adds a hint, passes it
        // up and fails the realize.
        int rc = msi_init(dev, 0, 1, true, true, &local_err);
        // Only a machine without MSI is tolerated, and only with "auto".
        assert(rc >= 0 || rc == -ENOTSUP);
        if (rc < 0 && bridge_dev->msi == ON_OFF_AUTO_ON_) {
            error_append_hint(&local_err, "You have to use msi=auto (default) or msi=off with "
                                          "this machine type.\n");
            error_propagate(errp, local_err);
            goto msi_error;
        }
        // At this point there is either no error or the one that "auto" tolerates.
        assert(!local_err || bridge_dev->msi == ON_OFF_AUTO_AUTO_);
        error_free(local_err);
        local_err = nullptr;
    }

    err = pci_bridge_yavo_reserve_cap_init(dev, 0, bridge_dev->res_reserve, errp);
    if (err) {
        goto cap_error;
    }

    // Registering the BAR comes last, when nothing can fail any more, so the error path has no BAR
    // to take back.
    if (dev->cap_present & YAVO_PCI_SHPC) {
        pci_register_bar(dev, 0, PCI_BASE_ADDRESS_MEM_TYPE_64,
                         &bridge_dev->bar);
    }
    return;

cap_error:
    msi_uninit(dev);
msi_error:
    slotid_cap_cleanup(dev);
slotid_error:
    // This label is reached with and without a controller, so the bit decides. A failed shpc_init
    // jumps past it, straight to the bridge teardown.
    if (dev->cap_present & YAVO_PCI_SHPC) {
        shpc_cleanup(dev, &bridge_dev->bar);
    }
shpc_error:
    pci_bridge_exitfn(dev);
}

static void pci_bridge_dev_exitfn(PCIDevice *dev)
{
    PCIBridgeDev *bridge_dev = PCI_BRIDGE_DEV(dev);
    // The reserve capability was added last in realize, so it is the first to go.
    pci_del_capability(dev, PCI_CAP_ID_VNDR, PCI_BRIDGE_RES_RESERVE_CAP_SIZE);
    // The bit is checked rather than the msi setting, because "auto" may have ended up without
    // MSI.
    if ((dev->cap_present & YAVO_PCI_CAP_MSI)) {
        msi_uninit(dev);
    }
    slotid_cap_cleanup(dev);
    if (dev->cap_present & YAVO_PCI_SHPC) {
        shpc_cleanup(dev, &bridge_dev->bar);
    }
    pci_bridge_exitfn(dev);
}

static void pci_bridge_dev_instance_finalize(Object *obj)
{
    // The controller lives on after unrealize until the device is freed,
    // so a failed realize or an unplug never leaves a dangling record.
    shpc_free(PCI_DEVICE(obj));
}

// The bridge code stores the write first; the MSI and controller handlers then act on it, and only
// if the capability is there.
static void pci_bridge_dev_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    pci_bridge_write_config(d, address, val, len);
    if ((d->cap_present & YAVO_PCI_CAP_MSI)) {
        msi_write_config(d, address, val, len);
    }
    if (d->cap_present & YAVO_PCI_SHPC) {
        shpc_cap_write_config(d, address, val, len);
    }
}

static void ydev_pci_bridge_dev_reset(DeviceState *ds)
{
    PCIDevice *dev = PCI_DEVICE(ds);
    pci_bridge_reset(ds);
    if (dev->cap_present & YAVO_PCI_SHPC) {
        shpc_reset(dev);
    }
}

// The controller's state is saved only if pci_device_shpc_present reports one. A bridge with
// shpc=off thus has a different saved layout, and both sides of a migration need the same setting.
static const SavedStateField pci_bridge_dev_vmstate_fields[] = {
    {"parent_obj", 0, sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_pci_device, 0,
     0, nullptr},
    {"shpc", offsetof(PCIDevice, shpc), SHPC_SIZEOF, 0, 0, 0, 0, &shpc_vmstate_info, VMS_SCALAR,
     nullptr, 0, 0, pci_device_shpc_present},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription pci_bridge_dev_vmstate = {
    .name = "pci_bridge",
    .version_id = 0,
    .minimum_version_id = 0,
    .priority = 4,
    .fields = pci_bridge_dev_vmstate_fields,
};

static void pci_bridge_dev_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PCIDevice *pci_hotplug_dev = PCI_DEVICE(hotplug_dev);
    // The class offers the hot-plug handler even to bridges with shpc=off, so the controller has
    // to be checked for each device. Without it the plug is refused with an error naming the
    // bridge type.
    if (!(pci_hotplug_dev->cap_present & YAVO_PCI_SHPC)) {
        error_setg(errp, "standard hotplug controller has been disabled for this %s",
                   object_get_typename(OBJECT(hotplug_dev)));
        return;
    }
    shpc_device_plug_cb(hotplug_dev, dev, errp);
}

// Only starts the removal, under the same condition as plugging; the device itself is taken away
// later through pci_bridge_dev_unplug_cb.
static void pci_bridge_dev_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                             Error **errp)
{
    PCIDevice *pci_hotplug_dev = PCI_DEVICE(hotplug_dev);
    if (!(pci_hotplug_dev->cap_present & YAVO_PCI_SHPC)) {
        error_setg(errp, "standard hotplug controller has been disabled for this %s",
                   object_get_typename(OBJECT(hotplug_dev)));
        return;
    }
    shpc_device_unplug_request_cb(hotplug_dev, dev, errp);
}

static void pci_bridge_dev_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    shpc_device_unplug_cb(hotplug_dev, dev, errp);
}

// The shpc property sets or clears bit 0 of flags and is on by default. The reserve sizes default
// to the largest value of their type, which leaves 0 free as a value of its own.
static const DeviceProperty pci_bridge_dev_properties[] = {
    DEFINE_PROP_UINT8("chassis_nr", PCIBridgeDev, chassis_nr, 0),
    DEFINE_PROP_ON_OFF_AUTO(PCI_BRIDGE_DEV_PROP_MSI, PCIBridgeDev, msi, ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_BIT(PCI_BRIDGE_DEV_PROP_SHPC, PCIBridgeDev, flags, PCI_BRIDGE_DEV_F_SHPC_REQ,
                    true),
    DEFINE_PROP_UINT32("bus-reserve", PCIBridgeDev, res_reserve.bus_reserve, UINT32_MAX),
    DEFINE_PROP_SIZE("io-reserve", PCIBridgeDev, res_reserve.io, UINT64_MAX),
    DEFINE_PROP_SIZE("mem-reserve", PCIBridgeDev, res_reserve.mem_non_pref, UINT64_MAX),
    DEFINE_PROP_SIZE("pref32-reserve", PCIBridgeDev, res_reserve.mem_pref_32, UINT64_MAX),
    DEFINE_PROP_SIZE("pref64-reserve", PCIBridgeDev, res_reserve.mem_pref_64, UINT64_MAX),
};

static void pci_bridge_dev_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    // This cast relies on the type listing TYPE_HOTPLUG_HANDLER among its interfaces.
    HotplugHandlerClass *hc =
        OBJECT_CLASS_CHECK(HotplugHandlerClass, klass, TYPE_HOTPLUG_HANDLER);

    k->realize = pci_bridge_dev_realize;
    k->exit = pci_bridge_dev_exitfn;
    k->config_write = pci_bridge_dev_write_config;
    k->vendor_id = PCI_VENDOR_ID_YAVO;
    k->device_id = PCI_DEVICE_ID_YAVO_BRIDGE;
    k->class_id = PCI_CLASS_BRIDGE_PCI;
    device_class_set_legacy_reset(dc, ydev_pci_bridge_dev_reset);
    dc->desc = "Standard PCI Bridge";
    device_class_set_props(dc, pci_bridge_dev_properties);
    dc->vmsd = &pci_bridge_dev_vmstate;
    dc->categories |= 1ull << DEVICE_CATEGORY_BRIDGE;
    hc->plug = pci_bridge_dev_plug_cb;
    hc->unplug = pci_bridge_dev_unplug_cb;
    hc->unplug_request = pci_bridge_dev_unplug_request_cb;
}

// The class starts out as a copy of the parent's, so realize, reset, properties and hot-plug
// handlers are already in place and only the differences are set.
static void pci_bridge_dev_seat_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->device_id = PCI_DEVICE_ID_YAVO_BRIDGE_SEAT;
    dc->desc = "Standard PCI Bridge (multiseat)";
}

static const InterfaceRef pci_bridge_dev_interfaces[] = {
    {TYPE_HOTPLUG_HANDLER}, {INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

static void pci_bridge_dev_register(void)
{
    // The seat entry names no finalizer, since the parent's runs for it as well and frees the
    // controller.
    static const TypeDescriptor types[] = {
        {.name = TYPE_PCI_BRIDGE_DEV,
         .parent = TYPE_PCI_BRIDGE,
         .instance_size = sizeof(PCIBridgeDev),
         .instance_finalize = pci_bridge_dev_instance_finalize,
         .class_init = pci_bridge_dev_class_init,
         .interfaces = pci_bridge_dev_interfaces},
        {.name = TYPE_PCI_BRIDGE_SEAT_DEV,
         .parent = TYPE_PCI_BRIDGE_DEV,
         .instance_size = sizeof(PCIBridgeDev),
         .class_init = pci_bridge_dev_seat_class_init},
    };
    type_register_static_array(types, 2);
}

type_init(pci_bridge_dev_register)
