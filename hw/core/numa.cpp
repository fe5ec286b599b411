// NUMA configuration: -numa node, dist, cpu, hmat-lb and hmat-cache, and
// its completion at board initialisation.
#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "hw/core/machine.h"
#include "hw/core/nmi.h"
#include "system/memory.h"
#include "util/cutils.h"
#include "util/option.h"
#include "yapi/opts-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-machine.h"

// Turns NUMA options into per-node state on the machine, then checks and completes that state, and
// also keeps the list of RAM-block notifiers. Each option goes from parse_numa through
// set_numa_options to the handler for its type. Order matters: a node must be declared before
// distances, CPUs or memory attributes refer to it. numa_complete_configuration later settles node
// ids, memory and distances, and numa_assign_cpus places CPUs that no option named. The highest
// node id and the mem/memdev flags are file-level, so they are shared by the whole process, not
// held per machine.
static int max_numa_nodeid;
static bool have_memdevs;
static bool have_mem;
// Set by start-up when running under the test protocol.
bool numa_test_mode;

// Needed before a second machine is configured in one process: a highest id left over from the
// first would make numa_complete_configuration report missing nodes. numa_test_mode is left as it
// is.
void numa_reset_for_test(void)
{
    max_numa_nodeid = 0;
    have_memdevs = false;
    have_mem = false;
}

// Also true when no node was given at all.
bool numa_uses_legacy_mem(void)
{
    return !have_memdevs;
}

static const char hmat_disabled_msg[] =
    "ACPI Heterogeneous Memory Attribute Table (HMAT) is disabled, enable it with -machine "
    "hmat=on before using any of hmat specific options";

// Gives props->node_id to every CPU slot that agrees with all the ids present in props. An id that
// is left out matches anything, so socket-id=1 alone assigns each CPU of socket 1. The caller must
// have checked node_id, because it indexes the node array here.
void machine_set_cpu_numa_node(MachineState *machine, const CpuInstanceProperties *props,
                               Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(machine);
    NodeInfo *numa_info = machine->numa_state->nodes;
    bool match = false;

    assert(props->has_node_id);
    if (!mc->possible_cpu_arch_ids) {
        error_setg(errp, "mapping of CPUs to NUMA node is not supported");
        return;
    }
    const CPUArchIdList *possible_cpus = mc->possible_cpu_arch_ids(machine);
    for (int i = 0; i < possible_cpus->len; i++) {
        // Points into the machine's own table, so the assignment below is permanent although the
        // list is const.
        CpuInstanceProperties *slot = possible_cpus->cpus[i].props;
        struct IdCheck {
            bool given;
            bool slot_has;
            const char *message;
        } checks[] = {
            {props->has_thread_id, slot->has_thread_id, "thread-id is not supported"},
            {props->has_core_id, slot->has_core_id, "core-id is not supported"},
            {props->has_module_id, slot->has_module_id, "module-id is not supported"},
            {props->has_cluster_id, slot->has_cluster_id, "cluster-id is not supported"},
            {props->has_socket_id, slot->has_socket_id, "socket-id is not supported"},
            {props->has_die_id, slot->has_die_id, "die-id is not supported"},
        };
        // Runs before the comparison of values, so an id that the slot does not have is reported
        // as unsupported and not as a failed match.
        for (const IdCheck &c : checks) {
            if (c.given && !c.slot_has) {
                error_setg(errp, "%s", c.message);
                return;
            }
        }
        if ((props->has_thread_id && props->thread_id != slot->thread_id) ||
            (props->has_core_id && props->core_id != slot->core_id) ||
            (props->has_module_id && props->module_id != slot->module_id) ||
            (props->has_cluster_id && props->cluster_id != slot->cluster_id) ||
            (props->has_die_id && props->die_id != slot->die_id) ||
            (props->has_socket_id && props->socket_id != slot->socket_id)) {
            continue;
        }
        // Assigning the same node again is accepted; only a different node is an error.
        if (slot->has_node_id && slot->node_id != props->node_id) {
            error_setg(errp, "CPU is already assigned to node-id: %lld",
                       (long long)slot->node_id);
            return;
        }
        match = true;
        slot->node_id = props->node_id;
        slot->has_node_id = props->has_node_id;

        // With HMAT on, a node that has CPUs must be its own initiator. A value of MAX_NODES or
        // more counts as not chosen and is filled in below. A node declared with initiator=0 as
        // node 1 fails here once a CPU is mapped to it: it should be 1 but is 0.
        if (machine->numa_state->hmat_enabled) {
            NodeInfo *n = &numa_info[props->node_id];
            if (n->initiator < MAX_NODES && n->initiator != props->node_id) {
                error_setg(errp, "The initiator of CPU NUMA node %lld should be itself (got %u)",
                           (long long)props->node_id, n->initiator);
                return;
            }
            n->has_cpu = true;
            n->initiator = (uint16_t)props->node_id;
        }
    }
    if (!match) {
        error_setg(errp, "no match found");
    }
}

