// SVM: the intercept checks made by the other helpers, the exit request and
// the bookkeeping of events delivered inside a guest.
#include <assert.h>
#include <inttypes.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "target/i386/cpu-control.h"
#include "target/i386/cpu-features.h"
#include "target/i386/tcg/system/sys-bits.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/tcg/system/sys-insn.h"
#include "target/i386/tcg/system/sys-mem.h"
#include "target/i386/x86-cpu.h"
#include "util/log.h"

using namespace sysbits;

namespace {

// VMCB control-area offsets.
constexpr uint64_t VMCB_MSRPM_BASE = 0x048;
constexpr uint64_t VMCB_EXIT_CODE = 0x070;
constexpr uint64_t VMCB_EXIT_INFO_1 = 0x078;
constexpr uint64_t VMCB_EXIT_INFO_2 = 0x080;
constexpr uint64_t VMCB_EVENT_INJ = 0x0a8;
constexpr uint64_t VMCB_EVENT_INJ_ERR = 0x0ac;

constexpr uint32_t SVM_EXIT_MSR = 0x7c;
constexpr uint32_t SVM_EVTINJ_VALID = 0x80000000u;
constexpr uint32_t SVM_EVTINJ_VALID_ERR = 0x800;
// The event type sits in bits 8 to 10, so helper_vmrun shifts it down by 8 and switches on 3 for
// an exception and 4 for a software interrupt.
constexpr uint32_t SVM_EVTINJ_TYPE_EXEPT = 3 << 8;
constexpr uint32_t SVM_EVTINJ_TYPE_SOFT = 4 << 8;
constexpr uint32_t SVM_EVTINJ_TYPE_MASK = 7 << 8;
constexpr uint32_t SVM_EVTINJ_VEC_MASK = 0xff;

constexpr uint64_t VMCB_INTERCEPT_CR_READ = 0x000;
constexpr uint64_t VMCB_INTERCEPT_CR_WRITE = 0x002;
constexpr uint64_t VMCB_INTERCEPT_DR_READ = 0x004;
constexpr uint64_t VMCB_INTERCEPT_DR_WRITE = 0x006;
constexpr uint64_t VMCB_INTERCEPT_EXCEPTIONS = 0x008;
constexpr uint64_t VMCB_INTERCEPT = 0x00c;
constexpr uint64_t VMCB_IOPM_BASE = 0x040;
constexpr uint64_t VMCB_TSC_OFFSET = 0x050;
constexpr uint64_t VMCB_ASID = 0x058;
constexpr uint64_t VMCB_TLB_CTL = 0x05c;
constexpr uint64_t VMCB_INT_CTL = 0x060;
constexpr uint64_t VMCB_INT_STATE = 0x068;
constexpr uint64_t VMCB_EXIT_INT_INFO = 0x088;
constexpr uint64_t VMCB_EXIT_INT_INFO_ERR = 0x08c;
constexpr uint64_t VMCB_NESTED_CTL = 0x090;
constexpr uint64_t VMCB_NESTED_CR3 = 0x0b0;
constexpr uint64_t VMCB_VIRT_EXT = 0x0b8;
// Offsets into the state-save part of the block. The host save area is laid out the same way, so
// one set of offsets serves both env->vm_vmcb and env->vm_hsave.
constexpr uint64_t SAVE_ES = 0x400, SAVE_CS = 0x410, SAVE_SS = 0x420, SAVE_DS = 0x430;
constexpr uint64_t SAVE_FS = 0x440, SAVE_GS = 0x450, SAVE_GDTR = 0x460, SAVE_LDTR = 0x470;
constexpr uint64_t SAVE_IDTR = 0x480, SAVE_TR = 0x490;
constexpr uint64_t SAVE_CPL = 0x4cb, SAVE_EFER = 0x4d0, SAVE_CR4 = 0x548, SAVE_CR3 = 0x550;
constexpr uint64_t SAVE_CR0 = 0x558, SAVE_DR7 = 0x560, SAVE_DR6 = 0x568, SAVE_RFLAGS = 0x570;
constexpr uint64_t SAVE_RIP = 0x578, SAVE_RSP = 0x5d8, SAVE_RAX = 0x5f8, SAVE_STAR = 0x600;
constexpr uint64_t SAVE_LSTAR = 0x608, SAVE_CSTAR = 0x610, SAVE_SFMASK = 0x618;
constexpr uint64_t SAVE_KERNEL_GS_BASE = 0x620, SAVE_SYSENTER_CS = 0x628;
constexpr uint64_t SAVE_SYSENTER_ESP = 0x630, SAVE_SYSENTER_EIP = 0x638, SAVE_CR2 = 0x640;

// Bits of the VMCB_INT_CTL word, held in env->int_ctl while a guest runs. STGI and CLGI in a guest
// can change V_GIF_MASK there, and do_vmexit writes the word back.
constexpr uint32_t V_TPR_MASK = 0x0f;
constexpr uint32_t V_IRQ_MASK = 1u << 8;
constexpr uint32_t V_GIF_MASK = 1u << 9;
constexpr uint32_t V_INTR_PRIO_SHIFT = 16;
constexpr uint32_t V_IGN_TPR_MASK = 1u << 20;
constexpr uint32_t V_INTR_MASKING_MASK = 1u << 24;
constexpr uint32_t V_GIF_ENABLED_MASK = 1u << 25;

constexpr uint64_t CR0_NW = 1u << 29;
constexpr uint64_t CR0_CD = 1u << 30;
constexpr uint64_t EFER_LME = 1u << 8;
constexpr uint64_t EFER_LMA = 1u << 10;
constexpr uint64_t EFER_SVME = 1u << 12;

// Guest-physical accesses with an MMU index: 6 (plain) or 7 (through the
// nested tables).
uint64_t ldq_idx(X86CpuArchState *env, uint64_t addr, int mmu_idx, uintptr_t ra)
{
    return helper_ldq_mmu(env, addr, make_memop_idx(GMO_64, mmu_idx), ra);
}

void stq_idx(X86CpuArchState *env, uint64_t addr, uint64_t v, int mmu_idx, uintptr_t ra)
{
    helper_stq_mmu(env, addr, v, make_memop_idx(GMO_64, mmu_idx), ra);
}

// Bit 16 of this CPUID leaf reports 57-bit linear addresses; without it they are 48 bits wide.
// Callers turn the width into a shift for sign extension.
int virtual_addr_width(X86CpuArchState *env)
{
    return (x86_sys_feature(env, 7, 0, CPUID_REG_ECX) & (1u << 16)) ? 57 : 48;
}

// Segment records: selector, attributes (type..P in bits 0-7, AVL..G in
// bits 8-11), limit, base.
void svm_save_seg(X86CpuArchState *env, int mmu_idx, uint64_t addr, const SegmentCache *sc)
{
    // The two attribute groups are packed side by side, without the limit bits that lie between
    // them in the descriptor: flags 0x00a09b00 become 0x0a9b. svm_load_seg spreads them out again.
    uint32_t attrib = ((sc->flags >> 8) & 0xff) | ((sc->flags >> 12) & 0x0f00);
    uint32_t oi16 = make_memop_idx(GMO_16, mmu_idx), oi32 = make_memop_idx(GMO_32, mmu_idx);
    helper_stw_mmu(env, addr, sc->selector, oi16, 0);
    helper_stw_mmu(env, addr + 2, attrib, oi16, 0);
    helper_stl_mmu(env, addr + 4, sc->limit, oi32, 0);
    stq_idx(env, addr + 8, sc->base, mmu_idx, 0);
}

void svm_load_seg(X86CpuArchState *env, int mmu_idx, uint64_t addr, SegmentCache *sc)
{
    uint32_t oi16 = make_memop_idx(GMO_16, mmu_idx), oi32 = make_memop_idx(GMO_32, mmu_idx);
    sc->selector = (uint32_t)helper_lduw_mmu(env, addr, oi16, 0);
    uint32_t attrib = (uint32_t)helper_lduw_mmu(env, addr + 2, oi16, 0);
    sc->limit = (uint32_t)helper_ldul_mmu(env, addr + 4, oi32, 0);
    // Bases are made canonical by copying the top address bit upwards. With 48 bits the shift is
    // 16, and 0x0000800000000000 loads as 0xffff800000000000.
    int shift = 64 - virtual_addr_width(env);
    sc->base = (uint64_t)((int64_t)(ldq_idx(env, addr + 8, mmu_idx, 0) << shift) >> shift);
    sc->flags = ((attrib & 0xff) << 8) | ((attrib & 0x0f00) << 12);
}

// For the segment registers, which go through load_segment_cache instead of being filled in place
// like GDTR, IDTR, LDTR and TR.
void svm_load_seg_cache(X86CpuArchState *env, int mmu_idx, uint64_t addr, int seg_reg)
{
    SegmentCache sc;
    svm_load_seg(env, mmu_idx, addr, &sc);
    load_segment_cache(env, seg_reg, sc.selector, sc.base, sc.limit, sc.flags);
}

bool virtual_gif_feature(X86CpuArchState *env)
{
    return x86_sys_feature(env, 0x8000000a, 0, CPUID_REG_EDX) & (1u << 16);
}

// A virtual interrupt counts if V_IRQ is set and either the TPR is ignored or the priority is high
// enough. Priority 5 against TPR 3 is pending, 2 against 3 is not.
bool virq_pending(uint32_t int_ctl)
{
    return (int_ctl & V_IRQ_MASK) &&
           ((int_ctl & V_IGN_TPR_MASK) || ((int_ctl >> V_INTR_PRIO_SHIFT) & 0xf) >= (int_ctl & V_TPR_MASK));
}

// Drops only what is cached for the nested MMU index; entries of the other indexes stay.
void flush_nested(X86CpuArchState *env)
{
    TcgVcpu *cs = x86_sys_tcg(env);
    tlb_flush_by_mmuidx(env_tlb(env), cs->jump_cache, 1u << MMU_NESTED_IDX);
}

}  // namespace

