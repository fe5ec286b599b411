// The PC boards' ACPI tables (FACS, DSDT, FADT, MADT, HPET, MCFG, WAET,
// RSDT and RSDP) and their hand-over to firmware through fw_cfg.
#include "hw/i386/acpi-build.h"
#include "hw/i386/fw_cfg-x86.h"

#include <assert.h>
#include <string.h>

#include "hw/acpi/cxl.h"
#include "hw/acpi/acpi-user-tables.h"
#include "hw/acpi/acpi_aml_interface.h"
#include "hw/acpi/cpu.h"
#include "hw/acpi/memory_hotplug.h"
#include "hw/acpi/nvdimm.h"
#include "hw/acpi/erst.h"
#include "hw/acpi/ich9.h"
#include "hw/acpi/iommu-tables.h"
#include "hw/acpi/pci-crs.h"
#include "hw/acpi/pcihp.h"
#include "hw/acpi/vmgenid.h"
#include "yapi/yapi-types-machine.h"
#include "hw/acpi/piix4.h"
#include "hw/core/loader.h"
#include "hw/core/machine.h"
#include "hw/core/reset.h"
#include "hw/char/serial-isa.h"
#include "hw/cxl/cxl_host.h"
#include "hw/i386/amd_iommu.h"
#include "hw/i386/intel_iommu.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_host.h"
#include "hw/i386/pc.h"
#include "hw/isa/isa.h"
#include "hw/isa/lpc_ich9.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/timer/hpet.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "util/error.h"

// Composes the ACPI tables of a PC machine from its object tree and keeps them in blobs for the
// firmware. acpi_setup builds them once and registers three blobs; the callback given with them
// builds everything again at most once between resets and overwrites the blobs' memory. acpi_build
// gathers chipset facts into one PcAcpiPmInfo, then appends table after table to one byte array,
// noting the start offsets the RSDT needs. The DSDT is a tree of AML nodes, in which expander
// buses claim their addresses before the main bridge gets the rest.
enum {
    ACPI_BUILD_TABLE_SIZE = 0x20000,
    ACPI_BUILD_ALIGN_SIZE = 0x1000,
};

// Chipset facts for one build, filled by acpi_get_pm_info and then read by the DSDT, FADT and WDAT
// steps. acpi_build stores pointers to its own locals in fadt, so the struct must not outlive that
// call.
typedef struct PcAcpiPmInfo {
    bool s3_off;
    bool s4_off;
    // Sleep type that build_dsdt puts into the _S4 package; 2 when the chipset object has no such
    // property.
    uint8_t s4_value;
    bool is_ich9;
    bool pcihp_bridge_en;  // the chipset's ACPI hot-plug covers bridges
    AcpiFadtData fadt;
    uint16_t cpu_hotplug_io_base;
    // The plain port and byte length of the GPE block, kept beside the FADT's register form
    // because build_pci0_crs reserves the same ports in the DSDT.
    uint32_t gpe0_blk;
    uint32_t gpe0_blk_len;
    uint32_t tco_io_base;  // ICH9: the TCO watchdog's registers
} PcAcpiPmInfo;

// Lives on after acpi_setup returns: the blob callbacks, the reset handler and the migration
// record all keep a pointer to it, so it is not freed here.
typedef struct PcAcpiBuildState {
    MemoryRegion *table_mr;
    MemoryRegion *rsdp_mr;
    MemoryRegion *linker_mr;
    // Nonzero once the tables have been rebuilt since the last reset.
    uint8_t patched;
} PcAcpiBuildState;

// The default covers a property that does not exist. One that exists but cannot be read as a
// number aborts instead of falling back.
static uint64_t prop_uint_or(Object *obj, const char *name, uint64_t dflt)
{
    if (!object_property_find(obj, name)) {
        return dflt;
    }
    return object_property_get_uint(obj, name, &error_abort);
}

// Looks for the PIIX4 power management function first and the ICH9 LPC device second. The result
// is null when the machine has neither, which callers must handle.
static Object *acpi_get_pm_object(void)
{
    Object *obj = object_resolve_path_type("", TYPE_PIIX4_PM, nullptr);
    if (!obj) {
        obj = object_resolve_path_type("", TYPE_ICH9_LPC_DEVICE, nullptr);
    }
    return obj;
}

// Address space 1 is system I/O. The access width of 0 leaves the access size undefined, as ACPI
// allows.
static AcpiGenericAddress gas_io(uint8_t bits, uint64_t addr)
{
    return AcpiGenericAddress{.space_id = 1, .bit_width = bits, .bit_offset = 0,
                              .access_width = 0, .address = addr};
}

// Reads the power management setup from the chipset object. Properties that both chipsets must
// have are read with error_abort, so a missing one stops the program; optional ones are looked up
// first and get a default.
static void acpi_get_pm_info(MachineState *machine, PcAcpiPmInfo *pm)
{
    X86Machine *x86ms = X86_MACHINE(machine);
    Object *obj = acpi_get_pm_object();
    assert(obj);
    // Clearing first matters, since several fields are set in one branch only: on PIIX4 the reset
    // register and the TCO base stay 0, and without SMM so do the enable and disable commands.
    memset(pm, 0, sizeof(*pm));
    pm->is_ich9 = object_dynamic_cast(obj, TYPE_ICH9_LPC_DEVICE) != nullptr;

    bool smm_compat = object_property_find(obj, "smm-compat") &&
                      object_property_get_bool(obj, "smm-compat", &error_abort);
    bool smm_enabled = smm_compat || x86_machine_is_smm_enabled(x86ms);
    uint32_t io = (uint32_t)object_property_get_uint(obj, "pm_io_base", &error_abort);
    pm->gpe0_blk = (uint32_t)object_property_get_uint(obj, "gpe0_blk", &error_abort);
    pm->gpe0_blk_len = (uint32_t)object_property_get_uint(obj, "gpe0_blk_len", &error_abort);

    AcpiFadtData *f = &pm->fadt;
    // The PM registers sit at fixed distances from the base: events at 0, control at 4, timer at
    // 8. With a base of 0x600, the timer is at port 0x608.
    f->pm1a_cnt = gas_io(16, io + 4);
    f->pm1a_evt = gas_io(32, io);
    f->pm_tmr = gas_io(32, io + 8);
    // The width is in bits and has to fit a uint8_t, so a block of 4 bytes gives 32.
    f->gpe0_blk = gas_io((uint8_t)(pm->gpe0_blk_len * 8), pm->gpe0_blk);
    f->rev = 3;
    // WBINVD, processor C1, sleep button, RTC wake from S4, platform clock.
    f->flags = 0x80A5;
    // Flat logical APIC addressing reaches eight processors, so larger machines need the cluster
    // model. max_cpus is used because processors plugged in later count too.
    if (machine->smp.max_cpus > 8) {
        f->flags |= 0x40000;  // force APIC cluster model
    }
    // A command port of 0 tells the guest that there is no switch between legacy and ACPI mode.
    // The two commands below mean something only with a port, so they are read under the same
    // condition.
    f->smi_cmd = smm_enabled ? 0xB2 : 0;
    f->sci_int = (uint16_t)object_property_get_uint(obj, "sci_int", &error_abort);
    f->int_model = 1;
    if (smm_enabled) {
        f->acpi_enable_cmd = (uint8_t)object_property_get_uint(obj, "acpi_enable_cmd",
                                                               &error_abort);
        f->acpi_disable_cmd = (uint8_t)object_property_get_uint(obj, "acpi_disable_cmd",
                                                                &error_abort);
    }
    f->rtc_century = 0x32;
    // ACPI takes a C2 latency above 100 and a C3 latency above 1000 microseconds as not supported.
    // 0x0FFF is 4095, so both states are ruled out.
    f->plvl2_lat = 0x0FFF;
    f->plvl3_lat = 0x0FFF;
    bool ambiguous = false;
    // Several matching controllers give a null result with ambiguous set, so either sign counts as
    // present. The value 2 is the boot flag for an 8042 keyboard controller.
    f->iapc_boot_arch = object_resolve_path_type("", "i8042", &ambiguous) || ambiguous ? 2 : 0;

    if (pm->is_ich9) {
        pm->tco_io_base = io + ICH9_PMIO_TCO_OFFSET;
        f->reset_reg = gas_io(8, ICH9_RST_CNT_IOPORT);
        f->reset_reg.space_id = 1;
        f->reset_val = 0x0F;
        f->flags |= 0x400;  // reset register supported
        pm->cpu_hotplug_io_base = ICH9_CPU_HOTPLUG_IO_BASE;
    } else {
        // The PIIX4 board gets a revision 1 FADT in place of the 3 set above, and no reset
        // register is announced for it.
        f->rev = 1;
        pm->cpu_hotplug_io_base = PIIX4_CPU_HOTPLUG_IO_BASE;
    }
    // A chipset without these properties keeps S3 and S4 available, because the default is "not
    // disabled".
    pm->s3_off = prop_uint_or(obj, "disable_s3", 0) != 0;
    pm->s4_off = prop_uint_or(obj, "disable_s4", 0) != 0;
    pm->s4_value = (uint8_t)prop_uint_or(obj, "s4_val", 2);
    pm->pcihp_bridge_en = object_property_find(obj, "acpi-pci-hotplug-with-bridge-support") &&
                          object_property_get_bool(obj, "acpi-pci-hotplug-with-bridge-support",
                                                   &error_abort);
}

// Finds the host bridge by its fixed path. An object at the first path that is not a PCI host
// bridge is passed over in favour of the second path, and the result may be null.
static Object *acpi_get_i386_pci_host(void)
{
    Object *host = object_resolve_path("/machine/i440fx", nullptr);
    if (!host || !object_dynamic_cast(host, "pci-host-bridge")) {
        host = object_resolve_path("/machine/q35", nullptr);
    }
    return host;
}

