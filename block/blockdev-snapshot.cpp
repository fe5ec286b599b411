// Machine-protocol command "blockdev-snapshot-delete-internal-sync", the
// inverse of the internal snapshot action of transactions.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block_int.h"
#include "block/blockdev-cmds.h"
#include "block/drive.h"
#include "block/snapshot.h"
#include "block/block-backend.h"
#include "util/error.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"

// Deletes an internal snapshot and returns a description of it. ymp_get_root_bs turns a device or
// node name into a node that has a driver and no parent node; the transaction code uses it for its
// own internal snapshots. The delete command drains that node, checks arguments and blockers,
// reads the snapshot's record, deletes the snapshot and builds the reply from the record. The
// reply is allocated with GLib and belongs to the caller.
BlockDriverState *ymp_get_root_bs(const char *name, Error **errp)
{
    BlockDriverState *bs = bdrv_lookup_bs(name, name, errp);
    if (!bs) {
        return nullptr;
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
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_INTERNAL_SNAPSHOT_DELETE, errp)) {
        return nullptr;
    }
    // Read before the deletion, as nothing could be looked up afterwards for the reply.
    InternalSnapshotInfo sn;
    Error *local_err = nullptr;
    // False without an error means no match; with an error, the search itself failed.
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
    // 3500000000 ns becomes 3 s and 500000000 ns.
    info->vm_clock_sec = (int64_t)(sn.vm_clock_nsec / 1000000000);
    info->vm_clock_nsec = (int64_t)(sn.vm_clock_nsec % 1000000000);
    // UINT64_MAX means no count was taken, so has_icount stays false from g_new0.
    if (sn.icount != UINT64_MAX) {
        info->has_icount = true;
        info->icount = (int64_t)sn.icount;
    }
    return info;
}
