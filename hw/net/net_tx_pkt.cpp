// Transmit packet builder. The frame is gathered into one buffer with
// room in front for inserted VLAN tags; every header read is checked
// against the bytes gathered, so guest descriptors cannot make the builder
// read or write outside the frame.
#include "hw/net/net_tx_pkt.h"

#include <glib.h>
#include <string.h>
#include <sys/uio.h>

#include <algorithm>

#include "hw/net/nic_dma.h"
#include "util/crc32c.h"
#include "net/eth.h"
#include "net/net.h"

namespace {

// Headroom for two inserted tags, the largest L2 header read and one IP
// datagram.
constexpr size_t kHeadroom = 8;
// 22 is the 14-byte Ethernet header plus two 4-byte tags already present in the gathered frame.
constexpr size_t kMaxFrame = 22 + NET_TX_PKT_MAX_IP;

}  // namespace

// One frame on its way out. The calls build on each other: add fragments, parse, insert tags,
// build the virtio header, update checksums, send, then reset for the next frame. The lengths
// found by parsing are what the later steps use to locate headers.
struct NetTxPacket {
    VirtioNetHdr vhdr;
    // raw_count is compared with raw_capacity only to limit the number of pieces; the bytes
    // themselves go straight into buf.
    uint32_t raw_count, raw_capacity;
    uint8_t *buf;      // kHeadroom + kMaxFrame bytes
    size_t start;      // offset of the frame in buf
    size_t len;        // bytes gathered (grows by 4 per inserted tag)
    // Both are 0 until a parse succeeds in finding the layer. l3_len includes IPv6 extension
    // headers, so their sum is where L4 begins.
    size_t l2_len, l3_len;
    uint16_t l3_proto;
    uint8_t l4_protocol;
    EthPacketType type;
    uint8_t *scratch;  // one segment being built
};

// Walks the extension header chain to the upper protocol. With one minimal hop-by-hop header,
// *full_len is 40 + 8 = 48. *l4proto and *full_len are written only on success, and success does
// not promise any bytes after the headers: *full_len may equal avail.
bool eth_parse_ipv6_hdr(const uint8_t *ip6, size_t avail, uint8_t *l4proto, size_t *full_len, bool *has_ext,
                        bool *is_fragment)
{
    if (avail < 40 || (ip6[0] >> 4) != 6) return false;
    uint8_t next = ip6[6];
    size_t off = 40;
    *has_ext = false;
    *is_fragment = false;
    // The limit ends long chains. The upper protocol has to turn up within 16 steps, so at most 15
    // extension headers are accepted.
    for (int hops = 0; hops < 16; hops++) {
        size_t ext_len;
        switch (next) {
        case 0: case 43: case 60:  // hop-by-hop, routing, destination options
            if (off + 2 > avail) return false;
            // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes.
            ext_len = ((size_t)ip6[off + 1] + 1) * 8;
            break;
        case 44:  // fragment
            ext_len = 8;
            *is_fragment = true;
            break;
        case 51:  // authentication
            if (off + 2 > avail) return false;
            // This header counts in 4-byte units, less two: a value of 4 gives (4 + 2) * 4 = 24
            // bytes.
            ext_len = ((size_t)ip6[off + 1] + 2) * 4;
            break;
        // Any other value ends the walk and is reported as the upper protocol, whether it is known
        // here or not.
        default:
            *l4proto = next;
            *full_len = off;
            return true;
        }
        // Covers the read of the next-header byte below too, since the header is known to be
        // complete.
        if (off + ext_len > avail) return false;
        *has_ext = true;
        next = ip6[off];
        off += ext_len;
    }
    return false;
}

void net_tx_pkt_init(NetTxPacket **pkt, uint32_t max_frags)
{
    NetTxPacket *p = g_new0(NetTxPacket, 1);
    p->raw_capacity = max_frags;
    p->buf = (uint8_t *)g_malloc(kHeadroom + kMaxFrame);
    // As large as buf, so that the copied headers and one slice fit whatever the segment size.
    p->scratch = (uint8_t *)g_malloc(kHeadroom + kMaxFrame);
    // Gathering begins behind the headroom, which lets a tag be inserted by moving only the MAC
    // addresses.
    p->start = kHeadroom;
    p->type = ETH_PKT_UCAST;
    *pkt = p;
}

void net_tx_pkt_uninit(NetTxPacket *pkt)
{
    if (!pkt) return;
    g_free(pkt->buf);
    g_free(pkt->scratch);
    g_free(pkt);
}

