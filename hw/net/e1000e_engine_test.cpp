// The e1000e on the Q35 board as a guest driver sees it, over the test
// protocol: the register file, PHY and EEPROM, the I/O window, transmit
// with checksum insertion, TSO and MAC loopback, receive in the legacy,
// extended and packet-split formats with RSS steering, and hostile rings.
#include <gtest/gtest.h>

#include "hw/net/nic_ytest_util.h"

namespace {

using net_test::Frame;

enum : uint32_t {
    CTRL = 0x0, STATUS = 0x8, EERD = 0x14, MDIC = 0x20, VET = 0x38, ICR = 0xC0, ITR = 0xC4, ICS = 0xC8,
    IMS = 0xD0, IMC = 0xD8, RCTL = 0x100, TCTL = 0x400, TIPG = 0x410, PBA = 0x1000, PSRCTL = 0x2170,
    RDBAL = 0x2800, RDBAH = 0x2804, RDLEN = 0x2808, RDH = 0x2810, RDT = 0x2818, TDBAL = 0x3800, TDLEN = 0x3808,
    TDH = 0x3810, TDT = 0x3818, TIDV = 0x3820, TARC0 = 0x3840, TOTL = 0x40C8, TOTH = 0x40CC, PTC64 = 0x40D8,
    RUC = 0x40A4, RXCSUM = 0x5000, RFCTL = 0x5008, RA = 0x5400, MRQC = 0x5818, SWSM = 0x5B50, RETA = 0x5C00,
    RSSRK = 0x5C80,
};

constexpr uint32_t kStatusUp = 0x00080283;  // LU, FD, 1000 Mb/s, GIO master enabled
const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x99};

class E1000eEngine : public NicYtest {
protected:
    static constexpr uint32_t kFlash = 0xe0020000, kMsix = 0xe0040000;
    void SetUp() override
    {
        NicYtest::SetUp();
        ASSERT_TRUE(start_card("e1000e,mac=52:54:00:12:34:99", "q35")) << errors_;
        cfg_write(0x14, kFlash);
        cfg_write(0x18, kBar1 | 1);
        cfg_write(0x1c, kMsix);
    }
    void tx_ring(uint32_t len = 8 * 16)
    {
        wr(TDBAL, 0x100000);
        wr(TDLEN, len);
        wr(TDH, 0);
        wr(TDT, 0);
        wr(TCTL, 0x2);
    }
    // Ring r (0 or 1) of n 16-byte units at base; buffers of 2048 bytes
    // at 0x400000 + 0x1000 * i.
    void rx_ring(int r, uint64_t base, int n, int tail, int unit = 16)
    {
        for (int i = 0; i < n; i++) {
            std::vector<uint8_t> d;
            for (int k = 0; k < unit / 8; k++) {
                uint64_t a = 0x400000 + 0x1000 * (uint64_t)(i + 16 * r) + 0x10000000ull * k;
                if (k) a = 0x800000 + 0x1000 * (uint64_t)(i + 16 * r) * 4 + 0x1000 * (uint64_t)(k - 1);
                auto q = le32((uint32_t)a), h = le32((uint32_t)(a >> 32));
                d.insert(d.end(), q.begin(), q.end());
                d.insert(d.end(), h.begin(), h.end());
            }
            mem_write(base + (uint64_t)unit * i, d);
        }
        uint32_t b = (uint32_t)r * 0x100;
        wr(RDBAL + b, (uint32_t)base);
        wr(RDLEN + b, (uint32_t)(n * unit));
        wr(RDH + b, 0);
        wr(RDT + b, (uint32_t)tail);
    }
    Frame to_us(size_t len, uint8_t fill)
    {
        Frame f(len, fill);
        memcpy(f.data(), kMac, 6);
        net_stw_be(f.data() + 12, 0x88b5);
        return f;
    }
};

