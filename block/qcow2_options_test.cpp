// qcow2 node options: metadata cache sizing, overlap checks, discard
// pass-through and kept references, and the features an image may ask for.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "block/qcow2.h"
#include "block/snapshot.h"

namespace {

// Creates qcow2 images in a scratch directory, opens them with chosen node options and checks the
// driver's state fields, the error text, the data read back and the space the file takes. The
// tests share a fixture that builds the option dictionary, opens the node and reads or patches raw
// image bytes. Stored table entries are read only after the node is closed, since a live node may
// still hold them in its caches. Rows of this type drive the first test; those expecting an error
// leave out the trailing numbers, which become 0 and are not looked at.
struct OptCase {
    const char *name;
    // "key=value" pairs; a value in quotes stays a string, others are
    // numbers or booleans as the machine protocol would give them.
    std::vector<std::pair<const char *, const char *>> opts;
    const char *error;  // substring of the error, or null for success
    int64_t l2_bytes, l2_entry_size, rc_bytes;  // -1: not checked
    int overlap;                                 // -1: not checked
};

class Qcow2OptionsTest : public ::testing::Test {
protected:
    // The block layer is set up before any test opens a node. A failed directory creation is fatal
    // here, so no test body runs without a directory for path() to build on.
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-q2opt-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }
    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    // The cluster size is left at its default, and the tests count on that being 64 KiB: the
    // shifts in l2_entry() and the expected cache sizes hold for no other size.
    void create(const std::string &file, int64_t size, const char *version = "v3")
    {
        YDict *co = ydict_new();
        ydict_put_str(co, "version", version);
        create_qcow2_image(file, size, co);
    }

    // Adds the driver and file keys to the caller's dictionary, so each open gets a newly made
    // one. The file is named through a nested "file" dictionary, which leaves the top level free
    // for the qcow2 options under test.
    BlockBackend *open(const std::string &file, YDict *o, int flags, Error **errp)
    {
        ydict_put_str(o, "driver", "qcow2");
        YDict *f = ydict_new();
        ydict_put_str(f, "driver", "file");
        ydict_put_str(f, "filename", file.c_str());
        ydict_put(o, "file", f);
        return blk_new_open(nullptr, o, flags, errp);
    }

    static void put_value(YDict *o, const char *key, const char *v)
    {
        if (v[0] == '\'') {
            // Drops the first and last character without looking at the last, so a value that
            // starts with a quote must also end with one: "'4M'" has length 4 and gives the 2
            // characters 4M.
            ydict_put_str(o, key, std::string(v + 1, strlen(v) - 2).c_str());
        } else if (!strcmp(v, "true") || !strcmp(v, "false")) {
            ydict_put_bool(o, key, !strcmp(v, "true"));
        } else {
            // Base 0 accepts decimal and 0x forms. Text that is not a number turns into 0 without
            // an error, so a word meant as a string has to be quoted in the table.
            ydict_put_int(o, key, g_ascii_strtoll(v, nullptr, 0));
        }
    }

    std::vector<uint8_t> read_file(const std::string &file, size_t off, size_t len)
    {
        std::vector<uint8_t> b(len);
        // The leading :: is needed because the fixture's own open() hides the system call.
        int fd = ::open(file.c_str(), O_RDONLY);
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void. After a failure the caller still gets len bytes, zero where nothing was
        // read.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, b.data(), len, off), (ssize_t)len);
        ::close(fd);
        return b;
    }
    void write_file(const std::string &file, size_t off, const void *data, size_t len)
    {
        int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data, len, off), (ssize_t)len);
        ::close(fd);
    }
    // Reads a big-endian number, the byte order of qcow2 metadata. The buffer must hold at least o
    // + 8 bytes; there is no bounds check.
    static uint64_t be64(const std::vector<uint8_t> &b, size_t o)
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) {
            v = v << 8 | b[o + i];
        }
        return v;
    }

    // The L2 entry of guest cluster `index` as stored in the closed image
    // (64 KiB clusters); 0 when no L2 table covers it.
    uint64_t l2_entry(const std::string &file, uint64_t index)
    {
        auto h = read_file(file, 0, 72);
        uint64_t l1_off = be64(h, 40);
        // A 64 KiB L2 table holds 65536 / 8 = 8192 entries, so the upper bits (index >> 13) pick
        // the L1 slot and the low 13 bits the entry. Guest cluster 10000 is L1 slot 1, entry 1808.
        uint64_t l1e = be64(read_file(file, l1_off + (index >> 13) * 8, 8), 0);
        // Keeps bits 9 to 55, the host offset, and drops the flag bits around it. The entry
        // returned at the end is not masked, so callers can test its flags as well.
        uint64_t l2_off = l1e & UINT64_C(0x00fffffffffffe00);
        if (!l2_off) {
            return 0;
        }
        return be64(read_file(file, l2_off + (index & 8191) * 8, 8), 0);
    }

    // Bytes the host file system holds for the file.
    int64_t allocated_bytes(const std::string &file)
    {
        struct stat st;
        EXPECT_EQ(stat(file.c_str(), &st), 0);
        // st_blocks counts units of 512 bytes whatever the file system's block size. Holes are not
        // counted, so a punched range lowers this number while the file's length stays the same.
        return (int64_t)st.st_blocks * 512;
    }

    char *dir_ = nullptr;
};

