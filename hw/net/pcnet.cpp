// "pcnet" (Am79C970A, PCnet-PCI II): CSRs and BCRs behind the address
// register in word or double-word I/O mode, the address PROM, the
// initialization block, receive and transmit descriptor rings in the
// three software styles polled by a timer and by guest commands, and
// internal loopback. Rings and descriptors are guest input: a transmit
// pass handles at most one ring's worth of descriptors, frames are bounded
// by the 4 KiB buffer and DMA reaches only guest RAM.
#include <glib.h>
#include <string.h>

#include <utility>

#include "hw/core/resettable.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/net/nic_dma.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "net/eth.h"
#include "net/net.h"
#include "system/bootdevice.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

// State of one card, reached through both BARs. The csr and bcr arrays are register images, and
// most control bits are tested straight from them; rdra and tdra are the ring base addresses that
// pcnet_init takes from guest memory. The buffer is shared: pcnet_transmit assembles an outgoing
// frame in it and pcnet_receive copies an incoming one into it, so in loopback source and
// destination are the same bytes.
struct PCNetState {
    NICState *nic;
    NICConfig conf;
    YAVOTimer poll_timer;
    // rap is the index used for both CSR and BCR accesses; it is masked to 7 bits wherever it is
    // set, which keeps it inside the 128 CSRs. lnkst is 0x40 with the link up and 0 with it down,
    // so that it can be ANDed with the LED registers.
    int32_t rap, isr, lnkst;
    uint32_t rdra, tdra;
    uint8_t prom[16];
    uint16_t csr[128];
    uint16_t bcr[32];
    // Bytes of the current frame already gathered in buffer, or -1 while no frame is being
    // assembled. Descriptors met at -1 are handed back without their data being read.
    int32_t xmit_pos;
    uint64_t timer;
    MemoryRegion mmio, io;
    uint8_t buffer[4096];
    int32_t tx_busy;
    // Nonzero only while pcnet_transmit is inside its loopback call to the receiver, which is why
    // it has no field in the saved state.
    int looptest;
    PCIDevice *dev;
};

// parent_obj has to stay the first member, because PCI_PCNET is a plain cast from the object
// pointer.
struct PciPCNetState {
    PCIDevice parent_obj;
    PCNetState state;
};

#define PCI_PCNET(obj) ((PciPCNetState *)(obj))

enum { LOOPTEST_CRC = 1, LOOPTEST_NOCRC = 2 };

// The flag macros yield the masked bit itself, not 0 or 1: CSR_INEA gives 0x40 when set. Test them
// for truth or compare with 0, not with 1.
#define CSR_INIT(s) ((s)->csr[0] & 0x0001)
#define CSR_STRT(s) ((s)->csr[0] & 0x0002)
#define CSR_STOP(s) ((s)->csr[0] & 0x0004)
#define CSR_TDMD(s) ((s)->csr[0] & 0x0008)
#define CSR_TXON(s) ((s)->csr[0] & 0x0010)
#define CSR_RXON(s) ((s)->csr[0] & 0x0020)
#define CSR_INEA(s) ((s)->csr[0] & 0x0040)
#define CSR_BSWP(s) ((s)->csr[3] & 0x0004)
#define CSR_DXSUFLO(s) ((s)->csr[3] & 0x0040)
#define CSR_DPOLL(s) ((s)->csr[4] & 0x1000)
#define CSR_SPND(s) ((s)->csr[5] & 0x0001)
#define CSR_LTINTEN(s) ((s)->csr[5] & 0x4000)
#define CSR_TOKINTD(s) ((s)->csr[5] & 0x8000)
#define CSR_DRX(s) ((s)->csr[15] & 0x0001)
#define CSR_DTX(s) ((s)->csr[15] & 0x0002)
#define CSR_LOOP(s) ((s)->csr[15] & 0x0004)
#define CSR_DXMTFCS(s) ((s)->csr[15] & 0x0008)
#define CSR_INTL(s) ((s)->csr[15] & 0x0040)
#define CSR_DRCVPA(s) ((s)->csr[15] & 0x2000)
#define CSR_DRCVBC(s) ((s)->csr[15] & 0x4000)
#define CSR_PROM(s) ((s)->csr[15] & 0x8000)
// From here to CSR_MISSC the macros name a whole register and can be assigned to. The ring
// counters (72, 74) count down from the ring length (76, 78) to 1.
#define CSR_CRBC(s) ((s)->csr[40])
#define CSR_CRST(s) ((s)->csr[41])
#define CSR_CXBC(s) ((s)->csr[42])
#define CSR_CXST(s) ((s)->csr[43])
#define CSR_NRBC(s) ((s)->csr[44])
#define CSR_NRST(s) ((s)->csr[45])
#define CSR_POLL(s) ((s)->csr[46])
#define CSR_PINT(s) ((s)->csr[47])
#define CSR_RCVRC(s) ((s)->csr[72])
#define CSR_XMTRC(s) ((s)->csr[74])
#define CSR_RCVRL(s) ((s)->csr[76])
#define CSR_XMTRL(s) ((s)->csr[78])
#define CSR_MISSC(s) ((s)->csr[112])
#define BCR_DWIO(s) ((s)->bcr[18] & 0x80)
#define BCR_SSIZE32(s) ((s)->bcr[20] & 0x100)
#define BCR_SWSTYLE(s) ((s)->bcr[20] & 0xff)
#define BCR_APROMWE(s) ((s)->bcr[2] & 0x100)

// Joins two neighbouring 16-bit registers into a 32-bit value, the lower-numbered one holding the
// low half: 0x5678 in lo and 0x1234 in lo + 1 give 0x12345678.
uint32_t csr_pair(PCNetState *s, int lo) { return s->csr[lo] | (uint32_t)s->csr[lo + 1] << 16; }
void set_csr_pair(PCNetState *s, int lo, uint32_t v)
{
    s->csr[lo] = (uint16_t)v;
    s->csr[lo + 1] = (uint16_t)(v >> 16);
}

uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void st32(uint8_t *p, uint32_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24); }
void st16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }

// Descriptors in their 16-byte form: address, length, status, message
// length or misc, reserved.
struct Desc {
    uint32_t addr;
    uint16_t length;
    uint16_t status;
    uint32_t misc;
    uint32_t res;
};

// Style 0 uses 8-byte descriptors and the other styles 16-byte ones. The ring address helpers
// multiply by this, so the style must not change while rings are in use; bcr20_write sees to that.
uint32_t desc_size(PCNetState *s) { return BCR_SWSTYLE(s) ? 16 : 8; }

