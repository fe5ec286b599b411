// Vector operand access and the MMX/SSE/AVX integer and data-movement
// emitters. Vector operands are never copied into temporaries: emitters
// work in place on the CPU state through each operand's offset, expanding
// element-wise operations inline and calling a run-time helper with
// pointers into the CPU state for the rest.
#include "target/i386/tcg/emit-vec.h"
#include "target/i386/tcg/emit-vec-internal.h"

#include <assert.h>
#include <stddef.h>

#include <initializer_list>

#include "target/i386/cpu.h"
#include "target/i386/tcg/decode-new.h"
#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/vec-helper.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg-op-gvec.h"
#include "tcg/tcg-op-vec.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg.h"

namespace x86_vec {

// ---------------------------------------------------------------------------
// Helper descriptors and calls.

#define VDESC3(name) VDESC(name##_mmx, kEnv3) VDESC(name##_xmm, kEnv3) VDESC(name##_ymm, kEnv3)
// VDESC_XY(ptest, kEnv2), for example, defines helper_info_ptest_xmm and helper_info_ptest_ymm,
// which point to helper_ptest_xmm and helper_ptest_ymm. A name added here therefore needs a
// run-time function for each form, and its mask must agree with that function's C signature and
// with the argument list the emitter hands to vcall.
#define VDESC_XY(name, mask) VDESC(name##_xmm, mask) VDESC(name##_ymm, mask)

VDESC3(pmulhrsw) VDESC3(psignb) VDESC3(psignw) VDESC3(psignd) VDESC3(phaddw) VDESC3(phaddd)
VDESC3(phaddsw) VDESC3(phsubw) VDESC3(phsubd) VDESC3(phsubsw) VDESC3(pmaddubsw)
VDESC3(pmaddwd) VDESC3(pshufb) VDESC3(psadbw) VDESC3(pmuludq) VDESC3(pmulhw) VDESC3(pmulhuw)
VDESC3(pavgb) VDESC3(pavgw) VDESC3(psllw) VDESC3(pslld) VDESC3(psllq) VDESC3(psrlw)
VDESC3(psrld) VDESC3(psrlq) VDESC3(psraw) VDESC3(psrad) VDESC3(packsswb) VDESC3(packssdw)
VDESC3(packuswb) VDESC3(punpcklbw) VDESC3(punpcklwd) VDESC3(punpckldq) VDESC3(punpckhbw)
VDESC3(punpckhwd) VDESC3(punpckhdq)

VDESC_XY(packusdw, kEnv3) VDESC_XY(pmuldq, kEnv3) VDESC_XY(vpermilpd, kEnv3)
VDESC_XY(vpermilps, kEnv3) VDESC_XY(punpcklqdq, kEnv3) VDESC_XY(punpckhqdq, kEnv3)
VDESC_XY(vpmaskmovd, kEnv3) VDESC_XY(vpmaskmovq, kEnv3)
VDESC_XY(vpsllvd, kEnv3) VDESC_XY(vpsllvq, kEnv3) VDESC_XY(vpsrlvd, kEnv3)
VDESC_XY(vpsrlvq, kEnv3) VDESC_XY(vpsravd, kEnv3) VDESC_XY(vpsravq, kEnv3)
VDESC_XY(pslldq, kEnv3) VDESC_XY(psrldq, kEnv3)

VDESC(palignr_mmx, kEnv3i) VDESC_XY(palignr, kEnv3i) VDESC_XY(mpsadbw, kEnv3i)
VDESC_XY(pblendw, kEnv3i)
VDESC(phminposuw_xmm, kEnv2)

VDESC(pshufw_mmx, kShuf2) VDESC_XY(pshufd, kShuf2) VDESC_XY(pshuflw, kShuf2)
VDESC_XY(pshufhw, kShuf2) VDESC_XY(vpermilps_imm, kShuf2) VDESC_XY(vpermilpd_imm, kShuf2)
VDESC(vpermd_ymm, tm(V, {P, P, P})) VDESC(vpermq_ymm, kShuf2) VDESC(vpermdq_ymm, kShuf3)

VDESC_XY(pmovsxbw, kEnv2) VDESC_XY(pmovsxbd, kEnv2) VDESC_XY(pmovsxbq, kEnv2)
VDESC_XY(pmovsxwd, kEnv2) VDESC_XY(pmovsxwq, kEnv2) VDESC_XY(pmovsxdq, kEnv2)
VDESC_XY(pmovzxbw, kEnv2) VDESC_XY(pmovzxbd, kEnv2) VDESC_XY(pmovzxbq, kEnv2)
VDESC_XY(pmovzxwd, kEnv2) VDESC_XY(pmovzxwq, kEnv2) VDESC_XY(pmovzxdq, kEnv2)
VDESC_XY(ptest, kEnv2)

VDESC(maskmov_mmx, kMaskSt) VDESC(maskmov_xmm, kMaskSt)
VDESC_XY(vpmaskmovd_st, kMaskSt) VDESC_XY(vpmaskmovq_st, kMaskSt)

VDESC(extrq_i, tm(V, {P, P, I32, I32})) VDESC(extrq_r, kEnv2)
VDESC(insertq_i, tm(V, {P, P, P, I32, I32})) VDESC(insertq_r, kEnv2)
VDESC(enter_mmx, tm(V, {P})) VDESC(emms, tm(V, {P}))
VDESC(vec_probe_store, tm(V, {P, I64}))

#define VDESC_3DNOW(name) VDESC(name, kEnv2)
VDESC_3DNOW(pfadd) VDESC_3DNOW(pfsub) VDESC_3DNOW(pfsubr) VDESC_3DNOW(pfmul) VDESC_3DNOW(pfmin)
VDESC_3DNOW(pfmax) VDESC_3DNOW(pfcmpeq) VDESC_3DNOW(pfcmpge) VDESC_3DNOW(pfcmpgt)
VDESC_3DNOW(pfacc) VDESC_3DNOW(pfnacc) VDESC_3DNOW(pfpnacc) VDESC_3DNOW(pfrcp)
VDESC_3DNOW(pfrsqrt) VDESC_3DNOW(pf2id) VDESC_3DNOW(pf2iw) VDESC_3DNOW(pi2fd)
VDESC_3DNOW(pi2fw) VDESC_3DNOW(pmulhrw_mmx) VDESC_3DNOW(pswapd)

TCGValue *env_arg()
{
    // The environment pointer goes first in the argument list of the helpers whose masks call for
    // it. The shuffle masks kShuf2 and kShuf3 leave it out, and passing it there would shift each
    // later argument by one.
    return tcgv_ptr_temp(tcg_env);
}

TCGValue *arg(TCGValuePtr p)
{
    return tcgv_ptr_temp(p);
}

TCGValue *arg_i32(uint32_t v)
{
    // The cast only changes the type, so the 32 bits reach the helper as given. The value is a
    // translation-time constant and needs no temporary to be set.
    return tcgv_i32_temp(tcg_constant_i32((int32_t)v));
}

// Emits a helper call. RET is null for the void helpers used in this file. The arguments must
// stand in the order and number of the descriptor's type mask, since nothing here compares the
// two, and the list may hold at most eight.
void vcall(TCGHelperDescriptor *info, TCGValue *ret, std::initializer_list<TCGValue *> args)
{
    TCGValue *a[8];
    int n = 0;
    for (TCGValue *v : args) {
        a[n++] = v;
    }
    tcg_gen_callN(info->func, info, ret, a);
}

// ---------------------------------------------------------------------------
// Operand offsets and pointers.

uint32_t xmm_offset(int n)
{
    // Registers are spaced by the full ZmmRegister size, so bytes 16 to 31 of a register, its YMM
    // upper half, lie at this offset plus 16 inside the same slot. gen_writeback_vec and
    // gen_VZEROUPPER rely on that.
    assert(n >= 0 && n <= 15);
    return (uint32_t)(offsetof(X86CpuArchState, xmm_regs) + n * sizeof(ZmmRegister));
}

// MMX registers share storage with the x87 registers: the 64-bit value sits at the start of slot
// N, and the bits above it at byte 8, where gen_writeback_vec writes them. N indexes the slots
// directly, with no stack-top adjustment.
uint32_t mmx_offset(int n)
{
    assert(n >= 0 && n <= 7);
    return (uint32_t)(offsetof(X86CpuArchState, fpregs) + n * sizeof(X87Register));
}

// Fixes where an operand lives for the rest of the instruction. A register operand is its own
// slot; a memory operand gets the scratch slot of its unit and its register number is ignored.
// There is one scratch slot per unit, so two memory operands of the same unit would overwrite each
// other.
void compute_offset(X86DecodedOperand *op)
{
    if (op->unit == X86_OP_SSE) {
        assert(op->ot <= MO_256);
        op->offset = (int32_t)(op->has_ea ? kXmmScratch : xmm_offset(op->n));
    } else {
        assert(op->unit == X86_OP_MMX && op->ot <= MO_64);
        op->offset = (int32_t)(op->has_ea ? kMmxScratch : mmx_offset(op->n));
    }
}

// Returns the offset stored by compute_offset, so gen_vec_prepare (for operand 0) or gen_load_vec
// (for a source) must have run for this operand first.
uint32_t vector_reg_offset(X86DecodedOperand *op)
{
    assert(op->unit == X86_OP_MMX || op->unit == X86_OP_SSE);
    return (uint32_t)op->offset;
}

uint32_t vector_elem_offset(X86DecodedOperand *op, int ot, int i)
{
    uint32_t base = vector_reg_offset(op);
    if (op->unit == X86_OP_MMX) {
        assert(ot <= MO_64);
        return ot == MO_64 ? base : base + ((uint32_t)i << ot);
    }
    return base + ((uint32_t)i << ot);
}

// A pointer to the operand's storage, made once per instruction.
TCGValuePtr op_ptr(X86DecodedInstruction *decode, int opn)
{
    // The addition is emitted at the first request and later requests reuse the temporary. The
    // first request must therefore sit on a path that runs before each later use, and the
    // operand's offset must already be set.
    X86DecodedOperand *op = &decode->op[opn];
    assert(op->unit == X86_OP_MMX || op->unit == X86_OP_SSE);
    if (!op->v_ptr) {
        op->v_ptr = tcg_temp_new_ptr();
        tcg_gen_addi_i64((TCGValueI64)op->v_ptr, (TCGValueI64)tcg_env, vector_reg_offset(op));
    }
    return op->v_ptr;
}

bool has_vex(X86TranslationContext *s)
{
    return s->prefix & PREFIX_VEX;
}

// The vector length in bytes: 8 for MMX forms, else 16 or 32 by VEX.L.
int vector_len(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // An instruction with an MMX form uses it only when none of the 66, F3 and F2 prefixes is
    // present. PADDB without a prefix works on 8 bytes, with 66 on 16, and with VEX.L set on 32.
    // gen_vec_prepare makes the same test, and the two have to agree.
    if (decode->e.special == X86_SPECIAL_MMX &&
        !(s->prefix & (PREFIX_DATA | PREFIX_REPZ | PREFIX_REPNZ))) {
        return 8;
    }
    return s->vex_l ? 32 : 16;
}

// Tells whether a misaligned memory operand must fault. Class 1 requires alignment in any
// encoding. Classes 2 and 4 require it only in the legacy encoding, unless the table entry is
// marked unaligned; their VEX forms accept any address. The check itself is made by the memory
// access, through the alignment bits of its GuestMemOp.
bool sse_needs_align(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int vc = decode->e.vex_class;
    return vc == 1 ||
           ((vc == 2 || vc == 4) && !has_vex(s) && decode->e.vex_special != X86_VEX_Unaligned);
}

// ALIGN_BITS counts only when ALIGN is set; otherwise the access is marked unaligned. The
// atomicity choice follows the guest's CPUID leaf 1 ECX bit 28, the AVX feature bit, so it changes
// with the CPU model presented to the guest and not with the host.
GuestMemOp mem128_op(X86TranslationContext *s, bool align, int align_bits)
{
    int op = (int)MO_128 | (align ? align_bits : (int)GMO_UN);
    op |= (s->cpuid_1_ecx & (1u << 28)) ? GMO_ATOM_ALIGNED : GMO_ATOM_SUB;
    return (GuestMemOp)op;
}

// The address is passed as a 64-bit value in every mode. A caller that computes an address itself,
// such as A0 + 16, has to cut it to 32 bits outside 64-bit code before calling.
void ld128(X86TranslationContext *s, TCGValueI128 v, TCGValueI64 addr, GuestMemOp op)
{
    tcg_gen_yavo_ld_i128_chk(v, tcgv_i64_temp(addr), (unsigned)s->mmu_index, op, TCG_TYPE_I64);
}

void st128(X86TranslationContext *s, TCGValueI128 v, TCGValueI64 addr, GuestMemOp op)
{
    tcg_gen_yavo_st_i128_chk(v, tcgv_i64_temp(addr), (unsigned)s->mmu_index, op, TCG_TYPE_I64);
}

// The low 64 bits go to OFS and the high 64 bits to OFS + 8, the same layout load_i128_env reads
// and the vector register slots use.
void store_i128_env(TCGValueI128 v, uint32_t ofs)
{
    TCGValueI64 lo = tcg_temp_new_i64(), hi = tcg_temp_new_i64();
    tcg_gen_extr_i128_i64(lo, hi, v);
    tcg_gen_st_i64(lo, tcg_env, ofs);
    tcg_gen_st_i64(hi, tcg_env, ofs + 8);
}

TCGValueI128 load_i128_env(uint32_t ofs)
{
    TCGValueI64 lo = tcg_temp_new_i64(), hi = tcg_temp_new_i64();
    tcg_gen_ld_i64(lo, tcg_env, ofs);
    tcg_gen_ld_i64(hi, tcg_env, ofs + 8);
    TCGValueI128 v = tcg_temp_new_i128();
    tcg_gen_concat_i64_i128(v, lo, hi);
    return v;
}

// A 16-byte guest load into a host vector register, or none (a null
// value) where the host cannot make it: the caller then goes through the
// two 64-bit halves. One 16-byte store of the register into the CPU state
// later lets a 16-byte read of the slot forward from it.
TCGValueVec ld128_vec(X86TranslationContext *s, TCGValueI64 addr, GuestMemOp op)
{
    // There are two ways to fail: the host lacks the operation, or the generator refuses this
    // particular access. Both give null, and the caller must then emit the load by other means.
    if (!tcg_op_supported(INDEX_op_yavo_ld, TCG_TYPE_V128, 0)) {
        return nullptr;
    }
    TCGValueVec v = tcg_temp_new_vec(TCG_TYPE_V128);
    if (!tcg_gen_yavo_ld_v128(v, tcgv_i64_temp(addr), (unsigned)s->mmu_index, op)) {
        return nullptr;
    }
    return v;
}

// Stores 16 bytes of the CPU state at OFS to guest memory at ADDR.
void st128_env(X86TranslationContext *s, uint32_t ofs, TCGValueI64 addr, GuestMemOp op)
{
    // Falls through to the two-halves path when the host has no vector store or the generator
    // declines it. In the second case the vector load already emitted is harmless, as it only
    // filled a temporary.
    if (tcg_op_supported(INDEX_op_yavo_st, TCG_TYPE_V128, 0)) {
        TCGValueVec v = tcg_temp_new_vec(TCG_TYPE_V128);
        tcg_gen_ld_vec(v, tcg_env, ofs);
        if (tcg_gen_yavo_st_v128(v, tcgv_i64_temp(addr), (unsigned)s->mmu_index, op)) {
            return;
        }
    }
    st128(s, load_i128_env(ofs), addr, op);
}

// A vector memory operand of size OT at A0 into the CPU state at OFS.
void gen_load_sse(X86TranslationContext *s, X86DecodedInstruction *decode, int ot, uint32_t ofs)
{
    // The alignment rule is worked out once and applied below only to the 16- and 32-byte sizes;
    // the scalar sizes go through gen_op_ld_v and take no alignment from it.
    bool align = sse_needs_align(s, decode);
    TCGValueI64 t = tcg_temp_new_i64();
    switch (ot) {
    case MO_8:
    case MO_16:
    case MO_32:
    case MO_64:
        // Only the bytes of size OT are written at OFS. After an MO_32 load, bytes 4 to 15 of the
        // scratch slot still hold what an earlier instruction left, so an emitter with a short
        // memory operand must not read past its size.
        gen_op_ld_v(s, ot, t, s->A0);
        switch (ot) {
        case MO_8:
            tcg_gen_st8_i64(t, tcg_env, ofs);
            break;
        case MO_16:
            tcg_gen_st16_i64(t, tcg_env, ofs);
            break;
        case MO_32:
            tcg_gen_st32_i64(t, tcg_env, ofs);
            break;
        default:
            tcg_gen_st_i64(t, tcg_env, ofs);
            break;
        }
        break;
    case MO_128: {
        GuestMemOp op = mem128_op(s, align, GMO_AL16);
        // The guest load comes before the store into the CPU state, so a faulting access leaves
        // the slot untouched. The same holds for the 128-bit integer path below.
        if (TCGValueVec v = ld128_vec(s, s->A0, op)) {
            tcg_gen_st_vec(v, tcg_env, ofs);
            break;
        }
        TCGValueI128 v = tcg_temp_new_i128();
        ld128(s, v, s->A0, op);
        store_i128_env(v, ofs);
        break;
    }
    case MO_256: {
        // Both halves are read before either is stored: a fault on the
        // upper half leaves the destination as it was.
        GuestMemOp op = (GuestMemOp)((int)MO_128 | (int)GMO_ATOM_SUB);
        // Alignment is checked at 32 bytes on the lower half alone. Once that passes, the upper
        // half at A0 + 16 is necessarily 16-byte aligned, so its access needs no check of its own.
        GuestMemOp op_lo = (GuestMemOp)(op | (align ? GMO_AL32 : GMO_UN));
        TCGValueI64 a = tcg_temp_new_i64();
        if (TCGValueVec vlo = ld128_vec(s, s->A0, op_lo)) {
            tcg_gen_addi_i64(a, s->A0, 16);
            // Outside 64-bit code addresses wrap at 4 GiB: with A0 = 0xfffffff0 the upper half is
            // read from address 0 and not from 0x100000000.
            if (!CODE64(s)) {
                tcg_gen_ext32u_i64(a, a);
            }
            TCGValueVec vhi = ld128_vec(s, a, op);
            // The lower-half load has already been emitted by now, so there is no going back to
            // the integer path. The code relies on the host accepting the second load whenever it
            // accepted the first.
            assert(vhi && "gen_load_sse: the upper half as the lower");
            tcg_gen_st_vec(vlo, tcg_env, ofs);
            tcg_gen_st_vec(vhi, tcg_env, ofs + 16);
            break;
        }
        // The integer path keeps the same order, both guest loads and then both stores, for the
        // same reason as the vector path.
        TCGValueI128 lo = tcg_temp_new_i128(), hi = tcg_temp_new_i128();
        ld128(s, lo, s->A0, op_lo);
        tcg_gen_addi_i64(a, s->A0, 16);
        if (!CODE64(s)) {
            tcg_gen_ext32u_i64(a, a);
        }
        ld128(s, hi, a, op);
        store_i128_env(lo, ofs);
        store_i128_env(hi, ofs + 16);
        break;
    }
    default:
        assert(!"gen_load_sse");
    }
}

// Stores the vector at CPU-state offset SRC to operand 0.
void gen_store_sse(X86TranslationContext *s, X86DecodedInstruction *decode, uint32_t src)
{
    X86DecodedOperand *op = &decode->op[0];
    int len = vector_len(s, decode);
    bool align = sse_needs_align(s, decode);
    // A register destination takes exactly the vector length, and the bytes above it stay as they
    // are. Clearing the upper half for VEX forms is left to gen_writeback_vec.
    if (!op->has_ea) {
        tcg_gen_gvec_mov(MO_64, vector_reg_offset(op), src, (uint32_t)len, (uint32_t)len);
        return;
    }
    switch (op->ot) {
    // An 8-byte destination in memory goes out as one ordinary 64-bit store, with no alignment
    // requirement added.
    case MO_64: {
        TCGValueI64 t = tcg_temp_new_i64();
        tcg_gen_ld_i64(t, tcg_env, src);
        gen_op_st_v(s, MO_64, t, s->A0);
        break;
    }
    case MO_128:
        st128_env(s, src, s->A0, mem128_op(s, align, GMO_AL16));
        break;
    case MO_256: {
        GuestMemOp mop = (GuestMemOp)((int)MO_128 | (int)GMO_ATOM_SUB);
        TCGValueI64 a = tcg_temp_new_i64();
        // The address of the upper half is computed before the branch below, so it is set on both
        // paths that reach the stores.
        tcg_gen_addi_i64(a, s->A0, 16);
        if (!CODE64(s)) {
            tcg_gen_ext32u_i64(a, a);
        }
        // Across a page the second page must take the store before the
        // first half is written: a fault there writes nothing.
        TCGBranchLabel *same_page = gen_new_label();
        TCGValueI64 last = tcg_temp_new_i64(), t = tcg_temp_new_i64();
        // LAST is the address of the final byte of the 32. XOR with A0 and clearing the low 12
        // bits leaves zero exactly when both are in one 4 KiB page. For A0 = 0x1ff0, LAST is
        // 0x200f, the XOR 0x3fff and the masked value 0x3000, so the probe runs; for A0 = 0x1000
        // the XOR is 0x1f and it is skipped.
        tcg_gen_addi_i64(last, s->A0, 31);
        if (!CODE64(s)) {
            tcg_gen_ext32u_i64(last, last);
        }
        tcg_gen_xor_i64(t, last, s->A0);
        tcg_gen_andi_i64(t, t, ~(int64_t)0xfff);
        tcg_gen_brcondi_i64(TCG_COND_EQ, t, 0, same_page);
        // The final byte is enough to name the second page, since 32 bytes can touch at most two.
        vcall(&helper_info_vec_probe_store, nullptr, {env_arg(), tcgv_i64_temp(last)});
        tcg_gen_set_label(same_page);
        // Only the lower store carries the 32-byte alignment check. It is emitted first, so a
        // misaligned address faults before the upper half is written.
        st128_env(s, src, s->A0, (GuestMemOp)(mop | (align ? GMO_AL32 : GMO_UN)));
        st128_env(s, src + 16, a, mop);
        break;
    }
    default:
        assert(!"gen_store_sse");
    }
}

}  // namespace x86_vec

