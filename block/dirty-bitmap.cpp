// Dirty bitmaps kept as flat arrays of 64-bit words, one bit per granule.
#include "block/dirty-bitmap.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block_int.h"
#include "block/drive.h"
#include "util/error.h"
#include "yapi/yapi-types-block-core.h"

// Tracks writes to a node as one bit per fixed-size granule, in bitmaps linked through
// bs->dirty_bitmaps. bdrv_set_dirty walks that list for a write and marks the bitmaps that are not
// disabled; queries, searches and serialisation read the same words. Callers pass byte offsets,
// which are shifted by gran_bits to get granule numbers. Bits past nb_granules in the last used
// word must stay zero, because the dirty count adds up whole words. A job freezes a bitmap behind
// a nameless successor on the same list, and abdicate or reclaim ends that state.
struct BdrvDirtyBitmap {
    BlockDriverState *bs;
    // Owned array: granule g is bit g % 64 of word g / 64, with one spare word at the end.
    uint64_t *bits;
    int64_t nb_granules;
    // Base-2 logarithm of the granule size, set at creation and not changed afterwards.
    int gran_bits;
    // Set while the bitmap is frozen. The successor is also on the node's list, so walks over the
    // list meet it without following this pointer.
    BdrvDirtyBitmap *successor;
    char *name;
    // Length in bytes. The last granule may reach past it, so results are cut to this value.
    int64_t size;
    bool disabled;
    // Release and truncation assert that this is false.
    bool busy;
    bool readonly;
    bool persistent;
    // Overrides persistent in bdrv_dirty_bitmap_get_persistence without clearing it.
    bool skip_store;
    bool inconsistent;
    BdrvDirtyBitmap *next;
};

static int64_t granules_for(int64_t size, int gran_bits)
{
    // Rounds up so that a partial tail gets its own granule: 100000 bytes with gran_bits 16 gives
    // 165535 >> 16 = 2.
    return (size + (INT64_C(1) << gran_bits) - 1) >> gran_bits;
}

static uint64_t *alloc_bits(int64_t granules)
{
    // g_new0 aborts when memory runs out, so callers need no null check. The extra word keeps the
    // array non-null even for zero granules.
    return g_new0(uint64_t, (size_t)((granules + 63) / 64) + 1);
}

BdrvDirtyBitmap *bdrv_create_dirty_bitmap(BlockDriverState *bs, uint32_t granularity,
                                          const char *name, Error **errp)
{
    // The power-of-two rule lets every offset conversion be a shift.
    assert(granularity >= 512 && !(granularity & (granularity - 1)));
    if (name) {
        if (bdrv_find_dirty_bitmap(bs, name)) {
            error_setg(errp, "Bitmap already exists: %s", name);
            return nullptr;
        }
        if (strlen(name) >= 1024) {
            error_setg(errp, "Bitmap name too long: %s", name);
            return nullptr;
        }
    }
    int64_t len = bdrv_getlength(bs);
    if (len < 0) {
        error_setg_errno(errp, (int)-len, "could not get length of device");
        return nullptr;
    }
    int gran_bits = __builtin_ctz(granularity);
    int64_t nb_granules = granules_for(len, gran_bits);
    // The size depends on the device length, so a failed allocation is reported rather than
    // aborting. The extra word matters here: GLib returns null for a zero-element request, and an
    // empty device would look like an allocation failure.
    uint64_t *bits = g_try_new0(uint64_t, (size_t)((nb_granules + 63) / 64) + 1);
    if (!bits) {
        error_setg(errp, "Could not allocate a dirty bitmap of %lld granules",
                   (long long)nb_granules);
        return nullptr;
    }
    BdrvDirtyBitmap *b = g_new0(BdrvDirtyBitmap, 1);
    b->bs = bs;
    b->gran_bits = gran_bits;
    b->size = len;
    b->nb_granules = nb_granules;
    b->bits = bits;
    b->name = g_strdup(name);
    // Linking comes last, after every check that can fail, so an error leaves the node's list
    // untouched.
    b->next = bs->dirty_bitmaps;
    bs->dirty_bitmaps = b;
    return b;
}