// Reads a descriptor of the selected style into the common form that the rest of the code works
// on. The result is cleared first, so a failed read leaves zeros, which rmd_ok and tmd_ok both
// reject because the length lacks its four one bits.
bool read_desc(PCNetState *s, uint32_t addr, Desc *d, bool rx)
{
    uint8_t b[16];
    memset(d, 0, sizeof(*d));
    if (!BCR_SWSTYLE(s)) {
        if (!nic_dma_read(s->dev, addr, b, 8)) return false;
        uint32_t w0 = le32(b);
        // The 8-byte form has room for 24 address bits, so the top byte comes from the high byte
        // of CSR2: 0x1200 there and 0x345678 in the descriptor give 0x12345678.
        d->addr = (w0 & 0xffffff) | (uint32_t)(s->csr[2] & 0xff00) << 16;
        // The top byte of the first word lands in the high byte of status, so that bits such as
        // 0x8000 (owned by the card) mean the same in every style.
        d->status = (uint16_t)((w0 >> 16) & 0xff00);
        d->length = le16(b + 4);
        // For transmit the 16-bit field goes to the upper half of misc, where the 16-byte form
        // keeps its error bits; one set of masks then serves both forms. write_desc shifts it
        // back.
        d->misc = rx ? le16(b + 6) : (uint32_t)le16(b + 6) << 16;
        return true;
    }
    if (!nic_dma_read(s->dev, addr, b, 16)) return false;
    uint32_t w[4] = {le32(b), le32(b + 4), le32(b + 8), le32(b + 12)};
    // Style 3 stores the address and misc words in each other's place. write_desc makes the same
    // swap, so the two functions must be changed together.
    if (BCR_SWSTYLE(s) == 3) std::swap(w[0], w[2]);
    d->addr = w[0];
    d->length = (uint16_t)w[1];
    d->status = (uint16_t)(w[1] >> 16);
    d->misc = w[2];
    d->res = w[3];
    return true;
}

// The inverse of read_desc. It rewrites the whole descriptor, so callers pass a copy they have
// read and modified; otherwise the address, length and reserved word in guest memory would be
// lost.
void write_desc(PCNetState *s, uint32_t addr, const Desc *d, bool rx)
{
    uint8_t b[16];
    if (!BCR_SWSTYLE(s)) {
        st32(b, (d->addr & 0xffffff) | (uint32_t)(d->status & 0xff00) << 16);
        st16(b + 4, d->length);
        st16(b + 6, rx ? (uint16_t)d->misc : (uint16_t)(d->misc >> 16));
        nic_dma_write(s->dev, addr, b, 8);
        return;
    }
    uint32_t w[4] = {d->addr, (uint32_t)d->length | (uint32_t)d->status << 16, d->misc, d->res};
    if (BCR_SWSTYLE(s) == 3) std::swap(w[0], w[2]);
    for (int i = 0; i < 4; i++) st32(b + 4 * i, w[i]);
    nic_dma_write(s->dev, addr, b, 16);
}

// Counters run downwards while addresses run upwards. With a ring of 8 and 16-byte descriptors,
// position 8 is the ring's base, position 7 is base + 16 and position 1 is base + 112.
uint32_t rx_addr(PCNetState *s, int pos) { return s->rdra + (uint32_t)(CSR_RCVRL(s) - pos) * desc_size(s); }
uint32_t tx_addr(PCNetState *s, int pos) { return s->tdra + (uint32_t)(CSR_XMTRL(s) - pos) * desc_size(s); }

// Ones in length bits 12-15 and, for receive, zeros in message-length
// bits 12-15.
bool rmd_ok(const Desc &d) { return (d.length & 0xf000) == 0xf000 && (d.misc & 0xf000) == 0; }
bool tmd_ok(const Desc &d) { return (d.length & 0xf000) == 0xf000; }

// Recomputes the INTR bit (0x0080) of CSR0 from the status and mask bits and drives the PCI line
// only when its level changes. Code that sets status bits does not raise the interrupt itself, so
// a path that changes them has to end up here.
void update_irq(PCNetState *s)
{
    int isr = 0;
    s->csr[0] &= ~0x0080;
    // The three registers pair status and mask differently. A CSR0 status bit counts if the same
    // bit in CSR3 is clear; a CSR4 status bit if the mask bit just below it is clear; a CSR5
    // status bit if the enable bit just below it is set.
    if ((s->csr[0] & ~s->csr[3] & 0x5f00) || (((s->csr[4] >> 1) & ~s->csr[4]) & 0x0115) ||
        (((s->csr[5] >> 1) & s->csr[5]) & 0x0048)) {
        isr = CSR_INEA(s);
        s->csr[0] |= 0x0080;
    }
    // A software interrupt request: the command bit 0x0080 is consumed and turned into the status
    // bit 0x0040, so one write of it raises one interrupt. It stays pending in the command bit
    // while INEA is off.
    if ((s->csr[4] & 0x0080) && CSR_INEA(s)) {
        s->csr[4] &= ~0x0080;
        s->csr[4] |= 0x0040;
        s->csr[0] |= 0x0080;
        isr = 1;
    }
    // These two CSR5 sources assert the line without looking at INEA, unlike the ones above.
    if (((s->csr[5] >> 1) & s->csr[5]) & 0x0500) {
        isr = 1;
        s->csr[0] |= 0x0080;
    }
    // CSR_INEA left 0x40 here, so the value is brought to 0 or 1 before it is compared with the
    // stored level.
    isr = isr != 0;
    if (isr != s->isr) pci_set_irq(s->dev, isr);
    s->isr = isr;
}

