// Guest memory from the system helpers: loads and stores with an explicit
// MMU index, and stack pushes and pops under the stack-pointer mask
// (private to this directory).
#pragma once

#include <stdint.h>

#include "accel/tcg/ldst.h"
#include "target/i386/tcg/system/sys-env.h"

// The host return address of the calling helper, for faults at its
// guest instruction.
#define SYS_GETPC() ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))

namespace sysmem {

// Guest memory through the software TLB with an explicit MMU index.
inline uint32_t ld_idx(X86CpuArchState *env, uint64_t addr, unsigned size_log2, int mmu_idx,
                uintptr_t ra)
{
    uint32_t oi = make_memop_idx(size_log2, mmu_idx);
    switch (size_log2) {
    case GMO_8:
        return (uint32_t)helper_ldub_mmu(env, addr, oi, ra);
    case GMO_16:
        return (uint32_t)helper_lduw_mmu(env, addr, oi, ra);
    default:
        return (uint32_t)helper_ldul_mmu(env, addr, oi, ra);
    }
}

inline void st_idx(X86CpuArchState *env, uint64_t addr, uint64_t val, unsigned size_log2, int mmu_idx,
            uintptr_t ra)
{
    uint32_t oi = make_memop_idx(size_log2, mmu_idx);
    switch (size_log2) {
    case GMO_8:
        helper_stb_mmu(env, addr, (uint32_t)val, oi, ra);
        break;
    case GMO_16:
        helper_stw_mmu(env, addr, (uint32_t)val, oi, ra);
        break;
    case GMO_32:
        helper_stl_mmu(env, addr, (uint32_t)val, oi, ra);
        break;
    default:
        helper_stq_mmu(env, addr, val, oi, ra);
        break;
    }
}

inline uint32_t lduw_kernel(X86CpuArchState *env, uint64_t addr, uintptr_t ra)
{
    return ld_idx(env, addr, GMO_16, sys_mmu_index_kernel(env), ra);
}

inline uint32_t ldl_kernel(X86CpuArchState *env, uint64_t addr, uintptr_t ra)
{
    return ld_idx(env, addr, GMO_32, sys_mmu_index_kernel(env), ra);
}

inline uint64_t ldq_kernel(X86CpuArchState *env, uint64_t addr, uintptr_t ra)
{
    return helper_ldq_mmu(env, addr, make_memop_idx(GMO_64, sys_mmu_index_kernel(env)), ra);
}

// Pushes on a stack described by base, mask and a moving stack pointer.
struct StackAccess {
    X86CpuArchState *env;
    uint64_t ss_base;
    uint64_t sp;
    uint32_t sp_mask;
    int mmu_index;
    uintptr_t ra;
};

inline void pushw(StackAccess *sa, uint16_t val)
{
    sa->sp -= 2;
    st_idx(sa->env, sa->ss_base + (sa->sp & sa->sp_mask), val, GMO_16, sa->mmu_index, sa->ra);
}

inline void pushl(StackAccess *sa, uint32_t val)
{
    sa->sp -= 4;
    st_idx(sa->env, sa->ss_base + (sa->sp & sa->sp_mask), val, GMO_32, sa->mmu_index, sa->ra);
}

inline void pushq(StackAccess *sa, uint64_t val)
{
    sa->sp -= 8;
    st_idx(sa->env, sa->sp, val, GMO_64, sa->mmu_index, sa->ra);
}

// Writes the stack pointer back under the mask rule.
inline void set_esp(X86CpuArchState *env, uint64_t val, uint32_t sp_mask)
{
    if (sp_mask == 0xffff) {
        env->regs[R_ESP] = (env->regs[R_ESP] & ~0xffffull) | (val & 0xffff);
    } else if (sp_mask == 0xffffffffu) {
        env->regs[R_ESP] = (uint32_t)val;
    } else {
        env->regs[R_ESP] = val;
    }
}

inline uint32_t popw(StackAccess *sa)
{
    uint32_t v = ld_idx(sa->env, sa->ss_base + (sa->sp & sa->sp_mask), GMO_16, sa->mmu_index, sa->ra);
    sa->sp += 2;
    return v;
}

inline uint32_t popl(StackAccess *sa)
{
    uint32_t v = ld_idx(sa->env, sa->ss_base + (sa->sp & sa->sp_mask), GMO_32, sa->mmu_index, sa->ra);
    sa->sp += 4;
    return v;
}

inline uint64_t popq(StackAccess *sa)
{
    uint64_t v = helper_ldq_mmu(sa->env, sa->sp, make_memop_idx(GMO_64, sa->mmu_index), sa->ra);
    sa->sp += 8;
    return v;
}

}  // namespace sysmem
