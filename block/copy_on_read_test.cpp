// Copy-on-read: reads of a node with copy-on-read users copy what they find
// in the backing chain into the node, whole clusters at a time.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "util/error.h"
#include "yobject/yobject.h"

#include "system/engine_test_util.h"

namespace {

const int64_t kCluster = 65536;
// Three clusters and a partial fourth.
const int64_t kSize = 3 * kCluster + 4096;

class CopyOnRead : public ScratchImageTest {
protected:
    CopyOnRead() : ScratchImageTest("orvik-cor-XXXXXX") {}
    void SetUp() override
    {
        ScratchImageTest::SetUp();
        base_.resize(kSize);
        for (int64_t i = 0; i < kSize; i++) {
            base_[i] = (uint8_t)(i * 13 + 5);
        }
        // Cluster 2 of the base holds zeroes.
        memset(&base_[2 * kCluster], 0, kCluster);
        std::string base = std::string(dir_) + "/base.raw";
        int fd = open(base.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, base_.data(), kSize), kSize);
        close(fd);
        YDict *co = ydict_new();
        ydict_put_str(co, "backing-file", "base.raw");
        ydict_put_str(co, "backing-fmt", "raw");
        create_qcow2_image(img_, kSize, co);
    }
    void TearDown() override
    {
        if (bs_) {
            bdrv_unref(bs_);
        }
        ScratchImageTest::TearDown();
    }
    BlockDriverState *open_overlay(int flags, Error **errp)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", img_.c_str());
        return bdrv_open(nullptr, o, flags, errp);
    }
    // Whether the overlay itself holds all of [offset, offset + bytes)
    // (want 1) or none of it (want 0).
    bool all_are(int want, int64_t offset, int64_t bytes)
    {
        while (bytes > 0) {
            int64_t pnum = 0;
            int ret = bdrv_is_allocated(bs_, offset, bytes, &pnum);
            if (ret != want || pnum <= 0) {
                return false;
            }
            offset += pnum;
            bytes -= pnum;
        }
        return true;
    }
    bool allocated(int64_t offset, int64_t bytes) { return all_are(1, offset, bytes); }
    bool unallocated(int64_t offset, int64_t bytes) { return all_are(0, offset, bytes); }
    void expect_reads_base(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> got(bytes);
        ASSERT_EQ(bdrv_pread(bs_, offset, bytes, got.data()), 0);
        EXPECT_EQ(0, memcmp(got.data(), &base_[offset], bytes)) << "at " << offset;
    }

    std::vector<uint8_t> base_;
    BlockDriverState *bs_ = nullptr;
};

TEST_F(CopyOnRead, ReadCopiesWholeClustersFromTheBackingFile)
{
    bs_ = open_overlay(BDRV_O_RDWR | BDRV_O_COPY_ON_READ, &error_abort);
    EXPECT_EQ(bs_->copy_on_read, 1);
    // The backing node below does not copy.
    EXPECT_EQ(bdrv_backing_bs(bs_)->copy_on_read, 0);
    ASSERT_TRUE(unallocated(0, kSize));

    // A small unaligned read inside cluster 1 copies that cluster only.
    expect_reads_base(kCluster + 100, 3000);
    EXPECT_TRUE(allocated(kCluster, kCluster));
    EXPECT_TRUE(unallocated(0, kCluster));
    EXPECT_TRUE(unallocated(2 * kCluster, kSize - 2 * kCluster));

    // A read across cluster 0 (now written by the guest) and cluster 1
    // returns the guest's data and leaves both as they are.
    std::vector<uint8_t> mine(kCluster, 0xA5);
    ASSERT_EQ(bdrv_pwrite(bs_, 0, kCluster, mine.data()), 0);
    memcpy(&base_[0], mine.data(), kCluster);
    expect_reads_base(kCluster - 10, 20);

    // Cluster 2 holds zeroes below: the copy is a zero write, allocated
    // in the overlay all the same.
    expect_reads_base(2 * kCluster + 512, 512);
    EXPECT_TRUE(allocated(2 * kCluster, kCluster));

    // The partial last cluster: the copy stops at the end of the node.
    expect_reads_base(kSize - 512, 512);
    EXPECT_TRUE(allocated(3 * kCluster, kSize - 3 * kCluster));

    // What was copied stays after the node is closed and opened again.
    bdrv_unref(bs_);
    bs_ = open_overlay(BDRV_O_RDWR, &error_abort);
    EXPECT_EQ(bs_->copy_on_read, 0);
    EXPECT_TRUE(allocated(0, kSize));
    expect_reads_base(0, kSize);
}

TEST_F(CopyOnRead, WithoutCopyOnReadNothingIsCopied)
{
    bs_ = open_overlay(BDRV_O_RDWR, &error_abort);
    expect_reads_base(kCluster + 100, 3000);
    EXPECT_TRUE(unallocated(0, kSize));
    // Enabled and disabled by its users.
    bdrv_enable_copy_on_read(bs_);
    expect_reads_base(100, 10);
    EXPECT_TRUE(allocated(0, kCluster));
    bdrv_disable_copy_on_read(bs_);
    expect_reads_base(kCluster + 100, 3000);
    EXPECT_TRUE(unallocated(kCluster, kSize - kCluster));
}

