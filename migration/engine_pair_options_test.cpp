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

// Drives migration through engine commands and checks refusal texts, states, events and the guest
// RAM that arrives. Two tables feed capability and parameter records to a single engine, so an
// accepted row leaves settings behind for the rows after it. The other tests mostly start a
// destination first, because it must be listening, then configure a source, migrate and compare
// the destination's RAM with blob_. Failure tests check that the source goes back to running.
// Capabilities and parameters are set before the migrate command, since they shape the stream from
// its start.
struct CapsCase {
    const char *caps;   // the "capabilities" list
    const char *error;  // "" when accepted
};

// The order of the rows matters. Refused rows change nothing, so they all start from the initial
// state with every capability off. The two accepted rows at the end turn multifd on and then off
// again, and leave switchover-ack and return-path on; the checks after the loop depend on that.
const CapsCase kCapsCases[] = {
    {R"([])", ""},
    {R"([{"capability": "x-colo", "state": true}])", "YAVO compiled without replication module can't enable COLO"},
    // This host's kernel write-protects anonymous memory: what is refused is
    // a partner that the snapshot cannot go with, the first in a fixed order.
    {R"([{"capability": "background-snapshot", "state": true}, {"capability": "return-path", "state": true}])",
     "Background-snapshot is not compatible with return-path"},
    {R"([{"capability": "xbzrle", "state": true}, {"capability": "background-snapshot", "state": true},
        {"capability": "multifd", "state": true}])",
     "Background-snapshot is not compatible with multifd"},
    {R"([{"capability": "background-snapshot", "state": true}, {"capability": "zero-copy-send", "state": true}])",
     "Background-snapshot is not compatible with zero-copy-send"},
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

// params is the whole argument object and is sent as it stands, while the caps of a CapsCase are
// first wrapped in a "capabilities" member.
struct ParamCase {
    const char *params;
    const char *error;  // "" when accepted
};

// Most refused values lie just past a limit, such as 0 and 101 for a range of 1 to 100. For the
// cache size, 6000 is no power of two, and 2048 is one but smaller than a page. max-cpu-throttle
// 10 fails because cpu-throttle-initial is still at its default 20. The accepted rows come last,
// so every refusal is tested against the defaults.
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

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class EngineOptionsTest : public EnginePairTest {};

// Runs the capability table on one engine, then asks for postcopy commands in states where each
// must be refused.
TEST_F(EngineOptionsTest, CapabilitiesChecksAndQuery)
{
    Engine a(dir_, "a", {});
    Json::Value caps = a.execute("query-migrate-capabilities");
    // Fatal on a mismatch, because the checks below pick capabilities by their position in this
    // list.
    ASSERT_EQ(caps.size(), 21u);
    EXPECT_EQ(caps[0]["capability"].asString(), "xbzrle");
    EXPECT_EQ(caps[20]["capability"].asString(), "mapped-ram");
    // Everything must start out off, or a table row could be refused for a conflict it doesn't
    // name.
    for (const Json::Value &c : caps) {
        EXPECT_FALSE(c["state"].asBool()) << c["capability"].asString();
    }
    for (const CapsCase &c : kCapsCases) {
        SCOPED_TRACE(c.caps);
        // Taken anew for each row, since accepted rows change the state. Comparing the whole reply
        // shows that a refused list is dropped entirely, even when some of its entries would be
        // valid alone.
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
    // Positions in the query reply: 9 is multifd, and 7 and 18 are the two capabilities that the
    // last row turned on.
    EXPECT_FALSE(caps[9]["state"].asBool());
    EXPECT_TRUE(caps[7]["state"].asBool());
    EXPECT_TRUE(caps[18]["state"].asBool());
    // The missing capability is reported first. Once postcopy-ram is on, the same command is
    // refused for the next reason, that no migration has started.
    EXPECT_EQ(a.refused("migrate-start-postcopy"),
              "Enable postcopy with migrate_set_capability before the start of migration");
    // Postcopy can be asked for on a source.
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true}]})"));
    EXPECT_EQ(a.refused("migrate-start-postcopy"), "Postcopy must be started after migration has been started");
    // This command and the next belong to an interrupted postcopy, so an idle source refuses both.
    // The made-up socket path doesn't matter: the expected text is about the state, not the
    // address.
    EXPECT_EQ(a.refused("migrate-pause"),
              "migrate-pause is currently only supported during postcopy-active or postcopy-recover state");
    EXPECT_EQ(a.refused("migrate-recover", uri_args("unix:/nowhere")),
              "Migrate recover can only be run when postcopy is paused.");
}

