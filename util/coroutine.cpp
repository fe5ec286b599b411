// Coroutines: creation from pools, entering, yielding and the wake-up queue.

#include "util/coroutine-int.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>

#include "util/aio.h"
#include "util/notify.h"
#include "trace/util-events.h"

// Runs coroutines on a thread and recycles finished ones. Creating takes a coroutine from the
// thread's own batches, then from a batch of the locked global pool, and allocates when both are
// empty. Entering records the current coroutine as caller and switches to the target; yielding or
// ending switches back to that caller, and an ended coroutine returns to the local pool.
// Coroutines on the target's wake-up list are run by the enter loop after it gives up control.
#define POOL_BATCH_MAX 128

// A stack of idle coroutines linked through pool_next. Taking the last one frees the batch, so a
// batch in a pool is not empty.
typedef struct CoroutineBatch {
    struct CoroutineBatch *next;
    Coroutine *list;
    unsigned size;
} CoroutineBatch;

static CoroutineBatch *global_pool;
static unsigned global_pool_size;
static unsigned global_pool_max_size = POOL_BATCH_MAX;
static unsigned global_pool_hard_max_size;
static YavoMutex global_pool_lock;

static thread_local CoroutineBatch *local_pool;
static thread_local bool local_pool_cleanup_registered;
static thread_local Notifier local_pool_cleanup_notifier;

// ---------------------------------------------------------------------------
// Pools

static unsigned global_pool_limit(void)
{
    return global_pool_max_size < global_pool_hard_max_size ? global_pool_max_size
                                                             : global_pool_hard_max_size;
}

static void delete_batch(CoroutineBatch *batch)
{
    while (batch->list) {
        Coroutine *co = batch->list;
        batch->list = co->pool_next;
        yavo_coroutine_delete(co);
    }
    free(batch);
}

static void local_pool_cleanup(Notifier *n, void *data)
{
    while (local_pool) {
        CoroutineBatch *batch = local_pool;
        local_pool = batch->next;
        delete_batch(batch);
    }
}

// Registers the exit hook once per thread. Each path that puts a batch into an empty local pool
// must call it, or the thread would leak its pool on exit.
static void local_pool_cleanup_init_once(void)
{
    if (!local_pool_cleanup_registered) {
        local_pool_cleanup_notifier.notify = local_pool_cleanup;
        yavo_thread_atexit_add(&local_pool_cleanup_notifier);
        local_pool_cleanup_registered = true;
    }
}

static Coroutine *coroutine_pool_get_local(void)
{
    CoroutineBatch *batch = local_pool;
    if (!batch) {
        return nullptr;
    }
    Coroutine *co = batch->list;
    batch->list = co->pool_next;
    co->pool_next = nullptr;
    batch->size--;
    if (batch->size == 0) {
        local_pool = batch->next;
        free(batch);
    }
    return co;
}

// Moves one whole batch over, so a single round trip through the lock can serve 128 creations.
static void coroutine_pool_refill_local(void)
{
    yavo_mutex_lock(&global_pool_lock);
    CoroutineBatch *batch = global_pool;
    if (batch) {
        global_pool = batch->next;
        global_pool_size -= batch->size;
    }
    yavo_mutex_unlock(&global_pool_lock);
    if (batch) {
        batch->next = local_pool;
        local_pool = batch;
        local_pool_cleanup_init_once();
    }
}

static CoroutineBatch *new_batch(void)
{
    return static_cast<CoroutineBatch *>(calloc(1, sizeof(CoroutineBatch)));
}