TEST_F(E1000eEngine, RegistersPhyAndEepromAsTheGuestSeesThem)
{
    struct Case {
        const char *what;
        uint32_t off;
        bool write;
        uint32_t value;
        uint32_t read_off;
        uint32_t want;
    } cases[] = {
        {"status with the link up", STATUS, false, 0, STATUS, kStatusUp},
        {"status ignores writes of ones", STATUS, true, 0xffffffff, STATUS, kStatusUp},
        {"a legacy offset lands in RAL0", 0x0040, true, 0x11223344, RA, 0x11223344},
        {"and reads from there", RA, true, 0x12005452, 0x0040, 0x12005452},
        {"a legacy offset reads RDTR", 0x2820, true, 0x1234, 0x0108, 0x1234},
        {"RAH0 holds the MAC and AV", RA + 4, false, 0, RA + 4, 0x80009934},
        {"VET after reset", VET, false, 0, VET, 0x8100},
        {"ITR reads what the guest wrote", ITR, true, 100, ITR, 100},
        {"IMC reads 0", IMC, true, 1, IMC, 0},
        {"TIDV reads 0", TIDV, true, 5, TIDV, 0},
        {"TARC reads masked", TARC0, true, 0xffffffff, TARC0, 0x780007FF},
        {"RDLEN keeps bits 7-19", RDLEN, true, 0xffffffff, RDLEN, 0xfff80},
        {"an offset without a register", 0x1234, true, 0xffffffff, 0x1234, 0},
        {"EERD word 0 is the MAC's first bytes", EERD, true, 0x1, EERD, 0x54520002},
        {"EERD word 11 is the device id", EERD, true, 11 << 2 | 1, EERD, 0x10d30000 | 11 << 2 | 2},
        {"EERD past the EEPROM has no DONE", EERD, true, 64 << 2 | 1, EERD, 64 << 2},
        {"MDIC to PHY address 2 fails", MDIC, true, 0x08000000 | 2u << 21, MDIC, 0x50000000},
        {"MDIC reads BMSR", MDIC, true, 0x08000000 | 1u << 21 | 1u << 16, MDIC, 0x18000000 | 1u << 21 | 1u << 16 | 0x794D},
        {"BMCR's self-clearing reset bit", MDIC, true, 0x04000000 | 1u << 21 | 0x9140, MDIC, 0x14200000 | 0x9140},
        {"and BMCR reads back without it", MDIC, true, 0x08000000 | 1u << 21, MDIC, 0x18200000 | 0x1140},
        {"page select 7", MDIC, true, 0x04000000 | 1u << 21 | 22u << 16 | 7, MDIC, 0x14000000 | 1u << 21 | 22u << 16 | 7},
        {"makes a paged register fail", MDIC, true, 0x08000000 | 1u << 21 | 16u << 16, MDIC, 0x58000000 | 1u << 21 | 16u << 16},
        {"while BMSR is on every page", MDIC, true, 0x08000000 | 1u << 21 | 1u << 16, MDIC, 0x18000000 | 1u << 21 | 1u << 16 | 0x794D},
        {"SWSM cleared", SWSM, true, 0, SWSM, 0},
        {"SWSM read sets SMBI", SWSM, false, 0, SWSM, 1},
    };
    for (const Case &c : cases) {
        if (c.write) wr(c.off, c.value);
        EXPECT_EQ(rd(c.read_off), c.want) << c.what;
    }
    // The EEPROM sums to 0xBABA.
    uint16_t sum = 0;
    for (uint32_t w = 0; w < 64; w++) {
        wr(EERD, w << 2 | 1);
        sum = (uint16_t)(sum + (rd(EERD) >> 16));
    }
    EXPECT_EQ(sum, 0xBABA);
    // A software reset keeps PBA and restores the rest.
    wr(PBA, 0x00100010);
    wr(TIPG, 0x1);
    wr(CTRL, 0x04000241);
    EXPECT_EQ(rd(CTRL), 0x00140241u);
    EXPECT_EQ(rd(PBA), 0x00100010u);
    EXPECT_EQ(rd(TIPG), 0x00602008u);
    // Legacy causes: ICS sets, an ICR read returns and clears them.
    wr(ICS, 0x84);
    EXPECT_EQ(rd(ICR), 0x80000084u);
    EXPECT_EQ(rd(ICR), 0u);
    // The device serial number carries the MAC with ff ff in the middle
    // (extended configuration space, through MMCONFIG at 0xb0000000).
    EXPECT_EQ(cmd("outl 0xcf8 0x80000060"), "OK");
    EXPECT_EQ(cmd("outl 0xcfc 0xb0000001"), "OK");
    uint64_t ecam = 0xb0000000ull + (3u << 15);
    EXPECT_EQ(strtoull(cmd("readl " + hex(ecam + 0x144)).substr(3).c_str(), nullptr, 16), 0xff123499u);
    EXPECT_EQ(strtoull(cmd("readl " + hex(ecam + 0x148)).substr(3).c_str(), nullptr, 16), 0x525400ffu);
}

