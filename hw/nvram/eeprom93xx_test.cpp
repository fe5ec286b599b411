// The 93Cxx serial EEPROM driven line by line as its owner drives it.
#include "hw/nvram/eeprom93xx.h"

#include <gtest/gtest.h>

namespace {

// Drives the chip through its input lines and checks words both over the wire and through
// eeprom93xx_data. Wire turns bits into clock pulses: frame opens a transaction and leaves the
// chip selected, while read and write clock the data bits and then drop select, which is what
// commits a write. The test builds on these to cover the latch, bit-clearing writes, short frames
// and address wrapping.
struct Wire {
    Eeprom93xx *e;
    // One clock with data-in di; returns data-out after the rising edge.
    int clock(int di)
    {
        eeprom93xx_write(e, 1, 0, di);
        eeprom93xx_write(e, 1, 1, di);
        return eeprom93xx_read(e);
    }
    // Selects the chip and sends start, opcode and address bits.
    int frame(int opcode, unsigned address, int addrbits)
    {
        // Select has to be low first, so that the next call is a rising edge that resets the bit
        // counter.
        eeprom93xx_write(e, 0, 0, 0);
        eeprom93xx_write(e, 1, 0, 0);
        clock(1);
        clock(opcode >> 1);
        clock(opcode & 1);
        int out = 1;
        for (int b = addrbits - 1; b >= 0; b--) out = clock((address >> b) & 1);
        return out;
    }
    uint16_t read(unsigned address, int addrbits, int *dummy = nullptr)
    {
        int d = frame(2, address, addrbits);
        if (dummy) *dummy = d;
        uint16_t v = 0;
        for (int i = 0; i < 16; i++) v = (uint16_t)(v << 1 | clock(0));
        eeprom93xx_write(e, 0, 0, 0);
        return v;
    }
    void write(unsigned address, uint16_t v, int addrbits, int bits = 16)
    {
        frame(1, address, addrbits);
        // With bits = 8 just bits 15 to 8 go out, which leaves the frame too short to commit.
        for (int i = 15; i >= 16 - bits; i--) clock((v >> i) & 1);
        eeprom93xx_write(e, 0, 0, 0);
    }
    void enable(bool on, int addrbits)
    {
        // With 6 address bits, on sends 110000 and off sends 000000.
        frame(0, (on ? 3u : 0u) << (addrbits - 2), addrbits);
        eeprom93xx_write(e, 0, 0, 0);
    }
};

TEST(Eeprom93xx, ReadsWritesAndTheWriteEnableLatch)
{
    Eeprom93xx *e = eeprom93xx_new(nullptr, 64);
    Wire w = {e};
    eeprom93xx_data(e)[5] = 0xBEEF;
    int dummy = 1;
    EXPECT_EQ(w.read(5, 6, &dummy), 0xBEEF);
    EXPECT_EQ(dummy, 0);

    struct Case {
        const char *what;
        bool enable;
        uint16_t before, written;
        int bits;
        uint16_t after;
    } cases[] = {
        {"no write enable", false, 0xffff, 0x1234, 16, 0xffff},
        {"write clears bits", true, 0xffff, 0x1234, 16, 0x1234},
        {"write never sets bits", true, 0x1234, 0xffff, 16, 0x1234},
        {"a frame cut short", true, 0xffff, 0x1234, 8, 0xffff},
    };
    for (const Case &c : cases) {
        eeprom93xx_data(e)[9] = c.before;
        // The latch survives between frames, so each row sets it explicitly; the first one sends a
        // disable.
        w.enable(c.enable, 6);
        w.write(9, c.written, 6, c.bits);
        EXPECT_EQ(eeprom93xx_data(e)[9], c.after) << c.what;
    }
    eeprom93xx_free(nullptr, e);

    // A 16-word part takes the write enable with address bits 11xxxx.
    e = eeprom93xx_new(nullptr, 16);
    w = {e};
    w.enable(true, 6);
    // A new part holds zeros, and a write could not set bits in them.
    eeprom93xx_data(e)[3] = 0xffff;
    w.write(3, 0x00f0, 6);
    EXPECT_EQ(eeprom93xx_data(e)[3], 0x00f0);
    EXPECT_EQ(w.read(3 + 16, 6), 0x00f0) << "addresses wrap at the word count";
    eeprom93xx_free(nullptr, e);
}

}  // namespace
