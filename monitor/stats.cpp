// The statistics registry and its queries.
#include <string.h>

#include <glib.h>

#include "hw/core/cpu.h"
#include "monitor/monitor.h"
#include "monitor/stats.h"
#include "util/cutils.h"
#include "util/error.h"
#include "yapi/visitor.h"
#include "yapi/yapi-builtin-types.h"
#include "yapi/yapi-commands-stats.h"
#include "yobject/yobject.h"
#include "yom/object.h"

namespace {

struct StatsCallbacks {
    StatsProvider provider;
    StatRetrieveFunc *stats_cb;
    SchemaRetrieveFunc *schemas_cb;
};

GList *stats_callbacks;  // StatsCallbacks *, in registration order

bool invoke_stats_cb(StatsCallbacks *entry, StatsResultList **stats_results, StatsFilter *filter,
                     StatsRequest *request, Error **errp)
{
    strList *targets = nullptr;
    strList *names = nullptr;
    if (request) {
        if (request->provider != entry->provider) {
            return true;
        }
        if (request->has_names && !request->names) {
            return true;
        }
        names = request->has_names ? request->names : nullptr;
    }
    switch (filter->target) {
    case STATS_TARGET_VM:
    case STATS_TARGET_CRYPTODEV:
        break;
    case STATS_TARGET_VCPU:
        if (filter->u.vcpu.has_vcpus) {
            if (!filter->u.vcpu.vcpus) {
                return true;
            }
            targets = filter->u.vcpu.vcpus;
        }
        break;
    default:
        g_assert_not_reached();
    }
    Error *err = nullptr;
    entry->stats_cb(stats_results, filter->target, names, targets, &err);
    if (err) {
        error_propagate(errp, err);
        yapi_free_StatsResultList(*stats_results);
        *stats_results = nullptr;
        return false;
    }
    return true;
}

}  // namespace

void add_stats_callbacks(StatsProvider provider, StatRetrieveFunc *stats_fn, SchemaRetrieveFunc *schemas_fn)
{
    StatsCallbacks *entry = g_new0(StatsCallbacks, 1);
    entry->provider = provider;
    entry->stats_cb = stats_fn;
    entry->schemas_cb = schemas_fn;
    stats_callbacks = g_list_append(stats_callbacks, entry);
}

void add_stats_entry(StatsResultList **stats_results, StatsProvider provider, const char *yom_path,
                     StatsList *stats_list)
{
    StatsResult *entry = g_new0(StatsResult, 1);
    entry->provider = provider;
    entry->yom_path = g_strdup(yom_path);
    entry->stats = stats_list;
    StatsResultList *node = g_new0(StatsResultList, 1);
    node->value = entry;
    node->next = *stats_results;
    *stats_results = node;
}

void add_stats_schema(StatsSchemaList **schema_results, StatsProvider provider, StatsTarget target,
                      StatsSchemaValueList *stats_list)
{
    StatsSchema *entry = g_new0(StatsSchema, 1);
    entry->provider = provider;
    entry->target = target;
    entry->stats = stats_list;
    StatsSchemaList *node = g_new0(StatsSchemaList, 1);
    node->value = entry;
    node->next = *schema_results;
    *schema_results = node;
}

bool apply_str_list_filter(const char *string, strList *list)
{
    if (!list) {
        return true;
    }
    for (strList *l = list; l; l = l->next) {
        if (g_str_equal(string, l->value)) {
            return true;
        }
    }
    return false;
}

StatsResultList *ymp_query_stats(StatsFilter *filter, Error **errp)
{
    StatsResultList *stats_results = nullptr;
    for (GList *l = stats_callbacks; l; l = l->next) {
        StatsCallbacks *entry = (StatsCallbacks *)l->data;
        if (filter->has_providers) {
            for (StatsRequestList *r = filter->providers; r; r = r->next) {
                if (!invoke_stats_cb(entry, &stats_results, filter, r->value, errp)) {
                    return nullptr;
                }
            }
        } else if (!invoke_stats_cb(entry, &stats_results, filter, nullptr, errp)) {
            return nullptr;
        }
    }
    return stats_results;
}

