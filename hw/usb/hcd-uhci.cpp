// The UHCI host controller (USB 1.1, low and full speed) as a PCI function:
// "pci-uhci-usb" (abstract) with the PIIX3, PIIX4 and ICH9 functions. A
// 32-byte I/O window holds the registers; a 1 ms frame timer walks the
// guest's frame list, queue heads and transfer descriptors. Transfers a
// device finishes later stay in per-endpoint queues behind which the guest
// may keep appending. The ICH9 functions may serve as companions of an
// EHCI controller's bus ("masterbus", "firstport").
//
// Guest memory is hostile: every walk is bounded (256 elements a frame, a
// queue-head loop table, at most UHCI_MAX_PENDING transfers a queue) and
// every access goes through the function's bus-master address space.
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
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"

// Emulates the controller as a set of registers plus a periodic walk over the guest's schedule.
// Setting CMD_RS arms the frame timer, and each tick runs the frames that are due through
// uhci_process_frame, which hands transfer descriptors to uhci_handle_td. That either completes a
// descriptor at once or parks it on an endpoint queue, where uhci_async_complete later marks it
// done and schedules a completion pass that reaps it. Interrupt causes found during a walk collect
// in pending_int_mask and reach the guest at the end of a timer tick, whereas error causes update
// the interrupt line at once.
#define TYPE_UHCI "pci-uhci-usb"

