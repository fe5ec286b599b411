// Accelerator framework: finding accelerators, binding one to a machine,
// installing its vCPU operations, and the interrupt-routing wrappers.
#include <errno.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "accel/accel.h"
#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "util/bql.h"
#include "util/module.h"
#include "util/thread.h"

namespace {

// The test class's `allowed` pointer refers to this flag, which lets the tests watch
// accel_init_machine set and clear it.
bool test_allowed;
// Chosen by each test before accel_init_machine: a negative value takes the failure path, 0 the
// success path.
int init_result;
int init_calls;
int ops_init_calls;

void start_thread(CPUState *) {}
void handle_interrupt(CPUState *, int) {}

int test_init_machine(Accelerator *, MachineState *)
{
    init_calls++;
    return init_result;
}

void test_get_stats(Accelerator *, GString *buf)
{
    g_string_append(buf, "test stats\n");
}

void test_class_init(ObjectClass *oc, void *)
{
    AcceleratorClass *ac = (AcceleratorClass *)oc;
    ac->name = "unittest";
    ac->init_machine = test_init_machine;
    ac->get_stats = test_get_stats;
    ac->allowed = &test_allowed;
}

// Writes through ac->ops, so it works only because accel_init_ops_interfaces stores that pointer
// before calling here. It supplies the two operations that are asserted right afterwards.
void test_ops_init(AcceleratorClass *ac)
{
    ops_init_calls++;
    ac->ops->create_vcpu_thread = start_thread;
    ac->ops->handle_interrupt = handle_interrupt;
}

void test_ops_class_init(ObjectClass *oc, void *)
{
    ((AcceleratorVcpuOps *)oc)->ops_init = test_ops_init;
}

// The names follow the lookup rules: "unittest" plus "-accel" for the accelerator, then "-ops" for
// its operations. The operations type can be abstract because only its class is used and no
// instance is created.
const TypeDescriptor test_types[] = {
    {.name = "unittest-accel",
     .parent = TYPE_ACCEL,
     .instance_size = sizeof(Accelerator),
     .class_size = sizeof(AcceleratorClass),
     .class_init = test_class_init},
    {.name = "unittest-accel-ops",
     .parent = TYPE_ACCEL_OPS,
     .abstract = true,
     .class_size = sizeof(AcceleratorVcpuOps),
     .class_init = test_ops_class_init},
};

class AccelFramework : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        accel_register_types();
        // Types stay registered for the whole process, while SetUp runs before every test, so the
        // array is registered only once.
        if (!object_class_by_name("unittest-accel")) {
            type_register_static_array(test_types, 2);
        }
        // ops_init_calls is not reset here, which is why the test that uses it compares against an
        // earlier reading.
        init_calls = 0;
    }
};

TEST_F(AccelFramework, FindsAcceleratorsByName)
{
    EXPECT_EQ(accel_find("no-such"), nullptr);
    AcceleratorClass *ac = accel_find("unittest");
    ASSERT_NE(ac, nullptr);
    EXPECT_STREQ(ac->name, "unittest");
}

TEST_F(AccelFramework, AFailedInitLeavesNoAcceleratorBound)
{
    MachineState ms{};
    // The failing init drops this reference, so the test must not unref the object again.
    Accelerator *a = (Accelerator *)object_new("unittest-accel");
    init_result = -1;
    EXPECT_EQ(accel_init_machine(a, &ms), -1);
    EXPECT_EQ(init_calls, 1);
    EXPECT_EQ(ms.accelerator, nullptr);
    EXPECT_FALSE(test_allowed);
}

TEST_F(AccelFramework, InitBindsTheAcceleratorAndItsOperations)
{
    MachineState ms{};
    Accelerator *a = (Accelerator *)object_new("unittest-accel");
    init_result = 0;
    EXPECT_EQ(accel_init_machine(a, &ms), 0);
    EXPECT_EQ(ms.accelerator, OBJECT(a));
    EXPECT_TRUE(test_allowed);
    // Finds the same class that the object was created from, so the operations installed through
    // it are also the ones current_accel_name and accel_stats_text reach.
    AcceleratorClass *ac = accel_find("unittest");
    int before = ops_init_calls;
    // No CPU hooks class exists for this accelerator: that is fine.
    accel_init_interfaces(ac);
    EXPECT_EQ(ops_init_calls, before + 1);
    ASSERT_NE(accel_vcpu_ops(), nullptr);
    EXPECT_EQ(accel_vcpu_ops(), ac->ops);
    EXPECT_EQ(accel_vcpu_ops()->create_vcpu_thread, start_thread);
    EXPECT_FALSE(accel_supports_guest_debug(a));
    a->debug_step_caps = SSTEP_CAP_ENABLE;
    EXPECT_TRUE(accel_supports_guest_debug(a));
    MachineState *saved = current_machine;
    // The name and statistics functions start from the global machine, so it is pointed at the
    // local record and restored before that record goes out of scope.
    current_machine = &ms;
    EXPECT_STREQ(current_accel_name(), "unittest");
    // The test operations provide no vcpu_stats, so the text is exactly what test_get_stats
    // appends.
    GString *text = accel_stats_text();
    EXPECT_STREQ(text->str, "test stats\n");
    g_string_free(text, true);
    current_machine = saved;
    ms.accelerator = nullptr;
    // After a successful init the reference still belongs to the test, unlike in the failing case.
    object_unref(a);
}