// All rows open the same image, which works because the options belong to the open node and are
// not stored in the file. A row either fails with the given error text or yields a node whose
// cache sizes and check mask are compared and which then has to carry data.
TEST_F(Qcow2OptionsTest, RuntimeOptionsSizeCachesAndChooseChecks)
{
    const int64_t K = 1024, M = 1024 * 1024;
    // With cache-size alone, the refcount cache gets its minimum of 4 * 65536 = 262144 bytes and
    // L2 the rest, 1048576 - 262144 = 786432. Once the total exceeds what L2 can use, the surplus
    // goes to the refcount cache: 4194304 - 1310720. Unless an entry size is given, an L2 cache
    // covering the whole disk is expected to use full 65536-byte entries, and a smaller one
    // 4096-byte entries. In the overlap masks each check is one bit, so turning off main-header
    // takes 0x17F to 0x17E.
    const OptCase cases[] = {
        // A 10 GiB disk of 64 KiB clusters needs 1310720 bytes of L2 tables.
        // The refcount cache keeps at least 4 clusters.
        {"defaults", {}, nullptr, 1310720, 65536, 0, 0x17F},
        {"cache-size alone", {{"cache-size", "1048576"}}, nullptr, 786432, 4096, 262144, -1},
        {"cache-size and l2", {{"cache-size", "1048576"}, {"l2-cache-size", "524288"}}, nullptr,
         512 * K, 4096, 512 * K, -1},
        {"cache-size and refcount", {{"cache-size", "2097152"}, {"refcount-cache-size", "65536"}},
         nullptr, 2 * M - 64 * K, 65536, 64 * K, -1},
        {"cache-size covering all", {{"cache-size", "'4M'"}}, nullptr, 1310720, 65536,
         4 * M - 1310720, -1},
        {"l2 size as a string with suffix", {{"l2-cache-size", "'512k'"}}, nullptr, 512 * K, 4096,
         0, -1},
        {"entry size given", {{"l2-cache-size", "524288"}, {"l2-cache-entry-size", "16384"}},
         nullptr, 512 * K, 16384, -1, -1},
        {"all three sizes",
         {{"cache-size", "1048576"}, {"l2-cache-size", "65536"}, {"refcount-cache-size", "65536"}},
         "cache-size, l2-cache-size and refcount-cache-size may not be set at the same time"},
        {"l2 above combined", {{"cache-size", "1048576"}, {"l2-cache-size", "1310720"}},
         "l2-cache-size may not exceed cache-size"},
        {"refcount above combined", {{"cache-size", "65536"}, {"refcount-cache-size", "131072"}},
         "refcount-cache-size may not exceed cache-size"},
        {"entry size not a power of two", {{"l2-cache-entry-size", "1000"}},
         "L2 cache entry size must be a power of two between 512 and the cluster size (65536)"},
        {"entry size above the cluster", {{"l2-cache-entry-size", "131072"}},
         "L2 cache entry size must be a power of two between 512"},
        {"size that does not parse", {{"l2-cache-size", "'lots'"}},
         "Parameter 'l2-cache-size' expects a size"},
        {"cleaner off", {{"cache-clean-interval", "0"}}, nullptr, -1, -1, -1, -1},
        {"cleaner on", {{"cache-clean-interval", "600"}},
         "cache-clean-interval not supported on this host"},
        {"template all", {{"overlap-check", "'all'"}}, nullptr, -1, -1, -1, 0x1FF},
        {"template constant", {{"overlap-check.template", "'constant'"}}, nullptr, -1, -1, -1,
         0x12B},
        {"one check on none", {{"overlap-check", "'none'"}, {"overlap-check.refcount-block", "true"}},
         nullptr, -1, -1, -1, 0x10},
        {"one check off", {{"overlap-check.main-header", "false"}}, nullptr, -1, -1, -1, 0x17E},
        {"checks as strings", {{"overlap-check.template", "'none'"},
                               {"overlap-check.bitmap-directory", "'on'"}},
         nullptr, -1, -1, -1, 0x100},
        {"conflicting templates", {{"overlap-check", "'all'"}, {"overlap-check.template", "'none'"}},
         "Conflicting values for qcow2 options 'overlap-check' ('all') and "
         "'overlap-check.template' ('none')"},
        {"unknown template", {{"overlap-check", "'some'"}},
         "Unsupported value 'some' for qcow2 option 'overlap-check'. Allowed are any of the "
         "following: none, constant, cached, all"},
        {"bad boolean", {{"discard-no-unref", "'perhaps'"}}, "discard-no-unref"},
        {"unknown option", {{"l3-cache-size", "1"}},
         "Block format 'qcow2' does not support the option 'l3-cache-size'"},
    };
    std::string img = path("ten.qcow2");
    // 10 GiB / 64 KiB = 163840 clusters, at 8 bytes per L2 entry 1310720 bytes. Another disk size
    // would change the expected L2 sizes in the table.
    create(img, INT64_C(10) << 30);
    for (const OptCase &c : cases) {
        SCOPED_TRACE(c.name);
        YDict *o = ydict_new();
        for (auto &kv : c.opts) {
            put_value(o, kv.first, kv.second);
        }
        Error *err = nullptr;
        BlockBackend *blk = open(img, o, BDRV_O_RDWR, &err);
        if (c.error) {
            // Has to be fatal: had the open succeeded, err would still be null and there would be
            // no message to search.
            ASSERT_EQ(blk, nullptr);
            // A substring is enough, so a row may quote just the part of the message that matters,
            // such as the option's name.
            EXPECT_NE(strstr(error_get_pretty(err), c.error), nullptr) << error_get_pretty(err);
            error_free(err);
            continue;
        }
        // The message is only evaluated when the assertion fails, so err being null after a
        // successful open does no harm.
        ASSERT_NE(blk, nullptr) << error_get_pretty(err);
        Qcow2State *s = (Qcow2State *)blk_bs(blk)->opaque;
        if (c.l2_bytes >= 0) {
            // The byte budget and the entry count are checked separately, as the count has a floor
            // of 2. For example 786432 / 4096 gives 192 entries and 1310720 / 65536 gives 20.
            EXPECT_EQ((int64_t)s->l2_cache_bytes, c.l2_bytes);
            // One cache entry per slice of l2-cache-entry-size bytes.
            EXPECT_EQ(s->l2_cache.size,
                      (int)MAX(c.l2_bytes / (int64_t)s->l2_entry_size, INT64_C(2)));
            EXPECT_EQ(s->l2_cache.table_size, (int64_t)s->l2_entry_size);
            // The slice size is counted in entries of 8 bytes, not in bytes: 512 for a 4096-byte
            // slice, 8192 for a whole table.
            EXPECT_EQ(s->l2_slice_size, (int)s->l2_entry_size / 8);
        }
        if (c.l2_entry_size >= 0) {
            EXPECT_EQ((int64_t)s->l2_entry_size, c.l2_entry_size);
        }
        if (c.rc_bytes >= 0) {
            EXPECT_EQ((int64_t)s->refcount_cache_bytes, c.rc_bytes);
            // Refcount blocks are cached as whole clusters, with a floor of 4. A budget of 65536
            // bytes would be one block but still gives 4, while 524288 gives 8.
            EXPECT_EQ(s->refcount_cache.size, (int)MAX(c.rc_bytes / 65536, INT64_C(4)));
        }
        if (c.overlap >= 0) {
            EXPECT_EQ(s->overlap_check, c.overlap);
        }
        // The image works with the caches it got.
        std::vector<uint8_t> w(65536 * 3, 0x5a), r(w.size());
        // Starts and ends inside a cluster: bytes 12345 to 208952 touch guest clusters 0 to 3, the
        // first and last of them only in part.
        EXPECT_EQ(blk_pwrite(blk, 12345, w.size(), w.data()), 0);
        EXPECT_EQ(blk_pread(blk, 12345, r.size(), r.data()), 0);
        EXPECT_EQ(r, w);
        blk_unref(blk);
    }
}

