// "mptsas1068": the LSI SAS 1068 adapter speaking the Fusion-MPT message
// interface. The guest hands it messages one word at a time through the
// doorbell handshake (replies come back 16 bits at a time), or posts
// request frames into the request FIFO and free reply frames into the
// reply-free FIFO; a bottom half fetches the requests, SCSI I/O becomes
// requests on the adapter's bus, and completions come back through the
// reply FIFO as bare contexts or as full reply frames.
//
// Messages, SGE chains and FIFO values are guest input: FIFOs have fixed
// room, the doorbell buffers are indexed within their size, chains are
// followed only through chain elements, and loaded positions are checked.
#include "hw/scsi/mptsas.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "system/dma.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

// Emulates a PCI storage controller whose register handlers feed either the doorbell buffer or the
// FIFOs. Both routes meet in one message dispatcher, except that SCSI I/O has its own handler and
// is taken only from posted frames. The shared doorbell_state decides how an answer travels: while
// a handshake waits for its reply the answer goes out through the doorbell, otherwise through the
// reply FIFO. IOC_INIT has to come before posted frames, because fetching them outside the
// operational state is a fault. The first fault stays in state until a reset, which also cancels
// the requests on the bus and empties the FIFOs.
enum {
    MPI_FUNCTION_SCSI_IO_REQUEST = 0x00,
    MPI_FUNCTION_SCSI_TASK_MGMT = 0x01,
    MPI_FUNCTION_IOC_INIT = 0x02,
    MPI_FUNCTION_IOC_FACTS = 0x03,
    MPI_FUNCTION_CONFIG = 0x04,
    MPI_FUNCTION_PORT_FACTS = 0x05,
    MPI_FUNCTION_PORT_ENABLE = 0x06,
    MPI_FUNCTION_EVENT_NOTIFICATION = 0x07,
};

#define MPI_IOC_STATE_READY 0x10000000u
#define MPI_IOC_STATE_OPERATIONAL 0x20000000u
#define MPI_IOC_STATE_FAULT 0x40000000u
#define MPI_DOORBELL_ACTIVE 0x08000000u
#define MPI_HIS_DOORBELL 0x01u
#define MPI_HIS_REPLY 0x08u
#define MPI_DIAG_WRITE_ENABLE 0x80u
#define MPI_DIAG_RESET_ADAPTER 0x04u

// The handshake goes from NONE to WRITE while the guest sends request words, then to READ while it
// collects the reply, and back to NONE. Replies that go through mptsas_post_reply skip READ. The
// value is saved by migration, so the numbers must not change.
enum { DOORBELL_NONE = 0, DOORBELL_WRITE = 1, DOORBELL_READ = 2 };

// Bytes to fetch from guest memory for each function code, indexed by the codes 0 to 7 above. SCSI
// I/O stops at 48 because its scatter list starts there and is read separately; task management
// needs 52 because the context of the task it targets sits at offset 48.
static const uint8_t mpi_request_sizes[8] = {48, 52, 44, 12, 40, 12, 12, 12};

// Adapter side of one SCSI I/O, reached from the SCSI layer through hba_private. It owns one
// reference on sreq and the scatter list, and keeps the raw message because completion,
// cancellation and migration all read fields from it later.
typedef struct MptSasRequest {
    uint8_t msg[48];
    SCSIReq *sreq;
    DmaScatterList sgl;
    MptSasAdapter *dev;
} MptSasRequest;

static GuestAddressSpace *mpt_as(MptSasAdapter *s) { return pci_get_address_space(&s->parent_obj); }