// Gives the MMCONFIG window and returns true, or returns false when the host bridge has none. On a
// false return the size is left untouched and the base may hold UINT64_MAX, so callers must not
// use either.
static bool acpi_get_mcfg(uint64_t *base, uint32_t *size)
{
    Object *pci_host = acpi_get_i386_pci_host();
    if (!pci_host || !object_property_find(pci_host, "MCFG")) {
        return false;
    }
    *base = object_property_get_uint(pci_host, "MCFG", &error_abort);
    // The property exists but reads as all ones while the window is not mapped, so it counts as no
    // window.
    if (*base == UINT64_MAX) {
        return false;
    }
    assert(object_property_find(pci_host, "mcfg_size"));
    *size = (uint32_t)object_property_get_uint(pci_host, "mcfg_size", &error_abort);
    return true;
}

// ---------------------------------------------------------------------------
// DSDT pieces

static void build_dbg_aml(AmlNode *table)
{
    // The debug channel is one byte-wide I/O port at 0x0402; a store to DBGB sends a character.
    AmlNode *scope = aml_scope("\\");
    aml_append(scope, aml_operation_region("DBG", AML_SYSTEM_IO, aml_int(0x0402), 0x01));
    AmlNode *field = aml_field("DBG", AML_BYTE_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("DBGB", 8));
    aml_append(scope, field);

    AmlNode *method = aml_method("DBUG", 1, AML_NOTSERIALIZED);
    AmlNode *buf = aml_local(0), *len = aml_local(1), *idx = aml_local(2);
    aml_append(method, aml_to_hexstring(aml_arg(0), buf));
    aml_append(method, aml_to_buffer(buf, buf));
    // The buffer ends with the string's zero byte, so the loop stops one short of its size and
    // sends just the text. The line feed after the loop ends the message.
    aml_append(method, aml_subtract(aml_sizeof(buf), aml_int(1), len));
    aml_append(method, aml_store(aml_int(0), idx));
    AmlNode *loop = aml_while(aml_lless(idx, len));
    aml_append(loop, aml_store(aml_derefof(aml_index(buf, idx)), aml_name("DBGB")));
    aml_append(loop, aml_increment(idx));
    aml_append(method, loop);
    aml_append(method, aml_store(aml_int(0x0A), aml_name("DBGB")));
    aml_append(scope, method);
    aml_append(table, scope);
}

// A resource template with one shared, level-triggered, active-high interrupt descriptor. With
// several IRQs it lists choices, as _PRS needs; with one it states a setting, as _CRS needs.
static AmlNode *interrupt_template(const uint32_t *irqs, uint8_t count)
{
    AmlNode *crs = aml_resource_template();
    aml_append(crs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_SHARED, irqs,
                                  count));
    return crs;
}

// Link device over a PIRQ routing register.
static AmlNode *build_link_dev(const char *name, uint8_t uid, const char *reg)
{
    static const uint32_t irqs[] = {5, 10, 11};
    AmlNode *dev = aml_device("%s", name);
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0C0F")));
    aml_append(dev, aml_name_decl("_UID", aml_int(uid)));
    aml_append(dev, aml_name_decl("_PRS", interrupt_template(irqs, 3)));

    AmlNode *method = aml_method("_STA", 0, AML_NOTSERIALIZED);
    // reg names a field that build_isa_devices declares later in the DSDT. That works because it
    // is used inside methods, which the guest runs after loading the table.
    aml_append(method, aml_return(aml_call1("IQST", aml_name("%s", reg))));
    aml_append(dev, method);
    method = aml_method("_DIS", 0, AML_NOTSERIALIZED);
    // Bit 7 of a routing register turns the link off. It is set without touching the other bits,
    // and IQST tests the same bit for the status.
    aml_append(method, aml_or(aml_name("%s", reg), aml_int(0x80), aml_name("%s", reg)));
    aml_append(dev, method);
    method = aml_method("_CRS", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_return(aml_call1("IQCR", aml_name("%s", reg))));
    aml_append(dev, method);
    method = aml_method("_SRS", 1, AML_NOTSERIALIZED);
    // The IRQ number starts at byte 5 of the guest's buffer, after the descriptor's tag, two
    // length bytes, flags and count. _SRS therefore expects the same descriptor layout that
    // interrupt_template produces.
    aml_append(method, aml_create_dword_field(aml_arg(0), aml_int(5), "PRRI"));
    aml_append(method, aml_store(aml_name("PRRI"), aml_name("%s", reg)));
    aml_append(dev, method);
    return dev;
}

// A link wired to one global interrupt. _PRS and _CRS state the same number, and _DIS and _SRS
// have empty bodies because there is nothing to route.
static AmlNode *build_gsi_link_dev(const char *name, uint8_t uid, uint32_t gsi)
{
    AmlNode *dev = aml_device("%s", name);
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0C0F")));
    aml_append(dev, aml_name_decl("_UID", aml_int(uid)));
    aml_append(dev, aml_name_decl("_PRS", interrupt_template(&gsi, 1)));
    aml_append(dev, aml_name_decl("_CRS", interrupt_template(&gsi, 1)));
    aml_append(dev, aml_method("_DIS", 0, AML_NOTSERIALIZED));
    aml_append(dev, aml_method("_SRS", 1, AML_NOTSERIALIZED));
    return dev;
}

// Adds the two helper methods that the link devices call: IQST turns a routing register into a
// _STA value, IQCR turns it into a _CRS buffer. They must sit in the scope the links are in, as
// the links call them by bare name.
static void build_iqst_iqcr(AmlNode *sb, bool q35)
{
    AmlNode *method = aml_method("IQST", 1, AML_NOTSERIALIZED);
    // 0x0B and 0x09 differ in bit 1, the "enabled" bit of _STA: a disabled link is still present
    // and working.
    AmlNode *if_ctx = aml_if(aml_and(aml_int(0x80), aml_arg(0), nullptr));
    aml_append(if_ctx, aml_return(aml_int(0x09)));
    aml_append(method, if_ctx);
    aml_append(method, aml_return(aml_int(0x0B)));
    aml_append(sb, method);

    static const uint32_t zero = 0;
    // Serialized because the method creates the named objects PRR0 and PRRI while it runs; two
    // threads inside it at once would collide on the names.
    method = aml_method("IQCR", 1, AML_SERIALIZED);
    aml_append(method, aml_name_decl("PRR0", interrupt_template(&zero, 1)));
    aml_append(method, aml_create_dword_field(aml_name("PRR0"), aml_int(5), "PRRI"));
    // PRR0 starts with IRQ 0 and PRRI overwrites that number in place. For a disabled register
    // such as 0x8B, Q35 reports the low four bits, 11, while the PIIX form skips the store and
    // leaves 0.
    if (q35) {
        aml_append(method, aml_store(aml_and(aml_arg(0), aml_int(0x0F), nullptr),
                                     aml_name("PRRI")));
    } else {
        if_ctx = aml_if(aml_lless(aml_arg(0), aml_int(0x80)));
        aml_append(if_ctx, aml_store(aml_arg(0), aml_name("PRRI")));
        aml_append(method, if_ctx);
    }
    aml_append(method, aml_return(aml_name("PRR0")));
    aml_append(sb, method);
}

// One _PRT row: the slot in the high half of the address, 0xFFFF below it for every function, then
// pin, link and index 0. Slot 3 gives the address 0x0003FFFF.
static AmlNode *prt_entry(int slot, int pin, const char *link)
{
    AmlNode *pkg = aml_package(4);
    aml_append(pkg, aml_int(((uint64_t)slot << 16) | 0xFFFF));
    aml_append(pkg, aml_int((uint64_t)pin));
    aml_append(pkg, aml_name("%s", link));
    aml_append(pkg, aml_int(0));
    return pkg;
}

static void build_piix4_pci0_int(AmlNode *table)
{
    AmlNode *sb = aml_scope("_SB");
    AmlNode *pci0 = aml_scope("PCI0");
    AmlNode *method = aml_method("_PRT", 0, AML_NOTSERIALIZED);
    AmlNode *rt = aml_package(128);
    // The links rotate with slot plus pin, starting at LNKD. Slot 3 INTA has index 3 and gets
    // LNKC; slot 3 INTB has (3 + 1) & 3 = 0 and gets LNKD.
    static const char *const links[] = {"LNKD", "LNKA", "LNKB", "LNKC"};
    for (int i = 0; i < 128; i++) {
        int slot = i >> 2, pin = i & 3;
        // Slot 1 INTA is the PIIX's own SCI-capable line.
        aml_append(rt, prt_entry(slot, pin, i == 4 ? "LNKS" : links[(slot + pin) & 3]));
    }
    aml_append(method, aml_return(rt));
    aml_append(pci0, method);
    aml_append(sb, pci0);

    build_iqst_iqcr(sb, false);
    aml_append(sb, build_link_dev("LNKA", 0, "\\_SB.PCI0.ISA.PRQ0"));
    aml_append(sb, build_link_dev("LNKB", 1, "\\_SB.PCI0.ISA.PRQ1"));
    aml_append(sb, build_link_dev("LNKC", 2, "\\_SB.PCI0.ISA.PRQ2"));
    aml_append(sb, build_link_dev("LNKD", 3, "\\_SB.PCI0.ISA.PRQ3"));

    // LNKS is fixed to IRQ 9. It has no routing register, so _CRS returns _PRS, _STA is constant,
    // and _DIS and _SRS do nothing.
    static const uint32_t sci = 9;
    AmlNode *dev = aml_device("LNKS");
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0C0F")));
    aml_append(dev, aml_name_decl("_UID", aml_int(4)));
    aml_append(dev, aml_name_decl("_PRS", interrupt_template(&sci, 1)));
    method = aml_method("_STA", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_return(aml_int(0x0B)));
    aml_append(dev, method);
    aml_append(dev, aml_method("_DIS", 0, AML_NOTSERIALIZED));
    method = aml_method("_CRS", 0, AML_NOTSERIALIZED);
    aml_append(method, aml_return(aml_name("_PRS")));
    aml_append(dev, method);
    aml_append(dev, aml_method("_SRS", 1, AML_NOTSERIALIZED));
    aml_append(sb, dev);
    aml_append(table, sb);
}

