// Receive packet parser. The frame is copied once into the context (the
// copy drops a stripped tag); every later look at it is bounded by the
// copy's length.
#include "hw/net/net_rx_pkt.h"

#include <glib.h>
#include <string.h>

#include "net/eth.h"
#include "util/crc32c.h"
#include "net/net.h"

// One attached frame with the results of its analysis. The offsets count from the start of data,
// after any tag removal, and 0 means that layer was not reached. l4 is set only when the
// protocol's minimum header lies inside the frame, and the accessors rely on that to read L4
// fields without a length check of their own.
struct NetRxPacket {
    VirtioNetHdr vhdr;
    uint8_t data[NET_BUFSIZE];
    size_t total_len;
    // The removed tag's 16 bits, priority included; 0 when nothing was stripped, so stripped is
    // what tells a zero tag from none.
    uint16_t tci;
    bool stripped;
    // Set by the caller through net_rx_pkt_set_packet_type; neither attach nor the analysis
    // touches it.
    EthPacketType type;
    bool hasip4, hasip6, ip4_frag, ip6_ext;
    size_t l3_off, l4_off, l5_off;
    EthL4HdrProto l4;
    uint8_t ip6_l4proto;
    bool tcp_has_data;
};

// Zeroed memory already means no IP and an invalid L4 protocol, since that enumerator is 0.
void net_rx_pkt_init(NetRxPacket **pkt) { *pkt = g_new0(NetRxPacket, 1); }
void net_rx_pkt_uninit(NetRxPacket *pkt) { g_free(pkt); }

// Fills in the layer fields from data. It clears them first and returns at the first layer that
// does not hold, so a frame cut short keeps the findings of its outer layers and no leftovers from
// the previous frame.
static void analyse(NetRxPacket *p)
{
    const uint8_t *f = p->data;
    size_t len = p->total_len;
    p->hasip4 = p->hasip6 = p->ip4_frag = p->ip6_ext = p->tcp_has_data = false;
    p->l4 = ETH_L4_HDR_PROTO_INVALID;
    p->l3_off = p->l4_off = p->l5_off = 0;
    if (len < 14) return;
    size_t l2 = eth_get_l2_hdr_length(f, len);
    if (l2 < 14 || len < l2) return;
    // The last two bytes of the L2 header are the EtherType of what follows, with or without tags.
    uint16_t proto = net_be16(f + l2 - 2);
    p->l3_off = l2;
    const uint8_t *ip = f + l2;
    size_t avail = len - l2;
    uint8_t l4proto;
    if (proto == ETH_P_IP) {
        if (avail < 20 || (ip[0] >> 4) != 4) return;
        size_t ihl = (size_t)(ip[0] & 0xf) * 4;
        if (ihl < 20 || avail < ihl) return;
        p->hasip4 = true;
        // The mask leaves out the don't-fragment bit: 0x4000 is not a fragment, 0x2000 is.
        p->ip4_frag = (net_be16(ip + 6) & 0x3fff) != 0;  // more-fragments or an offset
        l4proto = ip[9];
        p->l4_off = l2 + ihl;
        // A first fragment goes on to the L4 parse below with ip4_frag set. A later one keeps
        // l4_off, but its l4 stays invalid.
        if (p->ip4_frag && (net_be16(ip + 6) & 0x1fff)) return;  // not the first fragment: no L4 header
    } else if (proto == ETH_P_IPV6) {
        size_t full;
        bool frag;
        if (!eth_parse_ipv6_hdr(ip, avail, &l4proto, &full, &p->ip6_ext, &frag)) return;
        p->hasip6 = true;
        p->ip6_l4proto = l4proto;
        // full counts the fixed 40 bytes plus the extension headers, and the helper has checked it
        // against avail, so the subtraction below cannot wrap.
        p->l4_off = l2 + full;
    } else {
        return;
    }
    size_t l4avail = len - p->l4_off;
    if (l4proto == IP_PROTO_TCP && l4avail >= 20) {
        size_t th = (size_t)(f[p->l4_off + 12] >> 4) * 4;
        // A data offset below 5 words or past the end of the frame leaves l4 invalid, so the
        // segment is not treated as TCP at all.
        if (th >= 20 && th <= l4avail) {
            p->l4 = ETH_L4_HDR_PROTO_TCP;
            p->l5_off = p->l4_off + th;
            // Data in the segment, by the IP lengths rather than the frame
            // (which may be padded).
            size_t ip_end = p->hasip4 ? p->l3_off + net_be16(ip + 2) : p->l3_off + 40 + net_be16(ip + 4);
            // A bare ACK padded to 60 bytes has an IP length of 40: ip_end is 14 + 40 = 54, equal
            // to l5_off, so the 6 padding bytes do not count as data.
            p->tcp_has_data = ip_end > p->l5_off;
        }
    } else if (l4proto == IP_PROTO_UDP && l4avail >= 8) {
        p->l4 = ETH_L4_HDR_PROTO_UDP;
        p->l5_off = p->l4_off + 8;
    } else if (l4proto == 132 && l4avail >= 12) {
        p->l4 = ETH_L4_HDR_PROTO_SCTP;
    }
}

