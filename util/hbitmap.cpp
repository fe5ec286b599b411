// Hierarchical bitmaps.
//
// Bit i of a word at level L is set exactly when word i of level L + 1 is
// non-zero. Bit 31 of the single top-level word is a sentinel that is
// always set: the iterator's upward search stops there without a bound
// check.
#include "util/hbitmap.h"

#include <assert.h>
#include <string.h>

#include <glib.h>

#include "trace/util-events.h"
#include "util/bitops.h"

#define BITS_PER_LEVEL HBITMAP_BITS_PER_LEVEL
#define BITS_PER_WORD HBITMAP_BITS_PER_WORD
#define SENTINEL (1u << 31)

static inline uint64_t bits_to_words(uint64_t bits)
{
    return (bits + BITS_PER_WORD - 1) >> BITS_PER_LEVEL;
}

// ---------------------------------------------------------------------------
// Iteration

// Advances to the next non-zero word of the bottom level; returns it, or 0
// at the end.
static uint32_t hbitmap_iter_skip_words(HBitmapIter *hbi)
{
    size_t pos = hbi->pos;
    const HBitmap *hb = hbi->hb;
    unsigned i = HBITMAP_LEVELS - 1;
    uint32_t cur;

    do {
        i--;
        pos >>= BITS_PER_LEVEL;
        cur = hbi->cur[i] & hb->levels[i][pos];
    } while (cur == 0);

    // Only the sentinel left at the top: end of iteration.
    if (i == 0 && cur == SENTINEL) {
        return 0;
    }
    for (; i < HBITMAP_LEVELS - 1; i++) {
        // Extend pos by the index of the lowest set bit and descend.
        pos = (pos << BITS_PER_LEVEL) + ctz32(cur);
        hbi->cur[i] = cur & (cur - 1);
        cur = hb->levels[i + 1][pos];
        assert(cur);
    }

    hbi->pos = pos;
    trace_hbitmap_iter_skip_words(hbi->hb, hbi, pos, cur);
    assert(cur);
    return cur;
}

void hbitmap_iter_init(HBitmapIter *hbi, const HBitmap *hb, uint64_t first)
{
    unsigned i, bit;
    uint64_t pos;

    hbi->hb = hb;
    pos = first >> hb->granularity;
    assert(pos < hb->size);
    hbi->pos = pos >> BITS_PER_LEVEL;
    hbi->granularity = hb->granularity;

    for (i = HBITMAP_LEVELS; i-- > 0;) {
        bit = pos & (BITS_PER_WORD - 1);
        pos >>= BITS_PER_LEVEL;

        // Drop bits representing items before first.
        hbi->cur[i] = hb->levels[i][pos] & ~((1u << bit) - 1);

        // The word below was loaded already: its summary bit is done.
        if (i != HBITMAP_LEVELS - 1) {
            hbi->cur[i] &= ~(1u << bit);
        }
    }
}

int64_t hbitmap_iter_next(HBitmapIter *hbi)
{
    // Bits cleared since the word was loaded are not returned.
    uint32_t cur = hbi->cur[HBITMAP_LEVELS - 1] & hbi->hb->levels[HBITMAP_LEVELS - 1][hbi->pos];
    int64_t item;

    if (cur == 0) {
        cur = hbitmap_iter_skip_words(hbi);
        if (cur == 0) {
            return -1;
        }
    }

    // The next call resumes from the next bit.
    hbi->cur[HBITMAP_LEVELS - 1] = cur & (cur - 1);
    item = ((uint64_t)hbi->pos << BITS_PER_LEVEL) + ctz32(cur);

    return item << hbi->granularity;
}

// Takes the rest of the current bottom-level word; returns its index, or
// (size_t)-1 at the end.
static size_t hbitmap_iter_next_word(HBitmapIter *hbi, uint32_t *p_cur)
{
    uint32_t cur = hbi->cur[HBITMAP_LEVELS - 1] & hbi->hb->levels[HBITMAP_LEVELS - 1][hbi->pos];

    if (cur == 0) {
        cur = hbitmap_iter_skip_words(hbi);
        if (cur == 0) {
            *p_cur = 0;
            return (size_t)-1;
        }
    }

    hbi->cur[HBITMAP_LEVELS - 1] = 0;
    *p_cur = cur;
    return hbi->pos;
}

