// Image creation from a file name and an option set: sizes taken from the
// backing image, checks of the backing image, option errors, and no file
// made when creation fails.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "block/img-create.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

// Stands for "no size argument", so the size has to come from the option string or the backing
// image. It is UINT64_MAX and not 0, because 0 is a size a caller may ask for.
const uint64_t NO_SIZE = BDRV_IMG_SIZE_UNSPECIFIED;

// Gives each test its own scratch directory holding a 3 MiB base.qcow2. create() turns the outcome
// into a string, empty on success, so that success and the exact error text are checked by the
// same comparison, and inspect() then reads the result back through the format driver.
class ImgCreateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-imgcreate-XXXXXX", nullptr);
        base_ = path("base.qcow2");
        // The tests pass 1000 bytes, 1 MiB, 2 MiB, 5 MiB and the like, but not 3 MiB, so a length
        // of 3145728 can only have come from this image.
        create_qcow2_image(base_, 3 << 20);
    }
    // Runs after a failed ASSERT as well, so a test may leave its images in the directory.
    void TearDown() override { remove_scratch_dir(dir_); }

    // Joins the names without tidying them: path("./base.qcow2") keeps its "/./", which gives a
    // second spelling of the same file.
    std::string path(const char *name) const { return std::string(dir_) + "/" + name; }

    static bool exists(const std::string &f)
    {
        struct stat st;
        return stat(f.c_str(), &st) == 0;
    }

    // Creates the image quietly; "" or the error with its hint as the
    // user would read them.
    std::string create(const std::string &file, const char *fmt, const char *backing,
                       const char *backing_fmt, const char *options, uint64_t size,
                       int flags = 0)
    {
        Error *err = nullptr;
        // Quiet is fixed to true here; the tests of the "Formatting" line call bdrv_img_create
        // directly.
        bdrv_img_create(file.c_str(), fmt, backing, backing_fmt, options, size, flags, true,
                        &err);
        if (!err) {
            return "";
        }
        // Without what every report has in front (the program name).
        testing::internal::CaptureStderr();
        // A known message shows what stands in front of a report: for "prog: x\n", cutting the
        // last two characters, the "x" and the newline, leaves "prog: ".
        error_report("x");
        std::string prefix = testing::internal::GetCapturedStderr();
        prefix.resize(prefix.size() - 2);
        testing::internal::CaptureStderr();
        error_report_err(err);
        std::string text = testing::internal::GetCapturedStderr();
        // Only the prefix at the very start is cut, so hint lines stay as printed. Text that does
        // not begin with the prefix is returned whole, and the mismatch then shows in the failed
        // comparison.
        return text.compare(0, prefix.size(), prefix) ? text : text.substr(prefix.size());
    }

    // The image opened through its format: length and recorded backing
    // file.
    void inspect(const std::string &file, const char *fmt, int64_t *len, std::string *backing)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", fmt);
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", file.c_str());
        // Without its backing chain the image opens on its own, so both results describe this
        // image alone, and a backing name that leads nowhere would not matter.
        BlockDriverState *bs = bdrv_open(nullptr, o, BDRV_O_NO_BACKING, &error_abort);
        *len = bdrv_getlength(bs);
        *backing = bs->backing_file;
        // The length and the name are taken first, since bs must not be used once this reference
        // is dropped; the name is copied into the caller's string.
        bdrv_unref(bs);
    }

    char *dir_ = nullptr;
    std::string base_;
};

