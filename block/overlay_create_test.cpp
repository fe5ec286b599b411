// Overlay images made by the snapshot commands never overwrite the image
// they are made for.
#include <sys/stat.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block.h"
#include "block/block_test_helpers.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"

#include "system/engine_test_util.h"

namespace {

const char *const kOk = R"({"return": {}})";

std::string err(const std::string &desc)
{
    return R"({"error": {"class": "GenericError", "desc": ")" + desc + "\"}}";
}

std::string snapshot_sync(const std::string &file)
{
    return R"({"execute": "blockdev-snapshot-sync", "arguments": {"device": "drive0", "snapshot-file": ")" +
           file + R"(", "format": "qcow2"}})";
}

TEST(OverlayCreate, RefusesToOverwriteTheImageItself)
{
    test_main_ctx();
    bdrv_init();
    char *dir = g_dir_make_tmp("orvik-overlay-XXXXXX", nullptr);
    std::string base = std::string(dir) + "/base.raw";
    ASSERT_EQ(bdrv_create_file(base.c_str(), 1 << 20, &error_abort), 0);
    std::string mid = std::string(dir) + "/mid.qcow2";
    YDict *extra = ydict_new();
    ydict_put_str(extra, "backing-file", base.c_str());
    ydict_put_str(extra, "backing-fmt", "raw");
    create_qcow2_image(mid, 1 << 20, extra);
    const std::string same = "Error: Trying to create an image with the same filename as the "
                             "backing file";
    engine_expect_exchanges(
        {"-machine", "none", "-nodefaults", "-nic", "none", "-S", "-ymp", "stdio", "-drive",
         "if=none,id=drive0,format=qcow2,file=" + mid},
        {
            {R"({"execute": "ymp_capabilities"})", kOk},
            {snapshot_sync(mid), err(same)},
            // Nor an image further down the chain.
            {snapshot_sync(base), err(same)},
            // The same file by another name.
            {snapshot_sync(std::string(dir) + "/./base.raw"), err(same)},
            // A format without backing files cannot be an overlay; no
            // file is made for it.
            {R"({"execute": "blockdev-snapshot-sync", "arguments": {"device": "drive0", "snapshot-file": ")" +
                 std::string(dir) + R"(/top.raw", "format": "raw"}})",
             err("Backing file not supported for file format 'raw'")},
            {snapshot_sync(std::string(dir) + "/top.qcow2"), kOk},
            {R"({"execute": "quit"})", kOk},
        });
    struct stat st;
    ASSERT_EQ(stat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    EXPECT_FALSE(g_file_test((std::string(dir) + "/top.raw").c_str(), G_FILE_TEST_EXISTS));
    // The middle image still names its own backing file.
    EXPECT_NE(read_file_bytes(mid).find(base), std::string::npos);
    remove_scratch_dir(dir);
}

}  // namespace
