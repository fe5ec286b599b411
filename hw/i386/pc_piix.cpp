// The i440FX board ("pc-i440fx-*", alias "pc") and the ISA-only PC
// ("isapc").
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "accel/tcg/tcg-all.h"
#include "hw/acpi/aml-build.h"
#include "hw/acpi/nvdimm.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/dma/i8257.h"
#include "hw/i2c/smbus_eeprom.h"
#include "hw/i386/pc-basic.h"
#include "hw/isa/isa.h"
#include "hw/isa/piix.h"
#include "hw/pci-host/i440fx.h"
#include "hw/pci/pci.h"
#include "hw/rtc/mc146818rtc.h"
#include "target/i386/tcg/system/sys-insn.h"
#include "hw/ide/pci.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"

// Registers one i440FX machine type per entry of pc_compat_versions plus the ISA-only type, and
// builds either board. Class init picks the init function and applies version differences; the
// init function then runs once for the chosen machine. Both boards go through the same stages: RAM
// split, CPUs, memory map, GSI lines, ISA bus with RTC, then the remaining devices. The order
// matters, because later stages read what earlier ones left in the X86Machine and PcMachine
// fields, such as the split sizes, gsi and rtc.
static const uint64_t GiB_ = 1ull << 30;

// PCI INTx: slot s pin p uses PIIX line (s - 1 + p) mod 4.
static int pc_pci_slot_get_pirq(PCIDevice *pci_dev, int pci_intx)
{
    int slot_addend = PCI_SLOT(pci_dev->devfn) - 1;
    return (pci_intx + slot_addend) & 3;
}

