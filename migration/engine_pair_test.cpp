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

TEST_F(EnginePairTest, UnixSocketCarriesRamAndRunState)
{
    std::string sock = dir_ + "/mig.sock";
    Engine b(dir_, "b", {"-incoming", "unix:" + sock});
    EXPECT_EQ(b.run_state(), "inmigrate");
    Json::Value before = b.execute("query-migrate");
    EXPECT_EQ(before["status"].asString(), "setup");
    ASSERT_TRUE(before.isMember("socket-address"));
    EXPECT_EQ(before["socket-address"][0]["type"].asString(), "unix");
    EXPECT_EQ(before["socket-address"][0]["path"].asString(), sock);

    // The source runs: the destination starts its guest after the load.
    Engine a(dir_, "a", source_args(false));
    EXPECT_EQ(a.execute("query-migrate"), Json::Value(Json::objectValue));
    EXPECT_EQ(a.refused("migrate-continue", parse(R"({"state": "pre-switchover"})")),
              "Migration not in expected state: none");
    a.execute("migrate", uri_args("unix:" + sock));
    expect_completed_source(a);
    // The source cannot go again once its guest has moved.
    EXPECT_EQ(a.refused("migrate", uri_args("unix:" + sock)),
              "Can't migrate the vm that was paused due to previous migration");

    Json::Value dst = b.wait_status({"completed", "failed"});
    EXPECT_EQ(dst["status"].asString(), "completed") << compact(dst);
    EXPECT_EQ(b.run_state(), "running");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
    EXPECT_EQ(b.refused("migrate-incoming", uri_args("unix:" + sock)),
              "The incoming migration has already been started");
}

TEST_F(EnginePairTest, FileSavesAndRestoresPausedMachine)
{
    std::string file = dir_ + "/state.mig";
    {
        Engine a(dir_, "a", source_args());
        EXPECT_EQ(a.run_state(), "prelaunch");
        a.execute("migrate", uri_args("file:" + file));
        expect_completed_source(a);
    }
    // Paused at the source: paused (here: not yet launched) at the destination.
    Engine b(dir_, "b", {"-incoming", "file:" + file});
    Json::Value dst = b.wait_status({"completed", "failed"});
    EXPECT_EQ(dst["status"].asString(), "completed") << compact(dst);
    EXPECT_EQ(b.run_state(), "prelaunch");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

TEST_F(EnginePairTest, DeferredIncomingWaitsForTheCommand)
{
    std::string sock = dir_ + "/mig.sock";
    Engine b(dir_, "b", {"-incoming", "defer"});
    EXPECT_EQ(b.execute("query-migrate"), Json::Value(Json::objectValue));
    Engine a(dir_, "a", source_args());
    EXPECT_EQ(b.refused("migrate", uri_args("unix:" + sock)), "Guest is waiting for an incoming migration");
    EXPECT_EQ(b.refused("migrate-incoming", uri_args("bogus:" + sock)), "unknown migration protocol: bogus:" + sock);
    b.execute("migrate-incoming", uri_args("unix:" + sock));
    a.execute("migrate", uri_args("unix:" + sock));
    expect_completed_source(a);
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

// A destination that never reads: the source blocks in its first pass until
// the cancel cuts the channel, and keeps its guest running.
TEST_F(EnginePairTest, CancelLeavesTheSourceRunning)
{
    make_blob(24 << 20);
    std::string sock = dir_ + "/stuck.sock";
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock.c_str());
    ASSERT_EQ(bind(lfd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);

    Engine a(dir_, "a", source_args(false));
    EXPECT_EQ(a.run_state(), "running");
    a.execute("migrate", uri_args("unix:" + sock));
    int peer = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    Json::Value info = a.wait_status({"active"});
    EXPECT_TRUE(info.isMember("expected-downtime"));
    EXPECT_TRUE(info.isMember("remaining"));
    EXPECT_EQ(a.refused("migrate", uri_args("unix:" + sock)), "There's a migration process in progress");
    a.execute("migrate_cancel");
    info = a.wait_status({"cancelled"});
    EXPECT_FALSE(info.isMember("ram"));
    EXPECT_EQ(a.run_state(), "running");
    // Cancelling with nothing running is no error.
    a.execute("migrate_cancel");
    close(peer);
    close(lfd);

    // A later migration of the same source succeeds.
    std::string file = dir_ + "/after-cancel.mig";
    a.execute("migrate", uri_args("file:" + file));
    expect_completed_source(a);
    Engine b(dir_, "b", {"-incoming", "file:" + file});
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
    EXPECT_EQ(b.run_state(), "running");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

struct Corruption {
    const char *name;
    size_t offset;      // byte replaced
    char value;
    bool truncate;      // the stream ends at the offset instead
    const char *error;  // the destination's message
};

const Corruption kCorruptions[] = {
    {"bad magic", 0, 'X', false,
     "load of migration failed: Invalid argument: Not a migration stream, magic: 5841564d != 5941564d"},
    {"wrong version", 7, 9, false,
     "load of migration failed: Operation not supported: Unsupported migration stream version, file version 9 != 3"},
    {"no configuration", 8, 0x42, false,
     "load of migration failed: Invalid argument: Configuration section missing, 42 != 7"},
    {"cut short", 4096, 0, true, "load of migration failed: "},
};

// A damaged stream is refused by the destination with the loader's message;
// it ends with status 1 and never starts the guest.
TEST_F(EnginePairTest, CorruptedStreamIsRefused)
{
    std::string file = dir_ + "/good.mig";
    {
        Engine a(dir_, "a", source_args());
        a.execute("migrate", uri_args("file:" + file));
        expect_completed_source(a);
    }
    std::string good = read_file(file);
    ASSERT_GT(good.size(), blob_.size());
    for (const Corruption &c : kCorruptions) {
        SCOPED_TRACE(c.name);
        std::string bad = c.truncate ? good.substr(0, c.offset) : good;
        if (!c.truncate) {
            bad[c.offset] = c.value;
        }
        std::string path = dir_ + "/bad.mig";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        // The load may fail before the monitor greets: no handshake.
        Engine b(dir_, "b", {"-incoming", "file:" + path}, {}, false);
        EXPECT_EQ(b.wait_exit(), 1);
        std::string err = b.stderr_text();
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }

    // With exit-on-error off the destination stays up, failed and stopped.
    std::string bad = good;
    bad[0] = 'X';
    std::string path = dir_ + "/bad.mig";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
    Engine b(dir_, "b", {"-incoming", "defer"});
    incoming_surviving_failure(b, "file:" + path);
    Json::Value info = b.wait_status({"failed"});
    EXPECT_NE(info["error-desc"].asString().find("Not a migration stream"), std::string::npos) << compact(info);
    EXPECT_EQ(b.run_state(), "inmigrate");
}

}  // namespace
