// Exceptions and interrupts: raising them from helpers (SVM intercepts, the
// double-fault rule, the triple fault) and delivering them through the
// real-mode vector table or the protected- and long-mode IDT, with the stack
// switches and privilege changes; and the descriptor operations delivery
// shares with the segment helpers.
#include <assert.h>
#include <inttypes.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/ldst.h"
#include "system/runstate.h"
#include "target/i386/tcg/system/sys-bits.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/tcg/system/sys-mem.h"
#include "util/log.h"

using namespace sysbits;
using namespace sysmem;

namespace {

// Events after which the pushed EFLAGS image carries RF: faults and
// hardware interrupts, not traps or software interrupts.
bool is_fault_like(int intno, int is_int)
{
    if (is_int) {
        return false;
    }
    // RF in the saved image lets a restarted instruction run past its own code breakpoint once
    // IRET loads it. Page fault 14 falls to the default and gets it. The choice rests on the
    // number alone, so a hardware interrupt is judged by its vector too.
    switch (intno) {
    case EXCP01_DB:
    case EXCP03_INT3:
    case EXCP04_INTO:
    case EXCP08_DBLE:
    case EXCP12_MCHK:
        return false;
    default:
        return true;
    }
}

// The inner stack pointer of level LEVEL (a privilege, or IST + 3) from
// the 64-bit TSS.
uint64_t get_rsp_from_tss(X86CpuArchState *env, int level)
{
    if (!(env->tr.flags & DESC_P)) {
        raise_exception_err(env, EXCP0A_TSS, env->tr.selector & 0xfffc);
    }
    // Privileges 0, 1 and 2 give offsets 4, 12 and 20. An interrupt stack table index arrives with
    // 3 added, so IST 1 is level 4 and offset 36, which steps over the slot at 28.
    uint32_t index = 8 * level + 4;
    if ((uint64_t)index + 7 > env->tr.limit) {
        raise_exception_err(env, EXCP0A_TSS, env->tr.selector & 0xfffc);
    }
    uint64_t rsp = ldq_kernel(env, env->tr.base + index, 0);
    // The shift leaves the top address bit in use and what lies above it. Those bits must agree,
    // so the signed result has to be 0 or -1. With 48-bit addresses 0x0000800000000000 >> 47 gives
    // 1 and raises a stack fault. CR4 bit 12 in long mode moves the test to bit 56.
    int shift = (env->cr[4] & (1u << 12)) && (env->hflags & HF_LMA_MASK) ? 56 : 47;
    int64_t sext = (int64_t)rsp >> shift;
    if (sext != 0 && sext != -1) {
        raise_exception_err(env, EXCP0C_STACK, 0);
    }
    return rsp;
}

// Decides which event is delivered when INTNO arrives while `old_exception`
// is being delivered: the double-fault rule and the triple fault.
int check_exception(X86CpuArchState *env, int intno, int *error_code, uintptr_t retaddr)
{
    // The value is -1 once a delivery has run to its end in x86_cpu_do_interrupt. That is neither
    // contributory nor a page fault, so a first exception passes through unchanged.
    int old = env->old_exception;
    bool first_contributory = old == 0 || (old >= 10 && old <= 13);
    bool second_contributory = intno == 0 || (intno >= 10 && intno <= 13);

    yavo_log_mask(CPU_LOG_INT, "check_exception old: 0x%x new 0x%x\n", old, intno);
    // A further exception while a double fault is delivered has no vector left. A guest under SVM
    // exits to its host; otherwise a reset is requested and EXCP_HLT goes back to
    // raise_interrupt2, which stores it as the exception index.
    if (old == EXCP08_DBLE) {
        if (env->hflags & HF_GUEST_MASK) {
            cpu_vmexit(env, 0x7f, 0, retaddr);  // shutdown
        }
        yavo_log_mask(CPU_LOG_RESET, "Triple fault\n");
        yavo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        return EXCP_HLT;
    }
    // A #GP (13) that meets a missing segment (11) becomes vector 8 with error code 0, and so does
    // a page fault that meets 13 or 14. Order matters: 13 followed by a page fault is not merged,
    // and the page fault is delivered as itself.
    if ((first_contributory && second_contributory) ||
        (old == EXCP0E_PAGE && (second_contributory || intno == EXCP0E_PAGE))) {
        intno = EXCP08_DBLE;
        *error_code = 0;
    }
    // Recorded when the exception is raised, before its delivery starts, so that a fault inside
    // the delivery finds it. A vector such as 6 leaves the older value in place.
    if (second_contributory || intno == EXCP0E_PAGE || intno == EXCP08_DBLE) {
        env->old_exception = intno;
    }
    return intno;
}

void do_interrupt_real(X86CpuArchState *env, int intno, int is_int, uint64_t next_eip)
{
    SegmentCache *dt = &env->idt;
    if ((uint64_t)intno * 4 + 3 > dt->limit) {
        raise_exception_err(env, EXCP0D_GPF, intno * 8 + 2);
    }
    uint64_t ptr = dt->base + intno * 4;
    uint32_t offset = lduw_kernel(env, ptr, 0);
    uint32_t selector = lduw_kernel(env, ptr + 2, 0);

    StackAccess sa = {env, env->segs[R_SS].base, env->regs[R_ESP],
                      stack_mask(env->segs[R_SS].flags), sys_mmu_index_pl(env, 0), 0};
    uint64_t old_eip = is_int ? next_eip : env->eip;
    uint32_t old_cs = env->segs[R_CS].selector;
    pushw(&sa, (uint16_t)sys_compute_eflags(env));
    pushw(&sa, (uint16_t)old_cs);
    pushw(&sa, (uint16_t)old_eip);

    // The pushes move only the copy in sa. ESP is written once they have gone through, so a page
    // fault in one of them leaves the stack pointer, CS and EIP as they were.
    set_esp(env, sa.sp, sa.sp_mask);
    env->eip = offset;
    // Limit, descriptor flags and hidden flags of CS stay as they are; real mode changes just the
    // selector and a base of selector * 16, so 0xf000 gives 0xf0000.
    env->segs[R_CS].selector = selector;
    env->segs[R_CS].base = (uint64_t)selector << 4;
    env->eflags &= ~(uint64_t)(IF_MASK | TF_MASK | AC_MASK | RF_MASK);
}

// Delivery outside long mode checks the eight-byte gate, then the target code segment, then picks
// a stack, pushes the frame, and only after that changes EFLAGS, SS, ESP, CS and EIP. The checks
// must stay ahead of the changes, because a raise leaves this function at once and the new
// exception is delivered from the state it finds.
void do_interrupt_protected(X86CpuArchState *env, int intno, int is_int, int error_code,
                            uint64_t next_eip, int is_hw)
{
    bool has_error_code = !is_int && !is_hw && exception_has_error_code(intno);
    uint64_t old_eip = is_int ? next_eip : env->eip;
    int cpl = env->hflags & HF_CPL_MASK;

    SegmentCache *dt = &env->idt;
    if ((uint64_t)intno * 8 + 7 > dt->limit) {
        raise_exception_err(env, EXCP0D_GPF, intno * 8 + 2);
    }
    uint64_t ptr = dt->base + intno * 8;
    uint32_t e1 = ldl_kernel(env, ptr, 0);
    uint32_t e2 = ldl_kernel(env, ptr + 4, 0);
    int type = (e2 >> DESC_TYPE_SHIFT) & 0x1f;
    switch (type) {
    case 5:   // task gate
    case 6:   // 16-bit interrupt gate
    case 7:   // 16-bit trap gate
    case 14:  // 32-bit interrupt gate
    case 15:  // 32-bit trap gate
        break;
    default:
        raise_exception_err(env, EXCP0D_GPF, intno * 8 + 2);
    }
    int dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    // The gate's own DPL counts for software interrupts alone: it keeps CPL 3 from entering a DPL
    // 0 gate with INT n, while exceptions and hardware interrupts must get through from there.
    if (is_int && dpl < cpl) {
        raise_exception_err(env, EXCP0D_GPF, intno * 8 + 2);
    }
    if (type == 5) {
        if (!(e2 & DESC_P)) {
            raise_exception_err(env, EXCP0B_NOSEG, intno * 8 + 2);
        }
        switch_tss_ra(env, intno * 8, e1, e2, SWITCH_TSS_CALL, old_eip, has_error_code,
                      error_code, 0);
        return;
    }
    if (!(e2 & DESC_P)) {
        raise_exception_err(env, EXCP0B_NOSEG, intno * 8 + 2);
    }
    uint32_t selector = e1 >> 16;
    uint32_t offset = (e2 & 0xffff0000u) | (e1 & 0x0000ffffu);
    if ((selector & 0xfffc) == 0) {
        raise_exception_err(env, EXCP0D_GPF, 0);
    }
    if (!fetch_descriptor(env, selector, &e1, &e2, 0)) {
        raise_exception_err(env, EXCP0D_GPF, selector & 0xfffc);
    }
    if (!(e2 & DESC_S) || !(e2 & DESC_CS)) {
        raise_exception_err(env, EXCP0D_GPF, selector & 0xfffc);
    }
    dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    if (dpl > cpl) {
        raise_exception_err(env, EXCP0D_GPF, selector & 0xfffc);
    }
    if (!(e2 & DESC_P)) {
        raise_exception_err(env, EXCP0B_NOSEG, selector & 0xfffc);
    }
    // A conforming segment runs at the privilege it was entered from, so its DPL gives way to CPL
    // and the current stack is kept below.
    if (e2 & DESC_C) {
        dpl = cpl;
    }

    bool new_stack;
    uint32_t ss = 0, ss_e1 = 0, ss_e2 = 0;
    // Pushes use the MMU index of the new privilege. From CPL 3 into a DPL 0 handler, the inner
    // stack is written with the rights of level 0 although CPL still reads 3.
    StackAccess sa = {env, 0, 0, 0, sys_mmu_index_pl(env, dpl), 0};
    if (dpl < cpl) {
        // Inner privilege: the stack of that level from the TSS.
        uint32_t esp;
        get_ss_esp_from_tss(env, &ss, &esp, dpl, 0);
        if ((ss & 0xfffc) == 0) {
            raise_exception_err(env, EXCP0A_TSS, ss & 0xfffc);
        }
        if ((int)(ss & 3) != dpl) {
            raise_exception_err(env, EXCP0A_TSS, ss & 0xfffc);
        }
        if (!fetch_descriptor(env, ss, &ss_e1, &ss_e2, 0)) {
            raise_exception_err(env, EXCP0A_TSS, ss & 0xfffc);
        }
        int ss_dpl = (ss_e2 >> DESC_DPL_SHIFT) & 3;
        if (ss_dpl != dpl) {
            raise_exception_err(env, EXCP0A_TSS, ss & 0xfffc);
        }
        if (!(ss_e2 & DESC_S) || (ss_e2 & DESC_CS) || !(ss_e2 & DESC_W)) {
            raise_exception_err(env, EXCP0A_TSS, ss & 0xfffc);
        }
        if (!(ss_e2 & DESC_P)) {
            raise_exception_err(env, EXCP0A_TSS, ss & 0xfffc);
        }
        new_stack = true;
        sa.sp = esp;
        sa.sp_mask = stack_mask(ss_e2);
        sa.ss_base = get_seg_base(ss_e1, ss_e2);
    } else {
        // Virtual-8086 code has to be left for an inner stack, where its data segments can be
        // saved; a target that would keep the current stack is refused.
        if (env->eflags & VM_MASK) {
            raise_exception_err(env, EXCP0D_GPF, selector & 0xfffc);
        }
        new_stack = false;
        sa.sp = env->regs[R_ESP];
        sa.sp_mask = stack_mask(env->segs[R_SS].flags);
        sa.ss_base = env->segs[R_SS].base;
    }

    // Types 14 and 15 give 1 and pick 32-bit pushes, 6 and 7 give 0. RF is bit 16, which a 16-bit
    // FLAGS image cannot hold, hence the test on shift.
    int shift = type >> 3;  // 1: 32-bit gate
    uint32_t eflags = sys_compute_eflags(env);
    if (shift && is_fault_like(intno, is_int)) {
        eflags |= RF_MASK;
    }
    bool from_vm86 = env->eflags & VM_MASK;
    if (shift == 1) {
        if (new_stack) {
            if (from_vm86) {
                pushl(&sa, env->segs[R_GS].selector);
                pushl(&sa, env->segs[R_FS].selector);
                pushl(&sa, env->segs[R_DS].selector);
                pushl(&sa, env->segs[R_ES].selector);
            }
            pushl(&sa, env->segs[R_SS].selector);
            pushl(&sa, (uint32_t)env->regs[R_ESP]);
        }
        pushl(&sa, eflags);
        pushl(&sa, env->segs[R_CS].selector);
        pushl(&sa, (uint32_t)old_eip);
        if (has_error_code) {
            pushl(&sa, (uint32_t)error_code);
        }
    } else {
        if (new_stack) {
            if (from_vm86) {
                pushw(&sa, (uint16_t)env->segs[R_GS].selector);
                pushw(&sa, (uint16_t)env->segs[R_FS].selector);
                pushw(&sa, (uint16_t)env->segs[R_DS].selector);
                pushw(&sa, (uint16_t)env->segs[R_ES].selector);
            }
            pushw(&sa, (uint16_t)env->segs[R_SS].selector);
            pushw(&sa, (uint16_t)env->regs[R_ESP]);
        }
        pushw(&sa, (uint16_t)eflags);
        pushw(&sa, (uint16_t)env->segs[R_CS].selector);
        pushw(&sa, (uint16_t)old_eip);
        if (has_error_code) {
            pushw(&sa, (uint16_t)error_code);
        }
    }

    // Interrupt gates clear IF; every gate clears TF, NT, RF and VM.
    if ((type & 1) == 0) {
        env->eflags &= ~(uint64_t)IF_MASK;
    }
    // VM must be clear before the segment loads below, since load_segment_cache reads it to decide
    // whether segment bases have to be added.
    env->eflags &= ~(uint64_t)(TF_MASK | VM_MASK | RF_MASK | NT_MASK);

    if (new_stack) {
        if (from_vm86) {
            load_segment_cache(env, R_ES, 0, 0, 0, 0);
            load_segment_cache(env, R_DS, 0, 0, 0, 0);
            load_segment_cache(env, R_FS, 0, 0, 0, 0);
            load_segment_cache(env, R_GS, 0, 0, 0, 0);
        }
        ss = (ss & ~3u) | (uint32_t)dpl;
        // This load is what changes CPL: load_segment_cache takes it from the DPL of SS, not from
        // CS. Without a new stack the cached SS already has the right DPL and is left alone.
        load_segment_cache(env, R_SS, ss, get_seg_base(ss_e1, ss_e2), get_seg_limit(ss_e1, ss_e2),
                           ss_e2);
    }
    set_esp(env, sa.sp, sa.sp_mask);

    selector = (selector & 0xfffc) | (uint32_t)dpl;
    load_segment_cache(env, R_CS, selector, get_seg_base(e1, e2), get_seg_limit(e1, e2), e2);
    env->eip = offset;
}

// Long mode uses 16-byte gates of types 14 and 15 only, requires a 64-bit target segment, and
// pushes SS and RSP even when the privilege stays the same, so that a 64-bit IRET can pop five
// values in either case.
void do_interrupt64(X86CpuArchState *env, int intno, int is_int, int error_code,
                    uint64_t next_eip, int is_hw)
{
    bool has_error_code = !is_int && !is_hw && exception_has_error_code(intno);
    uint64_t old_eip = is_int ? next_eip : env->eip;
    int cpl = env->hflags & HF_CPL_MASK;

    SegmentCache *dt = &env->idt;
    if ((uint64_t)intno * 16 + 15 > dt->limit) {
        raise_exception_err(env, EXCP0D_GPF, intno * 8 + 2);
    }
    uint64_t ptr = dt->base + intno * 16;
    uint32_t e1 = ldl_kernel(env, ptr, 0);
    uint32_t e2 = ldl_kernel(env, ptr + 4, 0);
    uint32_t e3 = ldl_kernel(env, ptr + 8, 0);
    int type = (e2 >> DESC_TYPE_SHIFT) & 0x1f;
    if (type != 14 && type != 15) {
        raise_exception_err(env, EXCP0D_GPF, intno * 8 + 2);
    }
    int dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    if (is_int && dpl < cpl) {
        raise_exception_err(env, EXCP0D_GPF, intno * 8 + 2);
    }
    if (!(e2 & DESC_P)) {
        raise_exception_err(env, EXCP0B_NOSEG, intno * 8 + 2);
    }
    uint32_t selector = e1 >> 16;
    uint64_t offset = ((uint64_t)e3 << 32) | (e2 & 0xffff0000u) | (e1 & 0x0000ffffu);
    int ist = e2 & 7;
    if ((selector & 0xfffc) == 0) {
        raise_exception_err(env, EXCP0D_GPF, 0);
    }
    if (!fetch_descriptor(env, selector, &e1, &e2, 0)) {
        raise_exception_err(env, EXCP0D_GPF, selector & 0xfffc);
    }
    if (!(e2 & DESC_S) || !(e2 & DESC_CS)) {
        raise_exception_err(env, EXCP0D_GPF, selector & 0xfffc);
    }
    dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    if (dpl > cpl) {
        raise_exception_err(env, EXCP0D_GPF, selector & 0xfffc);
    }
    if (!(e2 & DESC_P)) {
        raise_exception_err(env, EXCP0B_NOSEG, selector & 0xfffc);
    }
    if (!(e2 & DESC_L) || (e2 & DESC_B)) {
        raise_exception_err(env, EXCP0D_GPF, selector & 0xfffc);
    }
    if (e2 & DESC_C) {
        dpl = cpl;
    }

    uint64_t esp;
    if (dpl < cpl || ist != 0) {
        // A nonzero IST index wins over the privilege rule, so such a vector gets its own stack
        // even when it interrupts code already running at the handler's level.
        esp = get_rsp_from_tss(env, ist != 0 ? ist + 3 : dpl);
    } else {
        if (env->eflags & VM_MASK) {
            raise_exception_err(env, EXCP0D_GPF, selector & 0xfffc);
        }
        esp = env->regs[R_ESP];
    }
    // RSP is rounded down before the pushes: 0x1008 becomes 0x1000 and SS lands at 0xff8. The
    // frame holds the unrounded RSP from the register, so the return restores the exact old value.
    StackAccess sa = {env, 0, esp & ~0xfull, 0, sys_mmu_index_pl(env, dpl), 0};

    uint32_t eflags = sys_compute_eflags(env);
    if (is_fault_like(intno, is_int)) {
        eflags |= RF_MASK;
    }
    pushq(&sa, env->segs[R_SS].selector);
    pushq(&sa, env->regs[R_ESP]);
    pushq(&sa, eflags);
    pushq(&sa, env->segs[R_CS].selector);
    pushq(&sa, old_eip);
    if (has_error_code) {
        pushq(&sa, (uint64_t)(int64_t)error_code);
    }

    if ((type & 1) == 0) {
        env->eflags &= ~(uint64_t)IF_MASK;
    }
    env->eflags &= ~(uint64_t)(TF_MASK | VM_MASK | RF_MASK | NT_MASK);

    if (dpl < cpl) {
        // A null SS whose RPL is the new privilege. A stack from the
        // interrupt stack table at the same privilege keeps SS, as the
        // processor does: only a change of privilege loads the null one.
        load_segment_cache(env, R_SS, (uint32_t)dpl, 0, 0, (uint32_t)dpl << DESC_DPL_SHIFT);
    }
    env->regs[R_ESP] = sa.sp;

    selector = (selector & 0xfffc) | (uint32_t)dpl;
    load_segment_cache(env, R_CS, selector, get_seg_base(e1, e2), get_seg_limit(e1, e2), e2);
    env->eip = offset;
}

int interrupt_log_count;

}  // namespace

