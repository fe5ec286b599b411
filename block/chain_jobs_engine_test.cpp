// Commit, stream and mirror over the machine protocol on a chain
// base <- mid <- top: the drive reads the same afterwards, the headers
// name the new backing files and the images check clean; a mirror
// reaches ready and "complete" puts the target in the drive's place.
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "block/block_test_helpers.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"
#include "yobject/yobject.h"

#include "system/engine_test_util.h"

namespace {

const int64_t kSize = 2 << 20;
const int64_t kCluster = 64 << 10;

// Which layer writes which cluster (later layers cover earlier ones).
struct LayerWrite {
    const char *layer;
    int64_t cluster;
    int count;
    unsigned char byte;
};
const LayerWrite kLayers[] = {
    {"base", 0, 8, 0x11}, {"mid", 2, 4, 0x22}, {"top", 3, 2, 0x33}, {"top", 20, 1, 0x34}, {"mid", 25, 1, 0x23},
};

class ChainJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("orvik-chainjobs-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        const char *prev = nullptr;
        for (const char *layer : {"base", "mid", "top"}) {
            YDict *extra = ydict_new();
            if (prev) {
                ydict_put_str(extra, "backing-file", path(prev).c_str());
                ydict_put_str(extra, "backing-fmt", "qcow2");
            }
            create_qcow2_image(path(layer), kSize, extra);
            YDict *opts = ydict_new();
            ydict_put_null(opts, "backing");
            BlockBackend *blk = open_image_over_file(path(layer), true, &error_abort, "qcow2", opts);
            for (const LayerWrite &w : kLayers) {
                if (!strcmp(w.layer, layer)) {
                    std::string data((size_t)(w.count * kCluster), (char)w.byte);
                    ASSERT_EQ(blk_pwrite(blk, w.cluster * kCluster, (int64_t)data.size(), data.data()), 0);
                }
            }
            blk_unref(blk);
            prev = layer;
        }
        want_ = image_content();
    }
    void TearDown() override
    {
        engine_.reset();
        remove_scratch_dir(dir_);
    }
    std::string path(const char *layer) const { return std::string(dir_) + "/" + layer + ".qcow2"; }

    // What the top of the chain reads, opened with its recorded backing files.
    std::string image_content(const char *layer = "top")
    {
        BlockBackend *blk = open_image_over_file(path(layer), false, &error_abort);
        std::string data((size_t)kSize, '\0');
        EXPECT_EQ(blk_pread(blk, 0, kSize, data.data()), 0);
        blk_unref(blk);
        return data;
    }
    // The backing file the image's header names ("" for none), after a
    // consistency check that finds nothing wrong.
    std::string backing_of(const char *layer)
    {
        YDict *opts = ydict_new();
        ydict_put_null(opts, "backing");
        BlockBackend *blk = open_image_over_file(path(layer), false, &error_abort, "qcow2", opts);
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0) << layer;
        EXPECT_EQ(res.leaks, 0) << layer;
        std::string b = blk_bs(blk)->backing_file;
        blk_unref(blk);
        return b;
    }

    void start()
    {
        engine_ = std::make_unique<EngineProcess>(
            std::vector<std::string>{"-machine", "none", "-nodefaults", "-S", "-blockdev",
                                     "driver=qcow2,node-name=base,file.driver=file,file.filename=" + path("base"),
                                     "-blockdev",
                                     "driver=qcow2,node-name=mid,backing=base,file.driver=file,file.filename=" +
                                         path("mid"),
                                     "-drive",
                                     "if=none,id=d0,driver=qcow2,node-name=top,backing=mid,file.driver=file,"
                                     "file.filename=" +
                                         path("top"),
                                     "-ymp", "stdio"},
            std::string(dir_));
        engine_->negotiate();
    }
    EngineProcess &e() { return *engine_; }
    void ok(const std::string &request) { EXPECT_EQ(e().request(request), R"({"return": {}})") << request; }
    void io(const std::string &target, const std::string &cmd)
    {
        std::string r = e().hmp("yavo-io " + target + " \"" + cmd + "\"");
        EXPECT_EQ(r.find("ailed"), std::string::npos) << cmd << ": " << r;
    }
    // Node "top" reads, cluster by cluster, what the chain held at the start.
    void top_reads_as_before()
    {
        for (int64_t c = 0; c < kSize / kCluster; c++) {
            io("top", "read -q -P " + std::to_string((unsigned char)want_[(size_t)(c * kCluster)]) + " " +
                          std::to_string(c * kCluster) + " " + std::to_string(kCluster));
        }
    }
    // The first BLOCK_JOB_COMPLETED, which must carry no error.
    void completed()
    {
        std::string ev = e().event("BLOCK_JOB_COMPLETED");
        EXPECT_FALSE(ev.empty());
        EXPECT_EQ(ev.find("\"error\""), std::string::npos) << ev;
    }

    char *dir_ = nullptr;
    std::string want_;
    std::unique_ptr<EngineProcess> engine_;
};

