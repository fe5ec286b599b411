// The x86 commands of the human monitor.
#include "target/i386/x86-monitor.h"

#include <glib.h>

#include "hw/core/cpu.h"
#include "monitor/monitor.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "target/i386/cpu-control.h"
#include "target/i386/cpu.h"
#include "target/i386/apic-common.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/timer.h"
#include "yapi/yapi-events-run-state.h"
#include "yobject/yobject.h"

namespace {

constexpr uint64_t kAddrMask = 0x3fffffffff000ull;
constexpr uint64_t PG_PRESENT = 1, PG_RW = 2, PG_USER = 4, PG_PSE = 0x80;

struct Tables {
    GuestAddressSpace *as;
    bool la57;
};

uint64_t read_entry(const Tables &t, uint64_t addr, int size)
{
    uint64_t v = 0;
    address_space_read(t.as, addr, MEMTXATTRS_UNSPECIFIED, &v, size);
    return v;
}

uint64_t canonical(bool la57, uint64_t va)
{
    int top = la57 ? 56 : 47;
    return (va & (1ull << top)) ? (va | (~0ull << top)) : (va & ((1ull << (top + 1)) - 1));
}

bool long_mode(const X86CpuArchState *env) { return env->efer & (1u << 10); }

// The common start of both commands: false when there is nothing to walk.
bool walkable(GString *out, const X86CpuArchState *env)
{
    if (!env) {
        g_string_append(out, "No CPU available\n");
        return false;
    }
    if (!(env->cr[0] & (1ull << 31))) {
        g_string_append(out, "PG disabled\n");
        return false;
    }
    return true;
}

// One mapping line: the flags come from `pte`, the frame is `phys`.
void print_pte_phys(GString *out, bool la57, uint64_t va, uint64_t pte, uint64_t phys)
{
    g_string_append_printf(out, "%016llx: %016llx %c%c%c%c%c%c%c%c%c\n",
                           (unsigned long long)canonical(la57, va),
                           (unsigned long long)phys, (pte & (1ull << 63)) ? 'X' : '-',
                           (pte & 0x100) ? 'G' : '-', (pte & 0x80) ? 'P' : '-',
                           (pte & 0x40) ? 'D' : '-', (pte & 0x20) ? 'A' : '-',
                           (pte & 0x10) ? 'C' : '-', (pte & 0x8) ? 'T' : '-',
                           (pte & 0x4) ? 'U' : '-', (pte & 0x2) ? 'W' : '-');
}

void print_pte(GString *out, bool la57, uint64_t va, uint64_t pte, uint64_t mask)
{
    print_pte_phys(out, la57, va, pte, pte & mask);
}

// Leaves below a page directory (PAE and long mode), tlb form.
void tlb_pd(GString *out, const Tables &t, uint64_t pd, uint64_t start)
{
    for (uint64_t l2 = 0; l2 < 512; l2++) {
        uint64_t pde = read_entry(t, pd + l2 * 8, 8);
        if (!(pde & PG_PRESENT)) continue;
        uint64_t va2 = start | (l2 << 21);
        if (pde & PG_PSE) {
            print_pte(out, t.la57, va2, pde, 0x3ffffffe00000ull);
            continue;
        }
        uint64_t pt = pde & kAddrMask;
        for (uint64_t l1 = 0; l1 < 512; l1++) {
            uint64_t pte = read_entry(t, pt + l1 * 8, 8);
            if (pte & PG_PRESENT) print_pte(out, t.la57, va2 | (l1 << 12), pte & ~PG_PSE, kAddrMask);
        }
    }
}

void tlb_info_la48(GString *out, const Tables &t, uint64_t l5, uint64_t pml4)
{
    for (uint64_t l4 = 0; l4 < 512; l4++) {
        uint64_t pml4e = read_entry(t, pml4 + l4 * 8, 8);
        if (!(pml4e & PG_PRESENT)) continue;
        uint64_t pdpt = pml4e & kAddrMask;
        for (uint64_t l3 = 0; l3 < 512; l3++) {
            uint64_t pdpte = read_entry(t, pdpt + l3 * 8, 8);
            if (!(pdpte & PG_PRESENT)) continue;
            uint64_t va3 = (l5 << 48) | (l4 << 39) | (l3 << 30);
            if (pdpte & PG_PSE) {
                print_pte(out, t.la57, va3, pdpte, 0x3ffffc0000000ull);
                continue;
            }
            tlb_pd(out, t, pdpte & kAddrMask, va3);
        }
    }
}

// The range merger of "info mem".
struct MemPrinter {
    GString *out;
    bool la57;
    bool open = false;
    uint64_t start = 0;
    int last_prot = 0;

