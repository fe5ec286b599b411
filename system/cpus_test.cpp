// vCPU life cycle: threads created stopped, started and stopped with the
// VM, work run on the vCPU's own thread in order, kicks, exclusive
// sections and the CPU list. Every wait is on a condition, never on time.
#include "system/cpus.h"

#include <gtest/gtest.h>
#include <semaphore.h>

#include <string>
#include <vector>

#include "hw/core/cpu.h"
#include "hw/core/ydev.h"
#include "system/runstate.h"
#include "system/machine_test_util.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "schema/ymp-support.h"
#include "yapi/yapi-emit-events.h"
#include "yobject/yobject.h"

namespace {

// Tests the vCPU life cycle with a small CPU type that has work whenever an interrupt bit is
// pending. The VcpuLife fixture registers a test accelerator once, and make_cpu realises CPUs,
// which starts their threads. Its tests hold the big lock, so a vCPU thread that needs it advances
// when a call such as run_on_cpu waits and releases it. Work functions write their findings into
// variables on the test's stack, and a synchronous item queued last makes them ready to read.
bool t_has_work(CPUState *cpu)
{
    return __atomic_load_n(&cpu->pending_interrupts, __ATOMIC_SEQ_CST) != 0;
}
const SysemuCPUOps t_sysemu_ops = {.has_work = t_has_work};

const TypeDescriptor t_cpu_type = {
    .name = "vcpu-life-test-cpu",
    .parent = TYPE_CPU,
    .class_init = test_cpu_class_init,
    .class_data = (void *)&t_sysemu_ops,
};

void register_types(void)
{
    type_register_static(&t_cpu_type);
}
type_init(register_types)

std::vector<std::string> events;

void record_event(YapiEventId, YDict *ymp, void *)
{
    events.push_back(ydict_get_str(ymp, "event"));
}

class VcpuLife : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        module_call_init(MODULE_INIT_YOM);
        cpu_list_init();
        // Registering fills cpu_hooks; without it, realising a CPU would not start a thread.
        cpus_register_accel(test_dummy_vcpu_ops());
        machine_ = test_machine_new();
    }
    static void TearDownTestSuite()
    {
        test_machine_free(machine_);
        // Other tests of this program realise CPUs without vCPU threads.
        cpu_hooks.init_vcpu = nullptr;
        cpu_hooks.remove_vcpu = nullptr;
        cpu_hooks.kick = nullptr;
        cpu_hooks.resume = nullptr;
        cpu_hooks.synchronize_state = nullptr;
        cpu_hooks.synchronize_post_init = nullptr;
        cpu_hooks.accel_reset_hold = nullptr;
    }
    void SetUp() override
    {
        runstate_reset_for_test();
        yapi_event_set_sink(record_event, nullptr);
        events.clear();
        bql_lock();
    }
    void TearDown() override
    {
        // Unrealizing needs the big lock, as cpu_remove_sync asserts, so it comes before the
        // bql_unlock below. CPUs that a test has released itself must be gone from cpus_ by now.
        for (CPUState *cpu : cpus_) {
            ydev_unrealize(DEVICE(cpu));
            object_unref(OBJECT(cpu));
        }
        if (runstate_is_running()) {
            vm_stop(RUN_STATE_PAUSED);
        }
        bql_unlock();
        yapi_event_set_sink(nullptr, nullptr);
        runstate_reset_for_test();
    }
    CPUState *make_cpu()
    {
        CPUState *cpu = CPU(object_new(t_cpu_type.name));
        EXPECT_TRUE(ydev_realize(DEVICE(cpu), nullptr, &error_abort));
        cpus_.push_back(cpu);
        return cpu;
    }
    std::vector<CPUState *> cpus_;
    static Object *machine_;
};
Object *VcpuLife::machine_;

struct Seen {
    bool on_own_thread = false;
    bool current_is_cpu = false;
    bool holds_bql = false;
    bool stopped = false;
    // Starts at -1, which no real depth is, so an item that never ran shows up in the comparison.
    int exclusive_depth = -1;
};

// Runs as a work item. DATA is the address of a Seen on the test's stack, so the test may not
// leave that scope before the item has run.
void observe(CPUState *cpu, uintptr_t data)
{
    Seen *s = (Seen *)data;
    s->on_own_thread = yavo_cpu_is_self(cpu) && yavo_in_vcpu_thread();
    s->current_is_cpu = current_cpu == cpu;
    s->holds_bql = bql_locked();
    s->stopped = cpu->stopped;
    s->exclusive_depth = cpu->exclusive_depth;
}

