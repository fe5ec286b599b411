// Software TLB of a vCPU: per MMU index a direct-mapped table of guest page
// translations read inline by generated code, a victim table, the sizing
// policy and the flush operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "accel/tcg/translation-block.h"

#define TLB_MMU_INDEXES 22
#define TLB_ALL_INDEXES 0x3fffffu
#define TLB_ENTRY_SHIFT 5
#define TLB_DEFAULT_BITS 8
#define TLB_MIN_BITS 6
#define TLB_MAX_BITS (32 - TARGET_PAGE_BITS)
#define TLB_VICTIM_SIZE 8
// Words per MMU index for the entries kept by the access sites of blocks
// that jump to themselves (SoftTlbDesc::loop_entry).
#define TLB_LOOP_ENTRIES 8
#define TLB_RESIZE_WINDOW_NS 100000000ll
// A table keeps its allocation when it shrinks, so that growing back (an
// idle guest that gets busy again) neither allocates nor faults fresh
// pages in, up to this size (512 KiB of entries and 768 KiB of full
// entries); a larger allocation is given back.
#define TLB_KEEP_BITS 14
#define TLB_SLOT_MAP_SIZE (1u << TLB_KEEP_BITS)
// Large pages a target remembers per index (tlb_large_leaf_find), found by
// the 2 MiB frame of the address.
#define TLB_LARGE_LEAVES 32

// Guest access kinds.
enum GuestAccessKind { ACCESS_LOAD = 0, ACCESS_STORE = 1, ACCESS_FETCH = 2 };

// Comparator flags.
#define TLBF_INVALID 0x40u
#define TLBF_NOT_DIRTY 0x80u
#define TLBF_FORCE_SLOW 0x100u
#define TLBF_COMPARE_MASK 0x1c0u
// Slow flags.
#define TLBF_BYTE_SWAP 0x01u
#define TLBF_WATCHPOINT 0x02u
#define TLBF_CHECK_ALIGNED 0x04u
#define TLBF_DISCARD_WRITE 0x08u
#define TLBF_MMIO 0x10u
#define TLBF_SLOW_MASK 0x1fu
// Fill flag (SoftTlbEntryFull::fill_flags, beside the slow flags): a
// translation that does not depend on the current address space, kept by
// tlb_flush_nonglobal.
#define TLB_FILL_GLOBAL 0x80u

struct SoftTlbEntry {
    uint64_t cmp_read;
    uint64_t cmp_write;
    uint64_t cmp_code;
    uint64_t host_addend;
};
static_assert(sizeof(SoftTlbEntry) == 1 << TLB_ENTRY_SHIFT, "entry size");

struct SoftTlbEntryFull {
    uint64_t iotlb_delta;
    void *slice;
    uint64_t phys_base;
    uint64_t mem_attrs;
    uint8_t page_prot;
    uint8_t page_size_log2;
    uint8_t fill_flags;
    uint8_t slow_bits[3];
    uint8_t target_attrs[10];
};
static_assert(sizeof(SoftTlbEntryFull) == 48, "full entry size");

// A large page that the target walked for an index, kept as a hardware
// TLB keeps one entry for the whole page: a fill elsewhere in the page
// takes its translation from here instead of walking the tables again.
// Valid while `gen` is its index's `leaf_gen`: every emptying of the index
// (a full or index flush, a page or range flush inside the large-page
// region, which covers every large page entered since) moves that on, and
// an address-space switch that keeps the global entries drops the others.
struct TlbLargeLeaf {
    uint64_t vaddr;  // the page's first address
    uint64_t paddr;  // and its physical address
    uint32_t gen;
    uint8_t prot;
    uint8_t size_log2;
    uint8_t global;
    uint8_t unused;
};

struct SoftTlbFast {
    uint64_t index_mask;  // (entries - 1) << TLB_ENTRY_SHIFT
    SoftTlbEntry *entries;
};

