// The coroutine record and the stack-switching layer beneath it.
#pragma once

#include <stddef.h>

#include "util/coroutine.h"

typedef enum CoroutineAction {
    COROUTINE_YIELD = 1,
    COROUTINE_TERMINATE = 2,
    COROUTINE_ENTER = 3,
} CoroutineAction;

typedef struct CoroutineHost CoroutineHost;

struct Coroutine {
    CoroutineEntry *entry;
    void *entry_arg;
    // Who entered it; null while it is not running.
    Coroutine *caller;
    Coroutine *pool_next;
    // Coroutine mutexes and reader-writer locks held; 0 when it ends.
    size_t locks_held;
    // Read sections of the block-node graph held, nested ones included.
    unsigned graph_reads;
    AioContext *ctx;
    // Null, or who has queued it ("aio_co_schedule", "yavo_co_sleep_ns").
    const char *scheduled;
    // Link in a CoQueue, a coroutine mutex or another coroutine's wake-up queue.
    Coroutine *co_queue_next;
    // Coroutines to enter after this one yields or ends (FIFO).
    Coroutine *co_queue_wakeup_head;
    Coroutine **co_queue_wakeup_tail;
    // Link in its context's scheduled list.
    Coroutine *co_scheduled_next;
    CoroutineHost *host;
    CoroutineAction action;
};

// Host layer: a record with its own 1 MiB stack, and the switch.
Coroutine *yavo_coroutine_new(void);
void yavo_coroutine_delete(Coroutine *co);
CoroutineAction yavo_coroutine_switch(Coroutine *from, Coroutine *to, CoroutineAction action);
// The record standing for the calling thread itself.
Coroutine *yavo_coroutine_leader(void);
// Sets the calling thread's current coroutine.
void yavo_coroutine_set_current(Coroutine *co);
Coroutine *yavo_coroutine_get_current(void);

// Runs the entry function forever, switching back with TERMINATE after each
// run, so that a pooled coroutine is reused without a new stack.
[[noreturn]] void coroutine_trampoline(Coroutine *co);

// Appends to / pops from a wake-up FIFO.
void yavo_co_queue_wakeup_push(Coroutine *owner, Coroutine *co);

// Pool statistics, for tests.
unsigned yavo_coroutine_local_pool_size(void);
unsigned yavo_coroutine_global_pool_size(void);
unsigned yavo_coroutine_local_batches(void);
// Coroutines with a stack, pooled ones included.
unsigned yavo_coroutine_live_count(void);
