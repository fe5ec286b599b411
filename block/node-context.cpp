// Moving block nodes between event-loop contexts (see node-context.h).
#include "block/node-context.h"

#include <assert.h>
#include <errno.h>

#include "block/block_int.h"
#include "block/graph-lock.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/transactions.h"

// Moves block nodes from one event-loop context to another, connected nodes together or not at
// all. A walk over the links to parents and children records one action per node in a transaction;
// commit then detaches each node from its old context and attaches it to the new one, while a
// refusal leaves the nodes untouched. The callbacks listed per node are told on both sides of that
// switch. Nodes must be quiesced from the walk until commit, which the callers here arrange by
// draining. Coroutines enter and leave a node's context through a pair of calls that count a
// request meanwhile.
typedef struct BdrvAioNotifier {
    BdrvAioAttachedFn *attached_aio_context;
    BdrvAioDetachFn *detach_aio_context;
    void *opaque;
    bool deleted;
    struct BdrvAioNotifier *next;
} BdrvAioNotifier;

AioContext *bdrv_get_aio_context(BlockDriverState *bs)
{
    return bs && bs->aio_context ? bs->aio_context : yavo_get_aio_context();
}

// ---------------------------------------------------------------------------
// Context notifiers

void bdrv_add_aio_context_notifier(BlockDriverState *bs, BdrvAioAttachedFn *attached,
                                   BdrvAioDetachFn *detach, void *opaque)
{
    BdrvAioNotifier *n = g_new0(BdrvAioNotifier, 1);
    n->attached_aio_context = attached;
    n->detach_aio_context = detach;
    n->opaque = opaque;
    n->next = bs->aio_notifiers;
    bs->aio_notifiers = n;
}

void bdrv_remove_aio_context_notifier(BlockDriverState *bs, BdrvAioAttachedFn *attached,
                                      BdrvAioDetachFn *detach, void *opaque)
{
    // p points at the link that leads to the entry, so the head and the middle unlink the same
    // way. An entry already marked deleted is passed over, so with two equal registrations a
    // second call takes out the other one.
    for (BdrvAioNotifier **p = &bs->aio_notifiers; *p; p = &(*p)->next) {
        BdrvAioNotifier *n = *p;
        if (n->attached_aio_context == attached && n->detach_aio_context == detach &&
            n->opaque == opaque && !n->deleted) {
            // A walk still reads this entry's next after its callback returns. Freeing it here
            // would break that step, so the entry stays linked until the purge at the walk's end.
            if (bs->walking_aio_notifiers) {
                n->deleted = true;
            } else {
                *p = n->next;
                g_free(n);
            }
            return;
        }
    }
    // Removing what was never added is a caller's fault.
    abort();
}

void bdrv_free_aio_context_notifiers(BlockDriverState *bs)
{
    while (bs->aio_notifiers) {
        BdrvAioNotifier *n = bs->aio_notifiers;
        bs->aio_notifiers = n->next;
        g_free(n);
    }
}

static void bdrv_purge_deleted_notifiers(BlockDriverState *bs)
{
    for (BdrvAioNotifier **p = &bs->aio_notifiers; *p;) {
        BdrvAioNotifier *n = *p;
        // After an unlink p stays put, because *p already names the following entry; it advances
        // only past an entry that is kept.
        if (n->deleted) {
            *p = n->next;
            g_free(n);
        } else {
            p = &n->next;
        }
    }
}

// ---------------------------------------------------------------------------
// The move itself

static void bdrv_detach_aio_context(BlockDriverState *bs)
{
    // Callbacks run before the driver detaches and before aio_context is cleared, so they still
    // find the old context. The attach side mirrors this: context, driver, then callbacks.
    bs->walking_aio_notifiers = true;
    for (BdrvAioNotifier *n = bs->aio_notifiers; n; n = n->next) {
        if (!n->deleted) {
            n->detach_aio_context(n->opaque);
        }
    }
    bdrv_purge_deleted_notifiers(bs);
    bs->walking_aio_notifiers = false;
    if (bs->drv && bs->drv->bdrv_detach_aio_context) {
        bs->drv->bdrv_detach_aio_context(bs);
    }
    // Until the attach sets it again, bdrv_get_aio_context reports the main context for this node.
    bs->aio_context = nullptr;
}

