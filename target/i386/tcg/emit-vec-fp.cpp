// The SSE/AVX floating-point emitters: arithmetic, compares, sign masks,
// dot products, conversions, rounding, scalar and half-register moves,
// interleaves, shuffles and blends. Each is one helper call on pointers
// into the CPU state, or a few inline loads, stores and vector moves.
#include <assert.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "target/i386/cpu.h"
#include "target/i386/tcg/decode-new.h"
#include "target/i386/tcg/emit-vec-internal.h"
#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/vec-helper.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg-op-gvec.h"
#include "tcg/tcg-op-vec.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg.h"

using namespace x86_vec;

namespace {

// Declares a 128-bit and a 256-bit descriptor under one stem with the same call mask, which is the
// pair of names that xy() and FAMILY later choose between.
#define VDESC_XY(name, mask) VDESC(name##_xmm, mask) VDESC(name##_ymm, mask)
// Scalar helpers get no width suffix, because a scalar operation has one form whatever VEX.L says.
// That is why FAMILY names ss and sd bare.
#define VDESC_FP(op) \
    VDESC_XY(op##ps, kEnv3) VDESC_XY(op##pd, kEnv3) VDESC(op##ss, kEnv3) VDESC(op##sd, kEnv3)

// Each mask has to agree with the argument list the emitter passes. Packed square root and
// reciprocal have one source and go through call2, so they take kEnv2, while their scalar forms
// also pass the first source and take kEnv3. Helpers that return a value, such as movmskps or
// cvtss2si, spell out the result type in tm().
VDESC_FP(add) VDESC_FP(sub) VDESC_FP(mul) VDESC_FP(div) VDESC_FP(min) VDESC_FP(max)
VDESC_XY(sqrtps, kEnv2) VDESC_XY(sqrtpd, kEnv2) VDESC(sqrtss, kEnv3) VDESC(sqrtsd, kEnv3)
VDESC_XY(rcpps, kEnv2) VDESC_XY(rsqrtps, kEnv2) VDESC(rcpss, kEnv3) VDESC(rsqrtss, kEnv3)
VDESC_XY(haddps, kEnv3) VDESC_XY(haddpd, kEnv3) VDESC_XY(hsubps, kEnv3) VDESC_XY(hsubpd, kEnv3)
VDESC_XY(addsubps, kEnv3) VDESC_XY(addsubpd, kEnv3)
VDESC(comiss, kEnv2) VDESC(ucomiss, kEnv2) VDESC(comisd, kEnv2) VDESC(ucomisd, kEnv2)
VDESC_XY(movmskps, tm(I32, {P, P})) VDESC_XY(movmskpd, tm(I32, {P, P}))
VDESC_XY(vtestps, kEnv2) VDESC_XY(vtestpd, kEnv2)
VDESC_XY(dpps, kEnv3i) VDESC(dppd_xmm, kEnv3i)

VDESC(cvtsi2ss, tm(V, {P, P, S32})) VDESC(cvtsi2sd, tm(V, {P, P, S32}))
VDESC(cvtsq2ss, tm(V, {P, P, S64})) VDESC(cvtsq2sd, tm(V, {P, P, S64}))
VDESC(cvtss2si, tm(S32, {P, P})) VDESC(cvttss2si, tm(S32, {P, P}))
VDESC(cvtsd2si, tm(S32, {P, P})) VDESC(cvttsd2si, tm(S32, {P, P}))
VDESC(cvtss2sq, tm(S64, {P, P})) VDESC(cvttss2sq, tm(S64, {P, P}))
VDESC(cvtsd2sq, tm(S64, {P, P})) VDESC(cvttsd2sq, tm(S64, {P, P}))
VDESC(cvtpi2ps, kEnv2) VDESC(cvtpi2pd, kEnv2) VDESC(cvtps2pi, kEnv2) VDESC(cvttps2pi, kEnv2)
VDESC(cvtpd2pi, kEnv2) VDESC(cvttpd2pi, kEnv2)
VDESC(cvtss2sd, kEnv3) VDESC(cvtsd2ss, kEnv3)
VDESC_XY(cvtps2pd, kEnv2) VDESC_XY(cvtpd2ps, kEnv2) VDESC_XY(cvtdq2ps, kEnv2)
VDESC_XY(cvtps2dq, kEnv2) VDESC_XY(cvttps2dq, kEnv2) VDESC_XY(cvtdq2pd, kEnv2)
VDESC_XY(cvtpd2dq, kEnv2) VDESC_XY(cvttpd2dq, kEnv2) VDESC_XY(cvtph2ps, kEnv2)
VDESC_XY(pmovsldup, kEnv2) VDESC_XY(pmovshdup, kEnv2) VDESC_XY(pmovdldup, kEnv2)
VDESC_XY(cvtps2ph, kEnv2i)
VDESC_XY(roundps, kEnv2i) VDESC_XY(roundpd, kEnv2i) VDESC(roundss_xmm, kEnv3i)
VDESC(roundsd_xmm, kEnv3i)
VDESC_XY(shufps, kShuf3) VDESC_XY(shufpd, kShuf3)
VDESC_XY(blendps, kEnv3i) VDESC_XY(blendpd, kEnv3i)
VDESC_XY(blendvps, tm(V, {P, P, P, P, P})) VDESC_XY(blendvpd, tm(V, {P, P, P, P, P}))
VDESC_XY(pblendvb, tm(V, {P, P, P, P, P}))

// The variant of a scalar/packed family: F3 single, F2 double scalar; 66
// packed double, none packed single.
struct FpFamily {
    // FAMILY fills these fields by position and they all have one type, so reordering them without
    // changing the macro would still compile and would select the wrong helpers.
    TCGHelperDescriptor *ps_xmm, *ps_ymm, *pd_xmm, *pd_ymm, *ss, *sd;
};

// Maps the mandatory prefix and VEX.L to one member of the family.
TCGHelperDescriptor *pick(X86TranslationContext *s, const FpFamily &f)
{
    // F3 and F2 are tested before 66, so an instruction carrying both a repeat prefix and 66
    // counts as scalar. The scalar returns also come before any look at vex_l.
    if (s->prefix & PREFIX_REPZ) {
        return f.ss;
    }
    if (s->prefix & PREFIX_REPNZ) {
        return f.sd;
    }
    if (s->prefix & PREFIX_DATA) {
        return s->vex_l ? f.pd_ymm : f.pd_xmm;
    }
    return s->vex_l ? f.ps_ymm : f.ps_xmm;
}

// Builds the six-pointer table by pasting the operation's name. The temporary lives until the end
// of the full expression, long enough for the const reference in pick() or gen_fp_arith().
#define FAMILY(op)                                                                     \
    FpFamily{&helper_info_##op##ps_xmm, &helper_info_##op##ps_ymm, &helper_info_##op##pd_xmm, \
             &helper_info_##op##pd_ymm, &helper_info_##op##ss, &helper_info_##op##sd}

// Width choice alone, for instructions whose element type is already settled by the caller or by
// the opcode.
TCGHelperDescriptor *xy(X86TranslationContext *s, TCGHelperDescriptor *xmm,
                        TCGHelperDescriptor *ymm)
{
    return s->vex_l ? ymm : xmm;
}

// Scalar VEX instructions ignore VEX.L: with L = 1 they still clear bits
// 128-255 of a register destination, as VEX.128 does.
void clear_upper_if_lig(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // Legacy SSE encodings, memory destinations and general-register destinations are all left
    // alone. Only a VEX instruction with L set that writes a vector register gets its upper half
    // cleared.
    X86DecodedOperand *op = &decode->op[0];
    if (has_vex(s) && s->vex_l && op->unit == X86_OP_SSE && !op->has_ea) {
        // Offset 16 and size 16 cover bytes 16 to 31 of the register, which are bits 128 to 255.
        tcg_gen_gvec_dup_imm(MO_64, xmm_offset(op->n) + 16, 16, 16, 0);
    }
}

// The numbers d and b are positions in decode->op, not register numbers. Unary operations pass 0
// and 2; the flag-setting compares pass 1 and 2, since both of their operands are sources.
void call2(X86DecodedInstruction *decode, TCGHelperDescriptor *info, int d, int b)
{
    vcall(info, nullptr, {env_arg(), arg(op_ptr(decode, d)), arg(op_ptr(decode, b))});
}

// Add, subtract, multiply and divide (KIND 0 to 3), packed and scalar, on
// the host unit while MXCSR rounds to nearest without flushing to zero (known
// at translation where the block flags have HF_MXCSR_HOST, which every
// writer of MXCSR keeps and after which the block ends, else tested): the
// host then computes what the helper computes, bit for bit, wherever it
// raises no flag but precision, and precision is recorded as the helper
// records it. Any other flag the operation raises (invalid, denormal
// operand, divide by zero, overflow, underflow), or another rounding or
// flushing mode, has the one op call the helper on the same operands before
// anything is written. The op stream has no branch here, so the operands
// and the result stay in host registers from one instruction to the next.
// A scalar operation takes the other elements from the first source, as the
// helper does; the scalar VEX forms with VEX.L set go to the helper.
void gen_fp_arith(X86TranslationContext *s, X86DecodedInstruction *decode, const FpFamily &f,
                  int kind)
{
    // The helper is chosen even when the host path is taken, because its address goes into the op
    // as the fallback.
    TCGHelperDescriptor *info = pick(s, f);
    bool scalar = s->prefix & (PREFIX_REPZ | PREFIX_REPNZ);
    TCGType type = s->vex_l ? TCG_TYPE_V256 : TCG_TYPE_V128;
    unsigned vece;
    if (scalar) {
        // The element size follows the same prefix order as pick(), so the inline operation and
        // its fallback work on the same type: F3 gives 32 bits and F2 gives 64, with 66 deciding
        // only between the packed forms.
        vece = (s->prefix & PREFIX_REPZ) ? MO_32 : MO_64;
    } else {
        vece = (s->prefix & PREFIX_DATA) ? MO_64 : MO_32;
    }
    // The plain helper call covers three cases: a scalar with VEX.L set, the host path switched
    // off, and a backend that reports no direct support for this op at this width and element
    // size.
    if ((scalar && s->vex_l) || !vec_host_fp_arith ||
        tcg_can_emit_vec_op(INDEX_op_x86_fpstat_vec, type, vece) <= 0) {
        call3(decode, info);
        return;
    }
    TCGValueVec a = tcg_temp_new_vec(type), b = tcg_temp_new_vec(type);
    TCGValueVec r = tcg_temp_new_vec(type);
    // Both sources are loaded in full before the result is stored, so the destination may be the
    // same register as either of them.
    tcg_gen_ld_vec(a, tcg_env, vector_reg_offset(&decode->op[1]));
    tcg_gen_ld_vec(b, tcg_env, vector_reg_offset(&decode->op[2]));
    // Neither t, s1 nor s2 is given a value or read by this function. They exist so that the op
    // has registers of its own to work in.
    TCGValueI32 t = tcg_temp_new_i32();
    TCGValueVec s1 = tcg_temp_new_vec(type), s2 = tcg_temp_new_vec(type);
    // In the host unit's own mode the host's flags hold the guest's until
    // code outside runs (tcg_host_fp_pending_ofs): the bare operation.
    const bool native = (s->hflags & HF_MXCSR_HOST_MASK) && tcg_host_fp_pending_ofs;
    // The count must equal the length of the args array below; the memcpy copies exactly that
    // array into the record.
    TCGOpRecord *op = tcg_emit_op(INDEX_op_x86_fpstat_vec, 11);
    op->param1 = type;
    op->param2 = vece;
    // The backend finds these by position: the result, the three work temps, the two sources, then
    // constants. The first constant packs the kind with its flag bits, so a scalar multiply passes
    // 2 with TCG_FPARITH_SCALAR set. After it come the offset of the exception flags, the bit that
    // records precision, the MXCSR offset or 0 to skip the test, and the fallback's address.
    const uint64_t args[11] = {
        temp_arg(tcgv_vec_temp(r)),
        temp_arg(tcgv_i32_temp(t)),
        temp_arg(tcgv_vec_temp(s1)),
        temp_arg(tcgv_vec_temp(s2)),
        temp_arg(tcgv_vec_temp(a)),
        temp_arg(tcgv_vec_temp(b)),
        (uint64_t)(kind | (scalar ? TCG_FPARITH_SCALAR : 0) | (native ? TCG_FPARITH_NATIVE : 0)),
        offsetof(X86CpuArchState, sse_fp_status) + offsetof(FloatStatus, exception_flags),
        float_exc_inexact,
        // Blocks whose key says MXCSR has the host unit's mode skip the test.
        (s->hflags & HF_MXCSR_HOST_MASK) ? 0 : offsetof(X86CpuArchState, mxcsr),
        (uint64_t)(uintptr_t)info->func};
    // The op was emitted by hand, not through a typed wrapper, so its arguments are filled in here
    // as raw 64-bit values.
    memcpy(op->args, args, sizeof(args));
    // The whole vector is written even for a scalar operation; the op has already put the first
    // source's other elements into r.
    tcg_gen_st_vec(r, tcg_env, vector_reg_offset(&decode->op[0]));
}

}  // namespace

// Helper-only form, for operations without an inline host path.
#define FP_BINARY(name, op)                                                  \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode) \
    {                                                                        \
        call3(decode, pick(s, FAMILY(op)));                                  \
    }
// The kind must name the same operation as op. A mismatch would compute one thing inline and
// another whenever the fallback runs.
#define FP_BINARY_HOST(name, op, kind)                                       \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode) \
    {                                                                        \
        gen_fp_arith(s, decode, FAMILY(op), kind);                           \
    }

// Minimum and maximum have no kind number, so they use the helper-only macro.
FP_BINARY_HOST(VADD, add, 0)
FP_BINARY_HOST(VSUB, sub, 1)
FP_BINARY_HOST(VMUL, mul, 2)
FP_BINARY_HOST(VDIV, div, 3)
FP_BINARY(VMIN, min)
FP_BINARY(VMAX, max)

void gen_VSQRT(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The scalar forms pass both sources because the elements above the lowest come from the first
    // one. The packed forms replace every element and read only operand 2.
    if (s->prefix & PREFIX_REPZ) {
        call3(decode, &helper_info_sqrtss);
    } else if (s->prefix & PREFIX_REPNZ) {
        call3(decode, &helper_info_sqrtsd);
    } else if (s->prefix & PREFIX_DATA) {
        call2(decode, xy(s, &helper_info_sqrtpd_xmm, &helper_info_sqrtpd_ymm), 0, 2);
    } else {
        call2(decode, xy(s, &helper_info_sqrtps_xmm, &helper_info_sqrtps_ymm), 0, 2);
    }
}

namespace {

void gen_recip(X86TranslationContext *s, X86DecodedInstruction *decode, TCGHelperDescriptor *ss,
               TCGHelperDescriptor *ps_xmm, TCGHelperDescriptor *ps_ymm)
{
    // The reciprocal estimates exist only in single precision, so a 66 or F2 prefix raises the
    // invalid-opcode exception and no helper call is emitted.
    if (s->prefix & (PREFIX_DATA | PREFIX_REPNZ)) {
        gen_exception(s, EXCP06_ILLOP);
        return;
    }
    // As with square root, the scalar form needs the first source for its upper elements and the
    // packed form does not.
    if (s->prefix & PREFIX_REPZ) {
        call3(decode, ss);
    } else {
        call2(decode, xy(s, ps_xmm, ps_ymm), 0, 2);
    }
}

}  // namespace

void gen_VRSQRT(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_recip(s, decode, &helper_info_rsqrtss, &helper_info_rsqrtps_xmm, &helper_info_rsqrtps_ymm);
}

void gen_VRCP(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_recip(s, decode, &helper_info_rcpss, &helper_info_rcpps_xmm, &helper_info_rcpps_ymm);
}

// Only 66 is tested. The single-precision forms of these instructions are encoded with F2, so the
// else branch handles that encoding and pick(), which would read F2 as scalar double, cannot be
// used here.
#define FP_PAIR(name, op)                                                                    \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode)                  \
    {                                                                                        \
        if (s->prefix & PREFIX_DATA) {                                                       \
            call3(decode, xy(s, &helper_info_##op##pd_xmm, &helper_info_##op##pd_ymm));      \
        } else {                                                                             \
            call3(decode, xy(s, &helper_info_##op##ps_xmm, &helper_info_##op##ps_ymm));      \
        }                                                                                    \
    }

FP_PAIR(VHADD, hadd)
FP_PAIR(VHSUB, hsub)
FP_PAIR(VADDSUB, addsub)

namespace {

// The descriptors of the 32 compare predicates by column (ps_xmm, pd_xmm,
// ss, sd, ps_ymm, pd_ymm), made once from the helpers' own table.
struct CmpDescriptors {
    // Indexed as [predicate][column], the same layout as vec_cmp_helpers.
    TCGHelperDescriptor info[32][6];
    // Storage for the strings the descriptors point to. The longest, such as "cmpunordsps_xmm",
    // has 15 characters and a terminator, so 24 bytes are enough.
    char names[32][6][24];
};

const CmpDescriptors *cmp_descriptors()
{
    // The initialiser of a function-local static runs once, even if several threads arrive
    // together, so later callers see a finished table.
    static const CmpDescriptors *table = [] {
        // The position in this list is the predicate number from the instruction's immediate, so
        // the order is fixed: entry 4 is "neq" and entry 29 is "geq".
        static const char *const preds[32] = {
            "eq",  "lt",   "le",   "unord",  "neq",  "nlt",  "nle",   "ord",
            "equ", "nge",  "ngt",  "false",  "nequ", "ge",   "gt",    "true",
            "eqs", "ltq",  "leq",  "unords", "neqq", "nltq", "nleq",  "ords",
            "equs", "ngeq", "ngtq", "falses", "nequs", "geq", "gtq",  "trues"};
        // The order has to match the column arithmetic in gen_VCMP: 0 and 1 for packed 128-bit, 2
        // and 3 for scalar, and 4 and 5 for packed 256-bit.
        static const char *const cols[6] = {"ps_xmm", "pd_xmm", "ss", "sd", "ps_ymm", "pd_ymm"};
        // Static because the returned pointer, and the name pointers inside the descriptors, must
        // stay valid after the lambda returns.
        static CmpDescriptors t;
        for (int p = 0; p < 32; p++) {
            for (int c = 0; c < 6; c++) {
                // For example, predicate 1 with column 2 gives "cmpltss".
                snprintf(t.names[p][c], sizeof(t.names[p][c]), "cmp%s%s", preds[p], cols[c]);
                t.info[p][c] = TCGHelperDescriptor{(void *)vec_cmp_helpers[p][c], t.names[p][c], 0,
                                                   kEnv3, 0};
            }
        }
        return &t;
    }();
    return table;
}

}  // namespace

void gen_VCMP(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // Legacy encodings have 8 predicates and VEX encodings 32, and the higher immediate bits are
    // ignored. An immediate of 0x1D is predicate 5 ("nlt") in a legacy instruction and 29 ("geq")
    // in a VEX one.
    int pred = (int)(decode->immediate & (has_vex(s) ? 31 : 7));
    int col;
    if (s->prefix & PREFIX_REPZ) {
        col = 2;
    } else if (s->prefix & PREFIX_REPNZ) {
        col = 3;
    } else {
        // The 256-bit columns sit four places after their 128-bit counterparts, so packed double
        // with VEX.L set is 1 + 4 = 5, or pd_ymm.
        col = ((s->prefix & PREFIX_DATA) ? 1 : 0) + (s->vex_l ? 4 : 0);
    }
    // The table's descriptors are constant apart from the call layout the
    // code generator fills in on first use.
    call3(decode, const_cast<TCGHelperDescriptor *>(&cmp_descriptors()->info[pred][col]));
}

namespace {

// Shared by the ordered and unordered scalar compares, which differ only in the helpers passed in.
// The helper has no result value, so the flags come back through the CPU state.
void gen_comi(X86TranslationContext *s, X86DecodedInstruction *decode, TCGHelperDescriptor *ss,
              TCGHelperDescriptor *sd)
{
    // The pending condition-code state is written out before the helper runs. Once the call is
    // emitted, the translator's own record switches to CC_OP_EFLAGS, so code translated afterwards
    // takes the flags from what the helper left.
    gen_update_cc_op(s);
    call2(decode, (s->prefix & PREFIX_DATA) ? sd : ss, 1, 2);
    set_cc_op_1(s, CC_OP_EFLAGS, false);
}

}  // namespace

void gen_VCOMI(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_comi(s, decode, &helper_info_comiss, &helper_info_comisd);
}

void gen_VUCOMI(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_comi(s, decode, &helper_info_ucomiss, &helper_info_ucomisd);
}

void gen_MOVMSK(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The helper returns a 32-bit mask, while T0 is 64 bits wide, so the mask goes through a temp
    // and is zero-extended. The result is left in T0 and not stored to the guest register here.
    TCGValueI32 t = tcg_temp_new_i32();
    TCGHelperDescriptor *info =
        (s->prefix & PREFIX_DATA) ? xy(s, &helper_info_movmskpd_xmm, &helper_info_movmskpd_ymm)
                                  : xy(s, &helper_info_movmskps_xmm, &helper_info_movmskps_ymm);
    vcall(info, tcgv_i32_temp(t), {env_arg(), arg(op_ptr(decode, 2))});
    tcg_gen_extu_i32_i64(s->T0, t);
}

void gen_VTESTPS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The flags follow the same sequence as in gen_comi: write out pending state, call the helper
    // on the two sources, then mark the flags as computed.
    gen_update_cc_op(s);
    call2(decode, xy(s, &helper_info_vtestps_xmm, &helper_info_vtestps_ymm), 1, 2);
    set_cc_op_1(s, CC_OP_EFLAGS, false);
}

void gen_VTESTPD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_update_cc_op(s);
    call2(decode, xy(s, &helper_info_vtestpd_xmm, &helper_info_vtestpd_ymm), 1, 2);
    set_cc_op_1(s, CC_OP_EFLAGS, false);
}

void gen_VDPPS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    call3_imm(decode, xy(s, &helper_info_dpps_xmm, &helper_info_dpps_ymm));
}

void gen_VDPPD(X86TranslationContext *, X86DecodedInstruction *decode)
{
    // The double-precision dot product has only a 128-bit form, so there is no width to choose.
    call3_imm(decode, &helper_info_dppd_xmm);
}

// ---------------------------------------------------------------------------
// Conversions.

namespace {

// A 32-bit integer converted to a double is exact: no rounding, no flag,
// the same bits in every MXCSR mode. The magnitude shifted up until its
// leading one is bit 63, then down to bit 52, plus the exponent less one
// (the leading one adds it), with the sign's bit; zero gives +0.0. Written
// into the low element of D's register, the rest left as it is.
void gen_int32_to_float64(X86DecodedOperand *d, TCGValueI64 src)
{
    // Worked example for 5: the leading-zero count is 61, and the shift up by 61 then down by 11
    // gives 0x0014000000000000. The exponent field is 1085 - 61 = 1024, or 0x4000000000000000 once
    // shifted. The sum is 0x4014000000000000, which is 5.0.
    TCGValueI64 x = tcg_temp_new_i64(), a = tcg_temp_new_i64(), n = tcg_temp_new_i64();
    TCGValueI64 e = tcg_temp_new_i64(), zero = tcg_constant_i64(0);
    // The sign extension comes before the absolute value, so the most negative input gives 2^31 in
    // 64 bits and does not overflow.
    tcg_gen_ext32s_i64(x, src);
    tcg_gen_abs_i64(a, x);
    // The 63 is the count used when the input is zero. It keeps the following shift below 64; the
    // value computed from it is discarded by the final conditional move.
    tcg_gen_clzi_i64(n, a, 63);
    tcg_gen_shl_i64(a, a, n);
    // Nothing is lost here: the magnitude has at most 32 significant bits, so the low 32 bits are
    // already zero after the shift up.
    tcg_gen_shri_i64(a, a, 11);
    // The 62 stands in for 63 because bit 52 of the shifted magnitude carries one more into the
    // exponent when the two are added.
    tcg_gen_subfi_i64(e, 1023 + 62, n);
    tcg_gen_shli_i64(e, e, 52);
    tcg_gen_add_i64(a, a, e);
    // The sign is taken from x, since a holds only the magnitude. The temp e is free again once
    // the exponent has been added.
    tcg_gen_andi_i64(e, x, (int64_t)(1ULL << 63));
    tcg_gen_or_i64(a, a, e);
    // Zero has no leading one to place, so the bit pattern built above would be wrong for it and
    // is replaced by all zero bits.
    tcg_gen_movcond_i64(TCG_COND_EQ, a, x, zero, zero, a);
    tcg_gen_st_i64(a, tcg_env, vector_reg_offset(d));
}

}  // namespace

void gen_VCVTSI2Sx(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int len = vector_len(s, decode);
    X86DecodedOperand *d = &decode->op[0], *a = &decode->op[1];
    // The conversion writes only the low element, so the first source is copied into the
    // destination beforehand. The integer is already in T1, out of reach of this copy.
    if (d->offset != a->offset) {
        tcg_gen_gvec_mov(MO_64, vector_reg_offset(d), vector_reg_offset(a), (uint32_t)len,
                         (uint32_t)len);
    }
    bool dbl = s->prefix & PREFIX_REPNZ;
    // Only a 32-bit integer to double is always exact. A 64-bit integer can exceed the 53 bits of
    // a double's significand, and a 32-bit one the 24 bits of a single's, so those need the
    // helper's rounding and flags.
    if (dbl && decode->op[2].ot != MO_64 && x86_cvt_inline) {
        gen_int32_to_float64(d, s->T1);
    } else if (decode->op[2].ot == MO_64) {
        vcall(dbl ? &helper_info_cvtsq2sd : &helper_info_cvtsq2ss, nullptr,
              {env_arg(), arg(op_ptr(decode, 0)), tcgv_i64_temp(s->T1)});
    } else {
        TCGValueI32 v = tcg_temp_new_i32();
        tcg_gen_extrl_i64_i32(v, s->T1);
        vcall(dbl ? &helper_info_cvtsi2sd : &helper_info_cvtsi2ss, nullptr,
              {env_arg(), arg(op_ptr(decode, 0)), tcgv_i32_temp(v)});
    }
    // This comes last so that it overrides anything the copy above put in the upper half.
    clear_upper_if_lig(s, decode);
}

namespace {

// The four descriptors are selected by two independent choices: F2 for a double source, and
// operand 0's size for a 64-bit result. They share one type, so callers must keep the order ss2si,
// sd2si, ss2sq, sd2sq.
void gen_cvt_to_int(X86TranslationContext *s, X86DecodedInstruction *decode,
                    TCGHelperDescriptor *ss2si, TCGHelperDescriptor *sd2si,
                    TCGHelperDescriptor *ss2sq, TCGHelperDescriptor *sd2sq)
{
    bool dbl = s->prefix & PREFIX_REPNZ;
    if (decode->op[0].ot == MO_64) {
        vcall(dbl ? sd2sq : ss2sq, tcgv_i64_temp(s->T0), {env_arg(), arg(op_ptr(decode, 2))});
    } else {
        TCGValueI32 t = tcg_temp_new_i32();
        vcall(dbl ? sd2si : ss2si, tcgv_i32_temp(t), {env_arg(), arg(op_ptr(decode, 2))});
        // The 32-bit result is zero-extended, so a converted -1 leaves 0x00000000FFFFFFFF in T0.
        tcg_gen_extu_i32_i64(s->T0, t);
    }
}

}  // namespace

void gen_VCVTSx2SI(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_cvt_to_int(s, decode, &helper_info_cvtss2si, &helper_info_cvtsd2si, &helper_info_cvtss2sq,
                   &helper_info_cvtsd2sq);
}

void gen_VCVTTSx2SI(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // These are the truncating conversions, which round toward zero whatever MXCSR says.
    gen_cvt_to_int(s, decode, &helper_info_cvttss2si, &helper_info_cvttsd2si,
                   &helper_info_cvttss2sq, &helper_info_cvttsd2sq);
}

namespace {

void gen_cvt_mmx(X86TranslationContext *s, X86DecodedInstruction *decode, TCGHelperDescriptor *ps,
                 TCGHelperDescriptor *pd)
{
    // The switch to MMX state is emitted ahead of the conversion, so it has taken effect by the
    // time the helper touches an MMX register.
    vcall(&helper_info_enter_mmx, nullptr, {env_arg()});
    call2(decode, (s->prefix & PREFIX_DATA) ? pd : ps, 0, 2);
}

}  // namespace

// With a memory source no MMX register is touched and the x87 state stays
// as it is, as on the hardware.
void gen_CVTPI2Px(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    if (decode->op[2].has_ea) {
        call2(decode, (s->prefix & PREFIX_DATA) ? &helper_info_cvtpi2pd : &helper_info_cvtpi2ps,
              0, 2);
        return;
    }
    gen_cvt_mmx(s, decode, &helper_info_cvtpi2ps, &helper_info_cvtpi2pd);
}

void gen_CVTPx2PI(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The destination is an MMX register here, so the state switch is needed even when the source
    // is in memory.
    gen_cvt_mmx(s, decode, &helper_info_cvtps2pi, &helper_info_cvtpd2pi);
}

void gen_CVTTPx2PI(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_cvt_mmx(s, decode, &helper_info_cvttps2pi, &helper_info_cvttpd2pi);
}

void gen_VCVTSS2SD(X86TranslationContext *, X86DecodedInstruction *decode)
{
    // Three operands are passed because only the low 64 bits are converted; the rest of the low
    // 128 bits comes from the first source.
    call3(decode, &helper_info_cvtss2sd);
}

void gen_VCVTSD2SS(X86TranslationContext *, X86DecodedInstruction *decode)
{
    call3(decode, &helper_info_cvtsd2ss);
}

// No prefix is examined: each user of this macro has one element type, and only the width varies.
// Operand 1 is not used.
#define FP_UNARY(name, helper)                                                                \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode)                   \
    {                                                                                         \
        call2(decode, xy(s, &helper_info_##helper##_xmm, &helper_info_##helper##_ymm), 0, 2); \
    }

// The last three uses are duplicating moves, not conversions; they share the macro because they
// have the same one-source shape.
FP_UNARY(VCVTPS2PD, cvtps2pd)
FP_UNARY(VCVTPD2PS, cvtpd2ps)
FP_UNARY(VCVTDQ2PS, cvtdq2ps)
FP_UNARY(VCVTPS2DQ, cvtps2dq)
FP_UNARY(VCVTTPS2DQ, cvttps2dq)
FP_UNARY(VCVTDQ2PD, cvtdq2pd)
FP_UNARY(VCVTPD2DQ, cvtpd2dq)
FP_UNARY(VCVTTPD2DQ, cvttpd2dq)
FP_UNARY(VCVTPH2PS, cvtph2ps)
FP_UNARY(VMOVSLDUP, pmovsldup)
FP_UNARY(VMOVSHDUP, pmovshdup)
FP_UNARY(VMOVDDUP, pmovdldup)

void gen_VCVTPS2PH(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // Here the source is operand 1, not 2, because operand 0 may be memory. In that case the
    // helper writes its result to operand 0's slot in the CPU state.
    vcall(xy(s, &helper_info_cvtps2ph_xmm, &helper_info_cvtps2ph_ymm), nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)),
           arg_i32((uint32_t)(decode->immediate & 0xff))});
    // A memory destination is stored from that slot after the conversion has finished.
    if (decode->op[0].has_ea) {
        gen_store_sse(s, decode, vector_reg_offset(&decode->op[0]));
    }
}

void gen_VROUNDPS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The source is again operand 1, and the low eight bits of the immediate go to the helper
    // unchanged.
    vcall(xy(s, &helper_info_roundps_xmm, &helper_info_roundps_ymm), nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)),
           arg_i32((uint32_t)(decode->immediate & 0xff))});
}

