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

constexpr uint64_t kBlobAddr = 0x100000;

class EnginePairTest : public ::testing::Test {
protected:
    std::string dir_;
    std::string blob_path_;
    std::string blob_;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);  // an engine that ended early must not end the test
        char tmpl[] = "/tmp/orvik-mig-pair-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/res");
        make_blob(3 << 20);
    }

    void TearDown() override { std::filesystem::remove_all(dir_); }

    void make_blob(size_t size)
    {
        std::mt19937_64 rng(17);
        blob_.resize(size);
        for (size_t i = 0; i < size; i += 8) {
            uint64_t v = rng();
            memcpy(&blob_[i], &v, std::min<size_t>(8, size - i));
        }
        // A few all-zero pages among the data.
        memset(&blob_[8192], 0, 3 * 4096);
        blob_path_ = dir_ + "/blob";
        std::ofstream(blob_path_, std::ios::binary) << blob_;
    }

    std::vector<std::string> source_args(bool paused = true)
    {
        std::vector<std::string> a = {"-device", "loader,file=" + blob_path_ + ",addr=" + std::to_string(kBlobAddr)};
        if (paused) {
            a.push_back("-S");
        }
        return a;
    }

    // The guest RAM holding the pattern, read back from an engine.
    std::string guest_blob(Engine &e, const std::string &name)
    {
        Json::Value args;
        args["val"] = Json::UInt64(kBlobAddr);
        args["size"] = Json::UInt64(blob_.size());
        args["filename"] = dir_ + "/" + name;
        e.execute("pmemsave", args);
        return read_file(dir_ + "/" + name);
    }

    static Json::Value uri_args(const std::string &uri)
    {
        Json::Value a;
        a["uri"] = uri;
        return a;
    }

    // Starts the incoming migration from URI on a destination that stays up
    // when it fails.
    static void incoming_surviving_failure(Engine &b, const std::string &uri)
    {
        Json::Value args = uri_args(uri);
        args["exit-on-error"] = false;
        b.execute("migrate-incoming", args);
    }

    void expect_completed_source(Engine &a)
    {
        Json::Value info = a.wait_status({"completed", "failed"});
        ASSERT_EQ(info["status"].asString(), "completed") << compact(info);
        EXPECT_FALSE(info.isMember("expected-downtime"));
        EXPECT_TRUE(info.isMember("downtime"));
        EXPECT_TRUE(info.isMember("total-time"));
        EXPECT_TRUE(info.isMember("setup-time"));
        EXPECT_FALSE(info.isMember("remaining"));
        const Json::Value &ram = info["ram"];
        EXPECT_EQ(ram["total"].asUInt64(), 64u << 20);
        EXPECT_EQ(ram["remaining"].asUInt64(), 0u);
        EXPECT_EQ(ram["page-size"].asUInt64(), 4096u);
        // Every page of the pattern but the zero ones went whole.
        EXPECT_GE(ram["normal"].asUInt64(), blob_.size() / 4096 - 3);
        EXPECT_EQ(ram["normal-bytes"].asUInt64(), ram["normal"].asUInt64() * 4096);
        EXPECT_GE(ram["transferred"].asUInt64(), ram["normal-bytes"].asUInt64());
        EXPECT_GE(ram["duplicate"].asUInt64(), (64u << 20) / 4096 - blob_.size() / 4096);
        EXPECT_GE(ram["dirty-sync-count"].asUInt64(), 2u);
        EXPECT_EQ(a.run_state(), "postmigrate");
    }
};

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

namespace {

struct CapsCase {
    const char *caps;   // the "capabilities" list
    const char *error;  // "" when accepted
};

const CapsCase kCapsCases[] = {
    {R"([])", ""},
    {R"([{"capability": "x-colo", "state": true}])", "YAVO compiled without replication module can't enable COLO"},
    {R"([{"capability": "background-snapshot", "state": true}])",
     "Background-snapshot is not supported by host kernel"},
    {R"([{"capability": "zero-copy-send", "state": true}])", "Zero copy currently only available on Linux"},
    {R"([{"capability": "dirty-limit", "state": true}])",
     "dirty-limit requires KVM with accelerator property 'dirty-ring-size' set"},
    {R"([{"capability": "dirty-limit", "state": true}, {"capability": "auto-converge", "state": true}])",
     "dirty-limit conflicts with auto-converge either of then available currently"},
    {R"([{"capability": "postcopy-preempt", "state": true}])", "Postcopy preempt requires postcopy-ram"},
    {R"([{"capability": "switchover-ack", "state": true}])",
     "Capability 'switchover-ack' requires capability 'return-path'"},
    {R"([{"capability": "multifd", "state": true}, {"capability": "xbzrle", "state": true}])",
     "Multifd is not compatible with xbzrle"},
    {R"([{"capability": "mapped-ram", "state": true}, {"capability": "xbzrle", "state": true}])",
     "Mapped-ram migration is incompatible with xbzrle"},
    {R"([{"capability": "mapped-ram", "state": true}, {"capability": "postcopy-ram", "state": true}])",
     "Mapped-ram migration is incompatible with postcopy"},
    {R"([{"capability": "postcopy-ram", "state": true}, {"capability": "x-ignore-shared", "state": true}])",
     "Postcopy is not compatible with ignore-shared"},
    // The last state of a capability named twice counts.
    {R"([{"capability": "xbzrle", "state": true}, {"capability": "xbzrle", "state": false},
        {"capability": "multifd", "state": true}])", ""},
    {R"([{"capability": "multifd", "state": false}, {"capability": "switchover-ack", "state": true},
        {"capability": "return-path", "state": true}])", ""},
};

struct ParamCase {
    const char *params;
    const char *error;  // "" when accepted
};

const ParamCase kParamCases[] = {
    {R"({"throttle-trigger-threshold": 0})", "Option throttle-trigger-threshold expects an integer in the range of 1 to 100"},
    {R"({"throttle-trigger-threshold": 101})", "Option throttle-trigger-threshold expects an integer in the range of 1 to 100"},
    {R"({"cpu-throttle-initial": 100})", "Option cpu-throttle-initial expects an integer in the range of 1 to 99"},
    {R"({"cpu-throttle-increment": 0})", "Option cpu-throttle-increment expects an integer in the range of 1 to 99"},
    {R"({"downtime-limit": 2000001})", "Option downtime-limit expects an integer in the range of 0 to (2000 * 1000) ms"},
    {R"({"multifd-channels": 0})", "Option multifd-channels expects a value between 1 and 255"},
    {R"({"multifd-zlib-level": 10})", "Option multifd-zlib-level expects a value between 0 and 9"},
    {R"({"multifd-qatzip-level": 0})", "Option multifd-qatzip-level expects a value between 1 and 9"},
    {R"({"multifd-zstd-level": 21})", "Option multifd-zstd-level expects a value between 0 and 20"},
    {R"({"xbzrle-cache-size": 6000})", "Option xbzrle-cache-size expects a power of two no less than the target page size"},
    {R"({"xbzrle-cache-size": 2048})", "Option xbzrle-cache-size expects a power of two no less than the target page size"},
    {R"({"max-cpu-throttle": 10})", "Option max-cpu-throttle expects an integer in the range of cpu-throttle-initial to 99"},
    {R"({"announce-initial": 100001})", "Option announce-initial expects a value between 0 and 100000"},
    {R"({"announce-max": 100001})", "Option announce-max expects a value between 0 and 100000"},
    {R"({"announce-rounds": 1001})", "Option announce-rounds expects a value between 0 and 1000"},
    {R"({"announce-step": 0})", "Option announce-step expects a value between 0 and 10000"},
    {R"({"x-vcpu-dirty-limit-period": 1001})", "Option x-vcpu-dirty-limit-period expects a value between 1 and 1000"},
    {R"({"vcpu-dirty-limit": 0})", "Parameter 'vcpu-dirty-limit' must be greater than 1 MB/s"},
    {R"({"direct-io": true})", "No build-time support for direct-io"},
    {R"({"x-rdma-chunk-size": 4096})", "Option x_rdma_chunk_size expects a power of 2 in the range 1MiB to 1024MiB"},
    // A refused record changes nothing, not even its valid members.
    {R"({"downtime-limit": 5, "announce-step": 0})", "Option announce-step expects a value between 0 and 10000"},
    {R"({"xbzrle-cache-size": 4096, "max-bandwidth": 1000000, "tls-creds": null, "cpu-throttle-tailslow": true})", ""},
    {R"({"block-bitmap-mapping": []})", ""},
};

class EngineOptionsTest : public EnginePairTest {};

TEST_F(EngineOptionsTest, CapabilitiesChecksAndQuery)
{
    Engine a(dir_, "a", {});
    Json::Value caps = a.execute("query-migrate-capabilities");
    ASSERT_EQ(caps.size(), 21u);
    EXPECT_EQ(caps[0]["capability"].asString(), "xbzrle");
    EXPECT_EQ(caps[20]["capability"].asString(), "mapped-ram");
    for (const Json::Value &c : caps) {
        EXPECT_FALSE(c["state"].asBool()) << c["capability"].asString();
    }
    for (const CapsCase &c : kCapsCases) {
        SCOPED_TRACE(c.caps);
        Json::Value before = a.execute("query-migrate-capabilities");
        Json::Value args;
        args["capabilities"] = parse(c.caps);
        if (*c.error) {
            EXPECT_EQ(a.refused("migrate-set-capabilities", args), c.error);
            EXPECT_EQ(a.execute("query-migrate-capabilities"), before);
        } else {
            a.execute("migrate-set-capabilities", args);
        }
    }
    // The accepted lists left multifd off, switchover-ack and return-path on.
    caps = a.execute("query-migrate-capabilities");
    EXPECT_FALSE(caps[9]["state"].asBool());
    EXPECT_TRUE(caps[7]["state"].asBool());
    EXPECT_TRUE(caps[18]["state"].asBool());
    EXPECT_EQ(a.refused("migrate-start-postcopy"),
              "Enable postcopy with migrate_set_capability before the start of migration");
    // Postcopy can be asked for on a source.
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true}]})"));
    EXPECT_EQ(a.refused("migrate-start-postcopy"), "Postcopy must be started after migration has been started");
    EXPECT_EQ(a.refused("migrate-pause"),
              "migrate-pause is currently only supported during postcopy-active or postcopy-recover state");
    EXPECT_EQ(a.refused("migrate-recover", uri_args("unix:/nowhere")),
              "Migrate recover can only be run when postcopy is paused.");
}

