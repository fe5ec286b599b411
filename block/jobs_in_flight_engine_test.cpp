// Block jobs with several copies in flight at once, one of them held at a
// blkdebug breakpoint on the target or failed by an injected error while
// the others go on: a guest write over the held range waits for its copy
// (the backup keeps the old data), pause and cancel wait for the held copy,
// and an error in one copy stops the job, which then finishes the copy.
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "block/block_test_helpers.h"
#include "system/engine_test_util.h"

namespace {

const int64_t kSize = 4 << 20;
const int64_t kCluster = 64 << 10;
const int64_t kFailCluster = 5;

std::string original_image()
{
    std::string data((size_t)kSize, '\0');
    for (int64_t c = 0; c < kSize / kCluster; c++) {
        memset(&data[(size_t)(c * kCluster)], 0x10 + (int)(c % 200), (size_t)kCluster);
    }
    return data;
}

class JobsInFlight : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("orvik-inflight-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        std::string img = original_image();
        ASSERT_TRUE(g_file_set_contents(path("src.raw").c_str(), img.data(), (gssize)img.size(), nullptr));
        std::string zeros((size_t)kSize, '\0');
        ASSERT_TRUE(g_file_set_contents(path("dst.raw").c_str(), zeros.data(), (gssize)zeros.size(), nullptr));
        engine_ = std::make_unique<EngineProcess>(
            std::vector<std::string>{"-machine", "none", "-nodefaults", "-S", "-drive",
                                     "if=none,id=d0,format=raw,file=" + path("src.raw"), "-ymp", "stdio"},
            std::string(dir_));
        engine_->negotiate();
    }
    void TearDown() override
    {
        engine_.reset();
        remove_scratch_dir(dir_);
    }
    std::string path(const char *name) const { return std::string(dir_) + "/" + name; }
    EngineProcess &e() { return *engine_; }
    void ok(const std::string &request) { EXPECT_EQ(e().request(request), R"({"return": {}})") << request; }
    // The target "dst": raw over blkdebug over dst.raw, with RULES.
    void add_target(const std::string &rules)
    {
        ok(R"({"execute": "blockdev-add", "arguments": {"driver": "raw", "node-name": "dst",
               "file": {"driver": "blkdebug", "node-name": "dbg", )" + rules + R"("image": {"driver": "file",
               "filename": ")" + path("dst.raw") + R"("}}}})");
    }
    void hold_first_target_write()
    {
        EXPECT_EQ(e().hmp("yavo-io dst \"break write_aio w\""), R"({"return": ""})");
    }
    void start_backup(const std::string &extra = "")
    {
        ok(R"({"execute": "blockdev-backup", "arguments": {"device": "d0", "target": "dst", "sync": "full",
               "job-id": "j", "x-perf": {"max-workers": 8, "max-chunk": 65536})" + extra + "}}");
    }
    // Ends the engine; the target is deleted first unless a mirror put it
    // in the drive's place.
    void finish(bool del_target = true)
    {
        if (del_target) {
            ok(R"({"execute": "blockdev-del", "arguments": {"node-name": "dst"}})");
        }
        EXPECT_EQ(e().quit(), 0);
        engine_.reset();
    }
    // The first of the statuses A and B the job reaches ("" if the engine
    // ended first).
    std::string wait_status(const char *a, const char *b = nullptr)
    {
        for (;;) {
            std::string ev = e().event("JOB_STATUS_CHANGE");
            if (ev.empty()) {
                ADD_FAILURE() << "no status " << a;
                return "";
            }
            for (const char *s : {a, b}) {
                if (s && ev.find(std::string(R"("status": ")") + s + "\"") != std::string::npos) {
                    return s;
                }
            }
        }
    }

    char *dir_ = nullptr;
    std::unique_ptr<EngineProcess> engine_;
};

// While one copy is held (the others go on), a guest write over the first
// clusters, the held one among them, waits for that copy: the source still
// holds the old data until the copy is let go, and the backup ends as the
// image at job start.
TEST_F(JobsInFlight, GuestWriteOverAHeldCopyWaitsForIt)
{
    add_target("");
    hold_first_target_write();
    start_backup();
    EXPECT_EQ(e().hmp("yavo-io dst \"wait_break w\""), R"({"return": ""})");
    std::string r = e().hmp("yavo-io d0 \"aio_write -q -P 0xee 0 " + std::to_string(8 * kCluster) + "\"");
    EXPECT_EQ(r.find("rror"), std::string::npos) << r;
    // A synchronous request on the drive is served after the waiting write
    // was submitted; the source has not changed yet.
    r = e().hmp("yavo-io d0 \"read -q " + std::to_string(kSize - kCluster) + " 4096\"");
    EXPECT_EQ(r.find("rror"), std::string::npos) << r;
    EXPECT_TRUE(read_file_bytes(path("src.raw")) == original_image());

    EXPECT_EQ(e().hmp("yavo-io dst \"resume w\""), R"({"return": ""})");
    std::string ev = e().event("BLOCK_JOB_COMPLETED");
    EXPECT_EQ(ev.find("\"error\""), std::string::npos) << ev;
    r = e().hmp("yavo-io d0 \"aio_flush\"");
    EXPECT_EQ(r.find("rror"), std::string::npos) << r;
    finish();
    std::string want = original_image();
    memset(&want[0], 0xee, (size_t)(8 * kCluster));
    EXPECT_TRUE(read_file_bytes(path("dst.raw")) == original_image());
    EXPECT_TRUE(read_file_bytes(path("src.raw")) == want);
}

