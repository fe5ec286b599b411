// Backups of a drive that is written while the job runs, driven over the
// machine protocol: the target (or the snapshot-access node of a "none"
// backup) holds the drive as it was when the job started, whatever the
// order in which the job's copies and the writes happen.
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "block/block.h"
#include "block/block_test_helpers.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

#include "system/engine_test_util.h"

namespace {

const int64_t kSize = 4 << 20;
const int64_t kCluster = 64 << 10;

// Byte of cluster i of the original drive.
unsigned char original_byte(int64_t cluster)
{
    return (unsigned char)(0x10 + cluster % 200);
}

std::string original_image()
{
    std::string data((size_t)kSize, '\0');
    for (int64_t c = 0; c < kSize / kCluster; c++) {
        memset(&data[(size_t)(c * kCluster)], original_byte(c), (size_t)kCluster);
    }
    return data;
}

// Writes the job races against: within a cluster, across two, the last.
struct GuestWrite {
    int64_t offset;
    int64_t bytes;
};
const GuestWrite kWrites[] = {
    {0, 4096}, {kCluster * 16 + 512, 4096}, {kCluster * 40 - 2048, 8192}, {kSize - kCluster, kCluster},
};

class BackupEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("orvik-backup-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        write_files();
    }
    void write_files()
    {
        std::string img = original_image();
        ASSERT_TRUE(g_file_set_contents(path("src.raw").c_str(), img.data(), (gssize)img.size(), nullptr));
        std::string zeros((size_t)kSize, '\0');
        ASSERT_TRUE(g_file_set_contents(path("dst.raw").c_str(), zeros.data(), (gssize)zeros.size(), nullptr));
    }
    void TearDown() override
    {
        engine_.reset();
        remove_scratch_dir(dir_);
    }
    std::string path(const char *name) const { return std::string(dir_) + "/" + name; }

    void start(const std::string &drive)
    {
        engine_ = std::make_unique<EngineProcess>(
            std::vector<std::string>{"-machine", "none", "-nodefaults", "-S", "-drive", drive, "-ymp", "stdio"},
            std::string(dir_));
        engine_->negotiate();
    }
    EngineProcess &e() { return *engine_; }
    void ok(const std::string &request) { EXPECT_EQ(e().request(request), R"({"return": {}})") << request; }
    void io(const std::string &target, const std::string &cmd)
    {
        std::string r = e().hmp("yavo-io " + target + " \"" + cmd + "\"");
        EXPECT_EQ(r.find("ailed"), std::string::npos) << cmd << ": " << r;
        EXPECT_EQ(r.find("rror"), std::string::npos) << cmd << ": " << r;
    }
    void write_during_job()
    {
        for (const GuestWrite &w : kWrites) {
            io("d0", "write -P 0xee " + std::to_string(w.offset) + " " + std::to_string(w.bytes));
        }
    }
    std::string written_image()
    {
        std::string img = original_image();
        for (const GuestWrite &w : kWrites) {
            memset(&img[(size_t)w.offset], 0xee, (size_t)w.bytes);
        }
        return img;
    }

    char *dir_ = nullptr;
    std::unique_ptr<EngineProcess> engine_;
};

// The target of a "full" backup is the drive at job start, while the
// source holds the writes made during the job.
TEST_F(BackupEngine, FullBackupIsThePointInTimeImage)
{
    struct Case {
        const char *name;
        const char *command;
    } cases[] = {
        {"blockdev-backup", R"({"execute": "blockdev-backup", "arguments": {"device": "d0", "target": "dst",
            "sync": "full", "speed": 1048576, "job-id": "j"}})"},
        {"transaction", R"({"execute": "transaction", "arguments": {"actions": [{"type": "blockdev-backup",
            "data": {"device": "d0", "target": "dst", "sync": "full", "speed": 1048576, "job-id": "j"}}]}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_files();
        start("if=none,id=d0,format=raw,file=" + path("src.raw"));
        ok(R"({"execute": "blockdev-add", "arguments": {"driver": "raw", "node-name": "dst",
               "file": {"driver": "file", "filename": ")" + path("dst.raw") + R"("}}})");
        ok(c.command);
        write_during_job();
        ok(R"({"execute": "block-job-set-speed", "arguments": {"device": "j", "speed": 0}})");
        std::string ev = e().event("BLOCK_JOB_COMPLETED");
        EXPECT_NE(ev.find(R"("type": "backup")"), std::string::npos) << ev;
        EXPECT_EQ(ev.find("error"), std::string::npos) << ev;
        ok(R"({"execute": "blockdev-del", "arguments": {"node-name": "dst"}})");
        EXPECT_EQ(e().quit(), 0);
        EXPECT_TRUE(read_file_bytes(path("dst.raw")) == original_image());
        EXPECT_TRUE(read_file_bytes(path("src.raw")) == written_image());
    }
}

