// Backing chains changed as a whole: frozen links, node replacement,
// filters put in and taken out, intermediate images dropped, and the checks
// that decide whether a node may be replaced.
#include "block/backing-chain.h"
#include "block/filename.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/activation.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/drive.h"
#include "block/graph-lock.h"
#include "block/node-context.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/transactions.h"
#include "yobject/yobject.h"

// ---------------------------------------------------------------------------
// Frozen links

static const char *link_parent_name(const BdrvChild *c)
{
    if (c->parent) {
        return c->parent->node_name;
    }
    return c->parent_desc ? c->parent_desc : "";
}

void bdrv_frozen_link_error(BdrvChild *c, Error **errp)
{
    error_setg(errp, "Cannot change frozen '%s' link from '%s' to '%s'", c->name,
               link_parent_name(c), c->bs ? c->bs->node_name : "");
}

// The filter or backing link below n, null at the end of the chain.
static BdrvChild *chain_link(BlockDriverState *n)
{
    return bdrv_filter_or_cow_child(n);
}

// Looks at the links from top down to base, or to the end of the chain when base is null or not
// met. The link below base is not part of the range. errp is filled only when the answer is true.
bool bdrv_is_backing_chain_frozen(BlockDriverState *top, BlockDriverState *base, Error **errp)
{
    for (BlockDriverState *n = top; n && n != base;) {
        BdrvChild *c = chain_link(n);
        if (!c) {
            break;
        }
        if (c->frozen) {
            error_setg(errp, "Cannot change '%s' link from '%s' to '%s'", c->name, n->node_name,
                       c->bs->node_name);
            return true;
        }
        n = c->bs;
    }
    return false;
}

// Both checks walk the whole range before the third walk changes anything, so a refusal leaves no
// link frozen halfway. frozen is a flag, not a count: freezing a range that overlaps a frozen one
// is refused with -EPERM, so freezes cannot nest.
int bdrv_freeze_backing_chain(BlockDriverState *top, BlockDriverState *base, Error **errp)
{
    if (top == base) {
        return 0;
    }
    if (bdrv_is_backing_chain_frozen(top, base, errp)) {
        return -EPERM;
    }
    for (BlockDriverState *n = top; n && n != base;) {
        BdrvChild *c = chain_link(n);
        if (!c) {
            break;
        }
        // Tests the node each link leads to, so for top, mid and base it asks mid and base but not
        // top itself.
        if (c->bs->never_freeze) {
            error_setg(errp, "Cannot freeze '%s' link to '%s'", c->name, c->bs->node_name);
            return -EPERM;
        }
        n = c->bs;
    }
    for (BlockDriverState *n = top; n && n != base;) {
        BdrvChild *c = chain_link(n);
        if (!c) {
            break;
        }
        c->frozen = true;
        n = c->bs;
    }
    return 0;
}

// Must be given the range that was frozen: the assert stops at a link that is not. The links
// themselves cannot have moved meanwhile through link_set_node, which asserts that its link is not
// frozen.
void bdrv_unfreeze_backing_chain(BlockDriverState *top, BlockDriverState *base)
{
    for (BlockDriverState *n = top; n && n != base;) {
        BdrvChild *c = chain_link(n);
        if (!c) {
            break;
        }
        assert(c->frozen);
        c->frozen = false;
        n = c->bs;
    }
}

// ---------------------------------------------------------------------------
// Moving links between nodes

