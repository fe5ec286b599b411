// The microvm board: creation, reset (the kernel command line of the
// virtio-mmio devices when ACPI is off), machine completion and the
// board's properties.
#include "hw/i386/microvm.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hw/acpi/acpi.h"
#include "hw/acpi/generic_event_device.h"
#include "hw/char/serial-isa.h"
#include "hw/core/loader.h"
#include "hw/core/reset.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/i386/fw_cfg-x86.h"
#include "hw/i386/pc-basic.h"
#include "hw/i386/x86-linux.h"
#include "hw/intc/i8259.h"
#include "hw/intc/ioapic.h"
#include "hw/isa/isa.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/rtc/mc146818rtc.h"
#include "hw/virtio/virtio-mmio.h"
#include "system/runstate.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"

// Assembles the board in stages: RAM, fw_cfg and kernel first, then the CPUs, then the interrupt
// lines and devices. The stages hand results on through the machine structs; the line layout
// chosen in microvm_devices_init, for instance, is read again by the command line and device tree
// code. Work that depends on the final set of devices waits: the ACPI tables, device tree and e820
// map are published from the init-done notifier, and the kernel command line is extended once from
// a reset handler. The class and instance set-up at the end supplies the defaults and options that
// steer all this.
static const uint64_t kMiB = 1ull << 20;
static const uint64_t k4GiB = 4ull << 30;

// PCIe has to be asked for: "auto" counts as off here, while for the RTC and the second I/O APIC
// it counts as on. It also needs ACPI and a host bridge type that exists in this engine.
bool microvm_pcie_enabled(MicrovmMachine *mms)
{
    return mms->pcie == ON_OFF_AUTO_ON && x86_machine_is_acpi_enabled(X86_MACHINE(mms)) &&
           module_object_class_by_name("gpex-pcihost") != nullptr;
}

// ---------------------------------------------------------------------------
// CMOS

static void microvm_set_rtc(MicrovmMachine *mms, IsaDevice *s)
{
    X86Machine *x86ms = X86_MACHINE(mms);
    Mc146818Rtc *rtc = MC146818_RTC(s);
    uint64_t below = x86ms->below_4g_mem_size;
    // Base memory in KiB, capped at 640 and stored low byte first. With 64 MiB of RAM the value is
    // 640, or 0x280, so 0x15 gets 0x80 and 0x16 gets 0x02.
    uint64_t val = MIN(below / 1024, 640);
    mc146818rtc_set_cmos_data(rtc, 0x15, (int)(val & 0xFF));
    mc146818rtc_set_cmos_data(rtc, 0x16, (int)(val >> 8));
    // Memory above 1 MiB in KiB. The comparison keeps the unsigned subtraction from wrapping on a
    // tiny guest, and the cap makes the value fit two bytes. 64 MiB gives 64512, or 0xFC00; the
    // same value goes into both register pairs.
    val = below > kMiB ? (below - kMiB) / 1024 : 0;
    val = MIN(val, 65535);
    mc146818rtc_set_cmos_data(rtc, 0x17, (int)(val & 0xFF));
    mc146818rtc_set_cmos_data(rtc, 0x18, (int)(val >> 8));
    mc146818rtc_set_cmos_data(rtc, 0x30, (int)(val & 0xFF));
    mc146818rtc_set_cmos_data(rtc, 0x31, (int)(val >> 8));
    // Memory from 16 MiB up to the end of low RAM, in units of 64 KiB. If low RAM is 3 GiB, this
    // is 48896, or 0xBF00, which stays under the cap.
    val = below > 16 * kMiB ? (below - 16 * kMiB) / 65536 : 0;
    val = MIN(val, 65535);
    mc146818rtc_set_cmos_data(rtc, 0x34, (int)(val & 0xFF));
    mc146818rtc_set_cmos_data(rtc, 0x35, (int)(val >> 8));
    // RAM above 4 GiB, also in 64 KiB units but over three bytes, lowest first. 1 GiB is
    // 0x40000000, so the bytes are 0x00, 0x40 and 0x00.
    uint64_t above = x86ms->above_4g_mem_size;
    mc146818rtc_set_cmos_data(rtc, 0x5B, (int)((above >> 16) & 0xFF));
    mc146818rtc_set_cmos_data(rtc, 0x5C, (int)((above >> 24) & 0xFF));
    mc146818rtc_set_cmos_data(rtc, 0x5D, (int)((above >> 32) & 0xFF));
}

