// "ufs": a Universal Flash Storage host controller on PCI Express. The
// guest programs the register file in BAR 0, runs UIC commands to bring the
// link up, and places UTP transfer request descriptors in a list (or, with
// "mcq", in circular submission queues); the controller reads each request
// UPIU and its PRDT, executes NOP, SCSI command and query transactions,
// writes the response UPIU and the descriptor back and raises INTx.
//
// Every descriptor, offset, length and PRDT entry is guest input: the
// request and response UPIUs live in fixed 288-byte buffers, guest-memory
// ranges that wrap are refused, and a PRDT becomes a scatter list that the
// SCSI layer walks within the command's own transfer length.
#include <inttypes.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/pci/pci_regs.h"
#include "hw/scsi/ufs.h"
#include "migration/vmstate.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"

// Moves guest requests through two transports that share one execution path. In list mode a
// doorbell write marks slots ready, one bottom half fetches and executes them, and another writes
// the results back and clears the doorbell bits. With mcq, a tail write schedules the submission
// queue's bottom half, which takes requests from a free list, and finished requests wait until the
// completion queue has room. Both paths meet in ufs_exec_req and ufs_complete_req, where req->sq
// tells them apart. A completion queue must be created before the submission queues that name it
// and removed after them.
UfsHostState *UFS(void *obj) { return OBJECT_CHECK(UfsHostState, obj, TYPE_UFS); }

enum {
    R_CAP = 0x00,
    R_MCQCAP = 0x04,
    R_VER = 0x08,
    R_IS = 0x20,
    R_IE = 0x24,
    R_HCS = 0x30,
    R_HCE = 0x34,
    R_UTRLBA = 0x50,
    R_UTRLBAU = 0x54,
    R_UTRLDBR = 0x58,
    R_UTRLCLR = 0x5C,
    R_UTRLRSR = 0x60,
    R_UTRLCNR = 0x64,
    R_UTMRLBA = 0x70,
    R_UTMRLBAU = 0x74,
    R_UTMRLDBR = 0x78,
    R_UTMRLCLR = 0x7C,
    R_UTMRLRSR = 0x80,
    R_UICCMD = 0x90,
    R_UCMDARG1 = 0x94,
    R_UCMDARG2 = 0x98,
    R_UCMDARG3 = 0x9C,
    R_CONFIG = 0x300,
    R_MCQCONFIG = 0x380,
};

enum {
    IS_UTRCS = 1u << 0,
    IS_UPMS = 1u << 4,
    IS_UHXS = 1u << 5,
    IS_UHES = 1u << 6,
    IS_UCCS = 1u << 10,
    IS_CQES = 1u << 20,
    // Limits which status bits can drive the interrupt line in ufs_irq_check.
    IS_MASK = 0x171FFF,
};

enum {
    HCS_DP = 1u << 0,
    HCS_UTRLRDY = 1u << 1,
    HCS_UTMRLRDY = 1u << 2,
    HCS_UCRDY = 1u << 3,
    HCS_UPMCRS_SHIFT = 8,
    HCS_UPMCRS_MASK = 7u << 8,
};

// Each queue has a 64-byte configuration block and a 48-byte operation block, indexed by queue
// number.
#define MCQ_CFG_BASE 0x400
#define MCQ_CFG_SIZE 64
#define MCQ_OP_BASE 0x1000
#define MCQ_OP_SIZE 48

// Queue configuration registers (byte offsets in a block).
enum { SQATTR = 0x00, SQLBA = 0x04, SQUBA = 0x08, SQDAO = 0x0C, SQISAO = 0x10, SQCFG = 0x14,
       CQATTR = 0x20, CQLBA = 0x24, CQUBA = 0x28, CQDAO = 0x2C, CQISAO = 0x30, CQCFG = 0x34 };
// Queue operation registers.
enum { SQHP = 0x00, SQTP = 0x04, CQHP = 0x1C, CQTP = 0x20, CQIS = 0x24 };

static inline uint32_t &reg(UfsHostState *u, uint32_t off) { return u->reg[off / 4]; }

// ---------------------------------------------------------------------------
// Interrupts and guest memory

static void ufs_irq_check(UfsHostState *u)
{
    // The line is a level that stays up while an enabled status bit is set. Call this after
    // changing R_IS or R_IE, or the line keeps its old level.
    pci_set_irq(&u->parent_obj, (reg(u, R_IS) & reg(u, R_IE) & IS_MASK) ? 1 : 0);
}

// Refuses a range that wraps past 2^64, and one that passes 4 GiB when the capability register
// lacks the 64-bit addressing bit. A range may end exactly at 4 GiB.
static MemAccessResult ufs_addr_rw(UfsHostState *u, uint64_t addr, void *buf, uint64_t size, bool is_write)
{
    uint64_t end = addr + size;
    if (end < addr) return MEMTX_DECODE_ERROR;
    if (!(reg(u, R_CAP) & (1u << 24)) && end > 0x100000000ull) return MEMTX_DECODE_ERROR;
    // Orders this access after earlier ones, so that a completion entry, for example, does not
    // become visible ahead of the response it refers to.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return address_space_rw(pci_get_address_space(&u->parent_obj), addr, MEMTXATTRS_UNSPECIFIED, buf, size,
                            is_write);
}

static MemAccessResult ufs_addr_read(UfsHostState *u, uint64_t addr, void *buf, uint64_t size)
{
    return ufs_addr_rw(u, addr, buf, size, false);
}

static MemAccessResult ufs_addr_write(UfsHostState *u, uint64_t addr, const void *buf, uint64_t size)
{
    return ufs_addr_rw(u, addr, (void *)buf, size, true);
}

// Descriptors are 32 bytes each, so slot 3 lies 96 bytes after the list base.
static uint64_t ufs_utrl_addr(UfsHostState *u, uint32_t slot)
{
    return ((uint64_t)reg(u, R_UTRLBAU) << 32 | reg(u, R_UTRLBA)) + (uint64_t)slot * 32;
}