// Set bits of the bottom level in [start, last].
static uint64_t hb_count_between(const HBitmap *hb, uint64_t start, uint64_t last)
{
    HBitmapIter hbi;
    uint64_t count = 0;
    uint64_t end = last + 1;
    uint32_t cur;
    size_t pos;

    hbitmap_iter_init(&hbi, hb, start << hb->granularity);
    for (;;) {
        pos = hbitmap_iter_next_word(&hbi, &cur);
        if (pos >= (end >> BITS_PER_LEVEL)) {
            break;
        }
        count += ctpop32(cur);
    }

    if (pos == (end >> BITS_PER_LEVEL)) {
        // Drop bits representing the end-th and later items.
        int bit = end & (BITS_PER_WORD - 1);
        cur &= (1u << bit) - 1;
        count += ctpop32(cur);
    }

    return count;
}

// ---------------------------------------------------------------------------
// Setting and clearing

// Sets bits [start, last] of one word; whether the word changed.
static bool hb_set_elem(uint32_t *elem, uint64_t start, uint64_t last)
{
    uint32_t mask;
    uint32_t old_val = *elem;

    assert((last >> BITS_PER_LEVEL) == (start >> BITS_PER_LEVEL));
    assert(start <= last);

    mask = 2u << (last & (BITS_PER_WORD - 1));
    mask -= 1u << (start & (BITS_PER_WORD - 1));
    *elem |= mask;
    return old_val != *elem;
}

// Sets bits [start, last] of a level and, when it changed, the summary bits
// of the level above.
static void hb_set_between(HBitmap *hb, int level, uint64_t start, uint64_t last)
{
    size_t pos = start >> BITS_PER_LEVEL;
    size_t lastpos = last >> BITS_PER_LEVEL;
    bool changed = false;
    size_t i;

    i = pos;
    if (i < lastpos) {
        uint64_t next = (start | (BITS_PER_WORD - 1)) + 1;
        changed |= hb_set_elem(&hb->levels[level][i], start, next - 1);
        for (;;) {
            start = next;
            next += BITS_PER_WORD;
            if (++i == lastpos) {
                break;
            }
            changed |= (hb->levels[level][i] == 0);
            hb->levels[level][i] = ~0u;
        }
    }
    changed |= hb_set_elem(&hb->levels[level][i], start, last);

    if (level > 0 && changed) {
        hb_set_between(hb, level - 1, pos, lastpos);
    }
}

void hbitmap_set(HBitmap *hb, uint64_t start, uint64_t count)
{
    uint64_t first, n;
    uint64_t last = start + count - 1;

    if (count == 0) {
        return;
    }

    trace_hbitmap_set(hb, start, count, start >> hb->granularity, last >> hb->granularity);

    first = start >> hb->granularity;
    last >>= hb->granularity;
    assert(last < hb->size);
    n = last - first + 1;

    hb->count += n - hb_count_between(hb, first, last);
    hb_set_between(hb, HBITMAP_LEVELS - 1, first, last);
}

// Clears bits [start, last] of one word; whether the word became zero.
static bool hb_reset_elem(uint32_t *elem, uint64_t start, uint64_t last)
{
    uint32_t mask;
    bool blanked;

    assert((last >> BITS_PER_LEVEL) == (start >> BITS_PER_LEVEL));
    assert(start <= last);

    mask = 2u << (last & (BITS_PER_WORD - 1));
    mask -= 1u << (start & (BITS_PER_WORD - 1));
    blanked = *elem != 0 && ((*elem & ~mask) == 0);
    *elem &= ~mask;
    return blanked;
}

