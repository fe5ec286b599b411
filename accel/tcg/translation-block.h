// Translated blocks: the record of one block of host code made from a run of
// guest instructions, its compile flags, the lookup key, the per-vCPU jump
// cache and the block hash.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Compile flags.
#define CF_INSN_LIMIT 0x000001ffu
#define CF_NO_DIRECT_CHAIN 0x00000200u
#define CF_NO_INDIRECT_CHAIN 0x00000400u
#define CF_DEBUG_STEP 0x00000800u
#define CF_MEM_INSTR_ONLY 0x00001000u
#define CF_COUNT_INSNS 0x00002000u
#define CF_INVALID 0x00004000u
#define CF_CONCURRENT 0x00008000u
#define CF_NO_IRQ_CHECK 0x00010000u
#define CF_PC_RELATIVE 0x00020000u
#define CF_BREAKPOINT_PAGE 0x00040000u
#define CF_CLUSTER_FIELD 0xff000000u

#define TB_JMP_OFFSET_INVALID 0xffff
// The patch offset of a slot that has no jump instruction of its own: its
// `jump_target` alone says where it leads, and generated code jumps there
// through it (a block's return slot, TbReturnTable).
#define TB_JMP_OFFSET_VIRTUAL 0xfffe
// Direct jump slots of a block: 0 and 1 for the exits at its end, 2 for a
// side exit in its middle (a conditional branch whose other way the block
// goes on with), 3 to 5 only for the targets of a dispatching jump
// (translator_dispatch_slots). A slot number tags pointers in the chain
// lists (low three bits: records are 64-byte aligned) and is the exit index
// of an unchained exit through the slot; TB_EXIT_UNSTARTED, no slot's, is
// that of an exit before the block's first instruction.
#define TB_JMP_SLOTS 6
#define TB_JMP_SLOT_MASK ((uintptr_t)7)
#define TB_EXIT_UNSTARTED 7
// The slots a dispatching jump or a return takes when
// translator_dispatch_slots is off, as before there were more.
#define TB_JMP_SLOTS_FIRST 3
#define TB_PAGE_NONE ((uint64_t)-1)

struct TranslatedBlock {
    uint64_t pc;
    uint64_t cs_base;
    uint32_t flags;
    uint32_t cflags;
    uint16_t size;
    uint16_t insn_count;
    // Offset in the host code where the last instruction's code begins (0
    // for a block of one instruction): a device access whose return address
    // lies before it comes from an earlier instruction (io_prepare).
    uint16_t last_insn_offset;
    const void *code_ptr;  // executable view
    size_t code_size;
    uintptr_t page_link[2];
    uint64_t phys_page[2];
    uint32_t chain_lock;
    uint16_t reset_offset[TB_JMP_SLOTS];
    uint16_t patch_offset[TB_JMP_SLOTS];
    // Direct jumps to another guest page (see accel/tcg/xpage.cpp): the
    // slots whose exits jump there (bit n for slot n), chained to the
    // target's guarded entry; and this block's own guarded entry, the offset
    // in its code of the test that the vCPU's code TLB still maps the
    // block's page where it was translated from (0: none).
    uint8_t xpage_slots;
    // Its jump back to its own start tests the exit request alone, not
    // CF_INVALID (tcg_loop_one_test): dropping it kicks every vCPU.
    uint8_t loop_exit_only;
    uint16_t xpage_entry;
    // Of a block whose last instruction crosses into the next page and that
    // has a guarded entry: the offset of its test of that next page alone,
    // where direct jumps from its first page come (0: none).
    uint16_t xpage_entry2;
    // The slots of an indirect jump's chained targets (bit n for slot n,
    // tb_chain_pc_link): each virtual, its target's PC in `chain_pc`.
    uint8_t chain_pc_slots;
    // Those of them whose compare takes the PC as an immediate in the code
    // (tcg_dispatch_chain_imm): written once when the slot is claimed,
    // before the slot is chained (tb_chain_pc_link).
    uint8_t chain_pc_imm;
    uintptr_t jump_target[TB_JMP_SLOTS];
    uintptr_t incoming;
    uintptr_t jmp_list_next[TB_JMP_SLOTS];
    uintptr_t chained_to[TB_JMP_SLOTS];
    // Of a slot in `chain_pc_slots`: the PC that generated code compares
    // the jump's target with before it jumps where the slot leads. Set once
    // from TB_CHAIN_PC_FREE, then never changed (so that a slot's target
    // always has this PC), or TB_CHAIN_PC_DEAD where its first target
    // could not be chained.
    uint64_t chain_pc[TB_JMP_SLOTS];
    // Guest registers kept across chained jumps (tcg_chain_regs): the
    // slots whose jumps leave some of them in their host registers (bit n
    // for slot n) and which each leaves (bit k for the k-th of them);
    // whether the block has a warm entry, its offset in the code (past the
    // loads where every other way in comes) and the registers it needs
    // there. A slot's jump is chained to the warm entry when it leaves
    // those, to the start otherwise.
    uint8_t chain_regs_slots;
    uint8_t chain_regs_out[TB_JMP_SLOTS];
    uint8_t chain_regs_target;
    uint8_t chain_regs_in;
    uint16_t chain_regs_entry;
    // With tcg_chain_writeback: of each slot, those it leaves unstored
    // (bit k for the k-th); those the warm entry takes unstored. A slot
    // that leaves any unstored leads, unless chained to a warm entry that
    // takes them, to its stub, which stores them and jumps through
    // `chain_cold` (the slot's exit, at `chain_cold_reset` in the code,
    // or where the slot is chained to).
    uint8_t chain_regs_dirty[TB_JMP_SLOTS];
    uint8_t chain_regs_accept;
    // The entry's loads in order (those taken unstored first): of which
    // register, at which offset in the code. A jump lands on the first
    // load of a register it does not leave in place, past every load of
    // one it leaves unstored.
    uint8_t chain_regs_nloads;
    uint8_t chain_regs_order[8];
    uint16_t chain_regs_load[8];
    uint16_t chain_cold_reset[TB_JMP_SLOTS];
    uintptr_t chain_cold[TB_JMP_SLOTS];
    // The block-entry test of the exit request: where its code starts and
    // ends (both 0: the block has none). A chained jump to a block at a
    // higher PC that would land on it lands past it (tcg_forward_entry):
    // a way round a cycle of chained jumps takes at least one jump to a PC
    // no higher than its own, and that one still tests.
    uint16_t entry_check_start;
    uint16_t entry_check_end;
};

