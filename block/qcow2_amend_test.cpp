// qcow2 amendment from an option set: versions, refcount width, lazy
// refcounts and size, each leaving an image that passes the check.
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
#include "block/dirty-bitmap.h"
#include "block/snapshot.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

namespace {

// Exercises in-place amendment of a qcow2 image and judges the result by three views: the text
// amend() returns, header bytes read straight from the file, and guest data read through the block
// backend. A test creates an image, opens it into blk_, amends it while open, and then has check()
// look for corruptions, leaks and check errors. blk_ is the shared state: null means closed, and
// check() uses that to decide whether to reopen the image afterwards. progress_ holds the progress
// reports of the latest amend() call.
class Qcow2AmendTest : public ScratchImageTest {
protected:
    Qcow2AmendTest() : ScratchImageTest("orvik-qamend-XXXXXX") {}

    void create(const char *version, int64_t refcount_bits = 16, const char *backing = nullptr,
                int64_t size = 4 << 20)
    {
        // The plain file has to exist before the "file" driver can open it, and the qcow2 format
        // is then laid out on top of that open node.
        ASSERT_EQ(bdrv_create_file(img_.c_str(), 0, &error_abort), 0);
        YDict *fo = ydict_new();
        ydict_put_str(fo, "driver", "file");
        ydict_put_str(fo, "filename", img_.c_str());
        BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
        YDict *co = ydict_new();
        ydict_put_str(co, "driver", "qcow2");
        // The format layer refers to the file by node name, so fbs must stay referenced until
        // bdrv_create() has returned.
        ydict_put_str(co, "file", fbs->node_name);
        ydict_put_int(co, "size", size);
        ydict_put_str(co, "version", version);
        ydict_put_int(co, "refcount-bits", refcount_bits);
        if (backing) {
            ydict_put_str(co, "backing-file", backing);
            ydict_put_str(co, "backing-fmt", "raw");
        }
        ASSERT_EQ(bdrv_create(co, &error_abort), 0);
        ydict_unref(co);
        // Dropping the node here leaves the image closed, so a test has to call open() before it
        // touches blk_.
        bdrv_unref(fbs);
    }

    void open(bool rw = true)
    {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "qcow2");
        ydict_put_str(o, "node-name", "img");
        ydict_put_str(o, "file.driver", "file");
        ydict_put_str(o, "file.filename", img_.c_str());
        // With error_abort a failing open ends the test program at once, so callers need not test
        // blk_.
        blk_ = blk_new_open(nullptr, o, rw ? BDRV_O_RDWR : 0, &error_abort);
    }
    void close()
    {
        blk_unref(blk_);
        // check() reads a null blk_ as "the image was closed", so the pointer must not outlive the
        // reference.
        blk_ = nullptr;
    }
    BlockDriverState *bs() { return blk_bs(blk_); }

    // Amends with "key=value,..." given as pairs; the error text or "".
    std::string amend(std::vector<std::pair<const char *, const char *>> kv)
    {
        YDict *o = ydict_new();
        for (auto &p : kv) {
            ydict_put_str(o, p.first, p.second);
        }
        Error *err = nullptr;
        // Reports are dropped before each run, so progress_.back() belongs to the latest amendment
        // and never to an earlier one.
        progress_.clear();
        int ret = bdrv_amend_options(
            bs(), o,
            [](BlockDriverState *, int64_t offset, int64_t total, void *opaque) {
                ((std::vector<std::pair<int64_t, int64_t>> *)opaque)->push_back({offset, total});
            },
            &progress_, false, &err);
        ydict_unref(o);
        std::string msg = err ? error_get_pretty(err) : "";
        // Return code and error must agree: a negative result comes with a message and success
        // comes without one. That lets the tests compare just the returned string, where "" means
        // success.
        EXPECT_EQ(ret < 0, !msg.empty()) << msg;
        error_free(err);
        return msg;
    }

