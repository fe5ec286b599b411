// The transmit packet builder and the receive parser in process: header
// parsing limits, software TSO and UFO, checksum insertion, and the
// Toeplitz hash against the published RSS verification examples.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "hw/net/net_rx_pkt.h"
#include "hw/net/net_tx_pkt.h"
#include "net/eth.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lays out a zero-MAC Ethernet header, an IPv4 header of ihl words and l4_len pattern bytes. The
// IP checksum stays 0 here. An ihl of 4 deliberately gives a header too short to be legal; the
// buffer still holds the address writes as long as l4_len is at least 4.
Bytes ip4_frame(uint8_t proto, size_t l4_len, uint8_t ihl = 5)
{
    Bytes f(14 + ihl * 4 + l4_len);
    f[12] = 0x08;
    uint8_t *ip = f.data() + 14;
    ip[0] = (uint8_t)(0x40 | ihl);
    net_stw_be(ip + 2, (uint16_t)(ihl * 4 + l4_len));
    // The segmentation test counts IP identifications up from this 0x100.
    net_stw_be(ip + 4, 0x100);
    ip[8] = 64;
    ip[9] = proto;
    net_stl_be(ip + 12, 0x0a000001);
    net_stl_be(ip + 16, 0x0a000002);
    // The pattern also lands in the checksum fields: UDP bytes 6 and 7 become 42 and 49, so the
    // field is nonzero until a test clears or replaces it.
    for (size_t i = 0; i < l4_len; i++) f[14 + ihl * 4 + i] = (uint8_t)(i * 7);
    if (proto == IP_PROTO_TCP && l4_len >= 20) {
        uint8_t *t = ip + ihl * 4;
        // Sequence number 1000 is the base from which the segment numbers are checked.
        net_stl_be(t + 4, 1000);
        t[12] = 5 << 4;
        // The four flags make 0x99; segmentation has to treat them differently, which the TSO case
        // checks.
        t[13] = 0x80 | 0x10 | 0x08 | 0x01;  // CWR, ACK, PSH, FIN
    }
    if (proto == IP_PROTO_UDP) net_stw_be(ip + ihl * 4 + 4, (uint16_t)l4_len);
    return f;
}

// Collects what the builder sends. Each frame is copied because the builder reuses one scratch
// buffer for the next segment.
struct Sent {
    std::vector<Bytes> frames;
    static void cb(void *opaque, const VirtioNetHdr *, const uint8_t *f, size_t len)
    {
        ((Sent *)opaque)->frames.emplace_back(f, f + len);
    }
};

// Sums the pseudo-header and the L4 bytes with the stored checksum left in, so a correct IPv4
// packet finishes at 0. The length comes from the IP header, not from the vector size.
bool l4_sum_ok(const Bytes &f)
{
    const uint8_t *ip = f.data() + 14;
    size_t ihl = (ip[0] & 0xf) * 4u, l4 = net_be16(ip + 2) - ihl;
    uint32_t sum = net_checksum_add(8, ip + 12) + ip[9] + (uint32_t)l4 + net_checksum_add((int)l4, ip + ihl);
    return net_checksum_finish(sum) == 0;
}

TEST(NetPkt, TransmitParsingRefusesShortAndMalformedHeaders)
{
    struct Case {
        const char *what;
        Bytes frame;
        bool ok;
    } cases[] = {
        {"shorter than an Ethernet header", Bytes(13), false},
        {"a VLAN EtherType without the tag", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0, 0, 0}, false},
        {"IHL below 5", ip4_frame(IP_PROTO_TCP, 20, 4), false},
        {"not IP: all payload", Bytes(40), true},
        {"IPv4 with TCP", ip4_frame(IP_PROTO_TCP, 20), true},
    };
    for (Case &c : cases) {
        NetTxPacket *p;
        net_tx_pkt_init(&p, 4);
        ASSERT_TRUE(net_tx_pkt_add_raw_fragment(p, c.frame.data(), c.frame.size()));
        // The 16-byte VLAN frame passes the 14-byte test but needs 18, and an IHL of 4 means 16
        // header bytes where 20 are the minimum.
        EXPECT_EQ(net_tx_pkt_parse(p), c.ok) << c.what;
        if (!c.ok) {
            // A refused frame still has a usable type: the destination here is all zero, and init
            // also starts from unicast.
            EXPECT_EQ(net_tx_pkt_get_packet_type(p), ETH_PKT_UCAST) << c.what;
        }
        net_tx_pkt_uninit(p);
    }
    // The fragment count is bounded.
    NetTxPacket *p;
    net_tx_pkt_init(&p, 2);
    uint8_t b[4] = {};
    EXPECT_TRUE(net_tx_pkt_add_raw_fragment(p, b, 4));
    EXPECT_TRUE(net_tx_pkt_add_raw_fragment(p, b, 4));
    // Only 8 bytes are stored by now, so it is the limit of two fragments, not the buffer size,
    // that refuses this one.
    EXPECT_FALSE(net_tx_pkt_add_raw_fragment(p, b, 4));
    net_tx_pkt_uninit(p);
}

