// Timers and clocks: sorted timer lists per clock and event loop.

#include "util/timer.h"

#include <assert.h>
#include <glib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "util/cpus-clock.h"
#include "util/icount.h"
#include "util/main-loop.h"

// Keeps timers in lists sorted by expiry, one list per clock for each group, and runs their
// callbacks once the clock reaches them. Arming a timer inserts it under its list's lock and
// notifies the loop when it became the earliest; the loop asks for the nearest deadline, sleeps,
// then runs the expired timers, calling each callback with the list unlocked. clock_lists_lock
// guards the chain of lists of each clock and active_timers_lock the timers of one list; where
// both are needed, clock_lists_lock is taken first. yavo_init_clocks must fill main_loop_tlg
// before timers are initialised without a group, because a timer copies its list pointer.
struct YAVOClock {
    YAVOTimerList *timerlists;  // newest first
    YAVOClockType type;
    bool enabled;
};

struct YAVOTimerList {
    YAVOClock *clock;
    // Held for every change to the chain of timers and their expiry times. The head is also read
    // without it, which is why stores to the chain are atomic.
    YavoMutex active_timers_lock;
    YAVOTimer *active_timers;  // sorted by expiry, earliest first
    YAVOTimerList *next;       // link in the clock's list of lists
    // Address of the pointer that leads here, either the clock's head or the previous list's next,
    // so unlinking needs no walk.
    YAVOTimerList **pprev;
    // May be null: timerlist_notify then wakes the main loop instead.
    YAVOTimerListNotifyCB *notify_cb;
    void *notify_opaque;
    YavoEvent timers_done_ev;  // reset while the list runs its timers
};

// The group behind timer_init_full without a group and behind the yavo_clock functions that have
// no group argument. A slot is null before yavo_init_clocks and after its list is freed.
YAVOTimerListGroup main_loop_tlg;

// Indexed by clock type, so the rows must stay in the order of the enum.
static YAVOClock yavo_clocks[YAVO_CLOCK_MAX] = {
    {nullptr, YAVO_CLOCK_REALTIME, true},
    {nullptr, YAVO_CLOCK_VIRTUAL, false},
    {nullptr, YAVO_CLOCK_HOST, true},
    {nullptr, YAVO_CLOCK_VIRTUAL_RT, true},
};

// Guards the clocks' lists of timer lists, which contexts change as they
// come and go on any thread.
static YavoMutex clock_lists_lock = {PTHREAD_MUTEX_INITIALIZER, true};

static inline YAVOClock *yavo_clock_ptr(YAVOClockType type)
{
    assert(type >= 0 && type < YAVO_CLOCK_MAX);
    return &yavo_clocks[type];
}

// ---------------------------------------------------------------------------
// Clock sources

static int64_t get_clock_host_ns(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000000LL + (int64_t)tv.tv_usec * 1000;
}

// Passes a clock reading through record/replay, which applies only with icount. In play mode the
// live value is dropped for the one replay_read_clock supplies; in record mode it goes through
// replay_save_clock; otherwise it comes back unchanged.
static int64_t replay_clock(int kind, int64_t value)
{
    if (use_icount && replay_mode == REPLAY_MODE_PLAY) {
        return replay_read_clock(kind, icount_get_raw());
    }
    if (use_icount && replay_mode == REPLAY_MODE_RECORD) {
        return replay_save_clock(kind, value, icount_get_raw());
    }
    return value;
}

// Host and virtual_rt readings go through replay_clock because they would differ between a
// recording and its replay. The realtime clock is returned directly and is not reproduced.
int64_t yavo_clock_get_ns(YAVOClockType type)
{
    switch (type) {
    case YAVO_CLOCK_REALTIME:
        return get_clock_realtime_ns();
    case YAVO_CLOCK_VIRTUAL:
        return cpus_get_virtual_clock();
    case YAVO_CLOCK_HOST:
        return replay_clock(REPLAY_CLOCK_HOST, get_clock_host_ns());
    case YAVO_CLOCK_VIRTUAL_RT:
        return replay_clock(REPLAY_CLOCK_VIRTUAL_RT, cpu_get_clock());
    default:
        abort();
    }
}