static void coroutine_pool_put(Coroutine *co)
{
    CoroutineBatch *batch = local_pool;
    if (!batch) {
        batch = new_batch();
        local_pool = batch;
        local_pool_cleanup_init_once();
    }
    // A thread keeps at most two batches. With 256 coroutines in two full ones, the next put moves
    // the front batch out and starts a new one, leaving 129 local.
    if (batch->size >= POOL_BATCH_MAX) {
        if (batch->next) {
            // Keep one full batch in reserve; the surplus goes to the
            // global pool up to its limit and is destroyed beyond it.
            local_pool = batch->next;
            batch->next = nullptr;
            yavo_mutex_lock(&global_pool_lock);
            // The check comes before adding, so a limit of 200 with 128 pooled still accepts a
            // batch and ends at 256.
            if (global_pool_size < global_pool_limit()) {
                batch->next = global_pool;
                global_pool = batch;
                global_pool_size += batch->size;
                batch = nullptr;
            }
            yavo_mutex_unlock(&global_pool_lock);
            if (batch) {
                delete_batch(batch);
            }
        }
        batch = new_batch();
        batch->next = local_pool;
        local_pool = batch;
    }
    co->pool_next = batch->list;
    batch->list = co;
    batch->size++;
}

unsigned yavo_coroutine_local_pool_size(void)
{
    unsigned n = 0;
    for (CoroutineBatch *b = local_pool; b; b = b->next) {
        n += b->size;
    }
    return n;
}

unsigned yavo_coroutine_local_batches(void)
{
    unsigned n = 0;
    for (CoroutineBatch *b = local_pool; b; b = b->next) {
        n++;
    }
    return n;
}

unsigned yavo_coroutine_global_pool_size(void)
{
    yavo_mutex_lock(&global_pool_lock);
    unsigned n = global_pool_size;
    yavo_mutex_unlock(&global_pool_lock);
    return n;
}

void yavo_coroutine_inc_pool_size(unsigned int additional_pool_size)
{
    yavo_mutex_lock(&global_pool_lock);
    global_pool_max_size += additional_pool_size;
    yavo_mutex_unlock(&global_pool_lock);
}

// Must not take away more than was added, as the limit is unsigned. Batches already pooled stay
// until a refill takes them.
void yavo_coroutine_dec_pool_size(unsigned int removing_pool_size)
{
    yavo_mutex_lock(&global_pool_lock);
    global_pool_max_size -= removing_pool_size;
    yavo_mutex_unlock(&global_pool_lock);
}

__attribute__((constructor)) static void yavo_coroutine_init(void)
{
    yavo_mutex_init(&global_pool_lock);
    // Until this constructor runs the hard limit is 0; afterwards global_pool_max_size alone
    // decides.
    global_pool_hard_max_size = ~0u;
}

// ---------------------------------------------------------------------------
// Creating, entering and yielding

Coroutine *yavo_coroutine_create(CoroutineEntry *entry, void *opaque)
{
    Coroutine *co = coroutine_pool_get_local();
    if (!co) {
        coroutine_pool_refill_local();
        co = coroutine_pool_get_local();
    }
    if (!co) {
        co = yavo_coroutine_new();
    }
    // A reused coroutine is parked inside coroutine_trampoline, which reads these two on its next
    // round.
    co->entry = entry;
    co->entry_arg = opaque;
    co->co_queue_wakeup_head = nullptr;
    co->co_queue_wakeup_tail = &co->co_queue_wakeup_head;
    return co;
}

// Appends through the tail pointer, which for an empty list points at the head, so neither case is
// special. yavo_aio_coroutine_enter runs the list once owner yields or ends.
void yavo_co_queue_wakeup_push(Coroutine *owner, Coroutine *co)
{
    co->co_queue_next = nullptr;
    *owner->co_queue_wakeup_tail = co;
    owner->co_queue_wakeup_tail = &co->co_queue_next;
}

Coroutine *yavo_coroutine_self(void)
{
    Coroutine *self = yavo_coroutine_get_current();
    if (!self) {
        self = yavo_coroutine_leader();
        yavo_coroutine_set_current(self);
    }
    return self;
}

bool yavo_in_coroutine(void)
{
    Coroutine *self = yavo_coroutine_get_current();
    return self && self->caller;
}

