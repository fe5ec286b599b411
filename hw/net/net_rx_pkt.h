// The receive packet parser of the offloading Intel models: a frame from
// the peer is attached (optionally without its outer VLAN tag) and
// analysed once: IPv4 or IPv6, the L4 protocol and the header offsets.
// The model then asks for RSS hashes, checksum verdicts and checksum
// repair, and copies the frame into guest buffers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hw/net/e1000x_common.h"
#include "hw/net/net_tx_pkt.h"

typedef enum EthL4HdrProto {
    ETH_L4_HDR_PROTO_INVALID = 0,
    ETH_L4_HDR_PROTO_TCP = 1,
    ETH_L4_HDR_PROTO_UDP = 2,
    ETH_L4_HDR_PROTO_SCTP = 3,
} EthL4HdrProto;

typedef enum NetRxPktRssType {
    NET_RX_RSS_IPV4 = 0,
    NET_RX_RSS_IPV4_TCP = 1,
    NET_RX_RSS_IPV6_TCP = 2,
    NET_RX_RSS_IPV6 = 3,
    NET_RX_RSS_IPV6_EX = 4,
    NET_RX_RSS_IPV6_TCP_EX = 5,
    NET_RX_RSS_IPV4_UDP = 6,
    NET_RX_RSS_IPV6_UDP = 7,
    NET_RX_RSS_IPV6_UDP_EX = 8,
} NetRxPktRssType;

typedef struct NetRxPacket NetRxPacket;

void net_rx_pkt_init(NetRxPacket **pkt);
void net_rx_pkt_uninit(NetRxPacket *pkt);
// Attaches a frame of len bytes (at most the net layer's frame size; more
// is cut). With strip set, an outer tag whose EtherType is vlan_ethtype is
// removed and kept.
void net_rx_pkt_attach(NetRxPacket *pkt, const uint8_t *frame, size_t len, bool strip, uint16_t vlan_ethtype);
const uint8_t *net_rx_pkt_get_data(const NetRxPacket *pkt);
size_t net_rx_pkt_get_total_len(const NetRxPacket *pkt);
void net_rx_pkt_set_packet_type(NetRxPacket *pkt, EthPacketType type);
EthPacketType net_rx_pkt_get_packet_type(const NetRxPacket *pkt);
uint16_t net_rx_pkt_get_vlan_tag(const NetRxPacket *pkt);
bool net_rx_pkt_is_vlan_stripped(const NetRxPacket *pkt);
void net_rx_pkt_get_protocols(const NetRxPacket *pkt, bool *hasip4, bool *hasip6, EthL4HdrProto *l4);
size_t net_rx_pkt_get_l4_hdr_offset(const NetRxPacket *pkt);
size_t net_rx_pkt_get_l5_hdr_offset(const NetRxPacket *pkt);
bool net_rx_pkt_is_ip4_fragment(const NetRxPacket *pkt);
bool net_rx_pkt_has_ip6_ext(const NetRxPacket *pkt);
uint16_t net_rx_pkt_get_ip_id(const NetRxPacket *pkt);
bool net_rx_pkt_is_tcp_ack(const NetRxPacket *pkt);
bool net_rx_pkt_has_tcp_data(const NetRxPacket *pkt);
VirtioNetHdr *net_rx_pkt_get_vhdr(NetRxPacket *pkt);
void net_rx_pkt_set_vhdr(NetRxPacket *pkt, const uint8_t *hdr);  // 10 bytes as they travel
void net_rx_pkt_unset_vhdr(NetRxPacket *pkt);
// The Toeplitz hash of the type's input with a 40-byte key. The caller
// checks that the frame has the layers the type names.
uint32_t net_rx_pkt_calc_rss_hash(NetRxPacket *pkt, NetRxPktRssType type, const uint8_t *key);
// False when there is no verdict; else *valid tells.
bool net_rx_pkt_validate_l3_csum(NetRxPacket *pkt, bool *valid);
bool net_rx_pkt_validate_l4_csum(NetRxPacket *pkt, bool *valid);
bool net_rx_pkt_fix_l4_csum(NetRxPacket *pkt);
// The Toeplitz hash itself (exposed for tests).
uint32_t net_toeplitz_hash(const uint8_t *input, size_t len, const uint8_t *key);
