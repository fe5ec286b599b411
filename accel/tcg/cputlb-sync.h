// Synchronised TLB flushes of every vCPU: when one of these returns, no
// vCPU holds a translation the flush removes, and none ran guest code
// while the flush was made.
#pragma once

#include <stdint.h>

typedef struct TcgVcpu TcgVcpu;

// SRC is the calling vCPU (null from a thread that runs no vCPU). Called
// from a helper inside guest code, SRC leaves its run for the exclusive
// section and takes it up again afterwards.
void tlb_flush_all_cpus_synced(TcgVcpu *src);
void tlb_flush_by_mmuidx_all_cpus_synced(TcgVcpu *src, uint32_t idxmap);
void tlb_flush_page_all_cpus_synced(TcgVcpu *src, uint64_t addr);
void tlb_flush_page_by_mmuidx_all_cpus_synced(TcgVcpu *src, uint64_t addr, uint32_t idxmap);
void tlb_flush_range_by_mmuidx_all_cpus_synced(TcgVcpu *src, uint64_t addr, uint64_t len,
                                               uint32_t idxmap, unsigned bits);
void tlb_flush_page_bits_by_mmuidx_all_cpus_synced(TcgVcpu *src, uint64_t addr, uint32_t idxmap,
                                                   unsigned bits);
