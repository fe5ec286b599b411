// The RTL8139C+ as a guest driver sees it, over the test protocol:
// registers and their locks, the serial EEPROM, C+ transmit with large
// send, classic ring receive, and C+ receive into a short buffer.
#include <gtest/gtest.h>

#include "hw/net/nic_ytest_util.h"

namespace {

using net_test::Frame;

enum : uint32_t {
    TxStatus0 = 0x10, TxAddr0 = 0x20, RxBuf = 0x30, ChipCmd = 0x37, RxBufPtr = 0x38, IntrMask = 0x3C,
    IntrStatus = 0x3E, TxConfig = 0x40, RxConfig = 0x44, Cfg9346 = 0x50, Config1 = 0x52, TxSummary = 0x60,
    BasicModeStatus = 0x64, TxPoll = 0xD9, CpCmd = 0xE0, RxRingAddrLO = 0xE4,
};

class Rtl8139Engine : public NicYtest {
protected:
    void SetUp() override
    {
        NicYtest::SetUp();
        ASSERT_TRUE(start_card("rtl8139,mac=52:54:00:12:34:77")) << errors_;
        // This card's BAR 0 is the I/O window and BAR 1 the memory one.
        cfg_write(0x10, kBar1);
        cfg_write(0x14, kBar0);
    }
    // One EEPROM word through the Cfg9346 wires: chip select, a read
    // command (start bit, opcode 10, 6 address bits) clocked in, then 16
    // bits clocked out.
    uint16_t eeprom_read(int addr)
    {
        auto wire = [&](int cs, int sk, int di) { out(Cfg9346, 0x80 | cs << 3 | sk << 2 | di << 1, 1); };
        wire(0, 0, 0);
        wire(1, 0, 0);
        uint32_t command = 0x180 | (uint32_t)addr;  // 1, 10, address
        for (int i = 8; i >= 0; i--) {
            int bit = (command >> i) & 1;
            wire(1, 0, bit);
            wire(1, 1, bit);
        }
        uint16_t word = 0;
        for (int i = 0; i < 16; i++) {
            wire(1, 0, 0);
            wire(1, 1, 0);
            word = (uint16_t)(word << 1 | (in(Cfg9346, 1) & 1));
        }
        wire(0, 0, 0);
        out(Cfg9346, 0, 1);
        return word;
    }
};

TEST_F(Rtl8139Engine, RegistersAndTheirLocks)
{
    struct Case {
        const char *what;
        uint32_t off;
        int size;
        bool write;
        uint32_t value;
        uint32_t want;
    } cases[] = {
        {"MAC byte 5", 5, 1, false, 0, 0x77},
        {"TxConfig identifies the C+ chip", TxConfig, 4, false, 0, 0x74800000},
        {"revision", 0x5E, 1, false, 0, 0x20},
        {"Config1 locked", Config1, 1, true, 0xff, 0x0c},
        {"unlock the configuration registers", Cfg9346, 1, true, 0xc0, 0xc0},
        {"Config1 unlocked keeps its writable bits", Config1, 1, true, 0xff, 0xff},
        {"lock again", Cfg9346, 1, true, 0x00, 0x00},
        {"a 64 KiB ring resets the pointers", RxConfig, 4, true, 3u << 11, 3u << 11},
        {"reset bit never stays set", ChipCmd, 1, true, 0x10, 0x01},
        {"all four descriptors belong to the host", TxSummary, 2, false, 0, 0x000f},
        {"interrupt mask keeps bits 9-12", IntrMask, 2, true, 0xffff, 0xe1ff},
        {"link up", BasicModeStatus, 2, false, 0, 0x782d},
    };
    for (const Case &c : cases) {
        if (c.write) out(c.off, c.value, c.size);
        EXPECT_EQ(in(c.off, c.size), c.want) << c.what;
    }
    // The EEPROM: signature, vendor, device, then the MAC from word 7.
    struct Word {
        int addr;
        uint16_t want;
    } words[] = {{0, 0x8129}, {1, 0x10ec}, {2, 0x8139}, {7, 0x5452}, {8, 0x1200}, {9, 0x7734}};
    for (const Word &w : words) {
        EXPECT_EQ(eeprom_read(w.addr), w.want) << w.addr;
    }
}

TEST_F(Rtl8139Engine, LargeSendCutsATcpFrameIntoMssPieces)
{
    out(ChipCmd, 0x0c, 1);      // receiver and transmitter on
    out(CpCmd, 0x0003, 2);      // C+ transmit and receive
    out(TxAddr0, 0x100000, 4);  // transmit ring
    out(TxAddr0 + 4, 0, 4);
    const int hdr = 54, mss = 1460, pay = 4000 - hdr;
    Frame frame(hdr + pay);
    frame[12] = 0x08;
    uint8_t *ip = frame.data() + 14;
    ip[0] = 0x45;
    net_stw_be(ip + 2, (uint16_t)(frame.size() - 14));
    net_stw_be(ip + 4, 0x2000);
    ip[8] = 64;
    ip[9] = 6;
    uint8_t *tcp = ip + 20;
    tcp[12] = 5 << 4;
    tcp[13] = 0x19;  // ACK, PSH, FIN
    for (int i = 0; i < pay; i++) frame[hdr + i] = (uint8_t)(i * 3);
    mem_write(0x200000, frame);
    // Owned, end of ring, first and last segment, large send with the MSS.
    uint32_t w0 = 0x80000000u | 0x40000000u | 0x20000000u | 0x10000000u | 1u << 27 | (uint32_t)mss << 16 |
                  (uint32_t)frame.size();
    mem_write(0x100000, desc(0, 0, 0));
    std::vector<uint8_t> d = le32(w0), w1 = le32(0), lo = le32(0x200000), hi = le32(0);
    d.insert(d.end(), w1.begin(), w1.end());
    d.insert(d.end(), lo.begin(), lo.end());
    d.insert(d.end(), hi.begin(), hi.end());
    mem_write(0x100000, d);
    out(TxPoll, 0x40, 1);
    int lens[] = {mss, mss, pay - 2 * mss};
    for (int i = 0; i < 3; i++) {
        Frame s = frame_from_card();
        ASSERT_EQ(s.size(), (size_t)(hdr + lens[i]));
        EXPECT_EQ(net_be16(s.data() + 18), 0x2000 + i);
        EXPECT_EQ(s[14 + 20 + 13], i < 2 ? 0x10 : 0x19);
        EXPECT_EQ(net_checksum_finish(net_checksum_add(20, s.data() + 14)), 0);
        EXPECT_TRUE(std::equal(s.begin() + hdr, s.end(), frame.begin() + hdr + i * mss));
    }
    EXPECT_FALSE(frame_pending());
    // The descriptor went back to the driver, and the poll bit alone starts
    // nothing.
    EXPECT_EQ(mem_read(0x100003, 1)[0] & 0x80, 0);
    out(TxPoll, 0x01, 1);
    EXPECT_FALSE(frame_pending());
}

TEST_F(Rtl8139Engine, ClassicRingTakesAFrameWithHeaderAndCrc)
{
    out(RxBuf, 0x300000, 4);
    out(RxConfig, 0x0e, 4);  // broadcast, multicast, own address; 8 KiB ring
    out(ChipCmd, 0x0c, 1);
    out(IntrMask, 0x0001, 2);
    Frame f(100, 0x42);
    memset(f.data(), 0xff, 6);
    ASSERT_TRUE(frame_to_card(f, [&] { return (in(IntrStatus, 2) & 1) != 0; }));
    std::vector<uint8_t> ring = mem_read(0x300000, 4 + 100 + 4);
    EXPECT_EQ(ring[0] | ring[1] << 8, 0x2001);  // OK, broadcast
    EXPECT_EQ(ring[2] | ring[3] << 8, 104);
    EXPECT_TRUE(std::equal(f.begin(), f.end(), ring.begin() + 4));
    EXPECT_EQ(in(0x3A, 2), 108u);  // write address, 4-byte aligned
    out(IntrStatus, 0xffff, 2);
    EXPECT_EQ(in(IntrStatus, 2), 0u);
}

TEST_F(Rtl8139Engine, CPlusReceiveIntoAShortBufferOverflows)
{
    out(ChipCmd, 0x0c, 1);
    out(RxConfig, 0x0f, 4);
    out(CpCmd, 0x0002, 2);
    out(RxRingAddrLO, 0x300000, 4);
    // Owned, end of ring, 64 bytes for a 64-byte frame (68 needed).
    std::vector<uint8_t> d = le32(0xc0000000u | 64), z = le32(0), lo = le32(0x400000);
    d.insert(d.end(), z.begin(), z.end());
    d.insert(d.end(), lo.begin(), lo.end());
    d.insert(d.end(), z.begin(), z.end());
    mem_write(0x300000, d);
    Frame f(64, 0x33);
    memset(f.data(), 0xff, 6);
    ASSERT_TRUE(frame_to_card(f, [&] { return (in(IntrStatus, 2) & 0x10) != 0; }));
    EXPECT_EQ(mem_read(0x400000, 4), std::vector<uint8_t>(4, 0));
    // With room for the CRC the frame lands, length + 4.
    out(IntrStatus, 0xffff, 2);
    d[0] = 68;
    mem_write(0x300000, d);
    ASSERT_TRUE(frame_to_card(f, [&] { return (in(IntrStatus, 2) & 0x01) != 0; }));
    std::vector<uint8_t> back = mem_read(0x300000, 4);
    EXPECT_EQ((back[0] | back[1] << 8) & 0x1fff, 68);
    EXPECT_EQ(back[3] & 0x80, 0);
    EXPECT_EQ(mem_read(0x400000, 64), f);
}

}  // namespace