// Maps an exit code to a bit in the intercept masks that helper_vmrun loaded: the code minus the
// base of its range is the bit number. Code 0x4e, a page fault, tests bit 14 of
// intercept_exceptions. HF_GUEST_MASK is not looked at here; cpu_svm_check_intercept_param tests
// it first.
bool cpu_svm_has_intercept(X86CpuArchState *env, uint32_t type)
{
    if (type <= 0x08) {
        return env->intercept_cr_read & (1u << type);
    }
    if (type >= 0x10 && type <= 0x18) {
        return env->intercept_cr_write & (1u << (type - 0x10));
    }
    if (type >= 0x20 && type <= 0x27) {
        return env->intercept_dr_read & (1u << (type - 0x20));
    }
    if (type >= 0x30 && type <= 0x37) {
        return env->intercept_dr_write & (1u << (type - 0x30));
    }
    if (type >= 0x40 && type <= 0x5f) {
        return env->intercept_exceptions & (1u << (type - 0x40));
    }
    // The upper bound keeps the shift below 64; codes outside the ranges count as not intercepted.
    if (type >= 0x60 && type - 0x60 < 64) {
        return env->intercept & (1ull << (type - 0x60));
    }
    return false;
}

// Returns when the instruction may go on and does not return when the guest must exit, because
// cpu_vmexit leaves through cpu_loop_exit. Callers therefore place it ahead of their own work.
// Outside a guest it does nothing.
void cpu_svm_check_intercept_param(X86CpuArchState *env, uint32_t type, uint64_t param,
                                   uintptr_t retaddr)
{
    if (!(env->hflags & HF_GUEST_MASK) || !cpu_svm_has_intercept(env, type)) {
        return;
    }
    if (type == SVM_EXIT_MSR) {
        // The MSR permission map: two bits per MSR, read then write.
        uint64_t map = sys_ldq_phys(env, env->vm_vmcb + VMCB_MSRPM_BASE);
        uint32_t ecx = (uint32_t)env->regs[R_ECX];
        uint32_t bit;
        // Each range covers 0x2000 MSRs, which take 0x4000 bits of the map. MSR 0xc0000080 gives
        // bit 0x4100, so byte 0x820, with mask 1 for a read and mask 2 for a write.
        if (ecx <= 0x1fff) {
            bit = ecx * 2;
        } else if (ecx >= 0xc0000000u && ecx <= 0xc0001fffu) {
            bit = (ecx - 0xc0000000u) * 2 + 0x4000;
        } else if (ecx >= 0xc0010000u && ecx <= 0xc0011fffu) {
            bit = (ecx - 0xc0010000u) * 2 + 0x8000;
        } else {
            // MSRs that the map does not cover exit unconditionally. The call does not return, so
            // bit is set on each path that goes on.
            cpu_vmexit(env, type, param, retaddr);
        }
        bit += (uint32_t)(param & 1);
        uint32_t byte = sys_ldl_phys(env, map + bit / 8) & 0xff;
        if (byte & (1u << (bit % 8))) {
            cpu_vmexit(env, type, param, retaddr);
        }
        return;
    }
    cpu_vmexit(env, type, param, retaddr);
}