using namespace x86_vec;

// Sets up an instruction before its emitter runs. Operand 0 gets its offset but no load, because
// it is a destination; sources get theirs from gen_load_vec. A memory destination is given the
// scratch slot, where an emitter can build the result.
void gen_vec_prepare(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The forms that work on MMX registers switch the x87 state over first. With an F3 or F2
    // prefix this is skipped even if MMX registers are involved, which is why gen_MOVq_dq makes
    // the call itself; gen_3dnow does so too, after its own exception checks.
    if (decode->e.special == X86_SPECIAL_MMX &&
        !(s->prefix & (PREFIX_DATA | PREFIX_REPZ | PREFIX_REPNZ))) {
        vcall(&helper_info_enter_mmx, nullptr, {env_arg()});
    }
    X86DecodedOperand *op = &decode->op[0];
    if (op->unit == X86_OP_SSE || op->unit == X86_OP_MMX) {
        compute_offset(op);
    }
}

// A register source emits no code, as emitters read it in place. A memory source is copied to the
// scratch slot, after which its offset can be used just like a register's.
void gen_load_vec(X86TranslationContext *s, X86DecodedInstruction *decode, int opn)
{
    X86DecodedOperand *op = &decode->op[opn];
    compute_offset(op);
    if (op->has_ea) {
        gen_load_sse(s, decode, op->ot, (uint32_t)op->offset);
    }
}