static uint8_t *frame(NetTxPacket *pkt) { return pkt->buf + pkt->start; }

bool net_tx_pkt_add_raw_fragment(NetTxPacket *pkt, const uint8_t *base, size_t len)
{
    g_assert(pkt);
    // Comparing len with the room left, rather than adding it to pkt->len, keeps a huge len from
    // wrapping past the test.
    if (pkt->raw_count >= pkt->raw_capacity || len > kMaxFrame - pkt->len) return false;
    memcpy(frame(pkt) + pkt->len, base, len);
    pkt->len += len;
    pkt->raw_count++;
    return true;
}

bool net_tx_pkt_add_raw_fragment_pci(NetTxPacket *pkt, PCIDevice *dev, uint64_t pa, size_t len)
{
    g_assert(pkt);
    if (pkt->raw_count >= pkt->raw_capacity || len > kMaxFrame - pkt->len) return false;
    // Reads straight into place behind the gathered bytes. On failure neither len nor raw_count
    // moves, so whatever was written stays outside the frame.
    if (!nic_dma_read(dev, pa, frame(pkt) + pkt->len, len)) return false;
    pkt->len += len;
    pkt->raw_count++;
    return true;
}

bool net_tx_pkt_has_fragments(const NetTxPacket *pkt) { return pkt->raw_count != 0; }

static size_t header_len(const NetTxPacket *pkt) { return pkt->l2_len + pkt->l3_len; }
// Before parsing this is the whole frame. Parsing accepts only header lengths that fit in len,
// which keeps the subtraction from wrapping.
static size_t payload_len(const NetTxPacket *pkt) { return pkt->len - header_len(pkt); }

// Finds the L2 and L3 lengths and the L4 protocol. A frame that is not IP succeeds with l3_len 0,
// so all of it behind the L2 header is payload. The L4 header itself is not checked here;
// net_tx_pkt_build_vheader does that when it needs one.
bool net_tx_pkt_parse(NetTxPacket *pkt)
{
    g_assert(pkt);
    const uint8_t *f = frame(pkt);
    // Cleared first, so a refused frame does not keep the L3 length of an earlier parse.
    pkt->l3_len = 0;
    pkt->l4_protocol = 0;
    if (pkt->len < 14) {
        pkt->l2_len = 0;
        return false;
    }
    uint16_t et = net_be16(f + 12);
    // The double-tag type asks for 22 bytes up front, which also covers the read of the inner
    // EtherType at offset 16.
    size_t l2 = 14 + (et == ETH_P_VLAN ? 4 : 0) + (et == ETH_P_DVLAN ? 8 : 0);
    if (pkt->len < l2) {
        pkt->l2_len = 0;
        pkt->type = ETH_PKT_UCAST;
        return false;
    }
    if (et == ETH_P_VLAN) {
        l2 = 18;
    } else if (et == ETH_P_DVLAN) {
        // The outer type alone does not prove a second tag; only an inner VLAN type makes the
        // header 22 bytes long.
        l2 = net_be16(f + 16) == ETH_P_VLAN ? 22 : 18;
    }
    pkt->l2_len = l2;
    pkt->type = get_eth_packet_type(f);
    pkt->l3_proto = net_be16(f + l2 - 2);
    const uint8_t *ip = f + l2;
    size_t avail = pkt->len - l2;
    if (pkt->l3_proto == ETH_P_IP) {
        if (avail < 20) return false;
        size_t ihl = (size_t)(ip[0] & 0xf) * 4;
        if (ihl < 20 || avail < ihl) return false;
        pkt->l4_protocol = ip[9];
        pkt->l3_len = ihl;
    } else if (pkt->l3_proto == ETH_P_IPV6) {
        uint8_t proto;
        size_t full;
        bool ext, frag;
        // The limit on full matters later: net_tx_pkt_send_custom subtracts l3_len from the
        // maximum, which must not wrap.
        if (!eth_parse_ipv6_hdr(ip, avail, &proto, &full, &ext, &frag) || full > NET_TX_PKT_MAX_IP) {
            return false;
        }
        pkt->l4_protocol = proto;
        pkt->l3_len = full;
    }
    return true;
}

VirtioNetHdr *net_tx_pkt_get_vhdr(NetTxPacket *pkt)
{
    g_assert(pkt);
    return &pkt->vhdr;
}

