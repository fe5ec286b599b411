// The ICH9 power-management block of the LPC bridge.
#include "hw/acpi/ich9.h"
#include "hw/acpi/nvdimm.h"

#include <stddef.h>

#include <glib.h>

#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "hw/core/reset.h"
#include "hw/core/ydev.h"
#include "hw/isa/lpc_ich9.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/error.h"

// Models the power-management registers of the ICH9 LPC bridge and joins them to hot-plug, system
// reset, power-down and migration. The bridge reaches this code through the ich9_pm_hooks table:
// its init hook allocates one Ich9PmRegs, stores it in lpc->pm and maps the register blocks, and
// until then the other paths see a null pointer and back off. Guest accesses to the GPE and SMI
// blocks and the device callbacks work on that shared structure, and GPE writes and resets end by
// recomputing the SCI line. The PM window stays hidden until the bridge supplies a non-zero base,
// and a reset hides it again.
Ich9PmRegs *ich9_pm_of(Ich9Lpc *lpc)
{
    return lpc ? lpc->pm : nullptr;
}

// The timer and PM1 event code know just the AcpiPmRegisters part, so this callback steps back
// from that member to the enclosing Ich9PmRegs to find the interrupt line. It works only for an
// acpi_regs embedded in an Ich9PmRegs.
static void ich9_pm_update_sci_fn(AcpiPmRegisters *regs)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)((char *)regs - offsetof(Ich9PmRegs, acpi_regs));
    acpi_update_sci(&pm->acpi_regs, pm->irq);
}

static uint64_t ich9_gpe_readb(void *opaque, hwaddr addr, unsigned)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)opaque;
    return acpi_gpe_ioport_readb(&pm->acpi_regs, (uint32_t)addr);
}

static void ich9_gpe_writeb(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)opaque;
    acpi_gpe_ioport_writeb(&pm->acpi_regs, (uint32_t)addr, (uint32_t)val);
    // A write can clear a status bit or change an enable bit, so the SCI level has to be worked
    // out again. Without this the line could stay raised after the guest has acknowledged its
    // event.
    acpi_update_sci(&pm->acpi_regs, pm->irq);
}

// The guest may use accesses of 1 to 4 bytes, but the callbacks handle single bytes. The memory
// core splits wider ones, so a 4-byte read at offset 0 becomes byte reads at 0, 1, 2 and 3.
static const MemoryRegionAccessOps ich9_gpe_ops = {
    .read = ich9_gpe_readb,
    .write = ich9_gpe_writeb,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 1, false},
};

static uint64_t ich9_smi_readl(void *opaque, hwaddr addr, unsigned)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)opaque;
    switch (addr) {
    case 0:
        return pm->smi_en;
    case 4:
        return pm->smi_sts;
    // The region is 8 bytes long and takes 4-byte accesses, so aligned accesses land on 0 or 4 and
    // this is just a fallback.
    default:
        return 0;
    }
}

static void ich9_smi_writel(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)opaque;
    switch (addr) {
    case 0:
        // With TCO_LOCK the guest cannot change TCO_EN.
        if (pm->enable_tco && (pm->tco_regs.tco.cnt1 & TCO_LOCK)) {
            // The guest's TCO_EN bit is replaced by the current one before the write mask is
            // applied. The other bits of the same write still take effect, so a locked write is
            // filtered and not dropped.
            val = (val & ~(uint64_t)ICH9_PMIO_SMI_EN_TCO_EN) | (pm->smi_en & ICH9_PMIO_SMI_EN_TCO_EN);
        }
        // Bits set in the mask come from the guest and the others keep their value. With a mask of
        // 0x0f, an old value of 0xa5 and a write of 0x3c, the result is 0xac. The mask is zero
        // from allocation until pm_reset opens it.
        pm->smi_en = (pm->smi_en & ~pm->smi_en_wmask) | ((uint32_t)val & pm->smi_en_wmask);
        break;
    case 4:
        // This uses the same merge as smi_en. With the mask at 0, as ich9_pm_init leaves it, a
        // guest write does not change smi_sts.
        pm->smi_sts = (pm->smi_sts & ~pm->smi_sts_wmask) | ((uint32_t)val & pm->smi_sts_wmask);
        break;
    }
}

