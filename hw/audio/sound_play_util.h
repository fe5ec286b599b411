// Test support: a sound card set playing under the test protocol as a
// guest driver would leave it, for the tests that save and load machines:
// HD Audio output stream 4 looping over two descriptors (100 ms), AC97
// PCM out over a ring of 32 descriptors (640 ms), the Sound Blaster 16 in
// 8-bit auto-initialise DMA; each plays a 1 kHz square from guest memory.
// The cards sit in PCI slot 4 (BARs at kMem, or at kIo0 and kIo1).
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "system/ytest_engine_util.h"

namespace sound_play {

constexpr uint32_t kMem = 0xe0000000, kIo0 = 0xc000, kIo1 = 0xc400;
constexpr int kSlot = 4;
constexpr uint64_t kWave = 0x100000, kBdl = 0x200000;

inline void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}

// A 1 kHz square of `frames` stereo s16 frames at 48 kHz.
inline std::vector<uint8_t> square_48k(size_t frames)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i < frames; i++) {
        int16_t s = (i % 48) < 24 ? 8000 : -8000;
        for (int c = 0; c < 2; c++) {
            v.push_back((uint8_t)s);
            v.push_back((uint8_t)((uint16_t)s >> 8));
        }
    }
    return v;
}

inline void pci_enable(YtestAccess &t, uint32_t bar0, uint32_t bar1, uint32_t command)
{
    auto cfg = [&](int reg, uint32_t v) { t.pci_cfg_write(YtestAccess::pci_cfg_addr(0, kSlot << 3, reg), v); };
    cfg(0x10, bar0);
    if (bar1) cfg(0x14, bar1);
    cfg(0x04, command);
}

// Output stream 4 of the controller plays 100 ms of the square from two
// descriptors, looping.
inline void play_hda(YtestAccess &t)
{
    pci_enable(t, kMem, 0, 0x6);
    t.mmio_write(kMem + 0x08, 1, 4);  // out of reset
    auto verb = [&](uint32_t nid, uint32_t data) {
        t.mmio_write(kMem + 0x60, nid << 20 | data, 4);
        t.mmio_write(kMem + 0x68, 1, 2);
    };
    std::vector<uint8_t> wave = square_48k(4800);
    t.mem_write(kWave, wave);
    uint32_t half = (uint32_t)wave.size() / 2;
    std::vector<uint8_t> bdl;
    for (int i = 0; i < 2; i++) {
        put32(bdl, (uint32_t)(kWave + i * half));
        put32(bdl, 0);
        put32(bdl, half);
        put32(bdl, 0);
    }
    t.mem_write(kBdl, bdl);
    verb(2, 0x20011);  // format: 48 kHz, 16 bit, 2 channels
    verb(2, 0x70610);  // stream 1, channel 0
    const uint32_t sd = kMem + 0x100;
    t.mmio_write(sd + 0x18, (uint32_t)kBdl, 4);
    t.mmio_write(sd + 0x1c, 0, 4);
    t.mmio_write(sd + 0x08, (uint32_t)wave.size(), 4);
    t.mmio_write(sd + 0x0c, 1, 2);
    t.mmio_write(sd, 0x00100002, 4);  // stream number 1, run
}

// The PCM-out channel walks 32 descriptors of 20 ms each (640 ms).
inline void play_ac97(YtestAccess &t)
{
    pci_enable(t, kIo0 | 1, kIo1 | 1, 0x5);
    t.io_write(kIo0 + 0x02, 0, 2);  // master: unmuted, no attenuation
    t.io_write(kIo0 + 0x18, 0, 2);  // PCM out likewise
    std::vector<uint8_t> wave = square_48k(960);
    t.mem_write(kWave, wave);
    std::vector<uint8_t> bdl;
    for (int i = 0; i < 32; i++) {
        put32(bdl, (uint32_t)kWave);
        put32(bdl, (uint32_t)wave.size() / 2);  // in 16-bit samples
    }
    t.mem_write(kBdl, bdl);
    t.io_write(kIo1 + 0x10, (uint32_t)kBdl, 4);
    t.io_write(kIo1 + 0x15, 31, 1);  // last valid index
    t.io_write(kIo1 + 0x1b, 0x01, 1);  // run
}

// 8-bit auto-initialise DMA on ISA channel 1 from a 16 kHz square.
inline void play_sb16(YtestAccess &t)
{
    const uint32_t sb = 0x220;
    const uint64_t buf = 0x10000;
    std::vector<uint8_t> wave;
    for (int i = 0; i < 3200; i++) wave.push_back((i % 16) < 8 ? 0xc0 : 0x40);
    t.mem_write(buf, wave);
    for (auto [port, v] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0x0a, 0x05}, {0x0c, 0}, {0x0b, 0x59}, {0x02, buf & 0xff}, {0x02, (buf >> 8) & 0xff},
             {0x83, (buf >> 16) & 0xff}, {0x03, (3200 - 1) & 0xff}, {0x03, (3200 - 1) >> 8}, {0x0a, 0x01}}) {
        t.io_write(port, v, 1);
    }
    t.io_write(sb + 0x6, 1, 1);
    t.io_write(sb + 0x6, 0, 1);
    EXPECT_EQ(t.io_read(sb + 0xa, 1), 0xaau);
    for (uint8_t b : {0xd1, 0x41, 0x3e, 0x80, 0xc6, 0x00, (1600 - 1) & 0xff, (1600 - 1) >> 8}) {
        t.io_write(sb + 0xc, b, 1);
    }
}

// The i440FX board under the test protocol with the wav back end "a0"
// writing WAV_PATH in WAV_FORMAT, and DEVICES.
inline std::vector<std::string> board_args(const std::string &wav_path, const std::string &wav_format,
                                           const std::vector<std::string> &devices)
{
    std::vector<std::string> a = {"-machine", "pc,i8042=off,vmport=off,smbus=off,acpi=off", "-accel", "ytest",
                                  "-vga", "none", "-nodefaults", "-m", "64", "-audiodev",
                                  "wav,id=a0,path=" + wav_path + "," + wav_format};
    a.insert(a.end(), devices.begin(), devices.end());
    return a;
}

}  // namespace sound_play