void yavo_aio_coroutine_enter(AioContext *ctx, Coroutine *co)
{
    Coroutine *self = yavo_coroutine_self();
    // Pending coroutines, entered in order; a target's own wake-ups go in
    // front of older pending ones (depth first).
    Coroutine *pending = co;
    co->co_queue_next = nullptr;

    while (pending) {
        Coroutine *to = pending;
        pending = to->co_queue_next;
        to->co_queue_next = nullptr;
        trace_yavo_aio_coroutine_enter(ctx, self, to, to->entry_arg);

        // A set marker means a sleep or a schedule is due to enter this coroutine itself; entering
        // it now as well would resume it twice.
        const char *scheduled = __atomic_load_n(&to->scheduled, __ATOMIC_ACQUIRE);
        if (scheduled) {
            fprintf(stderr, "%s: Co-routine was already scheduled in '%s'\n", __func__,
                    scheduled);
            abort();
        }
        if (to->caller) {
            fprintf(stderr, "Co-routine re-entered recursively\n");
            abort();
        }

        to->caller = self;
        // Publish the context before the switch: aio_co_wake on another
        // thread reads it once the coroutine has yielded.
        __atomic_store_n(&to->ctx, ctx, __ATOMIC_RELEASE);

        CoroutineAction ret = yavo_coroutine_switch(self, to, COROUTINE_ENTER);

        // Splices the target's wake-ups before the rest: if x is pending and the target woke b
        // then c, the order becomes b, c, x.
        if (to->co_queue_wakeup_head) {
            *to->co_queue_wakeup_tail = pending;
            pending = to->co_queue_wakeup_head;
            to->co_queue_wakeup_head = nullptr;
            to->co_queue_wakeup_tail = &to->co_queue_wakeup_head;
        }

        switch (ret) {
        case COROUTINE_YIELD:
            break;
        case COROUTINE_TERMINATE:
            // Creation does not reset these counts, so a coroutine must end with both at zero
            // before it is reused.
            assert(!to->locks_held);
            assert(!to->graph_reads);
            trace_yavo_coroutine_terminate(to);
            // Yielding clears caller itself, ending does not; left set, the next enter would abort
            // as recursive.
            to->caller = nullptr;
            coroutine_pool_put(to);
            break;
        default:
            abort();
        }
    }
}

unsigned *yavo_coroutine_graph_reads(void)
{
    // Outside a coroutine this is the thread's leader, so the count is available there too.
    Coroutine *self = yavo_coroutine_self();
    assert(self);
    return &self->graph_reads;
}

void yavo_coroutine_enter(Coroutine *co)
{
    yavo_aio_coroutine_enter(yavo_get_current_aio_context(), co);
}

void yavo_coroutine_enter_if_inactive(Coroutine *co)
{
    if (!yavo_coroutine_entered(co)) {
        yavo_coroutine_enter(co);
    }
}

void yavo_coroutine_yield(void)
{
    Coroutine *self = yavo_coroutine_self();
    Coroutine *to = self->caller;
    trace_yavo_coroutine_yield(self, to);
    if (!to) {
        fprintf(stderr, "Co-routine is yielding to no one\n");
        abort();
    }
    // Cleared before the switch, so that whoever resumes it next finds it not entered.
    self->caller = nullptr;
    yavo_coroutine_switch(self, to, COROUTINE_YIELD);
}

bool yavo_coroutine_entered(Coroutine *co)
{
    return co->caller != nullptr;
}

AioContext *yavo_coroutine_get_aio_context(Coroutine *co)
{
    return co->ctx;
}

void coroutine_trampoline(Coroutine *co)
{
    for (;;) {
        co->entry(co->entry_arg);
        // caller is read after entry returns, since each resume may come from a different one. A
        // reused coroutine continues right after this switch and loops to its new entry.
        yavo_coroutine_switch(co, co->caller, COROUTINE_TERMINATE);
    }
}
