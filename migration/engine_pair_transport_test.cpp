// Two engines as users run them: a source with a pattern in guest RAM put
// there by the loader device migrates to a destination started with
// -incoming; the destination's RAM is read back with pmemsave. Every wait is
// for a state or an event, never for a time.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "migration/engine_pair_test.h"

namespace {

// The empty subclass gives these tests a suite name of their own, while the scratch directory, the
// 3 MiB blob and the helpers come from EnginePairTest, set up and removed anew for each test.
class EngineTransportTest : public EnginePairTest {};

struct BadAddress {
    const char *uri;
    const char *error;
};

// The error texts are compared whole, not searched for, so a change of one character in an engine
// message fails the row.
const BadAddress kBadOutgoing[] = {
    {"bogus:x", "unknown migration protocol: bogus:x"},
    {"rdma:127.0.0.1:4444", "uri is not a valid migration protocol"},
    {"vsock:2:4444", "socket family AF_VSOCK unsupported"},
    // Descriptors come from the monitor's table by name.
    {"fd:nosuch", "File descriptor named 'nosuch' has not been found"},
    {"file:/nonexistent-dir/x,offset=lots", "file URI has bad offset lots"},
};

// One source engine takes all the outgoing rows in turn, which works only because a refused
// migrate leaves it as idle as it was before.
TEST_F(EngineTransportTest, BadAddressesAreRefused)
{
    Engine a(dir_, "a", source_args());
    for (const BadAddress &b : kBadOutgoing) {
        SCOPED_TRACE(b.uri);
        EXPECT_EQ(a.refused("migrate", uri_args(b.uri)), b.error);
        // An idle engine answers with an empty object. The expected value is built as an object
        // because a default Json::Value is null, which does not compare equal to {}.
        EXPECT_EQ(a.execute("query-migrate"), Json::Value(Json::objectValue));
    }
    // With "defer" the destination has no address yet and takes one from migrate-incoming. The
    // second refusal also shows that the first did not use up the chance to give one.
    Engine b(dir_, "b", {"-incoming", "defer"});
    EXPECT_EQ(b.refused("migrate-incoming", uri_args("vsock:2:4444")), "socket family AF_VSOCK unsupported");
    EXPECT_EQ(b.refused("migrate-incoming", uri_args("fd:nosuch")), "File descriptor named 'nosuch' has not been found");
}

// Both sides run a command: the source writes into a FIFO that the
// destination's command reads, so neither waits on a file being finished.
TEST_F(EngineTransportTest, ExecCommandsOnBothSides)
{
    std::string fifo = dir_ + "/stream.fifo";
    // The FIFO has to exist before either command runs: the shell's "cat >" would otherwise create
    // a regular file there, and the reader would no longer wait for the writer.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Engine b(dir_, "b", {"-incoming", "exec:cat " + fifo});
    // No source exists yet, so the destination's cat is still waiting for a writer and the status
    // stays at "setup".
    EXPECT_EQ(b.execute("query-migrate")["status"].asString(), "setup");
    // Without -S the source is running, and the destination is expected to take that over: it ends
    // up "running" below, where a paused source gives "prelaunch" in the next test.
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate", uri_args("exec:cat > " + fifo));
    expect_completed_source(a);
    // Waiting for "failed" as well as "completed" lets a broken migration end the polling and show
    // up as a failed comparison.
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
    EXPECT_EQ(b.run_state(), "running");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 3 MiB each.
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

// An inherited pipe given by number: the test feeds a saved stream into it.
TEST_F(EngineTransportTest, IncomingFromInheritedPipe)
{
    std::string file = dir_ + "/state.mig";
    {
        // The inner block ends the source before its file is read: the destructor sends quit and
        // waits for the process.
        Engine a(dir_, "a", source_args());
        a.execute("migrate", uri_args("file:" + file));
        expect_completed_source(a);
    }
    std::string stream = read_file(file);
    int p[2];
    // Both ends are close-on-exec, and the constructor lifts that in the child for the read end
    // alone. If the engine also inherited the write end, the pipe would never reach end of file
    // for it.
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // A descriptor keeps its number across fork and exec, so the number written into the option is
    // valid in the engine as it stands.
    Engine b(dir_, "b", {"-incoming", "fd:" + std::to_string(p[0])}, {p[0]});
    // The engine is now the only reader. Should it die, write() fails instead of blocking on a
    // full pipe, and the writer thread can finish.
    close(p[0]);
    // The pipe holds less than the stream: write it while the engine reads.
    std::thread writer([&] {
        size_t off = 0;
        // A write to a pipe may take only part of what is offered, so the loop goes on from the
        // bytes actually taken.
        while (off < stream.size()) {
            ssize_t n = write(p[1], stream.data() + off, stream.size() - off);
            // SetUp ignores SIGPIPE, so a vanished reader gives -1 here; the thread stops and the
            // status check reports the failure.
            if (n <= 0) {
                break;
            }
            off += (size_t)n;
        }
        // Closing the last write end is what gives the engine its end of file.
        close(p[1]);
    });
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
    // The thread uses stream and p by reference and must be joined before they go out of scope;
    // destroying a joinable std::thread would end the whole test program.
    writer.join();
    // The saved source was started with -S, so the loaded machine stays stopped.
    EXPECT_EQ(b.run_state(), "prelaunch");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

// The engine checks the kind of descriptor while it starts, so the refusal is seen as an exit
// status and a line on standard error, not as a protocol answer.
TEST_F(EngineTransportTest, IncomingDescriptorOfAFileIsRefused)
{
    int fd = open(blob_path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The last argument turns off the greeting: this engine ends without one, and the constructor
    // would count the missing line as a failure.
    Engine b(dir_, "b", {"-incoming", "fd:" + std::to_string(fd)}, {fd}, false);
    close(fd);
    // Waiting for the exit first means that standard error is complete when it is searched.
    EXPECT_EQ(b.wait_exit(), 1);
    EXPECT_NE(b.stderr_text().find("fd: migration to a file is not supported. Use file: instead."), std::string::npos)
        << b.stderr_text();
}

}  // namespace

namespace {

class EngineDirtyRateTest : public EnginePairTest {};

// The arguments are kept as JSON text and parsed for each row, so the text can also name the row
// in a failure trace.
struct DirtyRateRefusal {
    const char *args;
    const char *error;
};

// The rows sit just outside the limits: 49 is one below 50 ms, 61 without a unit counts as seconds
// and makes 61000 ms against 60000, and 127 and 16385 are one off either end of 128 to 16384. The
// 512 in the dirty-bitmap row is within range, so only the mode can be the reason for that
// refusal.
const DirtyRateRefusal kDirtyRateRefusals[] = {
    {R"({"calc-time": 49, "calc-time-unit": "millisecond"})", "Calculation time is out of range [50ms, 60000ms]."},
    {R"({"calc-time": 61})", "Calculation time is out of range [50ms, 60000ms]."},
    {R"({"calc-time": 1, "sample-pages": 127})", "sample-pages is out of range[128, 16384]."},
    {R"({"calc-time": 1, "sample-pages": 16385})", "sample-pages is out of range[128, 16384]."},
    {R"({"calc-time": 1, "sample-pages": 512, "mode": "dirty-bitmap"})",
     "sample-pages is used only in page-sampling mode"},
    {R"({"calc-time": 1, "mode": "dirty-ring"})", "mode dirty-ring is not enabled, use other method instead."},
};

TEST_F(EngineDirtyRateTest, MeasuresByEveryModeThisHostHas)
{
    Engine a(dir_, "a", source_args(false));
    Json::Value q = a.execute("query-dirty-rate");
    EXPECT_EQ(q["status"].asString(), "unstarted");
    // Before the first measurement the rate is left out altogether, not reported as 0.
    EXPECT_FALSE(q.isMember("dirty-rate"));
    for (const DirtyRateRefusal &r : kDirtyRateRefusals) {
        SCOPED_TRACE(r.args);
        EXPECT_EQ(a.refused("calc-dirty-rate", parse(r.args)), r.error);
    }
    // Still "unstarted": none of the refused requests may have begun a measurement.
    EXPECT_EQ(a.execute("query-dirty-rate")["status"].asString(), "unstarted");

    const char *modes[] = {"page-sampling", "dirty-bitmap"};
    // Both modes are measured on the same engine, so the second pass also covers starting again
    // after a finished measurement.
    for (const char *mode : modes) {
        SCOPED_TRACE(mode);
        Json::Value args = parse(R"({"calc-time": 50, "calc-time-unit": "millisecond"})");
        args["mode"] = mode;
        a.execute("calc-dirty-rate", args);
        Json::Value info;
        for (;;) {
            Json::Value unit = parse(R"({"calc-time-unit": "millisecond"})");
            // The query names its own unit. Asking in milliseconds lets the 50 ms period be
            // checked below as a number of at least 50.
            info = a.execute("query-dirty-rate", unit);
            if (info["status"].asString() == "measured") {
                break;
            }
            // The thread may not have started yet.
            EXPECT_NE(info["status"].asString(), "measured");
            usleep(5000);
        }
        // On the second pass this would also catch a result left over from the first, which would
        // still say "page-sampling".
        EXPECT_EQ(info["mode"].asString(), mode);
        EXPECT_EQ(info["calc-time-unit"].asString(), "millisecond");
        EXPECT_GE(info["calc-time"].asInt64(), 50);
        // This has to be an ASSERT: a missing member reads as null, null converts to 0, and the
        // comparison with 0 below would pass without any rate.
        ASSERT_TRUE(info.isMember("dirty-rate"));
        // Nothing runs in this machine: nothing is dirtied.
        EXPECT_EQ(info["dirty-rate"].asInt64(), 0);
        // strcmp gives 0 for equal strings, so page-sampling expects 512, the count used when the
        // request names none, and dirty-bitmap expects 0.
        EXPECT_EQ(info["sample-pages"].asUInt64(), strcmp(mode, "page-sampling") ? 0u : 512u);
    }
}

}  // namespace

namespace {

class EngineThrottleTest : public EnginePairTest {};

// Auto-converge arms the dirty-sync timer for the migration and stops
// throttling when it ends.
TEST_F(EngineThrottleTest, AutoConvergeMigrationCompletes)
{
    std::string sock = dir_ + "/ac.sock";
    // The destination comes first so that its socket is there when the source connects.
    Engine b(dir_, "b", {"-incoming", "unix:" + sock});
    Engine a(dir_, "a", source_args(false));
    // The capability is set before migrate, so that it holds for the migration that follows.
    a.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "auto-converge", "state": true}]})"));
    a.execute("migrate", uri_args("unix:" + sock));
    expect_completed_source(a);
    EXPECT_FALSE(a.execute("query-migrate").isMember("cpu-throttle-percentage"));
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

}  // namespace