// Points one link at another node without looking at permissions. The
// link takes a reference on its new node; the one it held on the old node
// is added to `release`, to be dropped once the graph is no longer being
// written (a node is never deleted inside a graph change).
static void link_set_node(BdrvChild *c, BlockDriverState *to, GPtrArray *release)
{
    assert_bdrv_graph_writable();
    assert(!c->frozen);
    BlockDriverState *from = c->bs;
    assert(from != to);
    // A backing link also puts a blocker on its node. It comes off while c->bs is still the old
    // node and goes on once c->bs is the new one, so each call sees the node it concerns.
    bool cow = c->parent && (c->role & BDRV_CHILD_COW);
    if (cow) {
        bdrv_backing_blocker_detach(c);
    }
    for (BdrvChild **p = &from->parents; *p; p = &(*p)->next_parent) {
        if (*p == c) {
            *p = c->next_parent;
            break;
        }
    }
    c->bs = to;
    // New links go to the head, which makes parents run from newest to oldest;
    // bdrv_drop_intermediate relies on this order.
    c->next_parent = to->parents;
    to->parents = c;
    if (cow) {
        bdrv_backing_blocker_attach(c);
    }
    // The parent stays quiesced exactly while its new child is drained.
    if (c->quiesced_parent && !to->quiesce_counter) {
        // The parent was stopped for the old node only; without this call it would stay stopped
        // although its new child is running.
        bdrv_parent_drained_end_single(c);
    } else if (!c->quiesced_parent && to->quiesce_counter) {
        bdrv_parent_drained_begin_single(c);
    }
    bdrv_ref(to);
    g_ptr_array_add(release, from);
}

// old_bs carries no reference of its own; the caller holds one on the node until the undo can no
// longer happen.
typedef struct MovedLink {
    BdrvChild *c;
    BlockDriverState *old_bs;
} MovedLink;

// Puts moved links back where they were, newest first.
static void links_undo(GArray *moved, GPtrArray *release)
{
    // The test before the decrement makes the unsigned index run from len - 1 to 0 and skip an
    // empty list. As each link goes to the head, three moved links c1, c2, c3 are put back as c3,
    // c2, c1 and so end in their first order.
    for (guint i = moved->len; i-- > 0;) {
        MovedLink *m = &g_array_index(moved, MovedLink, i);
        link_set_node(m->c, m->old_bs, release);
    }
}

// Runs after the write lock is dropped. The callers still hold references to both nodes here, so a
// deletion waits for their last bdrv_unref, after draining has ended.
static void release_nodes(GPtrArray *release)
{
    for (guint i = 0; i < release->len; i++) {
        bdrv_unref((BlockDriverState *)release->pdata[i]);
    }
}

// Whether c is a link from a node at or below root.
static bool link_below(BlockDriverState *root, BdrvChild *c)
{
    return c->parent && bdrv_subtree_contains(root, c->parent);
}

// A node's limits take in those of its children: the parent node of a
// link that moved computes them again (an abort of tran puts them back).
static int link_parent_refresh_limits(BdrvChild *c, Transaction *tran, Error **errp)
{
    return c->parent ? bdrv_refresh_limits(c->parent, tran, errp) : 0;
}

// Moves the parents of `from` to `to` (write lock held, both drained);
// the moved links are recorded in `moved`.
static int replace_node_noperm(BlockDriverState *from, BlockDriverState *to, bool auto_skip,
                               GArray *moved, GPtrArray *release, Error **errp)
{
    // Every link is judged before any moves, so a refusal changes nothing.
    g_autoptr(GPtrArray) to_move = g_ptr_array_new();
    // The links are collected first because link_set_node rewrites next_parent: walking
    // from->parents while moving would carry on into the list of `to`.
    for (BdrvChild *c = from->parents; c; c = c->next_parent) {
        // When `to` is a filter opened over `from`, the filter's own link to `from` lies below
        // `to` and stays; moving it would make the filter its own child. The links of other users
        // of `from` move.
        bool update = !c->stay_at_node && !link_below(to, c);
        if (update) {
            if (c->frozen) {
                error_setg(errp, "Cannot change '%s' link to '%s'", c->name, to->node_name);
                return -EPERM;
            }
            g_ptr_array_add(to_move, c);
        } else if (!auto_skip) {
            // A caller that needs `from` left without parents, such as bdrv_drop_intermediate,
            // passes auto_skip as false and gets this error in place of a link left behind.
            error_setg(errp, "Should not change '%s' link to '%s'", c->name, to->node_name);
            return -EINVAL;
        }
    }
    for (guint i = 0; i < to_move->len; i++) {
        BdrvChild *c = (BdrvChild *)to_move->pdata[i];
        MovedLink m = {c, from};
        g_array_append_val(moved, m);
        link_set_node(c, to, release);
    }
    return 0;
}

