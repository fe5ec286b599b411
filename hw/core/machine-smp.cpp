// CPU topology (-smp) and cache topology (smp-cache) of the machine.
#include <assert.h>
#include <glib.h>

#include "hw/core/machine.h"
#include "yapi/yapi-types-machine-common.h"
#include "yapi/yapi-types-machine.h"

char *cpu_hierarchy_to_string(MachineState *ms)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    GString *s = g_string_new(NULL);
    if (mc->topology_caps.drawers_supported) {
        g_string_append_printf(s, "drawers (%u) * ", ms->smp.drawers);
    }
    if (mc->topology_caps.books_supported) {
        g_string_append_printf(s, "books (%u) * ", ms->smp.books);
    }
    g_string_append_printf(s, "sockets (%u)", ms->smp.sockets);
    if (mc->topology_caps.dies_supported) {
        g_string_append_printf(s, " * dies (%u)", ms->smp.dies);
    }
    if (mc->topology_caps.clusters_supported) {
        g_string_append_printf(s, " * clusters (%u)", ms->smp.clusters);
    }
    if (mc->topology_caps.modules_supported) {
        g_string_append_printf(s, " * modules (%u)", ms->smp.modules);
    }
    g_string_append_printf(s, " * cores (%u)", ms->smp.cores);
    g_string_append_printf(s, " * threads (%u)", ms->smp.threads);
    return g_string_free(s, false);
}

// Counts are unsigned 32-bit; products are taken in 64 bits and saturate,
// so that an overflowing hierarchy can never appear to match maxcpus.
static uint64_t mul_sat(uint64_t a, uint64_t b)
{
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        return UINT64_MAX;
    }
    return r;
}

static uint64_t div_or_zero(uint64_t a, uint64_t b)
{
    return b ? a / b : 0;
}