static const MemoryRegionAccessOps ich9_smi_ops = {
    .read = ich9_smi_readl,
    .write = ich9_smi_writel,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false, nullptr},
    .impl = {4, 4, false},
};

// Moves the whole PM window, since its register blocks are children of pm->io and follow it. It
// serves the bridge's base updates, resets and migration loads alike.
void ich9_pm_iospace_update(Ich9PmRegs *pm, uint32_t pm_io_base)
{
    // The test needs a power-of-two window size and demands a base aligned to it. For a size of
    // 128, 0x600 would pass and 0x620 would fail. Zero passes too and means that the window is
    // off.
    assert((pm_io_base & (ICH9_PMIO_SIZE - 1)) == 0);
    pm->pm_io_base = pm_io_base;
    pm->gpe0_blk = pm_io_base + ICH9_PMIO_GPE0_STS;
    // The transaction makes the enable and the move appear as one change of the memory map, so
    // there is no intermediate layout with the window enabled at its old address.
    memory_region_transaction_begin();
    memory_region_set_enabled(&pm->io, pm->pm_io_base != 0);
    memory_region_set_address(&pm->io, pm->pm_io_base);
    memory_region_transaction_commit();
}

// Runs on system reset with the Ich9PmRegs registered in ich9_pm_init. The SCI update comes last
// because it must see the status and enable bits after they have been reset.
static void pm_reset(void *opaque)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)opaque;
    // Base 0 disables the window, so the guest's PM ports stay unmapped until the bridge sets a
    // new base through the iospace hook.
    ich9_pm_iospace_update(pm, 0);
    acpi_pm1_evt_reset(&pm->acpi_regs);
    acpi_pm1_cnt_reset(&pm->acpi_regs);
    acpi_pm_tmr_reset(&pm->acpi_regs);
    acpi_gpe_reset(&pm->acpi_regs);
    acpi_cpu_hotplug_reset(&pm->cpuhp_state);
    // Without SMM the APMC enable bit starts out set, so firmware that tests it finds SMI set-up
    // already done.
    pm->smi_en = pm->smm_enabled ? 0 : ICH9_PMIO_SMI_EN_APMC_EN;
    pm->smi_en_wmask = ~0u;
    // The PCI hot-plug state is initialised under this same flag, so a reset without it would
    // touch a block that was never set up.
    if (pm->use_acpi_hotplug_bridge) {
        acpi_pcihp_reset(&pm->acpi_pci_hotplug);
    }
    acpi_update_sci(&pm->acpi_regs, pm->irq);
}

// The notifier is a member of Ich9PmRegs, so subtracting its offset gives the structure. The
// request becomes a PM1 power-down event for the guest, which then decides how to shut down.
static void pm_powerdown_req(Notifier *n, void *)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)((char *)n - offsetof(Ich9PmRegs, powerdown_notifier));
    acpi_pm1_evt_power_down(&pm->acpi_regs);
}

static bool ich9_pm_get_enable_tco(Object *obj, Error **)
{
    Ich9PmRegs *pm = ICH9_LPC_DEVICE(obj)->pm;
    return pm && pm->enable_tco;
}

