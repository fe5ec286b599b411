// The Sound Blaster 16 as a DOS driver programs it: DSP reset and
// identification, a sample rate, and 8-bit auto-initialise DMA through ISA
// DMA channel 1 from a square wave in guest memory, played into a WAV file
// with an interrupt per block.
#include "hw/audio/sound_ytest_util.h"

namespace {

constexpr uint32_t kSb = 0x220;
constexpr uint64_t kBuf = 0x10000;  // page 1, offset 0

class Sb16Ytest : public SoundYtest {
protected:
    void start_sb16()
    {
        ASSERT_TRUE(start_board({"-device", "sb16,audiodev=a0"}, "out.frequency=16000,out.channels=1,out.format=u8"));
    }
    void dsp(std::initializer_list<uint8_t> bytes)
    {
        for (uint8_t b : bytes) out(kSb + 0xc, b, 1);
    }
    uint32_t dsp_read() { return in(kSb + 0xa, 1); }
    void reset_dsp()
    {
        out(kSb + 0x6, 1, 1);
        out(kSb + 0x6, 0, 1);
    }
    uint32_t mixer(uint8_t reg)
    {
        out(kSb + 0x4, reg, 1);
        return in(kSb + 0x5, 1);
    }
    // ISA DMA channel 1: single mode, auto-initialise, memory to device.
    void program_dma1(uint32_t len)
    {
        out(0x0a, 0x05, 1);  // mask
        out(0x0c, 0, 1);     // flip-flop
        out(0x0b, 0x59, 1);
        out(0x02, kBuf & 0xff, 1);
        out(0x02, (kBuf >> 8) & 0xff, 1);
        out(0x83, (kBuf >> 16) & 0xff, 1);
        out(0x03, (len - 1) & 0xff, 1);
        out(0x03, (len - 1) >> 8, 1);
        out(0x0a, 0x01, 1);  // unmask
    }
};

TEST_F(Sb16Ytest, DspResetIdentificationAndCommands)
{
    start_sb16();
    reset_dsp();
    EXPECT_EQ(in(kSb + 0xe, 1), 0x80u);
    EXPECT_EQ(dsp_read(), 0xaau);
    EXPECT_EQ(in(kSb + 0xe, 1), 0u);
    dsp({0xe1});
    EXPECT_EQ(dsp_read(), 0x04u);
    EXPECT_EQ(dsp_read(), 0x05u);
    dsp({0xe3});
    std::string id;
    for (int i = 0; i < 44; i++) id += (char)dsp_read();
    EXPECT_EQ(id, "COPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.");
    EXPECT_EQ(dsp_read(), 0u);
    dsp({0xe0, 0xaa});
    EXPECT_EQ(dsp_read(), 0x55u);
    dsp({0x74, 1, 2, 0xe1});
    EXPECT_EQ(dsp_read(), 0x04u);
    dsp({0xe4, 0x5a, 0xe8});
    EXPECT_EQ(dsp_read(), 0x5au);
    // Mixer: the interrupt and DMA selects of the defaults; 0x82 ignores
    // writes; an index above the register file is kept to it.
    EXPECT_EQ(mixer(0x80), 0x02u);
    EXPECT_EQ(mixer(0x81), 0x22u);
    out(kSb + 0x4, 0x82, 1);
    out(kSb + 0x5, 0x07, 1);
    EXPECT_EQ(mixer(0x82), 0x00u);
    EXPECT_EQ(mixer(0x04), 0x88u);
}

TEST_F(Sb16Ytest, EightBitAutoInitDmaPlaysWithAnInterruptPerBlock)
{
    start_sb16();
    // 16 kHz, 1 kHz square: 16 samples a period, 3200 bytes (two blocks).
    std::vector<uint8_t> wave;
    for (int i = 0; i < 3200; i++) wave.push_back((i % 16) < 8 ? 0xc0 : 0x40);
    mem_write(kBuf, wave);
    program_dma1(3200);
    reset_dsp();
    EXPECT_EQ(dsp_read(), 0xaau);
    dsp({0xd1});               // speaker on
    dsp({0x41, 0x3e, 0x80});   // 16000 Hz
    dsp({0xc6, 0x00, (1600 - 1) & 0xff, (1600 - 1) >> 8});  // 8-bit auto-init, mono unsigned, 1600-byte blocks
    step_ms(300);
    EXPECT_EQ(mixer(0x82) & 1, 1u) << "8-bit DMA interrupt pending";
    in(kSb + 0xe, 1);          // acknowledge
    EXPECT_EQ(mixer(0x82) & 1, 0u);
    step_ms(200);
    dsp({0xd0});               // pause
    WavFile w = finish();
    ASSERT_TRUE(w.header_ok);
    EXPECT_EQ(w.rate, 16000u);
    EXPECT_EQ(w.bits, 8u);
    EXPECT_EQ(w.channels, 1u);
    ASSERT_GT(w.frames(), 6000u);
    size_t mid = w.frames() / 2;
    EXPECT_NEAR(w.rising(mid - 2000, mid + 2000), 250, 2);
}

TEST_F(Sb16Ytest, HostileCommandStreamsStayInBounds)
{
    start_sb16();
    // Commands without a reset, parameter overruns, zero and odd block
    // sizes, a silence of the longest length, transfers without DMA set up.
    reset_dsp();
    for (int c = 0; c < 256; c++) {
        dsp({(uint8_t)c, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
        for (int i = 0; i < 52; i++) dsp_read();
        if (c % 32 == 0) {
            EXPECT_EQ(cmd("clock_step 1000000").rfind("OK", 0), 0u);
        }
    }
    program_dma1(1);
    dsp({0x48, 0xff, 0xff, 0x1c, 0xb6, 0x30, 0, 0, 0xd4, 0x80, 0xff, 0xff});
    step_ms(30);
    reset_dsp();
    EXPECT_EQ(dsp_read(), 0xaau);
}

}  // namespace
