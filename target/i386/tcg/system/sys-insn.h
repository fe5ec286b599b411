// System instructions: port I/O, debug registers, control registers, MSRs,
// INVLPG, HLT, MONITOR/MWAIT, CPUID, RDTSC, RDPMC and the x87 error line.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "target/i386/cpu.h"

struct TcgVcpu;
typedef struct IrqLine IrqLine;

void helper_outb(X86CpuArchState *env, uint32_t port, uint32_t data);
void helper_outw(X86CpuArchState *env, uint32_t port, uint32_t data);
void helper_outl(X86CpuArchState *env, uint32_t port, uint32_t data);
uint32_t helper_inb(X86CpuArchState *env, uint32_t port);
uint32_t helper_inw(X86CpuArchState *env, uint32_t port);
uint32_t helper_inl(X86CpuArchState *env, uint32_t port);

uint64_t helper_get_dr(X86CpuArchState *env, int reg);
void helper_set_dr(X86CpuArchState *env, int reg, uint64_t t0);
// Stores DR7 (bit 10 forced) and re-inserts the breakpoints it changes.
void cpu_x86_update_dr7(X86CpuArchState *env, uint32_t new_dr7);
// Records matching breakpoints in DR6; true when an enabled one matched.
bool check_hw_breakpoints(X86CpuArchState *env, bool force_dr6_update);
// The runtime's debug-exception hook.
void breakpoint_handler(struct TcgVcpu *cs);
void helper_bpt_io(X86CpuArchState *env, uint32_t port, uint32_t size, uint64_t next_eip);
uint64_t helper_rep_io_block(X86CpuArchState *env, uint32_t port, uint64_t addr, uint32_t desc);

uint64_t helper_read_cr8(X86CpuArchState *env);
void helper_write_crN(X86CpuArchState *env, int reg, uint64_t t0);
// The CR4 bits the model does not allow.
uint64_t x86_sys_cr4_reserved_bits(X86CpuArchState *env);

void helper_rdmsr(X86CpuArchState *env);
void helper_wrmsr(X86CpuArchState *env);

void helper_flush_page(X86CpuArchState *env, uint64_t addr);
[[noreturn]] void helper_hlt(X86CpuArchState *env);
void helper_monitor(X86CpuArchState *env, uint64_t ptr);
[[noreturn]] void helper_mwait(X86CpuArchState *env, int next_eip_addend);

[[noreturn]] void helper_pause(X86CpuArchState *env);
void helper_clts(X86CpuArchState *env);
// The processor id of RDPID and RDTSCP (IA32_TSC_AUX).
uint64_t helper_rdpid(X86CpuArchState *env);
// RDRAND and RDSEED: CF set with a random value, clear with 0 when the
// source fails; the other arithmetic flags cleared.
uint64_t helper_rdrand(X86CpuArchState *env);
uint64_t helper_rdpkru(X86CpuArchState *env, uint32_t ecx);
void helper_wrpkru(X86CpuArchState *env, uint32_t ecx, uint64_t val);

// MPX: #BR when FAIL is set; the bound-table loads and stores of BNDLDX
// (64-bit: the lower bound, the upper bound in `mmx_temp`; 32-bit: upper
// << 32 | lower) and BNDSTX; the bound-register reset of branches.
void helper_bndck(X86CpuArchState *env, uint32_t fail);
uint64_t helper_bndldx64(X86CpuArchState *env, uint64_t base, uint64_t ptr);
uint64_t helper_bndldx32(X86CpuArchState *env, uint64_t base, uint64_t ptr);
void helper_bndstx64(X86CpuArchState *env, uint64_t base, uint64_t ptr, uint64_t lb, uint64_t ub);
void helper_bndstx32(X86CpuArchState *env, uint64_t base, uint64_t ptr, uint64_t lb, uint64_t ub);
void helper_bnd_jmp(X86CpuArchState *env);

void helper_cpuid(X86CpuArchState *env);
void helper_rdtsc(X86CpuArchState *env);
[[noreturn]] void helper_rdpmc(X86CpuArchState *env);

// The x87 error line of the machine (registered once by the PC board) and
// the IGNNE state of the first vCPU.
void x86_register_ferr_irq(IrqLine *irq);
void fpu_check_raise_ferr_irq(X86CpuArchState *env);
void cpu_set_ignne(void);
void cpu_clear_ignne(void);
