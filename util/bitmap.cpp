// Bitmaps and bit search.
#include "util/bitmap.h"

#include <assert.h>

// ---------------------------------------------------------------------------
// Search

// The first bit at or after `offset` whose value is `want`, or `size`.
// Each word is read through `flip` so that the wanted bits are the set ones.
template <bool want>
static unsigned long find_next_with(const unsigned long *addr, unsigned long size,
                                    unsigned long offset)
{
    // XOR with flip leaves words alone when set bits are wanted and inverts them when clear bits
    // are, so one body serves both public searches.
    const unsigned long flip = want ? 0UL : ~0UL;
    const unsigned long *p = addr + BIT_WORD(offset);
    // result is the bit number of the first bit of the word being examined, and size below becomes
    // the count of bits left from there. With 64-bit words, size 70 and offset 66 give result 64
    // and size 6.
    unsigned long result = offset & ~(BITS_PER_LONG - 1);
    unsigned long tmp;

    // This return also guarantees that size is still nonzero after the subtraction, which the
    // shift by BITS_PER_LONG - size at found_first relies on.
    if (offset >= size) {
        return size;
    }
    size -= result;
    offset %= BITS_PER_LONG;
    if (offset) {
        tmp = *(p++) ^ flip;
        tmp &= (~0UL << offset);
        // The first word is also the last, so it needs the tail mask too; if no match remains, 64
        // + 6 returns the size, 70.
        if (size < BITS_PER_LONG) {
            goto found_first;
        }
        if (tmp) {
            goto found_middle;
        }
        size -= BITS_PER_LONG;
        result += BITS_PER_LONG;
    }
    while (size >= 4 * BITS_PER_LONG) {
        tmp = *p ^ flip;
        if (tmp) {
            goto found_middle;
        }
        // The match is in p[1] to p[3]. p, result and size stay untouched so that the single-word
        // loop below can find which word holds it.
        if ((p[1] ^ flip) | (p[2] ^ flip) | (p[3] ^ flip)) {
            break;
        }
        p += 4;
        result += 4 * BITS_PER_LONG;
        size -= 4 * BITS_PER_LONG;
    }
    while (size >= BITS_PER_LONG) {
        if ((tmp = *(p++) ^ flip)) {
            goto found_middle;
        }
        result += BITS_PER_LONG;
        size -= BITS_PER_LONG;
    }
    // Without this check a size that ends on a word boundary would read one word past the map.
    // result has reached the original size by now.
    if (!size) {
        return result;
    }
    tmp = *p ^ flip;

found_first:
    tmp &= (~0UL >> (BITS_PER_LONG - size));
    if (tmp == 0UL) {
        return result + size;
    }
found_middle:
    return result + ctzl(tmp);
}

unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
                            unsigned long offset)
{
    return find_next_with<true>(addr, size, offset);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset)
{
    return find_next_with<false>(addr, size, offset);
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
    unsigned long words;
    unsigned long tmp;

    words = size / BITS_PER_LONG;
    // The partial top word is searched first, with the bits past size masked off. On a match words
    // is already its index, so the jump into the loop needs no decrement: size 70 with bit 69 set
    // gives 1 * 64 + 63 - 58.
    if (size & (BITS_PER_LONG - 1)) {
        tmp = (addr[words] & (~0UL >> (BITS_PER_LONG - (size & (BITS_PER_LONG - 1)))));
        if (tmp) {
            goto found;
        }
    }
    while (words) {
        tmp = addr[--words];
        if (tmp) {
        found:
            return words * BITS_PER_LONG + BITS_PER_LONG - 1 - clzl(tmp);
        }
    }
    return size;
}

// ---------------------------------------------------------------------------
// Whole-bitmap operations

bool slow_bitmap_empty(const unsigned long *bitmap, long bits)
{
    long k, lim = bits / (long)BITS_PER_LONG;
    for (k = 0; k < lim; ++k) {
        if (bitmap[k]) {
            return false;
        }
    }
    // k equals lim here and indexes the partial word, which is read only if there is a remainder.
    // A size of 0 reads nothing and counts as empty.
    if (bits % BITS_PER_LONG) {
        if (bitmap[k] & BITMAP_LAST_WORD_MASK(bits)) {
            return false;
        }
    }
    return true;
}

