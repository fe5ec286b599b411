// The virtio input devices as a guest driver and a user see them: the PCI
// identity and configuration space of each kind, input-send-event reports
// reaching the event queue whole or not at all, the LED status queue, and
// the refusal of an over-long serial.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hw/input/input_engine_util.h"
#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Driver;
using virtio_test::Queue;

namespace {

constexpr int kSlot = 4;
constexpr uint64_t kVersion1 = 1ull << 32;

std::vector<std::string> machine(const std::string &device)
{
    return {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-vga", "none", "-nodefaults",
            "-device", device + ",addr=" + std::to_string(kSlot)};
}

std::string events(const std::string &list)
{
    return R"({"execute": "input-send-event", "arguments": {"events": [)" + list + "]}}";
}
const std::string kAbs = R"({"type": "abs", "data": {"axis": "x", "value": 100}},)"
                         R"({"type": "abs", "data": {"axis": "y", "value": 200}})";

struct Ev {
    uint16_t type, code;
    uint32_t value;
    bool operator==(const Ev &o) const { return type == o.type && code == o.code && value == o.value; }
};
std::ostream &operator<<(std::ostream &os, const Ev &e)
{
    return os << "{" << e.type << "," << e.code << "," << (int32_t)e.value << "}";
}

// A driver with the event queue filled with `bufs` 8-byte buffers.
struct Guest {
    Driver d;
    Queue evt, sts;
    std::map<uint32_t, uint64_t> bufs;  // used id (chain head) -> buffer
    explicit Guest(InputEngine &e) : d([&e](const std::string &s) { return e.cmd(s); }, kSlot << 3) {}
    void start(unsigned nbufs, bool driver_ok = true)
    {
        d.map_bars();
        EXPECT_EQ(d.init_modern(kVersion1), kVersion1);
        evt = d.setup_queue(0);
        sts = d.setup_queue(1);
        if (driver_ok) d.driver_ok();
        give(nbufs);
    }
    void give(unsigned n)
    {
        for (unsigned i = 0; i < n; i++) {
            uint64_t a = d.alloc(8);
            bufs[d.add_chain(evt, {{a, 8, true}})] = a;
        }
        d.kick(evt);
    }
    // The events delivered since the last call, in ring order.
    std::vector<Ev> delivered()
    {
        std::vector<Ev> out;
        for (auto &u : d.take_used(evt)) {
            EXPECT_EQ(u.len, 8u);
            uint64_t a = bufs.at(u.id);
            out.push_back({(uint16_t)d.rd(2, a), (uint16_t)d.rd(2, a + 2), (uint32_t)d.rd(4, a + 4)});
        }
        return out;
    }
    // Selects (select, subsel) and reads the size byte and `n` payload bytes.
    std::vector<uint8_t> config(uint8_t select, uint8_t subsel, unsigned n, unsigned *size)
    {
        d.wr(1, d.device_cfg(0), select);
        d.wr(1, d.device_cfg(1), subsel);
        *size = (unsigned)d.rd(1, d.device_cfg(2));
        std::vector<uint8_t> out;
        for (unsigned i = 0; i < n; i++) out.push_back((uint8_t)d.rd(1, d.device_cfg(8 + i)));
        return out;
    }
};

TEST(VirtioInputEngine, IdentityAndConfigurationOfEachKind)
{
    struct Case {
        const char *device;
        unsigned pci_class;
        const char *name;
        uint16_t product, version;
        unsigned cfg_size;  // largest entry + 8
    } cases[] = {
        {"virtio-keyboard-pci", 0x0900, "YAVO Virtio Keyboard", 1, 1, 37},
        {"virtio-mouse-pci", 0x0902, "YAVO Virtio Mouse", 2, 2, 51},
        {"virtio-tablet-pci", 0x0980, "YAVO Virtio Tablet", 3, 2, 51},
        {"virtio-multitouch-pci", 0x0980, "YAVO Virtio MultiTouch", 3, 1, 51},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        InputEngine e(machine(std::string(c.device) + ",serial=abc"));
        ASSERT_TRUE(e.connected());
        Guest g(e);
        // Modern only: device id 0x1040 + 18, revision 1, the kind's class.
        EXPECT_EQ(e.cfg_read(kSlot, 0), 0x10521af4u);
        EXPECT_EQ(e.cfg_read(kSlot, 8) >> 8, c.pci_class << 8);
        EXPECT_EQ(e.cfg_read(kSlot, 8) & 0xff, 1u);
        g.start(0, false);

        unsigned size = 0;
        std::string name(c.name);
        std::vector<uint8_t> got = g.config(1, 0, (unsigned)name.size() + 1, &size);
        EXPECT_EQ(size, name.size() + 1);
        EXPECT_EQ(std::string(got.begin(), got.end() - 1), name);
        EXPECT_EQ(got.back(), 0);
        got = g.config(2, 0, 3, &size);
        EXPECT_EQ(size, 3u);
        EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
        got = g.config(3, 0, 8, &size);
        EXPECT_EQ(size, 8u);
        EXPECT_EQ(got, (std::vector<uint8_t>{6, 0, 0x27, 0x06, (uint8_t)c.product, 0, (uint8_t)c.version, 0}));
        // An unlisted selector reads as zeros, size included.
        got = g.config(4, 0, 8, &size);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(got, std::vector<uint8_t>(8, 0));
        // The configuration ends at the largest entry.
        EXPECT_EQ(g.d.rd(1, g.d.device_cfg(c.cfg_size - 1)), 0u);
        EXPECT_EQ(g.d.rd(1, g.d.device_cfg(c.cfg_size)), 0xffu);
    }
}

TEST(VirtioInputEngine, ReportsArriveWholeOrNotAtAll)
{
    InputEngine e(machine("virtio-tablet-pci"));
    ASSERT_TRUE(e.connected());
    Guest g(e);
    g.start(2, false);
    // Before driver-OK events are discarded.
    EXPECT_EQ(e.ymp().request(events(kAbs)), R"({"return": {}})");
    g.d.driver_ok();
    EXPECT_TRUE(g.delivered().empty());
    // Three events, two buffers: nothing delivered, the buffers stay.
    EXPECT_EQ(e.ymp().request(events(kAbs)), R"({"return": {}})");
    EXPECT_TRUE(g.delivered().empty());
    g.give(1);
    EXPECT_EQ(e.ymp().request(events(kAbs)), R"({"return": {}})");
    std::vector<Ev> want = {{3, 0, 100}, {3, 1, 200}, {0, 0, 0}};
    EXPECT_EQ(g.delivered(), want);
    // Buttons on the tablet; wheel press is motion, its release a key-up.
    g.give(6);
    EXPECT_EQ(e.ymp().request(events(R"({"type": "btn", "data": {"down": true, "button": "left"}})")),
              R"({"return": {}})");
    EXPECT_EQ(e.ymp().request(events(R"({"type": "btn", "data": {"down": true, "button": "wheel-up"}})")),
              R"({"return": {}})");
    EXPECT_EQ(e.ymp().request(events(R"({"type": "btn", "data": {"down": false, "button": "wheel-up"}})")),
              R"({"return": {}})");
    want = {{1, 0x110, 1}, {0, 0, 0}, {2, 8, 1}, {0, 0, 0}, {1, 0x151, 0}, {0, 0, 0}};
    EXPECT_EQ(g.delivered(), want);
}

TEST(VirtioInputEngine, KeysAndLedStatus)
{
    InputEngine e(machine("virtio-keyboard-pci"));
    ASSERT_TRUE(e.connected());
    Guest g(e);
    g.start(4);
    const char *press = R"({"type": "key", "data": {"down": true, "key": {"type": "ycode", "data": "a"}}})";
    EXPECT_EQ(e.ymp().request(events(press)), R"({"return": {}})");
    std::vector<Ev> want = {{1, 30, 1}, {0, 0, 0}};
    EXPECT_EQ(g.delivered(), want);
    // LED reports: Caps Lock on, then a short and an unknown record; each
    // is consumed with the bytes it carried.
    struct Rec {
        std::vector<uint8_t> bytes;
        uint32_t len;
    } recs[] = {
        {{0x11, 0, 1, 0, 1, 0, 0, 0}, 8},
        {{0x11, 0}, 2},
        {{0x05, 0, 0, 0, 1, 0, 0, 0}, 8},
    };
    for (const Rec &r : recs) {
        uint64_t a = g.d.alloc(16);
        g.d.write_bytes(a, r.bytes);
        g.d.add_chain(g.sts, {{a, (uint32_t)r.bytes.size(), false}});
    }
    g.d.kick(g.sts);
    auto used = g.d.wait_used(g.sts, 3);
    ASSERT_EQ(used.size(), 3u);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(used[i].len, recs[i].len) << i;
    EXPECT_EQ(g.d.status() & virtio_test::kNeedsReset, 0);
}

// The guest decides what it puts on the status queue: every event type
// with a few codes and values, LED events on kinds without LEDs included,
// is consumed whole and the device and the engine go on.
TEST(VirtioInputEngine, EveryStatusEventIsConsumedOnEveryKind)
{
    for (const char *device : {"virtio-mouse-pci", "virtio-tablet-pci", "virtio-multitouch-pci",
                               "virtio-keyboard-pci"}) {
        SCOPED_TRACE(device);
        InputEngine e(machine(device));
        ASSERT_TRUE(e.connected());
        Guest g(e);
        g.start(4);
        std::vector<std::vector<uint8_t>> recs;
        for (uint16_t type : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x11, 0x12, 0x14, 0x15, 0x16, 0x17, 0x1f, 0xffff})
            for (uint16_t code : {0, 1, 2, 3, 0xffff})
                for (uint32_t value : {1u, 0u, 0xffffffffu})
                    recs.push_back({(uint8_t)type, (uint8_t)(type >> 8), (uint8_t)code, (uint8_t)(code >> 8),
                                    (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                                    (uint8_t)(value >> 24)});
        // In batches the queue holds (64 entries).
        for (size_t at = 0; at < recs.size(); at += 32) {
            size_t n = std::min<size_t>(32, recs.size() - at);
            for (size_t i = 0; i < n; i++) {
                uint64_t a = g.d.alloc(8);
                g.d.write_bytes(a, recs[at + i]);
                g.d.add_chain(g.sts, {{a, 8, false}});
            }
            g.d.kick(g.sts);
            auto used = g.d.wait_used(g.sts, (unsigned)n);
            ASSERT_EQ(used.size(), n) << "batch at " << at;
        }
        EXPECT_EQ(g.d.status() & virtio_test::kNeedsReset, 0);
        EXPECT_NE(e.ymp().request(R"({"execute": "query-status"})").find("\"return\""), std::string::npos);
    }
}

class VirtioInputSerial : public VirtioEngineFixture {};

TEST_F(VirtioInputSerial, OverlongSerialIsRefused)
{
    // 127 characters fill the configuration string; one more is refused
    // at start-up (the engine ends with the message).
    std::vector<std::string> args = machine("virtio-keyboard-pci,serial=" + std::string(128, 's'));
    args.insert(args.end(), {"-accel", "ytest"});
    start(args);
    char buf[4096];
    ssize_t n;
    while ((n = read(err_fd_, buf, sizeof buf)) > 0) errors_.append(buf, n);
    EXPECT_NE(errors_.find("'serial' is longer than 127 characters"), std::string::npos) << errors_;
    restart();
    args = machine("virtio-keyboard-pci,serial=" + std::string(127, 's'));
    args.insert(args.end(), {"-accel", "ytest"});
    ASSERT_TRUE(start(args)) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kSlot << 3);
    d.map_bars();
    d.wr(1, d.device_cfg(0), 2);
    EXPECT_EQ(d.rd(1, d.device_cfg(2)), 127u);
    EXPECT_EQ(d.rd(1, d.device_cfg(8 + 126)), (uint64_t)'s');
}

}  // namespace
