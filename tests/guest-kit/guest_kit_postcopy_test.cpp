// A kit guest that keeps rewriting checked memory (orvik-memwrite) moves
// between two engines over a Unix socket with postcopy started mid-way:
// the destination runs it on pages fetched as the guest touches them, and
// the guest's own checks of every page go on passing there. The same
// guest, snapshotted in the background while it writes, is restored in a
// new engine with its memory as it was when the snapshot began.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "monitor/engine_socket_test_util.h"
#include "system/engine_test_util.h"
#include "tests/guest-kit/guest_migrate.h"

namespace {

long last_round(const std::string &text) { return guest_migrate_last_count(text, "ORVIK-MEMW"); }

// The number after "NAME": in a YMP answer, -1 when absent.
long long member(const std::string &answer, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(answer, m, std::regex("\"" + name + "\": ?([0-9]+)"))) {
        return -1;
    }
    return atoll(m[1].str().c_str());
}

void expect_ok(EngineProcess &e, const std::string &request)
{
    EXPECT_EQ(e.request(request), R"({"return": {}})") << request;
}

// Asks query-migrate of E until its status is STATE or one a migration
// never leaves (completed, failed, cancelled); returns the last answer.
std::string wait_migration_state(EngineProcess &e, const std::string &state)
{
    std::string st;
    do {
        st = e.request(R"({"execute": "query-migrate"})");
    } while (!st.empty() && st.find("\"" + state + "\"") == std::string::npos &&
             st.find("\"completed\"") == std::string::npos && st.find("\"failed\"") == std::string::npos &&
             st.find("\"cancelled\"") == std::string::npos);
    return st;
}

const char kPostcopyCaps[] =
    R"({"execute": "migrate-set-capabilities", "arguments": {"capabilities": [{"capability": "postcopy-ram", "state": true}]}})";

class GuestKitPostcopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine_ = guest_kit_engine_machine("pc-i440fx");
        if (machine_.empty()) {
            GTEST_SKIP() << "no PC board in this build";
        }
        std::string gap = guest_kit_firmware_gap(machine_);
        if (!gap.empty()) {
            GTEST_SKIP() << gap;
        }
        kit_ = guest_kit_find();
        if (!kit_.unavailable.empty()) {
            GTEST_SKIP() << kit_.unavailable;
        }
        boot_ = GuestKitBoot{machine_, {"-accel", "tcg", "-cpu", "max", "-m", "256"}, "orvik.check=memwrite", ""};
    }

    std::vector<std::string> args(const std::string &serial) { return guest_kit_engine_args(kit_, boot_, serial); }

    std::vector<std::string> incoming_args(const std::string &serial)
    {
        std::vector<std::string> a = args(serial);
        a.insert(a.end(), {"-incoming", "defer"});
        return a;
    }

    // Postcopy from SOURCE to DEST over SOCK: precopy crawls, so the switch
    // comes mid-way, and the postcopy stream runs at POSTCOPY_BW bytes/s,
    // slow enough that the guest touches pages before they come.
    static void start(EngineProcess &source, EngineProcess &dest, const std::string &sock, long postcopy_bw)
    {
        expect_ok(dest, kPostcopyCaps);
        expect_ok(dest, R"({"execute": "migrate-incoming", "arguments": {"uri": "unix:)" + sock + "\"}}");
        expect_ok(source, kPostcopyCaps);
        expect_ok(source, R"({"execute": "migrate-set-parameters", "arguments": {"max-bandwidth": 8388608,
                              "max-postcopy-bandwidth": )" + std::to_string(postcopy_bw) + "}}");
        expect_ok(source, R"({"execute": "migrate", "arguments": {"uri": "unix:)" + sock + "\"}}");
        expect_ok(source, R"({"execute": "migrate-start-postcopy"})");
        const std::string st = wait_migration_state(dest, "postcopy-active");
        ASSERT_NE(st.find("\"postcopy-active\""), std::string::npos) << st;
    }

    // The guest goes on on DEST where the source (serial file SRC_SERIAL)
    // left it, its checks passing, and the destination's load completed.
    static void expect_guest_goes_on(const std::string &src_serial, EngineProcess &dest, GuestSerialFollower &follow)
    {
        std::string saved;
        guest_kit_read_file(src_serial, &saved);
        long from = last_round(saved);
        ASSERT_TRUE(follow.wait(dest, "ORVIK-MEMW " + std::to_string(from + 2))) << follow.text();
        GuestFacts f = guest_facts_parse(follow.text());
        EXPECT_TRUE(f.errors.empty()) << f.errors[0];
        EXPECT_EQ(f.serial.find("ORVIK-KIT-READY"), std::string::npos) << "the guest started again";
        const std::string st = wait_migration_state(dest, "completed");
        EXPECT_NE(st.find("\"completed\""), std::string::npos) << st;
    }

    std::string machine_;
    GuestKit kit_;
    GuestKitBoot boot_;
};

