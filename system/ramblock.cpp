// RAM blocks (anonymous host memory placed in the RAM address space) and the
// per-client dirty bitmaps over that space.

#include "system/ramblock.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "hw/core/machine.h"
#include "system/memory-internal.h"
#include "system/trace-events.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/oslib-posix.h"

// Places guest RAM blocks in one RAM address space and records, per client, which pages of that
// space were written. Allocation picks an offset, obtains or adopts host memory, grows the dirty
// bitmaps to cover the block and links it into a list; freeing unlinks it and leaves the reclaim
// to RCU. Changes to the list are made under the mutex in ram_list, while lookups rely on RCU.
// When a client takes dirty bits, the TLB hook follows under the translator, so that later writes
// are noticed again. Counters at the end arbitrate between users that need discards and users that
// forbid them.
void (*memory_tb_invalidate_hook)(ram_addr_t start, ram_addr_t last);
void (*memory_tlb_reset_dirty_hook)(ram_addr_t start, ram_addr_t length);
// Grows by the number of set bits passed to physical_memory_set_dirty_lebitmap while
// GLOBAL_DIRTY_DIRTY_RATE is on. The additions are relaxed, so the value orders no other memory
// access.
uint64_t total_dirty_pages;

// One client's table of bitmap blocks. Growth does not edit a table in place: a larger one is
// published and the old one freed after an RCU grace period, while the bitmaps it points to are
// carried over.
struct DirtyBlockArray {
    RcuHead rcu;
    uint32_t *blocks[];
};

// The mutex serialises changes to the block list. Lookups run without it, so the list head and the
// bitmap tables are published with RCU stores. The mru_block field caches the last lookup and is
// reset whenever a block is added or freed.
static struct {
    YavoMutex mutex;
    RAMBlock *mru_block;
    RAMBlock *blocks;  // largest max_length first
    DirtyBlockArray *dirty_memory[DIRTY_MEMORY_NUM];
    unsigned num_dirty_blocks;
    // Raised by one for each block added or freed, after the list has changed, so a reader that
    // sees a new value through the acquire load in yavo_ram_list_version also sees the changed
    // list.
    uint32_t version;
} ram_list = {{PTHREAD_MUTEX_INITIALIZER, true}, nullptr, nullptr, {}, 0, 0};

void yavo_mutex_lock_ramlist(void)
{
    yavo_mutex_lock(&ram_list.mutex);
}

void yavo_mutex_unlock_ramlist(void)
{
    yavo_mutex_unlock(&ram_list.mutex);
}

uint32_t yavo_ram_list_version(void)
{
    return __atomic_load_n(&ram_list.version, __ATOMIC_ACQUIRE);
}

static size_t host_page_size(void)
{
    // Asked from the system on the first call and kept; C++ makes the initialisation of a
    // function-local static thread-safe.
    static size_t size = (size_t)sysconf(_SC_PAGESIZE);
    return size;
}

static RAMBlock *first_block(void)
{
    return yavo_atomic_rcu_read(&ram_list.blocks);
}

static RAMBlock *next_block(RAMBlock *b)
{
    return yavo_atomic_rcu_read(&b->next);
}

// ---------------------------------------------------------------------------
// Dirty bitmaps

#define WORD_BITS 32u
#define BLOCK_WORDS (DIRTY_MEMORY_BLOCK_SIZE / WORD_BITS)

// Makes bitmap blocks exist for every client up to new_ram_size. Both divisions round up, so one
// byte past a full bitmap block gives one more page and hence one more block. A size already
// covered returns early and nothing shrinks. The allocation path calls this with the ramlist mutex
// held, which keeps two growths from overlapping.
void dirty_memory_extend(ram_addr_t new_ram_size)
{
    uint64_t pages = (new_ram_size + TARGET_PAGE_SIZE - 1) >> TARGET_PAGE_BITS;
    unsigned new_num = (unsigned)((pages + DIRTY_MEMORY_BLOCK_SIZE - 1) / DIRTY_MEMORY_BLOCK_SIZE);
    unsigned old_num = ram_list.num_dirty_blocks;
    if (new_num <= old_num) {
        return;
    }
    for (int c = 0; c < DIRTY_MEMORY_NUM; c++) {
        DirtyBlockArray *old = ram_list.dirty_memory[c];
        DirtyBlockArray *fresh = (DirtyBlockArray *)g_malloc0(
            sizeof(DirtyBlockArray) + sizeof(uint32_t *) * new_num);
        if (old_num) {
            // Copies the pointers and not the bitmaps, so a bit set through the old table lands in
            // the same words and is not lost.
            memcpy(fresh->blocks, old->blocks, old_num * sizeof(uint32_t *));
        }
        for (unsigned j = old_num; j < new_num; j++) {
            fresh->blocks[j] = g_new0(uint32_t, BLOCK_WORDS);
        }
        yavo_atomic_rcu_set(&ram_list.dirty_memory[c], fresh);
        if (old) {
            // Readers may still be walking the old table in an RCU read section, so its memory is
            // released after they have left.
            g_free_rcu(old, rcu);
        }
    }
    // Raised after every client has its larger table, because lookups check their index against
    // this count before they use a table.
    ram_list.num_dirty_blocks = new_num;
}

// Calls fn(words of the block, first bit, bit count) for each block piece of
// the pages [page, end).
template <typename Fn>
static void for_each_block_piece(unsigned client, uint64_t page, uint64_t end, Fn fn)
{
    // The table is loaded once per walk, and the caller must be in an RCU read section for it to
    // stay valid. A range that crosses bitmap blocks is split: with a block size of B, page B-2
    // and end B+3 give fn block 0 from bit B-2 for 2 bits, then block 1 from bit 0 for 3 bits. An
    // fn that returns true ends the walk.
    DirtyBlockArray *blocks = yavo_atomic_rcu_read(&ram_list.dirty_memory[client]);
    while (page < end) {
        uint64_t idx = page / DIRTY_MEMORY_BLOCK_SIZE;
        uint64_t offset = page % DIRTY_MEMORY_BLOCK_SIZE;
        uint64_t num = std::min<uint64_t>(end - page, DIRTY_MEMORY_BLOCK_SIZE - offset);
        assert(blocks && idx < ram_list.num_dirty_blocks);
        if (fn(blocks->blocks[idx], offset, num)) {
            return;
        }
        page += num;
    }
}

static inline bool bit_test(const uint32_t *map, uint64_t bit)
{
    return (__atomic_load_n(&map[bit / WORD_BITS], __ATOMIC_RELAXED) >> (bit % WORD_BITS)) & 1;
}

