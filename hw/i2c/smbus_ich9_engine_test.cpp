// The Q35 board's SMBus as a guest driver uses it: "ICH9-SMB" at 00:1f.3
// with its host configuration byte, the host controller's protocols and
// the eight SPD EEPROMs at 0x50 to 0x57.
#include <gtest/gtest.h>

#include "hw/input/input_engine_util.h"

namespace {

constexpr unsigned kBase = 0xc000;
enum { STS = 0, CNT = 2, CMD = 3, ADD = 4, DAT0 = 5, DAT1 = 6, BLK = 7, AUX = 0xd };

class Ich9Smb {
public:
    Ich9Smb() : e({"-machine", "q35,vmport=off,acpi=off", "-vga", "none", "-nodefaults"}) {}
    void setup()
    {
        ASSERT_TRUE(e.connected());
        EXPECT_EQ(e.cfg_read(0x1f, 0, "l", 3), 0x29308086u);
        EXPECT_EQ(e.cfg_read(0x1f, 8, "l", 3), 0x0c050002u);
        e.cfg_write(0x1f, 0x20, kBase | 1, "l", 3);
        e.cfg_write(0x1f, 0x04, 0x0001, "w", 3);
        e.cfg_write(0x1f, 0x40, 0x01, "b", 3);
    }
    unsigned rd(unsigned reg) { return e.inb(kBase + reg); }
    void wr(unsigned reg, unsigned v) { e.outb(kBase + reg, v); }
    InputEngine e;
};

TEST(Ich9SmbEngine, ByteAndWordTransactionsReachTheEeproms)
{
    Ich9Smb s;
    s.setup();
    // Every EEPROM answers; their contents are zeros.
    for (unsigned addr = 0x50; addr <= 0x58; addr++) {
        s.wr(STS, 0xff);
        s.wr(ADD, addr << 1 | 1);
        s.wr(CMD, 0x00);
        s.wr(DAT0, 0x5a);
        s.wr(CNT, 0x48);  // start, byte data, interrupts off
        EXPECT_EQ(s.rd(STS), 0x01u) << std::hex << addr;
        unsigned want = addr < 0x58 ? 0x02u : 0x04u;
        EXPECT_EQ(s.rd(STS), want) << std::hex << addr;
        if (addr < 0x58) {
            EXPECT_EQ(s.rd(DAT0), 0x00u);
        }
    }
    // The device error blocks new transactions until the guest clears it.
    s.wr(ADD, 0x50 << 1 | 1);
    s.wr(CNT, 0x48);
    s.rd(STS);
    EXPECT_EQ(s.rd(STS), 0x04u);
    s.wr(STS, 0x04);
    // Write a word, read it back as two bytes and as a word.
    s.wr(ADD, 0x52 << 1);
    s.wr(CMD, 0x10);
    s.wr(DAT0, 0x34);
    s.wr(DAT1, 0x12);
    s.wr(CNT, 0x4c);
    s.rd(STS);
    EXPECT_EQ(s.rd(STS), 0x02u);
    s.wr(STS, 0x02);
    s.wr(ADD, 0x52 << 1 | 1);
    s.wr(CNT, 0x4c);
    s.rd(STS);
    EXPECT_EQ(s.rd(STS), 0x02u);
    EXPECT_EQ(s.rd(DAT0), 0x34u);
    EXPECT_EQ(s.rd(DAT1), 0x12u);
    // Control reads hide start, last byte and PEC.
    s.wr(CNT, 0xa0 | 0x0c);
    EXPECT_EQ(s.rd(CNT), 0x0cu);
}

TEST(Ich9SmbEngine, BlockTransfersInBothModes)
{
    Ich9Smb s;
    s.setup();
    // Buffer mode: three bytes with data 0 = 3 go out; 4 fails.
    s.wr(AUX, 0x02);
    s.wr(STS, 0xff);
    for (unsigned v : {0xa1u, 0xb2u, 0xc3u}) s.wr(BLK, v);
    s.wr(ADD, 0x53 << 1);
    s.wr(CMD, 0x20);
    s.wr(DAT0, 3);
    s.wr(CNT, 0x54);  // start, block
    s.rd(STS);
    EXPECT_EQ(s.rd(STS), 0x02u);
    s.wr(STS, 0xff);
    for (unsigned v : {1u, 2u, 3u}) s.wr(BLK, v);
    s.wr(DAT0, 4);
    s.wr(CNT, 0x54);
    s.rd(STS);
    EXPECT_EQ(s.rd(STS), 0x04u);
    s.wr(STS, 0xff);
    // The EEPROM took command 0x20 as its pointer, then count 3 and bytes.
    s.wr(ADD, 0x53 << 1 | 1);
    s.wr(CMD, 0x21);
    s.wr(CNT, 0x48);
    s.rd(STS);
    EXPECT_EQ(s.rd(DAT0), 0xa1u);

    // Byte by byte: a block read with the count byte (the EEPROM's byte
    // at the command, here 3), each BYTE_DONE acknowledgement gives the next.
    s.wr(AUX, 0x00);
    s.wr(STS, 0xff);
    s.wr(ADD, 0x53 << 1 | 1);
    s.wr(CMD, 0x20);
    s.wr(CNT, 0x54);
    s.rd(STS);
    EXPECT_EQ(s.rd(STS), 0x81u);
    EXPECT_EQ(s.rd(DAT0), 3u);
    std::vector<unsigned> got = {s.rd(BLK)};
    s.wr(STS, 0x80);
    got.push_back(s.rd(BLK));
    s.wr(CNT, 0x34);  // last byte
    s.wr(STS, 0x80);
    got.push_back(s.rd(BLK));
    EXPECT_EQ(got, (std::vector<unsigned>{0xa1, 0xb2, 0xc3}));
    EXPECT_EQ(s.rd(STS), 0x02u);
}

TEST(Ich9SmbEngine, HostConfigurationResetsAndUnmaps)
{
    Ich9Smb s;
    s.setup();
    s.wr(ADD, 0x60 << 1 | 1);
    s.wr(CNT, 0x48);
    s.rd(STS);
    EXPECT_EQ(s.rd(STS), 0x04u);
    s.e.cfg_write(0x1f, 0x40, 0x09, "b", 3);
    EXPECT_EQ(s.e.cfg_read(0x1f, 0x40, "b", 3), 0x01u);
    EXPECT_EQ(s.rd(STS), 0x00u);
    s.e.cfg_write(0x1f, 0x40, 0x00, "b", 3);
    EXPECT_EQ(s.rd(ADD), 0xffu);
}

// Random register traffic never escapes the controller's buffer.
TEST(Ich9SmbEngine, RandomRegisterTrafficIsHarmless)
{
    Ich9Smb s;
    s.setup();
    uint32_t x = 99;
    auto next = [&x] {
        x = x * 1103515245 + 12345;
        return (x >> 16) & 0xff;
    };
    for (int i = 0; i < 3000; i++) {
        unsigned reg = next() & 0x0f;
        if (next() & 1) {
            s.wr(reg, next());
        } else {
            s.rd(reg);
        }
    }
    EXPECT_EQ(s.e.ymp().request(R"({"execute": "query-status"})").find("error"), std::string::npos);
}

}  // namespace