namespace {

class EngineSwitchoverTest : public EnginePairTest {};

// With pause-before-switchover the source stops before the switchover and
// waits for migrate-continue; a cancel there hands the guest back.
TEST_F(EngineSwitchoverTest, PauseBeforeSwitchoverWaitsForContinue)
{
    // Each pass has its own pair of engines, both ended by their destructors at the end of the
    // loop body.
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "continued");
        // A separate socket path for each pass keeps the second destination from meeting a socket
        // file left by the first.
        std::string sock = dir_ + (cancel ? "/c.sock" : "/p.sock");
        Engine b(dir_, "b", {"-incoming", "unix:" + sock});
        // The guest runs at first, so that both the stop at "finish-migrate" and the return to
        // "running" after a cancel are real changes of state.
        Engine a(dir_, "a", source_args(false));
        a.execute("migrate-set-capabilities",
                  parse(R"({"capabilities": [{"capability": "pause-before-switchover", "state": true}]})"));
        a.execute("migrate", uri_args("unix:" + sock));
        // The source stays here until it is continued or cancelled, so the two checks that follow
        // look at a state that does not move.
        a.wait_status({"pre-switchover"});
        EXPECT_EQ(a.run_state(), "finish-migrate");
        // migrate-continue must name the state the migration is in. "active" is not that state,
        // and the message gives the real one. The refusal leaves the pause in place for either
        // branch below.
        EXPECT_EQ(a.refused("migrate-continue", parse(R"({"state": "active"})")),
                  "Migration not in expected state: pre-switchover");
        if (cancel) {
            a.execute("migrate_cancel");
            a.wait_status({"cancelled"});
            EXPECT_EQ(a.run_state(), "running");
            // The destination was started with its address on the command line and ends with
            // status 1 when the stream breaks off. wait_exit records the exit, so the destructor
            // sends no quit.
            EXPECT_EQ(b.wait_exit(), 1);
        } else {
            a.execute("migrate-continue", parse(R"({"state": "pre-switchover"})"));
            expect_completed_source(a);
            EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
            EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
        }
    }
}

}  // namespace

