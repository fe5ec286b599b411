// Block transactions: "transaction" applies a list of actions (external and
// internal snapshots, dirty bitmap changes) all or nothing. Each action is
// prepared in list order; when one fails, every prepared action is undone.
// "blockdev-snapshot-sync", "blockdev-snapshot" and
// "blockdev-snapshot-internal-sync" are transactions of one action.
#include <errno.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/time.h>

#include <glib.h>

#include "block/activation.h"
#include "block/backup.h"
#include "block/backing-chain.h"
#include "block/node-context.h"
#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/filename.h"
#include "block/blockdev-cmds.h"
#include "block/dirty-bitmap.h"
#include "block/drive.h"
#include "block/img-create.h"
#include "block/snapshot.h"
#include "util/error.h"
#include "util/timer.h"
#include "util/transactions.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-commands-transaction.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-transaction.h"
#include "yapi/enum-lookup.h"
#include "yobject/yobject.h"

// ---------------------------------------------------------------------------
// "abort"

static int abort_prepare(Transaction *tran, Error **errp)
{
    // The callbacks stand in the order abort, commit, clean. This action changes nothing, so all
    // three are null. The table is static because the transaction still uses it after this
    // function has returned.
    static TransactionActionDrv drv = {nullptr, nullptr, nullptr};
    tran_add(tran, &drv, nullptr);
    // This error is what turns the whole list back: run_transaction finds it in local_err, leaves
    // its loop and calls tran_abort, so actions later in the list are not prepared.
    error_setg(errp, "Transaction aborted using Abort action");
    return -EINVAL;
}

// ---------------------------------------------------------------------------
// Dirty bitmap actions

typedef struct BitmapState {
    // Each action has its own BitmapState, zeroed at first. The flags and saved are filled in as
    // prepare gets that far, so an abort after an early failure finds nothing to undo.
    BdrvDirtyBitmap *bitmap;
    // Old bits kept by clear and merge; null again once an abort has put them back.
    BdrvDirtyBitmapSaved *saved;
    bool was_enabled;
    bool created;
    bool detached;
    // True when enable or disable flips the state, so that an abort knows whether to flip it back.
    bool changed;
} BitmapState;

// Shared by all bitmap drivers, and the place where the state is freed whether the transaction was
// committed or aborted.
static void bitmap_clean(void *opaque)
{
    BitmapState *st = (BitmapState *)opaque;
    bdrv_dirty_bitmap_free_saved(st->saved);
    g_free(st);
}

// The bitmap did not exist before the transaction, so undoing the addition means releasing it. If
// creation failed, created is false and there is no bitmap to release.
static void bitmap_add_abort(void *opaque)
{
    BitmapState *st = (BitmapState *)opaque;
    if (st->created) {
        bdrv_release_dirty_bitmap(st->bitmap);
    }
}

// Takes back the detaching, the storing ban and the busy mark that prepare applied. If the bitmap
// was not found or could not be removed, detached is false and nothing happens.
static void bitmap_remove_abort(void *opaque)
{
    BitmapState *st = (BitmapState *)opaque;
    if (st->detached) {
        bdrv_dirty_bitmap_reattach(st->bitmap);
        bdrv_dirty_bitmap_skip_store(st->bitmap, false);
        bdrv_dirty_bitmap_set_busy(st->bitmap, false);
    }
}

// The bitmap is destroyed only here. Until commit it is merely detached, which is what lets
// bitmap_remove_abort bring it back.
static void bitmap_remove_commit(void *opaque)
{
    BitmapState *st = (BitmapState *)opaque;
    if (st->detached) {
        bdrv_dirty_bitmap_set_busy(st->bitmap, false);
        bdrv_release_dirty_bitmap(st->bitmap);
    }
}

// Clear and merge keep the old bits until the transaction ends.
static void bitmap_restore_abort(void *opaque)
{
    BitmapState *st = (BitmapState *)opaque;
    if (st->saved) {
        bdrv_dirty_bitmap_restore(st->bitmap, st->saved);
        // The saved bits are used up by the restore; the null keeps bitmap_clean from freeing them
        // a second time.
        st->saved = nullptr;
    }
}

// Reverses only an enable that changed something: a bitmap that was enabled before the transaction
// must stay enabled.
static void bitmap_enable_abort(void *opaque)
{
    BitmapState *st = (BitmapState *)opaque;
    if (st->changed) {
        bdrv_disable_dirty_bitmap(st->bitmap);
    }
}

// The mirror image of bitmap_enable_abort: a bitmap that was disabled before the transaction must
// stay disabled.
static void bitmap_disable_abort(void *opaque)
{
    BitmapState *st = (BitmapState *)opaque;
    if (st->changed) {
        bdrv_enable_dirty_bitmap(st->bitmap);
    }
}

