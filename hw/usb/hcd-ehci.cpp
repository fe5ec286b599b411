// The EHCI host controller (USB 2.0, high speed) as a PCI function:
// "pci-ehci-usb" (abstract) with "usb-ehci" and the ICH9 functions
// "ich9-usb-ehci1/2", which accept UHCI companions on their ports. One
// state machine walks both schedules (the async list of queue heads and the
// periodic frame list); host-side queues and packets mirror the guest's
// queue heads and qTDs so that transfers finished later are matched, and
// a guest that changes descriptors under a running transfer is noticed.
//
// Guest memory is hostile: every walk is bounded (100 queue heads looking
// for the list head, one visit per queue head a pass, EHCI_MAX_STEPS
// states a run, 16 iTDs/siTDs a run, EHCI_MAX_QUEUES queues a schedule,
// EHCI_MAX_PACKETS packets a queue, 20 KiB a qTD) and every access goes
// through the function's bus-master address space.
#include <algorithm>
#include <glib.h>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/pci/pci.h"
#include "hw/usb/usb.h"
#include "migration/vmstate.h"
#include "system/dma.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"

// Emulates a USB 2.0 host controller whose work is done in one bottom half, ehci_work_bh. Register
// writes, device wakeups, finished transfers and the frame timer schedule it; it moves the frame
// index by the virtual time that passed, walks the periodic list once a frame and the async list
// once a run, publishes due interrupts and rearms the timer. A walk copies guest descriptors into
// host queues and packets, submits them, and writes results back either at once or in the walk
// after an asynchronous completion. Ports marked as owned by a companion pass their events on to
// it.
#define TYPE_PCI_EHCI "pci-ehci-usb"

