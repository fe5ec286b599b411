// "pcie-pci-bridge" (1b36:000e): a PCI Express-to-PCI bridge giving a
// conventional bus with standard hot-plug below a PCI Express port.
#include <errno.h>

#include "hw/core/ydev-properties.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/shpc.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

#define TYPE_PCIE_PCI_BRIDGE_DEV "pcie-pci-bridge"
#define PCI_DEVICE_ID_YAVO_PCIE_BRIDGE 0x000e

typedef struct PCIEPCIBridge {
    PCIBridge parent_obj;
    // Holds an ON_OFF_AUTO value, not a count: "auto" uses MSI where the machine has it, while
    // "on" turns its absence into a realize error.
    int msi;
    MemoryRegion shpc_bar;
} PCIEPCIBridge;

#define PCIE_PCI_BRIDGE_DEV(obj) OBJECT_CHECK(PCIEPCIBridge, (obj), TYPE_PCIE_PCI_BRIDGE_DEV)

// PCI Express, power management and MSI are added with offset 0, which leaves their place to the
// allocator, so the call order fixes the layout the guest sees: SHPC at 0x40, then 0x48, 0x84 and
// 0x8c. Moving a step shifts these offsets, which the CapabilityLayouts test pins. AER names its
// own place, 0x100, where extended config space starts.
static void pcie_pci_bridge_realize(PCIDevice *d, Error **errp)
{
    PCIBridge *br = PCI_BRIDGE(d);
    PCIEPCIBridge *pcie_br = PCIE_PCI_BRIDGE_DEV(d);
    int rc;

    pci_bridge_initfn(d, TYPE_PCI_BUS);
    d->config[PCI_INTERRUPT_PIN] = 0x1;
    memory_region_init(&pcie_br->shpc_bar, OBJECT(d), "shpc-bar", shpc_bar_size(d));
    // Takes the secondary bus, so it has to follow pci_bridge_initfn, which sets that bus up.
    rc = shpc_init(d, &br->sec_bus, &pcie_br->shpc_bar, 0, errp);
    if (rc) {
        goto error;
    }
    rc = pcie_cap_init(d, 0, PCI_EXP_TYPE_PCI_BRIDGE, 0, errp);
    if (rc < 0) {
        goto cap_error;
    }
    {
        int pos = pci_pm_init(d, 0, errp);
        if (pos < 0) {
            goto pm_error;
        }
        pci_set_word(d->config + pos + PCI_PM_PMC, 0x3);
    }
    pcie_cap_arifwd_init(d);
    pcie_cap_deverr_init(d);
    rc = pcie_aer_init(d, PCI_ERR_VER, 0x100, PCI_ERR_SIZEOF, errp);
    if (rc < 0) {
        goto aer_error;
    }
    if (pcie_br->msi != ON_OFF_AUTO_OFF_) {
        // A local error keeps an "auto" failure away from the caller. With "on" it is handed over
        // through errp, otherwise it is freed below and the bridge goes on without MSI.
        Error *local_err = nullptr;
        rc = msi_init(d, 0, 1, true, true, &local_err);
        // Only a machine without MSI is tolerated, and only with "auto".
        assert(rc >= 0 || rc == -ENOTSUP);
        if (rc < 0 && pcie_br->msi == ON_OFF_AUTO_ON_) {
            error_propagate(errp, local_err);
            goto msi_error;
        }
        error_free(local_err);
    }
    // Registered after the last step that can fail, so the unwinding below has no BAR to take
    // back.
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, &pcie_br->shpc_bar);
    return;

// The labels fall through in reverse order of setup, so each jump undoes just what was finished
// before it. A failed shpc_init, for instance, goes to the last label and takes down only the
// bridge.
msi_error:
    pcie_aer_exit(d);
aer_error:
pm_error:
    pcie_cap_exit(d);
cap_error:
    shpc_cleanup(d, &pcie_br->shpc_bar);
error:
    pci_bridge_exitfn(d);
}

static void pcie_pci_bridge_exit(PCIDevice *d)
{
    PCIEPCIBridge *pcie_br = PCIE_PCI_BRIDGE_DEV(d);
    pcie_cap_exit(d);
    pcie_aer_exit(d);
    shpc_cleanup(d, &pcie_br->shpc_bar);
    pci_bridge_exitfn(d);
}

static void pcie_pci_bridge_instance_finalize(Object *obj)
{
    // The controller outlives unrealize until the device is freed.
    shpc_free(PCI_DEVICE(obj));
}

