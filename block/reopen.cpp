// Reopening open nodes with new options: the reopen queue (the nodes to
// change and every child that inherits its options from one of them),
// then prepare all, recompute permissions, and commit all or abort all.
#include "block/block_int.h"
#include "block/activation.h"
#include "block/backing-chain.h"
#include "block/options.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "util/error.h"
#include "yobject/block-ydict.h"
#include "yobject/yobject.h"

typedef struct BlockReopenQueueEntry {
    bool prepared;
    BDRVReopenState state;
} BlockReopenQueueEntry;

// A "file" or "backing" link changed by a prepared reopen: the node it
// pointed at before (one reference held) and the one it points at now.
typedef struct ReopenLinkChange {
    BlockDriverState *parent;
    bool is_backing;
    BlockDriverState *old_bs;
    BlockDriverState *new_bs;
} ReopenLinkChange;

struct BlockReopenQueue {
    GPtrArray *entries;  // BlockReopenQueueEntry *, in queue order
    GArray *links;       // ReopenLinkChange, in the order they were made
};

// The options every node takes (their values live in the open flags).
static const char *const common_opts[] = {
    "node-name", "driver",         "cache.direct",  "cache.no-flush", "active",
    "read-only", "auto-read-only", "detect-zeroes", "discard",        "force-share",
};

// Options a reopen may leave out whatever the driver: they take their
// defaults.
static const char *const always_mutable[] = {
    "node-name",      "discard",        "cache.direct", "cache.no-flush",
    "read-only",      "auto-read-only", "detect-zeroes",
};

static bool str_in(const char *s, const char *const *list, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (!strcmp(s, list[i])) {
            return true;
        }
    }
    return false;
}

static BlockReopenQueueEntry *queue_find(BlockReopenQueue *q, BlockDriverState *bs)
{
    for (guint i = 0; i < q->entries->len; i++) {
        BlockReopenQueueEntry *e = (BlockReopenQueueEntry *)q->entries->pdata[i];
        if (e->state.bs == bs) {
            return e;
        }
    }
    return nullptr;
}

void bdrv_join_options(BlockDriverState *bs, YDict *options, YDict *old_options)
{
    if (bs->drv && bs->drv->bdrv_join_options) {
        bs->drv->bdrv_join_options(options, old_options);
    } else {
        ydict_join(options, old_options, false);
    }
}

// Joins a copy of old into options without overwriting.
static void join_copy(BlockDriverState *bs, YDict *options, YDict *old)
{
    YDict *copy = ydict_clone_shallow(old);
    bdrv_join_options(bs, options, copy);
    ydict_unref(copy);
}

// The flags the common options of opts stand for, starting from flags;
// the options read are taken out of opts.
static int update_flags_from_options(int flags, YDict *opts, Error **errp)
{
    Error *local_err = nullptr;
    flags &= ~(BDRV_O_NO_FLUSH | BDRV_O_NOCACHE | BDRV_O_RDWR | BDRV_O_AUTO_RDONLY);
    if (block_opt_bool(opts, "cache.no-flush", false, &local_err)) {
        flags |= BDRV_O_NO_FLUSH;
    }
    if (!local_err && block_opt_bool(opts, "cache.direct", false, &local_err)) {
        flags |= BDRV_O_NOCACHE;
    }
    if (!local_err && !block_opt_bool(opts, "read-only", false, &local_err)) {
        flags |= BDRV_O_RDWR;
    }
    if (!local_err && block_opt_bool(opts, "auto-read-only", false, &local_err)) {
        flags |= BDRV_O_AUTO_RDONLY;
    }
    if (!local_err && !block_opt_bool(opts, "active", true, &local_err)) {
        flags |= BDRV_O_INACTIVE;
    }
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    ydict_del(opts, "cache.no-flush");
    ydict_del(opts, "cache.direct");
    ydict_del(opts, "read-only");
    ydict_del(opts, "auto-read-only");
    ydict_del(opts, "active");
    return flags;
}

