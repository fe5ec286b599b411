// "tulip" (DEC 21143): sixteen CSRs at 8-byte steps in an I/O and a
// memory BAR, receive and transmit descriptor lists in guest memory
// (rings or chains, either byte order), setup frames for the 16-entry
// perfect filter, the serial ROM (hw/nvram/eeprom93xx) and an MII PHY
// bit-banged through CSR9. Each card has its own PHY registers, reset
// with the card. Descriptor walks are bounded per call and DMA reaches
// only guest RAM.
#include <glib.h>
#include <string.h>

#include "hw/core/resettable.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/net/nic_dma.h"
#include "hw/nvram/eeprom93xx.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "net/net.h"
#include "system/bootdevice.h"
#include "util/log.h"
#include "util/module.h"

namespace {

// Bounds one walk of a receive or transmit list, so a guest list that loops back on itself with
// every descriptor owned can't hold the caller forever. A walk that hits the bound keeps its
// position, and the next poll goes on from there.
constexpr int kMaxDescPerCall = 128;

// Register file plus the working state of the two descriptor walks and the MII shifter. A received
// packet is parked in rx_frame until guest descriptors take all of it, while transmit segments
// gather in tx_frame until the last one arrives.
struct TULIPState {
    // Stays the first member: TULIP() casts the PCIDevice or Object pointer straight to
    // TULIPState.
    PCIDevice dev;
    MemoryRegion io, memory;
    NICConfig c;
    NICState *nic;
    Eeprom93xx *eeprom;
    uint32_t csr[16];
    // old_csr9 is the CSR9 value after the previous write, kept to detect MDC edges; mii_word
    // shifts management bits in and out, and mii_bitcnt counts clocks since the last preamble.
    uint32_t old_csr9, mii_word, mii_bitcnt;
    // Where each walk stands now. CSR3 and CSR4 keep the list heads, which an end-of-ring
    // descriptor returns to.
    uint64_t current_rx_desc, current_tx_desc;
    uint8_t rx_frame[2048];
    uint8_t tx_frame[2048];
    // rx_frame_len is the number of bytes still to be copied, not the frame's length; that is
    // rx_frame_size. It never exceeds rx_frame_size, and 0 means nothing is pending.
    uint16_t tx_frame_len, rx_frame_len, rx_frame_size;
    // Status bits worked out when the packet arrived, held back until the descriptor that takes
    // its last byte.
    uint32_t rx_status;
    uint8_t filter[16][6];
    uint16_t phy_regs[32];
};

#define TULIP(obj) ((TULIPState *)(obj))

enum {
    CSR0_SWR = 1u << 0, CSR0_DBO = 1u << 20,
    CSR5_TI = 1u << 0, CSR5_TU = 1u << 2, CSR5_RI = 1u << 6, CSR5_RU = 1u << 7,
    CSR5_AIS = 1u << 15, CSR5_NIS = 1u << 16,
    CSR6_SR = 1u << 1, CSR6_IF = 1u << 4, CSR6_PR = 1u << 6, CSR6_PM = 1u << 7, CSR6_ST = 1u << 13,
    CSR6_RA = 1u << 30,
    CSR9_SR_CS = 1u << 0, CSR9_SR_SK = 1u << 1, CSR9_SR_DI = 1u << 2, CSR9_SR_DO = 1u << 3, CSR9_SR = 1u << 11,
    CSR9_MDC = 1u << 16, CSR9_MDO = 1u << 17, CSR9_MII = 1u << 18, CSR9_MDI = 1u << 19,
};
// Values of the three-bit state fields in CSR5. A waiting receiver and a suspended transmitter are
// the enabled states here: tulip_receive refuses packets when stopped, and the transmit walk runs
// only from TX_SUSPENDED.
enum { RX_STOPPED = 0, RX_WAITING = 3 };
enum { TX_STOPPED = 0, TX_SUSPENDED = 6 };
// The underlying type is unsigned because OWN and IC sit in bit 31. The DES1 bits mean the same in
// both lists, which lets next_desc serve receive and transmit.
enum : uint32_t {
    DESC_OWN = 1u << 31, RDES0_LS = 1u << 8, RDES0_FS = 1u << 9, RDES0_MF = 1u << 10, RDES0_FF = 1u << 30,
    DES1_TCH = 1u << 24, DES1_TER = 1u << 25, TDES1_SET = 1u << 27, TDES1_FS = 1u << 29, TDES1_LS = 1u << 30,
    TDES1_IC = 1u << 31,
};

// Power-on PHY contents; registers not listed start at zero.
const uint16_t tulip_phy_init[32] = {0x3100, 0xf02c, 0x7810, 0x0000, 0x0501, 0x4181, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0x0003, 0, 0x0001, 0, 0x3b40};
// A set bit can be changed by an MII write. Register 0 has mask 0, so writes leave it at 0x3100.
const uint16_t tulip_phy_mask[32] = {0, 0xffff, 0xffff, 0xffff, 0xc01f, 0xffff, 0xffff, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0x0fff, 0, 0xffff, 0xffff, 0, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff};

struct Desc {
    uint32_t status, control, buf_addr1, buf_addr2;
};

uint32_t word(const uint8_t *p, bool be)
{
    // The byte shifted by 24 is made unsigned first; as an int, a value of 0x80 or more would
    // shift into the sign bit.
    return be ? (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]
              : (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}
void put_word(uint8_t *p, uint32_t v, bool be)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(be ? v >> (24 - 8 * i) : v >> (8 * i));
}

// Reads one 16-byte descriptor in the byte order chosen by CSR0_DBO. On a failed read the
// descriptor is zeroed, so OWN is clear and callers that ignore the result stop as if the list had
// run out.
bool desc_read(TULIPState *s, uint64_t a, Desc *d)
{
    uint8_t b[16];
    bool be = s->csr[0] & CSR0_DBO;
    if (!nic_dma_read(&s->dev, a, b, 16)) {
        memset(d, 0, sizeof(*d));
        return false;
    }
    d->status = word(b, be);
    d->control = word(b + 4, be);
    d->buf_addr1 = word(b + 8, be);
    d->buf_addr2 = word(b + 12, be);
    return true;
}

// Writes back all four words, not just the status, using the same byte order as desc_read. Callers
// have cleared OWN in the status by then, so this hands the descriptor back to the guest.
void desc_write(TULIPState *s, uint64_t a, const Desc *d)
{
    uint8_t b[16];
    bool be = s->csr[0] & CSR0_DBO;
    put_word(b, d->status, be);
    put_word(b + 4, d->control, be);
    put_word(b + 8, d->buf_addr1, be);
    put_word(b + 12, d->buf_addr2, be);
    nic_dma_write(&s->dev, a, b, 16);
}

// Recomputes the two summary bits and the interrupt line from CSR5 and CSR7; call it after
// changing a cause bit or the mask. The line needs both a cause and its summary enabled. With CSR5
// 0x40 (RI) and CSR7 0x10040, NIS gets set and the line rises; with CSR7 0x40, NIS is still set
// but the line stays low.
void update_int(TULIPState *s)
{
    uint32_t ie = s->csr[5] & s->csr[7];
    s->csr[5] &= ~(CSR5_AIS | CSR5_NIS);
    if (ie & 0x4845) s->csr[5] |= CSR5_NIS;
    if (ie & 0x0c0037ba) s->csr[5] |= CSR5_AIS;
    pci_set_irq(&s->dev, (s->csr[5] & s->csr[7] & (CSR5_AIS | CSR5_NIS)) != 0);
}

int rx_state(TULIPState *s) { return (s->csr[5] >> 17) & 7; }
void set_rx_state(TULIPState *s, int st) { s->csr[5] = (s->csr[5] & ~(7u << 17)) | (uint32_t)st << 17; }
int tx_state(TULIPState *s) { return (s->csr[5] >> 20) & 7; }
void set_tx_state(TULIPState *s, int st) { s->csr[5] = (s->csr[5] & ~(7u << 20)) | (uint32_t)st << 20; }

// End of ring wins over chaining. Otherwise the next descriptor follows the 16 bytes of this one
// plus the gap in CSR0 bits 2-6, counted in 4-byte units: a field of 3 takes 0x1000 to 0x101c.
uint64_t next_desc(TULIPState *s, uint64_t cur, const Desc &d, uint32_t ring_start)
{
    if (d.control & DES1_TER) return ring_start;
    if (d.control & DES1_TCH) return d.buf_addr2;
    uint64_t skip = ((s->csr[0] >> 2) & 0x1f) * 4;
    return (cur + 16 + skip) & ~3ull;
}

// Copies the pending received frame into owned descriptors; false when
// the list ran out first (the rest stays pending).
bool rx_copy_pending(TULIPState *s)
{
    for (int n = 0; n < kMaxDescPerCall && s->rx_frame_len; n++) {
        Desc d;
        desc_read(s, s->current_rx_desc, &d);
        if (!(d.status & DESC_OWN)) {
            s->csr[5] |= CSR5_RU;
            update_int(s);
            return false;
        }
        // Nothing copied yet means this is the first descriptor. Either assignment also drops OWN,
        // so the later write-back releases the descriptor.
        if (s->rx_frame_len == s->rx_frame_size) d.status = RDES0_FS;
        else d.status = 0;
        uint32_t sizes[2] = {d.control & 0x7ff, (d.control >> 11) & 0x7ff};
        uint32_t addrs[2] = {d.buf_addr1, d.buf_addr2};
        // The first buffer is filled before the second, and an empty one is skipped. A 1500-byte
        // packet is pending as 1504 bytes; with one 1024-byte buffer per descriptor, the first
        // takes 1024 and the second the last 480.
        for (int k = 0; k < 2 && s->rx_frame_len; k++) {
            uint32_t len = sizes[k] < s->rx_frame_len ? sizes[k] : s->rx_frame_len;
            if (!len) continue;
            nic_dma_write(&s->dev, addrs[k], s->rx_frame + (s->rx_frame_size - s->rx_frame_len), len);
            s->rx_frame_len = (uint16_t)(s->rx_frame_len - len);
        }
        if (!s->rx_frame_len) {
            // Only the final descriptor gets the frame length, the last-segment bit and the filter
            // result. A frame that fits in one descriptor carries both the first and last bits.
            d.status |= s->rx_status;
            s->csr[5] |= CSR5_RI;
            update_int(s);
        }
        // Comes after the data is written, so a guest that sees OWN clear finds its buffers
        // already filled.
        desc_write(s, s->current_rx_desc, &d);
        s->current_rx_desc = next_desc(s, s->current_rx_desc, d, s->csr[3]);
    }
    return s->rx_frame_len == 0;
}

bool filter_match(TULIPState *s, const uint8_t *dst)
{
    for (int i = 0; i < 16; i++) {
        if (!memcmp(dst, s->filter[i], 6)) return true;
    }
    return false;
}

// Takes one packet from the network, or from the transmitter in loopback. Returning 0 refuses it;
// returning size means it was consumed, which includes packets dropped by the address filter.
ssize_t tulip_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    TULIPState *s = (TULIPState *)yavo_get_nic_opaque(nc);
    if (size < 14 || size > 2044 || rx_state(s) == RX_STOPPED) return 0;
    // rx_frame holds a single packet, so the older one must be fully delivered before this one may
    // overwrite it.
    if (s->rx_frame_len && !rx_copy_pending(s)) return 0;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    s->rx_status = 0;
    bool accept;
    // Tested first, so broadcasts pass whatever the filter mode, inverse filtering included.
    if (!memcmp(buf, bcast, 6)) {
        accept = true;
    } else if (s->csr[6] & (CSR6_PR | CSR6_RA)) {
        accept = true;
        s->rx_status |= RDES0_FF;
    } else if ((s->csr[6] & CSR6_PM) && (buf[0] & 1)) {
        accept = true;
        s->rx_status |= RDES0_MF;
    } else {
        // The exclusive or flips the result in inverse mode: addresses found in the filter are
        // then dropped and all others accepted.
        accept = filter_match(s, buf) ^ ((s->csr[6] & CSR6_IF) != 0);
    }
    if (!accept) return (ssize_t)size;
    // Four bytes are added for the CRC, which is stored as zeros. The 2044-byte limit above makes
    // the sum at most 2048, exactly the size of rx_frame.
    s->rx_frame_size = (uint16_t)(size + 4);
    s->rx_status |= RDES0_LS | (uint32_t)s->rx_frame_size << 16;
    memcpy(s->rx_frame, buf, size);
    memset(s->rx_frame + size, 0, 4);
    s->rx_frame_len = s->rx_frame_size;
    // The result can be ignored: if descriptors run out, the rest waits in rx_frame and goes out
    // on a later receive poll or before the next packet.
    rx_copy_pending(s);
    return (ssize_t)size;
}

