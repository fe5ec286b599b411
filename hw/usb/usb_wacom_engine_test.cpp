// usb-wacom-tablet behind the xHCI through the test protocol, with input
// from input-send-event: its descriptors, relative 4-byte reports in mouse
// mode (a move larger than a report byte spread over reports), Wacom mode
// set by SET_REPORT with absolute 7-byte reports in the tablet's own
// resolution and its buttons, and an unknown mode that reports nothing.
#include <gtest/gtest.h>

#include "hw/usb/usb_dev_engine_util.h"

namespace {

constexpr unsigned kPort = 5;    // the first USB 2 port
constexpr unsigned kIntrDci = 3;  // endpoint 1 IN

using Bytes = std::vector<uint8_t>;

class WacomEngine {
public:
    WacomEngine() : x({"yavo-xhci,id=usb,addr=4", "usb-wacom-tablet,bus=usb.0"}), d(x) {}

    bool start()
    {
        if (!x.connected()) return false;
        d.start();
        ep0 = new UsbEp0(x, d, kPort);
        return ep0->slot() && ep0->out(0x00, 9, 1, 0, {}).code() == kCcSuccess &&
               d.configure_endpoint(ep0->slot(), kIntrDci, 7, 8, kRing).code() == kCcSuccess;
    }
    ~WacomEngine() { delete ep0; }

    // One interrupt-IN poll: the report, or nothing when the device has
    // none within a few milliseconds (the transfer then stays queued and
    // is answered by the next change).
    bool poll(Bytes *report)
    {
        if (!pending_) {
            d.put_trb(kRing + 16 * idx_++, kBuf, 8, 1u << 10 | 1u << 5 | 1u << 2 | 1);
            d.ring(ep0->slot(), kIntrDci);
            pending_ = true;
        }
        for (int i = 0; i < 4; i++) {
            x.step(2000000);
            for (const XhciTrb &e : d.events()) {
                if (e.type() == 32 && (e.code() == kCcSuccess || e.code() == kCcShortPacket)) {
                    pending_ = false;
                    unsigned len = 8 - (e.status & 0xffffff);
                    *report = len ? x.read(kBuf, len) : Bytes();
                    return true;
                }
            }
        }
        return false;
    }

    void send(const std::string &events)
    {
        std::string r = x.engine().ymp().request(R"({"execute": "input-send-event", "arguments": {"events": [)" +
                                                 events + "]}}");
        EXPECT_NE(r.find("\"return\""), std::string::npos) << r;
    }

