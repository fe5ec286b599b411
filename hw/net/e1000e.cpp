// "e1000e" (82574L): the PCI Express shell with its four BARs and the I/O
// window, and the core behind it: the register file with its handler
// tables, PHY and EEPROM, interrupts in legacy, MSI and MSI-X modes with
// the delay and throttling timers, two receive rings in the legacy,
// extended and packet-split formats with RSS, and two transmit rings with
// checksum, VLAN and segmentation offloads through the transmit packet
// builder. Registers, descriptors and rings are guest input: ring walks
// are bounded by one pass, DMA reaches only guest RAM.
#include <glib.h>
#include <string.h>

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
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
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

// Guest accesses to BAR 0 or the I/O window end in core_read and core_write, which resolve aliases
// and call a handler from two tables; the handlers change one array of registers that the rest of
// the core works on. Tail writes start the work: TDT runs start_xmit, while RDT releases queued
// frames that come back through nc_receive into receive_internal. Both paths report through
// set_interrupt_cause, directly or after a delay timer. init_tables has to run before a device
// exists, and realize has to set the owner pointers before the first core_reset.
#define TYPE_E1000E "e1000e"

namespace {

// Registers are stored as an array of 32-bit words, so a byte offset becomes an index by dropping
// two bits: RDLEN at 0x2808 is mac[0xA02]. Handlers receive this index, not the offset.
#define R(off) ((off) >> 2)

// Registers beyond the common ones.
enum {
    CTRL_DUP = 0x0004, CTRL_EXT = 0x0018, FLA = 0x001C, FCAL = 0x0028, FCAH = 0x002C, FCT = 0x0030,
    EIAC = 0x00DC, IAM = 0x00E0, IVAR = 0x00E4, EITR = 0x00E8, FCTTV = 0x0170, TIPG = 0x0410,
    EXTCNF_CTRL = 0x0F00, EXTCNF_SIZE = 0x0F08, PHY_CTRL = 0x0F10, PBS = 0x1008, EEMNGCTL = 0x1010,
    FLASHT = 0x1028, EEWR = 0x102C, FLSWCTL = 0x1030, FLOL = 0x1050, FCRTL = 0x2160, FCRTH = 0x2168,
    PSRCTL = 0x2170, RDFH = 0x2410, RXDCTL = 0x2828, RXDCTL1 = 0x2928, RSRPD = 0x2C00, RAID = 0x2C08,
    TDFH = 0x3410, TIDV = 0x3820, TARC0 = 0x3840, TARC1 = 0x3940, TXDCTL1 = 0x3928,
    FCRUC = 0x4058, RUC = 0x40A4, IAC = 0x4100, TSCTFC = 0x40FC,
    RXCSUM = 0x5000, RFCTL = 0x5008, MAVTV0 = 0x5010, WUC = 0x5800, WUS = 0x5810, MRQC = 0x5818,
    GCR = 0x5B00, FACTPS = 0x5B30, PBACLR = 0x5B68, RETA = 0x5C00, RSSRK = 0x5C80, FCRTV = 0x5F40,
    SYSTIML = 0xB600, SYSTIMH = 0xB604, TIMADJL = 0xB60C, TIMADJH = 0xB610, TSYNCTXCTL = 0xB614,
    TXSTMPH = 0xB61C, TSYNCRXCTL = 0xB620, RXSATRH = 0xB630, RXCFGL = 0xB634, RXUDP = 0xB638,
};

// Interrupt causes.
enum : uint32_t {
    // MSIX_CAUSES is the sum of the five causes from RXQ0 to OTHER. OTHER_CAUSES holds those that
    // raise_interrupts folds into ICR_OTHER under MSI-X, among them LSC, RXO, MDAC, SRPD and ACK.
    // ICR_ASSERTED is a summary bit kept by raise_interrupts and lies outside IMS_VALID, so wr_ims
    // cannot unmask it.
    ICR_TXDW = 0x1, ICR_TXQE = 0x2, ICR_LSC = 0x4, ICR_RXDMT0 = 0x10, ICR_RXO = 0x40, ICR_RXT0 = 0x80,
    ICR_MDAC = 0x200, ICR_SRPD = 0x10000, ICR_ACK = 0x20000, ICR_RXQ0 = 0x100000, ICR_RXQ1 = 0x200000,
    ICR_TXQ0 = 0x400000, ICR_TXQ1 = 0x800000, ICR_OTHER = 0x1000000, ICR_ASSERTED = 0x80000000,
    IMS_VALID = 0x01F782D7, MSIX_CAUSES = 0x01F00000, OTHER_CAUSES = 0x00070244,
};
enum : uint32_t {
    CTRL_EXT_EIAME = 1u << 24, CTRL_EXT_IAME = 1u << 27, CTRL_EXT_INT_TIMERS_CLEAR = 1u << 29,
    CTRL_EXT_PBA_CLR = 1u << 31, CTRL_RST = 1u << 26, CTRL_VME = 1u << 30, CTRL_PHY_RST = 1u << 31,
    RFCTL_IPV6_DIS = 1u << 10, RFCTL_IPV6_XSUM_DIS = 1u << 11, RFCTL_ACK_DIS = 1u << 12,
    RFCTL_ACK_DATA_DIS = 1u << 13, RFCTL_IPFRSP_DIS = 1u << 14, RFCTL_EXTEN = 1u << 15,
    RFCTL_IPV6_EX_DIS = 1u << 16, RXCSUM_IPOFLD = 1u << 8, RXCSUM_TUOFLD = 1u << 9, RXCSUM_PCSD = 1u << 13,
};
// Receive status bits.
enum : uint32_t {
    // The low bits are status and the top byte carries errors. A legacy descriptor has only a byte
    // for each, so write_packet_to_guest shifts the error bits down by 24: bit 29 lands as 0x20
    // and bit 30 as 0x40.
    RXD_DD = 1, RXD_EOP = 2, RXD_VP = 8, RXD_UDPCS = 0x10, RXD_TCPCS = 0x20, RXD_IPCS = 0x40,
    RXD_IPIDV = 0x200, RXD_ACK = 0x8000, RXD_TCPE = 1u << 29, RXD_IPE = 1u << 30,
};

constexpr int kMsixVectors = 5;
// 0x8000 words span 0x20000 bytes, the size of BAR 0, so the 15-bit index that core_read and
// core_write compute stays inside the array.
constexpr uint32_t kMacRegs = 0x8000;
// The handler tables are shorter than the register array and cover offsets below 0x1A000. An index
// at or above this limit has to be caught before a table lookup, as core_read and core_write do
// after alias translation.
constexpr uint32_t kHandlerRegs = 0x6800;
constexpr int kPhyPages = 7;
// Reset values of the register file; registers above take 0.
uint32_t mac_reset[11663];

struct E1000eCore;

// One delay or throttling timer. The delay is not stored here: timer_arm reads it from register
// delay_reg at each start, so a guest's new value counts from the next arming. The running flag is
// what the interrupt code tests and what the saved state uses to decide on re-arming, so it has to
// change together with the timer.
struct E1000eIntrTimer {
    YAVOTimer timer;
    bool running;
    int delay_reg;
    uint32_t delay_resolution_ns;
    E1000eCore *core;
};

// Transmit state of one ring that lasts from descriptor to descriptor. props comes from the latest
// context descriptor and stays valid for later frames; sum_needed, cptse and skip_cp belong to the
// frame being gathered and are cleared at its EOP.
struct E1000eTxState {
    TxContextProps props;
    uint8_t sum_needed;
    bool cptse;
    bool skip_cp;
    NetTxPacket *tx_pkt;
};

// The whole controller state behind the BARs. rxbuf_sizes, rx_desc_buf_size, rx_desc_len and
// rxbuf_min_shift are derived from registers and have to be recomputed when a saved state is
// loaded. The guest values of ITR and EITR are kept apart because the registers hold a clamped
// copy.
struct E1000eCore {
    uint32_t mac[kMacRegs];
    uint16_t phy[kPhyPages][32];
    uint16_t eeprom[64];
    uint32_t rxbuf_sizes[4];
    uint32_t rx_desc_buf_size;
    uint32_t rxbuf_min_shift;
    uint8_t rx_desc_len;
    E1000eTxState tx[2];
    NetRxPacket *rx_pkt;
    uint32_t delayed_causes;
    E1000eIntrTimer radv, rdtr, raid, tadv, tidv, itr, eitr[kMsixVectors];
    // What the guest last wrote, cut to 16 bits. Reads return this, while the register array holds
    // at least 500 for the timers.
    uint32_t itr_guest_value, eitr_guest_value[kMsixVectors];
    YAVOTimer autoneg_timer;
    uint8_t permanent_mac[6];
    int64_t timadj;
    uint16_t vet;
    PCIDevice *owner;
    NICState *owner_nic;
    int max_queue_num;
    bool has_vnet;
};

// parent_obj has to stay the first member: the E1000E cast and the saved state's parent entries at
// offset 0 both treat a PCIDevice pointer as a pointer to this struct.
struct E1000eDevice {
    PCIDevice parent_obj;
    NICState *nic;
    NICConfig conf;
    MemoryRegion mmio, flash, io, msix;
    uint32_t ioaddr;
    // The first pair comes from the properties and is overwritten by an incoming saved state; the
    // _used pair keeps what realize put into config space. e1000e_post_load compares the two to
    // detect a differently configured source.
    uint16_t subsys_ven, subsys, subsys_ven_used, subsys_used;
    uint8_t disable_vnet;
    bool init_vet, timadj;
    int32_t bootindex;
    E1000eCore core;
};

#define E1000E(obj) ((E1000eDevice *)(obj))


bool link_down(E1000eCore *c) { return yavo_get_queue(c->owner_nic)->link_down; }
bool msix_on(E1000eCore *c) { return msix_enabled(c->owner); }

// ---------------------------------------------------------------------------
// Interrupts

void timer_arm(E1000eIntrTimer *t)
{
    uint64_t delay = (uint64_t)t->core->mac[t->delay_reg] * t->delay_resolution_ns;
    timer_mod(&t->timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + (int64_t)delay);
    t->running = true;
}

void timer_stop(E1000eIntrTimer *t)
{
    if (t->running) {
        timer_del(&t->timer);
        t->running = false;
    }
}

// Signals through MSI when it is enabled, else by asserting the interrupt line. Only the line case
// counts in IAC, and only the line needs lowering later, which lower_interrupts does.
void legacy_raise(E1000eCore *c)
{
    if (msi_enabled(c->owner)) {
        msi_notify(c->owner, 0);
    } else {
        e1000x_inc_reg_if_not_full(c->mac, R(IAC));
        pci_set_irq(c->owner, 1);
    }
}

// ivar_entry is a 4-bit IVAR field: bit 3 marks it valid and the low three bits name the vector.
// The value 0xA selects vector 2. Vectors 5 to 7 can be encoded but do not exist, so they are
// skipped. The automatic clearing below runs even when no message was sent.
void msix_notify_one(E1000eCore *c, uint32_t cause, uint32_t ivar_entry)
{
    if (ivar_entry & 8) {
        unsigned v = ivar_entry & 7;
        if (v < kMsixVectors) {
            // While the vector's throttling timer runs, no message goes out here; the timer's
            // callback sends one when it expires.
            if (!c->eitr[v].running) {
                if (c->mac[R(EITR) + v]) timer_arm(&c->eitr[v]);
                msix_notify(c->owner, v);
            }
        }
    }
    if (c->mac[R(CTRL_EXT)] & CTRL_EXT_EIAME) c->mac[R(IAM)] &= ~cause;
    // Only causes the guest selected in EIAC are cleared automatically. They leave ICR at once,
    // and also leave IMS unless IAME is set, in which case masking is left to IAM on an ICR
    // access.
    uint32_t clear = c->mac[R(EIAC)] & cause;
    c->mac[R(E1000_ICR)] &= ~clear;
    if (!(c->mac[R(CTRL_EXT)] & CTRL_EXT_IAME)) c->mac[R(E1000_IMS)] &= ~clear;
}

// The order matches the IVAR fields: element i is routed by nibble i, so reordering this table
// would send causes to the wrong vectors.
const uint32_t kMsixCauseOrder[5] = {ICR_RXQ0, ICR_RXQ1, ICR_TXQ0, ICR_TXQ1, ICR_OTHER};

uint32_t ivar_entry(E1000eCore *c, int i) { return (c->mac[R(IVAR)] >> (4 * i)) & 0xF; }

// Sets bits in ICR (new causes) or in IMS (newly unmasked ones) and signals only what becomes both
// pending and unmasked by this call. With IMS at 0x80, a first RXT0 turns ICR into 0x80000080 and
// signals; a second RXT0 before the guest clears the first finds it in old and signals nothing.
void raise_interrupts(E1000eCore *c, int reg, uint32_t causes)
{
    bool msix = msix_on(c);
    uint32_t *m = c->mac;
    uint32_t old = m[R(E1000_IMS)] & m[R(E1000_ICR)];
    m[reg] |= causes;
    if (msix && (m[R(E1000_ICR)] & OTHER_CAUSES)) m[R(E1000_ICR)] |= ICR_OTHER;
    // ASSERTED follows the other bits: it is set when any cause is pending, and a lone ASSERTED
    // bit is cleared so that ICR reads as 0.
    if (m[R(E1000_ICR)] & ~ICR_ASSERTED) {
        m[R(E1000_ICR)] |= ICR_ASSERTED;
    } else {
        m[R(E1000_ICR)] = 0;
    }
    // ICS is a plain-read register, so it has to be kept as a copy of ICR here and in
    // lower_interrupts.
    m[R(E1000_ICS)] = m[R(E1000_ICR)];
    uint32_t raised = m[R(E1000_IMS)] & m[R(E1000_ICR)] & ~old;
    if (!raised) return;
    if (msix) {
        for (int i = 0; i < 5; i++) {
            if (raised & kMsixCauseOrder[i]) msix_notify_one(c, kMsixCauseOrder[i], ivar_entry(c, i));
        }
        return;
    }
    // During the throttling interval the cause just stays in ICR. The timer callback looks at ICR
    // and IMS again and raises the interrupt then if it is still wanted.
    if (c->itr.running) return;
    if (m[R(E1000_ITR)]) timer_arm(&c->itr);
    legacy_raise(c);
}

// The counterpart of raise_interrupts, for either ICR or IMS. The interrupt line drops only once
// no pending cause is unmasked; MSI and MSI-X are messages and have no level to lower.
void lower_interrupts(E1000eCore *c, int reg, uint32_t causes)
{
    uint32_t *m = c->mac;
    m[reg] &= ~causes;
    m[R(E1000_ICS)] = m[R(E1000_ICR)];
    if (!(m[R(E1000_IMS)] & m[R(E1000_ICR)]) && !msix_on(c) && !msi_enabled(c->owner)) {
        pci_set_irq(c->owner, 0);
    }
}

// The point where held-back causes rejoin new ones. All five delay timers are stopped because the
// interrupt they were waiting to raise happens now; leaving one running would fire again with
// nothing to report. Calling it with causes 0 simply releases what was delayed.
void set_interrupt_cause(E1000eCore *c, uint32_t causes)
{
    causes |= c->delayed_causes;
    c->delayed_causes = 0;
    timer_stop(&c->radv);
    timer_stop(&c->rdtr);
    timer_stop(&c->raid);
    timer_stop(&c->tidv);
    timer_stop(&c->tadv);
    raise_interrupts(c, R(E1000_ICR), causes);
}

// Holds receive causes back; true when they stay delayed.
bool delay_rx_causes(E1000eCore *c, uint32_t *causes)
{
    // With MSI-X on, these timers are not used and the causes pass through unchanged; EITR limits
    // the rate per vector instead.
    if (msix_on(c)) return false;
    uint32_t delayable = ICR_RXQ0 | ICR_RXQ1 | ICR_RXT0;
    if (!(c->mac[R(RFCTL)] & RFCTL_ACK_DIS)) delayable |= ICR_ACK;
    c->delayed_causes |= *causes & delayable;
    *causes &= ~delayable;
    // Returning false loses nothing although the delayable bits have already left *causes: the
    // caller goes on to set_interrupt_cause, which adds delayed_causes back. Any cause that cannot
    // wait, such as RXO, therefore brings the waiting ones along.
    if (c->mac[R(E1000_RDTR)] == 0 || *causes) return false;
    if (c->mac[R(RAID)] == 0 && (c->delayed_causes & ICR_ACK)) return false;
    // RDTR restarts with each delayed frame, so it expires only after a quiet gap. RADV and RAID
    // start once and are left running, which caps the total wait under steady traffic.
    timer_arm(&c->rdtr);
    if (!c->radv.running && c->mac[R(E1000_RADV)]) timer_arm(&c->radv);
    if (!c->raid.running && (c->delayed_causes & ICR_ACK)) timer_arm(&c->raid);
    return true;
}

// The same scheme for transmit: TIDV restarts each time and TADV bounds the wait. start_xmit
// builds its causes from just the four bits kept here, so zeroing *causes drops none of them.
bool delay_tx_causes(E1000eCore *c, uint32_t *causes)
{
    if (msix_on(c)) return false;
    c->delayed_causes |= *causes & (ICR_TXQE | ICR_TXDW | ICR_TXQ0 | ICR_TXQ1);
    *causes = 0;
    timer_arm(&c->tidv);
    if (!c->tadv.running && c->mac[R(E1000_TADV)]) timer_arm(&c->tadv);
    return true;
}

void intrmgr_on_timer(void *opaque)
{
    E1000eIntrTimer *t = (E1000eIntrTimer *)opaque;
    t->running = false;
    set_interrupt_cause(t->core, 0);
}

// Ends the legacy throttling interval. The guest may have read ICR or masked the cause meanwhile,
// so both registers are checked again before an interrupt is raised.
void intrmgr_on_throttling_timer(void *opaque)
{
    E1000eIntrTimer *t = (E1000eIntrTimer *)opaque;
    E1000eCore *c = t->core;
    t->running = false;
    if (c->mac[R(E1000_IMS)] & c->mac[R(E1000_ICR)]) legacy_raise(c);
}

void intrmgr_on_msix_throttling_timer(void *opaque)
{
    E1000eIntrTimer *t = (E1000eIntrTimer *)opaque;
    t->running = false;
    // The vector number is the timer's position in the eitr array, so this callback fits only
    // timers that live there.
    msix_notify(t->core->owner, (unsigned)(t - t->core->eitr));
}

// Drops delayed causes as well as timers; otherwise events from before a reset would surface in
// the first interrupt after it.
void intrmgr_reset(E1000eCore *c)
{
    c->delayed_causes = 0;
    E1000eIntrTimer *all[] = {&c->radv, &c->rdtr, &c->raid, &c->tadv, &c->tidv, &c->itr};
    for (E1000eIntrTimer *t : all) timer_stop(t);
    for (auto &t : c->eitr) timer_stop(&t);
}

// ---------------------------------------------------------------------------
// Receive

uint32_t ring_reg(int ring, uint32_t off0) { return R(off0 + ring * 0x100); }

// A tail at or beyond the ring's end also counts as empty, because the head wraps before it could
// ever meet such a tail. With RDLEN 0 the second test holds for any tail, so an unconfigured ring
// is empty too.
bool rx_ring_empty(E1000eCore *c, int r)
{
    uint32_t *m = c->mac;
    return m[ring_reg(r, E1000_RDH)] == m[ring_reg(r, E1000_RDT)] ||
           m[ring_reg(r, E1000_RDT)] >= m[ring_reg(r, E1000_RDLEN)] / 16;
}

// Counts free space in 16-byte units, not descriptors. With RDLEN 128 the ring has 8 units; head 6
// and tail 2 leave 8 + 2 - 6 = 4, namely units 6, 7, 0 and 1. The empty test comes first, so the
// subtraction works on a tail inside the ring.
uint64_t rx_free_units(E1000eCore *c, int r)
{
    uint32_t *m = c->mac;
    uint32_t h = m[ring_reg(r, E1000_RDH)], t = m[ring_reg(r, E1000_RDT)];
    if (rx_ring_empty(c, r)) return 0;
    return h <= t ? t - h : m[ring_reg(r, E1000_RDLEN)] / 16 + t - h;
}

// A 32-byte descriptor takes two units, hence the division. rx_desc_len has to be 16 or 32 by now,
// which calc_rxdesclen sees to when RCTL enables the receiver or a saved state is loaded.
bool rx_has_room(E1000eCore *c, int r, uint64_t bytes)
{
    uint64_t descs = rx_free_units(c, r) / (c->rx_desc_len / 16);
    return descs * c->rx_desc_buf_size >= bytes;
}

void calc_rxdesclen(E1000eCore *c)
{
    uint32_t *m = c->mac;
    if (!(m[R(RFCTL)] & RFCTL_EXTEN)) {
        c->rx_desc_len = 16;
    } else {
        c->rx_desc_len = (m[R(E1000_RCTL)] & (1u << 10)) ? 32 : 16;
    }
}

// Picks one of three sources for the buffer sizes: PSRCTL when RCTL bits 10-11 ask for packet
// split, else RCTL bits 27-30 in KiB, else the classic size code. The PSRCTL reset value
// 0x00040402 gives 256, 4096, 4096 and 0 bytes, 8448 per descriptor. Writes to PSRCTL and RFCTL do
// not recompute this; it happens when RCTL is written with its enable bit set.
void calc_rxbuf_sizes(E1000eCore *c)
{
    uint32_t *m = c->mac;
    uint32_t rctl = m[R(E1000_RCTL)], ps = m[R(PSRCTL)];
    memset(c->rxbuf_sizes, 0, sizeof(c->rxbuf_sizes));
    if (rctl & (3u << 10)) {
        c->rxbuf_sizes[0] = (ps & 0x7f) * 128;
        c->rxbuf_sizes[1] = ((ps >> 8) & 0x3f) * 1024;
        c->rxbuf_sizes[2] = ((ps >> 16) & 0x3f) * 1024;
        c->rxbuf_sizes[3] = ((ps >> 24) & 0x3f) * 1024;
    } else if ((rctl >> 27) & 0xf) {
        c->rxbuf_sizes[0] = ((rctl >> 27) & 0xf) * 1024;
    } else {
        c->rxbuf_sizes[0] = e1000x_rxbufsize(rctl);
    }
    c->rx_desc_buf_size = c->rxbuf_sizes[0] + c->rxbuf_sizes[1] + c->rxbuf_sizes[2] + c->rxbuf_sizes[3];
    calc_rxdesclen(c);
}

// Asks the network layer to retry frames it queued while the card could not take them. It belongs
// after whatever may open the receive path: a new tail, enabling RCTL, link up, or bus mastering.
// Delivery may happen inside the call, so registers and derived sizes have to be up to date first.
void start_recv(E1000eCore *c)
{
    for (int i = 0; i <= c->max_queue_num; i++) yavo_flush_queued_packets(yavo_get_subqueue(c->owner_nic, i));
}

// True as soon as either ring could take one byte. The ring is chosen only when the frame has been
// parsed, so receive_internal checks again for the real length and the real ring.
bool can_receive(E1000eCore *c)
{
    if (!e1000x_rx_ready(c->owner, c->mac)) return false;
    for (int r = 0; r < 2; r++) {
        if (c->mac[ring_reg(r, E1000_RDLEN)] && rx_has_room(c, r, 1)) return true;
    }
    return false;
}

// type is the hash type reported to the guest, 1 to 5, with 0 for a frame that was not hashed. The
// zero-initialised value sends a frame to ring 0.
struct RssInfo {
    bool enabled;
    uint32_t hash, type, queue;
};

// Chooses the receive ring from the frame's hash. RSS counts as on only with the matching MRQC
// mode, RXCSUM.PCSD and extended descriptors together, since the hash shares a descriptor field
// with the checksum data. The packet has to be attached to rx_pkt before this runs.
RssInfo rss_classify(E1000eCore *c)
{
    uint32_t *m = c->mac;
    RssInfo info = {};
    if ((m[R(MRQC)] & 3) != 1 || !(m[R(RXCSUM)] & RXCSUM_PCSD) || !(m[R(RFCTL)] & RFCTL_EXTEN)) return info;
    info.enabled = true;
    bool ip4, ip6;
    EthL4HdrProto l4;
    net_rx_pkt_get_protocols(c->rx_pkt, &ip4, &ip6, &l4);
    uint32_t mrqc = m[R(MRQC)];
    bool tcp = l4 == ETH_L4_HDR_PROTO_TCP;
    if (ip4) {
        // The more specific type is tried first. A TCP frame falls back to the plain IPv4 hash
        // when only bit 17 is enabled, and to no hash when neither bit is.
        if (tcp && (mrqc & (1u << 16))) info.type = 1;
        else if (mrqc & (1u << 17)) info.type = 2;
    } else if (ip6) {
        // With IPV6_EX_DIS set, a frame that has extension headers can still match type 5, but not
        // the two types that take those headers into account.
        bool ex_ok = !((m[R(RFCTL)] & RFCTL_IPV6_EX_DIS) && net_rx_pkt_has_ip6_ext(c->rx_pkt));
        if (ex_ok && tcp && (mrqc & (1u << 18))) info.type = 3;
        else if (ex_ok && (mrqc & (1u << 19))) info.type = 4;
        else if (mrqc & (1u << 20)) info.type = 5;
    }
    if (!info.type) return info;
    // Indexed by info.type. Entry 0 only fills the slot, as type 0 has returned already.
    static const NetRxPktRssType kinds[6] = {NET_RX_RSS_IPV4, NET_RX_RSS_IPV4_TCP, NET_RX_RSS_IPV4,
                                             NET_RX_RSS_IPV6_TCP_EX, NET_RX_RSS_IPV6_EX, NET_RX_RSS_IPV6};
    uint8_t key[40];
    // The key registers are laid out as little-endian bytes so that the hash sees the same 40-byte
    // key on any host.
    for (int i = 0; i < 10; i++) stl_le(key + 4 * i, m[R(RSSRK) + i]);
    info.hash = net_rx_pkt_calc_rss_hash(c->rx_pkt, kinds[info.type], key);
    // The low seven hash bits pick one of 128 byte-wide entries packed four to a register. Index
    // 37 is byte 1 of the tenth register (37 / 4 = 9, 37 % 4 = 1), and bit 7 of that byte is the
    // ring number.
    uint32_t idx = info.hash & 0x7f;
    uint8_t reta = (uint8_t)(m[R(RETA) + idx / 4] >> (8 * (idx % 4)));
    info.queue = (reta >> 7) & 1;
    return info;
}

// The metadata of a frame's last descriptor: status, RSS or IP id, VLAN.
void build_rx_metadata(E1000eCore *c, const RssInfo &rss, uint32_t *status, uint32_t *mrq, uint32_t *rss_field,
                       uint16_t *vlan)
{
    uint32_t *m = c->mac;
    NetRxPacket *p = c->rx_pkt;
    bool ip4, ip6;
    EthL4HdrProto l4;
    net_rx_pkt_get_protocols(p, &ip4, &ip6, &l4);
    *status = RXD_DD | RXD_EOP | e1000x_rx_vlan_status(p, vlan);
    *mrq = *rss_field = 0;
    // One descriptor field serves two uses: the RSS hash when the frame was classified, or the
    // IPv4 identification when RSS is off, with IPIDV telling the guest which it got. With PCSD
    // clear both outputs stay 0.
    if (m[R(RXCSUM)] & RXCSUM_PCSD) {
        if (rss.enabled) {
            *rss_field = rss.hash;
            *mrq = rss.type | rss.queue << 8;
        } else if (ip4) {
            *status |= RXD_IPIDV;
            *rss_field = net_rx_pkt_get_ip_id(p);
        }
    }
    if (net_rx_pkt_is_tcp_ack(p) && !((m[R(RFCTL)] & RFCTL_ACK_DATA_DIS) && net_rx_pkt_has_tcp_data(p))) {
        *status |= RXD_ACK;
    }
    bool l4x = l4 == ETH_L4_HDR_PROTO_TCP || l4 == ETH_L4_HDR_PROTO_UDP;
    // The packet type goes to bits 16 and up: 1 for IPv4, 2 for IPv4 with TCP or UDP, 5 for IPv6
    // and 6 for IPv6 with TCP or UDP. RFCTL.IPV6_DIS makes an IPv6 frame report 0.
    uint32_t ptype = 0;
    if (ip6 && (m[R(RFCTL)] & RFCTL_IPV6_DIS)) ptype = 0;
    else if (l4x) ptype = ip4 ? 2u : ip6 ? 6u : 0u;
    else if (ip4) ptype = 1;
    else if (ip6) ptype = 5;
    *status |= ptype << 16;
    // Returning here leaves the checksum bits clear, so the guest does not take an IPv6 frame's
    // checksum as verified when it turned that off.
    if (ip6 && (m[R(RFCTL)] & RFCTL_IPV6_XSUM_DIS)) return;
    *status |= e1000x_rx_csum_status(m, p);
}

// The header length packet split puts in buffer 0, or 0 for no split.
size_t split_header_len(E1000eCore *c)
{
    uint32_t *m = c->mac;
    if (!(m[R(RFCTL)] & RFCTL_EXTEN) || !(m[R(E1000_RCTL)] & (1u << 10))) return 0;
    bool ip4, ip6;
    EthL4HdrProto l4;
    net_rx_pkt_get_protocols(c->rx_pkt, &ip4, &ip6, &l4);
    if (!ip4 && !ip6) return 0;
    if (ip4 && (m[R(RFCTL)] & RFCTL_IPFRSP_DIS) && net_rx_pkt_is_ip4_fragment(c->rx_pkt)) return 0;
    // For TCP and UDP the split falls after the transport header, for other IP frames after the IP
    // header. A plain 54-byte Ethernet, IPv4 and TCP header puts 54 bytes in buffer 0.
    size_t h = (l4 == ETH_L4_HDR_PROTO_TCP || l4 == ETH_L4_HDR_PROTO_UDP) ? net_rx_pkt_get_l5_hdr_offset(c->rx_pkt)
                                                                          : net_rx_pkt_get_l4_hdr_offset(c->rx_pkt);
    // The caller writes this many bytes to buffer 0 without another bound, so the length has to
    // fit both that buffer and the frame. A header that is too long turns the split off for the
    // whole frame.
    if (!h || h > c->rxbuf_sizes[0] || h > net_rx_pkt_get_total_len(c->rx_pkt)) return 0;
    return h;
}

// Spreads the frame over as many descriptors as it needs. With 1024-byte buffers and SECRC set, a
// 1518-byte frame puts 1024 bytes in the first descriptor and 494 in the second; offset then
// equals total and the second gets the final status. Call it only after rx_has_room has accepted
// the total length.
void write_packet_to_guest(E1000eCore *c, int r, const RssInfo &rss)
{
    uint32_t *m = c->mac;
    PCIDevice *d = c->owner;
    const uint8_t *data = net_rx_pkt_get_data(c->rx_pkt);
    size_t flen = net_rx_pkt_get_total_len(c->rx_pkt);
    size_t total = flen + ((m[R(E1000_RCTL)] & E1000_RCTL_SECRC) ? 0 : 4);
    size_t dlen = c->rx_desc_len;
    bool ps = dlen == 32;
    bool legacy = !(m[R(RFCTL)] & RFCTL_EXTEN);
    size_t hdr_len = ps ? split_header_len(c) : 0;
    size_t offset = 0;
    bool first = true;
    static const uint8_t zeros[16] = {};
    uint32_t ring_units = m[ring_reg(r, E1000_RDLEN)] / 16;
    // The pass limit ends the walk even if the head does not meet the tail. That can happen with
    // 32-byte descriptors, where the head moves by two units and may step over an odd tail.
    for (uint32_t pass = 0; offset < total && pass <= ring_units; pass++) {
        if (rx_ring_empty(c, r)) return;
        uint64_t base = ((uint64_t)m[ring_reg(r, E1000_RDBAH)] << 32 | m[ring_reg(r, E1000_RDBAL)]) +
                        16ull * m[ring_reg(r, E1000_RDH)];
        // Cleared first, so a read that stores nothing looks like a descriptor with address 0.
        // Such a descriptor takes no data but is still written back and passed over.
        uint8_t desc[32] = {};
        nic_dma_read(d, base, desc, dlen);
        uint64_t ba[4] = {ldq_le(desc), 0, 0, 0};
        int nbuf = 1;
        if (ps) {
            for (int i = 1; i < 4; i++) ba[i] = ldq_le(desc + 8 * i);
            nbuf = 4;
        }
        uint32_t lens[4] = {};
        size_t share = 0;
        uint16_t hdr_status = 0;
        if (ba[0]) {
            uint32_t sizes[4] = {c->rxbuf_sizes[0], ps ? c->rxbuf_sizes[1] : 0, ps ? c->rxbuf_sizes[2] : 0,
                                 ps ? c->rxbuf_sizes[3] : 0};
            if (!ps) sizes[0] = c->rx_desc_buf_size < c->rxbuf_sizes[0] ? c->rx_desc_buf_size : c->rxbuf_sizes[0];
            if (offset < flen) {
                size_t remaining = flen - offset;
                int k0 = 0;
                if (hdr_len) {
                    // Under header split, buffer 0 is reserved for the header, so data starts at
                    // buffer 1 in the following descriptors too, where buffer 0 stays unused with
                    // length 0.
                    k0 = 1;
                    if (first) {
                        nic_dma_write(d, ba[0], data + offset, hdr_len);
                        lens[0] = (uint32_t)hdr_len;
                        share = hdr_len;
                        remaining -= hdr_len;
                        // Bit 15 tells the guest that the header was split off, and the low bits
                        // give its length: 54 bytes become 0x8036.
                        hdr_status = (uint16_t)(hdr_len | 0x8000);
                    }
                }
                for (int k = k0; k < nbuf && remaining; k++) {
                    size_t n = remaining < sizes[k] ? remaining : sizes[k];
                    // A buffer with no size or no address is passed over, and its bytes go to the
                    // next one. Whatever does not fit stays for the next descriptor, because
                    // offset advances only by share.
                    if (!n || !ba[k]) continue;
                    // share already includes the header and earlier buffers, so it also serves as
                    // the read position. After a 54-byte header, buffer 1 starts at byte 54 of the
                    // frame.
                    nic_dma_write(d, ba[k], data + offset + share, n);
                    lens[k] += (uint32_t)n;
                    share += n;
                    remaining -= n;
                }
            } else if (c->rx_desc_buf_size) {
                size_t fcs = total - offset;
                for (int k = 0; k < nbuf && fcs; k++) {
                    size_t n = fcs < sizes[k] ? fcs : sizes[k];
                    if (!n || !ba[k]) continue;
                    nic_dma_write(d, ba[k], zeros, n);
                    lens[k] += (uint32_t)n;
                    share += n;
                    fcs -= n;
                }
            }
            if (share) first = false;
        }
        offset += share;
        bool last = offset >= total && ba[0];
        uint32_t status = RXD_DD, mrq = 0, rss_field = 0;
        uint16_t vlan = 0;
        if (last) build_rx_metadata(c, rss, &status, &mrq, &rss_field, &vlan);
        uint8_t wb[32] = {};
        // The descriptor is overwritten in the layout the guest chose, with DD held back. Only
        // buffer 0's length fits the legacy form; the split form adds the header status and three
        // more lengths.
        if (legacy) {
            stw_le(wb + 8, (uint16_t)lens[0]);
            wb[12] = (uint8_t)(status & ~RXD_DD);
            wb[13] = (uint8_t)(status >> 24);
            stw_le(wb + 14, vlan);
        } else {
            stl_le(wb, mrq);
            stl_le(wb + 4, rss_field);
            stl_le(wb + 8, status & ~RXD_DD);
            stw_le(wb + 12, (uint16_t)lens[0]);
            stw_le(wb + 14, vlan);
            if (ps) {
                stw_le(wb + 16, hdr_status);
                for (int k = 1; k < 4; k++) stw_le(wb + 16 + 2 * k, (uint16_t)lens[k]);
            }
        }
        nic_dma_write(d, base, wb, dlen);
        // DD goes out in a second, separate write. A guest polling the descriptor must not see it
        // as done before its length, VLAN tag and other fields are in place, so the two writes
        // cannot be merged or swapped.
        if (legacy) {
            wb[12] |= RXD_DD;
            nic_dma_write(d, base + 12, wb + 12, 1);
        } else {
            stl_le(wb + 8, status);
            nic_dma_write(d, base + 8, wb + 8, 4);
        }
        // The head advances by one unit for a 16-byte descriptor and by two for a 32-byte one,
        // then wraps to 0 at the ring's end. It is updated after the write-back, so a head the
        // guest reads back covers finished descriptors only.
        uint32_t rdh = m[ring_reg(r, E1000_RDH)] + (uint32_t)(dlen / 16);
        if ((uint64_t)rdh * 16 >= m[ring_reg(r, E1000_RDLEN)]) rdh = 0;
        m[ring_reg(r, E1000_RDH)] = rdh;
    }
    // The totals count delivered frames only; the early return on an empty ring skips them.
    if (offset >= total) {
        e1000x_update_rx_total_stats(m, net_rx_pkt_get_packet_type(c->rx_pkt), flen, total);
    }
}

// Returns the original size both for a stored frame and for one the filters drop, 0 when the ring
// has no room, and -1 while the link or receiver is off. Loopback frames from the transmit side
// enter here too, so filters and ring selection treat them like frames from the network.
ssize_t receive_internal(E1000eCore *c, const uint8_t *buf, size_t size, const VirtioNetHdr *vhdr)
{
    uint32_t *m = c->mac;
    if (!(m[R(E1000_STATUS)] & E1000_STATUS_LU) || !(m[R(E1000_RCTL)] & E1000_RCTL_EN)) return -1;
    // Taken before padding: the caller expects the length it passed in, while size may grow to the
    // minimum frame length.
    ssize_t full = (ssize_t)size;
    // buf may point into this array after padding, so it has to live until the frame has been
    // written to the guest.
    uint8_t min_buf[60];
    if (vhdr) {
        *net_rx_pkt_get_vhdr(c->rx_pkt) = *vhdr;
    } else {
        net_rx_pkt_unset_vhdr(c->rx_pkt);
    }
    buf = e1000x_pad_short_frame(m, buf, &size, min_buf);
    if (e1000x_is_oversized(m, size)) return full;
    EthPacketType type = get_eth_packet_type(buf);
    uint16_t vet = (uint16_t)m[R(E1000_VET)];
    if (e1000x_is_vlan_packet(buf, vet) && !e1000x_rx_vlan_filter(m, buf + 12)) return full;
    if (!e1000x_rx_group_filter(m, buf)) return full;
    net_rx_pkt_set_packet_type(c->rx_pkt, type);
    // Has to come before RSS, length and checksum queries, which all work on the attached packet.
    // The total length is read back afterwards because attaching may strip the VLAN tag when
    // CTRL.VME is set.
    net_rx_pkt_attach(c->rx_pkt, buf, size, (m[R(E1000_CTRL)] & CTRL_VME) != 0, vet);
    RssInfo rss = rss_classify(c);
    int r = (int)rss.queue;
    size_t total = net_rx_pkt_get_total_len(c->rx_pkt) + ((m[R(E1000_RCTL)] & E1000_RCTL_SECRC) ? 0 : 4);
    uint32_t causes = 0;
    ssize_t ret;
    if (rx_has_room(c, r, total)) {
        // A frame from a host stack may carry an unfinished transport checksum. It is completed in
        // the packet before the copy, as the guest sees plain bytes without the virtio header.
        if (net_rx_pkt_get_vhdr(c->rx_pkt)->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) net_rx_pkt_fix_l4_csum(c->rx_pkt);
        write_packet_to_guest(c, r, rss);
        if (total < (m[R(RSRPD)] & 0xfff)) causes |= ICR_SRPD;
        if (!(m[R(RFCTL)] & RFCTL_ACK_DIS) && net_rx_pkt_is_tcp_ack(c->rx_pkt) &&
            !((m[R(RFCTL)] & RFCTL_ACK_DATA_DIS) && net_rx_pkt_has_tcp_data(c->rx_pkt))) {
            causes |= ICR_ACK;
        }
        if (msix_on(c)) {
            causes |= r ? ICR_RXQ1 : ICR_RXQ0;
        } else {
            causes |= ICR_RXT0;
            // The low-water cause, given for exactly this many free units. Shifting the byte
            // length by 5 yields half the ring's units: RDLEN 4096 is 256 units, and 4096 >> 5 is
            // 128. Shifts 6 and 7 give a quarter and an eighth.
            if (rx_free_units(c, r) == (m[ring_reg(r, E1000_RDLEN)] >> c->rxbuf_min_shift)) {
                causes |= ICR_RXDMT0;
            }
        }
        ret = full;
    } else {
        causes |= ICR_RXO;
        ret = 0;
    }
    if (!delay_rx_causes(c, &causes)) set_interrupt_cause(c, causes);
    return ret;
}

// ---------------------------------------------------------------------------
// Transmit

void tx_pkt_loopback(void *opaque, const VirtioNetHdr *vhdr, const uint8_t *frame, size_t len)
{
    receive_internal((E1000eCore *)opaque, frame, len, vhdr);
}

// Applies the offloads to a complete, parsed packet and hands it on. Bit 0 of sum_needed asks for
// the IP header checksum, bit 1 for the TCP or UDP one. A false return means the frame was not
// sent, and process_tx_desc then leaves it out of the statistics.
bool tx_send(E1000eCore *c, int q)
{
    E1000eTxState *tx = &c->tx[q];
    uint32_t *m = c->mac;
    // Maps a ring to a back-end queue. With max_queue_num at 0, both rings send through queue 0.
    int target = q < c->max_queue_num ? q : c->max_queue_num;
    if (tx->props.tse && tx->cptse) {
        if (!net_tx_pkt_build_vheader(tx->tx_pkt, true, true, tx->props.mss)) return false;
        net_tx_pkt_update_ip_checksums(tx->tx_pkt);
        e1000x_inc_reg_if_not_full(m, R(E1000_TSCTC));
    } else {
        if ((tx->sum_needed & 2) && !net_tx_pkt_build_vheader(tx->tx_pkt, false, true, 0)) return false;
        if (tx->sum_needed & 1) net_tx_pkt_update_ip_hdr_checksum(tx->tx_pkt);
    }
    // Loopback can be requested in the PHY or by RCTL bit 6; either way the frame goes to
    // tx_pkt_loopback and re-enters the receive path instead of leaving through the back end.
    if ((c->phy[0][MII_BMCR] & MII_BMCR_LOOPBACK) || (m[R(E1000_RCTL)] & (1u << 6))) {
        return net_tx_pkt_send_custom(tx->tx_pkt, false, tx_pkt_loopback, c);
    }
    return net_tx_pkt_send(tx->tx_pkt, yavo_get_subqueue(c->owner_nic, target));
}

void tx_stats(E1000eCore *c, NetTxPacket *pkt)
{
    // The guest's byte counters include the 4-byte frame check sequence, which the packet does not
    // hold.
    e1000x_update_tx_stats(c->mac, net_tx_pkt_get_packet_type(pkt), (int)net_tx_pkt_get_total_len(pkt) + 4);
}

// Handles one descriptor. A context descriptor only updates the offload parameters and returns;
// legacy and data descriptors add a fragment, and EOP sends what was gathered. A command word of
// 0x2D100040 means an extended data descriptor of 64 bytes with TSE, RS and EOP.
void process_tx_desc(E1000eCore *c, int q, const uint8_t *dp)
{
    E1000eTxState *tx = &c->tx[q];
    uint32_t cmd = ldl_le(dp + 8), sta = ldl_le(dp + 12);
    bool dext = cmd & (1u << 29), data = cmd & (1u << 20);
    if (dext && !data) {
        e1000x_read_tx_ctx_descr(dp, &tx->props);
        return;
    }
    if (dext) {
        tx->sum_needed = (uint8_t)(sta >> 8);
        tx->cptse = cmd & (1u << 26);
    } else {
        tx->cptse = false;
    }
    // Once a fragment cannot be added, the rest of the frame is ignored up to its EOP, so a frame
    // with a hole in it is not sent.
    if (!tx->skip_cp && !net_tx_pkt_add_raw_fragment_pci(tx->tx_pkt, c->owner, ldq_le(dp), cmd & 0xffff)) {
        tx->skip_cp = true;
    }
    if (cmd & (1u << 24)) {  // EOP
        if (!tx->skip_cp && net_tx_pkt_parse(tx->tx_pkt)) {
            // The tag is inserted only if both the card (CTRL.VME) and this descriptor (bit 30)
            // ask for it. The tag itself comes from the last two bytes of the descriptor.
            if ((c->mac[R(E1000_CTRL)] & CTRL_VME) && (cmd & (1u << 30))) {
                net_tx_pkt_setup_vlan_header_ex(tx->tx_pkt, lduw_le(dp + 14), (uint16_t)c->mac[R(E1000_VET)]);
            }
            if (tx_send(c, q)) tx_stats(c, tx->tx_pkt);
        }
        // Reset even after a failed or skipped frame, so the next one starts clean. props is left
        // alone because a driver may set one context for many frames.
        tx->skip_cp = false;
        net_tx_pkt_reset(tx->tx_pkt);
        tx->sum_needed = 0;
        tx->cptse = false;
    }
}

bool tx_ring_empty(E1000eCore *c, int q)
{
    uint32_t *m = c->mac;
    return m[ring_reg(q, E1000_TDH)] == m[ring_reg(q, E1000_TDT)] ||
           m[ring_reg(q, E1000_TDT)] >= m[ring_reg(q, E1000_TDLEN)] / 16;
}

// Runs from head to tail within the tail write itself. One pass of the ring is the most a call
// does, whatever head and tail hold, and a ring shorter than 16 bytes does nothing. TXQE is
// reported at the end even if no descriptor was found.
void start_xmit(E1000eCore *c, int q)
{
    uint32_t *m = c->mac;
    if (!(m[R(E1000_TCTL)] & E1000_RCTL_EN)) return;  // TCTL.EN is bit 1 as well
    uint32_t cause = ICR_TXQE;
    bool ide = false;
    uint32_t ring = m[ring_reg(q, E1000_TDLEN)] / 16;
    for (uint32_t n = 0; n < ring && !tx_ring_empty(c, q); n++) {
        uint64_t base = ((uint64_t)m[ring_reg(q, E1000_TDBAH)] << 32 | m[ring_reg(q, E1000_TDBAL)]) +
                        16ull * m[ring_reg(q, E1000_TDH)];
        uint8_t dp[16];
        // An unreadable descriptor becomes all zeros: a legacy one of length 0 without EOP or RS,
        // which sends nothing by itself and lets the walk go on.
        if (!nic_dma_read(c->owner, base, dp, sizeof(dp))) memset(dp, 0, sizeof(dp));
        process_tx_desc(c, q, dp);
        uint32_t cmd = ldl_le(dp + 8);
        // Write-back happens when the descriptor asks for it by RS, or for all descriptors when
        // IVAR bit 31 is set. Only the last four bytes are written, with DD added and the other
        // bits kept.
        if ((cmd & (1u << 27)) || (m[R(IVAR)] & (1u << 31))) {
            // The latest written-back descriptor decides for the whole batch whether the interrupt
            // may be delayed.
            ide = cmd & (1u << 31);
            uint32_t sta = ldl_le(dp + 12) | 1;
            uint8_t b[4];
            stl_le(b, sta);
            nic_dma_write(c->owner, base + 12, b, 4);
            cause |= msix_on(c) ? (q ? ICR_TXQ1 : ICR_TXQ0) : ICR_TXDW;
        }
        uint32_t tdh = m[ring_reg(q, E1000_TDH)] + 1;
        if ((uint64_t)tdh * 16 >= m[ring_reg(q, E1000_TDLEN)]) tdh = 0;
        m[ring_reg(q, E1000_TDH)] = tdh;
    }
    // delay_tx_causes refuses under MSI-X, and then the causes are raised at once although the
    // descriptor allowed a delay.
    if (!(ide && delay_tx_causes(c, &cause))) set_interrupt_cause(c, cause);
    net_tx_pkt_reset(c->tx[q].tx_pkt);
}

// ---------------------------------------------------------------------------
// Link, PHY, reset

void update_flowctl_status(E1000eCore *c)
{
    if ((c->phy[0][MII_BMCR] & MII_BMCR_AUTOEN) && (c->phy[0][MII_BMSR] & MII_BMSR_AN_COMP)) {
        c->mac[R(E1000_CTRL)] |= (1u << 27) | (1u << 28);
    }
}

void link_down_regs(E1000eCore *c)
{
    c->mac[R(E1000_STATUS)] &= ~E1000_STATUS_LU;
    c->phy[0][MII_BMSR] &= ~(MII_BMSR_LINK_ST | MII_BMSR_AN_COMP);
    c->phy[0][MII_ANLPAR] &= ~MII_ANLPAR_ACK;
}

// Three cases: link lost, link back with negotiation still to do, and link back with nothing to
// negotiate. Only the last sets link up here; the second leaves it to the negotiation timer, which
// raises its own LSC. Comparing STATUS keeps a repeated notification from interrupting the guest.
void set_link_status(E1000eCore *c)
{
    uint32_t old = c->mac[R(E1000_STATUS)];
    if (link_down(c)) {
        link_down_regs(c);
    } else if ((c->phy[0][MII_BMCR] & MII_BMCR_AUTOEN) && !(c->phy[0][MII_BMSR] & MII_BMSR_AN_COMP)) {
        e1000x_restart_autoneg(c->mac, c->phy[0], &c->autoneg_timer);
    } else {
        c->mac[R(E1000_STATUS)] |= E1000_STATUS_LU;
        c->phy[0][MII_BMSR] |= MII_BMSR_LINK_ST;
        start_recv(c);
    }
    if (c->mac[R(E1000_STATUS)] != old) set_interrupt_cause(c, ICR_LSC);
}

// Ends auto-negotiation. The link may have dropped while the timer ran, so this is checked first.
// The registers are updated before start_recv, since receive_internal turns frames away while
// STATUS shows the link down.
void autoneg_timer(void *opaque)
{
    E1000eCore *c = (E1000eCore *)opaque;
    if (link_down(c)) return;
    e1000x_update_regs_on_autoneg_done(c->mac, c->phy[0]);
    start_recv(c);
    update_flowctl_status(c);
    set_interrupt_cause(c, ICR_LSC);
}

// Reset values of the PHY registers (filled at start-up).
uint16_t kPhyInit[kPhyPages][32] = {
    {0x1140, 0x794D, 0x0141, 0x0CB1, 0x0DE1, 0x07E0, 0x0005, 0x2001, 0, 0x0F00, 0x3C00, 0, 0, 0, 0, 0x3000,
     0x3360, 0xAC08},
};

enum { PHY_R = 1, PHY_W = 2, PHY_ANYPAGE = 4, PHY_RW = 3, PHY_RWA = 7, PHY_RA = 5 };
// Access rights by page and register. A 0 entry means the register does not exist, and MDIC then
// reports an error. PHY_ANYPAGE marks registers that page 0 serves whatever page is selected.
uint8_t phy_regcap[kPhyPages][32];

void init_phy_regcap(void)
{
    kPhyInit[2][16] = 0x0088;
    kPhyInit[2][21] = 0x1046;
    kPhyInit[3][18] = 0x4005;
    for (int r : {0, 4, 7, 9, 22}) phy_regcap[0][r] = PHY_RWA;
    for (int r : {1, 2, 3, 5, 6, 8, 10, 15}) phy_regcap[0][r] = PHY_RA;
    for (int r : {16, 18, 20, 25, 26, 29, 30}) phy_regcap[0][r] = PHY_RW;
    for (int r : {17, 19, 21}) phy_regcap[0][r] = PHY_R;
    for (int r : {16, 18, 21}) phy_regcap[2][r] = PHY_RW;
    phy_regcap[2][19] = PHY_R;
    for (int r = 16; r <= 19; r++) phy_regcap[3][r] = PHY_RW;
    phy_regcap[5][20] = phy_regcap[5][21] = PHY_R;
    phy_regcap[6][17] = PHY_R;
}

// Only for registers wr_mdic has found writable, with page already in range. BMCR drops bits 15
// and 9, which are commands and must not read back, so the restart test looks at the raw data. Bit
// 10 of register 25 likewise starts negotiation and clears itself.
void phy_write(E1000eCore *c, int page, int reg, uint16_t data)
{
    if (page == 0 && reg == 0) {
        c->phy[0][0] = data & 0x7DC0;
        if ((data & MII_BMCR_ANRESTART) && (data & MII_BMCR_AUTOEN)) {
            e1000x_restart_autoneg(c->mac, c->phy[0], &c->autoneg_timer);
        }
    } else if (page == 0 && reg == 22) {
        c->phy[0][22] = data & 0x7F;
    } else if (page == 0 && reg == 25) {
        c->phy[0][25] = data & ~(1u << 10);
        if (data & (1u << 10)) e1000x_restart_autoneg(c->mac, c->phy[0], &c->autoneg_timer);
    } else {
        c->phy[page][reg] = data;
    }
}

// sw is true for a reset by the guest through CTRL, which keeps PBA, PBS and FLA; a device reset
// takes all defaults. Timers stop first, so none fires on half-reset registers. Link state and MAC
// address come after the copy, because it wipes STATUS and the receive address registers.
void core_reset(E1000eCore *c, bool sw)
{
    timer_del(&c->autoneg_timer);
    intrmgr_reset(c);
    memcpy(c->phy, kPhyInit, sizeof(c->phy));
    uint32_t keep[3] = {c->mac[R(E1000_PBA)], c->mac[R(PBS)], c->mac[R(FLA)]};
    size_t n = sizeof(mac_reset) / sizeof(mac_reset[0]);
    // mac_reset is shorter than the register array, so the tail is zeroed separately; its length
    // must not exceed kMacRegs, or the subtraction below would wrap.
    memcpy(c->mac, mac_reset, n * 4);
    memset(c->mac + n, 0, (kMacRegs - n) * 4);
    if (sw) {
        c->mac[R(E1000_PBA)] = keep[0];
        c->mac[R(PBS)] = keep[1];
        c->mac[R(FLA)] = keep[2];
    }
    c->rxbuf_min_shift = 5;
    if (link_down(c)) {
        link_down_regs(c);
        update_flowctl_status(c);
    }
    e1000x_reset_mac_addr(c->owner_nic, c->mac, c->permanent_mac);
    for (auto &tx : c->tx) {
        memset(&tx.props, 0, sizeof(tx.props));
        tx.skip_cp = false;
        tx.sum_needed = 0;
        tx.cptse = false;
        net_tx_pkt_reset(tx.tx_pkt);
    }
}

// ---------------------------------------------------------------------------
// Register handlers

typedef uint32_t (*ReadOp)(E1000eCore *, int);
typedef void (*WriteOp)(E1000eCore *, int, uint32_t);
// Indexed by register number. A null entry is a valid state: reads give 0 and writes are dropped.
ReadOp readops[kHandlerRegs];
WriteOp writeops[kHandlerRegs];

uint32_t rd_plain(E1000eCore *c, int i) { return c->mac[i]; }
uint32_t rd_stat(E1000eCore *c, int i) { return e1000x_read_stat(c->mac, i); }
uint32_t rd_status(E1000eCore *c, int) { return e1000x_read_status(c->mac); }
// Returns the causes as they stood, then decides whether the read clears them. It does if nothing
// is unmasked or MSI-X is off. The remaining block thus matters only for MSI-X with a non-zero
// IMS: IAME clears ICR and masks the IAM bits, otherwise ICR clears only if an unmasked cause is
// pending.
uint32_t rd_icr(E1000eCore *c, int i)
{
    uint32_t *m = c->mac;
    uint32_t ret = m[i];
    if (!m[R(E1000_IMS)]) lower_interrupts(c, R(E1000_ICR), 0xffffffff);
    if (!msix_on(c)) lower_interrupts(c, R(E1000_ICR), 0xffffffff);
    if (m[R(E1000_ICR)] & ICR_ASSERTED) {
        if (m[R(CTRL_EXT)] & CTRL_EXT_IAME) {
            lower_interrupts(c, R(E1000_ICR), 0xffffffff);
            lower_interrupts(c, R(E1000_IMS), m[R(IAM)]);
        }
        if (m[R(E1000_ICR)] & m[R(E1000_IMS)]) lower_interrupts(c, R(E1000_ICR), 0xffffffff);
    }
    return ret;
}
uint32_t rd_itr(E1000eCore *c, int) { return c->itr_guest_value; }
uint32_t rd_eitr(E1000eCore *c, int i) { return c->eitr_guest_value[i - R(EITR)]; }
uint32_t rd_tarc(E1000eCore *c, int i) { return c->mac[i] & 0x780007FF; }
// A semaphore read: it returns the old value and sets bit 0, so a reader that sees the bit clear
// has taken it, and the next one sees it set until the guest writes 0.
uint32_t rd_swsm(E1000eCore *c, int i)
{
    uint32_t v = c->mac[i];
    c->mac[i] |= 1;
    return v;
}
// Reading the low half refreshes the clock. SYSTIMH is a plain read, so a guest has to read the
// low half first to get a matching pair.
uint32_t rd_systiml(E1000eCore *c, int i)
{
    e1000x_timestamp(c->mac, c->timadj, i, R(SYSTIMH));
    return c->mac[i];
}
uint32_t rd_txstmph(E1000eCore *c, int i) { return e1000x_read_stamp_high(c->mac, i, R(E1000_TSYNCTXCTL)); }
uint32_t rd_rxsatrh(E1000eCore *c, int i) { return e1000x_read_stamp_high(c->mac, i, R(E1000_TSYNCRXCTL)); }

void wr_plain(E1000eCore *c, int i, uint32_t v) { c->mac[i] = v; }
void wr_16(E1000eCore *c, int i, uint32_t v) { c->mac[i] = v & 0xffff; }
void wr_13(E1000eCore *c, int i, uint32_t v) { c->mac[i] = v & 0x1fff; }
void wr_12(E1000eCore *c, int i, uint32_t v) { c->mac[i] = v & 0xfff; }
void wr_11(E1000eCore *c, int i, uint32_t v) { c->mac[i] = v & 0x7ff; }
void wr_6(E1000eCore *c, int i, uint32_t v) { c->mac[i] = v & 0x3f; }
void wr_4(E1000eCore *c, int i, uint32_t v) { c->mac[i] = v & 0xf; }
void wr_dbal(E1000eCore *c, int i, uint32_t v) { c->mac[i] = v & ~0xfu; }
// Keeps bits 7-19, which makes ring lengths multiples of 128 bytes or 8 descriptors: a write of
// 0x90 stores 0x80, and anything below 0x80 gives an empty ring.
void wr_dlen(E1000eCore *c, int i, uint32_t v) { c->mac[i] = v & 0xfff80; }
void wr_fcrtl(E1000eCore *c, int i, uint32_t v) { c->mac[i] = v & 0x8000FFF8; }
void wr_fcrth(E1000eCore *c, int i, uint32_t v) { c->mac[i] = v & 0x0000FFF8; }
// Bits in the mask are read-only to the guest and are carried over from the old value. wr_gcr
// works the same way.
void wr_eecd(E1000eCore *c, int i, uint32_t v) { c->mac[i] = (v & ~0x7B00u) | (c->mac[i] & 0x7B00u); }
void wr_gcr(E1000eCore *c, int i, uint32_t v) { c->mac[i] = (v & ~0x06800000u) | (c->mac[i] & 0x06800000u); }
// Both copies of CTRL are written together. The reset replaces them with defaults, and the PHY
// reset flag in STATUS is set after it because it would be wiped otherwise.
void wr_ctrl(E1000eCore *c, int, uint32_t v)
{
    c->mac[R(E1000_CTRL)] = c->mac[R(CTRL_DUP)] = v & ~CTRL_RST;
    if (v & CTRL_RST) core_reset(c, true);
    if (v & CTRL_PHY_RST) c->mac[R(E1000_STATUS)] |= 1u << 10;
}
// The only effect a guest has here is to clear bit 10, which wr_ctrl sets on a PHY reset, by
// writing it as 0.
void wr_status(E1000eCore *c, int i, uint32_t v)
{
    if (!(v & (1u << 10))) c->mac[i] &= ~(1u << 10);
}
void wr_ctrl_ext(E1000eCore *c, int i, uint32_t v) { c->mac[i] = v & ~((1u << 12) | (1u << 13)); }
// Bit 0 starts a read, bits 2-15 hold the word address. Writing 0x29 asks for word 10: the
// register becomes 0x2A, address plus the done bit, with the word in the upper half. The address
// field can name 16384 words but 64 exist, so a larger one ends without the done bit.
void wr_eerd(E1000eCore *c, int i, uint32_t v)
{
    uint32_t addr = (v >> 2) & 0x3fff;
    if ((v & 1) && addr < 64) {
        c->mac[i] = addr << 2 | 2 | (uint32_t)c->eeprom[addr] << 16;
    } else {
        c->mac[i] = addr << 2;
    }
}
// The data arrives in the upper half, and the result is reported through EERD. An address past the
// 64 words stores nothing and leaves the done bit clear.
void wr_eewr(E1000eCore *c, int, uint32_t v)
{
    uint32_t addr = (v >> 2) & 0x3fff;
    if ((v & 1) && addr < 64) {
        c->eeprom[addr] = (uint16_t)(v >> 16);
        c->mac[R(E1000_EERD)] = (v & ~3u) | 2;
    } else {
        c->mac[R(E1000_EERD)] = v & ~3u;
    }
}
// Carries out a PHY access at once and reports it ready (bit 28). A read of register 2 is
// 0x08220000; with the default 0x0141 there it ends as 0x18220141. Bit 30 marks an error: wrong
// PHY address, missing page, or no right to read or write the register.
void wr_mdic(E1000eCore *c, int i, uint32_t v)
{
    uint32_t reg = (v >> 16) & 0x1f;
    if (((v >> 21) & 0x1f) != 1) {
        v = c->mac[i] | (1u << 30);
    } else {
        // Register 22 selects the page for registers not marked PHY_ANYPAGE. It holds seven bits
        // while only 7 pages exist, so the range test has to come before either table is indexed.
        int page = (phy_regcap[0][reg] & PHY_ANYPAGE) ? 0 : c->phy[0][22];
        if (page >= kPhyPages) {
            v |= 1u << 30;
        } else if (v & (1u << 27)) {
            if (phy_regcap[page][reg] & PHY_R) v = (v & ~0xffffu) | c->phy[page][reg];
            else v |= 1u << 30;
        } else if (v & (1u << 26)) {
            if (phy_regcap[page][reg] & PHY_W) phy_write(c, page, (int)reg, (uint16_t)v);
            else v |= 1u << 30;
        }
    }
    c->mac[i] = v | (1u << 28);
    if (v & (1u << 29)) set_interrupt_cause(c, ICR_MDAC);
}
void wr_icr(E1000eCore *c, int, uint32_t v)
{
    uint32_t *m = c->mac;
    if ((m[R(E1000_ICR)] & ICR_ASSERTED) && (m[R(CTRL_EXT)] & CTRL_EXT_IAME)) {
        lower_interrupts(c, R(E1000_IMS), m[R(IAM)]);
    }
    // Clearing OTHER has to clear the causes behind it too, or the next raise_interrupts would
    // find them in ICR and set OTHER again under MSI-X.
    if (v & ICR_OTHER) v |= OTHER_CAUSES;
    lower_interrupts(c, R(E1000_ICR), v);
}
void wr_ics(E1000eCore *c, int, uint32_t v) { set_interrupt_cause(c, v); }
// Unmasks causes; one that is already pending interrupts immediately through raise_interrupts.
// Bits outside IMS_VALID are ignored.
void wr_ims(E1000eCore *c, int, uint32_t v)
{
    uint32_t *m = c->mac;
    uint32_t valid = v & IMS_VALID;
    if ((valid & MSIX_CAUSES) && (m[R(CTRL_EXT)] & CTRL_EXT_PBA_CLR) && msix_on(c)) {
        for (int k = 0; k < 5; k++) {
            uint32_t e = ivar_entry(c, k);
            if ((valid & kMsixCauseOrder[k]) && (e & 8) && (e & 7) < kMsixVectors) msix_clr_pending(c->owner, e & 7);
        }
    }
    // When the guest unmasks all valid causes in one write and has set this option, running
    // throttling intervals end early. Each timer is stopped and its callback run by hand, before
    // the new mask is applied, so raise_interrupts finds no throttling in force.
    if (valid == IMS_VALID && (m[R(CTRL_EXT)] & CTRL_EXT_INT_TIMERS_CLEAR)) {
        if (c->itr.running) {
            timer_stop(&c->itr);
            intrmgr_on_throttling_timer(&c->itr);
        }
        for (auto &t : c->eitr) {
            if (t.running) {
                timer_stop(&t);
                intrmgr_on_msix_throttling_timer(&t);
            }
        }
    }
    raise_interrupts(c, R(E1000_IMS), valid);
}
void wr_imc(E1000eCore *c, int, uint32_t v) { lower_interrupts(c, R(E1000_IMS), v); }
// The floor of 500, at 256 ns a step, spaces interrupts at least 128 us apart even if the guest
// asks for 0. The guest reads back its own value through rd_itr.
void wr_itr(E1000eCore *c, int i, uint32_t v)
{
    c->itr_guest_value = v & 0xffff;
    c->mac[i] = c->itr_guest_value > 500 ? c->itr_guest_value : 500;
}
void wr_eitr(E1000eCore *c, int i, uint32_t v)
{
    uint32_t g = v & 0xffff;
    c->eitr_guest_value[i - R(EITR)] = g;
    c->mac[i] = g > 500 ? g : 500;
}
// Shared by RDTR and TIDV, told apart by the index. Bit 31 is a flush command: it is not stored,
// and it releases delayed causes now if the timer was running.
void wr_rdtr(E1000eCore *c, int i, uint32_t v)
{
    c->mac[i] = v & 0xffff;
    E1000eIntrTimer *t = i == R(E1000_RDTR) ? &c->rdtr : &c->tidv;
    if ((v & (1u << 31)) && t->running) set_interrupt_cause(c, 0);
}
void wr_pbaclr(E1000eCore *c, int i, uint32_t v)
{
    c->mac[i] = v & 0x1f;
    if (msix_on(c)) {
        for (int k = 0; k < kMsixVectors; k++) {
            if (v & (1u << k)) msix_clr_pending(c->owner, k);
        }
    }
}
// The sizes have to be computed before start_recv, which may deliver queued frames straight away.
// Bits 8-9 select the low-water mark as a shift of 5 and up. A write that leaves the receiver off
// changes just the register.
void wr_rctl(E1000eCore *c, int i, uint32_t v)
{
    c->mac[i] = v;
    if (v & E1000_RCTL_EN) {
        calc_rxbuf_sizes(c);
        c->rxbuf_min_shift = ((v >> 8) & 3) + 5;
        start_recv(c);
    }
}
void wr_rdt(E1000eCore *c, int i, uint32_t v)
{
    c->mac[i] = v & 0xffff;
    start_recv(c);
}
// In packet-split mode the first two buffers must have a size. A write that breaks this is logged
// and dropped, leaving the old value in force.
void wr_psrctl(E1000eCore *c, int i, uint32_t v)
{
    if (c->mac[R(E1000_RCTL)] & (3u << 10)) {
        if (!(v & 0x7f)) {
            yavo_log_mask(LOG_GUEST_ERROR, "e1000e: PSRCTL.BSIZE0 cannot be zero");
            return;
        }
        if (!(v & 0x3f00)) {
            yavo_log_mask(LOG_GUEST_ERROR, "e1000e: PSRCTL.BSIZE1 cannot be zero");
            return;
        }
    }
    c->mac[i] = v;
}
void wr_rxcsum(E1000eCore *c, int i, uint32_t v)
{
    c->mac[i] = v;
    e1000x_rxcsum_written(c->owner_nic, c->has_vnet, v);
}
void wr_rxdctl(E1000eCore *c, int, uint32_t v) { c->mac[R(RXDCTL)] = c->mac[R(RXDCTL1)] = v; }
// Bit 10 of TARC enables a queue. It is set in the reset value 0x403, so both rings run unless the
// guest turns one off. Descriptors queued before TCTL was enabled are sent from here.
void wr_tctl(E1000eCore *c, int i, uint32_t v)
{
    c->mac[i] = v;
    if (c->mac[R(TARC0)] & (1u << 10)) start_xmit(c, 0);
    if (c->mac[R(TARC1)] & (1u << 10)) start_xmit(c, 1);
}
void wr_tdt(E1000eCore *c, int i, uint32_t v)
{
    c->mac[i] = v & 0xffff;
    // The ring registers are 0x100 bytes or 64 words apart, so the quotient is 0 for TDT of ring 0
    // and 1 for ring 1.
    int q = (i - R(E1000_TDT)) / 64;
    if (c->mac[q ? R(TARC1) : R(TARC0)] & (1u << 10)) start_xmit(c, q);
}
void wr_rah0(E1000eCore *c, int i, uint32_t v)
{
    c->mac[i] = v;
    e1000x_rah0_written(c->owner_nic, c->mac);
}
void wr_timadjh(E1000eCore *c, int, uint32_t v) { e1000x_timadjh_written(c->mac, &c->timadj, v); }
void wr_timinca(E1000eCore *c, int, uint32_t v) { e1000x_set_timinca(c->mac, &c->timadj, v); }

// Installs handlers for n registers that are step bytes apart. A later call replaces an earlier
// one for the same register, so a special case inside a range has to follow the range.
void set_ops(uint32_t off, ReadOp r, WriteOp w, uint32_t n = 1, uint32_t step = 4)
{
    for (uint32_t k = 0; k < n; k++) {
        readops[R(off + k * step)] = r;
        writeops[R(off + k * step)] = w;
    }
}

// Legacy register offsets of the older controllers and what they alias.
struct Alias {
    uint32_t from, to, count;
};
// Each entry maps count consecutive registers. Offset 0x0118 is the third of the group at 0x0110
// and so reaches 0x2808, RDLEN of ring 0.
const Alias kAliases[] = {
    {0x0040, 0x5400, 32}, {0x0108, 0x2820, 1}, {0x0110, 0x2800, 3}, {0x0120, 0x2810, 1}, {0x0128, 0x2818, 1},
    {0x0160, 0x2168, 1},  {0x0168, 0x2160, 1}, {0x0420, 0x3800, 3}, {0x0430, 0x3810, 1}, {0x0438, 0x3818, 1},
    {0x0440, 0x3820, 1},  {0x0600, 0x5600, 128}, {0x8000, 0x2410, 1}, {0x8008, 0x2418, 1}, {0x8010, 0x3410, 1},
    {0x8018, 0x3418, 1},
};
// Index 0 stands for no alias, which works because no entry points at register 0. Targets are
// looked up once, so an alias must lead to a real register and not to another alias.
uint16_t alias_of[kMacRegs];

void init_tables(void)
{
    init_phy_regcap();
    for (const Alias &a : kAliases) {
        for (uint32_t k = 0; k < a.count; k++) alias_of[R(a.from) + k] = (uint16_t)(R(a.to) + k);
    }
    set_ops(E1000_CTRL, rd_plain, wr_ctrl);
    set_ops(CTRL_DUP, nullptr, wr_ctrl);
    set_ops(E1000_STATUS, rd_status, wr_status);
    set_ops(E1000_EECD, rd_plain, wr_eecd);
    set_ops(E1000_EERD, rd_plain, wr_eerd);
    set_ops(CTRL_EXT, rd_plain, wr_ctrl_ext);
    set_ops(FLA, rd_plain, wr_plain);
    set_ops(E1000_MDIC, rd_plain, wr_mdic);
    set_ops(FCAL, rd_plain, wr_plain);
    set_ops(FCAH, rd_plain, wr_16, 2);
    set_ops(E1000_VET, rd_plain, wr_16);
    set_ops(E1000_ICR, rd_icr, wr_icr);
    set_ops(E1000_ITR, rd_itr, wr_itr);
    set_ops(E1000_ICS, rd_plain, wr_ics);
    set_ops(E1000_IMS, rd_plain, wr_ims);
    set_ops(E1000_IMC, nullptr, wr_imc);
    set_ops(EIAC, rd_plain, wr_plain, 3);
    set_ops(EITR, rd_eitr, wr_eitr, 5);
    set_ops(E1000_RCTL, rd_plain, wr_rctl);
    set_ops(FCTTV, rd_plain, wr_16);
    set_ops(E1000_TCTL, rd_plain, wr_tctl);
    set_ops(TIPG, rd_plain, wr_plain);
    set_ops(E1000_AIT, rd_plain, wr_16);
    set_ops(E1000_LEDCTL, rd_plain, wr_plain);
    set_ops(EXTCNF_CTRL, rd_plain, wr_plain);
    set_ops(EXTCNF_SIZE, rd_plain, wr_plain);
    set_ops(PHY_CTRL, rd_plain, wr_plain);
    set_ops(E1000_PBA, rd_plain, wr_plain);
    set_ops(PBS, rd_plain, wr_6);
    set_ops(EEMNGCTL, rd_plain, wr_plain);
    // Readable registers with no write handler: guest writes are dropped. The statistics block
    // does the same.
    set_ops(0x1014, rd_plain, nullptr, 4);
    set_ops(FLASHT, rd_plain, wr_16);
    set_ops(EEWR, rd_plain, wr_eewr);
    set_ops(FLSWCTL, rd_plain, wr_plain, 4);
    set_ops(FLOL, rd_plain, wr_plain);
    set_ops(FCRTL, rd_plain, wr_fcrtl);
    set_ops(FCRTH, rd_plain, wr_fcrth);
    set_ops(PSRCTL, rd_plain, wr_psrctl);
    set_ops(RDFH, rd_plain, wr_13, 5, 8);
    for (int r = 0; r < 2; r++) {
        uint32_t b = (uint32_t)r * 0x100;
        set_ops(E1000_RDBAL + b, rd_plain, wr_dbal);
        set_ops(E1000_RDBAH + b, rd_plain, wr_plain);
        set_ops(E1000_RDLEN + b, rd_plain, wr_dlen);
        set_ops(E1000_RDH + b, rd_plain, wr_16);
        set_ops(E1000_RDT + b, rd_plain, wr_rdt);
        set_ops(E1000_TDBAL + b, rd_plain, wr_dbal);
        set_ops(E1000_TDBAH + b, rd_plain, wr_plain);
        set_ops(E1000_TDLEN + b, rd_plain, wr_dlen);
        set_ops(E1000_TDH + b, rd_plain, wr_16);
        set_ops(E1000_TDT + b, rd_plain, wr_tdt);
        set_ops(E1000_TXDCTL + b, rd_plain, wr_plain);
    }
    set_ops(E1000_RDTR, rd_plain, wr_rdtr);
    set_ops(RXDCTL, rd_plain, wr_rxdctl);
    set_ops(E1000_RADV, rd_plain, wr_16);
    set_ops(RXDCTL1, rd_plain, wr_plain);
    set_ops(RSRPD, rd_plain, wr_12);
    set_ops(RAID, rd_plain, wr_16);
    set_ops(TDFH, rd_plain, wr_13, 4, 8);
    set_ops(0x3430, rd_plain, wr_13);
    set_ops(TIDV, nullptr, wr_rdtr);
    set_ops(E1000_TADV, rd_plain, wr_16);
    set_ops(TARC0, rd_tarc, wr_plain);
    set_ops(TARC1, rd_tarc, wr_plain);
    // Statistics.
    set_ops(E1000_CRCERRS, rd_stat, nullptr, 65);
    set_ops(FCRUC, rd_plain, wr_plain);
    set_ops(RXCSUM, rd_plain, wr_rxcsum);
    set_ops(RFCTL, rd_plain, wr_plain);
    set_ops(MAVTV0, rd_plain, wr_plain, 4);
    set_ops(E1000_MTA, rd_plain, wr_plain, 128);
    set_ops(E1000_RA, rd_plain, wr_plain, 32);
    // Has to stay after the block above, which gives this register the plain handler. The high
    // half of the first address also has to notify the network layer.
    set_ops(E1000_RA + 4, rd_plain, wr_rah0);
    set_ops(E1000_VFTA, rd_plain, wr_plain, 128);
    set_ops(WUC, rd_plain, wr_plain, 3, 8);
    set_ops(MRQC, rd_plain, wr_plain);
    set_ops(E1000_MANC, rd_plain, wr_plain, 3);
    set_ops(0x5830, rd_plain, wr_plain);
    set_ops(0x5838, rd_plain, wr_plain);
    set_ops(0x5840, rd_plain, wr_plain, 7);
    set_ops(0x5860, rd_plain, wr_plain);
    set_ops(0x5880, rd_plain, wr_plain, 12);
    set_ops(0x5A00, rd_plain, wr_plain, 32);
    set_ops(GCR, rd_plain, wr_gcr);
    set_ops(0x5B08, rd_plain, wr_plain);
    set_ops(0x5B10, rd_plain, wr_plain, 8);
    set_ops(0x5B64, rd_plain, wr_plain);
    set_ops(FACTPS, rd_plain, wr_plain);
    set_ops(E1000_SWSM, rd_swsm, wr_plain);
    set_ops(PBACLR, rd_plain, wr_pbaclr);
    set_ops(RETA, rd_plain, wr_plain, 32);
    set_ops(RSSRK, rd_plain, wr_plain, 32);
    set_ops(E1000_FFLT, rd_plain, wr_11, 11, 8);
    set_ops(FCRTV, rd_plain, wr_16);
    set_ops(E1000_FFMT, rd_plain, wr_4, 255, 4);
    set_ops(0x9400, rd_plain, wr_plain, 255);
    set_ops(E1000_FFVT, rd_plain, wr_plain, 255);
    set_ops(SYSTIML, rd_systiml, wr_plain);
    set_ops(SYSTIMH, rd_plain, wr_plain);
    set_ops(E1000_TIMINCA, rd_plain, wr_timinca);
    set_ops(TIMADJL, rd_plain, wr_plain);
    set_ops(TIMADJH, rd_plain, wr_timadjh);
    set_ops(TSYNCTXCTL, rd_plain, wr_plain, 2);
    set_ops(TXSTMPH, rd_txstmph, wr_plain);
    set_ops(TSYNCRXCTL, rd_plain, wr_plain, 4);
    set_ops(RXSATRH, rd_rxsatrh, wr_plain);
    set_ops(RXCFGL, rd_plain, wr_plain, 2);
    set_ops(E1000_PBM, rd_plain, wr_plain, 10240);

    struct { uint32_t off, val; } init[] = {
        {E1000_CTRL, 0x00140241}, {E1000_STATUS, 0x00000202}, {E1000_EECD, 0x00000300}, {E1000_EERD, 2},
        {E1000_ITR, 500}, {EITR, 500}, {EITR + 4, 500}, {EITR + 8, 500}, {EITR + 12, 500}, {EITR + 16, 500},
        {TIPG, 0x00602008}, {E1000_LEDCTL, 0x00068302}, {EXTCNF_CTRL, 8}, {PHY_CTRL, 0x30D},
        {E1000_PBA, 0x00140014}, {PBS, 0x28}, {EEMNGCTL, 0x80000000}, {FLASHT, 2}, {EEWR, 2},
        {FLSWCTL, 0xC0000000}, {FLOL, 1}, {PSRCTL, 0x00040402}, {RXDCTL, 0x00010000}, {RXDCTL1, 0x00010000},
        {TDFH, 0x600}, {TDFH + 8, 0x600}, {TDFH + 16, 0x600}, {TDFH + 24, 0x600}, {TARC0, 0x403},
        {TARC1, 0x403}, {RXCSUM, 0x300}, {E1000_MANC, 0x10000000}, {GCR, 0x06800200}, {FACTPS, 0x20000004},
        {E1000_SWSM, 1}, {RXCFGL, 0x88F7}, {RXUDP, 0x319},
    };
    // Fills the template that core_reset copies. An entry has to lie below the length of
    // mac_reset; registers not listed start at 0.
    for (auto &e : init) mac_reset[R(e.off)] = e.val;
}

// Drops the low two address bits, translates an alias, then checks the range, in that order, since
// aliases at 0x8000 and up lead to lower registers.
uint64_t core_read(E1000eCore *c, uint64_t off)
{
    uint32_t i = (off >> 2) & 0x7fff;
    if (alias_of[i]) i = alias_of[i];
    return i < kHandlerRegs && readops[i] ? readops[i](c, (int)i) : 0;
}

void core_write(E1000eCore *c, uint64_t off, uint32_t v)
{
    uint32_t i = (off >> 2) & 0x7fff;
    if (alias_of[i]) i = alias_of[i];
    if (i < kHandlerRegs && writeops[i]) writeops[i](c, (int)i, v);
}

// ---------------------------------------------------------------------------
// Shell

uint64_t mmio_read(void *opaque, hwaddr addr, unsigned) { return core_read(&E1000E(opaque)->core, addr); }
void mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    core_write(&E1000E(opaque)->core, addr, (uint32_t)val);
}

