// The OHCI host controller (USB 1.1, low and full speed) as a PCI function,
// "pci-ohci": a 256-byte register window, up to 15 root-hub ports (its own
// bus, or borrowed from another controller as a companion) and, at every
// 1 ms frame boundary, the periodic list of the HCCA and then the control
// and bulk lists. One packet is in flight at a time.
//
// Guest memory is hostile: at most 32 EDs a list and 34 TDs an ED are
// visited a pass, a late frame timer catches up at most OHCI_MAX_CATCHUP
// frames, and a descriptor the controller cannot read or write, or one it
// cannot make sense of, stops the controller with an unrecoverable error.
#include <glib.h>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/pci/pci.h"
#include "hw/usb/usb.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"

// Register writes, the frame timer and packet completions all drive one OHCIState. Writing the
// operational state to the control register arms the timer; the timer callback walks the enabled
// lists, and the walkers copy descriptors out of guest memory, submit USB packets and write
// results back. Finished TDs are chained on a done queue whose head is handed to the guest at a
// later frame boundary. A packet that the device answers late is remembered by its TD address, and
// the list walk meets that TD again to collect the result. Fatal errors set INTR_UE, which the
// walkers and the frame callback test in order to unwind. Realize has to set up the ports, packet
// and timer before any of this can run.
#define TYPE_PCI_OHCI "pci-ohci"