// Requests the exit rather than performing it: the reason goes into the block, EXCP_VMEXIT is set
// and the running code is left. The register switch is done by do_vmexit. VMCB_EXIT_INFO_2 is not
// written here, so a caller with a value for it stores it first, as helper_svm_check_io does.
void cpu_vmexit(X86CpuArchState *env, uint64_t exit_code, uint64_t exit_info_1, uintptr_t retaddr)
{
    TcgVcpu *cs = x86_sys_tcg(env);
    // Brings env back to the instruction that caused the exit, since do_vmexit saves env->eip as
    // the guest's RIP. A zero retaddr skips this, so env must be up to date already.
    if (retaddr) {
        cpu_restore_state(cs, retaddr);
    }
    yavo_log_mask(CPU_LOG_TB_IN_ASM, "vmexit(%08x, %016" PRIx64 ", %016" PRIx64 ", %016" PRIx64
                                     ")!\n",
                  (uint32_t)exit_code, exit_info_1,
                  sys_ldq_phys(env, env->vm_vmcb + VMCB_EXIT_INFO_2), env->eip);
    cs->exception_index = EXCP_VMEXIT;
    sys_stq_phys(env, env->vm_vmcb + VMCB_EXIT_CODE, exit_code);
    sys_stq_phys(env, env->vm_vmcb + VMCB_EXIT_INFO_1, exit_info_1);
    env->old_exception = -1;
    cpu_loop_exit(cs);
}

// Records an event that is being delivered to the guest, in the VMCB_EVENT_INJ format. If an exit
// cuts the delivery short, do_vmexit copies the record to VMCB_EXIT_INT_INFO, where the hypervisor
// can see which event was under way.
void handle_even_inj(X86CpuArchState *env, int intno, int is_int, int error_code, int is_hw,
                     int rm)
{
    (void)is_hw;
    uint32_t event_inj = sys_ldl_phys(env, env->vm_vmcb + VMCB_EVENT_INJ);
    // An entry that is already valid, from the hypervisor or from an earlier call, is kept.
    if (event_inj & SVM_EVTINJ_VALID) {
        return;
    }
    // A page fault, vector 14, ends up as 0x80000b0e with its error code flagged; int 0x80 ends up
    // as 0x80000480.
    event_inj = (uint32_t)intno | (is_int ? SVM_EVTINJ_TYPE_SOFT : SVM_EVTINJ_TYPE_EXEPT) |
                SVM_EVTINJ_VALID;
    // Real mode pushes no error codes, hence the rm test.
    if (!rm && exception_has_error_code(intno)) {
        event_inj |= SVM_EVTINJ_VALID_ERR;
        sys_stl_phys(env, env->vm_vmcb + VMCB_EVENT_INJ_ERR, (uint32_t)error_code);
    }
    sys_stl_phys(env, env->vm_vmcb + VMCB_EVENT_INJ, event_inj);
}

// ---------------------------------------------------------------------------
// VMRUN and the exit switch

