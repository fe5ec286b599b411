// Helpers the machine-protocol block commands share: finding nodes and
// bitmaps by the names users give, and the bitmap commands' work in a
// form transactions can undo.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct BlockBackend BlockBackend;
typedef struct BlockDriverState BlockDriverState;
typedef struct BdrvDirtyBitmap BdrvDirtyBitmap;
typedef struct BdrvDirtyBitmapSaved BdrvDirtyBitmapSaved;
typedef struct BlockDirtyBitmapOrStrList BlockDirtyBitmapOrStrList;
typedef struct Error Error;
typedef struct YDict YDict;

// The backend of the guest device with that id; null with *errp set (no
// such device, or a device without a backend). Stands in for the backend
// layer's lookup by device id until it has one.
BlockBackend *blockdev_blk_by_device_id(const char *id, Error **errp);
// The backend named by exactly one of DEVICE (a backend name) and ID (a
// guest device's id; a backend name is taken too); null with *errp set.
BlockBackend *blockdev_get_blk(const char *device, const char *id, Error **errp);
// A backend of that name gives its root node, else a node of that name.
BlockDriverState *blockdev_lookup_node(const char *node, Error **errp);
// The same, then the node must be a root (no node above it) with a medium.
BlockDriverState *ymp_get_root_bs(const char *name, Error **errp);
// Opens a node tree from options alone (consumed), read-write unless
// "read-only" says otherwise; null with *errp set.
BlockDriverState *bds_tree_init(YDict *opts, Error **errp);
// The monitor takes over the caller's reference: the node lives until
// "blockdev-del".
void bdrv_set_monitor_owned(BlockDriverState *bs);
BdrvDirtyBitmap *block_dirty_bitmap_lookup(const char *node, const char *name, Error **errp);

// "block-dirty-bitmap-add": the new bitmap, or null with *errp set.
BdrvDirtyBitmap *block_dirty_bitmap_add_do(const char *node, const char *name,
                                           bool has_granularity, uint32_t granularity,
                                           bool has_persistent, bool persistent,
                                           bool has_disabled, bool disabled, Error **errp);
// "block-dirty-bitmap-remove": the bitmap, taken out of the image when it
// is kept there, released with release; null with *errp set.
BdrvDirtyBitmap *block_dirty_bitmap_remove_do(const char *node, const char *name, bool release,
                                              Error **errp);
// "block-dirty-bitmap-merge": the target, or null with *errp set and
// nothing changed; with backup, the target's old bits are kept there.
BdrvDirtyBitmap *block_dirty_bitmap_merge_do(const char *node, const char *target,
                                             BlockDirtyBitmapOrStrList *bitmaps,
                                             BdrvDirtyBitmapSaved **backup, Error **errp);
