// The NVM command set: Flush, Read, Write, Write Zeroes, Compare, Verify
// and Dataset Management on a namespace's backend, with the separate
// metadata area after the data and the backend's I/O accounting.

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "hw/nvme/nvme.h"
#include "util/error.h"
#include "util/log.h"

static const char *nvme_io_opc_str(uint8_t opc)
{
    switch (opc) {
    case 0x00: return "NVME_NVM_CMD_FLUSH";
    case 0x01: return "NVME_NVM_CMD_WRITE";
    case 0x02: return "NVME_NVM_CMD_READ";
    case 0x05: return "NVME_NVM_CMD_COMPARE";
    case 0x08: return "NVME_NVM_CMD_WRITE_ZEROES";
    case 0x09: return "NVME_NVM_CMD_DSM";
    case 0x0C: return "NVME_NVM_CMD_VERIFY";
    case 0x19: return "NVME_NVM_CMD_COPY";
    default: return "NVME_NVM_CMD_UNKNOWN";
    }
}

// Looked up at completion time through the submission queue's cqid, so the result can be null;
// nvme_req_complete then posts nothing.
static NvmeCQueue *nvme_req_cq(NvmeRequest *req)
{
    return req->sq->ctrl->cq[req->sq->cqid];
}

static void nvme_req_complete(NvmeRequest *req)
{
    // Cleared before the request is queued for completion, so that a finished request no longer
    // refers to a backend operation.
    req->aiocb = nullptr;
    NvmeCQueue *cq = nvme_req_cq(req);
    if (cq) {
        nvme_enqueue_req_completion(cq, req);
    }
}

// The first test catches a sum that wraps past 64 bits. A range may end exactly at nsze: with nsze
// 1000, slba 992 and 8 blocks pass, 9 blocks fail. A length of 0 passes if slba is not beyond
// nsze.
static uint16_t nvme_check_bounds(NvmeNamespace *ns, uint64_t slba, uint32_t nlb)
{
    uint64_t end = slba + nlb;
    if (end < slba || end > ns->nsze) {
        yavo_log_mask(LOG_GUEST_ERROR, "pci_nvme_err_invalid_lba_range slba %llu nlb %u nsze %llu\n",
                      (unsigned long long)slba, nlb, (unsigned long long)ns->nsze);
        return NVME_LBA_RANGE | NVME_DNR;
    }
    return NVME_SUCCESS;
}

// With DULBE on, a range the backend holds no data for (never written or
// deallocated) fails the command.
static uint16_t nvme_check_dulbe(NvmeNamespace *ns, uint64_t slba, uint32_t nlb)
{
    if (!(ns->err_rec & (1u << 16))) {
        return NVME_SUCCESS;
    }
    BlockDriverState *bs = blk_bs(nvme_blk(ns));
    int64_t offset = (int64_t)nvme_l2b(ns, slba);
    int64_t bytes = (int64_t)nvme_l2b(ns, nlb);
    // The block layer answers for one extent at a time, with its length in pnum, so the walk goes
    // on until the range is covered. Treating an empty extent as a failure also guarantees that
    // the loop ends.
    while (bs && bytes > 0) {
        int64_t pnum = 0;
        int ret = bdrv_block_status(bs, offset, bytes, &pnum, nullptr, nullptr);
        if (ret < 0) {
            error_report("unable to get block status: %s", strerror(-ret));
            return NVME_INTERNAL_DEV_ERROR;
        }
        if (!(ret & BDRV_BLOCK_DATA) || pnum <= 0) {
            return NVME_DULB;
        }
        offset += pnum;
        bytes -= pnum;
    }
    return NVME_SUCCESS;
}

// Last step of reads and writes: settles the accounting, turns a backend error into an NVMe status
// and completes the request. A status set earlier is kept, which lets the protection path report a
// failed check with RET 0.
static void nvme_rw_complete_cb(void *opaque, int ret)
{
    NvmeRequest *req = (NvmeRequest *)opaque;
    NvmeNamespace *ns = req->ns;
    uint8_t opc = req->cmd.opcode;
    // Runs before RET is looked at, so the zone is finalized after failed writes too. The range
    // comes from the command, so cdw10 to cdw12 must still describe the blocks written at this
    // point.
    if (ns->csi == 2 && (opc == 0x01 || opc == 0x08 || opc == 0x7D)) {
        nvme_zns_finalize_write(ns, (uint64_t)req->cmd.cdw11 << 32 | req->cmd.cdw10,
                                (req->cmd.cdw12 & 0xFFFF) + 1u);
    }
    BlockAcctStats *stats = blk_get_stats(nvme_blk(ns));
    if (ret) {
        block_acct_failed(stats, &req->acct);
        if (!req->status) {
            switch (req->cmd.opcode) {
            case 0x02: req->status = NVME_UNRECOVERED_READ; break;
            case 0x01:
            case 0x08:
            case 0x7D: req->status = NVME_WRITE_FAULT; break;
            default: req->status = NVME_INTERNAL_DEV_ERROR; break;
            }
        }
        // A cancelled request is expected to end this way and is not logged; it still gets an
        // error status above.
        if (ret != -ECANCELED) {
            error_report("aio failed: %s", strerror(-ret));
        }
    } else {
        block_acct_done(stats, &req->acct);
    }
    nvme_req_complete(req);
}

// After the data: the metadata of the range, when the namespace has any.
static void nvme_rw_cb(void *opaque, int ret)
{
    NvmeRequest *req = (NvmeRequest *)opaque;
    NvmeNamespace *ns = req->ns;
    NvmeCtrl *n = req->sq->ctrl;
    BlockBackend *blk = nvme_blk(ns);
    // A failed data transfer must not touch the metadata, and without metadata the request is
    // already finished.
    if (ret || !ns->lbaf.ms) {
        nvme_rw_complete_cb(req, ret);
        return;
    }
    uint64_t slba = (uint64_t)req->cmd.cdw11 << 32 | req->cmd.cdw10;
    uint32_t nlb = (req->cmd.cdw12 & 0xFFFF) + 1u;
    // The metadata area is indexed by block like the data: with 8 bytes per block, block 100 lies
    // 800 bytes after meta_offset.
    int64_t moff = ns->meta_offset + (int64_t)nvme_m2b(ns, slba);
    if (req->cmd.opcode == 0x08) {
        req->aiocb = blk_aio_pwrite_zeroes(blk, moff, (int64_t)nvme_m2b(ns, nlb), BDRV_REQ_MAY_UNMAP,
                                           nvme_rw_complete_cb, req);
        return;
    }
    // With separate metadata and no metadata pointer the host supplied no buffer, so the command
    // ends after its data.
    if (!nvme_ns_ext(ns) && !req->cmd.mptr) {
        nvme_rw_complete_cb(req, 0);
        return;
    }
    if (nvme_map_mdata(n, nlb, req)) {
        nvme_rw_complete_cb(req, -EFAULT);
        return;
    }
    if (req->cmd.opcode == 0x02) {
        req->aiocb = nvme_blk_read(blk, moff, 1, nvme_rw_complete_cb, req);
    } else {
        req->aiocb = nvme_blk_write(blk, moff, 1, nvme_rw_complete_cb, req);
    }
}

// Reads, writes and write zeroes of namespaces with protection
// information go through bounce buffers for data and metadata.
struct NvmeDifJob {
    NvmeRequest *req;
    uint8_t *data, *mdata;
    size_t len, mlen;
    YAVOIOVector iov, miov;
    uint64_t slba;
    uint32_t nlb;
};

static void nvme_dif_free(NvmeDifJob *job)
{
    yavo_iovec_destroy(&job->iov);
    yavo_iovec_destroy(&job->miov);
    g_free(job->data);
    g_free(job->mdata);
    g_free(job);
}