static void pc_init1(MachineState *machine)
{
    PcMachine *pcms = PC_MACHINE(machine);
    PcMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);
    X86Machine *x86ms = X86_MACHINE(machine);
    MemoryRegion *system_memory = get_system_memory();
    MemoryRegion *system_io = get_system_io();

    assert(pcmc->pci_enabled);

    // The RAM split at 4 GiB.
    uint64_t ram = machine->ram_size;
    // Zero means that no limit was set. Up to 3.5 GiB (0xE0000000) RAM stays in one piece; from
    // there on the aligned split drops to 3 GiB, so 4 GiB becomes 3 GiB below and 1 GiB above,
    // while without alignment it becomes 3.5 and 0.5.
    if (!pcms->max_ram_below_4g) {
        pcms->max_ram_below_4g = 0xE0000000ull;
        if (ram < 0xE0000000ull) {
            x86ms->below_4g_mem_size = ram;
            x86ms->above_4g_mem_size = 0;
        } else {
            uint64_t lowmem = pcmc->align_ram_split_to_gib ? 0xC0000000ull : 0xE0000000ull;
            x86ms->below_4g_mem_size = lowmem;
            x86ms->above_4g_mem_size = ram - lowmem;
        }
    } else if (ram < pcms->max_ram_below_4g) {
        x86ms->below_4g_mem_size = ram;
        x86ms->above_4g_mem_size = 0;
    } else {
        // RAM was compared with the limit as given, and the 3 GiB cap applies only now: limit 3.5
        // GiB with 3.25 GiB of RAM stays unsplit, with 4 GiB it splits at 3. A lower limit that is
        // not a whole GiB, such as 2.5 GiB, is kept and only warned about.
        uint64_t lowmem = pcms->max_ram_below_4g;
        if (pcmc->align_ram_split_to_gib) {
            if (lowmem > 0xC0000000ull) {
                lowmem = 0xC0000000ull;
            } else if (lowmem & (GiB_ - 1)) {
                warn_report("Large machine and max_ram_below_4g (%llu) not a multiple of 1G; "
                            "possible bad performance.",
                            (unsigned long long)pcms->max_ram_below_4g);
            }
        }
        x86ms->below_4g_mem_size = lowmem;
        x86ms->above_4g_mem_size = ram - lowmem;
    }

    // The CPUs have to exist before pc_memory_init, whose address-limit check uses the first CPU's
    // phys_bits.
    x86_cpus_init(x86ms, 1);

    MemoryRegion *pci_memory = pc_pci_memory_new();

    Object *phb = OBJECT(ydev_new(TYPE_I440FX_PCI_HOST_BRIDGE));
    // The machine owns the bridge as its child, and phb is still used after
    // sysbus_realize_and_unref gives up the creation reference. The links and sizes below must be
    // set before that realize step.
    object_property_add_child(OBJECT(machine), "i440fx", phb);
    object_property_set_link(phb, "ram-mem", OBJECT(machine->ram), &error_fatal);
    object_property_set_link(phb, "pci-mem", OBJECT(pci_memory), &error_fatal);
    object_property_set_link(phb, "system-mem", OBJECT(system_memory), &error_fatal);
    object_property_set_link(phb, "io-mem", OBJECT(system_io), &error_fatal);
    object_property_set_uint(phb, "below-4g-mem-size", x86ms->below_4g_mem_size, &error_fatal);
    object_property_set_uint(phb, "above-4g-mem-size", x86ms->above_4g_mem_size, &error_fatal);
    object_property_set_str(phb, "pci-type", TYPE_I440FX_PCI_DEVICE, &error_fatal);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(phb), &error_fatal);

    PCIBus *pcibus = PCI_BUS(ydev_get_child_bus(DEVICE(phb), "pci.0"));
    pci_bus_map_irqs(pcibus, pc_pci_slot_get_pirq);
    pcms->pcibus = pcibus;

    uint64_t hole64_size = object_property_get_uint(phb, "pci-hole64-size", &error_abort);
    // Here the ROM area goes into the PCI address space, not directly into system memory. The hole
    // size comes from the bridge, so its property decides how much 64-bit space the layout has to
    // fit.
    pc_memory_init(pcms, system_memory, pci_memory, hole64_size);

    yavo_irq *gsi = nullptr;
    // The lines must exist before the south bridge is wired, since its ISA outputs connect to
    // x86ms->gsi. True asks for the PCI variant; the ISA board passes false.
    GsiRouting *gsi_state = pc_gsi_create(&gsi, true);
    x86ms->gsi = gsi;

    PCIDevice *pci_dev = pci_new_multifunction(-1, pcms->south_bridge);
    object_property_set_bool(OBJECT(pci_dev), "has-usb", machine_usb(machine), &error_abort);
    object_property_set_bool(OBJECT(pci_dev), "has-acpi", x86_machine_is_acpi_enabled(x86ms),
                             &error_abort);
    // The south bridge must not bring its own interrupt controller, as the board creates the i8259
    // itself further down.
    object_property_set_bool(OBJECT(pci_dev), "has-pic", false, &error_abort);
    object_property_set_bool(OBJECT(pci_dev), "has-pit", false, &error_abort);
    ydev_prop_set_uint32(DEVICE(pci_dev), "smb_io_base", 0xb100);
    object_property_set_bool(OBJECT(pci_dev), "smm-enabled", x86_machine_is_smm_enabled(x86ms),
                             &error_abort);
    for (int i = 0; i < ISA_NUM_IRQS; i++) {
        ydev_connect_gpio_out_named(DEVICE(pci_dev), "isa-irqs", i, x86ms->gsi[i]);
    }
    pci_realize_and_unref(pci_dev, pcibus, &error_fatal);

    PiixSouthBridge *sb = PIIX_PCI_DEVICE(pci_dev);
    IsaBus *isa_bus = ISA_BUS(ydev_get_child_bus(DEVICE(pci_dev), "isa.0"));
    x86ms->rtc = ISA_DEVICE(sb->rtc);
    // The IDE function is optional. Without it idebus is not filled in here and no drives are
    // attached.
    if (sb->ide) {
        pcms->idebus[0] = ydev_get_child_bus(DEVICE(sb->ide), "ide.0");
        pcms->idebus[1] = ydev_get_child_bus(DEVICE(sb->ide), "ide.1");
        pci_ide_create_devs(sb->ide);
    }

    // Only an explicit "off" drops the i8259; "auto" counts as on.
    if (x86ms->pic != ON_OFF_AUTO_OFF) {
        pc_i8259_create(isa_bus, gsi_state->i8259_irq);
    }
    ioapic_init_gsi(gsi_state, phb);
    if (tcg_allowed) {
        x86_register_ferr_irq(x86ms->gsi[13]);
    }

    pc_vga_init(isa_bus, pcibus);
    pc_basic_device_init(pcms, isa_bus, x86ms->gsi, x86ms->rtc, !(MACHINE_GET_CLASS(machine)->no_defaults & MACHINE_NO_DEFAULT_FLOPPY), 0x4);
    pc_nic_init(pcmc, isa_bus, pcibus);
    // The fw_cfg device is in place by now because pc_memory_init ran earlier; without one, NVDIMM
    // setup is skipped.
    if (machine->nvdimm_state && machine->nvdimm_state->is_enabled && x86ms->fw_cfg) {
        const AcpiGenericAddress dsm_io = {.space_id = AML_SYSTEM_IO, .bit_width = 32, .address = NVDIMM_ACPI_IO_BASE};
        nvdimm_init_acpi_state(g_new0(NvdimmAcpiState, 1), system_io, &dsm_io, (FWCfgDevice *)x86ms->fw_cfg, machine);
    }

    // Without the power-management function there is no SMI wiring, no ACPI hot-plug device and no
    // SMBus, whose bus is a child of that function.
    if (sb->pm) {
        yavo_irq smi_irq = yavo_allocate_irq(pc_acpi_smi_interrupt, first_cpu, 0);
        ydev_connect_gpio_out_named(DEVICE(sb->pm), "smi-irq", 0, smi_irq);
        // The link property is backed by x86ms->acpi_dev, so setting it fills the field and, being
        // a strong link, takes a reference to the device.
        object_property_add_link(OBJECT(machine), "acpi-device", TYPE_HOTPLUG_HANDLER,
                                 (Object **)&x86ms->acpi_dev, object_property_allow_set_link,
                                 OBJ_PROP_LINK_STRONG);
        object_property_set_link(OBJECT(machine), "acpi-device", OBJECT(sb->pm), &error_abort);
        if (pcms->smbus_enabled) {
            smbus_eeprom_init(I2C_BUS(ydev_get_child_bus(DEVICE(sb->pm), "i2c")), 8, nullptr, 0);
        }
    }
}

