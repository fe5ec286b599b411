// Guest memory access slow path for RAM pages: TLB refill through the
// victim table or the target, alignment faults, accesses that cross a page,
// byte swapping, discarded writes, and writes to pages holding translated
// code, which invalidate that code first.
#include "system/memory.h"
#include "util/bql.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/tcg/ldst.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/watchpoint.h"
#include "tcg/tcg-internal.h"

const TlbTargetHooks *tlb_target_hooks;

thread_local uintptr_t tcg_io_retaddr;
thread_local bool tcg_io_pc_moved;

namespace {
thread_local TcgVcpu *io_pc_vcpu;
thread_local uint64_t io_pc_saved;
}  // namespace

void tcg_io_pc_keep(TcgVcpu *cpu)
{
    io_pc_vcpu = cpu;
    io_pc_saved = cpu->ops->get_pc(cpu);
    tcg_io_pc_moved = true;
}

void tcg_io_put_pc_back(void)
{
    tcg_io_pc_moved = false;
    io_pc_vcpu->ops->set_pc(io_pc_vcpu, io_pc_saved);
}

namespace {

uint64_t bswap_n(uint64_t v, int size)
{
    switch (size) {
    case 2: return __builtin_bswap16((uint16_t)v);
    case 4: return __builtin_bswap32((uint32_t)v);
    case 8: return __builtin_bswap64(v);
    default: return v;
    }
}

// Host RAM accesses of the slow path: the common sizes as single moves, so
// that a value is not assembled in memory byte by byte and read back whole;
// the odd sizes are the parts of an access that crosses a page.
inline uint64_t host_load(uint64_t haddr, int size)
{
    const void *p = (const void *)(uintptr_t)haddr;
    switch (size) {
    case 1: return *(const uint8_t *)p;
    case 2: { uint16_t v; memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; memcpy(&v, p, 4); return v; }
    case 8: { uint64_t v; memcpy(&v, p, 8); return v; }
    default: { uint64_t v = 0; memcpy(&v, p, size); return v; }
    }
}

inline void host_store(uint64_t haddr, int size, uint64_t v)
{
    void *p = (void *)(uintptr_t)haddr;
    switch (size) {
    case 1: *(uint8_t *)p = (uint8_t)v; break;
    case 2: { uint16_t x = (uint16_t)v; memcpy(p, &x, 2); break; }
    case 4: { uint32_t x = (uint32_t)v; memcpy(p, &x, 4); break; }
    case 8: memcpy(p, &v, 8); break;
    default: memcpy(p, &v, size); break;
    }
}

// The fast entry for ADDR, refilled when it does not hit. VICTIMS_MISSED:
// the caller has just looked for the page among the victims of this kind
// and not found it (nothing but other threads' not-dirty marks, which
// never make a victim hit, can have changed them since), so the fill
// follows a miss of the fast entry at once.
// Inlined into each caller: a refill passes through here on every miss,
// and a call layer more costs as much as the lookup.
__attribute__((always_inline)) inline SoftTlbEntry *
tlb_entry_for(void *env, uint64_t addr, int size, int access, int mmu_idx, uintptr_t ra,
              SoftTlbEntryFull **pfull, bool victims_missed = false)
{
    SoftTlb *tlb = env_tlb(env);
    uint64_t page = addr & TARGET_PAGE_MASK;
    SoftTlbFast *f = tlb_fast(tlb, mmu_idx);
    uint64_t idx = tlb_index(f, addr);
    SoftTlbEntry *e = &f->entries[idx];
    if (!tlb_hit_page(tlb_entry_cmp(e, access), page)) {
        if (victims_missed || !victim_tlb_hit(tlb, mmu_idx, idx, access, page)) {
            assert(tlb_target_hooks && tlb_target_hooks->tlb_fill);
            tlb_target_hooks->tlb_fill(env, addr, size, access, mmu_idx, false, ra);
        }
        f = tlb_fast(tlb, mmu_idx);
        idx = tlb_index(f, addr);
        e = &f->entries[idx];
    }
    *pfull = &tlb->d[mmu_idx].full[idx];
    return e;
}

// The host code of the block of this thread's last device access, and
// where its last instruction's code begins: a driver reaches its device
// from a few blocks again and again (an interrupt handler's acknowledgement,
// a copy loop), and a block's code stays where it is until the code buffer
// is flushed, which the flush count tells.
struct IoBlock {
    uintptr_t start, size, last;
    uint32_t flush;
};
thread_local IoBlock io_block;

// Device memory: the access goes to the region under the big lock. Only the
// last instruction of a block may reach a device; elsewhere the block is
// cut short so that the access comes again as the last instruction. The
// return address tells which instruction made the access: the block's code
// before last_insn_offset is that of the earlier ones, by the rule the
// unwind rows follow (an address counts for the instruction whose code
// holds the two bytes before it, the end of the call), so generated code
// marks nothing on its way. Outside generated code nothing is cut.
void io_prepare(uintptr_t ra)
{
    if (!ra) {
        return;
    }
    TcgVcpu *cpu = tcg_current_vcpu();
    if (!cpu) {
        return;
    }
    IoBlock *b = &io_block;
    uint32_t flush = tb_flush_count();
    if (ra - b->start >= b->size || b->flush != flush) {
        const TranslatedBlock *tb = tcg_tb_lookup(ra);
        if (!tb) {
            return;
        }
        uintptr_t start = (uintptr_t)tb->code_ptr;
        *b = {start, tb->code_size, start + tb->last_insn_offset, flush};
    }
    if (ra - 2 < b->last) {
        cpu_io_recompile(cpu, ra);
    }
}

uint64_t io_read(const SoftTlbEntryFull *full, uint64_t addr, int size, uintptr_t ra)
{
    io_prepare(ra);
    TcgIoRetaddrScope io_scope(ra);
    MemoryRegion *mr = (MemoryRegion *)full->slice;
    hwaddr offset = addr + full->iotlb_delta;
    uint64_t v = 0;
    bool locked = bql_locked();
    if (!locked) {
        bql_lock();
    }
    if (size & (size - 1)) {
        // The part of a page-crossing access on this page: byte by byte.
        for (int i = 0; i < size; i++) {
            uint64_t b = 0;
            memory_region_dispatch_read(mr, offset + i, &b, MO_8, MemAccessAttrs{full->mem_attrs});
            v |= (b & 0xff) << (8 * i);
        }
    } else {
        memory_region_dispatch_read(mr, offset, &v, size_memop(size) | MO_LE,
                                    MemAccessAttrs{full->mem_attrs});
    }
    if (!locked) {
        bql_unlock();
    }
    return v;
}

void io_write(const SoftTlbEntryFull *full, uint64_t addr, int size, uint64_t v, uintptr_t ra)
{
    io_prepare(ra);
    TcgIoRetaddrScope io_scope(ra);
    MemoryRegion *mr = (MemoryRegion *)full->slice;
    hwaddr offset = addr + full->iotlb_delta;
    bool locked = bql_locked();
    if (!locked) {
        bql_lock();
    }
    if (size & (size - 1)) {
        for (int i = 0; i < size; i++) {
            memory_region_dispatch_write(mr, offset + i, (v >> (8 * i)) & 0xff, MO_8,
                                         MemAccessAttrs{full->mem_attrs});
        }
    } else {
        memory_region_dispatch_write(mr, offset, v, size_memop(size) | MO_LE,
                                     MemAccessAttrs{full->mem_attrs});
    }
    if (!locked) {
        bql_unlock();
    }
}

// The block running at RA when a write to RAM [ram, ram + size) changes its
// own guest code (and it holds more than this instruction), else null.
TranslatedBlock *written_block(uintptr_t ra, uint64_t ram, int size)
{
    if (!ra || !tcg_current_vcpu()) {
        return nullptr;
    }
    TranslatedBlock *tb = tcg_tb_lookup(ra);
    if (!tb || (tb->cflags & CF_INSN_LIMIT) == 1 || tb->phys_page[0] == TB_PAGE_NONE) {
        return nullptr;
    }
    uint64_t first = ram, last = ram + size - 1;
    uint64_t p0 = tb->phys_page[0];
    uint64_t end0 = p0 + tb->size - 1;
    uint64_t page_end0 = (p0 & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE - 1;
    if (end0 > page_end0) {
        end0 = page_end0;
    }
    if (!(last < p0 || first > end0)) {
        return tb;
    }
    if (tb->phys_page[1] != TB_PAGE_NONE) {
        uint64_t p1 = tb->phys_page[1];
        uint64_t end1 = p1 + ((tb->phys_page[0] + tb->size - 1) & ~TARGET_PAGE_MASK);
        if (!(last < p1 || first > end1)) {
            return tb;
        }
    }
    return nullptr;
}

void watch_access(const SoftTlbEntryFull *full, uint64_t addr, int size, int flags, uintptr_t ra)
{
    TcgVcpu *cpu = tcg_current_vcpu();
    if (cpu) {
        cpu_check_watchpoint(cpu, addr, size, full->mem_attrs, flags, ra);
    }
}

// The entry of ADDR for a load with write intent, looked up and filled as
// for a store. A store that would fault walks the tables as for a load
// first, without raising: the processor marks a page it may read accessed
// before its write check faults.
SoftTlbEntry *write_intent_entry(void *env, uint64_t addr, int size, int mmu_idx, uintptr_t ra,
                                 SoftTlbEntryFull **pfull)
{
    SoftTlb *tlb = env_tlb(env);
    uint64_t page = addr & TARGET_PAGE_MASK;
    SoftTlbFast *f = tlb_fast(tlb, mmu_idx);
    uint64_t idx = tlb_index(f, addr);
    SoftTlbEntry *e = &f->entries[idx];
    if (!tlb_hit_page(e->cmp_write, page) &&
        !victim_tlb_hit(tlb, mmu_idx, idx, ACCESS_STORE, page)) {
        assert(tlb_target_hooks && tlb_target_hooks->tlb_fill);
        if (!tlb_target_hooks->tlb_fill(env, addr, size, ACCESS_STORE, mmu_idx, true, ra)) {
            f = tlb_fast(tlb, mmu_idx);
            if (!tlb_hit_page(f->entries[tlb_index(f, addr)].cmp_read, page)) {
                tlb_target_hooks->tlb_fill(env, addr, size, ACCESS_LOAD, mmu_idx, true, ra);
            }
            tlb_target_hooks->tlb_fill(env, addr, size, ACCESS_STORE, mmu_idx, false, ra);
        }
        f = tlb_fast(tlb, mmu_idx);
        idx = tlb_index(f, addr);
        e = &f->entries[idx];
    }
    if (!tlb_hit_page(e->cmp_read, page)) {
        return tlb_entry_for(env, addr, size, ACCESS_LOAD, mmu_idx, ra, pfull);
    }
    *pfull = &tlb->d[mmu_idx].full[idx];
    return e;
}

// A load of SIZE bytes that stays within one page; little-endian result.
// WRITE_INTENT: the page is looked up and filled for a store (which faults
// as a store would), then read as a load.
uint64_t ld_page(void *env, uint64_t addr, int size, int access, int mmu_idx, uintptr_t ra,
                 bool *swap, bool victims_missed = false, bool write_intent = false)
{
    SoftTlbEntryFull *full;
    SoftTlbEntry *e;
    if (write_intent) {
        e = write_intent_entry(env, addr, size, mmu_idx, ra, &full);
    } else {
        e = tlb_entry_for(env, addr, size, access, mmu_idx, ra, &full, victims_missed);
    }
    uint8_t slow = full->slow_bits[access];
    if (slow & TLBF_WATCHPOINT) {
        watch_access(full, addr, size, BP_MEM_READ, ra);
    }
    if (slow & TLBF_BYTE_SWAP) {
        *swap = !*swap;
    }
    if (slow & TLBF_MMIO) {
        return io_read(full, addr, size, ra);
    }
    return host_load(addr + e->host_addend, size);
}

void st_page(void *env, uint64_t addr, int size, uint64_t v, int mmu_idx, uintptr_t ra,
             bool victims_missed = false)
{
    SoftTlbEntryFull *full;
    SoftTlbEntry *e =
        tlb_entry_for(env, addr, size, ACCESS_STORE, mmu_idx, ra, &full, victims_missed);
    uint8_t slow = full->slow_bits[ACCESS_STORE];
    if (slow & TLBF_WATCHPOINT) {
        watch_access(full, addr, size, BP_MEM_WRITE, ra);
    }
    if (slow & TLBF_BYTE_SWAP) {
        v = bswap_n(v, size);
    }
    if (slow & TLBF_MMIO) {
        io_write(full, addr, size, v, ra);
        return;
    }
    uint64_t cmp = __atomic_load_n(&e->cmp_write, __ATOMIC_RELAXED);
    bool record = false;
    if (cmp & TLBF_NOT_DIRTY) {
        // The page may hold translated code, or a dirty-log client took
        // its bit: drop the blocks the write touches before the write
        // lands, and record the write once it landed.
        // The running block is looked for only when the write dropped
        // a block: a write beside code costs no lookup.
        uint64_t ram = addr + full->iotlb_delta;
        TranslatedBlock *cur = nullptr;
        if (tb_invalidate_phys_range(ram, ram + size - 1)) {
            cur = written_block(ra, ram, size);
        }
        if (cur) {
            // The running block changed under itself: it ends here, and
            // this instruction runs again alone before the new code is
            // translated.
            TcgVcpu *cpu = tcg_current_vcpu();
            cpu_restore_state_from_tb(cpu, cur, ra);
            cpu->next_block_cflags = curr_cflags(cpu) | CF_NO_IRQ_CHECK | 1;
            cpu_loop_exit_noexc(cpu);
        }
        // Later writes take the fast path until a client takes the bit
        // again (which re-arms the entry). The entry is opened before the
        // bit is set: a client that takes the bit in between re-arms it.
        // A block linked to the page by another vCPU between the check and
        // the opening re-armed the entries before this one was open: look
        // again once it is open and close it again then.
        if (!tb_page_has_blocks(ram)) {
            __atomic_store_n(&e->cmp_write, cmp & ~(uint64_t)TLBF_NOT_DIRTY, __ATOMIC_RELAXED);
            if (tb_page_has_blocks(ram)) {
                __atomic_store_n(&e->cmp_write, cmp, __ATOMIC_RELAXED);
            }
        }
        record = !(slow & TLBF_DISCARD_WRITE);
    }
    if (slow & TLBF_DISCARD_WRITE) {
        return;
    }
    host_store(addr + e->host_addend, size, v);
    if (record) {
        tlb_record_ram_write(addr + full->iotlb_delta, size);
    }
}

void check_alignment(void *env, uint64_t addr, GuestMemOp mop, int access, int mmu_idx,
                     uintptr_t ra)
{
    unsigned a_bits = memop_alignment_bits(mop);
    if (addr & ((1ull << a_bits) - 1)) {
        assert(tlb_target_hooks && tlb_target_hooks->do_unaligned_access);
        tlb_target_hooks->do_unaligned_access(env, addr, access, mmu_idx, ra);
        abort();  // the hook does not return
    }
}

bool crosses_page(uint64_t addr, int size)
{
    return (addr & ~TARGET_PAGE_MASK) + size > TARGET_PAGE_SIZE;
}

// The guest address of byte ADDR + OFF of an access at ADDR. On the next
// page it is the address the running vCPU's target gives that page (a
// 32-bit guest wraps at 4 GiB); without a vCPU on this state, as computed.
uint64_t access_byte_addr(void *env, int mmu_idx, uint64_t addr, uint64_t off)
{
    uint64_t a = addr + off;
    if (((a ^ addr) & TARGET_PAGE_MASK) == 0) {
        return a;
    }
    TcgVcpu *cpu = tcg_current_vcpu();
    if (!cpu || cpu->env != env) {
        return a;
    }
    assert(cpu->ops->pointer_wrap);
    uint64_t page2 = cpu->ops->pointer_wrap(cpu, mmu_idx, a & TARGET_PAGE_MASK, addr);
    return page2 | (a & ~TARGET_PAGE_MASK);
}

// A load of kind ACCESS: a data load, or an instruction fetch, which uses
// the code comparator and fills the TLB for execution.
uint64_t do_ld_kind(void *env, uint64_t addr, uint32_t oi, uintptr_t ra, int access,
                    bool victims_missed = false)
{
    GuestMemOp mop = get_memop(oi);
    int mmu_idx = get_mmuidx(oi);
    int size = 1 << (mop & GMO_SIZE_MASK);
    bool swap = mop & GMO_BSWAP;
    bool intent = access == ACCESS_LOAD && (mop & GMO_WRITE_INTENT);
    check_alignment(env, addr, mop, intent ? ACCESS_STORE : access, mmu_idx, ra);
    uint64_t v;
    if (crosses_page(addr, size)) {
        int first = (int)(TARGET_PAGE_SIZE - (addr & ~TARGET_PAGE_MASK));
        bool s1 = false, s2 = false;
        uint64_t second = access_byte_addr(env, mmu_idx, addr, first);
        if (intent) {
            // Both pages writable before either is read, as the store
            // after checks them.
            SoftTlbEntryFull *full;
            write_intent_entry(env, second, size - first, mmu_idx, ra, &full);
        }
        uint64_t lo = ld_page(env, addr, first, access, mmu_idx, ra, &s1, false, intent);
        uint64_t hi = ld_page(env, second, size - first, access, mmu_idx, ra, &s2, false, intent);
        v = lo | (hi << (8 * first));
    } else {
        v = ld_page(env, addr, size, access, mmu_idx, ra, &swap, victims_missed && !intent,
                    intent);
    }
    return swap ? bswap_n(v, size) : v;
}

// The common miss of two hot pages that share a slot: an aligned access
// within one page whose page waits in the victim table with a comparator
// of this kind that carries no flag, which only plain RAM has (no device,
// watchpoint, byte swap, discarded or clean-page write: each of those sets
// a flag). The swap is the one the full path makes, done before any of its
// other work; the answer is the host address of the access. Anything else
// answers 0 without touching the TLB, and the full path starts over;
// *VICTIMS_MISSED tells it when the victims were looked at and did not
// hold the page, which it then does not ask them again.
inline uint64_t victim_ram_hit(void *env, uint64_t addr, uint32_t oi, int access,
                               bool *victims_missed)
{
    GuestMemOp mop = get_memop(oi);
    int size = 1 << (mop & GMO_SIZE_MASK);
    uint64_t a_mask = (1ull << memop_alignment_bits(mop)) - 1;
    if ((addr & a_mask) || crosses_page(addr, size)) {
        return 0;
    }
    int mmu_idx = get_mmuidx(oi);
    SoftTlb *tlb = env_tlb(env);
    SoftTlbFast *f = tlb_fast(tlb, mmu_idx);
    uint64_t idx = tlb_index(f, addr);
    uint64_t page = addr & TARGET_PAGE_MASK;
    // A page that the fast entry holds is never among the victims as well.
    if (tlb_hit_page(tlb_entry_cmp(&f->entries[idx], access), page)) {
        return 0;
    }
    if (!victim_tlb_hit(tlb, mmu_idx, idx, access, page)) {
        *victims_missed = true;
        return 0;
    }
    return addr + f->entries[idx].host_addend;
}

__attribute__((noinline)) uint64_t do_ld_full(void *env, uint64_t addr, uint32_t oi,
                                              uintptr_t ra, bool victims_missed)
{
    return do_ld_kind(env, addr, oi, ra, ACCESS_LOAD, victims_missed);
}

void do_st_full(void *env, uint64_t addr, uint64_t v, uint32_t oi, uintptr_t ra,
                bool victims_missed);

uint64_t do_ld(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    if (get_memop(oi) & GMO_WRITE_INTENT) {
        // Checked as a store: the short paths look at the read comparator.
        return do_ld_full(env, addr, oi, ra, false);
    }
    bool victims_missed = false;
    if (uint64_t host = victim_ram_hit(env, addr, oi, ACCESS_LOAD, &victims_missed)) {
        GuestMemOp mop = get_memop(oi);
        int size = 1 << (mop & GMO_SIZE_MASK);
        uint64_t v = host_load(host, size);
        return (mop & GMO_BSWAP) ? bswap_n(v, size) : v;
    }
    if (victims_missed) {
        // Aligned and within one page (see do_st).
        GuestMemOp mop = get_memop(oi);
        int size = 1 << (mop & GMO_SIZE_MASK);
        bool swap = mop & GMO_BSWAP;
        uint64_t v = ld_page(env, addr, size, ACCESS_LOAD, get_mmuidx(oi), ra, &swap, true);
        return swap ? bswap_n(v, size) : v;
    }
    return do_ld_full(env, addr, oi, ra, false);
}

void do_st(void *env, uint64_t addr, uint64_t v, uint32_t oi, uintptr_t ra)
{
    bool victims_missed = false;
    if (uint64_t host = victim_ram_hit(env, addr, oi, ACCESS_STORE, &victims_missed)) {
        GuestMemOp mop = get_memop(oi);
        int size = 1 << (mop & GMO_SIZE_MASK);
        host_store(host, size, (mop & GMO_BSWAP) ? bswap_n(v, size) : v);
        return;
    }
    if (victims_missed) {
        // The short path found the access aligned and within one page: what
        // is left of the full path is the refill and the store on the page.
        GuestMemOp mop = get_memop(oi);
        int size = 1 << (mop & GMO_SIZE_MASK);
        st_page(env, addr, size, (mop & GMO_BSWAP) ? bswap_n(v, size) : v, get_mmuidx(oi), ra,
                true);
        return;
    }
    do_st_full(env, addr, v, oi, ra, false);
}

__attribute__((noinline)) void do_st_full(void *env, uint64_t addr, uint64_t v, uint32_t oi,
                                          uintptr_t ra, bool victims_missed)
{
    GuestMemOp mop = get_memop(oi);
    int mmu_idx = get_mmuidx(oi);
    int size = 1 << (mop & GMO_SIZE_MASK);
    check_alignment(env, addr, mop, ACCESS_STORE, mmu_idx, ra);
    if (mop & GMO_BSWAP) {
        v = bswap_n(v, size);
    }
    if (crosses_page(addr, size)) {
        int first = (int)(TARGET_PAGE_SIZE - (addr & ~TARGET_PAGE_MASK));
        // Both pages must be accessible before either is written.
        uint64_t second = access_byte_addr(env, mmu_idx, addr, first);
        SoftTlbEntryFull *full;
        tlb_entry_for(env, second, size - first, ACCESS_STORE, mmu_idx, ra, &full);
        st_page(env, addr, first, v, mmu_idx, ra);
        st_page(env, second, size - first, v >> (8 * first), mmu_idx, ra);
    } else {
        st_page(env, addr, size, v, mmu_idx, ra, victims_missed);
    }
}

}  // namespace

uint64_t helper_ldub_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra) { return do_ld(env, addr, oi, ra); }
uint64_t helper_lduw_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra) { return do_ld(env, addr, oi, ra); }
uint64_t helper_ldul_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra) { return do_ld(env, addr, oi, ra); }
uint64_t helper_ldq_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra) { return do_ld(env, addr, oi, ra); }
void helper_stb_mmu(void *env, uint64_t addr, uint32_t val, uint32_t oi, uintptr_t ra) { do_st(env, addr, val, oi, ra); }
void helper_stw_mmu(void *env, uint64_t addr, uint32_t val, uint32_t oi, uintptr_t ra) { do_st(env, addr, val, oi, ra); }
void helper_stl_mmu(void *env, uint64_t addr, uint32_t val, uint32_t oi, uintptr_t ra) { do_st(env, addr, val, oi, ra); }
void helper_stq_mmu(void *env, uint64_t addr, uint64_t val, uint32_t oi, uintptr_t ra) { do_st(env, addr, val, oi, ra); }