BdrvDirtyBitmap *bdrv_find_dirty_bitmap(BlockDriverState *bs, const char *name)
{
    for (BdrvDirtyBitmap *b = bs->dirty_bitmaps; b; b = b->next) {
        // Nameless bitmaps never match, and neither does a null name, so a successor cannot be
        // found this way.
        if (b->name && name && !strcmp(b->name, name)) {
            return b;
        }
    }
    return nullptr;
}

void bdrv_release_dirty_bitmap(BdrvDirtyBitmap *bitmap)
{
    // A frozen bitmap must first go through abdicate or reclaim, which clear both fields.
    assert(!bitmap->busy && !bitmap->successor);
    // p points at the link that leads to the current entry, so removing the head needs no special
    // case. A detached bitmap is not found and is simply freed.
    for (BdrvDirtyBitmap **p = &bitmap->bs->dirty_bitmaps; *p; p = &(*p)->next) {
        if (*p == bitmap) {
            *p = bitmap->next;
            break;
        }
    }
    g_free(bitmap->bits);
    g_free(bitmap->name);
    g_free(bitmap);
}

void bdrv_release_named_dirty_bitmaps(BlockDriverState *bs)
{
    BdrvDirtyBitmap *b = bs->dirty_bitmaps;
    while (b) {
        // Read the link now, because the release below frees b.
        BdrvDirtyBitmap *next = b->next;
        if (b->name) {
            // Lets a busy bitmap pass the assertion in bdrv_release_dirty_bitmap; the successor
            // half of that assertion still applies.
            b->busy = false;
            bdrv_release_dirty_bitmap(b);
        }
        b = next;
    }
}

void bdrv_release_all_dirty_bitmaps(BlockDriverState *bs)
{
    // Frees directly instead of calling bdrv_release_dirty_bitmap, whose assertions would reject
    // busy or frozen bitmaps. Successors are entries of this same list, so each is freed in its
    // own turn and b->successor must not be followed.
    while (bs->dirty_bitmaps) {
        BdrvDirtyBitmap *b = bs->dirty_bitmaps;
        bs->dirty_bitmaps = b->next;
        g_free(b->bits);
        g_free(b->name);
        g_free(b);
    }
}

uint32_t bdrv_get_default_bitmap_granularity(BlockDriverState *)
{
    // No driver reports its cluster size here: the default of 64 KiB.
    return 65536;
}

const char *bdrv_dirty_bitmap_name(const BdrvDirtyBitmap *b) { return b->name; }
uint32_t bdrv_dirty_bitmap_granularity(const BdrvDirtyBitmap *b) { return UINT32_C(1) << b->gran_bits; }
int64_t bdrv_dirty_bitmap_size(const BdrvDirtyBitmap *b) { return b->size; }
bool bdrv_dirty_bitmap_enabled(const BdrvDirtyBitmap *b) { return !b->disabled; }

int64_t bdrv_get_dirty_count(const BdrvDirtyBitmap *b)
{
    int64_t n = 0;
    // Counts whole words, which is right only while the unused bits of the last word are zero.
    for (int64_t w = 0; w < (b->nb_granules + 63) / 64; w++) {
        n += __builtin_popcountll(b->bits[w]);
    }
    // The cap corrects for a tail shorter than a granule: with size 100000 and 64 KiB granules,
    // two dirty bits would give 131072, and 100000 is returned.
    return MIN(n << b->gran_bits, b->size);
}

static bool bit_get(const BdrvDirtyBitmap *b, int64_t g)
{
    // Does no bounds check; callers keep g within [0, nb_granules).
    return (b->bits[g / 64] >> (g % 64)) & 1;
}

