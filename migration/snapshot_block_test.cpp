// Machine snapshots stored in a qcow2 image, driven as users drive them: an
// engine with a pattern in guest RAM saves a snapshot into the image, a
// second engine restores it and reads the RAM back with pmemsave, then
// deletes it; the image is checked after each step.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block.h"
#include "block/snapshot.h"
#include "io/channel.h"
#include "migration/snapshot.h"
#include "util/module.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

#include "migration/snapshot_test_util.h"
#include "system/engine_test_util.h"

namespace {

// The loader device writes the pattern at this address and pmemsave reads it back from there. At 1
// MiB, the 64 KiB of pattern (16 pages of 4096 bytes) lie well inside the 16M of guest RAM.
const uint64_t kBlobAddr = 0x100000;
const size_t kBlobSize = 64 * 1024;

// A failed assertion returns from this helper only; the test that called it carries on with the
// failure recorded.
void write_file(const std::string &path, const std::string &data)
{
    // The length is passed explicitly because the data may contain zero bytes, as the pattern and
    // the blanked pages do.
    ASSERT_TRUE(g_file_set_contents(path.c_str(), data.data(), (gssize)data.size(), nullptr));
}

// Each request ends in a newline, so requests can be joined with + into one input text and are
// taken in that order.
std::string hmp(const std::string &line) { return engine_hmp_request(line) + "\n"; }

std::string pmemsave(const std::string &file)
{
    return "{\"execute\": \"pmemsave\", \"arguments\": {\"val\": " + std::to_string(kBlobAddr) +
           ", \"size\": " + std::to_string(kBlobSize) + ", \"filename\": \"" + file + "\"}}\n";
}

// Runs an empty paused machine with the machine protocol on its standard
// streams, the whole INPUT given at once; its standard output once it has
// ended.
std::string run_engine(const std::string &, const std::vector<std::string> &extra, const std::string &input,
                       int *status)
{
    // With -S the machine stays paused, so no guest code alters the RAM between the commands. The
    // extra options are appended after the common ones.
    std::vector<std::string> args = {"-machine", "none", "-m", "16M", "-nodefaults", "-S", "-ymp", "stdio"};
    args.insert(args.end(), extra.begin(), extra.end());
    return engine_run_batch(args, input, status);
}

// Each test gets its own directory with a fresh qcow2 image and the pattern file. The engines open
// the image only while they run, and this process inspects it between runs.
class SnapshotBlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        char *d = g_dir_make_tmp("orvik-snapblk-XXXXXX", nullptr);
        ASSERT_NE(d, nullptr);
        dir_ = d;
        g_free(d);
        image_ = dir_ + "/disk.qcow2";
        snapshot_test_create_qcow2(image_, "snap-new-file");
        blob_.resize(kBlobSize);
        // The multiplier makes neighbouring bytes differ, and the shifted term adds 1 every 512
        // bytes so that pages differ too: byte 0 is 1, byte 1 is 8, and byte 4096 is 0 + 8 + 1 =
        // 9. A page restored to the wrong place would therefore show in the comparison.
        for (size_t i = 0; i < blob_.size(); i++) {
            blob_[i] = (char)(i * 7 + (i >> 9) + 1);
        }
        write_file(dir_ + "/blob", blob_);
    }

    void TearDown() override
    {
        g_autoptr(GDir) d = g_dir_open(dir_.c_str(), 0, nullptr);
        const char *name;
        // The files are removed one by one without descending, so tests must not create
        // subdirectories here. If the directory cannot be opened, d is null and the loop is
        // skipped.
        while (d && (name = g_dir_read_name(d))) {
            unlink((dir_ + "/" + name).c_str());
        }
        rmdir(dir_.c_str());
    }

    std::string add_disk() const
    {
        return "{\"execute\": \"blockdev-add\", \"arguments\": {\"driver\": \"qcow2\", \"node-name\": "
               "\"disk0\", \"file\": {\"driver\": \"file\", \"filename\": \"" +
               image_ + "\"}}}\n";
    }

    std::vector<std::string> loader() const { return {"-device", "loader,file=" + dir_ + "/blob,addr=" + std::to_string(kBlobAddr)}; }

    // The image's snapshots, and whether it checks clean.
    std::vector<InternalSnapshotInfo> inspect(bool *clean)
    {
        BdrvCheckResult r;
        std::vector<InternalSnapshotInfo> v = snapshot_test_inspect(image_, &r);
        *clean = r.corruptions == 0 && r.leaks == 0 && r.check_errors == 0;
        return v;
    }

    // The capabilities command goes first, then the disk is added under the node name disk0, which
    // the yavo-io lines rely on.
    std::string start() const { return "{\"execute\": \"ymp_capabilities\"}\n" + add_disk(); }

    std::string dir_, image_, blob_;
};