namespace {

constexpr unsigned OHCI_MAX_PORTS = 15;
constexpr int64_t FRAME_NS = 1000000;
// Integer division makes this 83 ns, used to turn time elapsed in a frame into bit times.
constexpr int64_t BIT_TIME_NS = 1000000000 / 12000000;
constexpr unsigned ED_LINK_LIMIT = 32;
constexpr unsigned TD_LOOP_LIMIT = 34;
constexpr int64_t OHCI_MAX_CATCHUP = 128;
// The most a TD can span: a whole first page and a whole last one. With cbp at offset 0 and be at
// offset 0xfff the length formula gives 0xfff + 0x1001 - 0 = 0x2000, which is 8192.
constexpr uint32_t BUF_SIZE = 8192;

constexpr uint32_t CTL_CBSR = 3, CTL_PLE = 1 << 2, CTL_IE = 1 << 3, CTL_CLE = 1 << 4, CTL_BLE = 1 << 5,
                   CTL_HCFS = 3 << 6, CTL_IR = 1 << 8;
// Values of the CTL_HCFS field in place, bits 6 and 7 of the control register, so they compare
// directly with ctl & CTL_HCFS.
constexpr uint32_t HCFS_RESET = 0x00, HCFS_RESUME = 0x40, HCFS_OPERATIONAL = 0x80, HCFS_SUSPEND = 0xc0;
constexpr uint32_t STATUS_HCR = 1 << 0, STATUS_CLF = 1 << 1, STATUS_BLF = 1 << 2;
constexpr uint32_t INTR_WDH = 1 << 1, INTR_SF = 1 << 2, INTR_RD = 1 << 3, INTR_UE = 1 << 4, INTR_FNO = 1 << 5,
                   INTR_RHSC = 1 << 6, INTR_MIE = 1u << 31;
constexpr uint32_t RHS_LPS = 1 << 0, RHS_DRWE = 1 << 15, RHS_LPSC = 1 << 16, RHS_OCIC = 1 << 17,
                   RHS_CRWE = 1u << 31;
// PORT_WTC covers the change bits 16 to 20, which the guest clears by writing ones. The low bits
// mean something else when written than when read; see ohci_port_set_status.
constexpr uint32_t PORT_CCS = 1 << 0, PORT_PES = 1 << 1, PORT_PSS = 1 << 2, PORT_POCI = 1 << 3,
                   PORT_PRS = 1 << 4, PORT_PPS = 1 << 8, PORT_LSDA = 1 << 9, PORT_CSC = 1 << 16,
                   PORT_PESC = 1 << 17, PORT_PSSC = 1 << 18, PORT_PRSC = 1 << 20, PORT_WTC = 0x001f0000;

// ED and TD bits.
constexpr uint32_t ED_FA = 0x7f, ED_EN_SHIFT = 7, ED_D_SHIFT = 11, ED_K = 1 << 14, ED_F = 1 << 15,
                   ED_MPS_SHIFT = 16;
// Flags in the low bits of the ED head pointer. TDs are 16-byte aligned, so code that wants the
// address masks with ~0xf, and code that moves the head must carry these bits over.
constexpr uint32_t ED_H = 1, ED_C = 2;
constexpr uint32_t TD_R = 1 << 18, TD_DP_SHIFT = 19, TD_DI_SHIFT = 21, TD_T0 = 1 << 24, TD_T1 = 1 << 25,
                   TD_EC_SHIFT = 26, TD_CC_SHIFT = 28;
constexpr uint32_t CC_NOERROR = 0, CC_STALL = 4, CC_DEVICENOTRESPONDING = 5, CC_UNDEXPETEDPID = 7,
                   CC_DATAOVERRUN = 8, CC_DATAUNDERRUN = 9;

struct OHCIPort {
    USBPort port;
    uint32_t ctrl;
};

// Device state. Register fields hold host-order values and most of them are saved; the packet, the
// bus and the ready flags are rebuilt or reset instead.
struct OHCIState {
    PCIDevice dev;
    MemoryRegion mem;
    USBBus bus;
    bool own_bus;
    bool bus_ready;
    // Virtual-clock time at which the current frame began; the next boundary is due FRAME_NS
    // later.
    int64_t sof_time;
    uint32_t ctl, status, intr_status, intr;
    uint32_t hcca;
    uint32_t ctrl_head, ctrl_cur, bulk_head, bulk_cur, per_cur;
    // Guest address of the TD retired last, the head of a chain linked through the third dword of
    // each TD. Zero means the chain is empty.
    uint32_t done;
    // Frame boundaries left before the done queue is handed over. 7 means no hand-over is
    // scheduled, 0 means it is due at the next boundary that finds INTR_WDH clear.
    int32_t done_count;
    uint16_t fsmps;
    uint8_t fit;
    uint16_t fi;
    uint8_t frt;
    uint16_t frame_number;
    uint16_t padding;
    uint32_t pstart, lst;
    uint32_t rhdesc_a, rhdesc_b, rhstatus;
    OHCIPort rhport[OHCI_MAX_PORTS];
    uint32_t hstatus, hmask, hreset, htest;
    // The control register as the previous frame boundary saw it, kept to notice a control or bulk
    // list being switched off.
    uint32_t old_ctl;
    // Data of the general TD in flight. It has to stay untouched until the completion is
    // collected, because a late IN answer is copied to the guest from here.
    uint8_t usb_buf[BUF_SIZE];
    // Guest address of the TD whose packet is in flight, or 0 for none. async_complete tells
    // whether the device has answered it yet.
    uint32_t async_td;
    bool async_complete;
    USBPacket usb_packet;
    YAVOTimer eof_timer;
    // Set between timer_init_ns and timer_deinit, so that stop and save code can run when the
    // timer does not exist.
    bool timer_ready;
    char *masterbus;
    uint32_t num_ports;
    uint32_t firstport;
};

OHCIState *OHCI(const void *obj)
{
    return OBJECT_CHECK(OHCIState, obj, TYPE_PCI_OHCI);
}

// ---------------------------------------------------------------------------
// Interrupts, timer, death

void ohci_intr_update(OHCIState *s)
{
    bool level = (s->intr & INTR_MIE) && (s->intr_status & s->intr);
    pci_set_irq(&s->dev, level);
}

void ohci_set_interrupt(OHCIState *s, uint32_t bits)
{
    s->intr_status |= bits;
    ohci_intr_update(s);
}

void ohci_eof_timer(OHCIState *s)
{
    timer_mod_ns(&s->eof_timer, s->sof_time + FRAME_NS);
}

void ohci_bus_stop(OHCIState *s)
{
    if (s->timer_ready) {
        timer_del(&s->eof_timer);
    }
}

// INTR_UE doubles as the internal stop flag: ohci_service_ed_list and ohci_frame_boundary return
// when they see it. With the timer deleted no further frame runs until the guest makes the
// controller operational again. Callers still have to return by themselves.
void ohci_die(OHCIState *s)
{
    ohci_set_interrupt(s, INTR_UE);
    ohci_bus_stop(s);
    pci_set_word(s->dev.config + PCI_STATUS, 0x8000);  // detected parity error
}

// ---------------------------------------------------------------------------
// Guest memory

GuestAddressSpace *ohci_as(OHCIState *s)
{
    return pci_get_address_space(&s->dev);
}

// Reads n little-endian dwords and converts them in place to host order. On failure the contents
// of buf must not be used.
bool get_dwords(OHCIState *s, uint32_t addr, uint32_t *buf, unsigned n)
{
    if (address_space_read(ohci_as(s), addr, MEMTXATTRS_UNSPECIFIED, buf, n * 4u) != MEMTX_OK) {
        return false;
    }
    for (unsigned i = 0; i < n; i++) {
        buf[i] = GUINT32_FROM_LE(buf[i]);
    }
    return true;
}

bool put_dwords(OHCIState *s, uint32_t addr, const uint32_t *buf, unsigned n)
{
    // Converted in a copy, so the caller's descriptor stays in host order and can be used after
    // the write. Eight dwords is an isochronous TD, the largest descriptor written.
    uint32_t tmp[8];
    assert(n <= 8);
    for (unsigned i = 0; i < n; i++) {
        tmp[i] = GUINT32_TO_LE(buf[i]);
    }
    return address_space_write(ohci_as(s), addr, MEMTXATTRS_UNSPECIFIED, tmp, n * 4u) == MEMTX_OK;
}

bool dma_rw(OHCIState *s, uint32_t addr, uint8_t *buf, uint32_t len, bool write)
{
    if (write) {
        return address_space_write(ohci_as(s), addr, MEMTXATTRS_UNSPECIFIED, buf, len) == MEMTX_OK;
    }
    return address_space_read(ohci_as(s), addr, MEMTXATTRS_UNSPECIFIED, buf, len) == MEMTX_OK;
}

// Moves LEN bytes between BUF and the TD buffer at CBP, continuing on the
// page of BE when the first page ends.
bool ohci_copy_td(OHCIState *s, uint32_t cbp, uint32_t be, uint8_t *buf, uint32_t len, bool write)
{
    // Bytes left on the first page. For cbp 0x1ff0 and 32 bytes, 16 go to 0x1ff0 and the other 16
    // start at the page of be. The two pages need not be adjacent in guest memory.
    uint32_t n = 0x1000 - (cbp & 0xfff);
    if (n > len) {
        n = len;
    }
    if (!dma_rw(s, cbp, buf, n, write)) {
        return false;
    }
    if (n == len) {
        return true;
    }
    return dma_rw(s, be & ~0xfffu, buf + n, len - n, write);
}

// ---------------------------------------------------------------------------
// Endpoints

void ohci_cancel_async(OHCIState *s)
{
    if (s->async_td && usb_packet_is_inflight(&s->usb_packet)) {
        usb_cancel_packet(&s->usb_packet);
    }
    s->async_td = 0;
    s->async_complete = false;
}

// Cancels our own packet first, then tells every endpoint of each attached device that its queue
// has stopped.
void ohci_stop_endpoints(OHCIState *s)
{
    ohci_cancel_async(s);
    for (unsigned i = 0; i < s->num_ports; i++) {
        USBDevice *dev = s->rhport[i].port.dev;
        if (dev && dev->attached) {
            usb_device_ep_stopped(dev, &dev->ep_ctl);
            for (int j = 0; j < USB_MAX_ENDPOINTS; j++) {
                usb_device_ep_stopped(dev, &dev->ep_in[j]);
                usb_device_ep_stopped(dev, &dev->ep_out[j]);
            }
        }
    }
}

USBDevice *ohci_find_device(OHCIState *s, uint8_t addr)
{
    for (unsigned i = 0; i < s->num_ports; i++) {
        // A port that is not enabled carries no traffic, so a device behind it is not found even
        // if its address matches.
        if (!(s->rhport[i].ctrl & PORT_PES)) {
            continue;
        }
        USBDevice *dev = usb_find_device(&s->rhport[i].port, addr);
        if (dev) {
            return dev;
        }
    }
    return nullptr;
}

// Takes a TD off its ED and pushes it on the done queue. With done at 0x100, retiring the TD at
// 0x200 stores 0x100 as its link and makes done 0x200. The ED head moves to the old link but keeps
// its low flag bits. Only the local copies of ed and td change, so the caller must write both
// back.
void ohci_retire(OHCIState *s, uint32_t *ed, uint32_t *td, uint32_t addr)
{
    ed[2] = (ed[2] & 0xf) | (td[2] & ~0xfu);
    td[2] = s->done;
    s->done = addr;
    // The smallest interrupt delay in the queue wins. A delay of 7 never lowers the count, so such
    // a TD waits for another one to trigger the hand-over.
    int32_t di = (int32_t)((td[0] >> TD_DI_SHIFT) & 7);
    if (di < s->done_count) {
        s->done_count = di;
    }
}

// One general TD; true: stop servicing this ED.
bool ohci_service_td(OHCIState *s, uint32_t *ed)
{
    uint32_t addr = ed[2] & ~0xfu;
    if (addr == 0) {
        ohci_die(s);
        return true;
    }
    bool completion = addr == s->async_td;
    // The device still holds this packet, so the ED has to wait; submitting again would send the
    // data twice.
    if (completion && !s->async_complete) {
        return true;
    }
    uint32_t td[4];
    if (!get_dwords(s, addr, td, 4)) {
        ohci_die(s);
        return true;
    }
    uint32_t dir = (ed[0] >> ED_D_SHIFT) & 3;
    // An ED direction of 1 or 2 overrides the TD; 0 and 3 leave the choice to the TD's own field.
    if (dir != 1 && dir != 2) {
        dir = (td[0] >> TD_DP_SHIFT) & 3;
    }
    int pid;
    switch (dir) {
    case 0:
        pid = USB_TOKEN_SETUP;
        break;
    case 1:
        pid = USB_TOKEN_OUT;
        break;
    case 2:
        pid = USB_TOKEN_IN;
        break;
    default:
        return true;
    }
    unsigned en = (ed[0] >> ED_EN_SHIFT) & 0xf;
    if (pid == USB_TOKEN_SETUP && en != 0) {
        yavo_log_mask(LOG_GUEST_ERROR, "ohci: SETUP to endpoint %u\n", en);
        ohci_die(s);
        return true;
    }
    uint32_t cbp = td[1], be = td[3];
    uint32_t len = 0;
    if (cbp && be) {
        if ((cbp & ~0xfffu) != (be & ~0xfffu)) {
            // The buffer runs to the end of the page of cbp and goes on at the start of the page
            // of be. For cbp 0x1ff0 and be 0x500f this is 0x00f + 0x1001 - 0xff0 = 0x20, or 16
            // bytes on each page.
            len = (be & 0xfff) + 0x1001 - (cbp & 0xfff);
        } else {
            // On one page, cbp equal to be + 1 is accepted and gives a length of 0. The
            // subtraction cannot wrap, as cbp is not zero here.
            if (cbp - 1 > be) {  // also catches cbp > be + 1
                ohci_die(s);
                return true;
            }
            len = be - cbp + 1;
        }
        if (len > BUF_SIZE) {
            len = BUF_SIZE;
        }
    }
    uint32_t pktlen = len;
    // SETUP and OUT send at most one maximum-size packet a call, so a longer TD needs several
    // passes. IN asks for the whole buffer at once. A maximum of 0 would never make progress, so
    // it is treated as a broken descriptor.
    if (len && pid != USB_TOKEN_IN) {
        uint32_t mps = (ed[0] >> ED_MPS_SHIFT) & 0x7ff;
        if (mps == 0) {
            ohci_die(s);
            return true;
        }
        if (pktlen > mps) {
            pktlen = mps;
        }
        if (!completion && !ohci_copy_td(s, cbp, be, s->usb_buf, pktlen, false)) {
            ohci_die(s);
        }
    }

    int ret;
    if (completion) {
        s->async_td = 0;
        s->async_complete = false;
    } else {
        USBDevice *dev = ohci_find_device(s, (uint8_t)(ed[0] & ED_FA));
        // Another TD owns the single packet and usb_buf, or no enabled port has the device. The TD
        // stays at the head of its ED and is tried again in a later pass.
        if (!dev || s->async_td) {
            return true;
        }
        USBEndpoint *ep = usb_ep_get(dev, pid, (int)en);
        // A delay of 0 means the guest wants to hear about this TD at once, which is passed on to
        // the packet.
        bool int_req = ((td[0] >> TD_DI_SHIFT) & 7) == 0;
        usb_packet_setup(&s->usb_packet, pid, ep, 0, addr, !(td[0] & TD_R), int_req);
        usb_packet_addbuf(&s->usb_packet, s->usb_buf, pktlen);
        usb_handle_packet(dev, &s->usb_packet);
        if (s->usb_packet.status == USB_RET_ASYNC) {
            // Marked in flight before the queue runs: a completion from
            // inside the flush finds it.
            s->async_td = addr;
            usb_device_flush_ep_queue(dev, ep);
            return true;
        }
    }
    // From here ret is a byte count when it is not negative and a USB_RET code otherwise.
    ret = s->usb_packet.status == USB_RET_SUCCESS ? s->usb_packet.actual_length : s->usb_packet.status;
    if (pid == USB_TOKEN_IN) {
        if (ret > (int)pktlen) {
            ret = (int)pktlen;
        }
        if (ret > 0 && !ohci_copy_td(s, cbp, be, s->usb_buf, (uint32_t)ret, true)) {
            ohci_die(s);
        }
    } else if (ret >= 0) {
        // An accepted SETUP or OUT counts as fully sent, whatever length the device reported.
        ret = (int)pktlen;
    }

    bool retire = true;
    // Success is a full transfer, a short IN that the TD allows with TD_R, or one packet of a
    // longer OUT. A short IN without TD_R goes to the error branch as an underrun.
    if (ret >= 0 && ((uint32_t)ret == len || (pid == USB_TOKEN_IN && (td[0] & TD_R)) || (uint32_t)ret == pktlen)) {
        if ((uint32_t)ret == len) {
            cbp = 0;
        } else {
            // Where the untransferred part begins. With cbp 0x1fe0, be 0x50ff and 64 bytes moved,
            // the offset 0xfe0 + 0x40 passes 0xfff, so the next address is 0x5000 | 0x020 =
            // 0x5020.
            uint32_t next = cbp + (uint32_t)ret;
            if ((cbp & 0xfff) + (uint32_t)ret > 0xfff) {
                next = (be & ~0xfffu) | ((cbp + (uint32_t)ret) & 0xfff);
            }
            cbp = next;
        }
        td[1] = cbp;
        // TD_T1 says that the toggle now comes from the TD rather than from the ED; TD_T0 is
        // flipped for the next packet.
        td[0] |= TD_T1;
        td[0] ^= TD_T0;
        td[0] &= ~(0xfu << TD_CC_SHIFT | 3u << TD_EC_SHIFT);
        if (pid != USB_TOKEN_IN && (uint32_t)ret != len) {
            retire = false;  // the rest goes in a later pass
        } else {
            // The toggle is handed to the ED when the TD retires, so that the next TD can carry on
            // from it.
            ed[2] = (ed[2] & ~ED_C) | ((td[0] & TD_T0) ? ED_C : 0);
        }
    } else {
        uint32_t cc;
        if (ret >= 0) {
            cc = CC_DATAUNDERRUN;
        } else {
            switch (ret) {
            case USB_RET_IOERROR:
            case USB_RET_NODEV:
                cc = CC_DEVICENOTRESPONDING;
                break;
            // NAK means "not now": nothing is written back and the unchanged TD is sent again in a
            // later pass.
            case USB_RET_NAK:
                return true;
            case USB_RET_STALL:
                cc = CC_STALL;
                break;
            case USB_RET_BABBLE:
                cc = CC_DATAOVERRUN;
                break;
            default:
                cc = CC_UNDEXPETEDPID;
                td[0] = (td[0] & ~(3u << TD_EC_SHIFT)) | 3u << TD_EC_SHIFT;
                break;
            }
            // A device error is reported at the next boundary, however long a delay the queued TDs
            // asked for.
            s->done_count = 0;
        }
        td[0] = (td[0] & ~(0xfu << TD_CC_SHIFT)) | cc << TD_CC_SHIFT;
        // Halts the ED, so the list walk passes over it until the guest clears the bit.
        // ohci_retire keeps the flag while it moves the head on.
        ed[2] |= ED_H;
    }
    if (retire) {
        ohci_retire(s, ed, td, addr);
    }
    if (!put_dwords(s, addr, td, 4)) {
        ohci_die(s);
        return true;
    }
    // A TD only partly moved waits for the next pass.
    return !retire || ((td[0] >> TD_CC_SHIFT) & 0xf) != CC_NOERROR;
}

// One isochronous TD; true: stop servicing this ED.
bool ohci_service_iso_td(OHCIState *s, uint32_t *ed)
{
    uint32_t addr = ed[2] & ~0xfu;
    uint32_t td[8];
    if (addr == 0 || !get_dwords(s, addr, td, 8)) {
        ohci_die(s);
        return true;
    }
    // Two 16-bit words share a dword, the even one in the low half: word 3 is the high half of
    // td[5].
    auto offset_word = [&](int i) { return (uint16_t)(td[4 + i / 2] >> (16 * (i & 1))); };
    uint16_t sf = (uint16_t)(td[0] & 0xffff);
    int fc = (int)((td[0] >> 24) & 7);
    // Frames since the start frame, as a signed 16-bit difference so that it survives the wrap:
    // frame 0x0002 against a start of 0xfffe gives 4. Negative means the TD is not due yet.
    int rel = (int16_t)(uint16_t)(s->frame_number - sf);
    if (rel < 0) {
        return true;
    }
    // All frames of this TD have passed. It is retired with an overrun code and the walk goes on
    // to the next TD. One that already carries the code stops the walk, so a ring of late TDs is
    // not retired over and over.
    if (rel > fc) {
        if (((td[0] >> TD_CC_SHIFT) & 0xf) == CC_DATAOVERRUN) {
            return true;
        }
        td[0] = (td[0] & ~(0xfu << TD_CC_SHIFT)) | CC_DATAOVERRUN << TD_CC_SHIFT;
        ohci_retire(s, ed, td, addr);
        if (!put_dwords(s, addr, td, 8)) {
            ohci_die(s);
            return true;
        }
        return false;
    }
    int pid;
    switch ((ed[0] >> ED_D_SHIFT) & 3) {
    case 1:
        pid = USB_TOKEN_OUT;
        break;
    case 2:
        pid = USB_TOKEN_IN;
        break;
    case 0:
        pid = USB_TOKEN_SETUP;
        break;
    default:
        return true;
    }
    unsigned en = (ed[0] >> ED_EN_SHIFT) & 0xf;
    if (pid == USB_TOKEN_SETUP && en != 0) {
        ohci_die(s);  // no pipe for it, as for general TDs
        return true;
    }
    uint32_t bp0 = td[1] & ~0xfffu, be = td[3];
    if (!td[1] || !be) {
        return true;
    }
    uint16_t w_start = offset_word(rel);
    uint16_t w_next = rel < fc ? offset_word(rel + 1) : 0;
    // The words must have one of their top three bits set. A frame answered without error has them
    // clear, so it is not sent a second time.
    if (!((w_start >> 12) & 0xe) || (rel < fc && !((w_next >> 12) & 0xe))) {
        return true;
    }
    if (rel < fc && w_start > w_next) {
        return true;
    }
    // Bit 12 of a word picks the page and the low 12 bits are the offset. With bp0 0x3000 and be
    // 0x50ff, 0xe010 means 0x3010 and 0xf010 means 0x5010.
    auto addr_of = [&](uint16_t w) { return ((w & 0x1000) ? (be & ~0xfffu) : bp0) | (w & 0xfff); };
    uint32_t start_addr = addr_of(w_start);
    // A frame's data ends one byte before the next frame's begins; the last frame ends at be.
    // Words 0xe010 and 0xe0d0 on page 0x3000 give 0x3010 to 0x30cf, or 192 bytes.
    uint32_t end_addr = rel < fc ? addr_of((uint16_t)(w_next - 1)) : be;
    if (start_addr > end_addr) {
        return true;
    }
    uint32_t len = (start_addr & ~0xfffu) == (end_addr & ~0xfffu) ? end_addr - start_addr + 1
                                                                   : (end_addr & 0xfff) + 0x1001 - (start_addr & 0xfff);
    if (len > BUF_SIZE) {
        len = BUF_SIZE;
    }
    // Separate from usb_buf, which may belong to a general TD in flight. Nothing refers to it
    // after this call, since an asynchronous packet is cancelled below.
    static uint8_t buf[BUF_SIZE];
    if (pid != USB_TOKEN_IN && len && !ohci_copy_td(s, start_addr, end_addr, buf, len, false)) {
        ohci_die(s);
        return true;
    }
    USBDevice *dev = ohci_find_device(s, (uint8_t)(ed[0] & ED_FA));
    if (!dev) {
        return true;
    }
    USBEndpoint *ep = usb_ep_get(dev, pid, (int)en);
    USBPacket pkt;
    usb_packet_init(&pkt);
    // The guest can only be told when the whole TD is done, so just the last frame may ask for a
    // prompt interrupt.
    bool int_req = rel == fc && ((td[0] >> TD_DI_SHIFT) & 7) == 0;
    usb_packet_setup(&pkt, pid, ep, 0, addr, false, int_req);
    usb_packet_addbuf(&pkt, buf, len);
    usb_handle_packet(dev, &pkt);
    int ret;
    if (pkt.status == USB_RET_ASYNC) {
        // No path for a late isochronous answer: the device does not respond.
        usb_cancel_packet(&pkt);
        ret = USB_RET_NODEV;
    } else {
        ret = pkt.status == USB_RET_SUCCESS ? pkt.actual_length : pkt.status;
    }
    usb_packet_cleanup(&pkt);

    uint16_t w = offset_word(rel);
    uint32_t cc;
    uint16_t size = w & 0xfff;
    if (pid == USB_TOKEN_IN && ret >= 0 && (uint32_t)ret <= len) {
        if (ret > 0 && !ohci_copy_td(s, start_addr, end_addr, buf, (uint32_t)ret, true)) {
            ohci_die(s);
            return true;
        }
        cc = CC_NOERROR;
        size = (uint16_t)ret;
    } else if (pid != USB_TOKEN_IN && ret >= 0 && (uint32_t)ret == len) {
        cc = CC_NOERROR;
        size = 0;
    } else if (ret >= 0 && (uint32_t)ret > len) {
        cc = CC_DATAOVERRUN;
        size = (uint16_t)len;
    } else if (ret >= 0) {
        cc = CC_DATAUNDERRUN;
    } else if (ret == USB_RET_IOERROR || ret == USB_RET_NODEV) {
        cc = CC_DEVICENOTRESPONDING;
        size = 0;
    } else if (ret == USB_RET_NAK || ret == USB_RET_STALL) {
        cc = CC_STALL;
        size = 0;
    } else {
        cc = CC_UNDEXPETEDPID;
    }
    unsigned shift = 16 * (rel & 1);
    // Replaces one half of the dword with the code in bits 12 to 15 and the size below. An
    // error-free IN of 192 bytes in frame 3 puts 0x00c0 in the high half of td[5].
    td[4 + rel / 2] = (td[4 + rel / 2] & ~(0xffffu << shift)) | (cc << 12 | (size & 0xfffu)) << shift;
    // Earlier frames leave the TD at the head of the ED with just its word updated, ready for the
    // next frame.
    if (rel == fc) {
        td[0] &= ~(0xfu << TD_CC_SHIFT);
        ohci_retire(s, ed, td, addr);
    }
    if (!put_dwords(s, addr, td, 8)) {
        ohci_die(s);
    }
    return true;
}

// Services the ED list at HEAD; true when an ED had pending TDs.
bool ohci_service_ed_list(OHCIState *s, uint32_t head)
{
    bool active = false;
    unsigned link_cnt = 0;
    // A ring of EDs ends quietly at the limit, unlike a ring of TDs, which stops the controller.
    for (uint32_t cur = head; cur && link_cnt < ED_LINK_LIMIT; link_cnt++) {
        uint32_t ed[4];
        if (!get_dwords(s, cur, ed, 4)) {
            ohci_die(s);
            return false;
        }
        uint32_t next_ed = ed[3] & ~0xfu;
        if ((ed[0] & ED_K) || (ed[2] & ED_H)) {
            // The guest has paused or halted the endpoint whose packet is in flight. The packet is
            // cancelled here, otherwise it would block the other endpoints and could still deliver
            // data to a TD that the guest may reuse.
            if (s->async_td && s->async_td == (ed[2] & ~0xfu)) {
                USBEndpoint *ep = s->usb_packet.ep;
                ohci_cancel_async(s);
                if (ep && ep->dev) {
                    usb_device_ep_stopped(ep->dev, ep);
                }
            }
            cur = next_ed;
            continue;
        }
        unsigned tds = 0;
        // The queue is empty when the head reaches the tail pointer in ed[1]. An ED with a TD that
        // merely has to wait still counts as active, which keeps its list scheduled.
        while ((ed[2] & ~0xfu) != ed[1]) {
            active = true;
            bool stop = (ed[0] & ED_F) ? ohci_service_iso_td(s, ed) : ohci_service_td(s, ed);
            if (s->intr_status & INTR_UE) {
                return false;
            }
            if (stop) {
                break;
            }
            if (++tds > TD_LOOP_LIMIT - 1) {
                yavo_log_mask(LOG_GUEST_ERROR, "ohci: Too many endpoint descriptors in loop\n");
                ohci_die(s);
                return false;
            }
        }
        // Only the head dword goes back. The guest may move the tail while we work, and writing
        // the whole ED would undo that.
        if (!put_dwords(s, cur + 8, &ed[2], 1)) {
            ohci_die(s);
            return false;
        }
        cur = next_ed;
    }
    return active;
}

// The filled flags record that the guest has queued work. A flag is dropped when a full walk finds
// no pending TD, and then the list is skipped until the guest sets it again. Runs at frame
// boundaries and directly from a packet completion.
void ohci_process_lists(OHCIState *s)
{
    if ((s->ctl & CTL_CLE) && (s->status & STATUS_CLF)) {
        if (!ohci_service_ed_list(s, s->ctrl_head)) {
            s->ctrl_cur = 0;
            s->status &= ~STATUS_CLF;
        }
    }
    if ((s->ctl & CTL_BLE) && (s->status & STATUS_BLF)) {
        if (!ohci_service_ed_list(s, s->bulk_head)) {
            s->bulk_cur = 0;
            s->status &= ~STATUS_BLF;
        }
    }
}

// ---------------------------------------------------------------------------
// Frames

void ohci_frame_boundary(void *opaque)
{
    OHCIState *s = static_cast<OHCIState *>(opaque);
    // 32 periodic list heads, then the frame number in dword 32 and the done head in dword 33.
    uint32_t hcca[34];
    if (!get_dwords(s, s->hcca, hcca, 34)) {
        ohci_die(s);
        return;
    }
    if (s->ctl & CTL_PLE) {
        // The low five bits of the frame number pick the head, so an ED linked from one slot is
        // visited every 32 ms and one linked from all slots every 1 ms.
        ohci_service_ed_list(s, hcca[s->frame_number & 0x1f]);
    }
    // A list was switched off since the last boundary. Its packet must not stay in flight, as the
    // guest may now change the descriptors.
    if ((s->old_ctl & ~s->ctl) & (CTL_BLE | CTL_CLE)) {
        ohci_stop_endpoints(s);
    }
    s->old_ctl = s->ctl;
    ohci_process_lists(s);
    if (s->intr_status & INTR_UE) {
        return;
    }
    s->frt = s->fit;
    s->frame_number = (uint16_t)(s->frame_number + 1);
    // The overflow interrupt marks each change of bit 15: 0x7fff to 0x8000, and 0xffff to 0.
    if (s->frame_number == 0x8000 || s->frame_number == 0) {
        ohci_set_interrupt(s, INTR_FNO);
    }
    hcca[32] = s->frame_number;
    // A set INTR_WDH means the guest has not yet taken the previous done head, so the queue keeps
    // growing until it has. Bit 0 of the stored address is free because of the alignment, and
    // tells the guest that other enabled interrupts are pending too.
    if (s->done_count == 0 && !(s->intr_status & INTR_WDH)) {
        hcca[33] = s->done | ((s->intr & s->intr_status) ? 1 : 0);
        s->done = 0;
        s->done_count = 7;
        ohci_set_interrupt(s, INTR_WDH);
    }
    // A TD with delay 2 is counted to 1 at this boundary and to 0 at the next, and is handed over
    // at the one after.
    if (s->done_count != 7 && s->done_count != 0) {
        s->done_count--;
    }
    s->sof_time += FRAME_NS;
    // A timer far behind drops frames rather than running each one.
    int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    if (now - s->sof_time > OHCI_MAX_CATCHUP * FRAME_NS) {
        // Leaves exactly the allowed backlog. A timer 200 ms late skips 72 frames, in time and in
        // frame number, and the remaining 128 run back to back.
        int64_t skipped = (now - s->sof_time) / FRAME_NS - OHCI_MAX_CATCHUP;
        s->sof_time += skipped * FRAME_NS;
        s->frame_number = (uint16_t)(s->frame_number + skipped);
    }
    ohci_eof_timer(s);
    ohci_set_interrupt(s, INTR_SF);
    // Writes dwords 32 and 33 at offset 0x80. When no hand-over took place, the done head goes
    // back as it was read.
    if (!put_dwords(s, s->hcca + 0x80, &hcca[32], 2)) {
        ohci_die(s);
    }
}

// ---------------------------------------------------------------------------
// Reset

void ohci_port_power(OHCIState *s, unsigned i, bool on)
{
    if (on) {
        s->rhport[i].ctrl |= PORT_PPS;
    } else {
        s->rhport[i].ctrl &= ~(PORT_PPS | PORT_CCS | PORT_PES | PORT_PSS | PORT_PRS);
    }
}

void ohci_roothub_reset(OHCIState *s)
{
    ohci_bus_stop(s);
    // The low bits tell the guest how many ports there are: 3 ports give 0x203.
    s->rhdesc_a = 0x200 | s->num_ports;
    s->rhdesc_b = 0;
    s->rhstatus = 0;
    for (unsigned i = 0; i < s->num_ports; i++) {
        OHCIPort *port = &s->rhport[i];
        // Cleared before usb_port_reset, so that status bits set by the port callbacks during the
        // reset are kept.
        port->ctrl = 0;
        if (port->port.dev && port->port.dev->attached) {
            usb_port_reset(&port->port);
        }
    }
    ohci_stop_endpoints(s);
}

void ohci_soft_reset(OHCIState *s)
{
    ohci_bus_stop(s);
    // The interrupt routing bit survives a soft reset and the controller ends up suspended. The
    // root hub ports are left alone; ohci_hard_reset deals with those.
    s->ctl = (s->ctl & CTL_IR) | HCFS_SUSPEND;
    s->old_ctl = 0;
    s->status = 0;
    s->intr_status = 0;
    s->intr = INTR_MIE;
    s->hcca = 0;
    s->ctrl_head = s->ctrl_cur = 0;
    s->bulk_head = s->bulk_cur = 0;
    s->per_cur = 0;
    s->done = 0;
    s->done_count = 7;
    s->fsmps = 0x2778;
    s->fi = 0x2edf;
    s->fit = 0;
    s->frt = 0;
    s->frame_number = 0;
    s->pstart = 0;
    s->lst = 0x628;
    // With intr_status cleared this lowers the interrupt line.
    ohci_intr_update(s);
}

void ohci_hard_reset(OHCIState *s)
{
    ohci_soft_reset(s);
    // Must follow the soft reset, which leaves the suspend state behind. Zero is HCFS_RESET with
    // all lists disabled.
    s->ctl = 0;
    ohci_roothub_reset(s);
}

// ---------------------------------------------------------------------------
// Registers

uint32_t ohci_get_frame_remaining(OHCIState *s)
{
    if ((s->ctl & CTL_HCFS) != HCFS_OPERATIONAL) {
        // No frame is running, so the counter reads 0 and just the toggle bit is returned.
        return (uint32_t)s->frt << 31;
    }
    int64_t elapsed = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) - s->sof_time;
    if (elapsed < 0) {
        elapsed = 0;
    }
    if (elapsed >= FRAME_NS) {
        return (uint32_t)s->frt << 31;
    }
    // Counts down from the frame interval. Half a millisecond into a frame, 500000 / 83 = 6024 bit
    // times have passed, and 0x2edf (11999) leaves 5975.
    uint32_t fr = (uint32_t)(s->fi - elapsed / BIT_TIME_NS) & 0xffff;
    return ((uint32_t)s->frt << 31) | fr;
}

