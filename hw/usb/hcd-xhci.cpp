// The xHCI controller core: register window, root ports, interrupters and
// event rings, command ring, device slots and contexts, transfer rings.
// Rings, contexts and requests come from the guest: every walk is bounded
// and every guest address goes through the DMA address space.
#include <glib.h>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/usb/hcd-xhci.h"
#include "migration/vmstate.h"
#include "system/physmem.h"
#include "util/log.h"
#include "util/module.h"

namespace {

// A TRB is four 32-bit words; ring pointers advance by this amount.
constexpr uint32_t TRB_SIZE = 16;
// Bounds the link TRBs followed in a row. A link that points to itself would otherwise keep a ring
// walk going forever.
constexpr int TRB_LINK_LIMIT = 32;
// Bounds the commands handled for one doorbell write, so a guest that keeps the ring filled cannot
// hold the emulator in the loop.
constexpr int COMMAND_LIMIT = 256;
// Bounds the transfers started by one kick of an endpoint, for the same reason as the command
// limit.
constexpr int TD_LIMIT = 258;
// The most TRBs accepted in one TD. It also bounds the array allocated for a transfer, since the
// length counted on the ring becomes the allocation size.
constexpr int TRB_MAX = 131072;
// One microframe is 125 microseconds, so 8 of them make a millisecond.
constexpr int64_t MFINDEX_NS = 125000;

// Register bits.
constexpr uint32_t USBCMD_RS = 1 << 0, USBCMD_HCRST = 1 << 1, USBCMD_INTE = 1 << 2, USBCMD_CSS = 1 << 8,
                   USBCMD_CRS = 1 << 9, USBCMD_EWE = 1 << 10;
constexpr uint32_t USBSTS_HCH = 1 << 0, USBSTS_HSE = 1 << 2, USBSTS_EINT = 1 << 3, USBSTS_PCD = 1 << 4,
                   USBSTS_SRE = 1 << 10, USBSTS_HCE = 1 << 12;
constexpr uint32_t CRCR_RCS = 1 << 0, CRCR_CS = 1 << 1, CRCR_CA = 1 << 2, CRCR_CRR = 1 << 3;
// The bits from CSC to CEC are change flags that the guest clears by writing 1. PORTSC_PLS_MASK is
// unshifted and has to be combined with PORTSC_PLS_SHIFT.
constexpr uint32_t PORTSC_CCS = 1 << 0, PORTSC_PED = 1 << 1, PORTSC_PR = 1 << 4, PORTSC_PLS_SHIFT = 5,
                   PORTSC_PLS_MASK = 0xf, PORTSC_PP = 1 << 9, PORTSC_SPEED_SHIFT = 10, PORTSC_LWS = 1 << 16,
                   PORTSC_CSC = 1 << 17, PORTSC_PEC = 1 << 18, PORTSC_WRC = 1 << 19, PORTSC_OCC = 1 << 20,
                   PORTSC_PRC = 1 << 21, PORTSC_PLC = 1 << 22, PORTSC_CEC = 1 << 23, PORTSC_WCE = 1 << 25,
                   PORTSC_WDE = 1 << 26, PORTSC_WOE = 1 << 27, PORTSC_WPR = 1u << 31;
constexpr uint32_t PLS_U0 = 0, PLS_U3 = 3, PLS_RX_DETECT = 5, PLS_POLLING = 7, PLS_RESUME = 15;
constexpr uint32_t IMAN_IP = 1 << 0, IMAN_IE = 1 << 1;
constexpr uint32_t ERDP_EHB = 1 << 3;

// BSR and DC share bit 9. Which one applies depends on the command type: Address Device reads it
// as BSR, Configure Endpoint as DC.
constexpr uint32_t TRB_C = 1 << 0, TRB_TR_ISP = 1 << 2, TRB_TR_CH = 1 << 4, TRB_TR_IOC = 1 << 5,
                   TRB_TR_IDT = 1 << 6, TRB_TR_SIA = 1u << 31, TRB_TR_DIR = 1 << 16, TRB_LK_TC = 1 << 1,
                   TRB_CR_BSR = 1 << 9, TRB_CR_DC = 1 << 9, TRB_EV_ED = 1 << 2;

// These values are written to the low three bits of the guest's endpoint context and read back
// after loading a saved state, so they must not be renumbered.
enum EPState { EP_DISABLED = 0, EP_RUNNING, EP_HALTED, EP_STOPPED, EP_ERROR };
// Stored in bits 27 to 31 of the last slot context word. The order matters too: Configure Endpoint
// rejects any state below SLOT_ADDRESSED.
enum SlotState { SLOT_DEFAULT = 1, SLOT_ADDRESSED, SLOT_CONFIGURED };
// The numbers come from the endpoint context. Bit 2 gives the direction of the data endpoints:
// ET_BULK_OUT (2) shifted right by two is 0, ET_BULK_IN (6) is 1.
enum EPType { ET_INVALID = 0, ET_ISO_OUT, ET_BULK_OUT, ET_INTR_OUT, ET_CONTROL, ET_ISO_IN, ET_BULK_IN, ET_INTR_IN };

constexpr uint32_t SLOT_STATE_SHIFT = 27;

inline uint32_t trb_type(const XHCITRB &trb)
{
    return (trb.control >> 10) & 0x3f;
}

inline uint64_t addr64(uint32_t low, uint32_t high)
{
    return low | (uint64_t)high << 32;
}

// Clears the low four bits, which hold flags and not address bits in a 16-byte aligned ring
// pointer.
inline uint64_t mask64(uint64_t a)
{
    return a & ~(uint64_t)0xf;
}

inline bool xhci_running(XHCIState *xhci)
{
    return !(xhci->usbsts & USBSTS_HCH);
}

// Sets the controller error flag for the guest to see. It does not halt anything or unwind the
// caller, so each caller still has to leave its own operation.
void xhci_die(XHCIState *xhci)
{
    xhci->usbsts |= USBSTS_HCE;
}

// ---------------------------------------------------------------------------
// Guest memory

bool xhci_dma_read_u32s(XHCIState *xhci, uint64_t addr, uint32_t *buf, size_t len)
{
    // On failure the buffer is filled with ones. Many callers ignore the return value, and this
    // gives them defined data instead of an uninitialized stack array.
    if (address_space_read(xhci->as, addr, MEMTXATTRS_UNSPECIFIED, buf, len) != MEMTX_OK) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: DMA memory access failed!\n", "xhci_dma_read_u32s");
        memset(buf, 0xff, len);
        xhci_die(xhci);
        return false;
    }
    for (size_t i = 0; i < len / 4; i++) {
        buf[i] = GUINT32_FROM_LE(buf[i]);
    }
    return true;
}

bool xhci_dma_write_u32s(XHCIState *xhci, uint64_t addr, const uint32_t *buf, size_t len)
{
    // Converts into a local copy so that the caller's words stay in host order. Eight words are
    // room for one 32-byte context; the longest write here is five words.
    uint32_t tmp[8];
    assert(len <= sizeof(tmp));
    for (size_t i = 0; i < len / 4; i++) {
        tmp[i] = GUINT32_TO_LE(buf[i]);
    }
    if (address_space_write(xhci->as, addr, MEMTXATTRS_UNSPECIFIED, tmp, len) != MEMTX_OK) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: DMA memory access failed!\n", "xhci_dma_write_u32s");
        xhci_die(xhci);
        return false;
    }
    return true;
}

// Counts microframes since the guest last started the controller or it was reset. The result is
// not wrapped, so kick times can be compared directly; the guest-visible register masks it to 14
// bits. One millisecond after the start it is 8.
uint64_t mfindex_now(XHCIState *xhci)
{
    return (uint64_t)(yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) - xhci->mfindex_start) / MFINDEX_NS;
}

// ---------------------------------------------------------------------------
// Interrupters and events

void xhci_intr_update(XHCIState *xhci, int v)
{
    // Brings the interrupt output in line with the registers after the guest changes them. It is
    // also the path that lowers INTx again.
    XHCIInterrupter *intr = &xhci->intr[v];
    // Only interrupter 0 drives a level. It needs the pending bit, its own enable bit and the
    // global enable in USBCMD together; the callback is also called with a false level so that the
    // line can drop.
    if (v == 0) {
        bool level = (intr->iman & IMAN_IP) && (intr->iman & IMAN_IE) && (xhci->usbcmd & USBCMD_INTE);
        if (xhci->intr_raise && xhci->intr_raise(xhci, 0, level)) {
            // A sent message has delivered the interrupt, so the pending bit is consumed. With
            // INTx it stays for the guest to clear.
            intr->iman &= ~IMAN_IP;
        }
    }
    if (xhci->intr_update) {
        xhci->intr_update(xhci, v, intr->iman & IMAN_IE);
    }
}

// Signals that an interrupter has a new event. The status bits are set even if no interrupt goes
// out, so a guest that polls still sees them.
void xhci_intr_raise(XHCIState *xhci, int v)
{
    XHCIInterrupter *intr = &xhci->intr[v];
    // The handler-busy bit merges interrupts: while it was already set, further events add no new
    // one. The guest clears it by writing ERDP, and that write raises again if events are left.
    bool pending = intr->erdp_low & ERDP_EHB;
    intr->erdp_low |= ERDP_EHB;
    intr->iman |= IMAN_IP;
    xhci->usbsts |= USBSTS_EINT;
    if (pending) {
        return;
    }
    if (!(intr->iman & IMAN_IE) || !(xhci->usbcmd & USBCMD_INTE)) {
        return;
    }
    if (xhci->intr_raise && xhci->intr_raise(xhci, v, true)) {
        intr->iman &= ~IMAN_IP;
    }
}

// Puts one event at the enqueue position without testing for room; xhci_event makes that test
// first. The index must already lie inside the ring.
void xhci_write_event(XHCIState *xhci, const XHCIEvent *event, int v)
{
    XHCIInterrupter *intr = &xhci->intr[v];
    uint32_t ev[4];
    ev[0] = (uint32_t)event->ptr;
    ev[1] = (uint32_t)(event->ptr >> 32);
    ev[2] = event->length | event->ccode << 24;
    ev[3] = (uint32_t)event->slotid << 24 | (uint32_t)event->epid << 16 | event->flags | event->type << 10;
    // The cycle bit marks the entry as new to the guest. It flips on each wrap, so entries from
    // the previous round are told apart without being erased.
    if (intr->er_pcs) {
        ev[3] |= TRB_C;
    }
    assert(intr->er_ep_idx < intr->er_size);
    uint64_t addr = intr->er_start + TRB_SIZE * intr->er_ep_idx;
    // Makes earlier writes to guest memory, such as transfer data, visible before the event that
    // announces them.
    __sync_synchronize();
    for (int i = 0; i < 4; i++) {
        ev[i] = GUINT32_TO_LE(ev[i]);
    }
    if (address_space_write(xhci->as, addr, MEMTXATTRS_UNSPECIFIED, ev, sizeof(ev)) != MEMTX_OK) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: DMA memory access failed!\n", "xhci_write_event");
        xhci_die(xhci);
    }
    intr->er_ep_idx++;
    if (intr->er_ep_idx >= intr->er_size) {
        intr->er_ep_idx = 0;
        // After the last entry the producer starts over with the opposite cycle state. With 16
        // entries, writing index 15 leads back to index 0 and a flipped bit.
        intr->er_pcs = !intr->er_pcs;
    }
}

// Chooses the interrupter, keeps one entry free and then raises the interrupt. Example with 16
// entries, enqueue index 5 and guest index 7: the event is replaced by a ring-full error at 5, the
// next one finds index 6 and is dropped, and normal delivery resumes once the guest moves its
// pointer.
void xhci_event(XHCIState *xhci, XHCIEvent *event, int v)
{
    // With a single interrupter, or while the host function cannot signal more than one, the
    // requested target is overridden with 0.
    if (xhci->numintrs == 1 || (xhci->intr_mapping_supported && !xhci->intr_mapping_supported(xhci))) {
        v = 0;
    }
    if (v < 0 || v >= (int)xhci->numintrs) {
        return;
    }
    XHCIInterrupter *intr = &xhci->intr[v];
    uint64_t erdp = addr64(intr->erdp_low, intr->erdp_high);
    // This also covers a ring that was never set up: size 0 makes the range empty, so the
    // remainder operations below never divide by zero.
    if (erdp < intr->er_start || erdp >= intr->er_start + (uint64_t)TRB_SIZE * intr->er_size) {
        yavo_log_mask(LOG_GUEST_ERROR, "xhci: ERDP out of bounds\n");
        xhci_die(xhci);
        return;
    }
    // The division drops the flag bits in the low part of ERDP: with a ring at 0x1000, a pointer
    // of 0x1028 gives index 2.
    uint32_t dp_idx = (uint32_t)((erdp - intr->er_start) / TRB_SIZE);
    if ((intr->er_ep_idx + 2) % intr->er_size == dp_idx) {
        XHCIEvent full = {ER_HOST_CONTROLLER, CC_EVENT_RING_FULL_ERROR, 0, 0, 0, 0, 0};
        xhci_write_event(xhci, &full, v);
    } else if ((intr->er_ep_idx + 1) % intr->er_size == dp_idx) {
        // The ring is full: the event is lost.
    } else {
        xhci_write_event(xhci, event, v);
    }
    // The interrupt is raised even if the event was dropped, which prompts the guest to drain the
    // ring.
    xhci_intr_raise(xhci, v);
}

// Loads the event ring from the segment table. It runs when the guest writes the high half of the
// table address, so the table size and the low half must have been written before.
void xhci_er_reset(XHCIState *xhci, int v)
{
    XHCIInterrupter *intr = &xhci->intr[v];
    // A zero size or address takes the ring out of use. Later events then fail the range test in
    // xhci_event.
    if (intr->erstsz == 0 || (intr->erstba_low == 0 && intr->erstba_high == 0)) {
        intr->er_start = 0;
        intr->er_size = 0;
        return;
    }
    // A single ring segment is supported; any other table size is a controller error.
    if (intr->erstsz != 1) {
        yavo_log_mask(LOG_GUEST_ERROR, "xhci: invalid value for ERSTSZ: %d\n", intr->erstsz);
        xhci_die(xhci);
        return;
    }
    uint32_t seg[4];
    uint64_t erstba = addr64(intr->erstba_low, intr->erstba_high);
    if (address_space_read(xhci->as, erstba, MEMTXATTRS_UNSPECIFIED, seg, sizeof(seg)) != MEMTX_OK) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: DMA memory access failed!\n", "xhci_er_reset");
        xhci_die(xhci);
        return;
    }
    for (auto &w : seg) {
        w = GUINT32_FROM_LE(w);
    }
    // The bounds keep er_size usable as a divisor and cap the ring; the same upper limit is
    // checked when a saved state is loaded.
    if (seg[2] < 16 || seg[2] > 4096) {
        yavo_log_mask(LOG_GUEST_ERROR, "xhci: invalid value for segment size: %d\n", seg[2]);
        xhci_die(xhci);
        return;
    }
    intr->er_start = addr64(seg[0], seg[1]);
    intr->er_size = seg[2];
    // Producer and guest must agree on the start: first entry, cycle bit 1.
    intr->er_ep_idx = 0;
    intr->er_pcs = true;
}

// ---------------------------------------------------------------------------
// Rings

void xhci_ring_init(XHCIRing *ring, uint64_t base)
{
    // Starts with cycle state 1. Callers whose guest pointer carries a cycle bit in bit 0 set ccs
    // from it afterwards.
    ring->dequeue = base;
    ring->ccs = true;
}

