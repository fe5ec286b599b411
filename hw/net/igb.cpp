// "igb" (82576): the PCI Express physical function with SR-IOV and the core
// behind it: the register file with its handler tables and legacy aliases,
// PHY and EEPROM, the PF/VF mailbox and VF reset, interrupts through ICR and
// the extended causes with MSI-X routing onto the VFs' vectors, 16 receive
// queues with advanced descriptors, pools and RSS, and 16 transmit queues
// with advanced descriptors, offloads and the internal switch between
// pools. Registers, descriptors and rings are guest input: ring walks are
// bounded by one pass, DMA reaches only guest RAM.
#include "hw/net/igb.h"

#include <glib.h>
#include <string.h>
#include <sys/uio.h>

#include <initializer_list>

#include "hw/core/resettable.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/net/e1000x_common.h"
#include "hw/net/net_rx_pkt.h"
#include "hw/net/net_tx_pkt.h"
#include "hw/net/nic_dma.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_regs.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_sriov.h"
#include "migration/vmstate.h"
#include "net/eth.h"
#include "net/net.h"
#include "system/bootdevice.h"
#include "system/cpus.h"
#include "system/memory.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

// Emulates a gigabit network function whose registers live in one 32-bit array, mac, shared by the
// PF and its VFs. An access from BAR 0, the I/O window or a VF goes through core_read or
// core_write, which resolve a legacy alias and call a handler from tables that init_tables fills
// before a device exists. Tail writes start transmission or flush waiting backend packets.
// Incoming frames pass receive_internal, select_queues and write_packet_to_guest. Both directions
// report through raise_interrupts, which turns changes in cause and mask registers into MSI-X, MSI
// or a pin level.
#define R(off) ((off) >> 2)

// Byte offsets as the guest sees them in BAR 0. The arrays mac, readops, writeops and alias_of are
// indexed by 32-bit word, so an offset needs R() first: RDBAL0 at 0xC000 is mac[0x3000]. Register
// handlers and raise_interrupts already receive the word index.
enum : uint32_t {
    CTRL_DUP = 0x0004, CTRL_EXT = 0x0018, IAM = 0x00E0, TCTL_EXT = 0x0404, TIPG = 0x0410,
    VMBMEM = 0x0800, P2VMAILBOX = 0x0C00, V2PMAILBOX = 0x0C40, MBVFICR = 0x0C80, MBVFIMR = 0x0C84,
    VFLRE = 0x0C88, VFRE = 0x0C8C, VFTE = 0x0C90, GPIE = 0x1514, EICS = 0x1520, EIMS = 0x1524,
    EIMC = 0x1528, EIAC = 0x152C, EIAM = 0x1530, EICR = 0x1580, EITR = 0x1680, IVAR0 = 0x1700,
    IVAR_MISC = 0x1740, FCRTL = 0x2160, RDFH = 0x2410, RXPBS = 0x2404, TDFH = 0x3410, TXPBS = 0x3404,
    DTXSWC = 0x3500, VMVIR = 0x3700, IAC = 0x4100, RUC = 0x40A4, RXCSUM = 0x5000, RLPML = 0x5004,
    RFCTL = 0x5008, RA2 = 0x54E0, MRQC = 0x5818, VT_CTL = 0x581C, VMOLR = 0x5AD0, RPLOLR = 0x5AF0,
    GCR = 0x5B00, PBACLR = 0x5B68, TSYNCRXCFG = 0x5F50, RETA = 0x5C00, RSSRK = 0x5C80, ETQF = 0x5CB0, VLVF = 0x5D00,
    UTA = 0xA000, RDBAL0 = 0xC000, TDBAL0 = 0xE000, PVTCTRL = 0x10000, PVTEICS = 0x10020,
    PVTEIMS = 0x10024, PVTEIMC = 0x10028, PVTEIAC = 0x1002C, PVTEIAM = 0x10030, PVTEICR = 0x10080,
    VTIVAR = 0x11700, VTIVAR_MISC = 0x11720,
};
// Queue register offsets within a queue's 0x40 bytes.
enum : uint32_t { Q_BAL = 0, Q_BAH = 4, Q_LEN = 8, Q_SRRCTL = 0xC, Q_H = 0x10, Q_T = 0x18, Q_DCTL = 0x28,
                  Q_WBAL = 0x38, Q_WBAH = 0x3C };

enum : uint32_t {
    ICR_TXDW = 0x1, ICR_LSC = 0x4, ICR_RXDMT0 = 0x10, ICR_RXO = 0x40, ICR_RXT0 = 0x80, ICR_VMMB = 0x100,
    ICR_MDAC = 0x200, ICR_DRSTA = 0x40000000, ICR_ASSERTED = 0x80000000, IMS_VALID = 0x77D4FBFD,
    EICR_OTHER = 0x80000000, EIMS_MSIX = 0x01FFFFFF, EIMS_LEGACY = 0x4000FFFF, GPIE_NSICR = 1,
    GPIE_MSIX = 0x10, CTRL_RST = 1u << 26, CTRL_VME = 1u << 30, QUEUE_ENABLE = 1u << 25,
    ETQF_ENABLE = 1u << 26, ETQF_1588 = 1u << 30, RXCSUM_IPOFLD = 1u << 8, RXCSUM_TUOFLD = 1u << 9, RXCSUM_PCSD = 1u << 13,
};
// Mailbox bits: PF side, then VF side.
enum : uint32_t { P2V_STS = 1, P2V_ACK = 2, P2V_VFU = 4, P2V_PFU = 8, P2V_RVFU = 16 };
// The ownership bits VFU and PFU exist in both mailbox registers, and wr_pfmb and wr_vfmb keep the
// two copies together. PFSTS, PFACK and RSTD are events: rd_v2pmb clears them when the register is
// read.
enum : uint32_t { V2P_REQ = 1, V2P_ACK = 2, V2P_VFU = 4, V2P_PFU = 8, V2P_PFSTS = 16, V2P_PFACK = 32,
                  V2P_RSTI = 64, V2P_RSTD = 128 };
enum : uint32_t { RXD_DD = 1, RXD_EOP = 2, RXD_VP = 8, RXD_UDPCS = 0x10, RXD_TCPCS = 0x20, RXD_IPCS = 0x40,
                  RXD_IPIDV = 0x200, RXD_TS = 1u << 16, RXD_HBO = 1u << 23, RXD_TCPE = 1u << 29, RXD_IPE = 1u << 30 };

// Queues are dealt to pools modulo kVfs: pool n, and VF n when it is enabled, has queues n and n +
// 8. The code depends on this through q % kVfs and the i + 8 in select_queues, so the two
// constants have to change together.
constexpr int kQueues = 16;
constexpr int kEtqfs = 8;
constexpr int kVfs = 8;
// Causes 1 to 24 form eight groups of three, one per VF and counted down from the top: VF 0 has 22
// to 24, VF 7 has 1 to 3. Cause 0 maps to no VF. The shift 22 - 3 * n in the VF handlers builds
// this layout and msix_send inverts it.
constexpr int kCauses = 25;
constexpr int kPfVectors = 10;
constexpr uint32_t kMacRegs = 0x8000;
// One past the last word with a handler: 0x45D0 * 4 is 0x11740, the end of the eight VTIVAR_MISC
// registers. Words from here up read as zero and ignore writes, because core_read and core_write
// test the index against this bound before they use the tables.
constexpr uint32_t kHandlerRegs = 0x45D0;
constexpr uint32_t kEepromWords = 1024;
// Registers with reset values: everything up to the end of the last
// transmit queue's block (16 queues of 0x40 bytes from 0xE000).
constexpr uint32_t kResetRegs = (0xE000 + 0x40 * kQueues) / 4;

// Values that core_reset copies over mac, filled once by init_tables and shared by the device
// instances. A register without an entry here resets to zero.
uint32_t mac_reset[kResetRegs];

struct IgbCore;

// Throttle state of one extended cause. delay_reg is the word index of its EITR register, not a
// byte offset. on_eitr_timer derives the cause number from the element's position in
// IgbCore::eitr, so an instance has to live in that array. While running is true, raise_interrupts
// leaves the cause in EICR and sends no message.
struct IgbIntrTimer {
    YAVOTimer timer;
    bool running;
    int delay_reg;
    IgbCore *core;
};

// Queue state that lasts from one descriptor to the next. ctx has two context slots of four words;
// bit 4 of olinfo picks the slot. Word 0 carries the VLAN tag and word 3 the segment size, both in
// the upper half. Offload choices come from a frame's first data descriptor, hence the two saved
// words and the flag first. skip_cp means a fragment could not be added, and the rest of that
// frame is ignored.
struct IgbTxState {
    uint32_t ctx[2][4];
    uint32_t first_cmd_type_len;
    uint32_t first_olinfo_status;
    bool first;
    bool skip_cp;
    NetTxPacket *tx_pkt;
};

// Register file and run-time state. mac spans 0x8000 words, the full 0x20000 bytes of BAR 0.
// max_queue_num is the highest backend queue index, not a count, so loops over it use <=. The
// pointers owner and owner_nic are set in igb_pci_realize and are not part of the saved state.
struct IgbCore {
    uint32_t mac[kMacRegs];
    uint16_t phy[32];
    uint16_t eeprom[kEepromWords];
    IgbTxState tx[kQueues];
    NetRxPacket *rx_pkt;
    uint8_t rx_desc_len;
    IgbIntrTimer eitr[kCauses];
    uint32_t eitr_guest_value[kCauses];
    YAVOTimer autoneg_timer;
    uint8_t permanent_mac[6];
    int64_t timadj;
    PCIDevice *owner;
    NICState *owner_nic;
    int max_queue_num;
    bool has_vnet;
};

struct IgbDevice {
    // Has to be the first member: IGB() is a plain cast from the PCI device or object pointer, and
    // the saved-state table places the parent at offset 0.
    PCIDevice parent_obj;
    NICState *nic;
    NICConfig conf;
    MemoryRegion mmio, flash, io, msix;
    uint32_t ioaddr;
    bool flr_init;
    int32_t bootindex;
    IgbCore core;
};

#define IGB(obj) ((IgbDevice *)(obj))


bool link_down(IgbCore *c) { return yavo_get_queue(c->owner_nic)->link_down; }
bool msix_mode(IgbCore *c) { return c->mac[R(GPIE)] & GPIE_MSIX; }
uint32_t qreg(uint32_t base, int q, uint32_t r) { return R(base + 0x40u * (uint32_t)q + r); }
uint16_t num_vfs(IgbCore *c) { return pcie_sriov_num_vfs(c->owner); }

// The function whose DMA space and MSI-X a queue or cause uses: VF n when
// it is enabled, else the PF.
PCIDevice *queue_dev(IgbCore *c, int q)
{
    PCIDevice *vf = pcie_sriov_get_vf_at_index(c->owner, q % kVfs);
    return vf ? vf : c->owner;
}

// ---------------------------------------------------------------------------
// Interrupts

void timer_arm(IgbIntrTimer *t)
{
    // One count of EITR is 1024 ns. The largest value wr_eitr stores, 0x7ffe, therefore gives
    // 32766 * 1024 ns, about 33.6 ms.
    uint64_t delay = (uint64_t)t->core->mac[t->delay_reg] * 1024;
    timer_mod(&t->timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + (int64_t)delay);
    t->running = true;
}

// Sends one extended cause as an MSI-X message to the function that owns it. Cause 17 gives vfn 8
// - 19 / 3 = 2 and vector 19 % 3 = 1; cause 0 gives vfn 8, which no VF has. If the VF is not
// enabled, the number is taken as a PF vector, which has to be below kPfVectors. A larger one is
// logged and leaves EICR as it was.
void msix_send(IgbCore *c, int cause)
{
    int vfn = 8 - (cause + 2) / 3;
    PCIDevice *vf = vfn >= 0 && vfn < num_vfs(c) ? pcie_sriov_get_vf_at_index(c->owner, vfn) : nullptr;
    if (vf) {
        msix_notify(vf, (unsigned)((cause + 2) % 3));
    } else if (cause < kPfVectors) {
        msix_notify(c->owner, (unsigned)cause);
    } else {
        yavo_log_mask(LOG_GUEST_ERROR, "igb: Tried to use vector unavailable for PF");
        return;
    }
    // Auto-clear: a cause selected in EIAC leaves EICR as its message goes out. The guest need not
    // acknowledge it, and its next occurrence counts as new in raise_interrupts.
    c->mac[R(EICR)] &= ~(c->mac[R(EIAC)] & (1u << cause));
}

