// The CPU clock and the virtual clock, read consistently under a sequence
// counter so that a reader never sees a half-updated offset; and the guest
// tick counter.

#include "util/cpus-clock.h"

#include "util/icount.h"
#include "util/main-loop.h"

TimersState timers_state;

static const CpusClockOps *clock_ops;

void cpus_set_clock_ops(const CpusClockOps *ops)
{
    clock_ops = ops;
}

// The host tick source: any monotonic counter with one unit will do.
static int64_t host_ticks(void)
{
    return get_clock_realtime_ns();
}

static void clock_spin_lock(void)
{
    while (__atomic_exchange_n(&timers_state.clock_spin, 1, __ATOMIC_ACQUIRE)) {
        while (__atomic_load_n(&timers_state.clock_spin, __ATOMIC_RELAXED)) {
            __builtin_ia32_pause();
        }
    }
}

static void clock_spin_unlock(void)
{
    __atomic_store_n(&timers_state.clock_spin, 0, __ATOMIC_RELEASE);
}

static void timers_write_begin(void)
{
    clock_spin_lock();
    __atomic_store_n(&timers_state.clock_sequence, timers_state.clock_sequence + 1,
                     __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

static void timers_write_end(void)
{
    __atomic_store_n(&timers_state.clock_sequence, timers_state.clock_sequence + 1,
                     __ATOMIC_RELEASE);
    clock_spin_unlock();
}

int64_t cpu_get_clock_locked(void)
{
    int64_t offset = __atomic_load_n(&timers_state.cpu_clock_offset, __ATOMIC_RELAXED);
    return __atomic_load_n(&timers_state.ticks_enabled, __ATOMIC_RELAXED)
               ? offset + get_clock_realtime_ns()
               : offset;
}

// The host clock is read inside the section: a VM stop that lands between
// the check and a later read would otherwise add host time to the frozen
// value, and the next reader would see the clock go back. One host read per
// try; a try is repeated only when a writer ran meanwhile.
int64_t cpu_get_clock(void)
{
    for (;;) {
        unsigned start = __atomic_load_n(&timers_state.clock_sequence, __ATOMIC_ACQUIRE);
        int64_t offset = __atomic_load_n(&timers_state.cpu_clock_offset, __ATOMIC_RELAXED);
        bool enabled = __atomic_load_n(&timers_state.ticks_enabled, __ATOMIC_RELAXED);
        int64_t now = enabled ? offset + get_clock_realtime_ns() : offset;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        // A read that began during a write sees an odd or newer counter.
        if (!(start & 1) && __atomic_load_n(&timers_state.clock_sequence, __ATOMIC_RELAXED) == start) {
            return now;
        }
    }
}

int64_t cpu_get_ticks(void)
{
    clock_spin_lock();
    int64_t ticks = timers_state.cpu_ticks_offset;
    if (timers_state.ticks_enabled) {
        ticks += host_ticks();
    }
    if (timers_state.cpu_ticks_prev > ticks) {
        // The host counter went backwards: carry on from the last value.
        timers_state.cpu_ticks_offset += timers_state.cpu_ticks_prev - ticks;
        ticks = timers_state.cpu_ticks_prev;
    }
    timers_state.cpu_ticks_prev = ticks;
    clock_spin_unlock();
    return ticks;
}

void cpu_enable_ticks(void)
{
    timers_write_begin();
    if (!timers_state.ticks_enabled) {
        timers_state.cpu_ticks_offset -= host_ticks();
        __atomic_store_n(&timers_state.cpu_clock_offset,
                         timers_state.cpu_clock_offset - get_clock_realtime_ns(), __ATOMIC_RELAXED);
        __atomic_store_n(&timers_state.ticks_enabled, (int16_t)1, __ATOMIC_RELAXED);
    }
    timers_write_end();
}

void cpu_disable_ticks(void)
{
    timers_write_begin();
    if (timers_state.ticks_enabled) {
        timers_state.cpu_ticks_offset += host_ticks();
        __atomic_store_n(&timers_state.cpu_clock_offset,
                         timers_state.cpu_clock_offset + get_clock_realtime_ns(), __ATOMIC_RELAXED);
        __atomic_store_n(&timers_state.ticks_enabled, (int16_t)0, __ATOMIC_RELAXED);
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

// The engine's vCPU layer replaces this when it is linked.
__attribute__((weak)) void yavo_timer_notify_cb(void *opaque, YAVOClockType type)
{
    // Without instruction counting every clock just wakes the main loop.
    yavo_notify_timers_changed();
}