bool bdrv_dirty_bitmap_get(const BdrvDirtyBitmap *b, int64_t offset)
{
    int64_t g = offset >> b->gran_bits;
    // Offsets outside the bitmap read as clean. The range tests must come before bit_get, which
    // would index outside the array.
    return offset >= 0 && g < b->nb_granules && bit_get(b, g);
}

int bdrv_dirty_bitmap_check(const BdrvDirtyBitmap *b, unsigned flags, Error **errp)
{
    // Only states named in flags are tested, and the first match in the order busy, read-only,
    // inconsistent sets the error. One call therefore reports a single reason.
    if ((flags & BDRV_BITMAP_BUSY) && b->busy) {
        error_setg(errp, "Bitmap '%s' is currently in use by another operation and cannot be used",
                   b->name ? b->name : "");
        return -1;
    }
    if ((flags & BDRV_BITMAP_RO) && b->readonly) {
        error_setg(errp, "Bitmap '%s' is readonly and cannot be modified", b->name ? b->name : "");
        return -1;
    }
    if ((flags & BDRV_BITMAP_INCONSISTENT) && b->inconsistent) {
        error_setg(errp, "Bitmap '%s' is inconsistent and cannot be used", b->name ? b->name : "");
        error_append_hint(errp, "Try block-dirty-bitmap-remove to delete this bitmap from disk\n");
        return -1;
    }
    return 0;
}

void bdrv_enable_dirty_bitmap(BdrvDirtyBitmap *b) { b->disabled = false; }
void bdrv_disable_dirty_bitmap(BdrvDirtyBitmap *b) { b->disabled = true; }
void bdrv_dirty_bitmap_set_busy(BdrvDirtyBitmap *b, bool busy) { b->busy = busy; }

static void set_range(BdrvDirtyBitmap *b, int64_t first, int64_t last, bool val)
{
    // last is inclusive. Stopping at nb_granules lets callers pass ranges beyond the end and keeps
    // the unused tail bits zero.
    for (int64_t g = first; g <= last && g < b->nb_granules; g++) {
        if (val) {
            b->bits[g / 64] |= UINT64_C(1) << (g % 64);
        } else {
            b->bits[g / 64] &= ~(UINT64_C(1) << (g % 64));
        }
    }
}

void bdrv_set_dirty_bitmap(BdrvDirtyBitmap *b, int64_t offset, int64_t bytes)
{
    assert(!b->readonly);
    if (bytes <= 0 || offset < 0) {
        return;
    }
    // Rounds outwards, so a granule touched by a single byte becomes dirty. With 64 KiB granules,
    // offset 65535 and 2 bytes mark granules 0 and 1.
    set_range(b, offset >> b->gran_bits, (offset + bytes - 1) >> b->gran_bits, true);
}

void bdrv_reset_dirty_bitmap(BdrvDirtyBitmap *b, int64_t offset, int64_t bytes)
{
    assert(!b->readonly);
    if (bytes <= 0 || offset < 0) {
        return;
    }
    // Only granules the range covers whole, except at the end of the bitmap.
    int64_t gsize = INT64_C(1) << b->gran_bits;
    // Rounds inwards, the opposite of setting, since a partly covered granule may still hold other
    // dirty bytes. With 64 KiB granules, offset 1 and 131072 bytes give first 1 and end 2, so only
    // granule 1 is cleared.
    int64_t first = (offset + gsize - 1) >> b->gran_bits;
    // A range reaching the bitmap's end also clears a short last granule. With size 100000, offset
    // 65536 and 34464 bytes, a plain shift would give end 1 and clear nothing; nb_granules gives
    // 2.
    int64_t end = offset + bytes >= b->size ? b->nb_granules : (offset + bytes) >> b->gran_bits;
    if (end > first) {
        set_range(b, first, end - 1, false);
    }
}

void bdrv_clear_dirty_bitmap(BdrvDirtyBitmap *b)
{
    assert(!b->readonly);
    // Covers the spare word too, matching the allocated length.
    memset(b->bits, 0, ((b->nb_granules + 63) / 64 + 1) * sizeof(uint64_t));
}

