// Machine-protocol node commands ("blockdev-add", "blockdev-del",
// "blockdev-create") and the job commands the creation job answers to
// ("query-jobs", "job-dismiss").
#include "block/activation.h"
#include "block/block_int.h"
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

typedef struct CreateJob {
    char *id;
    JobType type;
    JobStatus status;
    char *error;
    YDict *options;
    int64_t progress;
    bool cancelled;
    bool user_paused;
    // Amend jobs: the node (referenced), a copy of the options and force.
    BlockDriverState *bs;
    BlockdevAmendOptions *amend;
    bool force;
} CreateJob;

static GSList *jobs;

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
    if (!g_slist_find(monitor_nodes, bs)) {
        error_setg(errp, "Node %s is not owned by the monitor", node_name);
        return;
    }
    if (bdrv_parent_count(bs) || bs->refcnt > 1) {
        error_setg(errp, "Node '%s' is busy: node is used as the root of a block backend or by "
                         "another node", node_name);
        return;
    }
    monitor_nodes = g_slist_remove(monitor_nodes, bs);
    bdrv_unref(bs);
}

// Whether a reopen's options for a node (the keys under prefix) leave
// everything but "read-only" as it is: the only change a reopen makes here.
static bool reopen_options_unchanged(BlockDriverState *bs, YDict *opts, const char *prefix,
                                     Error **errp)
{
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
            same = yobject_type(v) == YTYPE_YBOOL &&
                   ybool_get_bool(yobject_to_ybool(v)) == !!(bs->open_flags & flag);
        } else {
            // Settings an open takes without keeping them.
            same = !strcmp(rest, "auto-read-only") || !strcmp(rest, "discard") ||
                   !strcmp(rest, "detect-zeroes") || !strcmp(rest, "aio") ||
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
    for (BdrvChild *c = bs->children; c; c = c->next) {
        g_autofree char *sub = g_strdup_printf("%s%s.", prefix, c->name);
        if (ydict_count_prefixed_entries(opts, sub) &&
            !reopen_options_unchanged(c->bs, opts, sub, errp)) {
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
        } else if (!reopen_options_unchanged(bs, opts, "", errp)) {
            ok = false;
        } else {
            g_ptr_array_add(nodes, bs);
            g_array_append_val(ro, read_only);
        }
        error_free(local_err);
        ydict_unref(opts);
    }
    // All or nothing: a node that cannot switch puts the earlier ones back.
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
    g_ptr_array_free(nodes, TRUE);
    g_array_free(ro, TRUE);
}

static CreateJob *find_job(const char *id)
{
    for (GSList *l = jobs; l; l = l->next) {
        CreateJob *j = (CreateJob *)l->data;
        if (!strcmp(j->id, id)) {
            return j;
        }
    }
    return nullptr;
}

// Jobs kept outside this file until one job core holds every job (the
// machine snapshot jobs): the job commands list and steer them through
// these, set by their owner.
bool (*blockdev_other_job_id_in_use)(const char *id);
void (*blockdev_other_jobs_query)(JobInfoList ***tail);
bool (*blockdev_other_job_verb)(const char *id, JobVerb verb, Error **errp);

bool blockdev_job_id_in_use(const char *id)
{
    return find_job(id) || (blockdev_other_job_id_in_use && blockdev_other_job_id_in_use(id));
}

// True when another owner's job of this id took the verb.
static bool other_job_verb(const char *id, JobVerb verb, Error **errp)
{
    return !find_job(id) && blockdev_other_job_verb && blockdev_other_job_verb(id, verb, errp);
}

static void job_set_status(CreateJob *job, JobStatus status)
{
    job->status = status;
    yapi_event_send_job_status_change(job->id, status);
}

static void create_job_conclude(CreateJob *job, int ret, Error *err);

static void create_job_run(void *opaque)
{
    CreateJob *job = (CreateJob *)opaque;
    Error *err = nullptr;
    int ret;
    const char *driver = ydict_get_try_str(job->options, "driver");
    const BlockNodeDriver *drv = driver ? bdrv_find_format(driver) : nullptr;
    if (drv && drv->bdrv_co_create_file && !drv->bdrv_co_create) {
        const char *filename = ydict_get_try_str(job->options, "filename");
        ret = drv->bdrv_co_create_file(filename ? filename : "",
                                       block_opt_int(job->options, "size", 0, &err), &err);
    } else {
        ret = bdrv_create(job->options, &err);
    }
    if (ret < 0 && !err) {
        error_setg_errno(&err, -ret, "Image creation failed");
    }
    create_job_conclude(job, ret, err);
}

