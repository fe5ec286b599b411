// "ICH9-SMB": the SMBus function of the ICH9 (8086:2930), the host
// controller at BAR 4 behind the host configuration byte 0x40.
#include <stddef.h>

#include "hw/acpi/acpi_aml_interface.h"
#include "hw/i2c/pm_smbus.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "util/module.h"
#include "util/range.h"

// Wraps the shared SMBus host controller in a PCI function. Realize initialises the embedded
// PmSmbus, exposes its registers as an I/O BAR and installs the interrupt callback, with opaque
// leading back to the PCI device. Guest register traffic then goes straight to the controller,
// while writes to the host configuration byte pass through ich9_smbus_write_config, which maps,
// resets or switches the controller.
#define TYPE_ICH9_SMB_DEVICE "ICH9-SMB"

namespace {

enum {
    ICH9_SMB_HOSTC = 0x40,
    ICH9_SMB_HOSTC_HST_EN = 1 << 0,
    ICH9_SMB_HOSTC_I2C_EN = 1 << 2,
    ICH9_SMB_HOSTC_SSRESET = 1 << 3,
    ICH9_SMB_SMB_BASE_BAR = 4,
};

struct Ich9SmbState {
    PCIDevice dev;
    bool irq_enabled;
    PmSmbus smb;
};

#define ICH9_SMB_DEVICE(obj) OBJECT_CHECK(Ich9SmbState, (obj), TYPE_ICH9_SMB_DEVICE)

void ich9_smbus_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    Ich9SmbState *s = ICH9_SMB_DEVICE(d);
    pci_default_write_config(d, address, val, len);
    // A configuration write can span several bytes, so the test is for overlap and not for an
    // equal address. The byte is then read back from config, after the default handler has stored
    // it.
    if (ranges_overlap(address, (uint64_t)len, ICH9_SMB_HOSTC, 1)) {
        uint8_t hostc = d->config[ICH9_SMB_HOSTC];
        memory_region_set_enabled(&s->smb.io, (hostc & ICH9_SMB_HOSTC_HST_EN) != 0);
        // The reset bit clears itself: a write of 0x09 enables the registers, resets the
        // controller and reads back as 0x01.
        if (hostc & ICH9_SMB_HOSTC_SSRESET) {
            s->smb.reset(&s->smb);
            d->config[ICH9_SMB_HOSTC] &= ~ICH9_SMB_HOSTC_SSRESET;
        }
        s->smb.i2c_enable = (hostc & ICH9_SMB_HOSTC_I2C_EN) != 0;
    }
}

// The controller calls this after each register access, so only a change of level is passed on to
// PCI. irq_enabled is migrated to keep that comparison right after a load.
void ich9_smb_set_irq(PmSmbus *pmsmb, bool enabled)
{
    Ich9SmbState *s = static_cast<Ich9SmbState *>(pmsmb->opaque);
    if (enabled == s->irq_enabled) {
        return;
    }
    s->irq_enabled = enabled;
    pci_set_irq(&s->dev, enabled);
}

void ich9_smbus_realize(PCIDevice *d, Error **)
{
    Ich9SmbState *s = ICH9_SMB_DEVICE(d);
    d->config[PCI_INTERRUPT_PIN] = 0x01;  // INTA
    d->config[ICH9_SMB_HOSTC] = 0;
    pm_smbus_init(DEVICE(d), &s->smb, false);
    pci_register_bar(d, ICH9_SMB_SMB_BASE_BAR, PCI_BASE_ADDRESS_SPACE_IO, &s->smb.io);
    s->smb.set_irq = ich9_smb_set_irq;
    // The callback receives only the PmSmbus and finds the PCI device through this pointer.
    s->smb.opaque = s;
}

SavedStateField nested(const char *name, size_t offset, size_t size, const SavedStateDescription *d)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.flags = VMS_NESTED;
    f.nested = d;
    return f;
}

const SavedStateField ich9_smbus_fields[] = {
    nested("dev", offsetof(Ich9SmbState, dev), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_field("irq_enabled", offsetof(Ich9SmbState, irq_enabled), 1, &vmstate_info_bool),
    nested("smb", offsetof(Ich9SmbState, smb), sizeof(PmSmbus), &pmsmb_vmstate),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ich9_smbus = {
    .name = "ich9_smb",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = ich9_smbus_fields,
};

// The root bus's pass of the DSDT gives the function its Device (SFB); the
// devices on its SMBus go inside it.
void build_ich9_smb_aml(AcpiDevAmlIf *adev, AmlNode *scope)
{
    // The interface pointer refers to the device object itself, so the checked cast gets back to
    // the state.
    pm_smbus_build_aml(&ICH9_SMB_DEVICE(adev)->smb, scope);
}

// The empty entry ends the list.
const InterfaceRef ich9_smb_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {TYPE_ACPI_DEV_AML_IF}, {}};

void ich9_smb_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = 0x8086;
    k->device_id = 0x2930;
    k->revision = 0x02;
    k->class_id = 0x0c05;
    dc->vmsd = &vmstate_ich9_smbus;
    dc->desc = "ICH9 SMBUS Bridge";
    k->realize = ich9_smbus_realize;
    // Replaces the default handler, which is why ich9_smbus_write_config calls
    // pci_default_write_config itself.
    k->config_write = ich9_smbus_write_config;
    // Part of the ICH9 south bridge: made by the board only.
    dc->user_creatable = false;
    ACPI_DEV_AML_IF_CLASS(klass)->build_dev_aml = build_ich9_smb_aml;
}

const TypeDescriptor ich9_smb_info = {
    .name = TYPE_ICH9_SMB_DEVICE,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(Ich9SmbState),
    .class_init = ich9_smb_class_init,
    .interfaces = ich9_smb_interfaces,
};

void ich9_smb_register(void)
{
    type_register_static(&ich9_smb_info);
}

}  // namespace

type_init(ich9_smb_register)
