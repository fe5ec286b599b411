// Machine-protocol node commands ("blockdev-add", "blockdev-del",
// "blockdev-reopen") and the image creation and amend jobs
// ("blockdev-create", "x-blockdev-amend").
#include "block/activation.h"
#include "block/block-backend.h"
#include "block/drive.h"
#include "block/block_int.h"
#include "block/blockdev-cmds.h"
#include "block/job.h"
#include "block/options.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "util/aio.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-commands-job.h"
#include "yapi/yapi-events-job.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-job.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/block-ydict.h"
#include "yobject/yobject.h"

// Nodes added by the monitor hold one reference each, dropped by
// "blockdev-del".
static GSList *monitor_nodes;

// The image creation job: one call of the driver's creation slot.
typedef struct ImageCreateJob {
    Job common;
    YDict *options;  // freed by the run
} ImageCreateJob;

// The amend job: the node (one reference held) and a copy of the options.
typedef struct ImageAmendJob {
    Job common;
    BlockDriverState *bs;
    BlockdevAmendOptions *amend;  // freed by the run
    bool force;
} ImageAmendJob;

static YDict *record_to_dict(bool (*visit)(Visitor *, const char *, void **, Error **), void *rec,
                             Error **errp)
{
    YObject *obj = nullptr;
    Visitor *v = yobject_output_visitor_new(&obj);
    bool ok = visit(v, nullptr, &rec, errp);
    if (ok) {
        visit_complete(v, &obj);
    }
    visit_free(v);
    if (!ok || !obj) {
        yobject_unref(obj);
        return nullptr;
    }
    YDict *d = yobject_to_ydict(obj);
    if (!d) {
        yobject_unref(obj);
        error_setg(errp, "Invalid options");
    }
    return d;
}

BlockDriverState *bdrv_next_monitor_owned(BlockDriverState *bs)
{
    GSList *l = bs ? g_slist_find(monitor_nodes, bs) : monitor_nodes;
    if (bs && l) {
        l = l->next;
    }
    return l ? (BlockDriverState *)l->data : nullptr;
}

void bdrv_set_monitor_owned(BlockDriverState *bs)
{
    monitor_nodes = g_slist_append(monitor_nodes, bs);
}

BlockDriverState *bds_tree_init(YDict *opts, Error **errp)
{
    bdrv_init();
    ydict_set_default_str(opts, "cache.direct", "off");
    ydict_set_default_str(opts, "cache.no-flush", "off");
    ydict_set_default_str(opts, "read-only", "off");
    return bdrv_open(nullptr, opts, bdrv_open_inactive_flag(), errp);
}

void ymp_blockdev_add(BlockdevOptions *arg, Error **errp)
{
    bdrv_init();
    YDict *opts = record_to_dict(
        [](Visitor *v, const char *name, void **obj, Error **errp) {
            return visit_type_BlockdevOptions(v, name, (BlockdevOptions **)obj, errp);
        },
        arg, errp);
    if (!opts) {
        return;
    }
    ydict_flatten(opts);
    if (!ydict_get_try_str(opts, "node-name")) {
        error_setg(errp, "'node-name' must be specified for the root node");
        ydict_unref(opts);
        return;
    }
    BlockDriverState *bs = bdrv_open(nullptr, opts, BDRV_O_RDWR | bdrv_open_inactive_flag(), errp);
    if (bs) {
        monitor_nodes = g_slist_append(monitor_nodes, bs);
    }
}

void ymp_blockdev_del(const char *node_name, Error **errp)
{
    BlockDriverState *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_setg(errp, "Failed to find node with node-name='%s'", node_name);
        return;
    }
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        if (blk_bs(blk) == bs) {
            error_setg(errp, "Node %s is in use", node_name);
            return;
        }
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_DRIVE_DEL, errp)) {
        return;
    }
    if (!g_slist_find(monitor_nodes, bs)) {
        error_setg(errp, "Node %s is not owned by the monitor", node_name);
        return;
    }
    if (bdrv_parent_count(bs) || bs->refcnt > 1) {
        error_setg(errp, "Block device %s is in use", bdrv_get_device_or_node_name(bs));
        return;
    }
    monitor_nodes = g_slist_remove(monitor_nodes, bs);
    bdrv_unref(bs);
}

// A node whose cache, discard or zero-detection options change with a
// reopen: its new flags and mode.
typedef struct ReopenCache {
    BlockDriverState *bs;
    int flags;
    int detect_zeroes;
} ReopenCache;

