// Segment-register loads, LLDT and LTR, far jumps, calls and returns
// (through call gates and tasks), IRET in every mode, SYSENTER, SYSEXIT and
// SYSRET, and the descriptor probes LSL, LAR, VERR and VERW.
#include <assert.h>

#include "accel/tcg/cpu-exec.h"
#include "target/i386/tcg/system/sys-bits.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "target/i386/tcg/system/sys-mem.h"

using namespace sysbits;
using namespace sysmem;

namespace {

constexpr uint64_t EFER_SCE = 1u << 0;
constexpr uint64_t EFER_LMA = 1u << 10;

int cpl_of(X86CpuArchState *env)
{
    return env->hflags & HF_CPL_MASK;
}

uint64_t desc_ptr(X86CpuArchState *env, uint32_t selector)
{
    // Makes no limit check of its own, so it may be used only after fetch_descriptor has accepted
    // the same selector, as helper_load_seg does.
    SegmentCache *dt = (selector & 4) ? &env->ldt : &env->gdt;
    return dt->base + (selector & ~7u);
}

void stl_kernel(X86CpuArchState *env, uint64_t addr, uint32_t val, uintptr_t ra)
{
    // Descriptor tables are written with the kernel MMU index whatever the CPL: a segment load at
    // CPL 3 must still be able to mark a descriptor in a supervisor-only page.
    st_idx(env, addr, val, GMO_32, sys_mmu_index_kernel(env), ra);
}

[[noreturn]] void gp(X86CpuArchState *env, int code, uintptr_t ra)
{
    raise_exception_err_ra(env, EXCP0D_GPF, code, ra);
}

bool is_canonical(X86CpuArchState *env, uint64_t addr)
{
    int shift = ((env->cr[4] & (1u << 12)) && (env->hflags & HF_LMA_MASK)) ? 56 : 47;
    int64_t sext = (int64_t)addr >> shift;
    return sext == 0 || sext == -1;
}

// The stack pointer of privilege DPL from the 64-bit TSS.
uint64_t rsp_from_tss64(X86CpuArchState *env, int dpl, uintptr_t ra)
{
    if (!(env->tr.flags & DESC_P)) {
        raise_exception_err_ra(env, EXCP0A_TSS, env->tr.selector & 0xfffc, ra);
    }
    uint32_t index = 8 * dpl + 4;
    if ((uint64_t)index + 7 > env->tr.limit) {
        raise_exception_err_ra(env, EXCP0A_TSS, env->tr.selector & 0xfffc, ra);
    }
    uint64_t rsp = helper_ldq_mmu(env, env->tr.base + index,
                                  make_memop_idx(GMO_64, sys_mmu_index_kernel(env)), ra);
    if (!is_canonical(env, rsp)) {
        raise_exception_err_ra(env, EXCP0C_STACK, 0, ra);
    }
    return rsp;
}

// Loads CS for a same-privilege transfer to a code segment, checking the
// DPL/RPL rules of far JMP and CALL; raises what they give.
void check_code_target(X86CpuArchState *env, uint32_t selector, uint32_t e2, uintptr_t ra)
{
    // Only judges the segment; the caller loads CS afterwards, with the RPL replaced by CPL. At
    // CPL 3 a conforming DPL 0 segment passes and runs at 3, while a non-conforming one needs DPL
    // 3 exactly. RPL counts only in the second case.
    int cpl = cpl_of(env);
    int dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    int rpl = selector & 3;
    if (e2 & DESC_C) {
        if (dpl > cpl) {
            gp(env, selector & 0xfffc, ra);
        }
    } else if (rpl > cpl || dpl != cpl) {
        gp(env, selector & 0xfffc, ra);
    }
    if (!(e2 & DESC_P)) {
        raise_exception_err_ra(env, EXCP0B_NOSEG, selector & 0xfffc, ra);
    }
}

// Data registers whose segment the new, less privileged CPL may not use
// are made null.
void validate_seg(X86CpuArchState *env, int seg_reg, int cpl)
{
    SegmentCache *sc = &env->segs[seg_reg];
    // In long mode FS and GS can carry a base that did not come from a descriptor, with a null
    // selector beside it; clearing them here would disturb that state.
    if ((seg_reg == R_FS || seg_reg == R_GS) && (sc->selector & 0xfffc) == 0) {
        return;
    }
    int dpl = (sc->flags >> DESC_DPL_SHIFT) & 3;
    bool data_or_nonconforming = !(sc->flags & DESC_CS) || !(sc->flags & DESC_C);
    // On a return to CPL 3, a DPL 0 segment left in DS gets selector 0 and loses its present bit,
    // so the outer code cannot go on using it. Conforming code is exempt because its DPL does not
    // restrict less privileged readers.
    if (data_or_nonconforming && dpl < cpl) {
        load_segment_cache(env, seg_reg, 0, sc->base, sc->limit, sc->flags & ~DESC_P);
    }
}

// Serves both far RET and IRET. It pops EIP, CS and, for IRET, EFLAGS through sa, checks the code
// segment, and on a way out to an outer level pops and checks ESP and SS as well. Registers are
// written only after the checks they depend on, so a fault leaves the old stack pointer in place
// and the instruction can be run again. SHIFT is 0, 1 or 2 for 16-, 32- or 64-bit pops.
void ret_protected(X86CpuArchState *env, int shift, int is_iret, int addend, uintptr_t ra)
{
    int cpl = cpl_of(env);
    StackAccess sa = {env, env->segs[R_SS].base, env->regs[R_ESP],
                      stack_mask(env->segs[R_SS].flags), sys_mmu_index_pl(env, cpl), ra};
    bool sp64 = shift == 2;  // the whole RSP is written back
    uint64_t new_eip;
    uint32_t new_cs, new_eflags = 0;
    if (shift == 2) {
        new_eip = popq(&sa);
        new_cs = (uint32_t)popq(&sa) & 0xffff;
        if (is_iret) {
            new_eflags = (uint32_t)popq(&sa);
        }
    } else if (shift == 1) {
        new_eip = popl(&sa);
        new_cs = popl(&sa) & 0xffff;
        if (is_iret) {
            new_eflags = popl(&sa);
            // VM is obeyed only at CPL 0 outside long mode. Elsewhere the popped bit is ignored,
            // since none of the EFLAGS masks at the end of this function contains bit 17.
            if ((new_eflags & VM_MASK) && cpl == 0 && !(env->hflags & HF_LMA_MASK)) {
                // Back to virtual-8086 mode.
                uint32_t new_esp = popl(&sa);
                uint32_t new_ss = popl(&sa) & 0xffff;
                uint32_t new_es = popl(&sa) & 0xffff;
                uint32_t new_ds = popl(&sa) & 0xffff;
                uint32_t new_fs = popl(&sa) & 0xffff;
                uint32_t new_gs = popl(&sa) & 0xffff;
                // The six extra values are popped before any state changes, so a page fault among
                // them does no harm. EFLAGS goes first because load_segment_cache has to see VM
                // set. The flags 0xf300 hold DPL 3, so loading SS moves CPL to 3.
                sys_load_eflags(env, new_eflags, 0x3e7300);
                auto vm86 = [&](int seg, uint32_t sel) {
                    load_segment_cache(env, seg, sel, (uint64_t)sel << 4, 0xffff, 0xf300);
                };
                vm86(R_CS, new_cs);
                vm86(R_SS, new_ss);
                vm86(R_ES, new_es);
                vm86(R_DS, new_ds);
                vm86(R_FS, new_fs);
                vm86(R_GS, new_gs);
                env->eip = new_eip & 0xffff;
                env->regs[R_ESP] = new_esp;
                return;
            }
        }
    } else {
        new_eip = popw(&sa);
        new_cs = popw(&sa);
        if (is_iret) {
            new_eflags = popw(&sa);
        }
    }

    if ((new_cs & 0xfffc) == 0) {
        gp(env, 0, ra);
    }
    uint32_t e1, e2;
    if (!fetch_descriptor(env, new_cs, &e1, &e2, ra)) {
        gp(env, new_cs & 0xfffc, ra);
    }
    int rpl = new_cs & 3;
    int dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    // The RPL of the popped CS is the privilege being returned to. It may equal CPL or be a larger
    // number; a return cannot raise privilege.
    if (!(e2 & DESC_S) || !(e2 & DESC_CS) || rpl < cpl) {
        gp(env, new_cs & 0xfffc, ra);
    }
    if (e2 & DESC_C) {
        if (dpl > rpl) {
            gp(env, new_cs & 0xfffc, ra);
        }
    } else if (dpl != rpl) {
        gp(env, new_cs & 0xfffc, ra);
    }
    if (!(e2 & DESC_P)) {
        raise_exception_err_ra(env, EXCP0B_NOSEG, new_cs & 0xfffc, ra);
    }

    // For RET n the addend first skips the parameters on the inner stack, which brings sa to the
    // saved ESP and SS. On an outward return it is added again to the popped ESP, to drop the
    // caller's own copy: RET 8 with a popped ESP of 0x1000 leaves 0x1008.
    sa.sp += addend;
    if (rpl == cpl && (!(env->hflags & HF_CS64_MASK) || !is_iret)) {
        // Same privilege.
        load_segment_cache(env, R_CS, new_cs, get_seg_base(e1, e2), get_seg_limit(e1, e2), e2);
    } else {
        // Outer privilege (and every 64-bit IRET): the stack comes back too.
        uint64_t new_esp;
        uint32_t new_ss;
        if (shift == 2) {
            new_esp = popq(&sa);
            new_ss = (uint32_t)popq(&sa) & 0xffff;
        } else if (shift == 1) {
            new_esp = popl(&sa);
            new_ss = popl(&sa) & 0xffff;
        } else {
            new_esp = popw(&sa);
            new_ss = popw(&sa);
        }
        if ((new_ss & 0xfffc) == 0) {
            // A null SS is what do_interrupt64 loads on entry to an inner level, so a long-mode
            // return to level 0, 1 or 2 may find one in the frame. The descriptor made up here
            // carries RPL as its DPL, from which load_segment_cache sets CPL.
            if ((env->hflags & HF_LMA_MASK) && rpl != 3) {
                load_segment_cache(env, R_SS, new_ss, 0, 0xffffffff,
                                   0x00c09300u | ((uint32_t)rpl << DESC_DPL_SHIFT));
            } else {
                gp(env, 0, ra);
            }
        } else {
            uint32_t ss_e1, ss_e2;
            if ((int)(new_ss & 3) != rpl) {
                gp(env, new_ss & 0xfffc, ra);
            }
            if (!fetch_descriptor(env, new_ss, &ss_e1, &ss_e2, ra)) {
                gp(env, new_ss & 0xfffc, ra);
            }
            if (!(ss_e2 & DESC_S) || (ss_e2 & DESC_CS) || !(ss_e2 & DESC_W)) {
                gp(env, new_ss & 0xfffc, ra);
            }
            if ((int)((ss_e2 >> DESC_DPL_SHIFT) & 3) != rpl) {
                gp(env, new_ss & 0xfffc, ra);
            }
            if (!(ss_e2 & DESC_P)) {
                raise_exception_err_ra(env, EXCP0B_NOSEG, new_ss & 0xfffc, ra);
            }
            load_segment_cache(env, R_SS, new_ss, get_seg_base(ss_e1, ss_e2),
                               get_seg_limit(ss_e1, ss_e2), ss_e2);
        }
        load_segment_cache(env, R_CS, new_cs, get_seg_base(e1, e2), get_seg_limit(e1, e2), e2);
        // The width of the restored stack pointer follows the target, not the operand size: 64-bit
        // code takes the whole RSP, other code the B bit of SS. SS must be loaded by now, because
        // the mask is read from its cache.
        sp64 = (env->hflags & HF_LMA_MASK) && (e2 & DESC_L);
        sa.sp_mask = sp64 ? 0 : stack_mask(env->segs[R_SS].flags);
        sa.sp = new_esp + addend;
        validate_seg(env, R_ES, rpl);
        validate_seg(env, R_DS, rpl);
        validate_seg(env, R_FS, rpl);
        validate_seg(env, R_GS, rpl);
    }
    if (sp64) {
        env->regs[R_ESP] = sa.sp;
    } else {
        set_esp(env, sa.sp, sa.sp_mask);
    }
    env->eip = new_eip;
    if (is_iret) {
        // Here cpl is the level before the return, so the code that ran IRET decides what may
        // change. Level 0 may write IOPL (bits 12 and 13) and IF (bit 9); a level within IOPL may
        // write IF but not IOPL; others neither. At CPL 3 with IOPL 0 a popped IF is ignored.
        int iopl = (env->eflags >> 12) & 3;
        uint32_t mask;
        if (cpl == 0) {
            mask = 0x257300;
        } else if (cpl <= iopl) {
            mask = 0x254300;
        } else {
            mask = 0x254100;
        }
        if (shift == 0) {
            mask &= 0xffff;
        }
        sys_load_eflags(env, new_eflags, mask);
    }
}

// Probes shared by LSL, LAR, VERR and VERW: the descriptor of SELECTOR
// when it passes the privilege test, else false.
bool probe_desc(X86CpuArchState *env, uint32_t selector, uint32_t *e1, uint32_t *e2,
                uintptr_t ra)
{
    // Fails only for a null selector or one past its table limit. The privilege test is separate,
    // in privilege_ok, because conforming code segments are let off it.
    if ((selector & 0xfffc) == 0) {
        return false;
    }
    return fetch_descriptor(env, selector, e1, e2, ra);
}

bool privilege_ok(X86CpuArchState *env, uint32_t selector, uint32_t e2)
{
    int dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    int rpl = selector & 3;
    int cpl = cpl_of(env);
    // The DPL must be no more privileged than either CPL or RPL: at CPL 0 a selector with RPL 3
    // still fails on a DPL 0 segment.
    return dpl >= cpl && dpl >= rpl;
}

void set_zf(X86CpuArchState *env, bool set)
{
    // Flags are kept lazily, and cc_src holds the real EFLAGS bits only while cc_op is 0. LSL and
    // LAR therefore need them worked out before the call; VERR and VERW do that themselves instead
    // of coming here.
    assert(env->cc_op == 0 && "(env->cc_op) == CC_OP_EFLAGS");
    if (set) {
        env->cc_src |= CC_Z;
    } else {
        env->cc_src &= ~(uint64_t)CC_Z;
    }
}

}  // namespace

