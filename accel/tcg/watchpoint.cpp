// Watchpoints: matching accesses against the vCPU's watched ranges, and
// stopping before the access or after its instruction.
#include "accel/tcg/watchpoint.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tb-maint.h"
#include "tcg/tcg-internal.h"
#include "util/bql.h"
#include "util/error.h"

namespace {

// Keeps each vCPU's linked list of watched ranges, tests guest accesses against it, and serves the
// debugger's requests on top of it. Inserting and removing drop the TLB entries of the range.
// cpu_check_watchpoint looks for the first entry that matches an access, records it in
// hit_watchpoint and leaves the execution loop, either with a debug exception at once or to run
// the instruction again alone; in that second run the set hit_watchpoint makes the same function
// request the stop instead. Ranges are compared by their last byte, so one that ends at the top of
// the address space does not overflow.
bool overlaps(const VcpuWatchpoint *wp, uint64_t addr, uint64_t len)
{
    uint64_t wp_last = wp->address + wp->length - 1;
    uint64_t last = addr + len - 1;
    return !(addr > wp_last || wp->address > last);
}

// Drops the vCPU's TLB entries that may hold pages of the range: the one
// page when the range stays in it, else the whole TLB (a range may cover
// the whole address space).
void flush_range(TcgVcpu *cpu, uint64_t addr, uint64_t len)
{
    // Bytes from addr to the end of its page. With 4 KiB pages an address ending in 0xffc leaves
    // 4, so a length of 4 flushes one page and a length of 8 flushes everything.
    uint64_t in_page = TARGET_PAGE_SIZE - (addr & ~TARGET_PAGE_MASK);
    if (len <= in_page) {
        tlb_flush_page(env_tlb(cpu->env), cpu->jump_cache, addr & TARGET_PAGE_MASK);
    } else {
        tlb_flush(env_tlb(cpu->env), cpu->jump_cache);
    }
}

}  // namespace

int cpu_watchpoint_insert(TcgVcpu *cpu, uint64_t addr, uint64_t len, uint32_t flags, VcpuWatchpoint **out)
{
    // A watchpoint covers at least one byte and does not wrap past the top.
    if (len == 0 || addr + len - 1 < addr) {
        error_report("tried to set invalid watchpoint at %llx, len=%llu", (unsigned long long)addr,
                     (unsigned long long)len);
        return -EINVAL;
    }
    // Zeroed memory leaves the hit fields empty; the list owns the entry until
    // cpu_watchpoint_remove_by_ref frees it.
    VcpuWatchpoint *wp = (VcpuWatchpoint *)calloc(1, sizeof(*wp));
    wp->address = addr;
    wp->length = len;
    wp->flags = flags;
    // Debugger watchpoints go first, the guest's after.
    VcpuWatchpoint **pp = &cpu->watchpoints;
    if (!(flags & BP_GDB)) {
        while (*pp) {
            pp = &(*pp)->next;
        }
    }
    // pp is the list head or the last null link, so the same two steps serve both ends.
    wp->next = *pp;
    *pp = wp;
    flush_range(cpu, addr, len);
    if (out) {
        *out = wp;
    }
    return 0;
}

// Finds the entry by identity, not by range, and does nothing when wp is not in this vCPU's list.
// Walking the links themselves lets the head be unlinked like any other entry.
void cpu_watchpoint_remove_by_ref(TcgVcpu *cpu, VcpuWatchpoint *wp)
{
    for (VcpuWatchpoint **pp = &cpu->watchpoints; *pp; pp = &(*pp)->next) {
        if (*pp == wp) {
            *pp = wp->next;
            flush_range(cpu, wp->address, wp->length);
            // A pointer left here would dangle, and cpu_check_watchpoint would take the next
            // access for the second run of a hit.
            if (cpu->hit_watchpoint == wp) {
                cpu->hit_watchpoint = nullptr;
            }
            free(wp);
            return;
        }
    }
}