// ---------------------------------------------------------------------------
// Board creation

static void microvm_memory_init(MicrovmMachine *mms)
{
    MachineState *ms = MACHINE(mms);
    X86Machine *x86ms = X86_MACHINE(mms);
    MemoryRegion *system_memory = get_system_memory();

    // RAM beyond the low limit moves above 4 GiB, leaving a hole for devices. Were the limit 3
    // GiB, a 4 GiB guest would get 3 GiB at address 0 and 1 GiB at 4 GiB. microvm_set_rtc later
    // reports these sizes.
    uint64_t below = MIN(ms->ram_size, (uint64_t)MICROVM_MAX_BELOW_4G);
    x86ms->below_4g_mem_size = below;
    x86ms->above_4g_mem_size = ms->ram_size - below;
    x86ms->above_4g_mem_start = k4GiB;

    // Both parts are aliases of the one ms->ram block. The upper one starts at offset "below", so
    // no byte of RAM shows up twice. Each mapping has a matching e820 entry, and the two must
    // change together or the guest's memory map would be wrong.
    MemoryRegion *ram_below_4g = g_new0(MemoryRegion, 1);
    memory_region_init_alias(ram_below_4g, nullptr, "ram-below-4g", ms->ram, 0, below);
    memory_region_add_subregion(system_memory, 0, ram_below_4g);
    e820_add_entry(0, below, E820_RAM);
    if (x86ms->above_4g_mem_size > 0) {
        MemoryRegion *ram_above_4g = g_new0(MemoryRegion, 1);
        memory_region_init_alias(ram_above_4g, nullptr, "ram-above-4g", ms->ram, below,
                                 x86ms->above_4g_mem_size);
        memory_region_add_subregion(system_memory, k4GiB, ram_above_4g);
        e820_add_entry(k4GiB, x86ms->above_4g_mem_size, E820_RAM);
    }

    FWCfgDevice *fw_cfg = fw_cfg_init_io_dma(FW_CFG_IO_BASE, &address_space_memory);
    fw_cfg_add_i16(fw_cfg, FW_CFG_NB_CPUS, (uint16_t)x86ms->boot_cpus);
    fw_cfg_add_i16(fw_cfg, FW_CFG_MAX_CPUS, (uint16_t)ms->smp.max_cpus);
    fw_cfg_add_i64(fw_cfg, FW_CFG_RAM_SIZE, ms->ram_size);
    fw_cfg_add_i32(fw_cfg, FW_CFG_IRQ0_OVERRIDE, 1);
    // The ROM loader is given the fw_cfg device before the option ROMs are added further down.
    rom_set_fw(fw_cfg);

    if (ms->kernel_filename) {
        // SeaBIOS (the firmware with ACPI) keeps its tables and the rings of
        // the virtio disks it drives in the top 256 KiB of RAM: an initrd
        // copied there is overwritten by them, and a live device writes
        // into it. qboot keeps nothing there.
        bool seabios = x86_machine_is_acpi_enabled(x86ms) && !x86ms->igvm;
        // 0x40000 is the 256 KiB kept free at the top of RAM. The loader is reached through the
        // class pointer that microvm_class_init sets.
        MICROVM_MACHINE_GET_CLASS(mms)->load_linux(x86ms, fw_cfg, seabios ? 0x40000 : 0);
    }
    if (mms->option_roms) {
        for (int i = 0; i < nb_option_roms; i++) {
            rom_add_option(option_rom[i].name, option_rom[i].bootindex);
        }
    }
    // Later steps find fw_cfg here: the reset handler does nothing while it is null, and the
    // init-done notifier adds the device tree and e820 map to it.
    x86ms->fw_cfg = fw_cfg;
    x86ms->ioapic_as = &address_space_memory;
}