static int bitmap_prepare(Transaction *tran, const TransactionAction *act, Error **errp)
{
    // One table for each way of undoing. Clear and merge share restore_drv, since both are undone
    // by putting the old bits back.
    static TransactionActionDrv add_drv = {bitmap_add_abort, nullptr, bitmap_clean};
    static TransactionActionDrv remove_drv = {bitmap_remove_abort, bitmap_remove_commit,
                                              bitmap_clean};
    static TransactionActionDrv restore_drv = {bitmap_restore_abort, nullptr, bitmap_clean};
    static TransactionActionDrv enable_drv = {bitmap_enable_abort, nullptr, bitmap_clean};
    static TransactionActionDrv disable_drv = {bitmap_disable_abort, nullptr, bitmap_clean};

    // Each case below passes st to tran_add before doing anything that can fail. From then on the
    // transaction owns it, and the error returns leave the freeing to bitmap_clean.
    BitmapState *st = g_new0(BitmapState, 1);
    switch (act->type) {
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_ADD: {
        tran_add(tran, &add_drv, st);
        const BlockDirtyBitmapAdd *a = act->u.block_dirty_bitmap_add.data;
        st->bitmap = block_dirty_bitmap_add_do(a->node, a->name, a->has_granularity,
                                               a->granularity, a->has_persistent, a->persistent,
                                               a->has_disabled, a->disabled, errp);
        st->created = st->bitmap != nullptr;
        return st->created ? 0 : -EINVAL;
    }
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_REMOVE: {
        tran_add(tran, &remove_drv, st);
        const BlockDirtyBitmap *a = act->u.block_dirty_bitmap_remove.data;
        // The bitmap is not released by this call: the pointer is still needed for the detaching
        // below and later by abort or commit.
        st->bitmap = block_dirty_bitmap_remove_do(a->node, a->name, false, errp);
        if (!st->bitmap) {
            return -EINVAL;
        }
        // Already out of the image; an abort lets it be stored again.
        bdrv_dirty_bitmap_detach(st->bitmap);
        // Storing stays off and the busy mark stays on until the transaction ends. An abort takes
        // back both; a commit clears the busy mark just before the release.
        bdrv_dirty_bitmap_skip_store(st->bitmap, true);
        bdrv_dirty_bitmap_set_busy(st->bitmap, true);
        // Set after the steps above, so abort and commit act only on a bitmap that has been
        // detached.
        st->detached = true;
        return 0;
    }
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_CLEAR: {
        tran_add(tran, &restore_drv, st);
        const BlockDirtyBitmap *a = act->u.block_dirty_bitmap_clear.data;
        st->bitmap = block_dirty_bitmap_lookup(a->node, a->name, errp);
        // Failing here leaves saved null, so the abort does not touch the bits.
        if (!st->bitmap || bdrv_dirty_bitmap_check(st->bitmap, BDRV_BITMAP_DEFAULT, errp) < 0) {
            return -EINVAL;
        }
        // The copy has to be taken before the clear, or there would be no old bits to restore.
        st->saved = bdrv_dirty_bitmap_save(st->bitmap);
        bdrv_clear_dirty_bitmap(st->bitmap);
        return 0;
    }
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_ENABLE:
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_DISABLE: {
        // Enable and disable share this code: the flag picks the undo table, the member of the
        // union to read and the final call.
        bool enable = act->type == TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_ENABLE;
        tran_add(tran, enable ? &enable_drv : &disable_drv, st);
        const BlockDirtyBitmap *a = enable ? act->u.block_dirty_bitmap_enable.data
                                           : act->u.block_dirty_bitmap_disable.data;
        st->bitmap = block_dirty_bitmap_lookup(a->node, a->name, errp);
        if (!st->bitmap ||
            bdrv_dirty_bitmap_check(st->bitmap, BDRV_BITMAP_ALLOW_RO, errp) < 0) {
            return -EINVAL;
        }
        st->was_enabled = bdrv_dirty_bitmap_enabled(st->bitmap);
        // Enabling a bitmap that is already enabled compares true with true and gives false, so an
        // abort leaves it alone. Disabling the same bitmap gives true, and an abort enables it
        // again.
        st->changed = st->was_enabled != enable;
        if (enable) {
            bdrv_enable_dirty_bitmap(st->bitmap);
        } else {
            bdrv_disable_dirty_bitmap(st->bitmap);
        }
        return 0;
    }
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_MERGE: {
        tran_add(tran, &restore_drv, st);
        const BlockDirtyBitmapMerge *a = act->u.block_dirty_bitmap_merge.data;
        // The old bits of the target come back through st->saved, for bitmap_restore_abort to use.
        // A null result is the sign of failure.
        st->bitmap = block_dirty_bitmap_merge_do(a->node, a->target, a->bitmaps, &st->saved,
                                                 errp);
        return st->bitmap ? 0 : -EINVAL;
    }
    default:
        // action_prepare sends only the six bitmap kinds here, so another kind is a programming
        // error and ends the process.
        g_assert_not_reached();
    }
}

// ---------------------------------------------------------------------------
// External snapshots

typedef struct ExternalSnapshotState {
    // Both nodes are held by a reference of their own, which external_snapshot_clean drops. A null
    // pointer means that prepare stopped before taking that reference.
    BlockDriverState *old_bs;
    BlockDriverState *new_bs;
    // Set once bdrv_append has succeeded; before that, an abort has no overlay to take out of the
    // graph.
    bool overlay_appended;
} ExternalSnapshotState;

static void external_snapshot_commit(void *opaque)
{
    ExternalSnapshotState *st = (ExternalSnapshotState *)opaque;
    // The old image is a backing file now: nobody writes to it any more.
    if (!st->old_bs->read_only) {
        // A commit can neither fail nor report to the caller, so an error from the reopen is freed
        // here instead of being passed on.
        Error *local_err = nullptr;
        bdrv_reopen_set_read_only(st->old_bs, true, &local_err);
        error_free(local_err);
    }
}

static void external_snapshot_abort(void *opaque)
{
    ExternalSnapshotState *st = (ExternalSnapshotState *)opaque;
    // If prepare failed before the append, the graph is as it was. Otherwise all nodes are drained
    // first, so that no request is in flight while the overlay is taken out from above the old
    // image.
    if (st->overlay_appended) {
        bdrv_drain_all();
        bdrv_remove_overlay(st->new_bs);
    }
}

static void external_snapshot_clean(void *opaque)
{
    ExternalSnapshotState *st = (ExternalSnapshotState *)opaque;
    // Each pointer is checked because prepare may have failed before it was set, for example when
    // the device was not found.
    if (st->old_bs) {
        bdrv_unref(st->old_bs);
    }
    if (st->new_bs) {
        bdrv_unref(st->new_bs);
    }
    g_free(st);
}