// Goes word by word with a mask for the part of the word in range. For start 30 and nr 5, the
// first pass has b = 30, n = 2 and mask 0xC0000000 in word 0, the second b = 0, n = 3 and mask 0x7
// in word 1. The OR is atomic because other threads may change neighbouring bits in the same word.
static void bits_set_atomic(uint32_t *map, uint64_t start, uint64_t nr)
{
    while (nr) {
        uint64_t w = start / WORD_BITS;
        unsigned b = start % WORD_BITS;
        unsigned n = (unsigned)std::min<uint64_t>(nr, WORD_BITS - b);
        // Shifting a 32-bit value by 32 is undefined in C++, so a full word gets its mask without
        // the shift.
        uint32_t mask = (n == 32 ? ~0u : ((1u << n) - 1)) << b;
        // A word whose bits are already set is just read, which spares the costlier atomic write
        // when pages are dirtied again and again.
        if ((__atomic_load_n(&map[w], __ATOMIC_RELAXED) & mask) != mask) {
            __atomic_fetch_or(&map[w], mask, __ATOMIC_SEQ_CST);
        }
        start += n;
        nr -= n;
    }
}

// Counterpart of bits_set_atomic with the same masks. The atomic AND leaves bits outside the range
// alone, even when another thread sets them at the same moment.
static void bits_clear_atomic(uint32_t *map, uint64_t start, uint64_t nr)
{
    while (nr) {
        uint64_t w = start / WORD_BITS;
        unsigned b = start % WORD_BITS;
        unsigned n = (unsigned)std::min<uint64_t>(nr, WORD_BITS - b);
        uint32_t mask = (n == 32 ? ~0u : ((1u << n) - 1)) << b;
        __atomic_fetch_and(&map[w], ~mask, __ATOMIC_SEQ_CST);
        start += n;
        nr -= n;
    }
}

static bool bits_any(const uint32_t *map, uint64_t start, uint64_t nr, bool want_set)
{
    while (nr) {
        uint64_t w = start / WORD_BITS;
        unsigned b = start % WORD_BITS;
        unsigned n = (unsigned)std::min<uint64_t>(nr, WORD_BITS - b);
        uint32_t mask = (n == 32 ? ~0u : ((1u << n) - 1)) << b;
        uint32_t v = __atomic_load_n(&map[w], __ATOMIC_RELAXED);
        // With want_set false the word is inverted, so the search looks for a clear bit: v =
        // 0xFFFFFFFE under mask 0x3 gives ~v & mask = 1, a hit. An empty range returns false in
        // both modes.
        if (want_set ? (v & mask) : (~v & mask)) {
            return true;
        }
        start += n;
        nr -= n;
    }
    return false;
}

// Gives the half-open page range touched by the bytes, rounding the start down and the end up.
// With 4 KiB pages, start 0xfff and length 2 give first 0 and end 2, since both pages are touched.
static void page_range(ram_addr_t start, ram_addr_t length, uint64_t *first, uint64_t *end)
{
    *first = start >> TARGET_PAGE_BITS;
    *end = (start + length + TARGET_PAGE_SIZE - 1) >> TARGET_PAGE_BITS;
}

static bool physical_memory_get_dirty(ram_addr_t start, ram_addr_t length, unsigned client)
{
    assert(client < DIRTY_MEMORY_NUM);
    if (!length) {
        return false;
    }
    uint64_t page, end;
    page_range(start, length, &page, &end);
    bool dirty = false;
    RCU_READ_LOCK_GUARD();
    // The walk stops at the first piece with a set bit, so later pieces cannot overwrite a true
    // result.
    for_each_block_piece(client, page, end, [&](uint32_t *map, uint64_t off, uint64_t num) {
        dirty = bits_any(map, off, num, true);
        return dirty;
    });
    return dirty;
}

bool physical_memory_get_dirty_flag(ram_addr_t addr, unsigned client)
{
    return physical_memory_get_dirty(addr, 1, client);
}

// Returns true as soon as one of the three clients has a clear bit for the page, and false when
// all three are set. A true result therefore does not mean that no client sees the page as dirty.
bool physical_memory_is_clean(ram_addr_t addr)
{
    return !physical_memory_get_dirty_flag(addr, DIRTY_MEMORY_VGA) ||
           !physical_memory_get_dirty_flag(addr, DIRTY_MEMORY_CODE) ||
           !physical_memory_get_dirty_flag(addr, DIRTY_MEMORY_MIGRATION);
}

// Returns the subset of mask whose clients have at least one clear bit in the range, with client c
// as bit 1 << c. A client that returns no bit has the whole range dirty already and needs no
// further marking.
uint8_t physical_memory_range_includes_clean(ram_addr_t start, ram_addr_t length, uint8_t mask)
{
    uint8_t ret = 0;
    uint64_t page, end;
    page_range(start, length, &page, &end);
    RCU_READ_LOCK_GUARD();
    for (unsigned c = 0; c < DIRTY_MEMORY_NUM; c++) {
        if (!(mask & (1u << c))) {
            continue;
        }
        bool clean = false;
        for_each_block_piece(c, page, end, [&](uint32_t *map, uint64_t off, uint64_t num) {
            clean = bits_any(map, off, num, false);
            return clean;
        });
        if (clean) {
            ret |= (uint8_t)(1u << c);
        }
    }
    return ret;
}

// Single-page form of physical_memory_range_includes_clean that indexes the tables directly. It
// enters no RCU read section of its own, so the caller must be in one while the tables are read.
uint8_t physical_memory_page_includes_clean(ram_addr_t addr, uint8_t mask)
{
    uint64_t page = addr >> TARGET_PAGE_BITS;
    uint64_t idx = page / DIRTY_MEMORY_BLOCK_SIZE;
    uint64_t bit = page % DIRTY_MEMORY_BLOCK_SIZE;
    assert(idx < ram_list.num_dirty_blocks);
    uint8_t ret = 0;
    // Asked at every TLB refill of a writable RAM page: one test per client.
#pragma GCC unroll 4
    for (unsigned c = 0; c < DIRTY_MEMORY_NUM; c++) {
        if ((mask & (1u << c)) &&
            !bit_test(yavo_atomic_rcu_read(&ram_list.dirty_memory[c])->blocks[idx], bit)) {
            ret |= (uint8_t)(1u << c);
        }
    }
    return ret;
}

void physical_memory_set_dirty_flag(ram_addr_t addr, unsigned client)
{
    assert(client < DIRTY_MEMORY_NUM);
    uint64_t page = addr >> TARGET_PAGE_BITS;
    RCU_READ_LOCK_GUARD();
    for_each_block_piece(client, page, page + 1, [](uint32_t *map, uint64_t off, uint64_t) {
        __atomic_fetch_or(&map[off / WORD_BITS], 1u << (off % WORD_BITS), __ATOMIC_SEQ_CST);
        return false;
    });
}

// Marks the touched pages for each client in mask. The length test is needed because page_range
// still yields one page for an unaligned start with length 0: with 4 KiB pages, start 0xfff gives
// first 0 and end 1.
void physical_memory_set_dirty_range(ram_addr_t start, ram_addr_t length, uint8_t mask)
{
    if (!mask || !length) {
        return;
    }
    uint64_t page, end;
    page_range(start, length, &page, &end);
    RCU_READ_LOCK_GUARD();
    const unsigned order[] = {DIRTY_MEMORY_MIGRATION, DIRTY_MEMORY_VGA, DIRTY_MEMORY_CODE};
    for (unsigned c : order) {
        if (mask & (1u << c)) {
            for_each_block_piece(c, page, end, [](uint32_t *map, uint64_t off, uint64_t num) {
                bits_set_atomic(map, off, num);
                return false;
            });
        }
    }
}