// Chooses by the parsed protocols. Anything but TCP or UDP over IP gives no GSO, even if the guest
// asked for segmentation.
static uint8_t gso_type(const NetTxPacket *pkt)
{
    if (pkt->l3_proto == ETH_P_IP) {
        if (pkt->l4_protocol == IP_PROTO_TCP) return VIRTIO_NET_HDR_GSO_TCPV4;
        if (pkt->l4_protocol == IP_PROTO_UDP) return VIRTIO_NET_HDR_GSO_UDP;
    } else if (pkt->l3_proto == ETH_P_IPV6) {
        if (pkt->l4_protocol == IP_PROTO_TCP) return VIRTIO_NET_HDR_GSO_TCPV6;
        if (pkt->l4_protocol == IP_PROTO_UDP) return VIRTIO_NET_HDR_GSO_UDP;
    }
    return VIRTIO_NET_HDR_GSO_NONE;
}

bool net_tx_pkt_build_vheader(NetTxPacket *pkt, bool tso_enable, bool csum_enable, uint32_t gso_size)
{
    g_assert(pkt);
    // Cut segments need new checksums, so segmentation without checksum insertion is a caller
    // error.
    g_assert(csum_enable || !tso_enable);
    VirtioNetHdr *h = &pkt->vhdr;
    size_t hl = header_len(pkt), pl = payload_len(pkt);
    const uint8_t *payload = frame(pkt) + hl;
    h->gso_type = tso_enable ? gso_type(pkt) : VIRTIO_NET_HDR_GSO_NONE;
    switch (h->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
    case VIRTIO_NET_HDR_GSO_NONE:
        h->hdr_len = 0;
        h->gso_size = 0;
        break;
    case VIRTIO_NET_HDR_GSO_UDP:
        h->gso_size = (uint16_t)gso_size;
        // 8 is the UDP header.
        h->hdr_len = (uint16_t)(hl + 8);
        break;
    default: {  // TCP
        // The data offset is in byte 12, so the length test must come first; a value below 5 words
        // is no valid TCP header.
        if (pl < 20 || (payload[12] >> 4) < 5) return false;
        // The headers that each segment repeats: with plain Ethernet, IPv4 and TCP this is 14 + 20
        // + 20 = 54.
        h->hdr_len = (uint16_t)(hl + (payload[12] >> 4) * 4);
        h->gso_size = (uint16_t)gso_size;
        break;
    }
    }
    if (csum_enable) {
        if (pkt->l4_protocol == IP_PROTO_TCP) {
            if (pl < 20) return false;
            h->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
            h->csum_start = (uint16_t)hl;
            // The checksum sits at byte 16 of a TCP header and at byte 6 of a UDP header.
            h->csum_offset = 16;
        } else if (pkt->l4_protocol == IP_PROTO_UDP) {
            if (pl < 8) return false;
            h->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
            h->csum_start = (uint16_t)hl;
            h->csum_offset = 6;
        }
    }
    return true;
}

// Opens a 4-byte gap behind the MAC addresses by moving them down into the headroom. The offsets
// in the virtio header are not shifted, so tags must go in before net_tx_pkt_build_vheader.
void net_tx_pkt_setup_vlan_header_ex(NetTxPacket *pkt, uint16_t vlan, uint16_t vlan_ethtype)
{
    g_assert(pkt);
    // The headroom lasts for two tags; a third leaves the frame unchanged without telling the
    // caller.
    if (pkt->start < 4 || pkt->len < 12) return;
    pkt->start -= 4;
    uint8_t *f = frame(pkt);
    // Source and destination overlap by 8 bytes, so memcpy would not do.
    memmove(f, f + 4, 12);
    net_stw_be(f + 12, vlan_ethtype);
    net_stw_be(f + 14, vlan);
    pkt->len += 4;
    // Keeps l2_len pointing at the same IP header, so the frame need not be parsed again.
    pkt->l2_len += 4;
}

void net_tx_pkt_update_ip_hdr_checksum(NetTxPacket *pkt)
{
    g_assert(pkt);
    if (pkt->l3_proto != ETH_P_IP || pkt->l3_len < 20) return;
    eth_fix_ip4_checksum(frame(pkt) + pkt->l2_len, pkt->l3_len);
}