TEST(NetPkt, SoftwareSegmentationAndFragmentation)
{
    // The expected sizes follow from the cut: 9000 is 6 * 1448 + 312, with a 20-byte TCP header
    // repeated on each piece. UFO rounds its size down to a multiple of 8, so 1001 becomes 1000
    // and 7 becomes 0.
    struct Case {
        const char *what;
        uint8_t proto;
        size_t l4_len;
        uint32_t gso;
        std::vector<size_t> pieces;  // IP payload of each piece sent
    } cases[] = {
        {"TSO of 9000 bytes by 1448", IP_PROTO_TCP, 20 + 9000, 1448,
         {20 + 1448, 20 + 1448, 20 + 1448, 20 + 1448, 20 + 1448, 20 + 1448, 20 + 312}},
        {"UFO by 1000", IP_PROTO_UDP, 2508, 1000, {1000, 1000, 508}},
        {"UFO by 1001 cuts at 1000 too", IP_PROTO_UDP, 2508, 1001, {1000, 1000, 508}},
        {"UFO below 8 sends nothing", IP_PROTO_UDP, 100, 7, {}},
    };
    for (const Case &c : cases) {
        Bytes f = ip4_frame(c.proto, c.l4_len);
        NetTxPacket *p;
        net_tx_pkt_init(&p, 4);
        ASSERT_TRUE(net_tx_pkt_add_raw_fragment(p, f.data(), f.size()));
        ASSERT_TRUE(net_tx_pkt_parse(p));
        // The order matters: building the virtio header needs the lengths found by parsing, and
        // the checksum update needs the GSO type chosen here.
        ASSERT_TRUE(net_tx_pkt_build_vheader(p, true, true, c.gso));
        net_tx_pkt_update_ip_checksums(p);
        Sent s;
        // Passing false for offload forces the software path. It returns true even for the UFO
        // size below 8, where no frame comes out.
        EXPECT_TRUE(net_tx_pkt_send_custom(p, false, Sent::cb, &s)) << c.what;
        // Has to stop the test on a mismatch, since the loop below indexes pieces by frame number.
        ASSERT_EQ(s.frames.size(), c.pieces.size()) << c.what;
        for (size_t i = 0; i < s.frames.size(); i++) {
            const Bytes &g = s.frames[i];
            const uint8_t *ip = g.data() + 14;
            EXPECT_EQ(net_be16(ip + 2), 20 + c.pieces[i]) << c.what << " piece " << i;
            EXPECT_EQ(net_checksum_finish(net_checksum_add(20, ip)), 0) << c.what;
            if (c.proto == IP_PROTO_TCP) {
                EXPECT_EQ(net_be16(ip + 4), 0x100 + i);
                // Offset 24 is the TCP sequence number behind a 20-byte IP header; the seventh
                // piece must carry 1000 + 1448 * 6 = 9688.
                EXPECT_EQ(net_be32(ip + 24), 1000 + 1448 * i);
                // Byte 33 holds the TCP flags. 0x99 loses FIN and PSH to become 0x90 on the first
                // piece, then CWR as well, leaving 0x10.
                EXPECT_EQ(ip[33], i ? 0x10 : 0x90) << "FIN and PSH never, CWR only first";
                EXPECT_TRUE(l4_sum_ok(g)) << c.what << " piece " << i;
            } else {
                // UFO pieces are IP fragments, and only the first holds the UDP header, so the
                // offset and more-fragments bits are checked instead of an L4 sum per piece.
                uint16_t field = net_be16(ip + 6);
                // Offsets count units of 8 bytes: the second piece starts at 1000 / 8 = 125.
                EXPECT_EQ(field & 0x1fff, 1000 * i / 8);
                EXPECT_EQ((field & 0x2000) != 0, i + 1 < c.pieces.size());
            }
        }
        net_tx_pkt_uninit(p);
    }
}

TEST(NetPkt, ChecksumInsertionAndGsoLimit)
{
    // A UDP datagram whose checksum computes to 0 goes out as 0xFFFF:
    // find a payload byte that makes it so.
    for (int v = 0; v < 65536; v++) {
        Bytes f = ip4_frame(IP_PROTO_UDP, 10);
        // The two payload bytes after the 8-byte UDP header form one whole checksum word, so
        // stepping v through its range moves the sum through its possible values.
        net_stw_be(f.data() + 14 + 20 + 8, (uint16_t)v);
        NetTxPacket *p;
        net_tx_pkt_init(&p, 1);
        net_tx_pkt_add_raw_fragment(p, f.data(), f.size());
        net_tx_pkt_parse(p);
        // With TSO off the frame goes out whole, and the send itself inserts the checksum.
        net_tx_pkt_build_vheader(p, false, true, 0);
        Sent s;
        net_tx_pkt_send_custom(p, false, Sent::cb, &s);
        net_tx_pkt_uninit(p);
        ASSERT_EQ(s.frames.size(), 1u);
        EXPECT_TRUE(l4_sum_ok(s.frames[0]));
        if (net_be16(s.frames[0].data() + 14 + 20 + 6) == 0xffff) {
            SUCCEED();
            break;
        }
        ASSERT_NE(v, 65535) << "no payload gave a zero sum";
    }
    // A GSO packet larger than one IP datagram is dropped.
    Bytes big = ip4_frame(IP_PROTO_TCP, 65535 - 20 + 1);
    NetTxPacket *p;
    net_tx_pkt_init(&p, 1);
    // The frame still fits the gather buffer, which has room for a longer L2 header than the 14
    // bytes used here, so the refusal comes only at send time.
    ASSERT_TRUE(net_tx_pkt_add_raw_fragment(p, big.data(), big.size()));
    ASSERT_TRUE(net_tx_pkt_parse(p));
    ASSERT_TRUE(net_tx_pkt_build_vheader(p, true, true, 1000));
    Sent s;
    // The size is checked before the first segment is cut, hence no callback at all.
    EXPECT_FALSE(net_tx_pkt_send_custom(p, false, Sent::cb, &s));
    EXPECT_TRUE(s.frames.empty());
    net_tx_pkt_uninit(p);
}