// Pause and cancel requested while a copy is held: the job reaches the
// state only once the held copy ends; a paused backup resumed is still the
// point-in-time image.
TEST_F(JobsInFlight, PauseAndCancelWaitForTheHeldCopy)
{
    struct Case {
        const char *verb;
        const char *event;
    };
    const Case cases[] = {
        {"block-job-pause", "BLOCK_JOB_COMPLETED"},
        {"block-job-cancel", "BLOCK_JOB_CANCELLED"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.verb);
        TearDown();
        SetUp();
        add_target("");
        hold_first_target_write();
        start_backup();
        EXPECT_EQ(e().hmp("yavo-io dst \"wait_break w\""), R"({"return": ""})");
        ok(std::string(R"({"execute": ")") + c.verb + R"(", "arguments": {"device": "j"}})");
        EXPECT_EQ(e().hmp("yavo-io dst \"resume w\""), R"({"return": ""})");
        // The other copies may have copied everything by the time the held
        // one ends: then the job has nothing left to pause for.
        if (!strcmp(c.verb, "block-job-pause") && wait_status("paused", "concluded") == "paused") {
            ok(R"({"execute": "block-job-resume", "arguments": {"device": "j"}})");
        }
        std::string ev = e().event(c.event);
        EXPECT_EQ(ev.find("\"error\""), std::string::npos) << ev;
        EXPECT_EQ(e().request(R"({"execute": "query-block-jobs"})"), R"({"return": []})");
        finish();
        if (!strcmp(c.verb, "block-job-pause")) {
            EXPECT_TRUE(read_file_bytes(path("dst.raw")) == original_image());
        }
    }
}

// A write error in one copy while others are in flight: with "stop" the
// job stops with the error, and resumed copies what failed; with "report"
// it ends with the error.
TEST_F(JobsInFlight, ErrorInOneCopyWhileOthersAreInFlight)
{
    const std::string rules = R"("inject-error": [{"event": "write_aio", "iotype": "write", "errno": 5,
        "once": true, "sector": )" + std::to_string(kFailCluster * kCluster / 512) + "}], ";
    struct Case {
        const char *kind;  // "backup" or "mirror"
        const char *policy;
    };
    const Case cases[] = {
        {"backup", "stop"},
        {"backup", "report"},
        {"mirror", "stop"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.policy);
        TearDown();
        SetUp();
        add_target(rules);
        std::string policy = std::string(R"(, "on-target-error": ")") + c.policy + "\"";
        if (!strcmp(c.kind, "backup")) {
            start_backup(policy);
        } else {
            ok(R"({"execute": "blockdev-mirror", "arguments": {"device": "d0", "target": "dst", "sync": "full",
                   "job-id": "j")" + policy + "}}");
        }
        if (!strcmp(c.policy, "report")) {
            std::string ev = e().event("BLOCK_JOB_COMPLETED");
            EXPECT_NE(ev.find(R"("error": "Input/output error")"), std::string::npos) << ev;
            finish();
            continue;
        }
        std::string err = e().event("BLOCK_JOB_ERROR");
        EXPECT_NE(err.find(R"("action": "stop")"), std::string::npos) << err;
        wait_status("paused");
        std::string q = e().request(R"({"execute": "query-block-jobs"})");
        EXPECT_NE(q.find(R"("io-status": "failed")"), std::string::npos) << q;
        ok(R"({"execute": "block-job-resume", "arguments": {"device": "j"}})");
        if (!strcmp(c.kind, "mirror")) {
            e().event("BLOCK_JOB_READY");
            ok(R"({"execute": "block-job-complete", "arguments": {"device": "j"}})");
        }
        std::string ev = e().event("BLOCK_JOB_COMPLETED");
        EXPECT_EQ(ev.find("\"error\""), std::string::npos) << ev;
        finish(strcmp(c.kind, "mirror") != 0);
        EXPECT_TRUE(read_file_bytes(path("dst.raw")) == original_image());
    }
}

}  // namespace