// Builds the block once per bridge. The memory regions, the reset handler, the notifier and the
// properties all keep pointers into the allocation, so it must stay at one address for as long as
// they are in use.
static void ich9_pm_init(Ich9Lpc *lpc, yavo_irq sci_irq)
{
    PCIDevice *lpc_pci = &lpc->d;
    Ich9PmRegs *pm = g_new0(Ich9PmRegs, 1);
    lpc->pm = pm;
    pm->disable_s3 = 0;
    pm->disable_s4 = 0;
    pm->s4_val = 2;
    pm->smm_enabled = lpc->smm_enabled;
    pm->smm_compat = lpc->smm_compat;
    pm->gpe0_blk_len = ICH9_PMIO_GPE0_LEN;

    pm->smi_sts_wmask = 0;
    memory_region_init(&pm->io, OBJECT(lpc_pci), "ich9-pm", ICH9_PMIO_SIZE);
    // The window is placed at port 0 as a mere placeholder. It must be disabled before it is added
    // to the I/O space, or it would cover the lowest ports until the first base update.
    memory_region_set_enabled(&pm->io, false);
    memory_region_add_subregion(pci_address_space_io(lpc_pci), 0, &pm->io);

    acpi_pm_tmr_init(&pm->acpi_regs, ich9_pm_update_sci_fn, &pm->io);
    acpi_pm1_evt_init(&pm->acpi_regs, ich9_pm_update_sci_fn, &pm->io);
    // The last argument is true only if smm_compat and smm_enabled are both false. Both were
    // copied from the bridge above, so that copy has to come first.
    acpi_pm1_cnt_init(&pm->acpi_regs, &pm->io, pm->disable_s3, pm->disable_s4, pm->s4_val,
                      !pm->smm_compat && !pm->smm_enabled);
    // Prepares the GPE status and enable arrays that the byte callbacks use, and so comes before
    // their region is mapped.
    acpi_gpe_init(&pm->acpi_regs, ICH9_PMIO_GPE0_LEN);
    memory_region_init_io(&pm->io_gpe, OBJECT(lpc_pci), &ich9_gpe_ops, pm, "acpi-gpe0",
                          ICH9_PMIO_GPE0_LEN);
    memory_region_add_subregion(&pm->io, ICH9_PMIO_GPE0_STS, &pm->io_gpe);
    memory_region_init_io(&pm->io_smi, OBJECT(lpc_pci), &ich9_smi_ops, pm, "acpi-smi", 8);
    memory_region_add_subregion(&pm->io, ICH9_PMIO_SMI_EN, &pm->io_smi);
    pm->enable_tco = true;
    // The TCO code gets the address of smi_en, so it sees the same enable bits that the guest
    // writes through the SMI block.
    acpi_pm_tco_init(&pm->tco_regs, lpc, &pm->smi_en, &pm->io);

    // With bridge support the bridge is the hot-plug handler of its own
    // bus; the buses of the bridges cold-plugged there become its own at
    // their plug, and the guest drives them through the block at 0x0CC0.
    pm->use_acpi_hotplug_bridge = lpc->acpi_pci_hotplug_with_bridge_support;
    if (pm->use_acpi_hotplug_bridge) {
        PciHotplugState *hp = &pm->acpi_pci_hotplug;
        // The root bus is filled in first because the link, the initialisation and the handler
        // registration below all use it.
        hp->root = pci_get_bus(lpc_pci);
        hp->use_acpi_hotplug_bridge = true;
        hp->use_acpi_root_pci_hotplug = false;
        object_property_add_const_link(OBJECT(lpc), "bus", OBJECT(hp->root));
        acpi_pcihp_init(OBJECT(lpc), hp, pci_address_space_io(lpc_pci), ICH9_PCI_HOTPLUG_IO_BASE);
        // From here on, plug and unplug requests for devices on the root bus arrive at the
        // bridge's callbacks in this file.
        ybus_set_hotplug_handler(BUS(hp->root), OBJECT(lpc));
    }

    // The CPU, memory and PCI hot-plug blocks sit directly in the I/O space at fixed bases, not
    // inside pm->io. They therefore stay reachable while the PM window is disabled or moved.
    cpu_hotplug_hw_init(pci_address_space_io(lpc_pci), OBJECT(lpc), &pm->cpuhp_state,
                        ICH9_CPU_HOTPLUG_IO_BASE);
    pm->acpi_memory_hotplug.is_enabled = true;
    acpi_memory_hotplug_init(pci_address_space_io(lpc_pci), OBJECT(lpc), &pm->acpi_memory_hotplug,
                             ACPI_MEMORY_HOTPLUG_BASE);

    // The line is stored before the reset handler and the power-down notifier are registered,
    // since pm_reset passes it to the SCI update.
    pm->irq = sci_irq;
    yavo_register_reset(pm_reset, pm);
    pm->powerdown_notifier.notify = pm_powerdown_req;
    yavo_register_powerdown_notifier(&pm->powerdown_notifier);

    Object *obj = OBJECT(lpc);
    // These properties point at the live fields, so a reader sees the current base after a move.
    // The flag grants reading alone, which keeps outside writers from changing the base without
    // remapping the window.
    object_property_add_uint32_ptr(obj, "pm_io_base", &pm->pm_io_base, OBJ_PROP_FLAG_READ);
    object_property_add_uint32_ptr(obj, "gpe0_blk", &pm->gpe0_blk, OBJ_PROP_FLAG_READ);
    object_property_add_uint32_ptr(obj, "gpe0_blk_len", &pm->gpe0_blk_len, OBJ_PROP_FLAG_READ);
    object_property_add_uint8_ptr(obj, "disable_s3", &pm->disable_s3, OBJ_PROP_FLAG_READ);
    object_property_add_uint8_ptr(obj, "disable_s4", &pm->disable_s4, OBJ_PROP_FLAG_READ);
    object_property_add_uint8_ptr(obj, "s4_val", &pm->s4_val, OBJ_PROP_FLAG_READ);
    object_property_add_bool(obj, "enable_tco", ich9_pm_get_enable_tco, nullptr);
}