int64_t bdrv_dirty_bitmap_next_dirty(const BdrvDirtyBitmap *b, int64_t offset, int64_t bytes)
{
    int64_t end = MIN(offset + bytes, b->size);
    for (int64_t g = offset >> b->gran_bits; g < b->nb_granules && (g << b->gran_bits) < end; g++) {
        if (bit_get(b, g)) {
            // The granule holding offset may start before it, and the result must not. If granule
            // 1 of 64 KiB is dirty, a search from 70000 returns 70000, not 65536.
            return MAX(offset, g << b->gran_bits);
        }
    }
    return -1;
}

bool bdrv_dirty_bitmap_next_dirty_area(const BdrvDirtyBitmap *b, int64_t start, int64_t end,
                                       int64_t max_dirty_count, int64_t *dirty_start, int64_t *dirty_count)
{
    end = MIN(end, b->size);
    int64_t first = start < end ? bdrv_dirty_bitmap_next_dirty(b, start, end - start) : -1;
    if (first < 0 || max_dirty_count <= 0) {
        return false;
    }
    // The granule of first is known to be dirty, so the scan starts with the one after it.
    int64_t g = (first >> b->gran_bits) + 1;
    int64_t stop = first;
    // Extends the run granule by granule until a clean one, the end, or enough bytes. With 64 KiB
    // granules 1 and 2 dirty, start 70000, end 300000 and a maximum of 100000, first is 70000 and
    // g stops at 3. That run is 126608 bytes long, which the final MIN cuts to 100000.
    while (g < b->nb_granules && (g << b->gran_bits) < end && bit_get(b, g) &&
           (g << b->gran_bits) - first < max_dirty_count) {
        g++;
    }
    stop = MIN(end, g << b->gran_bits);
    *dirty_start = first;
    *dirty_count = MIN(stop - first, max_dirty_count);
    return true;
}

int64_t bdrv_dirty_bitmap_next_zero(const BdrvDirtyBitmap *b, int64_t offset, int64_t bytes)
{
    int64_t end = MIN(offset + bytes, b->size);
    // The same walk as bdrv_dirty_bitmap_next_dirty with the test inverted, including the clamp of
    // the result to offset.
    for (int64_t g = offset >> b->gran_bits; g < b->nb_granules && (g << b->gran_bits) < end; g++) {
        if (!bit_get(b, g)) {
            return MAX(offset, g << b->gran_bits);
        }
    }
    return -1;
}

void bdrv_dirty_bitmap_status(const BdrvDirtyBitmap *b, int64_t offset, int64_t bytes,
                              bool *is_dirty, int64_t *count)
{
    int64_t end = MIN(offset + bytes, b->size);
    bool dirty = bdrv_dirty_bitmap_get(b, offset);
    // Looks for the first granule in the opposite state; -1 means the state holds up to end.
    int64_t next = dirty ? bdrv_dirty_bitmap_next_zero(b, offset, end - offset)
                         : bdrv_dirty_bitmap_next_dirty(b, offset, end - offset);
    *is_dirty = dirty;
    *count = (next < 0 ? end : next) - offset;
}

void bdrv_dirty_bitmap_merge_internal(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src)
{
    assert(dest->size == src->size);
    // Equal size and granularity mean equal layouts, so whole words can be combined.
    if (dest->gran_bits == src->gran_bits) {
        for (int64_t w = 0; w < (dest->nb_granules + 63) / 64; w++) {
            dest->bits[w] |= src->bits[w];
        }
        return;
    }
    for (int64_t g = 0; g < src->nb_granules; g++) {
        if (bit_get(src, g)) {
            // Goes through byte offsets to change granularity. A dirty 128 KiB source granule
            // marks two 64 KiB ones, while a dirty 64 KiB granule marks the whole 128 KiB one
            // around it. This path also asserts that dest is not read-only.
            bdrv_set_dirty_bitmap(dest, g << src->gran_bits, INT64_C(1) << src->gran_bits);
        }
    }
}