namespace {

constexpr int NB_PORTS = 6;
// Eight microframes make one frame; the low three bits of the frame index count them.
constexpr int64_t UFRAME_NS = 125000;
constexpr int64_t FRAME_NS = 1000000;
// Microframes a run processes before it may stop early for a visible interrupt; 24 is three
// frames.
constexpr unsigned MIN_UFR_PER_TICK = 24;
// A guest queues qTDs by writing memory only, so the model finds them on its
// next walk of the async schedule. After a walk moved a transfer, the
// schedule is walked every microframe for this long (a driver under load
// queues the next stage of a transfer within it); only then does the
// polling slow down by the frame-based step-down.
constexpr int64_t ASYNC_BUSY_NS = 4 * FRAME_NS;
// A qTD has five page pointers, so 20480 bytes at most, while its 15-bit length field can say up
// to 32767. ehci_execute refuses anything above this limit.
constexpr uint32_t BUFF_SIZE = 5 * 4096;
constexpr unsigned MAX_QH_HEAD_SEARCH = 100;
constexpr unsigned MAX_ISOC_A_RUN = 16;
constexpr unsigned EHCI_MAX_STEPS = 8192;
constexpr unsigned EHCI_MAX_QUEUES = 256;
constexpr unsigned EHCI_MAX_PACKETS = 256;

// Operational registers, word index from the operational base.
enum {
    R_USBCMD = 0,
    R_USBSTS = 1,
    R_USBINTR = 2,
    R_FRINDEX = 3,
    R_CTRLDSSEGMENT = 4,
    R_PERIODICLISTBASE = 5,
    R_ASYNCLISTADDR = 6,
    R_CONFIGFLAG = 16,
    // Seventeen words end at byte 0x44, which is kPortsOffset, where the port registers begin. The
    // two must change together.
    NB_OPREGS = 17,
};
constexpr uint32_t CMD_RUNSTOP = 1 << 0;
constexpr uint32_t CMD_HCRESET = 1 << 1;
constexpr uint32_t CMD_FLS = 3 << 2;
constexpr uint32_t CMD_PSE = 1 << 4;
constexpr uint32_t CMD_ASE = 1 << 5;
constexpr uint32_t CMD_IAAD = 1 << 6;
constexpr uint32_t STS_INT = 1 << 0;
constexpr uint32_t STS_ERRINT = 1 << 1;
constexpr uint32_t STS_PCD = 1 << 2;
constexpr uint32_t STS_FLR = 1 << 3;
constexpr uint32_t STS_HSE = 1 << 4;
constexpr uint32_t STS_IAA = 1 << 5;
constexpr uint32_t STS_HALT = 1 << 12;
constexpr uint32_t STS_REC = 1 << 13;
constexpr uint32_t STS_PSS = 1 << 14;
constexpr uint32_t STS_ASS = 1 << 15;
constexpr uint32_t PORTSC_CONNECT = 1 << 0;
constexpr uint32_t PORTSC_CSC = 1 << 1;
constexpr uint32_t PORTSC_PED = 1 << 2;
constexpr uint32_t PORTSC_PEDC = 1 << 3;
constexpr uint32_t PORTSC_OCC = 1 << 5;
constexpr uint32_t PORTSC_FPRES = 1 << 6;
constexpr uint32_t PORTSC_SUSPEND = 1 << 7;
constexpr uint32_t PORTSC_PRESET = 1 << 8;
constexpr uint32_t PORTSC_POWER = 1 << 12;
constexpr uint32_t PORTSC_OWNER = 1 << 13;
// Bits 1, 3 and 5: the connect, enable and overcurrent change flags, which a guest clears by
// writing 1.
constexpr uint32_t PORTSC_RWC_MASK = 0x0000002a;
// Despite the name, these are the bits ehci_port_write takes over from the guest's value: resume,
// suspend and reset, plus bits 20 to 22.
constexpr uint32_t PORTSC_RO_MASK = 0x007001c0;

enum {
    // A link word holds the end mark in bit 0, the type in bits 1 and 2 and a 32-byte aligned
    // address above. 0x11002 is thus a queue head at 0x11000.
    NLPTR_TBIT = 1,
    NLPTR_TYPE_ITD = 0,
    NLPTR_TYPE_QH = 1,
    NLPTR_TYPE_STITD = 2,
    NLPTR_TYPE_FSTN = 3,
};

// qTD and QH words.
constexpr unsigned QTD_NEXT = 0, QTD_ALTNEXT = 1, QTD_TOKEN = 2, QTD_BUF0 = 3;
// The overlay from word 4 on has the layout of a qTD, so the QTD_ indexes apply to it: its token
// is word 4 + 2 = 6.
constexpr unsigned QH_NEXT = 0, QH_EPCHAR = 1, QH_EPCAP = 2, QH_CURRENT = 3, QH_OVERLAY = 4;
constexpr uint32_t TOKEN_PING = 1 << 0;
constexpr uint32_t TOKEN_XACTERR = 1 << 3;
constexpr uint32_t TOKEN_BABBLE = 1 << 4;
constexpr uint32_t TOKEN_HALT = 1 << 6;
constexpr uint32_t TOKEN_ACTIVE = 1 << 7;
constexpr uint32_t TOKEN_CERR = 3 << 10;
constexpr uint32_t TOKEN_IOC = 1 << 15;
constexpr uint32_t TOKEN_DTOGGLE = 1u << 31;

// Example for the three token readers: 0x00400d80 has packet code 1 (IN), current page 0 and 64
// bytes to go.
uint32_t token_pid(uint32_t t) { return (t >> 8) & 3; }
uint32_t token_cpage(uint32_t t) { return (t >> 12) & 7; }
uint32_t token_tbytes(uint32_t t) { return (t >> 16) & 0x7fff; }
uint32_t nlptr_type(uint32_t l) { return (l >> 1) & 3; }
uint32_t nlptr_get(uint32_t l) { return l & ~0x1fu; }

enum EHCIState_ {
    // valid_state tests the range from this value to EST_HORIZONTALQH, and the numbers go into
    // saved state: keep the first and last in place and do not renumber.
    EST_INACTIVE = 1000,
    EST_ACTIVE,
    EST_EXECUTING,
    EST_SLEEPING,
    EST_WAITLISTHEAD,
    EST_FETCHENTRY,
    EST_FETCHQH,
    EST_FETCHITD,
    EST_FETCHSITD,
    EST_ADVANCEQUEUE,
    EST_FETCHQTD,
    EST_EXECUTE,
    EST_WRITEBACK,
    EST_HORIZONTALQH,
};

enum {
    // NONE has no mapped buffers, INITIALIZED has them mapped, INFLIGHT is held by the device, and
    // FINISHED has a result that still has to be written back. ehci_free_packet decides by this
    // what to cancel and unmap.
    EHCI_ASYNC_NONE = 0,
    EHCI_ASYNC_INITIALIZED,
    EHCI_ASYNC_INFLIGHT,
    EHCI_ASYNC_FINISHED,
};

struct EHCIState;
struct EHCIEndpointQueue;

// Host copy of one guest qTD together with its transfer, owned by the queue it is linked into.
struct EHCIQueuedPacket {
    EHCIEndpointQueue *queue;
    EHCIQueuedPacket *next, *prev;
    uint32_t qtdaddr;
    // The words as last read from the guest; ehci_verify_qtd compares them with memory to notice
    // changes.
    uint32_t qtd[8];
    // Embedded by value: ehci_async_complete_packet gets from the address of this member back to
    // the whole structure.
    USBPacket packet;
    DmaScatterList sgl;
    int pid;
    int async;
};

// Mirrors one guest queue head across walks. The first packet is the qTD being worked on; those
// behind it were submitted ahead.
struct EHCIEndpointQueue {
    EHCIState *ehci;
    EHCIEndpointQueue *next, *prev;
    // The link word as found, type bits included. It is the lookup key, and needs nlptr_get before
    // use as an address.
    uint32_t qh_link;
    bool async;
    // Visits in the current walk. A second visit means the list has looped and ends the walk; zero
    // after a walk means the queue head was not reached.
    int seen_count;
    uint64_t last_seen_ns;
    uint32_t qh[12];
    uint32_t qtdaddr;
    // Direction last used, kept so that the old pipe can be told to stop when a data endpoint
    // changes direction.
    int previous_pid;
    // Cached device. It must be dropped on detach, hence the ehci_queues_rip_device calls there.
    USBDevice *dev;
    // Transactions left for a periodic queue in this visit; async queues do not consume it.
    int transaction_budget;
    EHCIQueuedPacket *first, *last;
    unsigned npackets;
};

struct EHCIQueueList {
    EHCIEndpointQueue *first;
    unsigned count;
};

struct EHCIState {
    PCIDevice dev;
    MemoryRegion mem;
    MemoryRegion mem_caps;
    MemoryRegion mem_opreg;
    MemoryRegion mem_ports;
    USBBus bus;
    uint8_t caps[16];
    uint32_t opreg[NB_OPREGS];
    uint32_t portsc[NB_PORTS];
    USBPort ports[NB_PORTS];
    // Null where no companion registered. A port's owner bit may be set just where this is
    // non-null, since the port callbacks use the pointer without a test.
    USBPort *companion_ports[NB_PORTS];
    uint32_t companion_total;
    // Status bits held back until the interrupt threshold allows them into USBSTS.
    uint32_t usbsts_pending;
    // Frame index from which ehci_commit_irq may publish the pending bits.
    uint32_t usbsts_frindex;
    YAVOTimer frame_timer;
    bool timer_ready;
    YAVOBH *work_bh;
    // Virtual time up to which microframes have been accounted for. It advances in whole
    // microframes, so a remainder carries over to the next run.
    uint64_t last_run_ns;
    // Extra frames to wait before the next run; it grows while the schedule is idle and drops to 0
    // on activity.
    uint32_t async_stepdown;
    uint32_t astate;
    uint32_t pstate;
    uint32_t a_fetch_addr;
    uint32_t p_fetch_addr;
    // Countdown in microframes, set to 512 (64 frames) on activity. Until it runs out,
    // async_stepdown stays at 0.
    uint32_t periodic_activity;
    bool async_irq_requested;
    bool in_work;
    // Asks for one earlier run after an async transfer interrupt.
    bool int_req_by_async;
    bool async_progress;           // the current walk moved an async transfer
    uint64_t async_busy_until_ns;  // walk every microframe until this time
    uint32_t maxframes;
    bool accepts_companions;
    bool bus_ready;
    unsigned isoc_count;
    EHCIQueueList aqueues;
    EHCIQueueList pqueues;
    // Isochronous transactions are handled one by one inside ehci_process_itd, so one packet is
    // reused for them.
    USBPacket ipacket;
    DmaScatterList isgl;
    VMChangeStateEntry *vmstate_entry;
};

struct EHCIInfo {
    const char *name;
    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t revision;
    bool companion;
};

EHCIState *EHCI(const void *obj)
{
    return OBJECT_CHECK(EHCIState, obj, TYPE_PCI_EHCI);
}

// These return references, so callers both read and assign the register through them.
uint32_t &usbcmd(EHCIState *s) { return s->opreg[R_USBCMD]; }
uint32_t &usbsts(EHCIState *s) { return s->opreg[R_USBSTS]; }
uint32_t &frindex(EHCIState *s) { return s->opreg[R_FRINDEX]; }

bool ehci_enabled(EHCIState *s) { return usbcmd(s) & CMD_RUNSTOP; }
bool ehci_async_enabled(EHCIState *s) { return ehci_enabled(s) && (usbcmd(s) & CMD_ASE); }
bool ehci_periodic_enabled(EHCIState *s) { return ehci_enabled(s) && (usbcmd(s) & CMD_PSE); }

void ehci_reset(DeviceState *d);

// ---------------------------------------------------------------------------
// Guest memory

GuestAddressSpace *ehci_as(EHCIState *s)
{
    return pci_get_address_space(&s->dev);
}

bool get_dwords(EHCIState *s, uint32_t addr, uint32_t *buf, unsigned n)
{
    // On a failed read the buffer contents must not be used; callers end the walk or skip the
    // entry.
    if (address_space_read(ehci_as(s), addr, MEMTXATTRS_UNSPECIFIED, buf, n * 4u) != MEMTX_OK) {
        return false;
    }
    for (unsigned i = 0; i < n; i++) {
        buf[i] = GUINT32_FROM_LE(buf[i]);
    }
    return true;
}

void put_dwords(EHCIState *s, uint32_t addr, const uint32_t *buf, unsigned n)
{
    uint32_t tmp[16];
    // Sixteen words is an iTD, the largest structure written back.
    assert(n <= 16);
    for (unsigned i = 0; i < n; i++) {
        tmp[i] = GUINT32_TO_LE(buf[i]);
    }
    address_space_write(ehci_as(s), addr, MEMTXATTRS_UNSPECIFIED, tmp, n * 4u);
}

// ---------------------------------------------------------------------------
// Interrupts

void ehci_update_irq(EHCIState *s)
{
    // The line is recomputed from status and enable, so it drops as soon as the guest clears the
    // last enabled bit. 0x3f covers the six interrupt causes.
    pci_set_irq(&s->dev, (usbsts(s) & s->opreg[R_USBINTR] & 0x3f) != 0);
}

void ehci_raise_irq(EHCIState *s, uint32_t bits)
{
    // Port change, rollover and host error show at once. The rest, such as transfer completion and
    // the async doorbell, wait for the threshold in ehci_commit_irq.
    uint32_t now = bits & (STS_PCD | STS_FLR | STS_HSE);
    if (now) {
        usbsts(s) |= now;
        ehci_update_irq(s);
    }
    s->usbsts_pending |= bits & ~(STS_PCD | STS_FLR | STS_HSE);
}

void ehci_commit_irq(EHCIState *s)
{
    // Held until the frame index reaches the point set by the previous commit, which limits how
    // often the guest is interrupted.
    if (!s->usbsts_pending || s->usbsts_frindex > frindex(s)) {
        return;
    }
    usbsts(s) |= s->usbsts_pending;
    s->usbsts_pending = 0;
    // Bits 16 to 23 of USBCMD are the threshold in microframes. With the reset value 0x00080000 a
    // commit at index 0x100 holds the next one until 0x108.
    s->usbsts_frindex = frindex(s) + ((usbcmd(s) >> 16) & 0xff);
    ehci_update_irq(s);
}

void ehci_update_halt(EHCIState *s)
{
    if (ehci_enabled(s)) {
        // Clearing the run bit is not enough for HALT: both schedules must also have gone
        // inactive, so ehci_set_state calls this again when one does.
        usbsts(s) &= ~STS_HALT;
    } else if (s->astate == EST_INACTIVE && s->pstate == EST_INACTIVE) {
        usbsts(s) |= STS_HALT;
    }
}

void ehci_set_state(EHCIState *s, bool async, uint32_t state)
{
    if (async) {
        s->astate = state;
        // The schedule status bits in USBSTS follow the state here, which is why state changes go
        // through this function; ehci_reset and loading set the fields directly and bring the
        // registers with them.
        if (state == EST_INACTIVE) {
            usbsts(s) &= ~STS_ASS;
            ehci_update_halt(s);
        } else {
            usbsts(s) |= STS_ASS;
        }
    } else {
        s->pstate = state;
        if (state == EST_INACTIVE) {
            usbsts(s) &= ~STS_PSS;
            ehci_update_halt(s);
        } else {
            usbsts(s) |= STS_PSS;
        }
    }
}

uint32_t ehci_get_state(EHCIState *s, bool async) { return async ? s->astate : s->pstate; }
uint32_t &fetch_addr(EHCIState *s, bool async) { return async ? s->a_fetch_addr : s->p_fetch_addr; }

// ---------------------------------------------------------------------------
// Packets and queues

EHCIQueueList *queue_list(EHCIState *s, bool async)
{
    return async ? &s->aqueues : &s->pqueues;
}

EHCIQueuedPacket *ehci_alloc_packet(EHCIEndpointQueue *q)
{
    EHCIQueuedPacket *p = g_new0(EHCIQueuedPacket, 1);
    p->queue = q;
    usb_packet_init(&p->packet);
    // Appended at the tail to keep guest order. The zeroed structure starts as EHCI_ASYNC_NONE.
    p->prev = q->last;
    if (q->last) {
        q->last->next = p;
    } else {
        q->first = p;
    }
    q->last = p;
    q->npackets++;
    return p;
}

void packet_unlink(EHCIQueuedPacket *p)
{
    EHCIEndpointQueue *q = p->queue;
    if (p->prev) {
        p->prev->next = p->next;
    } else {
        q->first = p->next;
    }
    if (p->next) {
        p->next->prev = p->prev;
    } else {
        q->last = p->prev;
    }
    q->npackets--;
}

bool ehci_state_executing(EHCIQueuedPacket *p);
bool ehci_state_writeback(EHCIEndpointQueue *q);
bool ehci_verify_qh(EHCIEndpointQueue *q, const uint32_t *qh);
bool ehci_verify_qtd(EHCIQueuedPacket *p, const uint32_t *qtd);

void ehci_free_packet(EHCIQueuedPacket *p)
{
    EHCIEndpointQueue *q = p->queue;
    EHCIState *s = q->ehci;
    // A halted queue must not take results any more, so its finished packets skip the late
    // completion and are dropped further down.
    if (p->async == EHCI_ASYNC_FINISHED && !(q->qh[QH_OVERLAY + QTD_TOKEN] & TOKEN_HALT)) {
        // Finished but not yet written back: complete it now if the guest's
        // descriptors are still the ones it was made from.
        uint32_t qh[12], qtd[8];
        if (get_dwords(s, nlptr_get(q->qh_link), qh, 12) && get_dwords(s, nlptr_get(p->qtdaddr), qtd, 8) &&
            ehci_verify_qh(q, qh) && ehci_verify_qtd(p, qtd)) {
            // Freeing can happen outside a walk or in another state of it. The two state functions
            // below set the next state themselves, so the old one is saved and put back.
            uint32_t state = ehci_get_state(s, q->async);
            ehci_state_executing(p);
            // NONE means the result reached the overlay and the buffers are unmapped; a NAK leaves
            // them mapped and there is nothing to write back.
            if (p->async == EHCI_ASYNC_NONE) {
                ehci_state_writeback(q);  // frees the packet
                ehci_set_state(s, q->async, state);
                return;
            }
            ehci_set_state(s, q->async, state);
        }
        // The result is given up on purpose. This value still gets the buffers unmapped below but
        // avoids the log message about a halted queue.
        p->async = EHCI_ASYNC_INITIALIZED;
    }
    // The device may still use the buffers, so the transfer is cancelled before they are unmapped.
    if (p->async == EHCI_ASYNC_INFLIGHT) {
        usb_cancel_packet(&p->packet);
    }
    if (p->async == EHCI_ASYNC_FINISHED && p->packet.status == USB_RET_SUCCESS) {
        yavo_log_mask(LOG_GUEST_ERROR, "EHCI: Dropping completed packet from halted %s ep %02X\n",
                      p->pid == USB_TOKEN_IN ? "in" : "out", p->packet.ep ? p->packet.ep->nr : 0);
    }
    // ehci_execute_complete sets NONE after unmapping; doing it again here would release the list
    // twice.
    if (p->async != EHCI_ASYNC_NONE) {
        usb_packet_unmap(&p->packet, &p->sgl);
        yavo_sglist_destroy(&p->sgl);
    }
    packet_unlink(p);
    usb_packet_cleanup(&p->packet);
    g_free(p);
}

// The endpoint a queue's packets go to; SETUP or the reserved code on a
// data endpoint has none.
USBEndpoint *ehci_ep(USBDevice *dev, int pid, unsigned endp)
{
    if (endp != 0 && pid != USB_TOKEN_IN && pid != USB_TOKEN_OUT) {
        return nullptr;
    }
    return usb_ep_get(dev, pid, (int)endp);
}

int ehci_cancel_queue(EHCIEndpointQueue *q)
{
    int n = 0;
    // Takes the head again on each turn because ehci_free_packet may free it through the writeback
    // path; either way one packet leaves the queue.
    while (q->first) {
        ehci_free_packet(q->first);
        n++;
    }
    // The packets are gone by now, so the device is told that the pipe they used has stopped.
    if (q->previous_pid && q->dev) {
        USBEndpoint *ep = ehci_ep(q->dev, q->previous_pid, (q->qh[QH_EPCHAR] >> 8) & 0xf);
        if (ep) {
            usb_device_ep_stopped(q->dev, ep);
        }
    }
    return n;
}

int ehci_reset_queue(EHCIEndpointQueue *q)
{
    int n = ehci_cancel_queue(q);
    // Done after the cancel, which still needs the device and direction. The next visit looks the
    // device up again, as the queue head may now name another.
    q->dev = nullptr;
    q->qtdaddr = 0;
    q->previous_pid = 0;
    return n;
}

void ehci_free_queue(EHCIEndpointQueue *q)
{
    EHCIQueueList *list = queue_list(q->ehci, q->async);
    // Must come before unlinking and freeing, since completing or cancelling packets still uses
    // the queue.
    ehci_cancel_queue(q);
    if (q->prev) {
        q->prev->next = q->next;
    } else {
        list->first = q->next;
    }
    if (q->next) {
        q->next->prev = q->prev;
    }
    list->count--;
    g_free(q);
}

EHCIEndpointQueue *ehci_alloc_queue(EHCIState *s, uint32_t addr, bool async)
{
    EHCIQueueList *list = queue_list(s, async);
    EHCIEndpointQueue *q = g_new0(EHCIEndpointQueue, 1);
    q->ehci = s;
    q->qh_link = addr;
    q->async = async;
    // New queues go to the front; list order has no meaning because lookup is by link word.
    q->next = list->first;
    if (list->first) {
        list->first->prev = q;
    }
    list->first = q;
    list->count++;
    return q;
}

EHCIEndpointQueue *ehci_find_queue_by_qh(EHCIState *s, uint32_t addr, bool async)
{
    for (EHCIEndpointQueue *q = queue_list(s, async)->first; q; q = q->next) {
        if (q->qh_link == addr) {
            return q;
        }
    }
    return nullptr;
}

void ehci_queues_rip_unused(EHCIState *s, bool async)
{
    // Four times maxframes in milliseconds: 512 ms at the default of 128. Queues unreached for
    // that long are freed.
    uint64_t maxage = (uint64_t)FRAME_NS * 4 * s->maxframes;
    EHCIEndpointQueue *q = queue_list(s, async)->first;
    while (q) {
        // Saved first because the queue may be freed in this turn; the other loops over queues do
        // the same.
        EHCIEndpointQueue *next = q->next;
        if (q->seen_count) {
            // Resets the visit count for the next walk. ehci_advance_state relies on this to tell
            // a loop from an ordinary second pass.
            q->seen_count = 0;
            q->last_seen_ns = s->last_run_ns;
        } else if (s->last_run_ns >= q->last_seen_ns + maxage) {
            ehci_free_queue(q);
        }
        q = next;
    }
}

void ehci_queues_rip_unseen(EHCIState *s, bool async)
{
    EHCIEndpointQueue *q = queue_list(s, async)->first;
    while (q) {
        EHCIEndpointQueue *next = q->next;
        // Valid right after a walk: a count of zero then means the guest has unlinked the queue
        // head. Used for the doorbell and before saving.
        if (!q->seen_count) {
            ehci_free_queue(q);
        }
        q = next;
    }
}

void ehci_queues_rip_device(EHCIState *s, USBDevice *dev, bool async)
{
    EHCIEndpointQueue *q = queue_list(s, async)->first;
    while (q) {
        EHCIEndpointQueue *next = q->next;
        // Compares the cached pointer, not the address, so queues are found even if the guest has
        // since changed the device address.
        if (q->dev == dev) {
            ehci_free_queue(q);
        }
        q = next;
    }
}

void ehci_queues_rip_all(EHCIState *s, bool async)
{
    while (queue_list(s, async)->first) {
        ehci_free_queue(queue_list(s, async)->first);
    }
}

// ---------------------------------------------------------------------------
// Ports and companions

USBDevice *ehci_find_device(EHCIState *s, uint8_t addr)
{
    for (int i = 0; i < NB_PORTS; i++) {
        // Disabled ports are not searched. After a reset several devices may answer to address 0,
        // and the enable bit selects the one being set up.
        if (!(s->portsc[i] & PORTSC_PED)) {
            continue;
        }
        USBDevice *dev = usb_find_device(&s->ports[i], addr);
        if (dev) {
            return dev;
        }
    }
    return nullptr;
}

bool device_present(USBDevice *dev)
{
    return dev && dev->state != USB_STATE_NOTATTACHED;
}

void handle_port_owner_write(EHCIState *s, int port, uint32_t owner)
{
    USBDevice *dev = s->ports[port].dev;
    uint32_t *portsc = &s->portsc[port];
    // Without a companion the port cannot change hands, and a write of the current owner must not
    // cause a detach.
    if (!s->companion_ports[port] || (*portsc & PORTSC_OWNER) == (owner & PORTSC_OWNER)) {
        return;
    }
    bool present = device_present(dev);
    if (present) {
        // Detach runs under the old owner and attach under the new one, so each side sees the
        // device leave or arrive.
        usb_detach(&s->ports[port]);
    }
    *portsc &= ~PORTSC_OWNER;
    *portsc |= owner & PORTSC_OWNER;
    if (present && dev->attached) {
        usb_attach(&s->ports[port]);
    }
}

void ehci_port_write(EHCIState *s, int port, uint32_t val)
{
    // Order matters: change flags are cleared by writing 1, the enable bit can just be cleared,
    // ownership moves, and then the masked bits are copied in. The last step must not disturb what
    // the owner change did to the connect bits.
    uint32_t *portsc = &s->portsc[port];
    USBDevice *dev = s->ports[port].dev;
    *portsc &= ~(val & PORTSC_RWC_MASK);
    *portsc &= val | ~PORTSC_PED;
    handle_port_owner_write(s, port, val);
    val &= PORTSC_RO_MASK;
    // Writing reset from 1 to 0 ends the reset, as with 0x1100 followed by 0x1000. That is when
    // the device is reset and the port may become enabled.
    if (!(val & PORTSC_PRESET) && (*portsc & PORTSC_PRESET)) {
        if (device_present(dev) && dev->attached) {
            usb_port_reset(&s->ports[port]);
            *portsc &= ~PORTSC_CSC;
        }
        // Just a device able to run at high speed gets the port enabled; a disabled port tells the
        // driver to hand a slower one to the companion.
        if (dev && dev->attached && (dev->speedmask & USB_SPEED_MASK_HIGH)) {
            val |= PORTSC_PED;
        }
    }
    // Ending a forced resume also ends the suspend, whatever the guest wrote in that bit.
    if (!(val & PORTSC_FPRES) && (*portsc & PORTSC_FPRES)) {
        val &= ~PORTSC_SUSPEND;
    }
    *portsc = (*portsc & ~PORTSC_RO_MASK) | val;
}

EHCIState *port_ehci(USBPort *port)
{
    return static_cast<EHCIState *>(port->opaque);
}

void ehci_attach(USBPort *port)
{
    EHCIState *s = port_ehci(port);
    uint32_t *portsc = &s->portsc[port->index];
    if (*portsc & PORTSC_OWNER) {
        USBPort *companion = s->companion_ports[port->index];
        // Set before the callback, because the companion's attach code looks at its own port for
        // the device.
        companion->dev = port->dev;
        companion->ops->attach(companion);
        return;
    }
    *portsc |= PORTSC_CONNECT | PORTSC_CSC;
    ehci_raise_irq(s, STS_PCD);
}

void ehci_detach(USBPort *port)
{
    EHCIState *s = port_ehci(port);
    uint32_t *portsc = &s->portsc[port->index];
    if (*portsc & PORTSC_OWNER) {
        USBPort *companion = s->companion_ports[port->index];
        // The reverse of attach: the companion still needs the device pointer during its callback.
        companion->ops->detach(companion);
        companion->dev = nullptr;
        *portsc &= ~PORTSC_OWNER;  // the port returns to the EHCI
        return;
    }
    // Queues hold the device pointer and may have packets in flight, so they go while the device
    // still exists.
    ehci_queues_rip_device(s, port->dev, false);
    ehci_queues_rip_device(s, port->dev, true);
    *portsc &= ~(PORTSC_CONNECT | PORTSC_PED | PORTSC_SUSPEND);
    *portsc |= PORTSC_CSC;
    ehci_raise_irq(s, STS_PCD);
}

void ehci_child_detach(USBPort *port, USBDevice *child)
{
    EHCIState *s = port_ehci(port);
    if (s->portsc[port->index] & PORTSC_OWNER) {
        USBPort *companion = s->companion_ports[port->index];
        companion->ops->child_detach(companion, child);
        return;
    }
    // For a device behind a hub on this port: the port itself stays connected, but queues to the
    // child must not outlive it.
    ehci_queues_rip_device(s, child, false);
    ehci_queues_rip_device(s, child, true);
}

void ehci_wakeup(USBPort *port)
{
    EHCIState *s = port_ehci(port);
    uint32_t *portsc = &s->portsc[port->index];
    if (*portsc & PORTSC_OWNER) {
        USBPort *companion = s->companion_ports[port->index];
        if (companion->ops->wakeup) {
            companion->ops->wakeup(companion);
        }
        return;
    }
    // A wakeup from a suspended port is shown to the guest as a resume with a port change; on a
    // running port it just hastens the next walk.
    if (*portsc & PORTSC_SUSPEND) {
        *portsc |= PORTSC_FPRES;
        ehci_raise_irq(s, STS_PCD);
    }
    yavo_bh_schedule(s->work_bh);
}

void ehci_async_complete_packet(USBPort *port, USBPacket *packet)
{
    EHCIState *s = port_ehci(port);
    if (s->portsc[port->index] & PORTSC_OWNER) {
        USBPort *companion = s->companion_ports[port->index];
        companion->ops->complete(companion, packet);
        return;
    }
    // Steps back from the packet member to the structure that contains it, which holds since
    // packets on EHCI-owned ports come from ehci_alloc_packet or from ipacket, and the latter is
    // not queued.
    EHCIQueuedPacket *p = reinterpret_cast<EHCIQueuedPacket *>(reinterpret_cast<char *>(packet) -
                                                               offsetof(EHCIQueuedPacket, packet));
    if (packet->status == USB_RET_REMOVE_FROM_QUEUE) {
        p->async = EHCI_ASYNC_INITIALIZED;  // no longer in flight
        ehci_free_packet(p);
        return;
    }
    // Nothing is written to the guest here. The next walk finds the mark in FETCHQTD, checks the
    // descriptors and then completes the transfer.
    p->async = EHCI_ASYNC_FINISHED;
    if (!p->queue->async) {
        s->periodic_activity = 512;
    }
    yavo_bh_schedule(s->work_bh);
}

EHCIState *bus_ehci(USBBus *bus)
{
    return reinterpret_cast<EHCIState *>(reinterpret_cast<char *>(bus) - offsetof(EHCIState, bus));
}

bool ehci_register_companion(USBBus *bus, USBPort *ports[], uint32_t portcount, uint32_t firstport, Error **errp)
{
    EHCIState *s = bus_ehci(bus);
    if (firstport + portcount > NB_PORTS) {
        error_setg(errp, "firstport must be between 0 and %u", NB_PORTS - portcount);
        return false;
    }
    // Checked for the whole range before anything is changed, so a refused companion leaves no
    // port half assigned.
    for (uint32_t i = 0; i < portcount; i++) {
        if (s->companion_ports[firstport + i]) {
            error_setg(errp, "firstport %u asks for ports %u-%u, but port %u has a companion assigned already",
                       firstport, firstport, firstport + portcount - 1, firstport + i);
            return false;
        }
    }
    for (uint32_t i = 0; i < portcount; i++) {
        s->companion_ports[firstport + i] = ports[i];
        s->ports[firstport + i].speedmask |= USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL;
        // The companion owns the port until the guest writes the configure flag.
        s->portsc[firstport + i] = PORTSC_OWNER;
    }
    s->companion_total++;
    // Second byte of the structural parameters: companion count in the high half, ports per
    // companion in the low half. Three companions with two ports each give 0x32.
    s->caps[0x05] = (uint8_t)((s->companion_total << 4) | portcount);
    return true;
}

void ehci_wakeup_endpoint(USBBus *bus, USBEndpoint *ep, unsigned int)
{
    EHCIState *s = bus_ehci(bus);
    USBPort *port = ep->dev->port;
    // A companion-owned port has no queues in this controller's schedules, so waking it would gain
    // nothing.
    if (port && port->opaque == s && (s->portsc[port->index] & PORTSC_OWNER)) {
        return;
    }
    s->periodic_activity = 512;
    yavo_bh_schedule(s->work_bh);
}

const USBPortOps ehci_port_ops = {
    .attach = ehci_attach,
    .detach = ehci_detach,
    .child_detach = ehci_child_detach,
    .wakeup = ehci_wakeup,
    .complete = ehci_async_complete_packet,
};

const USBBusOps ehci_bus_ops_companion = {
    .register_companion = ehci_register_companion,
    .wakeup_endpoint = ehci_wakeup_endpoint,
};
// Used for hotpluggable controllers; a null register_companion means none can be attached to the
// bus.
const USBBusOps ehci_bus_ops_standalone = {
    .register_companion = nullptr,
    .wakeup_endpoint = ehci_wakeup_endpoint,
};

// ---------------------------------------------------------------------------
// Transfers

bool ehci_verify_qh(EHCIEndpointQueue *q, const uint32_t *qh)
{
    uint32_t devaddr = qh[QH_EPCHAR] & 0x7f;
    // 0xf7f selects device address and endpoint number, leaving out bit 7. The next pointer is
    // compared for async queues alone; the remaining seven overlay words must match in full.
    if ((qh[QH_EPCHAR] & 0xf7f) != (q->qh[QH_EPCHAR] & 0xf7f) || qh[QH_CURRENT] != q->qh[QH_CURRENT] ||
        (q->async && qh[QH_OVERLAY + QTD_NEXT] != q->qh[QH_OVERLAY + QTD_NEXT]) ||
        memcmp(&qh[QH_OVERLAY + QTD_ALTNEXT], &q->qh[QH_OVERLAY + QTD_ALTNEXT], 7 * 4) != 0 ||
        (q->dev && q->dev->addr != devaddr)) {
        return false;
    }
    return true;
}

bool ehci_verify_qtd(EHCIQueuedPacket *p, const uint32_t *qtd)
{
    // An end mark in the stored copy is allowed to change, because guests append work by replacing
    // it with a real link. A changed link that was valid, a new token or a new first buffer means
    // a different transfer.
    if (p->qtdaddr != p->queue->qtdaddr ||
        (p->queue->async && !(p->qtd[QTD_NEXT] & NLPTR_TBIT) && p->qtd[QTD_NEXT] != qtd[QTD_NEXT]) ||
        (!(p->qtd[QTD_ALTNEXT] & NLPTR_TBIT) && p->qtd[QTD_ALTNEXT] != qtd[QTD_ALTNEXT]) ||
        p->qtd[QTD_TOKEN] != qtd[QTD_TOKEN] || p->qtd[QTD_BUF0] != qtd[QTD_BUF0]) {
        return false;
    }
    return true;
}

void ehci_flush_qh(EHCIEndpointQueue *q)
{
    // Writes words 3 to 11, the current pointer and the overlay. The first three words belong to
    // the guest and writing them could undo a relink.
    put_dwords(q->ehci, nlptr_get(q->qh_link) + 12, &q->qh[QH_CURRENT], 9);
}

void ehci_qh_do_overlay(EHCIEndpointQueue *q)
{
    EHCIQueuedPacket *p = q->first;
    uint32_t *ov = &q->qh[QH_OVERLAY];
    uint32_t epchar = q->qh[QH_EPCHAR];
    // Endpoint speed sits in bits 12 and 13, with 2 for high speed; bit 14 says that the data
    // toggle comes from the qTD.
    bool high = ((epchar >> 12) & 3) == 2;
    bool dtc = epchar & (1 << 14);
    // Saved before the copy overwrites them: for high speed the ping state, and without toggle
    // control the data toggle, belong to the queue and continue from one qTD to the next.
    uint32_t ping = ov[QTD_TOKEN] & TOKEN_PING;
    uint32_t dt = ov[QTD_TOKEN] & TOKEN_DTOGGLE;
    q->qh[QH_CURRENT] = q->qtdaddr;
    memcpy(ov, p->qtd, sizeof(p->qtd));
    if (high) {
        ov[QTD_TOKEN] = (ov[QTD_TOKEN] & ~TOKEN_PING) | ping;
    }
    // Loads the NAK counter, bits 1 to 4 of this overlay word, from the reload field. A reload
    // value of 4 is stored as 0x8.
    uint32_t rl = (epchar >> 28) & 0xf;
    ov[QTD_ALTNEXT] = (ov[QTD_ALTNEXT] & ~0x1eu) | (rl << 1);
    if (!dtc) {
        ov[QTD_TOKEN] = (ov[QTD_TOKEN] & ~TOKEN_DTOGGLE) | dt;
    }
    // In the overlay the low bits of these two words track split transactions, so they start from
    // zero rather than from the qTD.
    ov[QTD_BUF0 + 1] &= ~0xffu;
    ov[QTD_BUF0 + 2] &= ~0x1fu;
    ehci_flush_qh(q);
}

int ehci_pid_of(uint32_t token)
{
    switch (token_pid(token)) {
    case 0:
        return USB_TOKEN_OUT;
    case 1:
        return USB_TOKEN_IN;
    case 2:
        return USB_TOKEN_SETUP;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "bad token\n");
        // Zero stands for the reserved code; ehci_execute turns it into a transaction error and
        // ehci_fill_queue stops at it.
        return 0;
    }
}

