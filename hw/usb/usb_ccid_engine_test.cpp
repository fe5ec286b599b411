// usb-ccid behind the xHCI through the test protocol, with its slot empty
// (the engine has no card model): enumeration at full speed, slot status
// and power-on answers over the bulk endpoints, a message spread over two
// packets, and malformed messages that stall the bulk-OUT endpoint and
// leave the reader ready for the next one.
#include <gtest/gtest.h>

#include "hw/usb/usb_dev_engine_util.h"

namespace {

constexpr unsigned kPort = 5;
constexpr unsigned kBulkOutDci = 6, kBulkInDci = 5;  // endpoints 3 OUT and 2 IN

using Bytes = std::vector<uint8_t>;

Bytes msg(uint8_t type, uint8_t seq, uint32_t len, size_t carried)
{
    Bytes m = {type, (uint8_t)len, (uint8_t)(len >> 8), (uint8_t)(len >> 16), (uint8_t)(len >> 24), 0, seq, 0, 0, 0};
    m.resize(10 + carried, 0x5a);
    return m;
}

class CcidEngine {
public:
    CcidEngine() : x({"yavo-xhci,id=usb,addr=4", "usb-ccid,bus=usb.0"}), d(x) {}

    bool start()
    {
        if (!x.connected()) return false;
        d.start();
        ep0 = new UsbEp0(x, d, kPort);
        return ep0->slot() && ep0->out(0x00, 9, 1, 0, {}).code() == kCcSuccess &&
               d.configure_endpoint(ep0->slot(), kBulkOutDci, 2, 64, kOutRing).code() == kCcSuccess &&
               d.configure_endpoint(ep0->slot(), kBulkInDci, 6, 64, kInRing).code() == kCcSuccess;
    }
    ~CcidEngine() { delete ep0; }

    // One bulk-OUT packet: its completion code.
    unsigned out(const Bytes &p)
    {
        for (size_t i = 0; i < p.size(); i += 4) {
            uint32_t v = 0;
            for (size_t j = 0; j < 4 && i + j < p.size(); j++) v |= (uint32_t)p[i + j] << (8 * j);
            x.writel(kOutBuf + i, v);
        }
        std::vector<XhciTrb> ev = d.transfer(ep0->slot(), kBulkOutDci, kOutRing, out_idx_++, kOutBuf, (unsigned)p.size());
        return ev.empty() ? 0 : ev.back().code();
    }

    // One bulk-IN packet of up to 64 bytes (nothing when none came).
    Bytes in()
    {
        std::vector<XhciTrb> ev = d.transfer(ep0->slot(), kBulkInDci, kInRing, in_idx_++, kInBuf, 64);
        if (ev.empty()) return {};
        unsigned len = 64 - (ev.back().status & 0xffffff);
        return len ? x.read(kInBuf, len) : Bytes();
    }

    // After a stall of the bulk-OUT endpoint: Reset Endpoint and the
    // dequeue pointer past the stalled TD.
    bool recover_out()
    {
        unsigned slot = ep0->slot();
        return d.command(14, 0, 0, slot << 24 | kBulkOutDci << 16).code() == kCcSuccess &&
               d.command(16, (kOutRing + 16 * out_idx_) | 1, 0, slot << 24 | kBulkOutDci << 16).code() ==
                   kCcSuccess;
    }

    XhciEngine x;
    XhciDriver d;
    UsbEp0 *ep0 = nullptr;

private:
    static constexpr uint64_t kOutRing = XhciDriver::kRings + 0x1000, kInRing = XhciDriver::kRings + 0x2000;
    static constexpr uint64_t kOutBuf = XhciDriver::kData + 0x1000, kInBuf = XhciDriver::kData + 0x2000;
    unsigned out_idx_ = 0, in_idx_ = 0;
};

TEST(UsbCcidEngine, EmptyReaderAnswersAndRejectsMalformedMessages)
{
    CcidEngine c;
    ASSERT_TRUE(c.start());
    Bytes data;
    ASSERT_EQ(c.ep0->in(0x80, 6, 0x0100, 0, 18, &data).code(), kCcSuccess);
    ASSERT_EQ(data.size(), 18u);
    EXPECT_EQ(data[8] | data[9] << 8, 0x08e6);
    EXPECT_EQ(data[10] | data[11] << 8, 0x4433);
    ASSERT_EQ(c.ep0->in(0x80, 6, 0x0304, 0x0409, 255, &data).code(), kCcSuccess);
    EXPECT_EQ(data.size(), 2u + 2 * strlen("CCID Interface"));

    ASSERT_EQ(c.out(msg(0x65, 1, 0, 0)), kCcSuccess);
    EXPECT_EQ(c.in(), (Bytes{0x81, 0, 0, 0, 0, 0, 1, 0x02, 0x00, 0x00}));
    ASSERT_EQ(c.out(msg(0x62, 2, 0, 0)), kCcSuccess);
    EXPECT_EQ(c.in(), (Bytes{0x80, 0, 0, 0, 0, 0, 2, 0x42, 0xfe, 0x00}));
    // An APDU of 80 bytes in a full packet and a short one; no card: an
    // empty data block.
    Bytes apdu = msg(0x6f, 3, 80, 80);
    ASSERT_EQ(c.out(Bytes(apdu.begin(), apdu.begin() + 64)), kCcSuccess);
    ASSERT_EQ(c.out(Bytes(apdu.begin() + 64, apdu.end())), kCcSuccess);
    EXPECT_EQ(c.in(), (Bytes{0x80, 0, 0, 0, 0, 0, 3, 0x02, 0x00, 0x00}));

    struct Case {
        const char *what;
        Bytes packet;
    } const cases[] = {
        {"header cut short", Bytes{0x65, 0, 0}},
        {"more bytes than announced", msg(0x65, 4, 1, 5)},
        {"message ends early", msg(0x6f, 4, 300, 20)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(c.out(k.packet), kCcStall);
        ASSERT_TRUE(c.recover_out());
        ASSERT_EQ(c.out(msg(0x65, 5, 0, 0)), kCcSuccess);
        EXPECT_EQ(c.in(), (Bytes{0x81, 0, 0, 0, 0, 0, 5, 0x02, 0x00, 0x00}));
    }
    // Nothing else is queued: the next read waits.
    EXPECT_TRUE(c.in().empty());
}

}  // namespace
