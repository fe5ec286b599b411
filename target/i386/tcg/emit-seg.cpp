// Segment-register loads, far-pointer loads, far jumps, calls and returns,
// IRET, LAR and LSL, and the control and debug registers as operands.
#include <assert.h>
#include <stddef.h>

#include "accel/tcg/translator.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/decode-new.h"
#include "target/i386/tcg/emit-sys-helpers.h"
#include "target/i386/tcg/emit-sys.h"
#include "target/i386/tcg/translate.h"
#include "tcg/tcg-op.h"

namespace {

// Emits the code for instructions that load segment registers, jump between code segments, or read
// and write control and debug registers. A far transfer takes its selector in T1 and its offset in
// T0, put there by the decoder or by gen_load_far_pointer. protected_mode then picks the path: a
// helper gets the descriptor work, while outside protected mode gen_real_seg mostly does the load
// inline. Emitters that change EIP set pc_save to -1, because the address known at translation no
// longer holds, and choose a stop_kind that ends the block.
SYS_HELPER(load_seg, void, ptr, s32, s32, none, none, 0);
SYS_HELPER(ljmp_protected, void, ptr, s32, i64, i64, none, 0);
SYS_HELPER(lcall_real, void, ptr, i32, i64, s32, i32, 0);
SYS_HELPER(lcall_protected, void, ptr, s32, i64, s32, i64, 0);
SYS_HELPER(lret_protected, void, ptr, s32, s32, none, none, 0);
SYS_HELPER(iret_real, void, ptr, s32, none, none, none, 0);
SYS_HELPER(iret_protected, void, ptr, s32, s32, none, none, 0);
SYS_HELPER(lar, i64, ptr, i64, none, none, none, 0);
SYS_HELPER(lsl, i64, ptr, i64, none, none, none, 0);
SYS_HELPER(read_cr8, i64, ptr, none, none, none, none, 0);
SYS_HELPER(write_crN, void, ptr, s32, i64, none, none, 0);
SYS_HELPER(get_dr, i64, ptr, s32, none, none, none, 0);
SYS_HELPER(set_dr, void, ptr, s32, i64, none, none, 0);

// Virtual-8086 mode runs with PE set but loads segments as real mode does, so both tests are
// needed.
bool protected_mode(const X86TranslationContext *s)
{
    return PE(s) && !VM86(s);
}

// Byte offset of one segment's selector in the CPU state, for stores relative to tcg_env.
constexpr intptr_t selector_offset(int seg)
{
    return (intptr_t)(offsetof(X86CpuArchState, segs) + seg * sizeof(SegmentCache) +
                      offsetof(SegmentCache, selector));
}

// Real and virtual-8086 mode: the selector and a base of selector * 16.
void gen_real_seg(int seg, TCGValueI64 v)
{
    // The value is cut to 16 bits first, so stray upper bits of a register reach neither the
    // selector nor the base: 0x1234 gives base 0x12340.
    TCGValueI64 sel = tcg_temp_new_i64();
    tcg_gen_ext16u_i64(sel, v);
    tcg_gen_st32_i64(sel, tcg_env, selector_offset(seg));
    tcg_gen_shli_i64(cpu_seg_base[seg], sel, 4);
}

// The stack width depends on the code and stack segments, not on the address size of the
// instruction.
int stack_addr_size(const X86TranslationContext *s)
{
    return CODE64(s) ? MO_64 : SS32(s) ? MO_32 : MO_16;
}

// A0 = SS:OFFSET with the stack address size.
void gen_stack_a0(X86TranslationContext *s, TCGValueI64 offset)
{
    // gen_lea_v_seg takes its width from s->addr_size, so that field is swapped for the call and
    // must be put back for the rest of the instruction.
    int saved = s->addr_size;
    s->addr_size = stack_addr_size(s);
    gen_lea_v_seg(s, offset, R_SS, -1);
    s->addr_size = saved;
}

// The second half of a far pointer at A0 + (1 << OT): the selector into T1.
void gen_far_selector(X86TranslationContext *s, int ot)
{
    // Outside 64-bit code the address wraps at 4 GB: with a 32-bit offset at 0xfffffffe, the sum
    // 0x100000002 becomes 2.
    tcg_gen_addi_i64(s->A0, s->A0, 1 << ot);
    if (!CODE64(s)) {
        tcg_gen_ext32u_i64(s->A0, s->A0);
    }
    gen_op_ld_v(s, MO_16, s->T1, s->A0);
}

// The far pointer at A0 with an offset of size OT: offset into T0,
// selector into T1.
void gen_load_far_pointer(X86TranslationContext *s, int ot)
{
    gen_op_ld_v(s, ot, s->T0, s->A0);
    gen_far_selector(s, ot);
}

// Helpers that take a selector expect a 32-bit argument, while T0 and T1 are 64 bits wide.
TCGValueI32 low32(TCGValueI64 v)
{
    TCGValueI32 t = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(t, v);
    return t;
}

// A far call to T1:T0. The lazy flags are stored first: a call through a
// task gate saves EFLAGS in the old task's state segment.
void gen_far_call(X86TranslationContext *s)
{
    gen_update_cc_op(s);
    if (protected_mode(s)) {
        // The return address goes along as an argument, since the helper has to push it. op_size -
        // 1 tells it the operand size.
        SYS_CALL(lcall_protected, nullptr, sys_arg(low32(s->T1)), sys_arg(s->T0),
                 sys_const(s->op_size - 1), sys_arg(eip_next_tl(s)));
    } else {
        SYS_CALL(lcall_real, nullptr, sys_arg(low32(s->T1)), sys_arg(s->T0),
                 sys_const(s->op_size - 1), sys_arg(eip_next_i32(s)));
    }
    s->pc_save = -1;
    s->base.stop_kind = BLOCK_END_JUMP;
}

// Jumps to T1:T0. In protected mode the flags must be stored too, as the target may be a task
// gate.
void gen_far_jmp(X86TranslationContext *s)
{
    gen_update_cc_op(s);
    if (protected_mode(s)) {
        SYS_CALL(ljmp_protected, nullptr, sys_arg(low32(s->T1)), sys_arg(s->T0),
                 sys_arg(eip_next_tl(s)));
    } else {
        // Without descriptors to check, CS and EIP are simply written inline and no helper is
        // needed.
        gen_real_seg(R_CS, s->T1);
        tcg_gen_mov_i64(cpu_eip, s->T0);
    }
    s->pc_save = -1;
    s->base.stop_kind = BLOCK_END_JUMP;
}

}  // namespace