void ohci_set_ctl(OHCIState *s, uint32_t val)
{
    uint32_t old = s->ctl & CTL_HCFS;
    s->ctl = val;
    uint32_t state = val & CTL_HCFS;
    // A write that merely changes list enables must not restart the frame or reset the hub.
    if (old == state) {
        return;
    }
    switch (state) {
    case HCFS_OPERATIONAL:
        // The first frame starts now, so its boundary comes 1 ms later.
        s->sof_time = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
        ohci_eof_timer(s);
        break;
    case HCFS_SUSPEND:
        ohci_bus_stop(s);
        s->intr_status &= ~INTR_SF;
        ohci_intr_update(s);
        break;
    case HCFS_RESUME:
        break;
    case HCFS_RESET:
        ohci_roothub_reset(s);
        break;
    }
}

void ohci_set_hub_status(OHCIState *s, uint32_t val)
{
    uint32_t old = s->rhstatus;
    if (val & RHS_OCIC) {
        s->rhstatus &= ~RHS_OCIC;
    }
    // These bits are commands when written. With both set, the ports are switched off and then on
    // again.
    if (val & RHS_LPS) {
        for (unsigned i = 0; i < s->num_ports; i++) {
            ohci_port_power(s, i, false);
        }
    }
    if (val & RHS_LPSC) {
        for (unsigned i = 0; i < s->num_ports; i++) {
            ohci_port_power(s, i, true);
        }
    }
    if (val & RHS_DRWE) {
        s->rhstatus |= RHS_DRWE;
    }
    if (val & RHS_CRWE) {
        s->rhstatus &= ~RHS_DRWE;
    }
    if (old != s->rhstatus) {
        ohci_set_interrupt(s, INTR_RHSC);
    }
}

