// Intel gigabit helpers over the MAC and PHY register files.
#include "hw/net/e1000x_common.h"

#include <string.h>

#include "hw/net/net_rx_pkt.h"
#include "hw/net/net_tx_pkt.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "net/net.h"
#include "util/timer.h"

// Bus mastering counts beside link and RCTL.EN because received frames reach guest memory by DMA;
// e1000x_hw_rx_enabled leaves that PCI test out.
bool e1000x_rx_ready(PCIDevice *d, const uint32_t *mac)
{
    bool link_up = mac[E1000_REG(E1000_STATUS)] & E1000_STATUS_LU;
    bool rx_enabled = mac[E1000_REG(E1000_RCTL)] & E1000_RCTL_EN;
    bool pci_master = d->config[PCI_COMMAND] & PCI_COMMAND_MASTER;
    return link_up && rx_enabled && pci_master;
}

bool e1000x_hw_rx_enabled(const uint32_t *mac)
{
    if (!(mac[E1000_REG(E1000_STATUS)] & E1000_STATUS_LU)) {
        return false;
    }
    return mac[E1000_REG(E1000_RCTL)] & E1000_RCTL_EN;
}

// Reads the EtherType big-endian at bytes 12-13, so buf must hold at least 14 bytes. vet is in
// host order: bytes 81 00 match 0x8100.
bool e1000x_is_vlan_packet(const uint8_t *buf, uint16_t vet)
{
    return (uint16_t)(buf[12] << 8 | buf[13]) == vet;
}

// Passes every tag while VFE is clear. vlan_hdr must point at the tag's own type field, since the
// VLAN id is taken from the two bytes after it.
bool e1000x_rx_vlan_filter(const uint32_t *mac, const uint8_t *vlan_hdr)
{
    if (!(mac[E1000_REG(E1000_RCTL)] & E1000_RCTL_VFE)) {
        return true;
    }
    uint16_t vid = (uint16_t)((vlan_hdr[2] << 8 | vlan_hdr[3]) & 0xfff);
    // The upper 7 bits of the id pick one of 128 words and the low 5 bits a bit in it: id 100 is
    // word 3, bit 4.
    uint32_t vfta = mac[E1000_REG(E1000_VFTA) + ((vid >> 5) & 0x7f)];
    return vfta & (1u << (vid & 0x1f));
}

// Returns true if the frame is accepted. The accept-all bits are tried first, then the exact
// addresses, then the multicast hash table. A broadcast or multicast frame whose accept-all bit is
// clear is not rejected at once: it can still match one of the later steps.
bool e1000x_rx_group_filter(const uint32_t *mac, const uint8_t *buf)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const int mta_shift[] = {4, 3, 2, 0};
    uint32_t rctl = mac[E1000_REG(E1000_RCTL)];
    bool is_bcast = !memcmp(buf, bcast, 6);
    if (is_bcast) {
        if (rctl & E1000_RCTL_BAM) return true;
    } else if (buf[0] & 1) {
        if (rctl & E1000_RCTL_MPE) return true;
    } else if (rctl & E1000_RCTL_UPE) {
        return true;
    }
    for (int i = 0; i < 16; i++) {
        const uint32_t *rp = mac + E1000_REG(E1000_RA) + 2 * i;
        // An entry without AV is skipped whatever address it holds, so a zeroed slot does not
        // match an all-zero destination.
        if (!(rp[1] & E1000_RAH_AV)) {
            continue;
        }
        // The low register holds the first four address bytes, lowest first: 52:54:00:12:34:99 is
        // stored as 0x12005452 and 0x9934.
        uint8_t ra[6] = {(uint8_t)rp[0], (uint8_t)(rp[0] >> 8), (uint8_t)(rp[0] >> 16), (uint8_t)(rp[0] >> 24),
                         (uint8_t)rp[1], (uint8_t)(rp[1] >> 8)};
        if (!memcmp(buf, ra, 6)) {
            return true;
        }
    }
    uint32_t f = mta_shift[(rctl >> E1000_RCTL_MO_SHIFT) & 3];
    // The hash is 12 bits of the last two address bytes, at an offset chosen by RCTL. With shift
    // 4, an address ending in 34:99 gives 0x9934 >> 4 = 0x993, which is word 76, bit 19 of the
    // table. The mask keeps the word index below 128.
    f = (((uint32_t)buf[5] << 8) | buf[4]) >> f;
    f &= 0xfff;
    return mac[E1000_REG(E1000_MTA) + (f >> 5)] & (1u << (f & 0x1f));
}