static void pc_init_isa(MachineState *machine)
{
    static const char *const valid[] = {
        "486-x86_64-cpu",      "athlon-x86_64-cpu",   "kvm32-x86_64-cpu",  "pentium-x86_64-cpu",
        "pentium2-x86_64-cpu", "pentium3-x86_64-cpu", "yavo32-x86_64-cpu",
    };
    PcMachine *pcms = PC_MACHINE(machine);
    X86Machine *x86ms = X86_MACHINE(machine);
    bool ok = false;
    // A CPU type outside the list causes a warning, not a refusal.
    for (const char *t : valid) {
        ok |= machine->cpu_type && !strcmp(machine->cpu_type, t);
    }
    if (!ok) {
        warn_report("cpu type %s is deprecated for isapc machine", machine->cpu_type);
    }
    // The limit is 0xE0000000, exactly 3584 MiB, and that size is still accepted. Larger RAM has
    // to be refused because this board puts everything below 4 GiB and has no high part.
    if ((double)machine->ram_size > 3758096384.0) {
        error_report("Too much memory for this machine: %lld MiB, maximum 3584 MiB",
                     (long long)(machine->ram_size >> 20));
        exit(1);
    }
    pcms->max_ram_below_4g = 0xE0000000ull;
    x86ms->below_4g_mem_size = machine->ram_size;
    x86ms->above_4g_mem_size = 0;

    x86_cpus_init(x86ms, 1);
    // There is no PCI address space, so ROMs go straight into system memory and the 64-bit hole
    // has size 0.
    pc_memory_init(pcms, get_system_memory(), get_system_memory(), 0);

    yavo_irq *gsi = nullptr;
    GsiRouting *gsi_state = pc_gsi_create(&gsi, false);
    x86ms->gsi = gsi;

    IsaBus *isa_bus = isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
    isa_bus_register_input_irqs(isa_bus, x86ms->gsi);

    // No south bridge supplies an RTC here, so the board creates one. base_year must be set before
    // the device is realized, and the interrupt number is read back from the device instead of
    // being fixed here.
    IsaDevice *rtc = isa_new(TYPE_MC146818_RTC);
    x86ms->rtc = rtc;
    object_property_add_child(OBJECT(machine), "rtc", OBJECT(rtc));
    object_property_set_int(OBJECT(rtc), "base_year", 2000, &error_abort);
    isa_realize_and_unref(rtc, isa_bus, &error_fatal);
    isa_connect_gpio_out(rtc, 0, (int)object_property_get_uint(OBJECT(rtc), "irq", &error_abort));

    i8257_dma_init(OBJECT(machine), isa_bus, false);
    // Overrides the machine's setting, and has to do so before pc_basic_device_init receives pcms.
    pcms->hpet_enabled = false;

    if (x86ms->pic != ON_OFF_AUTO_OFF) {
        pc_i8259_create(isa_bus, gsi_state->i8259_irq);
    }
    if (tcg_allowed) {
        x86_register_ferr_irq(x86ms->gsi[13]);
    }
    pc_vga_init(isa_bus, nullptr);
    pc_basic_device_init(pcms, isa_bus, x86ms->gsi, rtc, !(MACHINE_GET_CLASS(machine)->no_defaults & MACHINE_NO_DEFAULT_FLOPPY), 0x4);
    pc_nic_init(PC_MACHINE_GET_CLASS(pcms), isa_bus, nullptr);
    // ISA IDE channels ("isa-ide") are made once the IDE layer exists.
}