// Loads the current receive descriptor and the two after it into the CSRs: addresses in 28, 26 and
// 36 (each with its upper half in the next register), length and status in 40/41 and 44/45.
// pcnet_receive takes its buffers from these addresses. An address of 0 stands for no descriptor.
void rdte_poll(PCNetState *s)
{
    s->csr[28] = s->csr[29] = 0;
    if (!s->rdra) return;
    // Ring position BACK steps after the current one, wrapping below 1. In a ring of 4 with the
    // counter at 1, one step on gives 0 + 4 = 4. The loop ends only because the ring length is
    // never 0.
    auto pos = [&](int back) {
        int p = CSR_RCVRC(s) - back;
        while (p < 1) p += CSR_RCVRL(s);
        return p;
    };
    Desc d;
    uint32_t crda = rx_addr(s, pos(0));
    bool bad = !read_desc(s, crda, &d, true) || !rmd_ok(d);
    if (bad) return;
    uint32_t nrda = rx_addr(s, pos(1)), nnrda = rx_addr(s, pos(2));
    Desc n = {}, nn = {};
    // In a ring of one the next descriptor is the current one again, and in a ring of two the one
    // after next is. Such repeats are dropped, or one buffer would be filled twice by the same
    // frame.
    if (!read_desc(s, nrda, &n, true) || !rmd_ok(n) || nrda == crda) nrda = 0;
    if (!read_desc(s, nnrda, &nn, true) || !rmd_ok(nn) || nnrda == crda) nnrda = 0;
    set_csr_pair(s, 28, crda);
    set_csr_pair(s, 26, nrda);
    set_csr_pair(s, 36, nnrda);
    CSR_CRBC(s) = d.length;
    CSR_CRST(s) = d.status;
    if (nrda) {
        CSR_NRBC(s) = n.length;
        CSR_NRST(s) = n.status;
    } else {
        CSR_NRBC(s) = CSR_NRST(s) = 0;
    }
}

// Loads the current transmit descriptor's address, length and status into the CSRs and tells
// whether the card owns it (status bit 0x8000). An unset ring, an unreadable descriptor or a
// malformed length all count as not owned, which ends a transmit pass.
bool tdte_poll(PCNetState *s)
{
    s->csr[34] = s->csr[35] = 0;
    if (s->tdra) {
        uint32_t cxda = tx_addr(s, CSR_XMTRC(s));
        Desc d;
        if (!read_desc(s, cxda, &d, false) || !tmd_ok(d)) return false;
        if (cxda != csr_pair(s, 34)) {
            set_csr_pair(s, 60, csr_pair(s, 34));
            s->csr[62] = CSR_CXBC(s);
            s->csr[63] = CSR_CXST(s);
        }
        set_csr_pair(s, 34, cxda);
        CSR_CXBC(s) = d.length;
        CSR_CXST(s) = d.status;
    } else {
        CSR_CXBC(s) = CSR_CXST(s) = 0;
    }
    return (CSR_CXST(s) & 0x8000) != 0;
}

void pcnet_transmit(PCNetState *s);
void pcnet_poll_timer(void *opaque);

// One poll of both rings. A transmit demand goes straight to pcnet_transmit; otherwise the ring is
// looked at only if the transmitter is on and polling is not disabled.
void pcnet_poll(PCNetState *s)
{
    if (CSR_RXON(s)) rdte_poll(s);
    if (CSR_TDMD(s) || (CSR_TXON(s) && !CSR_DPOLL(s) && tdte_poll(s))) {
        // A looped-back frame arrives here from inside pcnet_transmit, by way of pcnet_receive.
        // Without this check the transmitter would start a nested pass over the buffer and ring
        // position still in use.
        if (s->tx_busy) return;
        pcnet_transmit(s);
    }
}

// Steps to the next descriptor by counting down, going from 1 back to the ring length.
void next_tx(PCNetState *s)
{
    if (CSR_XMTRC(s) <= 1) CSR_XMTRC(s) = CSR_XMTRL(s);
    else CSR_XMTRC(s)--;
}

// Walks the transmit ring from the current position, gathers the pieces of each frame in buffer
// and sends it, or loops it back, at the piece marked ENP. Each handled descriptor is returned to
// the guest before the next is looked at. A partly gathered frame is not carried over to a later
// pass, since xmit_pos starts at -1.
void pcnet_transmit(PCNetState *s)
{
    uint32_t xmit_cxda = 0;
    int add_crc = 0;
    s->xmit_pos = -1;
    if (!CSR_TXON(s)) {
        s->csr[0] &= ~0x0008;
        return;
    }
    s->tx_busy = 1;
    // Bounds the pass even if the guest hands descriptors back as fast as they are finished;
    // without the count such a ring could hold the engine here for good.
    for (int count = CSR_XMTRL(s); count > 0; count--) {
        if (!tdte_poll(s)) {
            // The frame has begun but its next piece is not owned by the card: an underflow. The
            // error is reported in the frame's first descriptor, remembered in xmit_cxda, and the
            // transmitter is switched off unless DXSUFLO is set.
            if (s->xmit_pos >= 0 && xmit_cxda) {
                Desc f;
                read_desc(s, xmit_cxda, &f, false);
                f.misc |= 0x80000000 | 0x40000000;  // BUFF, UFLO
                f.status |= 0x4000;                  // ERR
                f.status &= ~0x8000;
                write_desc(s, xmit_cxda, &f, false);
                s->csr[0] |= 0x0200;
                if (!CSR_DXSUFLO(s)) s->csr[0] &= ~0x0010;
                else continue;
            }
            break;
        }
        uint32_t cxda = csr_pair(s, 34);
        Desc d;
        read_desc(s, cxda, &d, false);
        if (d.status & 0x0200) {  // STP
            s->xmit_pos = 0;
            xmit_cxda = cxda;
            // The CRC bit (0x2000) belongs to the first descriptor in all styles but 1; there it
            // is read from the last one and with the opposite sense. The result matters only to
            // loopback, where the receiver decides by it whether to append a checksum.
            if (BCR_SWSTYLE(s) != 1) add_crc = (d.status & 0x2000) != 0;
        }
        // Internal loopback needs no cable, so it keeps working with the link down. Any other
        // transmission then fails descriptor by descriptor with a lost-carrier error.
        bool test_mode = CSR_LOOP(s) && (CSR_INTL(s) || (s->bcr[2] & 0x4000));
        if (s->lnkst == 0 && !test_mode) {
            d.misc |= 0x08000000;  // LCAR
            d.status |= 0x4000;
            d.status &= ~0x8000;
            s->csr[0] |= 0xa000;
            s->xmit_pos = -1;
            write_desc(s, cxda, &d, false);
            next_tx(s);
            continue;
        }
        if (s->xmit_pos >= 0) {
            // The length is a two's complement count in 12 bits: 0xffc4 gives 4096 - 0xfc4 = 60
            // bytes, and 0xf000 gives 4096.
            int bcnt = 4096 - (d.length & 0xfff);
            // 4092 rather than 4096 leaves room for the 4-byte checksum that pcnet_receive may
            // append in this same buffer. After a drop, the frame's remaining descriptors are
            // still returned, but their data is skipped.
            if (s->xmit_pos + bcnt > 4092) {
                s->xmit_pos = -1;  // too long: dropped
            } else {
                uint32_t ba = d.addr;
                nic_dma_read(s->dev, ba, s->buffer + s->xmit_pos, (size_t)bcnt);
                s->xmit_pos += bcnt;
                if (d.status & 0x0100) {  // ENP
                    if (CSR_LOOP(s)) {
                        if (BCR_SWSTYLE(s) == 1) add_crc = !(d.status & 0x2000);
                        // looptest both lets the frame through the loopback check in pcnet_receive
                        // and tells it whether a checksum was asked for. It must be cleared right
                        // after the call, or frames from the network would pass as looped ones.
                        s->looptest = add_crc ? LOOPTEST_CRC : LOOPTEST_NOCRC;
                        yavo_receive_packet(yavo_get_queue(s->nic), s->buffer, s->xmit_pos);
                        s->looptest = 0;
                    } else {
                        yavo_send_packet(yavo_get_queue(s->nic), s->buffer, s->xmit_pos);
                    }
                    s->csr[0] &= ~0x0008;
                    s->csr[4] |= 0x0004;
                    s->xmit_pos = -1;
                }
            }
        }
        // Ownership goes back only after the data has been read and the frame sent, since the
        // guest may reuse the buffer once the bit is clear.
        d.status &= ~0x8000;
        write_desc(s, cxda, &d, false);
        // By default each finished descriptor sets the transmit interrupt bit. With TOKINTD set,
        // it is set only if LTINTEN is on and the descriptor asks for it with bit 0x1000.
        if (!CSR_TOKINTD(s) || (CSR_LTINTEN(s) && (d.status & 0x1000))) s->csr[0] |= 0x0200;
        next_tx(s);
    }
    s->tx_busy = 0;
}

