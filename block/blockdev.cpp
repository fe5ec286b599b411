// Machine-protocol node commands ("blockdev-add", "blockdev-del",
// "blockdev-reopen") and the image creation and amend jobs
// ("blockdev-create", "x-blockdev-amend").
#include "block/backing-chain.h"
#include "block/activation.h"
#include "block/block-backend.h"
#include "block/drive.h"
#include "block/block_int.h"
#include "block/blockdev-cmds.h"
#include "block/job.h"
#include "block/node-context.h"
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
    // Must stay the first member: the run and free callbacks get a Job pointer and cast it to
    // ImageCreateJob.
    Job common;
    YDict *options;  // freed by the run
} ImageCreateJob;

// The amend job: the node (one reference held) and a copy of the options.
typedef struct ImageAmendJob {
    // First member for the same reason as in ImageCreateJob.
    Job common;
    BlockDriverState *bs;
    BlockdevAmendOptions *amend;  // freed by the run
    bool force;
} ImageAmendJob;

// Feeds the record to an output visitor and returns the resulting dictionary, which the caller
// must release, or null. The visit parameter takes void **, so callers wrap the typed visitor in a
// lambda that casts.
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
    // On success the reference in obj passes to the caller through d. An object that is not a
    // dictionary is released here instead.
    YDict *d = yobject_to_ydict(obj);
    if (!d) {
        yobject_unref(obj);
        error_setg(errp, "Invalid options");
    }
    return d;
}

// Steps through the monitor's nodes: null gives the first, a node gives the one after it. The last
// node, or one no longer on the list, gives null, so a caller that deletes while walking must
// fetch the next node first.
BlockDriverState *bdrv_next_monitor_owned(BlockDriverState *bs)
{
    GSList *l = bs ? g_slist_find(monitor_nodes, bs) : monitor_nodes;
    if (bs && l) {
        l = l->next;
    }
    return l ? (BlockDriverState *)l->data : nullptr;
}

// Takes no reference of its own: the caller's reference becomes the list's, and ymp_blockdev_del
// or bdrv_close_all drops it later. Add a node once, or it is dropped twice.
void bdrv_set_monitor_owned(BlockDriverState *bs)
{
    monitor_nodes = g_slist_append(monitor_nodes, bs);
}

// Opens a node without BDRV_O_RDWR, unlike ymp_blockdev_add, and does not put it on the monitor's
// list. The caller holds the reference and can hand it over with bdrv_set_monitor_owned.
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
    // Turns nested options into dotted keys, so {"cache": {"direct": true}} becomes
    // "cache.direct". This has to come before the defaults below, which look for the dotted form.
    ydict_flatten(opts);
    // What a node added by the monitor does not say is off.
    ydict_set_default_str(opts, "cache.direct", "off");
    ydict_set_default_str(opts, "cache.no-flush", "off");
    ydict_set_default_str(opts, "read-only", "off");
    ydict_set_default_str(opts, "auto-read-only", "off");
    // Later commands find the node by this name. The dictionary still belongs to this function
    // here, so the error path releases it.
    if (!ydict_get_try_str(opts, "node-name")) {
        error_setg(errp, "'node-name' must be specified for the root node");
        ydict_unref(opts);
        return;
    }
    // bdrv_open takes over opts whether it succeeds or fails, so there is no unref after it. A
    // name already in use is refused in this call.
    BlockDriverState *bs = bdrv_open(nullptr, opts, BDRV_O_RDWR | bdrv_open_inactive_flag(), errp);
    if (bs) {
        monitor_nodes = g_slist_append(monitor_nodes, bs);
    }
}

// Runs its checks first and changes nothing until they have passed, so a refused delete leaves the
// node and the list as they were.
void ymp_blockdev_del(const char *node_name, Error **errp)
{
    BlockDriverState *bs = bdrv_find_node(node_name);
    if (!bs) {
        error_setg(errp, "Failed to find node with node-name='%s'", node_name);
        return;
    }
    if (bdrv_has_blk(bs)) {
        error_setg(errp, "Node %s is in use", node_name);
        return;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_DRIVE_DEL, errp)) {
        return;
    }
    // A node can be found by name and still belong to someone else. Dropping a reference the
    // monitor does not hold would close it under its owner.
    if (!g_slist_find(monitor_nodes, bs)) {
        error_setg(errp, "Node %s is not owned by the monitor", node_name);
        return;
    }
    // The monitor's own reference counts as 1. A running amend job raises it to 2, and a format
    // node on top shows up as a parent; either one blocks the delete.
    if (bdrv_parent_count(bs) || bs->refcnt > 1) {
        error_setg(errp, "Block device %s is in use", bdrv_get_device_or_node_name(bs));
        return;
    }
    // Closing the node would take away links that a user froze.
    for (BdrvChild *c = bs->children; c; c = c->next) {
        if (c->frozen) {
            bdrv_frozen_link_error(c, errp);
            return;
        }
    }
    // Leaves the list before the unref, which may free the node and would leave a dangling entry.
    monitor_nodes = g_slist_remove(monitor_nodes, bs);
    bdrv_unref(bs);
}