struct SoftTlbDesc {
    uint64_t large_region_addr;
    uint64_t large_region_mask;
    int64_t window_start_ns;
    uint64_t window_peak;
    uint64_t used_count;
    // Entries installed with TLB_FILL_GLOBAL since the table was last
    // emptied (an upper bound: replaced entries are not subtracted).
    uint64_t global_count;
    uint64_t victim_next;
    // Victim swaps left before the pace of swapping is looked at (the swap
    // in generated code counts down too; 0 or below wrapped makes it leave
    // the swap to victim_tlb_hit), and when the count was last set.
    uint64_t victim_budget;
    int64_t victim_budget_start_ns;
    uint64_t capacity;      // entries allocated for `entries` and `full`
    uint64_t table_allocs;  // allocations of the two tables so far
    // A fast entry of this index that generated code found for the stack
    // last (or tlb_no_entry): the first stack access of a block compares
    // its page with it instead of indexing the table (tcg_stack_entry). An
    // entry holds only the page of its own slot under the current mask, so
    // a match is the entry the full lookup would read; set back to
    // tlb_no_entry wherever the table or its mask changes.
    SoftTlbEntry *stack_entry;
    // The same for the first access of a block off each of the guest's
    // general registers but the stack pointer (tcg_reg_entry).
    SoftTlbEntry *reg_entry[16];
    // Copies of what those entries held when generated code kept them, for
    // loads (tcg_kept_copy): the read comparator and the host addend; the
    // write and code comparators match nothing. A copy is a translation the
    // table held, so a victim swap leaves it true; every flush of this
    // index and every installation forgets them all
    // (tlb_forget_kept_copies), as the table's own entries go.
    SoftTlbEntry stack_copy;
    SoftTlbEntry reg_copy[16];
    // The same for an access of a block's pass that jumps back to the
    // block's start (tcg_loop_entry): each such access site takes one of
    // these words, the entry its last pass found.
    SoftTlbEntry *loop_entry[TLB_LOOP_ENTRIES];
    SoftTlbEntry victim[TLB_VICTIM_SIZE];
    SoftTlbEntryFull victim_full[TLB_VICTIM_SIZE];
    SoftTlbEntryFull *full;
    // The fast index each victim was evicted from. A victim only ever
    // trades places with the fast entry of its own page's index (and the
    // index mask changes only at a flush, which empties the victims), so a
    // page can wait only in the victims tagged with its index.
    uint32_t victim_index[TLB_VICTIM_SIZE];
    // Installations that evicted another page left before the pace of
    // evicting is looked at (the table's size each time the table is
    // emptied or the count runs out), and when the count was last set.
    uint64_t evict_budget;
    int64_t evict_budget_start_ns;
    // The fast slots an installation reached since the table was last
    // wiped whole, one bit each, while the table has map_entries entries
    // and no more than TLB_SLOT_MAP_SIZE: every other slot is empty (a
    // victim only ever returns to the slot it was evicted from), so the
    // flushes and the dirty re-arm visit just these. A guest that switches
    // address spaces thousands of times a second fills a few hundred of a
    // table's thousands of slots between two switches.
    uint64_t map_entries;
    uint64_t slot_map[TLB_SLOT_MAP_SIZE / 64];
    // Of those, the slots that took a translation not marked global since
    // the last address-space switch (tlb_flush_nonglobal): where such an
    // entry can be, in the fast table or among the victims tagged with the
    // slot, as every one came in through an installation into its slot.
    uint64_t local_map[TLB_SLOT_MAP_SIZE / 64];
    // The large pages remembered for the target (TlbLargeLeaf), and how
    // many of the valid ones are not global.
    uint32_t leaf_gen;
    uint32_t leaf_local;
    TlbLargeLeaf leaves[TLB_LARGE_LEAVES];
};

// The TLB's spin lock. `held` is the lock word proper; `owner_swapping` is
// raised by the owning thread around a victim swap that it makes without
// taking `held`, which it may do only while no other thread holds it (see
// victim_tlb_hit and tlb_reset_dirty).
struct TlbLock {
    uint16_t held;
    uint16_t owner_swapping;
};

struct SoftTlbCommon {
    TlbLock lock;
    uint32_t dirty_set;
    // Counts the re-arms of not-dirty entries (tlb_reset_dirty), so that an
    // installation can tell whether one ran while it classified its page.
    uint32_t rearms;
    uint64_t full_flushes;
    uint64_t partial_flushes;
    uint64_t elided_flushes;
    // Indexes whose table grows at the vCPU's next stop between blocks
    // (their pages keep evicting each other: tlb_grow_pending).
    uint32_t grow_pending;
    uint32_t grows;
    // Of full_flushes, those that kept the global translations (an index
    // that changed size at one still lost all of its entries).
    uint64_t nonglobal_flushes;
    uint64_t page_flushes;
    uint64_t fills;  // tlb_install_entry calls
    uint64_t resizes;  // flushes that changed an index's size
    uint64_t global_drops;  // address-space switches that lost global entries so
};

