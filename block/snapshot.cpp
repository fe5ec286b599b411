// Internal snapshots above the image formats: per node, with a fall-back to
// the single data child of nodes whose driver has no snapshots of its own
// (a raw node over a qcow2 file), and across all drives.
#include "block/snapshot.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/drive.h"
#include "util/error.h"
#include "yapi/visitor.h"

// The child a node without snapshots of its own passes them to: its
// primary child, when no other child holds data or metadata.
static BlockDriverState *fallback_bs(BlockDriverState *bs)
{
    // The whole child list is searched, so if several children carried the primary role the last
    // one would be taken.
    BdrvChild *primary = nullptr;
    for (BdrvChild *c = bs->children; c; c = c->next) {
        if (c->role & BDRV_CHILD_PRIMARY) {
            primary = c;
        }
    }
    if (!primary) {
        return nullptr;
    }
    for (BdrvChild *c = bs->children; c; c = c->next) {
        // One further child with any of these roles is enough to give up, because a snapshot of
        // the primary child alone would miss what that child holds. Children with other roles
        // don't stand in the way.
        if (c != primary &&
            (c->role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED))) {
            return nullptr;
        }
    }
    return primary->bs;
}

// A node that does snapshots itself: bs or one down its fall-back children.
static BlockDriverState *snapshot_node(BlockDriverState *bs,
                                       bool (*has)(const BlockNodeDriver *drv))
{
    // The search stops at the first node that can do the operation. For a raw node over qcow2, the
    // raw driver fails the test and its only child passes. It also stops at a node without a
    // driver, or when there is no child to pass to.
    while (bs && bs->drv && !has(bs->drv)) {
        bs = fallback_bs(bs);
    }
    // Both ways of failing end up as null here, so callers need a single check.
    return bs && bs->drv ? bs : nullptr;
}

static const char *device_name(BlockDriverState *bs)
{
    return bdrv_get_device_or_node_name(bs);
}

// This carries the arguments and the result between snap_run and its callback. Creation uses sn,
// listing uses list, going back uses id, and deletion and temporary loading use id, name and errp;
// the rest stay null. Callers fill it by position, so the order of the fields must not change on
// its own.
typedef struct SnapCo {
    BlockDriverState *bs;
    InternalSnapshotInfo *sn;
    InternalSnapshotInfo **list;
    const char *id, *name;
    // This is null for the kinds whose driver function reports through its return value only.
    Error **errp;
    int kind;
    int ret;
} SnapCo;

// SNAP_LOAD_TMP has no case label in snap_run and is handled by default, so a new kind needs its
// own case there.
enum { SNAP_CREATE, SNAP_GOTO, SNAP_DELETE, SNAP_LIST, SNAP_LOAD_TMP };

// Changes run inside a drained section of the node: no request of its
// users may reach the image while the format rewrites its tables.
static int snap_run(SnapCo *c)
{
    bool done = false;
    // Listing doesn't change the image and runs without draining.
    bool drained = c->kind != SNAP_LIST;
    BlockDriverState *bs = c->bs;
    if (drained) {
        // The extra reference keeps the node alive until its drained section has been ended.
        bdrv_ref(bs);
        bdrv_drained_begin(bs);
    }
    bdrv_run_co_in(c->bs,
        [](void *o) {
            SnapCo *c = (SnapCo *)o;
            const BlockNodeDriver *drv = c->bs->drv;
            switch (c->kind) {
            case SNAP_CREATE:
                // No function pointer is checked here. The caller has to pass a node whose driver
                // has the operation, which the functions below find with snapshot_node or, for
                // temporary loading, test themselves.
                c->ret = drv->bdrv_snapshot_create(c->bs, c->sn);
                break;
            case SNAP_GOTO:
                c->ret = drv->bdrv_snapshot_goto(c->bs, c->id);
                break;
            case SNAP_DELETE:
                c->ret = drv->bdrv_snapshot_delete(c->bs, c->id, c->name, c->errp);
                break;
            case SNAP_LIST:
                c->ret = drv->bdrv_snapshot_list(c->bs, c->list);
                break;
            default:
                c->ret = drv->bdrv_snapshot_load_tmp(c->bs, c->id, c->name, c->errp);
                break;
            }
        },
        c, &done);
    if (drained) {
        // The section is ended before the reference is dropped, as the node is still needed for
        // it.
        bdrv_drained_end(bs);
        bdrv_unref(bs);
    }
    // The result is read right after the run, so the callback must have finished by then; c itself
    // lives on the caller's stack.
    return c->ret;
}

