// "pvscsi": VMware's paravirtual SCSI host adapter. The guest drives it
// through a small register window: a command engine fed one argument word
// at a time, and rings in guest memory (a rings-state page with the
// producer and consumer indexes, a request ring of 128-byte descriptors, a
// completion ring of 32-byte descriptors and an optional message ring for
// devices added and removed).
//
// Every ring index, descriptor and scatter-gather element is guest input:
// indexes are masked into the ring, a producer too far ahead ends the pass,
// scatter-gather walks have an element budget, and sense data is cut to the
// room the descriptor gives.
#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "hw/pci/pcie.h"
#include "hw/scsi/scsi.h"
#include "migration/vmstate.h"
#include "system/dma.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

#define TYPE_PVSCSI "pvscsi"

enum {
    PVSCSI_REG_OFFSET_COMMAND = 0x0000,
    PVSCSI_REG_OFFSET_COMMAND_DATA = 0x0004,
    PVSCSI_REG_OFFSET_COMMAND_STATUS = 0x0008,
    PVSCSI_REG_OFFSET_INTR_STATUS = 0x100C,
    PVSCSI_REG_OFFSET_INTR_MASK = 0x2010,
    PVSCSI_REG_OFFSET_KICK_NON_RW_IO = 0x3014,
    PVSCSI_REG_OFFSET_DEBUG = 0x3018,
    PVSCSI_REG_OFFSET_KICK_RW_IO = 0x4018,
};

enum {
    PVSCSI_CMD_FIRST = 0,
    PVSCSI_CMD_ADAPTER_RESET = 1,
    PVSCSI_CMD_ISSUE_SCSI = 2,
    PVSCSI_CMD_SETUP_RINGS = 3,
    PVSCSI_CMD_RESET_BUS = 4,
    PVSCSI_CMD_RESET_DEVICE = 5,
    PVSCSI_CMD_ABORT_CMD = 6,
    PVSCSI_CMD_CONFIG = 7,
    PVSCSI_CMD_SETUP_MSG_RING = 8,
    PVSCSI_CMD_DEVICE_UNPLUG = 9,
    PVSCSI_CMD_LAST = 10,
};

// Interrupt causes are bits, so one status register can hold a completion and a message at once
// and the guest can acknowledge them separately.
#define PVSCSI_INTR_CMPL 0x1
#define PVSCSI_INTR_MSG 0x4
#define PVSCSI_COMMAND_PROCESSING_SUCCEEDED 0u
#define PVSCSI_COMMAND_PROCESSING_FAILED 0xFFFFFFFFu
// Reported from the moment a command number is written until its handler returns, so a guest that
// reads the status part-way through the arguments sees this value.
#define PVSCSI_COMMAND_NOT_ENOUGH_DATA 0xFFFFFFFEu

#define PVSCSI_MAX_DEVS 64
#define PVSCSI_MAX_REQ_PAGES 32
#define PVSCSI_MAX_CMP_PAGES 32
#define PVSCSI_MAX_MSG_PAGES 16
// Entries per page times entry size must give one 4096-byte page: 32 * 128, 128 * 32 and 32 * 128.
// The slot arithmetic for the three rings relies on no entry crossing a page, as ring pages need
// not be adjacent in guest memory.
#define PVSCSI_REQ_PER_PAGE 32
#define PVSCSI_CMP_PER_PAGE 128
#define PVSCSI_MSG_PER_PAGE 32
#define PVSCSI_REQ_SIZE 128
#define PVSCSI_CMP_SIZE 32
#define PVSCSI_MSG_SIZE 128
// Sized for the longest command, SETUP_RINGS: 4 header words, then 32 request pages and 32
// completion pages at two words each, 4 + 64 + 64 = 132.
#define PVSCSI_MAX_CMD_DATA_WORDS 132
#define PVSCSI_MAX_SG_ELEMS 2048
#define PVSCSI_MAX_PRODUCER_LEAD 1024

// Rings-state page offsets.
enum {
    RS_REQ_PROD = 0,
    RS_REQ_CONS = 4,
    RS_REQ_NUM_LOG2 = 8,
    RS_CMP_PROD = 12,
    RS_CMP_CONS = 16,
    RS_CMP_NUM_LOG2 = 20,
    RS_MSG_PROD = 128,
    RS_MSG_CONS = 132,
    RS_MSG_NUM_LOG2 = 136,
};

// Request descriptor flags.
#define PVSCSI_FLAG_CMD_WITH_SG_LIST 0x01
#define PVSCSI_FLAG_CMD_DIR_TOHOST 0x08
#define PVSCSI_FLAG_CMD_DIR_TODEVICE 0x10

// Host status values of the completion descriptor.
enum {
    BTSTAT_SUCCESS = 0x00,
    BTSTAT_SELTIMEO = 0x11,
    BTSTAT_DATARUN = 0x12,
    BTSTAT_LUNMISMATCH = 0x17,
    BTSTAT_BADMSG = 0x1D,
    BTSTAT_SENTRST = 0x22,
    BTSTAT_BUSRESET = 0x25,
    BTSTAT_ABORTQUEUE = 0x26,
    BTSTAT_HASOFTWARE = 0x27,
};

enum { PVSCSI_MSG_DEV_ADDED = 0, PVSCSI_MSG_DEV_REMOVED = 1 };

// The adapter's own copy of the ring layout and positions. The three pointers are free-running
// 64-bit counters: they are masked when a slot is chosen and cut to 32 bits when published to the
// rings-state page. Keeping them here means that a guest overwriting its consumer or producer
// fields cannot move the adapter's position in the request or completion ring.
typedef struct PvscsiRings {
    uint64_t rs_pa;
    uint32_t txr_len_mask;
    uint32_t rxr_len_mask;
    uint32_t message_index_mask;
    uint64_t req_ring_pages_pa[PVSCSI_MAX_REQ_PAGES];
    uint64_t cmp_ring_pages_pa[PVSCSI_MAX_CMP_PAGES];
    uint64_t message_pages_pa[PVSCSI_MAX_MSG_PAGES];
    uint64_t consumed_ptr;
    uint64_t filled_cmp_ptr;
    uint64_t messages_written;
} PvscsiRings;

typedef struct PvscsiState PvscsiState;