// Finishes a vector destination after the emitter has written it. Memory destinations need nothing
// here, because their emitters store to guest memory themselves.
void gen_writeback_vec(X86TranslationContext *s, X86DecodedInstruction *decode, int opn)
{
    X86DecodedOperand *op = &decode->op[opn];
    // A VEX instruction that writes 16 bytes or fewer must clear bytes 16 to 31 of the register.
    // Legacy SSE forms leave them alone, and a 256-bit result has already filled them.
    if (op->unit == X86_OP_SSE && !op->has_ea && has_vex(s) && op->ot <= MO_128) {
        tcg_gen_gvec_dup_imm(MO_64, xmm_offset(op->n) + 16, 16, 16, 0);
    }
    if (op->unit == X86_OP_MMX && !op->has_ea) {
        // An MMX register written sets bits 64-79 of its x87 register to
        // all ones, as the x87 unit then sees it.
        tcg_gen_st16_i64(tcg_constant_i64(0xffff), tcg_env, mmx_offset(op->n) + 8);
    }
    // With the unit set to skip, the asserts in vector_reg_offset and op_ptr reject the operand,
    // so nothing may ask for its offset or pointer after write-back.
    op->unit = X86_OP_SKIP;
}

// ---------------------------------------------------------------------------
// Integer operations expanded inline.

namespace {

typedef void (*GVec3)(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz,
                      uint32_t maxsz);

// Operation size and maximum size are both the vector length, so the expander does not touch bytes
// above it: a legacy 16-byte operation keeps the YMM upper half. Operand 0 may be the same
// register as a source, as all three are passed as offsets.
void gen_gvec3(X86TranslationContext *s, X86DecodedInstruction *decode, GVec3 fn, unsigned vece)
{
    uint32_t len = (uint32_t)vector_len(s, decode);
    fn(vece, vector_reg_offset(&decode->op[0]), vector_reg_offset(&decode->op[1]),
       vector_reg_offset(&decode->op[2]), len, len);
}

// Each element becomes all ones where operand 1 compares true against operand 2, and zero
// otherwise. TCG_COND_GT is the signed comparison: for bytes, 0x01 is greater than 0xff, which
// counts as -1.
void gen_cmp(X86TranslationContext *s, X86DecodedInstruction *decode, TCGCondition c,
             unsigned vece)
{
    uint32_t len = (uint32_t)vector_len(s, decode);
    tcg_gen_gvec_cmp(c, vece, vector_reg_offset(&decode->op[0]),
                     vector_reg_offset(&decode->op[1]), vector_reg_offset(&decode->op[2]), len,
                     len);
}

// PANDN inverts its first source while gvec_andc inverts its second, hence the swap. With first
// source 0x0f and second 0x3c the result is ~0x0f & 0x3c = 0x30.
void gen_andn(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz, uint32_t maxsz)
{
    tcg_gen_gvec_andc(vece, d, b, a, oprsz, maxsz);
}

typedef void (*GVecShiftI)(unsigned vece, uint32_t d, uint32_t a, int64_t c, uint32_t oprsz,
                           uint32_t maxsz);

// Shifts operand 1 by the immediate into operand 0. Counts at or above the element width are legal
// for the guest but out of range for the inline shift expanders, so they are settled here at
// translation time.
void gen_shift_imm(X86TranslationContext *s, X86DecodedInstruction *decode, GVecShiftI fn,
                   unsigned vece, bool arith)
{
    uint32_t len = (uint32_t)vector_len(s, decode);
    uint64_t count = decode->immediate;
    unsigned bits = 8u << vece;
    // For words BITS is 16. PSRLW by 20 yields zero in each element, so the shift is dropped and
    // the destination cleared. PSRAW by 20 becomes a shift by 15, which fills each word with its
    // sign bit.
    if (count >= bits) {
        if (!arith) {
            tcg_gen_gvec_dup_imm(MO_64, vector_reg_offset(&decode->op[0]), len, len, 0);
            return;
        }
        count = bits - 1;
        decode->immediate = count;
    }
    fn(vece, vector_reg_offset(&decode->op[0]), vector_reg_offset(&decode->op[1]),
       (int64_t)count, len, len);
}

}  // namespace