static uint64_t ufs_ucd_addr(UfsTransferRequest *req)
{
    return (uint64_t)ufs_le32(req->utrd + 16) | (uint64_t)ufs_le32(req->utrd + 20) << 32;
}

static MemAccessResult ufs_dma_read_utrd(UfsTransferRequest *req)
{
    return ufs_addr_read(req->hc, ufs_utrl_addr(req->hc, req->slot), req->utrd, sizeof req->utrd);
}

// The header is read first because it holds the data segment length, at bytes 10 and 11; then the
// UPIU is read as a whole. The second read uses the length bounded after the first, so it fits
// req_upiu even if guest memory changes in between.
static MemAccessResult ufs_dma_read_req_upiu(UfsTransferRequest *req)
{
    uint64_t addr = ufs_ucd_addr(req);
    MemAccessResult r = ufs_addr_read(req->hc, addr, req->req_upiu, UFS_UPIU_HEADER);
    if (r != MEMTX_OK) return r;
    uint32_t dsl = ufs_be16(req->req_upiu + 10);
    uint32_t len = dsl <= UFS_MAX_DATA_SEGMENT ? UFS_UPIU_DATA_OFFSET + dsl : UFS_UPIU_MAX;
    return ufs_addr_read(req->hc, addr, req->req_upiu, len);
}

// Builds req->sg from the PRDT. A list from an earlier use must be gone by now; ufs_complete_req
// and ufs_clear_req release it. When the table cannot be read, the empty list stays with the
// request for one of them to free.
static MemAccessResult ufs_dma_read_prdt(UfsTransferRequest *req)
{
    UfsHostState *u = req->hc;
    assert(!req->sg && "!req->sg");
    // The SCSI layer always gets a list, an empty one without a PRDT, so a
    // data command without buffers moves nothing rather than looking for
    // a data-transfer hook the controller does not have.
    req->sg = g_new0(DmaScatterList, 1);
    uint32_t n = ufs_le32(req->utrd + 28) & 0xFFFF;
    yavo_sglist_init(req->sg, OBJECT(u), n ? (int)MIN(n, 64u) : 1, pci_get_address_space(&u->parent_obj));
    req->data_len = 0;
    if (!n) return MEMTX_OK;
    // The offset counts 4-byte units from the start of the command descriptor, so 0x80 means byte
    // 512.
    uint64_t off = ((uint64_t)(ufs_le32(req->utrd + 28) >> 16) * 4) % 65536;
    uint8_t *prdt = (uint8_t *)g_malloc((size_t)n * 16);
    MemAccessResult r = ufs_addr_read(u, ufs_ucd_addr(req) + off, prdt, (uint64_t)n * 16);
    if (r == MEMTX_OK) {
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t *e = prdt + 16 * i;
            uint64_t addr = (uint64_t)ufs_le32(e) | (uint64_t)ufs_le32(e + 4) << 32;
            // The field holds the byte count less one: 0 means 1 byte and 0x3FFFF means 256 KiB.
            uint32_t count = (ufs_le32(e + 12) & 0x3FFFF) + 1;
            yavo_sglist_add(req->sg, addr, count);
            req->data_len += count;
        }
    }
    g_free(prdt);
    return r;
}

// Writes the smallest of what the response holds, the room the descriptor declares and the buffer
// size. The room is given in 4-byte units, so 8 allows 32 bytes.
static MemAccessResult ufs_dma_write_rsp_upiu(UfsTransferRequest *req)
{
    uint32_t dw6 = ufs_le32(req->utrd + 24);
    uint32_t rsp_len_dw = dw6 & 0xFFFF, rsp_off_dw = dw6 >> 16;
    uint32_t data_len = UFS_UPIU_DATA_OFFSET + ufs_be16(req->rsp_upiu + 10);
    uint32_t room = rsp_len_dw < UFS_UPIU_MAX / 4 + 1 ? rsp_len_dw * 4 : UFS_UPIU_MAX;
    uint32_t len = MIN(data_len, room);
    len = MIN(len, (uint32_t)UFS_UPIU_MAX);
    return ufs_addr_write(req->hc, ufs_ucd_addr(req) + (uint64_t)rsp_off_dw * 4, req->rsp_upiu, len);
}

// For list slots only. A multi-queue request has slot 0xFFFFFFFF, which names no descriptor, and
// reports through its completion entry.
static MemAccessResult ufs_dma_write_utrd(UfsTransferRequest *req)
{
    return ufs_addr_write(req->hc, ufs_utrl_addr(req->hc, req->slot), req->utrd, sizeof req->utrd);
}

// ---------------------------------------------------------------------------
// Requests

static void ufs_clear_req(UfsTransferRequest *req)
{
    if (req->sreq) {
        // Only on exit: the SCSI request must not call back into a freed slot.
        SCSIReq *sreq = req->sreq;
        req->sreq = nullptr;
        sreq->hba_private = nullptr;
        scsi_req_cancel(sreq);
        scsi_req_unref(sreq);
    }
    if (req->sg) {
        yavo_sglist_destroy(req->sg);
        g_free(req->sg);
        req->sg = nullptr;
    }
    // The state, slot, owner and list link are left alone, so the caller still has to set the
    // state or put the request back on a free list.
    req->data_len = 0;
    memset(req->utrd, 0, sizeof req->utrd);
    memset(req->req_upiu, 0, sizeof req->req_upiu);
    memset(req->rsp_upiu, 0, sizeof req->rsp_upiu);
}

