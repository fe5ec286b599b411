/*
 * Human-monitor "info" commands of the machine, CPUs, memory back ends and
 * devices, accelerators and crypto back ends, printed from the results of
 * the matching YMP queries.
 */
#include <string.h>

#include <glib.h>

#include "monitor/monitor-internal.h"
#include "util/error.h"
#include "yapi/string-output-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-accelerator.h"
#include "yapi/yapi-commands-cryptodev.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-types-accelerator.h"
#include "yapi/yapi-types-common.h"
#include "yapi/yapi-types-cryptodev.h"
#include "yapi/yapi-types-machine.h"
#include "yobject/yobject.h"
#include "hw/core/machine.h"
#include "yapi/yapi-commands-ydev.h"
#include "system/device-add.h"
#include "hw/core/clock.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "util/option.h"
#include "util/rcu.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-migration.h"
#include "yapi/yapi-commands-run-state.h"
#include "yapi/yapi-types-run-state.h"
#include "yom/object.h"

char *cpu_model_from_type(const char *typename_);

static bool hmp_print_error(Monitor *mon, Error *err)
{
    if (!err) {
        return false;
    }
    monitor_printf(mon, "Error: %s\n", error_get_pretty(err));
    error_free(err);
    return true;
}

static void hmp_print_text(Monitor *mon, HumanReadableText *(*query)(Error **errp))
{
    Error *err = nullptr;
    HumanReadableText *info = query(&err);
    if (hmp_print_error(mon, err)) {
        return;
    }
    monitor_puts(mon, info->human_readable_text);
    yapi_free_HumanReadableText(info);
}

void hmp_info_cpus(Monitor *mon, const YDict *)
{
    CpuInfoFastList *list = ymp_query_cpus_fast(nullptr);
    for (CpuInfoFastList *l = list; l; l = l->next) {
        CpuInfoFast *cpu = l->value;
        bool current = mon->cpu_path && cpu->yom_path && !strcmp(mon->cpu_path, cpu->yom_path);
        char *model = cpu_model_from_type(cpu->yom_type);
        monitor_printf(mon, "%c CPU #%lld:", current ? '*' : ' ', (long long)cpu->cpu_index);
        monitor_printf(mon, " thread_id=%lld model=%s\n", (long long)cpu->thread_id, model);
        g_free(model);
    }
    yapi_free_CpuInfoFastList(list);
}

void hmp_hotpluggable_cpus(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    HotpluggableCPUList *list = ymp_query_hotpluggable_cpus(&err);
    if (hmp_print_error(mon, err)) {
        return;
    }
    monitor_printf(mon, "Hotpluggable CPUs:\n");
    for (HotpluggableCPUList *l = list; l; l = l->next) {
        HotpluggableCPU *s = l->value;
        CpuInstanceProperties *c = s->props;
        monitor_printf(mon, "  type: \"%s\"\n", s->type);
        monitor_printf(mon, "  vcpus_count: \"%llu\"\n", (unsigned long long)s->vcpus_count);
        if (s->yom_path) {
            monitor_printf(mon, "  yom_path: \"%s\"\n", s->yom_path);
        }
        monitor_printf(mon, "  CPUInstance Properties:\n");
        const struct {
            const char *name;
            bool has;
            int64_t value;
        } ids[] = {
            {"node-id", c->has_node_id, c->node_id},       {"drawer-id", c->has_drawer_id, c->drawer_id},
            {"book-id", c->has_book_id, c->book_id},       {"socket-id", c->has_socket_id, c->socket_id},
            {"die-id", c->has_die_id, c->die_id},          {"cluster-id", c->has_cluster_id, c->cluster_id},
            {"module-id", c->has_module_id, c->module_id}, {"core-id", c->has_core_id, c->core_id},
            {"thread-id", c->has_thread_id, c->thread_id},
        };
        for (const auto &id : ids) {
            if (id.has) {
                monitor_printf(mon, "    %s: \"%llu\"\n", id.name, (unsigned long long)id.value);
            }
        }
    }
    yapi_free_HotpluggableCPUList(list);
}

