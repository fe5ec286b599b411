// vCPU watchpoint lists.
#include "system/watchpoint.h"

#include <errno.h>
#include <glib.h>

#include "hw/core/cpu.h"
#include "util/error.h"

// Keeps each vCPU's watchpoints in a singly linked list of heap nodes whose head sits in the
// CPUState. Insertion links a node, then asks the translator through these hooks to flush what it
// cached for the range. Removal by range or by mask ends in removal by reference, which unlinks,
// flushes and frees. No lock is taken here.
WatchpointTlbHooks watchpoint_tlb_hooks;

namespace {

constexpr uint64_t kPageSize = 4096;

// Gives the address of the head, so the first node can be relinked like the others.
VcpuWatchpoint **list_head(CPUState *cpu)
{
    return reinterpret_cast<VcpuWatchpoint **>(&cpu->watchpoints);
}

void flush_page(CPUState *cpu, uint64_t addr)
{
    if (watchpoint_tlb_hooks.flush_page) {
        watchpoint_tlb_hooks.flush_page(cpu, addr);
    }
}

}  // namespace

VcpuWatchpoint *cpu_watchpoints(CPUState *cpu)
{
    return *list_head(cpu);
}

int cpu_watchpoint_insert(CPUState *cpu, uint64_t addr, uint64_t len, int flags, VcpuWatchpoint **watchpoint)
{
    // A watchpoint must cover a byte and must not wrap past the top.
    if (len == 0 || (addr + len - 1) < addr) {
        error_report("tried to set invalid watchpoint at %llx, len=%llu", (unsigned long long)addr,
                     (unsigned long long)len);
        return -EINVAL;
    }
    auto *wp = g_new0(VcpuWatchpoint, 1);
    wp->vaddr = addr;
    wp->len = len;
    wp->flags = flags;

    VcpuWatchpoint **head = list_head(cpu);
    // Debugger entries go to the front; the rest are appended in insertion order.
    if (flags & BP_GDB) {
        wp->next = *head;
        *head = wp;
    } else {
        VcpuWatchpoint **pp = head;
        while (*pp) {
            pp = &(*pp)->next;
        }
        *pp = wp;
    }

    // Bytes from addr to the end of its page: 0x2fff gives 1, so a length of 2 needs the full
    // flush, while 0x3000 gives 4096.
    uint64_t in_page = -(addr | ~(kPageSize - 1));
    if (len <= in_page) {
        flush_page(cpu, addr);
    } else if (watchpoint_tlb_hooks.flush) {
        watchpoint_tlb_hooks.flush(cpu);
    }
    if (watchpoint) {
        *watchpoint = wp;
    }
    return 0;
}

void cpu_watchpoint_remove_by_ref(CPUState *cpu, VcpuWatchpoint *watchpoint)
{
    for (VcpuWatchpoint **pp = list_head(cpu); *pp; pp = &(*pp)->next) {
        if (*pp == watchpoint) {
            *pp = watchpoint->next;
            break;
        }
    }
    flush_page(cpu, watchpoint->vaddr);
    g_free(watchpoint);
}

int cpu_watchpoint_remove(CPUState *cpu, uint64_t addr, uint64_t len, int flags)
{
    for (VcpuWatchpoint *wp = *list_head(cpu); wp; wp = wp->next) {
        // Stored hit bits are masked out, so an entry that has been hit still matches the flags it
        // was inserted with.
        if (addr == wp->vaddr && len == wp->len && flags == (wp->flags & ~BP_WATCHPOINT_HIT)) {
            cpu_watchpoint_remove_by_ref(cpu, wp);
            return 0;
        }
    }
    return -ENOENT;
}

void cpu_watchpoint_remove_all(CPUState *cpu, int mask)
{
    VcpuWatchpoint *wp = *list_head(cpu);
    while (wp) {
        // Read before the removal, which frees wp.
        VcpuWatchpoint *next = wp->next;
        if (wp->flags & mask) {
            cpu_watchpoint_remove_by_ref(cpu, wp);
        }
        wp = next;
    }
}
