// Test support: an engine whose e1000 is driven through the test
// protocol, on a back end given by the test (the card's netdev is "n0"),
// for tests that join two engines and pass frames between their cards.
#pragma once

#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/net_test_frames.h"
#include "system/ytest_board_util.h"

namespace e1000_board {

using net_test::Frame;

enum : uint32_t {
    STATUS = 0x8, RCTL = 0x100, TCTL = 0x400, RDBAL = 0x2800, RDBAH = 0x2804, RDLEN = 0x2808, RDH = 0x2810,
    RDT = 0x2818, TDBAL = 0x3800, TDBAH = 0x3804, TDLEN = 0x3808, TDH = 0x3810, TDT = 0x3818,
};
constexpr uint32_t kLinkUp = 0x2;

// One engine with an e1000 on back end NETDEV (id "n0"), its rings set up
// by setup(): eight transmit descriptors at 0x100000, eight receive
// descriptors of 2048 bytes at 0x300000 over buffers from 0x400000.
class E1000Board : public YtestBoard {
public:
    static constexpr uint32_t kBar0 = 0xe0000000;
    static constexpr int kDevfn = 3 << 3;

    E1000Board(const std::string &netdev, const std::string &mac)
        : YtestBoard({"-machine", "pc,i8042=off,vmport=off,smbus=off,acpi=off", "-accel", "ytest", "-vga", "none",
                      "-nodefaults", "-m", "64", "-netdev", netdev, "-device",
                      "e1000,netdev=n0,id=nic0,romfile=,addr=3,mac=" + mac},
                     "orvik-net")
    {
    }
    uint32_t rd(uint32_t off) { return (uint32_t)mmio_read(kBar0 + off, 4); }
    void wr(uint32_t off, uint32_t v) { mmio_write(kBar0 + off, v, 4); }
    static std::vector<uint8_t> desc(uint64_t addr, uint32_t w2)
    {
        std::vector<uint8_t> d(16, 0);
        for (int i = 0; i < 8; i++) d[i] = (uint8_t)(addr >> (8 * i));
        for (int i = 0; i < 4; i++) d[8 + i] = (uint8_t)(w2 >> (8 * i));
        return d;
    }
    void setup()
    {
        pci_cfg_write(pci_cfg_addr(0, kDevfn, 0x10), kBar0);
        pci_cfg_write(pci_cfg_addr(0, kDevfn, 0x04), 0x6);  // memory, bus master
        wr(TDBAL, 0x100000);
        wr(TDBAH, 0);
        wr(TDLEN, 8 * 16);
        wr(TDH, 0);
        wr(TDT, 0);
        wr(TCTL, 0x2);
        for (int i = 0; i < 8; i++) mem_write(0x300000 + 16 * i, desc(0x400000 + 0x1000 * i, 0));
        wr(RDBAL, 0x300000);
        wr(RDBAH, 0);
        wr(RDLEN, 8 * 16);
        wr(RDH, 0);
        wr(RDT, 7);
        wr(RCTL, 0x2 | 0x8000 | 0x04000000);  // enabled, broadcast, strip the CRC
        // The card takes frames a moment after receive is enabled.
        clock_step(1000000000);
    }
    void transmit(const Frame &f)
    {
        uint32_t tail = rd(TDT);
        mem_write(0x200000 + 0x1000 * tail, f);
        mem_write(0x100000 + 16 * tail, desc(0x200000 + 0x1000 * tail, (uint32_t)f.size() | 0x09000000));
        wr(TDT, (tail + 1) % 8);
    }
    // Waits for the next received frame; empty when none came.
    Frame receive()
    {
        uint32_t head = next_rx_;
        if (!wait_until([&] { return (mem_read(0x300000 + 16 * head + 12, 1)[0] & 1) != 0; })) return {};
        std::vector<uint8_t> d = mem_read(0x300000 + 16 * head, 16);
        Frame f = mem_read(0x400000 + 0x1000 * head, d[8] | d[9] << 8);
        mem_write(0x300000 + 16 * head, desc(0x400000 + 0x1000 * head, 0));
        wr(RDT, head);
        next_rx_ = (head + 1) % 8;
        return f;
    }
    bool link_up() { return (rd(STATUS) & kLinkUp) != 0; }

    // Polls the card until CHECK holds. The engine's poll runs between
    // commands on the host's clock, so this waits for an event of the
    // engine, bounded only against a hang.
    template <typename Check>
    bool wait_until(Check check)
    {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!check()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
        }
        return true;
    }

private:
    uint32_t next_rx_ = 0;
};

// A broadcast frame of LEN bytes from 52:54:00:12:34:SRC_LAST, of a local
// experimental type, its payload counting up from SEED.
inline Frame broadcast(uint8_t src_last, size_t len, uint8_t seed)
{
    Frame f(len);
    memset(f.data(), 0xff, 6);
    const uint8_t src[6] = {0x52, 0x54, 0x00, 0x12, 0x34, src_last};
    memcpy(f.data() + 6, src, 6);
    f[12] = 0x88;
    f[13] = 0xb5;
    for (size_t i = 14; i < len; i++) f[i] = (uint8_t)(seed + i);
    return f;
}

}  // namespace e1000_board
