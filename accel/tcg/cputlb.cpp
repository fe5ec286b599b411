// Software TLB tables, sizing and flushing.
#include "accel/tcg/cputlb.h"

#include <algorithm>

#include <assert.h>
#include <emmintrin.h>
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tb-maint.h"
#include "util/cutils.h"

const SoftTlbEntry tlb_no_entry = {~0ull, ~0ull, ~0ull, 0};

namespace {

// Forgets the copies of kept entries (tcg_kept_copy) that hold a page
// PAGE matches under MASK (~0ull with PAGE ~0ull: all of them): wherever
// the runtime flushes a translation or installs one.
void tlb_forget_kept_copies(SoftTlbDesc *desc, uint64_t page = ~0ull, uint64_t mask = 0)
{
    const uint64_t m = mask & TARGET_PAGE_MASK;
    auto forget = [&](SoftTlbEntry &c) {
        if ((c.cmp_read & m) == (page & m)) {
            c = tlb_no_entry;
        }
    };
    forget(desc->stack_copy);
    for (SoftTlbEntry &c : desc->reg_copy) {
        forget(c);
    }
}

// Points the entries kept for the stack, the registers and the loops'
// access sites at one no page matches: wherever the table or its mask
// changes.
void tlb_forget_kept_entries(SoftTlbDesc *desc)
{
    tlb_forget_kept_copies(desc);
    desc->stack_entry = (SoftTlbEntry *)&tlb_no_entry;
    for (SoftTlbEntry *&e : desc->reg_entry) {
        e = (SoftTlbEntry *)&tlb_no_entry;
    }
    for (SoftTlbEntry *&e : desc->loop_entry) {
        e = (SoftTlbEntry *)&tlb_no_entry;
    }
}

void tlb_lock(SoftTlb *tlb)
{
    while (__atomic_exchange_n(&tlb->c.lock.held, 1, __ATOMIC_ACQUIRE)) {
        while (__atomic_load_n(&tlb->c.lock.held, __ATOMIC_RELAXED)) {
            __builtin_ia32_pause();
        }
    }
}

void tlb_unlock(SoftTlb *tlb)
{
    __atomic_store_n(&tlb->c.lock.held, 0, __ATOMIC_RELEASE);
}

// The owner's victim swaps are frequent and a locked instruction drains the
// store buffer each time, while the only other writer, tlb_reset_dirty from
// another thread, is rare. So the two sides split the cost unevenly: the
// owner raises owner_swapping and swaps without the lock if the lock is not
// held; another thread takes the lock, then makes every running thread of
// the process pass a full barrier (membarrier) and waits for
// owner_swapping to drop. Either the owner sees the lock held (and takes it
// the ordinary way) or the other thread sees the swap under way and waits
// for its end, never neither. Where the kernel lacks the private expedited
// barrier the owner always locks.
bool tlb_asym_ready;

void tlb_asym_init()
{
    static bool tried;
    if (__atomic_exchange_n(&tried, true, __ATOMIC_ACQ_REL)) {
        return;
    }
    bool ok = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    __atomic_store_n(&tlb_asym_ready, ok, __ATOMIC_RELEASE);
}

// Owner side: answers true when the swap may go ahead without the lock
// (finish with tlb_owner_swap_end), false after taking the lock.
bool tlb_owner_swap_begin(SoftTlb *tlb)
{
    if (__atomic_load_n(&tlb_asym_ready, __ATOMIC_RELAXED)) {
        __atomic_store_n(&tlb->c.lock.owner_swapping, 1, __ATOMIC_RELAXED);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        if (__atomic_load_n(&tlb->c.lock.held, __ATOMIC_ACQUIRE) == 0) {
            return true;
        }
        __atomic_store_n(&tlb->c.lock.owner_swapping, 0, __ATOMIC_RELEASE);
    }
    tlb_lock(tlb);
    return false;
}

void tlb_owner_swap_end(SoftTlb *tlb, bool unlocked)
{
    if (unlocked) {
        __atomic_store_n(&tlb->c.lock.owner_swapping, 0, __ATOMIC_RELEASE);
    } else {
        tlb_unlock(tlb);
    }
}

// Taking the lock from a thread that may not own TLB: also waits out a swap
// its owner began without the lock.
void tlb_lock_foreign(SoftTlb *tlb)
{
    tlb_lock(tlb);
    if (!__atomic_load_n(&tlb_asym_ready, __ATOMIC_ACQUIRE)) {
        return;
    }
    TcgVcpu *cur = tcg_current_vcpu();
    if (cur && env_tlb(cur->env) == tlb) {
        return;  // the owner itself: it is not in the middle of a swap
    }
    syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    while (__atomic_load_n(&tlb->c.lock.owner_swapping, __ATOMIC_ACQUIRE)) {
        __builtin_ia32_pause();
    }
}

int64_t realtime_ns()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000000ll + (int64_t)tv.tv_usec * 1000;
}

uint64_t pow2ceil(uint64_t v)
{
    if (v <= 1) {
        return 1;
    }
    return 1ull << (64 - __builtin_clzll(v - 1));
}

// Whether D's slot map covers its table as it is now.
inline bool slot_map_valid(const SoftTlbDesc *d, const SoftTlbFast *f)
{
    return d->map_entries == tlb_n_entries(f);
}

// Calls FN(slot) for each slot of F's table whose bit is set in MAP (D's
// slot map or local map), the bit taken away when FN answers false.
template <typename Fn> inline void slot_map_each(uint64_t *map, const SoftTlbFast *f, Fn fn)
{
    uint64_t words = (tlb_n_entries(f) + 63) / 64;
    for (uint64_t w = 0; w < words; w++) {
        uint64_t bits = map[w];
        uint64_t keep = bits;
        while (bits) {
            unsigned b = __builtin_ctzll(bits);
            bits &= bits - 1;
            if (!fn(w * 64 + b)) {
                keep &= ~(1ull << b);
            }
        }
        map[w] = keep;
    }
}