// First, options that a version 2 image must refuse; then, on a version 3 image, one option at a
// time against the defaults, so that a row also shows that its option leaves the other fields
// alone.
TEST_F(Qcow2OptionsTest, OptionsThatNeedVersion3AndDiscardDefaults)
{
    std::string v2 = path("v2.qcow2"), v3 = path("v3.qcow2");
    create(v2, 1 << 20, "v2");
    create(v3, 1 << 20);
    struct {
        const std::string *file;
        const char *key;
        const char *error;
    } refused[] = {
        {&v2, "discard-no-unref", "discard-no-unref is only supported since qcow2 version 3"},
        {&v2, "lazy-refcounts",
         "Lazy refcounts require a qcow2 image with at least yavo 1.1 compatibility level"},
    };
    for (auto &c : refused) {
        SCOPED_TRACE(c.key);
        YDict *o = ydict_new();
        ydict_put_bool(o, c.key, true);
        Error *err = nullptr;
        EXPECT_EQ(open(*c.file, o, BDRV_O_RDWR, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
    }
    struct {
        bool unmap;
        const char *key;  // option turned on, or null
        // Expected state after the open: whether discards of the request, snapshot and other kinds
        // are passed to the file, then the two flags. In these rows, only the unmap open flag
        // turns on request.
        bool request, snapshot, other, no_unref, lazy;
    } cases[] = {
        {false, nullptr, false, true, false, false, false},
        {true, nullptr, true, true, false, false, false},
        {false, "pass-discard-other", false, true, true, false, false},
        {false, "discard-no-unref", false, true, false, true, false},
        {false, "lazy-refcounts", false, true, false, false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.key ? c.key : (c.unmap ? "unmap" : "defaults"));
        YDict *o = ydict_new();
        if (c.key) {
            ydict_put_bool(o, c.key, true);
        }
        BlockBackend *blk = open(v3, o, BDRV_O_RDWR | (c.unmap ? BDRV_O_UNMAP : 0), &error_abort);
        Qcow2State *s = (Qcow2State *)blk_bs(blk)->opaque;
        // The never and always kinds are fixed ends of the table, expected to be the same in every
        // row whatever the options say.
        EXPECT_FALSE(s->discard_passthrough[QCOW2_DISCARD_NEVER]);
        EXPECT_TRUE(s->discard_passthrough[QCOW2_DISCARD_ALWAYS]);
        EXPECT_EQ(s->discard_passthrough[QCOW2_DISCARD_REQUEST], c.request);
        EXPECT_EQ(s->discard_passthrough[QCOW2_DISCARD_SNAPSHOT], c.snapshot);
        EXPECT_EQ(s->discard_passthrough[QCOW2_DISCARD_OTHER], c.other);
        EXPECT_EQ(s->discard_no_unref, c.no_unref);
        EXPECT_EQ(s->use_lazy_refcounts, c.lazy);
        blk_unref(blk);
    }
}

// An image that sets an unknown incompatible bit must be refused, with the bit's name taken from
// the table stored in the image, or its mask value when the table has no name for it.
TEST_F(Qcow2OptionsTest, UnknownIncompatibleFeaturesAreNamedFromTheImagesTable)
{
    std::string img = path("future.qcow2");
    create(img, 1 << 20);
    // Our own feature name table is in the header cluster; rename the
    // entry of bit 0 ("dirty bit") to bit 5, as a later writer's table
    // would name its own feature.
    auto hdr = read_file(img, 0, 65536);
    const uint8_t magic[4] = {0x68, 0x03, 0xF8, 0x57};
    auto it = std::search(hdr.begin(), hdr.end(), magic, magic + 4);
    ASSERT_NE(it, hdr.end());
    // Skips the 4-byte extension type just found and the 4-byte length after it. Each table entry
    // then starts with a feature type byte and a bit number byte, followed by the name.
    size_t table = (it - hdr.begin()) + 8;
    // Makes sure the first entry really is incompatible bit 0 before it is patched; with another
    // table order the rename would hit some other feature.
    ASSERT_EQ(hdr[table], 0);      // incompatible
    ASSERT_EQ(hdr[table + 1], 0);  // bit 0
    uint8_t bit = 5;
    write_file(img, table + 1, &bit, 1);
    struct {
        uint64_t bits;
        const char *error;
    } cases[] = {
        {0x20, "Unsupported qcow2 feature(s): dirty bit"},
        {0x60, "Unsupported qcow2 feature(s): dirty bit, Unknown incompatible feature: 40"},
        {0x80, "Unsupported qcow2 feature(s): Unknown incompatible feature: 80"},
    };
    for (auto &c : cases) {
        uint8_t be[8];
        for (int i = 0; i < 8; i++) {
            // The most significant byte goes first: for 0x60 the shifts run from 56 down to 0 and
            // only be[7] is non-zero.
            be[i] = (uint8_t)(c.bits >> (56 - 8 * i));
        }
        // Byte 72 is where the version 3 header keeps its incompatible feature bits. All 8 bytes
        // are replaced, so nothing of the previous row's value remains.
        write_file(img, 72, be, 8);
        Error *err = nullptr;
        // Opened without write access: an incompatible feature must stop readers too, as they
        // could misread the data.
        EXPECT_EQ(open(img, ydict_new(), 0, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
    }
}

// Each row fills the disk, reopens it, discards all of it, and compares the file's allocation and
// the L2 entry of cluster 0 before and after. Space given back and references kept are independent
// outcomes, hence the separate punched and kept columns.
TEST_F(Qcow2OptionsTest, GuestDiscardsReachTheFileAndMayKeepTheirClusters)
{
    const int64_t C = 65536, N = 16;
    struct {
        const char *name;
        bool unmap, pass, no_unref;
        bool punched;  // the file gave the space back
        bool kept;     // the L2 entries still name their host clusters
    } cases[] = {
        {"not passed down", true, false, false, false, false},
        {"passed down", true, true, false, true, false},
        {"kept and passed down", true, true, true, true, true},
        {"kept only", true, false, true, false, true},
        // A node opened without "discard=unmap" ignores guest discards.
        {"ignored", false, false, false, false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string img = path("discard.qcow2");
        // A fresh file for each row, so that space allocated or punched by the row before does not
        // enter the comparison. On the first pass there is nothing to remove and the result is
        // ignored.
        unlink(img.c_str());
        create(img, N * C);
        YDict *o = ydict_new();
        ydict_put_bool(o, "discard-no-unref", c.no_unref);
        BlockBackend *blk =
            open(img, o, BDRV_O_RDWR | (c.unmap ? BDRV_O_UNMAP : 0), &error_abort);
        std::vector<uint8_t> w(N * C, 0x77), r(N * C, 1);
        ASSERT_EQ(blk_pwrite(blk, 0, w.size(), w.data()), 0);
        // Flushed before measuring, so that the baseline includes the data and the metadata
        // written for it.
        ASSERT_EQ(blk_flush(blk), 0);
        int64_t before = allocated_bytes(img);
        blk_unref(blk);
        // Read after the node is closed, when the entry has reached the file. It is the host
        // cluster that a row with kept set must still find after the discard.
        uint64_t host0 = l2_entry(img, 0) & UINT64_C(0x00fffffffffffe00);
        ASSERT_NE(host0, 0u);

        o = ydict_new();
        ydict_put_bool(o, "discard-no-unref", c.no_unref);
        ydict_put_bool(o, "pass-discard-request", c.pass);
        blk = open(img, o, BDRV_O_RDWR | (c.unmap ? BDRV_O_UNMAP : 0), &error_abort);
        // Must succeed even in the row where the discard is ignored; there the read that follows
        // has to return the old data.
        ASSERT_EQ(blk_pdiscard(blk, 0, N * C), 0);
        ASSERT_EQ(blk_pread(blk, 0, r.size(), r.data()), 0);
        EXPECT_EQ(r, c.unmap ? std::vector<uint8_t>(N * C, 0) : w);
        ASSERT_EQ(blk_flush(blk), 0);
        int64_t after = allocated_bytes(img);
        BdrvCheckResult res;
        memset(&res, 0, sizeof(res));
        // Mode 0 asks for no repairs, so this only reports. A cluster dropped from the L2 table
        // with its refcount still held would show up as a leak, one freed while still named as a
        // corruption.
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0);
        EXPECT_EQ(res.leaks, 0);
        blk_unref(blk);

        if (c.punched) {
            // All 16 clusters were discarded but a drop of 15, or 983040 bytes, is enough. The one
            // cluster of slack leaves room for metadata written in between.
            EXPECT_LE(after, before - (N - 1) * C);
        } else {
            EXPECT_GE(after, before);
        }
        uint64_t e = l2_entry(img, 0);
        // Bit 0 of a version 3 L2 entry marks the cluster as reading zeros. It is expected even
        // where the host cluster is dropped, and a kept cluster has both the flag and its old
        // offset.
        EXPECT_EQ(e & 1, c.unmap ? 1u : 0u);  // reads as zeros
        EXPECT_EQ(e & UINT64_C(0x00fffffffffffe00), c.kept ? host0 : 0);

        // Written again, the data comes back.
        blk = open(img, ydict_new(), BDRV_O_RDWR, &error_abort);
        // Covers both states a discard leaves behind: an entry without a host cluster needs a new
        // one, and a kept entry has to lose its zero flag, or the read would still return zeros.
        ASSERT_EQ(blk_pwrite(blk, 0, w.size(), w.data()), 0);
        ASSERT_EQ(blk_pread(blk, 0, r.size(), r.data()), 0);
        EXPECT_EQ(r, w);
        blk_unref(blk);
    }
}

// The snapshot ends up as sole owner of the first 16 data clusters, so deleting it frees exactly
// these. The option decides whether the file gives the space back or just keeps it for reuse.
TEST_F(Qcow2OptionsTest, DeletedSnapshotsGiveTheirClustersToTheFileUnlessTurnedOff)
{
    const int64_t C = 65536, N = 16;
    for (bool pass : {true, false}) {
        SCOPED_TRACE(pass ? "pass-discard-snapshot on" : "pass-discard-snapshot off");
        std::string img = path("snap.qcow2");
        unlink(img.c_str());
        create(img, N * C);
        YDict *o = ydict_new();
        ydict_put_bool(o, "pass-discard-snapshot", pass);
        BlockBackend *blk = open(img, o, BDRV_O_RDWR | BDRV_O_UNMAP, &error_abort);
        BlockDriverState *bs = blk_bs(blk);
        std::vector<uint8_t> a(N * C, 0x11), b(N * C, 0x22), r(N * C);
        ASSERT_EQ(blk_pwrite(blk, 0, a.size(), a.data()), 0);
        InternalSnapshotInfo sn;
        // Zeroed first so that the fields other than the name do not hold stack garbage when the
        // snapshot is created.
        memset(&sn, 0, sizeof(sn));
        g_strlcpy(sn.name, "old", sizeof(sn.name));
        ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
        // The disk moves to new clusters; the old ones are the snapshot's.
        ASSERT_EQ(blk_pwrite(blk, 0, b.size(), b.data()), 0);
        ASSERT_EQ(blk_flush(blk), 0);
        // At this point the file holds both copies, 2 * 16 data clusters, plus metadata.
        int64_t before = allocated_bytes(img);
        // The snapshot is looked up by name, with no id given.
        ASSERT_EQ(bdrv_snapshot_delete(bs, nullptr, "old", &error_abort), 0);
        ASSERT_EQ(blk_flush(blk), 0);
        int64_t after = allocated_bytes(img);
        if (pass) {
            // As with guest discards, a drop of 15 of the 16 clusters is enough, leaving one for
            // metadata changes.
            EXPECT_LE(after, before - (N - 1) * C);
        } else {
            EXPECT_GE(after, before);
        }
        // The live disk must still read 0x22 in full, which would fail if the deletion had freed
        // or punched the disk's clusters instead of the snapshot's.
        ASSERT_EQ(blk_pread(blk, 0, r.size(), r.data()), 0);
        EXPECT_EQ(r, b);
        BdrvCheckResult res;
        memset(&res, 0, sizeof(res));
        EXPECT_EQ(bdrv_check(bs, &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions + res.leaks, 0);
        blk_unref(blk);
    }
}

}  // namespace