// Walks the transmit list until a descriptor isn't owned or the per-call bound is reached.
// tx_frame_len survives between calls, so one frame may be spread over descriptors queued at
// different times.
void tulip_xmit_list_update(TULIPState *s)
{
    if (tx_state(s) != TX_SUSPENDED) return;
    for (int n = 0; n < kMaxDescPerCall; n++) {
        Desc d;
        desc_read(s, s->current_tx_desc, &d);
        if (!(d.status & DESC_OWN)) {
            set_tx_state(s, TX_SUSPENDED);
            s->csr[5] |= CSR5_TU;
            update_int(s);
            return;
        }
        uint32_t len1 = d.control & 0x7ff, len2 = (d.control >> 11) & 0x7ff;
        if (d.control & TDES1_SET) {
            // A setup frame has 16 entries of 12 bytes, with two address bytes in the low half of
            // each 4-byte word, hence offsets 0, 1, 4, 5, 8 and 9. Other lengths, or a failed
            // read, leave the filter as it was, yet the descriptor still completes.
            if (len1 == 192) {
                uint8_t b[192];
                if (nic_dma_read(&s->dev, d.buf_addr1, b, sizeof(b))) {
                    for (int i = 0; i < 16; i++) {
                        const uint8_t *e = b + 12 * i;
                        uint8_t a[6] = {e[0], e[1], e[4], e[5], e[8], e[9]};
                        memcpy(s->filter[i], a, 6);
                    }
                }
            }
            // All bits set except OWN, so the descriptor returns to the guest.
            d.status = 0x7fffffff;
            if (d.control & TDES1_IC) {
                s->csr[5] |= CSR5_TI;
                update_int(s);
            }
        } else {
            if (d.control & TDES1_FS) s->tx_frame_len = 0;
            bool overflow = false;
            uint32_t lens[2] = {len1, len2};
            uint32_t addrs[2] = {d.buf_addr1, d.buf_addr2};
            for (int k = 0; k < 2; k++) {
                if (!lens[k]) continue;
                // Checked before the DMA, because lengths come from the guest. With 1500 bytes
                // gathered, a 600-byte buffer would reach 2100 and is refused against the 2048
                // available.
                if (s->tx_frame_len + lens[k] > sizeof(s->tx_frame)) {
                    yavo_log_mask(LOG_GUEST_ERROR, "%s: descriptor overflow (ofs: %u, len:%d, size:%zu)\n",
                                  __func__, s->tx_frame_len, (int)lens[k], sizeof(s->tx_frame));
                    overflow = true;
                    break;
                }
                nic_dma_read(&s->dev, addrs[k], s->tx_frame + s->tx_frame_len, lens[k]);
                s->tx_frame_len = (uint16_t)(s->tx_frame_len + lens[k]);
            }
            d.status = (!len1 && !len2) ? 0x7fffffff : 0;
            if (!overflow && (d.control & TDES1_LS) && s->tx_frame_len) {
                // Either loopback bit set sends the frame into the card's own receive path,
                // address filter and all, instead of to the network.
                if ((s->csr[6] >> 10) & 3) {
                    tulip_receive(yavo_get_queue(s->nic), s->tx_frame, s->tx_frame_len);
                } else {
                    yavo_send_packet(yavo_get_queue(s->nic), s->tx_frame, s->tx_frame_len);
                }
            }
            if (overflow) s->tx_frame_len = 0;
            if (d.control & TDES1_IC) {
                s->csr[5] |= CSR5_TI;
                update_int(s);
            }
        }
        desc_write(s, s->current_tx_desc, &d);
        s->current_tx_desc = next_desc(s, s->current_tx_desc, d, s->csr[4]);
    }
}

