// Translated-block maintenance: the block hash table and the jump caches,
// the per-page block lists, chaining and unchaining, invalidation and the
// full flush.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "accel/tcg/translation-block.h"

// Physical address of a guest virtual code address (for the second page of a
// block), or TB_PAGE_NONE when it is not RAM.
typedef uint64_t (*TbCodePageFn)(void *opaque, uint64_t vaddr);

// Hooks to the software TLB: write-protect or release the code of a page.
extern void (*tb_tlb_protect_code)(uint64_t page_addr);
extern void (*tb_tlb_unprotect_code)(uint64_t page_addr);

void tb_htable_init(void);
uint32_t tb_flush_count(void);
// Statistics of the block hash table (yht_statistics_init; the caller
// destroys them).
void tb_htable_statistics(struct YhtStats *stats);
uint32_t tb_invalidate_count(void);

// Jump caches of the vCPUs; invalidation and flushes clear their entries.
void tb_jmp_cache_register(TbJumpCache *jc);
void tb_jmp_cache_unregister(TbJumpCache *jc);
void tcg_flush_jmp_cache(TbJumpCache *jc);
// Drops, as tcg_flush_jmp_cache_tlb does, only the entries that may hold
// a block reached through a translation of the current address space (see
// TbJumpCache::nonglobal): for a switch of address spaces that keeps the
// global translations.
void tcg_flush_jmp_cache_nonglobal(TbJumpCache *jc);
// For a flush of every translation of the vCPU: the entries stay as stale
// ones, which a lookup takes again only after checking the block against
// the translations of then (a whole-cache clear when ORVIK_TCG_JC_KEEP=0).
void tcg_flush_jmp_cache_tlb(TbJumpCache *jc);
// As tcg_flush_jmp_cache_tlb, on the 64 indexes of one page group from
// index FIRST (a flush of one page's translation).
void tcg_flush_jmp_cache_group(TbJumpCache *jc, uint32_t first);
// Drops TB from every vCPU's jump cache (both ways of its entry).
void tb_jmp_cache_inval_tb(TranslatedBlock *tb);

// Lookup: the jump cache, then the hash table. PHYS_PC is the physical
// address of KEY's pc (TB_PAGE_NONE when not in RAM: never found); GLOBAL,
// that its page was reached through a global translation (the jump-cache
// entry a hash-table hit makes then outlives an address-space switch).
TranslatedBlock *tb_htable_lookup(const TbCpuState *key, uint64_t phys_pc, TbCodePageFn page1,
                                  void *opaque);
TranslatedBlock *tb_lookup(TbJumpCache *jc, const TbCpuState *key, uint64_t phys_pc,
                           TbCodePageFn page1, void *opaque, bool global = false);
// The rest of tb_lookup for a key that neither way of its jump-cache index
// holds (the caller looked, and found the physical address only then).
TranslatedBlock *tb_lookup_miss(TbJumpCache *jc, const TbCpuState *key, uint64_t phys_pc,
                                TbCodePageFn page1, void *opaque, bool global = false);
// Starts loading what a lookup of KEY at PHYS_PC reads (the jump cache's
// index, the second cache's entry, the hash table's bucket; JC may be
// null): a block just made for code run once jumps to code not translated
// yet, whose lookup would wait on each of them in turn.
void tb_lookup_prefetch(const TbJumpCache *jc, const TbCpuState *key, uint64_t phys_pc);

// Page locks, taken in ascending page order.
void tb_lock_page0(uint64_t paddr);
void tb_lock_page1(uint64_t paddr0, uint64_t paddr1);
void tb_unlock_page1(uint64_t paddr0, uint64_t paddr1);
void tb_unlock_pages(TranslatedBlock *tb);

// Publishes a block whose pages are locked; returns it or an equal block
// already published. The pages are unlocked on return.
TranslatedBlock *tb_link_page(TranslatedBlock *tb);

// Chaining.
void tb_set_jmp_target(TranslatedBlock *tb, int n, uintptr_t addr);
void tb_reset_jump(TranslatedBlock *tb, int n);
void tb_add_jump(TranslatedBlock *tb, int n, TranslatedBlock *tb_next);
// The same, jumping to ADDR in TB_NEXT's code (its guarded entry, xpage.cpp)
// rather than to its start.
void tb_add_jump_to(TranslatedBlock *tb, int n, TranslatedBlock *tb_next, uintptr_t addr);
// Slot N of SRC is one of its dispatching jump's (chain_pc_slots), through
// which SRC just left for TB, the block the loop found for the state: TB
// takes the slot where the slot is free (claimed for TB's PC) or already
// has TB's PC, and TB is on SRC's first page (both linear and physical:
// the mapping SRC was found by holds for it, as for a direct jump) on one
// page, with SRC's flags, CS base and compile flags. A free slot whose
// first target fails that is never claimed (TB_CHAIN_PC_DEAD).
void tb_chain_pc_link(TranslatedBlock *src, int n, TranslatedBlock *tb);

// Invalidation. PAGE_ADDR TB_PAGE_NONE: the block's pages are locked here.
void tb_phys_invalidate(TranslatedBlock *tb, uint64_t page_addr);
// Invalidates the blocks over [START, LAST]; returns whether there were any.
bool tb_invalidate_phys_range(uint64_t start, uint64_t last);
// Number of blocks listed on the page of PADDR (for statistics and tests).
unsigned tb_page_block_count(uint64_t paddr);
// Whether any block lies on the page of PADDR (without walking its list).
bool tb_page_has_blocks(uint64_t paddr);

// Drops every block. Only while no vCPU runs guest code.
void tb_flush__exclusive_or_serial(void);