// Each operation has its own test for snapshot_node. A driver that can list but not delete is thus
// used for listing and passed over for deletion.
static bool has_create(const BlockNodeDriver *d) { return d->bdrv_snapshot_create; }
static bool has_goto(const BlockNodeDriver *d) { return d->bdrv_snapshot_goto; }
static bool has_delete(const BlockNodeDriver *d) { return d->bdrv_snapshot_delete; }
static bool has_list(const BlockNodeDriver *d) { return d->bdrv_snapshot_list; }

// The sizes of the nodes between bs and the one that changed.
static void refresh_sizes(BlockDriverState *top, BlockDriverState *changed)
{
    // The walk takes the same path as snapshot_node and includes the changed node itself. For raw
    // over qcow2 it visits the raw node and then the qcow2 node; when the top node did the work,
    // it visits just that one.
    for (BlockDriverState *n = top; n; n = fallback_bs(n)) {
        bdrv_getlength(n);
        if (n == changed) {
            break;
        }
    }
}

bool bdrv_can_snapshot(BlockDriverState *bs)
{
    // Null, an empty node and a read-only node all count as unable. The read-only flag is tested
    // on bs, not on the child that would take the snapshot.
    if (!bs || !bs->drv || bs->read_only) {
        return false;
    }
    return snapshot_node(bs, has_create) != nullptr;
}

// Errors come back only as a negative errno: -ENOMEDIUM without a driver, -ENOTSUP when no node on
// the fall-back path can create snapshots, or whatever the driver returns.
int bdrv_snapshot_create(BlockDriverState *bs, InternalSnapshotInfo *sn)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    BlockDriverState *n = snapshot_node(bs, has_create);
    if (!n) {
        return -ENOTSUP;
    }
    SnapCo c = {n, sn, nullptr, nullptr, nullptr, nullptr, SNAP_CREATE, 0};
    return snap_run(&c);
}

int bdrv_snapshot_goto(BlockDriverState *bs, const char *snapshot_id, Error **errp)
{
    if (!bs->drv) {
        error_setg(errp, "Block driver is closed");
        return -ENOMEDIUM;
    }
    // Reverting would leave the bitmaps describing writes the disk no
    // longer holds: a node with bitmaps, or one it passes the revert down
    // to, is refused before anything changes.
    for (BlockDriverState *b = bs; b && b->drv; b = has_goto(b->drv) ? nullptr : fallback_bs(b)) {
        // The walk ends with the node that does the revert. In a raw node over qcow2, bitmaps on
        // either of the two refuse it.
        if (b->dirty_bitmaps) {
            error_setg(errp, "Device has active dirty bitmaps");
            return -EBUSY;
        }
    }
    BlockDriverState *n = snapshot_node(bs, has_goto);
    if (!n) {
        error_setg(errp, "Block driver does not support snapshots");
        return -ENOTSUP;
    }
    SnapCo c = {n, nullptr, nullptr, snapshot_id, nullptr, nullptr, SNAP_GOTO, 0};
    int ret = snap_run(&c);
    // The sizes are refreshed before the result is looked at, so this also happens after a failed
    // revert.
    refresh_sizes(bs, n);
    if (ret < 0) {
        // The driver's function takes no errp, so the message is made here from its return value.
        error_setg_errno(errp, -ret, "Failed to load snapshot");
    }
    return ret;
}

// A snapshot is named by its id, its name or both, on a node with a medium.
static int check_medium_and_names(BlockDriverState *bs, const char *snapshot_id, const char *name,
                                  Error **errp)
{
    // The medium is checked first, so callers that get 0 may use bs->drv without a test of their
    // own.
    if (!bs->drv) {
        error_setg(errp, "Device '%s' has no medium", device_name(bs));
        return -ENOMEDIUM;
    }
    if (!snapshot_id && !name) {
        error_setg(errp, "snapshot_id and name are both NULL");
        return -EINVAL;
    }
    return 0;
}

