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
    TempDir dir;
    std::vector<std::string> args = {"-m", "256"}, wavs;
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
        // The tone at 1 kHz: at most its 1024 periods, at least half of
        // them. Whole rings can be missing on a loaded host (an HD Audio
        // codec drops its ring when the back end finds it full, and the
        // last tens of milliseconds may still be in a card when the guest
        // powers off); cutting whole pieces keeps the frequency.
        WavSummary w = wav_summary(wavs[n]);
        EXPECT_GT(w.peak, 1000) << wavs[n];
        EXPECT_GE(w.rising, 512) << wavs[n];
        EXPECT_LE(w.rising, 1024) << wavs[n];
        EXPECT_NEAR(w.hz, 1000.0, 10.0) << wavs[n];
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, SoundGuest, ::testing::ValuesIn(kBoots),
                         [](const ::testing::TestParamInfo<SoundBoot> &i) {
                             std::string n = i.param.name;
                             for (char &c : n) c = isalnum((unsigned char)c) ? c : '_';
                             return n;
                         });

}  // namespace