// All or nothing: links move first, then permissions and limits are worked out for the new graph,
// and a failure in either undoes the whole. The nodes must differ and share a context, which is
// asserted and not reported.
int bdrv_replace_node_common(BlockDriverState *from, BlockDriverState *to, bool auto_skip,
                             Error **errp)
{
    assert(from != to);
    assert(bdrv_get_aio_context(from) == bdrv_get_aio_context(to));
    // The parents' links may hold the last references to `from`; this one keeps it alive through
    // an undo and the end of draining.
    bdrv_ref(from);
    bdrv_ref(to);
    bdrv_drained_begin(from);
    bdrv_drained_begin(to);
    g_autoptr(GArray) moved = g_array_new(FALSE, FALSE, sizeof(MovedLink));
    g_autoptr(GPtrArray) release = g_ptr_array_new();
    bdrv_graph_wrlock();
    Transaction *tran = tran_new();
    int ret = replace_node_noperm(from, to, auto_skip, moved, release, errp);
    if (ret == 0) {
        BlockDriverState *nodes[2] = {to, from};
        GArray *undo = bdrv_perm_undo_new();
        ret = bdrv_list_refresh_perms(nodes, 2, undo, errp);
        for (guint i = 0; ret == 0 && i < moved->len; i++) {
            ret = link_parent_refresh_limits(g_array_index(moved, MovedLink, i).c, tran, errp);
        }
        if (ret < 0) {
            bdrv_perm_rollback(undo);
        }
        g_array_free(undo, TRUE);
    }
    if (ret < 0) {
        // The way back is permissions, links, then limits in tran_finalize, all before the write
        // lock is dropped, so no reader of the graph meets a mixed state. If replace_node_noperm
        // refused, moved is empty and no link is touched here.
        links_undo(moved, release);
    }
    tran_finalize(tran, ret);
    bdrv_graph_wrunlock();
    // Parents that now sit on `to` present it under their names.
    for (guint i = 0; ret == 0 && i < moved->len; i++) {
        BdrvChild *c = g_array_index(moved, MovedLink, i).c;
        if (c->parent) {
            bdrv_refresh_filename(c->parent);
        }
    }
    release_nodes(release);
    bdrv_drained_end(to);
    bdrv_drained_end(from);
    bdrv_unref(to);
    bdrv_unref(from);
    return ret;
}

int bdrv_replace_node(BlockDriverState *from, BlockDriverState *to, Error **errp)
{
    return bdrv_replace_node_common(from, to, true, errp);
}