// Works in two phases: the loop queues each node with its new options, then one call applies the
// whole queue. A bad entry in the loop frees the queue, so entries before it are not applied
// either.
void ymp_blockdev_reopen(BlockdevOptionsList *options, Error **errp)
{
    bdrv_init();
    if (!options) {
        return;  // nothing to reopen
    }
    BlockReopenQueue *q = nullptr;
    for (BlockdevOptionsList *l = options; l; l = l->next) {
        YDict *opts = record_to_dict(
            [](Visitor *v, const char *name, void **obj, Error **errp) {
                return visit_type_BlockdevOptions(v, name, (BlockdevOptions **)obj, errp);
            },
            l->value, errp);
        if (!opts) {
            bdrv_reopen_queue_free(q);
            return;
        }
        ydict_flatten(opts);
        // The name is read out of opts, so the error messages that use it are set before opts is
        // released.
        const char *name = ydict_get_try_str(opts, "node-name");
        BlockDriverState *bs = name ? bdrv_find_node(name) : nullptr;
        if (!name) {
            error_setg(errp, "node-name not specified");
        } else if (!bs) {
            error_setg(errp, "Failed to find node with node-name='%s'", name);
        }
        if (!bs) {
            ydict_unref(opts);
            bdrv_reopen_queue_free(q);
            return;
        }
        // The queue owns opts from here on; freeing the queue covers the entries collected so far.
        q = bdrv_reopen_queue(q, bs, opts, false);
    }
    bdrv_reopen_multiple(q, errp);
}

static int blockdev_create_run(Job *job, Error **errp)
{
    ImageCreateJob *s = (ImageCreateJob *)job;
    job_progress_set_remaining(job, 1);
    int ret = bdrv_create(s->options, errp);
    // A driver may return a negative errno without setting an error. This supplies a message, with
    // the errno's text, so the job does not fail silently.
    if (ret < 0 && errp && !*errp) {
        error_setg_errno(errp, -ret, "Image creation failed");
    }
    job_progress_update(job, 1);
    ydict_unref(s->options);
    // Cleared because blockdev_create_free releases the same field when the job goes away.
    s->options = nullptr;
    return ret;
}

// Covers a job that is freed before its run released the options.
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

// Errors found before the job starts come back through errp and leave no job behind. Failures of
// the creation itself show up later as the job's error, since this returns without waiting.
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
    // The driver must create images from options itself; protocols and
    // formats that only make plain files are refused before any job exists.
    const char *fmt = yapi_enum_lookup(&BlockdevDriver_lookup, options->driver);
    const BlockNodeDriver *drv = bdrv_find_format(fmt);
    if (!drv) {
        error_setg(errp, "Block driver '%s' not found or not supported", fmt);
        ydict_unref(opts);
        return;
    }
    if (bdrv_uses_whitelist() && !bdrv_is_whitelisted(drv, false)) {
        error_setg(errp, "Driver is not whitelisted");
        ydict_unref(opts);
        return;
    }
    if (!drv->bdrv_co_create) {
        error_setg(errp, "Driver does not support blockdev-create");
        ydict_unref(opts);
        return;
    }
    // Manual dismissal keeps the finished job around, so the client can still read its outcome
    // after it concluded.
    Job *job = job_create(job_id, &blockdev_create_job_driver, nullptr, yavo_get_aio_context(),
                          JOB_FLAG_MANUAL_DISMISS, nullptr, nullptr, errp);
    if (!job) {
        ydict_unref(opts);
        return;
    }
    ((ImageCreateJob *)job)->options = opts;
    // Started only after the options are in place, because the run function reads them.
    job_start(job);
}

// A deep copy, through the options' generic form.
static BlockdevAmendOptions *clone_amend_options(BlockdevAmendOptions *options)
{
    // The caller may free its record as soon as the command returns, while the job runs on, so the
    // job needs its own copy. Converting a valid record is not expected to fail, hence
    // error_abort.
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

// Calls the slot without a check, because ymp_x_blockdev_amend refuses drivers that lack it before
// making the job.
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

// The node reference lasts until the job is freed, not just until the run ends. Until then
// ymp_blockdev_del reports the node as in use.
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
    // The driver in the options must be the one the node already runs; "luks" options for a qcow2
    // node stop here.
    if (bs->drv != drv) {
        error_setg(errp, "x-blockdev-amend doesn't support changing the block driver");
        return;
    }
    if (!drv->bdrv_co_amend) {
        error_setg(errp, "Driver does not support x-blockdev-amend");
        return;
    }
    // Runs in the node's own context, where the creation job uses the main one.
    Job *job = job_create(job_id, &blockdev_amend_job_driver, nullptr, bdrv_get_aio_context(bs),
                          JOB_FLAG_MANUAL_DISMISS, nullptr, nullptr, errp);
    if (!job) {
        return;
    }
    ImageAmendJob *s = (ImageAmendJob *)job;
    // Taken before the job starts and dropped in blockdev_amend_free.
    bdrv_ref(bs);
    s->bs = bs;
    s->amend = clone_amend_options(options);
    // The value of force counts only when has_force is set; left out, it is false.
    s->force = has_force && force;
    job_start(job);
}

// Shutting the block layer down: the jobs end, every request ends, the
// drives release their media and the management commands their nodes,
// so every node is closed (formats store what they keep for close, such
// as persistent bitmaps, and temporary images are deleted).
void bdrv_close_all(void)
{
    // Jobs go first: they can issue new requests and hold nodes, as the amend job does.
    job_cancel_sync_all();
    bdrv_drain_all();
    drive_cleanup_all();
    // Backends still held (by a guest device, say) let their media go, so
    // that every image is closed and written back.
    blk_remove_all_bs();
    while (monitor_nodes) {
        BlockDriverState *bs = (BlockDriverState *)monitor_nodes->data;
        // Reads the head afresh on each turn. A node that another one still uses just loses the
        // monitor's reference here and closes with its last user.
        monitor_nodes = g_slist_remove(monitor_nodes, bs);
        bdrv_unref(bs);
    }
}