    void at(uint64_t end, int prot)
    {
        if (prot == last_prot) return;
        if (open) {
            g_string_append_printf(out, "%016llx-%016llx %016llx %c%c%c\n",
                                   (unsigned long long)canonical(la57, start),
                                   (unsigned long long)canonical(la57, end),
                                   (unsigned long long)(end - start), (last_prot & PG_USER) ? 'u' : '-',
                                   'r', (last_prot & PG_RW) ? 'w' : '-');
        }
        open = prot != 0;
        if (open) start = end;
        last_prot = prot;
    }
};

constexpr int kRights = PG_PRESENT | PG_RW | PG_USER;

void mem_pd(MemPrinter &m, const Tables &t, uint64_t pd, uint64_t start, int prot_above)
{
    for (uint64_t l2 = 0; l2 < 512; l2++) {
        uint64_t va2 = start | (l2 << 21);
        uint64_t pde = read_entry(t, pd + l2 * 8, 8);
        if (!(pde & PG_PRESENT)) {
            m.at(va2, 0);
            continue;
        }
        int prot2 = prot_above & (int)(pde & kRights);
        if (pde & PG_PSE) {
            m.at(va2, prot2);
            continue;
        }
        uint64_t pt = pde & kAddrMask;
        for (uint64_t l1 = 0; l1 < 512; l1++) {
            uint64_t pte = read_entry(t, pt + l1 * 8, 8);
            int prot = (pte & PG_PRESENT) ? prot2 & (int)(pte & kRights) : 0;
            m.at(va2 | (l1 << 12), prot);
        }
    }
}

void mem_la48(MemPrinter &m, const Tables &t, uint64_t l5, uint64_t pml4, int prot5)
{
    for (uint64_t l4 = 0; l4 < 512; l4++) {
        uint64_t va4 = (l5 << 48) | (l4 << 39);
        uint64_t pml4e = read_entry(t, pml4 + l4 * 8, 8);
        if (!(pml4e & PG_PRESENT)) {
            m.at(va4, 0);
            continue;
        }
        int prot4 = prot5 & (int)(pml4e & kRights);
        uint64_t pdpt = pml4e & kAddrMask;
        for (uint64_t l3 = 0; l3 < 512; l3++) {
            uint64_t va3 = va4 | (l3 << 30);
            uint64_t pdpte = read_entry(t, pdpt + l3 * 8, 8);
            if (!(pdpte & PG_PRESENT)) {
                m.at(va3, 0);
                continue;
            }
            int prot3 = prot4 & (int)(pdpte & kRights);
            if (pdpte & PG_PSE) {
                m.at(va3, prot3);
                continue;
            }
            mem_pd(m, t, pdpte & kAddrMask, va3, prot3);
        }
    }
}

}  // namespace

void x86_info_tlb_text(GString *out, const X86CpuArchState *env, GuestAddressSpace *as)
{
    if (!walkable(out, env)) return;
    Tables t {as ? as : &address_space_memory, (env->cr[4] & (1u << 12)) != 0};
    const uint64_t cr3 = env->cr[3];
    if (long_mode(env)) {
        if (t.la57) {
            for (uint64_t l5 = 0; l5 < 512; l5++) {
                uint64_t e = read_entry(t, (cr3 & kAddrMask) + l5 * 8, 8);
                if (e & PG_PRESENT) tlb_info_la48(out, t, l5, e & kAddrMask);
            }
        } else {
            tlb_info_la48(out, t, 0, cr3 & kAddrMask);
        }
    } else if (env->cr[4] & (1u << 5)) {
        for (uint64_t l3 = 0; l3 < 4; l3++) {
            uint64_t pdpte = read_entry(t, (cr3 & ~0x1full) + l3 * 8, 8);
            if (pdpte & PG_PRESENT) tlb_pd(out, t, pdpte & kAddrMask, l3 << 30);
        }
    } else {
        const uint64_t pd = cr3 & ~0xfffull & 0xffffffffull;
        for (uint64_t l2 = 0; l2 < 1024; l2++) {
            uint64_t pde = read_entry(t, pd + l2 * 4, 4);
            if (!(pde & PG_PRESENT)) continue;
            if ((pde & PG_PSE) && (env->cr[4] & (1u << 4))) {
                // The 4 MiB frame with its bits 32 to 39 from PDE bits 13 to 20.
                uint64_t phys = (pde & 0xffc00000ull) | ((pde & 0x1fe000ull) << 19);
                print_pte_phys(out, t.la57, l2 << 22, pde, phys);
                continue;
            }
            uint64_t pt = pde & ~0xfffull & 0xffffffffull;
            for (uint64_t l1 = 0; l1 < 1024; l1++) {
                uint64_t pte = read_entry(t, pt + l1 * 4, 4);
                if (pte & PG_PRESENT) {
                    print_pte(out, t.la57, (l2 << 22) | (l1 << 12), pte & ~PG_PSE, ~0xfffull & 0xffffffffull);
                }
            }
        }
    }
}

