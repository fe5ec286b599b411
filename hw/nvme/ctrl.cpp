// The "nvme" PCI Express function: realize (BAR0 with the registers and the
// MSI-X table, the legacy namespace), the register block with enable,
// shutdown and reset, the queues with doorbells, shadow doorbells and
// completion posting, INTx and MSI-X interrupts, the admin command set,
// identify data, log pages, features and asynchronous events.

#include <errno.h>
#include <stddef.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backends/confidential-guest-support.h"
#include "backends/hostmem.h"
#include "block/block-backend.h"
#include "hw/core/ydev-properties.h"
#include "hw/nvme/nvme.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_regs.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_sriov.h"
#include "migration/blocker.h"
#include "migration/vmstate.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/error.h"
#include "migration/yavo-file.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"
#include "yapi/visitor.h"

NvmeCtrl *NVME_CTRL(void *obj)
{
    return OBJECT_CHECK(NvmeCtrl, obj, TYPE_NVME);
}

// The event name is turned into text and the calling function is added, so a log line can be
// traced to its check. The ## before __VA_ARGS__ drops the comma when a message has no arguments.
#define NVME_GUEST_ERR(ev, fmt, ...)                                                   \
    yavo_log_mask(LOG_GUEST_ERROR, "%s in %s: " fmt "\n", #ev, __func__, ##__VA_ARGS__)

// ---------------------------------------------------------------------------
// Request lists

void nvme_req_list_append(NvmeReqList *l, NvmeRequest *r)
{
    // The links live inside the request, so it can be on one list at a time. They are overwritten
    // here without a look at their old values: the caller must have taken the request off its
    // previous list first.
    r->next = nullptr;
    r->prev = l->tail;
    if (l->tail) {
        l->tail->next = r;
    } else {
        l->head = r;
    }
    l->tail = r;
}

// Unlinks in constant time without searching. The request must really be on this list, because a
// null prev is taken to mean that it is the head and a null next that it is the tail. Removing the
// sole entry leaves both ends null.
void nvme_req_list_remove(NvmeReqList *l, NvmeRequest *r)
{
    if (r->prev) {
        r->prev->next = r->next;
    } else {
        l->head = r->next;
    }
    if (r->next) {
        r->next->prev = r->prev;
    } else {
        l->tail = r->prev;
    }
    r->prev = r->next = nullptr;
}

// ---------------------------------------------------------------------------
// Interrupts

static bool nvme_msix_on(NvmeCtrl *n)
{
    return msix_enabled(&n->parent_obj);
}

// SR-IOV: the physical function of a virtual function controller, and a
// virtual function's entry in its physical function's secondary list.
static NvmeCtrl *nvme_pf(NvmeCtrl *n)
{
    // A null result is passed on, and nvme_sctrl and nvme_realize_ctrl read it as "this controller
    // is not a virtual function".
    PCIDevice *pf = pcie_sriov_get_pf(&n->parent_obj);
    return pf ? NVME_CTRL(pf) : nullptr;
}

static NvmeSecCtrlEntry *nvme_sctrl(NvmeCtrl *n)
{
    NvmeCtrl *pf = nvme_pf(n);
    if (!pf) {
        return nullptr;
    }
    uint16_t vfn = pcie_sriov_vf_number(&n->parent_obj);
    // The list is indexed from zero, while the vfn field stored in the entries counts from one
    // (see nvme_init_sriov_state). An index past the list gives null instead of a pointer beyond
    // the array.
    return vfn < pf->sec_ctrl_count ? &pf->sec_ctrl_list[vfn] : nullptr;
}

// A virtual function whose secondary controller is offline.
static bool nvme_vf_offline(NvmeCtrl *n)
{
    if (!pci_is_vf(&n->parent_obj)) {
        return false;
    }
    NvmeSecCtrlEntry *sc = nvme_sctrl(n);
    // A virtual function without an entry counts as offline too, so callers need one test before
    // they let the guest use the registers.
    return !sc || !sc->scs;
}

// Recomputes the level of the interrupt pin from scratch out of the pending bits and the mask, so
// it can be called after a change to either. With MSI-X on, or on a virtual function, the pin is
// left alone.
static void nvme_irq_check(NvmeCtrl *n)
{
    if (nvme_msix_on(n) || pci_is_vf(&n->parent_obj)) {
        return;
    }
    // INTMS holds the current mask. With irq_status 0x5 and a mask of 0x1 the result is 0x4, so
    // the pin is still raised; a mask of 0x5 lowers it.
    uint32_t intms = nvme_ld32(n->bar + NVME_REG_INTMS);
    pci_set_irq(&n->parent_obj, (n->irq_status & ~intms) != 0);
}

// Signals that a completion queue has unread entries. MSI-X sends a message for the queue's vector
// and keeps no state here; otherwise the vector's bit is latched in irq_status until
// nvme_irq_deassert clears it.
static void nvme_irq_assert(NvmeCtrl *n, NvmeCQueue *cq)
{
    if (!cq->irq_enabled) {
        return;
    }
    if (nvme_msix_on(n)) {
        msix_notify(&n->parent_obj, cq->vector);
        return;
    }
    // Vectors of 32 and above have no pin source bit: they share vector 0's.
    n->irq_status |= 1u << (cq->vector < 32 ? cq->vector : 0);
    nvme_irq_check(n);
}

// Takes back a pin interrupt once the host has read its completions. There is nothing to take back
// for MSI-X, where the message has already gone out.
static void nvme_irq_deassert(NvmeCtrl *n, NvmeCQueue *cq)
{
    if (!cq->irq_enabled || nvme_msix_on(n)) {
        return;
    }
    // cq_pending counts the interrupt-enabled queues with unread entries over the whole
    // controller, and queues may share a bit. If two queues use vector 0 and one is drained, the
    // count is still 1 and the bit has to stay set for the other.
    if (n->cq_pending == 0) {
        n->irq_status &= ~(1u << (cq->vector < 32 ? cq->vector : 0));
    }
    nvme_irq_check(n);
}

// ---------------------------------------------------------------------------
// Queues

static bool nvme_cq_full(NvmeCQueue *cq)
{
    // One slot is kept free so that a full queue differs from an empty one, where head equals
    // tail. With size 4 and head 0, a tail of 3 means full: three entries are held, not four.
    return (cq->tail + 1) % cq->size == cq->head;
}

// Shadow doorbell values are guest memory: one at or past the queue size
// is ignored, as a register doorbell with that value would be.
static void nvme_update_sq_tail(NvmeSQueue *sq)
{
    uint32_t v = 0;
    // The fence keeps the earlier write of the event index from being reordered after this read.
    // Without it the device could miss a new tail while the guest still saw the old index and
    // decided not to ring.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // On a failed read or an out-of-range value the old tail stays in place, so tail remains below
    // size, which the modulo arithmetic on head in nvme_process_sq relies on to meet it.
    if (nvme_addr_read(sq->ctrl, sq->db_addr, &v, 4) == 0 && v < sq->size) {
        sq->tail = v;
    }
}

static void nvme_update_cq_head(NvmeCQueue *cq)
{
    uint32_t v = 0;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // The same rule as for the tail: the head changes only to a value below the queue size,
    // otherwise the full and empty tests on this queue would stop working.
    if (nvme_addr_read(cq->ctrl, cq->db_addr, &v, 4) == 0 && v < cq->size) {
        cq->head = v;
    }
}

// Publishes the tail the device has already seen. The guest compares its new tail with this index
// to decide whether a real doorbell write is needed.
static void nvme_update_sq_eventidx(NvmeSQueue *sq)
{
    uint32_t v = sq->tail;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    nvme_addr_write(sq->ctrl, sq->ei_addr, &v, 4);
}

// Publishes the head the device last saw, so that the guest can tell when freeing entries calls
// for a real doorbell write.
static void nvme_update_cq_eventidx(NvmeCQueue *cq)
{
    uint32_t v = cq->head;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    nvme_addr_write(cq->ctrl, cq->ei_addr, &v, 4);
}

static void nvme_set_cfs(NvmeCtrl *n)
{
    // Bit 1 of CSTS reports a fatal controller error. The read and rewrite keep the other status
    // bits; the bit stays until a reset or an enable writes the register anew.
    nvme_st32(n->bar + NVME_REG_CSTS, nvme_ld32(n->bar + NVME_REG_CSTS) | 0x2);
}

static void nvme_post_cqes(void *opaque)
{
    // Runs as the queue's bottom half, and is also called directly by nvme_delete_sq and
    // nvme_ctrl_pre_save when waiting completions must go out at once.
    NvmeCQueue *cq = (NvmeCQueue *)opaque;
    NvmeCtrl *n = cq->ctrl;
    // Whether the guest already had unread entries before this run. The queue may be counted in
    // cq_pending just once, when it goes from empty to non-empty, so the answer is needed before
    // tail moves.
    bool pending = cq->head != cq->tail;

    while (cq->req_list.head) {
        NvmeRequest *req = cq->req_list.head;
        if (n->dbbuf_enabled) {
            // The index is published before the head is read again. In the other order a head
            // update made between the two steps could be neither seen here nor announced by a
            // doorbell.
            nvme_update_cq_eventidx(cq);
            nvme_update_cq_head(cq);
        }
        // The requests left over stay on req_list. A head doorbell or the queue's notifier
        // schedules this bottom half again once the guest has made room.
        if (nvme_cq_full(cq)) {
            break;
        }
        NvmeSQueue *sq = req->sq;
        // The phase bit sits in bit 0 below the status. Status 0x0002 with phase 1 becomes 0x0005;
        // a success in the same pass becomes 0x0001.
        req->cqe.status = (uint16_t)((req->status << 1) | cq->phase);
        req->cqe.sq_id = sq->sqid;
        // Tells the guest how far its commands have been fetched, so it can reuse those submission
        // slots.
        req->cqe.sq_head = (uint16_t)sq->head;
        uint64_t addr = cq->dma_addr + (uint64_t)cq->tail * sizeof(NvmeCqe);
        // When guest memory cannot be written, the request stays on the waiting list and the tail
        // does not move; the controller reports a fatal error instead of losing the completion
        // silently.
        if (nvme_addr_write(n, addr, &req->cqe, sizeof(req->cqe))) {
            nvme_set_cfs(n);
            break;
        }
        nvme_req_list_remove(&cq->req_list, req);
        // The phase flips on each wrap, so the guest can tell a new entry from one left over from
        // the previous pass. With size 4, slots 0 to 3 carry phase 1, then slot 0 carries phase 0.
        if (++cq->tail >= cq->size) {
            cq->tail = 0;
            cq->phase = !cq->phase;
        }
        // nvme_process_sq stops when the free list is empty, even with commands still queued. The
        // first request to come back must therefore wake it, and the test has to precede the
        // append below, which makes the list non-empty.
        if (!sq->req_list.head && sq->head != sq->tail && sq->bh) {
            yavo_bh_schedule(sq->bh);
        }
        nvme_req_list_append(&sq->req_list, req);
    }
    // The interrupt is asserted whenever unread entries remain, but the pending count grows only
    // on the step from empty to non-empty, to match the single decrement when the queue is
    // drained.
    if (cq->tail != cq->head) {
        if (cq->irq_enabled && !pending) {
            n->cq_pending++;
        }
        nvme_irq_assert(n, cq);
    }
}

// Ends a command: req->status must already be set. The data mapping is released, the request
// leaves the in-flight list, and the entry itself is written later by nvme_post_cqes. Nothing here
// checks for room, so a full queue merely lets the waiting list grow.
void nvme_enqueue_req_completion(NvmeCQueue *cq, NvmeRequest *req)
{
    // A submission queue is bound to one completion queue at creation. Completing into another
    // would leave nvme_delete_sq searching the wrong list for the request.
    assert(cq->cqid == req->sq->cqid);
    if (req->status) {
        yavo_log_mask(LOG_GUEST_ERROR, "pci_nvme_err_req_status cid %u nsid %u status 0x%x opc 0x%x\n",
                      req->cqe.cid, req->cmd.nsid, req->status, req->cmd.opcode);
    }
    nvme_sg_unmap(&req->sg);
    nvme_req_list_remove(&req->sq->out_req_list, req);
    nvme_req_list_append(&cq->req_list, req);
    yavo_bh_schedule(cq->bh);
}

static void nvme_process_sq(void *opaque);

// Event-notifier doorbells ("ioeventfd", with the shadow doorbell buffer):
// a write to an I/O queue's doorbell, whatever its value, sets the queue's
// notifier instead of reaching the registers; the queue then takes its
// tail or head from the shadow doorbell, which ignores values past the
// queue.
static void nvme_sq_notifier(EventNotifier *e)
{
    // The notifier is embedded in the queue structure, so the queue's address is found by
    // subtracting the field's offset. This handler may therefore only be set on the notifier of an
    // NvmeSQueue.
    NvmeSQueue *sq = (NvmeSQueue *)((char *)e - offsetof(NvmeSQueue, notifier));
    // Clearing before processing means that a doorbell rung during processing sets the notifier
    // again and is not lost.
    if (event_notifier_test_and_clear(e)) {
        nvme_process_sq(sq);
    }
}

static void nvme_cq_notifier(EventNotifier *e)
{
    NvmeCQueue *cq = (NvmeCQueue *)((char *)e - offsetof(NvmeCQueue, notifier));
    if (!event_notifier_test_and_clear(e)) {
        return;
    }
    NvmeCtrl *n = cq->ctrl;
    // Taken before the shadow head is read, since the comparison below needs both the old and the
    // new state.
    bool pending = cq->head != cq->tail;
    nvme_update_cq_head(cq);
    // Only a queue that just became empty gives up its pending count.
    if (pending && cq->head == cq->tail) {
        if (cq->irq_enabled) {
            n->cq_pending--;
        }
        nvme_irq_deassert(n, cq);
    }
    // The new head may have made room, so completions held back by a full queue get another
    // attempt.
    yavo_bh_schedule(cq->bh);
}

static bool nvme_add_db_notifier(NvmeCtrl *n, EventNotifier *e, uint64_t offset,
                                 EventNotifierHandler *handler)
{
    // On failure nothing has been registered, and the false result goes into ioeventfd_enabled:
    // the queue then keeps working through ordinary doorbell writes to the registers.
    if (event_notifier_init(e, 0)) {
        return false;
    }
    event_notifier_set_handler(e, handler);
    memory_region_add_eventfd(&n->iomem, offset, 4, false, 0, e);
    return true;
}

// Undoes nvme_add_db_notifier. The offset must be the one used there, so the callers compute it
// from the queue number in the same way. The memory region lets go of the notifier before it is
// cleaned up.
static void nvme_del_db_notifier(NvmeCtrl *n, EventNotifier *e, uint64_t offset)
{
    memory_region_del_eventfd(&n->iomem, offset, 4, false, 0, e);
    event_notifier_set_handler(e, nullptr);
    event_notifier_cleanup(e);
}

static void nvme_init_sq_ioeventfd(NvmeCtrl *n, NvmeSQueue *sq)
{
    // Called both when a queue is created and when the shadow buffer is configured, in whichever
    // order these happen; the flag prevents a second registration. Queue 0 is left out and keeps
    // using register doorbells. Queue 2 has its submission doorbell at 0x1010.
    if (n->params.ioeventfd && n->dbbuf_enabled && sq->sqid && !sq->ioeventfd_enabled) {
        sq->ioeventfd_enabled = nvme_add_db_notifier(n, &sq->notifier, 0x1000 + ((uint64_t)sq->sqid << 3),
                                                     nvme_sq_notifier);
    }
}

static void nvme_init_cq_ioeventfd(NvmeCtrl *n, NvmeCQueue *cq)
{
    // The completion doorbell lies four bytes after the submission doorbell with the same number:
    // queue 2 is at 0x1014.
    if (n->params.ioeventfd && n->dbbuf_enabled && cq->cqid && !cq->ioeventfd_enabled) {
        cq->ioeventfd_enabled = nvme_add_db_notifier(n, &cq->notifier,
                                                     0x1004 + ((uint64_t)cq->cqid << 3), nvme_cq_notifier);
    }
}

static void nvme_init_cq(NvmeCQueue *cq, NvmeCtrl *n, uint64_t dma_addr, uint16_t cqid,
                         uint16_t vector, uint32_t size, uint16_t irq_enabled)
{
    // The vector is claimed for as long as the queue exists. nvme_free_cq tests the same two
    // conditions, so claims and releases stay balanced.
    if (msix_present(&n->parent_obj) && irq_enabled) {
        msix_vector_use(&n->parent_obj, vector);
    }
    cq->ctrl = n;
    cq->cqid = cqid;
    cq->size = size;
    cq->dma_addr = dma_addr;
    // The first pass uses phase 1 so that its entries stand out from queue memory that the host
    // has zeroed.
    cq->phase = 1;
    cq->irq_enabled = irq_enabled;
    cq->vector = vector;
    cq->head = cq->tail = 0;
    cq->req_list = {};
    cq->sq_list = nullptr;
    // The shadow buffers repeat the layout of the doorbell registers, eight bytes per queue number
    // with the completion half at +4. Queue 2 has its head at byte 20. A queue created before the
    // buffer is configured gets these addresses in nvme_dbbuf_config.
    if (n->dbbuf_enabled) {
        cq->db_addr = n->dbbuf_dbs + ((uint64_t)cqid << 3) + 4;
        cq->ei_addr = n->dbbuf_eis + ((uint64_t)cqid << 3) + 4;
    }
    cq->ioeventfd_enabled = false;
    nvme_init_cq_ioeventfd(n, cq);
    // From here the doorbell code and nvme_init_sq can find the queue by its number.
    n->cq[cqid] = cq;
    cq->bh = yavo_bh_new_full(nvme_post_cqes, cq, "nvme_post_cqes", nullptr);
}

// Sets up a submission queue with its own request pool and hangs it on its completion queue. The
// completion queue must already be in n->cq, so creation, enable and state loading set up
// completion queues first.
static void nvme_init_sq(NvmeSQueue *sq, NvmeCtrl *n, uint64_t dma_addr, uint16_t sqid,
                         uint16_t cqid, uint32_t size)
{
    sq->ctrl = n;
    sq->dma_addr = dma_addr;
    sq->sqid = sqid;
    sq->size = size;
    sq->cqid = cqid;
    sq->head = sq->tail = 0;
    // One request per slot, allocated once for the life of the queue. Commands are limited by this
    // pool: when it is used up, nvme_process_sq leaves further commands in guest memory.
    sq->io_req = g_new0(NvmeRequest, size);
    sq->req_list = {};
    sq->out_req_list = {};
    for (uint32_t i = 0; i < size; i++) {
        sq->io_req[i].sq = sq;
        nvme_req_list_append(&sq->req_list, &sq->io_req[i]);
    }
    sq->bh = yavo_bh_new_full(nvme_process_sq, sq, "nvme_process_sq", nullptr);
    if (n->dbbuf_enabled) {
        sq->db_addr = n->dbbuf_dbs + ((uint64_t)sqid << 3);
        sq->ei_addr = n->dbbuf_eis + ((uint64_t)sqid << 3);
    }
    sq->ioeventfd_enabled = false;
    nvme_init_sq_ioeventfd(n, sq);
    NvmeCQueue *cq = n->cq[cqid];
    assert(cq);
    // The list of submission queues on the completion queue is what makes nvme_del_cq refuse to
    // delete a queue still in use.
    sq->cq_next = cq->sq_list;
    cq->sq_list = sq;
    n->sq[sqid] = sq;
}

// Empties the in-flight list, by cancelling the block operation where there is one. Parked event
// requests have none and go straight back to the free list. Afterwards no request of this queue is
// waiting for a callback, which nvme_free_sq needs before it frees the pool.
static void nvme_sq_cancel_inflight(NvmeSQueue *sq)
{
    while (sq->out_req_list.head) {
        NvmeRequest *r = sq->out_req_list.head;
        // Set before the cancel, so that the command carries an abort status while its callback
        // runs.
        r->status = NVME_CMD_ABORT_SQ_DEL;
        if (r->aiocb) {
            // A completion may go on with the command's next operation
            // (the next zone of a reset, the next range of a copy): cancel
            // until the command is done or no operation is left.
            BlockAIOCB *acb;
            do {
                acb = r->aiocb;
                blk_aio_cancel(acb);
            } while (sq->out_req_list.head == r && r->aiocb && r->aiocb != acb);
            if (sq->out_req_list.head == r) {
                // The callback did not complete it: take it out ourselves.
                nvme_req_list_remove(&sq->out_req_list, r);
                nvme_sg_unmap(&r->sg);
                nvme_req_list_append(&sq->req_list, r);
            }
        } else {
            nvme_req_list_remove(&sq->out_req_list, r);
            nvme_sg_unmap(&r->sg);
            nvme_req_list_append(&sq->req_list, r);
        }
    }
}

static void nvme_cq_unlink_sq(NvmeCQueue *cq, NvmeSQueue *sq)
{
    // The walk goes over the links rather than the nodes, so the first entry needs no special
    // case. A queue that is not on the list leaves it unchanged.
    for (NvmeSQueue **p = &cq->sq_list; *p; p = &(*p)->cq_next) {
        if (*p == sq) {
            *p = sq->cq_next;
            break;
        }
    }
    sq->cq_next = nullptr;
}

// Releases a submission queue. The caller must have emptied the in-flight list and must make sure
// that the completion queue does not go on to use requests from this pool, since io_req is freed
// here.
static void nvme_free_sq(NvmeSQueue *sq, NvmeCtrl *n)
{
    // Clearing the slot first means a later doorbell for this number finds no queue.
    n->sq[sq->sqid] = nullptr;
    yavo_bh_delete(sq->bh);
    sq->bh = nullptr;
    if (sq->ioeventfd_enabled) {
        nvme_del_db_notifier(n, &sq->notifier, 0x1000 + ((uint64_t)sq->sqid << 3));
        sq->ioeventfd_enabled = false;
    }
    g_free(sq->io_req);
    sq->io_req = nullptr;
    // Queue 0 is the admin_sq member inside NvmeCtrl and was not allocated by itself, so only
    // numbered I/O queues are freed.
    if (sq->sqid) {
        g_free(sq);
    }
}

static void nvme_free_cq(NvmeCQueue *cq, NvmeCtrl *n)
{
    // The counterpart of nvme_init_cq. Completions still on req_list are not looked at: in a reset
    // their requests have already been freed together with the submission queues.
    n->cq[cq->cqid] = nullptr;
    yavo_bh_delete(cq->bh);
    cq->bh = nullptr;
    if (cq->ioeventfd_enabled) {
        nvme_del_db_notifier(n, &cq->notifier, 0x1004 + ((uint64_t)cq->cqid << 3));
        cq->ioeventfd_enabled = false;
    }
    if (msix_present(&n->parent_obj) && cq->irq_enabled) {
        msix_vector_unuse(&n->parent_obj, cq->vector);
    }
    // As with submission queues, number 0 is embedded in NvmeCtrl and must not be passed to
    // g_free.
    if (cq->cqid) {
        g_free(cq);
    }
}

// Deletes a submission queue: in-flight commands end, completions of its
// commands not yet posted are dropped.
static void nvme_delete_sq(NvmeCtrl *n, NvmeSQueue *sq)
{
    // The order matters. Cancelling can move commands to the completion queue, so it comes first;
    // what fits is then posted; what is left on the waiting list is pulled off, because those
    // requests live in the pool that nvme_free_sq is about to free.
    nvme_sq_cancel_inflight(sq);
    NvmeCQueue *cq = n->cq[sq->cqid];
    if (cq) {
        nvme_cq_unlink_sq(cq, sq);
        nvme_post_cqes(cq);
        NvmeRequest *r = cq->req_list.head;
        while (r) {
            // The next pointer is saved because removing and appending r rewrites its links.
            NvmeRequest *next = r->next;
            if (r->sq == sq) {
                nvme_req_list_remove(&cq->req_list, r);
                nvme_req_list_append(&sq->req_list, r);
            }
            r = next;
        }
    }
    nvme_free_sq(sq, n);
}

// ---------------------------------------------------------------------------
// Asynchronous events

static void nvme_process_aers(NvmeCtrl *n)
{
    // Pairs queued events with event requests parked by nvme_aer. It stops when either runs out;
    // events of a masked type are stepped over and stay queued in their order.
    int i = 0;
    while (i < n->aer_queued) {
        if (!n->outstanding_aers) {
            return;
        }
        NvmeEvent ev = n->aer_queue[i];
        if (n->aer_mask & (1u << ev.type)) {
            i++;
            continue;
        }
        // Closes the gap left by the taken event. The index is not advanced, since the next event
        // has moved into this place.
        memmove(&n->aer_queue[i], &n->aer_queue[i + 1],
                (size_t)(n->aer_queued - i - 1) * sizeof(NvmeEvent));
        n->aer_queued--;
        // After one event of a type is reported, further ones of that type wait until the host
        // reads the matching log page and nvme_clear_events lifts the mask.
        n->aer_mask |= (uint8_t)(1u << ev.type);
        n->outstanding_aers--;
        // The most recently parked request is used first, which keeps the array packed without
        // moving entries.
        NvmeRequest *req = n->aer_reqs[n->outstanding_aers];
        n->aer_reqs[n->outstanding_aers] = nullptr;
        // Packs type, info and log page into one word: a temperature event with type 1, info 1 and
        // log page 2 gives 0x00020101.
        req->cqe.result = ev.type | (uint32_t)ev.info << 8 | (uint32_t)ev.log_page << 16;
        req->status = NVME_SUCCESS;
        nvme_enqueue_req_completion(&n->admin_cq, req);
    }
}

// Queues an event and reports it at once if a request is parked and its type is not masked.
// Callers decide beforehand whether the host asked for this kind of event.
void nvme_enqueue_event(NvmeCtrl *n, uint8_t type, uint8_t info, uint8_t log_page)
{
    // When the queue is at its limit the new event is dropped, and the older ones keep their
    // place.
    if (n->aer_queued >= (int)n->params.aer_max_queued) {
        return;
    }
    n->aer_queue[n->aer_queued++] = NvmeEvent{type, info, log_page};
    nvme_process_aers(n);
}

static void nvme_clear_events(NvmeCtrl *n, uint8_t type)
{
    // Called when a log page is read without the retain bit: the type may be reported again, and
    // queued events of that type go away since the log has told the host about them.
    n->aer_mask &= (uint8_t)~(1u << type);
    int j = 0;
    for (int i = 0; i < n->aer_queued; i++) {
        if (n->aer_queue[i].type != type) {
            // Compacts in place. The write index j does not pass the read index i, so no entry is
            // overwritten before it is read.
            n->aer_queue[j++] = n->aer_queue[i];
        }
    }
    n->aer_queued = j;
}

// ---------------------------------------------------------------------------
// Doorbells

static void nvme_process_db(NvmeCtrl *n, uint64_t addr, uint32_t val)
{
    // Queue positions are 16 bits wide; the upper half of the written word is ignored.
    val &= 0xFFFF;
    if (addr & 3) {
        NVME_GUEST_ERR(pci_nvme_ub_db_wr_misaligned,
                       "doorbell write not 32-bit aligned, offset=0x%llx, ignoring",
                       (unsigned long long)addr);
        return;
    }
    int err = -1;
    // Doorbells alternate: submission at even words, completion at odd ones. Address 0x1014 is
    // word 5, so it is a completion doorbell, and (0x1014 - 0x1004) >> 3 gives queue 2; 0x1010 is
    // the submission doorbell of the same queue.
    if (((addr - 0x1000) >> 2) & 1) {
        uint64_t qid = (addr - (0x1000 + 4)) >> 3;
        // Two limits apply: the number of pairs currently configured, which can shrink on an
        // SR-IOV controller, and the size of the pointer array itself.
        NvmeCQueue *cq = qid <= n->conf_ioqpairs && qid < n->nr_queue_slots ? n->cq[qid] : nullptr;
        if (!cq) {
            NVME_GUEST_ERR(pci_nvme_ub_db_wr_invalid_cq,
                           "completion queue doorbell write for nonexistent queue, sqid=%u, ignoring",
                           (unsigned)qid);
            err = 0;
        } else if (val >= cq->size) {
            NVME_GUEST_ERR(pci_nvme_ub_db_wr_invalid_cqhead,
                           "completion queue doorbell write value beyond queue size, sqid=%u, new_head=%u, ignoring",
                           (unsigned)qid, val);
            err = 1;
        } else {
            // A full queue may have completions waiting. The test comes before the head moves,
            // because afterwards the queue would no longer look full.
            if (nvme_cq_full(cq)) {
                yavo_bh_schedule(cq->bh);
            }
            cq->head = val;
            // The admin queue is rung through its register even with shadow doorbells on, while
            // the processing code reads the shadow value for it. Copying the value there keeps
            // that read from putting an old head back.
            if (!qid && n->dbbuf_enabled) {
                nvme_addr_write(n, cq->db_addr, &val, 4);
            }
            if (cq->tail == cq->head) {
                if (cq->irq_enabled) {
                    n->cq_pending--;
                }
                nvme_irq_deassert(n, cq);
            }
            return;
        }
    } else {
        uint64_t qid = (addr - 0x1000) >> 3;
        NvmeSQueue *sq = qid <= n->conf_ioqpairs && qid < n->nr_queue_slots ? n->sq[qid] : nullptr;
        if (!sq) {
            NVME_GUEST_ERR(pci_nvme_ub_db_wr_invalid_sq,
                           "submission queue doorbell write for nonexistent queue, sqid=%u, ignoring",
                           (unsigned)qid);
            err = 0;
        } else if (val >= sq->size) {
            NVME_GUEST_ERR(pci_nvme_ub_db_wr_invalid_sqtail,
                           "submission queue doorbell write value beyond queue size, sqid=%u, new_tail=%u, ignoring",
                           (unsigned)qid, val);
            err = 1;
        } else {
            sq->tail = val;
            // For the same reason as the head above: nvme_process_sq reloads the tail from shadow
            // memory, so a register write to the admin queue has to be mirrored.
            if (!qid && n->dbbuf_enabled) {
                nvme_addr_write(n, sq->db_addr, &val, 4);
            }
            yavo_bh_schedule(sq->bh);
            return;
        }
    }
    // A bad doorbell has no command to carry an error status, so it is reported as an event of
    // type 0, with info 0 for a missing queue and 1 for a bad value, and only if the host has an
    // event request parked.
    if (err >= 0 && n->outstanding_aers) {
        nvme_enqueue_event(n, 0, (uint8_t)err, 0x01);
    }
}

// ---------------------------------------------------------------------------
// Admin commands

static const char *nvme_adm_opc_str(uint8_t opc)
{
    switch (opc) {
    case 0x00: return "NVME_ADM_CMD_DELETE_SQ";
    case 0x01: return "NVME_ADM_CMD_CREATE_SQ";
    case 0x02: return "NVME_ADM_CMD_GET_LOG_PAGE";
    case 0x04: return "NVME_ADM_CMD_DELETE_CQ";
    case 0x05: return "NVME_ADM_CMD_CREATE_CQ";
    case 0x06: return "NVME_ADM_CMD_IDENTIFY";
    case 0x08: return "NVME_ADM_CMD_ABORT";
    case 0x09: return "NVME_ADM_CMD_SET_FEATURES";
    case 0x0A: return "NVME_ADM_CMD_GET_FEATURES";
    case 0x0C: return "NVME_ADM_CMD_ASYNC_EV_REQ";
    case 0x15: return "NVME_ADM_CMD_NS_ATTACHMENT";
    case 0x19: return "NVME_ADM_CMD_DIRECTIVE_SEND";
    case 0x1A: return "NVME_ADM_CMD_DIRECTIVE_RECV";
    case 0x1C: return "NVME_ADM_CMD_VIRT_MNGMT";
    case 0x7C: return "NVME_ADM_CMD_DBBUF_CONFIG";
    case 0x80: return "NVME_ADM_CMD_FORMAT_NVM";
    case 0x81: return "NVME_ADM_CMD_SECURITY_SEND";
    case 0x82: return "NVME_ADM_CMD_SECURITY_RECV";
    default: return "NVME_ADM_CMD_UNKNOWN";
    }
}

static uint64_t nvme_cap(NvmeCtrl *n) { return nvme_ld64(n->bar + NVME_REG_CAP); }
// The low 16 bits of CAP hold the largest queue size, counted from zero: 0x7FF stands for 2048
// entries.
static uint16_t nvme_mqes(NvmeCtrl *n) { return (uint16_t)(nvme_cap(n) & 0xFFFF); }

static uint16_t nvme_create_sq(NvmeCtrl *n, NvmeRequest *req)
{
    NvmeCmd *c = &req->cmd;
    uint64_t prp1 = c->prp1;
    uint16_t sqid = (uint16_t)c->cdw10;
    uint16_t qsize = (uint16_t)(c->cdw10 >> 16);
    uint16_t qflags = (uint16_t)c->cdw11;
    uint16_t cqid = (uint16_t)(c->cdw11 >> 16);

    // The completion queue has to exist first, since nvme_init_sq asserts it. Queue 0 is refused
    // because the admin completion queue does not serve I/O submission queues.
    if (!cqid || cqid > n->conf_ioqpairs || !n->cq[cqid]) {
        return NVME_INVALID_CQID | NVME_DNR;
    }
    // A number already in use is refused; overwriting the slot would lose the running queue.
    if (!sqid || sqid > n->conf_ioqpairs || n->sq[sqid]) {
        return NVME_INVALID_QID | NVME_DNR;
    }
    // The size field counts from zero, so 0 would mean a queue of one entry, which could not hold
    // anything under the one-free-slot rule.
    if (!qsize || qsize > nvme_mqes(n)) {
        return NVME_MAX_QSIZE_EXCEEDED | NVME_DNR;
    }
    if (prp1 & (n->page_size - 1)) {
        return NVME_INVALID_PRP_OFFSET | NVME_DNR;
    }
    // Bit 0 says that the queue is physically contiguous. The code computes entry addresses from
    // one base, so nothing else can be accepted.
    if (!(qflags & 1)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    NvmeSQueue *sq = g_new0(NvmeSQueue, 1);
    nvme_init_sq(sq, n, prp1, sqid, cqid, (uint32_t)qsize + 1);
    return NVME_SUCCESS;
}

static uint16_t nvme_create_cq(NvmeCtrl *n, NvmeRequest *req)
{
    NvmeCmd *c = &req->cmd;
    uint64_t prp1 = c->prp1;
    uint16_t cqid = (uint16_t)c->cdw10;
    uint16_t qsize = (uint16_t)(c->cdw10 >> 16);
    uint16_t qflags = (uint16_t)c->cdw11;
    uint16_t vector = (uint16_t)(c->cdw11 >> 16);
    uint32_t cc = nvme_cc(n);

    // The entry sizes in CC are powers of two: 6 for 64-byte commands and 4 for 16-byte
    // completions. The fetch and post code is built for exactly these, so the check is made here,
    // before a first I/O queue can exist.
    if (((cc >> 16) & 0xF) != 6 || ((cc >> 20) & 0xF) != 4) {
        return NVME_MAX_QSIZE_EXCEEDED | NVME_DNR;
    }
    if (!cqid || cqid > n->conf_ioqpairs || n->cq[cqid]) {
        return NVME_INVALID_QID | NVME_DNR;
    }
    if (!qsize || qsize > nvme_mqes(n)) {
        return NVME_MAX_QSIZE_EXCEEDED | NVME_DNR;
    }
    if (prp1 & (n->page_size - 1)) {
        return NVME_INVALID_PRP_OFFSET | NVME_DNR;
    }
    // Without MSI-X only vector 0 is accepted; with it the vector must lie within the number this
    // controller currently has.
    if ((!nvme_msix_on(n) && vector) || vector >= n->conf_msix_qsize) {
        return NVME_INVALID_IRQ_VECTOR | NVME_DNR;
    }
    if (!(qflags & 1)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    NvmeCQueue *cq = g_new0(NvmeCQueue, 1);
    // The size becomes a count of entries, so a field of 1023 makes 1024 slots. Bit 1 of the flags
    // is the interrupt enable.
    nvme_init_cq(cq, n, prp1, cqid, vector, (uint32_t)qsize + 1, (uint16_t)((qflags >> 1) & 1));
    // From now on a Set Features for the number of queues is a sequence error, and the hotplug
    // code treats the controller as running. Only a reset clears this.
    n->qs_created = true;
    return NVME_SUCCESS;
}

static uint16_t nvme_del_sq(NvmeCtrl *n, NvmeRequest *req)
{
    uint16_t qid = (uint16_t)req->cmd.cdw10;
    if (!qid || qid > n->conf_ioqpairs || !n->sq[qid]) {
        return NVME_INVALID_QID | NVME_DNR;
    }
    nvme_delete_sq(n, n->sq[qid]);
    return NVME_SUCCESS;
}

static uint16_t nvme_del_cq(NvmeCtrl *n, NvmeRequest *req)
{
    uint16_t qid = (uint16_t)req->cmd.cdw10;
    if (!qid || qid > n->conf_ioqpairs || !n->cq[qid]) {
        return NVME_INVALID_CQID | NVME_DNR;
    }
    NvmeCQueue *cq = n->cq[qid];
    // Deleting a completion queue with submission queues attached would leave them pointing at
    // freed memory through later completions, so the host has to delete those first.
    if (cq->sq_list) {
        return NVME_INVALID_QUEUE_DEL;
    }
    // Unread entries disappear together with the queue, so its share of cq_pending goes too.
    // Otherwise the count could not return to zero and a pin interrupt would stay raised.
    if (cq->irq_enabled && cq->tail != cq->head) {
        n->cq_pending--;
    }
    nvme_irq_deassert(n, cq);
    nvme_free_cq(cq, n);
    return NVME_SUCCESS;
}

// Parked event requests can be aborted on the spot. For an I/O command the block operation is
// asked to stop, and the command completes later through its own callback.
static uint16_t nvme_abort(NvmeCtrl *n, NvmeRequest *req)
{
    uint16_t sqid = (uint16_t)req->cmd.cdw10;
    uint16_t cid = (uint16_t)(req->cmd.cdw10 >> 16);
    // Result 1 tells the host that the command was not aborted. It is the starting answer and
    // becomes 0 only where an event request was taken out.
    req->cqe.result = 1;
    if (sqid > n->conf_ioqpairs || !n->sq[sqid]) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (sqid == 0) {
        for (int i = 0; i < n->outstanding_aers; i++) {
            NvmeRequest *aer = n->aer_reqs[i];
            if (aer->cmd.cid == cid) {
                // Moves the later pointers down so that the first outstanding_aers entries stay in
                // use without gaps, as nvme_aer and nvme_process_aers expect.
                memmove(&n->aer_reqs[i], &n->aer_reqs[i + 1],
                        (size_t)(n->outstanding_aers - i - 1) * sizeof(NvmeRequest *));
                n->outstanding_aers--;
                n->aer_reqs[n->outstanding_aers] = nullptr;
                aer->status = NVME_CMD_ABORT_REQ;
                nvme_enqueue_req_completion(&n->admin_cq, aer);
                req->cqe.result = 0;
                break;
            }
        }
        return NVME_SUCCESS;
    }
    for (NvmeRequest *r = n->sq[sqid]->out_req_list.head; r; r = r->next) {
        if (r->cmd.cid == cid) {
            // A command without a block operation is left to finish by itself. The cancel does not
            // wait, so the result stays 1 even though the command may still end with the abort
            // status.
            if (r->aiocb) {
                r->status = NVME_CMD_ABORT_REQ;
                blk_aio_cancel_async(r->aiocb);
            }
            break;
        }
    }
    return NVME_SUCCESS;
}

static uint16_t nvme_dbbuf_config(NvmeCtrl *n, NvmeRequest *req)
{
    uint64_t dbs = req->cmd.prp1, eis = req->cmd.prp2;
    // Both buffers must start on a page, which also means that the eight-byte slots of a queue do
    // not straddle pages.
    if ((dbs & (n->page_size - 1)) || (eis & (n->page_size - 1))) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    n->dbbuf_dbs = dbs;
    n->dbbuf_eis = eis;
    n->dbbuf_enabled = true;
    // Queues that already exist, the admin queue among them, are switched over as well; those
    // created later pick up the addresses in nvme_init_sq and nvme_init_cq.
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        NvmeSQueue *sq = n->sq[i];
        NvmeCQueue *cq = n->cq[i];
        if (sq) {
            sq->db_addr = dbs + ((uint64_t)i << 3);
            sq->ei_addr = eis + ((uint64_t)i << 3);
            // Seeds the shadow slot with the present tail. The processing code trusts the slot
            // from now on, and whatever the guest page held before could pass the range check and
            // move the queue.
            nvme_addr_write(n, sq->db_addr, &sq->tail, 4);
            nvme_init_sq_ioeventfd(n, sq);
        }
        if (cq) {
            cq->db_addr = dbs + ((uint64_t)i << 3) + 4;
            cq->ei_addr = eis + ((uint64_t)i << 3) + 4;
            nvme_addr_write(n, cq->db_addr, &cq->head, 4);
            nvme_init_cq_ioeventfd(n, cq);
        }
    }
    return NVME_SUCCESS;
}

// Identify.
static uint16_t nvme_rpt_empty_id_struct(NvmeCtrl *n, NvmeRequest *req)
{
    // A valid namespace number with no namespace behind it is answered with zeros and success, not
    // with an error.
    uint8_t id[4096] = {};
    return nvme_c2h(n, id, sizeof(id), req);
}

// Looks in the subsystem rather than at what is attached to this controller. The identify variants
// for allocated namespaces use it as a second try after nvme_ns.
static NvmeNamespace *nvme_subsys_ns(NvmeCtrl *n, uint32_t nsid)
{
    if (!n->subsys || nsid < 1 || nsid > NVME_MAX_NAMESPACES) {
        return nullptr;
    }
    return n->subsys->namespaces[nsid];
}

static uint16_t nvme_identify_pri_ctrl_cap(NvmeCtrl *n, NvmeRequest *req)
{
    // The structure is not copied as it stands: each field is stored at its fixed offset, with the
    // queue resources from byte 32 and the interrupt resources from byte 64, and the gaps stay
    // zero.
    const NvmePriCtrlCap *c = &n->pri_ctrl_cap;
    uint8_t id[4096] = {};
    nvme_st16(&id[0], c->cntlid);
    nvme_st16(&id[2], c->portid);
    id[4] = c->crt;
    nvme_st32(&id[32], c->vqfrt);
    nvme_st32(&id[36], c->vqrfa);
    nvme_st16(&id[40], c->vqrfap);
    nvme_st16(&id[42], c->vqprt);
    nvme_st16(&id[44], c->vqfrsm);
    nvme_st16(&id[46], c->vqgran);
    nvme_st32(&id[64], c->vifrt);
    nvme_st32(&id[68], c->virfa);
    nvme_st16(&id[72], c->virfap);
    nvme_st16(&id[74], c->viprt);
    nvme_st16(&id[76], c->vifrsm);
    nvme_st16(&id[78], c->vigran);
    return nvme_c2h(n, id, sizeof(id), req);
}

static uint16_t nvme_identify_sec_ctrl_list(NvmeCtrl *n, NvmeRequest *req)
{
    uint16_t cntid = (uint16_t)(req->cmd.cdw10 >> 16);
    uint8_t list[4096] = {};
    uint32_t first = 0;
    // The host gives the lowest controller number it wants. The loop skips to the first entry at
    // or above it, which relies on the list being sorted by scid; past the end the count becomes
    // 0.
    while (first < n->sec_ctrl_count && n->sec_ctrl_list[first].scid < cntid) {
        first++;
    }
    // One 32-byte header and 127 entries of 32 bytes fill the 4096-byte page exactly. A host with
    // more controllers asks again with a higher start.
    uint32_t count = MIN(n->sec_ctrl_count - first, 127u);
    list[0] = (uint8_t)count;
    for (uint32_t i = 0; i < count; i++) {
        const NvmeSecCtrlEntry *e = &n->sec_ctrl_list[first + i];
        uint8_t *d = &list[32 * (i + 1)];
        nvme_st16(&d[0], e->scid);
        nvme_st16(&d[2], e->pcid);
        d[4] = e->scs;
        nvme_st16(&d[8], e->vfn);
        nvme_st16(&d[10], e->nvq);
        nvme_st16(&d[12], e->nvi);
    }
    return nvme_c2h(n, list, sizeof(list), req);
}

// Answers Identify by its CNS value with one buffer per case. Several cases come in pairs, where
// the second value also covers namespaces that exist in the subsystem but are not attached to this
// controller.
static uint16_t nvme_identify(NvmeCtrl *n, NvmeRequest *req)
{
    uint8_t cns = (uint8_t)req->cmd.cdw10;
    uint16_t cntid = (uint16_t)(req->cmd.cdw10 >> 16);
    uint8_t csi = (uint8_t)(req->cmd.cdw11 >> 24);
    uint32_t nsid = req->cmd.nsid;
    bool valid_nsid = nsid >= 1 && nsid <= NVME_MAX_NAMESPACES;

    switch (cns) {
    case 0x14:
        return nvme_identify_pri_ctrl_cap(n, req);
    case 0x15:
        return nvme_identify_sec_ctrl_list(n, req);
    case 0x00:
    case 0x11: {
        if (nsid == 0 || nsid == 0xFFFFFFFF) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        if (!valid_nsid) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        NvmeNamespace *ns = nvme_ns(n, nsid);
        // CNS 0x00 stops at attached namespaces; 0x11 also accepts one known only to the
        // subsystem.
        if (!ns && cns == 0x11) {
            ns = nvme_subsys_ns(n, nsid);
        }
        if (!ns) {
            return nvme_rpt_empty_id_struct(n, req);
        }
        if (cns == 0x11 && ns->csi != 0) {
            return 0x012C | NVME_DNR;
        }
        return nvme_c2h(n, ns->id_ns, sizeof(ns->id_ns), req);
    }
    case 0x01:
        return nvme_c2h(n, n->id_ctrl, sizeof(n->id_ctrl), req);
    case 0x02:
    case 0x07:
    case 0x10:
    case 0x1A: {
        // Rejects the two highest numbers, which keeps nsid + 1 in the loop below from wrapping
        // round to 0.
        if (nsid >= 0xFFFFFFFE) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        // These two variants filter by command set, and the sets accepted are 0 and 2.
        bool by_csi = cns == 0x07 || cns == 0x1A;
        if (by_csi && csi != 0 && csi != 2) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        uint32_t list[1024] = {};
        int j = 0;
        // Lists numbers strictly above the one given, so the host continues a long list by passing
        // the last number it got. Unused places stay 0 and mark the end.
        for (uint32_t i = nsid + 1; i <= NVME_MAX_NAMESPACES && j < 1024; i++) {
            NvmeNamespace *ns = nvme_ns(n, i);
            if (!ns && (cns == 0x10 || cns == 0x1A)) {
                ns = nvme_subsys_ns(n, i);
            }
            if (!ns || (by_csi && ns->csi != csi)) {
                continue;
            }
            list[j++] = i;
        }
        return nvme_c2h(n, list, sizeof(list), req);
    }
    case 0x03: {
        if (!valid_nsid) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        NvmeNamespace *ns = nvme_ns(n, nsid);
        if (!ns) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        uint8_t list[4096] = {};
        size_t pos = 0;
        static const uint8_t zero[16] = {};
        // Descriptors are packed one after another: type, length, two reserved bytes, then the
        // value. A UUID takes 4 + 16 = 20 bytes. One that is all zero counts as not set and is
        // left out.
        if (memcmp(ns->params.uuid, zero, 16)) {
            list[pos] = 3;
            list[pos + 1] = 16;
            memcpy(&list[pos + 4], ns->params.uuid, 16);
            pos += 20;
        }
        if (ns->params.eui64) {
            list[pos] = 1;
            list[pos + 1] = 8;
            // The identifier is kept as an integer but has to be sent with its highest byte first.
            uint64_t be = __builtin_bswap64(ns->params.eui64);
            memcpy(&list[pos + 4], &be, 8);
            pos += 12;
        }
        // The command set descriptor comes last and is present for every namespace. The zeros
        // after it end the list.
        list[pos] = 4;
        list[pos + 1] = 1;
        list[pos + 4] = ns->csi;
        return nvme_c2h(n, list, sizeof(list), req);
    }
    case 0x05:
    case 0x1B: {
        if (!valid_nsid) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        NvmeNamespace *ns = nvme_ns(n, nsid);
        if (!ns && cns == 0x1B) {
            ns = nvme_subsys_ns(n, nsid);
        }
        if (!ns) {
            return nvme_rpt_empty_id_struct(n, req);
        }
        // The csi 0 data is returned for a namespace of either command set, whereas the zoned data
        // below needs a zoned namespace.
        if (csi == 0) {
            return nvme_c2h(n, ns->id_ns_nvm, sizeof(ns->id_ns_nvm), req);
        }
        if (csi == 2 && ns->csi == 2) {
            return nvme_c2h(n, ns->id_ns_zoned, sizeof(ns->id_ns_zoned), req);
        }
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    case 0x06: {
        uint8_t id[4096] = {};
        if (csi == 0) {
            id[0] = n->params.vsl;
            id[3] = 255;
            nvme_st32(&id[4], n->dmrsl);
            // The total per command is the limit of one range times 255 ranges, the number given
            // in byte 3. The cast widens the product, which can exceed 32 bits.
            nvme_st64(&id[8], (uint64_t)n->dmrsl * 255);
        } else if (csi == 2) {
            id[0] = n->params.zasl;
        } else {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        return nvme_c2h(n, id, sizeof(id), req);
    }
    case 0x08:
    case 0x1F: {
        if (!valid_nsid) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        NvmeNamespace *ns = nvme_ns(n, nsid);
        if (!ns && cns == 0x1F) {
            ns = nvme_subsys_ns(n, nsid);
        }
        if (!ns) {
            return nvme_rpt_empty_id_struct(n, req);
        }
        return nvme_c2h(n, ns->id_ns_ind, sizeof(ns->id_ns_ind), req);
    }
    case 0x12:
    case 0x13: {
        if (!n->subsys) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        NvmeNamespace *ns = nullptr;
        if (cns == 0x12) {
            ns = nvme_subsys_ns(n, nsid);
            if (!ns) {
                return NVME_INVALID_FIELD | NVME_DNR;
            }
        }
        uint16_t list[2048] = {};
        uint16_t count = 0;
        // Starts at the number the host gave, so the list can be continued. CNS 0x12 keeps only
        // controllers that have this very namespace attached; 0x13 takes all of the subsystem.
        for (uint32_t i = cntid; i < NVME_MAX_CONTROLLERS; i++) {
            NvmeCtrl *c = nvme_subsys_ctrl(n->subsys, (int)i);
            if (!c) {
                continue;
            }
            if (cns == 0x12 && c->namespaces[nsid] != ns) {
                continue;
            }
            // Entry 0 is reserved for the count, so numbers start at index 1.
            list[1 + count++] = (uint16_t)i;
        }
        list[0] = count;
        return nvme_c2h(n, list, sizeof(list), req);
    }
    case 0x19: {
        uint16_t list[2048] = {};
        // There is a single group, number 1, and the list contains numbers above the one given:
        // starting from 0 returns it, anything else an empty list.
        if ((uint16_t)req->cmd.cdw11 == 0) {
            list[0] = 1;
            list[1] = 1;
        }
        return nvme_c2h(n, list, sizeof(list), req);
    }
    case 0x1C: {
        uint8_t list[4096] = {};
        // Bits 0 and 2 are set: a combination of the command sets with csi 0 and csi 2, the two
        // that the other cases accept.
        list[0] = 0x05;
        return nvme_c2h(n, list, sizeof(list), req);
    }
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "pci_nvme_err_invalid_identify_cns cns 0x%x\n", cns);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
}

// Log pages.
static uint16_t nvme_log_tx(NvmeCtrl *n, NvmeRequest *req, const void *page, uint32_t size,
                            uint64_t off, uint32_t len)
{
    // An offset at or past the end is an error, which also keeps the subtraction below from going
    // negative.
    if (off >= size) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // The transfer is cut at the end of the page. For a 512-byte page, offset 500 and a request of
    // 4096 bytes, 12 bytes are sent.
    uint32_t trans = (uint32_t)MIN((uint64_t)len, size - off);
    return nvme_c2h(n, (uint8_t *)page + off, trans, req);
}

static void nvme_add_u128(uint8_t *p, uint64_t v)
{
    // Writes the low eight bytes of a 16-byte counter. The upper eight are left as they are, so
    // the buffer has to be zeroed beforehand.
    nvme_st64(p, v);
}

static uint16_t nvme_smart_info(NvmeCtrl *n, NvmeRequest *req, bool rae, uint64_t off,
                                uint32_t len)
{
    uint32_t nsid = req->cmd.nsid;
    uint64_t rb = 0, wb = 0, rc = 0, wc = 0;
    // A namespace number gives that namespace's counters; the broadcast value adds up those
    // attached to this controller. An unattached number is an error.
    if (nsid != 0xFFFFFFFF) {
        NvmeNamespace *ns = nvme_ns(n, nsid);
        if (!ns) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        BlockAcctStats *s = blk_get_stats(nvme_blk(ns));
        rb = s->nr_bytes[BLOCK_ACCT_READ];
        wb = s->nr_bytes[BLOCK_ACCT_WRITE];
        rc = s->nr_ops[BLOCK_ACCT_READ];
        wc = s->nr_ops[BLOCK_ACCT_WRITE];
    } else {
        for (int i = 1; i <= NVME_MAX_NAMESPACES; i++) {
            NvmeNamespace *ns = n->namespaces[i];
            if (!ns) {
                continue;
            }
            BlockAcctStats *s = blk_get_stats(nvme_blk(ns));
            rb += s->nr_bytes[BLOCK_ACCT_READ];
            wb += s->nr_bytes[BLOCK_ACCT_WRITE];
            rc += s->nr_ops[BLOCK_ACCT_READ];
            wc += s->nr_ops[BLOCK_ACCT_WRITE];
        }
    }
    uint8_t log[512] = {};
    log[0] = n->smart_critical_warning;
    // The warning bit is worked out at the time of reading and added to the copy, so
    // smart_critical_warning itself keeps only what was set through the property.
    if (n->temperature >= n->temp_thresh_hi || n->temperature <= n->temp_thresh_low) {
        log[0] |= 0x2;
    }
    nvme_st16(&log[1], n->temperature);
    // Data is reported in thousands of 512-byte units, rounded up. One MiB is 2048 units, and
    // (2048 + 999) / 1000 gives 3.
    nvme_add_u128(&log[32], (rb / 512 + 999) / 1000);
    nvme_add_u128(&log[48], (wb / 512 + 999) / 1000);
    nvme_add_u128(&log[64], rc);
    nvme_add_u128(&log[80], wc);
    int64_t now = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
    // Power-on time in whole hours; 3600000 milliseconds make one hour. It runs on the virtual
    // clock from realize.
    nvme_add_u128(&log[128], (uint64_t)(now - n->starttime_ms) / 3600000);
    // The offset is checked before the events are cleared, so that a failing read does not lift
    // the mask on an event type.
    if (off > 511) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (!rae) {
        nvme_clear_events(n, 1);
    }
    return nvme_log_tx(n, req, log, sizeof(log), off, len);
}

static uint16_t nvme_get_log(NvmeCtrl *n, NvmeRequest *req)
{
    NvmeCmd *c = &req->cmd;
    uint8_t lid = (uint8_t)c->cdw10;
    bool rae = (c->cdw10 >> 15) & 1;
    uint32_t numdl = c->cdw10 >> 16;
    uint32_t numdu = c->cdw11 & 0xFFFF;
    uint64_t off = (uint64_t)c->cdw13 << 32 | c->cdw12;
    uint8_t csi = (uint8_t)(c->cdw14 >> 24);
    // The dword count is split over two fields and starts from zero. A low part of 0x3FF gives
    // (0x3FF + 1) << 2 = 4096 bytes. The 64-bit type is needed because the largest count, times
    // four, does not fit 32 bits.
    uint64_t len64 = (((uint64_t)numdu << 16 | numdl) + 1) << 2;

    if (off & 3) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // The length is checked against the transfer limit while it is still 64 bits wide; only then
    // is it narrowed.
    if (nvme_check_mdts(n, len64)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    uint32_t len = (uint32_t)len64;
    switch (lid) {
    case 0x01: {
        // The error log is a single empty entry, so reading it serves mainly to clear pending
        // error events, unless the retain bit is set.
        uint8_t log[64] = {};
        if (off > 63) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        if (!rae) {
            nvme_clear_events(n, 0);
        }
        return nvme_log_tx(n, req, log, sizeof(log), off, len);
    }
    case 0x02:
        return nvme_smart_info(n, req, rae, off, len);
    case 0x03: {
        uint8_t log[512] = {};
        // One firmware slot, which is the active one.
        log[0] = 1;
        memcpy(&log[8], "1.0     ", 8);
        return nvme_log_tx(n, req, log, sizeof(log), off, len);
    }
    case 0x04: {
        uint32_t list[1024] = {};
        if (off > 4095) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        int j = 0;
        for (int i = 1; i <= NVME_MAX_NAMESPACES; i++) {
            if (!n->changed_ns[i]) {
                continue;
            }
            // More changes than the page holds: the list is replaced by the single value
            // 0xFFFFFFFF, which tells the host to look at all namespaces again, and the flags are
            // dropped because that covers them.
            if (j == 1024) {
                memset(list, 0, sizeof(list));
                list[0] = 0xFFFFFFFF;
                memset(n->changed_ns, 0, sizeof(n->changed_ns));
                break;
            }
            list[j++] = (uint32_t)i;
            // Clearing the flag arms nvme_ns_changed again for this namespace. It happens as the
            // list is built, whether or not the retain bit is set.
            n->changed_ns[i] = false;
        }
        if (!rae) {
            nvme_clear_events(n, 2);
        }
        return nvme_log_tx(n, req, list, sizeof(list), off, len);
    }
    case 0x05: {
        uint32_t log[1024] = {};
        if (off > 4095) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        // Admin opcodes fill the first 256 entries and I/O opcodes the next 256, starting at
        // log[256].
        memcpy(log, n->effects_admin, sizeof(n->effects_admin));
        uint32_t css = (nvme_cc(n) >> 4) & 7;
        // With CC.CSS 0 there is just the NVM set, and csi is ignored. With 6 the host chooses by
        // csi; another csi leaves the I/O half zero, meaning that no command is supported.
        if (css == 0 || (css == 6 && csi == 0)) {
            memcpy(&log[256], n->effects_nvm, sizeof(n->effects_nvm));
        } else if (css == 6 && csi == 2) {
            memcpy(&log[256], n->effects_zoned, sizeof(n->effects_zoned));
        }
        return nvme_log_tx(n, req, log, sizeof(log), off, len);
    }
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23: {
        uint8_t *page = nullptr;
        uint32_t size = 0;
        // The page is built by the helper and owned here. It is freed on both paths, and freeing a
        // null pointer does nothing.
        uint16_t status = nvme_fdp_log(n, lid, (uint8_t)((c->cdw10 >> 8) & 0xF),
                                       (uint16_t)(c->cdw11 >> 16), &page, &size);
        if (!status) {
            status = nvme_log_tx(n, req, page, size, off, len);
        }
        g_free(page);
        return status;
    }
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "pci_nvme_err_invalid_log_page cid %u lid 0x%x\n",
                      c->cid, lid);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
}

// Features.
enum {
    NVME_FID_ARBITRATION = 0x01,
    NVME_FID_POWER_MGMT = 0x02,
    NVME_FID_TEMP_THRESH = 0x04,
    NVME_FID_ERR_RECOVERY = 0x05,
    NVME_FID_VWC = 0x06,
    NVME_FID_NUM_QUEUES = 0x07,
    NVME_FID_IRQ_COALESCE = 0x08,
    NVME_FID_IRQ_VECTOR = 0x09,
    NVME_FID_WRITE_ATOMICITY = 0x0A,
    NVME_FID_ASYNC_EVENT = 0x0B,
    NVME_FID_TIMESTAMP = 0x0E,
    NVME_FID_HBS = 0x16,
    NVME_FID_CMD_SET_PROFILE = 0x19,
    NVME_FID_FDP = 0x1D,
    NVME_FID_FDP_EVENTS = 0x1E,
};

static bool nvme_feature_supported(uint8_t fid)
{
    switch (fid) {
    case NVME_FID_ARBITRATION: case NVME_FID_POWER_MGMT: case NVME_FID_TEMP_THRESH:
    case NVME_FID_ERR_RECOVERY: case NVME_FID_VWC: case NVME_FID_NUM_QUEUES:
    case NVME_FID_IRQ_COALESCE: case NVME_FID_IRQ_VECTOR: case NVME_FID_WRITE_ATOMICITY:
    case NVME_FID_ASYNC_EVENT: case NVME_FID_TIMESTAMP: case NVME_FID_HBS:
    case NVME_FID_CMD_SET_PROFILE: case NVME_FID_FDP: case NVME_FID_FDP_EVENTS:
        return true;
    default:
        return false;
    }
}

// Bit 0x2 marks a feature that belongs to a namespace and bit 0x4 one that can be changed. Get and
// Set Features test these bits, and the host can read them with select 3.
static uint32_t nvme_feature_cap(uint8_t fid)
{
    switch (fid) {
    case NVME_FID_TEMP_THRESH: case NVME_FID_VWC: case NVME_FID_NUM_QUEUES:
    case NVME_FID_WRITE_ATOMICITY: case NVME_FID_ASYNC_EVENT: case NVME_FID_TIMESTAMP:
    case NVME_FID_HBS: case NVME_FID_CMD_SET_PROFILE: case NVME_FID_FDP:
        return 0x4;
    case NVME_FID_ERR_RECOVERY: case NVME_FID_FDP_EVENTS:
        return 0x6;
    default:
        return 0;
    }
}

uint64_t nvme_timestamp(NvmeCtrl *n)
{
    int64_t now = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
    // The host's time plus the milliseconds passed since it was set, cut to the 48 bits of the
    // timestamp field.
    uint64_t ts = (n->host_timestamp + (uint64_t)(now - n->timestamp_set_ms)) & 0xFFFFFFFFFFFFull;
    // Marks the origin of the time as set by the host. With a stored value of 0, as after an
    // enable, the mark stays off and the count starts from the enable.
    if (n->host_timestamp) {
        ts |= 1ull << 49;
    }
    return ts;
}

// Current values that can differ from the default are served by the first switch; everything else
// falls through to the second, whose values hold both as defaults and as the present state.
static uint16_t nvme_get_feature(NvmeCtrl *n, NvmeRequest *req)
{
    NvmeCmd *c = &req->cmd;
    uint8_t fid = (uint8_t)c->cdw10;
    uint8_t sel = (uint8_t)((c->cdw10 >> 8) & 7);
    uint32_t nsid = c->nsid;
    uint32_t result = 0;

    if (!nvme_feature_supported(fid)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // A feature of a namespace needs an attached namespace here. The broadcast number is refused
    // too, as there would be several answers. Later cases rely on this when they use the result of
    // nvme_ns without a check.
    if (nvme_feature_cap(fid) & 0x2) {
        if (!nsid || nsid > NVME_MAX_NAMESPACES) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        if (!nvme_ns(n, nsid)) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
    }
    // Select 3 asks what can be done with the feature, not for its value.
    if (sel == 3) {
        req->cqe.result = nvme_feature_cap(fid);
        return NVME_SUCCESS;
    }
    if (sel == 0 || sel >= 4) {
        switch (fid) {
        case NVME_FID_TEMP_THRESH:
            // Only sensor 0, the composite temperature, has thresholds of its own; the others read
            // as 0.
            if ((c->cdw11 >> 16) & 0xF) {
                goto out;
            }
            switch ((c->cdw11 >> 20) & 3) {
            case 0: result = n->temp_thresh_hi; goto out;
            case 1: result = n->temp_thresh_low; goto out;
            default: return NVME_INVALID_FIELD | NVME_DNR;
            }
        case NVME_FID_ERR_RECOVERY:
            result = nvme_ns(n, nsid)->err_rec;
            goto out;
        case NVME_FID_VWC:
            // The write cache counts as on if at least one attached namespace has it on.
            for (int i = 1; i <= NVME_MAX_NAMESPACES; i++) {
                if (n->namespaces[i] && blk_enable_write_cache(nvme_blk(n->namespaces[i]))) {
                    result = 1;
                    break;
                }
            }
            goto out;
        case NVME_FID_ASYNC_EVENT:
            result = n->async_config;
            goto out;
        case NVME_FID_TIMESTAMP: {
            uint64_t ts = nvme_timestamp(n);
            return nvme_c2h(n, &ts, sizeof(ts), req);
        }
        case NVME_FID_HBS:
            return nvme_c2h(n, n->hbs, sizeof(n->hbs), req);
        case NVME_FID_FDP_EVENTS:
            return nvme_fdp_get_events(n, nvme_ns(n, nsid), req);
        default:
            break;
        }
    }
    switch (fid) {
    case NVME_FID_FDP:
        // An implicit subsystem, made for a controller without one, has no flexible data placement
        // to report. The endurance group has to be 1.
        if ((c->cdw11 & 0xFFFF) != 1 || n->subsys_implicit || !n->subsys->fdp.enabled) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        result = 1;
        break;
    case NVME_FID_TEMP_THRESH:
        // The default is 343 kelvin for the upper threshold of sensor 0, and 0 for the lower
        // threshold and for other sensors.
        result = ((c->cdw11 >> 16) & 0x3F) ? 0 : 343;
        break;
    case NVME_FID_NUM_QUEUES:
        // Both halves count from zero, submission queues low and completion queues high: 64 pairs
        // give 0x003F003F.
        result = (n->conf_ioqpairs - 1) | (n->conf_ioqpairs - 1) << 16;
        break;
    case NVME_FID_IRQ_VECTOR: {
        uint16_t iv = (uint16_t)c->cdw11;
        if (iv > n->conf_ioqpairs) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        result = iv;
        // Bit 16 marks the vector of the admin queue as exempt from interrupt coalescing.
        if (iv == n->admin_cq.vector) {
            result |= 1u << 16;
        }
        break;
    }
    case NVME_FID_WRITE_ATOMICITY:
        result = n->dn;
        break;
    case NVME_FID_ARBITRATION:
        result = 0x7;
        break;
    default:
        break;
    }
out:
    req->cqe.result = result;
    return NVME_SUCCESS;
}

static uint16_t nvme_set_feature(NvmeCtrl *n, NvmeRequest *req)
{
    NvmeCmd *c = &req->cmd;
    uint8_t fid = (uint8_t)c->cdw10;
    bool save = (c->cdw10 >> 31) & 1;
    uint32_t dw11 = c->cdw11;
    uint32_t nsid = c->nsid;

    // No feature can be saved, so a request to save is refused before anything else is looked at.
    if (save) {
        return NVME_FID_NOT_SAVEABLE | NVME_DNR;
    }
    if (!nvme_feature_supported(fid)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (nvme_feature_cap(fid) & 0x2) {
        // Unlike Get Features, the broadcast number is accepted here, since one value can be
        // written to several namespaces.
        if (nsid != 0xFFFFFFFF) {
            if (!nsid || nsid > NVME_MAX_NAMESPACES) {
                return NVME_INVALID_NSID | NVME_DNR;
            }
            if (!nvme_ns(n, nsid)) {
                return NVME_INVALID_FIELD | NVME_DNR;
            }
        }
    } else if (nsid && nsid != 0xFFFFFFFF) {
        // The feature belongs to the controller, so naming a single namespace is an error; 0 and
        // the broadcast number are fine.
        if (nsid > NVME_MAX_NAMESPACES) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        return NVME_FEAT_NOT_NS_SPEC | NVME_DNR;
    }
    // Refuses features that exist but are fixed. The switch below therefore sees only changeable
    // ones.
    if (!(nvme_feature_cap(fid) & 0x4)) {
        return NVME_FEAT_NOT_CHANGEABLE | NVME_DNR;
    }
    switch (fid) {
    case NVME_FID_FDP:
        return NVME_CMD_SEQ_ERROR | NVME_DNR;
    case NVME_FID_FDP_EVENTS:
        // The events of one namespace's handles: the broadcast names none.
        if (nsid == 0xFFFFFFFF) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        return nvme_fdp_set_events(n, nvme_ns(n, nsid), req);
    case NVME_FID_TEMP_THRESH:
        if ((dw11 >> 16) & 0xF) {
            break;
        }
        switch ((dw11 >> 20) & 3) {
        case 0: n->temp_thresh_hi = (uint16_t)dw11; break;
        case 1: n->temp_thresh_low = (uint16_t)dw11; break;
        default: return NVME_INVALID_FIELD | NVME_DNR;
        }
        // Checked right after the change: a threshold moved across the present temperature must
        // raise the event now, as the temperature itself does not change by that. It takes bit 1
        // of the event configuration.
        if ((n->temperature >= n->temp_thresh_hi || n->temperature <= n->temp_thresh_low) &&
            (n->async_config & 0x2)) {
            nvme_enqueue_event(n, 1, 1, 0x02);
        }
        break;
    case NVME_FID_ERR_RECOVERY:
        for (int i = 1; i <= NVME_MAX_NAMESPACES; i++) {
            NvmeNamespace *ns = n->namespaces[i];
            // The value goes to the named namespace, or to all attached ones on broadcast, but
            // only where byte 24 of the identify data has bit 2 set. Others are passed over
            // without an error.
            if (ns && (nsid == 0xFFFFFFFF || (uint32_t)i == nsid) && (ns->id_ns[24] & 0x4)) {
                ns->err_rec = dw11;
            }
        }
        break;
    case NVME_FID_VWC:
        for (int i = 1; i <= NVME_MAX_NAMESPACES; i++) {
            NvmeNamespace *ns = n->namespaces[i];
            if (!ns) {
                continue;
            }
            // Data in the cache has to reach the disk before the cache is turned off, since from
            // then on the host takes completed writes to be durable.
            if (!(dw11 & 1) && blk_enable_write_cache(nvme_blk(ns))) {
                blk_flush(nvme_blk(ns));
            }
            blk_set_enable_write_cache(nvme_blk(ns), dw11 & 1);
        }
        break;
    case NVME_FID_NUM_QUEUES:
        // The queue count is fixed once an I/O completion queue has been created.
        if (n->qs_created) {
            return NVME_CMD_SEQ_ERROR | NVME_DNR;
        }
        if ((dw11 & 0xFFFF) == 0xFFFF || (dw11 >> 16) == 0xFFFF) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        // The host's wish does not change the answer: the controller grants the number it is
        // configured for, and the host picks from that.
        req->cqe.result = (n->conf_ioqpairs - 1) | (n->conf_ioqpairs - 1) << 16;
        break;
    case NVME_FID_WRITE_ATOMICITY:
        n->dn = dw11 & 1;
        break;
    case NVME_FID_ASYNC_EVENT:
        n->async_config = dw11;
        break;
    case NVME_FID_TIMESTAMP: {
        uint64_t ts = 0;
        uint16_t st = nvme_h2c(n, &ts, sizeof(ts), req);
        if (st) {
            return st;
        }
        // The time of setting is stored next to the value, because nvme_timestamp adds what has
        // passed since. Both change only after the transfer has succeeded.
        n->host_timestamp = ts;
        n->timestamp_set_ms = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
        break;
    }
    case NVME_FID_HBS: {
        uint16_t st = nvme_h2c(n, n->hbs, sizeof(n->hbs), req);
        if (st) {
            return st;
        }
        break;
    }
    case NVME_FID_CMD_SET_PROFILE:
        // There is one command set combination, at index 0, so any other index is refused.
        if (dw11 & 0x1FF) {
            return 0x012B | NVME_DNR;
        }
        break;
    default:
        return NVME_FEAT_NOT_CHANGEABLE | NVME_DNR;
    }
    return NVME_SUCCESS;
}

static uint16_t nvme_aer(NvmeCtrl *n, NvmeRequest *req)
{
    // aerl counts from zero. With the default of 3, four requests may be parked, which is also the
    // size of aer_reqs; the fifth is refused.
    if (n->outstanding_aers > n->params.aerl) {
        return NVME_AER_LIMIT_EXCEEDED;
    }
    n->aer_reqs[n->outstanding_aers++] = req;
    // An event may have been waiting for a request, in which case this one is completed right
    // here.
    if (n->aer_queued) {
        nvme_process_aers(n);
    }
    // The request stays on the in-flight list without a completion until an event, an abort or a
    // reset ends it.
    return NVME_NO_COMPLETE;
}

static uint16_t nvme_directive_receive(NvmeCtrl *n, NvmeRequest *req)
{
    uint32_t numd = req->cmd.cdw10;
    uint8_t doper = (uint8_t)req->cmd.cdw11;
    uint8_t dtype = (uint8_t)(req->cmd.cdw11 >> 8);
    uint32_t nsid = req->cmd.nsid;
    // The one operation served is "return parameters" of the identify directive; the namespace
    // must be attached.
    if (nsid < 1 || nsid > NVME_MAX_NAMESPACES || doper != 1 || dtype != 0 || !nvme_ns(n, nsid)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    uint8_t id[4096] = {};
    id[0] = 0x01;
    id[32] = 0x01;
    // With flexible data placement on, the data placement directive is announced as supported and
    // enabled as well: bit 2 next to bit 0 in both maps.
    if (n->subsys && !n->subsys_implicit && n->subsys->fdp.enabled) {
        id[0] = id[32] = 0x05;
        id[64] = 0x04;
    }
    // The dword count starts from zero and is widened before the addition. The largest value would
    // wrap to 0 in 32 bits; this way it is simply cut to 4096 bytes.
    uint64_t trans = MIN(((uint64_t)numd + 1) * 4, (uint64_t)sizeof(id));
    return nvme_c2h(n, id, (uint32_t)trans, req);
}

// SPDM responder framing: the transports and the storage commands that
// carry Security Send and Receive.
enum {
    NVME_SPDM_TRANS_UNSPEC,
    NVME_SPDM_TRANS_MCTP,
    NVME_SPDM_TRANS_DOE,
    NVME_SPDM_TRANS_SCSI,
    NVME_SPDM_TRANS_NVME,
};
#define NVME_SPDM_SOCKET_PCI_DOE 2
#define NVME_SPDM_SOCKET_NVME 4
#define NVME_SPDM_STORAGE_SEND 2
#define NVME_SPDM_STORAGE_RECV 3
#define NVME_SPDM_SECP 0xE8
// The largest SPDM message either way.
#define NVME_SPDM_MAX_MSG 4608u

// After a failed exchange the position in the responder's stream is
// unknown (it may have announced more than we would take), so the
// connection is given up: later requests fail instead of reading the
// rest of an old answer as a new one.
static void nvme_spdm_drop(int *sock, const char *how)
{
    if (*sock >= 0) {
        warn_report("SPDM responder %s; closing the connection", how);
        close(*sock);
        *sock = -1;
    }
}

// The responder's status ends up in a completion; one that does not fit
// the status field (or would read as "no completion") is a transfer
// error instead.
static uint16_t nvme_spdm_status(const uint8_t st[2])
{
    // The status arrives with its high byte first. Values up to 0x7FFF pass unchanged, since
    // nvme_post_cqes shifts the status left by one and would lose bit 15.
    uint16_t v = (uint16_t)(st[0] << 8 | st[1]);
    return v > 0x7FFF ? NVME_DATA_TRAS_ERROR | NVME_DNR : v;
}

// Forwards the host's message to the responder behind a seven-byte header and waits for a two-byte
// status. Transport failures drop the connection; a refusal by the responder keeps it open.
static uint16_t nvme_security_send(NvmeCtrl *n, NvmeRequest *req)
{
    uint8_t secp = (uint8_t)(req->cmd.cdw10 >> 24);
    uint16_t spsp = (uint16_t)(req->cmd.cdw10 >> 8);
    uint32_t tl = req->cmd.cdw11;
    if (secp != NVME_SPDM_SECP || n->spdm_socket < 0) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // Checked first, so that the message fits the buffer on the stack and tl + 7 cannot overflow.
    // The largest payload is 4608 - 7 = 4601 bytes.
    if (tl > NVME_SPDM_MAX_MSG - 7) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // The limit is the page size shifted by mdts: 4096 << 7 is 512 KiB. The header is counted
    // along with the payload.
    if (n->params.mdts && ((uint64_t)n->page_size << n->params.mdts) < tl + 7) {
        yavo_log_mask(0, "pci_nvme_err_mdts len %u\n", tl + 7);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    uint8_t msg[NVME_SPDM_MAX_MSG];
    // Header layout: protocol at byte 0, its specific field at bytes 1 and 2, the length at bytes
    // 3 to 6, the payload from byte 7.
    msg[0] = NVME_SPDM_SECP;
    memcpy(&msg[1], &spsp, 2);
    memcpy(&msg[3], &tl, 4);
    if (tl && nvme_h2c(n, msg + 7, tl, req)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (!spdm_socket_send(n->spdm_socket, NVME_SPDM_STORAGE_SEND, NVME_SPDM_SOCKET_NVME, msg, tl + 7)) {
        nvme_spdm_drop(&n->spdm_socket, "send failed");
        return NVME_DATA_TRAS_ERROR | NVME_DNR;
    }
    uint8_t st[2];
    // A short or missing status leaves the position in the stream unknown, so the connection
    // cannot be used again.
    if (spdm_socket_receive(n->spdm_socket, NVME_SPDM_SOCKET_NVME, st, 2) != 2) {
        nvme_spdm_drop(&n->spdm_socket, "gave no status");
        return NVME_DATA_TRAS_ERROR | NVME_DNR;
    }
    return nvme_spdm_status(st);
}

static uint16_t nvme_security_receive(NvmeCtrl *n, NvmeRequest *req)
{
    uint8_t secp = (uint8_t)(req->cmd.cdw10 >> 24);
    uint16_t spsp = (uint16_t)(req->cmd.cdw10 >> 8);
    uint32_t al = req->cmd.cdw11;
    // Protocol 0 is the query for supported protocols and is answered here without the responder.
    // The ten bytes are an eight-byte head, whose last two bytes give the list length of 2 with
    // the high byte first at byte 6, and two list entries.
    if (secp == 0 && spsp == 0) {
        if (al < 10) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        uint8_t resp[10] = {0, 0, 0, 0, 0, 0, 0x00, 0x02, 0x00,
                            (uint8_t)(n->spdm_socket >= 0 ? NVME_SPDM_SECP : 0x00)};
        return nvme_c2h(n, resp, sizeof(resp), req);
    }
    if (secp != NVME_SPDM_SECP || n->spdm_socket < 0 || !al) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    uint8_t hdr[7];
    uint16_t spsp0 = (uint16_t)((req->cmd.cdw10 >> 8) & 0xFF);
    hdr[0] = NVME_SPDM_SECP;
    memcpy(&hdr[1], &spsp0, 2);
    memcpy(&hdr[3], &al, 4);
    if (!spdm_socket_send(n->spdm_socket, NVME_SPDM_STORAGE_RECV, NVME_SPDM_SOCKET_NVME, hdr, sizeof(hdr))) {
        nvme_spdm_drop(&n->spdm_socket, "send failed");
        return NVME_DATA_TRAS_ERROR | NVME_DNR;
    }
    uint8_t st[2];
    if (spdm_socket_receive(n->spdm_socket, NVME_SPDM_SOCKET_NVME, st, 2) != 2) {
        nvme_spdm_drop(&n->spdm_socket, "gave no status");
        return NVME_DATA_TRAS_ERROR | NVME_DNR;
    }
    uint16_t status = nvme_spdm_status(st);
    // The responder has refused the request and sends no data after the status, so the connection
    // stays in step and remains open.
    if (status) {
        return status;
    }
    // The guest's allocation length is not an allocation: no SPDM
    // message is longer than the bound.
    uint8_t msg[NVME_SPDM_MAX_MSG];
    uint32_t got = spdm_socket_receive(n->spdm_socket, NVME_SPDM_SOCKET_NVME, msg,
                                       MIN(al, NVME_SPDM_MAX_MSG));
    // After a good status there must be data, so an empty answer counts as a broken exchange.
    if (!got) {
        nvme_spdm_drop(&n->spdm_socket, "sent no data");
        return NVME_DATA_TRAS_ERROR | NVME_DNR;
    }
    return nvme_c2h(n, msg, got, req);
}

static void nvme_ns_changed(NvmeCtrl *c, uint32_t nsid);

// Namespace Attachment: attaches the namespace to, or detaches it from,
// each controller of the host's list in turn; the first refusal ends the
// command and the controllers before it keep their change.
static uint16_t nvme_ns_attachment(NvmeCtrl *n, NvmeRequest *req)
{
    uint32_t nsid = req->cmd.nsid;
    uint8_t sel = req->cmd.cdw10 & 0xF;
    yavo_log_mask(0, "pci_nvme_ns_attachment cid %u sel %u\n", req->cmd.cid, sel);
    if (!nsid || (nsid > NVME_MAX_NAMESPACES && nsid != 0xFFFFFFFF)) {
        return NVME_INVALID_NSID | NVME_DNR;
    }
    NvmeSubsys *subsys = n->subsys;
    // The broadcast number passes the range check above but names no single namespace, so it ends
    // up in the invalid field answer.
    NvmeNamespace *ns = subsys && nsid != 0xFFFFFFFF ? subsys->namespaces[nsid] : nullptr;
    if (!ns) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    uint8_t list[4096];
    if (nvme_h2c(n, list, sizeof(list), req)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // The list is an array of 16-bit numbers with the count in front: 2048 values less the count
    // leave 2047. A larger count is cut to that, so the loop stays inside the buffer.
    uint32_t count = MIN((uint32_t)(list[0] | list[1] << 8), 2047u);
    if (!count) {
        return NVME_NS_CTRL_LIST_INVALID | NVME_DNR;
    }
    for (uint32_t i = 1; i <= count; i++) {
        // Entry i lies at byte 2 * i, since the count takes the place of entry 0. The low byte
        // comes first.
        uint16_t cntlid = (uint16_t)(list[2 * i] | list[2 * i + 1] << 8);
        NvmeCtrl *c = cntlid < NVME_MAX_CONTROLLERS ? nvme_subsys_ctrl(subsys, cntlid) : nullptr;
        if (!c) {
            return NVME_NS_CTRL_LIST_INVALID | NVME_DNR;
        }
        switch (sel) {
        case 0:
            if (c->namespaces[nsid] == ns) {
                return NVME_NS_ALREADY_ATTACHED | NVME_DNR;
            }
            // A namespace that is not shared can be attached to one controller at a time. The
            // count covers all controllers of the subsystem.
            if (ns->attached && !ns->params.shared) {
                return NVME_NS_PRIVATE | NVME_DNR;
            }
            // A zoned namespace needs a controller that was enabled with CC.CSS 6, the same rule
            // as in nvme_attach_namespaces.
            if (ns->csi == 2 && ((nvme_cc(c) >> 4) & 7) != 6) {
                return NVME_NS_NOT_SUPPORTED | NVME_DNR;
            }
            nvme_attach_ns(c, ns);
            nvme_update_dmrsl(c);
            break;
        case 1: {
            if (c->namespaces[nsid] != ns) {
                return NVME_NS_NOT_ATTACHED | NVME_DNR;
            }
            assert(ns->attached > 0);
            // Outstanding I/O is finished before the pointer is cleared, so no running command
            // loses its namespace.
            nvme_ns_drain(ns);
            c->namespaces[nsid] = nullptr;
            ns->attached--;
            uint32_t old = c->dmrsl;
            nvme_update_dmrsl(c);
            // A detach may not loosen the copy limit a host has already read. If the remaining
            // namespaces would allow more, or none remain and the result is 0, the old value is
            // kept until the limit is worked out anew.
            if (old && (!c->dmrsl || c->dmrsl > old)) {
                c->dmrsl = old;
            }
            break;
        }
        default:
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        // Reports the change to the controller concerned, which need not be the one that received
        // the command.
        nvme_ns_changed(c, nsid);
    }
    return NVME_SUCCESS;
}

static void nvme_function_reset(NvmeCtrl *n);

static NvmeSecCtrlEntry *nvme_find_sctrl(NvmeCtrl *n, uint16_t scid)
{
    // Searches by controller number. A null result is turned into an "invalid controller" status
    // by the callers.
    for (uint32_t i = 0; i < n->sec_ctrl_count; i++) {
        if (n->sec_ctrl_list[i].scid == scid) {
            return &n->sec_ctrl_list[i];
        }
    }
    return nullptr;
}

// Brings secondary controller SCID online or offline.
static uint16_t nvme_virt_set_state(NvmeCtrl *n, uint16_t scid, bool online)
{
    NvmeSecCtrlEntry *sc = nvme_find_sctrl(n, scid);
    if (!sc) {
        return 0x411F | NVME_DNR;
    }
    NvmeCtrl *vf = nullptr;
    // The entry counts virtual functions from one, the lookup from zero. The function may not
    // exist at the moment, for example when fewer are enabled, and then vf stays null.
    if (!pci_is_vf(&n->parent_obj) && sc->vfn) {
        PCIDevice *d = pcie_sriov_get_vf_at_index(&n->parent_obj, sc->vfn - 1);
        vf = d ? NVME_CTRL(d) : nullptr;
    }
    if (online) {
        // Going online takes at least one interrupt and two queues, one for the admin pair and one
        // for I/O, plus a virtual function that exists.
        if (!sc->nvi || sc->nvq < 2 || !vf) {
            return 0x4120 | NVME_DNR;
        }
        if (!sc->scs) {
            // The state is set before the reset because nvme_ctrl_reset_kind reads it: an online
            // function gets a clear CSTS and takes over its assigned queue and vector counts.
            sc->scs = 1;
            nvme_function_reset(vf);
        }
        return NVME_SUCCESS;
    }
    // Going offline gives the resources back to the flexible pool. The entry's counts are zeroed
    // as well, so a second offline request subtracts nothing.
    n->pri_ctrl_cap.virfa -= sc->nvi;
    sc->nvi = 0;
    n->pri_ctrl_cap.vqrfa -= sc->nvq;
    sc->nvq = 0;
    if (sc->scs) {
        // Here too the state changes first, so that the reset leaves the function's CSTS showing a
        // fatal error. A controller already offline is not reset again.
        sc->scs = 0;
        if (vf) {
            nvme_function_reset(vf);
        }
    }
    return NVME_SUCCESS;
}

static uint16_t nvme_virt_mngmt(NvmeCtrl *n, NvmeRequest *req)
{
    uint32_t dw10 = req->cmd.cdw10;
    uint8_t act = dw10 & 0xF, rt = (dw10 >> 8) & 7;
    uint16_t cntlid = (uint16_t)(dw10 >> 16);
    uint16_t nr = (uint16_t)req->cmd.cdw11;
    NvmePriCtrlCap *cap = &n->pri_ctrl_cap;
    yavo_log_mask(0, "pci_nvme_virt_mngmt cid %u act %u rt %s cntlid %u nr %u\n", req->cmd.cid, act,
                  rt == 0 ? "VQ" : "VI", cntlid, nr);
    if (rt > 1) {
        return 0x4122 | NVME_DNR;
    }
    bool vq = rt == 0;
    switch (act) {
    case 1: {
        // The first action changes the primary controller's own share, so it has to name this
        // controller.
        if (cntlid != n->cntlid) {
            return 0x411F | NVME_DNR;
        }
        uint32_t frt = vq ? cap->vqfrt : cap->vifrt, rfa = vq ? cap->vqrfa : cap->virfa;
        if (nr > frt) {
            return 0x4121 | NVME_DNR;
        }
        // What the secondary controllers hold cannot be taken: with a pool of 8 and 6 handed out,
        // the primary can ask for 2 at most.
        if (frt - rfa < nr) {
            return 0x4122 | NVME_DNR;
        }
        (vq ? n->pending_vq : n->pending_vi) = nr;
        // Only noted as pending. The new share takes effect at the next function reset, when
        // nvme_ctrl_reset_kind copies it to the capabilities.
        req->cqe.result = nr;
        return NVME_SUCCESS;
    }
    case 7:
        return nvme_virt_set_state(n, cntlid, false);
    case 8: {
        NvmeSecCtrlEntry *sc = nvme_find_sctrl(n, cntlid);
        if (!sc) {
            return 0x411F | NVME_DNR;
        }
        // Resources of a secondary controller can change only while it is offline, since it takes
        // them over in the reset on going online.
        if (sc->scs) {
            return 0x4120 | NVME_DNR;
        }
        uint16_t frsm = vq ? cap->vqfrsm : cap->vifrsm;
        uint32_t frt = vq ? cap->vqfrt : cap->vifrt;
        uint32_t rfap = vq ? cap->vqrfap : cap->virfap;
        uint32_t *rfa = vq ? &cap->vqrfa : &cap->virfa;
        uint16_t *cur = vq ? &sc->nvq : &sc->nvi;
        if (nr > frsm) {
            return 0x4121 | NVME_DNR;
        }
        // Room left in the flexible pool for the growth of this entry.
        int64_t room = (int64_t)frt - rfap - *rfa;
        // Only the growth counts, in signed numbers so that a shrink passes. With a pool of 8, 2
        // held by the primary and 4 handed out, room is 2: an entry going from 1 to 3 just fits,
        // and the handed-out total becomes 6.
        if (room < (int64_t)nr - *cur) {
            return 0x4122 | NVME_DNR;
        }
        *rfa = (uint32_t)((int64_t)*rfa + nr - *cur);
        *cur = nr;
        req->cqe.result = nr;
        return NVME_SUCCESS;
    }
    case 9:
        return nvme_virt_set_state(n, cntlid, true);
    default:
        return 0x4002 | NVME_DNR;
    }
}

static uint16_t nvme_admin_cmd(NvmeCtrl *n, NvmeRequest *req)
{
    uint8_t opc = req->cmd.opcode;
    yavo_log_mask(0, "pci_nvme_admin_cmd cid %u sqid %u opc 0x%x %s\n", req->cmd.cid,
                  req->sq->sqid, opc, nvme_adm_opc_str(opc));
    // The effects table decides what is supported, so commands that depend on a property, such as
    // 0x7C and 0x1C, are refused here when nvme_init_ctrl did not mark them, although the switch
    // below knows them.
    if (!(n->effects_admin[opc] & 1)) {
        yavo_log_mask(LOG_GUEST_ERROR, "pci_nvme_err_invalid_admin_opc opc 0x%x\n", opc);
        return NVME_INVALID_OPCODE | NVME_DNR;
    }
    // Admin commands have to describe their data with PRPs; another transfer type is refused.
    if (NVME_CMD_FLAGS_PSDT(req->cmd.flags) != 0) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (NVME_CMD_FLAGS_FUSE(req->cmd.flags)) {
        return NVME_INVALID_FIELD;
    }
    switch (opc) {
    case 0x00: return nvme_del_sq(n, req);
    case 0x01: return nvme_create_sq(n, req);
    case 0x02: return nvme_get_log(n, req);
    case 0x04: return nvme_del_cq(n, req);
    case 0x05: return nvme_create_cq(n, req);
    case 0x06: return nvme_identify(n, req);
    case 0x08: return nvme_abort(n, req);
    case 0x09: return nvme_set_feature(n, req);
    case 0x0A: return nvme_get_feature(n, req);
    case 0x0C: return nvme_aer(n, req);
    case 0x15: return nvme_ns_attachment(n, req);
    case 0x19: return NVME_INVALID_FIELD | NVME_DNR;
    case 0x1A: return nvme_directive_receive(n, req);
    case 0x1C: return nvme_virt_mngmt(n, req);
    case 0x7C: return nvme_dbbuf_config(n, req);
    case 0x80: return nvme_format(n, req);
    case 0x81: return nvme_security_send(n, req);
    case 0x82: return nvme_security_receive(n, req);
    default: return NVME_INVALID_OPCODE | NVME_DNR;
    }
}

// ---------------------------------------------------------------------------
// Submission processing

static NvmeAtomicLimits *nvme_atomic_limits(NvmeCtrl *n, uint32_t nsid)
{
    // Limits of the namespace go before those of the controller. Null means that no atomicity
    // applies and the conflict search can be skipped.
    NvmeNamespace *ns = nvme_ns(n, nsid);
    if (ns && ns->atomic.atomic_writes) {
        return &ns->atomic;
    }
    if (n->atomic.atomic_writes) {
        return &n->atomic;
    }
    return nullptr;
}

// Whether fetching CMD now would break the atomicity of an in-flight
// write (or of CMD itself).
static bool nvme_atomic_conflict(NvmeCtrl *n, NvmeCmd *cmd, NvmeAtomicLimits *lim, bool *atomic)
{
    uint64_t slba = (uint64_t)cmd->cdw11 << 32 | cmd->cdw10;
    // The block count starts from zero, so slba + nlb is the last block touched, not the one after
    // it.
    uint32_t nlb = cmd->cdw12 & 0xFFFF;
    bool at;
    // A read is not atomic itself, but it still has to wait for an overlapping atomic write, or it
    // could see half of it.
    if (cmd->opcode == 0x02) {
        at = false;
    } else if (cmd->opcode == 0x01) {
        // A write is atomic up to the size limit. With a limit of 8 blocks a count field of 7
        // qualifies and 8 does not.
        at = nlb + 1 <= lim->atomic_max_write_size;
        if (lim->atomic_boundary) {
            // Blocks ahead of the first boundary get no guarantee.
            if (slba < lim->atomic_nabo) {
                at = false;
            } else {
                // Rounds down to the boundary, which works only for a power of two. With a
                // boundary of 8 and no offset, a write of four blocks from 6 covers 6 to 9: the
                // ends round to 0 and 8, so it crosses.
                uint64_t imask = ~(lim->atomic_boundary - 1);
                uint64_t s = slba - lim->atomic_nabo;
                if ((s & imask) != ((s + nlb) & imask)) {
                    // A write that crosses a boundary may still be atomic under the
                    // controller-wide limit.
                    at = n->atomic.atomic_max_write_size &&
                         n->atomic.atomic_max_write_size >= nlb + 1;
                }
            }
        }
    } else {
        at = true;
    }
    *atomic = at;
    // Commands of all I/O queues are searched, as the guarantee holds across queues. The admin
    // queue at index 0 carries no reads or writes.
    for (uint32_t i = 1; i < n->nr_queue_slots; i++) {
        NvmeSQueue *sq = n->sq[i];
        if (!sq) {
            continue;
        }
        for (NvmeRequest *r = sq->out_req_list.head; r; r = r->next) {
            if ((r->cmd.opcode != 0x01 && r->cmd.opcode != 0x02) || !r->ns ||
                r->cmd.nsid != cmd->nsid) {
                continue;
            }
            // Two commands that are both not atomic may overlap freely; a conflict needs at least
            // one atomic side.
            if (!at && !r->atomic_write) {
                continue;
            }
            uint64_t rs = (uint64_t)r->cmd.cdw11 << 32 | r->cmd.cdw10;
            uint64_t re = rs + (r->cmd.cdw12 & 0xFFFF);
            // Both ranges include their last block. Blocks 6 to 9 and 9 to 12 share block 9 and
            // conflict; 6 to 9 and 10 to 12 do not.
            if (slba <= re && rs <= slba + nlb) {
                return true;
            }
        }
    }
    return false;
}

static void nvme_process_sq(void *opaque)
{
    NvmeSQueue *sq = (NvmeSQueue *)opaque;
    NvmeCtrl *n = sq->ctrl;
    NvmeCQueue *cq = n->cq[sq->cqid];

    // Without its completion queue the submission queue has nowhere to report to, so nothing is
    // fetched.
    if (!cq) {
        return;
    }
    if (n->dbbuf_enabled) {
        nvme_update_sq_tail(sq);
    }
    // Stops when the queue is empty or the request pool is used up. In the second case
    // nvme_post_cqes schedules this function again when a request comes back.
    while (sq->head != sq->tail && sq->req_list.head) {
        NvmeCmd cmd;
        // Commands are 64 bytes each, hence the shift by 6: slot 3 lies 192 bytes into the queue.
        uint64_t addr = sq->dma_addr + ((uint64_t)sq->head << 6);
        if (nvme_addr_read(n, addr, &cmd, sizeof(cmd))) {
            yavo_log_mask(LOG_GUEST_ERROR, "pci_nvme_err_addr_read addr 0x%llx\n",
                          (unsigned long long)addr);
            // A queue that cannot be read leaves no command identifier to complete, so the failure
            // shows as a fatal controller status. The head stays where it is.
            nvme_set_cfs(n);
            break;
        }
        bool atomic = false;
        NvmeAtomicLimits *lim = sq->sqid ? nvme_atomic_limits(n, cmd.nsid) : nullptr;
        if (lim && nvme_atomic_conflict(n, &cmd, lim, &atomic)) {
            // The command has not been taken: the head is unchanged, so it is read again on the
            // next run, after the conflicting I/O has had time to finish. Later commands of this
            // queue wait behind it.
            yavo_bh_schedule(sq->bh);
            return;
        }
        sq->head = (sq->head + 1) % sq->size;
        NvmeRequest *req = sq->req_list.head;
        nvme_req_list_remove(&sq->req_list, req);
        nvme_req_list_append(&sq->out_req_list, req);
        // Requests are used over and over, so fields left from the previous command have to be
        // cleared. A stale aiocb, for one, would be taken by the cancel and abort code for a
        // running operation.
        req->ns = nullptr;
        req->aiocb = nullptr;
        req->opaque = nullptr;
        req->status = 0;
        memset(&req->cqe, 0, sizeof(req->cqe));
        req->cqe.cid = cmd.cid;
        // The command is kept as a copy, so that the guest changing its queue memory cannot alter
        // it while it runs.
        req->cmd = cmd;
        if (lim) {
            req->atomic_write = atomic;
        }
        uint16_t status = sq->sqid ? nvme_io_cmd(n, req) : nvme_admin_cmd(n, req);
        // With NVME_NO_COMPLETE the command finishes later, by a callback or an event, and stays
        // on the in-flight list until then.
        if (status != NVME_NO_COMPLETE) {
            req->status = status;
            nvme_enqueue_req_completion(cq, req);
        }
        if (n->dbbuf_enabled) {
            // Publish first, then read the tail again. A guest that adds a command after this read
            // sees the new index and rings; one that added it before is picked up by the loop.
            nvme_update_sq_eventidx(sq);
            nvme_update_sq_tail(sq);
        }
        // The command may have ended the queue (a reset from a completion
        // callback does not run here, but deleting the queue does not
        // either): the queue is still ours.
    }
}

// ---------------------------------------------------------------------------
// Controller enable, reset and registers

void nvme_attach_ns(NvmeCtrl *n, NvmeNamespace *ns)
{
    uint32_t nsid = ns->params.nsid;
    // Number 0 is not a valid namespace, and the array is used up to and including the maximum.
    assert(nsid && nsid <= NVME_MAX_NAMESPACES);
    n->namespaces[nsid] = ns;
    // Counts the controllers that hold the namespace. Each path that clears the pointer has to
    // lower it again, because private namespaces are refused while it is not zero.
    ns->attached++;
}

void nvme_update_dmrsl(NvmeCtrl *n)
{
    uint32_t v = 0;
    for (int i = 1; i <= NVME_MAX_NAMESPACES; i++) {
        NvmeNamespace *ns = n->namespaces[i];
        if (!ns) {
            continue;
        }
        // The limit is kept in bytes and reported in blocks, so a larger block size gives a
        // smaller number. The smallest one over the attached namespaces wins, as it must hold for
        // all of them.
        uint32_t d = NVME_DMRSL_MAX >> ns->lbaf.ds;
        // 0 in v means that nothing has been found yet, so a shifted limit that comes out as 0 is
        // skipped. With no namespaces the result is 0.
        if (d && (!v || d < v)) {
            v = d;
        }
    }
    n->dmrsl = v;
}

static void nvme_ctrl_reset_kind(NvmeCtrl *n, bool function);
// The reset through CC.EN. It does not apply a changed share of SR-IOV resources; that is left to
// a function reset.
static void nvme_ctrl_reset(NvmeCtrl *n) { nvme_ctrl_reset_kind(n, false); }

static void nvme_ctrl_reset_kind(NvmeCtrl *n, bool function)
{
    // Namespace I/O is drained first, then what is still in flight is cancelled, so that no
    // callback is left that could touch a request after its pool is freed.
    for (int i = 1; i <= NVME_MAX_NAMESPACES; i++) {
        if (n->namespaces[i]) {
            nvme_ns_drain(n->namespaces[i]);
        }
    }
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        if (n->sq[i]) {
            nvme_sq_cancel_inflight(n->sq[i]);
        }
    }
    // Submission queues go before completion queues, the reverse of creation.
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        if (n->sq[i]) {
            nvme_free_sq(n->sq[i], n);
        }
    }
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        if (n->cq[i]) {
            nvme_free_cq(n->cq[i], n);
        }
    }
    n->aer_queued = 0;
    n->aer_mask = 0;
    // The parked requests need no completion: cancelling put them back on the free list, and the
    // pool went with the admin queue. Setting the count to 0 forgets the pointers.
    n->outstanding_aers = 0;
    n->qs_created = false;
    n->dn = n->params.atomic_dn;
    for (int i = 1; i <= NVME_MAX_NAMESPACES; i++) {
        NvmeNamespace *ns = n->namespaces[i];
        if (ns) {
            // Keeps the count in step with nvme_attach_ns, so that another controller may take a
            // private namespace afterwards.
            ns->attached--;
            n->namespaces[i] = nullptr;
        }
    }
    n->irq_status = 0;
    n->cq_pending = 0;
    nvme_irq_check(n);
    // nvme_irq_check does nothing when MSI-X is on, so the pin is lowered directly as well.
    pci_set_irq(&n->parent_obj, 0);
    if (n->params.sriov_max_vfs) {
        bool vf = pci_is_vf(&n->parent_obj);
        if (!vf) {
            // A reset of the primary takes its secondary controllers offline, which returns their
            // queues and vectors to the pool before the pending share is applied below.
            for (uint32_t i = 0; i < n->sec_ctrl_count; i++) {
                nvme_virt_set_state(n, n->sec_ctrl_list[i].scid, false);
            }
        }
        if (function) {
            NvmePriCtrlCap *cap = &n->pri_ctrl_cap;
            NvmeSecCtrlEntry *sc = vf ? nvme_sctrl(n) : nullptr;
            if (vf && sc) {
                // A virtual function takes over what the primary assigned to it. One queue
                // resource is the admin pair: nvq 2 leaves one I/O pair.
                cap->vqprt = sc->nvq;
                cap->viprt = sc->nvi;
                n->conf_ioqpairs = sc->nvq ? sc->nvq - 1u : 0u;
                n->conf_msix_qsize = sc->nvi ? sc->nvi : 1u;
            } else if (!vf) {
                // The share requested through virtualization management comes into force. With 5
                // private and 4 flexible queues the controller has 5 + 4 - 1 = 8 I/O pairs.
                cap->vqrfap = n->pending_vq;
                cap->virfap = n->pending_vi;
                n->conf_ioqpairs = cap->vqprt + cap->vqrfap - 1u;
                n->conf_msix_qsize = cap->viprt + cap->virfap;
            }
        }
    }
    // An offline virtual function comes out of the reset showing the fatal status instead of a
    // clean one.
    nvme_st32(n->bar + NVME_REG_CSTS, nvme_vf_offline(n) ? 0x2 : 0);
    nvme_st32(n->bar + NVME_REG_INTMS, 0);
    nvme_st32(n->bar + NVME_REG_INTMC, 0);
    nvme_st32(n->bar + NVME_REG_CC, 0);
    // The shadow doorbells end with the reset. Queues built afterwards use the registers until the
    // host configures the buffers again.
    n->dbbuf_enabled = false;
    n->dbbuf_dbs = n->dbbuf_eis = 0;
}

// Attaches the subsystem's namespaces this controller may see, as at
// enable.
static void nvme_attach_namespaces(NvmeCtrl *n)
{
    uint32_t css = (nvme_cc(n) >> 4) & 7;
    for (uint32_t i = 1; i <= NVME_MAX_NAMESPACES; i++) {
        NvmeNamespace *ns = n->subsys ? n->subsys->namespaces[i] : nullptr;
        // A namespace already attached is skipped, so calling this twice does not raise the
        // attached count twice.
        if (!ns || n->namespaces[i]) {
            continue;
        }
        // A private namespace with an owner goes to that owner and to no other controller.
        if (!ns->params.shared && ns->owner_ctrl && ns->owner_ctrl != n) {
            continue;
        }
        if (ns->csi == 2 && css != 6) {
            continue;
        }
        if (ns->params.detached) {
            continue;
        }
        // A private namespace without an owner goes to the controller that is enabled first.
        if (ns->attached && !ns->params.shared) {
            continue;
        }
        nvme_attach_ns(n, ns);
    }
}

// Checks what the host put into the registers and, if it holds, builds the admin queues and
// attaches namespaces. A false result makes the caller report a fatal status. Nothing is changed
// before the last check has passed.
static bool nvme_start_ctrl(NvmeCtrl *n)
{
    uint64_t cap = nvme_cap(n);
    uint32_t cc = nvme_cc(n);
    uint32_t aqa = nvme_ld32(n->bar + NVME_REG_AQA);
    uint64_t asq = nvme_ld64(n->bar + NVME_REG_ASQ);
    uint64_t acq = nvme_ld64(n->bar + NVME_REG_ACQ);
    uint32_t mps = (cc >> 7) & 0xF;
    // The page size field counts from 4 KiB: 0 is 4096 bytes and 4 is 64 KiB.
    uint32_t page_bits = mps + 12;
    uint32_t page_size = 1u << page_bits;
    uint32_t css = (cc >> 4) & 7;
    (void)css;

    // Admin queues left over mean that the controller has not been reset since it last ran.
    if (n->cq[0] || n->sq[0]) {
        return false;
    }
    if (nvme_vf_offline(n)) {
        NvmeSecCtrlEntry *sc = nvme_sctrl(n);
        yavo_log_mask(LOG_GUEST_ERROR, "pci_nvme_err_startfail_virt_state nvi %u nvq %u\n", sc ? sc->nvi : 0,
                      sc ? sc->nvq : 0);
        return false;
    }
    if (asq & (page_size - 1)) {
        return false;
    }
    if (acq & (page_size - 1)) {
        return false;
    }
    // The supported command sets are a bit map from bit 37 of CAP, tested with the selected value
    // as the bit number. The value set in nvme_init_ctrl has bits 0 and 6, so CSS 0 and 6 pass.
    if (!((cap >> 37) & 0xFF & (1u << css))) {
        return false;
    }
    if (mps < ((cap >> 48) & 0xF)) {
        return false;
    }
    if (mps > ((cap >> 52) & 0xF)) {
        return false;
    }
    // Both admin queue sizes count from zero and 0 is refused, so a queue has at least two
    // entries.
    if (!(aqa & 0xFFF) || !((aqa >> 16) & 0xFFF)) {
        return false;
    }
    n->page_bits = (uint16_t)page_bits;
    n->page_size = page_size;
    // A PRP entry is eight bytes, so a page of 4096 bytes lists 512 of them.
    n->max_prp_ents = (uint16_t)(page_size / 8);
    // The completion queue comes first, because nvme_init_sq looks it up. Its size is in the upper
    // half of AQA, that of the submission queue in the lower.
    nvme_init_cq(&n->admin_cq, n, acq, 0, 0, ((aqa >> 16) & 0xFFF) + 1, 1);
    nvme_init_sq(&n->admin_sq, n, asq, 0, 0, (aqa & 0xFFF) + 1);
    n->host_timestamp = 0;
    n->timestamp_set_ms = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);

    nvme_attach_namespaces(n);
    // Needs the namespaces in place, since the limit is the smallest over those attached.
    nvme_update_dmrsl(n);
    return true;
}

// The persistent memory region: what the guest wrote reaches the
// backend's storage.
static void nvme_pmr_sync(NvmeCtrl *n)
{
    if (n->pmrdev) {
        MemoryRegion *mr = host_memory_backend_get_memory(n->pmrdev);
        memory_region_msync(mr, 0, memory_region_size(mr));
    }
}

// PMRCTL.EN shows the region in BAR 4; PMRMSCL.CMSE lets commands reach it
// at the controller base address (a window that would wrap sets
// PMRSTS.CBAI instead).
static void nvme_pmr_write(NvmeCtrl *n, hwaddr offset, uint32_t v)
{
    MemoryRegion *mr = host_memory_backend_get_memory(n->pmrdev);
    uint32_t sts = nvme_ld32(n->bar + NVME_REG_PMRSTS);
    // The value is stored before the switch, which also covers PMRMSCU: it has no action of its
    // own and is picked up when PMRMSCL is written.
    nvme_st32(n->bar + offset, v);
    switch (offset) {
    case NVME_REG_PMRCTL:
        if (v & 1) {
            memory_region_set_enabled(mr, true);
            sts = 0;
        } else {
            memory_region_set_enabled(mr, false);
            n->pmr_enabled = false;
            // Bit 8 of the status tells the host that the region is not ready. Turning the region
            // off also ends access through the controller base address.
            sts |= 0x100;
        }
        break;
    case NVME_REG_PMRMSCL:
        n->pmr_enabled = false;
        if (v & 2) {
            // The base is put together from both halves without the low 12 bits, so the host has
            // to write the upper half first.
            uint64_t base = (uint64_t)nvme_ld32(n->bar + NVME_REG_PMRMSCU) << 32 | (v & ~0xFFFu);
            uint64_t size = memory_region_size(mr);
            // With a base of 0xFFFFFFFFFFFFF000 and a region of 64 KiB the sum wraps to a small
            // number, which this comparison catches. The window then stays off.
            if (base + size < base) {
                sts |= 0x1000;
            } else {
                n->pmr_base = base;
                n->pmr_enabled = true;
            }
        }
        break;
    default:
        break;
    }
    nvme_st32(n->bar + NVME_REG_PMRSTS, sts);
}

static uint64_t nvme_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    NvmeCtrl *n = (NvmeCtrl *)opaque;
    // The status register stays readable on an offline function, so the host can see why the other
    // registers read as 0.
    if (nvme_vf_offline(n) && addr != NVME_REG_CSTS) {
        yavo_log_mask(LOG_GUEST_ERROR, "pci_nvme_err_ignored_mmio_vf_offline addr 0x%llx\n",
                      (unsigned long long)addr);
        return 0;
    }
    if (addr & 3) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiord_misaligned32, "MMIO read not 32-bit aligned, offset=0x%llx",
                       (unsigned long long)addr);
    } else if (size < 4) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiord_toosmall, "MMIO read smaller than 32-bits, offset=0x%llx",
                       (unsigned long long)addr);
    }
    // Doorbells lie beyond the register copy and cannot be read; the check also keeps the copy
    // below inside the array.
    if (addr + size > sizeof(n->bar)) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiord_invalid_ofs,
                       "MMIO read beyond last register, offset=0x%llx, returning 0",
                       (unsigned long long)addr);
        return 0;
    }
    // PMRWBM bit 1: reading PMRSTS is the write barrier of the region.
    if (addr == NVME_REG_PMRSTS && (nvme_ld32(n->bar + NVME_REG_PMRCAP) & (0x2u << 10))) {
        nvme_pmr_sync(n);
    }
    uint64_t v = 0;
    // Copies the bytes as they are stored, so an eight-byte read returns a 64-bit register or two
    // neighbouring 32-bit ones in a single access.
    memcpy(&v, n->bar + addr, size);
    return v;
}

// CMBMSC: CRE publishes the buffer's location and size, CMSE enables it
// at the controller base address (a base whose window would wrap is
// refused with CMBSTS.CBAI).
static void nvme_cmbmsc_write(NvmeCtrl *n, uint32_t v)
{
    nvme_st32(n->bar + NVME_REG_CMBMSC, v);
    // Access through the base address is switched off first and returns only if this write asks
    // for it with a base that fits.
    n->cmb_enabled = false;
    if (v & 1) {
        nvme_st32(n->bar + NVME_REG_CMBLOC, nvme_ld32(n->bar + NVME_REG_CMBLOC) | 0x62);
        nvme_st32(n->bar + NVME_REG_CMBSZ,
                  nvme_ld32(n->bar + NVME_REG_CMBSZ) | (n->params.cmb_size_mb << 12) | 0x21D);
        if (v & 2) {
            // The base uses all 64 bits of the register: the upper half comes from an earlier
            // write to CMBMSC + 4, the lower was stored just above. The low 12 bits are flags and
            // are masked out.
            uint64_t base = nvme_ld64(n->bar + NVME_REG_CMBMSC) & ~0xFFFull;
            uint64_t size = (uint64_t)n->params.cmb_size_mb << 20;
            if (base + size < base) {
                nvme_st32(n->bar + NVME_REG_CMBSTS, nvme_ld32(n->bar + NVME_REG_CMBSTS) | 1);
            } else {
                n->cmb_base = base;
                n->cmb_enabled = true;
            }
        }
    } else {
        // Without the CRE bit the location and size read as 0, as if the controller had no buffer.
        nvme_st32(n->bar + NVME_REG_CMBLOC, 0);
        nvme_st32(n->bar + NVME_REG_CMBSZ, 0);
    }
}

static uint64_t nvme_cmb_read(void *opaque, hwaddr addr, unsigned size)
{
    NvmeCtrl *n = (NvmeCtrl *)opaque;
    uint64_t v = 0;
    // There is no range check here: the region is registered with the same size as cmb_buf, so
    // offsets beyond the buffer do not arrive.
    memcpy(&v, n->cmb_buf + addr, size);
    return v;
}

static void nvme_cmb_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    NvmeCtrl *n = (NvmeCtrl *)opaque;
    memcpy(n->cmb_buf + addr, &data, size);
}

