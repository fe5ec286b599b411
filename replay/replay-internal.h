// Shared state of the record/replay files.
#pragma once

#include <stdint.h>
#include <stdio.h>

extern FILE *replay_file;
extern char *replay_snapshot;

// The name of a log code in diagnostics.
const char *replay_event_name(uint32_t event);
// Play reached replay_break_icount.
void replay_break_reached(void);
// The breakpoint has been reached and its action (the stop) has not run yet.
bool replay_break_is_due(void);
// Registers the "replay" section of saved states.
void replay_vmstate_register(void);