// The first engine writes 0x11 to the disk and saves; the second starts with other contents in RAM
// and on the disk, so finding the old ones again proves that the load restored both.
TEST_F(SnapshotBlock, SavevmLoadvmDelvmRoundTripThroughTheImage)
{
    int status = -1;
    std::string out = run_engine(dir_, loader(), start() + hmp("yavo-io disk0 \"write -P 0x11 0 4k\"") +
                                                     hmp("savevm s1") + pmemsave(dir_ + "/saved") +
                                                     "{\"execute\": \"quit\"}\n",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("\"error\""), std::string::npos) << out;
    // The dump is taken after savevm, so it shows that saving left the guest RAM intact.
    EXPECT_EQ(snapshot_test_read_file(dir_ + "/saved"), blob_);

    bool clean = false;
    std::vector<InternalSnapshotInfo> sn = inspect(&clean);
    EXPECT_TRUE(clean);
    ASSERT_EQ(sn.size(), 1u);
    EXPECT_STREQ(sn[0].name, "s1");
    // The state has to be larger than the 64 KiB pattern, since it carries those pages and the
    // rest of the machine state.
    EXPECT_GT(sn[0].vm_state_size, (uint64_t)kBlobSize);

    // A fresh engine without the pattern gets it back from the snapshot.
    // The disk is reverted with it.
    out = run_engine(dir_, {},
                     start() + hmp("yavo-io disk0 \"write -P 0x22 0 4k\"") + pmemsave(dir_ + "/before") +
                         hmp("loadvm s1") + pmemsave(dir_ + "/after") + hmp("yavo-io disk0 \"read -P 0x11 0 4k\"") +
                         hmp("loadvm nosuch") + hmp("delvm s1") + "{\"execute\": \"quit\"}\n",
                     &status);
    EXPECT_EQ(status, 0) << out;
    // All zeros before the load shows that the second engine did not get the pattern from anywhere
    // else.
    EXPECT_EQ(snapshot_test_read_file(dir_ + "/before"), std::string(kBlobSize, '\0'));
    EXPECT_EQ(snapshot_test_read_file(dir_ + "/after"), blob_) << out;
    EXPECT_NE(out.find("Snapshot 'nosuch' does not exist in one or more devices"), std::string::npos) << out;
    // This line shows only that the read took place; the check after it shows that the bytes
    // matched 0x11.
    EXPECT_NE(out.find("read 4096/4096 bytes at offset 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;

    sn = inspect(&clean);
    EXPECT_TRUE(clean);
    EXPECT_EQ(sn.size(), 0u);
}

TEST_F(SnapshotBlock, LoadvmOptionRestoresAtStartUp)
{
    int status = -1;
    std::string out = run_engine(dir_, loader(), start() + hmp("savevm s1") + "{\"execute\": \"quit\"}\n", &status);
    ASSERT_EQ(status, 0) << out;

    // The disk is given on the command line because -loadvm acts during start-up, before a
    // blockdev-add from the input could be carried out.
    std::string blockdev = "driver=qcow2,node-name=disk0,file.driver=file,file.filename=" + image_;
    out = run_engine(dir_, {"-blockdev", blockdev, "-loadvm", "s1"},
                     "{\"execute\": \"ymp_capabilities\"}\n" + pmemsave(dir_ + "/after") +
                         "{\"execute\": \"query-status\"}\n{\"execute\": \"quit\"}\n",
                     &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(snapshot_test_read_file(dir_ + "/after"), blob_) << out;
    // -S keeps the machine in its state before start-up.
    EXPECT_NE(out.find("\"prelaunch\""), std::string::npos) << out;

    // A missing snapshot ends the start-up with the error.
    out = run_engine(dir_, {"-blockdev", blockdev, "-loadvm", "nosuch"}, "{\"execute\": \"quit\"}\n", &status);
    // The input still holds a quit, so an engine that started in spite of the missing snapshot
    // would end with status 0 and fail here rather than wait for more commands.
    EXPECT_NE(status, 0);
}

TEST_F(SnapshotBlock, SavevmWithoutANameUsesTheDateAndOverwritesByName)
{
    int status = -1;
    // Three saves leave two snapshots: the unnamed one, and a single s1, because the second savevm
    // s1 replaces the first.
    std::string out = run_engine(dir_, loader(), start() + hmp("savevm") + hmp("savevm s1") + hmp("savevm s1") +
                                                     "{\"execute\": \"quit\"}\n",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    bool clean = false;
    std::vector<InternalSnapshotInfo> sn = inspect(&clean);
    EXPECT_TRUE(clean);
    ASSERT_EQ(sn.size(), 2u) << out;
    // The dated snapshot was taken first and so is listed first. The pattern is anchored at both
    // ends, so the name must be exactly "vm-" and 14 digits.
    EXPECT_TRUE(g_regex_match_simple("^vm-[0-9]{14}$", sn[0].name, (GRegexCompileFlags)0, (GRegexMatchFlags)0))
        << sn[0].name;
    EXPECT_STREQ(sn[1].name, "s1");
}

TEST_F(SnapshotBlock, RefusalsCarryTheBlockLayersMessages)
{
    // Without any disk there is nowhere to keep the machine state.
    int status = -1;
    std::string out = run_engine(dir_, {}, "{\"execute\": \"ymp_capabilities\"}\n" + hmp("savevm s1") +
                                               "{\"execute\": \"quit\"}\n",
                                 &status);
    // A refused monitor command does not end the engine, so the exit status stays 0 and the
    // refusal is looked for in the output.
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("no block device can store vmstate for snapshot"), std::string::npos) << out;

    // This time there is a disk, but it has no snapshots, so the load is refused because of the
    // name and not for want of a device.
    out = run_engine(dir_, {}, start() + hmp("loadvm s1") + hmp("delvm nosuch") + "{\"execute\": \"quit\"}\n", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("Snapshot 's1' does not exist in one or more devices"), std::string::npos) << out;
    bool clean = false;
    EXPECT_EQ(inspect(&clean).size(), 0u);
    EXPECT_TRUE(clean);
}

}  // namespace

namespace {

// The saved-state channel on its own, over a node opened in this process.
class BlockChannelTest : public SnapshotBlock {
protected:
    void SetUp() override
    {
        // The base set-up comes first because it creates the image that is opened below.
        SnapshotBlock::SetUp();
        // The channel is an object, so the object types have to be registered before one is
        // created in this process.
        module_call_init(MODULE_INIT_YOM);
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", image_.c_str());
        bs_ = bdrv_open(nullptr, o, BDRV_O_RDWR, &error_abort);
    }
    void TearDown() override
    {
        // The node is let go before the base class deletes the image file.
        bdrv_unref(bs_);
        SnapshotBlock::TearDown();
    }
    BlockDriverState *bs_ = nullptr;
};

TEST_F(BlockChannelTest, ReadsAndWritesTheSavedStateAreaAtItsOffset)
{
    IoChannel *ioc = yio_channel_block_new(bs_);
    EXPECT_TRUE(yio_channel_has_feature(ioc, YIO_CHANNEL_FEATURE_SEEKABLE));
    std::string a(5000, 'a'), b(3000, 'b');
    // The two buffers go out in a single call at offset 0 and must land back to back: 5000 bytes
    // of a, then 3000 of b. The offset ends at 8000.
    struct iovec w[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    EXPECT_EQ(yio_channel_writev(ioc, w, 2, &error_abort), 8000);

    // Positioned I/O leaves the offset alone.
    std::string c(100, 'c');
    // This write covers 10000 to 10099 and leaves 8000 to 9999 unwritten, which the reads below
    // make use of.
    EXPECT_EQ(yio_channel_pwrite_all(ioc, c.data(), c.size(), 10000, &error_abort), 0);
    EXPECT_EQ(yio_channel_io_seek(ioc, 0, SEEK_CUR, &error_abort), 8000);

    EXPECT_EQ(yio_channel_io_seek(ioc, 4096, SEEK_SET, &error_abort), 4096);
    // Reading 4000 bytes from 4096 ends at 8096. That gives 904 bytes of a, 3000 of b and 96 from
    // the unwritten gap, so the read crosses both boundaries.
    std::string got(4000, '\0');
    EXPECT_EQ(yio_channel_read_all(ioc, got.data(), got.size(), &error_abort), 0);
    // Past what was written the area reads as zeros.
    EXPECT_EQ(got, (a + b).substr(4096) + std::string(96, '\0'));
    EXPECT_EQ(yio_channel_io_seek(ioc, 0, SEEK_CUR, &error_abort), 8096);
    // The buffer is blanked first, so stale contents cannot pass for the positioned data.
    got.assign(100, '\0');
    EXPECT_EQ(yio_channel_pread_all(ioc, got.data(), got.size(), 10000, &error_abort), 0);
    EXPECT_EQ(got, c);

    Error *err = nullptr;
    EXPECT_EQ(yio_channel_io_seek(ioc, 0, SEEK_END, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Size of VMstate region is unknown");
    error_free(err);
    // The pointer is set back to null after the free because the next failing call needs an empty
    // error to fill.
    err = nullptr;
    EXPECT_FALSE(yio_channel_set_blocking(ioc, false, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Non-blocking mode not supported for block devices");
    error_free(err);
    EXPECT_TRUE(yio_channel_set_blocking(ioc, true, &error_abort));

    // The channel holds a reference on the node until it is closed, so it is closed and released
    // here, before the fixture drops its own.
    EXPECT_EQ(yio_channel_close(ioc, &error_abort), 0);
    object_unref(OBJECT(ioc));
}

}  // namespace

namespace {

// With RAM at fixed offsets the snapshot holds only the pages with
// contents: loading it over live memory clears the others, whether the
// guest ran or was paused.
TEST_F(SnapshotBlock, MappedRamSnapshotClearsPagesItDoesNotHold)
{
    std::string with_zero = blob_;
    // Pages 1 and 2 of the pattern, bytes 4096 to 12287, become zero; the other 14 pages keep
    // their contents.
    memset(&with_zero[4096], 0, 2 * 4096);
    write_file(dir_ + "/blob", with_zero);
    const std::string caps = "{\"execute\": \"migrate-set-capabilities\", \"arguments\": {\"capabilities\": "
                             "[{\"capability\": \"mapped-ram\", \"state\": true}]}}\n";
    int status = -1;
    std::string out = run_engine(dir_, loader(), start() + caps + hmp("savevm s1") + "{\"execute\": \"quit\"}\n",
                                 &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("\"error\""), std::string::npos) << out;
    // The second engine starts with 0x5a in all 16 pages. If the load skipped pages 1 and 2
    // because the snapshot does not hold them, 0x5a would remain there.
    write_file(dir_ + "/blob", std::string(kBlobSize, '\x5a'));
    // The first round loads over the paused machine, the second after "cont". The capability is
    // set again in each engine because each one starts afresh.
    for (const char *before : {"", "{\"execute\": \"cont\"}\n"}) {
        SCOPED_TRACE(*before ? "running" : "paused");
        out = run_engine(dir_, loader(),
                         start() + caps + before + hmp("loadvm s1") + pmemsave(dir_ + "/after") +
                             "{\"execute\": \"quit\"}\n",
                         &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out.find("\"error\""), std::string::npos) << out;
        // The comparison is made inside EXPECT_TRUE, so a failure does not print two 64 KiB
        // strings.
        EXPECT_TRUE(snapshot_test_read_file(dir_ + "/after") == with_zero) << out;
    }
}

}  // namespace