// Whether the file named for a new overlay is the file of old_bs or of a
// node below it (its storage, its backing chain): by name, or the same
// file under another name.
static bool overlay_is_backing_file(BlockDriverState *bs, const char *file)
{
    // The plain comparison comes first and works even when the file cannot be examined.
    if (!strcmp(bs->filename, file)) {
        return true;
    }
    // stat follows symbolic links, and equal device and inode numbers mean the same file, so a
    // symbolic or hard link to the image is recognised. A file that does not exist yet fails the
    // first stat and counts as a different one.
    struct stat want, st;
    if (bs->filename[0] && stat(file, &want) == 0 && stat(bs->filename, &st) == 0 &&
        st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
        return true;
    }
    // The children include both the storage and the backing image, so the recursion covers the
    // whole tree. With top.qcow2 on base.qcow2, a snapshot file named base.qcow2 is found when the
    // walk reaches the base node.
    for (BdrvChild *c = bs->children; c; c = c->next) {
        if (overlay_is_backing_file(c->bs, file)) {
            return true;
        }
    }
    return false;
}

// Creates the overlay image file, recording old_bs as its backing file.
static int create_overlay_image(BlockDriverState *old_bs, const char *file, const char *format,
                                int flags, Error **errp)
{
    // The overlay is created with the length of the old image. A negative length is an error code:
    // -5 is reported as errno 5 and returned as -5.
    int64_t size = bdrv_getlength(old_bs);
    if (size < 0) {
        error_setg_errno(errp, (int)-size, "bdrv_getlength failed");
        return (int)size;
    }
    // Creating the overlay empties its file: never the image it is made for.
    if (overlay_is_backing_file(old_bs, file)) {
        error_setg(errp, "Error: Trying to create an image with the same filename as the "
                         "backing file");
        return -EINVAL;
    }
    // Failure is detected through a local error, because the caller's errp may be null and would
    // then show nothing.
    Error *local_err = nullptr;
    // The name is about to be written into the new image, so it is brought up to date before it is
    // read.
    bdrv_refresh_filename(old_bs);
    // The backing format is recorded next to the name, so a later open need not guess it. The
    // driver cannot be null here, as external_snapshot_prepare has checked it.
    bdrv_img_create(file, format, old_bs->filename, old_bs->drv->format_name, nullptr,
                    (uint64_t)size, flags, true, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EIO;
    }
    return 0;
}

