// Page installation through the memory API: the physical page is looked up
// in the vCPU's address space and classified as RAM, read-only RAM, ROM
// device or device memory, and its fast and full TLB entries are written.
// Included headers of the memory API define the same page geometry.
#include "system/memory.h"
#include "system/physmem.h"
#include "system/ramblock.h"
#include "util/rcu.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/watchpoint.h"
#include "util/module.h"

GuestAddressSpace *tcg_vcpu_address_space(TcgVcpu *cpu, uint64_t attrs)
{
    if (cpu->ops && cpu->ops->address_space) {
        if (GuestAddressSpace *as = cpu->ops->address_space(cpu, attrs)) {
            return as;
        }
    }
    return cpu->as ? cpu->as : &address_space_memory;
}

namespace {

// Builds and installs the entry of FULL, which holds the target's fields
// and is completed in place.
__attribute__((always_inline)) inline void tlb_set_page_in_place(TcgVcpu *cpu, int mmu_idx,
                                                         uint64_t vaddr, SoftTlbEntryFull &full)
{
    unsigned size_log2 = full.page_size_log2;
    int prot = full.page_prot;
    uint64_t page = vaddr & TARGET_PAGE_MASK;
    uint64_t ppage = full.phys_base & TARGET_PAGE_MASK;
    GuestAddressSpace *as = tcg_vcpu_address_space(cpu, full.mem_attrs);
    SoftTlb *tlb = env_tlb(cpu->env);
    uint32_t rearms = __atomic_load_n(&tlb->c.rearms, __ATOMIC_ACQUIRE);

    rcu_read_lock();
    // Slow flags the target asks for on every kind of access.
    uint32_t read_flags = full.fill_flags & TLBF_SLOW_MASK;
    if (size_log2 < TARGET_PAGE_BITS) {
        read_flags |= TLBF_INVALID;
    }
    uint32_t write_flags;
    uint64_t host_base;
    uint64_t t;
    bool fast_ram_write = false;
    MemoryRegion *mr;
    bool readonly;
    bool ram;
    bool romd = false;
    // The page after a page of the same RAM section needs no lookup.
    TlbRamPage rp;
    if (address_space_tlb_ram_page(as, ppage, &rp)) {
        mr = rp.mr;
        readonly = rp.readonly;
        host_base = rp.host;
        t = rp.ram_addr;
        ram = true;
    } else {
        hwaddr xlat = 0;
        hwaddr len = TARGET_PAGE_SIZE;
        // A page shared by several sections gets a region that dispatches
        // each access by its offset in the page.
        MemoryRegionSlice slice = address_space_translate_for_tlb(as, ppage, &xlat, &len,
                                                                  MemAccessAttrs{full.mem_attrs});
        mr = slice.mr;
        readonly = slice.readonly;
        assert(len >= TARGET_PAGE_SIZE && "the translation covers a guest page");
        romd = memory_region_is_romd(mr);
        ram = !romd && memory_region_is_ram(mr);
        if (romd) {
            host_base = (uint64_t)(uintptr_t)memory_region_get_ram_ptr(mr) + xlat;
            t = xlat;
        } else if (ram) {
            host_base = (uint64_t)(uintptr_t)memory_region_get_ram_ptr(mr) + xlat;
            t = memory_region_get_ram_addr(mr) + xlat;
        } else {
            host_base = 0;
            t = xlat;
        }
    }
    if (romd) {
        write_flags = read_flags | TLBF_MMIO;
    } else if (ram) {
        assert((t & ~TARGET_PAGE_MASK) == 0 && "RAM address is page aligned");
        write_flags = read_flags;
        if (prot & TLB_PROT_WRITE) {
            // A ROM, or RAM behind a read-only alias or container.
            if (readonly) {
                write_flags |= TLBF_DISCARD_WRITE;
            } else if (tb_page_has_blocks(t) ||
                       physical_memory_page_includes_clean(t, DIRTY_CLIENTS_NOCODE)) {
                // The page holds translated code, or a dirty-log client
                // (display, migration) took its bit: writes go through the
                // slow path, which invalidates the code and records the
                // write.
                write_flags |= TLBF_NOT_DIRTY;
            } else {
                fast_ram_write = true;
            }
        }
    } else {
        read_flags |= TLBF_MMIO;
        write_flags = read_flags;
    }
    rcu_read_unlock();

    // The target's fields (and its own bytes) are kept as given.
    full.slice = mr;
    full.phys_base = ppage;
    full.iotlb_delta = t - page;

    SoftTlbEntry e;
    auto cmp = [&](bool allowed, uint32_t flags, int kind) -> uint64_t {
        if (!allowed) {
            full.slow_bits[kind] = 0;
            return ~0ull;
        }
        full.slow_bits[kind] = flags & TLBF_SLOW_MASK;
        uint64_t c = page | (flags & TLBF_COMPARE_MASK);
        if (flags & TLBF_SLOW_MASK) {
            c |= TLBF_FORCE_SLOW;
        }
        return c;
    };
    if (prot & TLB_PROT_WRITE_INV) {
        write_flags |= TLBF_INVALID;
    }
    uint32_t watch = cpu_watchpoint_address_matches(cpu, page, TARGET_PAGE_SIZE);
    if (watch & BP_MEM_WRITE) {
        write_flags |= TLBF_WATCHPOINT;
    }
    e.cmp_code = cmp(prot & TLB_PROT_EXEC, read_flags, ACCESS_FETCH);
    e.cmp_read = cmp(prot & TLB_PROT_READ,
                     read_flags | ((watch & BP_MEM_READ) ? TLBF_WATCHPOINT : 0u), ACCESS_LOAD);
    e.cmp_write = cmp(prot & TLB_PROT_WRITE, write_flags, ACCESS_STORE);
    // A load that the instruction writes back checks the write comparator
    // inline and then reads: a page whose reads need the slow path (a read
    // watchpoint, or no read access) takes it for writes too.
    if ((e.cmp_read & ~TARGET_PAGE_MASK) && !(e.cmp_write & ~TARGET_PAGE_MASK)) {
        e.cmp_write |= TLBF_FORCE_SLOW;
    }
    e.host_addend = host_base - page;
    tlb_install_entry(tlb, mmu_idx, vaddr, &e, &full);
    // A client that took the page's bit, or another vCPU that linked the
    // page's first block, between the check above and the installation
    // re-armed the TLB before the entry was there: look again and re-arm it
    // here. Both announce themselves through tlb_reset_dirty, which counts
    // itself (under the lock that the installation took since): with the
    // count unchanged, none did.
    if (fast_ram_write && !(write_flags & TLBF_INVALID) &&
        __atomic_load_n(&tlb->c.rearms, __ATOMIC_ACQUIRE) != rearms &&
        (tb_page_has_blocks(t) ||
         physical_memory_range_includes_clean(t, TARGET_PAGE_SIZE, DIRTY_CLIENTS_NOCODE))) {
        tlb_reset_dirty(tlb, (uintptr_t)host_base, TARGET_PAGE_SIZE);
    }
}

}  // namespace