int bdrv_replace_child_bs(BdrvChild *child, BlockDriverState *new_bs, Error **errp)
{
    BlockDriverState *old_bs = child->bs;
    assert(old_bs != new_bs);
    assert(bdrv_get_aio_context(old_bs) == bdrv_get_aio_context(new_bs));
    if (child->frozen) {
        bdrv_frozen_link_error(child, errp);
        return -EPERM;
    }
    // The parent would be reached again from its own child: with an overlay above top, pointing
    // top's backing link at the overlay gives top, overlay, top. A whole-node replacement can skip
    // such a link; for a single one it is an error.
    if (link_below(new_bs, child)) {
        error_setg(errp, "Making '%s' a %s child of '%s' would create a cycle",
                   new_bs->node_name, child->name, child->parent->node_name);
        return -EINVAL;
    }
    bdrv_ref(old_bs);
    bdrv_ref(new_bs);
    bdrv_drained_begin(old_bs);
    bdrv_drained_begin(new_bs);
    g_autoptr(GPtrArray) release = g_ptr_array_new();
    bdrv_graph_wrlock();
    link_set_node(child, new_bs, release);
    BlockDriverState *nodes[2] = {new_bs, old_bs};
    GArray *undo = bdrv_perm_undo_new();
    Transaction *tran = tran_new();
    int ret = bdrv_list_refresh_perms(nodes, 2, undo, errp);
    if (ret == 0) {
        ret = link_parent_refresh_limits(child, tran, errp);
    }
    if (ret < 0) {
        bdrv_perm_rollback(undo);
        // The move back takes a fresh reference on old_bs and puts the one on new_bs into release
        // as well, so dropping both entries leaves the counts as they were before the call.
        link_set_node(child, old_bs, release);
    }
    tran_finalize(tran, ret);
    g_array_free(undo, TRUE);
    bdrv_graph_wrunlock();
    release_nodes(release);
    bdrv_drained_end(new_bs);
    bdrv_drained_end(old_bs);
    bdrv_unref(new_bs);
    bdrv_unref(old_bs);
    return ret;
}

// A null backing_hd takes the backing node away, and asking for the present one succeeds at once.
// The checks up to the drain change no link, so their errors have no link to restore.
int bdrv_set_backing_hd(BlockDriverState *bs, BlockDriverState *backing_hd, Error **errp)
{
    if (!bs->drv) {
        error_setg(errp, "Node corrupted");
        return -EINVAL;
    }
    BlockDriverState *old_bs = bdrv_backing_bs(bs);
    if (old_bs == backing_hd) {
        return 0;
    }
    if (bs->backing && bs->backing->frozen) {
        bdrv_frozen_link_error(bs->backing, errp);
        return -EPERM;
    }
    // A filter takes a backing link only when that is its filtered child
    // (a job's own filter).
    if (!bs->drv->supports_backing) {
        error_setg(errp, "Driver '%s' of node '%s' does not support backing files",
                   bs->drv->format_name, bs->node_name);
        return -EINVAL;
    }
    if (backing_hd) {
        if (bdrv_subtree_contains(backing_hd, bs)) {
            error_setg(errp, "Making '%s' a %s child of '%s' would create a cycle",
                       backing_hd->node_name, "backing", bs->node_name);
            return -EINVAL;
        }
        if (!bdrv_check_inactive_child(bs, backing_hd, "backing", errp)) {
            return -EPERM;
        }
        if (bdrv_attach_child_aio_context(bs, backing_hd, errp) < 0) {
            return -EINVAL;
        }
    }
    bdrv_ref(bs);
    bdrv_drained_begin(bs);
    if (old_bs) {
        bdrv_drained_begin(old_bs);
    }
    // The old link's reference is not dropped by this call but handed back with the node. On
    // success it goes at the end; on failure the restored link takes a second one, and one of the
    // two is dropped.
    BlockDriverState *was = bdrv_set_file_or_backing_noperm(bs, true, backing_hd);
    assert(was == old_bs);
    BlockDriverState *nodes[2] = {bs, old_bs};
    GArray *undo = bdrv_perm_undo_new();
    Transaction *tran = tran_new();
    int ret = bdrv_list_refresh_perms(nodes, old_bs ? 2 : 1, undo, errp);
    if (ret == 0) {
        // The node's limits take in those of its new backing node.
        ret = bdrv_refresh_limits(bs, tran, errp);
    }
    if (ret < 0) {
        bdrv_perm_rollback(undo);
        BlockDriverState *now = bdrv_set_file_or_backing_noperm(bs, true, old_bs);
        bdrv_unref(now);
        bdrv_unref(old_bs);  // the second reference the restored link took
        // The graph is as it was: its permissions fit again.
        Error *local_err = nullptr;
        bdrv_refresh_perms(bs, &local_err);
        error_free(local_err);
    } else {
        if (old_bs && old_bs->inherits_from == bs) {
            old_bs->inherits_from = nullptr;
        }
        // A node that inherited from an ancestor of bs now inherits from
        // bs itself.
        for (BlockDriverState *p = backing_hd ? backing_hd->inherits_from : nullptr; p;
             p = p->inherits_from) {
            // If backing_hd inherits from mid and mid from bs, the walk meets mid, then bs, and
            // shortens this to backing_hd inheriting from bs. When bs is not among the ancestors
            // nothing changes.
            if (p == bs) {
                backing_hd->inherits_from = bs;
                break;
            }
        }
    }
    tran_finalize(tran, ret);
    g_array_free(undo, TRUE);
    if (old_bs) {
        bdrv_drained_end(old_bs);
    }
    bdrv_drained_end(bs);
    if (ret == 0) {
        bdrv_unref(old_bs);  // the old link's
    }
    bdrv_unref(bs);
    return ret;
}