void x86_info_mem_text(GString *out, const X86CpuArchState *env, GuestAddressSpace *as)
{
    if (!walkable(out, env)) return;
    Tables t {as ? as : &address_space_memory, (env->cr[4] & (1u << 12)) != 0};
    MemPrinter m {out, t.la57};
    const uint64_t cr3 = env->cr[3];
    uint64_t end;
    if (long_mode(env)) {
        if (t.la57) {
            for (uint64_t l5 = 0; l5 < 512; l5++) {
                uint64_t e = read_entry(t, (cr3 & kAddrMask) + l5 * 8, 8);
                if (!(e & PG_PRESENT)) {
                    m.at(l5 << 48, 0);
                    continue;
                }
                mem_la48(m, t, l5, e & kAddrMask, (int)(e & kRights));
            }
            end = 1ull << 57;
        } else {
            mem_la48(m, t, 0, cr3 & kAddrMask, kRights);
            end = 1ull << 48;
        }
    } else if (env->cr[4] & (1u << 5)) {
        for (uint64_t l3 = 0; l3 < 4; l3++) {
            uint64_t pdpte = read_entry(t, (cr3 & ~0x1full) + l3 * 8, 8);
            if (!(pdpte & PG_PRESENT)) {
                m.at(l3 << 30, 0);
                continue;
            }
            // The PDPT entries carry no rights here.
            mem_pd(m, t, pdpte & kAddrMask, l3 << 30, kRights);
        }
        end = 1ull << 32;
    } else {
        const uint64_t pd = cr3 & ~0xfffull & 0xffffffffull;
        for (uint64_t l2 = 0; l2 < 1024; l2++) {
            uint64_t va2 = l2 << 22;
            uint64_t pde = read_entry(t, pd + l2 * 4, 4);
            if (!(pde & PG_PRESENT)) {
                m.at(va2, 0);
                continue;
            }
            int prot2 = (int)(pde & kRights);
            if ((pde & PG_PSE) && (env->cr[4] & (1u << 4))) {
                m.at(va2, prot2);
                continue;
            }
            uint64_t pt = pde & ~0xfffull & 0xffffffffull;
            for (uint64_t l1 = 0; l1 < 1024; l1++) {
                uint64_t pte = read_entry(t, pt + l1 * 4, 4);
                int prot = (pte & PG_PRESENT) ? prot2 & (int)(pte & kRights) : 0;
                m.at(va2 | (l1 << 12), prot);
            }
        }
        end = 1ull << 32;
    }
    m.at(end, 0);
}