TEST_F(EngineOptionsTest, DestinationRefusesPostcopyAndLateMultifd)
{
    Engine b(dir_, "b", {"-incoming", "defer"});
    EXPECT_EQ(b.refused("migrate-set-capabilities",
                        parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true}]})")),
              "Postcopy is not supported: postcopy_ram_supported_by_host: No OS support");
    b.execute("migrate-incoming", uri_args("unix:" + dir_ + "/late.sock"));
    EXPECT_EQ(b.refused("migrate-set-capabilities",
                        parse(R"({"capabilities": [{"capability": "multifd", "state": true}]})")),
              "Multifd must be set before incoming starts");
}

TEST_F(EngineOptionsTest, ParametersChecksDefaultsAndQuery)
{
    Engine a(dir_, "a", {});
    Json::Value p = a.execute("query-migrate-parameters");
    EXPECT_EQ(p["announce-initial"].asUInt64(), 50u);
    EXPECT_EQ(p["announce-max"].asUInt64(), 550u);
    EXPECT_EQ(p["announce-rounds"].asUInt64(), 5u);
    EXPECT_EQ(p["announce-step"].asUInt64(), 100u);
    EXPECT_EQ(p["throttle-trigger-threshold"].asUInt(), 50u);
    EXPECT_EQ(p["cpu-throttle-initial"].asUInt(), 20u);
    EXPECT_EQ(p["cpu-throttle-increment"].asUInt(), 10u);
    EXPECT_FALSE(p["cpu-throttle-tailslow"].asBool());
    EXPECT_EQ(p["tls-creds"].asString(), "");
    EXPECT_EQ(p["tls-hostname"].asString(), "");
    EXPECT_EQ(p["tls-authz"].asString(), "");
    EXPECT_EQ(p["max-bandwidth"].asUInt64(), 134217728u);
    EXPECT_EQ(p["avail-switchover-bandwidth"].asUInt64(), 0u);
    EXPECT_EQ(p["downtime-limit"].asUInt64(), 300u);
    EXPECT_EQ(p["x-checkpoint-delay"].asUInt(), 20000u);
    EXPECT_EQ(p["multifd-channels"].asUInt(), 2u);
    EXPECT_EQ(p["xbzrle-cache-size"].asUInt64(), 67108864u);
    EXPECT_EQ(p["max-postcopy-bandwidth"].asUInt64(), 0u);
    EXPECT_EQ(p["max-cpu-throttle"].asUInt(), 99u);
    EXPECT_EQ(p["multifd-compression"].asString(), "none");
    EXPECT_EQ(p["multifd-zlib-level"].asUInt(), 1u);
    EXPECT_EQ(p["x-vcpu-dirty-limit-period"].asUInt64(), 1000u);
    EXPECT_EQ(p["vcpu-dirty-limit"].asUInt64(), 1u);
    EXPECT_EQ(p["mode"].asString(), "normal");
    EXPECT_EQ(p["zero-page-detection"].asString(), "multifd");
    EXPECT_FALSE(p["direct-io"].asBool());
    EXPECT_EQ(p["x-rdma-chunk-size"].asUInt64(), 1048576u);
    EXPECT_FALSE(p.isMember("block-bitmap-mapping"));

    for (const ParamCase &c : kParamCases) {
        SCOPED_TRACE(c.params);
        Json::Value before = a.execute("query-migrate-parameters");
        if (*c.error) {
            EXPECT_EQ(a.refused("migrate-set-parameters", parse(c.params)), c.error);
            EXPECT_EQ(a.execute("query-migrate-parameters"), before);
        } else {
            a.execute("migrate-set-parameters", parse(c.params));
        }
    }
    p = a.execute("query-migrate-parameters");
    EXPECT_EQ(p["xbzrle-cache-size"].asUInt64(), 4096u);
    EXPECT_EQ(p["max-bandwidth"].asUInt64(), 1000000u);
    EXPECT_EQ(p["downtime-limit"].asUInt64(), 300u);
    EXPECT_TRUE(p["cpu-throttle-tailslow"].asBool());
    EXPECT_EQ(p["tls-creds"].asString(), "");
    // Listed once set, even empty.
    ASSERT_TRUE(p.isMember("block-bitmap-mapping"));
    EXPECT_EQ(p["block-bitmap-mapping"].size(), 0u);
}

// With the events capability both sides tell every state change; XBZRLE on
// the source still delivers the same RAM.
TEST_F(EngineOptionsTest, EventsTellTheStatesOfBothSides)
{
    std::string sock = dir_ + "/mig.sock";
    Json::Value events = parse(R"({"capabilities": [{"capability": "events", "state": true}]})");
    Engine b(dir_, "b", {"-incoming", "defer"});
    b.execute("migrate-set-capabilities", events);
    b.execute("migrate-incoming", uri_args("unix:" + sock));
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "events", "state": true},
                                         {"capability": "xbzrle", "state": true}]})"));
    a.execute("migrate", uri_args("unix:" + sock));
    std::vector<std::string> src;
    while (src.empty() || (src.back() != "completed" && src.back() != "failed")) {
        src.push_back(a.next_event("MIGRATION")["data"]["status"].asString());
    }
    EXPECT_EQ(src, (std::vector<std::string>{"setup", "active", "device", "completed"}));
    Json::Value pass = a.next_event("MIGRATION_PASS");
    EXPECT_GE(pass["data"]["pass"].asInt64(), 2);
    EXPECT_EQ(a.run_state(), "postmigrate");
    Json::Value info = a.execute("query-migrate");
    EXPECT_EQ(info["xbzrle-cache"]["cache-size"].asUInt64(), 64u << 20) << compact(info);

    std::vector<std::string> dst;
    while (dst.empty() || (dst.back() != "completed" && dst.back() != "failed")) {
        dst.push_back(b.next_event("MIGRATION")["data"]["status"].asString());
    }
    EXPECT_EQ(dst, (std::vector<std::string>{"setup", "active", "completed"}));
    EXPECT_EQ(b.run_state(), "running");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

}  // namespace