// Generates a complete emitter that passes operands 1 and 2 as the sources, in that order, so FN
// must compute "operand 1 op operand 2". gen_andn exists to meet this for PANDN.
#define GVEC3_EMITTER(name, fn, vece)                                       \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode) \
    {                                                                       \
        gen_gvec3(s, decode, fn, vece);                                     \
    }

// The plain adds and subtracts wrap, while the ssadd/sssub and usadd/ussub rows clamp to the
// signed or unsigned range. For bytes 200 + 100, PADDB gives 44 and PADDUSB gives 255. The bitwise
// rows use MO_64 because element size makes no difference to them.
GVEC3_EMITTER(PADDB, tcg_gen_gvec_add, MO_8)
GVEC3_EMITTER(PADDW, tcg_gen_gvec_add, MO_16)
GVEC3_EMITTER(PADDD, tcg_gen_gvec_add, MO_32)
GVEC3_EMITTER(PADDQ, tcg_gen_gvec_add, MO_64)
GVEC3_EMITTER(PSUBB, tcg_gen_gvec_sub, MO_8)
GVEC3_EMITTER(PSUBW, tcg_gen_gvec_sub, MO_16)
GVEC3_EMITTER(PSUBD, tcg_gen_gvec_sub, MO_32)
GVEC3_EMITTER(PSUBQ, tcg_gen_gvec_sub, MO_64)
GVEC3_EMITTER(PADDSB, tcg_gen_gvec_ssadd, MO_8)
GVEC3_EMITTER(PADDSW, tcg_gen_gvec_ssadd, MO_16)
GVEC3_EMITTER(PSUBSB, tcg_gen_gvec_sssub, MO_8)
GVEC3_EMITTER(PSUBSW, tcg_gen_gvec_sssub, MO_16)
GVEC3_EMITTER(PADDUSB, tcg_gen_gvec_usadd, MO_8)
GVEC3_EMITTER(PADDUSW, tcg_gen_gvec_usadd, MO_16)
GVEC3_EMITTER(PSUBUSB, tcg_gen_gvec_ussub, MO_8)
GVEC3_EMITTER(PSUBUSW, tcg_gen_gvec_ussub, MO_16)
GVEC3_EMITTER(PMULLW, tcg_gen_gvec_mul, MO_16)
GVEC3_EMITTER(PMULLD, tcg_gen_gvec_mul, MO_32)
GVEC3_EMITTER(PMAXSB, tcg_gen_gvec_smax, MO_8)
GVEC3_EMITTER(PMAXSW, tcg_gen_gvec_smax, MO_16)
GVEC3_EMITTER(PMAXSD, tcg_gen_gvec_smax, MO_32)
GVEC3_EMITTER(PMAXUB, tcg_gen_gvec_umax, MO_8)
GVEC3_EMITTER(PMAXUW, tcg_gen_gvec_umax, MO_16)
GVEC3_EMITTER(PMAXUD, tcg_gen_gvec_umax, MO_32)
GVEC3_EMITTER(PMINSB, tcg_gen_gvec_smin, MO_8)
GVEC3_EMITTER(PMINSW, tcg_gen_gvec_smin, MO_16)
GVEC3_EMITTER(PMINSD, tcg_gen_gvec_smin, MO_32)
GVEC3_EMITTER(PMINUB, tcg_gen_gvec_umin, MO_8)
GVEC3_EMITTER(PMINUW, tcg_gen_gvec_umin, MO_16)
GVEC3_EMITTER(PMINUD, tcg_gen_gvec_umin, MO_32)
GVEC3_EMITTER(PAND, tcg_gen_gvec_and, MO_64)
GVEC3_EMITTER(POR, tcg_gen_gvec_or, MO_64)
GVEC3_EMITTER(PXOR, tcg_gen_gvec_xor, MO_64)
GVEC3_EMITTER(PANDN, gen_andn, MO_64)

#define CMP_EMITTER(name, cond, vece)                                       \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode) \
    {                                                                       \
        gen_cmp(s, decode, cond, vece);                                     \
    }

CMP_EMITTER(PCMPEQB, TCG_COND_EQ, MO_8)
CMP_EMITTER(PCMPEQW, TCG_COND_EQ, MO_16)
CMP_EMITTER(PCMPEQD, TCG_COND_EQ, MO_32)
CMP_EMITTER(PCMPEQQ, TCG_COND_EQ, MO_64)
CMP_EMITTER(PCMPGTB, TCG_COND_GT, MO_8)
CMP_EMITTER(PCMPGTW, TCG_COND_GT, MO_16)
CMP_EMITTER(PCMPGTD, TCG_COND_GT, MO_32)
CMP_EMITTER(PCMPGTQ, TCG_COND_GT, MO_64)

#define ABS_EMITTER(name, vece)                                                                \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode)                    \
    {                                                                                          \
        uint32_t len = (uint32_t)vector_len(s, decode);                                        \
        tcg_gen_gvec_abs(vece, vector_reg_offset(&decode->op[0]),                              \
                         vector_reg_offset(&decode->op[2]), len, len);                         \
    }

ABS_EMITTER(PABSB, MO_8)
ABS_EMITTER(PABSW, MO_16)
ABS_EMITTER(PABSD, MO_32)

#define SHIFTI_EMITTER(name, fn, vece, arith)                                \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode) \
    {                                                                        \
        gen_shift_imm(s, decode, fn, vece, arith);                           \
    }

SHIFTI_EMITTER(PSLLW_i, tcg_gen_gvec_shli, MO_16, false)
SHIFTI_EMITTER(PSLLD_i, tcg_gen_gvec_shli, MO_32, false)
SHIFTI_EMITTER(PSLLQ_i, tcg_gen_gvec_shli, MO_64, false)
SHIFTI_EMITTER(PSRLW_i, tcg_gen_gvec_shri, MO_16, false)
SHIFTI_EMITTER(PSRLD_i, tcg_gen_gvec_shri, MO_32, false)
SHIFTI_EMITTER(PSRLQ_i, tcg_gen_gvec_shri, MO_64, false)
SHIFTI_EMITTER(PSRAW_i, tcg_gen_gvec_sari, MO_16, true)
SHIFTI_EMITTER(PSRAD_i, tcg_gen_gvec_sari, MO_32, true)

// ---------------------------------------------------------------------------
// Helper-call integer emitters.

namespace x86_vec {

// The helper receives pointers straight into the CPU state. When the destination register is also
// a source, two of these pointers are equal, so a helper called this way must cope with its output
// overlapping its inputs.
void call3(X86DecodedInstruction *decode, TCGHelperDescriptor *info)
{
    vcall(info, nullptr, {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)),
                          arg(op_ptr(decode, 2))});
}

bool gen_interleave_host(X86TranslationContext *s, X86DecodedInstruction *decode, bool high,
                         unsigned vece)
{
    const TCGOpcode opc = high ? INDEX_op_x86_punpckh_vec : INDEX_op_x86_punpckl_vec;
    // A 256-bit form is refused because AVX2 interleaves within each 128-bit lane, which a single
    // 16-byte unpack does not cover. The test for a positive answer matters: vec_gen_3 emits the
    // opcode as it is, so a host that would need it expanded first must be refused too.
    if (!x86_vec_interleave || s->vex_l || tcg_can_emit_vec_op(opc, TCG_TYPE_V128, vece) <= 0) {
        return false;
    }
    TCGValueVec a = tcg_temp_new_vec(TCG_TYPE_V128), b = tcg_temp_new_vec(TCG_TYPE_V128);
    TCGValueVec r = tcg_temp_new_vec(TCG_TYPE_V128);
    // Both sources are in host registers before the result is stored, so the destination may be
    // either of them. With doubleword elements the low form gives a0, b0, a1, b1 and the high form
    // a2, b2, a3, b3, where a is operand 1 and b operand 2.
    tcg_gen_ld_vec(a, tcg_env, vector_reg_offset(&decode->op[1]));
    tcg_gen_ld_vec(b, tcg_env, vector_reg_offset(&decode->op[2]));
    vec_gen_3(opc, TCG_TYPE_V128, vece, temp_arg(tcgv_vec_temp(r)), temp_arg(tcgv_vec_temp(a)),
              temp_arg(tcgv_vec_temp(b)));
    tcg_gen_st_vec(r, tcg_env, vector_reg_offset(&decode->op[0]));
    return true;
}

}  // namespace x86_vec

