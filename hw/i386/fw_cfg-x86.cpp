// The x86 fw_cfg device with its architecture keys, the e820 table, and
// the SMBIOS and feature-control items built at machine completion.
#include "hw/i386/fw_cfg-x86.h"

#include "hw/acpi/acpi-user-tables.h"
#include "hw/acpi/aml-build.h"
#include "hw/i386/acpi-build.h"

#include <assert.h>
#include <string.h>

#include "hw/core/machine.h"
#include "hw/i386/x86-linux.h"
#include "hw/pci/pci.h"
#include "hw/rtc/mc146818rtc.h"
#include "hw/smbios/smbios.h"
#include "hw/timer/hpet.h"
#include "system/memory.h"
#include "target/i386/cpuid.h"
#include "target/i386/x86-cpu.h"
#include "util/module.h"
#include "yapi/yapi-commands-misc-i386.h"

// ---------------------------------------------------------------------------
// e820

static GArray *e820_table;
// Set by each e820_get_table call and cleared only by the test reset. Once it is set, adding an
// entry aborts, so a count or copy already taken cannot go stale.
static bool e820_done;

void e820_add_entry(uint64_t address, uint64_t length, uint32_t type)
{
    assert(!e820_done);
    if (!e820_table) {
        e820_table = g_array_new(false, true, sizeof(E820Entry));
    }
    // Stored little-endian because fw_cfg_add_e820 hands the array's bytes to the guest as they
    // are; e820_get_entry converts them back.
    E820Entry e = {GUINT64_TO_LE(address), GUINT64_TO_LE(length), GUINT32_TO_LE(type)};
    g_array_append_val(e820_table, e);
}

bool e820_table_is_final(void)
{
    return e820_done;
}

int e820_get_table(E820Entry **table)
{
    // Closes the table even if it is empty or TABLE is null, so a caller can pass null just to
    // freeze the count. The pointer handed out is the array's own storage, valid until the reset.
    e820_done = true;
    if (table) {
        *table = e820_table ? (E820Entry *)e820_table->data : NULL;
    }
    return e820_table ? (int)e820_table->len : 0;
}

// INDEX counts entries of all types in the order they were added. On false the outputs are left
// untouched, and unlike e820_get_table a lookup does not close the table.
bool e820_get_entry(int index, uint32_t type, uint64_t *address, uint64_t *length)
{
    if (!e820_table || index < 0 || (unsigned)index >= e820_table->len) {
        return false;
    }
    const E820Entry *e = &g_array_index(e820_table, E820Entry, index);
    if (GUINT32_FROM_LE(e->type) != type) {
        return false;
    }
    *address = GUINT64_FROM_LE(e->address);
    *length = GUINT64_FROM_LE(e->length);
    return true;
}

void e820_reset_for_test(void)
{
    if (e820_table) {
        g_array_free(e820_table, true);
        e820_table = NULL;
    }
    e820_done = false;
}

void fw_cfg_add_e820(FWCfgDevice *fw_cfg)
{
    E820Entry *table;
    int n = e820_get_table(&table);
    size_t len = sizeof(E820Entry) * (size_t)n;
    // Packed entries take 20 bytes each, so three make a 60-byte file; an empty table makes an
    // empty file with no data.
    fw_cfg_add_file(fw_cfg, "etc/e820", len ? g_memdup2(table, len) : NULL, len);
}

// ---------------------------------------------------------------------------
// Architecture keys

const char *fw_cfg_arch_key_name(uint16_t key)
{
    switch (key) {
    case FW_CFG_ACPI_TABLES:
        return "acpi_tables";
    case FW_CFG_SMBIOS_ENTRIES:
        return "smbios_entries";
    case FW_CFG_IRQ0_OVERRIDE:
        return "irq0_override";
    case FW_CFG_HPET:
        return "hpet";
    default:
        return NULL;
    }
}

