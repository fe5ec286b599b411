// Snapshot mode: the image is opened read-only below a temporary qcow2
// overlay made in the host's temporary directory, which is deleted when
// the overlay closes or when it could not be made.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

// Opens images in snapshot mode and checks both the overlay's properties and that its temporary
// file is gone afterwards. One test runs a raw file through three read-only settings, inspects the
// flags, size and backing node, then releases the overlay and looks for the file on the host. The
// other makes overlay creation fail and, having no node to ask, takes the temporary path from the
// error text.
class SnapshotModeTest : public ScratchImageTest {
protected:
    SnapshotModeTest() : ScratchImageTest("orvik-snapmode-XXXXXX") {}
};

TEST_F(SnapshotModeTest, OverlayIsAQcow2ImageThatGoesWithIt)
{
    const int64_t size = 3 << 20;
    std::string raw = std::string(dir_) + "/disk.raw";
    int fd = open(raw.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);

    // The overlay follows the option, while the image below it is expected to be read-only in each
    // case, even with the option off or absent.
    const struct {
        const char *read_only;  // null: not given
        bool overlay_read_only;
    } cases[] = {{nullptr, false}, {"off", false}, {"on", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.read_only ? c.read_only : "absent");
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "raw");
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", raw.c_str());
        ydict_put_str(o, "discard", "unmap");
        if (c.read_only) {
            ydict_put_str(o, "read-only", c.read_only);
        }
        BlockDriverState *overlay =
            bdrv_open(nullptr, o, BDRV_O_RDWR | BDRV_O_SNAPSHOT, &error_abort);
        ASSERT_TRUE(overlay);
        EXPECT_STREQ(bdrv_get_format_name(overlay), "qcow2");
        EXPECT_EQ(bdrv_getlength(overlay), size);
        EXPECT_EQ(bdrv_is_read_only(overlay), c.overlay_read_only);
        const int flags = overlay->open_flags;
        EXPECT_TRUE(flags & BDRV_O_TEMPORARY);
        EXPECT_TRUE(flags & BDRV_O_NO_FLUSH);
        EXPECT_TRUE(flags & BDRV_O_UNMAP);
        EXPECT_FALSE(flags & (BDRV_O_SNAPSHOT | BDRV_O_NOCACHE));

        // A qcow2 image as the driver's creation options make it by default.
        BlockDriverInfo bdi = {};
        ASSERT_EQ(overlay->drv->bdrv_get_info(overlay, &bdi), 0);
        EXPECT_EQ(bdi.cluster_size, 65536);

        BlockDriverState *image = bdrv_backing_bs(overlay);
        ASSERT_TRUE(image);
        EXPECT_TRUE(bdrv_is_read_only(image));
        EXPECT_TRUE(image->open_flags & BDRV_O_UNMAP);
        EXPECT_EQ(bdrv_parent_count(image), 1);

        // Copied into a string because the path is still needed after the overlay, and the node
        // that owns the name, have been released.
        std::string tmp = bdrv_file_bs(overlay)->filename;
        g_autofree char *dirname = g_path_get_dirname(tmp.c_str());
        g_autofree char *basename = g_path_get_basename(tmp.c_str());
        EXPECT_STREQ(dirname, g_get_tmp_dir());
        EXPECT_TRUE(g_str_has_prefix(basename, "vl.")) << basename;
        // Three characters of "vl." plus six more give nine.
        EXPECT_EQ(strlen(basename), 9u) << basename;
        struct stat st;
        EXPECT_EQ(stat(tmp.c_str(), &st), 0);

        bdrv_unref(overlay);
        EXPECT_NE(stat(tmp.c_str(), &st), 0);
        EXPECT_EQ(errno, ENOENT);
    }
}

// An image too large for a qcow2 overlay: the open fails with the
// creation error and leaves neither the temporary file nor the node.
TEST_F(SnapshotModeTest, FailedCreationLeavesNothingBehind)
{
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "null-co");
    ydict_put_str(o, "node-name", "huge");
    // 2^62 bytes is 4 EiB. The null driver needs no storage for it, so the image itself opens and
    // the failure comes from making the overlay.
    ydict_put_int(o, "size", INT64_C(1) << 62);
    Error *err = nullptr;
    EXPECT_FALSE(bdrv_open(nullptr, o, BDRV_O_RDWR | BDRV_O_SNAPSHOT, &err));
    ASSERT_TRUE(err);
    std::string msg = error_get_pretty(err);
    error_free(err);
    const std::string lead = "Could not create temporary overlay '";
    ASSERT_EQ(msg.compare(0, lead.size(), lead), 0) << msg;
    // The path is quoted in the message, so it runs from the end of the lead to the next quote,
    // colon and space; the reason for the failure follows.
    size_t end = msg.find("': ", lead.size());
    ASSERT_NE(end, std::string::npos) << msg;
    std::string tmp = msg.substr(lead.size(), end - lead.size());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(tmp.rfind(std::string(g_get_tmp_dir()) + "/vl.", 0), 0u) << tmp;
    struct stat st;
    EXPECT_NE(stat(tmp.c_str(), &st), 0) << tmp;
    EXPECT_FALSE(bdrv_find_node("huge"));
}

}  // namespace