bool machine_parse_smp_config(MachineState *ms, const SMPConfiguration *config, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    const int64_t given[] = {config->has_cpus ? config->cpus : -1,
                             config->has_drawers ? config->drawers : -1,
                             config->has_books ? config->books : -1,
                             config->has_sockets ? config->sockets : -1,
                             config->has_dies ? config->dies : -1,
                             config->has_clusters ? config->clusters : -1,
                             config->has_modules ? config->modules : -1,
                             config->has_cores ? config->cores : -1,
                             config->has_threads ? config->threads : -1,
                             config->has_maxcpus ? config->maxcpus : -1};
    const bool present[] = {config->has_cpus,    config->has_drawers,  config->has_books,
                            config->has_sockets, config->has_dies,     config->has_clusters,
                            config->has_modules, config->has_cores,    config->has_threads,
                            config->has_maxcpus};

    // Counts are positive; the record's members are signed, so a negative
    // value is refused like zero, and one beyond 32 bits as out of range.
    for (size_t i = 0; i < G_N_ELEMENTS(given); i++) {
        if (present[i] && given[i] <= 0) {
            error_setg(errp, "Invalid CPU topology: CPU topology parameters must be greater "
                             "than zero");
            return false;
        }
        if (present[i] && given[i] > UINT32_MAX) {
            error_setg(errp, "Invalid CPU topology: CPU topology parameters must not exceed %u",
                       UINT32_MAX);
            return false;
        }
    }

    struct Cap {
        bool has;
        int64_t value;
        bool supported;
        const char *message;
    } caps[] = {
        {config->has_modules, config->modules, mc->topology_caps.modules_supported,
         "modules > 1 not supported by this machine's CPU topology"},
        {config->has_clusters, config->clusters, mc->topology_caps.clusters_supported,
         "clusters > 1 not supported by this machine's CPU topology"},
        {config->has_dies, config->dies, mc->topology_caps.dies_supported,
         "dies > 1 not supported by this machine's CPU topology"},
        {config->has_books, config->books, mc->topology_caps.books_supported,
         "books > 1 not supported by this machine's CPU topology"},
        {config->has_drawers, config->drawers, mc->topology_caps.drawers_supported,
         "drawers > 1 not supported by this machine's CPU topology"},
    };
    for (const Cap &c : caps) {
        if (c.has && c.value > 1 && !c.supported) {
            error_setg(errp, "%s", c.message);
            return false;
        }
    }

    uint64_t cpus = config->has_cpus ? config->cpus : 0;
    uint64_t drawers = config->has_drawers ? config->drawers : 1;
    uint64_t books = config->has_books ? config->books : 1;
    uint64_t sockets = config->has_sockets ? config->sockets : 0;
    uint64_t dies = config->has_dies ? config->dies : 1;
    uint64_t clusters = config->has_clusters ? config->clusters : 1;
    uint64_t modules = config->has_modules ? config->modules : 1;
    uint64_t cores = config->has_cores ? config->cores : 0;
    uint64_t threads = config->has_threads ? config->threads : 0;
    uint64_t maxcpus = config->has_maxcpus ? config->maxcpus : 0;

    uint64_t outer = mul_sat(mul_sat(mul_sat(mul_sat(drawers, books), dies), clusters), modules);

    if (cpus == 0 && maxcpus == 0) {
        sockets = sockets > 0 ? sockets : 1;
        cores = cores > 0 ? cores : 1;
        threads = threads > 0 ? threads : 1;
    } else {
        maxcpus = maxcpus > 0 ? maxcpus : cpus;
        if (mc->topology_caps.prefer_sockets) {
            if (sockets == 0) {
                cores = cores > 0 ? cores : 1;
                threads = threads > 0 ? threads : 1;
                sockets = div_or_zero(maxcpus, mul_sat(mul_sat(outer, cores), threads));
            } else if (cores == 0) {
                threads = threads > 0 ? threads : 1;
                cores = div_or_zero(maxcpus, mul_sat(mul_sat(outer, sockets), threads));
            }
        } else {
            if (cores == 0) {
                sockets = sockets > 0 ? sockets : 1;
                threads = threads > 0 ? threads : 1;
                cores = div_or_zero(maxcpus, mul_sat(mul_sat(outer, sockets), threads));
            } else if (sockets == 0) {
                threads = threads > 0 ? threads : 1;
                sockets = div_or_zero(maxcpus, mul_sat(mul_sat(outer, cores), threads));
            }
        }
        if (threads == 0) {
            threads = div_or_zero(maxcpus, mul_sat(mul_sat(outer, sockets), cores));
        }
    }

    uint64_t total = mul_sat(mul_sat(mul_sat(outer, sockets), cores), threads);
    maxcpus = maxcpus > 0 ? maxcpus : total;
    cpus = cpus > 0 ? cpus : maxcpus;

    ms->smp.cpus = (unsigned)cpus;
    ms->smp.drawers = (unsigned)drawers;
    ms->smp.books = (unsigned)books;
    ms->smp.sockets = (unsigned)sockets;
    ms->smp.dies = (unsigned)dies;
    ms->smp.clusters = (unsigned)clusters;
    ms->smp.modules = (unsigned)modules;
    ms->smp.cores = (unsigned)cores;
    ms->smp.threads = (unsigned)threads;
    ms->smp.max_cpus = (unsigned)maxcpus;
    mc->topology_caps.has_clusters = config->has_clusters;

    if (total != maxcpus) {
        char *topo_msg = cpu_hierarchy_to_string(ms);
        error_setg(errp,
                   "Invalid CPU topology: product of the hierarchy must match maxcpus: "
                   "%s != maxcpus (%u)",
                   topo_msg, ms->smp.max_cpus);
        g_free(topo_msg);
        return false;
    }
    if (maxcpus < cpus) {
        char *topo_msg = cpu_hierarchy_to_string(ms);
        error_setg(errp,
                   "Invalid CPU topology: maxcpus must be equal to or greater than smp: "
                   "%s == maxcpus (%u) < smp_cpus (%u)",
                   topo_msg, ms->smp.max_cpus, ms->smp.cpus);
        g_free(topo_msg);
        return false;
    }
    if (ms->smp.cpus < (unsigned)mc->min_cpus) {
        error_setg(errp, "Invalid SMP CPUs %d. The min CPUs supported by machine '%s' is %d",
                   ms->smp.cpus, mc->name, mc->min_cpus);
        return false;
    }
    if (ms->smp.max_cpus > (unsigned)mc->max_cpus) {
        error_setg(errp, "Invalid SMP CPUs %d. The max CPUs supported by machine '%s' is %d",
                   ms->smp.max_cpus, mc->name, mc->max_cpus);
        return false;
    }
    return true;
}

unsigned int machine_topo_get_cores_per_socket(const MachineState *ms)
{
    return ms->smp.dies * ms->smp.clusters * ms->smp.modules * ms->smp.cores;
}

unsigned int machine_topo_get_threads_per_socket(const MachineState *ms)
{
    return ms->smp.threads * machine_topo_get_cores_per_socket(ms);
}

int machine_get_cache_topo_level(const MachineState *ms, int cache)
{
    return ms->smp_cache.props[cache].topology;
}

void machine_set_cache_topo_level(MachineState *ms, int cache, int level)
{
    ms->smp_cache.props[cache].topology = level;
}