// Under the translator, writes to a page already dirty may bypass the tracking. Once bits are
// cleared the hook has to bring those writes back to the tracked path, or the next write would
// leave the bit clear.
void physical_memory_dirty_bits_cleared(ram_addr_t start, ram_addr_t length)
{
    if (memory_tcg_allowed && memory_tlb_reset_dirty_hook) {
        memory_tlb_reset_dirty_hook(start, length);
    }
}

// Neither reports what was set nor calls the TLB hook. Its one caller, yavo_ram_resize, marks the
// part still in use dirty again right afterwards.
static void physical_memory_clear_dirty_range(ram_addr_t start, ram_addr_t length, unsigned client)
{
    uint64_t page, end;
    page_range(start, length, &page, &end);
    RCU_READ_LOCK_GUARD();
    for_each_block_piece(client, page, end, [](uint32_t *map, uint64_t off, uint64_t num) {
        bits_clear_atomic(map, off, num);
        return false;
    });
}

// Takes the client's dirty bits for a range inside one block and returns a page count. Without
// bmap each bit taken counts. With bmap, whose bit 0 is the first page of the block, a page counts
// when it was not yet marked there, so repeated passes do not count it twice.
uint64_t physical_memory_test_and_clear_dirty(ram_addr_t start, ram_addr_t length,
                                              unsigned client, unsigned long *bmap)
{
    assert(client < DIRTY_MEMORY_NUM);
    if (!length) {
        return 0;
    }
    uint64_t num_dirty = 0;
    bool taken = false;
    uint64_t page, end;
    page_range(start, length, &page, &end);
    RCU_READ_LOCK_GUARD();
    RAMBlock *rb = yavo_get_ram_block(start);
    // The range must lie in the used part of a single block, because bmap indexes and region
    // offsets are computed from this one block.
    assert(start >= rb->offset && start + length <= rb->offset + rb->used_length);
    uint64_t first_page = page;
    uint64_t block_first = rb->offset >> TARGET_PAGE_BITS;
    for_each_block_piece(client, page, end, [&](uint32_t *map, uint64_t off, uint64_t num) {
        for (uint64_t i = 0; i < num; i++) {
            uint64_t bit = off + i;
            uint32_t m = 1u << (bit % WORD_BITS);
            // Reading and clearing are one atomic step, so a bit set by a concurrent write is
            // either taken here or left for the next call.
            uint32_t old = __atomic_fetch_and(&map[bit / WORD_BITS], ~m, __ATOMIC_SEQ_CST);
            if (!(old & m)) {
                continue;
            }
            taken = true;
            if (bmap) {
                // The local page is advanced after each piece, since for_each_block_piece moves
                // only its own copy. For a block starting at page 256, page 330 gives k = 74,
                // which with 64-bit longs is bit 10 of bmap word 1.
                uint64_t k = page + i - block_first;
                unsigned long bm = 1ul << (k % (8 * sizeof(unsigned long)));
                unsigned long *w = &bmap[k / (8 * sizeof(unsigned long))];
                if (!(*w & bm)) {
                    *w |= bm;
                    num_dirty++;
                }
            } else {
                num_dirty++;
            }
        }
        page += num;
        return false;
    });
    // Bits stand for whole pages, so the region is told the page-rounded range, relative to the
    // start of the block, and not the byte range asked for.
    hwaddr mr_offset = (first_page << TARGET_PAGE_BITS) - rb->offset;
    hwaddr mr_size = (end - first_page) << TARGET_PAGE_BITS;
    memory_region_clear_dirty_bitmap(rb->mr, mr_offset, mr_size);
    // Every bit taken re-arms the write entries, also those of pages the
    // caller's bitmap already held (a migration's first pass marks every
    // page): their writes from now on must set the bit again.
    if (taken) {
        physical_memory_dirty_bits_cleared(start, length);
    }
    return num_dirty;
}

// Moves the client's dirty bits for part of a region into a private copy that can be queried at
// leisure with physical_memory_snapshot_get_dirty. The result is a single g_malloc0 allocation
// owned by the caller.
DirtySnapshot *physical_memory_snapshot_and_clear_dirty(MemoryRegion *mr, hwaddr offset,
                                                        hwaddr length, unsigned client)
{
    assert(client < DIRTY_MEMORY_NUM);
    ram_addr_t start = memory_region_get_ram_addr(mr);
    assert(start != RAM_ADDR_INVALID);
    start += offset;
    // Bounds are widened to whole 32-page bitmap words so that words can be exchanged as units. A
    // request for pages 5 up to 40 covers pages 0 up to 64, which makes two words.
    const ram_addr_t align = (ram_addr_t)WORD_BITS << TARGET_PAGE_BITS;
    ram_addr_t first = start & ~(align - 1);
    ram_addr_t last = (start + length + align - 1) & ~(align - 1);
    uint64_t words = ((last - first) >> TARGET_PAGE_BITS) / WORD_BITS;
    DirtySnapshot *snap =
        (DirtySnapshot *)g_malloc0(sizeof(DirtySnapshot) + words * sizeof(uint32_t));
    snap->start = first;
    snap->end = last;
    uint64_t page = first >> TARGET_PAGE_BITS, end = last >> TARGET_PAGE_BITS;
    uint64_t dest = 0;
    uint32_t taken = 0;
    {
        RCU_READ_LOCK_GUARD();
        for_each_block_piece(client, page, end, [&](uint32_t *map, uint64_t off, uint64_t num) {
            // Both bounds are multiples of 32 pages, and a bitmap block must hold a multiple of 32
            // bits too. Otherwise the word-wise copy would put bits under the wrong pages.
            assert(off % WORD_BITS == 0);
            assert(num % WORD_BITS == 0);
            for (uint64_t w = 0; w < num / WORD_BITS; w++) {
                // The exchange fetches and zeroes a word in one step, so a bit set meanwhile by a
                // writer ends up either in the snapshot or in the live bitmap.
                snap->dirty[dest] = __atomic_exchange_n(&map[off / WORD_BITS + w], 0u, __ATOMIC_SEQ_CST);
                taken |= snap->dirty[dest++];
            }
            return false;
        });
    }
    // With no bit taken no write entry can have left the not-dirty path
    // since the last clear: the TLB walk of every vCPU (each display
    // refresh of a still picture) is skipped.
    if (taken) {
        physical_memory_dirty_bits_cleared(start, length);
    }
    memory_region_clear_dirty_bitmap(mr, offset, length);
    return snap;
}