// Advances the MII shifter by one bit on each rising edge of MDC; other CSR9 changes do nothing.
// The first 16 bits carry start, opcode, PHY address, register and turnaround, and the last 16
// carry data.
void tulip_mii(TULIPState *s)
{
    uint32_t changed = s->old_csr9 ^ s->csr[9];
    if (!(changed & CSR9_MDC) || !(s->csr[9] & CSR9_MDC)) return;
    s->mii_bitcnt++;
    s->mii_word <<= 1;
    // MDO counts during the command half, and later only while the driver is not in read mode;
    // otherwise zeros shift in behind the outgoing data.
    if ((s->csr[9] & CSR9_MDO) && (s->mii_bitcnt < 16 || !(s->csr[9] & CSR9_MII))) s->mii_word |= 1;
    // 32 ones in a row are the preamble and restart the count, so a driver can resynchronise at
    // any point.
    if (s->mii_word == 0xffffffff) {
        s->mii_bitcnt = 0;
    } else if (s->mii_bitcnt == 16) {
        uint32_t op = (s->mii_word >> 12) & 0xf, phy = (s->mii_word >> 7) & 0x1f, reg = (s->mii_word >> 2) & 0x1f;
        // Start 01 and opcode 10 read as 6. A word of 0x6084 addresses PHY 1, register 1, and the
        // word is replaced with 0xf02c, to be shifted out top bit first. A PHY address other than
        // 1 answers with zeros.
        if (op == 6) s->mii_word = phy == 1 ? s->phy_regs[reg] : 0;
    } else if (s->mii_bitcnt == 32) {
        uint32_t op = (s->mii_word >> 28) & 0xf, phy = (s->mii_word >> 23) & 0x1f, reg = (s->mii_word >> 18) & 0x1f;
        uint16_t data = (uint16_t)s->mii_word;
        // Start 01 and opcode 01 read as 5. Only masked bits change: writing 0x1234 to register 4
        // holding 0x0501, with mask 0xc01f, keeps 0x0500 and takes 0x0014, giving 0x0514.
        if (op == 5 && phy == 1) {
            s->phy_regs[reg] = (uint16_t)((s->phy_regs[reg] & ~tulip_phy_mask[reg]) | (data & tulip_phy_mask[reg]));
        }
    }
    // Data out follows the word after a read command loaded it, so the
    // driver's first sample after the turnaround is bit 15.
    if (s->mii_bitcnt >= 16 && (s->csr[9] & CSR9_MII)) {
        if (s->mii_word & 0x8000) s->csr[9] |= CSR9_MDI;
        else s->csr[9] &= ~CSR9_MDI;
    }
}