static void mpt_read(MptSasAdapter *s, uint64_t addr, void *buf, size_t len)
{
    address_space_read(mpt_as(s), addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

static void mpt_write(MptSasAdapter *s, uint64_t addr, const void *buf, size_t len)
{
    address_space_write(mpt_as(s), addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

// ---------------------------------------------------------------------------
// FIFOs, interrupts, faults

static bool fifo_empty(uint16_t head, uint16_t tail) { return head == tail; }
// One slot always stays unused, so that a full queue can be told from an empty one, where head
// equals tail. With 129 entries a queue holds 128 values: head 0 and tail 128 is full.
static bool fifo_full(uint16_t head, uint16_t tail) { return head == (tail + 1) % MPTSAS_FIFO_SIZE; }

// Does not check for room, so callers must test fifo_full first; otherwise tail would catch up
// with head and the whole queue would look empty.
static void fifo_put(uint32_t *fifo, uint16_t *tail, uint32_t v)
{
    fifo[*tail] = v;
    *tail = (uint16_t)((*tail + 1) % MPTSAS_FIFO_SIZE);
}

// Callers must test fifo_empty first, since an empty queue would hand back a stale slot and move
// head past tail.
static uint32_t fifo_get(const uint32_t *fifo, uint16_t *head)
{
    uint32_t v = fifo[*head];
    *head = (uint16_t)((*head + 1) % MPTSAS_FIFO_SIZE);
    return v;
}

// Must run after a change to intr_status or intr_mask for the guest to notice it. A set mask bit
// blocks its cause: status 0x08 with mask 0x08 gives a low line, with mask 0x01 a high one. With
// MSI enabled, a message goes out on every call that finds the level high, not just on a rising
// edge.
static void mptsas_update_interrupt(MptSasAdapter *s)
{
    PCIDevice *pci = &s->parent_obj;
    bool level = (s->intr_status & ~(s->intr_mask | 0x80000000u)) != 0;
    if (msi_enabled(pci) && level) msi_notify(pci, 0);
    pci_set_irq(pci, level);
}

// Keeps the first fault only: later ones do not overwrite its code, so the guest reads the
// original cause from the low bits of the doorbell. Replacing the state also drops OPERATIONAL,
// which stops further fetches until a reset.
static void mptsas_set_fault(MptSasAdapter *s, uint32_t code)
{
    if (!(s->state & MPI_IOC_STATE_FAULT)) s->state = MPI_IOC_STATE_FAULT | code;
}

// Sends a full reply frame through memory, using up one free frame that the guest supplied. Task
// management calls this directly, even for a message that came by doorbell, which is why it also
// closes a handshake that is still in the WRITE state.
static void mptsas_post_reply(MptSasAdapter *s, const uint8_t *reply)
{
    // Both queues are checked before either changes, so a failure leaves the free frame in its
    // queue.
    if (fifo_empty(s->reply_free_head, s->reply_free_tail) || fifo_full(s->reply_post_head, s->reply_post_tail)) {
        mptsas_set_fault(s, MPI_IOCSTATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    uint32_t a = fifo_get(s->reply_free, &s->reply_free_head);
    // reply[2] holds the length in 32-bit words. A 20-word reply is 80 bytes, but with a guest
    // frame size of 64 only the first 64 are written. The frame size is 0 after a hard reset until
    // IOC_INIT sets it, and then nothing is copied.
    size_t n = MIN((size_t)s->reply_frame_size, (size_t)reply[2] * 4);
    mpt_write(s, s->host_mfa_high_addr | a, reply, n);
    // The top bit tells the guest that this is a frame address and not a bare message context; the
    // shift makes room for it. A frame at 0x1000 is posted as 0x80000800.
    fifo_put(s->reply_post, &s->reply_post_tail, 0x80000000u | (a >> 1));
    s->intr_status |= MPI_HIS_REPLY;
    if (s->doorbell_state == DOORBELL_WRITE) {
        s->doorbell_state = DOORBELL_NONE;
        s->intr_status |= MPI_HIS_DOORBELL;
    }
    mptsas_update_interrupt(s);
}

// Picks the way back for a reply. In a handshake it is cut into 16-bit pieces that
// mptsas_doorbell_read hands out one by one; reply[2] counts 32-bit words, so a 5-word reply
// becomes 10 pieces. The interrupt tells the guest that the first piece is ready.
void mptsas_reply(MptSasAdapter *s, const uint8_t *reply)
{
    if (s->doorbell_state == DOORBELL_WRITE) {
        s->doorbell_state = DOORBELL_READ;
        s->doorbell_reply_idx = 0;
        s->doorbell_reply_size = MIN(reply[2] * 2, 256);
        for (int i = 0; i < s->doorbell_reply_size; i++) s->doorbell_reply[i] = mpt_ldw(reply + 2 * i);
        s->intr_status |= MPI_HIS_DOORBELL;
        mptsas_update_interrupt(s);
    } else {
        mptsas_post_reply(s, reply);
    }
}

// ---------------------------------------------------------------------------
// SCSI I/O

static void mptsas_free_request(MptSasRequest *req)
{
    // Clearing hba_private before dropping the reference matters because the SCSI layer may still
    // hold the request: the callbacks below treat a null hba_private as already finished and do
    // nothing. sreq is null when building the scatter list failed.
    if (req->sreq) {
        req->sreq->hba_private = nullptr;
        scsi_req_unref(req->sreq);
        req->sreq = nullptr;
    }
    yavo_sglist_destroy(&req->sgl);
    g_free(req);
}

// Fills the part common to all SCSI I/O replies by echoing fields of the request, including the
// message context at offset 8 by which the guest matches the answer. The buffer must hold 36
// bytes, the 9 words announced in byte 2; callers add the status fields.
static void scsi_io_reply(const uint8_t *msg, uint8_t *reply)
{
    memset(reply, 0, 36);
    reply[0] = msg[0];
    reply[1] = msg[1];
    reply[2] = 9;
    reply[3] = msg[3];
    reply[4] = msg[4];
    reply[5] = msg[5];
    reply[7] = msg[7];
    memcpy(reply + 8, msg + 8, 4);
}

// Turns the guest's scatter list into req->sgl and returns -1 if it is malformed. The list starts
// right behind the 48-byte message, and no more than the message's data length is added. An early
// end of the list still returns 0, so the caller has to compare the size it got.
static int mptsas_build_sgl(MptSasAdapter *s, MptSasRequest *req, uint64_t addr)
{
    uint32_t chain_offset = req->msg[2];
    // Chain offsets count 32-bit words from the start of the segment they belong to. With the
    // frame at 0x1000 and msg[2] equal to 24, the chain element is at 0x1060.
    uint64_t next_chain = addr + 4ull * chain_offset;
    uint64_t sgaddr = addr + 48;
    uint32_t left = mpt_ldl(req->msg + 40);
    // Each element moves forward through guest memory; a bound on their
    // number keeps a looping chain from holding the adapter.
    for (int guard = 0; guard < 65536; guard++) {
        uint8_t w[4];
        mpt_read(s, sgaddr, w, 4);
        uint32_t flags_len = mpt_ldl(w);
        uint32_t len = flags_len & 0xFFFFFF;
        // Bits 28 and 29 must mark a simple element. For example, 0xD3000200 passes: it describes
        // 0x200 bytes, has a 64-bit address because bit 25 is set, and ends the list through bit
        // 24.
        if (((flags_len >> 28) & 3) != 1) return -1;
        if (!len && !(flags_len & ((1u << 24) | (1u << 30)))) return -1;
        uint32_t n = MIN(len, left);
        // Reached with zero either when the data length is used up or for an empty element that
        // carries an end flag. As this comes after the type check, even a request without data
        // needs a well-formed first element.
        if (!n) return 0;
        uint64_t dma;
        uint8_t a[8] = {};
        // Bit 25 selects the address width and with it the element size: 4 bytes of flags plus 8
        // or 4 of address, hence the step of 12 or 8.
        if (flags_len & (1u << 25)) {
            mpt_read(s, sgaddr + 4, a, 8);
            dma = mpt_ldq(a);
            sgaddr += 12;
        } else {
            mpt_read(s, sgaddr + 4, a, 4);
            dma = mpt_ldl(a);
            sgaddr += 8;
        }
        yavo_sglist_add(&req->sgl, dma, n);
        left -= n;
        if (flags_len & (1u << 24)) return 0;
        // Bit 31 marks the last element of a segment. The list then goes on through the chain
        // element, or ends here if the segment has no chain offset.
        if (flags_len & (1u << 31)) {
            if (!chain_offset) return 0;
            uint8_t c[12] = {};
            mpt_read(s, next_chain, c, 12);
            uint32_t cw = mpt_ldl(c);
            if (((cw >> 28) & 3) != 3) return -1;
            // The chain element names the next segment and, in bits 16 to 23, where that segment's
            // own chain element sits. With 0x32080030 the address is 64 bits wide and the next
            // chain element is 32 bytes into the new segment; an offset of 0 makes it the last
            // one.
            sgaddr = (cw & (1u << 25)) ? mpt_ldq(c + 4) : mpt_ldl(c + 4);
            chain_offset = (cw >> 16) & 0xFF;
            next_chain = sgaddr + 4ull * chain_offset;
        }
    }
    return -1;
}

// Checks the address, builds the scatter list, creates the SCSI request and starts it. On success
// it returns without replying, and the completion or cancel callback answers later. Every failure
// falls through to the end, where the request is freed and a reply frame carries the status.
static void mptsas_process_scsi_io_request(MptSasAdapter *s, const uint8_t *msg, uint64_t addr)
{
    uint16_t status;
    SCSIDevice *sdev = nullptr;
    MptSasRequest *req = nullptr;
    if (msg[1] != 0) {
        status = 0x41;
    } else if (msg[0] >= s->max_devices) {
        status = 0x42;
    } else if (!(sdev = scsi_device_find(&s->bus, 0, msg[0], msg[13]))) {
        status = 0x43;
    } else {
        req = g_new0(MptSasRequest, 1);
        memcpy(req->msg, msg, 48);
        req->dev = s;
        yavo_sglist_init(&req->sgl, OBJECT(s), 4, mpt_as(s));
        uint32_t data_len = mpt_ldl(msg + 40);
        // The list never grows beyond data_len, so a smaller size means that it ended before
        // covering the data the guest announced.
        if (mptsas_build_sgl(s, req, addr) < 0 || req->sgl.size < data_len) {
            status = MPI_IOCSTATUS_INVALID_SGL;
        } else {
            req->sreq = scsi_req_new(sdev, mpt_ldl(msg + 8), msg[13], msg + 24, MIN(msg[4], (uint8_t)16), req);
            // The direction claimed in the message must agree with what the command block was
            // parsed to do, with 3 accepted for any command. A command may move less than
            // data_len, but not more, since the scatter list covers only that much.
            uint32_t dir = (mpt_ldl(msg + 20) >> 24) & 3;
            int mode = req->sreq->cmd.mode;
            bool dir_ok = dir == 3 || (dir == 1 && mode == SCSI_XFER_TO_DEV) ||
                          (dir == 2 && mode == SCSI_XFER_FROM_DEV) || (dir == 0 && mode == SCSI_XFER_NONE);
            if (req->sreq->cmd.xfer > data_len || !dir_ok) {
                status = 0x44;
            } else {
                // The extra reference keeps sreq alive across both calls. The command may complete
                // inside them, and completion frees req along with the reference it holds.
                SCSIReq *sreq = scsi_req_ref(req->sreq);
                if (scsi_req_enqueue(sreq)) scsi_req_continue(sreq);
                scsi_req_unref(sreq);
                return;
            }
        }
    }
    if (req) mptsas_free_request(req);
    uint8_t reply[36];
    scsi_io_reply(msg, reply);
    reply[7] = 0;
    reply[13] = 0x04;
    mpt_stw(reply + 14, status);
    mptsas_reply(s, reply);
}

// Answers a finished command and frees its adapter state. A plain success costs the guest only a
// FIFO entry with its context; an error, a short transfer or a pending handshake needs a full
// reply.
static void mptsas_command_complete(SCSIReq *sreq, size_t residual)
{
    MptSasRequest *req = (MptSasRequest *)sreq->hba_private;
    if (!req) return;
    MptSasAdapter *s = req->dev;
    uint8_t sense[SCSI_SENSE_BUF_SIZE];
    int sense_len = scsi_req_get_sense(sreq, sense, sizeof sense);
    if (sense_len > 0) {
        // The guest states the size of its sense buffer in byte 5 of the message, so the copy
        // stops there: 18 sense bytes with a buffer of 16 write 16. The high half of the address
        // comes from IOC_INIT.
        size_t n = MIN((size_t)req->msg[5], (size_t)sense_len);
        mpt_write(s, s->sense_buffer_high_addr | mpt_ldl(req->msg + 44), sense, n);
    }
    if (sreq->status != GOOD || residual || s->doorbell_state == DOORBELL_WRITE) {
        uint8_t reply[36];
        scsi_io_reply(req->msg, reply);
        reply[12] = (uint8_t)sreq->status;
        if (sreq->status == GOOD) {
            // Reports the bytes really moved: a 4096-byte request with a residual of 512 gives
            // 3584.
            mpt_stl(reply + 20, (uint32_t)(mpt_ldl(req->msg + 40) - residual));
            if (residual) mpt_stw(reply + 14, 0x45);
        } else {
            reply[13] = 0x01;
            mpt_stl(reply + 24, (uint32_t)MAX(sense_len, 0));
            mpt_stw(reply + 14, 0x45);
        }
        mptsas_reply(s, reply);
    } else if (fifo_full(s->reply_post_head, s->reply_post_tail)) {
        mptsas_set_fault(s, MPI_IOCSTATUS_INSUFFICIENT_RESOURCES);
    } else {
        // The context goes into the same queue as frame addresses, which carry the top bit, and
        // this path uses no free reply frame.
        fifo_put(s->reply_post, &s->reply_post_tail, mpt_ldl(req->msg + 8));
        s->intr_status |= MPI_HIS_REPLY;
        mptsas_update_interrupt(s);
    }
    mptsas_free_request(req);
}

// Runs when the SCSI layer drops a request, for instance on a bus reset or an abort. The guest
// still gets a reply for the message, separate from the one that answers the task management
// request.
static void mptsas_request_cancelled(SCSIReq *sreq)
{
    MptSasRequest *req = (MptSasRequest *)sreq->hba_private;
    if (!req) return;
    uint8_t reply[36];
    scsi_io_reply(req->msg, reply);
    reply[13] = 0x04;
    mpt_stw(reply + 14, 0x48);
    mptsas_reply(req->dev, reply);
    mptsas_free_request(req);
}

static DmaScatterList *mptsas_get_sg_list(SCSIReq *sreq)
{
    MptSasRequest *req = (MptSasRequest *)sreq->hba_private;
    return req ? &req->sgl : nullptr;
}

// Saves the message and the finished scatter list of a request in flight. Saving the list means
// that the guest's elements need not be read again after migration. The order of fields must match
// mptsas_load_request.
static void mptsas_save_request(YAVOFile *f, SCSIReq *sreq)
{
    MptSasRequest *req = (MptSasRequest *)sreq->hba_private;
    yavo_put_buffer(f, req->msg, sizeof req->msg);
    yavo_put_be32(f, (uint32_t)req->sgl.nsg);
    for (int i = 0; i < req->sgl.nsg; i++) {
        yavo_put_be64(f, req->sgl.sg[i].base);
        yavo_put_be64(f, req->sgl.sg[i].len);
    }
}

// Rebuilds what mptsas_save_request wrote and returns it as the private data of sreq, taking its
// own reference as a fresh request would have. The adapter is found through the parent of the bus.
static void *mptsas_load_request(YAVOFile *f, SCSIReq *sreq)
{
    MptSasAdapter *s = MPTSAS(sreq->bus->ybus.parent);
    MptSasRequest *req = g_new0(MptSasRequest, 1);
    yavo_get_buffer(f, req->msg, sizeof req->msg);
    int32_t n = (int32_t)yavo_get_be32(f);
    // The limit equals the loop bound in mptsas_build_sgl, which adds at most one entry per turn,
    // so no list built there can exceed it.
    if (n < 0 || n > 65536) {
        yavo_file_set_error(f, -EINVAL);
        g_free(req);
        return nullptr;
    }
    req->dev = s;
    yavo_sglist_init(&req->sgl, OBJECT(s), n ? n : 1, mpt_as(s));
    for (int i = 0; i < n; i++) {
        uint64_t base = yavo_get_be64(f);
        uint64_t len = yavo_get_be64(f);
        yavo_sglist_add(&req->sgl, base, len);
    }
    req->sreq = scsi_req_ref(sreq);
    return req;
}

// ---------------------------------------------------------------------------
// Messages

typedef struct MptCancelState {
    MptSasAdapter *s;
    uint8_t reply[24];
} MptCancelState;

// The notifier must stay the first member, because mptsas_cancel_notify casts the Notifier pointer
// back to this type.
typedef struct MptCancelNotifier {
    Notifier notifier;
    MptCancelState *state;
} MptCancelNotifier;

// Counts one finished cancel. The one that reaches the target sends the reply and frees the shared
// state; each call frees its own notifier.
static void mptsas_cancel_notify(Notifier *n, void *data)
{
    (void)data;
    MptCancelNotifier *cn = (MptCancelNotifier *)n;
    MptCancelState *st = cn->state;
    uint32_t count = mpt_ldl(st->reply + 20) + 1;
    mpt_stl(st->reply + 20, count);
    if (count == mpt_ldl(st->reply + 16)) {
        mpt_stl(st->reply + 16, 0);
        mptsas_post_reply(st->s, st->reply);
        g_free(st);
    }
    g_free(cn);
}

// Cancels the given requests and replies once all are gone, which may be during this call or
// later. An empty list is answered at once with a count of 0.
static void mptsas_cancel_async(MptSasAdapter *s, uint8_t *reply, SCSIReq **reqs, int count)
{
    MptCancelState *st = g_new0(MptCancelState, 1);
    st->s = s;
    memcpy(st->reply, reply, 24);
    // Some cancels may finish inside the loop. An unreachable target keeps them from sending the
    // reply and freeing st while the loop still uses it.
    mpt_stl(st->reply + 16, 0x7FFFFFFF);
    for (int i = 0; i < count; i++) {
        MptCancelNotifier *cn = g_new0(MptCancelNotifier, 1);
        cn->notifier.notify = mptsas_cancel_notify;
        cn->state = st;
        scsi_req_cancel_async(reqs[i], &cn->notifier);
    }
    // With 3 requests of which 1 finished in the loop, the target becomes 3 and the third
    // notification replies. If all 3 finished, no notification is left to do it, so the reply is
    // sent from here.
    if (mpt_ldl(st->reply + 20) < (uint32_t)count) {
        mpt_stl(st->reply + 16, (uint32_t)count);
        return;
    }
    g_free(st);
    mpt_stl(reply + 20, (uint32_t)count);
    mptsas_post_reply(s, reply);
}

// Takes a reference so that the request outlives the walk; mptsas_process_task_mgmt drops it on
// both of its ways out.
static void collect_req(SCSIReq *r, void *opaque)
{
    g_ptr_array_add((GPtrArray *)opaque, scsi_req_ref(r));
}

// Handles aborts, queries and resets, chosen by the type in byte 5. Errors are recorded in the
// reply and sent at the end; only the path through mptsas_cancel_async returns early, since that
// function sends the reply itself.
static void mptsas_process_task_mgmt(MptSasAdapter *s, const uint8_t *req)
{
    uint8_t reply[24] = {};
    reply[0] = req[0];
    reply[1] = req[1];
    reply[2] = 6;
    reply[3] = req[3];
    reply[5] = req[5];
    memcpy(reply + 8, req + 8, 4);
    uint8_t type = req[5];
    SCSIDevice *sdev = nullptr;
    switch (type) {
    case 1:
    case 7:
    case 2:
    case 6:
    case 5: {
        if (req[1] != 0) {
            mpt_stw(reply + 14, 0x41);
            break;
        }
        if (req[0] >= s->max_devices) {
            mpt_stw(reply + 14, 0x42);
            break;
        }
        sdev = scsi_device_find(&s->bus, 0, req[0], req[13]);
        if (!sdev) {
            mpt_stw(reply + 14, 0x43);
            break;
        }
        // The lookup result is not taken as proof of an exact LUN match, so it is compared before
        // any request is touched.
        if (sdev->lun != req[13]) {
            reply[4] = 0x09;
            break;
        }
        if (type == 5) {
            device_cold_reset(DEVICE(sdev));
            break;
        }
        GPtrArray *all = g_ptr_array_new();
        scsi_device_for_each_req_async(sdev, collect_req, all);
        // The walk gives the newest first; the device's order is oldest first.
        SCSIReq **reqs = g_new0(SCSIReq *, all->len + 1);
        int n = 0;
        uint32_t task_ctx = mpt_ldl(req + 48);
        for (guint i = all->len; i-- > 0;) {
            SCSIReq *r = (SCSIReq *)g_ptr_array_index(all, i);
            MptSasRequest *m = (MptSasRequest *)r->hba_private;
            // Skips requests that the adapter has already finished, whose hba_private was cleared.
            if (!m || r->bus != &s->bus) continue;
            if (type == 1 || type == 7) {
                // Types 1 and 7 target a single task, found by its message context; once one is in
                // the list, n keeps further matches out.
                if (mpt_ldl(m->msg + 8) != task_ctx || n) continue;
            }
            reqs[n++] = r;
        }
        // Type 7 only asks whether the task is still there and cancels nothing. Type 1 without a
        // match also skips the cancel and gets the plain reply.
        if (type == 7) {
            if (n) reply[4] = 0x08;
        } else if (type == 2 || type == 6 || n) {
            mptsas_cancel_async(s, reply, reqs, n);
            for (guint i = 0; i < all->len; i++) scsi_req_unref((SCSIReq *)g_ptr_array_index(all, i));
            g_ptr_array_free(all, TRUE);
            g_free(reqs);
            return;
        }
        for (guint i = 0; i < all->len; i++) scsi_req_unref((SCSIReq *)g_ptr_array_index(all, i));
        g_ptr_array_free(all, TRUE);
        g_free(reqs);
        break;
    }
    case 3:
        if (req[1] != 0) {
            mpt_stw(reply + 14, 0x41);
        } else if (req[0] > s->max_devices) {
            mpt_stw(reply + 14, 0x42);
        } else {
            for (BusChildEntry *k = s->bus.ybus.children; k;) {
                SCSIDevice *d = SCSI_DEVICE(k->child);
                // Moves on before the reset, so the walk does not depend on the entry afterwards.
                k = k->next;
                if (d->channel == 0 && d->id == req[0]) device_cold_reset(DEVICE(d));
            }
        }
        break;
    case 4:
        bus_cold_reset(&s->bus.ybus);
        break;
    default:
        reply[4] = 0x04;
        break;
    }
    mptsas_post_reply(s, reply);
}

// Answers each message other than SCSI I/O, whichever way it came. The context and function code
// are echoed for all; byte 2 is the reply length in words and must fit the 80-byte buffer, which
// the 20 words of IOC_FACTS fill exactly. Task management and configuration send their own
// replies.
static void mptsas_process_message(MptSasAdapter *s, const uint8_t *req)
{
    uint8_t reply[80] = {};
    memcpy(reply + 8, req + 8, 4);
    reply[3] = req[3];
    switch (req[3]) {
    case MPI_FUNCTION_SCSI_TASK_MGMT:
        mptsas_process_task_mgmt(s, req);
        return;
    case MPI_FUNCTION_IOC_INIT:
        s->who_init = req[0];
        s->reply_frame_size = mpt_ldw(req + 12);
        s->max_buses = req[6];
        // A device count of 0 stands for 256, which does not fit in the byte. IOC_FACTS reverses
        // this, as 256 cut to 8 bits is 0 again.
        s->max_devices = req[5] ? req[5] : 256;
        // The guest posts only 32-bit frame addresses, so these upper halves are stored once and
        // combined with every frame and sense buffer address.
        s->host_mfa_high_addr = (uint64_t)mpt_ldl(req + 16) << 32;
        s->sense_buffer_high_addr = (uint64_t)mpt_ldl(req + 20) << 32;
        // Only a ready adapter becomes operational, so this message cannot clear a fault; that
        // takes a reset.
        if (s->state == MPI_IOC_STATE_READY) s->state = MPI_IOC_STATE_OPERATIONAL;
        reply[0] = req[0];
        reply[2] = 5;
        reply[5] = req[5];
        reply[6] = req[6];
        break;
    case MPI_FUNCTION_IOC_FACTS:
        mpt_stw(reply, 0x0105);
        reply[2] = 20;
        reply[20] = 0x22;
        reply[21] = s->who_init;
        reply[22] = 13;
        mpt_stw(reply + 24, 128);
        mpt_stw(reply + 26, 128);
        mpt_stw(reply + 30, 0x2102);
        mpt_stl(reply + 32, (uint32_t)(s->host_mfa_high_addr >> 32));
        mpt_stw(reply + 36, 128);
        reply[38] = MPTSAS_NUM_PORTS;
        mpt_stl(reply + 40, (uint32_t)(s->sense_buffer_high_addr >> 32));
        mpt_stw(reply + 44, s->reply_frame_size);
        reply[46] = (uint8_t)s->max_devices;
        reply[47] = (uint8_t)s->max_buses;
        reply[57] = 0x92;
        reply[58] = 0x32;
        reply[59] = 0x01;
        break;
    case MPI_FUNCTION_CONFIG:
        mptsas_process_config(s, req);
        return;
    case MPI_FUNCTION_PORT_FACTS:
        reply[2] = 10;
        reply[6] = req[6];
        if (req[6] < MPTSAS_NUM_PORTS) {
            reply[21] = 0x30;
            mpt_stw(reply + 22, MPTSAS_NUM_PORTS);
            mpt_stw(reply + 24, MPTSAS_NUM_PORTS);
            mpt_stw(reply + 26, 0x0009);
        }
        break;
    case MPI_FUNCTION_PORT_ENABLE:
        reply[2] = 5;
        reply[6] = req[6];
        break;
    case MPI_FUNCTION_EVENT_NOTIFICATION:
        mpt_stw(reply, 1);
        reply[2] = 8;
        reply[7] = 0x80;
        mpt_stl(reply + 20, 0x0A);
        mpt_stl(reply + 28, req[0] ? 1 : 0);
        break;
    default:
        mptsas_set_fault(s, MPI_IOCSTATUS_INVALID_FUNCTION);
        return;
    }
    mptsas_reply(s, reply);
}

// Bottom half scheduled by writes to the request FIFO. It drains the whole queue, so several posts
// may be served by one run.
static void mptsas_fetch_requests(void *opaque)
{
    MptSasAdapter *s = (MptSasAdapter *)opaque;
    if (s->state != MPI_IOC_STATE_OPERATIONAL) {
        mptsas_set_fault(s, MPI_IOCSTATUS_INVALID_STATE);
        return;
    }
    while (!fifo_empty(s->request_post_head, s->request_post_tail)) {
        uint32_t v = fifo_get(s->request_post, &s->request_post_head);
        uint64_t addr = s->host_mfa_high_addr | v;
        uint8_t req[MPTSAS_MAX_REQUEST_SIZE] = {};
        // The function code is in byte 3, so the first 12 bytes are read to learn how long the
        // message is. Task management then needs 40 more, PORT_FACTS none. Codes from 8 up have no
        // table entry and end as a fault in the dispatcher.
        mpt_read(s, addr, req, 12);
        uint8_t fn = req[3];
        if (fn < 8) mpt_read(s, addr + 12, req + 12, mpi_request_sizes[fn] - 12);
        if (fn == MPI_FUNCTION_SCSI_IO_REQUEST) {
            mptsas_process_scsi_io_request(s, req, addr);
        } else {
            mptsas_process_message(s, req);
        }
    }
}

// ---------------------------------------------------------------------------
// Resets and registers

static void mptsas_soft_reset(MptSasAdapter *s)
{
    uint32_t save_mask = s->intr_mask;
    // Masks all causes first, because the bus reset cancels requests and their replies would
    // otherwise raise interrupts in the middle of the reset.
    s->intr_mask = MPI_HIS_DOORBELL | MPI_HIS_REPLY;
    mptsas_update_interrupt(s);
    bus_cold_reset(&s->bus.ybus);
    s->intr_mask = save_mask;
    // Everything from here on must follow the bus reset: the cancelled requests have just posted
    // replies, set status bits and perhaps caused a fault for lack of free frames, and all of that
    // is discarded.
    s->intr_status = 0;
    s->doorbell_state = DOORBELL_NONE;
    s->doorbell_reply_idx = s->doorbell_reply_size = 0;
    s->request_post_head = s->request_post_tail = 0;
    s->reply_post_head = s->reply_post_tail = 0;
    s->reply_free_head = s->reply_free_tail = 0;
    // A bottom half still scheduled would find the adapter READY instead of operational and put it
    // straight into a fault.
    if (s->fetch_bh) yavo_bh_cancel(s->fetch_bh);
    s->state = MPI_IOC_STATE_READY;
}

// Does a soft reset and then also drops the IOC_INIT settings and leaves all interrupts masked, so
// the guest has to configure the adapter again.
static void mptsas_hard_reset(MptSasAdapter *s)
{
    mptsas_soft_reset(s);
    s->intr_mask = MPI_HIS_DOORBELL | MPI_HIS_REPLY;
    s->reply_frame_size = 0;
    s->max_devices = MPTSAS_NUM_PORTS;
    s->max_buses = 1;
    s->host_mfa_high_addr = s->sense_buffer_high_addr = 0;
}

// Normally returns the adapter state, including any fault code. During a reply the low 16 bits
// carry the next piece instead, so the state's own low bits are masked out; each read consumes a
// piece, and reads beyond the end give 0 there.
static uint32_t mptsas_doorbell_read(MptSasAdapter *s)
{
    uint32_t ret = ((uint32_t)s->who_init << 24) & 0x07000000u;
    ret |= s->state;
    switch (s->doorbell_state) {
    case DOORBELL_WRITE:
        ret |= MPI_DOORBELL_ACTIVE;
        break;
    case DOORBELL_READ:
        assert(s->intr_status & MPI_HIS_DOORBELL);
        assert(s->doorbell_reply_idx <= s->doorbell_reply_size);
        ret = (s->state & ~0xFFFFu) | MPI_DOORBELL_ACTIVE;
        if (s->doorbell_reply_idx < s->doorbell_reply_size) ret |= s->doorbell_reply[s->doorbell_reply_idx++];
        break;
    default:
        break;
    }
    return ret;
}

static void mptsas_doorbell_write(MptSasAdapter *s, uint32_t val)
{
    // During a handshake every write is message data, so a value that looks like a reset command
    // is only stored. Once the last word is in, the message is run at once, within this register
    // write.
    if (s->doorbell_state == DOORBELL_WRITE) {
        if (s->doorbell_idx < s->doorbell_cnt) {
            s->doorbell_msg[s->doorbell_idx++] = val;
            if (s->doorbell_idx == s->doorbell_cnt) {
                uint8_t req[1024] = {};
                // Lays the words out as bytes so that the handlers see the same format as in a
                // frame read from guest memory.
                for (int i = 0; i < s->doorbell_cnt; i++) mpt_stl(req + 4 * i, s->doorbell_msg[i]);
                // A SCSI I/O request has no place in the handshake.
                if (req[3] == MPI_FUNCTION_SCSI_IO_REQUEST) {
                    mptsas_set_fault(s, MPI_IOCSTATUS_INVALID_FUNCTION);
                } else {
                    mptsas_process_message(s, req);
                }
            }
        }
        return;
    }
    switch (val >> 24) {
    case 0x40:
        mptsas_soft_reset(s);
        break;
    case 0x42:
        s->doorbell_state = DOORBELL_WRITE;
        s->doorbell_idx = 0;
        // The word count is in bits 16 to 23: 0x42030000 announces 3 words, or 12 bytes, the size
        // listed for PORT_FACTS. With at most 255 words, the 1024-byte buffer above is large
        // enough.
        s->doorbell_cnt = (val >> 16) & 0xFF;
        s->intr_status |= MPI_HIS_DOORBELL;
        mptsas_update_interrupt(s);
        break;
    default:
        break;
    }
}

// Unlocks the write-enable bit after five writes whose low 4 bits match seq in order. A wrong
// value starts the sequence over, and once unlocked, any further write locks it again.
static void mptsas_write_sequence(MptSasAdapter *s, uint32_t val)
{
    static const uint8_t seq[5] = {0x4, 0xB, 0x2, 0x7, 0xD};
    if (s->diagnostic & MPI_DIAG_WRITE_ENABLE) {
        s->diagnostic &= ~MPI_DIAG_WRITE_ENABLE;
        s->diagnostic_idx = 0;
        return;
    }
    if (s->diagnostic_idx < 5 && (val & 0xF) == seq[s->diagnostic_idx]) {
        if (++s->diagnostic_idx == 5) s->diagnostic |= MPI_DIAG_WRITE_ENABLE;
    } else {
        s->diagnostic &= ~MPI_DIAG_WRITE_ENABLE;
        s->diagnostic_idx = 0;
    }
}

static uint64_t mptsas_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    (void)size;
    MptSasAdapter *s = (MptSasAdapter *)opaque;
    switch (addr & ~3ull) {
    case 0x00: return mptsas_doorbell_read(s);
    case 0x08: return s->diagnostic;
    case 0x30: return s->intr_status;
    case 0x34: return s->intr_mask;
    case 0x44:
        // The reply interrupt is cleared only by a read that finds the queue empty, so the guest
        // is expected to read until it gets 0xFFFFFFFF.
        if (fifo_empty(s->reply_post_head, s->reply_post_tail)) {
            s->intr_status &= ~MPI_HIS_REPLY;
            mptsas_update_interrupt(s);
            return 0xFFFFFFFFu;
        }
        return fifo_get(s->reply_post, &s->reply_post_head);
    default: return 0;
    }
}

// Offsets 0x30 and 0x44 mean something else here than in the read handler: a write to 0x30
// acknowledges the doorbell, and a write to 0x44 supplies a free reply frame, while a read there
// takes a finished reply.
static void mptsas_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    (void)size;
    MptSasAdapter *s = (MptSasAdapter *)opaque;
    uint32_t v = (uint32_t)val;
    switch (addr) {
    case 0x00: mptsas_doorbell_write(s, v); break;
    case 0x04: mptsas_write_sequence(s, v); break;
    case 0x08:
        if (v & MPI_DIAG_RESET_ADAPTER) mptsas_hard_reset(s);
        break;
    case 0x30:
        // While a reply is being read, the doorbell bit stays set, as mptsas_doorbell_read
        // asserts. An acknowledge then has no effect until all pieces are read, when it ends the
        // handshake; the bit itself is cleared by the next acknowledge.
        if (s->doorbell_state == DOORBELL_WRITE || s->doorbell_state == DOORBELL_NONE) {
            s->intr_status &= ~MPI_HIS_DOORBELL;
        } else if (s->doorbell_reply_idx == s->doorbell_reply_size) {
            s->doorbell_state = DOORBELL_NONE;
        }
        mptsas_update_interrupt(s);
        break;
    case 0x34:
        s->intr_mask = v & (MPI_HIS_DOORBELL | MPI_HIS_REPLY);
        mptsas_update_interrupt(s);
        break;
    case 0x40:
        if (fifo_full(s->request_post_head, s->request_post_tail)) {
            mptsas_set_fault(s, MPI_IOCSTATUS_INSUFFICIENT_RESOURCES);
        } else {
            // The low two bits are dropped, so the frame address is 4-byte aligned. The work is
            // left to the bottom half, so the register write returns without running the request.
            fifo_put(s->request_post, &s->request_post_tail, v & ~3u);
            yavo_bh_schedule(s->fetch_bh);
        }
        break;
    case 0x44:
        if (fifo_full(s->reply_free_head, s->reply_free_tail)) {
            mptsas_set_fault(s, MPI_IOCSTATUS_INSUFFICIENT_RESOURCES);
        } else {
            fifo_put(s->reply_free, &s->reply_free_tail, v);
        }
        break;
    default:
        break;
    }
}

static const MemoryRegionAccessOps mptsas_mmio_ops = {
    .read = mptsas_mmio_read,
    .write = mptsas_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_size = 4, .max_size = 4},
};

// The diagnostic BAR exists for the guest to map, but reads as zero and ignores writes.
static uint64_t mptsas_diag_read(void *opaque, hwaddr addr, unsigned size)
{
    (void)opaque, (void)addr, (void)size;
    return 0;
}

static void mptsas_diag_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    (void)opaque, (void)addr, (void)val, (void)size;
}

static const MemoryRegionAccessOps mptsas_diag_ops = {
    .read = mptsas_diag_read,
    .write = mptsas_diag_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_size = 4, .max_size = 4},
};

// ---------------------------------------------------------------------------
// Device

static const SCSIAdapterInfo mptsas_scsi_info = {
    .tcq = true,
    .max_channel = 0,
    .max_target = MPTSAS_NUM_PORTS,
    .max_lun = 1,
    .complete = mptsas_command_complete,
    .cancel = mptsas_request_cancelled,
    .get_sg_list = mptsas_get_sg_list,
    .save_request = mptsas_save_request,
    .load_request = mptsas_load_request,
};

static void mptsas_scsi_realize(PCIDevice *dev, Error **errp)
{
    MptSasAdapter *s = MPTSAS(dev);
    dev->config[PCI_LATENCY_TIMER] = 0;
    dev->config[PCI_INTERRUPT_PIN] = 1;
    if (s->msi != ON_OFF_AUTO_OFF_) {
        Error *err = nullptr;
        int ret = msi_init(dev, 0, 1, true, false, &err);
        // Lack of MSI support is fatal only when the user asked for it explicitly. In the
        // automatic case the error is dropped and the device goes on with its interrupt pin.
        if (ret == -ENOTSUP && s->msi == ON_OFF_AUTO_ON_) {
            error_propagate(errp, err);
            error_append_hint(errp, "You have to use msi=auto (default) or msi=off with this machine type.\n");
            return;
        }
        if (err) error_free(err);
        s->msi_in_use = ret == 0;
    }
    memory_region_init_io(&s->mmio_region, OBJECT(s), &mptsas_mmio_ops, s, "mptsas-mmio", 0x4000);
    memory_region_init_io(&s->port_region, OBJECT(s), &mptsas_mmio_ops, s, "mptsas-io", 256);
    memory_region_init_io(&s->diag_region, OBJECT(s), &mptsas_diag_ops, s, "mptsas-diag", 0x10000);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->port_region);
    pci_register_bar(dev, 1, 0, &s->mmio_region);
    pci_register_bar(dev, 2, 0, &s->diag_region);
    // An unset address is derived from the PCI location, so adapters in different slots differ.
    // Bus 0, slot 4, function 0 gives 0x3525400000000400.
    if (!s->sas_address) {
        s->sas_address = 0x3525400000000000ull | (uint64_t)pci_dev_bus_num(dev) << 16 |
                         (uint64_t)PCI_SLOT(dev->devfn) << 8 | PCI_FUNC(dev->devfn);
    }
    s->max_devices = MPTSAS_NUM_PORTS;
    s->max_buses = 1;
    s->intr_mask = MPI_HIS_DOORBELL | MPI_HIS_REPLY;
    s->state = MPI_IOC_STATE_READY;
    // The bottom half does DMA at addresses chosen by the guest, so it is tied to the device's own
    // re-entrancy guard.
    s->fetch_bh = yavo_bh_new_full(mptsas_fetch_requests, s, "mptsas_fetch_requests",
                                   (MemReentrancyGuard *)&DEVICE(dev)->mem_reentrancy_guard);
    scsi_bus_init_named(&s->bus, sizeof(s->bus), DEVICE(dev), &mptsas_scsi_info, nullptr);
}