// Looks at the copy and not at the live bitmaps, so pages written after the snapshot do not show.
// The range is in RAM addresses and must lie within the widened bounds of the snapshot; bit 0
// stands for the page at snap->start.
bool physical_memory_snapshot_get_dirty(DirtySnapshot *snap, ram_addr_t start,
                                        ram_addr_t length)
{
    assert(start >= snap->start);
    assert(start + length <= snap->end);
    uint64_t page = (start - snap->start) >> TARGET_PAGE_BITS;
    uint64_t end = (start + length - snap->start + TARGET_PAGE_SIZE - 1) >> TARGET_PAGE_BITS;
    return end > page && bits_any(snap->dirty, page, end - page, true);
}

// Merges a little-endian bitmap with one bit per host page into the dirty bitmaps. The return
// value counts the set input bits, whether or not those pages were dirty before. The last word is
// processed in full, so its bits beyond pages must be zero.
uint64_t physical_memory_set_dirty_lebitmap(const uint32_t *bitmap, ram_addr_t start,
                                            ram_addr_t pages)
{
    uint64_t num_dirty = 0;
    uint64_t words = (pages + WORD_BITS - 1) / WORD_BITS;
    size_t hpratio = host_page_size() / TARGET_PAGE_SIZE;
    uint64_t page = start >> TARGET_PAGE_BITS;
    // Input words can be ORed in unchanged if one bit equals one target page and start lies on a
    // word boundary. Start page 64 gives off = 2 in the first bitmap block, so bit 3 of bitmap[0]
    // marks page 67.
    if ((page % WORD_BITS) == 0 && hpratio == 1) {
        RCU_READ_LOCK_GUARD();
        DirtyBlockArray *blocks[DIRTY_MEMORY_NUM];
        for (int c = 0; c < DIRTY_MEMORY_NUM; c++) {
            blocks[c] = yavo_atomic_rcu_read(&ram_list.dirty_memory[c]);
        }
        uint64_t idx = page / DIRTY_MEMORY_BLOCK_SIZE;
        uint64_t off = (page % DIRTY_MEMORY_BLOCK_SIZE) / WORD_BITS;
        for (uint64_t k = 0; k < words; k++) {
            uint32_t temp = GUINT32_FROM_LE(bitmap[k]);
            if (temp) {
                unsigned nbits = (unsigned)__builtin_popcount(temp);
                __atomic_fetch_or(&blocks[DIRTY_MEMORY_VGA]->blocks[idx][off], temp,
                                  __ATOMIC_SEQ_CST);
                if (global_dirty_tracking) {
                    __atomic_fetch_or(&blocks[DIRTY_MEMORY_MIGRATION]->blocks[idx][off], temp,
                                      __ATOMIC_SEQ_CST);
                    if (global_dirty_tracking & GLOBAL_DIRTY_DIRTY_RATE) {
                        __atomic_fetch_add(&total_dirty_pages, nbits, __ATOMIC_RELAXED);
                    }
                }
                if (memory_tcg_allowed) {
                    __atomic_fetch_or(&blocks[DIRTY_MEMORY_CODE]->blocks[idx][off], temp,
                                      __ATOMIC_SEQ_CST);
                }
                num_dirty += nbits;
            }
            // The input may run across bitmap blocks, so after the last word of one the walk goes
            // on at word 0 of the next.
            if (++off >= BLOCK_WORDS) {
                off = 0;
                idx++;
            }
        }
        return num_dirty;
    }
    // The general path works out one client mask for the whole call, without the code client when
    // there is no translator and without the migration client while global tracking is off.
    uint8_t clients = memory_tcg_allowed ? DIRTY_CLIENTS_ALL : DIRTY_CLIENTS_NOCODE;
    if (!global_dirty_tracking) {
        clients &= (uint8_t)~(1u << DIRTY_MEMORY_MIGRATION);
    }
    for (uint64_t i = 0; i < words; i++) {
        uint32_t c = GUINT32_FROM_LE(bitmap[i]);
        if (!c) {
            continue;
        }
        unsigned nbits = (unsigned)__builtin_popcount(c);
        if (global_dirty_tracking & GLOBAL_DIRTY_DIRTY_RATE) {
            __atomic_fetch_add(&total_dirty_pages, nbits, __ATOMIC_RELAXED);
        }
        num_dirty += nbits;
        do {
            // Visits the set bits from the lowest up: c = 0b10100 gives j = 2, then 4, because c &
            // (c - 1) removes the lowest set bit.
            unsigned j = (unsigned)__builtin_ctz(c);
            c &= c - 1;
            // One input bit covers hpratio target pages. With hpratio 4, i = 1 and j = 2 give
            // page_number 136, and pages 136 to 139 after start are marked together.
            ram_addr_t page_number = (i * WORD_BITS + j) * hpratio;
            ram_addr_t addr = start + (page_number << TARGET_PAGE_BITS);
            physical_memory_set_dirty_range(addr, TARGET_PAGE_SIZE * hpratio, clients);
        } while (c);
    }
    return num_dirty;
}

// Records a write to a region's RAM. Stale translations are dropped first and the dirty bits set
// afterwards. The region must have a RAM address, and addr is relative to its start.
void invalidate_and_set_dirty(MemoryRegion *mr, hwaddr addr, hwaddr length)
{
    // Nothing written (a mapping released unused): no range to invalidate.
    if (length == 0) {
        return;
    }
    uint8_t dirty_log_mask = memory_region_get_dirty_log_mask(mr);
    ram_addr_t ramaddr = memory_region_get_ram_addr(mr);
    assert(ramaddr != RAM_ADDR_INVALID);
    ram_addr_t addr1 = ramaddr + addr;
    if (dirty_log_mask) {
        // Narrows the mask to clients that still have a clean page in the range, so rewriting
        // pages that are dirty for all of them causes no invalidation and no bitmap writes.
        dirty_log_mask = physical_memory_range_includes_clean(addr1, length, dirty_log_mask);
    }
    // A clear code bit means that translated code may exist for these pages, so it is invalidated.
    // The hook takes an inclusive last address, hence the minus one. The code client then leaves
    // the mask, so the call below does not touch its bitmap.
    if (dirty_log_mask & (1u << DIRTY_MEMORY_CODE)) {
        assert(memory_tcg_allowed);
        if (memory_tb_invalidate_hook) {
            memory_tb_invalidate_hook(addr1, addr1 + length - 1);
        }
        dirty_log_mask &= (uint8_t)~(1u << DIRTY_MEMORY_CODE);
    }
    physical_memory_set_dirty_range(addr1, length, dirty_log_mask);
}

void memory_region_flush_rom_device(MemoryRegion *mr, hwaddr addr, hwaddr size)
{
    assert(memory_region_is_romd(mr));
    invalidate_and_set_dirty(mr, addr, size);
}

// ---------------------------------------------------------------------------
// RAM blocks

