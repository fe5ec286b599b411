// Machine query commands and NMI delivery.
#include <glib.h>
#include <string.h>

#include "hw/core/cpu.h"
#include "hw/core/loader.h"
#include "hw/core/machine.h"
#include "hw/core/nmi.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "system/runstate.h"
#include "util/uuid.h"
#include "yapi/yapi-commands-accelerator.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-types-accelerator.h"
#include "yapi/yapi-types-common.h"
#include "yapi/yapi-types-machine.h"

MachineQueryHooks machine_query_hooks;

static CpuInstanceProperties *copy_props(const CpuInstanceProperties *p)
{
    CpuInstanceProperties *c = g_new(CpuInstanceProperties, 1);
    *c = *p;
    return c;
}

MachineInfoList *ymp_query_machines(bool has_compat_props, bool compat_props, Error **errp)
{
    GSList *machines = object_class_get_list(TYPE_MACHINE, false);
    MachineInfoList *mach_list = NULL;
    for (GSList *el = machines; el; el = el->next) {
        MachineClass *mc = MACHINE_CLASS(el->data);
        MachineInfo *info = g_new0(MachineInfo, 1);
        if (mc->is_default) {
            info->has_is_default = true;
            info->is_default = true;
        }
        info->alias = g_strdup(mc->alias);
        info->name = g_strdup(mc->name);
        info->cpu_max = !mc->max_cpus ? 1 : mc->max_cpus;
        info->hotpluggable_cpus = mc->hotpluggable_cpus;
        info->numa_mem_supported = mc->numa_mem_supported;
        info->deprecated = !!mc->deprecation_reason;
        info->acpi = !!object_class_property_find(OBJECT_CLASS(mc), "acpi");
        const char *default_cpu_type = machine_class_default_cpu_type(mc);
        info->default_cpu_type = g_strdup(default_cpu_type);
        info->default_ram_id = g_strdup(mc->default_ram_id);
        if (has_compat_props && compat_props && mc->compat_props) {
            info->has_compat_props = true;
            CompatPropertyList **tail = &info->compat_props;
            for (guint i = 0; i < mc->compat_props->len; i++) {
                GlobalProperty *gp = (GlobalProperty *)g_ptr_array_index(mc->compat_props, i);
                CompatProperty *cp = g_new0(CompatProperty, 1);
                cp->yom_type = g_strdup(gp->driver);
                cp->property = g_strdup(gp->property);
                cp->value = g_strdup(gp->value);
                CompatPropertyList *node = g_new0(CompatPropertyList, 1);
                node->value = cp;
                *tail = node;
                tail = &node->next;
            }
        }
        MachineInfoList *node = g_new0(MachineInfoList, 1);
        node->value = info;
        node->next = mach_list;
        mach_list = node;
    }
    g_slist_free(machines);
    return mach_list;
}

YavoTargetInfo *ymp_query_target(Error **errp)
{
    YavoTargetInfo *info = g_new0(YavoTargetInfo, 1);
    info->arch = (SysEmuTarget)target_arch();
    return info;
}

CpuInfoFastList *ymp_query_cpus_fast(Error **errp)
{
    MachineState *ms = current_machine;
    MachineClass *mc = ms ? MACHINE_GET_CLASS(ms) : NULL;
    CpuInfoFastList *head = NULL, **tail = &head;
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        CpuInfoFast *value = g_new0(CpuInfoFast, 1);
        value->cpu_index = cpu->cpu_index;
        value->yom_type = g_strdup(object_get_typename(OBJECT(cpu)));
        value->yom_path = object_get_canonical_path(OBJECT(cpu));
        value->thread_id = cpu->thread_id;
        if (mc && mc->cpu_index_to_props) {
            CpuInstanceProperties p = mc->cpu_index_to_props(ms, cpu->cpu_index);
            value->props = copy_props(&p);
        }
        value->target = (SysEmuTarget)target_arch();
        if (machine_query_hooks.cpu_query_extra) {
            machine_query_hooks.cpu_query_extra(cpu, value);
        }
        CpuInfoFastList *node = g_new0(CpuInfoFastList, 1);
        node->value = value;
        *tail = node;
        tail = &node->next;
    }
    return head;
}