// What a child inherits from its parent: the child's flags start as the
// parent's, and the cache, read-only and discard settings become defaults
// of its options.
static int bdrv_inherited_options(unsigned role, bool parent_is_format, YDict *child_options,
                                  int parent_flags, YDict *parent_options)
{
    int flags = parent_flags;
    if ((parent_is_format && !(role & BDRV_CHILD_COW)) || (role & BDRV_CHILD_METADATA)) {
        flags |= BDRV_O_PROTOCOL;
    } else if (!parent_is_format && (role & BDRV_CHILD_DATA) &&
               !(role & (BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED))) {
        flags &= ~BDRV_O_PROTOCOL;
    }
    ydict_copy_default(child_options, parent_options, "cache.direct");
    ydict_copy_default(child_options, parent_options, "cache.no-flush");
    ydict_copy_default(child_options, parent_options, "force-share");
    if (role & BDRV_CHILD_COW) {
        ydict_set_default_str(child_options, "read-only", "on");
        ydict_set_default_str(child_options, "auto-read-only", "off");
    } else {
        ydict_copy_default(child_options, parent_options, "read-only");
        ydict_copy_default(child_options, parent_options, "auto-read-only");
    }
    ydict_set_default_str(child_options, "discard", "unmap");
    flags &= ~(BDRV_O_SNAPSHOT | BDRV_O_NO_BACKING | BDRV_O_COPY_ON_READ);
    if (role & BDRV_CHILD_METADATA) {
        flags &= ~BDRV_O_NO_IO;
    }
    if (role & BDRV_CHILD_COW) {
        flags &= ~BDRV_O_TEMPORARY;
    }
    return flags;
}

static BlockReopenQueue *queue_new(void)
{
    BlockReopenQueue *q = g_new0(BlockReopenQueue, 1);
    q->entries = g_ptr_array_new();
    q->links = g_array_new(FALSE, FALSE, sizeof(ReopenLinkChange));
    // No request may run on any node while nodes change.
    bdrv_drain_all_begin();
    return q;
}

BlockReopenQueue *bdrv_reopen_queue_child(BlockReopenQueue *q, BlockDriverState *bs,
                                          YDict *options, unsigned role, bool parent_is_format,
                                          YDict *parent_options, int parent_flags,
                                          bool keep_old_opts)
{
    if (!q) {
        q = queue_new();
    }
    if (!options) {
        options = ydict_new();
    }
    BlockReopenQueueEntry *entry = queue_find(q, bs);

    // What the node (or its earlier entry) set explicitly stays, unless
    // given anew.
    if (entry || keep_old_opts) {
        join_copy(bs, options, entry ? entry->state.explicit_options : bs->explicit_options);
    }
    YDict *explicit_options = ydict_clone_shallow(options);

    int flags;
    if (parent_options) {
        flags = bdrv_inherited_options(role, parent_is_format, options, parent_flags,
                                       parent_options);
    } else {
        flags = bs->open_flags;
    }
    if (keep_old_opts) {
        join_copy(bs, options, bs->options);
    }
    {
        YDict *copy = ydict_clone_shallow(options);
        Error *local_err = nullptr;
        int f = update_flags_from_options(flags, copy, &local_err);
        // A bad value is reported when the entry is prepared.
        if (f >= 0) {
            flags = f;
        }
        error_free(local_err);
        ydict_unref(copy);
    }
    flags &= ~BDRV_O_PROTOCOL;

    if (!entry) {
        entry = g_new0(BlockReopenQueueEntry, 1);
        g_ptr_array_add(q->entries, entry);
    } else {
        ydict_unref(entry->state.options);
        ydict_unref(entry->state.explicit_options);
    }
    entry->state.bs = bs;
    entry->state.options = options;
    entry->state.explicit_options = explicit_options;
    entry->state.flags = flags;
    entry->state.detect_zeroes = bs->detect_zeroes;
    if (!keep_old_opts) {
        entry->state.backing_missing =
            !ydict_haskey(options, "backing") && !ydict_haskey(options, "backing.driver");
    }

    // The children the node opened for itself follow it.
    for (BdrvChild *c = bs->children; c; c = c->next) {
        if (c->bs->inherits_from != bs) {
            continue;
        }
        YDict *child_options = nullptr;
        bool child_keep_old = keep_old_opts;
        if (ydict_haskey(options, c->name)) {
            // Named by reference: the child is reopened only when the name
            // is its own, keeping its options.
            const char *ref = ydict_get_try_str(options, c->name);
            if (!ref || strcmp(ref, c->bs->node_name)) {
                continue;
            }
            child_keep_old = true;
        } else {
            g_autofree char *prefix = g_strdup_printf("%s.", c->name);
            ydict_extract_subydict(options, &child_options, prefix);
            ydict_extract_subydict(explicit_options, nullptr, prefix);
        }
        bdrv_reopen_queue_child(q, c->bs, child_options, c->role, bs->drv && bs->drv->is_format,
                                options, flags, child_keep_old);
    }
    return q;
}