// Handles one node option. The node is marked present and counted only at the end, after every
// check has passed.
static void parse_numa_node(MachineState *ms, NumaNodeOptions *node, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    unsigned int max_cpus = ms->smp.max_cpus;
    NodeInfo *numa_info = ms->numa_state->nodes;
    // Without nodeid the number of nodes so far is used, so plain options get 0, 1, 2 in turn.
    // After a single nodeid=1, a node without an id also gets 1 and is reported as a duplicate.
    uint16_t nodenr = node->has_nodeid ? node->nodeid : (uint16_t)ms->numa_state->num_nodes;

    if (nodenr >= MAX_NODES) {
        error_setg(errp, "Max number of NUMA nodes reached: %u", (unsigned)nodenr);
        return;
    }
    if (numa_info[nodenr].present) {
        error_setg(errp, "Duplicate NUMA nodeid: %u", (unsigned)nodenr);
        return;
    }

    // Validate everything before changing anything.
    uint16_t initiator = NUMA_NODE_UNASSIGNED;
    if (node->has_initiator) {
        if (!ms->numa_state->hmat_enabled) {
            error_setg(errp, "%s", hmat_disabled_msg);
            return;
        }
        if (node->initiator >= MAX_NODES) {
            error_setg(errp, "The initiator id %u expects an integer between 0 and %d",
                       (unsigned)node->initiator, MAX_NODES - 1);
            return;
        }
        initiator = node->initiator;
    }
    // Must be stored before the CPU loop, because machine_set_cpu_numa_node reads the initiator of
    // this node.
    numa_info[nodenr].initiator = initiator;

    for (uint16List *cpus = node->cpus; cpus; cpus = cpus->next) {
        // Compared with maxcpus rather than the CPUs present at start, so CPUs plugged in later
        // can be mapped too.
        if (cpus->value >= max_cpus) {
            error_setg(errp, "CPU index (%u) should be smaller than maxcpus (%d)",
                       (unsigned)cpus->value, max_cpus);
            return;
        }
        CpuInstanceProperties props = mc->cpu_index_to_props(ms, cpus->value);
        props.node_id = nodenr;
        props.has_node_id = true;
        Error *err = NULL;
        machine_set_cpu_numa_node(ms, &props, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }

    // The flags stay set from one option to the next, which catches a mix across nodes: after node
    // 0 with mem=1G, node 1 with memdev=m1 finds have_mem true and is refused. They are updated
    // first so that a mix inside a single option is caught as well.
    have_memdevs = have_memdevs || node->memdev;
    have_mem = have_mem || node->has_mem;
    if ((node->has_mem && have_memdevs) || (node->memdev && have_mem)) {
        error_setg(errp, "numa configuration should use either mem= or memdev=,"
                         "mixing both is not allowed");
        return;
    }

    if (node->has_mem) {
        if (!mc->numa_mem_supported) {
            error_setg(errp, "Parameter -numa node,mem is not supported by this machine type");
            error_append_hint(errp, "Use -numa node,memdev instead\n");
            return;
        }
        numa_info[nodenr].node_mem = node->mem;
        if (!numa_test_mode) {
            warn_report("Parameter -numa node,mem is deprecated, use -numa node,memdev instead");
        }
    }
    if (node->memdev) {
        Object *o = object_resolve_path_type(node->memdev, TYPE_MEMORY_BACKEND, NULL);
        if (!o) {
            error_setg(errp, "memdev=%s is ambiguous", node->memdev);
            return;
        }
        // The node keeps the pointer, so it takes its own reference. The size comes from the
        // backend, so the later total counts both kinds of node alike.
        object_ref(o);
        numa_info[nodenr].node_mem = object_property_get_uint(o, "size", NULL);
        numa_info[nodenr].node_memdev = (HostMemoryBackend *)o;
    }

    numa_info[nodenr].present = true;
    // Holds the highest id plus one. With ids 0 and 3 it is 4 while num_nodes is 2, and
    // numa_complete_configuration uses the gap to report id 2 as missing.
    max_numa_nodeid = MAX(max_numa_nodeid, nodenr + 1);
    ms->numa_state->num_nodes++;
}

// Stores one direction only. The reverse is left at 0 and is filled in by
// complete_init_numa_distance if no option gives it.
static void parse_numa_distance(MachineState *ms, NumaDistOptions *dist, Error **errp)
{
    uint16_t src = dist->src;
    uint16_t dst = dist->dst;
    uint8_t val = dist->val;
    NodeInfo *numa_info = ms->numa_state->nodes;

    if (src >= MAX_NODES || dst >= MAX_NODES) {
        error_setg(errp, "Parameter '%s' expects an integer between 0 and %d",
                   src >= MAX_NODES ? "src" : "dst", MAX_NODES - 1);
        return;
    }
    if (!numa_info[src].present || !numa_info[dst].present) {
        error_setg(errp, "Source/Destination NUMA node is missing. Please use '-numa node' "
                         "option to declare it first.");
        return;
    }
    // Since smaller values are refused, a stored 0 can mean that no distance was given, and the
    // later checks rely on that.
    if (val < NUMA_DISTANCE_MIN) {
        error_setg(errp, "NUMA distance (%u) is invalid, it shouldn't be less than %d.",
                   (unsigned)val, NUMA_DISTANCE_MIN);
        return;
    }
    if (src == dst && val != NUMA_DISTANCE_MIN) {
        error_setg(errp, "Local distance of node %d should be %d.", src, NUMA_DISTANCE_MIN);
        return;
    }
    numa_info[src].distance[dst] = val;
    ms->numa_state->have_numa_distance = true;
}

// Relies on the order of the enum: the latency types come first, up to write latency, and the
// bandwidth types follow.
static bool is_latency(HmatLBDataType t)
{
    return t <= HMAT_LB_DATA_TYPE_WRITE_LATENCY;
}

// Whether the table already holds a value for this initiator and target.
static bool hmat_lb_has_entry(const HmatLbTable *hmat_lb, uint16_t initiator, uint16_t target)
{
    for (guint i = 0; i < hmat_lb->list->len; i++) {
        const HmatLbData *lb = &g_array_index(hmat_lb->list, HmatLbData, i);
        if (initiator == lb->initiator && target == lb->target) {
            return true;
        }
    }
    return false;
}

// Adds one latency or bandwidth value to the table for its hierarchy and data type. The table also
// tracks a common base unit, so that each value divided by the base can be held in 16 bits. A
// table made by this call is attached to the NUMA state only on success.
static void parse_numa_hmat_lb(NumaState *numa_state, NumaHmatLBOptions *node, Error **errp)
{
    int first_bit, last_bit;
    uint64_t max_entry, temp_base, bitmap_copy;
    NodeInfo *numa_info = numa_state->nodes;

    if (node->initiator >= numa_state->num_nodes) {
        error_setg(errp, "Invalid initiator=%d, it should be less than %d", node->initiator,
                   numa_state->num_nodes);
        return;
    }
    if (node->target >= numa_state->num_nodes) {
        error_setg(errp, "Invalid target=%d, it should be less than %d", node->target,
                   numa_state->num_nodes);
        return;
    }
    // has_cpu is set when a CPU is mapped to the node, so the CPUs of an initiator must be
    // assigned before its hmat-lb options.
    if (!numa_info[node->initiator].has_cpu && !numa_info[node->initiator].generic_initiator) {
        error_setg(errp, "Invalid initiator=%d, it isn't an initiator proximity domain",
                   node->initiator);
        return;
    }
    if (!numa_info[node->target].present) {
        error_setg(errp, "The target=%d should point to an existing node", node->target);
        return;
    }

    HmatLbTable *hmat_lb = numa_state->hmat_lb[node->hierarchy][node->data_type];
    bool created = false;
    if (!hmat_lb) {
        hmat_lb = g_new0(HmatLbTable, 1);
        hmat_lb->list = g_array_new(false, true, sizeof(HmatLbData));
        hmat_lb->hierarchy = node->hierarchy;
        hmat_lb->data_type = node->data_type;
        created = true;
    }
    HmatLbData lb_data = {};

    if (is_latency(node->data_type)) {
        if (!node->has_latency) {
            error_setg(errp, "Missing 'latency' option");
            goto fail;
        }
        if (node->has_bandwidth) {
            error_setg(errp, "Invalid option 'bandwidth' since the data type is latency");
            goto fail;
        }
        if (hmat_lb_has_entry(hmat_lb, node->initiator, node->target)) {
            error_setg(errp,
                       "Duplicate configuration of the latency for initiator=%d and "
                       "target=%d",
                       node->initiator, node->target);
            goto fail;
        }
        // A new table has base 0 and starts from the largest value, so the first latency sets the
        // base. Latency 200 gives temp_base 100, and the base becomes 100. A later 1500 also gives
        // 100, and its quotient 1500 / 100 = 15 becomes the new maximum in range_bitmap.
        hmat_lb->base = hmat_lb->base ? hmat_lb->base : UINT64_MAX;
        // Zero is recorded as an entry but does not count as provided information. It must also
        // stay out of the loop below, where 0 is divisible by every power of ten.
        if (node->latency) {
            // The largest power of ten that divides the latency.
            temp_base = 1;
            // The first condition keeps temp_base * 10 from overflowing 64 bits.
            while (temp_base <= UINT64_MAX / 10 && node->latency % (temp_base * 10) == 0) {
                temp_base *= 10;
            }
            max_entry = MAX(hmat_lb->range_bitmap, node->latency / hmat_lb->base);
            if (max_entry >= UINT16_MAX) {
                error_setg(errp,
                           "Latency %llu between initiator=%d and target=%d should not differ "
                           "from previously entered min or max values on more than %d",
                           (unsigned long long)node->latency, node->initiator, node->target,
                           UINT16_MAX - 1);
                goto fail;
            }
            hmat_lb->range_bitmap = max_entry;
            hmat_lb->base = MIN(hmat_lb->base, temp_base);
            numa_info[node->target].lb_info_provided |= 1u << 0;
        }
        lb_data.data = node->latency;
    } else {
        if (!node->has_bandwidth) {
            error_setg(errp, "Missing 'bandwidth' option");
            goto fail;
        }
        if (node->has_latency) {
            error_setg(errp, "Invalid option 'latency' since the data type is bandwidth");
            goto fail;
        }
        if (node->bandwidth % (1024 * 1024) != 0) {
            error_setg(errp,
                       "Bandwidth %llu between initiator=%d and target=%d should be 1MB aligned",
                       (unsigned long long)node->bandwidth, node->initiator, node->target);
            goto fail;
        }
        if (hmat_lb_has_entry(hmat_lb, node->initiator, node->target)) {
            error_setg(errp,
                       "Duplicate configuration of the bandwidth for initiator=%d and "
                       "target=%d",
                       node->initiator, node->target);
            goto fail;
        }
        hmat_lb->base = hmat_lb->base ? hmat_lb->base : 1;
        if (node->bandwidth) {
            // Collects the bits used by all bandwidths so far, and the lowest one becomes the
            // base. For 1 GiB (bit 30) followed by 10 MiB (bits 21 and 23), first_bit is 21 and
            // last_bit is 31, so the base is 2 MiB and 10 MiB is held as 5. The bitmap cannot be 0
            // here, for which the bit-counting builtins have no defined result.
            bitmap_copy = hmat_lb->range_bitmap | node->bandwidth;
            first_bit = __builtin_ctzll(bitmap_copy);
            last_bit = 64 - __builtin_clzll(bitmap_copy);
            // last_bit is one above the highest set bit, so the difference is the width needed, at
            // most 16 bits. The second test also rules out sixteen ones in a row, 65535, which
            // fits the width but is not allowed as a value.
            if (last_bit - first_bit > 16 ||
                node->bandwidth / (1ull << first_bit) >= UINT16_MAX) {
                error_setg(errp,
                           "Bandwidth %llu between initiator=%d and target=%d should not differ "
                           "from previously entered values on more than %d",
                           (unsigned long long)node->bandwidth, node->initiator, node->target,
                           UINT16_MAX - 1);
                goto fail;
            }
            hmat_lb->range_bitmap = bitmap_copy;
            hmat_lb->base = 1ull << first_bit;
            numa_info[node->target].lb_info_provided |= 1u << 1;
        }
        lb_data.data = node->bandwidth;
    }
    lb_data.initiator = node->initiator;
    lb_data.target = node->target;
    // Appended after all checks, so a refused option leaves no entry behind.
    g_array_append_val(hmat_lb->list, lb_data);
    numa_state->hmat_lb[node->hierarchy][node->data_type] = hmat_lb;
    return;

fail:
    // A table that existed before this call belongs to the NUMA state and holds earlier entries,
    // so it is left alone.
    if (created) {
        g_array_free(hmat_lb->list, true);
        g_free(hmat_lb);
    }
}

// Records one memory side cache of a node. Levels run from 1 to 3, must be entered from 1 upwards,
// and each must be larger than the one below it.
static void parse_numa_hmat_cache(MachineState *ms, NumaHmatCacheOptions *node, Error **errp)
{
    int nb_numa_nodes = ms->numa_state->num_nodes;
    NodeInfo *numa_info = ms->numa_state->nodes;
    NumaHmatCacheOptions *hmat_cache = NULL;

    if (node->node_id >= (uint32_t)nb_numa_nodes) {
        error_setg(errp, "Invalid node-id=%u, it should be less than %d", node->node_id,
                   nb_numa_nodes);
        return;
    }
    // Both bits are needed, 1 for latency and 2 for bandwidth, so the node must already be the
    // target of a nonzero value of each kind.
    if (numa_info[node->node_id].lb_info_provided != (1u << 0 | 1u << 1)) {
        error_setg(errp,
                   "The latency and bandwidth information of node-id=%u should be provided "
                   "before memory side cache attributes",
                   node->node_id);
        return;
    }
    if (node->level < 1 || node->level > 3) {
        error_setg(errp, "Invalid level=%u, it should be larger than 0 and less than or equal "
                         "to %d",
                   node->level, 3);
        return;
    }
    assert(node->associativity < HMAT_CACHE_ASSOCIATIVITY__MAX);
    assert(node->policy < HMAT_CACHE_WRITE_POLICY__MAX);
    if (ms->numa_state->hmat_cache[node->node_id][node->level]) {
        error_setg(errp, "Duplicate configuration of the side cache for node-id=%u and level=%u",
                   node->node_id, node->level);
        return;
    }
    if (node->level > 1) {
        NumaHmatCacheOptions *below = ms->numa_state->hmat_cache[node->node_id][node->level - 1];
        if (!below) {
            error_setg(errp, "Cache level=%u shall be defined first", node->level - 1);
            return;
        }
        if (node->size <= below->size) {
            error_setg(errp,
                       "Invalid size=%llu, the size of level=%u should be larger than the "
                       "size(%llu) of level=%u",
                       (unsigned long long)node->size, node->level,
                       (unsigned long long)below->size, node->level - 1);
            return;
        }
    }
    if (node->level < 3) {
        NumaHmatCacheOptions *above = ms->numa_state->hmat_cache[node->node_id][node->level + 1];
        if (above && node->size >= above->size) {
            error_setg(errp,
                       "Invalid size=%llu, the size of level=%u should be less than the "
                       "size(%llu) of level=%u",
                       (unsigned long long)node->size, node->level,
                       (unsigned long long)above->size, node->level + 1);
            return;
        }
    }
    hmat_cache = g_new0(NumaHmatCacheOptions, 1);
    // parse_numa frees the option object once this returns, so the table needs a copy of its own.
    memcpy(hmat_cache, node, sizeof(*hmat_cache));
    ms->numa_state->hmat_cache[node->node_id][node->level] = hmat_cache;
}

// Entry point for an option that is already parsed. Each handler may assume that NUMA state
// exists, and the HMAT handlers that HMAT is enabled.
void set_numa_options(MachineState *ms, NumaOptions *object, Error **errp)
{
    if (!ms->numa_state) {
        error_setg(errp, "NUMA is not supported by this machine-type");
        return;
    }
    switch (object->type) {
    case NUMA_OPTIONS_TYPE_NODE:
        parse_numa_node(ms, &object->u.node, errp);
        break;
    case NUMA_OPTIONS_TYPE_DIST:
        parse_numa_distance(ms, &object->u.dist, errp);
        break;
    case NUMA_OPTIONS_TYPE_CPU:
        if (!object->u.cpu.has_node_id) {
            error_setg(errp, "Missing mandatory node-id property");
            return;
        }
        // Checks the range before the array is indexed; node_id is signed, so negative values need
        // their own test.
        if (object->u.cpu.node_id < 0 || object->u.cpu.node_id >= MAX_NODES ||
            !ms->numa_state->nodes[object->u.cpu.node_id].present) {
            error_setg(errp,
                       "Invalid node-id=%lld, NUMA node must be defined with -numa "
                       "node,nodeid=ID before it's used with -numa cpu,node-id=ID",
                       (long long)object->u.cpu.node_id);
            return;
        }
        // The cast requires the CPU options to have the same layout as CpuInstanceProperties.
        machine_set_cpu_numa_node(ms, (const CpuInstanceProperties *)&object->u.cpu, errp);
        break;
    case NUMA_OPTIONS_TYPE_HMAT_LB:
        if (!ms->numa_state->hmat_enabled) {
            error_setg(errp, "%s", hmat_disabled_msg);
            return;
        }
        parse_numa_hmat_lb(ms->numa_state, &object->u.hmat_lb, errp);
        break;
    case NUMA_OPTIONS_TYPE_HMAT_CACHE:
        if (!ms->numa_state->hmat_enabled) {
            error_setg(errp, "%s", hmat_disabled_msg);
            return;
        }
        parse_numa_hmat_cache(ms, &object->u.hmat_cache, errp);
        break;
    default:
        abort();
    }
}

int parse_numa(MachineState *ms, YavoOpts *opts, Error **errp)
{
    // Lets *errp be tested below even when the caller passes null or error_fatal, and holds back a
    // fatal exit until this function returns.
    ERRP_GUARD();
    NumaOptions *object = NULL;
    Visitor *v = opts_visitor_new(opts);
    visit_type_NumaOptions(v, NULL, &object, errp);
    visit_free(v);
    if (*errp) {
        return -1;
    }
    // "mem" without a suffix is in MiB.
    if (object->type == NUMA_OPTIONS_TYPE_NODE) {
        // Reads the original text again, because the visitor has no way to apply the MiB default.
        // mem=512 becomes 536870912 bytes here, while a value with a suffix such as 1G keeps its
        // meaning.
        const char *mem_str = yavo_opt_get(opts, "mem");
        if (mem_str) {
            uint64_t mem;
            int r = yavo_strtosz_MiB(mem_str, NULL, &mem);
            if (r < 0) {
                error_setg_errno(errp, -r, "could not parse memory size '%s'", mem_str);
                yapi_free_NumaOptions(object);
                return -1;
            }
            object->u.node.mem = mem;
        }
    }
    set_numa_options(ms, object, errp);
    yapi_free_NumaOptions(object);
    return *errp ? -1 : 0;
}

static int parse_numa_one(void *opaque, YavoOpts *opts, Error **errp)
{
    return parse_numa((MachineState *)opaque, opts, errp);
}

void parse_numa_opts(MachineState *ms)
{
    YavoOptsList *list = yavo_find_opts("numa");
    if (list) {
        // With error_fatal the first bad option ends the process, so later steps can rely on every
        // option having been accepted.
        yavo_opts_foreach(list, parse_numa_one, ms, &error_fatal);
    }
}

// Each pair of different nodes needs a distance in at least one direction. A missing local
// distance is fine, as it has only one possible value.
static void validate_numa_distance(MachineState *ms)
{
    int nb = ms->numa_state->num_nodes;
    NodeInfo *numa_info = ms->numa_state->nodes;
    bool is_asymmetrical = false;

    for (int src = 0; src < nb; src++) {
        for (int dst = src; dst < nb; dst++) {
            if (numa_info[src].distance[dst] == 0 && numa_info[dst].distance[src] == 0) {
                if (src != dst) {
                    error_report("The distance between node %d and %d is missing, at least one "
                                 "distance value between each nodes should be provided.",
                                 src, dst);
                    exit(1);
                }
            }
            if (numa_info[src].distance[dst] != 0 && numa_info[dst].distance[src] != 0 &&
                numa_info[src].distance[dst] != numa_info[dst].distance[src]) {
                is_asymmetrical = true;
            }
        }
    }
    // One pair with two different values means that no direction may be guessed any more. With 0
    // to 1 as 20, 1 to 0 as 30 and only 0 to 2 as 40, the missing 2 to 0 ends the start-up.
    if (is_asymmetrical) {
        for (int src = 0; src < nb; src++) {
            for (int dst = 0; dst < nb; dst++) {
                if (src != dst && numa_info[src].distance[dst] == 0) {
                    error_report("At least one asymmetrical pair of distances is given, please "
                                 "provide distances for both directions of all node pairs.");
                    exit(1);
                }
            }
        }
    }
}

// Must follow validate_numa_distance, which guarantees that a missing direction has a nonzero
// opposite to copy. A distance of 20 from 0 to 1 becomes 20 from 1 to 0 as well.
static void complete_init_numa_distance(MachineState *ms)
{
    NodeInfo *numa_info = ms->numa_state->nodes;
    int nb = ms->numa_state->num_nodes;
    for (int src = 0; src < nb; src++) {
        for (int dst = 0; dst < nb; dst++) {
            if (numa_info[src].distance[dst] == 0) {
                numa_info[src].distance[dst] =
                    src == dst ? NUMA_DISTANCE_MIN : numa_info[dst].distance[src];
            }
        }
    }
}

// The caller provides an array with room for num_nodes entries; without NUMA nodes it is left
// untouched.
void query_numa_node_mem(NodeMemSummary node_mem[], MachineState *ms)
{
    NumaState *numa = ms->numa_state;
    if (!numa || numa->num_nodes <= 0) {
        return;
    }
    for (int i = 0; i < numa->num_nodes; i++) {
        // Memory devices count towards their node, as memory and as plugged
        // memory; the memory-device layer reports them per node.
        uint64_t plugged = machine_query_hooks.node_plugged_mem ? machine_query_hooks.node_plugged_mem(i) : 0;
        node_mem[i].plugged_mem = plugged;
        node_mem[i].node_mem = plugged + numa->nodes[i].node_mem;
    }
}

// Runs after all options are parsed and needs numa_state to exist. Configuration errors found here
// end the process, as there is no caller to report them to.
void numa_complete_configuration(MachineState *ms)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    NodeInfo *numa_info = ms->numa_state->nodes;

    if (ms->numa_state->num_nodes == 0 &&
        ((ms->ram_slots && mc->numa_auto_with_memhp) ||
         (ms->max_ram_size > ms->ram_size && mc->numa_auto_with_memdev) || mc->numa_auto)) {
        // An empty option makes node 0 without CPUs or memory of its own, so a failure would be a
        // program error. The node then receives all of the RAM.
        NumaNodeOptions node = {};
        parse_numa_node(ms, &node, &error_abort);
        numa_info[0].node_mem = ms->ram_size;
    }

    assert(max_numa_nodeid <= MAX_NODES);
    // Ids must run from 0 without gaps, since later loops use num_nodes as the upper bound for
    // ids.
    for (int i = max_numa_nodeid - 1; i >= 0; i--) {
        if (!numa_info[i].present) {
            error_report("numa: Node ID missing: %d", i);
            exit(1);
        }
    }
    assert(ms->numa_state->num_nodes == max_numa_nodeid);

    if (ms->numa_state->num_nodes > 0) {
        uint64_t numa_total = 0;
        for (int i = 0; i < ms->numa_state->num_nodes; i++) {
            numa_total += numa_info[i].node_mem;
        }
        // With 4 GiB of RAM and two nodes of 1 GiB, the total 0x80000000 differs from 0x100000000
        // and start-up ends.
        if (numa_total != ms->ram_size) {
            error_report("total memory for NUMA nodes (0x%llx) should equal RAM size (0x%llx)",
                         (unsigned long long)numa_total, (unsigned long long)ms->ram_size);
            exit(1);
        }
        if (!numa_uses_legacy_mem() && mc->default_ram_id) {
            if (ms->memdev) {
                error_report("'-machine memory-backend' and '-numa memdev' properties are "
                             "mutually exclusive");
                exit(1);
            }
            // Builds the RAM as a container and lays the node backends end to end in node order:
            // two backends of 1 GiB land at 0 and 0x40000000. Nodes without a backend take no
            // space.
            ms->ram = g_new0(MemoryRegion, 1);
            memory_region_init(ms->ram, OBJECT(ms), mc->default_ram_id, ms->ram_size);
            uint64_t addr = 0;
            for (int i = 0; i < ms->numa_state->num_nodes; i++) {
                HostMemoryBackend *backend = numa_info[i].node_memdev;
                if (!backend) {
                    continue;
                }
                MemoryRegion *seg = machine_consume_memdev(ms, backend);
                memory_region_add_subregion(ms->ram, addr, seg);
                addr += numa_info[i].node_mem;
            }
        }
        if (ms->numa_state->have_numa_distance) {
            validate_numa_distance(ms);
            complete_init_numa_distance(ms);
        }
    }
}