// Runs at load time, before main, so a system without a monotonic clock stops here and not at the
// first timer.
__attribute__((constructor)) static void init_get_clock(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        fprintf(stderr, "Could not calibrate ticks\n");
        exit(1);
    }
}

// ---------------------------------------------------------------------------
// Timer lists

YAVOTimerList *timerlist_new(YAVOClockType type, YAVOTimerListNotifyCB *cb, void *opaque)
{
    YAVOClock *clock = yavo_clock_ptr(type);
    // Zeroed memory gives an empty list of timers and a null next.
    YAVOTimerList *timer_list = static_cast<YAVOTimerList *>(calloc(1, sizeof(*timer_list)));
    // The event starts set: a list that has never run must not hold up yavo_clock_enable, which
    // waits on it.
    yavo_event_init(&timer_list->timers_done_ev, true);
    timer_list->clock = clock;
    timer_list->notify_cb = cb;
    timer_list->notify_opaque = opaque;
    yavo_mutex_init(&timer_list->active_timers_lock);

    // Link the list only after its fields are filled, since another thread walking the clock's
    // lists may notify it at once.
    yavo_mutex_lock(&clock_lists_lock);
    timer_list->next = clock->timerlists;
    if (timer_list->next) {
        // The old head is now reached through the new list's next field, so its back pointer has
        // to follow.
        timer_list->next->pprev = &timer_list->next;
    }
    clock->timerlists = timer_list;
    timer_list->pprev = &clock->timerlists;
    yavo_mutex_unlock(&clock_lists_lock);
    return timer_list;
}

void timerlist_free(YAVOTimerList *timer_list)
{
    // Timers still armed would keep pointing at freed memory, so they must be deleted first.
    assert(!timerlist_has_timers(timer_list));
    if (timer_list->clock) {
        yavo_mutex_lock(&clock_lists_lock);
        if (timer_list->next) {
            timer_list->next->pprev = timer_list->pprev;
        }
        *timer_list->pprev = timer_list->next;
        yavo_mutex_unlock(&clock_lists_lock);
        // Clear the main loop's slot too, so that the yavo_clock functions find null there and not
        // the freed list.
        if (main_loop_tlg.tl[timer_list->clock->type] == timer_list) {
            main_loop_tlg.tl[timer_list->clock->type] = nullptr;
        }
    }
    yavo_mutex_destroy(&timer_list->active_timers_lock);
    yavo_event_destroy(&timer_list->timers_done_ev);
    free(timer_list);
}

// Looks at the head without the lock, so the answer may be out of date by the time it is used.
// Callers that go on to read the head take the lock and check it again.
bool timerlist_has_timers(YAVOTimerList *timer_list)
{
    return __atomic_load_n(&timer_list->active_timers, __ATOMIC_ACQUIRE) != nullptr;
}

bool timerlist_expired(YAVOTimerList *timer_list)
{
    if (!timerlist_has_timers(timer_list)) {
        return false;
    }
    yavo_mutex_lock(&timer_list->active_timers_lock);
    // Another thread may have removed the last timer between the check above and the lock.
    if (!timer_list->active_timers) {
        yavo_mutex_unlock(&timer_list->active_timers_lock);
        return false;
    }
    int64_t expire_time = timer_list->active_timers->expire_time;
    yavo_mutex_unlock(&timer_list->active_timers_lock);
    // A timer whose expiry equals the current time counts as expired, the same limit
    // timerlist_run_timers uses.
    return expire_time <= yavo_clock_get_ns(timer_list->clock->type);
}