static void create_job_conclude(CreateJob *job, int ret, Error *err)
{
    if (ret >= 0 && job->cancelled) {
        // The creation itself cannot be interrupted; its result is dropped.
        error_setg(&err, "%s", strerror(ECANCELED));
    }
    job->progress = 1;
    job_set_status(job, JOB_STATUS_WAITING);
    job_set_status(job, JOB_STATUS_PENDING);
    if (err) {
        job->error = g_strdup(error_get_pretty(err));
        error_free(err);
        job_set_status(job, JOB_STATUS_ABORTING);
    }
    job_set_status(job, JOB_STATUS_CONCLUDED);
}

void ymp_blockdev_create(const char *job_id, BlockdevCreateOptions *options, Error **errp)
{
    bdrv_init();
    if (blockdev_job_id_in_use(job_id)) {
        error_setg(errp, "Job ID '%s' already in use", job_id);
        return;
    }
    if (!g_ascii_isalpha(job_id[0])) {
        error_setg(errp, "Invalid job ID '%s'", job_id);
        return;
    }
    YDict *opts = record_to_dict(
        [](Visitor *v, const char *name, void **obj, Error **errp) {
            return visit_type_BlockdevCreateOptions(v, name, (BlockdevCreateOptions **)obj, errp);
        },
        options, errp);
    if (!opts) {
        return;
    }
    CreateJob *job = g_new0(CreateJob, 1);
    job->id = g_strdup(job_id);
    job->type = JOB_TYPE_CREATE;
    job->options = opts;
    jobs = g_slist_append(jobs, job);
    job_set_status(job, JOB_STATUS_CREATED);
    job_set_status(job, JOB_STATUS_RUNNING);
    Coroutine *co = yavo_coroutine_create(create_job_run, job);
    yavo_aio_coroutine_enter(yavo_get_aio_context(), co);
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

static void amend_job_run(void *opaque)
{
    CreateJob *job = (CreateJob *)opaque;
    Error *err = nullptr;
    int ret = job->bs->drv->bdrv_co_amend(job->bs, job->amend, job->force, &err);
    if (ret < 0 && !err) {
        error_setg_errno(&err, -ret, "Amending the image failed");
    }
    yapi_free_BlockdevAmendOptions(job->amend);
    job->amend = nullptr;
    create_job_conclude(job, ret, err);
}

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
    if (blockdev_job_id_in_use(job_id)) {
        error_setg(errp, "Job ID '%s' already in use", job_id);
        return;
    }
    if (!g_ascii_isalpha(job_id[0])) {
        error_setg(errp, "Invalid job ID '%s'", job_id);
        return;
    }
    CreateJob *job = g_new0(CreateJob, 1);
    job->id = g_strdup(job_id);
    job->type = JOB_TYPE_AMEND;
    job->options = ydict_new();
    bdrv_ref(bs);
    job->bs = bs;
    job->amend = clone_amend_options(options);
    job->force = has_force && force;
    jobs = g_slist_append(jobs, job);
    job_set_status(job, JOB_STATUS_CREATED);
    job_set_status(job, JOB_STATUS_RUNNING);
    Coroutine *co = yavo_coroutine_create(amend_job_run, job);
    yavo_aio_coroutine_enter(yavo_get_aio_context(), co);
}

JobInfoList *ymp_query_jobs(Error **errp)
{
    JobInfoList *head = nullptr, **tail = &head;
    for (GSList *l = jobs; l; l = l->next) {
        CreateJob *j = (CreateJob *)l->data;
        JobInfo *info = g_new0(JobInfo, 1);
        info->id = g_strdup(j->id);
        info->type = j->type;
        info->status = j->status;
        info->current_progress = j->progress;
        info->total_progress = 1;
        info->error = g_strdup(j->error);
        JobInfoList *e = g_new0(JobInfoList, 1);
        e->value = info;
        *tail = e;
        tail = &e->next;
    }
    if (blockdev_other_jobs_query) {
        blockdev_other_jobs_query(&tail);
    }
    return head;
}