namespace {

class EngineChannelsTest : public EnginePairTest {};

struct ChannelRefusal {
    const char *cmd;
    const char *args;
    const char *error;
};

// The first row shows that even an empty "channels" list next to "uri" counts as giving both. The
// paths in the rows need no listener, since each list is refused for its contents.
const ChannelRefusal kChannelRefusals[] = {
    {"migrate", R"({"uri": "unix:/x", "channels": []})", "need either 'uri' or 'channels' argument"},
    {"migrate", R"({})", "need either 'uri' or 'channels' argument"},
    {"migrate",
     R"({"channels": [{"channel-type": "main", "addr": {"transport": "socket", "type": "unix", "path": "/a"}},
                      {"channel-type": "main", "addr": {"transport": "socket", "type": "unix", "path": "/b"}}]})",
     "Channel list has more than one main entry"},
    {"migrate", R"({"channels": [{"channel-type": "cpr", "addr": {"transport": "socket", "type": "unix", "path": "/a"}}]})",
     "Channel list has no main entry"},
    {"migrate", R"({"channels": [{"channel-type": "main", "addr": {"transport": "rdma", "host": "127.0.0.1", "port": "1"}}]})",
     "uri is not a valid migration protocol"},
    {"migrate-incoming",
     R"({"channels": [{"channel-type": "main", "addr": {"transport": "socket", "type": "unix", "path": "/a"}},
                      {"channel-type": "cpr", "addr": {"transport": "socket", "type": "unix", "path": "/b"}}]})",
     "Channel list must have only one entry, for type 'main'"},
    {"migrate-incoming", R"({"channels": [{"channel-type": "main", "addr": {"transport": "rdma", "host": "127.0.0.1", "port": "1"}}]})",
     "unknown migration protocol"},
};

