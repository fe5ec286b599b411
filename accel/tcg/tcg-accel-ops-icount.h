// Instruction counting: the virtual clock follows the number of guest
// instructions executed (2^shift ns each), with a fixed or an adaptive
// shift; idle vCPUs warp the clock to the next virtual deadline. Only the
// single-threaded translating accelerator counts.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct CPUState CPUState;
typedef struct Error Error;
typedef struct YavoOpts YavoOpts;

extern bool icount_sleep;
extern bool icount_align_option;

// Validates the "icount" options and sets the mode; false with an error
// and nothing changed on bad options.
bool icount_configure(YavoOpts *opts, Error **errp);

int64_t icount_get(void);
int64_t icount_to_ns(int64_t icount);
int64_t icount_round(int64_t ns);
void icount_update(CPUState *cpu);
void icount_account_warp_timer(void);
void icount_handle_deadline(void);
int64_t icount_percpu_budget(int cpu_count);
void icount_prepare_for_run(CPUState *cpu, int64_t cpu_budget);
void icount_process_data(CPUState *cpu);
void icount_handle_interrupt(CPUState *cpu, int mask);
// The warp timer's callback body: ends a pending warp.
void icount_warp_rt(void);

// Clears every counting setting (tests only).
void icount_reset_for_test(void);