// Guest accesses of 1 to 4 bytes are accepted, but the handlers are declared for 4 bytes only, as
// they work on whole registers.
const MemoryRegionAccessOps mmio_ops = {
    .read = mmio_read,
    .write = mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {4, 4, false},
};

// No storage stands behind the flash BAR: it reads as 0 and ignores writes.
uint64_t flash_read(void *, hwaddr, unsigned) { return 0; }
void flash_write(void *, hwaddr, uint64_t, unsigned) {}
const MemoryRegionAccessOps flash_ops = {
    .read = flash_read,
    .write = flash_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {4, 4, false},
};

// An index and data pair: offset 0 holds a register offset, offset 4 accesses that register. The
// stored offset is unchecked when written, so the limit is tested at each data access, here and in
// io_write.
uint64_t io_read(void *opaque, hwaddr addr, unsigned)
{
    E1000eDevice *s = E1000E(opaque);
    if (addr == 0) return s->ioaddr;
    if (addr == 4 && s->ioaddr < 0x1FFFF) return core_read(&s->core, s->ioaddr);
    return 0;
}

void io_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    E1000eDevice *s = E1000E(opaque);
    if (addr == 0) {
        s->ioaddr = (uint32_t)val;
    } else if (addr == 4 && s->ioaddr < 0x1FFFF) {
        core_write(&s->core, s->ioaddr, (uint32_t)val);
    }
}