bool ehci_init_transfer(EHCIQueuedPacket *p)
{
    uint32_t cpage = token_cpage(p->qtd[QTD_TOKEN]);
    uint32_t bytes = token_tbytes(p->qtd[QTD_TOKEN]);
    uint32_t offset = p->qtd[QTD_BUF0] & 0xfff;
    yavo_sglist_init(&p->sgl, OBJECT(&p->queue->ehci->dev), 5, ehci_as(p->queue->ehci));
    while (bytes > 0) {
        // Tested on each page, as a late starting page can run past the fifth pointer even when
        // the length is within limits.
        if (cpage > 4) {
            yavo_log_mask(LOG_GUEST_ERROR, "cpage out of range (%u)\n", cpage);
            yavo_sglist_destroy(&p->sgl);
            return false;
        }
        uint32_t page = p->qtd[QTD_BUF0 + cpage] & ~0xfffu;
        uint32_t plen = bytes;
        // One entry per page: offset 0xf00 with 0x300 bytes gives 0x100 bytes at the end of the
        // first page and 0x200 at the start of the next. Just the first page has an offset.
        if (plen > 4096 - offset) {
            plen = 4096 - offset;
        }
        yavo_sglist_add(&p->sgl, page + offset, plen);
        bytes -= plen;
        offset = 0;
        cpage++;
    }
    return true;
}

