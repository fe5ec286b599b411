// CPU throttling: a percentage of every 10 ms time slice that each vCPU
// sleeps, so that a migration can catch up with a guest that dirties
// memory fast; and a timer that synchronises the dirty bitmap every five
// seconds while a migration runs.
#pragma once

#include <stdint.h>

typedef struct CPUState CPUState;

void cpu_throttle_init(void);
void cpu_throttle_set(int new_throttle_pct);
void cpu_throttle_stop(void);
bool cpu_throttle_active(void);
int cpu_throttle_get_percentage(void);
void cpu_throttle_dirty_sync_timer(bool enable);

// The length of one running slice plus its sleep, and the sleep of one
// vCPU per slice, in nanoseconds, at the given percentage.
int64_t cpu_throttle_period_ns(int pct);
int64_t cpu_throttle_sleep_ns(int pct);

// Auto-converge: the next percentage after a throttle trigger, given the
// bytes the guest dirtied and the bytes the period allowed.
int cpu_throttle_next_percentage(bool active, int current, uint64_t dirty_bytes, uint64_t allowed_bytes);

// Runs one throttle work item on the vCPU's thread (big lock held).
void cpu_throttle_thread(CPUState *cpu, uintptr_t data);

// Work items that slept, and the sleep they were given in nanoseconds, since
// start-up (an item that finds throttling off counts in neither).
typedef struct CpuThrottleCounters {
    uint64_t sleeps;
    uint64_t sleep_ns;
} CpuThrottleCounters;
CpuThrottleCounters cpu_throttle_counters(void);
