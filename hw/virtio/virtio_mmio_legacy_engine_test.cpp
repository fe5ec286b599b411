// The virtio-mmio version 1 (legacy) queue set-up as SeaBIOS and Linux
// drive it on the microvm board, through the test protocol: the guest page
// size and the queue's page frame place the descriptors, the available
// ring right after them and the used ring at the next multiple of the
// queue alignment (4096 unless the driver writes another). An entropy
// request (the entropy queue holds 8) must land in its buffer and complete
// in that used ring, nowhere else.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "hw/virtio/virtio_engine_fixture.h"

namespace {

constexpr uint64_t kWindow = 0xFEB00000;  // the first transport
constexpr uint64_t kRing = 0x100000, kBuf = 0x200000;

class VirtioMmioLegacyEngine : public VirtioEngineFixture {
protected:
    uint64_t rd(const char *w, uint64_t a) { return in(w, a); }
    void wr(const char *w, uint64_t a, uint64_t v) { out(w, a, v); }
    void reg(unsigned off, uint32_t v) { out("writel", kWindow + off, v); }
};

TEST_F(VirtioMmioLegacyEngine, RingsFollowPageSizeAndAlignment)
{
    struct Case {
        const char *what;
        uint32_t align;  // 0: not written
        unsigned num;
    } cases[] = {
        {"SeaBIOS: no alignment written, the default 4096", 0, 8},
        {"Linux: alignment 4096 written", 4096, 8},
        {"a small alignment packs the used ring", 64, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        ASSERT_TRUE(start({"-machine", "microvm", "-accel", "ytest", "-L", "/usr/share/seabios", "-nodefaults",
                           "-display", "none", "-device", "virtio-rng-device"}));
        ASSERT_EQ(rd("readl", kWindow + 0x000), 0x74726976u);
        ASSERT_EQ(rd("readl", kWindow + 0x004), 1u);
        ASSERT_EQ(rd("readl", kWindow + 0x008), 4u);  // entropy
        ASSERT_EQ(cmd("memset " + hex(kRing) + " 0x4000 0"), "OK");
        ASSERT_EQ(cmd("memset " + hex(kBuf) + " 0x40 0"), "OK");
        reg(0x070, 0);
        reg(0x070, 1 | 2);
        reg(0x030, 0);
        ASSERT_GE(rd("readl", kWindow + 0x034), c.num);
        reg(0x038, c.num);
        reg(0x028, 4096);
        if (c.align) reg(0x03c, c.align);
        reg(0x040, kRing >> 12);
        ASSERT_EQ(rd("readl", kWindow + 0x040), kRing >> 12);
        reg(0x070, 1 | 2 | 4);
        uint32_t align = c.align ? c.align : 4096;
        uint64_t avail = kRing + 16ull * c.num;
        uint64_t used = (avail + 4 + 2ull * c.num + align - 1) & ~(uint64_t)(align - 1);
        // One device-writable buffer of 16 bytes, head 0.
        wr("writeq", kRing, kBuf);
        wr("writel", kRing + 8, 16);
        wr("writew", kRing + 12, 2);
        wr("writew", avail + 4, 0);
        wr("writew", avail + 2, 1);
        reg(0x050, 0);
        // Completion is the used index; wait for it through the protocol.
        for (int i = 0; i < 1000000 && rd("readw", used + 2) != 1; i++) {
        }
        EXPECT_EQ(rd("readw", used + 2), 1u);
        EXPECT_EQ(rd("readl", used + 4), 0u);   // id
        EXPECT_EQ(rd("readl", used + 8), 16u);  // length written
        EXPECT_NE(rd("readq", kBuf) | rd("readq", kBuf + 8), 0u) << "no entropy in the buffer";
        EXPECT_EQ(rd("readq", kBuf + 16), 0u) << "written past the buffer";
        EXPECT_NE(rd("readl", kWindow + 0x060) & 1, 0u);  // used-buffer interrupt
        std::string out = stop_engine();
        EXPECT_EQ(out.find("Guest says"), std::string::npos) << out;
    }
}

}  // namespace
