// The CS4231A as a guest driver programs it: the format register under
// mode-change enable, a playback count with its interrupt, ISA DMA channel
// 3 from a square wave in guest memory, for each sample coding (8-bit
// unsigned, mu-law, A-law, big-endian 16-bit), played into a stereo WAV
// file (a mono file would hold the sum of both mixing channels).
#include "hw/audio/sound_ytest_util.h"

namespace {

constexpr uint32_t kCs = 0x534;
constexpr uint64_t kBuf = 0x20000;  // page 2, offset 0

class Cs4231aYtest : public SoundYtest {
protected:
    void ireg(uint8_t index, uint8_t v, bool mce = true)
    {
        out(kCs, index | (mce ? 0x40 : 0), 1);
        out(kCs + 1, v, 1);
    }
    uint32_t ireg_read(uint8_t index)
    {
        out(kCs, index, 1);
        return in(kCs + 1, 1);
    }
    // ISA DMA channel 3: single mode, auto-initialise, memory to device.
    void program_dma3(uint32_t len)
    {
        out(0x0a, 0x07, 1);
        out(0x0c, 0, 1);
        out(0x0b, 0x5b, 1);
        out(0x06, kBuf & 0xff, 1);
        out(0x06, (kBuf >> 8) & 0xff, 1);
        out(0x82, (kBuf >> 16) & 0xff, 1);
        out(0x07, (len - 1) & 0xff, 1);
        out(0x07, (len - 1) >> 8, 1);
        out(0x0a, 0x03, 1);
    }
};

TEST_F(Cs4231aYtest, RegistersAfterReset)
{
    ASSERT_TRUE(start_board({"-device", "cs4231a,audiodev=a0"}, "out.frequency=8000,out.channels=2,out.format=s16"));
    EXPECT_EQ(in(kCs, 1), 0x40u);
    struct {
        uint8_t index;
        uint32_t value;
    } regs[] = {{2, 0x88}, {6, 0x80}, {9, 0x08}, {12, 0x8a}, {11, 0x00}};
    for (auto &r : regs) EXPECT_EQ(ireg_read(r.index), r.value) << (int)r.index;
    // I8 without mode-change enable and without the playback interrupt bit
    // stays as it was.
    ireg(8, 0x08, false);
    EXPECT_EQ(ireg_read(8), 0u);
    // Setting MCE while I9 asks for calibration: I11 shows it once.
    out(kCs, 0x00, 1);
    ireg(9, 0x18, false);
    out(kCs, 0x4b, 1);
    EXPECT_EQ(in(kCs + 1, 1) & 0x20, 0x20u);
    EXPECT_EQ(in(kCs + 1, 1) & 0x20, 0u);
    // Mode 1 reaches only I0..I15: index 0x19 reads I9.
    EXPECT_EQ(ireg_read(0x19), ireg_read(9));
}

struct Coding {
    const char *name;
    uint8_t i8;     // format register: 8 kHz, mono
    std::vector<uint8_t> high, low;  // one sample's bytes
    int peak;       // its level in the file
};

class Cs4231aCodings : public Cs4231aYtest, public ::testing::WithParamInterface<Coding> {};

TEST_P(Cs4231aCodings, PlaysASquareWaveWithAnInterruptPerCount)
{
    const Coding &c = GetParam();
    ASSERT_TRUE(start_board({"-device", "cs4231a,audiodev=a0"}, "out.frequency=8000,out.channels=2,out.format=s16"));
    // 1 kHz at 8 kHz: 4 samples high, 4 low; 1600 samples.
    std::vector<uint8_t> wave;
    for (int i = 0; i < 1600; i++) {
        const std::vector<uint8_t> &s = (i % 8) < 4 ? c.high : c.low;
        wave.insert(wave.end(), s.begin(), s.end());
    }
    mem_write(kBuf, wave);
    program_dma3((uint32_t)wave.size());
    ireg(12, 0x40);  // mode 2: I16..I31 reachable
    ireg(8, c.i8);
    ireg(10, 0x02);  // interrupt enable
    ireg(15, 800 & 0xff);
    ireg(14, 800 >> 8);
    ireg(9, 0x01);   // playback enable
    out(kCs, 0x00, 1);
    step_ms(300);
    EXPECT_EQ(in(kCs + 2, 1) & 1, 1u) << "playback interrupt";
    EXPECT_EQ(ireg_read(24) & 0x10, 0x10u);
    out(kCs + 2, 0, 1);
    EXPECT_EQ(in(kCs + 2, 1) & 1, 0u);
    step_ms(200);
    WavFile w = finish();
    ASSERT_TRUE(w.header_ok);
    EXPECT_EQ(w.rate, 8000u);
    ASSERT_GT(w.frames(), 3000u);
    size_t mid = w.frames() / 2;
    EXPECT_NEAR(w.rising(mid - 1000, mid + 1000), 250, 2);
    EXPECT_NEAR(w.peak(mid - 1000, mid + 1000), c.peak, c.peak / 50);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Cs4231aCodings,
    ::testing::Values(Coding{"u8", 0x00, {0xc0}, {0x40}, 16384},
                      Coding{"mulaw", 0x20, {0x80}, {0x00}, 32124},
                      Coding{"alaw", 0x60, {0x80}, {0x00}, 5504},
                      Coding{"s16be", 0xc0, {0x30, 0x00}, {0xd0, 0x00}, 12288}),
    [](const ::testing::TestParamInfo<Coding> &i) { return std::string(i.param.name); });

}  // namespace