void helper_load_seg(X86CpuArchState *env, int seg_reg, int selector)
{
    uintptr_t ra = SYS_GETPC();
    uint32_t sel = (uint32_t)selector & 0xffff;
    int cpl = cpl_of(env);
    // Selectors 0 to 3 are null. Data registers accept one and fault only when used. SS accepts
    // one just in 64-bit code below CPL 3, and its made-up flags must carry the current CPL as
    // DPL, or the load would change the privilege.
    if ((sel & 0xfffc) == 0) {
        if (seg_reg == R_SS) {
            if (!(env->hflags & HF_CS64_MASK) || cpl == 3) {
                gp(env, 0, ra);
            }
            load_segment_cache(env, R_SS, sel, 0, 0, (uint32_t)cpl << DESC_DPL_SHIFT);
        } else {
            load_segment_cache(env, seg_reg, sel, 0, 0, 0);
        }
        return;
    }
    uint32_t e1, e2;
    if (!fetch_descriptor(env, sel, &e1, &e2, ra)) {
        gp(env, sel & 0xfffc, ra);
    }
    if (!(e2 & DESC_S)) {
        gp(env, sel & 0xfffc, ra);
    }
    int rpl = sel & 3;
    int dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    if (seg_reg == R_SS) {
        // The stack segment has to match CPL exactly in both RPL and DPL, since CPL is derived
        // from it. If it is not present the fault is a stack fault, where the other registers
        // raise a missing-segment fault.
        if (rpl != cpl || (e2 & DESC_CS) || !(e2 & DESC_W) || dpl != cpl) {
            gp(env, sel & 0xfffc, ra);
        }
        if (!(e2 & DESC_P)) {
            raise_exception_err_ra(env, EXCP0C_STACK, sel & 0xfffc, ra);
        }
    } else {
        // Masking with both bits and comparing with DESC_CS picks out code that cannot be read.
        // Data segments pass here whether or not they can be written.
        if ((e2 & (DESC_CS | DESC_R)) == DESC_CS) {
            gp(env, sel & 0xfffc, ra);
        }
        if (!((e2 & DESC_CS) && (e2 & DESC_C))) {
            if (dpl < cpl || dpl < rpl) {
                gp(env, sel & 0xfffc, ra);
            }
        }
        if (!(e2 & DESC_P)) {
            raise_exception_err_ra(env, EXCP0B_NOSEG, sel & 0xfffc, ra);
        }
    }
    // The accessed bit is written back only when it was clear, which spares a write to the table
    // on later loads. It is also set in e2, so the cached flags agree with memory. The write can
    // fault, so it comes before the register is changed.
    if (!(e2 & DESC_A)) {
        e2 |= DESC_A;
        stl_kernel(env, desc_ptr(env, sel) + 4, e2, ra);
    }
    load_segment_cache(env, seg_reg, sel, get_seg_base(e1, e2), get_seg_limit(e1, e2), e2);
}