// Time left until the earliest timer, in ns: -1 when there is none or the clock is disabled, 0
// when it is already due.
int64_t timerlist_deadline_ns(YAVOTimerList *timer_list)
{
    if (!timerlist_has_timers(timer_list) ||
        !__atomic_load_n(&timer_list->clock->enabled, __ATOMIC_RELAXED)) {
        return -1;
    }
    yavo_mutex_lock(&timer_list->active_timers_lock);
    if (!timer_list->active_timers) {
        yavo_mutex_unlock(&timer_list->active_timers_lock);
        return -1;
    }
    int64_t expire_time = timer_list->active_timers->expire_time;
    yavo_mutex_unlock(&timer_list->active_timers_lock);
    int64_t delta = expire_time - yavo_clock_get_ns(timer_list->clock->type);
    return delta <= 0 ? 0 : delta;
}

YAVOClockType timerlist_get_clock(YAVOTimerList *timer_list)
{
    return timer_list->clock->type;
}

void timerlist_notify(YAVOTimerList *timer_list)
{
    if (timer_list->notify_cb) {
        timer_list->notify_cb(timer_list->notify_opaque, timer_list->clock->type);
    } else {
        yavo_notify_event();
    }
}

// Runs the timers due now in order of expiry and returns whether at least one callback was called.
bool timerlist_run_timers(YAVOTimerList *timer_list)
{
    bool progress = false;
    if (!timerlist_has_timers(timer_list)) {
        return false;
    }
    // Reset the event before reading enabled. yavo_clock_enable clears enabled first and then
    // waits for the event; in the other order here, it could find the event still set and return
    // while callbacks were about to run.
    yavo_event_reset(&timer_list->timers_done_ev);
    if (!__atomic_load_n(&timer_list->clock->enabled, __ATOMIC_RELAXED)) {
        goto out;
    }
    switch (timer_list->clock->type) {
    case YAVO_CLOCK_HOST:
        // A refused checkpoint leaves the timers armed for a later run. The exit goes through out,
        // so the event is set again.
        if (!replay_checkpoint(CHECKPOINT_CLOCK_HOST)) {
            goto out;
        }
        break;
    case YAVO_CLOCK_VIRTUAL_RT:
        if (!replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL_RT)) {
            goto out;
        }
        break;
    default:
        break;
    }

    {
        // One reading of the clock for the whole run: a callback that
        // re-arms its timer in the past runs again in this run, one that
        // re-arms it later waits for the next.
        int64_t current_time = yavo_clock_get_ns(timer_list->clock->type);
        yavo_mutex_lock(&timer_list->active_timers_lock);
        for (;;) {
            YAVOTimer *ts = timer_list->active_timers;
            if (!ts || ts->expire_time > current_time) {
                break;
            }
            // In record/replay each virtual timer without the external attribute needs its own
            // checkpoint. A refusal ends the run with this timer still at the head.
            if (replay_mode != REPLAY_MODE_NONE &&
                timer_list->clock->type == YAVO_CLOCK_VIRTUAL &&
                !(ts->attributes & YAVO_TIMER_ATTR_EXTERNAL) &&
                !replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL)) {
                break;
            }
            // Unlink before calling back, so the callback can arm the timer again as if it were
            // new.
            __atomic_store_n(&timer_list->active_timers, ts->next, __ATOMIC_RELEASE);
            ts->next = nullptr;
            // From here timer_pending() is false, and the callback may call timer_deinit(), which
            // asserts this value.
            __atomic_store_n(&ts->expire_time, (int64_t)-1, __ATOMIC_RELAXED);
            // Copy both while the lock is held: once it is released, another thread or the
            // callback itself may change or free the timer.
            YAVOTimerCB *cb = ts->cb;
            void *opaque = ts->opaque;
            // The callback may arm or delete timers of this list, which takes the same lock.
            yavo_mutex_unlock(&timer_list->active_timers_lock);
            cb(opaque);
            progress = true;
            // The list may have changed during the callback, so the loop starts again from the
            // head and not from a saved next pointer.
            yavo_mutex_lock(&timer_list->active_timers_lock);
        }
        yavo_mutex_unlock(&timer_list->active_timers_lock);
    }