// ---------------------------------------------------------------------------
// Filters

BlockDriverState *bdrv_insert_node(BlockDriverState *bs, YDict *options, int flags,
                                   Error **errp)
{
    // options belongs to this function from the start: the early errors drop it after the message
    // is made, since driver may point into it, and otherwise bdrv_open takes it over. On success
    // the caller gets the reference to the new node.
    const char *driver = ydict_get_try_str(options, "driver");
    if (!driver) {
        error_setg(errp, "driver is not specified");
        ydict_unref(options);
        return nullptr;
    }
    if (!bdrv_find_format(driver)) {
        error_setg(errp, "Unknown driver: '%s'", driver);
        ydict_unref(options);
        return nullptr;
    }
    AioContext *ctx = bdrv_get_aio_context(bs);
    Error *local_err = nullptr;
    BlockDriverState *new_bs = bdrv_open(nullptr, options, flags, &local_err);
    if (!new_bs) {
        error_prepend(&local_err, "Could not create node: ");
        error_propagate(errp, local_err);
        return nullptr;
    }
    assert(bdrv_get_aio_context(bs) == ctx);
    if (bdrv_get_aio_context(new_bs) != ctx) {
        // A filter opened over bs runs where bs runs; one that does not
        // sit on bs cannot take its place.
        error_setg(errp, "Could not replace node: the new node is in another context");
        bdrv_unref(new_bs);
        return nullptr;
    }
    if (bdrv_replace_node_common(bs, new_bs, true, &local_err) < 0) {
        error_prepend(&local_err, "Could not replace node: ");
        error_propagate(errp, local_err);
        bdrv_unref(new_bs);
        return nullptr;
    }
    return new_bs;
}

// Only the parents of bs move, to its child; bs keeps its own link down and lives on for as long
// as somebody holds a reference. It must have a filtered or backing child.
int bdrv_drop_filter(BlockDriverState *bs, Error **errp)
{
    BdrvChild *c = bdrv_filter_or_cow_child(bs);
    assert(c);
    return bdrv_replace_node_common(bs, c->bs, true, errp);
}

// ---------------------------------------------------------------------------
// Dropping intermediate images

// Rewrites the backing file name recorded by the parent of a backing link
// that now leads to base.
static int backing_update_filename(BdrvChild *c, BlockDriverState *base, const char *filename,
                                   bool backing_mask_protocol, Error **errp)
{
    BlockDriverState *parent = c->parent;
    // Parents that are no nodes have no image to write to, and a link without the COW role is not
    // recorded as a backing file, so for these there is nothing to do.
    if (!parent || !(c->role & BDRV_CHILD_COW)) {
        return 0;
    }
    bool read_only = bdrv_is_read_only(parent);
    // The name is written into the parent's image, so a read-only parent is made writable for that
    // time and set back even when the write failed.
    if (read_only) {
        int ret = bdrv_reopen_set_read_only(parent, false, errp);
        if (ret < 0) {
            return ret;
        }
    }
    const char *format;
    if (!base->drv) {
        format = "";
    } else if (backing_mask_protocol && base->drv->protocol) {
        // With masking, a base on a protocol driver such as "file" is recorded as "raw"; without
        // it the driver's own name goes into the image.
        format = "raw";
    } else {
        format = base->drv->format_name;
    }
    int ret = bdrv_change_backing_file(parent, filename, format, false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not update backing file link");
    }
    if (read_only) {
        bdrv_reopen_set_read_only(parent, true, nullptr);
    }
    return ret;
}