// Replaces the previous frame and repeats the analysis. The virtio header and the packet type are
// left as they were, so the caller sets or clears those itself.
void net_rx_pkt_attach(NetRxPacket *pkt, const uint8_t *frame, size_t len, bool strip, uint16_t vlan_ethtype)
{
    g_assert(pkt);
    if (len > sizeof(pkt->data)) len = sizeof(pkt->data);
    pkt->tci = 0;
    pkt->stripped = false;
    // 18 bytes are the two MAC addresses, the 4-byte tag and the inner EtherType; with fewer,
    // nothing could follow the removed tag.
    if (strip && len >= 18 && net_be16(frame + 12) == vlan_ethtype) {
        pkt->tci = net_be16(frame + 14);
        pkt->stripped = true;
        memcpy(pkt->data, frame, 12);
        // Skips bytes 12 to 15 of the source: a tagged frame of 50 bytes becomes 12 + 34 = 46.
        memcpy(pkt->data + 12, frame + 16, len - 16);
        pkt->total_len = len - 4;
    } else {
        memcpy(pkt->data, frame, len);
        pkt->total_len = len;
    }
    analyse(pkt);
}

const uint8_t *net_rx_pkt_get_data(const NetRxPacket *pkt) { return pkt->data; }
size_t net_rx_pkt_get_total_len(const NetRxPacket *pkt) { return pkt->total_len; }
void net_rx_pkt_set_packet_type(NetRxPacket *pkt, EthPacketType type) { pkt->type = type; }
EthPacketType net_rx_pkt_get_packet_type(const NetRxPacket *pkt) { return pkt->type; }
uint16_t net_rx_pkt_get_vlan_tag(const NetRxPacket *pkt) { return pkt->tci; }
bool net_rx_pkt_is_vlan_stripped(const NetRxPacket *pkt) { return pkt->stripped; }
void net_rx_pkt_get_protocols(const NetRxPacket *pkt, bool *hasip4, bool *hasip6, EthL4HdrProto *l4)
{
    *hasip4 = pkt->hasip4;
    *hasip6 = pkt->hasip6;
    *l4 = pkt->l4;
}
size_t net_rx_pkt_get_l4_hdr_offset(const NetRxPacket *pkt) { return pkt->l4_off; }
size_t net_rx_pkt_get_l5_hdr_offset(const NetRxPacket *pkt) { return pkt->l5_off; }
bool net_rx_pkt_is_ip4_fragment(const NetRxPacket *pkt) { return pkt->hasip4 && pkt->ip4_frag; }
bool net_rx_pkt_has_ip6_ext(const NetRxPacket *pkt) { return pkt->hasip6 && pkt->ip6_ext; }
uint16_t net_rx_pkt_get_ip_id(const NetRxPacket *pkt)
{
    // 0 stands for no IPv4 header, but it is also a possible identification.
    return pkt->hasip4 ? net_be16(pkt->data + pkt->l3_off + 4) : 0;
}
bool net_rx_pkt_is_tcp_ack(const NetRxPacket *pkt)
{
    // Byte 13 holds the TCP flags and 0x10 is ACK. The protocol test has to come first, since it
    // guarantees that the byte is inside the frame.
    return pkt->l4 == ETH_L4_HDR_PROTO_TCP && (pkt->data[pkt->l4_off + 13] & 0x10);
}
bool net_rx_pkt_has_tcp_data(const NetRxPacket *pkt) { return pkt->l4 == ETH_L4_HDR_PROTO_TCP && pkt->tcp_has_data; }
VirtioNetHdr *net_rx_pkt_get_vhdr(NetRxPacket *pkt) { return &pkt->vhdr; }
// Takes the header apart field by field, so the layout of the struct does not matter. The 16-bit
// values keep the byte order in which they arrive.
void net_rx_pkt_set_vhdr(NetRxPacket *pkt, const uint8_t *h)
{
    pkt->vhdr.flags = h[0];
    pkt->vhdr.gso_type = h[1];
    memcpy(&pkt->vhdr.hdr_len, h + 2, 2);
    memcpy(&pkt->vhdr.gso_size, h + 4, 2);
    memcpy(&pkt->vhdr.csum_start, h + 6, 2);
    memcpy(&pkt->vhdr.csum_offset, h + 8, 2);
}
void net_rx_pkt_unset_vhdr(NetRxPacket *pkt) { memset(&pkt->vhdr, 0, sizeof(pkt->vhdr)); }