TEST_F(ChainJobs, CommitAndStreamCollapseTheChain)
{
    struct Case {
        const char *name;
        const char *command;
        bool active;  // waits for ready and completes
        // Headers afterwards: top's and mid's backing files.
        const char *top_backing;
        const char *mid_backing;
    } cases[] = {
        {"commit mid into base", R"({"execute": "block-commit", "arguments": {"device": "top", "job-id": "j",
            "top-node": "mid", "base-node": "base"}})", false, "base", "base"},
        {"active commit of top into base", R"({"execute": "block-commit", "arguments": {"device": "top",
            "job-id": "j", "base-node": "base"}})", true, nullptr, "base"},
        {"stream into top", R"({"execute": "block-stream", "arguments": {"device": "top", "job-id": "j"}})", false,
         "", "base"},
        {"stream mid into top", R"({"execute": "block-stream", "arguments": {"device": "top", "job-id": "j",
            "base-node": "base"}})", false, "base", "base"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        start();
        ok(c.command);
        if (c.active) {
            std::string ev = e().event("BLOCK_JOB_READY");
            EXPECT_NE(ev.find(R"("type": "commit")"), std::string::npos) << ev;
            ok(R"({"execute": "block-job-complete", "arguments": {"device": "j"}})");
        }
        completed();
        std::string q = e().request(R"({"execute": "query-named-block-nodes"})");
        EXPECT_EQ(q.find("commit_top"), std::string::npos) << q;
        EXPECT_EQ(q.find("copy-on-read"), std::string::npos) << q;
        EXPECT_EQ(e().quit(), 0);
        if (c.active) {
            // The base took top's place: it reads as top did.
            EXPECT_TRUE(image_content("base") == want_);
        } else {
            EXPECT_TRUE(image_content() == want_);
            std::string tb = backing_of("top");
            EXPECT_TRUE(c.top_backing[0] ? tb == path(c.top_backing) : tb.empty()) << tb;
        }
        EXPECT_EQ(backing_of("mid"), path(c.mid_backing));
        EXPECT_EQ(backing_of("base"), "");
    }
}

// A mirror of the drive to a new image becomes ready, keeps copying what
// is written, and "complete" puts the target in the drive's place.
TEST_F(ChainJobs, MirrorToATargetThenPivot)
{
    for (const char *copy_mode : {"background", "write-blocking"}) {
        SCOPED_TRACE(copy_mode);
        TearDown();
        SetUp();
        std::string target = std::string(dir_) + "/copy.raw";
        std::string zeros((size_t)kSize, '\0');
        ASSERT_TRUE(g_file_set_contents(target.c_str(), zeros.data(), (gssize)zeros.size(), nullptr));
        start();
        ok(R"({"execute": "blockdev-add", "arguments": {"driver": "raw", "node-name": "dst",
               "file": {"driver": "file", "filename": ")" + target + R"("}}})");
        ok(std::string(R"({"execute": "blockdev-mirror", "arguments": {"device": "top", "target": "dst",
               "sync": "full", "job-id": "m", "copy-mode": ")") + copy_mode + R"("}})");
        std::string ev = e().event("BLOCK_JOB_READY");
        EXPECT_NE(ev.find(R"("type": "mirror")"), std::string::npos) << ev;
        // After ready a write lands on the target too.
        io("d0", "write -P 0x5a 4096 8192");
        std::string q = e().request(R"({"execute": "query-block-jobs"})");
        if (!strcmp(copy_mode, "write-blocking")) {
            EXPECT_NE(q.find(R"("actively-synced": true)"), std::string::npos) << q;
        } else {
            EXPECT_NE(q.find(R"("actively-synced")"), std::string::npos) << q;
        }
        ok(R"({"execute": "block-job-complete", "arguments": {"device": "m"}})");
        completed();
        // The drive reads the target now.
        io("d0", "read -P 0x5a 4096 8192");
        q = e().request(R"({"execute": "query-block"})");
        EXPECT_NE(q.find("copy.raw"), std::string::npos) << q;
        q = e().request(R"({"execute": "query-named-block-nodes"})");
        EXPECT_EQ(q.find("mirror_top"), std::string::npos) << q;
        EXPECT_EQ(e().quit(), 0);
        std::string want = want_;
        memset(&want[4096], 0x5a, 8192);
        EXPECT_TRUE(read_file_bytes(target) == want);
    }
}

