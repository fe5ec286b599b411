// Guest memory access slow path: the helpers that generated code calls when
// its inline TLB lookup misses or the page needs special handling.
#pragma once

#include <stdint.h>

#include "accel/tcg/cputlb.h"
#include "tcg/tcg-ldst.h"

// Target hooks used by the slow path.
struct TlbTargetHooks {
    // Installs the translation of ADDR for ACCESS in MMU_IDX (through
    // tlb_install_entry) or raises the guest's fault and does not return;
    // with PROBE it answers false instead of raising.
    bool (*tlb_fill)(void *env, uint64_t addr, int size, int access, int mmu_idx, bool probe,
                     uintptr_t ra);
    // Raises the guest's alignment fault; never returns.
    void (*do_unaligned_access)(void *env, uint64_t addr, int access, int mmu_idx, uintptr_t ra);
    // Optional: translates and checks alignment in one, filling FULL (the
    // physical address, attributes, protection, size, fill flags) for the
    // runtime to install; false only with PROBE, else the guest's fault.
    bool (*tlb_fill_aligned)(void *env, SoftTlbEntryFull *full, uint64_t addr, int access,
                             int mmu_idx, uint32_t memop, int size, bool probe, uintptr_t ra);
};

extern const TlbTargetHooks *tlb_target_hooks;

// The software TLB lies directly below the 16 bytes that precede the
// architectural state addressed by generated code.
static inline SoftTlb *env_tlb(void *env)
{
    return (SoftTlb *)((uint8_t *)env - 16 - sizeof(SoftTlb));
}

// Installs the helpers into the code generator's slow-path tables.
void tcg_ldst_helpers_init(void);

uint64_t helper_ldub_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
uint64_t helper_lduw_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
uint64_t helper_ldul_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
uint64_t helper_ldq_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
void helper_stb_mmu(void *env, uint64_t addr, uint32_t val, uint32_t oi, uintptr_t ra);
void helper_stw_mmu(void *env, uint64_t addr, uint32_t val, uint32_t oi, uintptr_t ra);
void helper_stl_mmu(void *env, uint64_t addr, uint32_t val, uint32_t oi, uintptr_t ra);
void helper_stq_mmu(void *env, uint64_t addr, uint64_t val, uint32_t oi, uintptr_t ra);
unsigned __int128 helper_ld16_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
void helper_st16_mmu(void *env, uint64_t addr, unsigned __int128 val, uint32_t oi, uintptr_t ra);
unsigned __int128 helper_ld_i128(void *env, uint64_t addr, uint32_t oi);

// The same slow path for the target's run-time helpers (RA: the return
// address into generated code, 0 from outside it). The size field of OI
// must be the function's size.
uint8_t cpu_ldb_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
uint16_t cpu_ldw_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
uint32_t cpu_ldl_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
uint64_t cpu_ldq_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
unsigned __int128 cpu_ld16_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
void cpu_stb_mmu(void *env, uint64_t addr, uint8_t val, uint32_t oi, uintptr_t ra);
void cpu_stw_mmu(void *env, uint64_t addr, uint16_t val, uint32_t oi, uintptr_t ra);
void cpu_stl_mmu(void *env, uint64_t addr, uint32_t val, uint32_t oi, uintptr_t ra);
void cpu_stq_mmu(void *env, uint64_t addr, uint64_t val, uint32_t oi, uintptr_t ra);
void cpu_st16_mmu(void *env, uint64_t addr, unsigned __int128 val, uint32_t oi, uintptr_t ra);
// Instruction fetches (access kind 2): the code comparator, and fills for
// execution, so a page the guest may read but not execute faults here.
uint8_t cpu_ldb_code_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
uint16_t cpu_ldw_code_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
uint32_t cpu_ldl_code_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
uint64_t cpu_ldq_code_mmu(void *env, uint64_t addr, uint32_t oi, uintptr_t ra);
void helper_st_i128(void *env, uint64_t addr, unsigned __int128 val, uint32_t oi);

// Atomic read-modify-write for blocks run while other vCPUs run.
void tcg_atomic_helpers_init(void);
uint64_t helper_atomic_cmpxchg(void *env, uint64_t addr, uint64_t cmp, uint64_t nv, uint32_t oi);
// The same operations for run-time helpers: OP is an AtomicOp, RA the host
// return address in generated code (0 outside).
uint64_t cpu_atomic_op_mmu(int op, void *env, uint64_t addr, uint64_t val, uint32_t oi,
                           uintptr_t ra);

// 16-byte operations (the size and byte order come from OI): the host's
// 16-byte compare-exchange where it has one; otherwise, and for accesses
// not aligned to 16 bytes, the instruction runs alone in the exclusive
// section. Exchange, and, or: a compare-exchange loop.
unsigned __int128 helper_atomic_cmpxchgo(void *env, uint64_t addr, unsigned __int128 cmp,
                                         unsigned __int128 nv, uint32_t oi);
unsigned __int128 helper_atomic_xchgo(void *env, uint64_t addr, unsigned __int128 val, uint32_t oi);
unsigned __int128 helper_atomic_fetch_ando(void *env, uint64_t addr, unsigned __int128 val,
                                           uint32_t oi);
unsigned __int128 helper_atomic_fetch_oro(void *env, uint64_t addr, unsigned __int128 val,
                                          uint32_t oi);
unsigned __int128 cpu_atomic_cmpxchgo_mmu(void *env, uint64_t addr, unsigned __int128 cmp,
                                          unsigned __int128 nv, uint32_t oi, uintptr_t ra);
// OP is ATOMIC_XCHG, ATOMIC_FETCH_AND or ATOMIC_FETCH_OR.
unsigned __int128 cpu_atomic_op16_mmu(int op, void *env, uint64_t addr, unsigned __int128 val,
                                      uint32_t oi, uintptr_t ra);
// Whether the host has the 16-byte compare-exchange (probed once).
bool host_has_cmpxchg16(void);
// For tests: behave as a host without it.
void atomic_test_disable_cmpxchg16(bool disable);
