// Changing backing chains as a whole: freezing the links a user depends on,
// moving every parent of one node to another, inserting and dropping
// filters, taking intermediate images out of a chain, and the checks that
// decide whether a node may be replaced. All of it runs in the main loop,
// outside coroutines.
#pragma once

#include <stdbool.h>

typedef struct BlockDriverState BlockDriverState;
typedef struct BdrvChild BdrvChild;
typedef struct Error Error;
typedef struct YDict YDict;

// Whether a link from top down to base (filter and backing links, base's
// own excluded) is frozen; the first one found is named in *errp.
bool bdrv_is_backing_chain_frozen(BlockDriverState *top, BlockDriverState *base, Error **errp);
// Marks every link from top down to base frozen: none of them may then be
// changed, replaced or removed until bdrv_unfreeze_backing_chain. All or
// nothing: -EPERM when one is frozen already or leads to a node that is
// never frozen. Nothing to do when top is base.
int bdrv_freeze_backing_chain(BlockDriverState *top, BlockDriverState *base, Error **errp);
void bdrv_unfreeze_backing_chain(BlockDriverState *top, BlockDriverState *base);
// The message a refused change of a frozen link gives.
void bdrv_frozen_link_error(BdrvChild *c, Error **errp);

// Moves every parent link of `from` to `to`, except links that stay at
// their node and links from below `to` (moving them would make a loop);
// without auto_skip such a link fails the change instead. Permissions are
// recomputed for the new graph; all or nothing. Both nodes must be in the
// same event-loop context.
int bdrv_replace_node_common(BlockDriverState *from, BlockDriverState *to, bool auto_skip,
                             Error **errp);
int bdrv_replace_node(BlockDriverState *from, BlockDriverState *to, Error **errp);
// Points one link at another node; all or nothing.
int bdrv_replace_child_bs(BdrvChild *child, BlockDriverState *new_bs, Error **errp);
// Sets (or with null removes) the backing file of bs; all or nothing.
int bdrv_set_backing_hd(BlockDriverState *bs, BlockDriverState *backing_hd, Error **errp);

// Opens a filter from options (taken over; "driver" names it and its
// child option names bs) and puts it in the place of bs for all of bs's
// parents. The new node is returned with the reference of its open, or
// null.
BlockDriverState *bdrv_insert_node(BlockDriverState *bs, YDict *options, int flags,
                                   Error **errp);
// The inverse: the filter's child takes the filter's place for all of its
// parents. The caller still holds its references on the filter.
int bdrv_drop_filter(BlockDriverState *bs, Error **errp);
// Makes the parents of top use base, taking the images between them out
// of the chain, and records base's name (backing_file_str, or base's file
// name when null) as the backing file of every overlay that now uses base.
// With backing_mask_protocol a protocol node is recorded as "raw". -EIO
// when the graph cannot change; a failed rewrite of a name returns its
// error (the graph is changed by then). Errors are reported.
int bdrv_drop_intermediate(BlockDriverState *top, BlockDriverState *base,
                           const char *backing_file_str, bool backing_mask_protocol);

// Records a new backing file name and format in the image of bs (null:
// none); with require_format a name needs a format. 0 or a negative errno
// value.
int bdrv_change_backing_file(BlockDriverState *bs, const char *backing_file,
                             const char *backing_fmt, bool require_format);

// Whether `candidate` may be replaced by a node that mirrors bs.
bool bdrv_recurse_can_replace(BlockDriverState *bs, BlockDriverState *candidate);
// The node called node_name when a mirror of parent_bs may replace it.
BlockDriverState *check_to_replace_node(BlockDriverState *parent_bs, const char *node_name,
                                        Error **errp);

// Children of drivers that take any number of them.
void bdrv_add_child(BlockDriverState *parent, BlockDriverState *child, Error **errp);
void bdrv_del_child(BlockDriverState *parent, BdrvChild *child, Error **errp);