// ---------------------------------------------------------------------------
// South bridge choice

// "PCSouthBridgeOption": the value is the type name of the south bridge.
static const char *const pc_south_bridges[] = {TYPE_PIIX3_PCI_DEVICE, TYPE_PIIX4_PCI_DEVICE};
// A position in the name table is the enum value for getter and setter alike, so the size must
// follow the table when a bridge is added.
static const EnumLookupTable pc_south_bridge_lookup = {pc_south_bridges, nullptr, 2};

static void pc_get_south_bridge(Object *obj, Visitor *v, const char *name, void *opaque,
                                Error **errp)
{
    PcMachine *pcms = PC_MACHINE(obj);
    int value;
    // The field holds a type name, which is compared by text to get back the index: PIIX3 gives 0,
    // PIIX4 gives 1.
    if (!strcmp(pcms->south_bridge, pc_south_bridges[0])) {
        value = 0;
    } else if (!strcmp(pcms->south_bridge, pc_south_bridges[1])) {
        value = 1;
    } else {
        error_setg(errp, "Invalid south bridge value set");
        return;
    }
    visit_type_enum(v, name, &value, &pc_south_bridge_lookup, errp);
}

static void pc_set_south_bridge(Object *obj, Visitor *v, const char *name, void *opaque,
                                Error **errp)
{
    int value;
    if (!visit_type_enum(v, name, &value, &pc_south_bridge_lookup, errp)) {
        return;
    }
    // The two checks keep the index inside the table. The stored pointer refers to a static string
    // and needs no freeing; it takes effect if set before pc_init1 creates the bridge.
    if (value < 0) {
        error_setg(errp, "Value can't be negative");
        return;
    }
    if (value >= pc_south_bridge_lookup.size) {
        error_setg(errp, "Value too big");
        return;
    }
    PC_MACHINE(obj)->south_bridge = pc_south_bridges[value];
}

static const char *const pc_piix_deprecated =
    "machines more than 3 years old are subject to deletion after 6 years";

static void pc_i440fx_machine_options(MachineClass *m)
{
    PcMachineClass *pcmc = PC_MACHINE_CLASS(m);
    ObjectClass *oc = OBJECT_CLASS(m);
    static GlobalProperty pc_piix_compat_defaults[] = {
        {"ramfb", "use-legacy-x86-rom", "true", false, false},
        {"vfio-pci-nohotplug", "use-legacy-x86-rom", "true", false, false},
    };
    pcmc->default_south_bridge = TYPE_PIIX3_PCI_DEVICE;
    m->desc = "Standard PC (i440FX + PIIX, 1996)";
    m->default_display = "std";
    m->init = pc_init1;
    static const char *const sysbus_allowed[] = {"ramfb", "vmbus-bridge", "uefi-vars-x64"};
    for (const char *t : sysbus_allowed) {
        machine_class_allow_dynamic_sysbus_dev(m, t);
    }
    // The lookup keeps the property from being added again where the class already has it.
    if (!object_class_property_find(oc, "x-south-bridge")) {
        object_class_property_add(oc, "x-south-bridge", "PCSouthBridgeOption",
                                  pc_get_south_bridge, pc_set_south_bridge, nullptr, nullptr);
        object_class_property_set_description(oc, "x-south-bridge",
                                              "Use a different south bridge than PIIX3");
    }
    compat_props_add(m->compat_props, pc_piix_compat_defaults, 2);
}


