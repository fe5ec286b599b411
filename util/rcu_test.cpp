// Tests of read-copy-update: grace periods against concurrent readers and
// callbacks on the "call_rcu" thread.

#include <gtest/gtest.h>

#include <atomic>
#include <glib.h>
#include <unistd.h>

#include "util/bql.h"
#include "util/notify.h"
#include "util/rcu.h"

namespace {

struct Foo {
    RcuHead rcu;
    int value;
    std::atomic<bool> freed;
};

static Foo *shared_foo;

TEST(RcuTest, SynchronizeWithIdleReadersReturns)
{
    // Registered readers outside their sections do not hold it up (a hang
    // here is the failure).
    synchronize_rcu();
    synchronize_rcu();
    SUCCEED();
}

TEST(RcuTest, NestedSectionsClearOnlyAtOutermost)
{
    rcu_read_lock();
    unsigned ctr = get_ptr_rcu_reader()->ctr;
    EXPECT_NE(ctr, 0u);
    rcu_read_lock();
    rcu_read_unlock();
    EXPECT_EQ(get_ptr_rcu_reader()->ctr, ctr);
    rcu_read_unlock();
    EXPECT_EQ(get_ptr_rcu_reader()->ctr, 0u);
}

struct ReaderState {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
    std::atomic<int> forced{0};
    Notifier force;
};

static ReaderState *reader_state;

void *long_reader(void *)
{
    rcu_register_thread();
    reader_state->force.notify = [](Notifier *, void *) { reader_state->forced++; };
    rcu_add_force_rcu_notifier(&reader_state->force);
    rcu_read_lock();
    reader_state->entered = true;
    while (!reader_state->release) {
        usleep(1000);
    }
    reader_state->left = true;
    rcu_read_unlock();
    rcu_remove_force_rcu_notifier(&reader_state->force);
    rcu_unregister_thread();
    return nullptr;
}

TEST(RcuTest, GracePeriodWaitsForReaderAndForcesIt)
{
    ReaderState state;
    reader_state = &state;
    YavoThread reader;
    yavo_thread_create(&reader, "reader", long_reader, nullptr, YAVO_THREAD_JOINABLE);
    while (!state.entered) {
        usleep(1000);
    }
    YavoThread releaser;
    yavo_thread_create(
        &releaser, "releaser",
        [](void *) -> void * {
            // Keep the reader inside until the grace period has polled
            // five times and started forcing it.
            while (reader_state->forced.load() == 0) {
                usleep(1000);
            }
            reader_state->release = true;
            return nullptr;
        },
        nullptr, YAVO_THREAD_JOINABLE);
    synchronize_rcu();
    // The grace period could only end after the reader left.
    EXPECT_TRUE(state.left.load());
    EXPECT_GE(state.forced.load(), 1);
    yavo_thread_join(&releaser);
    yavo_thread_join(&reader);
}

// The per-thread notifier list is allocated with the first notifier and
// released with the last one, so a thread that never unregisters (the main
// thread) does not keep it after its notifiers are gone.
TEST(RcuTest, ForceNotifierListGoesWithItsLastNotifier)
{
    Notifier a = {}, b = {};
    a.notify = b.notify = [](Notifier *, void *) {};
    EXPECT_EQ(get_ptr_rcu_reader()->force_rcu, nullptr);
    rcu_add_force_rcu_notifier(&a);
    rcu_add_force_rcu_notifier(&b);
    EXPECT_NE(get_ptr_rcu_reader()->force_rcu, nullptr);
    rcu_remove_force_rcu_notifier(&a);
    EXPECT_NE(get_ptr_rcu_reader()->force_rcu, nullptr);
    rcu_remove_force_rcu_notifier(&b);
    EXPECT_EQ(get_ptr_rcu_reader()->force_rcu, nullptr);
    // A new first notifier starts a new list.
    rcu_add_force_rcu_notifier(&a);
    EXPECT_NE(get_ptr_rcu_reader()->force_rcu, nullptr);
    rcu_remove_force_rcu_notifier(&a);
    EXPECT_EQ(get_ptr_rcu_reader()->force_rcu, nullptr);
}

// Readers dereference the published pointer continuously; the writer
// replaces it and frees the old version after a grace period. A reader
// must never see a freed version.
TEST(RcuTest, ConcurrentReadersNeverSeeFreedData)
{
    static std::atomic<bool> stop;
    static std::atomic<bool> bad;
    stop = false;
    bad = false;
    Foo *first = new Foo();
    first->value = 0;
    yavo_atomic_rcu_set(&shared_foo, first);

    YavoThread readers[3];
    for (auto &t : readers) {
        yavo_thread_create(
            &t, "rcu-reader",
            [](void *) -> void * {
                rcu_register_thread();
                while (!stop) {
                    rcu_read_lock();
                    Foo *f = yavo_atomic_rcu_read(&shared_foo);
                    if (f->freed.load()) {
                        bad = true;
                    }
                    rcu_read_unlock();
                }
                rcu_unregister_thread();
                return nullptr;
            },
            nullptr, YAVO_THREAD_JOINABLE);
    }
    for (int i = 1; i <= 30; i++) {
        Foo *next = new Foo();
        next->value = i;
        Foo *old = shared_foo;
        yavo_atomic_rcu_set(&shared_foo, next);
        synchronize_rcu();
        old->freed = true;  // stands in for free(): must be unobservable now
        delete old;
    }
    stop = true;
    for (auto &t : readers) {
        yavo_thread_join(&t);
    }
    EXPECT_FALSE(bad.load());
    delete shared_foo;
}

static std::atomic<int> order_index;
static int order[8];

struct OrderNode {
    RcuHead rcu;
    int id;
};

static void record_order(OrderNode *node)
{
    EXPECT_TRUE(bql_locked());  // callbacks run with the big lock held
    order[order_index++] = node->id;
}

TEST(RcuTest, CallbacksRunInQueueOrderAndDrainWaits)
{
    order_index = 0;
    static OrderNode nodes[8];
    for (int i = 0; i < 8; i++) {
        nodes[i].id = i;
        call_rcu(&nodes[i], record_order, rcu);
    }
    bql_lock();
    drain_call_rcu();  // releases and retakes the big lock
    EXPECT_TRUE(bql_locked());
    bql_unlock();
    ASSERT_EQ(order_index.load(), 8);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(RcuTest, GFreeRcuFreesAfterGracePeriod)
{
    struct Blob {
        int payload[16];
        RcuHead rcu;
    };
    Blob *b = static_cast<Blob *>(g_malloc0(sizeof(Blob)));
    g_free_rcu(b, rcu);
    drain_call_rcu();
    SUCCEED();
}

TEST(RcuTest, LeavingUnenteredSectionAborts)
{
    EXPECT_DEATH(rcu_read_unlock(), "depth != 0");
}

}  // namespace
