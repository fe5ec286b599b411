// Block jobs: jobs that work on block nodes. Each holds links to its
// nodes (blocking other operations on them), a speed limit enforced by a
// rate limiter, a per-job error policy with an I/O status, and reports
// through the BLOCK_JOB_* events. The "block-job-*" commands and
// "query-block-jobs" reach block jobs through this file.
#pragma once

#include <stdint.h>

#include "block/job.h"
#include "util/thread.h"
#include "yapi/yapi-types-block-core.h"

typedef struct BdrvChild BdrvChild;
typedef struct BlockDriverState BlockDriverState;

// Bytes allowed per time slice; a quota of 0 means no limit.
typedef struct RateLimiter {
    YavoMutex lock;
    int64_t slice_start;
    int64_t slice_end;
    uint64_t slice_quota;
    uint64_t slice_ns;
    uint64_t dispatched;
} RateLimiter;

void ratelimit_init(RateLimiter *limit);
void ratelimit_destroy(RateLimiter *limit);
void ratelimit_set_speed(RateLimiter *limit, uint64_t speed, uint64_t slice_ns);
// The delay (ns of the realtime clock) before N more bytes may go: 0 while
// the slice has room. NOW is the clock's reading.
int64_t ratelimit_calculate_delay_at(RateLimiter *limit, uint64_t n, int64_t now);
int64_t ratelimit_calculate_delay(RateLimiter *limit, uint64_t n);

typedef struct BlockJob BlockJob;

typedef struct BlockJobDriver {
    JobDriverOps job_driver;
    bool (*drained_poll)(BlockJob *job);
    void (*set_speed)(BlockJob *job, int64_t speed);
    void (*change)(BlockJob *job, BlockJobChangeOptions *opts, Error **errp);
    void (*query)(BlockJob *job, BlockJobInfo *info);
} BlockJobDriver;

typedef struct BlockJobLink {
    BdrvChild *child;
    struct BlockJobLink *next;
} BlockJobLink;

struct BlockJob {
    Job job;
    BlockDeviceIoStatus iostatus;
    int64_t speed;
    RateLimiter limit;
    Error *blocker;
    Notifier cancelled_event_hook;
    Notifier completed_event_hook;
    Notifier pending_event_hook;
    Notifier ready_event_hook;
    Notifier idle_hook;
    BlockJobLink *nodes;  // newest first
};

bool is_block_job(Job *job);
BlockJob *block_job_create(const char *job_id, const BlockJobDriver *driver, JobTransaction *txn,
                           BlockDriverState *bs, uint64_t perm, uint64_t shared_perm, int64_t speed, int flags,
                           void (*cb)(void *opaque, int ret), void *opaque, Error **errp);
int block_job_add_bdrv(BlockJob *job, const char *name, BlockDriverState *bs, uint64_t perm,
                       uint64_t shared_perm, Error **errp);
void block_job_remove_all_bdrv(BlockJob *job);
bool block_job_has_bdrv(BlockJob *job, BlockDriverState *bs);
void block_job_free(Job *job);
void block_job_user_resume(Job *job);

bool block_job_set_speed_locked(BlockJob *job, int64_t speed, Error **errp);
void block_job_change_locked(BlockJob *job, BlockJobChangeOptions *opts, Error **errp);
BlockJobInfo *block_job_query_locked(BlockJob *job, Error **errp);
void block_job_iostatus_reset_locked(BlockJob *job);
BlockErrorAction block_job_error_action(BlockJob *job, BlockdevOnError on_err, bool is_read, int error);

// In the job's coroutine.
void block_job_ratelimit_processed_bytes(BlockJob *job, uint64_t n);
void block_job_ratelimit_sleep(BlockJob *job);

BlockJob *block_job_next_locked(BlockJob *job);
BlockJob *block_job_get_locked(const char *id);
BlockJob *block_job_get(const char *id);
bool block_job_is_internal(BlockJob *job);
const BlockJobDriver *block_job_driver(BlockJob *job);