namespace {

constexpr int NB_PORTS = 2;
constexpr int64_t FRAME_NS = 1000000;
// Counts queue heads as well as transfer descriptors, so a schedule that links back to itself
// still ends the walk.
constexpr unsigned MAX_ELEMENTS = 256;      // schedule elements visited a frame
constexpr unsigned MAX_QH_LOOP = 128;       // queue heads remembered a frame
// A larger backlog is spread over later ticks, because expire_time advances by just the frames
// that were run.
constexpr unsigned MAX_FRAMES_A_TICK = 16;  // frames of backlog run a tick
constexpr unsigned UHCI_MAX_PENDING = 256;  // pre-submitted transfers a queue

enum {
    CMD_RS = 1 << 0,
    CMD_HCRESET = 1 << 1,
    CMD_GRESET = 1 << 2,
    CMD_EGSM = 1 << 3,
    CMD_FGR = 1 << 4,
};
enum {
    STS_USBINT = 1 << 0,
    STS_ERRINT = 1 << 1,
    STS_RD = 1 << 2,
    STS_HSERR = 1 << 3,
    STS_HCPERR = 1 << 4,
    STS_HCHALTED = 1 << 5,
};
enum {
    INTR_CRC = 1 << 0,
    INTR_RESUME = 1 << 1,
    INTR_IOC = 1 << 2,
    INTR_SPD = 1 << 3,
};
enum {
    PORT_CCS = 1 << 0,
    PORT_CSC = 1 << 1,
    PORT_EN = 1 << 2,
    PORT_ENC = 1 << 3,
    PORT_RD = 1 << 6,
    PORT_LSDA = 1 << 8,
    PORT_RESET = 1 << 9,
    PORT_SUSPEND = 1 << 12,
    // Bits a guest write cannot set or change directly; uhci_write_portsc carries them over from
    // the old value.
    PORT_READ_ONLY = 0x01bb,
    // The two change bits, PORT_CSC and PORT_ENC. Both also lie in PORT_READ_ONLY, so writing 1
    // clears them and writing 0 keeps them.
    PORT_WRITE_CLEAR = 0x000a,
};
enum {
    TD_CTRL_ACTLEN = 0x7ff,
    TD_CTRL_TIMEOUT = 1 << 18,
    TD_CTRL_NAK = 1 << 19,
    TD_CTRL_BABBLE = 1 << 20,
    TD_CTRL_STALL = 1 << 22,
    TD_CTRL_ACTIVE = 1 << 23,
    TD_CTRL_IOC = 1 << 24,
    TD_CTRL_IOS = 1 << 25,
    TD_CTRL_ERRCNT = 3 << 27,
    TD_CTRL_SPD = 1 << 29,
};
// Flag bits in the low end of a link pointer. Code masks them off with ~0xf before using the link
// as an address, but keeps the raw value when comparing links.
enum {
    LINK_T = 1 << 0,
    LINK_Q = 1 << 1,
    LINK_VF = 1 << 2,
};

// Tells the frame walk how to go on. DONE advances the queue head past the descriptor, FRAME_ABORT
// ends the frame, and the other results leave the queue head's element pointer alone and move on
// to the next queue head.
enum TDResult {
    TD_RESULT_FRAME_ABORT,
    TD_RESULT_DONE,
    TD_RESULT_SKIP_TO_NEXT_QH,
    TD_RESULT_ASYNC_START,
    TD_RESULT_ASYNC_BUSY,
};

struct UHCIState;
struct UHCIEndpointQueue;

// Mirrors the four little-endian words in guest memory. read_le32s fills the whole struct through
// &link, so the order and size of the fields must not change.
struct UHCITD {
    uint32_t link;
    uint32_t ctrl;
    uint32_t token;
    uint32_t buffer;
};

// One descriptor handed to a USB device. It belongs to its queue from pending_append until it is
// unlinked, and the embedded packet must stay at a fixed address meanwhile because the completion
// callback finds the transfer from it.
struct UHCIPendingTransfer {
    USBPacket packet;
    uint8_t static_buf[64];
    // Points at static_buf for transfers of up to 64 bytes and otherwise at a heap block, which
    // pending_free releases.
    uint8_t *buf;
    UHCIEndpointQueue *queue;
    UHCIPendingTransfer *next, *prev;
    // The raw link value, flag bits included, so it can be compared directly with the link under
    // which the walk reaches the descriptor.
    uint32_t td_address;
    bool done;
};

// Transfers in flight for one endpoint, in schedule order. The queue may be empty and still exist;
// it goes away when it no longer matches the guest's schedule, when it is not visited for a while,
// or when its device leaves.
struct UHCIEndpointQueue {
    uint32_t qh_address;
    uint32_t token_key;
    UHCIState *uhci;
    USBEndpoint *ep;
    UHCIPendingTransfer *first, *last;
    unsigned npending;
    UHCIEndpointQueue *next, *prev;
    // Frames left before an unvisited queue is dropped. Each visit by uhci_handle_td sets it back
    // to 32.
    uint8_t valid_countdown;
};

struct UHCIPort {
    USBPort port;
    uint16_t ctrl;
};

struct UHCIState {
    PCIDevice dev;
    MemoryRegion io_bar;
    USBBus bus;
    uint16_t cmd;
    uint16_t status;
    uint16_t intr;
    uint16_t frnum;
    uint32_t fl_base_addr;
    uint8_t sof_timing;
    // Splits STS_USBINT into its two causes, bit 0 for interrupt on completion and bit 1 for a
    // short packet, because the guest enables them separately in intr.
    uint8_t status2;
    UHCIPort ports[NB_PORTS];
    YAVOTimer frame_timer;
    bool timer_ready;
    YAVOBH *bh;
    // Virtual time at which the next frame is due. It moves on by FRAME_NS for each frame run or
    // skipped, which makes it the record of how far the controller lags behind the clock.
    int64_t expire_time;
    // Bytes charged to the current frame, compared with frame_bandwidth before each schedule
    // element.
    uint32_t frame_bytes;
    uint32_t pending_int_mask;
    // Set while finished transfers are being reaped outside the frame timer. New transfers are
    // then held back and the bandwidth limit is not applied; the next timer tick clears it.
    bool completion_pass;
    UHCIEndpointQueue *queues;  // newest first
    uint8_t num_ports_vmstate;
    bool own_bus;
    char *masterbus;
    uint32_t firstport;
    uint32_t maxframes;
    uint32_t frame_bandwidth;
};

struct UHCIInfo {
    const char *name;
    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t revision;
    uint8_t irq_pin;
    bool unplug;
};

UHCIState *UHCI(const void *obj)
{
    return OBJECT_CHECK(UHCIState, obj, TYPE_UHCI);
}

// ---------------------------------------------------------------------------
// Guest memory

bool dma_read(UHCIState *s, uint32_t addr, void *buf, size_t len)
{
    return address_space_read(pci_get_address_space(&s->dev), addr, MEMTXATTRS_UNSPECIFIED, buf, len) ==
           MEMTX_OK;
}

void dma_write(UHCIState *s, uint32_t addr, const void *buf, size_t len)
{
    address_space_write(pci_get_address_space(&s->dev), addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

bool read_le32s(UHCIState *s, uint32_t addr, uint32_t *words, unsigned n)
{
    if (!dma_read(s, addr, words, n * 4u)) {
        return false;
    }
    for (unsigned i = 0; i < n; i++) {
        words[i] = GUINT32_FROM_LE(words[i]);
    }
    return true;
}

void write_le32(UHCIState *s, uint32_t addr, uint32_t v)
{
    v = GUINT32_TO_LE(v);
    dma_write(s, addr, &v, 4);
}

// ---------------------------------------------------------------------------
// Interrupts, resume

void uhci_update_irq(UHCIState *s)
{
    // The level is computed afresh from all causes, so callers just change status, status2 or intr
    // and call this. Host system and process errors have no enable bit and raise the line
    // regardless of intr.
    bool level = ((s->status2 & 1) && (s->intr & INTR_IOC)) || ((s->status2 & 2) && (s->intr & INTR_SPD)) ||
                 ((s->status & STS_ERRINT) && (s->intr & INTR_CRC)) ||
                 ((s->status & STS_RD) && (s->intr & INTR_RESUME)) || (s->status & STS_HSERR) ||
                 (s->status & STS_HCPERR);
    pci_set_irq(&s->dev, level);
}

void uhci_resume(UHCIState *s)
{
    // Resume is signalled to the guest only from global suspend; in other states the port's own
    // bits carry the news.
    if (s->cmd & CMD_EGSM) {
        s->cmd |= CMD_FGR;
        s->status |= STS_RD;
        uhci_update_irq(s);
    }
}

// ---------------------------------------------------------------------------
// Queues and pending transfers

uint32_t token_key(uint32_t token)
{
    // Identifies the endpoint a token addresses. Endpoint 0 drops the packet id so that the SETUP,
    // IN and OUT stages of a control transfer share a queue: for device 5 they all give 0x500.
    // Other endpoints keep it, so IN (0x69) on endpoint 1 of device 5 gives 0x8569 and OUT gets a
    // different key.
    return (token & (0xfu << 15)) == 0 ? token & 0x7ff00 : token & 0x7ffff;
}

UHCIEndpointQueue *queue_new(UHCIState *s, uint32_t qh_addr, const UHCITD *td, USBEndpoint *ep)
{
    UHCIEndpointQueue *q = g_new0(UHCIEndpointQueue, 1);
    q->uhci = s;
    q->qh_address = qh_addr;
    q->token_key = token_key(td->token);
    q->ep = ep;
    q->valid_countdown = 32;
    q->next = s->queues;
    if (s->queues) {
        s->queues->prev = q;
    }
    s->queues = q;
    return q;
}

void pending_unlink(UHCIPendingTransfer *a)
{
    UHCIEndpointQueue *q = a->queue;
    if (a->prev) {
        a->prev->next = a->next;
    } else {
        q->first = a->next;
    }
    if (a->next) {
        a->next->prev = a->prev;
    } else {
        q->last = a->prev;
    }
    // The neighbours were patched above, so the links can be cleared; the transfer is not freed
    // here and the caller must do that.
    a->next = a->prev = nullptr;
    q->npending--;
}

void pending_append(UHCIEndpointQueue *q, UHCIPendingTransfer *a)
{
    a->prev = q->last;
    a->next = nullptr;
    if (q->last) {
        q->last->next = a;
    } else {
        q->first = a;
    }
    q->last = a;
    q->npending++;
}

UHCIPendingTransfer *pending_new(UHCIEndpointQueue *q, uint32_t td_addr)
{
    UHCIPendingTransfer *a = g_new0(UHCIPendingTransfer, 1);
    a->queue = q;
    a->td_address = td_addr;
    usb_packet_init(&a->packet);
    return a;
}

void pending_free(UHCIPendingTransfer *a)
{
    usb_packet_cleanup(&a->packet);
    if (a->buf != a->static_buf) {
        g_free(a->buf);
    }
    g_free(a);
}

void uhci_async_cancel(UHCIPendingTransfer *a)
{
    pending_unlink(a);
    // A finished packet has already left the device, so just its result is thrown away.
    if (!a->done) {
        usb_cancel_packet(&a->packet);
    }
    pending_free(a);
}

void uhci_queue_free(UHCIEndpointQueue *q)
{
    UHCIState *s = q->uhci;
    while (q->first) {
        // Each call removes the head of the list, so the loop ends with the queue empty.
        uhci_async_cancel(q->first);
    }
    // Comes after the cancellations, when the endpoint has no transfer of this queue left, and
    // before q is freed, since it needs q->ep.
    usb_device_ep_stopped(q->ep->dev, q->ep);
    if (q->prev) {
        q->prev->next = q->next;
    } else {
        s->queues = q->next;
    }
    if (q->next) {
        q->next->prev = q->prev;
    }
    g_free(q);
}

void uhci_cancel_all(UHCIState *s)
{
    while (s->queues) {
        uhci_queue_free(s->queues);
    }
}

void uhci_cancel_device(UHCIState *s, USBDevice *dev)
{
    UHCIEndpointQueue *q = s->queues;
    while (q) {
        // Saved first because uhci_queue_free releases q.
        UHCIEndpointQueue *next = q->next;
        if (q->ep->dev == dev) {
            uhci_queue_free(q);
        }
        q = next;
    }
}

UHCIPendingTransfer *find_pending(UHCIState *s, uint32_t td_addr)
{
    for (UHCIEndpointQueue *q = s->queues; q; q = q->next) {
        for (UHCIPendingTransfer *a = q->first; a; a = a->next) {
            if (a->td_address == td_addr) {
                return a;
            }
        }
    }
    return nullptr;
}

bool uhci_queue_verify(UHCIEndpointQueue *q, uint32_t qh_addr, const UHCITD *td, uint32_t td_addr, bool queuing)
{
    // Decides whether a queue still reflects what the guest has in its schedule: same queue head,
    // same endpoint, and a device that still has the address in the key. On a normal visit an
    // active descriptor must also be the oldest pending one; if the guest has moved to another,
    // the queued transfers are stale. While filling, descriptors beyond the first are expected, so
    // that test is skipped.
    UHCIPendingTransfer *first = q->first;
    uint8_t devaddr = (uint8_t)((q->token_key >> 8) & 0x7f);
    return q->qh_address == qh_addr && q->token_key == token_key(td->token) && devaddr == q->ep->dev->addr &&
           (queuing || !(td->ctrl & TD_CTRL_ACTIVE) || !first || first->td_address == td_addr);
}

// ---------------------------------------------------------------------------
// Descriptors

TDResult uhci_handle_td_error(UHCIState *s, UHCITD *td, int status, uint32_t *int_mask)
{
    TDResult ret;
    switch (status) {
    case USB_RET_NAK:
        // A NAK is not an error: the descriptor stays active and no interrupt is raised, so a
        // later frame tries it again.
        td->ctrl |= TD_CTRL_NAK;
        return TD_RESULT_SKIP_TO_NEXT_QH;
    case USB_RET_STALL:
        td->ctrl |= TD_CTRL_STALL;
        ret = TD_RESULT_SKIP_TO_NEXT_QH;
        break;
    case USB_RET_BABBLE:
        td->ctrl |= TD_CTRL_BABBLE | TD_CTRL_STALL;
        ret = TD_RESULT_FRAME_ABORT;
        break;
    default:
        // Covers whatever else went wrong, including a missing device. The error count is zeroed
        // as though the retries were used up, and the descriptor is retired below.
        td->ctrl |= TD_CTRL_TIMEOUT;
        td->ctrl &= ~TD_CTRL_ERRCNT;
        ret = TD_RESULT_SKIP_TO_NEXT_QH;
        break;
    }
    td->ctrl &= ~TD_CTRL_ACTIVE;
    s->status |= STS_ERRINT;
    if (td->ctrl & TD_CTRL_IOC) {
        *int_mask |= 1;
    }
    uhci_update_irq(s);
    return ret;
}

uint32_t td_max_len(const UHCITD *td)
{
    // The token stores the length minus one in its top 11 bits. 0x3f gives 64 bytes, and 0x7ff
    // wraps round to 0, the encoding of an empty packet.
    return ((td->token >> 21) + 1) & 0x7ff;
}

// Writes a finished packet's result into the descriptor copy.
TDResult uhci_complete_td(UHCIState *s, UHCITD *td, UHCIPendingTransfer *a, uint32_t *int_mask)
{
    USBPacket *p = &a->packet;
    if (td->ctrl & TD_CTRL_IOS) {
        td->ctrl &= ~TD_CTRL_ACTIVE;
    }
    // The packet's buffer is not copied to the guest on this path, and the length field keeps its
    // old value.
    if (p->status != USB_RET_SUCCESS) {
        return uhci_handle_td_error(s, td, p->status, int_mask);
    }
    uint32_t len = (uint32_t)p->actual_length;
    uint32_t max_len = td_max_len(td);
    // The length is stored minus one in 11 bits: 8 bytes become 7, and an empty transfer becomes
    // 0x7ff.
    td->ctrl = (td->ctrl & ~TD_CTRL_ACTLEN) | ((len - 1) & TD_CTRL_ACTLEN);
    td->ctrl &= ~(TD_CTRL_ACTIVE | TD_CTRL_NAK);
    if (td->ctrl & TD_CTRL_IOC) {
        *int_mask |= 1;
    }
    if ((td->token & 0xff) == USB_TOKEN_IN) {
        // The device never reports more than the buffer it was given.
        if (len > max_len) {
            len = max_len;
        }
        if (len) {
            dma_write(s, td->buffer, a->buf, len);
        }
        // A short IN packet with SPD set reports the second interrupt cause and leaves the queue
        // head where it is, so the guest can deal with the rest of the queue. For example, 10
        // bytes received into a 64-byte descriptor ends up here.
        if ((td->ctrl & TD_CTRL_SPD) && len < max_len) {
            *int_mask |= 2;
            return TD_RESULT_SKIP_TO_NEXT_QH;
        }
    }
    return TD_RESULT_DONE;
}

// Declared ahead because uhci_handle_td and uhci_queue_fill call each other; a call made from the
// fill has q set and does not start another fill.
void uhci_queue_fill(UHCIEndpointQueue *q, const UHCITD *td);

TDResult uhci_handle_td(UHCIState *s, UHCIEndpointQueue *q, uint32_t qh_addr, UHCITD *td, uint32_t td_addr,
                        uint32_t *int_mask)
{
    // A caller that passes a queue is uhci_queue_fill looking ahead; the frame walk passes null
    // and lets this function find the queue.
    bool queuing = q != nullptr;
    uint8_t pid = (uint8_t)(td->token & 0xff);

    // Three cases follow: the descriptor is already pending, it belongs to a queue that exists, or
    // it needs a new queue. A queue that fails verification is cancelled, and the descriptor is
    // then treated as new.
    UHCIPendingTransfer *a = find_pending(s, td_addr);
    if (a) {
        if (!uhci_queue_verify(a->queue, qh_addr, td, td_addr, queuing)) {
            if (a->queue == q) {
                return TD_RESULT_ASYNC_BUSY;  // the queue being filled stays; the fill ends
            }
            uhci_queue_free(a->queue);
            a = nullptr;
        } else {
            q = a->queue;
        }
    }
    if (!q) {
        uint32_t key = token_key(td->token);
        // The first queue with the same key is taken, and it is then checked against the queue
        // head and the device address.
        for (UHCIEndpointQueue *it = s->queues; it; it = it->next) {
            if (it->token_key == key) {
                q = it;
                break;
            }
        }
        if (q && !uhci_queue_verify(q, qh_addr, td, td_addr, queuing)) {
            uhci_queue_free(q);
            q = nullptr;
        }
    }
    if (q) {
        q->valid_countdown = 32;
    }

    if (!(td->ctrl & TD_CTRL_ACTIVE)) {
        // The guest has withdrawn a descriptor that was still in flight, so everything queued with
        // it is cancelled too.
        if (a) {
            uhci_queue_free(a->queue);
        }
        if (td->ctrl & TD_CTRL_IOC) {
            *int_mask |= 1;
        }
        return TD_RESULT_SKIP_TO_NEXT_QH;
    }

    unsigned epnum = (td->token >> 15) & 0xf;
    // SETUP is valid on endpoint 0 only. Any other packet id is a fault in the schedule: the
    // controller flags a process error and stops itself by clearing CMD_RS.
    if (!(pid == USB_TOKEN_IN || pid == USB_TOKEN_OUT || (pid == USB_TOKEN_SETUP && epnum == 0))) {
        yavo_log_mask(LOG_GUEST_ERROR, "uhci: bad packet id 0x%02x for endpoint %u\n", pid, epnum);
        s->status |= STS_HCPERR;
        s->cmd &= ~CMD_RS;
        uhci_update_irq(s);
        return TD_RESULT_FRAME_ABORT;
    }

    if (a) {
        // While filling, meeting a pending descriptor means the chain has reached work already
        // submitted, which ends the fill.
        if (queuing) {
            return TD_RESULT_ASYNC_BUSY;
        }
        // The device is still busy, so the visit is used to pick up descriptors the guest has
        // appended since. The last pending descriptor is read again from guest memory because its
        // link may have changed after submission.
        if (!a->done) {
            UHCITD last;
            uint32_t last_addr = a->queue->last->td_address & ~0xfu;
            if (read_le32s(s, last_addr, &last.link, 4)) {
                uhci_queue_fill(a->queue, &last);
            }
            return TD_RESULT_ASYNC_BUSY;
        }
        // Unlinked before completion, so that the next descriptor becomes the head of the queue
        // and passes uhci_queue_verify when the walk gets there.
        pending_unlink(a);
        TDResult r = uhci_complete_td(s, td, a, int_mask);
        pending_free(a);
        return r;
    }

    // Placed after the handling of finished transfers: a completion pass reaps those but starts
    // nothing new.
    if (s->completion_pass) {
        return TD_RESULT_ASYNC_BUSY;
    }

    USBEndpoint *ep;
    if (q) {
        ep = q->ep;
        // The queue remembers its endpoint, so the device may have gone or changed state since the
        // queue was made. The descriptor then fails as if nobody had answered.
        if (!ep->dev->attached || ep->dev->state != USB_STATE_DEFAULT) {
            return uhci_handle_td_error(s, td, USB_RET_NODEV, int_mask);
        }
        if (q->npending >= UHCI_MAX_PENDING) {
            return TD_RESULT_ASYNC_BUSY;
        }
    } else {
        uint8_t devaddr = (uint8_t)((td->token >> 8) & 0x7f);
        USBDevice *dev = nullptr;
        for (int i = 0; i < NB_PORTS && !dev; i++) {
            // Devices behind a port that the guest has not enabled are not reachable.
            if (s->ports[i].ctrl & PORT_EN) {
                dev = usb_find_device(&s->ports[i].port, devaddr);
            }
        }
        if (!dev) {
            return uhci_handle_td_error(s, td, USB_RET_NODEV, int_mask);
        }
        ep = usb_ep_get(dev, pid, (int)epnum);
        q = queue_new(s, qh_addr, td, ep);
    }

    a = pending_new(q, td_addr);
    uint32_t max_len = td_max_len(td);
    // Zeroed when taken from the heap, as static_buf is through pending_new.
    a->buf = max_len <= sizeof(a->static_buf) ? a->static_buf : static_cast<uint8_t *>(g_malloc0(max_len));
    bool spd = pid == USB_TOKEN_IN && (td->ctrl & TD_CTRL_SPD);
    usb_packet_setup(&a->packet, pid, ep, 0, td_addr, spd, (td->ctrl & TD_CTRL_IOC) != 0);
    if (max_len) {
        usb_packet_addbuf(&a->packet, a->buf, max_len);
    }
    // If the guest's buffer cannot be read, the device receives zeroes and the transfer goes
    // ahead.
    if (pid != USB_TOKEN_IN && max_len && !dma_read(s, td->buffer, a->buf, max_len)) {
        memset(a->buf, 0, max_len);
    }
    usb_handle_packet(ep->dev, &a->packet);
    // A successful OUT or SETUP is counted as sent in full, which gives uhci_complete_td the
    // length to store.
    if (pid != USB_TOKEN_IN && a->packet.status == USB_RET_SUCCESS) {
        a->packet.actual_length = (int32_t)max_len;
    }
    if (a->packet.status == USB_RET_ASYNC) {
        // From here the queue owns the transfer. It must be linked before the fill, which checks
        // npending and reads the queue's last entry when appending.
        pending_append(q, a);
        if (!queuing) {
            uhci_queue_fill(q, td);
        }
        return TD_RESULT_ASYNC_START;
    }
    TDResult r = uhci_complete_td(s, td, a, int_mask);
    pending_free(a);
    return r;
}

// Submits the active descriptors that follow td for the same endpoint, so a device can work on
// several at once without waiting a frame for each. It stops at the first link that ends the
// chain, cannot be read, is inactive, belongs to another endpoint or does not stay pending.
void uhci_queue_fill(UHCIEndpointQueue *q, const UHCITD *td)
{
    UHCIState *s = q->uhci;
    uint32_t plink = td->link;
    uint32_t int_mask = 0;
    // The pending cap bounds this walk: every descriptor handled here
    // either becomes pending or ends it.
    while (!(plink & LINK_T) && q->npending < UHCI_MAX_PENDING) {
        UHCITD next;
        if (!read_le32s(s, plink & ~0xfu, &next.link, 4)) {
            break;
        }
        if (!(next.ctrl & TD_CTRL_ACTIVE) || token_key(next.token) != q->token_key) {
            break;
        }
        // Passes the queue's own head address, so descriptors found here carry the same identity
        // as those found by the frame walk.
        TDResult r = uhci_handle_td(s, q, q->qh_address, &next, plink, &int_mask);
        if (r != TD_RESULT_ASYNC_START) {
            break;
        }
        plink = next.link;
    }
    usb_device_flush_ep_queue(q->ep->dev, q->ep);
}

// ---------------------------------------------------------------------------
// Frames

void uhci_process_frame(UHCIState *s)
{
    uint32_t link;
    // The list has 1024 entries of 4 bytes, while frnum counts to 2047, so each entry serves two
    // frame numbers. Frame 0x401 uses entry 1, at offset 4.
    if (!read_le32s(s, s->fl_base_addr + ((s->frnum & 0x3ffu) << 2), &link, 1)) {
        return;
    }
    uint32_t int_mask = 0;
    // The raw link of the queue head being worked on, or 0 outside one. Its LINK_Q bit keeps it
    // non-zero even for a queue head at address 0.
    uint32_t curr_qh = 0;
    uint32_t qh_seen[MAX_QH_LOOP];
    unsigned nqh = 0;
    unsigned td_count = 0;

    for (unsigned cnt = 0; cnt < MAX_ELEMENTS && !(link & LINK_T); cnt++) {
        // Tested between elements, so the last descriptor may overshoot: with 1279 of 1280 bytes
        // used, one more is still run.
        if (!s->completion_pass && s->frame_bytes >= s->frame_bandwidth) {
            break;
        }
        if (link & LINK_Q) {
            // A full table is treated like a repeat, which keeps the insertion below within
            // qh_seen.
            bool seen = nqh == MAX_QH_LOOP;
            for (unsigned i = 0; i < nqh && !seen; i++) {
                seen = qh_seen[i] == link;
            }
            if (seen) {
                if (td_count == 0) {
                    break;  // a loop without work
                }
                // Transfers completed since the last reset, so the loop is worth another round.
                // The table starts again, and a round that completes nothing ends the frame.
                nqh = 0;
                td_count = 0;
            }
            qh_seen[nqh++] = link;
            uint32_t qh[2];
            if (!read_le32s(s, link & ~0xfu, qh, 2)) {
                break;
            }
            // An empty queue head has no descriptors to run, so the walk goes along its horizontal
            // link; otherwise it goes down into the element link.
            if (qh[1] & LINK_T) {
                curr_qh = 0;
                link = qh[0];
            } else {
                curr_qh = link;
                link = qh[1];
            }
            continue;
        }

        UHCITD td;
        if (!read_le32s(s, link & ~0xfu, &td.link, 4)) {
            break;
        }
        uint32_t old_ctrl = td.ctrl;
        TDResult r = uhci_handle_td(s, nullptr, curr_qh, &td, link, &int_mask);
        // Just the control word is written back, and only when it changed, which leaves
        // descriptors that are still pending untouched.
        if (old_ctrl != td.ctrl) {
            write_le32(s, (link & ~0xfu) + 4, td.ctrl);
        }
        if (r == TD_RESULT_FRAME_ABORT) {
            break;
        }
        if (r != TD_RESULT_DONE) {
            // No progress on this queue: leave its element pointer alone so that the same
            // descriptor is met again next time, and carry on with the next queue head. A
            // descriptor outside a queue simply passes on to its own link.
            if (curr_qh) {
                uint32_t qh_link;
                if (!read_le32s(s, curr_qh & ~0xfu, &qh_link, 1)) {
                    break;
                }
                curr_qh = 0;
                link = qh_link;
            } else {
                link = td.link;
            }
            continue;
        }
        link = td.link;
        td_count++;
        s->frame_bytes += (td.ctrl & TD_CTRL_ACTLEN) + 1;
        if (curr_qh) {
            // Advancing the element pointer retires the descriptor from the queue; without this
            // the next visit would find it again.
            write_le32(s, (curr_qh & ~0xfu) + 4, link);
            // Without the depth-first flag one descriptor is done per visit and the walk moves
            // sideways to the next queue head. With it, the walk stays in this queue.
            if (!(link & LINK_VF)) {
                uint32_t qh_link;
                if (!read_le32s(s, curr_qh & ~0xfu, &qh_link, 1)) {
                    break;
                }
                curr_qh = 0;
                link = qh_link;
            }
        }
    }
    // Merged rather than raised here, since several frames and completion passes may add causes
    // before the timer reports them together.
    s->pending_int_mask |= int_mask;
}

void uhci_bh(void *opaque)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    uhci_process_frame(s);
}

void uhci_frame_timer(void *opaque)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    s->completion_pass = false;
    // The full frame walk below also reaps finished transfers, so a scheduled completion pass is
    // no longer needed.
    yavo_bh_cancel(s->bh);
    // The run bit is acted on here, a tick after it was cleared: in-flight transfers are cancelled
    // and the timer is not armed again.
    if (!(s->cmd & CMD_RS)) {
        timer_del(&s->frame_timer);
        uhci_cancel_all(s);
        s->status |= STS_HCHALTED;
        return;
    }
    int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    // Counts the frames from the last one run up to now. If expire_time is 100 ms and the clock
    // reads 104.3 ms, that is 5.3 ms since 99 ms, so 5 frames are due; a punctual tick gives 1.
    uint64_t frames = (uint64_t)(now - (s->expire_time - FRAME_NS)) / (uint64_t)FRAME_NS;
    // A long stall is not replayed in full. With 200 frames due and maxframes at 128, 72 are
    // skipped: frnum and expire_time move on as if they had run, 16 run in this tick, and 112
    // remain as backlog.
    if (frames > s->maxframes) {
        uint64_t skipped = frames - s->maxframes;
        s->expire_time += (int64_t)(skipped * FRAME_NS);
        s->frnum = (uint16_t)((s->frnum + skipped) & 0x7ff);
        frames = s->maxframes;
    }
    if (frames > MAX_FRAMES_A_TICK) {
        frames = MAX_FRAMES_A_TICK;
    }
    // The run bit is tested again each time because a bad descriptor can clear it in the middle of
    // the batch.
    for (uint64_t i = 0; i < frames && (s->cmd & CMD_RS); i++) {
        s->frame_bytes = 0;
        for (UHCIEndpointQueue *q = s->queues; q; q = q->next) {
            // Lowered before the walk and tested after it. A queue visited in this frame is back
            // at 32 by then, so only one that has gone 32 frames without a visit reaches 0.
            q->valid_countdown--;
        }
        uhci_process_frame(s);
        UHCIEndpointQueue *q = s->queues;
        while (q) {
            UHCIEndpointQueue *next = q->next;
            if (q->valid_countdown == 0) {
                uhci_queue_free(q);
            }
            q = next;
        }
        // Advanced before the interrupt is raised, so the guest's handler sees a frame number past
        // the one that completed.
        s->frnum = (uint16_t)((s->frnum + 1) & 0x7ff);
        s->expire_time += FRAME_NS;
    }
    if (s->pending_int_mask) {
        // The causes are latched in status2 until the guest clears STS_USBINT, even if further
        // ticks add more.
        s->status2 |= (uint8_t)s->pending_int_mask;
        s->status |= STS_USBINT;
        uhci_update_irq(s);
    }
    s->pending_int_mask = 0;
    timer_mod_ns(&s->frame_timer, now + FRAME_NS);
}

// ---------------------------------------------------------------------------
// Reset and registers

void uhci_reset(DeviceState *dev)
{
    UHCIState *s = UHCI(dev);
    s->dev.config[0x6a] = 0x01;
    s->dev.config[0x6b] = 0x00;
    s->cmd = 0;
    s->status = STS_HCHALTED;
    s->status2 = 0;
    s->intr = 0;
    s->fl_base_addr = 0;
    s->sof_timing = 64;
    for (int i = 0; i < NB_PORTS; i++) {
        UHCIPort *port = &s->ports[i];
        // This bit is inside PORT_READ_ONLY, so guest writes leave it set.
        port->ctrl = 0x0080;
        if (port->port.dev && port->port.dev->attached) {
            // Done after the port register is reset, so the connection state set by the port
            // callbacks is not overwritten.
            usb_port_reset(&port->port);
        }
    }
    uhci_cancel_all(s);
    if (s->bh) {
        yavo_bh_cancel(s->bh);
    }
    uhci_update_irq(s);
}

void uhci_write_cmd(UHCIState *s, uint16_t val)
{
    // Acts on the change from stopped to running only; writing the run bit again must not move
    // expire_time, or the backlog would be lost.
    if ((val & CMD_RS) && !(s->cmd & CMD_RS)) {
        s->expire_time = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + FRAME_NS;
        timer_mod_ns(&s->frame_timer, s->expire_time);
        s->status &= ~STS_HCHALTED;
    } else if (!(val & CMD_RS)) {
        s->status |= STS_HCHALTED;
    }
    if (val & CMD_GRESET) {
        for (int i = 0; i < NB_PORTS; i++) {
            USBDevice *dev = s->ports[i].port.dev;
            if (dev && dev->attached) {
                usb_device_reset(dev);
            }
        }
        // The reset clears cmd, and returning early keeps the written value from being stored over
        // it.
        uhci_reset(DEVICE(s));
        return;
    }
    if (val & CMD_HCRESET) {
        uhci_reset(DEVICE(s));
        return;
    }
    s->cmd = val;
    if (val & CMD_EGSM) {
        // A resume already detected on a port takes effect as soon as the guest enters global
        // suspend.
        if ((s->ports[0].ctrl & PORT_RD) || (s->ports[1].ctrl & PORT_RD)) {
            uhci_resume(s);
        }
    }
}

void uhci_write_portsc(UHCIState *s, int n, uint16_t val)
{
    UHCIPort *port = &s->ports[n];
    USBDevice *dev = port->port.dev;
    // The device is reset on the rising edge of the bit, so holding it or clearing it has no
    // further effect on the device.
    if (dev && dev->attached && (val & PORT_RESET) && !(port->ctrl & PORT_RESET)) {
        usb_device_reset(dev);
    }
    if (!(port->ctrl & PORT_CCS)) {
        val &= ~PORT_EN;
    }
    // Read-only bits come from the old value and the rest from the guest; the next line then
    // clears change bits written as 1. With CCS, CSC and EN set (0x07), writing 0x06 leaves 0x05:
    // still connected and enabled, change acknowledged.
    port->ctrl = (uint16_t)((port->ctrl & PORT_READ_ONLY) | (val & ~PORT_READ_ONLY));
    port->ctrl &= (uint16_t)~(val & PORT_WRITE_CLEAR);
}

void uhci_port_write(void *opaque, hwaddr addr, uint64_t v, unsigned)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    uint16_t val = (uint16_t)v;
    switch (addr) {
    case 0x00:
        uhci_write_cmd(s, val);
        break;
    case 0x02:
        // Status bits are cleared by writing 1 to them.
        s->status &= (uint16_t)~val;
        // The hidden causes must go along with the visible bit, because uhci_update_irq looks at
        // status2 and would keep the line high.
        if (val & STS_USBINT) {
            s->status2 = 0;
        }
        uhci_update_irq(s);
        break;
    case 0x04:
        s->intr = val;
        uhci_update_irq(s);
        break;
    case 0x06:
        // The frame number belongs to the timer while the controller runs, so guest writes count
        // only when it is halted.
        if (s->status & STS_HCHALTED) {
            s->frnum = val & 0x7ff;
        }
        break;
    case 0x08:
        // The frame list is 4 KiB aligned, so the low 12 bits are dropped.
        s->fl_base_addr = (s->fl_base_addr & 0xffff0000u) | (val & 0xf000u);
        break;
    case 0x0a:
        s->fl_base_addr = (s->fl_base_addr & 0xffffu) | ((uint32_t)val << 16);
        break;
    case 0x0c:
        s->sof_timing = (uint8_t)val;
        break;
    case 0x10:
    case 0x12:
        uhci_write_portsc(s, (int)(addr - 0x10) / 2, val);
        break;
    default:
        break;
    }
}