namespace {

// MMX, XMM and YMM forms of one helper.
void gen_three_form(X86TranslationContext *s, X86DecodedInstruction *decode,
                    TCGHelperDescriptor *mmx, TCGHelperDescriptor *xmm, TCGHelperDescriptor *ymm)
{
    // Only for table entries marked as having an MMX form, since the absence of the 66 prefix is
    // taken here to mean MMX registers.
    assert(decode->e.special == X86_SPECIAL_MMX);
    // VEX encodings exist only for the XMM and YMM forms. A VEX instruction without the 66 prefix
    // would otherwise reach the MMX helper, so it raises the invalid-opcode exception.
    if (has_vex(s) && !(s->prefix & PREFIX_DATA)) {
        gen_exception(s, EXCP06_ILLOP);
        return;
    }
    if (s->prefix & PREFIX_DATA) {
        call3(decode, s->vex_l ? ymm : xmm);
    } else {
        call3(decode, mmx);
    }
}

// An interleave's MMX, XMM and YMM forms: the XMM one on the host unit.
void gen_interleave(X86TranslationContext *s, X86DecodedInstruction *decode, bool high,
                    unsigned vece, TCGHelperDescriptor *mmx, TCGHelperDescriptor *xmm,
                    TCGHelperDescriptor *ymm)
{
    // The prefix is tested first because gen_interleave_host loads and stores 16 bytes, twice the
    // size of an MMX operand. When it declines, it has emitted nothing, so gen_three_form can
    // start afresh and also handles the illegal VEX case.
    if (!(s->prefix & PREFIX_DATA) || !gen_interleave_host(s, decode, high, vece)) {
        gen_three_form(s, decode, mmx, xmm, ymm);
    }
}

// For instructions without an MMX form, so the prefix needs no test and VEX.L alone selects the
// helper.
void gen_two_form(X86TranslationContext *s, X86DecodedInstruction *decode,
                  TCGHelperDescriptor *xmm, TCGHelperDescriptor *ymm)
{
    assert(decode->e.special != X86_SPECIAL_MMX);
    call3(decode, s->vex_l ? ymm : xmm);
}

}  // namespace

// HELPER supplies the fallback descriptors, while HIGH and VECE describe the same operation to the
// host unpack. The two descriptions must agree, or the result would depend on the host.
#define INTERLEAVE(name, helper, high, vece)                                          \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode)            \
    {                                                                                  \
        gen_interleave(s, decode, high, vece, &helper_info_##helper##_mmx,              \
                       &helper_info_##helper##_xmm, &helper_info_##helper##_ymm);       \
    }

// Pastes the helper name into its three descriptors, so a helper used here must have been declared
// with VDESC3.
#define THREE_FORM(name, helper)                                                 \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode)      \
    {                                                                            \
        gen_three_form(s, decode, &helper_info_##helper##_mmx, &helper_info_##helper##_xmm, \
                       &helper_info_##helper##_ymm);                             \
    }

// The shifts ending in _r take their count from operand 2 when the guest runs. The range handling
// that gen_shift_imm does at translation time is therefore up to their helpers.
THREE_FORM(PMULHRSW, pmulhrsw)
THREE_FORM(PSIGNB, psignb)
THREE_FORM(PSIGNW, psignw)
THREE_FORM(PSIGND, psignd)
THREE_FORM(PHADDW, phaddw)
THREE_FORM(PHADDD, phaddd)
THREE_FORM(PHADDSW, phaddsw)
THREE_FORM(PHSUBW, phsubw)
THREE_FORM(PHSUBD, phsubd)
THREE_FORM(PHSUBSW, phsubsw)
THREE_FORM(PMADDUBSW, pmaddubsw)
THREE_FORM(PMADDWD, pmaddwd)
THREE_FORM(PSHUFB, pshufb)
THREE_FORM(PSADBW, psadbw)
THREE_FORM(PMULUDQ, pmuludq)
THREE_FORM(PMULHW, pmulhw)
THREE_FORM(PMULHUW, pmulhuw)
THREE_FORM(PAVGB, pavgb)
THREE_FORM(PAVGW, pavgw)
THREE_FORM(PSLLW_r, psllw)
THREE_FORM(PSLLD_r, pslld)
THREE_FORM(PSLLQ_r, psllq)
THREE_FORM(PSRLW_r, psrlw)
THREE_FORM(PSRLD_r, psrld)
THREE_FORM(PSRLQ_r, psrlq)
THREE_FORM(PSRAW_r, psraw)
THREE_FORM(PSRAD_r, psrad)
THREE_FORM(PACKSSWB, packsswb)
THREE_FORM(PACKSSDW, packssdw)
THREE_FORM(PACKUSWB, packuswb)
INTERLEAVE(PUNPCKLBW, punpcklbw, false, MO_8)
INTERLEAVE(PUNPCKLWD, punpcklwd, false, MO_16)
INTERLEAVE(PUNPCKLDQ, punpckldq, false, MO_32)
INTERLEAVE(PUNPCKHBW, punpckhbw, true, MO_8)
INTERLEAVE(PUNPCKHWD, punpckhwd, true, MO_16)
INTERLEAVE(PUNPCKHDQ, punpckhdq, true, MO_32)

#define TWO_FORM(name, helper)                                                           \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode)              \
    {                                                                                    \
        gen_two_form(s, decode, &helper_info_##helper##_xmm, &helper_info_##helper##_ymm); \
    }

TWO_FORM(VPACKUSDW, packusdw)
TWO_FORM(PMULDQ, pmuldq)
TWO_FORM(VPERMILPD, vpermilpd)
TWO_FORM(VPERMILPS, vpermilps)
void gen_PUNPCKLQDQ(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // Quadword interleaves have no MMX form, so there is no prefix test, and the fallback is
    // gen_two_form. The low form joins quadword 0 of both sources, the high form quadword 1.
    if (!gen_interleave_host(s, decode, false, MO_64)) {
        gen_two_form(s, decode, &helper_info_punpcklqdq_xmm, &helper_info_punpcklqdq_ymm);
    }
}
void gen_PUNPCKHQDQ(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    if (!gen_interleave_host(s, decode, true, MO_64)) {
        gen_two_form(s, decode, &helper_info_punpckhqdq_xmm, &helper_info_punpckhqdq_ymm);
    }
}
// The float forms share the integer helpers: a masked move only copies bits, so what counts is the
// element width, 4 bytes for PS and 8 for PD.
TWO_FORM(VMASKMOVPS, vpmaskmovd)
TWO_FORM(VMASKMOVPD, vpmaskmovq)

namespace x86_vec {

// Works only with descriptors of type kEnv3i. Bits of the immediate above the low byte are
// dropped, and the byte itself is handed on without any range check.
void call3_imm(X86DecodedInstruction *decode, TCGHelperDescriptor *info)
{
    vcall(info, nullptr, {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)),
                          arg(op_ptr(decode, 2)), arg_i32((uint32_t)(decode->immediate & 0xff))});
}

}  // namespace x86_vec

void gen_PALIGNR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The 66 prefix alone separates the MMX form from the vector forms; VEX.L is looked at only
    // once it is known to be present.
    if (!(s->prefix & PREFIX_DATA)) {
        call3_imm(decode, &helper_info_palignr_mmx);
    } else {
        call3_imm(decode, s->vex_l ? &helper_info_palignr_ymm : &helper_info_palignr_xmm);
    }
}

void gen_VMPSADBW(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    call3_imm(decode, s->vex_l ? &helper_info_mpsadbw_ymm : &helper_info_mpsadbw_xmm);
}

void gen_VPBLENDW(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    call3_imm(decode, s->vex_l ? &helper_info_pblendw_ymm : &helper_info_pblendw_xmm);
}

void gen_VPSLLV(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The first index is the W bit, dword or qword elements, and the second is VEX.L, 16 or 32
    // bytes. W = 1 with L = 0 selects vpsllvq_xmm. The right-shift emitters and gen_VPMASKMOV lay
    // their tables out in the same way.
    static TCGHelperDescriptor *const fns[2][2] = {
        {&helper_info_vpsllvd_xmm, &helper_info_vpsllvd_ymm},
        {&helper_info_vpsllvq_xmm, &helper_info_vpsllvq_ymm}};
    call3(decode, fns[s->rex_w ? 1 : 0][s->vex_l ? 1 : 0]);
}

void gen_VPSRLV(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    static TCGHelperDescriptor *const fns[2][2] = {
        {&helper_info_vpsrlvd_xmm, &helper_info_vpsrlvd_ymm},
        {&helper_info_vpsrlvq_xmm, &helper_info_vpsrlvq_ymm}};
    call3(decode, fns[s->rex_w ? 1 : 0][s->vex_l ? 1 : 0]);
}

void gen_VPSRAV(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    static TCGHelperDescriptor *const fns[2][2] = {
        {&helper_info_vpsravd_xmm, &helper_info_vpsravd_ymm},
        {&helper_info_vpsravq_xmm, &helper_info_vpsravq_ymm}};
    call3(decode, fns[s->rex_w ? 1 : 0][s->vex_l ? 1 : 0]);
}

void gen_VPHMINPOSUW(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The instruction exists only at 128 bits. It has a single source, held in operand 2, so the
    // call matches kEnv2 and passes operand 1 over.
    assert(!s->vex_l);
    vcall(&helper_info_phminposuw_xmm, nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 2))});
}