static const MemoryRegionAccessOps nvme_cmb_ops = {
    .read = nvme_cmb_read,
    .write = nvme_cmb_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 8, false, nullptr},
    .impl = {1, 8, false},
};

// Carries out a write to the registers below the doorbells. Misaligned and short writes are logged
// and still go on to the switch, where an offset that is no register ends in the default case.
static void nvme_write_bar(NvmeCtrl *n, hwaddr offset, uint64_t data, unsigned size)
{
    uint32_t v = (uint32_t)data;
    if (offset & 3) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_misaligned32, "MMIO write not 32-bit aligned, offset=0x%llx",
                       (unsigned long long)offset);
    }
    if (size < 4) {
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_toosmall,
                       "MMIO write smaller than 32-bits, offset=0x%llx, size=%u",
                       (unsigned long long)offset, size);
    }
    switch (offset) {
    case NVME_REG_INTMS: {
        if (nvme_msix_on(n)) {
            NVME_GUEST_ERR(pci_nvme_ub_mmiowr_intmask_with_msix,
                           "undefined access to interrupt mask set when MSI-X is enabled");
        }
        // Writing 1 bits adds them to the mask. Both registers get the result, so either one reads
        // back as the current mask: mask 0x1 and a write of 0x4 give 0x5.
        uint32_t ms = nvme_ld32(n->bar + NVME_REG_INTMS) | v;
        nvme_st32(n->bar + NVME_REG_INTMS, ms);
        nvme_st32(n->bar + NVME_REG_INTMC, ms);
        nvme_irq_check(n);
        break;
    }
    case NVME_REG_INTMC: {
        if (nvme_msix_on(n)) {
            NVME_GUEST_ERR(pci_nvme_ub_mmiowr_intmask_with_msix,
                           "undefined access to interrupt mask clr when MSI-X is enabled");
        }
        // Writing 1 bits removes them from the mask. The pin is worked out again, since an
        // interrupt that was held back may now show.
        uint32_t ms = nvme_ld32(n->bar + NVME_REG_INTMS) & ~v;
        nvme_st32(n->bar + NVME_REG_INTMS, ms);
        nvme_st32(n->bar + NVME_REG_INTMC, ms);
        nvme_irq_check(n);
        break;
    }
    case NVME_REG_CC: {
        // The old value is needed below, because the actions depend on which bits change, not on
        // their level.
        uint32_t cc = nvme_cc(n);
        uint32_t csts = nvme_ld32(n->bar + NVME_REG_CSTS);
        nvme_st32(n->bar + NVME_REG_CC, v);
        // The start of a shutdown: the memory region is synced and the namespaces are shut down
        // within this write, so the status can go straight to "complete", which is 0x8.
        if (((v >> 14) & 3) && !((cc >> 14) & 3)) {
            nvme_pmr_sync(n);
            for (int i = 1; i <= NVME_MAX_NAMESPACES; i++) {
                if (n->namespaces[i]) {
                    nvme_ns_shutdown(n->namespaces[i]);
                }
            }
            csts = (csts & ~0xCu) | 0x8;
        } else if (!((v >> 14) & 3) && ((cc >> 14) & 3)) {
            csts &= ~0xCu;
        }
        if ((v & 1) && !(cc & 1)) {
            // Enabling replaces the whole status: ready on success, fatal on failure. A shutdown
            // status from before is gone as well.
            csts = nvme_start_ctrl(n) ? 0x1 : 0x2;
        } else if (!(v & 1) && (cc & 1)) {
            nvme_ctrl_reset(n);
            // The reset has already written CSTS and cleared CC. Going on would put the old ready
            // bit back from the local copy.
            return;
        }
        nvme_st32(n->bar + NVME_REG_CSTS, csts);
        break;
    }
    case NVME_REG_CSTS:
        if (v & (1u << 4)) {
            NVME_GUEST_ERR(pci_nvme_ub_mmiowr_ssreset_w1c_unsupported,
                           "attempted to W1C CSTS.NSSRO but CAP.NSSRS is zero (not supported)");
        } else if (v) {
            NVME_GUEST_ERR(pci_nvme_ub_mmiowr_ro_csts,
                           "attempted to set a read only bit of controller status");
        }
        break;
    case NVME_REG_NSSR:
        break;
    case NVME_REG_AQA:
        nvme_st32(n->bar + NVME_REG_AQA, v);
        break;
    case NVME_REG_ASQ:
    case NVME_REG_ACQ:
        // Copies as many bytes as were written, so the host may set the address with one
        // eight-byte write or with two of four bytes, the second of which hits the + 4 cases
        // below.
        memcpy(n->bar + offset, &data, size);
        break;
    case NVME_REG_ASQ + 4:
    case NVME_REG_ACQ + 4:
        nvme_st32(n->bar + offset, v);
        break;
    case NVME_REG_CMBLOC:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_cmbloc_reserved,
                       "invalid write to reserved CMBLOC when CMBSZ is zero, ignored");
        break;
    case NVME_REG_CMBSZ:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_cmbsz_readonly, "invalid write to read only CMBSZ, ignored");
        break;
    case NVME_REG_CMBMSC:
        // CAP bit 57 is set at realize when a memory buffer exists; without one the write has no
        // effect.
        if (nvme_cap(n) & (1ull << 57)) {
            nvme_cmbmsc_write(n, v);
        }
        break;
    case NVME_REG_CMBMSC + 4:
        if (nvme_cap(n) & (1ull << 57)) {
            nvme_st32(n->bar + NVME_REG_CMBMSC + 4, v);
        }
        break;
    case NVME_REG_PMRCAP:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_pmrcap_readonly, "invalid write to PMRCAP register, ignored");
        break;
    case NVME_REG_PMRCTL:
    case NVME_REG_PMRMSCL:
    case NVME_REG_PMRMSCU:
        // CAP bit 56 is set only with a persistent memory backend, so nvme_pmr_write can use
        // n->pmrdev without a check.
        if (nvme_cap(n) & (1ull << 56)) {
            nvme_pmr_write(n, offset, v);
        }
        break;
    case NVME_REG_PMRSTS:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_pmrsts_readonly, "invalid write to PMRSTS register, ignored");
        break;
    case NVME_REG_PMREBS:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_pmrebs_readonly, "invalid write to PMREBS register, ignored");
        break;
    case NVME_REG_PMRSWTP:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_pmrswtp_readonly, "invalid write to PMRSWTP register, ignored");
        break;
    default:
        NVME_GUEST_ERR(pci_nvme_ub_mmiowr_invalid, "invalid MMIO write, offset=0x%llx, data=%llx",
                       (unsigned long long)offset, (unsigned long long)data);
        break;
    }
}