// Checks a reopen's options for a node (the keys under prefix): what may
// change is "read-only" (of the node named at the top; its children
// follow it), the cache options "cache.direct" and "cache.no-flush" and
// "discard": an option left out takes its default (off), except in a
// child the node opened for itself, which inherits the node's new mode;
// "detect-zeroes" (left out: off). Every other option must keep its
// value. The cache changes are appended to `cache`;
// `inherited` holds the parent's new cache flags (-1: none to inherit).
static bool reopen_options_check(BlockDriverState *bs, YDict *opts, const char *prefix,
                                 int inherited, GArray *cache, Error **errp)
{
    const int cache_mask = BDRV_O_NOCACHE | BDRV_O_NO_FLUSH | BDRV_O_UNMAP;
    int flags = (bs->open_flags & ~cache_mask) | (inherited >= 0 ? inherited : 0);
    const char *detect = nullptr;
    size_t plen = strlen(prefix);
    bool has_backing = false;
    for (const YDictEntry *e = ydict_first(opts); e; e = ydict_next(opts, e)) {
        const char *key = ydict_entry_key(e);
        if (strncmp(key, prefix, plen)) {
            continue;
        }
        const char *rest = key + plen;
        YObject *v = ydict_entry_value(e);
        const char *str = yobject_type(v) == YTYPE_YSTRING ? ystring_get_str(yobject_to_ystring(v))
                                                           : nullptr;
        bool same;
        if (!strncmp(rest, "file.", 5) || !strncmp(rest, "backing.", 8)) {
            // Options of a child the node opened for itself, checked below.
            has_backing |= rest[0] == 'b';
            continue;
        } else if (!strcmp(rest, "file") || !strcmp(rest, "backing")) {
            BdrvChild *c = rest[0] == 'f' ? bs->file : bs->backing;
            has_backing |= rest[0] == 'b';
            same = c ? (str && !strcmp(str, c->bs->node_name))
                     : yobject_type(v) == YTYPE_YNULL;
        } else if (!strcmp(rest, "node-name")) {
            same = str && !strcmp(str, bs->node_name);
        } else if (!strcmp(rest, "driver")) {
            same = str && bs->drv && !strcmp(str, bs->drv->format_name);
        } else if (!strcmp(rest, "filename")) {
            same = str && bs->drv && bs->drv->protocol && !strcmp(str, bs->filename);
        } else if (!strcmp(rest, "read-only")) {
            // Only the node named at the top changes; children follow it.
            same = plen == 0 || (yobject_type(v) == YTYPE_YBOOL &&
                                 ybool_get_bool(yobject_to_ybool(v)) == bs->read_only);
        } else if (!strcmp(rest, "cache.direct") || !strcmp(rest, "cache.no-flush")) {
            int flag = rest[6] == 'd' ? BDRV_O_NOCACHE : BDRV_O_NO_FLUSH;
            if (yobject_type(v) != YTYPE_YBOOL) {
                error_setg(errp, "Invalid parameter type for '%s', expected: boolean", key);
                return false;
            }
            flags = ybool_get_bool(yobject_to_ybool(v)) ? (flags | flag) : (flags & ~flag);
            same = true;
        } else if (!strcmp(rest, "discard")) {
            if (!str || !bdrv_parse_discard_flags(str, &flags)) {
                error_setg(errp, "Invalid discard option");
                return false;
            }
            same = true;
        } else if (!strcmp(rest, "detect-zeroes")) {
            detect = str;
            same = str != nullptr;
        } else {
            // Settings an open takes without keeping them.
            same = !strcmp(rest, "auto-read-only") || !strcmp(rest, "aio") ||
                   !strcmp(rest, "locking");
        }
        if (!same) {
            error_setg(errp, "Cannot change the option '%s'", rest);
            return false;
        }
    }
    if (bs->drv && bs->drv->supports_backing && !has_backing && bs->backing) {
        error_setg(errp, "backing is missing for '%s'", bs->node_name);
        return false;
    }
    YDict *dz = ydict_new();
    if (detect) {
        ydict_put_str(dz, "detect-zeroes", detect);
    }
    int detect_zeroes = bdrv_parse_detect_zeroes(dz, flags, errp);
    ydict_unref(dz);
    if (detect_zeroes < 0) {
        return false;
    }
    if ((flags & cache_mask) != (bs->open_flags & cache_mask) ||
        detect_zeroes != bs->detect_zeroes) {
        ReopenCache rc = {bs, flags, detect_zeroes};
        g_array_append_val(cache, rc);
    }
    for (BdrvChild *c = bs->children; c; c = c->next) {
        g_autofree char *sub = g_strdup_printf("%s%s.", prefix, c->name);
        bool own = c->bs->inherits_from == bs && !(c->role & BDRV_CHILD_COW);
        int pass = own ? (flags & cache_mask) : -1;
        if ((ydict_count_prefixed_entries(opts, sub) || pass >= 0) &&
            !reopen_options_check(c->bs, opts, sub, pass, cache, errp)) {
            return false;
        }
    }
    return true;
}

