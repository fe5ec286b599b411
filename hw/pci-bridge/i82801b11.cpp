// "i82801b11-bridge": the Intel 82801 DMI-to-PCI bridge, subtractive
// decode, no hot-plug.
#include "hw/pci/pci_bridge.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

// Defines a conventional PCI bridge that is almost wholly the shared bridge code: exit, config
// writes and reset go straight to the common functions. Only realize is its own, adding the
// subsystem ID capability and the programming interface value. The device keeps no state beyond
// PCIBridge, so its saved state is just the PCI device.
#define PCI_VENDOR_ID_INTEL 0x8086
#define PCI_DEVICE_ID_INTEL_82801BA_11 0x244e
#define I82801BA_REVISION 0x92
#define I82801BA_SSVID_OFFSET 0x50
#define I82801BA_SSVID_SVID 0
#define I82801BA_SSVID_SSID 0
#define PCI_CLASS_PROG_SUBTRACTIVE 0x01

static void i82801b11_bridge_realize(PCIDevice *d, Error **errp)
{
    pci_bridge_initfn(d, TYPE_PCI_BUS);
    int rc = pci_bridge_ssvid_init(d, I82801BA_SSVID_OFFSET, I82801BA_SSVID_SVID,
                                   I82801BA_SSVID_SSID, errp);
    // The bridge is already set up here, so it has to be taken down again before returning the
    // error.
    if (rc < 0) {
        pci_bridge_exitfn(d);
        return;
    }
    // Sets the programming interface byte to 0x01, by which software tells a subtractive decode
    // bridge from an ordinary one (0x00).
    pci_config_set_prog_interface(d->config, PCI_CLASS_PROG_SUBTRACTIVE);
}

static const SavedStateField i82801b11_bridge_vmstate_fields[] = {
    {"parent_obj", 0, sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_pci_device, 0,
     0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

// Name and version identify this device's section in a saved state, so changing either affects
// loading older ones.
static const SavedStateDescription i82801b11_bridge_dev_vmstate = {
    .name = "i82801b11_bridge",
    .version_id = 0,
    .minimum_version_id = 0,
    .priority = 4,
    .fields = i82801b11_bridge_vmstate_fields,
};

static void i82801b11_bridge_class_init(ObjectClass *klass, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);

    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->device_id = PCI_DEVICE_ID_INTEL_82801BA_11;
    k->revision = I82801BA_REVISION;
    k->realize = i82801b11_bridge_realize;
    k->exit = pci_bridge_exitfn;
    k->config_write = pci_bridge_write_config;
    k->class_id = PCI_CLASS_BRIDGE_PCI;
    dc->vmsd = &i82801b11_bridge_dev_vmstate;
    device_class_set_legacy_reset(dc, pci_bridge_reset);
    dc->categories |= 1ull << DEVICE_CATEGORY_BRIDGE;
}

static const InterfaceRef i82801b11_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

static void d2pbr_register(void)
{
    static const TypeDescriptor types[] = {
        {.name = "i82801b11-bridge",
         .parent = TYPE_PCI_BRIDGE,
         .instance_size = sizeof(PCIBridge),
         .class_init = i82801b11_bridge_class_init,
         .interfaces = i82801b11_interfaces},
    };
    type_register_static_array(types, 1);
}

type_init(d2pbr_register)
