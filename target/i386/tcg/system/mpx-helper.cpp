// MPX: the bound check, the bound-table lookups of BNDLDX and BNDSTX, and
// the reset of the bound registers on branches.
#include "target/i386/cpu.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/tcg/system/sys-insn.h"
#include "target/i386/tcg/system/sys-mem.h"

using namespace sysmem;

namespace {

// Table accesses use the current data MMU index.
int data_index(X86CpuArchState *env)
{
    return sys_mmu_index_pl(env, env->hflags & HF_CPL_MASK);
}

// Ring 3 uses the user configuration register and every other privilege level the MSR, so the same
// address can resolve through different directories depending on CPL.
uint64_t bound_config(X86CpuArchState *env)
{
    return (env->hflags & HF_CPL_MASK) == 3 ? env->bndcs_regs.cfgu : env->msr_bndcfgs;
}

// The status must be stored before the raise, which does not return. It is 1 for a failed check,
// or the directory entry's address with 2 in its low bits, which are free because entries are at
// least 4-byte aligned.
[[noreturn]] void bound_fault(X86CpuArchState *env, uint64_t status, uintptr_t ra)
{
    env->bndcs_regs.sts = status;
    raise_exception_ra(env, EXCP05_BOUND, ra);
}

uint64_t ldq(X86CpuArchState *env, uint64_t addr, uintptr_t ra)
{
    return helper_ldq_mmu(env, addr, make_memop_idx(GMO_64, data_index(env)), ra);
}

// The bound-table entry of ADDR. The directory base is the configuration
// register with its low 12 bits (enable, preserve, reserved) cleared.
uint64_t lookup_bte64(X86CpuArchState *env, uint64_t addr, uintptr_t ra)
{
    // Address bits 20-47 pick an 8-byte directory entry and bits 3-19 a 32-byte table entry:
    // 0x100008 reads the directory at offset 8, then gives table offset 32.
    uint64_t bde = (bound_config(env) & ~0xfffull) + ((addr >> 20) & 0xfffffff) * 8;
    uint64_t e = ldq(env, bde, ra);
    if (!(e & 1)) {
        bound_fault(env, bde | 2, ra);
    }
    return (e & ~7ull) + ((addr >> 3) & 0x1ffff) * 32;
}

uint32_t lookup_bte32(X86CpuArchState *env, uint32_t addr, uintptr_t ra)
{
    // Here bits 12-31 pick a 4-byte directory entry and bits 2-11 a 16-byte table entry: 0x5008
    // gives directory offset 20 and table offset 32.
    uint32_t bde = ((uint32_t)bound_config(env) & 0xfffff000u) + (addr >> 12) * 4;
    uint32_t e = ld_idx(env, bde, GMO_32, data_index(env), ra);
    if (!(e & 1)) {
        bound_fault(env, bde | 2, ra);
    }
    return (e & ~3u) + ((addr >> 2) & 0x3ff) * 16;
}

}  // namespace

void helper_bndck(X86CpuArchState *env, uint32_t fail)
{
    if (fail) {
        bound_fault(env, 1, SYS_GETPC());
    }
}

uint64_t helper_bndldx64(X86CpuArchState *env, uint64_t base, uint64_t ptr)
{
    uintptr_t ra = SYS_GETPC();
    uint64_t bte = lookup_bte64(env, base, ra);
    uint64_t lb = ldq(env, bte, ra);
    uint64_t ub = ldq(env, bte + 8, ra);
    uint64_t pt = ldq(env, bte + 16, ra);
    // The entry holds bounds for one pointer value only; on a mismatch both become 0, the same
    // state a register reset leaves.
    if (pt != ptr) {
        lb = ub = 0;
    }
    // The upper bound travels in mmx_temp, so the caller must pick it up before anything else
    // writes that field.
    env->mmx_temp = ub;
    return lb;
}

uint64_t helper_bndldx32(X86CpuArchState *env, uint64_t base, uint64_t ptr)
{
    uintptr_t ra = SYS_GETPC();
    uint32_t bte = lookup_bte32(env, (uint32_t)base, ra);
    int idx = data_index(env);
    uint32_t lb = ld_idx(env, bte, GMO_32, idx, ra);
    uint32_t ub = ld_idx(env, bte + 4, GMO_32, idx, ra);
    uint32_t pt = ld_idx(env, bte + 8, GMO_32, idx, ra);
    if (pt != (uint32_t)ptr) {
        lb = ub = 0;
    }
    // Both 32-bit bounds fit the return value, upper one in the high half, so mmx_temp stays
    // untouched.
    return (uint64_t)ub << 32 | lb;
}

void helper_bndstx64(X86CpuArchState *env, uint64_t base, uint64_t ptr, uint64_t lb, uint64_t ub)
{
    uintptr_t ra = SYS_GETPC();
    uint64_t bte = lookup_bte64(env, base, ra);
    int idx = data_index(env);
    st_idx(env, bte, lb, GMO_64, idx, ra);
    st_idx(env, bte + 8, ub, GMO_64, idx, ra);
    // The pointer goes where helper_bndldx64 compares it; the entry's last 8 bytes are not
    // written.
    st_idx(env, bte + 16, ptr, GMO_64, idx, ra);
}

void helper_bndstx32(X86CpuArchState *env, uint64_t base, uint64_t ptr, uint64_t lb, uint64_t ub)
{
    uintptr_t ra = SYS_GETPC();
    uint32_t bte = lookup_bte32(env, (uint32_t)base, ra);
    int idx = data_index(env);
    st_idx(env, bte, lb, GMO_32, idx, ra);
    st_idx(env, bte + 4, ub, GMO_32, idx, ra);
    st_idx(env, bte + 8, ptr, GMO_32, idx, ra);
}

void helper_bnd_jmp(X86CpuArchState *env)
{
    // With the preserve flag set, a branch keeps the bounds; otherwise all are zeroed and the
    // in-use flag is dropped with them.
    if (!(env->hflags2 & HF2_MPX_PR_MASK)) {
        for (auto &b : env->bnd_regs) {
            b = X86BoundRegister{};
        }
        env->hflags &= ~(uint32_t)HF_MPX_IU_MASK;
    }
}
