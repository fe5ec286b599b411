// The "globalstate" section: the guest's run state travels from source to
// destination so that the destination knows whether to run the guest.
#pragma once

typedef struct Error Error;

void register_global_state(void);
void unregister_global_state(void);
// Stores the current run state (or "running") for the next save.
void global_state_store(void);
void global_state_store_running(void);
bool global_state_received(void);
// The run state a loaded section carried (a RunState value).
int global_state_get_runstate(void);
