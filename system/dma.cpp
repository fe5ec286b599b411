// DMA helpers.

#include "system/dma.h"

#include <glib.h>
#include <string.h>

#include <algorithm>

#include "system/physmem.h"

// Builds growable lists of guest memory ranges and copies between such a list and one flat buffer,
// in list order. A list is set up by yavo_sglist_init(), filled by yavo_sglist_add() and released
// by yavo_sglist_destroy(); in between, dma_buf_read() and dma_buf_write() share dma_buf_rw() and
// differ only in direction. The remaining functions fill guest memory and compute power-of-two
// masks without a list.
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
    // Capacity grows 1, 3, 7 and so on. The array may move, so a pointer into it must not be kept
    // across an add.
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
    // A negative len copies nothing, and a len above the list's size is cut to it: 100 against 16
    // bytes moves 16.
    uint64_t want = len > 0 ? std::min<uint64_t>((uint64_t)len, sg->size) : 0;
    MemAccessResult res = MEMTX_OK;
    for (int i = 0; want > 0 && i < sg->nsg; i++) {
        DmaScatterEntry entry = sg->sg[i];
        uint64_t xfer = std::min<uint64_t>(want, entry.len);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        // Results are ORed: a failing entry does not stop the copy and still counts as transferred
        // in the residual.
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
    // The lowest set bit of start bounds the block: 0x3000 gives 0xfff. A start of 0 is limited by
    // max_mask alone.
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
    // For 0 to 0x2fff, n is 0x3000 with highest bit 13, so the mask is 0x1fff.
    int shift = 63 - __builtin_clzll(n);
    return (1ull << shift) - 1;
}
