// Internal snapshots: save, load and delete over the block layer's
// internal-snapshot operations.
#include "migration/snapshot.h"

#include <errno.h>
#include <glib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "block/block.h"
#include "block/snapshot.h"
#include "io/channel.h"
#include "migration/blocker.h"
#include "migration/global_state.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/savevm.h"
#include "migration/yavo-file.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/timer.h"
#include "yapi/visitor.h"

// An explicit device list names exactly the nodes that take part.
static bool check_devices(bool has_devices, strList *devices, Error **errp)
{
    // A null list with has_devices false means that no list was given and passes; only an explicit
    // empty list is refused.
    if (has_devices && !devices) {
        error_setg(errp, "At least one device is required for snapshot");
        return false;
    }
    return true;
}

// Drained for the whole snapshot: nothing is in flight when the nodes are
// stopped here, and the main thread issues no new guest I/O until the end.
static void drain_begin(void) { bdrv_drain_all(); }

static void drain_end(void) {}

// The machine state as one stream, with the migration object going through
// setup to completed or failed so that no migration starts meanwhile.
static int savevm_state(YAVOFile *f, Error **errp)
{
    if (migration_is_running()) {
        error_setg(errp, "There's a migration process in progress");
        return -EINVAL;
    }
    // Once this succeeds, migration_snapshot_end must be reached on each path, so the refusals
    // stay above it and nothing below returns early.
    if (!migration_snapshot_begin(errp)) {
        return -EINVAL;
    }
    int ret = yavo_savevm_state_all(f, true, errp);
    // The save can return 0 while the stream has recorded an error of its own, so both are checked
    // before the result counts as success.
    if (ret == 0 && yavo_file_get_error(f)) {
        ret = yavo_file_get_error(f);
    }
    // A more precise error set by the save itself is kept. The null test on errp comes first
    // because the caller may not want an error.
    if (ret < 0 && errp && !*errp) {
        error_setg_errno(errp, -ret, "Error while writing VM state");
    }
    migration_snapshot_end(ret == 0);
    return ret;
}