static void nvme_mmio_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    NvmeCtrl *n = (NvmeCtrl *)opaque;
    if (nvme_vf_offline(n) && addr != NVME_REG_CSTS) {
        yavo_log_mask(LOG_GUEST_ERROR, "pci_nvme_err_ignored_mmio_vf_offline addr 0x%llx\n",
                      (unsigned long long)addr);
        return;
    }
    // The region is split at the end of the register copy: below it are registers, from there on
    // doorbells.
    if (addr < sizeof(n->bar)) {
        nvme_write_bar(n, addr, data, size);
    } else {
        nvme_process_db(n, addr, (uint32_t)data);
    }
}

// Accesses of one to eight bytes are accepted, while the handlers are called with two to eight.
static const MemoryRegionAccessOps nvme_mmio_ops = {
    .read = nvme_mmio_read,
    .write = nvme_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 8, false, nullptr},
    .impl = {2, 8, false},
};

// ---------------------------------------------------------------------------
// Realize

static bool nvme_check_params(NvmeCtrl *n, Error **errp)
{
    NvmeParams *p = &n->params;
    // The old property counted the admin queue as well, so 65 queues mean 64 I/O pairs. A value of
    // 1 gives 0 pairs and is refused further down.
    if (p->num_queues) {
        warn_report("num_queues is deprecated; please use max_ioqpairs instead");
        p->max_ioqpairs = p->num_queues - 1;
    }
    if (n->namespace_.blkconf.blk && n->subsys && !n->subsys_implicit) {
        error_setg(errp, "subsystem support is unavailable with legacy namespace ('drive' property)");
        return false;
    }
    if (p->max_ioqpairs < 1 || p->max_ioqpairs > NVME_MAX_IOQPAIRS) {
        error_setg(errp, "max_ioqpairs must be between 1 and %d", NVME_MAX_IOQPAIRS);
        return false;
    }
    if (p->msix_qsize < 1 || p->msix_qsize > PCI_MSIX_VECTORS_MAX) {
        error_setg(errp, "msix_qsize must be between 1 and %d", PCI_MSIX_VECTORS_MAX);
        return false;
    }
    if (!p->serial) {
        error_setg(errp, "serial property not set");
        return false;
    }
    if (strlen(p->serial) > 20) {
        error_setg(errp, "'serial' parameter '%s' can be at most '%d' characters", p->serial, 20);
        return false;
    }
    if (p->model && strlen(p->model) > 40) {
        error_setg(errp, "'model' parameter '%s' can be at most '%d' characters", p->model, 40);
        return false;
    }
    if (p->fw && strlen(p->fw) > 8) {
        error_setg(errp, "'firmware-version' parameter '%s' can be at most '%d' characters", p->fw, 8);
        return false;
    }
    if (p->mqes < 1) {
        error_setg(errp, "mqes property cannot be less than 1");
        return false;
    }
    if (n->pmrdev) {
        // Both want BAR 4: the persistent memory region is registered there, and so is the MSI-X
        // table when it has a BAR of its own.
        if (p->msix_exclusive_bar) {
            error_setg(errp, "not enough BARs available to enable PMR");
            return false;
        }
        if (host_memory_backend_is_mapped(n->pmrdev)) {
            error_setg(errp, "can't use already busy memdev: %s",
                       object_get_canonical_path_component(OBJECT(n->pmrdev)));
            return false;
        }
        uint64_t size = memory_region_size(host_memory_backend_get_memory(n->pmrdev));
        // The region becomes a PCI BAR, whose size has to be a power of two. The expression size &
        // (size - 1) is 0 for these alone.
        if (!size || (size & (size - 1))) {
            error_setg(errp, "pmr backend size needs to be power of 2 in size");
            return false;
        }
    }
    // A transfer may need one segment more than it has pages when it does not start on a page. An
    // mdts of 9 gives 513 and passes; 10 gives 1025 and is refused.
    if (p->mdts == 0 || (1u << p->mdts) + 1 > 1024) {
        error_setg(errp, "mdts exceeds IOV_MAX");
        return false;
    }
    // Zone append is a transfer too, so its limit cannot exceed the general one.
    if (p->zasl > p->mdts) {
        error_setg(errp, "zoned.zasl (Zone Append Size Limit) must be less than or equal to mdts "
                         "(Maximum Data Transfer Size)");
        return false;
    }
    if (p->vsl == 0) {
        error_setg(errp, "vsl must be non-zero");
        return false;
    }
    if (p->cmb_size_mb > 0xFFFFF) {
        // CMBSZ.SZ holds 20 bits of MiB.
        error_setg(errp, "cmb_size_mb must be at most %u", 0xFFFFFu);
        return false;
    }
    // These rules are for the physical function. A virtual function has a copy of the same
    // parameters, which were checked when its physical function was realized.
    if (p->sriov_max_vfs && !pci_is_vf(&n->parent_obj)) {
        if (!n->subsys) {
            error_setg(errp, "subsystem is required for the use of SR-IOV");
            return false;
        }
        if (p->cmb_size_mb) {
            error_setg(errp, "CMB is not supported with SR-IOV");
            return false;
        }
        if (n->pmrdev) {
            error_setg(errp, "PMR is not supported with SR-IOV");
            return false;
        }
        if (!p->sriov_vq_flexible || !p->sriov_vi_flexible) {
            error_setg(errp, "both sriov_vq_flexible and sriov_vi_flexible must be set for the use of SR-IOV");
            return false;
        }
        // Each virtual function needs two queue resources, one admin and one I/O, the same minimum
        // that nvme_virt_set_state asks for.
        if (p->sriov_vq_flexible < 2u * p->sriov_max_vfs) {
            error_setg(errp, "sriov_vq_flexible must be greater than or equal to %d (sriov_max_vfs * 2)",
                       2 * p->sriov_max_vfs);
            return false;
        }
        if (p->max_ioqpairs < p->sriov_vq_flexible + 2u) {
            error_setg(errp, "(max_ioqpairs - sriov_vq_flexible) must be greater than or equal to 2");
            return false;
        }
        if (p->sriov_vi_flexible < p->sriov_max_vfs) {
            error_setg(errp, "sriov_vi_flexible must be greater than or equal to %d (sriov_max_vfs)",
                       p->sriov_max_vfs);
            return false;
        }
        // At least one vector has to stay with the primary controller when the flexible ones have
        // been given away.
        if (p->msix_qsize < p->sriov_vi_flexible + 1u) {
            error_setg(errp, "(msix_qsize - sriov_vi_flexible) must be greater than or equal to 1");
            return false;
        }
        if (p->sriov_max_vq_per_vf == 1) {
            error_setg(errp, "sriov_max_vq_per_vf must meet: (sriov_max_vq_per_vf - 1) %% %d == 0 and "
                             "sriov_max_vq_per_vf >= 2", 1);
            return false;
        }
    }
    return true;
}