TEST_F(AccelFramework, InterruptRoutingIsUnavailable)
{
    EXPECT_EQ(accel_irqchip_add_msi_route(nullptr, 0, nullptr), -ENOSYS);
    EXPECT_EQ(accel_irqchip_update_msi_route(0, nullptr, nullptr), -ENOSYS);
    EXPECT_EQ(accel_irqchip_add_irqfd_notifier_gsi(nullptr, nullptr, 0), -ENOSYS);
    EXPECT_EQ(accel_irqchip_remove_irqfd_notifier_gsi(nullptr, 0), -ENOSYS);
    AccelRouteChange c = {3};
    accel_irqchip_commit_route_changes(&c);
    EXPECT_EQ(c.changes, 0);
    // The death test runs the call in a child process, so the abort does not end the test run, and
    // the message is matched against the child's stderr.
    EXPECT_DEATH(accel_irqchip_begin_route_changes(),
                 "can't initiate route change, no accel irqchip available");
}

}  // namespace

// The ioctl blocker on a list of two vCPUs that are plain records: the
// default kick posts a vCPU's kick semaphore, which the test's "vCPU
// calls" wait for as a run of the hypervisor waits for its cancel.
class AccelIoctlBlocker : public AccelFramework {
protected:
    CPUState *cpus[2];
    CPUState *saved_first;

    void SetUp() override
    {
        AccelFramework::SetUp();
        // The CPU list head is global, so the fixture saves it here and TearDown puts it back.
        saved_first = first_cpu;
        for (int i = 0; i < 2; i++) {
            CPUState *c = g_new0(CPUState, 1);
            c->cpu_index = i;
            yavo_cond_init(&c->halt_wakeup);
            yavo_sem_init(&c->kick_sem, 0);
            // These records never go through accel_cpu_common_realize, so the counter it would
            // allocate is made by hand.
            YavoLockCnt *counter = g_new0(YavoLockCnt, 1);
            yavo_lockcnt_init(counter);
            c->in_ioctl_lock = counter;
            cpus[i] = c;
        }
        // The second record's next pointer is still zero from g_new0, which ends the list after
        // two entries.
        cpus[0]->next_cpu = cpus[1];
        first_cpu = cpus[0];
    }

    void TearDown() override
    {
        // The list is detached before the records are freed, so the global head does not point at
        // released memory.
        first_cpu = saved_first;
        for (CPUState *c : cpus) {
            g_free(c->in_ioctl_lock);
            yavo_sem_destroy(&c->kick_sem);
            yavo_cond_destroy(&c->halt_wakeup);
            g_free(c);
        }
    }

    // Reads the two low bits of the counter word, which hold the lock state and not the count. The
    // tests expect 0 when free, 1 while an inhibitor holds it and 2 once a caller is waiting as
    // well.
    static uint32_t lock_state(CPUState *c)
    {
        return __atomic_load_n(&((YavoLockCnt *)c->in_ioctl_lock)->count, __ATOMIC_SEQ_CST) & 3;
    }
    static unsigned count(CPUState *c) { return yavo_lockcnt_count((YavoLockCnt *)c->in_ioctl_lock); }
};

TEST_F(AccelIoctlBlocker, CallsUnderTheBigLockNeitherCountNorBlock)
{
    bql_lock();
    // If this begin were counted, the inhibition below would wait for a call that only this same
    // thread could end.
    accel_ioctl_begin();
    accel_cpu_ioctl_begin(cpus[0]);
    EXPECT_EQ(count(cpus[0]), 0u);
    // Nothing runs: one pass, no kick, no wait.
    accel_ioctl_inhibit_begin();
    EXPECT_FALSE(cpus[0]->kicked);
    EXPECT_FALSE(cpus[1]->kicked);
    EXPECT_EQ(lock_state(cpus[0]), 1u);
    accel_ioctl_inhibit_end();
    EXPECT_EQ(lock_state(cpus[0]), 0u);
    // The ends also run under the big lock, so they skip the decrement just as the begins skipped
    // the increment, and the count stays 0.
    accel_cpu_ioctl_end(cpus[0]);
    accel_ioctl_end();
    EXPECT_EQ(count(cpus[0]), 0u);
    bql_unlock();
}