namespace {

class EngineTransportTest : public EnginePairTest {};

struct BadAddress {
    const char *uri;
    const char *error;
};

const BadAddress kBadOutgoing[] = {
    {"bogus:x", "unknown migration protocol: bogus:x"},
    {"rdma:127.0.0.1:4444", "uri is not a valid migration protocol"},
    {"vsock:2:4444", "socket family AF_VSOCK unsupported"},
    // Descriptors come from the monitor's table by name.
    {"fd:nosuch", "File descriptor named 'nosuch' has not been found"},
    {"file:/nonexistent-dir/x,offset=lots", "file URI has bad offset lots"},
};

TEST_F(EngineTransportTest, BadAddressesAreRefused)
{
    Engine a(dir_, "a", source_args());
    for (const BadAddress &b : kBadOutgoing) {
        SCOPED_TRACE(b.uri);
        EXPECT_EQ(a.refused("migrate", uri_args(b.uri)), b.error);
        EXPECT_EQ(a.execute("query-migrate"), Json::Value(Json::objectValue));
    }
    Engine b(dir_, "b", {"-incoming", "defer"});
    EXPECT_EQ(b.refused("migrate-incoming", uri_args("vsock:2:4444")), "socket family AF_VSOCK unsupported");
    EXPECT_EQ(b.refused("migrate-incoming", uri_args("fd:nosuch")), "File descriptor named 'nosuch' has not been found");
}

// Both sides run a command: the source writes into a FIFO that the
// destination's command reads, so neither waits on a file being finished.
TEST_F(EngineTransportTest, ExecCommandsOnBothSides)
{
    std::string fifo = dir_ + "/stream.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Engine b(dir_, "b", {"-incoming", "exec:cat " + fifo});
    EXPECT_EQ(b.execute("query-migrate")["status"].asString(), "setup");
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate", uri_args("exec:cat > " + fifo));
    expect_completed_source(a);
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
    EXPECT_EQ(b.run_state(), "running");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

// An inherited pipe given by number: the test feeds a saved stream into it.
TEST_F(EngineTransportTest, IncomingFromInheritedPipe)
{
    std::string file = dir_ + "/state.mig";
    {
        Engine a(dir_, "a", source_args());
        a.execute("migrate", uri_args("file:" + file));
        expect_completed_source(a);
    }
    std::string stream = read_file(file);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    Engine b(dir_, "b", {"-incoming", "fd:" + std::to_string(p[0])}, {p[0]});
    close(p[0]);
    // The pipe holds less than the stream: write it while the engine reads.
    std::thread writer([&] {
        size_t off = 0;
        while (off < stream.size()) {
            ssize_t n = write(p[1], stream.data() + off, stream.size() - off);
            if (n <= 0) {
                break;
            }
            off += (size_t)n;
        }
        close(p[1]);
    });
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
    writer.join();
    EXPECT_EQ(b.run_state(), "prelaunch");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

TEST_F(EngineTransportTest, IncomingDescriptorOfAFileIsRefused)
{
    int fd = open(blob_path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Engine b(dir_, "b", {"-incoming", "fd:" + std::to_string(fd)}, {fd}, false);
    close(fd);
    EXPECT_EQ(b.wait_exit(), 1);
    EXPECT_NE(b.stderr_text().find("fd: migration to a file is not supported. Use file: instead."), std::string::npos)
        << b.stderr_text();
}

}  // namespace

namespace {

class EngineReturnPathTest : public EnginePairTest {
protected:
    static Json::Value return_path()
    {
        return parse(R"({"capabilities": [{"capability": "return-path", "state": true}]})");
    }
};

TEST_F(EngineReturnPathTest, SourceCompletesOnTheDestinationsVerdict)
{
    std::string sock = dir_ + "/mig.sock";
    Engine b(dir_, "b", {"-incoming", "unix:" + sock});
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate-set-capabilities", return_path());
    a.execute("migrate", uri_args("unix:" + sock));
    expect_completed_source(a);
    // The source completed only after the destination's good verdict.
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

// A destination whose RAM does not match refuses the stream and says so on
// the return path: the source fails instead of completing, and runs on.
TEST_F(EngineReturnPathTest, RefusingDestinationFailsTheSource)
{
    std::string sock = dir_ + "/mig.sock";
    Engine b(dir_, "b", {"-m", "128", "-incoming", "unix:" + sock});
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate-set-capabilities", return_path());
    a.execute("migrate", uri_args("unix:" + sock));
    Json::Value info = a.wait_status({"completed", "failed"});
    EXPECT_EQ(info["status"].asString(), "failed") << compact(info);
    EXPECT_FALSE(info["error-desc"].asString().empty());
    EXPECT_EQ(a.run_state(), "running");
    EXPECT_EQ(b.wait_exit(), 1);
    EXPECT_NE(b.stderr_text().find("load of migration failed"), std::string::npos) << b.stderr_text();
}

}  // namespace

namespace {

struct MultifdCase {
    const char *name;
    const char *compression;
    bool tcp;
    int channels;
};

const MultifdCase kMultifdCases[] = {
    {"raw pages over unix", "none", false, 4},
    {"zlib over unix", "zlib", false, 2},
    {"raw pages over tcp", "none", true, 3},
    {"zlib over tcp", "zlib", true, 1},
};

class EngineMultifdTest : public EnginePairTest {};

// Both sides turn multifd on; the destination listens first and reports
// its address (an ephemeral TCP port is read back from query-migrate).
TEST_F(EngineMultifdTest, ChannelsCarryTheRam)
{
    // Half of the pattern compresses well.
    for (size_t i = 0; i < blob_.size() / 2; i++) {
        blob_[i] = "multifd pages "[i % 14];
    }
    std::ofstream(blob_path_, std::ios::binary | std::ios::trunc) << blob_;
    for (const MultifdCase &c : kMultifdCases) {
        SCOPED_TRACE(c.name);
        Json::Value caps = parse(R"({"capabilities": [{"capability": "multifd", "state": true}]})");
        Json::Value params;
        params["multifd-channels"] = c.channels;
        params["multifd-compression"] = c.compression;
        std::string listen = c.tcp ? "tcp:127.0.0.1:0" : "unix:" + dir_ + "/mf.sock";
        Engine b(dir_, "b", {"-incoming", "defer"});
        b.execute("migrate-set-capabilities", caps);
        b.execute("migrate-set-parameters", params);
        b.execute("migrate-incoming", uri_args(listen));
        std::string uri = listen;
        if (c.tcp) {
            Json::Value addr = b.execute("query-migrate")["socket-address"][0];
            uri = "tcp:127.0.0.1:" + addr["port"].asString();
        }
        Engine a(dir_, "a", source_args(false));
        a.execute("migrate-set-capabilities", caps);
        a.execute("migrate-set-parameters", params);
        EXPECT_EQ(a.refused("migrate", uri_args("file:" + dir_ + "/x")),
                  "Migration requires multi-channel URIs (e.g. tcp)");
        a.execute("migrate", uri_args(uri));
        Json::Value info = a.wait_status({"completed", "failed"});
        ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
        EXPECT_GT(info["ram"]["multifd-bytes"].asUInt64(), 0u);
        if (!strcmp(c.compression, "zlib")) {
            EXPECT_LT(info["ram"]["multifd-bytes"].asUInt64(), blob_.size());
        } else {
            EXPECT_GT(info["ram"]["multifd-bytes"].asUInt64(), blob_.size() - 3 * 4096);
        }
        EXPECT_EQ(a.run_state(), "postmigrate");
        Json::Value dst = b.wait_status({"completed", "failed"});
        ASSERT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
        EXPECT_EQ(b.run_state(), "running");
        EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
    }
}

// A destination without multifd starts loading with the main channel and
// drops the further connections; the pages they carry never arrive, so the
// load fails and the source fails with it.
TEST_F(EngineMultifdTest, DestinationWithoutMultifdDropsTheChannels)
{
    std::string sock = dir_ + "/mf.sock";
    Engine b(dir_, "b", {"-incoming", "unix:" + sock});
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "multifd", "state": true}]})"));
    a.execute("migrate", uri_args("unix:" + sock));
    EXPECT_EQ(b.wait_exit(), 1);
    EXPECT_NE(b.stderr_text().find("socket_accept_incoming_migration: Extra incoming migration connection; ignoring"),
              std::string::npos)
        << b.stderr_text();
    EXPECT_NE(b.stderr_text().find("load of migration failed"), std::string::npos) << b.stderr_text();
    EXPECT_EQ(a.wait_status({"completed", "failed"})["status"].asString(), "failed");
    EXPECT_EQ(a.run_state(), "running");
}

}  // namespace

namespace {

class EnginePostcopyTest : public EnginePairTest {};

// A source that offers RAM postcopy is refused by the destination, which
// cannot take RAM in postcopy; the return path tells the source.
TEST_F(EnginePostcopyTest, DestinationRefusesRamPostcopy)
{
    std::string sock = dir_ + "/pc.sock";
    Engine b(dir_, "b", {"-incoming", "unix:" + sock});
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true}]})"));
    a.execute("migrate", uri_args("unix:" + sock));
    a.execute("migrate-start-postcopy");
    EXPECT_EQ(b.wait_exit(), 1);
    EXPECT_NE(b.stderr_text().find("RAM postcopy is disabled but have 16 byte advise"), std::string::npos)
        << b.stderr_text();
    EXPECT_EQ(a.wait_status({"completed", "failed"})["status"].asString(), "failed");
    EXPECT_EQ(a.run_state(), "running");
}

}  // namespace

namespace {

class EngineDirtyRateTest : public EnginePairTest {};

struct DirtyRateRefusal {
    const char *args;
    const char *error;
};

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
    EXPECT_FALSE(q.isMember("dirty-rate"));
    for (const DirtyRateRefusal &r : kDirtyRateRefusals) {
        SCOPED_TRACE(r.args);
        EXPECT_EQ(a.refused("calc-dirty-rate", parse(r.args)), r.error);
    }
    EXPECT_EQ(a.execute("query-dirty-rate")["status"].asString(), "unstarted");

    const char *modes[] = {"page-sampling", "dirty-bitmap"};
    for (const char *mode : modes) {
        SCOPED_TRACE(mode);
        Json::Value args = parse(R"({"calc-time": 50, "calc-time-unit": "millisecond"})");
        args["mode"] = mode;
        a.execute("calc-dirty-rate", args);
        Json::Value info;
        for (;;) {
            Json::Value unit = parse(R"({"calc-time-unit": "millisecond"})");
            info = a.execute("query-dirty-rate", unit);
            if (info["status"].asString() == "measured") {
                break;
            }
            // The thread may not have started yet.
            EXPECT_NE(info["status"].asString(), "measured");
            usleep(5000);
        }
        EXPECT_EQ(info["mode"].asString(), mode);
        EXPECT_EQ(info["calc-time-unit"].asString(), "millisecond");
        EXPECT_GE(info["calc-time"].asInt64(), 50);
        ASSERT_TRUE(info.isMember("dirty-rate"));
        // Nothing runs in this machine: nothing is dirtied.
        EXPECT_EQ(info["dirty-rate"].asInt64(), 0);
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
    Engine b(dir_, "b", {"-incoming", "unix:" + sock});
    Engine a(dir_, "a", source_args(false));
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
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "continued");
        std::string sock = dir_ + (cancel ? "/c.sock" : "/p.sock");
        Engine b(dir_, "b", {"-incoming", "unix:" + sock});
        Engine a(dir_, "a", source_args(false));
        a.execute("migrate-set-capabilities",
                  parse(R"({"capabilities": [{"capability": "pause-before-switchover", "state": true}]})"));
        a.execute("migrate", uri_args("unix:" + sock));
        a.wait_status({"pre-switchover"});
        EXPECT_EQ(a.run_state(), "finish-migrate");
        EXPECT_EQ(a.refused("migrate-continue", parse(R"({"state": "active"})")),
                  "Migration not in expected state: pre-switchover");
        if (cancel) {
            a.execute("migrate_cancel");
            a.wait_status({"cancelled"});
            EXPECT_EQ(a.run_state(), "running");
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

TEST_F(EngineChannelsTest, ChannelListsAreCheckedAndUsed)
{
    {
        Engine a(dir_, "a", source_args(false));
        Engine b(dir_, "b", {"-incoming", "defer"});
        for (const ChannelRefusal &r : kChannelRefusals) {
            SCOPED_TRACE(r.args);
            Engine &e = strcmp(r.cmd, "migrate") ? b : a;
            EXPECT_EQ(e.refused(r.cmd, parse(r.args)), r.error);
        }
        // A socket channel on both sides.
        Json::Value ch = parse(R"({"channels": [{"channel-type": "main",
                                                  "addr": {"transport": "socket", "type": "unix"}}]})");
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
    std::ofstream(file, std::ios::binary) << std::string(8192, 'H');
    {
        Engine b(dir_, "b", {"-incoming", "exec:cat " + fifo});
        Engine a(dir_, "a", source_args());
        Json::Value ex = parse(R"({"channels": [{"channel-type": "main",
                                                  "addr": {"transport": "exec", "args": ["/bin/sh", "-c"]}}]})");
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
    EXPECT_EQ(read_file(file).substr(0, 4096), std::string(4096, 'H'));
    Engine b(dir_, "b", {"-incoming", "file:" + file + ",offset=4k"});
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

}  // namespace