TEST_F(ImgCreateTest, OverlayTakesTheBackingImageSize)
{
    std::string img = path("top.qcow2");
    EXPECT_EQ(create(img, "qcow2", base_.c_str(), "qcow2", nullptr, NO_SIZE), "");
    int64_t len;
    std::string backing;
    inspect(img, "qcow2", &len, &backing);
    EXPECT_EQ(len, 3 << 20);
    EXPECT_EQ(backing, base_);

    // A relative backing name is taken from the new image's directory and
    // recorded as given; a size given wins over the backing image's.
    std::string img2 = path("top2.qcow2");
    EXPECT_EQ(create(img2, "qcow2", "base.qcow2", "qcow2", "cluster_size=4k", 5 << 20), "");
    inspect(img2, "qcow2", &len, &backing);
    // 5242880 bytes, larger than the 3 MiB backing image, so neither a copied nor a capped size
    // would pass.
    EXPECT_EQ(len, 5 << 20);
    EXPECT_EQ(backing, "base.qcow2");

    // The same in the option string.
    std::string img3 = path("top3.qcow2");
    // Both backing arguments are null here, so the name, the format and, through them, the size
    // must all be found by way of the option string.
    EXPECT_EQ(create(img3, "qcow2", nullptr, nullptr, "backing_file=base.qcow2,backing_fmt=qcow2",
                     NO_SIZE),
              "");
    inspect(img3, "qcow2", &len, &backing);
    EXPECT_EQ(len, 3 << 20);
}