void helper_vmrun(X86CpuArchState *env, int aflag, int next_eip_addend)
{
    uintptr_t ra = SYS_GETPC();
    TcgVcpu *cs = x86_sys_tcg(env);
    X86Vcpu *cpu = x86_sys_cpu(env);
    // Only the 64-bit address size, aflag 2, uses the whole of RAX; otherwise the upper half is
    // dropped.
    uint64_t addr = aflag == 2 ? env->regs[R_EAX] : (uint32_t)env->regs[R_EAX];
    uint32_t width = x86_sys_phys_bits(env);
    // The block must be page aligned and lie within the physical address width. The fault is
    // raised ahead of the intercept check, so a bad address faults even where VMRUN would exit.
    if ((addr & 0xfff) || (addr >> width)) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    // Runs while vm_vmcb still names the current guest's block, so an exit caused by a guest's
    // VMRUN is recorded there and not in the block it asked for.
    cpu_svm_check_intercept_param(env, 0x80, 0, ra);
    yavo_log_mask(CPU_LOG_TB_IN_ASM, "vmrun! %016" PRIx64 "\n", addr);
    env->vm_vmcb = addr;

    // The host, resumed after VMRUN by the exit switch.
    uint64_t hsave = env->vm_hsave;
    // Saved before the block is checked, because a failed check below also ends in an exit, and
    // do_vmexit reloads the host from this area whatever the cause.
    sys_stq_phys(env, hsave + SAVE_GDTR + 8, env->gdt.base);
    sys_stl_phys(env, hsave + SAVE_GDTR + 4, env->gdt.limit);
    sys_stq_phys(env, hsave + SAVE_IDTR + 8, env->idt.base);
    sys_stl_phys(env, hsave + SAVE_IDTR + 4, env->idt.limit);
    sys_stq_phys(env, hsave + SAVE_CR0, env->cr[0]);
    sys_stq_phys(env, hsave + SAVE_CR2, env->cr[2]);
    sys_stq_phys(env, hsave + SAVE_CR3, env->cr[3]);
    sys_stq_phys(env, hsave + SAVE_CR4, env->cr[4]);
    sys_stq_phys(env, hsave + SAVE_DR6, env->dr[6]);
    sys_stq_phys(env, hsave + SAVE_DR7, env->dr[7]);
    sys_stq_phys(env, hsave + SAVE_EFER, env->efer);
    sys_stq_phys(env, hsave + SAVE_RFLAGS, sys_compute_eflags(env));
    svm_save_seg(env, MMU_PHYS_IDX, hsave + SAVE_ES, &env->segs[R_ES]);
    svm_save_seg(env, MMU_PHYS_IDX, hsave + SAVE_CS, &env->segs[R_CS]);
    svm_save_seg(env, MMU_PHYS_IDX, hsave + SAVE_SS, &env->segs[R_SS]);
    svm_save_seg(env, MMU_PHYS_IDX, hsave + SAVE_DS, &env->segs[R_DS]);
    // Without the addend the host would come back to the VMRUN itself and enter the guest again.
    sys_stq_phys(env, hsave + SAVE_RIP, env->eip + next_eip_addend);
    sys_stq_phys(env, hsave + SAVE_RSP, env->regs[R_ESP]);
    sys_stq_phys(env, hsave + SAVE_RAX, env->regs[R_EAX]);

    // The guest's intercepts.
    env->intercept = sys_ldq_phys(env, addr + VMCB_INTERCEPT);
    env->intercept_cr_read = (uint16_t)sys_lduw_phys(env, addr + VMCB_INTERCEPT_CR_READ);
    env->intercept_cr_write = (uint16_t)sys_lduw_phys(env, addr + VMCB_INTERCEPT_CR_WRITE);
    env->intercept_dr_read = (uint16_t)sys_lduw_phys(env, addr + VMCB_INTERCEPT_DR_READ);
    env->intercept_dr_write = (uint16_t)sys_lduw_phys(env, addr + VMCB_INTERCEPT_DR_WRITE);
    env->intercept_exceptions = sys_ldl_phys(env, addr + VMCB_INTERCEPT_EXCEPTIONS);
    // The host's own interrupt shadow ends here; bit 0 of the guest's state decides whether the
    // guest starts with one.
    env->hflags &= ~(uint32_t)HF_INHIBIT_IRQ_MASK;
    if (sys_ldl_phys(env, addr + VMCB_INT_STATE) & 1) {
        env->hflags |= HF_INHIBIT_IRQ_MASK;
    }

    uint64_t nested_ctl = sys_ldq_phys(env, addr + VMCB_NESTED_CTL);
    uint64_t asid = sys_ldq_phys(env, addr + VMCB_ASID);
    uint64_t msrpm = sys_ldq_phys(env, addr + VMCB_MSRPM_BASE);
    uint64_t iopm = sys_ldq_phys(env, addr + VMCB_IOPM_BASE);
    // Both permission maps must fit below the top of the physical address space. With 40 address
    // bits top is 0x10000000000, so an MSR map at 0xffffffd000 passes and one at 0xffffffe000
    // fails. Exit code ~0 reports a failed entry.
    uint64_t top = width >= 64 ? ~0ull : (1ull << width);
    if ((msrpm & ~0xfffull) >= top - 0x2000 || (iopm & ~0xfffull) >= top - 0x2001) {
        cpu_vmexit(env, ~0ull, 0, ra);
    }
    env->nested_pg_mode = 0;
    // A guest has to intercept VMRUN, code 0x80, so a VMRUN of its own exits at the check above
    // and does not overwrite the host save area. ASID 0 belongs to the host and is refused.
    // cpu_svm_has_intercept is asked directly because HF_GUEST_MASK is not set yet.
    if (!cpu_svm_has_intercept(env, 0x80) || (uint32_t)asid == 0) {
        cpu_vmexit(env, ~0ull, 0, ra);
    }
    if (nested_ctl & 1) {
        env->nested_cr3 = sys_ldq_phys(env, addr + VMCB_NESTED_CR3);
        env->hflags2 |= HF2_NPT_MASK;
        // Taken from the host's paging mode, so it has to be read before the guest's control
        // registers are loaded further down.
        env->nested_pg_mode = get_pg_mode(env) & PG_MODE_SVM_MASK;
        flush_nested(env);
    }
    env->hflags |= HF_GUEST_MASK;
    env->tsc_offset = sys_ldq_phys(env, addr + VMCB_TSC_OFFSET);

    uint64_t new_cr0 = sys_ldq_phys(env, addr + SAVE_CR0);
    if ((new_cr0 >> 32) || ((new_cr0 & CR0_NW) && !(new_cr0 & CR0_CD))) {
        cpu_vmexit(env, ~0ull, 0, ra);
    }
    uint64_t new_cr3 = sys_ldq_phys(env, addr + SAVE_CR3);
    if ((env->efer & EFER_LMA) && (new_cr3 >> width)) {
        cpu_vmexit(env, ~0ull, 0, ra);
    }
    uint64_t new_cr4 = sys_ldq_phys(env, addr + SAVE_CR4);
    if (new_cr4 & x86_sys_cr4_reserved_bits(env)) {
        cpu_vmexit(env, ~0ull, 0, ra);
    }
    // cpu_vmexit leaves this field alone, so a value from an earlier run would otherwise show up
    // in an exit that does not set it.
    sys_stq_phys(env, addr + VMCB_EXIT_INFO_2, 0);

    cpu_x86_update_cr0(cpu, (uint32_t)new_cr0);
    cpu_x86_update_cr4(cpu, (uint32_t)new_cr4);
    cpu_x86_update_cr3(cpu, new_cr3);
    env->cr[2] = sys_ldq_phys(env, addr + SAVE_CR2);
    env->int_ctl = sys_ldl_phys(env, addr + VMCB_INT_CTL);
    // These two bits are rebuilt on each entry. HF2_HIF_MASK keeps the host's IF, so it must be
    // taken before the guest's flags replace env->eflags below.
    env->hflags2 &= ~(uint32_t)(HF2_HIF_MASK | HF2_VINTR_MASK);
    if (env->int_ctl & V_INTR_MASKING_MASK) {
        env->hflags2 |= HF2_VINTR_MASK;
        if (env->eflags & IF_MASK) {
            env->hflags2 |= HF2_HIF_MASK;
        }
    }

    // EFER goes in after the control registers, as it does in do_vmexit. It is validated only
    // further down, because its rules also involve CR0, CR4 and the guest's CS.
    cpu_load_efer(cpu, sys_ldq_phys(env, addr + SAVE_EFER));
    env->eflags = 0;
    sys_load_eflags(env, (uint32_t)sys_ldq_phys(env, addr + SAVE_RFLAGS), ~(CC_MASK_ALL | DF_MASK));
    svm_load_seg_cache(env, MMU_PHYS_IDX, addr + SAVE_ES, R_ES);
    svm_load_seg_cache(env, MMU_PHYS_IDX, addr + SAVE_CS, R_CS);
    svm_load_seg_cache(env, MMU_PHYS_IDX, addr + SAVE_SS, R_SS);
    svm_load_seg_cache(env, MMU_PHYS_IDX, addr + SAVE_DS, R_DS);
    svm_load_seg(env, MMU_PHYS_IDX, addr + SAVE_IDTR, &env->idt);
    svm_load_seg(env, MMU_PHYS_IDX, addr + SAVE_GDTR, &env->gdt);
    env->eip = sys_ldq_phys(env, addr + SAVE_RIP);
    env->regs[R_ESP] = sys_ldq_phys(env, addr + SAVE_RSP);
    env->regs[R_EAX] = sys_ldq_phys(env, addr + SAVE_RAX);

    uint64_t new_dr7 = sys_ldq_phys(env, addr + SAVE_DR7);
    uint64_t new_dr6 = sys_ldq_phys(env, addr + SAVE_DR6);
    // The upper halves of DR6 and DR7 must be zero. Failing this late is possible because the host
    // state is already saved and do_vmexit replaces the guest registers loaded so far.
    if ((new_dr7 | new_dr6) >> 32) {
        cpu_vmexit(env, ~0ull, 0, ra);
    }
    cpu_x86_update_dr7(env, (uint32_t)new_dr7);
    env->dr[6] = new_dr6;

    uint64_t efer = env->efer;
    bool efer_bad = !(efer & EFER_SVME) || (efer & ~0x5d01ull);
    if ((efer & (EFER_LME | EFER_LMA)) &&
        !(x86_sys_feature(env, 0x80000001, 0, CPUID_REG_EDX) & (1u << 29))) {
        efer_bad = true;
    }
    // Long mode with paging on needs PAE and protected mode, and its code segment must not have
    // both the L and the B bit set. The test reads env->segs, so it has to follow the loading of
    // CS.
    if ((efer & EFER_LME) && (env->cr[0] & CR0_PG)) {
        uint32_t cs_flags = env->segs[R_CS].flags;
        if (!(env->cr[4] & CR4_PAE) || !(env->cr[0] & CR0_PE) ||
            ((cs_flags & DESC_L) && (cs_flags & DESC_B))) {
            efer_bad = true;
        }
    }
    if (efer_bad) {
        cpu_vmexit(env, ~0ull, 0, ra);
    }

    // Only the value 1 causes a full flush here.
    if (sys_ldub_phys(env, addr + VMCB_TLB_CTL) == 1) {
        tlb_flush(env_tlb(env), cs->jump_cache);
    }

    env->hflags2 |= HF2_GIF_MASK;
    // A virtual interrupt the hypervisor left pending is raised as a request of its own. The word
    // is changed atomically, as it is in do_vmexit when the request is withdrawn.
    if (virq_pending(env->int_ctl)) {
        __atomic_fetch_or(&cs->interrupt_request, (uint32_t)CPU_INTERRUPT_VIRQ, __ATOMIC_SEQ_CST);
    }
    // The virtual GIF starts closed only if the feature exists, is enabled and V_GIF is clear.
    // Otherwise it starts open, so a guest that does not use it is not held up by it.
    if (!(virtual_gif_feature(env) && (env->int_ctl & V_GIF_ENABLED_MASK) &&
          !(env->int_ctl & V_GIF_MASK))) {
        env->hflags2 |= HF2_VGIF_MASK;
    }

    // Event injection.
    uint32_t event_inj = sys_ldl_phys(env, addr + VMCB_EVENT_INJ);
    if (!(event_inj & SVM_EVTINJ_VALID)) {
        return;
    }
    int vector = event_inj & SVM_EVTINJ_VEC_MASK;
    uint32_t event_inj_err = sys_ldl_phys(env, addr + VMCB_EVENT_INJ_ERR);
    yavo_log_mask(CPU_LOG_TB_IN_ASM, "Injecting(%#hx): ", (unsigned short)(event_inj & SVM_EVTINJ_VALID_ERR));
    // Type 0 is delivered on the spot and the helper returns; types 2 to 4 set up the exception
    // and leave through cpu_loop_exit. exception_next_ip is the guest's RIP for an NMI or a
    // software interrupt, and ~0 for the other two.
    switch ((event_inj & SVM_EVTINJ_TYPE_MASK) >> 8) {
    case 0:  // external interrupt
        cs->exception_index = vector;
        env->error_code = (int32_t)event_inj_err;
        env->exception_is_soft = 0;
        env->exception_next_ip = ~0ull;
        yavo_log_mask(CPU_LOG_TB_IN_ASM, "INTR");
        do_interrupt_x86_hardirq(env, vector, 1);
        yavo_log_mask(CPU_LOG_TB_IN_ASM, " %#x %#x\n", cs->exception_index, env->error_code);
        return;
    case 2:  // NMI
        cs->exception_index = EXCP02_NMI;
        env->error_code = (int32_t)event_inj_err;
        env->exception_is_soft = 0;
        env->exception_next_ip = env->eip;
        yavo_log_mask(CPU_LOG_TB_IN_ASM, "NMI");
        cpu_loop_exit(cs);
    case 3:  // exception
        // Vector 2 has to be injected as an NMI, type 2, and vectors from 31 up are refused;
        // either one fails the entry like a bad block does.
        if (vector == EXCP02_NMI || vector >= 31) {
            cpu_vmexit(env, ~0ull, 0, ra);
        }
        cs->exception_index = vector;
        env->error_code = (int32_t)event_inj_err;
        env->exception_is_soft = 0;
        env->exception_next_ip = ~0ull;
        yavo_log_mask(CPU_LOG_TB_IN_ASM, "EXEPT");
        cpu_loop_exit(cs);
    case 4:  // software interrupt
        cs->exception_index = vector;
        env->error_code = (int32_t)event_inj_err;
        env->exception_is_soft = 1;
        env->exception_next_ip = env->eip;
        yavo_log_mask(CPU_LOG_TB_IN_ASM, "SOFT");
        cpu_loop_exit(cs);
    default:
        cpu_vmexit(env, ~0ull, 0, ra);
    }
}

