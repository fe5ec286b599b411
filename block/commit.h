// Background commit of images below the active one into a base image
// (the commit job; bdrv_commit in block.h commits at once).
#pragma once

#include <stdint.h>

#include "yapi/yapi-types-block-core.h"

typedef struct BlockDriverState BlockDriverState;
typedef struct Error Error;

// Creates and starts the job: the data of top and of the images between
// it and base goes into base, which then takes their place below the
// image above top (bs is the drive's node, above top).
void commit_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  BlockDriverState *top, int creation_flags, int64_t speed, BlockdevOnError on_error,
                  const char *backing_file_str, bool backing_mask_protocol, const char *filter_node_name,
                  Error **errp);