// 16-byte accesses: the alignment of the whole access, then two 8-byte
// halves (each may cross a page).
static unsigned __int128 do_ld16(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    GuestMemOp mop = get_memop(oi);
    int mmu_idx = get_mmuidx(oi);
    GuestMemOp intent = mop & GMO_WRITE_INTENT;
    check_alignment(env, addr, mop, intent ? ACCESS_STORE : ACCESS_LOAD, mmu_idx, ra);
    if (intent) {
        // Both pages writable before either half is read.
        SoftTlbEntryFull *full;
        write_intent_entry(env, access_byte_addr(env, mmu_idx, addr, 15), 1, mmu_idx, ra, &full);
    }
    uint32_t half = make_memop_idx(GMO_64 | intent, mmu_idx);
    uint64_t lo = do_ld(env, addr, half, ra);
    uint64_t hi = do_ld(env, access_byte_addr(env, mmu_idx, addr, 8), half, ra);
    if (mop & GMO_BSWAP) {
        uint64_t t = __builtin_bswap64(lo);
        lo = __builtin_bswap64(hi);
        hi = t;
    }
    return ((unsigned __int128)hi << 64) | lo;
}

static void do_st16(void *env, uint64_t addr, unsigned __int128 v, uint32_t oi, uintptr_t ra)
{
    GuestMemOp mop = get_memop(oi);
    int mmu_idx = get_mmuidx(oi);
    check_alignment(env, addr, mop, ACCESS_STORE, mmu_idx, ra);
    uint64_t lo = (uint64_t)v, hi = (uint64_t)(v >> 64);
    if (mop & GMO_BSWAP) {
        uint64_t t = __builtin_bswap64(lo);
        lo = __builtin_bswap64(hi);
        hi = t;
    }
    // Both pages must be accessible before either is written.
    SoftTlbEntryFull *full;
    tlb_entry_for(env, access_byte_addr(env, mmu_idx, addr, 15), 1, ACCESS_STORE, mmu_idx, ra,
                  &full);
    uint32_t half = make_memop_idx(GMO_64, mmu_idx);
    do_st(env, addr, lo, half, ra);
    do_st(env, access_byte_addr(env, mmu_idx, addr, 8), hi, half, ra);
}

