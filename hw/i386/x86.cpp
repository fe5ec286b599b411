// The x86 machine base: properties, APIC IDs and the possible-CPU list,
// and the interrupt glue between the i8259, the local APICs and the CPUs.
#include "hw/i386/x86.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "accel/tcg/tcg-all.h"
#include "hw/core/cpu.h"
#include "hw/core/nmi.h"
#include "hw/i386/x86-trace.h"
#include "hw/intc/apic.h"
#include "hw/intc/i8259.h"
#include "system/cpus.h"
#include "system/ytest.h"
#include "target/i386/apic-common.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/whpx-accel.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"

static bool x86_apic_accept_pic_intr(LocalApic *s)
{
    return apic_accept_pic_intr(s) > 0;
}

X86ApicHooks x86_apic_hooks = {
    .accept_pic_intr = x86_apic_accept_pic_intr,
    .deliver_pic_intr = apic_deliver_pic_intr,
    .get_interrupt = apic_get_interrupt,
    .set_max_apic_id = apic_set_max_apic_id,
};
X86RtcHooks x86_rtc_hooks;
X86FwCfgHooks x86_fw_cfg_hooks;

bool x86_irqchip_in_kernel(void)
{
    // The hypervisor runs the local APICs when it was allowed to and can.
    return whpx_allowed && whpx_irqchip_in_kernel;
}

// ---------------------------------------------------------------------------
// APIC IDs

uint32_t apicid_bitwidth_for_count(uint32_t count)
{
    g_assert(count >= 1);
    count -= 1;
    return count ? 32 - __builtin_clz(count) : 0;
}

uint32_t apicid_core_offset(const X86CpuTopoInfo *topo)
{
    return apicid_bitwidth_for_count(topo->threads_per_core);
}

uint32_t apicid_module_offset(const X86CpuTopoInfo *topo)
{
    return apicid_core_offset(topo) + apicid_bitwidth_for_count(topo->cores_per_module);
}

uint32_t apicid_die_offset(const X86CpuTopoInfo *topo)
{
    return apicid_module_offset(topo) + apicid_bitwidth_for_count(topo->modules_per_die);
}

uint32_t apicid_pkg_offset(const X86CpuTopoInfo *topo)
{
    return apicid_die_offset(topo) + apicid_bitwidth_for_count(topo->dies_per_pkg);
}

void init_topo_info(X86CpuTopoInfo *topo, const X86Machine *x86ms)
{
    const MachineState *ms = &x86ms->parent_obj;
    topo->dies_per_pkg = ms->smp.dies;
    topo->modules_per_die = ms->smp.modules;
    topo->cores_per_module = ms->smp.cores;
    topo->threads_per_core = ms->smp.threads;
}

uint32_t x86_apicid_from_topo_ids(const X86CpuTopoInfo *topo, const X86CpuTopoIds *ids)
{
    return (ids->pkg_id << apicid_pkg_offset(topo)) | (ids->die_id << apicid_die_offset(topo)) |
           (ids->module_id << apicid_module_offset(topo)) |
           (ids->core_id << apicid_core_offset(topo)) | ids->smt_id;
}

void x86_topo_ids_from_idx(const X86CpuTopoInfo *topo, unsigned cpu_index, X86CpuTopoIds *ids)
{
    uint32_t T = topo->threads_per_core, C = topo->cores_per_module;
    uint32_t M = topo->modules_per_die, D = topo->dies_per_pkg;
    ids->smt_id = cpu_index % T;
    ids->core_id = cpu_index / T % C;
    ids->module_id = cpu_index / (T * C) % M;
    ids->die_id = cpu_index / (T * C * M) % D;
    ids->pkg_id = cpu_index / (T * C * M * D);
}

static uint32_t field_mask(uint32_t width)
{
    return width >= 32 ? ~0u : (1u << width) - 1;
}

void x86_topo_ids_from_apicid(uint32_t apicid, const X86CpuTopoInfo *topo, X86CpuTopoIds *ids)
{
    ids->smt_id = apicid & field_mask(apicid_core_offset(topo));
    ids->core_id = (apicid >> apicid_core_offset(topo)) &
                   field_mask(apicid_bitwidth_for_count(topo->cores_per_module));
    ids->module_id = (apicid >> apicid_module_offset(topo)) &
                     field_mask(apicid_bitwidth_for_count(topo->modules_per_die));
    ids->die_id = (apicid >> apicid_die_offset(topo)) &
                  field_mask(apicid_bitwidth_for_count(topo->dies_per_pkg));
    ids->pkg_id = apicid >> apicid_pkg_offset(topo);
}