// Clears bits [start, last] of a level. The summary bit of a word that keeps
// some bits must stay set, so end words that are not blanked are removed
// from the range passed to the level above.
static bool hb_reset_between(HBitmap *hb, int level, uint64_t start, uint64_t last)
{
    size_t pos = start >> BITS_PER_LEVEL;
    size_t lastpos = last >> BITS_PER_LEVEL;
    bool changed = false;
    size_t i;

    i = pos;
    if (i < lastpos) {
        uint64_t next = (start | (BITS_PER_WORD - 1)) + 1;

        if (hb_reset_elem(&hb->levels[level][i], start, next - 1)) {
            changed = true;
        } else {
            pos++;
        }

        for (;;) {
            start = next;
            next += BITS_PER_WORD;
            if (++i == lastpos) {
                break;
            }
            changed |= (hb->levels[level][i] != 0);
            hb->levels[level][i] = 0u;
        }
    }

    if (hb_reset_elem(&hb->levels[level][i], start, last)) {
        changed = true;
    } else {
        lastpos--;
    }

    if (level > 0 && changed) {
        hb_reset_between(hb, level - 1, pos, lastpos);
    }

    return changed;
}

void hbitmap_reset(HBitmap *hb, uint64_t start, uint64_t count)
{
    uint64_t last = start + count - 1;
    uint64_t gran = 1ULL << hb->granularity;

    if (count == 0) {
        return;
    }

    assert((((start) % (gran)) == 0));
    assert((((count) % (gran)) == 0) || (start + count == (uint64_t)hb->orig_size));

    trace_hbitmap_reset(hb, start, count, start >> hb->granularity, last >> hb->granularity);

    start >>= hb->granularity;
    last >>= hb->granularity;
    assert(last < hb->size);

    hb->count -= hb_count_between(hb, start, last);
    hb_reset_between(hb, HBITMAP_LEVELS - 1, start, last);
}

void hbitmap_reset_all(HBitmap *hb)
{
    for (unsigned i = HBITMAP_LEVELS; --i >= 1;) {
        memset(hb->levels[i], 0, hb->sizes[i] * sizeof(uint32_t));
    }
    hb->levels[0][0] = SENTINEL;
    hb->count = 0;
}

// ---------------------------------------------------------------------------
// Queries

bool hbitmap_empty(const HBitmap *hb)
{
    return hb->count == 0;
}

int hbitmap_granularity(const HBitmap *hb)
{
    return hb->granularity;
}

uint64_t hbitmap_count(const HBitmap *hb)
{
    return hb->count << hb->granularity;
}

bool hbitmap_get(const HBitmap *hb, uint64_t item)
{
    // Compute position and bit in the last layer.
    uint64_t pos = item >> hb->granularity;
    uint32_t bit = 1u << (pos & (BITS_PER_WORD - 1));
    assert(pos < hb->size);

    return (hb->levels[HBITMAP_LEVELS - 1][pos >> BITS_PER_LEVEL] & bit) != 0;
}

int64_t hbitmap_next_dirty(const HBitmap *hb, int64_t start, int64_t count)
{
    HBitmapIter hbi;
    int64_t first_dirty_off;
    uint64_t end;

    assert(start >= 0 && count >= 0);

    if (start >= hb->orig_size || count == 0) {
        return -1;
    }

    end = count > hb->orig_size - start ? (uint64_t)hb->orig_size : (uint64_t)(start + count);

    hbitmap_iter_init(&hbi, hb, (uint64_t)start);
    first_dirty_off = hbitmap_iter_next(&hbi);

    if (first_dirty_off < 0 || (uint64_t)first_dirty_off >= end) {
        return -1;
    }

    return MAX(start, first_dirty_off);
}

int64_t hbitmap_next_zero(const HBitmap *hb, int64_t start, int64_t count)
{
    size_t pos = ((uint64_t)start >> hb->granularity) >> BITS_PER_LEVEL;
    const uint32_t *last_lev = hb->levels[HBITMAP_LEVELS - 1];
    unsigned start_bit_offset;
    uint64_t end_bit, sz;
    int64_t res;

    assert(start >= 0 && count >= 0);

    if (start >= hb->orig_size || count == 0) {
        return -1;
    }

    end_bit = count > hb->orig_size - start
                  ? hb->size
                  : (((uint64_t)start + count - 1) >> hb->granularity) + 1;
    sz = bits_to_words(end_bit);

    // Bits below start in the first word are of no interest: treat them as
    // set.
    start_bit_offset = ((uint64_t)start >> hb->granularity) & (BITS_PER_WORD - 1);
    uint32_t cur = last_lev[pos] | ((1u << start_bit_offset) - 1);
    assert(pos < sz);

    while (cur == ~0u) {
        if (++pos >= sz) {
            return -1;
        }
        cur = last_lev[pos];
    }

    res = (int64_t)((pos << BITS_PER_LEVEL) + ctz32(~cur));
    if ((uint64_t)res >= end_bit) {
        return -1;
    }

    res = res << hb->granularity;
    if (res < start) {
        // start lies inside a clear group.
        assert(((start - res) >> hb->granularity) == 0);
        return start;
    }

    return res;
}