// Sets bits in one register, given by word index, and signals what thereby became both pending and
// unmasked. reg may be a cause register (ICR, EICR) or a mask register (IMS, EIMS). Comparing
// cause & mask before and after the change makes an unmask deliver a cause that was already
// waiting, while setting a bit that is already pending and unmasked sends nothing.
void raise_interrupts(IgbCore *c, uint32_t reg, uint32_t causes)
{
    uint32_t *m = c->mac;
    uint32_t old = m[R(E1000_ICR)] & m[R(E1000_IMS)];
    uint32_t old_ext = m[R(EICR)] & m[R(EIMS)];
    m[reg] |= causes;
    if (msix_mode(c)) {
        uint32_t raised = m[R(E1000_ICR)] & m[R(E1000_IMS)] & ~old;
        uint32_t misc = m[R(IVAR_MISC)];
        // In MSI-X mode ordinary causes reach a vector through IVAR_MISC. Its low byte serves
        // ICR_DRSTA and its second byte the other causes, with a valid flag in bit 7 and the
        // extended cause in the low five bits. With 0x8900 stored, a link change sets EICR bit 9.
        // This has to precede the computation of ext, or the forwarded bit would not be sent.
        if ((raised & ICR_DRSTA) && (misc & 0x80)) m[R(EICR)] |= 1u << (misc & 0x1f);
        if ((raised & ~ICR_DRSTA) && (misc & 0x8000)) m[R(EICR)] |= 1u << ((misc >> 8) & 0x1f);
        uint32_t ext = m[R(EICR)] & m[R(EIMS)] & ~old_ext;
        for (int i = 0; i < kCauses; i++) {
            // While the throttle timer runs, the cause just stays in EICR and on_eitr_timer sends
            // the vector at the end of the interval. Otherwise the message goes out now, and a
            // nonzero EITR opens a new interval.
            if (!(ext & (1u << i)) || c->eitr[i].running) continue;
            if (m[R(EITR) + i]) timer_arm(&c->eitr[i]);
            msix_send(c, i);
        }
        return;
    }
    // ICR_ASSERTED summarises the other ICR bits and is recomputed from them, whether or not they
    // are masked. automask and rd_icr test it.
    if (m[R(E1000_ICR)] & ~ICR_ASSERTED) m[R(E1000_ICR)] |= ICR_ASSERTED;
    else m[R(E1000_ICR)] &= ~ICR_ASSERTED;
    uint32_t raised = m[R(E1000_ICR)] & m[R(E1000_IMS)] & ~old;
    if (!raised) return;
    m[R(EICR)] |= (raised & ICR_DRSTA) | EICR_OTHER;
    // The PCI capability and GPIE_MSIX are separate switches. With MSI-X enabled in config space
    // but GPIE_MSIX clear, vector 0 carries everything. The pin is a level that stays up until
    // lower_interrupts takes it down, while a message is sent once for a newly raised set.
    if (msix_enabled(c->owner)) {
        msix_notify(c->owner, 0);
    } else if (msi_enabled(c->owner)) {
        msi_notify(c->owner, 0);
    } else {
        e1000x_inc_reg_if_not_full(m, R(IAC));
        pci_set_irq(c->owner, 1);
    }
}

// Clears cause or mask bits. Outside MSI-X mode, once no unmasked ICR cause is left, the summary
// bit in EICR goes as well and the INTx pin drops. With MSI or MSI-X enabled there is no level to
// take back, so the pin is not touched.
void lower_interrupts(IgbCore *c, uint32_t reg, uint32_t causes)
{
    uint32_t *m = c->mac;
    m[reg] &= ~causes;
    if (!(m[R(E1000_ICR)] & m[R(E1000_IMS)]) && !msix_mode(c)) {
        m[R(EICR)] &= ~EICR_OTHER;
        if (!msix_enabled(c->owner) && !msi_enabled(c->owner)) pci_set_irq(c->owner, 0);
    }
}

// Applies the guest's IAM mask when ICR is read or written: the causes named in IAM leave IMS, so
// they stay quiet until the guest unmasks them again. It acts if GPIE_NSICR is set, or if IMS is
// nonzero while ICR shows an asserted interrupt.
void automask(IgbCore *c)
{
    uint32_t *m = c->mac;
    if ((m[R(GPIE)] & GPIE_NSICR) || (m[R(E1000_IMS)] && (m[R(E1000_ICR)] & ICR_ASSERTED))) {
        lower_interrupts(c, R(E1000_IMS), m[R(IAM)]);
    }
}

// Ends a throttle interval and sends its vector. Called by the timer and, for an interval still
// open, by core_reset. It starts no new interval; the next newly raised cause does that in
// raise_interrupts.
void on_eitr_timer(void *opaque)
{
    IgbIntrTimer *t = (IgbIntrTimer *)opaque;
    t->running = false;
    msix_send(t->core, (int)(t - t->core->eitr));
}

// Raises VF n's mailbox causes through its VTIVAR_MISC entry.
void interrupt_vf(IgbCore *c, int n)
{
    uint32_t misc = c->mac[R(VTIVAR_MISC) + n];
    if (misc & 0x80) raise_interrupts(c, R(EICR), (misc & 3) << (22 - 3 * n));
}

// ---------------------------------------------------------------------------
// Receive

bool rx_ring_empty(IgbCore *c, int q)
{
    uint32_t *m = c->mac;
    // A tail at or past the end of the ring also counts as empty. The tail is a guest value, and a
    // head that wraps at the end would not meet it. A zero length gives zero descriptors and is
    // caught by the same test.
    return m[qreg(RDBAL0, q, Q_H)] == m[qreg(RDBAL0, q, Q_T)] ||
           m[qreg(RDBAL0, q, Q_T)] >= m[qreg(RDBAL0, q, Q_LEN)] / 16;
}

// Counts the descriptors from the head up to, but not including, the tail; equal pointers mean the
// card owns none. With 256 descriptors, head 250 and tail 10, the result is 256 + 10 - 250 = 16.
uint32_t rx_free_descs(IgbCore *c, int q)
{
    uint32_t *m = c->mac;
    if (rx_ring_empty(c, q)) return 0;
    uint32_t h = m[qreg(RDBAL0, q, Q_H)], t = m[qreg(RDBAL0, q, Q_T)];
    return h <= t ? t - h : m[qreg(RDBAL0, q, Q_LEN)] / 16 + t - h;
}

// The low seven bits of SRRCTL give the packet buffer size in KiB, so 2 means 2048 bytes. Zero
// falls back to the size set for the whole card in RCTL.
uint32_t rx_buf_size(IgbCore *c, int q)
{
    uint32_t kb = c->mac[qreg(RDBAL0, q, Q_SRRCTL)] & 0x7f;
    return kb ? kb * 1024 : e1000x_rxbufsize(c->mac[R(E1000_RCTL)]);
}

// Asks the backend to deliver again what it held back while can_receive said no. It is called
// where that answer may turn: a receive tail write, RCTL enable, link up, and a config write with
// bus mastering on. Frames can arrive from within this call, so callers store the new register
// value first.
void start_recv(IgbCore *c)
{
    for (int i = 0; i <= c->max_queue_num; i++) yavo_flush_queued_packets(yavo_get_subqueue(c->owner_nic, i));
}

// True as soon as one enabled queue has a ring and a free descriptor. The destination queue of the
// next frame is not known here, so receive_internal checks the room again for the queues it
// selects.
bool can_receive(IgbCore *c)
{
    if (!e1000x_rx_ready(c->owner, c->mac)) return false;
    for (int q = 0; q < kQueues; q++) {
        if ((c->mac[qreg(RDBAL0, q, Q_DCTL)] & QUEUE_ENABLE) && c->mac[qreg(RDBAL0, q, Q_LEN)] &&
            rx_free_descs(c, q)) {
            return true;
        }
    }
    return false;
}

// A frame's RSS verdict, and the EtherType filter it matched (kEtqfs for
// none) with whether that filter took a receive time stamp.
struct RssInfo {
    bool enabled;
    uint32_t hash, type, queue;
    int etqf;
    bool ts;
};

// Computes hash, type and queue when MRQC selects RSS and RXCSUM_PCSD is set. Frames from the
// internal switch are not hashed and keep queue 0, as do frames that fit no enabled hash type. The
// tests go from specific to general, so a TCP frame whose TCP hash is off still gets the plain IP
// hash if that one is on.
RssInfo rss_classify(IgbCore *c, bool from_switch)
{
    uint32_t *m = c->mac;
    RssInfo info = {};
    if (from_switch || (m[R(MRQC)] & 3) != 2 || !(m[R(RXCSUM)] & RXCSUM_PCSD)) return info;
    info.enabled = true;
    bool ip4, ip6;
    EthL4HdrProto l4;
    net_rx_pkt_get_protocols(c->rx_pkt, &ip4, &ip6, &l4);
    uint32_t mrqc = m[R(MRQC)];
    bool tcp = l4 == ETH_L4_HDR_PROTO_TCP, udp = l4 == ETH_L4_HDR_PROTO_UDP;
    if (ip4) {
        if (tcp && (mrqc & (1u << 16))) info.type = 1;
        else if (udp && (mrqc & (1u << 22))) info.type = 7;
        else if (mrqc & (1u << 17)) info.type = 2;
    } else if (ip6) {
        // RFCTL bit 16 rules out hash types 3, 8 and 4 for a packet with IPv6 extension headers.
        // Type 5 remains possible for it.
        bool ex_ok = !((m[R(RFCTL)] & (1u << 16)) && net_rx_pkt_has_ip6_ext(c->rx_pkt));
        if (ex_ok && tcp && (mrqc & (1u << 18))) info.type = 3;
        else if (ex_ok && udp && (mrqc & (1u << 23))) info.type = 8;
        else if (ex_ok && (mrqc & (1u << 19))) info.type = 4;
        else if (mrqc & (1u << 20)) info.type = 5;
    }
    if (!info.type) return info;
    static const NetRxPktRssType kinds[9] = {NET_RX_RSS_IPV4, NET_RX_RSS_IPV4_TCP, NET_RX_RSS_IPV4,
                                             NET_RX_RSS_IPV6_TCP_EX, NET_RX_RSS_IPV6_EX, NET_RX_RSS_IPV6,
                                             NET_RX_RSS_IPV4, NET_RX_RSS_IPV4_UDP, NET_RX_RSS_IPV6_UDP};
    uint8_t key[40];
    for (int i = 0; i < 10; i++) stl_le(key + 4 * i, m[R(RSSRK) + i]);
    info.hash = net_rx_pkt_calc_rss_hash(c->rx_pkt, kinds[info.type], key);
    // RETA has 128 entries of one byte, four to a register. A hash whose low seven bits are 0x45
    // selects entry 69: register 17, shift 8. The mask of four bits keeps the queue number below
    // kQueues.
    uint32_t idx = info.hash & 0x7f;
    info.queue = (m[R(RETA) + idx / 4] >> (8 * (idx % 4))) & 0xf;
    return info;
}

// Fills the write-back fields for the last descriptor of a frame. RXCSUM_PCSD decides what the
// second word means: the RSS hash if set, else the IPv4 identification, marked by RXD_IPIDV. The
// packet type sits above the four-bit RSS type, so TCP over IPv4 with hash type 1 gives 0x11 << 4
// | 1 = 0x111. A frame taken by an EtherType filter reports 0x800 plus the filter number instead
// of its protocols.
void rx_metadata(IgbCore *c, const RssInfo &rss, uint32_t *status, uint32_t *lower, uint32_t *hi_dword,
                 uint16_t *vlan)
{
    uint32_t *m = c->mac;
    NetRxPacket *p = c->rx_pkt;
    bool ip4, ip6;
    EthL4HdrProto l4;
    net_rx_pkt_get_protocols(p, &ip4, &ip6, &l4);
    *status = RXD_DD | RXD_EOP | e1000x_rx_vlan_status(p, vlan);
    *hi_dword = 0;
    uint32_t ptype = 0;
    if (rss.etqf < kEtqfs) {
        ptype = 0x800 | (uint32_t)rss.etqf;
    } else {
        if (ip4 || (ip6 && (m[R(RFCTL)] & (1u << 10)))) ptype = 0x1;
        else if (ip6) ptype = net_rx_pkt_has_ip6_ext(p) ? 0x8 : 0x4;
        if (ptype && l4 == ETH_L4_HDR_PROTO_TCP) ptype |= 0x10;
        if (ptype && l4 == ETH_L4_HDR_PROTO_UDP) ptype |= 0x20;
        if (ptype && l4 == ETH_L4_HDR_PROTO_SCTP) ptype |= 0x40;
    }
    if (rss.ts) *status |= RXD_TS;
    uint32_t rss_type = 0;
    if (m[R(RXCSUM)] & RXCSUM_PCSD) {
        if (rss.enabled) {
            *hi_dword = rss.hash;
            rss_type = rss.type;
        }
    } else if (ip4) {
        *status |= RXD_IPIDV;
        *hi_dword = net_rx_pkt_get_ip_id(p);
    }
    *lower = rss_type | ptype << 4;
    VirtioNetHdr *vh = net_rx_pkt_get_vhdr(p);
    bool trusted = vh->flags & (VIRTIO_NET_HDR_F_DATA_VALID | VIRTIO_NET_HDR_F_NEEDS_CSUM);
    if (trusted && l4 == ETH_L4_HDR_PROTO_SCTP && (m[R(RXCSUM)] & RXCSUM_TUOFLD)) {
        // SCTP's CRC32c is never offloaded by a peer: check it here.
        bool valid;
        if (net_rx_pkt_validate_l4_csum(p, &valid)) *status |= RXD_TCPCS | (valid ? 0u : (uint32_t)RXD_TCPE);
    }
    *status |= e1000x_rx_csum_status(m, p);
}

// Header split of descriptor types 2 and 5: the split length (0: none),
// with SPH and HBO for the write-back.
size_t split_len(IgbCore *c, int q, size_t flen, uint16_t *hdr_info, bool *hbo)
{
    uint32_t srrctl = c->mac[qreg(RDBAL0, q, Q_SRRCTL)];
    uint32_t type = (srrctl >> 25) & 7;
    *hdr_info = 0;
    *hbo = false;
    if (type != 2 && type != 5) return 0;
    // The header buffer size is given in units of 64 bytes, so a field of 4 means 256. A type 5
    // frame that fits goes there whole: its length is reported, but without bit 15, which marks a
    // split at a protocol header.
    size_t hbuf = ((srrctl >> 8) & 0xf) * 64;
    if (type == 5 && flen <= hbuf) {
        *hdr_info = (uint16_t)((flen & 0x3ff) << 5);
        return flen;
    }
    bool ip4, ip6;
    EthL4HdrProto l4;
    net_rx_pkt_get_protocols(c->rx_pkt, &ip4, &ip6, &l4);
    size_t h = 0;
    bool handled = false;
    // The split point lies behind the TCP or UDP header, or behind the IP header for other
    // protocols and for fragments. For TCP over IPv4 without options h is 14 + 20 + 20 = 54 and
    // hdr_info is 54 << 5 | 0x8000 = 0x86C0. RFCTL bit 14 turns this off for IPv4 fragments, and
    // headers larger than the buffer set hbo instead.
    if ((ip4 || ip6) && !((c->mac[R(RFCTL)] & (1u << 14)) && net_rx_pkt_is_ip4_fragment(c->rx_pkt))) {
        bool l5 = (l4 == ETH_L4_HDR_PROTO_TCP || l4 == ETH_L4_HDR_PROTO_UDP) &&
                  !net_rx_pkt_is_ip4_fragment(c->rx_pkt);
        h = l5 ? net_rx_pkt_get_l5_hdr_offset(c->rx_pkt) : net_rx_pkt_get_l4_hdr_offset(c->rx_pkt);
        if (h > hbuf) {
            *hbo = true;
        } else if (h) {
            handled = true;
            *hdr_info = (uint16_t)(((h & 0x3ff) << 5) | 0x8000);
        }
    }
    if (handled) return h;
    // Type 5 splits even without a usable header boundary: the first hbuf bytes go to the header
    // buffer. Type 2 returns 0 in that case, and the frame goes to the packet buffer alone.
    if (type == 5) {
        *hdr_info = (uint16_t)((hbuf & 0x3ff) << 5);
        return hbuf < flen ? hbuf : flen;
    }
    return 0;
}