// Completes what cpu_vmexit requested: writes the guest's registers to the block, drops guest mode
// and reloads the host from the save area. The guest has to be written out first, since the host
// values go into the same fields of env. FS, GS, TR and LDTR are not switched here; the hypervisor
// moves them with VMLOAD and VMSAVE.
void do_vmexit(X86CpuArchState *env)
{
    TcgVcpu *cs = x86_sys_tcg(env);
    X86Vcpu *cpu = x86_sys_cpu(env);
    uint64_t vmcb = env->vm_vmcb;

    // The guest's interrupt shadow is handed back through the block and cleared in env, or it
    // would carry over to the host.
    if (env->hflags & HF_INHIBIT_IRQ_MASK) {
        sys_stl_phys(env, vmcb + VMCB_INT_STATE, 1);
        env->hflags &= ~(uint32_t)HF_INHIBIT_IRQ_MASK;
    } else {
        sys_stl_phys(env, vmcb + VMCB_INT_STATE, 0);
    }
    // The host does not run on the guest's nested tables, so the mode bit goes and the
    // translations cached for that index are dropped with it.
    env->hflags2 &= ~(uint32_t)HF2_NPT_MASK;
    flush_nested(env);

    // The guest, into the VMCB.
    svm_save_seg(env, MMU_PHYS_IDX, vmcb + SAVE_ES, &env->segs[R_ES]);
    svm_save_seg(env, MMU_PHYS_IDX, vmcb + SAVE_CS, &env->segs[R_CS]);
    svm_save_seg(env, MMU_PHYS_IDX, vmcb + SAVE_SS, &env->segs[R_SS]);
    svm_save_seg(env, MMU_PHYS_IDX, vmcb + SAVE_DS, &env->segs[R_DS]);
    sys_stq_phys(env, vmcb + SAVE_GDTR + 8, env->gdt.base);
    sys_stl_phys(env, vmcb + SAVE_GDTR + 4, env->gdt.limit);
    sys_stq_phys(env, vmcb + SAVE_IDTR + 8, env->idt.base);
    sys_stl_phys(env, vmcb + SAVE_IDTR + 4, env->idt.limit);
    sys_stq_phys(env, vmcb + SAVE_EFER, env->efer);
    sys_stq_phys(env, vmcb + SAVE_CR0, env->cr[0]);
    sys_stq_phys(env, vmcb + SAVE_CR2, env->cr[2]);
    sys_stq_phys(env, vmcb + SAVE_CR3, env->cr[3]);
    sys_stq_phys(env, vmcb + SAVE_CR4, env->cr[4]);
    sys_stl_phys(env, vmcb + VMCB_INT_CTL, env->int_ctl);
    sys_stq_phys(env, vmcb + SAVE_RFLAGS, sys_compute_eflags(env));
    sys_stq_phys(env, vmcb + SAVE_RIP, env->eip);
    sys_stq_phys(env, vmcb + SAVE_RSP, env->regs[R_ESP]);
    sys_stq_phys(env, vmcb + SAVE_RAX, env->regs[R_EAX]);
    sys_stq_phys(env, vmcb + SAVE_DR7, env->dr[7]);
    sys_stq_phys(env, vmcb + SAVE_DR6, env->dr[6]);
    sys_stb_phys(env, vmcb + SAVE_CPL, env->hflags & HF_CPL_MASK);

    // Leave the guest.
    env->hflags &= ~(uint32_t)HF_GUEST_MASK;
    env->hflags2 &= ~(uint32_t)(HF2_HIF_MASK | HF2_VINTR_MASK);
    env->intercept = 0;
    env->intercept_exceptions = 0;
    // A virtual interrupt belongs to the guest, and the request must not outlive it. The V_IRQ bit
    // itself is kept in the int_ctl word stored above, so the next VMRUN can raise it again.
    __atomic_fetch_and(&cs->interrupt_request, ~(uint32_t)CPU_INTERRUPT_VIRQ, __ATOMIC_SEQ_CST);
    env->int_ctl = 0;
    env->tsc_offset = 0;

    // The host, from the save area.
    uint64_t hsave = env->vm_hsave;
    env->gdt.base = sys_ldq_phys(env, hsave + SAVE_GDTR + 8);
    env->gdt.limit = sys_ldl_phys(env, hsave + SAVE_GDTR + 4);
    env->idt.base = sys_ldq_phys(env, hsave + SAVE_IDTR + 8);
    env->idt.limit = sys_ldl_phys(env, hsave + SAVE_IDTR + 4);
    // PE is forced on, so the host comes back in protected mode whatever the saved CR0 says.
    cpu_x86_update_cr0(cpu, (uint32_t)sys_ldq_phys(env, hsave + SAVE_CR0) | (uint32_t)CR0_PE);
    cpu_x86_update_cr4(cpu, (uint32_t)sys_ldq_phys(env, hsave + SAVE_CR4));
    cpu_x86_update_cr3(cpu, sys_ldq_phys(env, hsave + SAVE_CR3));
    cpu_load_efer(cpu, sys_ldq_phys(env, hsave + SAVE_EFER));
    env->eflags = 0;
    sys_load_eflags(env, (uint32_t)sys_ldq_phys(env, hsave + SAVE_RFLAGS),
                    ~(CC_MASK_ALL | DF_MASK | RF_MASK | VM_MASK));
    svm_load_seg_cache(env, MMU_PHYS_IDX, hsave + SAVE_ES, R_ES);
    svm_load_seg_cache(env, MMU_PHYS_IDX, hsave + SAVE_CS, R_CS);
    svm_load_seg_cache(env, MMU_PHYS_IDX, hsave + SAVE_SS, R_SS);
    svm_load_seg_cache(env, MMU_PHYS_IDX, hsave + SAVE_DS, R_DS);
    env->eip = sys_ldq_phys(env, hsave + SAVE_RIP);
    env->regs[R_ESP] = sys_ldq_phys(env, hsave + SAVE_RSP);
    env->regs[R_EAX] = sys_ldq_phys(env, hsave + SAVE_RAX);
    env->dr[6] = sys_ldq_phys(env, hsave + SAVE_DR6);
    // Clears the low eight bits of DR7, the breakpoint enables, so the host resumes with its
    // breakpoints off.
    cpu_x86_update_dr7(env, (uint32_t)sys_ldq_phys(env, hsave + SAVE_DR7) & ~0xffu);

    // Passes an event that is still recorded on to the exit fields, then clears the injection
    // field. A valid entry left there would be injected again by the next VMRUN.
    sys_stl_phys(env, vmcb + VMCB_EXIT_INT_INFO, sys_ldl_phys(env, vmcb + VMCB_EVENT_INJ));
    sys_stl_phys(env, vmcb + VMCB_EXIT_INT_INFO_ERR, sys_ldl_phys(env, vmcb + VMCB_EVENT_INJ_ERR));
    sys_stl_phys(env, vmcb + VMCB_EVENT_INJ, 0);

    // The host resumes with GIF clear and has to execute STGI to set it again.
    env->hflags2 &= ~(uint32_t)(HF2_GIF_MASK | HF2_VGIF_MASK);

    // For a host that single-steps, VMRUN ends here, so its debug trap is due now. 0x4000 is the
    // single-step bit of DR6, and EIP already points after the VMRUN.
    if (env->eflags & TF_MASK) {
        env->dr[6] |= 0x4000;
        do_interrupt_all(env, EXCP01_DB, 0, 0, env->eip, 0);
    }
}