out:
    // Reached on every path after the reset, otherwise disabling the clock would wait forever.
    yavo_event_set(&timer_list->timers_done_ev);
    return progress;
}

// ---------------------------------------------------------------------------
// Groups

void timerlistgroup_init(YAVOTimerListGroup *tlg, YAVOTimerListNotifyCB *cb, void *opaque)
{
    for (int type = 0; type < YAVO_CLOCK_MAX; type++) {
        tlg->tl[type] = timerlist_new((YAVOClockType)type, cb, opaque);
    }
}

void timerlistgroup_deinit(YAVOTimerListGroup *tlg)
{
    for (int type = 0; type < YAVO_CLOCK_MAX; type++) {
        // Slots can be null, and freed ones are set to null, so a second call finds nothing to
        // free.
        if (tlg->tl[type]) {
            timerlist_free(tlg->tl[type]);
            tlg->tl[type] = nullptr;
        }
    }
}

bool timerlistgroup_run_timers(YAVOTimerListGroup *tlg)
{
    bool progress = false;
    for (int type = 0; type < YAVO_CLOCK_MAX; type++) {
        if (tlg->tl[type]) {
            // The bitwise form does not short-circuit: later lists run even when an earlier one
            // made progress.
            progress |= timerlist_run_timers(tlg->tl[type]);
        }
    }
    return progress;
}

int64_t timerlistgroup_deadline_ns(YAVOTimerListGroup *tlg)
{
    int64_t deadline = -1;
    for (int type = 0; type < YAVO_CLOCK_MAX; type++) {
        if (tlg->tl[type] && yavo_clock_use_for_deadline((YAVOClockType)type)) {
            deadline = yavo_soonest_timeout(deadline, timerlist_deadline_ns(tlg->tl[type]));
        }
    }
    return deadline;
}

// Like timerlistgroup_deadline_ns, but lengthens the wait so that timers due close together share
// a wake-up. With deadlines in 100, 120 and 160 ms and a slack of 50 ms, first is 100, the limit
// 150 and the result 120. The first pass finds the nearest deadline, the second the last one
// within the limit.
int64_t timerlistgroup_deadline_slack_ns(YAVOTimerListGroup *tlg, int64_t slack)
{
    // The nearest deadline, one reading of each clock that has timers.
    int64_t now[YAVO_CLOCK_MAX];
    YAVOTimerList *lists[YAVO_CLOCK_MAX];
    int n = 0;
    int64_t first = -1;
    for (int type = 0; type < YAVO_CLOCK_MAX; type++) {
        YAVOTimerList *tl = tlg->tl[type];
        if (!tl || !yavo_clock_use_for_deadline((YAVOClockType)type) || !timerlist_has_timers(tl) ||
            !__atomic_load_n(&tl->clock->enabled, __ATOMIC_RELAXED)) {
            continue;
        }
        yavo_mutex_lock(&tl->active_timers_lock);
        YAVOTimer *head = tl->active_timers;
        int64_t expire_time = head ? head->expire_time : -1;
        yavo_mutex_unlock(&tl->active_timers_lock);
        // The list was emptied after the unlocked check. Armed timers never hold a negative
        // expiry, because arming clamps it to 0.
        if (expire_time < 0) {
            continue;
        }
        // Keep the reading for the second pass. Deadlines of different clocks can only be compared
        // as time left, and a second reading would shift them against first.
        now[n] = yavo_clock_get_ns(tl->clock->type);
        lists[n++] = tl;
        int64_t delta = expire_time - now[n - 1];
        first = yavo_soonest_timeout(first, delta <= 0 ? 0 : delta);
    }
    // Either no timer (-1) or one already due (0), which must not be delayed; without slack the
    // nearest deadline is the answer.
    if (first <= 0 || slack <= 0) {
        return first;
    }
    // The last deadline within the slack after it, over every list.
    int64_t limit = first + slack;
    // Starting from first keeps a valid result even if its timer is deleted between the two
    // passes.
    int64_t wake = first;
    for (int i = 0; i < n; i++) {
        yavo_mutex_lock(&lists[i]->active_timers_lock);
        for (YAVOTimer *t = lists[i]->active_timers; t; t = t->next) {
            int64_t delta = t->expire_time - now[i];
            // The list is sorted, so no later timer can be within the limit either.
            if (delta > limit) {
                break;
            }
            if (delta > wake) {
                wake = delta;
            }
        }
        yavo_mutex_unlock(&lists[i]->active_timers_lock);
    }
    return wake;
}

