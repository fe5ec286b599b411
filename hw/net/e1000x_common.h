// Helpers shared by the Intel gigabit models: receive readiness and
// address filters, the oversize rule, link and auto-negotiation register
// updates, the EEPROM image, receive buffer sizes, statistics and the
// transmit context descriptor.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct PCIDevice PCIDevice;
typedef struct NICState NICState;
typedef struct YAVOTimer YAVOTimer;
typedef struct NetRxPacket NetRxPacket;
typedef struct NetTxPacket NetTxPacket;
typedef struct MemoryRegion MemoryRegion;

// MAC register offsets (byte offset / 4 indexes the register file).
enum {
    E1000_CTRL = 0x0000, E1000_STATUS = 0x0008, E1000_EECD = 0x0010, E1000_EERD = 0x0014,
    E1000_MDIC = 0x0020, E1000_VET = 0x0038, E1000_ICR = 0x00C0, E1000_ITR = 0x00C4,
    E1000_ICS = 0x00C8, E1000_IMS = 0x00D0, E1000_IMC = 0x00D8, E1000_RCTL = 0x0100,
    E1000_TCTL = 0x0400, E1000_AIT = 0x0458, E1000_LEDCTL = 0x0E00, E1000_PBA = 0x1000,
    E1000_RDBAL = 0x2800, E1000_RDBAH = 0x2804, E1000_RDLEN = 0x2808, E1000_RDH = 0x2810,
    E1000_RDT = 0x2818, E1000_RDTR = 0x2820, E1000_RADV = 0x282C, E1000_TDBAL = 0x3800,
    E1000_TDBAH = 0x3804, E1000_TDLEN = 0x3808, E1000_TDH = 0x3810, E1000_TDT = 0x3818,
    E1000_TXDCTL = 0x3828, E1000_TADV = 0x382C,
    E1000_CRCERRS = 0x4000, E1000_MPC = 0x4010, E1000_PRC64 = 0x405C, E1000_PRC127 = 0x4060,
    E1000_PRC255 = 0x4064, E1000_PRC511 = 0x4068, E1000_PRC1023 = 0x406C, E1000_PRC1522 = 0x4070,
    E1000_GPRC = 0x4074, E1000_BPRC = 0x4078, E1000_MPRC = 0x407C, E1000_GPTC = 0x4080,
    E1000_GORCL = 0x4088, E1000_GORCH = 0x408C, E1000_GOTCL = 0x4090, E1000_GOTCH = 0x4094,
    E1000_RNBC = 0x40A0, E1000_ROC = 0x40AC, E1000_TORL = 0x40C0, E1000_TORH = 0x40C4,
    E1000_TOTL = 0x40C8, E1000_TOTH = 0x40CC, E1000_TPR = 0x40D0, E1000_TPT = 0x40D4,
    E1000_PTC64 = 0x40D8, E1000_PTC127 = 0x40DC, E1000_PTC255 = 0x40E0, E1000_PTC511 = 0x40E4,
    E1000_PTC1023 = 0x40E8, E1000_PTC1522 = 0x40EC, E1000_MPTC = 0x40F0, E1000_BPTC = 0x40F4,
    E1000_TSCTC = 0x40F8,
    E1000_MTA = 0x5200, E1000_RA = 0x5400, E1000_VFTA = 0x5600, E1000_WUFC = 0x5808,
    E1000_MANC = 0x5820, E1000_IP4AT = 0x5840, E1000_IP6AT = 0x5880, E1000_WUPM = 0x5A00,
    E1000_SWSM = 0x5B50, E1000_FFLT = 0x5F00, E1000_FFMT = 0x9000, E1000_FFVT = 0x9800,
    E1000_PBM = 0x10000, E1000_TIMINCA = 0xB608,
    E1000_CTRL_EXT = 0x0018, E1000_RUC = 0x40A4, E1000_IAC = 0x4100, E1000_RXCSUM = 0x5000,
    E1000_SYSTIML = 0xB600, E1000_SYSTIMH = 0xB604, E1000_TIMADJL = 0xB60C, E1000_TIMADJH = 0xB610,
    E1000_TSYNCTXCTL = 0xB614, E1000_TXSTMPL = 0xB618, E1000_TXSTMPH = 0xB61C, E1000_TSYNCRXCTL = 0xB620,
    E1000_RXSTMPL = 0xB624, E1000_RXSTMPH = 0xB628, E1000_RXSATRL = 0xB62C, E1000_RXSATRH = 0xB630,
};
#define E1000_REG(off) ((off) >> 2)