static void nvme_pad_copy(uint8_t *dst, const char *src, size_t len)
{
    // Identify strings have a fixed width and are padded with blanks without a terminating zero.
    // The copy is cut at the field width.
    memset(dst, ' ', len);
    memcpy(dst, src, MIN(strlen(src), len));
}

// Fills in what the host reads about the controller: identify data, the supported commands and the
// capability registers. It uses n->cntlid and n->subsys, so the controller must have joined a
// subsystem before.
static void nvme_init_ctrl(NvmeCtrl *n, PCIDevice *pci)
{
    NvmeParams *p = &n->params;
    uint8_t *id = n->id_ctrl;
    uint16_t vid = pci_get_word(pci->config + PCI_VENDOR_ID);
    uint16_t ssvid = pci_get_word(pci->config + PCI_SUBSYSTEM_VENDOR_ID);

    nvme_st16(&id[0], vid);
    nvme_st16(&id[2], ssvid);
    nvme_pad_copy(&id[4], p->serial, 20);
    nvme_pad_copy(&id[24], p->model ? p->model : "YAVO NVMe Ctrl", 40);
    nvme_pad_copy(&id[64], p->fw ? p->fw : "11.1.1", 8);
    id[72] = 6;
    if (p->use_intel_id) {
        id[73] = 0xB3; id[74] = 0x02; id[75] = 0x00;
    } else {
        id[73] = 0x00; id[74] = 0x54; id[75] = 0x52;
    }
    id[76] = n->subsys_implicit ? 0 : 0x02;
    id[77] = p->mdts;
    nvme_st16(&id[78], n->cntlid);
    nvme_st32(&id[80], 0x00010400);
    nvme_st32(&id[92], 0x100);
    uint32_t ctratt = 0x8000;
    if (p->ctratt_mem) ctratt |= 0x10000;
    if (!n->subsys_implicit) ctratt |= 0x10;
    if (!n->subsys_implicit && n->subsys->fdp.enabled) ctratt |= 0x80000;
    nvme_st32(&id[96], ctratt);
    id[111] = 1;
    uint16_t oacs = 0x0002 | 0x0020;  // security, directives
    if (p->dbcs) oacs |= 0x0100;
    if (p->sriov_max_vfs) oacs |= 0x0080;
    nvme_st16(&id[256], oacs);
    id[258] = 3;
    id[259] = p->aerl;
    id[260] = 0x03;
    id[261] = 0x07;
    nvme_st16(&id[266], 343);
    nvme_st16(&id[268], 373);
    if (!n->subsys_implicit) nvme_st16(&id[340], 1);
    id[512] = 0x66;
    id[513] = 0x44;
    nvme_st32(&id[516], NVME_MAX_NAMESPACES);
    nvme_st16(&id[520], 0x010D);  // compare, dataset management, write zeroes, copy
    nvme_st16(&id[534], 0x000F);  // copy descriptor formats 0 to 3
    id[525] = 0x07;
    nvme_st16(&id[526], p->atomic_awun);
    // The limit that holds across a power failure cannot be larger than the normal one; a property
    // set that way is reported as 0.
    nvme_st16(&id[528], p->atomic_awupf > p->atomic_awun ? 0 : p->atomic_awupf);
    nvme_st32(&id[536], 0x00080001);
    if (n->subsys) {
        snprintf((char *)&id[768], 256, "%s", n->subsys->subnqn);
    }
    nvme_st16(&id[2048], 2500);
    nvme_st32(&id[2048 + 4], 16);
    nvme_st32(&id[2048 + 8], 4);

    static const uint8_t admin_opcodes[] = {0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x08,
                                            0x09, 0x0A, 0x0C, 0x15, 0x19, 0x1A, 0x80, 0x81, 0x82};
    // This table is both the log page the host reads and the gate in nvme_admin_cmd. A new admin
    // command needs its entry here as well as a case in that switch.
    for (uint8_t opc : admin_opcodes) n->effects_admin[opc] = 0x1;
    if (p->dbcs) n->effects_admin[0x7C] = 0x1;
    if (p->sriov_max_vfs) n->effects_admin[0x1C] = 0x1;
    n->effects_nvm[0x00] = 0x3;
    n->effects_nvm[0x01] = 0x3;
    n->effects_nvm[0x02] = 0x1;
    n->effects_nvm[0x05] = 0x1;
    n->effects_nvm[0x08] = 0x3;
    n->effects_nvm[0x09] = 0x3;
    n->effects_nvm[0x0C] = 0x1;
    n->effects_nvm[0x19] = 0x3;
    n->effects_nvm[0x12] = 0x1;
    n->effects_nvm[0x1D] = 0x3;
    // The zoned set has the NVM commands plus three of its own, so the copy has to come after the
    // NVM table is complete.
    memcpy(n->effects_zoned, n->effects_nvm, sizeof(n->effects_zoned));
    n->effects_zoned[0x79] = 0x3;
    n->effects_zoned[0x7A] = 0x1;
    n->effects_zoned[0x7D] = 0x3;

    // The low 16 bits are free for mqes; nvme_start_ctrl checks the host's page size and command
    // set against the fields above. Bits for the memory buffer and the persistent region are added
    // later in realize.
    uint64_t cap = 0x004008200F010000ull | p->mqes;
    nvme_st64(n->bar + NVME_REG_CAP, cap);
    nvme_st32(n->bar + NVME_REG_VS, 0x00010400);

    n->atomic = {};
    n->dn = p->atomic_dn;
    if (p->atomic_awun || p->atomic_awupf) {
        // The properties count from zero. An awun of 7 gives 8 blocks. A result of one block turns
        // the conflict checks off, as a single block needs no such protection here.
        n->atomic.atomic_max_write_size = (n->dn ? p->atomic_awupf : p->atomic_awun) + 1u;
        n->atomic.atomic_writes = n->atomic.atomic_max_write_size != 1;
    }
}