unsigned __int128 helper_ld16_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    return do_ld16(env, addr, oi, ra);
}

void helper_st16_mmu(void *env, uint64_t addr, unsigned __int128 val, uint32_t oi, uintptr_t ra)
{
    do_st16(env, addr, val, oi, ra);
}

unsigned __int128 helper_ld_i128(void *env, uint64_t addr, uint32_t oi)
{
    return do_ld16(env, addr, oi, 0);
}

void helper_st_i128(void *env, uint64_t addr, unsigned __int128 val, uint32_t oi)
{
    do_st16(env, addr, val, oi, 0);
}

// Loads and stores of the target's run-time helpers: the slow path with
// the size the name gives (the memory operation must say the same).
namespace {

uint32_t checked_oi(uint32_t oi, unsigned size_log2)
{
    assert((get_memop(oi) & GMO_SIZE_MASK) == size_log2 && "the operation's size is the helper's");
    return oi;
}

}  // namespace

uint8_t cpu_ldb_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    return (uint8_t)do_ld(env, addr, checked_oi(oi, 0), ra);
}
uint16_t cpu_ldw_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    return (uint16_t)do_ld(env, addr, checked_oi(oi, 1), ra);
}
uint32_t cpu_ldl_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    return (uint32_t)do_ld(env, addr, checked_oi(oi, 2), ra);
}
uint64_t cpu_ldq_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    return do_ld(env, addr, checked_oi(oi, 3), ra);
}
unsigned __int128 cpu_ld16_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    return do_ld16(env, addr, checked_oi(oi, 4), ra);
}
void cpu_stb_mmu(void *env, uint64_t addr, uint8_t val, uint32_t oi, uintptr_t ra)
{
    do_st(env, addr, val, checked_oi(oi, 0), ra);
}
void cpu_stw_mmu(void *env, uint64_t addr, uint16_t val, uint32_t oi, uintptr_t ra)
{
    do_st(env, addr, val, checked_oi(oi, 1), ra);
}
void cpu_stl_mmu(void *env, uint64_t addr, uint32_t val, uint32_t oi, uintptr_t ra)
{
    do_st(env, addr, val, checked_oi(oi, 2), ra);
}
void cpu_stq_mmu(void *env, uint64_t addr, uint64_t val, uint32_t oi, uintptr_t ra)
{
    do_st(env, addr, val, checked_oi(oi, 3), ra);
}
void cpu_st16_mmu(void *env, uint64_t addr, unsigned __int128 val, uint32_t oi, uintptr_t ra)
{
    do_st16(env, addr, val, checked_oi(oi, 4), ra);
}