TEST_F(GuestKitPostcopy, WritingGuestRunsOnPagesFetchedOnDemand)
{
    EngineTestDir tmp("guest-kit-postcopy");
    std::string dir = tmp.path;
    std::string src_serial = dir + "/serial-source.txt", dst_serial = dir + "/serial-destination.txt";
    GuestSerialFollower src_follow(dir, src_serial);
    EngineProcess source(args(src_serial), dir + "/source");
    source.negotiate();
    ASSERT_TRUE(src_follow.wait(source, "ORVIK-MEMW 2")) << src_follow.text();
    GuestSerialFollower dst_follow(dir, dst_serial);
    EngineProcess dest(incoming_args(dst_serial), dir + "/destination");
    dest.negotiate();
    ASSERT_NO_FATAL_FAILURE(start(source, dest, dir + "/mig.sock", 16777216));
    std::string status = engine_wait_migration(source);
    ASSERT_NE(status.find("\"completed\""), std::string::npos) << status;
    long requests = member(status, "postcopy-requests");
    EXPECT_GT(requests, 0) << status;
    RecordProperty("downtime_ms", std::to_string(member(status, "downtime")));
    RecordProperty("pages_requested", std::to_string(requests));
    ASSERT_NO_FATAL_FAILURE(expect_guest_goes_on(src_serial, dest, dst_follow));
    EXPECT_EQ(source.quit(), 0);
    EXPECT_EQ(dest.quit(), 0);
}

// The channel breaks while the guest waits for pages on the destination:
// both ends pause, the guest waits on; a new channel brings the pages
// it waited for and the rest, and its checks pass. The destination is
// paused and recovered out of band, on a monitor with its own thread, as
// its user must: a vCPU that waits there for a page while it holds the big
// lock keeps every in-band command waiting until the pages come.
TEST_F(GuestKitPostcopy, PausedPostcopyOfAWritingGuestRecovers)
{
    EngineTestDir tmp("guest-kit-postcopy-recover");
    std::string dir = tmp.path;
    std::string src_serial = dir + "/serial-source.txt", dst_serial = dir + "/serial-destination.txt";
    GuestSerialFollower src_follow(dir, src_serial);
    EngineProcess source(args(src_serial), dir + "/source");
    source.negotiate();
    ASSERT_TRUE(src_follow.wait(source, "ORVIK-MEMW 2")) << src_follow.text();
    GuestSerialFollower dst_follow(dir, dst_serial);
    std::vector<std::string> dargs = incoming_args(dst_serial);
    const std::string oob_path = dir + "/destination-ymp.sock";
    dargs.insert(dargs.end(), {"-chardev", "socket,id=oob,path=" + oob_path + ",server=on,wait=off", "-mon",
                               "chardev=oob,mode=control"});
    EngineProcess dest(dargs, dir + "/destination");
    dest.negotiate();
    YmpSocketLines oob;
    ASSERT_TRUE(oob.connect_to(oob_path, 0));
    ASSERT_TRUE(oob.enable_oob());
    // A crawling postcopy stream: the guest waits for page after page.
    ASSERT_NO_FATAL_FAILURE(start(source, dest, dir + "/mig.sock", 65536));
    oob.send(R"({"exec-oob": "migrate-pause", "id": "pause"})");
    ASSERT_EQ(oob.reply(), R"({"return": {}, "id": "pause"})");
    const std::string source_state = wait_migration_state(source, "postcopy-paused");
    ASSERT_NE(source_state.find("\"postcopy-paused\""), std::string::npos) << source_state;
    // The destination takes the recovery once its listen thread has paused.
    std::string sock2 = dir + "/mig2.sock";
    std::string recovered;
    do {
        oob.send(R"({"exec-oob": "migrate-recover", "arguments": {"uri": "unix:)" + sock2 + R"("}, "id": "recover"})");
        recovered = oob.reply();
    } while (recovered.find("Migrate recover can only be run when postcopy is paused.") != std::string::npos);
    ASSERT_EQ(recovered, R"({"return": {}, "id": "recover"})");
    expect_ok(source, R"({"execute": "migrate-set-parameters", "arguments": {"max-postcopy-bandwidth": 0}})");
    expect_ok(source, R"({"execute": "migrate", "arguments": {"uri": "unix:)" + sock2 + "\", \"resume\": true}}");
    std::string status = engine_wait_migration(source);
    ASSERT_NE(status.find("\"completed\""), std::string::npos) << status;
    ASSERT_NO_FATAL_FAILURE(expect_guest_goes_on(src_serial, dest, dst_follow));
    EXPECT_EQ(source.quit(), 0);
    EXPECT_EQ(dest.quit(), 0);
}