uint32_t x86_cpu_apic_id_from_index(X86Machine *x86ms, unsigned cpu_index)
{
    X86CpuTopoInfo topo;
    X86CpuTopoIds ids;
    init_topo_info(&topo, x86ms);
    x86_topo_ids_from_idx(&topo, cpu_index, &ids);
    return x86_apicid_from_topo_ids(&topo, &ids);
}

// ---------------------------------------------------------------------------
// Possible CPUs

const CPUArchIdList *x86_possible_cpu_arch_ids(MachineState *ms)
{
    X86Machine *x86ms = X86_MACHINE(ms);
    unsigned max_cpus = ms->smp.max_cpus;

    if (ms->possible_cpus) {
        g_assert(ms->possible_cpus->len == (int)max_cpus);
        return ms->possible_cpus;
    }
    ms->possible_cpus = (CPUArchIdList *)g_malloc0(sizeof(CPUArchIdList) +
                                                   sizeof(CPUArchId) * max_cpus);
    ms->possible_cpus->len = (int)max_cpus;
    X86CpuTopoInfo topo;
    init_topo_info(&topo, x86ms);
    for (unsigned i = 0; i < max_cpus; i++) {
        CPUArchId *slot = &ms->possible_cpus->cpus[i];
        X86CpuTopoIds ids;
        slot->type = ms->cpu_type;
        slot->vcpus_count = 1;
        slot->arch_id = x86_cpu_apic_id_from_index(x86ms, i);
        slot->props = g_new0(CpuInstanceProperties, 1);
        x86_topo_ids_from_apicid((uint32_t)slot->arch_id, &topo, &ids);
        slot->props->has_socket_id = true;
        slot->props->socket_id = ids.pkg_id;
        if (ms->smp.dies > 1) {
            slot->props->has_die_id = true;
            slot->props->die_id = ids.die_id;
        }
        if (ms->smp.modules > 1) {
            slot->props->has_module_id = true;
            slot->props->module_id = ids.module_id;
        }
        slot->props->has_core_id = true;
        slot->props->core_id = ids.core_id;
        slot->props->has_thread_id = true;
        slot->props->thread_id = ids.smt_id;
    }
    return ms->possible_cpus;
}

CpuInstanceProperties x86_cpu_index_to_props(MachineState *ms, unsigned cpu_index)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    const CPUArchIdList *possible_cpus = mc->possible_cpu_arch_ids(ms);
    g_assert(cpu_index < (unsigned)possible_cpus->len);
    return *possible_cpus->cpus[cpu_index].props;
}

int64_t x86_get_default_cpu_node_id(const MachineState *ms, int idx)
{
    g_assert(ms->possible_cpus);
    g_assert(idx < ms->possible_cpus->len);
    X86CpuTopoInfo topo;
    X86CpuTopoIds ids;
    init_topo_info(&topo, X86_MACHINE(ms));
    x86_topo_ids_from_apicid((uint32_t)ms->possible_cpus->cpus[idx].arch_id, &topo, &ids);
    return ids.pkg_id % (uint32_t)ms->numa_state->num_nodes;
}

// ---------------------------------------------------------------------------
// Switches

bool x86_machine_is_smm_enabled(const X86Machine *x86ms)
{
    if (x86ms->smm == ON_OFF_AUTO_OFF) {
        return false;
    }
    if (tcg_allowed || ytest_allowed) {
        return true;
    }
    if (x86ms->smm == ON_OFF_AUTO_ON) {
        error_report("System Management Mode not supported by this hypervisor.");
        exit(1);
    }
    return false;
}

bool x86_machine_is_acpi_enabled(const X86Machine *x86ms)
{
    return x86ms->acpi != ON_OFF_AUTO_OFF;
}

// ---------------------------------------------------------------------------
// Interrupts

static LocalApic *cpu_apic(CPUState *cs)
{
    return X86_CPU(cs)->apic_state;
}