namespace {

TEST_F(EngineTransportTest, CheckpointRestartChecks)
{
    Engine a(dir_, "a", source_args());
    std::string uri = "unix:" + dir_ + "/cpr.sock";
    a.execute("migrate-set-parameters", parse(R"({"mode": "cpr-exec"})"));
    EXPECT_EQ(a.refused("migrate", uri_args(uri)), "cpr-exec mode requires setting cpr-exec-command");
    a.execute("migrate-set-parameters", parse(R"({"cpr-exec-command": ["/bin/true"]})"));
    EXPECT_EQ(a.refused("migrate", uri_args(uri)),
              "cpr-exec cannot keep its state across the new program on this host");
    a.execute("migrate-set-parameters", parse(R"({"mode": "cpr-reboot"})"));
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true}]})"));
    EXPECT_EQ(a.refused("migrate", uri_args(uri)), "Cannot use postcopy with CPR");
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": false}]})"));
    // Guest RAM of this machine cannot be handed over by descriptor.
    a.execute("migrate-set-parameters", parse(R"({"mode": "cpr-transfer"})"));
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
    EXPECT_FALSE(info.isMember("status"));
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
        a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "events", "state": true}]})"));
        a.execute("migrate-set-parameters", parse(R"({"mode": "cpr-reboot"})"));
        a.execute("migrate", uri_args("file:" + file));
        expect_completed_source(a);
        std::vector<std::string> seen = a.migration_events();
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.front(), "setup");
        EXPECT_EQ(seen.back(), "completed");
        EXPECT_EQ(a.next_event("STOP")["event"].asString(), "STOP");
    }
    Engine b(dir_, "b", {"-incoming", "file:" + file});
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
    EXPECT_EQ(b.run_state(), "running");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

// cpr-transfer of a machine without guest RAM: the descriptor table goes
// first on its own channel; the main channel connects once the destination
// has read it and hung up.
TEST_F(EngineTransportTest, TransferModeSendsTheTableFirst)
{
    std::string cpr = dir_ + "/cpr.sock", main = dir_ + "/main.sock";
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", cpr.c_str());
    ASSERT_EQ(bind(lfd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    Engine b(dir_, "b", {"-m", "0", "-incoming", "unix:" + main});
    Engine a(dir_, "a", {"-m", "0"});
    a.execute("migrate-set-parameters", parse(R"({"mode": "cpr-transfer"})"));
    Json::Value ch = parse(R"({"channels": [{"channel-type": "main", "addr": {"transport": "socket", "type": "unix"}},
                                             {"channel-type": "cpr", "addr": {"transport": "socket", "type": "unix"}}]})");
    ch["channels"][0]["addr"]["path"] = main;
    ch["channels"][1]["addr"]["path"] = cpr;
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
    while ((n = read(peer, buf, sizeof(buf))) > 0) {
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got.substr(0, 9), std::string("YCPR\0\0\0\1\0", 9));
    EXPECT_NE(got.find("CprState/vfio devices"), std::string::npos);
    // Until the destination hangs up nothing else starts.
    EXPECT_EQ(a.refused("migrate", ch), "There's a migration process in progress");
    EXPECT_EQ(a.execute("query-migrate"), Json::Value(Json::objectValue));
    close(peer);
    close(lfd);
    Json::Value info = a.wait_status({"completed", "failed"});
    EXPECT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    EXPECT_EQ(a.run_state(), "postmigrate");
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed");
}

// A listening Unix socket made by the test, so that an engine can be handed
// it and a peer can connect before the engine is up.
int listen_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    EXPECT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
}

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
    int lfd = listen_unix(cpr);
    Json::Value main_ch = parse(R"({"channel-type": "main", "addr": {"transport": "socket", "type": "unix"}})");
    main_ch["addr"]["path"] = main;
    std::string cpr_ch = "cpr,addr.transport=socket,addr.type=fd,addr.str=" + std::to_string(lfd);
    // An earlier main channel of the option is replaced by the later one.
    Engine b(dir_, "b", {"-m", "0", "-incoming", "unix:" + dir_ + "/unused.sock", "-incoming", compact(main_ch),
                         "-incoming", cpr_ch},
             {lfd}, false);
    close(lfd);
    Engine a(dir_, "a", {"-m", "0"});
    a.execute("migrate-set-parameters", parse(R"({"mode": "cpr-transfer"})"));
    Json::Value ch;
    ch["channels"].append(main_ch);
    ch["channels"].append(parse(R"({"channel-type": "cpr", "addr": {"transport": "socket", "type": "unix"}})"));
    ch["channels"][1]["addr"]["path"] = cpr;
    a.execute("migrate", ch);
    b.greet();
    Json::Value info = a.wait_status({"completed", "failed"});
    EXPECT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    EXPECT_EQ(a.run_state(), "postmigrate");
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed") << b.stderr_text();
    EXPECT_EQ(b.run_state(), "running");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/unused.sock"));
}

// What the destination refuses while it starts: each ends it with status 1
// and its message.
TEST_F(EngineTransportTest, TransferModeDestinationRefusals)
{
    struct Case {
        const char *what;
        std::string option;  // the cpr channel's option text
        std::string stream;  // bytes a peer sends on the cpr channel (handed over by descriptor)
        const char *message;
    };
    std::string cpr = dir_ + "/cpr.sock";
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
            EXPECT_EQ(write(peer, c.stream.data(), c.stream.size()), (ssize_t)c.stream.size());
            close(peer);
        }
        EXPECT_EQ(b.wait_exit(), 1);
        EXPECT_NE(b.stderr_text().find(c.message), std::string::npos) << b.stderr_text();
    }
}

}  // namespace

namespace {

class EngineMappedRamTest : public EnginePairTest {
protected:
    static Json::Value mapped_ram(bool on = true)
    {
        Json::Value caps = parse(R"({"capabilities": [{"capability": "mapped-ram", "state": true}]})");
        caps["capabilities"][0]["state"] = on;
        return caps;
    }

    // A destination that loads FILE with mapped-ram; its final query.
    Json::Value restore(Engine &b, const std::string &file)
    {
        b.execute("migrate-set-capabilities", mapped_ram());
        incoming_surviving_failure(b, "file:" + file);
        return b.wait_status({"completed", "failed"});
    }

    static uint64_t be(const std::string &s, size_t at, int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; i++) {
            v = v << 8 | (uint8_t)s[at + i];
        }
        return v;
    }

    // Where the one block's header lies in the file (after its record).
    static size_t header_at(const std::string &file)
    {
        static const char hdr[] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x10, 0};
        return file.find(std::string(hdr, sizeof(hdr)));
    }
};

TEST_F(EngineMappedRamTest, FileHoldsPagesAtFixedOffsets)
{
    std::string file = dir_ + "/mapped.mig";
    {
        Engine a(dir_, "a", source_args());
        a.execute("migrate-set-capabilities", mapped_ram());
        EXPECT_EQ(a.refused("migrate", uri_args("unix:" + dir_ + "/m.sock")),
                  "Migration requires seekable transport (e.g. file)");
        a.execute("migrate", uri_args("file:" + file));
        expect_completed_source(a);
    }
    std::string f = read_file(file);
    size_t h = header_at(f);
    ASSERT_NE(h, std::string::npos);
    uint64_t bitmap_offset = be(f, h + 12, 8), pages_offset = be(f, h + 20, 8);
    EXPECT_EQ(bitmap_offset, h + 28);
    // 64 MiB of pages: a bitmap of 2 KiB, the pages at the next MiB.
    EXPECT_EQ(pages_offset % 0x100000, 0u);
    EXPECT_GE(pages_offset, bitmap_offset + 2048);
    EXPECT_LT(pages_offset, bitmap_offset + 2048 + 0x100000);
    ASSERT_GE(f.size(), pages_offset + (64u << 20));
    EXPECT_TRUE(f.compare(pages_offset + kBlobAddr, blob_.size(), blob_) == 0);
    // Set bits for pages with contents, clear ones for the zero pages.
    auto bit = [&](uint64_t page) { return (f[bitmap_offset + page / 8] >> (page % 8)) & 1; };
    uint64_t first = kBlobAddr / 4096;
    EXPECT_EQ(bit(first), 1);
    EXPECT_EQ(bit(first + 1), 1);
    EXPECT_EQ(bit(first + 2), 0);
    EXPECT_EQ(bit(first + 4), 0);
    EXPECT_EQ(bit(first + 5), 1);
    EXPECT_EQ(bit(0), 0);

    Engine b(dir_, "b", {"-incoming", "defer"});
    Json::Value dst = restore(b, file);
    ASSERT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
    EXPECT_EQ(b.run_state(), "prelaunch");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

TEST_F(EngineMappedRamTest, RunningSourceAndOffsetInTheFile)
{
    std::string file = dir_ + "/head.mig";
    std::ofstream(file, std::ios::binary) << std::string(4096, 'H');
    {
        Engine a(dir_, "a", source_args(false));
        a.execute("migrate-set-capabilities", mapped_ram());
        a.execute("migrate", uri_args("file:" + file + ",offset=4096"));
        expect_completed_source(a);
    }
    EXPECT_EQ(read_file(file).substr(0, 4096), std::string(4096, 'H'));
    Engine b(dir_, "b", {"-incoming", "defer"});
    Json::Value dst = restore(b, file + ",offset=4k");
    ASSERT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
    EXPECT_EQ(b.run_state(), "running");
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

TEST_F(EngineMappedRamTest, MultifdChannelsWriteTheFile)
{
    std::string file = dir_ + "/multifd.mig";
    Json::Value caps = parse(R"({"capabilities": [{"capability": "multifd", "state": true},
                                                  {"capability": "mapped-ram", "state": true}]})");
    {
        Engine a(dir_, "a", source_args(false));
        a.execute("migrate-set-capabilities", caps);
        a.execute("migrate-set-parameters", parse(R"({"multifd-channels": 4})"));
        EXPECT_EQ(a.refused("migrate", uri_args("unix:" + dir_ + "/m.sock")),
                  "Migration requires seekable transport (e.g. file)");
        a.execute("migrate", uri_args("file:" + file));
        expect_completed_source(a);
        Json::Value info = a.execute("query-migrate");
        EXPECT_GE(info["ram"]["multifd-bytes"].asUInt64(), blob_.size() - 3 * 4096);
    }
    std::string f = read_file(file);
    size_t h = header_at(f);
    ASSERT_NE(h, std::string::npos);
    EXPECT_TRUE(f.compare(be(f, h + 20, 8) + kBlobAddr, blob_.size(), blob_) == 0);
    // Restored with and without multifd on the destination.
    for (bool multifd : {true, false}) {
        Engine b(dir_, "b", {"-incoming", "defer"});
        if (multifd) {
            b.execute("migrate-set-capabilities", caps);
        }
        Json::Value dst = restore(b, file);
        ASSERT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
        EXPECT_EQ(b.run_state(), "running");
        EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
    }
    // A channel that cannot read its piece fails the load with its number.
    std::string bad = f;
    std::string far(8, '\0');
    far[2] = 1;  // 1 << 40
    bad.replace(h + 20, 8, far);
    std::string path = dir_ + "/bad.mig";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
    Engine b(dir_, "b", {"-incoming", "defer"});
    b.execute("migrate-set-capabilities", caps);
    Json::Value dst = restore(b, path);
    EXPECT_EQ(dst["status"].asString(), "failed");
    EXPECT_NE(b.stderr_text().find("multifd recv ("), std::string::npos) << b.stderr_text();
}