    // Checks the image through a fresh read-only open with no repair mode, so what is judged is
    // the state in the file and not what an open node holds in memory. If the image was open it is
    // closed first and reopened read-write at the end, so a test can go on writing. If it was
    // closed it stays closed.
    BdrvCheckResult check()
    {
        bool was_open = blk_ != nullptr;
        if (was_open) {
            close();
        }
        open(false);
        BdrvCheckResult r;
        memset(&r, 0, sizeof(r));
        EXPECT_EQ(bdrv_check(bs(), &r, (BdrvCheckMode)0), 0);
        close();
        if (was_open) {
            open();
        }
        return r;
    }

    // Reads the file directly and not through the block layer, so it shows what an amendment has
    // really put there, even while the image is open.
    std::vector<uint8_t> header(size_t off, size_t len)
    {
        std::vector<uint8_t> b(len);
        int fd = ::open(img_.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), len, (off_t)off), (ssize_t)len);
        ::close(fd);
        return b;
    }
    uint32_t header32(size_t off)
    {
        std::vector<uint8_t> b = header(off, 4);
        // Header fields are big-endian. The top byte is cast before the shift because a value of
        // 128 or more, promoted to int, would run into the sign bit; the lower three bytes fit as
        // they are.
        return (uint32_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
    }

    void write(int64_t off, int64_t len, uint8_t v)
    {
        std::vector<uint8_t> b(len, v);
        ASSERT_EQ(blk_pwrite(blk_, off, len, b.data()), 0);
    }
    std::vector<uint8_t> read(int64_t off, int64_t len)
    {
        std::vector<uint8_t> b(len);
        EXPECT_EQ(blk_pread(blk_, off, len, b.data()), 0);
        return b;
    }

    std::vector<std::pair<int64_t, int64_t>> progress_;
};

TEST_F(Qcow2AmendTest, RefcountWidthChanges)
{
    create("v3");
    open();
    write(0, 65536, 0x11);
    // 200000 bytes from an aligned start touch four 64 KiB clusters, the last one partly, so the
    // refcounts to be converted cover more than one run of data.
    write(3 << 20, 200000, 0x22);
    EXPECT_EQ(amend({{"refcount_bits", "64"}}), "");
    // Offset 96 holds the refcount order, the base-2 logarithm of the width: 6 stands for 64 bits,
    // 4 for 16 bits and 0 for 1 bit.
    EXPECT_EQ(header32(96), 6u);
    // Two allocation walks and the write walk, reported over three walks.
    ASSERT_FALSE(progress_.empty());
    // The last report must have its offset equal to its total, which is how a caller knows that
    // the work is complete.
    EXPECT_EQ(progress_.back().first, progress_.back().second);
    EXPECT_EQ(read(0, 65536), std::vector<uint8_t>(65536, 0x11));
    BdrvCheckResult r = check();
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
    // New clusters are counted in the new width.
    write(2 << 20, 65536, 0x33);
    // One bit can count only 0 and 1. This works here because no cluster is shared yet; the
    // snapshot further down changes that.
    EXPECT_EQ(amend({{"refcount_bits", "1"}}), "");
    EXPECT_EQ(header32(96), 0u);
    r = check();
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
    EXPECT_EQ(read(3 << 20, 65536), std::vector<uint8_t>(65536, 0x22));
    EXPECT_EQ(read(2 << 20, 65536), std::vector<uint8_t>(65536, 0x33));
    EXPECT_EQ(amend({{"refcount_bits", "16"}}), "");
    close();
    r = check();
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);

    // A cluster shared with a snapshot cannot be counted in one bit.
    open();
    InternalSnapshotInfo sn = {};
    g_strlcpy(sn.name, "s", sizeof(sn.name));
    // The snapshot shares the data clusters with the active disk, which raises their refcount from
    // 1 to 2.
    ASSERT_EQ(bdrv_snapshot_create(bs(), &sn), 0);
    std::string msg = amend({{"refcount_bits", "1"}});
    // The offset in the message depends on the image layout, so the fixed start and the refcount
    // part are matched separately.
    EXPECT_EQ(msg.rfind("Cannot decrease refcount entry width to 1 bits: Cluster at offset 0x", 0),
              0u)
        << msg;
    EXPECT_NE(msg.find(" has a refcount of 2"), std::string::npos) << msg;
    // The refused amendment must leave the old width in place: order 4 is 16 bits.
    EXPECT_EQ(header32(96), 4u);
    // Two bits count up to 3, so a refcount of 2 fits and the same image can be narrowed this far.
    EXPECT_EQ(amend({{"refcount_bits", "2"}}), "");
    close();
    r = check();
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

