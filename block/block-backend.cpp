// Block backends.
#include "block/block-backend.h"

#include <assert.h>
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/accounting.h"
#include "block/activation.h"
#include "block/backing-chain.h"
#include "block/block_int.h"
#include "block/drive.h"
#include "block/graph-lock.h"
#include "block/node-context.h"
#include "block/options.h"
#include "block/snapshot.h"
#include "block/throttle-groups.h"
#include "util/aio-wait.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/notify.h"
#include "util/error.h"
#include "util/transactions.h"
#include "hw/core/ydev.h"
#include "yapi/yapi-events-block-core.h"
#include "yapi/yapi-events-block.h"

// The user's end of a block node: it holds at most one node through its root link, and its
// permissions, I/O limits, error policy and device callbacks outlive any medium. Requests count in
// in_flight until they complete. While the root is drained, quiesce_counter is above 0 and new
// device requests park in queued_requests. These counters are changed with atomic operations, as
// several threads may use them.
struct BlockBackend {
    char *name;  // monitor name, set while in monitor_block_backends
    // Null while no medium is inserted. The link's address is also how graph callbacks find the
    // backend again, see blk_by_root_link().
    BdrvChild *root;
    // At zero blk_unref() frees the backend; an attached device holds one of the references.
    int refcnt;
    DriveInfo *legacy_dinfo;  // owned
    // What the backend asks of its root and, below, what it lets others do. Kept apart from the
    // link, so that the same pair applies to the next node inserted.
    uint64_t perm;
    uint64_t shared_perm;
    BlockBackendPublic public_;  // throttle-group membership
    BlockAcctStats stats;
    // Where the backend runs while it has no root, and what users see.
    AioContext *ctx;
    // A move of the root node asked by someone else may move the backend.
    bool allow_aio_context_change;
    GSList *aio_notifiers;  // of BlkAioNotifier, newest first

    // The guest device and its callbacks.
    DeviceState *dev;
    // May be null, and so may each callback in it; both are checked before a call.
    const BlockDevOps *dev_ops;
    void *dev_opaque;
    unsigned quiesce_counter;  // drained sections of the root node
    BlockdevOnError on_read_error;
    BlockdevOnError on_write_error;
    bool iostatus_enabled;
    BlockDeviceIoStatus iostatus;
    // While false, blk_write_flags() adds FUA to writes and zero writes.
    bool enable_write_cache;
    BlockBackendRootState root_state;  // for a medium inserted later

    // Requests (and completions of asynchronous ones) on their way; a
    // drain of the root waits for them.
    unsigned in_flight;
    // Device requests opened with blk_co_start_request and not yet ended.
    unsigned start_request_count;
    // Requests of the guest device that arrived while the root is
    // drained wait here (not counted in flight) until the section ends.
    YavoMutex queued_requests_lock;
    CoQueue queued_requests;
    bool disable_request_queuing;
    // Requests may reach past the end of the medium (image creation).
    bool allow_write_beyond_eof;
    NotifierList remove_bs_notifiers;  // told before the root goes
    // Inactivation may release even the write permission of an unnamed
    // backend without a device.
    bool force_allow_inactivate;
};

// A callback pair registered on the backend, not on a node: it is put on each new root and taken
// off the old one, so its user registers once however often the medium changes.
typedef struct BlkAioNotifier {
    BdrvAioAttachedFn *attached;
    BdrvAioDetachFn *detach;
    void *opaque;
} BlkAioNotifier;

// Every backend, in creation order, and the named ones, in naming order.
static GList *block_backends;
static GList *monitor_block_backends;

static const char *blk_dev_event_id(BlockBackend *blk);

// One step of both walks: null starts at the head, and null comes back after the last entry. A
// backend that has left the list also ends the walk. Each step searches the list from its head.
static BlockBackend *blk_list_next(GList *list, BlockBackend *blk)
{
    GList *l = blk ? g_list_find(list, blk) : list;
    if (blk && l) {
        l = l->next;
    }
    return l ? (BlockBackend *)l->data : nullptr;
}

// Walks every backend, named or not. No reference is taken, so blk must still be alive when it is
// passed back in.
BlockBackend *blk_all_next(BlockBackend *blk)
{
    return blk_list_next(block_backends, blk);
}

// Walks just the backends that have a monitor name.
BlockBackend *blk_next(BlockBackend *blk)
{
    return blk_list_next(monitor_block_backends, blk);
}

// Gives the backend its name and its place on the named list; the two are set and cleared
// together. Backends and nodes share one name space, so the name has to be well formed and free
// among both. On failure nothing has changed.
bool monitor_add_blk(BlockBackend *blk, const char *name, Error **errp)
{
    assert(!blk->name);
    assert(name && name[0]);
    if (!id_wellformed(name)) {
        error_setg(errp, "Invalid device name");
        return false;
    }
    if (blk_by_name(name)) {
        error_setg(errp, "Device with id '%s' already exists", name);
        return false;
    }
    if (bdrv_find_node(name)) {
        error_setg(errp, "Device name '%s' conflicts with an existing node name", name);
        return false;
    }
    blk->name = g_strdup(name);
    monitor_block_backends = g_list_append(monitor_block_backends, blk);
    return true;
}

// Undoes monitor_add_blk() and does nothing for an unnamed backend. It has to come before the last
// blk_unref(), which asserts that the name is gone. The reference count is not touched.
void monitor_remove_blk(BlockBackend *blk)
{
    if (!blk->name) {
        return;
    }
    monitor_block_backends = g_list_remove(monitor_block_backends, blk);
    g_free(blk->name);
    blk->name = nullptr;
}

// Entries need no check for a null name, since a backend is on this list exactly while it has one.
BlockBackend *blk_by_name(const char *name)
{
    assert(name);
    for (GList *l = monitor_block_backends; l; l = l->next) {
        BlockBackend *blk = (BlockBackend *)l->data;
        if (!strcmp(blk->name, name)) {
            return blk;
        }
    }
    return nullptr;
}

// Gives an empty string, not null, for an unnamed backend, which is why callers test the first
// character.
const char *blk_name(const BlockBackend *blk)
{
    return blk->name ? blk->name : "";
}

// Searches all backends, because a device may sit on one that the monitor has not named.
BlockBackend *blk_by_dev(DeviceState *dev)
{
    assert(dev);
    for (GList *l = block_backends; l; l = l->next) {
        BlockBackend *blk = (BlockBackend *)l->data;
        if (blk->dev == dev) {
            return blk;
        }
    }
    return nullptr;
}

DriveInfo *blk_legacy_dinfo(const BlockBackend *blk)
{
    return blk->legacy_dinfo;
}

// The backend takes dinfo over and deletes it with the last blk_unref(). A second one may not
// replace the first, which would be lost.
void blk_set_legacy_dinfo(BlockBackend *blk, DriveInfo *dinfo)
{
    assert(!blk->legacy_dinfo);
    blk->legacy_dinfo = dinfo;
}

// The caller must know that a named backend carries dinfo: finding none is a program error and
// aborts instead of giving null.
BlockBackend *blk_by_legacy_dinfo(DriveInfo *dinfo)
{
    for (GList *l = monitor_block_backends; l; l = l->next) {
        BlockBackend *blk = (BlockBackend *)l->data;
        if (blk->legacy_dinfo == dinfo) {
            return blk;
        }
    }
    abort();
}

// Only a live backend can gain a reference; a count that has reached zero cannot be revived.
void blk_ref(BlockBackend *blk)
{
    assert(blk->refcnt > 0);
    blk->refcnt++;
}

int blk_get_refcnt(BlockBackend *blk)
{
    return blk ? blk->refcnt : 0;
}

BdrvChild *blk_root(BlockBackend *blk)
{
    return blk->root;
}

// The backend whose root link comes first among the node's parents.
static BlockBackend *bdrv_first_blk(BlockDriverState *bs)
{
    // A link that has a parent node is no backend's root, so the search through the backend list
    // is spared for it.
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        BlockBackend *blk = c->parent ? nullptr : blk_by_root_link(c);
        if (blk) {
            return blk;
        }
    }
    return nullptr;
}

bool bdrv_has_blk(BlockDriverState *bs)
{
    return bdrv_first_blk(bs) != nullptr;
}

// True if every parent link is a backend's root, which includes a node without parents. One parent
// node, or a link of some other owner, makes it false.
bool bdrv_is_root_node(BlockDriverState *bs)
{
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        if (c->parent || !blk_by_root_link(c)) {
            return false;
        }
    }
    return true;
}

// Starts a walk over the top-level nodes: first the roots of backends, then the monitor's own
// nodes that no backend uses. The iterator holds references between steps, so a caller that stops
// before null must call bdrv_next_cleanup().
BlockDriverState *bdrv_first(BdrvNextIterator *it)
{
    *it = BdrvNextIterator{};
    it->phase = BdrvNextIterator::BDRV_NEXT_BACKEND_ROOTS;
    return bdrv_next(it);
}

// Takes the references of the new position before it drops those of the old one, so the node
// returned stays valid until the next call. Runs in the main loop's context only.
BlockDriverState *bdrv_next(BdrvNextIterator *it)
{
    assert(yavo_get_current_aio_context() == yavo_get_aio_context());
    BlockDriverState *old_bs = it->bs;
    BlockDriverState *bs = nullptr;
    if (it->phase == BdrvNextIterator::BDRV_NEXT_BACKEND_ROOTS) {
        // A node that several backends share comes with its first one.
        BlockBackend *old_blk = it->blk;
        do {
            // Backends without a medium are passed over, and so is one that is not the first on
            // its node. If A and B share a node, it is returned when the walk reaches the one that
            // bdrv_first_blk() picks and skipped at the other.
            it->blk = blk_all_next(it->blk);
            bs = it->blk ? blk_bs(it->blk) : nullptr;
        } while (it->blk && (!bs || bdrv_first_blk(bs) != it->blk));
        if (it->blk) {
            blk_ref(it->blk);
        }
        blk_unref(old_blk);
        if (bs) {
            bdrv_ref(bs);
            bdrv_unref(old_bs);
            it->bs = bs;
            return bs;
        }
        // No backend is left. The second walk starts from null, while old_bs keeps the last node
        // of the first phase until it is released below.
        it->phase = BdrvNextIterator::BDRV_NEXT_MONITOR_OWNED;
        it->bs = nullptr;
    }
    // Then the nodes the monitor owns that no backend has as its root
    // (those came above).
    do {
        it->bs = bdrv_next_monitor_owned(it->bs);
        bs = it->bs;
    } while (bs && bdrv_has_blk(bs));
    if (bs) {
        bdrv_ref(bs);
    }
    // At the end of the walk this releases the last node, and both pointers of the iterator are
    // null: nothing remains to clean up.
    bdrv_unref(old_bs);
    return bs;
}

