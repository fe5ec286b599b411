// Drained sections: nested sections tell parents once, parents joining or
// leaving a drained node stay in step with its section.
#include <glib.h>
#include <gtest/gtest.h>

#include "block/block.h"
#include "block/block_int.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

BlockDriverState *open_node(const char *name, const char *driver, const char *file)
{
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", driver);
    ydict_put_str(o, "node-name", name);
    if (file) {
        ydict_put_str(o, "file", file);
    } else {
        ydict_put_int(o, "size", 1 << 20);
    }
    return bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
}

TEST(Drain, ParentsFollowTheSectionsOfTheirChild)
{
    test_main_ctx();
    bdrv_init();
    BlockDriverState *base = open_node("dbase", "null-co", nullptr);
    BlockDriverState *mid = open_node("dmid", "raw", "dbase");
    ASSERT_NE(mid, nullptr);

    // Nested sections: the parent is told once and released by the last end.
    bdrv_drained_begin(base);
    bdrv_drained_begin(base);
    EXPECT_EQ(base->quiesce_counter, 2u);
    EXPECT_EQ(mid->quiesce_counter, 1u);
    bdrv_drained_end(base);
    EXPECT_EQ(mid->quiesce_counter, 1u);
    bdrv_drained_end(base);
    EXPECT_EQ(base->quiesce_counter, 0u);
    EXPECT_EQ(mid->quiesce_counter, 0u);

    // A parent that joins during a section stops at once and is released
    // with the others; one that leaves is released when it goes.
    bdrv_drained_begin(base);
    EXPECT_EQ(mid->quiesce_counter, 1u);
    bdrv_unref(mid);
    EXPECT_EQ(base->quiesce_counter, 1u);
    BlockDriverState *top = open_node("dtop", "raw", "dbase");
    EXPECT_EQ(top->quiesce_counter, 1u);
    bdrv_drained_end(base);
    EXPECT_EQ(top->quiesce_counter, 0u);
    EXPECT_EQ(base->quiesce_counter, 0u);

    // The chain above a drained node is quiesced up to the top.
    BlockDriverState *upper = open_node("dupper", "raw", "dtop");
    bdrv_drained_begin(base);
    EXPECT_EQ(upper->quiesce_counter, 1u);
    bdrv_drained_end(base);
    EXPECT_EQ(upper->quiesce_counter, 0u);
    bdrv_unref(upper);
    bdrv_unref(top);
    bdrv_unref(base);
}

}  // namespace
