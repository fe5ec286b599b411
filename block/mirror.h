// The mirror job: a target becomes a live copy of a source while the
// source keeps being written, and may then take the source's place. A
// "mirror_top" filter above the source records every write (and in
// "write-blocking" mode writes it to the target as well). The same job,
// with the source's backing image as target, is the active commit.
#pragma once

#include <stdint.h>

#include "block/blockjob.h"
#include "yapi/yapi-types-block-core.h"

typedef enum MirrorBackingMode {
    MIRROR_SOURCE_BACKING_CHAIN,  // the target's backing becomes the source's
    MIRROR_OPEN_BACKING_CHAIN,    // the target opens its own backing file
    MIRROR_LEAVE_BACKING_CHAIN,   // unchanged
} MirrorBackingMode;

void mirror_start(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                  const char *replaces, int creation_flags, int64_t speed, uint32_t granularity,
                  int64_t buf_size, MirrorSyncMode mode, MirrorBackingMode backing_mode,
                  bool target_is_zero, BlockdevOnError on_source_error,
                  BlockdevOnError on_target_error, bool unmap, const char *filter_node_name,
                  MirrorCopyMode copy_mode, Error **errp);

BlockJob *commit_active_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                              int creation_flags, int64_t speed, BlockdevOnError on_error,
                              const char *filter_node_name, void (*cb)(void *opaque, int ret),
                              void *opaque, bool auto_complete, Error **errp);
