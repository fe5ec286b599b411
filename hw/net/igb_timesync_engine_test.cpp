// The igb's IEEE 1588 clock and time stamps, EtherType queue filters and
// SCTP checksum offload over the test protocol on the Q35 board. The
// virtual clock only moves with clock_step, so the clock's readings are
// exact.
#include <string.h>

#include <gtest/gtest.h>

#include "hw/net/nic_ytest_util.h"

namespace {

using net_test::Frame;

enum : uint32_t {
    RCTL = 0x100, TCTL = 0x400, MDIC = 0x20, STATUS = 0x8, RDBAL = 0xC000, RDLEN = 0xC008, SRRCTL = 0xC00C,
    RDH = 0xC010, RDT = 0xC018, TDBAL = 0xE000, TDLEN = 0xE008, TDT = 0xE018, ETQF = 0x5CB0,
    TSYNCRXCFG = 0x5F50, SYSTIML = 0xB600, SYSTIMH = 0xB604, TIMINCA = 0xB608, TIMADJL = 0xB60C,
    TIMADJH = 0xB610, TSYNCTXCTL = 0xB614, TXSTMPL = 0xB618, TXSTMPH = 0xB61C, TSYNCRXCTL = 0xB620,
    RXSTMPL = 0xB624, RXSTMPH = 0xB628, RXSATRL = 0xB62C, RXSATRH = 0xB630,
};
constexpr uint32_t kEtqfEnable = 1u << 26, kEtqf1588 = 1u << 30;
constexpr uint32_t kTxData = 0x2B300000;  // DEXT, advanced data, EOP, IFCS, RS
constexpr uint64_t kRxRing = 0x300000, kRxBufs = 0x400000, kTxRing = 0x100000, kTxBufs = 0x200000;
constexpr int kRxSlots = 16;
const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x76};

// CRC-32C (reflected polynomial 0x82F63B78), bit by bit.
uint32_t crc32c_ref(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    return ~crc;
}

class IgbTimeSync : public NicYtest {
protected:
    void SetUp() override
    {
        NicYtest::SetUp();
        ASSERT_TRUE(start_card("igb,mac=52:54:00:12:34:76", "q35")) << errors_;
        // Link up through a restarted auto-negotiation.
        wr(MDIC, 1u << 26 | 1u << 21 | 0x1340);
        ASSERT_EQ(cmd("clock_step 600000000").substr(0, 2), "OK");
        ASSERT_EQ(rd(STATUS) & 2, 2u);
        wr(TIMINCA, 1u << 24 | 16);  // one count a nanosecond
    }
    uint64_t systim()
    {
        uint64_t lo = rd(SYSTIML);
        return lo | (uint64_t)rd(SYSTIMH) << 32;
    }
    void step(uint64_t ns) { ASSERT_EQ(cmd("clock_step " + std::to_string(ns)).substr(0, 2), "OK"); }
    void rx_ring()
    {
        for (int i = 0; i < kRxSlots; i++) mem_write(kRxRing + 16 * i, desc(kRxBufs + 0x1000 * i, 0, 0));
        wr(RDBAL, (uint32_t)kRxRing);
        wr(RDLEN, kRxSlots * 16);
        wr(SRRCTL, 2 | 1u << 25);
        wr(RDT, kRxSlots - 1);
        wr(RCTL, 0x2 | 0x8000 | 0x04000000);
    }
    // Sends a frame to the card and returns the write-back of the
    // descriptor it took.
    std::vector<uint8_t> receive(const Frame &f)
    {
        uint32_t head = rd(RDH);
        EXPECT_TRUE(frame_to_card(f, [&] { return rd(RDH) != head; }));
        return mem_read(kRxRing + 16 * head, 16);
    }
    void tx_ring()
    {
        wr(TDBAL, (uint32_t)kTxRing);
        wr(TDLEN, 32 * 16);
        wr(TCTL, 0x2);
        tail_ = 0;
    }
    void put_desc(const std::vector<uint8_t> &d)
    {
        mem_write(kTxRing + 16 * tail_, d);
        tail_++;
    }
    void kick() { wr(TDT, tail_); }
    uint32_t tail_ = 0;
};

// A PTP frame: EtherType, then the PTP header with the given first two
// bytes (message type and version) and a recognisable source port id.
Frame ptp_frame(uint16_t etype, uint8_t msg, uint8_t version)
{
    Frame f(14 + 44, 0);
    memcpy(f.data(), kMac, 6);
    f[6] = 0x02;
    f[12] = (uint8_t)(etype >> 8);
    f[13] = (uint8_t)etype;
    f[14] = msg;
    f[15] = version;
    for (int i = 0; i < 12; i++) f[14 + 24 + i] = (uint8_t)(0xA0 + i);
    return f;
}