// Gives a node to each CPU that no option placed, using the default of the machine class. If some
// CPUs were placed and others not, the rest are also listed in a warning, for example as CPU 2
// [socket-id: 1, core-id: 0].
void numa_assign_cpus(MachineState *ms)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    if (!ms->numa_state || ms->numa_state->num_nodes == 0 || !mc->possible_cpu_arch_ids) {
        return;
    }
    const CPUArchIdList *possible_cpus = mc->possible_cpu_arch_ids(ms);
    bool default_mapping = true;
    for (int i = 0; i < possible_cpus->len; i++) {
        if (possible_cpus->cpus[i].props->has_node_id) {
            default_mapping = false;
            break;
        }
    }
    GString *s = g_string_new(NULL);
    for (int i = 0; i < possible_cpus->len; i++) {
        CpuInstanceProperties *p = possible_cpus->cpus[i].props;
        if (p->has_node_id) {
            continue;
        }
        if (!default_mapping) {
            GString *ids = g_string_new(NULL);
            struct Id {
                bool has;
                const char *name;
                int64_t v;
            } list[] = {{p->has_socket_id, "socket-id", p->socket_id},
                        {p->has_die_id, "die-id", p->die_id},
                        {p->has_cluster_id, "cluster-id", p->cluster_id},
                        {p->has_module_id, "module-id", p->module_id},
                        {p->has_core_id, "core-id", p->core_id},
                        {p->has_thread_id, "thread-id", p->thread_id}};
            for (const Id &id : list) {
                if (id.has) {
                    g_string_append_printf(ids, "%s%s: %lld", ids->len ? ", " : "", id.name,
                                           (long long)id.v);
                }
            }
            g_string_append_printf(s, "%sCPU %d [%s]", s->len ? ", " : "", i, ids->str);
            g_string_free(ids, true);
        }
        // Works on a copy that carries all ids of the slot, so machine_set_cpu_numa_node finds
        // this slot again and stores the node in it, with the same initiator checks as for a
        // user's option.
        CpuInstanceProperties props = *p;
        props.node_id = mc->default_cpu_node_id(ms, i);
        props.has_node_id = true;
        machine_set_cpu_numa_node(ms, &props, &error_fatal);
    }

    // Comes after the loop because has_cpu is complete only when every CPU has its node.
    if (ms->numa_state->hmat_enabled) {
        NodeInfo *numa_info = ms->numa_state->nodes;
        for (int i = 0; i < ms->numa_state->num_nodes; i++) {
            uint16_t ini = numa_info[i].initiator;
            if (ini < MAX_NODES) {
                if (!numa_info[ini].present) {
                    error_report("NUMA node %u is missing, use '-numa node' option to declare "
                                 "it first",
                                 ini);
                    exit(1);
                }
                if (!numa_info[ini].has_cpu) {
                    error_report("The initiator of NUMA node %d is invalid", i);
                    exit(1);
                }
            }
        }
    }
    if (s->len && !numa_test_mode) {
        warn_report("CPU(s) not present in any NUMA nodes: %s", s->str);
        warn_report("All CPU(s) up to maxcpus should be described in NUMA config, ability to "
                    "start up with partial NUMA mappings is obsoleted and will be removed in "
                    "future");
    }
    g_string_free(s, true);
}