struct MappedDamage {
    const char *name;
    int field;       // 0 version, 1 page size, 2 pages offset, 3 bitmap offset; -1 none
    uint64_t value;
    bool mapped_ram;  // the destination's capability
    const char *error;
};

const MappedDamage kMappedDamage[] = {
    {"version 0 is accepted", 0, 0, true, ""},
    {"version 2", 0, 2, true, "Migration mapped-ram capability version not supported (expected <= 1, got 2)"},
    {"page size", 1, 8192, true, "Migration mapped-ram header has invalid page_size 8192 (expected 4096)"},
    {"pages misaligned", 2, 0x100800, true, "region has bad alignment"},
    {"bitmap past the end", 3, 1ull << 40, true, "Error reading dirty bitmap"},
    {"pages past the end", 2, 1ull << 40, true, "failed to read page"},
};

TEST_F(EngineMappedRamTest, DamagedHeadersAreRefused)
{
    std::string file = dir_ + "/good.mig";
    {
        Engine a(dir_, "a", source_args());
        a.execute("migrate-set-capabilities", mapped_ram());
        a.execute("migrate", uri_args("file:" + file));
        expect_completed_source(a);
    }
    std::string good = read_file(file);
    size_t h = header_at(good);
    ASSERT_NE(h, std::string::npos);
    const size_t at[] = {0, 4, 20, 12};
    const int width[] = {4, 8, 8, 8};
    for (const MappedDamage &d : kMappedDamage) {
        SCOPED_TRACE(d.name);
        std::string bad = good;
        for (int i = 0; i < width[d.field]; i++) {
            bad[h + at[d.field] + i] = (char)(d.value >> (8 * (width[d.field] - 1 - i)));
        }
        std::string path = dir_ + "/bad.mig";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        Engine b(dir_, "b", {"-incoming", "defer"});
        Json::Value dst = restore(b, path);
        if (!*d.error) {
            EXPECT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
            EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
            continue;
        }
        EXPECT_EQ(dst["status"].asString(), "failed");
        EXPECT_NE(b.stderr_text().find(d.error), std::string::npos) << b.stderr_text();
    }
    // A stream with its pages in it is refused by a mapped-ram destination.
    std::string plain = dir_ + "/plain.mig";
    {
        Engine a(dir_, "a", source_args());
        a.execute("migrate", uri_args("file:" + plain));
        expect_completed_source(a);
    }
    Engine b(dir_, "b", {"-incoming", "defer"});
    EXPECT_EQ(restore(b, plain)["status"].asString(), "failed");
}

TEST_F(EngineMappedRamTest, IncompatibleSettingsAreRefused)
{
    Engine a(dir_, "a", source_args());
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "multifd", "state": true}]})"));
    a.execute("migrate-set-parameters", parse(R"({"multifd-compression": "zlib"})"));
    a.execute("migrate-set-capabilities", mapped_ram());
    EXPECT_EQ(a.refused("migrate", uri_args("file:" + dir_ + "/x.mig")), "Cannot use compression with mapped-ram");
    EXPECT_EQ(a.refused("migrate-set-parameters", parse(R"({"multifd-compression": "zlib"})")),
              "Mapped-ram only available for non-compressed non-TLS multifd migration");
    Engine b(dir_, "b", {"-incoming", "defer"});
    b.execute("migrate-set-capabilities", mapped_ram());
    EXPECT_EQ(b.refused("migrate-incoming", uri_args("unix:" + dir_ + "/in.sock")),
              "Migration requires seekable transport (e.g. file)");
}

}  // namespace

namespace {

// Adds bitmap NAME to node disk0, with GRANULARITY where it is not 0.
void add_bitmap(Engine &e, const std::string &name, int granularity = 0)
{
    Json::Value args;
    args["node"] = "disk0";
    args["name"] = name;
    if (granularity) {
        args["granularity"] = granularity;
    }
    e.execute("block-dirty-bitmap-add", args);
}

void enable_bitmap_migration(Engine &e)
{
    e.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "dirty-bitmaps", "state": true}]})"));
}

class EngineDirtyBitmapTest : public EnginePairTest {
protected:
    static Json::Value hmp(const std::string &line)
    {
        Json::Value a;
        a["command-line"] = line;
        return a;
    }

    // The named bitmaps of a node: name -> {count, granularity, recording}.
    static std::map<std::string, Json::Value> bitmaps(Engine &e, const std::string &node)
    {
        std::map<std::string, Json::Value> out;
        for (const Json::Value &n : e.execute("query-named-block-nodes")) {
            if (n["node-name"].asString() != node) {
                continue;
            }
            for (const Json::Value &b : n["dirty-bitmaps"]) {
                out[b["name"].asString()] = b;
            }
        }
        return out;
    }

    // A 64 MiB node NODE, then EXTRA.
    std::vector<std::string> node_args(const std::string &node = "disk0", const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> a = {"-blockdev", "driver=null-co,node-name=" + node + ",size=67108864"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

const char *const kWrites[] = {"write 0 4k", "write 1M 64k", "write 10M 512", "write 33M 1M", "write 63M 4k"};

TEST_F(EngineDirtyBitmapTest, BitmapsTravelWithNameGranularityAndBits)
{
    std::string sock = dir_ + "/dbm.sock";
    std::vector<std::string> dst_args = node_args("disk0", {"-incoming", "unix:" + sock});
    Engine b(dir_, "b", dst_args);
    std::vector<std::string> src_args = node_args("disk0", {"-S"});
    Engine a(dir_, "a", src_args);
    add_bitmap(a, "bm0", 65536);
    add_bitmap(a, "fine", 512);
    add_bitmap(a, "off");
    for (const char *w : kWrites) {
        a.execute("human-monitor-command", hmp(std::string("yavo-io disk0 \"") + w + "\""));
    }
    a.execute("block-dirty-bitmap-disable", parse(R"({"node": "disk0", "name": "off"})"));
    a.execute("human-monitor-command", hmp("yavo-io disk0 \"write 20M 4k\""));
    std::map<std::string, Json::Value> before = bitmaps(a, "disk0");
    ASSERT_EQ(before.size(), 3u);
    EXPECT_GT(before["bm0"]["count"].asInt64(), 0);

    enable_bitmap_migration(a);
    a.execute("migrate", uri_args("unix:" + sock));
    Json::Value info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    Json::Value dst = b.wait_status({"completed", "failed"});
    ASSERT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
    // The source's bitmaps are free again.
    for (auto &[name, bm] : bitmaps(a, "disk0")) {
        EXPECT_FALSE(bm["busy"].asBool()) << name;
    }
    std::map<std::string, Json::Value> after = bitmaps(b, "disk0");
    ASSERT_EQ(after.size(), 3u);
    for (auto &[name, bm] : before) {
        SCOPED_TRACE(name);
        EXPECT_EQ(after[name]["count"], bm["count"]);
        EXPECT_EQ(after[name]["granularity"], bm["granularity"]);
        EXPECT_EQ(after[name]["recording"], bm["recording"]);
        EXPECT_FALSE(after[name]["busy"].asBool());
    }
    // The migrated bitmaps record the destination's writes (the guest was
    // paused at the source: the destination takes the images over at cont).
    b.execute("cont");
    b.execute("human-monitor-command", hmp("yavo-io disk0 \"write 40M 64k\""));
    std::map<std::string, Json::Value> later = bitmaps(b, "disk0");
    EXPECT_EQ(later["bm0"]["count"].asInt64(), before["bm0"]["count"].asInt64() + 65536);
    EXPECT_EQ(later["off"]["count"], before["off"]["count"]);
}

TEST_F(EngineDirtyBitmapTest, ExistingBitmapFailsTheDestination)
{
    std::string sock = dir_ + "/dbm.sock";
    std::vector<std::string> dst_args = node_args("disk0", {"-incoming", "defer"});
    Engine b(dir_, "b", dst_args);
    add_bitmap(b, "bm0");
    incoming_surviving_failure(b, "unix:" + sock);
    Engine a(dir_, "a", node_args());
    add_bitmap(a, "bm0");
    enable_bitmap_migration(a);
    a.execute("migrate", uri_args("unix:" + sock));
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "failed");
    EXPECT_NE(b.stderr_text().find("Bitmap with the same name ('bm0') already exists on destination"),
              std::string::npos)
        << b.stderr_text();
    a.wait_status({"completed", "failed"});
}

// A load that fails after the bitmaps were defined leaves none of them.
TEST_F(EngineDirtyBitmapTest, FailedLoadRemovesTheBitmapsItCreated)
{
    std::string file = dir_ + "/dbm.mig";
    {
        std::vector<std::string> src_args = node_args("disk0", {"-S"});
        Engine a(dir_, "a", src_args);
        add_bitmap(a, "bm0");
        enable_bitmap_migration(a);
        a.execute("migrate", uri_args("file:" + file));
        ASSERT_EQ(a.wait_status({"completed", "failed"})["status"].asString(), "completed");
    }
    // Cut after the definitions, in the middle of the pages.
    std::string whole = read_file(file);
    ASSERT_NE(whole.find("bm0"), std::string::npos);
    size_t defined = whole.find("bm0");
    std::string cut = whole.substr(0, defined + (whole.size() - defined) / 2);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << cut;
    std::vector<std::string> dst_args = node_args("disk0", {"-incoming", "defer"});
    Engine b(dir_, "b", dst_args);
    add_bitmap(b, "mine");
    incoming_surviving_failure(b, "file:" + file);
    ASSERT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "failed");
    std::map<std::string, Json::Value> left = bitmaps(b, "disk0");
    EXPECT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.count("mine"));
}