// BAR0 with the registers of QUEUES queues and NVEC MSI-X vectors behind
// them: the table and PBA offsets and the power-of-two size.
static uint64_t nvme_bar0_layout(uint32_t queues, uint32_t nvec, uint64_t *reg_size, uint64_t *table_off,
                                 uint64_t *pba_off)
{
    *reg_size = NVME_REG_SIZE + 2ull * NVME_DB_SIZE * queues;
    *table_off = (*reg_size + 0xFFF) & ~0xFFFull;
    *pba_off = (*table_off + 16ull * nvec + 0xFFF) & ~0xFFFull;
    // The pending bits take eight bytes for every 64 vectors. With a register area of 0x1208 bytes
    // and 65 vectors the table goes to 0x2000 and the pending bits to 0x3000; 16 bytes of them end
    // at 0x3010, so the BAR becomes 0x4000.
    uint64_t total = *pba_off + ((nvec + 63) / 64) * 8;
    uint64_t bar_size = 1;
    while (bar_size < total) bar_size <<= 1;
    return bar_size;
}

// The primary capabilities and secondary entries of an SR-IOV controller,
// and the resources it may use.
static void nvme_init_sriov_state(NvmeCtrl *n)
{
    NvmeParams *p = &n->params;
    NvmePriCtrlCap *cap = &n->pri_ctrl_cap;
    *cap = {};
    cap->cntlid = n->cntlid;
    cap->crt = 3;
    NvmeSecCtrlEntry *sc = nvme_sctrl(n);
    // A virtual function has what its entry assigns, or nothing yet: 0 I/O pairs and one vector.
    // The real numbers arrive with the reset on going online.
    if (pci_is_vf(&n->parent_obj)) {
        n->conf_ioqpairs = sc && sc->nvq ? sc->nvq - 1u : 0u;
        n->conf_msix_qsize = sc && sc->nvi ? sc->nvi : 1u;
        cap->vqprt = (uint16_t)(n->conf_ioqpairs + 1);
        cap->viprt = (uint16_t)n->conf_msix_qsize;
        return;
    }
    n->conf_ioqpairs = p->max_ioqpairs;
    n->conf_msix_qsize = p->msix_qsize;
    // Entries count virtual functions from one, so entry 0 belongs to vfn 1; nvme_virt_set_state
    // subtracts the one again.
    for (uint32_t i = 0; i < n->sec_ctrl_count; i++) {
        n->sec_ctrl_list[i].pcid = n->cntlid;
        n->sec_ctrl_list[i].vfn = (uint16_t)(i + 1);
    }
    // Keeps the divisions below from dividing by zero when SR-IOV is off.
    uint16_t vfs = MAX(p->sriov_max_vfs, (uint16_t)1);
    // At the start the primary controller holds the whole flexible pool. The host has to lower
    // this share and reset the function before it can give resources to secondary controllers.
    cap->vqfrt = cap->vqrfap = p->sriov_vq_flexible;
    // The admin queue is a private resource, hence the + 1: 8 pairs with 4 flexible leave 5
    // private queues.
    cap->vqprt = (uint16_t)(p->max_ioqpairs - p->sriov_vq_flexible + 1);
    // Without an explicit limit the pool is shared out evenly: 8 flexible queues over 4 virtual
    // functions allow 2 for each.
    cap->vqfrsm = (uint16_t)(p->sriov_max_vq_per_vf ? p->sriov_max_vq_per_vf : p->sriov_vq_flexible / vfs);
    cap->vqgran = 1;
    cap->vifrt = cap->virfap = p->sriov_vi_flexible;
    cap->viprt = (uint16_t)(p->msix_qsize - p->sriov_vi_flexible);
    cap->vifrsm = (uint16_t)(p->sriov_max_vi_per_vf ? p->sriov_max_vi_per_vf : p->sriov_vi_flexible / vfs);
    cap->vigran = 1;
    // The pending share starts out equal to the present one, so a function reset before a change
    // keeps the configuration.
    n->pending_vq = cap->vqrfap;
    n->pending_vi = cap->virfap;
}

