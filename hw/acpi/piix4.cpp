// "PIIX4_PM": the PIIX4's ACPI function (8086:7113).
#include "hw/acpi/piix4.h"
#include "hw/acpi/acpi_aml_interface.h"
#include "hw/acpi/nvdimm.h"

#include <stddef.h>

#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/error.h"

// Emulates the ACPI power-management function of the PIIX4 south bridge together with its SMBus
// host, and routes hot-plug of CPUs, memory and PCI cards. Configuration space is the source of
// truth for the two movable I/O windows: reset, guest writes and loading of a saved state change
// the bytes first, then an update routine derives base and enable from them. The register block in
// `ar` is shared by the PM timer, PM1, GPE0, the APM command hook and the event sender, so code
// that changes it here follows up by recomputing or passing along the SCI line. The hot-plug
// callbacks only pick a handler by device type, and they rely on realize having set up the
// matching state.
enum {
    PIIX4_PMBA = 0x40,
    PIIX4_DEVACTB = 0x58,
    PIIX4_PMREGMISC = 0x80,
    PIIX4_SMBBA = 0x90,
    PIIX4_SMBHSTCFG = 0xd2,
    PIIX4_PM_IO_SIZE = 64,
};

// Treats both ranges as half-open, so ranges that merely touch don't count. A 4-byte write at 0x7e
// covers 0x7e to 0x81 and hits the byte at 0x80 (0x7e < 0x81 and 0x80 < 0x82), while a write at
// 0x44 misses the 4 bytes at 0x40 because 0x44 < 0x44 is false.
static bool overlaps(uint32_t addr, int len, uint32_t start, uint32_t size)
{
    return addr < start + size && start < addr + (uint32_t)len;
}

// One switch is enough. Realize sets up acpi_pci_hotplug only when this holds, so reset and the
// plug callbacks ask the same question before they touch that state.
static bool piix4_pcihp_on(const Piix4Pm *s)
{
    return s->use_acpi_hotplug_bridge || s->use_acpi_root_pci_hotplug;
}

static void pm_update_sci(Piix4Pm *s)
{
    acpi_update_sci(&s->ar, s->irq);
}

// The callback receives only the embedded register block, so it steps back by the offset of `ar`
// to reach the device. This works only for an AcpiPmRegisters that sits inside a Piix4Pm. Realize
// hands it to both the timer and the PM1 event setup.
static void pm_tmr_timer(AcpiPmRegisters *ar)
{
    Piix4Pm *s = (Piix4Pm *)((char *)ar - offsetof(Piix4Pm, ar));
    pm_update_sci(s);
}

static void pm_io_space_update(Piix4Pm *s)
{
    PCIDevice *d = &s->parent_obj;
    // The mask drops the I/O indicator in bit 0 and aligns the base to the window's 64 bytes: a
    // register value of 0x601 gives 0x600. The result is kept in io_base because the "pm_io_base"
    // property reads that field directly.
    s->io_base = pci_get_long(d->config + PIIX4_PMBA) & 0xffc0;
    // Enable and address change in one transaction, so the window is never visible with the new
    // enable bit at the old address.
    memory_region_transaction_begin();
    memory_region_set_enabled(&s->io, d->config[PIIX4_PMREGMISC] & 1);
    memory_region_set_address(&s->io, s->io_base);
    memory_region_transaction_commit();
}

// Same scheme as pm_io_space_update, but base and enable come from the SMBus registers at 0x90 and
// 0xd2. The base is written back to smb_io_base, so after a guest write that field no longer holds
// the value configured by the property.
static void smbus_io_space_update(Piix4Pm *s)
{
    PCIDevice *d = &s->parent_obj;
    s->smb_io_base = pci_get_long(d->config + PIIX4_SMBBA) & 0xffc0;
    memory_region_transaction_begin();
    memory_region_set_enabled(&s->smb.io, d->config[PIIX4_SMBHSTCFG] & 1);
    memory_region_set_address(&s->smb.io, s->smb_io_base);
    memory_region_transaction_commit();
}