// Sets BIT of a port if connected; true when newly set.
bool ohci_port_set_if_connected(OHCIState *s, unsigned i, uint32_t bit)
{
    OHCIPort *port = &s->rhport[i];
    // Nothing is connected, so the bit is refused and the guest gets a connect change to look at
    // instead. With remote wakeup enabled this also resumes a suspended controller.
    if (!(port->ctrl & PORT_CCS)) {
        port->ctrl |= PORT_CSC;
        if ((s->rhstatus & RHS_DRWE) && (s->ctl & CTL_HCFS) == HCFS_SUSPEND) {
            s->ctl = (s->ctl & ~CTL_HCFS) | HCFS_RESUME;
            ohci_set_interrupt(s, INTR_RD);
        }
        return false;
    }
    bool newly = !(port->ctrl & bit);
    port->ctrl |= bit;
    return newly;
}

// Written bits are commands: PORT_CCS disables the port, PORT_PES enables it, PORT_LSDA cuts the
// power and PORT_PPS restores it. The interrupt fires only if the register differs in the end.
void ohci_port_set_status(OHCIState *s, unsigned i, uint32_t val)
{
    OHCIPort *port = &s->rhport[i];
    uint32_t old = port->ctrl;
    // Change bits are cleared before the commands run, so one raised by this same write is still
    // seen by the guest.
    port->ctrl &= ~(val & PORT_WTC);
    if (val & PORT_CCS) {
        port->ctrl &= ~PORT_PES;
    }
    if (val & PORT_PES) {
        ohci_port_set_if_connected(s, i, PORT_PES);
    }
    if (val & PORT_PSS) {
        ohci_port_set_if_connected(s, i, PORT_PSS);
    }
    // The reset finishes within the write, so the guest does not see PORT_PRS set. Writing 0x10 to
    // a port at 0x101 ends with 0x100103: enabled, with the reset change bit up.
    if ((val & PORT_PRS) && ohci_port_set_if_connected(s, i, PORT_PRS)) {
        if (port->port.dev && port->port.dev->attached) {
            usb_device_reset(port->port.dev);
        }
        port->ctrl &= ~PORT_PRS;
        port->ctrl |= PORT_PES | PORT_PRSC;
    }
    if (val & PORT_LSDA) {
        ohci_port_power(s, i, false);
    }
    if (val & PORT_PPS) {
        ohci_port_power(s, i, true);
    }
    if (old != port->ctrl) {
        ohci_set_interrupt(s, INTR_RHSC);
    }
}