StatsSchemaList *ymp_query_stats_schemas(bool has_provider, StatsProvider provider, Error **errp)
{
    StatsSchemaList *stats_results = nullptr;
    for (GList *l = stats_callbacks; l; l = l->next) {
        StatsCallbacks *entry = (StatsCallbacks *)l->data;
        if (has_provider && entry->provider != provider) {
            continue;
        }
        Error *err = nullptr;
        entry->schemas_cb(&stats_results, &err);
        if (err) {
            error_propagate(errp, err);
            yapi_free_StatsSchemaList(stats_results);
            return nullptr;
        }
    }
    return stats_results;
}

// ---------------------------------------------------------------------------
// Human monitor

namespace {

void print_stats_schema_value(Monitor *mon, const StatsSchemaValue *value)
{
    const char *unit = nullptr;
    monitor_printf(mon, "    %s (%s%s", value->name, StatsType_lookup.array[value->type],
                   value->has_unit || value->exponent ? ", " : "");
    if (value->has_unit) {
        if (value->unit == STATS_UNIT_SECONDS) {
            unit = "s";
        } else if (value->unit == STATS_UNIT_BYTES) {
            unit = "B";
        }
    }
    int base = value->has_base ? value->base : 0;
    if (unit && base == 10 && value->exponent >= -18 && value->exponent <= 18 && value->exponent % 3 == 0) {
        monitor_puts(mon, si_prefix(value->exponent));
    } else if (unit && base == 2 && value->exponent >= 0 && value->exponent <= 60 && value->exponent % 10 == 0) {
        monitor_puts(mon, iec_binary_prefix(value->exponent));
    } else if (value->exponent) {
        // Explicit scale: the unit is printed by name.
        monitor_printf(mon, "* %d^%d%s", base, value->exponent, value->has_unit ? " " : "");
        unit = nullptr;
    }
    if (value->has_unit) {
        monitor_puts(mon, unit ? unit : StatsUnit_lookup.array[value->unit]);
    }
    if (value->type == STATS_TYPE_LINEAR_HISTOGRAM && value->has_bucket_size) {
        monitor_printf(mon, ", bucket size=%d", (int)value->bucket_size);
    }
    monitor_printf(mon, ")");
}

StatsSchemaValueList *find_schema_value_list(StatsSchemaList *list, StatsProvider provider, StatsTarget target)
{
    for (StatsSchemaList *l = list; l; l = l->next) {
        if (l->value->provider == provider && l->value->target == target) {
            return l->value->stats;
        }
    }
    return nullptr;
}

void print_stats_results(Monitor *mon, StatsTarget target, bool show_provider, StatsResult *result,
                         StatsSchemaList *schema)
{
    StatsSchemaValueList *sv = find_schema_value_list(schema, result->provider, target);
    if (!sv) {
        monitor_printf(mon, "failed to find schema list for %s\n", StatsProvider_lookup.array[result->provider]);
        return;
    }
    if (show_provider) {
        monitor_printf(mon, "provider: %s\n", StatsProvider_lookup.array[result->provider]);
    }
    for (StatsList *l = result->stats; l; l = l->next, sv = sv->next) {
        Stats *stats = l->value;
        while (sv && strcmp(sv->value->name, stats->name)) {
            sv = sv->next;
        }
        if (!sv) {
            monitor_printf(mon, "failed to find schema entry for %s\n", stats->name);
            return;
        }
        print_stats_schema_value(mon, sv->value);
        switch (stats->value->type) {
        case YTYPE_YNUM:
            monitor_printf(mon, ": %lld\n", (long long)stats->value->u.scalar);
            break;
        case YTYPE_YBOOL:
            monitor_printf(mon, ": %s\n", stats->value->u.boolean ? "yes" : "no");
            break;
        case YTYPE_YLIST: {
            monitor_printf(mon, ": ");
            int i = 1;
            for (uint64List *e = stats->value->u.list; e; e = e->next, i++) {
                monitor_printf(mon, "[%d]=%lld ", i, (long long)e->value);
            }
            monitor_printf(mon, "\n");
            break;
        }
        default:
            g_assert_not_reached();
        }
    }
}

constexpr int kAllProviders = STATS_PROVIDER__MAX;

StatsFilter *stats_filter(StatsTarget target, const char *names, int cpu_index, int provider)
{
    StatsFilter *filter = g_new0(StatsFilter, 1);
    filter->target = target;
    if (target == STATS_TARGET_VCPU) {
        filter->u.vcpu.has_vcpus = true;
        CPUState *cpu;
        CPU_FOREACH(cpu) {
            if (cpu->cpu_index == cpu_index) {
                strList *node = g_new0(strList, 1);
                node->value = object_get_canonical_path(OBJECT(cpu));
                filter->u.vcpu.vcpus = node;
                break;
            }
        }
    }
    if (!names && provider == kAllProviders) {
        return filter;
    }
    filter->has_providers = true;
    for (int i = 0; i < STATS_PROVIDER__MAX; i++) {
        if (provider != kAllProviders && provider != i) {
            continue;
        }
        StatsRequest *request = g_new0(StatsRequest, 1);
        request->provider = (StatsProvider)i;
        if (names && strcmp(names, "*")) {
            request->has_names = true;
            char **parts = g_strsplit(names, ",", -1);
            strList **tail = &request->names;
            for (char **p = parts; *p; p++) {
                strList *node = g_new0(strList, 1);
                node->value = g_strdup(*p);
                *tail = node;
                tail = &node->next;
            }
            g_strfreev(parts);
        }
        StatsRequestList *node = g_new0(StatsRequestList, 1);
        node->value = request;
        node->next = filter->providers;
        filter->providers = node;
    }
    return filter;
}

}  // namespace