void ufs_build_upiu_header(UfsTransferRequest *req, uint8_t trans_type, uint8_t flags, uint8_t response,
                           uint8_t scsi_status, uint16_t data_segment_length)
{
    uint8_t *h = req->rsp_upiu;
    h[0] = trans_type;
    h[1] = flags;
    // Copies request bytes 2 to 9, among them the LUN and task tag by which the guest matches the
    // response, then overwrites 6, 7 and 9. Byte 8 keeps the request's value.
    memcpy(h + 2, req->req_upiu + 2, 8);
    h[6] = response;
    h[7] = scsi_status;
    h[9] = 0;
    if (trans_type == 0x21) {
        UfsHostState *u = req->hc;
        // The counters may have changed since the last query, so the status is refreshed before
        // the alert is worked out from it.
        ufs_update_ee_status(u);
        // The event alert: wExceptionEventControl against the status.
        h[9] = (u->attrs[0x0D] & u->attrs[0x0E]) ? 1 : 0;
    }
    ufs_put_be16(h + 10, data_segment_length);
}

// Well-known units have fixed numbers and are matched before the number is used as an index into
// lus. A missing unit fails the request without a response header being built.
static int ufs_exec_scsi_cmd(UfsTransferRequest *req)
{
    UfsHostState *u = req->hc;
    uint8_t lun = req->req_upiu[2];
    UfsLogicalUnit *lu = nullptr;
    switch (lun) {
    case UFS_WLUN_REPORT_LUNS: lu = &u->report_wlu; break;
    case UFS_WLUN_DEVICE: lu = &u->dev_wlu; break;
    case UFS_WLUN_BOOT: lu = &u->boot_wlu; break;
    case UFS_WLUN_RPMB: lu = &u->rpmb_wlu; break;
    default:
        if (lun < UFS_MAX_LUS) lu = u->lus[lun];
        break;
    }
    if (!lu || !lu->scsi_op) return UFS_REQUEST_FAIL;
    return lu->scsi_op(lu, req);
}

static int ufs_exec_nop_cmd(UfsTransferRequest *req)
{
    ufs_build_upiu_header(req, 0x20, 0, 0, 0, 0);
    return UFS_REQUEST_SUCCESS;
}

// UFS_REQUEST_NO_COMPLETE means the request is still running and ufs_complete_req is called later.
// Completing it here as well would trip the state assertion there.
static void ufs_exec_req(UfsTransferRequest *req)
{
    int ret;
    switch (req->req_upiu[0]) {
    case 0x00: ret = ufs_exec_nop_cmd(req); break;
    case 0x01: ret = ufs_exec_scsi_cmd(req); break;
    case 0x16: ret = ufs_exec_query_cmd(req); break;
    default: ret = UFS_REQUEST_FAIL; break;
    }
    if (ret != UFS_REQUEST_NO_COMPLETE) ufs_complete_req(req, ret);
}

static void ufs_mcq_complete_req(UfsTransferRequest *req);

// Marks the request finished and leaves the writes to guest memory to a bottom half. Byte 8 of the
// descriptor is the overall status, 0 for success and 1 for failure. The assertion catches a
// second completion.
void ufs_complete_req(UfsTransferRequest *req, int result)
{
    assert(req->state == UFS_REQUEST_RUNNING && "req->state == UFS_REQUEST_RUNNING");
    req->state = UFS_REQUEST_COMPLETE;
    req->utrd[8] = result == UFS_REQUEST_SUCCESS ? 0 : 1;
    // The data phase is over: a request waiting for its completion entry
    // (a full completion queue) holds no scatter list.
    if (req->sg) {
        yavo_sglist_destroy(req->sg);
        g_free(req->sg);
        req->sg = nullptr;
    }
    if (req->sq) {
        ufs_mcq_complete_req(req);
    } else {
        yavo_bh_schedule(req->hc->complete_bh);
    }
}

// Takes ready slots in slot order, not in the order they were rung. The state becomes running
// before execution because a handler may complete the request at once, and ufs_complete_req
// requires that state.
static void ufs_process_req(void *opaque)
{
    UfsHostState *u = (UfsHostState *)opaque;
    for (uint32_t slot = 0; slot < u->nutrs; slot++) {
        UfsTransferRequest *req = &u->req_list[slot];
        if (req->state != UFS_REQUEST_READY) continue;
        req->state = UFS_REQUEST_RUNNING;
        // A descriptor that cannot be read leaves the slot running and
        // without completion, as a device that never answers.
        if (ufs_dma_read_utrd(req) != MEMTX_OK) continue;
        if (ufs_dma_read_req_upiu(req) != MEMTX_OK) continue;
        if (ufs_dma_read_prdt(req) != MEMTX_OK) continue;
        ufs_exec_req(req);
    }
}

static void ufs_sendback_req(void *opaque)
{
    UfsHostState *u = (UfsHostState *)opaque;
    for (uint32_t slot = 0; slot < u->nutrs; slot++) {
        UfsTransferRequest *req = &u->req_list[slot];
        if (req->state != UFS_REQUEST_COMPLETE) continue;
        // Response and descriptor must be in guest memory before the doorbell bit clears, since
        // that tells the guest to look at them. When either write fails, the bit stays set and no
        // completion is signalled.
        if (ufs_dma_write_rsp_upiu(req) != MEMTX_OK || ufs_dma_write_utrd(req) != MEMTX_OK) {
            req->state = UFS_REQUEST_ERROR;
            continue;
        }
        // A failed request raises the completion status regardless; a successful one does so only
        // when bit 24 of the first descriptor word asks for it.
        if (req->utrd[8] != 0 || (ufs_le32(req->utrd) & (1u << 24))) reg(u, R_IS) |= IS_UTRCS;
        reg(u, R_UTRLDBR) &= ~(1u << slot);
        reg(u, R_UTRLCNR) |= 1u << slot;
        ufs_clear_req(req);
        req->state = UFS_REQUEST_IDLE;
    }
    ufs_irq_check(u);
}

