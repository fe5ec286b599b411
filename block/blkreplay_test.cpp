// The "blkreplay" filter: requests pass through to the image and complete
// through the record/replay engine's block events, one id per request.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"


namespace {

uint64_t next_id;
std::vector<uint64_t> completed;

TEST(Blkreplay, RequestsPassThroughAndCompleteAsBlockEvents)
{
    test_main_ctx();
    bdrv_init();
    char *dir = g_dir_make_tmp("orvik-blkreplay-XXXXXX", nullptr);
    std::string raw = std::string(dir) + "/disk.raw";
    int fd = open(raw.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "blkreplay");
    ydict_put_str(o, "image.driver", "file");
    ydict_put_str(o, "image.filename", raw.c_str());
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    EXPECT_STREQ(blk_bs(blk)->drv->format_name, "blkreplay");
    EXPECT_EQ(blk_getlength(blk), 1 << 20);

    // Without the engine's hooks the completion is scheduled at once.
    std::string data(5000, 'r'), got(5000, 0);
    ASSERT_EQ(blk_pwrite(blk, 777, data.size(), data.data()), 0);
    ASSERT_EQ(blk_pread(blk, 777, got.size(), got.data()), 0);
    EXPECT_EQ(got, data);

    // With them every request takes the next id and completes through its
    // block event.
    next_id = 40;
    completed.clear();
    blkreplay_next_id_hook = [] { return next_id++; };
    blkreplay_block_event_hook = [](YAVOBH *bh, uint64_t id) {
        completed.push_back(id);
        yavo_bh_schedule(bh);
    };
    ASSERT_EQ(blk_pwrite_zeroes(blk, 0, 4096, 0), 0);
    ASSERT_EQ(blk_pread(blk, 0, 100, got.data()), 0);
    EXPECT_EQ(got.substr(0, 100), std::string(100, '\0'));
    ASSERT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(completed, (std::vector<uint64_t>{40, 41, 42}));
    blkreplay_next_id_hook = nullptr;
    blkreplay_block_event_hook = nullptr;
    blk_unref(blk);

    // The image is required.
    o = ydict_new();
    ydict_put_str(o, "driver", "blkreplay");
    Error *err = nullptr;
    EXPECT_EQ(blk_new_open(nullptr, o, BDRV_O_RDWR, &err), nullptr);
    EXPECT_NE(err, nullptr);
    error_free(err);
    unlink(raw.c_str());
    remove_scratch_dir(dir);
}

}  // namespace