// ---------------------------------------------------------------------------
// CPU hot-plug node check

void numa_cpu_pre_plug(const CPUArchId *slot, DeviceState *dev, Error **errp)
{
    // -1 stands for a device on which no node was set. Any other value has to agree with the node
    // of the slot.
    int64_t node_id = object_property_get_int(OBJECT(dev), "node-id", &error_abort);
    if (node_id == -1) {
        // A CPU without a node takes its slot's, when the slot has one.
        if (slot->props->has_node_id) {
            object_property_set_int(OBJECT(dev), "node-id", slot->props->node_id, errp);
        }
    } else if (node_id != slot->props->node_id) {
        error_setg(errp, "invalid node-id, must be %lld", (long long)slot->props->node_id);
    }
}

// ---------------------------------------------------------------------------
// RAM-block notifiers

#include "system/ramblock.h"

// Linked through the notifiers themselves, so each must stay allocated until it is removed. New
// ones go to the front and are therefore called first.
static RAMBlockNotifier *ram_list_notifiers;

// The callback is not tested here, because ram_block_notifier_add does so before it starts the
// walk. Blocks without a host address are skipped, and returning 0 lets the walk go on.
static int ram_block_notify_add_single(RAMBlock *rb, void *opaque)
{
    RAMBlockNotifier *notifier = (RAMBlockNotifier *)opaque;
    void *host = yavo_ram_get_host_addr(rb);
    if (host) {
        notifier->ram_block_added(notifier, host, yavo_ram_get_used_length(rb),
                                  yavo_ram_get_max_length(rb));
    }
    return 0;
}

