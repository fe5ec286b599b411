// DMA helpers: scatter-gather lists of guest ranges, copies between a list
// and a buffer, filling guest memory, and aligned power-of-two masks for
// IOMMU invalidations.
#pragma once

#include <stdint.h>

#include "system/memory.h"

enum DmaDirection {
    DMA_DIRECTION_TO_DEVICE = 0,    // the device reads guest memory
    DMA_DIRECTION_FROM_DEVICE = 1,  // the device writes guest memory
};

struct DmaScatterEntry {
    hwaddr base;
    hwaddr len;
};

struct DmaScatterList {
    DmaScatterEntry *sg;
    int nsg;
    int nalloc;
    uint64_t size;  // sum of the entry lengths
    Object *dev;    // a reference is held
    GuestAddressSpace *as;
};

void yavo_sglist_init(DmaScatterList *qsg, Object *dev, int alloc_hint, GuestAddressSpace *as);
void yavo_sglist_add(DmaScatterList *qsg, hwaddr base, hwaddr len);
void yavo_sglist_destroy(DmaScatterList *qsg);

// Copy between a buffer and the list's guest memory; the residual (what of
// the list was not transferred) goes to *residual when asked for.
MemAccessResult dma_buf_read(void *ptr, int64_t len, int64_t *residual, DmaScatterList *sg,
                             MemAccessAttrs attrs);
MemAccessResult dma_buf_write(void *ptr, int64_t len, int64_t *residual, DmaScatterList *sg,
                              MemAccessAttrs attrs);
MemAccessResult dma_memory_set(GuestAddressSpace *as, hwaddr addr, uint8_t c, hwaddr len,
                               MemAccessAttrs attrs);
uint64_t dma_aligned_pow2_mask(uint64_t start, uint64_t end, int max_addr_bits);
