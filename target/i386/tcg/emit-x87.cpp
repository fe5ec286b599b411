// The x87 emitter: every form of the escape opcodes D8-DF, translated into
// calls of the x87 run-time helpers working on the register stack in the
// CPU state. A memory or second-register operand of the arithmetic goes
// through the scratch register FT0 first.
#include <assert.h>
#include <stddef.h>

#include "target/i386/cpu.h"
#include "target/i386/tcg/decode-new.h"
#include "target/i386/tcg/fpu-helper.h"
#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/xsave-helper.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg.h"

namespace {

// Translation runs in two layers: a table of helper descriptors, and small wrappers that put the
// CPU-state pointer first and emit one call each. gen_x87 folds the escape opcode and the ModRM
// reg field into a 6-bit row number and hands it to gen_x87_mem or gen_x87_reg. Both return false
// for an encoding they do not know, before emitting any code of their own, and gen_x87 turns that
// into an undefined-opcode exception. After a successful row gen_x87 records the FPU instruction
// pointer, and for memory forms the data pointer, unless the row has set the control flag.
#define TM(r, a1, a2, a3)                                                                 \
    (dh_typemask(dh_typecode_##r, 0) | dh_typemask(dh_typecode_##a1, 1) |                \
     dh_typemask(dh_typecode_##a2, 2) | dh_typemask(dh_typecode_##a3, 3))
// Lets an unused argument position be written as "none": TM pastes its arguments into dh_typecode_
// names unexpanded, so the alias has to exist under exactly this spelling.
#define dh_typecode_none dh_typecode_void

// The x87 helpers carry no call flags: the code generator writes its
// globals back before each call and reloads them after.
constexpr unsigned kPrivate = 0;

// Builds the descriptor info_NAME for the function helper_NAME. The mask has to agree with the
// helper's C signature, since calls are built from it, with the return type in position 0 and the
// arguments from 1. The macro supplies its own semicolon, so the list entries below have none.
#define FP_HELPER(name, mask, flags) \
    TCGHelperDescriptor info_##name = {(void *)helper_##name, #name, 0, mask, flags};

// env only
#define FP0(name) FP_HELPER(name, TM(void, ptr, none, none), kPrivate)
// env, register index
#define FPN(name) FP_HELPER(name, TM(void, ptr, s32, none), kPrivate)

// The lists hold one descriptor per helper. A new row in the emitters needs its entry here first,
// with a signature that fits one of the call wrappers below.
FP0(fpush)
FP0(fpop)
FP0(fdecstp)
FP0(fincstp)
FPN(ffree_STN)
FP_HELPER(fnstsw, TM(i32, ptr, none, none), kPrivate)
FP_HELPER(fnstcw, TM(i32, ptr, none, none), kPrivate)
FP_HELPER(fldcw, TM(void, ptr, i32, none), kPrivate)
FP0(fclex)
FP0(fninit)
FP_HELPER(fwait, TM(void, ptr, none, none), 0)

FP_HELPER(flds_FT0, TM(void, ptr, i32, none), kPrivate)
FP_HELPER(fldl_FT0, TM(void, ptr, i64, none), kPrivate)
FP_HELPER(fildl_FT0, TM(void, ptr, s32, none), kPrivate)
FP_HELPER(flds_ST0, TM(void, ptr, i32, none), kPrivate)
FP_HELPER(fldl_ST0, TM(void, ptr, i64, none), kPrivate)
FP_HELPER(fildl_ST0, TM(void, ptr, s32, none), kPrivate)
FP_HELPER(fildll_ST0, TM(void, ptr, s64, none), kPrivate)
FP_HELPER(fsts_ST0, TM(i32, ptr, none, none), kPrivate)
FP_HELPER(fstl_ST0, TM(i64, ptr, none, none), kPrivate)
FP_HELPER(fist_ST0, TM(s32, ptr, none, none), kPrivate)
FP_HELPER(fistl_ST0, TM(s32, ptr, none, none), kPrivate)
FP_HELPER(fistll_ST0, TM(s64, ptr, none, none), kPrivate)
FP_HELPER(fistt_ST0, TM(s32, ptr, none, none), kPrivate)
FP_HELPER(fisttl_ST0, TM(s32, ptr, none, none), kPrivate)
FP_HELPER(fisttll_ST0, TM(s64, ptr, none, none), kPrivate)
// Guest memory: may fault, so the globals are synced.
FP_HELPER(fldt_ST0, TM(void, ptr, i64, none), 0)
FP_HELPER(fstt_ST0, TM(void, ptr, i64, none), 0)
FP_HELPER(fbld_ST0, TM(void, ptr, i64, none), 0)
FP_HELPER(fbst_ST0, TM(void, ptr, i64, none), 0)
FP_HELPER(fstenv, TM(void, ptr, i64, s32), 0)
FP_HELPER(fldenv, TM(void, ptr, i64, s32), 0)
FP_HELPER(fsave, TM(void, ptr, i64, s32), 0)
FP_HELPER(frstor, TM(void, ptr, i64, s32), 0)

FPN(fmov_FT0_STN)
FPN(fmov_ST0_STN)
FPN(fmov_STN_ST0)
FPN(fxchg_ST0_STN)

FP0(fcom_ST0_FT0)
FP0(fucom_ST0_FT0)
// These set the arithmetic flags in the lazy-flags state.
FP_HELPER(fcomi_ST0_FT0, TM(void, ptr, none, none), 0)
FP_HELPER(fucomi_ST0_FT0, TM(void, ptr, none, none), 0)

FP0(fadd_ST0_FT0)
FP0(fmul_ST0_FT0)
FP0(fsub_ST0_FT0)
FP0(fsubr_ST0_FT0)
FP0(fdiv_ST0_FT0)
FP0(fdivr_ST0_FT0)
FPN(fadd_STN_ST0)
FPN(fmul_STN_ST0)
FPN(fsub_STN_ST0)
FPN(fsubr_STN_ST0)
FPN(fdiv_STN_ST0)
FPN(fdivr_STN_ST0)
FP0(fchs_ST0)
FP0(fabs_ST0)
FP0(fxam_ST0)
FP0(fsqrt)
FP0(frndint)
FP0(fscale)
FP0(fxtract)
FP0(fprem)
FP0(fprem1)
FP0(fld1_ST0)
FP0(fldl2t_ST0)
FP0(fldl2e_ST0)
FP0(fldpi_ST0)
FP0(fldlg2_ST0)
FP0(fldln2_ST0)
FP0(fldz_ST0)
FP0(fldz_FT0)
FP0(fptan)
FP0(fsin)
FP0(fcos)
FP0(fsincos)
FP0(fyl2x)
FP0(fyl2xp1)
FP0(fpatan)
FP0(f2xm1)

TCGValue *env_arg()
{
    // The first argument of every helper call in these wrappers.
    return tcgv_ptr_temp(tcg_env);
}

void call(TCGHelperDescriptor *info)
{
    TCGValue *args[1] = {env_arg()};
    tcg_gen_callN(info->func, info, nullptr, args);
}

// N is known at translation time and goes into the call as a constant. It counts from the top of
// the stack as it stands when the helper runs, so a push or pop emitted earlier in the same row
// shifts which register it names.
void call_n(TCGHelperDescriptor *info, int n)
{
    TCGValue *args[2] = {env_arg(), tcgv_i32_temp(tcg_constant_i32(n))};
    tcg_gen_callN(info->func, info, nullptr, args);
}

// A helper taking a 32-bit value (the low half of V).
void call_i32(TCGHelperDescriptor *info, TCGValueI64 v)
{
    TCGValueI32 t = tcg_temp_new_i32();
    // The upper half of V is dropped, so a 16-bit integer must be sign-extended when loaded:
    // 0xFFFE arrives as 0xFFFFFFFE, which is -2, whereas zero extension would give 65534.
    tcg_gen_extrl_i64_i32(t, v);
    TCGValue *args[2] = {env_arg(), tcgv_i32_temp(t)};
    tcg_gen_callN(info->func, info, nullptr, args);
}

void call_i64(TCGHelperDescriptor *info, TCGValueI64 v)
{
    TCGValue *args[2] = {env_arg(), tcgv_i64_temp(v)};
    tcg_gen_callN(info->func, info, nullptr, args);
}

// A helper returning a 32-bit value, zero-extended into RET.
void call_ret_i32(TCGHelperDescriptor *info, TCGValueI64 ret)
{
    TCGValueI32 t = tcg_temp_new_i32();
    TCGValue *args[1] = {env_arg()};
    tcg_gen_callN(info->func, info, tcgv_i32_temp(t), args);
    // The zero extension also applies to signed results, so -1 becomes 0x00000000FFFFFFFF. That
    // does no harm as long as users of RET take only its low 16 or 32 bits, as the stores and the
    // AX write below do.
    tcg_gen_extu_i32_i64(ret, t);
}

// Needs no scratch value, unlike call_ret_i32: the helper's result goes straight into RET.
void call_ret_i64(TCGHelperDescriptor *info, TCGValueI64 ret)
{
    TCGValue *args[1] = {env_arg()};
    tcg_gen_callN(info->func, info, tcgv_i64_temp(ret), args);
}

// For the environment and whole-state loads and stores. The helper gets the guest address and does
// the memory accesses itself; DATA32 selects between the 16-bit and 32-bit layouts.
void call_env_op(TCGHelperDescriptor *info, TCGValueI64 addr, int data32)
{
    TCGValue *args[3] = {env_arg(), tcgv_i64_temp(addr), tcgv_i32_temp(tcg_constant_i32(data32))};
    tcg_gen_callN(info->func, info, nullptr, args);
}

void gen_fpush()
{
    call(&info_fpush);
}

void gen_fpop()
{
    call(&info_fpop);
}

// ST0 op FT0 by the ModRM reg field of the arithmetic rows.
void gen_fp_arith_ST0_FT0(int op)
{
    // Slots 2 and 3 are the same comparison, which leaves ST0 unchanged; /3 differs only in the
    // pop emitted after it. The operand must already be in FT0.
    static TCGHelperDescriptor *const fns[8] = {
        &info_fadd_ST0_FT0, &info_fmul_ST0_FT0, &info_fcom_ST0_FT0, &info_fcom_ST0_FT0,
        &info_fsub_ST0_FT0, &info_fsubr_ST0_FT0, &info_fdiv_ST0_FT0, &info_fdivr_ST0_FT0};
    call(fns[op]);
    if (op == 3) {
        gen_fpop();
    }
}

// ST(n) op ST0 of the DC and DE register rows: /4 and /5 (and /6 and /7)
// are the reverse of D8's.
void gen_fp_arith_STN_ST0(int op, int n)
{
    // Slots 2 and 3 are null because gen_x87_reg handles the /2 and /3 rows of DC and DE in
    // separate cases; passing either here would dereference a null descriptor.
    static TCGHelperDescriptor *const fns[8] = {
        &info_fadd_STN_ST0, &info_fmul_STN_ST0, nullptr, nullptr,
        &info_fsubr_STN_ST0, &info_fsub_STN_ST0, &info_fdivr_STN_ST0, &info_fdiv_STN_ST0};
    call_n(fns[op], n);
}

// Loads from the linear address in A0 into T0, so gen_lea_v_seg must have run first. OT gives the
// width; without SIGN the value is zero-extended to 64 bits.
void gen_load_mem(X86TranslationContext *s, int ot, bool sign)
{
    tcg_gen_yavo_ld_i64_chk(s->T0, tcgv_i64_temp(s->A0), (unsigned)s->mmu_index,
                            (GuestMemOp)(ot | (sign ? (int)GMO_SIGN : 0)), TCG_TYPE_I64);
}

// The FPU instruction pointer of the current instruction.
void gen_update_fpu_ip(X86TranslationContext *s)
{
    // The selector is read as 32 bits but stored as 16, the width of the saved code segment field.
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_ld32u_i64(t, tcg_env,
                      offsetof(X86CpuArchState, segs) + R_CS * sizeof(SegmentCache) +
                          offsetof(SegmentCache, selector));
    tcg_gen_st16_i64(t, tcg_env, offsetof(X86CpuArchState, fpcs));
    tcg_gen_st_i64(eip_cur_tl(s), tcg_env, offsetof(X86CpuArchState, fpip));
}

// The offset of the memory operand without its segment.
TCGValueI64 gen_ea_offset(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    X86DecodedAddress *m = &decode->mem;
    // A fresh temporary, because the offset must outlive the row's use of T0 and A0 until
    // gen_update_fpu_dp stores it.
    TCGValueI64 ea = tcg_temp_new_i64();
    if (m->base == -2) {
        // RIP-relative: the decoder added the next instruction's address.
        gen_pc_address(s, ea, (uint64_t)m->disp);
        return ea;
    }
    // A negative base other than -2 means no base register, and the displacement stands alone.
    // With base 0x1000, displacement 8, index 4 and scale 3 the sum is 0x1000 + 8 + (4 << 3) =
    // 0x1028.
    if (m->base >= 0) {
        tcg_gen_addi_i64(ea, cpu_regs[m->base], m->disp);
    } else {
        tcg_gen_movi_i64(ea, m->disp);
    }
    if (m->index >= 0) {
        TCGValueI64 t = tcg_temp_new_i64();
        tcg_gen_shli_i64(t, cpu_regs[m->index], (unsigned)m->scale);
        tcg_gen_add_i64(ea, ea, t);
    }
    // Offsets wrap at the address size: with 16-bit addressing 0xFFFF + 2 gives 0x0001, not
    // 0x10001.
    if (s->addr_size == MO_32) {
        tcg_gen_ext32u_i64(ea, ea);
    } else if (s->addr_size == MO_16) {
        tcg_gen_ext16u_i64(ea, ea);
    }
    return ea;
}

void gen_update_fpu_dp(X86TranslationContext *s, X86DecodedInstruction *decode, TCGValueI64 ea)
{
    // A segment prefix wins over the default segment of the addressing form. The same choice is
    // passed to gen_lea_v_seg, so the recorded selector matches the segment used for the access.
    int seg = s->seg_override >= 0 ? s->seg_override : decode->mem.def_seg;
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_ld32u_i64(t, tcg_env,
                      offsetof(X86CpuArchState, segs) + seg * sizeof(SegmentCache) +
                          offsetof(SegmentCache, selector));
    tcg_gen_st16_i64(t, tcg_env, offsetof(X86CpuArchState, fpds));
    tcg_gen_st_i64(ea, tcg_env, offsetof(X86CpuArchState, fpdp));
}

// Memory forms; false for an undefined encoding. CONTROL is set for the
// operations that leave the FPU pointers alone.
bool gen_x87_mem(X86TranslationContext *s, int op, bool *control)
{
    TCGValueI64 T0 = s->T0;
    TCGValueI64 A0 = s->A0;
    // Only a 16-bit operand size selects 0; 32-bit and 64-bit both give 1.
    int data32 = s->op_size == MO_16 ? 0 : 1;
    // The arithmetic rows of D8, DA, DC and DE: these even escape bytes differ only in the
    // operand's type, so they share one path. For DC /4 the row is 0x24: 0x24 >> 3 = 4 loads a
    // 64-bit double, and 0x24 & 7 = 4 subtracts it from ST0.
    if (op < 0x08 || (op >= 0x10 && op < 0x18) || (op >= 0x20 && op < 0x28) ||
        (op >= 0x30 && op < 0x38)) {
        switch (op >> 3) {
        case 0:
            gen_load_mem(s, MO_32, false);
            call_i32(&info_flds_FT0, T0);
            break;
        case 2:
            gen_load_mem(s, MO_32, false);
            call_i32(&info_fildl_FT0, T0);
            break;
        case 4:
            gen_load_mem(s, MO_64, false);
            call_i64(&info_fldl_FT0, T0);
            break;
        // Only 6 gets here, the 16-bit integers of DE. They are sign-extended because they share
        // the 32-bit integer helper with DA.
        default:
            gen_load_mem(s, MO_16, true);
            call_i32(&info_fildl_FT0, T0);
            break;
        }
        gen_fp_arith_ST0_FT0(op & 7);
        return true;
    }
    switch (op) {
    // Unlike the register form of FLD, the memory loads emit no gen_fpush; making room on the
    // stack is left to the helper.
    case 0x08:
        gen_load_mem(s, MO_32, false);
        call_i32(&info_flds_ST0, T0);
        break;
    case 0x0a:
    case 0x0b:
        // Convert, store, then pop. The order matters: if the store faults, the value is still on
        // the register stack and the instruction can be restarted.
        call_ret_i32(&info_fsts_ST0, T0);
        gen_op_st_v(s, MO_32, T0, A0);
        if (op == 0x0b) {
            gen_fpop();
        }
        break;
    case 0x0c:
        // The helper accesses guest memory and may fault midway, so the translator's pending flags
        // mode is written to the CPU state first. The other rows that pass A0 to a helper do the
        // same.
        gen_update_cc_op(s);
        call_env_op(&info_fldenv, A0, data32);
        *control = true;
        break;
    case 0x0d:
        gen_load_mem(s, MO_16, false);
        call_i32(&info_fldcw, T0);
        *control = true;
        break;
    case 0x0e:
        gen_update_cc_op(s);
        call_env_op(&info_fstenv, A0, data32);
        *control = true;
        break;
    case 0x0f:
        call_ret_i32(&info_fnstcw, T0);
        gen_op_st_v(s, MO_16, T0, A0);
        *control = true;
        break;
    case 0x18:
        gen_load_mem(s, MO_32, false);
        call_i32(&info_fildl_ST0, T0);
        break;
    // The truncating store ignores the rounding mode in the control word and exists only in a
    // popping form, so the pop is unconditional.
    case 0x19:
        call_ret_i32(&info_fisttl_ST0, T0);
        gen_op_st_v(s, MO_32, T0, A0);
        gen_fpop();
        break;
    case 0x1a:
    case 0x1b:
        call_ret_i32(&info_fistl_ST0, T0);
        gen_op_st_v(s, MO_32, T0, A0);
        if (op == 0x1b) {
            gen_fpop();
        }
        break;
    // An 80-bit value does not fit T0, so the helper is given the address instead of a loaded
    // value. The packed decimal rows 0x3c and 0x3e work the same way.
    case 0x1d:
        gen_update_cc_op(s);
        call_i64(&info_fldt_ST0, A0);
        break;
    case 0x1f:
        gen_update_cc_op(s);
        call_i64(&info_fstt_ST0, A0);
        gen_fpop();
        break;
    case 0x28:
        gen_load_mem(s, MO_64, false);
        call_i64(&info_fldl_ST0, T0);
        break;
    case 0x29:
        call_ret_i64(&info_fisttll_ST0, T0);
        gen_op_st_v(s, MO_64, T0, A0);
        gen_fpop();
        break;
    case 0x2a:
    case 0x2b:
        call_ret_i64(&info_fstl_ST0, T0);
        gen_op_st_v(s, MO_64, T0, A0);
        if (op == 0x2b) {
            gen_fpop();
        }
        break;
    case 0x2c:
        gen_update_cc_op(s);
        call_env_op(&info_frstor, A0, data32);
        *control = true;
        break;
    case 0x2e:
        gen_update_cc_op(s);
        call_env_op(&info_fsave, A0, data32);
        *control = true;
        break;
    case 0x2f:
        call_ret_i32(&info_fnstsw, T0);
        gen_op_st_v(s, MO_16, T0, A0);
        *control = true;
        break;
    case 0x38:
        gen_load_mem(s, MO_16, true);
        call_i32(&info_fildl_ST0, T0);
        break;
    // The 16-bit integer stores have their own helpers rather than reusing the 32-bit ones, since
    // a value such as 40000 fits 32 bits but is out of range for 16.
    case 0x39:
        call_ret_i32(&info_fistt_ST0, T0);
        gen_op_st_v(s, MO_16, T0, A0);
        gen_fpop();
        break;
    case 0x3a:
    case 0x3b:
        call_ret_i32(&info_fist_ST0, T0);
        gen_op_st_v(s, MO_16, T0, A0);
        if (op == 0x3b) {
            gen_fpop();
        }
        break;
    case 0x3c:
        gen_update_cc_op(s);
        call_i64(&info_fbld_ST0, A0);
        break;
    case 0x3d:
        gen_load_mem(s, MO_64, false);
        call_i64(&info_fildll_ST0, T0);
        break;
    case 0x3e:
        gen_update_cc_op(s);
        call_i64(&info_fbst_ST0, A0);
        gen_fpop();
        break;
    case 0x3f:
        call_ret_i64(&info_fistll_ST0, T0);
        gen_op_st_v(s, MO_64, T0, A0);
        gen_fpop();
        break;
    // Reached by D9 /1, DB /4, DB /6 and DD /5.
    default:
        return false;
    }
    return true;
}

// Register forms; false for an undefined encoding.
bool gen_x87_reg(X86TranslationContext *s, int op, int rm, bool *control)
{
    switch (op) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
        call_n(&info_fmov_FT0_STN, rm);
        gen_fp_arith_ST0_FT0(op & 7);
        break;
    // Alternate encodings of compare and compare-with-pop: despite the DC escape byte the result
    // is that of D8, with ST0 as the first operand.
    case 0x22:
    case 0x23:
        call_n(&info_fmov_FT0_STN, rm);
        gen_fp_arith_ST0_FT0(op & 7);
        break;
    // Row 0x32 has reg field 2, which would compare without popping, so 3 is passed explicitly to
    // get the pop.
    case 0x32:
        call_n(&info_fmov_FT0_STN, rm);
        gen_fp_arith_ST0_FT0(3);
        break;
    case 0x08:
        gen_fpush();
        // The push has already moved the old ST(n) to ST(n+1), hence rm + 1. For rm = 7 the index
        // wraps to 0: the new top is the very register that was ST(7).
        call_n(&info_fmov_ST0_STN, (rm + 1) & 7);
        break;
    case 0x09:
    case 0x29:
    case 0x39:
        call_n(&info_fxchg_ST0_STN, rm);
        break;
    case 0x0a:
        if (rm != 0) {
            return false;
        }
        // FNOP: pending unmasked exceptions are delivered here.
        translator_io_start(&s->base);
        // The helper may raise an exception, so the flags mode and the address of this instruction
        // must be in the CPU state before the call.
        gen_update_cc_op(s);
        gen_update_eip_cur(s);
        call(&info_fwait);
        *control = true;
        break;
    case 0x0b:
    case 0x2a:
    case 0x2b:
    case 0x3a:
    case 0x3b:
        call_n(&info_fmov_STN_ST0, rm);
        // Only DD /2 keeps the stack as it is; the other four rows are popping stores.
        if (op != 0x2a) {
            gen_fpop();
        }
        break;
    case 0x0c:
        switch (rm) {
        case 0:
            call(&info_fchs_ST0);
            break;
        case 1:
            call(&info_fabs_ST0);
            break;
        // FTST: compares ST0 with zero by putting zero in FT0, so no stack register is disturbed.
        case 4:
            call(&info_fldz_FT0);
            call(&info_fcom_ST0_FT0);
            break;
        case 5:
            call(&info_fxam_ST0);
            break;
        default:
            return false;
        }
        break;
    case 0x0d: {
        static TCGHelperDescriptor *const fns[7] = {
            &info_fld1_ST0,  &info_fldl2t_ST0, &info_fldl2e_ST0, &info_fldpi_ST0,
            &info_fldlg2_ST0, &info_fldln2_ST0, &info_fldz_ST0};
        // Must come before the push and the table lookup: the table has seven entries, and a
        // rejected encoding must not emit any change to the stack.
        if (rm == 7) {
            return false;
        }
        gen_fpush();
        call(fns[rm]);
        break;
    }
    // All eight rm values are defined here and in the next row, so the tables are full and no
    // range check is needed.
    case 0x0e: {
        static TCGHelperDescriptor *const fns[8] = {
            &info_f2xm1,   &info_fyl2x,  &info_fptan,   &info_fpatan,
            &info_fxtract, &info_fprem1, &info_fdecstp, &info_fincstp};
        call(fns[rm]);
        break;
    }
    case 0x0f: {
        static TCGHelperDescriptor *const fns[8] = {
            &info_fprem,    &info_fyl2xp1, &info_fsqrt, &info_fsincos,
            &info_frndint,  &info_fscale,  &info_fsin,  &info_fcos};
        call(fns[rm]);
        break;
    }
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x18:
    case 0x19:
    case 0x1a:
    case 0x1b: {
        if (!has_cpuid_feature(s, X86_CPUID_CMOV)) {
            return false;
        }
        // B, Z, BE, P; DA moves when the condition holds, DB when it does
        // not: the branch skips the move on the opposite condition.
        static const int conds[4] = {2, 4, 6, 10};
        // The low bit of a condition code inverts it. For row 0x10, 2 | 1 = 3 jumps over the move
        // when not below; for row 0x18, plain 2 jumps when below.
        int code = conds[op & 3] | (op < 0x18 ? 1 : 0);
        TCGBranchLabel *l = gen_new_label();
        gen_jcc(s, code, l);
        call_n(&info_fmov_ST0_STN, rm);
        // The skipped path rejoins here, so the instruction pointer update emitted by gen_x87 runs
        // whether or not the register was moved.
        tcg_gen_set_label(l);
        break;
    }
    case 0x15:
    case 0x33:
        // Only rm = 1 is defined, because these forms compare ST0 with ST(1) and then discard
        // both.
        if (rm != 1) {
            return false;
        }
        call_n(&info_fmov_FT0_STN, 1);
        call(op == 0x15 ? &info_fucom_ST0_FT0 : &info_fcom_ST0_FT0);
        gen_fpop();
        gen_fpop();
        break;
    case 0x1c:
        switch (rm) {
        case 0:  // FENI
        case 1:  // FDISI
        case 4:  // FSETPM
            break;
        case 2:
            call(&info_fclex);
            *control = true;
            break;
        case 3:
            call(&info_fninit);
            *control = true;
            break;
        default:
            return false;
        }
        break;
    case 0x1d:
    case 0x3d:
    case 0x1e:
    case 0x3e:
        // The compares that write EFLAGS are announced by the same CPUID bit as the conditional
        // moves.
        if (!has_cpuid_feature(s, X86_CPUID_CMOV)) {
            return false;
        }
        // The helper works on the lazy-flags state, so the mode known to the translator must be
        // stored before the call.
        gen_update_cc_op(s);
        call_n(&info_fmov_FT0_STN, rm);
        call((op & 7) == 5 ? &info_fucomi_ST0_FT0 : &info_fcomi_ST0_FT0);
        if (op >= 0x38) {
            gen_fpop();
        }
        // From here on the flags are a ready EFLAGS value left by the helper. Without this the
        // translator would go on deriving them from the arithmetic instruction that came before.
        set_cc_op_1(s, CC_OP_EFLAGS, false);
        break;
    case 0x20:
    case 0x21:
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x30:
    case 0x31:
    case 0x34:
    case 0x35:
    case 0x36:
    case 0x37:
        // The pop has to follow the operation. DE E9 is row 0x35 with rm 1: ST(1) becomes ST(1) -
        // ST0, and the pop of row 0x30 and above makes that result the new ST0.
        gen_fp_arith_STN_ST0(op & 7, rm);
        if (op >= 0x30) {
            gen_fpop();
        }
        break;
    case 0x28:
    case 0x38:
        call_n(&info_ffree_STN, rm);
        if (op == 0x38) {
            gen_fpop();
        }
        break;
    // Unordered compares: unlike the fcom rows, a quiet NaN does not raise the invalid-operation
    // exception.
    case 0x2c:
    case 0x2d:
        call_n(&info_fmov_FT0_STN, rm);
        call(&info_fucom_ST0_FT0);
        if (op == 0x2d) {
            gen_fpop();
        }
        break;
    case 0x3c:
        if (rm != 0) {
            return false;
        }
        call_ret_i32(&info_fnstsw, s->T0);
        // A 16-bit write: only AX changes, and the upper bits of the register are kept.
        gen_op_mov_reg_v(s, MO_16, R_EAX, s->T0);
        break;
    default:
        return false;
    }
    return true;
}

}  // namespace

// Brings this file into every link of the decoder.
extern const char x86_emitters_x87;
// A const object at namespace scope has internal linkage in C++; the extern declaration before it
// is what makes the symbol visible to other objects. Its value does not matter.
const char x86_emitters_x87 = 0;

void gen_x87(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // Tested before the encoding is looked at, so with the FPU emulated or its state switched out
    // even an undefined form raises device-not-available rather than undefined-opcode.
    if (s->hflags & (HF_EM_MASK | HF_TS_MASK)) {
        gen_exception(s, EXCP07_PREX);
        return;
    }
    int modrm = s->modrm;
    // For DC E1 this is (4 << 3) | 4 = 0x24, with rm = 1 naming the stack register. The rows in
    // both emitters are numbered this way.
    int op = ((decode->b & 7) << 3) | ((modrm >> 3) & 7);
    bool control = false;
    if ((modrm >> 6) != 3) {
        // The rows compute their own address: the offset is kept for the
        // FPU data pointer.
        TCGValueI64 ea = gen_ea_offset(s, decode);
        // Adds the segment to form the linear address in A0, which the memory rows load from and
        // store to.
        gen_lea_v_seg(s, ea, decode->mem.def_seg, s->seg_override);
        if (!gen_x87_mem(s, op, &control)) {
            gen_UD(s);
            return;
        }
        // Recorded only after the row's memory access, so an operand that faults leaves the
        // earlier pointers in place.
        if (!control) {
            gen_update_fpu_dp(s, decode, ea);
        }
    } else if (!gen_x87_reg(s, op, modrm & 7, &control)) {
        gen_UD(s);
        return;
    }
    if (!control) {
        gen_update_fpu_ip(s);
    }
}
