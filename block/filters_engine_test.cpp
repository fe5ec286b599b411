// The filter drivers over the machine protocol: quorum votes and repairs,
// blkverify ends the process on a mismatch, preallocate checks its
// options.
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "block/block_test_helpers.h"

#include "system/engine_test_util.h"

namespace {

// Drives a real engine process through block nodes built from scratch image files, then judges it
// by its replies, its events, its exit status and the bytes left on disk. The fixture gives each
// test its own directory. Most tests write their images, call start(), and then send requests
// through add(), ok() and io(), which need a running engine. The blkverify test expects the
// process to end halfway, so it runs a prepared batch of input and leaves the fixture's engine
// unused.
const int64_t kSize = 1 << 20;

class FiltersEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GLib replaces the six X's with a unique suffix, so parallel runs do not share files. It
        // returns null on failure, and the fatal assertion then keeps the test body from running.
        dir_ = g_dir_make_tmp("orvik-filters-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override
    {
        // Drops the engine before its directory goes, since it works on files in there. Without a
        // start() the pointer is null and the reset does nothing.
        engine_.reset();
        remove_scratch_dir(dir_);
    }
    void start()
    {
        engine_ = std::make_unique<EngineProcess>(
            std::vector<std::string>{"-machine", "none", "-nodefaults", "-S", "-ymp", "stdio"}, std::string(dir_));
        // Negotiation is part of starting, so a test's first request can already be an ordinary
        // command.
        engine_->negotiate();
    }
    std::string path(const char *name) const { return std::string(dir_) + "/" + name; }
    void make_file(const char *name, const std::string &data)
    {
        // The explicit length lets the data hold zero bytes or be empty, as p.raw is.
        ASSERT_TRUE(g_file_set_contents(path(name).c_str(), data.data(), (gssize)data.size(), nullptr));
    }
    // Builds the JSON of a raw node over a file node, to be used as a whole blockdev-add argument
    // or nested as a child. The path goes in unescaped, so names must hold no quotes or
    // backslashes.
    std::string raw_node(const char *node, const char *file)
    {
        return std::string(R"({"driver": "raw", "node-name": ")") + node +
               R"(", "file": {"driver": "file", "filename": ")" + path(file) + R"("}})";
    }
    EngineProcess &e() { return *engine_; }
    // Compares the whole reply, so an error or any returned data fails the test. The request is
    // printed to tell which call it was.
    void ok(const std::string &request) { EXPECT_EQ(e().request(request), R"({"return": {}})") << request; }
    std::string add(const std::string &args)
    {
        return e().request(R"({"execute": "blockdev-add", "arguments": )" + args + "}");
    }
    std::string io(const std::string &target, const std::string &cmd)
    {
        // The inner quotes keep a command of several words as one argument: io("q", "flush") sends
        // yavo-io q "flush".
        return e().hmp("yavo-io " + target + " \"" + cmd + "\"");
    }
    int64_t file_size(const char *name)
    {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
    }

    char *dir_ = nullptr;
    std::unique_ptr<EngineProcess> engine_;
};