void tlb_set_page_full(TcgVcpu *cpu, int mmu_idx, uint64_t vaddr, const SoftTlbEntryFull *in)
{
    SoftTlbEntryFull full = *in;
    tlb_set_page_in_place(cpu, mmu_idx, vaddr, full);
}

void tlb_set_page_full_owned(TcgVcpu *cpu, int mmu_idx, uint64_t vaddr, SoftTlbEntryFull *full)
{
    tlb_set_page_in_place(cpu, mmu_idx, vaddr, *full);
}

void tlb_set_page_with_attrs(TcgVcpu *cpu, uint64_t vaddr, uint64_t paddr, uint64_t attrs,
                             int prot, int mmu_idx, uint64_t size)
{
    assert(size != 0 && (size & (size - 1)) == 0 && "mapping size is a power of two");
    SoftTlbEntryFull full = {};
    full.phys_base = paddr;
    full.mem_attrs = attrs;
    full.page_prot = (uint8_t)prot;
    full.page_size_log2 = (uint8_t)__builtin_ctzll(size);
    tlb_set_page_in_place(cpu, mmu_idx, vaddr, full);
}

bool tlb_fill_align(TcgVcpu *cpu, uint64_t addr, int access, int mmu_idx, uint32_t memop,
                    int size, bool probe, uintptr_t ra)
{
    assert(tlb_target_hooks);
    if (tlb_target_hooks->tlb_fill_aligned) {
        SoftTlbEntryFull full = {};
        if (tlb_target_hooks->tlb_fill_aligned(cpu->env, &full, addr, access, mmu_idx, memop, size,
                                               probe, ra)) {
            tlb_set_page_full_owned(cpu, mmu_idx, addr, &full);
            return true;
        }
    } else {
        // Alignment is checked before paging, unless the operation asks
        // for it only where the page requires it.
        unsigned a_bits = memop_alignment_bits((GuestMemOp)memop);
        if (!(memop & GMO_TLB_ALIGN) && (addr & ((1ull << a_bits) - 1))) {
            assert(tlb_target_hooks->do_unaligned_access);
            tlb_target_hooks->do_unaligned_access(cpu->env, addr, access, mmu_idx, ra);
            abort();  // the hook does not return
        }
        assert(tlb_target_hooks->tlb_fill);
        if (tlb_target_hooks->tlb_fill(cpu->env, addr, size, access, mmu_idx, probe, ra)) {
            return true;
        }
    }
    // Without PROBE the hook had to raise the guest's fault.
    assert(probe && "a faulting fill does not return failure");
    return false;
}