// The counter sticks at 0xffffffff instead of wrapping to 0.
void e1000x_inc_reg_if_not_full(uint32_t *mac, int index)
{
    if (mac[index] != 0xffffffff) {
        mac[index]++;
    }
}

// Treats index and index + 1 as the low and high halves of one 64-bit counter. size must not be
// negative, as the cast to 64 bits would turn it into a huge amount.
void e1000x_grow_8reg_if_not_full(uint32_t *mac, int index, int size)
{
    uint64_t sum = mac[index] | (uint64_t)mac[index + 1] << 32;
    // An unsigned sum smaller than its operand has wrapped, so the counter is pinned at all ones.
    if (sum + (uint64_t)size < sum) {
        sum = ~0ull;
    } else {
        sum += (uint64_t)size;
    }
    mac[index] = (uint32_t)sum;
    mac[index + 1] = (uint32_t)(sum >> 32);
}

// Counts the frame in ROC when it returns true, so call it once per frame. With SBP set nothing is
// rejected or counted.
bool e1000x_is_oversized(uint32_t *mac, size_t size)
{
    uint32_t rctl = mac[E1000_REG(E1000_RCTL)];
    if (rctl & E1000_RCTL_SBP) {
        return false;
    }
    // 1518 bytes always pass, 1519 to 16380 need LPE, and 16381 or more are refused even with it.
    if (size > 16380 || (size > 1518 && !(rctl & E1000_RCTL_LPE))) {
        e1000x_inc_reg_if_not_full(mac, E1000_REG(E1000_ROC));
        return true;
    }
    return false;
}

// Takes the link down in both the MAC and the PHY, which also makes e1000x_rx_ready false, and
// arms the timer 500 ms ahead in virtual time. e1000x_update_regs_on_autoneg_done sets the same
// bits again.
void e1000x_restart_autoneg(uint32_t *mac, uint16_t *phy, YAVOTimer *timer)
{
    mac[E1000_REG(E1000_STATUS)] &= ~E1000_STATUS_LU;
    phy[MII_BMSR] &= ~(MII_BMSR_LINK_ST | MII_BMSR_AN_COMP);
    phy[MII_ANLPAR] &= ~MII_ANLPAR_ACK;
    timer_mod(timer, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL) + 500);
}

void e1000x_update_regs_on_autoneg_done(uint32_t *mac, uint16_t *phy)
{
    mac[E1000_REG(E1000_STATUS)] |= E1000_STATUS_LU;
    phy[MII_BMSR] |= MII_BMSR_LINK_ST | MII_BMSR_AN_COMP;
    phy[MII_ANLPAR] |= MII_ANLPAR_ACK;
}

void e1000x_reset_mac_addr(NICState *nic, uint32_t *mac, const uint8_t *addr)
{
    mac[E1000_REG(E1000_RA)] = (uint32_t)addr[0] | addr[1] << 8 | addr[2] << 16 | (uint32_t)addr[3] << 24;
    // AV must be set along with the last two bytes, or e1000x_rx_group_filter would ignore the
    // address.
    mac[E1000_REG(E1000_RA) + 1] = E1000_RAH_AV | addr[4] | addr[5] << 8;
    yavo_format_nic_info_str(yavo_get_queue(nic), (uint8_t *)addr);
}

