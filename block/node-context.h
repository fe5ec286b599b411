// Event-loop contexts of block nodes and backends.
//
// Every node runs its requests in one event-loop context: the main one
// from creation, an I/O thread's once moved there. A move takes the whole
// connected part of the graph along (parents and children alike): each
// parent is asked whether it may follow, then, with everything drained,
// the drivers leave the old context and enter the new one and the
// node's context notifiers are told. Backends follow their root node.
#pragma once

#include <glib.h>
#include <stdbool.h>

typedef struct AioContext AioContext;
typedef struct BdrvChild BdrvChild;
typedef struct BlockBackend BlockBackend;
typedef struct BlockDriverState BlockDriverState;
typedef struct Error Error;
typedef struct Transaction Transaction;

// The node's context; the main context for none.
AioContext *bdrv_get_aio_context(BlockDriverState *bs);

// Moves the node and everything connected to it into ctx under a drain of
// every node. ignore (or null) is a parent link left out of the walk (the
// link that asks). 0, or -EPERM with *errp set when a parent refuses;
// then every node stays where it was.
int bdrv_try_change_aio_context(BlockDriverState *bs, AioContext *ctx, BdrvChild *ignore,
                                Error **errp);
// Before parent takes child: brings both into one context, moving the
// child (and what is connected to it) to the parent's, or else the parent
// to the child's; 0, or -EPERM with the first refusal.
int bdrv_attach_child_aio_context(BlockDriverState *parent, BlockDriverState *child,
                                  Error **errp);
// One step of a move: asks every parent not yet in visited (a set of
// links) and moves every child the same way, then records the move of bs
// in tran (applied at commit). False with *errp set on a refusal.
bool bdrv_change_aio_context(BlockDriverState *bs, AioContext *ctx, GHashTable *visited,
                             Transaction *tran, Error **errp);

// Callbacks told around a change of the node's context: detach while the
// node is still in the old one, attached with the new one.
typedef void BdrvAioAttachedFn(AioContext *new_context, void *opaque);
typedef void BdrvAioDetachFn(void *opaque);
void bdrv_add_aio_context_notifier(BlockDriverState *bs, BdrvAioAttachedFn *attached,
                                   BdrvAioDetachFn *detach, void *opaque);
// The registration must exist; during a walk it is only marked removed.
void bdrv_remove_aio_context_notifier(BlockDriverState *bs, BdrvAioAttachedFn *attached,
                                      BdrvAioDetachFn *detach, void *opaque);
// Frees the notifiers of a node being deleted.
void bdrv_free_aio_context_notifiers(BlockDriverState *bs);

// In a coroutine: counts a request on the node and moves the coroutine
// into the node's context; bdrv_co_leave moves it back to old_ctx and
// ends the request.
AioContext *bdrv_co_enter(BlockDriverState *bs);
void bdrv_co_leave(BlockDriverState *bs, AioContext *old_ctx);

// The context a parent link's parent runs in: a node parent's context, a
// backend's; a bare root link goes where its node goes.
AioContext *bdrv_child_get_parent_aio_context(BdrvChild *c);

// Backends (block-backend.cpp): the root link's part of a move, and the
// context of the backend of a root link.
bool blk_root_change_aio_ctx(BdrvChild *root, AioContext *ctx, GHashTable *visited,
                             Transaction *tran, Error **errp);
// The backend whose root link this is, or null for a bare root link.
BlockBackend *blk_by_root_link(BdrvChild *root);

AioContext *blk_get_aio_context(BlockBackend *blk);
// Moves the backend (and with a root, the root node and what is connected
// to it) into new_ctx; the backend's own refusal is lifted meanwhile.
int blk_set_aio_context(BlockBackend *blk, AioContext *new_ctx, Error **errp);
// Lets a move of the root node, asked by someone else, move this backend.
void blk_set_allow_aio_context_change(BlockBackend *blk, bool allow);
void blk_add_aio_context_notifier(BlockBackend *blk, BdrvAioAttachedFn *attached,
                                  BdrvAioDetachFn *detach, void *opaque);
void blk_remove_aio_context_notifier(BlockBackend *blk, BdrvAioAttachedFn *attached,
                                     BdrvAioDetachFn *detach, void *opaque);