// The link letter the ICH9 routes pin PIN of a root-bus slot to.
static char q35_link_letter(int slot, int pin)
{
    // head is the link of the slot's INTA; the other pins rotate inside the same group of four, A
    // to D or E to H. Slot 3 pin 2 has head H, three after E, so (3 + 2) % 4 = 1 gives F. Slot 31
    // pin 1 has head A and gives B.
    char head;
    if (slot < 24) {
        head = (char)('E' + slot % 4);
    } else if (slot == 24 || slot == 30) {
        head = 'E';
    } else {
        head = 'A';
    }
    char group = head >= 'E' ? 'E' : 'A';
    return (char)(group + (head - group + pin) % 4);
}

// The Q35 routing table; with PXB_SLOT >= 0, that of the root bus of an
// expander in that slot, whose pins reach the ICH9 as the expander's own.
static AmlNode *build_q35_routing_table(const char *prefix, int pxb_slot = -1)
{
    AmlNode *rt = aml_package(128);
    for (int slot = 0; slot < 32; slot++) {
        for (int pin = 0; pin < 4; pin++) {
            char name[8];
            // The expander's slot is taken off the pin because q35_link_letter adds it back
            // through its own slot argument. For an expander in slot 5, slot 0 pin 0 gives (0 - 5)
            // & 3 = 3; head F rotated by 3 is E, the letter for slot 0 pin 0 on the main bus too.
            char letter = pxb_slot < 0 ? q35_link_letter(slot, pin)
                                       : q35_link_letter(pxb_slot, (slot + pin - pxb_slot) & 3);
            g_snprintf(name, sizeof(name), "%s%c", prefix, letter);
            aml_append(rt, prt_entry(slot, pin, name));
        }
    }
    return rt;
}

static void build_q35_pci0_int(AmlNode *table)
{
    AmlNode *root = aml_scope("\\");
    // PICF remembers the interrupt mode the guest passes to _PIC. It starts at 0, PIC mode, so a
    // guest that does not call _PIC gets the routable links. It sits in the root scope, where the
    // expanders' _PRT methods find it as well.
    aml_append(root, aml_name_decl("PICF", aml_int(0)));
    AmlNode *method = aml_method("_PIC", 1, AML_NOTSERIALIZED);
    aml_append(method, aml_store(aml_arg(0), aml_name("PICF")));
    aml_append(root, method);
    aml_append(table, root);

    AmlNode *sb = aml_scope("_SB");
    AmlNode *pci0 = aml_scope("PCI0");
    // Both tables have the same letters and differ in the prefix: LNKA to LNKH are routed through
    // registers, GSIA to GSIH are fixed. _PRT picks one by PICF on each call.
    aml_append(pci0, aml_name_decl("PRTP", build_q35_routing_table("LNK")));
    aml_append(pci0, aml_name_decl("PRTA", build_q35_routing_table("GSI")));
    method = aml_method("_PRT", 0, AML_NOTSERIALIZED);
    AmlNode *if_ctx = aml_if(aml_equal(aml_name("PICF"), aml_int(0)));
    aml_append(if_ctx, aml_return(aml_name("PRTP")));
    aml_append(method, if_ctx);
    AmlNode *else_ctx = aml_else();
    aml_append(else_ctx, aml_return(aml_name("PRTA")));
    aml_append(method, else_ctx);
    aml_append(pci0, method);
    aml_append(sb, pci0);

    build_iqst_iqcr(sb, true);
    for (int i = 0; i < 8; i++) {
        char name[8], reg[32];
        g_snprintf(name, sizeof(name), "LNK%c", 'A' + i);
        g_snprintf(reg, sizeof(reg), "\\_SB.PCI0.ISA.PRQ%c", 'A' + i);
        aml_append(sb, build_link_dev(name, (uint8_t)i, reg));
    }
    // The I/O APIC links have fixed inputs, GSIA at 16 up to GSIH at 23. Their _UID starts at 0x10
    // to stay clear of the 0 to 7 of the LNK devices, which share the same _HID.
    for (int i = 0; i < 8; i++) {
        char name[8];
        g_snprintf(name, sizeof(name), "GSI%c", 'A' + i);
        aml_append(sb, build_gsi_link_dev(name, (uint8_t)(0x10 + i), (uint32_t)(16 + i)));
    }
    aml_append(table, sb);
}

// The south bridge's ISA function: its PIRQ routing registers and the ISA
// devices the board has.
static int add_serial(Object *child, void *opaque)
{
    // Called for each object of the tree, so anything that is not an ISA serial port is passed
    // over. Returning 0 keeps the walk going in both cases.
    if (!object_dynamic_cast(child, TYPE_ISA_SERIAL)) {
        return 0;
    }
    IsaSerial *s = ISA_SERIAL(child);
    AmlNode *isa = (AmlNode *)opaque;
    // The index counts from 0 but the name and _UID from 1, so index 0 becomes COM1.
    AmlNode *dev = aml_device("COM%u", s->index + 1);
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0501")));
    aml_append(dev, aml_name_decl("_UID", aml_int(s->index + 1)));
    aml_append(dev, aml_name_decl("_STA", aml_int(0x0F)));
    AmlNode *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DEC16, (uint16_t)s->iobase, (uint16_t)s->iobase, 0x00, 0x08));
    aml_append(crs, aml_irq_no_flags((uint8_t)s->isairq));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(isa, dev);
    return 0;
}

// Describes a single serial port through the tree-walk callback, which takes the AML scope as its
// opaque pointer. An object of another type adds nothing.
void acpi_build_isa_serial_aml(AmlNode *scope, Object *dev)
{
    add_serial(dev, scope);
}

static void build_isa_devices(AmlNode *table, bool q35)
{
    AmlNode *scope = aml_scope("_SB.PCI0");
    AmlNode *isa = aml_device("ISA");
    // The high half of _ADR is the slot and the low half the function: slot 31 function 0 on Q35,
    // slot 1 function 0 on PIIX.
    aml_append(isa, aml_name_decl("_ADR", aml_int(q35 ? 0x001F0000 : 0x00010000)));
    if (q35) {
        aml_append(isa, aml_operation_region("PIRQ", AML_PCI_CONFIG, aml_int(0x60), 0x0C));
        AmlNode *field = aml_field("PIRQ", AML_BYTE_ACC, AML_NOLOCK, AML_PRESERVE);
        for (int i = 0; i < 4; i++) {
            aml_append(field, aml_named_field(i == 0 ? "PRQA" : i == 1 ? "PRQB" : i == 2 ? "PRQC" : "PRQD", 8));
        }
        // Skips 0x20 bits, or four bytes. PRQA to PRQD are at 0x60 to 0x63 of the configuration
        // space and PRQE to PRQH at 0x68 to 0x6B; without the gap the second four would name the
        // wrong registers.
        aml_append(field, aml_reserved_field(0x20));
        for (int i = 0; i < 4; i++) {
            aml_append(field, aml_named_field(i == 0 ? "PRQE" : i == 1 ? "PRQF" : i == 2 ? "PRQG" : "PRQH", 8));
        }
        aml_append(isa, field);
    } else {
        aml_append(isa, aml_operation_region("P40C", AML_PCI_CONFIG, aml_int(0x60), 0x04));
        AmlNode *field = aml_field("P40C", AML_BYTE_ACC, AML_NOLOCK, AML_PRESERVE);
        aml_append(field, aml_named_field("PRQ0", 8));
        aml_append(field, aml_named_field("PRQ1", 8));
        aml_append(field, aml_named_field("PRQ2", 8));
        aml_append(field, aml_named_field("PRQ3", 8));
        aml_append(isa, field);
    }

    AmlNode *rtc = aml_device("RTC");
    aml_append(rtc, aml_name_decl("_HID", aml_eisaid("PNP0B00")));
    AmlNode *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DEC16, 0x0070, 0x0070, 0x01, 0x08));
    aml_append(crs, aml_irq_no_flags(8));
    aml_append(rtc, aml_name_decl("_CRS", crs));
    aml_append(isa, rtc);

    bool ambiguous = false;
    // Keyboard and mouse share one controller, so both are described or neither. The same test
    // sets the 8042 flag in the FADT, and the two have to agree.
    if (object_resolve_path_type("", "i8042", &ambiguous) || ambiguous) {
        AmlNode *kbd = aml_device("KBD");
        aml_append(kbd, aml_name_decl("_HID", aml_eisaid("PNP0303")));
        aml_append(kbd, aml_name_decl("_STA", aml_int(0x0F)));
        crs = aml_resource_template();
        aml_append(crs, aml_io(AML_DEC16, 0x0060, 0x0060, 0x01, 0x01));
        aml_append(crs, aml_io(AML_DEC16, 0x0064, 0x0064, 0x01, 0x01));
        aml_append(crs, aml_irq_no_flags(1));
        aml_append(kbd, aml_name_decl("_CRS", crs));
        aml_append(isa, kbd);
        AmlNode *mou = aml_device("MOU");
        aml_append(mou, aml_name_decl("_HID", aml_eisaid("PNP0F13")));
        aml_append(mou, aml_name_decl("_STA", aml_int(0x0F)));
        crs = aml_resource_template();
        aml_append(crs, aml_irq_no_flags(12));
        aml_append(mou, aml_name_decl("_CRS", crs));
        aml_append(isa, mou);
    }
    // The walk starts at the root of the object tree, so it finds serial ports wherever they hang,
    // and its order decides the order of the COM devices.
    object_child_foreach_recursive(object_get_root(), add_serial, isa);
    Object *isa_bus = object_resolve_path_type("", TYPE_ISA_BUS, nullptr);
    if (isa_bus) {
        ybus_build_aml(BUS(isa_bus), isa);
    }
    aml_append(scope, isa);
    aml_append(table, scope);
}