int bdrv_drop_intermediate(BlockDriverState *top, BlockDriverState *base,
                           const char *backing_file_str, bool backing_mask_protocol)
{
    Error *local_err = nullptr;
    int ret = -EIO;
    bdrv_ref(top);
    bdrv_ref(base);
    bdrv_drained_begin(base);
    g_autoptr(GPtrArray) links = g_ptr_array_new();
    g_autofree char *name = nullptr;
    bool update_inherits_from = false;
    // Filters the system put above top are not what the user calls top.
    BlockDriverState *explicit_top = bdrv_skip_implicit_filters(top);

    if (!top->drv || !base->drv || !bdrv_chain_contains(top, base)) {
        goto out;
    }
    // Must be asked before the graph changes. If base inherits from top, it takes over top's own
    // inherits_from at the end, so that it does not go on pointing at a dropped node.
    for (BlockDriverState *p = base->inherits_from; p; p = p->inherits_from) {
        if (p == explicit_top) {
            update_inherits_from = true;
            break;
        }
    }
    if (!backing_file_str) {
        bdrv_refresh_filename(base);
    }
    name = g_strdup(backing_file_str ? backing_file_str : base->filename);
    // The parents of top, oldest first: they are told in that order.
    for (BdrvChild *c = top->parents; c; c = c->next_parent) {
        // Taken down before the replacement: afterwards these links are mixed with the parents
        // base already had. Inserting at the front turns the newest-first list round.
        g_ptr_array_insert(links, 0, c);
    }
    // top may equal base; then no link moves, since bdrv_replace_node_common asserts that its
    // nodes differ, and only the recorded names are rewritten.
    if (top != base && bdrv_replace_node_common(top, base, false, &local_err) < 0) {
        error_report_err(local_err);
        goto out;
    }
    for (guint i = 0; i < links->len; i++) {
        BdrvChild *c = (BdrvChild *)links->pdata[i];
        if (c->bs != base) {
            continue;  // left at top (there are none without skipping)
        }
        ret = backing_update_filename(c, base, name, backing_mask_protocol, &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            goto out;
        }
    }
    if (update_inherits_from) {
        base->inherits_from = explicit_top->inherits_from;
    }
    ret = 0;
out:
    bdrv_drained_end(base);
    bdrv_unref(base);
    bdrv_unref(top);
    return ret;
}

// ---------------------------------------------------------------------------
// Backing file names in images

typedef struct ChangeBackingCo {
    BlockDriverState *bs;
    const char *file;
    const char *fmt;
    int ret;
} ChangeBackingCo;