// Forgets every large page remembered for D's index.
void large_leaves_drop(SoftTlbDesc *d)
{
    if (++d->leaf_gen == 0) {
        memset(d->leaves, 0, sizeof(d->leaves));
        d->leaf_gen = 1;
    }
    d->leaf_local = 0;
}

void tlb_mmu_clear_locked(SoftTlbDesc *desc, SoftTlbFast *fast)
{
    desc->large_region_addr = ~0ull;
    desc->large_region_mask = ~0ull;
    desc->used_count = 0;
    desc->victim_next = 0;
    tlb_forget_kept_copies(desc);
    if (slot_map_valid(desc, fast)) {
        slot_map_each(desc->slot_map, fast, [&](uint64_t k) {
            memset(&fast->entries[k], 0xff, sizeof(fast->entries[k]));
            return false;
        });
        memset(desc->local_map, 0, (tlb_n_entries(fast) + 63) / 64 * 8);
    } else {
        // A new size (or a table too large for the map): the slots beyond
        // the last size may hold anything.
        memset(fast->entries, 0xff, fast->index_mask + (1 << TLB_ENTRY_SHIFT));
        memset(desc->slot_map, 0, sizeof(desc->slot_map));
        memset(desc->local_map, 0, sizeof(desc->local_map));
        uint64_t n = tlb_n_entries(fast);
        desc->map_entries = n <= TLB_SLOT_MAP_SIZE ? n : 0;
    }
    memset(desc->victim, 0xff, sizeof(desc->victim));
    memset(desc->victim_index, 0xff, sizeof(desc->victim_index));
    desc->global_count = 0;
    desc->evict_budget = tlb_n_entries(fast);
    // The remembered large pages go with the entries.
    large_leaves_drop(desc);
}

void tlb_mmu_flush_locked(SoftTlbDesc *desc, SoftTlbFast *fast, int64_t now)
{
    tlb_mmu_resize_locked(desc, fast, now);
    tlb_mmu_clear_locked(desc, fast);
}

void tlb_mmu_init(SoftTlbDesc *desc, SoftTlbFast *fast, int64_t now)
{
    size_t n = 1u << TLB_DEFAULT_BITS;
    tlb_forget_kept_entries(desc);
    desc->window_start_ns = now;
    desc->window_peak = 0;
    desc->used_count = 0;
    fast->index_mask = (n - 1) << TLB_ENTRY_SHIFT;
    fast->entries = g_new(SoftTlbEntry, n);
    desc->full = g_new(SoftTlbEntryFull, n);
    desc->capacity = n;
    desc->table_allocs = 1;
    desc->victim_budget = TLB_SWAP_BUDGET;
    desc->victim_budget_start_ns = now;
    desc->evict_budget_start_ns = now;
    desc->map_entries = 0;  // the first clear wipes the new table whole
    memset(desc->leaves, 0, sizeof(desc->leaves));
    desc->leaf_gen = 0;
    tlb_mmu_flush_locked(desc, fast, now);
}

void flush_jmp_cache_page(TbJumpCache *jc, uint64_t page)
{
    if (!jc) {
        return;
    }
    uint64_t x = page;
    unsigned i0 =
        (unsigned)(((x ^ (x >> (TARGET_PAGE_BITS - 6))) >> (TARGET_PAGE_BITS - 6)) & TB_JMP_PAGE_MASK);
    tcg_flush_jmp_cache_group(jc, i0);
}

bool entry_matches(const SoftTlbEntry *e, uint64_t page, uint64_t mask)
{
    uint64_t m = mask & (TARGET_PAGE_MASK | TLBF_INVALID);
    return (e->cmp_read & m) == (page & mask) || (e->cmp_write & m) == (page & mask) ||
           (e->cmp_code & m) == (page & mask);
}

bool entry_is_empty(const SoftTlbEntry *e)
{
    return (e->cmp_read & e->cmp_write & e->cmp_code) == ~0ull;
}

// The victim table's entries are not in used_count, which counts the
// entries of the direct-mapped table for the sizing policy.
void tlb_flush_vtlb_page_mask_locked(SoftTlbDesc *d, uint64_t page, uint64_t mask)
{
    // Every refill clears its page from the victims: the loop written out.
#pragma GCC unroll 8
    for (int k = 0; k < TLB_VICTIM_SIZE; k++) {
        if (entry_matches(&d->victim[k], page, mask)) {
            memset(&d->victim[k], 0xff, sizeof(d->victim[k]));
        }
    }
}

// The victims holding PAGE, whose fast index is INDEX, cleared: only those
// tagged with that index can (see victim_index).
void tlb_flush_vtlb_page_of_index_locked(SoftTlbDesc *d, uint64_t page, uint64_t index)
{
    // The tags first, two vector compares: the entries are read only for
    // the victims of this index (none at most refills).
    static_assert(TLB_VICTIM_SIZE == 8, "two vectors of four tags");
    __m128i key = _mm_set1_epi32((int)(uint32_t)index);
    __m128i lo = _mm_cmpeq_epi32(_mm_loadu_si128((const __m128i *)&d->victim_index[0]), key);
    __m128i hi = _mm_cmpeq_epi32(_mm_loadu_si128((const __m128i *)&d->victim_index[4]), key);
    unsigned tagged = (unsigned)_mm_movemask_ps(_mm_castsi128_ps(lo)) |
                      ((unsigned)_mm_movemask_ps(_mm_castsi128_ps(hi)) << 4);
    while (tagged) {
        int k = __builtin_ctz(tagged);
        tagged &= tagged - 1;
        if (entry_matches(&d->victim[k], page, ~0ull)) {
            memset(&d->victim[k], 0xff, sizeof(d->victim[k]));
        }
    }
}

