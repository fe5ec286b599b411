// The AdLib card as a game programs it: the OPL2's status and timers
// through the address and data ports, and a note on channel 0 whose
// frequency follows from its F-number, block and multiple, synthesised
// into a WAV file.
#include "hw/audio/sound_ytest_util.h"

namespace {

class AdlibYtest : public SoundYtest {
protected:
    void start_adlib(const std::string &opts = "")
    {
        ASSERT_TRUE(start_board({"-device", "adlib,audiodev=a0" + opts},
                                "out.frequency=44100,out.channels=2,out.format=s16"));
    }
    void reg(uint32_t base, uint8_t r, uint8_t v)
    {
        out(base, r, 1);
        out(base + 1, v, 1);
    }
};

TEST_F(AdlibYtest, StatusAndTimers)
{
    start_adlib(",iobase=0x240");
    // The chip answers at the base, the base + 8 and 0x388.
    // Each start of a timer expires once, seen at the next port access.
    for (uint32_t base : {0x240u, 0x248u, 0x388u}) {
        reg(base, 0x04, 0x00);  // timers stopped
        reg(base, 0x04, 0x80);
        EXPECT_EQ(in(base, 1), 0u) << std::hex << base;
        reg(base, 0x02, 0xff);
        reg(base, 0x04, 0x21);  // start timer 1, mask timer 2
        EXPECT_EQ(in(base, 1), 0xc0u) << std::hex << base;
        reg(base, 0x04, 0x00);
        reg(base, 0x04, 0x80);
        EXPECT_EQ(in(base, 1), 0u);
        reg(base, 0x04, 0x41);  // timer 1 started but masked: the flag is set unseen
        EXPECT_EQ(in(base, 1), 0u);
        reg(base, 0x04, 0x01);  // unmasked
        EXPECT_EQ(in(base, 1), 0xc0u);
    }
}

struct Note {
    unsigned fnum, block, mult;  // multiple register value (0 means one half)
    double hz;
};

class AdlibNotes : public AdlibYtest, public ::testing::WithParamInterface<Note> {};

TEST_P(AdlibNotes, PlaysTheFrequencyOfItsFnumberBlockAndMultiple)
{
    const Note &n = GetParam();
    start_adlib();
    const uint32_t b = 0x388;
    reg(b, 0x01, 0x00);
    reg(b, 0x20, 0x20 | n.mult);  // modulator: sustained
    reg(b, 0x23, 0x20 | n.mult);  // carrier: sustained
    reg(b, 0x40, 0x3f);           // modulator silent
    reg(b, 0x43, 0x00);           // carrier at full level
    reg(b, 0x60, 0xf0);
    reg(b, 0x63, 0xf0);
    reg(b, 0x80, 0x00);
    reg(b, 0x83, 0x00);
    reg(b, 0xc0, 0x01);           // both operators to the output
    reg(b, 0xa0, n.fnum & 0xff);
    reg(b, 0xb0, 0x20 | n.block << 2 | n.fnum >> 8);
    step_ms(600);
    WavFile w = finish();
    ASSERT_TRUE(w.header_ok);
    EXPECT_EQ(w.rate, 44100u);
    ASSERT_GT(w.frames(), 44100u / 2);
    size_t from = w.frames() - 22050;
    EXPECT_NEAR(w.rising(from, w.frames()), n.hz / 2, n.hz / 2 / 100 + 1);
    EXPECT_GT(w.peak(from, w.frames()), 4000);
}

// frequency = F-number x 3579545 / 72 x multiple x 2^(block - 20)
INSTANTIATE_TEST_SUITE_P(Notes, AdlibNotes,
                         ::testing::Values(Note{580, 4, 1, 439.98}, Note{580, 4, 2, 879.96},
                                           Note{0x2ae, 5, 1, 1042.6}, Note{580, 5, 0, 439.98}),
                         [](const ::testing::TestParamInfo<Note> &i) {
                             return "f" + std::to_string(i.param.fnum) + "_b" + std::to_string(i.param.block) +
                                    "_m" + std::to_string(i.param.mult);
                         });

}  // namespace