void hmp_info_stats(Monitor *mon, const YDict *args)
{
    const char *target_str = ydict_get_str(args, "target");
    const char *provider_str = ydict_get_try_str(args, "provider");
    const char *names = ydict_get_try_str(args, "names");
    int provider = kAllProviders;
    Error *err = nullptr;

    int target = yapi_enum_parse(&StatsTarget_lookup, target_str, -1, &err);
    if (target == -1) {
        error_free(err);
        monitor_printf(mon, "invalid stats target %s\n", target_str);
        return;
    }
    if (provider_str) {
        provider = yapi_enum_parse(&StatsProvider_lookup, provider_str, -1, &err);
        if (provider == -1) {
            error_free(err);
            monitor_printf(mon, "invalid stats provider %s\n", provider_str);
            return;
        }
    }
    StatsSchemaList *schema = ymp_query_stats_schemas(provider != kAllProviders, (StatsProvider)provider, &err);
    if (err) {
        monitor_printf(mon, "%s\n", error_get_pretty(err));
        error_free(err);
        return;
    }
    // The human monitor has no current CPU of its own yet: the first one.
    StatsFilter *filter = stats_filter((StatsTarget)target, names, first_cpu ? first_cpu->cpu_index : -1, provider);
    StatsResultList *stats = ymp_query_stats(filter, &err);
    if (err) {
        monitor_printf(mon, "%s\n", error_get_pretty(err));
        error_free(err);
    } else {
        for (StatsResultList *l = stats; l; l = l->next) {
            print_stats_results(mon, (StatsTarget)target, provider_str == nullptr, l->value, schema);
        }
    }
    yapi_free_StatsResultList(stats);
    yapi_free_StatsFilter(filter);
    yapi_free_StatsSchemaList(schema);
}