// ---------------------------------------------------------------------------
// Clocks over all their lists

bool yavo_clock_use_for_deadline(YAVOClockType type)
{
    // With icount the virtual clock follows executed instructions and not elapsed time, so its
    // deadlines cannot serve as a sleep time.
    return !(use_icount && type == YAVO_CLOCK_VIRTUAL);
}

void yavo_clock_notify(YAVOClockType type)
{
    YAVOClock *clock = yavo_clock_ptr(type);
    // The lock is held across the callbacks, so a notify callback must not create or free a timer
    // list.
    yavo_mutex_lock(&clock_lists_lock);
    for (YAVOTimerList *tl = clock->timerlists; tl; tl = tl->next) {
        timerlist_notify(tl);
    }
    yavo_mutex_unlock(&clock_lists_lock);
}

// Acts only on a real change of state. Enabling notifies the lists, whose timers had not counted
// towards deadlines; disabling waits for running callbacks, so a callback must not disable its own
// clock.
void yavo_clock_enable(YAVOClockType type, bool enabled)
{
    YAVOClock *clock = yavo_clock_ptr(type);
    bool old = clock->enabled;
    __atomic_store_n(&clock->enabled, enabled, __ATOMIC_SEQ_CST);
    if (enabled && !old) {
        yavo_clock_notify(type);
    } else if (!enabled && old) {
        // No callback of this clock may still run when we return.
        yavo_mutex_lock(&clock_lists_lock);
        // Holding the lists lock keeps each list from being freed while it is waited for.
        for (YAVOTimerList *tl = clock->timerlists; tl; tl = tl->next) {
            yavo_event_wait(&tl->timers_done_ev);
        }
        yavo_mutex_unlock(&clock_lists_lock);
    }
}

bool yavo_clock_has_timers(YAVOClockType type)
{
    // Looks at the main loop's list alone; timers of other contexts on this clock do not count.
    YAVOTimerList *tl = main_loop_tlg.tl[type];
    return tl && timerlist_has_timers(tl);
}

bool yavo_clock_expired(YAVOClockType type)
{
    YAVOTimerList *tl = main_loop_tlg.tl[type];
    return tl && timerlist_expired(tl);
}

// Nearest deadline of a clock over the lists of all contexts, counting only timers whose
// attributes all lie within attr_mask. With a mask of 0, for example, an external timer is
// skipped. Returns -1 for none and 0 for one already due.
int64_t yavo_clock_deadline_ns_all(YAVOClockType type, int attr_mask)
{
    YAVOClock *clock = yavo_clock_ptr(type);
    int64_t deadline = -1;
    if (!__atomic_load_n(&clock->enabled, __ATOMIC_RELAXED)) {
        return -1;
    }
    yavo_mutex_lock(&clock_lists_lock);
    for (YAVOTimerList *tl = clock->timerlists; tl; tl = tl->next) {
        if (!timerlist_has_timers(tl)) {
            continue;
        }
        yavo_mutex_lock(&tl->active_timers_lock);
        YAVOTimer *ts = tl->active_timers;
        // The list is sorted, so the first timer that passes the mask is also the earliest.
        while (ts && (ts->attributes & ~attr_mask)) {
            ts = ts->next;
        }
        if (ts) {
            int64_t delta = ts->expire_time - yavo_clock_get_ns(type);
            deadline = yavo_soonest_timeout(deadline, delta <= 0 ? 0 : delta);
        }
        yavo_mutex_unlock(&tl->active_timers_lock);
    }
    yavo_mutex_unlock(&clock_lists_lock);
    return deadline;
}