void helper_lldt(X86CpuArchState *env, int selector)
{
    uintptr_t ra = SYS_GETPC();
    uint32_t sel = (uint32_t)selector & 0xffff;
    if ((sel & 0xfffc) == 0) {
        // With a limit of 0 the test in fetch_descriptor, index + 7 > limit, is true for any
        // index, so selectors with the table bit set are refused from now on.
        env->ldt.base = 0;
        env->ldt.limit = 0;
    } else {
        if (sel & 4) {
            gp(env, sel & 0xfffc, ra);
        }
        bool lm = env->hflags & HF_LMA_MASK;
        // System descriptors take 16 bytes in long mode, the third word being the upper half of
        // the base. Selector 0x28 then needs GDT bytes 0x28 to 0x37, and not just up to 0x2f. An
        // LDT must itself be described in the GDT, hence the test of bit 2 above.
        uint32_t entry_limit = lm ? 15 : 7;
        uint32_t index = sel & ~7u;
        if ((uint64_t)index + entry_limit > env->gdt.limit) {
            gp(env, sel & 0xfffc, ra);
        }
        uint64_t ptr = env->gdt.base + index;
        uint32_t e1 = ldl_kernel(env, ptr, ra);
        uint32_t e2 = ldl_kernel(env, ptr + 4, ra);
        if ((e2 & DESC_S) || ((e2 >> DESC_TYPE_SHIFT) & 0xf) != 2) {
            gp(env, sel & 0xfffc, ra);
        }
        if (!(e2 & DESC_P)) {
            raise_exception_err_ra(env, EXCP0B_NOSEG, sel & 0xfffc, ra);
        }
        uint64_t base = get_seg_base(e1, e2);
        if (lm) {
            base |= (uint64_t)ldl_kernel(env, ptr + 8, ra) << 32;
        }
        env->ldt.base = base;
        env->ldt.limit = get_seg_limit(e1, e2);
        env->ldt.flags = e2;
    }
    env->ldt.selector = sel;
}