// The sign bits of the bytes of operand 2 into T0, byte i's in bit i.
void gen_PMOVMSKB(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int len = vector_len(s, decode);
    uint32_t src = vector_reg_offset(&decode->op[2]);
    TCGValueI64 t = tcg_temp_new_i64();
    tcg_gen_movi_i64(s->T0, 0);
    // Runs from the highest quadword down, so that each round can push the earlier bits up by 8.
    // For 16 bytes, quadword 1 is gathered first and ends in bits 8 to 15, and quadword 0 in bits
    // 0 to 7.
    for (int k = len / 8 - 1; k >= 0; k--) {
        // Gather the eight sign bits of one quadword into its top byte.
        tcg_gen_ld_i64(t, tcg_env, src + 8 * (uint32_t)k);
        // The mask leaves byte i's sign at bit 8i + 7, and it has to reach bit 56 + i, a shift of
        // 49 - 7i. The three shift-and-or steps by 7, 14 and 28 produce copies at every multiple
        // of 7 from 0 to 49: byte 7 needs 0, byte 6 needs 7 and byte 0 needs 7 + 14 + 28 = 49. No
        // two copies meet in the top byte.
        tcg_gen_andi_i64(t, t, (int64_t)0x8080808080808080ull);
        TCGValueI64 u = tcg_temp_new_i64();
        tcg_gen_shli_i64(u, t, 7);
        tcg_gen_or_i64(t, t, u);
        tcg_gen_shli_i64(u, t, 14);
        tcg_gen_or_i64(t, t, u);
        tcg_gen_shli_i64(u, t, 28);
        tcg_gen_or_i64(t, t, u);
        // The copies that landed below bit 56 are discarded here, leaving eight clean bits to add
        // to T0.
        tcg_gen_shri_i64(t, t, 56);
        tcg_gen_shli_i64(s->T0, s->T0, 8);
        tcg_gen_or_i64(s->T0, s->T0, t);
    }
}

// ---------------------------------------------------------------------------
// Data movement.

void gen_MOVDQ(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // One emitter serves loads, stores and register moves. A memory source is already in the
    // scratch slot when this runs, and gen_store_sse decides from operand 0 whether to copy to a
    // register or to write guest memory.
    gen_store_sse(s, decode, vector_reg_offset(&decode->op[2]));
}

void gen_MOVD_to(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    int len = vector_len(s, decode);
    int ot = decode->op[2].ot;
    uint32_t dst = vector_reg_offset(&decode->op[0]);
    // Clearing the whole destination before storing the low element gives the zero extension. The
    // value comes from T1 and not from a vector slot, so the clear cannot destroy it.
    tcg_gen_gvec_dup_imm(MO_64, dst, (uint32_t)len, (uint32_t)len, 0);
    switch (ot) {
    case MO_32:
        tcg_gen_st32_i64(s->T1, tcg_env, dst);
        break;
    case MO_64:
        tcg_gen_st_i64(s->T1, tcg_env, dst);
        break;
    default:
        assert(!"MOVD size");
    }
}

// The source offset is that of element 0, and a 32-bit value is zero-extended, so the upper half
// of T0 is defined for both sizes.
void gen_MOVD_from(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    uint32_t src = vector_reg_offset(&decode->op[2]);
    switch (decode->op[2].ot) {
    case MO_32:
        tcg_gen_ld32u_i64(s->T0, tcg_env, src);
        break;
    case MO_64:
        tcg_gen_ld_i64(s->T0, tcg_env, src);
        break;
    default:
        assert(!"MOVD size");
    }
}

void gen_MOVQ(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 t = tcg_temp_new_i64();
    // The source is held in a temporary before the destination is cleared. For a move of a
    // register onto itself, clearing first would lose the low quadword that must survive.
    tcg_gen_ld_i64(t, tcg_env, vector_reg_offset(&decode->op[2]));
    X86DecodedOperand *op = &decode->op[0];
    // A memory destination receives just the 8 bytes; the zero extension applies only to
    // registers.
    if (op->has_ea) {
        gen_op_st_v(s, MO_64, t, s->A0);
        return;
    }
    int len = vector_len(s, decode);
    uint32_t dst = vector_reg_offset(op);
    tcg_gen_gvec_dup_imm(MO_64, dst, (uint32_t)len, (uint32_t)len, 0);
    tcg_gen_st_i64(t, tcg_env, dst);
}

// Moves between an MMX and an XMM register. The call is needed here because gen_vec_prepare does
// not enter MMX mode for instructions with an F3 or F2 prefix, which these moves carry.
void gen_MOVq_dq(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    vcall(&helper_info_enter_mmx, nullptr, {env_arg()});
    gen_MOVQ(s, decode);
}

namespace {

// Writes only the element's own bytes, so its neighbours are kept and any higher bits in V are
// ignored.
void store_elem(TCGValueI64 v, uint32_t ofs, int ot)
{
    switch (ot) {
    case MO_8:
        tcg_gen_st8_i64(v, tcg_env, ofs);
        break;
    case MO_16:
        tcg_gen_st16_i64(v, tcg_env, ofs);
        break;
    case MO_32:
        tcg_gen_st32_i64(v, tcg_env, ofs);
        break;
    case MO_64:
        tcg_gen_st_i64(v, tcg_env, ofs);
        break;
    default:
        assert(!"element size");
    }
}

// Sub-quadword elements are zero-extended, so V has no leftover bits above the element.
void load_elem(TCGValueI64 v, uint32_t ofs, int ot)
{
    switch (ot) {
    case MO_8:
        tcg_gen_ld8u_i64(v, tcg_env, ofs);
        break;
    case MO_16:
        tcg_gen_ld16u_i64(v, tcg_env, ofs);
        break;
    case MO_32:
        tcg_gen_ld32u_i64(v, tcg_env, ofs);
        break;
    case MO_64:
        tcg_gen_ld_i64(v, tcg_env, ofs);
        break;
    default:
        assert(!"element size");
    }
}

void gen_pinsr(X86TranslationContext *s, X86DecodedInstruction *decode, int ot)
{
    int len = vector_len(s, decode);
    // The number of elements is a power of two, so the mask wraps an index that is too large. For
    // words in 16 bytes there are 8 elements and an immediate of 0x0b selects word 3; in an 8-byte
    // MMX register there are 4.
    int index = (int)(decode->immediate & (uint64_t)((len >> ot) - 1));
    X86DecodedOperand *d = &decode->op[0], *v = &decode->op[1];
    // The two-operand encodings name the same register twice and need no copy. Only the
    // three-operand form, which is 16 bytes long, has a separate source whose other elements must
    // be carried over, and that has to happen before the new element is stored or the copy would
    // overwrite it.
    if (v->offset != d->offset) {
        assert(len == 16);
        tcg_gen_gvec_mov(MO_64, vector_reg_offset(d), vector_reg_offset(v), 16, 16);
    }
    store_elem(s->T1, vector_elem_offset(d, ot, index), ot);
}

// Leaves the zero-extended element in T0 without storing it anywhere else. The index wraps as in
// gen_pinsr, and the vector source is operand 1, not operand 2.
void gen_pextr(X86TranslationContext *s, X86DecodedInstruction *decode, int ot)
{
    int len = vector_len(s, decode);
    int index = (int)(decode->immediate & (uint64_t)((len >> ot) - 1));
    load_elem(s->T0, vector_elem_offset(&decode->op[1], ot, index), ot);
}

}  // namespace

void gen_PINSRB(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_pinsr(s, decode, MO_8);
}

void gen_PINSRW(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_pinsr(s, decode, MO_16);
}

void gen_PINSR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The element size follows the scalar source, so one emitter covers doubleword and quadword
    // inserts. gen_PEXTR takes it from its destination for the same reason.
    gen_pinsr(s, decode, decode->op[2].ot);
}

void gen_PEXTRB(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_pextr(s, decode, MO_8);
}

void gen_PEXTRW(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_pextr(s, decode, MO_16);
}

void gen_PEXTR(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_pextr(s, decode, decode->op[0].ot);
}

void gen_VEXTRACTPS(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_pextr(s, decode, MO_32);
}

void gen_VINSERTx128(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // H is the byte offset of the half being replaced, and H ^ 16 that of the half being kept.
    // With an immediate of 1, operand 2 goes to bytes 16 to 31 and the low half of operand 1 to
    // bytes 0 to 15.
    uint32_t h = 16 * (uint32_t)(decode->immediate & 1);
    uint32_t d = vector_reg_offset(&decode->op[0]);
    // The insertion has to come first. If the destination is also operand 2 and the upper half is
    // replaced, copying operand 1's low half first would overwrite the 16 bytes still to be
    // inserted.
    tcg_gen_gvec_mov(MO_64, d + h, vector_reg_offset(&decode->op[2]), 16, 16);
    tcg_gen_gvec_mov(MO_64, d + (h ^ 16), vector_reg_offset(&decode->op[1]) + (h ^ 16), 16, 16);
}

void gen_VEXTRACTx128(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    X86DecodedOperand *src = &decode->op[1];
    assert(src->unit == X86_OP_SSE);
    // Only bit 0 of the immediate counts: 0 selects bytes 0 to 15 and 1 selects bytes 16 to 31.
    uint32_t from = vector_reg_offset(src) + 16 * (uint32_t)(decode->immediate & 1);
    X86DecodedOperand *op = &decode->op[0];
    if (op->has_ea) {
        // The store has no alignment requirement, and with ALIGN false the last argument has no
        // effect.
        st128_env(s, from, s->A0, mem128_op(s, false, 0));
    } else {
        tcg_gen_gvec_mov(MO_64, vector_reg_offset(op), from, 16, 16);
    }
}