// ---------------------------------------------------------------------------
// Descriptor operations

uint32_t stack_mask(uint32_t ss_flags)
{
    // The mask tells how much of the stack pointer counts. 0 stands for a 64-bit stack, the value
    // the long-mode frames put in StackAccess themselves; otherwise B chooses between ESP and SP.
    if (ss_flags & DESC_L) {
        return 0;
    }
    return (ss_flags & DESC_B) ? 0xffffffffu : 0xffff;
}

// Checks nothing but the table limit; null selectors, type, presence and privilege are left to the
// caller. Selector 0x1b has the table bit clear and reads GDT bytes 0x18 to 0x1f. On false the
// output words are not written.
bool fetch_descriptor(X86CpuArchState *env, uint32_t selector, uint32_t *e1, uint32_t *e2,
                      uintptr_t ra)
{
    SegmentCache *dt = (selector & 0x4) ? &env->ldt : &env->gdt;
    uint32_t index = selector & ~7u;
    if ((uint64_t)index + 7 > dt->limit) {
        return false;
    }
    uint64_t ptr = dt->base + index;
    *e1 = ldl_kernel(env, ptr, ra);
    *e2 = ldl_kernel(env, ptr + 4, ra);
    return true;
}

// Stores the segment and brings the hidden flags derived from it into line, without checking
// anything. A load of SS also sets CPL from the DPL in FLAGS, so a caller must pass the right DPL
// there even when the selector is null; loading CS alone does not change CPL.
void load_segment_cache(X86CpuArchState *env, int seg_reg, uint32_t selector, uint64_t base,
                        uint32_t limit, uint32_t flags)
{
    SegmentCache *sc = &env->segs[seg_reg];
    sc->selector = selector;
    sc->base = base;
    sc->limit = limit;
    sc->flags = flags;

    uint32_t hflags = env->hflags;
    if (seg_reg == R_CS) {
        if ((hflags & HF_LMA_MASK) && (flags & DESC_L)) {
            hflags |= HF_CS32_MASK | HF_SS32_MASK | HF_CS64_MASK;
        } else {
            hflags &= ~(uint32_t)(HF_CS32_MASK | HF_CS64_MASK);
            hflags |= ((flags >> 22) & 1) << HF_CS32_SHIFT;
        }
    }
    if (seg_reg == R_SS) {
        int cpl = (flags >> DESC_DPL_SHIFT) & 3;
        hflags = (hflags & ~(uint32_t)HF_CPL_MASK) | (uint32_t)cpl;
        // The MPX hidden flags depend on CPL; they follow at the next
        // bound-configuration update of the vCPU.
    }
    hflags &= ~(uint32_t)HF_SS32_MASK;
    hflags |= ((env->segs[R_SS].flags >> 22) & 1) << HF_SS32_SHIFT;
    // ADDSEG says whether the DS, ES and SS bases need adding. 64-bit code goes without; real
    // mode, virtual-8086 mode and 16-bit code set it unseen; 32-bit code can skip the addition
    // when the three bases are zero, as in a flat memory model.
    if (hflags & HF_CS64_MASK) {
        hflags &= ~(uint32_t)HF_ADDSEG_MASK;
    } else if (!(env->cr[0] & CR0_PE) || (env->eflags & VM_MASK) || !(hflags & HF_CS32_MASK)) {
        hflags |= HF_ADDSEG_MASK;
    } else {
        uint64_t bases = env->segs[R_DS].base | env->segs[R_ES].base | env->segs[R_SS].base;
        if (bases != 0) {
            hflags |= HF_ADDSEG_MASK;
        } else {
            hflags &= ~(uint32_t)HF_ADDSEG_MASK;
        }
    }
    env->hflags = hflags;
}