bool bdrv_merge_dirty_bitmap(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src, Error **errp)
{
    // The source is only read, so it may be read-only; the destination must pass all three checks.
    if (bdrv_dirty_bitmap_check(dest, BDRV_BITMAP_DEFAULT, errp) < 0 ||
        bdrv_dirty_bitmap_check(src, BDRV_BITMAP_ALLOW_RO, errp) < 0) {
        return false;
    }
    if (dest->size != src->size) {
        error_setg(errp, "Bitmaps are of different sizes (destination size is %lld, source size "
                         "is %lld) and can't be merged",
                   (long long)dest->size, (long long)src->size);
        return false;
    }
    if (dest->gran_bits == src->gran_bits) {
        for (int64_t w = 0; w < (dest->nb_granules + 63) / 64; w++) {
            dest->bits[w] |= src->bits[w];
        }
    } else {
        for (int64_t g = 0; g < src->nb_granules; g++) {
            if (bit_get(src, g)) {
                bdrv_set_dirty_bitmap(dest, g << src->gran_bits, INT64_C(1) << src->gran_bits);
            }
        }
    }
    return true;
}

void bdrv_dirty_bitmap_set_persistence(BdrvDirtyBitmap *b, bool persistent)
{
    b->persistent = persistent;
}

bool bdrv_dirty_bitmap_get_persistence(const BdrvDirtyBitmap *b)
{
    return b->persistent && !b->skip_store;
}

void bdrv_dirty_bitmap_skip_store(BdrvDirtyBitmap *b, bool skip) { b->skip_store = skip; }
void bdrv_dirty_bitmap_set_readonly(BdrvDirtyBitmap *b, bool readonly) { b->readonly = readonly; }
bool bdrv_dirty_bitmap_readonly(const BdrvDirtyBitmap *b) { return b->readonly; }
bool bdrv_dirty_bitmap_inconsistent(const BdrvDirtyBitmap *b) { return b->inconsistent; }

void bdrv_dirty_bitmap_set_inconsistent(BdrvDirtyBitmap *b)
{
    // Inconsistency describes a stored copy, so it applies to persistent bitmaps only. Disabling
    // as well keeps bdrv_set_dirty from marking it.
    assert(b->persistent);
    b->inconsistent = true;
    b->disabled = true;
}

BdrvDirtyBitmap *bdrv_dirty_bitmap_next(BlockDriverState *bs, BdrvDirtyBitmap *b)
{
    return b ? b->next : bs->dirty_bitmaps;
}

uint64_t bdrv_dirty_bitmap_serialization_coverage(int chunk_bytes, const BdrvDirtyBitmap *b)
{
    // Bytes of the node described by chunk_bytes of serialised data: 512 bytes hold 4096 bits,
    // which at 64 KiB granules cover 256 MiB.
    return (uint64_t)chunk_bytes * 8 << b->gran_bits;
}

// Granules [first, end) of a byte range of the bitmap.
static void granule_span(const BdrvDirtyBitmap *b, int64_t offset, int64_t bytes, int64_t *first,
                         int64_t *end)
{
    assert(offset >= 0 && bytes >= 0);
    // The start must fall on a word boundary of the bits array: at 64 KiB granules, a multiple of
    // 4 MiB.
    assert(!(offset & ((INT64_C(64) << b->gran_bits) - 1)));
    *first = offset >> b->gran_bits;
    *end = MIN(b->nb_granules, (offset + bytes + (INT64_C(1) << b->gran_bits) - 1) >> b->gran_bits);
    // An offset beyond the bitmap gives an empty span instead of a negative length.
    if (*end < *first) {
        *end = *first;
    }
}