void ymp_blockdev_reopen(BlockdevOptionsList *options, Error **errp)
{
    bdrv_init();
    GPtrArray *nodes = g_ptr_array_new();
    GArray *ro = g_array_new(FALSE, FALSE, sizeof(bool));
    GArray *cache = g_array_new(FALSE, FALSE, sizeof(ReopenCache));
    bool ok = true;
    for (BlockdevOptionsList *l = options; l && ok; l = l->next) {
        YDict *opts = record_to_dict(
            [](Visitor *v, const char *name, void **obj, Error **errp) {
                return visit_type_BlockdevOptions(v, name, (BlockdevOptions **)obj, errp);
            },
            l->value, errp);
        if (!opts) {
            ok = false;
            break;
        }
        ydict_flatten(opts);
        const char *name = ydict_get_try_str(opts, "node-name");
        BlockDriverState *bs = name ? bdrv_find_node(name) : nullptr;
        Error *local_err = nullptr;
        bool read_only = block_opt_bool(opts, "read-only", false, &local_err);
        if (!name) {
            error_setg(errp, "node-name not specified");
            ok = false;
        } else if (!bs) {
            error_setg(errp, "Failed to find node with node-name='%s'", name);
            ok = false;
        } else if (local_err) {
            error_propagate(errp, local_err);
            local_err = nullptr;
            ok = false;
        } else if (!reopen_options_check(bs, opts, "", -1, cache, errp)) {
            ok = false;
        } else {
            g_ptr_array_add(nodes, bs);
            g_array_append_val(ro, read_only);
        }
        error_free(local_err);
        ydict_unref(opts);
    }
    // All or nothing: a node that cannot change puts the earlier ones back.
    // Cache modes first (storage before the formats above it), then the
    // read-only switches.
    guint cached = 0;
    for (; ok && cached < cache->len; cached++) {
        ReopenCache *rc = &g_array_index(cache, ReopenCache, cache->len - 1 - cached);
        int was = rc->bs->open_flags, was_detect = rc->bs->detect_zeroes;
        if (bdrv_reopen_set_cache(rc->bs, rc->flags, errp) < 0) {
            ok = false;
            break;
        }
        rc->bs->open_flags = (rc->bs->open_flags & ~BDRV_O_UNMAP) | (rc->flags & BDRV_O_UNMAP);
        rc->bs->detect_zeroes = rc->detect_zeroes;
        rc->flags = was;
        rc->detect_zeroes = was_detect;
    }
    guint done = 0;
    for (; ok && done < nodes->len; done++) {
        BlockDriverState *bs = (BlockDriverState *)nodes->pdata[done];
        bool was = bs->read_only;
        if (bdrv_reopen_set_read_only(bs, g_array_index(ro, bool, done), errp) < 0) {
            ok = false;
            break;
        }
        g_array_index(ro, bool, done) = was;
    }
    while (!ok && done-- > 0) {
        Error *undo_err = nullptr;
        bdrv_reopen_set_read_only((BlockDriverState *)nodes->pdata[done],
                                  g_array_index(ro, bool, done), &undo_err);
        error_free(undo_err);
    }
    while (!ok && cached-- > 0) {
        ReopenCache *rc = &g_array_index(cache, ReopenCache, cache->len - 1 - cached);
        Error *undo_err = nullptr;
        bdrv_reopen_set_cache(rc->bs, rc->flags, &undo_err);
        error_free(undo_err);
        rc->bs->open_flags = (rc->bs->open_flags & ~BDRV_O_UNMAP) | (rc->flags & BDRV_O_UNMAP);
        rc->bs->detect_zeroes = rc->detect_zeroes;
    }
    g_ptr_array_free(nodes, TRUE);
    g_array_free(ro, TRUE);
    g_array_free(cache, TRUE);
}

static int blockdev_create_run(Job *job, Error **errp)
{
    ImageCreateJob *s = (ImageCreateJob *)job;
    job_progress_set_remaining(job, 1);
    int ret;
    const char *driver = ydict_get_try_str(s->options, "driver");
    const BlockNodeDriver *drv = driver ? bdrv_find_format(driver) : nullptr;
    if (drv && drv->bdrv_co_create_file && !drv->bdrv_co_create) {
        const char *filename = ydict_get_try_str(s->options, "filename");
        Error *err = nullptr;
        int64_t size = block_opt_int(s->options, "size", 0, &err);
        if (err) {
            error_propagate(errp, err);
            ret = -EINVAL;
        } else {
            ret = drv->bdrv_co_create_file(filename ? filename : "", size, errp);
        }
    } else {
        ret = bdrv_create(s->options, errp);
    }
    if (ret < 0 && errp && !*errp) {
        error_setg_errno(errp, -ret, "Image creation failed");
    }
    job_progress_update(job, 1);
    ydict_unref(s->options);
    s->options = nullptr;
    return ret;
}