void get_ss_esp_from_tss(X86CpuArchState *env, uint32_t *ss_ptr, uint32_t *esp_ptr, int dpl,
                         uintptr_t ra)
{
    // Any TSS will do here, available or busy (TR holds the busy type
    // after reset).
    int type = (env->tr.flags >> DESC_TYPE_SHIFT) & 0xf;
    // Masking with 5 lets types 1, 3, 9 and 11 through and turns away the LDT and the gates. Bit 3
    // of the type, the TSS size, becomes the shift below.
    if (!(env->tr.flags & DESC_P) || (type & 5) != 1) {
        raise_exception_err_ra(env, EXCP0A_TSS, env->tr.selector & 0xfffc, ra);
    }
    int shift = type >> 3;
    // For DPL 1 a 32-bit TSS gives (4 + 2) << 1 = 12, with ESP at 12 and SS at 16; a 16-bit one
    // gives 6, with SP at 6 and SS at 8. The limit must reach the end of the slot, byte 19 or 9.
    uint32_t index = (dpl * 4 + 2) << shift;
    if ((uint64_t)index + (4u << shift) - 1 > env->tr.limit) {
        raise_exception_err_ra(env, EXCP0A_TSS, env->tr.selector & 0xfffc, ra);
    }
    if (shift == 0) {
        *esp_ptr = lduw_kernel(env, env->tr.base + index, ra);
        *ss_ptr = lduw_kernel(env, env->tr.base + index + 2, ra);
    } else {
        *esp_ptr = ldl_kernel(env, env->tr.base + index, ra);
        *ss_ptr = lduw_kernel(env, env->tr.base + index + 4, ra);
    }
}

