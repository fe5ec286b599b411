// Operation blockers: users of a node that need it to stay as it is (a
// backing link, a job) forbid kinds of operations on it, each with a
// reason that the refused command reports.
#include <assert.h>

#include <glib.h>

#include "block/block.h"
#include "block/block_int.h"
#include "block/drive.h"
#include "util/error.h"

struct BdrvOpBlocker {
    Error *reason;
    BdrvOpBlocker *next;
};

bool bdrv_op_is_blocked(BlockDriverState *bs, BlockOpType op, Error **errp)
{
    assert(op >= 0 && op < BLOCK_OP_TYPE_MAX);
    BdrvOpBlocker *b = bs->op_blockers[op];
    if (!b) {
        return false;
    }
    if (errp) {
        Error *err = error_copy(b->reason);
        error_prepend(&err, "Node '%s' is busy: ", bdrv_get_device_or_node_name(bs));
        error_propagate(errp, err);
    }
    return true;
}

void bdrv_op_block(BlockDriverState *bs, BlockOpType op, Error *reason)
{
    assert(op >= 0 && op < BLOCK_OP_TYPE_MAX);
    assert(reason);
    BdrvOpBlocker *b = g_new0(BdrvOpBlocker, 1);
    b->reason = reason;
    b->next = bs->op_blockers[op];
    bs->op_blockers[op] = b;
}

void bdrv_op_unblock(BlockDriverState *bs, BlockOpType op, Error *reason)
{
    assert(op >= 0 && op < BLOCK_OP_TYPE_MAX);
    for (BdrvOpBlocker **p = &bs->op_blockers[op]; *p;) {
        BdrvOpBlocker *b = *p;
        if (b->reason == reason) {
            *p = b->next;
            g_free(b);
        } else {
            p = &b->next;
        }
    }
}

void bdrv_op_block_all(BlockDriverState *bs, Error *reason)
{
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        bdrv_op_block(bs, (BlockOpType)i, reason);
    }
}

void bdrv_op_unblock_all(BlockDriverState *bs, Error *reason)
{
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        bdrv_op_unblock(bs, (BlockOpType)i, reason);
    }
}

bool bdrv_op_blocker_is_empty(BlockDriverState *bs)
{
    for (int i = 0; i < BLOCK_OP_TYPE_MAX; i++) {
        if (bs->op_blockers[i]) {
            return false;
        }
    }
    return true;
}

// A backing node may still be committed into, streamed from and backed
// up while the overlay uses it; anything else would change what the
// overlay reads.
void bdrv_backing_blocker_attach(BdrvChild *c)
{
    BlockDriverState *parent = c->parent;
    assert(parent && (c->role & BDRV_CHILD_COW));
    assert(!parent->backing_blocker);
    error_setg(&parent->backing_blocker, "node is used as backing hd of '%s'",
               bdrv_get_device_or_node_name(parent));
    bdrv_op_block_all(c->bs, parent->backing_blocker);
    bdrv_op_unblock(c->bs, BLOCK_OP_TYPE_COMMIT_TARGET, parent->backing_blocker);
    bdrv_op_unblock(c->bs, BLOCK_OP_TYPE_STREAM, parent->backing_blocker);
    bdrv_op_unblock(c->bs, BLOCK_OP_TYPE_BACKUP_SOURCE, parent->backing_blocker);
    bdrv_op_unblock(c->bs, BLOCK_OP_TYPE_BACKUP_TARGET, parent->backing_blocker);
}

void bdrv_backing_blocker_detach(BdrvChild *c)
{
    BlockDriverState *parent = c->parent;
    assert(parent && (c->role & BDRV_CHILD_COW));
    if (!parent->backing_blocker) {
        return;
    }
    bdrv_op_unblock_all(c->bs, parent->backing_blocker);
    error_free(parent->backing_blocker);
    parent->backing_blocker = nullptr;
}