static void microvm_devices_init(MicrovmMachine *mms)
{
    MachineState *ms = MACHINE(mms);
    X86Machine *x86ms = X86_MACHINE(mms);
    bool acpi = x86_machine_is_acpi_enabled(x86ms);
    // A second I/O APIC needs ACPI and is present unless switched off, so "auto" means yes. This
    // count fixes the number of GSI lines, 24 or 48, and every line number used below has to stay
    // under it.
    int ioapics = acpi && mms->ioapic2 != ON_OFF_AUTO_OFF ? 2 : 1;

    // The GSI lines: 24 per I/O APIC.
    GsiRouting *gsi_state = g_new0(GsiRouting, 1);
    // The handler gets gsi_state as its context while the struct is still zeroed; the interrupt
    // controller set-up below works on the same struct. It must live as long as the lines do, so
    // it is not freed here.
    x86ms->gsi = yavo_allocate_irqs(gsi_handler, gsi_state, MICROVM_IOAPIC_PINS * ioapics);
    IsaBus *isa_bus = isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_fatal);
    isa_bus_register_input_irqs(isa_bus, x86ms->gsi);
    ioapic_init_gsi(gsi_state, OBJECT(mms));
    if (ioapics > 1) {
        x86ms->ioapic2 = ioapic_init_secondary(gsi_state);
    }

    if (!acpi) {
        mms->virtio_irq_base = 5;
        mms->virtio_transports = 8;
        mms->pcie_irq_base = 0;
    } else if (ioapics > 1) {
        mms->virtio_irq_base = 24;
        mms->virtio_transports = 24;
        mms->pcie_irq_base = 16;
    } else {
        mms->virtio_irq_base = 16;
        mms->virtio_transports = 8;
        mms->pcie_irq_base = 12;
    }

    for (uint32_t i = 0; i < mms->virtio_transports; i++) {
        sysbus_create_simple(TYPE_VIRTIO_MMIO,
                             MICROVM_VIRTIO_MMIO_BASE + (uint64_t)i * MICROVM_VIRTIO_MMIO_SIZE,
                             x86ms->gsi[mms->virtio_irq_base + i]);
    }

    if (acpi) {
        DeviceState *ged = ydev_new(TYPE_ACPI_GED);
        // Properties have to be set before the device is realized, while its regions are mapped
        // and its interrupt is connected afterwards. The other devices here follow the same order.
        ydev_prop_set_uint32(ged, "ged-event", ACPI_GED_PWR_DOWN_EVT);
        sysbus_realize_and_unref(SYS_BUS_DEVICE(ged), &error_fatal);
        sysbus_mmio_map(SYS_BUS_DEVICE(ged), 0, MICROVM_GED_MMIO_BASE);
        sysbus_mmio_map(SYS_BUS_DEVICE(ged), 2, MICROVM_GED_MMIO_BASE_REGS);
        sysbus_connect_irq(SYS_BUS_DEVICE(ged), 0, x86ms->gsi[MICROVM_GED_IRQ]);
        // microvm_powerdown_req sends its event to this device; with ACPI off the pointer stays
        // unset and the request is ignored.
        x86ms->acpi_dev = HOTPLUG_HANDLER(ged);
    }

    // USB (sysbus-xhci) is made once its device type exists in the engine.
    if (acpi && machine_usb(ms) && module_object_class_by_name("sysbus-xhci")) {
        DeviceState *dev = ydev_new("sysbus-xhci");
        ydev_prop_set_uint32(dev, "intrs", 1);
        ydev_prop_set_uint32(dev, "slots", 64);
        ydev_prop_set_uint32(dev, "p2", 8);
        ydev_prop_set_uint32(dev, "p3", 8);
        sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
        sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, MICROVM_XHCI_BASE);
        sysbus_connect_irq(SYS_BUS_DEVICE(dev), 0, x86ms->gsi[MICROVM_XHCI_IRQ]);
    }

    x86ms->pci_irq_mask = 0;
    if (microvm_pcie_enabled(mms)) {
        // Reads the first CPU's address width, so the CPUs must have been created before the
        // devices. With 40 bits the space is 1 TiB, and the 64-bit window takes the top quarter:
        // 256 GiB starting at 768 GiB.
        X86Vcpu *cpu = X86_CPU(first_cpu);
        uint64_t total = 1ull << cpu->phys_bits;
        if (total > 16 * kMiB) {
            mms->gpex.mmio64_size = total / 4;
            mms->gpex.mmio64_base = total - mms->gpex.mmio64_size;
        }
        // These fields outlive this function: dt_add_pcie builds the host bridge node from them,
        // so they must agree with the windows mapped below.
        mms->gpex.ecam_base = MICROVM_PCIE_ECAM_BASE;
        mms->gpex.ecam_size = MICROVM_PCIE_ECAM_SIZE;
        mms->gpex.mmio32_base = MICROVM_PCIE_MMIO_BASE;
        mms->gpex.mmio32_size = MICROVM_PCIE_MMIO_SIZE;
        mms->gpex.irq = mms->pcie_irq_base;
        DeviceState *dev = ydev_new(TYPE_GPEX_HOST);
        // Four lines, as wired below and described by the DSDT's links,
        // whatever a -global asked for.
        ydev_prop_set_uint8(dev, "num-irqs", 4);
        sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
        mms->gpex.bus = PCI_HOST_BRIDGE(dev)->bus;
        // Pointers to members let one loop map all three windows. The two memory windows alias the
        // same host bridge region at an offset equal to their base, so PCI addresses equal CPU
        // addresses, as the device tree's ranges state. The configuration window starts at offset
        // 0 of its own region.
        static const struct {
            const char *name;
            int region;
            uint64_t GPEXConfig::*base;
            uint64_t GPEXConfig::*size;
            bool offset_is_base;
        } windows[] = {
            {"pcie-ecam", 0, &GPEXConfig::ecam_base, &GPEXConfig::ecam_size, false},
            {"pcie-mmio32", 1, &GPEXConfig::mmio32_base, &GPEXConfig::mmio32_size, true},
            {"pcie-mmio64", 1, &GPEXConfig::mmio64_base, &GPEXConfig::mmio64_size, true},
        };
        for (const auto &w : windows) {
            uint64_t base = mms->gpex.*w.base, size = mms->gpex.*w.size;
            // A size of 0 means the window was not set up, as happens to the 64-bit one when the
            // address space is too small.
            if (!size) {
                continue;
            }
            MemoryRegion *alias = g_new0(MemoryRegion, 1);
            memory_region_init_alias(alias, OBJECT(dev), w.name,
                                     sysbus_mmio_get_region(SYS_BUS_DEVICE(dev), w.region),
                                     w.offset_is_base ? base : 0, size);
            memory_region_add_subregion(get_system_memory(), base, alias);
        }
        for (int i = 0; i < 4; i++) {
            sysbus_connect_irq(SYS_BUS_DEVICE(dev), i, x86ms->gsi[mms->pcie_irq_base + i]);
        }
        // One bit for each of the four lines just connected: base 16 gives 0xF0000, base 12 gives
        // 0xF000.
        x86ms->pci_irq_mask = 0xFu << mms->pcie_irq_base;
    }

    // For the PIC, the PIT and the RTC, "auto" counts as on; an explicit "off" is needed to leave
    // one out.
    if (x86ms->pic != ON_OFF_AUTO_OFF) {
        pc_i8259_create(isa_bus, gsi_state->i8259_irq);
    }
    if (x86ms->pit != ON_OFF_AUTO_OFF) {
        IsaDevice *pit = isa_new("isa-pit");
        ydev_prop_set_int32(DEVICE(pit), "iobase", 0x40);
        isa_realize_and_unref(pit, isa_bus, &error_fatal);
        // Output 0 of the timer drives ISA interrupt 0. This relies on the bus having been given
        // its input lines above.
        isa_connect_gpio_out(pit, 0, 0);
    }
    if (mms->rtc != ON_OFF_AUTO_OFF) {
        IsaDevice *rtc = ISA_DEVICE(mc146818_rtc_init(isa_bus, 2000, nullptr));
        x86ms->rtc = rtc;
        // Needs the RAM split that microvm_memory_init stored, which is one reason why memory
        // comes before devices.
        microvm_set_rtc(mms, rtc);
    }
    if (mms->isa_serial) {
        serial_hds_isa_init(isa_bus, 0, 1);
    }
    // An IGVM guest gets no firmware ROM from here. Otherwise the ACPI setting picks the image, in
    // line with the SeaBIOS and qboot cases of the kernel loading above.
    if (!x86ms->igvm) {
        x86_bios_rom_init(x86ms, acpi ? "bios-microvm.bin" : "qboot.rom", get_system_memory(), true);
    }
}

