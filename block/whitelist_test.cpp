// The format whitelist: which drivers may be opened (read-write, or only
// read-only) and which formats the registry lists.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

// Checks the format whitelist through both of its effects: which drivers bdrv_open accepts and
// which names the registry lists. The fixture gives each test a scratch directory holding a qcow2
// image, and open_image turns an attempt to open it into an error text that can be compared. Once
// the whitelist is in force it stays so for the process, while the lists can be replaced. Tests
// therefore set their own lists, and teardown clears them.
std::vector<std::string> formats(bool read_only)
{
    std::vector<std::string> names;
    bdrv_iterate_format(
        [](void *opaque, const char *name) {
            ((std::vector<std::string> *)opaque)->push_back(name);
        },
        &names, read_only);
    return names;
}

class WhitelistTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-wl-XXXXXX", nullptr);
        img_ = std::string(dir_) + "/disk.qcow2";
        create_qcow2_image(img_, 1 << 20);
    }
    void TearDown() override
    {
        // The lists outlive the fixture and the whitelist cannot be switched off again, so lists
        // left behind would restrict the drivers of later tests.
        bdrv_set_format_whitelist_for_test(nullptr, nullptr);
        remove_scratch_dir(dir_);
    }

    // Opens the image as qcow2 over a file node; the error text, or ""
    // and *read_only set when it opened.
    std::string open_image(bool read_write, bool auto_read_only, bool *read_only = nullptr)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        // Dotted keys set options of the "file" child, so one flat dictionary describes both the
        // format node and the file node under it.
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", img_.c_str());
        if (auto_read_only) {
            ydict_put_str(o, "auto-read-only", "on");
        }
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, o, read_write ? BDRV_O_RDWR : 0, &err);
        if (!bs) {
            // The text is copied before error_free, because it belongs to the error object.
            std::string msg = error_get_pretty(err);
            error_free(err);
            return msg;
        }
        // Written only after a successful open; on failure the caller's variable keeps its old
        // value.
        if (read_only) {
            *read_only = bdrv_is_read_only(bs);
        }
        bdrv_unref(bs);
        return "";
    }

    char *dir_ = nullptr;
    std::string img_;
};

TEST_F(WhitelistTest, EveryFormatListedOnceInByteOrderWithoutLists)
{
    bdrv_init_with_whitelist();
    std::vector<std::string> rw = formats(false);
    EXPECT_EQ(rw, formats(true));
    for (size_t i = 1; i < rw.size(); i++) {
        // Strictly rising neighbours prove the byte order and the absence of duplicates in one
        // pass.
        EXPECT_LT(rw[i - 1], rw[i]);
    }
    for (const char *want : {"file", "host_device", "null-co", "qcow2", "raw"}) {
        EXPECT_NE(std::find(rw.begin(), rw.end(), want), rw.end()) << want;
    }
    // Empty lists allow everything, read-write included.
    bool ro = true;
    // The flag starts as true, so finding it false afterwards shows that the open really reported
    // a writable node.
    EXPECT_EQ(open_image(true, false, &ro), "");
    EXPECT_FALSE(ro);
}

TEST_F(WhitelistTest, ListsDecideWhatOpensAndWhatIsListed)
{
    static const char *const rw_list[] = {"raw", "file", nullptr};
    static const char *const ro_list[] = {"qcow2", nullptr};
    bdrv_set_format_whitelist_for_test(rw_list, ro_list);

    // Lists only count once the whitelist is in force (it stays in force
    // for the process once on: an earlier test in the same run may have
    // turned it on).
    if (!bdrv_uses_whitelist()) {
        // Equal counts show the lists being ignored: in force, they would give two names for
        // read-write and three for read-only.
        EXPECT_EQ(formats(false).size(), formats(true).size());
        EXPECT_EQ(open_image(true, false), "");
    }

    bdrv_init_with_whitelist();
    // The result follows name order, not list order: "raw" stands first in rw_list but comes
    // second here.
    EXPECT_EQ(formats(false), (std::vector<std::string>{"file", "raw"}));
    // Asking for read-only formats returns both lists merged, since a driver allowed read-write
    // may also be opened read-only.
    EXPECT_EQ(formats(true), (std::vector<std::string>{"file", "qcow2", "raw"}));

    const struct {
        bool read_write, auto_read_only;
        // An empty text means that the open must succeed; read_only is compared only in that case.
        const char *error;
        bool read_only;
    } cases[] = {
        {true, false, "Driver 'qcow2' can only be used for read-only devices", false},
        {false, false, "", true},
        // A node that may fall back to read-only does so.
        {true, true, "", true},
    };
    for (const auto &c : cases) {
        bool ro = false;
        EXPECT_EQ(open_image(c.read_write, c.auto_read_only, &ro), c.error)
            << c.read_write << c.auto_read_only;
        if (!*c.error) {
            EXPECT_EQ(ro, c.read_only);
        }
    }

    // Falling back to read-only leaves no room for copy-on-read.
    {
        // The options are built by hand because open_image has no way to pass the copy-on-read
        // flag.
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", img_.c_str());
        ydict_put_str(o, "auto-read-only", "on");
        Error *err = nullptr;
        EXPECT_EQ(bdrv_open(nullptr, o, BDRV_O_RDWR | BDRV_O_COPY_ON_READ, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), "Can't use copy-on-read on read-only device");
        error_free(err);
    }

    // A driver on neither list opens in no mode.
    for (int flags : {0, (int)BDRV_O_RDWR}) {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "null-co");
        Error *err = nullptr;
        EXPECT_EQ(bdrv_open(nullptr, o, flags, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), "Driver 'null-co' is not whitelisted");
        error_free(err);
    }
}

TEST_F(WhitelistTest, CreationJobNeedsReadWriteWhitelisting)
{
    // With qcow2 on the read-only list alone, opening an image would be allowed, but creating one
    // writes to it and must be refused.
    static const char *const rw_list[] = {"file", nullptr};
    static const char *const ro_list[] = {"qcow2", nullptr};
    bdrv_set_format_whitelist_for_test(rw_list, ro_list);
    bdrv_init_with_whitelist();
    // No node named "nofile" is set up here, so the expected message also shows that the whitelist
    // is consulted before a missing file is reported.
    YObject *obj = yobject_from_json(
        "{\"driver\": \"qcow2\", \"file\": \"nofile\", \"size\": 1048576}", &error_abort);
    Visitor *v = yobject_input_visitor_new(obj);
    BlockdevCreateOptions *opts = nullptr;
    visit_type_BlockdevCreateOptions(v, nullptr, &opts, &error_abort);
    visit_free(v);
    yobject_unref(obj);
    Error *err = nullptr;
    ymp_blockdev_create("job0", opts, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Driver is not whitelisted");
    error_free(err);
    // The options still belong to the test after the refused command, so they are freed here.
    yapi_free_BlockdevCreateOptions(opts);
}

}  // namespace