// The code pages' record: translations of code pages that only code
// lookups enter (tlb_code_enter) and data accesses never evict, read by the
// guarded entries of blocks (accel/tcg/xpage.cpp) instead of the soft TLB's
// entries, which the pages of a data stream keep pushing out. One table
// for every MMU index, direct-mapped by the page; an entry's tag is the
// page with the MMU index in its low bits (~0: empty). An entry stands for
// the soft TLB's translation it was copied from, and goes with it at every
// flush that takes that translation away (the whole index, the page, a
// range holding it, an address-space switch unless the translation is
// global) and at an installation of another translation for the page; an
// eviction from the soft TLB (to the victims or out of them) leaves it, as
// a processor's instruction TLB keeps an entry its data TLB lost.
#define TLB_CODE_BITS 12
#define TLB_CODE_ENTRIES (1u << TLB_CODE_BITS)
#define TLB_CODE_EMPTY (~0ull)

struct SoftTlbCodeEntry {
    uint64_t tag;  // page | mmu_idx
    uint64_t host_page;
};
static_assert(sizeof(SoftTlbCodeEntry) == 16, "code entry size");

struct SoftTlbCode {
    // The slots that hold an entry, those whose translation is global, and
    // those whose translation is a piece of a larger page (of 2^size_log2
    // bytes).
    uint64_t used[TLB_CODE_ENTRIES / 64];
    uint64_t global[TLB_CODE_ENTRIES / 64];
    uint64_t large[TLB_CODE_ENTRIES / 64];
    uint8_t size_log2[TLB_CODE_ENTRIES];
    // The bytes every large page of those lies in (first > last: none),
    // widened by each entry and reset when the record is emptied: most
    // page flushes fall outside and skip the pieces.
    uint64_t large_first, large_last;
    // The MMU indexes with an entry in the table.
    uint32_t indexes;
    uint32_t unused;
    uint64_t fills;  // tlb_code_enter calls that entered a translation
    uint64_t replaced;  // of them, those that took another page's slot
    SoftTlbCodeEntry entries[TLB_CODE_ENTRIES];
};

// Lies at the end of the vCPU record: the fast records are in reverse index
// order, so that the record of MMU index i starts 16 * (i + 2) bytes below
// the architectural state that generated code addresses.
struct SoftTlb {
    SoftTlbCommon c;
    SoftTlbDesc d[TLB_MMU_INDEXES];
    SoftTlbCode code;
    SoftTlbFast f_rev[TLB_MMU_INDEXES];
};

// An entry no page matches (every comparator all ones).
extern const SoftTlbEntry tlb_no_entry;

// The offset of the stack's last entry of MMU index I (SoftTlbDesc) from the
// architectural state (see env_tlb: the TLB ends 16 bytes below it).
#define TLB_DESC_ENV_OFFSET(i, member)                                                           \
    ((intptr_t)offsetof(SoftTlb, d) + (intptr_t)sizeof(SoftTlbDesc) * (intptr_t)(i) +            \
     (intptr_t)offsetof(SoftTlbDesc, member) - (intptr_t)sizeof(SoftTlb) - 16)
#define TLB_STACK_ENTRY_ENV_OFFSET(i) TLB_DESC_ENV_OFFSET(i, stack_entry)
// The same for general register R's kept entry.
#define TLB_REG_ENTRY_ENV_OFFSET(i, r)                                                           \
    (TLB_DESC_ENV_OFFSET(i, reg_entry) + (intptr_t)sizeof(SoftTlbEntry *) * (intptr_t)(r))
// The copies of the stack's and register R's kept entries.
#define TLB_STACK_COPY_ENV_OFFSET(i) TLB_DESC_ENV_OFFSET(i, stack_copy)
#define TLB_REG_COPY_ENV_OFFSET(i, r)                                                            \
    (TLB_DESC_ENV_OFFSET(i, reg_copy) + (intptr_t)sizeof(SoftTlbEntry) * (intptr_t)(r))