static void pm_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    // The default handler must store the bytes first, since the update routines below read the
    // configuration space back rather than look at val.
    pci_default_write_config(d, address, val, len);
    // Base and enable live in separate registers and either one can change the mapping, so a write
    // touching any byte of them triggers a full update.
    if (overlaps(address, len, PIIX4_PMREGMISC, 1) || overlaps(address, len, PIIX4_PMBA, 4)) {
        pm_io_space_update(PIIX4_PM(d));
    }
    if (overlaps(address, len, PIIX4_SMBHSTCFG, 1) || overlaps(address, len, PIIX4_SMBBA, 4)) {
        smbus_io_space_update(PIIX4_PM(d));
    }
}

// Called with the APM command value. 0xf1 and 0xf0 switch ACPI mode on and off and stop there; any
// other value passes two falses to the PM1 update and may go on to raise an SMI.
static void apm_ctrl_changed(uint32_t val, void *arg)
{
    Piix4Pm *s = (Piix4Pm *)arg;
    PCIDevice *d = &s->parent_obj;
    acpi_pm1_cnt_update(&s->ar, val == PIIX4_ACPI_ENABLE, val == PIIX4_ACPI_DISABLE);
    if (val == PIIX4_ACPI_ENABLE || val == PIIX4_ACPI_DISABLE) {
        return;
    }
    // Byte 3 of the register at 0x58 is configuration byte 0x5b, so this tests bit 25 of the
    // 32-bit register. The SMI line is optional: when nothing is connected the pointer test
    // suppresses the interrupt.
    if (d->config[PIIX4_DEVACTB + 3] & 0x02 && s->smi_irq) {
        yavo_irq_raise(s->smi_irq);
    }
}

static uint64_t gpe_readb(void *opaque, hwaddr addr, unsigned)
{
    Piix4Pm *s = (Piix4Pm *)opaque;
    return acpi_gpe_ioport_readb(&s->ar, (uint32_t)addr);
}

static void gpe_writeb(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    Piix4Pm *s = (Piix4Pm *)opaque;
    acpi_gpe_ioport_writeb(&s->ar, (uint32_t)addr, (uint32_t)val);
    // A guest write can change the status or enable bytes, and the SCI level depends on both, so
    // it is worked out again after each write.
    pm_update_sci(s);
}

// The guest may access 1 to 4 bytes, but the handlers deal with one byte at a time; the memory
// core splits wider accesses. A 4-byte read at offset 0 becomes four calls with addr 0 to 3.
static const MemoryRegionAccessOps piix4_gpe_ops = {
    .read = gpe_readb,
    .write = gpe_writeb,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 1, false},
};

// Runs once the machine is complete, because probing for the legacy ports gives a meaningful
// answer only after the board has mapped its parallel and serial devices.
static void piix4_pm_machine_ready(Notifier *n, void *)
{
    Piix4Pm *s = (Piix4Pm *)((char *)n - offsetof(Piix4Pm, machine_ready));
    PCIDevice *d = &s->parent_obj;
    MemoryRegion *io_as = pci_address_space_io(d);
    uint8_t *pci_conf = d->config;
    pci_conf[0x5f] = 0x10 | (memory_region_present(io_as, 0x378) ? 0x80 : 0);
    pci_conf[0x63] = 0x60;
    // Each serial port found contributes its own bits: 0x3f8 alone gives 0x08, 0x2f8 alone gives
    // 0x90, both give 0x98.
    pci_conf[0x67] = (uint8_t)((memory_region_present(io_as, 0x3f8) ? 0x08 : 0) |
                               (memory_region_present(io_as, 0x2f8) ? 0x90 : 0));
}

// Turns a power-down request to the machine into a PM1 event, leaving it to the guest to react.
static void piix4_pm_powerdown_req(Notifier *n, void *)
{
    Piix4Pm *s = (Piix4Pm *)((char *)n - offsetof(Piix4Pm, powerdown_notifier));
    acpi_pm1_evt_power_down(&s->ar);
}