// A virtual function is built from its physical function's parameters.
static void nvme_copy_pf_params(NvmeCtrl *n, NvmeCtrl *pf)
{
    NvmeParams *p = &n->params;
    // The structure assignment below overwrites these pointers, so the strings they own are
    // released first.
    g_free(p->serial);
    g_free(p->model);
    g_free(p->fw);
    *p = pf->params;
    // The assignment copied the pointers of the physical function. Each controller needs strings
    // of its own, or both would free the same memory.
    p->serial = g_strdup(pf->params.serial);
    p->model = g_strdup(pf->params.model);
    p->fw = g_strdup(pf->params.fw);
    p->msix_exclusive_bar = false;
    n->subsys = pf->subsys;
    // The virtual function now uses the subsystem too and takes its own reference.
    object_ref(OBJECT(n->subsys));
}

// The features a saved state cannot carry, named in one blocker.
static void nvme_set_migration_blockers(NvmeCtrl *n, Error **errp)
{
    const char *names[5];
    int count = 0;
    // The physical function is the one that blocks; a virtual function cannot exist without it.
    if (n->params.sriov_max_vfs && !nvme_pf(n)) {
        names[count++] = "SR-IOV";
    }
    if (n->spdm_port) {
        names[count++] = "SPDM";
    }
    if (n->subsys && n->subsys->fdp.enabled) {
        names[count++] = "FDP";
    }
    // The capability bits are tested rather than the properties, so this has to run after realize
    // has set them.
    if (nvme_cap(n) & (1ull << 57)) {
        names[count++] = "CMB";
    }
    if (nvme_cap(n) & (1ull << 56)) {
        names[count++] = "PMR";
    }
    if (!count) {
        return;
    }
    g_autoptr(GString) list = g_string_new(names[0]);
    for (int i = 1; i < count; i++) {
        g_string_append_printf(list, ", %s", names[i]);
    }
    // The blocker is set once per realize and removed in nvme_exit; a second one here would
    // overwrite the pointer to the first.
    assert(!n->migration_blocker);
    error_setg(&n->migration_blocker, "Migration is not supported for %s", list->str);
    migrate_add_blocker(&n->migration_blocker, errp);
}

// SPDM over the DOE mailbox: the request object goes to the responder as
// it stands and the answer is appended to the read mailbox, padded to
// whole dwords. A guest that never reads its answers fills the mailbox;
// an answer that no longer fits is refused like any failed request.
static bool nvme_doe_spdm_rsp(PCIEDOECapability *doe)
{
    NvmeCtrl *n = NVME_CTRL(doe->pdev);
    if (n->doe_spdm_socket < 0) {
        return false;
    }
    uint32_t *req = pcie_doe_get_write_mbox_ptr(doe);
    // The object length is in dwords, and the responder wants bytes.
    uint32_t req_len = pcie_doe_get_obj_len(req) * 4;
    uint8_t rsp[NVME_SPDM_MAX_MSG];
    uint32_t got = spdm_socket_rsp(n->doe_spdm_socket, NVME_SPDM_SOCKET_PCI_DOE, req, req_len, rsp,
                                   sizeof(rsp));
    if (!got) {
        nvme_spdm_drop(&n->doe_spdm_socket, "gave no usable answer");
        return false;
    }
    // The mailbox counts in dwords, so the answer is rounded up: 10 bytes take 3 dwords, and the
    // last 2 bytes are filled with zeros.
    uint32_t dws = (got + 3) / 4;
    // Compared as "needed against room left" instead of adding to the length, so the test has no
    // sum that could overflow. A refused answer leaves the mailbox as it was.
    if (dws > PCI_DOE_DW_SIZE_MAX - doe->read_mbox_len) {
        return false;
    }
    uint8_t *dst = (uint8_t *)(doe->read_mbox + doe->read_mbox_len);
    memcpy(dst, rsp, got);
    memset(dst + got, 0, (size_t)dws * 4 - got);
    doe->read_mbox_len += dws;
    return true;
}

static const PCIEDOEProtocol nvme_doe_spdm_prot[] = {
    {PCI_VENDOR_ID_PCI_SIG, 1, nvme_doe_spdm_rsp},
    {PCI_VENDOR_ID_PCI_SIG, 2, nvme_doe_spdm_rsp},
    {0, 0, nullptr},
};

