// Machine-protocol commands for internal snapshots of a drive:
// "blockdev-snapshot-internal-sync" and its inverse
// "blockdev-snapshot-delete-internal-sync".
#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include <glib.h>

#include "block/block_int.h"
#include "block/drive.h"
#include "block/snapshot.h"
#include "block/block-backend.h"
#include "util/error.h"
#include "util/timer.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"

// The root node of a backend or a node of that name, with a medium.
static BlockDriverState *ymp_get_root_bs(const char *name, Error **errp)
{
    BlockDriverState *bs = nullptr;
    BlockBackend *blk = blk_by_name(name);
    if (blk) {
        bs = blk_bs(blk);
        if (!bs) {
            error_setg(errp, "Device '%s' has no medium", name);
            return nullptr;
        }
    } else {
        bs = bdrv_find_node(name);
        if (!bs) {
            error_setg(errp, "Cannot find device='%s' nor node-name='%s'", name, name);
            return nullptr;
        }
    }
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        if (c->parent) {
            error_setg(errp, "Need a root block node");
            return nullptr;
        }
    }
    if (!bs->drv) {
        error_setg(errp, "Device has no medium");
        return nullptr;
    }
    return bs;
}

void ymp_blockdev_snapshot_internal_sync(const char *device, const char *name, Error **errp)
{
    BlockDriverState *bs = ymp_get_root_bs(device, errp);
    if (!bs) {
        return;
    }
    bdrv_drain(bs);
    if (bs->read_only) {
        error_setg(errp, "Device '%s' is read only", device);
        return;
    }
    if (!bdrv_can_snapshot(bs)) {
        error_setg(errp, "Block format '%s' used by device '%s' does not support internal "
                         "snapshots",
                   bs->drv->format_name, device);
        return;
    }
    if (!*name) {
        error_setg(errp, "Name is empty");
        return;
    }
    InternalSnapshotInfo old;
    InternalSnapshotInfo *list = nullptr;
    int n = bdrv_snapshot_list(bs, &list);
    g_free(list);
    if (n < 0) {
        error_setg_errno(errp, -n, "Failed to get a snapshot list");
        return;
    }
    if (bdrv_snapshot_find(bs, &old, name) == 0) {
        error_setg(errp, "Snapshot with name '%s' already exists on device '%s'", name, device);
        return;
    }
    InternalSnapshotInfo sn;
    memset(&sn, 0, sizeof(sn));
    g_strlcpy(sn.name, name, sizeof(sn.name));
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    sn.date_sec = (uint32_t)tv.tv_sec;
    sn.date_nsec = (uint32_t)tv.tv_usec * 1000;
    sn.vm_clock_nsec = (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    sn.icount = UINT64_MAX;
    int ret = bdrv_snapshot_create(bs, &sn);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to create snapshot '%s' on device '%s'", name,
                         device);
    }
}

SnapshotInfo *ymp_blockdev_snapshot_delete_internal_sync(const char *device, const char *id,
                                                        const char *name, Error **errp)
{
    BlockDriverState *bs = ymp_get_root_bs(device, errp);
    if (!bs) {
        return nullptr;
    }
    bdrv_drain(bs);
    if (!id && !name) {
        error_setg(errp, "Name or id must be provided");
        return nullptr;
    }
    InternalSnapshotInfo sn;
    Error *local_err = nullptr;
    if (!bdrv_snapshot_find_by_id_and_name(bs, id, name, &sn, &local_err)) {
        if (local_err) {
            error_propagate(errp, local_err);
        } else {
            error_setg(errp, "Snapshot with id '%s' and name '%s' does not exist on device '%s'",
                       id ? id : "null", name ? name : "null", device);
        }
        return nullptr;
    }
    if (bdrv_snapshot_delete(bs, id, name, errp) < 0) {
        return nullptr;
    }
    SnapshotInfo *info = g_new0(SnapshotInfo, 1);
    info->id = g_strdup(sn.id_str);
    info->name = g_strdup(sn.name);
    info->vm_state_size = (int64_t)sn.vm_state_size;
    info->date_sec = sn.date_sec;
    info->date_nsec = sn.date_nsec;
    info->vm_clock_sec = (int64_t)(sn.vm_clock_nsec / 1000000000);
    info->vm_clock_nsec = (int64_t)(sn.vm_clock_nsec % 1000000000);
    if (sn.icount != UINT64_MAX) {
        info->has_icount = true;
        info->icount = (int64_t)sn.icount;
    }
    return info;
}