// One guest request from fetch to completion. It sits on pending_queue until
// pvscsi_complete_request moves it to completion_queue, and pvscsi_process_completion_queue writes
// out its completion and frees it. The descriptor is a private copy, so fields read late, such as
// the sense address, are the ones fetched at the start.
typedef struct PvscsiRequest {
    SCSIReq *sreq;
    PvscsiState *adapter;
    // Set once, when the request leaves pending_queue. The cancel callback tests it so that a
    // request already finished is not completed a second time.
    bool completed;
    uint32_t lun;
    DmaScatterList data_sglist;
    uint64_t sg_next;       // guest address of the next scatter-gather element
    uint64_t sg_piece;      // current piece address
    uint32_t sg_piece_len;  // what is left of the current piece
    uint8_t descriptor[PVSCSI_REQ_SIZE];
    uint8_t completion[PVSCSI_CMP_SIZE];
    struct PvscsiRequest *next;
} PvscsiRequest;

// Singly linked FIFO. Head and tail are both null when it is empty, and code that unlinks the last
// element must clear the tail too, or the next append would write through a freed request.
typedef struct PvscsiQueue {
    PvscsiRequest *head;
    PvscsiRequest *tail;
} PvscsiQueue;

// Adapter state. Register writes feed the command engine (the curr_cmd fields) or kick the request
// ring; requests then pass through the two queues, and completion_bh delivers the finished ones in
// batches. The two valid flags say whether the addresses in rings may be used, and must be set
// only after those are filled in.
struct PvscsiState {
    PCIDevice parent_obj;
    MemoryRegion register_region;
    SCSIBusState bus;
    YAVOBH *completion_bh;
    PvscsiQueue pending_queue;
    PvscsiQueue completion_queue;
    uint64_t reg_interrupt_status;
    uint64_t reg_interrupt_enabled;
    uint64_t reg_command_status;
    uint64_t curr_cmd;
    uint32_t curr_cmd_data_cntr;
    uint32_t curr_cmd_data[PVSCSI_MAX_CMD_DATA_WORDS];
    uint8_t rings_info_valid;
    uint8_t msg_ring_info_valid;
    uint8_t use_msg;
    uint8_t msi_used;
    PvscsiRings rings;
    // A depth count, raised around resets so that requests cancelled inside one report a bus reset
    // to the guest instead of an abort. Being a count, it lets one reset run inside another.
    uint32_t resetting;
};

#define PVSCSI(obj) OBJECT_CHECK(PvscsiState, (obj), TYPE_PVSCSI)

static void pvscsi_process_completion_queue(void *opaque);