void cpu_watchpoint_remove_all(TcgVcpu *cpu, uint32_t mask)
{
    VcpuWatchpoint *wp = cpu->watchpoints;
    while (wp) {
        // Read first, because the removal frees wp.
        VcpuWatchpoint *next = wp->next;
        if (wp->flags & mask) {
            cpu_watchpoint_remove_by_ref(cpu, wp);
        }
        wp = next;
    }
}

// Collects the flags of all entries that touch the range, whatever kind of access they watch; 0
// means that none does.
uint32_t cpu_watchpoint_address_matches(TcgVcpu *cpu, uint64_t addr, uint64_t len)
{
    uint32_t ret = 0;
    for (VcpuWatchpoint *wp = cpu->watchpoints; wp; wp = wp->next) {
        if (overlaps(wp, addr, len)) {
            ret |= wp->flags;
        }
    }
    return ret;
}

void cpu_check_watchpoint(TcgVcpu *cpu, uint64_t addr, uint64_t len, uint64_t attrs, int flags,
                          uintptr_t ra)
{
    assert((flags & ~(BP_MEM_READ | BP_MEM_WRITE)) == 0 &&
           "(flags & ~(0x01 | 0x02)) == 0");
    if (cpu->hit_watchpoint) {
        // The instruction that hit runs again alone: let the access happen
        // and stop after it.
        bool locked = bql_locked();
        // The caller may or may not hold the lock, so it is released below only if it was taken
        // here.
        if (!locked) {
            bql_lock();
        }
        tcg_handle_interrupt(cpu, CPU_INTERRUPT_DEBUG);
        if (!locked) {
            bql_unlock();
        }
        return;
    }
    if (cpu->ops && cpu->ops->watchpoint_address_fixup) {
        addr = cpu->ops->watchpoint_address_fixup(cpu, addr, len);
    }
    VcpuWatchpoint *fired = nullptr;
    for (VcpuWatchpoint *wp = cpu->watchpoints; wp; wp = wp->next) {
        // The kinds of access both sides share: a write (0x02) against a read-write watchpoint
        // (0x03) gives 0x02.
        uint32_t hit = wp->flags & (uint32_t)flags;
        if (!hit || !overlaps(wp, addr, len)) {
            // Clears what an earlier hit left behind.
            wp->flags &= ~(uint32_t)BP_WATCHPOINT_HIT;
            continue;
        }
        // Moves the access bits to the hit bits: 0x01 becomes 0x40 and 0x02 becomes 0x80.
        wp->flags |= hit << 6;
        // The first byte common to both ranges: an 8-byte access at 0x1000 to a watchpoint at
        // 0x1004 records 0x1004.
        wp->hit_address = addr > wp->address ? addr : wp->address;
        wp->hit_attrs = attrs;
        // The filter runs after the hit fields are filled in, so it can read them from wp.
        if ((wp->flags & BP_CPU) && cpu->ops && cpu->ops->watchpoint_filter &&
            !cpu->ops->watchpoint_filter(cpu, wp)) {
            // The guest's own watchpoint does not apply to this access.
            wp->flags &= ~(uint32_t)BP_WATCHPOINT_HIT;
            continue;
        }
        fired = wp;
        break;
    }
    if (!fired) {
        return;
    }
    // Set before leaving, since neither exit below returns here.
    cpu->hit_watchpoint = fired;
    tb_check_watchpoint(cpu, ra);
    if (fired->flags & BP_STOP_BEFORE_ACCESS) {
        cpu->exception_index = EXCP_DEBUG;
        cpu_loop_exit(cpu);
    }
    // The next block holds one instruction, the one that hit; its access comes back here and takes
    // the branch at the top.
    cpu->next_block_cflags = curr_cflags(cpu) | CF_NO_IRQ_CHECK | 1;
    cpu_loop_exit_noexc(cpu);
}