TEST_F(E1000eEngine, IoWindowReachesRegistersBelowTheFlashRange)
{
    struct Case {
        uint32_t ioaddr;
        uint32_t port;
        uint32_t want;
    } cases[] = {{STATUS, 4, kStatusUp}, {0x1FFFF, 4, 0}, {0x80000, 4, 0}, {STATUS, 8, 0}};
    for (const Case &c : cases) {
        out(0, c.ioaddr, 4);
        EXPECT_EQ(in(0, 4), c.ioaddr);
        EXPECT_EQ(in(c.port, 4), c.want) << std::hex << c.ioaddr << " at port offset " << c.port;
    }
}

TEST_F(E1000eEngine, TransmitLegacyTsoAndLoopback)
{
    tx_ring();
    // A legacy frame in three buffers, only the last with RS: one
    // write-back, TXDW and TXQE.
    Frame f(60);
    for (size_t i = 0; i < f.size(); i++) f[i] = (uint8_t)(i + 1);
    mem_write(0x200000, f);
    mem_write(0x100000, desc(0x200000, 20, 0));
    mem_write(0x100010, desc(0x200014, 20, 0));
    mem_write(0x100020, desc(0x200028, 20 | 0x09000000, 0));
    wr(IMS, 0x3);
    wr(TDT, 3);
    EXPECT_EQ(frame_from_card(), f);
    EXPECT_EQ(rd(TDH), 3u);
    EXPECT_EQ(mem_read(0x10000c, 1)[0] & 1, 0);
    EXPECT_EQ(mem_read(0x10002c, 1)[0] & 1, 1);
    EXPECT_EQ(rd(ICR), 0x80000003u);
    EXPECT_EQ(rd(PTC64), 1u);
    EXPECT_EQ(rd(TOTH), 0u);
    EXPECT_EQ(rd(TOTL), 0u);  // cleared with TOTH

    // TSO: Ethernet + IPv4 + TCP (54 bytes) and 2896 payload bytes with
    // MSS 1448 give three segments (the last carries headers only... no:
    // two full segments).
    const int hdr = 54, mss = 1448, pay = 2896;
    Frame t(hdr + pay);
    t[12] = 0x08;
    uint8_t *ip = t.data() + 14;
    ip[0] = 0x45;
    net_stw_be(ip + 4, 0x1000);
    ip[8] = 64;
    ip[9] = 6;
    uint8_t *tcp = ip + 20;
    net_stl_be(tcp + 4, 5000);
    tcp[12] = 5 << 4;
    tcp[13] = 0x18 | 0x01;
    for (int i = 0; i < pay; i++) t[hdr + i] = (uint8_t)i;
    mem_write(0x200000, t);
    std::vector<uint8_t> ctx = {14, 24, 33, 0, 34, 50, 0, 0};
    auto op = le32((uint32_t)pay | 1u << 24 | 1u << 25 | 1u << 26 | 0x20000000);
    ctx.insert(ctx.end(), op.begin(), op.end());
    ctx.insert(ctx.end(), {0, (uint8_t)hdr, (uint8_t)(mss & 0xff), (uint8_t)(mss >> 8)});
    mem_write(0x100030, ctx);
    mem_write(0x100040, desc(0x200000, (uint32_t)(hdr + pay) | 0x2D100000 | 0x01000000, 0x300));
    wr(TDT, 5);
    uint32_t seq = 5000;
    for (int s = 0; s < 2; s++) {
        Frame g = frame_from_card();
        ASSERT_EQ(g.size(), (size_t)hdr + mss);
        net_test::Ip4 p = net_test::parse_ip4(g);
        ASSERT_TRUE(p.valid);
        EXPECT_EQ(net_be16(g.data() + 18), 0x1000 + s);
        EXPECT_EQ(net_be32(p.l4 + 4), seq);
        EXPECT_EQ(p.l4[13], 0x10);  // FIN and PSH in no segment
        EXPECT_EQ(net_checksum_finish(net_checksum_add(20, g.data() + 14)), 0);
        uint32_t sum = net_checksum_add((int)p.l4_len, p.l4) + net_checksum_add(8, g.data() + 26) + 6 + p.l4_len;
        EXPECT_EQ(net_checksum_finish(sum), 0);
        EXPECT_EQ(0, memcmp(g.data() + hdr, t.data() + hdr + s * mss, mss));
        seq += mss;
    }
    EXPECT_FALSE(frame_pending());

    // MAC loopback: the frame comes back into the receive ring and never
    // reaches the peer.
    rx_ring(0, 0x300000, 8, 7);
    wr(RCTL, 0x2 | 0x8000 | 0x40 | 0x04000000);  // EN, BAM, loopback, SECRC
    Frame b(60, 0x77);
    memset(b.data(), 0xff, 6);
    mem_write(0x200000, b);
    mem_write(0x100050, desc(0x200000, 60 | 0x09000000, 0));
    wr(TDT, 6);
    EXPECT_EQ(rd(RDH), 1u);
    EXPECT_EQ(mem_read(0x400000, 60), b);
    EXPECT_FALSE(frame_pending());
}

