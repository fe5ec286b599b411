// Record and replay of running x86 guests through the engine: a guest that
// reads the time-stamp counter (the instruction-count clock) between port
// I/O, and one that takes exceptions and software interrupts until the
// machine is reset from the monitor, are recorded, then played from the
// log up to the recorded instruction count, and must leave the same RAM.
// Every wait polls guest memory or the run state; none is for a time.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "migration/engine_session_test.h"

namespace {

constexpr uint32_t kDoneAddr = 0x2010;
constexpr uint32_t kDone = 0x600dcafe;
constexpr uint32_t kFirstBootAddr = 0x2024;
constexpr uint32_t kFirstBoot = 0x5a5a5a5a;
constexpr uint32_t kRamSize = 0x10000;
// A bound on the polls of one wait, so that a guest that never gets there
// fails the test instead of hanging it; far above what a run needs.
constexpr int kMaxPolls = 2000000;

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint32_t word_at(const std::string &ram, uint32_t addr)
{
    uint32_t v = 0;
    if (addr + 4 <= ram.size()) {
        memcpy(&v, ram.data() + addr, 4);
    }
    return v;
}

struct Recording {
    int64_t icount = -1;
    std::string ram;
    // Where the recording was stopped on the way (reset cases), and RAM
    // there.
    int64_t midway_icount = -1;
    std::string midway_ram;
};

void expect_same_ram(const std::string &recorded, const std::string &played, const char *where)
{
    ASSERT_EQ(recorded.size(), kRamSize) << where;
    ASSERT_EQ(played.size(), kRamSize) << where;
    for (uint32_t a = 0; a < kRamSize; a += 4) {
        if (word_at(played, a) != word_at(recorded, a)) {
            ADD_FAILURE() << where << ", first difference at " << std::hex << a << ": recorded "
                          << word_at(recorded, a) << ", played " << word_at(played, a);
            return;
        }
    }
}

struct Case {
    const char *name;
    const char *guest;
    const char *icount;    // the counting options before rr=
    bool reset;            // the monitor resets the machine while the guest runs
    bool clock_is_count;   // no warp can move the clock: it reads the count
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class ReplayGuest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/replay-guest-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        log_ = dir_ + "/run.log";
        // The executable sits at the top of the build directory.
        const char *exe = getenv("ORVIK_EXE");
        ASSERT_NE(exe, nullptr);
        std::string build(exe);
        build.erase(build.rfind('/') + 1);
        guest_ = build + "target/i386/guests/" + GetParam().guest + ".bin";
        ASSERT_FALSE(read_file(guest_).empty()) << guest_;
    }

    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    std::vector<std::string> args(const std::string &mode) const
    {
        return {"-machine", "none", "-m", "64", "-accel", "tcg", "-cpu", "max,apic-id=0",
                "-icount", std::string(GetParam().icount) + ",rr=" + mode + ",rrfile=" + log_,
                "-device", "loader,file=" + guest_ + ",addr=0x1000,cpu-num=0",
                "-nodefaults", "-S", "-ymp", "stdio"};
    }

    // SIZE bytes of guest memory at ADDR; empty once the engine has ended.
    std::string memory(EngineSession &e, uint32_t addr, uint32_t size)
    {
        std::string file = dir_ + "/mem";
        unlink(file.c_str());
        e.execute("pmemsave", "{\"val\": " + std::to_string(addr) + ", \"size\": " + std::to_string(size) +
                                  ", \"filename\": \"" + file + "\"}");
        return read_file(file);
    }

    // Polls guest memory until the word at ADDR holds VALUE.
    bool wait_word(EngineSession &e, uint32_t addr, uint32_t value)
    {
        for (int i = 0; i < kMaxPolls; i++) {
            std::string word = memory(e, addr, 4);
            if (word.empty()) {
                ADD_FAILURE() << "the engine ended before the guest stored " << std::hex << value;
                return false;
            }
            if (word_at(word, 0) == value) {
                return true;
            }
        }
        ADD_FAILURE() << "the guest never stored " << std::hex << value << " at " << addr;
        return false;
    }

    // Polls the run state until the VM has stopped.
    bool wait_paused(EngineSession &e)
    {
        for (int i = 0; i < kMaxPolls; i++) {
            Json::Value status = e.execute("query-status");
            if (status.isNull()) {
                ADD_FAILURE() << "the engine ended before the replay stopped";
                return false;
            }
            if (status["status"].asString() == "paused") {
                return true;
            }
        }
        ADD_FAILURE() << "the replay never stopped";
        return false;
    }

