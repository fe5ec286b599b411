// The snapshot commands as background jobs: "snapshot-save",
// "snapshot-load" and "snapshot-delete". Each job moves its one step from
// its coroutine to the main loop, where the guest and the block graph may
// change, and waits for it.
#include <glib.h>

#include "block/job.h"
#include "migration/snapshot.h"
#include "system/runstate.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "yapi/visitor.h"
#include "yapi/yapi-builtin-types.h"
#include "yapi/yapi-commands-migration.h"

namespace {

// Runs a snapshot operation as a job whose work is done by a bottom half. A ymp_ command creates
// the job, copies its arguments into SnapshotJobState and starts it; the run callback then
// schedules the step and yields. The step stores its result in the shared state, frees the
// arguments and wakes the coroutine, which turns ret into the job's return code. Errors in
// creating the job reach the command's caller, while errors of the step go to the job.
struct SnapshotJobState {
    // Must be first: the Job pointer from job_create and the run callbacks is cast to
    // SnapshotJobState.
    Job common;
    char *tag;
    char *vmstate;
    strList *devices;
    Coroutine *co;
    Error **errp;
    bool ret;
};

// The step's arguments are dropped once it has run.
void snapshot_job_free_args(SnapshotJobState *s)
{
    g_free(s->tag);
    s->tag = nullptr;
    g_free(s->vmstate);
    s->vmstate = nullptr;
    yapi_free_strList(s->devices);
    s->devices = nullptr;
}

// The wake-up comes last, because the coroutine may then finish the job, and the state should not
// be touched after that. Progress goes from 1 remaining to done whether the step succeeded or not.
void snapshot_step_end(SnapshotJobState *s)
{
    job_progress_update(&s->common, 1);
    snapshot_job_free_args(s);
    aio_co_wake(s->co);
}

void snapshot_save_job_bh(void *opaque)
{
    SnapshotJobState *s = (SnapshotJobState *)opaque;
    job_progress_set_remaining(&s->common, 1);
    s->ret = save_snapshot(s->tag, false, s->vmstate, true, s->devices, s->errp);
    snapshot_step_end(s);
}

void snapshot_load_job_bh(void *opaque)
{
    SnapshotJobState *s = (SnapshotJobState *)opaque;
    job_progress_set_remaining(&s->common, 1);
    // Read before vm_stop changes it, so that load_snapshot_resume gets the state the guest was
    // in. If the load fails, that call is skipped and the guest stays stopped.
    RunState saved = runstate_get();
    vm_stop(RUN_STATE_RESTORE_VM);
    s->ret = load_snapshot(s->tag, s->vmstate, true, s->devices, s->errp);
    if (s->ret) {
        load_snapshot_resume(saved);
    }
    snapshot_step_end(s);
}

void snapshot_delete_job_bh(void *opaque)
{
    SnapshotJobState *s = (SnapshotJobState *)opaque;
    job_progress_set_remaining(&s->common, 1);
    s->ret = delete_snapshot(s->tag, true, s->devices, s->errp);
    snapshot_step_end(s);
}

int snapshot_job_run(Job *job, YAVOBHFunc *step, const char *name, Error **errp)
{
    SnapshotJobState *s = (SnapshotJobState *)job;
    // errp and co must be stored before the step is scheduled, since it uses both. errp stays
    // valid meanwhile because this coroutine is suspended inside the call that received it.
    s->errp = errp;
    s->co = yavo_coroutine_self();
    aio_bh_schedule_oneshot_full(yavo_get_aio_context(), step, s, name);
    yavo_coroutine_yield();
    return s->ret ? 0 : -1;
}

int snapshot_save_job_run(Job *job, Error **errp)
{
    return snapshot_job_run(job, snapshot_save_job_bh, "snapshot_save_job_bh", errp);
}

int snapshot_load_job_run(Job *job, Error **errp)
{
    return snapshot_job_run(job, snapshot_load_job_bh, "snapshot_load_job_bh", errp);
}

int snapshot_delete_job_run(Job *job, Error **errp)
{
    return snapshot_job_run(job, snapshot_delete_job_bh, "snapshot_delete_job_bh", errp);
}

// instance_size makes job_create allocate the whole SnapshotJobState and not just a Job, which the
// casts depend on.
const JobDriverOps snapshot_save_job_driver = {
    .instance_size = sizeof(SnapshotJobState),
    .type = JOB_TYPE_SNAPSHOT_SAVE,
    .run = snapshot_save_job_run,
};

const JobDriverOps snapshot_load_job_driver = {
    .instance_size = sizeof(SnapshotJobState),
    .type = JOB_TYPE_SNAPSHOT_LOAD,
    .run = snapshot_load_job_run,
};

const JobDriverOps snapshot_delete_job_driver = {
    .instance_size = sizeof(SnapshotJobState),
    .type = JOB_TYPE_SNAPSHOT_DELETE,
    .run = snapshot_delete_job_run,
};

// Deep copy in the same order, since the job outlives the command that passed the list. tail
// points at the link to fill next, and an empty list gives null.
strList *strlist_copy(strList *list)
{
    strList *head = nullptr, **tail = &head;
    for (strList *l = list; l; l = l->next) {
        strList *e = g_new0(strList, 1);
        e->value = g_strdup(l->value);
        *tail = e;
        tail = &e->next;
    }
    return head;
}

void snapshot_job_start(const JobDriverOps *driver, const char *job_id, const char *tag, const char *vmstate,
                        strList *devices, Error **errp)
{
    Job *job = job_create(job_id, driver, nullptr, yavo_get_aio_context(), JOB_FLAG_MANUAL_DISMISS, nullptr, nullptr,
                          errp);
    // No arguments have been copied yet, so there is nothing to free here.
    if (!job) {
        return;
    }
    SnapshotJobState *s = (SnapshotJobState *)job;
    s->tag = g_strdup(tag);
    s->vmstate = g_strdup(vmstate);
    s->devices = strlist_copy(devices);
    // Started only after the arguments are in place, as the step reads them from the state.
    job_start(job);
}

}  // namespace

void ymp_snapshot_save(const char *job_id, const char *tag, const char *vmstate, strList *devices, Error **errp)
{
    snapshot_job_start(&snapshot_save_job_driver, job_id, tag, vmstate, devices, errp);
}

void ymp_snapshot_load(const char *job_id, const char *tag, const char *vmstate, strList *devices, Error **errp)
{
    snapshot_job_start(&snapshot_load_job_driver, job_id, tag, vmstate, devices, errp);
}

void ymp_snapshot_delete(const char *job_id, const char *tag, strList *devices, Error **errp)
{
    // Deleting takes no vmstate node. The null passes through g_strdup and g_free unchanged.
    snapshot_job_start(&snapshot_delete_job_driver, job_id, tag, nullptr, devices, errp);
}