// ---------------------------------------------------------------------------
// Raising

void raise_interrupt2(X86CpuArchState *env, int intno, int is_int, int error_code,
                      int next_eip_addend, uintptr_t retaddr)
{
    // Files the event in the vCPU and leaves the execution loop, so callers can rely on it not
    // returning. Delivery comes later, in x86_cpu_do_interrupt, from the fields set here. The
    // retaddr lets the guest state be restored to the instruction that raised.
    TcgVcpu *cs = x86_sys_tcg(env);
    if (!is_int) {
        // The intercept is tested with the vector first raised, ahead of the double-fault rule: a
        // page fault asks for 0x40 + 14 = 0x4e even if check_exception then turns it into vector
        // 8.
        cpu_svm_check_intercept_param(env, 0x40 + intno, (uint64_t)(int64_t)error_code, retaddr);
        intno = check_exception(env, intno, &error_code, retaddr);
    } else {
        cpu_svm_check_intercept_param(env, 0x75, 0, retaddr);
    }
    cs->exception_index = intno;
    env->error_code = error_code;
    env->exception_is_soft = is_int;
    // For a software interrupt this becomes the pushed return address: EIP 0x100 with an addend of
    // 2 saves 0x102. The exception wrappers pass 0.
    env->exception_next_ip = env->eip + (int64_t)next_eip_addend;
    cpu_loop_exit_restore(cs, retaddr);
}

