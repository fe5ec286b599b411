// The e1000 as a guest driver sees it, over the test protocol: registers,
// EEPROM, PHY, the I/O window, transmit with TSO, receive into descriptor
// rings, and hostile rings that must end their walk and keep DMA in RAM.
#include <gtest/gtest.h>

#include "hw/net/nic_ytest_util.h"

namespace {

using net_test::Frame;

enum : uint32_t {
    CTRL = 0x0, STATUS = 0x8, EERD = 0x14, MDIC = 0x20, VET = 0x38, ICR = 0xC0, ITR = 0xC4, ICS = 0xC8, IMS = 0xD0,
    IMC = 0xD8, RCTL = 0x100, TCTL = 0x400, RDBAL = 0x2800, RDBAH = 0x2804, RDLEN = 0x2808, RDH = 0x2810,
    RDT = 0x2818, TDBAL = 0x3800, TDBAH = 0x3804, TDLEN = 0x3808, TDH = 0x3810, TDT = 0x3818, RA = 0x5400,
};

class E1000Engine : public NicYtest {
protected:
    void SetUp() override
    {
        NicYtest::SetUp();
        ASSERT_TRUE(start_card("e1000,mac=52:54:00:12:34:99")) << errors_;
    }
    // A transmit ring of 8 descriptors at 0x100000, empty.
    void tx_ring(uint32_t len = 8 * 16)
    {
        wr(TDBAL, 0x100000);
        wr(TDBAH, 0);
        wr(TDLEN, len);
        wr(TDH, 0);
        wr(TDT, 0);
        wr(TCTL, 0x2);
    }
};

TEST_F(E1000Engine, RegistersAsTheGuestSeesThem)
{
    struct Case {
        const char *what;
        uint32_t off;
        bool write;
        uint32_t value;
        uint32_t want;  // read after the write
    } cases[] = {
        {"status with the link up", STATUS, false, 0, 0x80080783},
        {"reset bit of CTRL never sticks", CTRL, true, 0x04000241, 0x00000241},
        {"RDLEN keeps bits 7-19", RDLEN, true, 0xffffffff, 0xfff80},
        {"ITR keeps 16 bits", ITR, true, 0x12345678, 0x5678},
        {"IMC reads 0", IMC, true, 0x1, 0},
        {"VET after reset", VET, false, 0, 0x8100},
        {"RAL0 holds the MAC", RA, false, 0, 0x12005452},
        {"RAH0 holds the MAC and AV", RA + 4, false, 0, 0x80009934},
        {"an offset without a register", 0x1234, true, 0xffffffff, 0},
        {"MDIC to another PHY address fails", MDIC, true, 0x08000000 | 2u << 21, 0x50000000},
        {"MDIC reads PHY identifier 2", MDIC, true, 0x08000000 | 1u << 21 | 3u << 16, 0x18000c20 | 1u << 21 | 3u << 16},
        {"MDIC refuses a write to BMSR", MDIC, true, 0x04000000 | 1u << 21 | 1u << 16, 0x54000000 | 1u << 21 | 1u << 16},
        {"EERD word 0 is the MAC's first bytes", EERD, true, 0x1, 0x54520010},
        {"EERD word 11 is the device id", EERD, true, 0x0b01, 0x100e0b10},
        {"EERD past the EEPROM gives DONE only", EERD, true, 0x4001, 0x4010},
    };
    for (const Case &c : cases) {
        if (c.write) wr(c.off, c.value);
        EXPECT_EQ(rd(c.off), c.want) << c.what;
    }
    // The EEPROM sums to 0xBABA.
    uint16_t sum = 0;
    for (uint32_t w = 0; w < 64; w++) {
        wr(EERD, w << 8 | 1);
        sum = (uint16_t)(sum + (rd(EERD) >> 16));
    }
    EXPECT_EQ(sum, 0xBABA);
    // Causes: ICS sets, ICR read returns and clears.
    wr(ICS, 0x84);
    EXPECT_EQ(rd(ICS), 0x84u);
    EXPECT_EQ(rd(ICR), 0x84u);
    EXPECT_EQ(rd(ICS), 0u);
}

TEST_F(E1000Engine, IoWindowReachesTheRegistersWithFourByteAccessesOnly)
{
    struct Case {
        uint32_t ioaddr;
        int size;
        uint32_t want;
    } cases[] = {
        {STATUS, 4, 0x80080783}, {0x20000, 4, 0}, {0x0000A, 4, 0}, {STATUS, 2, 0},
    };
    for (const Case &c : cases) {
        out(0, c.ioaddr, 4);
        EXPECT_EQ(in(4, c.size), c.want) << std::hex << c.ioaddr << " size " << c.size;
    }
    out(0, 0x12345678, 2);  // narrow: ignored
    EXPECT_EQ(in(0, 4), (uint32_t)STATUS);
}

TEST_F(E1000Engine, LegacyDescriptorSendsTheFrameAndWritesBackDone)
{
    tx_ring();
    Frame f(60);
    for (size_t i = 0; i < f.size(); i++) f[i] = (uint8_t)(i + 1);
    mem_write(0x200000, f);
    mem_write(0x100000, desc(0x200000, 60 | 0x09000000 /* EOP, RS */, 0));
    wr(IMS, 0x3);
    wr(TDT, 1);
    EXPECT_EQ(frame_from_card(), f);
    EXPECT_EQ(rd(TDH), 1u);
    EXPECT_EQ(mem_read(0x100000 + 12, 1)[0] & 1, 1);  // DD
    EXPECT_EQ(rd(ICR) & 3, 3u);                        // TXDW, TXQE
}

// The transmit head wraps to descriptor 0 after the ring's last one; the
// descriptor just past the ring is never read (it would send its own
// frame) nor written back.
TEST_F(E1000Engine, TransmitHeadWrapsToTheFirstDescriptor)
{
    tx_ring(8 * 16);
    wr(TDH, 6);
    wr(TDT, 6);
    auto frame = [](uint8_t tag) {
        Frame f(60, tag);
        f[0] = 0x52;  // a unicast destination
        return f;
    };
    const uint8_t order[] = {6, 7, 0, 1};
    for (uint8_t slot : order) {
        mem_write(0x200000 + 0x100 * slot, frame(slot + 0x10));
        mem_write(0x100000 + 16 * slot, desc(0x200000 + 0x100 * slot, 60 | 0x09000000, 0));
    }
    // What lies right after the ring: a descriptor of its own frame.
    mem_write(0x200000 + 0x100 * 8, frame(0xEE));
    mem_write(0x100000 + 16 * 8, desc(0x200000 + 0x100 * 8, 60 | 0x09000000, 0));
    wr(TDT, 2);
    for (uint8_t slot : order) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(frame_from_card(), frame(slot + 0x10));
        EXPECT_EQ(mem_read(0x100000 + 16 * slot + 12, 1)[0] & 1, 1) << "done written back";
    }
    EXPECT_EQ(rd(TDH), 2u);
    EXPECT_FALSE(frame_pending()) << "nothing beyond the four";
    EXPECT_EQ(mem_read(0x100000 + 16 * 8 + 12, 1)[0] & 1, 0) << "the memory past the ring is untouched";
}