namespace {

// VALUE is the 32-bit element to insert, already in a temporary. Immediate bits 4 and 5 choose its
// position and bits 0 to 3 list the elements to zero; zeroing wins when both name the same
// element.
void gen_vinsertps(X86TranslationContext *s, X86DecodedInstruction *decode, TCGValueI64 value)
{
    assert(!s->vex_l);
    int imm = (int)(decode->immediate & 0xff);
    int d = (imm >> 4) & 3;
    int z = imm & 15;
    // M marks the elements that do not come from operand 1. An immediate of 0x1d gives d = 1, z =
    // 0xd and m = 0xf, so operand 1 contributes nothing and need not be copied.
    int m = z | (1 << d);
    X86DecodedOperand *dst = &decode->op[0], *src1 = &decode->op[1];
    uint32_t off = vector_reg_offset(dst);
    if (m == 15) {
        tcg_gen_gvec_dup_imm(MO_64, off, 16, 16, 0);
        // With M full, Z falls short of 15 only when its missing bit is D, so this is exactly the
        // case where the inserted value survives.
        if (z != 15) {
            tcg_gen_st32_i64(value, tcg_env, off + 4 * (uint32_t)d);
        }
        return;
    }
    if (src1->offset != dst->offset) {
        tcg_gen_gvec_mov(MO_64, off, vector_reg_offset(src1), 16, 16);
    }
    // Has to follow the copy of operand 1, which would otherwise overwrite the inserted element.
    if (!(z & (1 << d))) {
        tcg_gen_st32_i64(value, tcg_env, off + 4 * (uint32_t)d);
    }
    TCGValueI64 zero = tcg_constant_i64(0);
    for (int i = 0; i < 4; i++) {
        if (z & (1 << i)) {
            tcg_gen_st32_i64(zero, tcg_env, off + 4 * (uint32_t)i);
        }
    }
}

}  // namespace

void gen_VINSERTPS_r(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 v = tcg_temp_new_i64();
    // Bits 6 and 7 of the immediate choose the source element: 0xc0 selects element 3. It is read
    // before gen_vinsertps writes anything, so the destination may be the same register as operand
    // 2.
    int e = (int)((decode->immediate >> 6) & 3);
    tcg_gen_ld32u_i64(v, tcg_env, vector_elem_offset(&decode->op[2], MO_32, e));
    gen_vinsertps(s, decode, v);
}

void gen_VINSERTPS_m(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    TCGValueI64 v = tcg_temp_new_i64();
    // The memory form reads 4 bytes straight from A0, and bits 6 and 7 of the immediate play no
    // part.
    gen_op_ld_v(s, MO_32, v, s->A0);
    gen_vinsertps(s, decode, v);
}

namespace {

// Repeats element 0 of operand 2 across the vector. A memory operand is read from the scratch
// slot, where gen_load_vec put it, and not from guest memory again.
void gen_broadcast(X86TranslationContext *s, X86DecodedInstruction *decode, unsigned vece)
{
    uint32_t len = (uint32_t)vector_len(s, decode);
    tcg_gen_gvec_dup_mem(vece, vector_reg_offset(&decode->op[0]),
                         vector_reg_offset(&decode->op[2]), len, len);
}

}  // namespace

void gen_VPBROADCASTB(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_broadcast(s, decode, MO_8);
}

void gen_VPBROADCASTW(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_broadcast(s, decode, MO_16);
}

void gen_VPBROADCASTD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_broadcast(s, decode, MO_32);
}

void gen_VPBROADCASTQ(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_broadcast(s, decode, MO_64);
}

void gen_VBROADCASTx128(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // An MO_128 element is a whole 16-byte lane, so a 32-byte result holds two copies of it.
    gen_broadcast(s, decode, MO_128);
}

void gen_VPERMD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    assert(s->vex_l);
    // This helper takes no environment pointer: the list matches its own mask of three pointers.
    // Adding env_arg here would make the helper use the environment as its destination.
    vcall(&helper_info_vpermd_ymm, nullptr,
          {arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)), arg(op_ptr(decode, 2))});
}

void gen_VPERMQ(X86TranslationContext *, X86DecodedInstruction *decode)
{
    // The source is operand 1, and operand 2 is unused. The call does not consult VEX.L, because
    // only a YMM helper exists.
    vcall(&helper_info_vpermq_ymm, nullptr,
          {arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)),
           arg_i32((uint32_t)(decode->immediate & 0xff))});
}

void gen_VPERM2x128(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    assert(s->vex_l);
    vcall(&helper_info_vpermdq_ymm, nullptr,
          {arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)), arg(op_ptr(decode, 2)),
           arg_i32((uint32_t)(decode->immediate & 0xff))});
}

namespace {

// Shared by the shuffles of type kShuf2: destination, source from operand 1, and the control byte,
// with no environment pointer.
void gen_shuffle_imm(X86TranslationContext *s, X86DecodedInstruction *decode,
                     TCGHelperDescriptor *xmm, TCGHelperDescriptor *ymm)
{
    vcall(s->vex_l ? ymm : xmm, nullptr,
          {arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)),
           arg_i32((uint32_t)(decode->immediate & 0xff))});
}

}  // namespace

void gen_VPERMILPS_i(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_shuffle_imm(s, decode, &helper_info_vpermilps_imm_xmm, &helper_info_vpermilps_imm_ymm);
}

void gen_VPERMILPD_i(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_shuffle_imm(s, decode, &helper_info_vpermilpd_imm_xmm, &helper_info_vpermilpd_imm_ymm);
}

void gen_PSHUFD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_shuffle_imm(s, decode, &helper_info_pshufd_xmm, &helper_info_pshufd_ymm);
}

void gen_PSHUFHW(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_shuffle_imm(s, decode, &helper_info_pshufhw_xmm, &helper_info_pshufhw_ymm);
}

void gen_PSHUFLW(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_shuffle_imm(s, decode, &helper_info_pshuflw_xmm, &helper_info_pshuflw_ymm);
}

void gen_PSHUFW(X86TranslationContext *, X86DecodedInstruction *decode)
{
    vcall(&helper_info_pshufw_mmx, nullptr,
          {arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)),
           arg_i32((uint32_t)(decode->immediate & 0xff))});
}

namespace {

// The byte count of a byte shift, as a vector in the scratch slot.
TCGValuePtr make_imm8u_xmm_vec(uint32_t count, int len)
{
    // The slot is cleared over the full vector length so that the helper sees zero in everything
    // but the count in the low doubleword. This is the same slot a memory operand is loaded into,
    // so it may only be used when the shifted operand is a register.
    tcg_gen_gvec_dup_imm(MO_64, kXmmScratch, (uint32_t)len, (uint32_t)len, 0);
    tcg_gen_st32_i64(tcg_constant_i64(count), tcg_env, kXmmScratch);
    TCGValuePtr p = tcg_temp_new_ptr();
    tcg_gen_addi_i64((TCGValueI64)p, (TCGValueI64)tcg_env, kXmmScratch);
    return p;
}

void gen_byte_shift(X86TranslationContext *s, X86DecodedInstruction *decode,
                    TCGHelperDescriptor *xmm, TCGHelperDescriptor *ymm)
{
    // The byte-shift helpers have the kEnv3 signature and take their count as a vector, so the
    // immediate is wrapped in one. The whole byte is passed on, including counts of 16 and above.
    TCGValuePtr count =
        make_imm8u_xmm_vec((uint32_t)(decode->immediate & 0xff), vector_len(s, decode));
    vcall(s->vex_l ? ymm : xmm, nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)), arg(count)});
}

}  // namespace

void gen_PSLLDQ_i(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_byte_shift(s, decode, &helper_info_pslldq_xmm, &helper_info_pslldq_ymm);
}

void gen_PSRLDQ_i(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_byte_shift(s, decode, &helper_info_psrldq_xmm, &helper_info_psrldq_ymm);
}

// The source is operand 2 and is narrower than the result, so a memory source may have filled only
// part of the scratch slot. Operand 1 is not passed.
#define PMOVX_EMITTER(name, helper)                                                          \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode)                  \
    {                                                                                        \
        vcall(s->vex_l ? &helper_info_##helper##_ymm : &helper_info_##helper##_xmm, nullptr, \
              {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 2))});                  \
    }

// SX copies the sign into the new bits and ZX clears them, and the last two letters give the
// source and result sizes: byte 0x80 becomes word 0xff80 with VPMOVSXBW and 0x0080 with VPMOVZXBW.
PMOVX_EMITTER(VPMOVSXBW, pmovsxbw)
PMOVX_EMITTER(VPMOVSXBD, pmovsxbd)
PMOVX_EMITTER(VPMOVSXBQ, pmovsxbq)
PMOVX_EMITTER(VPMOVSXWD, pmovsxwd)
PMOVX_EMITTER(VPMOVSXWQ, pmovsxwq)
PMOVX_EMITTER(VPMOVSXDQ, pmovsxdq)
PMOVX_EMITTER(VPMOVZXBW, pmovzxbw)
PMOVX_EMITTER(VPMOVZXBD, pmovzxbd)
PMOVX_EMITTER(VPMOVZXBQ, pmovzxbq)
PMOVX_EMITTER(VPMOVZXWD, pmovzxwd)
PMOVX_EMITTER(VPMOVZXWQ, pmovzxwq)
PMOVX_EMITTER(VPMOVZXDQ, pmovzxdq)