static void nvme_dif_done(void *opaque, int ret)
{
    // The request pointer is taken out first because the job is gone by the time the request
    // completes.
    NvmeDifJob *job = (NvmeDifJob *)opaque;
    NvmeRequest *req = job->req;
    nvme_dif_free(job);
    nvme_rw_complete_cb(req, ret);
}

// Allocates the job with one vector over each buffer. The buffers start as zeroes, which Write
// Zeroes relies on: its protection information is generated over this data without the host
// sending anything.
static NvmeDifJob *nvme_dif_job(NvmeRequest *req, uint64_t slba, uint32_t nlb)
{
    NvmeNamespace *ns = req->ns;
    NvmeDifJob *job = g_new0(NvmeDifJob, 1);
    job->req = req;
    job->slba = slba;
    job->nlb = nlb;
    job->len = nvme_l2b(ns, nlb);
    job->mlen = nvme_m2b(ns, nlb);
    job->data = (uint8_t *)g_malloc0(job->len);
    job->mdata = (uint8_t *)g_malloc0(job->mlen);
    yavo_iovec_init(&job->iov, 1);
    yavo_iovec_add(&job->iov, job->data, job->len);
    yavo_iovec_init(&job->miov, 1);
    yavo_iovec_add(&job->miov, job->mdata, job->mlen);
    return job;
}

static uint64_t nvme_cmd_reftag(const NvmeCmd *c)
{
    // The reference tag is split over two command words: cdw3 of 1 and cdw14 of 2 give
    // 0x100000002.
    return (uint64_t)c->cdw14 | (uint64_t)c->cdw3 << 32;
}

// Final step of a protected read, with data and metadata both in the bounce buffers. The check
// comes before the transfers, so blocks that fail it do not reach the host.
static void nvme_dif_read_check_cb(void *opaque, int ret)
{
    NvmeDifJob *job = (NvmeDifJob *)opaque;
    NvmeRequest *req = job->req;
    NvmeNamespace *ns = req->ns;
    NvmeCtrl *n = req->sq->ctrl;
    uint16_t prinfo = nvme_prinfo(&req->cmd);
    if (ret) {
        nvme_dif_done(job, ret);
        return;
    }
    uint16_t status = nvme_dif_mangle_mdata(ns, job->mdata, job->mlen, job->slba);
    if (!status) {
        uint64_t reftag = nvme_cmd_reftag(&req->cmd);
        status = nvme_dif_check(ns, job->data, job->len, job->mdata, job->mlen, prinfo, job->slba,
                                (uint16_t)req->cmd.cdw15, (uint16_t)(req->cmd.cdw15 >> 16), &reftag);
    }
    if (!status) {
        status = nvme_tx(n, &req->sg, job->data, (uint32_t)job->len, DMA_DIRECTION_FROM_DEVICE);
    }
    // The data transfer has to come first, because nvme_map_mdata sets up req->sg again for the
    // metadata. Nothing is sent when the tuple is stripped on the controller.
    if (!status && !nvme_pi_strips_metadata(ns, prinfo)) {
        status = nvme_map_mdata(n, job->nlb, req);
        if (!status) {
            status = nvme_tx(n, &req->sg, job->mdata, (uint32_t)job->mlen, DMA_DIRECTION_FROM_DEVICE);
        }
    }
    // The backend did its part, so the job ends with RET 0 and is accounted as done; the outcome
    // of the checks travels in req->status.
    req->status = status;
    nvme_dif_done(job, 0);
}

// Middle step of a protected read: the data has arrived, and the stored metadata is read before
// nvme_dif_read_check_cb looks at either.
static void nvme_dif_read_mdata_cb(void *opaque, int ret)
{
    NvmeDifJob *job = (NvmeDifJob *)opaque;
    NvmeRequest *req = job->req;
    NvmeNamespace *ns = req->ns;
    if (ret) {
        nvme_dif_done(job, ret);
        return;
    }
    req->aiocb = blk_aio_preadv(nvme_blk(ns), ns->meta_offset + (int64_t)nvme_m2b(ns, job->slba),
                                &job->miov, 0, nvme_dif_read_check_cb, job);
}

// Second half of a protected write, also used by Write Zeroes with generated tuples. Metadata is
// written only after the data succeeded; nvme_dif_done then frees the job and completes the
// request.
static void nvme_dif_write_mdata_cb(void *opaque, int ret)
{
    NvmeDifJob *job = (NvmeDifJob *)opaque;
    NvmeRequest *req = job->req;
    NvmeNamespace *ns = req->ns;
    if (ret) {
        nvme_dif_done(job, ret);
        return;
    }
    req->aiocb = blk_aio_pwritev(nvme_blk(ns), ns->meta_offset + (int64_t)nvme_m2b(ns, job->slba),
                                 &job->miov, 0, nvme_dif_done, job);
}

// Handles Read, Write, Zone Append and Write Zeroes on namespaces with protection information. It
// returns a status if the command failed before any backend request was started. With
// NVME_NO_COMPLETE the callbacks own the job and complete the request.
static uint16_t nvme_dif_rw(NvmeCtrl *n, NvmeRequest *req, uint64_t slba, uint32_t nlb)
{
    NvmeNamespace *ns = req->ns;
    BlockBackend *blk = nvme_blk(ns);
    NvmeCmd *c = &req->cmd;
    uint16_t prinfo = nvme_prinfo(c);
    bool pract = prinfo & 0x8;
    uint16_t status;

    if (c->opcode == 0x08) {
        // The low three PRINFO bits ask for checks, and Write Zeroes brings no protection
        // information to check.
        if (prinfo & 0x7) {
            return 0x0181 | NVME_DNR;
        }
        int64_t off = (int64_t)nvme_l2b(ns, slba), bytes = (int64_t)nvme_l2b(ns, nlb);
        block_acct_start(blk_get_stats(blk), &req->acct, 0, BLOCK_ACCT_WRITE);
        if (!pract) {
            req->aiocb = blk_aio_pwrite_zeroes(blk, off, bytes, BDRV_REQ_MAY_UNMAP,
                                               nvme_rw_complete_cb, req);
            return NVME_NO_COMPLETE;
        }
        NvmeDifJob *job = nvme_dif_job(req, slba, nlb);
        uint64_t reftag = nvme_cmd_reftag(c);
        nvme_dif_pract_generate_dif(ns, job->data, job->len, job->mdata, job->mlen,
                                    (uint16_t)c->cdw15, &reftag);
        // No BDRV_REQ_MAY_UNMAP here, unlike the branch above: the range gets tuples of its own,
        // and the backend is not invited to unmap its data.
        req->aiocb = blk_aio_pwrite_zeroes(blk, off, bytes, 0, nvme_dif_write_mdata_cb, job);
        return NVME_NO_COMPLETE;
    }
    status = nvme_map_data(n, nlb, req);
    if (status) {
        return status | NVME_DNR;
    }
    NvmeDifJob *job = nvme_dif_job(req, slba, nlb);
    if (c->opcode == 0x02) {
        block_acct_start(blk_get_stats(blk), &req->acct, (int64_t)job->len, BLOCK_ACCT_READ);
        req->aiocb = blk_aio_preadv(blk, (int64_t)nvme_l2b(ns, slba), &job->iov, 0,
                                    nvme_dif_read_mdata_cb, job);
        return NVME_NO_COMPLETE;
    }
    // The host's data and metadata are brought in and checked completely before anything is
    // written, so a failed check leaves the backend unchanged. The data goes first because mapping
    // the metadata reuses req->sg.
    status = nvme_tx(n, &req->sg, job->data, (uint32_t)job->len, DMA_DIRECTION_TO_DEVICE);
    if (!status && !nvme_pi_strips_metadata(ns, prinfo)) {
        status = nvme_map_mdata(n, nlb, req);
        if (!status) {
            status = nvme_tx(n, &req->sg, job->mdata, (uint32_t)job->mlen, DMA_DIRECTION_TO_DEVICE);
        }
    }
    uint64_t reftag = nvme_cmd_reftag(c);
    if (!status) {
        status = nvme_check_prinfo(ns, prinfo, slba, reftag);
    }
    if (!status) {
        // With PRACT set the tuples are generated from the data just received; otherwise the ones
        // sent by the host are verified.
        if (pract) {
            nvme_dif_pract_generate_dif(ns, job->data, job->len, job->mdata, job->mlen,
                                        (uint16_t)c->cdw15, &reftag);
        } else {
            status = nvme_dif_check(ns, job->data, job->len, job->mdata, job->mlen, prinfo, slba,
                                    (uint16_t)c->cdw15, (uint16_t)(c->cdw15 >> 16), &reftag);
        }
    }
    if (status) {
        nvme_dif_free(job);
        return status;
    }
    block_acct_start(blk_get_stats(blk), &req->acct, (int64_t)job->len, BLOCK_ACCT_WRITE);
    req->aiocb = blk_aio_pwritev(blk, (int64_t)nvme_l2b(ns, slba), &job->iov, 0,
                                 nvme_dif_write_mdata_cb, job);
    return NVME_NO_COMPLETE;
}

