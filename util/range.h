// Inclusive 64-bit ranges [lob, upb]. A range is empty when lob == upb + 1,
// so a non-empty range can span the whole 64-bit space.
#pragma once

#include <assert.h>
#include <stdbool.h>
#include <stdint.h>

// Provides the basic operations on one Range: building, testing, measuring and comparing bounds.
// The setters and accessors assert the invariant, so a malformed range stops the program close to
// where it arose. Sorted GLib lists of ranges build on these helpers through the three functions
// declared at the end, and GList is only declared ahead so that users of plain ranges need not
// include GLib.
typedef struct _GList GList;

typedef struct Range {
    uint64_t lob;  // inclusive lower bound
    uint64_t upb;  // inclusive upper bound
} Range;

static inline void range_invariant(const Range *range)
{
    // The empty form {1, 0} passes because 1 == 0 + 1, while {5, 2} fails.
    assert(range->lob <= range->upb || range->lob == range->upb + 1);
}

#define range_empty ((Range){.lob = 1, .upb = 0})

static inline bool range_is_empty(const Range *range)
{
    range_invariant(range);
    return range->lob > range->upb;
}

static inline bool range_contains(const Range *range, uint64_t val)
{
    return val >= range->lob && val <= range->upb;
}

static inline void range_make_empty(Range *range)
{
    *range = range_empty;
    assert(range_is_empty(range));
}

static inline void range_set_bounds(Range *range, uint64_t lob, uint64_t upb)
{
    range->lob = lob;
    range->upb = upb;
    assert(!range_is_empty(range));
}

// [lob, upb_plus1 - 1]; upb_plus1 of 0 means "to the end of the space".
static inline void range_set_bounds1(Range *range, uint64_t lob, uint64_t upb_plus1)
{
    // With both arguments 0 the subtraction would wrap to the whole space, so this pair is stored
    // as empty. A lob of 0x1000 with 0 gives [0x1000, UINT64_MAX].
    if (!lob && !upb_plus1) {
        *range = range_empty;
    } else {
        range->lob = lob;
        range->upb = upb_plus1 - 1;
    }
    range_invariant(range);
}

static inline uint64_t range_lob(const Range *range)
{
    assert(!range_is_empty(range));
    return range->lob;
}

static inline uint64_t range_upb(const Range *range)
{
    assert(!range_is_empty(range));
    return range->upb;
}

static inline uint64_t range_size(const Range *range)
{
    // The full space has 2^64 values, which wraps to 0, the same result as for an empty range.
    return range->upb - range->lob + 1;
}

static inline bool range_overlaps_range(const Range *range1, const Range *range2)
{
    if (range_is_empty(range1) || range_is_empty(range2)) {
        return false;
    }
    return !(range2->upb < range1->lob || range1->upb < range2->lob);
}

static inline bool range_contains_range(const Range *range1, const Range *range2)
{
    // An empty range neither contains another nor counts as contained.
    if (range_is_empty(range1) || range_is_empty(range2)) {
        return false;
    }
    return range1->lob <= range2->lob && range1->upb >= range2->upb;
}

// Whether [start1, start1 + len1) and [start2, start2 + len2) overlap.
static inline bool ranges_overlap(uint64_t first1, uint64_t len1, uint64_t first2,
                                  uint64_t len2)
{
    // Inclusive ends keep a range that reaches the top of the space from wrapping to 0. For 0x1000
    // with length 0x1000 the last value is 0x1fff, so a range starting at 0x2000 does not overlap.
    uint64_t last1 = first1 + len1 - 1;
    uint64_t last2 = first2 + len2 - 1;
    return !(last2 < first1 || last1 < first2);
}

int range_compare(Range *a, Range *b);
GList *range_list_insert(GList *list, Range *data);
void range_inverse_array(GList *in_ranges, GList **out_ranges, uint64_t low, uint64_t high);