BlockReopenQueue *bdrv_reopen_queue(BlockReopenQueue *q, BlockDriverState *bs, YDict *options,
                                    bool keep_old_opts)
{
    return bdrv_reopen_queue_child(q, bs, options, 0, false, nullptr, 0, keep_old_opts);
}

void bdrv_reopen_queue_free(BlockReopenQueue *q)
{
    if (!q) {
        return;
    }
    for (guint i = 0; i < q->entries->len; i++) {
        BlockReopenQueueEntry *e = (BlockReopenQueueEntry *)q->entries->pdata[i];
        ydict_unref(e->state.options);
        ydict_unref(e->state.explicit_options);
        g_free(e);
    }
    g_ptr_array_free(q->entries, TRUE);
    g_array_free(q->links, TRUE);
    g_free(q);
    bdrv_drain_all_end();
}

// Puts every link a reopen changed back as it was, newest first; the links
// made again take their permissions anew.
static void reopen_links_undo(BlockReopenQueue *q)
{
    g_autoptr(GPtrArray) parents = g_ptr_array_new();
    for (guint i = q->links->len; i-- > 0;) {
        ReopenLinkChange *l = &g_array_index(q->links, ReopenLinkChange, i);
        BlockDriverState *now = bdrv_set_file_or_backing_noperm(l->parent, l->is_backing, l->old_bs);
        bdrv_unref(now);
        bdrv_unref(l->old_bs);  // the reference held for the reopen
        g_ptr_array_add(parents, l->parent);
    }
    g_array_set_size(q->links, 0);
    if (parents->len) {
        // The graph is as it was before: its permissions fit again.
        GArray *undo = bdrv_perm_undo_new();
        Error *local_err = nullptr;
        if (bdrv_list_refresh_perms((BlockDriverState **)parents->pdata, (int)parents->len, undo,
                                    &local_err) < 0) {
            bdrv_perm_rollback(undo);
            error_free(local_err);
        }
        g_array_free(undo, TRUE);
    }
}

// The old children are let go; one that only its link kept is closed.
static void reopen_links_commit(BlockReopenQueue *q)
{
    for (guint i = 0; i < q->links->len; i++) {
        ReopenLinkChange *l = &g_array_index(q->links, ReopenLinkChange, i);
        if (l->old_bs && l->old_bs->inherits_from == l->parent) {
            l->old_bs->inherits_from = nullptr;
        }
        bdrv_unref(l->old_bs);
    }
    g_array_set_size(q->links, 0);
}