// Little-endian fields of descriptors and messages.
static uint16_t lduw_le(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
// The upper half is widened to uint32_t before the shift, because a uint16_t would be promoted to
// int and a set top bit would be shifted into the sign.
static uint32_t ldl_le_p(const uint8_t *p) { return lduw_le(p) | (uint32_t)lduw_le(p + 2) << 16; }
static uint64_t ldq_le_p(const uint8_t *p) { return ldl_le_p(p) | (uint64_t)ldl_le_p(p + 4) << 32; }
static void stw_le_p(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void stl_le_p(uint8_t *p, uint32_t v)
{
    stw_le_p(p, (uint16_t)v);
    stw_le_p(p + 2, (uint16_t)(v >> 16));
}

// ---------------------------------------------------------------------------
// Guest memory

static GuestAddressSpace *pvscsi_as(PvscsiState *s) { return pci_get_address_space(&s->parent_obj); }

static void pvscsi_mem_read(PvscsiState *s, uint64_t addr, void *buf, size_t len)
{
    address_space_read(pvscsi_as(s), addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

static void pvscsi_mem_write(PvscsiState *s, uint64_t addr, const void *buf, size_t len)
{
    address_space_write(pvscsi_as(s), addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

// The fence comes before the access, so an index is not read ahead of memory accesses that precede
// it in the code. The buffer starts at zero, which gives a defined value if the read fills nothing
// in.
static uint32_t rs_read(PvscsiState *s, unsigned off)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint8_t b[4] = {};
    pvscsi_mem_read(s, s->rings.rs_pa + off, b, 4);
    return ldl_le_p(b);
}

static void rs_write(PvscsiState *s, unsigned off, uint32_t v)
{
    // Ring entries are written before the index that announces them. The fence keeps that order
    // visible to other processors, so a guest that sees the new producer also finds the entry in
    // place.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint8_t b[4];
    stl_le_p(b, v);
    pvscsi_mem_write(s, s->rings.rs_pa + off, b, 4);
}

// The number of significant bits of V (31 gives 5).
static uint32_t pvscsi_log2(uint32_t v)
{
    uint32_t n = 0;
    while (v) {
        n++;
        v >>= 1;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Interrupts and queues

static void pvscsi_update_irq_status(PvscsiState *s)
{
    PCIDevice *d = &s->parent_obj;
    bool raise = (s->reg_interrupt_enabled & s->reg_interrupt_status) != 0;
    if (msi_enabled(d)) {
        if (raise) msi_notify(d, 0);
        return;
    }
    pci_set_irq(d, raise);
}

static void queue_append(PvscsiQueue *q, PvscsiRequest *r)
{
    r->next = nullptr;
    if (q->tail) {
        q->tail->next = r;
    } else {
        q->head = r;
    }
    q->tail = r;
}

// Walks from the head, so the cost grows with the queue length. A request that is not on the queue
// leaves it unchanged.
static void queue_remove(PvscsiQueue *q, PvscsiRequest *r)
{
    PvscsiRequest *prev = nullptr;
    for (PvscsiRequest *p = q->head; p; prev = p, p = p->next) {
        if (p != r) continue;
        if (prev) {
            prev->next = p->next;
        } else {
            q->head = p->next;
        }
        // Removing the last element moves the tail back to its predecessor, or to null when the
        // queue becomes empty.
        if (q->tail == p) q->tail = prev;
        p->next = nullptr;
        return;
    }
}

// The single way out of pending_queue, used for success, failure, cancellation and early
// rejection. The host and SCSI status must be in the completion before the bottom half runs. The
// request itself stays allocated until then, so callers may still compare its pointer after this
// returns.
static void pvscsi_complete_request(PvscsiState *s, PvscsiRequest *r)
{
    assert(!r->completed);
    // Null for a request turned away before a SCSI request was made, for instance when no device
    // matched.
    if (r->sreq) {
        scsi_req_unref_detach_hba(r->sreq);
        r->sreq = nullptr;
    }
    r->completed = true;
    queue_remove(&s->pending_queue, r);
    queue_append(&s->completion_queue, r);
    yavo_bh_schedule(s->completion_bh);
}

// Runs as the bottom half, and directly from an adapter reset. All waiting completions are written
// first, then the producer index is published once and one interrupt is raised for the batch.
static void pvscsi_process_completion_queue(void *opaque)
{
    PvscsiState *s = (PvscsiState *)opaque;
    // A reset may have drained the queue after the bottom half was scheduled. Returning here
    // avoids an interrupt with nothing behind it.
    if (!s->completion_queue.head) return;
    while (PvscsiRequest *r = s->completion_queue.head) {
        s->completion_queue.head = r->next;
        if (!r->next) s->completion_queue.tail = nullptr;
        // Without rings there is nowhere to write a completion, but the request is still unlinked
        // and freed below.
        if (s->rings_info_valid) {
            // The slot picks a page, then an offset in it: slot 130 is page 1, entry 2, so byte 64
            // of that page.
            uint32_t slot = (uint32_t)(s->rings.filled_cmp_ptr & s->rings.rxr_len_mask);
            s->rings.filled_cmp_ptr++;
            uint64_t addr = s->rings.cmp_ring_pages_pa[slot / PVSCSI_CMP_PER_PAGE] +
                            (uint64_t)(slot % PVSCSI_CMP_PER_PAGE) * PVSCSI_CMP_SIZE;
            pvscsi_mem_write(s, addr, r->completion, PVSCSI_CMP_SIZE);
        }
        yavo_sglist_destroy(&r->data_sglist);
        g_free(r);
    }
    if (!s->rings_info_valid) return;
    // Published after the loop, so the guest sees the new index once all the completions it covers
    // have been written.
    rs_write(s, RS_CMP_PROD, (uint32_t)s->rings.filled_cmp_ptr);
    s->reg_interrupt_status |= PVSCSI_INTR_CMPL;
    pvscsi_update_irq_status(s);
}

static void set_host_status(PvscsiRequest *r, uint16_t hs) { stw_le_p(r->completion + 20, hs); }

// ---------------------------------------------------------------------------
// Request ring

static void pvscsi_convert_sglist(PvscsiRequest *r, uint64_t data_len)
{
    PvscsiState *s = r->adapter;
    uint64_t remaining = data_len;
    int elems = 0;
    while (remaining > 0 && elems < PVSCSI_MAX_SG_ELEMS) {
        // Skips elements of length zero. They still count against the budget, so a list made of
        // nothing but empty elements ends after 2048 reads instead of looping on.
        while (r->sg_piece_len == 0 && elems < PVSCSI_MAX_SG_ELEMS) {
            uint8_t e[16];
            pvscsi_mem_read(s, r->sg_next, e, sizeof e);
            r->sg_next += 16;
            elems++;
            r->sg_piece = ldq_le_p(e);
            r->sg_piece_len = ldl_le_p(e + 8);
        }
        // When the budget runs out on an empty element the chunk is 0, nothing is added, and the
        // outer condition then ends the walk with less than data_len mapped.
        uint64_t chunk = MIN(remaining, (uint64_t)r->sg_piece_len);
        if (chunk > 0) yavo_sglist_add(&r->data_sglist, r->sg_piece, chunk);
        r->sg_piece += chunk;
        r->sg_piece_len -= (uint32_t)chunk;
        remaining -= chunk;
    }
}

// Decodes one descriptor and hands it to the SCSI layer. Early failures complete the request at
// once with a host status, so whichever path is taken the guest gets an answer through the
// completion ring.
static void pvscsi_process_request_descriptor(PvscsiState *s, PvscsiRequest *r)
{
    const uint8_t *d = r->descriptor;
    const uint8_t *lun = d + 57;
    uint8_t bus = d[66], target = d[67];
    SCSIDevice *dev = nullptr;
    // The 8-byte LUN field is accepted only in the form 0, n, 0, 0, 0, 0, 0, 0, with n the LUN.
    // Any other pattern is answered like a missing device, with a selection timeout.
    bool lun_ok = lun[0] == 0;
    for (int i = 2; i < 8; i++) lun_ok = lun_ok && lun[i] == 0;
    if (lun_ok && target <= PVSCSI_MAX_DEVS) dev = scsi_device_find(&s->bus, bus, target, lun[1]);
    if (!dev) {
        set_host_status(r, BTSTAT_SELTIMEO);
        pvscsi_complete_request(s, r);
        return;
    }
    uint32_t flags = ldl_le_p(d + 36);
    uint64_t data_addr = ldq_le_p(d + 8);
    uint64_t data_len = ldq_le_p(d + 16);
    r->lun = lun[1];
    if (flags & PVSCSI_FLAG_CMD_WITH_SG_LIST) r->sg_next = data_addr;
    // The CDB occupies bytes 40 to 55 of the descriptor and its length byte sits at 56. The cap of
    // 16 keeps a larger length from running into the fields that follow.
    size_t cdb_len = MIN((size_t)d[56], (size_t)16);
    r->sreq = scsi_req_new(dev, (uint32_t)ldq_le_p(d), r->lun, d + 40, cdb_len, r);
    // The transfer direction derived from the CDB must not contradict the direction flags. With
    // neither flag set, either direction passes.
    int mode = r->sreq->cmd.mode;
    if ((mode == SCSI_XFER_FROM_DEV && (flags & PVSCSI_FLAG_CMD_DIR_TODEVICE)) ||
        (mode == SCSI_XFER_TO_DEV && (flags & PVSCSI_FLAG_CMD_DIR_TOHOST))) {
        set_host_status(r, BTSTAT_BADMSG);
        pvscsi_complete_request(s, r);
        return;
    }
    if (flags & PVSCSI_FLAG_CMD_WITH_SG_LIST) {
        pvscsi_convert_sglist(r, data_len);
    } else {
        yavo_sglist_add(&r->data_sglist, data_addr, data_len);
    }
    // An extra reference for the calls below: the request may complete inside them, and
    // pvscsi_complete_request then drops the one held in r->sreq. Use the local pointer from here
    // on, as r->sreq may already be null.
    SCSIReq *sreq = scsi_req_ref(r->sreq);
    if (scsi_req_enqueue(sreq)) scsi_req_continue(sreq);
    scsi_req_unref(sreq);
}

// Drains the request ring on a kick. The producer is read again for each request, so work added by
// the guest during the pass is picked up without another kick.
static void pvscsi_process_io(PvscsiState *s)
{
    if (!s->rings_info_valid) return;
    for (;;) {
        uint32_t prod = rs_read(s, RS_REQ_PROD);
        uint32_t cons = (uint32_t)s->rings.consumed_ptr;
        // The subtraction is modulo 2^32, so it survives index wrap: producer 1 and consumer
        // 0xFFFFFFFF give 2 waiting. A producer behind the consumer gives a huge value and ends
        // the pass, as does a lead of exactly 1024.
        if (prod == cons || prod - cons >= PVSCSI_MAX_PRODUCER_LEAD) break;
        uint32_t slot = (uint32_t)(s->rings.consumed_ptr & s->rings.txr_len_mask);
        s->rings.consumed_ptr++;
        uint64_t addr = s->rings.req_ring_pages_pa[slot / PVSCSI_REQ_PER_PAGE] +
                        (uint64_t)(slot % PVSCSI_REQ_PER_PAGE) * PVSCSI_REQ_SIZE;
        if (!addr) break;
        PvscsiRequest *r = g_new0(PvscsiRequest, 1);
        r->adapter = s;
        pvscsi_mem_read(s, addr, r->descriptor, PVSCSI_REQ_SIZE);
        // The first 8 bytes are the guest's context value. Echoing them lets the driver match a
        // completion to its request, since completions can come back in another order.
        memcpy(r->completion, r->descriptor, 8);
        yavo_sglist_init(&r->data_sglist, OBJECT(s), 1, pvscsi_as(s));
        // Queued before processing, because processing may complete the request at once and
        // completion expects to find it on pending_queue.
        queue_append(&s->pending_queue, r);
        pvscsi_process_request_descriptor(s, r);
    }
    // Tells the guest which slots it may reuse. The descriptors have been copied by now, so
    // overwriting them does not disturb requests still running.
    rs_write(s, RS_REQ_CONS, (uint32_t)s->rings.consumed_ptr);
}

// ---------------------------------------------------------------------------
// SCSI layer callbacks

static void pvscsi_command_complete(SCSIReq *req, size_t residual)
{
    PvscsiRequest *r = (PvscsiRequest *)req->hba_private;
    // The callbacks accept a SCSI request that no longer has an adapter request attached, and
    // ignore it.
    if (!r) return;
    if (residual) set_host_status(r, BTSTAT_DATARUN);
    stw_le_p(r->completion + 22, (uint16_t)req->status);
    if (req->status == CHECK_CONDITION) {
        uint8_t sense[SCSI_SENSE_BUF_SIZE];
        int len = scsi_req_get_sense(req, sense, sizeof sense);
        // A negative sense length counts as 0, and the rest is cut to the guest's buffer: 18 bytes
        // of sense with room for 8 writes 8 and reports 8.
        uint32_t n = MIN((uint32_t)MAX(len, 0), ldl_le_p(r->descriptor + 32));
        pvscsi_mem_write(r->adapter, ldq_le_p(r->descriptor + 24), sense, n);
        stl_le_p(r->completion + 16, n);
    }
    pvscsi_complete_request(r->adapter, r);
}

static uint16_t pvscsi_host_status(int host_status)
{
    switch (host_status) {
    case SCSI_HOST_NO_LUN: return BTSTAT_LUNMISMATCH;
    case SCSI_HOST_BUSY: return BTSTAT_ABORTQUEUE;
    case SCSI_HOST_TIME_OUT:
    case SCSI_HOST_ABORTED: return BTSTAT_SENTRST;
    case SCSI_HOST_BAD_RESPONSE: return BTSTAT_SELTIMEO;
    case SCSI_HOST_RESET: return BTSTAT_BUSRESET;
    default: return BTSTAT_HASOFTWARE;
    }
}

// For commands that failed on the host side, so there is no device status to pass on: the SCSI
// status is set to 0 and the host status carries the error.
static void pvscsi_command_failed(SCSIReq *req)
{
    PvscsiRequest *r = (PvscsiRequest *)req->hba_private;
    if (!r) return;
    set_host_status(r, pvscsi_host_status(req->host_status));
    stw_le_p(r->completion + 22, 0);
    pvscsi_complete_request(r->adapter, r);
}

static void pvscsi_request_cancelled(SCSIReq *req)
{
    PvscsiRequest *r = (PvscsiRequest *)req->hba_private;
    if (!r || r->completed) return;
    // Both an abort and a reset end up here; the resetting count is what tells them apart.
    set_host_status(r, r->adapter->resetting ? BTSTAT_BUSRESET : BTSTAT_ABORTQUEUE);
    pvscsi_complete_request(r->adapter, r);
}

static DmaScatterList *pvscsi_get_sg_list(SCSIReq *req)
{
    PvscsiRequest *r = (PvscsiRequest *)req->hba_private;
    return r ? &r->data_sglist : nullptr;
}

// ---------------------------------------------------------------------------
// Commands

static void pvscsi_reset_state(PvscsiState *s)
{
    s->curr_cmd = PVSCSI_CMD_FIRST;
    s->curr_cmd_data_cntr = 0;
    s->reg_command_status = PVSCSI_COMMAND_PROCESSING_SUCCEEDED;
    s->reg_interrupt_status = 0;
    memset(&s->rings, 0, sizeof s->rings);
    s->rings_info_valid = 0;
    s->msg_ring_info_valid = 0;
}

static void pvscsi_reset_bus(PvscsiState *s)
{
    s->resetting++;
    bus_cold_reset(&s->bus.ybus);
    s->resetting--;
}

// Resets the devices, then forces out whatever is still pending, then delivers the completions,
// and only then clears the rings. The delivery is called directly because the bottom half would
// run after the ring addresses were gone.
static void pvscsi_reset_adapter(PvscsiState *s)
{
    pvscsi_reset_bus(s);
    // Requests a device without a backend left behind are let go too.
    while (PvscsiRequest *r = s->pending_queue.head) {
        s->resetting++;
        if (r->sreq && r->sreq->enqueued) {
            scsi_req_cancel(r->sreq);
        }
        s->resetting--;
        // If the cancel callback has completed the request, it is no longer at the head and needs
        // nothing more. Otherwise it is completed here, which also ensures that the loop makes
        // progress.
        if (s->pending_queue.head == r) {
            set_host_status(r, BTSTAT_BUSRESET);
            pvscsi_complete_request(s, r);
        }
    }
    pvscsi_process_completion_queue(s);
    pvscsi_reset_state(s);
}

static uint64_t pvscsi_on_cmd_unknown(PvscsiState *s)
{
    (void)s;
    return PVSCSI_COMMAND_PROCESSING_FAILED;
}

static uint64_t pvscsi_on_cmd_adapter_reset(PvscsiState *s)
{
    pvscsi_reset_adapter(s);
    return PVSCSI_COMMAND_PROCESSING_SUCCEEDED;
}

// Arguments: words 0 and 1 are the page counts, 2 and 3 the rings-state page number, 4 to 67 the
// request pages and 68 to 131 the completion pages. Page numbers are 64-bit, low word first, and
// are shifted by 12 to give addresses.
static uint64_t pvscsi_on_cmd_setup_rings(PvscsiState *s)
{
    const uint32_t *a = s->curr_cmd_data;
    uint32_t req_pages = a[0], cmp_pages = a[1];
    // The counts are checked before anything is stored. They bound the loops below to the page
    // tables and keep the minus one in the size calculation from wrapping on zero.
    if (!req_pages || req_pages > PVSCSI_MAX_REQ_PAGES || !cmp_pages || cmp_pages > PVSCSI_MAX_CMP_PAGES) {
        return PVSCSI_COMMAND_PROCESSING_FAILED;
    }
    uint64_t rs_ppn = (uint64_t)a[2] | (uint64_t)a[3] << 32;
    s->rings.rs_pa = rs_ppn << 12;
    uint32_t txr_log2 = pvscsi_log2(req_pages * PVSCSI_REQ_PER_PAGE - 1);
    uint32_t rxr_log2 = pvscsi_log2(cmp_pages * PVSCSI_CMP_PER_PAGE - 1);
    s->rings.txr_len_mask = (1u << txr_log2) - 1;
    s->rings.rxr_len_mask = (1u << rxr_log2) - 1;
    s->rings.consumed_ptr = s->rings.filled_cmp_ptr = 0;
    for (uint32_t i = 0; i < req_pages; i++) {
        uint64_t ppn = (uint64_t)a[4 + 2 * i] | (uint64_t)a[5 + 2 * i] << 32;
        s->rings.req_ring_pages_pa[i] = ppn << 12;
    }
    for (uint32_t i = 0; i < cmp_pages; i++) {
        uint64_t ppn = (uint64_t)a[68 + 2 * i] | (uint64_t)a[69 + 2 * i] << 32;
        s->rings.cmp_ring_pages_pa[i] = ppn << 12;
    }
    // The rings-state page is set to match the zeroed counters, and the ring sizes are given to
    // the guest as log2 values.
    rs_write(s, RS_REQ_PROD, 0);
    rs_write(s, RS_REQ_CONS, 0);
    rs_write(s, RS_REQ_NUM_LOG2, txr_log2);
    rs_write(s, RS_CMP_PROD, 0);
    rs_write(s, RS_CMP_CONS, 0);
    rs_write(s, RS_CMP_NUM_LOG2, rxr_log2);
    s->rings_info_valid = 1;
    return PVSCSI_COMMAND_PROCESSING_SUCCEEDED;
}

static uint64_t pvscsi_on_cmd_reset_bus(PvscsiState *s)
{
    pvscsi_reset_bus(s);
    return PVSCSI_COMMAND_PROCESSING_SUCCEEDED;
}

// Word 0 is the target and words 1 and 2 hold the 8-byte LUN in the same form as in a descriptor:
// word 1 of 0x0200 gives bytes 0, 2, 0, 0 and so LUN 2. Fails when no such device exists on
// channel 0.
static uint64_t pvscsi_on_cmd_reset_device(PvscsiState *s)
{
    uint32_t target = s->curr_cmd_data[0];
    uint8_t lun[8];
    stl_le_p(lun, s->curr_cmd_data[1]);
    stl_le_p(lun + 4, s->curr_cmd_data[2]);
    bool ok = lun[0] == 0 && target <= PVSCSI_MAX_DEVS;
    for (int i = 2; i < 8; i++) ok = ok && lun[i] == 0;
    SCSIDevice *dev = ok ? scsi_device_find(&s->bus, 0, (int)target, lun[1]) : nullptr;
    if (!dev) return PVSCSI_COMMAND_PROCESSING_FAILED;
    s->resetting++;
    device_cold_reset(DEVICE(dev));
    s->resetting--;
    return PVSCSI_COMMAND_PROCESSING_SUCCEEDED;
}

static uint64_t pvscsi_on_cmd_abort(PvscsiState *s)
{
    uint64_t context = s->curr_cmd_data[0];
    for (PvscsiRequest *r = s->pending_queue.head; r; r = r->next) {
        if (ldq_le_p(r->descriptor) != context) continue;
        set_host_status(r, BTSTAT_ABORTQUEUE);
        if (r->sreq) scsi_req_cancel(r->sreq);
        // Must leave the loop here: cancelling can move the request to the completion queue, and
        // its next pointer would then lead into that list.
        break;
    }
    return PVSCSI_COMMAND_PROCESSING_SUCCEEDED;
}

// Needs SETUP_RINGS first, since the message indexes live in the same rings-state page. Page
// numbers start at word 2, so the largest ring uses 2 + 32 = 34 words.
static uint64_t pvscsi_on_cmd_setup_msg_ring(PvscsiState *s)
{
    const uint32_t *a = s->curr_cmd_data;
    if (!s->use_msg) return PVSCSI_COMMAND_PROCESSING_FAILED;
    if (!s->rings_info_valid) return 34;
    uint32_t pages = a[0];
    if (!pages || pages > PVSCSI_MAX_MSG_PAGES) return PVSCSI_COMMAND_PROCESSING_FAILED;
    uint32_t log2 = pvscsi_log2(pages * PVSCSI_MSG_PER_PAGE - 1);
    s->rings.message_index_mask = (1u << log2) - 1;
    s->rings.messages_written = 0;
    for (uint32_t i = 0; i < pages; i++) {
        uint64_t ppn = (uint64_t)a[2 + 2 * i] | (uint64_t)a[3 + 2 * i] << 32;
        s->rings.message_pages_pa[i] = ppn << 12;
    }
    rs_write(s, RS_MSG_PROD, 0);
    rs_write(s, RS_MSG_CONS, 0);
    rs_write(s, RS_MSG_NUM_LOG2, log2);
    s->msg_ring_info_valid = 1;
    return 34;  // the argument length in words; drivers only test for failure
}

// data_bytes is how much argument data must arrive before the handler runs, and the handler's
// return value becomes the command status.
typedef struct PvscsiCommand {
    uint32_t data_bytes;
    uint64_t (*handler)(PvscsiState *s);
} PvscsiCommand;

// Commands that are not supported share a handler that reports failure. CONFIG still takes its 24
// bytes, six words, before failing, so its arguments are not taken for stray data.
static const PvscsiCommand pvscsi_commands[PVSCSI_CMD_LAST] = {
    [PVSCSI_CMD_FIRST] = {0, pvscsi_on_cmd_unknown},
    [PVSCSI_CMD_ADAPTER_RESET] = {0, pvscsi_on_cmd_adapter_reset},
    [PVSCSI_CMD_ISSUE_SCSI] = {0, pvscsi_on_cmd_unknown},
    [PVSCSI_CMD_SETUP_RINGS] = {528, pvscsi_on_cmd_setup_rings},
    [PVSCSI_CMD_RESET_BUS] = {0, pvscsi_on_cmd_reset_bus},
    [PVSCSI_CMD_RESET_DEVICE] = {12, pvscsi_on_cmd_reset_device},
    [PVSCSI_CMD_ABORT_CMD] = {16, pvscsi_on_cmd_abort},
    [PVSCSI_CMD_CONFIG] = {24, pvscsi_on_cmd_unknown},
    [PVSCSI_CMD_SETUP_MSG_RING] = {136, pvscsi_on_cmd_setup_msg_ring},
    [PVSCSI_CMD_DEVICE_UNPLUG] = {0, pvscsi_on_cmd_unknown},
};

// Called after the command write and after each argument word; it does nothing until enough words
// are in. Commands without arguments therefore run inside the command write itself. Afterwards the
// engine is idle again, with its word counter at 0.
static void pvscsi_do_command_processing(PvscsiState *s)
{
    assert(s->curr_cmd < PVSCSI_CMD_LAST);
    const PvscsiCommand *c = &pvscsi_commands[s->curr_cmd];
    if (4ull * s->curr_cmd_data_cntr < c->data_bytes) return;
    s->reg_command_status = c->handler(s);
    s->curr_cmd = PVSCSI_CMD_FIRST;
    s->curr_cmd_data_cntr = 0;
}

// ---------------------------------------------------------------------------
// Device messages and hotplug

static void pvscsi_send_msg(PvscsiState *s, SCSIDevice *dev, uint32_t type)
{
    if (!s->msg_ring_info_valid) return;
    uint32_t prod = rs_read(s, RS_MSG_PROD);
    uint32_t cons = rs_read(s, RS_MSG_CONS);
    // The ring size is computed in 64 bits so that adding one to the mask cannot wrap. With one
    // page the mask is 31, and a message is dropped once 32 are unread.
    if (prod - cons >= s->rings.message_index_mask + 1ull) return;  // full: dropped
    uint32_t slot = (uint32_t)(s->rings.messages_written & s->rings.message_index_mask);
    s->rings.messages_written++;
    uint8_t msg[PVSCSI_MSG_SIZE] = {};
    stl_le_p(msg, type);
    stl_le_p(msg + 4, dev->channel);
    stl_le_p(msg + 8, dev->id);
    // The LUN field starts at byte 12 and the number goes in its second byte, the same layout that
    // request descriptors use.
    msg[13] = (uint8_t)dev->lun;
    uint64_t addr = s->rings.message_pages_pa[slot / PVSCSI_MSG_PER_PAGE] +
                    (uint64_t)(slot % PVSCSI_MSG_PER_PAGE) * PVSCSI_MSG_SIZE;
    pvscsi_mem_write(s, addr, msg, sizeof msg);
    rs_write(s, RS_MSG_PROD, (uint32_t)s->rings.messages_written);
    s->reg_interrupt_status |= PVSCSI_INTR_MSG;
    pvscsi_update_irq_status(s);
}

static void pvscsi_hotplug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    (void)errp;
    pvscsi_send_msg(PVSCSI(hotplug_dev), SCSI_DEVICE(dev), PVSCSI_MSG_DEV_ADDED);
}

static void pvscsi_hot_unplug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    // Sent before the unplug, while the device's channel, id and LUN can still be read.
    pvscsi_send_msg(PVSCSI(hotplug_dev), SCSI_DEVICE(dev), PVSCSI_MSG_DEV_REMOVED);
    ydev_simple_device_unplug_cb(hotplug_dev, dev, errp);
}

// ---------------------------------------------------------------------------
// Register window

static uint64_t pvscsi_io_read(void *opaque, hwaddr addr, unsigned size)
{
    (void)size;
    PvscsiState *s = (PvscsiState *)opaque;
    switch (addr) {
    case PVSCSI_REG_OFFSET_COMMAND_STATUS: return (uint32_t)s->reg_command_status;
    case PVSCSI_REG_OFFSET_INTR_STATUS: return (uint32_t)s->reg_interrupt_status;
    case PVSCSI_REG_OFFSET_INTR_MASK: return (uint32_t)s->reg_interrupt_enabled;
    default: return 0;
    }
}

static void pvscsi_io_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    (void)size;
    PvscsiState *s = (PvscsiState *)opaque;
    switch (addr) {
    case PVSCSI_REG_OFFSET_COMMAND:
        // Numbers outside the table become PVSCSI_CMD_FIRST, which takes no arguments and fails at
        // once. This keeps the index assertion in the command engine true whatever the guest
        // writes.
        s->curr_cmd = (val >= 1 && val < PVSCSI_CMD_LAST) ? val : (uint64_t)PVSCSI_CMD_FIRST;
        s->curr_cmd_data_cntr = 0;
        s->reg_command_status = PVSCSI_COMMAND_NOT_ENOUGH_DATA;
        pvscsi_do_command_processing(s);
        break;
    case PVSCSI_REG_OFFSET_COMMAND_DATA:
        // Holds because the longest command runs on its 132nd word and resets the counter. A word
        // sent while the engine is idle runs PVSCSI_CMD_FIRST, which reports failure and resets
        // the counter as well.
        assert(s->curr_cmd_data_cntr < PVSCSI_MAX_CMD_DATA_WORDS);
        s->curr_cmd_data[s->curr_cmd_data_cntr++] = (uint32_t)val;
        pvscsi_do_command_processing(s);
        break;
    case PVSCSI_REG_OFFSET_INTR_STATUS:
        // Write one to clear: writing 0x1 acknowledges completions and leaves a pending message
        // bit set, for which the update below signals again.
        s->reg_interrupt_status &= ~val;
        pvscsi_update_irq_status(s);
        if (s->completion_queue.head) yavo_bh_schedule(s->completion_bh);
        break;
    case PVSCSI_REG_OFFSET_INTR_MASK:
        s->reg_interrupt_enabled = val;
        pvscsi_update_irq_status(s);
        break;
    case PVSCSI_REG_OFFSET_KICK_NON_RW_IO:
    case PVSCSI_REG_OFFSET_KICK_RW_IO:
        pvscsi_process_io(s);
        break;
    default:
        break;
    }
}

// Handlers are written for 32-bit accesses; the access sizes here make the memory layer present
// them in that width, which is why both ignore their size argument.
static const MemoryRegionAccessOps pvscsi_ops = {
    .read = pvscsi_io_read,
    .write = pvscsi_io_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_size = 4, .max_size = 4},
};

// ---------------------------------------------------------------------------
// Device

static const SCSIAdapterInfo pvscsi_scsi_info = {
    .tcq = true,
    .max_channel = 0,
    .max_target = PVSCSI_MAX_DEVS,
    .max_lun = 0,
    .fail = pvscsi_command_failed,
    .complete = pvscsi_command_complete,
    .cancel = pvscsi_request_cancelled,
    .get_sg_list = pvscsi_get_sg_list,
};

static void pvscsi_realizefn(PCIDevice *dev, Error **errp)
{
    (void)errp;
    PvscsiState *s = PVSCSI(dev);
    uint8_t *conf = dev->config;
    pci_set_word(conf + PCI_SUBSYSTEM_VENDOR_ID, 0x15AD);
    pci_set_word(conf + PCI_SUBSYSTEM_ID, 0x07C0);
    conf[PCI_REVISION_ID] = 0x02;
    conf[PCI_LATENCY_TIMER] = 0xff;
    conf[PCI_INTERRUPT_PIN] = 1;
    memory_region_init_io(&s->register_region, OBJECT(s), &pvscsi_ops, s, "pvscsi-io", 0x8000);
    pci_register_bar(dev, 0, 0, &s->register_region);
    Error *err = nullptr;
    // MSI is optional: if it cannot be set up, the error is dropped and interrupts go through the
    // pin.
    s->msi_used = msi_init(dev, 0x7C, 1, true, false, &err) == 0;
    if (err) error_free(err);
    PCIBus *bus = pci_get_bus(dev);
    if (bus && pci_bus_is_express(bus)) {
        pcie_endpoint_cap_init(dev, 0x40);
    } else {
        // The flag was set when the object was created, before the bus was known. On a
        // conventional bus it is taken back here.
        dev->cap_present &= ~YAVO_PCI_CAP_EXPRESS;
    }
    // The bottom half is created with the device's own reentrancy guard, so it shares that guard
    // with the device's register handlers.
    s->completion_bh = yavo_bh_new_full(pvscsi_process_completion_queue, s, "pvscsi_process_completion_queue",
                                        (MemReentrancyGuard *)&DEVICE(dev)->mem_reentrancy_guard);
    scsi_bus_init_named(&s->bus, sizeof(s->bus), DEVICE(dev), &pvscsi_scsi_info, nullptr);
    ybus_set_hotplug_handler(&s->bus.ybus, OBJECT(dev));
    pvscsi_reset_state(s);
}

static void pvscsi_uninit(PCIDevice *dev)
{
    PvscsiState *s = PVSCSI(dev);
    // The handler is detached and the bottom half deleted before the device goes away, since both
    // refer back to this object.
    ybus_set_hotplug_handler(&s->bus.ybus, nullptr);
    yavo_bh_delete(s->completion_bh);
    s->completion_bh = nullptr;
    msi_uninit(dev);
}

static void pvscsi_reset(DeviceState *dev) { pvscsi_reset_adapter(PVSCSI(dev)); }

static void pvscsi_instance_init(Object *obj) { PVSCSI(obj)->parent_obj.cap_present |= YAVO_PCI_CAP_EXPRESS; }

// Requests in flight have no place in the saved state: the machine is
// stopped and drained before its devices are saved, so a save that still
// finds one is refused rather than losing it.
static bool pvscsi_pre_save(void *opaque, Error **errp)
{
    PvscsiState *s = (PvscsiState *)opaque;
    if (s->pending_queue.head || s->completion_queue.head) {
        error_setg(errp, "pvscsi: cannot save while requests are in flight");
        return false;
    }
    return true;
}

// The message ring's page table is not part of the saved state: the ring
// stays switched off until the guest sets it up again, so no message goes
// through page addresses that were never restored. A command part-way
// through its arguments, and ring masks, are checked against what the
// adapter itself can produce.
static bool pvscsi_post_load(void *opaque, int version_id, Error **errp)
{
    (void)version_id;
    PvscsiState *s = (PvscsiState *)opaque;
    s->msg_ring_info_valid = 0;
    s->rings.message_index_mask = 0;
    s->rings.messages_written = 0;
    memset(s->rings.message_pages_pa, 0, sizeof s->rings.message_pages_pa);
    // A saved command must still be waiting for words, because a complete one would have run.
    // ABORT_CMD takes 16 bytes, so 0 to 3 words are accepted and 4 are refused. The bound also
    // keeps the next argument word inside curr_cmd_data.
    if (s->curr_cmd >= PVSCSI_CMD_LAST ||
        4ull * s->curr_cmd_data_cntr >= MAX(pvscsi_commands[s->curr_cmd].data_bytes, 4u)) {
        error_setg(errp, "pvscsi: command %" PRIu64 " with %u argument words", s->curr_cmd, s->curr_cmd_data_cntr);
        return false;
    }
    if (s->curr_cmd_data_cntr && pvscsi_commands[s->curr_cmd].data_bytes == 0) {
        error_setg(errp, "pvscsi: arguments for a command that takes none");
        return false;
    }
    if (s->rings_info_valid) {
        uint32_t tx = s->rings.txr_len_mask, rx = s->rings.rxr_len_mask;
        // A mask must be one less than a power of two: 255 & 256 is 0, while 200 & 201 is not. The
        // upper limits keep slot / 32 and slot / 128 at 31 or below, inside the page tables, and
        // also catch 0xFFFFFFFF, which passes the first test by wrapping.
        if ((tx & (tx + 1)) || tx >= PVSCSI_MAX_REQ_PAGES * PVSCSI_REQ_PER_PAGE || (rx & (rx + 1)) ||
            rx >= PVSCSI_MAX_CMP_PAGES * PVSCSI_CMP_PER_PAGE) {
            error_setg(errp, "pvscsi: ring masks 0x%x and 0x%x out of range", tx, rx);
            return false;
        }
    }
    return true;
}

// The size is written out by hand and must match the member's type. The entry is named after the
// member, so renaming a member also renames its saved entry.
#define F8(n) vmstate_field(#n, offsetof(PvscsiState, n), 1, &vmstate_info_uint8)
#define F32(n) vmstate_field(#n, offsetof(PvscsiState, n), 4, &vmstate_info_uint32)
#define F64(n) vmstate_field(#n, offsetof(PvscsiState, n), 8, &vmstate_info_uint64)

static const SavedStateField pvscsi_fields[] = {
    F8(msi_used), F32(resetting), F64(reg_interrupt_status), F64(reg_interrupt_enabled), F64(reg_command_status),
    F64(curr_cmd), F32(curr_cmd_data_cntr),
    vmstate_field("curr_cmd_data", offsetof(PvscsiState, curr_cmd_data), 4, &vmstate_info_uint32, VMS_ARRAY, 0,
                  PVSCSI_MAX_CMD_DATA_WORDS),
    F8(rings_info_valid), F8(msg_ring_info_valid), F8(use_msg),
    F64(rings.rs_pa), F32(rings.txr_len_mask), F32(rings.rxr_len_mask),
    vmstate_field("rings.req_ring_pages_pa", offsetof(PvscsiState, rings.req_ring_pages_pa), 8,
                  &vmstate_info_uint64, VMS_ARRAY, 0, PVSCSI_MAX_REQ_PAGES),
    vmstate_field("rings.cmp_ring_pages_pa", offsetof(PvscsiState, rings.cmp_ring_pages_pa), 8,
                  &vmstate_info_uint64, VMS_ARRAY, 0, PVSCSI_MAX_CMP_PAGES),
    F64(rings.consumed_ptr), F64(rings.filled_cmp_ptr),
    vmstate_end_of_fields(),
};

// Builds the entry in a function because the nested description has to be filled in after
// vmstate_field returns.
static constexpr SavedStateField pvscsi_pci_field()
{
    SavedStateField f = vmstate_field("parent_obj", offsetof(PvscsiState, parent_obj), sizeof(PCIDevice), nullptr,
                                      VMS_NESTED);
    f.nested = &vmstate_pci_device;
    return f;
}

static const SavedStateField pvscsi_pcie_fields[] = {pvscsi_pci_field(), vmstate_end_of_fields()};

static const SavedStateDescription vmstate_pvscsi_pcie = {
    .name = "pvscsi/pcie",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = pvscsi_pcie_fields,
};

static const SavedStateDescription *const pvscsi_subsections[] = {&vmstate_pvscsi_pcie, nullptr};

static const SavedStateDescription vmstate_pvscsi = {
    .name = "pvscsi",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load_with_error = pvscsi_post_load,
    .pre_save_with_error = pvscsi_pre_save,
    .fields = pvscsi_fields,
    .subsections = pvscsi_subsections,
};

// With use_msg set to 0, SETUP_MSG_RING fails, the message ring stays off and hotplug messages are
// silently skipped.
static const DeviceProperty pvscsi_properties[] = {
    DEFINE_PROP_UINT8("use_msg", PvscsiState, use_msg, 1),
};

static void pvscsi_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    // The cast relies on TYPE_HOTPLUG_HANDLER being listed in pvscsi_interfaces; the plug and
    // unplug hooks below are set through its result.
    HotplugHandlerClass *hc = (HotplugHandlerClass *)object_class_dynamic_cast(klass, TYPE_HOTPLUG_HANDLER);
    k->realize = pvscsi_realizefn;
    k->exit = pvscsi_uninit;
    k->vendor_id = 0x15AD;
    k->device_id = 0x07C0;
    k->class_id = 0x0100;
    k->subsystem_id = 0x1000;
    device_class_set_legacy_reset(dc, pvscsi_reset);
    dc->vmsd = &vmstate_pvscsi;
    device_class_set_props(dc, pvscsi_properties);
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    hc->plug = pvscsi_hotplug;
    hc->unplug = pvscsi_hot_unplug;
}

static const InterfaceRef pvscsi_interfaces[] = {
    {TYPE_HOTPLUG_HANDLER}, {INTERFACE_PCIE_DEVICE}, {INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

static void pvscsi_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_PVSCSI,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(PvscsiState),
        .instance_init = pvscsi_instance_init,
        .class_init = pvscsi_class_init,
        .interfaces = pvscsi_interfaces,
    };
    type_register_static(&info);
}

type_init(pvscsi_register_types)