TEST_F(AccelIoctlBlocker, InhibitionKicksTheVcpuInsideACallAndKeepsNewCallsOut)
{
    YavoSemaphore began;
    yavo_sem_init(&began, 0);
    bool ended = false;
    std::thread running([&] {
        accel_cpu_ioctl_begin(cpus[1]);
        // Posted after the begin, so once the main thread wakes the call is already counted and
        // the inhibition has to deal with it.
        yavo_sem_post(&began);
        // The call lasts until the vCPU is kicked.
        yavo_sem_wait(&cpus[1]->kick_sem);
        // Stored before the call ends. Inhibition returns only after the count reaches zero, so by
        // then the main thread must read true.
        __atomic_store_n(&ended, true, __ATOMIC_SEQ_CST);
        accel_cpu_ioctl_end(cpus[1]);
    });
    yavo_sem_wait(&began);
    EXPECT_EQ(count(cpus[1]), 1u);

    bql_lock();
    accel_ioctl_inhibit_begin();
    // Returned only after the running call ended; only that vCPU was kicked.
    EXPECT_TRUE(__atomic_load_n(&ended, __ATOMIC_SEQ_CST));
    EXPECT_TRUE(cpus[1]->kicked);
    EXPECT_FALSE(cpus[0]->kicked);
    EXPECT_EQ(count(cpus[1]), 0u);
    running.join();

    // A new call on a vCPU waits for the end of the inhibition.
    bool entered = false;
    std::thread late([&] {
        accel_cpu_ioctl_begin(cpus[0]);
        __atomic_store_n(&entered, true, __ATOMIC_SEQ_CST);
        accel_cpu_ioctl_end(cpus[0]);
    });
    // The counter's lock shows a waiter once the call is blocked.
    while (lock_state(cpus[0]) != 2) {
        // Spins until the late thread is known to be blocked, so the check that it has not entered
        // cannot pass merely because the thread had not started yet.
        sched_yield();
    }
    EXPECT_FALSE(__atomic_load_n(&entered, __ATOMIC_SEQ_CST));
    accel_ioctl_inhibit_end();
    bql_unlock();
    // Joined after the inhibition ends; joining earlier would deadlock, since the late call is
    // waiting for that end.
    late.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(count(cpus[0]), 0u);
    EXPECT_EQ(lock_state(cpus[0]), 0u);
    yavo_sem_destroy(&began);
}

TEST_F(AccelIoctlBlocker, InhibitionWaitsForACallOnTheWholeVm)
{
    YavoSemaphore began, go;
    yavo_sem_init(&began, 0);
    yavo_sem_init(&go, 0);
    bool ended = false;
    std::thread vm_call([&] {
        accel_ioctl_begin();
        yavo_sem_post(&began);
        yavo_sem_wait(&go);
        __atomic_store_n(&ended, true, __ATOMIC_SEQ_CST);
        accel_ioctl_end();
    });
    yavo_sem_wait(&began);
    // Must come before the inhibition. Kicks do not reach a whole-VM call, so if the post came
    // later the main thread would wait for a call that could not finish.
    yavo_sem_post(&go);
    bql_lock();
    // Whether the call ends before or during the wait, inhibition starts
    // only once it is over; no vCPU needed a kick.
    accel_ioctl_inhibit_begin();
    EXPECT_TRUE(__atomic_load_n(&ended, __ATOMIC_SEQ_CST));
    EXPECT_FALSE(cpus[0]->kicked);
    EXPECT_FALSE(cpus[1]->kicked);
    accel_ioctl_inhibit_end();
    bql_unlock();
    vm_call.join();
    yavo_sem_destroy(&began);
    yavo_sem_destroy(&go);
}

TEST_F(AccelIoctlBlocker, AVcpuWithoutCounterTakesNoPart)
{
    g_free(cpus[0]->in_ioctl_lock);
    // Puts the record in the state of a vCPU that has not been realized. TearDown copes with it
    // because g_free accepts null.
    cpus[0]->in_ioctl_lock = nullptr;
    // Returns without counting, and so does the matching end below. The inhibition in between
    // skips this vCPU when locking, counting and unlocking, while the other one still takes part.
    accel_cpu_ioctl_begin(cpus[0]);
    bql_lock();
    accel_ioctl_inhibit_begin();
    EXPECT_FALSE(cpus[0]->kicked);
    accel_ioctl_inhibit_end();
    bql_unlock();
    accel_cpu_ioctl_end(cpus[0]);
}
