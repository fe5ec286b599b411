// The e1000 family (82540EM, 82544GC, 82545EM): the register file behind
// BAR 0 and the I/O window of BAR 1, the EEPROM, the PHY behind MDIC,
// interrupts with mitigation, descriptor-ring transmit with checksum and
// segmentation offloads, receive with filters and VLAN stripping, and the
// saved state "e1000". Descriptor rings are guest input: every walk ends
// after one pass of the ring and all DMA stays inside guest RAM.
#include <glib.h>
#include <string.h>

#include <initializer_list>

#include "hw/core/resettable.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/net/e1000x_common.h"
#include "hw/net/nic_dma.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "net/eth.h"
#include "net/net.h"
#include "system/bootdevice.h"
#include "system/memory.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"

#define TYPE_E1000_BASE "e1000-base"

namespace {

// Interrupt causes.
enum {
    E1000_ICR_TXDW = 0x01, E1000_ICR_TXQE = 0x02, E1000_ICR_LSC = 0x04, E1000_ICR_RXDMT0 = 0x10,
    E1000_ICR_RXO = 0x40, E1000_ICR_RXT0 = 0x80, E1000_ICR_MDAC = 0x200,
};
#define E1000_CTRL_RST 0x04000000
#define E1000_CTRL_VME 0x40000000
#define E1000_TCTL_EN 0x00000002
#define E1000_EECD_SK 0x01
#define E1000_EECD_CS 0x02
#define E1000_EECD_DI 0x04
#define E1000_EECD_DO 0x08
#define E1000_EECD_GNT 0x80
#define E1000_EECD_PRES 0x100
#define EEPROM_READ_OPCODE_MICROWIRE 6
#define E1000_EERD_START 0x1
#define E1000_EERD_DONE 0x10
#define E1000_MDIC_DATA_MASK 0xffff
#define E1000_MDIC_REG_SHIFT 16
#define E1000_MDIC_PHY_SHIFT 21
#define E1000_MDIC_OP_WRITE 0x04000000
#define E1000_MDIC_OP_READ 0x08000000
#define E1000_MDIC_READY 0x10000000
#define E1000_MDIC_INT_EN 0x20000000
#define E1000_MDIC_ERROR 0x40000000

// Transmit descriptor bits.
#define E1000_TXD_DTYP_D 0x00100000
#define E1000_TXD_CMD_EOP 0x01000000
#define E1000_TXD_CMD_TSE 0x04000000
#define E1000_TXD_CMD_RS 0x08000000
#define E1000_TXD_CMD_RPS 0x10000000
#define E1000_TXD_CMD_DEXT 0x20000000
#define E1000_TXD_CMD_VLE 0x40000000
#define E1000_TXD_CMD_IDE 0x80000000
#define E1000_TXD_STAT_DD 0x1
#define E1000_TXD_STAT_EC 0x2
#define E1000_TXD_STAT_LC 0x4
#define E1000_TXD_STAT_TU 0x8
#define E1000_TXD_POPTS_IXSM 0x01
#define E1000_TXD_POPTS_TXSM 0x02
// Receive descriptor status bits.
#define E1000_RXD_STAT_DD 0x01
#define E1000_RXD_STAT_EOP 0x02
#define E1000_RXD_STAT_IXSM 0x04
#define E1000_RXD_STAT_VP 0x08

// These bit positions repeat the 3 and 4 given to the migrate_tso_props and init-vet properties,
// so both places must change together.
enum { E1000_FLAG_TSO = 1u << 3, E1000_FLAG_VET = 1u << 4 };

// Number of 32-bit registers. 0x8000 * 4 = 0x20000 bytes, exactly the size of BAR 0, and the
// 0x7fff index mask in the MMIO handlers relies on it.
constexpr uint32_t kMacRegs = 0x8000;

struct E1000Info {
    const char *name;
    uint16_t device_id;
    uint8_t revision;
    uint16_t phy_id2;
};

const E1000Info e1000_devices[] = {
    {"e1000", 0x100E, 0x03, 0x0C20},
    {"e1000-82544gc", 0x100C, 0x03, 0x0C30},
    {"e1000-82545em", 0x100F, 0x03, 0x0C20},
};

// The PCI class comes first so that the class pointer can be cast. phy_id2 lives here because
// reset needs the model's value and has only the object to find it from.
struct E1000Class {
    PCIDeviceClass parent_class;
    uint16_t phy_id2;
};

struct E1000State {
    // This must stay first: E1000() is a plain cast, and parent_pci() saves this member at offset
    // 0.
    PCIDevice parent_obj;
    NICState *nic;
    NICConfig conf;
    MemoryRegion mmio;
    MemoryRegion io;

    // Indexed by register byte offset divided by 4. The saved-state macros use the byte offset
    // directly, which lands on the same element.
    uint32_t mac_reg[kMacRegs];
    uint16_t phy_reg[E1000_PHY_REGS];
    uint16_t eeprom_data[E1000_EEPROM_WORDS];

    // Bytes per receive buffer, decoded when RCTL is written. While it is 0, e1000_can_receive
    // refuses frames.
    uint32_t rxbuf_size;
    // Sets the low-descriptor threshold as a fraction of the ring: 1 means half of RDLEN, 2 a
    // quarter. Used at the end of e1000_receive.
    uint32_t rxbuf_min_shift;
    struct {
        uint32_t val_in;
        uint16_t bitnum_in;
        // Position of the next output bit across the whole EEPROM: the word index is in bits 4 and
        // up, the bit within the word in the low four, most significant bit first.
        uint16_t bitnum_out;
        uint16_t reading;
        uint32_t old_eecd;
    } eecd_state;

    YAVOTimer autoneg_timer;
    YAVOTimer mit_timer;
    YAVOTimer flush_queue_timer;
    // While set, a low interrupt line is not raised; new causes collect in ICR until
    // e1000_mit_timer runs.
    bool mit_timer_on;
    bool mit_irq_level;
    // Set once a transmit descriptor carries IDE, and cleared when the mitigation timer is armed
    // or the state is reset or loaded. It decides whether TADV counts towards the delay.
    uint32_t mit_ide;

    struct {
        // Two contexts are kept apart so that a guest can mix segmented and plain frames without
        // reloading either. cptse selects which one a frame uses.
        TxContextProps props;
        TxContextProps tso_props;
        // The frame's original headers, copied in front of each later segment. 256 bytes suffice
        // because hdr_len is an 8-bit value.
        uint8_t header[256];
        uint8_t vlan_header[4];
        uint8_t buf[4 + 0x10000];  // 4 bytes in front of the frame for a VLAN tag
        uint32_t size;
        uint8_t vlan_needed;
        uint8_t sum_needed;
        bool cptse;
        // Segments already sent from the current large frame; the IP identification and TCP
        // sequence number are advanced by it.
        uint16_t tso_frames;
        // Blocks a nested start_xmit while a ring walk is in progress, for instance one caused by
        // a looped-back frame or by DMA that lands on the device's own registers.
        bool busy;
    } tx;
    // The stream holds this size in 16 bits, while tx.size can reach 0x10000, so saving goes
    // through this clamped copy.
    uint16_t mig_tx_size;
    // The single context carried by the main saved section. e1000_pre_save chooses it and
    // e1000_post_load distributes it.
    TxContextProps mig_props;
    bool received_tx_tso;
    bool use_tso_for_migration;  // the last context descriptor had TSE