void tlb_set_page(TcgVcpu *cpu, uint64_t vaddr, uint64_t paddr, int prot, int mmu_idx,
                  uint64_t size)
{
    tlb_set_page_with_attrs(cpu, vaddr, paddr, MEMATTR_UNSPECIFIED, prot, mmu_idx, size);
}

namespace {

// The probe result of one access; not-dirty pages are reported, not handled.
int probe_access_internal(TcgVcpu *cpu, uint64_t addr, int size, int access, int mmu_idx,
                          bool nonfault, void **phost, const SoftTlbEntryFull **pfull,
                          uintptr_t ra)
{
    SoftTlb *tlb = env_tlb(cpu->env);
    uint64_t page = addr & TARGET_PAGE_MASK;
    SoftTlbFast *f = tlb_fast(tlb, mmu_idx);
    uint64_t idx = tlb_index(f, addr);
    uint64_t mask = TLBF_INVALID | TLBF_NOT_DIRTY;
    uint64_t c = tlb_entry_cmp(&f->entries[idx], access);
    if ((c & (TARGET_PAGE_MASK | TLBF_INVALID)) != page) {
        if (!victim_tlb_hit(tlb, mmu_idx, idx, access, page)) {
            if (!tlb_fill_align(cpu, addr, access, mmu_idx, 0, size, nonfault, ra)) {
                *phost = nullptr;
                *pfull = nullptr;
                return TLBF_INVALID;
            }
            mask &= ~(uint64_t)TLBF_INVALID;
        }
        f = tlb_fast(tlb, mmu_idx);
        idx = tlb_index(f, addr);
        c = tlb_entry_cmp(&f->entries[idx], access);
    }
    const SoftTlbEntryFull *full = &tlb->d[mmu_idx].full[idx];
    *pfull = full;
    int flags = (int)((c & mask) | full->slow_bits[access]);
    if (flags & ~(TLBF_WATCHPOINT | TLBF_CHECK_ALIGNED | TLBF_NOT_DIRTY)) {
        *phost = nullptr;
        return TLBF_MMIO;
    }
    *phost = (void *)(uintptr_t)(addr + f->entries[idx].host_addend);
    return flags;
}

// A write through a host pointer that the caller makes after this: the
// code is dropped first and the page recorded for the dirty-log clients.
void notdirty_write(const SoftTlbEntryFull *full, uint64_t addr, int size)
{
    uint64_t ram = addr + full->iotlb_delta;
    tb_invalidate_phys_range(ram, ram + size - 1);
    tlb_record_ram_write(ram, size);
}

}  // namespace

void tlb_record_ram_write(uint64_t ram_addr, int size)
{
    physical_memory_set_dirty_range(ram_addr, size ? size : 1, DIRTY_CLIENTS_NOCODE);
}

int probe_access_flags(TcgVcpu *cpu, uint64_t addr, int size, int access, int mmu_idx,
                       bool nonfault, void **phost, uintptr_t ra)
{
    const SoftTlbEntryFull *full;
    return probe_access_full(cpu, addr, size, access, mmu_idx, nonfault, phost, &full, ra);
}