// Loads the CSR defaults, shared by the software reset in CSR0 and the device reset. The PHY
// registers aren't touched here; tulip_reset_hold restores them separately.
void tulip_reset(TULIPState *s)
{
    s->csr[0] = 0xfe000000;
    s->csr[1] = s->csr[2] = 0xffffffff;
    // Both state fields are zero in this value, so receive and transmit are stopped until CSR6 is
    // written.
    s->csr[5] = 0xf0000000;
    s->csr[6] = 0x32000040;
    s->csr[7] = 0xf3fe0000;
    s->csr[8] = 0xe0000000;
    s->csr[9] = 0xfff483ff;
    s->csr[11] = 0xfffe0000;
    s->csr[12] = 0x000000c6;
    s->csr[13] = 0xffff0000;
    s->csr[14] = 0xffffffff;
    s->csr[15] = 0x8ff00000;
}

uint64_t tulip_read(void *opaque, hwaddr addr, unsigned)
{
    TULIPState *s = TULIP(opaque);
    if (addr & 7) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: read access at unknown address 0x%llx\n", __func__,
                      (unsigned long long)addr);
        return 0;
    }
    unsigned n = (unsigned)(addr >> 3);
    if (n == 9) {
        // The ROM's data line is sampled at read time and reflected in DO only while the serial
        // ROM is selected.
        if (s->csr[9] & CSR9_SR) {
            if (eeprom93xx_read(s->eeprom)) s->csr[9] |= CSR9_SR_DO;
            else s->csr[9] &= ~CSR9_SR_DO;
        }
        tulip_mii(s);
        return s->csr[9];
    }
    // CSR12 reads as a fixed value, whatever is stored in its slot.
    if (n == 12) return 0x5000;
    return s->csr[n & 15];
}

