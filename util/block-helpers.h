// Checks shared by block-size device properties.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "util/error.h"

#define MIN_BLOCK_SIZE INT64_C(512)
#define MIN_BLOCK_SIZE_STR "512 B"
#define MAX_BLOCK_SIZE (2 * 1024 * 1024)
#define MAX_BLOCK_SIZE_STR "2 MiB"

bool check_block_size(const char *name, int64_t value, Error **errp);