// Pause, resume, speed and cancel of a running job, and the verbs a job
// refuses in its state.
TEST_F(ChainJobs, SteeringAMirror)
{
    std::string target = std::string(dir_) + "/copy.raw";
    std::string zeros((size_t)kSize, '\0');
    ASSERT_TRUE(g_file_set_contents(target.c_str(), zeros.data(), (gssize)zeros.size(), nullptr));
    start();
    ok(R"({"execute": "blockdev-add", "arguments": {"driver": "raw", "node-name": "dst",
           "file": {"driver": "file", "filename": ")" + target + R"("}}})");
    ok(R"({"execute": "blockdev-mirror", "arguments": {"device": "top", "target": "dst", "sync": "full",
           "job-id": "m", "speed": 1}})");
    struct Case {
        const char *request;
        const char *answer;
    } cases[] = {
        {R"({"execute": "block-job-pause", "arguments": {"device": "m"}})", R"({"return": {}})"},
        {R"({"execute": "block-job-pause", "arguments": {"device": "m"}})", "Job is already paused"},
        {R"({"execute": "block-job-cancel", "arguments": {"device": "m"}})",
         "The block job for device 'm' is currently paused"},
        {R"({"execute": "block-job-set-speed", "arguments": {"device": "m", "speed": -1}})",
         "Parameter 'speed' expects a non-negative value"},
        {R"({"execute": "block-job-resume", "arguments": {"device": "m"}})", R"({"return": {}})"},
        {R"({"execute": "block-job-resume", "arguments": {"device": "m"}})", "Can't resume a job that was not paused"},
        {R"({"execute": "block-job-change", "arguments": {"id": "m", "type": "mirror", "copy-mode": "write-blocking"}})",
         R"({"return": {}})"},
        {R"({"execute": "block-job-change", "arguments": {"id": "m", "type": "mirror", "copy-mode": "background"}})",
         "Change to copy mode 'background' is not implemented"},
        {R"({"execute": "block-job-set-speed", "arguments": {"device": "m", "speed": 0}})", R"({"return": {}})"},
    };
    for (const Case &c : cases) {
        std::string r = e().request(c.request);
        EXPECT_NE(r.find(c.answer), std::string::npos) << c.request << ": " << r;
    }
    e().event("BLOCK_JOB_READY");
    // A soft cancel of a ready mirror completes it without the pivot.
    ok(R"({"execute": "block-job-cancel", "arguments": {"device": "m"}})");
    completed();
    io("top", "read -P 0x33 " + std::to_string(3 * kCluster) + " " + std::to_string(2 * kCluster));
    EXPECT_EQ(e().quit(), 0);
    EXPECT_TRUE(read_file_bytes(target) == want_);
}

}  // namespace

