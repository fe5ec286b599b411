/*
 * Applies writes of the control registers and EFER to a vCPU and recomputes the hidden flags in
 * `hflags` that depend on them. The CR4 path ends in the AVX and MPX sync functions, which read
 * CR4 and XCR0 from the stored state and so must run after a change has been written back. Changes
 * that make cached translations stale go through the flush hook. The A20 switch, the INIT reset
 * and the machine-check broadcast test work on the same architectural state.
 */
#include "target/i386/cpu-control.h"
#include "target/i386/apic-common.h"

#include <glib.h>
#include <string.h>

#include "target/i386/cpu-features.h"
#include "target/i386/cpu-model.h"
#include "target/i386/x86-cpu.h"
#include "util/log.h"

void (*x86_cpu_tlb_flush_hook)(X86Vcpu *cpu);

namespace {

enum : uint64_t {
    CR0_PE = 1u << 0,
    CR0_MP = 1u << 1,
    CR0_ET = 1u << 4,
    CR0_WP = 1u << 16,
    CR0_PG = 1u << 31,
    CR4_PSE = 1u << 4,
    CR4_PAE = 1u << 5,
    CR4_PGE = 1u << 7,
    CR4_OSFXSR = 1u << 9,
    CR4_UMIP = 1u << 11,
    CR4_LA57 = 1u << 12,
    CR4_OSXSAVE = 1u << 18,
    CR4_SMEP = 1u << 20,
    CR4_SMAP = 1u << 21,
    CR4_PKE = 1u << 22,
    CR4_CET = 1u << 23,
    CR4_PKS = 1u << 24,
    CR4_LAM_SUP = 1u << 28,
    EFER_LME = 1u << 8,
    EFER_LMA = 1u << 10,
    EFER_SVME = 1u << 12,
};

void tlb_flush(X86Vcpu *cpu)
{
    if (x86_cpu_tlb_flush_hook) x86_cpu_tlb_flush_hook(cpu);
}

// An unknown name gives false before `w` and `m` are read, since the lookup leaves them unset
// then. A name that covers several bits needs all of them.
bool has(const X86Vcpu *cpu, const char *name)
{
    int w;
    uint64_t m;
    return x86_feature_lookup(name, &w, &m) && (cpu->env.features[w] & m) == m;
}

}  // namespace

void cpu_x86_update_cr0(X86Vcpu *cpu, uint32_t new_cr0)
{
    X86CpuArchState *env = &cpu->env;
    yavo_log_mask(CPU_LOG_MMU, "CR0 update: CR0=0x%08x\n", new_cr0);
    uint64_t old = env->cr[0];
    // PG, WP and PE decide how addresses translate and which writes are permitted, so a flip of
    // one of them drops cached translations. Other CR0 writes, such as a toggle of TS, do not
    // flush.
    if ((new_cr0 ^ old) & (CR0_PG | CR0_WP | CR0_PE)) tlb_flush(cpu);
    // Turning paging off leaves long mode: LMA and its hidden copies go, and the instruction
    // pointer is cut to 32 bits.
    if ((old & CR0_PG) && !(new_cr0 & CR0_PG) && (env->efer & EFER_LMA)) {
        env->efer &= ~(uint64_t)EFER_LMA;
        env->hflags &= ~(HF_LMA_MASK | HF_CS64_MASK);
        env->eip &= 0xffffffffu;
    }
    if (!(old & CR0_PG) && (new_cr0 & CR0_PG) && (env->efer & EFER_LME)) {
        // Long mode cannot be entered without PAE: the write is ignored.
        if (!(env->cr[4] & CR4_PAE)) return;
        env->efer |= EFER_LMA;
        env->hflags |= HF_LMA_MASK;
    }
    env->cr[0] = new_cr0 | CR0_ET;
    env->hflags = (env->hflags & ~HF_PE_MASK) | ((new_cr0 & CR0_PE) ? HF_PE_MASK : 0);
    // Real mode adds segment bases to addresses, so ADDSEG is set while PE is off. Setting PE
    // leaves the flag as it was.
    if (!(new_cr0 & CR0_PE)) env->hflags |= HF_ADDSEG_MASK;
    // MP, EM and TS are CR0 bits 1 to 3 and land in hflags bits 9 to 11. TS alone: 0x8 >> 1 = 4,
    // and 4 << 9 = 0x800.
    env->hflags = (env->hflags & ~(HF_MP_MASK | HF_EM_MASK | HF_TS_MASK)) |
                  ((new_cr0 >> 1 & 7u) << 9);
}

void cpu_x86_update_cr3(X86Vcpu *cpu, uint64_t new_cr3)
{
    X86CpuArchState *env = &cpu->env;
    env->cr[3] = new_cr3;
    // With paging off CR3 takes no part in translation, so storing it is enough; enabling paging
    // later flushes in the CR0 path.
    if (env->cr[0] & CR0_PG) {
        yavo_log_mask(CPU_LOG_MMU, "CR3 update: CR3=%016llx\n", (unsigned long long)new_cr3);
        tlb_flush(cpu);
    }
}