// In a postcopy phase the bitmaps' bits go after the switch, while the
// destination's guest already runs.
TEST_F(EngineDirtyBitmapTest, BitsTravelInThePostcopyPhase)
{
    std::string sock = dir_ + "/dbm.sock";
    std::vector<std::string> dst_args = node_args("disk0", {"-incoming", "unix:" + sock});
    Engine b(dir_, "b", dst_args);
    Engine a(dir_, "a", node_args());
    add_bitmap(a, "bm0", 65536);
    for (const char *w : kWrites) {
        a.execute("human-monitor-command", hmp(std::string("yavo-io disk0 \"") + w + "\""));
    }
    std::map<std::string, Json::Value> before = bitmaps(a, "disk0");
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "dirty-bitmaps", "state": true},
                                                                      {"capability": "return-path", "state": true},
                                                                      {"capability": "events", "state": true}]})"));
    // Precopy held back so that the switch comes first.
    a.execute("migrate-set-parameters", parse(R"({"max-bandwidth": 10})"));
    a.execute("migrate", uri_args("unix:" + sock));
    a.execute("migrate-start-postcopy");
    Json::Value info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    std::vector<std::string> seen = a.migration_events();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "postcopy-active"), seen.end());
    Json::Value dst = b.wait_status({"completed", "failed"});
    ASSERT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
    EXPECT_EQ(b.run_state(), "running");
    std::map<std::string, Json::Value> after = bitmaps(b, "disk0");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after["bm0"]["count"], before["bm0"]["count"]);
    EXPECT_TRUE(after["bm0"]["recording"].asBool());
    EXPECT_FALSE(after["bm0"]["busy"].asBool());
}

struct BitsDamage {
    uint64_t data_size;
    bool completes;     // only bitmap migration is cancelled
    const char *error;  // on the destination's standard error
};

// A damaged chunk of bits: a size beyond the limit fails the load, one
// that does not match the granularity only drops the bitmaps.
TEST_F(EngineDirtyBitmapTest, DamagedChunksAreRefused)
{
    std::string file = dir_ + "/dbm.mig";
    {
        std::vector<std::string> src_args = node_args("disk0", {"-S"});
        Engine a(dir_, "a", src_args);
        add_bitmap(a, "bm0", 65536);
        a.execute("human-monitor-command", hmp("yavo-io disk0 \"write 1M 64k\""));
        enable_bitmap_migration(a);
        a.execute("migrate", uri_args("file:" + file));
        ASSERT_EQ(a.wait_status({"completed", "failed"})["status"].asString(), "completed");
    }
    std::string good = read_file(file);
    auto be_str = [](uint64_t v, int n) {
        std::string out;
        for (int i = n - 1; i >= 0; i--) {
            out.push_back((char)(v >> (8 * i)));
        }
        return out;
    };
    // One chunk of 1024 bits covers the 64 MiB node; 128 bytes of data.
    std::string chunk = std::string("\x40", 1) + be_str(0, 8) + be_str(131072, 4) + be_str(128, 8);
    size_t at = good.find(chunk);
    ASSERT_NE(at, std::string::npos);
    const BitsDamage cases[] = {
        {10241, false, "Bitmap migration stream buffer allocation request is too large"},
        {16, true, "Migrated bitmap granularity doesn't match the destination bitmap 'bm0' granularity"},
    };
    for (const BitsDamage &c : cases) {
        SCOPED_TRACE(c.error);
        std::string bad = good;
        bad.replace(at + 13, 8, be_str(c.data_size, 8));
        std::string path = dir_ + "/bad.mig";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        std::vector<std::string> dst_args = node_args("disk0", {"-incoming", "defer"});
        Engine b(dir_, "b", dst_args);
        incoming_surviving_failure(b, "file:" + path);
        Json::Value dst = b.wait_status({"completed", "failed"});
        EXPECT_NE(b.stderr_text().find(c.error), std::string::npos) << b.stderr_text();
        EXPECT_EQ(dst["status"].asString(), c.completes ? "completed" : "failed") << compact(dst);
        EXPECT_TRUE(bitmaps(b, "disk0").empty());
    }
}

struct MappingCase {
    const char *mapping;
    const char *error;  // after "Invalid mapping given for block-bitmap-mapping: "
};

const MappingCase kMappingCases[] = {
    {R"([{"node-name": "disk0", "alias": "1bad", "bitmaps": []}])", "The node alias '1bad' is not well-formed"},
    {R"([{"node-name": "disk0", "alias": "a", "bitmaps": []}, {"node-name": "disk0", "alias": "b", "bitmaps": []}])",
     "The node name 'disk0' is mapped twice"},
    {R"([{"node-name": "d0", "alias": "a", "bitmaps": []}, {"node-name": "d1", "alias": "a", "bitmaps": []}])",
     "The node alias 'a' is used twice"},
    {R"([{"node-name": "disk0", "alias": "a", "bitmaps": [{"name": "x", "alias": "y"}, {"name": "x", "alias": "z"}]}])",
     "The bitmap 'disk0'/'x' is mapped twice"},
    {R"([{"node-name": "disk0", "alias": "a", "bitmaps": [{"name": "x", "alias": "y"}, {"name": "w", "alias": "y"}]}])",
     "The bitmap alias 'a'/'y' is used twice"},
    {R"([{"node-name": "a-node-name-that-is-far-too-long-for-it", "alias": "a", "bitmaps": []}])",
     "The node name 'a-node-name-that-is-far-too-long-for-it' is longer than 31 bytes"},
};

// Renamed on the way: node disk0 travels as "d" and lands on node "other";
// bitmap "bm0" travels as "b" and lands as "renamed"; "skip" stays home.
TEST_F(EngineDirtyBitmapTest, MappingRenamesNodesAndBitmaps)
{
    Engine a(dir_, "a", node_args());
    for (const MappingCase &c : kMappingCases) {
        Json::Value p;
        p["block-bitmap-mapping"] = parse(c.mapping);
        EXPECT_EQ(a.refused("migrate-set-parameters", p),
                  std::string("Invalid mapping given for block-bitmap-mapping: ") + c.error);
    }
    std::string sock = dir_ + "/dbm.sock";
    std::vector<std::string> dst_args = node_args("other", {"-incoming", "defer"});
    Engine b(dir_, "b", dst_args);
    Json::Value dp;
    dp["block-bitmap-mapping"] = parse(R"([{"node-name": "other", "alias": "d",
                                            "bitmaps": [{"name": "renamed", "alias": "b"}]}])");
    b.execute("migrate-set-parameters", dp);
    b.execute("migrate-incoming", uri_args("unix:" + sock));
    add_bitmap(a, "bm0");
    add_bitmap(a, "skip");
    a.execute("human-monitor-command", hmp("yavo-io disk0 \"write 1M 128k\""));
    Json::Value sp;
    sp["block-bitmap-mapping"] = parse(R"([{"node-name": "disk0", "alias": "d",
                                            "bitmaps": [{"name": "bm0", "alias": "b"}]}])");
    a.execute("migrate-set-parameters", sp);
    enable_bitmap_migration(a);
    a.execute("migrate", uri_args("unix:" + sock));
    ASSERT_EQ(a.wait_status({"completed", "failed"})["status"].asString(), "completed");
    ASSERT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed") << b.stderr_text();
    std::map<std::string, Json::Value> got = bitmaps(b, "other");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got["renamed"]["count"], bitmaps(a, "disk0")["bm0"]["count"]);
}

}  // namespace

namespace {

// A destination written for the test: it takes the stream on a Unix socket
// and answers on the same connection as a destination with postcopy would.
class PeerDestination {
public:
    explicit PeerDestination(const std::string &path) : path_(path)
    {
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
        EXPECT_EQ(bind(lfd_, (struct sockaddr *)&sa, sizeof(sa)), 0);
        EXPECT_EQ(listen(lfd_, 1), 0);
    }

    ~PeerDestination()
    {
        if (drain_.joinable()) {
            drain_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
        if (pfd_ >= 0) {
            close(pfd_);
        }
        close(lfd_);
    }

    // The postcopy preempt channel: the second connection.
    void accept_preempt()
    {
        pfd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(pfd_, 0);
    }

    // Exactly N bytes of the preempt channel.
    std::string read_preempt(size_t n)
    {
        std::string out;
        while (out.size() < n) {
            char buf[8192];
            ssize_t k = read(pfd_, buf, std::min(sizeof(buf), n - out.size()));
            if (k <= 0) {
                ADD_FAILURE() << "preempt channel ended";
                break;
            }
            out.append(buf, (size_t)k);
        }
        return out;
    }

    void accept_source()
    {
        fd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }

    // Reads the stream until PATTERN has arrived; where it starts.
    size_t read_until(const std::string &pattern)
    {
        for (;;) {
            size_t at = got_.find(pattern, scanned_);
            if (at != std::string::npos) {
                scanned_ = at + pattern.size();
                return at;
            }
            scanned_ = got_.size() > pattern.size() ? got_.size() - pattern.size() : 0;
            char buf[65536];
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0) {
                ADD_FAILURE() << "stream ended before the expected bytes";
                return std::string::npos;
            }
            got_.append(buf, (size_t)n);
        }
    }

    // One return-path message.
    void send(uint16_t type, const std::string &payload)
    {
        std::string m;
        m.push_back((char)(type >> 8));
        m.push_back((char)type);
        m.push_back((char)(payload.size() >> 8));
        m.push_back((char)payload.size());
        m += payload;
        raw(m);
    }