// templ_size is in bytes, as memcpy takes it, and must fit the eeprom buffer. The buffer needs 64
// words, because word 63 is written.
void e1000x_core_prepare_eeprom(uint16_t *eeprom, const uint16_t *templ, uint32_t templ_size, uint16_t dev_id,
                                const uint8_t *macaddr)
{
    memcpy(eeprom, templ, templ_size);
    for (int i = 0; i < 3; i++) {
        // Each word holds two address bytes, the first in the low half: 52:54 becomes 0x5452.
        eeprom[i] = (uint16_t)(macaddr[2 * i] | macaddr[2 * i + 1] << 8);
    }
    eeprom[11] = eeprom[13] = dev_id;
    uint16_t checksum = 0;
    // The sum must come after the MAC and device id are in place, since it covers them.
    for (int i = 0; i < 63; i++) {
        checksum = (uint16_t)(checksum + eeprom[i]);
    }
    // Word 63 brings the 16-bit sum of all 64 words to E1000_EEPROM_SUM. If the others add up to
    // 0xC000, it is 0xBABA - 0xC000 = 0xFABA modulo 65536.
    eeprom[63] = (uint16_t)(E1000_EEPROM_SUM - checksum);
}

uint32_t e1000x_rxbufsize(uint32_t rctl)
{
    // Only the size field and BSEX take part. BSEX makes the three nonzero size codes 16 times
    // larger, 1024 becoming 16384; size code 0 gives 2048 with or without it.
    rctl &= E1000_RCTL_BSEX | 0x00030000;
    switch (rctl) {
    case E1000_RCTL_BSEX | 0x00010000: return 16384;
    case E1000_RCTL_BSEX | 0x00020000: return 8192;
    case E1000_RCTL_BSEX | 0x00030000: return 4096;
    case 0x00010000: return 1024;
    case 0x00020000: return 512;
    case 0x00030000: return 256;
    default: return 2048;
    }
}

// size_regs lists six register indexes from the smallest bin to the largest. Exactly 64 bytes go
// to the first, 65 to 127 to the second, and 1024 or more to the last. A size below 64 is counted
// in no bin.
void e1000x_increase_size_stats(uint32_t *mac, const int *size_regs, int size)
{
    if (size > 1023) {
        e1000x_inc_reg_if_not_full(mac, size_regs[5]);
    } else if (size > 511) {
        e1000x_inc_reg_if_not_full(mac, size_regs[4]);
    } else if (size > 255) {
        e1000x_inc_reg_if_not_full(mac, size_regs[3]);
    } else if (size > 127) {
        e1000x_inc_reg_if_not_full(mac, size_regs[2]);
    } else if (size > 64) {
        e1000x_inc_reg_if_not_full(mac, size_regs[1]);
    } else if (size == 64) {
        e1000x_inc_reg_if_not_full(mac, size_regs[0]);
    }
}

// data_fcs_size only picks the size bin. The octet counters use data_size plus 4 for the FCS, so
// data_size must not include it: a 60-byte frame adds 64. Unicast frames have no counter of their
// own here.
void e1000x_update_rx_total_stats(uint32_t *mac, EthPacketType type, size_t data_size, size_t data_fcs_size)
{
    static const int prc_regs[6] = {E1000_REG(E1000_PRC64),  E1000_REG(E1000_PRC127),  E1000_REG(E1000_PRC255),
                                    E1000_REG(E1000_PRC511), E1000_REG(E1000_PRC1023), E1000_REG(E1000_PRC1522)};
    e1000x_increase_size_stats(mac, prc_regs, (int)data_fcs_size);
    e1000x_inc_reg_if_not_full(mac, E1000_REG(E1000_TPR));
    e1000x_inc_reg_if_not_full(mac, E1000_REG(E1000_GPRC));
    e1000x_grow_8reg_if_not_full(mac, E1000_REG(E1000_TORL), (int)data_size + 4);
    e1000x_grow_8reg_if_not_full(mac, E1000_REG(E1000_GORCL), (int)data_size + 4);
    if (type == ETH_PKT_BCAST) {
        e1000x_inc_reg_if_not_full(mac, E1000_REG(E1000_BPRC));
    } else if (type == ETH_PKT_MCAST) {
        e1000x_inc_reg_if_not_full(mac, E1000_REG(E1000_MPRC));
    }
}