void cpu_x86_update_cr4(X86Vcpu *cpu, uint32_t new_cr4)
{
    X86CpuArchState *env = &cpu->env;
    if ((new_cr4 ^ env->cr[4]) & (CR4_PSE | CR4_PAE | CR4_PGE | CR4_LA57 | CR4_SMEP | CR4_SMAP))
        tlb_flush(cpu);
    uint32_t hflags = env->hflags & ~(HF_OSFXSR_MASK | HF_SMAP_MASK | HF_UMIP_MASK);
    if (!has(cpu, "sse")) new_cr4 &= ~CR4_OSFXSR;
    if (!has(cpu, "smap")) new_cr4 &= ~CR4_SMAP;
    if (!has(cpu, "umip")) new_cr4 &= ~CR4_UMIP;
    if (!has(cpu, "pku")) new_cr4 &= ~CR4_PKE;
    if (!has(cpu, "pks")) new_cr4 &= ~CR4_PKS;
    if (!has(cpu, "lam")) new_cr4 &= ~CR4_LAM_SUP;
    // One CR4 bit serves both shadow stacks and indirect branch tracking, so it is dropped only
    // when the model has neither.
    if (!has(cpu, "cet-ss") && !has(cpu, "cet-ibt")) new_cr4 &= ~CR4_CET;
    if (new_cr4 & CR4_OSFXSR) hflags |= HF_OSFXSR_MASK;
    if (new_cr4 & CR4_SMAP) hflags |= HF_SMAP_MASK;
    if (new_cr4 & CR4_UMIP) hflags |= HF_UMIP_MASK;
    // Stored before the sync calls below, which edit `env->hflags` themselves; a later store of
    // this local copy would undo their result.
    env->hflags = hflags;
    env->cr[4] = new_cr4;
    cpu_sync_bndcs_hflags(cpu);
    cpu_sync_avx_hflag(cpu);
}

// Takes LMA from the value as given, whereas the CR0 path derives it from LME and paging. No
// translations are flushed here.
void cpu_load_efer(X86Vcpu *cpu, uint64_t value)
{
    X86CpuArchState *env = &cpu->env;
    env->efer = value;
    env->hflags &= ~(HF_LMA_MASK | HF_SVME_MASK);
    if (value & EFER_LMA) env->hflags |= HF_LMA_MASK;
    if (value & EFER_SVME) env->hflags |= HF_SVME_MASK;
}

void cpu_sync_avx_hflag(X86Vcpu *cpu)
{
    X86CpuArchState *env = &cpu->env;
    // Both SSE (bit 1) and AVX (bit 2) state must be enabled: XCR0=7 passes, XCR0=3 gives 3 & 6 =
    // 2 and fails.
    if ((env->cr[4] & CR4_OSXSAVE) && (env->xcr0 & 6) == 6) env->hflags |= HF_AVX_EN_MASK;
    else env->hflags &= ~HF_AVX_EN_MASK;
}

void cpu_sync_bndcs_hflags(X86Vcpu *cpu)
{
    X86CpuArchState *env = &cpu->env;
    // User code is governed by BNDCFGU and the other levels by the MSR, so the result depends on
    // the CPL held in `hflags`.
    uint64_t bndcsr = (env->hflags & HF_CPL_MASK) == 3 ? env->bndcfgu : env->msr_bndcfgs;
    if ((env->cr[4] & CR4_OSXSAVE) && (env->xcr0 & 0x10) && (bndcsr & 1)) env->hflags |= HF_MPX_EN_MASK;
    else env->hflags &= ~HF_MPX_EN_MASK;
    if (bndcsr & 2) env->hflags2 |= HF2_MPX_PR_MASK;
    else env->hflags2 &= ~HF2_MPX_PR_MASK;
}

void x86_cpu_set_a20(X86Vcpu *cpu, bool enable)
{
    X86CpuArchState *env = &cpu->env;
    // Bit 20 of the mask is the current state, so a repeated request returns without a flush.
    bool enabled = (env->a20_mask >> 20) & 1;
    if (enabled == enable) return;
    yavo_log_mask(CPU_LOG_MMU, "A20 update: a20=%d\n", enable);
    // Translated code was specialised on the old mask: leave it.
    __atomic_fetch_or(&CPU(cpu)->interrupt_request, 0x4u, __ATOMIC_SEQ_CST);
    tlb_flush(cpu);
    env->a20_mask = enable ? ~0ull : 0xFFEFFFFFull;
}

bool cpu_x86_support_mca_broadcast(const X86Vcpu *cpu)
{
    const X86CpuArchState *env = &cpu->env;
    char vendor[13];
    const uint32_t words[3] = {env->vendor1, env->vendor2, env->vendor3};
    x86_cpu_vendor_get(words, vendor);
    if (!strcmp(vendor, "AuthenticAMD")) return false;
    uint32_t family = (env->version >> 8) & 0xf;
    uint32_t model = x86_cpu_version_get_model(env->version);
    // Family 6 needs model 14 or above: model 13 gives false, while family 15 gives true for every
    // model.
    return (family == 6 && model >= 14) || family > 6;
}

void do_cpu_init(X86Vcpu *cpu)
{
    CPUState *cs = CPU(cpu);
    X86CpuArchState *env = &cpu->env;
    X86CpuArchState *saved = (X86CpuArchState *)g_memdup2(env, sizeof(*env));
    uint32_t sipi = __atomic_load_n(&cs->interrupt_request, __ATOMIC_SEQ_CST) & 0x800u;
    cpu_reset(cs);
    __atomic_store_n(&cs->interrupt_request, sipi, __ATOMIC_SEQ_CST);
    // INIT keeps the x87, vector and opmask registers with their soft-float
    // environments, and the system MSRs: the record from fp_top through
    // virt_ssbd.
    size_t from = offsetof(X86CpuArchState, fp_top);
    // The range goes by position in the struct: a field moved between these two survives INIT, and
    // one moved out is reset.
    size_t to = offsetof(X86CpuArchState, virt_ssbd) + sizeof(env->virt_ssbd);
    memcpy((char *)env + from, (char *)saved + from, to - from);
    g_free(saved);
    apic_init_reset(cpu->apic_state);
}