const MemoryRegionAccessOps io_ops = {
    .read = io_read,
    .write = io_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {4, 4, false},
};

// Shared and constant. Realize makes each device's own copy, handing over the device id and MAC
// address, and the guest can then change that copy through EEWR.
const uint16_t e1000e_eeprom_template[64] = {
    0x0000, 0x0000, 0x0000, 0x0420, 0xf746, 0x2010, 0xffff, 0xffff, 0x0000, 0x0000, 0x026b, 0x0000, 0x8086,
    0x0000, 0x0000, 0x8058, 0x0000, 0x2001, 0x7e7c, 0xffff, 0x1000, 0x00c8, 0x0000, 0x2704, 0x6cc9, 0x3150,
    0x070e, 0x460b, 0x2d84, 0x0100, 0xf000, 0x0706, 0x6000, 0x0080, 0x0f04, 0x7fff, 0x4f01, 0xc600, 0x0000,
    0x20ff, 0x0028, 0x0003, 0x0000, 0x0000, 0x0000, 0x0003, 0x0000, 0xffff, 0x0100, 0xc000, 0x121c, 0xc007,
    0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x0000, 0x0120, 0xffff, 0x0000,
};

ssize_t nc_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    E1000eDevice *s = E1000E(yavo_get_nic_opaque(nc));
    E1000eCore *c = &s->core;
    if (c->has_vnet) {
        // Without this test a buffer shorter than the header would make the size passed on below
        // wrap to a huge value.
        if (size < VIRTIO_NET_HDR_LEN) return -1;
        VirtioNetHdr h;
        NetRxPacket *p = c->rx_pkt;
        net_rx_pkt_set_vhdr(p, buf);
        // A local copy, because receive_internal assigns the header into the same packet object it
        // was just read from.
        h = *net_rx_pkt_get_vhdr(p);
        return receive_internal(c, buf + VIRTIO_NET_HDR_LEN, size - VIRTIO_NET_HDR_LEN, &h);
    }
    return receive_internal(c, buf, size, nullptr);
}

