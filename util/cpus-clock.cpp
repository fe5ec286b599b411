// The CPU clock and the virtual clock, read consistently under a sequence
// counter so that a reader never sees a half-updated offset.

#include "util/cpus-clock.h"

#include "util/icount.h"
#include "util/main-loop.h"

static const CpusClockOps *clock_ops;

// Written under timers_state_lock, read without locks through seq.
static unsigned timers_seq;
static int64_t cpu_clock_offset;
static bool cpu_ticks_enabled;
static YavoMutex timers_state_lock = {PTHREAD_MUTEX_INITIALIZER, true};

void cpus_set_clock_ops(const CpusClockOps *ops)
{
    clock_ops = ops;
}

static int64_t cpu_get_clock_locked(int64_t offset, bool enabled)
{
    return enabled ? offset + get_clock_realtime_ns() : offset;
}

int64_t cpu_get_clock(void)
{
    for (;;) {
        unsigned start = __atomic_load_n(&timers_seq, __ATOMIC_ACQUIRE);
        if (start & 1) {
            continue;
        }
        int64_t offset = __atomic_load_n(&cpu_clock_offset, __ATOMIC_RELAXED);
        bool enabled = __atomic_load_n(&cpu_ticks_enabled, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&timers_seq, __ATOMIC_RELAXED) == start) {
            return cpu_get_clock_locked(offset, enabled);
        }
    }
}

static void timers_write_begin(void)
{
    yavo_mutex_lock(&timers_state_lock);
    __atomic_store_n(&timers_seq, timers_seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

static void timers_write_end(void)
{
    __atomic_store_n(&timers_seq, timers_seq + 1, __ATOMIC_RELEASE);
    yavo_mutex_unlock(&timers_state_lock);
}

void cpu_enable_ticks(void)
{
    timers_write_begin();
    if (!cpu_ticks_enabled) {
        __atomic_store_n(&cpu_clock_offset, cpu_clock_offset - get_clock_realtime_ns(),
                         __ATOMIC_RELAXED);
        __atomic_store_n(&cpu_ticks_enabled, true, __ATOMIC_RELAXED);
    }
    timers_write_end();
}

void cpu_disable_ticks(void)
{
    timers_write_begin();
    if (cpu_ticks_enabled) {
        __atomic_store_n(&cpu_clock_offset, cpu_clock_offset + get_clock_realtime_ns(),
                         __ATOMIC_RELAXED);
        __atomic_store_n(&cpu_ticks_enabled, false, __ATOMIC_RELAXED);
    }
    timers_write_end();
}

int64_t cpus_get_virtual_clock(void)
{
    if (clock_ops && clock_ops->get_virtual_clock) {
        return clock_ops->get_virtual_clock();
    }
    return cpu_get_clock();
}

void cpus_set_virtual_clock(int64_t new_time)
{
    if (clock_ops && clock_ops->set_virtual_clock) {
        clock_ops->set_virtual_clock(new_time);
    }
}

void yavo_timer_notify_cb(void *opaque, YAVOClockType type)
{
    // Without instruction counting every clock just wakes the main loop.
    yavo_notify_event();
}