// Ends a walk early by dropping what the iterator holds. In the second phase that is the node
// alone, since the last backend was released on the change of phase.
void bdrv_next_cleanup(BdrvNextIterator *it)
{
    assert(yavo_get_current_aio_context() == yavo_get_aio_context());
    bdrv_unref(it->bs);
    if (it->phase == BdrvNextIterator::BDRV_NEXT_BACKEND_ROOTS) {
        blk_unref(it->blk);
    }
    *it = BdrvNextIterator{};
}

// Creates a backend without a root, holding one reference that belongs to the caller. It is on the
// list of all backends at once but has no name until monitor_add_blk(). It starts in the main
// loop's context, reports read errors, stops on writes that run out of space and has the write
// cache on.
BlockBackend *blk_new(uint64_t perm, uint64_t shared_perm)
{
    BlockBackend *blk = g_new0(BlockBackend, 1);
    block_backends = g_list_append(block_backends, blk);
    blk->refcnt = 1;
    blk->ctx = yavo_get_aio_context();
    block_acct_init(&blk->stats);
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    // A first guess from the permissions; blk_update_root_state() replaces it with the flags of a
    // real node.
    blk->root_state.open_flags = (perm & BLK_PERM_WRITE) ? BDRV_O_RDWR : 0;
    blk->on_read_error = BLOCKDEV_ON_ERROR_REPORT;
    blk->on_write_error = BLOCKDEV_ON_ERROR_ENOSPC;
    blk->enable_write_cache = true;
    yavo_mutex_init(&blk->queued_requests_lock);
    yavo_co_queue_init(&blk->queued_requests);
    notifier_list_init(&blk->remove_bs_notifiers);
    return blk;
}

