// The guest clocks that the timers read, and the timers' notify callback.
//
// The virtual clock comes from the accelerator when it keeps one; until an
// accelerator installs its operations it is the CPU clock: a stored offset
// plus, while ticks are enabled, the host monotonic time.
#pragma once

#include <stdint.h>

#include "util/timer.h"

typedef struct CpusClockOps {
    int64_t (*get_virtual_clock)(void);
    void (*set_virtual_clock)(int64_t time);
} CpusClockOps;

// Installed by the accelerator in use; null fields fall back to the CPU clock.
void cpus_set_clock_ops(const CpusClockOps *ops);

int64_t cpus_get_virtual_clock(void);
void cpus_set_virtual_clock(int64_t new_time);
int64_t cpu_get_clock(void);
void cpu_enable_ticks(void);
void cpu_disable_ticks(void);

void yavo_timer_notify_cb(void *opaque, YAVOClockType type);
