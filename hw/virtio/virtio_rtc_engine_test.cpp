// virtio-rtc-pci through the test protocol on the i440FX board: a table of
// requests and their answers (status, length, fields), the clock reading
// against the host's time, a short writable area, and the malformed
// requests that break the device.
#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Driver;
using virtio_test::Queue;

namespace {

// Sends clock requests to a virtio-rtc-pci device and checks the length, status and fields of what
// comes back. req() builds the request bytes, send() queues them together with a marked answer
// buffer, and the test reads the answer from out_. The fixture keeps the queue and that buffer
// between calls, so init() has to run before send(). The request that breaks the device comes
// last, because everything before it needs a working one.
constexpr int kDevfn = 4 << 3;
constexpr uint64_t kVersion1 = 1ull << 32;

// The type is little-endian at offset 0 and the clock at offset 8, the rest zero: req(0x1001, 2)
// starts with 01 10 and has 02 00 at 8. A len under 10 leaves the clock out; len must be at least
// 2 to hold the type.
std::vector<uint8_t> req(uint16_t type, uint16_t clock, size_t len = 16)
{
    std::vector<uint8_t> r(len, 0);
    r[0] = (uint8_t)type;
    r[1] = (uint8_t)(type >> 8);
    if (len >= 10) {
        r[8] = (uint8_t)clock;
        r[9] = (uint8_t)(clock >> 8);
    }
    return r;
}

uint64_t host_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

class VirtioRtcEngine : public VirtioEngineFixture {
protected:
    bool boot()
    {
        return start({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-accel",
                      "ytest", "-vga", "none", "-nodefaults", "-m", "128", "-device", "virtio-rtc-pci,addr=4"});
    }
    void init(Driver &d)
    {
        d.map_bars();
        EXPECT_EQ(d.init_modern(kVersion1), kVersion1);
        q_ = d.setup_queue(0);
        d.driver_ok();
        out_ = d.alloc(64, 16);
    }
    // Returns the length the device reported, or ~0u, which matches no expected length, unless
    // exactly one completion arrives. resp_len must stay within the 64 bytes of out_.
    uint32_t send(Driver &d, const std::vector<uint8_t> &r, uint32_t resp_len = 16)
    {
        uint64_t in = d.alloc(r.size(), 16);
        d.write_bytes(in, r);
        // The whole buffer is marked, not just resp_len bytes, so a write past the writable area
        // would show.
        d.fill(out_, 64, 0xee);
        d.add_chain(q_, {{in, (uint32_t)r.size(), false}, {out_, resp_len, true}});
        d.kick(q_);
        auto used = d.wait_used(q_, 1);
        return used.size() == 1 ? used[0].len : ~0u;
    }
    Queue q_;
    uint64_t out_ = 0;
};

TEST_F(VirtioRtcEngine, Requests)
{
    ASSERT_TRUE(boot()) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    init(d);
    // Modern virtio PCI ids are 0x1040 plus the device type, here 17.
    EXPECT_EQ(d.cfg_read(0x2, 2), 0x1051u);
    // The low byte is the subclass and the high byte the base class: 08 03 is a real-time clock.
    EXPECT_EQ(d.cfg_read(0xa, 2), 0x0803u);
    struct Case {
        const char *what;
        std::vector<uint8_t> req;
        uint32_t len;
        uint8_t status;
        uint64_t field;  // the u64 at 8 (clock reads: not compared)
    } cases[] = {
        {"read of clock 1", req(0x0001, 1), 8, 3, 0},
        {"short read", req(0x0001, 0, 12), 8, 4, 0},
        {"configuration", req(0x1000, 0, 8), 16, 0, 1},
        {"capabilities of clock 0", req(0x1001, 0), 16, 0, 0},
        {"capabilities of clock 2", req(0x1001, 2), 16, 3, 0},
        {"cross-timestamp capabilities", req(0x1002, 0), 16, 0, 0},
        {"cross-timestamp capabilities of clock 1", req(0x1002, 1), 16, 3, 0},
        {"short capabilities", req(0x1002, 0, 8), 8, 4, 0},
        {"unknown message", req(0x0002, 0), 8, 2, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(send(d, c.req), c.len) << c.what;
        EXPECT_EQ(d.rd(1, out_), c.status) << c.what;
        // An 8-byte answer ends before the field, where the buffer still holds the 0xee fill.
        if (c.len == 16) {
            EXPECT_EQ(d.rd(8, out_ + 8), c.field) << c.what;
        }
    }
    // The host's clock is read on both sides of the request, so the device's reading must fall
    // between the two without any tolerance.
    uint64_t before = host_ns();
    ASSERT_EQ(send(d, req(0x0001, 0)), 16u);
    uint64_t after = host_ns();
    EXPECT_EQ(d.rd(1, out_), 0u);
    uint64_t t = d.rd(8, out_ + 8);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    // A 4-byte writable area takes the first 4 bytes of the answer.
    ASSERT_EQ(send(d, req(0x0001, 0), 4), 4u);
    EXPECT_EQ(d.rd(4, out_), 0u);
    // Byte 4 keeps its mark: the answer was cut at the writable area.
    EXPECT_EQ(d.rd(1, out_ + 4), 0xeeu);
    // Neither the error answers nor the cut one may have broken the device; this has to be checked
    // before the next request does.
    EXPECT_EQ(d.status() & virtio_test::kNeedsReset, 0);

    // A header under 8 bytes breaks the device.
    uint64_t in = d.alloc(4, 16);
    // Queued by hand, as send() would wait for a completion and here the device status is what
    // should change.
    d.add_chain(q_, {{in, 4, false}, {out_, 16, true}});
    d.kick(q_);
    EXPECT_TRUE(d.wait_status(virtio_test::kNeedsReset));
    std::string out = stop_engine();
    EXPECT_NE(out.find("virtio-rtc: request header too short"), std::string::npos) << out;
}

}  // namespace