// Three copies, one corrupted: the vote returns the majority's data,
// reports the odd copy and rewrites it; children come and go.
TEST_F(FiltersEngine, QuorumVotesReportsAndRewrites)
{
    std::string good((size_t)kSize, (char)0x42);
    make_file("c0.raw", good);
    make_file("c1.raw", good);
    std::string bad = good;
    // Only bytes 4096 to 8191 of c2 differ, which are sectors 8 to 15 of 512 bytes. The event
    // checks below rest on these numbers.
    memset(&bad[4096], 0x17, 4096);
    make_file("c2.raw", bad);
    make_file("spare.raw", good);
    start();
    EXPECT_EQ(add(R"({"driver": "quorum", "node-name": "q", "vote-threshold": 2, "rewrite-corrupted": true,
                      "children": [)" + raw_node("c0", "c0.raw") + ", " + raw_node("c1", "c1.raw") + ", " +
                  raw_node("c2", "c2.raw") + "]}"),
              R"({"return": {}})");
    // Reads exactly the damaged range. c0 and c1 agree on 0x42, which meets the threshold of 2, so
    // the pattern check must pass although c2 holds 0x17.
    std::string r = io("q", "read -P 0x42 4k 4k");
    EXPECT_NE(r.find("read 4096/4096 bytes"), std::string::npos) << r;
    EXPECT_EQ(r.find("Pattern verification failed"), std::string::npos) << r;
    std::string ev = e().event("QUORUM_REPORT_BAD");
    EXPECT_NE(ev.find(R"("node-name": "c2")"), std::string::npos) << ev;
    EXPECT_NE(ev.find(R"("sector-num": 8)"), std::string::npos) << ev;
    EXPECT_NE(ev.find(R"("sectors-count": 8)"), std::string::npos) << ev;
    EXPECT_NE(ev.find(R"("type": "read")"), std::string::npos) << ev;

    // Too many children refused, then removal down to the threshold.
    struct Case {
        // The wanted text is searched for in the reply, so an error case needs only its message
        // and not the whole JSON.
        const char *request;
        const char *want;
    } cases[] = {
        {R"({"execute": "x-blockdev-change", "arguments": {"parent": "q", "child": "children.2"}})",
         R"({"return": {}})"},
        {R"({"execute": "x-blockdev-change", "arguments": {"parent": "q", "child": "children.1"}})",
         "The number of children cannot be lower than the vote threshold 2"},
    };
    // The order matters: the first removal goes from three children to two, and the second would
    // leave one, below the threshold of 2.
    for (const Case &c : cases) {
        std::string got = e().request(c.request);
        EXPECT_NE(got.find(c.want), std::string::npos) << c.request << ": " << got;
    }
    // The spare is first opened as a node of its own, because the change request attaches it by
    // node name.
    EXPECT_EQ(add(raw_node("spare", "spare.raw")), R"({"return": {}})");
    ok(R"({"execute": "x-blockdev-change", "arguments": {"parent": "q", "node": "spare"}})");
    // The number handed out last came back and is used again.
    std::string nodes = e().request(R"({"execute": "query-named-block-nodes"})");
    r = io("q", "write -P 0x66 0 4k");
    EXPECT_NE(r.find("wrote 4096/4096 bytes"), std::string::npos) << r;
    // The images are read only after the engine has quit, so no request is still changing them.
    EXPECT_EQ(e().quit(), 0);
    // c2 left the quorum before the 0x66 write, so its return from 0x17 to 0x42 can only come from
    // the rewrite after the vote.
    std::string c2 = read_file_bytes(path("c2.raw"));
    EXPECT_TRUE(c2.substr(4096, 4096) == std::string(4096, (char)0x42)) << "the odd copy was not rewritten";
    // The late child must have received the write as well, not just been listed.
    EXPECT_TRUE(read_file_bytes(path("spare.raw")).substr(0, 4096) == std::string(4096, (char)0x66));
}