// Takes the next TRB off a ring, following links on the way, and returns its type. 0 means that
// nothing is ready or that the walk failed. The ring position moves past the TRB, so a caller that
// needs a whole TD first checks with xhci_ring_chain_length.
uint32_t xhci_ring_fetch(XHCIState *xhci, XHCIRing *ring, XHCITRB *trb, uint64_t *addr)
{
    int link_cnt = 0;
    for (;;) {
        uint32_t raw[4];
        if (address_space_read(xhci->as, ring->dequeue, MEMTXATTRS_UNSPECIFIED, raw, sizeof(raw)) != MEMTX_OK) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: DMA memory access failed!\n", "xhci_ring_fetch");
            return 0;
        }
        trb->parameter = addr64(GUINT32_FROM_LE(raw[0]), GUINT32_FROM_LE(raw[1]));
        trb->status = GUINT32_FROM_LE(raw[2]);
        trb->control = GUINT32_FROM_LE(raw[3]);
        // The address and cycle state are kept with the TRB: events report the address, and a
        // stalled transfer uses both to put the ring back.
        trb->addr = ring->dequeue;
        trb->ccs = ring->ccs;
        // A cycle bit that differs from the ring's state means that the guest has not handed this
        // entry over yet. The position stays here for the next doorbell.
        if ((bool)(trb->control & TRB_C) != ring->ccs) {
            return 0;
        }
        uint32_t type = trb_type(*trb);
        if (type != TR_LINK) {
            if (addr) {
                *addr = ring->dequeue;
            }
            ring->dequeue += TRB_SIZE;
            return type;
        }
        if (++link_cnt > TRB_LINK_LIMIT) {
            return 0;
        }
        ring->dequeue = mask64(trb->parameter);
        // A link with the toggle flag ends a round of the ring, so the expected cycle bit flips
        // there and old entries do not look new.
        if (trb->control & TRB_LK_TC) {
            ring->ccs = !ring->ccs;
        }
    }
}

// The number of TRBs of the next TD, 0 when it is not complete yet, -1 on
// an error.
int xhci_ring_chain_length(XHCIState *xhci, const XHCIRing *ring)
{
    // Works on copies of the position and cycle state: this is a look ahead, and the ring must not
    // move until the whole TD is known to be there.
    uint64_t dequeue = ring->dequeue;
    bool ccs = ring->ccs;
    // A control transfer counts as one TD from setup to status even though its stages are not
    // chained. SETUP, DATA, STATUS therefore gives 3; a bulk TD ends at the first TRB without the
    // chain bit.
    bool control_td_set = false;
    int link_cnt = 0;
    int length = 0;
    for (;;) {
        uint32_t raw[4];
        if (address_space_read(xhci->as, dequeue, MEMTXATTRS_UNSPECIFIED, raw, sizeof(raw)) != MEMTX_OK) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: DMA memory access failed!\n", "xhci_ring_chain_length");
            return -1;
        }
        uint64_t parameter = addr64(GUINT32_FROM_LE(raw[0]), GUINT32_FROM_LE(raw[1]));
        uint32_t control = GUINT32_FROM_LE(raw[3]);
        if ((bool)(control & TRB_C) != ccs) {
            // A TD that the guest has only partly written is left alone; a later kick starts over
            // from its first TRB.
            return 0;
        }
        uint32_t type = (control >> 10) & 0x3f;
        if (type == TR_LINK) {
            if (++link_cnt > TRB_LINK_LIMIT) {
                return 0;
            }
            dequeue = mask64(parameter);
            if (control & TRB_LK_TC) {
                ccs = !ccs;
            }
            continue;
        }
        // The link limit applies to links in a row, so a long TD may cross many ring segments.
        link_cnt = 0;
        length++;
        dequeue += TRB_SIZE;
        if (type == TR_SETUP) {
            control_td_set = true;
        } else if (type == TR_STATUS) {
            control_td_set = false;
        }
        if (!control_td_set && !(control & TRB_TR_CH)) {
            return length;
        }
        // Ends the walk on a chain that never closes, for example a ring whose TRBs all carry the
        // chain bit and lead back to the start.
        if (length >= TRB_MAX) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: exceeded maximum transfer ring size!\n", "xhci_ring_chain_length");
            return -1;
        }
    }
}

// ---------------------------------------------------------------------------
// Ports

XHCIPort *xhci_lookup_port(XHCIState *xhci, USBPort *uport)
{
    // The speed of the attached device decides which register port is meant, so without a device
    // there is no answer.
    if (!uport->dev) {
        return nullptr;
    }
    int index;
    switch (uport->dev->speed) {
    case USB_SPEED_LOW:
    case USB_SPEED_FULL:
    case USB_SPEED_HIGH:
        if ((uint32_t)uport->index >= xhci->numports_2) {
            return nullptr;
        }
        // The port array holds the USB 3 ports first and the USB 2 ports after them. With four of
        // each, a high-speed device on connector 0 belongs to ports[4], a SuperSpeed one to
        // ports[0].
        index = (int)xhci->numports_3 + uport->index;
        break;
    case USB_SPEED_SUPER:
        if ((uint32_t)uport->index >= xhci->numports_3) {
            return nullptr;
        }
        index = uport->index;
        break;
    default:
        return nullptr;
    }
    return &xhci->ports[index];
}

uint32_t port_pls(XHCIPort *port)
{
    return (port->portsc >> PORTSC_PLS_SHIFT) & PORTSC_PLS_MASK;
}

// The value must fit the four-bit field; it is not masked here.
void port_set_pls(XHCIPort *port, uint32_t pls)
{
    port->portsc &= ~(PORTSC_PLS_MASK << PORTSC_PLS_SHIFT);
    port->portsc |= pls << PORTSC_PLS_SHIFT;
}

// A USB 2 and a USB 3 register port can share one connector. The speed mask makes the device
// appear on just one of them.
bool xhci_port_have_device(XHCIPort *port)
{
    USBDevice *dev = port->uport->dev;
    return dev && dev->attached && (port->speedmask & (1u << dev->speed));
}

// Sets change bits and queues a port status event if at least one of them is new. Until the guest
// clears a flag, setting it again is silent.
void xhci_port_notify(XHCIPort *port, uint32_t bits)
{
    if ((port->portsc & bits) == bits) {
        return;
    }
    port->portsc |= bits;
    // A halted controller sends no event, but the change bit is already recorded for the guest to
    // find when it reads the port.
    if (!xhci_running(port->xhci)) {
        return;
    }
    // The port number goes into the top byte of the low parameter word: port 5 gives 0x05000000.
    // Port events use interrupter 0.
    XHCIEvent ev = {ER_PORT_STATUS_CHANGE, CC_SUCCESS, (uint64_t)port->portnr << 24, 0, 0, 0, 0};
    xhci_event(port->xhci, &ev, 0);
}

// Rebuilds the whole port register from the connector, which also drops old change bits. A
// high-speed device gives 0x20ee1: power, connected, speed 3, link state polling and the connect
// change flag.
void xhci_port_update(XHCIPort *port, bool is_detach)
{
    port->portsc = PORTSC_PP;
    uint32_t pls = PLS_RX_DETECT;
    if (!is_detach && xhci_port_have_device(port)) {
        port->portsc |= PORTSC_CCS;
        switch (port->uport->dev->speed) {
        case USB_SPEED_LOW:
            port->portsc |= 2 << PORTSC_SPEED_SHIFT;
            pls = PLS_POLLING;
            break;
        case USB_SPEED_FULL:
            port->portsc |= 1 << PORTSC_SPEED_SHIFT;
            pls = PLS_POLLING;
            break;
        case USB_SPEED_HIGH:
            port->portsc |= 3 << PORTSC_SPEED_SHIFT;
            pls = PLS_POLLING;
            break;
        case USB_SPEED_SUPER:
            // A SuperSpeed port comes up enabled in U0 at once; the slower speeds wait in polling
            // until the guest resets the port.
            port->portsc |= 4 << PORTSC_SPEED_SHIFT | PORTSC_PED;
            pls = PLS_U0;
            break;
        }
    }
    port_set_pls(port, pls);
    // The change flag was wiped at the top, so this is always a new change and leads to an event
    // while the controller runs.
    xhci_port_notify(port, PORTSC_CSC);
}

// The reset finishes within this call: the device is reset, the port is enabled in U0 and the
// reset change is announced. Without a matching device nothing changes and no event is sent.
void xhci_port_reset(XHCIPort *port, bool warm_reset)
{
    if (!xhci_port_have_device(port)) {
        return;
    }
    usb_device_reset(port->uport->dev);
    switch (port->uport->dev->speed) {
    case USB_SPEED_SUPER:
        // Only a SuperSpeed port reports a warm reset; the other steps are shared with the slower
        // speeds.
        if (warm_reset) {
            port->portsc |= PORTSC_WRC;
        }
        [[fallthrough]];
    case USB_SPEED_LOW:
    case USB_SPEED_FULL:
    case USB_SPEED_HIGH:
        port_set_pls(port, PLS_U0);
        port->portsc |= PORTSC_PED;
        break;
    }
    port->portsc &= ~PORTSC_PR;
    xhci_port_notify(port, PORTSC_PRC);
}

// ---------------------------------------------------------------------------
// Endpoint contexts and transfers

void xhci_kick_epctx(XHCIEPContext *epctx, unsigned int streamid);
void xhci_disable_ep(XHCIState *xhci, unsigned int slotid, unsigned int epid);

// Appends at the tail, so the list keeps the order of submission and cancelling starts with the
// oldest transfer.
void xfer_list_append(XHCIEPContext *epctx, XHCITransfer *t)
{
    t->next = nullptr;
    t->prev = epctx->xfers_last;
    if (epctx->xfers_last) {
        epctx->xfers_last->next = t;
    } else {
        epctx->xfers_first = t;
    }
    epctx->xfers_last = t;
    epctx->xfer_count++;
}

// Unlinks the transfer and releases its packet and TRBs. The packet must no longer be in flight,
// and its mapping must have been undone, since neither is handled here.
void xhci_ep_free_xfer(XHCITransfer *xfer)
{
    XHCIEPContext *epctx = xfer->epctx;
    if (xfer->prev) {
        xfer->prev->next = xfer->next;
    } else {
        epctx->xfers_first = xfer->next;
    }
    if (xfer->next) {
        xfer->next->prev = xfer->prev;
    } else {
        epctx->xfers_last = xfer->prev;
    }
    epctx->xfer_count--;
    // Keeps the endpoint from holding a retry pointer to freed memory.
    if (epctx->retry == xfer) {
        epctx->retry = nullptr;
    }
    usb_packet_cleanup(&xfer->packet);
    g_free(xfer->trbs);
    g_free(xfer);
}

XHCITransfer *xhci_ep_alloc_xfer(XHCIEPContext *epctx, unsigned int length)
{
    // Limits the transfers an endpoint can have outstanding: 16 without streams, more by the
    // number of stream contexts with them. On null the TD has not been taken off the ring yet, so
    // a later kick can pick it up.
    if (epctx->xfer_count >= epctx->nr_pstreams + 16) {
        return nullptr;
    }
    XHCITransfer *xfer = g_new0(XHCITransfer, 1);
    xfer->epctx = epctx;
    xfer->trbs = g_new0(XHCITRB, length);
    xfer->trb_count = length;
    usb_packet_init(&xfer->packet);
    xfer_list_append(epctx, xfer);
    return xfer;
}

// Slot IDs count from 1, so 0 must not be passed. The device is looked up again each time because
// it can disappear while a transfer runs.
USBDevice *xhci_slot_dev(XHCIState *xhci, unsigned int slotid)
{
    XHCISlot *slot = &xhci->slots[slotid - 1];
    if (!slot->uport || !slot->uport->dev || !slot->uport->dev->attached) {
        return nullptr;
    }
    return slot->uport->dev;
}

// Ends the mapping of guest memory. The flag makes a second call harmless, which matters because
// completion, cancelling and retry all come through here.
void xhci_xfer_unmap(XHCITransfer *xfer)
{
    if (!xfer->mapped) {
        return;
    }
    usb_packet_unmap(&xfer->packet, &xfer->sgl);
    yavo_sglist_destroy(&xfer->sgl);
    xfer->mapped = false;
}

void xhci_xfer_report(XHCITransfer *xfer);

// Writes the endpoint state and the ring position to the guest's context. It is also called with
// an unchanged state after a transfer, because the position in guest memory must keep up: loading
// a saved state rebuilds the endpoints from these contexts.
void xhci_set_ep_state(XHCIState *xhci, XHCIEPContext *epctx, XHCIStreamContext *sctx, uint32_t state)
{
    uint32_t ctx[5];
    xhci_dma_read_u32s(xhci, epctx->pctx, ctx, sizeof(ctx));
    ctx[0] &= ~7u;
    ctx[0] |= state;
    if (epctx->nr_pstreams) {
        // With streams, the position belongs to one stream context. Without a stream argument only
        // the state bits of the endpoint context change.
        if (sctx) {
            uint32_t ctx2[2];
            xhci_dma_read_u32s(xhci, sctx->pctx, ctx2, sizeof(ctx2));
            // Keeps the stream context type in bits 1 to 3; the pointer and the cycle bit around
            // it are replaced.
            ctx2[0] &= 0xe;
            ctx2[0] |= (uint32_t)sctx->ring.dequeue | sctx->ring.ccs;
            ctx2[1] = (uint32_t)(sctx->ring.dequeue >> 32);
            xhci_dma_write_u32s(xhci, sctx->pctx, ctx2, sizeof(ctx2));
            ctx[2] = (uint32_t)sctx->ring.dequeue | sctx->ring.ccs;
            ctx[3] = (uint32_t)(sctx->ring.dequeue >> 32);
        }
    } else {
        ctx[2] = (uint32_t)epctx->ring.dequeue | epctx->ring.ccs;
        ctx[3] = (uint32_t)(epctx->ring.dequeue >> 32);
    }
    xhci_dma_write_u32s(xhci, epctx->pctx, ctx, sizeof(ctx));
    epctx->state = state;
}

// Marks the cached stream contexts as unread, so that the next use loads the ring position from
// guest memory again.
void xhci_reset_streams(XHCIEPContext *epctx)
{
    for (uint32_t i = 0; i < epctx->nr_pstreams; i++) {
        epctx->pstreams[i].sct = -1;
    }
}

// Finds the context of a stream and loads it on first use. cc_error is set only when null is
// returned; a caller must not read it after success.
XHCIStreamContext *xhci_find_stream(XHCIEPContext *epctx, unsigned int streamid, uint32_t *cc_error)
{
    if (streamid == 0) {
        yavo_log_mask(LOG_GUEST_ERROR, "xhci: stream ID is zero\n");
        *cc_error = CC_INVALID_STREAM_ID_ERROR;
        return nullptr;
    }
    if (!epctx->lsa) {
        yavo_log_mask(LOG_UNIMP, "xhci: secondary streams not implemented yet\n");
        *cc_error = CC_INVALID_STREAM_TYPE_ERROR;
        return nullptr;
    }
    // Stream 0 is reserved and the array has nr_pstreams entries, so valid IDs run from 1 to
    // nr_pstreams - 1.
    if (streamid >= epctx->nr_pstreams) {
        *cc_error = CC_INVALID_STREAM_ID_ERROR;
        return nullptr;
    }
    XHCIStreamContext *sctx = &epctx->pstreams[streamid];
    if (sctx->sct == -1) {
        uint32_t ctx[2];
        xhci_dma_read_u32s(epctx->xhci, sctx->pctx, ctx, sizeof(ctx));
        int sct = (ctx[0] >> 1) & 0x07;
        // Type 1 is the one accepted here. Any other type leaves the entry unread, so the guest
        // can correct it and try again.
        if (sct != 1) {
            *cc_error = CC_INVALID_STREAM_TYPE_ERROR;
            return nullptr;
        }
        sctx->sct = sct;
        xhci_ring_init(&sctx->ring, addr64(ctx[0] & ~0xfu, ctx[1]));
    }
    return sctx;
}