    void raw(const std::string &bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

    // Reads the rest of the stream on a thread of its own.
    void drain()
    {
        drain_ = std::thread([this] {
            char buf[65536];
            while (read(fd_, buf, sizeof(buf)) > 0) {
            }
        });
    }

    // The rest of the preempt channel, once the source has closed it.
    std::string rest_of_preempt()
    {
        std::string out;
        char buf[8192];
        ssize_t k;
        while ((k = read(pfd_, buf, sizeof(buf))) > 0) {
            out.append(buf, (size_t)k);
        }
        return out;
    }

    const std::string &got() const { return got_; }

private:
    std::string path_;
    int lfd_ = -1, fd_ = -1, pfd_ = -1;
    std::string got_;
    size_t scanned_ = 0;
    std::thread drain_;
};

std::string be(uint64_t v, int n)
{
    std::string s;
    for (int i = n - 1; i >= 0; i--) {
        s.push_back((char)(v >> (8 * i)));
    }
    return s;
}

std::string command(uint16_t cmd, const std::string &payload)
{
    return std::string(1, '\x08') + be(cmd, 2) + be(payload.size(), 2) + payload;
}

const uint16_t kRpShut = 1, kRpPong = 2, kRpReqPagesId = 3, kRpReqPages = 4, kRpRecvBitmap = 5, kRpResumeAck = 6;

class EnginePostcopySourceTest : public EnginePairTest {
protected:
    // A running source with RAM postcopy, its precopy held back by a tiny
    // bandwidth so that the switch comes before precopy could end; with
    // SLOW its postcopy too, so that it is still sending when the test acts.
    // (The slowed stream needs seconds per 3 MiB of pattern; the patterns of
    // those tests are long enough that it is still sending when they act.)
    void start(Engine &a, PeerDestination &peer, const std::string &sock, bool slow = false, bool drain = true,
               bool gate = false)
    {
        a.execute("migrate-set-capabilities",
                  parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true}]})"));
        if (gate) {
            a.execute("migrate-set-capabilities",
                      parse(R"({"capabilities": [{"capability": "pause-before-switchover", "state": true}]})"));
        }
        a.execute("migrate-set-parameters", parse(R"({"max-bandwidth": 10})"));
        if (slow) {
            a.execute("migrate-set-parameters", parse(R"({"max-postcopy-bandwidth": 10})"));
        }
        EXPECT_EQ(a.refused("migrate-start-postcopy"), "Postcopy must be started after migration has been started");
        a.execute("migrate", uri_args("unix:" + sock));
        a.execute("migrate-start-postcopy");
        peer.accept_source();
        if (gate) {
            // Stopped before the switch until migrate-continue.
            a.wait_status({"pre-switchover"});
            EXPECT_EQ(a.run_state(), "finish-migrate");
            a.execute("migrate-continue", parse(R"({"state": "pre-switchover"})"));
        }
        // The package ends with the ping that asks whether it was loaded.
        size_t listen = peer.read_until(command(4, ""));
        size_t ping = peer.read_until(command(2, be(0x42, 4)));
        size_t run = peer.read_until(command(5, ""));
        EXPECT_LT(listen, ping);
        EXPECT_LT(ping, run);
        // Discards of the pages still dirty went before the package.
        size_t discard = peer.got().find(std::string(1, '\x08') + be(6, 2));
        EXPECT_LT(discard, listen);
        Json::Value info = a.wait_status({"postcopy-device"});
        EXPECT_EQ(a.refused("migrate_cancel"), "Postcopy migration in progress, cannot cancel.");
        EXPECT_EQ(a.run_state(), "finish-migrate");
        run_at_ = run;
        peer.send(kRpPong, be(0x42, 4));
        if (drain) {
            peer.drain();
            a.wait_status({"postcopy-active"});
        }
    }

    size_t run_at_ = 0;
};

// release-ram: at the switch the RAM already sent is given back to the host,
// and so is each page sent in postcopy once it went out. This host refuses
// to discard guest memory: each refusal is reported and the migration goes
// on to completion with the guest's RAM intact.
TEST_F(EnginePostcopySourceTest, ReleaseRamTriesToGiveSentPagesBack)
{
    std::string sock = dir_ + "/peer.sock";
    PeerDestination peer(sock);
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "release-ram", "state": true}]})"));
    start(a, peer, sock);
    peer.send(kRpShut, be(0, 4));
    Json::Value info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    std::string err = a.stderr_text();
    EXPECT_NE(err.find("ram_block_discard_shared_range: MADVISE not available ram:"), std::string::npos) << err;
    EXPECT_NE(err.find("migrate: madvise DONTNEED failed"), std::string::npos) << err;
    // Nothing was lost: the pattern is still in the source's RAM.
    EXPECT_TRUE(guest_blob(a, "a.ram") == blob_);
}

TEST_F(EnginePostcopySourceTest, PagesGoOnRequestAndTheMigrationCompletes)
{
    std::string sock = dir_ + "/peer.sock";
    PeerDestination peer(sock);
    std::vector<std::string> args = source_args(false);
    args.insert(args.end(), {"-blockdev", "driver=null-co,node-name=disk0,size=67108864"});
    Engine a(dir_, "a", args);
    // A block dirty bitmap's contents travel in the postcopy phase.
    add_bitmap(a, "bm0", 65536);
    Json::Value hmp;
    hmp["command-line"] = "yavo-io disk0 \"write 1M 64k\"";
    a.execute("human-monitor-command", hmp);
    enable_bitmap_migration(a);
    start(a, peer, sock, false, false, true);
    // The definition at setup: start flags, node and bitmap names,
    // granularity, enabled.
    EXPECT_NE(peer.got().find(std::string("\x1c\x05" "disk0" "\x03" "bm0", 11) + be(65536, 4) + std::string("\x01", 1)),
              std::string::npos);
    // Its bits after the switch: one chunk of 1024 bits over the whole node.
    size_t bits = peer.read_until(std::string("\x40", 1) + be(0, 8) + be(131072, 4) + be(128, 8));
    EXPECT_GT(bits, run_at_);
    EXPECT_EQ(peer.got()[bits + 21 + 2], 1);  // bit 16: the write at 1 MiB
    peer.drain();
    a.wait_status({"postcopy-active"});
    // Two pages of the pattern, the second request naming no block.
    peer.send(kRpReqPagesId, be(kBlobAddr + 8 * 4096, 8) + be(4096, 4) + std::string("\x03ram", 4));
    peer.send(kRpReqPages, be(kBlobAddr + 64 * 4096, 8) + be(8192, 4));
    peer.send(kRpShut, be(0, 4));
    Json::Value info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    EXPECT_EQ(info["ram"]["postcopy-requests"].asInt64(), 2);
    EXPECT_EQ(a.run_state(), "postmigrate");
}

struct BadRequest {
    uint16_t type;
    std::string payload;
    const char *error;
};

// A request the source cannot serve breaks the postcopy channel: the
// migration pauses (the guest runs on the destination) instead of failing.
TEST_F(EnginePostcopySourceTest, BadRequestsPauseTheMigration)
{
    make_blob(24 << 20);
    const BadRequest cases[] = {
        {kRpReqPagesId, be(0, 8) + be(4096, 4) + std::string("\x06nosuch", 7), "MIG_RP_MSG_REQ_PAGES has no block 'nosuch'"},
        {kRpReqPages, be(0, 8) + be(4096, 4), "MIG_RP_MSG_REQ_PAGES has no previous block"},
        {kRpReqPagesId, be(64ull << 20, 8) + be(4096, 4) + std::string("\x03ram", 4),
         "MIG_RP_MSG_REQ_PAGES request overrun, start=4000000 len=1000 blocklen=4000000"},
        {kRpReqPagesId, be(100, 8) + be(4096, 4) + std::string("\x03ram", 4),
         "MIG_RP_MSG_REQ_PAGES: Misaligned page request, start:64 len: 4096"},
    };
    for (const BadRequest &c : cases) {
        SCOPED_TRACE(c.error);
        std::string sock = dir_ + "/peer.sock";
        unlink(sock.c_str());
        PeerDestination peer(sock);
        Engine a(dir_, "a", source_args(false));
        start(a, peer, sock, true);
        peer.send(c.type, c.payload);
        Json::Value info = a.wait_status({"postcopy-paused"});
        EXPECT_EQ(info["error-desc"].asString(), c.error);
        EXPECT_NE(a.stderr_text().find("Detected IO failure for postcopy. Migration paused."), std::string::npos);
    }
}

TEST_F(EnginePostcopySourceTest, PausedMigrationResumesOnANewChannel)
{
    make_blob(24 << 20);
    std::string sock = dir_ + "/peer.sock";
    PeerDestination peer(sock);
    Engine a(dir_, "a", source_args(false));
    EXPECT_EQ(a.refused("migrate-pause"),
              "migrate-pause is currently only supported during postcopy-active or postcopy-recover state");
    start(a, peer, sock, true);
    a.execute("migrate-pause");
    Json::Value info = a.wait_status({"postcopy-paused"});
    EXPECT_EQ(info["error-desc"].asString(), "Postcopy migration is paused by the user");
    EXPECT_EQ(a.refused("migrate_cancel"), "Postcopy migration in progress, cannot cancel.");
    EXPECT_EQ(a.refused("migrate", uri_args("unix:" + sock)), "There's a migration process in progress");
    Json::Value resume = uri_args("unix:" + dir_ + "/nobody.sock");
    resume["resume"] = true;
    EXPECT_NE(a.refused("migrate", resume), "");
    EXPECT_EQ(a.execute("query-migrate")["status"].asString(), "postcopy-paused");

    std::string sock2 = dir_ + "/peer2.sock";
    PeerDestination peer2(sock2);
    resume["uri"] = "unix:" + sock2;
    a.execute("migrate", resume);
    peer2.accept_source();
    // The source asks which pages arrived; all but eight of them did.
    peer2.read_until(command(10, std::string("\x03ram", 4)));
    EXPECT_EQ(a.execute("query-migrate")["status"].asString(), "postcopy-recover");
    std::string bitmap(2048, '\xff');
    bitmap[kBlobAddr / 4096 / 8] = 0;
    peer2.send(kRpRecvBitmap, std::string("\x03ram", 4));
    peer2.raw(be(2048, 8) + bitmap + be(0x0123456789ABCDEFull, 8));
    peer2.read_until(command(9, ""));
    peer2.send(kRpResumeAck, be(1, 4));
    a.execute("migrate-set-parameters", parse(R"({"max-postcopy-bandwidth": 0})"));
    peer2.send(kRpShut, be(0, 4));
    peer2.drain();
    info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    EXPECT_EQ(a.run_state(), "postmigrate");
}

