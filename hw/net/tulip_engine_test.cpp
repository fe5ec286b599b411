// The tulip card over the test protocol: the MII PHY bit-banged as the
// guest's driver does it (each card with its own registers, back to their
// defaults), setup frames, CSR5 clearing and frame size limits.
#include <gtest/gtest.h>

#include "hw/net/nic_ytest_util.h"

namespace {

using net_test::Frame;

class TulipEngine : public NicYtest {
protected:
    void SetUp() override
    {
        NicYtest::SetUp();
        ASSERT_TRUE(start_card("tulip,mac=52:54:00:12:34:56")) << errors_;
        cfg_write(0x10, kBar1 | 1);
        cfg_write(0x14, kBar0);
    }
    void csr_w(int n, uint32_t v) { out(n * 8, v, 4); }
    uint32_t csr_r(int n) { return in(n * 8, 4); }
    void mdio_bit(uint32_t v)
    {
        csr_w(9, v);
        csr_w(9, v | 0x10000);
    }
    // The driver's MII read: preamble, a 16-bit command, 19 sampled clocks.
    uint16_t mii_read(int phy, int reg)
    {
        for (int i = 0; i < 32; i++) mdio_bit(0x20000);
        uint32_t cmd = (0xf6u << 10) | (uint32_t)phy << 5 | (uint32_t)reg;
        for (int i = 15; i >= 0; i--) mdio_bit((cmd >> i) & 1 ? 0x20000 : 0);
        uint32_t ret = 0;
        for (int i = 19; i > 0; i--) {
            csr_w(9, 0x40000);
            ret = ret << 1 | ((csr_r(9) >> 19) & 1);
            csr_w(9, 0x40000 | 0x10000);
        }
        return (uint16_t)(ret >> 1);
    }
    void mii_write(int phy, int reg, uint16_t v)
    {
        for (int i = 0; i < 32; i++) mdio_bit(0x20000);
        uint32_t cmd = (0x5002u << 16) | (uint32_t)phy << 23 | (uint32_t)reg << 18 | v;
        for (int i = 31; i >= 0; i--) mdio_bit((cmd >> i) & 1 ? 0x20000 : 0);
    }
};

TEST_F(TulipEngine, MiiPhyAsTheDriverReadsIt)
{
    struct Case {
        int phy, reg;
        uint16_t want;
    } cases[] = {{1, 2, 0x7810}, {1, 1, 0xf02c}, {1, 0, 0x3100}, {0, 2, 0}, {1, 20, 0x3b40}};
    for (const Case &c : cases) EXPECT_EQ(mii_read(c.phy, c.reg), c.want) << c.phy << "/" << c.reg;
    mii_write(1, 4, 0xffff);
    EXPECT_EQ(mii_read(1, 4), 0xc51f);  // the writable bits 0xc01f over 0x0501
}

TEST_F(TulipEngine, SetupFramesCsr5AndFrameLimits)
{
    EXPECT_EQ(csr_r(12), 0x5000u);
    csr_w(5, 0xffffffff);
    EXPECT_EQ(csr_r(5), 0xf0000000u & ~0x0c01ffffu);
    // A 191-byte setup frame completes without changing the filter; a
    // 192-byte one loads it (entry 0 takes 02:00:00:00:00:01).
    std::vector<uint8_t> setup(192, 0);
    setup[0] = 0x02;
    setup[9] = 0x01;
    mem_write(0x200000, setup);
    csr_w(4, 0x100000);
    csr_w(3, 0x300000);
    // Descriptors: status, control, buffer 1, buffer 2.
    auto tdesc = [&](uint32_t status, uint32_t control, uint32_t b1) {
        std::vector<uint8_t> v = le32(status), c = le32(control), a = le32(b1), z = le32(0);
        v.insert(v.end(), c.begin(), c.end());
        v.insert(v.end(), a.begin(), a.end());
        v.insert(v.end(), z.begin(), z.end());
        return v;
    };
    mem_write(0x100000, tdesc(0x80000000u, (1u << 27) | 191, 0x200000));
    mem_write(0x100010, tdesc(0x80000000u, (1u << 27) | (1u << 25) | 192, 0x200000));
    // Receive: one descriptor of 2047 + 1 bytes.
    mem_write(0x300000, tdesc(0x80000000u, (1u << 25) | 2047, 0x400000));
    csr_w(6, (1u << 13) | (1u << 1));
    EXPECT_EQ(mem_read(0x100000, 4), le32(0x7fffffff));
    EXPECT_EQ(mem_read(0x100010, 4), le32(0x7fffffff));
    // A frame to the filter address is taken and written with 4 more bytes.
    Frame f(100, 0x42);
    f[0] = 0x02;
    memset(f.data() + 1, 0, 4);
    f[5] = 0x01;
    ASSERT_TRUE(frame_to_card(f, [&] { return (csr_r(5) & 0x40) != 0; }));
    std::vector<uint8_t> st = mem_read(0x300000, 4);
    uint32_t status = (uint32_t)st[0] | st[1] << 8 | st[2] << 16 | (uint32_t)st[3] << 24;
    EXPECT_EQ(status, (104u << 16) | (1u << 8) | (1u << 9));
    EXPECT_EQ(mem_read(0x400000, 100), f);
}

}  // namespace