// Stops one transfer but does not free it. With a nonzero report code the guest gets a transfer
// event first, provided the transfer was in flight or waiting for a retry.
void xhci_xfer_cancel(XHCITransfer *t, TRBCCode report)
{
    if (report && (t->running_async || t->running_retry)) {
        t->status = report;
        xhci_xfer_report(t);
    }
    if (t->running_async) {
        // The packet is cancelled before its memory is unmapped, because the device may still be
        // using the buffers until then.
        usb_cancel_packet(&t->packet);
        xhci_xfer_unmap(t);
        t->running_async = false;
    }
    if (t->running_retry) {
        if (t->epctx) {
            t->epctx->retry = nullptr;
            // The timer was going to restart this transfer; left armed it would kick the endpoint
            // for nothing.
            timer_del(&t->epctx->kick_timer);
        }
        t->running_retry = false;
    }
}

// Cancels and frees the whole transfer list of an endpoint and returns how many transfers were
// running or waiting. The endpoint itself stays allocated.
int xhci_ep_nuke_xfers(XHCIState *xhci, unsigned int slotid, unsigned int epid, TRBCCode report)
{
    XHCIEPContext *epctx = xhci->slots[slotid - 1].eps[epid - 1];
    if (!epctx) {
        return 0;
    }
    int killed = 0;
    while (epctx->xfers_first) {
        XHCITransfer *t = epctx->xfers_first;
        if (t->running_async || t->running_retry) {
            killed++;
        }
        xhci_xfer_cancel(t, report);
        if (killed) {
            report = CC_INVALID;  // only the first running transfer is reported
        }
        xhci_ep_free_xfer(t);
    }
    USBDevice *dev = xhci_slot_dev(xhci, slotid);
    if (dev) {
        // An endpoint ID is twice the endpoint number plus 1 for IN. ID 3 is endpoint 1 IN and ID
        // 4 is endpoint 2 OUT; ID 1 is the control endpoint, looked up as OUT.
        USBEndpoint *ep = usb_ep_get(dev, epid == 1 ? USB_TOKEN_OUT : (epid & 1 ? USB_TOKEN_IN : USB_TOKEN_OUT),
                                     (int)(epid >> 1));
        usb_device_ep_stopped(dev, ep);
    }
    return killed;
}

// The timer serves waiting transfers and restored endpoints. A waiting transfer keeps its own
// stream ID, so passing 0 does not affect it.
void xhci_ep_kick_timer(void *opaque)
{
    xhci_kick_epctx(static_cast<XHCIEPContext *>(opaque), 0);
}

// Decodes the five context words into the endpoint. The pointer in words 2 and 3 is a transfer
// ring or, with streams, an array of stream contexts.
void xhci_init_epctx(XHCIEPContext *epctx, uint64_t pctx, const uint32_t *ctx)
{
    uint64_t dequeue = addr64(ctx[2] & ~0xfu, ctx[3]);
    epctx->type = (ctx[1] >> 3) & 0x7;
    epctx->pctx = pctx;
    // Packet size times burst count: 1024 bytes with a burst field of 3 gives 4096.
    epctx->max_psize = (ctx[1] >> 16) * (((ctx[1] >> 8) & 0xff) + 1);
    // The mask is 0 when streams are switched off, which turns a request for streams into a plain
    // ring.
    epctx->max_pstreams = ((ctx[0] >> 10) & 0x1f) & epctx->xhci->max_pstreams_mask;
    epctx->lsa = (ctx[0] >> 15) & 1;
    if (epctx->max_pstreams) {
        // The field is an exponent: a value of 3 gives 2 << 3 = 16 contexts of 16 bytes each. They
        // are read later, one by one, as streams are used.
        epctx->nr_pstreams = 2u << epctx->max_pstreams;
        epctx->pstreams = g_new0(XHCIStreamContext, epctx->nr_pstreams);
        for (uint32_t i = 0; i < epctx->nr_pstreams; i++) {
            epctx->pstreams[i].pctx = dequeue + i * 16;
            epctx->pstreams[i].sct = -1;
        }
    } else {
        xhci_ring_init(&epctx->ring, dequeue);
        // Bit 0 of the pointer word is the cycle state and replaces the default set by
        // xhci_ring_init.
        epctx->ring.ccs = ctx[2] & 1;
    }
    uint32_t interval = (ctx[0] >> 16) & 0xff;
    // Always a power of two, which the rounding in the kick calculations relies on. A field of 3
    // gives 8 microframes, one millisecond; the cap keeps the shift in range.
    epctx->interval = 1u << (interval < 18 ? interval : 18);
}

XHCIEPContext *xhci_alloc_epctx(XHCIState *xhci, unsigned int slotid, unsigned int epid)
{
    XHCIEPContext *epctx = g_new0(XHCIEPContext, 1);
    epctx->xhci = xhci;
    epctx->slotid = slotid;
    epctx->epid = epid;
    timer_init_ns(&epctx->kick_timer, YAVO_CLOCK_VIRTUAL, xhci_ep_kick_timer, epctx);
    return epctx;
}

// Replaces whatever endpoint was there. The state bits are changed in the caller's copy of the
// context only, so the caller has to write that copy to the guest.
void xhci_enable_ep(XHCIState *xhci, unsigned int slotid, unsigned int epid, uint64_t pctx, uint32_t *ctx)
{
    XHCISlot *slot = &xhci->slots[slotid - 1];
    if (slot->eps[epid - 1]) {
        xhci_disable_ep(xhci, slotid, epid);
    }
    XHCIEPContext *epctx = xhci_alloc_epctx(xhci, slotid, epid);
    slot->eps[epid - 1] = epctx;
    xhci_init_epctx(epctx, pctx, ctx);
    epctx->mfindex_last = 0;
    epctx->state = EP_RUNNING;
    ctx[0] &= ~7u;
    ctx[0] |= EP_RUNNING;
}

// Cancels the transfers without reporting them, then frees the endpoint and empties its table
// entry. An endpoint that is not there is ignored, so callers need not test first.
void xhci_disable_ep(XHCIState *xhci, unsigned int slotid, unsigned int epid)
{
    XHCISlot *slot = &xhci->slots[slotid - 1];
    XHCIEPContext *epctx = slot->eps[epid - 1];
    if (!epctx) {
        return;
    }
    xhci_ep_nuke_xfers(xhci, slotid, epid, CC_INVALID);
    g_free(epctx->pstreams);
    epctx->pstreams = nullptr;
    epctx->nr_pstreams = 0;
    // xhci_reset clears the context array pointer before it disables the slots, and this test then
    // keeps the reset from writing to guest memory that may have a new use.
    if (xhci->dcbaap_low || xhci->dcbaap_high) {
        xhci_set_ep_state(xhci, epctx, nullptr, EP_DISABLED);
    }
    // The timer holds a pointer to the endpoint, so it has to go before the memory does.
    timer_deinit(&epctx->kick_timer);
    g_free(epctx);
    slot->eps[epid - 1] = nullptr;
}

// Fills the packet of a TD; false when it cannot be submitted.
bool xhci_xfer_create_sgl(XHCITransfer *xfer, bool in_xfer)
{
    // Gathers the data buffers of all TRBs into one list, so the device sees a single packet
    // however the guest split it. One interrupt-on-completion flag anywhere sets int_req for the
    // packet.
    XHCIState *xhci = xfer->epctx->xhci;
    xfer->int_req = false;
    yavo_sglist_init(&xfer->sgl, OBJECT(xhci), (int)xfer->trb_count, xhci->as);
    for (unsigned i = 0; i < xfer->trb_count; i++) {
        XHCITRB *trb = &xfer->trbs[i];
        uint32_t chunk = trb->status & 0x1ffff;
        if (trb->control & TRB_TR_IOC) {
            xfer->int_req = true;
        }
        switch (trb_type(*trb)) {
        case TR_DATA:
            // Compares the direction bit of a data stage with the direction taken from the setup
            // request. The negations reduce both to plain booleans.
            if ((!(trb->control & TRB_TR_DIR)) != (!in_xfer)) {
                yavo_log_mask(LOG_GUEST_ERROR, "xhci: data direction mismatch for TR_DATA\n");
                goto err;
            }
            [[fallthrough]];
        case TR_NORMAL:
        case TR_ISOCH:
            if (trb->control & TRB_TR_IDT) {
                // Immediate data lies in the 8-byte parameter field, so it cannot be longer, and
                // it can only flow to the device.
                if (chunk > 8 || in_xfer) {
                    yavo_log_mask(LOG_GUEST_ERROR, "xhci: invalid immediate data TRB\n");
                    goto err;
                }
                // The bytes are inside the TRB itself, whose first field is the parameter, so the
                // TRB's own address serves as the buffer.
                yavo_sglist_add(&xfer->sgl, trb->addr, chunk);
            } else {
                // A data buffer may start at any byte: only ring and
                // context pointers are 16-byte aligned.
                yavo_sglist_add(&xfer->sgl, trb->parameter, chunk);
            }
            break;
        default:
            break;
        }
    }
    return true;
err:
    // The list is released here; after false the caller must neither map nor destroy it.
    yavo_sglist_destroy(&xfer->sgl);
    xhci_die(xhci);
    return false;
}

// Builds and maps the packet of a transfer. On success the transfer owns the list and the mapping
// until xhci_xfer_unmap; on failure nothing stays mapped.
bool xhci_setup_packet(XHCITransfer *xfer)
{
    XHCIState *xhci = xfer->epctx->xhci;
    int dir = xfer->in_xfer ? USB_TOKEN_IN : USB_TOKEN_OUT;
    USBEndpoint *ep;
    // A retried transfer keeps the endpoint from its first attempt. The submit step then checks
    // that it still belongs to the device in the slot.
    if (xfer->packet.ep) {
        ep = xfer->packet.ep;
    } else {
        USBDevice *dev = xhci_slot_dev(xhci, xfer->epctx->slotid);
        if (!dev) {
            return false;
        }
        ep = usb_ep_get(dev, dir, (int)(xfer->epctx->epid >> 1));
    }
    if (!xhci_xfer_create_sgl(xfer, dir == USB_TOKEN_IN)) {
        return false;
    }
    // The address of the first TRB serves as the packet's ID.
    usb_packet_setup(&xfer->packet, dir, ep, xfer->streamid, xfer->trbs[0].addr, false, xfer->int_req);
    if (usb_packet_map(&xfer->packet, &xfer->sgl)) {
        yavo_sglist_destroy(&xfer->sgl);
        xhci_die(xhci);
        return false;
    }
    xfer->mapped = true;
    return true;
}

// Hands the packet to its device; the device must still be the one the
// packet was built for and be reset and addressed.
void xhci_submit_packet(XHCITransfer *xfer)
{
    USBDevice *dev = xfer->packet.ep->dev;
    USBDevice *now = xhci_slot_dev(xfer->epctx->xhci, xfer->epctx->slotid);
    if (dev != now || dev->state != USB_STATE_DEFAULT) {
        // Finished as "no device" without reaching any device, so the normal completion path
        // reports a transaction error to the guest.
        xfer->packet.status = USB_RET_NODEV;
        xfer->packet.state = USB_PACKET_COMPLETE;
        return;
    }
    usb_handle_packet(dev, &xfer->packet);
}

// Halts the endpoint after a failed transfer. Isochronous transfers are left out: their endpoints
// keep running after an error.
void xhci_stall_ep(XHCITransfer *xfer)
{
    XHCIEPContext *epctx = xfer->epctx;
    XHCIState *xhci = epctx->xhci;
    if (xfer->iso_xfer) {
        return;
    }
    XHCIRing *ring = &epctx->ring;
    XHCIStreamContext *sctx = nullptr;
    if (epctx->nr_pstreams) {
        uint32_t err;
        sctx = xhci_find_stream(epctx, xfer->streamid, &err);
        if (!sctx) {
            return;
        }
        ring = &sctx->ring;
    }
    // Puts the ring back to the first TRB of the failed TD, with the cycle state it had there. The
    // guest then finds that position in the context and decides whether to repeat the TD or skip
    // it.
    ring->dequeue = xfer->trbs[0].addr;
    ring->ccs = xfer->trbs[0].ccs;
    xhci_set_ep_state(xhci, epctx, sctx, EP_HALTED);
}

// Walks the TRBs of a finished transfer, spreads the transferred byte count over them and sends
// the events they ask for. Example: one 512-byte TRB with the interrupt flag and 100 bytes moved
// gives a short-packet event with a residue of 412.
void xhci_xfer_report(XHCITransfer *xfer)
{
    XHCIState *xhci = xfer->epctx->xhci;
    uint32_t edtla = 0;
    bool reported = false, shortpkt = false;
    uint32_t left = xfer->packet.actual_length > 0 ? (uint32_t)xfer->packet.actual_length : 0;
    XHCIEvent event = {ER_TRANSFER, CC_SUCCESS, 0, 0, 0, 0, 0};
    for (unsigned i = 0; i < xfer->trb_count; i++) {
        XHCITRB *trb = &xfer->trbs[i];
        uint32_t chunk = 0;
        switch (trb_type(*trb)) {
        case TR_SETUP:
            chunk = trb->status & 0x1ffff;
            if (chunk > 8) {
                chunk = 8;
            }
            break;
        case TR_DATA:
        case TR_NORMAL:
        case TR_ISOCH:
            chunk = trb->status & 0x1ffff;
            // Fewer bytes are left than this TRB has room for. That counts as a short packet only
            // if the transfer itself succeeded.
            if (chunk > left) {
                chunk = left;
                if (xfer->status == CC_SUCCESS) {
                    shortpkt = true;
                }
            }
            left -= chunk;
            edtla += chunk;
            break;
        case TR_STATUS:
            // The status stage gets its own event even if the data stage was already reported as
            // short.
            reported = false;
            shortpkt = false;
            break;
        }
        // A TRB is reported if it asks for an interrupt, if it asks for one on short packets and
        // the data ran short, or if the transfer failed and this is where the data ended. After
        // one report the rest of the stage stays silent.
        if (!reported && ((trb->control & TRB_TR_IOC) || (shortpkt && (trb->control & TRB_TR_ISP)) ||
                          (xfer->status != CC_SUCCESS && left == 0))) {
            event.slotid = (uint8_t)xfer->epctx->slotid;
            event.epid = (uint8_t)xfer->epctx->epid;
            // The event carries what was not transferred, not what was.
            event.length = (trb->status & 0x1ffff) - chunk;
            event.flags = 0;
            event.ptr = trb->addr;
            if (xfer->status == CC_SUCCESS) {
                event.ccode = shortpkt ? CC_SHORT_PACKET : CC_SUCCESS;
            } else {
                event.ccode = xfer->status;
            }
            // Event data TRBs return the guest's own 64-bit value instead of an address, and the
            // bytes added up since the last such TRB instead of a residue. The sum is cut to 24
            // bits and starts again from 0.
            if (trb_type(*trb) == TR_EVDATA) {
                event.ptr = trb->parameter;
                event.flags |= TRB_EV_ED;
                event.length = edtla & 0xffffff;
                edtla = 0;
            }
            xhci_event(xhci, &event, (int)((trb->status >> 22) & 0x3ff));
            reported = true;
            // A failed transfer produces one event; the TRBs behind the failure are not reported.
            if (xfer->status != CC_SUCCESS) {
                return;
            }
        }
        if (trb_type(*trb) == TR_SETUP) {
            reported = false;
            shortpkt = false;
        }
    }
}