    XhciEngine x;
    XhciDriver d;
    UsbEp0 *ep0 = nullptr;

private:
    static constexpr uint64_t kRing = XhciDriver::kRings + 0x1000, kBuf = XhciDriver::kData + 0x2000;
    unsigned idx_ = 0;
    bool pending_ = false;
};

const char *const kCorner = R"({"type": "abs", "data": {"axis": "x", "value": 32767}},)"
                            R"({"type": "abs", "data": {"axis": "y", "value": 32767}})";

TEST(UsbWacomEngine, DescriptorsAndMouseMode)
{
    WacomEngine w;
    ASSERT_TRUE(w.start());
    UsbEp0 &ep0 = *w.ep0;
    Bytes data;
    ASSERT_EQ(ep0.in(0x80, 6, 0x0100, 0, 18, &data).code(), kCcSuccess);
    ASSERT_EQ(data.size(), 18u);
    EXPECT_EQ(data[8] | data[9] << 8, 0x056a);
    EXPECT_EQ(data[12] | data[13] << 8, 0x4210);
    EXPECT_EQ(data[7], 8);
    ASSERT_EQ(ep0.in(0x80, 6, 0x0200, 0, 255, &data).code(), kCcSuccess);
    ASSERT_EQ(data.size(), 9u + 9 + 9 + 7);
    EXPECT_EQ(Bytes(data.begin() + 18, data.begin() + 27), (Bytes{0x09, 0x21, 0x01, 0x10, 0x00, 0x01, 0x22, 0x6e, 0x00}));
    ASSERT_EQ(ep0.in(0x81, 6, 0x2200, 0, 255, &data).code(), kCcSuccess);
    ASSERT_EQ(data.size(), 110u);
    EXPECT_EQ(data[0], 0x05);
    EXPECT_EQ(data[109], 0xc0);
    ASSERT_EQ(ep0.in(0x80, 6, 0x0302, 0x0409, 255, &data).code(), kCcSuccess);
    EXPECT_EQ(data.size(), 2u + 2 * strlen("Wacom PenPartner"));
    EXPECT_EQ(ep0.out(0x21, 0x0b, 0, 0, {}).code(), kCcStall);  // SET_PROTOCOL
    ASSERT_TRUE(ep0.recover());

    // After the reset the first poll answers with a relative report.
    Bytes r;
    ASSERT_TRUE(w.poll(&r));
    EXPECT_EQ(r, (Bytes{0, 0, 0, 0}));
    ASSERT_EQ(ep0.in(0xa1, 0x01, 0x0100, 0, 8, &data).code(), kCcSuccess);  // GET_REPORT
    EXPECT_EQ(data, (Bytes{0, 0, 0, 0}));
    // A move of 200 with a non-zero idle: 127, then the remaining 73.
    ASSERT_EQ(ep0.out(0x21, 0x0a, 0x0100, 0, {}).code(), kCcSuccess);
    ASSERT_EQ(ep0.in(0xa1, 0x02, 0, 0, 1, &data).code(), kCcSuccess);
    EXPECT_EQ(data, Bytes{1});
    w.send(R"({"type": "rel", "data": {"axis": "x", "value": 200}},)"
           R"({"type": "rel", "data": {"axis": "y", "value": -3}},)"
           R"({"type": "btn", "data": {"down": true, "button": "right"}},)"
           R"({"type": "btn", "data": {"down": true, "button": "wheel-up"}})");
    ASSERT_TRUE(w.poll(&r));
    EXPECT_EQ(r, (Bytes{0x02, 127, 0xfd, 0xff}));
    ASSERT_TRUE(w.poll(&r));
    EXPECT_EQ(r, (Bytes{0x02, 73, 0, 0}));
    ASSERT_TRUE(w.poll(&r));
    EXPECT_EQ(r, (Bytes{0x02, 0, 0, 0}));
    // Without idle, nothing new means no report.
    ASSERT_EQ(ep0.out(0x21, 0x0a, 0, 0, {}).code(), kCcSuccess);
    EXPECT_FALSE(w.poll(&r));
    w.send(R"({"type": "btn", "data": {"down": false, "button": "right"}},)"
           R"({"type": "btn", "data": {"down": true, "button": "middle"}})");
    ASSERT_TRUE(w.poll(&r));
    EXPECT_EQ(r, (Bytes{0x04, 0, 0, 0}));
}

TEST(UsbWacomEngine, WacomModeReportsAbsolutePen)
{
    WacomEngine w;
    ASSERT_TRUE(w.start());
    UsbEp0 &ep0 = *w.ep0;
    Bytes r, data;
    ASSERT_TRUE(w.poll(&r));
    ASSERT_EQ(ep0.out(0x21, 0x09, 0x0302, 0, {2}).code(), kCcSuccess);  // SET_REPORT: Wacom mode
    // The driver reads feature report 2 back (2 bytes: too short for a
    // report); that registers the pen's absolute handler.
    ASSERT_EQ(ep0.in(0xa1, 0x01, 0x0302, 0, 2, &data).code(), kCcSuccess);
    EXPECT_TRUE(data.empty());
    w.send(kCorner);
    ASSERT_EQ(ep0.out(0x21, 0x0a, 0x0100, 0, {}).code(), kCcSuccess);
    ASSERT_TRUE(w.poll(&r));
    EXPECT_EQ(r, (Bytes{0x02, 0xb0, 0x13, 0xc4, 0x0e, 0x00, 0x81}));
    struct Case {
        const char *what;
        std::string events;
        Bytes report;
    } const cases[] = {
        {"pen down", R"({"type": "btn", "data": {"down": true, "button": "left"}})",
         {0x02, 0xb0, 0x13, 0xc4, 0x0e, 0x00, 0x00}},
        {"eraser", R"({"type": "btn", "data": {"down": false, "button": "left"}},)"
                   R"({"type": "btn", "data": {"down": true, "button": "middle"}},)"
                   R"({"type": "abs", "data": {"axis": "x", "value": 16384}})",
         {0x02, 0xd8, 0x09, 0xc4, 0x0e, 0x20, 0x00}},
        {"side button", R"({"type": "btn", "data": {"down": false, "button": "middle"}},)"
                        R"({"type": "btn", "data": {"down": true, "button": "right"}},)"
                        R"({"type": "abs", "data": {"axis": "y", "value": 0}})",
         {0x02, 0xd8, 0x09, 0x00, 0x00, 0x40, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        w.send(c.events);
        ASSERT_TRUE(w.poll(&r));
        EXPECT_EQ(r, c.report);
    }
    ASSERT_EQ(ep0.in(0xa1, 0x01, 0x0200, 0, 8, &data).code(), kCcSuccess);  // GET_REPORT
    EXPECT_EQ(data, (Bytes{0x02, 0xd8, 0x09, 0x00, 0x00, 0x40, 0x00}));

    // An unknown mode: polls complete empty, GET_REPORT has nothing.
    ASSERT_EQ(ep0.out(0x21, 0x09, 0x0302, 0, {5}).code(), kCcSuccess);
    ASSERT_TRUE(w.poll(&r));
    EXPECT_TRUE(r.empty());
    ASSERT_EQ(ep0.in(0xa1, 0x01, 0x0200, 0, 8, &data).code(), kCcSuccess);
    EXPECT_TRUE(data.empty());
}

}  // namespace
