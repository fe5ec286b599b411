// Flat bitmaps of unsigned long words (see util/bitops.h for bit numbering).
#pragma once

#include <stdint.h>
#include <string.h>

#include <glib.h>

#include "util/bitops.h"

// Ones from the bit position of start up to the top of its word: start 66 gives shift 2 with
// 64-bit words.
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
// Ones for the bits in use in the last word of an nbits map: 70 gives a shift of -70 & 63 = 58, so
// the low six bits remain. A multiple of BITS_PER_LONG, 0 included, gives all ones, so a remainder
// is tested for before that word is read.
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]
// The cast turns a negative count into a huge one, which is then not small; 0 is small.
#define small_nbits(nbits) ((unsigned long)(nbits) <= BITS_PER_LONG)

bool slow_bitmap_empty(const unsigned long *bitmap, long bits);
bool slow_bitmap_full(const unsigned long *bitmap, long bits);
bool slow_bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, long bits);
void slow_bitmap_complement(unsigned long *dst, const unsigned long *src, long bits);
bool slow_bitmap_and(unsigned long *dst, const unsigned long *bitmap1,
                     const unsigned long *bitmap2, long bits);
void slow_bitmap_or(unsigned long *dst, const unsigned long *bitmap1,
                    const unsigned long *bitmap2, long bits);
void slow_bitmap_xor(unsigned long *dst, const unsigned long *bitmap1,
                     const unsigned long *bitmap2, long bits);
bool slow_bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1,
                        const unsigned long *bitmap2, long bits);
bool slow_bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2,
                            long bits);
long slow_bitmap_count_one(const unsigned long *bitmap, long nbits);

static inline unsigned long *bitmap_try_new(long nbits)
{
    long nelem = BITS_TO_LONGS(nbits);
    // g_try_new0 returns NULL when memory runs out, so callers must check; the map starts zeroed
    // and is released with g_free.
    return (unsigned long *)g_try_new0(unsigned long, nelem);
}

static inline unsigned long *bitmap_new(long nbits)
{
    long nelem = BITS_TO_LONGS(nbits);
    // g_new0 ends the program when memory runs out, so there is no failure to handle; it gives
    // NULL for a count of zero.
    return (unsigned long *)g_new0(unsigned long, nelem);
}

static inline void bitmap_zero(unsigned long *dst, long nbits)
{
    // Clears whole words, padding bits past nbits included.
    memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

static inline void bitmap_fill(unsigned long *dst, long nbits)
{
    size_t nlongs = BITS_TO_LONGS(nbits);
    if (!small_nbits(nbits)) {
        memset(dst, 0xff, (nlongs - 1) * sizeof(unsigned long));
    }
    // Written separately so that the padding past nbits stays 0. This store is unconditional, so
    // nbits must be at least 1.
    dst[nlongs - 1] = BITMAP_LAST_WORD_MASK(nbits);
}

static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, long nbits)
{
    // Copies padding bits as they are; memcpy requires that the two maps do not overlap.
    memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

static inline bool bitmap_empty(const unsigned long *src, long nbits)
{
    return slow_bitmap_empty(src, nbits);
}

static inline bool bitmap_full(const unsigned long *src, long nbits)
{
    return slow_bitmap_full(src, nbits);
}

static inline bool bitmap_equal(const unsigned long *a, const unsigned long *b, long nbits)
{
    return slow_bitmap_equal(a, b, nbits);
}

static inline long bitmap_count_one(const unsigned long *map, long nbits)
{
    return slow_bitmap_count_one(map, nbits);
}

static inline long bitmap_count_one_with_offset(const unsigned long *map, long offset,
                                                long nbits)
{
    // Counting must begin on a word boundary, so the bits before offset are counted too and
    // subtracted. Offset 70 and nbits 10 count 16 bits from word 1 and take off the first 6.
    long aligned_offset = offset & ~(long)(BITS_PER_LONG - 1);
    long redundant_bits = offset - aligned_offset;
    long bits_to_count = nbits + redundant_bits;
    const unsigned long *bitmap_start = map + aligned_offset / (long)BITS_PER_LONG;
    return bitmap_count_one(bitmap_start, bits_to_count) -
           bitmap_count_one(bitmap_start, redundant_bits);
}

void bitmap_set(unsigned long *map, long i, long len);
void bitmap_set_atomic(unsigned long *map, long i, long len);
void bitmap_clear(unsigned long *map, long start, long nr);
bool bitmap_test_and_clear_atomic(unsigned long *map, long start, long nr);
bool bitmap_test_and_clear(unsigned long *map, long start, long nr);
void bitmap_copy_and_clear_atomic(unsigned long *dst, unsigned long *src, long nr);
unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
                                         unsigned long start, unsigned long nr,
                                         unsigned long align_mask);
void bitmap_to_le(unsigned long *dst, const unsigned long *src, long nbits);
void bitmap_from_le(unsigned long *dst, const unsigned long *src, long nbits);
void bitmap_copy_with_src_offset(unsigned long *dst, const unsigned long *src,
                                 unsigned long shift, unsigned long nbits);
void bitmap_copy_with_dst_offset(unsigned long *dst, const unsigned long *src,
                                 unsigned long shift, unsigned long nbits);
