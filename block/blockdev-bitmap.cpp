// Machine-protocol dirty bitmap commands: "block-dirty-bitmap-add",
// "-remove", "-clear", "-enable", "-disable" and "-merge".
#include <string.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/blockdev-cmds.h"
#include "block/dirty-bitmap.h"
#include "block/drive.h"
#include "util/error.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-types-block-core.h"

// Runs the dirty bitmap commands, each finding its target by a node name and a bitmap name. Adding
// checks its arguments first and creates the bitmap last; the other commands look an existing
// bitmap up, test its state with bdrv_dirty_bitmap_check() and only then change it. Add, remove
// and merge do their work in functions that return the bitmap, so another caller can carry on with
// it, while the command entry points drop that result and report through errp alone.
BlockDriverState *blockdev_lookup_node(const char *node, Error **errp)
{
    return bdrv_lookup_bs(node, node, errp);
}

// Both names are tested for null before use. The node lookup gets no errp because its error is
// replaced by the message set here.
BdrvDirtyBitmap *block_dirty_bitmap_lookup(const char *node, const char *name, Error **errp)
{
    if (!node) {
        error_setg(errp, "Node cannot be NULL");
        return nullptr;
    }
    if (!name) {
        error_setg(errp, "Bitmap name cannot be NULL");
        return nullptr;
    }
    BlockDriverState *bs = blockdev_lookup_node(node, nullptr);
    if (!bs) {
        error_setg(errp, "Node '%s' not found", node);
        return nullptr;
    }
    BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(bs, name);
    if (!b) {
        error_setg(errp, "Dirty bitmap '%s' not found", name);
    }
    return b;
}

// A value whose has_ flag is false is ignored. Everything that can be refused is tested before the
// bitmap exists, except what creation itself reports, so a failure leaves nothing to release.
BdrvDirtyBitmap *block_dirty_bitmap_add_do(const char *node, const char *name,
                                           bool has_granularity, uint32_t granularity,
                                           bool has_persistent, bool persistent,
                                           bool has_disabled, bool disabled, Error **errp)
{
    if (!name || !*name) {
        error_setg(errp, "Bitmap name cannot be empty");
        return nullptr;
    }
    BlockDriverState *bs = blockdev_lookup_node(node, errp);
    if (!bs) {
        return nullptr;
    }
    if (has_granularity) {
        // A power of two shares no bit with the number below it: 1024 & 1023 is 0 and passes,
        // while 1536 & 1535 is 1024 and is refused. Zero would pass that test too, but the lower
        // bound stops it.
        if (granularity < 512 || (granularity & (granularity - 1))) {
            error_setg(errp, "Granularity must be power of 2 and at least 512");
            return nullptr;
        }
    } else {
        granularity = bdrv_get_default_bitmap_granularity(bs);
    }
    persistent = has_persistent && persistent;
    // Asked before creation, since a refusal afterwards would leave a bitmap behind in memory.
    if (persistent && !bdrv_can_store_new_dirty_bitmap(bs, name, granularity, errp)) {
        return nullptr;
    }
    BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(bs, granularity, name, errp);
    if (!b) {
        return nullptr;
    }
    if (has_disabled && disabled) {
        bdrv_disable_dirty_bitmap(b);
    }
    bdrv_dirty_bitmap_set_persistence(b, persistent);
    return b;
}

void ymp_block_dirty_bitmap_add(const char *node, const char *name, bool has_granularity,
                                uint32_t granularity, bool has_persistent, bool persistent,
                                bool has_disabled, bool disabled, Error **errp)
{
    block_dirty_bitmap_add_do(node, name, has_granularity, granularity, has_persistent,
                              persistent, has_disabled, disabled, errp);
}

// Without release the bitmap stays in memory after leaving the image, and the caller has to
// release it or put it back.
BdrvDirtyBitmap *block_dirty_bitmap_remove_do(const char *node, const char *name, bool release,
                                              Error **errp)
{
    BdrvDirtyBitmap *b = block_dirty_bitmap_lookup(node, name, errp);
    // A failed lookup has already set errp, so the check must not run after it.
    if (!b || bdrv_dirty_bitmap_check(b, BDRV_BITMAP_BUSY | BDRV_BITMAP_RO, errp) < 0) {
        return nullptr;
    }
    // Out of the image first: a bitmap that stays there must stay here.
    if (bdrv_dirty_bitmap_get_persistence(b)) {
        // The lookup above resolved this same name, so the result is not tested again.
        BlockDriverState *bs = blockdev_lookup_node(node, nullptr);
        if (bdrv_remove_persistent_dirty_bitmap(bs, name, errp) < 0) {
            return nullptr;
        }
    }
    if (release) {
        bdrv_release_dirty_bitmap(b);
    }
    // After a release this pointer only signals success and must not be dereferenced.
    return b;
}

