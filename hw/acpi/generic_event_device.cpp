// "acpi-ged": the generic event device of hardware-reduced ACPI.
#include "hw/acpi/generic_event_device.h"

#include <stddef.h>

#include "hw/acpi/acpi.h"
#include "hw/acpi/nvdimm.h"
#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/pci/pci.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/error.h"

// The events in their fixed order: selector bit and the ACPI event value
// that raises it.
static const struct {
    // The same bit serves in the ged-event bitmap, in the selector value the guest reads and in
    // the If test that _EVT makes, so a change here must hold in all three.
    uint32_t bit;
    AcpiEventStatusBits event;
} ged_events[] = {
    {ACPI_GED_MEM_HOTPLUG_EVT, ACPI_MEMORY_HOTPLUG_STATUS},
    {ACPI_GED_PWR_DOWN_EVT, ACPI_POWER_DOWN_STATUS},
    {ACPI_GED_NVDIMM_HOTPLUG_EVT, ACPI_NVDIMM_HOTPLUG_STATUS},
    {ACPI_GED_CPU_HOTPLUG_EVT, ACPI_CPU_HOTPLUG_STATUS},
    {ACPI_GED_PCI_HOTPLUG_EVT, ACPI_PCI_HOTPLUG_STATUS},
    {ACPI_GED_ERROR_EVT, ACPI_GENERIC_ERROR},
};
// Realize refuses a ged-event bitmap with bits outside this mask. 0x3F covers bits 0 to 5, so a
// seventh event needs a wider mask as well as a new table row and a new case in build_ged_aml.
static const uint32_t ged_supported_events = 0x3F;

// ---------------------------------------------------------------------------
// Guest AML