// Sorts a packet's result into one of three states: in flight, waiting for a retry, or complete.
// Only complete transfers are unmapped, reported and, by the caller, freed.
void xhci_try_complete_packet(XHCITransfer *xfer)
{
    if (xfer->packet.status == USB_RET_ASYNC) {
        xfer->running_async = true;
        xfer->running_retry = false;
        xfer->complete = false;
        return;
    }
    if (xfer->packet.status == USB_RET_NAK) {
        xfer->running_async = false;
        xfer->running_retry = true;
        xfer->complete = false;
        return;
    }
    xfer->running_async = false;
    xfer->running_retry = false;
    xfer->complete = true;
    // Unmapping comes before the report, so received data is in guest memory by the time the guest
    // sees the event.
    xhci_xfer_unmap(xfer);
    switch (xfer->packet.status) {
    case USB_RET_SUCCESS:
        xfer->status = CC_SUCCESS;
        xhci_xfer_report(xfer);
        break;
    case USB_RET_NODEV:
    case USB_RET_IOERROR:
        xfer->status = CC_USB_TRANSACTION_ERROR;
        // Reported before the endpoint is halted; the halt then rewinds the ring, and the later
        // flow sees EP_HALTED and starts nothing more.
        xhci_xfer_report(xfer);
        xhci_stall_ep(xfer);
        break;
    case USB_RET_STALL:
        xfer->status = CC_STALL_ERROR;
        xhci_xfer_report(xfer);
        xhci_stall_ep(xfer);
        break;
    case USB_RET_BABBLE:
        xfer->status = CC_BABBLE_DETECTED;
        xhci_xfer_report(xfer);
        xhci_stall_ep(xfer);
        break;
    default:
        fprintf(stderr, "%s: FIXME: status = %d\n", "xhci_try_complete_packet", xfer->packet.status);
        abort();
    }
}

// Runs a control TD on the default endpoint. The setup stage must be first and the status stage
// last, apart from one event data TRB that may follow it.
void xhci_fire_ctl_transfer(XHCIState *xhci, XHCITransfer *xfer)
{
    (void)xhci;
    XHCITRB *trb_setup = &xfer->trbs[0];
    XHCITRB *trb_status = &xfer->trbs[xfer->trb_count - 1];
    if (xfer->trb_count > 2 && trb_type(*trb_status) == TR_EVDATA) {
        trb_status--;
    }
    if (trb_type(*trb_setup) != TR_SETUP || trb_type(*trb_status) != TR_STATUS) {
        return;
    }
    // The eight request bytes have to be in the TRB itself.
    if (!(trb_setup->control & TRB_TR_IDT) || (trb_setup->status & 0x1ffff) != 8) {
        return;
    }
    // The request type is the lowest byte of the parameter, and its direction bit decides which
    // way the data stage goes.
    xfer->in_xfer = trb_setup->parameter & USB_DIR_IN;
    xfer->iso_xfer = false;
    xfer->timed_xfer = false;
    if (!xhci_setup_packet(xfer)) {
        return;
    }
    // The packet gets the whole setup request as one value, so the device handles setup, data and
    // status in a single call.
    xfer->packet.parameter = trb_setup->parameter;
    xhci_submit_packet(xfer);
    xhci_try_complete_packet(xfer);
}

// Finds the service time of an interrupt transfer: the next interval boundary, but at least one
// interval after the last service. With interval 8, current microframe 13 and last service 8, both
// terms give 16; with last service 16 the result is 24.
void xhci_calc_intr_kick(XHCITransfer *xfer, XHCIEPContext *epctx, uint64_t mfindex)
{
    uint64_t asap = ((mfindex + epctx->interval - 1) & ~(uint64_t)(epctx->interval - 1));
    uint64_t kick = epctx->mfindex_last + epctx->interval;
    xfer->mfindex_kick = asap > kick ? asap : kick;
}

// Finds the start of an isochronous transfer, either as soon as possible or in the frame that the
// TRB names.
void xhci_calc_iso_kick(XHCITransfer *xfer, XHCIEPContext *epctx, uint64_t mfindex)
{
    if (xfer->trbs[0].control & TRB_TR_SIA) {
        uint64_t asap = ((mfindex + epctx->interval - 1) & ~(uint64_t)(epctx->interval - 1));
        // A stream that is still on schedule gets the slot right after the previous one, which
        // keeps the packets evenly spaced. After a longer gap it starts afresh at the next
        // boundary.
        if (asap >= (uint64_t)epctx->mfindex_last &&
            asap <= (uint64_t)epctx->mfindex_last + epctx->interval * 4) {
            xfer->mfindex_kick = epctx->mfindex_last + epctx->interval;
        } else {
            xfer->mfindex_kick = asap;
        }
    } else {
        // The frame number counts milliseconds, hence the factor 8, and it wraps after 2048
        // frames, so the upper part is taken from the current time.
        xfer->mfindex_kick = ((mfindex & ~(uint64_t)0x3fff) | (((xfer->trbs[0].control >> 20) & 0x7ff) * 8));
        // A result well in the past means that the frame lies after the wrap. At microframe
        // 0x3ff0, frame 1 first gives 8 and is moved to 0x4008. A lag of up to 0x100 is taken as
        // merely late.
        if (xfer->mfindex_kick + 0x100 < mfindex) {
            xfer->mfindex_kick += 0x4000;
        }
    }
}

// Either arms the timer for a transfer that is not due, marking it as waiting, or records its time
// as the last service so that it can be submitted now.
void xhci_check_intr_iso_kick(XHCIState *xhci, XHCITransfer *xfer, XHCIEPContext *epctx, uint64_t mfindex)
{
    if (xfer->mfindex_kick > mfindex) {
        timer_mod_ns(&epctx->kick_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) +
                                             (int64_t)(xfer->mfindex_kick - mfindex) * MFINDEX_NS);
        xfer->running_retry = true;
    } else {
        epctx->mfindex_last = (int64_t)xfer->mfindex_kick;
        timer_del(&epctx->kick_timer);
        xfer->running_retry = false;
    }
    (void)xhci;
}

// Starts a transfer on an endpoint other than the default one. Periodic types may stop here with
// running_retry set; the kick loop then stores them as the endpoint's retry.
void xhci_submit(XHCIState *xhci, XHCITransfer *xfer, XHCIEPContext *epctx)
{
    // Types from 4 up are IN, so the shift leaves 1 for them and 0 for OUT.
    xfer->in_xfer = epctx->type >> 2;
    switch (epctx->type) {
    case ET_INTR_OUT:
    case ET_INTR_IN:
        xfer->pkts = 0;
        xfer->iso_xfer = false;
        xfer->timed_xfer = true;
        xhci_calc_intr_kick(xfer, epctx, mfindex_now(xhci));
        xhci_check_intr_iso_kick(xhci, xfer, epctx, mfindex_now(xhci));
        if (xfer->running_retry) {
            return;
        }
        break;
    case ET_BULK_OUT:
    case ET_BULK_IN:
        xfer->pkts = 0;
        xfer->iso_xfer = false;
        xfer->timed_xfer = false;
        break;
    case ET_ISO_OUT:
    case ET_ISO_IN:
        xfer->pkts = 1;
        xfer->iso_xfer = true;
        xfer->timed_xfer = true;
        xhci_calc_iso_kick(xfer, epctx, mfindex_now(xhci));
        xhci_check_intr_iso_kick(xhci, xfer, epctx, mfindex_now(xhci));
        if (xfer->running_retry) {
            return;
        }
        break;
    default:
        yavo_log_mask(LOG_UNIMP, "xhci: unknown or unhandled EP type %d (ep %02x)\n", epctx->type, epctx->epid);
        return;
    }
    if (!xhci_setup_packet(xfer)) {
        return;
    }
    xhci_submit_packet(xfer);
    xhci_try_complete_packet(xfer);
}

// The engine of an endpoint: it first resumes a waiting transfer, then takes complete TDs off the
// ring and starts them until the ring is empty, the endpoint halts, a transfer has to wait or the
// limit is reached. Doorbells, completions, device wakeups and the timer all lead here.
void xhci_kick_epctx(XHCIEPContext *epctx, unsigned int streamid)
{
    XHCIState *xhci = epctx->xhci;
    XHCISlot *slot = &xhci->slots[epctx->slotid - 1];
    USBDevice *dev = xhci_slot_dev(xhci, epctx->slotid);
    if (!dev) {
        return;
    }
    // Running a packet can call back into this function for the same endpoint. The outer call is
    // already working through the ring, so the inner one returns.
    if (epctx->kick_active) {
        return;
    }
    epctx->kick_active++;
    // Copied because the endpoint can be freed while a transfer runs; the checks after that must
    // not read it.
    const unsigned int slotid = epctx->slotid, epid = epctx->epid;
    USBEndpoint *ep = nullptr;
    XHCIStreamContext *stctx = nullptr;
    XHCIRing *ring;
    int count = 0;

    if (epctx->retry) {
        XHCITransfer *xfer = epctx->retry;
        if (xfer->timed_xfer) {
            uint64_t mfindex = mfindex_now(xhci);
            // The timer or a doorbell came early: the timer is set again for the remaining time
            // and the ring is not touched, which keeps the transfers in order.
            if (xfer->mfindex_kick > mfindex) {
                timer_mod_ns(&epctx->kick_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) +
                                                     (int64_t)(xfer->mfindex_kick - mfindex) * MFINDEX_NS);
                goto done;
            }
            epctx->mfindex_last = (int64_t)xfer->mfindex_kick;
            timer_del(&epctx->kick_timer);
        }
        if (!xhci_setup_packet(xfer)) {
            goto done;
        }
        xhci_submit_packet(xfer);
        if (xfer->packet.status == USB_RET_NAK) {
            // Isochronous devices never NAK; anything else waits again.
            xhci_xfer_unmap(xfer);
            // Still nothing to deliver. The transfer stays the endpoint's retry, unmapped, until
            // the next kick.
            goto done;
        }
        xhci_try_complete_packet(xfer);
        epctx->retry = nullptr;
        if (xfer->complete) {
            XHCIStreamContext *s = nullptr;
            if (epctx->nr_pstreams) {
                uint32_t err;
                s = xhci_find_stream(epctx, xfer->streamid, &err);
            }
            if (!epctx->nr_pstreams || s) {
                // The state is passed back unchanged; the call stores the ring position reached by
                // the finished transfer in the guest's context.
                xhci_set_ep_state(xhci, epctx, s, epctx->state);
            }
            xhci_ep_free_xfer(xfer);
        }
    }

    // A halted endpoint starts nothing until the guest has reset it, which also covers a halt
    // caused by the retry just above.
    if (epctx->state == EP_HALTED) {
        goto done;
    }
    if (epctx->nr_pstreams) {
        uint32_t err;
        stctx = xhci_find_stream(epctx, streamid, &err);
        if (!stctx) {
            goto done;
        }
        ring = &stctx->ring;
        xhci_set_ep_state(xhci, epctx, stctx, EP_RUNNING);
    } else {
        ring = &epctx->ring;
        streamid = 0;
        xhci_set_ep_state(xhci, epctx, nullptr, EP_RUNNING);
    }
    // A null ring pointer means that no ring was ever set up.
    if (!ring->dequeue) {
        goto done;
    }

    for (;;) {
        // Nothing is allocated or taken off the ring until the whole TD is available.
        int length = xhci_ring_chain_length(xhci, ring);
        if (length <= 0) {
            // An isochronous endpoint that runs dry tells the guest so: overrun for IN, underrun
            // for OUT. Other types simply wait for the next doorbell.
            if (epctx->type == ET_ISO_OUT || epctx->type == ET_ISO_IN) {
                XHCIEvent ev = {ER_TRANSFER, epctx->type == ET_ISO_IN ? (uint32_t)CC_RING_OVERRUN
                                                                      : (uint32_t)CC_RING_UNDERRUN,
                                ring->dequeue, 0, 0, (uint8_t)epctx->slotid, (uint8_t)epctx->epid};
                xhci_event(xhci, &ev, slot->intr);
            }
            break;
        }
        XHCITransfer *xfer = xhci_ep_alloc_xfer(epctx, (unsigned)length);
        if (!xfer) {
            break;
        }
        for (int i = 0; i < length; i++) {
            // The TD was complete a moment ago, so a failed fetch means that the guest changed the
            // ring or its memory became unreadable. That is treated as a controller error.
            if (!xhci_ring_fetch(xhci, ring, &xfer->trbs[i], nullptr)) {
                yavo_log_mask(LOG_GUEST_ERROR, "xhci: error firing TRB\n");
                xhci_die(xhci);
                xhci_ep_free_xfer(xfer);
                epctx->kick_active--;
                return;
            }
        }
        xfer->streamid = streamid;
        if (epctx->epid == 1) {
            xhci_fire_ctl_transfer(xhci, xfer);
        } else {
            xhci_submit(xhci, xfer, epctx);
        }
        if (slot->eps[epid - 1] != epctx) {
            // The device went away while the transfer ran and took the
            // endpoint (and its transfers) with it.
            return;
        }
        if (!xhci_slot_dev(xhci, slotid)) {
            break;
        }
        if (xfer->complete) {
            // Must come after the transfer: a stall has rewound the ring and set EP_HALTED by now,
            // and this stores the current state and position whatever they are.
            xhci_set_ep_state(xhci, epctx, stctx, epctx->state);
            xhci_ep_free_xfer(xfer);
            xfer = nullptr;
        }
        if (epctx->state == EP_HALTED) {
            break;
        }
        if (xfer && xfer->running_retry) {
            // Later TDs must not overtake a transfer that waits, so the loop ends and the next
            // kick starts with this one.
            epctx->retry = xfer;
            xhci_xfer_unmap(xfer);
            break;
        }
        if (++count >= TD_LIMIT) {
            break;
        }
    }
done:
    epctx->kick_active--;
    dev = xhci_slot_dev(xhci, slotid);
    if (dev) {
        ep = usb_ep_get(dev, epid == 1 ? USB_TOKEN_OUT : (epid & 1 ? USB_TOKEN_IN : USB_TOKEN_OUT), (int)(epid >> 1));
        // The device may have held back packets to combine them; this tells it that no more follow
        // for now.
        usb_device_flush_ep_queue(dev, ep);
    }
}

// The checked entry for doorbells and device wakeups. Slot and endpoint IDs must already be in
// range, since the asserts would stop the emulator; a slot or endpoint that is not enabled is
// ignored.
void xhci_kick_ep(XHCIState *xhci, unsigned int slotid, unsigned int epid, unsigned int streamid)
{
    assert(slotid >= 1 && slotid <= xhci->numslots);
    assert(epid >= 1 && epid <= 31);
    if (!xhci->slots[slotid - 1].enabled) {
        return;
    }
    XHCIEPContext *epctx = xhci->slots[slotid - 1].eps[epid - 1];
    if (!epctx) {
        return;
    }
    if (epctx->kick_active) {
        return;
    }
    xhci_kick_epctx(epctx, streamid);
}

// ---------------------------------------------------------------------------
// Slots and commands

TRBCCode xhci_disable_slot(XHCIState *xhci, unsigned int slotid)
{
    // Endpoints are removed first, while the slot still knows its port, because stopping them
    // looks up the device through it.
    for (unsigned i = 1; i <= 31; i++) {
        if (xhci->slots[slotid - 1].eps[i - 1]) {
            xhci_disable_ep(xhci, slotid, i);
        }
    }
    XHCISlot *slot = &xhci->slots[slotid - 1];
    slot->enabled = false;
    slot->addressed = false;
    slot->uport = nullptr;
    slot->intr = 0;
    return CC_SUCCESS;
}