void helper_ltr(X86CpuArchState *env, int selector)
{
    uintptr_t ra = SYS_GETPC();
    uint32_t sel = (uint32_t)selector & 0xffff;
    if ((sel & 0xfffc) == 0) {
        env->tr.base = 0;
        env->tr.limit = 0;
        env->tr.flags = 0;
    } else {
        if (sel & 4) {
            gp(env, sel & 0xfffc, ra);
        }
        bool lm = env->hflags & HF_LMA_MASK;
        uint32_t entry_limit = lm ? 15 : 7;
        uint32_t index = sel & ~7u;
        if ((uint64_t)index + entry_limit > env->gdt.limit) {
            gp(env, sel & 0xfffc, ra);
        }
        uint64_t ptr = env->gdt.base + index;
        uint32_t e1 = ldl_kernel(env, ptr, ra);
        uint32_t e2 = ldl_kernel(env, ptr + 4, ra);
        int type = (e2 >> DESC_TYPE_SHIFT) & 0xf;
        // Types 1 and 9, an available 16- or 32-bit TSS, pass the mask. The busy types 3 and 11 do
        // not, so the same TSS cannot be loaded twice.
        if ((e2 & DESC_S) || (type & 7) != 1) {
            gp(env, sel & 0xfffc, ra);
        }
        if (!(e2 & DESC_P)) {
            raise_exception_err_ra(env, EXCP0B_NOSEG, sel & 0xfffc, ra);
        }
        uint64_t base = get_seg_base(e1, e2);
        if (lm) {
            uint32_t e3 = ldl_kernel(env, ptr + 8, ra);
            uint32_t e4 = ldl_kernel(env, ptr + 12, ra);
            if ((e4 >> DESC_TYPE_SHIFT) & 0x1f) {
                gp(env, sel & 0xfffc, ra);
            }
            base |= (uint64_t)e3 << 32;
        }
        env->tr.base = base;
        env->tr.limit = get_seg_limit(e1, e2);
        env->tr.flags = e2;
        // DESC_R is bit 9 of the word, which in a TSS descriptor is the busy bit: type 9 becomes
        // 11. Only the table gets it; the cached flags keep the available type, and
        // get_ss_esp_from_tss accepts both.
        stl_kernel(env, ptr + 4, e2 | DESC_R, ra);  // busy in the table
    }
    env->tr.selector = sel;
}

// A code segment is entered directly, a TSS or task gate leads to a task switch, and a call gate
// supplies its own CS and EIP, so that new_eip is ignored. A jump saves no return address and so
// cannot change privilege: both paths to a code segment load CS with the RPL set to the current
// CPL.
void helper_ljmp_protected(X86CpuArchState *env, int new_cs, uint64_t new_eip, uint64_t next_eip)
{
    uintptr_t ra = SYS_GETPC();
    uint32_t sel = (uint32_t)new_cs & 0xffff;
    int cpl = cpl_of(env);
    if ((sel & 0xfffc) == 0) {
        gp(env, 0, ra);
    }
    uint32_t e1, e2;
    if (!fetch_descriptor(env, sel, &e1, &e2, ra)) {
        gp(env, sel & 0xfffc, ra);
    }
    if (e2 & DESC_S) {
        if (!(e2 & DESC_CS)) {
            gp(env, sel & 0xfffc, ra);
        }
        check_code_target(env, sel, e2, ra);
        uint32_t limit = get_seg_limit(e1, e2);
        if (new_eip > limit && !((env->hflags & HF_LMA_MASK) && (e2 & DESC_L))) {
            gp(env, 0, ra);
        }
        load_segment_cache(env, R_CS, (sel & 0xfffc) | (uint32_t)cpl, get_seg_base(e1, e2), limit,
                           e2);
        env->eip = new_eip;
        return;
    }

    int dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    int rpl = sel & 3;
    int type = (e2 >> DESC_TYPE_SHIFT) & 0xf;
    uint64_t gate_eip;
    if (env->efer & EFER_LMA) {
        // With long mode active a jump through a system descriptor can only mean a 64-bit call
        // gate. Task switches and 16-bit gates are refused before their fields are read.
        if (type != 12 || dpl < cpl || dpl < rpl) {
            gp(env, sel & 0xfffc, ra);
        }
        if (!(e2 & DESC_P)) {
            raise_exception_err_ra(env, EXCP0B_NOSEG, sel & 0xfffc, ra);
        }
        SegmentCache *dt = (sel & 4) ? &env->ldt : &env->gdt;
        uint32_t index = sel & ~7u;
        if ((uint64_t)index + 15 > dt->limit) {
            gp(env, sel & 0xfffc, ra);
        }
        uint32_t e3 = ldl_kernel(env, dt->base + index + 8, ra);
        uint32_t e4 = ldl_kernel(env, dt->base + index + 12, ra);
        // These bits lie where the upper half of a 16-byte gate would hold a type. They must be
        // zero, so that half cannot pass for a descriptor in its own right.
        if ((e4 >> DESC_TYPE_SHIFT) & 0x1f) {
            gp(env, sel & 0xfffc, ra);
        }
        gate_eip = ((uint64_t)e3 << 32) | (e2 & 0xffff0000u) | (e1 & 0xffff);
    } else {
        switch (type) {
        case 1:  // 16-bit available TSS
        case 5:  // task gate
        case 9:  // 32-bit available TSS
            if (dpl < cpl || dpl < rpl) {
                gp(env, sel & 0xfffc, ra);
            }
            switch_tss_ra(env, (int)sel, e1, e2, SWITCH_TSS_JMP, next_eip, false, 0, ra);
            return;
        case 4:
        case 12:
            if (dpl < cpl || dpl < rpl) {
                gp(env, sel & 0xfffc, ra);
            }
            if (!(e2 & DESC_P)) {
                raise_exception_err_ra(env, EXCP0B_NOSEG, sel & 0xfffc, ra);
            }
            gate_eip = e1 & 0xffff;
            if (type == 12) {
                gate_eip |= e2 & 0xffff0000u;
            }
            break;
        default:
            gp(env, sel & 0xfffc, ra);
        }
    }

    // Through a call gate, to the same privilege.
    uint32_t gate_cs = e1 >> 16;
    if (!fetch_descriptor(env, gate_cs, &e1, &e2, ra)) {
        gp(env, gate_cs & 0xfffc, ra);
    }
    dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    // A jump gate does not raise privilege as a call gate may: conforming targets need DPL at or
    // below CPL, others exactly CPL. In long mode the target must be 64-bit code, with L set and B
    // clear.
    bool bad = !(e2 & DESC_S) || !(e2 & DESC_CS) ||
               ((e2 & DESC_C) ? dpl > cpl : dpl != cpl) ||
               ((env->efer & EFER_LMA) && (!(e2 & DESC_L) || (e2 & DESC_B))) || !(e2 & DESC_P);
    if (bad) {
        gp(env, gate_cs & 0xfffc, ra);
    }
    uint32_t limit = get_seg_limit(e1, e2);
    if (gate_eip > limit && !((env->hflags & HF_LMA_MASK) && (e2 & DESC_L))) {
        gp(env, 0, ra);
    }
    load_segment_cache(env, R_CS, (gate_cs & 0xfffc) | (uint32_t)cpl, get_seg_base(e1, e2), limit,
                       e2);
    env->eip = gate_eip;
}