// Opens a node and puts a new backend on it. The flags decide the permissions: BDRV_O_RDWR gives
// consistent read and write, BDRV_O_NO_IO leaves out both, and BDRV_O_RESIZE adds resize in either
// case. On failure the result is null and no backend remains.
BlockBackend *blk_new_open(const char *filename, YDict *options, int flags, Error **errp)
{
    uint64_t perm = 0;
    if (!(flags & BDRV_O_NO_IO)) {
        perm = BLK_PERM_CONSISTENT_READ;
        if (flags & BDRV_O_RDWR) {
            perm |= BLK_PERM_WRITE;
        }
    }
    if (flags & BDRV_O_RESIZE) {
        perm |= BLK_PERM_RESIZE;
    }
    uint64_t shared = (flags & BDRV_O_NO_SHARE)
                          ? (uint64_t)(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED)
                          : (uint64_t)BLK_PERM_ALL;
    BlockDriverState *bs = bdrv_open(filename, options, flags, errp);
    if (!bs) {
        return nullptr;
    }
    if ((bs->open_flags & BDRV_O_AUTO_RDONLY) && bdrv_is_read_only(bs)) {
        perm &= ~(uint64_t)BLK_PERM_WRITE;  // the image could only be opened read-only
    }
    // In the node's context: the open may have moved it.
    BlockBackend *blk = blk_new(perm, shared);
    blk->ctx = bdrv_get_aio_context(bs);
    int ret = blk_insert_bs(blk, bs, errp);
    // Drops the reference that came from bdrv_open(): after a successful insertion the root link
    // holds the node, after a failed one this lets it go.
    bdrv_unref(bs);
    if (ret < 0) {
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

// Like blk_new_open(), for a node that already exists; the caller keeps its own reference.
// Starting in the node's context spares blk_insert_bs() the context change.
BlockBackend *blk_new_with_bs(BlockDriverState *bs, uint64_t perm, uint64_t shared_perm,
                              Error **errp)
{
    BlockBackend *blk = blk_new(perm, shared_perm);
    blk->ctx = bdrv_get_aio_context(bs);
    if (blk_insert_bs(blk, bs, errp) < 0) {
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

// Whether a move of the root node, asked by someone else, may take the
// backend along: a backend without a name or with a guest device refuses.
static bool blk_may_change_aio_context(BlockBackend *blk, Error **errp)
{
    if (!blk->allow_aio_context_change && (!blk_name(blk)[0] || blk->dev)) {
        error_setg(errp, "Cannot change iothread of active block backend");
        return false;
    }
    return true;
}

// Sets the context and takes an active throttle-group member along, since the member is attached
// to one context at a time. Without a group, or with the member already there, only ctx is stored.
static void blk_set_ctx_and_throttle(BlockBackend *blk, AioContext *ctx)
{
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    if (tgm->throttle_state && tgm->aio_context != ctx) {
        throttle_group_detach_aio_context(tgm);
        throttle_group_attach_aio_context(tgm, ctx);
    }
    blk->ctx = ctx;
}

// Makes bs the root of an empty backend. Returns 0, -EBUSY if there is a root already, or -EPERM
// if the two contexts cannot be joined or the root link is refused.
int blk_insert_bs(BlockBackend *blk, BlockDriverState *bs, Error **errp)
{
    if (blk->root) {
        error_setg(errp, "The backend already has a root node");
        return -EBUSY;
    }
    // One context for both: the node (and what is connected to it) comes
    // into the backend's, or else the backend goes into the node's.
    if (bdrv_get_aio_context(bs) != blk->ctx) {
        // Held back for now: it is reported only if the backend cannot move either, and dropped if
        // moving the backend solves the matter.
        Error *first = nullptr;
        if (bdrv_try_change_aio_context(bs, blk->ctx, nullptr, &first) < 0) {
            if (!blk_may_change_aio_context(blk, nullptr)) {
                error_propagate(errp, first);
                return -EPERM;
            }
            error_free(first);
            blk_set_ctx_and_throttle(blk, bdrv_get_aio_context(bs));
        }
    }
    blk->root = bdrv_root_attach(bs, "root", nullptr, blk->perm, blk->shared_perm, errp);
    if (!blk->root) {
        return -EPERM;
    }
    // Pairs registered while there was no medium, or kept from the one before, take effect on this
    // node now.
    for (GSList *l = blk->aio_notifiers; l; l = l->next) {
        BlkAioNotifier *n = (BlkAioNotifier *)l->data;
        bdrv_add_aio_context_notifier(bs, n->attached, n->detach, n->opaque);
    }
    // Needed even if the contexts agreed from the start: blk_remove_bs() may have left the
    // throttle member in the main loop, and this brings it to the node.
    blk_set_ctx_and_throttle(blk, bdrv_get_aio_context(bs));
    return 0;
}

// ---------------------------------------------------------------------------
// Event-loop contexts

AioContext *blk_get_aio_context(BlockBackend *blk)
{
    // A null backend is allowed and stands for the main loop's context.
    return blk ? blk->ctx : yavo_get_aio_context();
}

void blk_set_allow_aio_context_change(BlockBackend *blk, bool allow)
{
    blk->allow_aio_context_change = allow;
}

// Moves the backend and its root node to new_ctx. The backend is a parent of that node, so the
// change comes back to it through blk_root_change_aio_ctx(), where one with a device would refuse.
// The allowance is therefore raised for the call and put back whether or not it succeeds.
int blk_set_aio_context(BlockBackend *blk, AioContext *new_ctx, Error **errp)
{
    if (!blk->root) {
        // There is no node to agree with; blk_insert_bs() will try to bring the next one into this
        // context.
        blk->ctx = new_ctx;
        return 0;
    }
    BlockDriverState *bs = blk->root->bs;
    // Keeps the node alive for the length of the change, whatever happens to the root link.
    bdrv_ref(bs);
    bool old_allow = blk->allow_aio_context_change;
    blk->allow_aio_context_change = true;
    int ret = bdrv_try_change_aio_context(bs, new_ctx, nullptr, errp);
    blk->allow_aio_context_change = old_allow;
    bdrv_unref(bs);
    return ret;
}

// What remains to be done to the backend once the whole graph has agreed to a context change;
// freed by the transaction's clean step.
typedef struct BlkSetContextAction {
    BlockBackend *blk;
    AioContext *new_ctx;
} BlkSetContextAction;

// Runs only on commit. A refusal anywhere in the graph thus leaves the backend in its old context
// with nothing to undo, which is why the action has no abort step.
static void blk_root_set_aio_ctx_commit(void *opaque)
{
    BlkSetContextAction *a = (BlkSetContextAction *)opaque;
    blk_set_ctx_and_throttle(a->blk, a->new_ctx);
}

static TransactionActionDrv set_blk_root_context = {
    .abort = nullptr,
    .commit = blk_root_set_aio_ctx_commit,
    .clean = g_free,
};

// The backend's vote when its root node is to change context: it refuses at once, or queues its
// own change for the commit. The walk does not go on past a backend, so visited is not used.
bool blk_root_change_aio_ctx(BdrvChild *root, AioContext *ctx, GHashTable *visited,
                             Transaction *tran, Error **errp)
{
    BlockBackend *blk = blk_by_root_link(root);
    assert(blk);
    if (!blk_may_change_aio_context(blk, errp)) {
        return false;
    }
    BlkSetContextAction *a = g_new0(BlkSetContextAction, 1);
    a->blk = blk;
    a->new_ctx = ctx;
    tran_add(tran, &set_blk_root_context, a);
    return true;
}

// Registers the pair on the backend and, if there is a root, on its node at once; otherwise it
// waits for blk_insert_bs().
void blk_add_aio_context_notifier(BlockBackend *blk, BdrvAioAttachedFn *attached,
                                  BdrvAioDetachFn *detach, void *opaque)
{
    BlkAioNotifier *n = g_new0(BlkAioNotifier, 1);
    n->attached = attached;
    n->detach = detach;
    n->opaque = opaque;
    blk->aio_notifiers = g_slist_prepend(blk->aio_notifiers, n);
    if (blk->root) {
        bdrv_add_aio_context_notifier(blk->root->bs, attached, detach, opaque);
    }
}

// All three values must equal those given at registration. Each pair has to be removed before the
// last blk_unref(), which asserts that the list is empty.
void blk_remove_aio_context_notifier(BlockBackend *blk, BdrvAioAttachedFn *attached,
                                     BdrvAioDetachFn *detach, void *opaque)
{
    if (blk->root) {
        bdrv_remove_aio_context_notifier(blk->root->bs, attached, detach, opaque);
    }
    for (GSList *l = blk->aio_notifiers; l; l = l->next) {
        BlkAioNotifier *n = (BlkAioNotifier *)l->data;
        if (n->attached == attached && n->detach == detach && n->opaque == opaque) {
            blk->aio_notifiers = g_slist_delete_link(blk->aio_notifiers, l);
            g_free(n);
            return;
        }
    }
    // Removing what was never added is a caller's fault.
    abort();
}

void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm)
{
    *perm = blk->perm;
    *shared_perm = blk->shared_perm;
}

// Changes what the backend may do and what it lets others do. Its own copy is updated only after
// the root link has accepted the pair, so a failure leaves the old values in both places. Without
// a root the pair is just kept for the next insertion.
int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp)
{
    if (blk->root && bdrv_child_perm_parked(blk->root)) {
        // The node is inactive: the permissions apply on activation.
        bdrv_child_park_perm(blk->root, perm, shared_perm);
    } else if (blk->root) {
        int ret = bdrv_child_try_set_perm(blk->root, perm, shared_perm, errp);
        if (ret < 0) {
            return ret;
        }
    }
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    return 0;
}

// Lifts the backend's I/O limits until blk_throttle_end(), letting every
// request held back by throttling run at once, and waits for them.
static void blk_throttle_begin(BlockBackend *blk)
{
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    if (!tgm->throttle_state) {
        return;
    }
    // The old value comes back, so only the step from 0 to 1 restarts the waiting requests; a
    // nested section finds the limits lifted already.
    if (__atomic_fetch_add(&tgm->io_limits_disabled, 1u, __ATOMIC_SEQ_CST) == 0) {
        throttle_group_restart_tgm(tgm);
    }
    // The third condition covers a restart that has been set off but has not ended, which the two
    // request counts need not show.
    AIO_WAIT_WHILE_POLL(tgm->aio_context,
                        __atomic_load_n(&tgm->pending_reqs[THROTTLE_READ], __ATOMIC_SEQ_CST) ||
                            __atomic_load_n(&tgm->pending_reqs[THROTTLE_WRITE], __ATOMIC_SEQ_CST) ||
                            __atomic_load_n(&tgm->restart_pending, __ATOMIC_SEQ_CST));
}

// Leaves one level of blk_throttle_begin(); the limits apply again when the count is back at 0. It
// has to run while the backend is still in its group, since without throttle_state the count would
// stay raised.
static void blk_throttle_end(BlockBackend *blk)
{
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    if (tgm->throttle_state) {
        assert(tgm->io_limits_disabled > 0);
        __atomic_fetch_sub(&tgm->io_limits_disabled, 1u, __ATOMIC_SEQ_CST);
    }
}

// Maps a root link back to its backend, or gives null if the link belongs to something else. The
// link itself must not be null, because a backend without a medium would match it.
BlockBackend *blk_by_root_link(BdrvChild *root)
{
    for (GList *l = block_backends; l; l = l->next) {
        BlockBackend *blk = (BlockBackend *)l->data;
        if (blk->root == root) {
            return blk;
        }
    }
    return nullptr;
}

// A drain of the root node lets the requests held by the I/O limits run at
// once; the drain's poll then waits for them (they count in flight on the
// node), never for the group's timers.
void blk_root_drained_begin(BdrvChild *root)
{
    BlockBackend *blk = blk_by_root_link(root);
    // Requests of other threads read the count to decide whether to wait.
    if (blk && __atomic_fetch_add(&blk->quiesce_counter, 1u, __ATOMIC_SEQ_CST) == 0 &&
        blk->dev_ops && blk->dev_ops->drained_begin) {
        // The device is told once, on the step from 0 to 1; nested drains only raise the count.
        blk->dev_ops->drained_begin(blk->dev_opaque);
    }
    ThrottleGroupMember *tgm = blk ? &blk->public_.throttle_group_member : nullptr;
    if (tgm && tgm->throttle_state &&
        __atomic_fetch_add(&tgm->io_limits_disabled, 1u, __ATOMIC_SEQ_CST) == 0) {
        throttle_group_restart_tgm(tgm);
    }
}

// The reverse of blk_root_drained_begin(). The throttle count goes down first, so that the parked
// requests let go at the end meet the limits again; the device is told before they run.
void blk_root_drained_end(BdrvChild *root)
{
    BlockBackend *blk = blk_by_root_link(root);
    ThrottleGroupMember *tgm = blk ? &blk->public_.throttle_group_member : nullptr;
    if (tgm && tgm->throttle_state) {
        assert(tgm->io_limits_disabled > 0);
        __atomic_fetch_sub(&tgm->io_limits_disabled, 1u, __ATOMIC_SEQ_CST);
    }
    if (blk && blk->quiesce_counter > 0 &&
        __atomic_sub_fetch(&blk->quiesce_counter, 1u, __ATOMIC_SEQ_CST) == 0) {
        if (blk->dev_ops && blk->dev_ops->drained_end) {
            blk->dev_ops->drained_end(blk->dev_opaque);
        }
        // Parked requests go on in the order in which they arrived, each
        // counted in flight again before it runs.
        YavoLockable lock = yavo_make_lockable(&blk->queued_requests_lock);
        // The quiesce count is already 0. A request checks it and joins the queue under this same
        // lock, so one that saw it above 0 is on the queue by now, and a later one sees 0 and does
        // not park. None is left behind.
        yavo_mutex_lock(&blk->queued_requests_lock);
        while (!yavo_co_queue_empty(&blk->queued_requests)) {
            blk_inc_in_flight(blk);
            yavo_co_enter_next_impl(&blk->queued_requests, &lock);
        }
        yavo_mutex_unlock(&blk->queued_requests_lock);
    }
}

// Words for error messages, to be freed by the caller: the monitor name, else the device's id or
// path, else a fixed phrase. Null if the link is not a backend's.
char *blk_root_get_parent_desc(BdrvChild *root)
{
    BlockBackend *blk = blk_by_root_link(root);
    if (!blk) {
        return nullptr;
    }
    if (*blk_name(blk)) {
        return g_strdup_printf("block device '%s'", blk_name(blk));
    }
    const char *dev = blk_dev_event_id(blk);
    if (*dev) {
        return g_strdup_printf("block device '%s'", dev);
    }
    return g_strdup("an unnamed block device");
}

// True tells the drain to keep waiting, because the device has work left or a request is in
// flight. Parked requests have taken themselves out of in_flight and so do not hold the drain up.
bool blk_root_drained_poll(BdrvChild *root)
{
    BlockBackend *blk = blk_by_root_link(root);
    if (!blk) {
        return false;
    }
    if (blk->dev_ops && blk->dev_ops->drained_poll && blk->dev_ops->drained_poll(blk->dev_opaque)) {
        return true;
    }
    return __atomic_load_n(&blk->in_flight, __ATOMIC_SEQ_CST) != 0;
}

BlockAcctStats *blk_get_stats(BlockBackend *blk)
{
    return &blk->stats;
}

BlockBackendPublic *blk_get_public(BlockBackend *blk)
{
    return &blk->public_;
}

// Joins a throttle group in the backend's current context. A backend is in one group at a time,
// hence the assertion.
void blk_io_limits_enable(BlockBackend *blk, const char *group)
{
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    assert(!tgm->throttle_state);
    throttle_group_register_tgm(tgm, group, blk_get_aio_context(blk));
}

// Leaves the group. Requests held back by the limits have to run first, so the limits are lifted
// and the node drained before the member is unregistered. blk_throttle_end() comes before that
// step because it needs throttle_state.
void blk_io_limits_disable(BlockBackend *blk)
{
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    assert(tgm->throttle_state);
    blk_throttle_begin(blk);
    if (blk->root) {
        bdrv_drain(blk->root->bs);
    }
    blk_throttle_end(blk);
    throttle_group_unregister_tgm(tgm);
}

// Leaves one group and joins another. Nothing happens if the limits are off or the group is the
// same, which spares the drain.
void blk_io_limits_update_group(BlockBackend *blk, const char *group)
{
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    if (!tgm->throttle_state) {
        return;
    }
    if (g_strcmp0(throttle_group_get_name(tgm), group) == 0) {
        return;
    }
    blk_io_limits_disable(blk);
    blk_io_limits_enable(blk, group);
}

void blk_set_io_limits(BlockBackend *blk, ThrottleConfig *cfg)
{
    throttle_group_config(&blk->public_.throttle_group_member, cfg);
}

// Takes the medium out, or does nothing if there is none. The removal notifiers run first, while
// the root is still there to look at; the flags are then saved for a later medium, and the I/O
// ends before the link goes.
void blk_remove_bs(BlockBackend *blk)
{
    if (blk->root) {
        notifier_list_notify(&blk->remove_bs_notifiers, blk);
        blk_update_root_state(blk);
        blk_throttle_begin(blk);
        bdrv_drain(blk->root->bs);
        blk_throttle_end(blk);
        ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
        // Without a node the member is served from the main loop, until blk_insert_bs() moves it
        // to the next node's context.
        if (tgm->throttle_state && tgm->aio_context != yavo_get_aio_context()) {
            throttle_group_detach_aio_context(tgm);
            throttle_group_attach_aio_context(tgm, yavo_get_aio_context());
        }
        for (GSList *l = blk->aio_notifiers; l; l = l->next) {
            BlkAioNotifier *n = (BlkAioNotifier *)l->data;
            bdrv_remove_aio_context_notifier(blk->root->bs, n->attached, n->detach, n->opaque);
        }
        // The backend forgets the link before it is detached, so nothing that the detaching sets
        // off can reach it through blk->root.
        BdrvChild *root = blk->root;
        blk->root = nullptr;
        bdrv_root_detach(root);
    }
}

// The backends themselves stay on the list, each without a medium.
void blk_remove_all_bs(void)
{
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        if (blk->root) {
            blk_remove_bs(blk);
        }
    }
}

// Points the existing root link at another node, so there must be a root. In contrast to removing
// and inserting, the link and its permissions stay, the removal notifiers do not run and no flags
// are saved.
int blk_replace_bs(BlockBackend *blk, BlockDriverState *new_bs, Error **errp)
{
    BlockDriverState *old_bs = blk->root->bs;
    // The link may have held the last reference, and the old node is still needed below to take
    // the notifiers off.
    bdrv_ref(old_bs);
    int ret = bdrv_replace_child_bs(blk->root, new_bs, errp);
    if (ret == 0 && blk->root->bs != old_bs) {
        // The context notifiers follow the root.
        for (GSList *l = blk->aio_notifiers; l; l = l->next) {
            BlkAioNotifier *n = (BlkAioNotifier *)l->data;
            bdrv_remove_aio_context_notifier(old_bs, n->attached, n->detach, n->opaque);
            bdrv_add_aio_context_notifier(blk->root->bs, n->attached, n->detach, n->opaque);
        }
    }
    bdrv_unref(old_bs);
    return ret;
}

void blk_add_remove_bs_notifier(BlockBackend *blk, Notifier *notify)
{
    // Told in the order in which they were added.
    Notifier **p = &blk->remove_bs_notifiers.lh_first;
    // Ends at the null pointer that closes the list, so p is the place to fill in: the list head
    // if it is empty, else the last entry's le_next.
    while (*p) {
        p = &(*p)->node.le_next;
    }
    notify->node.le_next = nullptr;
    notify->node.le_prev = p;
    *p = notify;
}

// Without a medium the saved flags answer: those of the last medium, or the first guess made by
// blk_new().
int blk_get_flags(BlockBackend *blk)
{
    return blk->root ? blk->root->bs->open_flags : blk->root_state.open_flags;
}

// Says what the backend has asked for, not whether its node could be written; that is
// blk_supports_write_perm().
bool blk_is_writable(BlockBackend *blk)
{
    return blk->perm & BLK_PERM_WRITE;
}

bool blk_supports_write_perm(BlockBackend *blk)
{
    if (blk->root) {
        return !bdrv_is_read_only(blk->root->bs);
    }
    return blk->root_state.open_flags & BDRV_O_RDWR;
}

void blk_set_force_allow_inactivate(BlockBackend *blk)
{
    blk->force_allow_inactivate = true;
}

// The backend's answer when its node is to become inactive: 0 once its permissions are parked,
// also if they were before, or -EPERM. The backend's own copy of the pair does not change.
int blk_root_inactivate(BdrvChild *root)
{
    BlockBackend *blk = blk_by_root_link(root);
    assert(blk);
    if (bdrv_child_perm_parked(root)) {
        return 0;
    }
    // A backend that nothing names or uses as a guest disk belongs to a
    // job, an export or a command that may still be writing.
    if (!blk->dev && !blk_name(blk)[0] && (blk->perm & ~(uint64_t)BLK_PERM_CONSISTENT_READ) &&
        !blk->force_allow_inactivate) {
        return -EPERM;
    }
    bdrv_child_park_perm(root, blk->perm, blk->shared_perm);
    return 0;
}

BlockDriverState *blk_bs(BlockBackend *blk)
{
    return blk->root ? blk->root->bs : nullptr;
}

BlockBackendRootState *blk_get_root_state(BlockBackend *blk)
{
    return &blk->root_state;
}

// Saves what a later medium is to inherit; needs a root. The write flag is worked out anew from
// the node's present state, so a node opened for writing that is read-only now is saved as
// read-only.
void blk_update_root_state(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    assert(bs);
    blk->root_state.open_flags =
        (bs->open_flags & ~BDRV_O_RDWR) | (bdrv_is_read_only(bs) ? 0 : BDRV_O_RDWR);
    blk->root_state.detect_zeroes = bs->detect_zeroes;
}

int blk_get_open_flags_from_root_state(BlockBackend *blk)
{
    return blk->root_state.open_flags;
}

int blk_get_detect_zeroes_from_root_state(BlockBackend *blk)
{
    return blk->root_state.detect_zeroes;
}

// Drops a reference; null is accepted. The last one lets requests finish, leaves the throttle
// group, removes the root and frees the backend. By then its users must have taken off the name,
// the device and both kinds of notifiers, as the assertions demand.
void blk_unref(BlockBackend *blk)
{
    if (blk && blk->refcnt == 1 && __atomic_load_n(&blk->in_flight, __ATOMIC_SEQ_CST)) {
        // Its requests (and their completions) end first; nobody may take
        // it up meanwhile.
        assert(!yavo_in_coroutine());
        // Done while the count is still 1, so that completions run against a live backend. A
        // callback could have taken a reference meanwhile, hence the second check.
        blk_drain(blk);
        assert(blk->refcnt == 1);
    }
    if (blk && --blk->refcnt == 0) {
        assert(!blk->name);
        assert(!blk->dev);
        // Out of the throttle group before the root goes.
        if (blk->public_.throttle_group_member.throttle_state) {
            blk_io_limits_disable(blk);
        }
        blk_remove_bs(blk);
        assert(notifier_list_empty(&blk->remove_bs_notifiers));
        assert(!blk->aio_notifiers);
        assert(yavo_co_queue_empty(&blk->queued_requests));
        yavo_mutex_destroy(&blk->queued_requests_lock);
        block_backends = g_list_remove(block_backends, blk);
        drive_info_del(blk->legacy_dinfo);
        block_acct_cleanup(&blk->stats);
        g_free(blk);
    }
}

// Whether the medium can take requests: inserted, with the tray closed.
static bool blk_medium_available(BlockBackend *blk)
{
    return blk->root && blk->root->bs->drv && !blk_dev_is_tray_open(blk);
}

// The byte-range check of every request on the medium.
static int blk_check(BlockBackend *blk, int64_t offset, int64_t bytes)
{
    // The order decides which error is seen: a negative length gives -EIO even without a medium, a
    // negative offset only with one.
    if (bytes < 0) {
        return -EIO;
    }
    if (!blk_medium_available(blk)) {
        return -ENOMEDIUM;
    }
    if (offset < 0) {
        return -EIO;
    }
    if (blk->allow_write_beyond_eof) {
        return 0;
    }
    // The room left is compared instead of adding offset and bytes, which could overflow. On a
    // medium of 1048576 bytes, 8192 bytes at 1044480 fail because 4096 are left, while 0 bytes at
    // the very end pass.
    int64_t len = blk->root->bs->total_sectors * 512;
    if (offset > len || bytes > len - offset) {
        return -EIO;
    }
    return 0;
}

// Each count must be matched by blk_dec_in_flight(); until then drains and the last blk_unref()
// wait.
void blk_inc_in_flight(BlockBackend *blk)
{
    __atomic_fetch_add(&blk->in_flight, 1u, __ATOMIC_SEQ_CST);
}

// The kick makes a waiter in AIO_WAIT_WHILE_POLL look at the count again; without it the waiter
// could sleep on after the last request.
void blk_dec_in_flight(BlockBackend *blk)
{
    __atomic_fetch_sub(&blk->in_flight, 1u, __ATOMIC_SEQ_CST);
    aio_wait_kick();
}

// With queuing off, device requests run even while the root is drained instead of parking.
void blk_set_disable_request_queuing(BlockBackend *blk, bool disable)
{
    blk->disable_request_queuing = disable;
}

// Lifts just the check against the end of the medium: blk_check() still refuses negative values
// and a missing medium.
void blk_set_allow_write_beyond_eof(BlockBackend *blk, bool allow)
{
    blk->allow_write_beyond_eof = allow;
}

// A request of the guest device that arrives while the root is drained
// waits for the end of the section. It stops counting itself in flight
// while it waits, so that the drain sees the backend idle; whoever wakes it
// counts it again. The block layer's own users (jobs, commands) do their
// I/O inside drained sections and never wait here.
static void blk_wait_while_drained(BlockBackend *blk, int flags)
{
    assert(blk->in_flight > 0);
    if (flags & BDRV_REQ_ALREADY_STARTED) {
        // Part of a device request counted since its start: a drain waits
        // for the whole of it instead of parking half of it.
        assert(__atomic_load_n(&blk->start_request_count, __ATOMIC_SEQ_CST) > 0);
        return;
    }
    if (!blk->dev || blk->disable_request_queuing) {
        return;
    }
    YavoLockable lock = yavo_make_lockable(&blk->queued_requests_lock);
    yavo_mutex_lock(&blk->queued_requests_lock);
    // Read under the lock, so that the end of a drained section cannot empty the queue between
    // this check and the wait.
    if (__atomic_load_n(&blk->quiesce_counter, __ATOMIC_SEQ_CST)) {
        blk_dec_in_flight(blk);
        yavo_co_queue_wait_impl(&blk->queued_requests, &lock, 0);
    }
    yavo_mutex_unlock(&blk->queued_requests_lock);
}

// With the guest's write cache off every write must be durable when it
// completes.
static BdrvRequestFlags blk_write_flags(BlockBackend *blk, int flags)
{
    if (!blk->enable_write_cache) {
        flags |= BDRV_REQ_FUA;
    }
    return (BdrvRequestFlags)flags;
}

// Opens a device request that is made of several backend requests. It waits out a drain here,
// once; its parts then carry BDRV_REQ_ALREADY_STARTED so that none of them parks halfway. Each
// call needs a matching blk_end_request().
void blk_co_start_request(BlockBackend *blk)
{
    blk_inc_in_flight(blk);
    blk_wait_while_drained(blk, 0);
    // Counted after the wait, so that a request parked by a drain does not pass for a started one.
    __atomic_fetch_add(&blk->start_request_count, 1u, __ATOMIC_SEQ_CST);
}

// The count of started requests goes down first: once in_flight lets a drain through, this request
// no longer shows as started.
void blk_end_request(BlockBackend *blk)
{
    assert(blk->start_request_count > 0);
    __atomic_fetch_sub(&blk->start_request_count, 1u, __ATOMIC_SEQ_CST);
    blk_dec_in_flight(blk);
}

// The order carries meaning: blk_aio_entry() sends everything from BLK_OP_IOCTL on to
// blk_co_do_node_op() and everything before it to blk_co_do_request().
typedef enum BlkOp {
    BLK_OP_READ,
    BLK_OP_WRITE,
    BLK_OP_ZERO,
    BLK_OP_DISCARD,
    BLK_OP_FLUSH,
    BLK_OP_IOCTL,
    BLK_OP_ZONE_REPORT,
    BLK_OP_ZONE_MGMT,
    BLK_OP_ZONE_APPEND,
} BlkOp;

// One request on the root node, the caller counted in flight. The request
// holds a read lock of the graph from before it looks at the root link
// until it is done, so the link and what lies below it stay in place. The
// lock is counted in the caller's context, where the request comes back
// before releasing it. Reads and writes pass the I/O limits first, counted
// in flight on the node so that a drain of the node also waits for them.
static int blk_co_do_request(BlockBackend *blk, BlkOp op, int64_t offset, int64_t bytes,
                             YAVOIOVector *yiov, int flags)
{
    // Comes before the graph lock: a request that parked with the read lock held would keep the
    // graph from being changed during the drain.
    blk_wait_while_drained(blk, flags);
    // Whether the request belongs to a device request is the backend's
    // business only.
    flags &= ~BDRV_REQ_ALREADY_STARTED;
    bdrv_graph_co_rdlock();
    int ret;
    // A flush has no byte range, so only the medium is checked.
    if (op == BLK_OP_FLUSH) {
        ret = blk_medium_available(blk) ? 0 : -ENOMEDIUM;
    } else {
        ret = blk_check(blk, offset, bytes);
    }
    if (ret < 0) {
        bdrv_graph_co_rdunlock();
        return ret;
    }
    BlockDriverState *bs = blk->root->bs;
    AioContext *old_ctx = bdrv_co_enter(bs);
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    switch (op) {
    case BLK_OP_READ:
        bdrv_inc_in_flight(bs);
        if (tgm->throttle_state) {
            throttle_group_co_io_limits_intercept(tgm, bytes, THROTTLE_READ);
        }
        ret = bdrv_co_preadv(blk->root, offset, bytes, yiov, (BdrvRequestFlags)flags);
        bdrv_dec_in_flight(bs);
        break;
    case BLK_OP_WRITE:
        bdrv_inc_in_flight(bs);
        if (tgm->throttle_state) {
            throttle_group_co_io_limits_intercept(tgm, bytes, THROTTLE_WRITE);
        }
        ret = bdrv_co_pwritev(blk->root, offset, bytes, yiov, blk_write_flags(blk, flags));
        bdrv_dec_in_flight(bs);
        break;
    case BLK_OP_ZERO:
        ret = bdrv_co_pwrite_zeroes(blk->root, offset, bytes, blk_write_flags(blk, flags));
        break;
    case BLK_OP_DISCARD:
        ret = bdrv_co_pdiscard(blk->root, offset, bytes);
        break;
    case BLK_OP_FLUSH:
        ret = bdrv_co_flush(bs);
        break;
    // The operations from BLK_OP_IOCTL on belong to blk_co_do_node_op().
    default:
        abort();
    }
    bdrv_co_leave(bs, old_ctx);
    bdrv_graph_co_rdunlock();
    return ret;
}

// The operands of a device control or zone request.
typedef struct BlkNodeOp {
    BlkOp op;
    unsigned long req;         // ioctl: the request code
    void *buf;                 // ioctl: its argument
    int64_t offset;            // zone report and management
    int64_t len;               // zone management
    BlockZoneOp zone_op;
    unsigned int *nr_zones;    // zone report: in, how many fit; out, filled
    BlockZoneDescriptor *zones;
    int64_t *append_offset;    // zone append: the zone in, the data's place out
    YAVOIOVector *yiov;
    int flags;
} BlkNodeOp;

// A device control or zone request on the root node, the caller counted
// in flight: parked while the backend is quiesced, then checked (the byte
// range for zone management, the medium for the others) and passed to the
// node under the graph read lock.
static int blk_co_do_node_op(BlockBackend *blk, const BlkNodeOp *o)
{
    blk_wait_while_drained(blk, o->flags);
    int flags = o->flags & ~BDRV_REQ_ALREADY_STARTED;
    bdrv_graph_co_rdlock();
    int ret;
    if (o->op == BLK_OP_ZONE_MGMT) {
        ret = blk_check(blk, o->offset, o->len);
    } else {
        ret = blk_medium_available(blk) ? 0 : -ENOMEDIUM;
    }
    if (ret < 0) {
        bdrv_graph_co_rdunlock();
        return ret;
    }
    BlockDriverState *bs = blk->root->bs;
    AioContext *old_ctx = bdrv_co_enter(bs);
    switch (o->op) {
    case BLK_OP_IOCTL:
        ret = bdrv_co_ioctl(bs, o->req, o->buf);
        break;
    case BLK_OP_ZONE_REPORT:
        ret = bdrv_co_zone_report(bs, o->offset, o->nr_zones, o->zones);
        break;
    case BLK_OP_ZONE_MGMT:
        ret = bdrv_co_zone_mgmt(bs, o->zone_op, o->offset, o->len);
        break;
    case BLK_OP_ZONE_APPEND:
        ret = bdrv_co_zone_append(bs, o->append_offset, o->yiov, (BdrvRequestFlags)flags);
        break;
    default:
        abort();
    }
    bdrv_co_leave(bs, old_ctx);
    bdrv_graph_co_rdunlock();
    return ret;
}

// The counting wrapper for coroutine callers. The asynchronous path calls blk_co_do_node_op()
// directly, because its own count has to last until the callback has run.
static int blk_co_node_op(BlockBackend *blk, const BlkNodeOp *o)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_node_op(blk, o);
    blk_dec_in_flight(blk);
    return ret;
}