TEST_F(E1000Engine, TsoCutsAFrameIntoMssSegmentsWithGrowingIdentifications)
{
    tx_ring();
    // Ethernet + IPv4 + TCP headers (54 bytes), then 2896 payload bytes.
    const int hdr = 54, mss = 1448, pay = 2896;
    Frame frame(hdr + pay);
    frame[12] = 0x08;
    uint8_t *ip = frame.data() + 14;
    ip[0] = 0x45;
    net_stw_be(ip + 4, 0x1000);
    ip[8] = 64;
    ip[9] = 6;
    uint8_t *tcp = ip + 20;
    net_stl_be(tcp + 4, 5000);
    tcp[12] = 5 << 4;
    tcp[13] = 0x18 | 0x01;  // ACK, PSH, FIN
    for (int i = 0; i < pay; i++) frame[hdr + i] = (uint8_t)i;
    // Context: IPCSS 14, IPCSO 24, TUCSS 34, TUCSO 50, TSE|IP|TCP, paylen, hdr 54, mss.
    // The driver's share of the pseudo-header sum: the (zero) addresses and
    // the protocol.
    net_stw_be(tcp + 16, 6);
    mem_write(0x200000, frame);
    std::vector<uint8_t> ctx = {14, 24, 33, 0, 34, 50, 0, 0};
    auto op = le32((uint32_t)pay | 1u << 24 | 1u << 25 | 1u << 26 | 0x20000000 /* DEXT */ | 0x08000000 /* RS */);
    ctx.insert(ctx.end(), op.begin(), op.end());
    ctx.insert(ctx.end(), {0, (uint8_t)hdr, (uint8_t)(mss & 0xff), (uint8_t)(mss >> 8)});
    mem_write(0x100000, ctx);
    // Data: TSE, DEXT, DTYP data, EOP, RS; POPTS IXSM|TXSM.
    mem_write(0x100010, desc(0x200000, (uint32_t)(hdr + pay) | 0x2D100000 | 0x01000000, 0x300));
    wr(TDT, 2);

    struct Seg {
        size_t len;
        uint16_t id;
        uint8_t flags;
    } want[] = {{(size_t)hdr + mss, 0x1000, 0x10}, {(size_t)hdr + mss, 0x1001, 0x19}, {(size_t)hdr, 0x1002, 0x19}};
    for (const Seg &w : want) {
        Frame s = frame_from_card();
        ASSERT_EQ(s.size(), w.len);
        net_test::Ip4 p = net_test::parse_ip4(s);
        ASSERT_TRUE(p.valid);
        EXPECT_EQ(net_be16(s.data() + 14 + 4), w.id);
        EXPECT_EQ(p.l4[13], w.flags);
        // Both checksums verify.
        EXPECT_EQ(net_checksum_finish(net_checksum_add(20, s.data() + 14)), 0);
        uint32_t sum = net_checksum_add((int)p.l4_len, p.l4) + net_checksum_add(8, s.data() + 26) + 6 + p.l4_len;
        EXPECT_EQ(net_checksum_finish(sum), 0);
    }
    EXPECT_FALSE(frame_pending());
}