HotpluggableCPUList *machine_query_hotpluggable_cpus(MachineState *machine)
{
    MachineClass *mc = MACHINE_GET_CLASS(machine);
    HotpluggableCPUList *head = NULL;
    const CPUArchIdList *arch_ids = mc->possible_cpu_arch_ids(machine);
    for (int i = 0; i < arch_ids->len; i++) {
        HotpluggableCPU *cpu_item = g_new0(HotpluggableCPU, 1);
        cpu_item->type = g_strdup(arch_ids->cpus[i].type);
        cpu_item->vcpus_count = arch_ids->cpus[i].vcpus_count;
        cpu_item->props = copy_props(arch_ids->cpus[i].props);
        if (arch_ids->cpus[i].cpu) {
            cpu_item->yom_path = object_get_canonical_path(OBJECT(arch_ids->cpus[i].cpu));
        }
        HotpluggableCPUList *node = g_new0(HotpluggableCPUList, 1);
        node->value = cpu_item;
        node->next = head;
        head = node;
    }
    return head;
}

HotpluggableCPUList *ymp_query_hotpluggable_cpus(Error **errp)
{
    MachineState *ms = current_machine;
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    if (!mc->hotpluggable_cpus) {
        error_setg(errp, "machine does not support hot-plugging CPUs");
        return NULL;
    }
    return machine_query_hotpluggable_cpus(ms);
}

void ymp_set_numa_node(NumaOptions *cmd, Error **errp)
{
    if (phase_check(PHASE_MACHINE_INITIALIZED)) {
        error_setg(errp, "The command is permitted only before the machine has been created");
        return;
    }
    set_numa_options(current_machine, cmd, errp);
}

static int query_memdev(Object *obj, void *opaque)
{
    MemdevList **list = (MemdevList **)opaque;
    if (!object_dynamic_cast(obj, TYPE_MEMORY_BACKEND)) {
        return 0;
    }
    Memdev *m = g_new0(Memdev, 1);
    m->id = g_strdup(object_get_canonical_path_component(obj));
    m->size = object_property_get_uint(obj, "size", &error_abort);
    m->merge = object_property_get_bool(obj, "merge", &error_abort);
    m->dump = object_property_get_bool(obj, "dump", &error_abort);
    m->prealloc = object_property_get_bool(obj, "prealloc", &error_abort);
    m->share = object_property_get_bool(obj, "share", &error_abort);
    if (object_property_find(obj, "reserve")) {
        m->has_reserve = true;
        m->reserve = object_property_get_bool(obj, "reserve", &error_abort);
    }
    m->policy = (HostMemPolicy)object_property_get_enum(obj, "policy", "HostMemPolicy",
                                                         &error_abort);
    MemdevList *node = g_new0(MemdevList, 1);
    node->value = m;
    node->next = *list;
    *list = node;
    return 0;
}

MemdevList *ymp_query_memdev(Error **errp)
{
    MemdevList *list = NULL;
    object_child_foreach(object_get_objects_root(), query_memdev, &list);
    return list;
}

HumanReadableText *ymp_x_query_numa(Error **errp)
{
    GString *buf = g_string_new("");
    MachineState *ms = current_machine;
    NumaState *numa = ms ? ms->numa_state : NULL;
    int nodes = numa ? numa->num_nodes : 0;
    g_string_append_printf(buf, "%d nodes\n", nodes);
    if (!numa || !nodes) {
        return human_readable_text_from_str(buf);
    }
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    const CPUArchIdList *cpus = mc->possible_cpu_arch_ids ? mc->possible_cpu_arch_ids(ms) : NULL;
    NodeMemSummary *node_mem = g_new0(NodeMemSummary, nodes);
    query_numa_node_mem(node_mem, ms);
    for (int i = 0; i < nodes; i++) {
        g_string_append_printf(buf, "node %d cpus:", i);
        for (int c = 0; cpus && c < cpus->len; c++) {
            const CpuInstanceProperties *p = cpus->cpus[c].props;
            if (p->has_node_id && p->node_id == i) {
                g_string_append_printf(buf, " %lli", (long long)c);
            }
        }
        g_string_append_printf(buf, "\n");
        g_string_append_printf(buf, "node %d size: %lld MB\n", i, (long long)(node_mem[i].node_mem >> 20));
        g_string_append_printf(buf, "node %d plugged: %lld MB\n", i, (long long)(node_mem[i].plugged_mem >> 20));
    }
    g_free(node_mem);
    return human_readable_text_from_str(buf);
}