static int external_snapshot_prepare(Transaction *tran, const TransactionAction *act,
                                     Error **errp)
{
    static TransactionActionDrv drv = {external_snapshot_abort, external_snapshot_commit,
                                       external_snapshot_clean};
    ExternalSnapshotState *st = g_new0(ExternalSnapshotState, 1);
    // Registered before the first check, so that every return below ends in the callbacks, which
    // cope with a state that is only partly filled.
    tran_add(tran, &drv, st);

    // Exactly one of ref and sync gets set, and the rest of the function tells the two commands
    // apart by which one it is.
    const BlockdevSnapshot *ref = nullptr;
    const BlockdevSnapshotSync *sync = nullptr;
    const char *device;
    BlockDriverState *old_bs;
    if (act->type == TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT) {
        ref = act->u.blockdev_snapshot.data;
        device = ref->node;
        old_bs = bdrv_lookup_bs(ref->node, ref->node, errp);
    } else {
        sync = act->u.blockdev_snapshot_sync.data;
        // Used in messages only; the lookup below takes both names.
        device = sync->device ? sync->device : sync->node_name;
        old_bs = bdrv_lookup_bs(sync->device, sync->node_name, errp);
    }
    if (!old_bs) {
        return -ENOENT;
    }
    // The reference comes before the drain, since finishing pending work can change the graph and
    // old_bs must not disappear meanwhile.
    bdrv_ref(old_bs);
    st->old_bs = old_bs;
    bdrv_drain(old_bs);
    // The drain may have let something put another node behind the name, so the same lookup is
    // repeated. It passes no errp because a failed lookup also differs from old_bs and is reported
    // just below.
    BlockDriverState *again = ref ? bdrv_lookup_bs(ref->node, ref->node, nullptr)
                                  : bdrv_lookup_bs(sync->device, sync->node_name, nullptr);
    if (again != old_bs) {
        error_setg(errp, "Block node of device '%s' unexpectedly changed", device);
        return -EINVAL;
    }
    if (!old_bs->drv) {
        error_setg(errp, "Device '%s' has no medium", device);
        return -ENOMEDIUM;
    }
    if (bdrv_op_is_blocked(old_bs, BLOCK_OP_TYPE_EXTERNAL_SNAPSHOT, errp)) {
        return -EBUSY;
    }
    // What has been written so far must reach the disk before the image becomes a backing file. A
    // read-only node has no writes to flush.
    if (!old_bs->read_only) {
        int ret = bdrv_flush(old_bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Write to node '%s' failed", old_bs->node_name);
            return ret;
        }
    }

    BlockDriverState *new_bs;
    if (sync) {
        // Whoever addresses the old image by node name must also name the overlay; with only a
        // device name this may be left out.
        if (sync->node_name && !sync->snapshot_node_name) {
            error_setg(errp, "New overlay node-name missing");
            return -EINVAL;
        }
        // Node names are unique. Checking before create_overlay_image means that a name clash does
        // not cost a file its contents.
        if (sync->snapshot_node_name && bdrv_find_node(sync->snapshot_node_name)) {
            error_setg(errp, "New overlay node-name already in use");
            return -EINVAL;
        }
        const char *format = sync->format ? sync->format : "qcow2";
        // Without a mode, a new image is created.
        NewImageMode mode = sync->has_mode ? sync->mode : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
        // The overlay is opened as the old node was, but never as a
        // temporary image: a snapshot the user asked for must stay.
        int flags = (old_bs->open_flags & ~(BDRV_O_SNAPSHOT | BDRV_O_TEMPORARY | BDRV_O_PROTOCOL |
                                            BDRV_O_CHECK)) |
                    BDRV_O_NO_BACKING;
        // In existing mode the file is taken as it stands: no image is created and no backing name
        // is written into it.
        if (mode != NEW_IMAGE_MODE_EXISTING) {
            int ret = create_overlay_image(old_bs, sync->snapshot_file, format, flags, errp);
            if (ret < 0) {
                return ret;
            }
        }
        // The options describe two layers: the format driver on top and, under the "file." prefix,
        // the file that holds the image.
        YDict *o = ydict_new();
        if (sync->snapshot_node_name) {
            ydict_put_str(o, "node-name", sync->snapshot_node_name);
        }
        ydict_put_str(o, "driver", format);
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", sync->snapshot_file);
        // BDRV_O_NO_BACKING in the flags keeps the backing file recorded in the overlay from being
        // opened; bdrv_append puts the live old_bs in that place instead.
        new_bs = bdrv_open(nullptr, o, flags, errp);
    } else {
        // For "blockdev-snapshot" the overlay is a node that exists already. The lookup gives no
        // reference, so one is taken to match the one that bdrv_open returns, and clean can drop
        // either alike.
        new_bs = bdrv_find_node(ref->overlay);
        if (!new_bs) {
            error_setg(errp, "Cannot find device='' nor node-name='%s'", ref->overlay);
        } else {
            bdrv_ref(new_bs);
        }
    }
    if (!new_bs) {
        return -EINVAL;
    }
    // Stored before the checks below, so that a refused overlay is still released by
    // external_snapshot_clean.
    st->new_bs = new_bs;

    uint64_t perm, shared;
    bdrv_get_cumulative_perm(new_bs, &perm, &shared);
    // A user that needs consistent reads relies on the node's present contents, and these would
    // change once old_bs showed through the unallocated parts of the overlay.
    if (perm & BLK_PERM_CONSISTENT_READ) {
        error_setg(errp, "The overlay is already in use");
        return -EINVAL;
    }
    if (new_bs->drv->is_filter) {
        error_setg(errp, "Filters cannot be used as overlays");
        return -EINVAL;
    }
    // The backing link must be free, because the append fills it with old_bs.
    if (new_bs->backing) {
        error_setg(errp, "The overlay already has a backing image");
        return -EEXIST;
    }
    if (!new_bs->drv->supports_backing) {
        error_setg(errp, "The overlay does not support backing images");
        return -ENOTSUP;
    }
    // An image handed over to another process takes an overlay that is
    // handed over with it.
    if (bdrv_is_inactive(old_bs) && !bdrv_is_inactive(new_bs)) {
        // Inactivation needs requests to have settled, so all nodes are drained first. A failure
        // here comes before the append and leaves the graph alone.
        bdrv_drain_all();
        if (bdrv_inactivate(new_bs, errp) < 0) {
            return -EPERM;
        }
    }
    // The last step that can fail: once it succeeds, the overlay sits above old_bs and an abort
    // has to remove it.
    int ret = bdrv_append(new_bs, old_bs, errp);
    if (ret < 0) {
        return ret;
    }
    st->overlay_appended = true;
    return 0;
}

// ---------------------------------------------------------------------------
// Internal snapshots

typedef struct InternalSnapshotState {
    BlockDriverState *bs;
    // Filled in by prepare; an abort takes the id and name of the snapshot to delete from here.
    InternalSnapshotInfo sn;
    char *device;
    bool created;
} InternalSnapshotState;

static void internal_snapshot_abort(void *opaque)
{
    InternalSnapshotState *st = (InternalSnapshotState *)opaque;
    // A failed prepare created no snapshot, and sn may still be blank, so there is nothing to
    // delete.
    if (!st->created) {
        return;
    }
    bdrv_drain_all();
    Error *local_err = nullptr;
    if (bdrv_snapshot_delete(st->bs, st->sn.id_str, st->sn.name, &local_err) < 0) {
        // An abort cannot hand an error back, so a snapshot that could not be deleted is reported
        // here and the rollback goes on.
        error_reportf_err(local_err,
                          "Failed to delete snapshot with id '%s' and name '%s' on device '%s' "
                          "in abort: ",
                          st->sn.id_str, st->sn.name, st->device);
    }
}

static void internal_snapshot_clean(void *opaque)
{
    InternalSnapshotState *st = (InternalSnapshotState *)opaque;
    if (st->bs) {
        bdrv_unref(st->bs);
    }
    g_free(st->device);
    g_free(st);
}