static void pc_i440fx_machine_class_init(ObjectClass *oc, void *data)
{
    MachineClass *m = MACHINE_CLASS(oc);
    PcMachineClass *pcmc = PC_MACHINE_CLASS(oc);
    int idx = (int)(intptr_t)data;
    pc_i440fx_machine_options(m);
    pc_compat_versions_add(m->compat_props, idx);
    // Changes accumulate from entry 1 up to this version, so the table must run from newest to
    // oldest and a later step overrides an earlier one. The SMBIOS entry point becomes 64-bit at
    // 8.2 and 32-bit again at 8.0, so 8.2 and 8.1 end with 64 and 8.0 and older with 32.
    for (int i = 1; i <= idx; i++) {
        const char *n = pc_compat_versions[i].name;
        if (!strcmp(n, "10.1")) {
            m->smbios_memory_device_size = 0x7FF0000000000ull;
        } else if (!strcmp(n, "9.0")) {
            m->smbios_memory_device_size = 0x400000000ull;
            pcmc->isa_bios_window_is_alias = false;
        } else if (!strcmp(n, "8.2")) {
            pcmc->smbios_ep_type_default = SMBIOS_ENTRY_POINT_TYPE_64;
        } else if (!strcmp(n, "8.1")) {
            pcmc->legacy_highest_address_rule = true;
        } else if (!strcmp(n, "8.0")) {
            pcmc->smbios_ep_type_default = SMBIOS_ENTRY_POINT_TYPE_32;
        } else if (!strcmp(n, "7.0")) {
            pcmc->amd_ht_hole_check = false;
        } else if (!strcmp(n, "6.1")) {
            m->topology_caps.prefer_sockets = true;
        }
    }
    // Versions 8.1 and older.
    if (idx >= 9) {
        m->deprecation_reason = pc_piix_deprecated;
    }
    // Entry 0 alone is the default machine and carries the "pc" alias.
    m->is_default = idx == 0;
    m->alias = idx == 0 ? "pc" : nullptr;
}

static void pc_machine_isapc_class_init(ObjectClass *oc, void *data)
{
    MachineClass *m = MACHINE_CLASS(oc);
    PcMachineClass *pcmc = PC_MACHINE_CLASS(oc);
    m->desc = "ISA-only PC";
    m->max_cpus = 1;
    m->option_rom_has_region = true;
    m->rom_file_has_region = false;
    // Must stay false with pc_init_isa, which creates no PCI bus; pc_init1 asserts the opposite.
    pcmc->pci_enabled = false;
    pcmc->has_acpi_build = false;
    pcmc->smbios_defaults = false;
    pcmc->smbios_legacy_mode = true;
    pcmc->align_ram_split_to_gib = false;
    pcmc->has_reserved_memory = false;
    m->default_cpu_type = "486" X86_CPU_TYPE_SUFFIX;
    m->init = pc_init_isa;
}

static void pc_piix_register_types(void)
{
    // Both arrays are static because the type entries point into names after the function returns.
    // The fixed parts of a name take 18 characters, which leaves 13 for the version before
    // snprintf cuts it off.
    static char names[PC_COMPAT_VERSIONS][32];
    static TypeDescriptor types[PC_COMPAT_VERSIONS + 1];
    for (int i = 0; i < PC_COMPAT_VERSIONS; i++) {
        snprintf(names[i], sizeof(names[i]), "pc-i440fx-%s-machine", pc_compat_versions[i].name);
        types[i] = TypeDescriptor{};
        types[i].name = names[i];
        types[i].parent = TYPE_PC_MACHINE;
        types[i].class_init = pc_i440fx_machine_class_init;
        // The table index travels inside the pointer value, and class init casts it back to an
        // integer; it is never dereferenced.
        types[i].class_data = (void *)(intptr_t)i;
    }
    // The extra last slot holds the ISA-only machine, hence the + 1 in the array size and in the
    // registration count.
    types[PC_COMPAT_VERSIONS] = TypeDescriptor{};
    types[PC_COMPAT_VERSIONS].name = "isapc-machine";
    types[PC_COMPAT_VERSIONS].parent = TYPE_PC_MACHINE;
    types[PC_COMPAT_VERSIONS].class_init = pc_machine_isapc_class_init;
    type_register_static_array(types, PC_COMPAT_VERSIONS + 1);
}

type_init(pc_piix_register_types)