void raise_interrupt(X86CpuArchState *env, int intno, int next_eip_addend)
{
    raise_interrupt2(env, intno, 1, 0, next_eip_addend, 0);
}

void helper_raise_interrupt(X86CpuArchState *env, int intno, int next_eip_addend)
{
    raise_interrupt(env, intno, next_eip_addend);
}

void raise_exception_err(X86CpuArchState *env, int exception_index, int error_code)
{
    raise_interrupt2(env, exception_index, 0, error_code, 0, 0);
}

void raise_exception_err_ra(X86CpuArchState *env, int exception_index, int error_code,
                            uintptr_t retaddr)
{
    raise_interrupt2(env, exception_index, 0, error_code, 0, retaddr);
}

void raise_exception(X86CpuArchState *env, int exception_index)
{
    raise_interrupt2(env, exception_index, 0, 0, 0, 0);
}

void raise_exception_ra(X86CpuArchState *env, int exception_index, uintptr_t retaddr)
{
    raise_interrupt2(env, exception_index, 0, 0, 0, retaddr);
}

void helper_raise_exception(X86CpuArchState *env, int exception_index)
{
    raise_exception(env, exception_index);
}

void helper_icebp(X86CpuArchState *env)
{
    // Does not go through raise_interrupt2, so the exception intercept is not tested here and
    // old_exception stays untouched. With exception_is_soft at 0, delivery skips the gate's DPL
    // test and pushes the current EIP.
    TcgVcpu *cs = x86_sys_tcg(env);
    env->hflags &= ~(uint32_t)HF_INHIBIT_IRQ_MASK;
    env->eflags &= ~(uint64_t)RF_MASK;
    cs->exception_index = EXCP01_DB;
    env->error_code = 0;
    env->exception_is_soft = 0;
    env->exception_next_ip = env->eip;
    cpu_loop_exit(cs);
}

