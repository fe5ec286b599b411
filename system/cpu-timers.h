// Start-up of the virtual clock's record: its saved-state section "timer".
#pragma once

typedef struct SavedStateDescription SavedStateDescription;

extern const SavedStateDescription vmstate_timers;

// Registers "timer" (instance 0, no owner) for the clocks' record; once.
void cpu_timers_init(void);

// With instruction counting on: a machine that supplies no guest
// time-stamp counter gets the accelerator's elapsed ticks (stand-in until
// the PC board installs its own).
void icount_guest_tsc_standin(void);