USBPort *xhci_lookup_uport(XHCIState *xhci, const uint32_t *slot_ctx)
{
    // The root port number counts from 1 across both speeds; 0 or a number above the port count
    // has no connector.
    uint32_t port = (slot_ctx[1] >> 16) & 0xff;
    if (port < 1 || port > xhci->numports) {
        return nullptr;
    }
    // Rebuilds the port path that the USB bus uses from the connector number and the route string,
    // four bits per hub tier, ending at the first zero. With four USB 3 ports, root port 5 and
    // route 0x21 give "1.1.2".
    char path[32];
    int pos = snprintf(path, sizeof(path), "%d", xhci->ports[port - 1].uport->index + 1);
    for (int i = 0; i < 5; i++) {
        uint32_t nibble = (slot_ctx[0] >> (4 * i)) & 0x0f;
        if (!nibble) {
            break;
        }
        pos += snprintf(path + pos, sizeof(path) - (size_t)pos, ".%u", nibble);
    }
    for (USBPort *uport = xhci->bus.used_first; uport; uport = uport->next) {
        if (strcmp(uport->path, path) == 0) {
            return uport;
        }
    }
    return nullptr;
}

// Reads the address of a slot's device context from the guest's array, which has one 8-byte entry
// per slot; a slot uses entry slotid. A failed read gives all ones.
uint64_t xhci_dcbaa_entry(XHCIState *xhci, unsigned int slotid)
{
    uint64_t dcbaap = addr64(xhci->dcbaap_low, xhci->dcbaap_high);
    uint32_t entry[2];
    xhci_dma_read_u32s(xhci, dcbaap + 8 * (uint64_t)slotid, entry, sizeof(entry));
    return addr64(entry[0], entry[1]);
}

// Handles Address Device: checks the input context, ties the slot to the connector it names,
// resets the device, gives it its address and enables the default endpoint. The slot changes only
// after the checks have passed.
TRBCCode xhci_address_slot(XHCIState *xhci, unsigned int slotid, uint64_t pictx, bool bsr)
{
    XHCISlot *slot = &xhci->slots[slotid - 1];
    uint64_t poctx = xhci_dcbaa_entry(xhci, slotid);
    uint32_t ictl_ctx[2], slot_ctx[4], ep0_ctx[5];
    xhci_dma_read_u32s(xhci, pictx, ictl_ctx, sizeof(ictl_ctx));
    // Exactly the slot context and the default endpoint context must be flagged, and nothing
    // dropped.
    if (ictl_ctx[0] != 0 || ictl_ctx[1] != 3) {
        yavo_log_mask(LOG_GUEST_ERROR, "xhci: invalid input context control %08x %08x\n", ictl_ctx[0], ictl_ctx[1]);
        return CC_TRB_ERROR;
    }
    // Contexts are 32 bytes apart. In the input context the control words come first, then the
    // slot at 32 and endpoint ID 1 at 64; the output context has no control part, so there they
    // are at 0 and 32.
    xhci_dma_read_u32s(xhci, pictx + 32, slot_ctx, sizeof(slot_ctx));
    xhci_dma_read_u32s(xhci, pictx + 64, ep0_ctx, sizeof(ep0_ctx));
    USBPort *uport = xhci_lookup_uport(xhci, slot_ctx);
    if (!uport) {
        return CC_TRB_ERROR;
    }
    USBDevice *dev = uport->dev;
    if (!dev || !dev->attached) {
        return CC_USB_TRANSACTION_ERROR;
    }
    // Two slots must not share a connector, because detach and completion find the slot's device
    // through it. The slot itself is skipped, so the command can be repeated for it.
    for (unsigned i = 0; i < xhci->numslots; i++) {
        if (i == slotid - 1) {
            continue;
        }
        if (xhci->slots[i].uport == uport) {
            return CC_TRB_ERROR;
        }
    }
    slot->uport = uport;
    slot->ctx = poctx;
    slot->intr = (uint16_t)((slot_ctx[2] >> 22) & 0x3ff);
    usb_device_reset(dev);
    // With the flag set the slot stops in the default state and the device gets no address; the
    // guest can send the command again without it.
    if (bsr) {
        slot_ctx[3] = SLOT_DEFAULT << SLOT_STATE_SHIFT;
    } else {
        slot_ctx[3] = SLOT_ADDRESSED << SLOT_STATE_SHIFT | slotid;
        USBPacket p = {};
        usb_packet_init(&p);
        usb_packet_setup(&p, USB_TOKEN_OUT, usb_ep_get(dev, USB_TOKEN_OUT, 0), 0, 0, false, false);
        // The controller picks the address, and it is the slot ID. xhci_wakeup_endpoint depends on
        // this to get from a device back to its slot.
        usb_device_handle_control(dev, &p, USB_REQ_SET_ADDRESS, (int)slotid, 0, 0, nullptr);
        // The packet lives on the stack, so the request has to finish inside the call.
        assert(p.status != USB_RET_ASYNC);
        usb_packet_cleanup(&p);
    }
    // The context is written to the guest only after this call, which sets the running state in
    // ep0_ctx.
    xhci_enable_ep(xhci, slotid, 1, poctx + 32, ep0_ctx);
    xhci_dma_write_u32s(xhci, poctx, slot_ctx, sizeof(slot_ctx));
    xhci_dma_write_u32s(xhci, poctx + 32, ep0_ctx, sizeof(ep0_ctx));
    slot->addressed = true;
    return CC_SUCCESS;
}

// Returns null for the default endpoint as well as for a missing one: streams are set up for IDs
// from 2 up.
USBEndpoint *xhci_epid_to_usbep(XHCIEPContext *epctx)
{
    if (!epctx) {
        return nullptr;
    }
    USBDevice *dev = xhci_slot_dev(epctx->xhci, epctx->slotid);
    if (!dev || epctx->epid < 2) {
        return nullptr;
    }
    return usb_ep_get(dev, epctx->epid & 1 ? USB_TOKEN_IN : USB_TOKEN_OUT, (int)(epctx->epid >> 1));
}

// Frees the device's streams for the endpoints in the mask, where bit i stands for endpoint ID i.
// Endpoints whose device side has no streams are skipped.
void xhci_free_device_streams(XHCIState *xhci, unsigned int slotid, uint32_t ep_mask)
{
    USBEndpoint *eps[30];
    int nr_eps = 0;
    for (unsigned i = 2; i < 32; i++) {
        if (ep_mask & (1u << i)) {
            USBEndpoint *ep = xhci_epid_to_usbep(xhci->slots[slotid - 1].eps[i - 1]);
            if (ep && ep->max_streams) {
                eps[nr_eps++] = ep;
            }
        }
    }
    if (nr_eps) {
        usb_device_free_streams(eps[0]->dev, eps, nr_eps);
    }
}

// Asks the device for streams on the newly added endpoints in one call. Since that call takes a
// single count, the endpoints must all have the same number of contexts and the same device limit.
TRBCCode xhci_alloc_device_streams(XHCIState *xhci, unsigned int slotid, uint32_t ep_mask)
{
    USBEndpoint *eps[30];
    int nr_eps = 0;
    uint32_t req_nr_streams = 0, dev_max_streams = 0;
    for (unsigned i = 2; i < 32; i++) {
        if (!(ep_mask & (1u << i))) {
            continue;
        }
        XHCIEPContext *epctx = xhci->slots[slotid - 1].eps[i - 1];
        USBEndpoint *ep = xhci_epid_to_usbep(epctx);
        if (!epctx || !epctx->nr_pstreams || !ep) {
            continue;
        }
        if (nr_eps == 0) {
            req_nr_streams = epctx->nr_pstreams;
            dev_max_streams = (uint32_t)ep->max_streams;
        } else if (req_nr_streams != epctx->nr_pstreams) {
            yavo_log_mask(LOG_UNIMP, "xhci: guest streams config not identical for all eps\n");
            return CC_RESOURCE_ERROR;
        } else if (dev_max_streams != (uint32_t)ep->max_streams) {
            yavo_log_mask(LOG_UNIMP, "xhci: device streams config not identical for all eps\n");
            return CC_RESOURCE_ERROR;
        }
        eps[nr_eps++] = ep;
    }
    if (nr_eps == 0) {
        return CC_SUCCESS;
    }
    // The guest may set up more contexts than the device has streams; the device's limit wins.
    if (req_nr_streams > dev_max_streams) {
        req_nr_streams = dev_max_streams;
    }
    if (usb_device_alloc_streams(eps[0]->dev, eps, nr_eps, (int)req_nr_streams) != 0) {
        return CC_RESOURCE_ERROR;
    }
    return CC_SUCCESS;
}

// Handles Configure Endpoint: drops and adds endpoints as the two flag words say, then moves the
// slot to the configured state. With dc set it removes all but the default endpoint and goes back
// to addressed.
TRBCCode xhci_configure_slot(XHCIState *xhci, unsigned int slotid, uint64_t pictx, bool dc)
{
    uint64_t octx = xhci->slots[slotid - 1].ctx;
    uint32_t islot_ctx[4], slot_ctx[4];
    if (dc) {
        for (unsigned i = 2; i <= 31; i++) {
            if (xhci->slots[slotid - 1].eps[i - 1]) {
                xhci_disable_ep(xhci, slotid, i);
            }
        }
        xhci_dma_read_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
        slot_ctx[3] &= ~(0x1fu << SLOT_STATE_SHIFT);
        slot_ctx[3] |= SLOT_ADDRESSED << SLOT_STATE_SHIFT;
        xhci_dma_write_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
        return CC_SUCCESS;
    }
    uint32_t ictl_ctx[2];
    xhci_dma_read_u32s(xhci, pictx, ictl_ctx, sizeof(ictl_ctx));
    // The slot context must be flagged as added, and neither the slot nor the default endpoint may
    // be dropped or the latter added here.
    if ((ictl_ctx[0] & 0x3) != 0x0 || (ictl_ctx[1] & 0x3) != 0x1) {
        return CC_TRB_ERROR;
    }
    xhci_dma_read_u32s(xhci, pictx + 32, islot_ctx, sizeof(islot_ctx));
    xhci_dma_read_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
    if ((slot_ctx[3] >> SLOT_STATE_SHIFT) < SLOT_ADDRESSED) {
        return CC_CONTEXT_STATE_ERROR;
    }
    // The device's streams go before the endpoints do, because finding them needs the endpoint
    // contexts that the loop below removes.
    xhci_free_device_streams(xhci, slotid, ictl_ctx[0] | ictl_ctx[1]);
    for (unsigned i = 2; i <= 31; i++) {
        if (ictl_ctx[0] & (1u << i)) {
            xhci_disable_ep(xhci, slotid, i);
        }
        if (ictl_ctx[1] & (1u << i)) {
            uint32_t ep_ctx[5];
            // In the input context an endpoint lies 32 bytes further than in the output context,
            // because of the control words in front. Endpoint ID 3 is read at 128 and written at
            // 96.
            xhci_dma_read_u32s(xhci, pictx + 32 + 32 * i, ep_ctx, sizeof(ep_ctx));
            xhci_disable_ep(xhci, slotid, i);
            xhci_enable_ep(xhci, slotid, i, octx + 32 * i, ep_ctx);
            xhci_dma_write_u32s(xhci, octx + 32 * i, ep_ctx, sizeof(ep_ctx));
        }
    }
    TRBCCode res = xhci_alloc_device_streams(xhci, slotid, ictl_ctx[1]);
    // Without streams the new endpoints cannot work as asked, so they are all removed again and
    // the slot state is left as it was.
    if (res != CC_SUCCESS) {
        for (unsigned i = 2; i <= 31; i++) {
            if (ictl_ctx[1] & (1u << i)) {
                xhci_disable_ep(xhci, slotid, i);
            }
        }
        return res;
    }
    slot_ctx[3] &= ~(0x1fu << SLOT_STATE_SHIFT);
    slot_ctx[3] |= SLOT_CONFIGURED << SLOT_STATE_SHIFT;
    // Takes over the number of context entries from the input. The other fields of this word keep
    // their output values.
    slot_ctx[0] &= ~(0x1fu << 27);
    slot_ctx[0] |= islot_ctx[0] & (0x1fu << 27);
    xhci_dma_write_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
    return CC_SUCCESS;
}

// Changes fields of a live slot without restarting any endpoint. Only the slot context and the
// default endpoint can be flagged, and only the fields named below are copied.
TRBCCode xhci_evaluate_slot(XHCIState *xhci, unsigned int slotid, uint64_t pictx)
{
    uint64_t octx = xhci->slots[slotid - 1].ctx;
    uint32_t ictl_ctx[2];
    xhci_dma_read_u32s(xhci, pictx, ictl_ctx, sizeof(ictl_ctx));
    if (ictl_ctx[0] != 0x0 || ictl_ctx[1] & ~0x3u) {
        return CC_TRB_ERROR;
    }
    if (ictl_ctx[1] & 0x1) {
        uint32_t islot_ctx[4], slot_ctx[4];
        xhci_dma_read_u32s(xhci, pictx + 32, islot_ctx, sizeof(islot_ctx));
        xhci_dma_read_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
        slot_ctx[1] &= ~0xffffu;
        slot_ctx[1] |= islot_ctx[1] & 0xffff;
        slot_ctx[2] &= ~(0x3ffu << 22);
        slot_ctx[2] |= islot_ctx[2] & (0x3ffu << 22);
        // The interrupter is kept in the slot as well, since ring overrun and underrun events use
        // that copy.
        xhci->slots[slotid - 1].intr = (uint16_t)((islot_ctx[2] >> 22) & 0x3ff);
        xhci_dma_write_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
    }
    if (ictl_ctx[1] & 0x2) {
        uint32_t iep0_ctx[5], ep0_ctx[5];
        xhci_dma_read_u32s(xhci, pictx + 64, iep0_ctx, sizeof(iep0_ctx));
        xhci_dma_read_u32s(xhci, octx + 32, ep0_ctx, sizeof(ep0_ctx));
        // Copies the upper half of the word, the maximum packet size, which a guest learns only
        // after it has read the first bytes of the device descriptor.
        ep0_ctx[1] &= ~0xffff0000u;
        ep0_ctx[1] |= iep0_ctx[1] & 0xffff0000u;
        xhci_dma_write_u32s(xhci, octx + 32, ep0_ctx, sizeof(ep0_ctx));
    }
    return CC_SUCCESS;
}

// Handles Reset Device: the default endpoint and the link to the port stay, the other endpoints go
// and the slot returns to the default state, ready to be addressed again.
TRBCCode xhci_reset_slot(XHCIState *xhci, unsigned int slotid)
{
    uint64_t octx = xhci->slots[slotid - 1].ctx;
    for (unsigned i = 2; i <= 31; i++) {
        if (xhci->slots[slotid - 1].eps[i - 1]) {
            xhci_disable_ep(xhci, slotid, i);
        }
    }
    uint32_t slot_ctx[4];
    xhci_dma_read_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
    slot_ctx[3] &= ~(0x1fu << SLOT_STATE_SHIFT);
    slot_ctx[3] |= SLOT_DEFAULT << SLOT_STATE_SHIFT;
    xhci_dma_write_u32s(xhci, octx, slot_ctx, sizeof(slot_ctx));
    return CC_SUCCESS;
}

// Takes an endpoint from halted to stopped. Any other state is refused, so the guest can use it
// only to recover from an error.
TRBCCode xhci_reset_ep(XHCIState *xhci, unsigned int slotid, unsigned int epid)
{
    if (epid < 1 || epid > 31) {
        return CC_TRB_ERROR;
    }
    XHCIEPContext *epctx = xhci->slots[slotid - 1].eps[epid - 1];
    if (!epctx) {
        return CC_EP_NOT_ENABLED_ERROR;
    }
    if (epctx->state != EP_HALTED) {
        return CC_CONTEXT_STATE_ERROR;
    }
    xhci_ep_nuke_xfers(xhci, slotid, epid, CC_INVALID);
    if (!xhci_slot_dev(xhci, slotid)) {
        return CC_USB_TRANSACTION_ERROR;
    }
    xhci_set_ep_state(xhci, epctx, nullptr, EP_STOPPED);
    // Streams are read again at their next use, so positions that the guest changes in the
    // meantime are picked up.
    xhci_reset_streams(epctx);
    return CC_SUCCESS;
}