static int internal_snapshot_prepare(Transaction *tran, const BlockdevSnapshotInternal *a,
                                     Error **errp)
{
    static TransactionActionDrv drv = {internal_snapshot_abort, nullptr, internal_snapshot_clean};
    InternalSnapshotState *st = g_new0(InternalSnapshotState, 1);
    tran_add(tran, &drv, st);
    st->device = g_strdup(a->device);

    // Also guarantees a driver, which is why bs->drv is used below without a check.
    BlockDriverState *bs = ymp_get_root_bs(a->device, errp);
    if (!bs) {
        return -ENOENT;
    }
    bdrv_ref(bs);
    st->bs = bs;
    bdrv_drain(bs);
    // As with external snapshots, the node is referenced, drained and looked up again. No errp is
    // passed, as every mismatch gets the message below.
    if (ymp_get_root_bs(a->device, nullptr) != bs) {
        error_setg(errp, "Block node of device '%s' unexpectedly changed", a->device);
        return -EINVAL;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_INTERNAL_SNAPSHOT, errp)) {
        return -EBUSY;
    }
    if (bs->read_only) {
        error_setg(errp, "Device '%s' is read only", a->device);
        return -EROFS;
    }
    if (!bdrv_can_snapshot(bs)) {
        error_setg(errp, "Block format '%s' used by device '%s' does not support internal "
                         "snapshots",
                   bs->drv->format_name, a->device);
        return -ENOTSUP;
    }
    // The name is read through the pointer at once, so a null name must not get this far.
    if (!*a->name) {
        error_setg(errp, "Name is empty");
        return -EINVAL;
    }
    // The list itself is not used, only whether it can be read. The search below treats every
    // result but 0 as a free name, so a list that cannot be read has to be caught first.
    InternalSnapshotInfo *list = nullptr;
    int n = bdrv_snapshot_list(bs, &list);
    g_free(list);
    if (n < 0) {
        error_setg_errno(errp, -n, "Failed to get a snapshot list");
        return n;
    }
    InternalSnapshotInfo old;
    if (bdrv_snapshot_find(bs, &old, a->name) == 0) {
        error_setg(errp, "Snapshot with name '%s' already exists on device '%s'", a->name,
                   a->device);
        return -EEXIST;
    }
    InternalSnapshotInfo *sn = &st->sn;
    // Members not set below, such as the size of the machine state, are zero.
    memset(sn, 0, sizeof(*sn));
    g_strlcpy(sn->name, a->name, sizeof(sn->name));
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    sn->date_sec = (uint32_t)tv.tv_sec;
    // Microseconds become nanoseconds: 250000 gives 250000000. The largest value, 999999000, still
    // fits into 32 bits.
    sn->date_nsec = (uint32_t)tv.tv_usec * 1000;
    sn->vm_clock_nsec = (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    // Marks the instruction count as absent; the delete command tests for the same value and then
    // leaves icount out of its reply.
    sn->icount = UINT64_MAX;
    int ret = bdrv_snapshot_create(bs, sn);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to create snapshot '%s' on device '%s'", a->name,
                         a->device);
        return ret;
    }
    // Only from here on does an abort delete the snapshot.
    st->created = true;
    return 0;
}

// ---------------------------------------------------------------------------
// Backups: the job is made at prepare and started at commit.

// The job group of the backup jobs of a "grouped" transaction, else null.
static JobTransaction *backup_job_txn;

// State of either backup command. Prepare sets bs right where it begins the drained section, so a
// non-null bs means that one bdrv_drained_end is owed.
typedef struct BackupState {
    BlockDriverState *bs;  // drained until clean
    BlockJob *job;
} BackupState;

static void backup_action_abort(void *opaque)
{
    BackupState *st = (BackupState *)opaque;
    // The job has existed since prepare, so when a later action fails it must be taken away again
    // although it was not started.
    if (st->job) {
        job_cancel_sync(&st->job->job, true);
    }
}

static void backup_action_commit(void *opaque)
{
    BackupState *st = (BackupState *)opaque;
    if (st->job) {
        // Starting waits for the commit, so no job begins copying while a later action can still
        // fail.
        job_start(&st->job->job);
    }
}

static void backup_action_clean(void *opaque)
{
    BackupState *st = (BackupState *)opaque;
    // Ends the drained section after commit and abort alike; bs is null when prepare failed before
    // the section began.
    if (st->bs) {
        bdrv_drained_end(st->bs);
    }
    g_free(st);
}