uint64_t uhci_port_read(void *opaque, hwaddr addr, unsigned)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    switch (addr) {
    case 0x00:
        return s->cmd;
    case 0x02:
        return s->status;
    case 0x04:
        return s->intr;
    case 0x06:
        return s->frnum;
    case 0x08:
        return s->fl_base_addr & 0xffff;
    case 0x0a:
        return (s->fl_base_addr >> 16) & 0xffff;
    case 0x0c:
        return s->sof_timing;
    case 0x10:
    case 0x12:
        return s->ports[(addr - 0x10) / 2].ctrl;
    default:
        // Offsets without a register read with bit 7 clear, unlike the port registers, where reset
        // sets that bit.
        return 0xff7f;
    }
}

// The handlers switch on even offsets and deal with 16 bits at a time, hence the fixed 2-byte
// implementation size; guests may use accesses of 1 to 4 bytes.
const MemoryRegionAccessOps uhci_ioport_ops = {
    .read = uhci_port_read,
    .write = uhci_port_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {2, 2, false},
};

// ---------------------------------------------------------------------------
// Port operations

UHCIState *port_uhci(USBPort *port)
{
    return static_cast<UHCIState *>(port->opaque);
}

void uhci_attach(USBPort *port1)
{
    UHCIState *s = port_uhci(port1);
    UHCIPort *port = &s->ports[port1->index];
    port->ctrl |= PORT_CCS | PORT_CSC;
    if (port->port.dev->speed == USB_SPEED_LOW) {
        port->ctrl |= PORT_LSDA;
    } else {
        port->ctrl &= ~PORT_LSDA;
    }
    uhci_resume(s);
}

