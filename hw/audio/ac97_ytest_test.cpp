// AC97 as a guest driver programs it: mixer volumes and rate through BAR 0,
// the PCM-out descriptor ring through BAR 1, a square wave in guest memory
// played into a WAV file until the last valid buffer halts the channel.
#include "hw/audio/sound_ytest_util.h"

namespace {

constexpr uint64_t kWave = 0x100000, kBdl = 0x200000;
constexpr uint32_t kPo = 0x10;  // the PCM-out block

class Ac97Ytest : public SoundYtest {
protected:
    void start_ac97()
    {
        ASSERT_TRUE(start_board({"-device", "AC97,audiodev=a0,addr=4"},
                                "out.frequency=48000,out.channels=2,out.format=s16"));
        cfg_write(0x10, kIo0 | 1);
        cfg_write(0x14, kIo1 | 1);
        cfg_write(0x04, 0x5);  // I/O, bus master
    }
    // Two descriptors of `frames` / 2 stereo frames each.
    void queue_square(size_t frames, uint32_t flags)
    {
        std::vector<uint8_t> wave = square_s16(frames, 48, 8000);
        mem_write(kWave, wave);
        uint32_t half = (uint32_t)wave.size() / 2;
        std::vector<uint8_t> bdl;
        for (int i = 0; i < 2; i++) {
            put32(bdl, (uint32_t)(kWave + i * half));
            put32(bdl, (half / 2) | flags);
        }
        mem_write(kBdl, bdl);
        out(kIo1 + kPo + 0x0, (uint32_t)kBdl, 4);
        out(kIo1 + kPo + 0x5, 1, 1);  // last valid index
    }
};

TEST_F(Ac97Ytest, MixerAndBusMasterRegisters)
{
    start_ac97();
    EXPECT_EQ(cfg_read(0), 0x24158086u);
    struct {
        uint32_t port;
        int size;
        uint32_t value;
    } regs[] = {
        {kIo0 + 0x02, 2, 0x8000}, {kIo0 + 0x18, 2, 0x8808}, {kIo0 + 0x1c, 2, 0x8808}, {kIo0 + 0x26, 2, 0x000f},
        {kIo0 + 0x28, 2, 0x0809}, {kIo0 + 0x2a, 2, 0x0009}, {kIo0 + 0x2c, 2, 0xbb80}, {kIo0 + 0x7c, 2, 0x8384},
        {kIo0 + 0x7e, 2, 0x7600}, {kIo0 + 0x02, 1, 0xff},   {kIo0 + 0x100, 2, 0xffff}, {kIo1 + kPo + 0x6, 2, 0x0001},
        {kIo1 + 0x30, 4, 0x100},  {kIo1 + 0x34, 1, 0},      {kIo1 + 0x34, 1, 1},      {kIo1 + kPo + 0x0, 2, 0xffff},
    };
    for (auto &r : regs) EXPECT_EQ(in(r.port, r.size), r.value) << std::hex << r.port;
    // Rates: ignored while variable rate is off, stored while it is on,
    // and back to 48000 when it is switched off again.
    out(kIo0 + 0x2a, 0, 2);
    out(kIo0 + 0x2c, 22050, 2);
    EXPECT_EQ(in(kIo0 + 0x2c, 2), 0xbb80u);
    out(kIo0 + 0x2a, 1, 2);
    out(kIo0 + 0x2c, 22050, 2);
    EXPECT_EQ(in(kIo0 + 0x2c, 2), 22050u);
    out(kIo0 + 0x2a, 0, 2);
    EXPECT_EQ(in(kIo0 + 0x2c, 2), 0xbb80u);
    // Masks of the volume registers; global control refuses resets.
    out(kIo0 + 0x02, 0xffff, 2);
    EXPECT_EQ(in(kIo0 + 0x02, 2), 0xbf3fu);
    out(kIo1 + 0x2c, 0x39, 4);
    out(kIo1 + 0x2c, 0x06, 4);
    EXPECT_EQ(in(kIo1 + 0x2c, 4), 0x39u);
    // A control write with run and reset only resets.
    out(kIo1 + kPo + 0x0, 0x1234, 4);
    out(kIo1 + kPo + 0xb, 0x10, 1);
    out(kIo1 + kPo + 0xb, 0x13, 1);
    EXPECT_EQ(in(kIo1 + kPo + 0x0, 4), 0u);
    EXPECT_EQ(in(kIo1 + kPo + 0xb, 1), 0x10u);
}

TEST_F(Ac97Ytest, PcmOutPlaysUntilTheLastValidBuffer)
{
    start_ac97();
    out(kIo0 + 0x02, 0x0000, 2);  // master: unmuted, no attenuation
    out(kIo0 + 0x18, 0x0000, 2);  // PCM out likewise
    queue_square(9600, 1u << 31);
    out(kIo1 + kPo + 0xb, 0x15, 1);  // run, last-valid and completion interrupts
    step_ms(500);
    uint32_t sr = in(kIo1 + kPo + 0x6, 2);
    EXPECT_EQ(sr & 0x0f, 0x0fu) << "halted at the last valid buffer with both interrupts";
    EXPECT_TRUE(in(kIo1 + 0x30, 4) & 0x40);
    out(kIo1 + kPo + 0x6, 0x1c, 2);
    EXPECT_EQ(in(kIo1 + 0x30, 4) & 0x40, 0u);
    WavFile w = finish();
    ASSERT_TRUE(w.header_ok);
    EXPECT_EQ(w.rate, 48000u);
    EXPECT_EQ(w.channels, 2u);
    // 200 ms of tone, then silence.
    EXPECT_NEAR(w.rising(0, w.frames()), 200, 2);
    EXPECT_NEAR(w.peak(0, w.frames()), 8000, 200);
    EXPECT_EQ(w.peak(w.frames() - 4800, w.frames()), 0);
}

TEST_F(Ac97Ytest, MutedMasterPlaysSilence)
{
    start_ac97();
    queue_square(9600, 0);
    out(kIo1 + kPo + 0xb, 0x01, 1);
    step_ms(300);
    WavFile w = finish();
    ASSERT_TRUE(w.header_ok);
    EXPECT_GT(w.frames(), 4800u);
    EXPECT_EQ(w.peak(0, w.frames()), 0);
}

}  // namespace