static int ram_block_notify_remove_single(RAMBlock *rb, void *opaque)
{
    RAMBlockNotifier *notifier = (RAMBlockNotifier *)opaque;
    void *host = yavo_ram_get_host_addr(rb);
    if (host) {
        notifier->ram_block_removed(notifier, host, yavo_ram_get_used_length(rb),
                                    yavo_ram_get_max_length(rb));
    }
    return 0;
}

// Replays the blocks that already exist, so a notifier added late learns of the same blocks as an
// early one.
void ram_block_notifier_add(RAMBlockNotifier *n)
{
    n->next = ram_list_notifiers;
    ram_list_notifiers = n;
    if (n->ram_block_added) {
        yavo_ram_foreach_block(ram_block_notify_add_single, n);
    }
}

// Walks the link fields rather than the notifiers, so the first entry needs no special case. After
// unlinking, the callback runs for each block that still exists, letting the notifier undo what it
// did when the block was added.
void ram_block_notifier_remove(RAMBlockNotifier *n)
{
    for (RAMBlockNotifier **pp = &ram_list_notifiers; *pp; pp = &(*pp)->next) {
        if (*pp == n) {
            *pp = n->next;
            break;
        }
    }
    if (n->ram_block_removed) {
        yavo_ram_foreach_block(ram_block_notify_remove_single, n);
    }
}

void ram_block_notify_add(void *host, size_t size, size_t max_size)
{
    // The current notifier may remove itself: take the next one first.
    for (RAMBlockNotifier *n = ram_list_notifiers, *next; n; n = next) {
        next = n->next;
        if (n->ram_block_added) {
            n->ram_block_added(n, host, size, max_size);
        }
    }
}

void ram_block_notify_remove(void *host, size_t size, size_t max_size)
{
    // A callback may unlink its own notifier, because next is read beforehand, but it must not
    // unlink and free the one that follows.
    for (RAMBlockNotifier *n = ram_list_notifiers, *next; n; n = next) {
        next = n->next;
        if (n->ram_block_removed) {
            n->ram_block_removed(n, host, size, max_size);
        }
    }
}

void ram_block_notify_resize(void *host, size_t old_size, size_t new_size)
{
    for (RAMBlockNotifier *n = ram_list_notifiers, *next; n; n = next) {
        next = n->next;
        if (n->ram_block_resized) {
            n->ram_block_resized(n, host, old_size, new_size);
        }
    }
}