    uint8_t rx_copy[NET_BUFSIZE];  // a frame whose VLAN tag is stripped
    uint32_t ioaddr;
    uint32_t compat_flags;
    int32_t bootindex;
};

#define E1000(obj) ((E1000State *)(obj))
#define TX_DATA(s) ((s)->tx.buf + 4)

E1000Class *e1000_get_class(E1000State *s) { return (E1000Class *)object_get_class(OBJECT(s)); }

#define REG(name) E1000_REG(E1000_##name)

// ---------------------------------------------------------------------------
// Interrupts

void set_interrupt_cause(E1000State *s, uint32_t val)
{
    PCIDevice *d = &s->parent_obj;
    uint32_t *m = s->mac_reg;
    // The argument replaces the whole cause set, so callers OR bits in or mask them out
    // beforehand. ICS mirrors ICR.
    m[REG(ICR)] = val;
    m[REG(ICS)] = val;
    uint32_t pending = m[REG(IMS)] & m[REG(ICR)];
    // Only a low-to-high change is throttled. Lowering the line, or keeping it high, goes straight
    // to the bottom of the function.
    if (!s->mit_irq_level && pending) {
        if (s->mit_timer_on) {
            return;
        }
        // Counted in units of 256 ns. TADV and RADV tick four times slower, hence the factor 4.
        // The smallest nonzero candidate wins and is then raised to at least 500. With TADV 32 and
        // ITR 200 the candidates are 128 and 200; 128 becomes 500, so the timer runs for 128000
        // ns.
        uint32_t mit_delay = 0;
        if (s->mit_ide && (pending & (E1000_ICR_TXQE | E1000_ICR_TXDW))) {
            mit_delay = m[REG(TADV)] * 4;
        }
        if (m[REG(RDTR)] && (pending & E1000_ICR_RXT0)) {
            uint32_t r = m[REG(RADV)] * 4;
            if (r && (!mit_delay || r < mit_delay)) mit_delay = r;
        }
        uint32_t itr = m[REG(ITR)];
        if (itr && (!mit_delay || itr < mit_delay)) mit_delay = itr;
        if (mit_delay < 500) mit_delay = 500;
        // The current interrupt is not delayed: the pin goes up below. The timer holds back the
        // next rising edge.
        s->mit_timer_on = true;
        timer_mod(&s->mit_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + (int64_t)mit_delay * 256);
        s->mit_ide = 0;
    }
    s->mit_irq_level = pending != 0;
    pci_set_irq(d, s->mit_irq_level);
}

void e1000_mit_timer(void *opaque)
{
    E1000State *s = (E1000State *)opaque;
    // This must be cleared first, or set_interrupt_cause would return early again and the
    // collected causes would stay unreported. Passing ICR unchanged just re-evaluates the line.
    s->mit_timer_on = false;
    set_interrupt_cause(s, s->mac_reg[REG(ICR)]);
}

// Adds causes to those already latched. Calling it with 0 adds none but recomputes the line, which
// the mask register handlers depend on.
void set_ics(E1000State *s, uint32_t val) { set_interrupt_cause(s, s->mac_reg[REG(ICR)] | val); }

// ---------------------------------------------------------------------------
// Link

void e1000_link_up(E1000State *s)
{
    s->mac_reg[REG(STATUS)] |= E1000_STATUS_LU;
    s->phy_reg[MII_BMSR] |= MII_BMSR_LINK_ST;
    // Frames that were queued while the device could not receive get another try now.
    yavo_flush_queued_packets(yavo_get_queue(s->nic));
}

void e1000_link_down(E1000State *s)
{
    s->mac_reg[REG(STATUS)] &= ~E1000_STATUS_LU;
    // Forgetting that negotiation completed makes e1000_set_link_status negotiate again when the
    // link returns, instead of coming up at once.
    s->phy_reg[MII_BMSR] &= ~(MII_BMSR_LINK_ST | MII_BMSR_AN_COMP);
    s->phy_reg[MII_ANLPAR] &= ~MII_ANLPAR_ACK;
}

bool have_autoneg(E1000State *s) { return s->phy_reg[MII_BMCR] & MII_BMCR_AUTOEN; }

void e1000_set_link_status(NetClientState *nc)
{
    E1000State *s = (E1000State *)yavo_get_nic_opaque(nc);
    uint32_t old_status = s->mac_reg[REG(STATUS)];
    if (nc->link_down) {
        // Three outcomes: the link drops, negotiation restarts and finishes later in
        // e1000_autoneg_timer, or the link comes up directly because autonegotiation is off or
        // already complete.
        e1000_link_down(s);
    } else if (have_autoneg(s) && !(s->phy_reg[MII_BMSR] & MII_BMSR_AN_COMP)) {
        e1000x_restart_autoneg(s->mac_reg, s->phy_reg, &s->autoneg_timer);
    } else {
        e1000_link_up(s);
    }
    // LSC is raised only if STATUS really changed, so a repeated notification of the same state
    // causes no interrupt. After a restarted negotiation the timer raises LSC on completion.
    if (s->mac_reg[REG(STATUS)] != old_status) {
        set_ics(s, E1000_ICR_LSC);
    }
}

void e1000_autoneg_timer(void *opaque)
{
    E1000State *s = (E1000State *)opaque;
    // The link may have gone down while the timer was pending; completing the negotiation then
    // would report a link that is not there.
    if (!yavo_get_queue(s->nic)->link_down) {
        e1000x_update_regs_on_autoneg_done(s->mac_reg, s->phy_reg);
        yavo_flush_queued_packets(yavo_get_queue(s->nic));
        set_ics(s, E1000_ICR_LSC);
    }
}

// ---------------------------------------------------------------------------
// PHY

enum { PHY_R = 1, PHY_W = 2, PHY_RW = 3 };
// Access rights for each PHY register. An entry without the needed bit, including those left at
// zero, makes set_mdic report an error.
const uint8_t phy_regcap[E1000_PHY_REGS] = {
    [MII_BMCR] = PHY_RW, [MII_BMSR] = PHY_R, [MII_PHYID1] = PHY_R, [MII_PHYID2] = PHY_R,
    [MII_ANAR] = PHY_RW, [MII_ANLPAR] = PHY_R, [MII_ANER] = PHY_R, [7] = 0, [8] = 0,
    [MII_CTRL1000] = PHY_RW, [MII_STAT1000] = PHY_R, [11] = 0, [12] = 0, [13] = 0, [14] = 0, [15] = 0,
    [M88E1000_PHY_SPEC_CTRL] = PHY_RW, [M88E1000_PHY_SPEC_STATUS] = PHY_R, [18] = 0, [19] = 0,
    [M88E1000_EXT_PHY_SPEC_CTRL] = PHY_RW, [M88E1000_RX_ERR_CNTR] = PHY_R,
};

// PHYID2 is 0 here because it depends on the model; e1000_reset_hold fills it in from the class
// after copying this table.
const uint16_t phy_reg_init[E1000_PHY_REGS] = {
    [MII_BMCR] = 0x1140, [MII_BMSR] = 0x794d, [MII_PHYID1] = 0x141, [MII_PHYID2] = 0, [MII_ANAR] = 0xde1,
    [MII_ANLPAR] = 0x1e0, [MII_ANER] = 0, [7] = 0, [8] = 0, [MII_CTRL1000] = 0x0e00, [MII_STAT1000] = 0x3c00,
    [11] = 0, [12] = 0, [13] = 0, [14] = 0, [15] = 0, [M88E1000_PHY_SPEC_CTRL] = 0x360,
    [M88E1000_PHY_SPEC_STATUS] = 0xac00, [18] = 0, [19] = 0, [M88E1000_EXT_PHY_SPEC_CTRL] = 0x0d60,
};

// The low six bits, the reset bit 0x8000 and the restart bit are not stored, so a guest that polls
// them sees the operation as finished. Writing 0x9340 stores 0x1140 and, as both the enable and
// restart bits are set, begins a new negotiation.
void set_phy_ctrl(E1000State *s, uint16_t val)
{
    s->phy_reg[MII_BMCR] = val & ~(0x3f | 0x8000 | MII_BMCR_ANRESTART);
    if ((val & MII_BMCR_AUTOEN) && (val & MII_BMCR_ANRESTART)) {
        e1000x_restart_autoneg(s->mac_reg, s->phy_reg, &s->autoneg_timer);
    }
}

void set_mdic(E1000State *s, int, uint32_t val)
{
    uint32_t data = val & E1000_MDIC_DATA_MASK;
    uint32_t addr = (val >> E1000_MDIC_REG_SHIFT) & 0x1f;
    // The one PHY answers at address 1. For other addresses the previous MDIC contents come back
    // with the error bit set.
    if (((val >> E1000_MDIC_PHY_SHIFT) & 0x1f) != 1) {
        val = s->mac_reg[REG(MDIC)] | E1000_MDIC_ERROR;
    } else if (val & E1000_MDIC_OP_READ) {
        if (!(phy_regcap[addr] & PHY_R)) {
            val |= E1000_MDIC_ERROR;
        } else {
            // The XOR clears the low 16 bits, since data is exactly those bits, and makes room for
            // the result. Reading register 2 of PHY 1 with 0x08220000 yields 0x08220141 after
            // reset, and READY turns it into 0x18220141.
            val = (val ^ data) | s->phy_reg[addr];
        }
    } else if (val & E1000_MDIC_OP_WRITE) {
        if (!(phy_regcap[addr] & PHY_W)) {
            val |= E1000_MDIC_ERROR;
        } else if (addr == MII_BMCR) {
            // The control register has side effects, so it goes through set_phy_ctrl instead of
            // being stored directly.
            set_phy_ctrl(s, (uint16_t)data);
        } else {
            s->phy_reg[addr] = (uint16_t)data;
        }
    }
    // The operation completes within the write, so a guest polling READY finds it set on its first
    // read, errors included.
    s->mac_reg[REG(MDIC)] = val | E1000_MDIC_READY;
    if (val & E1000_MDIC_INT_EN) {
        set_ics(s, E1000_ICR_MDAC);
    }
}

// ---------------------------------------------------------------------------
// EEPROM

uint32_t get_eecd(E1000State *s, int)
{
    uint32_t ret = E1000_EECD_PRES | E1000_EECD_GNT | s->eecd_state.old_eecd;
    // The data line reads high unless a read is in progress. During a read the XOR with 0xf
    // reverses the bit order so the most significant bit comes first: bitnum_out 0x35 selects word
    // 3, bit 10.
    if (!s->eecd_state.reading ||
        ((s->eeprom_data[(s->eecd_state.bitnum_out >> 4) & 0x3f] >> ((s->eecd_state.bitnum_out & 0xf) ^ 0xf)) &
         1)) {
        ret |= E1000_EECD_DO;
    }
    return ret;
}

void set_eecd(E1000State *s, int, uint32_t val)
{
    uint32_t oldval = s->eecd_state.old_eecd;
    // Just the lines the guest drives are remembered. The previous value is needed on the next
    // write to detect edges on chip select and clock.
    s->eecd_state.old_eecd = val & (E1000_EECD_SK | E1000_EECD_CS | E1000_EECD_DI | 0x30 | 0x40);
    if (!(E1000_EECD_CS & val)) {
        return;
    }
    // A rising chip select starts a new command, so whatever was shifted in or out before is
    // discarded.
    if (E1000_EECD_CS & (val ^ oldval)) {
        s->eecd_state.val_in = 0;
        s->eecd_state.bitnum_in = 0;
        s->eecd_state.bitnum_out = 0;
        s->eecd_state.reading = 0;
    }
    if (!(E1000_EECD_SK & (val ^ oldval))) {
        return;
    }
    // The falling clock edge advances the output bit and the rising edge samples the input, so the
    // guest reads stable data between them.
    if (!(E1000_EECD_SK & val)) {
        s->eecd_state.bitnum_out++;
        return;
    }
    s->eecd_state.val_in <<= 1;
    if (val & E1000_EECD_DI) {
        s->eecd_state.val_in |= 1;
    }
    // After nine clocks the command is complete: a 3-bit opcode field, then a 6-bit word address.
    // Reading word 5 shifts in 0x185, so the opcode is 6 and the address 5.
    if (++s->eecd_state.bitnum_in == 9 && !s->eecd_state.reading) {
        // Starts one bit early because the next falling edge increments before the guest reads.
        // Word 5 gives 79, then 80, its top bit. Word 0 gives 0xffff, which wraps to 0 on that
        // edge.
        s->eecd_state.bitnum_out = (uint16_t)(((s->eecd_state.val_in & 0x3f) << 4) - 1);
        s->eecd_state.reading = (((s->eecd_state.val_in >> 6) & 7) == EEPROM_READ_OPCODE_MICROWIRE);
    }
}

// The lookup happens on the read; a write merely stores the request. With EERD at 0x301 the index
// is 3, and the result is 0x310 with word 3 in the upper half.
uint32_t flash_eerd_read(E1000State *s, int)
{
    uint32_t ret = s->mac_reg[REG(EERD)];
    if (!(ret & E1000_EERD_START)) {
        return ret;
    }
    uint32_t r = ret & ~E1000_EERD_START;
    uint32_t index = r >> 8;
    // An index past the end still reports completion, with no data added, so a guest polling DONE
    // does not wait forever.
    if (index > E1000_EEPROM_WORDS - 1) {
        return r | E1000_EERD_DONE;
    }
    return r | E1000_EERD_DONE | ((uint32_t)s->eeprom_data[index] << 16);
}

// ---------------------------------------------------------------------------
// Transmit

void putsum(uint8_t *data, uint32_t n, uint32_t sloc, uint32_t css, uint32_t cse)
{
    // cse is the offset of the last byte covered, hence the + 1. Zero, or an end past the frame,
    // means the sum runs to the end of the data.
    if (cse && cse < n) {
        n = cse + 1;
    }
    // Both bytes of the checksum field must lie inside the covered range and the start must
    // precede its end; otherwise the frame goes out unmodified. This also bounds offsets that come
    // straight from guest descriptors.
    if (sloc + 1 < n && css < n) {
        uint16_t sum = net_checksum_finish(net_checksum_add((int)(n - css), data + css));
        // The field's existing contents take part in the sum, which is how a pseudo-header seed
        // gets in. A zero result is sent as 0xffff, its equal in ones' complement, because UDP
        // uses zero for "no checksum".
        net_stw_be(data + sloc, sum ? sum : 0xffff);
    }
}

void e1000_send_packet(E1000State *s, const uint8_t *buf, int size)
{
    static const int ptc_regs[6] = {REG(PTC64), REG(PTC127), REG(PTC255), REG(PTC511), REG(PTC1023), REG(PTC1522)};
    NetClientState *nc = yavo_get_queue(s->nic);
    // In PHY loopback the frame goes back into this NIC's receive side instead of out to the peer.
    // It can thus raise receive interrupts in the middle of a transmit walk.
    if (s->phy_reg[MII_BMCR] & MII_BMCR_LOOPBACK) {
        yavo_receive_packet(nc, buf, size);
    } else {
        yavo_send_packet(nc, buf, size);
    }
    EthPacketType type = get_eth_packet_type(buf);
    if (type == ETH_PKT_BCAST) {
        e1000x_inc_reg_if_not_full(s->mac_reg, REG(BPTC));
    } else if (type == ETH_PKT_MCAST) {
        e1000x_inc_reg_if_not_full(s->mac_reg, REG(MPTC));
    }
    // The 4 added bytes account for the frame check sequence, which is not part of buf.
    e1000x_increase_size_stats(s->mac_reg, ptc_regs, size + 4);
}

void xmit_seg(E1000State *s)
{
    uint8_t *data = TX_DATA(s);
    uint32_t size = s->tx.size;
    // Segmented and plain frames take their checksum offsets from different contexts, and the
    // choice also governs the putsum calls further down.
    TxContextProps *props = s->tx.cptse ? &s->tx.tso_props : &s->tx.props;
    if (s->tx.cptse) {
        uint32_t frames = s->tx.tso_frames;
        uint32_t css = props->ipcss;
        if (props->ip) {
            // IPv4: the total length covers header and payload, and the identification grows by
            // one per segment. The headers are restored from tx.header after each full segment, so
            // adding the count to the original value does not accumulate.
            net_stw_be(data + css + 2, (uint16_t)(size - css));
            net_stw_be(data + css + 4, (uint16_t)(net_be16(data + css + 4) + frames));
        } else {
            // The IPv6 payload length leaves out the fixed 40-byte header.
            net_stw_be(data + css + 4, (uint16_t)(size - css - 40));
        }
        css = props->tucss;
        uint32_t len = size - css;
        if (props->tcp) {
            // Each earlier segment carried mss payload bytes. With an mss of 1460 the third
            // segment has frames = 2 and its sequence number moves on by 2920.
            net_stl_be(data + css + 4, net_be32(data + css + 4) + frames * props->mss);
            // True while more data follows this segment; PSH and FIN belong on the last one. With
            // paylen 4000 and mss 1460 the remainders are 4000, 2540 and 1080, so the flags are
            // cleared twice and kept on the third. The 64-bit arithmetic prevents a wrap when
            // frames * mss exceeds paylen.
            if ((int64_t)props->paylen - (int64_t)frames * props->mss > props->mss) {
                data[css + 13] &= ~9;  // PSH, FIN
            } else if (frames) {
                e1000x_inc_reg_if_not_full(s->mac_reg, REG(TSCTC));
            }
        } else {
            // Without TCP the header is treated as UDP, whose length field covers header and data.
            net_stw_be(data + css + 4, (uint16_t)len);
        }
        if (s->tx.sum_needed & E1000_TXD_POPTS_TXSM) {
            // The seed left in the checksum field lacks the length, which differs between
            // segments, so it is added here. One fold is enough for two 16-bit values: 0xfff0 +
            // 0x20 = 0x10010 folds to 0x0011.
            uint32_t phsum = net_be16(data + props->tucso) + (len & 0xffff);
            phsum = (phsum >> 16) + (phsum & 0xffff);
            net_stw_be(data + props->tucso, (uint16_t)phsum);
        }
        s->tx.tso_frames++;
    }
    // The sums come after all header edits above, as they must cover the final lengths,
    // identification and sequence number.
    if (s->tx.sum_needed & E1000_TXD_POPTS_TXSM) {
        putsum(data, size, props->tucso, props->tucss, props->tucse);
    }
    if (s->tx.sum_needed & E1000_TXD_POPTS_IXSM) {
        putsum(data, size, props->ipcso, props->ipcss, props->ipcse);
    }
    if (s->tx.vlan_needed) {
        // The two addresses slide 4 bytes forward into the spare room and the tag takes the gap,
        // so the payload does not move. This happens after the checksums, whose offsets are
        // relative to the untagged frame. It overwrites the start of data, which is rebuilt before
        // its next use.
        memmove(s->tx.buf, data, 12);
        memcpy(s->tx.buf + 12, s->tx.vlan_header, 4);
        e1000_send_packet(s, s->tx.buf, (int)size + 4);
    } else {
        e1000_send_packet(s, data, (int)size);
    }
    e1000x_inc_reg_if_not_full(s->mac_reg, REG(TPT));
    e1000x_grow_8reg_if_not_full(s->mac_reg, REG(TOTL), (int)size + 4);
    e1000x_inc_reg_if_not_full(s->mac_reg, REG(GPTC));
    e1000x_grow_8reg_if_not_full(s->mac_reg, REG(GOTCL), (int)size + 4);
}

// Handles one 16-byte descriptor. A context descriptor just stores offload parameters; a data or
// legacy descriptor appends its buffer to the frame, and EOP finishes the frame. Frame state lives
// in s->tx, so one frame may span many descriptors and several calls from start_xmit.
void process_tx_desc(E1000State *s, const uint8_t *dp)
{
    PCIDevice *d = &s->parent_obj;
    uint32_t txd_lower = ldl_le(dp + 8);
    uint32_t txd_upper = ldl_le(dp + 12);
    uint32_t dtype = txd_lower & (E1000_TXD_CMD_DEXT | E1000_TXD_DTYP_D);
    uint64_t addr = ldq_le(dp);
    uint32_t split_size = txd_lower & 0xffff;
    uint8_t *data = TX_DATA(s);

    s->mit_ide |= (txd_lower & E1000_TXD_CMD_IDE) ? 1 : 0;
    if (dtype == E1000_TXD_CMD_DEXT) {  // context descriptor
        TxContextProps props;
        e1000x_read_tx_ctx_descr(dp, &props);
        // Each kind of context replaces its own copy and leaves the other intact. The flag
        // remembers which came last, for saved states that have room for one.
        if (props.tse) {
            s->tx.tso_props = props;
            s->use_tso_for_migration = true;
            s->tx.tso_frames = 0;
        } else {
            s->tx.props = props;
            s->use_tso_for_migration = false;
        }
        return;
    }
    if (dtype == (E1000_TXD_CMD_DEXT | E1000_TXD_DTYP_D)) {
        // Checksum options count on the first data descriptor of a frame; later ones must not
        // change them.
        if (s->tx.size == 0) {
            s->tx.sum_needed = (uint8_t)(txd_upper >> 8);
        }
        s->tx.cptse = (txd_lower & E1000_TXD_CMD_TSE) != 0;
    } else {
        s->tx.cptse = false;
    }
    // For a plain frame the tag is taken from the descriptor with EOP. Segments of a large frame
    // go out before EOP is seen, so there each descriptor may supply it.
    if ((s->mac_reg[REG(CTRL)] & E1000_CTRL_VME) && (txd_lower & E1000_TXD_CMD_VLE) &&
        (s->tx.cptse || (txd_lower & E1000_TXD_CMD_EOP))) {
        s->tx.vlan_needed = 1;
        net_stw_be(s->tx.vlan_header, (uint16_t)s->mac_reg[REG(VET)]);
        net_stw_be(s->tx.vlan_header + 2, (uint16_t)(txd_upper >> 16));
    }

    if (s->tx.cptse) {
        // msh is the size of one full segment, headers included. With hdr 54 and mss 1460 it is
        // 1514. A 3000-byte descriptor then fills one segment with 1514 bytes and a second with
        // 1460, and the last 26 bytes wait behind a fresh header, leaving tx.size at 80.
        uint32_t hdr = s->tx.tso_props.hdr_len;
        uint32_t msh = hdr + s->tx.tso_props.mss;
        uint32_t bytes;
        do {
            // Keeps msh - tx.size below from wrapping. It also ends the loop for an mss of 0,
            // where tx.size returns to hdr, which equals msh.
            if (s->tx.size >= msh) {
                break;
            }
            bytes = split_size;
            if (s->tx.size + bytes > msh) bytes = msh - s->tx.size;
            // Keeps the copy inside the 64 KiB frame area. A result of 0 bytes ends the loop, so a
            // full buffer cannot spin.
            if (bytes > 0x10000 - s->tx.size) bytes = 0x10000 - s->tx.size;
            nic_dma_read(d, addr, data + s->tx.size, bytes);
            uint32_t sz = s->tx.size + bytes;
            // True once per frame, at the moment the header becomes complete. The copy must be
            // made before xmit_seg edits the headers in place.
            if (sz >= hdr && s->tx.size < hdr) {
                memmove(s->tx.header, data, hdr);
            }
            s->tx.size = sz;
            addr += bytes;
            if (sz == msh) {
                xmit_seg(s);
                // The next segment starts from the untouched headers, with payload appended right
                // after them.
                memmove(data, s->tx.header, hdr);
                s->tx.size = hdr;
            }
            split_size -= bytes;
        } while (bytes && split_size);
    } else {
        // Data beyond the 64 KiB frame area is cut off.
        if (split_size > 0x10000 - s->tx.size) split_size = 0x10000 - s->tx.size;
        nic_dma_read(d, addr, data + s->tx.size, split_size);
        s->tx.size += split_size;
    }

    if (!(txd_lower & E1000_TXD_CMD_EOP)) {
        return;
    }
    // A large frame that ended before its whole header arrived is dropped, as there are no headers
    // to patch.
    if (!(s->tx.cptse && s->tx.size < s->tx.tso_props.hdr_len)) {
        xmit_seg(s);
    }
    // Frame state is cleared for the next frame, sent or dropped. The two contexts stay, since a
    // guest may load one and use it for many frames.
    s->tx.tso_frames = 0;
    s->tx.sum_needed = 0;
    s->tx.vlan_needed = 0;
    s->tx.size = 0;
    s->tx.cptse = false;
}

// Reports completion for one descriptor if the guest asked for it with RS or RPS. The return value
// is the interrupt cause to add, or 0 when nothing was written.
uint32_t txdesc_writeback(E1000State *s, uint64_t base, uint8_t *dp)
{
    uint32_t txd_lower = ldl_le(dp + 8);
    if (!(txd_lower & (E1000_TXD_CMD_RS | E1000_TXD_CMD_RPS))) {
        return 0;
    }
    uint32_t upper = ldl_le(dp + 12);
    upper = (upper | E1000_TXD_STAT_DD) & ~(E1000_TXD_STAT_EC | E1000_TXD_STAT_LC | E1000_TXD_STAT_TU);
    uint8_t b[4] = {(uint8_t)upper, (uint8_t)(upper >> 8), (uint8_t)(upper >> 16), (uint8_t)(upper >> 24)};
    // Just the last dword is written back; address, length and command bits stay as the guest left
    // them.
    nic_dma_write(&s->parent_obj, base + 12, b, 4);
    return E1000_ICR_TXDW;
}

uint64_t tx_desc_base(E1000State *s)
{
    // The ring is aligned to 16 bytes, so the low four bits of TDBAL are ignored.
    return ((uint64_t)s->mac_reg[REG(TDBAH)] << 32) + (s->mac_reg[REG(TDBAL)] & ~0xfu);
}

void start_xmit(E1000State *s)
{
    uint32_t *m = s->mac_reg;
    if (!(m[REG(TCTL)] & E1000_TCTL_EN) || s->tx.busy) {
        return;
    }
    s->tx.busy = true;
    // TXQE is reported on each completed call, even when the ring was already empty.
    uint32_t cause = E1000_ICR_TXQE;
    uint32_t tdh_start = m[REG(TDH)];
    while (m[REG(TDH)] != m[REG(TDT)]) {
        uint64_t base = tx_desc_base(s) + 16ull * m[REG(TDH)];
        uint8_t desc[16];
        nic_dma_read(&s->parent_obj, base, desc, sizeof(desc));
        // The descriptor is fully handled before the write-back, since DD tells the guest it may
        // reuse the buffer.
        process_tx_desc(s, desc);
        cause |= txdesc_writeback(s, base, desc);
        // TDLEN is in bytes and a descriptor takes 16, so this wraps the head at the ring's end. A
        // TDLEN of 0 keeps the head at 0.
        if (++m[REG(TDH)] * 16 >= m[REG(TDLEN)]) {
            m[REG(TDH)] = 0;
        }
        // A TDT the head never reaches (outside the ring) ends the walk
        // after one pass.
        if (m[REG(TDH)] == tdh_start || tdh_start >= m[REG(TDLEN)] / 16) {
            // A starting head outside the ring would not be met again, because the head wraps
            // below it. With TDLEN 128 there are 8 slots; from 20 the head goes to 0, and the walk
            // stops after that one descriptor.
            yavo_log_mask(LOG_GUEST_ERROR, "e1000: TDH wraparound @%x, TDT %x, TDLEN %x\n", tdh_start,
                          m[REG(TDT)], m[REG(TDLEN)]);
            break;
        }
    }
    s->tx.busy = false;
    // One update covers the whole batch, so the guest gets a single interrupt evaluation for the
    // walk rather than one per descriptor.
    set_ics(s, cause);
}

// ---------------------------------------------------------------------------
// Receive

bool e1000_has_rxbufs(E1000State *s, size_t total_size)
{
    uint32_t *m = s->mac_reg;
    uint32_t bufs;
    // A frame that fits one buffer needs one free descriptor. RDH equal to RDT means the guest has
    // offered none.
    if (total_size <= s->rxbuf_size) {
        return m[REG(RDH)] != m[REG(RDT)];
    }
    if (m[REG(RDH)] < m[REG(RDT)]) {
        bufs = m[REG(RDT)] - m[REG(RDH)];
    } else if (m[REG(RDH)] > m[REG(RDT)]) {
        // The free range wraps around the ring's end. With RDLEN 4096 there are 256 slots, so RDH
        // 250 and RDT 4 leave 256 + 4 - 250 = 10.
        bufs = m[REG(RDLEN)] / 16 + m[REG(RDT)] - m[REG(RDH)];
    } else {
        return false;
    }
    return total_size <= (uint64_t)bufs * s->rxbuf_size;
}

bool e1000_can_receive(NetClientState *nc)
{
    E1000State *s = (E1000State *)yavo_get_nic_opaque(nc);
    // Besides the general receive conditions, this needs a decoded buffer size, one free
    // descriptor, and no pending flush timer; the last holds frames back for a while after RCTL is
    // written.
    return e1000x_rx_ready(&s->parent_obj, s->mac_reg) && s->rxbuf_size && e1000_has_rxbufs(s, 1) &&
           !timer_pending(&s->flush_queue_timer);
}

uint64_t rx_desc_base(E1000State *s)
{
    return ((uint64_t)s->mac_reg[REG(RDBAH)] << 32) + (s->mac_reg[REG(RDBAL)] & ~0xfu);
}

// Used when a frame finds too little room: both counters saturate instead of wrapping, and the
// guest is told through RXO.
void e1000_receiver_overrun(E1000State *s)
{
    e1000x_inc_reg_if_not_full(s->mac_reg, REG(RNBC));
    e1000x_inc_reg_if_not_full(s->mac_reg, REG(MPC));
    set_ics(s, E1000_ICR_RXO);
}

ssize_t e1000_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    E1000State *s = (E1000State *)yavo_get_nic_opaque(nc);
    PCIDevice *d = &s->parent_obj;
    uint32_t *m = s->mac_reg;
    uint8_t min_buf[18];
    const uint8_t *filter_buf = buf;
    uint16_t vlan_special = 0;
    uint8_t vlan_status = 0;