void e1000x_read_tx_ctx_descr(const uint8_t *d, TxContextProps *props)
{
    // This little-endian word packs the payload length in bits 0-19 and the flags for TCP, IP and
    // segmentation in bits 24, 25 and 26. A TSO context for 2896 payload bytes therefore carries
    // 2896 in its low bits.
    uint32_t op = ldl_le(d + 8);
    props->ipcss = d[0];
    props->ipcso = d[1];
    props->ipcse = lduw_le(d + 2);
    props->tucss = d[4];
    props->tucso = d[5];
    props->tucse = lduw_le(d + 6);
    props->paylen = op & 0xfffff;
    props->hdr_len = d[13];
    props->mss = lduw_le(d + 14);
    props->ip = (op >> 25) & 1;
    props->tcp = (op >> 24) & 1;
    props->tse = (op >> 26) & 1;
}

EthPacketType get_eth_packet_type(const uint8_t *dest)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Broadcast must be tested first, because its first byte also has the multicast bit set.
    if (!memcmp(dest, bcast, 6)) return ETH_PKT_BCAST;
    if (dest[0] & 1) return ETH_PKT_MCAST;
    return ETH_PKT_UCAST;
}

// Adds bits derived from CTRL and CTRL_EXT to the stored STATUS and returns the result; the
// register itself is not changed.
uint32_t e1000x_read_status(const uint32_t *mac)
{
    uint32_t v = mac[E1000_REG(E1000_STATUS)], ctrl = mac[E1000_REG(E1000_CTRL)];
    if (!(ctrl & 4)) v |= 1u << 19;
    // With CTRL bit 12 set the duplex bit follows CTRL bit 0; otherwise full duplex is reported.
    if (ctrl & (1u << 12)) v |= ctrl & 1;
    else v |= 1;
    // A forced speed comes from CTRL bits 8-9: 1 sets bit 6, 2 or 3 set bit 7, and 0 sets neither.
    // Without forcing, bit 7 reports 1000 Mb/s.
    if ((ctrl & (1u << 11)) || (mac[E1000_REG(E1000_CTRL_EXT)] & (1u << 15))) {
        uint32_t sp = (ctrl >> 8) & 3;
        if (sp == 1) v |= 1u << 6;
        else if (sp >= 2) v |= 1u << 7;
    } else {
        v |= 1u << 7;
    }
    return v;
}

// Read of a statistics register with its clear-on-read effect; the value returned is the one from
// before clearing.
uint32_t e1000x_read_stat(uint32_t *mac, int index)
{
    uint32_t off = (uint32_t)index << 2, v = mac[index];
    // Reading the high half of a 64-bit counter clears both halves, so the low half has to be read
    // first. Reading TOTH and then TOTL gives 0 for TOTL.
    if (off == E1000_GORCH || off == E1000_GOTCH || off == E1000_TORH || off == E1000_TOTH) {
        mac[index] = mac[index - 1] = 0;
    } else if ((off >= E1000_PRC64 && off <= E1000_GPTC) || (off >= E1000_TPR && off <= E1000_TSCTC) ||
               off == E1000_RUC || off == E1000_ROC || off == E1000_IAC) {
        mac[index] = 0;
    }
    return v;
}

// size goes unchanged into both the bins and the octet counters; unlike on receive, nothing is
// added for the FCS.
void e1000x_update_tx_stats(uint32_t *mac, EthPacketType type, int size)
{
    static const int ptc[6] = {E1000_REG(E1000_PTC64), E1000_REG(E1000_PTC127), E1000_REG(E1000_PTC255),
                               E1000_REG(E1000_PTC511), E1000_REG(E1000_PTC1023), E1000_REG(E1000_PTC1522)};
    e1000x_increase_size_stats(mac, ptc, size);
    e1000x_inc_reg_if_not_full(mac, E1000_REG(E1000_TPT));
    e1000x_grow_8reg_if_not_full(mac, E1000_REG(E1000_TOTL), size);
    if (type == ETH_PKT_BCAST) e1000x_inc_reg_if_not_full(mac, E1000_REG(E1000_BPTC));
    else if (type == ETH_PKT_MCAST) e1000x_inc_reg_if_not_full(mac, E1000_REG(E1000_MPTC));
    e1000x_inc_reg_if_not_full(mac, E1000_REG(E1000_GPTC));
    e1000x_grow_8reg_if_not_full(mac, E1000_REG(E1000_GOTCL), size);
}

