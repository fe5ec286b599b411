// The block-copy engine: copies the clusters marked in a copy bitmap from
// a source node to the same offsets of a target node, several requests at
// once within a memory budget and a speed limit. A range is cleared in
// the bitmap before it is copied and set again if the copy fails, so
// concurrent callers never copy a cluster twice: they wait for each
// other's requests instead. The copy-before-write filter and the backup
// job share one state per source and target.
//
// The request list at the top is the small range lock both use.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "util/coroutine.h"

typedef struct BdrvChild BdrvChild;
typedef struct BlockDriverState BlockDriverState;
typedef struct BdrvDirtyBitmap BdrvDirtyBitmap;
typedef struct Error Error;
typedef struct ProgressMeter ProgressMeter;

// ---------------------------------------------------------------------------
// Request lists: byte ranges in flight, newest first.

typedef struct RangeRequest {
    int64_t offset;
    int64_t bytes;
    CoQueue waiters;  // coroutines waiting for it to end or shrink
    struct RangeRequest *next;
    struct RangeRequest **pprev;
} RangeRequest;

typedef struct RangeRequestList {
    RangeRequest *first;
} RangeRequestList;

void reqlist_init_req(RangeRequestList *list, RangeRequest *req, int64_t offset, int64_t bytes);
RangeRequest *reqlist_find_conflict(RangeRequestList *list, int64_t offset, int64_t bytes);
// Waits once for an overlapping request (releasing lock meanwhile): true
// when there was one.
bool reqlist_wait_one(RangeRequestList *list, int64_t offset, int64_t bytes, CoMutex *lock);
void reqlist_wait_all(RangeRequestList *list, int64_t offset, int64_t bytes, CoMutex *lock);
void reqlist_shrink_req(RangeRequest *req, int64_t new_bytes);
void reqlist_remove_req(RangeRequest *req);

// ---------------------------------------------------------------------------
// Block copy

typedef struct BlockCopyState BlockCopyState;
typedef struct BlockCopyCall BlockCopyCall;
typedef void BlockCopyAsyncCallbackFunc(void *opaque);

// Main thread. The links stay the caller's (it holds the permissions).
BlockCopyState *block_copy_state_new(BdrvChild *source, BdrvChild *target,
                                     BlockDriverState *copy_bitmap_bs,
                                     const BdrvDirtyBitmap *bitmap, bool discard_source,
                                     uint64_t min_cluster_size, Error **errp);
void block_copy_state_free(BlockCopyState *s);
void block_copy_set_copy_opts(BlockCopyState *s, bool use_copy_range, bool compress);
void block_copy_set_progress_meter(BlockCopyState *s, ProgressMeter *pm);
void block_copy_set_speed(BlockCopyState *s, uint64_t speed);
void block_copy_set_skip_unallocated(BlockCopyState *s, bool skip);
BdrvDirtyBitmap *block_copy_dirty_bitmap(BlockCopyState *s);
int64_t block_copy_cluster_size(BlockCopyState *s);

// Clears a range of the copy bitmap (it need not be copied).
void block_copy_reset(BlockCopyState *s, int64_t offset, int64_t bytes);
// In a coroutine: 0 when the cluster at offset is unallocated in the
// source's top image (the run of such clusters, *count bytes, is
// cleared), 1 when allocated (*count bytes), or a negative error.
int block_copy_reset_unallocated(BlockCopyState *s, int64_t offset, int64_t *count);

// In a coroutine: copies the marked clusters of the range and waits for
// it; timeout_ns 0 waits without a limit (-ETIMEDOUT otherwise, the copy
// going on in the background; cb runs when it really ends).
int block_copy(BlockCopyState *s, int64_t offset, int64_t bytes, bool ignore_ratelimit,
               uint64_t timeout_ns, BlockCopyAsyncCallbackFunc *cb, void *cb_opaque);

// A copy in a coroutine of its own; cb runs when it ends.
BlockCopyCall *block_copy_async(BlockCopyState *s, int64_t offset, int64_t bytes, int max_workers,
                                int64_t max_chunk, BlockCopyAsyncCallbackFunc *cb, void *cb_opaque);
bool block_copy_call_finished(BlockCopyCall *call);
bool block_copy_call_succeeded(BlockCopyCall *call);
bool block_copy_call_failed(BlockCopyCall *call);
bool block_copy_call_cancelled(BlockCopyCall *call);
int block_copy_call_status(BlockCopyCall *call, bool *error_is_read);
void block_copy_call_cancel(BlockCopyCall *call);
void block_copy_kick(BlockCopyCall *call);
void block_copy_call_free(BlockCopyCall *call);