void uhci_detach(USBPort *port1)
{
    UHCIState *s = port_uhci(port1);
    UHCIPort *port = &s->ports[port1->index];
    if (port1->dev) {
        // The queues hold endpoint pointers into the device, so they must go before it does.
        uhci_cancel_device(s, port1->dev);
    }
    if (port->ctrl & PORT_CCS) {
        port->ctrl &= ~PORT_CCS;
        port->ctrl |= PORT_CSC;
    }
    // The port drops out of the enabled state with the device, and the guest has to enable it
    // again after the next connection.
    if (port->ctrl & PORT_EN) {
        port->ctrl &= ~PORT_EN;
        port->ctrl |= PORT_ENC;
    }
    uhci_resume(s);
}

// A device further down, such as one behind a hub, has gone. Its queues are cancelled, but the
// root port's own state does not change.
void uhci_child_detach(USBPort *port1, USBDevice *child)
{
    uhci_cancel_device(port_uhci(port1), child);
}

void uhci_wakeup(USBPort *port1)
{
    UHCIState *s = port_uhci(port1);
    UHCIPort *port = &s->ports[port1->index];
    // Ignored unless the port is suspended, and reported once until the guest clears the resume
    // bit.
    if ((port->ctrl & PORT_SUSPEND) && !(port->ctrl & PORT_RD)) {
        port->ctrl |= PORT_RD;
        uhci_resume(s);
    }
}