HumanReadableText *ymp_x_query_roms(Error **errp)
{
    char *text = rom_query_text();
    GString *buf = g_string_new(text);
    g_free(text);
    return human_readable_text_from_str(buf);
}

MemoryInfo *ymp_query_memory_size_summary(Error **errp)
{
    MemoryInfo *mem_info = g_new0(MemoryInfo, 1);
    mem_info->base_memory = current_machine->ram_size;
    if (machine_query_hooks.plugged_memory) {
        int64_t plugged = machine_query_hooks.plugged_memory();
        if (plugged != -1) {
            mem_info->has_plugged_memory = true;
            mem_info->plugged_memory = (uint64_t)plugged;
        }
    }
    return mem_info;
}

GuidInfo *ymp_query_vm_generation_id(Error **errp)
{
    Object *obj = object_resolve_path_type("", "vmgenid", NULL);
    if (!obj) {
        error_setg(errp, "VM Generation ID device not found");
        return NULL;
    }
    GuidInfo *info = g_new0(GuidInfo, 1);
    info->guid = object_property_get_str(obj, "guid", errp);
    if (!info->guid) {
        g_free(info);
        return NULL;
    }
    return info;
}

// ---------------------------------------------------------------------------
// Accelerators, UUID, wake-up, memory devices, storage keys

YavoUUID yavo_uuid;
bool yavo_uuid_set;

// The accelerator class of a name ("tcg" -> "tcg-accel"), if there is one.
static ObjectClass *accel_class_named(const char *name)
{
    char *type = g_strdup_printf("%s-accel", name);
    ObjectClass *oc = module_object_class_by_name(type);
    g_free(type);
    return oc && object_class_dynamic_cast(oc, "accel") ? oc : NULL;
}

static ObjectClass *current_accel_class(void)
{
    return current_machine && current_machine->accelerator ? object_get_class(current_machine->accelerator)
                                                           : NULL;
}

KvmInfo *ymp_query_kvm(Error **errp)
{
    KvmInfo *info = g_new0(KvmInfo, 1);
    ObjectClass *kvm = accel_class_named("kvm");
    info->present = kvm != NULL;
    info->enabled = kvm && current_accel_class() == kvm;
    return info;
}

AcceleratorInfo *ymp_query_accelerators(Error **errp)
{
    AcceleratorInfo *info = g_new0(AcceleratorInfo, 1);
    ObjectClass *cur = current_accel_class();
    for (int i = ACCELERATOR__MAX - 1; i >= 0; i--) {
        ObjectClass *oc = accel_class_named(Accelerator_lookup.array[i]);
        if (!oc) {
            continue;
        }
        AcceleratorList *node = g_new0(AcceleratorList, 1);
        node->value = (Accelerator)i;
        node->next = info->present;
        info->present = node;
        if (oc == cur) {
            info->enabled = (Accelerator)i;
        }
    }
    return info;
}

UuidInfo *ymp_query_uuid(Error **errp)
{
    UuidInfo *info = g_new0(UuidInfo, 1);
    info->UUID = yavo_uuid_unparse_strdup(&yavo_uuid);
    return info;
}

void ymp_system_wakeup(Error **errp)
{
    if (!yavo_wakeup_suspend_enabled()) {
        error_setg(errp, "wake-up from suspend is not supported by this guest");
        return;
    }
    yavo_system_wakeup_request(WAKEUP_REASON_OTHER, errp);
}

void ymp_dump_skeys(const char *filename, Error **errp)
{
    // Only machines with storage keys have the dump interface; no machine
    // of this x86-64 engine has them.
    (void)filename;
    error_setg(errp, "Storage keys information not available for this architecture");
}

// ---------------------------------------------------------------------------
// NMI

typedef struct NMIState {
    int cpu_index;
    Error *err;
    bool handled;
} NMIState;

static int nmi_children(Object *o, NMIState *ns);

