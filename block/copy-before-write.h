// The "copy-before-write" filter: before a write, zero write or discard
// reaches its "file" child (the source), the old contents of the clusters
// it touches are copied to its "target" child, so that the target and the
// untouched source clusters together keep the image as it was when the
// filter was put in. The "snapshot-access" filter above it reads that
// point-in-time image. The backup job puts the filter in with
// bdrv_cbw_append and takes it out with bdrv_cbw_drop.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "yapi/yapi-types-block-core.h"

typedef struct BlockDriverState BlockDriverState;
typedef struct BlockCopyState BlockCopyState;
typedef struct Error Error;

// Open flag: discard each copied range on the source.
#define BDRV_O_CBW_DISCARD_SOURCE 0x80000

BlockDriverState *bdrv_cbw_append(BlockDriverState *source, BlockDriverState *target,
                                  const char *filter_node_name, bool discard_source,
                                  uint64_t min_cluster_size, BlockCopyState **bcs,
                                  OnCbwError on_cbw_error, Error **errp);
void bdrv_cbw_drop(BlockDriverState *bs);

void bdrv_cbw_init(void);
