// Machine-protocol commands of the run state: query-status, stop, cont,
// system_reset, system_powerdown, quit and set-action.
#include "system/runstate.h"
#include "block/block-backend.h"

#include "dump/dump.h"
#include "migration/block-dirty-bitmap.h"

#include <glib.h>

#include "util/error.h"
#include "yapi/yapi-commands-control.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-commands-misc.h"
#include "yapi/yapi-commands-run-state.h"

StatusInfo *ymp_query_status(Error **errp)
{
    auto *info = static_cast<StatusInfo *>(g_malloc0(sizeof(StatusInfo)));
    info->running = runstate_is_running();
    info->status = runstate_get();
    return info;
}

void ymp_stop(Error **errp)
{
    if (yavo_system_dump_in_progress()) {
        error_setg(errp, "There is a dump in process, please wait.");
        return;
    }
    // During an incoming migration only the start after it is cancelled.
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        autostart = false;
    } else {
        vm_stop(RUN_STATE_PAUSED);
    }
}

void ymp_cont(Error **errp)
{
    if (yavo_system_dump_in_progress()) {
        error_setg(errp, "There is a dump in process, please wait.");
        return;
    } else if (runstate_needs_reset()) {
        error_setg(errp, "Resetting the Virtual Machine is required");
        return;
    } else if (runstate_check(RUN_STATE_SUSPENDED)) {
        return;
    } else if (runstate_check(RUN_STATE_FINISH_MIGRATE)) {
        error_setg(errp, "Migration is not finalized yet");
        return;
    } else if (runstate_check(RUN_STATE_COLO)) {
        error_setg(errp, "COLO checkpoint in progress");
        return;
    }
    // Devices stopped by an I/O error go on from a clean status; a request
    // that fails again stops the machine again.
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        blk_iostatus_reset(blk);
    }
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        autostart = true;
    } else {
        // A destination started paused takes its images over only now.
        if (!migration_block_activate(errp)) {
            return;
        }
        vm_start();
    }
}

void ymp_system_reset(Error **errp)
{
    yavo_system_reset_request(SHUTDOWN_CAUSE_HOST_YMP_SYSTEM_RESET);
}

void ymp_system_powerdown(Error **errp)
{
    yavo_system_powerdown_request();
}

void ymp_quit(Error **errp)
{
    shutdown_action = SHUTDOWN_ACTION_POWEROFF;
    yavo_system_shutdown_request(SHUTDOWN_CAUSE_HOST_YMP_QUIT);
}

void ymp_set_action(bool has_reboot, RebootAction reboot, bool has_shutdown,
                    ShutdownAction shutdown, bool has_panic, PanicAction panic, bool has_watchdog,
                    WatchdogAction watchdog, Error **errp)
{
    runstate_set_actions(has_reboot, reboot, has_shutdown, shutdown, has_panic, panic,
                         has_watchdog, watchdog);
}