// Copies the attached frame into the buffers of queue q and writes back one descriptor per pass.
// total is the frame length plus four when the guest wants the FCS, which is written as zeros. A
// 3000-byte frame with FCS and 2048-byte buffers takes two descriptors, with lengths 2048 and 956.
// Should the ring run empty midway, the copy stops and no statistics are counted.
void write_packet_to_guest(IgbCore *c, int q, const RssInfo &rss, size_t total)
{
    uint32_t *m = c->mac;
    PCIDevice *d = queue_dev(c, q);
    const uint8_t *data = net_rx_pkt_get_data(c->rx_pkt);
    size_t flen = net_rx_pkt_get_total_len(c->rx_pkt);
    uint32_t bufsz = rx_buf_size(c, q);
    uint16_t hdr_info;
    bool hbo;
    size_t split = split_len(c, q, flen, &hdr_info, &hbo);
    bool split_type = ((m[qreg(RDBAL0, q, Q_SRRCTL)] >> 25) & 7) == 2 ||
                      ((m[qreg(RDBAL0, q, Q_SRRCTL)] >> 25) & 7) == 5;
    static const uint8_t zeros[4] = {};
    size_t offset = 0, prev_share = 0;
    bool first = true;
    uint32_t ring = m[qreg(RDBAL0, q, Q_LEN)] / 16;
    // Descriptors come from guest memory, and one without a usable buffer can leave offset where
    // it was. The pass count ends the walk in that case too.
    for (uint32_t pass = 0; offset < total && pass <= ring; pass++) {
        if (rx_ring_empty(c, q)) return;
        uint64_t base = ((uint64_t)m[qreg(RDBAL0, q, Q_BAH)] << 32 | m[qreg(RDBAL0, q, Q_BAL)]) +
                        16ull * m[qreg(RDBAL0, q, Q_H)];
        uint8_t desc[16] = {};
        nic_dma_read(d, base, desc, 16);
        uint64_t pba = ldq_le(desc), hba = ldq_le(desc + 8);
        size_t share = 0;
        uint32_t plen = 0;
        if (!pba || (split && !hba) || offset >= flen) {
            share = prev_share;
            if (offset >= flen && pba && !(split && !hba)) {
                share = total - offset;
                nic_dma_write(d, pba, zeros, share);
                plen = (uint32_t)share;
            }
        } else {
            // The header goes with the first descriptor filled for a frame, which therefore has
            // room for split more bytes than the later ones. plen counts what went into the packet
            // buffer; the header length is reported separately in hdr_info.
            bool split_here = first && split;
            share = total - offset;
            size_t room = split_here ? split + bufsz : bufsz;
            if (share > room) share = room;
            size_t copy = flen - offset < room ? flen - offset : room;
            size_t hcopy = 0;
            if (split_here) {
                hcopy = split < copy ? split : copy;
                nic_dma_write(d, hba, data + offset, hcopy);
            }
            nic_dma_write(d, pba, data + offset + hcopy, copy - hcopy);
            plen = (uint32_t)(copy - hcopy);
            // The frame's data ends in this buffer and the FCS fits behind it. If the data fills
            // the buffer exactly, the next pass takes the offset >= flen branch above and puts the
            // four zeros into a descriptor of their own.
            if (offset + share >= total && share > copy) {
                nic_dma_write(d, pba + plen, zeros, share - copy);
                plen += (uint32_t)(share - copy);
            }
            first = false;
        }
        prev_share = share;
        offset += share;
        bool last = offset >= total;
        uint32_t status = RXD_DD, lower = 0, hi = 0;
        uint16_t vlan = 0;
        if (last) rx_metadata(c, rss, &status, &lower, &hi, &vlan);
        if (split_type) {
            lower |= (uint32_t)hdr_info << 16;
            if (hbo) status |= RXD_HBO;
        }
        uint8_t wb[16] = {};
        stl_le(wb, lower);
        stl_le(wb + 4, hi);
        // The descriptor is written in two steps: first in full with DD clear, then the status
        // word with DD set. A driver that polls DD thus finds length, hash and VLAN tag in place
        // once it sees the bit.
        stl_le(wb + 8, status & ~RXD_DD);
        stw_le(wb + 12, (uint16_t)plen);
        stw_le(wb + 14, vlan);
        nic_dma_write(d, base, wb, 16);
        stl_le(wb + 8, status);
        nic_dma_write(d, base + 8, wb + 8, 4);
        uint32_t rdh = m[qreg(RDBAL0, q, Q_H)] + 1;
        if ((uint64_t)rdh * 16 >= m[qreg(RDBAL0, q, Q_LEN)]) rdh = 0;
        m[qreg(RDBAL0, q, Q_H)] = rdh;
    }
    if (offset >= total) {
        e1000x_update_rx_total_stats(m, net_rx_pkt_get_packet_type(c->rx_pkt), flen, total);
        // With pools enabled the frame is also counted in the pool's own block, 0x100 bytes apart
        // per pool. The four extra octets are the FCS, counted whether or not it was stored for
        // the guest.
        if (m[R(MRQC)] & 1) {
            int pool = q % kVfs;
            m[R(0x10018 + 0x100 * pool)] += (uint32_t)flen + 4;
            m[R(0x10010 + 0x100 * pool)]++;
            if (net_rx_pkt_get_packet_type(c->rx_pkt) == ETH_PKT_MCAST) m[R(0x1003C + 0x100 * pool)]++;
        }
    }
}

// rp points at a receive address pair: the first four octets are in the low word, lowest byte
// first, and the last two in the low half of the high word. Without the valid bit there is no
// match, so a cleared pair does not accept an all-zero destination.
bool ra_matches(const uint32_t *rp, const uint8_t *dst)
{
    if (!(rp[1] & E1000_RAH_AV)) return false;
    uint8_t ra[6] = {(uint8_t)rp[0], (uint8_t)(rp[0] >> 8), (uint8_t)(rp[0] >> 16), (uint8_t)(rp[0] >> 24),
                     (uint8_t)rp[1], (uint8_t)(rp[1] >> 8)};
    return !memcmp(dst, ra, 6);
}

// Looks up a 12-bit value, cut from the last two octets of the destination, in a table of 4096
// bits. With octets 0x34 and 0x12 and offset selector 0 the value is 0x1234 >> 4 = 0x123, which is
// bit 3 of word 9.
bool hash_table_hit(const uint32_t *m, uint32_t table, const uint8_t *dst)
{
    static const int shift[] = {4, 3, 2, 0};
    uint32_t f = ((uint32_t)dst[5] << 8 | dst[4]) >> shift[(m[R(E1000_RCTL)] >> E1000_RCTL_MO_SHIFT) & 3];
    f &= 0xfff;
    return m[R(table) + (f >> 5)] & (1u << (f & 0x1f));
}

// The 16-bit set of queues that take the frame; 0 drops it.
uint32_t select_queues(IgbCore *c, const uint8_t *buf, size_t size, int vlans, bool *external, RssInfo *rss)
{
    uint32_t *m = c->mac;
    // The pointer also tells where the frame came from: tx_pkt_vmdq is the caller that passes a
    // non-null one, for frames of the internal switch. Such frames get neither RSS nor the default
    // pool.
    bool from_switch = external != nullptr;
    EthPacketType type = get_eth_packet_type(buf);
    // Without pools one address filter decides for the whole card. The second bank of 16 address
    // pairs is tried here in addition to e1000x_rx_group_filter. The result is a single queue, 0
    // when RSS does not apply.
    if (!(m[R(MRQC)] & 1)) {
        bool ok = e1000x_rx_group_filter(m, buf);
        for (int i = 0; i < 16 && !ok; i++) ok = ra_matches(m + R(RA2) + 2 * i, buf);
        if (!ok) return 0;
        *rss = rss_classify(c, from_switch);
        return 1u << rss->queue;
    }
    uint32_t pools = 0;
    // From here on VMOLR holds each pool's choices: bit 27 accepts broadcast, bit 25 hash table
    // hits, bit 24 untagged frames under VLAN filtering, bit 17 turns on RSS and bit 16 its own
    // length limit.
    if (type == ETH_PKT_BCAST) {
        for (int i = 0; i < kVfs; i++) {
            if (m[R(VMOLR) + i] & (1u << 27)) pools |= 1u << i;
        }
    } else {
        bool matched = false;
        // The search does not stop at the first match, because several pairs may hold the same
        // address. The pools named in bits 18 to 25 of the matching pairs add up.
        for (int i = 0; i < 32; i++) {
            const uint32_t *rp = i < 16 ? m + R(E1000_RA) + 2 * i : m + R(RA2) + 2 * (i - 16);
            if (ra_matches(rp, buf)) {
                matched = true;
                pools |= (rp[1] >> 18) & 0xff;
            }
        }
        // The destination lives inside the card, so the switch does not have to send the frame
        // out. For broadcast and multicast external stays true, and the frame goes both ways.
        if (matched && type == ETH_PKT_UCAST && external) *external = false;
        if (!matched && hash_table_hit(m, type == ETH_PKT_MCAST ? (uint32_t)E1000_MTA : (uint32_t)UTA, buf)) {
            for (int i = 0; i < kVfs; i++) {
                if (m[R(VMOLR) + i] & (1u << 25)) pools |= 1u << i;
            }
        }
    }
    // VLAN filtering narrows the set. A tagged frame stays with the pools listed in bits 12 to 19
    // of the valid VLVF entries for its VLAN ID; of two tags the inner one counts. An untagged
    // frame stays with the pools that accept such frames.
    if (m[R(E1000_RCTL)] & E1000_RCTL_VFE) {
        uint32_t keep = 0;
        if (vlans) {
            const uint8_t *tag = buf + 12 + 4 * (vlans - 1);
            uint16_t vid = (uint16_t)((tag[2] << 8 | tag[3]) & 0xfff);
            for (int i = 0; i < 32; i++) {
                uint32_t v = m[R(VLVF) + i];
                if ((v & (1u << 31)) && (v & 0xfff) == vid) keep |= (v >> 12) & 0xff;
            }
        } else {
            for (int i = 0; i < kVfs; i++) {
                if (m[R(VMOLR) + i] & (1u << 24)) keep |= 1u << i;
            }
        }
        pools &= keep;
    }
    // A unicast frame from outside that no pool claimed goes to the default pool in VT_CTL bits 7
    // to 9, unless bit 29 turns that off. This follows the VLAN step, so it also takes a frame
    // whose pools were all removed there.
    if (!pools && type == ETH_PKT_UCAST && !from_switch) {
        if (m[R(VT_CTL)] & (1u << 29)) return 0;
        pools = 1u << ((m[R(VT_CTL)] >> 7) & 7);
    }
    pools &= m[R(VFRE)];
    // Kept so that ROC counts the frame just when the length check removed its last pool, not when
    // no pool wanted it to begin with. A pool's own limit includes the FCS, hence size + 4 in the
    // comparison.
    uint32_t before = pools;
    for (int i = 0; i < kVfs; i++) {
        uint32_t vmolr = m[R(VMOLR) + i];
        bool too_long = (vmolr & (1u << 16)) ? (vmolr & 0x3fff) < size + 4 : size > 1514u + 4u * vlans;
        if (too_long) pools &= ~(1u << i);
    }
    if (before && !pools) e1000x_inc_reg_if_not_full(m, R(E1000_ROC));
    *rss = rss_classify(c, from_switch);
    uint32_t queues = pools;
    // An odd RSS result moves the frame to the pool's upper queue if the pool has RSS on. Pool 3
    // then uses queue 11 instead of queue 3.
    if (rss->queue & 1) {
        for (int i = 0; i < kVfs; i++) {
            if ((pools & (1u << i)) && (m[R(VMOLR) + i] & (1u << 17))) queues = (queues & ~(1u << i)) | 1u << (i + 8);
        }
    }
    return queues;
}

// The first enabled EtherType filter that takes the frame (kEtqfs: none).
// A filter with time stamping samples the clock for a PTP version 2 event
// message of the configured type while no earlier sample waits for the
// guest.
int match_etqf(IgbCore *c, const uint8_t *buf, size_t size, bool *ts)
{
    uint32_t *m = c->mac;
    uint16_t etype = (uint16_t)(buf[12] << 8 | buf[13]);
    int n = 0;
    while (n < kEtqfs && !((m[R(ETQF) + n] & ETQF_ENABLE) && (uint16_t)m[R(ETQF) + n] == etype)) n++;
    *ts = false;
    if (n == kEtqfs || !(m[R(ETQF) + n] & ETQF_1588)) return n;
    uint32_t &rxctl = m[R(E1000_TSYNCRXCTL)];
    // The 40 bytes behind the Ethernet header cover the fields stored below, which are read up to
    // offset 33. A stamp still marked valid is kept, and the new frame passes without one.
    if (!(rxctl & E1000_TSYNC_ENABLED) || (rxctl & E1000_TSYNC_VALID) || size < 14 + 40) return n;
    const uint8_t *ptp = buf + 14;
    if ((ptp[1] & 15) != 2 || ptp[0] != (uint8_t)(m[R(TSYNCRXCFG)] >> 8)) return n;
    e1000x_timestamp(m, c->timadj, R(E1000_RXSTMPL), R(E1000_RXSTMPH));
    rxctl |= E1000_TSYNC_VALID;
    m[R(E1000_RXSATRL)] = ldl_le(ptp + 24);
    m[R(E1000_RXSATRH)] = (uint32_t)lduw_le(ptp + 28) | (uint32_t)lduw_le(ptp + 32) << 16;
    *ts = true;
    return n;
}

