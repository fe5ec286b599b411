// Requests through the "compress", "preallocate" and "blklogwrites"
// filters over the machine protocol: what reaches the files beneath them
// and what is left there when the engine quits.
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "block/block_test_helpers.h"

#include "system/engine_test_util.h"

namespace {

const int64_t kMiB = 1 << 20;

class FilterIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("orvik-filterio-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override
    {
        engine_.reset();
        remove_scratch_dir(dir_);
    }
    void start()
    {
        engine_ = std::make_unique<EngineProcess>(
            std::vector<std::string>{"-machine", "none", "-nodefaults", "-S", "-ymp", "stdio"}, std::string(dir_));
        engine_->negotiate();
    }
    std::string path(const char *name) const { return std::string(dir_) + "/" + name; }
    void make_file(const char *name, const std::string &data)
    {
        ASSERT_TRUE(g_file_set_contents(path(name).c_str(), data.data(), (gssize)data.size(), nullptr));
    }
    EngineProcess &e() { return *engine_; }
    void add(const std::string &args)
    {
        EXPECT_EQ(e().request(R"({"execute": "blockdev-add", "arguments": )" + args + "}"), R"({"return": {}})")
            << args;
    }
    std::string file_node(const char *node, const char *file)
    {
        return std::string(R"({"driver": "file", "node-name": ")") + node + R"(", "filename": ")" + path(file) +
               R"("})";
    }
    // Runs a yavo-io command on TARGET and checks that it printed WANT.
    void io(const std::string &target, const std::string &cmd, const std::string &want)
    {
        std::string r = e().hmp("yavo-io " + target + " \"" + cmd + "\"");
        EXPECT_NE(r.find(want), std::string::npos) << cmd << ": " << r;
        EXPECT_EQ(r.find("ailed"), std::string::npos) << cmd << ": " << r;
    }
    int64_t file_size(const char *name)
    {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
    }

    char *dir_ = nullptr;
    std::unique_ptr<EngineProcess> engine_;
};

// Clusters written through "compress" over qcow2 are stored compressed,
// read back equal, and the engine quits cleanly.
TEST_F(FilterIo, CompressedClustersReadBackEqual)
{
    test_main_ctx();
    bdrv_init();
    create_qcow2_image(path("c.qcow2"), 4 * kMiB);
    start();
    add(R"({"driver": "compress", "node-name": "z", "file": {"driver": "qcow2", "node-name": "q", "file": )" +
        file_node("f", "c.qcow2") + "}}");
    struct Case {
        const char *write;
        const char *read;
    } cases[] = {
        {"write -P 0x5a 0 64k", "read -P 0x5a 0 64k"},
        {"write -P 0x33 1m 128k", "read -P 0x33 1m 128k"},
        {"write -P 0x00 2m 64k", "read -P 0x00 2m 64k"},
    };
    for (const Case &c : cases) {
        io("z", c.write, "wrote");
        io("z", c.read, "read");
    }
    std::string map = e().hmp("yavo-io q \"map\"");
    EXPECT_NE(map.find("allocated"), std::string::npos) << map;
    EXPECT_EQ(e().quit(), 0);
    // Highly compressible clusters take far less than their size.
    EXPECT_LT(file_size("c.qcow2"), 512 * 1024) << "the clusters were not stored compressed";
}