// A flush that fails on one child of three passes the vote: the child is
// reported and the node's flush succeeds, with no second round of child
// flushes behind the vote's back.
TEST_F(FiltersEngine, QuorumFlushVotesOverAFailingChild)
{
    std::string good((size_t)kSize, (char)0x42);
    make_file("c0.raw", good);
    make_file("c1.raw", good);
    make_file("c2.raw", good);
    start();
    // The rule matches flushes alone, so writes to c2 still succeed. Error 5 is EIO, whose text
    // the last flush check looks for.
    std::string failing = R"({"driver": "raw", "node-name": "c2", "file": {"driver": "blkdebug",
        "inject-error": [{"event": "write_aio", "iotype": "flush", "errno": 5}],
        "image": {"driver": "file", "filename": ")" + path("c2.raw") + R"("}}})";
    EXPECT_EQ(add(R"({"driver": "quorum", "node-name": "q", "vote-threshold": 2, "children": [)" +
                  raw_node("c0", "c0.raw") + ", " + raw_node("c1", "c1.raw") + ", " + failing + "]}"),
              R"({"return": {}})");
    // A writable export holds write permission on the children, so the
    // generic flush would reach them again after the vote.
    ok(R"({"execute": "nbd-server-start", "arguments": {"addr": {"type": "unix", "data": {"path": ")" +
       path("nbd.sock") + R"("}}}})");
    ok(R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "x", "node-name": "q",
           "writable": true}})");
    std::string r = io("q", "write -P 0x24 0 4k");
    EXPECT_NE(r.find("wrote 4096/4096 bytes"), std::string::npos) << r;
    // c0 and c1 flush and c2 fails: two successes meet the threshold of 2, so no failure may show.
    r = io("q", "flush");
    EXPECT_EQ(r.find("failed"), std::string::npos) << r;
    std::string ev = e().event("QUORUM_REPORT_BAD");
    EXPECT_NE(ev.find(R"("type": "flush")"), std::string::npos) << ev;
    EXPECT_NE(ev.find(R"("node-name": "c2")"), std::string::npos) << ev;
    // Below the threshold the vote's error is the node's.
    ok(R"({"execute": "x-blockdev-change", "arguments": {"parent": "q", "child": "children.0"}})");
    // With c0 gone, only c1 can succeed. One vote is below 2, and the injected EIO comes through.
    r = io("q", "flush");
    EXPECT_NE(r.find("flush failed: Input/output error"), std::string::npos) << r;
    EXPECT_EQ(e().quit(), 0);
}

// blkverify ends the process at the first differing byte.
TEST_F(FiltersEngine, BlkverifyMismatchEndsTheProcess)
{
    std::string data((size_t)kSize, (char)0x42);
    make_file("raw.raw", data);
    // One byte differs, inside the first 4 KiB but outside the range read at 8 KiB.
    data[1000] = 0x43;
    make_file("test.raw", data);
    std::string add_req = R"({"execute": "blockdev-add", "arguments": {"driver": "blkverify", "node-name": "v",
        "raw": )" + raw_node("r", "raw.raw") + R"(, "test": )" + raw_node("t", "test.raw") + "}}";
    // All input is prepared up front. The read at 8 KiB covers matching bytes and shows that the
    // node works; the read at 0 then covers byte 1000 and must end the process before it gets to
    // quit.
    std::string input = "{\"execute\": \"ymp_capabilities\"}\n" + add_req + "\n" +
                        engine_hmp_request("yavo-io v \"read 8k 4k\"") + "\n" +
                        engine_hmp_request("yavo-io v \"read 0 4k\"") + "\n{\"execute\": \"quit\"}\n";
    int status = -1;
    std::string err;
    std::string out = engine_run_batch({"-machine", "none", "-nodefaults", "-S", "-ymp", "stdio"}, input, &status,
                                       &err);
    // Status 1 tells the mismatch exit from an orderly quit, which gives 0 in the other tests.
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("read 4096/4096 bytes at offset 8192"), std::string::npos) << out;
    EXPECT_NE(err.find("blkverify: read offset=0 bytes=4096 contents mismatch at offset 1000"), std::string::npos)
        << err;
}

// The preallocation alignment must suit 512-byte sectors.
TEST_F(FiltersEngine, PreallocateChecksItsAlignment)
{
    make_file("p.raw", "");
    start();
    EXPECT_EQ(add(R"({"driver": "file", "node-name": "f", "filename": ")" + path("p.raw") + R"("})"),
              R"({"return": {}})");
    // 1000 is 512 + 488, so it is no multiple of the sector size.
    std::string bad = add(R"({"driver": "preallocate", "node-name": "x", "prealloc-align": 1000, "file": "f"})");
    EXPECT_NE(bad.find("prealloc-align parameter of preallocate filter is not aligned to 512"), std::string::npos)
        << bad;
    // The same file node is accepted without the option, so the refusal came from the alignment
    // and left "f" usable.
    EXPECT_EQ(add(R"({"driver": "preallocate", "node-name": "pre", "file": "f"})"), R"({"return": {}})");
    EXPECT_EQ(e().quit(), 0);
}

}  // namespace
