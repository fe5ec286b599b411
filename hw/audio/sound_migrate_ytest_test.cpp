// A machine saved while its card plays and loaded in a fresh engine goes on
// playing the same tone: HD Audio (a looping descriptor list), AC97 (a ring
// of 32 descriptors) and the Sound Blaster 16 (8-bit auto-initialise DMA),
// each programmed under the test protocol with a 1 kHz square wave in guest
// memory. sox measures what each engine wrote: the frequency within 1%, the
// level after the load within 1 dB of the level before, and no 50 ms window
// below -40 dB on either side.
#include <functional>

#include "audio/sox_test_util.h"
#include "hw/audio/sound_play_util.h"
#include "system/ytest_migrate_util.h"

namespace {

using namespace sound_play;

struct MigrateCase {
    const char *name;
    std::vector<std::string> devices;
    std::string wav_format;
    void (*play)(YtestAccess &);
};

const MigrateCase kCases[] = {
    {"hda", {"-device", "intel-hda,addr=4", "-device", "hda-duplex,audiodev=a0"},
     "out.frequency=48000,out.channels=2,out.format=s16", play_hda},
    {"ac97", {"-device", "AC97,audiodev=a0,addr=4"}, "out.frequency=48000,out.channels=2,out.format=s16", play_ac97},
    {"sb16", {"-device", "sb16,audiodev=a0"}, "out.frequency=16000,out.channels=1,out.format=u8", play_sb16},
};

void PrintTo(const MigrateCase &c, std::ostream *os)
{
    *os << c.name;
}

class SoundMigrate : public YtestMigrateFixture, public ::testing::WithParamInterface<MigrateCase> {
protected:
    std::vector<std::string> args(const std::string &wav)
    {
        std::vector<std::string> a = board_args(wav, GetParam().wav_format, GetParam().devices);
        std::vector<std::string> y = ymp_args();
        a.insert(a.end(), y.begin(), y.end());
        return a;
    }
    void step_ms(int ms)
    {
        for (int i = 0; i < ms / 10; i++) clock_step(10000000);
    }
};

TEST_P(SoundMigrate, ALoadedMachineKeepsPlayingItsTone)
{
    if (!sox_available()) GTEST_SKIP() << "no sox (Debian package sox)";
    std::string before = dir_ + "/before.wav", after = dir_ + "/after.wav", state = dir_ + "/state";
    ASSERT_TRUE(start(args(before))) << errors_;
    GetParam().play(*this);
    step_ms(300);
    // Saved from the running machine; an orderly end completes its file.
    ymp_connect();
    std::string r = ymp("{\"execute\": \"migrate\", \"arguments\": {\"uri\": \"file:" + state + "\"}}");
    ASSERT_NE(r.find("\"return\""), std::string::npos) << r;
    r = ymp_until("{\"execute\": \"query-migrate\"}", "\"completed\"");
    ASSERT_NE(r.find("\"completed\""), std::string::npos) << r;
    close_ymp();
    end_engine(SIGTERM);
    stop_engine();
    unlink((dir_ + "/ymp.sock").c_str());

    ASSERT_TRUE(start_incoming(args(after), state)) << errors_;
    EXPECT_NE(ymp("{\"execute\": \"query-status\"}").find("\"running\""), std::string::npos);
    step_ms(300);
    close_ymp();
    end_engine(SIGTERM);

    SoxMeasure b = sox_measure(before, 1000), a = sox_measure(after, 1000);
    ASSERT_TRUE(b.ok) << b.text;
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_NEAR(b.hz, 1000.0, 10.0) << b.text;
    EXPECT_NEAR(a.hz, 1000.0, 10.0) << a.text;
    EXPECT_NEAR(a.rms_db, b.rms_db, 1.0) << a.text << "\n" << b.text;
    EXPECT_GT(b.trough_db, -40.0) << b.text;
    EXPECT_GT(a.trough_db, -40.0) << a.text;
    // About the 300 ms of virtual time each engine played.
    double secs = atof(sox_run("soxi -D '" + after + "'").c_str());
    EXPECT_GT(secs, 0.25);
}

INSTANTIATE_TEST_SUITE_P(Cards, SoundMigrate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MigrateCase> &i) { return std::string(i.param.name); });

}  // namespace