// Length to hold against the transfer limit. Metadata counts only when it is interleaved with the
// data, bit 16 of the word at id_ctrl[96] is clear and the controller does not strip it. Eight
// blocks of 512 + 8 bytes then count as 4160 instead of 4096.
static size_t nvme_counted_len(NvmeCtrl *n, NvmeNamespace *ns, uint32_t nlb, uint16_t prinfo)
{
    size_t len = nvme_l2b(ns, nlb);
    if (nvme_ns_ext(ns) && !(nvme_ld32(&n->id_ctrl[96]) & 0x10000) &&
        !nvme_pi_strips_metadata(ns, prinfo)) {
        len += nvme_m2b(ns, nlb);
    }
    return len;
}

// The checks run from size to range to zone state to deallocated blocks, and the first failure
// decides the status. The protected path does its own mapping and accounting, so it branches off
// before both.
static uint16_t nvme_read(NvmeCtrl *n, NvmeRequest *req)
{
    NvmeNamespace *ns = req->ns;
    BlockBackend *blk = nvme_blk(ns);
    uint64_t slba = (uint64_t)req->cmd.cdw11 << 32 | req->cmd.cdw10;
    uint32_t nlb = (req->cmd.cdw12 & 0xFFFF) + 1u;
    uint16_t status = nvme_check_mdts(n, nvme_counted_len(n, ns, nlb, nvme_prinfo(&req->cmd)));
    if (!status) {
        status = nvme_check_bounds(ns, slba, nlb);
    }
    if (!status && ns->csi == 2) {
        status = nvme_zns_check_read(ns, slba, nlb);
    }
    if (!status) {
        status = nvme_check_dulbe(ns, slba, nlb);
    }
    if (!status && (nvme_ns_dps(ns) & 7)) {
        return nvme_dif_rw(n, req, slba, nlb);
    }
    if (!status) {
        status = nvme_map_data(n, nlb, req);
    }
    if (status) {
        block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_READ);
        return status | NVME_DNR;
    }
    block_acct_start(blk_get_stats(blk), &req->acct, (int64_t)nvme_l2b(ns, nlb), BLOCK_ACCT_READ);
    // Completion goes to nvme_rw_cb, which reads the metadata after the data, if the namespace has
    // any.
    req->aiocb = nvme_blk_read(blk, (int64_t)nvme_l2b(ns, slba), 512, nvme_rw_cb, req);
    return NVME_NO_COMPLETE;
}

// Shared by Write, Write Zeroes (WRZ) and Zone Append (APPEND). They differ in where the start
// block comes from, whether host data is mapped and whether reclaim units are charged.
static uint16_t nvme_do_write(NvmeCtrl *n, NvmeRequest *req, bool wrz, bool append = false)
{
    NvmeNamespace *ns = req->ns;
    BlockBackend *blk = nvme_blk(ns);
    uint64_t slba = (uint64_t)req->cmd.cdw11 << 32 | req->cmd.cdw10;
    uint32_t nlb = (req->cmd.cdw12 & 0xFFFF) + 1u;
    uint16_t status = NVME_SUCCESS;
    // For an append the start block is settled here, before the checks and the backend offset
    // below make use of it.
    if (append) {
        status = nvme_zone_append_prepare(n, req, &slba);
        if (status) {
            return status;
        }
    }
    // Write Zeroes moves no data from the host, so the transfer limit does not apply to it.
    if (!wrz) {
        status = nvme_check_mdts(n, nvme_counted_len(n, ns, nlb, nvme_prinfo(&req->cmd)));
    }
    if (!status) {
        status = nvme_check_bounds(ns, slba, nlb);
    }
    if (!status && ns->csi == 2) {
        status = nvme_zns_check_write(n, ns, slba, nlb);
    }
    // Placed after the size, range and zone checks so that a write they reject does not use up
    // reclaim unit space. Write Zeroes is charged like a write; appends are not.
    if (!status && !append) {
        nvme_fdp_account_write(n, ns, &req->cmd, nlb);
    }
    if (!status && (nvme_ns_dps(ns) & 7)) {
        return nvme_dif_rw(n, req, slba, nlb);
    }
    if (!status && !wrz) {
        status = nvme_map_data(n, nlb, req);
    }
    if (status) {
        block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_WRITE);
        return status | NVME_DNR;
    }
    int64_t off = (int64_t)nvme_l2b(ns, slba);
    int64_t bytes = (int64_t)nvme_l2b(ns, nlb);
    if (wrz) {
        block_acct_start(blk_get_stats(blk), &req->acct, 0, BLOCK_ACCT_WRITE);
        req->aiocb = blk_aio_pwrite_zeroes(blk, off, bytes, BDRV_REQ_MAY_UNMAP, nvme_rw_cb, req);
    } else {
        block_acct_start(blk_get_stats(blk), &req->acct, bytes, BLOCK_ACCT_WRITE);
        req->aiocb = nvme_blk_write(blk, off, 512, nvme_rw_cb, req);
    }
    return NVME_NO_COMPLETE;
}

// Flush of one namespace, or of every attached one in identifier order.
struct NvmeFlushJob {
    NvmeRequest *req;
    uint32_t nsid;
    bool broadcast;
};

static void nvme_flush_next(NvmeFlushJob *job);

static void nvme_flush_ns_cb(void *opaque, int ret)
{
    NvmeFlushJob *job = (NvmeFlushJob *)opaque;
    NvmeRequest *req = job->req;
    // The first failure ends a broadcast: the remaining namespaces are not flushed and the error
    // goes to the host.
    if (ret) {
        if (!req->status) {
            req->status = ret == -ECANCELED ? NVME_INTERNAL_DEV_ERROR : NVME_WRITE_FAULT;
        }
        g_free(job);
        nvme_req_complete(req);
        return;
    }
    if (!job->broadcast) {
        g_free(job);
        nvme_req_complete(req);
        return;
    }
    nvme_flush_next(job);
}

static void nvme_flush_next(NvmeFlushJob *job)
{
    NvmeCtrl *n = job->req->sq->ctrl;
    // The increment comes first, so a broadcast starting from 0 begins with identifier 1. Gaps in
    // the table are skipped. When nothing is left, which is at once if no namespace is attached,
    // the job is freed and the request completes.
    while (++job->nsid <= NVME_MAX_NAMESPACES) {
        NvmeNamespace *ns = n->namespaces[job->nsid];
        if (ns) {
            job->req->aiocb = blk_aio_flush(nvme_blk(ns), nvme_flush_ns_cb, job);
            return;
        }
    }
    NvmeRequest *req = job->req;
    g_free(job);
    nvme_req_complete(req);
}

