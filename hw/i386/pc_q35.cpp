// The Q35 board ("pc-q35-*", alias "q35"): the Q35 memory controller hub
// as PCI Express host bridge and the ICH9 functions (LPC bridge with the
// ISA bus, AHCI, SMBus, USB) on top of the PC machine base.
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "accel/tcg/tcg-all.h"
#include "hw/i2c/smbus_eeprom.h"
#include "hw/acpi/aml-build.h"
#include "hw/acpi/nvdimm.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/i386/pc-basic.h"
#include "hw/ide/ahci.h"
#include "hw/isa/isa.h"
#include "hw/isa/lpc_ich9.h"
#include "hw/pci-host/q35.h"
#include "hw/pci/pci.h"
#include "target/i386/tcg/system/sys-insn.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object-interfaces.h"

// Registers one machine type per entry of the shared PC version table and builds the board when
// such a machine starts. Registration packs the table index into the class data; class setup first
// applies the newest settings, then steps through the table to the class's own version, overriding
// fields on the way. Board set-up splits RAM, then realizes the host bridge, then the LPC bridge
// on its bus, then the devices that need the ISA bus or the interrupt lines. The steps hand
// results on through the machine state (memory sizes, gsi, rtc, pcibus), so their order matters.
static const uint64_t kGiB = 1ull << 30;

enum {
    ICH9_SATA1_DEV = 31,
    ICH9_SATA1_FUNC = 2,
    ICH9_SMB_DEV = 31,
    ICH9_SMB_FUNC = 3,
    ICH9_USB_DEV = 29,
    ICH9_EHCI_FUNC = 7,
    ICH9_AHCI_PORTS = 6,
};

// The RAM split at 4 GiB: 2 GiB below when RAM reaches 0xB0000000, else
// everything below, never above `max-ram-below-4g`.
static void pc_q35_split_ram(PcMachine *pcms, uint64_t ram)
{
    X86Machine *x86ms = X86_MACHINE(pcms);
    // Either choice keeps low RAM at or under 0xB0000000. With 2560 MiB (0xA0000000) all RAM stays
    // low; with 3 GiB (0xC0000000) only 2 GiB does and 1 GiB goes above 4 GiB.
    uint64_t lowmem = ram >= 0xB0000000ull ? 0x80000000ull : 0xB0000000ull;

    // Zero means the option was not given. The 4 GiB default is stored back in the machine, and it
    // can't lower lowmem because both candidates are smaller.
    if (!pcms->max_ram_below_4g) {
        pcms->max_ram_below_4g = 4 * kGiB;
    }
    uint64_t limit = pcms->max_ram_below_4g;
    if (lowmem > limit) {
        lowmem = limit;
        if (ram - limit > limit && (limit & (kGiB - 1))) {
            warn_report("There is possibly poor performance as the ram size  (0x%llx) is more "
                        "then twice the size of max-ram-below-4g (%llu) and max-ram-below-4g "
                        "is not a multiple of 1G.",
                        (unsigned long long)ram, (unsigned long long)limit);
        }
    }
    // Whatever doesn't fit is moved above 4 GiB, so the two sizes add up to the RAM size. For 4
    // GiB with a limit of 1536 MiB this gives 0x60000000 below and 0xA0000000 above. RAM equal to
    // lowmem leaves 0 above.
    if (ram >= lowmem) {
        x86ms->below_4g_mem_size = lowmem;
        x86ms->above_4g_mem_size = ram - lowmem;
    } else {
        x86ms->below_4g_mem_size = ram;
        x86ms->above_4g_mem_size = 0;
    }
}

// A board function that needs a device model not in the engine yet is left
// out; says whether `type` exists.
static bool pc_q35_type_available(const char *type)
{
    return module_object_class_by_name(type) != nullptr;
}