static void pic_irq_request(void *opaque, int irq, int level)
{
    CPUState *cs = first_cpu;
    trace_x86_pic_interrupt(irq, level);
    if (!cs) {
        return;
    }
    if (cpu_is_apic_enabled(cpu_apic(cs)) && !x86_irqchip_in_kernel() &&
        x86_apic_hooks.accept_pic_intr && x86_apic_hooks.deliver_pic_intr) {
        CPU_FOREACH(cs) {
            LocalApic *apic = cpu_apic(cs);
            if (apic && x86_apic_hooks.accept_pic_intr(apic)) {
                x86_apic_hooks.deliver_pic_intr(apic, level);
            }
        }
    } else if (level) {
        cpu_interrupt(cs, CPU_INTERRUPT_HARD);
    } else {
        cpu_reset_interrupt(cs, CPU_INTERRUPT_HARD);
    }
}

yavo_irq x86_allocate_cpu_irq(void)
{
    return yavo_allocate_irq(pic_irq_request, NULL, 0);
}

int cpu_get_pic_interrupt(X86Vcpu *cpu)
{
    LocalApic *apic = cpu->apic_state;
    if (!x86_irqchip_in_kernel() && apic) {
        int intno = x86_apic_hooks.get_interrupt ? x86_apic_hooks.get_interrupt(apic) : -1;
        if (intno >= 0) {
            return intno;
        }
        if (x86_apic_hooks.accept_pic_intr && !x86_apic_hooks.accept_pic_intr(apic)) {
            return -1;
        }
    }
    if (!isa_pic) {
        return -1;
    }
    return pic_read_irq(isa_pic);
}

uint64_t cpu_get_tsc(X86Vcpu *cpu)
{
    (void)cpu;
    return (uint64_t)cpus_get_elapsed_ticks();
}

DeviceState *cpu_get_current_apic(void)
{
    if (current_cpu) {
        return (DeviceState *)X86_CPU(current_cpu)->apic_state;
    }
    return NULL;
}

static int sys_get_pic_interrupt(X86Vcpu *cpu)
{
    return cpu_get_pic_interrupt(cpu);
}

static uint64_t sys_get_tsc(void)
{
    return cpu_get_tsc(NULL);
}

// The translator reaches the vCPU's emulated local APIC.
static uint8_t sys_get_apic_tpr(X86Vcpu *cpu)
{
    return cpu_get_apic_tpr(cpu->apic_state);
}

static void sys_set_apic_tpr(X86Vcpu *cpu, uint8_t tpr)
{
    cpu_set_apic_tpr(cpu->apic_state, tpr);
}

static uint64_t sys_get_apic_base(X86Vcpu *cpu)
{
    return cpu_get_apic_base(cpu->apic_state);
}

static int sys_set_apic_base(X86Vcpu *cpu, uint64_t value)
{
    return cpu_set_apic_base(cpu->apic_state, value);
}

static int sys_apic_msr_read(X86Vcpu *cpu, int index, uint64_t *value)
{
    return apic_msr_read(cpu->apic_state, index, value);
}

static int sys_apic_msr_write(X86Vcpu *cpu, int index, uint64_t value)
{
    return apic_msr_write(cpu->apic_state, index, value);
}

static void sys_apic_poll_irq(X86Vcpu *cpu)
{
    if (cpu->apic_state) {
        apic_poll_irq(cpu->apic_state);
    }
}

static void sys_do_sipi(X86Vcpu *cpu)
{
    if (cpu->apic_state) {
        apic_sipi(cpu->apic_state);
    }
}

static void x86_nmi(NMI *n, int cpu_index, Error **errp)
{
    CPUState *cs;
    CPU_FOREACH(cs) {
        LocalApic *apic = cpu_apic(cs);
        if (cpu_is_apic_enabled(apic)) {
            apic_deliver_nmi(apic);
        } else {
            cpu_interrupt(cs, CPU_INTERRUPT_NMI);
        }
    }
}

// ---------------------------------------------------------------------------
// Properties

static void x86_machine_get_onoffauto(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    OnOffAuto *field = (OnOffAuto *)((char *)obj + (ptrdiff_t)opaque);
    OnOffAuto value = *field;
    visit_type_OnOffAuto(v, name, &value, errp);
}

static void x86_machine_set_onoffauto(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    OnOffAuto *field = (OnOffAuto *)((char *)obj + (ptrdiff_t)opaque);
    visit_type_OnOffAuto(v, name, field, errp);
}