// The same for word K of a loop's access sites.
#define TLB_LOOP_ENTRY_ENV_OFFSET(i, k)                                                          \
    (TLB_DESC_ENV_OFFSET(i, loop_entry) + (intptr_t)sizeof(SoftTlbEntry *) * (intptr_t)(k))

// The offset of the code pages' entries from the architectural state (see
// env_tlb: the TLB ends 16 bytes below it).
#define TLB_CODE_ENV_OFFSET                                                                       \
    ((intptr_t)offsetof(SoftTlb, code) + (intptr_t)offsetof(SoftTlbCode, entries) -               \
     (intptr_t)sizeof(SoftTlb) - 16)

static inline uint64_t tlb_code_index(uint64_t addr)
{
    return (addr >> TARGET_PAGE_BITS) & (TLB_CODE_ENTRIES - 1);
}

static inline uint64_t tlb_code_tag(uint64_t addr, int mmu_idx)
{
    return (addr & TARGET_PAGE_MASK) | (uint64_t)mmu_idx;
}

// Whether the code pages' record is used (ORVIK_TCG_CODE_TLB=0: not; the
// guarded entries then read the soft TLB's entries).
extern bool tlb_code_enabled;

// Enters the translation of the page of VADDR for MMU_IDX to HOST_PAGE,
// which the soft TLB holds now (with FULL) as a plain RAM page with its
// code comparator the page alone (the caller checked). The owner's thread.
void tlb_code_enter(SoftTlb *tlb, int mmu_idx, uint64_t vaddr, uintptr_t host_page,
                    const SoftTlbEntryFull *full);
// The code pages' entry of the page of VADDR for MMU_IDX, or null.
const SoftTlbCodeEntry *tlb_code_find(const SoftTlb *tlb, int mmu_idx, uint64_t vaddr);

static inline SoftTlbFast *tlb_fast(SoftTlb *tlb, int mmu_idx)
{
    return &tlb->f_rev[TLB_MMU_INDEXES - 1 - mmu_idx];
}

static inline uint64_t tlb_n_entries(const SoftTlbFast *fast)
{
    return (fast->index_mask >> TLB_ENTRY_SHIFT) + 1;
}

static inline uint64_t tlb_index(const SoftTlbFast *fast, uint64_t addr)
{
    return (addr >> TARGET_PAGE_BITS) & (fast->index_mask >> TLB_ENTRY_SHIFT);
}

// The remembered large page of MMU_IDX that holds ADDR, or null.
static inline const TlbLargeLeaf *tlb_large_leaf_find(SoftTlb *tlb, int mmu_idx, uint64_t addr)
{
    const SoftTlbDesc *d = &tlb->d[mmu_idx];
    const TlbLargeLeaf *l = &d->leaves[(addr >> 21) & (TLB_LARGE_LEAVES - 1)];
    if (l->gen == d->leaf_gen && ((addr ^ l->vaddr) >> l->size_log2) == 0) {
        return l;
    }
    return nullptr;
}

// Remembers the large page of 2^SIZE_LOG2 bytes at PADDR that holds ADDR
// for MMU_IDX, just installed from a walk with the rights PROT.
void tlb_large_leaf_enter(SoftTlb *tlb, int mmu_idx, uint64_t addr, uint64_t paddr,
                          unsigned size_log2, int prot, bool global);

static inline uint64_t tlb_entry_cmp(const SoftTlbEntry *e, int access)
{
    return access == ACCESS_LOAD ? e->cmp_read : access == ACCESS_STORE ? e->cmp_write : e->cmp_code;
}

// Slow-path hit test: only TLBF_INVALID prevents a hit.
static inline bool tlb_hit_page(uint64_t cmp, uint64_t page)
{
    return (cmp & (TARGET_PAGE_MASK | TLBF_INVALID)) == page;
}