// Three ways of using a channel list follow the refusals: a socket on both sides, a command given
// as separate words, and a file written from an offset. Each uses fresh engines, so nothing
// carries over but the files in the scratch directory.
TEST_F(EngineChannelsTest, ChannelListsAreCheckedAndUsed)
{
    {
        Engine a(dir_, "a", source_args(false));
        Engine b(dir_, "b", {"-incoming", "defer"});
        for (const ChannelRefusal &r : kChannelRefusals) {
            SCOPED_TRACE(r.args);
            // strcmp is nonzero for anything but "migrate", so the migrate-incoming rows go to b,
            // which was started with "defer" and can take them.
            Engine &e = strcmp(r.cmd, "migrate") ? b : a;
            EXPECT_EQ(e.refused(r.cmd, parse(r.args)), r.error);
        }
        // A socket channel on both sides.
        Json::Value ch = parse(R"({"channels": [{"channel-type": "main",
                                                  "addr": {"transport": "socket", "type": "unix"}}]})");
        // The path is filled in after parsing because the scratch directory is known only at run
        // time. Both engines are given the same list: b listens on the path and a connects to it.
        ch["channels"][0]["addr"]["path"] = dir_ + "/ch.sock";
        b.execute("migrate-incoming", ch);
        a.execute("migrate", ch);
        expect_completed_source(a);
        EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
        EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
    }
    // A command given word by word, and a file at an offset whose head stays.
    std::string fifo = dir_ + "/stream.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string file = dir_ + "/with-head.mig";
    // The file starts as 8192 bytes of 'H', twice the offset used below. The temporary stream is
    // closed at the end of this statement, so the bytes are in the file before an engine opens it.
    std::ofstream(file, std::ios::binary) << std::string(8192, 'H');
    {
        Engine b(dir_, "b", {"-incoming", "exec:cat " + fifo});
        Engine a(dir_, "a", source_args());
        Json::Value ex = parse(R"({"channels": [{"channel-type": "main",
                                                  "addr": {"transport": "exec", "args": ["/bin/sh", "-c"]}}]})");
        // The whole shell command is appended as one word after "-c", because the shell takes just
        // that one argument as its script.
        ex["channels"][0]["addr"]["args"].append("cat > '" + fifo + "'");
        a.execute("migrate", ex);
        expect_completed_source(a);
        EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
    }
    {
        Engine a(dir_, "a", source_args());
        Json::Value fc = parse(R"({"channels": [{"channel-type": "main",
                                                  "addr": {"transport": "file", "offset": 4096}}]})");
        fc["channels"][0]["addr"]["filename"] = file;
        a.execute("migrate", fc);
        expect_completed_source(a);
    }
    // The first 4096 bytes must still be 'H': the source neither truncated the file nor wrote
    // before its offset.
    EXPECT_EQ(read_file(file).substr(0, 4096), std::string(4096, 'H'));
    // "offset=4k" in the URI is the same 4096 given as a number in the channel. Loading from there
    // shows that the stream begins exactly at that place.
    Engine b(dir_, "b", {"-incoming", "file:" + file + ",offset=4k"});
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

}  // namespace