static ram_addr_t find_ram_offset(ram_addr_t size)
{
    // Best-fit search over the gaps behind the existing blocks; the caller holds the ramlist
    // mutex. Measured in units of 32 pages, with blocks at 0 to 4 and 10 to 12 and a size of 3,
    // candidate 4 has a gap of 6 and candidate 12 is open to the top, so the result is 4.
    assert(size != 0);
    if (!ram_list.blocks) {
        return 0;
    }
    // Offsets start on a multiple of 32 pages, so two blocks do not share a word of the dirty
    // bitmaps.
    const ram_addr_t align = (ram_addr_t)WORD_BITS << TARGET_PAGE_BITS;
    ram_addr_t offset = RAM_ADDR_INVALID, mingap = RAM_ADDR_INVALID;
    for (RAMBlock *block = ram_list.blocks; block; block = block->next) {
        // Computed in 128 bits because the rounded end of a block near the top of the address
        // space may not fit in 64. Such a candidate is skipped instead of wrapping round to a low
        // address.
        __int128 end128 = (__int128)block->offset + block->max_length;
        __int128 cand128 = (end128 + align - 1) & ~(__int128)(align - 1);
        if (cand128 > (__int128)UINT64_MAX) {
            continue;
        }
        ram_addr_t candidate = (ram_addr_t)cand128;
        ram_addr_t next = RAM_ADDR_INVALID;
        // Finds the nearest block at or above the candidate. The list is ordered by size and not
        // by offset, so all of it has to be searched. With no block above, next stays
        // RAM_ADDR_INVALID and the gap is open-ended.
        for (RAMBlock *b = ram_list.blocks; b; b = b->next) {
            if (b->offset >= candidate) {
                next = std::min(next, b->offset);
            }
        }
        trace_find_ram_offset_loop(size, candidate, offset, next, mingap);
        if (next - candidate >= size && next - candidate < mingap) {
            offset = candidate;
            mingap = next - candidate;
        }
    }
    // Running out of RAM address space ends the process; callers get no error to handle.
    if (offset == RAM_ADDR_INVALID) {
        fprintf(stderr, "Failed to find gap of requested size: %llu\n", (unsigned long long)size);
        abort();
    }
    trace_find_ram_offset(size, offset);
    return offset;
}

// The mask works for an alignment that is a power of two: v = 0x1234 and a = 0x1000 give 0x2000,
// while 0x2000 stays as it is.
static ram_addr_t align_up(ram_addr_t v, ram_addr_t a)
{
    return (v + a - 1) & ~(a - 1);
}

// A boolean option of the machine, or `fallback` without a machine.
static bool machine_option(const char *name, bool fallback)
{
    Object *machine = object_resolve_path("/machine", nullptr);
    // The fallback also applies when the machine lacks the property, so a caller cannot tell a
    // missing option from one set to that value.
    if (!machine || !object_property_find(machine, name)) {
        return fallback;
    }
    return object_property_get_bool(machine, name, nullptr);
}

// The machine's memory options applied to new guest RAM: kept out of core
// dumps when dump-guest-core is off, offered for merging when mem-merge is on.
static void apply_machine_memory_options(RAMBlock *block)
{
    // The advice covers max_length and not just the used part, so growing the block later needs no
    // second call. A failure is reported, but the allocation goes on.
    if (!machine_option("dump-guest-core", true) &&
        madvise(block->host, block->max_length, MADV_DONTDUMP) != 0) {
        error_report("yavo_madvise: %s", strerror(errno));
        error_printf("madvise doesn't support MADV_DONTDUMP, but dump-guest-core=off specified\n");
    }
    if (machine_option("mem-merge", false)) {
        madvise(block->host, block->max_length, MADV_MERGEABLE);
    }
    // The huge-page hint: the guest's RAM is faulted in and mapped 2 MiB at
    // a time where the host has transparent huge pages, one host fault per
    // 2 MiB instead of per 4 KiB, and a hardware accelerator maps it in
    // large pages. Not for the translator unless ORVIK_RAM_HUGEPAGE=1
    // (=0 turns it off for every accelerator): where the host is itself a
    // virtual machine that hands its large free blocks back to its
    // hypervisor, a fresh huge page costs the hypervisor's backing of all
    // of it on the first touch (128 MiB: 0.27 s against 0.05 s in 4 KiB
    // pages, which the host takes from memory still backed), and the
    // translated guest gains nothing from large host pages to make up.
    bool huge = env_switch("ORVIK_RAM_HUGEPAGE", !memory_tcg_allowed);
    if (huge) {
        madvise(block->host, block->max_length, MADV_HUGEPAGE);
    }
}

// Common path of the allocators. The sizes are rounded up to the larger of host and target page,
// max_size is reserved in full and size becomes the used part. On failure it sets errp, releases
// what it obtained and returns null.
RAMBlock *yavo_ram_alloc_internal(ram_addr_t size, ram_addr_t max_size, RamResizedFn resized,
                                  void *host, uint32_t ram_flags, MemoryRegion *mr, Error **errp)
{
    uint32_t share_flags = ram_flags & (RAM_SHARED | RAM_PRIVATE);
    assert(share_flags != (RAM_SHARED | RAM_PRIVATE));
    // Memory from the caller and RAM_PREALLOC must come together: the flag later tells the freeing
    // code that the host memory is not its own.
    assert(!host ^ !!(ram_flags & RAM_PREALLOC));
    assert(max_size >= size);
    ram_addr_t align = std::max<ram_addr_t>(host_page_size(), TARGET_PAGE_SIZE);
    // Checked before rounding, because align_up adds up to align - 1 and would wrap to a tiny size
    // near the top of the range.
    if (size > UINT64_MAX - align || max_size > UINT64_MAX - align) {
        error_setg(errp, "cannot set up guest memory '%s': %s", memory_region_name(mr),
                   strerror(ENOMEM));
        return nullptr;
    }
    size = align_up(size, align);
    max_size = align_up(max_size, align);

    RAMBlock *block = g_new0(RAMBlock, 1);
    block->mr = mr;
    block->resized = resized;
    block->used_length = size;
    block->max_length = max_size;
    block->fd = -1;
    block->guest_memfd = -1;
    block->page_size = host_page_size();
    block->host = (uint8_t *)host;
    // RAM_PRIVATE serves just to check the request; afterwards a private block is simply one
    // without RAM_SHARED.
    block->flags = ram_flags & ~RAM_PRIVATE;

    // Held from the choice of the offset until the block is linked, or two allocations could pick
    // the same gap.
    yavo_mutex_lock(&ram_list.mutex);
    block->offset = find_ram_offset(block->max_length);
    if (!block->host) {
        block->host = (uint8_t *)yavo_anon_ram_alloc(block->max_length, &mr->alignment,
                                                     block->flags & RAM_SHARED, true);
        if (!block->host) {
            // errno is saved at once, since later library calls may overwrite it.
            int err = errno;
            error_setg_errno(errp, err, "cannot set up guest memory '%s'", memory_region_name(mr));
            yavo_mutex_unlock(&ram_list.mutex);
            g_free(block);
            return nullptr;
        }
        apply_machine_memory_options(block);
    }
    if (block->flags & RAM_GUEST_MEMFD) {
        // Private guest memory needs a kernel accelerator, which this
        // system does not have.
        Object *machine = object_resolve_path("/machine", nullptr);
        Object *cgs = machine && object_property_find(machine, "confidential-guest-support")
                          ? object_property_get_link(machine, "confidential-guest-support", nullptr)
                          : nullptr;
        error_setg(errp, "cannot set up private guest memory for %s: KVM required",
                   cgs ? object_get_typename(cgs) : "confidential-guest-support");
        // Host memory passed in by the caller stays with the caller, so just memory obtained above
        // is given back.
        if (!(block->flags & RAM_PREALLOC)) {
            yavo_anon_ram_free(block->host, block->max_length);
        }
        yavo_mutex_unlock(&ram_list.mutex);
        g_free(block);
        return nullptr;
    }
    // The bitmaps must cover the block before it becomes visible in the list, since marking or
    // testing its pages asserts that their bitmap blocks exist.
    dirty_memory_extend(block->offset + block->max_length);

    // Finds the insertion point that keeps the list ordered from largest to smallest; a block goes
    // behind others of equal length. Large blocks are thus met first in a lookup.
    RAMBlock **link = &ram_list.blocks;
    while (*link && (*link)->max_length >= block->max_length) {
        link = &(*link)->next;
    }
    // The link onward is set before the block is published, so a concurrent reader that reaches it
    // can continue to the rest of the list.
    block->next = *link;
    yavo_atomic_rcu_set(link, block);
    __atomic_store_n(&ram_list.mru_block, (RAMBlock *)nullptr, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&ram_list.version, ram_list.version + 1, __ATOMIC_RELEASE);
    yavo_mutex_unlock(&ram_list.mutex);

    // A new block starts out dirty for all clients, so its first contents are treated as changed.
    // This covers the used part; yavo_ram_resize marks pages that come into use later.
    physical_memory_set_dirty_range(block->offset, block->used_length, DIRTY_CLIENTS_ALL);
    if (block->host) {
        ram_block_notify_add(block->host, block->used_length, block->max_length);
    }
    return block;
}