bool yavo_clock_run_timers(YAVOClockType type)
{
    YAVOTimerList *tl = main_loop_tlg.tl[type];
    return tl && timerlist_run_timers(tl);
}

bool yavo_clock_run_all_timers(void)
{
    bool progress = false;
    for (int type = 0; type < YAVO_CLOCK_MAX; type++) {
        if (yavo_clock_use_for_deadline((YAVOClockType)type)) {
            progress |= yavo_clock_run_timers((YAVOClockType)type);
        }
    }
    return progress;
}

// Moves the virtual clock to dest in steps that stop at each deadline, so timers see the time they
// asked for. From 0 to 100 with a timer at 30, it steps by 30, runs the timer, then steps by 70.
// Returns the clock value reached.
int64_t yavo_clock_advance_virtual_time(int64_t dest)
{
    int64_t clock = cpus_get_virtual_clock();
    AioContext *aio_context = yavo_get_aio_context();
    while (clock < dest) {
        // Computed anew in each round, since callbacks may have armed further timers before dest.
        int64_t deadline = yavo_clock_deadline_ns_all(YAVO_CLOCK_VIRTUAL, YAVO_TIMER_ATTR_ALL);
        int64_t warp = yavo_soonest_timeout(dest - clock, deadline);
        cpus_set_virtual_clock(clock + warp);
        bool ran = yavo_clock_run_timers(YAVO_CLOCK_VIRTUAL);
        if (aio_context) {
            // The calling thread's context has its own virtual list besides the main loop's.
            ran |= timerlist_run_timers(aio_context_timer_list(aio_context, YAVO_CLOCK_VIRTUAL));
        }
        if (warp == 0 && !ran) {
            // The expired timer belongs to a list that other threads run:
            // it cannot hold this advance up, so move on to the target.
            cpus_set_virtual_clock(dest);
        }
        // Read the clock back instead of assuming clock + warp: the setter may have had no effect,
        // which the next check detects.
        int64_t now = cpus_get_virtual_clock();
        if (now <= clock && !ran) {
            // The clock cannot be moved (no accelerator keeps a settable
            // virtual clock): stop instead of spinning forever.
            break;
        }
        clock = now;
    }
    // Other loops computed their sleep from the old time and must look at their deadlines again.
    yavo_clock_notify(YAVO_CLOCK_VIRTUAL);
    return clock;
}

void yavo_init_clocks(YAVOTimerListNotifyCB *notify_cb)
{
    for (int type = 0; type < YAVO_CLOCK_MAX; type++) {
        YAVOClock *clock = yavo_clock_ptr((YAVOClockType)type);
        // Catches a second initialisation, which would lose the first set of lists.
        assert(main_loop_tlg.tl[type] == nullptr);
        clock->type = (YAVOClockType)type;
        // The virtual clock stays off until yavo_clock_enable, so its timers can be armed but do
        // not run.
        clock->enabled = type != YAVO_CLOCK_VIRTUAL;
        main_loop_tlg.tl[type] = timerlist_new((YAVOClockType)type, notify_cb, nullptr);
    }
}

// ---------------------------------------------------------------------------
// Timers

void timer_init_full(YAVOTimer *ts, YAVOTimerListGroup *tlg, YAVOClockType type, int scale,
                     int attributes, YAVOTimerCB *cb, void *opaque)
{
    if (!tlg) {
        tlg = &main_loop_tlg;
    }
    // Copied once, so the group must already be initialised and must outlive the timer's use.
    ts->timer_list = tlg->tl[type];
    ts->cb = cb;
    ts->opaque = opaque;
    ts->scale = scale;
    ts->attributes = attributes;
    // -1 marks an unarmed timer. Initialising one that is still linked would cut its list off at
    // this timer, so delete it first.
    ts->expire_time = -1;
    ts->next = nullptr;
}