    if (!e1000x_hw_rx_enabled(m)) {
        return -1;
    }
    // Returning 0 leaves the frame queued with the net layer; e1000_flush_queue_timer asks for it
    // again.
    if (timer_pending(&s->flush_queue_timer)) {
        return 0;
    }
    // The filters look at up to 18 bytes, including a VLAN tag, so short frames are checked in a
    // zero-padded copy. The padding is not delivered.
    if (size < sizeof(min_buf)) {
        memset(min_buf, 0, sizeof(min_buf));
        memcpy(min_buf, buf, size);
        filter_buf = min_buf;
    }
    // This and the filters below drop the frame by returning its size, which tells the sender it
    // was consumed and need not be retried.
    if (e1000x_is_oversized(m, size)) {
        return (ssize_t)size;
    }
    uint16_t vet = (uint16_t)m[REG(VET)];
    bool is_vlan = e1000x_is_vlan_packet(filter_buf, vet);
    if (is_vlan && !e1000x_rx_vlan_filter(m, filter_buf + 12)) {
        return (ssize_t)size;
    }
    if (!e1000x_rx_group_filter(m, filter_buf)) {
        return (ssize_t)size;
    }
    const uint8_t *frame = buf;
    if ((m[REG(CTRL)] & E1000_CTRL_VME) && is_vlan && size >= 18) {
        vlan_special = net_be16(filter_buf + 14);
        memcpy(s->rx_copy, buf + 4, 12);
        memcpy(s->rx_copy + 12, buf + 16, size - 16);
        frame = s->rx_copy;
        size -= 4;
        vlan_status = E1000_RXD_STAT_VP;
    }
    EthPacketType pkt_type = get_eth_packet_type(filter_buf);
    // Unless RCTL asks for the CRC to be removed, 4 bytes for it count in the reported length. No
    // CRC is computed or written: a 60-byte frame reports 64 while 60 bytes are copied.
    size_t total_size = size + ((m[REG(RCTL)] & E1000_RCTL_SECRC) ? 0 : 4);
    // Checked for the whole frame before any descriptor is touched, so a shortage is noticed
    // before part of the frame has been delivered.
    if (!e1000_has_rxbufs(s, total_size)) {
        e1000_receiver_overrun(s);
        return -1;
    }
    uint32_t ring = m[REG(RDLEN)] / 16;
    uint32_t rdh_start = m[REG(RDH)];
    size_t desc_offset = 0;
    do {
        uint64_t base = rx_desc_base(s) + 16ull * m[REG(RDH)];
        uint8_t desc[16];
        nic_dma_read(d, base, desc, sizeof(desc));
        stw_le(desc + 14, vlan_special);
        // DD stays clear through the first write of the descriptor. It is set by a separate
        // one-byte write at the end, so a guest that polls DD sees length and flags already in
        // place.
        desc[12] &= ~E1000_RXD_STAT_DD;
        uint64_t buffer_addr = ldq_le(desc);
        // A null buffer address uses up the descriptor without data. desc_offset stays put, so the
        // same part of the frame goes to the next one.
        if (buffer_addr) {
            if (desc_offset < size) {
                size_t copy = size - desc_offset;
                if (copy > s->rxbuf_size) copy = s->rxbuf_size;
                nic_dma_write(d, buffer_addr, frame + desc_offset, copy);
            }
            // The piece is measured against total_size and the copy above against size, so the
            // CRC's 4 bytes are counted but not copied. With 2048-byte buffers, 3000 bytes plus
            // CRC give pieces of 2048 and 956, and 952 bytes are copied for the second.
            size_t piece = total_size - desc_offset;
            if (piece > s->rxbuf_size) piece = s->rxbuf_size;
            desc_offset += piece;
            stw_le(desc + 8, (uint16_t)piece);
            if (desc_offset >= total_size) {
                // IXSM tells the driver to ignore the checksum status, as none is computed here.
                desc[12] |= E1000_RXD_STAT_EOP | E1000_RXD_STAT_IXSM;
            } else {
                desc[12] &= ~E1000_RXD_STAT_EOP;
            }
        }
        nic_dma_write(d, base, desc, sizeof(desc));
        desc[12] |= vlan_status | E1000_RXD_STAT_DD;
        nic_dma_write(d, base + 12, desc + 12, 1);
        if (++m[REG(RDH)] * 16 >= m[REG(RDLEN)]) {
            m[REG(RDH)] = 0;
        }
        if (m[REG(RDH)] == rdh_start || rdh_start >= ring) {
            // The room check counts descriptors, and those with null addresses take no data, so
            // the head can come round before the frame is placed. As in start_xmit, a start
            // outside the ring stops after one descriptor.
            yavo_log_mask(LOG_GUEST_ERROR, "e1000: RDH wraparound @%x, RDT %x, RDLEN %x\n", rdh_start,
                          m[REG(RDT)], m[REG(RDLEN)]);
            e1000_receiver_overrun(s);
            return -1;
        }
    } while (desc_offset < total_size);