bool nc_can_receive(NetClientState *nc) { return can_receive(&E1000E(yavo_get_nic_opaque(nc))->core); }
void nc_link_status(NetClientState *nc) { set_link_status(&E1000E(yavo_get_nic_opaque(nc))->core); }

const NetClientOps net_e1000e_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = nc_receive,
    .can_receive = nc_can_receive,
    .link_status_changed = nc_link_status,
};

// The test catches writes of any width that cover the command register's first byte. Once bus
// mastering is on, frames held back until then can be delivered.
void e1000e_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    pci_default_write_config(d, address, val, len);
    if (address <= PCI_COMMAND && address + len > PCI_COMMAND && (d->config[PCI_COMMAND] & PCI_COMMAND_MASTER)) {
        start_recv(&E1000E(d)->core);
    }
}

// The callback gets the timer struct itself as its argument, which is how it finds the core. These
// bindings are not part of the saved state, so realize has to set them before a load.
void init_intr_timer(E1000eCore *c, E1000eIntrTimer *t, uint32_t reg, uint32_t res, YAVOTimerCB *cb)
{
    t->core = c;
    t->delay_reg = (int)R(reg);
    t->delay_resolution_ns = res;
    t->running = false;
    timer_init_ns(&t->timer, YAVO_CLOCK_VIRTUAL, cb, t);
}