// For each input bit that is set, the highest bit first, XORs in the 32 key bits that start at the
// same position. The key must be 4 bytes longer than the input: the 36 bytes of IPv6 addresses and
// ports use a 40-byte key exactly to its end.
uint32_t net_toeplitz_hash(const uint8_t *input, size_t len, const uint8_t *key)
{
    uint32_t hash = 0;
    uint32_t window = net_be32(key);
    size_t kbyte = 4;
    int kbit = 7;
    for (size_t i = 0; i < len; i++) {
        for (int b = 7; b >= 0; b--) {
            if (input[i] & (1u << b)) hash ^= window;
            // The window slides for clear bits too; otherwise key and input would fall out of
            // step.
            window = window << 1 | ((key[kbyte] >> kbit) & 1);
            if (--kbit < 0) {
                kbit = 7;
                kbyte++;
            }
        }
    }
    return hash;
}

uint32_t net_rx_pkt_calc_rss_hash(NetRxPacket *pkt, NetRxPktRssType type, const uint8_t *key)
{
    g_assert(pkt);
    // Room for the largest input: two IPv6 addresses of 16 bytes each and 4 bytes of ports.
    uint8_t in[36];
    size_t n;
    const uint8_t *ip = pkt->data + pkt->l3_off;
    const uint8_t *l4 = pkt->data + pkt->l4_off;
    switch (type) {
    case NET_RX_RSS_IPV4:
    case NET_RX_RSS_IPV4_TCP:
    case NET_RX_RSS_IPV4_UDP:
        g_assert(pkt->hasip4);
        // Source and destination lie next to each other in the header, so one copy takes both in
        // the order the hash needs.
        memcpy(in, ip + 12, 8);
        n = 8;
        break;
    case NET_RX_RSS_IPV6:
    case NET_RX_RSS_IPV6_EX:
    case NET_RX_RSS_IPV6_TCP:
    case NET_RX_RSS_IPV6_TCP_EX:
    case NET_RX_RSS_IPV6_UDP:
    case NET_RX_RSS_IPV6_UDP_EX:
        g_assert(pkt->hasip6);
        memcpy(in, ip + 8, 32);
        n = 32;
        break;
    default:
        g_assert_not_reached();
    }
    switch (type) {
    case NET_RX_RSS_IPV4_TCP:
    case NET_RX_RSS_IPV6_TCP:
    case NET_RX_RSS_IPV6_TCP_EX:
        g_assert(pkt->l4 == ETH_L4_HDR_PROTO_TCP);
        // The first 4 bytes of the L4 header are the source and destination ports.
        memcpy(in + n, l4, 4);
        n += 4;
        break;
    case NET_RX_RSS_IPV4_UDP:
    case NET_RX_RSS_IPV6_UDP:
    case NET_RX_RSS_IPV6_UDP_EX:
        g_assert(pkt->l4 == ETH_L4_HDR_PROTO_UDP);
        memcpy(in + n, l4, 4);
        n += 4;
        break;
    default:
        break;
    }
    return net_toeplitz_hash(in, n, key);
}

bool net_rx_pkt_validate_l3_csum(NetRxPacket *pkt, bool *valid)
{
    if (!pkt->hasip4) return false;
    const uint8_t *ip = pkt->data + pkt->l3_off;
    size_t ihl = (size_t)(ip[0] & 0xf) * 4;
    *valid = net_checksum_finish(net_checksum_add((int)ihl, ip)) == 0;
    return true;
}