// Describes the HPET with a status method that looks at the registers themselves, so the guest
// finds the device absent when they do not hold plausible values.
static void build_hpet_aml(AmlNode *table)
{
    AmlNode *scope = aml_scope("_SB");
    AmlNode *dev = aml_device("HPET");
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0103")));
    aml_append(dev, aml_name_decl("_UID", aml_int(0)));
    aml_append(dev, aml_operation_region("HPTM", AML_SYSTEM_MEMORY, aml_int(HPET_BASE), 0x400));
    AmlNode *field = aml_field("HPTM", AML_DWORD_ACC, AML_LOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("VEND", 32));
    aml_append(field, aml_named_field("PRD", 32));
    aml_append(dev, field);

    AmlNode *method = aml_method("_STA", 0, AML_NOTSERIALIZED);
    AmlNode *vend = aml_local(0), *prd = aml_local(1);
    aml_append(method, aml_store(aml_name("VEND"), vend));
    aml_append(method, aml_store(aml_name("PRD"), prd));
    // The vendor ID is the upper half of the first register. 0 or 0xFFFF there means that nothing
    // answers at this address.
    aml_append(method, aml_shiftright(vend, aml_int(16), vend));
    AmlNode *if_ctx = aml_if(aml_lor(aml_equal(vend, aml_int(0)), aml_equal(vend, aml_int(0xFFFF))));
    aml_append(if_ctx, aml_return(aml_int(0)));
    aml_append(method, if_ctx);
    // The second register is the tick period in femtoseconds. The limit of 100000000 is 100 ns,
    // and a period of 0 would make the timer unusable.
    if_ctx = aml_if(aml_lor(aml_equal(prd, aml_int(0)), aml_lgreater(prd, aml_int(100000000))));
    aml_append(if_ctx, aml_return(aml_int(0)));
    aml_append(method, if_ctx);
    aml_append(method, aml_return(aml_int(0x0F)));
    aml_append(dev, method);

    AmlNode *crs = aml_resource_template();
    aml_append(crs, aml_memory32_fixed(HPET_BASE, 0x400, AML_READ_ONLY));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(scope, dev);
    aml_append(table, scope);
}

// The _PRT of an expander's root bus on Q35: the links the ICH9 really
// routes its pins to (the expander passes them on as its own, minus its
// slot), in PIC and APIC mode.
static void build_q35_expander_prt(AmlNode *dev, int pxb_slot)
{
    // The two tables belong to the expander's own device, so the names PRTP and PRTA do not clash
    // with those under PCI0. PICF is the shared one from the root scope.
    aml_append(dev, aml_name_decl("PRTP", build_q35_routing_table("LNK", pxb_slot)));
    aml_append(dev, aml_name_decl("PRTA", build_q35_routing_table("GSI", pxb_slot)));
    AmlNode *method = aml_method("_PRT", 0, AML_NOTSERIALIZED);
    AmlNode *if_ctx = aml_if(aml_equal(aml_name("PICF"), aml_int(0)));
    aml_append(if_ctx, aml_return(aml_name("PRTP")));
    aml_append(method, if_ctx);
    AmlNode *else_ctx = aml_else();
    aml_append(else_ctx, aml_return(aml_name("PRTA")));
    aml_append(method, else_ctx);
    aml_append(dev, method);
}

// The expander form of _PRT: the PIIX link swizzle for every slot.
static AmlNode *build_expander_prt(void)
{
    AmlNode *method = aml_method("_PRT", 0, AML_NOTSERIALIZED);
    AmlNode *rt = aml_package(128);
    static const char *const links[] = {"LNKD", "LNKA", "LNKB", "LNKC"};
    // Unlike the main bus's table, slot 1 INTA gets no LNKS here: index 4 is slot 1 pin 0 and
    // gives LNKA like other slots with the same sum.
    for (int i = 0; i < 128; i++) {
        int slot = i >> 2, pin = i & 3;
        aml_append(rt, prt_entry(slot, pin, links[(slot + pin) & 3]));
    }
    aml_append(method, aml_return(rt));
    return method;
}

// Each expander root bus below the main root bus, as a host bridge of its
// own whose _CRS covers what is programmed below it; those ranges go into
// SET. Returns the last bus number left to the main root bus.
static int build_expander_buses(AmlNode *table, PCIBus *root, bool q35, CrsRangeSet *set)
{
    int limit = 255;
    if (!root) {
        return limit;
    }
    AmlNode *sb = aml_scope("\\_SB");
    bool any_cxl = false;
    for (PCIBus *bus = root->child; bus; bus = bus->sibling_next) {
        // Ordinary bridges also have buses among the children; just those that are roots of their
        // own become host bridges here.
        if (!pci_bus_is_root(bus)) {
            continue;
        }
        int nr = pci_bus_num(bus);
        uint16_t node = pci_bus_numa_node(bus);
        if (nr < limit) {
            limit = MAX(nr - 1, 0);
        }
        bool cxl = cxl_bus_is_cxl(bus);
        // The name carries the bus number in hex, so bus 64 becomes PC40, or CL40 for CXL.
        // Distinct bus numbers keep the names unique under \_SB.
        AmlNode *dev = aml_device(cxl ? "CL%.02X" : "PC%.02X", nr);
        // error_fatal ends the program if the bus lacks an acpi_uid.
        uint64_t uid = object_property_get_uint(OBJECT(bus), "acpi_uid", &error_fatal);
        aml_append(dev, aml_name_decl("_UID", aml_int(uid)));
        aml_append(dev, aml_name_decl("_BBN", aml_int((uint64_t)nr)));
        if (cxl) {
            aml_append(dev, aml_name_decl("_HID", aml_string("ACPI0016")));
            // The compatible IDs let a guest without CXL support still use the bridge as a PCI
            // Express or plain PCI host.
            AmlNode *cid = aml_package(2);
            aml_append(cid, aml_eisaid("PNP0A08"));
            aml_append(cid, aml_eisaid("PNP0A03"));
            aml_append(dev, aml_name_decl("_CID", cid));
            build_cxl_osc_method(dev);
            // The host bridge's component registers are not for the
            // main host bridge to hand out.
            MemoryRegion *regs = sysbus_mmio_get_region(SYS_BUS_DEVICE(bus->yavo_bus.parent), 0);
            // An unmapped register block has no container and no address to reserve.
            if (regs->container) {
                uint64_t base = 0;
                // A region's addr is relative to its container, so the absolute base is the sum
                // over the whole chain of containers.
                for (MemoryRegion *m = regs; m; m = m->container) {
                    base += m->addr;
                }
                // The list is chosen by the base: an address of 4 GiB or more has bits above 31
                // and goes to the 64-bit ranges.
                crs_range_insert(base >> 32 ? set->mem_64bit_ranges : set->mem_ranges, base,
                                 base + memory_region_size(regs) - 1);
            }
            any_cxl = true;
        } else if (pci_bus_is_express(bus)) {
            aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0A08")));
            aml_append(dev, aml_name_decl("_CID", aml_eisaid("PNP0A03")));
            aml_append(dev, build_pci_host_bridge_osc_method(true));
        } else {
            aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0A03")));
        }
        // Without an assigned NUMA node _PXM is left out, so the guest is told no proximity at all
        // instead of node 0.
        if (node != NUMA_NODE_UNASSIGNED) {
            aml_append(dev, aml_name_decl("_PXM", aml_int(node)));
        }
        if (q35) {
            build_q35_expander_prt(dev, bus->parent_dev ? PCI_SLOT(bus->parent_dev->devfn) : 0);
        } else {
            aml_append(dev, build_expander_prt());
        }
        PCIHostBridge *host = PCI_HOST_BRIDGE(bus->yavo_bus.parent);
        // build_crs also records what it finds in the set, which is why this loop must finish
        // before build_pci0_crs uses the set for the main bridge.
        aml_append(dev, aml_name_decl("_CRS", build_crs(host, set, 0, 0, 0, 0)));
        aml_append(sb, dev);
    }
    // One CXLM device stands for all CXL host bridges, so it is added once after the loop and left
    // out when none was seen.
    if (any_cxl) {
        AmlNode *dev = aml_device("CXLM");
        aml_append(dev, aml_name_decl("_HID", aml_string("ACPI0017")));
        AmlNode *sta = aml_method("_STA", 0, AML_NOTSERIALIZED);
        aml_append(sta, aml_return(aml_int(0x0B)));
        aml_append(dev, sta);
        build_cxl_dsm_method(dev);
        aml_append(sb, dev);
    }
    aml_append(table, sb);
    return limit;
}