namespace {

// One injection, run on the vCPU's own thread.
struct MceInjection {
    GString *msgs;
    int bank;
    uint64_t status, mcg_status, addr, misc;
    int flags;
};

void do_inject_x86_mce(CPUState *cs, uintptr_t data)
{
    const MceInjection *p = (const MceInjection *)data;
    X86Vcpu *c = X86_CPU(cs);
    X86CpuArchState *env = &c->env;
    const int b = p->bank, fl = p->flags;
    uint64_t st = p->status;
    const uint64_t mcg = p->mcg_status, a = p->addr, m = p->misc;
    GString *msgs = p->msgs;
    // The accelerator may hold newer state than the record.
    cpu_synchronize_state(cs);
    uint64_t *banks = c->mce_banks + 4 * b;
    const bool in_progress = env->mcg_status & 4;
    const bool ar = st & (1ull << 55);
    auto event = [&](MemoryFailureAction action, bool action_required, bool recursive) {
        MemoryFailureFlags mf = {action_required, recursive};
        yapi_event_send_memory_failure(MEMORY_FAILURE_RECIPIENT_GUEST, action, &mf);
    };
    if (!(fl & MCE_INJECT_UNCOND_AO) && !ar && in_progress) {
        event(MEMORY_FAILURE_ACTION_IGNORE, false, true);
        return;
    }
    if (st & (1ull << 61)) {
        if ((c->mcg_cap & (1u << 8)) && c->mcg_ctl != ~0ull) {
            g_string_append_printf(msgs, "CPU %d: Uncorrected error reporting disabled\n",
                                   cs->cpu_index);
            return;
        }
        if (banks[0] != ~0ull) {
            g_string_append_printf(msgs,
                                   "CPU %d: Uncorrected error reporting disabled for bank %d\n",
                                   cs->cpu_index, b);
            return;
        }
        if (!(env->cr[4] & (1u << 6)) || in_progress) {
            g_string_append_printf(msgs,
                                   !(env->cr[4] & (1u << 6))
                                       ? "CPU %d: MCE capability is not enabled, raising triple fault\n"
                                       : "CPU %d: Previous MCE still in progress, raising triple fault\n",
                                   cs->cpu_index);
            event(MEMORY_FAILURE_ACTION_RESET, ar, in_progress);
            yavo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
            return;
        }
        if (banks[1] & (1ull << 63)) st |= 1ull << 62;
        banks[2] = a;
        banks[3] = m;
        env->mcg_status = mcg;
        banks[1] = st;
        // Through the accelerator, which keeps its own copy of the
        // request word and must leave guest code to see it.
        cpu_interrupt(cs, CPU_INTERRUPT_MCE);
        event(MEMORY_FAILURE_ACTION_INJECT, ar, in_progress);
    } else if (!(banks[1] & (1ull << 63)) || !(banks[1] & (1ull << 61))) {
        if (banks[1] & (1ull << 63)) st |= 1ull << 62;
        banks[2] = a;
        banks[3] = m;
        banks[1] = st;
        event(MEMORY_FAILURE_ACTION_INJECT, ar, in_progress);
    } else {
        banks[1] |= 1ull << 62;
        event(MEMORY_FAILURE_ACTION_INJECT, ar, in_progress);
    }
}

}  // namespace

void x86_inject_mce_text(GString *msgs, X86Vcpu *cpu, int bank, uint64_t status,
                         uint64_t mcg_status, uint64_t addr, uint64_t misc, int flags)
{
    const unsigned bank_num = cpu->mcg_cap & 0xff;
    if (!bank_num) {
        g_string_append(msgs, "MCE injection not supported\n");
        return;
    }
    if (bank < 0 || (unsigned)bank >= bank_num) {
        g_string_append(msgs, "Invalid MCE bank number\n");
        return;
    }
    if (!(status & (1ull << 63))) {
        g_string_append(msgs, "Invalid MCE status code\n");
        return;
    }
    if ((flags & MCE_INJECT_BROADCAST) && !cpu_x86_support_mca_broadcast(cpu)) {
        g_string_append(msgs, "Guest CPU does not support MCA broadcast\n");
        return;
    }

    MceInjection first = {msgs, bank, status, mcg_status, addr, misc, flags};
    run_on_cpu(CPU(cpu), do_inject_x86_mce, (uintptr_t)&first);
    if (flags & MCE_INJECT_BROADCAST) {
        MceInjection generic = {msgs, 1, 0xA000000000000000ull, 5, 0, 0, flags};
        CPUState *other;
        CPU_FOREACH(other) {
            if (other == CPU(cpu)) continue;
            run_on_cpu(other, do_inject_x86_mce, (uintptr_t)&generic);
        }
    }
}

void cpu_x86_inject_mce(Monitor *mon, X86Vcpu *cpu, int bank, uint64_t status,
                        uint64_t mcg_status, uint64_t addr, uint64_t misc, int flags)
{
    GString *msgs = g_string_new(nullptr);
    x86_inject_mce_text(msgs, cpu, bank, status, mcg_status, addr, misc, flags);
    if (msgs->len) {
        if (mon) {
            monitor_printf(mon, "%s", msgs->str);
        } else {
            error_report("%.*s", (int)msgs->len - 1, msgs->str);
        }
    }
    g_string_free(msgs, TRUE);
}

// The monitor's current vCPU.
// Stand-in until the monitor keeps a current CPU: the first vCPU.
static X86Vcpu *monitor_cpu(void) { return first_cpu ? X86_CPU(first_cpu) : nullptr; }