// A "none" backup copies only what is overwritten; the snapshot-access
// node above its filter reads the drive as it was, and the job runs until
// it is cancelled.
TEST_F(BackupEngine, NoneBackupServesTheSnapshotThroughSnapshotAccess)
{
    start("if=none,id=d0,format=raw,file=" + path("src.raw"));
    ok(R"({"execute": "blockdev-add", "arguments": {"driver": "raw", "node-name": "dst",
           "file": {"driver": "file", "filename": ")" + path("dst.raw") + R"("}}})");
    ok(R"({"execute": "blockdev-backup", "arguments": {"device": "d0", "target": "dst", "sync": "none",
           "job-id": "j", "filter-node-name": "cbw"}})");
    ok(R"({"execute": "blockdev-add", "arguments": {"driver": "snapshot-access", "node-name": "snap",
           "file": "cbw"}})");
    write_during_job();
    io("d0", "read -P 0xee 0 4096");
    for (int64_t c = 0; c < kSize / kCluster; c++) {
        io("snap", "read -P " + std::to_string(original_byte(c)) + " " + std::to_string(c * kCluster) + " " +
                       std::to_string(kCluster));
    }
    // Writes through the snapshot are refused.
    std::string r = e().hmp("yavo-io snap \"write -P 1 0 4096\"");
    EXPECT_NE(r.find("failed"), std::string::npos) << r;
    ok(R"({"execute": "blockdev-del", "arguments": {"node-name": "snap"}})");
    ok(R"({"execute": "block-job-cancel", "arguments": {"device": "j"}})");
    std::string ev = e().event("BLOCK_JOB_CANCELLED");
    EXPECT_NE(ev.find(R"("device": "j")"), std::string::npos) << ev;
    // The filter is gone again: the drive's root is its own node.
    std::string q = e().request(R"({"execute": "query-named-block-nodes"})");
    EXPECT_EQ(q.find("copy-before-write"), std::string::npos) << q;
    EXPECT_EQ(e().quit(), 0);
}

// A guest flush under a backup flushes the drive, not the backup target:
// a target whose flushes fail leaves the drive's flushes and the job alone.
TEST_F(BackupEngine, GuestFlushUnderTheFilterLeavesTheTargetAlone)
{
    start("if=none,id=d0,format=raw,file=" + path("src.raw"));
    ok(R"({"execute": "blockdev-add", "arguments": {"driver": "raw", "node-name": "dst",
           "file": {"driver": "blkdebug", "node-name": "dbg",
           "inject-error": [{"event": "write_aio", "iotype": "flush", "errno": 5}],
           "image": {"driver": "file", "filename": ")" + path("dst.raw") + R"("}}}})");
    // The rule holds from the first write on: a flush of the target itself
    // fails.
    std::string r = e().hmp("yavo-io dst \"write -P 0 0 4096\"");
    EXPECT_EQ(r.find("failed"), std::string::npos) << r;
    r = e().hmp("yavo-io dst \"flush\"");
    EXPECT_NE(r.find("failed"), std::string::npos) << r;
    ok(R"({"execute": "blockdev-backup", "arguments": {"device": "d0", "target": "dst", "sync": "none",
           "job-id": "j"}})");
    write_during_job();
    r = e().hmp("yavo-io d0 \"flush\"");
    EXPECT_EQ(r.find("failed"), std::string::npos) << r;
    std::string q = e().request(R"({"execute": "query-block-jobs"})");
    EXPECT_NE(q.find(R"("status": "running")"), std::string::npos) << q;
    ok(R"({"execute": "block-job-cancel", "arguments": {"device": "j"}})");
    std::string ev = e().event("BLOCK_JOB_CANCELLED");
    EXPECT_EQ(ev.find("error"), std::string::npos) << ev;
    EXPECT_EQ(e().quit(), 0);
    EXPECT_TRUE(read_file_bytes(path("src.raw")) == written_image());
}

// A "top" backup over a backing image copies only what the top image
// allocates itself.
TEST_F(BackupEngine, TopBackupCopiesTheTopLayerOnly)
{
    test_main_ctx();
    bdrv_init();
    YDict *extra = ydict_new();
    ydict_put_str(extra, "backing-file", path("src.raw").c_str());
    ydict_put_str(extra, "backing-fmt", "raw");
    create_qcow2_image(path("top.qcow2"), kSize, extra);
    start("if=none,id=d0,format=qcow2,file=" + path("top.qcow2"));
    io("d0", "write -P 0x77 " + std::to_string(kCluster * 3) + " " + std::to_string(kCluster * 2));
    ok(R"({"execute": "blockdev-add", "arguments": {"driver": "raw", "node-name": "dst",
           "file": {"driver": "file", "filename": ")" + path("dst.raw") + R"("}}})");
    ok(R"({"execute": "blockdev-backup", "arguments": {"device": "d0", "target": "dst", "sync": "top",
           "job-id": "j"}})");
    io("d0", "write -P 0x55 " + std::to_string(kCluster * 3) + " 4096");
    std::string ev = e().event("BLOCK_JOB_COMPLETED");
    EXPECT_EQ(ev.find("error"), std::string::npos) << ev;
    ok(R"({"execute": "blockdev-del", "arguments": {"node-name": "dst"}})");
    EXPECT_EQ(e().quit(), 0);
    std::string want((size_t)kSize, '\0');
    memset(&want[(size_t)(kCluster * 3)], 0x77, (size_t)(kCluster * 2));
    EXPECT_TRUE(read_file_bytes(path("dst.raw")) == want);
}