void uhci_async_complete(USBPort *port, USBPacket *packet)
{
    // Steps back from the embedded packet to the transfer around it, which works because every
    // packet submitted here is a member of one.
    UHCIPendingTransfer *a = reinterpret_cast<UHCIPendingTransfer *>(reinterpret_cast<char *>(packet) -
                                                                     offsetof(UHCIPendingTransfer, packet));
    UHCIState *s = port_uhci(port);
    // The packet is being dropped from the endpoint's queue without a result, so it is unlinked
    // and freed with no cancel call.
    if (packet->status == USB_RET_REMOVE_FROM_QUEUE) {
        pending_unlink(a);
        pending_free(a);
        return;
    }
    // Nothing is written to the guest here. The descriptor must be reached through the schedule
    // again, so the bottom half walks the current frame to reap it.
    a->done = true;
    s->completion_pass = true;
    yavo_bh_schedule(s->bh);
}

const USBPortOps uhci_port_ops = {
    .attach = uhci_attach,
    .detach = uhci_detach,
    .child_detach = uhci_child_detach,
    .wakeup = uhci_wakeup,
    .complete = uhci_async_complete,
};

const USBBusOps uhci_bus_ops = {};

// ---------------------------------------------------------------------------
// Realize, saved state, types

const UHCIInfo uhci_info[] = {
    {"piix3-usb-uhci", 0x8086, 0x7020, 0x01, 3, true},
    {"piix4-usb-uhci", 0x8086, 0x7112, 0x01, 3, true},
    {"ich9-usb-uhci1", 0x8086, 0x2934, 0x03, 0, false},
    {"ich9-usb-uhci2", 0x8086, 0x2935, 0x03, 1, false},
    {"ich9-usb-uhci3", 0x8086, 0x2936, 0x03, 2, false},
    {"ich9-usb-uhci4", 0x8086, 0x2937, 0x03, 0, false},
    {"ich9-usb-uhci5", 0x8086, 0x2938, 0x03, 1, false},
    {"ich9-usb-uhci6", 0x8086, 0x2939, 0x03, 2, false},
};

