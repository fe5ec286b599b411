// The Gravis UltraSound as a DOS driver programs it: sample memory loaded
// by ISA DMA channel 3 (terminal count seen in the DMA control register)
// and port by port, one voice looping over a 64-sample square wave played
// into a WAV file forward, bidirectionally and in 16-bit data, and the
// register file's rules around reset and voice interrupts.
#include "hw/audio/sound_ytest_util.h"

namespace {

constexpr uint32_t kGus = 0x240;
constexpr uint64_t kBuf = 0x20000;  // page 2, offset 0

class GusYtest : public SoundYtest {
protected:
    void start_gus()
    {
        ASSERT_TRUE(start_board({"-device", "gus,audiodev=a0"}, "out.frequency=44100,out.channels=2,out.format=s16"));
    }
    void reg8(uint8_t r, uint8_t v)
    {
        out(kGus + 0x103, r, 1);
        out(kGus + 0x105, v, 1);
    }
    void reg16(uint8_t r, uint16_t v)
    {
        out(kGus + 0x103, r, 1);
        out(kGus + 0x104, v & 0xff, 1);
        out(kGus + 0x105, v >> 8, 1);
    }
    uint32_t reg_read(uint8_t r, bool hi = true)
    {
        out(kGus + 0x103, r, 1);
        return in(kGus + (hi ? 0x105 : 0x104), 1);
    }
    void poke(uint32_t addr, uint8_t v)
    {
        reg16(0x43, addr & 0xffff);
        reg8(0x44, (addr >> 16) & 0x0f);
        out(kGus + 0x107, v, 1);
    }
    uint32_t peek(uint32_t addr)
    {
        reg16(0x43, addr & 0xffff);
        reg8(0x44, (addr >> 16) & 0x0f);
        return in(kGus + 0x107, 1);
    }
    // ISA DMA channel 3: single mode, one pass, memory to device.
    void program_dma3(uint32_t len)
    {
        out(0x0a, 0x07, 1);
        out(0x0c, 0, 1);
        out(0x0b, 0x4b, 1);
        out(0x06, kBuf & 0xff, 1);
        out(0x06, (kBuf >> 8) & 0xff, 1);
        out(0x82, (kBuf >> 16) & 0xff, 1);
        out(0x07, (len - 1) & 0xff, 1);
        out(0x07, (len - 1) >> 8, 1);
        out(0x0a, 0x03, 1);
    }
    // Voice 0 alone, full volume without a ramp, all to the first channel,
    // looping over [start, end) samples with the given voice control.
    void play_voice0(uint32_t start, uint32_t end, uint8_t voice_ctl, uint16_t fc)
    {
        reg8(0x4c, 0x01);  // run
        reg8(0x0e, 0x00);  // one active voice
        out(kGus + 0x102, 0, 1);
        reg16(0x02, (uint16_t)((start << 9) >> 16));
        reg16(0x03, (uint16_t)(start << 9));
        reg16(0x04, (uint16_t)((end << 9) >> 16));
        reg16(0x05, (uint16_t)(end << 9));
        reg16(0x0a, (uint16_t)((start << 9) >> 16));
        reg16(0x0b, (uint16_t)(start << 9));
        reg16(0x01, fc);
        reg16(0x09, 0xfff0);
        reg8(0x0c, 0x0f);
        reg8(0x0d, 0x01);  // volume ramp stopped
        reg8(0x00, voice_ctl);
    }
};

// n/2 samples high, n/2 low.
std::vector<uint8_t> square8(int n)
{
    std::vector<uint8_t> v(n);
    for (int i = 0; i < n; i++) v[i] = i < n / 2 ? 0x40 : 0xc0;
    return v;
}

TEST_F(GusYtest, DmaLoadsSampleMemoryAndSignalsTerminalCount)
{
    start_gus();
    std::vector<uint8_t> wave = square8(64);
    mem_write(kBuf, wave);
    program_dma3((uint32_t)wave.size());
    reg8(0x4c, 0x07);         // run, DAC, synthesiser interrupts
    reg16(0x42, 0x1000 / 16); // card address 0x1000
    reg8(0x41, 0x21);         // go, terminal-count interrupt
    step_ms(20);
    EXPECT_EQ(in(kGus + 6, 1) & 0x80, 0x80u) << "DMA terminal count in the IRQ status";
    // Reading the DMA control answers bit 6 once and clears the source.
    EXPECT_EQ(reg_read(0x41) & 0x41, 0x40u);
    EXPECT_EQ(in(kGus + 6, 1) & 0x80, 0u);
    EXPECT_EQ(reg_read(0x41) & 0x40, 0u);
    for (uint32_t i : {0u, 31u, 32u, 63u}) EXPECT_EQ(peek(0x1000 + i), wave[i]) << i;
    EXPECT_EQ(peek(0x1000 + 64), 0u) << "nothing past the delivered bytes";
}

TEST_F(GusYtest, RegisterRulesAroundResetAndVoiceInterrupts)
{
    start_gus();
    // Reset held: voice registers ignore writes.
    reg8(0x4c, 0x00);
    reg16(0x01, 0x1234);
    EXPECT_EQ(reg_read(0x81, false) | reg_read(0x81) << 8, 0u);
    EXPECT_EQ(reg_read(0x8e), 0xcdu) << "reset gives 14 active voices";
    reg8(0x4c, 0x01);
    out(kGus + 0x102, 5, 1);
    reg16(0x01, 0x1234);
    EXPECT_EQ(reg_read(0x81, false) | reg_read(0x81) << 8, 0x1234u);
    // Acknowledging with nothing pending.
    out(kGus + 0x103, 0x8f, 1);
    EXPECT_EQ(reg_read(0x8f), 0xe8u);
    // The DRAM window, byte by byte, wraps within 1 MiB.
    poke(0xfffff, 0x5a);
    EXPECT_EQ(peek(0xfffff), 0x5au);
}

struct LoopCase {
    const char *name;
    uint8_t voice_ctl;
    bool wide;
    double tone;  // rising crossings a second
};
void PrintTo(const LoopCase &c, std::ostream *os) { *os << c.name; }

class GusLoops : public GusYtest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(GusLoops, AVoicePlaysItsLoopIntoTheWavFile)
{
    const LoopCase &c = GetParam();
    start_gus();
    // 56 samples at 7/8 of a sample a frame (fc 64 with one voice at
    // 44.1 kHz): 64 frames a loop, a tone of 689 Hz. A bidirectional voice
    // plays the end address itself when it turns: one more low sample.
    std::vector<uint8_t> wave = square8(56);
    wave.push_back(0xc0);
    uint32_t start = 0x100;
    if (c.wide) {
        // 16-bit data: sample i lives at byte 2i of its 256 KiB bank.
        for (int i = 0; i < 57; i++) {
            int16_t v = i < 28 ? 0x4000 : -0x4000;
            poke(2 * (start + i), (uint8_t)v);
            poke(2 * (start + i) + 1, (uint8_t)((uint16_t)v >> 8));
        }
    } else {
        for (int i = 0; i < 57; i++) poke(start + i, wave[i]);
    }
    play_voice0(start, start + 56, c.voice_ctl, 64);
    step_ms(1000);
    EXPECT_EQ(reg_read(0x80) & 0x01, 0u) << "still running";
    WavFile w = finish();
    ASSERT_TRUE(w.header_ok);
    EXPECT_EQ(w.rate, 44100u);
    EXPECT_EQ(w.channels, 2u);
    ASSERT_GT(w.frames(), 40000u);
    size_t mid = w.frames() / 2;
    EXPECT_NEAR(w.rising(mid - 11025, mid + 11025), c.tone / 2.0, 2);
    // (0x4000 x 32704 >> 16) x 15 / 16.
    EXPECT_NEAR(w.peak(mid - 11025, mid + 11025), 7665, 80);
}

INSTANTIATE_TEST_SUITE_P(Modes, GusLoops,
                         ::testing::Values(LoopCase{"forward", 0x08, false, 44100 / 64.0},
                                           LoopCase{"bidirectional", 0x18, false, 44100 / 128.0},
                                           LoopCase{"forward16", 0x0c, true, 44100 / 64.0}),
                         [](const ::testing::TestParamInfo<LoopCase> &i) { return std::string(i.param.name); });

}  // namespace