// The first reset after creation: with ACPI off, the kernel learns of the
// transports that have a device from its command line.
char *microvm_cmdline_with_devices(MicrovmMachine *mms, const char *cmdline)
{
    // A null command line counts as empty. The result is a new string that the caller has to
    // release with g_free.
    GString *s = g_string_new(cmdline ? cmdline : "");
    BusState *bus = sysbus_get_default();
    GPtrArray *kids = g_ptr_array_new();
    for (BusChildEntry *k = bus->children; k; k = k->next) {
        g_ptr_array_insert(kids, 0, k->child);  // oldest first
    }
    for (guint i = 0; i < kids->len; i++) {
        DeviceState *dev = (DeviceState *)g_ptr_array_index(kids, i);
        if (!object_dynamic_cast(OBJECT(dev), TYPE_VIRTIO_MMIO)) {
            continue;
        }
        VirtioMMIOProxy *mmio = VIRTIO_MMIO(dev);
        BusState *vbus = BUS(&mmio->bus);
        if (!vbus->children) {
            continue;
        }
        // The transport's index is taken from the digits after the last dot of its bus name, so a
        // bus whose name ends in ".3" is transport 3. A name without a dot, or with nothing after
        // it, is skipped.
        const char *dot = strrchr(vbus->name, '.');
        if (!dot || !dot[1]) {
            continue;
        }
        char *end = nullptr;
        long index = strtol(dot + 1, &end, 10);
        // Trailing characters or a negative number mean the name gives no usable index, and the
        // address and line would be made up from a wrong value.
        if (*end || index < 0) {
            continue;
        }
        char item[64];
        int len = snprintf(item, sizeof(item), " virtio_mmio.device=512@0x%lx:%ld",
                           (unsigned long)(MICROVM_VIRTIO_MMIO_BASE + 512ul * (unsigned long)index),
                           (long)mms->virtio_irq_base + index);
        // snprintf returns the length it would have needed, so this catches a cut-off entry; it is
        // dropped, since a shortened address or line would mislead the kernel.
        if (len < 0 || len >= (int)sizeof(item)) {
            continue;
        }
        g_string_append(s, item);
    }
    g_ptr_array_free(kids, true);
    return g_string_free(s, false);
}