void hmp_info_memdev(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    MemdevList *list = ymp_query_memdev(&err);
    if (hmp_print_error(mon, err)) {
        return;
    }
    for (MemdevList *l = list; l; l = l->next) {
        Memdev *m = l->value;
        char *nodes = nullptr;
        Visitor *v = string_output_visitor_new(false, &nodes);
        visit_type_uint16List(v, nullptr, &m->host_nodes, nullptr);
        visit_complete(v, &nodes);
        visit_free(v);
        monitor_printf(mon, "memory backend: %s\n", m->id);
        monitor_printf(mon, "  size:  %lld\n", (long long)m->size);
        monitor_printf(mon, "  merge: %s\n", m->merge ? "true" : "false");
        monitor_printf(mon, "  dump: %s\n", m->dump ? "true" : "false");
        monitor_printf(mon, "  prealloc: %s\n", m->prealloc ? "true" : "false");
        monitor_printf(mon, "  share: %s\n", m->share ? "true" : "false");
        if (m->has_reserve) {
            monitor_printf(mon, "  reserve: %s\n", m->reserve ? "true" : "false");
        }
        monitor_printf(mon, "  policy: %s\n", HostMemPolicy_lookup.array[m->policy]);
        monitor_printf(mon, "  host nodes: %s\n", nodes ? nodes : "");
        g_free(nodes);
    }
    monitor_printf(mon, "\n");
    yapi_free_MemdevList(list);
}

void hmp_info_kvm(Monitor *mon, const YDict *)
{
    KvmInfo *info = ymp_query_kvm(nullptr);
    monitor_printf(mon, "kvm support: ");
    if (info->present) {
        monitor_printf(mon, "%s\n", info->enabled ? "enabled" : "disabled");
    } else {
        monitor_printf(mon, "not compiled\n");
    }
    yapi_free_KvmInfo(info);
}

void hmp_info_accelerators(Monitor *mon, const YDict *)
{
    AcceleratorInfo *info = ymp_query_accelerators(nullptr);
    for (AcceleratorList *l = info->present; l; l = l->next) {
        const char *name = Accelerator_lookup.array[l->value];
        if (l->value == info->enabled) {
            monitor_printf(mon, "[%s]", name);
        } else {
            monitor_printf(mon, "%s", name);
        }
        monitor_printf(mon, "%s", l->next ? " " : "\n");
    }
    yapi_free_AcceleratorInfo(info);
}

void hmp_info_uuid(Monitor *mon, const YDict *)
{
    UuidInfo *info = ymp_query_uuid(nullptr);
    monitor_printf(mon, "%s\n", info->UUID);
    yapi_free_UuidInfo(info);
}

void hmp_info_balloon(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    BalloonInfo *info = ymp_query_balloon(&err);
    if (hmp_print_error(mon, err)) {
        return;
    }
    monitor_printf(mon, "balloon: actual=%lld\n", (long long)(info->actual >> 20));
    yapi_free_BalloonInfo(info);
}

void hmp_info_memory_devices(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    MemoryDeviceInfoList *list = ymp_query_memory_devices(&err);
    if (hmp_print_error(mon, err)) {
        return;
    }
    for (MemoryDeviceInfoList *e = list; e; e = e->next) {
        MemoryDeviceInfo *info = e->value;
        PCDIMMDeviceInfo *di = nullptr;
        SpMemDeviceInfo *sp = nullptr;
        const char *id = nullptr;
        if (info->type == MEMORY_DEVICE_INFO_KIND_DIMM || info->type == MEMORY_DEVICE_INFO_KIND_NVDIMM) {
            di = info->type == MEMORY_DEVICE_INFO_KIND_DIMM ? info->u.dimm.data : info->u.nvdimm.data;
            id = di->id;
        } else if (info->type == MEMORY_DEVICE_INFO_KIND_SP_MEM) {
            sp = info->u.sp_mem.data;
            id = sp->id;
        } else {
            continue;  // no other kind exists in this engine
        }
        monitor_printf(mon, "Memory device [%s]: \"%s\"\n", yapi_enum_lookup(&MemoryDeviceInfoKind_lookup, info->type),
                       id ? id : "");
        if (di) {
            monitor_printf(mon, "  addr: 0x%llx\n", (unsigned long long)di->addr);
            monitor_printf(mon, "  slot: %lld\n", (long long)di->slot);
            monitor_printf(mon, "  node: %lld\n", (long long)di->node);
            monitor_printf(mon, "  size: %llu\n", (unsigned long long)di->size);
            monitor_printf(mon, "  memdev: %s\n", di->memdev);
            monitor_printf(mon, "  hotplugged: %s\n", di->hotplugged ? "true" : "false");
            monitor_printf(mon, "  hotpluggable: %s\n", di->hotpluggable ? "true" : "false");
        } else {
            monitor_printf(mon, "  addr: 0x%llx\n", (unsigned long long)sp->memaddr);
            monitor_printf(mon, "  node: %lld\n", (long long)sp->node);
            monitor_printf(mon, "  size: %llu\n", (unsigned long long)sp->size);
            monitor_printf(mon, "  memdev: %s\n", sp->memdev);
        }
    }
    yapi_free_MemoryDeviceInfoList(list);
}

