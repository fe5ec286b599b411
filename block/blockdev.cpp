// Machine-protocol node commands ("blockdev-add", "blockdev-del",
// "blockdev-create") and the job commands the creation job answers to
// ("query-jobs", "job-dismiss").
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
#include "yapi/yobject-output-visitor.h"
#include "yobject/block-ydict.h"
#include "yobject/yobject.h"

// Nodes added by the monitor hold one reference each, dropped by
// "blockdev-del".
static GSList *monitor_nodes;

typedef struct CreateJob {
    char *id;
    JobStatus status;
    char *error;
    YDict *options;
    int64_t progress;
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
    BlockDriverState *bs = bdrv_open(nullptr, opts, BDRV_O_RDWR, errp);
    if (bs) {
        monitor_nodes = g_slist_prepend(monitor_nodes, bs);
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

static void job_set_status(CreateJob *job, JobStatus status)
{
    job->status = status;
    yapi_event_send_job_status_change(job->id, status);
}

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
    if (find_job(job_id)) {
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
    job->options = opts;
    jobs = g_slist_append(jobs, job);
    job_set_status(job, JOB_STATUS_CREATED);
    job_set_status(job, JOB_STATUS_RUNNING);
    Coroutine *co = yavo_coroutine_create(create_job_run, job);
    yavo_aio_coroutine_enter(yavo_get_aio_context(), co);
}

JobInfoList *ymp_query_jobs(Error **errp)
{
    JobInfoList *head = nullptr, **tail = &head;
    for (GSList *l = jobs; l; l = l->next) {
        CreateJob *j = (CreateJob *)l->data;
        JobInfo *info = g_new0(JobInfo, 1);
        info->id = g_strdup(j->id);
        info->type = JOB_TYPE_CREATE;
        info->status = j->status;
        info->current_progress = j->progress;
        info->total_progress = 1;
        info->error = g_strdup(j->error);
        JobInfoList *e = g_new0(JobInfoList, 1);
        e->value = info;
        *tail = e;
        tail = &e->next;
    }
    return head;
}

void ymp_job_dismiss(const char *id, Error **errp)
{
    CreateJob *j = find_job(id);
    if (!j) {
        error_setg(errp, "Job not found");
        return;
    }
    if (j->status != JOB_STATUS_CONCLUDED) {
        error_setg(errp, "Job '%s' in state '%s' cannot accept command verb '%s'", id,
                   yapi_enum_lookup(&JobStatus_lookup, j->status), "dismiss");
        return;
    }
    job_set_status(j, JOB_STATUS_NULL);
    jobs = g_slist_remove(jobs, j);
    ydict_unref(j->options);
    g_free(j->error);
    g_free(j->id);
    g_free(j);
}
