// CPU throttling of the vCPUs during migration.
#include "migration/cpu-throttle.h"

#include <glib.h>
#include <math.h>

#include "hw/core/cpu.h"
#include "migration/options.h"
#include "migration/ram.h"
#include "migration/yavo-file.h"
#include "system/cpus.h"
#include "util/bql.h"
#include "util/rcu.h"
#include "util/timer.h"

// Slows the vCPUs by making each one sleep for a share of the time. A timer tick queues at most
// one work item per vCPU and rearms itself; the item sleeps on the vCPU's thread and then clears
// its pending flag. Ticks and items read the shared percentage afresh, and zero ends both.
// cpu_throttle_init has to run before the timers can be used. A second, independent timer forces a
// dirty bitmap sync when none has happened for a whole period.
#define CPU_THROTTLE_PCT_MIN 1
#define CPU_THROTTLE_PCT_MAX 99
#define CPU_THROTTLE_TIMESLICE_NS 10000000
#define DIRTY_SYNC_PERIOD_MS 5000

static unsigned throttle_percentage;
static YAVOTimer throttle_timer;
static YAVOTimer throttle_dirty_sync_timer;
static bool timers_ready;
static bool throttle_dirty_sync_timer_active;
static uint64_t throttle_dirty_sync_count_prev;

static uint64_t throttle_sleeps;
static uint64_t throttle_sleep_ns;

CpuThrottleCounters cpu_throttle_counters(void)
{
    return {__atomic_load_n(&throttle_sleeps, __ATOMIC_SEQ_CST), __atomic_load_n(&throttle_sleep_ns, __ATOMIC_SEQ_CST)};
}

int64_t cpu_throttle_period_ns(int pct)
{
    double p = pct / 100.0;
    // At 75 %, 10 ms / 0.25 = 40 ms. 100 % would divide by zero, hence the limit of 99.
    return (int64_t)(CPU_THROTTLE_TIMESLICE_NS / (1 - p));
}

int64_t cpu_throttle_sleep_ns(int pct)
{
    double p = pct / 100.0;
    // At 75 %, 3 * 10 ms + 1 = 30000001 ns; the extra nanosecond makes up for truncation.
    return (int64_t)(p / (1 - p) * CPU_THROTTLE_TIMESLICE_NS + 1);
}

void cpu_throttle_thread(CPUState *cpu, uintptr_t)
{
    unsigned pct = __atomic_load_n(&throttle_percentage, __ATOMIC_SEQ_CST);
    if (!pct) {
        // Throttling was switched off after this item was queued.
        __atomic_store_n(&cpu->throttle_pending, false, __ATOMIC_SEQ_CST);
        return;
    }
    int64_t sleeptime = cpu_throttle_sleep_ns((int)pct);
    __atomic_add_fetch(&throttle_sleeps, 1, __ATOMIC_SEQ_CST);
    // Counts the planned sleep; one cut short by a stop request is not corrected.
    __atomic_add_fetch(&throttle_sleep_ns, (uint64_t)sleeptime, __ATOMIC_SEQ_CST);
    // The deadline is fixed once, so an early wake-up only leads to a wait for the remainder.
    int64_t end = yavo_clock_get_ns(YAVO_CLOCK_REALTIME) + sleeptime;
    while (sleeptime > 0 && !__atomic_load_n(&cpu->stop_request, __ATOMIC_SEQ_CST)) {
        if (sleeptime > SCALE_MS) {
            // A kick (pause, stop) broadcasts the condition and ends the
            // wait early; the big lock is free meanwhile.
            yavo_cond_timedwait_bql(&cpu->halt_wakeup, (int)(sleeptime / SCALE_MS));
        } else {
            // The big lock is released so that other threads can run during the sleep.
            bql_unlock();
            g_usleep((gulong)(sleeptime / SCALE_US));
            bql_lock();
        }
        sleeptime = end - yavo_clock_get_ns(YAVO_CLOCK_REALTIME);
    }
    __atomic_store_n(&cpu->throttle_pending, false, __ATOMIC_SEQ_CST);
}

