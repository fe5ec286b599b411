// Watchpoints: guest virtual ranges whose reads or writes stop the vCPU,
// before the access or right after its instruction.
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct TcgVcpu;

#define BP_MEM_READ 0x01
#define BP_MEM_WRITE 0x02
#define BP_STOP_BEFORE_ACCESS 0x04
#define BP_GDB 0x10
#define BP_CPU 0x20
#define BP_WATCHPOINT_HIT_READ 0x40
#define BP_WATCHPOINT_HIT_WRITE 0x80
#define BP_WATCHPOINT_HIT (BP_WATCHPOINT_HIT_READ | BP_WATCHPOINT_HIT_WRITE)

struct VcpuWatchpoint {
    uint64_t address;
    uint64_t length;
    uint64_t hit_address;
    uint64_t hit_attrs;
    uint32_t flags;
    VcpuWatchpoint *next;
};

// The vCPU's list stands in for the generic vCPU's until that carries one.
// Inserting or removing drops the vCPU's TLB entries for the range.
// Inserting gives 0 and the watchpoint in *OUT (when OUT is given), or
// -EINVAL for an empty range or one that wraps past the top of the address
// space.
int cpu_watchpoint_insert(TcgVcpu *cpu, uint64_t addr, uint64_t len, uint32_t flags, VcpuWatchpoint **out);
void cpu_watchpoint_remove_by_ref(TcgVcpu *cpu, VcpuWatchpoint *wp);
void cpu_watchpoint_remove_all(TcgVcpu *cpu, uint32_t mask);

uint32_t cpu_watchpoint_address_matches(TcgVcpu *cpu, uint64_t addr, uint64_t len);
void cpu_check_watchpoint(TcgVcpu *cpu, uint64_t addr, uint64_t len, uint64_t attrs, int flags,
                          uintptr_t ra);
// Invalidates the code of the instruction at RA and restores its state.
void tb_check_watchpoint(TcgVcpu *cpu, uintptr_t ra);

// The debugger's breakpoints and watchpoints on every realised vCPU. TYPE:
// 0 software and 1 hardware breakpoint, 2 write, 3 read and 4 access
// watchpoint. Returns 0, -ENOSYS for other types, or -ENOENT when removing
// what is not there. Translated code is dropped so that no chained block
// runs past a new breakpoint.
int tcg_insert_gdbstub_breakpoint(int type, uint64_t addr, uint64_t len);
int tcg_remove_gdbstub_breakpoint(int type, uint64_t addr, uint64_t len);
void tcg_remove_all_gdbstub_breakpoints(TcgVcpu *cpu);