int probe_access_full(TcgVcpu *cpu, uint64_t addr, int size, int access, int mmu_idx,
                      bool nonfault, void **phost, const SoftTlbEntryFull **pfull, uintptr_t ra)
{
    assert(-(addr | TARGET_PAGE_MASK) >= (uint64_t)size && "the probe stays on one page");
    int flags = probe_access_internal(cpu, addr, size, access, mmu_idx, nonfault, phost, pfull, ra);
    if (flags & TLBF_NOT_DIRTY) {
        notdirty_write(*pfull, addr, size ? size : 1);
        flags &= ~TLBF_NOT_DIRTY;
    }
    return flags;
}

int probe_access_full_mmu(TcgVcpu *cpu, uint64_t addr, int size, int access, int mmu_idx,
                          void **phost, const SoftTlbEntryFull **pfull)
{
    void *host;
    const SoftTlbEntryFull *full;
    return probe_access_full(cpu, addr, size, access, mmu_idx, true, phost ? phost : &host,
                             pfull ? pfull : &full, 0);
}

void *probe_access(TcgVcpu *cpu, uint64_t addr, int size, int access, int mmu_idx, uintptr_t ra)
{
    assert(-(addr | TARGET_PAGE_MASK) >= (uint64_t)size && "the probe stays on one page");
    void *host;
    const SoftTlbEntryFull *full;
    int flags = probe_access_internal(cpu, addr, size, access, mmu_idx, false, &host, &full, ra);
    if (size == 0) {
        return nullptr;
    }
    if (flags & TLBF_WATCHPOINT) {
        cpu_check_watchpoint(cpu, addr, size, full->mem_attrs,
                             access == ACCESS_STORE ? BP_MEM_WRITE : BP_MEM_READ, ra);
    }
    if (flags & TLBF_NOT_DIRTY) {
        notdirty_write(full, addr, size);
    }
    return host;
}

void *tlb_vaddr_to_host(TcgVcpu *cpu, uint64_t addr, int access, int mmu_idx)
{
    void *host;
    const SoftTlbEntryFull *full;
    int flags = probe_access_internal(cpu, addr, 0, access, mmu_idx, true, &host, &full, 0);
    return flags ? nullptr : host;
}

namespace {

struct HostRange {
    uintptr_t start, length;
};

int rearm_not_dirty(TcgVcpu *cpu, void *opaque)
{
    const HostRange *r = (const HostRange *)opaque;
    tlb_reset_dirty(env_tlb(cpu->env), r->start, r->length);
    return 0;
}

}  // namespace

static void tlb_reset_dirty_range_all(ram_addr_t start, ram_addr_t length);

void tlb_protect_code(uint64_t ram_addr)
{
    uint64_t page = ram_addr & TARGET_PAGE_MASK;
    uint64_t taken =
        physical_memory_test_and_clear_dirty(page, TARGET_PAGE_SIZE, DIRTY_MEMORY_CODE, nullptr);
    // Write entries installed before now take the not-dirty path too. A bit
    // taken has had the clear re-arm every vCPU's entries of the page
    // already (physical_memory_dirty_bits_cleared, through the hook below):
    // a second walk of every TLB would find nothing left to change.
    if (taken && memory_tcg_allowed && memory_tlb_reset_dirty_hook == tlb_reset_dirty_range_all) {
        return;
    }
    HostRange r = {(uintptr_t)yavo_map_ram_ptr(nullptr, page), TARGET_PAGE_SIZE};
    tcg_vcpu_foreach(rearm_not_dirty, &r);
}

// Dirty bits of RAM were cleared (migration, display or code tracking took
// them): write entries of those pages must take the not-dirty path again,
// or writes through them would go unrecorded.
static void tlb_reset_dirty_range_all(ram_addr_t start, ram_addr_t length)
{
    ram_addr_t first = start & TARGET_PAGE_MASK;
    ram_addr_t end = (start + length + TARGET_PAGE_SIZE - 1) & TARGET_PAGE_MASK;
    // A cleared range lies in one RAM block, whose host memory is contiguous.
    HostRange r = {(uintptr_t)yavo_map_ram_ptr(nullptr, first), (uintptr_t)(end - first)};
    tcg_vcpu_foreach(rearm_not_dirty, &r);
}

static void tlb_install_dirty_hook(void)
{
    memory_tlb_reset_dirty_hook = tlb_reset_dirty_range_all;
}

type_init(tlb_install_dirty_hook)

void tlb_unprotect_code(uint64_t ram_addr)
{
    physical_memory_set_dirty_flag(ram_addr & TARGET_PAGE_MASK, DIRTY_MEMORY_CODE);
}