int bdrv_reopen_parse_file_or_backing(BDRVReopenState *state, bool is_backing,
                                      BlockReopenQueue *q, Error **errp)
{
    BlockDriverState *bs = state->bs;
    const char *child_name = is_backing ? "backing" : "file";
    YObject *v = ydict_get(state->options, child_name);
    if (!v) {
        return 0;
    }
    BlockDriverState *new_bs = nullptr;
    if (yobject_type(v) == YTYPE_YSTRING) {
        const char *name = ystring_get_str(yobject_to_ystring(v));
        new_bs = bdrv_lookup_bs(nullptr, name, errp);
        if (!new_bs) {
            return -EINVAL;
        }
        if (bdrv_subtree_contains(new_bs, bs)) {
            error_setg(errp, "Making '%s' a %s child of '%s' would create a cycle",
                       new_bs->node_name, child_name, bs->node_name);
            return -EINVAL;
        }
        if (!bdrv_check_inactive_child(bs, new_bs, child_name, errp)) {
            return -EPERM;
        }
    } else if (yobject_type(v) != YTYPE_YNULL || !is_backing) {
        error_setg(errp, "Invalid parameter type for '%s', expected: string", child_name);
        return -EINVAL;
    }
    if (is_backing && new_bs && !bs->drv->supports_backing) {
        error_setg(errp, "Driver '%s' of node '%s' does not support backing files",
                   bs->drv->format_name, bs->node_name);
        return -EINVAL;
    }
    BdrvChild *link = is_backing ? bs->backing : bs->file;
    BlockDriverState *old_bs = link ? link->bs : nullptr;
    // A filter the system put above the old child is not the user's to
    // change: naming the node below it keeps everything as it is.
    if (old_bs == new_bs || (old_bs && bdrv_skip_implicit_filters(old_bs) == new_bs)) {
        ydict_del(state->options, child_name);
        return 0;
    }
    if (old_bs && old_bs->implicit) {
        error_setg(errp, "Cannot replace implicit %s child of %s", child_name, bs->node_name);
        return -EPERM;
    }
    if (bs->drv->is_filter && !link) {
        error_setg(errp, "'%s' is a %s filter node that does not support a %s child",
                   bs->node_name, bs->drv->format_name, child_name);
        return -EINVAL;
    }
    if (!is_backing && !new_bs) {
        error_setg(errp, "A block device must be specified for \"file\"");
        return -EINVAL;
    }
    if (link && link->frozen) {
        bdrv_frozen_link_error(link, errp);
        return -EPERM;
    }
    if (is_backing) {
        state->old_backing_bs = old_bs;
    } else {
        state->old_file_bs = old_bs;
    }
    // The old link's reference is held until the reopen ends.
    BlockDriverState *was = bdrv_set_file_or_backing_noperm(bs, is_backing, new_bs);
    assert(was == old_bs);
    ReopenLinkChange lc = {bs, is_backing, old_bs, new_bs};
    g_array_append_val(q->links, lc);
    ydict_del(state->options, child_name);
    return 0;
}

