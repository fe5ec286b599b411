/*
 * Human-monitor snapshot commands of block devices: thin front ends over
 * the machine-protocol snapshot commands, errors printed as "Error: ...".
 */
#include <glib.h>

#include "monitor/monitor-internal.h"
#include "util/error.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/yobject.h"

void hmp_snapshot_blkdev(Monitor *mon, const YDict *args);
void hmp_snapshot_blkdev_internal(Monitor *mon, const YDict *args);
void hmp_snapshot_delete_blkdev_internal(Monitor *mon, const YDict *args);

static void hmp_block_error(Monitor *mon, Error *err)
{
    if (err) {
        monitor_printf(mon, "Error: %s\n", error_get_pretty(err));
        error_free(err);
    }
}

void hmp_snapshot_blkdev(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_str(args, "device");
    const char *filename = ydict_get_try_str(args, "snapshot-file");
    const char *format = ydict_get_try_str(args, "format");
    bool reuse = ydict_get_try_bool(args, "reuse", false);
    Error *err = nullptr;

    if (!filename) {
        // No file name: refused rather than guessing one.
        error_setg(&err, "Parameter '%s' is missing", "snapshot-file");
        hmp_block_error(mon, err);
        return;
    }
    NewImageMode mode = reuse ? NEW_IMAGE_MODE_EXISTING : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    ymp_blockdev_snapshot_sync(device, nullptr, filename, nullptr, format, true, mode, &err);
    hmp_block_error(mon, err);
}

void hmp_snapshot_blkdev_internal(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_str(args, "device");
    const char *name = ydict_get_str(args, "name");
    Error *err = nullptr;

    ymp_blockdev_snapshot_internal_sync(device, name, &err);
    hmp_block_error(mon, err);
}

void hmp_snapshot_delete_blkdev_internal(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_str(args, "device");
    const char *name = ydict_get_str(args, "name");
    const char *id = ydict_get_try_str(args, "id");
    Error *err = nullptr;

    SnapshotInfo *info = ymp_blockdev_snapshot_delete_internal_sync(device, id, name, &err);
    yapi_free_SnapshotInfo(info);
    hmp_block_error(mon, err);
}