RAMBlock *yavo_ram_alloc(ram_addr_t size, uint32_t ram_flags, MemoryRegion *mr, Error **errp)
{
    assert((ram_flags & ~(RAM_SHARED | RAM_NORESERVE | RAM_GUEST_MEMFD | RAM_PRIVATE)) == 0);
    return yavo_ram_alloc_internal(size, size, nullptr, nullptr, ram_flags, mr, errp);
}

// Wraps memory the caller already has. RAM_PREALLOC keeps ownership with the caller, who must keep
// the memory valid until the block has been reclaimed.
RAMBlock *yavo_ram_alloc_from_ptr(ram_addr_t size, void *host, MemoryRegion *mr, Error **errp)
{
    return yavo_ram_alloc_internal(size, size, nullptr, host, RAM_PREALLOC, mr, errp);
}

// Reserves max_size at once so that host pointers stay the same when the block grows; resized is
// called when yavo_ram_resize changes the size.
RAMBlock *yavo_ram_alloc_resizeable(ram_addr_t size, ram_addr_t max_size, RamResizedFn resized,
                                    MemoryRegion *mr, Error **errp)
{
    return yavo_ram_alloc_internal(size, max_size, resized, nullptr, RAM_RESIZEABLE, mr, errp);
}

// Runs as the RCU callback of yavo_ram_free, after readers that could still hold the block have
// finished.
static void reclaim_ramblock(RAMBlock *block)
{
    if (!(block->flags & RAM_PREALLOC)) {
        yavo_anon_ram_free(block->host, block->max_length);
    }
    g_free(block);
}

void yavo_ram_free(RAMBlock *block)
{
    if (!block) {
        return;
    }
    if (block->host) {
        ram_block_notify_remove(block->host, block->used_length, block->max_length);
    }
    // Taken before the block is handed to call_rcu, since the block may be gone by the time the
    // invalidation hook needs its addresses.
    const ram_addr_t first = block->offset, last = block->offset + block->max_length - 1;
    yavo_mutex_lock(&ram_list.mutex);
    for (RAMBlock **link = &ram_list.blocks; *link; link = &(*link)->next) {
        if (*link == block) {
            // The next pointer of the removed block is left intact, so a reader standing on it can
            // still walk on through the list.
            yavo_atomic_rcu_set(link, block->next);
            break;
        }
    }
    // The cache may name the block just unlinked, and a lookup through it would skip the list, so
    // it is reset before the version announces the change.
    __atomic_store_n(&ram_list.mru_block, (RAMBlock *)nullptr, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&ram_list.version, ram_list.version + 1, __ATOMIC_RELEASE);
    call_rcu(block, reclaim_ramblock, rcu);
    yavo_mutex_unlock(&ram_list.mutex);
    // The block's RAM addresses go to the next block that fits there:
    // translated code of this one, and the tracking of its code pages,
    // must not outlive it, or the guest would run the old code at the new
    // block's addresses (the new block starts dirty, so nothing would
    // invalidate that code when its contents are loaded or written).
    if (memory_tb_invalidate_hook) {
        memory_tb_invalidate_hook(first, last);
    }
}

// Builds the block's unique name, as in device path "dev0" and name "vram" giving "dev0/vram". The
// block must be unnamed before. A second block with the same name aborts the process, because
// yavo_ram_block_by_name could not tell the two apart.
void yavo_ram_set_idstr(RAMBlock *new_block, const char *name, const char *device_path)
{
    assert(new_block);
    assert(!new_block->idstr[0]);
    if (device_path) {
        snprintf(new_block->idstr, sizeof(new_block->idstr), "%s/", device_path);
    }
    // g_strlcat cuts the result to the buffer size, so the duplicate check below compares the
    // names as stored.
    g_strlcat(new_block->idstr, name, sizeof(new_block->idstr));
    RCU_READ_LOCK_GUARD();
    for (RAMBlock *b = first_block(); b; b = next_block(b)) {
        if (b != new_block && !strcmp(b->idstr, new_block->idstr)) {
            fprintf(stderr, "RAMBlock \"%s\" already registered, abort!\n", new_block->idstr);
            abort();
        }
    }
}

// Returns the block to the unnamed state that yavo_ram_set_idstr asserts. A null block is
// accepted.
void yavo_ram_unset_idstr(RAMBlock *block)
{
    if (block) {
        memset(block->idstr, 0, sizeof(block->idstr));
    }
}

// Finds the block that contains a RAM address, trying the last hit first. It matches against
// max_length, so the unused tail of a resizeable block counts too. An address outside the blocks
// aborts the process.
RAMBlock *yavo_get_ram_block(ram_addr_t addr)
{
    RAMBlock *block = __atomic_load_n(&ram_list.mru_block, __ATOMIC_RELAXED);
    // The unsigned subtraction checks both bounds at once. For offset 0x8000 and length 0x1000,
    // address 0x8fff gives 0xfff and matches, while 0x7fff wraps to a huge value and does not.
    if (block && addr - block->offset < block->max_length) {
        return block;
    }
    for (block = first_block(); block; block = next_block(block)) {
        if (addr - block->offset < block->max_length) {
            __atomic_store_n(&ram_list.mru_block, block, __ATOMIC_RELAXED);
            return block;
        }
    }
    fprintf(stderr, "Bad ram offset %llx\n", (unsigned long long)addr);
    abort();
}