namespace {

// The base sits on blkdebug with rules that never fire: its file name
// becomes a "json:" description longer than an image header takes, so
// the last step of the job (naming the base in the image above the
// collapsed range) fails after the graph has changed. The job ends with
// that error, the drive reads what it did through the base, its header
// still names the images it had (which read the same), and the engine
// ends cleanly with every image checking clean.
TEST_F(ChainJobs, BackingNameThatCannotBeWrittenFailsTheJob)
{
    const char *jobs[] = {
        R"({"execute": "block-commit", "arguments": {"device": "top", "job-id": "j", "top-node": "mid",
            "base-node": "base"}})",
        R"({"execute": "block-stream", "arguments": {"device": "top", "job-id": "j", "base-node": "base"}})",
    };
    const int64_t written = 30;  // a cluster no layer holds
    for (const char *job : jobs) {
        SCOPED_TRACE(job);
        TearDown();
        SetUp();
        engine_ = std::make_unique<EngineProcess>(
            std::vector<std::string>{"-machine", "none", "-nodefaults", "-S", "-ymp", "stdio"}, std::string(dir_));
        e().negotiate();
        ok(R"({"execute": "blockdev-add", "arguments": {"driver": "qcow2", "node-name": "base",
               "file": {"driver": "blkdebug", "node-name": "dbg", "inject-error": [
                 {"event": "write_aio", "state": 9, "errno": 5}, {"event": "read_aio", "state": 9, "errno": 5}],
               "image": {"driver": "file", "filename": ")" + path("base") + R"("}}}})");
        ok(R"({"execute": "blockdev-add", "arguments": {"driver": "qcow2", "node-name": "mid", "backing": "base",
               "file": {"driver": "file", "filename": ")" + path("mid") + R"("}}})");
        ok(R"({"execute": "blockdev-add", "arguments": {"driver": "qcow2", "node-name": "top", "backing": "mid",
               "file": {"driver": "file", "filename": ")" + path("top") + R"("}}})");
        ok(job);
        std::string ev = e().event("BLOCK_JOB_COMPLETED");
        EXPECT_NE(ev.find(R"("error": "Invalid argument")"), std::string::npos) << ev;
        // No filter is left behind and the drive reads through the base.
        std::string q = e().request(R"({"execute": "query-named-block-nodes"})");
        EXPECT_EQ(q.find("commit_top"), std::string::npos) << q;
        EXPECT_EQ(q.find("copy-on-read"), std::string::npos) << q;
        size_t top = q.find(R"("node-name": "top", )");
        size_t children = q.rfind(R"("children": [)", top);
        ASSERT_NE(children, std::string::npos) << q;
        std::string links = q.substr(children, q.find(']', children) - children);
        EXPECT_NE(links.find(R"({"node-name": "base", "child": "backing"})"), std::string::npos) << links;
        EXPECT_EQ(e().request(R"({"execute": "query-block-jobs"})"), R"({"return": []})");
        top_reads_as_before();
        // The drive still takes writes.
        io("top", "write -q -P 0x5c " + std::to_string(written * kCluster) + " 4096");
        EXPECT_EQ(e().quit(), 0);
        engine_.reset();
        std::string want = want_;
        memset(&want[(size_t)(written * kCluster)], 0x5c, 4096);
        EXPECT_TRUE(image_content() == want);
        EXPECT_EQ(backing_of("top"), path("mid"));
        EXPECT_EQ(backing_of("mid"), path("base"));
        EXPECT_EQ(backing_of("base"), "");
    }
}

// A commit held by its speed limit and cancelled takes its filter out
// again: the chain is as it was, the data written so far stays in the
// base, and the images check clean.
TEST_F(ChainJobs, CancelledCommitLeavesTheChainAsItWas)
{
    start();
    ok(R"({"execute": "block-commit", "arguments": {"device": "top", "job-id": "j", "top-node": "mid",
           "base-node": "base", "speed": 1}})");
    ok(R"({"execute": "block-job-cancel", "arguments": {"device": "j"}})");
    std::string ev = e().event("BLOCK_JOB_CANCELLED");
    EXPECT_NE(ev.find(R"("type": "commit")"), std::string::npos) << ev;
    std::string q = e().request(R"({"execute": "query-named-block-nodes"})");
    EXPECT_EQ(q.find("commit_top"), std::string::npos) << q;
    top_reads_as_before();
    EXPECT_EQ(e().quit(), 0);
    EXPECT_TRUE(image_content() == want_);
    EXPECT_EQ(backing_of("top"), path("mid"));
    EXPECT_EQ(backing_of("mid"), path("base"));
    EXPECT_EQ(backing_of("base"), "");
}

}  // namespace
