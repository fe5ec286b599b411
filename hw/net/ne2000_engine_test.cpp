// The NE2000 cards as a DP8390 driver sees them, over the test protocol:
// the PCI card at BAR 0 and the ISA card at "iobase" 0x300, "irq" 9, with
// one table of cases for both: the reset port and PROM, register pages,
// remote DMA in byte and word mode, transmit from the card memory and
// receive into its ring with the address filters and the full-ring rule.
#include <gtest/gtest.h>

#include "hw/net/nic_ytest_util.h"

namespace {

using net_test::Frame;

struct Card {
    const char *name;
    const char *device;
    bool isa;
};

const Card kCards[] = {
    {"pci", "ne2k_pci,mac=52:54:00:12:34:56", false},
    {"isa", "ne2k_isa,iobase=0x300,irq=9,mac=52:54:00:12:34:56", true},
};

enum { CR = 0, PSTART = 1, PSTOP = 2, BNRY = 3, TPSR = 4, TBCR0 = 5, TBCR1 = 6, ISR = 7, RSAR0 = 8, RSAR1 = 9,
       RBCR0 = 10, RBCR1 = 11, RCR = 12, DCR = 14, IMR = 15, DATA = 0x10, RESET = 0x1f, CURR = 7 };

class Ne2000Engine : public NicYtest, public ::testing::WithParamInterface<Card> {
protected:
    uint32_t base_ = 0;
    void SetUp() override
    {
        NicYtest::SetUp();
        const Card &c = GetParam();
        if (c.isa) {
            ASSERT_TRUE(start_card(c.device, "pc,i8042=off,vmport=off,smbus=off,acpi=off", "")) << errors_;
            base_ = 0x300;
        } else {
            ASSERT_TRUE(start_card(std::string(c.device))) << errors_;
            cfg_write(0x10, kBar1 | 1);
            base_ = kBar1;
        }
    }
    uint32_t inp(uint32_t off, int size = 1)
    {
        const char *c = size == 1 ? "inb " : size == 2 ? "inw " : "inl ";
        return (uint32_t)strtoul(cmd(c + hex(base_ + off)).substr(3).c_str(), nullptr, 16);
    }
    void outp(uint32_t off, uint32_t v, int size = 1)
    {
        const char *c = size == 1 ? "outb " : size == 2 ? "outw " : "outl ";
        EXPECT_EQ(cmd(c + hex(base_ + off) + " " + hex(v)), "OK");
    }
    void remote(uint16_t addr, uint16_t count, uint8_t op)
    {
        outp(RSAR0, addr & 0xff);
        outp(RSAR1, addr >> 8);
        outp(RBCR0, count & 0xff);
        outp(RBCR1, count >> 8);
        outp(CR, op);
    }
    void put(uint16_t addr, const Frame &f)
    {
        outp(DCR, 0x48);  // byte transfers
        remote(addr, (uint16_t)f.size(), 0x12);
        for (uint8_t b : f) outp(DATA, b);
    }
    Frame get(uint16_t addr, size_t n)
    {
        outp(DCR, 0x48);
        remote(addr, (uint16_t)n, 0x0a);
        Frame f;
        for (size_t i = 0; i < n; i++) f.push_back((uint8_t)inp(DATA));
        return f;
    }
    // Receive ring at pages 0x46-0x80, next page 0x47, started.
    void start_ring(uint8_t rcr)
    {
        outp(CR, 0x21);
        outp(PSTART, 0x46);
        outp(PSTOP, 0x80);
        outp(BNRY, 0x46);
        outp(CR, 0x61);
        outp(CURR, 0x47);
        outp(CR, 0x21);
        outp(RCR, rcr);
        outp(ISR, 0xff);
        outp(CR, 0x22);
    }
};

TEST_P(Ne2000Engine, RegistersPromAndRemoteDma)
{
    EXPECT_EQ(inp(RESET), 0u);
    EXPECT_EQ(inp(ISR), 0x80u);
    EXPECT_EQ(get(0, 12), (Frame{0x52, 0x52, 0x54, 0x54, 0, 0, 0x12, 0x12, 0x34, 0x34, 0x56, 0x56}));
    EXPECT_EQ(get(28, 4), Frame(4, 0x57));
    EXPECT_EQ(inp(ISR) & 0x40, 0x40u);  // remote DMA complete
    struct Case {
        const char *what;
        uint8_t page_cr;
        uint32_t off;
        int wsize;
        uint32_t value;  // written when wsize is not 0
        int rsize;
        uint32_t want;
    } cases[] = {
        {"PSTART takes 0x46", 0x21, PSTART, 1, 0x46, 0, 0},
        {"PSTART refuses 0xC1", 0x21, PSTART, 1, 0xC1, 0, 0},
        {"and reads back on page 2", 0xA1, PSTART, 0, 0, 1, 0x46},
        {"identification byte 0x0a", 0x21, 0x0a, 0, 0, 1, 0x50},
        {"identification byte 0x0b", 0x21, 0x0b, 0, 0, 1, 0x43},
        {"page 3 register 5", 0xE1, 5, 0, 0, 1, 0x40},
        {"a 2-byte register access reads ones", 0x21, 0x0a, 0, 0, 2, 0xffff},
        {"and a 2-byte write does nothing", 0x21, 0x02, 2, 0x5050, 0, 0},
        {"(PSTOP unchanged)", 0xA1, PSTOP, 0, 0, 1, 0},
        {"unmapped offsets read ones", 0x21, 0x14, 0, 0, 1, 0xff},
    };
    for (const Case &c : cases) {
        outp(CR, c.page_cr);
        if (c.wsize) outp(c.off, c.value, c.wsize);
        if (c.rsize) {
            EXPECT_EQ(inp(c.off, c.rsize), c.want) << c.what;
        }
    }
    // Word mode with one byte left: one word and remote DMA complete.
    outp(CR, 0x21);
    outp(ISR, 0xff);
    outp(DCR, 0x49);
    remote(0, 1, 0x0a);
    EXPECT_EQ(inp(DATA, 2), 0x5252u);
    EXPECT_EQ(inp(ISR) & 0x40, 0x40u);
    // Remote DMA outside the map reads ones.
    remote(0x2000, 4, 0x0a);
    EXPECT_EQ(inp(DATA, 4), 0xffffffffu);
}

TEST_P(Ne2000Engine, TransmitFromCardMemory)
{
    Frame f(60);
    for (size_t i = 0; i < f.size(); i++) f[i] = (uint8_t)(i * 3);
    put(0x4000, f);
    struct Case {
        uint8_t tpsr;
        uint16_t count;
        bool sent;
    } cases[] = {{0x40, 60, true}, {0xC0, 60, true}, {0xBF, 0x200, false}};
    for (const Case &c : cases) {
        outp(CR, 0x22);
        outp(ISR, 0xff);
        outp(TPSR, c.tpsr);
        outp(TBCR0, c.count & 0xff);
        outp(TBCR1, c.count >> 8);
        outp(CR, 0x26);
        EXPECT_EQ(inp(ISR) & 0x02, 0x02u);
        EXPECT_EQ(inp(4), 0x01u);  // TSR
        EXPECT_EQ(inp(CR) & 0x04, 0u);
        if (c.sent) {
            EXPECT_EQ(frame_from_card(), f) << "TPSR " << hex(c.tpsr);
        }
    }
    EXPECT_FALSE(frame_pending());
}

TEST_P(Ne2000Engine, ReceiveIntoTheRingWithFiltersAndRoom)
{
    start_ring(0x04);  // broadcast only
    Frame b(100, 0x21);
    memset(b.data(), 0xff, 6);
    ASSERT_TRUE(frame_to_card(b, [&] { return (inp(ISR) & 1) != 0; }));
    Frame hdr = get(0x4700, 4);
    EXPECT_EQ(hdr, (Frame{0x21, 0x48, 104, 0}));
    EXPECT_EQ(get(0x4704, 100), b);
    outp(CR, 0x62);
    EXPECT_EQ(inp(CURR), 0x48u);
    outp(CR, 0x22);

    // A unicast to the PAR address the guest set is dropped; the PROM's
    // address is taken.
    outp(CR, 0x62);
    for (int i = 0; i < 6; i++) outp(1 + i, 0x20 + i);
    outp(CR, 0x22);
    outp(ISR, 0xff);
    Frame u(80, 0x44);
    for (int i = 0; i < 6; i++) u[i] = (uint8_t)(0x20 + i);
    net_test::send_frame(peer_, u);
    const uint8_t prom[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
    Frame v(90, 0x55);
    memcpy(v.data(), prom, 6);
    ASSERT_TRUE(frame_to_card(v, [&] { return (inp(ISR) & 1) != 0; }));
    EXPECT_EQ(get(0x4800, 4), (Frame{0x01, 0x49, 94, 0}));

    // With less than 1518 bytes free the frame is refused.
    outp(BNRY, 0x4a);  // one page free
    outp(ISR, 0xff);
    net_test::send_frame(peer_, b);
    outp(BNRY, 0x46);
    Frame w(70, 0x66);
    memset(w.data(), 0xff, 6);
    ASSERT_TRUE(frame_to_card(w, [&] { return (inp(ISR) & 1) != 0; }));
    EXPECT_EQ(get(0x4900, 4), (Frame{0x21, 0x4a, 74, 0}));
}

INSTANTIATE_TEST_SUITE_P(Cards, Ne2000Engine, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<Card> &info) { return std::string(info.param.name); });

}  // namespace
