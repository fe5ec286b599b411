// Test support: a sound card on the i440FX board under the test protocol,
// playing into a WAV file of the wav back end "a0". PCI helpers place the
// card's BARs and enable it; the WAV reader returns the format and the
// samples once the engine has ended and completed the file.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

struct WavFile {
    uint32_t rate = 0;
    unsigned channels = 0, bits = 0;
    std::vector<uint8_t> data;
    bool header_ok = false;

    // Sample i of channel 0 as a signed value (u8 is recentred).
    int sample(size_t i) const
    {
        size_t frame = (bits / 8) * channels;
        size_t o = i * frame;
        if (bits == 8) return (int)data[o] - 128;
        return (int16_t)(data[o] | data[o + 1] << 8);
    }
    size_t frames() const { return channels && bits ? data.size() / ((bits / 8) * channels) : 0; }
    // Crossings of channel 0 from below to at-or-above zero in [from, to).
    int rising(size_t from, size_t to) const
    {
        int n = 0;
        for (size_t i = from + 1; i < to && i < frames(); i++) n += sample(i - 1) < 0 && sample(i) >= 0;
        return n;
    }
    int peak(size_t from, size_t to) const
    {
        int p = 0;
        for (size_t i = from; i < to && i < frames(); i++) p = std::max(p, abs(sample(i)));
        return p;
    }
};

class SoundYtest : public YtestEngineFixture {
protected:
    static constexpr uint32_t kMem = 0xe0000000;
    static constexpr uint32_t kIo0 = 0xc000;
    static constexpr uint32_t kIo1 = 0xc400;
    static constexpr int kSlot = 4;

    // Starts the board with the extra engine arguments and the wav back end
    // in the given format.
    bool start_board(const std::vector<std::string> &devices, const std::string &wav_format)
    {
        wav_ = dir_ + "/out.wav";
        std::vector<std::string> args = {"-machine", "pc,i8042=off,vmport=off,smbus=off,acpi=off", "-accel", "ytest",
                                         "-vga", "none", "-nodefaults", "-m", "64", "-audiodev",
                                         "wav,id=a0,path=" + wav_ + "," + wav_format};
        args.insert(args.end(), devices.begin(), devices.end());
        bool ok = start(args);
        EXPECT_TRUE(ok) << errors_;
        return ok;
    }

    void cfg_write(int reg, uint32_t v) { pci_cfg_write(pci_cfg_addr(0, kSlot << 3, reg), v); }
    uint32_t cfg_read(int reg) { return pci_cfg_read(pci_cfg_addr(0, kSlot << 3, reg)); }
    uint32_t rd(uint64_t addr, int size) { return (uint32_t)mmio_read(addr, size); }
    void wr(uint64_t addr, uint32_t v, int size) { mmio_write(addr, v, size); }
    uint32_t in(uint32_t port, int size) { return (uint32_t)io_read(port, size); }
    void out(uint32_t port, uint32_t v, int size) { io_write(port, v, size); }
    void step_ms(int ms)
    {
        for (int i = 0; i < ms / 10; i++) clock_step(10000000);
    }

    // Ends the engine in order (the back end completes the header) and
    // reads the file.
    WavFile finish()
    {
        end_engine(SIGTERM);
        std::ifstream f(wav_, std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
        WavFile w;
        if (b.size() < 44) return w;
        auto le32 = [&](size_t o) { return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | (uint32_t)b[o + 3] << 24; };
        uint32_t dlen = le32(40);
        w.header_ok = std::string(b.begin(), b.begin() + 4) == "RIFF" && le32(4) == dlen + 36 &&
                      b.size() == 44u + dlen;
        w.channels = b[22];
        w.rate = le32(24);
        w.bits = b[34];
        w.data.assign(b.begin() + 44, b.end());
        return w;
    }

    static void put16(std::vector<uint8_t> &v, int16_t s)
    {
        v.push_back((uint8_t)s);
        v.push_back((uint8_t)((uint16_t)s >> 8));
    }
    static void put32(std::vector<uint8_t> &v, uint32_t x)
    {
        for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
    }
    // A square wave of `frames` stereo s16 frames, `period` frames long.
    static std::vector<uint8_t> square_s16(size_t frames, size_t period, int16_t amp)
    {
        std::vector<uint8_t> v;
        for (size_t i = 0; i < frames; i++) {
            int16_t s = (i % period) < period / 2 ? amp : (int16_t)-amp;
            put16(v, s);
            put16(v, s);
        }
        return v;
    }

    std::string wav_;
};