// With postcopy-preempt a requested page goes at once on a channel of its
// own, ahead of everything the main stream still has to send.
TEST_F(EnginePostcopySourceTest, PreemptChannelCarriesRequestedPages)
{
    // A pattern long enough that the slowed main stream is far from its end
    // when the request comes.
    make_blob(24 << 20);
    const size_t last = blob_.size() / 4096 - 2;
    std::string sock = dir_ + "/peer.sock";
    PeerDestination peer(sock);
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true},
                                         {"capability": "postcopy-preempt", "state": true}]})"));
    a.execute("migrate-set-parameters", parse(R"({"max-bandwidth": 10, "max-postcopy-bandwidth": 10})"));
    EXPECT_EQ(a.refused("migrate", uri_args("file:" + dir_ + "/x")), "Migration requires multi-channel URIs (e.g. tcp)");
    a.execute("migrate", uri_args("unix:" + sock));
    a.execute("migrate-start-postcopy");
    peer.accept_source();
    // The first ping is answered: the destination reads the main stream.
    peer.read_until(command(2, be(1, 4)));
    peer.send(kRpPong, be(1, 4));
    peer.accept_preempt();
    peer.read_until(command(2, be(0x42, 4)));
    peer.send(kRpPong, be(0x42, 4));
    peer.drain();
    a.wait_status({"postcopy-active"});
    const uint64_t pages[] = {kBlobAddr + last * 4096, kBlobAddr + (last + 1) * 4096};
    peer.send(kRpReqPagesId, be(pages[0], 8) + be(8192, 4) + std::string("\x03ram", 4));
    // The first names its block, the second continues it.
    std::string got = peer.read_preempt(8 + 4 + 4096 + 8 + 4096);
    EXPECT_EQ(got.substr(0, 8), be(pages[0] | 0x08, 8));
    EXPECT_EQ(got.substr(8, 4), std::string("\x03ram", 4));
    EXPECT_TRUE(got.compare(12, 4096, blob_, last * 4096, 4096) == 0);
    EXPECT_EQ(got.substr(12 + 4096, 8), be(pages[1] | 0x08 | 0x20, 8));
    EXPECT_TRUE(got.compare(20 + 4096, 4096, blob_, (last + 1) * 4096, 4096) == 0);
    // A page already sent is not sent again.
    peer.send(kRpReqPages, be(pages[1], 8) + be(4096, 4));
    a.execute("migrate-set-parameters", parse(R"({"max-postcopy-bandwidth": 0})"));
    peer.send(kRpShut, be(0, 4));
    Json::Value info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    EXPECT_EQ(info["ram"]["postcopy-requests"].asInt64(), 2);
    // At the end the preempt channel carries only the end marker.
    EXPECT_EQ(peer.rest_of_preempt(), be(0x10, 8));
}

}  // namespace

namespace {

// Two engines over one qcow2 image: the image belongs to one of them at a
// time. The destination opens it inactive, the source gives it up at the
// switchover, and takes it back when the migration does not complete.
class EngineActivationTest : public EnginePairTest {
protected:
    std::string image_;

    void SetUp() override
    {
        EnginePairTest::SetUp();
        image_ = dir_ + "/shared.qcow2";
        int fd = open(image_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // The image is made as users make one: by an engine.
        Engine c(dir_, "create", {"-m", "0", "-S"});
        Json::Value file = parse(R"({"driver": "file", "node-name": "new-file"})");
        file["filename"] = image_;
        c.execute("blockdev-add", file);
        c.execute("blockdev-create", parse(R"({"job-id": "mk", "options": {"driver": "qcow2", "file": "new-file",
                                                "size": 8388608}})"));
        for (;;) {
            Json::Value jobs = c.execute("query-jobs");
            ASSERT_EQ(jobs.size(), 1u);
            if (jobs[0]["status"].asString() == "concluded") {
                EXPECT_FALSE(jobs[0].isMember("error")) << compact(jobs);
                break;
            }
            usleep(5000);
        }
        c.execute("job-dismiss", parse(R"({"id": "mk"})"));
        c.execute("blockdev-del", parse(R"({"node-name": "new-file"})"));
    }

    std::vector<std::string> disk_args() const
    {
        return {"-m", "0", "-blockdev", "driver=qcow2,node-name=disk0,file.driver=file,file.filename=" + image_};
    }

    // The output of one yavo-io line on the node.
    static std::string io(Engine &e, const std::string &line)
    {
        Json::Value a;
        a["command-line"] = "yavo-io disk0 \"" + line + "\"";
        return e.execute("human-monitor-command", a).asString();
    }

    static bool refused(const std::string &out) { return out.find("Operation not permitted") != std::string::npos; }

    // Whether query-named-block-nodes shows the qcow2 node active.
    static bool active(Engine &e)
    {
        for (const Json::Value &n : e.execute("query-named-block-nodes")) {
            if (n["node-name"].asString() == "disk0") {
                return n["active"].asBool();
            }
        }
        ADD_FAILURE() << "no node disk0";
        return false;
    }
};

TEST_F(EngineActivationTest, MigrationHandsTheImageOver)
{
    std::string sock = dir_ + "/mig.sock";
    std::vector<std::string> dst = disk_args();
    dst.insert(dst.end(), {"-incoming", "unix:" + sock});
    Engine b(dir_, "b", dst);
    // Until the source hands the image over the destination does not write.
    EXPECT_FALSE(active(b));
    EXPECT_TRUE(refused(io(b, "write -P 0x44 0 4k")));
    Engine a(dir_, "a", disk_args());
    // Written after the destination read the image's tables: it must read
    // them again when it takes the image over.
    std::string out = io(a, "write -P 0x11 0 64k");
    EXPECT_FALSE(refused(out)) << out;
    a.execute("migrate", uri_args("unix:" + sock));
    EXPECT_EQ(a.wait_status({"completed", "failed"})["status"].asString(), "completed") << a.stderr_text();
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed") << b.stderr_text();
    EXPECT_EQ(b.run_state(), "running");
    // The source gave the image up.
    EXPECT_FALSE(active(a));
    EXPECT_TRUE(active(b));
    EXPECT_TRUE(refused(io(a, "write -P 0x22 64k 4k")));
    // The destination owns it now.
    out = io(b, "read -P 0x11 0 64k");
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
    out = io(b, "write -P 0x33 1M 64k");
    EXPECT_FALSE(refused(out)) << out;
    out = io(b, "read -P 0x33 1M 64k");
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
}

// A destination started paused takes the image over at cont.
TEST_F(EngineActivationTest, PausedDestinationTakesTheImageAtCont)
{
    std::string sock = dir_ + "/mig.sock";
    std::vector<std::string> dst = disk_args();
    dst.insert(dst.end(), {"-S", "-incoming", "unix:" + sock});
    Engine b(dir_, "b", dst);
    Engine a(dir_, "a", disk_args());
    a.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "late-block-activate", "state": true}]})"));
    a.execute("migrate", uri_args("unix:" + sock));
    EXPECT_EQ(b.wait_status({"completed", "failed"})["status"].asString(), "completed") << b.stderr_text();
    EXPECT_EQ(b.run_state(), "paused");
    EXPECT_TRUE(refused(io(b, "write -P 0x33 0 4k")));
    b.execute("cont");
    EXPECT_EQ(b.run_state(), "running");
    std::string out = io(b, "write -P 0x33 0 4k");
    EXPECT_FALSE(refused(out)) << out;
}

// The source waits for the destination's verdict after it gave the image
// up; a cancel there gives the image back and the guest runs on.
TEST_F(EngineActivationTest, CancelledMigrationLeavesTheSourceWritable)
{
    std::string sock = dir_ + "/mig.sock";
    // A destination that reads the stream and never answers.
    int lfd = listen_unix(sock);
    std::thread reader([lfd] {
        int fd = accept(lfd, nullptr, nullptr);
        char buf[65536];
        while (fd >= 0 && read(fd, buf, sizeof(buf)) > 0) {
        }
        if (fd >= 0) {
            close(fd);
        }
    });
    Engine a(dir_, "a", disk_args());
    a.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "return-path", "state": true}]})"));
    a.execute("migrate", uri_args("unix:" + sock));
    EXPECT_EQ(a.wait_status({"device"})["status"].asString(), "device");
    EXPECT_TRUE(refused(io(a, "write -P 0x55 0 4k")));
    a.execute("migrate_cancel");
    EXPECT_EQ(a.wait_status({"cancelled", "failed"})["status"].asString(), "cancelled") << a.stderr_text();
    reader.join();
    close(lfd);
    EXPECT_EQ(a.run_state(), "running");
    std::string out = io(a, "write -P 0x55 0 4k");
    EXPECT_FALSE(refused(out)) << out;
    out = io(a, "read -P 0x55 0 4k");
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
}

}  // namespace

namespace {

// With x-preempt-pre-7-2 (engines before 7.2) the preempt channel connects
// when the migration starts, not at the switch, and is shut down after its
// end marker.
TEST_F(EnginePostcopySourceTest, OldPreemptChannelConnectsAtTheStart)
{
    std::string sock = dir_ + "/peer.sock";
    PeerDestination peer(sock);
    std::vector<std::string> args = source_args(false);
    args.insert(args.end(), {"-global", "migration.x-preempt-pre-7-2=on"});
    Engine a(dir_, "a", args);
    a.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true},
                                         {"capability": "postcopy-preempt", "state": true}]})"));
    a.execute("migrate-set-parameters", parse(R"({"max-bandwidth": 10})"));
    a.execute("migrate", uri_args("unix:" + sock));
    peer.accept_source();
    // Before the switch is asked for.
    peer.accept_preempt();
    a.execute("migrate-start-postcopy");
    peer.read_until(command(2, be(0x42, 4)));
    peer.send(kRpPong, be(0x42, 4));
    peer.drain();
    peer.send(kRpShut, be(0, 4));
    Json::Value info = a.wait_status({"completed", "failed"});
    ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
    // Nothing was requested: the end marker, then the source shut it down.
    EXPECT_EQ(peer.rest_of_preempt(), be(0x10, 8));
}

}  // namespace

namespace {

// A live device-state save of a stopped guest hands the images over too.
TEST_F(EngineActivationTest, DeviceStateSaveOfAStoppedGuestGivesTheImageUp)
{
    std::vector<std::string> args = disk_args();
    args.push_back("-S");
    Engine a(dir_, "a", args);
    Json::Value save;
    save["filename"] = dir_ + "/dev.state";
    save["live"] = false;
    a.execute("xen-save-devices-state", save);
    EXPECT_TRUE(active(a));
    save["live"] = true;
    a.execute("xen-save-devices-state", save);
    EXPECT_FALSE(active(a));
    EXPECT_TRUE(refused(io(a, "write -P 0x11 0 4k")));
}

}  // namespace