const UHCIInfo *uhci_info_of(const char *type_name)
{
    for (const UHCIInfo &info : uhci_info) {
        if (strcmp(info.name, type_name) == 0) {
            return &info;
        }
    }
    // An unknown type name falls back to the first entry, so callers need no null check.
    return &uhci_info[0];
}

void usb_uhci_common_realize(PCIDevice *dev, Error **errp)
{
    UHCIState *s = UHCI(dev);
    const UHCIInfo *info = uhci_info_of(object_get_typename(OBJECT(dev)));
    dev->config[PCI_CLASS_PROG] = 0x00;
    dev->config[0x60] = 0x10;
    // The table counts pins from 0 while the config register counts from 1, where 0 means no
    // interrupt; irq_pin 3 is stored as 4, INTD.
    dev->config[PCI_INTERRUPT_PIN] = (uint8_t)(info->irq_pin + 1);

    // As a companion, the ports are registered on the named bus of another controller and this
    // function creates no bus of its own.
    if (s->masterbus) {
        USBPort *ports[NB_PORTS];
        for (int i = 0; i < NB_PORTS; i++) {
            ports[i] = &s->ports[i].port;
        }
        if (!usb_register_companion(s->masterbus, ports, NB_PORTS, s->firstport, s, &uhci_port_ops,
                                    USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL, errp)) {
            // Leaves before the bottom half and timer exist, and own_bus is not set.
            return;
        }
        s->own_bus = false;
    } else {
        usb_bus_new(&s->bus, sizeof(s->bus), &uhci_bus_ops, DEVICE(dev));
        for (int i = 0; i < NB_PORTS; i++) {
            usb_register_port(&s->bus, &s->ports[i].port, s, i, &uhci_port_ops,
                              USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL);
        }
        s->own_bus = true;
    }
    s->bh = yavo_bh_new_full(uhci_bh, s, "uhci_bh",
                             reinterpret_cast<MemReentrancyGuard *>(&DEVICE(dev)->mem_reentrancy_guard));
    timer_init_ns(&s->frame_timer, YAVO_CLOCK_VIRTUAL, uhci_frame_timer, s);
    s->timer_ready = true;
    s->num_ports_vmstate = NB_PORTS;
    s->queues = nullptr;
    memory_region_init_io(&s->io_bar, OBJECT(s), &uhci_ioport_ops, s, "uhci", 0x20);
    pci_register_bar(dev, 4, PCI_BASE_ADDRESS_SPACE_IO, &s->io_bar);
}