// A blkdebug breakpoint on the target holds the job mid-copy (its first
// copy, the first cluster, with one worker) while the drive is written past
// that range; resumed, the backup is still the point-in-time image.
TEST_F(BackupEngine, BreakpointHoldsTheJobMidCopy)
{
    start("if=none,id=d0,format=raw,file=" + path("src.raw"));
    ok(R"({"execute": "blockdev-add", "arguments": {"driver": "raw", "node-name": "dst",
           "file": {"driver": "blkdebug", "node-name": "dbg", "image": {"driver": "file",
           "filename": ")" + path("dst.raw") + R"("}}}})");
    // Breakpoint commands on a node need no backend of their own.
    EXPECT_EQ(e().hmp("yavo-io dst \"break write_aio w\""), R"({"return": ""})");
    ok(R"({"execute": "blockdev-backup", "arguments": {"device": "d0", "target": "dst", "sync": "full",
           "job-id": "j", "x-perf": {"max-workers": 1, "max-chunk": 65536}}})");
    EXPECT_EQ(e().hmp("yavo-io dst \"wait_break w\""), R"({"return": ""})");
    std::string q = e().request(R"({"execute": "query-block-jobs"})");
    EXPECT_NE(q.find(R"("offset": 0)"), std::string::npos) << q;
    std::string want = original_image();
    const GuestWrite writes[] = {
        {kCluster * 16 + 512, 4096}, {kCluster * 40 - 2048, 8192}, {kSize - kCluster, kCluster}};
    for (const GuestWrite &w : writes) {
        io("d0", "write -P 0xee " + std::to_string(w.offset) + " " + std::to_string(w.bytes));
        memset(&want[(size_t)w.offset], 0xee, (size_t)w.bytes);
    }
    EXPECT_EQ(e().hmp("yavo-io dst \"resume w\""), R"({"return": ""})");
    std::string ev = e().event("BLOCK_JOB_COMPLETED");
    EXPECT_EQ(ev.find("error"), std::string::npos) << ev;
    ok(R"({"execute": "blockdev-del", "arguments": {"node-name": "dst"}})");
    EXPECT_EQ(e().quit(), 0);
    EXPECT_TRUE(read_file_bytes(path("dst.raw")) == original_image());
    EXPECT_TRUE(read_file_bytes(path("src.raw")) == want);
}

// Refusals of the argument checks, before any job exists.
TEST_F(BackupEngine, ArgumentChecks)
{
    start("if=none,id=d0,format=raw,file=" + path("src.raw"));
    ok(R"({"execute": "blockdev-add", "arguments": {"driver": "raw", "node-name": "dst",
           "file": {"driver": "file", "filename": ")" + path("dst.raw") + R"("}}})");
    struct Case {
        const char *args;
        const char *error;
    } cases[] = {
        {R"("target": "d0", "sync": "full")", "Source and target cannot be the same"},
        {R"("target": "dst", "sync": "bitmap")", "must provide a valid bitmap name for 'bitmap' sync mode"},
        {R"("target": "dst", "sync": "incremental", "bitmap": "b", "bitmap-mode": "never")",
         "Bitmap sync mode must be 'on-success' when using sync mode 'incremental'"},
        {R"("target": "dst", "sync": "full", "bitmap-mode": "always")",
         "Cannot specify bitmap sync mode without a bitmap"},
        {R"("target": "dst", "sync": "full", "x-perf": {"max-workers": 0})", "max-workers must be between 1 and"},
        {R"("target": "dst", "sync": "full", "x-perf": {"max-chunk": 32768})",
         "Required max-chunk (32768) is less than backup cluster size (65536)"},
    };
    for (const Case &c : cases) {
        std::string r = e().request(std::string(R"({"execute": "blockdev-backup", "arguments": {"device": "d0", )") +
                                    c.args + "}}");
        EXPECT_NE(r.find(c.error), std::string::npos) << c.args << ": " << r;
    }
    // Nothing was left behind by the refusals.
    ok(R"({"execute": "blockdev-del", "arguments": {"node-name": "dst"}})");
    EXPECT_EQ(e().quit(), 0);
}

}  // namespace