bool hbitmap_next_dirty_area(const HBitmap *hb, int64_t start, int64_t end,
                             int64_t max_dirty_count, int64_t *dirty_start,
                             int64_t *dirty_count)
{
    int64_t next_zero;

    assert(start >= 0 && end >= 0 && max_dirty_count > 0);

    end = MIN(end, hb->orig_size);
    if (start >= end) {
        return false;
    }

    start = hbitmap_next_dirty(hb, start, end - start);
    if (start < 0) {
        return false;
    }

    end = start + MIN(end - start, max_dirty_count);

    next_zero = hbitmap_next_zero(hb, start, end - start);
    if (next_zero >= 0) {
        end = next_zero;
    }

    *dirty_start = start;
    *dirty_count = end - start;

    return true;
}

bool hbitmap_status(const HBitmap *hb, int64_t start, int64_t count, int64_t *pnum)
{
    int64_t next_dirty, next_zero;

    assert(start >= 0);
    assert(count > 0);
    assert(start + count <= hb->orig_size);

    next_dirty = hbitmap_next_dirty(hb, start, count);
    if (next_dirty == -1) {
        *pnum = count;
        return false;
    }

    if (next_dirty > start) {
        *pnum = next_dirty - start;
        return false;
    }

    assert(next_dirty == start);

    next_zero = hbitmap_next_zero(hb, start, count);
    if (next_zero == -1) {
        *pnum = count;
        return true;
    }

    assert(next_zero > start);
    *pnum = next_zero - start;
    return true;
}

// ---------------------------------------------------------------------------
// Life cycle

HBitmap *hbitmap_alloc(uint64_t size, int granularity)
{
    HBitmap *hb = g_new0(HBitmap, 1);
    unsigned i;

    assert(size <= 9223372036854775807LL);
    hb->orig_size = (int64_t)size;

    assert(granularity >= 0 && granularity < 64);
    size = (size + (1ULL << granularity) - 1) >> granularity;
    assert(size <= ((uint64_t)1 << HBITMAP_LOG_MAX_SIZE));

    hb->size = size;
    hb->granularity = granularity;
    for (i = HBITMAP_LEVELS; i-- > 0;) {
        size = MAX(bits_to_words(size), 1);
        hb->sizes[i] = size;
        hb->levels[i] = g_new0(uint32_t, size);
    }

    // Every level above the bottom has one word less than 32 times the one
    // below; with seven levels the top holds one word.
    assert(size == 1);
    hb->levels[0][0] |= SENTINEL;
    return hb;
}

void hbitmap_free(HBitmap *hb)
{
    if (!hb) {
        return;
    }
    for (unsigned i = HBITMAP_LEVELS; i-- > 0;) {
        g_free(hb->levels[i]);
    }
    g_free(hb);
}

