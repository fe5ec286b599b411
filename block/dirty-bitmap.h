// Dirty bitmaps: which byte ranges of a node were written since a point in
// time, one bit per granule. Main thread; the write path marks them.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct BlockDriverState BlockDriverState;
typedef struct BdrvDirtyBitmap BdrvDirtyBitmap;
typedef struct BlockDirtyInfoList BlockDirtyInfoList;
typedef struct Error Error;

// Checks of bdrv_dirty_bitmap_check.
enum {
    BDRV_BITMAP_BUSY = 1,
    BDRV_BITMAP_RO = 2,
    BDRV_BITMAP_INCONSISTENT = 4,
    BDRV_BITMAP_DEFAULT = 7,
    BDRV_BITMAP_ALLOW_RO = 5,
};

// granularity: a power of two of at least 512; name may be null (a job's).
BdrvDirtyBitmap *bdrv_create_dirty_bitmap(BlockDriverState *bs, uint32_t granularity,
                                          const char *name, Error **errp);
BdrvDirtyBitmap *bdrv_find_dirty_bitmap(BlockDriverState *bs, const char *name);
void bdrv_release_dirty_bitmap(BdrvDirtyBitmap *bitmap);
void bdrv_release_named_dirty_bitmaps(BlockDriverState *bs);
// When the node goes away: every bitmap, in use or not.
void bdrv_release_all_dirty_bitmaps(BlockDriverState *bs);
uint32_t bdrv_get_default_bitmap_granularity(BlockDriverState *bs);

const char *bdrv_dirty_bitmap_name(const BdrvDirtyBitmap *bitmap);
uint32_t bdrv_dirty_bitmap_granularity(const BdrvDirtyBitmap *bitmap);
int64_t bdrv_dirty_bitmap_size(const BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_enabled(const BdrvDirtyBitmap *bitmap);
int64_t bdrv_get_dirty_count(const BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_get(const BdrvDirtyBitmap *bitmap, int64_t offset);
int bdrv_dirty_bitmap_check(const BdrvDirtyBitmap *bitmap, unsigned flags, Error **errp);

void bdrv_enable_dirty_bitmap(BdrvDirtyBitmap *bitmap);
void bdrv_disable_dirty_bitmap(BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_set_busy(BdrvDirtyBitmap *bitmap, bool busy);
void bdrv_set_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_reset_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_clear_dirty_bitmap(BdrvDirtyBitmap *bitmap);
// The first dirty offset in [offset, offset + bytes), or -1.
int64_t bdrv_dirty_bitmap_next_dirty(const BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
// The first run of dirty bytes in [start, end), at most max_dirty_count
// long: false when there is none.
bool bdrv_dirty_bitmap_next_dirty_area(const BdrvDirtyBitmap *bitmap, int64_t start, int64_t end,
                                       int64_t max_dirty_count, int64_t *dirty_start, int64_t *dirty_count);
bool bdrv_merge_dirty_bitmap(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src, Error **errp);
// The first clean offset in [offset, offset + bytes), or -1.
int64_t bdrv_dirty_bitmap_next_zero(const BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
// Whether offset is dirty, and how many bytes from it (within bytes) share
// that state.
void bdrv_dirty_bitmap_status(const BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes,
                              bool *is_dirty, int64_t *count);
// Merge for the block layer's own bitmaps: no state checks (same size).
void bdrv_dirty_bitmap_merge_internal(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src);

// Transactions: a copy of a bitmap's bits to put back later (restore
// frees it; so does free_saved), and taking a bitmap off its node's list
// without releasing it, then putting it back.
typedef struct BdrvDirtyBitmapSaved BdrvDirtyBitmapSaved;
BdrvDirtyBitmapSaved *bdrv_dirty_bitmap_save(const BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_restore(BdrvDirtyBitmap *bitmap, BdrvDirtyBitmapSaved *saved);
void bdrv_dirty_bitmap_free_saved(BdrvDirtyBitmapSaved *saved);
void bdrv_dirty_bitmap_detach(BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_reattach(BdrvDirtyBitmap *bitmap);

// Bitmaps kept in the image (persistent ones) and their states: a
// persistent bitmap is stored when its node closes unless told to skip
// that; read-only ones belong to an image open read-only; inconsistent
// ones were not stored cleanly and are disabled.
void bdrv_dirty_bitmap_set_persistence(BdrvDirtyBitmap *bitmap, bool persistent);
// Persistent and not marked to skip storing.
bool bdrv_dirty_bitmap_get_persistence(const BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_skip_store(BdrvDirtyBitmap *bitmap, bool skip);
void bdrv_dirty_bitmap_set_readonly(BdrvDirtyBitmap *bitmap, bool readonly);
bool bdrv_dirty_bitmap_readonly(const BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_set_inconsistent(BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_inconsistent(const BdrvDirtyBitmap *bitmap);
// The node's bitmaps in list order: the one after bitmap (null: the first).
BdrvDirtyBitmap *bdrv_dirty_bitmap_next(BlockDriverState *bs, BdrvDirtyBitmap *bitmap);

// Serialised form: bit k of byte j stands for granule 8j + k counted from
// the range's first granule. Ranges start on a multiple of 64 granules.
uint64_t bdrv_dirty_bitmap_serialization_coverage(int chunk_bytes, const BdrvDirtyBitmap *bitmap);
uint64_t bdrv_dirty_bitmap_serialization_size(const BdrvDirtyBitmap *bitmap, int64_t offset,
                                              int64_t bytes);
void bdrv_dirty_bitmap_serialize_part(const BdrvDirtyBitmap *bitmap, uint8_t *buf, int64_t offset,
                                      int64_t bytes);
void bdrv_dirty_bitmap_deserialize_part(BdrvDirtyBitmap *bitmap, const uint8_t *buf,
                                        int64_t offset, int64_t bytes);
void bdrv_dirty_bitmap_deserialize_ones(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);

// What the node's format can do with persistent bitmaps.
bool bdrv_supports_persistent_dirty_bitmap(BlockDriverState *bs);
bool bdrv_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name, uint32_t granularity,
                                     Error **errp);
// Removes a bitmap from the image (0 when the format keeps none).
int bdrv_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name, Error **errp);

// Jobs: freeze a bitmap while a successor records new writes, then drop
// the frozen contents (abdicate) or fold the successor back (reclaim).
int bdrv_dirty_bitmap_create_successor(BdrvDirtyBitmap *bitmap, Error **errp);
BdrvDirtyBitmap *bdrv_dirty_bitmap_abdicate(BdrvDirtyBitmap *bitmap, Error **errp);
BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap(BdrvDirtyBitmap *bitmap, Error **errp);

// The write path's hook: marks the range in every enabled bitmap.
void bdrv_set_dirty(BlockDriverState *bs, int64_t offset, int64_t bytes);
// After the node's length changed.
void bdrv_dirty_bitmap_truncate(BlockDriverState *bs, int64_t bytes);
BlockDirtyInfoList *bdrv_query_dirty_bitmaps(BlockDriverState *bs);