    e1000x_update_rx_total_stats(m, pkt_type, size, total_size);
    uint32_t n = E1000_ICR_RXT0;
    uint32_t rdt = m[REG(RDT)];
    // Unwraps the tail so that the difference is the number of descriptors still free.
    if (rdt < m[REG(RDH)]) rdt += ring;
    // Both sides are in bytes. With RDLEN 4096 and shift 1 the limit is 2048. RDH 200 and RDT 20
    // leave 76 descriptors, or 1216 bytes, so the low-descriptor cause is added.
    if ((uint64_t)(rdt - m[REG(RDH)]) * 16 <= (m[REG(RDLEN)] >> s->rxbuf_min_shift)) {
        n |= E1000_ICR_RXDMT0;
    }
    set_ics(s, n);
    return (ssize_t)size;
}

void e1000_flush_queue_timer(void *opaque)
{
    E1000State *s = (E1000State *)opaque;
    yavo_flush_queued_packets(yavo_get_queue(s->nic));
}

// ---------------------------------------------------------------------------
// Register dispatch

typedef uint32_t (*ReadOp)(E1000State *, int);
typedef void (*WriteOp)(E1000State *, int, uint32_t);

uint32_t mac_readreg(E1000State *s, int index) { return s->mac_reg[index]; }
uint32_t mac_read_clr4(E1000State *s, int index)
{
    uint32_t ret = s->mac_reg[index];
    s->mac_reg[index] = 0;
    return ret;
}
// Serves the upper half of a 64-bit counter. Reading it clears both halves, so a guest has to read
// the lower half first.
uint32_t mac_read_clr8(E1000State *s, int index)
{
    uint32_t ret = s->mac_reg[index];
    s->mac_reg[index] = 0;
    s->mac_reg[index - 1] = 0;
    return ret;
}
uint32_t mac_icr_read(E1000State *s, int)
{
    uint32_t ret = s->mac_reg[REG(ICR)];
    // Reading ICR acknowledges every cause at once, and with nothing pending the line drops
    // immediately.
    set_interrupt_cause(s, 0);
    return ret;
}