void gen_VROUNDPD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    vcall(xy(s, &helper_info_roundpd_xmm, &helper_info_roundpd_ymm), nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)),
           arg_i32((uint32_t)(decode->immediate & 0xff))});
}

// The scalar forms ignore VEX.L, as the hardware does.
void gen_VROUNDSS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The scalar forms go through call3_imm, since the elements that are not rounded come from the
    // first source.
    call3_imm(decode, &helper_info_roundss_xmm);
    clear_upper_if_lig(s, decode);
}

void gen_VROUNDSD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    call3_imm(decode, &helper_info_roundsd_xmm);
    clear_upper_if_lig(s, decode);
}

// ---------------------------------------------------------------------------
// Scalar and half-register moves.

namespace {

// Copies a full vector between two operands and emits nothing when they are the same register.
void copy_whole(X86TranslationContext *s, X86DecodedInstruction *decode, int to, int from)
{
    X86DecodedOperand *d = &decode->op[to], *a = &decode->op[from];
    if (d->offset != a->offset) {
        uint32_t len = (uint32_t)vector_len(s, decode);
        tcg_gen_gvec_mov(MO_64, vector_reg_offset(d), vector_reg_offset(a), len, len);
    }
}

// A half is 0 for bytes 0 to 7 or 1 for bytes 8 to 15, so copy_q(decode, 0, 1, 2, 0) moves the low
// half of operand 2 into the high half of operand 0.
void copy_q(X86DecodedInstruction *decode, int to, int to_half, int from, int from_half)
{
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_ld_i64(t, tcg_env, vector_reg_offset(&decode->op[from]) + 8 * (uint32_t)from_half);
    tcg_gen_st_i64(t, tcg_env, vector_reg_offset(&decode->op[to]) + 8 * (uint32_t)to_half);
}

// Compares offsets in the CPU state, so callers can leave out a copy of a register half onto
// itself.
bool same(X86DecodedInstruction *decode, int a, int b)
{
    return decode->op[a].offset == decode->op[b].offset;
}

}  // namespace