void hbitmap_truncate(HBitmap *hb, uint64_t size)
{
    bool shrink;
    unsigned i;
    uint64_t num_elements = size;
    uint64_t old;

    assert(size <= 9223372036854775807LL);
    hb->orig_size = (int64_t)size;

    // Size comes in as logical elements, adjust for granularity.
    size = (size + (1ULL << hb->granularity) - 1) >> hb->granularity;
    assert(size <= ((uint64_t)1 << HBITMAP_LOG_MAX_SIZE));
    shrink = size < hb->size;

    // Bit sizes are identical; nothing to do.
    if (size == hb->size) {
        return;
    }

    // When losing bits, clear them before the level geometry changes, so
    // that a later grow finds the new range clear.
    if (shrink) {
        uint64_t gran = 1ULL << hb->granularity;
        uint64_t start = (num_elements + gran - 1) & ~(gran - 1);
        uint64_t fix_count = (hb->size << hb->granularity) - start;

        assert(fix_count);
        hbitmap_reset(hb, start, fix_count);
    }

    hb->size = size;
    for (i = HBITMAP_LEVELS; i-- > 0;) {
        size = MAX(bits_to_words(size), 1);
        if (hb->sizes[i] == size) {
            break;
        }
        old = hb->sizes[i];
        hb->sizes[i] = size;
        hb->levels[i] = g_renew(uint32_t, hb->levels[i], size);
        if (!shrink) {
            memset(&hb->levels[i][old], 0, (size - old) * sizeof(*hb->levels[i]));
        }
    }
}

// ---------------------------------------------------------------------------
// Merge

// Sets every run of src into dst, whatever the two granularities.
static void hbitmap_sparse_merge(HBitmap *dst, const HBitmap *src)
{
    int64_t offset = 0;
    int64_t count;

    while (hbitmap_next_dirty_area(src, offset, src->orig_size, INT64_MAX, &offset, &count)) {
        hbitmap_set(dst, (uint64_t)offset, (uint64_t)count);
        offset += count;
    }
}

void hbitmap_merge(const HBitmap *a, const HBitmap *b, HBitmap *result)
{
    assert(a->orig_size == result->orig_size);
    assert(b->orig_size == result->orig_size);

    if ((!hbitmap_count(a) && result == b) || (!hbitmap_count(b) && result == a)) {
        return;
    }

    if (!hbitmap_count(a) && !hbitmap_count(b)) {
        hbitmap_reset_all(result);
        return;
    }

    // Word-by-word merging needs all three bitmaps to share the geometry;
    // otherwise the result's words would not mean the same items.
    if (a->granularity != b->granularity || a->granularity != result->granularity) {
        if ((a != result) && (b != result)) {
            hbitmap_reset_all(result);
        }
        if (a != result) {
            hbitmap_sparse_merge(result, a);
        }
        if (b != result) {
            hbitmap_sparse_merge(result, b);
        }
        return;
    }

    // This merge is O(size), as the number of levels is a constant.
    assert(a->size == b->size);
    for (int i = HBITMAP_LEVELS - 1; i >= 0; i--) {
        for (uint64_t j = 0; j < a->sizes[i]; j++) {
            result->levels[i][j] = a->levels[i][j] | b->levels[i][j];
        }
    }

    // Recompute the dirty count
    result->count = hb_count_between(result, 0, result->size - 1);
}

// ---------------------------------------------------------------------------
// Serialisation

bool hbitmap_is_serializable(const HBitmap *hb)
{
    // Every chunk must cover at least 64 bits, so 64 << granularity has to
    // fit in 64 bits.
    return hb->granularity < 58;
}

uint64_t hbitmap_serialization_align(const HBitmap *hb)
{
    assert(hbitmap_is_serializable(hb));
    return UINT64_C(64) << hb->granularity;
}

// The bottom-level words covering [start, start + count).
static void serialization_chunk(const HBitmap *hb, uint64_t start, uint64_t count,
                                uint32_t **first_el, uint64_t *el_count)
{
    uint64_t last = start + count - 1;
    uint64_t gran = hbitmap_serialization_align(hb);

    assert((start & (gran - 1)) == 0);
    assert((last >> hb->granularity) < hb->size);
    if ((last >> hb->granularity) != hb->size - 1) {
        assert((count & (gran - 1)) == 0);
    }

    start = (start >> hb->granularity) >> BITS_PER_LEVEL;
    last = (last >> hb->granularity) >> BITS_PER_LEVEL;

    *first_el = &hb->levels[HBITMAP_LEVELS - 1][start];
    *el_count = last - start + 1;
}