bool slow_bitmap_full(const unsigned long *bitmap, long bits)
{
    long k, lim = bits / (long)BITS_PER_LONG;
    for (k = 0; k < lim; ++k) {
        if (~bitmap[k]) {
            return false;
        }
    }
    if (bits % BITS_PER_LONG) {
        // Inverting first turns missing bits into set ones, so the mask can ignore those past the
        // size; zero bits count as full.
        if (~bitmap[k] & BITMAP_LAST_WORD_MASK(bits)) {
            return false;
        }
    }
    return true;
}

bool slow_bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, long bits)
{
    long k, lim = bits / (long)BITS_PER_LONG;
    for (k = 0; k < lim; ++k) {
        if (bitmap1[k] != bitmap2[k]) {
            return false;
        }
    }
    if (bits % BITS_PER_LONG) {
        if ((bitmap1[k] ^ bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits)) {
            return false;
        }
    }
    return true;
}

void slow_bitmap_complement(unsigned long *dst, const unsigned long *src, long bits)
{
    long k, lim = bits / (long)BITS_PER_LONG;
    for (k = 0; k < lim; ++k) {
        dst[k] = ~src[k];
    }
    if (bits % BITS_PER_LONG) {
        // Padding bits past the size are written as 0, not as the complement of the source.
        dst[k] = ~src[k] & BITMAP_LAST_WORD_MASK(bits);
    }
}

bool slow_bitmap_and(unsigned long *dst, const unsigned long *bitmap1,
                     const unsigned long *bitmap2, long bits)
{
    long k, nr = BITS_TO_LONGS(bits);
    unsigned long result = 0;
    for (k = 0; k < nr; k++) {
        // Whole words are combined with no tail mask, so padding bits reach both dst and the
        // return value. dst may be one of the inputs, because each word is read before it is
        // written.
        result |= (dst[k] = bitmap1[k] & bitmap2[k]);
    }
    return result != 0;
}

void slow_bitmap_or(unsigned long *dst, const unsigned long *bitmap1,
                    const unsigned long *bitmap2, long bits)
{
    long k, nr = BITS_TO_LONGS(bits);
    for (k = 0; k < nr; k++) {
        dst[k] = bitmap1[k] | bitmap2[k];
    }
}

void slow_bitmap_xor(unsigned long *dst, const unsigned long *bitmap1,
                     const unsigned long *bitmap2, long bits)
{
    long k, nr = BITS_TO_LONGS(bits);
    for (k = 0; k < nr; k++) {
        dst[k] = bitmap1[k] ^ bitmap2[k];
    }
}

bool slow_bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1,
                        const unsigned long *bitmap2, long bits)
{
    long k, nr = BITS_TO_LONGS(bits);
    unsigned long result = 0;
    for (k = 0; k < nr; k++) {
        result |= (dst[k] = bitmap1[k] & ~bitmap2[k]);
    }
    return result != 0;
}

bool slow_bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2,
                            long bits)
{
    long k, lim = bits / (long)BITS_PER_LONG;
    for (k = 0; k < lim; ++k) {
        if (bitmap1[k] & bitmap2[k]) {
            return true;
        }
    }
    if (bits % BITS_PER_LONG) {
        if ((bitmap1[k] & bitmap2[k]) & BITMAP_LAST_WORD_MASK(bits)) {
            return true;
        }
    }
    return false;
}

long slow_bitmap_count_one(const unsigned long *bitmap, long nbits)
{
    long k, lim = nbits / (long)BITS_PER_LONG, result = 0;
    for (k = 0; k < lim; k++) {
        result += ctpopl(bitmap[k]);
    }
    if (nbits % BITS_PER_LONG) {
        result += ctpopl(bitmap[k] & BITMAP_LAST_WORD_MASK(nbits));
    }
    return result;
}

// ---------------------------------------------------------------------------
// Runs of bits

// Calls fn(word, mask) for every word the run [start, start + nr) touches,
// with the mask of the run's bits in that word.
template <typename Fn>
static inline void bitmap_for_each_word(unsigned long *map, long start, long nr, Fn fn)
{
    unsigned long *p = map + BIT_WORD(start);
    const long size = start + nr;
    int bits_in_word = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

    assert(start >= 0 && nr >= 0);
    // Each round consumes the rest of one word. With 64-bit words, start 62 and nr 4 pass bits 62
    // and 63 of word 0, leaving nr 2 for the tail step in word 1.
    while (nr - bits_in_word >= 0) {
        fn(p, mask);
        nr -= bits_in_word;
        bits_in_word = BITS_PER_LONG;
        mask = ~0UL;
        p++;
    }
    if (nr) {
        // ANDing with the current mask keeps the start bound when the run begins and ends inside
        // one word. An empty run touches nothing.
        mask &= BITMAP_LAST_WORD_MASK(size);
        fn(p, mask);
    }
}