// Submits a packet; false on a processing error.
bool ehci_execute(EHCIQueuedPacket *p, const char *)
{
    EHCIEndpointQueue *q = p->queue;
    uint32_t token = p->qtd[QTD_TOKEN];
    if (!(token & TOKEN_ACTIVE)) {
        yavo_log_mask(LOG_GUEST_ERROR, "Attempting to execute inactive qtd\n");
        return false;
    }
    if (token_tbytes(token) > BUFF_SIZE) {
        return false;
    }
    unsigned endp = (q->qh[QH_EPCHAR] >> 8) & 0xf;
    p->pid = ehci_pid_of(token);
    // The control endpoint changes direction within a transfer as a matter of course, so endpoint
    // 0 is left out.
    if (q->dev && endp != 0 && q->previous_pid && p->pid != q->previous_pid) {
        USBEndpoint *old_ep = ehci_ep(q->dev, q->previous_pid, endp);
        if (old_ep) {
            usb_device_ep_stopped(q->dev, old_ep);
        }
    }
    if (p->pid) {
        q->previous_pid = p->pid;
    }
    // SETUP or the reserved code on a data endpoint has no pipe: the queue
    // halts with a transaction error instead of reaching the device.
    bool valid = p->pid && !(p->pid == USB_TOKEN_SETUP && endp != 0) && device_present(q->dev) &&
                 q->dev->state == USB_STATE_DEFAULT;
    // A packet that was answered with NAK comes back here still INITIALIZED and is submitted again
    // with its existing mapping.
    if (p->async == EHCI_ASYNC_NONE) {
        if (!ehci_init_transfer(p)) {
            return false;
        }
        // For IN with a valid alternate link a short packet changes which qTD comes next, so the
        // packet is marked for the USB layer, which may hold others behind it.
        bool spd = p->pid == USB_TOKEN_IN && !(p->qtd[QTD_ALTNEXT] & NLPTR_TBIT);
        USBEndpoint *ep = valid ? ehci_ep(q->dev, p->pid, endp) : nullptr;
        usb_packet_setup(&p->packet, p->pid ? p->pid : USB_TOKEN_OUT, ep, 0, p->qtdaddr, spd,
                         (token & TOKEN_IOC) != 0);
        if (usb_packet_map(&p->packet, &p->sgl)) {
            yavo_sglist_destroy(&p->sgl);
            return false;
        }
        p->async = EHCI_ASYNC_INITIALIZED;
    }
    if (!valid) {
        // Returns true because this is a failed transfer, not a broken schedule:
        // ehci_execute_complete halts the queue, whereas false would reset the controller.
        p->packet.status = q->dev ? USB_RET_IOERROR : USB_RET_NODEV;
        return true;
    }
    usb_handle_packet(q->dev, &p->packet);
    if (p->packet.actual_length > (int32_t)BUFF_SIZE) {
        yavo_log_mask(LOG_GUEST_ERROR, "ret from usb_handle_packet > BUFF_SIZE\n");
        return false;
    }
    return true;
}

void ehci_execute_complete(EHCIEndpointQueue *q)
{
    EHCIState *s = q->ehci;
    EHCIQueuedPacket *p = q->first;
    // Works on the host copy of the overlay. ehci_flush_qh and ehci_state_writeback carry the
    // result to guest memory afterwards.
    uint32_t *tok = &q->qh[QH_OVERLAY + QTD_TOKEN];
    switch (p->packet.status) {
    case USB_RET_SUCCESS:
        break;
    case USB_RET_IOERROR:
    case USB_RET_NODEV:
        *tok |= TOKEN_HALT | TOKEN_XACTERR;
        *tok &= ~TOKEN_CERR;
        ehci_raise_irq(s, STS_ERRINT);
        break;
    case USB_RET_STALL:
        *tok |= TOKEN_HALT;
        ehci_raise_irq(s, STS_ERRINT);
        break;
    case USB_RET_NAK:
        // Returns early on purpose: the token stays active and the buffers stay mapped, so a later
        // walk can retry the same packet.
        q->qh[QH_OVERLAY + QTD_ALTNEXT] &= ~0x1eu;
        return;
    case USB_RET_BABBLE:
    default:
        *tok |= TOKEN_HALT | TOKEN_BABBLE;
        ehci_raise_irq(s, STS_ERRINT);
        break;
    }
    uint32_t tbytes = token_tbytes(*tok);
    uint32_t actual = p->packet.actual_length > 0 ? (uint32_t)p->packet.actual_length : 0;
    if (p->pid == USB_TOKEN_IN && tbytes) {
        // The field counts what is left. An IN of 64 bytes that received 18 ends with 46, and the
        // nonzero rest makes ADVANCEQUEUE follow the alternate link.
        tbytes = actual < tbytes ? tbytes - actual : 0;
        if (tbytes) {
            // A short IN interrupts even without the interrupt-on-complete bit.
            ehci_raise_irq(s, STS_INT);
            if (q->async) {
                s->int_req_by_async = true;
            }
        }
    } else {
        tbytes = 0;
    }
    *tok = (*tok & ~(0x7fffu << 16)) | (tbytes << 16);
    if (actual > 0) {
        uint32_t *buf0 = &q->qh[QH_OVERLAY + QTD_BUF0];
        // Moves the buffer position past the data: offset 0xf80 plus 0x100 bytes gives 0x1080, so
        // the page goes up by one and the offset becomes 0x080.
        uint32_t off = (*buf0 & 0xfff) + actual;
        uint32_t cpage = token_cpage(*tok) + (off >> 12);
        *buf0 = (*buf0 & ~0xfffu) | (off & 0xfff);
        *tok = (*tok & ~(7u << 12)) | ((cpage & 7) << 12);
    }
    usb_packet_unmap(&p->packet, &p->sgl);
    yavo_sglist_destroy(&p->sgl);
    // Tells ehci_free_packet that the mapping is already gone.
    p->async = EHCI_ASYNC_NONE;
    *tok ^= TOKEN_DTOGGLE;
    *tok &= ~TOKEN_ACTIVE;
    if (*tok & TOKEN_IOC) {
        ehci_raise_irq(s, STS_INT);
        if (q->async) {
            s->int_req_by_async = true;
        }
    }
}