// The argument checks and defaults both backup commands share; the job
// is created, not started.
static BlockJob *do_backup_common(BackupCommon *backup, BlockDriverState *bs,
                                  BlockDriverState *target_bs, JobTransaction *txn, Error **errp)
{
    BdrvDirtyBitmap *bmap = nullptr;
    // Tuning values start at zero, with 64 workers as the one other default; only values present
    // in x_perf replace them.
    BackupPerf perf = {};
    perf.max_workers = 64;
    if (backup->x_perf) {
        if (backup->x_perf->has_use_copy_range) {
            perf.use_copy_range = backup->x_perf->use_copy_range;
        }
        if (backup->x_perf->has_max_workers) {
            perf.max_workers = backup->x_perf->max_workers;
        }
        if (backup->x_perf->has_max_chunk) {
            perf.max_chunk = backup->x_perf->max_chunk;
        }
        if (backup->x_perf->has_min_cluster_size) {
            perf.has_min_cluster_size = true;
            perf.min_cluster_size = backup->x_perf->min_cluster_size;
        }
    }
    // Checked before incremental is rewritten below, so that the message names the mode the caller
    // asked for.
    if (backup->sync == MIRROR_SYNC_MODE_BITMAP || backup->sync == MIRROR_SYNC_MODE_INCREMENTAL) {
        if (!backup->bitmap) {
            error_setg(errp, "must provide a valid bitmap name for '%s' sync mode",
                       MirrorSyncMode_lookup.array[backup->sync]);
            return nullptr;
        }
    }
    // Incremental is shorthand for sync mode bitmap with bitmap mode on-success. The request
    // itself is rewritten, so the code below has one case less to handle; giving incremental
    // together with another bitmap mode is refused.
    if (backup->sync == MIRROR_SYNC_MODE_INCREMENTAL) {
        if (backup->has_bitmap_mode && backup->bitmap_mode != BITMAP_SYNC_MODE_ON_SUCCESS) {
            error_setg(errp, "Bitmap sync mode must be '%s' when using sync mode '%s'",
                       BitmapSyncMode_lookup.array[BITMAP_SYNC_MODE_ON_SUCCESS],
                       MirrorSyncMode_lookup.array[backup->sync]);
            return nullptr;
        }
        backup->has_bitmap_mode = true;
        backup->sync = MIRROR_SYNC_MODE_BITMAP;
        backup->bitmap_mode = BITMAP_SYNC_MODE_ON_SUCCESS;
    }
    if (backup->bitmap) {
        bmap = bdrv_find_dirty_bitmap(bs, backup->bitmap);
        if (!bmap) {
            error_setg(errp, "Bitmap '%s' could not be found", backup->bitmap);
            return nullptr;
        }
        // An incremental request has had its mode filled in above, so this can only refuse the
        // other sync modes.
        if (!backup->has_bitmap_mode) {
            error_setg(errp, "Bitmap sync mode must be given when providing a bitmap");
            return nullptr;
        }
        if (bdrv_dirty_bitmap_check(bmap, BDRV_BITMAP_ALLOW_RO, errp) < 0) {
            return nullptr;
        }
        if (backup->sync == MIRROR_SYNC_MODE_NONE) {
            error_setg(errp, "sync mode '%s' does not produce meaningful bitmap outputs",
                       MirrorSyncMode_lookup.array[backup->sync]);
            return nullptr;
        }
        // A bitmap that is not to be updated matters only when it selects what to copy: never goes
        // with sync mode bitmap, while never with full is refused.
        if (backup->bitmap_mode == BITMAP_SYNC_MODE_NEVER && backup->sync != MIRROR_SYNC_MODE_BITMAP) {
            error_setg(errp, "Bitmap sync mode '%s' has no meaningful effect when combined with sync mode '%s'",
                       BitmapSyncMode_lookup.array[backup->bitmap_mode],
                       MirrorSyncMode_lookup.array[backup->sync]);
            return nullptr;
        }
    } else if (backup->has_bitmap_mode) {
        error_setg(errp, "Cannot specify bitmap sync mode without a bitmap");
        return nullptr;
    }
    // Jobs finish and disappear by themselves unless the caller explicitly passes false; leaving
    // the option out is the same as true.
    int flags = JOB_DEFAULT;
    if (backup->has_auto_finalize && !backup->auto_finalize) {
        flags |= JOB_FLAG_MANUAL_FINALIZE;
    }
    if (backup->has_auto_dismiss && !backup->auto_dismiss) {
        flags |= JOB_FLAG_MANUAL_DISMISS;
    }
    // Absent options get their defaults here. Without a bitmap, bmap is null and the on-success
    // mode is only a filler.
    return backup_job_create(
        backup->job_id, bs, target_bs, backup->has_speed ? backup->speed : 0, backup->sync, bmap,
        backup->has_bitmap_mode ? backup->bitmap_mode : BITMAP_SYNC_MODE_ON_SUCCESS,
        backup->has_compress && backup->compress, backup->has_discard_source && backup->discard_source,
        backup->filter_node_name, &perf,
        backup->has_on_source_error ? backup->on_source_error : BLOCKDEV_ON_ERROR_REPORT,
        backup->has_on_target_error ? backup->on_target_error : BLOCKDEV_ON_ERROR_REPORT,
        backup->has_on_cbw_error ? backup->on_cbw_error : ON_CBW_ERROR_BREAK_GUEST_WRITE, flags,
        nullptr, nullptr, txn, errp);
}

// Backs up to a target node that exists already. The job is created here and kept in the state;
// backup_action_commit starts it and backup_action_abort cancels it.
static int blockdev_backup_prepare(Transaction *tran, BlockdevBackup *backup, Error **errp)
{
    static TransactionActionDrv drv = {backup_action_abort, backup_action_commit, backup_action_clean};
    BackupState *st = g_new0(BackupState, 1);
    tran_add(tran, &drv, st);
    BlockDriverState *bs = bdrv_lookup_bs(backup->device, backup->device, errp);
    if (!bs) {
        return -ENOENT;
    }
    BlockDriverState *target_bs = bdrv_lookup_bs(backup->target, backup->target, errp);
    if (!target_bs) {
        return -ENOENT;
    }
    // Source and target must run in the same I/O context for the job, so the target is moved to
    // that of the source. This comes before the drained section, so a failure leaves none to end.
    if (bdrv_get_aio_context(target_bs) != bdrv_get_aio_context(bs) &&
        bdrv_try_change_aio_context(target_bs, bdrv_get_aio_context(bs), nullptr, errp) < 0) {
        return -EINVAL;
    }
    // The source stays drained from here until clean, so its contents do not change between the
    // preparation of this action and the start of the job.
    st->bs = bs;
    bdrv_drained_begin(bs);
    // The cast needs BlockdevBackup to begin with the same members as BackupCommon. The job group
    // is null unless the transaction is grouped.
    st->job = do_backup_common((BackupCommon *)backup, bs, target_bs, backup_job_txn, errp);
    return st->job ? 0 : -EINVAL;
}

