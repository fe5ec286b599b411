// Hierarchical bitmaps: a bottom level of bits (one bit per group of
// 2^granularity items) with summary levels above it, so that searching,
// iterating and counting cost is proportional to the set bits, not the size.
// Words are 32 bits wide at every level; the serialised form depends on it.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/error.h"

#define HBITMAP_LEVELS 7
#define HBITMAP_BITS_PER_LEVEL 5
#define HBITMAP_BITS_PER_WORD 32
#define HBITMAP_LOG_MAX_SIZE 34

typedef struct HBitmap {
    int64_t orig_size;     // items represented
    uint64_t size;         // bits in the bottom level
    uint64_t count;        // set bits in the bottom level
    int granularity;       // one bit stands for 2^granularity items
    uint32_t *levels[HBITMAP_LEVELS];  // level 6 is the bottom
    uint64_t sizes[HBITMAP_LEVELS];    // words per level
} HBitmap;

typedef struct HBitmapIter {
    const HBitmap *hb;
    int granularity;
    size_t pos;  // current word of the bottom level
    uint32_t cur[HBITMAP_LEVELS];  // bits still to visit, per level
} HBitmapIter;

HBitmap *hbitmap_alloc(uint64_t size, int granularity);
void hbitmap_free(HBitmap *hb);
void hbitmap_truncate(HBitmap *hb, uint64_t size);
bool hbitmap_empty(const HBitmap *hb);
int hbitmap_granularity(const HBitmap *hb);
uint64_t hbitmap_count(const HBitmap *hb);
bool hbitmap_get(const HBitmap *hb, uint64_t item);
void hbitmap_set(HBitmap *hb, uint64_t start, uint64_t count);
void hbitmap_reset(HBitmap *hb, uint64_t start, uint64_t count);
void hbitmap_reset_all(HBitmap *hb);

void hbitmap_iter_init(HBitmapIter *hbi, const HBitmap *hb, uint64_t first);
int64_t hbitmap_iter_next(HBitmapIter *hbi);

int64_t hbitmap_next_dirty(const HBitmap *hb, int64_t start, int64_t count);
int64_t hbitmap_next_zero(const HBitmap *hb, int64_t start, int64_t count);
bool hbitmap_next_dirty_area(const HBitmap *hb, int64_t start, int64_t end,
                             int64_t max_dirty_count, int64_t *dirty_start,
                             int64_t *dirty_count);
bool hbitmap_status(const HBitmap *hb, int64_t start, int64_t count, int64_t *pnum);

void hbitmap_merge(const HBitmap *a, const HBitmap *b, HBitmap *result);

bool hbitmap_is_serializable(const HBitmap *hb);
uint64_t hbitmap_serialization_align(const HBitmap *hb);
uint64_t hbitmap_serialization_size(const HBitmap *hb, uint64_t start, uint64_t count);
void hbitmap_serialize_part(const HBitmap *hb, uint8_t *buf, uint64_t start, uint64_t count);
void hbitmap_deserialize_part(HBitmap *hb, uint8_t *buf, uint64_t start, uint64_t count,
                              bool finish);
void hbitmap_deserialize_zeroes(HBitmap *hb, uint64_t start, uint64_t count, bool finish);
void hbitmap_deserialize_ones(HBitmap *hb, uint64_t start, uint64_t count, bool finish);
void hbitmap_deserialize_finish(HBitmap *hb);

char *hbitmap_sha256(const HBitmap *bitmap, Error **errp);