void tulip_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    TULIPState *s = TULIP(opaque);
    uint32_t v = (uint32_t)data;
    if (addr & 7) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: write to CSR at unknown address 0x%llx\n", __func__,
                      (unsigned long long)addr);
        return;
    }
    switch (addr >> 3) {
    case 0:
        s->csr[0] = v;
        // The reset also replaces the value just stored, so SWR reads back as 0. update_int then
        // brings the interrupt line in line with the new registers.
        if (v & CSR0_SWR) {
            tulip_reset(s);
            update_int(s);
        }
        break;
    // The value written is ignored; the write itself is the transmit poll.
    case 1: tulip_xmit_list_update(s); break;
    case 2:
        // The pending frame goes first to keep packets in order. Only when it is gone can the
        // network layer's queued packets be taken.
        if (!s->rx_frame_len || rx_copy_pending(s)) yavo_flush_queued_packets(yavo_get_queue(s->nic));
        break;
    case 3:
        s->csr[3] = v & ~3u;
        // Writing the list base also restarts the walk at its head, even if the same address is
        // written again.
        s->current_rx_desc = s->csr[3];
        if (!s->rx_frame_len || rx_copy_pending(s)) yavo_flush_queued_packets(yavo_get_queue(s->nic));
        break;
    case 4:
        s->csr[4] = v & ~3u;
        s->current_tx_desc = s->csr[4];
        tulip_xmit_list_update(s);
        break;
    case 5:
        // Writing 1 clears a cause bit. The mask leaves out bits 17-22, so the guest can't alter
        // the receive and transmit states this way.
        s->csr[5] &= ~(v & 0x0c01ffff);
        update_int(s);
        break;
    case 6:
        s->csr[6] = v;
        if (v & CSR6_SR) {
            // Set before flushing, since tulip_receive refuses every packet while the state is
            // stopped.
            set_rx_state(s, RX_WAITING);
            if (!s->rx_frame_len || rx_copy_pending(s)) yavo_flush_queued_packets(yavo_get_queue(s->nic));
        } else {
            set_rx_state(s, RX_STOPPED);
        }
        if (v & CSR6_ST) {
            // The walk returns at once in any other state, so this must come before the call.
            set_tx_state(s, TX_SUSPENDED);
            tulip_xmit_list_update(s);
        } else {
            set_tx_state(s, TX_STOPPED);
        }
        break;
    case 7:
        s->csr[7] = v;
        update_int(s);
        break;
    case 8: case 10: case 11: case 13: case 14: case 15:
        s->csr[addr >> 3] = v;
        break;
    case 9:
        if (v & CSR9_SR) {
            eeprom93xx_write(s->eeprom, (v & CSR9_SR_CS) != 0, (v & CSR9_SR_SK) != 0, (v & CSR9_SR_DI) != 0);
        }
        // MDI is an input to the driver, so its last level is kept rather than taken from the
        // written value.
        s->csr[9] = (v & ~CSR9_MDI) | (s->csr[9] & CSR9_MDI);
        tulip_mii(s);
        // Stored after the clock step, so the next write is compared with this level. A CSR9 read
        // in between finds no MDC change and shifts nothing.
        s->old_csr9 = s->csr[9];
        break;
    case 12:
        s->csr[12] &= ~(v & 0x0301);
        break;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: write to CSR at unknown address 0x%llx\n", __func__,
                      (unsigned long long)addr);
        break;
    }
}

