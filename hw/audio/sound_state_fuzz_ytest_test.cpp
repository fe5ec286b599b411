// Saved states are outside input: each card's own section of a machine
// saved under the test protocol (HD Audio, AC97 and the Sound Blaster 16
// while they play) is changed at seeded random places (random bytes, and
// 32-bit values at the edges of what registers and positions hold), and a
// fresh engine loads the result. It refuses the load (a clean exit with an
// error) or loads it and keeps answering while its clock runs and its card
// is read; a crash, a sanitizer report or a hang fails the test with the
// card and the seed.
//
// ORVIK_SOUND_STATE_FUZZ_SEED=N replays one seed (of every card, or of
// ORVIK_SOUND_STATE_FUZZ_CARD=name); ORVIK_SOUND_STATE_FUZZ_SECONDS=S keeps
// drawing new seeds for that long (a sanitizer build, say), else each card
// runs a fixed set of seeds.
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <random>

#include "hw/audio/sound_play_util.h"
#include "system/ytest_state_fuzz_util.h"

namespace {

using namespace sound_play;

struct FuzzCard {
    const char *name;
    std::vector<std::string> devices;
    const char *wav_format;
    void (*play)(YtestAccess &);
    std::vector<const char *> sections;  // saved-state names of the card's sections
    std::vector<uint32_t> reads;         // ports (below 0x10000) or MMIO addresses read after a load
};

const FuzzCard kCards[] = {
    {"hda",
     {"-device", "intel-hda,addr=4", "-device", "hda-duplex,audiodev=a0"},
     "out.frequency=48000,out.channels=2,out.format=s16",
     play_hda,
     {"intel-hda", "hda-audio"},
     {kMem + 0x08, kMem + 0x24, kMem + 0x100, kMem + 0x104, kMem + 0x108}},
    {"ac97",
     {"-device", "AC97,audiodev=a0,addr=4"},
     "out.frequency=48000,out.channels=2,out.format=s16",
     play_ac97,
     {"ac97"},
     {kIo0 + 0x02, kIo0 + 0x2c, kIo1 + 0x14, kIo1 + 0x16, kIo1 + 0x18, kIo1 + 0x30}},
    {"sb16",
     {"-device", "sb16,audiodev=a0"},
     "out.frequency=16000,out.channels=1,out.format=u8",
     play_sb16,
     {"sb16"},
     {0x22a, 0x22c, 0x22e, 0x22f, 0x225}},
};

void PrintTo(const FuzzCard &c, std::ostream *os)
{
    *os << c.name;
}

class SoundStateFuzz : public StateFuzzFixture, public ::testing::WithParamInterface<FuzzCard> {
protected:
    std::vector<std::string> args(const std::string &wav)
    {
        std::vector<std::string> a = board_args(wav, GetParam().wav_format, GetParam().devices);
        std::vector<std::string> y = ymp_args();
        a.insert(a.end(), y.begin(), y.end());
        return a;
    }

    // Saves the machine with its card playing; the stream.
    std::string save_playing()
    {
        std::string state = dir_ + "/base.state";
        EXPECT_TRUE(start(args(dir_ + "/base.wav"))) << errors_;
        GetParam().play(*this);
        for (int i = 0; i < 10; i++) clock_step(10000000);
        save_to(state);
        return read_file(state);
    }

    // Loads STREAM in a fresh engine and reads the card's registers; a
    // failure message, or the empty string when the engine refused the
    // load or ran it cleanly.
    std::string load_and_drive(const std::string &stream)
    {
        std::vector<std::string> reads;
        for (uint32_t addr : GetParam().reads) {
            reads.push_back(std::string(addr < 0x10000 ? "inb " : "readl ") + hex(addr));
        }
        return StateFuzzFixture::load_and_drive(stream, args(dir_ + "/fuzz.wav"), reads);
    }
};

TEST_P(SoundStateFuzz, RandomSectionsAreRefusedOrRunCleanly)
{
    const FuzzCard &c = GetParam();
    const char *only = getenv("ORVIK_SOUND_STATE_FUZZ_CARD");
    if (only && std::string(only) != c.name) GTEST_SKIP() << "another card was asked for";
    std::string base = save_playing();
    ASSERT_FALSE(base.empty());
    std::vector<std::pair<size_t, size_t>> spans;
    for (const char *name : c.sections) {
        size_t from, to;
        ASSERT_TRUE(state_fuzz::find_section(base, name, &from, &to)) << name;
        spans.push_back({from, to});
    }
    // The unchanged stream loads and runs.
    ASSERT_EQ(load_and_drive(base), "");

    std::vector<uint32_t> seeds;
    const char *seed_env = getenv("ORVIK_SOUND_STATE_FUZZ_SEED");
    const char *secs_env = getenv("ORVIK_SOUND_STATE_FUZZ_SECONDS");
    if (seed_env) {
        seeds.push_back((uint32_t)strtoul(seed_env, nullptr, 0));
    } else {
        for (uint32_t s = 1; s <= 16; s++) seeds.push_back(s);
    }
    // A longer run draws seeds until its time is up; the time only bounds
    // the run, no result depends on it.
    time_t until = secs_env ? time(nullptr) + atol(secs_env) : 0;
    std::mt19937 draw((uint32_t)time(nullptr));
    for (size_t i = 0; i < seeds.size() || (until && time(nullptr) < until); i++) {
        uint32_t seed = i < seeds.size() ? seeds[i] : draw();
        std::string failure = load_and_drive(state_fuzz::mutate(base, spans, seed));
        ASSERT_EQ(failure, "") << c.name << " seed " << seed << " (ORVIK_SOUND_STATE_FUZZ_SEED=" << seed
                               << " ORVIK_SOUND_STATE_FUZZ_CARD=" << c.name << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, SoundStateFuzz, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<FuzzCard> &i) { return std::string(i.param.name); });

}  // namespace