// Takes one frame from the backend, the loopback or the switch and writes it to the selected
// queues. -1 means that the link is down or reception is off. A filtered frame, or one without
// ring space, returns the original length and so counts as consumed. full is taken before
// e1000x_pad_short_frame, which may change size.
ssize_t receive_internal(IgbCore *c, const uint8_t *buf, size_t size, const VirtioNetHdr *vhdr, bool *external)
{
    uint32_t *m = c->mac;
    if (external) *external = true;
    if (!(m[R(E1000_STATUS)] & E1000_STATUS_LU) || !(m[R(E1000_RCTL)] & E1000_RCTL_EN)) return -1;
    ssize_t full = (ssize_t)size;
    if (vhdr) {
        *net_rx_pkt_get_vhdr(c->rx_pkt) = *vhdr;
    } else {
        net_rx_pkt_unset_vhdr(c->rx_pkt);
    }
    uint8_t min_buf[60];
    buf = e1000x_pad_short_frame(m, buf, &size, min_buf);
    uint32_t vet = m[R(E1000_VET)];
    uint16_t etype = (uint16_t)(buf[12] << 8 | buf[13]);
    int vlans = 0;
    // With CTRL_EXT bit 26 the card looks for two tags: the outer type is in the upper half of
    // VET, the inner type in the lower. Both have to match for vlans to become 2, and the frame
    // has to be long enough to hold them.
    if (m[R(CTRL_EXT)] & (1u << 26)) {
        if (etype == (vet >> 16) && size >= 18 && (uint16_t)(buf[16] << 8 | buf[17]) == (uint16_t)vet) vlans = 2;
    } else if (etype == (uint16_t)vet) {
        vlans = 1;
    }
    uint32_t rctl = m[R(E1000_RCTL)];
    // RCTL_SBP lets a frame of any length through this check. Otherwise long-frame mode compares
    // with RLPML, which includes the FCS, and normal mode allows 1514 bytes plus four per tag, so
    // 1518 with one tag.
    if (!(rctl & E1000_RCTL_SBP)) {
        bool ok = (rctl & E1000_RCTL_LPE) ? m[R(RLPML)] >= size + 4 : size <= 1514u + 4u * vlans;
        if (!ok) return full;
    }
    bool ts = false;
    int etqf = match_etqf(c, buf, size, &ts);
    if (vlans && !e1000x_rx_vlan_filter(m, buf + 12 + 4 * (vlans - 1))) return full;
    EthPacketType type = get_eth_packet_type(buf);
    net_rx_pkt_set_packet_type(c->rx_pkt, type);
    net_rx_pkt_attach(c->rx_pkt, buf, size, false, (uint16_t)vet);
    RssInfo rss = {};
    uint32_t queues = select_queues(c, buf, size, vlans, external, &rss);
    rss.etqf = etqf;
    rss.ts = ts;
    uint32_t ext = 0, causes = 0;
    for (int q = 0; q < kQueues; q++) {
        if (!(queues & (1u << q)) || !(m[qreg(RDBAL0, q, Q_DCTL)] & QUEUE_ENABLE)) continue;
        bool strip = (m[R(MRQC)] & 1) ? (type == ETH_PKT_MCAST ? (m[R(RPLOLR)] >> 30) & 1
                                                               : (m[R(VMOLR) + q % kVfs] >> 30) & 1)
                                      : (m[R(E1000_CTRL)] & CTRL_VME) != 0;
        // Attached again for each queue, because in pool mode tag stripping is the pool's choice.
        // Stripping changes the frame length, so total and the room check have to come after it.
        net_rx_pkt_attach(c->rx_pkt, buf, size, strip && vlans, (uint16_t)vet);
        size_t total = net_rx_pkt_get_total_len(c->rx_pkt) + ((rctl & E1000_RCTL_SECRC) ? 0 : 4);
        uint64_t room = (uint64_t)rx_free_descs(c, q) * rx_buf_size(c, q);
        // A queue without room loses the frame and raises the overrun cause, while the other
        // queues of a multicast still get theirs. Checking before the copy avoids starting a frame
        // that cannot be finished.
        if (room < total) {
            causes |= ICR_RXO;
            continue;
        }
        // A local peer may hand over a frame whose checksum it left for the hardware to fill in.
        // The guest receives the frame as if it came off a wire, so the checksum is completed
        // before the copy.
        if (net_rx_pkt_get_vhdr(c->rx_pkt)->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
            net_rx_pkt_fix_l4_csum(c->rx_pkt);
        }
        write_packet_to_guest(c, q, rss, total);
        causes |= ICR_RXT0;
        uint32_t rdmts = (m[qreg(RDBAL0, q, Q_SRRCTL)] >> 20) & 0x1f;
        if (rx_free_descs(c, q) == rdmts * 16) causes |= ICR_RXDMT0;
        // An IVAR register serves queues n and n + 8 with one byte per direction: receive and
        // transmit of n in bytes 0 and 1, of n + 8 in bytes 2 and 3. Queue 10 reads byte 2 of the
        // third register. start_xmit uses the shifts 8 and 24 for the same reason.
        uint32_t ivar = m[R(IVAR0) + q % 8] >> (q < 8 ? 0 : 16);
        if (ivar & 0x80) ext |= 1u << (ivar & 0x1f);
    }
    // Raised after the loop, so that a frame for several queues updates each cause register once,
    // with the descriptors already written back.
    if (ext) raise_interrupts(c, R(EICR), ext);
    if (causes) raise_interrupts(c, R(E1000_ICR), causes);
    return full;
}

// ---------------------------------------------------------------------------
// Transmit

void tx_pkt_loopback(void *opaque, const VirtioNetHdr *vhdr, const uint8_t *frame, size_t len)
{
    // The null external makes the looped frame pass as one from outside, so RSS and the default
    // pool apply to it.
    receive_internal((IgbCore *)opaque, frame, len, vhdr, nullptr);
}

struct SwitchCtx {
    IgbCore *core;
    NetClientState *nc;
};

// Offers a transmitted frame to the pools first. If it is unicast and a pool owns the destination
// it stays inside; otherwise it goes to the backend as well. A peer that uses virtio headers
// expects one in front of each frame, so an all-zero header is put there.
void tx_pkt_vmdq(void *opaque, const VirtioNetHdr *, const uint8_t *frame, size_t len)
{
    SwitchCtx *s = (SwitchCtx *)opaque;
    bool external = true;
    receive_internal(s->core, frame, len, nullptr, &external);
    if (!external) return;
    if (s->core->has_vnet) {
        uint8_t hdr[VIRTIO_NET_HDR_LEN] = {};
        struct iovec iov[2] = {{hdr, sizeof(hdr)}, {(void *)frame, len}};
        yavo_sendv_packet(s->nc, iov, 2);
    } else {
        yavo_send_packet(s->nc, frame, (int)len);
    }
}

// Applies the offloads asked for by the first data descriptor and picks the way out: loopback,
// pool switch or backend. Bit 31 of first_cmd_type_len asks for segmentation with the size from
// context word 3. Without it, olinfo bits 9 and 8 ask for the transport and the IP header
// checksum. A false result keeps process_tx_desc from counting the frame.
bool tx_send(IgbCore *c, int q)
{
    IgbTxState *tx = &c->tx[q];
    uint32_t *m = c->mac;
    // The backend may have fewer queues than the card has rings. Rings above max_queue_num share
    // the last backend queue.
    int target = q < c->max_queue_num ? q : c->max_queue_num;
    int slot = (tx->first_olinfo_status >> 4) & 1;
    if (tx->first_cmd_type_len & (1u << 31)) {
        if (!net_tx_pkt_build_vheader(tx->tx_pkt, true, true, tx->ctx[slot][3] >> 16)) return false;
        net_tx_pkt_update_ip_checksums(tx->tx_pkt);
        e1000x_inc_reg_if_not_full(m, R(E1000_TSCTC));
    } else {
        if (tx->first_olinfo_status & (1u << 9)) {
            bool sctp = tx->ctx[slot][2] & (1u << 12);
            if (sctp ? !net_tx_pkt_update_sctp_checksum(tx->tx_pkt)
                     : !net_tx_pkt_build_vheader(tx->tx_pkt, false, true, 0)) {
                return false;
            }
        }
        if (tx->first_olinfo_status & (1u << 8)) net_tx_pkt_update_ip_hdr_checksum(tx->tx_pkt);
    }
    NetClientState *nc = yavo_get_subqueue(c->owner_nic, target);
    // PHY loopback and RCTL loopback are tested before the switch, so a looped frame goes back to
    // the receive path and does not reach the backend.
    if ((c->phy[MII_BMCR] & MII_BMCR_LOOPBACK) || (m[R(E1000_RCTL)] & (1u << 6))) {
        return net_tx_pkt_send_custom(tx->tx_pkt, false, tx_pkt_loopback, c);
    }
    if ((m[R(MRQC)] & 1) && (m[R(DTXSWC)] & (1u << 31))) {
        SwitchCtx s = {c, nc};
        return net_tx_pkt_send_custom(tx->tx_pkt, false, tx_pkt_vmdq, &s);
    }
    return net_tx_pkt_send(tx->tx_pkt, nc);
}

void tx_stats(IgbCore *c, int q, NetTxPacket *pkt)
{
    uint32_t *m = c->mac;
    // The guest's descriptors leave out the FCS, and the counters include it.
    int size = (int)net_tx_pkt_get_total_len(pkt) + 4;
    e1000x_update_tx_stats(m, net_tx_pkt_get_packet_type(pkt), size);
    if (m[R(MRQC)] & 1) {
        int pool = q % kVfs;
        m[R(0x10034 + 0x100 * pool)] += (uint32_t)size;
        m[R(0x10014 + 0x100 * pool)]++;
    }
}

// Consumes one descriptor. A context descriptor, type 2, just fills a slot for later frames. A
// data descriptor adds its fragment, and the one with bit 24 ends the frame, which is then parsed,
// tagged, stamped and sent. The frame state is reset afterwards even if a step failed, so the next
// frame starts fresh.
void process_tx_desc(IgbCore *c, int q, PCIDevice *d, const uint8_t *dp)
{
    IgbTxState *tx = &c->tx[q];
    uint32_t *m = c->mac;
    uint32_t cmd = ldl_le(dp + 8), olinfo = ldl_le(dp + 12);
    bool dext = cmd & (1u << 29);
    uint32_t dtyp = (cmd >> 20) & 3;
    if (dext && dtyp == 2) {
        int slot = (ldl_le(dp + 12) >> 4) & 1;
        for (int i = 0; i < 4; i++) tx->ctx[slot][i] = ldl_le(dp + 4 * i);
        return;
    }
    if (dext && dtyp != 3) return;
    if (dext && tx->first) {
        tx->first_cmd_type_len = cmd;
        tx->first_olinfo_status = olinfo;
        tx->first = false;
    }
    if (!tx->skip_cp && !net_tx_pkt_add_raw_fragment_pci(tx->tx_pkt, d, ldq_le(dp), cmd & 0xffff)) {
        tx->skip_cp = true;
    }
    if (!(cmd & (1u << 24))) return;
    if (!tx->skip_cp && net_tx_pkt_parse(tx->tx_pkt)) {
        uint32_t vmvir = m[R(VMVIR) + q % kVfs];
        int slot = (tx->first_olinfo_status >> 4) & 1;
        bool pools = m[R(MRQC)] & 1;
        // With pools on, VMVIR overrides the descriptor: bit 30 inserts the tag from its own low
        // half and bit 31 forbids tagging. Otherwise bit 30 of the first descriptor asks for the
        // tag stored in the context slot.
        if (pools && (vmvir & (1u << 30))) {
            net_tx_pkt_setup_vlan_header_ex(tx->tx_pkt, (uint16_t)vmvir, (uint16_t)m[R(E1000_VET)]);
        } else if (!(pools && (vmvir & (1u << 31))) && (tx->first_cmd_type_len & (1u << 30))) {
            net_tx_pkt_setup_vlan_header_ex(tx->tx_pkt, (uint16_t)(tx->ctx[slot][0] >> 16),
                                            (uint16_t)m[R(E1000_VET)]);
        }
        uint32_t &txctl = m[R(E1000_TSYNCTXCTL)];
        // A stamp still marked valid has not been collected by the guest and is kept. The frame is
        // sent either way, just without a new stamp.
        if ((tx->first_cmd_type_len & (1u << 19)) && (txctl & E1000_TSYNC_ENABLED) &&
            !(txctl & E1000_TSYNC_VALID)) {
            txctl |= E1000_TSYNC_VALID;
            e1000x_timestamp(m, c->timadj, R(E1000_TXSTMPL), R(E1000_TXSTMPH));
        }
        if (tx_send(c, q)) tx_stats(c, q, tx->tx_pkt);
    }
    tx->first = true;
    tx->skip_cp = false;
    net_tx_pkt_reset(tx->tx_pkt);
}