// Pre-submits the qTDs linked behind packet P; false on a processing error.
bool ehci_fill_queue(EHCIQueuedPacket *p)
{
    EHCIEndpointQueue *q = p->queue;
    EHCIState *s = q->ehci;
    // Taken from the first packet, since p moves along the chain below and the flush at the end
    // needs the pipe.
    USBEndpoint *eps = p->packet.ep;
    uint32_t qtdaddr = p->qtdaddr;
    uint32_t qtd[8];
    for (;;) {
        if (p->qtd[QTD_NEXT] & NLPTR_TBIT || q->npackets >= EHCI_MAX_PACKETS) {
            break;
        }
        qtdaddr = p->qtd[QTD_NEXT];
        // Stops at a qTD that is already queued; without this a guest ring of qTDs would be
        // submitted over and over.
        bool known = false;
        for (EHCIQueuedPacket *it = q->first; it && !known; it = it->next) {
            known = it->qtdaddr == qtdaddr;
        }
        if (known || !get_dwords(s, nlptr_get(qtdaddr), qtd, 8) || !(qtd[QTD_TOKEN] & TOKEN_ACTIVE)) {
            break;
        }
        int pid = ehci_pid_of(qtd[QTD_TOKEN]);
        // A batch stays on one pipe. A change of direction, as before the status stage of a
        // control transfer, waits until the schedule reaches it.
        if (!pid || pid != p->pid || !eps) {
            break;
        }
        p = ehci_alloc_packet(q);
        p->qtdaddr = qtdaddr;
        memcpy(p->qtd, qtd, sizeof(qtd));
        if (!ehci_execute(p, "queue")) {
            return false;
        }
        if (p->packet.status != USB_RET_ASYNC) {
            // Answered at once (no device, or no pipe for it): the qTD is
            // submitted again when the schedule reaches it.
            ehci_free_packet(p);
            break;
        }
        p->async = EHCI_ASYNC_INFLIGHT;
    }
    // Tells the device that the batch is complete, including when nothing new was added.
    if (eps && q->dev) {
        usb_device_flush_ep_queue(q->dev, eps);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The state machine

bool ehci_state_executing(EHCIQueuedPacket *p)
{
    EHCIEndpointQueue *q = p->queue;
    ehci_execute_complete(q);
    // Charged for a NAK as well, so a periodic endpoint with no data also uses up its share of the
    // frame.
    if (!q->async && q->transaction_budget > 0) {
        q->transaction_budget--;
    }
    bool nak = p->packet.status == USB_RET_NAK;
    if (q->async && !nak) {
        q->ehci->async_progress = true;
    }
    // On NAK the walk moves on to the next queue head and the packet stays first in line;
    // otherwise the result goes to the qTD.
    ehci_set_state(q->ehci, q->async, nak ? EST_HORIZONTALQH : EST_WRITEBACK);
    ehci_flush_qh(q);
    return true;
}

bool ehci_state_writeback(EHCIEndpointQueue *q)
{
    EHCIState *s = q->ehci;
    EHCIQueuedPacket *p = q->first;
    uint32_t addr = nlptr_get(p->qtdaddr);
    // The token goes last because it clears the active bit, which hands the qTD back to the guest;
    // by then the buffer word must be in place.
    put_dwords(s, addr + 4 * QTD_BUF0, &q->qh[QH_OVERLAY + QTD_BUF0], 1);
    put_dwords(s, addr + 4 * QTD_TOKEN, &q->qh[QH_OVERLAY + QTD_TOKEN], 1);
    ehci_free_packet(p);
    // Tests the overlay through the queue, as the packet is freed by now. A halted queue keeps its
    // place until the guest clears the halt.
    if (q->qh[QH_OVERLAY + QTD_TOKEN] & TOKEN_HALT) {
        ehci_set_state(s, q->async, EST_HORIZONTALQH);
    } else {
        ehci_set_state(s, q->async, EST_ADVANCEQUEUE);
    }
    if (!q->async) {
        s->periodic_activity = 512;
    }
    return true;
}

// Runs the active transactions of an iTD; false on a processing error.
bool ehci_process_itd(EHCIState *s, uint32_t *itd, uint32_t addr)
{
    // Words 1 to 8 are the eight transactions and words 9 to 15 the page pointers. The low bits of
    // the first three pointers carry address and endpoint, direction and packet size, and packets
    // per microframe.
    uint32_t devaddr = itd[9] & 0x7f;
    uint32_t endp = (itd[9] >> 8) & 0xf;
    uint32_t max = itd[10] & 0x7ff;
    bool in = itd[10] & (1 << 11);
    uint32_t mult = itd[11] & 3;
    s->periodic_activity = 512;
    for (int i = 0; i < 8; i++) {
        uint32_t *t = &itd[1 + i];
        if (!(*t & (1u << 31))) {
            continue;
        }
        uint32_t pg = (*t >> 12) & 7;
        uint32_t off = *t & 0xfff;
        uint32_t len = (*t >> 16) & 0xfff;
        // The guest's length is cut to what the endpoint may move in a microframe: packet size
        // 1024 with a multiplier of 3 allows 3072 bytes.
        if (len > max * mult) {
            len = max * mult;
        }
        // There are seven page pointers, 0 to 6, so page 7 would read past the iTD.
        if (pg == 7) {
            return false;
        }
        yavo_sglist_init(&s->isgl, OBJECT(&s->dev), 2, ehci_as(s));
        if (off + len > 4096) {
            if (pg == 6) {
                yavo_sglist_destroy(&s->isgl);
                return false;
            } else {
                // A transaction may run into the next page: offset 0xf00 with 0x200 bytes is split
                // into 0x100 and 0x100. From page 6 there is no next one, hence the error above.
                uint32_t len2 = off + len - 4096;
                yavo_sglist_add(&s->isgl, (itd[9 + pg] & ~0xfffu) + off, len - len2);
                yavo_sglist_add(&s->isgl, itd[9 + pg + 1] & ~0xfffu, len2);
            }
        } else {
            yavo_sglist_add(&s->isgl, (itd[9 + pg] & ~0xfffu) + off, len);
        }
        int pid = in ? USB_TOKEN_IN : USB_TOKEN_OUT;
        USBDevice *dev = ehci_find_device(s, (uint8_t)devaddr);
        // Preset, so that an absent device falls into the error handling below without being
        // called.
        s->ipacket.status = USB_RET_NODEV;
        s->ipacket.actual_length = 0;
        if (dev) {
            USBEndpoint *ep = usb_ep_get(dev, pid, (int)endp);
            if (ep && ep->type == USB_ENDPOINT_XFER_ISOC) {
                usb_packet_setup(&s->ipacket, pid, ep, 0, addr, false, (*t & (1 << 15)) != 0);
                if (usb_packet_map(&s->ipacket, &s->isgl) != 0) {
                    yavo_sglist_destroy(&s->isgl);
                    return false;
                }
                usb_handle_packet(dev, &s->ipacket);
                usb_packet_unmap(&s->ipacket, &s->isgl);
            } else {
                // An endpoint that is not isochronous is treated as having moved no data.
                s->ipacket.status = USB_RET_NAK;
                s->ipacket.actual_length = 0;
            }
        }
        yavo_sglist_destroy(&s->isgl);
        uint32_t actual = s->ipacket.actual_length > 0 ? (uint32_t)s->ipacket.actual_length : 0;
        switch (s->ipacket.status) {
        case USB_RET_SUCCESS:
            break;
        case USB_RET_NAK:
            actual = 0;
            break;
        case USB_RET_BABBLE:
            *t |= 1u << 29;
            ehci_raise_irq(s, STS_ERRINT);
            break;
        default:
            if (s->ipacket.status != USB_RET_IOERROR && s->ipacket.status != USB_RET_NODEV) {
                yavo_log_mask(LOG_GUEST_ERROR, "Unexpected iso usb result: %d\n", s->ipacket.status);
            }
            // A failed OUT leaves no error mark, just an unfinished length.
            if (in) {
                *t |= 1u << 28;
                ehci_raise_irq(s, STS_ERRINT);
            }
            break;
        }
        if (actual > len) {
            actual = len;
        }
        // IN reports the bytes received, OUT the bytes left over: 1000 received is written as
        // 1000, while 1000 sent in full is written as 0.
        uint32_t field = in ? actual : len - actual;
        *t = (*t & ~(0xfffu << 16)) | ((field & 0xfff) << 16);
        if (*t & (1 << 15)) {
            ehci_raise_irq(s, STS_INT);
        }
        *t &= ~(1u << 31);
    }
    return true;
}

// Runs one schedule's state machine until a state stops; a processing
// error resets the controller.
void ehci_advance_state(EHCIState *s, bool async)
{
    EHCIEndpointQueue *q = nullptr;
    EHCIQueuedPacket *p = nullptr;
    bool again = true;
    unsigned steps = 0;
    s->isoc_count = 0;
    while (again) {
        if (++steps > EHCI_MAX_STEPS) {
            // ACTIVE keeps the schedule enabled while ending the run, so the next one begins again
            // from the list head or frame entry.
            ehci_set_state(s, async, EST_ACTIVE);
            break;
        }
        uint32_t state = ehci_get_state(s, async);
        bool needs_queue = state == EST_ADVANCEQUEUE || state == EST_FETCHQTD || state == EST_HORIZONTALQH;
        bool needs_packet = state == EST_EXECUTE || state == EST_EXECUTING || state == EST_WRITEBACK;
        // The queue and packet pointers live in this call alone, so a state that needs them cannot
        // be entered from outside.
        if ((needs_queue || needs_packet) && (!q || (needs_packet && !q->first))) {
            ehci_set_state(s, async, EST_ACTIVE);
            break;
        }
        switch (state) {
        case EST_WAITLISTHEAD: {
            // Set for the new walk; the first queue head with the head flag clears it and goes on.
            usbsts(s) |= STS_REC;
            ehci_queues_rip_unused(s, async);
            uint32_t entry = s->opreg[R_ASYNCLISTADDR];
            bool found = false;
            // Bit 15 of the endpoint word marks the list head. The search ends on finding it, on
            // coming back to the start, on a failed read or after 100 links.
            for (unsigned i = 0; i < MAX_QH_HEAD_SEARCH; i++) {
                uint32_t qh[12];
                if (!get_dwords(s, nlptr_get(entry), qh, 12)) {
                    break;
                }
                if (qh[QH_EPCHAR] & (1 << 15)) {
                    // The list address register need not carry type bits, so the queue head type
                    // is added: 0x11000 becomes 0x11002 and passes FETCHENTRY.
                    fetch_addr(s, async) = entry | (NLPTR_TYPE_QH << 1);
                    ehci_set_state(s, async, EST_FETCHENTRY);
                    found = true;
                    break;
                }
                entry = qh[QH_NEXT];
                if (entry == s->opreg[R_ASYNCLISTADDR]) {
                    break;
                }
            }
            if (!found) {
                ehci_set_state(s, async, EST_ACTIVE);
                again = false;
            }
            break;
        }
        case EST_FETCHENTRY: {
            uint32_t entry = fetch_addr(s, async);
            if (entry & NLPTR_TBIT) {
                ehci_set_state(s, async, EST_ACTIVE);
                again = false;
                break;
            }
            uint32_t type = nlptr_type(entry);
            // The async list may contain queue heads alone; anything else counts as a processing
            // error and resets the controller.
            if (async && type != NLPTR_TYPE_QH) {
                yavo_log_mask(LOG_GUEST_ERROR, "non queue head request in async schedule\n");
                goto error;
            }
            if (type == NLPTR_TYPE_QH) {
                ehci_set_state(s, async, EST_FETCHQH);
            } else if (type == NLPTR_TYPE_ITD) {
                ehci_set_state(s, async, EST_FETCHITD);
            } else if (type == NLPTR_TYPE_STITD) {
                ehci_set_state(s, async, EST_FETCHSITD);
            } else {
                yavo_log_mask(LOG_GUEST_ERROR, "FETCHENTRY: entry at 0x%x is of type %u which is not supported yet\n",
                              entry, type);
                goto error;
            }
            break;
        }
        case EST_FETCHQH: {
            uint32_t entry = fetch_addr(s, async);
            q = ehci_find_queue_by_qh(s, entry, async);
            if (!q) {
                if (queue_list(s, async)->count >= EHCI_MAX_QUEUES) {
                    ehci_set_state(s, async, EST_ACTIVE);
                    again = false;
                    break;
                }
                q = ehci_alloc_queue(s, entry, async);
            }
            q->seen_count++;
            // The list has come round to a queue head this walk already handled, which is the
            // normal end of a circular async list.
            if (q->seen_count > 1) {
                ehci_set_state(s, async, EST_ACTIVE);
                again = false;
                break;
            }
            uint32_t qh[12];
            if (!get_dwords(s, nlptr_get(q->qh_link), qh, 12)) {
                ehci_set_state(s, async, EST_ACTIVE);
                again = false;
                break;
            }
            // Compared before the new words are copied over the old. A difference means that the
            // guest reused or edited the queue head, so its packets no longer apply.
            if (!ehci_verify_qh(q, qh)) {
                ehci_reset_queue(q);
            }
            memcpy(q->qh, qh, sizeof(qh));
            uint32_t mult = (q->qh[QH_EPCAP] >> 30) & 3;
            // A multiplier of 0 is taken as 4 transactions.
            q->transaction_budget = mult ? (int)mult : 4;
            if (!q->dev) {
                q->dev = ehci_find_device(s, (uint8_t)(q->qh[QH_EPCHAR] & 0x7f));
            }
            // EXECUTE sets the reclamation bit again. Reaching a queue head with the head flag
            // while it is clear means nothing ran since the last such one, so the walk can stop.
            if (async && (q->qh[QH_EPCHAR] & (1 << 15))) {
                if (usbsts(s) & STS_REC) {
                    usbsts(s) &= ~STS_REC;
                } else {
                    ehci_set_state(s, async, EST_ACTIVE);
                    again = false;
                    break;
                }
            }
            uint32_t tok = q->qh[QH_OVERLAY + QTD_TOKEN];
            if (tok & TOKEN_HALT) {
                // A halted queue is passed over. An active overlay with a valid current pointer
                // resumes that qTD; otherwise the queue advances to its next one.
                ehci_set_state(s, async, EST_HORIZONTALQH);
            } else if ((tok & TOKEN_ACTIVE) && q->qh[QH_CURRENT] && !(q->qh[QH_CURRENT] & NLPTR_TBIT)) {
                q->qtdaddr = q->qh[QH_CURRENT];
                ehci_set_state(s, async, EST_FETCHQTD);
            } else {
                ehci_set_state(s, async, EST_ADVANCEQUEUE);
            }
            break;
        }
        case EST_FETCHITD:
        case EST_FETCHSITD: {
            // Isochronous entries are not valid in the async list, and more than 16 in a run is
            // taken for a ring.
            if (async || ++s->isoc_count > MAX_ISOC_A_RUN) {
                goto error;
            }
            uint32_t entry = fetch_addr(s, async);
            if (state == EST_FETCHITD) {
                uint32_t itd[16];
                if (!get_dwords(s, nlptr_get(entry), itd, 16)) {
                    ehci_set_state(s, async, EST_ACTIVE);
                    again = false;
                    break;
                }
                if (!ehci_process_itd(s, itd, entry)) {
                    goto error;
                }
                // Written back as a whole after the eight transactions, so the guest gets lengths
                // and cleared active bits together.
                put_dwords(s, nlptr_get(entry), itd, 16);
                fetch_addr(s, async) = itd[0];
            } else {
                uint32_t sitd[7];
                if (!get_dwords(s, nlptr_get(entry), sitd, 7)) {
                    ehci_set_state(s, async, EST_ACTIVE);
                    again = false;
                    break;
                }
                if (sitd[3] & (1 << 7)) {
                    yavo_log_mask(LOG_UNIMP, "Skipping active siTD\n");
                }
                // A split isochronous entry is not executed; its link is followed so that entries
                // behind it still run.
                fetch_addr(s, async) = sitd[0];
            }
            ehci_set_state(s, async, EST_FETCHENTRY);
            break;
        }
        case EST_ADVANCEQUEUE: {
            uint32_t *ov = &q->qh[QH_OVERLAY];
            // Bytes left over mean a short transfer, which takes the alternate link if there is
            // one; otherwise the normal link is used.
            if (token_tbytes(ov[QTD_TOKEN]) != 0 && !(ov[QTD_ALTNEXT] & NLPTR_TBIT)) {
                q->qtdaddr = ov[QTD_ALTNEXT];
                ehci_set_state(s, async, EST_FETCHQTD);
            } else if (!(ov[QTD_NEXT] & NLPTR_TBIT)) {
                q->qtdaddr = ov[QTD_NEXT];
                ehci_set_state(s, async, EST_FETCHQTD);
            } else {
                ehci_set_state(s, async, EST_HORIZONTALQH);
            }
            break;
        }
        case EST_FETCHQTD: {
            uint32_t qtd[8];
            if (!get_dwords(s, nlptr_get(q->qtdaddr), qtd, 8)) {
                ehci_set_state(s, async, EST_HORIZONTALQH);
                break;
            }
            p = q->first;
            // The first packet must belong to this qTD and match guest memory. If so, the overlay
            // is refreshed from it; if not, the whole queue is cancelled, because the packets
            // behind it depended on it.
            if (p && p->qtdaddr == q->qtdaddr && ehci_verify_qtd(p, qtd)) {
                memcpy(p->qtd, qtd, sizeof(qtd));
                ehci_qh_do_overlay(q);
            } else if (p) {
                ehci_cancel_queue(q);
                p = nullptr;
            }
            // An inactive qTD is the usual end of a queue: the driver turns it active to add work,
            // and a later walk picks it up.
            if (!(qtd[QTD_TOKEN] & TOKEN_ACTIVE)) {
                ehci_set_state(s, async, EST_HORIZONTALQH);
            } else if (p) {
                switch (p->async) {
                case EHCI_ASYNC_NONE:
                case EHCI_ASYNC_INITIALIZED:
                    ehci_set_state(s, async, EST_EXECUTE);
                    break;
                case EHCI_ASYNC_INFLIGHT:
                    // While the head transfer is pending, qTDs the guest has added since are
                    // submitted behind the last known one.
                    if (!ehci_fill_queue(q->last)) {
                        goto error;
                    }
                    ehci_set_state(s, async, EST_HORIZONTALQH);
                    break;
                case EHCI_ASYNC_FINISHED:
                    ehci_set_state(s, async, EST_EXECUTING);
                    break;
                }
            } else if (q->dev) {
                p = ehci_alloc_packet(q);
                p->qtdaddr = q->qtdaddr;
                memcpy(p->qtd, qtd, sizeof(qtd));
                ehci_set_state(s, async, EST_EXECUTE);
            } else {
                ehci_set_state(s, async, EST_HORIZONTALQH);
            }
            break;
        }
        case EST_HORIZONTALQH: {
            uint32_t next = q->qh[QH_NEXT];
            // A queue head linking to itself is a list of one, so there is nothing further to
            // visit.
            if (fetch_addr(s, async) != next) {
                fetch_addr(s, async) = next;
                ehci_set_state(s, async, EST_FETCHENTRY);
            } else {
                ehci_set_state(s, async, EST_ACTIVE);
                again = false;
            }
            break;
        }
        case EST_EXECUTE: {
            p = q->first;
            ehci_qh_do_overlay(q);
            // The frame's share is used up; the packet stays queued for a later visit.
            if (!async && q->transaction_budget == 0) {
                ehci_set_state(s, async, EST_HORIZONTALQH);
                break;
            }
            if (async) {
                usbsts(s) |= STS_REC;
                s->async_stepdown = 0;
            }
            if (!ehci_execute(p, "process")) {
                goto error;
            }
            if (p->packet.status == USB_RET_ASYNC) {
                ehci_flush_qh(q);
                p->async = EHCI_ASYNC_INFLIGHT;
                if (async) {
                    s->async_progress = true;
                }
                // Set before ehci_fill_queue so that the walk goes on with the next queue head
                // once the added packets are in flight.
                ehci_set_state(s, async, EST_HORIZONTALQH);
                if (async && !ehci_fill_queue(p)) {
                    goto error;
                }
                break;
            }
            ehci_set_state(s, async, EST_EXECUTING);
            break;
        }
        case EST_EXECUTING:
            p = q->first;
            if (async) {
                s->async_stepdown = 0;
            }
            ehci_state_executing(p);
            break;
        case EST_WRITEBACK:
            ehci_state_writeback(q);
            break;
        default:
            // ACTIVE or INACTIVE reached inside a run: nothing to do.
            again = false;
            break;
        }
    }
    return;
error:
    // ehci_reset frees the queues, so the local pointers are invalid after it; this is why errors
    // leave the loop instead of setting another state.
    yavo_log_mask(LOG_GUEST_ERROR, "processing error - resetting ehci HC\n");
    ehci_reset(DEVICE(s));
}

void ehci_advance_async_state(EHCIState *s)
{
    switch (ehci_get_state(s, true)) {
    case EST_INACTIVE:
        if (!ehci_async_enabled(s)) {
            break;
        }
        ehci_set_state(s, true, EST_ACTIVE);
        [[fallthrough]];
    case EST_ACTIVE:
        if (!ehci_async_enabled(s)) {
            // Turning the schedule off cancels its transfers first; only then does the status bit
            // tell the guest that it has stopped.
            ehci_queues_rip_all(s, true);
            ehci_set_state(s, true, EST_INACTIVE);
            break;
        }
        // The guest has not yet acknowledged the last doorbell, so the list is left alone until it
        // does.
        if (usbsts(s) & STS_IAA) {
            break;
        }
        if (s->opreg[R_ASYNCLISTADDR] == 0) {
            break;
        }
        ehci_set_state(s, true, EST_WAITLISTHEAD);
        ehci_advance_state(s, true);
        if (usbcmd(s) & CMD_IAAD) {
            // Answers the doorbell: queues this walk did not reach are dropped before the
            // interrupt bit is raised, because the guest may then reuse the memory of unlinked
            // queue heads.
            ehci_queues_rip_unseen(s, true);
            usbcmd(s) &= ~CMD_IAAD;
            ehci_raise_irq(s, STS_IAA);
        }
        break;
    default:
        // A run was cut short; start again from the top next time.
        ehci_set_state(s, true, EST_ACTIVE);
        break;
    }
}

void ehci_advance_periodic_state(EHCIState *s)
{
    switch (ehci_get_state(s, false)) {
    case EST_INACTIVE:
        // The periodic schedule starts and stops on a frame boundary, when the low three bits of
        // the index are 0.
        if (!(frindex(s) & 7) && ehci_periodic_enabled(s)) {
            ehci_set_state(s, false, EST_ACTIVE);
        } else {
            break;
        }
        [[fallthrough]];
    case EST_ACTIVE: {
        if (!(frindex(s) & 7) && !ehci_periodic_enabled(s)) {
            ehci_queues_rip_all(s, false);
            ehci_set_state(s, false, EST_INACTIVE);
            break;
        }
        uint32_t list = s->opreg[R_PERIODICLISTBASE] & 0xfffff000;
        if (!list) {
            break;
        }
        // Bits 3 to 12 are the frame number and an entry is four bytes: index 0x1238 is frame
        // 0x247, at list offset 0x91c.
        list |= (frindex(s) & 0x1ff8) >> 1;
        uint32_t entry;
        if (!get_dwords(s, list, &entry, 1)) {
            break;
        }
        s->p_fetch_addr = entry;
        ehci_set_state(s, false, EST_FETCHENTRY);
        ehci_advance_state(s, false);
        // Runs after the walk, so the queues it visited get a fresh time stamp and their count is
        // cleared for the next frame.
        ehci_queues_rip_unused(s, false);
        break;
    }
    default:
        ehci_set_state(s, false, EST_ACTIVE);
        break;
    }
}

void ehci_update_frindex(EHCIState *s, uint32_t uframes)
{
    if (!ehci_enabled(s) && s->pstate == EST_INACTIVE) {
        return;
    }
    // Rollover is signalled when the index passes a multiple of 0x2000, which is 1024 frames: from
    // 0x1ffc, four more microframes are enough.
    if ((frindex(s) % 0x2000) + uframes >= 0x2000) {
        ehci_raise_irq(s, STS_FLR);
    }
    uint64_t next = (uint64_t)frindex(s) + uframes;
    while (next >= 0x4000) {
        // The threshold point is an index too, so it moves back with the wrap. Left at 0x4005 it
        // would hold interrupts for another full round; it becomes 5.
        s->usbsts_frindex = s->usbsts_frindex > 0x4000 ? s->usbsts_frindex - 0x4000 : 0;
        next -= 0x4000;
    }
    frindex(s) = (uint32_t)next;
}

void ehci_work_bh(void *opaque)
{
    EHCIState *s = static_cast<EHCIState *>(opaque);
    bool need_timer = false;
    // Submitting or resetting can call back into the controller; a nested run would change queues
    // under the outer walk.
    if (s->in_work) {
        return;
    }
    s->in_work = true;
    int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    uint64_t uframes = (uint64_t)(now - (int64_t)s->last_run_ns) / UFRAME_NS;
    // The virtual clock may be behind the last run; the unsigned difference above would then be
    // huge.
    if (now < (int64_t)s->last_run_ns) {
        uframes = 0;
    }
    if (ehci_periodic_enabled(s) || s->pstate != EST_INACTIVE) {
        need_timer = true;
        uint64_t limit = (uint64_t)s->maxframes * 8;
        // Limits catching up after a long pause. At the default 128 frames that is 1024
        // microframes; older time moves the index but its frames are not walked.
        if (uframes > limit) {
            uint64_t skipped = uframes - limit;
            ehci_update_frindex(s, (uint32_t)skipped);
            s->last_run_ns += UFRAME_NS * skipped;
            uframes = limit;
        }
        for (uint64_t i = 0; i < uframes; i++) {
            if (i >= MIN_UFR_PER_TICK) {
                ehci_commit_irq(s);
                // Stops once an interrupt is visible, so the guest can react before more frames
                // pass. The remaining time is not lost, as last_run_ns has not moved over it.
                if (usbsts(s) & s->opreg[R_USBINTR] & 0x3f) {
                    break;
                }
            }
            if (s->periodic_activity) {
                s->periodic_activity--;
            }
            ehci_update_frindex(s, 1);
            // The frame list is walked once a frame; the other seven microframes just move the
            // index.
            if (!(frindex(s) & 7)) {
                ehci_advance_periodic_state(s);
            }
            s->last_run_ns += UFRAME_NS;
        }
    } else {
        s->periodic_activity = 0;
        // With the periodic schedule off there are no frames to walk, so the index moves in one
        // step.
        ehci_update_frindex(s, (uint32_t)uframes);
        s->last_run_ns += UFRAME_NS * uframes;
    }
    bool async_busy = (uint64_t)now < s->async_busy_until_ns;
    if (s->periodic_activity || async_busy) {
        // The idle delay grows by one frame a run up to maxframes / 2, so at the default of 128
        // the slowest poll is 64 + 1 ms.
        s->async_stepdown = 0;
    } else if (s->async_stepdown < s->maxframes / 2) {
        s->async_stepdown++;
    }
    bool async_ran = false;
    if (ehci_async_enabled(s) || s->astate != EST_INACTIVE) {
        need_timer = true;
        async_ran = true;
        // Cleared before the walk, which sets it when a transfer was submitted or completed
        // without a NAK.
        s->async_progress = false;
        ehci_advance_async_state(s);
        if (s->async_progress) {
            s->async_busy_until_ns = (uint64_t)now + ASYNC_BUSY_NS;
            async_busy = true;
        }
    }
    ehci_commit_irq(s);
    if (s->usbsts_pending) {
        need_timer = true;
        s->async_stepdown = 0;
    }
    // The rollover bit is raised from this function alone, so it must keep running even with both
    // schedules off.
    if (ehci_enabled(s) && (s->opreg[R_USBINTR] & STS_FLR)) {
        need_timer = true;
    }
    if (need_timer) {
        int64_t delay = FRAME_NS * ((int64_t)s->async_stepdown + 1);
        if (s->int_req_by_async && (usbsts(s) & STS_INT)) {
            // 250 microseconds: after a completion the driver tends to queue more work soon. The
            // request holds for one run.
            delay = FRAME_NS / 4;
            s->int_req_by_async = false;
        }
        if (async_ran && async_busy && ehci_async_enabled(s)) {
            delay = std::min(delay, UFRAME_NS);
        }
        if (s->usbsts_pending && ehci_enabled(s)) {
            // Wake at the microframe from which the interrupt threshold
            // lets the pending bits show, not a whole poll period later.
            uint32_t ahead = s->usbsts_frindex > frindex(s) ? s->usbsts_frindex - frindex(s) : 0;
            // Counted from the accounted time rather than from now. With 8 microframes to go and
            // no remainder that is 1 ms; the lower bound of 15.6 microseconds keeps an overdue
            // point from rearming the timer without a pause.
            int64_t due = (int64_t)s->last_run_ns + (int64_t)ahead * UFRAME_NS - now;
            delay = std::min(delay, std::max<int64_t>(due, UFRAME_NS / 8));
        }
        timer_mod_ns(&s->frame_timer, now + delay);
    }
    s->in_work = false;
}

void ehci_work_timer(void *opaque)
{
    EHCIState *s = static_cast<EHCIState *>(opaque);
    // The timer does no work itself, so runs from the timer and from register writes take the same
    // path and guard.
    yavo_bh_schedule(s->work_bh);
}

// ---------------------------------------------------------------------------
// Registers

void ehci_reset(DeviceState *d)
{
    EHCIState *s = EHCI(d);
    USBDevice *devs[NB_PORTS];
    for (int i = 0; i < NB_PORTS; i++) {
        // Remembers the devices that are present, detaches them while the old port state is valid,
        // and attaches them again once the registers hold their reset values.
        devs[i] = s->ports[i].dev;
        if (device_present(devs[i])) {
            usb_detach(&s->ports[i]);
        } else {
            devs[i] = nullptr;
        }
    }
    // Cleared after the detaches, which raise port change bits of their own.
    memset(s->opreg, 0, sizeof(s->opreg));
    memset(s->portsc, 0, sizeof(s->portsc));
    usbcmd(s) = 0x00080000;
    usbsts(s) = STS_HALT;
    s->usbsts_pending = 0;
    s->usbsts_frindex = 0;
    s->async_busy_until_ns = 0;
    ehci_update_irq(s);
    s->astate = EST_INACTIVE;
    s->pstate = EST_INACTIVE;
    for (int i = 0; i < NB_PORTS; i++) {
        // With a companion the port goes back to it. Set before the attach, which reads the owner
        // bit to decide which controller gets the device.
        s->portsc[i] = s->companion_ports[i] ? PORTSC_POWER | PORTSC_OWNER : PORTSC_POWER;
        if (devs[i] && devs[i]->attached) {
            usb_attach(&s->ports[i]);
            usb_device_reset(devs[i]);
        }
    }
    ehci_queues_rip_all(s, false);
    ehci_queues_rip_all(s, true);
    // These flags and pointers exist from realize until exit, so a reset outside that span leaves
    // the timer and bottom half alone.
    if (s->timer_ready) {
        timer_del(&s->frame_timer);
    }
    if (s->work_bh) {
        yavo_bh_cancel(s->work_bh);
    }
}

uint64_t ehci_caps_read(void *opaque, hwaddr addr, unsigned)
{
    EHCIState *s = static_cast<EHCIState *>(opaque);
    // The region is implemented one byte at a time, so wider guest reads are put together from
    // single bytes of the array.
    return addr < sizeof(s->caps) ? s->caps[addr] : 0;
}

void ehci_caps_write(void *, hwaddr, uint64_t, unsigned) {}

uint64_t ehci_opreg_read(void *opaque, hwaddr addr, unsigned)
{
    EHCIState *s = static_cast<EHCIState *>(opaque);
    unsigned idx = (unsigned)(addr >> 2);
    if (idx >= NB_OPREGS) {
        return 0;
    }
    if (idx == R_FRINDEX) {
        // Hides the microframe count from the guest: 0x1234 reads as 0x1230. The full value is
        // still used inside.
        return frindex(s) & ~7u;
    }
    return s->opreg[idx];
}

void ehci_opreg_write(void *opaque, hwaddr addr, uint64_t v, unsigned)
{
    EHCIState *s = static_cast<EHCIState *>(opaque);
    unsigned idx = (unsigned)(addr >> 2);
    uint32_t val = (uint32_t)v;
    if (idx >= NB_OPREGS) {
        return;
    }
    switch (idx) {
    case R_USBCMD:
        // The reset is finished before the write returns, so the guest does not see the bit set,
        // and the other bits of this write are ignored.
        if (val & CMD_HCRESET) {
            ehci_reset(DEVICE(s));
            return;
        }
        if ((val & CMD_FLS) && !(usbcmd(s) & CMD_FLS)) {
            yavo_log_mask(LOG_GUEST_ERROR, "attempt to set frame list size -- value %lld\n", (long long)val);
            // The size bits are removed, which keeps the frame list at the 1024 entries the walk
            // assumes.
            val &= ~CMD_FLS;
        }
        if (val & CMD_IAAD) {
            // The doorbell is answered by a walk, so one is scheduled now instead of after the
            // idle delay.
            s->async_stepdown = 0;
            yavo_bh_schedule(s->work_bh);
        }
        if ((val & (CMD_RUNSTOP | CMD_PSE | CMD_ASE)) != (usbcmd(s) & (CMD_RUNSTOP | CMD_PSE | CMD_ASE))) {
            if (s->pstate == EST_INACTIVE) {
                // Starts the time base afresh, so the time spent stopped is not played back as
                // microframes.
                s->last_run_ns = (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
            }
            // Stored before ehci_update_halt, which reads the run bit from the register.
            usbcmd(s) = val;
            ehci_update_halt(s);
            s->async_stepdown = 0;
            yavo_bh_schedule(s->work_bh);
        }
        usbcmd(s) = val;
        return;
    case R_USBSTS:
        // The six interrupt bits are cleared by writing 1; the halt and schedule status bits above
        // them cannot be changed by the guest.
        usbsts(s) &= ~(val & 0x3f);
        ehci_update_irq(s);
        return;
    case R_USBINTR:
        s->opreg[R_USBINTR] = val & 0x3f;
        // Starts the timer chain: with both schedules off, nothing else would run the bottom half
        // to notice a rollover.
        if (ehci_enabled(s) && (val & STS_FLR)) {
            yavo_bh_schedule(s->work_bh);
        }
        return;
    case R_FRINDEX:
        // The interrupt threshold is measured against this index, so it restarts from the same
        // point; otherwise pending bits could wait for a value long past.
        frindex(s) = s->usbsts_frindex = val & 0x3fff;
        return;
    case R_PERIODICLISTBASE:
        if (ehci_periodic_enabled(s)) {
            yavo_log_mask(LOG_GUEST_ERROR, "ehci: PERIODIC list base register set while periodic schedule\n"
                                           "      is enabled and HC is enabled\n");
        }
        break;
    case R_ASYNCLISTADDR:
        if (ehci_async_enabled(s)) {
            yavo_log_mask(LOG_GUEST_ERROR, "ehci: ASYNC list address register set while async schedule\n"
                                           "      is enabled and HC is enabled\n");
        }
        break;
    case R_CONFIGFLAG:
        val &= 1;
        if (val) {
            for (int i = 0; i < NB_PORTS; i++) {
                // Setting the flag takes the companion-owned ports over to this controller; ports
                // without a companion ignore the call.
                handle_port_owner_write(s, i, 0);
            }
        }
        break;
    default:
        break;
    }
    s->opreg[idx] = val;
}

uint64_t ehci_port_read(void *opaque, hwaddr addr, unsigned)
{
    EHCIState *s = static_cast<EHCIState *>(opaque);
    unsigned port = (unsigned)(addr >> 2);
    return port < NB_PORTS ? s->portsc[port] : 0;
}

void ehci_port_write_op(void *opaque, hwaddr addr, uint64_t v, unsigned)
{
    EHCIState *s = static_cast<EHCIState *>(opaque);
    unsigned port = (unsigned)(addr >> 2);
    if (port < NB_PORTS) {
        ehci_port_write(s, (int)port, (uint32_t)v);
    }
}

const MemoryRegionAccessOps ehci_caps_ops = {
    .read = ehci_caps_read,
    .write = ehci_caps_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 1, false},
};

const MemoryRegionAccessOps ehci_opreg_ops = {
    .read = ehci_opreg_read,
    .write = ehci_opreg_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false, nullptr},
    .impl = {4, 4, false},
};

const MemoryRegionAccessOps ehci_port_ops_mr = {
    .read = ehci_port_read,
    .write = ehci_port_write_op,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false, nullptr},
    .impl = {4, 4, false},
};