static void ufs_process_db(UfsHostState *u, uint32_t val)
{
    // Only newly set bits count: with 0x1 already pending, writing 0x5 starts slot 2 alone.
    uint32_t doorbell = val & ~reg(u, R_UTRLDBR);
    if (!doorbell) return;
    bool stopped = false;
    for (uint32_t slot = 0; slot < u->nutrs && !stopped; slot++) {
        if (!(doorbell & (1u << slot))) continue;
        UfsTransferRequest *req = &u->req_list[slot];
        if (req->state != UFS_REQUEST_IDLE) {
            stopped = true;  // in error or still busy
            break;
        }
        req->state = UFS_REQUEST_READY;
    }
    if (!stopped) yavo_bh_schedule(u->doorbell_bh);
}

// ---------------------------------------------------------------------------
// UIC commands

static uint32_t ufs_dme_attr(uint32_t id)
{
    // The answers are constants, independent of what the guest has set. An unknown attribute reads
    // as 0, and the command still reports success.
    switch (id) {
    case 0x1520: case 0x1540: case 0x1561: case 0x1581: return 1;
    case 0x1571: return 0x11;
    case 0x1586: case 0x1587: return 4;
    default: return 0;
    }
}

// The 3-bit field is cleared before 1 is stored, as OR alone would mix in the old value: 5 | 1
// stays 5.
static void ufs_set_upmcrs_done(UfsHostState *u)
{
    reg(u, R_HCS) = (reg(u, R_HCS) & ~HCS_UPMCRS_MASK) | 1u << HCS_UPMCRS_SHIFT;
}

// Commands finish within the register write. The result code goes into argument 2 before the
// completion bit and the interrupt are raised, and an unknown command completes too, with result
// 1.
static void ufs_process_uiccmd(UfsHostState *u, uint32_t cmd)
{
    uint32_t attr_id = reg(u, R_UCMDARG1) >> 16;
    uint32_t result = 0;
    switch (cmd) {
    case 0x01: case 0x03:
        reg(u, R_UCMDARG3) = ufs_dme_attr(attr_id);
        break;
    case 0x02: case 0x04:
        // A local set of attribute 0x1571 is a power mode change, which completes at once and has
        // its own status bit. Other sets are accepted without being stored.
        if (cmd == 0x02 && attr_id == 0x1571) {
            ufs_set_upmcrs_done(u);
            reg(u, R_IS) |= IS_UPMS;
        }
        break;
    case 0x16:
        // Link startup reports the device present and both request lists ready. This lasts until
        // ufs_write_hce disables the controller.
        reg(u, R_HCS) |= HCS_DP | HCS_UTRLRDY | HCS_UTMRLRDY;
        break;
    case 0x17:
        ufs_set_upmcrs_done(u);
        reg(u, R_IS) |= IS_UHES;
        break;
    case 0x18:
        ufs_set_upmcrs_done(u);
        reg(u, R_IS) |= IS_UHXS;
        break;
    default:
        result = 1;
        break;
    }
    reg(u, R_UCMDARG2) = result;
    reg(u, R_IS) |= IS_UCCS;
    ufs_irq_check(u);
}

// ---------------------------------------------------------------------------
// Multi-circular queues

static void ufs_mcq_process_sq(void *opaque);
static void ufs_mcq_process_cq(void *opaque);

// Appends to the completion queue's list, so results are reported in the order they finish and can
// wait while the guest's queue is full. The same next field links the free list, so a request may
// be on only one of the two.
static void ufs_mcq_complete_req(UfsTransferRequest *req)
{
    UfsCompletionQueue *cq = req->sq->cq;
    req->next = nullptr;
    if (cq->tail) {
        cq->tail->next = req;
    } else {
        cq->head = req;
    }
    cq->tail = req;
    yavo_bh_schedule(cq->bh);
}

// Does not check q: callers compare it with mcq_maxq or take it from an existing queue.
static uint32_t &op_reg(UfsHostState *u, uint32_t q, uint32_t off) { return u->mcq_op[q][off / 4]; }

// Address and size are copied here, so later writes to the base registers have no effect until the
// queue is created again. ufs_mcq_write_sqattr has already checked the queue number, the
// completion queue and the size.
static void ufs_mcq_create_sq(UfsHostState *u, uint32_t q, uint32_t attr)
{
    UfsSubmissionQueue *sq = g_new0(UfsSubmissionQueue, 1);
    sq->hc = u;
    sq->sqid = (uint8_t)q;
    sq->cq = u->cq[(attr >> 16) & 0xFF];
    sq->addr = (uint64_t)u->mcq_cfg[q][SQUBA / 4] << 32 | u->mcq_cfg[q][SQLBA / 4];
    // The field counts 4-byte words less one: 7 gives 32 / 32 = 1 entry, and 255 gives 1024 / 32 =
    // 32.
    sq->size = ((attr & 0xFFFF) * 4 + 4) / 32;
    sq->bh = yavo_bh_new_full(ufs_mcq_process_sq, sq, "ufs_mcq_process_sq",
                              (MemReentrancyGuard *)&DEVICE(u)->mem_reentrancy_guard);
    sq->req = g_new0(UfsTransferRequest, sq->size);
    // Pushing from last to first leaves request 0 at the head of the free list.
    for (uint32_t i = sq->size; i-- > 0;) {
        UfsTransferRequest *r = &sq->req[i];
        r->hc = u;
        r->slot = 0xFFFFFFFF;
        r->sq = sq;
        r->next = sq->free_head;
        sq->free_head = r;
    }
    u->sq[q] = sq;
}

// The bottom half goes first so that it cannot run on a freed queue. After a guest disable the
// queue is idle, but on ufs_exit commands may be running, and ufs_clear_req cancels them.
static void ufs_mcq_free_sq(UfsHostState *u, uint32_t q)
{
    UfsSubmissionQueue *sq = u->sq[q];
    yavo_bh_delete(sq->bh);
    for (uint32_t i = 0; i < sq->size; i++) ufs_clear_req(&sq->req[i]);
    g_free(sq->req);
    g_free(sq);
    u->sq[q] = nullptr;
}

static bool ufs_mcq_sq_idle(UfsSubmissionQueue *sq)
{
    uint32_t n = 0;
    for (UfsTransferRequest *r = sq->free_head; r; r = r->next) n++;
    return n == sq->size;
}