void tb_check_watchpoint(TcgVcpu *cpu, uintptr_t ra)
{
    TranslatedBlock *tb = ra ? tcg_tb_lookup(ra) : nullptr;
    if (tb) {
        // The restore needs the block, so it comes before the invalidation.
        cpu_restore_state_from_tb(cpu, tb, ra);
        tb_phys_invalidate(tb, TB_PAGE_NONE);
        return;
    }
    // The access came from a helper that saved the guest state itself.
    TbCpuState key;
    cpu->ops->get_tb_cpu_state(cpu, &key);
    uint64_t phys = get_page_addr_code_hostp(cpu, key.pc, nullptr);
    if (phys != TB_PAGE_NONE) {
        // Both ends are the same address, so only code that covers the instruction's first byte is
        // dropped.
        tb_invalidate_phys_range(phys, phys);
    }
}

namespace {

struct GdbRequest {
    int type;
    uint64_t addr;
    uint64_t len;
    bool insert;
};

// Indexed by request type minus 2.
const uint32_t kWatchFlags[3] = {BP_GDB | BP_MEM_WRITE, BP_GDB | BP_MEM_READ,
                                 BP_GDB | BP_MEM_READ | BP_MEM_WRITE};

int gdb_request_on(TcgVcpu *cpu, void *opaque)
{
    GdbRequest *r = (GdbRequest *)opaque;
    if (r->type <= 1) {
        int ret = 0;
        if (r->insert) {
            vcpu_breakpoint_list_insert(&cpu->breakpoints, r->addr, BP_BREAKPOINT_GDB, nullptr);
        } else {
            ret = vcpu_breakpoint_list_remove(&cpu->breakpoints, r->addr, BP_BREAKPOINT_GDB);
        }
        // Follows every change to the breakpoint list, here and in
        // tcg_remove_all_gdbstub_breakpoints.
        tcg_jmp_probe_refresh(cpu);
        return ret;
    }
    uint32_t flags = kWatchFlags[r->type - 2];
    if (r->insert) {
        return cpu_watchpoint_insert(cpu, r->addr, r->len, flags, nullptr);
    }
    // Address, length and kind must all match. The hit bits are masked out because a write
    // watchpoint that fired holds 0x92 rather than 0x12.
    for (VcpuWatchpoint *wp = cpu->watchpoints; wp; wp = wp->next) {
        if (wp->address == r->addr && wp->length == r->len &&
            (wp->flags & ~(uint32_t)BP_WATCHPOINT_HIT) == flags) {
            cpu_watchpoint_remove_by_ref(cpu, wp);
            return 0;
        }
    }
    return -ENOENT;
}

int gdb_request(GdbRequest *r)
{
    // This check also keeps the index into kWatchFlags within its three entries.
    if (r->type < 0 || r->type > 4) {
        return -ENOSYS;
    }
    int ret = tcg_vcpu_foreach(gdb_request_on, r);
    if (r->type <= 1) {
        // Chained blocks would run past the breakpoint: translate again.
        start_exclusive(nullptr);
        tb_flush__exclusive_or_serial();
        end_exclusive(nullptr);
    }
    return ret;
}

}  // namespace

int tcg_insert_gdbstub_breakpoint(int type, uint64_t addr, uint64_t len)
{
    GdbRequest r = {type, addr, len, true};
    return gdb_request(&r);
}

int tcg_remove_gdbstub_breakpoint(int type, uint64_t addr, uint64_t len)
{
    GdbRequest r = {type, addr, len, false};
    return gdb_request(&r);
}

// Works on the one vCPU given, unlike the two functions above, and leaves the guest's own
// watchpoints in place.
void tcg_remove_all_gdbstub_breakpoints(TcgVcpu *cpu)
{
    vcpu_breakpoint_list_remove_all(&cpu->breakpoints, BP_BREAKPOINT_GDB);
    tcg_jmp_probe_refresh(cpu);
    cpu_watchpoint_remove_all(cpu, BP_GDB);
    start_exclusive(nullptr);
    tb_flush__exclusive_or_serial();
    end_exclusive(nullptr);
}