// Clears the configuration bytes first, then the register blocks, and only then derives the SCI
// level and the I/O window from the result. Moving the last two calls up would leave the line or
// the mapping reflecting values from before the reset.
static void piix4_pm_reset(DeviceState *dev)
{
    Piix4Pm *s = PIIX4_PM(dev);
    uint8_t *pci_conf = s->parent_obj.config;
    pci_conf[0x58] = 0;
    pci_conf[0x59] = 0;
    pci_conf[0x5a] = 0;
    pci_conf[0x5b] = 0;
    pci_conf[0x40] = 0x01;  // PM I/O base, I/O space indicator
    // Bit 0 here is the enable bit of the PM window, so the update at the end unmaps it until
    // firmware sets the bit again.
    pci_conf[0x80] = 0;
    if (!s->smm_enabled) {
        // Mark SMM as already inited so that firmware does not try to set it up.
        pci_conf[0x5b] = 0x02;
    }
    acpi_pm1_evt_reset(&s->ar);
    acpi_pm1_cnt_reset(&s->ar);
    acpi_pm_tmr_reset(&s->ar);
    acpi_gpe_reset(&s->ar);
    acpi_cpu_hotplug_reset(&s->cpuhp_state);
    // Without either PCI hot-plug switch, realize never ran acpi_pcihp_init, so there is no state
    // to reset.
    if (piix4_pcihp_on(s)) {
        acpi_pcihp_reset(&s->acpi_pci_hotplug);
    }
    pm_update_sci(s);
    pm_io_space_update(s);
}

static bool is_pci(DeviceState *dev)
{
    return object_dynamic_cast(OBJECT(dev), TYPE_PCI_DEVICE) != nullptr;
}