// The pseudo-header sum of the frame's IP header for an L4 length.
static uint32_t pseudo_sum(const uint8_t *f, uint16_t l3_proto, size_t l2, uint8_t l4proto, uint32_t l4_len)
{
    const uint8_t *ip = f + l2;
    uint32_t sum = 0;
    if (l3_proto == ETH_P_IP) {
        sum = net_checksum_add(8, ip + 12) + l4proto + (l4_len & 0xffff);
    } else if (l3_proto == ETH_P_IPV6) {
        // The IPv6 pseudo-header has a 32-bit length, added here as two 16-bit halves. The sum is
        // returned unfolded so that the caller can add the payload to it.
        sum = net_checksum_add(32, ip + 8) + l4proto + (l4_len >> 16) + (l4_len & 0xffff);
    }
    return sum;
}

// One pass can carry again, hence the loop in the body: 0x2fffe gives 0xfffe + 2 = 0x10000, and
// only the second pass gives 1.
static uint16_t fold(uint32_t sum)
{
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)sum;
}

void net_tx_pkt_update_ip_checksums(NetTxPacket *pkt)
{
    g_assert(pkt);
    size_t pl = payload_len(pkt);
    // Both length fields are 16 bits wide, so a larger packet is left alone;
    // net_tx_pkt_send_custom refuses it later.
    if (pl + pkt->l3_len > NET_TX_PKT_MAX_IP) return;
    uint8_t *f = frame(pkt);
    uint8_t gso = pkt->vhdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
    uint32_t sum;
    if ((gso == VIRTIO_NET_HDR_GSO_TCPV4 || gso == VIRTIO_NET_HDR_GSO_UDP) && pkt->l3_proto == ETH_P_IP) {
        uint8_t *ip = f + pkt->l2_len;
        // The length must be written before the header checksum, which covers it.
        net_stw_be(ip + 2, (uint16_t)(pl + pkt->l3_len));
        eth_fix_ip4_checksum(ip, pkt->l3_len);
        sum = pseudo_sum(f, ETH_P_IP, pkt->l2_len, pkt->l4_protocol, (uint32_t)pl);
    } else if (gso == VIRTIO_NET_HDR_GSO_TCPV6) {
        sum = pseudo_sum(f, ETH_P_IPV6, pkt->l2_len, IP_PROTO_TCP, (uint32_t)pl);
    } else {
        return;
    }
    size_t at = header_len(pkt) + pkt->vhdr.csum_offset;
    if (at + 2 <= pkt->len) net_stw_be(f + at, (uint16_t)~fold(sum));
}

// Computes the CRC over all bytes from the SCTP header to the end of the frame. It does not look
// at l4_protocol, so the caller decides that the packet is SCTP.
bool net_tx_pkt_update_sctp_checksum(NetTxPacket *pkt)
{
    g_assert(pkt);
    if (!pkt->l3_len || pkt->len < header_len(pkt) + 12) return false;
    uint8_t *l4 = frame(pkt) + header_len(pkt);
    // The CRC is defined with its own field taken as zero.
    memset(l4 + 8, 0, 4);
    uint32_t crc = crc32c(0xffffffff, l4, (unsigned)payload_len(pkt));
    // Stored with the low byte first, as the receive check reads it.
    l4[8] = (uint8_t)crc;
    l4[9] = (uint8_t)(crc >> 8);
    l4[10] = (uint8_t)(crc >> 16);
    l4[11] = (uint8_t)(crc >> 24);
    return true;
}

EthPacketType net_tx_pkt_get_packet_type(const NetTxPacket *pkt) { return pkt->type; }
size_t net_tx_pkt_get_total_len(const NetTxPacket *pkt) { return pkt->len; }

// Readies the context for the next frame while keeping both buffers and the fragment limit.
void net_tx_pkt_reset(NetTxPacket *pkt)
{
    if (!pkt) return;
    memset(&pkt->vhdr, 0, sizeof(pkt->vhdr));
    pkt->raw_count = 0;
    // Gives back the headroom used by inserted tags.
    pkt->start = kHeadroom;
    pkt->len = 0;
    pkt->l2_len = pkt->l3_len = 0;
    pkt->l4_protocol = 0;
}

// Inserts the L4 checksum at csum_start + csum_offset of f (len bytes)
// over l4_len bytes from csum_start.
static void do_sw_csum(const NetTxPacket *pkt, uint8_t *f, size_t len, size_t l2, uint32_t l4_len)
{
    size_t cs = pkt->vhdr.csum_start, at = cs + pkt->vhdr.csum_offset;
    // The offsets come from the virtio header, so they are checked against this frame before
    // anything is written.
    if (at + 2 > len || cs > len) return;
    l4_len = (uint32_t)std::min<size_t>(l4_len, len - cs);
    net_stw_be(f + at, 0);
    uint32_t sum = pseudo_sum(f, pkt->l3_proto, l2, pkt->l4_protocol, l4_len);
    sum += net_checksum_add((int)l4_len, f + cs);
    uint16_t c = (uint16_t)~fold(sum);
    // A computed 0 goes out as 0xffff, because 0 in a UDP header means no checksum; the two are
    // equal in one's complement.
    net_stw_be(f + at, c ? c : 0xffff);
}