static void cpu_throttle_timer_tick(void *)
{
    unsigned pct = __atomic_load_n(&throttle_percentage, __ATOMIC_SEQ_CST);
    if (!pct) {
        // Returning without rearming is what ends the timer; cpu_throttle_stop does not delete it.
        return;  // throttling ended
    }
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        // A vCPU still in its previous sleep gets no second item.
        if (!__atomic_exchange_n(&cpu->throttle_pending, true, __ATOMIC_SEQ_CST)) {
            // The flag is set before queueing. Set afterwards, it could overwrite the item's own
            // reset and shut this vCPU out of later ticks.
            async_run_on_cpu(cpu, cpu_throttle_thread, 0);
        }
    }
    timer_mod(&throttle_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL_RT) + cpu_throttle_period_ns((int)pct));
}

static void cpu_throttle_dirty_sync_timer_tick(void *)
{
    uint64_t count = mig_stats.dirty_sync_count;
    // The first pass copies all memory anyway.
    if (count > 1 && count == throttle_dirty_sync_count_prev) {
        RCU_READ_LOCK_GUARD();
        ram_bitmap_sync_precopy();
    }
    // Read again because the sync above may have changed the count.
    throttle_dirty_sync_count_prev = mig_stats.dirty_sync_count;
    timer_mod(&throttle_dirty_sync_timer, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL_RT) + DIRTY_SYNC_PERIOD_MS);
}

void cpu_throttle_init(void)
{
    if (timers_ready) {
        return;
    }
    timer_init_ns(&throttle_timer, YAVO_CLOCK_VIRTUAL_RT, cpu_throttle_timer_tick, NULL);
    timer_init_ms(&throttle_dirty_sync_timer, YAVO_CLOCK_VIRTUAL_RT, cpu_throttle_dirty_sync_timer_tick, NULL);
    timers_ready = true;
}

void cpu_throttle_set(int new_throttle_pct)
{
    bool was_active = cpu_throttle_active();
    // Zero is raised to 1, so only cpu_throttle_stop can switch throttling off.
    new_throttle_pct = MIN(new_throttle_pct, CPU_THROTTLE_PCT_MAX);
    new_throttle_pct = MAX(new_throttle_pct, CPU_THROTTLE_PCT_MIN);
    __atomic_store_n(&throttle_percentage, (unsigned)new_throttle_pct, __ATOMIC_SEQ_CST);
    if (!was_active && timers_ready) {
        // Queues the first sleeps and starts the timer. An active throttle picks up the new
        // percentage at its next tick instead.
        cpu_throttle_timer_tick(NULL);
    }
}

void cpu_throttle_stop(void)
{
    // Queued items will skip their sleep, but a vCPU already sleeping finishes it.
    __atomic_store_n(&throttle_percentage, 0u, __ATOMIC_SEQ_CST);
    cpu_throttle_dirty_sync_timer(false);
}

bool cpu_throttle_active(void) { return cpu_throttle_get_percentage() != 0; }

int cpu_throttle_get_percentage(void) { return (int)__atomic_load_n(&throttle_percentage, __ATOMIC_SEQ_CST); }

void cpu_throttle_dirty_sync_timer(bool enable)
{
    g_assert(timers_ready || !enable);
    if (enable && !throttle_dirty_sync_timer_active) {
        // A cancelled migration may have left an old count behind.
        throttle_dirty_sync_count_prev = 0;
        timer_mod(&throttle_dirty_sync_timer, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL_RT) + DIRTY_SYNC_PERIOD_MS);
        throttle_dirty_sync_timer_active = true;
    } else if (!enable && throttle_dirty_sync_timer_active) {
        timer_del(&throttle_dirty_sync_timer);
        throttle_dirty_sync_timer_active = false;
    }
}

int cpu_throttle_next_percentage(bool active, int current, uint64_t dirty_bytes, uint64_t allowed_bytes)
{
    if (!active) {
        return migrate_cpu_throttle_initial();
    }
    int increment = migrate_cpu_throttle_increment();
    if (migrate_cpu_throttle_tailslow() && dirty_bytes) {
        double ratio = (double)allowed_bytes / (double)dirty_bytes;
        // With current 50, 1000 bytes dirtied and 900 allowed: 50 - 45 = 5, so the result is 55
        // rather than 60 with an increment of 10.
        int needed = (int)((100 - current) - floor((100 - current) * ratio));
        increment = MIN(increment, needed);
    }
    return MIN(current + increment, (int)migrate_max_cpu_throttle());
}