static void pc_q35_init(MachineState *machine)
{
    PcMachine *pcms = PC_MACHINE(machine);
    PcMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);
    X86Machine *x86ms = X86_MACHINE(machine);
    MemoryRegion *system_memory = get_system_memory();
    MemoryRegion *system_io = get_system_io();

    assert(pcmc->pci_enabled);

    // Must come before the host bridge is configured, since the below-4g and above-4g sizes passed
    // to it are computed here.
    pc_q35_split_ram(pcms, machine->ram_size);

    x86_cpus_init(x86ms, 1);

    // Host bridge: created first for its 64-bit hole size.
    Object *phb = OBJECT(ydev_new(TYPE_Q35_HOST_DEVICE));
    // Read from the device before it is realized, because the memory set-up needs the hole size
    // and the bridge in turn needs the PCI memory region made for that set-up.
    uint64_t hole64_size = object_property_get_uint(phb, "pci-hole64-size", &error_abort);
    MemoryRegion *pci_memory = pc_pci_memory_new();
    pc_memory_init(pcms, system_memory, pci_memory, hole64_size);

    // The machine becomes the bridge's parent, which keeps it alive after sysbus_realize_and_unref
    // drops the reference taken by ydev_new.
    object_property_add_child(OBJECT(machine), "q35", phb);
    object_property_set_link(phb, "ram-mem", OBJECT(machine->ram), &error_fatal);
    object_property_set_link(phb, "pci-mem", OBJECT(pci_memory), &error_fatal);
    object_property_set_link(phb, "system-mem", OBJECT(system_memory), &error_fatal);
    object_property_set_link(phb, "io-mem", OBJECT(system_io), &error_fatal);
    object_property_set_uint(phb, "below-4g-mem-size", x86ms->below_4g_mem_size, &error_fatal);
    object_property_set_uint(phb, "above-4g-mem-size", x86ms->above_4g_mem_size, &error_fatal);
    object_property_set_bool(phb, "bypass-iommu", pcms->default_bus_bypass_iommu, &error_fatal);
    object_property_set_bool(phb, "smm-ranges", x86_machine_is_smm_enabled(x86ms), &error_fatal);
    // The links and sizes above have to be in place by now, as realizing is where the bridge puts
    // them to use. A failure here ends the engine.
    sysbus_realize_and_unref(SYS_BUS_DEVICE(phb), &error_fatal);
    // Looked up only after realizing the bridge; the PCI devices created below go on this bus.
    PCIBus *host_bus = PCI_BUS(ydev_get_child_bus(DEVICE(phb), "pcie.0"));
    pcms->pcibus = host_bus;

    yavo_irq *gsi = nullptr;
    // Fills in gsi, the array of interrupt lines that the LPC bridge, the FERR line and the basic
    // devices take from x86ms->gsi afterwards.
    GsiRouting *gsi_state = pc_gsi_create(&gsi, true);
    x86ms->gsi = gsi;

    // ICH9 LPC bridge at 00:1f.0 with the ISA bus.
    PCIDevice *lpc = pci_new_multifunction(PCI_DEVFN(ICH9_LPC_DEV, ICH9_LPC_FUNC),
                                           TYPE_ICH9_LPC_DEVICE);
    // Follows the same SMM setting as the host bridge's smm-ranges, so the two chips agree on
    // whether SMM exists.
    ydev_prop_set_bit(DEVICE(lpc), "smm-enabled", x86_machine_is_smm_enabled(x86ms));
    for (int i = 0; i < IOAPIC_NUM_PINS_PC; i++) {
        ydev_connect_gpio_out_named(DEVICE(lpc), "gsi", i, x86ms->gsi[i]);
    }
    pci_realize_and_unref(lpc, host_bus, &error_fatal);
    Ich9Lpc *ich9 = ICH9_LPC_DEVICE(lpc);
    // The clock is embedded in the LPC device, so this pointer is valid only as long as that
    // device lives.
    x86ms->rtc = ISA_DEVICE(&ich9->rtc);

    // The link property is backed directly by x86ms->acpi_dev, so setting it on the next statement
    // makes the LPC bridge the machine's ACPI device. Being a strong link, it holds a reference.
    object_property_add_link(OBJECT(machine), "acpi-device", TYPE_HOTPLUG_HANDLER,
                             (Object **)&x86ms->acpi_dev, object_property_allow_set_link,
                             OBJ_PROP_LINK_STRONG);
    object_property_set_link(OBJECT(machine), "acpi-device", OBJECT(lpc), &error_abort);

    bool keep_pci_slot_hpc = object_property_get_bool(OBJECT(lpc), "x-keep-pci-slot-hpc",
                                                      &error_abort);
    // Native hotplug is hidden on PCIe slots only when ACPI handles hotplug behind bridges and the
    // user did not ask to keep the native kind. It is registered as a default property, so it has
    // to precede the creation of any slot it should affect.
    if (!keep_pci_slot_hpc &&
        object_property_get_bool(OBJECT(lpc), "acpi-pci-hotplug-with-bridge-support",
                                 &error_abort)) {
        object_register_sugar_prop("pcie-slot", "x-do-not-expose-native-hotplug-cap", "true",
                                   true);
    }

    IsaBus *isa_bus = ISA_BUS(ydev_get_child_bus(DEVICE(lpc), "isa.0"));
    // Only an explicit off leaves the PIC out; auto counts as on.
    if (x86ms->pic != ON_OFF_AUTO_OFF) {
        pc_i8259_create(isa_bus, gsi_state->i8259_irq);
    }
    ioapic_init_gsi(gsi_state, phb);
    if (tcg_allowed) {
        // GSI 13 is the traditional PC line for x87 errors. Only TCG needs it wired here.
        x86_register_ferr_irq(x86ms->gsi[13]);
    }

    pc_basic_device_init(pcms, isa_bus, x86ms->gsi, x86ms->rtc, false, 0xFF0104);

    // ICH9 functions whose models are not in the engine yet are left out
    // (see the directory README).
    if (pcms->sata_enabled && pc_q35_type_available("ich9-ahci")) {
        PCIDevice *ahci = pci_create_simple_multifunction(
            host_bus, PCI_DEVFN(ICH9_SATA1_DEV, ICH9_SATA1_FUNC), "ich9-ahci");
        pcms->idebus[0] = ydev_get_child_bus(DEVICE(ahci), "ide.0");
        pcms->idebus[1] = ydev_get_child_bus(DEVICE(ahci), "ide.1");
        void *hd[6];
        // Fetches six drive entries, which are then attached to the controller's ports.
        ide_drive_get(hd, 6);
        ahci_ide_create_devs(&ICH9_AHCI(ahci)->ahci, hd);
    }
    if (machine_usb(machine) && pc_q35_type_available("ich9-usb-ehci1")) {
        PCIDevice *ehci = pci_new_multifunction(PCI_DEVFN(ICH9_USB_DEV, ICH9_EHCI_FUNC),
                                                "ich9-usb-ehci1");
        // The EHCI controller is realized before its UHCI companions because they refer to its bus
        // by name.
        pci_realize_and_unref(ehci, host_bus, &error_fatal);
        static const struct {
            const char *type;
            int func;
            uint32_t firstport;
        } uhci[] = {{"ich9-usb-uhci1", 0, 0}, {"ich9-usb-uhci2", 1, 2}, {"ich9-usb-uhci3", 2, 4}};
        // If the EHCI has no child bus, the UHCI controllers get no masterbus and are created
        // without that tie.
        BusState *usb = DEVICE(ehci)->child_bus;
        for (const auto &u : uhci) {
            if (!pc_q35_type_available(u.type)) {
                continue;
            }
            PCIDevice *d = pci_new_multifunction(PCI_DEVFN(ICH9_USB_DEV, u.func), u.type);
            if (usb) {
                ydev_prop_set_string(DEVICE(d), "masterbus", usb->name);
            }
            // Companions start at ports 0, 2 and 4, so each begins two ports after the one before.
            ydev_prop_set_uint32(DEVICE(d), "firstport", u.firstport);
            pci_realize_and_unref(d, host_bus, &error_fatal);
        }
    }
    if (pcms->smbus_enabled && pc_q35_type_available("ICH9-SMB")) {
        PCIDevice *smb = pci_create_simple_multifunction(host_bus, PCI_DEVFN(ICH9_SMB_DEV, ICH9_SMB_FUNC),
                                                         "ICH9-SMB");
        smbus_eeprom_init(I2C_BUS(ydev_get_child_bus(DEVICE(smb), "i2c")), 8, nullptr, 0);
    }

    pc_vga_init(isa_bus, host_bus);
    pc_nic_init(pcmc, isa_bus, host_bus);
    // The NVDIMM state needs fw_cfg as well as the option, so it is skipped when either is
    // missing.
    if (machine->nvdimm_state && machine->nvdimm_state->is_enabled && x86ms->fw_cfg) {
        const AcpiGenericAddress dsm_io = {.space_id = AML_SYSTEM_IO, .bit_width = 32, .address = NVDIMM_ACPI_IO_BASE};
        nvdimm_init_acpi_state(g_new0(NvdimmAcpiState, 1), system_io, &dsm_io, (FWCfgDevice *)x86ms->fw_cfg, machine);
    }
}