// The same wrapper around blk_co_do_request(), used by the coroutine calls that read, write, zero,
// discard or flush.
static int blk_co_request(BlockBackend *blk, BlkOp op, int64_t offset, int64_t bytes,
                          YAVOIOVector *yiov, int flags)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_request(blk, op, offset, bytes, yiov, flags);
    blk_dec_in_flight(blk);
    return ret;
}

// Puts a flat buffer into a vector of one entry. The vector can live on this stack, because the
// request is over when blk_co_request() returns.
static int blk_co_rw_buf(BlockBackend *blk, BlkOp op, int64_t offset, int64_t bytes, void *buf,
                         int flags)
{
    YAVOIOVector v;
    yavo_iovec_init(&v, 1);
    yavo_iovec_add(&v, buf, bytes);
    int ret = blk_co_request(blk, op, offset, bytes, &v, flags);
    yavo_iovec_destroy(&v);
    return ret;
}

int blk_co_pread(BlockBackend *blk, int64_t offset, int64_t bytes, void *buf)
{
    return blk_co_rw_buf(blk, BLK_OP_READ, offset, bytes, buf, 0);
}

// The cast only fits buf to the helper that reads share; a write does not change the buffer.
int blk_co_pwrite(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf)
{
    return blk_co_rw_buf(blk, BLK_OP_WRITE, offset, bytes, (void *)buf, 0);
}