// Backs up to a file name: creates the target image unless the mode is existing, opens it and then
// makes the job as blockdev_backup_prepare does. The request is changed on the way, as top can
// turn into full.
static int drive_backup_prepare(Transaction *tran, DriveBackup *backup, Error **errp)
{
    static TransactionActionDrv drv = {backup_action_abort, backup_action_commit, backup_action_clean};
    BackupState *st = g_new0(BackupState, 1);
    tran_add(tran, &drv, st);
    NewImageMode mode = backup->has_mode ? backup->mode : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
    BlockDriverState *bs = bdrv_lookup_bs(backup->device, backup->device, errp);
    if (!bs) {
        return -ENOENT;
    }
    if (!bs->drv) {
        error_setg(errp, "Device has no medium");
        return -ENOMEDIUM;
    }
    st->bs = bs;
    bdrv_drained_begin(bs);
    const char *format = backup->format;
    // A new image takes the format of the source when none is given. For an existing image, format
    // stays null and is left to bdrv_open to find out.
    if (!format && mode != NEW_IMAGE_MODE_EXISTING) {
        format = bs->drv->format_name;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_BACKUP_SOURCE, errp)) {
        return -EBUSY;
    }
    // The source may be open read-only, but its target has to be writable.
    int flags = bs->open_flags | BDRV_O_RDWR;
    BlockDriverState *source = nullptr;
    // Top copies only what lies above the backing image. Filters are skipped to find it; an image
    // without one has nothing underneath to leave out, so the mode becomes full.
    if (backup->sync == MIRROR_SYNC_MODE_TOP) {
        BdrvChild *cow = bdrv_filter_or_cow_child(bdrv_skip_filters(bs));
        source = cow ? cow->bs : nullptr;
        if (!source) {
            backup->sync = MIRROR_SYNC_MODE_FULL;
        }
    }
    // In this mode the target is backed by the source itself. It is opened without its recorded
    // backing file, and the live node is attached further down.
    if (backup->sync == MIRROR_SYNC_MODE_NONE) {
        source = bs;
        flags |= BDRV_O_NO_BACKING;
    }
    int64_t size = bdrv_getlength(bs);
    if (size < 0) {
        error_setg_errno(errp, (int)-size, "bdrv_getlength failed");
        return (int)size;
    }
    // Flags that belong to how the source was opened, such as being a temporary image, must not
    // carry over to the target.
    flags &= ~(BDRV_O_SNAPSHOT | BDRV_O_TEMPORARY | BDRV_O_PROTOCOL | BDRV_O_CHECK);
    if (mode != NEW_IMAGE_MODE_EXISTING) {
        // Holds because a missing format was replaced above for every mode but existing.
        assert(format);
        Error *local_err = nullptr;
        if (source) {
            // A filter that was inserted implicitly must not be recorded as the backing image, so
            // the name and format come from the node below it.
            BlockDriverState *explicit_backing = bdrv_skip_implicit_filters(source);
            bdrv_refresh_filename(explicit_backing);
            bdrv_img_create(backup->target, format, explicit_backing->filename,
                            explicit_backing->drv->format_name, nullptr, (uint64_t)size,
                            flags | BDRV_O_NO_BACKING, true, &local_err);
        } else {
            bdrv_img_create(backup->target, format, nullptr, nullptr, nullptr, (uint64_t)size,
                            flags, true, &local_err);
        }
        if (local_err) {
            error_propagate(errp, local_err);
            return -EIO;
        }
    }
    YDict *o = ydict_new();
    // Blocks of zeroes written to the target are turned into discards, which keeps the copy sparse
    // where the storage allows it.
    ydict_put_str(o, "discard", "unmap");
    ydict_put_str(o, "detect-zeroes", "unmap");
    if (format) {
        ydict_put_str(o, "driver", format);
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", backup->target);
    }
    // With a format, the file name travels in the options and the name argument is null. Without
    // one, the bare name is passed and the format is probed.
    BlockDriverState *target_bs = bdrv_open(format ? nullptr : backup->target, o, flags, errp);
    if (!target_bs) {
        return -EIO;
    }
    int ret = 0;
    // The steps form one chain, so a failed move attaches no backing image, and either failure
    // creates no job.
    if (bdrv_get_aio_context(target_bs) != bdrv_get_aio_context(bs) &&
        bdrv_try_change_aio_context(target_bs, bdrv_get_aio_context(bs), nullptr, errp) < 0) {
        ret = -EINVAL;
    } else if (backup->sync == MIRROR_SYNC_MODE_NONE &&
               bdrv_set_backing_hd(target_bs, source, errp) < 0) {
        ret = -EINVAL;
    } else {
        st->job = do_backup_common((BackupCommon *)backup, bs, target_bs, backup_job_txn, errp);
        ret = st->job ? 0 : -EINVAL;
    }
    // The reference from bdrv_open is dropped on success and failure alike: a created job has to
    // hold the target itself, and without a job it is no longer needed.
    bdrv_unref(target_bs);
    return ret;
}

// Called for the two backup kinds only, so whatever is not blockdev-backup is drive-backup.
static int backup_prepare(Transaction *tran, const TransactionAction *act, Error **errp)
{
    if (act->type == TRANSACTION_ACTION_KIND_BLOCKDEV_BACKUP) {
        return blockdev_backup_prepare(tran, act->u.blockdev_backup.data, errp);
    }
    return drive_backup_prepare(tran, act->u.drive_backup.data, errp);
}

// ---------------------------------------------------------------------------

static int action_prepare(Transaction *tran, const TransactionAction *act, Error **errp)
{
    // Each prepare function registers its undo state with tran before it changes anything, and
    // returns a negative errno with errp set on failure.
    switch (act->type) {
    case TRANSACTION_ACTION_KIND_ABORT:
        return abort_prepare(tran, errp);
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_ADD:
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_REMOVE:
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_CLEAR:
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_ENABLE:
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_DISABLE:
    case TRANSACTION_ACTION_KIND_BLOCK_DIRTY_BITMAP_MERGE:
        return bitmap_prepare(tran, act, errp);
    case TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT:
    case TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_SYNC:
        return external_snapshot_prepare(tran, act, errp);
    case TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_INTERNAL_SYNC:
        return internal_snapshot_prepare(tran, act->u.blockdev_snapshot_internal_sync.data, errp);
    case TRANSACTION_ACTION_KIND_BLOCKDEV_BACKUP:
    case TRANSACTION_ACTION_KIND_DRIVE_BACKUP:
        return backup_prepare(tran, act, errp);
    default:
        g_assert_not_reached();
    }
}