void tlb_flush_entry_mask_locked(SoftTlbDesc *d, SoftTlbFast *f, uint64_t page, uint64_t mask)
{
    SoftTlbEntry *e = &f->entries[tlb_index(f, page)];
    if (entry_matches(e, page, mask)) {
        memset(e, 0xff, sizeof(*e));
        d->used_count--;
    }
    tlb_flush_vtlb_page_mask_locked(d, page, mask);
    tlb_forget_kept_copies(d, page, mask);
}

bool code_env_enabled()
{
    return env_switch("ORVIK_TCG_CODE_TLB", true);
}

void code_drop_slot(SoftTlbCode *c, uint64_t k)
{
    c->entries[k].tag = TLB_CODE_EMPTY;
    c->used[k / 64] &= ~(1ull << (k % 64));
    c->global[k / 64] &= ~(1ull << (k % 64));
    c->large[k / 64] &= ~(1ull << (k % 64));
}

void code_clear(SoftTlbCode *c)
{
    memset(c->entries, 0xff, sizeof(c->entries));
    memset(c->used, 0, sizeof(c->used));
    memset(c->global, 0, sizeof(c->global));
    memset(c->large, 0, sizeof(c->large));
    c->indexes = 0;
    c->large_first = ~0ull;
    c->large_last = 0;
}

// The pieces of large pages, for the indexes in IDXMAP, whose page meets
// the bytes from ADDR to LAST: a flush of any address in a large page
// takes the whole page's translation away. (The soft TLB empties the whole
// index instead, not knowing where the pieces are.)
void code_drop_large(SoftTlb *tlb, uint64_t addr, uint64_t last, uint32_t idxmap)
{
    SoftTlbCode *c = &tlb->code;
    if (last < c->large_first || addr > c->large_last) {
        return;
    }
    for (unsigned w = 0; w < TLB_CODE_ENTRIES / 64; w++) {
        uint64_t bits = c->large[w];
        while (bits) {
            unsigned b = __builtin_ctzll(bits);
            bits &= bits - 1;
            uint64_t k = w * 64 + b;
            uint64_t tag = c->entries[k].tag;
            uint64_t mask = ~0ull << c->size_log2[k];
            if (((idxmap >> (tag & ~TARGET_PAGE_MASK)) & 1) && (tag & mask) <= (last & mask) &&
                (addr & mask) <= (tag & mask)) {
                code_drop_slot(c, k);
            }
        }
    }
}

// The code pages' entries of the MMU indexes in IDXMAP, but for the
// global ones with KEEP_GLOBAL.
void code_drop_indexes(SoftTlb *tlb, uint32_t idxmap, bool keep_global)
{
    SoftTlbCode *c = &tlb->code;
    if (!(c->indexes & idxmap)) {
        return;
    }
    for (unsigned w = 0; w < TLB_CODE_ENTRIES / 64; w++) {
        uint64_t bits = c->used[w] & (keep_global ? ~c->global[w] : ~0ull);
        while (bits) {
            unsigned b = __builtin_ctzll(bits);
            bits &= bits - 1;
            uint64_t k = w * 64 + b;
            if ((idxmap >> (c->entries[k].tag & ~TARGET_PAGE_MASK)) & 1) {
                code_drop_slot(c, k);
            }
        }
    }
    if (!keep_global) {
        c->indexes &= ~idxmap;
        if (!c->indexes) {
            c->large_first = ~0ull;
            c->large_last = 0;
        }
    }
}

// The entry of PAGE (compared under MASK) for the indexes in IDXMAP.
void code_drop_page(SoftTlb *tlb, uint64_t page, uint32_t idxmap, uint64_t mask)
{
    SoftTlbCode *c = &tlb->code;
    uint64_t k = tlb_code_index(page);
    uint64_t tag = c->entries[k].tag;
    if (tag != TLB_CODE_EMPTY && ((tag ^ page) & mask & TARGET_PAGE_MASK) == 0 &&
        ((idxmap >> (tag & ~TARGET_PAGE_MASK)) & 1)) {
        code_drop_slot(c, k);
    }
}

// The entries of the pages from ADDR (LEN bytes) compared under MASK.
void code_drop_range(SoftTlb *tlb, uint64_t addr, uint64_t len, uint32_t idxmap, uint64_t mask)
{
    const uint64_t index_bits = (uint64_t)(TLB_CODE_ENTRIES - 1) << TARGET_PAGE_BITS;
    if (!(tlb->code.indexes & idxmap)) {
        return;
    }
    // A mask that leaves out index bits matches pages in any slot.
    if ((mask & index_bits) != index_bits || len / TARGET_PAGE_SIZE >= TLB_CODE_ENTRIES) {
        code_drop_indexes(tlb, idxmap, false);
        return;
    }
    for (uint64_t p = addr; p - addr < len; p += TARGET_PAGE_SIZE) {
        code_drop_page(tlb, p, idxmap, mask);
    }
    // A piece of a large page meeting the range goes with the whole page
    // (compared in full: a mask that drops high bits left for the index
    // drop above, as no target has large pages and such masks at once).
    if (mask == ~0ull) {
        code_drop_large(tlb, addr, addr + len - 1, idxmap);
    } else {
        code_drop_indexes(tlb, idxmap, false);
    }
}

}  // namespace

bool tlb_code_enabled = code_env_enabled();