static void mptsas_scsi_uninit(PCIDevice *dev)
{
    MptSasAdapter *s = MPTSAS(dev);
    yavo_bh_delete(s->fetch_bh);
    s->fetch_bh = nullptr;
    msi_uninit(dev);
}

static void mptsas_reset(DeviceState *dev) { mptsas_hard_reset(MPTSAS(dev)); }

// Rejects a loaded state whose indexes would lead outside the buffers. The doorbell positions are
// signed, hence the tests for negative values. A position equal to its count is valid and means
// that the message or reply is complete.
static int mptsas_post_load(void *opaque, int version_id)
{
    (void)version_id;
    MptSasAdapter *s = (MptSasAdapter *)opaque;
    if (s->doorbell_idx < 0 || s->doorbell_idx > s->doorbell_cnt || s->doorbell_cnt > 256 ||
        s->doorbell_reply_idx < 0 || s->doorbell_reply_idx > s->doorbell_reply_size ||
        s->doorbell_reply_size > 256 || s->diagnostic_idx > 4 || s->doorbell_state > DOORBELL_READ) {
        return -EINVAL;
    }
    // Positions index arrays of 129 entries.
    const uint16_t pos[] = {s->request_post_head, s->request_post_tail, s->reply_post_head,
                            s->reply_post_tail,  s->reply_free_head,   s->reply_free_tail};
    for (uint16_t v : pos) {
        if (v >= MPTSAS_FIFO_SIZE) return -EINVAL;
    }
    return 0;
}

