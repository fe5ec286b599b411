// The backup job: a point-in-time copy of a source node onto a target of
// the same size while the source keeps being written. A copy-before-write
// filter put above the source saves every cluster the source's users
// overwrite; the job copies the rest in the background.
#pragma once

#include "block/blockjob.h"
#include "yapi/yapi-types-block-core.h"

typedef struct BdrvDirtyBitmap BdrvDirtyBitmap;

BlockJob *backup_job_create(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                            int64_t speed, MirrorSyncMode sync_mode, BdrvDirtyBitmap *sync_bitmap,
                            BitmapSyncMode bitmap_mode, bool compress, bool discard_source,
                            const char *filter_node_name, BackupPerf *perf,
                            BlockdevOnError on_source_error, BlockdevOnError on_target_error,
                            OnCbwError on_cbw_error, int creation_flags,
                            void (*cb)(void *opaque, int ret), void *opaque, JobTransaction *txn,
                            Error **errp);
void backup_do_checkpoint(BlockJob *job, Error **errp);