// ---------------------------------------------------------------------------
// Run state, realize, saved state, types

void usb_ehci_vm_state_change(void *opaque, bool running, RunState state)
{
    EHCIState *s = static_cast<EHCIState *>(opaque);
    if (running) {
        // Looks for work at once when the machine resumes instead of waiting for the timer.
        ehci_advance_async_state(s);
    }
    if (state == RUN_STATE_SAVE_VM) {
        // Host queues are not part of the saved state. This walk lets finished transfers reach
        // guest memory, and queues the guest has unlinked are dropped after it.
        ehci_advance_async_state(s);
        ehci_queues_rip_unseen(s, true);
    }
}

constexpr uint32_t kCapsOffset = 0x00, kOpregsOffset = 0x20, kPortsOffset = 0x44;

void usb_ehci_pci_init(Object *obj)
{
    EHCIState *s = EHCI(obj);
    DeviceClass *dc = DEVICE_GET_CLASS(obj);
    // Tells the driver where the operational registers start, 0x20 bytes on; this must match the
    // mapping done in realize.
    s->caps[0x00] = (uint8_t)(kOpregsOffset - kCapsOffset);
    s->caps[0x02] = 0x00;
    s->caps[0x03] = 0x01;
    s->caps[0x04] = NB_PORTS;
    s->caps[0x08] = 0x80;
    // Offset in configuration space of the extended capability, which realize copies to 0x68.
    s->caps[0x09] = 0x68;
    // Set from the class, so controllers marked as not hotpluggable are the ones that take
    // companions.
    s->accepts_companions = !dc->hotpluggable;
    usb_packet_init(&s->ipacket);
    memory_region_init(&s->mem, obj, "ehci", 4096);
    memory_region_init_io(&s->mem_caps, obj, &ehci_caps_ops, s, "capabilities", 16);
    memory_region_init_io(&s->mem_opreg, obj, &ehci_opreg_ops, s, "operational", kPortsOffset);
    memory_region_init_io(&s->mem_ports, obj, &ehci_port_ops_mr, s, "ports", 4 * NB_PORTS);
}