// These macros take the member's own name as field name, and the size must match its type in
// MptSasAdapter. MI32 is for the signed doorbell positions.
#define M8(n) vmstate_field(#n, offsetof(MptSasAdapter, n), 1, &vmstate_info_uint8)
#define M16(n) vmstate_field(#n, offsetof(MptSasAdapter, n), 2, &vmstate_info_uint16)
#define M32(n) vmstate_field(#n, offsetof(MptSasAdapter, n), 4, &vmstate_info_uint32)
#define MI32(n) vmstate_field(#n, offsetof(MptSasAdapter, n), 4, &vmstate_info_int32)
#define M64(n) vmstate_field(#n, offsetof(MptSasAdapter, n), 8, &vmstate_info_uint64)
#define MFIFO(n) vmstate_field(#n, offsetof(MptSasAdapter, n), 4, &vmstate_info_uint32, VMS_ARRAY, 0, MPTSAS_FIFO_SIZE)

// The PCI part is saved through its own nested description. Offset 0 relies on parent_obj being
// the first member of the adapter.
static constexpr SavedStateField mptsas_pci_field()
{
    SavedStateField f = vmstate_field("parent_obj", 0, sizeof(PCIDevice), nullptr, VMS_NESTED);
    f.nested = &vmstate_pci_device;
    return f;
}

