// The free ranges the main host bridge keeps around the ranges the
// expander bridges use.
#include "hw/acpi/pci-crs.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Checks how crs_replace_with_free_ranges turns the used ranges of a list into the gaps they leave
// in a window. The single test walks a table: each row fills a new list, has it replaced in place
// by the gaps and compares the result with the expected ranges, order included. Limits are
// inclusive throughout.
typedef std::vector<std::pair<uint64_t, uint64_t>> Ranges;

// One row; used keeps its insertion order, which need not be ascending.
struct FreeCase {
    const char *name;
    Ranges used;
    uint64_t start, end;
    Ranges free;
};

TEST(CrsFreeRanges, GapsInsideTheWindow)
{
    const FreeCase cases[] = {
        {"two used", {{0x3000, 0x3FFF}, {0x1000, 0x1FFF}}, 0, 0xFFFF,
         {{0, 0xFFF}, {0x2000, 0x2FFF}, {0x4000, 0xFFFF}}},
        {"none used", {}, 0x0D00, 0xFFFF, {{0x0D00, 0xFFFF}}},
        {"used at both ends", {{0x0D00, 0x0FFF}, {0xF000, 0xFFFF}}, 0x0D00, 0xFFFF, {{0x1000, 0xEFFF}}},
        {"overlapping used", {{0x1000, 0x2FFF}, {0x2000, 0x27FF}}, 0, 0x3FFF, {{0, 0xFFF}, {0x3000, 0x3FFF}}},
        // Ranges outside the window (MMCONFIG above the hole, a BAR below
        // it) take nothing from it and never widen it.
        {"used outside", {{0x100, 0x1FF}, {0xE0000000, 0xEFFFFFFF}}, 0x80000000, 0xDFFFFFFF,
         {{0x80000000, 0xDFFFFFFF}}},
        {"used across the end", {{0xD0000000, 0xFFFFFFFF}}, 0x80000000, 0xDFFFFFFF, {{0x80000000, 0xCFFFFFFF}}},
        {"used across the start", {{0x70000000, 0x8FFFFFFF}}, 0x80000000, 0xDFFFFFFF, {{0x90000000, 0xDFFFFFFF}}},
        {"all used", {{0, 0xFFFF}}, 0x0D00, 0xFFFF, {}},
        {"up to the top of 64 bits", {{0x100000000ull, UINT64_MAX}}, 0x80000000ull, UINT64_MAX,
         {{0x80000000ull, 0xFFFFFFFFull}}},
    };
    for (const FreeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new set for each row keeps the gaps of one row from counting as used ranges in the
        // next.
        CrsRangeSet set;
        crs_range_set_init(&set);
        for (auto [base, limit] : c.used) {
            crs_range_insert(set.io_ranges, base, limit);
        }
        crs_replace_with_free_ranges(set.io_ranges, c.start, c.end);
        Ranges got;
        for (guint i = 0; i < set.io_ranges->len; i++) {
            const CrsRangeEntry *e = (const CrsRangeEntry *)g_ptr_array_index(set.io_ranges, i);
            got.push_back({e->base, e->limit});
        }
        // Equality also rejects an extra gap: with 0x0D00 to 0x0FFF used and a start of 0x0D00,
        // nothing may come before 0x1000.
        EXPECT_EQ(got, c.free);
        crs_range_set_free(&set);
    }
}

}  // namespace
