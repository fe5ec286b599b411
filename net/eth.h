// Ethernet frame helpers: short-frame padding, VLAN header length, the
// Internet checksum and its pseudo-headers, whole-frame checksum
// recomputation and the two CRC-32 variants used for multicast hashing.
// Every reader checks the bytes it has; none reads outside the frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_RARP 0x8035
#define ETH_P_IPV6 0x86dd
#define ETH_P_VLAN 0x8100
#define ETH_P_DVLAN 0x88a8
#define IP_PROTO_TCP 6
#define IP_PROTO_UDP 17

#define CSUM_IP 0x01
#define CSUM_TCP 0x02
#define CSUM_UDP 0x04
#define CSUM_ALL (CSUM_IP | CSUM_TCP | CSUM_UDP)

static inline uint16_t net_be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static inline uint32_t net_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline void net_stw_be(uint8_t *p, uint16_t v) { p[0] = v >> 8; p[1] = (uint8_t)v; }
static inline void net_stl_be(uint8_t *p, uint32_t v)
{
    p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = (uint8_t)v;
}

// The L2 header length of a frame of len bytes: 14, 18 (one VLAN tag) or
// 22 (stacked tags); no more than len.
size_t eth_get_l2_hdr_length(const uint8_t *frame, size_t len);
// Copies a frame under 60 bytes into out (at least 60 bytes), zero-filled
// to 60; false (nothing written) for a frame of 60 bytes or more.
bool eth_pad_short_frame(uint8_t *out, size_t *out_len, const void *frame, size_t size);
// Inserts a VLAN header behind the 14-byte header of hdr (size grows by 4).
void eth_setup_vlan_headers(uint8_t *hdr, size_t *size, uint16_t tci, uint16_t vlan_type);
void eth_fix_ip4_checksum(uint8_t *ip_hdr, size_t hdr_len);
uint32_t eth_calc_ip4_pseudo_hdr_csum(const uint8_t *ip_hdr, uint16_t l4_len, uint32_t *cso);

uint32_t net_checksum_add_cont(int len, const uint8_t *buf, int seq);
static inline uint32_t net_checksum_add(int len, const uint8_t *buf) { return net_checksum_add_cont(len, buf, 0); }
uint16_t net_checksum_finish(uint32_t sum);
uint16_t net_checksum_tcpudp(uint16_t length, uint16_t proto, const uint8_t *addrs, const uint8_t *buf);
struct iovec;
uint32_t net_checksum_add_iov(const struct iovec *iov, unsigned iov_cnt, uint32_t iov_off, uint32_t size,
                              uint32_t csum_offset);
void net_checksum_calculate(uint8_t *frame, int length, int flags);

uint32_t net_crc32(const uint8_t *p, int len);
uint32_t net_crc32_le(const uint8_t *p, int len);