static void hook_iospace_update(Ich9Lpc *lpc, uint32_t pm_io_base)
{
    if (lpc->pm) {
        ich9_pm_iospace_update(lpc->pm, pm_io_base);
    }
}

static void hook_pm1_cnt_update(Ich9Lpc *lpc, bool enable, bool disable)
{
    if (lpc->pm) {
        acpi_pm1_cnt_update(&lpc->pm->acpi_regs, enable, disable);
    }
}

// A bridge without a PM block reports that no SMI source is enabled.
static uint32_t hook_smi_en(Ich9Lpc *lpc)
{
    return lpc->pm ? lpc->pm->smi_en : 0;
}

// The bridge's hot-plug handler and ACPI device operations.
static Ich9PmRegs *pm_of_handler(HotplugHandler *hotplug_dev)
{
    return ICH9_LPC_DEVICE(hotplug_dev)->pm;
}

static bool is_pci(DeviceState *dev)
{
    return object_dynamic_cast(OBJECT(dev), TYPE_PCI_DEVICE) != nullptr;
}

static bool pcihp_on(const Ich9PmRegs *pm)
{
    return pm && pm->use_acpi_hotplug_bridge;
}

// Rejects a device before it is plugged by setting errp. Types not checked here pass without an
// error and are left to the plug callback, which refuses the unsupported ones.
static void ich9_pm_device_pre_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    Ich9Lpc *lpc = ICH9_LPC_DEVICE(hotplug_dev);
    if (is_pci(dev)) {
        // A PCI device gets no error here when bridge support is off, but the plug callback then
        // reports it as unsupported.
        if (pcihp_on(pm_of_handler(hotplug_dev))) {
            acpi_pcihp_device_pre_plug_cb(hotplug_dev, dev, errp);
        }
        return;
    }
    if (!object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        return;
    }
    uint64_t negotiated = lpc->smi_negotiated_features;
    // A CPU is refused if the firmware negotiated SMI broadcast but not CPU hot-plug, as a
    // broadcast SMI would also reach a CPU the firmware is not prepared for. If neither bit was
    // negotiated, the CPU is accepted.
    if ((negotiated & (1ULL << ICH9_LPC_SMI_F_BROADCAST_BIT)) &&
        !(negotiated & (1ULL << ICH9_LPC_SMI_F_CPU_HOTPLUG_BIT))) {
        error_setg(errp, "cpu hotplug with SMI wasn't enabled by firmware");
        error_append_hint(errp, "update machine type to newer than 5.1 and firmware that suppors CPU "
                                "hotplug with SMM");
    }
}