// The handlers ignore the access size and work on whole registers, so they rely on the 4-byte
// implementation size given here.
const MemoryRegionAccessOps tulip_ops = {
    .read = tulip_read,
    .write = tulip_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {4, 4, false},
};

// CRC-8 with polynomial 7 and initial value 0xff, high bit first, over words 0-7 and the high byte
// of word 8. The result replaces the low byte of word 8, which is why the loop stops there at bit
// 7.
void tulip_idblock_crc(uint16_t *srom)
{
    uint8_t c = 0xff;
    for (int w = 0; w < 9; w++) {
        for (int bit = 15; bit >= 0; bit--) {
            if (w == 8 && bit == 7) {
                srom[8] = (uint16_t)((srom[8] & 0xff00) | c);
                return;
            }
            int b = ((srom[w] >> bit) & 1) ^ ((c >> 7) & 1);
            c = (uint8_t)(c << 1);
            if (b) c ^= 7;
        }
    }
}

// Ethernet CRC-32 taken low bit first, then bit-reversed and inverted; the ROM keeps only its low
// 16 bits.
uint16_t tulip_srom_crc(const uint8_t *eeprom, size_t len)
{
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < len; i++) {
        uint8_t data = eeprom[i];
        for (int bit = 0; bit < 8; bit++, data >>= 1) {
            uint32_t msb = (crc >> 31) & 1;
            crc <<= 1;
            if (msb ^ (data & 1)) crc ^= 0x04c11db7;
        }
    }
    uint32_t r = 0;
    for (int i = 0; i < 32; i++) r |= ((crc >> i) & 1) << (31 - i);
    return (uint16_t)~r;
}