static bool pc_q35_machine_get_wdat(Object *obj, Error **)
{
    return PC_MACHINE(obj)->wdat;
}

static void pc_q35_machine_set_wdat(Object *obj, bool value, Error **)
{
    PC_MACHINE(obj)->wdat = value;
}

static const char *const pc_q35_deprecated =
    "machines more than 3 years old are subject to deletion after 6 years";

static void pc_q35_machine_options(MachineClass *m)
{
    PcMachineClass *pcmc = PC_MACHINE_CLASS(m);
    ObjectClass *oc = OBJECT_CLASS(m);
    static GlobalProperty pc_q35_compat_defaults[] = {
        {"virtio-iommu-pci", "aw-bits", "39", false, false},
        {"ramfb", "use-legacy-x86-rom", "true", false, false},
        {"vfio-pci-nohotplug", "use-legacy-x86-rom", "true", false, false},
    };
    m->desc = "Standard PC (Q35 + ICH9, 2009)";
    m->max_cpus = 4096;
    // Flags are ORed in so that those inherited from the PC base class stay set.
    m->no_defaults |= MACHINE_NO_DEFAULT_FLOPPY;
    m->default_display = "std";
    // Without the parallel port model, a default one must not be requested.
    if (!pc_q35_type_available("isa-parallel")) {
        m->no_defaults |= MACHINE_NO_DEFAULT_PARALLEL;
    }
    pcmc->pci_enabled = true;
    static const char *const sysbus_allowed[] = {"amd-iommu", "intel-iommu", "ramfb",
                                                 "vmbus-bridge", "uefi-vars-x64"};
    for (const char *t : sysbus_allowed) {
        machine_class_allow_dynamic_sysbus_dev(m, t);
    }
    // This runs once for every version's class, and the lookup keeps the property from being added
    // twice to one class.
    if (!object_class_property_find(oc, "wdat")) {
        object_class_property_add_bool(oc, "wdat", pc_q35_machine_get_wdat,
                                       pc_q35_machine_set_wdat);
        object_class_property_set_description(oc, "wdat",
                                              "Enable WDAT watchdog support. Default: off");
    }
    compat_props_add(m->compat_props, pc_q35_compat_defaults,
                     sizeof(pc_q35_compat_defaults) / sizeof(pc_q35_compat_defaults[0]));
    m->init = pc_q35_init;
}