void build_ged_aml(AmlNode *table, const char *name, HotplugHandler *hotplug_dev, uint32_t ged_irq,
                   AmlRegionSpace rs, hwaddr ged_base)
{
    // The handler passed in has to be the GED itself, since its event bitmap decides which
    // branches _EVT gets.
    AcpiGedState *s = ACPI_GED(hotplug_dev);
    // A working copy: bits are struck off as their branches are emitted, and the device keeps its
    // own bitmap. Realize may add the PCI hot-plug bit, so the bitmap is final only after realize.
    uint32_t ged_events_bits = s->ged_event_bitmap;
    AmlNode *dev = aml_device("%s", name);
    aml_append(dev, aml_name_decl("_HID", aml_string("ACPI0013")));
    aml_append(dev, aml_name_decl("_UID", aml_string("GED")));
    AmlNode *crs = aml_resource_template();
    // Edge-triggered to match acpi_ged_send_event, which pulses the line instead of holding it
    // until the guest acknowledges.
    aml_append(crs, aml_interrupt(AML_CONSUMER, AML_EDGE, AML_ACTIVE_HIGH, AML_EXCLUSIVE, &ged_irq, 1));
    aml_append(dev, aml_name_decl("_CRS", crs));
    // The region spans just the selector at ged_base; the sleep and reset registers are a separate
    // MMIO region and are not reachable through EREG.
    aml_append(dev, aml_operation_region("EREG", rs, aml_int(ged_base), ACPI_GED_EVT_SEL_LEN));
    // Dword access is required here because ged_evt_ops accepts 4-byte accesses and nothing
    // narrower or wider.
    AmlNode *field = aml_field("EREG", AML_DWORD_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    aml_append(field, aml_named_field("ESEL", 32));
    aml_append(dev, field);

    // The argument is the number of the interrupt that fired. The body ignores it because _CRS
    // lists a single interrupt, and the selector tells the events apart.
    AmlNode *evt = aml_method("_EVT", 1, AML_SERIALIZED);
    AmlNode *esel = aml_local(0);
    // ESEL is read once into Local0 because the read clears the register. Testing ESEL directly in
    // each If would find 0 from the second test on and lose events.
    aml_append(evt, aml_store(aml_name("ESEL"), esel));
    // Each enabled event gets an If of its own, without Else, so one interrupt can serve several
    // pending events, in table order.
    for (const auto &e : ged_events) {
        if (!(ged_events_bits & e.bit)) {
            continue;
        }
        // Whatever remains set after the loop is an event without a table row, which the check
        // below turns into a fatal error.
        ged_events_bits &= ~e.bit;
        // The mask isolates one bit before the comparison: with 0x3 pending and a bit of 0x2, 0x3
        // & 0x2 gives 0x2 and the branch runs, whatever the other bits are.
        AmlNode *if_ctx = aml_if(aml_equal(aml_and(esel, aml_int(e.bit), nullptr), aml_int(e.bit)));
        switch (e.bit) {
        case ACPI_GED_MEM_HOTPLUG_EVT:
            // The scan method is called by absolute path, so the memory hot-plug AML has to define
            // it there whenever this event is enabled.
            aml_append(if_ctx, aml_call0("\\_SB.MHPC.MSCN"));
            break;
        case ACPI_GED_PWR_DOWN_EVT:
            // PWRB is a relative name that the guest looks up from the GED's scope outwards;
            // acpi_dsdt_add_power_button has to place the button in an enclosing scope. For a
            // power button, 0x80 means it was pressed.
            aml_append(if_ctx, aml_notify(aml_name("PWRB"), aml_int(0x80)));
            break;
        case ACPI_GED_NVDIMM_HOTPLUG_EVT:
            aml_append(if_ctx, aml_notify(aml_name("\\_SB.NVDR"), aml_int(0x80)));
            break;
        case ACPI_GED_CPU_HOTPLUG_EVT:
            // The path is fixed and does not follow the name parameter, so the CPU scan method
            // must sit under \_SB.GED even if this device is called something else.
            aml_append(if_ctx, aml_call0("\\_SB.GED.CSCN"));
            break;
        case ACPI_GED_PCI_HOTPLUG_EVT:
            // The bus lock is held across the scan so that it cannot interleave with other AML
            // that takes BLCK. A timeout of 0xFFFF waits forever, so the scan does not start
            // without the lock.
            aml_append(if_ctx, aml_acquire(aml_name("\\_SB.PCI0.BLCK"), 0xFFFF));
            aml_append(if_ctx, aml_call0("\\_SB.PCI0.PCNT"));
            aml_append(if_ctx, aml_release(aml_name("\\_SB.PCI0.BLCK")));
            break;
        case ACPI_GED_ERROR_EVT:
            aml_append(if_ctx, aml_notify(aml_name("GEDD"), aml_int(0x80)));
            break;
        }
        aml_append(evt, if_ctx);
    }
    // A leftover bit would mean interrupts that _EVT has no branch for, so the program stops while
    // building the table instead of starting the guest with it.
    if (ged_events_bits) {
        error_report("Unsupported events specified");
        exit(1);
    }
    aml_append(dev, evt);
    aml_append(table, dev);
}

// Adds the control method power button that _EVT notifies on a power-down event. It is needed in
// the DSDT whenever ACPI_GED_PWR_DOWN_EVT is enabled, or the name PWRB does not resolve.
void acpi_dsdt_add_power_button(AmlNode *scope)
{
    AmlNode *dev = aml_device("PWRB");
    aml_append(dev, aml_name_decl("_HID", aml_string("PNP0C0C")));
    aml_append(dev, aml_name_decl("_UID", aml_int(0)));
    aml_append(scope, dev);
}

// ---------------------------------------------------------------------------
// Registers

// The selector: a 32-bit read returns the pending events and clears them.
static uint64_t ged_evt_read(void *opaque, hwaddr addr, unsigned size)
{
    // The opaque pointer is the embedded GedState, not the whole device, as registered in
    // acpi_ged_initfn.
    GedState *ged = (GedState *)opaque;
    // Offsets other than 0 leave the pending events untouched.
    if (addr != 0) {
        return 0;
    }
    // With 0x3 pending, this read returns 0x3 and the next returns 0. An event sent later sets its
    // bit afresh and pulses the interrupt again, so _EVT runs once more.
    uint32_t val = ged->sel;
    ged->sel = 0;
    return val;
}

// Guest writes are dropped: pending bits are set by acpi_ged_send_event and cleared by reading.
static void ged_evt_write(void *, hwaddr, uint64_t, unsigned) {}

// Accesses must be exactly four bytes and aligned. A narrower read would clear all pending bits
// while handing the guest only some of them.
static const MemoryRegionAccessOps ged_evt_ops = {
    .read = ged_evt_read,
    .write = ged_evt_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false},
};