int bdrv_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                         Error **errp)
{
    int ret = check_medium_and_names(bs, snapshot_id, name, errp);
    if (ret < 0) {
        return ret;
    }
    BlockDriverState *n = snapshot_node(bs, has_delete);
    if (!n) {
        // The message names the format of the node the user asked for, not that of a child tried
        // on the way down.
        error_setg(errp, "Block format '%s' used by device '%s' does not support internal "
                         "snapshot deletion",
                   bs->drv->format_name, device_name(bs));
        return -ENOTSUP;
    }
    // errp goes to the driver here, so a failure inside it brings its own message and none is
    // added.
    SnapCo c = {n, nullptr, nullptr, snapshot_id, name, errp, SNAP_DELETE, 0};
    return snap_run(&c);
}

int bdrv_snapshot_list(BlockDriverState *bs, InternalSnapshotInfo **psn_info)
{
    *psn_info = nullptr;
    // The result has been set to null before this check, so callers can pass it to g_free on every
    // path. On success the return value is the number of entries and the array belongs to the
    // caller.
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    BlockDriverState *n = snapshot_node(bs, has_list);
    if (!n) {
        return -ENOTSUP;
    }
    SnapCo c = {n, nullptr, psn_info, nullptr, nullptr, nullptr, SNAP_LIST, 0};
    return snap_run(&c);
}

int bdrv_snapshot_find(BlockDriverState *bs, InternalSnapshotInfo *sn, const char *name)
{
    InternalSnapshotInfo *list = nullptr;
    // A negative count makes the loop below run zero times, so a failed listing is reported as
    // -ENOENT, just like a missing name. If a name occurs twice, the first entry wins.
    int n = bdrv_snapshot_list(bs, &list);
    int ret = -ENOENT;
    for (int i = 0; i < n; i++) {
        if (!strcmp(list[i].name, name)) {
            *sn = list[i];
            ret = 0;
            break;
        }
    }
    // The entry found was copied into sn by value, so the list can be released here.
    g_free(list);
    return ret;
}

// A false result has two meanings: with errp set the list could not be read, without it no entry
// matched. In both cases sn is left untouched.
bool bdrv_snapshot_find_by_id_and_name(BlockDriverState *bs, const char *id, const char *name,
                                       InternalSnapshotInfo *sn, Error **errp)
{
    assert(id || name);
    InternalSnapshotInfo *list = nullptr;
    int n = bdrv_snapshot_list(bs, &list);
    if (n < 0) {
        error_setg_errno(errp, -n, "Failed to get a snapshot list");
        return false;
    }
    bool found = false;
    for (int i = 0; i < n && !found; i++) {
        // A null id or name matches every entry, and when both are given they have to match in the
        // same entry. The assertion above rules out that both are null.
        if ((!id || !strcmp(list[i].id_str, id)) && (!name || !strcmp(list[i].name, name))) {
            *sn = list[i];
            found = true;
        }
    }
    g_free(list);
    return found;
}

int bdrv_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                           Error **errp)
{
    int ret = check_medium_and_names(bs, snapshot_id, name, errp);
    if (ret < 0) {
        return ret;
    }
    // The node itself must be read-only, as the snapshot only takes the place of the active state
    // for reading.
    if (!bs->read_only) {
        error_setg(errp, "Device is not readonly");
        return -EINVAL;
    }
    // There is no fall-back to a child here: the driver of bs itself has to support this.
    if (!bs->drv->bdrv_snapshot_load_tmp) {
        error_setg(errp, "Block format '%s' used by device '%s' does not support temporarily "
                         "loading internal snapshots",
                   bs->drv->format_name, device_name(bs));
        return -ENOTSUP;
    }
    SnapCo c = {bs, nullptr, nullptr, snapshot_id, name, errp, SNAP_LOAD_TMP, 0};
    return snap_run(&c);
}

