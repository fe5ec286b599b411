// blkdebug over the machine protocol: rules from a configuration file and
// from options fail the requests they name, and an injected error meets a
// job's error policy.
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "block/block_test_helpers.h"

#include "system/engine_test_util.h"

namespace {

const int64_t kSize = 1 << 20;

class BlkdebugEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("orvik-blkdebug-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        std::string data((size_t)kSize, (char)0x42);
        ASSERT_TRUE(g_file_set_contents(path("src.raw").c_str(), data.data(), (gssize)data.size(), nullptr));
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
    std::string io(const std::string &target, const std::string &cmd)
    {
        return e().hmp("yavo-io " + target + " \"" + cmd + "\"");
    }
    // A raw node "dst" over blkdebug (RULES: extra options) over dst.raw.
    void add_debug_target(const std::string &rules)
    {
        ok(R"({"execute": "blockdev-add", "arguments": {"driver": "raw", "node-name": "dst",
               "file": {"driver": "blkdebug", "node-name": "dbg", )" + rules + R"("image": {"driver": "file",
               "filename": ")" + path("dst.raw") + R"("}}}})");
    }

    char *dir_ = nullptr;
    std::unique_ptr<EngineProcess> engine_;
};

// Rules from a configuration file and from options; the state machine.
TEST_F(BlkdebugEngine, RulesFailTheRequestsTheyName)
{
    std::string conf = path("rules.conf");
    std::string text = "[inject-error]\nevent = \"read_aio\"\nerrno = \"5\"\nstate = \"2\"\n"
                       "[set-state]\nevent = \"write_aio\"\nstate = \"1\"\nnew_state = \"2\"\n";
    ASSERT_TRUE(g_file_set_contents(conf.c_str(), text.data(), (gssize)text.size(), nullptr));
    add_debug_target(R"("config": ")" + conf + R"(", "inject-error": [{"event": "write_aio", "iotype": "write",
        "errno": 28, "sector": 8, "once": true}], )");
    struct Case {
        const char *cmd;
        const char *want;
    } cases[] = {
        {"read 0 4k", "read 4096/4096 bytes"},            // state 1: reads pass
        {"write 0 4k", "wrote 4096/4096 bytes"},          // state 2 from now on; byte 4096 untouched
        {"write 4k 4k", "No space left on device"},       // the once-rule covers sector 8
        {"write 4k 4k", "wrote 4096/4096 bytes"},         // and is gone
        {"read 0 4k", "Input/output error"},              // state 2: reads fail
    };
    for (const Case &c : cases) {
        std::string r = io("dst", c.cmd);
        EXPECT_NE(r.find(c.want), std::string::npos) << c.cmd << ": " << r;
    }
    std::string bad = e().request(R"({"execute": "blockdev-add", "arguments": {"driver": "blkdebug",
        "node-name": "x", "config": ")" + path("absent.conf") + R"(", "image": "dbg"}})");
    EXPECT_NE(bad.find("Could not open"), std::string::npos) << bad;
}

// "stop" on a target write error pauses the mirror with its I/O status
// set; resuming retries, and the job completes with the right data.
TEST_F(BlkdebugEngine, StopPolicyPausesTheJobUntilResumed)
{
    add_debug_target(R"("inject-error": [{"event": "write_aio", "errno": 28, "once": true}], )");
    ok(R"({"execute": "blockdev-mirror", "arguments": {"device": "d0", "target": "dst", "sync": "full",
           "job-id": "m", "on-target-error": "stop"}})");
    std::string ev = e().event("BLOCK_JOB_ERROR");
    EXPECT_NE(ev.find(R"("action": "stop")"), std::string::npos) << ev;
    EXPECT_NE(ev.find(R"("operation": "write")"), std::string::npos) << ev;
    std::string q = e().request(R"({"execute": "query-block-jobs"})");
    EXPECT_NE(q.find(R"("io-status": "nospace")"), std::string::npos) << q;
    EXPECT_NE(q.find(R"("paused": true)"), std::string::npos) << q;
    ok(R"({"execute": "block-job-resume", "arguments": {"device": "m"}})");
    e().event("BLOCK_JOB_READY");
    q = e().request(R"({"execute": "query-block-jobs"})");
    EXPECT_NE(q.find(R"("io-status": "ok")"), std::string::npos) << q;
    ok(R"({"execute": "block-job-complete", "arguments": {"device": "m"}})");
    ev = e().event("BLOCK_JOB_COMPLETED");
    EXPECT_EQ(ev.find("\"error\""), std::string::npos) << ev;
    EXPECT_EQ(e().quit(), 0);
    EXPECT_TRUE(read_file_bytes(path("dst.raw")) == std::string((size_t)kSize, (char)0x42));
}

}  // namespace