    Recording record()
    {
        Recording r;
        EngineSession e(dir_, args("record"));
        e.execute("cont");
        if (GetParam().reset) {
            if (!wait_word(e, kFirstBootAddr, kFirstBoot)) {
                return r;
            }
            // Stopped at whatever instruction the first boot has reached...
            e.execute("stop");
            r.midway_icount = e.execute("query-replay")["icount"].asInt64();
            r.midway_ram = memory(e, 0, kRamSize);
            e.execute("cont");
            // ... and reset at another.
            e.execute("system_reset");
        }
        if (!wait_word(e, kDoneAddr, kDone)) {
            return r;
        }
        // The guest has halted with interrupts off: the count no longer moves.
        Json::Value q = e.execute("query-replay");
        EXPECT_EQ(q["mode"].asString(), "record");
        r.icount = q["icount"].asInt64();
        r.ram = memory(e, 0, kRamSize);
        EXPECT_EQ(e.execute("query-replay")["icount"].asInt64(), r.icount);
        return r;
    }

    // Runs the replay on to ICOUNT and waits until it has stopped there.
    bool play_to(EngineSession &e, int64_t icount)
    {
        e.execute("replay-break", "{\"icount\": " + std::to_string(icount) + "}");
        e.execute("cont");
        return wait_paused(e);
    }

    Recording play(const Recording &rec)
    {
        Recording r;
        EngineSession e(dir_, args("replay"));
        if (GetParam().reset) {
            if (!play_to(e, rec.midway_icount)) {
                return r;
            }
            r.midway_icount = e.execute("query-replay")["icount"].asInt64();
            r.midway_ram = memory(e, 0, kRamSize);
            // The monitor repeats the reset as it came in the recording;
            // play takes it where the log has it.
            e.execute("system_reset");
        }
        if (!play_to(e, rec.icount)) {
            return r;
        }
        Json::Value q = e.execute("query-replay");
        EXPECT_EQ(q["mode"].asString(), "play");
        r.icount = q["icount"].asInt64();
        r.ram = memory(e, 0, kRamSize);
        return r;
    }

    // Plays to the end with the monitor's reset sent right after "cont",
    // long before the count where the recording logged it, then waits for
    // the breakpoint's stop without asking anything meanwhile: only the
    // engine's own wake-ups can carry the play to the logged reset and on.
    void play_quietly(const Recording &rec)
    {
        EngineProcess p(args("replay"), dir_);
        p.negotiate();
        p.request("{\"execute\": \"replay-break\", \"arguments\": {\"icount\": " + std::to_string(rec.icount) +
                  "}}");
        p.request(R"({"execute": "cont"})");
        p.request(R"({"execute": "system_reset"})");
        EXPECT_FALSE(p.event("RESET").empty()) << "the play never took the reset";
        EXPECT_FALSE(p.event("STOP").empty()) << "the play never reached the end";
        std::string answer = p.request(R"({"execute": "query-replay"})");
        EXPECT_EQ(EngineSession::parse(answer)["return"]["icount"].asInt64(), rec.icount);
    }

    std::string dir_, log_, guest_;
};

TEST_P(ReplayGuest, PlayEndsWithTheRecordedMemoryAndCount)
{
    const Case &c = GetParam();
    Recording rec = record();
    ASSERT_GT(rec.icount, 0);
    ASSERT_EQ(rec.ram.size(), kRamSize);
    EXPECT_EQ(word_at(rec.ram, kDoneAddr), kDone);
    if (c.clock_is_count) {
        // The last reading (at 0x2008) is taken six instructions before the
        // guest's HLT, and with shift 0 and no warp the clock is the count
        // of instructions executed, the reading one included.
        uint64_t last = word_at(rec.ram, 0x2008) | (uint64_t)word_at(rec.ram, 0x200c) << 32;
        EXPECT_EQ((int64_t)last, rec.icount - 6);
    }
    if (c.reset) {
        EXPECT_EQ(word_at(rec.ram, 0x2020), 2u);
        // Each pass of the first boot takes one divide error, unless the
        // reset came between the pass's count and its DIV.
        uint32_t passes = word_at(rec.ram, 0x202c), divides = word_at(rec.ram, 0x2030);
        EXPECT_GE(divides, 99u);
        EXPECT_TRUE(passes == divides || passes == divides + 1) << passes << " " << divides;
    }

    Recording rep = play(rec);
    EXPECT_EQ(rep.icount, rec.icount);
    expect_same_ram(rec.ram, rep.ram, "at the end");
    if (c.reset) {
        ASSERT_GT(rec.midway_icount, 0);
        EXPECT_LT(rec.midway_icount, rec.icount);
        EXPECT_EQ(rep.midway_icount, rec.midway_icount);
        expect_same_ram(rec.midway_ram, rep.midway_ram, "midway");
        play_quietly(rec);
    }
}