void mac_writereg(E1000State *s, int index, uint32_t val)
{
    s->mac_reg[index] = val;
    // The second receive-address word completes the MAC address, so the displayed NIC information
    // is refreshed then. The first word holds bytes 0 to 3, lowest byte first, and the second
    // holds bytes 4 and 5.
    if (index == REG(RA) + 1) {
        uint8_t mac[6];
        uint32_t lo = s->mac_reg[REG(RA)], hi = s->mac_reg[REG(RA) + 1];
        mac[0] = (uint8_t)lo; mac[1] = (uint8_t)(lo >> 8); mac[2] = (uint8_t)(lo >> 16); mac[3] = (uint8_t)(lo >> 24);
        mac[4] = (uint8_t)hi; mac[5] = (uint8_t)(hi >> 8);
        yavo_format_nic_info_str(yavo_get_queue(s->nic), mac);
    }
}
void set_16bit(E1000State *s, int index, uint32_t val) { s->mac_reg[index] = val & 0xffff; }
// Ring lengths are multiples of 128 bytes, or 8 descriptors. The largest, 0xfff80, gives 65528
// descriptors, so a head or tail index fits in 16 bits.
void set_dlen(E1000State *s, int index, uint32_t val) { s->mac_reg[index] = val & 0xfff80; }
void set_11bit(E1000State *s, int index, uint32_t val) { s->mac_reg[index] = val & 0x7ff; }
void set_4bit(E1000State *s, int index, uint32_t val) { s->mac_reg[index] = val & 0xf; }
// RST is not stored, so a guest that waits for it to clear does not hang.
void set_ctrl(E1000State *s, int index, uint32_t val) { s->mac_reg[index] = val & ~E1000_CTRL_RST; }
// Write one to clear: the bits set in val are removed from the causes and the line is recomputed.
void set_icr(E1000State *s, int, uint32_t val) { set_interrupt_cause(s, s->mac_reg[REG(ICR)] & ~val); }
void set_ics_reg(E1000State *s, int, uint32_t val) { set_ics(s, val); }
void set_ims(E1000State *s, int, uint32_t val)
{
    s->mac_reg[REG(IMS)] |= val;
    // Adds no cause but re-evaluates the line, since a cause latched while masked may now have to
    // interrupt.
    set_ics(s, 0);
}
void set_imc(E1000State *s, int, uint32_t val)
{
    s->mac_reg[REG(IMS)] &= ~val;
    // Lowers the line if the masked causes were the only ones pending.
    set_ics(s, 0);
}
void set_rx_control(E1000State *s, int, uint32_t val)
{
    s->mac_reg[REG(RCTL)] = val;
    s->rxbuf_size = e1000x_rxbufsize(val);
    // Bits 8 and 9 select the threshold: 0 gives shift 1 (half the ring), 1 gives shift 2 (a
    // quarter).
    s->rxbuf_min_shift = ((val >> 8) & 3) + 1;
    // Reception pauses for 1000 ms from the last RCTL write, then queued frames are retried. Each
    // further write restarts the wait.
    timer_mod(&s->flush_queue_timer, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL) + 1000);
}
void set_rdt(E1000State *s, int, uint32_t val)
{
    s->mac_reg[REG(RDT)] = val & 0xffff;
    // New buffers may allow frames refused earlier to be delivered, so the queue is retried,
    // provided RCTL has already set a buffer size.
    if (e1000_has_rxbufs(s, 1) && s->rxbuf_size) {
        yavo_flush_queued_packets(yavo_get_queue(s->nic));
    }
}
// Shared by TCTL and TDT, as enabling the transmitter and moving the tail can each start work. TDT
// is masked after the store, so it stays 16 bits wide whichever register was written.
void set_tctl(E1000State *s, int index, uint32_t val)
{
    s->mac_reg[index] = val;
    s->mac_reg[REG(TDT)] &= 0xffff;
    start_xmit(s);
}