int blk_co_preadv(BlockBackend *blk, int64_t offset, int64_t bytes, YAVOIOVector *yiov, int flags)
{
    // Only a prefetch goes without a buffer.
    assert(yiov ? (size_t)bytes == yiov->size : (flags & BDRV_REQ_PREFETCH) != 0);
    return blk_co_request(blk, BLK_OP_READ, offset, bytes, yiov, flags);
}

// A write has no form without a vector, and the vector's size must equal bytes exactly.
int blk_co_pwritev(BlockBackend *blk, int64_t offset, int64_t bytes, YAVOIOVector *yiov, int flags)
{
    assert((size_t)bytes == yiov->size);
    return blk_co_request(blk, BLK_OP_WRITE, offset, bytes, yiov, flags);
}

// No vector is passed, as there are no data; FUA is added as for a plain write when the write
// cache is off.
int blk_co_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes, int flags)
{
    return blk_co_request(blk, BLK_OP_ZERO, offset, bytes, nullptr, flags);
}

int blk_co_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes)
{
    return blk_co_request(blk, BLK_OP_DISCARD, offset, bytes, nullptr, 0);
}

int blk_co_flush(BlockBackend *blk)
{
    return blk_co_request(blk, BLK_OP_FLUSH, 0, 0, nullptr, 0);
}

// A request on bytes of yiov from yiov_offset on: the node sees exactly
// those bytes.
static int blk_co_request_part(BlockBackend *blk, BlkOp op, int64_t offset, int64_t bytes,
                               YAVOIOVector *yiov, size_t yiov_offset, int flags)
{
    // Subtracting from the vector's size cannot wrap, because yiov_offset has just been shown to
    // lie within it.
    assert(bytes >= 0 && yiov_offset <= yiov->size && (size_t)bytes <= yiov->size - yiov_offset);
    if (yiov_offset == 0 && yiov->size == (size_t)bytes) {
        return blk_co_request(blk, op, offset, bytes, yiov, flags);
    }
    YAVOIOVector part;
    // With a vector of 12288 bytes, yiov_offset 4096 and bytes 4096, the node gets the middle
    // third as a vector of its own.
    yavo_iovec_init_slice(&part, yiov, yiov_offset, bytes);
    int ret = blk_co_request(blk, op, offset, bytes, &part, flags);
    yavo_iovec_destroy(&part);
    return ret;
}

int blk_co_preadv_part(BlockBackend *blk, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                       size_t yiov_offset, int flags)
{
    return blk_co_request_part(blk, BLK_OP_READ, offset, bytes, yiov, yiov_offset, flags);
}

int blk_co_pwritev_part(BlockBackend *blk, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                        size_t yiov_offset, int flags)
{
    return blk_co_request_part(blk, BLK_OP_WRITE, offset, bytes, yiov, yiov_offset, flags);
}

// An ordinary write with one more flag; it passes the same checks, limits and drain handling.
int blk_co_pwrite_compressed(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf)
{
    return blk_co_rw_buf(blk, BLK_OP_WRITE, offset, bytes, (void *)buf,
                         BDRV_REQ_WRITE_COMPRESSED);
}

// The operands can stay on this stack, since the call does not return before the request is done.
int blk_co_ioctl(BlockBackend *blk, unsigned long req, void *buf)
{
    BlkNodeOp o = {};
    o.op = BLK_OP_IOCTL;
    o.req = req;
    o.buf = buf;
    return blk_co_node_op(blk, &o);
}

int blk_co_zone_report(BlockBackend *blk, int64_t offset, unsigned int *nr_zones,
                       BlockZoneDescriptor *zones)
{
    BlkNodeOp o = {};
    o.op = BLK_OP_ZONE_REPORT;
    o.offset = offset;
    o.nr_zones = nr_zones;
    o.zones = zones;
    return blk_co_node_op(blk, &o);
}

// The range is checked as for a write: one that reaches past the end of the medium or has a
// negative length fails with -EIO.
int blk_co_zone_mgmt(BlockBackend *blk, BlockZoneOp op, int64_t offset, int64_t len)
{
    BlkNodeOp o = {};
    o.op = BLK_OP_ZONE_MGMT;
    o.zone_op = op;
    o.offset = offset;
    o.len = len;
    return blk_co_node_op(blk, &o);
}

// Only the pointer is handed on, so the node reads the zone from the caller's variable and writes
// the data's place back into it.
int blk_co_zone_append(BlockBackend *blk, int64_t *offset, YAVOIOVector *yiov, int flags)
{
    BlkNodeOp o = {};
    o.op = BLK_OP_ZONE_APPEND;
    o.append_offset = offset;
    o.yiov = yiov;
    o.flags = flags;
    return blk_co_node_op(blk, &o);
}

// One hold of the graph lock spans both checks and the copy, so neither root link can change in
// between. If both ranges are bad, the source's error is returned.
int blk_co_copy_range(BlockBackend *blk_in, int64_t off_in, BlockBackend *blk_out,
                      int64_t off_out, int64_t bytes, int read_flags, int write_flags)
{
    bdrv_graph_co_rdlock();
    int ret = blk_check(blk_in, off_in, bytes);
    if (ret >= 0) {
        ret = blk_check(blk_out, off_out, bytes);
    }
    if (ret >= 0) {
        ret = bdrv_co_copy_range(blk_in->root, off_in, blk_out->root, off_out, bytes,
                                 (BdrvRequestFlags)read_flags, (BdrvRequestFlags)write_flags);
    }
    bdrv_graph_co_rdunlock();
    return ret;
}

// The medium is checked under the same lock as the call, so the root cannot go away between the
// two. The new length is offset.
int blk_co_truncate(BlockBackend *blk, int64_t offset, bool exact, PreallocMode prealloc,
                    int flags, Error **errp)
{
    bdrv_graph_co_rdlock();
    int ret;
    if (!blk_medium_available(blk)) {
        error_setg(errp, "No medium inserted");
        ret = -ENOMEDIUM;
    } else {
        ret = bdrv_co_truncate(blk->root, offset, exact, prealloc, (BdrvRequestFlags)flags, errp);
    }
    bdrv_graph_co_rdunlock();
    return ret;
}

// An open tray counts as no medium here, while blk_co_nb_sectors() asks the node whenever there is
// one.
int64_t blk_co_getlength(BlockBackend *blk)
{
    bdrv_graph_co_rdlock();
    int64_t ret = blk_medium_available(blk) ? bdrv_co_getlength(blk->root->bs) : -ENOMEDIUM;
    bdrv_graph_co_rdunlock();
    return ret;
}