void tlb_code_enter(SoftTlb *tlb, int mmu_idx, uint64_t vaddr, uintptr_t host_page,
                    const SoftTlbEntryFull *full)
{
    if (!tlb_code_enabled) {
        return;
    }
    SoftTlbCode *c = &tlb->code;
    const uint64_t k = tlb_code_index(vaddr);
    const uint64_t bit = 1ull << (k % 64);
    const bool global = (full->fill_flags & TLB_FILL_GLOBAL) != 0;
    const bool large = full->page_size_log2 > TARGET_PAGE_BITS;
    tlb_lock(tlb);
    c->replaced += c->entries[k].tag != TLB_CODE_EMPTY &&
                   c->entries[k].tag != tlb_code_tag(vaddr, mmu_idx);
    c->entries[k].tag = tlb_code_tag(vaddr, mmu_idx);
    c->entries[k].host_page = host_page;
    c->used[k / 64] |= bit;
    c->global[k / 64] = global ? c->global[k / 64] | bit : c->global[k / 64] & ~bit;
    c->large[k / 64] = large ? c->large[k / 64] | bit : c->large[k / 64] & ~bit;
    c->size_log2[k] = large ? full->page_size_log2 : TARGET_PAGE_BITS;
    if (large) {
        const uint64_t mask = ~0ull << full->page_size_log2;
        c->large_first = std::min(c->large_first, vaddr & mask);
        c->large_last = std::max(c->large_last, vaddr | ~mask);
    }
    c->indexes |= 1u << mmu_idx;
    c->fills++;
    tlb_unlock(tlb);
}

const SoftTlbCodeEntry *tlb_code_find(const SoftTlb *tlb, int mmu_idx, uint64_t vaddr)
{
    const SoftTlbCodeEntry *e = &tlb->code.entries[tlb_code_index(vaddr)];
    return e->tag == tlb_code_tag(vaddr, mmu_idx) ? e : nullptr;
}

void tlb_mmu_resize_locked(SoftTlbDesc *desc, SoftTlbFast *fast, int64_t now)
{
    uint64_t old = tlb_n_entries(fast);
    uint64_t max_entries = 1ull << TLB_MAX_BITS;
    if (desc->used_count > desc->window_peak) {
        desc->window_peak = desc->used_count;
    }
    bool expired = now > desc->window_start_ns + TLB_RESIZE_WINDOW_NS;
    uint64_t rate = desc->window_peak * 100 / old;
    uint64_t n = old;
    if (rate > 70) {
        n = old * 2 < max_entries ? old * 2 : max_entries;
    } else if (rate < 30 && expired) {
        uint64_t ceil = pow2ceil(desc->window_peak);
        if (desc->window_peak * 100 / ceil > 70) {
            ceil *= 2;
        }
        n = ceil > (1u << TLB_MIN_BITS) ? ceil : (1u << TLB_MIN_BITS);
    }
    if (n == old) {
        if (expired) {
            desc->window_start_ns = now;
            desc->window_peak = desc->used_count;
        }
        return;
    }
    desc->window_start_ns = now;
    desc->window_peak = 0;
    tlb_forget_kept_entries(desc);
    // Within the allocation only the index mask changes (the flush that
    // follows clears the entries now in use), unless a large allocation is
    // left mostly unused.
    if (n <= desc->capacity && (n > old || desc->capacity <= (1u << TLB_KEEP_BITS))) {
        fast->index_mask = (n - 1) << TLB_ENTRY_SHIFT;
        return;
    }
    g_free(fast->entries);
    g_free(desc->full);
    for (;;) {
        fast->index_mask = (n - 1) << TLB_ENTRY_SHIFT;
        fast->entries = (SoftTlbEntry *)g_try_malloc(sizeof(SoftTlbEntry) * n);
        desc->full = (SoftTlbEntryFull *)g_try_malloc(sizeof(SoftTlbEntryFull) * n);
        if (fast->entries && desc->full) {
            desc->capacity = n;
            desc->table_allocs++;
            return;
        }
        if (n == (1u << TLB_MIN_BITS)) {
            fprintf(stderr, "%s: %s\n", "tlb_mmu_resize_locked", strerror(errno));
            abort();
        }
        g_free(fast->entries);
        g_free(desc->full);
        n = n / 2 > (1u << TLB_MIN_BITS) ? n / 2 : (1u << TLB_MIN_BITS);
    }
}

bool tlb_owner_swaps_unlocked(void)
{
    tlb_asym_init();
    return __atomic_load_n(&tlb_asym_ready, __ATOMIC_ACQUIRE);
}

void tlb_init(SoftTlb *tlb, TbJumpCache *jc)
{
    int64_t now = realtime_ns();
    tlb_asym_init();
    tlb->c.lock.held = 0;
    tlb->c.lock.owner_swapping = 0;
    tlb->c.dirty_set = 0;
    tlb->c.rearms = 0;
    tlb->c.grow_pending = 0;
    tlb->c.grows = 0;
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        tlb_mmu_init(&tlb->d[i], tlb_fast(tlb, i), now);
    }
    code_clear(&tlb->code);
    tlb->code.fills = 0;
    tlb->code.replaced = 0;
}

void tlb_destroy(SoftTlb *tlb)
{
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        g_free(tlb_fast(tlb, i)->entries);
        g_free(tlb->d[i].full);
        tlb_fast(tlb, i)->entries = nullptr;
        tlb->d[i].full = nullptr;
    }
}

void tlb_flush_page_by_mmuidx_async_0(SoftTlb *tlb, TbJumpCache *jc, uint64_t page,
                                      uint32_t idxmap)
{
    bool in_large = false;
    tlb_lock(tlb);
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        if (!(idxmap & (1u << i))) {
            continue;
        }
        SoftTlbDesc *d = &tlb->d[i];
        SoftTlbFast *f = tlb_fast(tlb, i);
        if ((page & d->large_region_mask) == d->large_region_addr) {
            tlb_mmu_flush_locked(d, f, realtime_ns());
            in_large = true;
        } else {
            tlb_flush_entry_mask_locked(d, f, page, ~0ull);
        }
    }
    // The code pages' record: the page's own entry, and a piece of a large
    // page that holds it (which may outlive the soft TLB's large-page
    // region: the record keeps what a growth of the table emptied).
    code_drop_page(tlb, page, idxmap, ~0ull);
    code_drop_large(tlb, page, page, idxmap);
    tlb->c.page_flushes++;
    tlb_unlock(tlb);
    // The page may be a piece of a large page, whose whole translation
    // goes: the blocks of its other pieces too (a guest's flush inside
    // a large page is rare: a few dozen in a boot).
    if (in_large) {
        tcg_flush_jmp_cache_tlb(jc);
        return;
    }
    flush_jmp_cache_page(jc, page - TARGET_PAGE_SIZE);
    flush_jmp_cache_page(jc, page);
    tb_ret_table_clear(jc);
}

