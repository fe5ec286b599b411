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

// The clocks' record: offsets that hold the frozen values while the VM is
// stopped, under a sequence counter for lock-free readers. It also keeps
// the state of instruction counting, which saved machine states carry.
typedef struct TimersState {
    int64_t cpu_ticks_prev;
    int64_t cpu_ticks_offset;
    unsigned clock_sequence;  // odd while a writer updates the record
    int clock_spin;           // serialises writers and cpu_get_ticks
    int16_t ticks_enabled;
    int16_t icount_time_shift;
    int64_t last_delta;
    int64_t yavo_icount_bias;
    int64_t vm_clock_warp_start;
    int64_t cpu_clock_offset;
    int64_t yavo_icount;
    YAVOTimer *icount_rt_timer;
    YAVOTimer *icount_vm_timer;
    YAVOTimer *icount_warp_timer;
} TimersState;
extern TimersState timers_state;

// Installed by the accelerator in use; null fields fall back to the CPU clock.
void cpus_set_clock_ops(const CpusClockOps *ops);

int64_t cpus_get_virtual_clock(void);
void cpus_set_virtual_clock(int64_t new_time);
int64_t cpu_get_clock(void);
// The same for a caller inside the writer section.
int64_t cpu_get_clock_locked(void);
// The guest tick counter (host monotonic ticks while the VM is live);
// never goes backwards.
int64_t cpu_get_ticks(void);
void cpu_enable_ticks(void);
void cpu_disable_ticks(void);

void yavo_timer_notify_cb(void *opaque, YAVOClockType type);