// JC may be null (a vCPU without a jump cache).
void tlb_init(SoftTlb *tlb, TbJumpCache *jc);
void tlb_destroy(SoftTlb *tlb);
void tlb_mmu_resize_locked(SoftTlbDesc *desc, SoftTlbFast *fast, int64_t now);
void tlb_flush(SoftTlb *tlb, TbJumpCache *jc);
void tlb_flush_by_mmuidx(SoftTlb *tlb, TbJumpCache *jc, uint32_t idxmap);
// Every index flushed except the entries installed with TLB_FILL_GLOBAL (an
// address-space switch that keeps global pages); the jump cache keeps only
// its entries of blocks reached through global translations. An index
// whose size changes at this flush loses its global entries too, and the
// jump cache all of them then.
void tlb_flush_nonglobal(SoftTlb *tlb, TbJumpCache *jc);
void tlb_flush_page(SoftTlb *tlb, TbJumpCache *jc, uint64_t addr);
void tlb_flush_page_by_mmuidx(SoftTlb *tlb, TbJumpCache *jc, uint64_t addr, uint32_t idxmap);
void tlb_flush_range_by_mmuidx(SoftTlb *tlb, TbJumpCache *jc, uint64_t addr, uint64_t len,
                               uint32_t idxmap, unsigned bits);
void tlb_flush_page_bits_by_mmuidx(SoftTlb *tlb, TbJumpCache *jc, uint64_t addr, uint32_t idxmap,
                                   unsigned bits);
void tlb_reset_dirty(SoftTlb *tlb, uintptr_t start, uintptr_t length);

// The flushes as work items of the vCPU that owns TLB (run on its thread,
// or by whoever holds every vCPU out of guest code).
void tlb_flush_by_mmuidx_async_work(SoftTlb *tlb, TbJumpCache *jc, uint32_t idxmap);
// PAGE is page aligned.
void tlb_flush_page_by_mmuidx_async_0(SoftTlb *tlb, TbJumpCache *jc, uint64_t page,
                                      uint32_t idxmap);
// One word: the page address ORed with an index set that fits below the
// page bits.
void tlb_flush_page_by_mmuidx_async_1(SoftTlb *tlb, TbJumpCache *jc, uint64_t page_and_idxmap);
struct TlbFlushPageData {
    uint64_t addr;  // page aligned
    uint32_t idxmap;
};
// D is a heap record (g_new), freed here.
void tlb_flush_page_by_mmuidx_async_2(SoftTlb *tlb, TbJumpCache *jc, TlbFlushPageData *d);
struct TlbFlushRangeData {
    uint64_t addr;  // page aligned
    uint64_t len;
    uint32_t idxmap;
    uint32_t bits;
};
void tlb_flush_range_by_mmuidx_async_0(SoftTlb *tlb, TbJumpCache *jc, TlbFlushRangeData r);
// D is a heap copy (g_new), freed here.
void tlb_flush_range_by_mmuidx_async_1(SoftTlb *tlb, TbJumpCache *jc, TlbFlushRangeData *d);

// Installs ENTRY and FULL for the page of VADDR: the old entry of another
// page goes to the victim table; a mapping larger than a guest page extends
// the index's large-page region.
void tlb_install_entry(SoftTlb *tlb, int mmu_idx, uint64_t vaddr, const SoftTlbEntry *entry,
                       const SoftTlbEntryFull *full);
// Whether the owner of a TLB may swap victim entries without taking the
// lock (the kernel has the barrier tlb_reset_dirty then passes); generated
// code makes such swaps itself only then.
bool tlb_owner_swaps_unlocked(void);
// Victim swaps that, made within TLB_SWAP_WINDOW_NS, make the table of
// their index twice as large (up to 1 << TLB_KEEP_BITS entries): pages that
// share a slot evict each other on every access, and a larger table gives
// them slots of their own. The growth is made between blocks
// (tlb_grow_pending), where no caller holds an entry.
#define TLB_SWAP_BUDGET 20000u
#define TLB_SWAP_WINDOW_NS 50000000ll
// Installations that evict another page, as many as the table has entries
// within TLB_EVICT_WINDOW_NS and with no flush of the table in between, make
// the table twice as large too (up to the same size): the pages in use no
// longer fit, and every refill throws out one that is still wanted.
#define TLB_EVICT_WINDOW_NS 50000000ll
// The eviction count of MMU_IDX ran out: asks for growth when it ran out
// fast, and starts the count again. Called with the TLB's lock held.
void tlb_evict_budget_spent(SoftTlb *tlb, int mmu_idx);
// Grows the tables victim swaps or evictions asked for; the vCPU's own thread, between
// blocks. Answers whether any grew.
bool tlb_grow_pending(SoftTlb *tlb);
// Looks for PAGE among the victims and swaps it into the fast table.
bool victim_tlb_hit(SoftTlb *tlb, int mmu_idx, uint64_t index, int access, uint64_t page);