int bdrv_snapshot_load_tmp_by_id_or_name(BlockDriverState *bs, const char *id_or_name,
                                         Error **errp)
{
    Error *local_err = nullptr;
    // The text is tried as an id first, so if it is the id of one snapshot and the name of
    // another, the id wins.
    int ret = bdrv_snapshot_load_tmp(bs, id_or_name, nullptr, &local_err);
    // -EINVAL is retried as well as -ENOENT. On a writable node both tries fail with -EINVAL, and
    // the caller sees the second message.
    if (ret == -ENOENT || ret == -EINVAL) {
        error_free(local_err);
        // An error pointer has to be null before it is handed out again, so the first error is
        // freed and cleared.
        local_err = nullptr;
        ret = bdrv_snapshot_load_tmp(bs, nullptr, id_or_name, &local_err);
    }
    error_propagate(errp, local_err);
    return ret;
}

// As SnapCo does for snapshots, this takes one transfer into the callback and its result back.
// save chooses the direction.
typedef struct VmstateCo {
    BlockDriverState *bs;
    YAVOIOVector qiov;
    int64_t pos;
    bool save;
    int ret;
} VmstateCo;

static int vmstate_rw(BlockDriverState *bs, uint8_t *buf, int64_t pos, int64_t size, bool save)
{
    BlockDriverState *n = bs;
    // This is the walk of snapshot_node written out, because the test depends on save and a plain
    // function pointer can't carry that along.
    while (n && n->drv && !(save ? n->drv->bdrv_co_save_vmstate : n->drv->bdrv_co_load_vmstate)) {
        n = fallback_bs(n);
    }
    if (!n || !n->drv) {
        return -ENOTSUP;
    }
    // The check is on the node that would store the data, and loading from a read-only node stays
    // possible.
    if (save && n->read_only) {
        return -EPERM;
    }
    VmstateCo c = {n, {}, pos, save, 0};
    // The drivers take a vector, so the single buffer is wrapped in one with a single element.
    yavo_iovec_init(&c.qiov, 1);
    yavo_iovec_add(&c.qiov, buf, (size_t)size);
    bool done = false;
    // Counting the transfer as in flight makes a drain of the node wait for it. The count has to
    // be taken back on the one path that leads out below.
    bdrv_inc_in_flight(n);
    bdrv_run_co_in(n,
        [](void *o) {
            VmstateCo *c = (VmstateCo *)o;
            const BlockNodeDriver *drv = c->bs->drv;
            c->ret = c->save ? drv->bdrv_co_save_vmstate(c->bs, &c->qiov, c->pos)
                             : drv->bdrv_co_load_vmstate(c->bs, &c->qiov, c->pos);
        },
        &c, &done);
    bdrv_dec_in_flight(n);
    yavo_iovec_destroy(&c.qiov);
    return c.ret;
}

int bdrv_save_vmstate(BlockDriverState *bs, const uint8_t *buf, int64_t pos, int64_t size)
{
    // The cast drops const because vmstate_rw shares one buffer parameter with loading, which
    // fills it.
    return vmstate_rw(bs, (uint8_t *)buf, pos, size, true);
}

int bdrv_load_vmstate(BlockDriverState *bs, uint8_t *buf, int64_t pos, int64_t size)
{
    return vmstate_rw(bs, buf, pos, size, false);
}

// ---------------------------------------------------------------------------
// All drives

static bool snapshots_include(BlockDriverState *bs)
{
    // Without a list of devices, read-only and empty nodes are passed over silently instead of
    // making the operation fail.
    if (!bs->drv || bs->read_only) {
        return false;
    }
    // Roots of backends and nodes without parents; not nodes below others.
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        // A link whose parent field is set comes from another node. Links from backends leave it
        // null and don't exclude the node.
        if (c->parent) {
            return false;
        }
    }
    return true;
}

