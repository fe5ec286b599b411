// An 8255x card (i82557B) as the guest's e100 driver sees it, over the
// test protocol: the serial EEPROM through the SCB, the PHY behind MDI,
// command lists bounded per CU start, and the receive unit's padding and
// resource errors.
#include <gtest/gtest.h>

#include "hw/net/nic_ytest_util.h"

namespace {

using net_test::Frame;

enum { SCBStatus = 0, SCBAck = 1, SCBCmd = 2, SCBPointer = 4, SCBeeprom = 14, SCBCtrlMDI = 16 };

class Eepro100Engine : public NicYtest {
protected:
    void SetUp() override
    {
        NicYtest::SetUp();
        ASSERT_TRUE(start_card("i82557b,mac=52:54:00:12:34:56")) << errors_;
    }
    int eeclock(int di)
    {
        wr(SCBeeprom, 0x02 | (di ? 0x04 : 0), 1);
        wr(SCBeeprom, 0x03 | (di ? 0x04 : 0), 1);
        return (rd(SCBeeprom, 1) >> 3) & 1;
    }
    uint16_t eeprom_word(unsigned a)
    {
        wr(SCBeeprom, 0, 1);
        wr(SCBeeprom, 0x02, 1);
        eeclock(1);
        eeclock(1);
        eeclock(0);
        for (int b = 5; b >= 0; b--) eeclock((a >> b) & 1);
        uint16_t v = 0;
        for (int i = 0; i < 16; i++) v = (uint16_t)(v << 1 | eeclock(0));
        wr(SCBeeprom, 0, 1);
        return v;
    }
    void scb_command(uint32_t pointer, uint8_t cmd_byte)
    {
        wr(SCBPointer, pointer);
        wr(SCBCmd, cmd_byte, 1);
    }
};

TEST_F(Eepro100Engine, EepromAndPhyThroughTheScb)
{
    struct Case {
        unsigned word;
        uint16_t want;
    } words[] = {{0, 0x5452}, {1, 0x1200}, {2, 0x5634}, {5, 0x0100}, {6, 0x0001}};
    for (const Case &c : words) EXPECT_EQ(eeprom_word(c.word), c.want) << "word " << c.word;

    struct Mdi {
        const char *what;
        uint32_t command;
        uint32_t want;
    } mdi[] = {
        {"identifier 1", 2u << 26 | 1u << 21 | 2u << 16, 1u << 28 | 2u << 26 | 1u << 21 | 2u << 16 | 0x02a8},
        {"register 5", 2u << 26 | 1u << 21 | 5u << 16, 1u << 28 | 2u << 26 | 1u << 21 | 5u << 16 | 0x41fe},
        {"another PHY gives nothing", 2u << 26 | 2u << 21 | 1u << 16, 1u << 28 | 2u << 26 | 2u << 21 | 1u << 16},
        {"a register beyond 6", 2u << 26 | 1u << 21 | 9u << 16, 1u << 28 | 2u << 26 | 1u << 21 | 9u << 16},
    };
    for (const Mdi &m : mdi) {
        wr(SCBCtrlMDI, m.command);
        EXPECT_EQ(rd(SCBCtrlMDI), m.want) << m.what;
    }
    // The status byte is read-only; the general status reads link up.
    wr(SCBStatus, 0xff, 1);
    EXPECT_EQ(rd(SCBStatus, 1), 0u);
    EXPECT_EQ(rd(29, 1), 7u);
}

TEST_F(Eepro100Engine, CommandListsRunAtMostSixteenBlocks)
{
    // One transmit block linking to itself, simplified mode, 60 bytes.
    Frame f(60, 0x3c);
    std::vector<uint8_t> cb = {0, 0, 4, 0};
    auto link = le32(0x100000), tbd = le32(0xffffffff);
    cb.insert(cb.end(), link.begin(), link.end());
    cb.insert(cb.end(), tbd.begin(), tbd.end());
    cb.insert(cb.end(), {60, 0, 0, 0});
    cb.insert(cb.end(), f.begin(), f.end());
    mem_write(0x100000, cb);
    scb_command(0, 0x60);         // CU base 0
    scb_command(0x100000, 0x10);  // CU start
    for (int i = 0; i < 16; i++) ASSERT_EQ(frame_from_card(), f) << "frame " << i;
    EXPECT_FALSE(frame_pending());
    EXPECT_EQ(mem_read(0x100000, 2), (std::vector<uint8_t>{0x00, 0xa0}));  // C, OK
}

TEST_F(Eepro100Engine, ReceiveUnitPadsShortFramesAndCountsResourceErrors)
{
    // RU idle: the frame is refused with RNR.
    Frame b(30, 0x5a);
    memset(b.data(), 0xff, 6);
    ASSERT_TRUE(frame_to_card(b, [&] { return (rd(SCBAck, 1) & 0x10) != 0; }));
    wr(SCBAck, 0xff, 1);
    // One RFD with EL, 1518 bytes of room.
    std::vector<uint8_t> rfd = {0, 0, 0, 0x80};
    auto z = le32(0);
    rfd.insert(rfd.end(), z.begin(), z.end());
    rfd.insert(rfd.end(), z.begin(), z.end());
    rfd.insert(rfd.end(), {0, 0, 0xee, 0x05});
    mem_write(0x200000, rfd);
    scb_command(0, 0x06);         // RU base 0
    scb_command(0x200000, 0x01);  // RU start
    ASSERT_TRUE(frame_to_card(b, [&] { return (rd(SCBAck, 1) & 0x40) != 0; }));
    std::vector<uint8_t> d = mem_read(0x200000, 16);
    EXPECT_EQ(d[0] | d[1] << 8, 0xa002);  // complete, OK, broadcast
    EXPECT_EQ(d[12] | d[13] << 8, 60);
    Frame got = mem_read(0x200010, 60), want = b;
    want.resize(60, 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ((rd(SCBStatus, 1) >> 2) & 0xf, 2u);  // no resources after EL
    EXPECT_NE(rd(SCBAck, 1) & 0x10, 0u);
    // The statistics dump shows one good frame and one resource error.
    scb_command(0x300000, 0x40);
    scb_command(0, 0x50);
    std::vector<uint8_t> st = mem_read(0x300000, 68);
    EXPECT_EQ(st[36], 1);
    EXPECT_EQ(st[48], 1);
    EXPECT_EQ(st[64] | st[65] << 8, 0xa005);
}

}  // namespace