// Stops an endpoint in any state. The first running transfer is reported as stopped, so the guest
// learns how far the ring had got.
TRBCCode xhci_stop_ep(XHCIState *xhci, unsigned int slotid, unsigned int epid)
{
    if (epid < 1 || epid > 31) {
        return CC_TRB_ERROR;
    }
    XHCIEPContext *epctx = xhci->slots[slotid - 1].eps[epid - 1];
    if (!epctx) {
        return CC_EP_NOT_ENABLED_ERROR;
    }
    xhci_ep_nuke_xfers(xhci, slotid, epid, CC_STOPPED);
    xhci_set_ep_state(xhci, epctx, nullptr, EP_STOPPED);
    xhci_reset_streams(epctx);
    return CC_SUCCESS;
}

// Moves a stopped endpoint to a new ring position. The state test keeps the position from changing
// under a running transfer.
TRBCCode xhci_set_ep_dequeue(XHCIState *xhci, unsigned int slotid, unsigned int epid, unsigned int streamid,
                             uint64_t pdequeue)
{
    if (epid < 1 || epid > 31) {
        return CC_TRB_ERROR;
    }
    XHCIEPContext *epctx = xhci->slots[slotid - 1].eps[epid - 1];
    if (!epctx) {
        return CC_EP_NOT_ENABLED_ERROR;
    }
    if (epctx->state != EP_STOPPED) {
        return CC_CONTEXT_STATE_ERROR;
    }
    XHCIStreamContext *sctx = nullptr;
    XHCIRing *ring;
    if (epctx->nr_pstreams) {
        uint32_t err;
        sctx = xhci_find_stream(epctx, streamid, &err);
        if (!sctx) {
            return (TRBCCode)err;
        }
        ring = &sctx->ring;
    } else {
        ring = &epctx->ring;
    }
    xhci_ring_init(ring, pdequeue & ~(uint64_t)0xf);
    // Bit 0 of the guest's pointer is the cycle state for the new position and replaces the
    // default of xhci_ring_init.
    ring->ccs = pdequeue & 1;
    xhci_set_ep_state(xhci, epctx, sctx, EP_STOPPED);
    return CC_SUCCESS;
}

// Computes the reply from the two halves of the command parameter. The arithmetic is unsigned and
// wraps at 32 bits, and the rotations depend on that width.
uint32_t xhci_nec_challenge(uint32_t hi, uint32_t lo)
{
    uint32_t val = lo + (hi << 3) + 0x2b3c4d5e;
    val = (val << 11 | val >> 21) ^ 0x5a0f3c96;
    val += hi ^ 0x1d2c3b4a;
    val = (val >> 7 | val << 25) + 0x0c0ffee0;
    return ~val;
}

// Extracts and checks the slot of a command. On failure it stores the error in the event and sets
// the slot to 0, so the completion event does not name an invalid slot.
TRBCCode xhci_get_slot(XHCIState *xhci, XHCIEvent *event, const XHCITRB *trb, unsigned int *slotid)
{
    *slotid = (trb->control >> 24) & 0xff;
    if (*slotid < 1 || *slotid > xhci->numslots) {
        *slotid = 0;
        event->ccode = CC_TRB_ERROR;
        return CC_TRB_ERROR;
    }
    if (!xhci->slots[*slotid - 1].enabled) {
        *slotid = 0;
        event->ccode = CC_SLOT_NOT_ENABLED_ERROR;
        return CC_SLOT_NOT_ENABLED_ERROR;
    }
    return CC_SUCCESS;
}