// Bit 31 enables the queue, and only a change of it creates or frees one. False makes
// ufs_mcq_cfg_write keep the old register value, which is how the guest can tell that the write
// was refused.
static bool ufs_mcq_write_sqattr(UfsHostState *u, uint32_t q, uint32_t v)
{
    uint32_t old = u->mcq_cfg[q][SQATTR / 4];
    if ((old & (1u << 31)) && !(v & (1u << 31))) {
        // Requests in use may sit on the completion list or be held by the SCSI layer, so the
        // queue can be freed only when they are all back on its free list.
        if (q >= u->mcq_maxq || !u->sq[q] || !ufs_mcq_sq_idle(u->sq[q])) return false;
        ufs_mcq_free_sq(u, q);
    } else if (!(old & (1u << 31)) && (v & (1u << 31))) {
        uint32_t cqid = (v >> 16) & 0xFF;
        if (q >= u->mcq_maxq || u->sq[q]) return false;
        if (cqid >= u->mcq_maxq || !u->cq[cqid]) return false;
        // Smaller values would give a queue without entries: 6 * 4 + 4 = 28, and 28 / 32 = 0. The
        // head and tail arithmetic would then divide by zero.
        if ((v & 0xFFFF) < 7) return false;
        ufs_mcq_create_sq(u, q, v);
    }
    return true;
}

static bool ufs_mcq_write_cqattr(UfsHostState *u, uint32_t q, uint32_t v)
{
    uint32_t old = u->mcq_cfg[q][CQATTR / 4];
    if ((old & (1u << 31)) && !(v & (1u << 31))) {
        if (q >= u->mcq_maxq || !u->cq[q]) return false;
        // Submission queues keep a pointer to their completion queue, so it may go only after the
        // last of them.
        for (uint32_t i = 0; i < UFS_MAX_MCQ_QNUM; i++) {
            if (u->sq[i] && u->sq[i]->cq == u->cq[q]) return false;
        }
        yavo_bh_delete(u->cq[q]->bh);
        g_free(u->cq[q]);
        u->cq[q] = nullptr;
    } else if (!(old & (1u << 31)) && (v & (1u << 31))) {
        if (q >= u->mcq_maxq || u->cq[q] || (v & 0xFFFF) < 7) return false;
        UfsCompletionQueue *cq = g_new0(UfsCompletionQueue, 1);
        cq->hc = u;
        cq->cqid = (uint8_t)q;
        cq->addr = (uint64_t)u->mcq_cfg[q][CQUBA / 4] << 32 | u->mcq_cfg[q][CQLBA / 4];
        cq->size = ((v & 0xFFFF) * 4 + 4) / 32;
        cq->bh = yavo_bh_new_full(ufs_mcq_process_cq, cq, "ufs_mcq_process_cq",
                                  (MemReentrancyGuard *)&DEVICE(u)->mem_reentrancy_guard);
        u->cq[q] = cq;
    }
    return true;
}

static void ufs_mcq_cfg_write(UfsHostState *u, uint32_t off, uint32_t v)
{
    uint32_t q = off / MCQ_CFG_SIZE, r = off % MCQ_CFG_SIZE;
    switch (r) {
    case SQATTR:
        if (ufs_mcq_write_sqattr(u, q, v)) u->mcq_cfg[q][r / 4] = v;
        break;
    case CQATTR:
        if (ufs_mcq_write_cqattr(u, q, v)) u->mcq_cfg[q][r / 4] = v;
        break;
    case SQLBA: case SQUBA: case SQCFG: case CQLBA: case CQUBA: case CQCFG:
        u->mcq_cfg[q][r / 4] = v;
        break;
    default:  // the doorbell and status offsets are fixed; others do not exist
        break;
    }
}

static void ufs_mcq_op_write(UfsHostState *u, uint32_t off, uint32_t v)
{
    uint32_t q = off / MCQ_OP_SIZE, r = off % MCQ_OP_SIZE;
    if (q >= u->mcq_maxq) return;
    switch (r) {
    case SQTP:
        if (v != op_reg(u, q, SQTP)) {
            UfsSubmissionQueue *sq = u->sq[q];
            if (sq && v < sq->size * 32) yavo_bh_schedule(sq->bh);
        }
        op_reg(u, q, SQTP) = v;
        break;
    case CQHP: {
        UfsCompletionQueue *cq = u->cq[q];
        if (!cq) break;
        uint32_t span = cq->size * 32;
        // Results are waiting and the queue was full, so ufs_mcq_process_cq had stopped; the new
        // head makes room. The test needs the old head, hence the store comes after it. With 8
        // entries, head 0 and tail 224 mean full, since (224 + 32) % 256 = 0.
        if (op_reg(u, q, CQHP) == (op_reg(u, q, CQTP) + 32) % span && cq->head) yavo_bh_schedule(cq->bh);
        op_reg(u, q, CQHP) = v;
        break;
    }
    case CQIS:
        op_reg(u, q, CQIS) &= ~v;
        break;
    default:
        break;
    }
}

