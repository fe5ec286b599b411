// The transmit packet builder of the offloading Intel models: the guest
// buffers of one frame are gathered, the L2/L3 headers parsed, a VLAN tag
// inserted, and the frame sent with the requested offloads. A peer that
// takes virtio network headers gets the offloads described in the header;
// for any other peer the builder inserts checksums and cuts TCP segments
// and UDP fragments itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hw/net/e1000x_common.h"

typedef struct PCIDevice PCIDevice;
typedef struct NetClientState NetClientState;

// struct virtio_net_hdr, host byte order.
typedef struct VirtioNetHdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
} VirtioNetHdr;

#define VIRTIO_NET_HDR_LEN 10
#define VIRTIO_NET_HDR_F_NEEDS_CSUM 1
#define VIRTIO_NET_HDR_F_DATA_VALID 2
#define VIRTIO_NET_HDR_GSO_NONE 0
#define VIRTIO_NET_HDR_GSO_TCPV4 1
#define VIRTIO_NET_HDR_GSO_UDP 3
#define VIRTIO_NET_HDR_GSO_TCPV6 4
#define VIRTIO_NET_HDR_GSO_ECN 0x80

// The largest IP datagram the builder handles.
#define NET_TX_PKT_MAX_IP 65535

typedef struct NetTxPacket NetTxPacket;

// Receives each finished frame (or segment): the virtio header and the
// frame from its L2 header.
typedef void NetTxPktSend(void *opaque, const VirtioNetHdr *vhdr, const uint8_t *frame, size_t len);

void net_tx_pkt_init(NetTxPacket **pkt, uint32_t max_frags);
void net_tx_pkt_uninit(NetTxPacket *pkt);
// Appends len bytes; false (nothing added) when the fragment count or the
// frame size limit would be passed.
bool net_tx_pkt_add_raw_fragment(NetTxPacket *pkt, const uint8_t *base, size_t len);
// The same from guest memory by the device's bus-master DMA; false when
// the range is not all guest RAM.
bool net_tx_pkt_add_raw_fragment_pci(NetTxPacket *pkt, PCIDevice *dev, uint64_t pa, size_t len);
bool net_tx_pkt_has_fragments(const NetTxPacket *pkt);
bool net_tx_pkt_parse(NetTxPacket *pkt);
VirtioNetHdr *net_tx_pkt_get_vhdr(NetTxPacket *pkt);
bool net_tx_pkt_build_vheader(NetTxPacket *pkt, bool tso_enable, bool csum_enable, uint32_t gso_size);
void net_tx_pkt_setup_vlan_header_ex(NetTxPacket *pkt, uint16_t vlan, uint16_t vlan_ethtype);
void net_tx_pkt_update_ip_hdr_checksum(NetTxPacket *pkt);
void net_tx_pkt_update_ip_checksums(NetTxPacket *pkt);
// Stores the CRC-32C of the SCTP packet in its common header; false when
// the frame has no IP layer or is too short for the header.
bool net_tx_pkt_update_sctp_checksum(NetTxPacket *pkt);
EthPacketType net_tx_pkt_get_packet_type(const NetTxPacket *pkt);
size_t net_tx_pkt_get_total_len(const NetTxPacket *pkt);
void net_tx_pkt_reset(NetTxPacket *pkt);
// Sends to the client's peer: with the virtio header when the peer takes
// one, else with the offloads done here.
bool net_tx_pkt_send(NetTxPacket *pkt, NetClientState *nc);
bool net_tx_pkt_send_custom(NetTxPacket *pkt, bool offload, NetTxPktSend *cb, void *opaque);

// IPv6 header walk shared with the receive parser: from the fixed header
// at ip6 (avail bytes), the L4 protocol, the full header length with
// extension headers and whether there were any. False when malformed.
bool eth_parse_ipv6_hdr(const uint8_t *ip6, size_t avail, uint8_t *l4proto, size_t *full_len, bool *has_ext,
                        bool *is_fragment);