void gen_VMOVSS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 t = tcg_temp_new_i64();
    // Read before copy_whole, because the destination may also be operand 2. In vmovss xmm1, xmm2,
    // xmm1 the copy replaces xmm1 and would destroy the element still to be moved.
    tcg_gen_ld32u_i64(t, tcg_env, vector_reg_offset(&decode->op[2]));
    copy_whole(s, decode, 0, 1);
    tcg_gen_st32_i64(t, tcg_env, vector_reg_offset(&decode->op[0]));
    clear_upper_if_lig(s, decode);
}

void gen_VMOVSS_ld(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 t = tcg_temp_new_i64();
    // The guest load comes before any change to the register, so a page fault leaves the
    // destination as it was.
    gen_op_ld_v(s, MO_32, t, s->A0);
    uint32_t len = (uint32_t)vector_len(s, decode);
    uint32_t d = vector_reg_offset(&decode->op[0]);
    // Unlike the register form, a load clears everything above the element, so no first source is
    // involved.
    tcg_gen_gvec_dup_imm(MO_64, d, len, len, 0);
    tcg_gen_st32_i64(t, tcg_env, d);
}

void gen_VMOVSS_st(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_ld32u_i64(t, tcg_env, vector_reg_offset(&decode->op[2]));
    gen_op_st_v(s, MO_32, t, s->A0);
}

