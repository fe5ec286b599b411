// The x86 vCPU's hooks for the translating runtime's execution loop:
// accepting one external event at a time, completing HLT, the events that
// record/replay must log; and SYSCALL and the TSS I/O permission check.
#include <inttypes.h>
#include <stddef.h>

// The memory API's headers define the same page geometry as the runtime's.
#include "hw/core/machine.h"
#include "system/memory.h"
#include "system/vcpu-memory.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/tcg/cpu-exec.h"
#include "target/i386/tcg/system/sys-bits.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/tcg/system/sys-mem.h"
#include "hw/core/cpu.h"
#include "target/i386/cpu-control.h"
#include "target/i386/x86-cpu.h"
#include "util/bql.h"
#include "util/log.h"
#include "util/notify.h"
#include "yom/object.h"

using namespace sysbits;
using namespace sysmem;

namespace {

constexpr uint64_t EFER_SCE = 1u << 0;
constexpr uint32_t V_IRQ_MASK = 1u << 8;

// A request taken here is gone from the runtime's copy and from the
// vCPU's own, which the idle wait reads: a taken start-up IPI left in the
// latter would keep a halted vCPU spinning.
void reset_interrupt(TcgVcpu *cs, uint32_t mask)
{
    __atomic_fetch_and(&cs->interrupt_request, ~mask, __ATOMIC_SEQ_CST);
    if (cs->opaque) {
        cpu_reset_interrupt(CPU((X86Vcpu *)cs->opaque), (int)mask);
    }
}

// Machine operations run under the big lock.
template <typename F>
void with_bql(F &&f)
{
    bool locked = bql_locked();
    if (!locked) {
        bql_lock();
    }
    f();
    if (!locked) {
        bql_unlock();
    }
}

// The SMM view of one vCPU: a root holding system memory and, once the
// machine is complete, SMRAM above it. Kept here until the vCPU object has
// fields of its own for them; never freed while the vCPU exists.
struct SmmView {
    CPUState *cpu;
    MemoryRegion root;
    MemoryRegion memory;
    MemoryRegion smram;
    Notifier machine_done;
};

}  // namespace

void tcg_cpu_machine_done(Notifier *n, void *unused)
{
    (void)unused;
    SmmView *v = (SmmView *)((char *)n - offsetof(SmmView, machine_done));
    Object *smram = object_resolve_path("/machine/smram", nullptr);
    if (!smram) {
        return;
    }
    MemoryRegion *mr = (MemoryRegion *)object_dynamic_cast(smram, TYPE_MEMORY_REGION);
    if (!mr) {
        return;
    }
    memory_region_init_alias(&v->smram, OBJECT(v->cpu), "smram", mr, 0, 4ull << 30);
    memory_region_set_enabled(&v->smram, true);
    memory_region_add_subregion_overlap(&v->root, 0, &v->smram, 1);
}

bool tcg_cpu_realizefn(CPUState *cs, Error **errp)
{
    (void)errp;
    // Under translation the x86 vCPU has two spaces: memory and the SMM view.
    if (cs->cc->max_as < 1) {
        cs->cc->max_as = 1;
    }
    SmmView *v = new SmmView();
    v->cpu = cs;
    memory_region_init(&v->root, OBJECT(cs), "memory", UINT64_MAX);
    memory_region_set_enabled(&v->root, true);
    memory_region_init_alias(&v->memory, OBJECT(cs), "memory", get_system_memory(), 0, UINT64_MAX);
    memory_region_add_subregion_overlap(&v->root, 0, &v->memory, 0);
    memory_region_set_enabled(&v->memory, true);
    cpu_address_space_init(cs, 0, "cpu-memory", cs->memory ? cs->memory : get_system_memory());
    cpu_address_space_init(cs, 1, "cpu-smm", &v->root);
    v->machine_done.notify = tcg_cpu_machine_done;
    yavo_add_machine_init_done_notifier(&v->machine_done);
    return true;
}

