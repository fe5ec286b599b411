// -numa options through the option parser, and their completion.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/core/machine.h"
#include "util/module.h"
#include "util/option.h"
#include "yapi/yapi-types-machine.h"
#include "yom/test-error-text.h"

// Runs option texts for NUMA nodes, distances, CPUs and HMAT tables against a small four-CPU
// machine and checks either success or the exact error text. The fixture builds a new machine for
// each test and feeds it options one by one, stopping at the first failure. Completion runs only
// after all options are in: a good configuration is checked through the machine's node table and
// CPU slots, and a bad one by the message and exit code of a child process. A separate test at the
// end checks how RAM block notifiers are registered, called and removed.
extern bool numa_test_mode;

namespace {

#define TYPE_T_NUMA "t-numa-machine"

// The machine state must stay the first member, because the callbacks below cast between a machine
// or object pointer and this struct.
struct NumaMachine {
    MachineState parent_obj;
    // Null until the CPU list is first asked for; owned by this machine and freed in its
    // finalizer.
    CPUArchIdList *slots;
};

const CPUArchIdList *numa_possible_cpus(MachineState *ms)
{
    NumaMachine *nm = (NumaMachine *)ms;
    // Built once and then handed out again, so node ids written into the slots' properties show up
    // in every later call. A rebuild on each call would lose them.
    if (!nm->slots) {
        int n = 4;
        // The list header is followed in the same allocation by its n entries, so one g_free
        // releases both. Zeroed memory means no slot starts with a node id.
        nm->slots = (CPUArchIdList *)g_malloc0(sizeof(CPUArchIdList) + n * sizeof(CPUArchId));
        nm->slots->len = n;
        for (int i = 0; i < n; i++) {
            CpuInstanceProperties *p = g_new0(CpuInstanceProperties, 1);
            p->has_socket_id = true;
            // Two cores per socket: indexes 0 to 3 become socket/core 0/0, 0/1, 1/0 and 1/1. The
            // cases with socket-id=1 and socket-id=7 depend on this layout.
            p->socket_id = i / 2;
            p->has_core_id = true;
            p->core_id = i % 2;
            nm->slots->cpus[i].props = p;
            nm->slots->cpus[i].arch_id = i;
        }
    }
    return nm->slots;
}

// Returns a copy of the slot's properties, building the list first if needed. The index is not
// checked here, so it must be below 4.
CpuInstanceProperties numa_index_to_props(MachineState *ms, unsigned idx)
{
    return *numa_possible_cpus(ms)->cpus[idx].props;
}

int64_t numa_default_node(const MachineState *ms, int idx)
{
    // Spreads CPUs over the nodes in turn: with two nodes, indexes 0 to 3 give 0, 1, 0, 1. At
    // least one node must exist, or this divides by zero.
    return idx % ms->numa_state->num_nodes;
}

void numa_machine_finalize(Object *obj)
{
    NumaMachine *nm = (NumaMachine *)obj;
    // A machine whose CPU list was never requested has nothing to free. The properties are
    // separate allocations and must go before the list that points to them.
    if (nm->slots) {
        for (int i = 0; i < nm->slots->len; i++) {
            g_free(nm->slots->cpus[i].props);
        }
        g_free(nm->slots);
    }
}

void numa_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    // Matches the four slots built in numa_possible_cpus; change both together.
    mc->max_cpus = 4;
    mc->cpu_index_to_props = numa_index_to_props;
    mc->possible_cpu_arch_ids = numa_possible_cpus;
    mc->default_cpu_node_id = numa_default_node;
    mc->numa_mem_supported = true;
}

const TypeDescriptor numa_test_types[] = {
    {.name = TYPE_T_NUMA,
     .parent = TYPE_MACHINE,
     .instance_size = sizeof(NumaMachine),
     .instance_finalize = numa_machine_finalize,
     .class_init = numa_class_init},
};

void register_numa_test_types(void) { type_register_static_array(numa_test_types, 1); }
type_init(register_numa_test_types)

YavoOptsList numa_list = {"numa", "type", false, {}, {{nullptr}}};

class NumaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The type registered through type_init has to be known before object_new can create it by
        // name.
        module_call_init(MODULE_INIT_YOM);
        numa_test_mode = true;
        numa_reset_for_test();
        m = object_new(TYPE_T_NUMA);
        ms = MACHINE(m);
        ms->smp.max_cpus = 4;
        ms->smp.cpus = 4;
    }
    void TearDown() override
    {
        object_unref(m);
        error_free(err);
    }
    // Applies -numa option texts in order; the first error ends them.
    bool apply(const std::vector<const char *> &opts)
    {
        for (const char *text : opts) {
            // The leading bare word of each text is taken as the value of "type", the implied key
            // named in numa_list, so "node,nodeid=0" means type=node.
            YavoOpts *o = yavo_opts_parse(&numa_list, text, true, &err);
            if (!o) {
                return false;
            }
            int r = parse_numa(ms, o, &err);
            // Released before the result is looked at, so the failure path does not leak the
            // parsed options.
            yavo_opts_del(o);
            if (r < 0) {
                return false;
            }
        }
        return true;
    }
    std::string err_text() { return take_error_text(&err); }
    Object *m;
    MachineState *ms;
    Error *err = NULL;
};