// Prepares one entry; the driver's state is aborted on any failure after
// its prepare.
static int bdrv_reopen_prepare(BDRVReopenState *st, BlockReopenQueue *q, Error **errp)
{
    BlockDriverState *bs = st->bs;
    const BlockNodeDriver *drv = bs->drv;
    Error *local_err = nullptr;
    int ret;
    if (!drv) {
        error_setg(errp, "Node '%s' has no medium", bs->node_name);
        return -ENOMEDIUM;
    }
    YDict *orig = ydict_clone_shallow(st->options);

    // The common options: their values are checked and their effect on
    // the flags was computed when queueing.
    YDict *common = ydict_new();
    for (size_t i = 0; i < G_N_ELEMENTS(common_opts); i++) {
        YObject *v = ydict_get(st->options, common_opts[i]);
        if (v) {
            ydict_put_obj(common, common_opts[i], yobject_ref(v));
            ydict_del(st->options, common_opts[i]);
        }
    }
    const char *str_opts[] = {"node-name", "driver", "detect-zeroes", "discard"};
    for (const char *k : str_opts) {
        YObject *v = ydict_get(common, k);
        if (v && yobject_type(v) != YTYPE_YSTRING) {
            error_setg(errp, "Invalid parameter type for '%s', expected: string", k);
            ret = -EINVAL;
            goto out;
        }
    }
    block_opt_bool(common, "force-share", false, &local_err);
    if (!local_err) {
        int f = update_flags_from_options(st->flags, common, &local_err);
        assert(local_err || f == st->flags);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        ret = -EINVAL;
        goto out;
    }
    // Handing a node over to another process (and back) is a job of its
    // own that tells the driver: a reopen does not do it.
    if ((st->flags ^ bs->open_flags) & BDRV_O_INACTIVE) {
        error_setg(errp, "Cannot change the option 'active'");
        ret = -EINVAL;
        goto out;
    }
    if (const char *discard = ydict_get_try_str(common, "discard")) {
        if (!bdrv_parse_discard_flags(discard, &st->flags)) {
            error_setg(errp, "Invalid discard option");
            ret = -EINVAL;
            goto out;
        }
        ydict_del(common, "discard");
    }
    st->detect_zeroes = bdrv_parse_detect_zeroes(common, st->flags, errp);
    if (st->detect_zeroes < 0) {
        ret = -EINVAL;
        goto out;
    }
    // What is left ("node-name", "driver", "force-share") must keep its
    // value: back into the options for the check below.
    for (const YDictEntry *e = ydict_first(common); e; e = ydict_next(common, e)) {
        ydict_put_obj(st->options, ydict_entry_key(e), yobject_ref(ydict_entry_value(e)));
    }

    if (!(st->flags & BDRV_O_RDWR) && __atomic_load_n(&bs->copy_on_read, __ATOMIC_SEQ_CST) > 0) {
        error_setg(errp, "Can't set node '%s' to r/o with copy-on-read enabled", bs->node_name);
        ret = -EINVAL;
        goto out;
    }
    if (!drv->bdrv_reopen_prepare) {
        error_setg(errp, "Block format '%s' used by node '%s' does not support reopening files",
                   drv->format_name, bs->node_name);
        ret = -1;
        goto out;
    }

    // An option left out goes back to its default, where that is allowed.
    for (const YDictEntry *e = ydict_first(bs->options); e; e = ydict_next(bs->options, e)) {
        const char *key = ydict_entry_key(e);
        if (ydict_haskey(st->options, key) ||
            str_in(key, always_mutable, G_N_ELEMENTS(always_mutable))) {
            continue;
        }
        bool ok = false;
        for (const char *const *m = drv->mutable_opts; m && *m; m++) {
            ok |= !strcmp(*m, key);
        }
        if (!ok) {
            error_setg(errp, "Option '%s' cannot be reset to its default value", key);
            ret = -EINVAL;
            goto out;
        }
    }

    ret = drv->bdrv_reopen_prepare(st, q, &local_err);
    if (ret < 0) {
        if (local_err) {
            error_propagate(errp, local_err);
        } else {
            error_setg(errp, "failed while preparing to reopen image '%s'", bs->filename);
        }
        goto out;
    }

    if (drv->supports_backing && st->backing_missing && (bs->backing || bs->backing_file[0])) {
        error_setg(errp, "backing is missing for '%s'", bs->node_name);
        ret = -EINVAL;
        goto out_abort;
    }
    ret = bdrv_reopen_parse_file_or_backing(st, true, q, errp);
    if (ret < 0) {
        goto out_abort;
    }
    ret = bdrv_reopen_parse_file_or_backing(st, false, q, errp);
    if (ret < 0) {
        goto out_abort;
    }

    // Nothing else may change, except a name of the child already there.
    for (const YDictEntry *e = ydict_first(st->options); e; e = ydict_next(st->options, e)) {
        const char *key = ydict_entry_key(e);
        YObject *nv = ydict_entry_value(e);
        if (yobject_type(nv) == YTYPE_YSTRING) {
            bool same_child = false;
            for (BdrvChild *c = bs->children; c; c = c->next) {
                same_child |= !strcmp(c->name, key) &&
                              !strcmp(c->bs->node_name, ystring_get_str(yobject_to_ystring(nv)));
            }
            if (same_child) {
                continue;
            }
        }
        YObject *ov = ydict_get(bs->options, key);
        if (!ov || !yobject_is_equal(nv, ov)) {
            error_setg(errp, "Cannot change the option '%s'", key);
            ret = -EINVAL;
            goto out_abort;
        }
    }
    ret = 0;
    goto out;

out_abort:
    if (drv->bdrv_reopen_abort) {
        drv->bdrv_reopen_abort(st);
    }
out:
    ydict_unref(common);
    if (ret >= 0) {
        ydict_unref(st->options);
        st->options = orig;
    } else {
        ydict_unref(orig);
    }
    return ret;
}