void tulip_fill_eeprom(TULIPState *s)
{
    static const struct { int w; uint16_t v; } init[] = {
        {0, 0x103c}, {1, 0x104f}, {8, 0x0856}, {9, 0x0104}, {13, 0x1e00}, {15, 0x0800}, {16, 0x8d01},
        {17, 0x0003}, {19, 0x7800}, {20, 0x01e0}, {21, 0x5000}, {22, 0x1800}, {47, 0x6be8}, {51, 0x8000},
        {52, 0xb348}, {53, 0xa70e}, {54, 0x0040},
    };
    uint16_t *e = eeprom93xx_data(s->eeprom);
    memset(e, 0, 64 * 2);
    for (auto &i : init) e[i.w] = i.v;
    const uint8_t *m = s->c.macaddr.a;
    // Words 10-12 hold the MAC address, low byte first: 52:54:00:12:34:77 becomes 0x5452, 0x1200,
    // 0x7734.
    for (int i = 0; i < 3; i++) e[10 + i] = (uint16_t)(m[2 * i] | m[2 * i + 1] << 8);
    // Must precede the checksum below, which covers word 8 as well.
    tulip_idblock_crc(e);
    uint8_t bytes[128];
    for (int i = 0; i < 64; i++) {
        bytes[2 * i] = (uint8_t)e[i];
        bytes[2 * i + 1] = (uint8_t)(e[i] >> 8);
    }
    // Covers words 0-62, so it has to be computed last; word 63 holds the result and isn't part of
    // the sum.
    e[63] = tulip_srom_crc(bytes, 126);
}

const NetClientOps net_tulip_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = tulip_receive,
};