// Returns buf itself from 60 bytes up. A shorter frame is copied into min_buf, which must hold 60
// bytes, and *size becomes 60. The caller must go on with the returned pointer: a 42-byte frame
// ends in 18 zero bytes there.
const uint8_t *e1000x_pad_short_frame(uint32_t *mac, const uint8_t *buf, size_t *size, uint8_t *min_buf)
{
    if (*size >= 60) return buf;
    memset(min_buf, 0, 60);
    memcpy(min_buf, buf, *size);
    *size = 60;
    e1000x_inc_reg_if_not_full(mac, E1000_REG(E1000_RUC));
    return min_buf;
}

uint32_t e1000x_rx_csum_status(const uint32_t *mac, NetRxPacket *pkt)
{
    uint32_t rxcsum = mac[E1000_REG(E1000_RXCSUM)], status = 0;
    bool ip4, ip6, valid;
    EthL4HdrProto l4;
    net_rx_pkt_get_protocols(pkt, &ip4, &ip6, &l4);
    bool l4x = l4 == ETH_L4_HDR_PROTO_TCP || l4 == ETH_L4_HDR_PROTO_UDP;
    uint32_t l4bits = E1000_RXD_TCPCS | (l4 == ETH_L4_HDR_PROTO_UDP ? (uint32_t)E1000_RXD_UDPCS : 0u);
    // These flags mean the checksum was already verified or is still to be filled in, so the
    // packet is reported good without computing anything.
    if (net_rx_pkt_get_vhdr(pkt)->flags & (VIRTIO_NET_HDR_F_DATA_VALID | VIRTIO_NET_HDR_F_NEEDS_CSUM)) {
        if (ip4 && (rxcsum & E1000_RXCSUM_IPOFLD)) status |= E1000_RXD_IPCS;
        if ((rxcsum & E1000_RXCSUM_TUOFLD) && l4x) status |= l4bits;
        return status;
    }
    // valid is used only if the validation returns true. When it returns false, neither the
    // checked bit nor the error bit is set.
    if ((rxcsum & E1000_RXCSUM_IPOFLD) && net_rx_pkt_validate_l3_csum(pkt, &valid)) {
        status |= E1000_RXD_IPCS | (valid ? 0u : (uint32_t)E1000_RXD_IPE);
    }
    // UDP reports TCPCS and UDPCS together, and a bad checksum sets TCPE for both protocols.
    if ((rxcsum & E1000_RXCSUM_TUOFLD) && l4x && net_rx_pkt_validate_l4_csum(pkt, &valid)) {
        status |= l4bits | (valid ? 0u : (uint32_t)E1000_RXD_TCPE);
    }
    return status;
}

void e1000x_rxcsum_written(NICState *nic, bool has_vnet, uint32_t rxcsum)
{
    if (!has_vnet) return;
    // The struct starts zeroed, so the peer is asked for checksum offload at most and every other
    // offload is passed as off.
    NetOffloads o = {};
    o.csum = rxcsum & E1000_RXCSUM_TUOFLD;
    yavo_set_offload(yavo_get_queue(nic)->peer, &o);
}

// Rebuilds the address from both registers, so the new value must already be stored in mac when
// this is called.
void e1000x_rah0_written(NICState *nic, const uint32_t *mac)
{
    uint32_t lo = mac[E1000_REG(E1000_RA)], hi = mac[E1000_REG(E1000_RA) + 1];
    uint8_t a[6] = {(uint8_t)lo, (uint8_t)(lo >> 8), (uint8_t)(lo >> 16), (uint8_t)(lo >> 24), (uint8_t)hi,
                    (uint8_t)(hi >> 8)};
    yavo_format_nic_info_str(yavo_get_queue(nic), a);
}

