// The stream job: a node pulls the data of the images below it, down to
// a base (or a bottom image), into itself through a copy-on-read filter,
// and then takes the base as its backing image.
#pragma once

#include <stdint.h>

#include "yapi/yapi-types-block-core.h"

typedef struct BlockDriverState BlockDriverState;
typedef struct Error Error;

void stream_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  const char *backing_file_str, bool backing_mask_protocol, BlockDriverState *bottom,
                  int creation_flags, int64_t speed, BlockdevOnError on_error,
                  const char *filter_node_name, Error **errp);