// preallocate under a qcow2 image grows the file 128 MiB (to a whole
// MiB) past a write that passes its end, and cuts it back to the end of
// the data when the node closes; writes inside the file pass unchanged.
TEST_F(FilterIo, PreallocateReservesAndTruncatesAtClose)
{
    test_main_ctx();
    bdrv_init();
    create_qcow2_image(path("p.qcow2"), 64 * kMiB);
    make_file("r.raw", std::string((size_t)kMiB, '\0'));
    start();
    add(R"({"driver": "preallocate", "node-name": "rp", "file": )" + file_node("rf", "r.raw") + "}");
    io("rp", "write -P 0x11 4k 64k", "wrote 65536/65536");
    io("rp", "read -P 0x11 4k 64k", "read 65536/65536");
    EXPECT_EQ(file_size("r.raw"), kMiB);

    add(R"({"driver": "qcow2", "node-name": "q", "file": {"driver": "preallocate", "node-name": "pre", "file": )" +
        file_node("f", "p.qcow2") + "}}");
    int64_t before = file_size("p.qcow2");
    struct Case {
        const char *write;
        bool grows;  // the cluster lands past the preallocated end
    } cases[] = {
        {"write -P 0x22 0 64k", true},
        {"write -P 0x33 1m 64k", false},
        {"write -P 0x44 32m 1m", false},
    };
    int64_t grown = 0;
    for (const Case &c : cases) {
        io("q", c.write, "wrote");
        int64_t size = file_size("p.qcow2");
        if (c.grows) {
            EXPECT_GE(size, before + 128 * kMiB) << c.write;
            EXPECT_EQ(size % kMiB, 0) << c.write;
            grown = size;
        } else {
            EXPECT_EQ(size, grown) << c.write;
        }
    }
    EXPECT_EQ(e().quit(), 0);
    int64_t after = file_size("p.qcow2");
    EXPECT_LT(after, 4 * kMiB) << "the preallocation stayed behind";
    EXPECT_GE(after, before + kMiB + 2 * 64 * 1024);

    BlockBackend *blk = open_image_over_file(path("p.qcow2"), false, &error_abort);
    std::string got((size_t)kMiB, '\0');
    ASSERT_EQ(blk_pread(blk, 32 * kMiB, kMiB, got.data()), 0);
    EXPECT_TRUE(got == std::string((size_t)kMiB, (char)0x44));
    ASSERT_EQ(blk_pread(blk, 0, 64 * 1024, got.data()), 0);
    EXPECT_TRUE(got.substr(0, 64 * 1024) == std::string(64 * 1024, (char)0x22));
    BdrvCheckResult check = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &check, (BdrvCheckMode)0), 0);
    EXPECT_EQ(check.corruptions + check.leaks, 0);
    blk_unref(blk);
}

uint64_t le64_at(const std::string &s, size_t off)
{
    uint64_t v = 0;
    memcpy(&v, s.data() + off, 8);
    return GUINT64_FROM_LE(v);
}

// blklogwrites records every write, discard and flush in its log, and a
// log opened with "log-append" is continued after its last entry.
TEST_F(FilterIo, BlklogwritesLogsWritesAndFlushes)
{
    make_file("d.raw", std::string((size_t)kMiB, '\0'));
    make_file("log.raw", "");
    start();
    std::string filter = R"({"driver": "blklogwrites", "node-name": "lw", "file": )" + file_node("f", "d.raw") +
                         R"(, "log": )" + file_node("l", "log.raw");
    add(filter + "}");
    io("lw", "write -P 0x44 8k 4k", "wrote");
    io("lw", "flush", "");
    io("lw", "flush", "");
    EXPECT_EQ(e().request(R"({"execute": "blockdev-del", "arguments": {"node-name": "lw"}})"), R"({"return": {}})");
    add(filter + R"(, "log-append": true})");
    io("lw", "write -P 0x55 0 512", "wrote");
    io("lw", "flush", "");
    EXPECT_EQ(e().quit(), 0);

    std::string log = read_file_bytes(path("log.raw"));
    // Every flush is an entry, the one of closing the node included; the
    // engine's own flushes at quit may add more at the end.
    struct Entry {
        uint64_t sector, count, flags;
        int data_byte;  // -1: no data sectors
    } want[] = {
        {16, 8, 0, 0x44}, {0, 0, 1, -1}, {0, 0, 1, -1}, {0, 0, 1, -1}, {0, 1, 0, 0x55}, {0, 0, 1, -1},
    };
    const size_t n_want = sizeof(want) / sizeof(want[0]);
    ASSERT_GE(log.size(), 512u);
    EXPECT_EQ(le64_at(log, 0), 0x6a736677736872ULL);
    EXPECT_EQ(le64_at(log, 8), 1u);
    uint64_t entries = le64_at(log, 16);
    EXPECT_GE(entries, n_want) << "entry count in the superblock";
    size_t off = 512;
    for (uint64_t i = 0; i < entries && i < 64; i++) {
        Entry w = i < n_want ? want[i] : Entry{0, 0, 1, -1};
        ASSERT_GE(log.size(), off + 512) << "entry " << i;
        EXPECT_EQ(le64_at(log, off), w.sector) << "entry " << i;
        EXPECT_EQ(le64_at(log, off + 8), w.count) << "entry " << i;
        EXPECT_EQ(le64_at(log, off + 16), w.flags) << "entry " << i;
        off += 512;
        if (w.data_byte >= 0) {
            EXPECT_TRUE(log.substr(off, w.count * 512) == std::string(w.count * 512, (char)w.data_byte)) << i;
            off += w.count * 512;
        }
    }
    EXPECT_EQ(log.size(), off) << "the log ends after its last entry";
}

}  // namespace