// Works through the transmit ring from head to tail after a tail write. The global enable and the
// queue enable have to be set, and in pool mode also the pool's bit in VFTE. Descriptors and
// buffers are read as the function returned by queue_dev, so a VF's rings use that VF's DMA space.
void start_xmit(IgbCore *c, int q)
{
    uint32_t *m = c->mac;
    if (!(m[R(E1000_TCTL)] & 2) || !(m[qreg(TDBAL0, q, Q_DCTL)] & QUEUE_ENABLE)) return;
    if ((m[R(MRQC)] & 1) && !(m[R(VFTE)] & (1u << (q % kVfs)))) return;
    PCIDevice *d = queue_dev(c, q);
    uint32_t eic = 0;
    uint32_t ring = m[qreg(TDBAL0, q, Q_LEN)] / 16;
    for (uint32_t n = 0; n < ring; n++) {
        uint32_t h = m[qreg(TDBAL0, q, Q_H)], t = m[qreg(TDBAL0, q, Q_T)];
        if (h == t || t >= ring) break;
        uint64_t base = ((uint64_t)m[qreg(TDBAL0, q, Q_BAH)] << 32 | m[qreg(TDBAL0, q, Q_BAL)]) + 16ull * h;
        uint8_t dp[16];
        // A failed read is treated as an all-zero descriptor, which carries neither the
        // end-of-frame bit nor a request for a write-back.
        if (!nic_dma_read(d, base, dp, sizeof(dp))) memset(dp, 0, sizeof(dp));
        process_tx_desc(c, q, d, dp);
        h++;
        if ((uint64_t)h * 16 >= m[qreg(TDBAL0, q, Q_LEN)]) h = 0;
        m[qreg(TDBAL0, q, Q_H)] = h;
        if (ldl_le(dp + 8) & (1u << 27)) {
            uint32_t wbal = m[qreg(TDBAL0, q, Q_WBAL)];
            uint8_t b[4];
            // Bit 27 of the descriptor asked for a completion report. With bit 0 of WBAL set, the
            // head index goes to the write-back address, whose two low bits are masked off.
            // Otherwise DD is set in the descriptor's last word. The head was advanced above, so
            // the guest reads the index of the next descriptor to be handled.
            if (wbal & 1) {
                stl_le(b, h);
                nic_dma_write(d, ((uint64_t)m[qreg(TDBAL0, q, Q_WBAH)] << 32 | wbal) & ~3ull, b, 4);
            } else {
                stl_le(b, ldl_le(dp + 12) | 1);
                memcpy(dp + 12, b, 4);
                nic_dma_write(d, base, dp, 16);
            }
            uint32_t ivar = m[R(IVAR0) + q % 8] >> (q < 8 ? 8 : 24);
            if (ivar & 0x80) eic |= 1u << (ivar & 0x1f);
        }
    }
    // Raised once after the loop, so a burst of descriptors leads to one interrupt, with the
    // write-backs already in guest memory.
    if (eic) {
        raise_interrupts(c, R(EICR), eic);
        raise_interrupts(c, R(E1000_ICR), ICR_TXDW);
    }
    net_tx_pkt_reset(c->tx[q].tx_pkt);
}

// ---------------------------------------------------------------------------
// Link, PHY, reset, VFs

const uint16_t kPhyInit[32] = {0x1140, 0x794D, 0x02A8, 0x0391, 0x0DE1, 0x07E0, 0x0005, 0x2001, 0, 0x0F00, 0x3C00,
                               0, 0, 0, 0, 0x3000, 0x0120, 0xC000, 0, 0, 0, 0, 0, 0, 0, 0x008D};
enum { PHY_R = 1, PHY_W = 2 };
// Access rights per PHY register, filled by init_tables. wr_mdic sets the error bit for an access
// that the entry does not allow.
uint8_t phy_regcap[32];

void update_flowctl_status(IgbCore *c)
{
    if ((c->phy[MII_BMCR] & MII_BMCR_AUTOEN) && (c->phy[MII_BMSR] & MII_BMSR_AN_COMP)) {
        c->mac[R(E1000_CTRL)] |= (1u << 27) | (1u << 28);
    }
}

void link_down_regs(IgbCore *c)
{
    c->mac[R(E1000_STATUS)] &= ~E1000_STATUS_LU;
    c->phy[MII_BMSR] &= ~(MII_BMSR_LINK_ST | MII_BMSR_AN_COMP);
    c->phy[MII_ANLPAR] &= ~MII_ANLPAR_ACK;
}

// Brings MAC and PHY state in line with the backend's link. If autonegotiation is on and not
// finished, going up only starts it, and autoneg_timer reports the link later. The cause is raised
// if STATUS changed, so a repeated notification stays silent.
void set_link_status(IgbCore *c)
{
    uint32_t old = c->mac[R(E1000_STATUS)];
    if (link_down(c)) {
        link_down_regs(c);
    } else if ((c->phy[MII_BMCR] & MII_BMCR_AUTOEN) && !(c->phy[MII_BMSR] & MII_BMSR_AN_COMP)) {
        e1000x_restart_autoneg(c->mac, c->phy, &c->autoneg_timer);
    } else {
        c->mac[R(E1000_STATUS)] |= E1000_STATUS_LU;
        c->phy[MII_BMSR] |= MII_BMSR_LINK_ST;
        start_recv(c);
    }
    if (c->mac[R(E1000_STATUS)] != old) raise_interrupts(c, R(E1000_ICR), ICR_LSC);
}

void autoneg_timer(void *opaque)
{
    IgbCore *c = (IgbCore *)opaque;
    // The link may have gone down while the timer was pending. Then nothing is completed and no
    // cause is raised.
    if (link_down(c)) return;
    e1000x_update_regs_on_autoneg_done(c->mac, c->phy);
    start_recv(c);
    update_flowctl_status(c);
    raise_interrupts(c, R(E1000_ICR), ICR_LSC);
}

// Resets registers, PHY and transmit state. sw is true for a reset through CTRL, which keeps the
// packet buffer sizes and the throttle intervals, and false for a reset of the device. The EEPROM
// contents are left alone.
void core_reset(IgbCore *c, bool sw)
{
    timer_del(&c->autoneg_timer);
    // A throttled cause still owes the guest a message. It is sent here, before mac is
    // overwritten, because msix_send works on EIAC and EICR.
    for (auto &t : c->eitr) {
        if (t.running) {
            timer_del(&t.timer);
            on_eitr_timer(&t);
        }
    }
    memcpy(c->phy, kPhyInit, sizeof(c->phy));
    uint32_t keep_rx = c->mac[R(RXPBS)], keep_tx = c->mac[R(TXPBS)], keep_eitr[kCauses];
    memcpy(keep_eitr, c->mac + R(EITR), sizeof(keep_eitr));
    memcpy(c->mac, mac_reset, sizeof(mac_reset));
    // mac_reset ends at kResetRegs. The words above it, among them the VF registers from 0x10000,
    // start at zero.
    memset(c->mac + kResetRegs, 0, (kMacRegs - kResetRegs) * 4);
    if (sw) {
        c->mac[R(RXPBS)] = keep_rx;
        c->mac[R(TXPBS)] = keep_tx;
        memcpy(c->mac + R(EITR), keep_eitr, sizeof(keep_eitr));
    }
    if (link_down(c)) {
        link_down_regs(c);
        update_flowctl_status(c);
    }
    // Has to follow the copy of mac_reset, which has just overwritten the receive address
    // registers.
    e1000x_reset_mac_addr(c->owner_nic, c->mac, c->permanent_mac);
    // RSTI shows the VFs that the PF is in reset. It stays set until the PF driver writes bit 14
    // of CTRL_EXT.
    for (int i = 0; i < kVfs; i++) c->mac[R(V2PMAILBOX) + i] |= V2P_RSTI;
    for (auto &tx : c->tx) {
        memset(tx.ctx, 0, sizeof(tx.ctx));
        tx.first = true;
        tx.skip_cp = false;
        net_tx_pkt_reset(tx.tx_pkt);
    }
}

// Resets VF n as seen by the PF: both of its queue pairs stop and its receive and transmit
// permissions go. The bit in VFLRE and the mailbox cause tell the PF driver, which has to grant
// the permissions again before the VF can pass traffic in pool mode.
void core_vf_reset(IgbCore *c, int n)
{
    uint32_t *m = c->mac;
    for (int q : {n, n + 8}) {
        m[qreg(RDBAL0, q, Q_DCTL)] &= ~QUEUE_ENABLE;
        m[qreg(TDBAL0, q, Q_DCTL)] &= ~QUEUE_ENABLE;
    }
    m[R(VFRE)] &= ~(1u << n);
    m[R(VFTE)] &= ~(1u << n);
    m[R(VFLRE)] |= 1u << n;
    raise_interrupts(c, R(E1000_ICR), ICR_VMMB);
}

// ---------------------------------------------------------------------------
// Register handlers

typedef uint32_t (*ReadOp)(IgbCore *, int);
typedef void (*WriteOp)(IgbCore *, int, uint32_t);
// Indexed by register word and filled once by init_tables. A null entry means that the register
// reads as zero, or that writes to it are ignored.
ReadOp readops[kHandlerRegs];
WriteOp writeops[kHandlerRegs];

uint32_t rd_plain(IgbCore *c, int i) { return c->mac[i]; }
uint32_t rd_clr4(IgbCore *c, int i)
{
    uint32_t v = c->mac[i];
    c->mac[i] = 0;
    return v;
}
uint32_t rd_stat(IgbCore *c, int i) { return e1000x_read_stat(c->mac, i); }
// Adds the SR-IOV state to STATUS: the number of enabled VFs from bit 14 up, and bit 18 as a flag.
// Seven VFs add 0x1C000 + 0x40000 = 0x5C000.
uint32_t rd_status(IgbCore *c, int)
{
    uint32_t v = e1000x_read_status(c->mac);
    uint16_t vfs = num_vfs(c);
    if (vfs) v |= (uint32_t)vfs << 14 | 1u << 18;
    return v;
}
// Reading the low half samples the clock into both halves. The guest has to read SYSTIML first;
// SYSTIMH then belongs to the same instant.
uint32_t rd_systiml(IgbCore *c, int i)
{
    e1000x_timestamp(c->mac, c->timadj, i, R(E1000_SYSTIMH));
    return c->mac[i];
}
uint32_t rd_txstmph(IgbCore *c, int i) { return e1000x_read_stamp_high(c->mac, i, R(E1000_TSYNCTXCTL)); }
uint32_t rd_rxsatrh(IgbCore *c, int i) { return e1000x_read_stamp_high(c->mac, i, R(E1000_TSYNCRXCTL)); }
// Returns ICR as it was before the read. The read clears it except when MSI-X is enabled, IMS is
// nonzero, no interrupt is asserted and GPIE_NSICR is off; in that case the guest clears bits by
// writing them.
uint32_t rd_icr(IgbCore *c, int i)
{
    uint32_t *m = c->mac;
    uint32_t ret = m[i];
    if ((m[R(GPIE)] & GPIE_NSICR) || !m[R(E1000_IMS)] || (m[i] & ICR_ASSERTED) || !msix_enabled(c->owner)) {
        lower_interrupts(c, R(E1000_ICR), 0xffffffff);
    }
    automask(c);
    return ret;
}
uint32_t rd_ims(IgbCore *c, int) { return c->mac[R(E1000_IMS)]; }
uint32_t rd_eicr(IgbCore *c, int i)
{
    uint32_t v = c->mac[i];
    c->mac[i] = 0;
    return v;
}
uint32_t rd_eitr(IgbCore *c, int i) { return c->eitr_guest_value[i - R(EITR)]; }
// A semaphore taken by reading: the reader gets the old value and bit 0 is set behind it. Whoever
// reads 0 owns the semaphore, and a write with bit 0 clear gives it back.
uint32_t rd_swsm(IgbCore *c, int i)
{
    uint32_t v = c->mac[i];
    c->mac[i] |= 1;
    return v;
}
// The three bits cleared here are one-time events from the PF. A second read no longer shows them,
// so the VF driver has to act on the first value it gets.
uint32_t rd_v2pmb(IgbCore *c, int i)
{
    uint32_t v = c->mac[i];
    c->mac[i] &= ~(V2P_PFSTS | V2P_PFACK | V2P_RSTD);
    return v;
}