// Runs commands from the ring until no more are ready and answers each with a completion event on
// interrupter 0. The event carries the address of the command's TRB, by which the guest matches
// the two.
void xhci_process_commands(XHCIState *xhci)
{
    if (!xhci_running(xhci)) {
        return;
    }
    xhci->crcr_low |= CRCR_CRR;
    XHCITRB trb;
    uint64_t addr;
    unsigned int slotid = 0;
    int count = 0;
    uint32_t type;
    while ((type = xhci_ring_fetch(xhci, &xhci->cmd_ring, &trb, &addr))) {
        XHCIEvent event = {ER_COMMAND_COMPLETE, CC_SUCCESS, addr, 0, 0, 0, 0};
        switch (type) {
        case CR_ENABLE_SLOT: {
            // The lowest free slot is used. Its ID is the array index plus 1, because 0 means no
            // slot.
            unsigned i;
            for (i = 0; i < xhci->numslots; i++) {
                if (!xhci->slots[i].enabled) {
                    break;
                }
            }
            if (i >= xhci->numslots) {
                event.ccode = CC_NO_SLOTS_ERROR;
            } else {
                slotid = i + 1;
                XHCISlot *slot = &xhci->slots[i];
                slot->enabled = true;
                slot->uport = nullptr;
                memset(slot->eps, 0, sizeof(slot->eps));
            }
            break;
        }
        case CR_DISABLE_SLOT:
            if (xhci_get_slot(xhci, &event, &trb, &slotid) == CC_SUCCESS) {
                event.ccode = xhci_disable_slot(xhci, slotid);
            }
            break;
        case CR_ADDRESS_DEVICE:
            if (xhci_get_slot(xhci, &event, &trb, &slotid) == CC_SUCCESS) {
                event.ccode = xhci_address_slot(xhci, slotid, trb.parameter, trb.control & TRB_CR_BSR);
            }
            break;
        case CR_CONFIGURE_ENDPOINT:
            if (xhci_get_slot(xhci, &event, &trb, &slotid) == CC_SUCCESS) {
                event.ccode = xhci_configure_slot(xhci, slotid, trb.parameter, trb.control & TRB_CR_DC);
            }
            break;
        case CR_EVALUATE_CONTEXT:
            if (xhci_get_slot(xhci, &event, &trb, &slotid) == CC_SUCCESS) {
                event.ccode = xhci_evaluate_slot(xhci, slotid, trb.parameter);
            }
            break;
        case CR_STOP_ENDPOINT:
            if (xhci_get_slot(xhci, &event, &trb, &slotid) == CC_SUCCESS) {
                event.ccode = xhci_stop_ep(xhci, slotid, (trb.control >> 16) & 0x1f);
            }
            break;
        case CR_RESET_ENDPOINT:
            if (xhci_get_slot(xhci, &event, &trb, &slotid) == CC_SUCCESS) {
                event.ccode = xhci_reset_ep(xhci, slotid, (trb.control >> 16) & 0x1f);
            }
            break;
        case CR_SET_TR_DEQUEUE:
            if (xhci_get_slot(xhci, &event, &trb, &slotid) == CC_SUCCESS) {
                // The stream ID is in the upper half of the status word, and the endpoint ID in
                // bits 16 to 20 of the control word, as for the other endpoint commands.
                event.ccode = xhci_set_ep_dequeue(xhci, slotid, (trb.control >> 16) & 0x1f, trb.status >> 16,
                                                  trb.parameter);
            }
            break;
        case CR_RESET_DEVICE:
            if (xhci_get_slot(xhci, &event, &trb, &slotid) == CC_SUCCESS) {
                event.ccode = xhci_reset_slot(xhci, slotid);
            }
            break;
        case CR_GET_PORT_BANDWIDTH: {
            // Builds a table with a leading byte and then one byte per port, and writes it to the
            // address in the parameter.
            uint8_t bw[XHCI_MAXPORTS + 1];
            bw[0] = 0;
            memset(bw + 1, 80, xhci->numports);
            if (address_space_write(xhci->as, trb.parameter, MEMTXATTRS_UNSPECIFIED, bw, xhci->numports + 1) !=
                MEMTX_OK) {
                yavo_log_mask(LOG_GUEST_ERROR, "%s: DMA memory write failed!\n", "xhci_get_port_bandwidth");
                event.ccode = CC_TRB_ERROR;
            }
            break;
        }
        case CR_NOOP:
            event.ccode = CC_SUCCESS;
            break;
        case CR_VENDOR_NEC_FIRMWARE_REVISION:
            if (xhci->nec_quirks) {
                event.type = 48;
                event.length = 0x3034;
            } else {
                event.ccode = CC_TRB_ERROR;
            }
            break;
        case CR_VENDOR_NEC_CHALLENGE_RESPONSE:
            if (xhci->nec_quirks) {
                uint32_t val = xhci_nec_challenge((uint32_t)(trb.parameter >> 32), (uint32_t)trb.parameter);
                // The 32-bit reply is spread over the event: low half in the length, the next byte
                // in the endpoint field, the top byte in the slot field. 0x12345678 becomes
                // 0x5678, 0x34 and 0x12.
                event.type = 48;
                event.length = val & 0xffff;
                event.epid = (uint8_t)(val >> 16);
                slotid = val >> 24;
            } else {
                event.ccode = CC_TRB_ERROR;
            }
            break;
        default:
            yavo_log_mask(LOG_UNIMP, "xhci: unimplemented command %d\n", type);
            event.ccode = CC_TRB_ERROR;
            break;
        }
        event.slotid = (uint8_t)slotid;
        xhci_event(xhci, &event, 0);
        if (count++ > COMMAND_LIMIT) {
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Registers

void xhci_mfwrap_update(XHCIState *xhci)
{
    // The wrap event is wanted only while the controller runs and the guest has enabled it;
    // otherwise the timer is stopped.
    const uint32_t bits = USBCMD_RS | USBCMD_EWE;
    if ((xhci->usbcmd & bits) == bits) {
        int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
        uint32_t mfindex = (uint32_t)((now - xhci->mfindex_start) / MFINDEX_NS) & 0x3fff;
        // The index has 14 bits, so it wraps at 0x4000. At 0x3ff8 eight microframes are left and
        // the timer fires in one millisecond.
        int64_t left = 0x4000 - mfindex;
        timer_mod_ns(&xhci->mfwrap_timer, now + left * MFINDEX_NS);
    } else {
        timer_del(&xhci->mfwrap_timer);
    }
}

void xhci_mfwrap_timer(void *opaque)
{
    XHCIState *xhci = static_cast<XHCIState *>(opaque);
    XHCIEvent wrap = {ER_MFINDEX_WRAP, CC_SUCCESS, 0, 0, 0, 0, 0};
    xhci_event(xhci, &wrap, 0);
    // The timer fires once per arming, so it is set again for the next wrap.
    xhci_mfwrap_update(xhci);
}

uint64_t xhci_cap_read(void *ptr, hwaddr reg, unsigned size)
{
    XHCIState *xhci = static_cast<XHCIState *>(ptr);
    (void)size;
    // The fixed offsets reported here must agree with the window layout: operational registers at
    // 0x40, doorbells at 0x2000, runtime registers at 0x1000. A driver finds the register blocks
    // through them.
    switch (reg & ~3u) {
    case 0x00:
        return 0x01000040;
    case 0x04:
        // The counts are the ones settled by realize, so the guest never sees more slots,
        // interrupters or ports than there are.
        return xhci->numslots | xhci->numintrs << 8 | xhci->numports << 24;
    case 0x08:
        return 0x0000000f;
    case 0x0c:
        return 0;
    case 0x10:
        return 0x00080001 | xhci->max_pstreams_mask << 12;
    case 0x14:
        return 0x2000;
    case 0x18:
        return 0x1000;
    case 0x20:
        return 0x02000402;
    case 0x24:
        return 0x20425355;
    case 0x28:
        // First port number and port count of the USB 2 group, which follows the USB 3 ports. With
        // four of each this is 0x405, and the USB 3 entry below is 0x401. Both must match the
        // order of the port array.
        return (xhci->numports_3 + 1) | xhci->numports_2 << 8;
    case 0x30:
        return 0x03000002;
    case 0x34:
        return 0x20425355;
    case 0x38:
        return 1 | xhci->numports_3 << 8;
    default:
        return 0;
    }
}

void xhci_cap_write(void *, hwaddr, uint64_t, unsigned)
{
}

uint64_t xhci_port_read(void *ptr, hwaddr reg, unsigned size)
{
    XHCIPort *port = static_cast<XHCIPort *>(ptr);
    (void)size;
    switch (reg) {
    case 0x00:
        return port->portsc;
    case 0x04:
    case 0x08:
        return 0;
    case 0x0c:
        yavo_log_mask(LOG_UNIMP, "%s: read from port register PORTHLPMC\n", "xhci_port_read");
        return 0;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: read from port offset 0x%llx\n", "xhci_port_read",
                      (unsigned long long)reg);
        return 0;
    }
}

void xhci_port_write(void *ptr, hwaddr reg, uint64_t val, unsigned size)
{
    XHCIPort *port = static_cast<XHCIPort *>(ptr);
    switch (reg) {
    case 0x00: {
        // A reset request takes over the whole write; the other bits of the value are ignored.
        // Warm reset wins if both are set.
        if (val & PORTSC_WPR) {
            xhci_port_reset(port, true);
            break;
        }
        if (val & PORTSC_PR) {
            xhci_port_reset(port, false);
            break;
        }
        uint32_t portsc = port->portsc;
        uint32_t notify = 0;
        // Change flags are cleared by writing 1, so a guest that writes back what it read
        // acknowledges exactly the flags it saw.
        portsc &= ~(uint32_t)(val & (PORTSC_CSC | PORTSC_PEC | PORTSC_WRC | PORTSC_OCC | PORTSC_PRC | PORTSC_PLC |
                                     PORTSC_CEC));
        // The link state field counts only together with this strobe bit. Without it the written
        // link state is ignored.
        if (val & PORTSC_LWS) {
            uint32_t old_pls = (port->portsc >> PORTSC_PLS_SHIFT) & PORTSC_PLS_MASK;
            uint32_t new_pls = ((uint32_t)val >> PORTSC_PLS_SHIFT) & PORTSC_PLS_MASK;
            if (new_pls == PLS_U0 && old_pls != PLS_U0) {
                // U0 has the value 0, so clearing the field is enough. The change is announced
                // after the register has been stored.
                portsc &= ~(PORTSC_PLS_MASK << PORTSC_PLS_SHIFT);
                notify = PORTSC_PLC;
            } else if (new_pls == PLS_U3 && old_pls < PLS_U3) {
                portsc &= ~(PORTSC_PLS_MASK << PORTSC_PLS_SHIFT);
                portsc |= PLS_U3 << PORTSC_PLS_SHIFT;
            }
        }
        portsc &= ~(PORTSC_PP | PORTSC_WCE | PORTSC_WDE | PORTSC_WOE);
        portsc |= (uint32_t)val & (PORTSC_PP | PORTSC_WCE | PORTSC_WDE | PORTSC_WOE);
        port->portsc = portsc;
        if (notify) {
            // Has to follow the store above; otherwise the new value would overwrite the change
            // flag that this call sets.
            xhci_port_notify(port, notify);
        }
        break;
    }
    case 0x04:
    case 0x0c:
        yavo_log_mask(LOG_UNIMP, "%s: write 0x%llx (%u bytes) to port register at offset 0x%llx\n",
                      "xhci_port_write", (unsigned long long)val, size, (unsigned long long)reg);
        break;
    case 0x08:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: Write to read-only PORTLI register\n", "xhci_port_write");
        break;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: write 0x%llx (%u bytes) to unknown port register at offset 0x%llx\n",
                      "xhci_port_write", (unsigned long long)val, size, (unsigned long long)reg);
        break;
    }
}

uint64_t xhci_oper_read(void *ptr, hwaddr reg, unsigned)
{
    XHCIState *xhci = static_cast<XHCIState *>(ptr);
    switch (reg) {
    case 0x00:
        return xhci->usbcmd;
    case 0x04:
        return xhci->usbsts;
    case 0x08:
        return 1;
    case 0x14:
        return xhci->dnctrl;
    case 0x18:
        return xhci->crcr_low & ~0xeu;
    case 0x1c:
        return xhci->crcr_high;
    case 0x30:
        return xhci->dcbaap_low;
    case 0x34:
        return xhci->dcbaap_high;
    case 0x38:
        return xhci->config;
    default:
        return 0;
    }
}

void xhci_oper_write(void *ptr, hwaddr reg, uint64_t val64, unsigned)
{
    XHCIState *xhci = static_cast<XHCIState *>(ptr);
    uint32_t val = (uint32_t)val64;
    switch (reg) {
    case 0x00:
        // Reacts to changes of the run bit, not to its value, so writing other bits while running
        // does not restart the microframe counter.
        if ((val & USBCMD_RS) && !(xhci->usbcmd & USBCMD_RS)) {
            xhci->usbsts &= ~USBSTS_HCH;
            xhci->mfindex_start = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
        } else if (!(val & USBCMD_RS) && (xhci->usbcmd & USBCMD_RS)) {
            xhci->usbsts |= USBSTS_HCH;
            xhci->crcr_low &= ~CRCR_CRR;
        }
        if (val & USBCMD_CSS) {
            xhci->usbsts &= ~USBSTS_SRE;
        }
        if (val & USBCMD_CRS) {
            // A restore request is answered with the save/restore error flag, which tells the
            // guest to set the controller up from scratch. A save request clears the flag.
            xhci->usbsts |= USBSTS_SRE;
        }
        // The save and restore bits are not stored, so the guest reads them as finished. The value
        // is stored before the wrap timer update, which reads it.
        xhci->usbcmd = val & 0xc0f;
        xhci_mfwrap_update(xhci);
        if (val & USBCMD_HCRST) {
            // The reset clears USBCMD, and with it the reset bit that the guest waits on.
            xhci_reset(DEVICE(xhci));
        }
        xhci_intr_update(xhci, 0);
        break;
    case 0x04:
        // Only these status bits are cleared by writing 1; a write cannot change the halted bit or
        // the controller error bit.
        xhci->usbsts &= ~(val & (USBSTS_HSE | USBSTS_EINT | USBSTS_PCD | USBSTS_SRE));
        xhci_intr_update(xhci, 0);
        break;
    case 0x14:
        xhci->dnctrl = val & 0xffff;
        break;
    case 0x18:
        // Only stored for now; the write of the high half acts on it. The running flag belongs to
        // the controller, so the guest's value for it is dropped.
        xhci->crcr_low = (val & 0xffffffcfu & ~CRCR_CRR) | (xhci->crcr_low & CRCR_CRR);
        break;
    case 0x1c:
        xhci->crcr_high = val;
        // A stop or abort request while commands are running ends them and reports that the ring
        // has stopped. Otherwise the write sets a new command ring.
        if ((xhci->crcr_low & (CRCR_CA | CRCR_CS)) && (xhci->crcr_low & CRCR_CRR)) {
            XHCIEvent event = {ER_COMMAND_COMPLETE, CC_COMMAND_RING_STOPPED, 0, 0, 0, 0, 0};
            xhci->crcr_low &= ~CRCR_CRR;
            xhci_event(xhci, &event, 0);
        } else {
            xhci_ring_init(&xhci->cmd_ring, addr64(xhci->crcr_low & ~0x3fu, val));
        }
        // The request bits act once, so they are removed as soon as they have been handled.
        xhci->crcr_low &= ~(CRCR_CA | CRCR_CS);
        break;
    case 0x30:
        // The context array is 64-byte aligned; the low six bits are dropped.
        xhci->dcbaap_low = val & 0xffffffc0;
        break;
    case 0x34:
        xhci->dcbaap_high = val;
        break;
    case 0x38:
        xhci->config = val & 0xff;
        break;
    default:
        break;
    }
}

uint64_t xhci_runtime_read(void *ptr, hwaddr reg, unsigned)
{
    XHCIState *xhci = static_cast<XHCIState *>(ptr);
    if (reg < 0x20) {
        if (reg == 0) {
            return mfindex_now(xhci) & 0x3fff;
        }
        return 0;
    }
    // Interrupter registers come in blocks of 0x20 bytes after the first 0x20. Offset 0x58 is
    // register 0x18, ERDP, of interrupter 1.
    int v = (int)((reg - 0x20) / 0x20);
    if (v >= (int)xhci->numintrs) {
        yavo_log_mask(LOG_GUEST_ERROR, "xhci: read from nonexistent interrupter %i\n", v);
        return 0;
    }
    XHCIInterrupter *intr = &xhci->intr[v];
    switch (reg & 0x1f) {
    case 0x00:
        return intr->iman;
    case 0x04:
        return intr->imod;
    case 0x08:
        return intr->erstsz;
    case 0x10:
        return intr->erstba_low;
    case 0x14:
        return intr->erstba_high;
    case 0x18:
        return intr->erdp_low;
    case 0x1c:
        return intr->erdp_high;
    default:
        return 0;
    }
}

void xhci_runtime_write(void *ptr, hwaddr reg, uint64_t val64, unsigned)
{
    XHCIState *xhci = static_cast<XHCIState *>(ptr);
    uint32_t val = (uint32_t)val64;
    if (reg < 0x20) {
        return;
    }
    int v = (int)((reg - 0x20) / 0x20);
    if (v >= (int)xhci->numintrs) {
        yavo_log_mask(LOG_GUEST_ERROR, "xhci: write to nonexistent interrupter %i\n", v);
        return;
    }
    XHCIInterrupter *intr = &xhci->intr[v];
    switch (reg & 0x1f) {
    case 0x00:
        // The pending bit is cleared by writing 1, while the enable bit takes the written value.
        // The update afterwards lowers or raises the line to match.
        if (val & IMAN_IP) {
            intr->iman &= ~IMAN_IP;
        }
        intr->iman &= ~IMAN_IE;
        intr->iman |= val & IMAN_IE;
        xhci_intr_update(xhci, v);
        break;
    case 0x04:
        intr->imod = val;
        break;
    case 0x08:
        intr->erstsz = val & 0xffff;
        break;
    case 0x10:
        intr->erstba_low = xhci->nec_quirks ? val & 0xfffffff0 : val & 0xffffffc0;
        break;
    case 0x14:
        intr->erstba_high = val;
        // The high half completes the table address, so the ring is loaded now. A 64-bit write
        // arrives as low half, then high half, and meets this order.
        xhci_er_reset(xhci, v);
        break;
    case 0x18:
        // Writing 1 to the busy bit clears it; writing 0 leaves it as it was. The rest of the
        // value is the guest's new read position.
        if (val & ERDP_EHB) {
            intr->erdp_low &= ~ERDP_EHB;
        }
        intr->erdp_low = (val & ~ERDP_EHB) | (intr->erdp_low & ERDP_EHB);
        if (val & ERDP_EHB) {
            uint64_t erdp = addr64(intr->erdp_low, intr->erdp_high);
            // The guest has finished its handler but the read position has not reached the write
            // position, so events are left. The busy bit has just been cleared, so this raise is
            // not suppressed.
            if (erdp >= intr->er_start && erdp < intr->er_start + (uint64_t)TRB_SIZE * intr->er_size &&
                (erdp - intr->er_start) / TRB_SIZE != intr->er_ep_idx) {
                xhci_intr_raise(xhci, v);
            }
        }
        break;
    case 0x1c:
        intr->erdp_high = val;
        break;
    default:
        break;
    }
}

uint64_t xhci_doorbell_read(void *, hwaddr, unsigned)
{
    return 0;
}

// A doorbell tells the controller that a ring has new entries. Doorbell 0 belongs to the command
// ring, doorbell n to slot n, and the value picks the endpoint and stream. While halted, doorbells
// are ignored.
void xhci_doorbell_write(void *ptr, hwaddr reg, uint64_t val64, unsigned)
{
    XHCIState *xhci = static_cast<XHCIState *>(ptr);
    uint32_t val = (uint32_t)val64;
    if (!xhci_running(xhci)) {
        return;
    }
    reg >>= 2;
    if (reg == 0) {
        if (val == 0) {
            xhci_process_commands(xhci);
        } else {
            yavo_log_mask(LOG_GUEST_ERROR, "xhci: bad doorbell 0 write: 0x%x\n", val);
        }
        return;
    }
    unsigned epid = val & 0xff;
    unsigned streamid = (val >> 16) & 0xffff;
    // These range tests are what keeps the guest from reaching the asserts in xhci_kick_ep.
    if (reg > xhci->numslots) {
        yavo_log_mask(LOG_GUEST_ERROR, "xhci: bad doorbell %d\n", (int)reg);
    } else if (epid == 0 || epid > 31) {
        yavo_log_mask(LOG_GUEST_ERROR, "xhci: bad doorbell %d write: 0x%x\n", (int)reg, val);
    } else {
        xhci_kick_ep(xhci, (unsigned)reg, epid, streamid);
    }
}

// The window is one region that dispatches by offset: capability,
// operational, port, runtime and doorbell registers. Capability registers
// take any access of 1 to 4 bytes (an aligned 32-bit read); operational
// and runtime registers take 4 or 8 bytes (two 32-bit halves); ports and
// doorbells take 4 bytes.
constexpr hwaddr OFF_OPER = 0x40, OFF_PORTS = 0x440, OFF_RUNTIME = 0x1000, LEN_RUNTIME = 0x20 + 0x20 * XHCI_MAXINTRS,
                 OFF_DOORBELL = 0x2000, LEN_DOORBELL = 0x820;

// Handles one aligned 32-bit register. The port range depends on the number of ports and starts
// where the operational range ends, so the two do not overlap.
uint64_t xhci_read32(XHCIState *xhci, hwaddr addr)
{
    if (addr >= OFF_PORTS && addr < OFF_PORTS + 0x10 * (hwaddr)xhci->numports) {
        hwaddr i = (addr - OFF_PORTS) / 0x10;
        return xhci_port_read(&xhci->ports[i], (addr - OFF_PORTS) % 0x10, 4);
    }
    if (addr >= OFF_OPER && addr < OFF_OPER + 0x400) {
        return xhci_oper_read(xhci, addr - OFF_OPER, 4);
    }
    if (addr >= OFF_RUNTIME && addr < OFF_RUNTIME + LEN_RUNTIME) {
        return xhci_runtime_read(xhci, addr - OFF_RUNTIME, 4);
    }
    return 0;
}

void xhci_write32(XHCIState *xhci, hwaddr addr, uint32_t val)
{
    if (addr >= OFF_PORTS && addr < OFF_PORTS + 0x10 * (hwaddr)xhci->numports) {
        hwaddr i = (addr - OFF_PORTS) / 0x10;
        xhci_port_write(&xhci->ports[i], (addr - OFF_PORTS) % 0x10, val, 4);
    } else if (addr >= OFF_OPER && addr < OFF_OPER + 0x400) {
        xhci_oper_write(xhci, addr - OFF_OPER, val, 4);
    } else if (addr >= OFF_RUNTIME && addr < OFF_RUNTIME + LEN_RUNTIME) {
        xhci_runtime_write(xhci, addr - OFF_RUNTIME, val, 4);
    } else if (addr >= OFF_DOORBELL && addr < OFF_DOORBELL + LEN_DOORBELL) {
        xhci_doorbell_write(xhci, addr - OFF_DOORBELL, val, 4);
    }
}

// Tells where a 64-bit access may be split in two halves. Ports and doorbells are left out; an
// 8-byte read there gives 0 and a write does nothing.
bool eight_byte_ok(XHCIState *xhci, hwaddr addr)
{
    (void)xhci;
    return (addr >= OFF_OPER && addr < OFF_PORTS) || (addr >= OFF_RUNTIME && addr < OFF_RUNTIME + LEN_RUNTIME);
}

uint64_t xhci_mem_read(void *ptr, hwaddr addr, unsigned size)
{
    XHCIState *xhci = static_cast<XHCIState *>(ptr);
    if (addr < OFF_OPER) {
        uint64_t v = xhci_cap_read(xhci, addr & ~3u, 4);
        // Smaller reads are cut out of the 32-bit register. A 2-byte read at offset 2 of
        // 0x01000040 gives 0x0100.
        return size >= 4 ? v : (v >> (8 * (addr & 3))) & ((1ull << (8 * size)) - 1);
    }
    if (size == 4) {
        return xhci_read32(xhci, addr);
    }
    if (size == 8 && eight_byte_ok(xhci, addr)) {
        return xhci_read32(xhci, addr) | xhci_read32(xhci, addr + 4) << 32;
    }
    return 0;
}

void xhci_mem_write(void *ptr, hwaddr addr, uint64_t val, unsigned size)
{
    XHCIState *xhci = static_cast<XHCIState *>(ptr);
    if (addr < OFF_OPER) {
        return;
    }
    if (size == 4) {
        xhci_write32(xhci, addr, (uint32_t)val);
    } else if (size == 8 && eight_byte_ok(xhci, addr)) {
        // The low half must go first: for the command ring and the event ring table, the write of
        // the high half starts the action and uses the stored low half.
        xhci_write32(xhci, addr, (uint32_t)val);
        xhci_write32(xhci, addr + 4, (uint32_t)(val >> 32));
    }
}

const MemoryRegionAccessOps xhci_mem_ops = {
    .read = xhci_mem_read,
    .write = xhci_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 8, false, nullptr},
    .impl = {1, 8, false},
};

// ---------------------------------------------------------------------------
// Bus and port operations

XHCIState *port_xhci(USBPort *uport)
{
    return static_cast<XHCIState *>(uport->opaque);
}

void xhci_attach(USBPort *usbport)
{
    XHCIPort *port = xhci_lookup_port(port_xhci(usbport), usbport);
    if (port) {
        xhci_port_update(port, false);
    }
}

// A device behind a hub went away. The guest still owns the slot and has to release it with a
// command, so it stays enabled although its endpoints are gone.
void xhci_child_detach(USBPort *uport, USBDevice *child)
{
    XHCIState *xhci = port_xhci(uport);
    for (unsigned i = 0; i < xhci->numslots; i++) {
        if (xhci->slots[i].uport == child->port) {
            xhci_disable_slot(xhci, i + 1);
            xhci->slots[i].enabled = true;  // the slot stays, without its port
        }
    }
}

void xhci_detach(USBPort *usbport)
{
    XHCIState *xhci = port_xhci(usbport);
    for (unsigned i = 0; i < xhci->numslots; i++) {
        if (xhci->slots[i].uport == usbport) {
            // Disabling the slot clears the flag, but only the guest's Disable Slot command may
            // free the ID for reuse, so the old value is put back.
            bool enabled = xhci->slots[i].enabled;
            xhci_disable_slot(xhci, i + 1);
            xhci->slots[i].enabled = enabled;
        }
    }
    // Needs the device to be still linked to the connector, because its speed selects the register
    // port. The true argument then makes the port appear empty in spite of it.
    XHCIPort *port = xhci_lookup_port(xhci, usbport);
    if (port) {
        xhci_port_update(port, true);
    }
}

void xhci_wakeup(USBPort *usbport)
{
    XHCIPort *port = xhci_lookup_port(port_xhci(usbport), usbport);
    // Only a suspended port can be woken. The link goes to the resume state, and the guest
    // completes the step to U0 by a port write.
    if (!port || port_pls(port) != PLS_U3) {
        return;
    }
    port_set_pls(port, PLS_RESUME);
    xhci_port_notify(port, PORTSC_PLC);
}