void e1000e_pci_realize(PCIDevice *pd, Error **errp)
{
    E1000eDevice *s = E1000E(pd);
    DeviceState *dev = DEVICE(pd);
    E1000eCore *c = &s->core;
    uint8_t *conf = pd->config;
    conf[PCI_CACHE_LINE_SIZE] = 0x10;
    conf[PCI_INTERRUPT_PIN] = 1;
    pci_set_word(conf + PCI_SUBSYSTEM_VENDOR_ID, s->subsys_ven);
    pci_set_word(conf + PCI_SUBSYSTEM_ID, s->subsys);
    s->subsys_ven_used = s->subsys_ven;
    s->subsys_used = s->subsys;

    memory_region_init_io(&s->mmio, OBJECT(s), &mmio_ops, s, "e1000e-mmio", 0x20000);
    pci_register_bar(pd, 0, 0, &s->mmio);
    memory_region_init_io(&s->flash, OBJECT(s), &flash_ops, s, "e1000e-flash", 0x20000);
    pci_register_bar(pd, 1, 0, &s->flash);
    memory_region_init_io(&s->io, OBJECT(s), &io_ops, s, "e1000e-io", 32);
    pci_register_bar(pd, 2, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    memory_region_init(&s->msix, OBJECT(s), "e1000e-msix", 0x4000);
    pci_register_bar(pd, 3, 0, &s->msix);

    yavo_macaddr_default_if_unset(&s->conf.macaddr);

    Error *err = nullptr;
    if (msix_init(pd, kMsixVectors, &s->msix, 3, 0, &s->msix, 3, 0x2000, 0xA0, &err) >= 0) {
        // Vectors are marked in use only if the capability was set up. A failure here or in
        // msi_init is not fatal: the error is dropped and the card goes on with the remaining
        // interrupt modes.
        for (int i = 0; i < kMsixVectors; i++) msix_vector_use(pd, i);
    } else {
        error_free(err);
        err = nullptr;
    }
    if (pcie_endpoint_cap_v1_init(pd, 0xE0) < 0) hw_error("Failed to initialize PCIe capability");
    if (msi_init(pd, 0xD0, 1, true, false, &err) < 0) {
        error_free(err);
        err = nullptr;
    }
    int pm = pci_pm_init(pd, 0xC8, &err);
    if (err) {
        error_report_err(err);
        err = nullptr;
    } else if (pm >= 0) {
        pci_set_word(conf + 0xC8 + PCI_PM_PMC, 0x0022);
        pci_set_word(pd->wmask + 0xC8 + PCI_PM_CTRL, 0x1F03);
        pci_set_word(pd->w1cmask + 0xC8 + PCI_PM_CTRL, 0x8000);
    }
    if (pm < 0) hw_error("Failed to initialize PM capability");
    if (pcie_aer_init(pd, 2, 0x100, 0x48, &err) < 0) hw_error("Failed to initialize AER capability");
    const uint8_t *mac = s->conf.macaddr.a;
    // The serial number is the MAC address with FFFF placed in its middle: 01 02 03 04 05 06 gives
    // 0x010203FFFF040506.
    uint64_t dsn = (uint64_t)mac[0] << 56 | (uint64_t)mac[1] << 48 | (uint64_t)mac[2] << 40 | 0xFFFFull << 24 |
                   (uint64_t)mac[3] << 16 | (uint64_t)mac[4] << 8 | mac[5];
    pcie_dev_ser_num_init(pd, 0x140, dsn);

    s->nic = yavo_new_nic(&net_e1000e_info, &s->conf, object_get_typename(OBJECT(s)), dev->id,
                          &dev->mem_reentrancy_guard, s);
    c->max_queue_num = 0;  // one queue per back end
    memcpy(c->permanent_mac, mac, 6);
    yavo_format_nic_info_str(yavo_get_queue(s->nic), s->conf.macaddr.a);
    NetClientState *nc = yavo_get_queue(s->nic);
    // The virtio header is used only if the property allows it and a connected peer supports it.
    // nc_receive relies on this flag to know whether a frame starts with that header, so the
    // peer's header length is set to match.
    c->has_vnet = !s->disable_vnet && nc->peer && yavo_has_vnet_hdr(nc->peer);
    if (c->has_vnet) yavo_set_vnet_hdr_len(nc->peer, VIRTIO_NET_HDR_LEN);

    c->owner = pd;
    c->owner_nic = s->nic;
    timer_init_ms(&c->autoneg_timer, YAVO_CLOCK_VIRTUAL, autoneg_timer, c);
    init_intr_timer(c, &c->radv, E1000_RADV, 1024, intrmgr_on_timer);
    init_intr_timer(c, &c->rdtr, E1000_RDTR, 1024, intrmgr_on_timer);
    init_intr_timer(c, &c->raid, RAID, 1024, intrmgr_on_timer);
    init_intr_timer(c, &c->tadv, E1000_TADV, 1024, intrmgr_on_timer);
    init_intr_timer(c, &c->tidv, TIDV, 1024, intrmgr_on_timer);
    init_intr_timer(c, &c->itr, E1000_ITR, 256, intrmgr_on_throttling_timer);
    for (int i = 0; i < kMsixVectors; i++) {
        init_intr_timer(c, &c->eitr[i], EITR + 4 * i, 256, intrmgr_on_msix_throttling_timer);
    }
    for (auto &tx : c->tx) net_tx_pkt_init(&tx.tx_pkt, 64);
    net_rx_pkt_init(&c->rx_pkt);
    e1000x_core_prepare_eeprom(c->eeprom, e1000e_eeprom_template, sizeof(e1000e_eeprom_template), 0x10D3, mac);
    (void)errp;
}

void e1000e_pci_uninit(PCIDevice *pd)
{
    E1000eDevice *s = E1000E(pd);
    E1000eCore *c = &s->core;
    // Timers go first, so no callback can run on a device whose other parts are being taken down.
    e1000x_timer_free(&c->autoneg_timer);
    E1000eIntrTimer *all[] = {&c->radv, &c->rdtr, &c->raid, &c->tadv, &c->tidv, &c->itr};
    for (E1000eIntrTimer *t : all) e1000x_timer_free(&t->timer);
    for (auto &t : c->eitr) e1000x_timer_free(&t.timer);
    for (auto &tx : c->tx) e1000x_tx_pkt_free(&tx.tx_pkt);
    e1000x_rx_pkt_free(&c->rx_pkt);
    pcie_aer_exit(pd);
    pcie_cap_v1_exit(pd);
    e1000x_pci_nic_exit(pd, s->nic, &s->msix);
}

// The full device reset, in contrast to the guest's own through CTRL. VET has no entry among the
// register defaults and would be 0, so it gets the standard VLAN type here unless the property
// turns that off.
void e1000e_reset_hold(Object *obj, ResetType)
{
    E1000eDevice *s = E1000E(obj);
    core_reset(&s->core, false);
    if (s->init_vet) s->core.mac[R(E1000_VET)] = 0x8100;
}

// ---------------------------------------------------------------------------
// Saved state

int e1000e_pre_save(void *opaque)
{
    E1000eCore *c = &E1000E(opaque)->core;
    // A link that is down cannot finish negotiation. Marking it complete keeps e1000e_post_load
    // from taking it for one in progress, which would bring the link up on the destination.
    if (link_down(c) && (c->phy[0][MII_BMCR] & MII_BMCR_AUTOEN)) {
        c->phy[0][MII_BMSR] |= MII_BMSR_AN_COMP;
        update_flowctl_status(c);
    }
    for (auto &tx : c->tx) {
        // The fragments gathered so far are not in the saved state. Setting skip_cp makes the
        // destination drop the rest of that frame up to its EOP instead of sending only its tail.
        if (net_tx_pkt_has_fragments(tx.tx_pkt)) tx.skip_cp = true;
    }
    c->vet = (uint16_t)c->mac[R(E1000_VET)];
    return 0;
}

int e1000e_post_load(void *opaque, int)
{
    E1000eDevice *s = E1000E(opaque);
    E1000eCore *c = &s->core;
    // The loaded identity has to equal the one realize put into config space; otherwise the load
    // fails.
    if (s->subsys != s->subsys_used || s->subsys_ven != s->subsys_ven_used) {
        fprintf(stderr, "ERROR: Cannot migrate while device properties (subsys/subsys_ven) differ\n");
        return -1;
    }
    // The link state of the network client is not saved itself and is rebuilt from the STATUS
    // register. The negotiation case below may override it.
    yavo_get_queue(s->nic)->link_down = !(c->mac[R(E1000_STATUS)] & E1000_STATUS_LU);
    E1000eIntrTimer *all[] = {&c->radv, &c->rdtr, &c->raid, &c->tidv, &c->tadv, &c->itr};
    for (E1000eIntrTimer *t : all) {
        // Only the running flag decides. The timer starts over with the full delay from its
        // register, so the mac array has to be loaded by now.
        if (t->running) timer_arm(t);
    }
    for (auto &t : c->eitr) {
        if (t.running) timer_arm(&t);
    }
    // Negotiation was under way at the source. Its timer is not saved, so it starts again with 500
    // ms, and the link has to count as up or autoneg_timer would return without finishing.
    if ((c->phy[0][MII_BMCR] & MII_BMCR_AUTOEN) && !(c->phy[0][MII_BMSR] & MII_BMSR_AN_COMP)) {
        yavo_get_queue(s->nic)->link_down = false;
        timer_mod(&c->autoneg_timer, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL) + 500);
    }
    // The stream is input: keep the values the model relies on in range.
    if (c->phy[0][22] >= 0x80) c->phy[0][22] &= 0x7f;
    // Replaces the loaded buffer sizes and descriptor length with values derived from the
    // registers, so a stream cannot supply a descriptor length of 0 for rx_has_room to divide by.
    calc_rxbuf_sizes(c);
    c->rxbuf_min_shift = ((c->mac[R(E1000_RCTL)] >> 8) & 3) + 5;
    return 0;
}