void wr_plain(IgbCore *c, int i, uint32_t v) { c->mac[i] = v; }
void wr_16(IgbCore *c, int i, uint32_t v) { c->mac[i] = v & 0xffff; }
void wr_dbal(IgbCore *c, int i, uint32_t v) { c->mac[i] = v & ~0x1fu; }
// The mask keeps the ring length a multiple of 16, the size of one descriptor, and below 1 MiB, so
// dividing by 16 leaves no remainder.
void wr_dlen(IgbCore *c, int i, uint32_t v) { c->mac[i] = v & 0xffff0; }
void wr_w1c(IgbCore *c, int i, uint32_t v) { c->mac[i] &= ~v; }
void wr_eecd(IgbCore *c, int i, uint32_t v) { c->mac[i] = (v & ~0x7B00u) | (c->mac[i] & 0x7B00u); }
void wr_gcr(IgbCore *c, int i, uint32_t v) { c->mac[i] = (v & ~0x06800000u) | (c->mac[i] & 0x06800000u); }
// CTRL answers at two offsets, and both copies are kept equal. CTRL_RST is not stored. The reset
// comes last and replaces the value just written, so after it CTRL holds its reset value.
void wr_ctrl(IgbCore *c, int, uint32_t v)
{
    c->mac[R(E1000_CTRL)] = c->mac[R(CTRL_DUP)] = v & ~CTRL_RST;
    if (v & CTRL_RST) core_reset(c, true);
}
// Bit 10 is cleared by writing it as zero. The write changes nothing else in STATUS.
void wr_status(IgbCore *c, int i, uint32_t v)
{
    if (!(v & (1u << 10))) c->mac[i] &= ~(1u << 10);
}
// Bits 12 and 13 are not stored and read back as zero. Bit 14 is the PF driver's signal that its
// reset is over: for each VF RSTI goes and RSTD appears, which the VF sees once through rd_v2pmb.
void wr_ctrl_ext(IgbCore *c, int i, uint32_t v)
{
    c->mac[i] = v & ~((1u << 12) | (1u << 13));
    if (v & (1u << 14)) {
        for (int n = 0; n < kVfs; n++) {
            c->mac[R(V2PMAILBOX) + n] = (c->mac[R(V2PMAILBOX) + n] & ~V2P_RSTI) | V2P_RSTD;
        }
    }
}
// Reads one EEPROM word at once. The word address is in bits 2 to 15 and bit 0 starts the read;
// the answer has bit 1 as the done flag and the data in the upper half. Writing 0xD reads word 3
// and leaves 0xE plus the data. For an address beyond the EEPROM the done flag stays clear.
void wr_eerd(IgbCore *c, int i, uint32_t v)
{
    uint32_t addr = (v >> 2) & 0x3fff;
    if ((v & 1) && addr < kEepromWords) c->mac[i] = addr << 2 | 2 | (uint32_t)c->eeprom[addr] << 16;
    else c->mac[i] = addr << 2;
}
// Performs a PHY access within the register write, so the ready bit 28 is set on return. Bit 27
// asks for a read and bit 26 for a write. A PHY address other than 1 or a register without the
// needed right sets the error bit 30. Bit 29 asks for an interrupt on completion.
void wr_mdic(IgbCore *c, int i, uint32_t v)
{
    uint32_t reg = (v >> 16) & 0x1f;
    if (((v >> 21) & 0x1f) != 1) {
        v = c->mac[i] | (1u << 30);
    } else if (v & (1u << 27)) {
        if (phy_regcap[reg] & PHY_R) v = (v & ~0xffffu) | c->phy[reg];
        else v |= 1u << 30;
    } else if (v & (1u << 26)) {
        if (!(phy_regcap[reg] & PHY_W)) {
            v |= 1u << 30;
        } else if (reg == 0) {
            // The mask leaves out bits 15 and 9, so they read back as zero. Bit 9, the restart of
            // autonegotiation, is therefore tested in v and not in the stored value, and it takes
            // effect only with autonegotiation enabled.
            c->phy[0] = v & 0x7DC0;
            if ((v & MII_BMCR_ANRESTART) && (v & MII_BMCR_AUTOEN)) {
                e1000x_restart_autoneg(c->mac, c->phy, &c->autoneg_timer);
            }
        } else {
            c->phy[reg] = (uint16_t)v;
        }
    }
    c->mac[i] = v | (1u << 28);
    if (v & (1u << 29)) raise_interrupts(c, R(E1000_ICR), ICR_MDAC);
}
// automask comes first because it tests ICR_ASSERTED, which the write below may clear.
void wr_icr(IgbCore *c, int, uint32_t v)
{
    automask(c);
    lower_interrupts(c, R(E1000_ICR), v);
}
void wr_ics(IgbCore *c, int, uint32_t v) { raise_interrupts(c, R(E1000_ICR), v); }
// Goes through raise_interrupts, so unmasking a cause that is already pending signals it at once.
void wr_ims(IgbCore *c, int, uint32_t v) { raise_interrupts(c, R(E1000_IMS), v & IMS_VALID); }
void wr_imc(IgbCore *c, int, uint32_t v) { lower_interrupts(c, R(E1000_IMS), v); }
uint32_t ext_mask(IgbCore *c) { return msix_mode(c) ? EIMS_MSIX : EIMS_LEGACY; }
void wr_eics(IgbCore *c, int, uint32_t v) { raise_interrupts(c, R(EICR), v & ext_mask(c)); }
void wr_eims(IgbCore *c, int, uint32_t v) { raise_interrupts(c, R(EIMS), v & ext_mask(c)); }
void wr_eimc(IgbCore *c, int, uint32_t v) { lower_interrupts(c, R(EIMS), v & ext_mask(c)); }
void wr_eicr(IgbCore *c, int, uint32_t v) { lower_interrupts(c, R(EICR), v & ext_mask(c)); }
void wr_eiac(IgbCore *c, int i, uint32_t v)
{
    if (msix_mode(c)) c->mac[i] |= v & EIMS_MSIX;
}
void wr_eiam(IgbCore *c, int i, uint32_t v) { c->mac[i] |= ~(v & ext_mask(c)); }
// The guest reads back what it wrote through eitr_guest_value, while mac keeps just the bits that
// timer_arm uses as the delay.
void wr_eitr(IgbCore *c, int i, uint32_t v)
{
    c->eitr_guest_value[i - R(EITR)] = v & 0x7fffffff;
    c->mac[i] = v & 0x7ffe;
}
void wr_pbaclr(IgbCore *c, int i, uint32_t v)
{
    c->mac[i] = v & 0x1f;
    if (msix_enabled(c->owner)) {
        for (int k = 0; k < 5; k++) {
            if (v & (1u << k)) msix_clr_pending(c->owner, k);
        }
    }
}
// VF n's views of the extended registers.
void wr_vtext(IgbCore *c, int i, uint32_t v)
{
    // A VF's block is 0x100 bytes, or 64 words, so the division gives the VF and the remainder its
    // register. The VF's three low bits move to its group of causes: for VF 2 the shift is 22 - 6
    // = 16, so they become bits 16 to 18.
    int n = (i - R(PVTCTRL)) / 64;
    uint32_t reg = (uint32_t)(i - R(PVTCTRL)) % 64 * 4;
    c->mac[i] = v;
    uint32_t bits = (v & 7) << (22 - 3 * n);
    if (!msix_mode(c)) bits &= EIMS_LEGACY;
    switch (reg) {
    case 0x20: raise_interrupts(c, R(EICR), bits); break;
    case 0x24: raise_interrupts(c, R(EIMS), bits); break;
    case 0x28: lower_interrupts(c, R(EIMS), bits); break;
    case 0x2C: if (msix_mode(c)) c->mac[R(EIAC)] |= bits; break;
    case 0x30: c->mac[R(EIAM)] |= ~bits; break;
    case 0x80: lower_interrupts(c, R(EICR), bits); break;
    }
}
uint32_t rd_vteicr(IgbCore *c, int i) { return rd_clr4(c, i); }
void wr_vtctrl(IgbCore *c, int i, uint32_t v)
{
    if (v & CTRL_RST) core_vf_reset(c, (i - R(PVTCTRL)) / 64);
}
// Translates the VF's own vector numbers into extended causes for queue n. The low byte is for
// receive and the next for transmit, both valid with bit 7 set. VF 2 writing 0x81 yields 0x80 |
// (16 + 1) = 0x91 in the receive byte of IVAR0 + 2.
void wr_vtivar(IgbCore *c, int i, uint32_t v)
{
    int n = i - R(VTIVAR);
    c->mac[i] = v;
    uint32_t base = 22 - 3 * (uint32_t)n;
    if (v & 0x80) c->mac[R(IVAR0) + n] |= 0x80 | (base + (v & 7));
    if (v & 0x8000) c->mac[R(IVAR0) + n] |= (0x80 | (base + ((v >> 8) & 7))) << 8;
}
// PF side of mailbox n. A message or an acknowledgement sets the matching bit for the VF and
// interrupts it. PFU takes the shared buffer unless the VF holds it, so the driver has to read the
// register back to learn whether it succeeded. A write without PFU gives the buffer up. RVFU
// cancels the VF's claim and its pending mailbox causes.
void wr_pfmb(IgbCore *c, int i, uint32_t v)
{
    int n = i - R(P2VMAILBOX);
    uint32_t *p2v = &c->mac[i], *v2p = &c->mac[R(V2PMAILBOX) + n];
    if (v & P2V_STS) {
        *v2p |= V2P_PFSTS;
        interrupt_vf(c, n);
    }
    if (v & P2V_ACK) {
        *v2p |= V2P_PFACK;
        interrupt_vf(c, n);
    }
    if (v & P2V_PFU) {
        if (!(*p2v & P2V_VFU)) {
            *p2v |= P2V_PFU;
            *v2p |= V2P_PFU;
        }
    } else {
        *p2v &= ~P2V_PFU;
        *v2p &= ~V2P_PFU;
    }
    if (v & P2V_RVFU) {
        *v2p &= ~V2P_VFU;
        c->mac[R(MBVFICR)] &= ~((1u << n) | (1u << (16 + n)));
    }
}
// VF side of the same mailbox. MBVFICR tells the PF driver which VF called: bit n for a message,
// bit 16 + n for an acknowledgement. The buffer is taken by the same rule as in wr_pfmb, and a
// write without VFU releases it, so a VF that wants to keep it has to repeat the bit.
void wr_vfmb(IgbCore *c, int i, uint32_t v)
{
    int n = i - R(V2PMAILBOX);
    uint32_t *v2p = &c->mac[i], *p2v = &c->mac[R(P2VMAILBOX) + n];
    if (v & V2P_REQ) {
        c->mac[R(MBVFICR)] |= 1u << n;
        raise_interrupts(c, R(E1000_ICR), ICR_VMMB);
    }
    if (v & V2P_ACK) {
        c->mac[R(MBVFICR)] |= 1u << (16 + n);
        raise_interrupts(c, R(E1000_ICR), ICR_VMMB);
    }
    if (v & V2P_VFU) {
        if (!(*v2p & V2P_PFU)) {
            *v2p |= V2P_VFU;
            *p2v |= P2V_VFU;
        }
    } else {
        *v2p &= ~V2P_VFU;
        *p2v &= ~P2V_VFU;
    }
}
void wr_rctl(IgbCore *c, int i, uint32_t v)
{
    c->mac[i] = v;
    if (v & (3u << 10)) yavo_log_mask(LOG_GUEST_ERROR, "igb: RCTL.DTYP must be zero for compatibility");
    if (v & E1000_RCTL_EN) {
        c->rx_desc_len = 16;
        start_recv(c);
    }
}
void wr_rdt(IgbCore *c, int i, uint32_t v)
{
    c->mac[i] = v & 0xffff;
    start_recv(c);
}
// Stores the tail and transmits within the guest's write. Queue blocks are 0x40 bytes, or 16
// words, apart, which gives the queue number. Legacy offsets are resolved before this handler
// runs, so the arithmetic holds for them too.
void wr_tdt(IgbCore *c, int i, uint32_t v)
{
    c->mac[i] = v & 0xffff;
    start_xmit(c, (i - (int)R((uint32_t)TDBAL0 + (uint32_t)Q_T)) / 16);
}
void wr_rxcsum(IgbCore *c, int i, uint32_t v)
{
    c->mac[i] = v;
    e1000x_rxcsum_written(c->owner_nic, c->has_vnet, v);
}
void wr_rah0(IgbCore *c, int i, uint32_t v)
{
    c->mac[i] = v;
    e1000x_rah0_written(c->owner_nic, c->mac);
}
void wr_timinca(IgbCore *c, int, uint32_t v) { e1000x_set_timinca(c->mac, &c->timadj, v); }
void wr_timadjh(IgbCore *c, int, uint32_t v) { e1000x_timadjh_written(c->mac, &c->timadj, v); }

// Installs a handler pair for n registers, step bytes apart. A later call replaces an earlier one,
// so init_tables sets the defaults first and the exceptions after them.
void set_ops(uint32_t off, ReadOp r, WriteOp w, uint32_t n = 1, uint32_t step = 4)
{
    for (uint32_t k = 0; k < n; k++) {
        readops[R(off + k * step)] = r;
        writeops[R(off + k * step)] = w;
    }
}

// Maps a legacy register word to its present place. Zero means no alias, which works because no
// alias leads to word 0.
uint16_t alias_of[kMacRegs];