// A destination takes postcopy-ram where the kernel reports missing-page
// faults (this host's does).
TEST_F(EngineOptionsTest, DestinationTakesPostcopyButNotLateMultifd)
{
    // With "defer" the destination waits for migrate-incoming, which leaves time to set
    // capabilities before it listens.
    Engine b(dir_, "b", {"-incoming", "defer"});
    b.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true}]})"));
    b.execute("migrate-incoming", uri_args("unix:" + dir_ + "/late.sock"));
    // The same capability is accepted on a deferred destination in the multifd test; here it is
    // the migrate-incoming call above that makes it too late.
    EXPECT_EQ(b.refused("migrate-set-capabilities",
                        parse(R"({"capabilities": [{"capability": "multifd", "state": true}]})")),
              "Multifd must be set before incoming starts");
}

// Checks the defaults first, because the refused rows of the table and the values expected at the
// end both build on them.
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
    // 128 MiB, that is 128 * 1048576.
    EXPECT_EQ(p["max-bandwidth"].asUInt64(), 134217728u);
    EXPECT_EQ(p["avail-switchover-bandwidth"].asUInt64(), 0u);
    EXPECT_EQ(p["downtime-limit"].asUInt64(), 300u);
    EXPECT_EQ(p["x-checkpoint-delay"].asUInt(), 20000u);
    EXPECT_EQ(p["multifd-channels"].asUInt(), 2u);
    // 64 MiB; the events test finds the same size in the cache statistics of a source that never
    // set it.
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
    // 1 MiB, the smallest value that the refusal text for this option allows.
    EXPECT_EQ(p["x-rdma-chunk-size"].asUInt64(), 1048576u);
    // An unset mapping is left out of the reply altogether, which differs from the empty list it
    // shows at the end of this test.
    EXPECT_FALSE(p.isMember("block-bitmap-mapping"));

    for (const ParamCase &c : kParamCases) {
        SCOPED_TRACE(c.params);
        // Compares complete replies, so a record with one bad member must leave its good members
        // unapplied too.
        Json::Value before = a.execute("query-migrate-parameters");
        if (*c.error) {
            EXPECT_EQ(a.refused("migrate-set-parameters", parse(c.params)), c.error);
            EXPECT_EQ(a.execute("query-migrate-parameters"), before);
        } else {
            a.execute("migrate-set-parameters", parse(c.params));
        }
    }
    p = a.execute("query-migrate-parameters");
    // From here on the values come from the two accepted rows at the end of the table.
    EXPECT_EQ(p["xbzrle-cache-size"].asUInt64(), 4096u);
    EXPECT_EQ(p["max-bandwidth"].asUInt64(), 1000000u);
    // Still the default: the 5 in the table was valid, but it shared a record with a refused
    // announce-step.
    EXPECT_EQ(p["downtime-limit"].asUInt64(), 300u);
    EXPECT_TRUE(p["cpu-throttle-tailslow"].asBool());
    // The accepted row passed null here, which reads back as an empty string.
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
    // Deferred so that the events capability is on before listening begins; otherwise the first
    // state change, "setup", could pass without an event.
    Engine b(dir_, "b", {"-incoming", "defer"});
    b.execute("migrate-set-capabilities", events);
    b.execute("migrate-incoming", uri_args("unix:" + sock));
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate-set-capabilities",
              parse(R"({"capabilities": [{"capability": "events", "state": true},
                                         {"capability": "xbzrle", "state": true}]})"));
    a.execute("migrate", uri_args("unix:" + sock));
    std::vector<std::string> src;
    // Stops at either final state, so a failed migration ends the loop and shows up in the
    // comparison below instead of waiting for an event that never comes.
    while (src.empty() || (src.back() != "completed" && src.back() != "failed")) {
        src.push_back(a.next_event("MIGRATION")["data"]["status"].asString());
    }
    // Compares the full sequence, so a missing, repeated or misplaced state fails the test.
    EXPECT_EQ(src, (std::vector<std::string>{"setup", "active", "device", "completed"}));
    // Passes are reported while the source is still active, thus before the "completed" event read
    // above; next_event has to return an event that the loop went past.
    Json::Value pass = a.next_event("MIGRATION_PASS");
    EXPECT_GE(pass["data"]["pass"].asInt64(), 2);
    EXPECT_EQ(a.run_state(), "postmigrate");
    Json::Value info = a.execute("query-migrate");
    // The default cache size, 64 << 20 = 67108864 bytes. The member also shows that XBZRLE was in
    // use for this migration.
    EXPECT_EQ(info["xbzrle-cache"]["cache-size"].asUInt64(), 64u << 20) << compact(info);

    std::vector<std::string> dst;
    while (dst.empty() || (dst.back() != "completed" && dst.back() != "failed")) {
        dst.push_back(b.next_event("MIGRATION")["data"]["status"].asString());
    }
    // The destination has no "device" state, unlike the source.
    EXPECT_EQ(dst, (std::vector<std::string>{"setup", "active", "completed"}));
    EXPECT_EQ(b.run_state(), "running");
    // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both RAM images on a mismatch.
    EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
}

}  // namespace