void gen_MASKMOV(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The destination in memory is implicit: it is addressed by the DI register, in DS unless a
    // segment prefix overrides it. No operand describes it, so A0 has to be computed here before
    // the call uses it.
    gen_lea_v_seg(s, cpu_regs[R_EDI], R_DS, s->seg_override);
    vcall((s->prefix & PREFIX_DATA) ? &helper_info_maskmov_xmm : &helper_info_maskmov_mmx,
          nullptr,
          {env_arg(), arg(op_ptr(decode, 1)), arg(op_ptr(decode, 2)), tcgv_i64_temp(s->A0)});
}

void gen_VPMASKMOV(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    static TCGHelperDescriptor *const fns[2][2] = {
        {&helper_info_vpmaskmovd_xmm, &helper_info_vpmaskmovd_ymm},
        {&helper_info_vpmaskmovq_xmm, &helper_info_vpmaskmovq_ymm}};
    call3(decode, fns[s->rex_w ? 1 : 0][s->vex_l ? 1 : 0]);
}

namespace {

void gen_maskmov_st(X86TranslationContext *s, X86DecodedInstruction *decode, bool quad)
{
    static TCGHelperDescriptor *const fns[2][2] = {
        {&helper_info_vpmaskmovd_st_xmm, &helper_info_vpmaskmovd_st_ymm},
        {&helper_info_vpmaskmovq_st_xmm, &helper_info_vpmaskmovq_st_ymm}};
    // The two operands are passed in the opposite order to gen_MASKMOV, operand 2 before operand
    // 1, although both helpers have the same type mask. Swapping them would still translate
    // without complaint.
    vcall(fns[quad ? 1 : 0][s->vex_l ? 1 : 0], nullptr,
          {env_arg(), arg(op_ptr(decode, 2)), arg(op_ptr(decode, 1)), tcgv_i64_temp(s->A0)});
}

}  // namespace

void gen_VPMASKMOV_st(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The integer form takes its element size from the W bit. The PS and PD forms below have it
    // fixed by the opcode and ignore W.
    gen_maskmov_st(s, decode, s->rex_w);
}

void gen_VMASKMOVPS_st(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_maskmov_st(s, decode, false);
}

void gen_VMASKMOVPD_st(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_maskmov_st(s, decode, true);
}

void gen_EXTRQ_i(X86TranslationContext *, X86DecodedInstruction *decode)
{
    // The decoder packs two immediate bytes into one value: the length in bits 0 to 5 and the
    // index in bits 8 to 13. 0x0810 means length 16 and index 8. The helper takes the index first,
    // and a length of 0 is passed on as 0.
    uint32_t length = (uint32_t)(decode->immediate & 63);
    uint32_t index = (uint32_t)((decode->immediate >> 8) & 63);
    vcall(&helper_info_extrq_i, nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg_i32(index), arg_i32(length)});
}

void gen_EXTRQ_r(X86TranslationContext *, X86DecodedInstruction *decode)
{
    // In the register form the length and index are not known at translation time, so the helper
    // gets a pointer to operand 2 instead of two constants.
    vcall(&helper_info_extrq_r, nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 2))});
}

void gen_INSERTQ_i(X86TranslationContext *, X86DecodedInstruction *decode)
{
    // The immediate is packed as in gen_EXTRQ_i. The field comes from operand 1 here, whereas
    // gen_INSERTQ_r passes operand 2.
    uint32_t length = (uint32_t)(decode->immediate & 63);
    uint32_t index = (uint32_t)((decode->immediate >> 8) & 63);
    vcall(&helper_info_insertq_i, nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)), arg_i32(index),
           arg_i32(length)});
}

void gen_INSERTQ_r(X86TranslationContext *, X86DecodedInstruction *decode)
{
    vcall(&helper_info_insertq_r, nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 2))});
}

void gen_EMMS(X86TranslationContext *, X86DecodedInstruction *)
{
    vcall(&helper_info_emms, nullptr, {env_arg()});
}

void gen_VZEROUPPER(X86TranslationContext *, X86DecodedInstruction *)
{
    for (int i = 0; i < 16; i++) {
        // Only bytes 16 to 31 of each register are cleared; the XMM part keeps its value.
        tcg_gen_gvec_dup_imm(MO_64, xmm_offset(i) + 16, 16, 16, 0);
    }
}

void gen_VZEROALL(X86TranslationContext *, X86DecodedInstruction *)
{
    for (int i = 0; i < 16; i++) {
        tcg_gen_gvec_dup_imm(MO_64, xmm_offset(i), 64, 64, 0);
    }
}

namespace {

// 3DNow! by suffix byte: null for undefined, kCopy for the iteration steps
// that are plain moves.
TCGHelperDescriptor *const kCopy = (TCGHelperDescriptor *)1;

// Maps the byte that ends a 3DNow! instruction to its helper. The result may be kCopy, which is a
// marker and not a real descriptor, so the caller has to test for it before passing the result to
// vcall.
TCGHelperDescriptor *fn_3dnow(unsigned suffix)
{
    switch (suffix) {
    case 0x0c:
        return &helper_info_pi2fw;
    case 0x0d:
        return &helper_info_pi2fd;
    case 0x1c:
        return &helper_info_pf2iw;
    case 0x1d:
        return &helper_info_pf2id;
    case 0x8a:
        return &helper_info_pfnacc;
    case 0x8e:
        return &helper_info_pfpnacc;
    case 0x90:
        return &helper_info_pfcmpge;
    case 0x94:
        return &helper_info_pfmin;
    case 0x96:
        return &helper_info_pfrcp;
    case 0x97:
        return &helper_info_pfrsqrt;
    case 0x9a:
        return &helper_info_pfsub;
    case 0x9e:
        return &helper_info_pfadd;
    case 0xa0:
        return &helper_info_pfcmpgt;
    case 0xa4:
        return &helper_info_pfmax;
    case 0xa6:
    case 0xa7:
    case 0xb6:
        return kCopy;
    case 0xaa:
        return &helper_info_pfsubr;
    case 0xae:
        return &helper_info_pfacc;
    case 0xb0:
        return &helper_info_pfcmpeq;
    case 0xb4:
        return &helper_info_pfmul;
    case 0xb7:
        return &helper_info_pmulhrw_mmx;
    case 0xbb:
        return &helper_info_pswapd;
    case 0xbf:
        // Reuses the MMX byte average, whose descriptor has type kEnv3 where the other helpers
        // here have kEnv2. gen_3dnow has to single it out for that reason.
        return &helper_info_pavgb_mmx;  // PAVGUSB
    default:
        return nullptr;
    }
}

}  // namespace

void gen_3dnow(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    unsigned suffix = (unsigned)(decode->immediate & 0xff);
    TCGHelperDescriptor *fn = fn_3dnow(suffix);
    // An undefined suffix is rejected before the task-switched flag is looked at, so it raises
    // invalid opcode even when the device-not-available exception would otherwise apply.
    if (!fn) {
        gen_exception(s, EXCP06_ILLOP);
        return;
    }
    if (s->hflags & HF_TS_MASK) {
        gen_exception(s, EXCP07_PREX);
        return;
    }
    if (s->hflags & HF_EM_MASK) {
        gen_exception(s, EXCP06_ILLOP);
        return;
    }
    // Emitted only after all the checks, so an instruction that raises an exception leaves the x87
    // state as it was.
    vcall(&helper_info_enter_mmx, nullptr, {env_arg()});
    if (fn == kCopy) {
        TCGValueI64 t = tcg_temp_new_i64();
        tcg_gen_ld_i64(t, tcg_env, vector_reg_offset(&decode->op[1]));
        tcg_gen_st_i64(t, tcg_env, vector_reg_offset(&decode->op[0]));
    } else if (fn == &helper_info_pavgb_mmx) {
        // The three-source signature needs a first source, and 3DNow! overwrites its first
        // operand, so operand 0 is passed both as the destination and as that source.
        vcall(fn, nullptr, {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 0)),
                            arg(op_ptr(decode, 1))});
    } else {
        vcall(fn, nullptr, {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1))});
    }
}

void gen_VPTEST(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The pending lazy flag state is written back before the helper call, and afterwards the flags
    // are declared to be in computed EFLAGS form. The order matters: switching to CC_OP_EFLAGS
    // before the call would describe flags the helper has not produced yet. Operand 0 is not
    // passed, as the flags are the only result.
    gen_update_cc_op(s);
    vcall(s->vex_l ? &helper_info_ptest_ymm : &helper_info_ptest_xmm, nullptr,
          {env_arg(), arg(op_ptr(decode, 1)), arg(op_ptr(decode, 2))});
    set_cc_op_1(s, CC_OP_EFLAGS, false);
}