// A prefetch copies without a buffer and returns nothing; over what the
// node holds already it does nothing.
TEST_F(CopyOnRead, PrefetchCopiesWithoutReturningData)
{
    bs_ = open_overlay(BDRV_O_RDWR, &error_abort);
    struct Run {
        BdrvChild child;
        int64_t offset, bytes;
        int ret;
    } r{};
    r.child.bs = bs_;
    r.child.perm = BLK_PERM_ALL;
    auto prefetch = [&](int64_t offset, int64_t bytes) {
        r.offset = offset;
        r.bytes = bytes;
        r.ret = -1;
        bool done;
        bdrv_run_co(
            [](void *o) {
                Run *r = (Run *)o;
                r->ret = bdrv_co_preadv(&r->child, r->offset, r->bytes, nullptr,
                                        (BdrvRequestFlags)(BDRV_REQ_COPY_ON_READ |
                                                           BDRV_REQ_PREFETCH));
            },
            &r, &done);
        return r.ret;
    };
    EXPECT_EQ(prefetch(kCluster + 512, 1024), 0);
    EXPECT_TRUE(allocated(kCluster, kCluster));
    EXPECT_TRUE(unallocated(0, kCluster));
    EXPECT_EQ(prefetch(kCluster, kCluster), 0);
    EXPECT_TRUE(unallocated(2 * kCluster, kSize - 2 * kCluster));
    expect_reads_base(0, kSize);
}

TEST_F(CopyOnRead, ReadOnlyNodesRefuseIt)
{
    Error *err = nullptr;
    EXPECT_EQ(open_overlay(BDRV_O_COPY_ON_READ, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Can't use copy-on-read on read-only device");
    error_free(err);
    err = nullptr;

    bs_ = open_overlay(BDRV_O_RDWR | BDRV_O_COPY_ON_READ, &error_abort);
    EXPECT_LT(bdrv_reopen_set_read_only(bs_, true, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(error_get_pretty(err)),
              std::string("Can't set node '") + bs_->node_name +
                  "' to r/o with copy-on-read enabled");
    error_free(err);
    EXPECT_FALSE(bdrv_is_read_only(bs_));
    EXPECT_EQ(bdrv_reopen_set_read_only(bs_, false, &error_abort), 0);
}

std::string hmp(const std::string &line) { return engine_hmp_request(line) + "\n"; }

// "-drive copy-on-read=on": a read through yavo-io allocates what it read
// in the overlay, with the data of the base.
TEST_F(CopyOnRead, DriveOptionTurnsItOnInTheEngine)
{
    std::string input = "{\"execute\": \"ymp_capabilities\"}\n" +
                        hmp("yavo-io drive0 \"alloc 64k 64k\"") +
                        hmp("yavo-io drive0 \"read 65636 16\"") +
                        hmp("yavo-io drive0 \"alloc 64k 64k\"") +
                        hmp("yavo-io drive0 \"alloc 0 64k\"") + "{\"execute\": \"quit\"}\n";
    int status = -1;
    std::string out = engine_run_batch(
        {"-machine", "none", "-nodefaults", "-nic", "none", "-S", "-ymp", "stdio", "-drive",
         "if=none,id=drive0,format=qcow2,copy-on-read=on,file=" + img_},
        input, &status);
    EXPECT_EQ(status, 0) << out;
    size_t first = out.find("0/65536 bytes allocated at offset 64 KiB");
    size_t copied = out.find("65536/65536 bytes allocated at offset 64 KiB");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(copied, std::string::npos) << out;
    EXPECT_LT(first, copied);
    EXPECT_NE(out.find("0/65536 bytes allocated at offset 0"), std::string::npos) << out;

    // The image itself now holds cluster 1 and only it, and without its
    // backing file it reads the base's data there.
    bs_ = open_overlay(BDRV_O_NO_BACKING, &error_abort);
    ASSERT_EQ(bdrv_backing_bs(bs_), nullptr);
    EXPECT_TRUE(allocated(kCluster, kCluster));
    EXPECT_TRUE(unallocated(0, kCluster));
    EXPECT_TRUE(unallocated(2 * kCluster, kSize - 2 * kCluster));
    expect_reads_base(kCluster, kCluster);
}

// A read-only drive cannot copy: the option is dropped with a warning.
TEST_F(CopyOnRead, ReadOnlyDriveDropsIt)
{
    std::string input = "{\"execute\": \"ymp_capabilities\"}\n" +
                        hmp("yavo-io drive0 \"read 64k 4k\"") +
                        hmp("yavo-io drive0 \"alloc 64k 64k\"") + "{\"execute\": \"quit\"}\n";
    int status = -1;
    std::string out = engine_run_batch(
        {"-machine", "none", "-nodefaults", "-nic", "none", "-S", "-ymp", "stdio", "-drive",
         "if=none,id=drive0,format=qcow2,readonly=on,copy-on-read=on,file=" + img_},
        input, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("0/65536 bytes allocated at offset 64 KiB"), std::string::npos) << out;
}

}  // namespace
