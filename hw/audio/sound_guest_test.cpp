// The guest kernel's own sound drivers on the i440FX board: snd-hda-intel
// with the generic codec driver on "intel-hda" + "hda-duplex", and
// snd-intel8x0 on "AC97", each card playing into a WAV file of its own
// back end. The guest lists both cards with their codecs and plays a
// square wave through each card's OSS device.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/guest-kit/guest_kit.h"

namespace {

struct TempDir {
    TempDir()
    {
        char tmpl[] = "/tmp/orvik-sound-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

struct WavSummary {
    int peak = -1;   // largest absolute sample, -1 without data
    int rising = 0;  // crossings of the left channel from below zero
    double hz = 0;   // frequency from the first to the last crossing
};

// Of a stereo s16 WAV file.
WavSummary wav_summary(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    WavSummary w;
    if (b.size() <= 44) return w;
    w.peak = 0;
    int prev = 0;
    size_t first = 0, last = 0;
    uint32_t rate = b[24] | b[25] << 8 | b[26] << 16 | (uint32_t)b[27] << 24;
    for (size_t i = 44; i + 3 < b.size(); i += 4) {
        int l = (int16_t)(b[i] | b[i + 1] << 8), r = (int16_t)(b[i + 2] | b[i + 3] << 8);
        w.peak = std::max({w.peak, abs(l), abs(r)});
        if (prev < 0 && l >= 0) {
            if (!w.rising++) first = i;
            last = i;
        }
        prev = l;
    }
    if (w.rising > 1) w.hz = rate * (w.rising - 1) / ((last - first) / 4.0);
    return w;
}

TEST(SoundGuest, HdaAndAc97ProbeWithTheirCodecsAndPlay)
{
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) machine = guest_kit_engine_machine("pc");
    if (machine.empty()) GTEST_SKIP() << "no PC board in this build";
    GUEST_KIT_OR_SKIP(kit);
    TempDir dir;
    std::string hda = dir.path + "/hda.wav", ac97 = dir.path + "/ac97.wav";
    GuestKitBoot boot{machine,
                      {"-m", "256", "-audiodev", "wav,id=a0,path=" + hda + ",out.format=s16", "-audiodev",
                       "wav,id=a1,path=" + ac97 + ",out.format=s16", "-device", "intel-hda,addr=4", "-device",
                       "hda-duplex,audiodev=a0", "-device", "AC97,audiodev=a1,addr=5"},
                      "orvik.check=sound orvik.soundcards=2",
                      "ORVIK-KIT-DONE"};
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    for (const std::string &e : f.errors) ADD_FAILURE() << e << f.tail();
    std::string cards = f.section_text("asound-cards");
    EXPECT_NE(cards.find("HDA-Intel"), std::string::npos) << cards;
    EXPECT_NE(cards.find("ICH"), std::string::npos) << cards;
    std::string codecs = f.section_text("asound-codecs");
    EXPECT_NE(codecs.find("Vendor Id: 0x1af40022"), std::string::npos) << codecs;
    EXPECT_NE(codecs.find("codec97#0/ac97#0-0\n0-0/0: SigmaTel STAC9700"), std::string::npos) << codecs;  // 0x83847600
    EXPECT_EQ(f.fact("played-0"), "ok");
    EXPECT_EQ(f.fact("played-1"), "ok");
    // Each card's file holds the tone (1024 periods; the last tens of
    // milliseconds may still be in the card when the guest powers off) at
    // 1 kHz.
    for (const std::string &path : {hda, ac97}) {
        WavSummary w = wav_summary(path);
        EXPECT_GT(w.peak, 1000) << path;
        EXPECT_GE(w.rising, 900) << path;
        EXPECT_LE(w.rising, 1024) << path;
        EXPECT_NEAR(w.hz, 1000.0, 10.0) << path;
    }
}

}  // namespace