uint32_t le32_at(const std::vector<uint8_t> &d, size_t at)
{
    return (uint32_t)d[at] | d[at + 1] << 8 | d[at + 2] << 16 | (uint32_t)d[at + 3] << 24;
}

TEST_F(IgbTimeSync, ClockFollowsIncrementAndAdjustment)
{
    struct Case {
        uint32_t timinca;
        uint64_t elapsed, counted;
    } cases[] = {
        {1u << 24 | 16, 1000, 1000},  {1u << 24 | 32, 1000, 2000}, {2u << 24 | 16, 1000, 500},
        {0u << 24 | 16, 1000, 1000},  {1u << 24 | 48, 4000, 12000}, {1u << 24 | 0, 5000, 0},
    };
    for (const Case &c : cases) {
        uint64_t before = systim();
        wr(TIMINCA, c.timinca);
        // Changing the rate does not move the clock.
        EXPECT_EQ(systim(), before) << std::hex << c.timinca;
        uint64_t t0 = systim();
        step(c.elapsed);
        EXPECT_EQ(systim() - t0, c.counted) << std::hex << c.timinca;
    }
    // TIMADJH adds TIMADJH:TIMADJL to the clock; SYSTIMH is the high half
    // of the sample SYSTIML took.
    wr(TIMINCA, 1u << 24 | 16);
    uint64_t t0 = systim();
    wr(TIMADJL, 5);
    wr(TIMADJH, 2);
    EXPECT_EQ(systim() - t0, (2ull << 32) + 5);
    uint32_t hi = rd(SYSTIMH);
    step(1000);
    EXPECT_EQ(rd(SYSTIMH), hi);
}

TEST_F(IgbTimeSync, ReceiveFiltersStampPtpFrames)
{
    rx_ring();
    wr(ETQF, 0x88F7 | kEtqfEnable | kEtqf1588);
    wr(ETQF + 4, 0x88B5 | kEtqfEnable);
    wr(ETQF + 8, 0x88B6);  // not enabled
    wr(TSYNCRXCTL, 0x10);
    struct Case {
        const char *what;
        uint16_t etype;
        uint8_t msg, version;
        uint32_t rxcfg;
        bool read_stamp_first;
        uint32_t ptype;
        bool stamped;
    } cases[] = {
        {"sync message", 0x88F7, 0x00, 2, 0x000, false, 0x800, true},
        {"second before the stamp is read", 0x88F7, 0x00, 2, 0x000, false, 0x800, false},
        {"after the stamp is read", 0x88F7, 0x00, 2, 0x000, true, 0x800, true},
        {"PTP version 1", 0x88F7, 0x00, 1, 0x000, true, 0x800, false},
        {"other message id", 0x88F7, 0x01, 2, 0x000, false, 0x800, false},
        {"configured message id", 0x88F7, 0x01, 2, 0x100, false, 0x800, true},
        {"filter 1 without stamping", 0x88B5, 0x00, 2, 0x000, true, 0x801, false},
        {"disabled filter", 0x88B6, 0x00, 2, 0x000, false, 0x000, false},
    };
    uint32_t satrh = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wr(TSYNCRXCFG, c.rxcfg);
        uint32_t satrl_before = rd(RXSATRL);
        if (c.read_stamp_first) {
            // Reading the high half of the source id releases the stamp.
            EXPECT_EQ(rd(RXSATRH), satrh);
            EXPECT_EQ(rd(TSYNCRXCTL) & 1, 0u);
        }
        step(777);
        uint64_t now = systim();
        Frame f = ptp_frame(c.etype, c.msg, c.version);
        f[14 + 24] = (uint8_t)(0x10 + (&c - cases));  // a fresh source id per frame
        std::vector<uint8_t> wb = receive(f);
        uint32_t lower = le32_at(wb, 0), status = le32_at(wb, 8);
        EXPECT_EQ((lower >> 4) & 0xfff, c.ptype);
        EXPECT_EQ((status >> 16) & 1, c.stamped ? 1u : 0u);
        if (c.stamped) {
            EXPECT_EQ(rd(TSYNCRXCTL) & 1, 1u);
            EXPECT_EQ(rd(RXSTMPL) | (uint64_t)rd(RXSTMPH) << 32, now);
            EXPECT_EQ(rd(RXSATRL), le32_at(f, 14 + 24));
            satrh = (uint32_t)(f[42] | f[43] << 8 | f[46] << 16 | f[47] << 24);
        } else if (!c.read_stamp_first) {
            EXPECT_EQ(rd(RXSATRL), satrl_before);
        }
    }
}