// One handler per register index, shared by all devices. An empty entry means that reads give 0,
// or in writeops that writes are ignored.
ReadOp readops[kMacRegs];
WriteOp writeops[kMacRegs];

void e1000_init_reg_tables(void)
{
    static const int plain_read[] = {
        E1000_CTRL, E1000_STATUS, E1000_MDIC, E1000_VET, E1000_ITR, E1000_ICS, E1000_IMS, E1000_RCTL,
        E1000_TCTL, E1000_LEDCTL, E1000_PBA, E1000_RDBAL, E1000_RDBAH, E1000_RDLEN, E1000_RDH, E1000_RDT,
        E1000_RDTR, E1000_RADV, E1000_TDBAL, E1000_TDBAH, E1000_TDLEN, E1000_TDH, E1000_TDT, E1000_TXDCTL,
        E1000_TADV, E1000_CRCERRS, 0x4004, 0x4008, 0x400C, E1000_MPC, E1000_TORL, E1000_TOTL, E1000_WUFC,
        E1000_MANC, E1000_SWSM,
    };
    for (int off : plain_read) readops[E1000_REG(off)] = mac_readreg;
    readops[REG(EECD)] = get_eecd;
    readops[REG(EERD)] = flash_eerd_read;
    readops[REG(ICR)] = mac_icr_read;
    readops[REG(IMC)] = nullptr;  // reads 0
    for (int off : {E1000_GPRC, E1000_GPTC, E1000_TPR, E1000_TPT}) readops[E1000_REG(off)] = mac_read_clr4;
    readops[REG(TORH)] = mac_read_clr8;
    readops[REG(TOTH)] = mac_read_clr8;

    static const int plain_write[] = {E1000_VET, E1000_LEDCTL, E1000_PBA, E1000_RDBAL, E1000_RDBAH, E1000_TDBAL,
                                      E1000_TDBAH, E1000_TXDCTL, E1000_WUFC, E1000_SWSM};
    for (int off : plain_write) writeops[E1000_REG(off)] = mac_writereg;
    writeops[REG(CTRL)] = set_ctrl;
    writeops[REG(EECD)] = set_eecd;
    // A plain store is enough, because flash_eerd_read does the lookup when the result is read.
    writeops[REG(EERD)] = mac_writereg;
    writeops[REG(MDIC)] = set_mdic;
    writeops[REG(ICR)] = set_icr;
    writeops[REG(ITR)] = set_16bit;
    writeops[REG(ICS)] = set_ics_reg;
    writeops[REG(IMS)] = set_ims;
    writeops[REG(IMC)] = set_imc;
    writeops[REG(RCTL)] = set_rx_control;
    writeops[REG(TCTL)] = set_tctl;
    writeops[REG(TDT)] = set_tctl;
    writeops[REG(RDLEN)] = set_dlen;
    writeops[REG(TDLEN)] = set_dlen;
    for (int off : {E1000_RDH, E1000_RDTR, E1000_RADV, E1000_TDH, E1000_TADV}) writeops[E1000_REG(off)] = set_16bit;
    writeops[REG(RDT)] = set_rdt;

    // first is a byte offset and count is a number of 32-bit registers. Both tables are filled
    // together, so each register in a range can be read and written.
    auto range = [](int first, int count, ReadOp r, WriteOp w) {
        for (int i = 0; i < count; i++) {
            readops[E1000_REG(first) + i] = r;
            writeops[E1000_REG(first) + i] = w;
        }
    };
    range(E1000_MTA, 128, mac_readreg, mac_writereg);
    range(E1000_RA, 32, mac_readreg, mac_writereg);
    range(E1000_VFTA, 128, mac_readreg, mac_writereg);
    range(E1000_IP4AT + 4, 6, mac_readreg, mac_writereg);
    range(E1000_IP6AT + 4, 3, mac_readreg, mac_writereg);
    range(E1000_WUPM + 4, 31, mac_readreg, mac_writereg);
    range(E1000_FFLT + 4, 6, mac_readreg, set_11bit);
    range(E1000_FFMT + 4, 254, mac_readreg, set_4bit);
    range(E1000_FFVT + 4, 254, mac_readreg, mac_writereg);
    range(E1000_PBM + 4, 16383, mac_readreg, mac_writereg);
}

uint64_t e1000_mmio_read(void *opaque, hwaddr addr, unsigned)
{
    E1000State *s = E1000(opaque);
    // Turns the byte offset into a register index, for example 0x2818 into 0xa06. The mask keeps
    // it within the tables, including for calls from the I/O window.
    unsigned index = (addr >> 2) & 0x7fff;
    return readops[index] ? readops[index](s, (int)index) : 0;
}

void e1000_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    E1000State *s = E1000(opaque);
    unsigned index = (addr >> 2) & 0x7fff;
    if (writeops[index]) {
        writeops[index](s, (int)index, (uint32_t)val);
    }
}

// The handlers are called with 32-bit accesses, which is why they ignore the size argument.
const MemoryRegionAccessOps e1000_mmio_ops = {
    .read = e1000_mmio_read,
    .write = e1000_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {4, 4, false},
};

uint64_t e1000_io_read(void *opaque, hwaddr addr, unsigned size)
{
    E1000State *s = E1000(opaque);
    if (size != 4) {
        return 0;
    }
    if (addr == 0) {
        return s->ioaddr;
    }
    // The I/O window is an address and data pair: offset 0 selects a register, offset 4 reaches
    // it. The mask rejects a selected address that is not a multiple of 4 or lies at 0x20000 or
    // above, outside the register file.
    if (addr == 4 && !(s->ioaddr & 0xfffe0003u)) {
        return e1000_mmio_read(s, s->ioaddr, 4);
    }
    return 0;
}

void e1000_io_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    E1000State *s = E1000(opaque);
    if (size != 4) {
        return;
    }
    if (addr == 0) {
        s->ioaddr = (uint32_t)val;
    } else if (addr == 4 && !(s->ioaddr & 0xfffe0003u)) {
        e1000_mmio_write(s, s->ioaddr, val, 4);
    }
}

// Small accesses are passed through with their real size, so that the handlers can reject anything
// but 4 bytes.
const MemoryRegionAccessOps e1000_io_ops = {
    .read = e1000_io_read,
    .write = e1000_io_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

// ---------------------------------------------------------------------------
// Device

const uint16_t e1000_eeprom_template[64] = {
    0x0000, 0x0000, 0x0000, 0x0000, 0xffff, 0x0000, 0x0000, 0x0000,
    0x3000, 0x1000, 0x6403, 0x0000, 0x8086, 0x0000, 0x8086, 0x3040,
    0x0008, 0x2000, 0x7e14, 0x0048, 0x1000, 0x00d8, 0x0000, 0x2700,
    0x6cc9, 0x3150, 0x0722, 0x040b, 0x0984, 0x0000, 0xc000, 0x0706,
    0x1008, 0x0000, 0x0f04, 0x7fff, 0x4d01, 0xffff, 0xffff, 0xffff,
    0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
    0x0100, 0x4000, 0x121c, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
    0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x0000,
};

void e1000_reset_hold(Object *obj, ResetType)
{
    E1000State *s = E1000(obj);
    E1000Class *edc = e1000_get_class(s);
    s->ioaddr = 0;
    // Timers are stopped before the registers are cleared, so no old negotiation or interrupt
    // delay acts on the fresh state.
    timer_del(&s->autoneg_timer);
    timer_del(&s->mit_timer);
    timer_del(&s->flush_queue_timer);
    s->mit_timer_on = false;
    s->mit_irq_level = false;
    s->mit_ide = 0;
    memcpy(s->phy_reg, phy_reg_init, sizeof(phy_reg_init));
    // This must follow the table copy, which leaves the model-specific ID at 0.
    s->phy_reg[MII_PHYID2] = edc->phy_id2;
    memset(s->mac_reg, 0, sizeof(s->mac_reg));
    s->mac_reg[REG(CTRL)] = 0x00140240;
    s->mac_reg[REG(STATUS)] = 0x80080783;
    s->mac_reg[REG(LEDCTL)] = 0x00000602;
    s->mac_reg[REG(PBA)] = 0x00100030;
    s->mac_reg[REG(MANC)] = 0x00222300;
    s->rxbuf_min_shift = 1;
    memset(&s->tx, 0, sizeof(s->tx));
    // The default STATUS and PHY values describe a link that is up, so a link that is down has to
    // be applied on top of them.
    if (yavo_get_queue(s->nic)->link_down) {
        e1000_link_down(s);
    }
    // Clearing mac_reg also wiped the receive address, so it is loaded again from the configured
    // MAC.
    e1000x_reset_mac_addr(s->nic, s->mac_reg, s->conf.macaddr.a);
    if (s->compat_flags & E1000_FLAG_VET) {
        s->mac_reg[REG(VET)] = 0x8100;
    }
}

void e1000_write_config(PCIDevice *pci_dev, uint32_t address, uint32_t val, int len)
{
    E1000State *s = E1000(pci_dev);
    pci_default_write_config(pci_dev, address, val, len);
    // Tests whether the write touched the command register, at whatever start and length. If bus
    // mastering is on afterwards, the device may use DMA again and queued frames are retried.
    if (address <= PCI_COMMAND && address + len > PCI_COMMAND &&
        (pci_dev->config[PCI_COMMAND] & PCI_COMMAND_MASTER)) {
        yavo_flush_queued_packets(yavo_get_queue(s->nic));
    }
}

const NetClientOps net_e1000_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = e1000_receive,
    .can_receive = e1000_can_receive,
    .link_status_changed = e1000_set_link_status,
};