// Every exchange waits for its answer under the big lock, and a frame
// goes out in several writes: without TCP_NODELAY each would wait for
// the peer's delayed acknowledgement.
static int nvme_spdm_connect(uint16_t port, Error **errp)
{
    int sock = spdm_socket_connect(port, errp);
    if (sock >= 0) {
        int one = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return sock;
}

// Connects to the responder over the transport chosen by the property. At most one of the two
// sockets gets opened, which nvme_exit_spdm asserts.
static bool nvme_init_spdm(NvmeCtrl *n, PCIDevice *pci, Error **errp)
{
    switch (n->spdm_trans) {
    case NVME_SPDM_TRANS_DOE:
        // The mailbox capability sits at 0x100, or after the ARI capability, which takes that
        // place when SR-IOV is on.
        pcie_doe_init(pci, &n->doe_spdm, n->params.sriov_max_vfs ? 0x108 : 0x100, nvme_doe_spdm_prot,
                      true, 0);
        // Set before the connection is tried, so that nvme_exit_spdm takes the capability down
        // again even if the connection fails.
        n->doe_present = true;
        n->doe_spdm_socket = nvme_spdm_connect(n->spdm_port, errp);
        return n->doe_spdm_socket >= 0;
    case NVME_SPDM_TRANS_NVME:
        n->spdm_socket = nvme_spdm_connect(n->spdm_port, errp);
        return n->spdm_socket >= 0;
    default:
        error_setg(errp, "Unsupported SPDM transport");
        return false;
    }
}

static void nvme_exit_spdm(NvmeCtrl *n)
{
    assert(!(n->doe_spdm_socket > 0 && n->spdm_socket >= 0));
    if (n->doe_spdm_socket > 0) {
        spdm_socket_close(n->doe_spdm_socket, NVME_SPDM_SOCKET_PCI_DOE);
        close(n->doe_spdm_socket);
    } else if (n->spdm_socket >= 0) {
        spdm_socket_close(n->spdm_socket, NVME_SPDM_SOCKET_NVME);
        close(n->spdm_socket);
    }
    n->doe_spdm_socket = -1;
    n->spdm_socket = -1;
    // The sockets and the flag are reset to their initial state, so a second call finds nothing to
    // do.
    if (n->doe_present) {
        pcie_doe_fini(&n->doe_spdm);
        n->doe_present = false;
    }
}

// Builds the device step by step and returns at the first error, which nvme_realize picks up. The
// order carries weight: parameters, subsystem, resource numbers, config space, BARs and MSI-X,
// then the register contents, and last the optional memory regions and the built-in namespace.
static void nvme_realize_ctrl(PCIDevice *pci, Error **errp)
{
    NvmeCtrl *n = NVME_CTRL(pci);
    NvmeParams *p = &n->params;
    NvmeCtrl *pf = nvme_pf(n);

    // Comes before the checks, because the virtual function has to be judged by the parameters it
    // takes over.
    if (pf) {
        nvme_copy_pf_params(n, pf);
    }
    if (!nvme_check_params(n, errp)) {
        return;
    }
    // The arrays get the most queues the controller can ever hold. For a virtual function that is
    // the limit per secondary controller, since its present share may still be 0 and grow later.
    n->nr_queue_slots = pf ? MAX(pf->pri_ctrl_cap.vqfrsm, (uint16_t)1) : p->max_ioqpairs + 1;
    const char *id = DEVICE(n)->id;
    n->bus = ybus_new(TYPE_NVME_BUS, DEVICE(n), id ? id : nullptr);
    ybus_set_bus_hotplug_handler(n->bus);

    if (!n->subsys) {
        n->subsys = nvme_subsys_create_implicit(p->serial, errp);
        if (!n->subsys) {
            return;
        }
        // Remembered because an implicit subsystem is not reported to the host: identify data and
        // the placement features test this flag.
        n->subsys_implicit = true;
    }
    if (!nvme_subsys_register_ctrl(n, errp)) {
        return;
    }

    nvme_init_sriov_state(n);
    n->sq = g_new0(NvmeSQueue *, n->nr_queue_slots);
    n->cq = g_new0(NvmeCQueue *, n->nr_queue_slots);
    n->temperature = 323;
    n->temp_thresh_hi = 343;
    n->starttime_ms = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
    // aerl counts from zero, so one more place is needed.
    n->aer_reqs = g_new0(NvmeRequest *, (size_t)p->aerl + 1);
    n->aer_queue = g_new0(NvmeEvent, MAX(p->aer_max_queued, 1u));

    uint8_t *conf = pci->config;
    pci_config_set_interrupt_pin(conf, 1);
    pci_config_set_prog_interface(conf, 0x2);
    if (p->use_intel_id) {
        pci_config_set_vendor_id(conf, 0x8086);
        pci_config_set_device_id(conf, 0x5845);
    } else {
        pci_config_set_vendor_id(conf, 0x1B36);
        pci_config_set_device_id(conf, 0x0010);
    }
    pci_config_set_class(conf, 0x0108);

    Error *err = nullptr;
    // Power management is optional: on failure a warning is printed and the device goes on without
    // the capability.
    int pm = pci_pm_init(pci, 0x60, &err);
    if (pm < 0) {
        warn_report_err(err);
        err = nullptr;
    } else {
        pci_set_word(conf + pm + 2, 0x3);
        pci_set_word(conf + pm + 4, 0x0008);
        pci_set_word(pci->wmask + pm + 4, 0x3);
    }
    pcie_endpoint_cap_init(pci, 0x80);
    pcie_cap_flr_init(pci);
    if (p->sriov_max_vfs && !pf) {
        pcie_ari_init(pci, 0x100);
    }

    uint64_t reg_size = NVME_REG_SIZE + 2ull * NVME_DB_SIZE * n->nr_queue_slots;
    // As with the queues, a virtual function is laid out for the most vectors it may be given.
    uint32_t nvec = pf ? MAX(pf->pri_ctrl_cap.vifrsm, (uint16_t)1) : p->msix_qsize;
    int ret;
    if (p->msix_exclusive_bar) {
        // BAR 0 holds the registers alone; MSI-X has BAR 4 to itself.
        uint64_t bar_size = 1;
        while (bar_size < reg_size) bar_size <<= 1;
        memory_region_init_io(&n->iomem, OBJECT(n), &nvme_mmio_ops, n, "nvme", bar_size);
        pci_register_bar(pci, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, &n->iomem);
        ret = msix_init_exclusive_bar(pci, (unsigned short)nvec, 4, &err);
    } else {
        uint64_t table_off, pba_off;
        // The layout function is the one also used for the virtual functions' BAR below, so that
        // size and content agree there.
        uint64_t bar_size = nvme_bar0_layout(n->nr_queue_slots, nvec, &reg_size, &table_off, &pba_off);
        memory_region_init(&n->bar0, OBJECT(n), "nvme-bar0", bar_size);
        memory_region_init_io(&n->iomem, OBJECT(n), &nvme_mmio_ops, n, "nvme", reg_size);
        memory_region_add_subregion(&n->bar0, 0, &n->iomem);
        pci_register_bar(pci, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, &n->bar0);
        ret = msix_init(pci, (unsigned short)nvec, &n->bar0, 0, (unsigned)table_off, &n->bar0, 0,
                        (unsigned)pba_off, 0, &err);
    }
    // A platform without MSI-X support gives only a warning, and the controller runs on the
    // interrupt pin. Other failures end the realize.
    if (ret == -ENOTSUP) {
        warn_report_err(err);
        err = nullptr;
    } else if (ret < 0) {
        error_propagate(errp, err);
        return;
    }
    pcie_cap_deverr_init(pci);

    // Comes after the PCI identifiers have been set, as the identify data copies the vendor fields
    // from config space.
    nvme_init_ctrl(n, pci);
    if (nvme_vf_offline(n)) {
        nvme_st32(n->bar + NVME_REG_CSTS, 0x2);
    }

    if (p->sriov_max_vfs && !pf) {
        uint64_t r, t, b;
        // The size of a virtual function's BAR is settled here, before such a function exists,
        // from the same two maxima that its own realize uses.
        uint64_t vf_bar = nvme_bar0_layout(MAX(n->pri_ctrl_cap.vqfrsm, (uint16_t)1),
                                           MAX(n->pri_ctrl_cap.vifrsm, (uint16_t)1), &r, &t, &b);
        if (!pcie_sriov_pf_init(pci, 0x120, "nvme", p->use_intel_id ? 0x5845 : 0x0010, p->sriov_max_vfs,
                                p->sriov_max_vfs, 1, 1, errp)) {
            return;
        }
        pcie_sriov_pf_init_vf_bar(pci, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, vf_bar);
    }

    if (n->spdm_port && !nvme_init_spdm(n, pci, errp)) {
        return;
    }

    if (p->cmb_size_mb) {
        uint64_t cmb_size = (uint64_t)p->cmb_size_mb << 20;
        // The size is the user's choice and may be up to 1 TiB, so the allocation has to be able
        // to fail with an error instead of ending the program.
        n->cmb_buf = (uint8_t *)g_try_malloc0(cmb_size);
        if (!n->cmb_buf) {
            error_setg(errp, "cannot allocate a controller memory buffer of %u MiB", p->cmb_size_mb);
            return;
        }
        memory_region_init_io(&n->cmb_mr, OBJECT(n), &nvme_cmb_ops, n, "nvme-cmb", cmb_size);
        pci_register_bar(pci, 2, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH,
                         &n->cmb_mr);
        nvme_st64(n->bar + NVME_REG_CAP, nvme_cap(n) | 1ull << 57);
        // In legacy mode the buffer is published and usable from the start, without the host
        // writing CMBMSC.
        if (p->legacy_cmb) {
            nvme_cmbmsc_write(n, 0x1);
            n->cmb_enabled = true;
        }
    }

    if (n->pmrdev) {
        MemoryRegion *mr = host_memory_backend_get_memory(n->pmrdev);
        if (memory_region_size(mr) < 16) {
            error_setg(errp, "PMR device must have at least 16 bytes");
            return;
        }
        // RDS, WDS, BIR 4, PMRWBM 2 (reading PMRSTS is a barrier), CMSS.
        nvme_st32(n->bar + NVME_REG_PMRCAP, nvme_ld32(n->bar + NVME_REG_PMRCAP) | 0x01000898);
        nvme_st64(n->bar + NVME_REG_CAP, nvme_cap(n) | 1ull << 56);
        host_memory_backend_set_mapped(n->pmrdev, true);
        n->pmr_mapped = true;
        pci_register_bar(pci, 4, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH, mr);
        // The region is in the BAR but stays hidden until the host sets PMRCTL.EN.
        memory_region_set_enabled(mr, false);
    }

    // A "drive" given to the controller itself becomes namespace 1, embedded in NvmeCtrl and
    // private to this controller. nvme_exit recognises it by its address.
    if (n->namespace_.blkconf.blk) {
        NvmeNamespace *ns = &n->namespace_;
        ns->params.nsid = 1;
        // The copy limits of an "nvme-ns" by default.
        ns->params.mssrl = 128;
        ns->params.mcl = 128;
        ns->params.msrc = 127;
        ns->params.shared = false;
        ns->owner_ctrl = n;
        ns->subsys = n->subsys;
        if (!nvme_ns_setup(ns, errp)) {
            return;
        }
        n->subsys->namespaces[1] = ns;
    }
    // Runs last, when the capability bits and the subsystem are final.
    nvme_set_migration_blockers(n, errp);
}

static void nvme_realize(PCIDevice *pci, Error **errp)
{
    NvmeCtrl *n = NVME_CTRL(pci);
    Error *err = nullptr;
    // A local error object is used so that failure can be told from success even if the caller
    // passed no place for one.
    nvme_realize_ctrl(pci, &err);
    if (err) {
        // Gives back what would otherwise stay held after a failure: the responder connection with
        // its mailbox, and the claim on the memory backend.
        nvme_exit_spdm(n);
        if (n->pmr_mapped) {
            host_memory_backend_set_mapped(n->pmrdev, false);
            n->pmr_mapped = false;
        }
        error_propagate(errp, err);
    }
}

static void nvme_exit(PCIDevice *pci)
{
    NvmeCtrl *n = NVME_CTRL(pci);
    // The virtual functions go first, since they look up their state in this controller's
    // secondary list.
    pcie_sriov_pf_exit(pci);
    // Ends the I/O and frees the queues while their arrays and the namespaces still exist.
    nvme_ctrl_reset(n);
    if (n->subsys) {
        // The embedded namespace disappears with this object, so the subsystem must not keep the
        // pointer. A separate namespace device with number 1 is left alone.
        if (n->subsys->namespaces[1] == &n->namespace_) {
            n->subsys->namespaces[1] = nullptr;
        }
        nvme_subsys_unregister_ctrl(n->subsys, n);
    }
    g_free(n->sq);
    g_free(n->cq);
    g_free(n->aer_reqs);
    g_free(n->aer_queue);
    n->sq = nullptr;
    n->cq = nullptr;
    g_free(n->cmb_buf);
    n->cmb_buf = nullptr;
    g_free(n->sec_ctrl_list);
    n->sec_ctrl_list = nullptr;
    n->sec_ctrl_count = 0;
    n->cmb_enabled = false;
    nvme_exit_spdm(n);
    if (n->pmr_mapped) {
        host_memory_backend_set_mapped(n->pmrdev, false);
        n->pmr_mapped = false;
    }
    n->pmr_enabled = false;
    // There is a blocker only if nvme_set_migration_blockers found a feature that cannot be saved.
    if (n->migration_blocker) {
        migrate_del_blocker(&n->migration_blocker);
    }
    if (n->params.msix_exclusive_bar) {
        if (msix_present(pci)) {
            msix_uninit_exclusive_bar(pci);
        }
    } else {
        if (msix_present(pci)) {
            msix_uninit(pci, &n->bar0, &n->bar0);
        }
        memory_region_del_subregion(&n->bar0, &n->iomem);
    }
}

static void nvme_pci_reset(DeviceState *dev)
{
    NvmeCtrl *n = NVME_CTRL(dev);
    // A function reset, as opposed to clearing CC.EN, also applies the pending SR-IOV resources.
    nvme_ctrl_reset_kind(n, true);
    if (msix_present(&n->parent_obj)) {
        msix_reset(&n->parent_obj);
    }
    if (n->doe_present) {
        pcie_doe_reset(&n->doe_spdm);
    }
}

// Used by the virtualization commands to reset another function's controller along the same path
// as a device reset.
static void nvme_function_reset(NvmeCtrl *n) { nvme_pci_reset(DEVICE(n)); }

// Configuration writes: the DOE mailbox, function-level reset, and
// secondary controllers of the VFs a lower NumVFs took away go offline.
static void nvme_pci_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    NvmeCtrl *n = NVME_CTRL(d);
    // Read before the default handler runs, because that write may change the number of virtual
    // functions.
    uint16_t old_num = pcie_sriov_num_vfs(d);
    if (n->doe_present && n->spdm_trans == NVME_SPDM_TRANS_DOE) {
        pcie_doe_write_config(&n->doe_spdm, address, val, len);
    }
    pci_default_write_config(d, address, val, len);
    pcie_cap_flr_write_config(d, address, val, len);
    uint16_t new_num = pcie_sriov_num_vfs(d);
    // Going from 4 virtual functions to 1 takes entries 1, 2 and 3 offline, which also returns
    // their resources. If the number grows or stays, the loop does nothing.
    for (uint32_t i = new_num; i < old_num && i < n->sec_ctrl_count; i++) {
        nvme_virt_set_state(n, n->sec_ctrl_list[i].scid, false);
    }
}

static uint32_t nvme_pci_read_config(PCIDevice *d, uint32_t address, int len)
{
    NvmeCtrl *n = NVME_CTRL(d);
    uint32_t val;
    // The mailbox registers get the first try; when they do not claim the address, the ordinary
    // config space answers.
    if (n->spdm_port && n->doe_present && n->spdm_trans == NVME_SPDM_TRANS_DOE &&
        pcie_doe_read_config(&n->doe_spdm, address, len, &val)) {
        return val;
    }
    return pci_default_read_config(d, address, len);
}

static void nvme_get_smart_warning(Object *obj, Visitor *v, const char *name, void *opaque,
                                   Error **errp)
{
    (void)opaque;
    NvmeCtrl *n = NVME_CTRL(obj);
    uint8_t value = n->smart_critical_warning;
    visit_type_uint8(v, name, &value, errp);
}

static void nvme_set_smart_warning(Object *obj, Visitor *v, const char *name, void *opaque,
                                   Error **errp)
{
    (void)opaque;
    NvmeCtrl *n = NVME_CTRL(obj);
    uint8_t value;
    if (!visit_type_uint8(v, name, &value, errp)) {
        return;
    }
    // Bit 5 concerns the persistent memory region and is allowed only when the controller has one.
    // Bits 6 and 7 are refused in either case.
    uint8_t cap = (nvme_cap(n) & (1ull << 56)) ? 0x3F : 0x1F;
    if (value & ~cap) {
        error_setg(errp, "unsupported smart critical warning bits: 0x%x", value & ~cap);
        return;
    }
    uint8_t old = n->smart_critical_warning;
    n->smart_critical_warning = value;
    for (int i = 0; i < 6; i++) {
        uint8_t bit = (uint8_t)(1u << i);
        // Only a bit going from 0 to 1 raises an event, and only if the host enabled that bit in
        // the event configuration. Writing the same value twice reports nothing new.
        if ((value & bit) && !(old & bit) && (n->async_config & bit)) {
            // Chooses the event's info code by the bit: 2 for bit 0, 1 for bit 1 and 0 for the
            // rest.
            uint8_t info = i == 0 ? 2 : i == 1 ? 1 : 0;
            nvme_enqueue_event(n, 1, info, 0x02);
        }
    }
}

static void nvme_instance_init(Object *obj)
{
    NvmeCtrl *n = NVME_CTRL(obj);
    // Since 0 is a valid descriptor, "no connection" is -1. It is set here so that cleanup works
    // even when realize stops early.
    n->spdm_socket = -1;
    n->doe_spdm_socket = -1;
    object_property_add(obj, "smart_critical_warning", "uint8", nvme_get_smart_warning,
                        nvme_set_smart_warning, nullptr, nullptr);
}

// The order has to follow the NVME_SPDM_TRANS enum, as the property is stored as an index into
// this table.
static const char *const nvme_spdm_trans_names[] = {"unspecified", "mctp", "doe", "scsi", "nvme"};
static const EnumLookupTable nvme_spdm_trans_lookup = {nvme_spdm_trans_names, nullptr, 5};
static const DevicePropertyInfo nvme_prop_spdm_trans = {
    .type = "SpdmTransport",
    .description = "SPDM transport (unspecified/mctp/doe/scsi/nvme)",
    .enum_table = &nvme_spdm_trans_lookup,
    .set_default_value = ydev_propinfo_set_default_value_enum,
    .get = ydev_propinfo_get_enum,
    .set = ydev_propinfo_set_enum,
};

// Settings a user can give, with their defaults, which fit together: 65 vectors serve 64 I/O pairs
// and the admin queue, and an mqes of 0x7FF allows 2048 entries. nvme_check_params judges the
// combinations later.
static const DeviceProperty nvme_props[] = {
    DEFINE_BLOCK_PROPERTIES(NvmeCtrl, namespace_.blkconf),
    DEFINE_PROP_LINK("subsys", NvmeCtrl, subsys, TYPE_NVME_SUBSYS, NvmeSubsys *),
    DEFINE_PROP_LINK("pmrdev", NvmeCtrl, pmrdev, TYPE_MEMORY_BACKEND, HostMemoryBackend *),
    DEFINE_PROP_STRING("serial", NvmeCtrl, params.serial),
    DEFINE_PROP_STRING("model", NvmeCtrl, params.model),
    DEFINE_PROP_STRING("firmware-version", NvmeCtrl, params.fw),
    DEFINE_PROP_UINT16("spdm_port", NvmeCtrl, spdm_port, 0),
    DEFINE_PROP_SIGNED("spdm_trans", NvmeCtrl, spdm_trans, NVME_SPDM_TRANS_DOE, nvme_prop_spdm_trans, int),
    DEFINE_PROP_UINT32("cmb_size_mb", NvmeCtrl, params.cmb_size_mb, 0),
    DEFINE_PROP_BOOL("legacy-cmb", NvmeCtrl, params.legacy_cmb, false),
    DEFINE_PROP_UINT32("num_queues", NvmeCtrl, params.num_queues, 0),
    DEFINE_PROP_UINT32("max_ioqpairs", NvmeCtrl, params.max_ioqpairs, 64),
    DEFINE_PROP_UINT16("msix_qsize", NvmeCtrl, params.msix_qsize, 65),
    DEFINE_PROP_UINT8("aerl", NvmeCtrl, params.aerl, 3),
    DEFINE_PROP_UINT32("aer_max_queued", NvmeCtrl, params.aer_max_queued, 64),
    DEFINE_PROP_UINT8("mdts", NvmeCtrl, params.mdts, 7),
    DEFINE_PROP_UINT8("vsl", NvmeCtrl, params.vsl, 7),
    DEFINE_PROP_BOOL("use-intel-id", NvmeCtrl, params.use_intel_id, false),
    DEFINE_PROP_BOOL("msix-exclusive-bar", NvmeCtrl, params.msix_exclusive_bar, false),
    DEFINE_PROP_BOOL("ioeventfd", NvmeCtrl, params.ioeventfd, false),
    DEFINE_PROP_UINT8("zoned.zasl", NvmeCtrl, params.zasl, 0),
    DEFINE_PROP_BOOL("zoned.auto_transition", NvmeCtrl, params.auto_transition, true),
    DEFINE_PROP_BOOL("dbcs", NvmeCtrl, params.dbcs, true),
    DEFINE_PROP_UINT16("sriov_max_vfs", NvmeCtrl, params.sriov_max_vfs, 0),
    DEFINE_PROP_UINT16("sriov_vq_flexible", NvmeCtrl, params.sriov_vq_flexible, 0),
    DEFINE_PROP_UINT16("sriov_vi_flexible", NvmeCtrl, params.sriov_vi_flexible, 0),
    DEFINE_PROP_UINT32("sriov_max_vi_per_vf", NvmeCtrl, params.sriov_max_vi_per_vf, 0),
    DEFINE_PROP_UINT32("sriov_max_vq_per_vf", NvmeCtrl, params.sriov_max_vq_per_vf, 0),
    DEFINE_PROP_UINT16("mqes", NvmeCtrl, params.mqes, 0x7FF),
    DEFINE_PROP_BOOL("ctratt.mem", NvmeCtrl, params.ctratt_mem, false),
    DEFINE_PROP_BOOL("atomic.dn", NvmeCtrl, params.atomic_dn, false),
    DEFINE_PROP_UINT16("atomic.awun", NvmeCtrl, params.atomic_awun, 0),
    DEFINE_PROP_UINT16("atomic.awupf", NvmeCtrl, params.atomic_awupf, 0),
};

// ---------------------------------------------------------------------------
// Saved state. Before saving nothing may be in flight but parked
// asynchronous event requests; completions not yet posted travel with
// their queue. Everything loaded is checked against the controller's own
// limits before a queue is rebuilt from it.

static bool nvme_check_parked(NvmeRequest *req, bool aer, Error **errp)
{
    // The fields tested here are ones the saved form has no place for, so a request that still
    // uses them cannot be carried over. With aer set, it must also be an event request of the
    // admin queue.
    if (aer && req->cmd.opcode != 0x0C) {
        error_setg(errp, "req->cmd.opcode (%u) != NVME_ADM_CMD_ASYNC_EV_REQ", req->cmd.opcode);
        return false;
    }
    if (req->ns) {
        error_setg(errp, "req->ns != NULL");
        return false;
    }
    if (aer && req->sq != &req->sq->ctrl->admin_sq) {
        error_setg(errp, "req->sq != &req->sq->ctrl->admin_sq");
        return false;
    }
    if (req->aiocb) {
        error_setg(errp, "req->aiocb != NULL");
        return false;
    }
    if (req->opaque) {
        error_setg(errp, "req->opaque != NULL");
        return false;
    }
    if (req->atomic_write) {
        error_setg(errp, "req->atomic_write != false");
        return false;
    }
    if (req->sg.flags & NVME_SG_ALLOC) {
        error_setg(errp, "unexpected NVME_SG_ALLOC flag in req->sg.flags");
        return false;
    }
    return true;
}

static bool nvme_ctrl_pre_save(void *opaque, Error **errp)
{
    NvmeCtrl *n = (NvmeCtrl *)opaque;
    assert(bql_locked());
    // Fetching stops first. Otherwise new commands could start while the namespaces are being
    // drained.
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        if (n->sq[i]) {
            yavo_bh_cancel(n->sq[i]->bh);
        }
    }
    for (int i = 1; i <= NVME_MAX_NAMESPACES; i++) {
        if (n->namespaces[i]) {
            nvme_ns_drain(n->namespaces[i]);
        }
    }
    for (int i = 0; i < n->outstanding_aers; i++) {
        if (!nvme_check_parked(n->aer_reqs[i], true, errp)) {
            return false;
        }
    }
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        NvmeSQueue *sq = n->sq[i];
        if (!sq) {
            continue;
        }
        // After the drain only event requests may be left in flight. Any other command would be
        // missing from the stream, so the save is refused.
        for (NvmeRequest *r = sq->out_req_list.head; r; r = r->next) {
            bool parked = false;
            for (int a = 0; a < n->outstanding_aers; a++) {
                parked |= n->aer_reqs[a] == r;
            }
            if (!parked) {
                error_setg(errp, "a command of queue %u is still in flight", sq->sqid);
                return false;
            }
        }
    }
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        NvmeCQueue *cq = n->cq[i];
        if (!cq) {
            continue;
        }
        yavo_bh_cancel(cq->bh);
        // Posts what fits now, as the bottom half has been cancelled. Completions that found the
        // queue full are saved along with it.
        nvme_post_cqes(cq);
        // With room left, the posting can only have stopped at a failed write to guest memory.
        if (cq->req_list.head && !nvme_cq_full(cq)) {
            error_setg(errp, "completions are stuck in queue %u, which is not full", cq->cqid);
            return false;
        }
        for (NvmeRequest *r = cq->req_list.head; r; r = r->next) {
            if (!nvme_check_parked(r, false, errp)) {
                return false;
            }
        }
    }
    for (int i = 1; i <= NVME_MAX_NAMESPACES; i++) {
        // The stream has room for the state of the embedded namespace alone.
        if (n->namespaces[i] && n->namespaces[i] != &n->namespace_) {
            error_setg(errp, "only one NVMe namespace is supported for migration");
            return false;
        }
    }
    return true;
}

// The write order here is the read order in nvme_get_req, and a change in one needs the same
// change in the other. Pointers are left out: the queue is found again through cqe.sq_id.
static void nvme_put_req(YAVOFile *f, NvmeRequest *r)
{
    yavo_put_be16(f, r->status);
    yavo_put_be32(f, r->cqe.result);
    yavo_put_be32(f, r->cqe.dw1);
    yavo_put_be16(f, r->cqe.sq_head);
    yavo_put_be16(f, r->cqe.sq_id);
    yavo_put_be16(f, r->cqe.cid);
    yavo_put_be16(f, r->cqe.status);
    yavo_put_buffer(f, (const uint8_t *)&r->cmd, sizeof(r->cmd));
}

// Holds a request from the stream until all queues have been checked; real requests exist only
// after the queues are rebuilt.
struct NvmeLoadedReq {
    uint16_t status;
    NvmeCqe cqe;
    NvmeCmd cmd;
};

static void nvme_get_req(YAVOFile *f, NvmeLoadedReq *r)
{
    r->status = yavo_get_be16(f);
    r->cqe.result = yavo_get_be32(f);
    r->cqe.dw1 = yavo_get_be32(f);
    r->cqe.sq_head = yavo_get_be16(f);
    r->cqe.sq_id = yavo_get_be16(f);
    r->cqe.cid = yavo_get_be16(f);
    r->cqe.status = yavo_get_be16(f);
    yavo_get_buffer(f, (uint8_t *)&r->cmd, sizeof(r->cmd));
}