// Fetches entries until the head meets the tail or the free list runs out. In the second case
// ufs_mcq_process_cq schedules this again when it returns a request.
static void ufs_mcq_process_sq(void *opaque)
{
    UfsSubmissionQueue *sq = (UfsSubmissionQueue *)opaque;
    UfsHostState *u = sq->hc;
    uint32_t q = sq->sqid, span = sq->size * 32;
    // A tail outside the queue (stored, but refused as a doorbell) would
    // never be reached by the head: nothing is taken until it is valid.
    if (op_reg(u, q, SQTP) >= span || op_reg(u, q, SQTP) % 32) return;
    while (op_reg(u, q, SQHP) != op_reg(u, q, SQTP) && sq->free_head) {
        uint32_t head = op_reg(u, q, SQHP);
        // The tail was checked when written; the head is ours, so it stays
        // inside the queue.
        uint8_t entry[32];
        if (ufs_addr_read(u, sq->addr + head, entry, sizeof entry) != MEMTX_OK) break;
        // The entry is consumed before it runs. When it could not be read, the head still points
        // at it, and the next run tries it again.
        op_reg(u, q, SQHP) = (head + 32) % span;
        UfsTransferRequest *req = sq->free_head;
        sq->free_head = req->next;
        // Frees what the last use may have left before the memset wipes the pointers to it.
        ufs_clear_req(req);
        memset(req, 0, sizeof *req);
        req->hc = u;
        req->slot = 0xFFFFFFFF;
        req->sq = sq;
        memcpy(req->utrd, entry, sizeof entry);
        req->state = UFS_REQUEST_RUNNING;
        if (ufs_dma_read_req_upiu(req) != MEMTX_OK || ufs_dma_read_prdt(req) != MEMTX_OK) continue;
        ufs_exec_req(req);
    }
}

// Reports waiting results while the guest's queue has room. One entry stays unused because equal
// head and tail mean empty, so 8 entries hold 7 results.
static void ufs_mcq_process_cq(void *opaque)
{
    UfsCompletionQueue *cq = (UfsCompletionQueue *)opaque;
    UfsHostState *u = cq->hc;
    uint32_t q = cq->cqid, span = cq->size * 32;
    while (cq->head && op_reg(u, q, CQHP) != (op_reg(u, q, CQTP) + 32) % span) {
        UfsTransferRequest *req = cq->head;
        ufs_dma_write_rsp_upiu(req);
        uint8_t *e = req->cqe;
        memset(e, 0, sizeof req->cqe);
        // The low bits of the descriptor address carry the submission queue number: 0x10000 from
        // queue 3 becomes 0x10003. This relies on an address with those bits clear.
        uint64_t ucd = ufs_ucd_addr(req) | req->sq->sqid;
        ufs_put_le32(e, (uint32_t)ucd);
        ufs_put_le32(e + 4, (uint32_t)(ucd >> 32));
        memcpy(e + 8, req->utrd + 24, 8);
        e[16] = req->utrd[8];
        e[20] = req->req_upiu[3];
        e[21] = req->req_upiu[2];
        uint32_t tail = op_reg(u, q, CQTP) % span;
        ufs_addr_write(u, cq->addr + tail, e, 32);
        // Has to happen before the request goes onto the free list, which reuses next.
        cq->head = req->next;
        if (!cq->head) cq->tail = nullptr;
        // The tail moves only after the response and the entry have been written, as the guest
        // reads entries up to it.
        op_reg(u, q, CQTP) = (tail + 32) % span;
        UfsSubmissionQueue *sq = req->sq;
        // With an empty free list ufs_mcq_process_sq may have stopped for want of a request. The
        // test must come before this one is put back, or the list would no longer look empty.
        if (!sq->free_head && op_reg(u, sq->sqid, SQTP) != op_reg(u, sq->sqid, SQHP)) yavo_bh_schedule(sq->bh);
        ufs_clear_req(req);
        req->next = sq->free_head;
        sq->free_head = req;
    }
    // Signals whenever the guest has unread entries, even if this run added none.
    if (op_reg(u, q, CQTP) != op_reg(u, q, CQHP)) {
        op_reg(u, q, CQIS) |= 1;
        reg(u, R_IS) |= IS_CQES;
        ufs_irq_check(u);
    }
}

// ---------------------------------------------------------------------------
// Register file

static uint64_t ufs_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    (void)size;
    UfsHostState *u = (UfsHostState *)opaque;
    // Offsets round down to a 4-byte register. Without mcq the queue windows read as 0, like
    // unassigned offsets.
    addr &= ~(hwaddr)3;
    if (addr < UFS_REG_FILE_END) return u->reg[addr / 4];
    if (u->mcq && addr >= MCQ_CFG_BASE && addr < MCQ_CFG_BASE + UFS_MAX_MCQ_QNUM * MCQ_CFG_SIZE) {
        uint32_t off = (uint32_t)(addr - MCQ_CFG_BASE);
        return u->mcq_cfg[off / MCQ_CFG_SIZE][off % MCQ_CFG_SIZE / 4];
    }
    if (u->mcq && addr >= MCQ_OP_BASE && addr < MCQ_OP_BASE + UFS_MAX_MCQ_QNUM * MCQ_OP_SIZE) {
        uint32_t off = (uint32_t)(addr - MCQ_OP_BASE);
        return u->mcq_op[off / MCQ_OP_SIZE][off % MCQ_OP_SIZE / 4];
    }
    return 0;
}

// Only a change of the enable bit acts. Enabling is ready at once; disabling clears the whole
// status register, so the guest has to repeat link startup.
static void ufs_write_hce(UfsHostState *u, uint32_t v)
{
    uint32_t hce = reg(u, R_HCE) & 1;
    if ((v & 1) && !hce) {
        reg(u, R_HCS) |= HCS_UCRDY;
        reg(u, R_HCE) |= 1;
    } else if (!(v & 1) && hce) {
        reg(u, R_HCS) = 0;
        reg(u, R_HCE) &= ~1u;
    }
}