TEST_F(NumaTest, OptionRulesAndMessages)
{
    // One row per rule. Where a row has several options, the earlier ones are meant to succeed and
    // set up the state that makes the last one fail: CPU 1 goes to node 0 before node 1 claims it.
    struct Case {
        std::vector<const char *> opts;
        // The complete expected error text, or null when every option must be accepted.
        const char *message;
        // Rows that leave this out get false, which is how the "HMAT is disabled" messages are
        // reached. In the latency row, 2000000 is beyond 65534 from the earlier 10 both as a
        // difference and as a multiple; 1572864 bytes is 1.5 MiB, hence not 1MB aligned.
        bool hmat;
    } cases[] = {
        {{"node,nodeid=0", "node,nodeid=1"}, nullptr},
        {{"node,nodeid=0", "node,nodeid=0"}, "Duplicate NUMA nodeid: 0"},
        {{"node,nodeid=128"}, "Max number of NUMA nodes reached: 128"},
        {{"node,nodeid=0,cpus=4"}, "CPU index (4) should be smaller than maxcpus (4)"},
        {{"node,nodeid=0,cpus=0-1", "node,nodeid=1,cpus=1"},
         "CPU is already assigned to node-id: 0"},
        {{"node,nodeid=0,mem=64", "node,nodeid=1,memdev=ram1"},
         "numa configuration should use either mem= or memdev=,mixing both is not allowed"},
        {{"node,nodeid=0,mem=junk"}, "Parameter 'mem' expects a size value"},
        {{"node,nodeid=0,initiator=0"},
         "ACPI Heterogeneous Memory Attribute Table (HMAT) is disabled, enable it with -machine "
         "hmat=on before using any of hmat specific options"},
        {{"node,nodeid=0,initiator=200"},
         "The initiator id 200 expects an integer between 0 and 127", true},
        {{"node,nodeid=0", "dist,src=0,dst=1,val=20"},
         "Source/Destination NUMA node is missing. Please use '-numa node' option to declare it "
         "first."},
        {{"node,nodeid=0", "dist,src=0,dst=0,val=11"}, "Local distance of node 0 should be 10."},
        {{"node,nodeid=0", "dist,src=0,dst=0,val=10"}, nullptr},
        {{"node,nodeid=0", "node,nodeid=1", "dist,src=0,dst=1,val=9"},
         "NUMA distance (9) is invalid, it shouldn't be less than 10."},
        {{"node,nodeid=0", "dist,src=200,dst=0,val=20"},
         "Parameter 'src' expects an integer between 0 and 127"},
        {{"node,nodeid=0", "cpu,socket-id=0"}, "Missing mandatory node-id property"},
        {{"node,nodeid=0", "cpu,node-id=3"},
         "Invalid node-id=3, NUMA node must be defined with -numa node,nodeid=ID before it's "
         "used with -numa cpu,node-id=ID"},
        {{"node,nodeid=0", "cpu,node-id=0,thread-id=0"}, "thread-id is not supported"},
        {{"node,nodeid=0", "cpu,node-id=0,socket-id=7"}, "no match found"},
        {{"node,nodeid=0", "cpu,node-id=0,socket-id=1"}, nullptr},
        {{"node,nodeid=0,cpus=0", "hmat-lb,initiator=0,target=0,hierarchy=memory,"
                                  "data-type=access-latency,latency=10"},
         "ACPI Heterogeneous Memory Attribute Table (HMAT) is disabled, enable it with -machine "
         "hmat=on before using any of hmat specific options"},
        {{"node,nodeid=0,cpus=0-3", "node,nodeid=1",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-latency,latency=10",
          "hmat-lb,initiator=0,target=1,hierarchy=memory,data-type=access-latency,latency=2000000"},
         "Latency 2000000 between initiator=0 and target=1 should not differ from previously "
         "entered min or max values on more than 65534",
         true},
        {{"node,nodeid=0,cpus=0-3",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-bandwidth,"
          "bandwidth=1572864"},
         "Bandwidth 1572864 between initiator=0 and target=0 should be 1MB aligned", true},
        {{"node,nodeid=0,cpus=0-3",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-latency"},
         "Missing 'latency' option", true},
        {{"node,nodeid=0,cpus=0-3", "node,nodeid=1",
          "hmat-lb,initiator=0,target=1,hierarchy=memory,data-type=access-latency,latency=5",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-latency,latency=5",
          "hmat-lb,initiator=0,target=1,hierarchy=memory,data-type=access-latency,latency=7"},
         "Duplicate configuration of the latency for initiator=0 and target=1", true},
        {{"node,nodeid=0,cpus=0-3", "node,nodeid=1",
          "hmat-lb,initiator=0,target=1,hierarchy=memory,data-type=access-bandwidth,"
          "bandwidth=1048576",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-bandwidth,"
          "bandwidth=1048576",
          "hmat-lb,initiator=0,target=1,hierarchy=memory,data-type=access-bandwidth,"
          "bandwidth=2097152"},
         "Duplicate configuration of the bandwidth for initiator=0 and target=1", true},
        {{"node,nodeid=0,cpus=0-3", "node,nodeid=1",
          "hmat-lb,initiator=1,target=0,hierarchy=memory,data-type=read-latency,latency=5"},
         "Invalid initiator=1, it isn't an initiator proximity domain", true},
        {{"node,nodeid=0,cpus=0-3",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-latency,latency=5",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-bandwidth,"
          "bandwidth=1048576",
          "hmat-cache,node-id=0,size=2048,level=2,associativity=direct,policy=write-back,"
          "line=8"},
         "Cache level=1 shall be defined first", true},
        {{"node,nodeid=0,cpus=0-3", "hmat-cache,node-id=0,size=2048,level=1,associativity=direct,"
                                    "policy=write-back,line=8"},
         "The latency and bandwidth information of node-id=0 should be provided before memory "
         "side cache attributes",
         true},
        {{"node,nodeid=0,cpus=0-3",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-latency,latency=5",
          "hmat-lb,initiator=0,target=0,hierarchy=memory,data-type=access-bandwidth,"
          "bandwidth=1048576",
          "hmat-cache,node-id=0,size=2048,level=1,associativity=direct,policy=write-back,line=8",
          "hmat-cache,node-id=0,size=4096,level=2,associativity=direct,policy=write-back,line=8",
          "hmat-cache,node-id=0,size=1024,level=3,associativity=none,policy=none,line=8"},
         "Invalid size=1024, the size of level=3 should be larger than the size(4096) of level=2",
         true},
        {{"bogus"}, "Parameter 'type' does not accept value 'bogus'"},
    };
    for (const Case &c : cases) {
        // The framework has already run SetUp once, so each round first drops the current machine
        // and then makes a new one. That leaves exactly one machine for the framework's own final
        // TearDown.
        TearDown();
        SetUp();
        // Has to follow SetUp, which replaced the machine, and precede apply, since HMAT options
        // are checked as they are parsed.
        ms->numa_state->hmat_enabled = c.hmat;
        bool ok = apply(c.opts);
        std::string first = c.opts[0];
        if (c.message) {
            EXPECT_FALSE(ok) << first;
            EXPECT_EQ(err_text(), c.message) << first;
        } else {
            EXPECT_TRUE(ok) << first << ": " << err_text();
        }
    }
}

TEST_F(NumaTest, CompletionFillsDistancesAndCpus)
{
    // The nodes' mem values count in megabytes, so 128 + 128 matches this 256 MiB; completion
    // refuses a sum that differs.
    ms->ram_size = 256 << 20;
    ASSERT_TRUE(apply({"node,nodeid=0,mem=128", "node,nodeid=1,mem=128",
                       "dist,src=0,dst=1,val=20", "cpu,node-id=1,socket-id=1"}))
        << err_text();
    numa_complete_configuration(ms);
    numa_assign_cpus(ms);
    NodeInfo *n = ms->numa_state->nodes;
    // Only the distance from 0 to 1 was given; completion fills in the opposite direction with the
    // same 20.
    EXPECT_EQ(n[1].distance[0], 20);
    // Local distances were not given either and come out as 10.
    EXPECT_EQ(n[0].distance[0], 10);
    EXPECT_EQ(n[1].distance[1], 10);
    const CPUArchIdList *cpus = numa_possible_cpus(ms);
    // The cpu option named only socket 1, so it covers both of its cores, slots 2 and 3.
    EXPECT_EQ(cpus->cpus[2].props->node_id, 1);
    EXPECT_EQ(cpus->cpus[3].props->node_id, 1);
    // No option mentioned CPU 0, yet it must end up with some node; which one is not checked.
    EXPECT_TRUE(cpus->cpus[0].props->has_node_id);
}

TEST_F(NumaTest, CompletionFailuresExit)
{
    // Each death test then re-executes the test binary and reruns this test up to the exiting
    // statement. The exit happens in that child, so the parent can carry on with the next
    // configuration.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ms->ram_size = 256 << 20;
    // Memory adds up to 256 MiB, so the gap at node 1 is the only thing wrong.
    ASSERT_TRUE(apply({"node,nodeid=0,mem=128", "node,nodeid=2,mem=128"}));
    EXPECT_EXIT(numa_complete_configuration(ms), testing::ExitedWithCode(1),
                "numa: Node ID missing: 1");

    TearDown();
    SetUp();
    ms->ram_size = 256 << 20;
    // 128 + 64 MiB is 0xc000000, against 0x10000000 of RAM. The expected text is a regular
    // expression, hence the escaped parentheses.
    ASSERT_TRUE(apply({"node,nodeid=0,mem=128", "node,nodeid=1,mem=64"}));
    EXPECT_EXIT(numa_complete_configuration(ms), testing::ExitedWithCode(1),
                "total memory for NUMA nodes \\(0xc000000\\) should equal RAM size "
                "\\(0x10000000\\)");

    TearDown();
    SetUp();
    ms->ram_size = 192 << 20;
    // With 20 one way and 30 back, nodes 0 and 1 are asymmetrical, so the single directions given
    // for 0-2 and 1-2 can no longer simply be mirrored.
    ASSERT_TRUE(apply({"node,nodeid=0,mem=64", "node,nodeid=1,mem=64", "node,nodeid=2,mem=64",
                       "dist,src=0,dst=1,val=20", "dist,src=1,dst=0,val=30",
                       "dist,src=0,dst=2,val=20", "dist,src=1,dst=2,val=20"}));
    EXPECT_EXIT(numa_complete_configuration(ms), testing::ExitedWithCode(1),
                "At least one asymmetrical pair of distances is given");

    TearDown();
    SetUp();
    ms->ram_size = 192 << 20;
    // Once one distance between different nodes is given, the other pairs need one too; 0 to 2 is
    // the first found without.
    ASSERT_TRUE(apply({"node,nodeid=0,mem=64", "node,nodeid=1,mem=64", "node,nodeid=2,mem=64",
                       "dist,src=0,dst=1,val=20"}));
    EXPECT_EXIT(numa_complete_configuration(ms), testing::ExitedWithCode(1),
                "The distance between node 0 and 2 is missing");
}

}  // namespace