uint64_t bdrv_dirty_bitmap_serialization_size(const BdrvDirtyBitmap *b, int64_t offset,
                                              int64_t bytes)
{
    int64_t first, end;
    granule_span(b, offset, bytes, &first, &end);
    // Rounds up to whole bytes: 9 granules need 2.
    return (uint64_t)(end - first + 7) / 8;
}

void bdrv_dirty_bitmap_serialize_part(const BdrvDirtyBitmap *b, uint8_t *buf, int64_t offset,
                                      int64_t bytes)
{
    int64_t first, end;
    granule_span(b, offset, bytes, &first, &end);
    // Clearing first lets the loop write only the one bits, and leaves the padding of the last
    // byte zero.
    memset(buf, 0, (size_t)(end - first + 7) / 8);
    for (int64_t g = first; g < end; g++) {
        if (bit_get(b, g)) {
            buf[(g - first) / 8] |= (uint8_t)(1u << ((g - first) % 8));
        }
    }
}

void bdrv_dirty_bitmap_deserialize_part(BdrvDirtyBitmap *b, const uint8_t *buf, int64_t offset,
                                        int64_t bytes)
{
    int64_t first, end;
    granule_span(b, offset, bytes, &first, &end);
    // Overwrites the range: a zero in buf clears a granule that was dirty, so this is not a merge.
    // Granules outside the span keep their state.
    for (int64_t g = first; g < end; g++) {
        uint64_t bit = UINT64_C(1) << (g % 64);
        if ((buf[(g - first) / 8] >> ((g - first) % 8)) & 1) {
            b->bits[g / 64] |= bit;
        } else {
            b->bits[g / 64] &= ~bit;
        }
    }
}

void bdrv_dirty_bitmap_deserialize_ones(BdrvDirtyBitmap *b, int64_t offset, int64_t bytes)
{
    int64_t first, end;
    granule_span(b, offset, bytes, &first, &end);
    if (end > first) {
        set_range(b, first, end - 1, true);
    }
}

// Size and granule count are kept with the bits because a truncation between save and restore
// changes all three. Flags and name are not part of the copy.
struct BdrvDirtyBitmapSaved {
    uint64_t *bits;
    int64_t nb_granules;
    int64_t size;
};

BdrvDirtyBitmapSaved *bdrv_dirty_bitmap_save(const BdrvDirtyBitmap *b)
{
    BdrvDirtyBitmapSaved *sv = g_new0(BdrvDirtyBitmapSaved, 1);
    // Must match the allocated length, spare word included, since the copy may become the live
    // array and be cleared in full.
    size_t words = (size_t)((b->nb_granules + 63) / 64) + 1;
    sv->bits = (uint64_t *)g_memdup2(b->bits, words * sizeof(uint64_t));
    sv->nb_granules = b->nb_granules;
    sv->size = b->size;
    return sv;
}

void bdrv_dirty_bitmap_restore(BdrvDirtyBitmap *b, BdrvDirtyBitmapSaved *sv)
{
    g_free(b->bits);
    // Ownership of the array moves to the bitmap, so only the wrapper is freed below and sv must
    // not be used again.
    b->bits = sv->bits;
    b->nb_granules = sv->nb_granules;
    b->size = sv->size;
    g_free(sv);
}

void bdrv_dirty_bitmap_free_saved(BdrvDirtyBitmapSaved *sv)
{
    if (sv) {
        g_free(sv->bits);
        g_free(sv);
    }
}

void bdrv_dirty_bitmap_detach(BdrvDirtyBitmap *bitmap)
{
    // Once unlinked, the bitmap is missed by bdrv_set_dirty and bdrv_dirty_bitmap_truncate, so it
    // neither records writes nor follows length changes. Its bs pointer stays set, which
    // reattaching relies on.
    for (BdrvDirtyBitmap **p = &bitmap->bs->dirty_bitmaps; *p; p = &(*p)->next) {
        if (*p == bitmap) {
            *p = bitmap->next;
            break;
        }
    }
    bitmap->next = nullptr;
}