// The main host bridge's _CRS: bus numbers up to BUS_LIMIT and what the
// expanders (SET) leave of its I/O and memory windows.
static void build_pci0_crs(AmlNode *table, Object *host, const PcAcpiPmInfo *pm,
                           CrsRangeSet *set, int bus_limit)
{
    AmlNode *scope = aml_scope("\\_SB.PCI0");
    AmlNode *crs = aml_resource_template();
    // The length is the limit plus one because buses start at 0: a limit of 255 gives 256, which
    // needs the 16-bit form.
    aml_append(crs, aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0x0000,
                                        0x0000, (uint16_t)bus_limit, 0x0000,
                                        (uint16_t)(bus_limit + 1)));
    aml_append(crs, aml_io(AML_DEC16, 0x0CF8, 0x0CF8, 0x01, 0x08));
    // The bridge's I/O window is split around the configuration ports 0x0CF8 to 0x0CFF, which the
    // bridge uses itself and does not pass on.
    aml_append(crs, aml_word_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE,
                                0x0000, 0x0000, 0x0CF7, 0x0000, 0x0CF8));
    // Turns the list of used ranges into the gaps between them. If an expander holds 0xC000 to
    // 0xCFFF, the loop describes 0x0D00 to 0xBFFF and 0xD000 to 0xFFFF. The set is consumed by
    // this, so the used ranges are gone afterwards.
    crs_replace_with_free_ranges(set->io_ranges, 0x0D00, 0xFFFF);
    for (guint i = 0; i < set->io_ranges->len; i++) {
        const CrsRangeEntry *e = (const CrsRangeEntry *)g_ptr_array_index(set->io_ranges, i);
        aml_append(crs, aml_word_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE,
                                    AML_ENTIRE_RANGE, 0x0000, (uint16_t)e->base,
                                    (uint16_t)e->limit, 0x0000,
                                    (uint16_t)(e->limit - e->base + 1)));
    }
    // The legacy VGA window, 128 KiB at 0xA0000, is passed to the bus whatever the size of the PCI
    // hole.
    aml_append(crs, aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                     AML_CACHEABLE, AML_READ_WRITE, 0, 0x000A0000, 0x000BFFFF,
                                     0, 0x00020000));
    uint64_t hole_start = prop_uint_or(host, "pci-hole-start", 0);
    uint64_t hole_end = prop_uint_or(host, "pci-hole-end", 0);
    // The hole's end is exclusive while the ranges are inclusive, hence the minus one. A missing
    // or empty hole gives 0 or equal bounds and adds no window.
    if (hole_end > hole_start) {
        crs_replace_with_free_ranges(set->mem_ranges, hole_start, hole_end - 1);
        for (guint i = 0; i < set->mem_ranges->len; i++) {
            const CrsRangeEntry *e = (const CrsRangeEntry *)g_ptr_array_index(set->mem_ranges, i);
            aml_append(crs, aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                             AML_NON_CACHEABLE, AML_READ_WRITE, 0,
                                             (uint32_t)e->base, (uint32_t)e->limit, 0,
                                             (uint32_t)(e->limit - e->base + 1)));
        }
    }
    uint64_t h64_start = prop_uint_or(host, "pci-hole64-start", 0);
    uint64_t h64_end = prop_uint_or(host, "pci-hole64-end", 0);
    // The 64-bit window follows the same scheme but needs quadword descriptors, since its bases
    // and lengths may not fit 32 bits.
    if (h64_end > h64_start) {
        crs_replace_with_free_ranges(set->mem_64bit_ranges, h64_start, h64_end - 1);
        for (guint i = 0; i < set->mem_64bit_ranges->len; i++) {
            const CrsRangeEntry *e =
                (const CrsRangeEntry *)g_ptr_array_index(set->mem_64bit_ranges, i);
            aml_append(crs, aml_qword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                             AML_CACHEABLE, AML_READ_WRITE, 0, e->base, e->limit,
                                             0, e->limit - e->base + 1));
        }
    }
    aml_append(scope, aml_name_decl("_CRS", crs));

    // Reserves the GPE block's ports with a device of its own, so that the guest does not place
    // other devices on them. _STA 0xB keeps the device out of view but enabled.
    AmlNode *dev = aml_device("GPE0");
    aml_append(dev, aml_name_decl("_HID", aml_string("PNP0A06")));
    aml_append(dev, aml_name_decl("_UID", aml_string("GPE0 resources")));
    aml_append(dev, aml_name_decl("_STA", aml_int(0xB)));
    crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DEC16, (uint16_t)pm->gpe0_blk, (uint16_t)pm->gpe0_blk, 1,
                           (uint8_t)pm->gpe0_blk_len));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(scope, dev);
    aml_append(table, scope);
}

// ACPI PCI hot-plug of the root bus: the block's methods, the slots, the
// notify method PCNT and the GPE 1 handler that runs it; false when the
// board has no hot-plug block.
static bool build_piix4_pci_hotplug(AmlNode *table, MachineState *machine)
{
    Object *pm = acpi_get_pm_object();
    // The caller relies on a false return coming before anything is added to the table, because it
    // then appends the bus's devices by itself.
    if (!pm || !object_property_find(pm, ACPI_PCIHP_IO_BASE_PROP)) {
        return false;
    }
    uint64_t base = object_property_get_uint(pm, ACPI_PCIHP_IO_BASE_PROP, &error_abort);
    uint64_t len = object_property_get_uint(pm, ACPI_PCIHP_IO_LEN_PROP, &error_abort);
    PCIBus *bus = PC_MACHINE(machine)->pcibus;
    build_acpi_pci_hotplug(table, AML_SYSTEM_IO, base);
    AmlNode *scope = aml_scope("\\_SB.PCI0");
    build_append_pci_bus_devices(scope, bus);
    if (object_property_find(OBJECT(bus), ACPI_PCIHP_PROP_BSEL)) {
        build_append_pcihp_slots(scope, bus);
    }
    build_append_notification_callback(scope, bus);
    build_append_pcihp_resources(scope, base, len);
    aml_append(table, scope);

    AmlNode *gpe = aml_scope("_GPE");
    AmlNode *method = aml_method("_E01", 0, AML_NOTSERIALIZED);
    // The BLCK mutex guards the hot-plug registers while PCNT runs; the timeout 0xFFFF waits
    // without limit, so the result of the acquire needs no test.
    aml_append(method, aml_acquire(aml_name("\\_SB.PCI0.BLCK"), 0xFFFF));
    aml_append(method, aml_call0("\\_SB.PCI0.PCNT"));
    aml_append(method, aml_release(aml_name("\\_SB.PCI0.BLCK")));
    aml_append(gpe, method);
    aml_append(table, gpe);
    return true;
}

// The chipset's PCI hot-plug block on Q35 (bridge support on): its base
// and length, false without it.
static bool q35_pcihp_block(uint64_t *base, uint64_t *len)
{
    Object *pm = acpi_get_pm_object();
    // Both outputs are left as they were on a false return; build_dsdt starts them at 0.
    if (!pm || !object_property_find(pm, ACPI_PCIHP_IO_BASE_PROP)) {
        return false;
    }
    *base = object_property_get_uint(pm, ACPI_PCIHP_IO_BASE_PROP, &error_abort);
    *len = object_property_get_uint(pm, ACPI_PCIHP_IO_LEN_PROP, &error_abort);
    return true;
}

// The root bus's devices (the cold-plugged bridges with the slots of
// their buses), then with the hot-plug block the notify methods and the
// GPE 1 handler that runs them.
static void build_q35_pci_bus(AmlNode *table, PCIBus *bus, bool pcihp)
{
    AmlNode *scope = aml_scope("\\_SB.PCI0");
    build_append_pci_bus_devices(scope, bus);
    if (object_property_find(OBJECT(bus), ACPI_PCIHP_PROP_BSEL)) {
        build_append_pcihp_slots(scope, bus);
    }
    aml_append(table, scope);
    if (!pcihp) {
        return;
    }
    // _E01 is added even when there is nothing to notify, with an empty body, so the event has a
    // handler whenever the hot-plug block exists.
    AmlNode *gpe = aml_scope("_GPE");
    AmlNode *method = aml_method("_E01", 0, AML_NOTSERIALIZED);
    scope = aml_scope("\\_SB.PCI0");
    // The callback builder reports whether it added a notify method. Without one the scope is not
    // appended and PCNT is not called, as the name would not exist.
    if (build_append_notification_callback(scope, bus)) {
        aml_append(table, scope);
        aml_append(method, aml_acquire(aml_name("\\_SB.PCI0.BLCK"), 0xFFFF));
        aml_append(method, aml_call0("\\_SB.PCI0.PCNT"));
        aml_append(method, aml_release(aml_name("\\_SB.PCI0.BLCK")));
    }
    aml_append(gpe, method);
    aml_append(table, gpe);
}

// Called when build_dsdt has found a fw_cfg device with DMA enabled, so the device pointer is not
// null here.
static void build_fw_cfg_aml(AmlNode *table)
{
    AmlNode *scope = aml_scope("\\_SB.PCI0");
    fw_cfg_add_acpi_dsdt(scope, X86_MACHINE(current_machine)->fw_cfg);
    aml_append(table, scope);
}

// The first two elements are the sleep types for the PM1a and PM1b control registers, the last two
// are reserved. S3 uses type 1, S5 type 0, and S4 the chipset's own value.
static AmlNode *sleep_package(uint64_t v)
{
    AmlNode *pkg = aml_package(4);
    aml_append(pkg, aml_int(v));
    aml_append(pkg, aml_int(v));
    aml_append(pkg, aml_int(0));
    aml_append(pkg, aml_int(0));
    return pkg;
}

