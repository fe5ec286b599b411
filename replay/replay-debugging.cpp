// Replay breakpoints, seeking, reverse step and continue, the saved state
// of record/replay and the initial snapshot.
#include <assert.h>
#include <stddef.h>
#include <stdlib.h>

#include <glib.h>

#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "replay/replay-internal.h"
#include "replay/replay.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/timer.h"

namespace {

const ReplaySnapshotHooks *snapshot_hooks;

YAVOTimer break_timer;
bool break_timer_live;
// Play has reached the breakpoint and its action has not run yet.
bool break_due;
uint64_t replay_last_breakpoint = (uint64_t)-1;
uint64_t replay_last_snapshot;
bool replay_is_debugging;

// ---- the saved-state section ----

int replay_pre_save(void *opaque)
{
    ReplayState *state = (ReplayState *)opaque;
    long pos = replay_file ? ftell(replay_file) : 0;
    state->file_offset = pos > 0 ? (uint64_t)pos : 0;
    return 0;
}

int replay_post_load(void *opaque, int version_id)
{
    ReplayState *state = (ReplayState *)opaque;
    if (replay_mode == REPLAY_MODE_PLAY) {
        if (replay_file && fseek(replay_file, (long)state->file_offset, SEEK_SET) != 0) {
            replay_read_error();
        }
        replay_fetch_data_kind();
    } else if (replay_mode == REPLAY_MODE_RECORD) {
        state->instruction_count = 0;
        state->block_request_id = 0;
    }
    return 0;
}

#define REPLAY_FIELD(field, type, flags, num)                                                    \
    {#field, offsetof(ReplayState, field), sizeof(((ReplayState *)0)->field) / (num), 0, 0, num, 0, \
     &type, flags, NULL, 0, 0, NULL}

const SavedStateField replay_fields[] = {
    REPLAY_FIELD(cached_clock, vmstate_info_int64, VMS_ARRAY, 2),
    REPLAY_FIELD(current_icount, vmstate_info_uint64, VMS_SCALAR, 1),
    REPLAY_FIELD(instruction_count, vmstate_info_int32, VMS_SCALAR, 1),
    REPLAY_FIELD(current_event, vmstate_info_uint32, VMS_SCALAR, 1),
    REPLAY_FIELD(data_kind, vmstate_info_uint32, VMS_SCALAR, 1),
    REPLAY_FIELD(has_unread_data, vmstate_info_bool, VMS_SCALAR, 1),
    REPLAY_FIELD(file_offset, vmstate_info_uint64, VMS_SCALAR, 1),
    REPLAY_FIELD(block_request_id, vmstate_info_uint64, VMS_SCALAR, 1),
    REPLAY_FIELD(read_event_id, vmstate_info_uint64, VMS_SCALAR, 1),
    {NULL, 0, 0, 0, 0, 0, 0, NULL, VMS_END, NULL, 0, 0, NULL},
};

SavedStateDescription vmstate_replay = [] {
    SavedStateDescription d = {};
    d.name = "replay";
    d.version_id = 3;
    d.minimum_version_id = 3;
    d.pre_save = replay_pre_save;
    d.post_load = replay_post_load;
    d.fields = replay_fields;
    return d;
}();

bool section_registered;

// ---- breakpoints ----

void break_fired(void *opaque)
{
    ((void (*)(void))opaque)();
}

void replay_break(uint64_t icount, void (*action)(void))
{
    assert(replay_mode == REPLAY_MODE_PLAY);
    assert(replay_mutex_locked());
    replay_break_icount = icount;
    break_due = false;
    if (break_timer_live) {
        timer_del(&break_timer);
        timer_deinit(&break_timer);
    }
    timer_init_ns(&break_timer, YAVO_CLOCK_REALTIME, break_fired, (void *)action);
    break_timer_live = true;
}

void replay_delete_break(void)
{
    assert(replay_mode == REPLAY_MODE_PLAY);
    assert(replay_mutex_locked());
    if (break_timer_live) {
        timer_del(&break_timer);
        timer_deinit(&break_timer);
        break_timer_live = false;
    }
    replay_break_icount = (uint64_t)-1;
    break_due = false;
}

void replay_stop_vm(void)
{
    vm_stop(RUN_STATE_PAUSED);
    replay_delete_break();
}

void replay_stop_vm_debug(void)
{
    replay_is_debugging = false;
    vm_stop(RUN_STATE_DEBUG);
    replay_delete_break();
}

// ---- seeking ----

// The snapshot to start from for TARGET: the latest one taken under
// record/replay at or before it that every device holds; null if none.
char *find_snapshot(uint64_t target, int64_t *icount)
{
    if (!snapshot_hooks) {
        return nullptr;
    }
    ReplaySnapshotEntry *list = nullptr;
    int n = 0;
    if (!snapshot_hooks->list(&list, &n) || n <= 0) {
        g_free(list);
        return nullptr;
    }
    int best = -1;
    for (int i = 0; i < n; i++) {
        int has = snapshot_hooks->has_all(list[i].name);
        if (has < 0) {
            best = -1;
            break;
        }
        if (has == 0 || list[i].icount == -1 || (uint64_t)list[i].icount > target) {
            continue;
        }
        if (best < 0 || list[i].icount > list[best].icount) {
            best = i;
        }
    }
    char *name = nullptr;
    if (best >= 0) {
        name = g_strdup(list[best].name);
        *icount = list[best].icount;
    }
    for (int i = 0; i < n; i++) {
        g_free(list[i].name);
    }
    g_free(list);
    return name;
}

bool replay_seek(int64_t icount, void (*action)(void), Error **errp)
{
    if (replay_mode != REPLAY_MODE_PLAY) {
        error_setg(errp, "replay must be enabled to seek");
        return false;
    }
    uint64_t target = (uint64_t)icount;
    int64_t snapshot_icount = -1;
    Error *load_err = nullptr;
    char *snapshot = find_snapshot(target, &snapshot_icount);
    if (snapshot) {
        uint64_t current = replay_get_current_icount();
        if (target < current || current < (uint64_t)snapshot_icount) {
            vm_stop(RUN_STATE_RESTORE_VM);
            snapshot_hooks->load(snapshot, &load_err);
        }
        g_free(snapshot);
    }
    uint64_t current = replay_get_current_icount();
    if (replay_break_icount != (uint64_t)-1 && replay_break_icount < current) {
        // The load went past the old breakpoint: it can never be reached.
        replay_delete_break();
    }
    if (current <= target) {
        // A failed load reports its own error; the run goes on all the same.
        replay_break(target, action);
        vm_start();
        if (load_err) {
            error_propagate(errp, load_err);
            return false;
        }
        return true;
    }
    if (load_err) {
        error_propagate(errp, load_err);
    } else {
        error_setg(errp, "cannot seek to the specified instruction count");
    }
    return false;
}

void replay_continue_stop(void)
{
    Error *err = nullptr;
    if (replay_last_breakpoint != (uint64_t)-1) {
        replay_seek(replay_last_breakpoint, replay_stop_vm_debug, &err);
    } else if (replay_last_snapshot != 0) {
        replay_seek(replay_last_snapshot - 1, replay_continue_stop, &err);
        if (!err) {
            replay_last_snapshot = replay_get_current_icount();
        }
    } else {
        replay_seek(0, replay_stop_vm_debug, &err);
    }
    if (err) {
        error_free(err);
        replay_is_debugging = false;
        vm_stop(RUN_STATE_DEBUG);
        replay_delete_break();
    }
}

}  // namespace