void bdrv_dirty_bitmap_reattach(BdrvDirtyBitmap *bitmap)
{
    // Goes to the head of the list, so the earlier position is not restored.
    bitmap->next = bitmap->bs->dirty_bitmaps;
    bitmap->bs->dirty_bitmaps = bitmap;
}

int bdrv_dirty_bitmap_create_successor(BdrvDirtyBitmap *b, Error **errp)
{
    if (bdrv_dirty_bitmap_check(b, BDRV_BITMAP_BUSY, errp) < 0) {
        return -1;
    }
    if (b->successor) {
        error_setg(errp, "Cannot create a successor for a bitmap that already has one");
        return -1;
    }
    // Same granularity as the parent, so that reclaim can combine the two word by word. The parent
    // is still unchanged if this fails.
    BdrvDirtyBitmap *child = bdrv_create_dirty_bitmap(b->bs, bdrv_dirty_bitmap_granularity(b),
                                                      nullptr, errp);
    if (!child) {
        return -1;
    }
    // Must precede the next line: the successor inherits whether the parent was recording, and
    // would otherwise always start disabled.
    child->disabled = b->disabled;
    b->disabled = true;
    b->busy = true;
    b->successor = child;
    return 0;
}

BdrvDirtyBitmap *bdrv_dirty_bitmap_abdicate(BdrvDirtyBitmap *b, Error **errp)
{
    BdrvDirtyBitmap *successor = b->successor;
    if (!successor) {
        error_setg(errp, "Cannot relinquish control if there's no successor present");
        return nullptr;
    }
    // The name's ownership moves to the successor. b->name is then set to null so that releasing b
    // does not free the string still in use.
    successor->name = b->name;
    successor->persistent = b->persistent;
    b->name = nullptr;
    b->persistent = false;
    // Busy and successor have to be cleared before the release, which asserts on both.
    b->busy = false;
    b->successor = nullptr;
    bdrv_release_dirty_bitmap(b);
    return successor;
}

BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap(BdrvDirtyBitmap *b, Error **errp)
{
    BdrvDirtyBitmap *successor = b->successor;
    if (!successor) {
        error_setg(errp, "Cannot reclaim a successor when none is present");
        return nullptr;
    }
    for (int64_t w = 0; w < (b->nb_granules + 63) / 64; w++) {
        // Adds the writes recorded during the freeze to the parent's own bits, so nothing from
        // either side is lost.
        b->bits[w] |= successor->bits[w];
    }
    // Takes over the successor's current state, which includes any enabling or disabling done
    // during the freeze.
    b->disabled = successor->disabled;
    b->busy = false;
    b->successor = nullptr;
    bdrv_release_dirty_bitmap(successor);
    return b;
}

void bdrv_set_dirty(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    for (BdrvDirtyBitmap *b = bs->dirty_bitmaps; b; b = b->next) {
        // A frozen parent is disabled and skipped, while its successor is met later or earlier in
        // this same walk. An enabled read-only bitmap would trip the assertion in
        // bdrv_set_dirty_bitmap.
        if (!b->disabled) {
            bdrv_set_dirty_bitmap(b, offset, bytes);
        }
    }
}

void bdrv_dirty_bitmap_truncate(BlockDriverState *bs, int64_t bytes)
{
    for (BdrvDirtyBitmap *b = bs->dirty_bitmaps; b; b = b->next) {
        // A frozen bitmap cannot be resized, so jobs have to finish with it first.
        assert(!b->busy && !b->successor);
        int64_t n = granules_for(bytes, b->gran_bits);
        uint64_t *bits = alloc_bits(n);
        // Copies the words both sizes share. When growing, the rest stays zero from the
        // allocation, so added granules start clean.
        memcpy(bits, b->bits, (size_t)((MIN(n, b->nb_granules) + 63) / 64) * sizeof(uint64_t));
        // Bits past a smaller end are gone.
        for (int64_t g = n; g < ((n + 63) / 64) * 64; g++) {
            // The copied last word can hold old bits past the new end: with n = 70, bits 70 to 127
            // are cleared. Left set, they would inflate the dirty count and reappear as dirty
            // after a later growth.
            bits[g / 64] &= ~(UINT64_C(1) << (g % 64));
        }
        g_free(b->bits);
        b->bits = bits;
        b->nb_granules = n;
        b->size = bytes;
    }
}