void bitmap_set(unsigned long *map, long start, long nr)
{
    bitmap_for_each_word(map, start, nr, [](unsigned long *p, unsigned long mask) {
        *p |= mask;
    });
}

void bitmap_set_atomic(unsigned long *map, long start, long nr)
{
    unsigned long *p = map + BIT_WORD(start);
    const long size = start + nr;
    int bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

    assert(start >= 0 && nr >= 0);

    // First word: another thread may be setting other bits of it.
    if (nr - bits_to_set > 0) {
        __atomic_fetch_or(p, mask_to_set, __ATOMIC_SEQ_CST);
        nr -= bits_to_set;
        bits_to_set = BITS_PER_LONG;
        mask_to_set = ~0UL;
        p++;
    }
    // Whole words: setting every bit cannot lose a concurrent set, but a
    // harvester may exchange the word at the same time, so the store must
    // still be atomic.
    if (bits_to_set == (int)BITS_PER_LONG) {
        while (nr >= (long)BITS_PER_LONG) {
            __atomic_store_n(p, ~0UL, __ATOMIC_RELAXED);
            nr -= BITS_PER_LONG;
            p++;
        }
    }
    if (nr) {
        mask_to_set &= BITMAP_LAST_WORD_MASK(size);
        __atomic_fetch_or(p, mask_to_set, __ATOMIC_SEQ_CST);
    } else {
        // The relaxed stores order nothing by themselves. A run that ends in a partial word gets
        // its ordering from the sequentially consistent OR; the others get it from this fence.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
}

void bitmap_clear(unsigned long *map, long start, long nr)
{
    bitmap_for_each_word(map, start, nr, [](unsigned long *p, unsigned long mask) {
        *p &= ~mask;
    });
}

bool bitmap_test_and_clear(unsigned long *map, long start, long nr)
{
    bool dirty = false;
    bitmap_for_each_word(map, start, nr, [&dirty](unsigned long *p, unsigned long mask) {
        if (*p & mask) {
            dirty = true;
        }
        *p &= ~mask;
    });
    return dirty;
}

// Clears the bits of mask in *p with a compare-and-swap loop; returns the
// bits of mask that were set.
static unsigned long atomic_clear_mask(unsigned long *p, unsigned long mask)
{
    unsigned long old = __atomic_load_n(p, __ATOMIC_RELAXED);
    // A failed exchange reloads old with the current word, so the retry computes its new value
    // from fresh bits and a concurrent set elsewhere in the word survives.
    while (!__atomic_compare_exchange_n(p, &old, old & ~mask, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED)) {
    }
    return old & mask;
}

bool bitmap_test_and_clear_atomic(unsigned long *map, long start, long nr)
{
    unsigned long *p = map + BIT_WORD(start);
    const long size = start + nr;
    int bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);
    unsigned long dirty = 0;

    assert(start >= 0 && nr >= 0);

    // First word
    if (nr - bits_to_clear > 0) {
        dirty |= atomic_clear_mask(p, mask_to_clear);
        nr -= bits_to_clear;
        bits_to_clear = BITS_PER_LONG;
        mask_to_clear = ~0UL;
        p++;
    }
    // Whole words
    if (bits_to_clear == (int)BITS_PER_LONG) {
        while (nr >= (long)BITS_PER_LONG) {
            // The plain load spares an already clear word the costlier exchange. The exchange
            // reads and clears in one step, so a bit set concurrently is either returned or left
            // for a later call.
            if (__atomic_load_n(p, __ATOMIC_RELAXED)) {
                dirty |= __atomic_exchange_n(p, 0UL, __ATOMIC_SEQ_CST);
            }
            nr -= BITS_PER_LONG;
            p++;
        }
    }
    // Last word
    if (nr) {
        mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
        dirty |= atomic_clear_mask(p, mask_to_clear);
    } else if (!dirty) {
        // A nonzero dirty proves that a sequentially consistent operation has run; otherwise the
        // run may have seen only relaxed loads, and the fence supplies the ordering.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
    return dirty != 0;
}

void bitmap_copy_and_clear_atomic(unsigned long *dst, unsigned long *src, long nr)
{
    // Works on whole words: nr 70 takes two, going 70, 6, -58, and bits past nr in the last one
    // are moved too.
    while (nr > 0) {
        *dst = __atomic_exchange_n(src, 0UL, __ATOMIC_SEQ_CST);
        dst++;
        src++;
        nr -= BITS_PER_LONG;
    }
}

unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
                                         unsigned long start, unsigned long nr,
                                         unsigned long align_mask)
{
    unsigned long index, end, i;
again:
    index = find_next_zero_bit(map, size, start);
    // Rounds up to the alignment; align_mask is the alignment minus one, for a power of two.
    index = (index + align_mask) & ~align_mask;
    end = index + nr;
    if (end > size) {
        // Failure is any result above size, since a successful index never exceeds it.
        return end;
    }
    i = find_next_bit(map, end, index);
    if (i < end) {
        // No area containing the set bit i can fit, so the search resumes behind it. With bits 0
        // to 4 and 9 set, nr 4 and align_mask 3, candidate 8 fails on bit 9 and the next is 12.
        start = i + 1;
        goto again;
    }
    return index;
}