namespace {

class EngineReturnPathTest : public EnginePairTest {
protected:
    // Arguments for migrate-set-capabilities. The tests here give them to the source alone; the
    // destination needs no setting to answer on the return path.
    static Json::Value return_path()
    {
        return parse(R"({"capabilities": [{"capability": "return-path", "state": true}]})");
    }
};

TEST_F(EngineReturnPathTest, SourceCompletesOnTheDestinationsVerdict)
{
    std::string sock = dir_ + "/mig.sock";
    // Given an address on the command line, the destination listens from its start and needs no
    // migrate-incoming.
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
    // The RAM size given here differs from the source's, which is what makes the destination
    // refuse the stream.
    Engine b(dir_, "b", {"-m", "128", "-incoming", "unix:" + sock});
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate-set-capabilities", return_path());
    a.execute("migrate", uri_args("unix:" + sock));
    Json::Value info = a.wait_status({"completed", "failed"});
    EXPECT_EQ(info["status"].asString(), "failed") << compact(info);
    // Checks just that some reason is given; its wording isn't fixed here.
    EXPECT_FALSE(info["error-desc"].asString().empty());
    // The failed migration must hand the guest back: the source runs on rather than staying
    // stopped or in "postmigrate".
    EXPECT_EQ(a.run_state(), "running");
    // Waiting for the exit first also means that the error text is complete when it is read below.
    EXPECT_EQ(b.wait_exit(), 1);
    EXPECT_NE(b.stderr_text().find("load of migration failed"), std::string::npos) << b.stderr_text();
}

}  // namespace