// Creation waits for created and leaves stopped set, vm_start clears it, vm_stop returns once each
// thread has taken its stop step, and unrealize joins. Two CPUs show that a pause covers the whole
// list.
TEST_F(VcpuLife, ThreadsStartStoppedRunWithTheVmAndEndOnUnrealize)
{
    CPUState *a = make_cpu();
    CPUState *b = make_cpu();
    EXPECT_TRUE(a->created && b->created);
    EXPECT_EQ(a->cpu_index + 1, b->cpu_index);
    EXPECT_TRUE(all_vcpus_paused());
    EXPECT_FALSE(yavo_in_vcpu_thread());

    // Work reaches a stopped vCPU's thread too.
    Seen s;
    // Queued work makes cpu_thread_is_idle return false before the stopped flag is looked at, so
    // the thread wakes and runs it.
    run_on_cpu(a, observe, (uintptr_t)&s);
    EXPECT_TRUE(s.on_own_thread);
    EXPECT_TRUE(s.current_is_cpu);
    EXPECT_TRUE(s.holds_bql);
    EXPECT_TRUE(s.stopped);

    vm_start();
    EXPECT_TRUE(runstate_is_running());
    EXPECT_FALSE(a->stopped || b->stopped);
    Seen r;
    run_on_cpu(b, observe, (uintptr_t)&r);
    EXPECT_TRUE(r.on_own_thread);
    EXPECT_FALSE(r.stopped);

    // Stopping waits until every vCPU thread has stopped itself.
    EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
    EXPECT_TRUE(all_vcpus_paused());
    EXPECT_TRUE(a->stopped && b->stopped);
    EXPECT_FALSE(a->stop_request || b->stop_request);
    vm_start();
    EXPECT_FALSE(all_vcpus_paused());
    EXPECT_EQ(vm_stop(RUN_STATE_PAUSED), 0);
    EXPECT_TRUE(all_vcpus_paused());
    EXPECT_EQ(events, (std::vector<std::string>{"RESUME", "STOP", "RESUME", "STOP"}));

    // Unrealize ends and joins the thread and leaves the list.
    ydev_unrealize(DEVICE(a));
    // The thread clears created on its way out, before the join returns, so no further wait is
    // needed.
    EXPECT_FALSE(a->created);
    EXPECT_EQ(a->cpu_index, -1);
    EXPECT_EQ(first_cpu, b);
    object_unref(OBJECT(a));
    // TearDown would otherwise unrealize and release this CPU a second time.
    cpus_.erase(cpus_.begin());
}

std::vector<int> order;

void append(CPUState *, uintptr_t data)
{
    order.push_back((int)data);
}

// Items leave from the head of one list, so the values 0 to 4 arrive in that order. The exclusive
// item runs without the big lock at depth 1; the item after it has the lock back and sees depth 0.
TEST_F(VcpuLife, QueuedWorkRunsInOrderAndExclusiveWorkWithoutTheLock)
{
    CPUState *cpu = make_cpu();
    vm_start();
    order.clear();
    for (int i = 0; i < 5; i++) {
        async_run_on_cpu(cpu, append, (uintptr_t)i);
    }
    Seen excl;
    async_safe_run_on_cpu(cpu, observe, (uintptr_t)&excl);
    // A synchronous item queued last runs after every earlier one.
    Seen last;
    run_on_cpu(cpu, observe, (uintptr_t)&last);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(excl.on_own_thread);
    EXPECT_FALSE(excl.holds_bql);
    EXPECT_EQ(excl.exclusive_depth, 1);
    EXPECT_TRUE(last.holds_bql);
    EXPECT_EQ(last.exclusive_depth, 0);
    EXPECT_TRUE(cpu_work_list_empty(cpu));
}

void self_run(CPUState *cpu, uintptr_t data)
{
    // On the vCPU's own thread run_on_cpu calls at once.
    Seen *s = (Seen *)data;
    // Queueing here instead would leave the thread waiting for an item that only it can run.
    run_on_cpu(cpu, observe, (uintptr_t)s);
}

// Records the depth after each step: 1 and 2 on the way in, 1 and 0 on the way out. Only the outer
// pair claims and ends the section.
void nested_exclusive(CPUState *cpu, uintptr_t data)
{
    int *depths = (int *)data;
    start_exclusive();
    depths[0] = cpu->exclusive_depth;
    start_exclusive();
    depths[1] = cpu->exclusive_depth;
    end_exclusive();
    depths[2] = cpu->exclusive_depth;
    end_exclusive();
    depths[3] = cpu->exclusive_depth;
}

TEST_F(VcpuLife, RunOnOwnThreadIsDirectAndExclusiveSectionsNest)
{
    CPUState *cpu = make_cpu();
    Seen s;
    run_on_cpu(cpu, self_run, (uintptr_t)&s);
    EXPECT_TRUE(s.on_own_thread);
    int depths[4] = {-1, -1, -1, -1};
    async_run_on_cpu(cpu, nested_exclusive, (uintptr_t)depths);
    // This synchronous item runs after the asynchronous one, so depths is filled, and no longer
    // written to, when it is read.
    run_on_cpu(cpu, observe, (uintptr_t)&s);
    EXPECT_EQ(depths[0], 1);
    EXPECT_EQ(depths[1], 2);
    EXPECT_EQ(depths[2], 1);
    EXPECT_EQ(depths[3], 0);
}