TEST_F(E1000eEngine, ReceiveFormatsFcsPaddingAndRss)
{
    // Legacy descriptors, CRC kept: 100 bytes take a descriptor and the
    // four FCS bytes one of their own.
    rx_ring(0, 0x300000, 8, 7);
    wr(RCTL, 0x2 | 0x8000);
    Frame f = to_us(100, 0x5a);
    ASSERT_TRUE(frame_to_card(f, [&] { return rd(RDH) == 2; }));
    std::vector<uint8_t> d0 = mem_read(0x300000, 16), d1 = mem_read(0x300010, 16);
    EXPECT_EQ(d0[8] | d0[9] << 8, 100);
    EXPECT_EQ(d0[12], 0x01);  // DD without EOP
    EXPECT_EQ(d1[8] | d1[9] << 8, 4);
    EXPECT_EQ(d1[12] & 0x03, 0x03);
    EXPECT_EQ(mem_read(0x400000, 100), f);
    EXPECT_EQ(mem_read(0x401000, 4), std::vector<uint8_t>(4, 0));

    // A short frame arrives padded to 60 and counts in RUC.
    wr(RCTL, 0x2 | 0x8000 | 0x04000000);
    Frame s = to_us(42, 0x33);
    ASSERT_TRUE(frame_to_card(s, [&] { return rd(RDH) == 3; }));
    std::vector<uint8_t> d2 = mem_read(0x300020, 16);
    EXPECT_EQ(d2[8] | d2[9] << 8, 60);
    s.resize(60, 0);
    EXPECT_EQ(mem_read(0x402000, 60), s);
    EXPECT_EQ(rd(RUC), 1u);

    // RSS over two rings in extended format, with the published key: the
    // TCP/IPv4 example from 66.9.149.187:2794 to 161.142.100.80:1766
    // hashes to 0x51ccc178; RETA entries with bit 7 pick ring 1.
    const uint8_t key[40] = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
                             0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
                             0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};
    for (int i = 0; i < 10; i++) {
        wr(RSSRK + 4 * i, (uint32_t)key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 | (uint32_t)key[4 * i + 3] << 24);
    }
    for (int i = 0; i < 32; i++) wr(RETA + 4 * i, 0x80808080);
    wr(MRQC, 1 | 1u << 16 | 1u << 17);
    wr(RXCSUM, 0x300 | 0x2000);
    wr(RFCTL, 1u << 15);
    rx_ring(1, 0x310000, 8, 7);
    wr(RCTL, 0x2 | 0x8000 | 0x04000000);
    Frame t = net_test::ip_frame(kMac, 0x420995bb, 0xa18e6450, 6, net_test::tcp(2794, 1766, 1, 1, 0x10, "twenty bytes of data"));
    ASSERT_TRUE(frame_to_card(t, [&] { return rd(RDH + 0x100) == 1; }));
    std::vector<uint8_t> e = mem_read(0x310000, 16);
    auto le32v = [&](int at) { return (uint32_t)e[at] | e[at + 1] << 8 | e[at + 2] << 16 | (uint32_t)e[at + 3] << 24; };
    EXPECT_EQ(le32v(0), 1u | 1u << 8);       // MRQ: TCP/IPv4, queue 1
    EXPECT_EQ(le32v(4), 0x51ccc178u);        // the hash
    EXPECT_EQ(le32v(8) & 0xf0063, 0x20063u); // DD, EOP, TCPCS, IPCS, IPv4 with TCP
    EXPECT_EQ(e[12] | e[13] << 8, (int)t.size());
    EXPECT_EQ(mem_read(0x410000, t.size()), t);
    EXPECT_EQ(rd(RDH), 3u);  // ring 0 untouched

    // Packet split: the headers go to buffer 0, the payload to buffer 1.
    wr(MRQC, 0);
    wr(PSRCTL, 2 | 4u << 8 | 4u << 16 | 4u << 24);
    rx_ring(0, 0x320000, 4, 2, 32);
    wr(RCTL, 0x2 | 0x8000 | 0x04000000 | 1u << 10);
    ASSERT_TRUE(frame_to_card(t, [&] { return rd(RDH) == 2; }));
    std::vector<uint8_t> p = mem_read(0x320000, 32);
    EXPECT_EQ(p[16] | p[17] << 8, 0x8000 | 54);        // header status
    EXPECT_EQ(p[12] | p[13] << 8, 54);                  // buffer 0 length
    EXPECT_EQ(p[18] | p[19] << 8, (int)t.size() - 54);  // buffer 1 length
    EXPECT_EQ(mem_read(0x400000, 54), Frame(t.begin(), t.begin() + 54));
    EXPECT_EQ(mem_read(0x800000, t.size() - 54), Frame(t.begin() + 54, t.end()));
}