// Version 2 has no zero flag for clusters. A downgrade must therefore keep zeroed ranges reading
// as zero by other means, or the 0x5a bytes of the backing file would show through. The test
// compares guest data before and after, in the active disk and in a snapshot.
TEST_F(Qcow2AmendTest, DowngradeExpandsZeroClustersAndUpgradeComesBack)
{
    std::string base = std::string(dir_) + "/base.raw";
    {
        std::vector<uint8_t> b(4 << 20, 0x5a);
        int fd = ::open(base.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_EQ(::write(fd, b.data(), b.size()), (ssize_t)b.size());
        ::close(fd);
    }
    // The backing name is relative, while the file was written under dir_; the later reads of 0x5a
    // show that it was found next to the image.
    create("v3", 16, "base.raw");
    open();
    write(0, 65536, 0x11);
    // Zero clusters over the backing file, one over allocated data.
    ASSERT_EQ(blk_pwrite_zeroes(blk_, 1 << 20, 131072, 0), 0);
    write(2 << 20, 65536, 0x22);
    // This range already has a cluster filled with 0x22, unlike the one at 1 MiB, so the downgrade
    // meets both kinds of zero cluster. Neither the 0x22 nor the backing bytes may come back.
    ASSERT_EQ(blk_pwrite_zeroes(blk_, 2 << 20, 65536, 0), 0);
    InternalSnapshotInfo sn = {};
    g_strlcpy(sn.name, "s", sizeof(sn.name));
    // Taken before the downgrade, so the snapshot refers to zero clusters as well and they have to
    // be converted too.
    ASSERT_EQ(bdrv_snapshot_create(bs(), &sn), 0);
    std::vector<uint8_t> zero(131072, 0), backing(65536, 0x5a);
    ASSERT_EQ(read(1 << 20, 131072), zero);

    EXPECT_EQ(amend({{"compat", "0.10"}}), "");
    // Offset 4 is the version field; compat 0.10 is version 2 and 1.1 is version 3.
    EXPECT_EQ(header32(4), 2u);
    EXPECT_EQ(read(1 << 20, 131072), zero);
    EXPECT_EQ(read(2 << 20, 65536), std::vector<uint8_t>(65536, 0));
    // Nothing was written at 3 MiB, so it must still read from the backing file: the downgrade may
    // not turn unallocated clusters into zeroes.
    EXPECT_EQ(read(3 << 20, 65536), backing);
    EXPECT_EQ(read(0, 65536), std::vector<uint8_t>(65536, 0x11));
    close();
    BdrvCheckResult r = check();
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
    // Read as version 2, the zeroes are still zeroes, in the snapshot too.
    open();
    EXPECT_EQ(read(1 << 20, 131072), zero);
    ASSERT_EQ(bdrv_snapshot_goto(bs(), "s", &error_abort), 0);
    EXPECT_EQ(read(1 << 20, 131072), zero);
    EXPECT_EQ(read(3 << 20, 65536), backing);

    EXPECT_EQ(amend({{"compat", "1.1"}}), "");
    EXPECT_EQ(header32(4), 3u);
    EXPECT_EQ(read(1 << 20, 131072), zero);
    close();
    r = check();
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

TEST_F(Qcow2AmendTest, LazyRefcountsAndSize)
{
    create("v3");
    open();
    EXPECT_EQ(amend({{"lazy_refcounts", "on"}}), "");
    // The compatible feature bits are a big-endian 64-bit field at offset 80, so bit 0, lazy
    // refcounts, sits in the last of its eight bytes.
    EXPECT_EQ(header(80, 8)[7] & 1, 1);
    EXPECT_EQ(amend({{"lazy_refcounts", "off"}}), "");
    EXPECT_EQ(header(80, 8)[7] & 1, 0);
    // The two options conflict within one request: the image is still version 3 here, but the
    // requested version could not hold the feature.
    EXPECT_EQ(amend({{"lazy_refcounts", "on"}, {"compat", "0.10"}}),
              "Lazy refcounts only supported with compatibility level 1.1 and above (use "
              "compat=1.1 or greater)");
    EXPECT_EQ(amend({{"size", "8388608"}}), "");
    EXPECT_EQ(blk_getlength(blk_), 8 << 20);
    // 7 MiB lies past the old 4 MiB end, so the write succeeds only if the new size is in force on
    // the open image.
    write(7 << 20, 512, 1);
    close();
    BdrvCheckResult r = check();
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

TEST_F(Qcow2AmendTest, RefusedOptions)
{
    // A width of 8 makes two of the cases differ: asking for 8 bits keeps the width and asking for
    // 32 changes it, and with compat=0.10 each gets its own message.
    create("v3", 8);
    open();
    ASSERT_NE(bdrv_create_dirty_bitmap(bs(), 65536, "keep", nullptr), nullptr);
    // The bitmap matters for the final downgrade; the refusals in the table come from the options
    // themselves.
    bdrv_dirty_bitmap_set_persistence(bdrv_find_dirty_bitmap(bs(), "keep"), true);
    struct Case {
        std::vector<std::pair<const char *, const char *>> opts;
        const char *error;
    } cases[] = {
        {{{"compat", "2.0"}}, "Unknown compatibility level 2.0"},
        {{{"refcount_bits", "3"}},
         "Refcount width must be a power of two and may not exceed 64 bits"},
        {{{"refcount_bits", "128"}},
         "Refcount width must be a power of two and may not exceed 64 bits"},
        {{{"refcount_bits", "8"}, {"compat", "0.10"}}, "compat=0.10 requires refcount_bits=16"},
        {{{"refcount_bits", "32"}, {"compat", "0.10"}},
         "Refcount widths other than 16 bits require compatibility level 1.1 or above (use "
         "compat=1.1 or greater)"},
        {{{"data_file", "x"}},
         "data-file can only be set for images that use an external data file"},
        {{{"data_file_raw", "on"}}, "data-file-raw cannot be set on existing images"},
        {{{"encrypt.new-secret", "s"}},
         "Can't amend encryption options - encryption not present"},
        {{{"backing_file", "other.raw"}}, "Cannot amend the backing file"},
        {{{"colour", "red"}}, "Invalid parameter 'colour'"},
        {{{"size", "1000"}}, "The new size must be a multiple of 512"},
    };
    // The cases run one after another on the same open image, so a refused request that changed
    // something would disturb the ones after it. The version is read again after each.
    for (const Case &c : cases) {
        EXPECT_EQ(amend(c.opts), c.error);
        EXPECT_EQ(header32(4), 3u);
    }
    // Version 2 needs 16-bit refcounts, so the width is put right first; the persistent bitmap is
    // then the reason left for refusing the downgrade.
    EXPECT_EQ(amend({{"refcount_bits", "16"}}), "");
    EXPECT_EQ(amend({{"compat", "0.10"}}), "Cannot downgrade an image with persistent bitmaps");
    close();
    BdrvCheckResult r = check();
    EXPECT_EQ(r.corruptions + r.leaks + r.check_errors, 0);
}

}  // namespace