void gen_VMOVSD_ld(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 t = tcg_temp_new_i64();
    // The load again precedes both register writes, so a fault changes nothing.
    gen_op_ld_v(s, MO_64, t, s->A0);
    uint32_t d = vector_reg_offset(&decode->op[0]);
    tcg_gen_st_i64(tcg_constant_i64(0), tcg_env, d + 8);
    tcg_gen_st_i64(t, tcg_env, d);
    clear_upper_if_lig(s, decode);
}

void gen_VMOVLPx(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 t = tcg_temp_new_i64();
    // The low half is saved before the copy for the same reason as in gen_VMOVSS: operand 0 may be
    // operand 2.
    tcg_gen_ld_i64(t, tcg_env, vector_reg_offset(&decode->op[2]));
    copy_whole(s, decode, 0, 1);
    tcg_gen_st_i64(t, tcg_env, vector_reg_offset(&decode->op[0]));
    clear_upper_if_lig(s, decode);
}

void gen_VMOVLPx_ld(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 t = tcg_temp_new_i64();
    // The load comes first so that a fault leaves the destination whole. After that only the low
    // half is replaced, and the high half comes from operand 1.
    gen_op_ld_v(s, MO_64, t, s->A0);
    copy_whole(s, decode, 0, 1);
    tcg_gen_st_i64(t, tcg_env, vector_reg_offset(&decode->op[0]));
}

