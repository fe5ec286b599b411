// PC interrupt wiring (GSI fan-out, I/O APIC, i8259 pair) and the basic ISA
// devices of the PC boards.
#include "hw/i386/pc-basic.h"

#include <assert.h>
#include <glib.h>
#include <stdlib.h>

#include "accel/tcg/tcg-all.h"
#include "hw/char/parallel-isa.h"
#include "hw/char/serial-isa.h"
#include "hw/core/cpu.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/i386/port92.h"
#include "hw/intc/i8259.h"
#include "hw/intc/ioapic.h"
#include "hw/isa/isa.h"
#include "hw/pci/pci.h"
#include "hw/rtc/mc146818rtc.h"
#include "hw/timer/hpet.h"
#include "system/bootdevice.h"
#include "system/cpus.h"
#include "system/vga-interface.h"
#include "target/i386/cpu-control.h"
#include "target/i386/tcg/system/sys-insn.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

// Connects the PC's global interrupt lines to its interrupt controllers and builds the legacy
// devices at their fixed ports. pc_gsi_create makes the lines together with a shared GsiRouting
// table, the I/O APIC functions store their input pins in it, and gsi_handler looks the pins up on
// each level change. The table starts out null, so the controllers must be wired before devices
// drive the lines. pc_basic_device_init comes later: it needs the lines and the RTC to exist
// already.
void gsi_handler(void *opaque, int n, int level)
{
    GsiRouting *s = (GsiRouting *)opaque;
    yavo_log_mask(LOG_TRACE, "x86_gsi_interrupt GSI %d level %d\n", n, level);
    // GSIs 0 to 15 reach both controllers, whichever one the guest has set up: GSI 4 drives
    // i8259_irq[4] and ioapic_irq[4].
    if (n < ISA_NUM_IRQS_PC) {
        // An i8259 entry stays null until something fills it in, so it is skipped rather than
        // driven.
        if (s->i8259_irq[n]) {
            yavo_set_irq(s->i8259_irq[n], level);
        }
        yavo_set_irq(s->ioapic_irq[n], level);
    } else if (n < IOAPIC_NUM_PINS_PC) {
        yavo_set_irq(s->ioapic_irq[n], level);
    } else if (n < 2 * IOAPIC_NUM_PINS_PC) {
        // GSIs 24 to 47 become pins 0 to 23 of the second I/O APIC, so GSI 30 drives pin 6.
        // Numbers from 48 up are dropped.
        yavo_set_irq(s->ioapic2_irq[n - IOAPIC_NUM_PINS_PC], level);
    }
}

// The lines keep the returned table as their handler's opaque pointer, so it must live as long as
// they do. *irqs receives the array of 24 lines.
GsiRouting *pc_gsi_create(yavo_irq **irqs, bool pci_enabled)
{
    GsiRouting *s = g_new0(GsiRouting, 1);
    *irqs = yavo_allocate_irqs(gsi_handler, s, GSI_NUM_PINS);
    return s;
}

void ioapic_init_gsi(GsiRouting *gsi_state, Object *parent)
{
    assert(parent);
    DeviceState *dev = ydev_new(TYPE_IOAPIC);
    object_property_add_child(parent, "ioapic", OBJECT(dev));
    SysBusDevice *d = SYS_BUS_DEVICE(dev);
    sysbus_realize_and_unref(d, &error_fatal);
    sysbus_mmio_map(d, 0, IOAPIC_DEFAULT_BASE_ADDRESS);
    // Pin numbers equal GSI numbers here, which lets gsi_handler index this array with n directly.
    for (int i = 0; i < IOAPIC_NUM_PINS_PC; i++) {
        gsi_state->ioapic_irq[i] = ydev_get_gpio_in(dev, i);
    }
}

// Unlike the first I/O APIC, this one gets no named parent here and is returned to the caller. Its
// pin 0 is reached as GSI 24.
DeviceState *ioapic_init_secondary(GsiRouting *gsi_state)
{
    DeviceState *dev = ydev_new(TYPE_IOAPIC);
    SysBusDevice *d = SYS_BUS_DEVICE(dev);
    sysbus_realize_and_unref(d, &error_fatal);
    sysbus_mmio_map(d, 0, IOAPIC_SECONDARY_BASE_ADDRESS);
    for (int i = 0; i < IOAPIC_NUM_PINS_PC; i++) {
        gsi_state->ioapic2_irq[i] = ydev_get_gpio_in(dev, i);
    }
    return dev;
}

// The pair's output goes to the CPU interrupt line, while its 16 inputs are copied to the caller's
// array.
void pc_i8259_create(IsaBus *isa_bus, yavo_irq *i8259_irqs)
{
    yavo_irq *i8259 = i8259_init(isa_bus, x86_allocate_cpu_irq());
    for (size_t i = 0; i < ISA_NUM_IRQS_PC; i++) {
        i8259_irqs[i] = i8259[i];
    }
    // Frees only the temporary array; the lines themselves stay in use through the copied handles.
    g_free(i8259);
}