// Builds the whole DSDT as a tree and copies its bytes into the blob at the end. Scopes may be
// opened again later, but a device must be appended before another scope adds to it, which is why
// PCI0 comes first and the rest extends it.
static void build_dsdt(GArray *table_data, BiosLinker *linker, MachineState *machine,
                       const PcAcpiPmInfo *pm, bool hpet, const char *oem_id,
                       const char *oem_table_id)
{
    X86Machine *x86ms = X86_MACHINE(machine);
    AcpiTableBuilder table = {.sig = "DSDT", .rev = 1, .oem_id = oem_id,
                              .oem_table_id = oem_table_id};
    Object *i440fx = object_resolve_path_type("", "i440FX-pcihost", nullptr);
    Object *q35 = object_resolve_path_type("", "q35-pcihost", nullptr);
    // Exactly one of the two host bridges must exist. The later code tests one pointer and takes
    // the other for granted.
    assert(!!i440fx != !!q35);
    Object *host = i440fx ? i440fx : q35;
    uint64_t mcfg_base = 0;
    uint32_t mcfg_size = 0;
    bool mcfg_valid = acpi_get_mcfg(&mcfg_base, &mcfg_size);

    acpi_table_begin(&table, table_data);
    AmlNode *dsdt = init_aml_allocator();
    build_dbg_aml(dsdt);

    AmlNode *sb = aml_scope("\\_SB");
    AmlNode *dev = aml_device("PCI0");
    if (i440fx) {
        aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0A03")));
    } else {
        // The second ID lets a guest that knows no PCI Express host bridge treat this one as plain
        // PCI.
        aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0A08")));
        aml_append(dev, aml_name_decl("_CID", aml_eisaid("PNP0A03")));
    }
    aml_append(dev, aml_name_decl("_UID", aml_int(0)));
    aml_append(dev, build_pci_bridge_edsm());
    if (q35) {
        // The ports' native hot-plug is the guest's only while the
        // chipset's ACPI hot-plug does not handle the bridges' buses.
        aml_append(dev, build_pci_host_bridge_osc_method(!pm->pcihp_bridge_en));
    }
    aml_append(sb, dev);
    if (q35 && mcfg_valid) {
        AmlNode *drac = aml_device("DRAC");
        aml_append(drac, aml_name_decl("_HID", aml_string("PNP0C01")));
        AmlNode *crs = aml_resource_template();
        // The end is inclusive, so a 256 MiB window at 0xB0000000 ends at 0xBFFFFFFF and takes the
        // 32-bit form. A window that reaches 4 GiB or more needs the 64-bit descriptor.
        uint64_t end = mcfg_base + mcfg_size - 1;
        if (end < 0x100000000ull) {
            aml_append(crs, aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                             AML_NON_CACHEABLE, AML_READ_WRITE, 0,
                                             (uint32_t)mcfg_base, (uint32_t)end, 0, mcfg_size));
        } else {
            aml_append(crs, aml_qword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                             AML_NON_CACHEABLE, AML_READ_WRITE, 0, mcfg_base,
                                             end, 0, mcfg_size));
        }
        aml_append(drac, aml_name_decl("_CRS", crs));
        aml_append(sb, drac);
    }
    aml_append(dsdt, sb);
    uint64_t pcihp_base = 0, pcihp_len = 0;
    bool q35_pcihp = q35 && q35_pcihp_block(&pcihp_base, &pcihp_len);
    if (q35_pcihp) {
        // The register block is described before the bus devices and the notify methods that refer
        // to it are added further down.
        build_acpi_pci_hotplug(dsdt, AML_SYSTEM_IO, pcihp_base);
    }
    if (i440fx) {
        build_piix4_pci0_int(dsdt);
    } else {
        build_q35_pci0_int(dsdt);
    }
    if (hpet) {
        build_hpet_aml(dsdt);
    }
    AmlNode *gpe = aml_scope("_GPE");
    aml_append(gpe, aml_name_decl("_HID", aml_string("ACPI0006")));
    aml_append(dsdt, gpe);
    // The processors and the CPU hot-plug block, whose event is GPE 2.
    CPUHotplugFeatures opts = {.acpi_1_compatible = true, .fw_unplugs_cpu = false,
                               .smi_path = nullptr};
    build_cpus_aml(dsdt, machine, opts, pc_madt_cpu_entry, pm->cpu_hotplug_io_base,
                   "\\_SB.PCI0", "\\_GPE._E02", AML_SYSTEM_IO);
    // The DIMM slots and the memory hot-plug block, whose event is GPE 3.
    if (machine->ram_slots) {
        build_memory_hotplug_aml(dsdt, (uint32_t)machine->ram_slots, "\\_SB.PCI0", "\\_GPE._E03",
                                 AML_SYSTEM_IO, PC_MACHINE(machine)->memhp_io_base);
    }
    // The set collects address ranges already taken. It has to be filled by the expanders and the
    // MMCONFIG window before build_pci0_crs, which offers the guest what is left.
    CrsRangeSet crs_set;
    crs_range_set_init(&crs_set);
    int bus_limit = build_expander_buses(dsdt, PC_MACHINE(machine)->pcibus, q35 != nullptr,
                                         &crs_set);
    // The MMCONFIG window is the host's own, not the devices'.
    if (mcfg_valid) {
        crs_range_insert(crs_set.mem_ranges, mcfg_base, mcfg_base + mcfg_size - 1);
    }
    build_pci0_crs(dsdt, host, pm, &crs_set, bus_limit);
    crs_range_set_free(&crs_set);
    if (q35_pcihp && pcihp_len) {
        AmlNode *scope = aml_scope("\\_SB.PCI0");
        build_append_pcihp_resources(scope, pcihp_base, pcihp_len);
        aml_append(dsdt, scope);
    }

    // A disabled S3 or S4 is left out of the namespace, which is how the guest learns it is not
    // there. S5, soft off, is present on each board.
    AmlNode *root = aml_scope("\\");
    if (!pm->s3_off) {
        aml_append(root, aml_name_decl("_S3", sleep_package(1)));
    }
    if (!pm->s4_off) {
        aml_append(root, aml_name_decl("_S4", sleep_package(pm->s4_value)));
    }
    aml_append(root, aml_name_decl("_S5", sleep_package(0)));
    aml_append(dsdt, root);

    if (x86ms->fw_cfg && fw_cfg_dma_enabled(x86ms->fw_cfg)) {
        build_fw_cfg_aml(dsdt);
    }
    build_isa_devices(dsdt, q35 != nullptr);
    // The root bus's devices come after the south bridge's ISA devices.
    if (q35) {
        build_q35_pci_bus(dsdt, PC_MACHINE(machine)->pcibus, q35_pcihp);
    } else if (!build_piix4_pci_hotplug(dsdt, machine)) {
        // Those with an ACPI index or AML of their own (the SMBus
        // function's SSIF interfaces), without hot-plug.
        AmlNode *scope = aml_scope("\\_SB.PCI0");
        build_append_pci_bus_devices(scope, PC_MACHINE(machine)->pcibus);
        aml_append(dsdt, scope);
    }

    // The AML goes in after the header that acpi_table_begin wrote. It must be copied before the
    // allocator is freed, and acpi_table_end comes last, when the table has its full length.
    g_array_append_vals(table_data, dsdt->buf->data, dsdt->buf->len);
    free_aml_allocator();
    acpi_table_end(linker, &table);
}

// ---------------------------------------------------------------------------
// The other tables

static void build_facs(GArray *table_data)
{
    // The FACS has no standard table header, so it is written by hand: 4 bytes of signature, five
    // 4-byte fields and 40 reserved bytes make the 64 stated as its length.
    const char *sig = "FACS";
    g_array_append_vals(table_data, sig, 4);
    build_append_int_noprefix(table_data, 64, 4);  // length
    build_append_int_noprefix(table_data, 0, 4);   // hardware signature
    build_append_int_noprefix(table_data, 0, 4);   // firmware waking vector
    build_append_int_noprefix(table_data, 0, 4);   // global lock
    build_append_int_noprefix(table_data, 0, 4);   // flags
    for (int i = 0; i < 5; i++) {
        build_append_int_noprefix(table_data, 0, 8);  // reserved
    }
}

static void build_hpet(GArray *table_data, BiosLinker *linker, const char *oem_id,
                       const char *oem_table_id)
{
    AcpiTableBuilder table = {.sig = "HPET", .rev = 1, .oem_id = oem_id,
                              .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, 0x8086A201, 4);  // event timer block ID
    build_append_gas(table_data, 0, 0, 0, 0, HPET_BASE);
    build_append_int_noprefix(table_data, 0, 1);  // HPET number
    build_append_int_noprefix(table_data, 0, 2);  // minimum clock tick
    build_append_int_noprefix(table_data, 0, 1);  // page protection
    acpi_table_end(linker, &table);
}