// With a block, addr is an offset into it; with a null block it is a global RAM address that is
// looked up and converted first. If size is given it is cut to what is left of the block:
// max_length 0x1000, addr 0xf00 and size 0x200 leave 0x100. A size of 0 returns null.
void *yavo_ram_ptr_length(RAMBlock *block, ram_addr_t addr, hwaddr *size, bool lock)
{
    (void)lock;
    if (size && *size == 0) {
        return nullptr;
    }
    if (!block) {
        block = yavo_get_ram_block(addr);
        addr -= block->offset;
    }
    if (size) {
        *size = std::min<hwaddr>(*size, block->max_length - addr);
    }
    assert(offset_in_ramblock(block, addr));
    return block->host + addr;
}

void *yavo_map_ram_ptr(RAMBlock *block, ram_addr_t addr)
{
    return yavo_ram_ptr_length(block, addr, nullptr, false);
}

// Reverse lookup from a host pointer. Returns null for a pointer outside the blocks and then
// leaves *offset unwritten, so callers must check the result first. With round_offset the offset
// is that of the start of the target page.
RAMBlock *yavo_ram_block_from_host(void *ptr, bool round_offset, ram_addr_t *offset)
{
    uint8_t *host = (uint8_t *)ptr;
    RCU_READ_LOCK_GUARD();
    auto contains = [host](RAMBlock *b) {
        return b && b->host && (uintptr_t)host - (uintptr_t)b->host < b->max_length;
    };
    // The cached block is tried but not updated here, so host pointer lookups do not displace the
    // entry used by yavo_get_ram_block.
    RAMBlock *block = __atomic_load_n(&ram_list.mru_block, __ATOMIC_RELAXED);
    if (!contains(block)) {
        for (block = first_block(); block; block = next_block(block)) {
            if (contains(block)) {
                break;
            }
        }
    }
    if (!block) {
        return nullptr;
    }
    *offset = (ram_addr_t)((uintptr_t)host - (uintptr_t)block->host);
    if (round_offset) {
        *offset &= TARGET_PAGE_MASK;
    }
    return block;
}

ram_addr_t yavo_ram_addr_from_host(void *ptr)
{
    ram_addr_t offset;
    RAMBlock *block = yavo_ram_block_from_host(ptr, false, &offset);
    return block ? block->offset + offset : RAM_ADDR_INVALID;
}

ram_addr_t yavo_ram_addr_from_host_nofail(void *ptr)
{
    ram_addr_t addr = yavo_ram_addr_from_host(ptr);
    if (addr == RAM_ADDR_INVALID) {
        error_report("Bad ram pointer %p", ptr);
        abort();
    }
    return addr;
}

RAMBlock *yavo_ram_block_by_name(const char *name)
{
    // Enters no RCU read section itself, so the caller has to keep the list and the returned block
    // alive.
    for (RAMBlock *b = first_block(); b; b = next_block(b)) {
        if (!strcmp(name, b->idstr)) {
            return b;
        }
    }
    return nullptr;
}

// For callers that already know the block: a pointer outside it fails an assertion, unlike in
// yavo_ram_block_from_host, which returns null.
ram_addr_t yavo_ram_block_host_offset(RAMBlock *rb, void *host)
{
    assert((uintptr_t)host >= (uintptr_t)rb->host);
    ram_addr_t res = (ram_addr_t)((uint8_t *)host - rb->host);
    assert(res < rb->max_length);
    return res;
}

// Stops at the first non-zero result of func and returns it, or 0 after a full walk. The callback
// runs inside the RCU read section, so blocks cannot be reclaimed under it.
int yavo_ram_foreach_block(RAMBlockIterFunc func, void *opaque)
{
    RCU_READ_LOCK_GUARD();
    for (RAMBlock *b = first_block(); b; b = next_block(b)) {
        int ret = func(b, opaque);
        if (ret) {
            return ret;
        }
    }
    return 0;
}

// Changes the used length within the reserved maximum. The block works with the page-rounded size,
// while the region and the callback get the exact size asked for. Both refusals return -EINVAL
// before anything has changed.
int yavo_ram_resize(RAMBlock *block, ram_addr_t newsize, Error **errp)
{
    ram_addr_t unaligned_size = newsize;
    newsize = align_up(newsize, TARGET_PAGE_SIZE);
    newsize = align_up(newsize, host_page_size());
    // The rounded size can stay equal while the exact one differs: with 4 KiB pages, 0x1200 and
    // 0x1800 both round to 0x2000. The region size and the callback are then updated and the dirty
    // bits left alone.
    if (block->used_length == newsize) {
        if (unaligned_size != memory_region_size(block->mr)) {
            memory_region_set_size(block->mr, unaligned_size);
            if (block->resized) {
                block->resized(block->idstr, unaligned_size, block->host);
            }
        }
        return 0;
    }
    if (!(block->flags & RAM_RESIZEABLE)) {
        error_setg_errno(errp, EINVAL, "Size mismatch: %s: 0x%llx != 0x%llx", block->idstr,
                         (unsigned long long)newsize, (unsigned long long)block->used_length);
        return -EINVAL;
    }
    if (block->max_length < newsize) {
        error_setg_errno(errp, EINVAL, "Size too large: %s: 0x%llx > 0x%llx", block->idstr,
                         (unsigned long long)newsize, (unsigned long long)block->max_length);
        return -EINVAL;
    }
    if (block->host) {
        ram_block_notify_resize(block->host, block->used_length, newsize);
    }
    // The bits of the old used range are cleared while used_length still holds the old value, so
    // after shrinking no dirty bits remain on pages cut off. The new range is then marked dirty as
    // a whole.
    physical_memory_clear_dirty_range(block->offset, block->used_length, DIRTY_MEMORY_MIGRATION);
    physical_memory_clear_dirty_range(block->offset, block->used_length, DIRTY_MEMORY_VGA);
    physical_memory_clear_dirty_range(block->offset, block->used_length, DIRTY_MEMORY_CODE);
    block->used_length = newsize;
    physical_memory_set_dirty_range(block->offset, block->used_length, DIRTY_CLIENTS_ALL);
    memory_region_set_size(block->mr, unaligned_size);
    if (block->resized) {
        block->resized(block->idstr, unaligned_size, block->host);
    }
    return 0;
}

// Returns 0 when there are no blocks.
size_t yavo_ram_pagesize_largest(void)
{
    size_t largest = 0;
    RCU_READ_LOCK_GUARD();
    for (RAMBlock *b = first_block(); b; b = next_block(b)) {
        largest = std::max(largest, b->page_size);
    }
    return largest;
}

void yavo_ram_msync(RAMBlock *block, ram_addr_t start, ram_addr_t length)
{
    // Anonymous RAM has no file or persistent memory behind it to write back to, so for such
    // blocks this does nothing.
    if (block->fd >= 0 || ram_block_is_pmem(block)) {
        yavo_msync(block->host + start, length, block->fd);
    }
}

