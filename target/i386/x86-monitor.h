// The x86 commands of the human monitor: "info tlb" (every present page
// mapping of the current page tables), "info mem" (virtual ranges merged
// by access rights) and "mce" (machine-check injection).
#pragma once

#include <stdint.h>

typedef struct _GString GString;
typedef struct GuestAddressSpace GuestAddressSpace;
typedef struct Monitor Monitor;
typedef struct X86CpuArchState X86CpuArchState;
typedef struct X86Vcpu X86Vcpu;
typedef struct YDict YDict;
typedef struct LocalApic LocalApic;
typedef struct CPUState CPUState;

// The local APIC state of a vCPU as "info lapic" prints it; `now_ns` is
// the virtual clock, for the timer's current count. Without an APIC:
// "local apic state not available".
void x86_local_apic_dump_text(GString *out, const LocalApic *s, unsigned cpu_index,
                              int64_t now_ns);

// The texts of "info tlb" and "info mem" for a vCPU state, page tables
// read from `as` (system memory when null).
void x86_info_tlb_text(GString *out, const X86CpuArchState *env, GuestAddressSpace *as);
void x86_info_mem_text(GString *out, const X86CpuArchState *env, GuestAddressSpace *as);

enum {
    MCE_INJECT_BROADCAST = 1,
    MCE_INJECT_UNCOND_AO = 2,
};

// Injects a machine-check event into `cpu` (and, with the broadcast flag,
// a generic one into every other vCPU); refusals and the per-vCPU messages
// are appended to `msgs`.
void x86_inject_mce_text(GString *msgs, X86Vcpu *cpu, int bank, uint64_t status,
                         uint64_t mcg_status, uint64_t addr, uint64_t misc, int flags);
// The same, printing its messages on the monitor.
void cpu_x86_inject_mce(Monitor *mon, X86Vcpu *cpu, int bank, uint64_t status,
                        uint64_t mcg_status, uint64_t addr, uint64_t misc, int flags);

// Human monitor handlers.
void hmp_info_tlb(Monitor *mon, const YDict *args);
void hmp_info_mem(Monitor *mon, const YDict *args);
void hmp_mce(Monitor *mon, const YDict *args);
void hmp_info_local_apic(Monitor *mon, const YDict *args);