namespace {

// One paused engine is led through the cpr modes, each refused for its own reason before a
// migration starts. The order matters, as every step changes parameters or capabilities that the
// next one builds on.
TEST_F(EngineTransportTest, CheckpointRestartChecks)
{
    Engine a(dir_, "a", source_args());
    std::string uri = "unix:" + dir_ + "/cpr.sock";
    a.execute("migrate-set-parameters", parse(R"({"mode": "cpr-exec"})"));
    EXPECT_EQ(a.refused("migrate", uri_args(uri)), "cpr-exec mode requires setting cpr-exec-command");
    // Supplying the command removes the first obstacle, so the same migrate now gets as far as the
    // next check.
    a.execute("migrate-set-parameters", parse(R"({"cpr-exec-command": ["/bin/true"]})"));
    EXPECT_EQ(a.refused("migrate", uri_args(uri)),
              "cpr-exec cannot keep its state across the new program on this host");
    a.execute("migrate-set-parameters", parse(R"({"mode": "cpr-reboot"})"));
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true}]})"));
    EXPECT_EQ(a.refused("migrate", uri_args(uri)), "Cannot use postcopy with CPR");
    // Postcopy is switched off again so that the refusals below have a single cause.
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": false}]})"));
    // Guest RAM of this machine cannot be handed over by descriptor.
    a.execute("migrate-set-parameters", parse(R"({"mode": "cpr-transfer"})"));
    // A plain URI describes only the main channel, while cpr-transfer needs a second one for the
    // descriptor table.
    EXPECT_EQ(a.refused("migrate", uri_args(uri)), "missing 'cpr' migration channel");
    Json::Value ch = parse(R"({"channels": [{"channel-type": "main", "addr": {"transport": "socket", "type": "unix"}},
                                             {"channel-type": "cpr", "addr": {"transport": "socket", "type": "unix"}}]})");
    ch["channels"][0]["addr"]["path"] = dir_ + "/main.sock";
    ch["channels"][1]["addr"]["path"] = dir_ + "/cpr.sock";
    std::string blocked = a.refused("migrate", ch);
    EXPECT_NE(blocked.find("is not compatible with CPR. share=on is required for memory-backend objects"),
              std::string::npos)
        << blocked;
    Json::Value info = a.execute("query-migrate");
    // No migration has begun, so there is no status, yet the reason for the block is already
    // listed while the mode is cpr-transfer.
    EXPECT_FALSE(info.isMember("status"));
    // The size is asserted before the first entry is read.
    ASSERT_EQ(info["blocked-reasons"].size(), 1u);
    EXPECT_EQ(info["blocked-reasons"][0].asString(),
              "Memory region ram is not compatible with CPR. share=on is required for memory-backend objects, "
              "and aux-ram-share=on is required.");
    // Other modes are not blocked by it.
    a.execute("migrate-set-parameters", parse(R"({"mode": "normal"})"));
    EXPECT_FALSE(a.execute("query-migrate").isMember("blocked-reasons"));
}

// cpr-reboot: the guest stops at once and its whole state goes to the file.
TEST_F(EngineTransportTest, RebootModeSavesTheStoppedMachine)
{
    std::string file = dir_ + "/reboot.mig";
    {
        Engine a(dir_, "a", source_args(false));
        // This makes the engine send MIGRATION events. It is set before migrate so that the first
        // one, "setup", is not missed.
        a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "events", "state": true}]})"));
        a.execute("migrate-set-parameters", parse(R"({"mode": "cpr-reboot"})"));
        a.execute("migrate", uri_args("file:" + file));
        expect_completed_source(a);
        // migration_events reads nothing from the engine; it takes what request() put aside while
        // expect_completed_source was polling.
        std::vector<std::string> seen = a.migration_events();
        // front() and back() need a vector that is not empty, hence an ASSERT.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.front(), "setup");
        EXPECT_EQ(seen.back(), "completed");
        // Taking out the MIGRATION events left the others queued, so STOP is found there or read
        // from the engine's next lines.
        EXPECT_EQ(a.next_event("STOP")["event"].asString(), "STOP");
    }
    Engine b(dir_, "b", {"-incoming", "file:" + file});
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
    // The guest was running when the migration was asked for, and it runs on after loading
    // although it was stopped for the save.
    EXPECT_EQ(b.run_state(), "running");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

