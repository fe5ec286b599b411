// Instruction counting and record/replay while neither mode exists: every
// entry point behaves as the "off" mode. The translating accelerator and
// the record/replay engine (replay/) override the weak ones when linked in.

#include "util/icount.h"

#include <assert.h>

#include "util/aio.h"

int use_icount;
__attribute__((weak)) int replay_mode = REPLAY_MODE_NONE;

__attribute__((weak)) void icount_notify_exit(void)
{
    assert(use_icount);
}

__attribute__((weak)) void icount_start_warp_timer(void)
{
    assert(use_icount);
}

__attribute__((weak)) int64_t icount_get_raw(void)
{
    return 0;
}

__attribute__((weak)) void replay_mutex_lock(void)
{
}

__attribute__((weak)) void replay_mutex_unlock(void)
{
}

__attribute__((weak)) bool replay_mutex_lock_for_run(void)
{
    return false;
}

__attribute__((weak)) int64_t replay_save_clock(int kind, int64_t clock, int64_t raw_icount)
{
    return clock;
}

__attribute__((weak)) int64_t replay_read_clock(int kind, int64_t raw_icount)
{
    assert(replay_mode == REPLAY_MODE_PLAY);
    return 0;
}

__attribute__((weak)) bool replay_checkpoint(int checkpoint)
{
    assert(checkpoint >= 0 && checkpoint < CHECKPOINT_COUNT);
    return true;
}

__attribute__((weak)) void replay_bh_schedule_event(YAVOBH *bh)
{
    yavo_bh_schedule(bh);
}