void ymp_block_dirty_bitmap_remove(const char *node, const char *name, Error **errp)
{
    block_dirty_bitmap_remove_do(node, name, true, errp);
}

void ymp_block_dirty_bitmap_clear(const char *node, const char *name, Error **errp)
{
    BdrvDirtyBitmap *b = block_dirty_bitmap_lookup(node, name, errp);
    // Clearing is checked with the same mask as a merge destination; enabling, disabling and merge
    // sources use BDRV_BITMAP_ALLOW_RO instead.
    if (!b || bdrv_dirty_bitmap_check(b, BDRV_BITMAP_DEFAULT, errp) < 0) {
        return;
    }
    bdrv_clear_dirty_bitmap(b);
}

void ymp_block_dirty_bitmap_enable(const char *node, const char *name, Error **errp)
{
    BdrvDirtyBitmap *b = block_dirty_bitmap_lookup(node, name, errp);
    if (!b || bdrv_dirty_bitmap_check(b, BDRV_BITMAP_ALLOW_RO, errp) < 0) {
        return;
    }
    bdrv_enable_dirty_bitmap(b);
}

void ymp_block_dirty_bitmap_disable(const char *node, const char *name, Error **errp)
{
    BdrvDirtyBitmap *b = block_dirty_bitmap_lookup(node, name, errp);
    if (!b || bdrv_dirty_bitmap_check(b, BDRV_BITMAP_ALLOW_RO, errp) < 0) {
        return;
    }
    bdrv_disable_dirty_bitmap(b);
}

// Works in passes: resolve the sources, check the destination and then each source, save the old
// bits, merge. An empty list still has its destination checked and returns it unchanged.
BdrvDirtyBitmap *block_dirty_bitmap_merge_do(const char *node, const char *target,
                                             BlockDirtyBitmapOrStrList *bitmaps,
                                             BdrvDirtyBitmapSaved **backup, Error **errp)
{
    BdrvDirtyBitmap *dst = block_dirty_bitmap_lookup(node, target, errp);
    if (!dst) {
        return nullptr;
    }
    BlockDriverState *bs = blockdev_lookup_node(node, nullptr);
    // All sources are found and checked before the destination changes.
    GPtrArray *srcs = g_ptr_array_new();
    bool ok = true;
    // Stops at the first source that is missing, so errp is set only once.
    for (BlockDirtyBitmapOrStrList *l = bitmaps; l && ok; l = l->next) {
        BdrvDirtyBitmap *src;
        // A plain string names a bitmap on the target's own node; the other form carries its own
        // node name.
        if (l->value->type == YTYPE_YSTRING) {
            src = bdrv_find_dirty_bitmap(bs, l->value->u.local);
            if (!src) {
                error_setg(errp, "Dirty bitmap '%s' not found", l->value->u.local);
            }
        } else {
            src = block_dirty_bitmap_lookup(l->value->u.external.node, l->value->u.external.name,
                                            errp);
        }
        if (!src) {
            ok = false;
        } else {
            g_ptr_array_add(srcs, src);
        }
    }
    if (ok && bdrv_dirty_bitmap_check(dst, BDRV_BITMAP_DEFAULT, errp) < 0) {
        ok = false;
    }
    for (guint i = 0; ok && i < srcs->len; i++) {
        const BdrvDirtyBitmap *src = (const BdrvDirtyBitmap *)srcs->pdata[i];
        if (bdrv_dirty_bitmap_check(src, BDRV_BITMAP_ALLOW_RO, errp) < 0) {
            ok = false;
        } else if (bdrv_dirty_bitmap_size(src) != bdrv_dirty_bitmap_size(dst)) {
            error_setg(errp, "Bitmaps are of different sizes (destination size is %lld, source "
                             "size is %lld) and can't be merged",
                       (long long)bdrv_dirty_bitmap_size(dst),
                       (long long)bdrv_dirty_bitmap_size(src));
            ok = false;
        }
    }
    // Saved after the last check and before the first merge, so a failed call leaves *backup
    // untouched and a good one holds the bits from before any source was added.
    if (ok && backup) {
        *backup = bdrv_dirty_bitmap_save(dst);
    }
    for (guint i = 0; ok && i < srcs->len; i++) {
        // An error here aborts the process: earlier sources may already be merged, so null could
        // no longer mean that nothing changed.
        bdrv_merge_dirty_bitmap(dst, (const BdrvDirtyBitmap *)srcs->pdata[i], &error_abort);
    }
    // Frees the array only; it was made without a free function, so the bitmaps stay with their
    // nodes.
    g_ptr_array_free(srcs, TRUE);
    return ok ? dst : nullptr;
}

void ymp_block_dirty_bitmap_merge(const char *node, const char *target,
                                  BlockDirtyBitmapOrStrList *bitmaps, Error **errp)
{
    block_dirty_bitmap_merge_do(node, target, bitmaps, nullptr, errp);
}