// The nodes an all-drives operation works on, each with a reference.
static int snapshot_devices(bool has_devices, strList *devices, GList **out, Error **errp)
{
    GList *list = nullptr;
    if (has_devices) {
        // A list that was given but is empty is an error, unlike no list at all, which means all
        // drives.
        if (!devices) {
            error_setg(errp, "At least one device is required for snapshot");
            return -1;
        }
        // Named nodes keep the order of the list, and one named twice is entered twice. Only the
        // other branch filters duplicates.
        for (strList *d = devices; d; d = d->next) {
            BlockDriverState *bs = bdrv_find_node(d->value);
            if (!bs) {
                error_setg(errp, "No block device node '%s'", d->value);
                // The references taken for the names before this one are dropped again, and out is
                // not set.
                g_list_free_full(list, (GDestroyNotify)bdrv_unref);
                return -1;
            }
            bdrv_ref(bs);
            list = g_list_append(list, bs);
        }
    } else {
        for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
            BlockDriverState *bs = blk_bs(blk);
            // Two backends may share a node, which must be entered only once or it would be
            // snapshotted twice.
            if (bs && !g_list_find(list, bs)) {
                bdrv_ref(bs);
                list = g_list_append(list, bs);
            }
        }
        for (BlockDriverState *bs = bdrv_next_monitor_owned(nullptr); bs;
             bs = bdrv_next_monitor_owned(bs)) {
            // Nodes of the monitor count only when nothing uses them. Those below a backend were
            // collected above, and those below another node are left to that node.
            if (!bs->parents && !g_list_find(list, bs)) {
                bdrv_ref(bs);
                list = g_list_append(list, bs);
            }
        }
    }
    *out = list;
    return 0;
}

static bool participates(BlockDriverState *bs, bool has_devices)
{
    // Naming a device overrides the filter: a read-only node that would be skipped among all
    // drives then takes part.
    return has_devices || snapshots_include(bs);
}

// Runs FN on every node that takes part in a snapshot of the chosen
// devices, in order, until one returns non-zero; returns that value, 0 when
// all returned 0, or -1 when the devices cannot be found.
template <typename Fn>
static int for_each_participant(bool has_devices, strList *devices, Error **errp, Fn fn)
{
    GList *list;
    if (snapshot_devices(has_devices, devices, &list, errp) < 0) {
        return -1;
    }
    int ret = 0;
    // Nothing is undone when fn stops the loop, so nodes handled earlier keep their change.
    for (GList *l = list; l && ret == 0; l = l->next) {
        BlockDriverState *bs = (BlockDriverState *)l->data;
        if (participates(bs, has_devices)) {
            ret = fn(bs);
        }
    }
    // The references keep the nodes alive while fn runs, and they are dropped on success and
    // failure alike.
    g_list_free_full(list, (GDestroyNotify)bdrv_unref);
    return ret;
}

bool bdrv_all_can_snapshot(bool has_devices, strList *devices, Error **errp)
{
    return for_each_participant(has_devices, devices, errp, [&](BlockDriverState *bs) {
               // A read-only node named in the list fails here, since it takes part and
               // bdrv_can_snapshot refuses it. Without a list it is never asked.
               if (!bdrv_can_snapshot(bs)) {
                   error_setg(errp, "Device '%s' is writable but does not support snapshots",
                              device_name(bs));
                   return -1;
               }
               return 0;
           }) == 0;
}

int bdrv_all_has_snapshot(const char *name, bool has_devices, strList *devices, Error **errp)
{
    // 1 marks a node that lacks the snapshot.
    int r = for_each_participant(has_devices, devices, errp, [&](BlockDriverState *bs) {
        InternalSnapshotInfo sn;
        return bdrv_snapshot_find(bs, &sn, name) < 0 ? 1 : 0;
    });
    // The loop's value is turned round: 1, meaning some node lacks the snapshot, becomes 0, and 0
    // becomes 1. With no node taking part the loop returns 0 and the answer is therefore 1.
    return r < 0 ? -1 : r == 1 ? 0 : 1;
}