// The L4 checksum over the frame (0 becomes 0xFFFF); false when the
// lengths in the headers leave the frame.
static bool calc_l4_csum(const NetRxPacket *pkt, uint16_t *out)
{
    const uint8_t *ip = pkt->data + pkt->l3_off;
    const uint8_t *l4 = pkt->data + pkt->l4_off;
    size_t l4_len;
    // UDP carries its own length; TCP does not, so its length is worked out from the IP header.
    if (pkt->l4 == ETH_L4_HDR_PROTO_UDP) {
        l4_len = net_be16(l4 + 4);
    } else if (pkt->hasip4) {
        size_t tot = net_be16(ip + 2), ihl = (size_t)(ip[0] & 0xf) * 4;
        if (tot < ihl) return false;
        l4_len = tot - ihl;
    } else {
        // The IPv6 payload length includes the extension headers. With a payload of 40 and one
        // 8-byte extension, 32 bytes belong to L4.
        size_t pl = net_be16(ip + 4), ext = pkt->l4_off - pkt->l3_off - 40;
        if (pl < ext) return false;
        l4_len = pl - ext;
    }
    // Must come before the summing below, because the length is taken from the packet itself.
    if (pkt->l4_off + l4_len > pkt->total_len) return false;
    uint32_t sum;
    uint8_t proto = pkt->l4 == ETH_L4_HDR_PROTO_TCP ? IP_PROTO_TCP : IP_PROTO_UDP;
    if (pkt->hasip4) {
        sum = net_checksum_add(8, ip + 12) + proto + (uint32_t)l4_len;
    } else {
        sum = net_checksum_add(32, ip + 8) + pkt->ip6_l4proto + (uint32_t)(l4_len >> 16) +
              (uint32_t)(l4_len & 0xffff);
    }
    // The stored checksum is part of this sum. That is why validation looks for 0xffff, while the
    // repair zeroes the field before calling.
    sum += net_checksum_add((int)l4_len, l4);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    *out = sum ? (uint16_t)sum : 0xffff;
    return true;
}

// The CRC-32C of an SCTP packet from its common header to the end of the
// frame, the checksum field counted as zero, against the stored value.
static bool validate_sctp(const NetRxPacket *pkt, bool *valid)
{
    const uint8_t *l4 = pkt->data + pkt->l4_off;
    size_t len = pkt->total_len - pkt->l4_off;
    // An l4_off past the end would have wrapped len above; this test catches it before len is
    // used.
    if (pkt->l4_off > pkt->total_len || len < 12) return false;
    static const uint8_t zeros[4] = {};
    // Three calls make one running CRC, so the packet can stay const while zeros take the place of
    // its checksum field. Inverting each result before passing it on undoes the final inversion of
    // the previous call.
    uint32_t crc = crc32c(0xffffffff, l4, 8);
    crc = crc32c(~crc, zeros, 4);
    crc = crc32c(~crc, l4 + 12, (unsigned)(len - 12));
    // SCTP stores its CRC with the low byte first, unlike the big-endian IP fields.
    uint32_t stored = (uint32_t)l4[8] | (uint32_t)l4[9] << 8 | (uint32_t)l4[10] << 16 | (uint32_t)l4[11] << 24;
    *valid = crc == stored;
    return true;
}

// Returning false leaves *valid untouched, so callers must look at the return value first.
bool net_rx_pkt_validate_l4_csum(NetRxPacket *pkt, bool *valid)
{
    // The checksum covers the whole datagram, which one fragment does not contain.
    if (net_rx_pkt_is_ip4_fragment(pkt)) return false;
    if (pkt->l4 == ETH_L4_HDR_PROTO_SCTP) return validate_sctp(pkt, valid);
    // Over UDP a stored 0 means that the sender computed no checksum.
    if (pkt->l4 == ETH_L4_HDR_PROTO_UDP && net_be16(pkt->data + pkt->l4_off + 6) == 0) return false;
    if (pkt->l4 != ETH_L4_HDR_PROTO_UDP && pkt->l4 != ETH_L4_HDR_PROTO_TCP) return false;
    uint16_t c;
    // Header lengths that run past the frame count as a bad checksum, not as a missing verdict.
    if (!calc_l4_csum(pkt, &c)) {
        *valid = false;
        return true;
    }
    *valid = c == 0xffff;
    return true;
}

// Recomputes the checksum in the context's copy of the frame. A UDP checksum of 0 is left alone,
// because the sender chose to have none.
bool net_rx_pkt_fix_l4_csum(NetRxPacket *pkt)
{
    size_t off;
    if (pkt->l4 == ETH_L4_HDR_PROTO_TCP) {
        off = 16;
    } else if (pkt->l4 == ETH_L4_HDR_PROTO_UDP && net_be16(pkt->data + pkt->l4_off + 6) != 0) {
        off = 6;
    } else {
        return false;
    }
    if (net_rx_pkt_is_ip4_fragment(pkt)) return false;
    uint8_t *at = pkt->data + pkt->l4_off + off;
    // The field is part of the sum, so its old value must be gone before the calculation.
    net_stw_be(at, 0);
    uint16_t c;
    if (!calc_l4_csum(pkt, &c)) return false;
    net_stw_be(at, (uint16_t)~c);
    return true;
}