bool save_snapshot(const char *name, bool overwrite, const char *vmstate, bool has_devices, strList *devices,
                   Error **errp)
{
    RunState saved_state = runstate_get();
    struct timeval tv;
    gettimeofday(&tv, NULL);
    // The chain stops at the first refusal, so errp is set by one check at most. It runs before
    // the guest is stopped, and a refusal therefore leaves the guest as it was.
    if (!check_devices(has_devices, devices, errp) || !migrate_can_snapshot(errp) || migration_is_blocked(errp) ||
        !bdrv_all_can_snapshot(has_devices, devices, errp)) {
        return false;
    }
    // Without a name there is nothing to look up, so overwrite has no effect on an unnamed save.
    if (name) {
        if (overwrite) {
            if (bdrv_all_delete_snapshot(name, has_devices, devices, errp) < 0) {
                return false;
            }
        } else {
            int has = bdrv_all_has_snapshot(name, has_devices, devices, errp);
            if (has < 0) {
                return false;
            }
            if (has == 1) {
                error_setg(errp, "Snapshot '%s' already exists in one or more devices", name);
                return false;
            }
        }
    }
    BlockDriverState *node = bdrv_all_find_vmstate_bs(vmstate, has_devices, devices, errp);
    if (!node) {
        return false;
    }
    // This comes before vm_stop because from then on the run state is RUN_STATE_SAVE_VM and no
    // longer the one the guest had.
    global_state_store();
    vm_stop(RUN_STATE_SAVE_VM);
    drain_begin();

    InternalSnapshotInfo sn = {};
    if (name) {
        g_strlcpy(sn.name, name, sizeof(sn.name));
    } else {
        struct tm tm;
        time_t t = tv.tv_sec;
        localtime_r(&t, &tm);
        // The name is "vm-" and 14 digits of local time: 4 July 2025, 09:05:03 gives
        // vm-20250704090503.
        strftime(sn.name, sizeof(sn.name), "vm-%Y%m%d%H%M%S", &tm);
    }
    sn.date_sec = (uint32_t)tv.tv_sec;
    // Microseconds become nanoseconds; the largest value, 999999 * 1000 = 999999000, still fits in
    // 32 bits.
    sn.date_nsec = (uint32_t)(tv.tv_usec * 1000);
    sn.vm_clock_nsec = (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    sn.icount = (uint64_t)-1;

    bool ok = false;
    IoChannel *ioc = yio_channel_block_new(node);
    YAVOFile *f = yavo_file_new_output(ioc);
    // The file keeps the channel alive from here on, so only the local reference is dropped.
    object_unref(ioc);
    int ret = savevm_state(f, errp);
    // The size has to be read before yavo_fclose, after which f must not be used.
    uint64_t size = yavo_file_transferred(f);
    int close_ret = yavo_fclose(f);
    // If the save had already failed, errp holds that error and the close result is not reported
    // over it.
    if (ret == 0 && close_ret < 0) {
        error_setg_errno(errp, -close_ret, "Error while writing VM state");
    }
    if (ret == 0 && close_ret >= 0) {
        // The node snapshots come last because their record needs the final size of the state, and
        // the state must already be in the area of the node that is being snapshotted.
        if (bdrv_all_create_snapshot(&sn, node, size, has_devices, devices, errp) < 0) {
            // The disks keep no half-made snapshot.
            bdrv_all_delete_snapshot(sn.name, has_devices, devices, NULL);
        } else {
            ok = true;
        }
    }
    drain_end();
    // Success and failure both end here, so the guest returns to the state it had on entry.
    vm_resume(saved_state);
    return ok;
}

bool load_snapshot(const char *name, const char *vmstate, bool has_devices, strList *devices, Error **errp)
{
    if (!check_devices(has_devices, devices, errp) || !migrate_can_snapshot(errp) ||
        !bdrv_all_can_snapshot(has_devices, devices, errp)) {
        return false;
    }
    int has = bdrv_all_has_snapshot(name, has_devices, devices, errp);
    if (has < 0) {
        return false;
    }
    if (has == 0) {
        error_setg(errp, "Snapshot '%s' does not exist in one or more devices", name);
        return false;
    }
    BlockDriverState *node = bdrv_all_find_vmstate_bs(vmstate, has_devices, devices, errp);
    if (!node) {
        return false;
    }
    InternalSnapshotInfo sn;
    if (bdrv_snapshot_find(node, &sn, name) < 0) {
        error_setg(errp, "Snapshot can not be found");
        return false;
    }
    // This is checked while the disks and the machine are still untouched, so a snapshot without
    // machine state is refused with nothing changed.
    if (sn.vm_state_size == 0) {
        error_setg(errp, "This is a disk-only snapshot. Revert to it  offline using yavo-img");
        return false;
    }
    drain_begin();
    // The disks go back first: the channel below is given only the node, not a snapshot name, so
    // it reads whatever saved state the node holds once it is reverted.
    if (bdrv_all_goto_snapshot(name, has_devices, devices, errp) < 0) {
        drain_end();
        return false;
    }
    IoChannel *ioc = yio_channel_block_new(node);
    // The reset has to precede the load, since a later one would wipe the state just read.
    yavo_system_reset(SHUTDOWN_CAUSE_SNAPSHOT_LOAD);
    YAVOFile *f = yavo_file_new_input(ioc);
    object_unref(ioc);
    int ret = yavo_loadvm_state(f, errp);
    yavo_loadvm_state_cleanup();
    yavo_fclose(f);
    drain_end();
    return ret >= 0;
}

void load_snapshot_resume(RunState state)
{
    vm_resume(state);
    // The loaded state may be that of a suspended guest; a caller who asked for running gets it
    // woken up.
    if (state == RUN_STATE_RUNNING && runstate_check(RUN_STATE_SUSPENDED)) {
        yavo_system_wakeup_request(WAKEUP_REASON_OTHER, NULL);
    }
}

bool load_snapshot_at_startup(const char *name, bool autostart, Error **errp)
{
    // Without autostart the target is read before the load, so a state changed by the load does
    // not count.
    RunState target = autostart ? RUN_STATE_RUNNING : runstate_get();
    if (!load_snapshot(name, NULL, false, NULL, errp)) {
        return false;
    }
    load_snapshot_resume(target);
    return true;
}

bool delete_snapshot(const char *name, bool has_devices, strList *devices, Error **errp)
{
    // Unlike saving and loading, deleting does not ask migrate_can_snapshot, so it also works with
    // capabilities that rule out the other two.
    if (!check_devices(has_devices, devices, errp) || !bdrv_all_can_snapshot(has_devices, devices, errp)) {
        return false;
    }
    return bdrv_all_delete_snapshot(name, has_devices, devices, errp) >= 0;
}
