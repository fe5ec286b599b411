// Ethernet frame, checksum and CRC helpers.
#include "net/eth.h"

#include <assert.h>
#include <string.h>
#include <sys/uio.h>

size_t eth_get_l2_hdr_length(const uint8_t *frame, size_t len)
{
    if (len < ETH_HLEN) {
        return len;
    }
    uint16_t type = net_be16(frame + 12);
    size_t hlen = ETH_HLEN;
    if (type == ETH_P_VLAN) {
        hlen = 18;
    } else if (type == ETH_P_DVLAN) {
        hlen = (len >= 18 && net_be16(frame + 16) == ETH_P_VLAN) ? 22 : 18;
    }
    return hlen < len ? hlen : len;
}

bool eth_pad_short_frame(uint8_t *out, size_t *out_len, const void *frame, size_t size)
{
    assert(*out_len >= 60);
    if (size >= 60) {
        return false;
    }
    memcpy(out, frame, size);
    memset(out + size, 0, 60 - size);
    *out_len = 60;
    return true;
}

void eth_setup_vlan_headers(uint8_t *hdr, size_t *size, uint16_t tci, uint16_t vlan_type)
{
    memmove(hdr + 18, hdr + 14, *size - 14);
    uint16_t old_type = net_be16(hdr + 12);
    net_stw_be(hdr + 12, vlan_type);
    net_stw_be(hdr + 14, tci);
    net_stw_be(hdr + 16, old_type);
    *size += 4;
}

uint32_t net_checksum_add_cont(int len, const uint8_t *buf, int seq)
{
    uint32_t sum1 = 0, sum2 = 0;
    int i = 0;
    for (; i + 1 < len; i += 2) {
        sum1 += buf[i];
        sum2 += buf[i + 1];
    }
    if (i < len) {
        sum1 += buf[i];
    }
    uint32_t sum = (sum1 << 8) + sum2;
    if (seq & 1) {
        sum = (sum2 << 8) + sum1;
    }
    return sum;
}

uint16_t net_checksum_finish(uint32_t sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

uint16_t net_checksum_tcpudp(uint16_t length, uint16_t proto, const uint8_t *addrs, const uint8_t *buf)
{
    uint32_t sum = net_checksum_add(length, buf);
    sum += net_checksum_add(8, addrs);
    sum += proto + length;
    return net_checksum_finish(sum);
}

uint32_t net_checksum_add_iov(const struct iovec *iov, unsigned iov_cnt, uint32_t iov_off, uint32_t size,
                              uint32_t csum_offset)
{
    uint32_t res = 0;
    for (unsigned i = 0; i < iov_cnt && size; i++) {
        size_t len = iov[i].iov_len;
        if (iov_off >= len) {
            iov_off -= len;
            continue;
        }
        size_t n = len - iov_off;
        if (n > size) {
            n = size;
        }
        res += net_checksum_add_cont((int)n, (const uint8_t *)iov[i].iov_base + iov_off, (int)csum_offset);
        csum_offset += n;
        size -= n;
        iov_off = 0;
    }
    return res;
}

void eth_fix_ip4_checksum(uint8_t *ip_hdr, size_t hdr_len)
{
    ip_hdr[10] = ip_hdr[11] = 0;
    net_stw_be(ip_hdr + 10, net_checksum_finish(net_checksum_add((int)hdr_len, ip_hdr)));
}

uint32_t eth_calc_ip4_pseudo_hdr_csum(const uint8_t *ip_hdr, uint16_t l4_len, uint32_t *cso)
{
    uint8_t ph[12];
    memcpy(ph, ip_hdr + 12, 8);
    ph[8] = 0;
    ph[9] = ip_hdr[9];
    net_stw_be(ph + 10, l4_len);
    *cso = sizeof(ph);
    return net_checksum_add(sizeof(ph), ph);
}

void net_checksum_calculate(uint8_t *frame, int length, int flags)
{
    if (length < ETH_HLEN) {
        return;
    }
    size_t l2 = eth_get_l2_hdr_length(frame, (size_t)length);
    if ((size_t)length < l2 + 20) {
        return;
    }
    uint8_t *ip = frame + l2;
    if ((ip[0] >> 4) != 4) {
        return;
    }
    int ihl = (ip[0] & 0xf) * 4;
    int avail = length - (int)l2;
    if (ihl < 20 || ihl > avail) {
        return;
    }
    if (flags & CSUM_IP) {
        eth_fix_ip4_checksum(ip, ihl);
    }
    uint16_t frag = net_be16(ip + 6);
    if (frag & 0x3fff) {
        return;  // more fragments, or an offset
    }
    int total = net_be16(ip + 2);
    if (total > avail || total < ihl) {
        return;
    }
    int l4_len = total - ihl;
    uint8_t *l4 = ip + ihl;
    int off;
    if (ip[9] == IP_PROTO_TCP && (flags & CSUM_TCP) && l4_len >= 20) {
        off = 16;
    } else if (ip[9] == IP_PROTO_UDP && (flags & CSUM_UDP) && l4_len >= 8) {
        off = 6;
    } else {
        return;
    }
    l4[off] = l4[off + 1] = 0;
    net_stw_be(l4 + off, net_checksum_tcpudp((uint16_t)l4_len, ip[9], ip + 12, l4));
}

uint32_t net_crc32(const uint8_t *p, int len)
{
    uint32_t crc = 0xffffffff;
    for (int i = 0; i < len; i++) {
        uint8_t b = p[i];
        for (int j = 0; j < 8; j++) {
            uint32_t carry = ((crc & 0x80000000u) ? 1 : 0) ^ (b & 1);
            crc <<= 1;
            b >>= 1;
            if (carry) {
                crc ^= 0x04c11db7;
            }
        }
    }
    return crc;
}

uint32_t net_crc32_le(const uint8_t *p, int len)
{
    uint32_t crc = 0xffffffff;
    for (int i = 0; i < len; i++) {
        crc ^= p[i];
        for (int j = 0; j < 8; j++) {
            crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320 : 0);
        }
    }
    return crc;
}
