// The i440FX board's SMBus: the host controller of the PIIX4's power
// management function (00:01.3) at 0xB100, its configuration bytes 0x90
// and 0xD2 moving and switching it, and the eight SPD EEPROMs behind it.
#include <gtest/gtest.h>

#include "hw/input/input_engine_util.h"

namespace {

constexpr unsigned kDev = 1, kFn = 3, kBase = 0xb100;
enum { STS = 0, CNT = 2, CMD = 3, ADD = 4, DAT0 = 5, AUX = 0xd };

struct Piix4Smb {
    InputEngine e{{"-machine", "pc,vmport=off", "-vga", "none", "-nodefaults"}};
    unsigned base = kBase;
    unsigned rd(unsigned reg) { return e.inb(base + reg); }
    void wr(unsigned reg, unsigned v) { e.outb(base + reg, v); }
    // A byte-data read from ADDR; the final status, the byte in DAT0.
    unsigned read_byte(unsigned addr, unsigned *data)
    {
        wr(STS, 0xff);
        wr(ADD, addr << 1 | 1);
        wr(CMD, 0x00);
        wr(DAT0, 0x5a);
        wr(CNT, 0x48);
        rd(STS);  // the transaction runs on this read
        unsigned sts = rd(STS);
        *data = rd(DAT0);
        return sts;
    }
};

TEST(Piix4SmbEngine, EightEepromsAnswerOnI440fx)
{
    Piix4Smb s;
    ASSERT_TRUE(s.e.connected());
    EXPECT_EQ(s.e.cfg_read(kDev, 0, "l", kFn), 0x71138086u);
    EXPECT_EQ(s.e.cfg_read(kDev, 0x90, "l", kFn), kBase | 1);
    EXPECT_EQ(s.e.cfg_read(kDev, 0xd2, "b", kFn), 0x09u);
    // The PIIX4's controller starts in 32-byte buffer mode.
    EXPECT_EQ(s.rd(AUX) & 0x02, 0x02u);
    struct Case {
        unsigned addr, status;
    } const cases[] = {
        {0x50, 0x02}, {0x51, 0x02}, {0x52, 0x02}, {0x53, 0x02}, {0x54, 0x02},
        {0x55, 0x02}, {0x56, 0x02}, {0x57, 0x02}, {0x58, 0x04}, {0x4f, 0x04},
    };
    for (const Case &c : cases) {
        unsigned data = ~0u;
        EXPECT_EQ(s.read_byte(c.addr, &data), c.status) << std::hex << c.addr;
        if (c.status == 0x02) {
            EXPECT_EQ(data, 0x00u) << std::hex << c.addr;
        }
    }
}

TEST(Piix4SmbEngine, ConfigurationMovesAndSwitchesTheBlock)
{
    Piix4Smb s;
    ASSERT_TRUE(s.e.connected());
    struct Step {
        unsigned reg, value;
        const char *width;
        unsigned base;  // where the controller answers, 0: nowhere
    } const steps[] = {
        {0xd2, 0x08, "b", 0},             // host enable off
        {0xd2, 0x09, "b", kBase},         // on again
        {0x90, 0xb201, "l", 0xb200},      // moved
        {0x90, 0xb23f, "l", 0xb200},      // the low six bits are not address
        {0xd2, 0x00, "b", 0},
    };
    for (const Step &st : steps) {
        s.e.cfg_write(kDev, st.reg, st.value, st.width, kFn);
        for (unsigned where : {kBase, 0xb200u}) {
            s.base = where;
            unsigned data = 0;
            unsigned sts = s.read_byte(0x50, &data);
            // An unmapped block reads all ones.
            EXPECT_EQ(sts, where == st.base ? 0x02u : 0xffu) << std::hex << st.reg << " " << st.value << " at " << where;
        }
    }
}

}  // namespace