const Case kCases[] = {
    {"ClockAtShift0WithoutSleep", "rrclock", "shift=0,sleep=off", false, true},
    {"ClockAtShift3", "rrclock", "shift=3", false, false},
    {"ExceptionsAndAHostReset", "rrreset", "shift=0", true, false},
    {"ExceptionsAndAHostResetAtShift5WithoutSleep", "rrreset", "shift=5,sleep=off", true, false},
};

INSTANTIATE_TEST_SUITE_P(Guests, ReplayGuest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A recording stopped by the monitor and quit there ends with the quit at
// the count of the stop. Play with a breakpoint at that count stops there
// and stays stopped however often the log is asked meanwhile; the logged
// quit ends the play only once it runs again.
class ReplayGuestEnd : public ReplayGuest {};

TEST_P(ReplayGuestEnd, PlayStopsWhereTheRecordingQuitThenEndsAsItDid)
{
    int64_t last = -1;
    {
        EngineSession e(dir_, args("record"));
        e.execute("cont");
        ASSERT_TRUE(wait_word(e, kFirstBootAddr, kFirstBoot));
        e.execute("stop");
        last = e.execute("query-replay")["icount"].asInt64();
        ASSERT_GT(last, 0);
    }
    // The play's end is part of the test: the engine is driven directly.
    EngineProcess p(args("replay"), dir_);
    p.negotiate();
    auto ask = [&p](const std::string &cmd, const std::string &arguments = "") {
        std::string answer = p.request("{\"execute\": \"" + cmd + "\"" +
                                       (arguments.empty() ? "" : ", \"arguments\": " + arguments) + "}");
        return answer.empty() ? Json::Value() : EngineSession::parse(answer)["return"];
    };
    ask("replay-break", "{\"icount\": " + std::to_string(last) + "}");
    ask("cont");
    bool paused = false;
    for (int i = 0; i < kMaxPolls && !paused; i++) {
        Json::Value status = ask("query-status");
        ASSERT_FALSE(status.isNull()) << "the engine ended before the replay stopped";
        paused = status["status"].asString() == "paused";
    }
    ASSERT_TRUE(paused);
    // Paused at the breakpoint, the monitor keeps asking: the engine stays.
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(ask("query-status")["status"].asString(), "paused") << i;
    }
    EXPECT_EQ(ask("query-replay")["icount"].asInt64(), last);
    ask("cont");
    EXPECT_FALSE(p.event("SHUTDOWN").empty());
    EXPECT_EQ(p.quit(), 0);
}

const Case kEndCases[] = {
    {"Shift0", "rrreset", "shift=0", false, false},
    {"Shift5WithoutSleep", "rrreset", "shift=5,sleep=off", false, false},
};

INSTANTIATE_TEST_SUITE_P(Guests, ReplayGuestEnd, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A vCPU keeps the replay lock for a whole run, which for a guest that
// never waits lasts its whole budget (2^31 instructions without timers).
// A monitor command makes the run end at once: the first count it sees
// is below that budget, and stopping and quitting work while the guest
// spins.
TEST(ReplayGuestSpin, MonitorCommandsEndTheRunningSlice)
{
    char tmpl[] = "/tmp/replay-spin-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    const char *exe = getenv("ORVIK_EXE");
    ASSERT_NE(exe, nullptr);
    std::string build(exe);
    build.erase(build.rfind('/') + 1);
    {
        EngineSession e(dir, {"-machine", "none", "-m", "64", "-accel", "tcg", "-cpu", "max,apic-id=0",
                              "-icount", "shift=0,rr=record,rrfile=" + dir + "/run.log", "-device",
                              "loader,file=" + build + "target/i386/guests/spin.bin,addr=0x1000,cpu-num=0",
                              "-nodefaults", "-S", "-ymp", "stdio"});
        e.execute("cont");
        int64_t icount = 0;
        for (int i = 0; i < kMaxPolls && icount == 0; i++) {
            icount = e.execute("query-replay")["icount"].asInt64();
        }
        EXPECT_GT(icount, 0);
        EXPECT_LT(icount, 0x7fffffff);
        e.execute("stop");
        EXPECT_EQ(e.execute("query-status")["status"].asString(), "paused");
        int64_t stopped = e.execute("query-replay")["icount"].asInt64();
        EXPECT_GE(stopped, icount);
        EXPECT_EQ(e.execute("query-replay")["icount"].asInt64(), stopped);
    }
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
