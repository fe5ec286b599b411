/*
 * Gives the system helpers their access to guest-physical memory, flags, MMU indexes and the
 * objects that own a CPU state. Most paths start at x86_sys_link_hook, which maps the state to its
 * vCPU records; physical accesses then take the address space and attributes from there. The flag
 * functions work on a lazy record split over cc_op, cc_src, direction_step and eflags, which have
 * to be read and written together. The function pointers start with defaults defined here and can
 * be replaced at run time.
 */
#include "target/i386/tcg/system/sys-env.h"

#include <assert.h>

// The memory API's headers define the same page geometry as the runtime's.
#include "system/memory.h"
#include "system/physmem.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb-fill.h"
#include "target/i386/cpu-features.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/x86-cpu.h"

namespace {

// Answers just for the vCPU current on this thread. For another state both links stay null, and
// callers either fall back to defaults or assert.
X86SysLink default_link(X86CpuArchState *env)
{
    TcgVcpu *tcg = tcg_current_vcpu();
    X86SysLink link = {nullptr, nullptr};
    if (tcg && tcg->env == env) {
        link.tcg = tcg;
        link.cpu = (X86Vcpu *)tcg->opaque;
    }
    return link;
}

// A cc_op of 0 means cc_src already holds the flags in their EFLAGS positions, the form
// sys_load_eflags() stores.
uint32_t cc_compute_eflags_form(X86CpuArchState *env)
{
    return env->cc_op == 0 ? (uint32_t)env->cc_src & CC_MASK_ALL : 0;
}

}  // namespace

X86SysLink (*x86_sys_link_hook)(X86CpuArchState *env) = default_link;
uint32_t (*x86_sys_cc_compute_all)(X86CpuArchState *env) = cc_compute_eflags_form;

TcgVcpu *x86_sys_tcg(X86CpuArchState *env)
{
    TcgVcpu *tcg = x86_sys_link_hook(env).tcg;
    assert(tcg && "the state belongs to a translating vCPU");
    return tcg;
}

uint32_t x86_sys_phys_bits(X86CpuArchState *env)
{
    X86Vcpu *cpu = x86_sys_link_hook(env).cpu;
    // A missing vCPU object and a width of 0 both give 40 bits.
    return cpu && cpu->phys_bits ? cpu->phys_bits : 40;
}

uint32_t sys_compute_eflags(X86CpuArchState *env)
{
    // direction_step is 1 or -1. As an unsigned value -1 has every bit set, so the mask yields DF,
    // while 1 yields 0.
    return (uint32_t)env->eflags | x86_sys_cc_compute_all(env) |
           ((uint32_t)env->direction_step & DF_MASK);
}

// MASK governs just the stored part. For VAL 0x246 and MASK 0x200, cc_src becomes 0x44 and eflags
// gains 0x200, plus bit 1, which always reads as one.
void sys_load_eflags(X86CpuArchState *env, uint32_t val, uint32_t mask)
{
    env->cc_op = 0;
    env->cc_src = val & CC_MASK_ALL;
    env->direction_step = (val & DF_MASK) ? -1 : 1;
    env->eflags = (env->eflags & ~(uint64_t)mask) | (val & mask) | 0x2;
}

int sys_mmu_index_pl(X86CpuArchState *env, unsigned pl)
{
    int mmu_index_32 = (env->hflags & HF_CS64_MASK) ? 0 : 1;
    // Level 3 gets the user index. A supervisor level gets the SMAP-checked index just when SMAP
    // is on and AC is clear, since AC suspends the check.
    int mmu_index_base = pl == 3                                             ? MMU_USER64_IDX
                         : !(env->hflags & HF_SMAP_MASK)                     ? MMU_KNOSMAP64_IDX
                         : (pl < 3 && (env->eflags & AC_MASK)) ? MMU_KNOSMAP64_IDX
                                                                             : MMU_KSMAP64_IDX;
    return mmu_index_base + mmu_index_32;
}

int sys_mmu_index_kernel(X86CpuArchState *env)
{
    // Tests long mode rather than a 64-bit code segment as sys_mmu_index_pl() does, because
    // descriptor table bases stay 64-bit while compatibility-mode code runs.
    int low = (env->hflags & HF_LMA_MASK) ? 0 : 1;
    if (!(env->hflags & HF_SMAP_MASK)) {
        return MMU_KNOSMAP64_IDX + low;
    }
    unsigned cpl = env->hflags & HF_CPL_MASK;
    // AC lifts the SMAP check just below level 3. User code can set AC itself, so it must not
    // weaken the implicit accesses made on its behalf.
    return ((cpl < 3 && (env->eflags & AC_MASK)) ? MMU_KNOSMAP64_IDX : MMU_KSMAP64_IDX) + low;
}

