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

    static std::string hex(uint64_t v)
    {
        char b[32];
        snprintf(b, sizeof(b), "0x%llx", (unsigned long long)v);
        return b;
    }
    uint64_t num(const std::string &reply) { return strtoull(reply.substr(3).c_str(), nullptr, 16); }

    void cfg_write(int reg, uint32_t v)
    {
        EXPECT_EQ(cmd("outl 0xcf8 " + hex(0x80000000u | kSlot << 11 | reg)), "OK");
        EXPECT_EQ(cmd("outl 0xcfc " + hex(v)), "OK");
    }
    uint32_t cfg_read(int reg)
    {
        EXPECT_EQ(cmd("outl 0xcf8 " + hex(0x80000000u | kSlot << 11 | reg)), "OK");
        return (uint32_t)num(cmd("inl 0xcfc"));
    }
    uint32_t rd(uint64_t addr, int size)
    {
        const char *c = size == 1 ? "readb " : size == 2 ? "readw " : "readl ";
        return (uint32_t)num(cmd(c + hex(addr)));
    }
    void wr(uint64_t addr, uint32_t v, int size)
    {
        const char *c = size == 1 ? "writeb " : size == 2 ? "writew " : "writel ";
        EXPECT_EQ(cmd(c + hex(addr) + " " + hex(v)), "OK");
    }
    uint32_t in(uint32_t port, int size)
    {
        const char *c = size == 1 ? "inb " : size == 2 ? "inw " : "inl ";
        return (uint32_t)num(cmd(c + hex(port)));
    }
    void out(uint32_t port, uint32_t v, int size)
    {
        const char *c = size == 1 ? "outb " : size == 2 ? "outw " : "outl ";
        EXPECT_EQ(cmd(c + hex(port) + " " + hex(v)), "OK");
    }
    void mem_write(uint64_t addr, const std::vector<uint8_t> &data)
    {
        // In pieces, to keep command lines short.
        for (size_t o = 0; o < data.size(); o += 2048) {
            size_t n = std::min<size_t>(2048, data.size() - o);
            std::string h = "0x";
            char b[3];
            for (size_t i = 0; i < n; i++) {
                snprintf(b, sizeof(b), "%02x", data[o + i]);
                h += b;
            }
            EXPECT_EQ(cmd("write " + hex(addr + o) + " " + std::to_string(n) + " " + h), "OK");
        }
    }
    std::vector<uint8_t> mem_read(uint64_t addr, size_t len)
    {
        std::string r = cmd("read " + hex(addr) + " " + std::to_string(len));
        std::vector<uint8_t> v;
        for (size_t i = 5; i + 1 < r.size() && v.size() < len; i += 2) {
            v.push_back((uint8_t)strtoul(r.substr(i, 2).c_str(), nullptr, 16));
        }
        return v;
    }
    void step_ms(int ms)
    {
        for (int i = 0; i < ms / 10; i++) EXPECT_EQ(cmd("clock_step 10000000").rfind("OK", 0), 0u);
    }

    // Ends the engine in order (the back end completes the header) and
    // reads the file.
    WavFile finish()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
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