// The loop is written out instead of using for_each_participant, because vm_state_bs gets its
// snapshot even when the filter would skip it.
int bdrv_all_create_snapshot(InternalSnapshotInfo *sn, BlockDriverState *vm_state_bs,
                             uint64_t vm_state_size, bool has_devices, strList *devices,
                             Error **errp)
{
    GList *list;
    if (snapshot_devices(has_devices, devices, &list, errp) < 0) {
        return -1;
    }
    int ret = 0;
    for (GList *l = list; l && ret == 0; l = l->next) {
        BlockDriverState *bs = (BlockDriverState *)l->data;
        int r;
        if (bs == vm_state_bs) {
            // sn is shared by all nodes and changed on the way, so the size has to be set before
            // each creation. Only the node holding the machine state records a size other than 0.
            sn->vm_state_size = vm_state_size;
            r = bdrv_snapshot_create(bs, sn);
        } else if (participates(bs, has_devices)) {
            sn->vm_state_size = 0;
            r = bdrv_snapshot_create(bs, sn);
        } else {
            continue;
        }
        // The first failure ends the loop through ret, and snapshots already created on earlier
        // nodes remain.
        if (r < 0) {
            error_setg(errp, "Could not create snapshot '%s' on '%s'", sn->name, device_name(bs));
            ret = -1;
        }
    }
    g_list_free_full(list, (GDestroyNotify)bdrv_unref);
    return ret;
}

int bdrv_all_goto_snapshot(const char *name, bool has_devices, strList *devices, Error **errp)
{
    return for_each_participant(has_devices, devices, errp, [&](BlockDriverState *bs) {
        Error *local_err = nullptr;
        // The name is passed where bdrv_snapshot_goto takes its snapshot_id, so it is up to the
        // driver to match it. Nodes before a failing one have already been reverted.
        if (bdrv_snapshot_goto(bs, name, &local_err) < 0) {
            error_propagate_prepend(errp, local_err, "Could not load snapshot '%s' on '%s': ",
                                    name, device_name(bs));
            return -1;
        }
        return 0;
    });
}

int bdrv_all_delete_snapshot(const char *name, bool has_devices, strList *devices, Error **errp)
{
    return for_each_participant(has_devices, devices, errp, [&](BlockDriverState *bs) {
        InternalSnapshotInfo sn;
        // A node without the snapshot counts as done, so a snapshot present on only some of the
        // drives can still be deleted.
        if (bdrv_snapshot_find(bs, &sn, name) < 0) {
            return 0;
        }
        Error *local_err = nullptr;
        // Both id and name come from the entry just found, which keeps another snapshot with the
        // same name from being taken instead.
        int ret = bdrv_snapshot_delete(bs, sn.id_str, sn.name, &local_err);
        if (ret < 0) {
            error_propagate_prepend(errp, local_err, "Could not delete snapshot '%s' on '%s': ",
                                    name, device_name(bs));
        }
        return ret;
    });
}

BlockDriverState *bdrv_all_find_vmstate_bs(const char *vmstate_bs, bool has_devices,
                                           strList *devices, Error **errp)
{
    GList *list;
    if (snapshot_devices(has_devices, devices, &list, errp) < 0) {
        return nullptr;
    }
    BlockDriverState *found = nullptr;
    // This tells a node that was found but is unsuitable from one that is absent. The first has
    // already set errp, and setting it again below would be wrong.
    bool named_seen = false;
    for (GList *l = list; l; l = l->next) {
        BlockDriverState *bs = (BlockDriverState *)l->data;
        bool suitable = participates(bs, has_devices) && bdrv_can_snapshot(bs);
        if (vmstate_bs) {
            // The comparison is with the node name only, so the name of a drive's backend does not
            // match here.
            if (!strcmp(bs->node_name, vmstate_bs)) {
                named_seen = true;
                if (suitable) {
                    found = bs;
                } else {
                    error_setg(errp, "vmstate block device '%s' does not support snapshots",
                               vmstate_bs);
                }
                break;
            }
        } else if (suitable) {
            // Without a name the first suitable node in list order is taken, which for all drives
            // means backends come before nodes of the monitor.
            found = bs;
            break;
        }
    }
    if (!found && !named_seen) {
        if (vmstate_bs) {
            error_setg(errp, "vmstate block device '%s' does not exist", vmstate_bs);
        } else {
            error_setg(errp, "no block device can store vmstate for snapshot");
        }
    }
    // The list's references go away here, the one on the found node included, so the returned
    // pointer carries no reference for the caller.
    g_list_free_full(list, (GDestroyNotify)bdrv_unref);
    return found;
}