void timer_deinit(YAVOTimer *ts)
{
    // The timer must have fired or been deleted. Afterwards timer_del() does nothing and
    // timer_mod_ns() fails its assertion.
    assert(ts->expire_time == -1);
    ts->timer_list = nullptr;
}

// Expiry times are written under the list lock but read by timer_pending()
// and timer_expired() from any thread: the stores are atomic.
static void timer_del_locked(YAVOTimerList *timer_list, YAVOTimer *ts)
{
    __atomic_store_n(&ts->expire_time, (int64_t)-1, __ATOMIC_RELAXED);
    // Walks the links and not the timers, so the head is removed just like any other entry. A
    // timer that is not in the list is simply not found.
    YAVOTimer **pt = &timer_list->active_timers;
    for (;;) {
        YAVOTimer *t = *pt;
        if (!t) {
            break;
        }
        if (t == ts) {
            // Release order matches the unlocked read of the head in timerlist_has_timers.
            __atomic_store_n(pt, t->next, __ATOMIC_RELEASE);
            break;
        }
        pt = &t->next;
    }
    ts->next = nullptr;
}

// Inserts a timer that must not be linked already and returns true if it became the head, in which
// case the caller has to notify the loop after unlocking.
static bool timer_mod_ns_locked(YAVOTimerList *timer_list, YAVOTimer *ts, int64_t expire_time)
{
    if (replay_mode != REPLAY_MODE_NONE && timer_list->clock->type == YAVO_CLOCK_VIRTUAL &&
        !(ts->attributes & YAVO_TIMER_ATTR_EXTERNAL) &&
        expire_time <= cpus_get_virtual_clock()) {
        // Record/replay would run it on the first vCPU; without vCPUs it
        // stays unarmed.
        return false;
    }
    // Clamp before the walk: a timer armed in the past lands behind the
    // ones already stored with expiry 0, keeping arming order.
    if (expire_time < 0) {
        expire_time = 0;
    }
    YAVOTimer **pt = &timer_list->active_timers;
    for (;;) {
        YAVOTimer *t = *pt;
        // Strictly greater, so timers with equal expiry run in the order they were armed: adding
        // 20 to 10, 20, 30 places it behind the existing 20.
        if (!t || t->expire_time > expire_time) {
            break;
        }
        pt = &t->next;
    }
    __atomic_store_n(&ts->expire_time, expire_time, __ATOMIC_RELAXED);
    ts->next = *pt;
    // Publish the timer last, when its expiry and next are already set.
    __atomic_store_n(pt, ts, __ATOMIC_RELEASE);
    return pt == &timer_list->active_timers;
}

void timer_mod_ns(YAVOTimer *ts, int64_t expire_time)
{
    YAVOTimerList *timer_list = ts->timer_list;
    assert(timer_list);
    yavo_mutex_lock(&timer_list->active_timers_lock);
    // Take the timer out first, armed or not: inserting it twice would corrupt the chain.
    timer_del_locked(timer_list, ts);
    bool rearm = timer_mod_ns_locked(timer_list, ts, expire_time);
    yavo_mutex_unlock(&timer_list->active_timers_lock);
    // Only a new earliest timer can shorten the loop's sleep. Notify after unlocking, so that the
    // callback may use the list.
    if (rearm) {
        timerlist_notify(timer_list);
    }
}

// Time in the timer's units to nanoseconds, saturating instead of
// overflowing for times beyond the 64-bit nanosecond range.
static int64_t timer_scale_to_ns(const YAVOTimer *ts, int64_t t)
{
    int64_t ns;
    if (__builtin_mul_overflow(t, (int64_t)ts->scale, &ns)) {
        // The sign of t alone picks the end, as the scale is positive: with a scale of 1000000,
        // 10000000000000 exceeds the range and becomes INT64_MAX, in effect never.
        return t < 0 ? INT64_MIN : INT64_MAX;
    }
    return ns;
}

