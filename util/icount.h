// Instruction counting and record/replay, as the foundation uses them.
//
// Record/replay does not exist yet: replay_mode stays 0, the replay lock and
// checkpoints do nothing, and clock values pass through. Instruction
// counting is the translating accelerator's (accel/tcg); without it these
// entry points act as the "off" mode.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct YAVOBH YAVOBH;

enum ReplayMode {
    REPLAY_MODE_NONE = 0,
    REPLAY_MODE_RECORD = 1,
    REPLAY_MODE_PLAY = 2,
};

enum ReplayCheckpoint {
    CHECKPOINT_CLOCK_WARP_START = 0,
    CHECKPOINT_CLOCK_WARP_ACCOUNT = 1,
    CHECKPOINT_CLOCK_VIRTUAL = 4,
    CHECKPOINT_CLOCK_HOST = 5,
    CHECKPOINT_CLOCK_VIRTUAL_RT = 6,
    CHECKPOINT_INIT = 7,
    CHECKPOINT_RESET = 8,
    CHECKPOINT_COUNT = 9,
};

enum ReplayClockKind {
    REPLAY_CLOCK_HOST = 0,
    REPLAY_CLOCK_VIRTUAL_RT = 1,
};

extern int use_icount;
extern int replay_mode;

void icount_notify_exit(void);
void icount_start_warp_timer(void);
int64_t icount_get_raw(void);

void replay_mutex_lock(void);
void replay_mutex_unlock(void);
// The vCPU thread takes the lock for a run of guest code, which a thread
// that is not a vCPU and comes to wait for the lock ends by a kick; true
// when such a thread already waits, so that the run must be short.
bool replay_mutex_lock_for_run(void);
int64_t replay_save_clock(int kind, int64_t clock, int64_t raw_icount);
int64_t replay_read_clock(int kind, int64_t raw_icount);
bool replay_checkpoint(int checkpoint);
void replay_bh_schedule_event(YAVOBH *bh);