void usb_ehci_pci_finalize(Object *obj)
{
    EHCIState *s = EHCI(obj);
    usb_packet_cleanup(&s->ipacket);
}

void usb_ehci_pci_realize(PCIDevice *dev, Error **errp)
{
    EHCIState *s = EHCI(dev);
    // Checked before anything is created, so a refused value leaves nothing to undo.
    if (s->maxframes < 8 || s->maxframes > 512) {
        error_setg(errp, "maxframes %d out if range (8 .. 512)", (int)s->maxframes);
        return;
    }
    uint8_t *c = dev->config;
    // Interface code 0x20 identifies a USB controller as EHCI, so that the guest binds the right
    // driver.
    c[PCI_CLASS_PROG] = 0x20;
    c[0x34] = 0;
    c[PCI_INTERRUPT_PIN] = 4;
    c[0x3e] = 0;
    c[0x3f] = 0;
    static const uint8_t sbrn[8] = {0x20, 0x20, 0, 0, 0, 0, 0, 0};
    static const uint8_t legsup[8] = {0x01, 0, 0, 0, 0, 0, 0, 0xc0};
    memcpy(c + 0x60, sbrn, 8);
    memcpy(c + 0x68, legsup, 8);

    memory_region_add_subregion(&s->mem, kCapsOffset, &s->mem_caps);
    memory_region_add_subregion(&s->mem, kOpregsOffset, &s->mem_opreg);
    // The port registers land at 0x20 + 0x44 = 0x64.
    memory_region_add_subregion(&s->mem, kOpregsOffset + kPortsOffset, &s->mem_ports);
    usb_bus_new(&s->bus, sizeof(s->bus), s->accepts_companions ? &ehci_bus_ops_companion : &ehci_bus_ops_standalone,
                DEVICE(dev));
    for (int i = 0; i < NB_PORTS; i++) {
        usb_register_port(&s->bus, &s->ports[i], s, i, &ehci_port_ops, USB_SPEED_MASK_HIGH);
    }
    s->bus_ready = true;
    timer_init_ns(&s->frame_timer, YAVO_CLOCK_VIRTUAL, ehci_work_timer, s);
    s->timer_ready = true;
    // Passes the device's reentrancy guard, so that work from the bottom half is covered by the
    // same guard as the device's register accesses.
    s->work_bh = yavo_bh_new_full(ehci_work_bh, s, "ehci_work_bh",
                                  reinterpret_cast<MemReentrancyGuard *>(&DEVICE(dev)->mem_reentrancy_guard));
    s->vmstate_entry = yavo_add_vm_change_state_handler(usb_ehci_vm_state_change, s);
    s->astate = s->pstate = EST_INACTIVE;
    usbsts(s) = STS_HALT;
    usbcmd(s) = 0x00080000;
    pci_register_bar(dev, 0, 0, &s->mem);
}