void gen_VMOVLPx_st(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_ld_i64(t, tcg_env, vector_reg_offset(&decode->op[2]));
    gen_op_st_v(s, MO_64, t, s->A0);
}

void gen_VMOVHPx_ld(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 t = tcg_temp_new_i64();
    gen_op_ld_v(s, MO_64, t, s->A0);
    // Memory supplies the high half and operand 1 the low half. When operand 1 is the destination,
    // its low half is already in place.
    tcg_gen_st_i64(t, tcg_env, vector_reg_offset(&decode->op[0]) + 8);
    if (!same(decode, 1, 0)) {
        copy_q(decode, 0, 0, 1, 0);
    }
}

void gen_VMOVHPx_st(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 t = tcg_temp_new_i64();
    // The +8 selects the high half of the register; only those eight bytes reach memory.
    tcg_gen_ld_i64(t, tcg_env, vector_reg_offset(&decode->op[2]) + 8);
    gen_op_st_v(s, MO_64, t, s->A0);
}

void gen_VMOVHPx(X86TranslationContext *, X86DecodedInstruction *decode)
{
    // The high half comes from operand 2 and the low half from operand 1. Each half stays in its
    // own position, so a source that is also the destination needs no copy.
    if (!same(decode, 2, 0)) {
        copy_q(decode, 0, 1, 2, 1);
    }
    if (!same(decode, 1, 0)) {
        copy_q(decode, 0, 0, 1, 0);
    }
}

