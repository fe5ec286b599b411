// Block backends: how devices, jobs and commands reach a node graph. A
// backend holds its root node through a "root" link and offers I/O on it.
#pragma once

#include <stdint.h>

#include "block/block.h"
#include "block/throttle-groups.h"

typedef struct BlockBackend BlockBackend;
typedef struct BlockAcctStats BlockAcctStats;

typedef struct BlockBackendPublic {
    // Set up only while I/O limits are enabled.
    ThrottleGroupMember throttle_group_member;
} BlockBackendPublic;

// A backend without root that will take perm on the node inserted later
// and let other users of it take shared_perm (BLK_PERM_* bits).
BlockBackend *blk_new(uint64_t perm, uint64_t shared_perm);
// Opens a node from options (consumed) and makes it the root, taking read
// (unless BDRV_O_NO_IO), write with BDRV_O_RDWR and resize with
// BDRV_O_RESIZE; others may write too unless BDRV_O_NO_SHARE.
BlockBackend *blk_new_open(const char *filename, YDict *options, int flags, Error **errp);
// A backend in the node's event-loop context with the node as its root;
// null with *errp set when the permissions conflict.
BlockBackend *blk_new_with_bs(BlockDriverState *bs, uint64_t perm, uint64_t shared_perm,
                              Error **errp);
// Makes the node the root. When the node runs in another event-loop
// context, it is moved into the backend's, or else the backend into the
// node's (see node-context.h).
int blk_insert_bs(BlockBackend *blk, BlockDriverState *bs, Error **errp);
// Changes what the backend takes and shares; refused (nothing changed) on
// a conflict with the root node's other users or its state.
int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp);
void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm);
void blk_remove_bs(BlockBackend *blk);
BlockDriverState *blk_bs(BlockBackend *blk);
// All backends in creation order: the first after blk (null: the first).
BlockBackend *blk_next(BlockBackend *blk);
void blk_unref(BlockBackend *blk);
// Buffer registration with the root node (bdrv_register_buf); without a
// root there is nothing to register with (true).
bool blk_register_buf(BlockBackend *blk, void *host, size_t size, Error **errp);
void blk_unregister_buf(BlockBackend *blk, void *host, size_t size);
// Commits the medium of every backend that has a backing image into it
// (bdrv_commit), in order; 0 or the first failure, which ends the walk.
int blk_commit_all(void);

// I/O limits: the backend joins a throttle group by name (made on first
// use) and its reads and writes are charged to the group.
BlockBackendPublic *blk_get_public(BlockBackend *blk);
// The I/O statistics the backend's devices keep.
BlockAcctStats *blk_get_stats(BlockBackend *blk);
void blk_io_limits_enable(BlockBackend *blk, const char *group);
// Lets held-back requests run, waits for them and leaves the group.
void blk_io_limits_disable(BlockBackend *blk);
void blk_io_limits_update_group(BlockBackend *blk, const char *group);
void blk_set_io_limits(BlockBackend *blk, ThrottleConfig *cfg);

// Synchronous I/O (outside coroutines); 0 or a negative errno value.
int blk_pread(BlockBackend *blk, int64_t offset, int64_t bytes, void *buf);
int blk_pwrite(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf);
int blk_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes, int flags);
// Stores whole clusters compressed (formats that can); -ENOTSUP otherwise.
int blk_pwrite_compressed(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf);
int blk_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes);
int blk_flush(BlockBackend *blk);
int blk_truncate(BlockBackend *blk, int64_t offset, bool exact, PreallocMode prealloc,
                 Error **errp);
int64_t blk_getlength(BlockBackend *blk);

// Coroutine I/O, for callers already in a coroutine.
int blk_co_pread(BlockBackend *blk, int64_t offset, int64_t bytes, void *buf);
int blk_co_pwrite(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf);