void tlb_flush_range_by_mmuidx_async_0(SoftTlb *tlb, TbJumpCache *jc, TlbFlushRangeData r)
{
    uint64_t addr = r.addr, len = r.len;
    uint32_t idxmap = r.idxmap;
    unsigned bits = r.bits;
    uint64_t mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    bool in_large = false;
    tlb_lock(tlb);
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        if (!(idxmap & (1u << i))) {
            continue;
        }
        SoftTlbDesc *d = &tlb->d[i];
        SoftTlbFast *f = tlb_fast(tlb, i);
        if (len > f->index_mask || mask < f->index_mask ||
            ((addr + len - 1) & d->large_region_mask) == d->large_region_addr) {
            in_large |= ((addr + len - 1) & d->large_region_mask) == d->large_region_addr;
            tlb_mmu_flush_locked(d, f, realtime_ns());
            continue;
        }
        for (uint64_t p = addr; p - addr < len; p += TARGET_PAGE_SIZE) {
            tlb_flush_entry_mask_locked(d, f, p, mask);
        }
        // A range may reach into a remembered large page without ending in
        // the large-page region.
        large_leaves_drop(d);
    }
    code_drop_range(tlb, addr, len, idxmap, mask);
    tlb_unlock(tlb);
    // As for a page flush: the range may end in a piece of a large page.
    if (in_large || len >= TARGET_PAGE_SIZE * TB_JMP_CACHE_SIZE) {
        tcg_flush_jmp_cache_tlb(jc);
        return;
    }
    uint64_t n = len / TARGET_PAGE_SIZE + 1;
    for (uint64_t k = 0; k < n; k++) {
        flush_jmp_cache_page(jc, addr - TARGET_PAGE_SIZE + k * TARGET_PAGE_SIZE);
    }
    tb_ret_table_clear(jc);
}


void tlb_flush_page_by_mmuidx_async_1(SoftTlb *tlb, TbJumpCache *jc, uint64_t page_and_idxmap)
{
    tlb_flush_page_by_mmuidx_async_0(tlb, jc, page_and_idxmap & TARGET_PAGE_MASK,
                                     (uint32_t)(page_and_idxmap & ~TARGET_PAGE_MASK));
}

void tlb_flush_page_by_mmuidx_async_2(SoftTlb *tlb, TbJumpCache *jc, TlbFlushPageData *d)
{
    tlb_flush_page_by_mmuidx_async_0(tlb, jc, d->addr, d->idxmap);
    g_free(d);
}

void tlb_flush_range_by_mmuidx_async_1(SoftTlb *tlb, TbJumpCache *jc, TlbFlushRangeData *d)
{
    tlb_flush_range_by_mmuidx_async_0(tlb, jc, *d);
    g_free(d);
}

void tlb_flush_by_mmuidx_async_work(SoftTlb *tlb, TbJumpCache *jc, uint32_t idxmap)
{
    int64_t now = realtime_ns();
    tlb_lock(tlb);
    uint32_t clean = idxmap & tlb->c.dirty_set;
    tlb->c.dirty_set &= ~idxmap;
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        if (clean & (1u << i)) {
            uint64_t old_mask = tlb_fast(tlb, i)->index_mask;
            tlb_mmu_flush_locked(&tlb->d[i], tlb_fast(tlb, i), now);
            tlb->c.resizes += tlb_fast(tlb, i)->index_mask != old_mask;
        }
    }
    // Every index asked for: one without installations holds no code entry
    // either, but dropping costs nothing then.
    code_drop_indexes(tlb, idxmap, false);
    tlb_unlock(tlb);
    tcg_flush_jmp_cache_tlb(jc);
    if (clean == TLB_ALL_INDEXES) {
        tlb->c.full_flushes++;
    } else {
        tlb->c.partial_flushes += __builtin_popcount(clean);
        if (clean != idxmap) {
            tlb->c.elided_flushes += __builtin_popcount(idxmap & ~clean);
        }
    }
}

void tlb_flush_by_mmuidx(SoftTlb *tlb, TbJumpCache *jc, uint32_t idxmap)
{
    tlb_flush_by_mmuidx_async_work(tlb, jc, idxmap);
}

void tlb_flush(SoftTlb *tlb, TbJumpCache *jc)
{
    tlb_flush_by_mmuidx(tlb, jc, TLB_ALL_INDEXES);
}