// SRAT: each possible CPU's node, then the nodes' memory laid out from 0
// around the legacy hole (0xA0000-0x100000) and the PCI hole below 4 GiB,
// padded to at least nodes + 2 memory entries.
static void build_srat(GArray *table_data, BiosLinker *linker, MachineState *machine, const char *oem_id,
                       const char *oem_table_id)
{
    enum { HOLE_640K_START = 0xA0000, HOLE_640K_END = 0x100000, MEM_AFFINITY_LEN = 40 };
    X86Machine *x86ms = X86_MACHINE(machine);
    const CPUArchIdList *apic_ids = x86_possible_cpu_arch_ids(machine);
    int nodes = machine->numa_state->num_nodes;
    AcpiTableBuilder table = {.sig = "SRAT", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};

    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, 1, 4);  // reserved
    build_append_int_noprefix(table_data, 0, 8);  // reserved
    for (int i = 0; i < apic_ids->len; i++) {
        uint32_t apic_id = (uint32_t)apic_ids->cpus[i].arch_id;
        const CpuInstanceProperties *props = apic_ids->cpus[i].props;
        // A processor without a node setting is counted to node 0, so none is missing from the
        // table.
        uint32_t node = props && props->has_node_id ? (uint32_t)props->node_id : 0;
        // The short form has 8 bits for the APIC ID, and 255 is the broadcast address, so IDs from
        // 255 on use the x2APIC form with 32 bits.
        if (apic_id < 255) {
            build_append_int_noprefix(table_data, 0, 1);   // Processor Local APIC Affinity
            build_append_int_noprefix(table_data, 16, 1);
            build_append_int_noprefix(table_data, node & 0xFF, 1);
            build_append_int_noprefix(table_data, apic_id, 1);
            build_append_int_noprefix(table_data, 1, 4);   // enabled
            build_append_int_noprefix(table_data, 0, 1);   // local SAPIC EID
            // The node number is split in this form, low byte first and the rest here: node 0x0102
            // gives 0x02 above and 0x01 here.
            build_append_int_noprefix(table_data, node >> 8, 3);
            build_append_int_noprefix(table_data, 0, 4);   // clock domain
        } else {
            build_append_int_noprefix(table_data, 2, 1);   // Processor Local x2APIC Affinity
            build_append_int_noprefix(table_data, 24, 1);
            build_append_int_noprefix(table_data, 0, 2);
            build_append_int_noprefix(table_data, node, 4);
            build_append_int_noprefix(table_data, apic_id, 4);
            build_append_int_noprefix(table_data, 1, 4);
            build_append_int_noprefix(table_data, 0, 4);
            build_append_int_noprefix(table_data, 0, 4);
        }
    }

    unsigned numamem_start = table_data->len;
    uint64_t next_base = 0;
    for (int i = 0; i < nodes; i++) {
        // Takes two 2 GiB nodes, 3 GiB below the PCI hole and high memory at 4 GiB. Node 0 gives 0
        // to 640 KiB and 1 MiB to 2 GiB. Node 1 gives 2 to 3 GiB and 4 to 5 GiB. That makes four
        // entries, so no padding is needed.
        uint64_t mem_base = next_base;
        uint64_t mem_len = machine->numa_state->nodes[i].node_mem;
        next_base = mem_base + mem_len;
        if (mem_base <= HOLE_640K_START && next_base > HOLE_640K_START) {
            uint64_t below = HOLE_640K_START - mem_base;
            if (below > 0) {
                build_srat_memory(table_data, mem_base, below, i, MEM_AFFINITY_ENABLED);
            }
            // The node ends inside the legacy hole, so nothing of it remains above. The next node
            // starts at 1 MiB, and the part inside the hole is not described.
            if (next_base <= HOLE_640K_END) {
                next_base = HOLE_640K_END;
                continue;
            }
            mem_base = HOLE_640K_END;
            mem_len = next_base - HOLE_640K_END;
        }
        uint64_t low = x86ms->below_4g_mem_size;
        if (mem_base <= low && next_base > low) {
            if (low > mem_base) {
                build_srat_memory(table_data, mem_base, low - mem_base, i, MEM_AFFINITY_ENABLED);
            }
            // What does not fit below the PCI hole moves to the start of high memory. next_base
            // moves with it, so the following nodes continue from there.
            mem_len = next_base - low;
            mem_base = x86ms->above_4g_mem_start;
            next_base = mem_base + mem_len;
        }
        if (mem_len > 0) {
            build_srat_memory(table_data, mem_base, mem_len, i, MEM_AFFINITY_ENABLED);
        }
    }
    // Each of the two holes can split one node in two, so nodes + 2 entries is the most the loop
    // needs. Filling up with disabled entries keeps the table's size independent of where the
    // splits fall.
    for (unsigned slots = (table_data->len - numamem_start) / MEM_AFFINITY_LEN; slots < (unsigned)nodes + 2;
         slots++) {
        build_srat_memory(table_data, 0, 0, 0, MEM_AFFINITY_NOFLAGS);
    }
    acpi_table_end(linker, &table);
}

static void build_mcfg(GArray *table_data, BiosLinker *linker, uint64_t base, uint32_t size,
                       const char *oem_id, const char *oem_table_id)
{
    AcpiTableBuilder table = {.sig = "MCFG", .rev = 1, .oem_id = oem_id,
                              .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, 0, 8);  // reserved
    build_append_int_noprefix(table_data, base, 8);
    build_append_int_noprefix(table_data, 0, 2);  // PCI segment
    build_append_int_noprefix(table_data, 0, 1);  // start bus
    // Each bus takes 1 MiB of the window, so 256 MiB gives 256 - 1 = 255 as the last bus.
    build_append_int_noprefix(table_data, (size >> 20) - 1, 1);  // end bus
    build_append_int_noprefix(table_data, 0, 4);  // reserved
    acpi_table_end(linker, &table);
}

static void build_waet(GArray *table_data, BiosLinker *linker, const char *oem_id,
                       const char *oem_table_id)
{
    AcpiTableBuilder table = {.sig = "WAET", .rev = 1, .oem_id = oem_id,
                              .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, 1 << 1, 4);  // the PM timer is reliable
    acpi_table_end(linker, &table);
}

