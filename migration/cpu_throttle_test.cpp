// CPU throttling: percentages, slices, sleeps and the auto-converge steps.
#include <gtest/gtest.h>

#include <vector>

#include "hw/core/cpu.h"
#include "hw/core/ydev.h"
#include "migration/cpu-throttle.h"
#include "migration/options.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "system/machine_test_util.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "yobject/yobject.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-migration.h"

namespace {

TEST(CpuThrottle, PercentageIsClampedAndStops)
{
    struct {
        int set, stored;
    } cases[] = {{0, 1}, {1, 1}, {50, 50}, {99, 99}, {100, 99}, {-5, 1}};
    for (auto c : cases) {
        cpu_throttle_set(c.set);
        EXPECT_EQ(cpu_throttle_get_percentage(), c.stored) << c.set;
        EXPECT_TRUE(cpu_throttle_active());
    }
    cpu_throttle_stop();
    EXPECT_FALSE(cpu_throttle_active());
    EXPECT_EQ(cpu_throttle_get_percentage(), 0);
}

TEST(CpuThrottle, SlicesAndSleeps)
{
    // At 50 % a 10 ms slice of running is followed by 10 ms of sleep.
    EXPECT_EQ(cpu_throttle_period_ns(50), 20000000);
    EXPECT_EQ(cpu_throttle_sleep_ns(50), 10000001);
    EXPECT_EQ(cpu_throttle_period_ns(99), 999999999);  // 1 s, truncated
    EXPECT_EQ(cpu_throttle_sleep_ns(99), 990000000);
    EXPECT_EQ(cpu_throttle_sleep_ns(1), 101011);
}

TEST(CpuThrottle, AutoConvergeSteps)
{
    migration_options_reset();
    // First step: the initial percentage; then the increment, capped.
    EXPECT_EQ(cpu_throttle_next_percentage(false, 0, 100, 10), 20);
    EXPECT_EQ(cpu_throttle_next_percentage(true, 20, 100, 10), 30);
    EXPECT_EQ(cpu_throttle_next_percentage(true, 95, 100, 10), 99);
    // Tail slow: only as much as the overshoot asks for.
    MigrationParameters p = {};
    p.has_cpu_throttle_tailslow = true;
    p.cpu_throttle_tailslow = true;
    ymp_migrate_set_parameters(&p, &error_abort);
    EXPECT_EQ(cpu_throttle_next_percentage(true, 50, 1000, 900), 55);
    EXPECT_EQ(cpu_throttle_next_percentage(true, 50, 1000, 100), 60);
    migration_options_reset();
}

// vCPU threads as the test accelerator starts them: they run no guest code
// but take work items like every accelerator's threads.
bool no_work(CPUState *) { return false; }
const SysemuCPUOps throttle_sysemu_ops = {.has_work = no_work};

const TypeDescriptor throttle_cpu_type = {
    .name = "throttle-test-cpu",
    .parent = TYPE_CPU,
    .class_init = test_cpu_class_init,
    .class_data = (void *)&throttle_sysemu_ops,
};

void register_types(void)
{
    type_register_static(&throttle_cpu_type);
}
type_init(register_types)

void nothing(CPUState *, uintptr_t) {}

class CpuThrottleVcpus : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        cpu_list_init();
        cpus_register_accel(test_dummy_vcpu_ops());
        machine_ = test_machine_new();
        if (!yavo_get_aio_context()) {
            yavo_init_main_loop(&error_abort);
        }
        runstate_reset_for_test();
        cpu_throttle_init();
        bql_lock();
        for (int i = 0; i < 2; i++) {
            CPUState *cpu = CPU(object_new(throttle_cpu_type.name));
            ASSERT_TRUE(ydev_realize(DEVICE(cpu), nullptr, &error_abort));
            cpus_.push_back(cpu);
        }
        vm_start();
    }
    void TearDown() override
    {
        cpu_throttle_stop();
        vm_stop(RUN_STATE_PAUSED);
        for (CPUState *cpu : cpus_) {
            ydev_unrealize(DEVICE(cpu));
            object_unref(OBJECT(cpu));
        }
        bql_unlock();
        test_machine_free(machine_);
    }
    // Returns once every item queued so far on every vCPU has run: items
    // of one vCPU run in order, and this one comes last.
    void drain()
    {
        for (CPUState *cpu : cpus_) {
            run_on_cpu(cpu, nothing, 0);
        }
    }
    std::vector<CPUState *> cpus_;
    Object *machine_ = nullptr;
};

TEST_F(CpuThrottleVcpus, EveryVcpuSleepsItsShareOncePerSlice)
{
    CpuThrottleCounters before = cpu_throttle_counters();
    // The first slice starts at once: one sleep queued on each vCPU.
    cpu_throttle_set(50);
    for (CPUState *cpu : cpus_) {
        EXPECT_TRUE(__atomic_load_n(&cpu->throttle_pending, __ATOMIC_SEQ_CST));
    }
    // Changing the percentage of an active throttle queues nothing more.
    cpu_throttle_set(50);
    drain();
    CpuThrottleCounters after = cpu_throttle_counters();
    EXPECT_EQ(after.sleeps - before.sleeps, 2u);
    // At 50 % each vCPU sleeps as long as it may run: 10 ms per 10 ms slice.
    EXPECT_EQ(after.sleep_ns - before.sleep_ns, 2u * (uint64_t)cpu_throttle_sleep_ns(50));
    for (CPUState *cpu : cpus_) {
        EXPECT_FALSE(__atomic_load_n(&cpu->throttle_pending, __ATOMIC_SEQ_CST));
    }
    // The slice timer keeps queueing sleeps while the main loop runs.
    while (cpu_throttle_counters().sleeps - before.sleeps < 8) {
        main_loop_wait(false);
    }
    drain();
    CpuThrottleCounters later = cpu_throttle_counters();
    EXPECT_EQ(later.sleep_ns - before.sleep_ns, (later.sleeps - before.sleeps) * (uint64_t)cpu_throttle_sleep_ns(50));
}

// The test holds the big lock between its calls, so queued items cannot
// run until drain() waits for them.
TEST_F(CpuThrottleVcpus, ItemsDoNotPileUpAndASwitchedOffItemDoesNotSleep)
{
    CpuThrottleCounters c0 = cpu_throttle_counters();
    // A new slice while the previous item is still pending queues nothing.
    cpu_throttle_set(50);
    cpu_throttle_stop();
    cpu_throttle_set(50);
    drain();
    CpuThrottleCounters c1 = cpu_throttle_counters();
    EXPECT_EQ(c1.sleeps - c0.sleeps, 2u);

    // Items that find throttling switched off return without sleeping...
    cpu_throttle_set(99);
    cpu_throttle_stop();
    drain();
    CpuThrottleCounters c2 = cpu_throttle_counters();
    EXPECT_EQ(c2.sleeps, c1.sleeps);
    EXPECT_EQ(c2.sleep_ns, c1.sleep_ns);
    for (CPUState *cpu : cpus_) {
        EXPECT_FALSE(__atomic_load_n(&cpu->throttle_pending, __ATOMIC_SEQ_CST));
    }
    // ...and the next throttle reaches every vCPU again.
    cpu_throttle_set(1);
    drain();
    CpuThrottleCounters c3 = cpu_throttle_counters();
    EXPECT_EQ(c3.sleeps - c2.sleeps, 2u);
    EXPECT_EQ(c3.sleep_ns - c2.sleep_ns, 2u * (uint64_t)cpu_throttle_sleep_ns(1));
}

}  // namespace