void usb_uhci_exit(PCIDevice *dev)
{
    UHCIState *s = UHCI(dev);
    // Timer and bottom half go first, so no frame can run while the queues are torn down. The
    // queues go before the bus, because freeing one still uses its endpoint and device.
    if (s->timer_ready) {
        timer_deinit(&s->frame_timer);
        s->timer_ready = false;
    }
    if (s->bh) {
        yavo_bh_delete(s->bh);
        s->bh = nullptr;
    }
    uhci_cancel_all(s);
    if (s->own_bus) {
        usb_bus_release(&s->bus);
    }
}

int uhci_post_load(void *opaque, int version_id)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    // Version 1 streams carry no expire_time, so the next frame is taken to be due one frame from
    // now.
    if (version_id < 2) {
        s->expire_time = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + FRAME_NS;
    }
    // Loaded values are forced into the ranges the register writes keep: 11 bits of frame number
    // and a 4 KiB aligned list.
    s->frnum &= 0x7ff;
    s->fl_base_addr &= ~0xfffu;
    return 0;
}

const SavedStateField uhci_port_fields[] = {
    vmstate_field("ctrl", offsetof(UHCIPort, ctrl), 2, &vmstate_info_uint16),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_uhci_port = {
    .name = "uhci port",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = uhci_port_fields,
};

// Uses the member's name for both the stream name and the offset, so renaming a member changes the
// saved format's field name as well.
#define U_FIELD(name, type, size, ...) \
    vmstate_field(#name, offsetof(UHCIState, name), size, &vmstate_info_##type, ##__VA_ARGS__)

// The last two fields were added in versions 2 and 3, as their final argument says. In-flight
// transfers are not part of the state.
const SavedStateField uhci_fields[] = {
    vmstate_nested("dev", offsetof(UHCIState, dev), sizeof(PCIDevice), &vmstate_pci_device),
    U_FIELD(num_ports_vmstate, uint8_equal, 1),
    vmstate_nested("ports", offsetof(UHCIState, ports), sizeof(UHCIPort), &vmstate_uhci_port, NB_PORTS),
    U_FIELD(cmd, uint16, 2),
    U_FIELD(status, uint16, 2),
    U_FIELD(intr, uint16, 2),
    U_FIELD(frnum, uint16, 2),
    U_FIELD(fl_base_addr, uint32, 4),
    U_FIELD(sof_timing, uint8, 1),
    U_FIELD(status2, uint8, 1),
    vmstate_field("frame_timer", offsetof(UHCIState, frame_timer), sizeof(YAVOTimer), &vmstate_info_timer),
    U_FIELD(expire_time, int64, 8, VMS_SCALAR, 2),
    U_FIELD(pending_int_mask, uint32, 4, VMS_SCALAR, 3),
    vmstate_end_of_fields(),
};
#undef U_FIELD

const SavedStateDescription vmstate_uhci = {
    .name = "uhci",
    .version_id = 3,
    .minimum_version_id = 1,
    .post_load = uhci_post_load,
    .fields = uhci_fields,
};

const DeviceProperty uhci_properties_companion[] = {
    DEFINE_PROP_STRING("masterbus", UHCIState, masterbus),
    DEFINE_PROP_UINT32("firstport", UHCIState, firstport, 0),
    DEFINE_PROP_UINT32("bandwidth", UHCIState, frame_bandwidth, 1280),
    DEFINE_PROP_UINT32("maxframes", UHCIState, maxframes, 128),
};

const DeviceProperty uhci_properties_standalone[] = {
    DEFINE_PROP_UINT32("bandwidth", UHCIState, frame_bandwidth, 1280),
    DEFINE_PROP_UINT32("maxframes", UHCIState, maxframes, 128),
};

void uhci_class_init(ObjectClass *klass, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    k->class_id = 0x0c03;
    dc->vmsd = &vmstate_uhci;
    device_class_set_legacy_reset(dc, uhci_reset);
    dc->categories |= 1ULL << DEVICE_CATEGORY_USB;
}

void uhci_data_class_init(ObjectClass *klass, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    const UHCIInfo *info = static_cast<const UHCIInfo *>(data);
    k->realize = usb_uhci_common_realize;
    // Functions that cannot be unplugged get no exit handler, which matches hotpluggable being
    // cleared for them below.
    k->exit = info->unplug ? usb_uhci_exit : nullptr;
    k->vendor_id = info->vendor_id;
    k->device_id = info->device_id;
    k->revision = info->revision;
    // The same flag picks the property set, so masterbus and firstport exist only on the ICH9
    // functions; on the others masterbus stays null and they create their own bus.
    if (!info->unplug) {
        dc->hotpluggable = false;
        device_class_set_props(dc, uhci_properties_companion);
    } else {
        device_class_set_props(dc, uhci_properties_standalone);
    }
}


const InterfaceRef uhci_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void uhci_register_types(void)
{
    static const TypeDescriptor base = {
        .name = TYPE_UHCI,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(UHCIState),
        .abstract = true,
        .class_init = uhci_class_init,
        .interfaces = uhci_interfaces,
    };
    type_register_static(&base);
    // Static, so the descriptors stay valid after this function returns.
    static TypeDescriptor types[sizeof(uhci_info) / sizeof(uhci_info[0])];
    for (size_t i = 0; i < sizeof(uhci_info) / sizeof(uhci_info[0]); i++) {
        types[i] = {};
        types[i].name = uhci_info[i].name;
        types[i].parent = TYPE_UHCI;
        types[i].class_init = uhci_data_class_init;
        // The cast only fits the untyped class_data pointer; uhci_data_class_init takes it back as
        // const and does not write through it.
        types[i].class_data = const_cast<UHCIInfo *>(&uhci_info[i]);
        type_register_static(&types[i]);
    }
}

}  // namespace

type_init(uhci_register_types)