uint64_t ohci_mem_read(void *opaque, hwaddr addr, unsigned)
{
    OHCIState *s = static_cast<OHCIState *>(opaque);
    if (addr & 3) {
        return 0xffffffff;
    }
    // Port registers are tested before the switch and win where they overlap it: the fourth port
    // sits at 0x60, which is also case 24.
    if (addr >= 0x54 && addr < 0x54 + 4 * s->num_ports) {
        return s->rhport[(addr - 0x54) >> 2].ctrl | PORT_PPS;
    }
    switch (addr >> 2) {
    case 0:
        return 0x10;
    case 1:
        return s->ctl;
    case 2:
        return s->status;
    case 3:
        return s->intr_status;
    // The enable and disable registers are two ways to write one mask, so both read the same.
    case 4:
    case 5:
        return s->intr;
    case 6:
        return s->hcca;
    case 7:
        return s->per_cur;
    case 8:
        return s->ctrl_head;
    case 9:
        return s->ctrl_cur;
    case 10:
        return s->bulk_head;
    case 11:
        return s->bulk_cur;
    case 12:
        return s->done;
    case 13:
        return ((uint32_t)s->fit << 31) | ((uint32_t)s->fsmps << 16) | s->fi;
    case 14:
        return ohci_get_frame_remaining(s);
    case 15:
        return s->frame_number;
    case 16:
        return s->pstart;
    case 17:
        return s->lst;
    case 18:
        return s->rhdesc_a;
    case 19:
        return s->rhdesc_b;
    case 20:
        return s->rhstatus;
    case 24:
        return s->hstatus & s->hmask;
    case 25:
        return s->hreset;
    case 26:
        return s->hmask;
    case 27:
        return s->htest;
    default:
        return 0xffffffff;
    }
}

