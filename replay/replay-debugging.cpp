// Replay breakpoints and the saved state of record/replay.
#include "replay/replay-internal.h"
#include "replay/replay.h"
#include "system/runstate.h"

void replay_break_reached(void)
{
    // Play stops at the breakpoint instruction count, once.
    replay_break_icount = (uint64_t)-1;
    yavo_system_vmstop_request_prepare();
    yavo_system_vmstop_request(RUN_STATE_DEBUG);
}

void replay_vmstate_register(void)
{
    // The "replay" section joins saved states once snapshots exist.
}