void tlb_flush_nonglobal(SoftTlb *tlb, TbJumpCache *jc)
{
    int64_t now = realtime_ns();
    tlb_lock(tlb);
    uint32_t used = tlb->c.dirty_set;
    // Whether a table lost its global entries with the rest (it changed
    // size): the jump cache's entries of global code go then too.
    bool dropped_global = false;
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        if (!(used & (1u << i))) {
            continue;
        }
        SoftTlbDesc *d = &tlb->d[i];
        SoftTlbFast *f = tlb_fast(tlb, i);
        uint64_t old_mask = f->index_mask;
        SoftTlbEntry *old_entries = f->entries;
        tlb_mmu_resize_locked(d, f, now);
        tlb->c.resizes += f->index_mask != old_mask;
        if (d->global_count == 0 || f->index_mask != old_mask || f->entries != old_entries) {
            if (d->global_count != 0) {
                dropped_global = true;
                tlb->c.global_drops++;
            }
            tlb_mmu_clear_locked(d, f);
            tlb->c.dirty_set &= ~(1u << i);
            code_drop_indexes(tlb, 1u << i, false);
            continue;
        }
        // The large-page region stays as it was: it may now cover pages
        // that are gone, which only makes a page flush inside it wider.
        uint64_t n = tlb_n_entries(f);
        tlb_forget_kept_copies(d);
        if (slot_map_valid(d, f)) {
            // Only the slots that took a translation of the address space
            // since the last switch: the global entries elsewhere (most of
            // a kernel's index) are not read at all.
            slot_map_each(d->local_map, f, [&](uint64_t k) {
                SoftTlbEntry *e = &f->entries[k];
                if (!entry_is_empty(e) && !(d->full[k].fill_flags & TLB_FILL_GLOBAL)) {
                    memset(e, 0xff, sizeof(*e));
                    d->used_count -= d->used_count != 0;
                }
                return false;
            });
            // The victims: the global ones stay (and their slots stay in
            // the slot map, which keeps every bit); global_count remains
            // the upper bound it was.
            for (int k = 0; k < TLB_VICTIM_SIZE; k++) {
                if (!entry_is_empty(&d->victim[k]) &&
                    !(d->victim_full[k].fill_flags & TLB_FILL_GLOBAL)) {
                    memset(&d->victim[k], 0xff, sizeof(d->victim[k]));
                    d->victim_index[k] = ~0u;
                }
            }
        } else {
            uint64_t kept = 0, kept_fast = 0;
            for (uint64_t k = 0; k < n; k++) {
                SoftTlbEntry *e = &f->entries[k];
                if (entry_is_empty(e)) {
                    continue;
                }
                if (d->full[k].fill_flags & TLB_FILL_GLOBAL) {
                    kept_fast++;
                } else {
                    memset(e, 0xff, sizeof(*e));
                }
            }
            for (int k = 0; k < TLB_VICTIM_SIZE; k++) {
                if (entry_is_empty(&d->victim[k])) {
                    continue;
                }
                if (d->victim_full[k].fill_flags & TLB_FILL_GLOBAL) {
                    kept++;
                } else {
                    memset(&d->victim[k], 0xff, sizeof(d->victim[k]));
                    d->victim_index[k] = ~0u;
                }
            }
            d->used_count = kept_fast;
            d->global_count = kept + kept_fast;
        }
        // The remembered large pages that are not global go too.
        if (d->leaf_local) {
            for (TlbLargeLeaf &l : d->leaves) {
                if (l.gen == d->leaf_gen && !l.global) {
                    l.gen = d->leaf_gen - 1;
                }
            }
            d->leaf_local = 0;
        }
        // Evictions count towards growth between flushes only: a guest
        // that switches address spaces often refills after each switch
        // anyway, and a larger table would make every switch dearer.
        d->evict_budget = n;
        if (d->global_count == 0) {
            tlb_mmu_clear_locked(d, f);
            tlb->c.dirty_set &= ~(1u << i);
            code_drop_indexes(tlb, 1u << i, false);
        }
    }
    // The code pages' entries keep only the global translations too.
    code_drop_indexes(tlb, TLB_ALL_INDEXES, true);
    tlb_unlock(tlb);
    // The blocks found through global translations stay reachable, as
    // those translations do.
    if (dropped_global) {
        tcg_flush_jmp_cache_tlb(jc);
    } else {
        tcg_flush_jmp_cache_nonglobal(jc);
    }
    tlb->c.full_flushes++;
    tlb->c.nonglobal_flushes++;
}

void tlb_flush_page_by_mmuidx(SoftTlb *tlb, TbJumpCache *jc, uint64_t addr, uint32_t idxmap)
{
    tlb_flush_page_by_mmuidx_async_0(tlb, jc, addr & TARGET_PAGE_MASK, idxmap);
}

void tlb_flush_page(SoftTlb *tlb, TbJumpCache *jc, uint64_t addr)
{
    tlb_flush_page_by_mmuidx(tlb, jc, addr, TLB_ALL_INDEXES);
}

void tlb_flush_range_by_mmuidx(SoftTlb *tlb, TbJumpCache *jc, uint64_t addr, uint64_t len,
                               uint32_t idxmap, unsigned bits)
{
    if (bits < TARGET_PAGE_BITS) {
        tlb_flush_by_mmuidx(tlb, jc, idxmap);
        return;
    }
    addr &= TARGET_PAGE_MASK;
    if (bits >= 64 && len <= TARGET_PAGE_SIZE) {
        tlb_flush_page_by_mmuidx_async_0(tlb, jc, addr, idxmap);
        return;
    }
    tlb_flush_range_by_mmuidx_async_0(tlb, jc, TlbFlushRangeData{addr, len, idxmap, bits});
}

void tlb_flush_page_bits_by_mmuidx(SoftTlb *tlb, TbJumpCache *jc, uint64_t addr, uint32_t idxmap,
                                   unsigned bits)
{
    tlb_flush_range_by_mmuidx(tlb, jc, addr, TARGET_PAGE_SIZE, idxmap, bits);
}