static int nvme_state_put(YAVOFile *f, void *pv, size_t size, const SavedStateField *field,
                          JsonWriter *vmdesc)
{
    (void)size;
    (void)field;
    (void)vmdesc;
    // Writes the state in a fixed order without tags, so nvme_state_get has to read the same
    // fields with the same widths. Counts go ahead of their lists.
    NvmeCtrl *n = (NvmeCtrl *)pv;
    yavo_put_buffer(f, n->bar, sizeof(n->bar));
    yavo_put_byte(f, n->qs_created);
    yavo_put_be32(f, n->page_size);
    yavo_put_be16(f, n->page_bits);
    yavo_put_be16(f, n->max_prp_ents);
    yavo_put_be32(f, (uint32_t)n->params.mqes + 1);
    yavo_put_byte(f, n->outstanding_aers);
    yavo_put_be32(f, n->irq_status);
    yavo_put_be32(f, (uint32_t)n->cq_pending);
    yavo_put_be64(f, n->host_timestamp);
    yavo_put_be64(f, (uint64_t)n->timestamp_set_ms);
    yavo_put_be64(f, (uint64_t)n->starttime_ms);
    yavo_put_be16(f, n->temperature);
    yavo_put_byte(f, n->smart_critical_warning);
    yavo_put_be32(f, n->conf_msix_qsize);
    yavo_put_be32(f, n->conf_ioqpairs);
    yavo_put_be64(f, n->dbbuf_dbs);
    yavo_put_be64(f, n->dbbuf_eis);
    yavo_put_byte(f, n->dbbuf_enabled);
    yavo_put_byte(f, n->aer_mask);
    for (int i = 0; i < n->outstanding_aers; i++) {
        nvme_put_req(f, n->aer_reqs[i]);
    }
    yavo_put_be32(f, (uint32_t)n->aer_queued);
    for (int i = 0; i < n->aer_queued; i++) {
        yavo_put_byte(f, n->aer_queue[i].type);
        yavo_put_byte(f, n->aer_queue[i].info);
        yavo_put_byte(f, n->aer_queue[i].log_page);
        // A filler byte that makes each event four bytes long; the reader skips it.
        yavo_put_byte(f, 0);
    }
    NvmeNamespace *ns = &n->namespace_;
    // Written even without an embedded namespace, so the layout of the stream does not depend on
    // the configuration.
    yavo_put_byte(f, ns->blkconf.blk ? blk_enable_write_cache(ns->blkconf.blk) : 0);
    yavo_put_be32(f, ns->err_rec);
    yavo_put_be16(f, ns->status);
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        NvmeSQueue *sq = n->sq[i];
        // A presence byte for each slot keeps the positions aligned: an unused queue takes one
        // byte, and the reader knows the number from the index.
        yavo_put_byte(f, sq != nullptr);
        if (sq) {
            yavo_put_be16(f, sq->sqid);
            yavo_put_be16(f, sq->cqid);
            yavo_put_be32(f, sq->head);
            yavo_put_be32(f, sq->tail);
            yavo_put_be32(f, sq->size);
            yavo_put_be64(f, sq->dma_addr);
        }
    }
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        NvmeCQueue *cq = n->cq[i];
        yavo_put_byte(f, cq != nullptr);
        if (cq) {
            yavo_put_byte(f, cq->phase);
            yavo_put_be16(f, cq->cqid);
            yavo_put_be16(f, cq->irq_enabled);
            yavo_put_be32(f, cq->head);
            yavo_put_be32(f, cq->tail);
            yavo_put_be32(f, cq->vector);
            yavo_put_be32(f, cq->size);
            yavo_put_be64(f, cq->dma_addr);
            // The list has no stored length, so it is counted first; the reader needs the number
            // before the entries.
            uint32_t count = 0;
            for (NvmeRequest *r = cq->req_list.head; r; r = r->next) count++;
            yavo_put_be32(f, count);
            for (NvmeRequest *r = cq->req_list.head; r; r = r->next) nvme_put_req(f, r);
        }
    }
    yavo_put_be16(f, n->temp_thresh_hi);
    yavo_put_be16(f, n->temp_thresh_low);
    yavo_put_be32(f, n->async_config);
    yavo_put_buffer(f, n->hbs, sizeof(n->hbs));
    yavo_put_be32(f, n->dn);
    yavo_put_be32(f, n->atomic.atomic_max_write_size);
    yavo_put_be64(f, n->atomic.atomic_boundary);
    yavo_put_be64(f, n->atomic.atomic_nabo);
    yavo_put_byte(f, n->atomic.atomic_writes);
    return 0;
}

// A submission queue as read from the stream, held back until it has been checked against its
// completion queue.
struct NvmeLoadedSq {
    bool present;
    uint16_t sqid, cqid;
    uint32_t head, tail, size;
    uint64_t dma_addr;
};

struct NvmeLoadedCq {
    bool present;
    uint8_t phase;
    uint16_t cqid, irq_enabled;
    uint32_t head, tail, vector, size;
    uint64_t dma_addr;
    uint32_t nreq;
    // Allocated while reading and freed at the end of nvme_state_get on success and failure alike;
    // null for queues that were not reached.
    NvmeLoadedReq *reqs;
};

static int nvme_load_fail(YAVOFile *f, const char *msg)
{
    Error *err = nullptr;
    error_setg(&err, "%s", msg);
    yavo_file_set_error_obj(f, -EINVAL, err);
    return -EINVAL;
}

// Reads the stream in the order of nvme_state_put, keeps the queue records in temporary arrays and
// checks them, and only then resets the controller and builds the queues. Numbers from the stream
// are used as an index or a size only after a check.
static int nvme_state_get(YAVOFile *f, void *pv, size_t size, const SavedStateField *field)
{
    (void)size;
    (void)field;
    NvmeCtrl *n = (NvmeCtrl *)pv;
    // The limit comes from this controller's own property, not from the stream, which is why the
    // saved value is read and dropped.
    const uint32_t max_entries = (uint32_t)n->params.mqes + 1;
    int ret = 0;
    // The count is a single byte, so 256 places are enough for whatever the stream says.
    NvmeLoadedReq aers[256];
    NvmeLoadedSq *sqs = g_new0(NvmeLoadedSq, n->nr_queue_slots);
    NvmeLoadedCq *cqs = g_new0(NvmeLoadedCq, n->nr_queue_slots);
    uint8_t bar[NVME_REG_SIZE];
    uint8_t naers;
    int32_t nqueued;

    yavo_get_buffer(f, bar, sizeof(bar));
    bool qs_created = yavo_get_byte(f);
    uint32_t page_size = yavo_get_be32(f);
    uint16_t page_bits = yavo_get_be16(f);
    uint16_t max_prp_ents = yavo_get_be16(f);
    (void)yavo_get_be32(f);  // maximum queue entries, derived here from "mqes"
    naers = yavo_get_byte(f);
    uint32_t irq_status = yavo_get_be32(f);
    int32_t cq_pending = (int32_t)yavo_get_be32(f);
    uint64_t host_timestamp = yavo_get_be64(f);
    int64_t ts_set = (int64_t)yavo_get_be64(f);
    int64_t starttime = (int64_t)yavo_get_be64(f);
    uint16_t temperature = yavo_get_be16(f);
    uint8_t smart = yavo_get_byte(f);
    uint32_t conf_msix_qsize = yavo_get_be32(f);
    uint32_t conf_ioqpairs = yavo_get_be32(f);
    uint64_t dbs = yavo_get_be64(f);
    uint64_t eis = yavo_get_be64(f);
    bool dbbuf_enabled = yavo_get_byte(f);
    uint8_t aer_mask = yavo_get_byte(f);
    // aer_reqs has aerl + 1 places, so a larger count must not get through.
    if (naers > (unsigned)n->params.aerl + 1) {
        ret = nvme_load_fail(f, "inconsistent migration stream (outstanding_aers)");
        goto out;
    }
    for (int i = 0; i < naers; i++) {
        nvme_get_req(f, &aers[i]);
    }
    nqueued = (int32_t)yavo_get_be32(f);
    if (nqueued < 0 || (uint32_t)nqueued > n->params.aer_max_queued) {
        ret = nvme_load_fail(f, "inconsistent migration stream (aer_queued)");
        goto out;
    }
    for (int i = 0; i < nqueued; i++) {
        n->aer_queue[i].type = yavo_get_byte(f);
        n->aer_queue[i].info = yavo_get_byte(f);
        n->aer_queue[i].log_page = yavo_get_byte(f);
        (void)yavo_get_byte(f);
        // The type is used as a bit number in the eight-bit aer_mask, so nothing above 7 can be
        // accepted.
        if (n->aer_queue[i].type > 7) {
            ret = nvme_load_fail(f, "inconsistent migration stream (event type)");
            goto out;
        }
    }
    {
        bool wce = yavo_get_byte(f);
        uint32_t err_rec = yavo_get_be32(f);
        uint16_t ns_status = yavo_get_be16(f);
        // The three values are read in any case, to keep the position in the stream, and used only
        // if there is a namespace to take them.
        if (n->namespace_.blkconf.blk) {
            blk_set_enable_write_cache(n->namespace_.blkconf.blk, wce);
            n->namespace_.err_rec = err_rec;
            n->namespace_.status = ns_status;
        }
    }
    // The page fields have to agree with each other and with the 4 KiB to 64 KiB range the
    // controller offers. For 12 bits that is 4096 bytes and 512 entries. Queue and vector counts
    // may not exceed what was realized.
    if (page_bits < 12 || page_bits > 16 || page_size != 1u << page_bits ||
        max_prp_ents != page_size / 8 || !conf_ioqpairs || conf_ioqpairs > n->params.max_ioqpairs ||
        !conf_msix_qsize || conf_msix_qsize > n->params.msix_qsize) {
        ret = nvme_load_fail(f, "inconsistent migration stream (controller limits)");
        goto out;
    }
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        NvmeLoadedSq *q = &sqs[i];
        q->present = yavo_get_byte(f);
        if (!q->present) {
            continue;
        }
        q->sqid = yavo_get_be16(f);
        q->cqid = yavo_get_be16(f);
        q->head = yavo_get_be32(f);
        q->tail = yavo_get_be32(f);
        q->size = yavo_get_be32(f);
        q->dma_addr = yavo_get_be64(f);
        // Queues are saved in the order of their numbers, so a mismatch shows that the reader is
        // out of step with the stream.
        if (q->sqid != i) {
            ret = nvme_load_fail(f, "inconsistent migration stream (sq->sqid != i)");
            goto out;
        }
        // Head and tail below the size, and a size of at least 2, are what the ring arithmetic
        // assumes. The completion queue number is limited here so that it can be used as an index
        // further down.
        if (q->size < 2 || q->size > max_entries || q->head >= q->size || q->tail >= q->size ||
            q->cqid >= n->nr_queue_slots) {
            ret = nvme_load_fail(f, "inconsistent migration stream (submission queue)");
            goto out;
        }
    }
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        NvmeLoadedCq *q = &cqs[i];
        q->present = yavo_get_byte(f);
        if (!q->present) {
            continue;
        }
        q->phase = yavo_get_byte(f);
        q->cqid = yavo_get_be16(f);
        q->irq_enabled = yavo_get_be16(f);
        q->head = yavo_get_be32(f);
        q->tail = yavo_get_be32(f);
        q->vector = yavo_get_be32(f);
        q->size = yavo_get_be32(f);
        q->dma_addr = yavo_get_be64(f);
        q->nreq = yavo_get_be32(f);
        if (q->cqid != i) {
            ret = nvme_load_fail(f, "inconsistent migration stream (cq->cqid != i)");
            goto out;
        }
        // The number of waiting requests is limited before it becomes an allocation. The phase can
        // be only 0 or 1, and the vector must lie within the count read earlier.
        if (q->size < 2 || q->size > max_entries || q->head >= q->size || q->tail >= q->size ||
            q->phase > 1 || q->vector >= conf_msix_qsize || q->nreq > q->size) {
            ret = nvme_load_fail(f, "inconsistent migration stream (completion queue)");
            goto out;
        }
        q->reqs = g_new0(NvmeLoadedReq, q->nreq ? q->nreq : 1);
        for (uint32_t r = 0; r < q->nreq; r++) {
            nvme_get_req(f, &q->reqs[r]);
        }
    }
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        // Checked after both lists are complete. nvme_init_sq would otherwise stop the program
        // with its assertion.
        if (sqs[i].present && !cqs[sqs[i].cqid].present) {
            ret = nvme_load_fail(f, "inconsistent migration stream (n->cq[sq->cqid] is NULL)");
            goto out;
        }
    }
    if (naers && !sqs[0].present) {
        ret = nvme_load_fail(f, "inconsistent migration stream (no admin queue for parked requests)");
        goto out;
    }
    // Every completion waiting in a queue names a submission queue of it
    // with a free request to carry it.
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        for (uint32_t r = 0; r < cqs[i].nreq; r++) {
            uint16_t sqid = cqs[i].reqs[r].cqe.sq_id;
            if (sqid >= n->nr_queue_slots || !sqs[sqid].present || sqs[sqid].cqid != i) {
                ret = nvme_load_fail(f, "inconsistent migration stream (completion of no queue)");
                goto out;
            }
        }
    }
    {
        uint32_t *used = g_new0(uint32_t, n->nr_queue_slots);
        bool over = false;
        // Parked event requests come out of the admin queue's pool, so they count against it
        // together with its waiting completions.
        used[0] = naers;
        for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
            for (uint32_t r = 0; r < cqs[i].nreq; r++) {
                // Safe as an index, because the loop above has checked every sq_id against the
                // number of slots.
                used[cqs[i].reqs[r].cqe.sq_id]++;
            }
        }
        for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
            // The pool has one request per entry. If a queue needed more, the rebuild below would
            // take a request from an empty free list.
            over |= sqs[i].present && used[i] > sqs[i].size;
        }
        g_free(used);
        if (over) {
            ret = nvme_load_fail(f, "inconsistent migration stream (more requests than entries)");
            goto out;
        }
    }

    // The stream is sound: rebuild the controller from it.
    nvme_ctrl_reset(n);
    // Follows the reset, which clears several registers. The later steps read CC from this copy.
    memcpy(n->bar, bar, sizeof(n->bar));
    n->qs_created = qs_created;
    n->page_size = page_size;
    n->page_bits = page_bits;
    n->max_prp_ents = max_prp_ents;
    n->irq_status = irq_status;
    n->cq_pending = cq_pending;
    n->host_timestamp = host_timestamp;
    n->timestamp_set_ms = ts_set;
    n->starttime_ms = starttime;
    n->temperature = temperature;
    n->smart_critical_warning = smart;
    n->conf_msix_qsize = conf_msix_qsize;
    n->conf_ioqpairs = conf_ioqpairs;
    n->dbbuf_dbs = dbs;
    n->dbbuf_eis = eis;
    // The shadow settings must be in place before the queues are built, as nvme_init_cq and
    // nvme_init_sq work out their doorbell addresses from them.
    n->dbbuf_enabled = dbbuf_enabled;
    n->aer_mask = aer_mask;
    n->aer_queued = nqueued;
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        NvmeLoadedCq *q = &cqs[i];
        if (!q->present) {
            continue;
        }
        // Queue 0 uses the structure inside NvmeCtrl; the others are allocated, matching what
        // nvme_free_cq does.
        NvmeCQueue *cq = i ? g_new0(NvmeCQueue, 1) : &n->admin_cq;
        nvme_init_cq(cq, n, q->dma_addr, q->cqid, (uint16_t)q->vector, q->size, q->irq_enabled);
        // The init function has set the queue to its starting state, so phase and positions are
        // put back after it.
        cq->phase = q->phase;
        cq->head = q->head;
        cq->tail = q->tail;
    }
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        NvmeLoadedSq *q = &sqs[i];
        if (!q->present) {
            continue;
        }
        NvmeSQueue *sq = i ? g_new0(NvmeSQueue, 1) : &n->admin_sq;
        nvme_init_sq(sq, n, q->dma_addr, q->sqid, q->cqid, q->size);
        sq->head = q->head;
        sq->tail = q->tail;
    }
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        NvmeCQueue *cq = n->cq[i];
        for (uint32_t r = 0; cq && r < cqs[i].nreq; r++) {
            NvmeSQueue *sq = n->sq[cqs[i].reqs[r].cqe.sq_id];
            // Takes a free request of the queue that the completion came from. The checks above
            // made sure that one is left.
            NvmeRequest *req = sq->req_list.head;
            nvme_req_list_remove(&sq->req_list, req);
            req->ns = nullptr;
            req->aiocb = nullptr;
            req->opaque = nullptr;
            req->status = cqs[i].reqs[r].status;
            req->cqe = cqs[i].reqs[r].cqe;
            req->cmd = cqs[i].reqs[r].cmd;
            // Appending in stream order keeps the order in which the completions will be posted.
            nvme_req_list_append(&cq->req_list, req);
        }
        if (cq) {
            yavo_bh_schedule(cq->bh);
        }
    }
    for (int i = 0; i < naers; i++) {
        NvmeRequest *req = n->admin_sq.req_list.head;
        nvme_req_list_remove(&n->admin_sq.req_list, req);
        // An event request belongs on the in-flight list as well as in aer_reqs, as after
        // nvme_aer, so that completing, aborting or cancelling it finds it there.
        nvme_req_list_append(&n->admin_sq.out_req_list, req);
        req->ns = nullptr;
        req->aiocb = nullptr;
        req->opaque = nullptr;
        req->status = aers[i].status;
        req->cqe = aers[i].cqe;
        req->cmd = aers[i].cmd;
        n->aer_reqs[i] = req;
    }
    n->outstanding_aers = naers;
    // The reset above has detached the namespaces. A controller that was enabled gets them back
    // here; otherwise this happens at the next enable.
    if (nvme_cc(n) & 1) {
        nvme_attach_namespaces(n);
    }
    // Commands the guest had queued before the save are still between head and tail, and no new
    // doorbell will come for them.
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        if (n->sq[i]) {
            yavo_bh_schedule(n->sq[i]->bh);
        }
    }
    // The rest of the stream is plain values that need no queue, so they go straight into the
    // controller. They come at the end in nvme_state_put as well.
    n->temp_thresh_hi = yavo_get_be16(f);
    n->temp_thresh_low = yavo_get_be16(f);
    n->async_config = yavo_get_be32(f);
    yavo_get_buffer(f, n->hbs, sizeof(n->hbs));
    n->dn = yavo_get_be32(f) & 1;
    n->atomic.atomic_max_write_size = yavo_get_be32(f);
    n->atomic.atomic_boundary = yavo_get_be64(f);
    n->atomic.atomic_nabo = yavo_get_be64(f);
    n->atomic.atomic_writes = yavo_get_byte(f);
    // Puts the interrupt pin at the level that the restored pending bits and mask call for.
    nvme_irq_check(n);
out:
    // The arrays start out zeroed, so queues that were not read have a null pointer here, which
    // g_free accepts.
    for (uint32_t i = 0; i < n->nr_queue_slots; i++) {
        g_free(cqs[i].reqs);
    }
    g_free(sqs);
    g_free(cqs);
    return ret;
}

static const SavedStateFieldType nvme_state_info = {
    .name = "nvme-state",
    .get = nvme_state_get,
    .put = nvme_state_put,
};

// The PCI part and the MSI-X state are loaded before the controller's own state, all from the same
// base address, which is why the offsets are 0.
static const SavedStateField nvme_vmstate_fields[] = {
    {"parent_obj", 0, sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_pci_device, 0, 0,
     nullptr},
    {"parent_obj", 0, sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_msix, 0, 0,
     nullptr},
    vmstate_field("state", 0, sizeof(NvmeCtrl), &nvme_state_info),
    vmstate_end_of_fields(),
};

// The pre-save step can refuse with an error, which keeps a controller with commands in flight
// from being saved.
static const SavedStateDescription nvme_vmstate = {
    .name = "nvme",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_save_with_error = nvme_ctrl_pre_save,
    .fields = nvme_vmstate_fields,
};

static void nvme_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *pc = PCI_DEVICE_CLASS(klass);
    pc->realize = nvme_realize;
    pc->exit = nvme_exit;
    pc->config_write = nvme_pci_write_config;
    pc->config_read = nvme_pci_read_config;
    pc->class_id = 0x0108;
    pc->revision = 2;
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    dc->desc = "Non-Volatile Memory Express";
    device_class_set_props(dc, nvme_props);
    dc->vmsd = &nvme_vmstate;
    // A device reset ends in nvme_pci_reset, the same function that the virtualization commands
    // reach through nvme_function_reset.
    device_class_set_legacy_reset(dc, nvme_pci_reset);
}

static const InterfaceRef nvme_interfaces[] = {{INTERFACE_PCIE_DEVICE}, {nullptr}};

static const TypeDescriptor nvme_info = {
    .name = TYPE_NVME,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(NvmeCtrl),
    .instance_init = nvme_instance_init,
    .class_init = nvme_class_init,
    .interfaces = nvme_interfaces,
};

// Tells controller C that namespace NSID changed (once until the host
// reads the changed-namespace log).
static void nvme_ns_changed(NvmeCtrl *c, uint32_t nsid)
{
    // The flag is lowered again when the host reads the log. Until then further changes to this
    // namespace need no second event, as the log will name it anyway.
    if (!c->changed_ns[nsid]) {
        c->changed_ns[nsid] = true;
        nvme_enqueue_event(c, 2, 0, 0x04);
    }
}

// A namespace realized on the bus: controllers already running attach it
// now; the others do at their next enable.
static void nvme_ns_hot_plug(HotplugHandler *hh, DeviceState *dev, Error **errp)
{
    (void)hh;
    (void)errp;
    NvmeNamespace *ns = NVME_NS(dev);
    NvmeSubsys *subsys = ns->subsys;
    uint32_t nsid = ns->params.nsid;
    if (!subsys || !nsid) {
        return;
    }
    for (int i = 0; i < NVME_MAX_CONTROLLERS; i++) {
        NvmeCtrl *c = nvme_subsys_ctrl(subsys, i);
        // Queues created is the sign of a running controller. One that already has this number in
        // use is skipped.
        if (!c || !c->qs_created || c->namespaces[nsid]) {
            continue;
        }
        if ((ns->csi == 2 && ((nvme_cc(c) >> 4) & 7) != 6) || ns->params.detached) {
            continue;
        }
        // The same ownership rule as at enable: a private namespace goes to its owner.
        if (!ns->params.shared && ns->owner_ctrl && ns->owner_ctrl != c) {
            continue;
        }
        nvme_attach_ns(c, ns);
        nvme_update_dmrsl(c);
        // Comes after the attach, so that a host reacting to the event finds the namespace.
        nvme_ns_changed(c, nsid);
    }
}

static void nvme_ns_hot_unplug(HotplugHandler *hh, DeviceState *dev, Error **errp)
{
    NvmeNamespace *ns = NVME_NS(dev);
    NvmeSubsys *subsys = ns->subsys;
    uint32_t nsid = ns->params.nsid;
    // I/O has to finish before controllers lose their pointer to the namespace.
    nvme_ns_drain(ns);
    if (subsys && nsid) {
        for (int i = 0; i < NVME_MAX_CONTROLLERS; i++) {
            NvmeCtrl *c = nvme_subsys_ctrl(subsys, i);
            if (!c || c->namespaces[nsid] != ns) {
                continue;
            }
            assert(ns->attached > 0);
            // Other controllers may hold the namespace too when it is shared, so the loop goes on
            // through the whole subsystem.
            c->namespaces[nsid] = nullptr;
            ns->attached--;
            nvme_update_dmrsl(c);
            nvme_ns_changed(c, nsid);
        }
    }
    // Last step, since it removes the device to which ns belongs.
    ydev_simple_device_unplug_cb(hh, dev, errp);
}

static void nvme_bus_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    HotplugHandlerClass *hc = OBJECT_CLASS_CHECK(HotplugHandlerClass, klass, TYPE_HOTPLUG_HANDLER);
    // Makes the bus its own hotplug handler, set up by ybus_set_bus_hotplug_handler in realize, so
    // that adding or removing a namespace device on it ends up in the two functions above.
    hc->plug = nvme_ns_hot_plug;
    hc->unplug = nvme_ns_hot_unplug;
}

static const InterfaceRef nvme_bus_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {nullptr}};

static const TypeDescriptor nvme_bus_info = {
    .name = TYPE_NVME_BUS,
    .parent = TYPE_BUS,
    .instance_size = sizeof(BusState),
    .class_init = nvme_bus_class_init,
    .interfaces = nvme_bus_interfaces,
};

static void nvme_register_types(void)
{
    // The controller creates its bus by type name while it is realized, so both types have to be
    // registered.
    type_register_static(&nvme_info);
    type_register_static(&nvme_bus_info);
}

type_init(nvme_register_types)