TEST_F(IgbTimeSync, TransmitStampsRequestedFrames)
{
    tx_ring();
    Frame f(60, 0x5a);
    mem_write(kTxBufs, f);
    wr(TSYNCTXCTL, 0x10);
    struct Case {
        const char *what;
        bool request, read_stamp_first, sampled;
    } cases[] = {
        {"frame without request", false, false, false},
        {"requested", true, false, true},
        {"requested while a stamp waits", true, false, false},
        {"requested after the stamp is read", true, true, true},
    };
    uint64_t last = 0;
    bool waiting = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.read_stamp_first) {
            // Reading the high half releases the stamp.
            EXPECT_EQ(rd(TXSTMPH), (uint32_t)(last >> 32));
            EXPECT_EQ(rd(TSYNCTXCTL) & 1, 0u);
            waiting = false;
        }
        step(1000);
        uint64_t now = systim();
        put_desc(desc(kTxBufs, 60 | kTxData | (c.request ? 1u << 19 : 0u), 60u << 14));
        kick();
        EXPECT_EQ(frame_from_card(), f);
        // The low half alone: the clock is still below 2^32 here.
        ASSERT_LT(now, 1ull << 32);
        EXPECT_EQ(rd(TXSTMPL), (uint32_t)(c.sampled ? now : last));
        waiting = waiting || c.request;
        EXPECT_EQ(rd(TSYNCTXCTL) & 1, waiting ? 1u : 0u);
        if (c.sampled) last = now;
    }
}

// An IPv4 SCTP packet: the card writes the CRC-32C of the SCTP packet into
// its common header when the context says SCTP and the data descriptor
// asks for the L4 checksum.
TEST_F(IgbTimeSync, SctpChecksumOffload)
{
    tx_ring();
    struct Case {
        const char *what;
        size_t sctp_len;
        bool sctp_ctx, txsm, inserted;
    } cases[] = {
        {"data chunk", 28, true, true, true},
        {"longer packet", 400, true, true, true},
        {"no checksum request", 28, true, false, false},
        {"odd length", 37, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t ip_len = 20 + c.sctp_len;
        Frame f(14 + ip_len, 0);
        memset(f.data(), 0xff, 6);
        f[6] = 0x02;
        f[12] = 0x08;
        uint8_t *ip = f.data() + 14;
        ip[0] = 0x45;
        ip[2] = (uint8_t)(ip_len >> 8);
        ip[3] = (uint8_t)ip_len;
        ip[8] = 64;
        ip[9] = 132;
        uint8_t *sctp = ip + 20;
        for (size_t i = 0; i < c.sctp_len; i++) sctp[i] = (uint8_t)(i * 7 + 1);
        sctp[8] = sctp[9] = sctp[10] = sctp[11] = 0xEE;  // stale checksum
        mem_write(kTxBufs, f);
        // Context descriptor (slot 1): IPv4 with L4 type SCTP.
        uint32_t tucmd = 0x20200000 | 1u << 10 | (c.sctp_ctx ? 1u << 12 : 0u);
        std::vector<uint8_t> ctx = desc((uint64_t)(14u << 9 | 20u), tucmd, 1u << 4);
        put_desc(ctx);
        put_desc(desc(kTxBufs, (uint32_t)f.size() | kTxData, (uint32_t)f.size() << 14 | 1u << 4 |
                                                                   (c.txsm ? 1u << 9 : 0u)));
        kick();
        Frame out = frame_from_card();
        ASSERT_EQ(out.size(), f.size());
        const uint8_t *osctp = out.data() + 34;
        uint32_t stored = (uint32_t)osctp[8] | osctp[9] << 8 | osctp[10] << 16 | (uint32_t)osctp[11] << 24;
        std::vector<uint8_t> zeroed(osctp, osctp + (out.size() - 34));
        memset(zeroed.data() + 8, 0, 4);
        if (c.inserted) {
            EXPECT_EQ(stored, crc32c_ref(zeroed.data(), zeroed.size()));
        } else {
            EXPECT_EQ(stored, 0xEEEEEEEEu);
        }
    }
}

TEST(Crc32cReference, CheckValue)
{
    const char *s = "123456789";
    EXPECT_EQ(crc32c_ref((const uint8_t *)s, 9), 0xE3069283u);
}

}  // namespace