static void bdrv_reopen_commit(BDRVReopenState *st)
{
    BlockDriverState *bs = st->bs;
    if (bs->drv->bdrv_reopen_commit) {
        bs->drv->bdrv_reopen_commit(st);
    }
    ydict_unref(bs->explicit_options);
    ydict_unref(bs->options);
    bs->explicit_options = st->explicit_options;
    bs->options = st->options;
    st->explicit_options = nullptr;
    st->options = nullptr;
    for (BdrvChild *c = bs->children; c; c = c->next) {
        ydict_del(bs->explicit_options, c->name);
        ydict_del(bs->options, c->name);
    }
    ydict_del(bs->explicit_options, "backing");
    ydict_del(bs->options, "backing");
    bs->open_flags = st->flags;
    bs->read_only = !(st->flags & BDRV_O_RDWR);
    bs->detect_zeroes = st->detect_zeroes;
    {
        // The reopen is committed: a driver that now refuses its limits
        // keeps the ones computed before its refusal.
        Error *local_err = nullptr;
        bdrv_refresh_limits(bs, nullptr, &local_err);
        error_free(local_err);
    }
    bdrv_getlength(bs);
}

int bdrv_reopen_multiple(BlockReopenQueue *q, Error **errp)
{
    int ret = 0;
    GArray *undo = bdrv_perm_undo_new();
    g_autoptr(GPtrArray) nodes = g_ptr_array_new();
    guint n = q->entries->len;
    auto entry = [&](guint i) { return (BlockReopenQueueEntry *)q->entries->pdata[i]; };

    for (guint i = 0; i < n; i++) {
        ret = bdrv_flush(entry(i)->state.bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Error flushing drive");
            goto cleanup;
        }
    }
    for (guint i = 0; i < n; i++) {
        ret = bdrv_reopen_prepare(&entry(i)->state, q, errp);
        if (ret < 0) {
            goto abort;
        }
        entry(i)->prepared = true;
    }

    // Every node is judged with the flags it is about to get.
    for (guint i = 0; i < n; i++) {
        BDRVReopenState *st = &entry(i)->state;
        g_ptr_array_add(nodes, st->bs);
        if (st->old_backing_bs) {
            g_ptr_array_add(nodes, st->old_backing_bs);
        }
        if (st->old_file_bs) {
            g_ptr_array_add(nodes, st->old_file_bs);
        }
        st->bs->reopen_read_only = !(st->flags & BDRV_O_RDWR);
    }
    ret = bdrv_list_refresh_perms((BlockDriverState **)nodes->pdata, (int)nodes->len, undo, errp);
    if (ret < 0) {
        goto abort;
    }

    // The lower nodes (queued later) first.
    for (guint i = n; i-- > 0;) {
        bdrv_reopen_commit(&entry(i)->state);
        entry(i)->state.bs->reopen_read_only = -1;
    }
    reopen_links_commit(q);
    for (guint i = n; i-- > 0;) {
        BDRVReopenState *st = &entry(i)->state;
        if (st->bs->drv && st->bs->drv->bdrv_reopen_commit_post) {
            st->bs->drv->bdrv_reopen_commit_post(st);
        }
    }
    ret = 0;
    goto cleanup;

abort:
    for (guint i = 0; i < n; i++) {
        entry(i)->state.bs->reopen_read_only = -1;
    }
    bdrv_perm_rollback(undo);
    reopen_links_undo(q);
    for (guint i = 0; i < n; i++) {
        BDRVReopenState *st = &entry(i)->state;
        if (entry(i)->prepared && st->bs->drv->bdrv_reopen_abort) {
            st->bs->drv->bdrv_reopen_abort(st);
        }
    }
cleanup:
    g_array_free(undo, TRUE);
    bdrv_reopen_queue_free(q);
    return ret;
}

int bdrv_reopen(BlockDriverState *bs, YDict *opts, bool keep_old_opts, Error **errp)
{
    BlockReopenQueue *q = bdrv_reopen_queue(nullptr, bs, opts, keep_old_opts);
    return bdrv_reopen_multiple(q, errp);
}

int bdrv_reopen_set_read_only(BlockDriverState *bs, bool read_only, Error **errp)
{
    YDict *opts = ydict_new();
    ydict_put_bool(opts, "read-only", read_only);
    return bdrv_reopen(bs, opts, true, errp);
}