// Addresses no PC of 64-bit code has (not canonical): a slot's PC before
// it is claimed (generated code tests the top byte), and one that is never
// claimed.
#define TB_CHAIN_PC_FREE 0x8000000000000000ull
#define TB_CHAIN_PC_DEAD 0x8100000000000000ull

// The lookup key a target computes from its CPU state.
struct TbCpuState {
    uint64_t pc;
    uint32_t flags;
    uint32_t cflags;
    uint64_t cs_base;
};

struct TbReturnTable;

// 64 entries for the blocks of one page (by the low bits of the PC), and
// the page picks one of TB_JMP_CACHE_SIZE / 64 such groups: a page's
// entries are cleared together when it is unmapped. The many groups keep
// the code of a large working set (a system's services and their shared
// libraries) from evicting itself: 512 groups, 1 MiB with both ways.
#define TB_JMP_CACHE_BITS 15
#define TB_JMP_CACHE_SIZE (1 << TB_JMP_CACHE_BITS)
#define TB_JMP_PAGE_MASK ((TB_JMP_CACHE_SIZE - 1) & ~0x3f)

struct alignas(64) TbJumpCache {
    void *rcu_head[2];  // used for the deferred free
    // The compile flags the vCPU looks blocks up with now, in the upper
    // half (tcg_jmp_probe_refresh): the probe in generated code ORs the
    // key's flags into the lower half and compares the word with a block's
    // `flags` and `cflags`, which lie side by side in that order.
    uint64_t probe_key;
    struct Entry {
        TranslatedBlock *tb;
        uint64_t pc;
    };
    // Two ways per index, side by side in one 32-byte half of a cache line
    // (the cache is 64-byte aligned), so a miss in the first way finds the
    // second already loaded. ways[h][0] is the entry last filled;
    // ways[h][1] the one that fill displaced (blocks of one page share 64
    // indexes, and a hot loop's blocks often pair up on one). Both are
    // cleared together; a hit in the second way swaps the two. An empty
    // entry names tb_ret_none (tb_jmp_cache_init, tb_jmp_cache_none), whose
    // flags and compile flags no key has: the probe of generated code
    // loads a block's key word without testing the pointer first, so a
    // cache it may look at never holds null, and a clear stores the empty
    // block, never null.
    alignas(32) Entry ways[TB_JMP_CACHE_SIZE][2];
    // One bit per index that a fill reached since the last whole-cache
    // clear (stale entries keep theirs): a clear visits only those (before
    // the code buffer is reused, and at every TLB flush when flushes do
    // not keep stale entries, ORVIK_TCG_JC_KEEP=0; 2 x 32,768
    // entries would be 1 MiB of stores, while a clear finds a few hundred
    // filled).
    // Set after the entry's block is stored; taken by exchange.
    uint64_t filled[TB_JMP_CACHE_SIZE / 64];
    // The indexes among those whose either way may hold a block reached
    // through a translation of the current address space only (not a
    // global page): a switch of address spaces that keeps the global
    // translations makes just these stale (tcg_flush_jmp_cache_nonglobal), as
    // the entries of global code stay as valid as the translations they
    // came from. A subset of `filled`, set and taken the same way.
    uint64_t nonglobal[TB_JMP_CACHE_SIZE / 64];
    // The indexes a fill or a revival reached since the last flush that
    // kept its entries as stale ones (tcg_flush_jmp_cache_tlb): that flush
    // visits only these. A subset of `filled`, which keeps its bits for the
    // stale entries until a whole-cache clear.
    uint64_t live[TB_JMP_CACHE_SIZE / 64];
    // The vCPU's return table (null: the target keeps none), cleared with
    // the cache.
    TbReturnTable *ret_table;
    // Behind both ways, before the block hash table: blocks found by the
    // virtual address and the physical address of their start, which no
    // TLB flush makes stale (see TbSecondCache). Null in a cache that was
    // never registered.
    struct TbSecondCache *second;
    // Counts of the owner's lookups past both ways (for "x-query-jit"):
    // all of them, those whose index was empty (dropped by a flush or
    // never filled), those the second cache answered and those the block
    // hash table answered.
    uint64_t misses;
    uint64_t misses_empty;
    uint64_t second_hits;
    uint64_t table_hits;
    // Misses that found a stale entry of the key's PC (a TLB flush kept it)
    // and took its block again, and those whose block no longer matched.
    uint64_t revived;
    uint64_t stale_rejected;
    // Counted by blocks translated while translator_count_returns is set
    // (ORVIK_TCG_COUNTERS): the returns that asked the return prediction
    // and those it sent on (the owner's, and while breakpoints are set any
    // vCPU's in the empty cache).
    uint64_t ret_tries;
    uint64_t ret_hits;
};