// Value 0 is the node count, the next apic_id_limit values map an APIC ID to its node, and the
// rest are node memory sizes. With a limit of 4 and 2 nodes that is 7 values, 56 bytes: APIC ID 3
// sits at index 4, the sizes at 5 and 6.
uint64_t *x86_numa_fw_cfg(MachineState *ms, uint32_t apic_id_limit, size_t *len)
{
    int nodes = ms->numa_state ? ms->numa_state->num_nodes : 0;
    size_t n = 1 + (size_t)apic_id_limit + (size_t)nodes;
    uint64_t *v = g_new0(uint64_t, n);
    v[0] = GUINT64_TO_LE((uint64_t)nodes);
    const CPUArchIdList *cpus = MACHINE_GET_CLASS(ms)->possible_cpu_arch_ids(ms);
    for (int i = 0; i < cpus->len; i++) {
        uint64_t apic_id = cpus->cpus[i].arch_id;
        // A larger ID would write into the memory sizes or past the array.
        assert(apic_id < apic_id_limit);
        const CpuInstanceProperties *props = cpus->cpus[i].props;
        // A CPU without a node keeps the 0 from g_new0, which reads the same as node 0.
        if (props && props->has_node_id) {
            v[1 + apic_id] = GUINT64_TO_LE((uint64_t)props->node_id);
        }
    }
    for (int i = 0; i < nodes; i++) {
        v[1 + apic_id_limit + i] = GUINT64_TO_LE(ms->numa_state->nodes[i].node_mem);
    }
    *len = n * sizeof(uint64_t);
    return v;
}

FWCfgDevice *fw_cfg_arch_create(MachineState *ms, uint16_t boot_cpus, uint32_t apic_id_limit)
{
    FWCfgDevice *fw_cfg = fw_cfg_init_io_dma(FW_CFG_IO_BASE, &address_space_memory);
    fw_cfg_add_i16(fw_cfg, FW_CFG_NB_CPUS, boot_cpus);
    // This is the APIC ID limit, not a CPU count; it equals the length of the APIC ID map in the
    // NUMA item below.
    fw_cfg_add_i16(fw_cfg, FW_CFG_MAX_CPUS, (uint16_t)apic_id_limit);
    fw_cfg_add_i64(fw_cfg, FW_CFG_RAM_SIZE, ms->ram_size);
    size_t acpi_len;
    const uint8_t *acpi_blob = acpi_tables_blob(&acpi_len);
    if (acpi_blob) {
        fw_cfg_add_bytes(fw_cfg, FW_CFG_ACPI_TABLES, g_memdup2(acpi_blob, acpi_len), acpi_len);
    }
    uint32_t *irq0 = g_new(uint32_t, 1);
    *irq0 = GUINT32_TO_LE(1);
    fw_cfg_add_bytes(fw_cfg, FW_CFG_IRQ0_OVERRIDE, irq0, sizeof(*irq0));
    fw_cfg_add_bytes(fw_cfg, FW_CFG_HPET, &hpet_fw_cfg, sizeof(hpet_fw_cfg));
    size_t len;
    uint64_t *numa = x86_numa_fw_cfg(ms, apic_id_limit, &len);
    fw_cfg_add_bytes(fw_cfg, FW_CFG_NUMA, numa, len);
    return fw_cfg;
}

// ---------------------------------------------------------------------------
// SMBIOS and feature control

static X86Vcpu *first_cpu_of(MachineState *ms)
{
    const CPUArchIdList *cpus = MACHINE_GET_CLASS(ms)->possible_cpu_arch_ids(ms);
    // The first slot may have no CPU object. The SMBIOS code then leaves the CPUID values unset,
    // and the feature-control code adds no file.
    if (!cpus->len || !cpus->cpus[0].cpu) {
        return NULL;
    }
    return (X86Vcpu *)cpus->cpus[0].cpu;
}