// Whole sectors of 512 bytes, rounded down: 1000 bytes give 1. A negative error is returned
// undivided.
int64_t blk_co_nb_sectors(BlockBackend *blk)
{
    bdrv_graph_co_rdlock();
    int64_t ret = blk->root ? bdrv_co_getlength(blk->root->bs) : -ENOMEDIUM;
    bdrv_graph_co_rdunlock();
    return ret < 0 ? ret : ret / 512;
}

// Has no way to report an error: a failure or a missing medium shows as 0 sectors.
void blk_co_get_geometry(BlockBackend *blk, uint64_t *nb_sectors)
{
    int64_t n = blk_co_nb_sectors(blk);
    *nb_sectors = n < 0 ? 0 : (uint64_t)n;
}

// The status queries run on the root node as they are: not counted in
// flight, never parked. Without a medium there is nothing to ask.
int blk_co_block_status_above(BlockBackend *blk, BlockDriverState *base, int64_t offset,
                              int64_t bytes, int64_t *pnum, int64_t *map,
                              BlockDriverState **file)
{
    bdrv_graph_co_rdlock();
    int ret = blk->root ? bdrv_co_block_status_above(blk->root->bs, base, offset, bytes, pnum,
                                                     map, file)
                        : -ENOMEDIUM;
    bdrv_graph_co_rdunlock();
    return ret;
}

int blk_co_is_allocated_above(BlockBackend *blk, BlockDriverState *base, bool include_base,
                              int64_t offset, int64_t bytes, int64_t *pnum)
{
    bdrv_graph_co_rdlock();
    int ret = blk->root ? bdrv_co_is_allocated_above(blk->root->bs, base, include_base, offset,
                                                     bytes, pnum)
                        : -ENOMEDIUM;
    bdrv_graph_co_rdunlock();
    return ret;
}

// ---------------------------------------------------------------------------
// Asynchronous requests

static const int BLK_NOT_DONE = 0x7fffffff;

// One asynchronous request, from blk_aio_start() until its callback has run. The common part has
// to stay first, because the same address serves as the handle given to the caller and as this
// type.
typedef struct BlkAioEmAIOCB {
    BlockAIOCB common;
    BlockBackend *blk;
    BlkOp op;
    int64_t offset;
    int64_t bytes;
    YAVOIOVector *yiov;
    int flags;
    // A copy, because the operands of the starting function are on its stack and gone when the
    // coroutine goes on later.
    BlkNodeOp node_op;  // device control and zone requests
    int ret;
    bool has_returned;  // the starting function is back with its caller
} BlkAioEmAIOCB;

static const AIOCBInfo blk_aio_em_aiocb_info = {nullptr, sizeof(BlkAioEmAIOCB)};

// The callback runs once the starting function has returned: from the
// request's coroutine when it waited, else from a bottom half.
static void blk_aio_complete(BlkAioEmAIOCB *acb)
{
    // If the starting function is still running, nothing happens here: it will find the result in
    // ret and schedule the bottom half.
    if (acb->has_returned) {
        // The request still counts as in flight while the callback runs, so a drain waits for the
        // callback too. The acb is released last, since blk is read from it after the callback.
        acb->common.cb(acb->common.opaque, acb->ret);
        blk_dec_in_flight(acb->blk);
        yavo_aio_unref(acb);
    }
}

static void blk_aio_complete_bh(void *opaque)
{
    BlkAioEmAIOCB *acb = (BlkAioEmAIOCB *)opaque;
    assert(acb->has_returned);
    blk_aio_complete(acb);
}

// The coroutine of an asynchronous request. It uses the functions that do not count, because
// blk_aio_start() has counted the request already.
static void blk_aio_entry(void *opaque)
{
    BlkAioEmAIOCB *acb = (BlkAioEmAIOCB *)opaque;
    if (acb->op >= BLK_OP_IOCTL) {
        acb->ret = blk_co_do_node_op(acb->blk, &acb->node_op);
    } else {
        acb->ret = blk_co_do_request(acb->blk, acb->op, acb->offset, acb->bytes, acb->yiov,
                                     acb->flags);
    }
    blk_aio_complete(acb);
}

// Starts a request in a new coroutine and returns its handle. The request may end within the first
// run or wait; has_returned and ret together tell which, so that the callback runs exactly once
// and not before this function is done with the request.
static BlockAIOCB *blk_aio_start(BlockBackend *blk, BlkOp op, int64_t offset, int64_t bytes,
                                 YAVOIOVector *yiov, int flags, BlockCompletionFunc *cb,
                                 void *opaque, const BlkNodeOp *node_op = nullptr)
{
    // Counted before the coroutine exists, so there is no moment at which a drain could overlook
    // the request.
    blk_inc_in_flight(blk);
    BlkAioEmAIOCB *acb =
        (BlkAioEmAIOCB *)yavo_aio_get(&blk_aio_em_aiocb_info, blk_bs(blk), cb, opaque);
    acb->blk = blk;
    acb->op = op;
    acb->offset = offset;
    acb->bytes = bytes;
    acb->yiov = yiov;
    acb->flags = flags;
    acb->node_op = node_op ? *node_op : BlkNodeOp{};
    // Marks the request as unfinished until blk_aio_entry() stores the result; the test after the
    // first run relies on it.
    acb->ret = BLK_NOT_DONE;
    acb->has_returned = false;
    Coroutine *co = yavo_coroutine_create(blk_aio_entry, acb);
    aio_co_enter(yavo_get_current_aio_context(), co);
    acb->has_returned = true;
    if (acb->ret != BLK_NOT_DONE) {
        // The request ended without waiting. Calling cb here would surprise a caller that has not
        // yet got its handle, so the completion goes through the event loop.
        aio_bh_schedule_oneshot(yavo_get_current_aio_context(), blk_aio_complete_bh, acb);
    }
    return &acb->common;
}

// The length is taken from the vector. The assertion keeps it from turning negative when converted
// to int64_t.
BlockAIOCB *blk_aio_preadv(BlockBackend *blk, int64_t offset, YAVOIOVector *yiov, int flags,
                           BlockCompletionFunc *cb, void *opaque)
{
    assert(yiov->size <= (size_t)INT64_MAX);
    return blk_aio_start(blk, BLK_OP_READ, offset, (int64_t)yiov->size, yiov, flags, cb, opaque);
}

BlockAIOCB *blk_aio_pwritev(BlockBackend *blk, int64_t offset, YAVOIOVector *yiov, int flags,
                            BlockCompletionFunc *cb, void *opaque)
{
    assert(yiov->size <= (size_t)INT64_MAX);
    return blk_aio_start(blk, BLK_OP_WRITE, offset, (int64_t)yiov->size, yiov, flags, cb, opaque);
}

// There is no vector to take a length from, so the caller gives it.
BlockAIOCB *blk_aio_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes, int flags,
                                  BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_start(blk, BLK_OP_ZERO, offset, bytes, nullptr, flags, cb, opaque);
}

BlockAIOCB *blk_aio_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes,
                             BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_start(blk, BLK_OP_DISCARD, offset, bytes, nullptr, 0, cb, opaque);
}

BlockAIOCB *blk_aio_flush(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_start(blk, BLK_OP_FLUSH, 0, 0, nullptr, 0, cb, opaque);
}

// blk_aio_start() copies the operands before the coroutine runs, but not what buf points to: that
// must stay valid until cb is called.
BlockAIOCB *blk_aio_ioctl(BlockBackend *blk, unsigned long req, void *buf,
                          BlockCompletionFunc *cb, void *opaque)
{
    BlkNodeOp o = {};
    o.op = BLK_OP_IOCTL;
    o.req = req;
    o.buf = buf;
    return blk_aio_start(blk, o.op, 0, 0, nullptr, 0, cb, opaque, &o);
}

// The results are written through nr_zones and zones when the request runs, so both must outlive
// this call.
BlockAIOCB *blk_aio_zone_report(BlockBackend *blk, int64_t offset, unsigned int *nr_zones,
                                BlockZoneDescriptor *zones, BlockCompletionFunc *cb,
                                void *opaque)
{
    BlkNodeOp o = {};
    o.op = BLK_OP_ZONE_REPORT;
    o.offset = offset;
    o.nr_zones = nr_zones;
    o.zones = zones;
    return blk_aio_start(blk, o.op, offset, 0, nullptr, 0, cb, opaque, &o);
}

// The node uses the range in the operands; the one given to blk_aio_start() as well is not read
// for this kind of request.
BlockAIOCB *blk_aio_zone_mgmt(BlockBackend *blk, BlockZoneOp op, int64_t offset, int64_t len,
                              BlockCompletionFunc *cb, void *opaque)
{
    BlkNodeOp o = {};
    o.op = BLK_OP_ZONE_MGMT;
    o.zone_op = op;
    o.offset = offset;
    o.len = len;
    return blk_aio_start(blk, o.op, offset, len, nullptr, 0, cb, opaque, &o);
}

// The place of the data comes back through offset, so that variable, like yiov, must stay valid
// until cb runs.
BlockAIOCB *blk_aio_zone_append(BlockBackend *blk, int64_t *offset, YAVOIOVector *yiov,
                                int flags, BlockCompletionFunc *cb, void *opaque)
{
    BlkNodeOp o = {};
    o.op = BLK_OP_ZONE_APPEND;
    o.append_offset = offset;
    o.yiov = yiov;
    o.flags = flags;
    return blk_aio_start(blk, o.op, 0, 0, yiov, flags, cb, opaque, &o);
}

// Allocates an acb of the caller's own type for this backend. No request is started and nothing is
// counted in flight.
BlockAIOCB *blk_aio_get(const AIOCBInfo *info, BlockBackend *blk, BlockCompletionFunc *cb,
                        void *opaque)
{
    return (BlockAIOCB *)yavo_aio_get(info, blk_bs(blk), cb, opaque);
}

// Carries a result that is already known to the callback; no request on the node stands behind it.
typedef struct BlockBackendAIOCB {
    BlockAIOCB common;
    BlockBackend *blk;
    int ret;
} BlockBackendAIOCB;

static const AIOCBInfo block_backend_aiocb_info = {nullptr, sizeof(BlockBackendAIOCB)};

static void error_callback_bh(void *opaque)
{
    BlockBackendAIOCB *acb = (BlockBackendAIOCB *)opaque;
    blk_dec_in_flight(acb->blk);
    acb->common.cb(acb->common.opaque, acb->ret);
    yavo_aio_unref(acb);
}