// A TLB flush keeps the jump-cache entries it would drop, as stale ones:
// the entry's PC gets bit 0 flipped, which moves the PC to another index
// (bit 0 of the index), so no lookup of this index, in C or in generated
// code, ever sees its own PC there; the block pointer gets bit 0 set,
// which marks the entry as stale (blocks are aligned) so a second flush
// leaves it alone. A miss of the key's PC at that index checks the block
// as the hash table would, against the translations of now, and takes it
// again when it passes (tb_lookup_miss).
#define TB_JMP_STALE ((uintptr_t)1)

static inline bool tb_jmp_cache_entry_stale(const TranslatedBlock *tb)
{
    return ((uintptr_t)tb & TB_JMP_STALE) != 0;
}

// Guest page size in bits (the x86 guest), defined alike in system/memory.h.
#define TARGET_PAGE_BITS 12
#define TARGET_PAGE_SIZE ((uint64_t)1 << TARGET_PAGE_BITS)
#define TARGET_PAGE_MASK (~(TARGET_PAGE_SIZE - 1))

// A vCPU's second-level block cache, direct mapped by the virtual address
// of a block's first instruction (a jump-cache miss can start loading the
// entry before it knows the physical address). A hit is a block the
// hash table's own test accepts for the key (so its physical pages are
// those the current translations give, checked on every hit), and an
// entry whose block was invalidated fails that test by the block's
// CF_INVALID; so the entries outlive every address-space switch and TLB
// flush, and go only when the code buffer is emptied. Written by the
// owning vCPU only. A page's entries start at a place its number picks and
// follow one another, an entry for each 8 bytes of code, so that a block
// beside the one just made often finds its entry in the host's cache. In
// the test guest's boot 58% of the blocks share an entry with another
// block, against 57% with a place picked at random for each block.
#define TB_SECOND_CACHE_BITS 16
#define TB_SECOND_CACHE_SIZE (1 << TB_SECOND_CACHE_BITS)
struct TbSecondCache {
    struct Entry {
        uint64_t pc;
        TranslatedBlock *tb;
    } e[TB_SECOND_CACHE_SIZE];
};