// These registers act on writes alone and hold no state, so sleep control, sleep status and reset
// all read as 0.
static uint64_t ged_regs_read(void *, hwaddr, unsigned)
{
    return 0;
}

// Nothing is stored: a write either asks the run state code for a shutdown or reset, or has no
// effect.
static void ged_regs_write(void *, hwaddr addr, uint64_t data, unsigned)
{
    switch (addr) {
    case ACPI_GED_REG_SLEEP_CTL: {
        // The sleep type is a three-bit field; the mask drops the bits above it, so the enable bit
        // cannot disturb the comparison.
        unsigned slp_typ = (unsigned)(data >> ACPI_GED_SLP_TYP_POS) & 0x07;
        // Powering off takes the enable bit and the S5 type in the same write. Other sleep types
        // are ignored, so the guest cannot suspend through this register.
        if ((data & ACPI_GED_SLP_EN) && slp_typ == ACPI_GED_SLP_TYP_S5) {
            yavo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
        }
        return;
    }
    case ACPI_GED_REG_SLEEP_STS:
        return;
    case ACPI_GED_REG_RESET:
        // Any value but the exact reset value is ignored, so a stray write does not restart the
        // guest.
        if (data == ACPI_GED_RESET_VALUE) {
            yavo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        }
        return;
    }
}

// Byte registers: wider accesses are not accepted, so one write cannot span sleep control and its
// neighbours.
static const MemoryRegionAccessOps ged_regs_ops = {
    .read = ged_regs_read,
    .write = ged_regs_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 1, false},
};

// ---------------------------------------------------------------------------
// ACPI device interface

static void acpi_ged_send_event(DeviceState *dev, AcpiEventStatusBits ev)
{
    AcpiGedState *s = ACPI_GED(dev);
    // Row order is priority. If ev carries several status bits, the first matching row wins and
    // the rest are dropped: memory hot-plug together with power-down raises memory hot-plug alone.
    // Callers should send one event per call.
    static const struct {
        AcpiEventStatusBits event;
        uint32_t bit;
    } order[] = {
        {ACPI_MEMORY_HOTPLUG_STATUS, ACPI_GED_MEM_HOTPLUG_EVT},
        {ACPI_POWER_DOWN_STATUS, ACPI_GED_PWR_DOWN_EVT},
        {ACPI_GENERIC_ERROR, ACPI_GED_ERROR_EVT},
        {ACPI_NVDIMM_HOTPLUG_STATUS, ACPI_GED_NVDIMM_HOTPLUG_EVT},
        {ACPI_CPU_HOTPLUG_STATUS, ACPI_GED_CPU_HOTPLUG_EVT},
        {ACPI_PCI_HOTPLUG_STATUS, ACPI_GED_PCI_HOTPLUG_EVT},
    };
    uint32_t sel = 0;
    for (const auto &o : order) {
        if (ev & o.event) {
            sel = o.bit;
            break;
        }
    }
    // Zero stands for no matching row; the warning is the sole effect, with neither selector nor
    // interrupt touched.
    if (!sel) {
        warn_report("GED: Unsupported event %d. No irq injected", (int)ev);
        return;
    }
    // OR-ing keeps events the guest has not read yet: 0x1 pending plus a new 0x2 gives 0x3. The
    // bit must be set before the pulse, because the guest's handler reads the selector to learn
    // why it was interrupted.
    s->ged_state.sel |= sel;
    yavo_irq_pulse(s->irq);
}

// Memory and CPU status go into one list through the shared tail, memory first.
static void acpi_ged_ospm_status(DeviceState *dev, ACPIOSTInfoList ***tail)
{
    AcpiGedState *s = ACPI_GED(dev);
    acpi_memory_ospm_status(&s->memhp_state, tail);
    acpi_cpu_ospm_status(&s->cpuhp_state, tail);
}

// ---------------------------------------------------------------------------
// Hot-plug handler

