// DMA helpers.

#include "system/dma.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include <algorithm>

#include "system/physmem.h"
#include "system/trace-events.h"
#include "util/aio-wait.h"
#include "util/aio.h"
#include "util/iov.h"

void yavo_sglist_init(DmaScatterList *qsg, Object *dev, int alloc_hint, GuestAddressSpace *as)
{
    qsg->sg = g_new(DmaScatterEntry, alloc_hint > 0 ? alloc_hint : 1);
    qsg->nsg = 0;
    qsg->nalloc = alloc_hint > 0 ? alloc_hint : 1;
    qsg->size = 0;
    qsg->as = as;
    qsg->dev = dev;
    if (dev) {
        object_ref(dev);
    }
}

void yavo_sglist_add(DmaScatterList *qsg, hwaddr base, hwaddr len)
{
    if (qsg->nsg == qsg->nalloc) {
        qsg->nalloc = 2 * qsg->nalloc + 1;
        qsg->sg = g_renew(DmaScatterEntry, qsg->sg, qsg->nalloc);
    }
    qsg->sg[qsg->nsg].base = base;
    qsg->sg[qsg->nsg].len = len;
    qsg->size += len;
    ++qsg->nsg;
}

void yavo_sglist_destroy(DmaScatterList *qsg)
{
    if (qsg->dev) {
        object_unref(qsg->dev);
    }
    g_free(qsg->sg);
    memset(qsg, 0, sizeof(*qsg));
}

static MemAccessResult dma_buf_rw(void *buf, int64_t len, int64_t *residual, DmaScatterList *sg,
                                  bool from_device, MemAccessAttrs attrs)
{
    uint8_t *ptr = (uint8_t *)buf;
    uint64_t xresidual = sg->size;
    uint64_t want = len > 0 ? std::min<uint64_t>((uint64_t)len, sg->size) : 0;
    MemAccessResult res = MEMTX_OK;
    for (int i = 0; want > 0 && i < sg->nsg; i++) {
        DmaScatterEntry entry = sg->sg[i];
        uint64_t xfer = std::min<uint64_t>(want, entry.len);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        res |= address_space_rw(sg->as, entry.base, attrs, ptr, xfer, from_device);
        ptr += xfer;
        want -= xfer;
        xresidual -= xfer;
    }
    if (residual) {
        *residual = (int64_t)xresidual;
    }
    return res;
}

MemAccessResult dma_buf_read(void *ptr, int64_t len, int64_t *residual, DmaScatterList *sg,
                             MemAccessAttrs attrs)
{
    return dma_buf_rw(ptr, len, residual, sg, true, attrs);
}

MemAccessResult dma_buf_write(void *ptr, int64_t len, int64_t *residual, DmaScatterList *sg,
                              MemAccessAttrs attrs)
{
    return dma_buf_rw(ptr, len, residual, sg, false, attrs);
}

MemAccessResult dma_memory_set(GuestAddressSpace *as, hwaddr addr, uint8_t c, hwaddr len,
                               MemAccessAttrs attrs)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return address_space_set(as, addr, c, len, attrs);
}

uint64_t dma_aligned_pow2_mask(uint64_t start, uint64_t end, int max_addr_bits)
{
    uint64_t max_mask = max_addr_bits >= 64 ? UINT64_MAX : (1ull << max_addr_bits) - 1;
    uint64_t alignment_mask = start ? (start & -start) - 1 : max_mask;
    alignment_mask = std::min(alignment_mask, max_mask);
    uint64_t size_mask = std::min(end - start, max_mask);
    if (alignment_mask <= size_mask) {
        return alignment_mask;
    }
    if (end - start == UINT64_MAX) {
        return UINT64_MAX;
    }
    // 2^(position of the highest set bit of end - start + 1) - 1
    uint64_t n = end - start + 1;
    int shift = 63 - __builtin_clzll(n);
    return (1ull << shift) - 1;
}

// ---------------------------------------------------------------------------
// Block requests

struct DmaRequest {
    BlockAIOCB common;
    AioContext *ctx;
    BlockAIOCB *acb;  // the pending block request
    DmaScatterList *sg;
    uint32_t align;
    uint64_t offset;
    DmaDirection dir;
    int sg_cur_index;
    hwaddr sg_cur_byte;
    YAVOIOVector iov;
    YAVOBH *bh;  // waiting for bounce space
    DmaIoFunc *io_func;
    void *io_func_opaque;
};

static void dma_aio_cancel_async(BlockAIOCB *acb)
{
    dma_aio_cancel(acb);
}

static const AIOCBInfo dma_aiocb_info = {
    .cancel_async = dma_aio_cancel_async,
    .aiocb_size = sizeof(DmaRequest),
};

static void dma_blk_cb(void *opaque, int ret);

static void reschedule_dma(void *opaque)
{
    auto *dbs = (DmaRequest *)opaque;
    assert(!dbs->acb && dbs->bh);
    yavo_bh_delete(dbs->bh);
    dbs->bh = nullptr;
    dma_blk_cb(dbs, 0);
}

static void dma_unmap_piece(DmaRequest *dbs, int i, hwaddr access_len)
{
    address_space_unmap(dbs->sg->as, dbs->iov.iov[i].iov_base, dbs->iov.iov[i].iov_len,
                        dbs->dir == DMA_DIRECTION_FROM_DEVICE, access_len);
}

static void dma_blk_unmap(DmaRequest *dbs)
{
    for (int i = 0; i < dbs->iov.niov; ++i) {
        dma_unmap_piece(dbs, i, dbs->iov.iov[i].iov_len);
    }
    yavo_iovec_reset(&dbs->iov);
}