void timer_mod(YAVOTimer *ts, int64_t expire_time)
{
    timer_mod_ns(ts, timer_scale_to_ns(ts, expire_time));
}

void timer_mod_anticipate_ns(YAVOTimer *ts, int64_t expire_time)
{
    YAVOTimerList *timer_list = ts->timer_list;
    assert(timer_list);
    bool rearm = false;
    yavo_mutex_lock(&timer_list->active_timers_lock);
    // Only ever moves the expiry earlier. A timer armed for 500 ignores 800 but is moved by 300;
    // an unarmed one is simply armed.
    if (ts->expire_time == -1 || ts->expire_time > expire_time) {
        if (ts->expire_time != -1) {
            timer_del_locked(timer_list, ts);
        }
        rearm = timer_mod_ns_locked(timer_list, ts, expire_time);
    }
    yavo_mutex_unlock(&timer_list->active_timers_lock);
    if (rearm) {
        timerlist_notify(timer_list);
    }
}

void timer_mod_anticipate(YAVOTimer *ts, int64_t expire_time)
{
    timer_mod_anticipate_ns(ts, timer_scale_to_ns(ts, expire_time));
}

void timer_del(YAVOTimer *ts)
{
    YAVOTimerList *timer_list = ts->timer_list;
    // The list is null after timer_deinit(), and then there is nothing to remove. Deleting does
    // not wait for a callback already under way on another thread, as that timer left the list
    // before the call.
    if (timer_list) {
        yavo_mutex_lock(&timer_list->active_timers_lock);
        timer_del_locked(timer_list, ts);
        yavo_mutex_unlock(&timer_list->active_timers_lock);
    }
}

bool timer_pending(YAVOTimer *ts)
{
    return __atomic_load_n(&ts->expire_time, __ATOMIC_RELAXED) != -1;
}

// current_time is in the timer's own units and is scaled here, while the stored expiry is in ns.
// An unarmed timer is never expired.
bool timer_expired(YAVOTimer *timer_head, int64_t current_time)
{
    int64_t expire = __atomic_load_n(&timer_head->expire_time, __ATOMIC_RELAXED);
    return expire != -1 && expire <= timer_scale_to_ns(timer_head, current_time);
}

int64_t timer_expire_time_ns(YAVOTimer *ts)
{
    // -1 when not armed, which is what the field holds then.
    return __atomic_load_n(&ts->expire_time, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------
// Conversions

int yavo_timeout_ns_to_ms(int64_t ns)
{
    if (ns < 0) {
        return -1;
    }
    if (!ns) {
        return 0;
    }
    // Round up: 1500000 ns becomes 2 ms. Rounding down would end the poll before the deadline and
    // make the loop spin until it is reached.
    int64_t ms = ns / SCALE_MS + (ns % SCALE_MS ? 1 : 0);
    return ms > INT32_MAX ? INT32_MAX : (int)ms;
}

int yavo_poll_ns(GPollFD *fds, unsigned nfds, int64_t timeout)
{
    if (timeout < 0) {
        // A null timespec makes ppoll wait without limit, matching the -1 that the deadline
        // functions return for no timer.
        return ppoll(reinterpret_cast<struct pollfd *>(fds), nfds, nullptr, nullptr);
    }
    struct timespec ts;
    int64_t tvsec = timeout / 1000000000LL;
    // Avoid an overflow of time_t on very long time-outs.
    if (tvsec > (int64_t)INT32_MAX) {
        tvsec = INT32_MAX;
    }
    ts.tv_sec = tvsec;
    // The remainder stays below one second, as ppoll requires, also when the seconds were capped.
    ts.tv_nsec = timeout % 1000000000LL;
    return ppoll(reinterpret_cast<struct pollfd *>(fds), nfds, &ts, nullptr);
}
