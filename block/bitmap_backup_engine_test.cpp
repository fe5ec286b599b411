// Bitmap backups over the machine protocol: a "bitmap" (or "incremental")
// backup copies exactly the clusters its bitmap marks, as they were at job
// start, and the bitmap afterwards holds what its mode says, for jobs that
// succeed and for jobs that fail part-way (an error injected by blkdebug on
// one cluster of the target). A blkdebug breakpoint holds the job at its
// first copy while the drive is written.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "block/block_test_helpers.h"
#include "system/engine_test_util.h"

namespace {

const int64_t kSize = 4 << 20;
const int64_t kCluster = 64 << 10;
const int64_t kClusters = kSize / kCluster;

// Clusters the bitmap marks before the job starts (written with 0xa0).
const std::set<int> kMarked = {2, 3, 17, 40, 63};
// Clusters the drive writes while the job is held: one marked, one not.
const std::set<int> kDuringJob = {10, 40};
// The failing jobs fail on the target write of this cluster, after 2 and
// 3 are copied (and 40, which the write during the job copies first).
const int kFailCluster = 17;

unsigned char original_byte(int64_t cluster)
{
    return (unsigned char)(0x10 + cluster % 200);
}

std::set<int> set_union(const std::set<int> &a, const std::set<int> &b)
{
    std::set<int> u = a;
    u.insert(b.begin(), b.end());
    return u;
}

// The serialized bitmap (one bit a 64 KiB granule, least significant bit
// first) as its x-debug-block-dirty-bitmap-sha256 digest.
std::string bitmap_digest(const std::set<int> &clusters)
{
    unsigned char bits[kClusters / 8] = {};
    for (int c : clusters) {
        bits[c / 8] |= (unsigned char)(1u << (c % 8));
    }
    g_autofree char *hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, bits, sizeof(bits));
    return hex;
}

std::string digest_of_reply(const std::string &reply)
{
    const char *key = "\"sha256\": \"";
    size_t a = reply.find(key);
    if (a == std::string::npos) {
        return reply;
    }
    a += strlen(key);
    return reply.substr(a, reply.find('"', a) - a);
}

struct Case {
    const char *name;
    const char *sync_args;  // sync, bitmap and bitmap-mode members
    bool fail;
    std::set<int> bitmap_after;
    std::set<int> copied;  // clusters the target holds (as at job start)
};

class BitmapBackupEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("orvik-bitmap-backup-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override
    {
        engine_.reset();
        remove_scratch_dir(dir_);
    }
    std::string path(const char *name) const { return std::string(dir_) + "/" + name; }
    EngineProcess &e() { return *engine_; }
    void ok(const std::string &request) { EXPECT_EQ(e().request(request), R"({"return": {}})") << request; }
    void io(const std::string &node, const std::string &cmd)
    {
        std::string r = e().hmp("yavo-io " + node + " \"" + cmd + "\"");
        EXPECT_EQ(r.find("ailed"), std::string::npos) << cmd << ": " << r;
        EXPECT_EQ(r.find("rror"), std::string::npos) << cmd << ": " << r;
    }
    void write_cluster(int c, int pattern, int64_t bytes)
    {
        io("d0", "write -P " + std::to_string(pattern) + " " + std::to_string(c * kCluster) + " " +
                     std::to_string(bytes));
    }

    void write_files()
    {
        std::string img((size_t)kSize, '\0');
        for (int64_t c = 0; c < kClusters; c++) {
            memset(&img[(size_t)(c * kCluster)], original_byte(c), (size_t)kCluster);
        }
        ASSERT_TRUE(g_file_set_contents(path("src.raw").c_str(), img.data(), (gssize)img.size(), nullptr));
        std::string zeros((size_t)kSize, '\0');
        ASSERT_TRUE(g_file_set_contents(path("dst.raw").c_str(), zeros.data(), (gssize)zeros.size(), nullptr));
    }

    // The drive as it was when the job started.
    static std::string image_at_start()
    {
        std::string img((size_t)kSize, '\0');
        for (int64_t c = 0; c < kClusters; c++) {
            unsigned char b = kMarked.count((int)c) ? 0xa0 : original_byte(c);
            memset(&img[(size_t)(c * kCluster)], b, (size_t)kCluster);
        }
        return img;
    }

    void run(const Case &c)
    {
        write_files();
        engine_ = std::make_unique<EngineProcess>(
            std::vector<std::string>{"-machine", "none", "-nodefaults", "-S", "-drive",
                                     "if=none,id=d0,format=raw,file=" + path("src.raw"), "-ymp", "stdio"},
            std::string(dir_));
        e().negotiate();
        std::string rules;
        if (c.fail) {
            rules = R"("inject-error": [{"event": "write_aio", "iotype": "write", "errno": 5, "once": true,
                "sector": )" + std::to_string(kFailCluster * kCluster / 512) + "}], ";
        }
        ok(R"({"execute": "blockdev-add", "arguments": {"driver": "raw", "node-name": "dst",
               "file": {"driver": "blkdebug", "node-name": "dbg", )" + rules + R"("image": {"driver": "file",
               "filename": ")" + path("dst.raw") + R"("}}}})");
        ok(R"({"execute": "block-dirty-bitmap-add", "arguments": {"node": "d0", "name": "b",
               "granularity": 65536}})");
        for (int m : kMarked) {
            write_cluster(m, 0xa0, kCluster);
        }
        ASSERT_EQ(digest(), bitmap_digest(kMarked));

        EXPECT_EQ(e().hmp("yavo-io dst \"break write_aio w\""), R"({"return": ""})");
        ok(std::string(R"({"execute": "blockdev-backup", "arguments": {"device": "d0", "target": "dst",
               "job-id": "j", "x-perf": {"max-workers": 1, "max-chunk": 65536}, )") + c.sync_args + "}}");
        EXPECT_EQ(e().hmp("yavo-io dst \"wait_break w\""), R"({"return": ""})");
        // The bitmap is busy while the job runs.
        std::string busy = e().request(R"({"execute": "block-dirty-bitmap-clear", "arguments": {"node": "d0",
                                          "name": "b"}})");
        EXPECT_NE(busy.find("error"), std::string::npos) << busy;
        for (int w : kDuringJob) {
            write_cluster(w, 0xee, 4096);
        }
        EXPECT_EQ(e().hmp("yavo-io dst \"resume w\""), R"({"return": ""})");
        std::string ev = e().event("BLOCK_JOB_COMPLETED");
        if (c.fail) {
            EXPECT_NE(ev.find(R"("error": "Input/output error")"), std::string::npos) << ev;
        } else {
            EXPECT_EQ(ev.find("\"error\""), std::string::npos) << ev;
        }
        EXPECT_EQ(digest(), bitmap_digest(c.bitmap_after));
        // The bitmap is the user's again.
        ok(R"({"execute": "block-dirty-bitmap-remove", "arguments": {"node": "d0", "name": "b"}})");
        ok(R"({"execute": "blockdev-del", "arguments": {"node-name": "dst"}})");
        EXPECT_EQ(e().quit(), 0);
        engine_.reset();

        std::string at_start = image_at_start();
        std::string want((size_t)kSize, '\0');
        for (int cl : c.copied) {
            memcpy(&want[(size_t)(cl * kCluster)], &at_start[(size_t)(cl * kCluster)], (size_t)kCluster);
        }
        std::string got = read_file_bytes(path("dst.raw"));
        ASSERT_EQ(got.size(), want.size());
        for (int64_t cl = 0; cl < kClusters; cl++) {
            EXPECT_TRUE(memcmp(&got[(size_t)(cl * kCluster)], &want[(size_t)(cl * kCluster)], (size_t)kCluster) ==
                        0)
                << "target cluster " << cl;
        }
    }
    std::string digest()
    {
        return digest_of_reply(e().request(R"({"execute": "x-debug-block-dirty-bitmap-sha256",
                                               "arguments": {"node": "d0", "name": "b"}})"));
    }

    char *dir_ = nullptr;
    std::unique_ptr<EngineProcess> engine_;
};

const std::set<int> kMarkedAndNew = set_union(kMarked, kDuringJob);

// Success: on-success and always keep only what was written during the
// job; never keeps the old marks as well.
TEST_F(BitmapBackupEngine, SucceedingJobsLeaveTheBitmapAsTheModeSays)
{
    std::set<int> all;
    for (int c = 0; c < kClusters; c++) {
        all.insert(c);
    }
    const Case cases[] = {
        {"incremental", R"("sync": "incremental", "bitmap": "b")", false, kDuringJob, kMarked},
        {"bitmap on-success", R"("sync": "bitmap", "bitmap": "b", "bitmap-mode": "on-success")", false, kDuringJob,
         kMarked},
        {"bitmap always", R"("sync": "bitmap", "bitmap": "b", "bitmap-mode": "always")", false, kDuringJob, kMarked},
        {"bitmap never", R"("sync": "bitmap", "bitmap": "b", "bitmap-mode": "never")", false, kMarkedAndNew,
         kMarked},
        {"full always", R"("sync": "full", "bitmap": "b", "bitmap-mode": "always")", false, kDuringJob, all},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// Failure at cluster 17: on-success and never give the old marks back with
// the new writes; always keeps the new writes and what the job had not
// copied yet (17 itself and 63). The target holds what was copied before
// the failure: the first two marked clusters, and 40, which the write
// during the job copied ahead of the job.
TEST_F(BitmapBackupEngine, FailingJobsLeaveTheBitmapAsTheModeSays)
{
    const std::set<int> before_fail = {2, 3, 40};
    const Case cases[] = {
        {"on-success", R"("sync": "bitmap", "bitmap": "b", "bitmap-mode": "on-success")", true, kMarkedAndNew,
         before_fail},
        {"always", R"("sync": "bitmap", "bitmap": "b", "bitmap-mode": "always")", true, {10, 17, 40, 63},
         before_fail},
        {"never", R"("sync": "bitmap", "bitmap": "b", "bitmap-mode": "never")", true, kMarkedAndNew, before_fail},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

}  // namespace