static void bdrv_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    bs->aio_context = new_context;
    if (bs->drv && bs->drv->bdrv_attach_aio_context) {
        bs->drv->bdrv_attach_aio_context(bs, new_context);
    }
    bs->walking_aio_notifiers = true;
    for (BdrvAioNotifier *n = bs->aio_notifiers; n; n = n->next) {
        if (!n->deleted) {
            n->attached_aio_context(new_context, n->opaque);
        }
    }
    bdrv_purge_deleted_notifiers(bs);
    bs->walking_aio_notifiers = false;
}

// One recorded move. It holds a reference on bs from the walk until the clean step, so the node
// outlives the transaction.
typedef struct BdrvSetContextAction {
    BlockDriverState *bs;
    AioContext *new_ctx;
} BdrvSetContextAction;

static void bdrv_set_aio_context_commit(void *opaque)
{
    BdrvSetContextAction *a = (BdrvSetContextAction *)opaque;
    // A node reached along two paths was recorded twice: the first move
    // already took it there.
    if (bdrv_get_aio_context(a->bs) == a->new_ctx) {
        return;
    }
    assert(a->bs->quiesce_counter > 0);
    bdrv_detach_aio_context(a->bs);
    bdrv_attach_aio_context(a->bs, a->new_ctx);
}

static void bdrv_set_aio_context_clean(void *opaque)
{
    BdrvSetContextAction *a = (BdrvSetContextAction *)opaque;
    bdrv_unref(a->bs);
    g_free(a);
}

// There is no abort step because the walk alters no node; the clean step releases the reference
// and the allocation.
static TransactionActionDrv set_aio_context_action = {
    .abort = nullptr,
    .commit = bdrv_set_aio_context_commit,
    .clean = bdrv_set_aio_context_clean,
};

static char *bdrv_child_parent_desc(BdrvChild *c)
{
    if (c->parent) {
        return g_strdup_printf("node '%s'", c->parent->node_name);
    }
    if (c->parent_desc) {
        return g_strdup(c->parent_desc);
    }
    char *desc = blk_root_get_parent_desc((BdrvChild *)c);
    return desc ? desc : g_strdup("an unnamed block device");
}

AioContext *bdrv_child_get_parent_aio_context(BdrvChild *c)
{
    if (c->parent) {
        return bdrv_get_aio_context(c->parent);
    }
    BlockBackend *blk = blk_by_root_link(c);
    return blk ? blk_get_aio_context(blk) : bdrv_get_aio_context(c->bs);
}

// Asks the parent of a link to follow its child into ctx.
static bool bdrv_parent_change_aio_ctx(BdrvChild *c, AioContext *ctx, GHashTable *visited,
                                       Transaction *tran, Error **errp)
{
    // A node parent recurses into its own links. A backend gets the same visited set and
    // transaction, so its answer joins the same all-or-nothing move.
    if (c->parent) {
        return bdrv_change_aio_context(c->parent, ctx, visited, tran, errp);
    }
    if (blk_by_root_link(c)) {
        return blk_root_change_aio_ctx(c, ctx, visited, tran, errp);
    }
    // A bare root link: a user of the node that cannot move with it.
    g_autofree char *desc = bdrv_child_parent_desc(c);
    error_setg(errp, "Changing iothreads is not supported by %s", desc);
    return false;
}

