// Timers and clocks.
//
// A YAVOTimer is armed on one of four clocks. Armed timers sit in sorted
// lists, one per clock per event loop: the main loop has one group of four
// lists (main_loop_tlg) and each AioContext owns its own group. Event loops
// ask for the nearest deadline before they sleep and run the expired timers
// afterwards. Times are signed 64-bit nanoseconds; -1 means none.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include "util/thread.h"

typedef struct _GPollFD GPollFD;

typedef enum YAVOClockType {
    YAVO_CLOCK_REALTIME = 0,    // host monotonic time; runs always
    YAVO_CLOCK_VIRTUAL = 1,     // guest time; stops while the machine is stopped
    YAVO_CLOCK_HOST = 2,        // host wall-clock time
    YAVO_CLOCK_VIRTUAL_RT = 3,  // the CPU clock used as guest real time
    YAVO_CLOCK_MAX = 4,
} YAVOClockType;

#define SCALE_MS 1000000
#define SCALE_US 1000
#define SCALE_NS 1

// Timer attributes. External timers are not subject to record/replay.
#define YAVO_TIMER_ATTR_EXTERNAL ((int)1)
#define YAVO_TIMER_ATTR_ALL ((int)-1)

typedef void YAVOTimerCB(void *opaque);
typedef void YAVOTimerListNotifyCB(void *opaque, YAVOClockType type);

typedef struct YAVOClock YAVOClock;
typedef struct YAVOTimerList YAVOTimerList;

typedef struct YAVOTimerListGroup {
    YAVOTimerList *tl[YAVO_CLOCK_MAX];
} YAVOTimerListGroup;

typedef struct YAVOTimer {
    int64_t expire_time;  // ns; -1 when not armed
    YAVOTimerList *timer_list;
    YAVOTimerCB *cb;
    void *opaque;
    struct YAVOTimer *next;
    int attributes;
    int scale;
} YAVOTimer;

extern YAVOTimerListGroup main_loop_tlg;

// The soonest of two time-outs: compared unsigned, so that -1 is the latest.
static inline int64_t yavo_soonest_timeout(int64_t timeout1, int64_t timeout2)
{
    return ((uint64_t)timeout1 < (uint64_t)timeout2) ? timeout1 : timeout2;
}

// ---------------------------------------------------------------------------
// Clocks

int64_t yavo_clock_get_ns(YAVOClockType type);
static inline int64_t yavo_clock_get_ms(YAVOClockType type)
{
    return yavo_clock_get_ns(type) / SCALE_MS;
}
static inline int64_t yavo_clock_get_us(YAVOClockType type)
{
    return yavo_clock_get_ns(type) / SCALE_US;
}
// Host monotonic time in ns, the source of the realtime clock and, while
// the machine runs, of the virtual one. Inline: device registers that read
// the virtual clock (the ACPI PM timer) pay only the vDSO read itself.
static inline int64_t get_clock_realtime_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void yavo_clock_enable(YAVOClockType type, bool enabled);
void yavo_clock_notify(YAVOClockType type);
bool yavo_clock_use_for_deadline(YAVOClockType type);
bool yavo_clock_has_timers(YAVOClockType type);
bool yavo_clock_expired(YAVOClockType type);
int64_t yavo_clock_deadline_ns_all(YAVOClockType type, int attr_mask);
bool yavo_clock_run_timers(YAVOClockType type);
bool yavo_clock_run_all_timers(void);
int64_t yavo_clock_advance_virtual_time(int64_t dest);
void yavo_init_clocks(YAVOTimerListNotifyCB *notify_cb);

// ---------------------------------------------------------------------------
// Timer lists and groups

YAVOTimerList *timerlist_new(YAVOClockType type, YAVOTimerListNotifyCB *cb, void *opaque);
void timerlist_free(YAVOTimerList *timer_list);
bool timerlist_has_timers(YAVOTimerList *timer_list);
bool timerlist_expired(YAVOTimerList *timer_list);
int64_t timerlist_deadline_ns(YAVOTimerList *timer_list);
YAVOClockType timerlist_get_clock(YAVOTimerList *timer_list);
void timerlist_notify(YAVOTimerList *timer_list);
bool timerlist_run_timers(YAVOTimerList *timer_list);

void timerlistgroup_init(YAVOTimerListGroup *tlg, YAVOTimerListNotifyCB *cb, void *opaque);
void timerlistgroup_deinit(YAVOTimerListGroup *tlg);
int64_t timerlistgroup_deadline_ns(YAVOTimerListGroup *tlg);
// The time until the group should be woken: the nearest deadline, moved
// later to the last deadline that falls at most slack ns after it, so that
// timers due close together run in one wake-up. No timer runs early; none
// waits more than slack past its deadline. -1 without timers, 0 when one
// has expired.
int64_t timerlistgroup_deadline_slack_ns(YAVOTimerListGroup *tlg, int64_t slack);
bool timerlistgroup_run_timers(YAVOTimerListGroup *tlg);

// ---------------------------------------------------------------------------
// Timers

// tlg null means the main loop's group.
void timer_init_full(YAVOTimer *ts, YAVOTimerListGroup *tlg, YAVOClockType type, int scale,
                     int attributes, YAVOTimerCB *cb, void *opaque);
static inline void timer_init_ns(YAVOTimer *ts, YAVOClockType type, YAVOTimerCB *cb,
                                 void *opaque)
{
    timer_init_full(ts, nullptr, type, SCALE_NS, 0, cb, opaque);
}
static inline void timer_init_ms(YAVOTimer *ts, YAVOClockType type, YAVOTimerCB *cb,
                                 void *opaque)
{
    timer_init_full(ts, nullptr, type, SCALE_MS, 0, cb, opaque);
}
void timer_deinit(YAVOTimer *ts);
void timer_mod_ns(YAVOTimer *ts, int64_t expire_time);
void timer_mod(YAVOTimer *ts, int64_t expire_time);
void timer_mod_anticipate_ns(YAVOTimer *ts, int64_t expire_time);
void timer_mod_anticipate(YAVOTimer *ts, int64_t expire_time);
void timer_del(YAVOTimer *ts);
bool timer_pending(YAVOTimer *ts);
bool timer_expired(YAVOTimer *timer_head, int64_t current_time);
int64_t timer_expire_time_ns(YAVOTimer *ts);

// ---------------------------------------------------------------------------
// Conversions

// -1 for negative, 0 for 0, else ns rounded up to whole ms, at most INT32_MAX.
int yavo_timeout_ns_to_ms(int64_t ns);
// poll() with the time-out given in ns (negative: infinite).
int yavo_poll_ns(GPollFD *fds, unsigned nfds, int64_t timeout);
