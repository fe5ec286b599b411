// Record/replay while it does not exist, and the "off" mode of instruction
// counting for programs without the translating accelerator (weak: the
// accelerator's own definitions take over).

#include "util/icount.h"

#include <assert.h>

#include "util/aio.h"

int use_icount;
int replay_mode = REPLAY_MODE_NONE;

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

void replay_mutex_lock(void)
{
}

void replay_mutex_unlock(void)
{
}

int64_t replay_save_clock(int kind, int64_t clock, int64_t raw_icount)
{
    return clock;
}

int64_t replay_read_clock(int kind, int64_t raw_icount)
{
    assert(replay_mode == REPLAY_MODE_PLAY);
    return 0;
}

bool replay_checkpoint(int checkpoint)
{
    assert(checkpoint >= 0 && checkpoint < CHECKPOINT_COUNT);
    return true;
}

void replay_bh_schedule_event(YAVOBH *bh)
{
    yavo_bh_schedule(bh);
}