void ohci_mem_write(void *opaque, hwaddr addr, uint64_t v, unsigned)
{
    OHCIState *s = static_cast<OHCIState *>(opaque);
    uint32_t val = (uint32_t)v;
    if (addr & 3) {
        return;
    }
    if (addr >= 0x54 && addr < 0x54 + 4 * s->num_ports) {
        ohci_port_set_status(s, (unsigned)(addr - 0x54) >> 2, val);
        return;
    }
    switch (addr >> 2) {
    case 1:
        ohci_set_ctl(s, val);
        break;
    case 2:
        // Writing can only set bits here. After STATUS_HCR the soft reset zeroes the register at
        // once, so the guest finds the reset already finished.
        s->status |= val & ~0xc0u;
        if (s->status & STATUS_HCR) {
            ohci_soft_reset(s);
        }
        break;
    case 3:
        s->intr_status &= ~val;
        ohci_intr_update(s);
        break;
    case 4:
        s->intr |= val;
        ohci_intr_update(s);
        break;
    case 5:
        s->intr &= ~val;
        ohci_intr_update(s);
        break;
    case 6:
        s->hcca = val & 0xffffff00;
        break;
    case 8:
        s->ctrl_head = val & 0xfffffff0;
        break;
    case 9:
        s->ctrl_cur = val & 0xfffffff0;
        break;
    case 10:
        s->bulk_head = val & 0xfffffff0;
        break;
    case 11:
        s->bulk_cur = val & 0xfffffff0;
        break;
    case 13:
        // The toggle is the top bit of the upper half and is kept twice, in fsmps and in fit.
        // Writing 0xa7782edf gives fsmps 0xa778, fit 1 and fi 0x2edf, and reads back unchanged.
        s->fsmps = (uint16_t)(val >> 16);
        s->fit = (uint8_t)(val >> 31);
        s->fi = (uint16_t)(val & 0x3fff);
        break;
    case 16:
        s->pstart = val & 0xffff;
        break;
    case 17:
        s->lst = val & 0xffff;
        break;
    case 20:
        ohci_set_hub_status(s, val);
        break;
    case 24:
        s->hstatus &= ~(val & s->hmask);
        break;
    case 25:
        // Bit 0 is a trigger and is not stored.
        s->hreset = val & ~1u;
        if (val & 1) {
            ohci_hard_reset(s);
        }
        break;
    case 26:
        s->hmask = val;
        break;
    case 27:
        s->htest = val;
        break;
    default:
        break;
    }
}