// Sizes are rounded up to 512-byte sectors: 1000 bytes need two, hence 1024. "size=0" must give an
// empty file and not count as a missing size.
TEST_F(ImgCreateTest, RawTakesWholeSectorsOfTheSize)
{
    const struct {
        const char *options;
        uint64_t size;
        off_t want;
    } cases[] = {
        {nullptr, 1 << 20, 1 << 20},
        {nullptr, 1000, 1024},
        {"size=2M", NO_SIZE, 2 << 20},
        {"size=0", NO_SIZE, 0},
    };
    for (const auto &c : cases) {
        std::string img = path("disk.raw");
        EXPECT_EQ(create(img, "raw", nullptr, nullptr, c.options, c.size), "") << c.options;
        struct stat st;
        ASSERT_EQ(stat(img.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.want) << (c.options ? c.options : "");
        // The cases share one file name, so each must start without the file for st_size to be the
        // work of its own creation.
        unlink(img.c_str());
    }
}

TEST_F(ImgCreateTest, FailuresLeaveNoFileBehind)
{
    // Declared before the table because the rows keep its c_str() pointer; it must outlive them
    // and stay unchanged.
    std::string missing = path("missing.qcow2");
    const struct {
        const char *fmt, *backing, *backing_fmt, *options;
        uint64_t size;
        int flags;
        // A std::string, since one row builds its text from the name of the missing file.
        std::string error;
    } cases[] = {
        {"vmdk", nullptr, nullptr, nullptr, 1 << 20, 0, "Unknown file format 'vmdk'\n"},
        {"qcow2", missing.c_str(), "qcow2", nullptr, 1 << 20, 0,
         "Could not open '" + missing + "': No such file or directory\nCould not open backing image.\n"},
        {"qcow2", base_.c_str(), nullptr, nullptr, 1 << 20, 0,
         "Backing file specified without backing format\nDetected format of qcow2.\n"},
        // Not opened to check it: its format must be given all the same.
        {"qcow2", missing.c_str(), nullptr, nullptr, 1 << 20, BDRV_O_NO_BACKING,
         "Backing file specified without backing format\n"},
        {"qcow2", "", "qcow2", nullptr, 1 << 20, 0, "Expected backing file name, got empty string\n"},
        {"qcow2", nullptr, nullptr, nullptr, NO_SIZE, 0, "Image creation needs a size parameter\n"},
        {"qcow2", nullptr, nullptr, "size=1M", 1 << 20, 0,
         "The image size must be specified only once\n"},
        {"qcow2", nullptr, nullptr, "bogus=1", 1 << 20, 0, "Invalid parameter 'bogus'\n"},
        {"qcow2", nullptr, nullptr, "cluster_size=big", 1 << 20, 0,
         "Parameter 'cluster_size' expects a non-negative number below 2^64\n"
         "Optional suffix k, M, G, T, P or E means kilo-, mega-, giga-, tera-, peta-\n"
         "and exabytes, respectively.\n"},
        {"raw", base_.c_str(), nullptr, nullptr, 1 << 20, 0,
         "Backing file not supported for file format 'raw'\n"},
        {"raw", nullptr, "qcow2", nullptr, 1 << 20, 0,
         "Backing file format not supported for file format 'raw'\n"},
        {"null-co", nullptr, nullptr, nullptr, 1 << 20, 0,
         "Format driver 'null-co' does not support image creation\n"},
        // The format refuses only once its file exists: it goes again.
        {"qcow2", nullptr, nullptr, "cluster_size=1000", 1 << 20, 0,
         "Cluster size must be a power of two between 512 and 2048k\n"},
        {"qcow2", nullptr, nullptr, "compat=0.10,lazy_refcounts=on", 1 << 20, 0,
         "Lazy refcounts only supported with compatibility level 1.1 and above (use version=v3 "
         "or greater)\n"},
        {"qcow2", nullptr, nullptr, "cluster_size=512,size=1P", NO_SIZE, 0,
         "The image size is too large for file format 'qcow2' (try using a larger cluster "
         "size)\n"},
        {"qcow2", nullptr, nullptr, "keep_data_file=on", 1 << 20, 0,
         "Must not use 'keep_data_file=on' without 'data_file'\n"},
    };
    // The rows share this name, so a file left by one row can make later rows fail too; look at
    // the first failure.
    std::string img = path("new.qcow2");
    for (const auto &c : cases) {
        EXPECT_EQ(create(img, c.fmt, c.backing, c.backing_fmt, c.options, c.size, c.flags), c.error)
            << c.fmt << " " << (c.options ? c.options : "");
        EXPECT_FALSE(exists(img)) << c.error;
    }
    // Trying to open the missing backing image must not have created it.
    EXPECT_FALSE(exists(missing));

    // A protocol without creation, and one there is none of.
    EXPECT_EQ(create("host_device:" + img, "raw", nullptr, nullptr, nullptr, 1 << 20),
              "Protocol driver 'host_device' does not support image creation\n");
    // The part before the colon selects the protocol. The check below uses the plain path, to show
    // that the prefix was not just dropped and the file made anyway.
    EXPECT_EQ(create("nosuch:" + img, "raw", nullptr, nullptr, nullptr, 1 << 20),
              "Unknown protocol 'nosuch'\n");
    EXPECT_FALSE(exists(img));
}

TEST_F(ImgCreateTest, TheBackingImageIsNeverTheNewImage)
{
    // Under its own name or another one, the backing image is not emptied.
    std::string before = read_file_bytes(base_);
    // The relative name is taken from the new image's directory, so it and the third name both
    // lead to "<dir>/./base.qcow2". Comparing the names as plain text would miss that this is the
    // file being created.
    for (const std::string &name : {base_, std::string("./base.qcow2"), path("./base.qcow2")}) {
        EXPECT_EQ(create(base_, "qcow2", name.c_str(), "qcow2", nullptr, 1 << 20),
                  "Error: Trying to create an image with the same filename as the backing file\n")
            << name;
    }
    // Compares the whole contents, as a rewritten image could have the same length.
    EXPECT_EQ(read_file_bytes(base_), before);
}

// The counterpart of removing files after a failure: a file that was there before must survive.
// The option has to be refused before the file is opened for creation, as its contents could not
// be brought back afterwards.
TEST_F(ImgCreateTest, AFailedCheckLeavesAnExistingFileAlone)
{
    std::string img = path("data.raw");
    ASSERT_TRUE(g_file_set_contents(img.c_str(), "user data", -1, nullptr));
    EXPECT_EQ(create(img, "qcow2", nullptr, nullptr, "bogus=1", 1 << 20),
              "Invalid parameter 'bogus'\n");
    EXPECT_EQ(read_file_bytes(img), "user data");
}

TEST_F(ImgCreateTest, PrintsWhatItFormatsUnlessQuiet)
{
    std::string img = path("p.raw");
    // Each capture ends with its GetCapturedStdout, and only one can be active at a time, so every
    // call below starts its own.
    testing::internal::CaptureStdout();
    bdrv_img_create(img.c_str(), "raw", nullptr, nullptr, nullptr, 1 << 20, 0, false,
                    &error_abort);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Formatting '" + img + "', fmt=raw size=1048576\n");

    std::string q = path("p.qcow2");
    testing::internal::CaptureStdout();
    // Only lazy_refcounts and the size are given; the other values in the expected line are
    // defaults. Changing a default, or adding an option that has one, can therefore change this
    // text.
    bdrv_img_create(q.c_str(), "qcow2", nullptr, nullptr, "lazy_refcounts=on", 1 << 20, 0, false,
                    &error_abort);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Formatting '" + q +
                  "', fmt=qcow2 cluster_size=65536 extended_l2=off compression_type=zlib "
                  "size=1048576 lazy_refcounts=on refcount_bits=16\n");

    testing::internal::CaptureStdout();
    bdrv_img_create(path("quiet.raw").c_str(), "raw", nullptr, nullptr, nullptr, 512, 0, true,
                    &error_abort);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ImgCreateTest, Qcow2OptionsReachTheImage)
{
    std::string img = path("opts.qcow2");
    EXPECT_EQ(create(img, "qcow2", nullptr, nullptr, "compat=0.10,cluster_size=4k", 1000), "");
    std::string head = read_file_bytes(img);
    // Stops the test here if the file is too short for the bytes read below.
    ASSERT_GE(head.size(), 104u);
    // The header stores its numbers big-endian, so the last byte of each four-byte field holds a
    // small value: byte 7 for the version and byte 23 for the cluster bits, where 1 << 12 is 4096.
    EXPECT_EQ(head[7], 2);    // version 2
    EXPECT_EQ(head[23], 12);  // 4 KiB clusters
    int64_t len;
    std::string backing;
    inspect(img, "qcow2", &len, &backing);
    EXPECT_EQ(len, 1024);  // whole sectors
}

}  // namespace