TEST_F(E1000Engine, ReceiveFillsDescriptorsAfterTheFlushDelay)
{
    // Descriptors of 1024 bytes (BSIZE 1), broadcast accepted.
    for (int i = 0; i < 8; i++) mem_write(0x300000 + 16 * i, desc(0x400000 + 0x1000 * i, 0, 0));
    wr(RDBAL, 0x300000);
    wr(RDLEN, 8 * 16);
    wr(RDH, 0);
    wr(RDT, 3);
    wr(RCTL, 0x2 | 0x8000 | 0x10000);
    Frame f(1518, 0x5a);
    memset(f.data(), 0xff, 6);
    EXPECT_EQ(cmd("clock_step 100000000"), "OK 100000000");
    // Within the second after the RCTL write the card refuses frames.
    net_test::send_frame(peer_, f);
    for (int i = 0; i < 200; i++) cmd("readl " + hex(kBar0 + RDH));
    EXPECT_EQ(rd(RDH), 0u);
    cmd("clock_step 1000000000");
    bool in = false;
    for (int i = 0; i < 100000 && !in; i++) in = rd(RDH) == 2;
    ASSERT_TRUE(in);
    std::vector<uint8_t> d0 = mem_read(0x300000, 16), d1 = mem_read(0x300010, 16);
    EXPECT_EQ(d0[8] | d0[9] << 8, 1024);
    EXPECT_EQ(d0[12], 0x01);  // DD, not EOP
    EXPECT_EQ(d1[8] | d1[9] << 8, 494 + 4);
    EXPECT_EQ(d1[12], 0x07);  // DD, EOP, IXSM
    std::vector<uint8_t> got = mem_read(0x400000, 1024), rest = mem_read(0x401000, 494);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(got == f);
}

TEST_F(E1000Engine, HostileRingsEndAfterOnePassAndDmaStaysInRam)
{
    // A tail beyond an 8-descriptor ring of descriptors pointing at the
    // card's own registers and at nowhere: one pass, zeros sent, no hang.
    tx_ring(8 * 16);
    for (int i = 0; i < 8; i++) {
        uint64_t where = i % 2 ? kBar0 : 0xfffffffff000ull;
        mem_write(0x100000 + 16 * i, desc(where, 64 | 0x09000000, 0));
    }
    wr(TDT, 100);
    for (int i = 0; i < 8; i++) {
        Frame f = frame_from_card();
        ASSERT_EQ(f.size(), 64u) << engine_errors();
        EXPECT_EQ(f, Frame(64, 0));
    }
    EXPECT_FALSE(frame_pending());
    EXPECT_EQ(rd(TDH), 0u);
    EXPECT_EQ(rd(STATUS), 0x80080783u);  // the registers took no DMA
    // A ring too short to hold a descriptor, with a tail: one descriptor
    // at most.
    tx_ring(0x7f);
    wr(TDT, 5);
    EXPECT_EQ(frame_from_card().size(), 64u);
    EXPECT_FALSE(frame_pending());
    EXPECT_EQ(rd(TDH), 0u);
    // A receive ring inside the card's registers refuses DMA.
    wr(RDBAL, kBar0);
    wr(RDLEN, 8 * 16);
    wr(RDH, 0);
    wr(RDT, 2);
    wr(RCTL, 0x2 | 0x8000);
    cmd("clock_step 2000000000");
    Frame f(60, 0x11);
    memset(f.data(), 0xff, 6);
    // Every descriptor reads as empty (address 0): the walk goes round the
    // ring once and ends in an overrun.
    ASSERT_TRUE(frame_to_card(f, [&] { return (rd(ICS) & 0x40) != 0; }));
    EXPECT_EQ(rd(RDH), 0u);
    EXPECT_EQ(rd(STATUS), 0x80080783u);
    EXPECT_EQ(rd(RA), 0x12005452u);
}

}  // namespace