// Pushes CS and then the return offset, so that a far return pops the offset first. ESP, EIP and
// CS are written after both pushes, which leaves the old state whole if one of them faults.
void helper_lcall_real(X86CpuArchState *env, uint32_t new_cs, uint64_t new_eip, int shift,
                       uint32_t next_eip)
{
    uintptr_t ra = SYS_GETPC();
    StackAccess sa = {env, env->segs[R_SS].base, env->regs[R_ESP],
                      stack_mask(env->segs[R_SS].flags), sys_mmu_index_pl(env, 0), ra};
    if (shift) {
        pushl(&sa, env->segs[R_CS].selector);
        pushl(&sa, next_eip);
    } else {
        pushw(&sa, (uint16_t)env->segs[R_CS].selector);
        pushw(&sa, (uint16_t)next_eip);
    }
    set_esp(env, sa.sp, sa.sp_mask);
    env->eip = (uint32_t)new_eip;
    env->segs[R_CS].selector = new_cs & 0xffff;
    env->segs[R_CS].base = (uint64_t)(new_cs & 0xffff) << 4;
}

// Takes one of three ways: straight to a code segment at the same privilege, a task switch, or
// through a call gate. Only the gate can raise privilege, and then SS, ESP and the parameters move
// to a stack from the TSS. SHIFT matters on the direct way alone; a gate brings its own size.
// Stack writes go through sa, and the registers follow.
void helper_lcall_protected(X86CpuArchState *env, int new_cs, uint64_t new_eip, int shift,
                            uint64_t next_eip)
{
    uintptr_t ra = SYS_GETPC();
    uint32_t sel = (uint32_t)new_cs & 0xffff;
    int cpl = cpl_of(env);
    if ((sel & 0xfffc) == 0) {
        gp(env, 0, ra);
    }
    uint32_t e1, e2;
    if (!fetch_descriptor(env, sel, &e1, &e2, ra)) {
        gp(env, sel & 0xfffc, ra);
    }
    if (e2 & DESC_S) {
        if (!(e2 & DESC_CS)) {
            gp(env, sel & 0xfffc, ra);
        }
        check_code_target(env, sel, e2, ra);
        if (shift == 2) {
            StackAccess sa = {env, 0, env->regs[R_ESP], 0, sys_mmu_index_pl(env, cpl), ra};
            pushq(&sa, env->segs[R_CS].selector);
            pushq(&sa, next_eip);
            load_segment_cache(env, R_CS, (sel & 0xfffc) | (uint32_t)cpl, get_seg_base(e1, e2),
                               get_seg_limit(e1, e2), e2);
            env->regs[R_ESP] = sa.sp;
            env->eip = new_eip;
            return;
        }
        StackAccess sa = {env, env->segs[R_SS].base, env->regs[R_ESP],
                          stack_mask(env->segs[R_SS].flags), sys_mmu_index_pl(env, cpl), ra};
        if (shift) {
            pushl(&sa, env->segs[R_CS].selector);
            pushl(&sa, (uint32_t)next_eip);
        } else {
            pushw(&sa, (uint16_t)env->segs[R_CS].selector);
            pushw(&sa, (uint16_t)next_eip);
        }
        uint32_t limit = get_seg_limit(e1, e2);
        if (new_eip > limit) {
            gp(env, sel & 0xfffc, ra);
        }
        // ESP is committed only after the limit test above, so a call to an offset outside the
        // segment faults with the stack pointer unchanged.
        set_esp(env, sa.sp, sa.sp_mask);
        load_segment_cache(env, R_CS, (sel & 0xfffc) | (uint32_t)cpl, get_seg_base(e1, e2), limit,
                           e2);
        env->eip = new_eip;
        return;
    }

    // System descriptor: a call gate or a task.
    int type = (e2 >> DESC_TYPE_SHIFT) & 0x1f;
    int dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    int rpl = sel & 3;
    bool lm = env->efer & EFER_LMA;
    if (lm) {
        if (type != 12) {
            gp(env, sel & 0xfffc, ra);
        }
    } else {
        switch (type) {
        case 1:
        case 5:
        case 9:
            if (dpl < cpl || dpl < rpl) {
                gp(env, sel & 0xfffc, ra);
            }
            switch_tss_ra(env, (int)sel, e1, e2, SWITCH_TSS_CALL, next_eip, false, 0, ra);
            return;
        case 4:
        case 12:
            break;
        default:
            gp(env, sel & 0xfffc, ra);
        }
    }
    if (dpl < cpl || dpl < rpl) {
        gp(env, sel & 0xfffc, ra);
    }
    if (!(e2 & DESC_P)) {
        raise_exception_err_ra(env, EXCP0B_NOSEG, sel & 0xfffc, ra);
    }
    uint64_t offset = (e2 & 0xffff0000u) | (e1 & 0x0000ffffu);
    // A 16-bit gate has no upper offset half, so those bits are dropped.
    if (type == 4) {
        offset &= 0xffff;
    }
    int param_count = e2 & 0x1f;
    // From here gate_size does the work of shift: 0 for type 4, 1 for type 12, and 2 for a
    // long-mode gate, where type 12 means a 64-bit one.
    int gate_size = lm ? 2 : (type >> 3);
    if (lm) {
        SegmentCache *dt = (sel & 4) ? &env->ldt : &env->gdt;
        uint32_t index = sel & ~7u;
        if ((uint64_t)index + 15 > dt->limit) {
            gp(env, sel & 0xfffc, ra);
        }
        uint32_t e3 = ldl_kernel(env, dt->base + index + 8, ra);
        uint32_t e4 = ldl_kernel(env, dt->base + index + 12, ra);
        if ((e4 >> DESC_TYPE_SHIFT) & 0x1f) {
            gp(env, sel & 0xfffc, ra);
        }
        offset |= (uint64_t)e3 << 32;
    }

    uint32_t target = e1 >> 16;
    if ((target & 0xfffc) == 0) {
        gp(env, 0, ra);
    }
    if (!fetch_descriptor(env, target, &e1, &e2, ra)) {
        gp(env, target & 0xfffc, ra);
    }
    dpl = (e2 >> DESC_DPL_SHIFT) & 3;
    if (!(e2 & DESC_S) || !(e2 & DESC_CS) || dpl > cpl) {
        gp(env, target & 0xfffc, ra);
    }
    if (lm && (!(e2 & DESC_L) || (e2 & DESC_B))) {
        gp(env, target & 0xfffc, ra);
    }
    if (!(e2 & DESC_P)) {
        raise_exception_err_ra(env, EXCP0B_NOSEG, target & 0xfffc, ra);
    }

    StackAccess sa = {env, 0, 0, 0, 0, ra};
    // A conforming target leaves CPL alone even when its DPL is lower, so it takes the other
    // branch and stays on the caller's stack.
    if (!(e2 & DESC_C) && dpl < cpl) {
        // Inner privilege: a new stack from the TSS.
        sa.mmu_index = sys_mmu_index_pl(env, dpl);
        if (gate_size == 2) {
            sa.sp = rsp_from_tss64(env, dpl, ra);
            pushq(&sa, env->segs[R_SS].selector);
            pushq(&sa, env->regs[R_ESP]);
            pushq(&sa, env->segs[R_CS].selector);
            pushq(&sa, next_eip);
            // SS becomes null with the new level as RPL and DPL, the latter being what sets CPL.
            // It has to come after the pushes, which save the old SS and RSP and may still fault.
            load_segment_cache(env, R_SS, (uint32_t)dpl, 0, 0, (uint32_t)dpl << DESC_DPL_SHIFT);
        } else {
            uint32_t ss, esp;
            get_ss_esp_from_tss(env, &ss, &esp, dpl, ra);
            if ((ss & 0xfffc) == 0) {
                raise_exception_err_ra(env, EXCP0A_TSS, ss & 0xfffc, ra);
            }
            uint32_t ss_e1, ss_e2;
            if ((int)(ss & 3) != dpl || !fetch_descriptor(env, ss, &ss_e1, &ss_e2, ra)) {
                raise_exception_err_ra(env, EXCP0A_TSS, ss & 0xfffc, ra);
            }
            if ((int)((ss_e2 >> DESC_DPL_SHIFT) & 3) != dpl || !(ss_e2 & DESC_S) ||
                (ss_e2 & DESC_CS) || !(ss_e2 & DESC_W) || !(ss_e2 & DESC_P)) {
                raise_exception_err_ra(env, EXCP0A_TSS, ss & 0xfffc, ra);
            }
            sa.ss_base = get_seg_base(ss_e1, ss_e2);
            sa.sp = esp;
            sa.sp_mask = stack_mask(ss_e2);
            uint64_t old_ssp = env->segs[R_SS].base;
            uint64_t old_sp = env->regs[R_ESP];
            uint32_t old_mask = stack_mask(env->segs[R_SS].flags);
            // The parameters are read with the caller's own rights and the new stack is written
            // with those of the inner level. Using the inner index for both would let a caller
            // have memory copied that it cannot read itself.
            int old_idx = sys_mmu_index_pl(env, cpl);
            if (gate_size) {
                pushl(&sa, env->segs[R_SS].selector);
                pushl(&sa, (uint32_t)old_sp);
                // Copying from the last parameter down keeps their order on the new stack. With
                // two parameters and an old ESP of 0x1000 it reads 0x1004, then 0x1000, and CS and
                // EIP go below them. A far RET with a matching count then clears both stacks in
                // ret_protected.
                for (int i = param_count - 1; i >= 0; i--) {
                    uint32_t v = ld_idx(env, old_ssp + ((old_sp + i * 4) & old_mask), GMO_32,
                                        old_idx, ra);
                    pushl(&sa, v);
                }
            } else {
                pushw(&sa, (uint16_t)env->segs[R_SS].selector);
                pushw(&sa, (uint16_t)old_sp);
                for (int i = param_count - 1; i >= 0; i--) {
                    uint32_t v = ld_idx(env, old_ssp + ((old_sp + i * 2) & old_mask), GMO_16,
                                        old_idx, ra);
                    pushw(&sa, (uint16_t)v);
                }
            }
            if (gate_size) {
                pushl(&sa, env->segs[R_CS].selector);
                pushl(&sa, (uint32_t)next_eip);
            } else {
                pushw(&sa, (uint16_t)env->segs[R_CS].selector);
                pushw(&sa, (uint16_t)next_eip);
            }
            ss = (ss & ~3u) | (uint32_t)dpl;
            load_segment_cache(env, R_SS, ss, sa.ss_base, get_seg_limit(ss_e1, ss_e2), ss_e2);
        }
    } else {
        // Same privilege.
        dpl = cpl;
        sa.mmu_index = sys_mmu_index_pl(env, cpl);
        if (gate_size == 2) {
            sa.sp = env->regs[R_ESP];
            pushq(&sa, env->segs[R_CS].selector);
            pushq(&sa, next_eip);
        } else {
            sa.ss_base = env->segs[R_SS].base;
            sa.sp = env->regs[R_ESP];
            sa.sp_mask = stack_mask(env->segs[R_SS].flags);
            if (gate_size) {
                pushl(&sa, env->segs[R_CS].selector);
                pushl(&sa, (uint32_t)next_eip);
            } else {
                pushw(&sa, (uint16_t)env->segs[R_CS].selector);
                pushw(&sa, (uint16_t)next_eip);
            }
        }
    }
    load_segment_cache(env, R_CS, (target & 0xfffc) | (uint32_t)dpl, get_seg_base(e1, e2),
                       get_seg_limit(e1, e2), e2);
    if (gate_size == 2) {
        env->regs[R_ESP] = sa.sp;
    } else {
        set_esp(env, sa.sp, sa.sp_mask);
    }
    env->eip = offset;
}