// Cuts the frame by gso_size and passes each piece to cb. The headers are copied to scratch once
// and then adjusted between pieces, so cb must be done with the bytes when it returns.
static bool sw_fragment(NetTxPacket *pkt, NetTxPktSend *cb, void *opaque)
{
    uint8_t *f = frame(pkt);
    size_t hl = header_len(pkt), pl = payload_len(pkt), l2 = pkt->l2_len, l3 = pkt->l3_len;
    VirtioNetHdr seg_hdr = {};
    // The receiver of a piece is told that the checksum is already good, as it is filled in below.
    if (pkt->vhdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) seg_hdr.flags = VIRTIO_NET_HDR_F_DATA_VALID;
    uint8_t gso = pkt->vhdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
    uint8_t *s = pkt->scratch;
    memcpy(s, f, hl);
    uint8_t *ip = s + l2;
    if (gso == VIRTIO_NET_HDR_GSO_TCPV4 || gso == VIRTIO_NET_HDR_GSO_TCPV6) {
        if (pl == 0 || pkt->vhdr.hdr_len < hl) return false;
        size_t th = pkt->vhdr.hdr_len - hl;
        if (pl < th) return false;
        uint8_t *tcp = s + hl;
        memcpy(tcp, f + hl, th);
        // FIN and PSH belong to the end of the data, so they must not appear on the earlier
        // segments; they are cleared from the shared header once.
        tcp[13] &= ~(0x01 | 0x08);  // FIN, PSH
        // pos counts from the start of the TCP header, so the data begins at th.
        size_t pos = th;
        while (pos < pl) {
            size_t slice = std::min<size_t>(pkt->vhdr.gso_size, pl - pos);
            // A gso_size of 0 would never advance pos; leaving here prevents an endless loop.
            if (!slice) break;
            memcpy(tcp + th, f + hl + pos, slice);
            if (gso == VIRTIO_NET_HDR_GSO_TCPV4) {
                // With a 1448-byte slice this is 20 + 20 + 1448 = 1488.
                net_stw_be(ip + 2, (uint16_t)(l3 + th + slice));
                eth_fix_ip4_checksum(ip, l3);
            } else {
                // The fixed 40 bytes are not part of the IPv6 payload length, but extension
                // headers in l3 are.
                net_stw_be(ip + 4, (uint16_t)(l3 + th + slice - 40));
            }
            VirtioNetHdr csum = pkt->vhdr;
            csum.csum_start = (uint16_t)hl;
            csum.csum_offset = 16;
            // do_sw_csum takes its offsets from the context's virtio header, so it gets a shallow
            // copy with the TCP offsets. The copy shares the buffers and must not be
            // uninitialised.
            NetTxPacket tmp = *pkt;
            tmp.vhdr = csum;
            do_sw_csum(&tmp, s, hl + th + slice, l2, (uint32_t)(th + slice));
            cb(opaque, &seg_hdr, s, hl + th + slice);
            // Gives the next segment its own identification; the checksum over it is renewed when
            // that segment is built.
            if (gso == VIRTIO_NET_HDR_GSO_TCPV4) net_stw_be(ip + 4, (uint16_t)(net_be16(ip + 4) + 1));
            net_stl_be(tcp + 4, net_be32(tcp + 4) + (uint32_t)slice);
            // CWR is a one-time signal to the peer, so only the first segment carries it.
            tcp[13] &= ~0x80;  // CWR
            pos += slice;
        }
        return true;
    }
    if (gso == VIRTIO_NET_HDR_GSO_UDP) {
        // IPv4 fragments are described in the IP header itself; IPv6 would need an extra header,
        // which is not built here.
        if (pkt->l3_proto != ETH_P_IP) return false;
        VirtioNetHdr csum = pkt->vhdr;
        csum.csum_start = (uint16_t)hl;
        csum.csum_offset = 6;
        NetTxPacket tmp = *pkt;
        tmp.vhdr = csum;
        // The UDP checksum covers the whole datagram and its header travels only in the first
        // fragment, so it goes into the full frame before the cutting.
        do_sw_csum(&tmp, f, pkt->len, l2, (uint32_t)pl);
        // Fragment offsets count 8-byte units, so 1001 becomes 1000. A size below 8 becomes 0 and
        // the loop ends without sending.
        size_t slice_size = pkt->vhdr.gso_size & ~7u;
        // Keeps the two top bits, don't-fragment among them; more-fragments and the offset are set
        // afresh for each piece.
        uint16_t flags = net_be16(f + l2 + 6) & 0xC000;
        for (size_t off = 0; off < pl;) {
            size_t slice = std::min(slice_size, pl - off);
            if (!slice) break;
            memcpy(s + hl, f + hl + off, slice);
            // The third piece of a datagram cut at 1000 has off 2000, which is stored as 250.
            uint16_t field = (uint16_t)(flags | (off / 8));
            if (off + slice < pl) field |= 0x2000;
            net_stw_be(ip + 6, field);
            net_stw_be(ip + 2, (uint16_t)(l3 + slice));
            eth_fix_ip4_checksum(ip, l3);
            cb(opaque, &seg_hdr, s, hl + slice);
            off += slice;
        }
        return true;
    }
    return false;
}