bool x86_cpu_exec_interrupt(TcgVcpu *cs, uint32_t interrupt_request)
{
    X86CpuArchState *env = (X86CpuArchState *)cs->env;
    int request = x86_sys_pending_interrupt(env, (int)interrupt_request);
    if (!request) {
        return false;
    }
    // Exactly one event per call, so that runs under instruction counting
    // stay deterministic.
    switch (request) {
    case CPU_INTERRUPT_POLL:
        reset_interrupt(cs, CPU_INTERRUPT_POLL);
        if (x86_sys_machine_ops.apic_poll_irq) {
            X86Vcpu *cpu = x86_sys_cpu(env);
            with_bql([&] { x86_sys_machine_ops.apic_poll_irq(cpu); });
        }
        break;
    case CPU_INTERRUPT_SIPI:
        reset_interrupt(cs, CPU_INTERRUPT_SIPI);
        if (x86_sys_machine_ops.do_sipi) {
            x86_sys_machine_ops.do_sipi(x86_sys_cpu(env));
        }
        break;
    case CPU_INTERRUPT_SMI:
        cpu_svm_check_intercept_param(env, 0x62, 0, 0);
        reset_interrupt(cs, CPU_INTERRUPT_SMI);
        do_smm_enter(env);
        break;
    case CPU_INTERRUPT_NMI:
        cpu_svm_check_intercept_param(env, 0x61, 0, 0);
        reset_interrupt(cs, CPU_INTERRUPT_NMI);
        env->hflags2 |= HF2_NMI_MASK;
        do_interrupt_x86_hardirq(env, EXCP02_NMI, 1);
        break;
    case CPU_INTERRUPT_MCE:
        reset_interrupt(cs, CPU_INTERRUPT_MCE);
        do_interrupt_x86_hardirq(env, EXCP12_MCHK, 0);
        break;
    case CPU_INTERRUPT_HARD: {
        cpu_svm_check_intercept_param(env, 0x60, 0, 0);
        reset_interrupt(cs, CPU_INTERRUPT_HARD | CPU_INTERRUPT_VIRQ);
        int intno = 0;
        if (x86_sys_machine_ops.get_pic_interrupt) {
            X86Vcpu *cpu = x86_sys_cpu(env);
            with_bql([&] { intno = x86_sys_machine_ops.get_pic_interrupt(cpu); });
        }
        // -1: the request went away before the acknowledge (the
        // controller lowered it, or another vCPU took it): nothing to take.
        if (intno < 0) {
            break;
        }
        yavo_log_mask(CPU_LOG_INT, "Servicing hardware INT=0x%02x\n", intno);
        do_interrupt_x86_hardirq(env, intno, 1);
        break;
    }
    case CPU_INTERRUPT_VIRQ: {
        cpu_svm_check_intercept_param(env, 0x64, 0, 0);
        int intno = (int)sys_ldl_phys(env, env->vm_vmcb + 0x64);
        yavo_log_mask(CPU_LOG_INT, "Servicing virtual hardware INT=0x%02x\n", intno);
        do_interrupt_x86_hardirq(env, intno, 1);
        reset_interrupt(cs, CPU_INTERRUPT_VIRQ);
        env->int_ctl &= ~V_IRQ_MASK;
        break;
    }
    default:
        break;
    }
    return true;
}

bool x86_cpu_interrupts_masked(TcgVcpu *cs, uint32_t interrupt_request)
{
    // The same test as the interrupt step's own, on state only this vCPU's
    // thread writes.
    return x86_sys_pending_interrupt((X86CpuArchState *)cs->env, (int)interrupt_request) == 0;
}

void x86_cpu_exec_reset(TcgVcpu *cs)
{
    X86CpuArchState *env = (X86CpuArchState *)cs->env;
    cpu_svm_check_intercept_param(env, 0x63, 0, 0);
    X86Vcpu *cpu = x86_sys_cpu(env);
    uint32_t sipi = __atomic_load_n(&cs->interrupt_request, __ATOMIC_SEQ_CST) & CPU_INTERRUPT_SIPI;
    do_cpu_init(cpu);
    // INIT leaves a pending start-up IPI as the only request, in both
    // copies of the request word.
    __atomic_store_n(&cs->interrupt_request, sipi, __ATOMIC_SEQ_CST);
    // The vCPU waits for the start-up IPI.
    cs->exception_index = EXCP_HALTED;
}