// ---------------------------------------------------------------------------
// VMLOAD, VMSAVE, STGI, CLGI, VMMCALL and the instruction intercepts

namespace {

// Inside a guest: whether the address is a guest-physical one translated
// through the nested tables (virtual VMLOAD/VMSAVE). Without nested paging
// or outside long mode the instruction exits.
bool virtual_vm_load_save_enabled(X86CpuArchState *env, uint32_t exit_code, uintptr_t ra)
{
    if (!(env->hflags & HF_GUEST_MASK)) {
        return false;
    }
    if (!(env->hflags2 & HF2_NPT_MASK) || !(env->efer & EFER_LMA)) {
        // Does not return, so the tests below run only with nested paging and long mode on.
        cpu_vmexit(env, exit_code, 0, ra);
    }
    if (!(x86_sys_feature(env, 0x8000000a, 0, CPUID_REG_EDX) & (1u << 15))) {
        return false;
    }
    // With the enable bit clear, or without the feature tested above, the caller uses the address
    // as a plain physical one.
    return sys_ldl_phys(env, env->vm_vmcb + VMCB_VIRT_EXT) & 2;
}

// Applies the same tests to the operand in RAX as helper_vmrun does: page aligned and within the
// physical width, or a general protection fault.
uint64_t vm_address(X86CpuArchState *env, int aflag, uintptr_t ra)
{
    uint64_t addr = aflag == 2 ? env->regs[R_EAX] : (uint32_t)env->regs[R_EAX];
    if ((addr & 0xfff) || (addr >> x86_sys_phys_bits(env))) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    return addr;
}

}  // namespace