void init_tables(void)
{
    for (int r : {0, 4, 7, 9, 16, 18, 25}) phy_regcap[r] = PHY_R | PHY_W;
    for (int r : {1, 2, 3, 5, 6, 8, 10, 15, 17, 19}) phy_regcap[r] = PHY_R;
    phy_regcap[31] = PHY_W;
    for (uint32_t k = 0; k < 32; k++) alias_of[R(0x0040) + k] = (uint16_t)(R(E1000_RA) + k);
    alias_of[R(0x0168)] = R(FCRTL);
    for (uint32_t k = 0; k < 128; k++) alias_of[R(0x0600) + k] = (uint16_t)(R(E1000_VFTA) + k);
    // The first four queues also answer at their old places, 0x100 bytes apart instead of 0x40.
    // The receive tail of queue 1 at 0x2918 leads to 0xC058.
    for (uint32_t q = 0; q < 4; q++) {
        for (uint32_t r : {0x00u, 0x04u, 0x08u, 0x0Cu, 0x10u, 0x14u, 0x18u, 0x28u, 0x30u}) {
            alias_of[R(0x2800 + 0x100 * q + r)] = (uint16_t)R(RDBAL0 + 0x40 * q + r);
        }
        for (uint32_t r : {0x00u, 0x04u, 0x08u, 0x10u, 0x14u, 0x18u, 0x28u, 0x38u, 0x3Cu}) {
            alias_of[R(0x3800 + 0x100 * q + r)] = (uint16_t)R(TDBAL0 + 0x40 * q + r);
        }
    }
    alias_of[R(0x8000)] = R(RDFH);
    alias_of[R(0x8008)] = R(0x2418);
    alias_of[R(0x8010)] = R(TDFH);
    alias_of[R(0x8018)] = R(0x3418);

    // Everything not handled below is a plain register.
    set_ops(0, rd_plain, wr_plain, kHandlerRegs);
    set_ops(E1000_CTRL, rd_plain, wr_ctrl);
    set_ops(CTRL_DUP, rd_plain, wr_ctrl);
    set_ops(E1000_STATUS, rd_status, wr_status);
    set_ops(E1000_EECD, rd_plain, wr_eecd);
    set_ops(E1000_EERD, rd_plain, wr_eerd);
    set_ops(CTRL_EXT, rd_plain, wr_ctrl_ext);
    set_ops(E1000_MDIC, rd_plain, wr_mdic);
    set_ops(E1000_ICR, rd_icr, wr_icr);
    set_ops(E1000_ICS, rd_plain, wr_ics);
    set_ops(E1000_IMS, rd_ims, wr_ims);
    set_ops(E1000_IMC, rd_ims, wr_imc);
    set_ops(P2VMAILBOX, rd_plain, wr_pfmb, kVfs);
    set_ops(V2PMAILBOX, rd_v2pmb, wr_vfmb, kVfs);
    set_ops(MBVFICR, rd_plain, wr_w1c);
    set_ops(VFLRE, rd_plain, wr_w1c);
    set_ops(EICS, nullptr, wr_eics);
    set_ops(EIMS, rd_plain, wr_eims);
    set_ops(EIMC, nullptr, wr_eimc);
    set_ops(EIAC, rd_plain, wr_eiac);
    set_ops(EIAM, rd_plain, wr_eiam);
    set_ops(EICR, rd_eicr, wr_eicr);
    set_ops(EITR, rd_eitr, wr_eitr, kCauses);
    set_ops(E1000_RCTL, rd_plain, wr_rctl);
    set_ops(0x3554, rd_clr4, nullptr);
    set_ops(0x4124, rd_clr4, nullptr);
    set_ops(E1000_CRCERRS, rd_stat, nullptr, 65);
    set_ops(0x4038, nullptr, nullptr, 2);
    set_ops(E1000_SYSTIML, rd_systiml, wr_plain);
    set_ops(E1000_TIMINCA, rd_plain, wr_timinca);
    set_ops(E1000_TIMADJH, rd_plain, wr_timadjh);
    set_ops(E1000_TXSTMPH, rd_txstmph, wr_plain);
    set_ops(E1000_RXSATRH, rd_rxsatrh, wr_plain);
    set_ops(RXCSUM, rd_plain, wr_rxcsum);
    set_ops(E1000_RA + 4, rd_plain, wr_rah0);
    set_ops(GCR, rd_plain, wr_gcr);
    set_ops(E1000_SWSM, rd_swsm, wr_plain);
    set_ops(PBACLR, rd_plain, wr_pbaclr);
    set_ops(UTA, nullptr, wr_plain, 128);
    for (int q = 0; q < kQueues; q++) {
        uint32_t rb = RDBAL0 + 0x40u * (uint32_t)q, tb = TDBAL0 + 0x40u * (uint32_t)q;
        set_ops(rb + Q_BAL, rd_plain, wr_dbal);
        set_ops(rb + Q_LEN, rd_plain, wr_dlen);
        set_ops(rb + Q_H, rd_plain, wr_16);
        set_ops(rb + Q_T, rd_plain, wr_rdt);
        set_ops(rb + 0x30, rd_clr4, q ? nullptr : wr_plain);
        set_ops(tb + Q_BAL, rd_plain, wr_dbal);
        set_ops(tb + Q_LEN, rd_plain, wr_dlen);
        set_ops(tb + Q_H, rd_plain, wr_16);
        set_ops(tb + Q_T, rd_plain, wr_tdt);
    }
    for (int n = 0; n < kVfs; n++) {
        uint32_t b = PVTCTRL + 0x100u * (uint32_t)n;
        set_ops(b, rd_plain, wr_vtctrl);
        for (uint32_t r : {0x10u, 0x14u, 0x18u, 0x34u, 0x3Cu, 0x40u, 0x44u, 0x48u, 0x50u}) {
            set_ops(b + r, rd_plain, nullptr);
        }
        for (uint32_t r : {0x20u, 0x24u, 0x28u, 0x2Cu, 0x30u}) set_ops(b + r, rd_plain, wr_vtext);
        set_ops(b + 0x80, rd_vteicr, wr_vtext);
        set_ops(VTIVAR + 4u * (uint32_t)n, rd_plain, wr_vtivar);
        set_ops(VTIVAR_MISC + 4u * (uint32_t)n, rd_plain, wr_plain);
    }

    struct { uint32_t off, val; } init[] = {
        {E1000_CTRL, 0x00100209}, {E1000_STATUS, 0x80000400}, {E1000_EECD, 0x00001110},
        {E1000_VET, 0x81008100}, {E1000_TCTL, 0xA40400F8}, {TCTL_EXT, 0x00010840}, {TIPG, 0x00601008},
        {MBVFIMR, 0xFF}, {VFRE, 0xFF}, {VFTE, 0xFF}, {E1000_LEDCTL, 0x07068302}, {RXPBS, 0x40},
        {TXPBS, 0x28}, {0x3590, 0x44}, {RLPML, 0x2600}, {RPLOLR, 0x80000000}, {GCR, 0x06850200},
        {RXCSUM, 0x300},
    };
    for (auto &e : init) mac_reset[R(e.off)] = e.val;
    for (int n = 0; n < kVfs; n++) {
        mac_reset[R(V2PMAILBOX) + n] = V2P_RSTI;
        mac_reset[R(VMOLR) + n] = 0x80002600;
    }
    for (int q = 0; q < kQueues; q++) {
        // Bit 25 is QUEUE_ENABLE. Receive and transmit queue 0 are on after a reset, and the
        // others wait for the guest to enable them.
        mac_reset[qreg(RDBAL0, q, Q_DCTL)] = q ? 0x00010000 : 0x02010000;
        mac_reset[qreg(TDBAL0, q, 0x14)] = 0x2A00;
        mac_reset[qreg(TDBAL0, q, Q_DCTL)] = q ? 0 : 0x02000000;
    }
}

// The index wraps at 0x8000 words, the size of mac. The alias is resolved once, before the bound
// check and the handler call, so a handler sees the present index and not the legacy one.
uint64_t core_read(IgbCore *c, uint64_t off)
{
    uint32_t i = (uint32_t)(off >> 2) & 0x7fff;
    if (alias_of[i]) i = alias_of[i];
    return i < kHandlerRegs && readops[i] ? readops[i](c, (int)i) : 0;
}

void core_write(IgbCore *c, uint64_t off, uint32_t v)
{
    uint32_t i = (uint32_t)(off >> 2) & 0x7fff;
    if (alias_of[i]) i = alias_of[i];
    if (i < kHandlerRegs && writeops[i]) writeops[i](c, (int)i, v);
}

// ---------------------------------------------------------------------------
// Shell

uint64_t mmio_read(void *opaque, hwaddr addr, unsigned) { return core_read(&IGB(opaque)->core, addr); }
void mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned) { core_write(&IGB(opaque)->core, addr, (uint32_t)val); }
const MemoryRegionAccessOps mmio_ops = {
    .read = mmio_read, .write = mmio_write, .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr}, .impl = {4, 4, false},
};
uint64_t flash_read(void *, hwaddr, unsigned) { return 0; }
void flash_write(void *, hwaddr, uint64_t, unsigned) {}
const MemoryRegionAccessOps flash_ops = {
    .read = flash_read, .write = flash_write, .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr}, .impl = {4, 4, false},
};
// A window of two registers for access through I/O space: offset 0 holds a register address and
// offset 4 reads the register there. An address outside the accepted range gives zero, and
// io_write drops the data for it.
uint64_t io_read(void *opaque, hwaddr addr, unsigned)
{
    IgbDevice *s = IGB(opaque);
    if (addr == 0) return s->ioaddr;
    if (addr == 4 && s->ioaddr < 0x1FFFF) return core_read(&s->core, s->ioaddr);
    return 0;
}
void io_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    IgbDevice *s = IGB(opaque);
    if (addr == 0) s->ioaddr = (uint32_t)val;
    else if (addr == 4 && s->ioaddr < 0x1FFFF) core_write(&s->core, s->ioaddr, (uint32_t)val);
}
const MemoryRegionAccessOps io_ops = {
    .read = io_read, .write = io_write, .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr}, .impl = {4, 4, false},
};

const uint16_t igb_eeprom_template[65] = {
    0x0000, 0x0000, 0x0000, 0x0d34, 0xffff, 0x2010, 0xffff, 0xffff, 0x1040, 0xffff, 0x002b, 0x0000, 0x8086,
    0x10c9, 0x0000, 0x70c3, 0x0004, 0x10c9, 0x5c00, 0x0000, 0x2880, 0x0014, 0x4a40, 0x0060, 0x6cfb, 0xc7b0,
    0x0abe, 0x0403, 0x0783, 0x10a6, 0x0001, 0x0602, 0x0004, 0x0020, 0x0000, 0x004a, 0x2080, 0x00f5, 0x10ca,
    0x0000, 0x0000, 0x0000, 0x4784, 0x4602, 0x0000, 0x0000, 0x1000, 0xffff, 0x0100, 0x4000, 0x131f, 0x4013,
    0x0100, 0x4000, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x00e0, 0xffff, 0x0000, 0x0003,
};

// If the peer puts virtio headers in front of its packets, the header is cut off and passed on
// separately. A packet shorter than such a header is refused.
ssize_t nc_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    IgbCore *c = &IGB(yavo_get_nic_opaque(nc))->core;
    if (c->has_vnet) {
        if (size < VIRTIO_NET_HDR_LEN) return -1;
        net_rx_pkt_set_vhdr(c->rx_pkt, buf);
        VirtioNetHdr h = *net_rx_pkt_get_vhdr(c->rx_pkt);
        return receive_internal(c, buf + VIRTIO_NET_HDR_LEN, size - VIRTIO_NET_HDR_LEN, &h, nullptr);
    }
    return receive_internal(c, buf, size, nullptr, nullptr);
}
bool nc_can_receive(NetClientState *nc) { return can_receive(&IGB(yavo_get_nic_opaque(nc))->core); }
void nc_link_status(NetClientState *nc) { set_link_status(&IGB(yavo_get_nic_opaque(nc))->core); }

const NetClientOps net_igb_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = nc_receive,
    .can_receive = nc_can_receive,
    .link_status_changed = nc_link_status,
};

void igb_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    IgbDevice *s = IGB(d);
    pci_default_write_config(d, address, val, len);
    if (s->flr_init) pcie_cap_flr_write_config(d, address, val, len);
    // The write touched the command register and bus mastering is now on. Reception may have
    // become possible, so packets the backend holds are offered again.
    if (address <= PCI_COMMAND && address + len > PCI_COMMAND && (d->config[PCI_COMMAND] & PCI_COMMAND_MASTER)) {
        start_recv(&s->core);
    }
}