static inline uint32_t tb_second_cache_index(uint64_t pc)
{
    const uint32_t page = (uint32_t)(((pc >> TARGET_PAGE_BITS) * 0x9E3779B97F4A7C15ull) >> 32);
    return (page + (uint32_t)((pc & (TARGET_PAGE_SIZE - 1)) >> 3)) & (TB_SECOND_CACHE_SIZE - 1);
}

// Return prediction, per vCPU, in the guest target's state (so that
// generated code reaches it at a constant offset). A call that ends a block
// C in 64-bit code, returning to an address R on C's own page, writes {R, C}
// into the entry of the stack slot it pushed R to (the slot's address
// picks the entry). R is the linear address: a constant in a block found
// by linear address, computed from the run-time PC in a position-
// independent one (whose block for R, at the same offset of C's physical
// page, is the same at every alias C runs at). The return that pops that slot, when R is what it
// popped and C's flags and compile flags are the return block's own, goes
// where C's return slot (jump slot 1, TB_JMP_OFFSET_VIRTUAL) leads: the
// exit through it, after which the loop chains it to the block for R,
// found under the same translation and key. An invalidated C no longer matches (CF_INVALID), an
// invalidated block for R unchains the slot, and every clear of the
// vCPU's jump cache (the translations it was filled under went) puts
// tb_ret_none into every entry, which never matches.
#define TB_RET_TABLE_BITS 7
#define TB_RET_TABLE_SIZE (1 << TB_RET_TABLE_BITS)
// Entry I is two words, its return address and its block (executable
// view): in two arrays, the addresses first (translator_ret_split, the
// default), so that bits 3-9 of the slot's address are the byte offset of
// both words from their array's start, with no shift in generated code;
// or side by side (ORVIK_TCG_RET_SPLIT=0), picked by the same bits times
// two. Every 8-byte slot of 1 KiB of stack has its own entry either way.
struct TbReturnTable {
    uint64_t word[2 * TB_RET_TABLE_SIZE];
};
extern bool translator_ret_split;
// The byte offsets in the table of the address and the block of the
// entry of the stack slot at guest address A.
static inline uint64_t tb_ret_pc_offset(uint64_t a)
{
    return translator_ret_split ? a & ((uint64_t)(TB_RET_TABLE_SIZE - 1) << 3)
                                : (a << 1) & ((uint64_t)(TB_RET_TABLE_SIZE - 1) << 4);
}
static inline uint64_t tb_ret_tb_offset(uint64_t a)
{
    return tb_ret_pc_offset(a) + (translator_ret_split ? TB_RET_TABLE_SIZE * 8 : 8);
}
// Entry I's words.
static inline uint64_t *tb_ret_pc_word(TbReturnTable *t, int i)
{
    return &t->word[translator_ret_split ? i : 2 * i];
}
static inline const TranslatedBlock **tb_ret_tb_word(TbReturnTable *t, int i)
{
    return (const TranslatedBlock **)&t->word[translator_ret_split ? TB_RET_TABLE_SIZE + i
                                                                   : 2 * i + 1];
}
// The block every cleared entry names: its flags and compile flags are
// all ones, which no valid block has.
extern const TranslatedBlock tb_ret_none;

// The block of an empty jump-cache entry (see TbJumpCache::ways).
static inline TranslatedBlock *tb_jmp_cache_none(void)
{
    return (TranslatedBlock *)&tb_ret_none;
}
// Whether a jump-cache entry's block is one (not empty; null only in a
// cache generated code never probes).
static inline bool tb_jmp_cache_holds(const TranslatedBlock *tb)
{
    return tb && tb != &tb_ret_none;
}
// Makes every entry of a new cache empty.
static inline void tb_jmp_cache_init(TbJumpCache *jc)
{
    for (auto &index : jc->ways) {
        index[0].tb = index[1].tb = tb_jmp_cache_none();
    }
}
// Empties an entry (the block the owner reads from it is this or the
// one before).
static inline void tb_jmp_cache_clear_entry(TbJumpCache::Entry *e)
{
    __atomic_store_n(&e->tb, tb_jmp_cache_none(), __ATOMIC_RELAXED);
}

// Makes entry E stale (on the cache's own vCPU, or with every vCPU
// stopped): the PC first, so that an entry with the key's PC never holds
// a tagged block.
static inline void tb_jmp_cache_entry_stamp(struct TbJumpCache::Entry *e)
{
    TranslatedBlock *tb = __atomic_load_n(&e->tb, __ATOMIC_RELAXED);
    if (tb_jmp_cache_holds(tb) && !tb_jmp_cache_entry_stale(tb)) {
        __atomic_store_n(&e->pc, e->pc ^ 1, __ATOMIC_RELAXED);
        __atomic_store_n(&e->tb, (TranslatedBlock *)((uintptr_t)tb | TB_JMP_STALE), __ATOMIC_RELEASE);
    }
}

