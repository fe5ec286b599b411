// Translated-block maintenance: hash table, jump caches, per-page block
// lists, chaining, invalidation and flushing.
#include "accel/tcg/tb-maint.h"

#include <glib.h>
#include <assert.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <map>
#include <vector>

#include "accel/tcg/cpu-exec.h"
#include "tcg/tcg-internal.h"
#include "util/cutils.h"
#include "util/yht.h"

void (*tb_tlb_protect_code)(uint64_t page_addr);
void (*tb_tlb_unprotect_code)(uint64_t page_addr);

namespace {

struct CodePage {
    uint32_t lock;
    // Writes that looked for a block in the page since its bitmap went.
    uint32_t write_checks;
    uintptr_t first_block;
    // Once a page holding blocks takes a few writes (data beside code), the
    // bytes its blocks cover, one bit each: a write then needs no walk of
    // the blocks. Bits of blocks added later are set; a removed block drops
    // the map (made again on later writes). Under the page's lock.
    uint8_t *code_bitmap;
};

// Writes into a page with blocks before its code bitmap is made.
constexpr uint32_t kCodeBitmapAfter = 16;

struct TbContext {
    YHT htable;
    uint32_t flush_count;
    uint32_t invalidate_count;
    bool initialised;
};

TbContext tb_ctx;

GMutex jc_lock;
std::vector<TbJumpCache *> *jump_caches;

#define V_L2_BITS 10
#define V_L2_SIZE (1 << V_L2_BITS)

// The geometry of the page table follows from the page size alone, so the
// walk below is unrolled by the compiler: a refill asks it for every page.
constexpr int v_l1_bits = (64 - TARGET_PAGE_BITS) % V_L2_BITS < 4
                              ? (64 - TARGET_PAGE_BITS) % V_L2_BITS + V_L2_BITS
                              : (64 - TARGET_PAGE_BITS) % V_L2_BITS;
constexpr int v_l1_size = 1 << v_l1_bits;
constexpr int v_l1_shift = 64 - TARGET_PAGE_BITS - v_l1_bits;
constexpr int v_l2_levels = v_l1_shift / V_L2_BITS - 1;
static_assert(v_l1_bits <= V_L2_BITS + 3, "first level fits l1_map");
static_assert(v_l1_shift % V_L2_BITS == 0, "whole lower levels");
static_assert(v_l2_levels >= 0, "at least the leaf level");
void *l1_map[8192];
static_assert(v_l1_size <= 8192, "first level fits l1_map");

// The tables are never freed (a flush clears them), so a page's record
// keeps its address: each thread remembers the last one it found, which a
// translation asks for three times (lock, link, unlock).
thread_local uint64_t last_page_index = ~(uint64_t)0;
thread_local CodePage *last_page;

// The record of page INDEX, or null when no block was ever linked in its
// part of the table; allocates nothing.
inline CodePage *page_lookup(uint64_t index)
{
    void *p = __atomic_load_n(&l1_map[(index >> v_l1_shift) & (v_l1_size - 1)], __ATOMIC_ACQUIRE);
#pragma GCC unroll 8
    for (int i = v_l2_levels; i > 0; i--) {
        if (!p) {
            return nullptr;
        }
        p = __atomic_load_n((void **)p + ((index >> (i * V_L2_BITS)) & (V_L2_SIZE - 1)),
                            __ATOMIC_ACQUIRE);
    }
    return p ? (CodePage *)p + (index & (V_L2_SIZE - 1)) : nullptr;
}

// The record of page INDEX, with the tables on its way allocated where
// they are missing (another thread that allocates the same one first wins).
CodePage *page_alloc_walk(uint64_t index)
{
    void **lp = &l1_map[(index >> v_l1_shift) & (v_l1_size - 1)];
    for (int i = v_l2_levels; i > 0; i--) {
        void **p = (void **)__atomic_load_n(lp, __ATOMIC_ACQUIRE);
        if (!p) {
            p = (void **)g_new0(void *, V_L2_SIZE);
            void *expected = nullptr;
            if (!__atomic_compare_exchange_n(lp, &expected, (void *)p, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE)) {
                g_free(p);
                p = (void **)expected;
            }
        }
        lp = p + ((index >> (i * V_L2_BITS)) & (V_L2_SIZE - 1));
    }
    CodePage *pd = (CodePage *)__atomic_load_n(lp, __ATOMIC_ACQUIRE);
    if (!pd) {
        pd = g_new0(CodePage, V_L2_SIZE);
        void *expected = nullptr;
        if (!__atomic_compare_exchange_n(lp, &expected, (void *)pd, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE)) {
            g_free(pd);
            pd = (CodePage *)expected;
        }
    }
    return pd + (index & (V_L2_SIZE - 1));
}

CodePage *page_find_alloc(uint64_t index, bool alloc)
{
    if (index == last_page_index) {
        return last_page;
    }
    CodePage *pd = alloc ? page_alloc_walk(index) : page_lookup(index);
    if (pd) {
        last_page_index = index;
        last_page = pd;
    }
    return pd;
}

// The record of page INDEX without allocating and without becoming the
// thread's last page: a refill asks this for every page.
inline CodePage *page_find(uint64_t index)
{
    return index == last_page_index ? last_page : page_lookup(index);
}

void spin_lock(uint32_t *l)
{
    while (__atomic_exchange_n(l, 1, __ATOMIC_ACQUIRE)) {
        while (__atomic_load_n(l, __ATOMIC_RELAXED)) {
            __builtin_ia32_pause();
        }
    }
}

bool spin_trylock(uint32_t *l)
{
    return __atomic_exchange_n(l, 1, __ATOMIC_ACQUIRE) == 0;
}

void spin_unlock(uint32_t *l)
{
    __atomic_store_n(l, 0, __ATOMIC_RELEASE);
}

inline uint64_t page_index(uint64_t paddr) { return paddr >> TARGET_PAGE_BITS; }

void page_lock(CodePage *pd) { spin_lock(&pd->lock); }
void page_unlock(CodePage *pd) { spin_unlock(&pd->lock); }

// ---------------------------------------------------------------------------
// Hash table

bool tb_cmp(const void *ap, const void *bp)
{
    const TranslatedBlock *a = (const TranslatedBlock *)ap;
    const TranslatedBlock *b = (const TranslatedBlock *)bp;
    return ((a->cflags & CF_PC_RELATIVE) || a->pc == b->pc) && a->cs_base == b->cs_base &&
           a->flags == b->flags && (a->cflags & ~CF_INVALID) == (b->cflags & ~CF_INVALID) &&
           a->phys_page[0] == b->phys_page[0] && a->phys_page[1] == b->phys_page[1];
}

struct TbDesc {
    const TbCpuState *key;
    uint64_t phys_pc;
    TbCodePageFn page1;
    void *opaque;
};

bool tb_lookup_cmp(const void *p, const void *d)
{
    const TranslatedBlock *tb = (const TranslatedBlock *)p;
    const TbDesc *desc = (const TbDesc *)d;
    const TbCpuState *key = desc->key;
    if (!((tb->cflags & CF_PC_RELATIVE) || tb->pc == key->pc)) {
        return false;
    }
    if (tb->phys_page[0] != desc->phys_pc || tb->cs_base != key->cs_base ||
        tb->flags != key->flags || tb->cflags != key->cflags) {
        return false;
    }
    if (tb->phys_page[1] == TB_PAGE_NONE) {
        return true;
    }
    uint64_t next = (key->pc & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE;
    uint64_t phys1 = desc->page1 ? desc->page1(desc->opaque, next) : TB_PAGE_NONE;
    return tb->phys_page[1] == phys1;
}

uint32_t tb_hash_of(const TranslatedBlock *tb, uint32_t cflags)
{
    return tb_hash(tb->phys_page[0], (cflags & CF_PC_RELATIVE) ? 0 : tb->pc, tb->cs_base,
                   tb->flags, cflags);
}

// ---------------------------------------------------------------------------
// Page lists

// The first and last byte offset in its page of part N of TB.
void tb_part_range(const TranslatedBlock *tb, unsigned n, unsigned *first, unsigned *last)
{
    uint64_t end0 = tb->phys_page[0] + tb->size - 1;
    if (n == 0) {
        uint64_t page_end = tb->phys_page[0] | (TARGET_PAGE_SIZE - 1);
        *first = (unsigned)(tb->phys_page[0] & (TARGET_PAGE_SIZE - 1));
        *last = (unsigned)((end0 < page_end ? end0 : page_end) & (TARGET_PAGE_SIZE - 1));
    } else {
        *first = 0;
        *last = (unsigned)(end0 & (TARGET_PAGE_SIZE - 1));
    }
}

void code_bitmap_set(uint8_t *map, unsigned first, unsigned last)
{
    for (unsigned i = first; i <= last; i++) {
        map[i >> 3] |= (uint8_t)(1u << (i & 7));
    }
}

void code_bitmap_drop(CodePage *pd)
{
    g_free(pd->code_bitmap);
    pd->code_bitmap = nullptr;
    pd->write_checks = 0;
}

void tb_page_add(CodePage *pd, TranslatedBlock *tb, unsigned n, uint64_t page_addr)
{
    if (pd->code_bitmap) {
        unsigned first, last;
        tb_part_range(tb, n, &first, &last);
        code_bitmap_set(pd->code_bitmap, first, last);
    }
    bool was_empty = pd->first_block == 0;
    tb->page_link[n] = pd->first_block;
    __atomic_store_n(&pd->first_block, (uintptr_t)tb | n, __ATOMIC_RELAXED);
    if (was_empty && tb_tlb_protect_code) {
        tb_tlb_protect_code(page_addr & TARGET_PAGE_MASK);
    }
}

void tb_page_remove(CodePage *pd, TranslatedBlock *tb)
{
    uintptr_t *pprev = &pd->first_block;
    while (*pprev) {
        TranslatedBlock *t = (TranslatedBlock *)(*pprev & ~(uintptr_t)1);
        unsigned n = *pprev & 1;
        if (t == tb) {
            __atomic_store_n(pprev, t->page_link[n], __ATOMIC_RELAXED);
            code_bitmap_drop(pd);
            return;
        }
        pprev = &t->page_link[n];
    }
    assert(!"tb_page_remove: block not on the page list");
}

bool tb_second_page(const TranslatedBlock *tb)
{
    return tb->phys_page[1] != TB_PAGE_NONE &&
           page_index(tb->phys_page[1]) != page_index(tb->phys_page[0]);
}

void tb_remove(TranslatedBlock *tb)
{
    assert(tb->phys_page[0] != TB_PAGE_NONE && "paddr0 != -1");
    if (tb_second_page(tb)) {
        tb_page_remove(page_find_alloc(page_index(tb->phys_page[1]), false), tb);
    }
    tb_page_remove(page_find_alloc(page_index(tb->phys_page[0]), false), tb);
}

// ---------------------------------------------------------------------------
// Chains

void tb_remove_from_jmp_list(TranslatedBlock *orig, int n)
{
    uintptr_t ptr = __atomic_load_n(&orig->chained_to[n], __ATOMIC_RELAXED);
    uintptr_t prev;
    do {
        prev = ptr;
    } while (!__atomic_compare_exchange_n(&orig->chained_to[n], &ptr, prev | 1, false,
                                          __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    TranslatedBlock *dest = (TranslatedBlock *)(prev & ~(uintptr_t)1);
    if (!dest) {
        return;
    }
    spin_lock(&dest->chain_lock);
    uintptr_t ptr_locked = __atomic_load_n(&orig->chained_to[n], __ATOMIC_RELAXED);
    if (ptr_locked != (prev | 1)) {
        spin_unlock(&dest->chain_lock);
        assert(ptr_locked == 1 && (dest->cflags & CF_INVALID) &&
               "ptr_locked == 1 && dest->cflags & CF_INVALID");
        return;
    }
    if (dest == orig) {
        tb_reset_jump(orig, n);
    }
    uintptr_t *pprev = &dest->incoming;
    while (*pprev) {
        TranslatedBlock *t = (TranslatedBlock *)(*pprev & ~TB_JMP_SLOT_MASK);
        int m = (int)(*pprev & TB_JMP_SLOT_MASK);
        if (t == orig && m == n) {
            *pprev = t->jmp_list_next[m];
            spin_unlock(&dest->chain_lock);
            return;
        }
        pprev = &t->jmp_list_next[m];
    }
    assert(!"tb_remove_from_jmp_list: jump not on the incoming list");
}

void tb_jmp_unlink(TranslatedBlock *dest)
{
    spin_lock(&dest->chain_lock);
    uintptr_t ptr = dest->incoming;
    while (ptr) {
        TranslatedBlock *t = (TranslatedBlock *)(ptr & ~TB_JMP_SLOT_MASK);
        int n = (int)(ptr & TB_JMP_SLOT_MASK);
        tb_reset_jump(t, n);
        __atomic_fetch_and(&t->chained_to[n], (uintptr_t)1, __ATOMIC_SEQ_CST);
        ptr = t->jmp_list_next[n];
    }
    dest->incoming = 0;
    spin_unlock(&dest->chain_lock);
}

}  // namespace

void tb_jmp_cache_inval_tb(TranslatedBlock *tb)
{
    if (tb->cflags & CF_PC_RELATIVE) {
        // Cached at any of its linear addresses, in any vCPU's cache: the
        // entries stay, but no lookup takes them again, since every one
        // compares the block's compile flags with the key's, and the
        // block's now carry CF_INVALID, which no key has. (Clearing every
        // cache instead cost 8192 stores a dropped block: 34,000 of them by
        // the login prompt of a Debian boot.)
        return;
    }
    g_mutex_lock(&jc_lock);
    if (jump_caches) {
        uint32_t h = tb_jmp_cache_index(tb->pc);
        for (TbJumpCache *jc : *jump_caches) {
            // Its stale entries too (TB_JMP_STALE).
            for (int k = 0; k < 2; k++) {
                uintptr_t cur = (uintptr_t)__atomic_load_n(&jc->ways[h][k].tb, __ATOMIC_RELAXED);
                if ((cur & ~TB_JMP_STALE) == (uintptr_t)tb) {
                    tb_jmp_cache_clear_entry(&jc->ways[h][k]);
                }
            }
        }
    }
    g_mutex_unlock(&jc_lock);
}

namespace {

void do_tb_phys_invalidate(TranslatedBlock *tb, bool rm_from_page_list)
{
    spin_lock(&tb->chain_lock);
    uint32_t orig_cflags = tb->cflags;
    __atomic_store_n(&tb->cflags, orig_cflags | CF_INVALID, __ATOMIC_RELEASE);
    spin_unlock(&tb->chain_lock);

    if (!yht_remove(&tb_ctx.htable, tb, tb_hash_of(tb, orig_cflags & ~CF_INVALID))) {
        return;
    }
    if (rm_from_page_list) {
        tb_remove(tb);
    }
    tb_jmp_cache_inval_tb(tb);
    for (int n = 0; n < TB_JMP_SLOTS; n++) {
        tb_remove_from_jmp_list(tb, n);
    }
    tb_jmp_unlink(tb);
    tb_ctx.invalidate_count++;
    if (tb->loop_exit_only) {
        // A vCPU in its loop reads CF_INVALID nowhere: every vCPU's exit
        // request word (no request with it) takes it out at the jump back.
        // Raised once no lookup or chained jump can enter it again: a vCPU
        // that entered before finds the word set at its next test.
        tcg_vcpu_foreach(
            [](TcgVcpu *cpu, void *) {
                tcg_handle_interrupt(cpu, 0);
                return 0;
            },
            nullptr);
    }
}

// Locks the one or two pages of a block in ascending order.
void lock_tb_pages(const TranslatedBlock *tb)
{
    CodePage *p0 = page_find_alloc(page_index(tb->phys_page[0]), true);
    if (tb_second_page(tb)) {
        CodePage *p1 = page_find_alloc(page_index(tb->phys_page[1]), true);
        if (page_index(tb->phys_page[1]) < page_index(tb->phys_page[0])) {
            page_lock(p1);
            page_lock(p0);
        } else {
            page_lock(p0);
            page_lock(p1);
        }
    } else {
        page_lock(p0);
    }
}

// Pages locked for an invalidation, kept in ascending order.
struct PageCollection {
    std::map<uint64_t, std::pair<CodePage *, bool>> pages;
    uint64_t max_locked = 0;
    bool any_locked = false;
};

// Adds page INDEX; returns false when the pass must restart.
bool page_trylock_add(PageCollection *set, uint64_t index)
{
    if (set->pages.count(index)) {
        return true;
    }
    CodePage *pd = page_find_alloc(index, false);
    if (!pd) {
        return true;
    }
    set->pages[index] = {pd, false};
    auto &e = set->pages[index];
    if (!set->any_locked || index > set->max_locked) {
        page_lock(pd);
        e.second = true;
        set->max_locked = index;
        set->any_locked = true;
        return true;
    }
    if (spin_trylock(&pd->lock)) {
        e.second = true;
        return true;
    }
    return false;
}

void page_collection_unlock_all(PageCollection *set)
{
    for (auto &kv : set->pages) {
        if (kv.second.second) {
            page_unlock(kv.second.first);
            kv.second.second = false;
        }
    }
    set->any_locked = false;
}

PageCollection *page_collection_lock(uint64_t start, uint64_t last)
{
    assert(start <= last && "start <= last");
    uint64_t first_index = page_index(start), last_index = page_index(last);
    PageCollection *set = new PageCollection;
retry:
    for (auto &kv : set->pages) {
        assert(!kv.second.second && "!pe->locked");
        page_lock(kv.second.first);
        kv.second.second = true;
        set->max_locked = kv.first;
        set->any_locked = true;
    }
    for (uint64_t index = first_index; index <= last_index; index++) {
        CodePage *pd = page_find_alloc(index, false);
        if (!pd) {
            continue;
        }
        if (!page_trylock_add(set, index)) {
            page_collection_unlock_all(set);
            goto retry;
        }
        assert(set->pages[index].second && "pe->locked");
        for (uintptr_t p = pd->first_block; p;) {
            TranslatedBlock *tb = (TranslatedBlock *)(p & ~(uintptr_t)1);
            unsigned n = p & 1;
            if (!page_trylock_add(set, page_index(tb->phys_page[0])) ||
                (tb_second_page(tb) && !page_trylock_add(set, page_index(tb->phys_page[1])))) {
                page_collection_unlock_all(set);
                goto retry;
            }
            p = tb->page_link[n];
        }
        if (index == UINT64_MAX) {
            break;
        }
    }
    return set;
}

void page_collection_release(PageCollection *set)
{
    page_collection_unlock_all(set);
    delete set;
}

// Whether the part of TB on the page it is listed on through link N
// overlaps [START, LAST].
bool tb_part_overlaps(const TranslatedBlock *tb, unsigned n, uint64_t start, uint64_t last)
{
    uint64_t tb_start, tb_last;
    uint64_t end0 = tb->phys_page[0] + tb->size - 1;
    if (n == 0) {
        tb_start = tb->phys_page[0];
        uint64_t page_end = (tb_start | (TARGET_PAGE_SIZE - 1));
        tb_last = end0 < page_end ? end0 : page_end;
    } else {
        tb_start = tb->phys_page[1];
        tb_last = tb_start + (end0 & (TARGET_PAGE_SIZE - 1));
    }
    return !(tb_last < start || tb_start > last);
}

// Whether a block listed on PD overlaps [START, LAST]; PD's lock held.
bool page_range_overlaps_locked(CodePage *pd, uint64_t start, uint64_t last)
{
    if (!pd->code_bitmap && pd->first_block && ++pd->write_checks >= kCodeBitmapAfter) {
        pd->code_bitmap = (uint8_t *)g_malloc0(TARGET_PAGE_SIZE / 8);
        for (uintptr_t p = pd->first_block; p;) {
            const TranslatedBlock *tb = (const TranslatedBlock *)(p & ~(uintptr_t)1);
            unsigned n = p & 1, first, end;
            tb_part_range(tb, n, &first, &end);
            code_bitmap_set(pd->code_bitmap, first, end);
            p = tb->page_link[n];
        }
    }
    if (pd->code_bitmap) {
        // START and LAST lie in this page.
        unsigned first = (unsigned)(start & (TARGET_PAGE_SIZE - 1));
        unsigned end = (unsigned)(last & (TARGET_PAGE_SIZE - 1));
        for (unsigned i = first; i <= end; i++) {
            if (pd->code_bitmap[i >> 3] & (1u << (i & 7))) {
                return true;
            }
        }
        return false;
    }
    for (uintptr_t p = pd->first_block; p;) {
        const TranslatedBlock *tb = (const TranslatedBlock *)(p & ~(uintptr_t)1);
        unsigned n = p & 1;
        if (tb_part_overlaps(tb, n, start, last)) {
            return true;
        }
        p = tb->page_link[n];
    }
    return false;
}

// Returns whether a block was invalidated.
bool tb_invalidate_phys_page_range__locked(CodePage *pd, uint64_t start, uint64_t last)
{
    bool any = false;
    for (uintptr_t p = pd->first_block; p;) {
        TranslatedBlock *tb = (TranslatedBlock *)(p & ~(uintptr_t)1);
        unsigned n = p & 1;
        bool hit = tb_part_overlaps(tb, n, start, last);
        p = tb->page_link[n];
        if (hit) {
            do_tb_phys_invalidate(tb, true);
            any = true;
        }
    }
    if (pd->first_block == 0 && tb_tlb_unprotect_code) {
        tb_tlb_unprotect_code(start & TARGET_PAGE_MASK);
    }
    return any;
}

}  // namespace

// ---------------------------------------------------------------------------

void tb_htable_init(void)
{
    if (!tb_ctx.initialised) {
        tb_ctx.initialised = true;
        yht_init(&tb_ctx.htable, tb_cmp, 1 << 15, 1 /* automatic resize */);
        g_mutex_init(&jc_lock);
        jump_caches = new std::vector<TbJumpCache *>;
    }
}

void tb_htable_statistics(YhtStats *stats)
{
    yht_statistics_init(&tb_ctx.htable, stats);
}

uint32_t tb_flush_count(void)
{
    return __atomic_load_n(&tb_ctx.flush_count, __ATOMIC_ACQUIRE);
}

uint32_t tb_invalidate_count(void)
{
    return tb_ctx.invalidate_count;
}

namespace {

// A whole number of huge pages: the entries are read at random, and in
// small pages nearly every probe would also miss the host's TLB.
constexpr size_t kHugePage = 2u << 20;

size_t tb_second_cache_bytes()
{
    return (sizeof(TbSecondCache) + kHugePage - 1) & ~(kHugePage - 1);
}

TbSecondCache *tb_second_cache_new()
{
    size_t size = tb_second_cache_bytes();
    // Mapped twice the size to cut an aligned part out of it.
    uint8_t *p = (uint8_t *)mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == (uint8_t *)MAP_FAILED) {
        return nullptr;  // lookups go to the hash table
    }
    uintptr_t a = ((uintptr_t)p + kHugePage - 1) & ~(uintptr_t)(kHugePage - 1);
    if (a > (uintptr_t)p) {
        munmap(p, a - (uintptr_t)p);
    }
    size_t tail = (uintptr_t)p + size + kHugePage - (a + size);
    if (tail) {
        munmap((uint8_t *)a + size, tail);
    }
    madvise((void *)a, size, MADV_HUGEPAGE);
    return (TbSecondCache *)a;
}

}  // namespace

void tb_jmp_cache_register(TbJumpCache *jc)
{
    if (!jc->second) {
        jc->second = tb_second_cache_new();
    }
    g_mutex_lock(&jc_lock);
    jump_caches->push_back(jc);
    g_mutex_unlock(&jc_lock);
}

void tb_jmp_cache_unregister(TbJumpCache *jc)
{
    g_mutex_lock(&jc_lock);
    for (size_t i = 0; i < jump_caches->size(); i++) {
        if ((*jump_caches)[i] == jc) {
            jump_caches->erase(jump_caches->begin() + i);
            break;
        }
    }
    g_mutex_unlock(&jc_lock);
    if (jc->second) {
        munmap(jc->second, tb_second_cache_bytes());
        jc->second = nullptr;
    }
}

void tcg_flush_jmp_cache(TbJumpCache *jc)
{
    if (!jc) {
        return;
    }
    tb_ret_table_clear(jc);
    // Only indexes a fill reached can hold a block (the other paths only
    // clear). Runs on the cache's own vCPU thread or with every vCPU
    // stopped: a fill on another thread that finds its bit already set
    // takes no barrier between storing its block and reading the bit, so
    // its store can land after this clear took the bit and cleared the
    // entry, leaving a block no later clear would visit.
    for (int w = 0; w < TB_JMP_CACHE_SIZE / 64; w++) {
        if (!__atomic_load_n(&jc->filled[w], __ATOMIC_RELAXED)) {
            continue;
        }
        uint64_t bits = __atomic_exchange_n(&jc->filled[w], 0, __ATOMIC_ACQUIRE);
        while (bits) {
            int i = w * 64 + __builtin_ctzll(bits);
            bits &= bits - 1;
            tb_jmp_cache_clear_entry(&jc->ways[i][0]);
            tb_jmp_cache_clear_entry(&jc->ways[i][1]);
        }
        __atomic_store_n(&jc->nonglobal[w], 0, __ATOMIC_RELAXED);
        __atomic_store_n(&jc->live[w], 0, __ATOMIC_RELAXED);
    }
}

namespace {

// Whether TLB flushes keep the entries they drop as stale ones
// (ORVIK_TCG_JC_KEEP=0: they clear them, as a whole-cache clear does).
bool jc_keep_stale()
{
    static const bool keep = env_switch("ORVIK_TCG_JC_KEEP", true);
    return keep;
}

// Makes the entries of the indexes in MARKS (taken by exchange) stale;
// the others of `live` and `nonglobal` are cleared with them when
// CLEAR_LIVE (a flush of every translation).
void jmp_cache_stamp(TbJumpCache *jc, uint64_t *marks, bool clear_live)
{
    for (int w = 0; w < TB_JMP_CACHE_SIZE / 64; w++) {
        if (!__atomic_load_n(&marks[w], __ATOMIC_RELAXED)) {
            continue;
        }
        uint64_t bits = __atomic_exchange_n(&marks[w], 0, __ATOMIC_ACQUIRE);
        if (clear_live) {
            __atomic_store_n(&jc->nonglobal[w], 0, __ATOMIC_RELAXED);
        }
        while (bits) {
            int i = w * 64 + __builtin_ctzll(bits);
            bits &= bits - 1;
            tb_jmp_cache_entry_stamp(&jc->ways[i][0]);
            tb_jmp_cache_entry_stamp(&jc->ways[i][1]);
        }
    }
}

}  // namespace

void tcg_flush_jmp_cache_group(TbJumpCache *jc, uint32_t first)
{
    assert(first % 64 == 0 && first < TB_JMP_CACHE_SIZE);
    bool keep = jc_keep_stale();
    // The group is one word of `filled`: only its indexes a fill reached
    // hold a block.
    uint64_t bits = __atomic_load_n(&jc->filled[first / 64], __ATOMIC_ACQUIRE);
    while (bits) {
        uint32_t i = first + __builtin_ctzll(bits);
        bits &= bits - 1;
        for (int k = 0; k < 2; k++) {
            if (keep) {
                tb_jmp_cache_entry_stamp(&jc->ways[i][k]);
            } else {
                tb_jmp_cache_clear_entry(&jc->ways[i][k]);
            }
        }
    }
}

void tcg_flush_jmp_cache_tlb(TbJumpCache *jc)
{
    if (!jc) {
        return;
    }
    if (!jc_keep_stale()) {
        tcg_flush_jmp_cache(jc);
        return;
    }
    tb_ret_table_clear(jc);
    // Stale entries keep their `filled` bits, so that the clear before the
    // code buffer is reused still finds them.
    jmp_cache_stamp(jc, jc->live, true);
}

void tcg_flush_jmp_cache_nonglobal(TbJumpCache *jc)
{
    if (!jc) {
        return;
    }
    // The return table goes whole: its entries do not say whether they
    // came through a global translation.
    tb_ret_table_clear(jc);
    // As tcg_flush_jmp_cache_tlb, on the indexes that may hold a block of
    // a translation the switch drops; the others keep their blocks live.
    if (jc_keep_stale()) {
        jmp_cache_stamp(jc, jc->nonglobal, false);
        return;
    }
    for (int w = 0; w < TB_JMP_CACHE_SIZE / 64; w++) {
        if (!__atomic_load_n(&jc->nonglobal[w], __ATOMIC_RELAXED)) {
            continue;
        }
        uint64_t bits = __atomic_exchange_n(&jc->nonglobal[w], 0, __ATOMIC_ACQUIRE);
        while (bits) {
            int i = w * 64 + __builtin_ctzll(bits);
            bits &= bits - 1;
            tb_jmp_cache_clear_entry(&jc->ways[i][0]);
            tb_jmp_cache_clear_entry(&jc->ways[i][1]);
        }
    }
}

// The hash-table key of a block that KEY and PHYS_PC would find.
static uint32_t tb_key_hash(const TbCpuState *key, uint64_t phys_pc)
{
    return tb_hash(phys_pc, (key->cflags & CF_PC_RELATIVE) ? 0 : key->pc, key->cs_base, key->flags,
                   key->cflags);
}

TranslatedBlock *tb_htable_lookup(const TbCpuState *key, uint64_t phys_pc, TbCodePageFn page1,
                                  void *opaque)
{
    if (phys_pc == TB_PAGE_NONE) {
        return nullptr;
    }
    TbDesc desc = {key, phys_pc, page1, opaque};
    return (TranslatedBlock *)yht_lookup_custom(&tb_ctx.htable, &desc, tb_key_hash(key, phys_pc), tb_lookup_cmp);
}

void tb_lookup_prefetch(const TbJumpCache *jc, const TbCpuState *key, uint64_t phys_pc)
{
    if (jc) {
        __builtin_prefetch(&jc->ways[tb_jmp_cache_index(key->pc)]);
        tb_second_cache_prefetch(jc, key->pc);
    }
    yht_prefetch(&tb_ctx.htable, tb_key_hash(key, phys_pc));
}

namespace {

// The second cache of JC, then the hash table (whose answer fills the
// second cache).
TranslatedBlock *tb_second_lookup(TbJumpCache *jc, const TbCpuState *key, uint64_t phys_pc,
                                  TbCodePageFn page1, void *opaque)
{
    TbSecondCache *sc = jc->second;
    TbSecondCache::Entry *e = nullptr;
    if (sc && phys_pc != TB_PAGE_NONE) {
        e = &sc->e[tb_second_cache_index(key->pc)];
        TbDesc desc = {key, phys_pc, page1, opaque};
        if (e->tb && e->pc == key->pc && tb_lookup_cmp(e->tb, &desc)) {
            jc->second_hits++;
            return e->tb;
        }
    }
    TranslatedBlock *tb = tb_htable_lookup(key, phys_pc, page1, opaque);
    if (tb) {
        jc->table_hits++;
        if (e) {
            e->pc = key->pc;
            e->tb = tb;
        }
    }
    return tb;
}

// The block of a stale entry of KEY's PC at index H, when the hash
// table's test accepts it for KEY under the translations of now (PHYS_PC,
// PAGE1): the entry is live again, in the first way. Null otherwise.
TranslatedBlock *jmp_cache_revive(TbJumpCache *jc, uint32_t h, const TbCpuState *key,
                                  uint64_t phys_pc, TbCodePageFn page1, void *opaque, bool global)
{
    TbJumpCache::Entry *w = jc->ways[h];
    const uint64_t stale_pc = key->pc ^ 1;
    for (int k = 0; k < 2; k++) {
        TranslatedBlock *t = __atomic_load_n(&w[k].tb, __ATOMIC_ACQUIRE);
        if (!tb_jmp_cache_entry_stale(t) || w[k].pc != stale_pc) {
            continue;
        }
        TranslatedBlock *tb = (TranslatedBlock *)((uintptr_t)t & ~TB_JMP_STALE);
        TbDesc desc = {key, phys_pc, page1, opaque};
        if (phys_pc == TB_PAGE_NONE || !tb_lookup_cmp(tb, &desc)) {
            jc->stale_rejected++;
            return nullptr;
        }
        if (k == 1) {
            // Into the first way, as a second-way hit swaps.
            TranslatedBlock *first = __atomic_load_n(&w[0].tb, __ATOMIC_RELAXED);
            __atomic_store_n(&w[1].pc, w[0].pc, __ATOMIC_RELAXED);
            __atomic_store_n(&w[1].tb, first, __ATOMIC_RELEASE);
        }
        __atomic_store_n(&w[0].pc, key->pc, __ATOMIC_RELAXED);
        __atomic_store_n(&w[0].tb, tb, __ATOMIC_RELEASE);
        uint64_t bit = 1ull << (h % 64);
        if (!(__atomic_load_n(&jc->live[h / 64], __ATOMIC_RELAXED) & bit)) {
            __atomic_fetch_or(&jc->live[h / 64], bit, __ATOMIC_RELEASE);
        }
        if (!(global && tb->phys_page[1] == TB_PAGE_NONE) &&
            !(__atomic_load_n(&jc->nonglobal[h / 64], __ATOMIC_RELAXED) & bit)) {
            __atomic_fetch_or(&jc->nonglobal[h / 64], bit, __ATOMIC_RELEASE);
        }
        jc->revived++;
        return tb;
    }
    return nullptr;
}

}  // namespace

TranslatedBlock *tb_lookup(TbJumpCache *jc, const TbCpuState *key, uint64_t phys_pc,
                           TbCodePageFn page1, void *opaque, bool global)
{
    uint32_t h = tb_jmp_cache_index(key->pc);
    TranslatedBlock *tb = __atomic_load_n(&jc->ways[h][0].tb, __ATOMIC_ACQUIRE);
    if (!tb_jmp_cache_entry_is(jc->ways[h][0], tb, key)) {
        tb = tb_jmp_cache_second_way(jc, h, key);
        if (!tb) {
            return tb_lookup_miss(jc, key, phys_pc, page1, opaque, global);
        }
    }
    assert(((tb->cflags & CF_PC_RELATIVE) || tb->pc == key->pc) &&
           "(tb_cflags(tb) & 0x00020000) || tb->pc == s.pc");
    return tb;
}

TranslatedBlock *tb_lookup_miss(TbJumpCache *jc, const TbCpuState *key, uint64_t phys_pc,
                                TbCodePageFn page1, void *opaque, bool global)
{
    uint32_t h = tb_jmp_cache_index(key->pc);
    jc->misses++;
    jc->misses_empty += !tb_jmp_cache_holds(__atomic_load_n(&jc->ways[h][0].tb, __ATOMIC_RELAXED));
    if (TranslatedBlock *tb = jmp_cache_revive(jc, h, key, phys_pc, page1, opaque, global)) {
        return tb;
    }
    TranslatedBlock *tb = tb_second_lookup(jc, key, phys_pc, page1, opaque);
    if (!tb) {
        return nullptr;
    }
    // Only a block of one page is known to be global code (the caller saw
    // its first page).
    tb_jmp_cache_fill(jc, h, key->pc, tb, global && tb->phys_page[1] == TB_PAGE_NONE);
    assert(((tb->cflags & CF_PC_RELATIVE) || tb->pc == key->pc) &&
           "(tb_cflags(tb) & 0x00020000) || tb->pc == s.pc");
    return tb;
}

void tb_lock_page0(uint64_t paddr)
{
    page_lock(page_find_alloc(page_index(paddr), true));
}

void tb_lock_page1(uint64_t paddr0, uint64_t paddr1)
{
    uint64_t i0 = page_index(paddr0), i1 = page_index(paddr1);
    if (i0 == i1) {
        return;
    }
    CodePage *p1 = page_find_alloc(i1, true);
    if (i1 > i0) {
        page_lock(p1);
        return;
    }
    if (spin_trylock(&p1->lock)) {
        return;
    }
    CodePage *p0 = page_find_alloc(i0, false);
    page_unlock(p0);
    page_lock(p1);
    page_lock(p0);
    TCGThreadContext *s = tcg_ctx;
    assert(s && s->jmp_trans && "tb_lock_page1 outside a translation");
    siglongjmp(*s->jmp_trans, -3);
}

void tb_unlock_page1(uint64_t paddr0, uint64_t paddr1)
{
    if (page_index(paddr0) != page_index(paddr1)) {
        page_unlock(page_find_alloc(page_index(paddr1), false));
    }
}

void tb_unlock_pages(TranslatedBlock *tb)
{
    if (tb->phys_page[0] == TB_PAGE_NONE) {
        return;
    }
    if (tb_second_page(tb)) {
        page_unlock(page_find_alloc(page_index(tb->phys_page[1]), false));
    }
    page_unlock(page_find_alloc(page_index(tb->phys_page[0]), false));
}

TranslatedBlock *tb_link_page(TranslatedBlock *tb)
{
    assert(tb->phys_page[0] != TB_PAGE_NONE && "paddr0 != -1");
    if (tb_second_page(tb)) {
        tb_page_add(page_find_alloc(page_index(tb->phys_page[1]), false), tb, 1,
                    tb->phys_page[1]);
    }
    tb_page_add(page_find_alloc(page_index(tb->phys_page[0]), false), tb, 0, tb->phys_page[0]);

    void *existing = nullptr;
    if (!yht_insert(&tb_ctx.htable, tb, tb_hash_of(tb, tb->cflags), &existing)) {
        tb_remove(tb);
        tb_unlock_pages(tb);
        return (TranslatedBlock *)existing;
    }
    tb_unlock_pages(tb);
    return tb;
}

static void tb_set_jmp_target_at(TranslatedBlock *tb, int n, uintptr_t addr)
{
    if (tb->patch_offset[n] == TB_JMP_OFFSET_VIRTUAL) {
        // No jump to patch: generated code reads the target (a return
        // slot, TbReturnTable).
        __atomic_store_n(&tb->jump_target[n], addr, __ATOMIC_RELEASE);
        return;
    }
    tb->jump_target[n] = addr;
    uintptr_t rx = (uintptr_t)tb->code_ptr + tb->patch_offset[n];
    uintptr_t rw = rx - tcg_splitwx_diff;
    tb_target_set_jmp_target(tb, n, rx, rw);
}

void tb_set_jmp_target(TranslatedBlock *tb, int n, uintptr_t addr)
{
    if (tb->chain_regs_dirty[n]) [[unlikely]] {
        // The slot leaves guest registers unstored (tcg_chain_writeback):
        // its stub stores them and goes on to ADDR, or to the slot's exit
        // when ADDR is the stub itself (the reset).
        const uintptr_t stub = (uintptr_t)tb->code_ptr + tb->reset_offset[n];
        const uintptr_t on = addr == stub ? (uintptr_t)tb->code_ptr + tb->chain_cold_reset[n] : addr;
        __atomic_store_n(&tb->chain_cold[n], on, __ATOMIC_RELEASE);
        addr = stub;
    }
    tb_set_jmp_target_at(tb, n, addr);
}

void tb_reset_jump(TranslatedBlock *tb, int n)
{
    assert(tb->reset_offset[n] != TB_JMP_OFFSET_INVALID);
    tb_set_jmp_target(tb, n, (uintptr_t)tb->code_ptr + tb->reset_offset[n]);
}

static void tb_add_jump_at(TranslatedBlock *tb, int n, TranslatedBlock *tb_next, uintptr_t addr,
                           bool warm)
{
    assert(n >= 0 && n < TB_JMP_SLOTS);
    spin_lock(&tb_next->chain_lock);
    if (tb_next->cflags & CF_INVALID) {
        spin_unlock(&tb_next->chain_lock);
        return;
    }
    uintptr_t expected = 0;
    if (!__atomic_compare_exchange_n(&tb->chained_to[n], &expected, (uintptr_t)tb_next, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        spin_unlock(&tb_next->chain_lock);
        return;
    }
    if (warm) {
        tb_set_jmp_target_at(tb, n, addr);
    } else {
        tb_set_jmp_target(tb, n, addr);
    }
    tb->jmp_list_next[n] = tb_next->incoming;
    tb_next->incoming = (uintptr_t)tb | n;
    spin_unlock(&tb_next->chain_lock);
}

void tb_add_jump_to(TranslatedBlock *tb, int n, TranslatedBlock *tb_next, uintptr_t addr)
{
    tb_add_jump_at(tb, n, tb_next, addr, false);
}

// The offset in TB_NEXT's code where slot N of TB lands (0: the start),
// or -1 when the slot cannot land anywhere: the loads from it on fetch
// what the slot does not leave in place, none of them one the slot leaves
// unstored, which the entry takes so.
static int tb_chain_regs_landing(const TranslatedBlock *tb, int n, const TranslatedBlock *tb_next)
{
    const uint8_t out = (tb->chain_regs_slots >> n & 1) ? tb->chain_regs_out[n] : 0;
    const uint8_t dirty = tb->chain_regs_dirty[n];
    if (!tb_next->chain_regs_target) {
        return dirty ? -1 : 0;
    }
    if (dirty & ~tb_next->chain_regs_accept) {
        return -1;
    }
    int p = 0;
    while (p < tb_next->chain_regs_nloads && (out >> tb_next->chain_regs_order[p] & 1)) {
        p++;
    }
    for (int j = p; j < tb_next->chain_regs_nloads; j++) {
        if (dirty >> tb_next->chain_regs_order[j] & 1) {
            return -1;
        }
    }
    return p == tb_next->chain_regs_nloads ? tb_next->chain_regs_entry : tb_next->chain_regs_load[p];
}

void tb_add_jump(TranslatedBlock *tb, int n, TranslatedBlock *tb_next)
{
    int landing = tb_chain_regs_landing(tb, n, tb_next);
    if (landing < 0) {
        // Through the slot's stub, to the start.
        tb_add_jump_at(tb, n, tb_next, (uintptr_t)tb_next->code_ptr, false);
        return;
    }
    if (tcg_forward_entry && tb_next->entry_check_end && landing == tb_next->entry_check_start &&
        tb_next->pc > tb->pc) {
        // Forward: past the exit request's test (see entry_check_end).
        landing = tb_next->entry_check_end;
    }
    tb_add_jump_at(tb, n, tb_next, (uintptr_t)tb_next->code_ptr + landing, true);
}

void tb_chain_pc_link(TranslatedBlock *src, int n, TranslatedBlock *tb)
{
    const uint64_t page = ~(uint64_t)(TARGET_PAGE_SIZE - 1);
    const bool fits = tb->phys_page[0] != TB_PAGE_NONE && tb->phys_page[1] == TB_PAGE_NONE &&
                      src->phys_page[0] != TB_PAGE_NONE &&
                      ((tb->pc ^ src->pc) & page) == 0 &&
                      ((tb->phys_page[0] ^ src->phys_page[0]) & page) == 0 &&
                      tb->flags == src->flags && tb->cs_base == src->cs_base &&
                      ((tb->cflags ^ src->cflags) & ~CF_INVALID) == 0;
    uint64_t want = __atomic_load_n(&src->chain_pc[n], __ATOMIC_ACQUIRE);
    const bool imm = (src->chain_pc_imm >> n & 1) != 0;
    if (want == TB_CHAIN_PC_FREE) {
        const uint64_t claim = fits ? tb->pc : TB_CHAIN_PC_DEAD;
        if (__atomic_compare_exchange_n(&src->chain_pc[n], &want, claim, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            want = claim;
            if (imm && fits) {
                // The compare's immediate, once, by the claim's winner.
                tb_set_chain_pc_imm(src, n, tb->pc);
            }
        }
    }
    // A slot whose compare takes an immediate is chained only once the
    // immediate holds the PC (another vCPU's claim may not have written it
    // yet): while its JE leads to its exit, a match only takes that exit.
    if (fits && want == tb->pc && (!imm || tb_chain_pc_imm_is(src, n, tb->pc))) {
        tb_add_jump(src, n, tb);
    }
}

void tb_phys_invalidate(TranslatedBlock *tb, uint64_t page_addr)
{
    if (page_addr == TB_PAGE_NONE && tb->phys_page[0] != TB_PAGE_NONE) {
        lock_tb_pages(tb);
        do_tb_phys_invalidate(tb, true);
        tb_unlock_pages(tb);
    } else {
        do_tb_phys_invalidate(tb, tb->phys_page[0] != TB_PAGE_NONE);
    }
}

bool tb_invalidate_phys_range(uint64_t start, uint64_t last)
{
    // A write within one page that overlaps none of its blocks (data
    // beside code, the common case) needs only that page's lock: the
    // collection, which also locks the other pages of the page's blocks,
    // is made only when a block is about to go.
    if (page_index(start) == page_index(last)) {
        CodePage *pd = page_find_alloc(page_index(start), false);
        if (!pd) {
            return false;
        }
        page_lock(pd);
        if (!page_range_overlaps_locked(pd, start, last)) {
            if (pd->first_block == 0 && tb_tlb_unprotect_code) {
                tb_tlb_unprotect_code(start & TARGET_PAGE_MASK);
            }
            page_unlock(pd);
            return false;
        }
        page_unlock(pd);
    }
    bool any = false;
    PageCollection *pages = page_collection_lock(start, last);
    for (uint64_t index = page_index(start); index <= page_index(last); index++) {
        CodePage *pd = page_find_alloc(index, false);
        if (pd) {
            uint64_t page_start = index << TARGET_PAGE_BITS;
            uint64_t page_last = page_start + TARGET_PAGE_SIZE - 1;
            any |= tb_invalidate_phys_page_range__locked(
                pd, start > page_start ? start : page_start, last < page_last ? last : page_last);
        }
        if (index == page_index(last)) {
            break;
        }
    }
    page_collection_release(pages);
    return any;
}

bool tb_page_has_blocks(uint64_t paddr)
{
    CodePage *pd = page_find(page_index(paddr));
    if (!pd) {
        return false;
    }
    // One word: the lock would give no other answer than reading it.
    return __atomic_load_n(&pd->first_block, __ATOMIC_ACQUIRE) != 0;
}

unsigned tb_page_block_count(uint64_t paddr)
{
    CodePage *pd = page_find_alloc(page_index(paddr), false);
    if (!pd) {
        return 0;
    }
    page_lock(pd);
    unsigned n = 0;
    for (uintptr_t p = pd->first_block; p;) {
        TranslatedBlock *tb = (TranslatedBlock *)(p & ~(uintptr_t)1);
        p = tb->page_link[p & 1];
        n++;
    }
    page_unlock(pd);
    return n;
}

static void page_table_clear(void **table, int level)
{
    for (int i = 0; i < V_L2_SIZE; i++) {
        if (!table[i]) {
            continue;
        }
        if (level == 0) {
            CodePage *pd = (CodePage *)table[i];
            for (int j = 0; j < V_L2_SIZE; j++) {
                page_lock(&pd[j]);
                __atomic_store_n(&pd[j].first_block, (uintptr_t)0, __ATOMIC_RELAXED);
                code_bitmap_drop(&pd[j]);
                page_unlock(&pd[j]);
            }
        } else {
            page_table_clear((void **)table[i], level - 1);
        }
    }
}

void tb_flush__exclusive_or_serial(void)
{
    g_mutex_lock(&jc_lock);
    for (TbJumpCache *jc : *jump_caches) {
        tcg_flush_jmp_cache(jc);
        // Its blocks' records are about to be reused.
        if (jc->second) {
            memset(jc->second, 0, sizeof(*jc->second));
        }
    }
    g_mutex_unlock(&jc_lock);
    yht_reset_size(&tb_ctx.htable, 1 << 15);
    for (int i = 0; i < v_l1_size; i++) {
        if (!l1_map[i]) {
            continue;
        }
        if (v_l2_levels == 0) {
            CodePage *pd = (CodePage *)l1_map[i];
            for (int j = 0; j < V_L2_SIZE; j++) {
                page_lock(&pd[j]);
                __atomic_store_n(&pd[j].first_block, (uintptr_t)0, __ATOMIC_RELAXED);
                code_bitmap_drop(&pd[j]);
                page_unlock(&pd[j]);
            }
        } else {
            page_table_clear((void **)l1_map[i], v_l2_levels - 1);
        }
    }
    tcg_region_reset_all();
    __atomic_fetch_add(&tb_ctx.flush_count, 1, __ATOMIC_SEQ_CST);
}