static void ufs_mmio_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    (void)size;
    UfsHostState *u = (UfsHostState *)opaque;
    uint32_t v = (uint32_t)data;
    addr &= ~(hwaddr)3;
    if (addr >= UFS_REG_FILE_END) {
        if (u->mcq && addr >= MCQ_CFG_BASE && addr < MCQ_CFG_BASE + UFS_MAX_MCQ_QNUM * MCQ_CFG_SIZE) {
            ufs_mcq_cfg_write(u, (uint32_t)(addr - MCQ_CFG_BASE), v);
        } else if (u->mcq && addr >= MCQ_OP_BASE && addr < MCQ_OP_BASE + UFS_MAX_MCQ_QNUM * MCQ_OP_SIZE) {
            ufs_mcq_op_write(u, (uint32_t)(addr - MCQ_OP_BASE), v);
        }
        return;
    }
    switch (addr) {
    case R_IS:
        // Writing 1 clears a bit. Clearing the last enabled one must also lower the line, hence
        // the check that follows.
        reg(u, R_IS) &= ~v;
        ufs_irq_check(u);
        break;
    case R_IE:
        reg(u, R_IE) = v;
        ufs_irq_check(u);
        break;
    case R_HCE:
        ufs_write_hce(u, v);
        break;
    case R_UTRLBA: case R_UTMRLBA:
        // Keeps list bases on a 1 KiB boundary, the size of 32 descriptors of 32 bytes.
        reg(u, (uint32_t)addr) = v & ~0x3FFu;
        break;
    case R_UTRLBAU: case R_UTRLRSR: case R_UTMRLBAU: case R_UCMDARG1: case R_UCMDARG2: case R_UCMDARG3:
    case R_CONFIG: case R_MCQCONFIG:
        reg(u, (uint32_t)addr) = v;
        break;
    case R_UTRLDBR:
        // ufs_process_db finds new slots by comparing with the register, so it must run before the
        // bits are merged in.
        ufs_process_db(u, v);
        reg(u, R_UTRLDBR) |= v;
        break;
    case R_UTRLCNR:
        reg(u, R_UTRLCNR) &= ~v;
        break;
    case R_UICCMD:
        ufs_process_uiccmd(u, v);
        break;
    default:  // read-only, unsupported (UTRLCLR, task management) or absent
        break;
    }
}

static const MemoryRegionAccessOps ufs_mmio_ops = {
    .read = ufs_mmio_read,
    .write = ufs_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_size = 4, .max_size = 4},
};

// ---------------------------------------------------------------------------
// Realize and exit

static void ufs_init_regs(UfsHostState *u)
{
    memset(u->reg, 0, sizeof u->reg);
    // Counts are stored less one, so 32 slots read as 31. Bit 24 announces 64-bit addressing,
    // which ufs_addr_rw checks, and bit 30 the multi-queue mode.
    uint32_t cap = (uint32_t)(u->nutrs - 1) | 2u << 8 | (uint32_t)(u->nutmrs - 1) << 16 | 1u << 24;
    if (u->mcq) cap |= 1u << 30;
    reg(u, R_CAP) = cap;
    reg(u, R_VER) = 0x00000410;
    if (u->mcq) {
        reg(u, R_MCQCAP) = (uint32_t)(u->mcq_maxq - 1) | 1u << 9 | 2u << 16;
        reg(u, R_MCQCONFIG) = 0x1F00;
        for (uint32_t q = 0; q < UFS_MAX_MCQ_QNUM; q++) {
            // Tells the guest where each queue's operation registers are. For queue 1 the
            // submission pair starts at 0x1030 and the completion pair at 0x104C.
            u->mcq_cfg[q][SQDAO / 4] = MCQ_OP_BASE + MCQ_OP_SIZE * q;
            u->mcq_cfg[q][SQISAO / 4] = MCQ_OP_BASE + 0x14 + MCQ_OP_SIZE * q;
            u->mcq_cfg[q][CQDAO / 4] = MCQ_OP_BASE + 0x1C + MCQ_OP_SIZE * q;
            u->mcq_cfg[q][CQISAO / 4] = MCQ_OP_BASE + 0x24 + MCQ_OP_SIZE * q;
        }
    }
}

static bool ufs_check_constraints(UfsHostState *u, Error **errp)
{
    if (u->nutrs > UFS_MAX_NUTRS) {
        error_setg(errp, "nutrs must be less than or equal to %d", UFS_MAX_NUTRS);
        return false;
    }
    if (u->nutmrs > UFS_MAX_NUTMRS) {
        error_setg(errp, "nutmrs must be less than or equal to %d", UFS_MAX_NUTMRS);
        return false;
    }
    if (u->mcq_maxq >= UFS_MAX_MCQ_QNUM) {
        error_setg(errp, "mcq-maxq must be less than %d", UFS_MAX_MCQ_QNUM);
        return false;
    }
    // ufs_init_query_state subtracts the two as unsigned values, so a larger minimum would wrap
    // the resize step.
    if (u->wb_min_size > u->wb_max_size) {
        error_setg(errp, "wb-min-size must be less than or equal wb-max-size");
        return false;
    }
    // Zero slots or queues would make the capability fields wrap; they are
    // refused the same way as too many.
    if (!u->nutrs || !u->nutmrs || !u->mcq_maxq) {
        error_setg(errp, "nutrs, nutmrs and mcq-maxq must be at least 1");
        return false;
    }
    return true;
}

static void ufs_realize(PCIDevice *pci_dev, Error **errp)
{
    UfsHostState *u = UFS(pci_dev);
    // Checked before the first allocation, so a refusal leaves nothing to undo.
    if (!ufs_check_constraints(u, errp)) return;
    DeviceState *d = DEVICE(u);
    u->bus = ybus_new(TYPE_UFS_BUS, d, d->id);
    u->req_list = g_new0(UfsTransferRequest, u->nutrs);
    for (uint32_t i = 0; i < u->nutrs; i++) {
        u->req_list[i].hc = u;
        u->req_list[i].slot = i;
        u->req_list[i].state = UFS_REQUEST_IDLE;
    }
    u->doorbell_bh = yavo_bh_new_full(ufs_process_req, u, "ufs_process_req", (MemReentrancyGuard *)&d->mem_reentrancy_guard);
    u->complete_bh = yavo_bh_new_full(ufs_sendback_req, u, "ufs_sendback_req", (MemReentrancyGuard *)&d->mem_reentrancy_guard);
    memset(u->sq, 0, sizeof u->sq);
    memset(u->cq, 0, sizeof u->cq);
    ufs_init_regs(u);
    ufs_init_query_state(u);
    timer_init_ms(&u->idle_timer, YAVO_CLOCK_VIRTUAL_RT, ufs_idle_timer_cb, u);
    u->idle_timer_on = true;
    timer_mod(&u->idle_timer, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL_RT) + 100);
    uint8_t *conf = pci_dev->config;
    conf[PCI_CLASS_PROG] = 0x01;
    conf[PCI_INTERRUPT_PIN] = 1;
    memory_region_init_io(&u->iomem, OBJECT(u), &ufs_mmio_ops, u, "ufs", 0x2000);
    pci_register_bar(pci_dev, 0, 0, &u->iomem);
    ufs_init_wlu(&u->report_wlu, UFS_WLUN_REPORT_LUNS);
    ufs_init_wlu(&u->dev_wlu, UFS_WLUN_DEVICE);
    ufs_init_wlu(&u->boot_wlu, UFS_WLUN_BOOT);
    ufs_init_wlu(&u->rpmb_wlu, UFS_WLUN_RPMB);
    u->report_wlu.hc = u->dev_wlu.hc = u->boot_wlu.hc = u->rpmb_wlu.hc = u;
}