// Called when a packet that was in flight has finished. The packet is embedded in the transfer, so
// its address leads back to the transfer.
void xhci_complete(USBPort *port, USBPacket *packet)
{
    XHCITransfer *xfer = reinterpret_cast<XHCITransfer *>(reinterpret_cast<char *>(packet) -
                                                          offsetof(XHCITransfer, packet));
    (void)port;
    // The packet was taken out of the queue and not run, so the transfer is dropped without an
    // event.
    if (packet->status == USB_RET_REMOVE_FROM_QUEUE) {
        xhci_xfer_cancel(xfer, CC_INVALID);
        xhci_ep_free_xfer(xfer);
        return;
    }
    XHCIEPContext *epctx = xfer->epctx;
    xhci_try_complete_packet(xfer);
    // A finished transfer makes room, so the endpoint goes on with the next TDs.
    xhci_kick_epctx(epctx, xfer->streamid);
    if (xfer->complete) {
        xhci_ep_free_xfer(xfer);
    }
}

// A device has data for an endpoint that answered NAK before. The slot is found by the device
// address, which Address Device made equal to the slot ID.
void xhci_wakeup_endpoint(USBBus *bus, USBEndpoint *ep, unsigned int stream)
{
    XHCIState *xhci = reinterpret_cast<XHCIState *>(reinterpret_cast<char *>(bus) - offsetof(XHCIState, bus));
    unsigned slotid = ep->dev->addr;
    if (slotid == 0 || slotid > xhci->numslots || !xhci->slots[slotid - 1].enabled) {
        return;
    }
    // The reverse of the endpoint ID split: endpoint 2 IN gives 5. The control endpoint has the
    // single ID 1 for both directions.
    unsigned epid = ep->nr == 0 ? 1 : ep->nr * 2u + (ep->pid == USB_TOKEN_IN ? 1 : 0);
    xhci_kick_ep(xhci, slotid, epid, stream);
}

const USBPortOps xhci_uport_ops = {
    .attach = xhci_attach,
    .detach = xhci_detach,
    .child_detach = xhci_child_detach,
    .wakeup = xhci_wakeup,
    .complete = xhci_complete,
};

const USBBusOps xhci_bus_ops = {
    .register_companion = nullptr,
    .wakeup_endpoint = xhci_wakeup_endpoint,
};

// ---------------------------------------------------------------------------
// Realize and the type

void usb_xhci_realize(DeviceState *dev, Error **)
{
    XHCIState *xhci = XHCI(dev);
    if (xhci->numintrs > XHCI_MAXINTRS) {
        xhci->numintrs = XHCI_MAXINTRS;
    }
    // Rounds up to a power of two: 5 becomes 8. Zero passes through this loop unchanged and is
    // raised to 1 below.
    while (xhci->numintrs & (xhci->numintrs - 1)) {
        xhci->numintrs++;
    }
    if (xhci->numintrs < 1) {
        xhci->numintrs = 1;
    }
    if (xhci->numslots > XHCI_MAXSLOTS) {
        xhci->numslots = XHCI_MAXSLOTS;
    }
    if (xhci->numslots < 1) {
        xhci->numslots = 1;
    }
    // Besides limiting the endpoints, the mask is shown to the guest as the largest stream array:
    // 7 allows 2 << 7 = 256 contexts.
    xhci->max_pstreams_mask = (xhci->flags & (1u << XHCI_FLAG_ENABLE_STREAMS)) ? 7 : 0;
    xhci->usbsts = USBSTS_HCH;
    if (xhci->numports_2 > XHCI_MAXPORTS_2) {
        xhci->numports_2 = XHCI_MAXPORTS_2;
    }
    if (xhci->numports_3 > XHCI_MAXPORTS_3) {
        xhci->numports_3 = XHCI_MAXPORTS_3;
    }
    xhci->numports = xhci->numports_2 + xhci->numports_3;
    usb_bus_new(&xhci->bus, sizeof(xhci->bus), &xhci_bus_ops, xhci->hostOpaque ? xhci->hostOpaque : dev);

    // A USB 3 and a USB 2 register port with the same index share one connector, so the larger of
    // the two counts is the number of connectors. With four of each, connector 0 serves ports 1
    // and 5.
    uint32_t n = xhci->numports_2 > xhci->numports_3 ? xhci->numports_2 : xhci->numports_3;
    for (uint32_t j = 0; j < n; j++) {
        int speedmask = 0;
        if (j < xhci->numports_3) {
            XHCIPort *port = &xhci->ports[j];
            port->xhci = xhci;
            port->uport = &xhci->uports[j];
            port->speedmask = USB_SPEED_MASK_SUPER;
            port->portnr = j + 1;
            snprintf(port->name, sizeof(port->name), "usb3 port #%d", (int)j + 1);
            speedmask |= (int)port->speedmask;
        }
        if (j < xhci->numports_2) {
            XHCIPort *port = &xhci->ports[xhci->numports_3 + j];
            port->xhci = xhci;
            port->uport = &xhci->uports[j];
            port->speedmask = USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL | USB_SPEED_MASK_HIGH;
            port->portnr = xhci->numports_3 + j + 1;
            snprintf(port->name, sizeof(port->name), "usb2 port #%d", (int)j + 1);
            speedmask |= (int)port->speedmask;
        }
        // The connector accepts the speeds of both its register ports; the speed of the attached
        // device later decides which of the two shows it.
        usb_register_port(&xhci->bus, &xhci->uports[j], xhci, (int)j, &xhci_uport_ops, speedmask);
    }

    timer_init_ns(&xhci->mfwrap_timer, YAVO_CLOCK_VIRTUAL, xhci_mfwrap_timer, xhci);
    memory_region_init_io(&xhci->mem, OBJECT(dev), &xhci_mem_ops, xhci, "xhci", XHCI_LEN_REGS);
}

void usb_xhci_unrealize(DeviceState *dev)
{
    XHCIState *xhci = XHCI(dev);
    // Removes the endpoints with their timers and transfers before the bus and its devices are
    // released.
    for (unsigned i = 0; i < xhci->numslots; i++) {
        xhci_disable_slot(xhci, i + 1);
    }
    timer_deinit(&xhci->mfwrap_timer);
    usb_bus_release(&xhci->bus);
}

// Rebuilds what the stream leaves out: the context address, port, interrupter and endpoints of
// each addressed slot come from the guest's contexts, which the running controller keeps up to
// date.
int usb_xhci_post_load(void *opaque, int)
{
    XHCIState *xhci = static_cast<XHCIState *>(opaque);
    // The stream holds values the guest could never have set: keep every
    // count and index inside the arrays and rings it names.
    for (unsigned v = 0; v < xhci->numintrs; v++) {
        XHCIInterrupter *intr = &xhci->intr[v];
        // Loading fails on an index outside the ring; xhci_write_event would assert on it. A ring
        // of size 0 must have index 0.
        if (intr->er_size > 4096 || (intr->er_size && intr->er_ep_idx >= intr->er_size) ||
            (!intr->er_size && intr->er_ep_idx)) {
            return -1;
        }
    }
    for (unsigned slotid = 1; slotid <= xhci->numslots; slotid++) {
        XHCISlot *slot = &xhci->slots[slotid - 1];
        if (!slot->addressed) {
            continue;
        }
        slot->ctx = xhci_dcbaa_entry(xhci, slotid);
        uint32_t slot_ctx[4];
        xhci_dma_read_u32s(xhci, slot->ctx, slot_ctx, sizeof(slot_ctx));
        slot->uport = xhci_lookup_uport(xhci, slot_ctx);
        // The device is not there on this side, so the slot is given up and the load goes on with
        // the others.
        if (!slot->uport) {
            slot->enabled = false;
            slot->addressed = false;
            continue;
        }
        slot->intr = (uint16_t)((slot_ctx[2] >> 22) & 0x3ff);
        for (unsigned epid = 1; epid <= 31; epid++) {
            uint64_t pctx = slot->ctx + 32 * epid;
            uint32_t ep_ctx[5];
            xhci_dma_read_u32s(xhci, pctx, ep_ctx, sizeof(ep_ctx));
            uint32_t state = ep_ctx[0] & 7;
            if (state == EP_DISABLED) {
                continue;
            }
            XHCIEPContext *epctx = xhci_alloc_epctx(xhci, slotid, epid);
            slot->eps[epid - 1] = epctx;
            xhci_init_epctx(epctx, pctx, ep_ctx);
            epctx->state = state;
            if (state == EP_RUNNING) {
                // Runs once loading has finished.
                timer_mod_ns(&epctx->kick_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL));
            }
        }
    }
    return 0;
}

// The port counts and the stream flag are read once in realize, so they have to be set before it.
// The PCI function offers the first three again as aliases.
const DeviceProperty xhci_properties[] = {
    DEFINE_PROP_BIT("streams", XHCIState, flags, XHCI_FLAG_ENABLE_STREAMS, true),
    DEFINE_PROP_UINT32("p2", XHCIState, numports_2, 4),
    DEFINE_PROP_UINT32("p3", XHCIState, numports_3, 4),
    DEFINE_PROP_LINK("host", XHCIState, hostOpaque, TYPE_DEVICE, DeviceState *),
};

void xhci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = usb_xhci_realize;
    dc->unrealize = usb_xhci_unrealize;
    device_class_set_legacy_reset(dc, xhci_reset);
    device_class_set_props(dc, xhci_properties);
    // The core has no bus interface of its own; the device that embeds it creates it.
    dc->user_creatable = false;
}

const TypeDescriptor xhci_info = {
    .name = TYPE_XHCI,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(XHCIState),
    .class_init = xhci_class_init,
};

void xhci_register_types(void)
{
    type_register_static(&xhci_info);
}

// Saved state.
const SavedStateField xhci_port_fields[] = {
    vmstate_field("portsc", offsetof(XHCIPort, portsc), 4, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_xhci_port = {
    .name = "xhci-port", .version_id = 1, .minimum_version_id = 1, .fields = xhci_port_fields};

// Two flags are enough per slot; usb_xhci_post_load finds the rest in guest memory.
const SavedStateField xhci_slot_fields[] = {
    vmstate_field("enabled", offsetof(XHCISlot, enabled), 1, &vmstate_info_bool),
    vmstate_field("addressed", offsetof(XHCISlot, addressed), 1, &vmstate_info_bool),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_xhci_slot = {
    .name = "xhci-slot", .version_id = 1, .minimum_version_id = 1, .fields = xhci_slot_fields};

// The entry name is the member name, and the size is fixed at 4 bytes, so the macro fits 32-bit
// members only.
#define INTR_U32(f) vmstate_field(#f, offsetof(XHCIInterrupter, f), 4, &vmstate_info_uint32)
const SavedStateField xhci_intr_fields[] = {
    INTR_U32(iman),
    INTR_U32(imod),
    INTR_U32(erstsz),
    INTR_U32(erstba_low),
    INTR_U32(erstba_high),
    INTR_U32(erdp_low),
    INTR_U32(erdp_high),
    vmstate_field("msix_used", offsetof(XHCIInterrupter, msix_used), 1, &vmstate_info_bool),
    vmstate_field("er_pcs", offsetof(XHCIInterrupter, er_pcs), 1, &vmstate_info_bool),
    vmstate_field("er_start", offsetof(XHCIInterrupter, er_start), 8, &vmstate_info_uint64),
    INTR_U32(er_size),
    INTR_U32(er_ep_idx),
    vmstate_field("er_full_unused", offsetof(XHCIInterrupter, er_full_unused), 1, &vmstate_info_bool),
    vmstate_end_of_fields(),
};
#undef INTR_U32
const SavedStateDescription vmstate_xhci_intr = {
    .name = "xhci-intr", .version_id = 1, .minimum_version_id = 1, .fields = xhci_intr_fields};

const SavedStateField xhci_ring_fields[] = {
    vmstate_field("dequeue", offsetof(XHCIRing, dequeue), 8, &vmstate_info_uint64),
    vmstate_field("ccs", offsetof(XHCIRing, ccs), 1, &vmstate_info_bool),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_xhci_ring = {
    .name = "xhci-ring", .version_id = 1, .minimum_version_id = 1, .fields = xhci_ring_fields};

// Describes an array whose length is read at run time from a 32-bit member at count_offset. The
// counts here are settled by realize, so both sides need the same configuration.
constexpr SavedStateField varray(const char *name, size_t offset, size_t size, size_t count_offset,
                                 const SavedStateDescription *nested)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.count_offset = count_offset;
    f.flags = VMS_NESTED | VMS_VARRAY_UINT32;
    f.nested = nested;
    return f;
}

constexpr SavedStateField nested(const char *name, size_t offset, size_t size, const SavedStateDescription *d)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.flags = VMS_NESTED;
    f.nested = d;
    return f;
}

#define X_U32(f) vmstate_field(#f, offsetof(XHCIState, f), 4, &vmstate_info_uint32)
// The registers, the microframe start and the wrap timer are saved directly, and the command ring
// with its position and cycle state, since no guest context holds that.
const SavedStateField xhci_fields[] = {
    varray("ports", offsetof(XHCIState, ports), sizeof(XHCIPort), offsetof(XHCIState, numports), &vmstate_xhci_port),
    varray("slots", offsetof(XHCIState, slots), sizeof(XHCISlot), offsetof(XHCIState, numslots), &vmstate_xhci_slot),
    varray("intr", offsetof(XHCIState, intr), sizeof(XHCIInterrupter), offsetof(XHCIState, numintrs),
           &vmstate_xhci_intr),
    X_U32(usbcmd),
    X_U32(usbsts),
    X_U32(dnctrl),
    X_U32(crcr_low),
    X_U32(crcr_high),
    X_U32(dcbaap_low),
    X_U32(dcbaap_high),
    X_U32(config),
    vmstate_field("mfindex_start", offsetof(XHCIState, mfindex_start), 8, &vmstate_info_int64),
    vmstate_field("mfwrap_timer", offsetof(XHCIState, mfwrap_timer), sizeof(YAVOTimer), &vmstate_info_timer),
    nested("cmd_ring", offsetof(XHCIState, cmd_ring), sizeof(XHCIRing), &vmstate_xhci_ring),
    vmstate_end_of_fields(),
};
#undef X_U32

}  // namespace

type_init(xhci_register_types)

const SavedStateDescription vmstate_xhci = {
    .name = "xhci-core",
    .version_id = 1,
    .minimum_version_id = 0,
    .post_load = usb_xhci_post_load,
    .fields = xhci_fields,
};

// Returns the controller to its state at power-on, for a device reset as well as for the guest's
// reset bit. The order matters: with the halted bit set first, the port updates record their
// changes without sending events.
void xhci_reset(DeviceState *dev)
{
    XHCIState *xhci = XHCI(dev);
    xhci->usbcmd = 0;
    xhci->usbsts = USBSTS_HCH;
    xhci->dnctrl = 0;
    xhci->crcr_low = 0;
    xhci->crcr_high = 0;
    xhci->dcbaap_low = 0;
    xhci->dcbaap_high = 0;
    xhci->config = 0;
    for (unsigned i = 0; i < xhci->numslots; i++) {
        // The context array pointer is already 0 here, so the endpoints are torn down without a
        // write to guest contexts.
        xhci_disable_slot(xhci, i + 1);
    }
    for (unsigned i = 0; i < xhci->numports; i++) {
        // Devices stay plugged in over a reset, so each port shows its device as newly connected
        // and the guest finds it again.
        xhci_port_update(&xhci->ports[i], false);
    }
    for (unsigned i = 0; i < xhci->numintrs; i++) {
        XHCIInterrupter *intr = &xhci->intr[i];
        intr->iman = 0;
        intr->imod = 0;
        intr->erstsz = 0;
        intr->erstba_low = 0;
        intr->erstba_high = 0;
        intr->erdp_low = 0;
        intr->erdp_high = 0;
        intr->er_ep_idx = 0;
        intr->er_pcs = true;
        intr->ev_buffer_put = 0;
        intr->ev_buffer_get = 0;
    }
    xhci->mfindex_start = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    // The run bit is clear by now, so this call stops the wrap timer.
    xhci_mfwrap_update(xhci);
}