static void dma_complete(DmaRequest *dbs, int ret)
{
    trace_dma_complete(dbs, ret, (const void *)dbs->common.cb);
    assert(!dbs->acb && !dbs->bh);
    dma_blk_unmap(dbs);
    if (dbs->common.cb) {
        dbs->common.cb(dbs->common.opaque, ret);
    }
    yavo_iovec_destroy(&dbs->iov);
    yavo_aio_unref(dbs);
}

// Drops `bytes` from the back of the vector so that the request covers whole
// alignment units. Pieces dropped entirely are unmapped here (nothing was
// transferred through them), so no mapping or bounce space is left behind.
static void dma_discard_back(DmaRequest *dbs, size_t bytes)
{
    while (bytes > 0) {
        int last = dbs->iov.niov - 1;
        size_t len = dbs->iov.iov[last].iov_len;
        if (len > bytes) {
            yavo_iovec_discard_back(&dbs->iov, bytes);
            return;
        }
        dma_unmap_piece(dbs, last, 0);
        yavo_iovec_discard_back(&dbs->iov, len);
        bytes -= len;
    }
}

static void dma_blk_cb(void *opaque, int ret)
{
    auto *dbs = (DmaRequest *)opaque;
    trace_dma_blk_cb(dbs, ret);
    assert(dbs->ctx == yavo_get_current_aio_context());
    dbs->acb = nullptr;
    dbs->offset += dbs->iov.size;
    if (dbs->sg_cur_index == dbs->sg->nsg || ret < 0) {
        dma_complete(dbs, ret);
        return;
    }
    dma_blk_unmap(dbs);
    while (dbs->sg_cur_index < dbs->sg->nsg) {
        DmaScatterEntry *e = &dbs->sg->sg[dbs->sg_cur_index];
        hwaddr cur_addr = e->base + dbs->sg_cur_byte;
        hwaddr cur_len = e->len - dbs->sg_cur_byte;
        if (cur_len == 0) {
            // An empty entry (a guest may describe one) transfers nothing;
            // waiting for bounce space for it would never end.
            dbs->sg_cur_byte = 0;
            ++dbs->sg_cur_index;
            continue;
        }
        void *mem = address_space_map(dbs->sg->as, cur_addr, &cur_len,
                                      dbs->dir == DMA_DIRECTION_FROM_DEVICE,
                                      MEMTXATTRS_UNSPECIFIED);
        if (!mem) {
            break;
        }
        yavo_iovec_add(&dbs->iov, mem, cur_len);
        dbs->sg_cur_byte += cur_len;
        if (dbs->sg_cur_byte == e->len) {
            dbs->sg_cur_byte = 0;
            ++dbs->sg_cur_index;
        }
    }
    if (dbs->iov.size == 0 && dbs->sg_cur_index == dbs->sg->nsg) {
        dma_complete(dbs, 0);  // only empty entries were left
        return;
    }
    if (dbs->iov.size == 0) {
        trace_dma_map_wait(dbs);
        dbs->bh = aio_bh_new(dbs->ctx, reschedule_dma, dbs);
        address_space_register_map_client(dbs->sg->as, dbs->bh);
        return;
    }
    if (dbs->iov.size % dbs->align) {
        dma_discard_back(dbs, dbs->iov.size % dbs->align);
    }
    dbs->acb = dbs->io_func((int64_t)dbs->offset, &dbs->iov, dma_blk_cb, dbs, dbs->io_func_opaque);
    assert(dbs->acb);
}

void dma_aio_cancel(BlockAIOCB *acb)
{
    auto *dbs = (DmaRequest *)acb;
    trace_dma_aio_cancel(dbs);
    assert(!(dbs->acb && dbs->bh));
    if (dbs->acb) {
        // Its completion runs the step, which ends the request.
        if (dbs->acb->aiocb_info->cancel_async) {
            dbs->acb->aiocb_info->cancel_async(dbs->acb);
        }
        return;
    }
    if (dbs->bh) {
        address_space_unregister_map_client(dbs->sg->as, dbs->bh);
        yavo_bh_delete(dbs->bh);
        dbs->bh = nullptr;
    }
    if (dbs->common.cb) {
        dbs->common.cb(dbs->common.opaque, -ECANCELED);
        dbs->common.cb = nullptr;
    }
    // Nothing is mapped while waiting: the request ends here.
    yavo_iovec_destroy(&dbs->iov);
    yavo_aio_unref(dbs);
}

BlockAIOCB *dma_blk_io(DmaScatterList *sg, uint64_t offset, uint32_t align, DmaIoFunc *io_func,
                       void *io_func_opaque, BlockCompletionFunc *cb, void *opaque,
                       DmaDirection dir)
{
    auto *dbs = (DmaRequest *)yavo_aio_get(&dma_aiocb_info, nullptr, cb, opaque);
    trace_dma_blk_io(dbs, io_func_opaque, (int64_t)offset, dir == DMA_DIRECTION_TO_DEVICE);
    dbs->acb = nullptr;
    dbs->sg = sg;
    dbs->ctx = yavo_get_current_aio_context();
    dbs->offset = offset;
    dbs->align = align ? align : 1;
    dbs->sg_cur_index = 0;
    dbs->sg_cur_byte = 0;
    dbs->dir = dir;
    dbs->io_func = io_func;
    dbs->io_func_opaque = io_func_opaque;
    dbs->bh = nullptr;
    yavo_iovec_init(&dbs->iov, sg->nsg > 0 ? sg->nsg : 1);
    // Held across the first step, so that a list without entries (which
    // completes at once) still returns a live request.
    yavo_aio_ref(dbs);
    dma_blk_cb(dbs, 0);
    // A request that already completed is not handed out.
    bool completed = dbs->common.refcnt == 1;
    BlockAIOCB *ret = completed ? nullptr : &dbs->common;
    yavo_aio_unref(dbs);
    return ret;
}
