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

// A link from a non-node parent (a backend, a job) to its root node, with
// the permissions it takes and shares; null with *errp set when they
// conflict with the node's other parents or its state.
BdrvChild *bdrv_root_attach(BlockDriverState *bs, const char *name, const char *parent_desc,
                            uint64_t perm, uint64_t shared, Error **errp);
// Changes the permissions of a link; a request that only gives some up
// always succeeds.
int bdrv_child_try_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared, Error **errp);
void bdrv_root_detach(BdrvChild *c);