// Runs the list in three stages: check the completion mode, prepare the actions in order, then
// commit or abort them together. Commands with a single action come through here too, by way of
// run_single.
static void run_transaction(TransactionActionList *actions, TransactionProperties *props,
                            Error **errp)
{
    ActionCompletionMode mode = props && props->has_completion_mode
                                    ? props->completion_mode
                                    : ACTION_COMPLETION_MODE_INDIVIDUAL;
    // Only backups create jobs that can be grouped. The whole list is checked before anything is
    // prepared or allocated, so a grouped list of a backup and a bitmap action returns with
    // nothing to undo.
    if (mode == ACTION_COMPLETION_MODE_GROUPED) {
        for (TransactionActionList *l = actions; l; l = l->next) {
            TransactionActionKind k = l->value->type;
            if (k != TRANSACTION_ACTION_KIND_BLOCKDEV_BACKUP &&
                k != TRANSACTION_ACTION_KIND_DRIVE_BACKUP) {
                error_setg(errp,
                           "Action '%s' does not support transaction property completion-mode "
                           "= %s",
                           TransactionActionKind_lookup.array[k], ActionCompletionMode_lookup.array[mode]);
                return;
            }
        }
    }
    if (mode == ACTION_COMPLETION_MODE_GROUPED) {
        // Must exist before the loop, because the backup actions read it while preparing. It is
        // shared by the whole file and valid only until the end of this call.
        backup_job_txn = job_txn_new();
    }
    // Requests in flight are finished before the first action looks at its node.
    bdrv_drain_all();
    Transaction *tran = tran_new();
    Error *local_err = nullptr;
    for (TransactionActionList *l = actions; l; l = l->next) {
        // Stops at the first failure; the actions prepared until then, including the failed one,
        // are already registered with tran.
        if (action_prepare(tran, l->value, &local_err) < 0) {
            break;
        }
    }
    // The decision rests on the error and not on the return value, so a prepare function that
    // fails must also set its error.
    if (local_err) {
        tran_abort(tran);
        error_propagate(errp, local_err);
    } else {
        tran_commit(tran);
    }
    // The group was needed for creating the jobs only. Resetting the pointer matters: a later
    // transaction that is not grouped would otherwise pass a stale group to its jobs.
    if (backup_job_txn) {
        job_txn_unref(backup_job_txn);
        backup_job_txn = nullptr;
    }
}

void ymp_transaction(TransactionActionList *actions, TransactionProperties *properties,
                     Error **errp)
{
    run_transaction(actions, properties, errp);
}

// A transaction of the one action given.
static void run_single(TransactionAction *act, Error **errp)
{
    // A list element with no successor. It can live on the stack because run_transaction is done
    // with the list when it returns.
    TransactionActionList list = {nullptr, act};
    // Without properties the completion mode is individual, so a backup job made this way gets no
    // group.
    run_transaction(&list, nullptr, errp);
}

void ymp_blockdev_snapshot_sync(const char *device, const char *node_name,
                                const char *snapshot_file, const char *snapshot_node_name,
                                const char *format, bool has_mode, NewImageMode mode, Error **errp)
{
    // The values are given by position and must follow the member order of BlockdevSnapshotSync.
    // The casts only satisfy its non-const members; the prepare function does not write to the
    // strings.
    BlockdevSnapshotSync a = {(char *)device, (char *)node_name, (char *)snapshot_file,
                              (char *)snapshot_node_name, (char *)format, has_mode, mode};
    TransactionAction act;
    // Clears the whole union, so that only the member matching the type is set.
    memset(&act, 0, sizeof(act));
    act.type = TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_SYNC;
    act.u.blockdev_snapshot_sync.data = &a;
    run_single(&act, errp);
}

// Both names refer to nodes that exist already: node becomes the backing image of overlay.
void ymp_blockdev_snapshot(const char *node, const char *overlay, Error **errp)
{
    BlockdevSnapshot a = {(char *)node, (char *)overlay};
    TransactionAction act;
    memset(&act, 0, sizeof(act));
    act.type = TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT;
    act.u.blockdev_snapshot.data = &a;
    run_single(&act, errp);
}

// The caller's structure is used directly, not copied, so sync and the bitmap mode may have been
// rewritten in it on return.
void ymp_drive_backup(DriveBackup *backup, Error **errp)
{
    TransactionAction act;
    memset(&act, 0, sizeof(act));
    act.type = TRANSACTION_ACTION_KIND_DRIVE_BACKUP;
    act.u.drive_backup.data = backup;
    run_single(&act, errp);
}

// Here too the request is passed on without a copy, and an incremental sync mode comes back
// rewritten as bitmap.
void ymp_blockdev_backup(BlockdevBackup *backup, Error **errp)
{
    TransactionAction act;
    memset(&act, 0, sizeof(act));
    act.type = TRANSACTION_ACTION_KIND_BLOCKDEV_BACKUP;
    act.u.blockdev_backup.data = backup;
    run_single(&act, errp);
}

// The snapshot is stored inside the device's own image, so unlike the external commands this one
// needs no file or overlay.
void ymp_blockdev_snapshot_internal_sync(const char *device, const char *name, Error **errp)
{
    BlockdevSnapshotInternal a = {(char *)device, (char *)name};
    TransactionAction act;
    memset(&act, 0, sizeof(act));
    act.type = TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_INTERNAL_SYNC;
    act.u.blockdev_snapshot_internal_sync.data = &a;
    run_single(&act, errp);
}
