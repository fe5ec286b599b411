// The guest kernel's own sound drivers: on the i440FX board snd-hda-intel
// with the generic codec driver on "intel-hda" + "hda-duplex",
// snd-intel8x0 on "AC97" and snd-ens1370 on "ES1370"; on Q35 snd-hda-intel
// on "ich9-intel-hda" with MSI. Each card plays into a WAV file of its own
// back end; the guest lists the cards with their codecs and plays a square
// wave through each card's OSS device.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/guest-kit/guest_kit.h"

namespace {

struct WavSummary {
    int peak = -1;   // largest absolute sample, -1 without data
    int rising = 0;  // crossings of the left channel from below zero
    double hz = 0;   // frequency from the first to the last crossing
    size_t min_gap = 0, max_gap = 0;  // frames between neighbouring crossings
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
    auto crossing = [&](size_t i) {  // at byte offset I
        if (w.rising++) {
            size_t gap = (i - last) / 4;
            w.min_gap = w.rising == 2 ? gap : std::min(w.min_gap, gap);
            w.max_gap = std::max(w.max_gap, gap);
        } else {
            first = i;
        }
        last = i;
    };
    size_t i = 44;
    for (; i + 3 < b.size(); i += 4) {
        int l = (int16_t)(b[i] | b[i + 1] << 8), r = (int16_t)(b[i + 2] | b[i + 3] << 8);
        w.peak = std::max({w.peak, abs(l), abs(r)});
        if (prev < 0 && l >= 0) crossing(i);
        prev = l;
    }
    if (prev < 0) crossing(i);  // the file ends where a period ends
    if (w.rising > 1) w.hz = rate * (w.rising - 1) / ((last - first) / 4.0);
    return w;
}

struct SoundBoot {
    const char *name;
    const char *board;  // engine machine family
    std::vector<std::pair<std::string, std::string>> cards;  // -device value (audiodev appended), WAV name
    std::vector<const char *> card_names;  // texts of /proc/asound/cards
    std::vector<const char *> codecs;      // texts of the codec block
    const char *irq_text;                  // text of the interrupt block
};

const SoundBoot kBoots[] = {
    {"i440fx",
     "pc-i440fx",
     {{"intel-hda,addr=4", ""}, {"hda-duplex", "hda"}, {"AC97,addr=5", "ac97"}, {"ES1370,addr=6", "es1370"}},
     {"HDA-Intel", "ICH", "ENS1370"},
     {"Vendor Id: 0x1af40022", "codec97#0/ac97#0-0\n0-0/0: SigmaTel STAC9700"},  // 0x83847600
     "snd_ens1370"},
    {"q35-msi",
     "pc-q35",
     {{"ich9-intel-hda,addr=4", ""}, {"hda-duplex", "hda"}},
     {"HDA-Intel"},
     {"Vendor Id: 0x1af40022"},
     "PCI-MSI"},
};

class SoundGuest : public ::testing::TestWithParam<SoundBoot> {};

TEST_P(SoundGuest, CardsProbeWithTheirCodecsAndPlayATone)
{
    const SoundBoot &sb = GetParam();
    std::string machine = guest_kit_engine_machine(sb.board);
    if (machine.empty()) GTEST_SKIP() << "no " << sb.board << " board in this build";
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir dir("orvik-sound");
    // Instruction counting without sleeping: the virtual clock advances with
    // the guest's instructions and jumps over idle time, so a loaded host
    // slows the guest down instead of making the cards' timers, the
    // guest's driver timeouts and the back ends' pacing fall behind.
    std::vector<std::string> args = {"-m", "256", "-icount", "shift=0,sleep=off"}, wavs;
    for (auto &[device, wav] : sb.cards) {
        std::string dev = device;
        if (!wav.empty()) {
            std::string id = "a" + std::to_string(wavs.size());
            wavs.push_back(dir.path + "/" + wav + ".wav");
            args.insert(args.end(), {"-audiodev", "wav,id=" + id + ",path=" + wavs.back() + ",out.format=s16"});
            dev += ",audiodev=" + id;
        }
        args.insert(args.end(), {"-device", dev});
    }
    GuestKitBoot boot{machine, args, "orvik.check=sound orvik.soundcards=" + std::to_string(wavs.size()),
                      "ORVIK-KIT-DONE"};
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    for (const std::string &e : f.errors) ADD_FAILURE() << e << "\n" << f.section_text("dmesg-sound") << f.tail();
    std::string cards = f.section_text("asound-cards");
    for (const char *c : sb.card_names) EXPECT_NE(cards.find(c), std::string::npos) << c << "\n" << cards;
    std::string codecs = f.section_text("asound-codecs");
    for (const char *c : sb.codecs) EXPECT_NE(codecs.find(c), std::string::npos) << c << "\n" << codecs;
    std::string irqs = f.section_text("asound-interrupts");
    EXPECT_NE(irqs.find(sb.irq_text), std::string::npos) << irqs;
    for (size_t n = 0; n < wavs.size(); n++) {
        EXPECT_EQ(f.fact("played-" + std::to_string(n)), "ok") << n;
        // The whole tone at 1 kHz: all its 1024 periods (the last one
        // ends in the silence after it or at the end of the file), none
        // missing, stretched or cut in half: neighbouring crossings are
        // one period (44.1 frames at 44.1 kHz) apart. For HD Audio the
        // guest converts the 8 kHz stream to a rate of the codec and may
        // shorten a period by a few frames where its fragments meet.
        WavSummary w = wav_summary(wavs[n]);
        EXPECT_GT(w.peak, 1000) << wavs[n];
        EXPECT_EQ(w.rising, 1024) << wavs[n];
        EXPECT_NEAR(w.hz, 1000.0, 10.0) << wavs[n];
        EXPECT_GE(w.min_gap, 36u) << wavs[n];
        EXPECT_LE(w.max_gap, 52u) << wavs[n];
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, SoundGuest, ::testing::ValuesIn(kBoots),
                         [](const ::testing::TestParamInfo<SoundBoot> &i) {
                             std::string n = i.param.name;
                             for (char &c : n) c = isalnum((unsigned char)c) ? c : '_';
                             return n;
                         });

}  // namespace