int bdrv_change_backing_file(BlockDriverState *bs, const char *backing_file,
                             const char *backing_fmt, bool require_format)
{
    if (backing_fmt && !backing_file) {
        return -EINVAL;
    }
    if (require_format && backing_file && !backing_fmt) {
        return -EINVAL;
    }
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_co_change_backing_file) {
        return -ENOTSUP;
    }
    // The lengths are checked before the driver writes, and >= leaves room for the terminating
    // zero. So the copies below cannot be cut short and differ from what the image records.
    if ((backing_file && strlen(backing_file) >= sizeof(bs->backing_file)) ||
        (backing_fmt && strlen(backing_fmt) >= sizeof(bs->backing_format))) {
        return -EINVAL;
    }
    ChangeBackingCo c = {bs, backing_file, backing_fmt, -EINPROGRESS};
    bool done = false;
    bdrv_drain(bs);
    bdrv_run_co_in(
        bs,
        [](void *opaque) {
            ChangeBackingCo *c = (ChangeBackingCo *)opaque;
            c->ret = c->bs->drv->bdrv_co_change_backing_file(c->bs, c->file, c->fmt);
        },
        &c, &done);
    if (c.ret == 0) {
        // The node's fields follow the image only when the write succeeded; a null name or format
        // is stored as an empty string.
        g_strlcpy(bs->backing_file, backing_file ? backing_file : "", sizeof(bs->backing_file));
        // The image now names its backing file this way by itself.
        g_strlcpy(bs->auto_backing_file, backing_file ? backing_file : "",
                  sizeof(bs->auto_backing_file));
        g_strlcpy(bs->backing_format, backing_fmt ? backing_fmt : "",
                  sizeof(bs->backing_format));
    }
    return c.ret;
}

// ---------------------------------------------------------------------------
// Replacement checks

bool bdrv_recurse_can_replace(BlockDriverState *bs, BlockDriverState *candidate)
{
    // For a filter over a disk the search goes from filter to disk and finds the candidate there.
    // For an overlay whose driver has no rule of its own it ends with false, even if the candidate
    // is its backing node, since the overlay may hide parts of that node's data.
    if (bs == candidate) {
        return true;
    }
    if (!bs || !bs->drv) {
        return false;
    }
    if (bs->drv->bdrv_recurse_can_replace) {
        return bs->drv->bdrv_recurse_can_replace(bs, candidate);
    }
    if (bs->drv->is_filter) {
        BdrvChild *c = bdrv_filter_child(bs);
        return c && bdrv_recurse_can_replace(c->bs, candidate);
    }
    return false;
}

BlockDriverState *check_to_replace_node(BlockDriverState *parent_bs, const char *node_name,
                                        Error **errp)
{
    BlockDriverState *to_replace = bdrv_find_node(node_name);
    if (!to_replace) {
        error_setg(errp, "Failed to find node with node-name='%s'", node_name);
        return nullptr;
    }
    if (bdrv_op_is_blocked(to_replace, BLOCK_OP_TYPE_REPLACE, errp)) {
        return nullptr;
    }
    if (!bdrv_recurse_can_replace(parent_bs, to_replace)) {
        error_setg(errp,
                   "Cannot replace '%s' by a node mirrored from '%s', because it cannot be "
                   "guaranteed that doing so would not lead to an abrupt change of visible data",
                   node_name, parent_bs->node_name);
        return nullptr;
    }
    return to_replace;
}

// ---------------------------------------------------------------------------
// Children of drivers that take any number of them

void bdrv_add_child(BlockDriverState *parent, BlockDriverState *child, Error **errp)
{
    if (!parent->drv || !parent->drv->bdrv_add_child) {
        error_setg(errp, "The node %s does not support adding a child",
                   bdrv_get_device_or_node_name(parent));
        return;
    }
    if (child->parents) {
        error_setg(errp, "The node %s already has a parent", child->node_name);
        return;
    }
    parent->drv->bdrv_add_child(parent, child, errp);
}

void bdrv_del_child(BlockDriverState *parent, BdrvChild *child, Error **errp)
{
    if (!parent->drv || !parent->drv->bdrv_del_child) {
        error_setg(errp, "The node %s does not support removing a child",
                   bdrv_get_device_or_node_name(parent));
        return;
    }
    bool found = false;
    // The link is looked up by address among the parent's children, so the driver is handed only a
    // link that its node really has. child must still be valid, as the error message reads
    // child->bs.
    for (BdrvChild *c = parent->children; c; c = c->next) {
        found |= c == child;
    }
    if (!found) {
        error_setg(errp, "The node %s does not have a child named %s",
                   bdrv_get_device_or_node_name(parent), child->bs->node_name);
        return;
    }
    parent->drv->bdrv_del_child(parent, child, errp);
}