namespace {

// One migration of the multifd test. name labels failures, compression and channels go to both
// sides as parameters, and tcp picks the transport.
struct MultifdCase {
    const char *name;
    const char *compression;
    bool tcp;
    int channels;
    bool zero_copy;  // the zero-copy-send capability on the source
};

// Covers channel counts from 1 to 4, both transports, and raw as well as compressed pages. Zero
// copy appears with TCP alone, because a UNIX socket refuses it, as a later test shows.
const MultifdCase kMultifdCases[] = {
    {"raw pages over unix", "none", false, 4, false},
    {"zlib over unix", "zlib", false, 2, false},
    {"raw pages over tcp", "none", true, 3, false},
    {"zlib over tcp", "zlib", true, 1, false},
    // Pages leave guest memory without a copy (loopback may copy anyway);
    // compressed data, in buffers the channel reuses, is copied.
    {"raw pages over tcp without copying", "none", true, 3, true},
    {"zlib over tcp with zero copy asked", "zlib", true, 2, true},
};

class EngineMultifdTest : public EnginePairTest {};

// Both sides turn multifd on; the destination listens first and reports
// its address (an ephemeral TCP port is read back from query-migrate).
TEST_F(EngineMultifdTest, ChannelsCarryTheRam)
{
    // Half of the pattern compresses well.
    for (size_t i = 0; i < blob_.size() / 2; i++) {
        // The text has 14 characters including its last space, so the index runs from 0 to 13 and
        // never reaches the terminator.
        blob_[i] = "multifd pages "[i % 14];
    }
    // The source loads its RAM from this file, so it must match the changed blob_ that the
    // destination is compared with. The temporary stream is closed at the end of the statement,
    // before any engine starts.
    std::ofstream(blob_path_, std::ios::binary | std::ios::trunc) << blob_;
    // Each case gets a fresh pair of engines. They are destroyed at the end of the round, so the
    // next one can use the same names and socket path.
    for (const MultifdCase &c : kMultifdCases) {
        SCOPED_TRACE(c.name);
        Json::Value caps = parse(R"({"capabilities": [{"capability": "multifd", "state": true}]})");
        Json::Value params;
        params["multifd-channels"] = c.channels;
        params["multifd-compression"] = c.compression;
        // Port 0 lets the kernel choose a free port, so parallel test runs don't collide.
        std::string listen = c.tcp ? "tcp:127.0.0.1:0" : "unix:" + dir_ + "/mf.sock";
        Engine b(dir_, "b", {"-incoming", "defer"});
        b.execute("migrate-set-capabilities", caps);
        b.execute("migrate-set-parameters", params);
        b.execute("migrate-incoming", uri_args(listen));
        std::string uri = listen;
        if (c.tcp) {
            // The port is known once migrate-incoming has bound the socket, so the query has to
            // come after it.
            Json::Value addr = b.execute("query-migrate")["socket-address"][0];
            uri = "tcp:127.0.0.1:" + addr["port"].asString();
        }
        Engine a(dir_, "a", source_args(false));
        if (c.zero_copy) {
            // Added after the destination received its list, so just the source asks for zero
            // copy.
            caps["capabilities"].append(parse(R"({"capability": "zero-copy-send", "state": true})"));
        }
        a.execute("migrate-set-capabilities", caps);
        a.execute("migrate-set-parameters", params);
        // Position 16 is zero-copy-send; this confirms that the source took the setting in the
        // cases that want it and left it off in the others.
        EXPECT_EQ(a.execute("query-migrate-capabilities")[16]["state"].asBool(), c.zero_copy);
        // A file can't take the additional channels. The refusal must leave the source fit for
        // use, since the real migration follows on the same engine.
        EXPECT_EQ(a.refused("migrate", uri_args("file:" + dir_ + "/x")),
                  "Migration requires multi-channel URIs (e.g. tcp)");
        a.execute("migrate", uri_args(uri));
        Json::Value info = a.wait_status({"completed", "failed"});
        ASSERT_EQ(info["status"].asString(), "completed") << compact(info) << a.stderr_text();
        EXPECT_GT(info["ram"]["multifd-bytes"].asUInt64(), 0u);
        // strcmp returns 0 for equal strings, so this branch is the zlib one. The repeated text in
        // the first half of the blob compresses well enough to bring the total below the size of
        // the blob.
        if (!strcmp(c.compression, "zlib")) {
            EXPECT_LT(info["ram"]["multifd-bytes"].asUInt64(), blob_.size());
        } else {
            // Raw pages must add up to nearly the whole blob; the allowance is three 4 KiB pages,
            // 12288 bytes.
            EXPECT_GT(info["ram"]["multifd-bytes"].asUInt64(), blob_.size() - 3 * 4096);
        }
        // The counter is listed in every case, even where zero copy wasn't asked for.
        EXPECT_TRUE(info["ram"].isMember("dirty-sync-missed-zero-copy"));
        // True without zero copy and also with compression. The "zlib over tcp with zero copy
        // asked" case thus expects 0, and the raw case with zero copy is the one that reaches the
        // other branch.
        if (!c.zero_copy || strcmp(c.compression, "none")) {
            EXPECT_EQ(info["ram"]["dirty-sync-missed-zero-copy"].asUInt64(), 0u);
        } else {
            // Loopback hands zero-copy sends on as copies, which the flush
            // at each synchronisation finds and counts.
            EXPECT_GT(info["ram"]["dirty-sync-missed-zero-copy"].asUInt64(), 0u);
        }
        EXPECT_EQ(a.run_state(), "postmigrate");
        // No return path is set here, so the source can complete before the destination has
        // finished loading; its end is awaited separately.
        Json::Value dst = b.wait_status({"completed", "failed"});
        ASSERT_EQ(dst["status"].asString(), "completed") << compact(dst) << b.stderr_text();
        EXPECT_EQ(b.run_state(), "running");
        EXPECT_TRUE(guest_blob(b, "b.ram") == blob_);
    }
}

// A UNIX socket cannot send without copying: a migration asked to is
// refused and the source runs on.
TEST_F(EngineMultifdTest, ZeroCopyNeedsASocketThatCanSendWithoutCopying)
{
    std::string sock = dir_ + "/zc.sock";
    // The socket really listens, so the refusal below can't come from a failed connection.
    Engine b(dir_, "b", {"-incoming", "unix:" + sock});
    Engine a(dir_, "a", source_args(false));
    // Accepted here, because the capabilities don't know the transport yet; the conflict shows
    // once migrate names a UNIX socket.
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "multifd", "state": true},
        {"capability": "zero-copy-send", "state": true}]})"));
    EXPECT_EQ(a.refused("migrate", uri_args("unix:" + sock)), "Zero copy send feature not detected in host kernel");
    EXPECT_EQ(a.run_state(), "running");
}