BlockDirtyInfoList *bdrv_query_dirty_bitmaps(BlockDriverState *bs)
{
    // tail points at the link to fill next, so entries are appended in list order without a
    // special case for the first.
    BlockDirtyInfoList *head = nullptr, **tail = &head;
    for (BdrvDirtyBitmap *b = bs->dirty_bitmaps; b; b = b->next) {
        BlockDirtyInfo *info = g_new0(BlockDirtyInfo, 1);
        info->name = g_strdup(b->name);
        info->count = bdrv_get_dirty_count(b);
        info->granularity = bdrv_dirty_bitmap_granularity(b);
        // A frozen bitmap is itself disabled but still counts as recording while its successor
        // takes the writes. The count above covers the frozen bits alone.
        info->recording = !b->disabled || (b->successor && !b->successor->disabled);
        info->busy = b->busy;
        // The plain flag, so a bitmap marked to skip storing is still reported as persistent.
        info->persistent = b->persistent;
        if (b->inconsistent) {
            info->has_inconsistent = true;
            info->inconsistent = true;
        }
        BlockDirtyInfoList *e = g_new0(BlockDirtyInfoList, 1);
        e->value = info;
        *tail = e;
        tail = &e->next;
    }
    return head;
}

bool bdrv_supports_persistent_dirty_bitmap(BlockDriverState *bs)
{
    // A node without a driver, or a driver without this callback, counts as not supporting
    // persistence.
    return bs->drv && bs->drv->bdrv_supports_persistent_dirty_bitmap &&
           bs->drv->bdrv_supports_persistent_dirty_bitmap(bs);
}

// Carries arguments and result through the single opaque pointer, since a lambda passed as a plain
// function pointer cannot capture anything.
typedef struct PersistentCo {
    BlockDriverState *bs;
    const char *name;
    uint32_t granularity;
    Error **errp;
    int ret;
} PersistentCo;

bool bdrv_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name, uint32_t granularity,
                                     Error **errp)
{
    if (!bs->drv || !bs->drv->bdrv_co_can_store_new_dirty_bitmap) {
        // Tells a node without any driver (ENOMEDIUM) apart from a driver that lacks the callback
        // (ENOTSUP).
        error_setg_errno(errp, bs->drv ? ENOTSUP : ENOMEDIUM, "Can't store persistent bitmaps to %s",
                         bdrv_get_device_or_node_name(bs));
        return false;
    }
    PersistentCo c = {bs, name, granularity, errp, 0};
    bool done = false;
    // c and done live in this stack frame and c.ret is read straight afterwards, so the callback
    // must have finished when this call returns.
    bdrv_run_co_in(bs,
        [](void *opaque) {
            PersistentCo *c = (PersistentCo *)opaque;
            c->ret = c->bs->drv->bdrv_co_can_store_new_dirty_bitmap(c->bs, c->name, c->granularity,
                                                                    c->errp);
        },
        &c, &done);
    return c.ret;
}

int bdrv_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name, Error **errp)
{
    if (!bs->drv || !bs->drv->bdrv_co_remove_persistent_dirty_bitmap) {
        return 0;
    }
    // Granularity is left at 0 because the removal callback does not read it.
    PersistentCo c = {bs, name, 0, errp, 0};
    bool done = false;
    bdrv_run_co_in(bs,
        [](void *opaque) {
            PersistentCo *c = (PersistentCo *)opaque;
            c->ret = c->bs->drv->bdrv_co_remove_persistent_dirty_bitmap(c->bs, c->name, c->errp);
        },
        &c, &done);
    return c.ret;
}