static void pcie_pci_bridge_reset(DeviceState *ds)
{
    PCIDevice *d = PCI_DEVICE(ds);
    pci_bridge_reset(ds);
    // With "auto" on a machine without MSI the device is realized without the capability, so it is
    // reset only when present.
    if (d->cap_present & YAVO_PCI_CAP_MSI) {
        msi_reset(d);
    }
    shpc_reset(d);
}

static void pcie_pci_bridge_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    // The bridge core's write runs the default one, which serves MSI.
    pci_bridge_write_config(d, address, val, len);
    shpc_cap_write_config(d, address, val, len);
}

// The bridge is itself the hotplug handler for devices below it. This callback and the two after
// it hand over to the SHPC code that realize set up.
static void pcie_pci_bridge_hotplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                       Error **errp)
{
    shpc_device_plug_cb(hotplug_dev, dev, errp);
}

// A request, not the removal itself: the hotplug interface keeps the two apart so that the guest
// can take part before the unplug callback runs.
static void pcie_pci_bridge_hot_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                                  Error **errp)
{
    shpc_device_unplug_request_cb(hotplug_dev, dev, errp);
}

static void pcie_pci_bridge_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                      Error **errp)
{
    shpc_device_unplug_cb(hotplug_dev, dev, errp);
}

static const DeviceProperty pcie_pci_bridge_dev_properties[] = {
    DEFINE_PROP_ON_OFF_AUTO("msi", PCIEPCIBridge, msi, ON_OFF_AUTO_AUTO_),
};

// The PCIDevice sits at the very start of the object, so offset 0 reaches it and
// offsetof(PCIDevice, shpc) also holds from the bridge's own base. The VMS_END entry ends the
// list.
static const SavedStateField pcie_pci_bridge_vmstate_fields[] = {
    {"parent_obj", 0, sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_pci_device, 0,
     0, nullptr},
    {"shpc", offsetof(PCIDevice, shpc), SHPC_SIZEOF, 0, 0, 0, 0, &shpc_vmstate_info, VMS_SCALAR,
     nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription pcie_pci_bridge_dev_vmstate = {
    .name = TYPE_PCIE_PCI_BRIDGE_DEV,
    .version_id = 0,
    .minimum_version_id = 0,
    .priority = 4,
    .fields = pcie_pci_bridge_vmstate_fields,
};

static void pcie_pci_bridge_class_init(ObjectClass *klass, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    HotplugHandlerClass *hc =
        OBJECT_CLASS_CHECK(HotplugHandlerClass, klass, TYPE_HOTPLUG_HANDLER);

    k->vendor_id = PCI_VENDOR_ID_YAVO;
    k->device_id = PCI_DEVICE_ID_YAVO_PCIE_BRIDGE;
    k->realize = pcie_pci_bridge_realize;
    k->exit = pcie_pci_bridge_exit;
    k->config_write = pcie_pci_bridge_write_config;
    dc->vmsd = &pcie_pci_bridge_dev_vmstate;
    device_class_set_props(dc, pcie_pci_bridge_dev_properties);
    device_class_set_legacy_reset(dc, pcie_pci_bridge_reset);
    dc->categories |= 1ull << DEVICE_CATEGORY_BRIDGE;
    hc->plug = pcie_pci_bridge_hotplug_cb;
    hc->unplug = pcie_pci_bridge_unplug_cb;
    hc->unplug_request = pcie_pci_bridge_hot_unplug_request_cb;
}

// Declaring the hotplug interface is what lets class init obtain a HotplugHandlerClass from this
// class. The empty entry ends the list.
static const InterfaceRef pcie_pci_bridge_interfaces[] = {
    {TYPE_HOTPLUG_HANDLER}, {INTERFACE_PCIE_DEVICE}, {}};

static void pciepci_register(void)
{
    static const TypeDescriptor types[] = {
        {.name = TYPE_PCIE_PCI_BRIDGE_DEV,
         .parent = TYPE_PCI_BRIDGE,
         .instance_size = sizeof(PCIEPCIBridge),
         .instance_finalize = pcie_pci_bridge_instance_finalize,
         .class_init = pcie_pci_bridge_class_init,
         .interfaces = pcie_pci_bridge_interfaces},
    };
    // The count has to match the number of entries in the array.
    type_register_static_array(types, 1);
}

type_init(pciepci_register)