// ---------------------------------------------------------------------------
// Segment registers.

void gen_movl_seg(X86TranslationContext *s, int seg, TCGValueI64 v, bool inhibit)
{
    // Loads segment register seg from the low bits of v. Inhibit asks for an interrupt shadow
    // after the load.
    if (protected_mode(s)) {
        SYS_CALL(load_seg, nullptr, sys_const(seg), sys_arg(low32(v)));
        // The stack size and the segment-base flag of later instructions
        // may change.
        if (seg == R_SS || (CODE32(s) && seg < R_FS)) {
            s->base.stop_kind = BLOCK_END_SYNC_EIP;
        }
    } else {
        gen_real_seg(seg, v);
    }
    if (inhibit) {
        // No single-step trap and no interrupt before the next instruction.
        s->hflags &= ~(uint32_t)HF_TF_MASK;
        // Set last, so that it replaces a stop kind chosen above; the shadow has to win over a
        // plain end of block.
        s->base.stop_kind = BLOCK_END_INHIBIT_IRQ;
    }
}

// Shared by the five load-pointer instructions. A0 still points at the offset half here, and
// op[0].ot gives the distance to the selector behind it.
static void gen_lxx_seg(X86TranslationContext *s, X86DecodedInstruction *decode, int seg)
{
    gen_far_selector(s, decode->op[0].ot);
    gen_movl_seg(s, seg, s->T1, false);
}

void gen_LES(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_lxx_seg(s, decode, R_ES);
}

void gen_LDS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_lxx_seg(s, decode, R_DS);
}

void gen_LSS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_lxx_seg(s, decode, R_SS);
}

void gen_LFS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_lxx_seg(s, decode, R_FS);
}

void gen_LGS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_lxx_seg(s, decode, R_GS);
}

// ---------------------------------------------------------------------------
// Far transfers.

void gen_JMPF(X86TranslationContext *s, X86DecodedInstruction *)
{
    // The direct form needs no load: T0 and T1 already hold the pointer from the instruction.
    gen_far_jmp(s);
}

void gen_JMPF_m(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // op[1] is the memory operand, and its size is that of the offset alone, without the selector.
    gen_load_far_pointer(s, decode->op[1].ot);
    gen_far_jmp(s);
}

void gen_CALLF(X86TranslationContext *s, X86DecodedInstruction *)
{
    gen_far_call(s);
}

void gen_CALLF_m(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_load_far_pointer(s, decode->op[1].ot);
    gen_far_call(s);
}

void gen_RETF(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The immediate form releases extra bytes of arguments from the stack; the plain form releases
    // none.
    int count = decode->e.op1 == X86_TYPE_I ? (int)(decode->immediate & 0xffff) : 0;
    if (protected_mode(s)) {
        // The helper can fault on the popped selector, so the flags and the current EIP are stored
        // before it runs.
        gen_update_cc_op(s);
        gen_update_eip_cur(s);
        SYS_CALL(lret_protected, nullptr, sys_const(s->op_size - 1), sys_const(count));
    } else {
        int ot = s->op_size;
        gen_stack_a0(s, cpu_regs[R_ESP]);
        gen_op_ld_v(s, ot, s->T0, s->A0);
        tcg_gen_mov_i64(cpu_eip, s->T0);
        s->pc_save = -1;
        tcg_gen_addi_i64(s->A0, s->A0, 1 << ot);
        if (!CODE64(s)) {
            tcg_gen_ext32u_i64(s->A0, s->A0);
        }
        gen_op_ld_v(s, ot, s->T0, s->A0);
        gen_real_seg(R_CS, s->T0);
        TCGValueI64 sp = tcg_temp_new_i64();
        // ESP moves after both loads, so a fault while popping leaves it unchanged. The two slots
        // take 2 << ot bytes: with 16-bit operands and count 4, the stack grows back by 4 + 4 = 8.
        tcg_gen_addi_i64(sp, cpu_regs[R_ESP], count + (2 << ot));
        // Written at the stack width, so a 16-bit stack changes SP and keeps the upper part of
        // ESP.
        gen_op_mov_reg_v(s, stack_addr_size(s), R_ESP, sp);
    }
    s->pc_save = -1;
    s->base.stop_kind = BLOCK_END_EIP_SET;
}