void pci_tulip_realize(PCIDevice *pci_dev, Error **)
{
    TULIPState *s = TULIP(pci_dev);
    DeviceState *dev = DEVICE(pci_dev);
    pci_dev->config[PCI_INTERRUPT_PIN] = 1;
    // Settles the address before tulip_fill_eeprom copies it into the ROM.
    yavo_macaddr_default_if_unset(&s->c.macaddr);
    s->eeprom = eeprom93xx_new(dev, 64);
    tulip_fill_eeprom(s);
    // Both BARs share the same handlers and state. 128 bytes is sixteen registers at 8-byte steps.
    memory_region_init_io(&s->io, OBJECT(s), &tulip_ops, s, "tulip-io", 128);
    memory_region_init_io(&s->memory, OBJECT(s), &tulip_ops, s, "tulip-mem", 128);
    pci_register_bar(pci_dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    pci_register_bar(pci_dev, 1, 0, &s->memory);
    memcpy(s->phy_regs, tulip_phy_init, sizeof(s->phy_regs));
    s->nic = yavo_new_nic(&net_tulip_info, &s->c, object_get_typename(OBJECT(pci_dev)), dev->id,
                          &dev->mem_reentrancy_guard, s);
    yavo_format_nic_info_str(yavo_get_queue(s->nic), s->c.macaddr.a);
}

void pci_tulip_exit(PCIDevice *pci_dev)
{
    TULIPState *s = TULIP(pci_dev);
    yavo_del_nic(s->nic);
    eeprom93xx_free(DEVICE(pci_dev), s->eeprom);
}

void tulip_reset_hold(Object *obj, ResetType)
{
    TULIPState *s = TULIP(obj);
    tulip_reset(s);
    memcpy(s->phy_regs, tulip_phy_init, sizeof(s->phy_regs));
}

int tulip_post_load(void *opaque, int)
{
    TULIPState *s = TULIP(opaque);
    // The pending frame stays inside its buffer whatever the stream said.
    if (s->rx_frame_size > sizeof(s->rx_frame)) s->rx_frame_size = 0;
    // rx_copy_pending starts reading at rx_frame_size minus rx_frame_len, which would go negative
    // if the remainder were larger. It also clears the remainder when the size was just zeroed.
    if (s->rx_frame_len > s->rx_frame_size) s->rx_frame_len = 0;
    if (s->tx_frame_len > sizeof(s->tx_frame)) s->tx_frame_len = 0;
    return 0;
}

// The type name must match the field's width, as the size comes from the field and the encoding
// from the name.
#define TF(name, field, type) \
    vmstate_field(name, offsetof(TULIPState, field), sizeof(((TULIPState *)0)->field), &vmstate_info_##type)

constexpr SavedStateField dev_field()
{
    SavedStateField f = {};
    f.name = "dev";
    f.size = sizeof(PCIDevice);
    f.flags = VMS_NESTED;
    f.nested = &vmstate_pci_device;
    return f;
}

// The receive buffer travels with its remaining length, full size and status, so a frame waiting
// for descriptors can be finished after loading.
const SavedStateField tulip_fields[] = {
    dev_field(),
    vmstate_field("csr", offsetof(TULIPState, csr), 4, &vmstate_info_uint32, VMS_ARRAY, 0, 16),
    TF("old_csr9", old_csr9, uint32), TF("mii_word", mii_word, uint32), TF("mii_bitcnt", mii_bitcnt, uint32),
    TF("current_rx_desc", current_rx_desc, uint64), TF("current_tx_desc", current_tx_desc, uint64),
    vmstate_field("rx_frame", offsetof(TULIPState, rx_frame), 2048, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("tx_frame", offsetof(TULIPState, tx_frame), 2048, &vmstate_info_buffer, VMS_BYTES),
    TF("rx_frame_len", rx_frame_len, uint16), TF("tx_frame_len", tx_frame_len, uint16),
    TF("rx_frame_size", rx_frame_size, uint16), TF("rx_status", rx_status, uint32),
    vmstate_field("filter", offsetof(TULIPState, filter), 96, &vmstate_info_buffer, VMS_BYTES),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_pci_tulip = {
    .name = "tulip", .version_id = 0, .minimum_version_id = 0, .post_load = tulip_post_load,
    .fields = tulip_fields,
};

const DeviceProperty tulip_properties[] = {
    DEFINE_NIC_PROPERTIES(TULIPState, c),
};

void tulip_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    k->realize = pci_tulip_realize;
    k->exit = pci_tulip_exit;
    k->vendor_id = 0x1011;
    k->device_id = 0x0019;
    // The same subsystem pair is stored in words 0 and 1 of the serial ROM; change both together.
    k->subsystem_vendor_id = 0x103c;
    k->subsystem_id = 0x104f;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    dc->vmsd = &vmstate_pci_tulip;
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
    rc->phases.hold = tulip_reset_hold;
    device_class_set_props(dc, tulip_properties);
}

void tulip_instance_init(Object *obj)
{
    TULIPState *s = TULIP(obj);
    device_add_bootindex_property(obj, &s->c.bootindex, "bootindex", "/ethernet-phy@0", DEVICE(obj));
}

const InterfaceRef tulip_ifaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void tulip_register_types(void)
{
    static TypeDescriptor t = {};
    t.name = "tulip";
    t.parent = TYPE_PCI_DEVICE;
    t.instance_size = sizeof(TULIPState);
    t.instance_init = tulip_instance_init;
    t.class_init = tulip_class_init;
    t.interfaces = tulip_ifaces;
    type_register_static(&t);
}

}  // namespace

type_init(tulip_register_types)
