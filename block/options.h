// Reading typed values from block option dictionaries, whose values may be
// typed (from the machine protocol) or strings (from the command line).
#pragma once

#include <stdint.h>

typedef struct Error Error;
typedef struct YDict YDict;
typedef struct BdrvChild BdrvChild;
typedef struct BlockDriverState BlockDriverState;

bool block_opt_bool(YDict *options, const char *key, bool def, Error **errp);
int64_t block_opt_int(YDict *options, const char *key, int64_t def, Error **errp);
const char *block_opt_str(YDict *options, const char *key);

// A backend's link to its root node (no parent node).
BdrvChild *bdrv_root_attach(BlockDriverState *bs, const char *name);
void bdrv_root_detach(BdrvChild *c);