const char kBackgroundCaps[] =
    R"({"execute": "migrate-set-capabilities", "arguments": {"capabilities": [{"capability": "background-snapshot", "state": true}]}})";

TEST_F(GuestKitPostcopy, BackgroundSnapshotHoldsTheMemoryOfItsStart)
{
    EngineTestDir tmp("guest-kit-bgsnap");
    std::string dir = tmp.path;
    std::string src_serial = dir + "/serial-source.txt";
    GuestSerialFollower src_follow(dir, src_serial);
    EngineProcess source(args(src_serial), dir + "/source");
    source.negotiate();
    ASSERT_TRUE(src_follow.wait(source, "ORVIK-MEMW 2")) << src_follow.text();

    // For comparison: the same guest saved stopped (both without a
    // bandwidth limit, as a background snapshot has none).
    expect_ok(source, R"({"execute": "migrate-set-parameters", "arguments": {"max-bandwidth": 0}})");
    expect_ok(source, R"({"execute": "stop"})");
    std::string stopped = engine_migrate(source, "file:" + dir + "/stopped");
    ASSERT_NE(stopped.find("\"completed\""), std::string::npos) << stopped;
    expect_ok(source, R"({"execute": "cont"})");
    RecordProperty("stopped_total_ms", std::to_string(member(stopped, "total-time")));

    std::string before;
    guest_kit_read_file(src_serial, &before);
    expect_ok(source, kBackgroundCaps);
    std::string status = engine_migrate(source, "file:" + dir + "/snapshot");
    ASSERT_NE(status.find("\"completed\""), std::string::npos) << status;
    RecordProperty("background_total_ms", std::to_string(member(status, "total-time")));
    RecordProperty("background_downtime_ms", std::to_string(member(status, "downtime")));
    std::string after;
    guest_kit_read_file(src_serial, &after);
    // The source's guest went on running and checking all along.
    EXPECT_NE(source.request(R"({"execute": "query-status"})").find("\"running\""), std::string::npos);
    EXPECT_TRUE(guest_facts_parse(after).errors.empty()) << after;
    EXPECT_EQ(source.quit(), 0);

    std::string dst_serial = dir + "/serial-restored.txt";
    GuestSerialFollower dst_follow(dir, dst_serial);
    std::vector<std::string> rargs = args(dst_serial);
    rargs.insert(rargs.end(), {"-incoming", "file:" + dir + "/snapshot"});
    EngineProcess restored(rargs, dir + "/restored");
    restored.negotiate();
    std::string rstatus = engine_wait_incoming(restored);
    ASSERT_NE(rstatus.find("\"running\""), std::string::npos) << rstatus;
    long started = last_round(before), ended = last_round(after);
    ASSERT_TRUE(dst_follow.wait(restored, "ORVIK-MEMW " + std::to_string(ended + 2))) << dst_follow.text();
    GuestFacts f = guest_facts_parse(dst_follow.text());
    EXPECT_TRUE(f.errors.empty()) << f.errors[0];
    EXPECT_EQ(f.serial.find("ORVIK-KIT-READY"), std::string::npos) << "the guest started again";
    // The restored guest counts on from a round of the snapshot's time.
    std::smatch first;
    ASSERT_TRUE(std::regex_search(f.serial, first, std::regex("ORVIK-MEMW ([0-9]+)")));
    long resumed = atol(first[1].str().c_str());
    EXPECT_GT(resumed, started);
    EXPECT_LE(resumed, ended + 1);
    EXPECT_EQ(restored.quit(), 0);
}

}  // namespace