namespace {

// Deriving from the notifier lets a callback cast the pointer it receives back to the counters.
// The callbacks are plain function pointers, so their lambdas cannot capture anything.
struct Seen : RAMBlockNotifier {
    int added = 0, removed = 0, resized = 0;
};

TEST(RamBlockNotifierTest, NotifiersSeeEveryChange)
{
    Seen a{}, b{};
    a.ram_block_added = [](RAMBlockNotifier *n, void *, size_t, size_t) { ((Seen *)n)->added++; };
    a.ram_block_removed = [](RAMBlockNotifier *n, void *, size_t, size_t) { ((Seen *)n)->removed++; };
    a.ram_block_resized = [](RAMBlockNotifier *n, void *, size_t, size_t) { ((Seen *)n)->resized++; };
    ram_block_notifier_add(&a);
    // The number depends on what the process has already allocated, so later checks are relative
    // to it instead of assuming zero.
    int existing = a.added;  // the blocks already there are replayed
    // Serves only as an address to report; the callbacks never touch the bytes.
    char host[16];
    ram_block_notify_add(host, 16, 16);
    EXPECT_EQ(a.added, existing + 1);
    ram_block_notify_resize(host, 16, 8);
    EXPECT_EQ(a.resized, 1);
    ram_block_notify_remove(host, 8, 16);
    EXPECT_EQ(a.removed, 1);
    ram_block_notifier_remove(&a);  // replays a removal per existing block
    EXPECT_EQ(a.removed, 1 + existing);
    ram_block_notify_remove(host, 8, 16);
    EXPECT_EQ(a.removed, 1 + existing);  // no longer listed

    // A notifier may remove itself from inside a notification.
    b.ram_block_resized = [](RAMBlockNotifier *n, void *, size_t, size_t) {
        ((Seen *)n)->resized++;
        // The walk over the notifiers must survive the current entry vanishing. It also takes b
        // off the list before b goes out of scope.
        ram_block_notifier_remove(n);
    };
    ram_block_notifier_add(&b);
    ram_block_notify_resize(host, 8, 4);
    ram_block_notify_resize(host, 4, 2);
    // The resize from 8 to 4 is counted and unregisters b, so the one from 4 to 2 no longer
    // reaches it.
    EXPECT_EQ(b.resized, 1);
}

}  // namespace