static void microvm_machine_reset(void *opaque)
{
    MicrovmMachine *mms = (MicrovmMachine *)opaque;
    MachineState *ms = MACHINE(mms);
    X86Machine *x86ms = X86_MACHINE(mms);
    // With ACPI on the command line is left alone. It is also left alone without a kernel, with
    // the option switched off, or once cmdline_fixed shows that the work is done.
    if (x86_machine_is_acpi_enabled(x86ms) || !ms->kernel_filename || !mms->auto_kernel_cmdline ||
        mms->cmdline_fixed || !x86ms->fw_cfg) {
        return;
    }
    char *cmdline = microvm_cmdline_with_devices(mms, ms->kernel_cmdline);
    FWCfgDevice *fw_cfg = FW_CFG(x86ms->fw_cfg);
    // The size counts the terminating zero, so "abc" is 4. Size and text are changed together, as
    // the guest reads the one to know how much to take of the other.
    fw_cfg_modify_i32(fw_cfg, FW_CFG_CMDLINE_SIZE, (uint32_t)strlen(cmdline) + 1);
    fw_cfg_modify_string(fw_cfg, FW_CFG_CMDLINE_DATA, cmdline);
    g_free(cmdline);
    // Later resets keep the text written now. ms->kernel_cmdline itself is not changed.
    mms->cmdline_fixed = true;
}

static void microvm_machine_done(Notifier *notifier, void *)
{
    // The notifier is embedded in the machine struct, so subtracting its offset leads back to the
    // machine. microvm_powerdown_req does the same with its own member.
    MicrovmMachine *mms = (MicrovmMachine *)((char *)notifier - offsetof(MicrovmMachine, machine_done));
    X86Machine *x86ms = X86_MACHINE(mms);
    // These run after machine creation, so that they can describe devices added since then. Both
    // the device tree and the e820 step need the fw_cfg device that microvm_memory_init stored.
    acpi_setup_microvm(mms);
    dt_setup_microvm(mms);
    fw_cfg_add_e820(FW_CFG(x86ms->fw_cfg));
}

static void microvm_powerdown_req(Notifier *notifier, void *)
{
    MicrovmMachine *mms = (MicrovmMachine *)((char *)notifier - offsetof(MicrovmMachine, powerdown));
    X86Machine *x86ms = X86_MACHINE(mms);
    if (x86ms->acpi_dev) {
        acpi_send_event(DEVICE(x86ms->acpi_dev), ACPI_POWER_DOWN_STATUS);
    }
}