// Empties the return table of the cache's vCPU. Another thread may do it
// too: it writes only the entries' blocks, so an entry the vCPU reads is
// one it wrote whole, or one naming tb_ret_none.
static inline void tb_ret_table_clear(TbJumpCache *jc)
{
    if (jc && jc->ret_table) {
        for (int i = 0; i < TB_RET_TABLE_SIZE; i++) {
            __atomic_store_n(tb_ret_tb_word(jc->ret_table, i), &tb_ret_none, __ATOMIC_RELAXED);
        }
    }
}

static inline uint32_t tb_jmp_cache_index(uint64_t pc)
{
    uint64_t t = pc ^ (pc >> (TARGET_PAGE_BITS - 6));
    return (uint32_t)(((t >> (TARGET_PAGE_BITS - 6)) & TB_JMP_PAGE_MASK) | (t & 0x3f));
}

// After a miss in both ways, starts loading the second-cache entry of PC
// while the caller finds the physical address.
static inline void tb_second_cache_prefetch(const TbJumpCache *jc, uint64_t pc)
{
    if (jc->second) {
        __builtin_prefetch(&jc->second->e[tb_second_cache_index(pc)]);
    }
}

// After a miss in both ways of index H: starts loading what the lookup
// reads next while the caller finds the physical address: the block of a
// stale entry of PC (tb_lookup_miss tests it first), else PC's entry of
// the second cache.
static inline void tb_jmp_cache_miss_prefetch(const TbJumpCache *jc, uint32_t h, uint64_t pc)
{
    for (int k = 0; k < 2; k++) {
        uintptr_t tb = (uintptr_t)__atomic_load_n(&jc->ways[h][k].tb, __ATOMIC_RELAXED);
        if ((tb & TB_JMP_STALE) && jc->ways[h][k].pc == (pc ^ 1)) {
            // The key's fields, then the physical pages.
            const char *p = (const char *)(tb & ~TB_JMP_STALE);
            __builtin_prefetch(p);
            __builtin_prefetch(p + offsetof(TranslatedBlock, phys_page));
            return;
        }
    }
    tb_second_cache_prefetch(jc, pc);
}

// A block just made for PC, found through the hash table's test later
// (on the vCPU's own thread).
static inline void tb_second_cache_fill(TbJumpCache *jc, uint64_t pc, TranslatedBlock *tb)
{
    if (jc->second) {
        TbSecondCache::Entry *e = &jc->second->e[tb_second_cache_index(pc)];
        e->pc = pc;
        e->tb = tb;
    }
}

// Whether the jump-cache entry E, holding TB (loaded by the caller), is the
// block of KEY.
static inline bool tb_jmp_cache_entry_is(const TbJumpCache::Entry &e, const TranslatedBlock *tb,
                                         const TbCpuState *key)
{
    return tb && e.pc == key->pc && tb->cflags == key->cflags && tb->flags == key->flags &&
           tb->cs_base == key->cs_base;
}