void pci_e1000_realize(PCIDevice *pci_dev, Error **)
{
    DeviceState *dev = DEVICE(pci_dev);
    E1000State *d = E1000(pci_dev);
    PCIDeviceClass *pdc = PCI_DEVICE_GET_CLASS(pci_dev);
    uint8_t *pci_conf = pci_dev->config;

    pci_conf[PCI_CACHE_LINE_SIZE] = 0x10;
    pci_conf[PCI_INTERRUPT_PIN] = 1;

    memory_region_init_io(&d->mmio, OBJECT(d), &e1000_mmio_ops, d, "e1000-mmio", 0x20000);
    // Writes to these registers must reach the device at once, as they change interrupts, run a
    // PHY operation or start transmission. The gaps between them may be coalesced. The list has to
    // stay in ascending order, because the loop adds just the gap above the previous entry.
    static const uint32_t excluded[] = {E1000_MDIC, E1000_ICR, E1000_ICS, E1000_IMS, E1000_IMC, E1000_TCTL, E1000_TDT};
    uint32_t start = 0;
    for (uint32_t off : excluded) {
        if (off > start) {
            memory_region_add_coalescing(&d->mmio, start, off - start);
        }
        start = off + 4;
    }
    memory_region_add_coalescing(&d->mmio, start, 0x20000 - start);
    memory_region_init_io(&d->io, OBJECT(d), &e1000_io_ops, d, "e1000-io", 0x40);
    pci_register_bar(pci_dev, 0, 0, &d->mmio);
    pci_register_bar(pci_dev, 1, PCI_BASE_ADDRESS_SPACE_IO, &d->io);

    yavo_macaddr_default_if_unset(&d->conf.macaddr);
    // The EEPROM image contains the MAC address, so it is built after a default address has been
    // chosen.
    e1000x_core_prepare_eeprom(d->eeprom_data, e1000_eeprom_template, sizeof(e1000_eeprom_template),
                               pdc->device_id, d->conf.macaddr.a);
    d->nic = yavo_new_nic(&net_e1000_info, &d->conf, object_get_typename(OBJECT(d)), dev->id,
                          &dev->mem_reentrancy_guard, d);
    yavo_format_nic_info_str(yavo_get_queue(d->nic), d->conf.macaddr.a);

    // The units must match the timer_mod callers: milliseconds for negotiation and flushing,
    // nanoseconds for mitigation.
    timer_init_ms(&d->autoneg_timer, YAVO_CLOCK_VIRTUAL, e1000_autoneg_timer, d);
    timer_init_ns(&d->mit_timer, YAVO_CLOCK_VIRTUAL, e1000_mit_timer, d);
    timer_init_ms(&d->flush_queue_timer, YAVO_CLOCK_VIRTUAL, e1000_flush_queue_timer, d);
}

void pci_e1000_uninit(PCIDevice *dev)
{
    E1000State *d = E1000(dev);
    // The timer callbacks use the NIC and its queue, so all three are stopped before the NIC is
    // deleted.
    timer_del(&d->autoneg_timer);
    timer_deinit(&d->autoneg_timer);
    timer_del(&d->mit_timer);
    timer_deinit(&d->mit_timer);
    timer_del(&d->flush_queue_timer);
    timer_deinit(&d->flush_queue_timer);
    yavo_del_nic(d->nic);
}

// ---------------------------------------------------------------------------
// Saved state

int e1000_pre_save(void *opaque)
{
    E1000State *s = (E1000State *)opaque;
    NetClientState *nc = yavo_get_queue(s->nic);
    // On load, a missing AN_COMP is taken for a negotiation in progress, which would bring the
    // link up. Marking it complete keeps a link that is down from coming up after a restore.
    if (nc->link_down && have_autoneg(s)) {
        s->phy_reg[MII_BMSR] |= MII_BMSR_AN_COMP;
    }
    // The main section has room for one context. With the TSO flag set it is the plain one, and
    // the other travels in its own subsection; otherwise the most recently loaded one is saved.
    if ((s->compat_flags & E1000_FLAG_TSO) || !s->use_tso_for_migration) {
        s->mig_props = s->tx.props;
    } else {
        s->mig_props = s->tx.tso_props;
    }
    s->mig_tx_size = s->tx.size > 0xffff ? 0xffff : (uint16_t)s->tx.size;
    return 0;
}

int e1000_pre_load(void *opaque)
{
    ((E1000State *)opaque)->received_tx_tso = false;
    return 0;
}

int e1000_post_load(void *opaque, int)
{
    E1000State *s = (E1000State *)opaque;
    NetClientState *nc = yavo_get_queue(s->nic);
    s->mit_ide = 0;
    s->mit_timer_on = true;
    // Fires almost at once and re-evaluates the line from the restored causes, so an interrupt
    // pending at save time is not lost.
    timer_mod(&s->mit_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + 1);
    // The backend's link flag is not in the stream, so it is derived from the restored STATUS
    // register.
    nc->link_down = (s->mac_reg[REG(STATUS)] & E1000_STATUS_LU) == 0;
    // A negotiation was under way when the state was saved. Timers are not saved, so it is given
    // another 500 ms to complete.
    if (have_autoneg(s) && !(s->phy_reg[MII_BMSR] & MII_BMSR_AN_COMP)) {
        nc->link_down = false;
        timer_mod(&s->autoneg_timer, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL) + 500);
    }
    s->tx.size = s->mig_tx_size;
    s->tx.props = s->mig_props;
    // Without the subsection the stream carried a single context of unknown kind, so it is used
    // for both.
    if (!s->received_tx_tso) {
        s->tx.tso_props = s->mig_props;
    }
    // Values the rest of the model relies on stay in range whatever the
    // stream said.
    s->rxbuf_min_shift &= 3;
    if (s->tx.size > 0x10000) s->tx.size = 0;
    return 0;
}

int e1000_tx_tso_post_load(void *opaque, int)
{
    ((E1000State *)opaque)->received_tx_tso = true;
    return 0;
}

bool e1000_tso_state_needed(void *opaque) { return ((E1000State *)opaque)->compat_flags & E1000_FLAG_TSO; }
// The subsection is left out while the address is 0, its reset value, so guests that do not use
// the I/O window save nothing extra.
bool e1000_io_needed(void *opaque) { return ((E1000State *)opaque)->ioaddr != 0; }
bool is_version_1(void *, int version_id) { return version_id == 1; }

#define F(field, type) vmstate_field(#field, offsetof(E1000State, field), sizeof(((E1000State *)0)->field), &vmstate_info_##type)
#define F_NAMED(name, field, type) vmstate_field(name, offsetof(E1000State, field), sizeof(((E1000State *)0)->field), &vmstate_info_##type)
// The register's byte offset is added to the array's offset without scaling: element offset / 4 of
// a 32-bit array begins at that byte.
#define F_MAC(reg) vmstate_field("mac_reg[" #reg "]", offsetof(E1000State, mac_reg) + E1000_##reg, 4, &vmstate_info_uint32)
#define F_MAC_ARRAY(start, n) vmstate_field("mac_reg", offsetof(E1000State, mac_reg) + (start), 4, &vmstate_info_uint32, VMS_ARRAY, 0, n)

// A 4-byte filler present only in version 1 streams. Without it the fields that follow would be
// read from the wrong place when such a stream is loaded.
constexpr SavedStateField unused_v1()
{
    SavedStateField f = vmstate_field("unused", 0, 4, &vmstate_info_unused_buffer, VMS_BYTES);
    f.field_exists = is_version_1;
    return f;
}
constexpr SavedStateField parent_pci()
{
    SavedStateField f = {};
    f.name = "parent_obj";
    f.offset = 0;
    f.size = sizeof(PCIDevice);
    f.flags = VMS_NESTED;
    f.nested = &vmstate_pci_device;
    return f;
}