bool net_tx_pkt_send_custom(NetTxPacket *pkt, bool offload, NetTxPktSend *cb, void *opaque)
{
    g_assert(pkt);
    uint8_t gso = pkt->vhdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
    size_t pl = payload_len(pkt);
    // One IP datagram cannot be longer, and the 16-bit length fields could not describe it.
    if (gso != VIRTIO_NET_HDR_GSO_NONE && pl > NET_TX_PKT_MAX_IP - pkt->l3_len) return false;
    // The frame goes out whole in two cases: the peer does the offloads, or there is nothing to
    // segment.
    if (offload || gso == VIRTIO_NET_HDR_GSO_NONE) {
        uint8_t *f = frame(pkt);
        if (!offload && (pkt->vhdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)) {
            // Cleared because the sum is filled in here; the header handed to cb would otherwise
            // ask for it again.
            pkt->vhdr.flags &= ~VIRTIO_NET_HDR_F_NEEDS_CSUM;
            do_sw_csum(pkt, f, pkt->len, pkt->l2_len, (uint32_t)pl);
        }
        // A zero IPv6 payload length is filled in from the gathered size, extension headers
        // included; a nonzero one is left as the guest wrote it.
        if (pkt->l3_proto == ETH_P_IPV6 && pkt->l3_len >= 40 && net_be16(f + pkt->l2_len + 4) == 0 &&
            pl <= NET_TX_PKT_MAX_IP) {
            net_stw_be(f + pkt->l2_len + 4, (uint16_t)(pkt->l3_len - 40 + pl));
        }
        cb(opaque, &pkt->vhdr, f, pkt->len);
        return true;
    }
    return sw_fragment(pkt, cb, opaque);
}

// Packs the virtio header into the 10 bytes that net_rx_pkt_set_vhdr takes apart, in the same
// order, and sends it ahead of the frame without copying the frame. A peer that expects no such
// header gets the frame alone.
static void net_tx_pkt_sendv(void *opaque, const VirtioNetHdr *vhdr, const uint8_t *f, size_t len)
{
    NetClientState *nc = (NetClientState *)opaque;
    if (nc->peer && yavo_get_vnet_hdr_len(nc->peer)) {
        uint8_t h[VIRTIO_NET_HDR_LEN];
        h[0] = vhdr->flags;
        h[1] = vhdr->gso_type;
        memcpy(h + 2, &vhdr->hdr_len, 2);
        memcpy(h + 4, &vhdr->gso_size, 2);
        memcpy(h + 6, &vhdr->csum_start, 2);
        memcpy(h + 8, &vhdr->csum_offset, 2);
        struct iovec iov[2] = {{h, sizeof(h)}, {(void *)f, len}};
        yavo_sendv_packet(nc, iov, 2);
    } else {
        struct iovec iov = {(void *)f, len};
        yavo_sendv_packet(nc, &iov, 1);
    }
}

// A peer that takes virtio headers can receive the offload request with the whole frame; for
// others the work is done in software first. net_tx_pkt_sendv makes the same test, so header and
// offload go together.
bool net_tx_pkt_send(NetTxPacket *pkt, NetClientState *nc)
{
    bool offload = nc->peer && yavo_get_vnet_hdr_len(nc->peer) != 0;
    return net_tx_pkt_send_custom(pkt, offload, net_tx_pkt_sendv, nc);
}