void gen_VMOVLHPS(X86TranslationContext *, X86DecodedInstruction *decode)
{
    // This copy must come first. If operand 2 is the destination, the second copy overwrites the
    // low half that this one reads.
    copy_q(decode, 0, 1, 2, 0);
    if (!same(decode, 1, 0)) {
        copy_q(decode, 0, 0, 1, 0);
    }
}

void gen_VMOVHLPS(X86TranslationContext *, X86DecodedInstruction *decode)
{
    // The order matters here too: operand 2's high half has to be read before the second copy
    // overwrites the destination's high half, as the two may be one register.
    copy_q(decode, 0, 0, 2, 1);
    if (!same(decode, 1, 0)) {
        copy_q(decode, 0, 1, 1, 1);
    }
}

// ---------------------------------------------------------------------------
// Interleaves, shuffles and blends.

void gen_VUNPCKLPx(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // These opcodes have no F3 or F2 form, so either prefix raises the invalid-opcode exception.
    if (s->prefix & (PREFIX_REPZ | PREFIX_REPNZ)) {
        gen_exception(s, EXCP06_ILLOP);
        return;
    }
    // A true result means the interleave has been emitted inline and nothing more is needed;
    // otherwise a helper call follows. The false argument asks for the low elements, and
    // gen_VUNPCKHPx passes true for the high ones.
    if (gen_interleave_host(s, decode, false, (s->prefix & PREFIX_DATA) ? MO_64 : MO_32)) {
        return;
    }
    // The integer interleave helpers serve here because the elements are only moved, never
    // interpreted: 64-bit units for double and 32-bit units for single.
    if (s->prefix & PREFIX_DATA) {
        call3(decode, xy(s, &helper_info_punpcklqdq_xmm, &helper_info_punpcklqdq_ymm));
    } else {
        call3(decode, xy(s, &helper_info_punpckldq_xmm, &helper_info_punpckldq_ymm));
    }
}