static void ufs_exit(PCIDevice *pci_dev)
{
    UfsHostState *u = UFS(pci_dev);
    // The timer callback re-arms itself and walks the queues, so it is stopped before they are
    // freed.
    if (u->idle_timer_on) {
        timer_del(&u->idle_timer);
        timer_deinit(&u->idle_timer);
        u->idle_timer_on = false;
    }
    pci_set_irq(pci_dev, 0);
    // Both bottom halves walk req_list, so they are deleted before it is freed.
    yavo_bh_delete(u->doorbell_bh);
    yavo_bh_delete(u->complete_bh);
    u->doorbell_bh = u->complete_bh = nullptr;
    for (uint32_t i = 0; i < u->nutrs; i++) ufs_clear_req(&u->req_list[i]);
    g_free(u->req_list);
    u->req_list = nullptr;
    // Submission queues go before completion queues, the order the guest must follow too, because
    // they point to them and own the requests that may be linked on their lists.
    for (uint32_t q = 0; q < UFS_MAX_MCQ_QNUM; q++) {
        if (u->sq[q]) ufs_mcq_free_sq(u, q);
    }
    for (uint32_t q = 0; q < UFS_MAX_MCQ_QNUM; q++) {
        if (!u->cq[q]) continue;
        yavo_bh_delete(u->cq[q]->bh);
        g_free(u->cq[q]);
        u->cq[q] = nullptr;
    }
}

// The controller cannot be migrated: requests in flight and the MCQ queues
// have no saved form.
static const SavedStateDescription ufs_vmstate = {
    .name = "ufs",
    .not_migratable = true,
};

// The WriteBooster sizes are in allocation units; at 4 MiB each the defaults are 4 GiB and 1 GiB.
// Ranges are checked in ufs_check_constraints.
static const DeviceProperty ufs_props[] = {
    DEFINE_PROP_STRING("serial", UfsHostState, serial),
    DEFINE_PROP_UINT8("nutrs", UfsHostState, nutrs, 32),
    DEFINE_PROP_UINT8("nutmrs", UfsHostState, nutmrs, 8),
    DEFINE_PROP_BOOL("mcq", UfsHostState, mcq, false),
    DEFINE_PROP_UINT8("mcq-maxq", UfsHostState, mcq_maxq, 2),
    DEFINE_PROP_UINT32("wb-max-size", UfsHostState, wb_max_size, 1024),
    DEFINE_PROP_UINT32("wb-min-size", UfsHostState, wb_min_size, 256),
};

static void ufs_class_init(ObjectClass *oc, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(oc);
    PCIDeviceClass *pc = PCI_DEVICE_CLASS(oc);
    pc->realize = ufs_realize;
    pc->exit = ufs_exit;
    pc->vendor_id = 0x1B36;
    pc->device_id = 0x0013;
    // The PCI class code for UFS controllers; ufs_realize sets the programming interface byte that
    // goes with it.
    pc->class_id = 0x0109;
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    dc->desc = "Universal Flash Storage";
    dc->vmsd = &ufs_vmstate;
    device_class_set_props(dc, ufs_props);
}

// Compares the exact type name, so only logical units are accepted and a type derived from them is
// refused as well.
static bool ufs_bus_check_address(BusState *bus, DeviceState *dev, Error **errp)
{
    (void)bus;
    if (strcmp(object_get_typename(OBJECT(dev)), TYPE_UFS_LU) != 0) {
        error_setg(errp, "%s cannot be connected to ufs-bus", object_get_typename(OBJECT(dev)));
        return false;
    }
    return true;
}

// Returns the path of the controller that owns the bus, so units on one bus get the same path
// here.
static char *ufs_bus_get_dev_path(DeviceState *dev)
{
    BusState *bus = ydev_get_parent_bus(dev);
    return ydev_get_dev_path(bus->parent);
}

static void ufs_bus_class_init(ObjectClass *oc, void *data)
{
    (void)data;
    BusClass *bc = BUS_CLASS(oc);
    bc->get_dev_path = ufs_bus_get_dev_path;
    bc->check_address = ufs_bus_check_address;
}

static const InterfaceRef ufs_interfaces[] = {{INTERFACE_PCIE_DEVICE}, {}};

// The bus type is registered along with the controller because ufs_realize creates its bus by that
// type name.
static void ufs_register_types(void)
{
    static const TypeDescriptor ufs_info = {
        .name = TYPE_UFS,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(UfsHostState),
        .class_init = ufs_class_init,
        .interfaces = ufs_interfaces,
    };
    static const TypeDescriptor ufs_bus_info = {
        .name = TYPE_UFS_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(BusState),
        .class_init = ufs_bus_class_init,
    };
    type_register_static(&ufs_info);
    type_register_static(&ufs_bus_info);
}

type_init(ufs_register_types)