// Builds the device: BARs, capabilities, SR-IOV, then the backend, timers, packet contexts and
// EEPROM. The capabilities sit at fixed places in config space that must not overlap: power
// management at 0x40, MSI at 0x50, MSI-X at 0x70, PCI Express at 0xA0, and in extended space AER
// at 0x100, ARI at 0x150 and SR-IOV at 0x160.
void igb_pci_realize(PCIDevice *pd, Error **errp)
{
    IgbDevice *s = IGB(pd);
    DeviceState *dev = DEVICE(pd);
    IgbCore *c = &s->core;
    pd->config[PCI_CACHE_LINE_SIZE] = 0x10;
    pd->config[PCI_INTERRUPT_PIN] = 1;
    memory_region_init_io(&s->mmio, OBJECT(s), &mmio_ops, s, "igb-mmio", 0x20000);
    pci_register_bar(pd, 0, 0, &s->mmio);
    memory_region_init_io(&s->flash, OBJECT(s), &flash_ops, s, "igb-flash", 0x20000);
    pci_register_bar(pd, 1, 0, &s->flash);
    memory_region_init_io(&s->io, OBJECT(s), &io_ops, s, "igb-io", 32);
    pci_register_bar(pd, 2, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    memory_region_init(&s->msix, OBJECT(s), "igb-msix", 0x4000);
    pci_register_bar(pd, 3, PCI_BASE_ADDRESS_MEM_TYPE_64, &s->msix);
    yavo_macaddr_default_if_unset(&s->conf.macaddr);

    if (pcie_endpoint_cap_init(pd, 0xA0) < 0) hw_error("Failed to initialize PCIe capability");
    Error *err = nullptr;
    // MSI-X and MSI are optional. An error from either is discarded, and raise_interrupts uses
    // whichever way the guest has enabled, down to the pin.
    if (msix_init(pd, kPfVectors, &s->msix, 3, 0, &s->msix, 3, 0x2000, 0x70, &err) >= 0) {
        for (int i = 0; i < kPfVectors; i++) msix_vector_use(pd, i);
    } else {
        error_free(err);
        err = nullptr;
    }
    if (msi_init(pd, 0x50, 1, true, true, &err) < 0) {
        error_free(err);
        err = nullptr;
    }
    int pm = pci_pm_init(pd, 0x40, &err);
    if (err) {
        error_report_err(err);
        err = nullptr;
    } else if (pm >= 0) {
        pci_set_word(pd->config + 0x40 + PCI_PM_PMC, 0x0022);
        pci_set_word(pd->wmask + 0x40 + PCI_PM_CTRL, 0x1F03);
        pci_set_word(pd->w1cmask + 0x40 + PCI_PM_CTRL, 0x8000);
    }
    if (pm < 0) hw_error("Failed to initialize PM capability");
    if (s->flr_init) pcie_cap_flr_init(pd);
    if (pcie_aer_init(pd, 1, 0x100, 0x40, &err) < 0) hw_error("Failed to initialize AER capability");
    pcie_ari_init(pd, 0x150);
    // A failure here is handed to the caller through errp, after MSI-X has been undone. The
    // backend, the timers and the packet contexts are created further down, so this path has none
    // of them to release.
    if (!pcie_sriov_pf_init(pd, 0x160, TYPE_IGBVF, 0x10CA, kVfs, kVfs, 0x80, 2, errp)) {
        if (msix_present(pd)) {
            msix_unuse_all_vectors(pd);
            msix_uninit(pd, &s->msix, &s->msix);
        }
        return;
    }
    pcie_sriov_pf_init_vf_bar(pd, 0, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH, 0x4000);
    pcie_sriov_pf_init_vf_bar(pd, 3, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH, 0x4000);

    s->nic = yavo_new_nic(&net_igb_info, &s->conf, object_get_typename(OBJECT(s)), dev->id,
                          &dev->mem_reentrancy_guard, s);
    // The highest index is 0, so there is one backend queue and tx_send puts the frames of all 16
    // rings on it.
    c->max_queue_num = 0;
    memcpy(c->permanent_mac, s->conf.macaddr.a, 6);
    yavo_format_nic_info_str(yavo_get_queue(s->nic), s->conf.macaddr.a);
    NetClientState *nc = yavo_get_queue(s->nic);
    c->has_vnet = nc->peer && yavo_has_vnet_hdr(nc->peer);
    if (c->has_vnet) yavo_set_vnet_hdr_len(nc->peer, VIRTIO_NET_HDR_LEN);
    c->owner = pd;
    c->owner_nic = s->nic;
    timer_init_ms(&c->autoneg_timer, YAVO_CLOCK_VIRTUAL, autoneg_timer, c);
    for (int i = 0; i < kCauses; i++) {
        c->eitr[i].core = c;
        // delay_reg is a word index into mac, so adding i moves to the next EITR register.
        c->eitr[i].delay_reg = (int)R(EITR) + i;
        c->eitr[i].running = false;
        timer_init_ns(&c->eitr[i].timer, YAVO_CLOCK_VIRTUAL, on_eitr_timer, &c->eitr[i]);
    }
    for (auto &tx : c->tx) net_tx_pkt_init(&tx.tx_pkt, 64);
    net_rx_pkt_init(&c->rx_pkt);
    // The template consists of 16-bit words, but its length is passed in bytes.
    e1000x_core_prepare_eeprom(c->eeprom, igb_eeprom_template, sizeof(igb_eeprom_template), 0x10C9,
                               s->conf.macaddr.a);
}

// Releases the timers before the packet contexts and the backend, since their callbacks use the
// core and its NIC. The PCI capabilities follow.
void igb_pci_uninit(PCIDevice *pd)
{
    IgbDevice *s = IGB(pd);
    IgbCore *c = &s->core;
    e1000x_timer_free(&c->autoneg_timer);
    for (auto &t : c->eitr) e1000x_timer_free(&t.timer);
    for (auto &tx : c->tx) e1000x_tx_pkt_free(&tx.tx_pkt);
    e1000x_rx_pkt_free(&c->rx_pkt);
    pcie_sriov_pf_exit(pd);
    pcie_aer_exit(pd);
    pcie_cap_exit(pd);
    e1000x_pci_nic_exit(pd, s->nic, &s->msix);
}

void igb_reset_hold(Object *obj, ResetType) { core_reset(&IGB(obj)->core, false); }

// ---------------------------------------------------------------------------
// Saved state

int igb_pre_save(void *opaque)
{
    IgbCore *c = &IGB(opaque)->core;
    // With the link down, autonegotiation is marked complete in the saved state. igb_post_load
    // would otherwise take it as still running, set the link up and start the timer.
    if (link_down(c) && (c->phy[MII_BMCR] & MII_BMCR_AUTOEN)) {
        c->phy[MII_BMSR] |= MII_BMSR_AN_COMP;
        update_flowctl_status(c);
    }
    for (auto &tx : c->tx) {
        // Fragments collected so far are not part of the saved state, so the frame cannot be
        // completed later. skip_cp makes process_tx_desc drop the rest of it up to its last
        // descriptor.
        if (net_tx_pkt_has_fragments(tx.tx_pkt)) tx.skip_cp = true;
    }
    return 0;
}

int igb_post_load(void *opaque, int)
{
    IgbDevice *s = IGB(opaque);
    IgbCore *c = &s->core;
    // The backend's link state is not saved itself; it follows from the link bit in STATUS. This
    // comes before the autonegotiation check below, which may set the link up again.
    yavo_get_queue(s->nic)->link_down = !(c->mac[R(E1000_STATUS)] & E1000_STATUS_LU);
    for (auto &t : c->eitr) {
        // A throttle interval that was open starts over with its full length. mac has been loaded
        // by now, so timer_arm finds the EITR value.
        if (t.running) timer_arm(&t);
    }
    if ((c->phy[MII_BMCR] & MII_BMCR_AUTOEN) && !(c->phy[MII_BMSR] & MII_BMSR_AN_COMP)) {
        // Autonegotiation was under way when the state was saved. autoneg_timer gives up if the
        // link is down, so the link is set up first, and the negotiation ends 500 ms from now.
        yavo_get_queue(s->nic)->link_down = false;
        timer_mod(&c->autoneg_timer, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL) + 500);
    }
    c->rx_desc_len = 16;
    return 0;
}

#define F(name, field, type) \
    vmstate_field(name, offsetof(IgbDevice, field), sizeof(((IgbDevice *)0)->field), &vmstate_info_##type)
// esize is the size of one element and n their number. They are given by hand and have to match
// the array's declaration.
#define FA(name, field, type, esize, n) \
    vmstate_field(name, offsetof(IgbDevice, field), esize, &vmstate_info_##type, VMS_ARRAY, 0, n)

const SavedStateField intr_timer_fields[] = {
    vmstate_field("timer", offsetof(IgbIntrTimer, timer), sizeof(YAVOTimer), &vmstate_info_timer),
    vmstate_field("running", offsetof(IgbIntrTimer, running), sizeof(bool), &vmstate_info_bool),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_intr_timer = {
    .name = "igb-intr-timer", .version_id = 1, .minimum_version_id = 1, .fields = intr_timer_fields,
};

// Names the four words of one context slot. The offsets are relative to a row of IgbTxState::ctx,
// and vmstate_tx applies the description to both rows.
const SavedStateField tx_ctx_fields[] = {
    vmstate_field("vlan_macip_lens", 0, 4, &vmstate_info_uint32),
    vmstate_field("seqnum_seed", 4, 4, &vmstate_info_uint32),
    vmstate_field("type_tucmd_mlhl", 8, 4, &vmstate_info_uint32),
    vmstate_field("mss_l4len_idx", 12, 4, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_tx_ctx = {
    .name = "igb-tx-ctx", .version_id = 1, .minimum_version_id = 1, .fields = tx_ctx_fields,
};

#define TXF(name, field, type) \
    vmstate_field(name, offsetof(IgbTxState, field), sizeof(((IgbTxState *)0)->field), &vmstate_info_##type)
const SavedStateField tx_fields[] = {
    vmstate_nested("ctx", offsetof(IgbTxState, ctx), 16, &vmstate_tx_ctx, 2),
    TXF("first_cmd_type_len", first_cmd_type_len, uint32),
    TXF("first_olinfo_status", first_olinfo_status, uint32),
    TXF("first", first, bool),
    TXF("skip_cp", skip_cp, bool),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_tx = {
    .name = "igb-tx", .version_id = 2, .minimum_version_id = 2, .fields = tx_fields,
};

// What moves to another host. The pointers, has_vnet and max_queue_num are left out because
// igb_pci_realize sets them there. The packet contexts are left out too, which is why igb_pre_save
// marks unfinished frames.
const SavedStateField igb_fields[] = {
    vmstate_nested("parent_obj", 0, sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("parent_obj", 0, sizeof(PCIDevice), &vmstate_msix),
    F("ioaddr", ioaddr, uint32),
    F("core.rx_desc_len", core.rx_desc_len, uint8),
    FA("core.eeprom", core.eeprom, uint16, 2, kEepromWords),
    FA("core.phy", core.phy, uint16, 2, 32),
    FA("core.mac", core.mac, uint32, 4, kMacRegs),
    FA("core.permanent_mac", core.permanent_mac, uint8, 1, 6),
    vmstate_nested("core.eitr", offsetof(IgbDevice, core.eitr), sizeof(IgbIntrTimer), &vmstate_intr_timer, kCauses),
    FA("core.eitr_guest_value", core.eitr_guest_value, uint32, 4, kCauses),
    vmstate_nested("core.tx", offsetof(IgbDevice, core.tx), sizeof(IgbTxState), &vmstate_tx, kQueues),
    F("core.timadj", core.timadj, int64),
    vmstate_end_of_fields(),
};

const SavedStateDescription igb_vmstate = {
    .name = "igb",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = 3,  // before its VFs (2): loading enables them, which resets them
    .post_load = igb_post_load,
    .pre_save = igb_pre_save,
    .fields = igb_fields,
};

const DeviceProperty igb_properties[] = {
    DEFINE_NIC_PROPERTIES(IgbDevice, conf),
    DEFINE_PROP_BOOL("x-pcie-flr-init", IgbDevice, flr_init, true),
};

void igb_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = igb_pci_realize;
    k->exit = igb_pci_uninit;
    k->config_write = igb_write_config;
    k->vendor_id = 0x8086;
    k->device_id = 0x10C9;
    k->revision = 1;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    dc->desc = "Intel 82576 Gigabit Ethernet Controller";
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
    rc->phases.hold = igb_reset_hold;
    dc->vmsd = &igb_vmstate;
    device_class_set_props(dc, igb_properties);
}

void igb_instance_init(Object *obj)
{
    IgbDevice *s = IGB(obj);
    device_add_bootindex_property(obj, &s->bootindex, "bootindex", "/ethernet-phy@0", DEVICE(s));
}

const InterfaceRef igb_ifaces[] = {{INTERFACE_PCIE_DEVICE}, {}};

void igb_register_types(void)
{
    // The tables are shared by the device instances and are filled before the type is registered,
    // so no device can meet them empty.
    init_tables();
    static TypeDescriptor t = {};
    t.name = TYPE_IGB;
    t.parent = TYPE_PCI_DEVICE;
    t.instance_size = sizeof(IgbDevice);
    t.instance_init = igb_instance_init;
    t.class_init = igb_class_init;
    t.interfaces = igb_ifaces;
    type_register_static(&t);
}

}  // namespace

type_init(igb_register_types)

// ---------------------------------------------------------------------------
// Services of the PF to its VFs

uint64_t igb_core_mmio_read(PCIDevice *pf, uint64_t addr) { return core_read(&IGB(pf)->core, addr); }
// addr is an offset in the PF's register space, such as igb_vf_to_pf_addr returns, not the VF's
// own offset. The access runs the same handlers as one from the PF driver.
void igb_core_mmio_write(PCIDevice *pf, uint64_t addr, uint32_t val) { core_write(&IGB(pf)->core, addr, val); }
void igb_vf_reset(PCIDevice *pf, uint16_t vfn)
{
    if (vfn < kVfs) core_vf_reset(&IGB(pf)->core, vfn);
}
bool igb_pf_flr_enabled(PCIDevice *pf) { return IGB(pf)->flr_init; }

// Translates a register offset of VF n into the PF's register space, or returns -1 if the VF has
// no such register. A VF reaches just its own mailbox, interrupt block and two queue pairs this
// way, since n is bounded here and goes into those offsets.
int64_t igb_vf_to_pf_addr(uint64_t addr, uint16_t n, bool write)
{
    if (n >= kVfs) return -1;
    uint64_t vt = 0x100ull * n;
    switch (addr) {
    case 0x0000: case 0x0004: return (int64_t)(PVTCTRL + vt);
    // These two are shared with the PF, so a VF may read them but not write them.
    case 0x0008: case 0x1048: return write ? -1 : (int64_t)addr;
    case 0x0C40: return (int64_t)(V2PMAILBOX + 4u * n);
    case 0x0F04: return PBACLR;
    case 0x0F0C: return (int64_t)(0x5480 + 4u * n);
    case 0x0F10: case 0x0F14: case 0x0F18: case 0x0F34: case 0x0F3C: case 0x0F40: case 0x0F44: case 0x0F48:
    case 0x0F50: return (int64_t)(0x10000 + (addr - 0x0F00) + vt);
    case 0x1520: case 0x1524: case 0x1528: case 0x152C: case 0x1530:
        return (int64_t)(0x10020 + (addr - 0x1520) + vt);
    case 0x1580: return (int64_t)(PVTEICR + vt);
    // A VF's three throttle registers follow its causes. For VF 3 the first is 0x16D8 - 0x24 =
    // 0x16B4, which is EITR + 13 * 4, and 13 is 22 - 3 * 3.
    case 0x1680: case 0x1684: case 0x1688: return (int64_t)(0x16D8 - 0xC * n + (addr - 0x1680));
    case 0x1700: return (int64_t)(VTIVAR + 4u * n);
    case 0x1740: return (int64_t)(VTIVAR_MISC + 4u * n);
    case 0x24E8: case 0x34E8: return (int64_t)addr;
    }
    // A VF sees one 64-byte message buffer at 0x0800. Each VF's buffer is a separate window of
    // VMBMEM, so VF 2 lands at 0x0880.
    if (addr >= 0x0800 && addr < 0x0840) return (int64_t)(VMBMEM + 0x40u * n + (addr - 0x0800));
    static const uint32_t rx_regs[] = {0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x18, 0x28, 0x30};
    static const uint32_t tx_regs[] = {0x00, 0x04, 0x08, 0x10, 0x14, 0x18, 0x28, 0x38, 0x3C};
    // half is the VF's own queue number. Queue 1 lies 0x200 bytes, or eight queue blocks, above
    // queue 0: the receive tail 0x2918 of VF 3 becomes 0xC000 + 0x200 + 0xC0 + 0x18 = 0xC2D8,
    // which is queue 11.
    for (uint32_t half = 0; half < 2; half++) {
        for (uint32_t r : rx_regs) {
            if (addr == 0x2800 + 0x100 * half + r) return (int64_t)(RDBAL0 + 0x200 * half + 0x40u * n + r);
        }
        for (uint32_t r : tx_regs) {
            if (addr == 0x3800 + 0x100 * half + r) return (int64_t)(TDBAL0 + 0x200 * half + 0x40u * n + r);
        }
    }
    return -1;
}