TEST_F(VcpuLife, InterruptsKickTheThreadAndStopCurrentOnlyActsOnVcpuThreads)
{
    CPUState *cpu = make_cpu();
    vm_start();
    cpu_interrupt(cpu, 0x2);
    EXPECT_EQ(__atomic_load_n(&cpu->pending_interrupts, __ATOMIC_SEQ_CST), 0x2u);
    Seen s;
    run_on_cpu(cpu, observe, (uintptr_t)&s);
    EXPECT_FALSE(s.stopped);
    cpu_reset_interrupt(cpu, 0x2);
    // The main thread has no current vCPU: nothing happens.
    cpu_stop_current();
    EXPECT_FALSE(cpu->stop_request);
    EXPECT_TRUE(cpus_are_resettable());
}

struct StopResult {
    int ret = -1;
    bool stop_requested = false;
};

void stop_from_vcpu(CPUState *cpu, uintptr_t data)
{
    StopResult *r = (StopResult *)data;
    r->ret = vm_stop(RUN_STATE_PAUSED);
    r->stop_requested = cpu->stop_request;
}

// A vCPU thread that waited for all vCPUs to stop would be waiting for itself, so vm_stop is
// expected to return 0 with only the request recorded.
TEST_F(VcpuLife, AStopFromAVcpuThreadIsLeftToTheMainLoop)
{
    CPUState *cpu = make_cpu();
    vm_start();
    StopResult r;
    run_on_cpu(cpu, stop_from_vcpu, (uintptr_t)&r);
    EXPECT_EQ(r.ret, 0);
    EXPECT_TRUE(r.stop_requested);
    // The VM is still running; the request waits for the main loop.
    EXPECT_TRUE(runstate_is_running());
    RunState requested;
    EXPECT_TRUE(yavo_vmstop_requested(&requested));
    EXPECT_EQ(requested, RUN_STATE_PAUSED);
    // The vCPU itself has stopped by its next event processing.
    Seen s;
    // This item is handled in a later event pass, and that pass carries out the stop request
    // before it runs queued work.
    run_on_cpu(cpu, observe, (uintptr_t)&s);
    EXPECT_TRUE(s.stopped);
}

TEST_F(VcpuLife, HardwareErrorsReportEveryVcpuAndAbort)
{
    // The threadsafe style runs the test again in a new process, as a plain fork would copy only
    // the calling thread and not the vCPU threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CPUState *cpu = make_cpu();
    std::string want = "yavo: hardware error: bad register 5\nCPU #" +
                       std::to_string(cpu->cpu_index) + ":\n";
    EXPECT_DEATH(hw_error("bad register %d", 5), want);
}

// The CPU is never realised, so no thread takes the post. The first kick sets kicked and posts,
// the second finds the flag set and returns, and the count stays 1.
TEST(VcpuKick, ASecondKickBeforeProcessingPostsOnce)
{
    module_call_init(MODULE_INIT_YOM);
    CPUState *cpu = CPU(object_new(t_cpu_type.name));
    cpus_kick_thread(cpu);
    cpus_kick_thread(cpu);
    int value = -1;
    sem_getvalue(&cpu->kick_sem.sem, &value);
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(cpu->kicked);
    object_unref(OBJECT(cpu));
}

// Explicit indexes 0 and 5 make the automatic one 5 + 1 = 6 and the next free one 7. The
// generation id rises once per real change: three adds give gen + 3, one removal gen + 4, and
// removing a non-member leaves it there. An explicit index 9 after an automatic one must then
// abort.
TEST(CpuListDeathTest, IndexesAreAssignedAfterTheLargestAndMixingIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    module_call_init(MODULE_INIT_YOM);
    // A fresh process: no index was assigned automatically yet.
    EXPECT_EXIT(
        {
            CPUState *c[4];
            for (auto &p : c) {
                p = CPU(object_new(t_cpu_type.name));
            }
            c[0]->cpu_index = 0;
            c[1]->cpu_index = 5;
            uint32_t gen = cpu_list_generation_id_get();
            cpu_list_add(c[0]);
            cpu_list_add(c[1]);
            cpu_list_add(c[2]);
            bool ok = c[2]->cpu_index == 6 && cpu_list_generation_id_get() == gen + 3 &&
                      yavo_get_cpu(5) == c[1] && cpu_get_free_index() == 7;
            cpu_list_remove(c[1]);
            ok = ok && c[1]->cpu_index == -1 && yavo_get_cpu(5) == nullptr &&
                 cpu_list_generation_id_get() == gen + 4;
            cpu_list_remove(c[1]);  // not a member: nothing changes
            ok = ok && cpu_list_generation_id_get() == gen + 4;
            if (!ok) {
                // A failed check exits with 1 instead of dying by SIGABRT, so the death test
                // reports it.
                exit(1);
            }
            c[3]->cpu_index = 9;
            cpu_list_add(c[3]);  // explicit after automatic: fatal
            exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "cpu_index_auto_assigned");
}

}  // namespace