// Reports ret through cb without any I/O. The callback comes from a bottom half, so the caller has
// its handle first, just as with a real request. Until then the backend counts one request in
// flight.
BlockAIOCB *blk_abort_aio_request(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque,
                                  int ret)
{
    blk_inc_in_flight(blk);
    BlockBackendAIOCB *acb =
        (BlockBackendAIOCB *)yavo_aio_get(&block_backend_aiocb_info, blk_bs(blk), cb, opaque);
    acb->blk = blk;
    acb->ret = ret;
    aio_bh_schedule_oneshot(yavo_get_current_aio_context(), error_callback_bh, acb);
    return &acb->common;
}

void blk_aio_cancel(BlockAIOCB *acb)
{
    bdrv_aio_cancel(acb);
}

void blk_aio_cancel_async(BlockAIOCB *acb)
{
    bdrv_aio_cancel_async(acb);
}

// ---------------------------------------------------------------------------
// Sizes and limits as devices see them

int64_t blk_nb_sectors(BlockBackend *blk)
{
    // The blocking counterpart of blk_co_nb_sectors(): a last partial sector is not counted, and
    // errors pass through.
    int64_t len = blk_getlength(blk);
    return len < 0 ? len : len / 512;
}

void blk_get_geometry(BlockBackend *blk, uint64_t *nb_sectors)
{
    int64_t n = blk_nb_sectors(blk);
    *nb_sectors = n < 0 ? 0 : (uint64_t)n;
}

// At least 1, because the transfer limits below divide by it and a node may state 0. Without a
// node it is 512.
uint32_t blk_get_request_alignment(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    return bs ? MAX(bs->bl.request_alignment, 1u) : 512;
}

// The largest request in bytes: the node's limit, or INT32_MAX if it states none, rounded down to
// the request alignment. A limit of 1000000 with an alignment of 4096 gives 244 * 4096 = 999424.
uint32_t blk_get_max_transfer(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    uint64_t max = INT32_MAX;
    if (bs && bs->bl.max_transfer) {
        max = MIN(max, bs->bl.max_transfer);
    }
    uint32_t align = blk_get_request_alignment(blk);
    return (uint32_t)(max / align * align);
}

// A node that states no alignment for zero writes gets its request alignment, at least 1.
uint32_t blk_get_pwrite_zeroes_alignment(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    if (!bs) {
        return 512;
    }
    return bs->bl.pwrite_zeroes_alignment ? bs->bl.pwrite_zeroes_alignment
                                          : MAX(bs->bl.request_alignment, 1u);
}

// The smaller of the two limits that the node states, zero meaning none: 1 MiB for max_hw_transfer
// and 512 KiB for max_transfer give 512 KiB. The result is rounded down to the alignment.
uint64_t blk_get_max_hw_transfer(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    uint64_t max = INT32_MAX;
    if (bs) {
        if (bs->bl.max_hw_transfer) {
            max = MIN(max, bs->bl.max_hw_transfer);
        }
        if (bs->bl.max_transfer) {
            max = MIN(max, bs->bl.max_transfer);
        }
    }
    uint32_t align = blk_get_request_alignment(blk);
    return max / align * align;
}

// Needs a root: unlike the size limits above there is no default for an empty backend.
int blk_get_max_iov(BlockBackend *blk)
{
    return blk->root->bs->bl.max_iov;
}

// Zero means that no limit is stated. The smaller one counts if both are, else the one that is;
// needs a root as well.
int blk_get_max_hw_iov(BlockBackend *blk)
{
    const BlockLimits *bl = &blk->root->bs->bl;
    if (!bl->max_hw_iov) {
        return bl->max_iov;
    }
    return bl->max_iov ? MIN(bl->max_hw_iov, bl->max_iov) : bl->max_hw_iov;
}

int blk_probe_blocksizes(BlockBackend *blk, BlockSizes *bsz)
{
    return blk_medium_available(blk) ? bdrv_probe_blocksizes(blk->root->bs, bsz) : -ENOMEDIUM;
}

int blk_probe_geometry(BlockBackend *blk, HDGeometry *geo)
{
    return blk_medium_available(blk) ? bdrv_probe_geometry(blk->root->bs, geo) : -ENOMEDIUM;
}

// Memory aligned for the root node. A null backend or a missing root is passed on as a null node.
// The caller frees it with yavo_vfree().
void *blk_blockalign(BlockBackend *blk, size_t size)
{
    return yavo_blockalign(blk ? blk_bs(blk) : nullptr, size);
}

void *blk_try_blockalign(BlockBackend *blk, size_t size)
{
    return yavo_try_blockalign(blk ? blk_bs(blk) : nullptr, size);
}

// True from the first drained section of the root until the last one ends.
bool blk_in_drain(BlockBackend *blk)
{
    return __atomic_load_n(&blk->quiesce_counter, __ATOMIC_SEQ_CST) != 0;
}

// Draining the nodes is not enough: a backend without a root, or a completion that waits for its
// bottom half, shows only in the backend's own count. The second wait therefore goes through all
// backends inside the drained section.
void blk_drain_all(void)
{
    bdrv_drain_all_begin();
    for (GList *l = block_backends; l; l = l->next) {
        BlockBackend *blk = (BlockBackend *)l->data;
        AIO_WAIT_WHILE_POLL(yavo_get_aio_context(),
                            __atomic_load_n(&blk->in_flight, __ATOMIC_SEQ_CST) > 0);
    }
    bdrv_drain_all_end();
}

// Waits until every request of the backend, asynchronous completions
// included, has ended.
void blk_drain(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        // What runs during the wait may change the root, so this node is held and the section is
        // ended on the same node on which it began.
        bdrv_ref(bs);
        bdrv_drained_begin(bs);
    }
    // Needed without a node too: requests that failed for lack of a medium may still have their
    // completions ahead.
    AIO_WAIT_WHILE_POLL(blk_get_aio_context(blk),
                        __atomic_load_n(&blk->in_flight, __ATOMIC_SEQ_CST) > 0);
    if (bs) {
        bdrv_drained_end(bs);
        bdrv_unref(bs);
    }
}

// The arguments and the result of one blocking call, so that a coroutine can get at them through a
// single pointer. It lives on the stack of the caller, which waits in blk_run() meanwhile.
typedef struct BlkReq {
    BlockBackend *blk;
    int64_t offset, bytes;
    void *buf;
    int flags;
    bool exact;
    PreallocMode prealloc;
    Error **errp;
    int64_t ret;
} BlkReq;

// Turns a coroutine function into a blocking call: fn runs in a coroutine for the backend's node
// and must store its result in r->ret, which is read once it has ended.
static int64_t blk_run(BlkReq *r, void (*fn)(void *))
{
    bool done;
    bdrv_run_co_in(blk_bs(r->blk), fn, r, &done);
    return r->ret;
}

// Members left out of the initializer are zero. The lambda captures nothing, so it converts to the
// plain function pointer that blk_run() takes, and it gets r back as its argument.
int blk_pread(BlockBackend *blk, int64_t offset, int64_t bytes, void *buf)
{
    BlkReq r = {blk, offset, bytes, buf};
    return (int)blk_run(&r, [](void *o) {
        BlkReq *r = (BlkReq *)o;
        r->ret = blk_co_pread(r->blk, r->offset, r->bytes, r->buf);
    });
}

int blk_pwrite(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf)
{
    BlkReq r = {blk, offset, bytes, (void *)buf};
    return (int)blk_run(&r, [](void *o) {
        BlkReq *r = (BlkReq *)o;
        r->ret = blk_co_pwrite(r->blk, r->offset, r->bytes, r->buf);
    });
}

int blk_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes, int flags)
{
    BlkReq r = {blk, offset, bytes, nullptr, flags};
    return (int)blk_run(&r, [](void *o) {
        BlkReq *r = (BlkReq *)o;
        r->ret = blk_co_pwrite_zeroes(r->blk, r->offset, r->bytes, r->flags);
    });
}

int blk_pwrite_compressed(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf)
{
    BlkReq r = {blk, offset, bytes, (void *)buf};
    return (int)blk_run(&r, [](void *o) {
        BlkReq *r = (BlkReq *)o;
        r->ret = blk_co_pwrite_compressed(r->blk, r->offset, r->bytes, r->buf);
    });
}

int blk_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes)
{
    BlkReq r = {blk, offset, bytes};
    return (int)blk_run(&r, [](void *o) {
        BlkReq *r = (BlkReq *)o;
        r->ret = blk_co_pdiscard(r->blk, r->offset, r->bytes);
    });
}

int blk_flush(BlockBackend *blk)
{
    // With no node there is nothing to make durable, so this succeeds where blk_co_flush() would
    // return -ENOMEDIUM. An open tray still leads to that error.
    if (!blk->root) {
        return 0;
    }
    BlkReq r = {blk};
    return (int)blk_run(&r, [](void *o) {
        BlkReq *r = (BlkReq *)o;
        r->ret = blk_co_flush(r->blk);
    });
}

