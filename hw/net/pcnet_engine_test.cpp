// The PCnet card over the test protocol: the address PROM, CSR0 commands,
// the switch to double-word I/O, software styles, and a frame that finds
// no receive descriptor.
#include <gtest/gtest.h>

#include "hw/net/nic_ytest_util.h"

namespace {

using net_test::Frame;

class PcnetEngine : public NicYtest {
protected:
    void SetUp() override
    {
        NicYtest::SetUp();
        ASSERT_TRUE(start_card("pcnet,mac=52:54:00:12:34:56")) << errors_;
        cfg_write(0x10, kBar1 | 1);  // BAR 0 is the I/O window
        cfg_write(0x14, kBar0);
    }
    uint32_t csr(uint32_t r)
    {
        out(0x12, r, 2);
        return in(0x10, 2);
    }
    void set_csr(uint32_t r, uint32_t v)
    {
        out(0x12, r, 2);
        out(0x10, v, 2);
    }
    uint32_t bcr(uint32_t r)
    {
        out(0x12, r, 2);
        return in(0x16, 2);
    }
    void set_bcr(uint32_t r, uint32_t v)
    {
        out(0x12, r, 2);
        out(0x16, v, 2);
    }
    // A 32-bit initialization block at 0x100000: rings of 2^rlen receive
    // and 2 transmit descriptors.
    void init_block(int rlen, uint32_t rdra)
    {
        std::vector<uint8_t> ib = {0, 0, (uint8_t)(rlen << 4), 1 << 4, 0x52, 0x54, 0, 0x12, 0x34, 0x56, 0, 0};
        ib.resize(20, 0);
        auto r = le32(rdra), t = le32(0x300000);
        ib.insert(ib.end(), r.begin(), r.end());
        ib.insert(ib.end(), t.begin(), t.end());
        mem_write(0x100000, ib);
        set_csr(0, 4);  // STOP
        set_bcr(20, 2);
        set_csr(1, 0);
        set_csr(2, 0x10);
        set_csr(0, 1);  // INIT
    }
};

TEST_F(PcnetEngine, RegistersModesAndStyles)
{
    EXPECT_EQ(in(0, 2), 0x5452u);  // PROM
    EXPECT_EQ(in(14, 2), 0x5757u);
    struct Case {
        const char *what;
        uint32_t csr_index;
        uint32_t write;  // 0x10000: no write
        uint32_t want;
    } cases[] = {
        {"stopped after reset", 0, 0x10000, 0x0004},
        {"INIT|STRT|STOP only stops", 0, 0x0007, 0x0004},
        {"chip version low", 88, 0x10000, 0x1003},
        {"chip version high", 89, 0x10000, 0x0262},
        {"CSR4 after reset", 4, 0x10000, 0x0115},
        {"ring length 0 means 512", 76, 0, 512},
    };
    for (const Case &c : cases) {
        if (c.write != 0x10000) set_csr(c.csr_index, c.write);
        EXPECT_EQ(csr(c.csr_index), c.want) << c.what;
    }
    // BCR20 while stopped: style 1 reads 0x0101; a bad style 0x0200.
    set_bcr(20, 1);
    EXPECT_EQ(bcr(20), 0x0101u);
    set_bcr(20, 7);
    EXPECT_EQ(bcr(20), 0x0200u);
    // Link status in BCR4.
    EXPECT_EQ(bcr(4), 0x80c0u);
    // A 4-byte write at 0x10 switches to double-word I/O: 2-byte accesses
    // read ones, and CSR88 reads the whole chip version.
    out(0x10, 0, 4);
    EXPECT_EQ(in(0x10, 2), 0xffffu);
    out(0x14, 88, 4);
    EXPECT_EQ(in(0x10, 4), 0x02621003u);
}

TEST_F(PcnetEngine, RingCodesAndMissedFrames)
{
    // A ring code of 9 or more gives 512 descriptors; none owned by the
    // card, so a frame is missed.
    init_block(9, 0x200000);
    EXPECT_EQ(csr(76), 512u);
    EXPECT_EQ(csr(0) & 0x0101, 0x0101u);
    set_csr(0, 0x0002);  // STRT
    Frame b(64, 0x22);
    memset(b.data(), 0xff, 6);
    ASSERT_TRUE(frame_to_card(b, [&] { return (csr(0) & 0x1000) != 0; }));
    EXPECT_EQ(csr(112), 1u);
    // A single owned descriptor of 256 bytes takes the next frame.
    std::vector<uint8_t> d = le32(0x400000);
    auto len = le32((uint32_t)(0xf000 | (4096 - 256)) | 0x8000u << 16), z = le32(0);
    d.insert(d.end(), len.begin(), len.end());
    d.insert(d.end(), z.begin(), z.end());
    d.insert(d.end(), z.begin(), z.end());
    init_block(0, 0x200000);
    mem_write(0x200000, d);
    EXPECT_EQ(csr(76), 1u);
    set_csr(0, 0x0002);
    ASSERT_TRUE(frame_to_card(b, [&] { return (csr(0) & 0x0400) != 0; }));
    std::vector<uint8_t> got = mem_read(0x200000, 16);
    EXPECT_EQ(got[7] & 0x83, 0x03);  // STP, ENP, not owned
    EXPECT_EQ(got[8] | got[9] << 8, 68);
    EXPECT_EQ(mem_read(0x400000, 64), b);
}

}  // namespace