// cpr-transfer of a machine without guest RAM: the descriptor table goes
// first on its own channel; the main channel connects once the destination
// has read it and hung up.
TEST_F(EngineTransportTest, TransferModeSendsTheTableFirst)
{
    std::string cpr = dir_ + "/cpr.sock", main = dir_ + "/main.sock";
    // The test itself takes the destination's part on the cpr channel, so it can read the table
    // and choose when to hang up. Close-on-exec keeps the listener out of both engines.
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", cpr.c_str());
    ASSERT_EQ(bind(lfd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    // With the socket already listening, the source's connect is completed by the kernel, so
    // migrate can answer before accept4 is called below.
    ASSERT_EQ(listen(lfd, 1), 0);
    Engine b(dir_, "b", {"-m", "0", "-incoming", "unix:" + main});
    Engine a(dir_, "a", {"-m", "0"});
    a.execute("migrate-set-parameters", parse(R"({"mode": "cpr-transfer"})"));
    Json::Value ch = parse(R"({"channels": [{"channel-type": "main", "addr": {"transport": "socket", "type": "unix"}},
                                             {"channel-type": "cpr", "addr": {"transport": "socket", "type": "unix"}}]})");
    ch["channels"][0]["addr"]["path"] = main;
    ch["channels"][1]["addr"]["path"] = cpr;
    // Json::Value copies deeply, so each bad variant changes one address and leaves ch intact for
    // the real migrate.
    Json::Value tcp = ch;
    tcp["channels"][1]["addr"] = parse(R"({"transport": "socket", "type": "inet", "host": "127.0.0.1", "port": "1"})");
    EXPECT_EQ(a.refused("migrate", tcp), "bad cpr channel address; must be unix");
    Json::Value file = ch;
    file["channels"][0]["addr"] = parse(R"({"transport": "file", "filename": "/tmp/x", "offset": 0})");
    EXPECT_EQ(a.refused("migrate", file), "Migration requires streamable transport (eg unix)");
    a.execute("migrate", ch);
    int peer = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    std::string got;
    char buf[256];
    ssize_t n;
    // The loop ends at end of file, so the source has to finish its sending side here while it
    // still waits for this peer to close.
    while ((n = read(peer, buf, sizeof(buf))) > 0) {
        got.append(buf, (size_t)n);
    }
    // The length is given because the literal holds zero bytes, which would otherwise cut the
    // string after "YCPR". The four bytes after that hold version 1, highest byte first.
    EXPECT_EQ(got.substr(0, 9), std::string("YCPR\0\0\0\1\0", 9));
    EXPECT_NE(got.find("CprState/vfio devices"), std::string::npos);
    // Until the destination hangs up nothing else starts.
    EXPECT_EQ(a.refused("migrate", ch), "There's a migration process in progress");
    // Although a second migrate is refused as one in progress, the query still shows nothing at
    // this stage.
    EXPECT_EQ(a.execute("query-migrate"), Json::Value(Json::objectValue));
    // This close is the hang-up the source waits for; only then does it connect to b on the main
    // channel.
    close(peer);
    close(lfd);
    Json::Value info = a.wait_status({"completed", "failed"});
    EXPECT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    EXPECT_EQ(a.run_state(), "postmigrate");
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
}