namespace {

MemAccessAttrs phys_attrs(X86CpuArchState *env)
{
    return MemAccessAttrs{(env->hflags & HF_SMM_MASK) ? MEMATTR_SECURE : 0ull};
}

// In SMM the SMM view, as for the vCPU's own accesses.
GuestAddressSpace *phys_space(X86CpuArchState *env)
{
    TcgVcpu *tcg = x86_sys_link_hook(env).tcg;
    // A state without a runtime record reads and writes plain system memory.
    return tcg ? tcg_vcpu_address_space(tcg, phys_attrs(env).bits) : &address_space_memory;
}

}  // namespace

uint32_t sys_ldub_phys(X86CpuArchState *env, uint64_t addr)
{
    // The null last argument discards the access result, here and in the other accessors, so a
    // caller cannot tell a failed access from a successful one.
    return address_space_ldub(phys_space(env), addr, phys_attrs(env), nullptr);
}

void sys_stb_phys(X86CpuArchState *env, uint64_t addr, uint32_t val)
{
    address_space_stb(phys_space(env), addr, val, phys_attrs(env), nullptr);
}

uint32_t sys_lduw_phys(X86CpuArchState *env, uint64_t addr)
{
    return address_space_lduw_le(phys_space(env), addr, phys_attrs(env), nullptr);
}

void sys_stw_phys(X86CpuArchState *env, uint64_t addr, uint32_t val)
{
    address_space_stw_le(phys_space(env), addr, val, phys_attrs(env), nullptr);
}

uint32_t sys_ldl_phys(X86CpuArchState *env, uint64_t addr)
{
    return address_space_ldl_le(phys_space(env), addr, phys_attrs(env), nullptr);
}

bool x86_monitor_line_changed(X86CpuArchState *env)
{
    // Eight quadwords cover the 64-byte line. Contents are compared, so a store that leaves the
    // same bytes does not count as a change.
    for (int i = 0; i < 8; i++) {
        if (sys_ldq_phys(env, env->monitor_line + 8 * (uint64_t)i) != env->monitor_bytes[i]) {
            return true;
        }
    }
    return false;
}

void x86_mwait_sleep(X86CpuArchState *env, bool sleeping)
{
    env->mwait_sleeping = sleeping;
    if (!sleeping) {
        // Waking disarms the line, so the next sleep on it needs a new MONITOR.
        env->monitor_armed = 0;
    }
}

uint64_t sys_ldq_phys(X86CpuArchState *env, uint64_t addr)
{
    return address_space_ldq_le(phys_space(env), addr, phys_attrs(env), nullptr);
}

void sys_stl_phys(X86CpuArchState *env, uint64_t addr, uint32_t val)
{
    address_space_stl_le(phys_space(env), addr, val, phys_attrs(env), nullptr);
}

void sys_stq_phys(X86CpuArchState *env, uint64_t addr, uint64_t val)
{
    address_space_stq_le(phys_space(env), addr, val, phys_attrs(env), nullptr);
}

X86Vcpu *x86_sys_cpu(X86CpuArchState *env)
{
    X86Vcpu *cpu = x86_sys_link_hook(env).cpu;
    assert(cpu && &cpu->env == env && "the state belongs to an x86 vCPU");
    return cpu;
}

// Static storage starts zeroed, so every operation is null until a machine installs its own.
X86SysMachineOps x86_sys_machine_ops;

uint64_t x86_sys_feature(X86CpuArchState *env, uint32_t eax, uint32_t ecx, int reg)
{
    for (int w = 0; w < FEATURE_WORDS; w++) {
        const FeatureWordInfo *f = feature_word_info(w);
        // The sub-leaf is compared just for words that need one, so for other leaves any ECX
        // matches. The first matching word wins.
        if (f->kind == FEAT_CPUID && f->cpuid.eax == eax && f->cpuid.reg == reg &&
            (!f->cpuid.needs_ecx || f->cpuid.ecx == ecx)) {
            return env->features[w];
        }
    }
    return 0;
}

namespace {

// Goes through x86_sys_cpu(), so a state without a vCPU object fails its assertion instead of
// reporting no request.
int model_pending_interrupt(X86CpuArchState *env, int request)
{
    return x86_cpu_pending_interrupt(CPU(x86_sys_cpu(env)), request);
}

}  // namespace

int (*x86_sys_pending_interrupt)(X86CpuArchState *env, int request) = model_pending_interrupt;