// Timer callback, also called directly on register accesses, start, stop and hardware reset. It
// serves a pending transmit demand, refreshes the interrupt and arms the timer again. While the
// card is stopped or suspended, or has polling disabled, the timer stays off until a later call
// finds it running.
void pcnet_poll_timer(void *opaque)
{
    PCNetState *s = (PCNetState *)opaque;
    timer_del(&s->poll_timer);
    if (CSR_TDMD(s)) pcnet_transmit(s);
    update_irq(s);
    if (!CSR_STOP(s) && !CSR_SPND(s) && !CSR_DPOLL(s)) {
        uint64_t now = (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) * 33;
        // The first call only records a starting time, as there is nothing yet to measure from.
        if (!s->timer || !now) {
            s->timer = now;
        } else {
            uint64_t t = now - s->timer + CSR_POLL(s);
            if (t > 0xffff) {
                pcnet_poll(s);
                CSR_POLL(s) = CSR_PINT(s);
            } else {
                CSR_POLL(s) = (uint16_t)t;
            }
        }
        // The poll counter runs up to 65536 at 30 ns a step. From 0 the wait is 65536 * 30 =
        // 1966080 ns, about 2 ms; from 0xff00 it is 256 * 30 = 7680 ns.
        uint64_t delay = (uint64_t)(CSR_SPND(s) ? 65536 : 65536 - CSR_POLL(s)) * 30;
        if (!delay) delay = 1;
        timer_mod(&s->poll_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + (int64_t)delay);
    }
}

// Bitwise CRC-32 with the reflected polynomial, without the usual final inversion. The factor 0 -
// (crc & 1) is all ones or zero, so the polynomial is applied only when the bit shifted out is 1.
uint32_t crc32_raw(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return crc;
}