static char *x86_machine_get_oem_id(Object *obj, Error **errp)
{
    return g_strdup(X86_MACHINE(obj)->oem_id);
}

static void x86_machine_set_oem_id(Object *obj, const char *value, Error **errp)
{
    X86Machine *x86ms = X86_MACHINE(obj);
    if (strlen(value) > X86_ACPI_OEM_ID_SIZE) {
        error_setg(errp, "User specified x-oem-id value is bigger than 6 bytes in size");
        return;
    }
    strncpy(x86ms->oem_id, value, X86_ACPI_OEM_ID_SIZE);
}

static char *x86_machine_get_oem_table_id(Object *obj, Error **errp)
{
    return g_strdup(X86_MACHINE(obj)->oem_table_id);
}

static void x86_machine_set_oem_table_id(Object *obj, const char *value, Error **errp)
{
    X86Machine *x86ms = X86_MACHINE(obj);
    if (strlen(value) > X86_ACPI_OEM_TABLE_ID_SIZE) {
        error_setg(errp, "User specified x-oem-table-id value is bigger than 8 bytes in size");
        return;
    }
    strncpy(x86ms->oem_table_id, value, X86_ACPI_OEM_TABLE_ID_SIZE);
}

static void x86_machine_get_bus_lock_ratelimit(Object *obj, Visitor *v, const char *name,
                                               void *opaque, Error **errp)
{
    uint64_t value = X86_MACHINE(obj)->bus_lock_ratelimit;
    visit_type_uint64(v, name, &value, errp);
}

static void x86_machine_set_bus_lock_ratelimit(Object *obj, Visitor *v, const char *name,
                                               void *opaque, Error **errp)
{
    uint64_t value;
    if (visit_type_uint64(v, name, &value, errp)) {
        X86_MACHINE(obj)->bus_lock_ratelimit = value;
    }
}

static void x86_machine_get_sgx_epc(Object *obj, Visitor *v, const char *name, void *opaque,
                                    Error **errp)
{
    SgxEPCList *list = X86_MACHINE(obj)->sgx_epc_list;
    visit_type_SgxEPCList(v, name, &list, errp);
}

static void x86_machine_set_sgx_epc(Object *obj, Visitor *v, const char *name, void *opaque,
                                    Error **errp)
{
    X86Machine *x86ms = X86_MACHINE(obj);
    SgxEPCList *list = NULL;
    if (!visit_type_SgxEPCList(v, name, &list, errp)) {
        return;
    }
    yapi_free_SgxEPCList(x86ms->sgx_epc_list);
    x86ms->sgx_epc_list = list;
}

static void x86_machine_initfn(Object *obj)
{
    X86Machine *x86ms = X86_MACHINE(obj);
    x86ms->smm = ON_OFF_AUTO_AUTO;
    x86ms->acpi = ON_OFF_AUTO_AUTO;
    x86ms->pit = ON_OFF_AUTO_AUTO;
    x86ms->pic = ON_OFF_AUTO_AUTO;
    x86ms->pci_irq_mask = 0xE20;
    x86ms->oem_id = g_strndup(X86_DEFAULT_OEM_ID, X86_ACPI_OEM_ID_SIZE);
    x86ms->oem_table_id = g_strndup(X86_DEFAULT_OEM_TABLE_ID, X86_ACPI_OEM_TABLE_ID_SIZE);
    x86ms->bus_lock_ratelimit = 0;
    x86ms->above_4g_mem_start = 4ull * 1024 * 1024 * 1024;

    // The translator asks the board for external interrupt vectors and the
    // time-stamp counter.
    x86_sys_machine_ops.get_pic_interrupt = sys_get_pic_interrupt;
    x86_sys_machine_ops.get_tsc = sys_get_tsc;
    x86_sys_machine_ops.get_apic_tpr = sys_get_apic_tpr;
    x86_sys_machine_ops.set_apic_tpr = sys_set_apic_tpr;
    x86_sys_machine_ops.get_apic_base = sys_get_apic_base;
    x86_sys_machine_ops.set_apic_base = sys_set_apic_base;
    x86_sys_machine_ops.apic_msr_read = sys_apic_msr_read;
    x86_sys_machine_ops.apic_msr_write = sys_apic_msr_write;
    x86_sys_machine_ops.apic_poll_irq = sys_apic_poll_irq;
    x86_sys_machine_ops.do_sipi = sys_do_sipi;
}