static void print_text(Monitor *mon, void (*fn)(GString *, const X86CpuArchState *, GuestAddressSpace *))
{
    X86Vcpu *cpu = monitor_cpu();
    GString *out = g_string_new(nullptr);
    fn(out, cpu ? &cpu->env : nullptr, cpu ? CPU(cpu)->as : nullptr);
    monitor_printf(mon, "%s", out->str);
    g_string_free(out, TRUE);
}

void hmp_info_tlb(Monitor *mon, const YDict *) { print_text(mon, x86_info_tlb_text); }

void hmp_info_mem(Monitor *mon, const YDict *) { print_text(mon, x86_info_mem_text); }

void hmp_mce(Monitor *mon, const YDict *args)
{
    int cpu_index = ydict_get_int(args, "cpu_index");
    int bank = ydict_get_int(args, "bank");
    uint64_t status = ydict_get_int(args, "status");
    uint64_t mcg_status = ydict_get_int(args, "mcg_status");
    uint64_t addr = ydict_get_int(args, "addr");
    uint64_t misc = ydict_get_int(args, "misc");
    int flags = MCE_INJECT_UNCOND_AO;
    if (ydict_get_try_bool(args, "broadcast", false)) flags |= MCE_INJECT_BROADCAST;
    CPUState *cs;
    CPU_FOREACH(cs) {
        if (cs->cpu_index == cpu_index) {
            cpu_x86_inject_mce(mon, X86_CPU(cs), bank, status, mcg_status, addr, misc, flags);
            return;
        }
    }
}

namespace {

const char *delivery_mode_name(uint32_t lvt)
{
    static const char *const names[8] = {"Fixed", "...", "SMI", "...", "NMI", "INIT", "...", "ExtINT"};
    return names[(lvt >> 8) & 7];
}

void dump_lvt(GString *out, const char *name, uint32_t lvt, bool timer)
{
    const char *mode = "";
    if (timer) {
        uint32_t m = (lvt >> 17) & 3;
        mode = m == 1 ? "periodic" : m == 2 ? "tsc-deadline" : "one-shot";
    }
    g_string_append_printf(out, "%s\t 0x%08x %s %-5s %-6s %-7s %-12s %-6s", name, lvt,
                           (lvt & (1u << 13)) ? "active-lo" : "active-hi",
                           (lvt & (1u << 15)) ? "level" : "edge", (lvt & (1u << 16)) ? "masked" : "",
                           (lvt & (1u << 12)) ? "pending" : "", mode, delivery_mode_name(lvt));
    if (((lvt >> 8) & 7) == 4) {
        g_string_append(out, "\n");
    } else {
        g_string_append_printf(out, " (vec %u)\n", lvt & 0xff);
    }
}

void dump_vectors(GString *out, const char *name, const uint32_t *bits, const uint32_t *tmr)
{
    g_string_append_printf(out, "%s\t ", name);
    bool any = false;
    for (unsigned v = 0; v < 256; v++) {
        if (!(bits[v / 32] & (1u << (v % 32)))) continue;
        any = true;
        g_string_append_printf(out, "%u%s ", v, (tmr[v / 32] & (1u << (v % 32))) ? "(level)" : "");
    }
    g_string_append(out, any ? "\n" : "(none)\n");
}

void binary(char *buf, uint32_t v, int digits)
{
    for (int i = 0; i < digits; i++) buf[i] = (v >> (digits - 1 - i)) & 1 ? '1' : '0';
    buf[digits] = 0;
}

int highest_vector(const uint32_t *bits)
{
    for (int w = 7; w >= 0; w--) {
        if (bits[w]) return w * 32 + 31 - __builtin_clz(bits[w]);
    }
    return -1;
}

}  // namespace