void tlb_reset_dirty(SoftTlb *tlb, uintptr_t start, uintptr_t length)
{
    const uint64_t skip = TLBF_INVALID | TLBF_MMIO | TLBF_DISCARD_WRITE | TLBF_NOT_DIRTY;
    // The full entry (48 bytes beside each 32-byte entry) is read only for
    // an entry of the range: a walk of a large table then reads the entries
    // alone.
    auto one = [&](SoftTlbEntry *e, const SoftTlbEntryFull *full) {
        uint64_t w = __atomic_load_n(&e->cmp_write, __ATOMIC_RELAXED);
        if (w & skip) {
            return;
        }
        uintptr_t host = (uintptr_t)((w & TARGET_PAGE_MASK) + e->host_addend);
        if (host - start < length && !(full->slow_bits[ACCESS_STORE] & skip)) {
            __atomic_store_n(&e->cmp_write, w | TLBF_NOT_DIRTY, __ATOMIC_RELAXED);
        }
    };
    tlb_lock_foreign(tlb);
    // Released before the entries are looked at: an installation that sees
    // the new count also sees the dirty bits its client cleared first.
    __atomic_store_n(&tlb->c.rearms, tlb->c.rearms + 1, __ATOMIC_RELEASE);
    // An index without an installation since its last reset holds only
    // invalid entries, which are left alone anyway: its tables are not
    // walked (a new code page re-arms every vCPU's TLB, and a guest uses a
    // few of the indexes).
    uint32_t used = tlb->c.dirty_set;
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        if (!(used & (1u << i))) {
            continue;
        }
        SoftTlbDesc *d = &tlb->d[i];
        SoftTlbFast *f = tlb_fast(tlb, i);
        if (slot_map_valid(d, f)) {
            slot_map_each(d->slot_map, f, [&](uint64_t k) {
                one(&f->entries[k], &d->full[k]);
                return true;
            });
        } else {
            for (uint64_t k = 0; k < tlb_n_entries(f); k++) {
                one(&f->entries[k], &d->full[k]);
            }
        }
        for (int k = 0; k < TLB_VICTIM_SIZE; k++) {
            one(&d->victim[k], &d->victim_full[k]);
        }
    }
    tlb_unlock(tlb);
}

void tlb_install_entry(SoftTlb *tlb, int mmu_idx, uint64_t vaddr, const SoftTlbEntry *entry,
                       const SoftTlbEntryFull *full)
{
    SoftTlbDesc *d = &tlb->d[mmu_idx];
    SoftTlbFast *f = tlb_fast(tlb, mmu_idx);
    uint64_t page = vaddr & TARGET_PAGE_MASK;
    tlb_lock(tlb);
    tlb->c.fills++;
    tlb->c.dirty_set |= 1u << mmu_idx;
    if (full->page_size_log2 > TARGET_PAGE_BITS) {
        uint64_t lp_mask = ~0ull << full->page_size_log2;
        if (d->large_region_addr == ~0ull) {
            d->large_region_addr = vaddr & lp_mask;
            d->large_region_mask = lp_mask;
        } else {
            lp_mask &= d->large_region_mask;
            while (((d->large_region_addr ^ vaddr) & lp_mask) != 0) {
                lp_mask <<= 1;
            }
            d->large_region_addr &= lp_mask;
            d->large_region_mask = lp_mask;
        }
    }
    uint64_t index = tlb_index(f, page);
    SoftTlbEntry *te = &f->entries[index];
    // A page filled again may change its translation without a flush (a
    // refill after the guest changed its mapping): its copies go.
    tlb_forget_kept_copies(d, page, ~0ull);
    if (index < TLB_SLOT_MAP_SIZE) {
        d->slot_map[index / 64] |= 1ull << (index % 64);
        if (!(full->fill_flags & TLB_FILL_GLOBAL)) {
            d->local_map[index / 64] |= 1ull << (index % 64);
        }
    }
    // Evict the entry of another page into the victim table.
    tlb_flush_vtlb_page_of_index_locked(d, page, index);
    // The slot's count changes only when it was empty: a page filled again
    // (another access kind, a re-armed write) or one taking the place of
    // an evicted page leaves it as it was.
    if (entry_is_empty(te)) {
        d->used_count++;
    } else if (!entry_matches(te, page, ~0ull)) {
        unsigned vidx = d->victim_next++ % TLB_VICTIM_SIZE;
        d->victim[vidx] = *te;
        d->victim_full[vidx] = d->full[index];
        d->victim_index[vidx] = (uint32_t)index;
        if (--d->evict_budget == 0) {
            tlb_evict_budget_spent(tlb, mmu_idx);
        }
    }
    d->full[index] = *full;
    if (full->fill_flags & TLB_FILL_GLOBAL) {
        d->global_count++;
    }
    // Another translation of a page the code pages' record holds replaces
    // it there too (the same one, refilled for another access, stays).
    const uint64_t k = tlb_code_index(page);
    SoftTlbCodeEntry *ce = &tlb->code.entries[k];
    if (ce->tag == tlb_code_tag(page, mmu_idx)) {
        bool was_global = (tlb->code.global[k / 64] >> (k % 64)) & 1;
        unsigned size = full->page_size_log2 > TARGET_PAGE_BITS ? full->page_size_log2
                                                                : TARGET_PAGE_BITS;
        if (entry->cmp_code != page || page + entry->host_addend != ce->host_page ||
            was_global != ((full->fill_flags & TLB_FILL_GLOBAL) != 0) ||
            size != tlb->code.size_log2[k]) {
            code_drop_slot(&tlb->code, k);
        }
    }
    __atomic_store_n(&te->cmp_read, entry->cmp_read, __ATOMIC_RELAXED);
    __atomic_store_n(&te->cmp_write, entry->cmp_write, __ATOMIC_RELAXED);
    __atomic_store_n(&te->cmp_code, entry->cmp_code, __ATOMIC_RELAXED);
    te->host_addend = entry->host_addend;
    tlb_unlock(tlb);
}