// The error pointer travels in the request, so the coroutine fills in the caller's error. The
// medium is checked here before a coroutine is made and again by blk_co_truncate() under the graph
// lock.
int blk_truncate(BlockBackend *blk, int64_t offset, bool exact, PreallocMode prealloc,
                 Error **errp)
{
    if (!blk_medium_available(blk)) {
        error_setg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    BlkReq r = {blk, offset, 0, nullptr, 0, exact, prealloc, errp};
    return (int)blk_run(&r, [](void *o) {
        BlkReq *r = (BlkReq *)o;
        r->ret = blk_co_truncate(r->blk, r->offset, r->exact, r->prealloc, BDRV_REQ_NONE,
                                 r->errp);
    });
}

// Asks the node whenever there is one, even with the tray open, in contrast to blk_co_getlength().
int64_t blk_getlength(BlockBackend *blk)
{
    if (!blk->root) {
        return -ENOMEDIUM;
    }
    return bdrv_getlength(blk->root->bs);
}

int blk_make_zero(BlockBackend *blk, int flags)
{
    return blk->root ? bdrv_make_zero(blk->root, flags) : -ENOMEDIUM;
}

// Takes the main loop's form of the graph read lock, around both the check and the call, so that
// the root cannot change in between.
int blk_make_empty(BlockBackend *blk, Error **errp)
{
    bdrv_graph_rdlock_main_loop();
    int ret;
    if (!blk_medium_available(blk)) {
        error_setg(errp, "No medium inserted");
        ret = -ENOMEDIUM;
    } else {
        ret = bdrv_make_empty(blk->root, errp);
    }
    bdrv_graph_rdunlock_main_loop();
    return ret;
}

// The node transfers all of the state or fails: any other answer means
// that everything was written.
int blk_save_vmstate(BlockBackend *blk, const uint8_t *buf, int64_t pos, int64_t size)
{
    if (!blk_medium_available(blk)) {
        return -ENOMEDIUM;
    }
    int ret = bdrv_save_vmstate(blk->root->bs, buf, pos, size);
    if (ret < 0) {
        return ret;
    }
    // bdrv_save_vmstate() takes no flags, so FUA cannot be asked for; with the write cache off a
    // flush makes the state durable instead, and its failure fails the save.
    if (!blk->enable_write_cache) {
        ret = bdrv_flush(blk->root->bs);
        if (ret < 0) {
            return ret;
        }
    }
    return (int)size;
}

// The node's answer is returned as it is, while blk_save_vmstate() turns success into the size.
int blk_load_vmstate(BlockBackend *blk, uint8_t *buf, int64_t pos, int64_t size)
{
    if (!blk_medium_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_load_vmstate(blk->root->bs, buf, pos, size);
}

// ---------------------------------------------------------------------------
// The guest device: media, tray, error policy and I/O status

int blk_attach_dev(BlockBackend *blk, DeviceState *dev)
{
    if (blk->dev) {
        return -EBUSY;
    }
    // The device's own reference, dropped by blk_detach_dev().
    blk_ref(blk);
    blk->dev = dev;
    // An error recorded before this device came is not shown as one of its own.
    blk_iostatus_reset(blk);
    return 0;
}

// Undoes blk_attach_dev(). The callbacks go together with the device, so nothing calls into it
// from here on. The reference is dropped last, because that may free the backend.
void blk_detach_dev(BlockBackend *blk, DeviceState *dev)
{
    assert(blk->dev == dev);
    blk->dev = nullptr;
    blk->dev_ops = nullptr;
    blk->dev_opaque = nullptr;
    // Giving permissions up cannot conflict with anyone.
    blk_set_perm(blk, 0, BLK_PERM_ALL, &error_abort);
    blk_unref(blk);
}

DeviceState *blk_get_attached_dev(BlockBackend *blk)
{
    return blk->dev;
}

// If the root is drained already, the device has missed the start of the section and is told now;
// otherwise it would get a drained_end without a drained_begin.
void blk_set_dev_ops(BlockBackend *blk, const BlockDevOps *ops, void *opaque)
{
    blk->dev_ops = ops;
    blk->dev_opaque = opaque;
    if (blk->quiesce_counter && ops && ops->drained_begin) {
        ops->drained_begin(opaque);
    }
}

// A backend without a device counts as removable; with one, having a change_media_cb decides.
bool blk_dev_has_removable_media(BlockBackend *blk)
{
    return !blk->dev || (blk->dev_ops && blk->dev_ops->change_media_cb);
}

// A device has a tray exactly if it can say whether the tray is open.
bool blk_dev_has_tray(BlockBackend *blk)
{
    return blk->dev_ops && blk->dev_ops->is_tray_open;
}

// False for a device without a tray, so its requests are not refused in blk_medium_available() on
// that ground.
bool blk_dev_is_tray_open(BlockBackend *blk)
{
    return blk_dev_has_tray(blk) && blk->dev_ops->is_tray_open(blk->dev_opaque);
}

bool blk_dev_is_medium_locked(BlockBackend *blk)
{
    return blk->dev_ops && blk->dev_ops->is_medium_locked &&
           blk->dev_ops->is_medium_locked(blk->dev_opaque);
}

// Only passes the wish on to the device, which decides what to do; without the callback nothing
// happens.
void blk_dev_eject_request(BlockBackend *blk, bool force)
{
    if (blk->dev_ops && blk->dev_ops->eject_request_cb) {
        blk->dev_ops->eject_request_cb(blk->dev_opaque, force);
    }
}

// How events name the device: its id, else its path, else "".
static const char *blk_dev_event_id(BlockBackend *blk)
{
    if (blk->dev && blk->dev->id) {
        return blk->dev->id;
    }
    if (blk->dev && blk->dev->canonical_path) {
        return blk->dev->canonical_path;
    }
    return "";
}

// The caller frees the result, which is an empty string if there is no device or it has neither id
// nor path.
char *blk_get_attached_dev_id(BlockBackend *blk)
{
    return g_strdup(blk_dev_event_id(blk));
}

static const char *blk_event_name(BlockBackend *blk)
{
    const char *name = blk_name(blk);
    return name ? name : "";
}

// Tells the device that a medium comes or goes. The device may move its tray while it handles
// this, so the tray is looked at before and after, and an event is sent only if the state differs.
// A failed load passes its error on and sends none.
void blk_dev_change_media_cb(BlockBackend *blk, bool load, Error **errp)
{
    if (!blk->dev_ops || !blk->dev_ops->change_media_cb) {
        return;
    }
    bool tray_was_open = blk_dev_is_tray_open(blk);
    Error *local_err = nullptr;
    blk->dev_ops->change_media_cb(blk->dev_opaque, load, &local_err);
    if (local_err) {
        assert(load);  // unloading never fails
        error_propagate(errp, local_err);
        return;
    }
    bool tray_is_open = blk_dev_is_tray_open(blk);
    if (tray_was_open != tray_is_open) {
        yapi_event_send_device_tray_moved(blk_event_name(blk), blk_dev_event_id(blk),
                                          tray_is_open);
    }
}

// Passes a resize on to the device behind the root link; links that are not a backend's are
// ignored.
void blk_root_resize(BdrvChild *root)
{
    BlockBackend *blk = blk_by_root_link(root);
    if (blk && blk->dev_ops && blk->dev_ops->resize_cb) {
        blk->dev_ops->resize_cb(blk->dev_opaque);
    }
}

// A node without a driver counts as no medium. The tray is left out here and added by
// blk_is_available().
bool blk_is_inserted(BlockBackend *blk)
{
    return blk->root && blk->root->bs->drv;
}

bool blk_is_available(BlockBackend *blk)
{
    return blk_is_inserted(blk) && !blk_dev_is_tray_open(blk);
}

void blk_lock_medium(BlockBackend *, bool)
{
    // No protocol here holds host media that could be locked.
}

void blk_eject(BlockBackend *blk, bool eject_flag)
{
    // No protocol here moves a host tray: only the event is raised.
    yapi_event_send_device_tray_moved(blk_event_name(blk), blk_dev_event_id(blk), eject_flag);
}

// Set from outside by whatever can stop the machine. While these are null, blk_error_action()
// still records and reports the error but asks for no stop.
void (*blk_vmstop_request_prepare_hook)(void);
void (*blk_vmstop_request_hook)(void);

// The caller has to turn "auto" into a real policy first, because blk_get_error_action() aborts on
// values it does not know.
void blk_set_on_error(BlockBackend *blk, int on_read_error, int on_write_error)
{
    assert(on_read_error != BLOCKDEV_ON_ERROR_AUTO && on_write_error != BLOCKDEV_ON_ERROR_AUTO);
    blk->on_read_error = (BlockdevOnError)on_read_error;
    blk->on_write_error = (BlockdevOnError)on_write_error;
}

int blk_get_on_error(BlockBackend *blk, bool is_read)
{
    return is_read ? blk->on_read_error : blk->on_write_error;
}

// Applies the read or the write policy to a positive errno value. Under the ENOSPC policy a full
// disk stops the machine, while EIO, for one, is only reported.
int blk_get_error_action(BlockBackend *blk, bool is_read, int error)
{
    switch (is_read ? blk->on_read_error : blk->on_write_error) {
    case BLOCKDEV_ON_ERROR_ENOSPC:
        return error == ENOSPC ? BLOCK_ERROR_ACTION_STOP : BLOCK_ERROR_ACTION_REPORT;
    case BLOCKDEV_ON_ERROR_STOP:
        return BLOCK_ERROR_ACTION_STOP;
    case BLOCKDEV_ON_ERROR_REPORT:
        return BLOCK_ERROR_ACTION_REPORT;
    case BLOCKDEV_ON_ERROR_IGNORE:
        return BLOCK_ERROR_ACTION_IGNORE;
    default:
        abort();  // "auto" is never stored
    }
}

// Without a node its name goes out as null, while a missing device path or monitor name goes out
// as an empty string.
static void send_ymp_error_event(BlockBackend *blk, int action, bool is_read, int error)
{
    const char *path = blk->dev && blk->dev->canonical_path ? blk->dev->canonical_path : "";
    BlockDriverState *bs = blk_bs(blk);
    yapi_event_send_block_io_error(path, blk_event_name(blk), bs ? bs->node_name : nullptr,
                                   is_read ? IO_OPERATION_TYPE_READ : IO_OPERATION_TYPE_WRITE,
                                   (BlockErrorAction)action, blk_iostatus_is_enabled(blk),
                                   error == ENOSPC, strerror(error));
}

// Carries out what blk_get_error_action() chose; error is a positive errno value. The order
// matters for a stop: the status is set first, so that whoever queries it on seeing the event
// finds the error, and the stop is prepared before the event but requested after it.
void blk_error_action(BlockBackend *blk, int action, bool is_read, int error)
{
    assert(error >= 0);
    if (action == BLOCK_ERROR_ACTION_STOP) {
        if (blk_iostatus_is_enabled(blk)) {
            blk_iostatus_set_err(blk, error);
        }
        if (blk_vmstop_request_prepare_hook) {
            blk_vmstop_request_prepare_hook();
        }
        send_ymp_error_event(blk, action, is_read, error);
        if (blk_vmstop_request_hook) {
            blk_vmstop_request_hook();
        }
    } else {
        send_ymp_error_event(blk, action, is_read, error);
    }
}

// Not enough by itself: blk_iostatus_is_enabled() also wants an error policy that can stop the
// machine.
void blk_iostatus_enable(BlockBackend *blk)
{
    blk->iostatus_enabled = true;
    blk->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
}

// The status matters only if some error can stop the machine. The policies set by blk_new()
// qualify through ENOSPC on writes; with report or ignore on both sides the answer is false.
bool blk_iostatus_is_enabled(BlockBackend *blk)
{
    return blk->iostatus_enabled && (blk->on_write_error == BLOCKDEV_ON_ERROR_ENOSPC ||
                                     blk->on_write_error == BLOCKDEV_ON_ERROR_STOP ||
                                     blk->on_read_error == BLOCKDEV_ON_ERROR_STOP);
}

int blk_iostatus(BlockBackend *blk)
{
    return blk->iostatus;
}

void blk_iostatus_reset(BlockBackend *blk)
{
    if (blk_iostatus_is_enabled(blk)) {
        blk->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
    }
}

// The first error stays until blk_iostatus_reset(): ENOSPC followed by EIO still shows as no
// space.
void blk_iostatus_set_err(BlockBackend *blk, int error)
{
    assert(blk_iostatus_is_enabled(blk));
    if (blk->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
        blk->iostatus = error == ENOSPC ? BLOCK_DEVICE_IO_STATUS_NOSPACE
                                        : BLOCK_DEVICE_IO_STATUS_FAILED;
    }
}

bool blk_enable_write_cache(BlockBackend *blk)
{
    return blk->enable_write_cache;
}

// Takes effect for writes that reach blk_write_flags() from now on; data written before are not
// flushed here.
void blk_set_enable_write_cache(BlockBackend *blk, bool wce)
{
    blk->enable_write_cache = wce;
}
