// The PC speaker as a guest drives it: PIT channel 2 in mode 3 with a count,
// port 0x61 gating it onto the speaker, played into a WAV file over a
// stepped virtual clock.
#include <fstream>
#include <iterator>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

class PcspkYtest : public YtestEngineFixture {
protected:
    std::vector<uint8_t> run_and_read_wav(const std::vector<std::pair<unsigned, unsigned>> &writes, int steps)
    {
        std::string wav = dir_ + "/out.wav";
        EXPECT_TRUE(start({"-machine", "pc-i440fx-11.1,pcspk-audiodev=w0", "-vga", "none", "-nodefaults", "-accel",
                           "ytest", "-m", "64", "-audiodev",
                           "wav,id=w0,path=" + wav + ",out.frequency=32000,out.channels=1,out.format=u8"}))
            << errors_;
        for (auto &[port, v] : writes) {
            out("outb", port, v);
        }
        for (int i = 0; i < steps; i++) {
            clock_step(10000000);
        }
        // An orderly end completes the file's header.
        end_engine(SIGTERM);
        std::ifstream f(wav, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
};

uint32_t le32(const std::vector<uint8_t> &b, size_t o)
{
    return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | (uint32_t)b[o + 3] << 24;
}

// Counts rising edges through the middle level of u8 samples.
int rising_edges(const std::vector<uint8_t> &b, size_t from, size_t to)
{
    int n = 0;
    for (size_t i = from + 1; i < to; i++) {
        n += b[i - 1] < 128 && b[i] >= 128;
    }
    return n;
}

TEST_F(PcspkYtest, Count1193PlaysAThousandHertzIntoTheWavFile)
{
    // Channel 2, low then high byte, mode 3; count 1193; gate and data on.
    std::vector<uint8_t> w = run_and_read_wav({{0x43, 0xb6}, {0x42, 1193 & 0xff}, {0x42, 1193 >> 8}, {0x61, 0x03}}, 100);
    ASSERT_GE(w.size(), 44u);
    EXPECT_EQ(std::string(w.begin(), w.begin() + 4), "RIFF");
    EXPECT_EQ(le32(w, 24), 32000u) << "rate";
    EXPECT_EQ(w[34], 8) << "bits";
    uint32_t dlen = le32(w, 40);
    EXPECT_EQ(le32(w, 4), dlen + 36);
    ASSERT_EQ(w.size(), 44u + dlen);
    // About one virtual second at 32000 frames per second.
    EXPECT_NEAR((double)dlen, 32000.0, 1200.0);
    // Half a second in the middle of the tone: 500 periods, within 1%.
    size_t mid = 44 + dlen / 4;
    EXPECT_NEAR(rising_edges(w, mid, mid + 16000), 500, 5);
}

TEST_F(PcspkYtest, GateWithoutDataStaysSilent)
{
    std::vector<uint8_t> w = run_and_read_wav({{0x43, 0xb6}, {0x42, 1193 & 0xff}, {0x42, 1193 >> 8}, {0x61, 0x01}}, 30);
    ASSERT_GE(w.size(), 44u);
    for (size_t i = 44; i < w.size(); i++) {
        ASSERT_EQ(w[i], 0x80) << "at " << i;
    }
}

}  // namespace