const MemoryRegionAccessOps ohci_mem_ops = {
    .read = ohci_mem_read,
    .write = ohci_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, true, nullptr},
    .impl = {4, 4, true},
};

// ---------------------------------------------------------------------------
// Port operations

OHCIState *port_ohci(USBPort *port)
{
    return static_cast<OHCIState *>(port->opaque);
}

void ohci_attach(USBPort *port1)
{
    OHCIState *s = port_ohci(port1);
    OHCIPort *port = &s->rhport[port1->index];
    uint32_t old = port->ctrl;
    port->ctrl |= PORT_CCS | PORT_CSC;
    if (port->port.dev->speed == USB_SPEED_LOW) {
        port->ctrl |= PORT_LSDA;
    } else {
        port->ctrl &= ~PORT_LSDA;
    }
    // A new device wakes a suspended controller by interrupt only; the state stays suspended until
    // the guest changes it.
    if ((s->ctl & CTL_HCFS) == HCFS_SUSPEND) {
        ohci_set_interrupt(s, INTR_RD);
    }
    if (old != port->ctrl) {
        ohci_set_interrupt(s, INTR_RHSC);
    }
}

void ohci_child_detach(USBPort *port1, USBDevice *dev)
{
    OHCIState *s = port_ohci(port1);
    // The packet may belong to a device on another port, so it is cancelled only if its endpoint
    // is on the one leaving.
    if (s->async_td && usb_packet_is_inflight(&s->usb_packet) && s->usb_packet.ep->dev == dev) {
        ohci_cancel_async(s);
    }
}

void ohci_detach(USBPort *port1)
{
    OHCIState *s = port_ohci(port1);
    OHCIPort *port = &s->rhport[port1->index];
    uint32_t old = port->ctrl;
    // Done while the device is still there, because the packet refers to its endpoint.
    if (port1->dev) {
        ohci_child_detach(port1, port1->dev);
    }
    if (port->ctrl & PORT_CCS) {
        port->ctrl &= ~PORT_CCS;
        port->ctrl |= PORT_CSC;
    }
    if (port->ctrl & PORT_PES) {
        port->ctrl &= ~PORT_PES;
        port->ctrl |= PORT_PESC;
    }
    if (old != port->ctrl) {
        ohci_set_interrupt(s, INTR_RHSC);
    }
}

void ohci_wakeup(USBPort *port1)
{
    OHCIState *s = port_ohci(port1);
    OHCIPort *port = &s->rhport[port1->index];
    uint32_t intr = 0;
    if (port->ctrl & PORT_PSS) {
        port->ctrl &= ~PORT_PSS;
        port->ctrl |= PORT_PSSC;
        intr = INTR_RHSC;
    }
    if ((s->ctl & CTL_HCFS) == HCFS_SUSPEND) {
        s->ctl = (s->ctl & ~CTL_HCFS) | HCFS_RESUME;
        // Replaces INTR_RHSC: a controller coming out of suspend reports the resume alone.
        intr = INTR_RD;
    }
    if (intr) {
        ohci_set_interrupt(s, intr);
    }
}

// Marks the answer as arrived and walks the control and bulk lists at once, where ohci_service_td
// recognises the TD by its address. An answer for a periodic TD waits for a frame that visits its
// ED.
void ohci_async_complete_packet(USBPort *port, USBPacket *)
{
    OHCIState *s = port_ohci(port);
    s->async_complete = true;
    ohci_process_lists(s);
}

const USBPortOps ohci_port_ops = {
    .attach = ohci_attach,
    .detach = ohci_detach,
    .child_detach = ohci_child_detach,
    .wakeup = ohci_wakeup,
    .complete = ohci_async_complete_packet,
};

const USBBusOps ohci_bus_ops = {};

// ---------------------------------------------------------------------------
// Realize, saved state, type