void hmp_info_vm_generation_id(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    GuidInfo *info = ymp_query_vm_generation_id(&err);
    if (hmp_print_error(mon, err)) {
        return;
    }
    monitor_printf(mon, "%s\n", info->guid);
    yapi_free_GuidInfo(info);
}

void hmp_info_memory_size_summary(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    MemoryInfo *info = ymp_query_memory_size_summary(&err);
    if (hmp_print_error(mon, err)) {
        return;
    }
    monitor_printf(mon, "base memory: %llu\n", (unsigned long long)info->base_memory);
    if (info->has_plugged_memory) {
        monitor_printf(mon, "plugged memory: %llu\n", (unsigned long long)info->plugged_memory);
    }
    yapi_free_MemoryInfo(info);
}

void hmp_info_cryptodev(Monitor *mon, const YDict *)
{
    YCryptodevInfoList *list = ymp_query_cryptodev(nullptr);
    for (YCryptodevInfoList *l = list; l; l = l->next) {
        YCryptodevInfo *info = l->value;
        GString *services = g_string_new("");
        for (YCryptodevBackendServiceTypeList *s = info->service; s; s = s->next) {
            g_string_append_printf(services, "%s%s", YCryptodevBackendServiceType_lookup.array[s->value],
                                   s->next ? "|" : "");
        }
        monitor_printf(mon, "%s: service=[%s]\n", info->id, services->str);
        g_string_free(services, TRUE);
        for (YCryptodevBackendClientList *c = info->client; c; c = c->next) {
            monitor_printf(mon, "    queue %u: type=%s\n", c->value->queue,
                           YCryptodevBackendType_lookup.array[c->value->type]);
        }
    }
    yapi_free_YCryptodevInfoList(list);
}

void hmp_info_numa(Monitor *mon, const YDict *) { hmp_print_text(mon, ymp_x_query_numa); }

void hmp_info_roms(Monitor *mon, const YDict *) { hmp_print_text(mon, ymp_x_query_roms); }

void hmp_info_ramblock(Monitor *mon, const YDict *) { hmp_print_text(mon, ymp_x_query_ramblock); }

void hmp_info_irq(Monitor *mon, const YDict *) { hmp_print_text(mon, ymp_x_query_irq); }

void hmp_info_pic(Monitor *mon, const YDict *) { hmp_print_text(mon, ymp_x_query_interrupt_controllers); }

void hmp_info_tpm(Monitor *mon, const YDict *)
{
    monitor_printf(mon, "TPM device not supported\n");
}

void hmp_watchdog_action(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    char *lower = g_ascii_strdown(ydict_get_str(args, "action"), -1);
    int action = yapi_enum_parse(&WatchdogAction_lookup, lower, -1, &err);
    g_free(lower);
    if (!err) {
        ymp_set_action(false, REBOOT_ACTION_RESET, false, SHUTDOWN_ACTION_POWEROFF, false, PANIC_ACTION_NONE, true,
                       (WatchdogAction)action, &err);
    }
    hmp_print_error(mon, err);
}