static bool machine_check_topo_support(MachineState *ms, int topo, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    bool ok = true;
    switch (topo) {
    case CPU_TOPOLOGY_LEVEL_MODULE:
        ok = mc->topology_caps.modules_supported;
        break;
    case CPU_TOPOLOGY_LEVEL_CLUSTER:
        ok = mc->topology_caps.clusters_supported;
        break;
    case CPU_TOPOLOGY_LEVEL_DIE:
        ok = mc->topology_caps.dies_supported;
        break;
    case CPU_TOPOLOGY_LEVEL_BOOK:
        ok = mc->topology_caps.books_supported;
        break;
    case CPU_TOPOLOGY_LEVEL_DRAWER:
        ok = mc->topology_caps.drawers_supported;
        break;
    default:
        break;
    }
    if (!ok) {
        error_setg(errp,
                   "Invalid topology level: %s. The topology level is not supported by this "
                   "machine",
                   CpuTopologyLevel_lookup.array[topo]);
    }
    return ok;
}

bool machine_parse_smp_cache(MachineState *ms, const SmpCachePropertiesList *caches,
                             Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    bool seen[CACHE_LEVEL_AND_TYPE__MAX] = {};

    for (const SmpCachePropertiesList *node = caches; node; node = node->next) {
        const SmpCacheProperties *props = node->value;
        if (seen[props->cache]) {
            error_setg(errp, "Invalid cache properties: %s. The cache properties are duplicated",
                       CacheLevelAndType_lookup.array[props->cache]);
            return false;
        }
        machine_set_cache_topo_level(ms, props->cache, props->topology);
        seen[props->cache] = true;
    }

    for (int i = 0; i < CACHE_LEVEL_AND_TYPE__MAX; i++) {
        int level = machine_get_cache_topo_level(ms, i);
        if (level == CPU_TOPOLOGY_LEVEL_DEFAULT) {
            continue;
        }
        if (!mc->topology_caps.cache_supported[i]) {
            error_setg(errp, "%s cache topology not supported by this machine",
                       CacheLevelAndType_lookup.array[i]);
            return false;
        }
        if (level == CPU_TOPOLOGY_LEVEL_THREAD) {
            error_setg(errp, "%s level cache not supported by this machine",
                       CpuTopologyLevel_lookup.array[CPU_TOPOLOGY_LEVEL_THREAD]);
            return false;
        }
        if (!machine_check_topo_support(ms, level, errp)) {
            return false;
        }
    }
    mc->topology_caps.has_caches = true;
    return true;
}

bool machine_check_smp_cache(const MachineState *ms, Error **errp)
{
    int l1d = machine_get_cache_topo_level(ms, CACHE_LEVEL_AND_TYPE_L1D);
    int l1i = machine_get_cache_topo_level(ms, CACHE_LEVEL_AND_TYPE_L1I);
    int l2 = machine_get_cache_topo_level(ms, CACHE_LEVEL_AND_TYPE_L2);
    int l3 = machine_get_cache_topo_level(ms, CACHE_LEVEL_AND_TYPE_L3);

    assert(l1d != CPU_TOPOLOGY_LEVEL_DEFAULT && l1i != CPU_TOPOLOGY_LEVEL_DEFAULT &&
           l2 != CPU_TOPOLOGY_LEVEL_DEFAULT && l3 != CPU_TOPOLOGY_LEVEL_DEFAULT);
    if (l1d > l2 || l1i > l2) {
        error_setg(errp, "Invalid smp cache topology. L2 cache topology level shouldn't be lower "
                         "than L1 cache");
        return false;
    }
    if (l2 > l3) {
        error_setg(errp, "Invalid smp cache topology. L3 cache topology level shouldn't be lower "
                         "than L2 cache");
        return false;
    }
    return true;
}

bool machine_find_lowest_level_cache_at_topo_level(const MachineState *ms, int *level,
                                                   int topo_level)
{
    static const int level_numbers[] = {1, 1, 2, 3};
    for (int i = 0; i < CACHE_LEVEL_AND_TYPE__MAX; i++) {
        if (machine_get_cache_topo_level(ms, i) == topo_level) {
            *level = level_numbers[i];
            return true;
        }
    }
    return false;
}

bool machine_defines_cache_at_topo_level(const MachineState *ms, int topo_level)
{
    for (int i = 0; i < CACHE_LEVEL_AND_TYPE__MAX; i++) {
        if (machine_get_cache_topo_level(ms, i) == topo_level) {
            return true;
        }
    }
    return false;
}