// Passes the new device to the code for its kind. A null pm fails each test and so ends in the
// error branch, as does a PCI device without bridge support.
static void ich9_pm_device_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    Ich9PmRegs *pm = pm_of_handler(hotplug_dev);
    // This test must stay ahead of the pc-dimm one, because a device that matches both types has
    // to take the NVDIMM path.
    if (pm && object_dynamic_cast(OBJECT(dev), "nvdimm")) {
        nvdimm_acpi_plug_cb(hotplug_dev, dev);
    } else if (pm && object_dynamic_cast(OBJECT(dev), "pc-dimm")) {
        acpi_memory_plug_cb(hotplug_dev, &pm->acpi_memory_hotplug, dev, errp);
    } else if (pm && object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        acpi_cpu_plug_cb(hotplug_dev, &pm->cpuhp_state, dev, errp);
    } else if (pcihp_on(pm) && is_pci(dev)) {
        acpi_pcihp_device_plug_cb(hotplug_dev, &pm->acpi_pci_hotplug, dev, errp);
    } else {
        error_setg(errp, "acpi: device plug request for not supported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

// First half of a removal: it passes on the request, while ich9_pm_device_unplug_cb does the
// actual removal later.
static void ich9_pm_device_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                             Error **errp)
{
    Ich9Lpc *lpc = ICH9_LPC_DEVICE(hotplug_dev);
    Ich9PmRegs *pm = pm_of_handler(hotplug_dev);
    if (pm && object_dynamic_cast(OBJECT(dev), "pc-dimm")) {
        acpi_memory_unplug_request_cb(hotplug_dev, &pm->acpi_memory_hotplug, dev, errp);
    } else if (pm && object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        uint64_t negotiated = lpc->smi_negotiated_features;
        // Removal has its own feature bit, so firmware may allow CPUs to be added and still not
        // removed. The early return keeps a refused request from reaching the CPU hot-plug code.
        if ((negotiated & (1ULL << ICH9_LPC_SMI_F_BROADCAST_BIT)) &&
            !(negotiated & (1ULL << ICH9_LPC_SMI_F_CPU_HOT_UNPLUG_BIT))) {
            error_setg(errp, "cpu hot-unplug with SMI wasn't enabled by firmware");
            error_append_hint(errp, "update machine type to a version having x-smi-cpu-hotunplug=on "
                                    "and firmware that supports CPU hot-unplug with SMM");
            return;
        }
        acpi_cpu_unplug_request_cb(hotplug_dev, &pm->cpuhp_state, dev, errp);
    } else if (pcihp_on(pm) && is_pci(dev)) {
        acpi_pcihp_device_unplug_request_cb(hotplug_dev, &pm->acpi_pci_hotplug, dev, errp);
    } else {
        error_setg(errp, "acpi: device unplug request for not supported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

// Second half of a removal. It has no firmware feature check, since that was made when the removal
// was requested.
static void ich9_pm_device_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    Ich9PmRegs *pm = pm_of_handler(hotplug_dev);
    if (pm && object_dynamic_cast(OBJECT(dev), "pc-dimm")) {
        acpi_memory_unplug_cb(&pm->acpi_memory_hotplug, dev, errp);
    } else if (pm && object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        acpi_cpu_unplug_cb(&pm->cpuhp_state, dev, errp);
    } else if (pcihp_on(pm) && is_pci(dev)) {
        acpi_pcihp_device_unplug_cb(hotplug_dev, &pm->acpi_pci_hotplug, dev, errp);
    } else {
        error_setg(errp, "acpi: device unplug for not supported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

// Leaves the decision to the PCI hot-plug code, which judges the bus by the state set up in
// ich9_pm_init. Without a PM block no bus is hot-pluggable.
static bool ich9_pm_is_hotpluggable_bus(HotplugHandler *hotplug_dev, BusState *bus)
{
    Ich9PmRegs *pm = pm_of_handler(hotplug_dev);
    return pm && acpi_pcihp_is_hotpluggable_bus(&pm->acpi_pci_hotplug, bus);
}

// Both calls append through the same tail pointer, so the memory entries come before the CPU
// entries in one list.
static void ich9_pm_ospm_status(DeviceState *dev, ACPIOSTInfoList ***tail)
{
    Ich9PmRegs *pm = ICH9_LPC_DEVICE(dev)->pm;
    if (pm) {
        acpi_memory_ospm_status(&pm->acpi_memory_hotplug, tail);
        acpi_cpu_ospm_status(&pm->cpuhp_state, tail);
    }
}

// The bridge's event: bits into the first GPE0 status byte, SCI again.
static void ich9_send_event(DeviceState *dev, AcpiEventStatusBits ev)
{
    Ich9PmRegs *pm = ICH9_LPC_DEVICE(dev)->pm;
    if (pm) {
        acpi_send_gpe_event(&pm->acpi_regs, pm->irq, ev);
    }
}

// The class must implement both interfaces. The casts return null for a missing one, and the
// assignments below use the results unchecked.
static void hook_class_init(ObjectClass *klass)
{
    HotplugHandlerClass *hc = (HotplugHandlerClass *)object_class_dynamic_cast(
        klass, TYPE_HOTPLUG_HANDLER);
    AcpiDeviceIfClass *adevc = (AcpiDeviceIfClass *)object_class_dynamic_cast(
        klass, TYPE_ACPI_DEVICE_IF);
    hc->pre_plug = ich9_pm_device_pre_plug_cb;
    hc->plug = ich9_pm_device_plug_cb;
    hc->unplug_request = ich9_pm_device_unplug_request_cb;
    hc->unplug = ich9_pm_device_unplug_cb;
    hc->is_hotpluggable_bus = ich9_pm_is_hotpluggable_bus;
    adevc->ospm_status = ich9_pm_ospm_status;
    adevc->send_event = ich9_send_event;
}

// Loading fills in fields but does not touch the memory map, so the window is mapped again here.
// The base is not among this block's saved fields, so the value already held in the structure is
// applied.
static int ich9_pm_post_load(void *opaque, int)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)opaque;
    ich9_pm_iospace_update(pm, pm->pm_io_base);
    return 0;
}

static bool ich9_pm_tco_needed(void *opaque)
{
    return ((Ich9PmRegs *)opaque)->enable_tco;
}

// The CPU hot-plug state is saved only for machine classes with hot-pluggable CPUs. With no
// current machine the subsection is left out.
static bool ich9_pm_cpuhp_needed(void *)
{
    return current_machine && MACHINE_GET_CLASS(current_machine)->hotpluggable_cpus;
}

static const SavedStateField vmstate_ich9_pm_memhp_fields[] = {
    {"acpi_memory_hotplug", offsetof(Ich9PmRegs, acpi_memory_hotplug), sizeof(MemHotplugState), 0, 0, 0, 0,
     nullptr, VMS_NESTED, &vmstate_memory_hotplug, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

// There is no needed callback, so this subsection is always part of the saved state, unlike the
// other three.
static const SavedStateDescription vmstate_ich9_pm_memhp = {
    .name = "ich9_pm/memhp",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ich9_pm_memhp_fields,
};

static const SavedStateField vmstate_ich9_pm_tco_fields[] = {
    {"tco_regs", offsetof(Ich9PmRegs, tco_regs), sizeof(TcoRegs), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_tco_io_sts, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_ich9_pm_tco = {
    .name = "ich9_pm/tco",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ich9_pm_tco_needed,
    .fields = vmstate_ich9_pm_tco_fields,
};

static const SavedStateField vmstate_ich9_pm_cpuhp_fields[] = {
    {"cpuhp_state", offsetof(Ich9PmRegs, cpuhp_state), sizeof(CpuHotplugState), 0, 0, 0, 0, nullptr,
     VMS_NESTED, &vmstate_cpu_hotplug, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_ich9_pm_cpuhp = {
    .name = "ich9_pm/cpuhp",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ich9_pm_cpuhp_needed,
    .fields = vmstate_ich9_pm_cpuhp_fields,
};

// Follows the flag set at initialisation, so source and destination must be configured alike for
// the PCI hot-plug state to carry over.
static bool ich9_pm_pcihp_needed(void *opaque)
{
    return ((Ich9PmRegs *)opaque)->use_acpi_hotplug_bridge;
}

// Saves the guest-visible selections and the status of each hot-plug bus. The root bus and the
// flags are left out because ich9_pm_init sets them again on the destination.
static const SavedStateField vmstate_ich9_pm_pcihp_fields[] = {
    vmstate_field("acpi_pci_hotplug.hotplug_select", offsetof(Ich9PmRegs, acpi_pci_hotplug.hotplug_select), 4,
                  &vmstate_info_uint32),
    vmstate_nested("acpi_pci_hotplug.acpi_pcihp_pci_status",
                   offsetof(Ich9PmRegs, acpi_pci_hotplug.acpi_pcihp_pci_status), sizeof(AcpiPciHpPciStatus),
                   &vmstate_acpi_pcihp_pci_status, ACPI_PCIHP_MAX_HOTPLUG_BUS),
    vmstate_field("acpi_pci_hotplug.acpi_index", offsetof(Ich9PmRegs, acpi_pci_hotplug.acpi_index), 4,
                  &vmstate_info_uint32),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_ich9_pm_pcihp = {
    .name = "ich9_pm/pcihp",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ich9_pm_pcihp_needed,
    .fields = vmstate_ich9_pm_pcihp_fields,
};

// The list ends with a null pointer, so a new subsection must go before it.
static const SavedStateDescription *const vmstate_ich9_pm_subsections[] = {
    &vmstate_ich9_pm_memhp, &vmstate_ich9_pm_tco, &vmstate_ich9_pm_cpuhp, &vmstate_ich9_pm_pcihp, nullptr};

// Each size must match both the field's type and its info entry, such as 2 bytes with the uint16
// entry. The order of the entries is the order in the migration stream, so reordering them breaks
// compatibility with saved states.
static const SavedStateField vmstate_ich9_pm_fields[] = {
    vmstate_field("acpi_regs.pm1.evt.sts", offsetof(Ich9PmRegs, acpi_regs.pm1.evt.sts), 2,
                  &vmstate_info_uint16),
    vmstate_field("acpi_regs.pm1.evt.en", offsetof(Ich9PmRegs, acpi_regs.pm1.evt.en), 2,
                  &vmstate_info_uint16),
    vmstate_field("acpi_regs.pm1.cnt.cnt", offsetof(Ich9PmRegs, acpi_regs.pm1.cnt.cnt), 2,
                  &vmstate_info_uint16),
    vmstate_field("acpi_regs.tmr.timer", offsetof(Ich9PmRegs, acpi_regs.tmr.timer), sizeof(YAVOTimer),
                  &vmstate_info_timer),
    vmstate_field("acpi_regs.tmr.overflow_time", offsetof(Ich9PmRegs, acpi_regs.tmr.overflow_time), 8,
                  &vmstate_info_int64),
    // The GPE arrays are allocated whole (ICH9_PMIO_GPE0_LEN bytes each).
    vmstate_field("acpi_regs.gpe.sts", offsetof(Ich9PmRegs, acpi_regs.gpe.sts), 1, &vmstate_info_uint8,
                  VMS_DEREF | VMS_ARRAY, 0, ICH9_PMIO_GPE0_LEN),
    vmstate_field("acpi_regs.gpe.en", offsetof(Ich9PmRegs, acpi_regs.gpe.en), 1, &vmstate_info_uint8,
                  VMS_DEREF | VMS_ARRAY, 0, ICH9_PMIO_GPE0_LEN),
    vmstate_field("smi_en", offsetof(Ich9PmRegs, smi_en), 4, &vmstate_info_uint32),
    vmstate_field("smi_sts", offsetof(Ich9PmRegs, smi_sts), 4, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ich9_pm = {
    .name = "ich9_pm",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ich9_pm_post_load,
    .fields = vmstate_ich9_pm_fields,
    .subsections = vmstate_ich9_pm_subsections,
};

// Fills the table through which the LPC bridge calls this block. The size and the state
// description let the bridge handle the structure without knowing its layout.
static void ich9_pm_install_hooks(void)
{
    ich9_pm_hooks.init = ich9_pm_init;
    ich9_pm_hooks.iospace_update = hook_iospace_update;
    ich9_pm_hooks.pm1_cnt_update = hook_pm1_cnt_update;
    ich9_pm_hooks.smi_en = hook_smi_en;
    ich9_pm_hooks.class_init = hook_class_init;
    ich9_pm_hooks.vmsd = &vmstate_ich9_pm;
    ich9_pm_hooks.pm_size = sizeof(Ich9PmRegs);
}

// Registers the installer to run with the type initialisers at start-up, so the hooks are in place
// before a bridge device is created.
type_init(ich9_pm_install_hooks)