// Returns a connected descriptor that the caller closes. The kernel completes the connection from
// the listener's queue, so the engine need not have accepted it yet. The checks are EXPECTs
// because an ASSERT can only be used in a function returning void.
int connect_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    EXPECT_EQ(connect(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    return fd;
}

// cpr-transfer between two engines: the destination is started with a main
// channel (JSON) and a cpr channel (key=value, the listening socket handed
// over by descriptor), reads the table before its machine is complete, then
// listens on the main channel and hangs up; the source then migrates the
// machine and the guest runs on at the destination.
TEST_F(EngineTransportTest, TransferModeDestinationTakesBothChannels)
{
    std::string cpr = dir_ + "/cpr.sock", main = dir_ + "/main.sock";
    // The socket is listening before either engine starts, so the source can connect however far
    // the destination has got.
    int lfd = listen_unix(cpr);
    Json::Value main_ch = parse(R"({"channel-type": "main", "addr": {"transport": "socket", "type": "unix"}})");
    main_ch["addr"]["path"] = main;
    std::string cpr_ch = "cpr,addr.transport=socket,addr.type=fd,addr.str=" + std::to_string(lfd);
    // An earlier main channel of the option is replaced by the later one.
    Engine b(dir_, "b", {"-m", "0", "-incoming", "unix:" + dir_ + "/unused.sock", "-incoming", compact(main_ch),
                         "-incoming", cpr_ch},
             {lfd}, false);
    // The destination holds its own inherited copy, which keeps the socket listening after this
    // one is closed.
    close(lfd);
    Engine a(dir_, "a", {"-m", "0"});
    a.execute("migrate-set-parameters", parse(R"({"mode": "cpr-transfer"})"));
    Json::Value ch;
    ch["channels"].append(main_ch);
    ch["channels"].append(parse(R"({"channel-type": "cpr", "addr": {"transport": "socket", "type": "unix"}})"));
    ch["channels"][1]["addr"]["path"] = cpr;
    a.execute("migrate", ch);
    // The greeting is read only now, once the source has been told to send the table that the
    // destination reads while starting. Waiting for it in the constructor, before there was a
    // source, could last for ever.
    b.greet();
    Json::Value info = a.wait_status({"completed", "failed"});
    EXPECT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    EXPECT_EQ(a.run_state(), "postmigrate");
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed") << b.stderr_text();
    EXPECT_EQ(b.run_state(), "running");
    // The replaced address must not have been opened even briefly, or its socket file could
    // remain.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/unused.sock"));
}

// What the destination refuses while it starts: each ends it with status 1
// and its message.
TEST_F(EngineTransportTest, TransferModeDestinationRefusals)
{
    // An empty option means that the loop makes a listening socket, hands it over by descriptor
    // and sends stream to it. With an option given, stream is not used.
    struct Case {
        const char *what;
        std::string option;  // the cpr channel's option text
        std::string stream;  // bytes a peer sends on the cpr channel (handed over by descriptor)
        const char *message;
    };
    std::string cpr = dir_ + "/cpr.sock";
    // The magic is reported in hexadecimal: 'X' is 0x58, so "XXXX" gives 58585858. In the last row
    // the magic is right and the bytes 0, 0, 0, 2 are read as version 2.
    const std::vector<Case> cases = {
        {"tcp cpr channel", "cpr,addr.transport=socket,addr.type=inet,addr.host=127.0.0.1,addr.port=1", "",
         "bad cpr channel socket type; must be unix"},
        {"unknown channel type", "bogus,addr.transport=socket,addr.type=unix,addr.path=" + cpr, "",
         "channel-type"},
        {"bad magic", "", "XXXXYYYY", "Not a migration stream (bad magic 58585858)"},
        {"bad version", "", std::string("YCPR\0\0\0\2", 8), "Unsupported migration stream version 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // bind fails on a path that already exists, so the socket file of an earlier case is
        // removed; if there is none, this does nothing.
        std::filesystem::remove(cpr);
        int lfd = -1;
        std::string option = c.option;
        if (option.empty()) {
            lfd = listen_unix(cpr);
            option = "cpr,addr.transport=socket,addr.type=fd,addr.str=" + std::to_string(lfd);
        }
        Engine b(dir_, "b", {"-m", "0", "-incoming", "unix:" + dir_ + "/main.sock", "-incoming", option},
                 lfd >= 0 ? std::vector<int>{lfd} : std::vector<int>{}, false);
        if (lfd >= 0) {
            close(lfd);
            int peer = connect_unix(cpr);
            // The bytes wait in the socket until the engine reads them, even though this end is
            // closed straight afterwards.
            EXPECT_EQ(write(peer, c.stream.data(), c.stream.size()), (ssize_t)c.stream.size());
            close(peer);
        }
        EXPECT_EQ(b.wait_exit(), 1);
        // Every case uses the name "b", and the constructor truncates the error file, so a message
        // from an earlier case cannot satisfy this search.
        EXPECT_NE(b.stderr_text().find(c.message), std::string::npos) << b.stderr_text();
    }
}

}  // namespace