uint8_t cpu_ldb_code_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    return (uint8_t)do_ld_kind(env, addr, checked_oi(oi, 0), ra, ACCESS_FETCH);
}
uint16_t cpu_ldw_code_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    return (uint16_t)do_ld_kind(env, addr, checked_oi(oi, 1), ra, ACCESS_FETCH);
}
uint32_t cpu_ldl_code_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    return (uint32_t)do_ld_kind(env, addr, checked_oi(oi, 2), ra, ACCESS_FETCH);
}
uint64_t cpu_ldq_code_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra)
{
    return do_ld_kind(env, addr, checked_oi(oi, 3), ra, ACCESS_FETCH);
}

uint64_t cpu_pointer_wrap_notreached(TcgVcpu *, int, uint64_t, uint64_t)
{
    assert(!"an access of this guest wrapped around its address space");
    abort();
}

uint64_t cpu_pointer_wrap_uint32(TcgVcpu *, int, uint64_t page2, uint64_t)
{
    return (uint32_t)page2;
}

void tcg_ldst_helpers_init(void)
{
    tcg_atomic_helpers_init();
    tcg_victim_swap_inline = tlb_owner_swaps_unlocked();
    tcg_yavo_ld_helpers[4] = (void *)helper_ld16_mmu;
    tcg_yavo_st_helpers[4] = (void *)helper_st16_mmu;
    helper_info_ld_i128.func = (void *)helper_ld_i128;
    helper_info_st_i128.func = (void *)helper_st_i128;
    tcg_yavo_ld_helpers[0] = (void *)helper_ldub_mmu;
    tcg_yavo_ld_helpers[1] = (void *)helper_lduw_mmu;
    tcg_yavo_ld_helpers[2] = (void *)helper_ldul_mmu;
    tcg_yavo_ld_helpers[3] = (void *)helper_ldq_mmu;
    tcg_yavo_st_helpers[0] = (void *)helper_stb_mmu;
    tcg_yavo_st_helpers[1] = (void *)helper_stw_mmu;
    tcg_yavo_st_helpers[2] = (void *)helper_stl_mmu;
    tcg_yavo_st_helpers[3] = (void *)helper_stq_mmu;
}