void replay_set_snapshot_hooks(const ReplaySnapshotHooks *hooks)
{
    snapshot_hooks = hooks;
}

void replay_break_reached(void)
{
    // The action runs in the main loop, at once.
    if (break_timer_live) {
        break_due = true;
        timer_mod_ns(&break_timer, yavo_clock_get_ns(YAVO_CLOCK_REALTIME));
    }
}

bool replay_break_is_due(void)
{
    return break_due;
}

void replay_vmstate_register(void)
{
    if (!section_registered) {
        vmstate_register_with_alias_id(nullptr, 0, &vmstate_replay, &replay_state, -1, 0, nullptr);
        section_registered = true;
    }
}

const SavedStateDescription *replay_vmstate_description(void)
{
    return &vmstate_replay;
}

void replay_vmstate_init(void)
{
    if (!replay_snapshot) {
        return;
    }
    Error *err = nullptr;
    if (replay_mode == REPLAY_MODE_RECORD) {
        if (!snapshot_hooks || !snapshot_hooks->save(replay_snapshot, &err)) {
            if (err) {
                error_report_err(err);
            }
            error_report("Could not create snapshot for icount record");
            exit(1);
        }
    } else if (replay_mode == REPLAY_MODE_PLAY) {
        if (!snapshot_hooks || !snapshot_hooks->load(replay_snapshot, &err)) {
            if (err) {
                error_report_err(err);
            }
            error_report("Could not load snapshot for icount replay");
            exit(1);
        }
    }
}

bool replay_can_snapshot(void)
{
    return replay_mode == REPLAY_MODE_NONE || !replay_has_events();
}

bool replay_set_break(int64_t icount, Error **errp)
{
    if (replay_mode != REPLAY_MODE_PLAY) {
        error_setg(errp, "setting the breakpoint is allowed only in play mode");
        return false;
    }
    if ((uint64_t)icount < replay_get_current_icount()) {
        error_setg(errp, "cannot set breakpoint at the instruction in the past");
        return false;
    }
    replay_break(icount, replay_stop_vm);
    return true;
}

bool replay_remove_break(Error **errp)
{
    if (replay_mode != REPLAY_MODE_PLAY) {
        error_setg(errp, "replay breakpoints are allowed only in play mode");
        return false;
    }
    replay_delete_break();
    return true;
}

bool replay_seek_to(int64_t icount, Error **errp)
{
    return replay_seek(icount, replay_stop_vm, errp);
}

bool replay_reverse_step(void)
{
    assert(replay_mode == REPLAY_MODE_PLAY);
    uint64_t current = replay_get_current_icount();
    if (current == 0) {
        return false;
    }
    Error *err = nullptr;
    if (!replay_seek(current - 1, replay_stop_vm_debug, &err)) {
        error_free(err);
        return false;
    }
    replay_is_debugging = true;
    return true;
}

bool replay_reverse_continue(void)
{
    assert(replay_mode == REPLAY_MODE_PLAY);
    uint64_t current = replay_get_current_icount();
    if (current == 0) {
        return false;
    }
    Error *err = nullptr;
    if (!replay_seek(current - 1, replay_continue_stop, &err)) {
        error_free(err);
        return false;
    }
    replay_last_breakpoint = (uint64_t)-1;
    replay_is_debugging = true;
    replay_last_snapshot = replay_get_current_icount();
    return true;
}

void replay_breakpoint(void)
{
    assert(replay_mode == REPLAY_MODE_PLAY);
    replay_last_breakpoint = replay_get_current_icount();
}

bool replay_running_debug(void)
{
    return replay_is_debugging;
}