bool timadj_needed(void *opaque, int) { return E1000E(opaque)->timadj; }

#define F(name, field, type) \
    vmstate_field(name, offsetof(E1000eDevice, field), sizeof(((E1000eDevice *)0)->field), &vmstate_info_##type)
#define FA(name, field, type, esize, n) \
    vmstate_field(name, offsetof(E1000eDevice, field), esize, &vmstate_info_##type, VMS_ARRAY, 0, n)

// Saves no delay, resolution or core pointer: the first lives in a register and the others are set
// by init_intr_timer.
const SavedStateField intr_timer_fields[] = {
    vmstate_field("timer", offsetof(E1000eIntrTimer, timer), sizeof(YAVOTimer), &vmstate_info_timer),
    vmstate_field("running", offsetof(E1000eIntrTimer, running), sizeof(bool), &vmstate_info_bool),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_intr_timer = {
    .name = "e1000e-intr-timer", .version_id = 1, .minimum_version_id = 1, .fields = intr_timer_fields,
};

#define TXF(name, field, type) \
    vmstate_field(name, offsetof(E1000eTxState, field), sizeof(((E1000eTxState *)0)->field), &vmstate_info_##type)
// tx_pkt is left out on purpose of the format; e1000e_pre_save sets skip_cp to cover a frame
// caught halfway.
const SavedStateField tx_fields[] = {
    TXF("sum_needed", sum_needed, uint8),
    TXF("props.ipcss", props.ipcss, uint8), TXF("props.ipcso", props.ipcso, uint8),
    TXF("props.ipcse", props.ipcse, uint16), TXF("props.tucss", props.tucss, uint8),
    TXF("props.tucso", props.tucso, uint8), TXF("props.tucse", props.tucse, uint16),
    TXF("props.hdr_len", props.hdr_len, uint8), TXF("props.mss", props.mss, uint16),
    TXF("props.paylen", props.paylen, uint32), TXF("props.ip", props.ip, int8),
    TXF("props.tcp", props.tcp, int8), TXF("props.tse", props.tse, bool), TXF("cptse", cptse, bool),
    TXF("skip_cp", skip_cp, bool),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_tx = {
    .name = "e1000e-tx", .version_id = 1, .minimum_version_id = 1, .fields = tx_fields,
};

// Adds a condition to the field, so timadj is in the stream only if the migrate-timadj property is
// on. Source and destination need the same setting.
constexpr SavedStateField timadj_field()
{
    SavedStateField f = F("core.timadj", core.timadj, int64);
    f.field_exists = timadj_needed;
    return f;
}

#define TIMER(name, field) vmstate_nested(name, offsetof(E1000eDevice, field), sizeof(E1000eIntrTimer), &vmstate_intr_timer)

// Fields are written and read in this order, so it is the stream format: moving, resizing or
// removing an entry breaks loading of existing states. The unused entries hold their place in the
// stream without a matching field.
const SavedStateField e1000e_fields[] = {
    vmstate_nested("parent_obj", 0, sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("parent_obj", 0, sizeof(PCIDevice), &vmstate_msix),
    F("ioaddr", ioaddr, uint32),
    F("core.rxbuf_min_shift", core.rxbuf_min_shift, uint32),
    F("core.rx_desc_len", core.rx_desc_len, uint8),
    FA("core.rxbuf_sizes", core.rxbuf_sizes, uint32, 4, 4),
    F("core.rx_desc_buf_size", core.rx_desc_buf_size, uint32),
    FA("core.eeprom", core.eeprom, uint16, 2, 64),
    FA("core.phy", core.phy, uint16, 2, kPhyPages * 32),
    FA("core.mac", core.mac, uint32, 4, kMacRegs),
    FA("core.permanent_mac", core.permanent_mac, uint8, 1, 6),
    F("core.delayed_causes", core.delayed_causes, uint32),
    F("subsys", subsys, uint16),
    F("subsys_ven", subsys_ven, uint16),
    TIMER("core.rdtr", core.rdtr), TIMER("core.radv", core.radv), TIMER("core.raid", core.raid),
    TIMER("core.tadv", core.tadv), TIMER("core.tidv", core.tidv), TIMER("core.itr", core.itr),
    vmstate_field("unused", 0, 1, &vmstate_info_unused_buffer, VMS_BYTES),
    vmstate_nested("core.eitr", offsetof(E1000eDevice, core.eitr), sizeof(E1000eIntrTimer), &vmstate_intr_timer,
           kMsixVectors),
    vmstate_field("unused", 0, 5, &vmstate_info_unused_buffer, VMS_BYTES),
    F("core.itr_guest_value", core.itr_guest_value, uint32),
    FA("core.eitr_guest_value", core.eitr_guest_value, uint32, 4, kMsixVectors),
    F("core.vet", core.vet, uint16),
    vmstate_nested("core.tx", offsetof(E1000eDevice, core.tx), sizeof(E1000eTxState), &vmstate_tx, 2),
    timadj_field(),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_e1000e = {
    .name = "e1000e",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = e1000e_post_load,
    .pre_save = e1000e_pre_save,
    .fields = e1000e_fields,
};

// ---------------------------------------------------------------------------
// Type

const DeviceProperty e1000e_properties[] = {
    DEFINE_NIC_PROPERTIES(E1000eDevice, conf),
    DEFINE_PROP_UINT8("disable_vnet_hdr", E1000eDevice, disable_vnet, 0),
    DEFINE_PROP_UINT16("subsys_ven", E1000eDevice, subsys_ven, 0x8086),
    DEFINE_PROP_UINT16("subsys", E1000eDevice, subsys, 0),
    DEFINE_PROP_BOOL("init-vet", E1000eDevice, init_vet, true),
    DEFINE_PROP_BOOL("migrate-timadj", E1000eDevice, timadj, true),
};

void e1000e_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = e1000e_pci_realize;
    k->exit = e1000e_pci_uninit;
    k->config_write = e1000e_write_config;
    k->romfile = "efi-e1000e.rom";
    k->vendor_id = 0x8086;
    // The same id is passed to e1000x_core_prepare_eeprom in realize; the two have to agree, as a
    // driver can read it from config space and from the EEPROM.
    k->device_id = 0x10D3;
    k->revision = 0;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    dc->desc = "Intel 82574L GbE Controller";
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
    // Runs core_reset, which needs owner_nic and the packet objects, so realize has to have
    // completed before the first reset.
    rc->phases.hold = e1000e_reset_hold;
    dc->vmsd = &vmstate_e1000e;
    device_class_set_props(dc, e1000e_properties);
}

void e1000e_instance_init(Object *obj)
{
    E1000eDevice *s = E1000E(obj);
    device_add_bootindex_property(obj, &s->bootindex, "bootindex", "/ethernet-phy@0", DEVICE(s));
}

const InterfaceRef e1000e_ifaces[] = {{INTERFACE_PCIE_DEVICE}, {}};

void e1000e_register_types(void)
{
    // The tables are shared by all devices of this type and are not changed after this call, so
    // filling them once before the type is registered is enough.
    init_tables();
    static TypeDescriptor t = {};
    t.name = TYPE_E1000E;
    t.parent = TYPE_PCI_DEVICE;
    t.instance_size = sizeof(E1000eDevice);
    t.instance_init = e1000e_instance_init;
    t.class_init = e1000e_class_init;
    t.interfaces = e1000e_ifaces;
    type_register_static(&t);
}

}  // namespace

type_init(e1000e_register_types)
