// Read-copy-update: grace periods and the "call_rcu" thread.

#include "util/rcu.h"

#include <stdlib.h>
#include <unistd.h>

#include "util/bql.h"
#include "util/notify.h"

unsigned rcu_gp_ctr = RCU_GP_LOCKED;

YavoEvent rcu_gp_event;
static YavoMutex rcu_registry_lock;
static YavoMutex rcu_sync_lock;

// Registered readers, guarded by rcu_registry_lock.
static struct rcu_reader_data *registry;

static thread_local struct rcu_reader_data rcu_reader;

static int rcu_call_count;
static int in_drain_call_rcu;
static int atfork_depth;
static YavoEvent rcu_call_ready_event;

struct rcu_reader_data *get_ptr_rcu_reader(void)
{
    return &rcu_reader;
}

static void registry_insert(struct rcu_reader_data **head, struct rcu_reader_data *r)
{
    r->next = *head;
    if (r->next) {
        r->next->pprev = &r->next;
    }
    *head = r;
    r->pprev = head;
}

static void registry_remove(struct rcu_reader_data *r)
{
    if (r->next) {
        r->next->pprev = r->pprev;
    }
    *r->pprev = r->next;
    r->next = nullptr;
    r->pprev = nullptr;
}

// A reader holds up the grace period while it is inside a section entered
// before the last phase flip.
static bool rcu_gp_ongoing(unsigned *ctr)
{
    // Acquire pairs with the release stores of the reader's snapshot.
    unsigned v = __atomic_load_n(ctr, __ATOMIC_ACQUIRE);
    return v && (v != __atomic_load_n(&rcu_gp_ctr, __ATOMIC_RELAXED));
}

#define RCU_CALL_MIN_SIZE 30

static void wait_for_readers(void)
{
    struct rcu_reader_data *qsreaders = nullptr;
    int sleeps = 0;
    bool forced = false;

    for (;;) {
        if (!forced &&
            (__atomic_load_n(&rcu_call_count, __ATOMIC_SEQ_CST) >= RCU_CALL_MIN_SIZE ||
             sleeps >= 5 || __atomic_load_n(&in_drain_call_rcu, __ATOMIC_SEQ_CST))) {
            forced = true;
            for (struct rcu_reader_data *r = registry; r; r = r->next) {
                if (r->force_rcu) {
                    notifier_list_notify(r->force_rcu, nullptr);
                }
                __atomic_store_n(&r->waiting, true, __ATOMIC_RELAXED);
            }
        }

        // Make the waiting flags visible before reading the counters, so
        // that a reader leaving now either is seen or sets the event.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);

        struct rcu_reader_data *r = registry;
        while (r) {
            struct rcu_reader_data *next = r->next;
            if (!rcu_gp_ongoing(&r->ctr)) {
                __atomic_store_n(&r->waiting, false, __ATOMIC_RELAXED);
                registry_remove(r);
                registry_insert(&qsreaders, r);
            }
            r = next;
        }
        if (!registry) {
            break;
        }

        yavo_mutex_unlock(&rcu_registry_lock);
        if (forced) {
            yavo_event_wait(&rcu_gp_event);
            // Reset after the wait, so that the next round sleeps again
            // unless a reader sets it meanwhile.
            yavo_event_reset(&rcu_gp_event);
        } else {
            usleep(10000);
            sleeps++;
        }
        yavo_mutex_lock(&rcu_registry_lock);
    }

    // Move the quiescent readers back into the registry.
    while (qsreaders) {
        struct rcu_reader_data *q = qsreaders;
        registry_remove(q);
        registry_insert(&registry, q);
    }
}

void synchronize_rcu(void)
{
    yavo_mutex_lock(&rcu_sync_lock);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    yavo_mutex_lock(&rcu_registry_lock);
    if (registry) {
        // The counter is 32-bit: flip twice so that a reader which read the
        // counter long ago cannot look current after a wrap.
        __atomic_store_n(&rcu_gp_ctr, rcu_gp_ctr ^ RCU_GP_CTR, __ATOMIC_SEQ_CST);
        wait_for_readers();
        __atomic_store_n(&rcu_gp_ctr, rcu_gp_ctr ^ RCU_GP_CTR, __ATOMIC_SEQ_CST);
        wait_for_readers();
    }
    yavo_mutex_unlock(&rcu_registry_lock);
    yavo_mutex_unlock(&rcu_sync_lock);
}

// ---------------------------------------------------------------------------
// Callback queue: wait-free for producers, one consumer (the "call_rcu"
// thread), with a permanent dummy node.

static RcuHead dummy;
static RcuHead *head = &dummy;
static RcuHead **tail = &dummy.next;

static void enqueue(RcuHead *node)
{
    __atomic_store_n(&node->next, nullptr, __ATOMIC_RELAXED);
    RcuHead **old_tail = __atomic_exchange_n(&tail, &node->next, __ATOMIC_SEQ_CST);
    __atomic_store_n(old_tail, node, __ATOMIC_RELEASE);
}

static RcuHead *try_dequeue(void)
{
    for (;;) {
        RcuHead *node = head;
        RcuHead *next = __atomic_load_n(&head->next, __ATOMIC_ACQUIRE);
        if (!next) {
            // Empty, or an enqueuer has swapped the tail but not linked yet.
            return nullptr;
        }
        head = next;
        if (node == &dummy) {
            // Keep the dummy in the queue, then look again.
            enqueue(&dummy);
            continue;
        }
        return node;
    }
}