// Filters a frame by address, finds receive buffers and spreads the frame over at most three
// descriptors. It returns -1 when the receiver cannot run at all; a frame that is filtered out or
// missed still returns its full size.
ssize_t pcnet_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    PCNetState *s = (PCNetState *)yavo_get_nic_opaque(nc);
    int is_padr = 0, is_bcast = 0, is_ladr = 0;
    // In loopback mode frames from the network are refused, and only those sent by pcnet_transmit
    // itself get in.
    if (CSR_DRX(s) || CSR_STOP(s) || CSR_SPND(s) || !size || (CSR_LOOP(s) && !s->looptest)) return -1;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    uint8_t padr[6];
    // The address registers hold two bytes each with the first one low, so storing them
    // little-endian restores the order in which the bytes stand in a frame.
    for (int i = 0; i < 3; i++) st16(padr + 2 * i, s->csr[12 + i]);
    bool accept = CSR_PROM(s) != 0;
    if (size >= 6) {
        if (!CSR_DRCVPA(s) && !memcmp(buf, padr, 6)) accept = is_padr = 1;
        if (!CSR_DRCVBC(s) && !memcmp(buf, bcast, 6)) accept = is_bcast = 1;
        uint64_t ladr = (uint64_t)s->csr[8] | (uint64_t)s->csr[9] << 16 | (uint64_t)s->csr[10] << 32 |
                        (uint64_t)s->csr[11] << 48;
        if ((buf[0] & 1) && ladr) {
            // The top six bits of the CRC pick one of the 64 filter bits: a CRC starting 0x14 has
            // top bits 000101, so bit 5 of ladr decides.
            uint32_t crc = net_crc32_le(buf, 6) >> 26;
            if ((ladr >> crc) & 1) accept = is_ladr = 1;
        }
    }
    if (accept) {
        rdte_poll(s);
        // The current descriptor is not the card's, so the rest of the ring is searched for one
        // that is. The ring counter moves there, and the second rdte_poll reloads the CSRs so that
        // the code below sees the new position.
        if (!(CSR_CRST(s) & 0x8000) && s->rdra) {
            for (int i = 1; i < CSR_RCVRL(s); i++) {
                int pos = CSR_RCVRC(s) - i;
                while (pos < 1) pos += CSR_RCVRL(s);
                Desc d;
                uint32_t a = rx_addr(s, pos);
                if (read_desc(s, a, &d, true) && rmd_ok(d) && (d.status & 0x8000)) {
                    CSR_RCVRC(s) = (uint16_t)pos;
                    rdte_poll(s);
                    break;
                }
            }
        }
        if (!(CSR_CRST(s) & 0x8000)) {
            // No owned descriptor was found: the frame is lost, and the guest learns of it from
            // the MISS bit and the missed-frame counter.
            s->csr[0] |= 0x1000;  // MISS
            CSR_MISSC(s)++;
        } else {
            bool bad_crc = false;
            size_t n = size;
            if (!s->looptest) {
                if (n > 4092) n = 4092;
                memcpy(s->buffer, buf, n);
                // Frames from the network come without a checksum; four zero bytes take its place
                // so that the reported length includes it. A 60-byte frame is reported as 64. The
                // cut at 4092 keeps these bytes inside the buffer.
                memset(s->buffer + n, 0, 4);
                n += 4;
            } else {
                if (n > 4092) n = 4092;
                // In loopback buf already is s->buffer, so the ranges overlap and memcpy would be
                // undefined.
                memmove(s->buffer, buf, n);
                if (s->looptest == LOOPTEST_CRC || !CSR_DXMTFCS(s) || n < 64) {
                    uint32_t fcs = crc32_raw(s->buffer, n);
                    s->buffer[n] = (uint8_t)(fcs >> 24);
                    s->buffer[n + 1] = (uint8_t)(fcs >> 16);
                    s->buffer[n + 2] = (uint8_t)(fcs >> 8);
                    s->buffer[n + 3] = (uint8_t)fcs;
                    n += 4;
                } else if (n >= 4) {
                    // The guest supplied its own checksum as the last four bytes. It is compared
                    // in the same byte order as the branch above stores it, and a mismatch is only
                    // flagged in the descriptor; the frame is delivered all the same.
                    uint32_t fcs = crc32_raw(s->buffer, n - 4);
                    uint32_t got = (uint32_t)s->buffer[n - 4] << 24 | s->buffer[n - 3] << 16 |
                                   s->buffer[n - 2] << 8 | s->buffer[n - 1];
                    bad_crc = fcs != got;
                }
            }
            const uint8_t *src = s->buffer;
            size_t remaining = n;
            uint32_t addrs[3] = {csr_pair(s, 28), csr_pair(s, 26), csr_pair(s, 36)};
            uint32_t last = 0;
            Desc ld = {};
            int used = 0;
            for (int k = 0; k < 3 && remaining; k++) {
                if (!addrs[k]) break;
                Desc d;
                // The descriptors are read afresh, since the CSRs keep only parts of them and the
                // guest may have changed ownership meanwhile.
                if (!read_desc(s, addrs[k], &d, true) || !(d.status & 0x8000)) break;
                size_t cnt = 4096 - (d.length & 0xfff);
                if (cnt > remaining) cnt = remaining;
                nic_dma_write(s->dev, d.addr, src, cnt);
                src += cnt;
                remaining -= cnt;
                if (k == 0) d.status |= 0x0200;  // STP
                d.status &= ~0x8000;
                // Only descriptors with more data to follow are written at once. The one that ends
                // the frame is held in ld, so the guest sees it change hands together with its
                // final length and status.
                if (remaining) write_desc(s, addrs[k], &d, true);
                last = addrs[k];
                ld = d;
                used++;
            }
            if (used) {
                if (!remaining) {
                    ld.misc = (uint32_t)(n & 0xfff);
                    ld.status |= 0x0100;  // ENP
                    if (!CSR_PROM(s)) {
                        if (is_padr) ld.status |= 0x0040;
                        if (is_ladr) ld.status |= 0x0020;
                        if (is_bcast) ld.status |= 0x0010;
                    }
                    if (bad_crc) ld.status |= 0x0800 | 0x4000;
                } else {
                    // The buffers ran out before the frame did. The last descriptor used is
                    // written again with the overflow bits and without ENP.
                    ld.status |= 0x1000 | 0x0400 | 0x4000;  // OFLO, BUFF, ERR
                }
                write_desc(s, last, &ld, true);
                s->csr[0] |= 0x0400;  // RINT
                // One step of the ring counter for each descriptor filled, followed by a poll so
                // that the CSRs describe the next free one.
                for (int k = 0; k < used; k++) {
                    if (CSR_RCVRC(s) <= 1) CSR_RCVRC(s) = CSR_RCVRL(s);
                    else CSR_RCVRC(s)--;
                }
                rdte_poll(s);
            }
        }
    }
    pcnet_poll(s);
    update_irq(s);
    return (ssize_t)size;
}

void pcnet_set_link_status(NetClientState *nc)
{
    PCNetState *s = (PCNetState *)yavo_get_nic_opaque(nc);
    s->lnkst = nc->link_down ? 0 : 0x40;
}

void pcnet_stop(PCNetState *s)
{
    s->csr[0] = 0x0014;
    s->csr[4] &= ~0x02c2;
    s->csr[5] &= ~0x0011;
    pcnet_poll_timer(s);
}

// Loads mode, addresses and rings from the initialization block at the address in CSR1 and CSR2.
// The 32-bit layout is 28 bytes with the ring lengths in the high halves of bytes 2 and 3; the
// 16-bit one is 24 bytes with the lengths in the top three bits of the ring pointers.
void pcnet_init(PCNetState *s)
{
    uint32_t iaddr = s->csr[1] | (uint32_t)s->csr[2] << 16;
    uint16_t mode, padr[3], ladrf[4];
    uint32_t rdra, tdra;
    int rlen, tlen;
    if (BCR_SSIZE32(s)) {
        uint8_t b[28] = {};
        nic_dma_read(s->dev, iaddr, b, sizeof(b));
        mode = le16(b);
        rlen = b[2] >> 4;
        tlen = b[3] >> 4;
        for (int i = 0; i < 3; i++) padr[i] = le16(b + 4 + 2 * i);
        for (int i = 0; i < 4; i++) ladrf[i] = le16(b + 12 + 2 * i);
        rdra = le32(b + 20);
        tdra = le32(b + 24);
    } else {
        iaddr = (iaddr & 0xffffff) | (uint32_t)(s->csr[2] & 0xff00) << 16;
        uint8_t b[24] = {};
        nic_dma_read(s->dev, iaddr, b, sizeof(b));
        mode = le16(b);
        for (int i = 0; i < 3; i++) padr[i] = le16(b + 2 + 2 * i);
        for (int i = 0; i < 4; i++) ladrf[i] = le16(b + 8 + 2 * i);
        rdra = le32(b + 16);
        tdra = le32(b + 20);
        rlen = (int)(rdra >> 29);
        tlen = (int)(tdra >> 29);
        rdra = (rdra & 0xffffff) | (uint32_t)(s->csr[2] & 0xff00) << 16;
        tdra = (tdra & 0xffffff) | (uint32_t)(s->csr[2] & 0xff00) << 16;
    }
    // Lengths are coded as powers of two: 4 means 16 descriptors. Codes from 9 up all give 512, so
    // the length is at least 1 here.
    CSR_RCVRL(s) = (uint16_t)(rlen < 9 ? (1 << rlen) : 512);
    CSR_XMTRL(s) = (uint16_t)(tlen < 9 ? (1 << tlen) : 512);
    s->csr[6] = (uint16_t)((tlen << 12) | (rlen << 8));
    s->csr[15] = mode;
    for (int i = 0; i < 4; i++) s->csr[8 + i] = ladrf[i];
    for (int i = 0; i < 3; i++) s->csr[12 + i] = padr[i];
    s->rdra = rdra;
    s->tdra = tdra;
    // A counter equal to the length points at the first descriptor of the ring.
    CSR_RCVRC(s) = CSR_RCVRL(s);
    CSR_XMTRC(s) = CSR_XMTRL(s);
    // Sets INIT and the initialization-done status bit, then clears STOP. The INIT bit makes later
    // init commands do nothing until the card is stopped or reset.
    s->csr[0] |= 0x0101;
    s->csr[0] &= ~0x0004;
    yavo_flush_queued_packets(yavo_get_queue(s->nic));
}