// Little-endian fields of descriptors and register images.
static inline uint16_t lduw_le(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static inline uint32_t ldl_le(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint64_t ldq_le(const uint8_t *p) { return ldl_le(p) | (uint64_t)ldl_le(p + 4) << 32; }
static inline void stw_le(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static inline void stl_le(uint8_t *p, uint32_t v)
{
    stw_le(p, (uint16_t)v);
    stw_le(p + 2, (uint16_t)(v >> 16));
}

#define E1000_STATUS_LU 0x00000002
#define E1000_RCTL_EN 0x00000002
#define E1000_RCTL_SBP 0x00000004
#define E1000_RCTL_UPE 0x00000008
#define E1000_RCTL_MPE 0x00000010
#define E1000_RCTL_LPE 0x00000020
#define E1000_RCTL_MO_SHIFT 12
#define E1000_RCTL_BAM 0x00008000
#define E1000_RCTL_VFE 0x00040000
#define E1000_RCTL_BSEX 0x02000000
#define E1000_RCTL_SECRC 0x04000000
#define E1000_RAH_AV 0x80000000u
#define E1000_RXCSUM_IPOFLD 0x00000100
#define E1000_RXCSUM_TUOFLD 0x00000200
#define E1000_TSYNC_VALID 0x00000001
#define E1000_TSYNC_ENABLED 0x00000010

// Receive descriptor status and error bits the extended formats share.
enum : uint32_t {
    E1000_RXD_UDPCS = 0x10, E1000_RXD_TCPCS = 0x20, E1000_RXD_IPCS = 0x40, E1000_RXD_TCPE = 1u << 29,
    E1000_RXD_IPE = 1u << 30,
};

// PHY (MII) registers.
enum {
    MII_BMCR = 0, MII_BMSR = 1, MII_PHYID1 = 2, MII_PHYID2 = 3, MII_ANAR = 4, MII_ANLPAR = 5,
    MII_ANER = 6, MII_CTRL1000 = 9, MII_STAT1000 = 10, M88E1000_PHY_SPEC_CTRL = 16,
    M88E1000_PHY_SPEC_STATUS = 17, M88E1000_EXT_PHY_SPEC_CTRL = 20, M88E1000_RX_ERR_CNTR = 21,
};
#define MII_BMCR_LOOPBACK 0x4000
#define MII_BMCR_AUTOEN 0x1000
#define MII_BMCR_ANRESTART 0x0200
#define MII_BMSR_LINK_ST 0x0004
#define MII_BMSR_AN_COMP 0x0020
#define MII_ANLPAR_ACK 0x4000

#define E1000_PHY_REGS 0x20
#define E1000_EEPROM_WORDS 64
#define E1000_EEPROM_SUM 0xBABA

typedef enum EthPacketType { ETH_PKT_UCAST = 1, ETH_PKT_BCAST, ETH_PKT_MCAST } EthPacketType;

typedef struct TxContextProps {
    uint8_t ipcss, ipcso;
    uint16_t ipcse;
    uint8_t tucss, tucso;
    uint16_t tucse;
    uint32_t paylen;
    uint8_t hdr_len;
    uint16_t mss;
    int8_t ip, tcp;
    bool tse;
} TxContextProps;

bool e1000x_rx_ready(PCIDevice *d, const uint32_t *mac);
bool e1000x_hw_rx_enabled(const uint32_t *mac);
bool e1000x_is_vlan_packet(const uint8_t *buf, uint16_t vet);
bool e1000x_rx_vlan_filter(const uint32_t *mac, const uint8_t *vlan_hdr);
bool e1000x_rx_group_filter(const uint32_t *mac, const uint8_t *dest);
bool e1000x_is_oversized(uint32_t *mac, size_t size);
void e1000x_restart_autoneg(uint32_t *mac, uint16_t *phy, YAVOTimer *timer);
void e1000x_update_regs_on_autoneg_done(uint32_t *mac, uint16_t *phy);
void e1000x_reset_mac_addr(NICState *nic, uint32_t *mac, const uint8_t *addr);
void e1000x_core_prepare_eeprom(uint16_t *eeprom, const uint16_t *templ, uint32_t templ_size, uint16_t dev_id,
                                const uint8_t *macaddr);
uint32_t e1000x_rxbufsize(uint32_t rctl);
void e1000x_inc_reg_if_not_full(uint32_t *mac, int index);
void e1000x_grow_8reg_if_not_full(uint32_t *mac, int index, int size);
void e1000x_increase_size_stats(uint32_t *mac, const int *size_regs, int size);
void e1000x_update_rx_total_stats(uint32_t *mac, EthPacketType type, size_t data_size, size_t data_fcs_size);
void e1000x_read_tx_ctx_descr(const uint8_t *d, TxContextProps *props);
EthPacketType get_eth_packet_type(const uint8_t *dest);

// STATUS as read: the stored bits plus the duplex, speed and GIO master
// bits that CTRL and CTRL_EXT make.
uint32_t e1000x_read_status(const uint32_t *mac);
// A statistics register (0x4000-0x4100) as read: the counters that clear
// on read, the 64-bit octet counters whose high half clears both halves,
// the others as they are.
uint32_t e1000x_read_stat(uint32_t *mac, int index);
// Counts a sent frame of `size` bytes (with FCS) in the transmit counters.
void e1000x_update_tx_stats(uint32_t *mac, EthPacketType type, int size);
// A frame shorter than 60 bytes is copied into `min_buf`, padded with
// zeros and counted in RUC; returns the frame to use and updates *size.
const uint8_t *e1000x_pad_short_frame(uint32_t *mac, const uint8_t *buf, size_t *size, uint8_t *min_buf);
// The IPCS/TCPCS/UDPCS/IPE/TCPE bits for a parsed frame under RXCSUM:
// taken on trust when the virtio header says the checksums are good or
// still to be done, verified otherwise.
uint32_t e1000x_rx_csum_status(const uint32_t *mac, NetRxPacket *pkt);
// VP (0x8) when the receive packet's tag was stripped, with the tag in
// *vlan (0 otherwise).
uint32_t e1000x_rx_vlan_status(const NetRxPacket *pkt, uint16_t *vlan);
// RXCSUM was written: tells a peer that carries virtio headers whether the
// guest takes partial checksums.
void e1000x_rxcsum_written(NICState *nic, bool has_vnet, uint32_t rxcsum);
// RAH0 was written: the NIC's info string shows the address of RAL0/RAH0.
void e1000x_rah0_written(NICState *nic, const uint32_t *mac);
// Tear-down of a card's core: a timer stopped and released, the packet
// contexts freed and their pointers cleared.
void e1000x_timer_free(YAVOTimer *t);
void e1000x_tx_pkt_free(NetTxPacket **pkt);
void e1000x_rx_pkt_free(NetRxPacket **pkt);
// Releases the NIC, the MSI-X vectors and table, and MSI of a card.
void e1000x_pci_nic_exit(PCIDevice *d, NICState *nic, MemoryRegion *msix_bar);

// The IEEE 1588 clock: samples it into the registers at the two indexes,
// and changes the increment keeping the clock continuous.
void e1000x_timestamp(uint32_t *mac, int64_t timadj, int lo, int hi);
void e1000x_set_timinca(uint32_t *mac, int64_t *timadj, uint32_t val);
// The high half of a transmit or receive time stamp as read: the sample is
// taken, so the valid bit of its control register clears.
uint32_t e1000x_read_stamp_high(uint32_t *mac, int index, int ctl);
// TIMADJH was written: the adjustment TIMADJH:TIMADJL is added to the clock.
void e1000x_timadjh_written(uint32_t *mac, int64_t *timadj, uint32_t val);