void fw_cfg_build_smbios(PcMachine *pcms, FWCfgDevice *fw_cfg, SmbiosEntryPointType ep_type)
{
    MachineState *ms = MACHINE(pcms);
    PcMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    X86Vcpu *cpu = first_cpu_of(ms);

    if (pcmc->smbios_defaults) {
        smbios_set_defaults("YAVO", mc->desc, mc->name);
    }
    if (cpu) {
        uint32_t l1[4];
        cpu_x86_cpuid(cpu, 1, 0, l1);
        smbios_set_cpuid(l1[0], l1[3]);
    }
    Error *err = NULL;
    // The legacy form is a single blob under a numbered key and uses no memory map, so this path
    // returns without closing the e820 table.
    if (pcmc->smbios_legacy_mode) {
        size_t len;
        uint8_t *blob = smbios_get_table_legacy(&len, &err);
        if (!blob) {
            error_report_err(err);
            exit(1);
        }
        fw_cfg_add_bytes(fw_cfg, FW_CFG_SMBIOS_ENTRIES, blob, len);
        return;
    }
    int n = e820_get_table(NULL);
    // g_new0 gives null for a count of 0, so at least one element is allocated.
    g_autofree SmbiosPhysMemArea *areas = g_new0(SmbiosPhysMemArea, n ? n : 1);
    unsigned count = 0;
    for (int i = 0; i < n; i++) {
        // A failed lookup leaves the slot and the count alone, so the next RAM entry takes that
        // slot: RAM, reserved, RAM fills areas 0 and 1 and ends with a count of 2.
        if (e820_get_entry(i, E820_RAM, &areas[count].address, &areas[count].length)) {
            count++;
        }
    }
    uint8_t *tables, *anchor;
    size_t tables_len, anchor_len;
    if (!smbios_get_tables(ms, (int)ep_type, areas, count, &tables, &tables_len, &anchor,
                           &anchor_len, &err)) {
        error_report_err(err);
        exit(1);
    }
    if (anchor) {
        fw_cfg_add_file(fw_cfg, "etc/smbios/smbios-tables", tables, tables_len);
        fw_cfg_add_file(fw_cfg, "etc/smbios/smbios-anchor", anchor, anchor_len);
    }
}

uint64_t x86_feature_control_value(const uint32_t leaf1[4], const uint32_t leaf7[4],
                                   uint32_t max_leaf, uint64_t mcg_cap, bool hypervisor)
{
    uint64_t v = 0;
    // HYPERVISOR holds back only this VMX bit; the machine-check and SGX bits below do not depend
    // on it.
    if (!hypervisor && (leaf1[2] & (1u << 5))) {
        v |= 1 << 2;
    }
    if ((leaf1[3] & (1u << 7)) && (leaf1[3] & (1u << 14)) && (mcg_cap & (1ull << 27))) {
        v |= 1 << 20;
    }
    if (max_leaf >= 7) {
        if (leaf7[1] & (1u << 2)) {
            v |= 1 << 18;
        }
        if (leaf7[2] & (1u << 30)) {
            v |= 1 << 17;
        }
    }
    // Bit 0 locks the register and is added only beside a feature bit: VMX alone gives 4 | 1 = 5,
    // while no feature stays 0, which the caller takes as no file.
    return v ? v | 1 : 0;
}

void fw_cfg_build_feature_control(MachineState *ms, FWCfgDevice *fw_cfg)
{
    X86Vcpu *cpu = first_cpu_of(ms);
    if (!cpu) {
        return;
    }
    uint32_t l0[4], l1[4], l7[4] = {};
    cpu_x86_cpuid(cpu, 0, 0, l0);
    cpu_x86_cpuid(cpu, 1, 0, l1);
    // Below a maximum leaf of 7 the array keeps its zeros, and x86_feature_control_value ignores
    // it by the same test.
    if (l0[0] >= 7) {
        cpu_x86_cpuid(cpu, 7, 0, l7);
    }
    uint64_t v = x86_feature_control_value(l1, l7, l0[0], cpu->mcg_cap, x86_irqchip_in_kernel());
    if (!v) {
        return;
    }
    uint64_t *val = g_new(uint64_t, 1);
    *val = GUINT64_TO_LE(v);
    fw_cfg_add_file(fw_cfg, "etc/msr_feature_control", val, sizeof(*val));
}