// Switches on the directions that the mode register does not disable. STOP must be cleared before
// the timer call, which would otherwise leave the poll timer off.
void pcnet_start(PCNetState *s)
{
    if (!CSR_DTX(s)) s->csr[0] |= 0x0010;
    if (!CSR_DRX(s)) s->csr[0] |= 0x0020;
    s->csr[0] &= ~0x0004;
    s->csr[0] |= 0x0002;
    pcnet_poll_timer(s);
    yavo_flush_queued_packets(yavo_get_queue(s->nic));
}

void bcr20_write(PCNetState *s, uint16_t val);

void pcnet_csr_writew(PCNetState *s, uint32_t rap, uint32_t new_value)
{
    uint16_t val = (uint16_t)new_value;
    switch (rap) {
    case 0: {
        // Status bits are cleared by writing 1 to them: with 0x0600 set, writing 0x0200 leaves
        // 0x0400. The demand and interrupt-enable bits instead take the value written.
        s->csr[0] &= ~(val & 0x7f00);
        s->csr[0] = (uint16_t)((s->csr[0] & ~0x0048) | (val & 0x0048));
        val = (uint16_t)((val & 0x007f) | (s->csr[0] & 0x7f00));
        // If STOP is written along with INIT and STRT, STOP wins. INIT and STRT alone may come in
        // one write, and then init has to run first because start reads the mode it loads.
        if ((val & 7) == 7) val &= ~3;
        if (!CSR_STOP(s) && (val & 4)) pcnet_stop(s);
        if (!CSR_INIT(s) && (val & 1)) pcnet_init(s);
        if (!CSR_STRT(s) && (val & 2)) pcnet_start(s);
        if (CSR_TDMD(s)) pcnet_transmit(s);
        return;
    }
    case 1: case 2: case 3: case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15:
    case 72: case 74:
        break;
    case 4:
        // The bits in 0x026a are status, cleared by writing 1, while the others are stored as
        // written. Register 5 works the same way with 0x0a90.
        s->csr[4] &= ~(val & 0x026a);
        val = (uint16_t)((val & ~0x026a) | (s->csr[4] & 0x026a));
        break;
    case 5:
        s->csr[5] &= ~(val & 0x0a90);
        val = (uint16_t)((val & ~0x0a90) | (s->csr[5] & 0x0a90));
        break;
    case 16: pcnet_csr_writew(s, 1, val); return;
    case 17: pcnet_csr_writew(s, 2, val); return;
    case 58:
        bcr20_write(s, val);
        break;
    case 76: case 78:
        // A ring length of 0 would make the wrapping loops over the ring endless, so it is stored
        // as 512.
        if (!val) val = 512;
        break;
    case 112:
        if (CSR_STOP(s) || CSR_SPND(s)) break;
        return;
    default:
        if (rap >= 18 && rap <= 47) break;
        return;
    }
    s->csr[rap] = val;
}

uint32_t pcnet_csr_readw(PCNetState *s, uint32_t rap)
{
    switch (rap) {
    case 0:
        update_irq(s);
        // The error summary bit is worked out on reading from the four error bits below it, so
        // clearing those also clears what it derives from them.
        return s->csr[0] | ((s->csr[0] & 0x7800) ? 0x8000 : 0);
    case 16: return s->csr[1];
    case 17: return s->csr[2];
    case 58: return s->bcr[20];
    case 88: return 0x02621003;
    default: return s->csr[rap];
    }
}

// Takes effect only while the card is stopped or suspended, because the style fixes the descriptor
// size and layout. The upper bits are derived from the style, not taken from the guest: writing 2
// stores 0x0302, and an unknown style falls back to 0x0200.
void bcr20_write(PCNetState *s, uint16_t val)
{
    if (!CSR_STOP(s) && !CSR_SPND(s)) return;
    uint8_t style = (uint8_t)val;
    switch (style) {
    case 0: val = (uint16_t)(0x0200 | style); break;
    case 1: val = 0x0100 | 1; break;
    case 2: case 3: val = (uint16_t)(0x0300 | style); break;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "pcnet: Bad SWSTYLE=0x%02x\n", style);
        val = 0x0200;
        break;
    }
    s->bcr[20] = val;
}

void pcnet_bcr_writew(PCNetState *s, uint32_t rap, uint32_t val)
{
    rap &= 127;
    switch (rap) {
    case 20: bcr20_write(s, (uint16_t)val); break;
    case 2: case 4: case 5: case 6: case 7: case 9: case 18: case 19: case 22:
        s->bcr[rap] = (uint16_t)val;
        break;
    default: break;
    }
}

uint32_t pcnet_bcr_readw(PCNetState *s, uint32_t rap)
{
    rap &= 127;
    if (rap >= 32) return 0;
    uint32_t val = s->bcr[rap];
    if (rap >= 4 && rap <= 7) {
        val &= ~0x8000;
        // The top bit of an LED register shows whether an enabled signal is active. With 0x00c0
        // stored, it reads 0x80c0 while the link is up and 0x00c0 while it is down.
        if (val & 0x017f & (uint32_t)s->lnkst) val |= 0x8000;
    }
    return val;
}