void gen_VUNPCKHPx(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    if (s->prefix & (PREFIX_REPZ | PREFIX_REPNZ)) {
        gen_exception(s, EXCP06_ILLOP);
        return;
    }
    if (gen_interleave_host(s, decode, true, (s->prefix & PREFIX_DATA) ? MO_64 : MO_32)) {
        return;
    }
    if (s->prefix & PREFIX_DATA) {
        call3(decode, xy(s, &helper_info_punpckhqdq_xmm, &helper_info_punpckhqdq_ymm));
    } else {
        call3(decode, xy(s, &helper_info_punpckhdq_xmm, &helper_info_punpckhdq_ymm));
    }
}

void gen_VSHUF(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGHelperDescriptor *info = (s->prefix & PREFIX_DATA)
                                    ? xy(s, &helper_info_shufpd_xmm, &helper_info_shufpd_ymm)
                                    : xy(s, &helper_info_shufps_xmm, &helper_info_shufps_ymm);
    // The shuffle descriptors use kShuf3, which has no CPU state argument, so the call is written
    // out here and starts with the destination pointer.
    vcall(info, nullptr,
          {arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)), arg(op_ptr(decode, 2)),
           arg_i32((uint32_t)(decode->immediate & 0xff))});
}

void gen_VBLENDPS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    call3_imm(decode, xy(s, &helper_info_blendps_xmm, &helper_info_blendps_ymm));
}