// Builds a text table with one row per block, in list order and so largest first. The caller owns
// the returned string.
GString *ram_block_format(void)
{
    GString *buf = g_string_new("");
    RCU_READ_LOCK_GUARD();
    g_string_append_printf(buf, "%24s %8s  %18s %18s %18s %18s %3s\n", "Block Name", "PSize",
                           "Offset", "Used", "Total", "HVA", "RO");
    for (RAMBlock *b = first_block(); b; b = next_block(b)) {
        char *psize = g_format_size_full(b->page_size, G_FORMAT_SIZE_IEC_UNITS);
        g_string_append_printf(buf, "%24s %8s  0x%016llx 0x%016llx 0x%016llx 0x%016llx %3s\n",
                               b->idstr, psize, (unsigned long long)b->offset,
                               (unsigned long long)b->used_length,
                               (unsigned long long)b->max_length,
                               (unsigned long long)(uintptr_t)b->host,
                               b->mr->readonly ? "ro" : "rw");
        g_free(psize);
    }
    return buf;
}

int ram_block_rebind(Error **)
{
    // Only guest-memfd blocks have a private-memory descriptor to recreate,
    // and no accelerator of this system offers them: nothing to do.
    RCU_READ_LOCK_GUARD();
    for (RAMBlock *b = first_block(); b; b = next_block(b)) {
        assert(b->guest_memfd < 0);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Discards

int ram_block_discard_range(RAMBlock *rb, uint64_t start, size_t length)
{
    const char *fn = "ram_block_discard_shared_range";
    uint8_t *host_startaddr = rb->host + start;
    // The checks here and below return -1 before anything is discarded, while a failing system
    // call returns a negative errno. The host address is tested, and not the offset, against the
    // page size of this block.
    if ((uintptr_t)host_startaddr % rb->page_size) {
        error_report("%s: Unaligned start address: %p", fn, host_startaddr);
        return -1;
    }
    if (start + length > rb->max_length) {
        error_report("%s: Overrun block '%s' (%llu/%zx/%llx)", fn, rb->idstr,
                     (unsigned long long)start, length, (unsigned long long)rb->max_length);
        return -1;
    }
    if (length % rb->page_size) {
        error_report("%s: Unaligned length: %zx", fn, length);
        return -1;
    }
    if (rb->fd >= 0) {
        // File-backed RAM: free the file's blocks, then the private copies.
        if (fallocate(rb->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      (off_t)(start + rb->fd_offset), (off_t)length) != 0) {
            int err = errno;
            error_report("%s: Failed to fallocate %s:%llx +%zx (%d)", fn, rb->idstr,
                         (unsigned long long)start, length, -err);
            return -err;
        }
        // Punching the hole frees the file's pages, but a private mapping may hold its own copies
        // of pages written to. Those need a separate drop, or the old data would still be read.
        if (!yavo_ram_is_shared(rb) && madvise(host_startaddr, length, MADV_DONTNEED) != 0) {
            int err = errno;
            error_report("%s: Failed to discard range %s:%llx +%zx (%d)", fn, rb->idstr,
                         (unsigned long long)start, length, -err);
            return -err;
        }
        trace_ram_block_discard_shared_range(rb->idstr, host_startaddr, length,
                                             !yavo_ram_is_shared(rb), true, 0);
        return 0;
    }
    // Anonymous RAM: private pages are dropped and read back as zeroes;
    // shared pages are removed from their backing.
    int advice = yavo_ram_is_shared(rb) ? MADV_REMOVE : MADV_DONTNEED;
    if (madvise(host_startaddr, length, advice) != 0) {
        int err = errno;
        error_report("%s: Failed to discard range %s:%llx +%zx (%d)", fn, rb->idstr,
                     (unsigned long long)start, length, -err);
        return -err;
    }
    trace_ram_block_discard_shared_range(rb->idstr, host_startaddr, length, true, false, 0);
    return 0;
}

int ram_block_discard_guest_memfd_range(RAMBlock *rb, uint64_t start, size_t length)
{
    // Punching holes into private guest memory needs fallocate on a
    // guest-memory descriptor, which no accelerator here provides.
    error_report("%s: fallocate not available %s:%llx +%zx (%d)",
                 "ram_block_discard_guest_memfd_range", rb->idstr, (unsigned long long)start,
                 length, -ENOSYS);
    return -ENOSYS;
}

static YavoMutex discard_mutex = {PTHREAD_MUTEX_INITIALIZER, true};
// Four counts guarded by discard_mutex. A plain disable conflicts with both kinds of requirement,
// and an uncoordinated disable just with the plain one. After a coordinated requirement, an
// uncoordinated disable thus succeeds while a plain disable gets -EBUSY.
static int discard_disabled_cnt, uncoordinated_disabled_cnt, discard_required_cnt,
    coordinated_required_cnt;

// Changes one counter under the lock; `blocked` tells, under the same lock,
// whether an increment conflicts with the other counters.
template <typename Blocked>
static int discard_counter(int *cnt, bool state, Blocked blocked)
{
    // Test and increment share one lock hold, so two conflicting requests cannot both succeed.
    // Passing false decrements without a check and returns 0, so it must be paired with an earlier
    // true that returned 0; a refused request changed nothing and must not be undone.
    yavo_mutex_lock(&discard_mutex);
    int ret = 0;
    if (!state) {
        (*cnt)--;
    } else if (blocked()) {
        ret = -EBUSY;
    } else {
        (*cnt)++;
    }
    yavo_mutex_unlock(&discard_mutex);
    return ret;
}

int ram_block_discard_disable(bool state)
{
    return discard_counter(&discard_disabled_cnt, state,
                           [] { return discard_required_cnt || coordinated_required_cnt; });
}

// Weaker than ram_block_discard_disable: it tolerates users that coordinate their discards and is
// refused just while a plain requirement is held.
int ram_block_uncoordinated_discard_disable(bool state)
{
    return discard_counter(&uncoordinated_disabled_cnt, state,
                           [] { return discard_required_cnt != 0; });
}

// The strictest requirement: either kind of disable makes it fail with -EBUSY.
int ram_block_discard_require(bool state)
{
    return discard_counter(&discard_required_cnt, state,
                           [] { return discard_disabled_cnt || uncoordinated_disabled_cnt; });
}

int ram_block_coordinated_discard_require(bool state)
{
    return discard_counter(&coordinated_required_cnt, state,
                           [] { return discard_disabled_cnt != 0; });
}

// Reports both kinds of disable together. The answer may be out of date once the lock is released,
// so code that depends on discards should take a requirement instead of relying on it.
bool ram_block_discard_is_disabled(void)
{
    yavo_mutex_lock(&discard_mutex);
    bool ret = discard_disabled_cnt || uncoordinated_disabled_cnt;
    yavo_mutex_unlock(&discard_mutex);
    return ret;
}

bool ram_block_discard_is_required(void)
{
    yavo_mutex_lock(&discard_mutex);
    bool ret = discard_required_cnt || coordinated_required_cnt;
    yavo_mutex_unlock(&discard_mutex);
    return ret;
}
