// Read-copy-update.
//
// Readers mark short read-side sections with rcu_read_lock() and
// rcu_read_unlock() without taking locks; writers publish a new version
// with yavo_atomic_rcu_set() and then either wait for a grace period
// (synchronize_rcu) or hand the old version to call_rcu1(), whose callback
// runs after one on the "call_rcu" thread with the big lock held. Every
// thread that reads RCU-protected data registers itself with
// rcu_register_thread().
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "util/thread.h"

typedef struct NotifierList NotifierList;

// Global phase counter; a grace period flips bit 1 twice.
extern unsigned rcu_gp_ctr;
#define RCU_GP_LOCKED 1u
#define RCU_GP_CTR 2u

// Per-thread reader record.
struct rcu_reader_data {
    unsigned ctr;        // snapshot of rcu_gp_ctr; 0 outside read-side sections
    bool waiting;        // a grace period waits for this reader
    unsigned depth;      // nesting depth of read-side sections
    struct rcu_reader_data *next;  // link in the reader registry
    struct rcu_reader_data **pprev;
    NotifierList *force_rcu;  // force-quiescence notifiers, created on first use
};

extern YavoEvent rcu_gp_event;

struct rcu_reader_data *get_ptr_rcu_reader(void);

static inline void rcu_read_lock(void)
{
    struct rcu_reader_data *p_rcu_reader = get_ptr_rcu_reader();
    unsigned depth = p_rcu_reader->depth++;
    if (depth > 0) {
        return;
    }
    unsigned ctr = __atomic_load_n(&rcu_gp_ctr, __ATOMIC_RELAXED);
    // Release: whatever this thread read in earlier sections is ordered
    // before a grace period that sees the new snapshot.
    __atomic_store_n(&p_rcu_reader->ctr, ctr, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static inline void rcu_read_unlock(void)
{
    struct rcu_reader_data *p_rcu_reader = get_ptr_rcu_reader();
    assert(p_rcu_reader->depth != 0);
    if (--p_rcu_reader->depth > 0) {
        return;
    }
    __atomic_store_n(&p_rcu_reader->ctr, 0u, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&p_rcu_reader->waiting, __ATOMIC_RELAXED)) {
        __atomic_store_n(&p_rcu_reader->waiting, false, __ATOMIC_RELAXED);
        yavo_event_set(&rcu_gp_event);
    }
}

// Scoped read-side section.
struct RcuReadGuard {
    RcuReadGuard() { rcu_read_lock(); }
    ~RcuReadGuard() { rcu_read_unlock(); }
    RcuReadGuard(const RcuReadGuard &) = delete;
    RcuReadGuard &operator=(const RcuReadGuard &) = delete;
};
#define RCU_READ_GUARD_NAME2(a, b) a##b
#define RCU_READ_GUARD_NAME(n) RCU_READ_GUARD_NAME2(rcu_read_guard_, n)
#define RCU_READ_LOCK_GUARD() RcuReadGuard RCU_READ_GUARD_NAME(__LINE__)

// Publication and reading of RCU-protected pointers.
#define yavo_atomic_rcu_read(ptr) __atomic_load_n((ptr), __ATOMIC_ACQUIRE)
#define yavo_atomic_rcu_set(ptr, val) __atomic_store_n((ptr), (val), __ATOMIC_RELEASE)

void rcu_register_thread(void);
void rcu_unregister_thread(void);

// Waits until every reader inside a section when the call started has left.
void synchronize_rcu(void);

// Callback node, embedded in the object it frees.
typedef struct RcuHead RcuHead;
typedef void RCUCBFunc(RcuHead *head);
struct RcuHead {
    RcuHead *next;
    RCUCBFunc *func;
};

void call_rcu1(RcuHead *head, RCUCBFunc *func);
// Waits until every callback queued before the call has run.
void drain_call_rcu(void);

// call_rcu(obj, func, field): func(obj) after a grace period; `field` is the
// object's RcuHead member.
#define call_rcu(obj, func, field)                                             \
    call_rcu1(&(obj)->field, [](RcuHead *rcu_head_) {                         \
        using RcuObjType_ = std::remove_reference_t<decltype(*(obj))>;       \
        (func)(reinterpret_cast<RcuObjType_ *>(                               \
            reinterpret_cast<char *>(rcu_head_) - offsetof(RcuObjType_, field))); \
    })

// g_free(obj) after a grace period.
#define g_free_rcu(obj, field)                                                 \
    call_rcu1(&(obj)->field, [](RcuHead *rcu_head_) {                         \
        using RcuObjType_ = std::remove_reference_t<decltype(*(obj))>;       \
        g_free(reinterpret_cast<char *>(rcu_head_) - offsetof(RcuObjType_, field)); \
    })

void rcu_add_force_rcu_notifier(Notifier *n);
void rcu_remove_force_rcu_notifier(Notifier *n);

void rcu_enable_atfork(void);
void rcu_disable_atfork(void);