bool x86_cpu_exec_halt(TcgVcpu *cs)
{
    X86CpuArchState *env = (X86CpuArchState *)cs->env;
    if (__atomic_load_n(&cs->interrupt_request, __ATOMIC_SEQ_CST) & CPU_INTERRUPT_POLL) {
        X86Vcpu *cpu = x86_sys_cpu(env);
        with_bql([&] {
            if (x86_sys_machine_ops.apic_poll_irq) {
                x86_sys_machine_ops.apic_poll_irq(cpu);
            }
            reset_interrupt(cs, CPU_INTERRUPT_POLL);
        });
    }
    uint32_t request = __atomic_load_n(&cs->interrupt_request, __ATOMIC_SEQ_CST);
    if (!x86_sys_pending_interrupt(env, (int)request)) {
        // An MWAIT also ends when its monitored line is written.
        if (!env->mwait_sleeping || !x86_monitor_line_changed(env)) {
            return false;
        }
    }
    if (env->mwait_sleeping || env->monitor_armed) {
        x86_mwait_sleep(env, false);
    }
    // HLT completes; a pending single step traps before the next
    // instruction.
    if (env->eflags & TF_MASK) {
        env->dr[6] |= 0x4000;
        do_interrupt_all(env, EXCP01_DB, 0, 0, env->eip, 0);
    }
    return true;
}

bool x86_need_replay_interrupt(uint32_t interrupt_request)
{
    return !(interrupt_request & CPU_INTERRUPT_POLL);
}

void helper_syscall(X86CpuArchState *env, int next_eip_addend)
{
    if (!(env->efer & EFER_SCE)) {
        raise_exception_err_ra(env, EXCP06_ILLOP, 0, SYS_GETPC());
    }
    uint32_t selector = (uint32_t)(env->star >> 32) & 0xffff;
    if (env->hflags & HF_LMA_MASK) {
        bool code64 = env->hflags & HF_CS64_MASK;
        env->regs[R_ECX] = env->eip + next_eip_addend;
        uint32_t eflags = sys_compute_eflags(env);
        env->regs[11] = eflags & ~(uint32_t)RF_MASK;
        sys_load_eflags(env, eflags & ~((uint32_t)env->fmask | RF_MASK), ~(CC_MASK_ALL | DF_MASK));
        load_segment_cache(env, R_CS, selector & 0xfffc, 0, 0xffffffff, 0x00a09b00);
        load_segment_cache(env, R_SS, (selector + 8) & 0xfffc, 0, 0xffffffff, 0x00c09300);
        env->eip = code64 ? env->lstar : env->cstar;
    } else {
        env->regs[R_ECX] = (uint32_t)(env->eip + next_eip_addend);
        env->eflags &= ~(uint64_t)(IF_MASK | RF_MASK | VM_MASK);
        load_segment_cache(env, R_CS, selector & 0xfffc, 0, 0xffffffff, 0x00c09b00);
        load_segment_cache(env, R_SS, (selector + 8) & 0xfffc, 0, 0xffffffff, 0x00c09300);
        env->eip = (uint32_t)env->star;
    }
}

void helper_check_io(X86CpuArchState *env, uint32_t port, uint32_t size)
{
    uintptr_t ra = SYS_GETPC();
    if (!(env->tr.flags & DESC_P) || ((env->tr.flags >> DESC_TYPE_SHIFT) & 0xf) != 9 ||
        env->tr.limit < 103) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    uint32_t io_offset = lduw_kernel(env, env->tr.base + 0x66, ra) + (port >> 3);
    if ((uint64_t)io_offset + 1 > env->tr.limit) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    uint32_t val = lduw_kernel(env, env->tr.base + io_offset, ra);
    val >>= (port & 7);
    uint32_t mask = (1u << size) - 1;
    if (val & mask) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
}