static void x86_machine_finalize(Object *obj)
{
    X86Machine *x86ms = X86_MACHINE(obj);
    g_free(x86ms->oem_id);
    g_free(x86ms->oem_table_id);
    yapi_free_SgxEPCList(x86ms->sgx_epc_list);
    x86ms->oem_id = x86ms->oem_table_id = NULL;
    x86ms->sgx_epc_list = NULL;
}

static void add_onoffauto(ObjectClass *oc, const char *name, ptrdiff_t offset, const char *desc)
{
    object_class_property_add(oc, name, "OnOffAuto", x86_machine_get_onoffauto,
                              x86_machine_set_onoffauto, NULL, (void *)offset);
    object_class_property_set_description(oc, name, desc);
}

static void x86_machine_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    X86MachineClass *x86mc = X86_MACHINE_CLASS(oc);
    NMIClass *nc = OBJECT_CLASS_CHECK(NMIClass, oc, TYPE_NMI);

    mc->cpu_index_to_props = x86_cpu_index_to_props;
    mc->default_cpu_node_id = x86_get_default_cpu_node_id;
    mc->possible_cpu_arch_ids = x86_possible_cpu_arch_ids;
    x86mc->apic_xrupt_override = false;
    nc->nmi_monitor_handler = x86_nmi;

    add_onoffauto(oc, "smm", offsetof(X86Machine, smm), "Enable SMM");
    add_onoffauto(oc, "acpi", offsetof(X86Machine, acpi), "Enable ACPI");
    add_onoffauto(oc, "pit", offsetof(X86Machine, pit), "Enable i8254 PIT");
    add_onoffauto(oc, "pic", offsetof(X86Machine, pic), "Enable i8259 PIC");

    object_class_property_add_str(oc, "x-oem-id", x86_machine_get_oem_id, x86_machine_set_oem_id);
    object_class_property_set_description(oc, "x-oem-id",
                                          "Override the default value of field OEMID in ACPI "
                                          "table header.The string may be up to 6 bytes in size");
    object_class_property_add_str(oc, "x-oem-table-id", x86_machine_get_oem_table_id,
                                  x86_machine_set_oem_table_id);
    object_class_property_set_description(oc, "x-oem-table-id",
                                          "Override the default value of field OEM Table ID in "
                                          "ACPI table header.The string may be up to 8 bytes in "
                                          "size");
    object_class_property_add(oc, "bus-lock-ratelimit", "uint64_t",
                              x86_machine_get_bus_lock_ratelimit,
                              x86_machine_set_bus_lock_ratelimit, NULL, NULL);
    object_class_property_set_description(oc, "bus-lock-ratelimit",
                                          "Set the ratelimit for the bus locks acquired in VMs");
    object_class_property_add(oc, "sgx-epc", "SgxEPC", x86_machine_get_sgx_epc,
                              x86_machine_set_sgx_epc, NULL, NULL);
    object_class_property_set_description(oc, "sgx-epc", "SGX EPC device");
}

static const InterfaceRef x86_machine_interfaces[] = {
    {TYPE_NMI},
    {},
};

static const TypeDescriptor x86_machine_info = {
    .name = TYPE_X86_MACHINE,
    .parent = TYPE_MACHINE,
    .instance_size = sizeof(X86Machine),
    .instance_init = x86_machine_initfn,
    .instance_finalize = x86_machine_finalize,
    .abstract = true,
    .class_size = sizeof(X86MachineClass),
    .class_init = x86_machine_class_init,
    .interfaces = x86_machine_interfaces,
};

static void x86_machine_register_types(void)
{
    type_register_static(&x86_machine_info);
}

type_init(x86_machine_register_types)

// ---------------------------------------------------------------------------
// Trace group

TRACE_EVENT_DEFINE(x86_pic_interrupt, true)
TRACE_EVENT_DEFINE(port92_read, true)
TRACE_EVENT_DEFINE(port92_write, true)

static TraceEvent *x86_trace_events[] = {
    &_TRACE_x86_pic_interrupt_EVENT,
    &_TRACE_port92_read_EVENT,
    &_TRACE_port92_write_EVENT,
    nullptr,
};

static void trace_x86_register_events(void)
{
    trace_event_register_group(x86_trace_events);
}

trace_init(trace_x86_register_events)