TEST(NetPkt, ReceiveParserStripsTagsHashesAndJudgesChecksums)
{
    // The RSS verification examples with the published key.
    const uint8_t key[40] = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
                             0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
                             0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};
    struct Case {
        uint32_t src, dst;
        uint16_t sport, dport;
        uint32_t ip4, tcp4;
    } cases[] = {
        {0x420995bb, 0xa18e6450, 2794, 1766, 0x323e8fc2, 0x51ccc178},
        {0xc75c6f02, 0x41458c53, 14230, 4739, 0xd718262a, 0xc626b0ea},
    };
    NetRxPacket *rx;
    net_rx_pkt_init(&rx);
    for (const Case &c : cases) {
        Bytes f = ip4_frame(IP_PROTO_TCP, 20);
        // Offsets 26 and 30 are the IPv4 addresses (14 + 12 and 14 + 16), and 34 and 36 the TCP
        // ports. The hash reads nothing else, so the stale checksums do not matter.
        net_stl_be(f.data() + 26, c.src);
        net_stl_be(f.data() + 30, c.dst);
        net_stw_be(f.data() + 34, c.sport);
        net_stw_be(f.data() + 36, c.dport);
        net_rx_pkt_attach(rx, f.data(), f.size(), false, 0x8100);
        EXPECT_EQ(net_rx_pkt_calc_rss_hash(rx, NET_RX_RSS_IPV4, key), c.ip4);
        EXPECT_EQ(net_rx_pkt_calc_rss_hash(rx, NET_RX_RSS_IPV4_TCP, key), c.tcp4);
    }
    // A tagged frame loses its tag and 4 bytes.
    Bytes f = ip4_frame(IP_PROTO_UDP, 12);
    // Clears the pattern bytes so that the datagram says it carries no checksum.
    net_stw_be(f.data() + 14 + 20 + 6, 0);
    Bytes tagged(f.begin(), f.begin() + 12);
    // The tag goes between the MAC addresses and the original EtherType. 0x2005 is priority 1 with
    // VLAN 5, and the parser has to keep all 16 bits.
    tagged.insert(tagged.end(), {0x81, 0x00, 0x20, 0x05});
    tagged.insert(tagged.end(), f.begin() + 12, f.end());
    net_rx_pkt_attach(rx, tagged.data(), tagged.size(), true, 0x8100);
    EXPECT_TRUE(net_rx_pkt_is_vlan_stripped(rx));
    EXPECT_EQ(net_rx_pkt_get_vlan_tag(rx), 0x2005);
    EXPECT_EQ(net_rx_pkt_get_total_len(rx), f.size());
    // UDP with checksum 0: no verdict, no repair; with one: repaired to valid.
    bool valid = true;
    EXPECT_FALSE(net_rx_pkt_validate_l4_csum(rx, &valid));
    EXPECT_FALSE(net_rx_pkt_fix_l4_csum(rx));
    net_stw_be(f.data() + 14 + 20 + 6, 0x1234);
    // Stripping is requested but the EtherType is not 0x8100, so the frame is copied unchanged.
    net_rx_pkt_attach(rx, f.data(), f.size(), true, 0x8100);
    ASSERT_TRUE(net_rx_pkt_validate_l4_csum(rx, &valid));
    EXPECT_FALSE(valid);
    // The repair changes the parser's own copy; f keeps 0x1234.
    EXPECT_TRUE(net_rx_pkt_fix_l4_csum(rx));
    ASSERT_TRUE(net_rx_pkt_validate_l4_csum(rx, &valid));
    EXPECT_TRUE(valid);
    // An IPv4 fragment gets no L4 verdict.
    net_stw_be(f.data() + 14 + 6, 0x2000);
    // More-fragments with offset 0 is a first fragment: its UDP header is still parsed, and the
    // refusal comes from the fragment check alone.
    net_rx_pkt_attach(rx, f.data(), f.size(), false, 0x8100);
    EXPECT_FALSE(net_rx_pkt_validate_l4_csum(rx, &valid));
    net_rx_pkt_uninit(rx);
}

}  // namespace
