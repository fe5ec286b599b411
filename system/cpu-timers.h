// Start-up of the virtual clock's record: its saved-state section "timer".
#pragma once

typedef struct SavedStateDescription SavedStateDescription;

extern const SavedStateDescription vmstate_timers;

// Registers "timer" (instance 0, no owner) for the clocks' record; once.
void cpu_timers_init(void);
