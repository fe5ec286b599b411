// The block-job steering commands: they find a block job by its id (the
// "device" member of the older ones is that id) and act on it. No kind of
// block job exists yet (creation and amend jobs are jobs but not block
// jobs), so every id is answered as not found and the list of block jobs is
// empty.
#include "util/error.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"

// True when a block job of that id exists; none can yet.
static bool block_job_lookup(const char *id, Error **errp)
{
    error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_ACTIVE, "Block job '%s' not found", id);
    return false;
}

void ymp_block_job_set_speed(const char *device, int64_t speed, Error **errp)
{
    (void)speed;
    block_job_lookup(device, errp);
}

void ymp_block_job_cancel(const char *device, bool has_force, bool force, Error **errp)
{
    (void)has_force;
    (void)force;
    block_job_lookup(device, errp);
}

void ymp_block_job_pause(const char *device, Error **errp)
{
    block_job_lookup(device, errp);
}

void ymp_block_job_resume(const char *device, Error **errp)
{
    block_job_lookup(device, errp);
}

void ymp_block_job_complete(const char *device, Error **errp)
{
    block_job_lookup(device, errp);
}

void ymp_block_job_dismiss(const char *id, Error **errp)
{
    block_job_lookup(id, errp);
}

void ymp_block_job_finalize(const char *id, Error **errp)
{
    block_job_lookup(id, errp);
}

void ymp_block_job_change(BlockJobChangeOptions *arg, Error **errp)
{
    block_job_lookup(arg->id, errp);
}

// One entry per block job that has an id; there are none yet.
BlockJobInfoList *ymp_query_block_jobs(Error **)
{
    return nullptr;
}