// The order and widths here are the stream format, so changing either breaks existing states.
// Context and size come from the mig_ copies, which e1000_pre_save fills just before saving.
const SavedStateField e1000_fields[] = {
    parent_pci(),
    unused_v1(),
    vmstate_field("unused", 0, 4, &vmstate_info_unused_buffer, VMS_BYTES),
    F(rxbuf_size, uint32),
    F(rxbuf_min_shift, uint32),
    F_NAMED("eecd_state.val_in", eecd_state.val_in, uint32),
    F_NAMED("eecd_state.bitnum_in", eecd_state.bitnum_in, uint16),
    F_NAMED("eecd_state.bitnum_out", eecd_state.bitnum_out, uint16),
    F_NAMED("eecd_state.reading", eecd_state.reading, uint16),
    F_NAMED("eecd_state.old_eecd", eecd_state.old_eecd, uint32),
    F_NAMED("mig_props.ipcss", mig_props.ipcss, uint8),
    F_NAMED("mig_props.ipcso", mig_props.ipcso, uint8),
    F_NAMED("mig_props.ipcse", mig_props.ipcse, uint16),
    F_NAMED("mig_props.tucss", mig_props.tucss, uint8),
    F_NAMED("mig_props.tucso", mig_props.tucso, uint8),
    F_NAMED("mig_props.tucse", mig_props.tucse, uint16),
    F_NAMED("mig_props.paylen", mig_props.paylen, uint32),
    F_NAMED("mig_props.hdr_len", mig_props.hdr_len, uint8),
    F_NAMED("mig_props.mss", mig_props.mss, uint16),
    F_NAMED("tx.size", mig_tx_size, uint16),
    F_NAMED("tx.tso_frames", tx.tso_frames, uint16),
    F_NAMED("tx.sum_needed", tx.sum_needed, uint8),
    F_NAMED("mig_props.ip", mig_props.ip, int8),
    F_NAMED("mig_props.tcp", mig_props.tcp, int8),
    vmstate_field("tx.header", offsetof(E1000State, tx.header), 256, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("tx.data", offsetof(E1000State, tx.buf) + 4, 0x10000, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("eeprom_data", offsetof(E1000State, eeprom_data), 2, &vmstate_info_uint16, VMS_ARRAY, 0, 64),
    vmstate_field("phy_reg", offsetof(E1000State, phy_reg), 2, &vmstate_info_uint16, VMS_ARRAY, 0, 0x20),
    F_MAC(CTRL), F_MAC(EECD), F_MAC(EERD), F_MAC(GPRC), F_MAC(GPTC), F_MAC(ICR), F_MAC(ICS), F_MAC(IMC),
    F_MAC(IMS), F_MAC(LEDCTL), F_MAC(MANC), F_MAC(MDIC), F_MAC(MPC), F_MAC(PBA), F_MAC(RCTL), F_MAC(RDBAH),
    F_MAC(RDBAL), F_MAC(RDH), F_MAC(RDLEN), F_MAC(RDT), F_MAC(STATUS), F_MAC(SWSM), F_MAC(TCTL), F_MAC(TDBAH),
    F_MAC(TDBAL), F_MAC(TDH), F_MAC(TDLEN), F_MAC(TDT), F_MAC(TORH), F_MAC(TORL), F_MAC(TOTH), F_MAC(TOTL),
    F_MAC(TPR), F_MAC(TPT), F_MAC(TXDCTL), F_MAC(WUFC), F_MAC(VET),
    F_MAC_ARRAY(E1000_RA, 32),
    F_MAC_ARRAY(E1000_MTA, 128),
    F_MAC_ARRAY(E1000_VFTA, 128),
    vmstate_end_of_fields(),
};

// The mitigation settings and the line level. Whether the timer was running is not saved;
// e1000_post_load arms it afresh.
const SavedStateField e1000_mit_fields[] = {
    F_MAC(RDTR), F_MAC(RADV), F_MAC(TADV), F_MAC(ITR),
    F(mit_irq_level, bool),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_e1000_mit_state = {
    .name = "e1000/mit_state", .version_id = 1, .minimum_version_id = 1, .fields = e1000_mit_fields,
};

// The whole register file, which also covers registers that the main section does not list one by
// one.
const SavedStateField e1000_full_mac_fields[] = {
    F_MAC_ARRAY(0, kMacRegs),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_e1000_full_mac_state = {
    .name = "e1000/full_mac_state", .version_id = 1, .minimum_version_id = 1, .fields = e1000_full_mac_fields,
};

const SavedStateField e1000_tso_fields[] = {
    F_NAMED("tx.tso_props.ipcss", tx.tso_props.ipcss, uint8),
    F_NAMED("tx.tso_props.ipcso", tx.tso_props.ipcso, uint8),
    F_NAMED("tx.tso_props.ipcse", tx.tso_props.ipcse, uint16),
    F_NAMED("tx.tso_props.tucss", tx.tso_props.tucss, uint8),
    F_NAMED("tx.tso_props.tucso", tx.tso_props.tucso, uint8),
    F_NAMED("tx.tso_props.tucse", tx.tso_props.tucse, uint16),
    F_NAMED("tx.tso_props.paylen", tx.tso_props.paylen, uint32),
    F_NAMED("tx.tso_props.hdr_len", tx.tso_props.hdr_len, uint8),
    F_NAMED("tx.tso_props.mss", tx.tso_props.mss, uint16),
    F_NAMED("tx.tso_props.ip", tx.tso_props.ip, int8),
    F_NAMED("tx.tso_props.tcp", tx.tso_props.tcp, int8),
    vmstate_end_of_fields(),
};
// Its post-load hook runs just when the subsection is in the stream, and that is how
// e1000_post_load learns that tso_props is already filled.
const SavedStateDescription vmstate_e1000_tx_tso_state = {
    .name = "e1000/tx_tso_state", .version_id = 1, .minimum_version_id = 1,
    .post_load = e1000_tx_tso_post_load, .needed = e1000_tso_state_needed, .fields = e1000_tso_fields,
};

const SavedStateField e1000_io_fields[] = {
    F(ioaddr, uint32),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_e1000_io = {
    .name = "e1000/io-address", .version_id = 1, .minimum_version_id = 1, .needed = e1000_io_needed,
    .fields = e1000_io_fields,
};

// The null entry ends the list, so new subsections go before it.
const SavedStateDescription *const e1000_subsections[] = {
    &vmstate_e1000_mit_state, &vmstate_e1000_full_mac_state, &vmstate_e1000_tx_tso_state, &vmstate_e1000_io,
    nullptr,
};

// Version 1 streams are still accepted; they differ by the filler from unused_v1().
const SavedStateDescription vmstate_e1000 = {
    .name = "e1000",
    .version_id = 2,
    .minimum_version_id = 1,
    .pre_load = e1000_pre_load,
    .post_load = e1000_post_load,
    .pre_save = e1000_pre_save,
    .fields = e1000_fields,
    .subsections = e1000_subsections,
};

// ---------------------------------------------------------------------------
// Types

const DeviceProperty e1000_properties[] = {
    DEFINE_NIC_PROPERTIES(E1000State, conf),
    DEFINE_PROP_BIT("migrate_tso_props", E1000State, compat_flags, 3, true),
    DEFINE_PROP_BIT("init-vet", E1000State, compat_flags, 4, true),
};

// Shared by the three models: data points to the model's row in e1000_devices, which supplies the
// device ID, revision and PHY ID.
void e1000_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    E1000Class *e = (E1000Class *)klass;
    const E1000Info *info = (const E1000Info *)data;
    k->realize = pci_e1000_realize;
    k->exit = pci_e1000_uninit;
    k->config_write = e1000_write_config;
    k->romfile = "efi-e1000.rom";
    k->vendor_id = 0x8086;
    k->device_id = info->device_id;
    k->revision = info->revision;
    e->phy_id2 = info->phy_id2;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
    dc->desc = "Intel Gigabit Ethernet";
    rc->phases.hold = e1000_reset_hold;
    dc->vmsd = &vmstate_e1000;
    device_class_set_props(dc, e1000_properties);
}

void e1000_instance_init(Object *obj)
{
    E1000State *n = E1000(obj);
    // Added when the instance is created, so the boot index can be set before the device is
    // realized.
    device_add_bootindex_property(obj, &n->bootindex, "bootindex", "/ethernet-phy@0", DEVICE(n));
}

const InterfaceRef e1000_ifaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void e1000_register_types(void)
{
    // The dispatch tables are filled before any type is registered, so no device can exist with
    // empty tables.
    e1000_init_reg_tables();
    static TypeDescriptor base = {};
    base.name = TYPE_E1000_BASE;
    base.parent = TYPE_PCI_DEVICE;
    base.instance_size = sizeof(E1000State);
    base.instance_init = e1000_instance_init;
    base.class_size = sizeof(E1000Class);
    // The base carries the shared state and saved layout but has no device ID of its own, so it
    // cannot be instantiated.
    base.abstract = true;
    base.interfaces = e1000_ifaces;
    type_register_static(&base);
    // Static storage keeps the descriptors alive after this function returns. The size and the
    // loop bound both repeat the number of rows in e1000_devices, so adding a model means changing
    // all three.
    static TypeDescriptor types[3];
    for (size_t i = 0; i < 3; i++) {
        types[i] = {};
        types[i].name = e1000_devices[i].name;
        types[i].parent = TYPE_E1000_BASE;
        types[i].class_init = e1000_class_init;
        types[i].class_data = (void *)&e1000_devices[i];
        type_register_static(&types[i]);
    }
}

}  // namespace

type_init(e1000_register_types)