void x86_local_apic_dump_text(GString *out, const LocalApic *s, unsigned cpu_index, int64_t now_ns)
{
    if (!s) {
        g_string_append(out, "local apic state not available\n");
        return;
    }
    // The LVT slots: timer, thermal, performance, LINT0, LINT1, error.
    g_string_append_printf(out, "dumping local APIC state for CPU %-2u\n\n", cpu_index);
    dump_lvt(out, "LVT0", s->lvt[3], false);
    dump_lvt(out, "LVT1", s->lvt[4], false);
    dump_lvt(out, "LVTPC", s->lvt[2], false);
    dump_lvt(out, "LVTERR", s->lvt[5], false);
    dump_lvt(out, "LVTTHMR", s->lvt[1], false);
    dump_lvt(out, "LVTT", s->lvt[0], true);

    const uint32_t field = (s->divide_conf & 3) | ((s->divide_conf >> 1) & 4);
    uint32_t current = 0;
    if (s->initial_count) {
        uint64_t ticks = now_ns > s->initial_count_load_time
                             ? (uint64_t)(now_ns - s->initial_count_load_time) >> s->count_shift
                             : 0;
        if (((s->lvt[0] >> 17) & 3) == 1) {
            current = s->initial_count - (uint32_t)(ticks % ((uint64_t)s->initial_count + 1));
        } else {
            current = ticks >= s->initial_count ? 0 : s->initial_count - (uint32_t)ticks;
        }
    }
    g_string_append_printf(out, "Timer\t DCR=0x%x (divide by %u) initial_count = %u current_count = %u\n",
                           s->divide_conf, field == 7 ? 1u : 2u << field, s->initial_count, current);
    g_string_append_printf(out, "SPIV\t 0x%08x APIC %s, focus=%s, spurious vec %u\n", s->spurious_vec,
                           (s->spurious_vec & 0x100) ? "enabled" : "disabled",
                           (s->spurious_vec & 0x200) ? "on" : "off", s->spurious_vec & 0xff);

    const uint32_t icr = s->icr[0], icr2 = s->icr[1];
    static const char *const shorthand[4] = {"no-shorthand", "self", "all-self", "all"};
    const bool logical = icr & (1u << 11);
    g_string_append_printf(out, "ICR\t 0x%08x %s %s %s %s\n", icr, logical ? "logical" : "physical",
                           (icr & (1u << 15)) ? "level" : "edge",
                           (icr & (1u << 14)) ? "assert" : "de-assert", shorthand[(icr >> 18) & 3]);
    g_string_append_printf(out, "ICR2\t 0x%08x", icr2);
    const bool x2apic = s->apicbase & MSR_IA32_APICBASE_EXTD;
    if (((icr >> 18) & 3) == 0) {
        char mask[17];
        if (!logical) {
            g_string_append_printf(out, x2apic ? " cpu %u (X2APIC ID)" : " cpu %u (APIC ID)",
                                   x2apic ? icr2 : icr2 >> 24);
        } else if (s->dest_mode == 0xf) {
            binary(mask, icr2 >> 24, 8);
            g_string_append_printf(out, " mask %s (APIC ID)", mask);
        } else if (x2apic) {
            binary(mask, icr2 & 0xffff, 16);
            g_string_append_printf(out, " cluster %u mask %s (X2APIC ID)", icr2 >> 16, mask);
        } else {
            binary(mask, (icr2 >> 24) & 0xf, 4);
            g_string_append_printf(out, " cluster %u mask %s (APIC ID)", (icr2 >> 28) & 0xf, mask);
        }
    }
    g_string_append(out, "\n");
    g_string_append_printf(out, "ESR\t 0x%08x\n", s->esr);
    dump_vectors(out, "ISR", s->isr, s->tmr);
    dump_vectors(out, "IRR", s->irr, s->tmr);

    g_string_append_printf(out, "\nAPR 0x%02x TPR 0x%02x DFR 0x%02x LDR 0x%02x", s->arb_id, s->tpr,
                           s->dest_mode, s->log_dest);
    if (s->dest_mode == 0) {
        g_string_append_printf(out, "(cluster %u: id %u)", s->log_dest >> 4, s->log_dest & 0xf);
    }
    // Processor priority: the TPR, or the class of the highest vector in service.
    int isrv = highest_vector(s->isr);
    uint32_t ppr = isrv >= 0 && (uint32_t)(isrv & 0xf0) > (uint32_t)(s->tpr & 0xf0) ? (uint32_t)(isrv & 0xf0)
                                                                                     : s->tpr;
    g_string_append_printf(out, " PPR 0x%02x\n", ppr);
}

void hmp_info_local_apic(Monitor *mon, const YDict *args)
{
    CPUState *cs = nullptr;
    if (ydict_haskey(args, "apic-id")) {
        int64_t id = ydict_get_int(args, "apic-id");
        CPUState *c;
        CPU_FOREACH(c) {
            if (X86_CPU(c)->apic_id == id) {
                cs = c;
                break;
            }
        }
    } else {
        cs = first_cpu;
    }
    if (!cs) {
        monitor_printf(mon, "No CPU available\n");
        return;
    }
    GString *out = g_string_new(nullptr);
    x86_local_apic_dump_text(out, X86_CPU(cs)->apic_state, cs->cpu_index,
                             yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL));
    monitor_printf(mon, "%s", out->str);
    g_string_free(out, TRUE);
}