void tlb_large_leaf_enter(SoftTlb *tlb, int mmu_idx, uint64_t addr, uint64_t paddr,
                          unsigned size_log2, int prot, bool global)
{
    // Only the owner's fills and flushes (on its thread or with it
    // stopped) read or write the remembered pages: no lock.
    SoftTlbDesc *d = &tlb->d[mmu_idx];
    uint64_t mask = ~0ull << size_log2;
    TlbLargeLeaf *l = &d->leaves[(addr >> 21) & (TLB_LARGE_LEAVES - 1)];
    bool was_local = l->gen == d->leaf_gen && !l->global;
    l->vaddr = addr & mask;
    l->paddr = paddr & mask;
    l->prot = (uint8_t)prot;
    l->size_log2 = (uint8_t)size_log2;
    l->global = global;
    l->gen = d->leaf_gen;
    d->leaf_local += !global - was_local;
}

namespace {

// The victim slot whose comparator of kind ACCESS (at byte offset OFS of
// an entry) is PAGE exactly, or -1.
inline int victim_slot(const SoftTlbDesc *d, size_t ofs, uint64_t page)
{
#pragma GCC unroll 8
    for (int k = 0; k < TLB_VICTIM_SIZE; k++) {
        uint64_t cmp;
        memcpy(&cmp, (const uint8_t *)&d->victim[k] + ofs, sizeof(cmp));
        if (cmp == page) {
            return k;
        }
    }
    return -1;
}

}  // namespace

namespace {

// The swap budget of D ran out (here or in generated code): when the swaps
// came fast and the table can grow, the vCPU grows it at its next stop
// between blocks.
void request_growth(SoftTlb *tlb, int mmu_idx)
{
    __atomic_or_fetch(&tlb->c.grow_pending, 1u << mmu_idx, __ATOMIC_RELAXED);
    // The blocks' entry check sees a stop request and returns to the loop,
    // which grows the table and goes on.
    TcgVcpu *cpu = tcg_current_vcpu();
    if (cpu && env_tlb(cpu->env) == tlb) {
        uint16_t *high = (uint16_t *)tcg_vcpu_icount_decr(cpu) + 1;
        __atomic_store_n(high, (uint16_t)0xffff, __ATOMIC_RELEASE);
    }
}

void victim_budget_spent(SoftTlb *tlb, int mmu_idx, SoftTlbDesc *d, const SoftTlbFast *f)
{
    int64_t now = realtime_ns();
    bool fast = now - d->victim_budget_start_ns < TLB_SWAP_WINDOW_NS;
    d->victim_budget = TLB_SWAP_BUDGET;
    d->victim_budget_start_ns = now;
    if (fast && tlb_n_entries(f) < (1u << TLB_KEEP_BITS)) {
        request_growth(tlb, mmu_idx);
    }
}

}  // namespace

void tlb_evict_budget_spent(SoftTlb *tlb, int mmu_idx)
{
    SoftTlbDesc *d = &tlb->d[mmu_idx];
    const SoftTlbFast *f = tlb_fast(tlb, mmu_idx);
    int64_t now = realtime_ns();
    bool fast = now - d->evict_budget_start_ns < TLB_EVICT_WINDOW_NS;
    d->evict_budget = tlb_n_entries(f);
    d->evict_budget_start_ns = now;
    if (fast && tlb_n_entries(f) < (1u << TLB_KEEP_BITS)) {
        request_growth(tlb, mmu_idx);
    }
}

bool tlb_grow_pending(SoftTlb *tlb)
{
    uint32_t pending = __atomic_exchange_n(&tlb->c.grow_pending, 0u, __ATOMIC_RELAXED);
    if (!pending) {
        return false;
    }
    int64_t now = realtime_ns();
    tlb_lock(tlb);
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        if (!(pending & (1u << i))) {
            continue;
        }
        SoftTlbDesc *d = &tlb->d[i];
        SoftTlbFast *f = tlb_fast(tlb, i);
        if (tlb_n_entries(f) >= (1u << TLB_KEEP_BITS)) {
            continue;
        }
        // The sizing policy doubles a table whose window saw it full.
        d->window_peak = tlb_n_entries(f);
        tlb_mmu_flush_locked(d, f, now);
        tlb->c.dirty_set &= ~(1u << i);
        // The translations are as valid as before (the jump cache keeps
        // their blocks too): the code pages' record keeps them, as it
        // keeps those of evicted entries.
        tlb->c.grows++;
    }
    tlb_unlock(tlb);
    return true;
}

bool victim_tlb_hit(SoftTlb *tlb, int mmu_idx, uint64_t index, int access, uint64_t page)
{
    SoftTlbDesc *d = &tlb->d[mmu_idx];
    SoftTlbFast *f = tlb_fast(tlb, mmu_idx);
    if (d->victim_budget - 1 >= TLB_SWAP_BUDGET) {
        victim_budget_spent(tlb, mmu_idx, d, f);
    }
    size_t ofs = access == ACCESS_LOAD    ? offsetof(SoftTlbEntry, cmp_read)
                 : access == ACCESS_STORE ? offsetof(SoftTlbEntry, cmp_write)
                                          : offsetof(SoftTlbEntry, cmp_code);
    int k = victim_slot(d, ofs, page);
    if (k < 0) {
        return false;
    }
    d->victim_budget--;
    // Both sides are read before either is written, so that each copy is
    // a few register moves rather than a round trip through the stack.
    SoftTlbEntry *e = &f->entries[index];
    SoftTlbEntry *v = &d->victim[k];
    bool unlocked = tlb_owner_swap_begin(tlb);
    SoftTlbEntry old_fast = *e, old_victim = *v;
    *e = old_victim;
    *v = old_fast;
    tlb_owner_swap_end(tlb, unlocked);
    if (entry_is_empty(&old_fast)) {
        d->used_count++;  // into a slot a page flush had emptied
    }
    SoftTlbEntryFull *fe = &d->full[index], *fv = &d->victim_full[k];
    SoftTlbEntryFull old_full = *fe, old_victim_full = *fv;
    *fe = old_victim_full;
    *fv = old_full;
    return true;
}