// Fills the entry of `pc` (index h) with `tb`, on the vCPU's own thread;
// the block the entry held moves to the second way. Other threads only
// clear entries, and a block they drop carries CF_INVALID before, so a
// block moved while it is being dropped fails the hit test. GLOBAL: every
// page of the block was reached through a global translation (one an
// address-space switch keeps); without it the entry goes at such a switch.
static inline void tb_jmp_cache_fill(TbJumpCache *jc, uint32_t h, uint64_t pc, TranslatedBlock *tb,
                                     bool global = false)
{
    TranslatedBlock *old = __atomic_load_n(&jc->ways[h][0].tb, __ATOMIC_RELAXED);
    if (tb_jmp_cache_holds(old) && old != tb) {
        __atomic_store_n(&jc->ways[h][1].pc, jc->ways[h][0].pc, __ATOMIC_RELAXED);
        __atomic_store_n(&jc->ways[h][1].tb, old, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&jc->ways[h][0].pc, pc, __ATOMIC_RELAXED);
    __atomic_store_n(&jc->ways[h][0].tb, tb, __ATOMIC_RELEASE);
    uint64_t bit = 1ull << (h % 64);
    if (!(__atomic_load_n(&jc->filled[h / 64], __ATOMIC_RELAXED) & bit)) {
        __atomic_fetch_or(&jc->filled[h / 64], bit, __ATOMIC_RELEASE);
    }
    if (!(__atomic_load_n(&jc->live[h / 64], __ATOMIC_RELAXED) & bit)) {
        __atomic_fetch_or(&jc->live[h / 64], bit, __ATOMIC_RELEASE);
    }
    if (!global && !(__atomic_load_n(&jc->nonglobal[h / 64], __ATOMIC_RELAXED) & bit)) {
        __atomic_fetch_or(&jc->nonglobal[h / 64], bit, __ATOMIC_RELEASE);
    }
}

// The block of KEY in the second way of index H (KEY's), swapped into the
// first way; null when that way holds none. On the vCPU's own thread. It
// needs no physical address: an entry stays only while the translations
// it was filled under do (every flush that drops one clears it), and the
// fill that put it into the index set the index's bits.
static inline TranslatedBlock *tb_jmp_cache_second_way(TbJumpCache *jc, uint32_t h,
                                                       const TbCpuState *key)
{
    TbJumpCache::Entry *w = jc->ways[h];
    TranslatedBlock *tb = __atomic_load_n(&w[1].tb, __ATOMIC_ACQUIRE);
    if (!tb_jmp_cache_entry_is(w[1], tb, key)) {
        return nullptr;
    }
    TranslatedBlock *first = __atomic_load_n(&w[0].tb, __ATOMIC_RELAXED);
    __atomic_store_n(&w[1].pc, w[0].pc, __ATOMIC_RELAXED);
    __atomic_store_n(&w[1].tb, first, __ATOMIC_RELEASE);
    __atomic_store_n(&w[0].pc, key->pc, __ATOMIC_RELAXED);
    __atomic_store_n(&w[0].tb, tb, __ATOMIC_RELEASE);
    return tb;
}

static inline uint32_t tb_rotl32(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// The key's page-wide fields are mixed; the offset in the page then picks
// the next bucket for each 8 bytes of code (the bucket index is the hash's
// low bits), so that the lookup and the insert of a block near one just
// made often find their bucket in the host's cache instead of in memory.
// The offset's low three bits go to the top, where only a table of 2^29
// buckets reaches them, and keep the hashes of blocks in one bucket apart.
// (An entry for each 32 bytes made chains of buckets where code has many
// short blocks: in the test guest's boot a lookup would read 1.40 buckets
// against 1.16 at random places; with 8 bytes 1.19.)
static inline uint32_t tb_hash(uint64_t phys_pc, uint64_t pc, uint64_t cs_base, uint32_t flags,
                               uint32_t cflags)
{
    const uint32_t P1 = 0x9E3779B1u, P2 = 0x85EBCA77u, P3 = 0xC2B2AE3Du, P4 = 0x27D4EB2Fu;
    const uint32_t seed = 1;
    const uint32_t ofs = (uint32_t)phys_pc & (uint32_t)(TARGET_PAGE_SIZE - 1);
    phys_pc &= TARGET_PAGE_MASK;
    pc &= TARGET_PAGE_MASK;
    uint32_t l1 = seed + P1 + P2, l2 = seed + P2, l3 = seed, l4 = seed - P1;
    l1 += (uint32_t)phys_pc * P2;
    l2 += (uint32_t)(phys_pc >> 32) * P2;
    l3 += (uint32_t)pc * P2;
    l4 += (uint32_t)(pc >> 32) * P2;
    l1 = tb_rotl32(l1, 13) * P1;
    l2 = tb_rotl32(l2, 13) * P1;
    l3 = tb_rotl32(l3, 13) * P1;
    l4 = tb_rotl32(l4, 13) * P1;
    uint32_t x = tb_rotl32(l1, 1) + tb_rotl32(l2, 7) + tb_rotl32(l3, 12) + tb_rotl32(l4, 18) + 28;
    // The four 32-bit words: cs_base low and high, flags, cflags.
    x = tb_rotl32(x + (uint32_t)cs_base * P3, 17) * P4;
    x = tb_rotl32(x + (uint32_t)(cs_base >> 32) * P3, 17) * P4;
    x = tb_rotl32(x + flags * P3, 17) * P4;
    x = tb_rotl32(x + cflags * P3, 17) * P4;
    x ^= x >> 15;
    x *= P2;
    x ^= x >> 13;
    x *= P3;
    x ^= x >> 16;
    return (x + (ofs >> 3)) ^ ((ofs & 7) << 29);
}