void fw_cfg_add_acpi_dsdt(AmlNode *scope, void *fw_cfg)
{
    assert(fw_cfg_dma_enabled(fw_cfg));
    AmlNode *dev = aml_device("FWCF");
    aml_append(dev, aml_name_decl("_HID", aml_string("YAVO0002")));
    // In ACPI terms 0xB is present, enabled and functioning, but not shown in the user interface.
    aml_append(dev, aml_name_decl("_STA", aml_int(0xB)));
    AmlNode *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DEC16, FW_CFG_IO_BASE, FW_CFG_IO_BASE, 0x01, 0x0C));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(scope, dev);
}

// ---------------------------------------------------------------------------
// The machine's hooks

static void *hook_arch_create(MachineState *ms, uint16_t boot_cpus, uint32_t apic_id_limit)
{
    return fw_cfg_arch_create(ms, boot_cpus, apic_id_limit);
}
static void hook_modify_i16(void *fw_cfg, uint16_t key, uint16_t value)
{
    fw_cfg_modify_i16(FW_CFG(fw_cfg), key, value);
}
static void hook_add_file(void *fw_cfg, const char *name, void *data, size_t len)
{
    fw_cfg_add_file(FW_CFG(fw_cfg), name, data, len);
}
static void hook_machine_done_firmware(PcMachine *pcms)
{
    X86Machine *x86ms = X86_MACHINE(pcms);
    // Without an fw_cfg device the whole step is skipped, ACPI setup included.
    if (!x86ms->fw_cfg) {
        return;
    }
    FWCfgDevice *fw_cfg = FW_CFG(x86ms->fw_cfg);
    pci_bus_add_fw_cfg_extra_pci_roots(fw_cfg, pcms->pcibus, &error_abort);
    acpi_setup(pcms);
    // Outside legacy mode this closes the e820 table, and the next call closes it in either case,
    // so RAM and reserved ranges must have been added by now.
    fw_cfg_build_smbios(pcms, fw_cfg, pcms->smbios_entry_point_type);
    fw_cfg_add_e820(fw_cfg);
    fw_cfg_build_feature_control(MACHINE(pcms), fw_cfg);
}

// "rtc-reset-reinjection": the machine's RTC forgets the interrupts it
// still owes the guest. A machine without an RTC has nothing to forget.
void ymp_rtc_reset_reinjection(Error **)
{
    Object *m = OBJECT(current_machine);
    X86Machine *x86ms = m ? (X86Machine *)object_dynamic_cast(m, TYPE_X86_MACHINE) : nullptr;
    // The pointer is null both when no machine exists and when the machine is not an x86 one; the
    // command then does nothing and reports no error.
    if (x86ms && x86ms->rtc) {
        rtc_reset_reinjection(MC146818_RTC(x86ms->rtc));
    }
}

void x86_firmware_hooks_install(void)
{
    x86_fw_cfg_hooks.arch_create = hook_arch_create;
    x86_fw_cfg_hooks.modify_i16 = hook_modify_i16;
    x86_fw_cfg_hooks.add_file = hook_add_file;
    pc_board_hooks.e820_add_entry = e820_add_entry;
    pc_board_hooks.load_linux = x86_load_linux;
    pc_board_hooks.machine_done_firmware = hook_machine_done_firmware;
    fw_cfg_arch_key_name_hook = fw_cfg_arch_key_name;
}

// Registers the function to run with the type initialisers, so the hooks are filled without a
// direct call from the board code.
type_init(x86_firmware_hooks_install)