static uint16_t nvme_flush(NvmeCtrl *n, NvmeRequest *req)
{
    uint32_t nsid = req->cmd.nsid;
    NvmeFlushJob *job = g_new0(NvmeFlushJob, 1);
    job->req = req;
    if (nsid == 0xFFFFFFFF) {
        job->broadcast = true;
        job->nsid = 0;
        // This may complete the request before returning, so neither the job nor the request may
        // be touched afterwards.
        nvme_flush_next(job);
        return NVME_NO_COMPLETE;
    }
    if (!nsid || nsid > NVME_MAX_NAMESPACES) {
        g_free(job);
        return NVME_INVALID_NSID | NVME_DNR;
    }
    NvmeNamespace *ns = nvme_ns(n, nsid);
    if (!ns) {
        g_free(job);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // Flush is dispatched before nvme_io_cmd looks up the namespace, so it has to set the
    // request's namespace itself.
    req->ns = ns;
    job->nsid = nsid;
    req->aiocb = blk_aio_flush(nvme_blk(ns), nvme_flush_ns_cb, job);
    return NVME_NO_COMPLETE;
}

// Dataset Management: deallocate the ranges one after another.
struct NvmeDsmRange {
    uint32_t cattr;
    uint32_t nlb;
    uint64_t slba;
};

struct NvmeDsmJob {
    NvmeRequest *req;
    NvmeDsmRange *ranges;
    unsigned nr;
    // Index of the next range to look at, already advanced past the one in flight.
    unsigned idx;
    bool discarded;  // the last request was the discard of [slba, slba + nlb)
    uint64_t slba;
    uint32_t nlb;
};

// Whether the whole byte range reads as zeroes (1), not (0), or the block
// status failed (negative).
static int nvme_block_status_all_zero(NvmeNamespace *ns, int64_t offset, int64_t bytes)
{
    BlockDriverState *bs = blk_bs(nvme_blk(ns));
    while (bs && bytes > 0) {
        int64_t pnum = 0;
        int ret = bdrv_block_status(bs, offset, bytes, &pnum, nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        // An empty extent counts as not zero, which also keeps the loop from running forever.
        if (!(ret & BDRV_BLOCK_ZERO) || pnum <= 0) {
            return 0;
        }
        offset += pnum;
        bytes -= pnum;
    }
    return 1;
}

// Drives the whole command: nvme_dsm calls it once with RET 0 to start, and it is the callback of
// each discard and metadata write after that. Each call starts at most one backend request, so the
// ranges are handled strictly one at a time.
static void nvme_dsm_cb(void *opaque, int ret)
{
    NvmeDsmJob *job = (NvmeDsmJob *)opaque;
    NvmeRequest *req = job->req;
    NvmeNamespace *ns = req->ns;
    NvmeCtrl *n = req->sq->ctrl;
    if (ret) {
        if (!req->status) {
            req->status = NVME_INTERNAL_DEV_ERROR;
        }
        goto done;
    }
    // A discarded range that now reads as zeroes has its metadata zeroed.
    if (job->discarded && ns->lbaf.ms) {
        // Cleared before the metadata write is started, so that its completion moves on to the
        // next range instead of zeroing the same metadata again.
        job->discarded = false;
        int z = nvme_block_status_all_zero(ns, (int64_t)nvme_l2b(ns, job->slba),
                                           (int64_t)nvme_l2b(ns, job->nlb));
        if (z < 0) {
            if (!req->status) {
                req->status = NVME_INTERNAL_DEV_ERROR;
            }
            goto done;
        }
        // A discard may leave the old data readable. Its metadata still belongs to it in that case
        // and is left alone.
        if (z) {
            req->aiocb = blk_aio_pwrite_zeroes(nvme_blk(ns), ns->meta_offset + (int64_t)nvme_m2b(ns, job->slba),
                                               (int64_t)nvme_m2b(ns, job->nlb), BDRV_REQ_MAY_UNMAP,
                                               nvme_dsm_cb, job);
            return;
        }
    }
    job->discarded = false;
    while (job->idx < job->nr) {
        NvmeDsmRange *r = &job->ranges[job->idx++];
        uint64_t slba = r->slba;
        uint32_t nlb = r->nlb;
        // Ranges that are too long, out of bounds or empty are skipped without failing the
        // command; the ones after them are still processed.
        if (nlb > n->dmrsl) {
            continue;
        }
        if (nvme_check_bounds(ns, slba, nlb)) {
            continue;
        }
        if (!nlb) {
            continue;
        }
        job->discarded = true;
        job->slba = slba;
        job->nlb = nlb;
        req->aiocb = blk_aio_pdiscard(nvme_blk(ns), (int64_t)nvme_l2b(ns, slba),
                                      (int64_t)nvme_l2b(ns, nlb), nvme_dsm_cb, job);
        return;
    }
done:
    // Reached when the ranges are used up and on errors alike, so the job and its list are freed
    // in one place before the request completes.
    g_free(job->ranges);
    g_free(job);
    nvme_req_complete(req);
}

static uint16_t nvme_dsm(NvmeCtrl *n, NvmeRequest *req)
{
    uint32_t nr = (req->cmd.cdw10 & 0xFF) + 1u;
    uint32_t attr = req->cmd.cdw11;
    // Only the deallocate attribute has an effect. With the other hints alone the command succeeds
    // without fetching the range list.
    if (!(attr & 0x4)) {
        return NVME_SUCCESS;
    }
    NvmeDsmRange *ranges = g_new0(NvmeDsmRange, nr);
    // The count is zero-based in the command, so there are 1 to 256 ranges and the list is at most
    // 4096 bytes.
    uint16_t status = nvme_h2c(n, ranges, (uint32_t)(sizeof(NvmeDsmRange) * nr), req);
    if (status) {
        g_free(ranges);
        return status;
    }
    NvmeDsmJob *job = g_new0(NvmeDsmJob, 1);
    job->req = req;
    job->ranges = ranges;
    job->nr = nr;
    nvme_dsm_cb(job, 0);
    return NVME_NO_COMPLETE;
}

// Compare and Verify read the range into a bounce buffer first.
struct NvmeBounce {
    NvmeRequest *req;
    uint8_t *data;
    YAVOIOVector iov;
    size_t len;
    uint8_t *mdata;  // the stored metadata of the range, read after the data
    size_t mlen;
    uint64_t slba;
    uint32_t nlb;
    bool md_read;
    BlockCompletionFunc *done;
};

static void nvme_bounce_free(NvmeBounce *b)
{
    yavo_iovec_destroy(&b->iov);
    g_free(b->data);
    g_free(b->mdata);
    g_free(b);
}

// The data has been read: the metadata of the range follows it before
// DONE runs. Returns true when a metadata read was started.
static bool nvme_bounce_read_mdata(NvmeBounce *b, int ret)
{
    NvmeNamespace *ns = b->req->ns;
    // False means the caller goes on to its final work: the read failed, the metadata is already
    // in, or there is none.
    if (ret || b->md_read || !b->mlen) {
        return false;
    }
    // Set before the read starts, because the same callback runs again on its completion and must
    // not request the metadata a second time.
    b->md_read = true;
    yavo_iovec_reset(&b->iov);
    yavo_iovec_add(&b->iov, b->mdata, b->mlen);
    b->req->aiocb = blk_aio_preadv(nvme_blk(ns), ns->meta_offset + (int64_t)nvme_m2b(ns, b->slba), &b->iov,
                                   0, b->done, b);
    return true;
}

// Checks the stored protection information of a range with the command's
// PRINFO, tags and reference tag.
static uint16_t nvme_bounce_check_pi(NvmeBounce *b)
{
    NvmeRequest *req = b->req;
    NvmeNamespace *ns = req->ns;
    // Without protection information there is nothing to verify, so a Verify on such a namespace
    // succeeds once its blocks could be read.
    if (!(nvme_ns_dps(ns) & 7)) {
        return NVME_SUCCESS;
    }
    uint16_t status = nvme_dif_mangle_mdata(ns, b->mdata, b->mlen, b->slba);
    if (!status) {
        uint64_t reftag = nvme_cmd_reftag(&req->cmd);
        status = nvme_dif_check(ns, b->data, b->len, b->mdata, b->mlen, nvme_prinfo(&req->cmd), b->slba,
                                (uint16_t)req->cmd.cdw15, (uint16_t)(req->cmd.cdw15 >> 16), &reftag);
    }
    return status;
}

// Runs after the data read and again after the metadata read; only the last run compares. The
// host's copy is fetched then, through the mapping nvme_compare_or_verify prepared.
static void nvme_compare_cb(void *opaque, int ret)
{
    NvmeBounce *b = (NvmeBounce *)opaque;
    NvmeRequest *req = b->req;
    NvmeNamespace *ns = req->ns;
    NvmeCtrl *n = req->sq->ctrl;
    BlockAcctStats *stats = blk_get_stats(nvme_blk(ns));
    if (nvme_bounce_read_mdata(b, ret)) {
        return;
    }
    if (ret) {
        block_acct_failed(stats, &req->acct);
        if (!req->status) {
            req->status = NVME_UNRECOVERED_READ;
        }
    } else {
        uint8_t *host = (uint8_t *)g_malloc(b->len);
        uint16_t status = nvme_tx(n, &req->sg, host, (uint32_t)b->len, DMA_DIRECTION_TO_DEVICE);
        if (status) {
            req->status = status;
        } else if (memcmp(host, b->data, b->len)) {
            req->status = NVME_CMP_FAILURE | NVME_DNR;
        }
        g_free(host);
        // The metadata is looked at only if the data matched. Mapping it reuses req->sg, so the
        // host data must have been transferred by now.
        if (!req->status && b->mlen) {
            // The metadata: without protection information all of it is
            // compared; with it the stored tuples are checked first, then
            // each block's metadata from the tuple on.
            uint8_t *hostm = (uint8_t *)g_malloc(b->mlen);
            status = nvme_bounce_check_pi(b);
            if (!status) {
                status = nvme_map_mdata(n, b->nlb, req);
            }
            if (!status) {
                status = nvme_tx(n, &req->sg, hostm, (uint32_t)b->mlen, DMA_DIRECTION_TO_DEVICE);
            }
            if (!status) {
                unsigned ms = ns->lbaf.ms;
                // With 16 bytes of metadata per block and the tuple at offset 8, bytes 8 to 15 of
                // each block are compared and the first 8 are ignored.
                unsigned from = (nvme_ns_dps(ns) & 7) ? nvme_pi_tuple_offset(ns) : 0;
                for (uint32_t i = 0; i < b->nlb && !status; i++) {
                    if (memcmp(hostm + (size_t)i * ms + from, b->mdata + (size_t)i * ms + from, ms - from)) {
                        status = NVME_CMP_FAILURE | NVME_DNR;
                    }
                }
            }
            req->status = status;
            g_free(hostm);
        }
        // A miscompare is still a successful read for the backend statistics.
        block_acct_done(stats, &req->acct);
    }
    nvme_bounce_free(b);
    nvme_req_complete(req);
}

static void nvme_verify_cb(void *opaque, int ret)
{
    NvmeBounce *b = (NvmeBounce *)opaque;
    NvmeRequest *req = b->req;
    BlockAcctStats *stats = blk_get_stats(nvme_blk(req->ns));
    if (nvme_bounce_read_mdata(b, ret)) {
        return;
    }
    if (ret) {
        block_acct_failed(stats, &req->acct);
        if (!req->status) {
            req->status = NVME_UNRECOVERED_READ;
        }
    } else {
        block_acct_done(stats, &req->acct);
        req->status = nvme_bounce_check_pi(b);
    }
    nvme_bounce_free(b);
    nvme_req_complete(req);
}

// Compare fetches host data and so obeys the MDTS limit. Verify transfers nothing and has its own
// limit, the page size shifted by vsl: 4096-byte pages with vsl 7 allow 524288 bytes.
static uint16_t nvme_compare_or_verify(NvmeCtrl *n, NvmeRequest *req, bool compare)
{
    NvmeNamespace *ns = req->ns;
    BlockBackend *blk = nvme_blk(ns);
    uint64_t slba = (uint64_t)req->cmd.cdw11 << 32 | req->cmd.cdw10;
    uint32_t nlb = (req->cmd.cdw12 & 0xFFFF) + 1u;
    size_t len = nvme_l2b(ns, nlb);
    size_t counted = nvme_counted_len(n, ns, nlb, nvme_prinfo(&req->cmd));
    // Both commands check protection information that exists already, so a request for the
    // controller to generate or strip it (PRACT) is refused.
    if ((nvme_ns_dps(ns) & 7) && (nvme_prinfo(&req->cmd) & 0x8)) {
        return 0x0181 | NVME_DNR;
    }
    if (compare) {
        if (nvme_check_mdts(n, counted)) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
    } else if (counted > ((size_t)n->page_size << n->params.vsl)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    uint16_t status = nvme_check_bounds(ns, slba, nlb);
    if (!status) {
        status = nvme_check_dulbe(ns, slba, nlb);
    }
    if (status) {
        return status;
    }
    if (compare) {
        // Compare maps the host buffer before the bounce buffer is allocated, so a bad mapping can
        // return without anything to free.
        status = nvme_map_data(n, nlb, req);
        if (status) {
            return status;
        }
    }
    NvmeBounce *b = g_new0(NvmeBounce, 1);
    b->req = req;
    b->len = len;
    b->data = (uint8_t *)g_malloc(len);
    b->slba = slba;
    b->nlb = nlb;
    b->mlen = nvme_m2b(ns, nlb);
    // Stays null without metadata; mlen is then 0, and nvme_bounce_read_mdata skips the second
    // read.
    b->mdata = b->mlen ? (uint8_t *)g_malloc(b->mlen) : nullptr;
    b->done = compare ? nvme_compare_cb : nvme_verify_cb;
    yavo_iovec_init(&b->iov, 1);
    yavo_iovec_add(&b->iov, b->data, len);
    block_acct_start(blk_get_stats(blk), &req->acct, (int64_t)len, BLOCK_ACCT_READ);
    req->aiocb = blk_aio_preadv(blk, (int64_t)nvme_l2b(ns, slba), &b->iov, 0,
                                compare ? nvme_compare_cb : nvme_verify_cb, b);
    return NVME_NO_COMPLETE;
}

// Validates the command and passes it to its handler. The returned status completes the request,
// unless it is NVME_NO_COMPLETE, in which case the handler's callbacks do so or have already done
// so.
uint16_t nvme_io_cmd(NvmeCtrl *n, NvmeRequest *req)
{
    uint8_t opc = req->cmd.opcode;
    uint32_t nsid = req->cmd.nsid;
    yavo_log_mask(0, "pci_nvme_io_cmd cid %u nsid 0x%x sqid %u opc 0x%x %s\n", req->cmd.cid, nsid,
                  req->sq->sqid, opc, nvme_io_opc_str(opc));
    // Comes before the identifier checks because a flush may carry the broadcast identifier
    // 0xFFFFFFFF, which they would refuse.
    if (opc == 0x00) {
        return nvme_flush(n, req);
    }
    if (!nsid || nsid > NVME_MAX_NAMESPACES) {
        return NVME_INVALID_NSID | NVME_DNR;
    }
    NvmeNamespace *ns = nvme_ns(n, nsid);
    if (!ns) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // Set to NVME_NS_FORMATTING while a format runs, which keeps the commands below away from a
    // namespace whose layout is about to change.
    if (ns->status) {
        return ns->status;
    }
    if (NVME_CMD_FLAGS_FUSE(req->cmd.flags)) {
        return NVME_INVALID_FIELD;
    }
    // The handlers below take the namespace from the request, so this must be set before the
    // dispatch.
    req->ns = ns;
    // Zoned namespaces have their own table. An opcode whose bit 0 is clear there is refused even
    // if the switch below knows it.
    const uint32_t *effects = ns->csi == 2 ? n->effects_zoned : n->effects_nvm;
    if (!(effects[opc] & 1)) {
        yavo_log_mask(LOG_GUEST_ERROR, "pci_nvme_err_invalid_opc opc 0x%x\n", opc);
        return NVME_INVALID_OPCODE | NVME_DNR;
    }
    switch (opc) {
    case 0x79: return nvme_zone_mgmt_send(n, req);
    case 0x7A: return nvme_zone_mgmt_recv(n, req);
    case 0x7D: return nvme_do_write(n, req, false, true);
    case 0x01: return nvme_do_write(n, req, false);
    case 0x02: return nvme_read(n, req);
    case 0x05: return nvme_compare_or_verify(n, req, true);
    case 0x08: return nvme_do_write(n, req, true);
    case 0x09: return nvme_dsm(n, req);
    case 0x0C: return nvme_compare_or_verify(n, req, false);
    case 0x19: return nvme_copy(n, req);
    case 0x12: return nvme_io_mgmt_recv(n, req);
    case 0x1D: return nvme_io_mgmt_send(n, req);
    default: return NVME_INVALID_OPCODE | NVME_DNR;
    }
}

// Format NVM: zeroes each namespace in turn (every attached one for the
// broadcast identifier), then switches it to the new LBA format and
// protection settings. While a namespace is being formatted its I/O
// commands answer "format in progress".
struct NvmeFormatJob {
    NvmeRequest *req;
    uint32_t nsid;
    bool broadcast;
    // Lets a format of a single namespace end: the second nvme_format_next call finds no further
    // namespace.
    bool started;
    uint8_t lbaf, mset, pi, pil;
    NvmeNamespace *ns;
    int64_t offset, size;
};

static void nvme_format_next(NvmeFormatJob *job);

static void nvme_format_done(NvmeFormatJob *job, uint16_t status)
{
    NvmeRequest *req = job->req;
    // The first error is the one reported. The job is freed before the request completes, so
    // callers must return right after this.
    if (status && !req->status) {
        req->status = status;
    }
    g_free(job);
    nvme_req_complete(req);
}

static void nvme_format_chunk(NvmeFormatJob *job);

static void nvme_format_cb(void *opaque, int ret)
{
    NvmeFormatJob *job = (NvmeFormatJob *)opaque;
    NvmeNamespace *ns = job->ns;
    job->req->aiocb = nullptr;
    if (ret < 0) {
        // The namespace keeps its old format and takes commands again.
        ns->status = 0;
        nvme_format_done(job, NVME_INTERNAL_DEV_ERROR);
        return;
    }
    // Advances by the length nvme_format_chunk used, so the two expressions must stay the same. A
    // backend of two and a half times NVME_DMRSL_MAX takes three chunks.
    job->offset += MIN(job->size - job->offset, (int64_t)NVME_DMRSL_MAX);
    if (job->offset < job->size) {
        nvme_format_chunk(job);
        return;
    }
    yavo_log_mask(0, "pci_nvme_format_set nsid %u lbaf %u mset %u pi %u pil %u\n", ns->params.nsid,
                  job->lbaf, job->mset, job->pi, job->pil);
    // The new settings reach nvme_ns_init_format through these identify bytes, so they are stored
    // first. Format 3 with mset 1 makes byte 26 0x13; pi 1 with pil 1 makes byte 29 9.
    ns->id_ns[29] = (uint8_t)(job->pi | job->pil << 3);
    ns->id_ns[26] = (uint8_t)((job->lbaf >> 4) << 5 | job->mset << 4 | (job->lbaf & 0xF));
    nvme_ns_init_format(ns);
    // Commands are admitted again only after the new format is in effect.
    ns->status = 0;
    nvme_format_next(job);
}

static void nvme_format_chunk(NvmeFormatJob *job)
{
    // Zeroing in bounded pieces keeps a single request from covering a whole large backend.
    int64_t len = MIN(job->size - job->offset, (int64_t)NVME_DMRSL_MAX);
    job->req->aiocb = blk_aio_pwrite_zeroes(nvme_blk(job->ns), job->offset, len, BDRV_REQ_MAY_UNMAP,
                                            nvme_format_cb, job);
}

// Picks the next namespace, checks the requested format against it and starts zeroing. The checks
// run per namespace, so a broadcast can fail on a later one after earlier ones have been
// formatted.
static void nvme_format_next(NvmeFormatJob *job)
{
    NvmeCtrl *n = job->req->sq->ctrl;
    NvmeNamespace *ns = nullptr;
    if (job->broadcast) {
        while (!ns && ++job->nsid <= NVME_MAX_NAMESPACES) {
            ns = n->namespaces[job->nsid];
        }
    } else if (!job->started) {
        ns = n->namespaces[job->nsid];
    }
    job->started = true;
    if (!ns) {
        nvme_format_done(job, NVME_SUCCESS);
        return;
    }
    uint8_t idx = job->lbaf & 0xF;
    // id_ns[25] holds the highest valid format index. An index above 15, possible only with the
    // extension bits, is refused, as are zoned namespaces.
    if (ns->csi == 2 || idx > ns->id_ns[25] || job->lbaf > 15) {
        nvme_format_done(job, NVME_INVALID_FORMAT | NVME_DNR);
        return;
    }
    if (job->pi) {
        // The tuple must fit in the metadata of the new format: 16 bytes if its protection format
        // field is non-zero, 8 bytes otherwise.
        bool pif64 = ((nvme_ld32(&ns->id_ns_nvm[16 + 4 * idx]) & 0x180) >> 7) != 0;
        if (ns->lbafs[idx].ms < (pif64 ? 16 : 8)) {
            nvme_format_done(job, NVME_INVALID_FORMAT | NVME_DNR);
            return;
        }
        if (job->pi > 3) {
            nvme_format_done(job, NVME_INVALID_FIELD | NVME_DNR);
            return;
        }
    }
    job->ns = ns;
    job->req->ns = ns;
    // Set after the last check, so a refused format leaves the namespace usable.
    ns->status = NVME_NS_FORMATTING;
    job->offset = 0;
    // The whole backend is zeroed, including the metadata area behind the data.
    job->size = blk_getlength(nvme_blk(ns));
    // With nothing to zero, the callback is called directly and goes on to switch the format.
    if (job->size <= 0) {
        nvme_format_cb(job, 0);
        return;
    }
    nvme_format_chunk(job);
}

uint16_t nvme_format(NvmeCtrl *n, NvmeRequest *req)
{
    uint32_t dw10 = req->cmd.cdw10;
    uint32_t nsid = req->cmd.nsid;
    NvmeFormatJob *job = g_new0(NvmeFormatJob, 1);
    job->req = req;
    job->lbaf = dw10 & 0xF;
    job->mset = (dw10 >> 4) & 1;
    job->pi = (dw10 >> 5) & 7;
    job->pil = (dw10 >> 8) & 1;
    if (n->hbs[2]) {  // LBA format extension enabled
        // The extension supplies two higher index bits: dw10 of 0x1002 gives 0x12, or 18, instead
        // of 2.
        job->lbaf = (uint8_t)(((dw10 >> 12) & 3) << 4 | job->lbaf);
    }
    if (nsid == 0xFFFFFFFF) {
        job->broadcast = true;
    } else if (!nsid || nsid > NVME_MAX_NAMESPACES) {
        g_free(job);
        return NVME_INVALID_NSID | NVME_DNR;
    } else if (!nvme_ns(n, nsid)) {
        g_free(job);
        return NVME_INVALID_FIELD | NVME_DNR;
    } else {
        job->nsid = nsid;
    }
    nvme_format_next(job);
    return NVME_NO_COMPLETE;
}

// Copy: the source ranges, read one after another through a bounce
// buffer, are written back to back from SDLBA. Descriptor formats 0 and 1
// read from the destination namespace, 2 and 3 name their source.
// Protection information is checked on the source with PRINFOR and the
// range's tags, and generated or checked on the destination with PRINFOW,
// the command's tags and a reference tag running across the ranges; a
// zoned destination takes each range at its write pointer.
struct NvmeCopyJob {
    NvmeRequest *req;
    // src is set anew for each range, dst stays the namespace the command was sent to.
    NvmeNamespace *dst, *src;
    uint8_t *ranges;
    unsigned fmt, nr, idx, dsize;
    uint64_t dlba, slba, total;
    uint32_t nlb;
    uint16_t prinfor, prinfow;
    uint64_t reftag;  // the destination's, for the next block written
    bool zone_write;  // the range was admitted into a zone
    // Data of one range followed by its metadata; allocated again for each range, since the
    // source's format can change.
    uint8_t *bounce;
    YAVOIOVector iov;
    // What the next nvme_copy_step call has to do: 0 start a range, 1 data read, 2 metadata read,
    // 3 data written, 4 metadata written.
    int step;
};

static void nvme_copy_step(void *opaque, int ret);

static void nvme_copy_finish(NvmeCopyJob *job, uint16_t status)
{
    NvmeRequest *req = job->req;
    if (status) {
        req->status = status;
    }
    // When the copy stops early, the host learns the index of the range that was not completed;
    // the ranges before it have been written.
    if (job->idx < job->nr) {
        req->cqe.result = job->idx;
    }
    yavo_iovec_destroy(&job->iov);
    g_free(job->bounce);
    g_free(job->ranges);
    g_free(job);
    nvme_req_complete(req);
}

static void nvme_copy_io(NvmeCopyJob *job, NvmeNamespace *ns, bool write, int64_t off, uint64_t len,
                         uint8_t *buf)
{
    // One vector serves the whole copy, which works because only one backend request is in flight
    // at a time. Its completion calls nvme_copy_step again.
    yavo_iovec_reset(&job->iov);
    yavo_iovec_add(&job->iov, buf, len);
    job->req->aiocb = write ? blk_aio_pwritev(nvme_blk(ns), off, &job->iov, 0, nvme_copy_step, job)
                            : blk_aio_preadv(nvme_blk(ns), off, &job->iov, 0, nvme_copy_step, job);
}

// Parses range IDX and checks it; returns a status, 0 to go on.
static uint16_t nvme_copy_range(NvmeCopyJob *job)
{
    NvmeCtrl *n = job->req->sq->ctrl;
    const uint8_t *d = job->ranges + (size_t)job->idx * job->dsize;
    // The length is zero-based in the descriptor: a stored 7 means 8 blocks.
    job->slba = nvme_ld64(d + 8);
    job->nlb = (uint32_t)nvme_ld16(d + 16) + 1;
    job->src = job->dst;
    if (job->fmt >= 2) {
        uint32_t snsid = nvme_ld32(d);
        if (snsid != job->dst->params.nsid) {
            if (!snsid || snsid > NVME_MAX_NAMESPACES) {
                return NVME_INVALID_NSID | NVME_DNR;
            }
            job->src = nvme_ns(n, snsid);
            if (!job->src) {
                return NVME_INVALID_FIELD | NVME_DNR;
            }
        } else {
            uint64_t end = job->slba + job->nlb;
            uint64_t sd = nvme_ld64((const uint8_t *)&job->req->cmd.cdw10);
            if (end > sd && end < sd + job->total) {
                return NVME_CMD_OVERLAP_IO_RANGE | NVME_DNR;
            }
        }
    }
    NvmeNamespace *s = job->src, *t = job->dst;
    bool spi = nvme_ns_dps(s) & 7, tpi = nvme_ns_dps(t) & 7;
    bool pract_r = job->prinfor & 0x8, pract_w = job->prinfow & 0x8;
    if (s == t) {
        // Within one namespace, protection information is either carried through or regenerated,
        // so PRACT must be equal on the read and write side.
        if (spi && pract_r != pract_w) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
    } else {
        bool ok;
        // Between namespaces the formats must fit together. If both have protection information,
        // layout and settings must match. If only one has it, PRACT must insert it at the
        // destination or strip it from the source, the metadata must be just the tuple, and the
        // other side must have no metadata. If neither has it, data and metadata sizes must match.
        if (spi && tpi) {
            ok = pract_r == pract_w && s->lbaf.ms == t->lbaf.ms && s->lbasz == t->lbasz &&
                 nvme_ns_dps(s) == nvme_ns_dps(t);
        } else if (tpi) {
            ok = pract_w && !s->lbaf.ms && nvme_pi_strips_metadata(t, 0x8);
        } else if (spi) {
            ok = pract_r && !t->lbaf.ms && nvme_pi_strips_metadata(s, 0x8);
        } else {
            ok = s->lbaf.ms == t->lbaf.ms && s->lbasz == t->lbasz;
        }
        if (!ok) {
            return NVME_CMD_INCOMP_NS_OR_FMT | NVME_DNR;
        }
    }
    // This limit also protects the bounce buffer, whose size is based on mssrl.
    if (job->nlb > s->params.mssrl) {
        return NVME_CMD_SIZE_LIMIT | NVME_DNR;
    }
    uint16_t st = nvme_check_bounds(s, job->slba, job->nlb);
    if (!st) {
        st = nvme_check_dulbe(s, job->slba, job->nlb);
    }
    if (!st && s->csi == 2) {
        st = nvme_zns_check_read(s, job->slba, job->nlb);
    }
    if (!st) {
        st = nvme_check_bounds(t, job->dlba, job->nlb);
    }
    if (!st) {
        g_free(job->bounce);
        // Uses the larger metadata size so that tuples inserted for the destination fit as well:
        // 128 blocks of 4096 bytes with 0 and 8 bytes of metadata need 128 * 4104 = 525312 bytes.
        job->bounce = (uint8_t *)g_malloc((size_t)s->params.mssrl * (s->lbasz + MAX(s->lbaf.ms, t->lbaf.ms)));
    }
    return st;
}

// The protection information of the range read into the bounce buffer
// (data, then the source's metadata), and the destination zone's write
// check; a status ends the copy before anything of the range is written.
static uint16_t nvme_copy_check_out(NvmeCopyJob *job)
{
    NvmeCtrl *n = job->req->sq->ctrl;
    NvmeNamespace *s = job->src, *t = job->dst;
    const NvmeCmd *c = &job->req->cmd;
    size_t len = nvme_l2b(s, job->nlb);
    uint8_t *mbuf = job->bounce + len;
    uint16_t st;
    if (nvme_ns_dps(s) & 7) {
        const uint8_t *d = job->ranges + (size_t)job->idx * job->dsize;
        uint64_t reftag;
        uint16_t apptag, appmask;
        // Odd formats use the 40-byte descriptor, whose reference tag is 6 bytes, most significant
        // first: 00 00 00 00 01 02 reads as 0x102. Even formats hold a 4-byte tag loaded with
        // nvme_ld32.
        if (job->fmt & 1) {
            reftag = 0;
            for (int i = 30; i < 36; i++) reftag = reftag << 8 | d[i];
            apptag = nvme_ld16(d + 36);
            appmask = nvme_ld16(d + 38);
        } else {
            reftag = nvme_ld32(d + 24);
            apptag = nvme_ld16(d + 28);
            appmask = nvme_ld16(d + 30);
        }
        st = nvme_dif_mangle_mdata(s, mbuf, nvme_m2b(s, job->nlb), job->slba);
        if (!st) {
            st = nvme_dif_check(s, job->bounce, len, mbuf, nvme_m2b(s, job->nlb), job->prinfor,
                                job->slba, apptag, appmask, &reftag);
        }
        if (st) {
            return st;
        }
    }
    if (nvme_ns_dps(t) & 7) {
        uint16_t apptag = (uint16_t)c->cdw15, appmask = (uint16_t)(c->cdw15 >> 16);
        size_t mlen = nvme_m2b(t, job->nlb);
        if (job->prinfow & 0x8) {
            st = nvme_check_prinfo(t, job->prinfow, job->dlba, job->reftag);
            if (st) {
                return st;
            }
            // No metadata was read from such a source, so this part of the bounce buffer is still
            // uninitialized.
            if (!s->lbaf.ms) {
                memset(mbuf, 0, mlen);
            }
            // The tag is passed by address from the job, so it carries on from one range to the
            // next instead of restarting.
            nvme_dif_pract_generate_dif(t, job->bounce, len, mbuf, mlen, apptag, &job->reftag);
        } else {
            st = nvme_dif_check(t, job->bounce, len, mbuf, mlen, job->prinfow, job->dlba, apptag,
                                appmask, &job->reftag);
            if (st) {
                return st;
            }
        }
    }
    st = nvme_check_bounds(t, job->dlba, job->nlb);
    if (!st && t->csi == 2) {
        st = nvme_zns_check_write(n, t, job->dlba, job->nlb);
        // Remembers that the zone accepted this range, so that nvme_copy_zone_written finalizes it
        // whether the write succeeds or fails.
        job->zone_write = !st;
    }
    return st;
}

// A range admitted into a zone moves its write pointer once written, and
// also when the write failed (as writes do), so that the zone's two write
// pointers stay together.
static void nvme_copy_zone_written(NvmeCopyJob *job)
{
    if (job->zone_write) {
        // Cleared first so that a range is finalized just once.
        job->zone_write = false;
        nvme_zns_finalize_write(job->dst, job->dlba, job->nlb);
    }
}

// State machine of the copy: nvme_copy calls it with RET 0 to begin, then each backend completion
// re-enters it. It returns after starting a request, and loops on when a step needs no I/O, such
// as the metadata steps of a namespace without metadata.
static void nvme_copy_step(void *opaque, int ret)
{
    NvmeCopyJob *job = (NvmeCopyJob *)opaque;
    job->req->aiocb = nullptr;
    // Steps 3 and 4 wait for writes, so an error there concerns a range the zone may have
    // admitted. Errors up to step 2 come from reads, before admission.
    if (ret < 0 && job->step > 2) {
        nvme_copy_zone_written(job);
    }
    if (ret < 0) {
        nvme_copy_finish(job, job->step <= 2 ? NVME_UNRECOVERED_READ : NVME_WRITE_FAULT);
        return;
    }
    NvmeNamespace *s = job->src, *t = job->dst;
    for (;;) {
        switch (job->step) {
        case 0: {
            if (job->idx >= job->nr) {
                nvme_copy_finish(job, NVME_SUCCESS);
                return;
            }
            uint16_t st = nvme_copy_range(job);
            if (st) {
                nvme_copy_finish(job, st);
                return;
            }
            // nvme_copy_range may have switched to another source namespace, so the local copy has
            // to be refreshed.
            s = job->src;
            job->step = 1;
            nvme_copy_io(job, s, false, (int64_t)nvme_l2b(s, job->slba), nvme_l2b(s, job->nlb), job->bounce);
            return;
        }
        case 1:
            job->step = 2;
            if (s->lbaf.ms) {
                nvme_copy_io(job, s, false, s->meta_offset + (int64_t)nvme_m2b(s, job->slba),
                             nvme_m2b(s, job->nlb), job->bounce + nvme_l2b(s, job->nlb));
                return;
            }
            break;
        case 2: {
            // Data and metadata are both in the bounce buffer now, and nothing of this range has
            // been written yet.
            uint16_t st = nvme_copy_check_out(job);
            if (st) {
                nvme_copy_finish(job, st);
                return;
            }
            job->step = 3;
            nvme_copy_io(job, t, true, (int64_t)nvme_l2b(t, job->dlba), nvme_l2b(t, job->nlb), job->bounce);
            return;
        }
        case 3:
            job->step = 4;
            if (t->lbaf.ms) {
                nvme_copy_io(job, t, true, t->meta_offset + (int64_t)nvme_m2b(t, job->dlba),
                             nvme_m2b(t, job->nlb), job->bounce + nvme_l2b(t, job->nlb));
                return;
            }
            break;
        default:
            // The zone is finalized with the range's own start block, so dlba may move on only
            // after this call. The next range then lands right behind this one.
            nvme_copy_zone_written(job);
            job->dlba += job->nlb;
            job->idx++;
            job->step = 0;
            break;
        }
    }
}

// Checks the command as a whole and fetches the descriptors; the individual ranges are checked as
// the copy reaches them. Until the job exists, each error path has to free the list itself.
uint16_t nvme_copy(NvmeCtrl *n, NvmeRequest *req)
{
    NvmeNamespace *ns = req->ns;
    uint32_t dw12 = req->cmd.cdw12;
    unsigned nr = (dw12 & 0xFF) + 1;
    unsigned fmt = (dw12 >> 8) & 0xF;
    uint16_t cdfe = nvme_ld16(&n->hbs[4]);
    // Formats 0 and 1 need no opt-in. Formats 2 and 3 are accepted only when their bit is set in
    // the host's word at hbs[4].
    if (fmt > 3 || (fmt >= 2 && !(cdfe & (1u << fmt)))) {
        yavo_log_mask(LOG_GUEST_ERROR, "pci_nvme_err_copy_invalid_format format %u\n", fmt);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (nr > (unsigned)ns->params.msrc + 1) {
        return NVME_CMD_SIZE_LIMIT | NVME_DNR;
    }
    // The descriptor format must match the width of the protection information: 0 and 2 for pif 0,
    // 1 and 3 for the others.
    if ((ns->pif == 0 && (fmt == 1 || fmt == 3)) || (ns->pif != 0 && (fmt == 0 || fmt == 2))) {
        return NVME_INVALID_FORMAT | NVME_DNR;
    }
    unsigned dsize = ns->pif ? 40 : 32;
    uint8_t *ranges = (uint8_t *)g_malloc0((size_t)nr * dsize);
    uint16_t st = nvme_h2c(n, ranges, nr * dsize, req);
    if (st) {
        g_free(ranges);
        return st;
    }
    uint64_t total = 0;
    for (unsigned i = 0; i < nr; i++) {
        // Lengths are zero-based, so stored values 7 and 15 add up to 24 blocks. The sum is
        // limited by mcl, apart from the per-range limit mssrl.
        total += (uint64_t)nvme_ld16(ranges + (size_t)i * dsize + 16) + 1;
    }
    if (total > ns->params.mcl) {
        g_free(ranges);
        return NVME_CMD_SIZE_LIMIT | NVME_DNR;
    }
    uint64_t sdlba = nvme_ld64((const uint8_t *)&req->cmd.cdw10);
    if (ns->csi == 2) {
        // Done once for the zone at SDLBA before the first read; the write check for each range
        // follows in nvme_copy_check_out.
        st = nvme_zns_open_for_write(n, ns, sdlba);
        if (st) {
            g_free(ranges);
            return st;
        }
    }
    NvmeCopyJob *job = g_new0(NvmeCopyJob, 1);
    job->req = req;
    job->dst = ns;
    job->prinfor = (uint16_t)((dw12 >> 12) & 0xF);
    job->prinfow = nvme_prinfo(&req->cmd);
    job->reftag = (uint64_t)req->cmd.cdw3 << 32 | req->cmd.cdw14;
    job->ranges = ranges;
    job->fmt = fmt;
    job->nr = nr;
    job->dsize = dsize;
    job->total = total;
    job->dlba = sdlba;
    yavo_iovec_init(&job->iov, 1);
    // May run through to completion if the first range is refused, so the job must not be used
    // after this call.
    nvme_copy_step(job, 0);
    return NVME_NO_COMPLETE;
}