// Names, sizes and order here form the migration format, so changing them affects the exchange
// with saved states. Commands in flight are not listed; they travel through the save_request and
// load_request callbacks of the bus.
static const SavedStateField mptsas_fields[] = {
    mptsas_pci_field(),
    vmstate_field("msi_in_use", offsetof(MptSasAdapter, msi_in_use), 1, &vmstate_info_bool),
    M32(state), M8(who_init), M8(doorbell_state),
    vmstate_field("doorbell_msg", offsetof(MptSasAdapter, doorbell_msg), 4, &vmstate_info_uint32, VMS_ARRAY, 0, 256),
    MI32(doorbell_idx), MI32(doorbell_cnt),
    vmstate_field("doorbell_reply", offsetof(MptSasAdapter, doorbell_reply), 2, &vmstate_info_uint16, VMS_ARRAY, 0,
                  256),
    MI32(doorbell_reply_idx), MI32(doorbell_reply_size), M32(diagnostic), M8(diagnostic_idx), M32(intr_status),
    M32(intr_mask), MFIFO(request_post), M16(request_post_head), M16(request_post_tail), MFIFO(reply_post),
    M16(reply_post_head), M16(reply_post_tail), MFIFO(reply_free), M16(reply_free_head), M16(reply_free_tail),
    M16(max_buses), M16(max_devices), M16(reply_frame_size), M64(host_mfa_high_addr), M64(sense_buffer_high_addr),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_mptsas = {
    .name = "mptsas",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = mptsas_post_load,
    .fields = mptsas_fields,
};

static const DeviceProperty mptsas_properties[] = {
    DEFINE_PROP_UINT64("sas_address", MptSasAdapter, sas_address, 0),
    DEFINE_PROP_ON_OFF_AUTO("msi", MptSasAdapter, msi, ON_OFF_AUTO_AUTO_),
};

// Connects the device to the PCI and device frameworks. The legacy reset is a hard reset, so a
// machine reset also clears what IOC_INIT had set.
static void mptsas1068_class_init(ObjectClass *oc, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(oc);
    PCIDeviceClass *pc = PCI_DEVICE_CLASS(oc);
    pc->realize = mptsas_scsi_realize;
    pc->exit = mptsas_scsi_uninit;
    pc->vendor_id = 0x1000;
    pc->device_id = 0x0054;
    pc->subsystem_vendor_id = 0x1000;
    pc->subsystem_id = 0x8000;
    pc->class_id = 0x0100;
    device_class_set_props(dc, mptsas_properties);
    device_class_set_legacy_reset(dc, mptsas_reset);
    dc->vmsd = &vmstate_mptsas;
    dc->desc = "LSI SAS 1068";
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

static const InterfaceRef mptsas_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

static void mptsas_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_MPTSAS1068,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(MptSasAdapter),
        .class_init = mptsas1068_class_init,
        .interfaces = mptsas_interfaces,
    };
    type_register_static(&info);
}

type_init(mptsas_register_types)
