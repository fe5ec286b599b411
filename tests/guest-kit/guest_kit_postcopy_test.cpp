// A kit guest that keeps rewriting checked memory (orvik-memwrite) moves
// between two engines over a Unix socket with postcopy started mid-way:
// the destination runs it on pages fetched as the guest touches them, and
// the guest's own checks of every page go on passing there. The same
// guest, snapshotted in the background while it writes, is restored in a
// new engine with its memory as it was when the snapshot began.
#include <gtest/gtest.h>

#include <regex>
#include <string>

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
    std::vector<std::string> dargs = args(dst_serial);
    dargs.insert(dargs.end(), {"-incoming", "defer"});
    EngineProcess dest(dargs, dir + "/destination");
    dest.negotiate();
    expect_ok(dest, kPostcopyCaps);
    std::string sock = dir + "/mig.sock";
    expect_ok(dest, R"({"execute": "migrate-incoming", "arguments": {"uri": "unix:)" + sock + "\"}}");

    expect_ok(source, kPostcopyCaps);
    // Precopy crawls, so the switch comes mid-way; postcopy's own stream
    // is slow enough that the guest touches pages before they come.
    expect_ok(source, R"({"execute": "migrate-set-parameters", "arguments": {"max-bandwidth": 8388608,
                          "max-postcopy-bandwidth": 16777216}})");
    expect_ok(source, R"({"execute": "migrate", "arguments": {"uri": "unix:)" + sock + "\"}}");
    expect_ok(source, R"({"execute": "migrate-start-postcopy"})");
    std::string status = engine_wait_migration(source);
    ASSERT_NE(status.find("\"completed\""), std::string::npos) << status;
    long requests = member(status, "postcopy-requests");
    EXPECT_GT(requests, 0) << status;
    RecordProperty("downtime_ms", std::to_string(member(status, "downtime")));
    RecordProperty("pages_requested", std::to_string(requests));

    // The guest goes on where the source left it, its checks passing.
    std::string saved;
    guest_kit_read_file(src_serial, &saved);
    long from = last_round(saved);
    ASSERT_TRUE(dst_follow.wait(dest, "ORVIK-MEMW " + std::to_string(from + 2))) << dst_follow.text();
    GuestFacts f = guest_facts_parse(dst_follow.text());
    EXPECT_TRUE(f.errors.empty()) << f.errors[0];
    EXPECT_EQ(f.serial.find("ORVIK-KIT-READY"), std::string::npos) << "the guest started again";
    std::string dstatus = dest.request(R"({"execute": "query-migrate"})");
    EXPECT_NE(dstatus.find("\"completed\""), std::string::npos) << dstatus;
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