static void blockdev_create_free(Job *job)
{
    ydict_unref(((ImageCreateJob *)job)->options);
}

static const JobDriverOps blockdev_create_job_driver = {
    .instance_size = sizeof(ImageCreateJob),
    .type = JOB_TYPE_CREATE,
    .run = blockdev_create_run,
    .free = blockdev_create_free,
};

void ymp_blockdev_create(const char *job_id, BlockdevCreateOptions *options, Error **errp)
{
    bdrv_init();
    YDict *opts = record_to_dict(
        [](Visitor *v, const char *name, void **obj, Error **errp) {
            return visit_type_BlockdevCreateOptions(v, name, (BlockdevCreateOptions **)obj, errp);
        },
        options, errp);
    if (!opts) {
        return;
    }
    Job *job = job_create(job_id, &blockdev_create_job_driver, nullptr, yavo_get_aio_context(),
                          JOB_FLAG_MANUAL_DISMISS, nullptr, nullptr, errp);
    if (!job) {
        ydict_unref(opts);
        return;
    }
    ((ImageCreateJob *)job)->options = opts;
    job_start(job);
}

// A deep copy, through the options' generic form.
static BlockdevAmendOptions *clone_amend_options(BlockdevAmendOptions *options)
{
    YObject *obj = nullptr;
    Visitor *v = yobject_output_visitor_new(&obj);
    visit_type_BlockdevAmendOptions(v, nullptr, &options, &error_abort);
    visit_complete(v, &obj);
    visit_free(v);
    BlockdevAmendOptions *copy = nullptr;
    v = yobject_input_visitor_new(obj);
    visit_type_BlockdevAmendOptions(v, nullptr, &copy, &error_abort);
    visit_free(v);
    yobject_unref(obj);
    return copy;
}

static int blockdev_amend_run(Job *job, Error **errp)
{
    ImageAmendJob *s = (ImageAmendJob *)job;
    job_progress_set_remaining(job, 1);
    int ret = s->bs->drv->bdrv_co_amend(s->bs, s->amend, s->force, errp);
    if (ret < 0 && errp && !*errp) {
        error_setg_errno(errp, -ret, "Amending the image failed");
    }
    job_progress_update(job, 1);
    yapi_free_BlockdevAmendOptions(s->amend);
    s->amend = nullptr;
    return ret;
}

static void blockdev_amend_free(Job *job)
{
    ImageAmendJob *s = (ImageAmendJob *)job;
    yapi_free_BlockdevAmendOptions(s->amend);
    bdrv_unref(s->bs);
}

static const JobDriverOps blockdev_amend_job_driver = {
    .instance_size = sizeof(ImageAmendJob),
    .type = JOB_TYPE_AMEND,
    .run = blockdev_amend_run,
    .free = blockdev_amend_free,
};

// Changes format options of an open node in place, as a job like image
// creation.
void ymp_x_blockdev_amend(const char *job_id, const char *node_name,
                          BlockdevAmendOptions *options, bool has_force, bool force, Error **errp)
{
    const char *fmt = yapi_enum_lookup(&BlockdevDriver_lookup, options->driver);
    const BlockNodeDriver *drv = bdrv_find_format(fmt);
    BlockDriverState *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_setg(errp, "Cannot find device='' nor node-name='%s'", node_name);
        return;
    }
    if (!drv) {
        error_setg(errp, "Block driver '%s' not found or not supported", fmt);
        return;
    }
    if (bs->drv != drv) {
        error_setg(errp, "x-blockdev-amend doesn't support changing the block driver");
        return;
    }
    if (!drv->bdrv_co_amend) {
        error_setg(errp, "Driver does not support x-blockdev-amend");
        return;
    }
    Job *job = job_create(job_id, &blockdev_amend_job_driver, nullptr, yavo_get_aio_context(),
                          JOB_FLAG_MANUAL_DISMISS, nullptr, nullptr, errp);
    if (!job) {
        return;
    }
    ImageAmendJob *s = (ImageAmendJob *)job;
    bdrv_ref(bs);
    s->bs = bs;
    s->amend = clone_amend_options(options);
    s->force = has_force && force;
    job_start(job);
}