TEST_F(E1000eEngine, HostileRingsEndAfterOnePassAndDmaStaysInRam)
{
    tx_ring(8 * 16);
    for (int i = 0; i < 8; i++) {
        uint64_t where = i % 2 ? kBar0 : 0xfffffffff000ull;
        mem_write(0x100000 + 16 * i, desc(where, 64 | 0x09000000, 0));
    }
    wr(TDT, 100);  // beyond the ring: empty
    EXPECT_EQ(rd(TDH), 0u);
    wr(TDT, 7);
    // Buffers outside RAM are dropped frames; nothing is sent.
    EXPECT_EQ(rd(TDH), 7u);
    EXPECT_FALSE(frame_pending());
    EXPECT_EQ(rd(STATUS), kStatusUp);
    // A packet-split ring with an odd tail and buffers in the registers:
    // the walk stays within one pass of the ring.
    for (int i = 0; i < 4; i++) mem_write(0x320000 + 32 * i, desc(kBar0, kBar0, 0));
    wr(RFCTL, 1u << 15);
    wr(PSRCTL, 1 | 1u << 8);
    wr(RDBAL, 0x320000);
    wr(RDLEN, 128);
    wr(RDH, 0);
    wr(RDT, 7);
    wr(RCTL, 0x2 | 0x8000 | 1u << 10);
    Frame f(1500, 0x11);
    memset(f.data(), 0xff, 6);
    ASSERT_TRUE(frame_to_card(f, [&] { return (rd(ICS) & 0x80) != 0 || (rd(ICS) & 0x40) != 0; }));
    EXPECT_EQ(rd(STATUS), kStatusUp);
    EXPECT_EQ(rd(RA), 0x12005452u);
    // PSRCTL with BSIZE0 0 is refused in packet-split mode.
    wr(PSRCTL, 0x0400);
    EXPECT_EQ(rd(PSRCTL), 1u | 1u << 8);
}

}  // namespace