static int do_nmi(Object *o, void *opaque)
{
    NMIState *ns = (NMIState *)opaque;
    NMIState *ninfo = ns;
    if (object_dynamic_cast(o, TYPE_NMI)) {
        NMIClass *nc = NMI_GET_CLASS(o);
        ninfo->handled = true;
        nc->nmi_monitor_handler(NMI(o), ninfo->cpu_index, &ninfo->err);
        if (ninfo->err) {
            return -1;
        }
    }
    return nmi_children(o, ninfo);
}

static int nmi_children(Object *o, NMIState *ns)
{
    return object_child_foreach(o, do_nmi, ns);
}

void nmi_monitor_handle(int cpu_index, Error **errp)
{
    NMIState ns = {cpu_index, NULL, false};
    nmi_children(object_get_root(), &ns);
    if (ns.err) {
        error_propagate(errp, ns.err);
    } else if (!ns.handled) {
        error_setg(errp, "machine does not provide NMIs");
    }
}

void ymp_inject_nmi(Error **errp)
{
    int cpu_index = machine_query_hooks.monitor_cpu_index ? machine_query_hooks.monitor_cpu_index()
                                                          : 0;
    nmi_monitor_handle(cpu_index, errp);
}

static const TypeDescriptor nmi_info = {
    .name = TYPE_NMI,
    .parent = TYPE_INTERFACE,
    .class_size = sizeof(NMIClass),
};

static void nmi_register_types(void)
{
    type_register_static(&nmi_info);
}

type_init(nmi_register_types)

// ---------------------------------------------------------------------------
// Interrupt statistics

static int query_irq_one(Object *obj, void *opaque)
{
    GString *buf = (GString *)opaque;
    if (object_dynamic_cast(obj, TYPE_INTERRUPT_STATS_PROVIDER)) {
        InterruptStatsProviderClass *k = OBJECT_GET_CLASS(InterruptStatsProviderClass, obj,
                                                          TYPE_INTERRUPT_STATS_PROVIDER);
        InterruptStatsProvider *intc = (InterruptStatsProvider *)obj;
        uint64_t *irq_counts = NULL;
        unsigned int nb_irqs = 0;
        if (k->get_statistics && k->get_statistics(intc, &irq_counts, &nb_irqs)) {
            if (nb_irqs > 0) {
                g_string_append_printf(buf, "IRQ statistics for %s:\n", object_get_typename(obj));
                for (unsigned int i = 0; i < nb_irqs; i++) {
                    if (irq_counts[i] > 0) {
                        g_string_append_printf(buf, "%2d: %lld\n", i, (long long)irq_counts[i]);
                    }
                }
            }
        } else {
            g_string_append_printf(buf, "IRQ statistics not available for %s.\n",
                                   object_get_typename(obj));
        }
    }
    return object_child_foreach(obj, query_irq_one, opaque);
}

HumanReadableText *machine_query_irq_text(Error **errp)
{
    GString *buf = g_string_new("");
    object_child_foreach(object_get_root(), query_irq_one, buf);
    return human_readable_text_from_str(buf);
}

static int query_intc_one(Object *obj, void *opaque)
{
    GString *buf = (GString *)opaque;
    if (object_dynamic_cast(obj, TYPE_INTERRUPT_STATS_PROVIDER)) {
        InterruptStatsProviderClass *k = OBJECT_GET_CLASS(InterruptStatsProviderClass, obj,
                                                          TYPE_INTERRUPT_STATS_PROVIDER);
        if (k->print_info) {
            k->print_info((InterruptStatsProvider *)obj, buf);
        } else {
            g_string_append_printf(buf,
                                   "Interrupt controller information not available for %s.\n",
                                   object_get_typename(obj));
        }
    }
    return object_child_foreach(obj, query_intc_one, opaque);
}

HumanReadableText *machine_query_interrupt_controllers_text(Error **errp)
{
    GString *buf = g_string_new("");
    object_child_foreach(object_get_root(), query_intc_one, buf);
    return human_readable_text_from_str(buf);
}

static const TypeDescriptor intctrl_info = {
    .name = TYPE_INTERRUPT_STATS_PROVIDER,
    .parent = TYPE_INTERFACE,
    .class_size = sizeof(InterruptStatsProviderClass),
};

static void intctrl_register_types(void)
{
    type_register_static(&intctrl_info);
}

type_init(intctrl_register_types)