void hmp_one_insn_per_tb(Monitor *mon, const YDict *args)
{
    const char *option = ydict_get_try_str(args, "option");
    Object *accel = current_machine ? current_machine->accelerator : nullptr;
    if (!accel || !object_property_find(accel, "one-insn-per-tb")) {
        monitor_printf(mon, "This accelerator does not support setting one-insn-per-tb\n");
        return;
    }
    bool value;
    if (!option || !strcmp(option, "on")) {
        value = true;
    } else if (!strcmp(option, "off")) {
        value = false;
    } else {
        monitor_printf(mon, "unexpected option %s\n", option);
        return;
    }
    object_property_set_bool(accel, "one-insn-per-tb", value, nullptr);
}

void hmp_device_del(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    ymp_device_del(ydict_get_str(args, "id"), &err);
    hmp_print_error(mon, err);
}

void hmp_set_vcpu_dirty_limit(Monitor *mon, const YDict *args)
{
    int64_t dirty_rate = ydict_get_int(args, "dirty_rate");
    bool has_cpu_index = ydict_haskey(args, "cpu_index");
    int64_t cpu_index = ydict_get_try_int(args, "cpu_index", -1);
    Error *err = nullptr;
    if (dirty_rate < 0) {
        error_setg(&err, "invalid dirty page limit %lld", (long long)dirty_rate);
    } else {
        ymp_set_vcpu_dirty_limit(has_cpu_index, cpu_index, (uint64_t)dirty_rate, &err);
    }
    hmp_print_error(mon, err);
}

void hmp_cancel_vcpu_dirty_limit(Monitor *mon, const YDict *args)
{
    bool has_cpu_index = ydict_haskey(args, "cpu_index");
    int64_t cpu_index = ydict_get_try_int(args, "cpu_index", -1);
    Error *err = nullptr;
    ymp_cancel_vcpu_dirty_limit(has_cpu_index, cpu_index, &err);
    if (hmp_print_error(mon, err)) {
        return;
    }
    monitor_printf(mon, "[Please use 'info vcpu_dirty_limit' to query dirty limit for virtual CPU]\n");
}

void hmp_info_vcpu_dirty_limit(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    DirtyLimitInfoList *list = ymp_query_vcpu_dirty_limit(&err);
    if (hmp_print_error(mon, err)) {
        return;
    }
    // The service is off while no vCPU is limited.
    if (!list) {
        monitor_printf(mon, "Dirty page limit not enabled!\n");
        return;
    }
    for (DirtyLimitInfoList *l = list; l; l = l->next) {
        monitor_printf(mon, "vcpu[%lli], limit rate %lli (MB/s), current rate %lli (MB/s)\n",
                       (long long)l->value->cpu_index, (long long)l->value->limit_rate,
                       (long long)l->value->current_rate);
    }
    yapi_free_DirtyLimitInfoList(list);
}

void hmp_info_ydm(Monitor *, const YDict *)
{
    ydev_print_devinfos(true);
}

void hmp_device_add(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    YavoOpts *opts = yavo_opts_from_ydict(yavo_find_opts("device"), args, &err);
    if (!opts) {
        hmp_print_error(mon, err);
        return;
    }
    if (ydev_device_help(opts)) {
        yavo_opts_del(opts);
        return;
    }
    DeviceState *dev = ydev_device_add(opts, &err);
    if (!dev) {
        // A half-created device is gone before the answer.
        drain_call_rcu();
        yavo_opts_del(opts);
        hmp_print_error(mon, err);
        return;
    }
    object_unref(OBJECT(dev));
}

static void ybus_print(Monitor *mon, BusState *bus, int indent, bool details);

static void ydev_print_props(Monitor *mon, DeviceState *dev, DeviceClass *dc, int indent)
{
    for (uint16_t i = 0; i < dc->props_count_; i++) {
        const DeviceProperty *prop = &dc->props_[i];
        char *value = nullptr;
        if (prop->info->print) {
            char buf[64];
            prop->info->print(OBJECT(dev), prop, buf, sizeof(buf));
            value = g_strdup(buf);
        } else {
            Error *err = nullptr;
            value = object_property_print(OBJECT(dev), prop->name, true, &err);
            if (err) {
                error_free(err);
                continue;
            }
        }
        monitor_printf(mon, "%*s%s = %s\n", indent, "", prop->name, value && *value ? value : "<null>");
        g_free(value);
    }
}

