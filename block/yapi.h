// Information records about backends and nodes.
#pragma once

#include <stdbool.h>

typedef struct BlockBackend BlockBackend;
typedef struct BlockDriverState BlockDriverState;
typedef struct BlockDeviceInfo BlockDeviceInfo;
typedef struct ImageInfo ImageInfo;
typedef struct SnapshotInfoList SnapshotInfoList;
typedef struct Error Error;

// One node; with no backend it describes the node alone.
BlockDeviceInfo *bdrv_block_device_info(BlockBackend *blk, BlockDriverState *bs, bool flat,
                                        Error **errp);
// The node's image and, unless flat, the images below it (with
// skip_implicit_filters, those the system put in are passed over).
ImageInfo *bdrv_query_image_info(BlockDriverState *bs, bool flat, bool skip_implicit_filters,
                                 Error **errp);
// The node's internal snapshots; 0 or a negative errno value.
int bdrv_query_snapshot_info_list(BlockDriverState *bs, SnapshotInfoList **p_list,
                                  Error **errp);