void helper_lret_protected(X86CpuArchState *env, int shift, int addend)
{
    ret_protected(env, shift, 0, addend, SYS_GETPC());
}

void helper_iret_real(X86CpuArchState *env, int shift)
{
    uintptr_t ra = SYS_GETPC();
    StackAccess sa = {env, env->segs[R_SS].base, env->regs[R_ESP],
                      stack_mask(env->segs[R_SS].flags), sys_mmu_index_pl(env, 0), ra};
    uint32_t new_eip, new_cs, new_eflags;
    if (shift == 1) {
        new_eip = popl(&sa);
        new_cs = popl(&sa) & 0xffff;
        new_eflags = popl(&sa);
    } else {
        new_eip = popw(&sa);
        new_cs = popw(&sa);
        new_eflags = popw(&sa);
    }
    set_esp(env, sa.sp, sa.sp_mask);
    env->segs[R_CS].selector = new_cs;
    env->segs[R_CS].base = (uint64_t)new_cs << 4;
    env->eip = new_eip;
    // In virtual-8086 mode IOPL, bits 12 and 13, is kept as it was; real mode may load it. A
    // 16-bit IRET pops only FLAGS, so the mask is cut to its low half and the upper EFLAGS bits
    // survive.
    uint32_t mask = (env->eflags & VM_MASK) ? 0x254300 : 0x257300;
    if (shift == 0) {
        mask &= 0xffff;
    }
    sys_load_eflags(env, new_eflags, mask);
    env->hflags2 &= ~(uint32_t)HF2_NMI_MASK;
}