// Software reset, also triggered by a guest read of the reset port. It returns to word I/O,
// reloads the station address from the PROM and leaves the other BCRs alone. Ring lengths and
// counters become 1, not 0, so ring arithmetic stays valid before the guest sets up its rings.
void pcnet_s_reset(PCNetState *s)
{
    s->rdra = s->tdra = 0;
    s->rap = 0;
    s->bcr[18] &= ~0x80;
    s->csr[0] = 0x0004;
    s->csr[3] = s->csr[5] = s->csr[6] = 0;
    s->csr[4] = 0x0115;
    s->csr[8] = s->csr[9] = s->csr[10] = s->csr[11] = 0;
    for (int i = 0; i < 3; i++) s->csr[12 + i] = le16(s->prom + 2 * i);
    s->csr[15] &= 0x21c4;
    s->csr[72] = s->csr[74] = s->csr[76] = s->csr[78] = 1;
    s->csr[80] = 0x1410;
    s->csr[88] = 0x1003;
    s->csr[89] = 0x0262;
    s->csr[94] = 0;
    s->csr[100] = 0x0200;
    s->csr[103] = 0x0105;
    s->csr[112] = s->csr[114] = s->csr[122] = s->csr[124] = 0;
    s->tx_busy = 0;
}

// Hardware reset: BCR defaults first, then the software reset. As that leaves STOP set, the
// closing timer call cancels the poll timer without arming it again.
void pcnet_h_reset(PCNetState *s)
{
    s->bcr[0] = 5;
    s->bcr[1] = 5;
    s->bcr[2] = 2;
    s->bcr[4] = 0x00c0;
    s->bcr[5] = 0x0084;
    s->bcr[6] = 0x0088;
    s->bcr[7] = 0x0090;
    s->bcr[9] = 0;
    s->bcr[18] = 0x9001;
    s->bcr[19] = 2;
    s->bcr[20] = 0x0200;
    s->bcr[22] = 0xff06;
    pcnet_s_reset(s);
    update_irq(s);
    pcnet_poll_timer(s);
}

// Offsets below 0x10 read the PROM, the rest the registers. The I/O mode decides both width and
// spacing: data, address, reset and BCR ports are 2 bytes apart in word mode and 4 apart in
// double-word mode. Accesses that do not fit the mode return all ones, such as 0xff for a byte.
uint64_t pcnet_ioport_read(void *opaque, hwaddr addr, unsigned size)
{
    PCNetState *s = (PCNetState *)opaque;
    if (addr < 0x10) {
        if (!BCR_DWIO(s)) {
            if (size == 1) return s->prom[addr];
            if (size == 2 && !(addr & 1)) return le16(s->prom + addr);
        } else if (size == 4 && !(addr & 3)) {
            return le32(s->prom + addr);
        }
        return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
    }
    pcnet_poll_timer(s);
    uint64_t val = size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
    if (!BCR_DWIO(s) && size == 2) {
        switch (addr & 0x0f) {
        case 0x00: val = pcnet_csr_readw(s, (uint32_t)s->rap) & 0xffff; break;
        case 0x02: val = (uint32_t)s->rap; break;
        case 0x04: pcnet_s_reset(s); val = 0; break;
        case 0x06: val = pcnet_bcr_readw(s, (uint32_t)s->rap); break;
        default: break;
        }
    } else if (BCR_DWIO(s) && size == 4) {
        switch (addr & 0x0f) {
        case 0x00: val = pcnet_csr_readw(s, (uint32_t)s->rap); break;
        case 0x04: val = (uint32_t)s->rap; break;
        case 0x08: pcnet_s_reset(s); val = 0; break;
        case 0x0c: val = pcnet_bcr_readw(s, (uint32_t)s->rap); break;
        default: break;
        }
    }
    update_irq(s);
    return val;
}

void pcnet_ioport_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    PCNetState *s = (PCNetState *)opaque;
    uint32_t val = (uint32_t)data;
    if (addr < 0x10) {
        // The PROM is read-only until the guest sets the write-enable bit in BCR2.
        if (!BCR_APROMWE(s)) return;
        if (!BCR_DWIO(s)) {
            if (size == 1) s->prom[addr] = (uint8_t)val;
            else if (size == 2 && !(addr & 1)) st16(s->prom + addr, (uint16_t)val);
        } else if (size == 4 && !(addr & 3)) {
            st32(s->prom + addr, val);
        }
        return;
    }
    pcnet_poll_timer(s);
    if (!BCR_DWIO(s) && size == 2) {
        switch (addr & 0x0f) {
        case 0x00: pcnet_csr_writew(s, (uint32_t)s->rap, val & 0xffff); break;
        case 0x02: s->rap = (int32_t)(val & 0x7f); break;
        case 0x06: pcnet_bcr_writew(s, (uint32_t)s->rap, val & 0xffff); break;
        default: break;
        }
    } else if (!BCR_DWIO(s) && size == 4 && (addr & 0x0f) == 0) {
        // A 32-bit write to the data port is the way out of word mode; the value itself is
        // ignored. The write path has no way back, which takes a reset.
        s->bcr[18] |= 0x80;  // double-word I/O from now on
    } else if (BCR_DWIO(s) && size == 4) {
        switch (addr & 0x0f) {
        case 0x00: pcnet_csr_writew(s, (uint32_t)s->rap, val & 0xffff); break;
        case 0x04: s->rap = (int32_t)(val & 0x7f); break;
        case 0x0c: pcnet_bcr_writew(s, (uint32_t)s->rap, val & 0xffff); break;
        default: break;
        }
    }
    update_irq(s);
}

const MemoryRegionAccessOps pcnet_io_ops = {
    .read = pcnet_ioport_read,
    .write = pcnet_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

const NetClientOps net_pci_pcnet_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = pcnet_receive,
    .link_status_changed = pcnet_set_link_status,
};