void handle_unaligned_access(X86CpuArchState *env, uint64_t addr, int access_type, int mmu_idx,
                             uintptr_t retaddr)
{
    (void)addr;
    (void)access_type;
    (void)mmu_idx;
    raise_exception_ra(env, EXCP0D_GPF, retaddr);
}

// ---------------------------------------------------------------------------
// Delivery

bool exception_has_error_code(int intno)
{
    // Bits 8, 10 to 14 and 17 are set. Vector 14 gives 0x27d00 >> 14 = 9, whose low bit is 1, so a
    // page fault has an error code; vector 6 gives an even number and has none. The range test
    // also keeps the shift count valid.
    return intno >= 0 && intno < 18 && ((0x27d00u >> intno) & 1);
}

void do_interrupt_all(X86CpuArchState *env, int intno, int is_int, int error_code,
                      uint64_t next_eip, int is_hw)
{
    if (yavo_loglevel_mask(CPU_LOG_INT) && (env->cr[0] & CR0_PE)) {
        uint64_t pc = (uint64_t)(int64_t)(int32_t)(uint32_t)env->segs[R_CS].base + env->eip;
        yavo_log("%6d: v=%02x e=%04x i=%d cpl=%d IP=%04x:%016" PRIx64 " pc=%016" PRIx64
                 " SP=%04x:%016" PRIx64,
                 interrupt_log_count, intno, error_code, is_int, (int)(env->hflags & HF_CPL_MASK),
                 env->segs[R_CS].selector, env->eip, pc, env->segs[R_SS].selector,
                 env->regs[R_ESP]);
        if (intno == EXCP0E_PAGE) {
            yavo_log(" CR2=%016" PRIx64, env->cr[2]);
        } else {
            yavo_log(" env->regs[R_EAX]=%016" PRIx64, env->regs[R_EAX]);
        }
        yavo_log("\n");
        interrupt_log_count++;
    }
    if (env->cr[0] & CR0_PE) {
        if (env->hflags & HF_GUEST_MASK) {
            handle_even_inj(env, intno, is_int, error_code, is_hw, 0);
        }
        if (env->hflags & HF_LMA_MASK) {
            do_interrupt64(env, intno, is_int, error_code, next_eip, is_hw);
        } else {
            do_interrupt_protected(env, intno, is_int, error_code, next_eip, is_hw);
        }
    } else {
        if (env->hflags & HF_GUEST_MASK) {
            handle_even_inj(env, intno, is_int, error_code, is_hw, 1);
        }
        do_interrupt_real(env, intno, is_int, next_eip);
    }
    // Reached only when delivery ran to its end; one that raises skips this step. Bit 31 of the
    // word is cleared and the rest is written back unchanged.
    if (env->hflags & HF_GUEST_MASK) {
        uint32_t event_inj = sys_ldl_phys(env, env->vm_vmcb + 0xa8);
        sys_stl_phys(env, env->vm_vmcb + 0xa8, event_inj & ~0x80000000u);
    }
}

void do_interrupt_x86_hardirq(X86CpuArchState *env, int intno, int is_hw)
{
    // With is_int at 0 the gate's DPL is not tested, and is_hw keeps a vector such as 13 from
    // pushing an error code it does not have.
    do_interrupt_all(env, intno, 0, 0, 0, is_hw);
}

void x86_cpu_do_interrupt(TcgVcpu *cs)
{
    X86CpuArchState *env = (X86CpuArchState *)cs->env;
    if (cs->exception_index == EXCP_VMEXIT) {
        assert(env->old_exception == -1 && "env->old_exception == -1");
        do_vmexit(env);
        return;
    }
    do_interrupt_all(env, cs->exception_index, env->exception_is_soft, env->error_code,
                     env->exception_next_ip, 0);
    // A raise inside the delivery leaves through the execution loop and does not get here. The
    // record then survives, which is how check_exception knows that the second fault came from
    // delivering the first.
    env->old_exception = -1;
}