static void microvm_machine_state_init(MachineState *machine)
{
    MicrovmMachine *mms = MICROVM_MACHINE(machine);
    X86Machine *x86ms = X86_MACHINE(machine);

    mms->cmdline_fixed = false;
    mms->machine_done.notify = microvm_machine_done;
    // What gets registered is the address of a member of the machine struct, so the machine must
    // outlive the registration. The notify pointer is filled in first.
    yavo_add_machine_init_done_notifier(&mms->machine_done);
    mms->powerdown.notify = microvm_powerdown_req;
    yavo_register_powerdown_notifier(&mms->powerdown);
    // Runs before the devices' own reset handlers registered below.
    yavo_register_reset(microvm_machine_reset, mms);

    // The order matters: microvm_devices_init uses the RAM sizes from the first call and, for
    // PCIe, the first CPU from the second.
    microvm_memory_init(mms);
    x86_cpus_init(x86ms, 1);
    microvm_devices_init(mms);
}

// ---------------------------------------------------------------------------
// Hot-plug

static HotplugHandler *microvm_get_hotplug_handler(MachineState *machine, DeviceState *dev)
{
    // The machine handles CPUs itself through the callbacks below; for other devices null says
    // that it claims no part in their plugging.
    if (object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        return HOTPLUG_HANDLER(machine);
    }
    return nullptr;
}

static void microvm_device_pre_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    // The property is forced on before the common CPU checks run. If it cannot be set, the error
    // is left in errp and those checks are skipped.
    if (!object_property_set_bool(OBJECT(dev), "host-phys-bits", true, errp)) {
        return;
    }
    x86_cpu_pre_plug(hotplug_dev, dev, errp);
}

static void microvm_device_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    x86_cpu_plug(hotplug_dev, dev, errp);
}

// Both unplug hooks refuse with an error, so a CPU can be added to this machine but not taken
// away.
static void microvm_device_unplug_request_cb(HotplugHandler *, DeviceState *, Error **errp)
{
    error_setg(errp, "unplug not supported by microvm");
}

static void microvm_device_unplug_cb(HotplugHandler *, DeviceState *, Error **errp)
{
    error_setg(errp, "unplug not supported by microvm");
}

// ---------------------------------------------------------------------------
// Properties

static void microvm_get_onoffauto(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    // opaque is not a pointer but the byte offset of a field in the machine struct, which lets one
    // getter serve rtc, pcie and ioapic2. The offsets are supplied where microvm_class_init
    // registers the properties.
    OnOffAuto *p = (OnOffAuto *)((char *)obj + (uintptr_t)opaque);
    visit_type_OnOffAuto(v, name, p, errp);
}

static void microvm_set_onoffauto(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    // The body matches the getter because the visitor decides the direction: here it parses the
    // user's value and stores it through p.
    OnOffAuto *p = (OnOffAuto *)((char *)obj + (uintptr_t)opaque);
    visit_type_OnOffAuto(v, name, p, errp);
}

// Makes a getter and setter pair for a plain bool field. The setter just stores the value:
// isa_serial and option_roms are read during board creation and auto_kernel_cmdline at reset, so a
// change after that has no effect.
#define MICROVM_BOOL_PROP(fn, field)                                  \
    static bool microvm_get_##fn(Object *obj, Error **)             \
    {                                                                 \
        return MICROVM_MACHINE(obj)->field;                           \
    }                                                                 \
    static void microvm_set_##fn(Object *obj, bool value, Error **) \
    {                                                                 \
        MICROVM_MACHINE(obj)->field = value;                          \
    }
MICROVM_BOOL_PROP(isa_serial, isa_serial)
MICROVM_BOOL_PROP(option_roms, option_roms)
MICROVM_BOOL_PROP(auto_kernel_cmdline, auto_kernel_cmdline)

static void microvm_machine_initfn(Object *obj)
{
    MicrovmMachine *mms = MICROVM_MACHINE(obj);
    // "auto" is kept as it is and interpreted where each field is read: on for the RTC, on for the
    // second I/O APIC if ACPI is enabled, off for PCIe.
    mms->rtc = ON_OFF_AUTO_AUTO;
    mms->pcie = ON_OFF_AUTO_AUTO;
    mms->ioapic2 = ON_OFF_AUTO_AUTO;
    mms->isa_serial = true;
    mms->option_roms = true;
    mms->auto_kernel_cmdline = true;
}

