// The HD Audio controller with an "hda-duplex" codec as a guest driver
// programs them: verbs through the immediate command registers and the
// command/response rings, then an output stream whose descriptor list
// points at a square wave in guest memory, played into a WAV file.
#include "hw/audio/sound_ytest_util.h"

namespace {

constexpr uint64_t kWave = 0x100000, kBdl = 0x200000, kCorb = 0x300000, kRirb = 0x301000, kPos = 0x302000;
constexpr uint32_t kOut0 = 0x100;  // stream 4, the first output stream

class IntelHdaYtest : public SoundYtest {
protected:
    void start_hda(const std::string &codec = "hda-duplex,audiodev=a0")
    {
        ASSERT_TRUE(start_board({"-device", "intel-hda,addr=4", "-device", codec},
                                "out.frequency=48000,out.channels=2,out.format=s16"));
        cfg_write(0x10, kMem);
        cfg_write(0x04, 0x6);  // memory, bus master
        wr(kMem + 0x08, 1, 4);  // out of reset
    }
    // One verb through the immediate command interface.
    uint32_t verb(uint32_t nid, uint32_t data)
    {
        wr(kMem + 0x60, nid << 20 | data, 4);
        wr(kMem + 0x68, 1, 2);
        EXPECT_EQ(rd(kMem + 0x68, 2) & 3, 2u) << "result valid, not busy";
        return rd(kMem + 0x64, 4);
    }
    // Plays `frames` of a 1 kHz square (48 frames a period) from two
    // descriptors for `ms` of virtual time.
    void play(size_t frames, int16_t amp, int ms)
    {
        std::vector<uint8_t> wave = square_s16(frames, 48, amp);
        mem_write(kWave, wave);
        uint32_t half = (uint32_t)wave.size() / 2;
        std::vector<uint8_t> bdl;
        for (int i = 0; i < 2; i++) {
            put32(bdl, (uint32_t)(kWave + i * half));
            put32(bdl, 0);
            put32(bdl, half);
            put32(bdl, 1);  // interrupt on completion
        }
        mem_write(kBdl, bdl);
        verb(2, 0x20011);   // format: 48 kHz, 16 bit, 2 channels
        verb(2, 0x70610);   // stream 1, channel 0
        wr(kMem + kOut0 + 0x18, (uint32_t)kBdl, 4);
        wr(kMem + kOut0 + 0x1c, 0, 4);
        wr(kMem + kOut0 + 0x08, (uint32_t)wave.size(), 4);
        wr(kMem + kOut0 + 0x0c, 1, 2);
        wr(kMem + kOut0 + 0x12, 0x11, 2);
        wr(kMem + 0x70, (uint32_t)kPos | 1, 4);  // position buffer
        wr(kMem + 0x20, 0x80000000u | 1u << 4, 4);  // global and stream 4 interrupts
        wr(kMem + kOut0, 0x00100002, 4);  // stream number 1, run
        step_ms(ms);
    }
};

TEST_F(IntelHdaYtest, RegistersAndCodecIdentity)
{
    start_hda();
    EXPECT_EQ(cfg_read(0), 0x26688086u);
    EXPECT_EQ(cfg_read(8) >> 8, 0x040300u);
    struct {
        uint32_t off;
        int size;
        uint32_t value;
    } regs[] = {{0x00, 4, 0x4401}, {0x01, 1, 0}, {0x03, 1, 0x01}, {0x4e, 1, 0x42}, {0x0e, 2, 0x0001},
                {kOut0 + 0x03, 1, 0x20}, {kOut0 + 0x10, 2, 0x0100}, {0x2000, 4, 0x4401}};
    for (auto &r : regs) EXPECT_EQ(rd(kMem + r.off, r.size), r.value) << std::hex << r.off;
    // Writing 0 to STATESTS clears it like writing ones.
    wr(kMem + 0x0e, 0, 2);
    EXPECT_EQ(rd(kMem + 0x0e, 2), 0u);
    struct {
        uint32_t nid, data, response;
    } verbs[] = {
        {0, 0xf0000, 0x1af40022},  {0, 0xf0002, 0x00100101}, {1, 0xf0004, 0x00020004}, {2, 0xf0012, 0x80034a4a},
        {3, 0xf0012, 0},           {3, 0xf0200, 0x02},       {3, 0xf1c00, 0x00004010}, {5, 0xf1c00, 0x00805020},
        {4, 0xf0200, 0x05},        {2, 0xa0000, 0x0011},     {2, 0xb2000, 74},         {9, 0xf0000, 0},
        {2, 0x38000 | 1 << 13 | 127, 0}, {2, 0xb2000, 127},  {0, 0xf2000, 0x1af40022},
    };
    for (auto &v : verbs) EXPECT_EQ(verb(v.nid, v.data), v.response) << v.nid << " " << std::hex << v.data;
}

TEST_F(IntelHdaYtest, CommandRingAnswersIntoTheResponseRing)
{
    start_hda();
    std::vector<uint8_t> corb;
    put32(corb, 0);
    put32(corb, 0x000f0000);  // entry 1: root vendor id
    put32(corb, 0x004f0009);  // entry 2: adc widget caps
    mem_write(kCorb, corb);
    wr(kMem + 0x40, (uint32_t)kCorb, 4);
    wr(kMem + 0x50, (uint32_t)kRirb, 4);
    wr(kMem + 0x5a, 0xff, 2);
    wr(kMem + 0x5c, 0x03, 1);  // response interrupt and DMA
    wr(kMem + 0x48, 2, 2);
    wr(kMem + 0x4c, 0x02, 1);  // run
    EXPECT_EQ(rd(kMem + 0x4a, 2), 2u);
    EXPECT_EQ(rd(kMem + 0x58, 2), 2u);
    EXPECT_EQ(rd(kMem + 0x5d, 1) & 1, 1u);
    std::vector<uint8_t> r = mem_read(kRirb + 8, 16);
    ASSERT_EQ(r.size(), 16u);
    auto le = [&](int o) { return r[o] | r[o + 1] << 8 | r[o + 2] << 16 | (uint32_t)r[o + 3] << 24; };
    EXPECT_EQ(le(0), 0x1af40022u);
    EXPECT_EQ(le(4), 0u) << "solicited, codec 0";
    EXPECT_EQ(le(8), 0x0010011bu);
}

TEST_F(IntelHdaYtest, OutputStreamPlaysTheBufferIntoTheWavFile)
{
    start_hda();
    play(4800, 8000, 500);
    uint32_t ctl = rd(kMem + kOut0, 4);
    EXPECT_TRUE(ctl & (1u << 26)) << "buffer completion status";
    EXPECT_EQ(rd(kMem + 0x24, 4) & 0x80000010u, 0x80000010u);
    std::vector<uint8_t> pos = mem_read(kPos + 8 * 4, 4);
    ASSERT_EQ(pos.size(), 4u);
    EXPECT_LT(pos[0] | pos[1] << 8 | pos[2] << 16, 4800 * 4);
    WavFile w = finish();
    ASSERT_TRUE(w.header_ok);
    EXPECT_EQ(w.rate, 48000u);
    EXPECT_EQ(w.channels, 2u);
    EXPECT_EQ(w.bits, 16u);
    ASSERT_GT(w.frames(), 48000u * 4 / 10);
    // 100 ms in the middle of the ring's loop: 100 periods.
    size_t mid = w.frames() / 2;
    EXPECT_NEAR(w.rising(mid, mid + 4800), 100, 1);
    EXPECT_NEAR(w.peak(mid, mid + 4800), 8000, 200);
}

TEST_F(IntelHdaYtest, AGainAbove74SaturatesInsteadOfWrapping)
{
    start_hda();
    verb(2, 0x3b000 | 127);  // output amp, both sides, gain 127
    play(4800, 8000, 300);
    WavFile w = finish();
    ASSERT_TRUE(w.header_ok);
    size_t mid = w.frames() / 2;
    // 127 * 255 / 74 kept in 8 bits would play at 181/255 of the level.
    EXPECT_NEAR(w.peak(mid, mid + 4800), 8000, 200);
}

TEST_F(IntelHdaYtest, HostileDescriptorsAndRingsStayInBounds)
{
    start_hda();
    // Descriptors with zero and huge lengths, addresses past RAM, a ring
    // size smaller than the entries, rings placed over the registers.
    std::vector<uint8_t> bdl;
    uint64_t addrs[] = {0xfffffffffffff000ull, 0, kMem, 0x7fffffff0ull};
    uint32_t lens[] = {0xffffffff, 0, 0x100, 0x80000000};
    for (int i = 0; i < 4; i++) {
        put32(bdl, (uint32_t)addrs[i]);
        put32(bdl, (uint32_t)(addrs[i] >> 32));
        put32(bdl, lens[i]);
        put32(bdl, 1);
    }
    mem_write(kBdl, bdl);
    wr(kMem + 0x40, kMem, 4);
    wr(kMem + 0x50, kMem + 0x40, 4);
    wr(kMem + 0x5c, 0x07, 1);
    wr(kMem + 0x48, 0xff, 2);
    wr(kMem + 0x4c, 0x02, 1);
    verb(2, 0x70610);
    wr(kMem + kOut0 + 0x18, (uint32_t)kBdl, 4);
    wr(kMem + kOut0 + 0x08, 7, 4);
    wr(kMem + kOut0 + 0x0c, 0xff, 2);
    wr(kMem + 0x70, 0xfffffff9u, 4);
    wr(kMem + 0x74, 0xffffffffu, 4);
    wr(kMem + kOut0, 0x00100002, 4);
    step_ms(50);
    wr(kMem + kOut0, 0x00000001, 4);  // reset while running
    EXPECT_EQ(rd(kMem + kOut0, 4), 0x20000001u);
    wr(kMem + 0x08, 0, 4);  // controller reset
    EXPECT_EQ(rd(kMem + 0x08, 4), 0u);
    EXPECT_EQ(cmd("clock_step 1000000").rfind("OK", 0), 0u);
}

}  // namespace
