// usb-net behind the xHCI with a datagram back end the test holds the
// other end of: descriptors and the MAC string, CDC frames both ways (a
// frame of a multiple of 64 bytes ends with a zero-length packet), the
// connection notification, and the RNDIS control messages with a table of
// malformed ones that must stall without queueing anything, the PACKET
// wrapping both ways and the packet filter gating received frames.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>

#include "hw/usb/xhci_engine_util.h"

namespace {

constexpr unsigned CC_SUCCESS = 1, CC_STALL = 6, CC_SHORT_PACKET = 13;
constexpr unsigned DCI_INT_IN = 3, DCI_BULK_OUT = 4, DCI_BULK_IN = 5;
constexpr uint64_t kIntRing = XhciDriver::kRings + 0x1000, kOutRing = XhciDriver::kRings + 0x2000,
                   kInRing = XhciDriver::kRings + 0x3000;
constexpr uint64_t kInBuf = XhciDriver::kData + 0x4000, kOutBuf = XhciDriver::kData + 0x6000;

using Bytes = std::vector<uint8_t>;

void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
uint32_t get32(const Bytes &b, size_t at)
{
    return at + 4 <= b.size() ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24 : ~0u;
}
Bytes frame(size_t len, uint8_t seed)
{
    Bytes f(len);
    for (size_t i = 0; i < len; i++) f[i] = (uint8_t)(seed + i * 7);
    return f;
}
// An RNDIS message: TYPE, its length, then WORDS.
Bytes rndis(uint32_t type, std::vector<uint32_t> words, size_t len = 0)
{
    Bytes b;
    put32(b, type);
    put32(b, 0);
    for (uint32_t w : words) put32(b, w);
    uint32_t l = (uint32_t)(len ? len : b.size());
    b.resize(b.size() > l ? b.size() : l);
    for (int i = 0; i < 4; i++) b[4 + i] = (uint8_t)(l >> (8 * i));
    return b;
}

class UsbNetRig {
public:
    UsbNetRig()
    {
        char *d = g_dir_make_tmp("usb-net-XXXXXX", nullptr);
        dir_ = d;
        g_free(d);
        std::string engine_path = dir_ + "/e", test_path = dir_ + "/t";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", test_path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        engine_addr_.sun_family = AF_UNIX;
        snprintf(engine_addr_.sun_path, sizeof(engine_addr_.sun_path), "%s", engine_path.c_str());
        x_ = new XhciEngine({"yavo-xhci,id=usb,addr=4", "usb-net,bus=usb.0,netdev=n0,mac=40:01:02:03:04:05"},
                            "pc-q35-11.1",
                            {"-netdev", "dgram,id=n0,local.type=unix,local.path=" + engine_path +
                                            ",remote.type=unix,remote.path=" + test_path});
        d_ = new XhciDriver(*x_);
    }
    ~UsbNetRig()
    {
        delete d_;
        delete x_;
        close(fd_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Addresses the adapter (full speed: the first USB 2 port), selects
    // CONFIG and makes its three endpoints.
    bool start(unsigned config)
    {
        if (!x_->connected()) return false;
        d_->start();
        slot_ = d_->address(5);
        if (!slot_) return false;
        return d_->control_nodata(slot_, 0x00, 9, (uint16_t)config, 0).code() == CC_SUCCESS &&
               (config != 1 || d_->control_nodata(slot_, 0x01, 11, 1, 1).code() == CC_SUCCESS) &&
               d_->configure_endpoint(slot_, DCI_INT_IN, 7, 16, kIntRing).code() == CC_SUCCESS &&
               d_->configure_endpoint(slot_, DCI_BULK_OUT, 2, 64, kOutRing).code() == CC_SUCCESS &&
               d_->configure_endpoint(slot_, DCI_BULK_IN, 6, 64, kInRing).code() == CC_SUCCESS;
    }

    XhciEngine &x() { return *x_; }
    XhciDriver &d() { return *d_; }
    unsigned slot() const { return slot_; }

    // The frame from the test's end of the link to the adapter.
    void send(const Bytes &f)
    {
        EXPECT_EQ(sendto(fd_, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&engine_addr_),
                         sizeof(engine_addr_)),
                  (ssize_t)f.size());
    }
    // The next frame the adapter sent, or nothing when none is waiting
    // (the engine sends synchronously, before the OUT transfer's event).
    bool recv(Bytes *out)
    {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        out->resize(4096);
        ssize_t n = recv_raw(out->data(), out->size());
        out->resize(n > 0 ? (size_t)n : 0);
        return true;
    }

    // Queues an IN TD of LEN on DCI; the transfer event, waiting for it
    // when WAIT (the engine reads the socket between test commands).
    bool in(unsigned dci, unsigned len, bool wait, Bytes *data, XhciTrb *ev)
    {
        uint64_t ring = dci == DCI_INT_IN ? kIntRing : kInRing;
        unsigned &idx = dci == DCI_INT_IN ? int_idx_ : in_idx_;
        std::vector<XhciTrb> e = d_->transfer(slot_, dci, ring, idx++, kInBuf, len);
        return collect(e, wait, len, data, ev);
    }
    // The event of the IN TD still pending on DCI.
    bool pending(unsigned len, bool wait, Bytes *data, XhciTrb *ev)
    {
        return collect(d_->events(), wait, len, data, ev);
    }
    XhciTrb out(const Bytes &b)
    {
        x_->write(kOutBuf, b);
        std::vector<XhciTrb> e = d_->transfer(slot_, DCI_BULK_OUT, kOutRing, out_idx_++, kOutBuf, (unsigned)b.size());
        return e.empty() ? XhciTrb{} : e.back();
    }

private:
    ssize_t recv_raw(uint8_t *buf, size_t len) { return ::recv(fd_, buf, len, 0); }
    bool collect(std::vector<XhciTrb> e, bool wait, unsigned len, Bytes *data, XhciTrb *ev)
    {
        // Interrupt transfers run on the controller's frame timer and the
        // engine reads the socket between commands: step the virtual
        // clock until the event comes (the count only guards a hang).
        for (int i = 0; wait && e.empty() && i < 20000; i++) {
            x_->step(1000000);
            e = d_->events();
        }
        if (e.empty()) return false;
        *ev = e.back();
        unsigned got = len - (ev->status & 0xffffff);
        if (data) *data = got ? x_->read(kInBuf, got) : Bytes{};
        return true;
    }

    std::string dir_;
    int fd_ = -1;
    sockaddr_un engine_addr_ = {};
    XhciEngine *x_ = nullptr;
    XhciDriver *d_ = nullptr;
    unsigned slot_ = 0, int_idx_ = 0, in_idx_ = 0, out_idx_ = 0;
};

TEST(UsbNet, CdcFramesBothWays)
{
    UsbNetRig r;
    ASSERT_TRUE(r.x().connected());
    // Frames before any configuration is selected are refused.
    r.send(frame(90, 1));
    ASSERT_TRUE(r.start(1));
    XhciDriver &d = r.d();
    Bytes data;
    EXPECT_EQ(d.control_in(r.slot(), 0x80, 6, 0x0100, 0, 18, &data).code(), CC_SUCCESS);
    ASSERT_EQ(data.size(), 18u);
    EXPECT_EQ(data[4], 2);  // communications
    EXPECT_EQ(data[8] | data[9] << 8, 0x0525);
    EXPECT_EQ(data[10] | data[11] << 8, 0xa4a2);
    EXPECT_EQ(data[17], 2);  // two configurations
    EXPECT_EQ(d.control_in(r.slot(), 0x80, 6, 0x0303, 0x0409, 26, &data).code(), CC_SUCCESS);
    std::string mac;
    for (size_t i = 2; i < data.size(); i += 2) mac += (char)data[i];
    EXPECT_EQ(mac, "400102030405");
    // The CDC configuration accepts the packet filter, RNDIS requests stall.
    EXPECT_EQ(d.control_nodata(r.slot(), 0x21, 0x43, 0x0f, 0).code(), CC_SUCCESS);
    EXPECT_EQ(d.control_in(r.slot(), 0xa1, 0x01, 0, 0, 64, &data).code(), CC_STALL);
    ASSERT_TRUE(d.recover_ep0(r.slot()));

    XhciTrb ev;
    // The connection notification, on every poll.
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(r.in(DCI_INT_IN, 16, true, &data, &ev));
        EXPECT_EQ(data, (Bytes{0xa1, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}));
    }
    // The refused frame is not held: the IN waits for the next one.
    EXPECT_FALSE(r.in(DCI_BULK_IN, 64, false, &data, &ev));
    Bytes f128 = frame(128, 3);
    r.send(f128);
    ASSERT_TRUE(r.pending(64, true, &data, &ev));
    EXPECT_EQ(ev.code(), CC_SUCCESS);
    Bytes got = data;
    ASSERT_TRUE(r.in(DCI_BULK_IN, 64, true, &data, &ev));
    got.insert(got.end(), data.begin(), data.end());
    EXPECT_EQ(got, f128);
    // A multiple of 64 ends with a zero-length packet ...
    ASSERT_TRUE(r.in(DCI_BULK_IN, 64, true, &data, &ev));
    EXPECT_EQ(ev.code(), CC_SHORT_PACKET);
    EXPECT_TRUE(data.empty());
    // ... a 100-byte frame comes in one short packet and nothing follows.
    Bytes f100 = frame(100, 9);
    r.send(f100);
    ASSERT_TRUE(r.in(DCI_BULK_IN, 512, true, &data, &ev));
    EXPECT_EQ(ev.code(), CC_SHORT_PACKET);
    EXPECT_EQ(data, f100);
    EXPECT_FALSE(r.in(DCI_BULK_IN, 512, false, &data, &ev));