// A destination without multifd starts loading with the main channel and
// drops the further connections; the pages they carry never arrive, so the
// load fails and the source fails with it.
TEST_F(EngineMultifdTest, DestinationWithoutMultifdDropsTheChannels)
{
    std::string sock = dir_ + "/mf.sock";
    // Started with an address and never told about multifd, which is the mismatch under test.
    Engine b(dir_, "b", {"-incoming", "unix:" + sock});
    Engine a(dir_, "a", source_args(false));
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "multifd", "state": true}]})"));
    a.execute("migrate", uri_args("unix:" + sock));
    // Waits for the destination to end before its error output is searched, so both messages have
    // been written by then.
    EXPECT_EQ(b.wait_exit(), 1);
    EXPECT_NE(b.stderr_text().find("socket_accept_incoming_migration: Extra incoming migration connection; ignoring"),
              std::string::npos)
        << b.stderr_text();
    EXPECT_NE(b.stderr_text().find("load of migration failed"), std::string::npos) << b.stderr_text();
    // The source has to notice the lost connection by itself: no return path was requested.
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
    // Set on the source alone; the destination keeps its default, with postcopy-ram off.
    a.execute("migrate-set-capabilities", parse(R"({"capabilities": [{"capability": "postcopy-ram", "state": true}]})"));
    a.execute("migrate", uri_args("unix:" + sock));
    // Accepted because a migration has been started; on an idle source the options test sees the
    // same command refused.
    a.execute("migrate-start-postcopy");
    // The destination gives up with status 1 instead of loading without postcopy.
    EXPECT_EQ(b.wait_exit(), 1);
    EXPECT_NE(b.stderr_text().find("RAM postcopy is disabled but have 16 byte advise"), std::string::npos)
        << b.stderr_text();
    EXPECT_EQ(a.wait_status({"completed", "failed"})["status"].asString(), "failed");
    // The refusal must leave the guest running on the source, as in the other failed migrations.
    EXPECT_EQ(a.run_state(), "running");
}

}  // namespace