// Screens a device by type before it is plugged. Only PCI devices get a further check, and only
// when ACPI PCI hot-plug is on; CPUs and DIMMs pass if the type matches, and anything else is
// refused with an error.
static void piix4_device_pre_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    if (is_pci(dev)) {
        if (piix4_pcihp_on(PIIX4_PM(hotplug_dev))) {
            acpi_pcihp_device_pre_plug_cb(hotplug_dev, dev, errp);
        }
        return;
    }
    if (!object_dynamic_cast(OBJECT(dev), TYPE_CPU) && !object_dynamic_cast(OBJECT(dev), "pc-dimm")) {
        error_setg(errp, "acpi: device pre plug request for not supported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

// The order of the tests matters: nvdimm comes before pc-dimm so that a device matching both takes
// the NVDIMM route. A DIMM with memory hot-plug off, or a PCI device with both PCI switches off,
// matches no branch and ends in the error.
static void piix4_device_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    Piix4Pm *s = PIIX4_PM(hotplug_dev);
    if (s->acpi_memory_hotplug.is_enabled && object_dynamic_cast(OBJECT(dev), "nvdimm")) {
        nvdimm_acpi_plug_cb(hotplug_dev, dev);
    } else if (s->acpi_memory_hotplug.is_enabled && object_dynamic_cast(OBJECT(dev), "pc-dimm")) {
        acpi_memory_plug_cb(hotplug_dev, &s->acpi_memory_hotplug, dev, errp);
    } else if (is_pci(dev) && piix4_pcihp_on(s)) {
        acpi_pcihp_device_plug_cb(hotplug_dev, &s->acpi_pci_hotplug, dev, errp);
    } else if (object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        acpi_cpu_plug_cb(hotplug_dev, &s->cpuhp_state, dev, errp);
    } else {
        error_setg(errp, "acpi: device plug request for not supported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

// First half of a removal: it passes the request on to the handler for the device type, while the
// removal itself goes through piix4_device_unplug_cb. There is no separate nvdimm branch here.
static void piix4_device_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                           Error **errp)
{
    Piix4Pm *s = PIIX4_PM(hotplug_dev);
    if (s->acpi_memory_hotplug.is_enabled && object_dynamic_cast(OBJECT(dev), "pc-dimm")) {
        acpi_memory_unplug_request_cb(hotplug_dev, &s->acpi_memory_hotplug, dev, errp);
    } else if (is_pci(dev) && piix4_pcihp_on(s)) {
        acpi_pcihp_device_unplug_request_cb(hotplug_dev, &s->acpi_pci_hotplug, dev, errp);
    } else if (object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        acpi_cpu_unplug_request_cb(hotplug_dev, &s->cpuhp_state, dev, errp);
    } else {
        error_setg(errp, "acpi: device unplug request for not supported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

// Second half of a removal. Its tests follow the same order and conditions as the request
// callback, so a device is finished by the same subsystem that took its request; keep the two in
// step.
static void piix4_device_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    Piix4Pm *s = PIIX4_PM(hotplug_dev);
    if (s->acpi_memory_hotplug.is_enabled && object_dynamic_cast(OBJECT(dev), "pc-dimm")) {
        acpi_memory_unplug_cb(&s->acpi_memory_hotplug, dev, errp);
    } else if (is_pci(dev) && piix4_pcihp_on(s)) {
        acpi_pcihp_device_unplug_cb(hotplug_dev, &s->acpi_pci_hotplug, dev, errp);
    } else if (object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        acpi_cpu_unplug_cb(&s->cpuhp_state, dev, errp);
    } else {
        error_setg(errp, "acpi: device unplug for not supported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

static bool piix4_is_hotpluggable_bus(HotplugHandler *hotplug_dev, BusState *bus)
{
    return acpi_pcihp_is_hotpluggable_bus(&PIIX4_PM(hotplug_dev)->acpi_pci_hotplug, bus);
}

// Both calls advance the same tail pointer, so the CPU entries are appended after the memory
// entries in one list. PCI slots add nothing to it.
static void piix4_ospm_status(DeviceState *dev, ACPIOSTInfoList ***tail)
{
    acpi_memory_ospm_status(&PIIX4_PM(dev)->acpi_memory_hotplug, tail);
    acpi_cpu_ospm_status(&PIIX4_PM(dev)->cpuhp_state, tail);
}

// Entry point for raising a GPE on this device; the SCI line goes along with the registers so the
// event can reach the guest at once.
static void piix4_pm_send_event(DeviceState *dev, AcpiEventStatusBits ev)
{
    Piix4Pm *s = PIIX4_PM(dev);
    acpi_send_gpe_event(&s->ar, s->irq, ev);
}

// Builds the device in dependency order: configuration bytes, SMBus, the PM window and the blocks
// inside it, notifiers, GPE0, hot-plug, and finally the read-only properties.
static void piix4_pm_realize(PCIDevice *dev, Error **)
{
    Piix4Pm *s = PIIX4_PM(dev);
    uint8_t *pci_conf = dev->config;

    pci_set_word(pci_conf + PCI_STATUS, 0x0280);
    pci_conf[PCI_CLASS_PROG] = 0;
    pci_conf[PCI_INTERRUPT_PIN] = 0x01;
    // Same value as in the reset handler, so the byte is already right before the first reset.
    if (!s->smm_enabled) {
        pci_conf[0x5b] = 0x02;
    }
    apm_init(dev, &s->apm, apm_ctrl_changed, s);

    // The SMBus host: base and enable in configuration space, its 32-byte
    // block buffer on from the start.
    pci_conf[PIIX4_SMBBA] = (uint8_t)(s->smb_io_base | 1);
    // The base is stored little-endian with the indicator in bit 0: a base of 0xb100 gives bytes
    // 0x01 and 0xb1.
    pci_conf[PIIX4_SMBBA + 1] = (uint8_t)(s->smb_io_base >> 8);
    // Bit 0 is the enable bit that smbus_io_space_update tests; it is read back just below, so the
    // SMBus window starts out enabled.
    pci_conf[PIIX4_SMBHSTCFG] = 0x09;
    pm_smbus_init(DEVICE(dev), &s->smb, true);
    memory_region_set_enabled(&s->smb.io, pci_conf[PIIX4_SMBHSTCFG] & 1);
    memory_region_add_subregion(pci_address_space_io(dev), s->smb_io_base, &s->smb.io);

    // The window is only a container. It is added at address 0 but disabled, and
    // pm_io_space_update later moves and enables it. It must exist before the timer and PM1 setup,
    // which place their registers inside it.
    memory_region_init(&s->io, OBJECT(s), "piix4-pm", PIIX4_PM_IO_SIZE);
    memory_region_set_enabled(&s->io, false);
    memory_region_add_subregion(pci_address_space_io(dev), 0, &s->io);

    acpi_pm_tmr_init(&s->ar, pm_tmr_timer, &s->io);
    acpi_pm1_evt_init(&s->ar, pm_tmr_timer, &s->io);
    // The last argument is true only when smm-compat and smm-enabled are both off.
    acpi_pm1_cnt_init(&s->ar, &s->io, s->disable_s3, s->disable_s4, s->s4_val,
                      !s->smm_compat && !s->smm_enabled);
    acpi_gpe_init(&s->ar, PIIX4_GPE_LEN);

    // Each callback is set before its notifier is registered, because it may be invoked from then
    // on. The notifiers are embedded in the device, and the callbacks find their way back through
    // the member's offset.
    s->powerdown_notifier.notify = piix4_pm_powerdown_req;
    yavo_register_powerdown_notifier(&s->powerdown_notifier);
    s->machine_ready.notify = piix4_pm_machine_ready;
    yavo_add_machine_init_done_notifier(&s->machine_ready);

    memory_region_init_io(&s->io_gpe, OBJECT(s), &piix4_gpe_ops, s, "acpi-gpe0", PIIX4_GPE_LEN);
    memory_region_add_subregion(pci_address_space_io(dev), PIIX4_GPE_BASE, &s->io_gpe);
    cpu_hotplug_hw_init(pci_address_space_io(dev), OBJECT(s), &s->cpuhp_state,
                        PIIX4_CPU_HOTPLUG_IO_BASE);
    // Copies the property into the flag that the plug callbacks test, so a disabled memory
    // hot-plug has neither I/O ports nor a route for DIMMs.
    s->acpi_memory_hotplug.is_enabled = s->acpi_memory_hotplug_enabled;
    if (s->acpi_memory_hotplug.is_enabled) {
        acpi_memory_hotplug_init(pci_address_space_io(dev), OBJECT(s), &s->acpi_memory_hotplug,
                                 ACPI_MEMORY_HOTPLUG_BASE);
    }
    if (piix4_pcihp_on(s)) {
        PciHotplugState *hp = &s->acpi_pci_hotplug;
        // Root bus and switches are filled in before acpi_pcihp_init, which receives the structure
        // as its configuration.
        hp->root = pci_get_bus(dev);
        hp->use_acpi_hotplug_bridge = s->use_acpi_hotplug_bridge;
        hp->use_acpi_root_pci_hotplug = s->use_acpi_root_pci_hotplug;
        object_property_add_const_link(OBJECT(s), "bus", OBJECT(hp->root));
        acpi_pcihp_init(OBJECT(s), hp, pci_address_space_io(dev), PIIX4_PCI_HOTPLUG_IO_BASE);
        // Makes this device the hot-plug handler of the root bus, so plug and unplug requests
        // there arrive at the callbacks above.
        ybus_set_hotplug_handler(BUS(hp->root), OBJECT(s));
    }

    // The properties keep pointers, not copies, so these constants need static storage to outlive
    // realize. For the same reason "pm_io_base" follows s->io_base and shows the current base
    // after the guest moves the window.
    static const uint8_t acpi_enable_cmd = PIIX4_ACPI_ENABLE;
    static const uint8_t acpi_disable_cmd = PIIX4_ACPI_DISABLE;
    static const uint32_t gpe0_blk = PIIX4_GPE_BASE;
    static const uint32_t gpe0_blk_len = PIIX4_GPE_LEN;
    static const uint16_t sci_int = PIIX4_SCI_INT;
    Object *obj = OBJECT(s);
    object_property_add_uint8_ptr(obj, "acpi_enable_cmd", &acpi_enable_cmd, OBJ_PROP_FLAG_READ);
    object_property_add_uint8_ptr(obj, "acpi_disable_cmd", &acpi_disable_cmd, OBJ_PROP_FLAG_READ);
    object_property_add_uint32_ptr(obj, "gpe0_blk", &gpe0_blk, OBJ_PROP_FLAG_READ);
    object_property_add_uint32_ptr(obj, "gpe0_blk_len", &gpe0_blk_len, OBJ_PROP_FLAG_READ);
    object_property_add_uint16_ptr(obj, "sci_int", &sci_int, OBJ_PROP_FLAG_READ);
    object_property_add_uint32_ptr(obj, "pm_io_base", &s->io_base, OBJ_PROP_FLAG_READ);
}

// The output lines are created at instance init, so the board can connect them before or after
// realize.
static void piix4_pm_init(Object *obj)
{
    Piix4Pm *s = PIIX4_PM(obj);
    ydev_init_gpio_out(DEVICE(obj), &s->irq, 1);
    ydev_init_gpio_out_named(DEVICE(obj), &s->smi_irq, "smi-irq", 1);
}

// GPE0's two status and two enable bytes travel as one word each.
typedef struct Piix4GpeWords {
    uint16_t sts;
    uint16_t en;
} Piix4GpeWords;
// The "ar.gpe" entry lays this struct over the gpe_vm array of two 16-bit words. Any padding or
// extra member would make the saved state read past or misplace them.
static_assert(sizeof(Piix4GpeWords) == 4);

static const SavedStateField vmstate_gpe_fields[] = {
    vmstate_field("sts", offsetof(Piix4GpeWords, sts), 2, &vmstate_info_uint16),
    vmstate_field("en", offsetof(Piix4GpeWords, en), 2, &vmstate_info_uint16),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_gpe = {
    .name = "gpe",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_gpe_fields,
};

// Packs the separate status and enable bytes into gpe_vm just before saving, byte 0 in the low
// half: status bytes 0x02 and 0x01 become 0x0102. The array is scratch space and is out of date at
// other times.
static int piix4_pm_pre_save(void *opaque)
{
    Piix4Pm *s = (Piix4Pm *)opaque;
    s->gpe_vm[0] = (uint16_t)(s->ar.gpe.sts[0] | s->ar.gpe.sts[1] << 8);
    s->gpe_vm[1] = (uint16_t)(s->ar.gpe.en[0] | s->ar.gpe.en[1] << 8);
    return 0;
}

// Reverses piix4_pm_pre_save: 0x0102 goes back to bytes 0x02 and 0x01.
static int piix4_pm_post_load(void *opaque, int)
{
    Piix4Pm *s = (Piix4Pm *)opaque;
    s->ar.gpe.sts[0] = (uint8_t)s->gpe_vm[0];
    s->ar.gpe.sts[1] = (uint8_t)(s->gpe_vm[0] >> 8);
    s->ar.gpe.en[0] = (uint8_t)s->gpe_vm[1];
    s->ar.gpe.en[1] = (uint8_t)(s->gpe_vm[1] >> 8);
    // Window addresses and enable bits aren't saved by themselves; they are rebuilt from the
    // configuration space, which has been loaded by this point.
    pm_io_space_update(s);
    smbus_io_space_update(s);
    return 0;
}

// The order of entries is the order in the saved stream, so moving, adding or removing one breaks
// compatibility with existing states. "ar.gpe" is taken from gpe_vm and not from the live
// registers, which is why the pre-save and post-load hooks are needed.
static const SavedStateField vmstate_piix4_pm_fields[] = {
    {"parent_obj", offsetof(Piix4Pm, parent_obj), sizeof(PCIDevice), 0, 0, 0, 0, nullptr,
     VMS_NESTED, &vmstate_pci_device, 0, 0, nullptr},
    vmstate_field("ar.pm1.evt.sts", offsetof(Piix4Pm, ar.pm1.evt.sts), 2, &vmstate_info_uint16),
    vmstate_field("ar.pm1.evt.en", offsetof(Piix4Pm, ar.pm1.evt.en), 2, &vmstate_info_uint16),
    vmstate_field("ar.pm1.cnt.cnt", offsetof(Piix4Pm, ar.pm1.cnt.cnt), 2, &vmstate_info_uint16),
    {"apm", offsetof(Piix4Pm, apm), sizeof(ApmState), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_apm, 0, 0, nullptr},
    {"smb", offsetof(Piix4Pm, smb), sizeof(PmSmbus), 0, 0, 0, 0, nullptr, VMS_NESTED, &pmsmb_vmstate,
     0, 0, nullptr},
    vmstate_field("ar.tmr.timer", offsetof(Piix4Pm, ar.tmr.timer), sizeof(YAVOTimer),
                  &vmstate_info_timer),
    vmstate_field("ar.tmr.overflow_time", offsetof(Piix4Pm, ar.tmr.overflow_time), 8,
                  &vmstate_info_int64),
    {"ar.gpe", offsetof(Piix4Pm, gpe_vm), sizeof(Piix4GpeWords), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_gpe, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

static const SavedStateField vmstate_piix4_cpuhp_fields[] = {
    {"cpuhp_state", offsetof(Piix4Pm, cpuhp_state), sizeof(CpuHotplugState), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_cpu_hotplug, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

// Depends on the machine type, not on this device, so the opaque pointer goes unused. If it
// returns false, the subsection is left out of the stream.
static bool piix4_cpuhp_needed(void *)
{
    return MACHINE_GET_CLASS(current_machine)->hotpluggable_cpus;
}

static const SavedStateDescription vmstate_piix4_cpuhp = {
    .name = "piix4_pm/cpuhp",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = piix4_cpuhp_needed,
    .fields = vmstate_piix4_cpuhp_fields,
};

static const SavedStateField vmstate_piix4_memhp_fields[] = {
    {"acpi_memory_hotplug", offsetof(Piix4Pm, acpi_memory_hotplug), sizeof(MemHotplugState), 0, 0, 0, 0,
     nullptr, VMS_NESTED, &vmstate_memory_hotplug, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

// Tests the property, which is also what realize copies into is_enabled, so the state is saved
// exactly when memory hot-plug was set up.
static bool piix4_memhp_needed(void *opaque)
{
    return ((Piix4Pm *)opaque)->acpi_memory_hotplug_enabled;
}

static const SavedStateDescription vmstate_piix4_memhp = {
    .name = "piix4_pm/memhp",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = piix4_memhp_needed,
    .fields = vmstate_piix4_memhp_fields,
};

// The list must end with a null pointer, as that is how its end is found.
static const SavedStateDescription *const vmstate_piix4_pm_subsections[] = {&vmstate_piix4_memhp,
                                                                             &vmstate_piix4_cpuhp, nullptr};

// Version and minimum version are equal, so a state with an older version number is refused rather
// than converted.
static const SavedStateDescription vmstate_piix4_pm = {
    .name = "piix4_pm",
    .version_id = 3,
    .minimum_version_id = 3,
    .post_load = piix4_pm_post_load,
    .pre_save = piix4_pm_pre_save,
    .fields = vmstate_piix4_pm_fields,
    .subsections = vmstate_piix4_pm_subsections,
};

// These names can be set from the command line and by board code, so renaming one breaks existing
// configurations. PCI and memory hot-plug are on by default and both SMM switches are off.
static const DeviceProperty piix4_pm_properties[] = {
    DEFINE_PROP_UINT32("smb_io_base", Piix4Pm, smb_io_base, 0),
    DEFINE_PROP_UINT8("disable_s3", Piix4Pm, disable_s3, 0),
    DEFINE_PROP_UINT8("disable_s4", Piix4Pm, disable_s4, 0),
    DEFINE_PROP_UINT8("s4_val", Piix4Pm, s4_val, 2),
    DEFINE_PROP_BOOL("acpi-pci-hotplug-with-bridge-support", Piix4Pm, use_acpi_hotplug_bridge,
                     true),
    DEFINE_PROP_BOOL("acpi-root-pci-hotplug", Piix4Pm, use_acpi_root_pci_hotplug, true),
    DEFINE_PROP_BOOL("memory-hotplug-support", Piix4Pm, acpi_memory_hotplug_enabled, true),
    DEFINE_PROP_BOOL("smm-compat", Piix4Pm, smm_compat, false),
    DEFINE_PROP_BOOL("smm-enabled", Piix4Pm, smm_enabled, false),
    DEFINE_PROP_BOOL("x-not-migrate-acpi-index", Piix4Pm, not_migrate_acpi_index, false),
};

// The root bus's pass of the DSDT gives the function its Device (S0B); the
// devices on its SMBus go inside it.
static void build_piix4_pm_aml(AcpiDevAmlIf *adev, AmlNode *scope)
{
    pm_smbus_build_aml(&PIIX4_PM(adev)->smb, scope);
}

static void piix4_pm_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    // The cast finds the interface's class only because piix4_pm_interfaces lists it. Dropping the
    // entry there would leave a null pointer for the assignments below; the same goes for the
    // hot-plug handler class.
    AcpiDeviceIfClass *adevc = (AcpiDeviceIfClass *)object_class_dynamic_cast(
        klass, TYPE_ACPI_DEVICE_IF);

    k->realize = piix4_pm_realize;
    k->config_write = pm_write_config;
    k->vendor_id = 0x8086;
    k->device_id = 0x7113;  // 82371AB PIIX4 ACPI
    k->revision = 0x03;
    k->class_id = 0x0680;  // other bridge
    device_class_set_legacy_reset(dc, piix4_pm_reset);
    dc->desc = "PM";
    dc->vmsd = &vmstate_piix4_pm;
    device_class_set_props(dc, piix4_pm_properties);
    // Part of the south bridge: neither user-creatable nor hot-pluggable.
    dc->user_creatable = false;
    dc->hotpluggable = false;
    adevc->send_event = piix4_pm_send_event;
    adevc->ospm_status = piix4_ospm_status;
    HotplugHandlerClass *hc = (HotplugHandlerClass *)object_class_dynamic_cast(
        klass, TYPE_HOTPLUG_HANDLER);
    hc->pre_plug = piix4_device_pre_plug_cb;
    hc->plug = piix4_device_plug_cb;
    hc->unplug_request = piix4_device_unplug_request_cb;
    hc->unplug = piix4_device_unplug_cb;
    hc->is_hotpluggable_bus = piix4_is_hotpluggable_bus;
    ACPI_DEV_AML_IF_CLASS(klass)->build_dev_aml = build_piix4_pm_aml;
}

// Interfaces this type implements, ended by an empty entry. The callbacks for three of them are
// filled in by piix4_pm_class_init; the conventional PCI entry only marks the kind of device.
static const InterfaceRef piix4_pm_interfaces[] = {
    {TYPE_HOTPLUG_HANDLER}, {TYPE_ACPI_DEVICE_IF}, {INTERFACE_CONVENTIONAL_PCI_DEVICE}, {TYPE_ACPI_DEV_AML_IF}, {}};

static void piix4_pm_register_types(void)
{
    // The descriptor is static because the type system may refer to it after this function has
    // returned.
    static const TypeDescriptor info = {
        .name = TYPE_PIIX4_PM,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(Piix4Pm),
        .instance_init = piix4_pm_init,
        .class_init = piix4_pm_class_init,
        .interfaces = piix4_pm_interfaces,
    };
    type_register_static(&info);
}

type_init(piix4_pm_register_types)