void helper_vmload(X86CpuArchState *env, int aflag)
{
    uintptr_t ra = SYS_GETPC();
    uint64_t addr = vm_address(env, aflag, ra);
    cpu_svm_check_intercept_param(env, 0x82, 0, ra);
    // The index chosen here is used for the accesses below, so with MMU_NESTED_IDX each of them is
    // translated through the nested tables.
    int idx = virtual_vm_load_save_enabled(env, 0x82, ra) ? MMU_NESTED_IDX : MMU_PHYS_IDX;

    svm_load_seg_cache(env, idx, addr + SAVE_FS, R_FS);
    svm_load_seg_cache(env, idx, addr + SAVE_GS, R_GS);
    svm_load_seg(env, idx, addr + SAVE_TR, &env->tr);
    svm_load_seg(env, idx, addr + SAVE_LDTR, &env->ldt);
    env->kernelgsbase = ldq_idx(env, addr + SAVE_KERNEL_GS_BASE, idx, ra);
    env->lstar = ldq_idx(env, addr + SAVE_LSTAR, idx, ra);
    env->cstar = ldq_idx(env, addr + SAVE_CSTAR, idx, ra);
    env->fmask = ldq_idx(env, addr + SAVE_SFMASK, idx, ra);
    // The kernel GS base gets the same sign extension that svm_load_seg gives to segment bases;
    // the other MSR values are loaded as they stand.
    int shift = 64 - virtual_addr_width(env);
    env->kernelgsbase = (uint64_t)((int64_t)(env->kernelgsbase << shift) >> shift);
    env->star = ldq_idx(env, addr + SAVE_STAR, idx, ra);
    env->sysenter_cs = (uint32_t)ldq_idx(env, addr + SAVE_SYSENTER_CS, idx, ra);
    env->sysenter_esp = ldq_idx(env, addr + SAVE_SYSENTER_ESP, idx, ra);
    env->sysenter_eip = ldq_idx(env, addr + SAVE_SYSENTER_EIP, idx, ra);
}