void usb_ohci_realize_pci(PCIDevice *dev, Error **errp)
{
    OHCIState *s = OHCI(dev);
    // Checked before anything else, as num_ports bounds the loops over rhport and the ports array
    // below.
    if (s->num_ports > OHCI_MAX_PORTS) {
        error_setg(errp, "OHCI num-ports=%u is too big (limit is %u ports)", s->num_ports, OHCI_MAX_PORTS);
        return;
    }
    dev->config[PCI_CLASS_PROG] = 0x10;
    dev->config[PCI_INTERRUPT_PIN] = 0x01;
    // With a master bus named, the ports are lent to that controller and this device creates no
    // bus. If the registration fails, the packet, timer and register window have not been set up.
    if (s->masterbus) {
        USBPort *ports[OHCI_MAX_PORTS];
        for (unsigned i = 0; i < s->num_ports; i++) {
            ports[i] = &s->rhport[i].port;
        }
        if (!usb_register_companion(s->masterbus, ports, s->num_ports, s->firstport, s, &ohci_port_ops,
                                    USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL, errp)) {
            return;
        }
        s->own_bus = false;
    } else {
        usb_bus_new(&s->bus, sizeof(s->bus), &ohci_bus_ops, DEVICE(dev));
        for (unsigned i = 0; i < s->num_ports; i++) {
            usb_register_port(&s->bus, &s->rhport[i].port, s, (int)i, &ohci_port_ops,
                              USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL);
        }
        s->own_bus = true;
        s->bus_ready = true;
    }
    usb_packet_init(&s->usb_packet);
    s->async_td = 0;
    timer_init_ns(&s->eof_timer, YAVO_CLOCK_VIRTUAL, ohci_frame_boundary, s);
    s->timer_ready = true;
    memory_region_init_io(&s->mem, OBJECT(s), &ohci_mem_ops, s, "ohci", 256);
    pci_register_bar(dev, 0, 0, &s->mem);
}

// The timer is stopped and the packet cancelled before the bus goes, so neither can reach devices
// that are being released.
void usb_ohci_exit(PCIDevice *dev)
{
    OHCIState *s = OHCI(dev);
    ohci_bus_stop(s);
    ohci_stop_endpoints(s);
    if (s->bus_ready) {
        usb_bus_release(&s->bus);
        s->bus_ready = false;
    }
    if (s->timer_ready) {
        timer_deinit(&s->eof_timer);
        s->timer_ready = false;
    }
    usb_packet_cleanup(&s->usb_packet);
}

void ohci_pci_reset(DeviceState *d)
{
    ohci_hard_reset(OHCI(d));
}

int ohci_post_load(void *opaque, int)
{
    OHCIState *s = static_cast<OHCIState *>(opaque);
    // No packet travels with the state: a TD marked in flight is submitted
    // again from guest memory.
    s->async_td = 0;
    s->async_complete = false;
    // Loaded state gets the same 14-bit limit as a register write.
    s->fi &= 0x3fff;
    return 0;
}

// The timer is saved only while it is armed, so a stopped controller carries no timer subsection.
bool ohci_eof_timer_needed(void *opaque)
{
    OHCIState *s = static_cast<OHCIState *>(opaque);
    return s->timer_ready && timer_pending(&s->eof_timer);
}

const SavedStateField ohci_eof_timer_fields[] = {
    vmstate_field("eof_timer", offsetof(OHCIState, eof_timer), sizeof(YAVOTimer), &vmstate_info_timer),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ohci_eof_timer = {
    .name = "ohci-core/eof-timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ohci_eof_timer_needed,
    .fields = ohci_eof_timer_fields,
};

const SavedStateDescription *const ohci_subsections[] = {&vmstate_ohci_eof_timer, nullptr};

const SavedStateField ohci_port_fields[] = {
    vmstate_field("ctrl", offsetof(OHCIPort, ctrl), 4, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ohci_port = {
    .name = "ohci-core/port",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = ohci_port_fields,
};

// The member name becomes the saved field name, so renaming a member changes the saved format. The
// size is given by hand and must match the member's type.
#define O_FIELD(name, type, size) vmstate_field(#name, offsetof(OHCIState, name), size, &vmstate_info_##type)

const SavedStateField ohci_core_fields[] = {
    O_FIELD(sof_time, int64, 8),
    O_FIELD(ctl, uint32, 4),
    O_FIELD(status, uint32, 4),
    O_FIELD(intr_status, uint32, 4),
    O_FIELD(intr, uint32, 4),
    O_FIELD(hcca, uint32, 4),
    O_FIELD(ctrl_head, uint32, 4),
    O_FIELD(ctrl_cur, uint32, 4),
    O_FIELD(bulk_head, uint32, 4),
    O_FIELD(bulk_cur, uint32, 4),
    O_FIELD(per_cur, uint32, 4),
    O_FIELD(done, uint32, 4),
    O_FIELD(done_count, int32, 4),
    O_FIELD(fsmps, uint16, 2),
    O_FIELD(fit, uint8, 1),
    O_FIELD(fi, uint16, 2),
    O_FIELD(frt, uint8, 1),
    O_FIELD(frame_number, uint16, 2),
    O_FIELD(padding, uint16, 2),
    O_FIELD(pstart, uint32, 4),
    O_FIELD(lst, uint32, 4),
    O_FIELD(rhdesc_a, uint32, 4),
    O_FIELD(rhdesc_b, uint32, 4),
    O_FIELD(rhstatus, uint32, 4),
    vmstate_nested("rhport", offsetof(OHCIState, rhport), sizeof(OHCIPort), &vmstate_ohci_port, OHCI_MAX_PORTS),
    O_FIELD(hstatus, uint32, 4),
    O_FIELD(hmask, uint32, 4),
    O_FIELD(hreset, uint32, 4),
    O_FIELD(htest, uint32, 4),
    O_FIELD(old_ctl, uint32, 4),
    vmstate_field("usb_buf", offsetof(OHCIState, usb_buf), BUF_SIZE, &vmstate_info_buffer, VMS_BYTES),
    O_FIELD(async_td, uint32, 4),
    O_FIELD(async_complete, bool, 1),
    vmstate_end_of_fields(),
};
#undef O_FIELD

const SavedStateDescription vmstate_ohci_core = {
    .name = "ohci-core",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ohci_post_load,
    .fields = ohci_core_fields,
    .subsections = ohci_subsections,
};

// The core fields are described by offsets into OHCIState itself, hence the nested entry at offset
// 0 next to the PCI part.
const SavedStateField ohci_pci_fields[] = {
    vmstate_nested("parent_obj", offsetof(OHCIState, dev), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("state", 0, sizeof(OHCIState), &vmstate_ohci_core),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ohci = {
    .name = "ohci",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = ohci_pci_fields,
};

// Leaving masterbus unset gives the controller its own bus; firstport matters only together with
// masterbus.
const DeviceProperty ohci_pci_properties[] = {
    DEFINE_PROP_STRING("masterbus", OHCIState, masterbus),
    DEFINE_PROP_UINT32("num-ports", OHCIState, num_ports, 3),
    DEFINE_PROP_UINT32("firstport", OHCIState, firstport, 0),
};

void ohci_pci_class_init(ObjectClass *klass, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    k->realize = usb_ohci_realize_pci;
    k->exit = usb_ohci_exit;
    k->vendor_id = 0x106b;
    k->device_id = 0x003f;
    k->class_id = 0x0c03;
    dc->desc = "Apple USB Controller";
    dc->categories |= 1ULL << DEVICE_CATEGORY_USB;
    dc->hotpluggable = false;
    dc->vmsd = &vmstate_ohci;
    device_class_set_props(dc, ohci_pci_properties);
    device_class_set_legacy_reset(dc, ohci_pci_reset);
}

const InterfaceRef ohci_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeDescriptor ohci_pci_type = {
    .name = TYPE_PCI_OHCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(OHCIState),
    .class_init = ohci_pci_class_init,
    .interfaces = ohci_interfaces,
};

void ohci_register_types(void)
{
    type_register_static(&ohci_pci_type);
}

}  // namespace

type_init(ohci_register_types)