void e1000x_pci_nic_exit(PCIDevice *d, NICState *nic, MemoryRegion *msix_bar)
{
    yavo_del_nic(nic);
    if (msix_present(d)) {
        msix_unuse_all_vectors(d);
        // The same region is passed for both the table and the pending bits.
        msix_uninit(d, msix_bar, msix_bar);
    }
    msi_uninit(d);
}

// ns x INCVALUE / divisor with a 128-bit product, truncated to 64 bits.
static uint64_t scaled_ns(uint64_t ns, uint32_t timinca, uint32_t extra_div)
{
    // TIMINCA holds the increment in its low 24 bits and the period in the top 8. A period of 0
    // counts as 1 to avoid dividing by zero.
    uint32_t incvalue = timinca & 0xFFFFFF, incperiod = timinca >> 24;
    if (!incperiod) incperiod = 1;
    return (uint64_t)((unsigned __int128)ns * incvalue / ((unsigned __int128)incperiod * extra_div));
}

// lo and hi are register indexes that receive the clock's two halves. With an increment of 16, a
// period of 1 and timadj 0, 1000 ns read as 1000 * 16 / 16 = 1000.
void e1000x_timestamp(uint32_t *mac, int64_t timadj, int lo, int hi)
{
    uint64_t ns = (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    uint64_t t = (uint64_t)timadj + scaled_ns(ns, mac[E1000_REG(E1000_TIMINCA)], 16);
    mac[lo] = (uint32_t)t;
    mac[hi] = (uint32_t)(t >> 32);
}

void e1000x_set_timinca(uint32_t *mac, int64_t *timadj, uint32_t val)
{
    // One time sample serves both rates, and the old rate is saved before being overwritten. At
    // 1000 ns, going from increment 16 to 32 with period 1 gives before 1000 and after 2000, so
    // timadj drops by 1000 and the clock still reads 1000.
    uint64_t ns = (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    uint32_t old = mac[E1000_REG(E1000_TIMINCA)];
    mac[E1000_REG(E1000_TIMINCA)] = val;
    // The clock reads the same just before and just after the change.
    uint64_t before = scaled_ns(ns, old, 1) >> 4, after = scaled_ns(ns, val, 1) >> 4;
    *timadj = (int64_t)((uint64_t)*timadj + before - after);
}

// Writing the high half applies the adjustment, so TIMADJL must be written first. The 64-bit value
// is added to the running offset, and two's complement lets it move the clock back: 0xffffffff
// with 0xfffffff6 subtracts 10.
void e1000x_timadjh_written(uint32_t *mac, int64_t *timadj, uint32_t val)
{
    mac[E1000_REG(E1000_TIMADJH)] = val;
    *timadj = (int64_t)((uint64_t)*timadj + ((uint64_t)val << 32 | mac[E1000_REG(E1000_TIMADJL)]));
}

// Reading the high half also clears the valid bit in the control register at index ctl, while the
// stamp itself stays.
uint32_t e1000x_read_stamp_high(uint32_t *mac, int index, int ctl)
{
    mac[ctl] &= ~(uint32_t)E1000_TSYNC_VALID;
    return mac[index];
}

// The status bit 0x8 is reported only for a tag that was stripped. A tag still in the frame gives
// 0 and leaves *vlan at 0.
uint32_t e1000x_rx_vlan_status(const NetRxPacket *pkt, uint16_t *vlan)
{
    *vlan = 0;
    if (!net_rx_pkt_is_vlan_stripped(pkt)) return 0;
    *vlan = net_rx_pkt_get_vlan_tag(pkt);
    return 0x8;
}

void e1000x_timer_free(YAVOTimer *t)
{
    // The timer is stopped first so that it is not pending when it is torn down.
    timer_del(t);
    timer_deinit(t);
}

// Takes the address of the caller's pointer so that it can be nulled and does not dangle after the
// packet is gone.
void e1000x_tx_pkt_free(NetTxPacket **pkt)
{
    net_tx_pkt_uninit(*pkt);
    *pkt = nullptr;
}

void e1000x_rx_pkt_free(NetRxPacket **pkt)
{
    net_rx_pkt_uninit(*pkt);
    *pkt = nullptr;
}