static bool is_pci(DeviceState *dev)
{
    return object_dynamic_cast(OBJECT(dev), TYPE_PCI_DEVICE) != nullptr;
}

// Both conditions matter: the event bit may be set while no root bus was linked, and then realize
// leaves root null and the pcihp state uninitialised. In that case the callbacks below treat PCI
// devices as unsupported.
static bool ged_pcihp_on(AcpiGedState *s)
{
    return (s->ged_event_bitmap & ACPI_GED_PCI_HOTPLUG_EVT) && s->pcihp_state.root;
}

// Only PCI devices are vetted at this stage. Other types pass without an error, and an unsupported
// one is refused later in the plug callback.
static void acpi_ged_device_pre_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    AcpiGedState *s = ACPI_GED(hotplug_dev);
    if (is_pci(dev) && ged_pcihp_on(s)) {
        acpi_pcihp_device_pre_plug_cb(hotplug_dev, dev, errp);
    }
}

static void acpi_ged_device_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    AcpiGedState *s = ACPI_GED(hotplug_dev);
    if (object_dynamic_cast(OBJECT(dev), "pc-dimm")) {
        // An NVDIMM is also a pc-dimm, so the narrower type is tested inside the wider one;
        // without this test it would be plugged as ordinary memory.
        if (object_dynamic_cast(OBJECT(dev), "nvdimm")) {
            nvdimm_acpi_plug_cb(hotplug_dev, dev);
        } else {
            acpi_memory_plug_cb(hotplug_dev, &s->memhp_state, dev, errp);
        }
    } else if (object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        acpi_cpu_plug_cb(hotplug_dev, &s->cpuhp_state, dev, errp);
    } else if (is_pci(dev) && ged_pcihp_on(s)) {
        acpi_pcihp_device_plug_cb(hotplug_dev, &s->pcihp_state, dev, errp);
    } else {
        error_setg(errp, "virt: device plug request for unsupported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

static void acpi_ged_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    AcpiGedState *s = ACPI_GED(hotplug_dev);
    // NVDIMMs are left out on purpose of this branch: they match none of the others either, so
    // asking to unplug one ends in the error below.
    if (object_dynamic_cast(OBJECT(dev), "pc-dimm") && !object_dynamic_cast(OBJECT(dev), "nvdimm")) {
        acpi_memory_unplug_request_cb(hotplug_dev, &s->memhp_state, dev, errp);
    } else if (object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        acpi_cpu_unplug_request_cb(hotplug_dev, &s->cpuhp_state, dev, errp);
    } else if (is_pci(dev) && ged_pcihp_on(s)) {
        acpi_pcihp_device_unplug_request_cb(hotplug_dev, &s->pcihp_state, dev, errp);
    } else {
        error_setg(errp, "acpi: device unplug request for unsupported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

// The final step, after the guest has let go of the device, whereas the request callback merely
// asks for it. No NVDIMM test is needed here, as the request step already turns them away.
static void acpi_ged_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    AcpiGedState *s = ACPI_GED(hotplug_dev);
    if (object_dynamic_cast(OBJECT(dev), "pc-dimm")) {
        acpi_memory_unplug_cb(&s->memhp_state, dev, errp);
    } else if (object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        acpi_cpu_unplug_cb(&s->cpuhp_state, dev, errp);
    } else if (is_pci(dev) && ged_pcihp_on(s)) {
        acpi_pcihp_device_unplug_cb(hotplug_dev, &s->pcihp_state, dev, errp);
    } else {
        error_setg(errp, "acpi: device unplug for unsupported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

static bool acpi_ged_is_hotpluggable_bus(HotplugHandler *hotplug_dev, BusState *bus)
{
    AcpiGedState *s = ACPI_GED(hotplug_dev);
    // The root check comes first, so the pcihp code is not asked about a bus before its state has
    // been set up. Without PCI hot-plug, every bus is reported as not hot-pluggable.
    return ged_pcihp_on(s) && acpi_pcihp_is_hotpluggable_bus(&s->pcihp_state, bus);
}

// ---------------------------------------------------------------------------
// Device

static void acpi_ged_initfn(Object *obj)
{
    AcpiGedState *s = ACPI_GED(obj);
    SysBusDevice *sbd = SYS_BUS_DEVICE(obj);
    memory_region_init_io(&s->ged_state.evt, obj, &ged_evt_ops, &s->ged_state, TYPE_ACPI_GED,
                          ACPI_GED_EVT_SEL_LEN);
    // The board maps MMIO regions by index, so the order of the sysbus_init_mmio calls is an
    // interface: 0 is the selector, 1 memory hot-plug and 2 the sleep and reset registers. Realize
    // appends the optional regions after these.
    sysbus_init_mmio(sbd, &s->ged_state.evt);
    sysbus_init_irq(sbd, &s->irq);
    s->memhp_state.is_enabled = true;
    // An empty container for now; realize fills it with the memory hot-plug registers. Creating it
    // here gives it a fixed index whatever events are enabled.
    memory_region_init(&s->container_memhp, obj, "memhp container", ACPI_MEMORY_HOTPLUG_IO_LEN);
    sysbus_init_mmio(sbd, &s->container_memhp);
    memory_region_init_io(&s->ged_state.regs, obj, &ged_regs_ops, s, "acpi-ged-regs",
                          ACPI_GED_REG_COUNT);
    sysbus_init_mmio(sbd, &s->ged_state.regs);
}

static void acpi_ged_realize(DeviceState *dev, Error **errp)
{
    AcpiGedState *s = ACPI_GED(dev);
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);

    // Checked before anything is set up, so a refusal leaves nothing to undo. A bitmap of 0x41,
    // for example, leaves 0x40 after masking and fails.
    if (s->ged_event_bitmap & ~ged_supported_events) {
        error_setg(errp, "Unsupported events specified");
        return;
    }
    acpi_memory_hotplug_init(&s->container_memhp, OBJECT(dev), &s->memhp_state, 0);
    // Bridge support implies the PCI event. Setting the bit before the tests below creates the PCI
    // region, and build_ged_aml later finds the bit and emits the matching _EVT branch.
    if (s->pcihp_bridge) {
        s->ged_event_bitmap |= ACPI_GED_PCI_HOTPLUG_EVT;
    }
    if (s->ged_event_bitmap & ACPI_GED_CPU_HOTPLUG_EVT) {
        memory_region_init(&s->container_cpuhp, OBJECT(dev), "cpuhp container",
                           ACPI_CPU_HOTPLUG_REG_LEN);
        // Takes MMIO index 3 when CPU hot-plug is enabled. The PCI region then gets index 4, but
        // index 3 if there is no CPU region, so board code has to work out the index from the
        // bitmap.
        sysbus_init_mmio(sbd, &s->container_cpuhp);
        cpu_hotplug_hw_init(&s->container_cpuhp, OBJECT(dev), &s->cpuhp_state, 0);
    }
    if (s->ged_event_bitmap & ACPI_GED_PCI_HOTPLUG_EVT) {
        memory_region_init(&s->container_pcihp, OBJECT(dev), "pcihp container", ACPI_GED_PCIHP_LEN);
        sysbus_init_mmio(sbd, &s->container_pcihp);
        // The link is optional. If it is unset, the PCI container is still registered and mapped
        // by index, but stays empty and root remains null.
        PCIBus *root = s->pci_bus ? (PCIBus *)object_dynamic_cast(s->pci_bus, TYPE_PCI_BUS) : nullptr;
        if (root) {
            s->pcihp_state.root = root;
            s->pcihp_state.use_acpi_hotplug_bridge = true;
            s->pcihp_state.use_acpi_root_pci_hotplug = true;
            acpi_pcihp_init(OBJECT(dev), &s->pcihp_state, &s->container_pcihp, 0);
            // From here on, plugging a device into the root bus goes through this device's
            // hot-plug callbacks.
            ybus_set_hotplug_handler(BUS(root), OBJECT(dev));
        }
    }
}

static void acpi_ged_reset_hold(Object *obj, ResetType)
{
    AcpiGedState *s = ACPI_GED(obj);
    // Without a root, realize never called acpi_pcihp_init, so there is no pcihp state to reset.
    if (s->pcihp_bridge && s->pcihp_state.root) {
        acpi_pcihp_reset(&s->pcihp_state);
    }
}

// ---------------------------------------------------------------------------
// Saved state

static const SavedStateField vmstate_ged_state_fields[] = {
    vmstate_field("sel", offsetof(GedState, sel), 4, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};

// Names, versions and field sizes in these descriptions form the migration format; changing one
// breaks loading state saved with the old layout.
static const SavedStateDescription vmstate_ged_state = {
    .name = "acpi-ged-state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ged_state_fields,
};

static const SavedStateField vmstate_memhp_fields[] = {
    {"memhp_state", offsetof(AcpiGedState, memhp_state), sizeof(MemHotplugState), 0, 0, 0, 0,
     nullptr, VMS_NESTED, &vmstate_memory_hotplug, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

// Unlike the other subsections this one has no needed hook, in keeping with realize, which sets up
// memory hot-plug unconditionally.
static const SavedStateDescription vmstate_memhp_state = {
    .name = "acpi-ged/memhp",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_memhp_fields,
};

// The decision rests on the machine class, not on the device, so source and destination of the
// same machine type agree on it. It is false while no machine exists.
static bool cpuhp_needed(void *)
{
    return current_machine && MACHINE_GET_CLASS(current_machine)->hotpluggable_cpus;
}

static const SavedStateField vmstate_cpuhp_fields[] = {
    {"cpuhp_state", offsetof(AcpiGedState, cpuhp_state), sizeof(CpuHotplugState), 0, 0, 0, 0,
     nullptr, VMS_NESTED, &vmstate_cpu_hotplug, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_cpuhp_state = {
    .name = "acpi-ged/cpuhp",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = cpuhp_needed,
    .fields = vmstate_cpuhp_fields,
};

static const SavedStateField vmstate_ghes_fields[] = {
    vmstate_field("hw_error_le", offsetof(AcpiGedState, hw_error_le), 8, &vmstate_info_uint64),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_ghes = {
    .name = "acpi-ghes",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ghes_fields,
};

// A zero address means there is nothing to carry over, and the subsection is left out of the
// stream.
static bool ghes_needed(void *opaque)
{
    return ((AcpiGedState *)opaque)->hw_error_le != 0;
}

// Offset 0 with the size of the whole device hands the nested description the AcpiGedState itself,
// which is why the offsets in vmstate_ghes_fields count from the start of the device.
static const SavedStateField vmstate_ghes_state_fields[] = {
    {"ghes_state", 0, sizeof(AcpiGedState), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_ghes, 0, 0,
     nullptr},
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_ghes_state = {
    .name = "acpi-ged/ghes",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ghes_needed,
    .fields = vmstate_ghes_state_fields,
};

static const SavedStateField vmstate_hest_fields[] = {
    vmstate_field("hest_addr_le", offsetof(AcpiGedState, hest_addr_le), 8, &vmstate_info_uint64),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_hest = {
    .name = "acpi-hest",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_hest_fields,
};

static bool hest_needed(void *opaque)
{
    return ((AcpiGedState *)opaque)->hest_addr_le != 0;
}

// The field name repeats the one in the GHES subsection; the nested description is what differs.
// As there, offset 0 passes the whole device through.
static const SavedStateField vmstate_hest_state_fields[] = {
    {"ghes_state", 0, sizeof(AcpiGedState), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_hest, 0, 0,
     nullptr},
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_hest_state = {
    .name = "acpi-ged/hest",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hest_needed,
    .fields = vmstate_hest_state_fields,
};

// Follows the property alone, which is fixed by configuration, so both ends of a migration reach
// the same answer.
static bool pcihp_needed(void *opaque)
{
    return ((AcpiGedState *)opaque)->pcihp_bridge;
}

// Describes an array of structures, one per hot-plug bus: element i lies at offset + i * size and
// is saved through the nested description. Members are set by name because this entry needs the
// count and array flag, which the plain vmstate_field calls here do not pass.
constexpr SavedStateField pcihp_status_field()
{
    SavedStateField f = {};
    f.name = "pcihp_state.acpi_pcihp_pci_status";
    f.offset = offsetof(AcpiGedState, pcihp_state.acpi_pcihp_pci_status);
    f.size = sizeof(AcpiPciHpPciStatus);
    f.num = ACPI_PCIHP_MAX_HOTPLUG_BUS;
    f.flags = VMS_NESTED | VMS_ARRAY;
    f.nested = &vmstate_acpi_pcihp_pci_status;
    return f;
}

static const SavedStateField vmstate_pcihp_fields[] = {
    vmstate_field("pcihp_state.hotplug_select", offsetof(AcpiGedState, pcihp_state.hotplug_select), 4,
                  &vmstate_info_uint32),
    pcihp_status_field(),
    vmstate_field("pcihp_state.acpi_index", offsetof(AcpiGedState, pcihp_state.acpi_index), 4,
                  &vmstate_info_uint32),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_pcihp_state = {
    .name = "acpi-ged/pcihp",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = pcihp_needed,
    .fields = vmstate_pcihp_fields,
};

static const SavedStateField vmstate_acpi_ged_fields[] = {
    {"ged_state", offsetof(AcpiGedState, ged_state), sizeof(GedState), 0, 0, 0, 0, nullptr,
     VMS_NESTED, &vmstate_ged_state, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

// The nullptr ends the list and must stay last when a subsection is added.
static const SavedStateDescription *const vmstate_acpi_ged_subsections[] = {
    &vmstate_memhp_state, &vmstate_cpuhp_state, &vmstate_ghes_state, &vmstate_pcihp_state,
    &vmstate_hest_state, nullptr};

static const SavedStateDescription vmstate_acpi_ged = {
    .name = "acpi-ged",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_acpi_ged_fields,
    .subsections = vmstate_acpi_ged_subsections,
};

// These must be set before realize, which reads the bitmap, the bridge flag and the bus link. By
// default no events are enabled, and none get an _EVT branch.
static const DeviceProperty acpi_ged_properties[] = {
    DEFINE_PROP_UINT32("ged-event", AcpiGedState, ged_event_bitmap, 0),
    DEFINE_PROP_BOOL("acpi-pci-hotplug-with-bridge-support", AcpiGedState, pcihp_bridge, false),
    DEFINE_PROP_LINK("bus", AcpiGedState, pci_bus, TYPE_PCI_BUS, Object *),
    DEFINE_PROP_BOOL("x-has-hest-addr", AcpiGedState, has_hest_addr, true),
};

static void acpi_ged_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    dc->desc = "ACPI Generic Event Device";
    dc->realize = acpi_ged_realize;
    dc->vmsd = &vmstate_acpi_ged;
    device_class_set_props(dc, acpi_ged_properties);
    rc->phases.hold = acpi_ged_reset_hold;

    // The lookup finds the interface because acpi_ged_interfaces lists it; dropping it there would
    // leave a null pointer for the assignments below.
    HotplugHandlerClass *hc =
        (HotplugHandlerClass *)object_class_dynamic_cast(klass, TYPE_HOTPLUG_HANDLER);
    hc->pre_plug = acpi_ged_device_pre_plug_cb;
    hc->plug = acpi_ged_device_plug_cb;
    hc->unplug_request = acpi_ged_unplug_request_cb;
    hc->unplug = acpi_ged_unplug_cb;
    hc->is_hotpluggable_bus = acpi_ged_is_hotpluggable_bus;

    AcpiDeviceIfClass *adevc =
        (AcpiDeviceIfClass *)object_class_dynamic_cast(klass, TYPE_ACPI_DEVICE_IF);
    adevc->send_event = acpi_ged_send_event;
    adevc->ospm_status = acpi_ged_ospm_status;
}

// The empty entry terminates the list.
static const InterfaceRef acpi_ged_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {TYPE_ACPI_DEVICE_IF}, {}};

static void acpi_ged_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_ACPI_GED,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(AcpiGedState),
        .instance_init = acpi_ged_initfn,
        .class_init = acpi_ged_class_init,
        .interfaces = acpi_ged_interfaces,
    };
    type_register_static(&info);
}

type_init(acpi_ged_register_types)