void helper_iret_protected(X86CpuArchState *env, int shift, int next_eip)
{
    uintptr_t ra = SYS_GETPC();
    // NT set means this task was entered by a nested switch, so IRET goes back to the task whose
    // selector is stored in the first word of the current TSS, and the stack is not popped here.
    // Long mode has no task switches and faults instead.
    if (env->eflags & NT_MASK) {
        if (env->hflags & HF_LMA_MASK) {
            gp(env, 0, ra);
        }
        uint32_t tss_selector = lduw_kernel(env, env->tr.base, ra);
        if (tss_selector & 4) {
            raise_exception_err_ra(env, EXCP0A_TSS, tss_selector & 0xfffc, ra);
        }
        uint32_t e1, e2;
        if (!fetch_descriptor(env, tss_selector, &e1, &e2, ra)) {
            raise_exception_err_ra(env, EXCP0A_TSS, tss_selector & 0xfffc, ra);
        }
        // A busy 16- or 32-bit TSS.
        if (((e2 >> DESC_TYPE_SHIFT) & 0x17) != 3) {
            // The mask 0x17 drops the size bit and keeps the S bit, so types 3 and 11 both give 3
            // while a code or data segment fails. The task being returned to must still be marked
            // busy.
            raise_exception_err_ra(env, EXCP0A_TSS, tss_selector & 0xfffc, ra);
        }
        switch_tss_ra(env, (int)tss_selector, e1, e2, SWITCH_TSS_IRET, (uint32_t)next_eip, false,
                      0, ra);
    } else {
        ret_protected(env, shift, 1, 0, ra);
    }
    // IRET ends the blocking of further NMIs. A return that faults leaves by the raise above and
    // does not reach this line, so the block stays until an IRET succeeds.
    env->hflags2 &= ~(uint32_t)HF2_NMI_MASK;
}

void helper_sysenter(X86CpuArchState *env)
{
    // A zero selector means the entry point was not set up, which gives #GP instead of a jump to
    // nowhere. No descriptor is read: the segments are flat with fixed flags, and the SS flags
    // hold DPL 0, which takes CPL to 0. No return address is saved either, so the caller has to
    // keep its own.
    if (env->sysenter_cs == 0) {
        gp(env, 0, SYS_GETPC());
    }
    env->eflags &= ~(uint64_t)(VM_MASK | IF_MASK | RF_MASK);
    uint32_t cs = env->sysenter_cs & 0xfffc;
    if (env->hflags & HF_LMA_MASK) {
        load_segment_cache(env, R_CS, cs, 0, 0xffffffff, 0x00e09b00);
    } else {
        load_segment_cache(env, R_CS, cs, 0, 0xffffffff, 0x00c09b00);
    }
    load_segment_cache(env, R_SS, (env->sysenter_cs + 8) & 0xfffc, 0, 0xffffffff, 0x00c09300);
    env->regs[R_ESP] = env->sysenter_esp;
    env->eip = env->sysenter_eip;
}

void helper_sysexit(X86CpuArchState *env, int dflag)
{
    if (env->sysenter_cs == 0 || cpl_of(env) != 0) {
        gp(env, 0, SYS_GETPC());
    }
    // The selectors are fixed steps from sysenter_cs. With 0x10 there, a 32-bit exit gives CS 0x23
    // and SS 0x2b, a 64-bit one CS 0x33 and SS 0x3b. The OR with 3 sets the RPL, and DPL 3 in the
    // SS flags brings CPL to 3.
    if (dflag == 2) {
        load_segment_cache(env, R_CS, ((env->sysenter_cs + 32) & 0xfffc) | 3, 0, 0xffffffff,
                           0x00e0fb00);
        load_segment_cache(env, R_SS, ((env->sysenter_cs + 40) & 0xfffc) | 3, 0, 0xffffffff,
                           0x00c0f300);
    } else {
        load_segment_cache(env, R_CS, ((env->sysenter_cs + 16) & 0xfffc) | 3, 0, 0xffffffff,
                           0x00c0fb00);
        load_segment_cache(env, R_SS, ((env->sysenter_cs + 24) & 0xfffc) | 3, 0, 0xffffffff,
                           0x00c0f300);
    }
    // The stack pointer comes from ECX and the target from EDX, so the kernel must have put both
    // there before the exit.
    env->regs[R_ESP] = env->regs[R_ECX];
    env->eip = env->regs[R_EDX];
}