// Callback for the walk over the root bus; the opaque pointer is the byte array that collects the
// scopes.
static void dmar_insert_scope(PCIBus *bus, PCIDevice *dev, void *opaque)
{
    acpi_dmar_add_device_scope((GArray *)opaque, pci_is_bridge(dev), (uint8_t)pci_bus_num(bus),
                               PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
}

// DMAR of the machine's VT-d unit: one scope per device of the root bus.
static void build_dmar_for_machine(GArray *table_data, BiosLinker *linker, MachineState *machine,
                                   X86IOMMUDevice *iommu, const char *oem_id, const char *oem_table_id)
{
    IntelIOMMUState *vtd = INTEL_IOMMU_DEVICE(iommu);
    PcMachine *pcms = PC_MACHINE(machine);
    AcpiDmarInfo info = {};
    info.aw_bits = vtd->aw_bits;
    info.intr_remap = x86_iommu_ir_supported(iommu);
    info.device_iotlb = iommu->dt_supported;
    info.register_base = VTD_REG_BASE;
    info.scopes = g_array_new(false, true, 1);
    // A bus that bypasses the IOMMU is left with no scopes, which keeps its devices from being
    // named as translated by this unit.
    if (pcms->pcibus && !pci_bus_bypass_iommu(pcms->pcibus)) {
        pci_for_each_device(pcms->pcibus, pci_bus_num(pcms->pcibus), dmar_insert_scope, info.scopes);
    }
    build_dmar(table_data, linker, &info, oem_id, oem_table_id);
    g_array_free(info.scopes, true);
}

static void ivrs_insert_entry(PCIBus *bus, PCIDevice *dev, void *opaque)
{
    GArray *entries = (GArray *)opaque;
    // A device ID is the bus number in the high byte and slot and function in the low one: bus 0,
    // slot 3, function 0 gives 0x0018.
    acpi_ivrs_add_select(entries, (uint16_t)(pci_bus_num(bus) << 8 | dev->devfn));
    if (pci_is_bridge(dev)) {
        // The bus numbers come from the bridge's configuration space, so they depend on what has
        // been programmed at the time of the build. A secondary bus of 0 means not yet set, and no
        // range is added.
        uint8_t sec = dev->config[PCI_SECONDARY_BUS], sub = dev->config[PCI_SUBORDINATE_BUS];
        if (sec && sub >= sec) {
            acpi_ivrs_add_range(entries, sec, sub);
        }
    }
}

// IVRS of the machine's AMD-Vi unit: the devices of the root bus, and the
// buses behind its bridges as ranges.
static void build_ivrs_for_machine(GArray *table_data, BiosLinker *linker, MachineState *machine,
                                   X86IOMMUDevice *iommu, const char *oem_id, const char *oem_table_id)
{
    AMDIOMMUDevice *amd = AMD_IOMMU_DEVICE(iommu);
    PcMachine *pcms = PC_MACHINE(machine);
    AcpiIvrsInfo info = {};
    PCIDevice *pdev = &amd->pci->dev;
    info.iommu_devid = (uint16_t)(pci_dev_bus_num(pdev) << 8 | pdev->devfn);
    info.capab_offset = (uint16_t)amd->pci->capab_offset;
    info.register_base = AMDVI_BASE_ADDR;
    info.intr_remap = x86_iommu_ir_supported(iommu);
    info.xtsup = amd->xtsup;
    info.dma_translation = iommu->dma_translation;
    info.efr = amdvi_extended_feature_register(amd);
    info.entries = g_array_new(false, true, 1);
    // With the root bus bypassing the IOMMU, the entry list stays empty but the IVRS is still
    // built.
    if (pcms->pcibus && !pci_bus_bypass_iommu(pcms->pcibus)) {
        pci_for_each_device(pcms->pcibus, pci_bus_num(pcms->pcibus), ivrs_insert_entry, info.entries);
    }
    build_ivrs(table_data, linker, &info, oem_id, oem_table_id);
    g_array_free(info.entries, true);
}

// Rounds the blob up to a multiple of align: 0x20001 bytes become 0x40000, while a length that is
// already a multiple stays as it is.
static void acpi_align_size(GArray *blob, unsigned align)
{
    g_array_set_size(blob, (acpi_data_len(blob) + align - 1) / align * align);
}

// Fills the three blobs of tables: the tables themselves, the RSDP and the linker's commands. It
// reads the machine's current state and leaves the machine alone, so it can run at setup and again
// later. The order of the tables in the blob follows the order of the calls.
void acpi_build(AcpiBuildOutput *tables, MachineState *machine)
{
    X86Machine *x86ms = X86_MACHINE(machine);
    const char *oem_id = x86ms->oem_id;
    const char *oem_table_id = x86ms->oem_table_id;
    GArray *table_offsets = g_array_new(false, true, sizeof(uint32_t));
    GArray *tables_blob = tables->table_data;
    PcAcpiPmInfo pm;
    acpi_get_pm_info(machine, &pm);
    bool hpet = object_resolve_path_type("", TYPE_HPET, nullptr) != nullptr;

    // The tables blob has to be announced to the linker before the builders add commands that
    // refer to it. The alignment of 64 is for the FACS, which ACPI requires to be 64-byte aligned
    // and which is appended first.
    bios_linker_loader_alloc(tables->linker, ACPI_BUILD_TABLE_FILE, tables_blob, 64, false);

    // FACS and DSDT are reached through the FADT, not the RSDT, so their offsets are kept in
    // locals and not added to table_offsets.
    unsigned facs = tables_blob->len;
    build_facs(tables_blob);

    unsigned dsdt = tables_blob->len;
    build_dsdt(tables_blob, tables->linker, machine, &pm, hpet, oem_id, oem_table_id);

    // acpi_add_table records the blob's current length as the next table's start, so it must come
    // directly before the builder, here and below. Anything appended in between would make the
    // RSDT point at the wrong place.
    acpi_add_table(table_offsets, tables_blob);
    // These are pointers to locals, so facs and dsdt have to stay unchanged until build_fadt has
    // run.
    pm.fadt.facs_tbl_offset = &facs;
    pm.fadt.dsdt_tbl_offset = &dsdt;
    pm.fadt.xdsdt_tbl_offset = &dsdt;
    build_fadt(tables_blob, tables->linker, &pm.fadt, oem_id, oem_table_id);

    acpi_add_table(table_offsets, tables_blob);
    acpi_build_madt(tables_blob, tables->linker, x86ms, oem_id, oem_table_id);
    Object *erst_dev = object_resolve_path_type("", TYPE_ACPI_ERST, nullptr);
    if (erst_dev) {
        acpi_add_table(table_offsets, tables_blob);
        build_erst(tables_blob, tables->linker, erst_dev, oem_id, oem_table_id);
    }
    Object *vmgenid_dev = find_vmgenid_dev();
    if (vmgenid_dev) {
        acpi_add_table(table_offsets, tables_blob);
        vmgenid_build_acpi(VMGENID(vmgenid_dev), tables_blob, tables->vmgenid, tables->linker, oem_id);
    }

    if (hpet) {
        acpi_add_table(table_offsets, tables_blob);
        build_hpet(tables_blob, tables->linker, oem_id, oem_table_id);
    }
    // SLIT distances are built only along with an SRAT, since they refer to the nodes it defines.
    if (machine->numa_state && machine->numa_state->num_nodes > 0) {
        acpi_add_table(table_offsets, tables_blob);
        build_srat(tables_blob, tables->linker, machine, oem_id, oem_table_id);
        if (machine->numa_state->have_numa_distance) {
            acpi_add_table(table_offsets, tables_blob);
            build_slit(tables_blob, tables->linker, machine, oem_id, oem_table_id);
        }
    }
    uint64_t mcfg_base;
    uint32_t mcfg_size;
    if (acpi_get_mcfg(&mcfg_base, &mcfg_size)) {
        acpi_add_table(table_offsets, tables_blob);
        build_mcfg(tables_blob, tables->linker, mcfg_base, mcfg_size, oem_id, oem_table_id);
    }
    X86IOMMUDevice *iommu = x86_iommu_get_default();
    // A machine's default IOMMU is one type or the other, so at most one of IVRS and DMAR is
    // built. A unit of another type gets neither.
    if (iommu && object_dynamic_cast(OBJECT(iommu), TYPE_AMD_IOMMU_DEVICE)) {
        acpi_add_table(table_offsets, tables_blob);
        build_ivrs_for_machine(tables_blob, tables->linker, machine, iommu, oem_id, oem_table_id);
    } else if (iommu && object_dynamic_cast(OBJECT(iommu), TYPE_INTEL_IOMMU_DEVICE)) {
        acpi_add_table(table_offsets, tables_blob);
        build_dmar_for_machine(tables_blob, tables->linker, machine, iommu, oem_id, oem_table_id);
    }
    if (machine->nvdimm_state && machine->nvdimm_state->is_enabled) {
        // This builder and the CXL one take the offset array itself and record their own tables,
        // so there is no acpi_add_table before them.
        nvdimm_build_acpi(table_offsets, tables_blob, tables->linker, machine,
                          machine->nvdimm_state->persistence, oem_id, oem_table_id);
    }
    if (PC_MACHINE(machine)->cxl_devices_state.is_enabled) {
        cxl_build_cedt(table_offsets, tables_blob, tables->linker, oem_id, oem_table_id);
    }
    acpi_add_table(table_offsets, tables_blob);
    build_waet(tables_blob, tables->linker, oem_id, oem_table_id);
    if (pm.is_ich9 && PC_MACHINE(machine)->wdat) {
        acpi_add_table(table_offsets, tables_blob);
        build_ich9_wdat(tables_blob, tables->linker, oem_id, oem_table_id, pm.tco_io_base);
    }

    // The user's -acpitable tables, as given.
    for (const uint8_t *u = acpi_table_first(); u; u = acpi_table_next(u)) {
        // User tables are copied without linker commands, but still get an offset so that the RSDT
        // lists them.
        acpi_add_table(table_offsets, tables_blob);
        g_array_append_vals(tables_blob, u, (guint)acpi_table_len(u));
    }

    // The RSDT must come after all the tables it lists, because it is written from the finished
    // offset array.
    unsigned rsdt = tables_blob->len;
    build_rsdt(tables_blob, tables->linker, table_offsets, oem_id, oem_table_id);

    // Revision 0 is the ACPI 1.0 form of the RSDP, which has just the RSDT pointer; that is why
    // the XSDT offset is null.
    AcpiRsdpData rsdp_data = {.revision = 0, .oem_id = oem_id, .rsdt_tbl_offset = &rsdt,
                              .xsdt_tbl_offset = nullptr};
    build_rsdp(tables->rsdp, tables->linker, &rsdp_data);

    // Padding lets a rebuild change the tables a little without changing the blob's size: 0x1F000
    // and 0x1F800 bytes both become 0x20000.
    acpi_align_size(tables_blob, ACPI_BUILD_TABLE_SIZE);
    acpi_align_size(tables->linker->cmd_blob, ACPI_BUILD_ALIGN_SIZE);
    g_array_free(table_offsets, true);
}

// ---------------------------------------------------------------------------
// Hand-over and rebuild

static void acpi_ram_update(MemoryRegion *mr, GArray *data)
{
    uint32_t size = acpi_data_len(data);
    // The region was registered with the blob's maximum: a larger table is
    // fatal there.
    memory_region_ram_resize(mr, size, &error_abort);
    // The resize comes first so that the region has room for the new data. The copy goes around
    // the normal guest memory writes, so the range is marked dirty by hand for migration and other
    // users of the dirty log.
    memcpy(memory_region_get_ram_ptr(mr), data->data, size);
    memory_region_set_dirty(mr, 0, size);
}

// The three blobs share this callback. Its first run after a reset replaces all of them from one
// build, so the offsets in the linker commands match the tables; further runs return at once and
// leave the memory as it is.
static void acpi_build_update(void *build_opaque)
{
    PcAcpiBuildState *build_state = (PcAcpiBuildState *)build_opaque;
    if (!build_state || build_state->patched) {
        return;
    }
    build_state->patched = 1;
    AcpiBuildOutput tables;
    acpi_build_tables_init(&tables);
    // The callback receives just the build state, so the machine comes from the global.
    acpi_build(&tables, current_machine);
    acpi_ram_update(build_state->table_mr, tables.table_data);
    acpi_ram_update(build_state->rsdp_mr, tables.rsdp);
    acpi_ram_update(build_state->linker_mr, tables.linker->cmd_blob);
    acpi_build_tables_cleanup(&tables, true);
}

// Clears the flag so that the next callback builds the tables again, from the machine as it is
// after the reset.
static void acpi_build_reset(void *build_opaque)
{
    ((PcAcpiBuildState *)build_opaque)->patched = 0;
}

// The flag travels with a migration so that the destination knows whether the tables were already
// rebuilt since the last reset and must stay as they are.
static const SavedStateField vmstate_acpi_build_fields[] = {
    vmstate_field("patched", offsetof(PcAcpiBuildState, patched), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_acpi_build = {
    .name = "acpi_build",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_acpi_build_fields,
};

// Builds the tables a first time, registers the blobs and hooks up reset and migration. Devices
// added to the machine before this call are in the first build; later changes are picked up by the
// callback's rebuild.
void acpi_setup(PcMachine *pcms)
{
    X86Machine *x86ms = X86_MACHINE(pcms);
    // Without fw_cfg there is no way to hand the tables over. With ACPI switched off nothing is
    // registered, so there is no reset handler or migration record either.
    if (!x86ms->fw_cfg || !pcms->acpi_build_enabled || !x86_machine_is_acpi_enabled(x86ms)) {
        return;
    }
    PcAcpiBuildState *build_state = g_new0(PcAcpiBuildState, 1);
    AcpiBuildOutput tables;
    acpi_build_tables_init(&tables);
    acpi_build(&tables, MACHINE(pcms));

    // The regions returned here are what acpi_build_update later overwrites, so they are stored in
    // the same state that is given to the callback.
    build_state->table_mr = acpi_add_rom_blob(acpi_build_update, build_state, tables.table_data,
                                              ACPI_BUILD_TABLE_FILE);
    assert(build_state->table_mr != nullptr);
    build_state->linker_mr = acpi_add_rom_blob(acpi_build_update, build_state,
                                               tables.linker->cmd_blob, ACPI_BUILD_LOADER_FILE);
    build_state->rsdp_mr = acpi_add_rom_blob(acpi_build_update, build_state, tables.rsdp,
                                             ACPI_BUILD_RSDP_FILE);
    Object *vmgenid_dev = find_vmgenid_dev();
    if (vmgenid_dev) {
        vmgenid_add_fw_cfg(VMGENID(vmgenid_dev), (FWCfgDevice *)x86ms->fw_cfg, tables.vmgenid);
    }

    // The handler is also called directly below, so the state before the first reset equals the
    // state after one.
    yavo_register_reset(acpi_build_reset, build_state);
    acpi_build_reset(build_state);
    vmstate_register(nullptr, 0, &vmstate_acpi_build, build_state);
    acpi_build_tables_cleanup(&tables, false);
}