// Builds the class for one version, where data carries the table index and 0 is the newest.
static void pc_q35_machine_class_init(ObjectClass *oc, void *data)
{
    MachineClass *m = MACHINE_CLASS(oc);
    PcMachineClass *pcmc = PC_MACHINE_CLASS(oc);
    int idx = (int)(intptr_t)data;

    pc_q35_machine_options(m);
    pc_compat_versions_add(m->compat_props, idx);
    // Changes accumulate from newer to older, and later assignments win. For 8.0, max_cpus goes
    // from 4096 to 1024 at 8.2 and then to 288, while the SMBIOS entry point goes from 64 to 32.
    // Index 0 skips the loop and keeps the newest settings. A new version block must keep this
    // order in mind.
    for (int i = 1; i <= idx; i++) {
        const char *n = pc_compat_versions[i].name;
        if (!strcmp(n, "10.1")) {
            m->smbios_memory_device_size = 0x7FF0000000000ull;
        } else if (!strcmp(n, "9.0")) {
            m->smbios_memory_device_size = 0x400000000ull;
            pcmc->isa_bios_window_is_alias = false;
        } else if (!strcmp(n, "8.2")) {
            m->max_cpus = 1024;
            pcmc->smbios_ep_type_default = SMBIOS_ENTRY_POINT_TYPE_64;
        } else if (!strcmp(n, "8.1")) {
            pcmc->legacy_highest_address_rule = true;
        } else if (!strcmp(n, "8.0")) {
            pcmc->smbios_ep_type_default = SMBIOS_ENTRY_POINT_TYPE_32;
            m->max_cpus = 288;
        } else if (!strcmp(n, "7.0")) {
            pcmc->amd_ht_hole_check = false;
        } else if (!strcmp(n, "6.1")) {
            m->topology_caps.prefer_sockets = true;
        }
    }
    // Versions 8.1 and older.
    if (idx >= 9) {
        m->deprecation_reason = pc_q35_deprecated;
    }
    m->is_default = false;
    // Only the newest version carries the short name, so the alias moves along when a new entry is
    // put first in the table.
    m->alias = idx == 0 ? "q35" : nullptr;
}

static void pc_q35_register_types(void)
{
    // The type descriptors point into these buffers, so both arrays are static and outlive this
    // function.
    static char names[PC_COMPAT_VERSIONS][32];
    static TypeDescriptor types[PC_COMPAT_VERSIONS];
    for (int i = 0; i < PC_COMPAT_VERSIONS; i++) {
        snprintf(names[i], sizeof(names[i]), "pc-q35-%s-machine", pc_compat_versions[i].name);
        types[i] = TypeDescriptor{};
        types[i].name = names[i];
        types[i].parent = TYPE_PC_MACHINE;
        types[i].class_init = pc_q35_machine_class_init;
        // The index travels inside the pointer value itself, with nothing allocated; class set-up
        // casts it back.
        types[i].class_data = (void *)(intptr_t)i;
    }
    type_register_static_array(types, PC_COMPAT_VERSIONS);
}

type_init(pc_q35_register_types)