namespace {

TEST_F(ImgCreateTest, ExternalDataFilesAreMadeOrKept)
{
    std::string img = path("ext.qcow2"), data = path("ext.data");
    std::string opts = "data_file=" + data;
    EXPECT_EQ(create(img, "qcow2", nullptr, nullptr, opts.c_str(), 1 << 20), "");
    EXPECT_TRUE(exists(img));
    EXPECT_TRUE(exists(data));
    // Both files are removed so that the next checks for their absence speak of the failed
    // creation alone.
    unlink(img.c_str());
    unlink(data.c_str());

    // The image refuses: both files it made go again.
    opts = "data_file=" + data + ",cluster_size=1000";
    // Only the failure matters here; the message for this cluster size is checked in
    // FailuresLeaveNoFileBehind.
    EXPECT_NE(create(img, "qcow2", nullptr, nullptr, opts.c_str(), 1 << 20), "");
    EXPECT_FALSE(exists(img));
    EXPECT_FALSE(exists(data));

    // A data file the user keeps is neither overwritten nor deleted.
    ASSERT_TRUE(g_file_set_contents(data.c_str(), "guest disk", -1, nullptr));
    opts = "data_file=" + data + ",keep_data_file=on";
    EXPECT_EQ(create(img, "qcow2", nullptr, nullptr, opts.c_str(), 1 << 20),
              "'keep_data_file=on' requires 'preallocation=metadata' or 'data_file_raw=on', or "
              "the file contents will not be visible\n");
    // The new image must be gone while the data file stays, so cleaning up has to tell a file it
    // made from one it was told to keep.
    EXPECT_FALSE(exists(img));
    EXPECT_EQ(read_file_bytes(data), "guest disk");
    // data_file_raw=on meets the condition named in the error above, so the same kept file is now
    // accepted.
    opts = "data_file=" + data + ",keep_data_file=on,data_file_raw=on";
    EXPECT_EQ(create(img, "qcow2", nullptr, nullptr, opts.c_str(), 1 << 20), "");
    // "guest disk" is 10 bytes long; comparing just those allows the file to have grown towards
    // the 1 MiB image size.
    EXPECT_EQ(read_file_bytes(data).substr(0, 10), "guest disk");
}

}  // namespace