// Which verbs a job accepts in which status.
static bool job_apply_verb(CreateJob *j, JobVerb verb, Error **errp)
{
    JobStatus st = j->status;
    bool early = st == JOB_STATUS_CREATED || st == JOB_STATUS_RUNNING ||
                 st == JOB_STATUS_PAUSED || st == JOB_STATUS_READY || st == JOB_STATUS_STANDBY;
    bool ok;
    switch (verb) {
    case JOB_VERB_CANCEL:
        ok = early || st == JOB_STATUS_WAITING || st == JOB_STATUS_PENDING;
        break;
    case JOB_VERB_PAUSE:
    case JOB_VERB_RESUME:
        ok = early;
        break;
    case JOB_VERB_COMPLETE:
        ok = st == JOB_STATUS_READY || st == JOB_STATUS_STANDBY;
        break;
    case JOB_VERB_FINALIZE:
        ok = st == JOB_STATUS_PENDING;
        break;
    default:
        ok = st == JOB_STATUS_CONCLUDED;
        break;
    }
    if (!ok) {
        error_setg(errp, "Job '%s' in state '%s' cannot accept command verb '%s'", j->id,
                   yapi_enum_lookup(&JobStatus_lookup, st), yapi_enum_lookup(&JobVerb_lookup, verb));
    }
    return ok;
}

static CreateJob *job_get(const char *id, Error **errp)
{
    CreateJob *j = find_job(id);
    if (!j) {
        error_setg(errp, "Job not found");
    }
    return j;
}

static void job_free(CreateJob *j)
{
    job_set_status(j, JOB_STATUS_NULL);
    jobs = g_slist_remove(jobs, j);
    ydict_unref(j->options);
    if (j->bs) {
        bdrv_unref(j->bs);
    }
    yapi_free_BlockdevAmendOptions(j->amend);
    g_free(j->error);
    g_free(j->id);
    g_free(j);
}

void ymp_job_cancel(const char *id, Error **errp)
{
    if (other_job_verb(id, JOB_VERB_CANCEL, errp)) {
        return;
    }
    CreateJob *j = job_get(id, errp);
    if (!j || !job_apply_verb(j, JOB_VERB_CANCEL, errp)) {
        return;
    }
    j->cancelled = true;
}

void ymp_job_pause(const char *id, Error **errp)
{
    if (other_job_verb(id, JOB_VERB_PAUSE, errp)) {
        return;
    }
    CreateJob *j = job_get(id, errp);
    if (!j || !job_apply_verb(j, JOB_VERB_PAUSE, errp)) {
        return;
    }
    if (j->user_paused) {
        error_setg(errp, "Job is already paused");
        return;
    }
    // A creation has no point at which it could stop; it only remembers.
    j->user_paused = true;
}

void ymp_job_resume(const char *id, Error **errp)
{
    if (other_job_verb(id, JOB_VERB_RESUME, errp)) {
        return;
    }
    CreateJob *j = job_get(id, errp);
    if (!j) {
        return;
    }
    if (!j->user_paused) {
        error_setg(errp, "Can't resume a job that was not paused");
        return;
    }
    if (!job_apply_verb(j, JOB_VERB_RESUME, errp)) {
        return;
    }
    j->user_paused = false;
}

void ymp_job_complete(const char *id, Error **errp)
{
    if (other_job_verb(id, JOB_VERB_COMPLETE, errp)) {
        return;
    }
    CreateJob *j = job_get(id, errp);
    if (j) {
        job_apply_verb(j, JOB_VERB_COMPLETE, errp);
    }
}

void ymp_job_finalize(const char *id, Error **errp)
{
    if (other_job_verb(id, JOB_VERB_FINALIZE, errp)) {
        return;
    }
    CreateJob *j = job_get(id, errp);
    if (j) {
        job_apply_verb(j, JOB_VERB_FINALIZE, errp);
    }
}

void ymp_job_dismiss(const char *id, Error **errp)
{
    if (other_job_verb(id, JOB_VERB_DISMISS, errp)) {
        return;
    }
    CreateJob *j = job_get(id, errp);
    if (!j || !job_apply_verb(j, JOB_VERB_DISMISS, errp)) {
        return;
    }
    job_free(j);
}
