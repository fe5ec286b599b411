// Drained sections: nested sections tell parents once, parents joining or
// leaving a drained node stay in step with its section.
#include <glib.h>
#include <gtest/gtest.h>

#include "block/block.h"
#include "block/block_int.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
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

TEST(Drain, GlobalSectionsCoverNodesOpenedMeanwhile)
{
    test_main_ctx();
    bdrv_init();
    BlockDriverState *a = open_node("ga", "null-co", nullptr);
    bdrv_drain_all_begin();
    bdrv_drain_all_begin();
    EXPECT_EQ(a->quiesce_counter, 2u);
    // A node opened inside the sections is drained like the others, and so
    // is its parent chain as it forms.
    BlockDriverState *b = open_node("gb", "null-co", nullptr);
    EXPECT_EQ(b->quiesce_counter, 2u);
    BlockDriverState *c = open_node("gc", "raw", "gb");
    EXPECT_GE(c->quiesce_counter, 2u);
    bdrv_drain_all_end();
    bdrv_drain_all_end();
    for (BlockDriverState *bs : {a, b, c}) {
        EXPECT_EQ(bs->quiesce_counter, 0u) << bs->node_name;
    }
    // A coroutine's global drain is handed to the main loop.
    bool done = false;
    yavo_coroutine_enter(yavo_coroutine_create(
        [](void *o) {
            bdrv_drain_all();
            *(bool *)o = true;
        },
        &done));
    ASSERT_TRUE(test_poll_until(yavo_get_aio_context(), [&] { return done; }));
    EXPECT_EQ(a->quiesce_counter, 0u);
    bdrv_unref(c);
    bdrv_unref(b);
    bdrv_unref(a);
}

}  // namespace