static void ydev_print(Monitor *mon, DeviceState *dev, int indent)
{
    for (NamedGPIOList *ngl = dev->gpios; ngl; ngl = ngl->next) {
        if (ngl->num_in) {
            monitor_printf(mon, "%*sgpio-in \"%s\" %d\n", indent, "", ngl->name ? ngl->name : "", ngl->num_in);
        }
        if (ngl->num_out) {
            monitor_printf(mon, "%*sgpio-out \"%s\" %d\n", indent, "", ngl->name ? ngl->name : "", ngl->num_out);
        }
    }
    for (NamedClockList *ncl = dev->clocks; ncl; ncl = ncl->next) {
        char *freq = clock_display_freq(ncl->clock);
        monitor_printf(mon, "%*sclock-%s%s \"%s\" freq_hz=%s\n", indent, "", ncl->output ? "out" : "in",
                       ncl->alias ? " (alias)" : "", ncl->name ? ncl->name : "", freq);
        g_free(freq);
    }
    // The static properties of the class and of each ancestor up to the
    // generic device class.
    for (ObjectClass *oc = object_get_class(OBJECT(dev)); oc && strcmp(object_class_get_name(oc), TYPE_DEVICE);
         oc = object_class_get_parent(oc)) {
        ydev_print_props(mon, dev, DEVICE_CLASS(oc), indent);
    }
    BusClass *bc = dev->parent_bus ? BUS_GET_CLASS(dev->parent_bus) : nullptr;
    if (bc && bc->print_dev) {
        bc->print_dev(mon, dev, indent);
    }
}

static void ybus_print(Monitor *mon, BusState *bus, int indent, bool details)
{
    monitor_printf(mon, "%*sbus: %s\n", indent, "", bus->name);
    indent += 2;
    monitor_printf(mon, "%*stype %s\n", indent, "", object_get_typename(OBJECT(bus)));
    for (BusChildEntry *kid = bus->children; kid; kid = kid->next) {
        DeviceState *dev = kid->child;
        monitor_printf(mon, "%*sdev: %s, id \"%s\"\n", indent, "", object_get_typename(OBJECT(dev)),
                       dev->id ? dev->id : "");
        if (details) {
            ydev_print(mon, dev, indent + 2);
        }
        for (BusState *child = dev->child_bus; child; child = child->sibling_next) {
            ybus_print(mon, child, indent + 2, details);
        }
    }
}

void hmp_info_ytree(Monitor *mon, const YDict *args)
{
    BusState *bus = sysbus_get_default();
    if (bus) {
        ybus_print(mon, bus, 0, !ydict_get_try_bool(args, "brief", false));
    }
}

// ---------------------------------------------------------------------------
// Completion of the second word of device_add, device_del and
// watchdog_action.

#include "util/readline.h"

void device_add_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, (int)strlen(str));
    GSList *list = object_class_get_list(TYPE_DEVICE, false);
    for (GSList *l = list; l; l = l->next) {
        DeviceClass *dc = (DeviceClass *)object_class_dynamic_cast((ObjectClass *)l->data, TYPE_DEVICE);
        if (dc && dc->user_creatable) {
            readline_add_completion_of(rs, str, object_class_get_name((ObjectClass *)l->data));
        }
    }
    g_slist_free(list);
}

static int add_peripheral_id(Object *obj, void *opaque)
{
    void **pair = (void **)opaque;
    DeviceState *dev = (DeviceState *)object_dynamic_cast(obj, TYPE_DEVICE);
    if (dev && dev->id && dev->realized) {
        readline_add_completion_of((ReadLineState *)pair[0], (const char *)pair[1], dev->id);
    }
    return 0;
}

void device_del_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2 || !ydev_get_machine()) {
        return;
    }
    readline_set_completion_index(rs, (int)strlen(str));
    void *pair[2] = {rs, (void *)str};
    object_child_foreach(machine_get_container("peripheral"), add_peripheral_id, pair);
}

void watchdog_action_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, (int)strlen(str));
    for (int i = 0; i < WATCHDOG_ACTION__MAX; i++) {
        readline_add_completion_of(rs, str, WatchdogAction_lookup.array[i]);
    }
}