void gen_VBLENDPD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    call3_imm(decode, xy(s, &helper_info_blendpd_xmm, &helper_info_blendpd_ymm));
}

namespace {

// The mask is a whole register named by number, so legacy and VEX forms can share this code and
// differ only in where the number comes from.
void gen_blendv(X86TranslationContext *s, X86DecodedInstruction *decode, int mask_reg,
                TCGHelperDescriptor *xmm, TCGHelperDescriptor *ymm)
{
    TCGValuePtr mask = tcg_temp_new_ptr();
    // There is no decoded operand for the mask, so its pointer is computed from the state pointer
    // and the register's offset. The casts treat a host pointer as a 64-bit value.
    tcg_gen_addi_i64((TCGValueI64)mask, (TCGValueI64)tcg_env, xmm_offset(mask_reg));
    vcall(xy(s, xmm, ymm), nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)), arg(op_ptr(decode, 2)),
           arg(mask)});
}

// The VEX forms carry the mask register in bits 4 to 7 of the immediate, so 0x5A names register 5.
// Masking to eight bits first keeps the result between 0 and 15 even if the immediate was
// sign-extended.
int is4_reg(X86DecodedInstruction *decode)
{
    return (int)((decode->immediate & 0xff) >> 4);
}

}  // namespace

void gen_BLENDVPS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The legacy encodings have no field for the mask; it is implicitly XMM0, hence the 0 here and
    // in the next two emitters.
    gen_blendv(s, decode, 0, &helper_info_blendvps_xmm, &helper_info_blendvps_ymm);
}

void gen_BLENDVPD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_blendv(s, decode, 0, &helper_info_blendvpd_xmm, &helper_info_blendvpd_ymm);
}

void gen_PBLENDVB(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_blendv(s, decode, 0, &helper_info_pblendvb_xmm, &helper_info_pblendvb_ymm);
}

void gen_VBLENDVPS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The VEX encodings name their mask register explicitly and otherwise use the same helpers as
    // the legacy forms.
    gen_blendv(s, decode, is4_reg(decode), &helper_info_blendvps_xmm, &helper_info_blendvps_ymm);
}

void gen_VBLENDVPD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_blendv(s, decode, is4_reg(decode), &helper_info_blendvpd_xmm, &helper_info_blendvpd_ymm);
}

void gen_VPBLENDVB(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_blendv(s, decode, is4_reg(decode), &helper_info_pblendvb_xmm, &helper_info_pblendvb_ymm);
}

// Brings this file into every link of the decoder.
extern const char x86_emitters_vec_fp;
// A const object at namespace scope has internal linkage by default, so the extern declaration
// above is what lets other files refer to this symbol.
const char x86_emitters_vec_fp = 0;