static void *call_rcu_thread(void *opaque)
{
    rcu_register_thread();

    for (;;) {
        yavo_event_reset(&rcu_call_ready_event);
        int n = __atomic_load_n(&rcu_call_count, __ATOMIC_SEQ_CST);
        if (n == 0) {
            yavo_event_wait(&rcu_call_ready_event);
            continue;
        }

        synchronize_rcu();
        // Only the callbacks counted before the grace period run now.
        __atomic_fetch_sub(&rcu_call_count, n, __ATOMIC_SEQ_CST);

        bql_lock();
        while (n > 0) {
            RcuHead *node = try_dequeue();
            while (!node) {
                // The enqueuer counted this node but has not linked it yet.
                bql_unlock();
                yavo_event_reset(&rcu_call_ready_event);
                node = try_dequeue();
                if (!node) {
                    yavo_event_wait(&rcu_call_ready_event);
                    node = try_dequeue();
                }
                bql_lock();
            }
            n--;
            node->func(node);
        }
        bql_unlock();
    }
    return nullptr;
}

static pthread_once_t call_rcu_thread_once = PTHREAD_ONCE_INIT;

static void start_call_rcu_thread(void)
{
    YavoThread thread;
    yavo_thread_create(&thread, "call_rcu", call_rcu_thread, nullptr, YAVO_THREAD_DETACHED);
}

void call_rcu1(RcuHead *node, RCUCBFunc *func)
{
    // The callback thread starts with the first callback, so processes that
    // never queue one (the manager's own commands) carry no extra thread.
    pthread_once(&call_rcu_thread_once, start_call_rcu_thread);
    node->func = func;
    enqueue(node);
    __atomic_fetch_add(&rcu_call_count, 1, __ATOMIC_SEQ_CST);
    yavo_event_set(&rcu_call_ready_event);
}

struct RcuDrain {
    RcuHead rcu;
    YavoEvent drain_complete_event;
};

static void drain_rcu_callback(RcuHead *node)
{
    RcuDrain *event = reinterpret_cast<RcuDrain *>(node);
    yavo_event_set(&event->drain_complete_event);
}

void drain_call_rcu(void)
{
    RcuDrain rcu_drain = {};
    bool locked = bql_locked();
    if (locked) {
        bql_unlock();
    }
    yavo_event_init(&rcu_drain.drain_complete_event, false);

    __atomic_fetch_add(&in_drain_call_rcu, 1, __ATOMIC_SEQ_CST);
    call_rcu1(&rcu_drain.rcu, drain_rcu_callback);
    yavo_event_wait(&rcu_drain.drain_complete_event);
    __atomic_fetch_sub(&in_drain_call_rcu, 1, __ATOMIC_SEQ_CST);
    yavo_event_destroy(&rcu_drain.drain_complete_event);

    if (locked) {
        bql_lock();
    }
}

// ---------------------------------------------------------------------------
// Registration

void rcu_register_thread(void)
{
    assert(get_ptr_rcu_reader()->ctr == 0);
    yavo_mutex_lock(&rcu_registry_lock);
    registry_insert(&registry, &rcu_reader);
    yavo_mutex_unlock(&rcu_registry_lock);
}

void rcu_unregister_thread(void)
{
    yavo_mutex_lock(&rcu_registry_lock);
    registry_remove(&rcu_reader);
    // No grace period can reach this reader's notifiers any more.
    free(rcu_reader.force_rcu);
    rcu_reader.force_rcu = nullptr;
    yavo_mutex_unlock(&rcu_registry_lock);
}

void rcu_add_force_rcu_notifier(Notifier *n)
{
    yavo_mutex_lock(&rcu_registry_lock);
    if (!rcu_reader.force_rcu) {
        rcu_reader.force_rcu = static_cast<NotifierList *>(calloc(1, sizeof(NotifierList)));
        notifier_list_init(rcu_reader.force_rcu);
    }
    notifier_list_add(rcu_reader.force_rcu, n);
    yavo_mutex_unlock(&rcu_registry_lock);
}

void rcu_remove_force_rcu_notifier(Notifier *n)
{
    yavo_mutex_lock(&rcu_registry_lock);
    notifier_remove(n);
    // The list is created on first use; release it again with its last
    // notifier, so that a thread which never unregisters leaks nothing.
    if (rcu_reader.force_rcu && notifier_list_empty(rcu_reader.force_rcu)) {
        free(rcu_reader.force_rcu);
        rcu_reader.force_rcu = nullptr;
    }
    yavo_mutex_unlock(&rcu_registry_lock);
}

void rcu_enable_atfork(void)
{
    atfork_depth++;
}

void rcu_disable_atfork(void)
{
    atfork_depth--;
}

__attribute__((constructor)) static void rcu_init(void)
{
    yavo_mutex_init(&rcu_sync_lock);
    yavo_mutex_init(&rcu_registry_lock);
    yavo_event_init(&rcu_gp_event, true);
    yavo_event_init(&rcu_call_ready_event, false);
    rcu_register_thread();
}