static void microvm_class_init(ObjectClass *oc, void *)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    MicrovmMachineClass *mmc = MICROVM_MACHINE_CLASS(oc);
    HotplugHandlerClass *hc = OBJECT_CLASS_CHECK(HotplugHandlerClass, oc, TYPE_HOTPLUG_HANDLER);
    // Entries name a device type, a property and the default it gets on this board. The io-reserve
    // of 0 fits the PCIe windows made above, none of which is for port I/O.
    static GlobalProperty microvm_compat[] = {
        {"pcie-root-port", "io-reserve", "0", false, false},
        {"ramfb", "use-legacy-x86-rom", "true", false, false},
        {"vfio-pci-nohotplug", "use-legacy-x86-rom", "true", false, false},
    };

    mc->desc = "microvm (i386)";
    mc->max_cpus = 288;
    // The flags are added with |= so that any set by the parent class stay in force.
    mc->no_defaults |= MACHINE_NO_DEFAULT_FLOPPY | MACHINE_NO_DEFAULT_PARALLEL;
    mc->default_cpu_type = "yavo64" X86_CPU_TYPE_SUFFIX;
    mc->default_ram_id = "microvm.ram";
    mc->init = microvm_machine_state_init;
    mc->hotplug_handler_for = microvm_get_hotplug_handler;
    machine_class_allow_dynamic_sysbus_dev(mc, "ramfb");
    compat_props_add(mc->compat_props, microvm_compat,
                     sizeof(microvm_compat) / sizeof(microvm_compat[0]));
    hc->pre_plug = microvm_device_pre_plug_cb;
    hc->plug = microvm_device_plug_cb;
    hc->unplug_request = microvm_device_unplug_request_cb;
    hc->unplug = microvm_device_unplug_cb;
    // microvm_memory_init calls this pointer whenever a kernel file is given, so it has to be set.
    mmc->load_linux = x86_load_linux;

    static const struct {
        const char *name;
        size_t offset;
        const char *desc;
    } tristate[] = {
        {"rtc", offsetof(MicrovmMachine, rtc), "Enable MC146818 RTC"},
        {"pcie", offsetof(MicrovmMachine, pcie), "Enable PCIe"},
        {"ioapic2", offsetof(MicrovmMachine, ioapic2), "Enable second IO-APIC"},
    };
    for (const auto &t : tristate) {
        // The field's offset travels in the opaque argument, disguised as a pointer, and
        // microvm_get_onoffauto and its setter add it to the object's address. Another three-state
        // option needs just a field and a row in the table.
        object_class_property_add(oc, t.name, "OnOffAuto", microvm_get_onoffauto,
                                  microvm_set_onoffauto, nullptr, (void *)t.offset);
        object_class_property_set_description(oc, t.name, t.desc);
    }
    object_class_property_add_bool(oc, "isa-serial", microvm_get_isa_serial, microvm_set_isa_serial);
    object_class_property_set_description(oc, "isa-serial",
                                          "Set off to disable the instantiation an ISA serial port");
    object_class_property_add_bool(oc, "x-option-roms", microvm_get_option_roms,
                                   microvm_set_option_roms);
    object_class_property_set_description(oc, "x-option-roms",
                                          "Set off to disable loading option ROMs");
    object_class_property_add_bool(oc, "auto-kernel-cmdline", microvm_get_auto_kernel_cmdline,
                                   microvm_set_auto_kernel_cmdline);
    object_class_property_set_description(
        oc, "auto-kernel-cmdline", "Set off to disable adding virtio-mmio devices to the kernel cmdline");
}

// The empty entry ends the list. The hot-plug interface must be listed, since microvm_class_init
// casts the class to it and microvm_get_hotplug_handler returns the machine as a handler.
static const InterfaceRef microvm_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};

static void microvm_machine_init(void)
{
    // class_size has to be that of MicrovmMachineClass, because microvm_class_init writes
    // load_linux into it; instance_size likewise covers the board's own fields. The descriptor is
    // static so that it stays valid after this function returns.
    static const TypeDescriptor info = {
        .name = TYPE_MICROVM_MACHINE,
        .parent = TYPE_X86_MACHINE,
        .instance_size = sizeof(MicrovmMachine),
        .instance_init = microvm_machine_initfn,
        .class_size = sizeof(MicrovmMachineClass),
        .class_init = microvm_class_init,
        .interfaces = microvm_interfaces,
    };
    type_register_static(&info);
}

// Has the registration function run during module initialisation, so that the machine type is
// known before a machine is chosen by name.
type_init(microvm_machine_init)