void gen_IRET(X86TranslationContext *s, X86DecodedInstruction *)
{
    // Both helpers load EFLAGS, which leaves the flags in the state.
    if (protected_mode(s)) {
        SYS_CALL(iret_protected, nullptr, sys_const(s->op_size - 1), sys_arg(eip_next_i32(s)));
    } else {
        SYS_CALL(iret_real, nullptr, sys_const(s->op_size - 1));
    }
    // The flags now live in the state, so the lazy form from before the IRET is dropped.
    set_cc_op_1(s, CC_OP_EFLAGS, false);
    s->pc_save = -1;
    s->base.stop_kind = BLOCK_END_EIP_SET;
}

// ---------------------------------------------------------------------------
// LAR and LSL: the destination changes only when the selector is accessible
// (ZF set by the helper).

static void gen_lar_lsl(X86TranslationContext *s, X86DecodedInstruction *decode, bool lsl)
{
    // The flags are computed into cpu_cc_src before the call, so that the helper can change ZF
    // there and the other flags survive.
    gen_compute_eflags(s);
    gen_update_cc_op(s);
    TCGValueI64 result = tcg_temp_new_i64();
    if (lsl) {
        SYS_CALL(lsl, sys_arg(result), sys_arg(s->T0));
    } else {
        SYS_CALL(lar, sys_arg(result), sys_arg(s->T0));
    }
    X86DecodedOperand *op = &decode->op[0];
    assert(op->unit == X86_OP_INT && !op->has_ea);
    TCGValueI64 reg = cpu_regs[op->n];
    TCGValueI64 value = tcg_temp_new_i64();
    // Builds the full register as it would look on success. A 16-bit result keeps the upper bits:
    // 0x11112222 with result 0xabcd gives 0x1111abcd. A 32-bit result clears the upper half.
    switch (op->ot) {
    case MO_16:
        tcg_gen_deposit_i64(value, reg, result, 0, 16);
        break;
    case MO_32:
        tcg_gen_ext32u_i64(value, result);
        break;
    default:
        tcg_gen_mov_i64(value, result);
        break;
    }
    TCGValueI64 zf = tcg_temp_new_i64();
    tcg_gen_andi_i64(zf, cpu_cc_src, CC_Z);
    // Selects at run time between the new value and the untouched register. Doing the merge first
    // means that a failed 32-bit LAR keeps the upper half as well.
    tcg_gen_movcond_i64(TCG_COND_NE, reg, zf, tcg_constant_i64(0), value, reg);
    // The register is already written, so the common write-back must leave this operand alone.
    op->unit = X86_OP_SKIP;
}

void gen_LAR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_lar_lsl(s, decode, false);
}

void gen_LSL(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_lar_lsl(s, decode, true);
}

// ---------------------------------------------------------------------------
// Control and debug registers.

void gen_load_cr_dr(X86TranslationContext *s, const X86DecodedOperand *op, TCGValueI64 v)
{
    if (op->unit == X86_OP_CR) {
        if (op->n == 8) {
            // CR8 mirrors the interrupt controller's task priority, so reading it counts as device
            // access and has to be announced first.
            translator_io_start(&s->base);
            SYS_CALL0(read_cr8, sys_arg(v));
        } else {
            assert(op->n < 5);
            // The other control registers are plain fields of the state, eight bytes apart.
            tcg_gen_ld_i64(v, tcg_env, (intptr_t)(offsetof(X86CpuArchState, cr) + 8 * op->n));
        }
    } else {
        assert(op->unit == X86_OP_DR);
        SYS_CALL(get_dr, sys_arg(v), sys_const(op->n));
    }
}

void gen_store_cr_dr(X86TranslationContext *s, const X86DecodedOperand *op, TCGValueI64 v)
{
    if (op->unit == X86_OP_CR) {
        if (op->n == 8) {
            translator_io_start(&s->base);
        }
        SYS_CALL(write_crN, nullptr, sys_const(op->n), sys_arg(v));
    } else {
        assert(op->unit == X86_OP_DR);
        SYS_CALL(set_dr, nullptr, sys_const(op->n), sys_arg(v));
    }
    // Control and debug bits shape how code is translated, so what follows must start in a new
    // block.
    s->base.stop_kind = BLOCK_END_SYNC_EIP;
}