uint64_t hbitmap_serialization_size(const HBitmap *hb, uint64_t start, uint64_t count)
{
    uint64_t el_count;
    uint32_t *cur;

    if (!count) {
        return 0;
    }
    serialization_chunk(hb, start, count, &cur, &el_count);

    return el_count * sizeof(uint32_t);
}

void hbitmap_serialize_part(const HBitmap *hb, uint8_t *buf, uint64_t start, uint64_t count)
{
    uint64_t el_count;
    uint32_t *cur;

    if (!count) {
        return;
    }
    serialization_chunk(hb, start, count, &cur, &el_count);

    for (uint64_t i = 0; i < el_count; i++) {
        uint32_t el = GUINT32_TO_LE(cur[i]);
        memcpy(buf + i * sizeof(el), &el, sizeof(el));
    }
}

// Bits past the end of the bitmap in its last word must stay clear: they
// stand for no item, and a later grow expects them clear.
static void clear_tail_bits(HBitmap *hb, uint32_t *cur, uint64_t el_count)
{
    uint32_t *bottom = hb->levels[HBITMAP_LEVELS - 1];
    uint64_t last_word = bits_to_words(hb->size);
    unsigned tail = hb->size & (BITS_PER_WORD - 1);

    if (last_word == 0 || tail == 0) {
        return;
    }
    uint32_t *lastp = &bottom[last_word - 1];
    if (lastp >= cur && lastp < cur + el_count) {
        *lastp &= (1u << tail) - 1;
    }
}

void hbitmap_deserialize_part(HBitmap *hb, uint8_t *buf, uint64_t start, uint64_t count,
                              bool finish)
{
    uint64_t el_count;
    uint32_t *cur;

    if (!count) {
        return;
    }
    serialization_chunk(hb, start, count, &cur, &el_count);

    for (uint64_t i = 0; i < el_count; i++) {
        uint32_t el;
        memcpy(&el, buf + i * sizeof(el), sizeof(el));
        cur[i] = GUINT32_FROM_LE(el);
    }
    clear_tail_bits(hb, cur, el_count);

    if (finish) {
        hbitmap_deserialize_finish(hb);
    }
}

void hbitmap_deserialize_zeroes(HBitmap *hb, uint64_t start, uint64_t count, bool finish)
{
    uint64_t el_count;
    uint32_t *first;

    if (!count) {
        return;
    }
    serialization_chunk(hb, start, count, &first, &el_count);

    memset(first, 0, el_count * sizeof(uint32_t));
    if (finish) {
        hbitmap_deserialize_finish(hb);
    }
}

void hbitmap_deserialize_ones(HBitmap *hb, uint64_t start, uint64_t count, bool finish)
{
    uint64_t el_count;
    uint32_t *first;

    if (!count) {
        return;
    }
    serialization_chunk(hb, start, count, &first, &el_count);

    memset(first, 0xff, el_count * sizeof(uint32_t));
    clear_tail_bits(hb, first, el_count);
    if (finish) {
        hbitmap_deserialize_finish(hb);
    }
}

void hbitmap_deserialize_finish(HBitmap *bitmap)
{
    // Rebuild the summary levels from the bottom up.
    for (int lev = HBITMAP_LEVELS - 1; lev >= 1; lev--) {
        uint32_t *upper = bitmap->levels[lev - 1];
        memset(upper, 0, bitmap->sizes[lev - 1] * sizeof(uint32_t));
        for (uint64_t i = 0; i < bitmap->sizes[lev]; i++) {
            if (bitmap->levels[lev][i]) {
                upper[i >> BITS_PER_LEVEL] |= 1u << (i & (BITS_PER_WORD - 1));
            }
        }
    }

    bitmap->levels[0][0] |= SENTINEL;
    bitmap->count = bitmap->size ? hb_count_between(bitmap, 0, bitmap->size - 1) : 0;
}

char *hbitmap_sha256(const HBitmap *bitmap, Error **errp)
{
    (void)errp;
    size_t size = bitmap->sizes[HBITMAP_LEVELS - 1] * sizeof(uint32_t);
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, (const guchar *)bitmap->levels[HBITMAP_LEVELS - 1], size);
    char *data = g_strdup(g_checksum_get_string(sum));
    g_checksum_free(sum);
    return data;
}