void pci_pcnet_realize(PCIDevice *pci_dev, Error **)
{
    PciPCNetState *d = PCI_PCNET(pci_dev);
    PCNetState *s = &d->state;
    DeviceState *dev = DEVICE(pci_dev);
    uint8_t *c = pci_dev->config;
    pci_set_word(c + PCI_STATUS, 0x0280);
    pci_set_word(c + PCI_SUBSYSTEM_VENDOR_ID, 0);
    pci_set_word(c + PCI_SUBSYSTEM_ID, 0);
    c[PCI_INTERRUPT_PIN] = 1;
    c[0x3e] = 0x06;  // minimum grant
    c[0x3f] = 0xff;  // maximum latency
    memory_region_init_io(&s->io, OBJECT(d), &pcnet_io_ops, s, "pcnet-io", 32);
    pci_register_bar(pci_dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    // The memory BAR shares handlers and state with the I/O BAR, so both show the same registers
    // at the same offsets.
    memory_region_init_io(&s->mmio, OBJECT(d), &pcnet_io_ops, s, "pcnet-mmio", 32);
    pci_register_bar(pci_dev, 1, 0, &s->mmio);
    s->dev = pci_dev;
    timer_init_ns(&s->poll_timer, YAVO_CLOCK_VIRTUAL, pcnet_poll_timer, s);
    yavo_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = yavo_new_nic(&net_pci_pcnet_info, &s->conf, object_get_typename(OBJECT(d)), dev->id,
                          &dev->mem_reentrancy_guard, s);
    yavo_format_nic_info_str(yavo_get_queue(s->nic), s->conf.macaddr.a);
    memcpy(s->prom, s->conf.macaddr.a, 6);
    s->prom[6] = s->prom[7] = s->prom[8] = 0;
    s->prom[9] = 0x11;
    s->prom[10] = s->prom[11] = s->prom[12] = s->prom[13] = 0;
    s->prom[14] = s->prom[15] = 0x57;
    uint16_t sum = 0;
    // Bytes 12 and 13 hold the sum of the PROM's bytes and must be zero while it is taken. For a
    // MAC of all zeros the sum is 0x11 + 0x57 + 0x57 = 0xbf, stored as 0xbf, 0x00.
    for (int i = 0; i < 16; i++) sum = (uint16_t)(sum + s->prom[i]);
    st16(s->prom + 12, sum);
    s->lnkst = 0x40;
}

void pci_pcnet_uninit(PCIDevice *pci_dev)
{
    PciPCNetState *d = PCI_PCNET(pci_dev);
    // The timer goes first, so that its callback cannot run against a network client already
    // deleted.
    timer_del(&d->state.poll_timer);
    timer_deinit(&d->state.poll_timer);
    yavo_del_nic(d->state.nic);
}

void pci_reset(Object *obj, ResetType) { pcnet_h_reset(&PCI_PCNET(obj)->state); }

bool is_v2(void *, int version_id) { return version_id == 2; }

// Pastes TYPE onto vmstate_info_, so it has to match the width of the field, which is taken from
// the struct.
#define PF(name, field, type) \
    vmstate_field(name, offsetof(PCNetState, field), sizeof(((PCNetState *)0)->field), &vmstate_info_##type)

// Four bytes that exist only in version 2 of the saved state. They are skipped on loading such a
// file, and their place in the field list has to match where they stand in the stream.
constexpr SavedStateField v2_unused()
{
    SavedStateField f = vmstate_field("unused", 0, 4, &vmstate_info_unused_buffer, VMS_BYTES);
    f.field_exists = is_v2;
    return f;
}

// Loaded values are not bound by the checks made on register writes, so the ones used as an index,
// a ring length or a buffer offset are brought back into range here.
int pcnet_post_load(void *opaque, int)
{
    PCNetState *s = (PCNetState *)opaque;
    s->rap &= 127;
    // Ring lengths are never 0 (the ring walks divide the ring by them).
    if (!s->csr[76]) s->csr[76] = 1;
    if (!s->csr[78]) s->csr[78] = 1;
    // The same limit as in pcnet_transmit; anything outside it counts as no frame in progress.
    if (s->xmit_pos > 4092 || s->xmit_pos < -1) s->xmit_pos = -1;
    return 0;
}

const SavedStateField pcnet_fields[] = {
    PF("rap", rap, int32), PF("isr", isr, int32), PF("lnkst", lnkst, int32),
    PF("rdra", rdra, uint32), PF("tdra", tdra, uint32),
    vmstate_field("prom", offsetof(PCNetState, prom), 16, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("csr", offsetof(PCNetState, csr), 2, &vmstate_info_uint16, VMS_ARRAY, 0, 128),
    vmstate_field("bcr", offsetof(PCNetState, bcr), 2, &vmstate_info_uint16, VMS_ARRAY, 0, 32),
    PF("timer", timer, uint64), PF("xmit_pos", xmit_pos, int32),
    vmstate_field("buffer", offsetof(PCNetState, buffer), 4096, &vmstate_info_buffer, VMS_BYTES),
    v2_unused(),
    PF("tx_busy", tx_busy, int32),
    vmstate_field("poll_timer", offsetof(PCNetState, poll_timer), sizeof(YAVOTimer), &vmstate_info_timer),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_pcnet = {
    .name = "pcnet", .version_id = 3, .minimum_version_id = 2, .post_load = pcnet_post_load,
    .fields = pcnet_fields,
};

// Builds a field whose contents are described by another description; here it wraps the PCI device
// and the card's own state.
constexpr SavedStateField nested(const char *name, size_t off, size_t size, const SavedStateDescription *d)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = off;
    f.size = size;
    f.flags = VMS_NESTED;
    f.nested = d;
    return f;
}

const SavedStateField pci_pcnet_fields[] = {
    nested("parent_obj", offsetof(PciPCNetState, parent_obj), sizeof(PCIDevice), &vmstate_pci_device),
    nested("state", offsetof(PciPCNetState, state), sizeof(PCNetState), &vmstate_pcnet),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_pci_pcnet = {
    .name = "pcnet", .version_id = 3, .minimum_version_id = 2, .fields = pci_pcnet_fields,
};

const DeviceProperty pcnet_properties[] = {
    DEFINE_NIC_PROPERTIES(PciPCNetState, state.conf),
};

void pcnet_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    k->realize = pci_pcnet_realize;
    k->exit = pci_pcnet_uninit;
    k->romfile = "efi-pcnet.rom";
    k->vendor_id = 0x1022;
    k->device_id = 0x2000;
    k->revision = 0x10;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    rc->phases.hold = pci_reset;
    dc->vmsd = &vmstate_pci_pcnet;
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
    device_class_set_props(dc, pcnet_properties);
}

// The boot index is written straight into the NIC configuration of this instance, so the property
// is added per object and not on the class.
void pcnet_instance_init(Object *obj)
{
    PciPCNetState *d = PCI_PCNET(obj);
    device_add_bootindex_property(obj, &d->state.conf.bootindex, "bootindex", "/ethernet-phy@0", DEVICE(obj));
}

const InterfaceRef pcnet_ifaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void pci_pcnet_register_types(void)
{
    static TypeDescriptor t = {};
    t.name = "pcnet";
    t.parent = TYPE_PCI_DEVICE;
    t.instance_size = sizeof(PciPCNetState);
    t.instance_init = pcnet_instance_init;
    t.class_init = pcnet_class_init;
    t.interfaces = pcnet_ifaces;
    type_register_static(&t);
}

}  // namespace

type_init(pci_pcnet_register_types)