    // Guest to peer: a short packet ends a frame, a multiple of 64 waits
    // for the zero-length packet.
    Bytes sent;
    EXPECT_EQ(r.out(frame(100, 5)).code(), CC_SUCCESS);
    ASSERT_TRUE(r.recv(&sent));
    EXPECT_EQ(sent, frame(100, 5));
    EXPECT_EQ(r.out(frame(128, 6)).code(), CC_SUCCESS);
    EXPECT_FALSE(r.recv(&sent));
    EXPECT_EQ(r.out({}).code(), CC_SUCCESS);
    ASSERT_TRUE(r.recv(&sent));
    EXPECT_EQ(sent, frame(128, 6));
    // A frame longer than the adapter's buffer is dropped whole.
    for (int i = 0; i < 33; i++) EXPECT_EQ(r.out(frame(64, (uint8_t)i)).code(), CC_SUCCESS);
    EXPECT_EQ(r.out(frame(10, 0)).code(), CC_SUCCESS);
    EXPECT_FALSE(r.recv(&sent));
    EXPECT_EQ(r.out(frame(70, 2)).code(), CC_SUCCESS);
    ASSERT_TRUE(r.recv(&sent));
    EXPECT_EQ(sent, frame(70, 2));
}

struct RndisCase {
    const char *what;
    Bytes msg;
    bool stalls;
    uint32_t response_type;  // of the queued response (0: none)
    uint32_t status;
    std::vector<uint8_t> info;  // QUERY answers
};

TEST(UsbNet, RndisControlMessagesAndPackets)
{
    UsbNetRig r;
    ASSERT_TRUE(r.start(2));
    XhciDriver &d = r.d();
    unsigned slot = r.slot();
    Bytes data;
    XhciTrb ev;
    auto command = [&](const Bytes &m) { return d.control_out(slot, 0x21, 0x00, 0, 0, m).code(); };
    auto response = [&](Bytes *out) { return d.control_in_short(slot, 0xa1, 0x01, 0, 0, 1024, out).code(); };

    // Nothing queued: one zero byte, and the interrupt endpoint NAKs.
    EXPECT_EQ(response(&data), CC_SHORT_PACKET);
    EXPECT_EQ(data, Bytes{0});
    EXPECT_FALSE(r.in(DCI_INT_IN, 16, false, &data, &ev));

    ASSERT_EQ(command(rndis(2, {0x11, 1, 0, 0x4000})), CC_SUCCESS);
    // The pending interrupt IN reports the response.
    ASSERT_TRUE(r.pending(16, true, &data, &ev));
    EXPECT_EQ(data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(response(&data), CC_SHORT_PACKET);
    ASSERT_EQ(data.size(), 52u);
    EXPECT_EQ(get32(data, 0), 0x80000002u);
    EXPECT_EQ(get32(data, 8), 0x11u);
    EXPECT_EQ(get32(data, 16), 1u);
    EXPECT_EQ(get32(data, 24), 1u);
    EXPECT_EQ(get32(data, 36), 1580u);

    const char vendor[] = "YAVO USB RNDIS Net";
    const uint32_t q = 4, s = 5;
    const RndisCase cases[] = {
        {"vendor description", rndis(q, {7, 0x0001010D, 0, 0}), false, 0x80000004, 0,
         Bytes(vendor, vendor + sizeof(vendor))},
        {"current address", rndis(q, {8, 0x01010102, 0, 0}), false, 0x80000004, 0, {0x40, 1, 2, 3, 4, 5}},
        {"link speed", rndis(q, {9, 0x00010107, 0, 0}), false, 0x80000004, 0, {0x40, 0x42, 0x0f, 0}},
        {"unknown OID: no data", rndis(q, {10, 0x00ff0000, 0, 0}), false, 0x80000004, 0, {}},
        {"QUERY buffer longer than the message", rndis(q, {11, 0x00010107, 64, 16}), true, 0, 0, {}},
        {"QUERY buffer offset past the end", rndis(q, {12, 0x00010107, 0, 16}), true, 0, 0, {}},
        {"QUERY buffer offset wrapping", rndis(q, {13, 0x00010107, 4, 0xfffffffc}, 28), true, 0, 0, {}},
        {"QUERY cut before its fields", rndis(q, {14}), true, 0, 0, {}},
        {"SET unknown OID", rndis(s, {15, 0x00010107, 4, 16, 0}), false, 0x80000005, 0xC00000BB, {}},
        {"SET multicast list", rndis(s, {16, 0x01010103, 4, 16, 0}), false, 0x80000005, 0, {}},
        {"SET filter without a value", rndis(s, {17, 0x0001010E, 0, 16, 0}), true, 0, 0, {}},
        {"SET buffer past the end", rndis(s, {18, 0x0001010E, 8, 16, 0}), true, 0, 0, {}},
        {"KEEPALIVE", rndis(8, {19}), false, 0x80000008, 0, {}},
        {"unknown message", rndis(0x77, {20}), true, 0, 0, {}},
        {"two bytes", Bytes{2, 0}, true, 0, 0, {}},
    };
    for (const RndisCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(command(c.msg), c.stalls ? CC_STALL : CC_SUCCESS);
        if (c.stalls) {
            ASSERT_TRUE(d.recover_ep0(slot));
        }
        EXPECT_EQ(response(&data), CC_SHORT_PACKET);
        if (!c.response_type) {
            EXPECT_EQ(data, Bytes{0});
            continue;
        }
        EXPECT_EQ(get32(data, 0), c.response_type);
        EXPECT_EQ(get32(data, 4), data.size());
        EXPECT_EQ(get32(data, 8), get32(c.msg, 8));
        EXPECT_EQ(get32(data, 12), c.status);
        if (c.response_type == 0x80000004) {
            EXPECT_EQ(get32(data, 16), c.info.size());
            EXPECT_EQ(get32(data, 20), c.info.empty() ? 0u : 16u);
            EXPECT_EQ(Bytes(data.begin() + 24, data.end()), c.info);
        }
    }
    // A guest that never fetches answers does not grow the queue.
    unsigned accepted = 0;
    for (int i = 0; i < 80; i++) {
        unsigned code = command(rndis(8, {(uint32_t)i}));
        if (code == CC_SUCCESS) accepted++;
        else ASSERT_TRUE(d.recover_ep0(slot));
    }
    EXPECT_EQ(accepted, 64u);
    EXPECT_EQ(command(rndis(6, {})), CC_SUCCESS);  // RESET drops them
    EXPECT_EQ(response(&data), CC_SHORT_PACKET);
    EXPECT_EQ(get32(data, 0), 0x80000006u);
    EXPECT_EQ(response(&data), CC_SHORT_PACKET);
    EXPECT_EQ(data, Bytes{0});

    // Before the packet filter is set frames from the peer are refused.
    r.send(frame(60, 1));
    EXPECT_FALSE(r.in(DCI_BULK_IN, 512, false, &data, &ev));
    ASSERT_EQ(command(rndis(s, {21, 0x0001010E, 4, 16, 0x0f})), CC_SUCCESS);
    ASSERT_EQ(response(&data), CC_SHORT_PACKET);
    EXPECT_EQ(get32(data, 12), 0u);
    Bytes f100 = frame(100, 4);
    r.send(f100);
    ASSERT_TRUE(r.pending(512, true, &data, &ev));
    ASSERT_EQ(data.size(), 144u);
    EXPECT_EQ(get32(data, 0), 1u);
    EXPECT_EQ(get32(data, 4), 144u);
    EXPECT_EQ(get32(data, 8), 36u);
    EXPECT_EQ(get32(data, 12), 100u);
    EXPECT_EQ(Bytes(data.begin() + 44, data.end()), f100);

    // PACKET messages from the guest: malformed ones send nothing and do
    // not keep the next good one from going out.
    auto packet = [](const Bytes &f, uint32_t offset, uint32_t dlen, uint32_t mlen) {
        Bytes m = rndis(1, {offset, dlen}, 44);
        m.insert(m.end(), f.begin(), f.end());
        for (int i = 0; i < 4; i++) m[4 + i] = (uint8_t)(mlen >> (8 * i));
        return m;
    };
    Bytes f = frame(80, 7), sent;
    struct {
        const char *what;
        Bytes msg;
        bool sends;
    } packets[] = {
        {"good", packet(f, 36, 80, 124), true},
        {"data past the message", packet(f, 36, 81, 124), false},
        {"offset past the message", packet(f, 200, 80, 124), false},
        {"offset wrapping", packet(f, 0xfffffff8u, 80, 124), false},
        {"message length 0", packet(f, 36, 80, 0), false},
        {"message longer than the buffer", packet(f, 36, 80, 5000), false},
        {"good again", packet(f, 36, 80, 124), true},
    };
    for (const auto &c : packets) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(r.out(c.msg).code(), CC_SUCCESS);
        bool got = r.recv(&sent);
        EXPECT_EQ(got, c.sends);
        if (got) {
            EXPECT_EQ(sent, f);
        }
    }

    // A filter of 0 stops reception again.
    ASSERT_EQ(command(rndis(s, {22, 0x0001010E, 4, 16, 0})), CC_SUCCESS);
    ASSERT_EQ(response(&data), CC_SHORT_PACKET);
    r.send(frame(60, 2));
    EXPECT_FALSE(r.in(DCI_BULK_IN, 512, false, &data, &ev));
}

}  // namespace