void helper_sysret(X86CpuArchState *env, int dflag)
{
    uintptr_t ra = SYS_GETPC();
    if (!(env->efer & EFER_SCE)) {
        raise_exception_err_ra(env, EXCP06_ILLOP, 0, ra);
    }
    if (cpl_of(env) != 0 || !(env->cr[0] & CR0_PE)) {
        gp(env, 0, ra);
    }
    // The base selector is the top word of STAR. If it is 0x20, a 64-bit return loads CS 0x33, a
    // 32-bit one CS 0x23, and SS is 0x2b in both cases.
    uint32_t selector = (uint32_t)(env->star >> 48) & 0xffff;
    if (env->hflags & HF_LMA_MASK) {
        if (dflag == 2) {
            // "GenuineIntel": the vendor words of leaf 0 (EBX, EDX, ECX).
            bool intel = env->vendor1 == 0x756e6547 && env->vendor2 == 0x49656e69 &&
                         env->vendor3 == 0x6c65746e;
            // The test stands before the segment loads, so the fault is raised while CPL is still
            // 0 and nothing has changed. For other vendor words RCX is loaded as it is.
            if (intel && !is_canonical(env, env->regs[R_ECX])) {
                gp(env, 0, ra);
            }
            load_segment_cache(env, R_CS, (selector + 16) | 3, 0, 0xffffffff, 0x00a0fb00);
            env->eip = env->regs[R_ECX];
        } else {
            load_segment_cache(env, R_CS, selector | 3, 0, 0xffffffff, 0x00c0fb00);
            env->eip = (uint32_t)env->regs[R_ECX];
        }
        load_segment_cache(env, R_SS, (selector + 8) | 3, 0, 0xffffffff, 0x00c0f300);
        // Long mode restores EFLAGS from R11 under this mask. The legacy form below has no saved
        // copy and only turns interrupts back on.
        sys_load_eflags(env, (uint32_t)env->regs[11], 0x277300);
    } else {
        load_segment_cache(env, R_CS, selector | 3, 0, 0xffffffff, 0x00c0fb00);
        env->eip = (uint32_t)env->regs[R_ECX];
        load_segment_cache(env, R_SS, (selector + 8) | 3, 0, 0xffffffff, 0x00c0f300);
        env->eflags |= IF_MASK;
    }
}

uint64_t helper_lsl(X86CpuArchState *env, uint64_t selector1)
{
    uintptr_t ra = SYS_GETPC();
    uint32_t sel = (uint32_t)selector1 & 0xffff;
    uint32_t e1, e2;
    bool ok = probe_desc(env, sel, &e1, &e2, ra);
    if (ok) {
        if (e2 & DESC_S) {
            ok = ((e2 & DESC_CS) && (e2 & DESC_C)) || privilege_ok(env, sel, e2);
        } else {
            // Of the system descriptors, an LDT and the TSS types have a limit to report. Gates do
            // not, so LSL fails on them while helper_lar accepts the call and task gates.
            switch ((e2 >> DESC_TYPE_SHIFT) & 0xf) {
            case 1:
            case 2:
            case 3:
            case 9:
            case 11:
                ok = privilege_ok(env, sel, e2);
                break;
            default:
                ok = false;
            }
        }
    }
    set_zf(env, ok);
    return ok ? get_seg_limit(e1, e2) : 0;
}

uint64_t helper_lar(X86CpuArchState *env, uint64_t selector1)
{
    uintptr_t ra = SYS_GETPC();
    uint32_t sel = (uint32_t)selector1 & 0xffff;
    uint32_t e1, e2;
    bool ok = probe_desc(env, sel, &e1, &e2, ra);
    if (ok) {
        if (e2 & DESC_S) {
            ok = ((e2 & DESC_CS) && (e2 & DESC_C)) || privilege_ok(env, sel, e2);
        } else {
            switch ((e2 >> DESC_TYPE_SHIFT) & 0xf) {
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
            case 9:
            case 11:
            case 12:
                ok = privilege_ok(env, sel, e2);
                break;
            default:
                ok = false;
            }
        }
    }
    set_zf(env, ok);
    // The mask keeps the access byte and the four flag bits at 20 to 23, and drops the base and
    // limit parts. For e2 = 0x00cf9300 the result is 0x00c09300.
    return ok ? (e2 & 0x00f0ff00u) : 0;
}

void helper_verr(X86CpuArchState *env, uint64_t selector1)
{
    uintptr_t ra = SYS_GETPC();
    uint32_t sel = (uint32_t)selector1 & 0xffff;
    uint32_t e1, e2;
    // System descriptors fail at once. Code must be readable, and if it is also conforming the
    // privilege test is left out; data can be read whatever its type, so privilege alone decides.
    bool ok = probe_desc(env, sel, &e1, &e2, ra) && (e2 & DESC_S);
    if (ok) {
        if (e2 & DESC_CS) {
            ok = (e2 & DESC_R) && ((e2 & DESC_C) || privilege_ok(env, sel, e2));
        } else {
            ok = privilege_ok(env, sel, e2);
        }
    }
    // The pending lazy flags are worked out while cc_op still says how; setting it to 0 first
    // would lose them. The descriptor read comes earlier still, so a page fault there finds the
    // flag state untouched. The other flags keep their values and just ZF changes.
    uint32_t flags = x86_sys_cc_compute_all(env);
    env->cc_op = 0;
    env->cc_src = ok ? (flags | CC_Z) : (flags & ~CC_Z);
}

void helper_verw(X86CpuArchState *env, uint64_t selector1)
{
    uintptr_t ra = SYS_GETPC();
    uint32_t sel = (uint32_t)selector1 & 0xffff;
    uint32_t e1, e2;
    // Code segments must be ruled out before DESC_W is looked at, because the same bit means
    // readable in a code descriptor. Code cannot be written, so there is no exemption for
    // conforming segments here.
    bool ok = probe_desc(env, sel, &e1, &e2, ra) && (e2 & DESC_S) && !(e2 & DESC_CS) &&
              (e2 & DESC_W) && privilege_ok(env, sel, e2);
    uint32_t flags = x86_sys_cc_compute_all(env);
    env->cc_op = 0;
    env->cc_src = ok ? (flags | CC_Z) : (flags & ~CC_Z);
}