bool bdrv_change_aio_context(BlockDriverState *bs, AioContext *ctx, GHashTable *visited,
                             Transaction *tran, Error **errp)
{
    if (bdrv_get_aio_context(bs) == ctx) {
        return true;
    }
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        if (g_hash_table_contains(visited, c)) {
            continue;
        }
        // Marked before the recursion, since the neighbour walks its own links and would come back
        // over this one. Starting from child C, the link to parent P is marked here, and P then
        // skips it among its children.
        g_hash_table_add(visited, c);
        if (!bdrv_parent_change_aio_ctx(c, ctx, visited, tran, errp)) {
            return false;
        }
    }
    for (BdrvChild *c = bs->children; c; c = c->next) {
        if (g_hash_table_contains(visited, c)) {
            continue;
        }
        g_hash_table_add(visited, c);
        if (!bdrv_change_aio_context(c->bs, ctx, visited, tran, errp)) {
            return false;
        }
    }
    assert(bs->quiesce_counter > 0);
    BdrvSetContextAction *a = g_new0(BdrvSetContextAction, 1);
    a->bs = bs;
    a->new_ctx = ctx;
    bdrv_ref(bs);
    tran_add(tran, &set_aio_context_action, a);
    return true;
}

// The move with everything drained.
static int bdrv_try_change_aio_context_drained(BlockDriverState *bs, AioContext *ctx,
                                               BdrvChild *ignore, Error **errp)
{
    GHashTable *visited = g_hash_table_new(nullptr, nullptr);
    // Marking the asking link beforehand makes the walk skip it, so its holder is not asked
    // through it.
    if (ignore) {
        g_hash_table_add(visited, ignore);
    }
    Transaction *tran = tran_new();
    bool ok = bdrv_change_aio_context(bs, ctx, visited, tran, errp);
    g_hash_table_destroy(visited);
    if (ok) {
        tran_commit(tran);
    } else {
        tran_abort(tran);
    }
    return ok ? 0 : -EPERM;
}

int bdrv_try_change_aio_context(BlockDriverState *bs, AioContext *ctx, BdrvChild *ignore,
                                Error **errp)
{
    assert(yavo_get_current_aio_context() == yavo_get_aio_context());
    bdrv_drain_all_begin();
    // The move walks the graph but does not change it.
    bdrv_graph_rdlock_main_loop();
    int ret = bdrv_try_change_aio_context_drained(bs, ctx, ignore, errp);
    bdrv_graph_rdunlock_main_loop();
    bdrv_drain_all_end();
    return ret;
}

int bdrv_attach_child_aio_context(BlockDriverState *parent, BlockDriverState *child,
                                  Error **errp)
{
    if (bdrv_get_aio_context(parent) == bdrv_get_aio_context(child)) {
        return 0;
    }
    // A parent still being opened is in no list a global drain walks.
    bdrv_drain_all_begin();
    // The walk and the commit both assert a raised quiesce_counter, so the two nodes are quiesced
    // by name.
    bdrv_do_drained_begin_quiesce(parent);
    bdrv_do_drained_begin_quiesce(child);
    // The child is tried first and its refusal kept. If the parent cannot move either, the caller
    // gets that first reason; if it can, the kept error is dropped and the result is 0.
    Error *first = nullptr;
    int ret = bdrv_try_change_aio_context_drained(child, bdrv_get_aio_context(parent), nullptr,
                                                  &first);
    if (ret < 0) {
        ret = bdrv_try_change_aio_context_drained(parent, bdrv_get_aio_context(child), nullptr,
                                                  nullptr);
        if (ret < 0) {
            error_propagate(errp, first);
            // The error now belongs to errp, so the free below must not see it.
            first = nullptr;
        }
    }
    error_free(first);
    bdrv_do_drained_end(child);
    bdrv_do_drained_end(parent);
    bdrv_drain_all_end();
    return ret;
}

// ---------------------------------------------------------------------------
// Coroutines in a node's context

AioContext *bdrv_co_enter(BlockDriverState *bs)
{
    AioContext *old_ctx = yavo_get_current_aio_context();
    if (bs) {
        // Counted before the context is read: a drain then waits for this request, so the node
        // cannot move between the lookup and the arrival.
        bdrv_inc_in_flight(bs);
    }
    aio_co_reschedule_self(bdrv_get_aio_context(bs));
    return old_ctx;
}

void bdrv_co_leave(BlockDriverState *bs, AioContext *old_ctx)
{
    // The count falls only after the hop back, so a drain cannot finish while the coroutine still
    // runs in the node's context.
    aio_co_reschedule_self(old_ctx);
    if (bs) {
        bdrv_dec_in_flight(bs);
    }
}
