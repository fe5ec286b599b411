// Frame helpers: checksums, CRCs, padding and L2 header lengths.
#include <gtest/gtest.h>
#include <string.h>

#include "net/eth.h"

namespace {

TEST(NetChecksum, PiecewiseSumsAndFolding)
{
    const uint8_t b[] = {1, 2, 3};
    EXPECT_EQ(net_checksum_add_cont(3, b, 0), 0x0102u + 0x0300u);
    EXPECT_EQ(net_checksum_add_cont(3, b, 1), 0x0201u + 0x0003u);
    EXPECT_EQ(net_checksum_finish(0x1FFFF), 0xFFFE);
}

TEST(NetChecksum, Crc32Variants)
{
    const uint8_t s[] = "123456789";
    EXPECT_EQ(net_crc32_le(s, 9), 0x340BC6D9u);  // the reflected CRC without the final inversion
    EXPECT_EQ(net_crc32(s, 9), 0x9B63D02Cu);     // its bit reversal
}

// An IPv4/TCP frame with a header of ihl words; the checksum lands at 16 of
// the TCP header and verifies to zero over the pseudo-header.
TEST(NetChecksum, CalculateWritesTcpAndUdpChecksumsBehindOptions)
{
    struct Case {
        int ihl;
        uint8_t proto;
        int csum_off;
    } cases[] = {{5, 6, 16}, {9, 6, 16}, {5, 17, 6}};
    for (const Case &c : cases) {
        uint8_t f[14 + 36 + 40] = {};
        f[12] = 0x08;
        int iphl = c.ihl * 4;
        int l4 = 28;
        uint8_t *ip = f + 14;
        ip[0] = (uint8_t)(0x40 | c.ihl);
        net_stw_be(ip + 2, (uint16_t)(iphl + l4));
        ip[9] = c.proto;
        memcpy(ip + 12, "\x0a\x00\x02\x0f\x0a\x00\x02\x02", 8);
        for (int i = 0; i < l4; i++) ip[iphl + i] = (uint8_t)(i * 7 + 1);
        net_checksum_calculate(f, 14 + iphl + l4, CSUM_ALL);
        EXPECT_EQ(net_checksum_finish(net_checksum_add(iphl, ip)), 0) << c.ihl;
        uint32_t sum = net_checksum_add(l4, ip + iphl) + net_checksum_add(8, ip + 12) + c.proto + l4;
        EXPECT_EQ(net_checksum_finish(sum), 0) << c.ihl;
        EXPECT_NE(net_be16(ip + iphl + c.csum_off), 0) << c.ihl;
    }
}

TEST(NetChecksum, ShortOrForeignFramesAreLeftAlone)
{
    uint8_t f[33] = {};
    f[12] = 0x08;
    f[14] = 0x45;
    uint8_t copy[33];
    memcpy(copy, f, sizeof(f));
    net_checksum_calculate(f, sizeof(f), CSUM_ALL);  // 19 bytes after the L2 header
    EXPECT_EQ(memcmp(f, copy, sizeof(f)), 0);
}

TEST(NetFrame, L2HeaderLengthsAndPadding)
{
    struct Case {
        uint16_t outer, inner;
        size_t want;
    } cases[] = {{0x0800, 0, 14}, {0x8100, 0x0800, 18}, {0x88a8, 0x0800, 18}, {0x88a8, 0x8100, 22}};
    for (const Case &c : cases) {
        uint8_t f[64] = {};
        net_stw_be(f + 12, c.outer);
        net_stw_be(f + 16, c.inner);
        EXPECT_EQ(eth_get_l2_hdr_length(f, sizeof(f)), c.want);
    }
    uint8_t in[60], out[60];
    memset(in, 0xee, sizeof(in));
    size_t len = sizeof(out);
    EXPECT_TRUE(eth_pad_short_frame(out, &len, in, 59));
    EXPECT_EQ(len, 60u);
    EXPECT_EQ(out[59], 0);
    EXPECT_EQ(out[58], 0xee);
    EXPECT_FALSE(eth_pad_short_frame(out, &len, in, 60));
}

}  // namespace