// This host is little-endian: the stored form equals the in-memory form.
void bitmap_to_le(unsigned long *dst, const unsigned long *src, long nbits)
{
    memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

void bitmap_from_le(unsigned long *dst, const unsigned long *src, long nbits)
{
    memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

void bitmap_copy_with_src_offset(unsigned long *dst, const unsigned long *src,
                                 unsigned long shift, unsigned long nbits)
{
    unsigned long left_mask, right_mask, last_mask;

    src += BIT_WORD(shift);
    shift %= BITS_PER_LONG;
    // An aligned shift must leave here: the code below would shift by BITS_PER_LONG, which is
    // undefined. This path copies whole words, padding included.
    if (!shift) {
        bitmap_copy(dst, src, (long)nbits);
        return;
    }
    right_mask = (1UL << shift) - 1;
    left_mask = ~right_mask;

    while (nbits >= BITS_PER_LONG) {
        *dst = (*src & left_mask) >> shift;
        *dst |= (src[1] & right_mask) << (BITS_PER_LONG - shift);
        dst++;
        src++;
        nbits -= BITS_PER_LONG;
    }
    // The tail straddles two source words: with shift 60 and nbits 10, four bits come from this
    // word and six from src[1]. A shorter tail does not read src[1] at all.
    if (nbits > BITS_PER_LONG - shift) {
        *dst = (*src & left_mask) >> shift;
        nbits -= BITS_PER_LONG - shift;
        last_mask = (1UL << nbits) - 1;
        *dst |= (src[1] & last_mask) << (BITS_PER_LONG - shift);
    } else if (nbits) {
        last_mask = (1UL << nbits) - 1;
        *dst = (*src >> shift) & last_mask;
    }
}

void bitmap_copy_with_dst_offset(unsigned long *dst, const unsigned long *src,
                                 unsigned long shift, unsigned long nbits)
{
    unsigned long left_mask, right_mask, last_mask;

    dst += BIT_WORD(shift);
    shift %= BITS_PER_LONG;
    if (!shift) {
        bitmap_copy(dst, src, (long)nbits);
        return;
    }
    right_mask = (1UL << (BITS_PER_LONG - shift)) - 1;
    left_mask = ~right_mask;

    *dst &= (1UL << shift) - 1;
    // Bits from shift upwards were just cleared, so OR can fill them while lower ones keep their
    // value. dst[1] is assigned, not ORed, which leaves its upper bits clear for the next round.
    while (nbits >= BITS_PER_LONG) {
        *dst |= (*src & right_mask) << shift;
        dst[1] = (*src & left_mask) >> (BITS_PER_LONG - shift);
        dst++;
        src++;
        nbits -= BITS_PER_LONG;
    }
    if (nbits > BITS_PER_LONG - shift) {
        *dst |= (*src & right_mask) << shift;
        nbits -= BITS_PER_LONG - shift;
        last_mask = ((1UL << nbits) - 1) << (BITS_PER_LONG - shift);
        dst[1] = (*src & last_mask) >> (BITS_PER_LONG - shift);
    } else if (nbits) {
        last_mask = (1UL << nbits) - 1;
        *dst |= (*src & last_mask) << shift;
    }
}
