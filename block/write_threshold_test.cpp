// Write thresholds: the event is raised once, by the first write (or zero
// write) that ends beyond the threshold, and the query shows the value.
#include <string.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "schema/ymp-support.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-emit-events.h"
#include "yobject/yobject.h"

namespace {

// Drives a null-co device through writes around a threshold and records the events raised. The
// capture function is installed as the event sink and appends to a vector owned by the test, so
// the sink must be removed before that vector goes away. Thresholds are set through the protocol
// command and read back from the node.
struct Event {
    std::string node;
    int64_t exceeded, threshold;
};

void capture(YapiEventId id, YDict *ymp, void *opaque)
{
    // The sink is handed events of other kinds too, and those have no such data members.
    if (id != YAPI_EVENT_BLOCK_WRITE_THRESHOLD) {
        return;
    }
    YDict *d = ydict_get_ydict(ymp, "data");
    ((std::vector<Event> *)opaque)
        ->push_back({ydict_get_str(d, "node-name"), ydict_get_int(d, "amount-exceeded"),
                     ydict_get_int(d, "write-threshold")});
}

TEST(WriteThreshold, FirstWriteBeyondRaisesTheEventOnce)
{
    test_main_ctx();
    bdrv_init();
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "null-co");
    ydict_put_str(o, "node-name", "thin");
    // A device of 1 MiB keeps the offsets used below inside its bounds.
    ydict_put_int(o, "size", 1 << 20);
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    BlockDriverState *bs = blk_bs(blk);
    std::vector<Event> events;
    yapi_event_set_sink(capture, &events);

    Error *err = nullptr;
    ymp_block_set_write_threshold("nosuch", 1000, &err);
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "Device 'nosuch' not found");
    error_free(err);

    char buf[64] = {};
    // Threshold 0 never raises anything.
    ASSERT_EQ(blk_pwrite(blk, 4096, sizeof(buf), buf), 0);
    ymp_block_set_write_threshold("thin", 1000, &error_abort);
    EXPECT_EQ(bdrv_write_threshold_get(bs), 1000u);
    // 976 + 24 = 1000, and only an end greater than the threshold counts.
    ASSERT_EQ(blk_pwrite(blk, 976, 24, buf), 0);  // ends at the threshold
    EXPECT_TRUE(events.empty());
    // The end is 1001, one byte past the threshold, so the amount exceeded is 1.
    ASSERT_EQ(blk_pwrite(blk, 1000, 1, buf), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].node, "thin");
    EXPECT_EQ(events[0].exceeded, 1);
    EXPECT_EQ(events[0].threshold, 1000);
    EXPECT_EQ(bdrv_write_threshold_get(bs), 0u);
    // Ends at 5010, far beyond the old threshold, but the first event reset it to 0.
    ASSERT_EQ(blk_pwrite(blk, 5000, 10, buf), 0);
    EXPECT_EQ(events.size(), 1u);

    // Zero writes count as writes.
    ymp_block_set_write_threshold("thin", 2048, &error_abort);
    // 2000 + 100 = 2100, which is 52 past 2048; setting the threshold again has rearmed the event.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 2000, 100, 0), 0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].exceeded, 52);
    yapi_event_set_sink(nullptr, nullptr);
    blk_unref(blk);
}

}  // namespace