void usb_ehci_pci_exit(PCIDevice *dev)
{
    EHCIState *s = EHCI(dev);
    // Teardown order: the timer and bottom half go first so that no new walk can start, then the
    // queues, which still refer to devices, and after them the bus.
    if (s->timer_ready) {
        timer_deinit(&s->frame_timer);
        s->timer_ready = false;
    }
    if (s->work_bh) {
        yavo_bh_delete(s->work_bh);
        s->work_bh = nullptr;
    }
    ehci_queues_rip_all(s, false);
    ehci_queues_rip_all(s, true);
    memory_region_del_subregion(&s->mem, &s->mem_caps);
    memory_region_del_subregion(&s->mem, &s->mem_opreg);
    memory_region_del_subregion(&s->mem, &s->mem_ports);
    if (s->bus_ready) {
        usb_bus_release(&s->bus);
        s->bus_ready = false;
    }
    if (s->vmstate_entry) {
        yavo_del_vm_change_state_handler(s->vmstate_entry);
        s->vmstate_entry = nullptr;
    }
}

int usb_ehci_pre_save(void *opaque)
{
    EHCIState *s = static_cast<EHCIState *>(opaque);
    // Saves the index on a frame boundary and moves the time back to match, so the dropped part is
    // counted again after resuming: 0x105 becomes 0x100 and the time goes back 625 microseconds.
    uint32_t dropped = frindex(s) & 7;
    frindex(s) &= ~7u;
    s->last_run_ns -= (uint64_t)dropped * UFRAME_NS;
    return 0;
}

bool valid_state(uint32_t st)
{
    return st >= EST_INACTIVE && st <= EST_HORIZONTALQH;
}

int usb_ehci_post_load(void *opaque, int)
{
    EHCIState *s = static_cast<EHCIState *>(opaque);
    // A stream can hold anything: only states the machine knows, and no
    // run in the middle (a queue pointer is not saved).
    s->astate = valid_state(s->astate) && s->astate == EST_INACTIVE ? EST_INACTIVE : EST_ACTIVE;
    s->pstate = valid_state(s->pstate) && s->pstate == EST_INACTIVE ? EST_INACTIVE : EST_ACTIVE;
    // The index has 14 bits; a larger loaded value would break the rollover and list offset
    // arithmetic.
    frindex(s) &= 0x3fff;
    for (int i = 0; i < NB_PORTS; i++) {
        // The port callbacks use the companion pointer whenever the owner bit is set, so the bit
        // is removed where there is none.
        if (!s->companion_ports[i]) {
            s->portsc[i] &= ~PORTSC_OWNER;
            continue;
        }
        // The companion's device pointer is rebuilt from the owner bit rather than loaded.
        s->companion_ports[i]->dev = (s->portsc[i] & PORTSC_OWNER) ? s->ports[i].dev : nullptr;
    }
    return 0;
}

// The last argument is the stream version: the two pending-interrupt fields carry 2, while the
// minimum version accepted is 1.
#define E_U32(name, field, ver) vmstate_field(name, offsetof(EHCIState, field), 4, &vmstate_info_uint32, VMS_SCALAR, ver)

const SavedStateField ehci_core_fields[] = {
    E_U32("usbcmd", opreg[R_USBCMD], 1),
    E_U32("usbsts", opreg[R_USBSTS], 1),
    E_U32("usbsts_pending", usbsts_pending, 2),
    E_U32("usbsts_frindex", usbsts_frindex, 2),
    E_U32("usbintr", opreg[R_USBINTR], 1),
    E_U32("frindex", opreg[R_FRINDEX], 1),
    E_U32("ctrldssegment", opreg[R_CTRLDSSEGMENT], 1),
    E_U32("periodiclistbase", opreg[R_PERIODICLISTBASE], 1),
    E_U32("asynclistaddr", opreg[R_ASYNCLISTADDR], 1),
    E_U32("configflag", opreg[R_CONFIGFLAG], 1),
    E_U32("portsc[0]", portsc[0], 1),
    E_U32("portsc[1]", portsc[1], 1),
    E_U32("portsc[2]", portsc[2], 1),
    E_U32("portsc[3]", portsc[3], 1),
    E_U32("portsc[4]", portsc[4], 1),
    E_U32("portsc[5]", portsc[5], 1),
    vmstate_field("frame_timer", offsetof(EHCIState, frame_timer), sizeof(YAVOTimer), &vmstate_info_timer),
    vmstate_field("last_run_ns", offsetof(EHCIState, last_run_ns), 8, &vmstate_info_uint64),
    E_U32("async_stepdown", async_stepdown, 1),
    E_U32("astate", astate, 1),
    E_U32("pstate", pstate, 1),
    E_U32("a_fetch_addr", a_fetch_addr, 1),
    E_U32("p_fetch_addr", p_fetch_addr, 1),
    vmstate_end_of_fields(),
};
#undef E_U32

const SavedStateDescription vmstate_ehci_core = {
    .name = "ehci-core",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = usb_ehci_post_load,
    .pre_save = usb_ehci_pre_save,
    .fields = ehci_core_fields,
};

// The second entry uses offset 0 because its fields are members of EHCIState itself, not of a
// nested structure.
const SavedStateField ehci_pci_fields[] = {
    vmstate_nested("pcidev", offsetof(EHCIState, dev), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("ehci", 0, sizeof(EHCIState), &vmstate_ehci_core),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ehci_pci = {
    .name = "ehci",
    .version_id = 2,
    .minimum_version_id = 1,
    .fields = ehci_pci_fields,
};

// Sets the catch-up limit, the age at which unused queues are freed and the slowest async poll.
const DeviceProperty ehci_pci_properties[] = {
    DEFINE_PROP_UINT32("maxframes", EHCIState, maxframes, 128),
};

void ehci_class_init(ObjectClass *klass, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    k->realize = usb_ehci_pci_realize;
    k->exit = usb_ehci_pci_exit;
    k->class_id = 0x0c03;
    dc->vmsd = &vmstate_ehci_pci;
    device_class_set_props(dc, ehci_pci_properties);
    // The guest's reset command, a processing error and a machine reset thus go through the same
    // function.
    device_class_set_legacy_reset(dc, ehci_reset);
}

void ehci_data_class_init(ObjectClass *klass, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    const EHCIInfo *info = static_cast<const EHCIInfo *>(data);
    k->vendor_id = info->vendor_id;
    k->device_id = info->device_id;
    k->revision = info->revision;
    dc->categories |= 1ULL << DEVICE_CATEGORY_USB;
    if (info->companion) {
        // This flag is what usb_ehci_pci_init reads to decide whether UHCI companions may
        // register.
        dc->hotpluggable = false;
    }
}

const EHCIInfo ehci_info[] = {
    {"usb-ehci", 0x8086, 0x24cd, 0x10, false},
    {"ich9-usb-ehci1", 0x8086, 0x293a, 0x03, true},
    {"ich9-usb-ehci2", 0x8086, 0x293c, 0x03, true},
};

const InterfaceRef ehci_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void ehci_pci_register_types(void)
{
    static const TypeDescriptor base = {
        .name = TYPE_PCI_EHCI,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(EHCIState),
        .instance_init = usb_ehci_pci_init,
        .instance_finalize = usb_ehci_pci_finalize,
        .abstract = true,
        .class_init = ehci_class_init,
        .interfaces = ehci_interfaces,
    };
    type_register_static(&base);
    // Static because the type system is given pointers to these descriptors, which must outlast
    // this function.
    static TypeDescriptor types[sizeof(ehci_info) / sizeof(ehci_info[0])];
    for (size_t i = 0; i < sizeof(ehci_info) / sizeof(ehci_info[0]); i++) {
        types[i] = {};
        types[i].name = ehci_info[i].name;
        types[i].parent = TYPE_PCI_EHCI;
        types[i].class_init = ehci_data_class_init;
        // The table entry is passed on to ehci_data_class_init, which casts it back to const and
        // just reads it.
        types[i].class_data = const_cast<EHCIInfo *>(&ehci_info[i]);
        type_register_static(&types[i]);
    }
}

}  // namespace

type_init(ehci_pci_register_types)