// Only a high level raises the SMI. Lowering the line does nothing, so it does not withdraw a
// request already made.
void pc_acpi_smi_interrupt(void *opaque, int irq, int level)
{
    if (level) {
        cpu_interrupt((CPUState *)opaque, CPU_INTERRUPT_SMI);
    }
}

// The line number is ignored, so when several sources share this handler the latest change decides
// the state of A20.
void handle_a20_line_change(void *opaque, int irq, int level)
{
    x86_cpu_set_a20(X86_CPU(opaque), level != 0);
}

// Port 0x80 (POST codes) and port 0xF0 (FPU error reset).
static void ioport80_write(void *opaque, hwaddr addr, uint64_t data, unsigned size) {}
// Reads give all ones, and writes to this port are discarded.
static uint64_t ioport80_read(void *opaque, hwaddr addr, unsigned size) { return 0xff; }

// The value written does not matter: the write itself sets IGNNE, and only under TCG.
static void ioportF0_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    if (tcg_allowed) {
        cpu_set_ignne();
    }
}
static uint64_t ioportF0_read(void *opaque, hwaddr addr, unsigned size) { return 0xff; }

static const MemoryRegionAccessOps ioport80_io_ops = {
    .read = ioport80_read,
    .write = ioport80_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

static const MemoryRegionAccessOps ioportF0_io_ops = {
    .read = ioportF0_read,
    .write = ioportF0_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

// Adapts the RTC's own setter to the signature of x86_rtc_hooks.set_cmos_data.
static void pc_rtc_set_cmos_data(IsaDevice *rtc, int addr, int val)
{
    mc146818rtc_set_cmos_data(MC146818_RTC(rtc), addr, val);
}

static void pc_superio_init(IsaBus *isa_bus, bool create_fdctrl, bool create_i8042,
                            bool no_vmport)
{
    serial_hds_isa_init(isa_bus, 0, 4);
    parallel_hds_isa_init(isa_bus, MAX_PARALLEL_PORTS);
    // Parallel ports ("isa-parallel") and the floppy controller ("isa-fdc")
    // are made once their device types exist in the engine.
    if (create_fdctrl && module_object_class_by_name("isa-fdc")) {
        IsaDevice *fdc = isa_new("isa-fdc");
        isa_realize_and_unref(fdc, isa_bus, &error_fatal);
    }

    // With the controller switched off, port 92 and the A20 lines are not made either. Asking for
    // vmport in this case ends the process.
    if (!create_i8042) {
        if (!no_vmport) {
            error_report("vmport requires the i8042 controller to be enabled");
            exit(1);
        }
        return;
    }

    // The keyboard controller, when the engine has it; port 92 and the A20
    // lines exist either way.
    IsaDevice *i8042 = isa_try_new("i8042");
    // Null here means the type could not be created, which is not an error, unlike a realize
    // failure.
    if (i8042) {
        isa_realize_and_unref(i8042, isa_bus, &error_fatal);
        if (!no_vmport) {
            IsaDevice *vmport = isa_try_new("vmport");
            if (vmport) {
                isa_realize_and_unref(vmport, isa_bus, &error_fatal);
                IsaDevice *vmmouse = isa_try_new("vmmouse");
                if (vmmouse) {
                    // The link has to be in place before realize, when the device starts to use
                    // its properties.
                    object_property_set_link(OBJECT(vmmouse), "i8042", OBJECT(i8042), &error_abort);
                    isa_realize_and_unref(vmmouse, isa_bus, &error_fatal);
                }
            }
        }
    }
    IsaDevice *port92 = isa_create_simple(isa_bus, TYPE_PORT92);
    yavo_irq *a20_line = yavo_allocate_irqs(handle_a20_line_change, first_cpu, 2);
    if (i8042) {
        ydev_connect_gpio_out_named(DEVICE(i8042), "a20", 0, a20_line[0]);
    }
    ydev_connect_gpio_out_named(DEVICE(port92), "a20", 0, a20_line[1]);
    g_free(a20_line);
}

// The order matters: the HPET comes before the PIT, whose wiring depends on it, and the vmport
// setting is resolved before pc_superio_init reads it.
void pc_basic_device_init(PcMachine *pcms, IsaBus *isa_bus, yavo_irq *gsi, IsaDevice *rtc,
                          bool create_fdctrl, uint32_t hpet_irqs)
{
    X86Machine *x86ms = X86_MACHINE(pcms);
    MachineState *ms = MACHINE(pcms);
    DeviceState *hpet = nullptr;
    yavo_irq pit_alt_irq = nullptr;

    // Both regions are on the heap because the I/O address space goes on using them after this
    // function returns.
    MemoryRegion *ioport80_io = g_new0(MemoryRegion, 1);
    MemoryRegion *ioportF0_io = g_new0(MemoryRegion, 1);
    memory_region_init_io(ioport80_io, nullptr, &ioport80_io_ops, nullptr, "ioport80", 1);
    memory_region_add_subregion(isa_bus->address_space_io, 0x80, ioport80_io);
    memory_region_init_io(ioportF0_io, nullptr, &ioportF0_io_ops, nullptr, "ioportF0", 1);
    memory_region_add_subregion(isa_bus->address_space_io, 0xf0, ioportF0_io);

    if (pcms->hpet_enabled) {
        hpet = ydev_try_new(TYPE_HPET);
        if (!hpet) {
            error_report("couldn't create HPET device");
            exit(1);
        }
        // A mask from the user whose low byte is 0 lets the board choose.
        uint8_t compat = (uint8_t)object_property_get_uint(OBJECT(hpet), "hpet-intcap", nullptr);
        // Only the low eight bits are tested: 0x100 counts as unset and is replaced by hpet_irqs,
        // while 0x4 is kept.
        if (!compat) {
            ydev_prop_set_uint32(hpet, "hpet-intcap", hpet_irqs);
        }
        sysbus_realize_and_unref(SYS_BUS_DEVICE(hpet), &error_fatal);
        sysbus_mmio_map(SYS_BUS_DEVICE(hpet), 0, HPET_BASE);
        for (int i = 0; i < GSI_NUM_PINS; i++) {
            sysbus_connect_irq(SYS_BUS_DEVICE(hpet), i, gsi[i]);
        }
        // PIT and RTC outputs pass through HPET inputs 0 and 1, because in legacy replacement mode
        // the HPET takes over their interrupts.
        pit_alt_irq = ydev_get_gpio_in(hpet, 0);
        ydev_connect_gpio_out(DEVICE(rtc), 0, ydev_get_gpio_in(hpet, 1));
    }

    // The machine's CMOS writes go to this RTC.
    x86_rtc_hooks.set_cmos_data = pc_rtc_set_cmos_data;
    object_property_add_alias(OBJECT(pcms), "rtc-time", OBJECT(rtc), "date");

    yavo_register_boot_set(pc_boot_set, pcms);
    // Without a configured order the default is "cad": hard disk, floppy, then CD-ROM. An order
    // that is rejected ends the process.
    set_boot_dev(pcms, rtc, ms->boot_config ? ms->boot_config->order : "cad", &error_fatal);

    // Auto counts as on; only an explicit off leaves out the PIT, and with it the speaker, which
    // needs the link to it.
    if (x86ms->pit != ON_OFF_AUTO_OFF) {
        IsaDevice *pit = isa_new("isa-pit");
        ydev_prop_set_int32(DEVICE(pit), "iobase", 0x40);
        isa_realize_and_unref(pit, isa_bus, &error_fatal);
        if (hpet) {
            // The PIT feeds the HPET, and HPET output 0 runs back to the PIT's input. Without an
            // HPET the PIT drives ISA IRQ 0 itself.
            ydev_connect_gpio_out(DEVICE(pit), 0, pit_alt_irq);
            ydev_connect_gpio_out(hpet, 0, ydev_get_gpio_in(DEVICE(pit), 0));
        } else {
            isa_connect_gpio_out(pit, 0, 0);
        }
        if (pcms->pcspk) {
            object_property_set_link(OBJECT(pcms->pcspk), "pit", OBJECT(pit), &error_fatal);
            isa_realize_and_unref(pcms->pcspk, isa_bus, &error_fatal);
        }
    }

    // Auto follows the keyboard controller, so a board without one does not run into the vmport
    // error in pc_superio_init.
    if (pcms->vmport == ON_OFF_AUTO_AUTO) {
        pcms->vmport = pcms->i8042_enabled ? ON_OFF_AUTO_ON : ON_OFF_AUTO_OFF;
    }
    pc_superio_init(isa_bus, create_fdctrl, pcms->i8042_enabled,
                    pcms->vmport != ON_OFF_AUTO_ON);

    pcms->machine_done.notify = pc_machine_done;
    yavo_add_machine_init_done_notifier(&pcms->machine_done);
}

// A PCI bus takes precedence over ISA. The result is null when there is no bus or no usable PCI
// adapter type.
DeviceState *pc_vga_init(IsaBus *isa_bus, PCIBus *pci_bus)
{
    if (pci_bus) {
        // PCI display adapters are made once their types exist.
        static const char *const types[VGA_TYPE_MAX] = {
            nullptr, "VGA", "cirrus-vga", "vmware-svga", nullptr, "qxl-vga", nullptr, nullptr,
            nullptr, "virtio-vga"};
        // The interface type is the table index: 1 gives "VGA", while 4 is an empty slot and gives
        // no adapter, as does a value out of range.
        const char *type = vga_interface_type >= 0 && vga_interface_type < VGA_TYPE_MAX
                               ? types[vga_interface_type]
                               : nullptr;
        vga_interface_created = true;
        if (!type || !module_object_class_by_name(type)) {
            return nullptr;
        }
        // A device number of -1 lets the bus pick a free slot.
        return DEVICE(pci_create_simple(pci_bus, -1, type));
    }
    if (isa_bus) {
        return DEVICE(isa_vga_init(isa_bus));
    }
    return nullptr;
}

void pc_nic_init(PcMachineClass *pcmc, IsaBus *isa_bus, PCIBus *pci_bus)
{
    // The network layer and its NIC models are not part of the engine yet:
    // there is no NIC configuration to create cards from.
}