void helper_vmsave(X86CpuArchState *env, int aflag)
{
    uintptr_t ra = SYS_GETPC();
    uint64_t addr = vm_address(env, aflag, ra);
    cpu_svm_check_intercept_param(env, 0x83, 0, ra);
    int idx = virtual_vm_load_save_enabled(env, 0x83, ra) ? MMU_NESTED_IDX : MMU_PHYS_IDX;

    // Covers the registers that helper_vmload reads, at the same offsets. They are the ones that
    // VMRUN and the exit leave alone, so a hypervisor has to switch them itself.
    svm_save_seg(env, idx, addr + SAVE_FS, &env->segs[R_FS]);
    svm_save_seg(env, idx, addr + SAVE_GS, &env->segs[R_GS]);
    svm_save_seg(env, idx, addr + SAVE_TR, &env->tr);
    svm_save_seg(env, idx, addr + SAVE_LDTR, &env->ldt);
    stq_idx(env, addr + SAVE_KERNEL_GS_BASE, env->kernelgsbase, idx, ra);
    stq_idx(env, addr + SAVE_LSTAR, env->lstar, idx, ra);
    stq_idx(env, addr + SAVE_CSTAR, env->cstar, idx, ra);
    stq_idx(env, addr + SAVE_SFMASK, env->fmask, idx, ra);
    stq_idx(env, addr + SAVE_STAR, env->star, idx, ra);
    stq_idx(env, addr + SAVE_SYSENTER_CS, env->sysenter_cs, idx, ra);
    stq_idx(env, addr + SAVE_SYSENTER_ESP, env->sysenter_esp, idx, ra);
    stq_idx(env, addr + SAVE_SYSENTER_EIP, env->sysenter_eip, idx, ra);
}

void helper_stgi(X86CpuArchState *env)
{
    cpu_svm_check_intercept_param(env, 0x84, 0, SYS_GETPC());
    // With virtual GIF enabled, a guest sets only its own flag and the real GIF stays as it is.
    // int_ctl and hflags2 change together, so the word that do_vmexit writes back agrees with the
    // state in effect.
    if ((env->hflags & HF_GUEST_MASK) && virtual_gif_feature(env) &&
        (env->int_ctl & V_GIF_ENABLED_MASK)) {
        env->int_ctl |= V_GIF_MASK;
        env->hflags2 |= HF2_VGIF_MASK;
    } else {
        env->hflags2 |= HF2_GIF_MASK;
    }
}

void helper_clgi(X86CpuArchState *env)
{
    cpu_svm_check_intercept_param(env, 0x85, 0, SYS_GETPC());
    if ((env->hflags & HF_GUEST_MASK) && virtual_gif_feature(env) &&
        (env->int_ctl & V_GIF_ENABLED_MASK)) {
        // Same split as in helper_stgi: a guest with virtual GIF closes only its own flag, in both
        // places.
        env->int_ctl &= ~V_GIF_MASK;
        env->hflags2 &= ~(uint32_t)HF2_VGIF_MASK;
    } else {
        env->hflags2 &= ~(uint32_t)HF2_GIF_MASK;
    }
}

void helper_vmmcall(X86CpuArchState *env)
{
    uintptr_t ra = SYS_GETPC();
    // VMMCALL is useful only as an exit. When it is not intercepted, or runs outside a guest, it
    // ends in an invalid-opcode exception.
    cpu_svm_check_intercept_param(env, 0x81, 0, ra);
    raise_exception_ra(env, EXCP06_ILLOP, ra);
}

void helper_svm_check_intercept(X86CpuArchState *env, uint32_t type)
{
    cpu_svm_check_intercept_param(env, type, 0, SYS_GETPC());
}

void helper_svm_check_io(X86CpuArchState *env, uint32_t port, uint32_t param,
                         uint32_t next_eip_addend)
{
    if (!(env->hflags & HF_GUEST_MASK) || !cpu_svm_has_intercept(env, 0x7b)) {
        return;
    }
    uint64_t map = sys_ldq_phys(env, env->vm_vmcb + VMCB_IOPM_BASE);
    // Bits 4 to 6 of param hold the access size in bytes, so sizes 1, 2 and 4 give masks 1, 3 and
    // 0xf, one map bit for each port touched.
    uint32_t mask = (1u << ((param >> 4) & 7)) - 1;
    // Sixteen bits are read because an access can run into the next byte of the map: four bytes at
    // port 0x3fe start at bit 6 of byte 0x7f, and the mask becomes 0x3c0.
    if (sys_lduw_phys(env, map + port / 8) & (mask << (port & 7))) {
        // Stored ahead of cpu_vmexit, which does not return. It gives the hypervisor the address
        // after the I/O instruction, while the port travels in the upper half of the first exit
        // field.
        sys_stq_phys(env, env->vm_vmcb + VMCB_EXIT_INFO_2, env->eip + next_eip_addend);
        cpu_vmexit(env, 0x7b, param | (port << 16), SYS_GETPC());
    }
}
