// CMPccXADD (VEX 0F 38 E0-EF): compare the memory operand with a register,
// add a second register to memory when the condition holds, and load the
// first register with the old memory value, all as one locked operation.
#include <assert.h>

#include "target/i386/cpu.h"
#include "target/i386/tcg/decode-new.h"
#include "target/i386/tcg/translate.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg-op.h"

extern const char x86_emitters_cmpccxadd;
const char x86_emitters_cmpccxadd = 0;

namespace {

enum { COND_O, COND_B, COND_Z, COND_BE, COND_S, COND_P, COND_L, COND_LE };

// COND = whether condition code B (the low four bits of the opcode) holds
// for the comparison of OLD with CV, whose difference is DIFF; OLDS and CVS
// are the operands sign-extended from W bits.
void gen_condition(TCGValueI64 cond, int b, int w, TCGValueI64 old, TCGValueI64 cv,
                   TCGValueI64 olds, TCGValueI64 cvs, TCGValueI64 diff)
{
    TCGValueI64 t = tcg_temp_new_i64();
    switch ((b >> 1) & 7) {
    case COND_O: {
        TCGValueI64 u = tcg_temp_new_i64();
        tcg_gen_xor_i64(t, old, diff);
        tcg_gen_xor_i64(u, old, cv);
        tcg_gen_and_i64(t, t, u);
        tcg_gen_sextract_i64(t, t, 0, (unsigned)w);
        tcg_gen_setcondi_i64(TCG_COND_LT, cond, t, 0);
        break;
    }
    case COND_B:
        tcg_gen_setcond_i64(TCG_COND_LTU, cond, old, cv);
        break;
    case COND_Z:
        tcg_gen_setcond_i64(TCG_COND_EQ, cond, old, cv);
        break;
    case COND_BE:
        tcg_gen_setcond_i64(TCG_COND_LEU, cond, old, cv);
        break;
    case COND_S:
        tcg_gen_sextract_i64(t, diff, 0, (unsigned)w);
        tcg_gen_setcondi_i64(TCG_COND_LT, cond, t, 0);
        break;
    case COND_P:
        // Even parity of the low byte of the difference.
        tcg_gen_ext8u_i64(t, diff);
        tcg_gen_ctpop_i64(t, t);
        tcg_gen_andi_i64(t, t, 1);
        tcg_gen_setcondi_i64(TCG_COND_EQ, cond, t, 0);
        break;
    case COND_L:
        tcg_gen_setcond_i64(TCG_COND_LT, cond, olds, cvs);
        break;
    default:
        tcg_gen_setcond_i64(TCG_COND_LE, cond, olds, cvs);
        break;
    }
    if (b & 1) {
        tcg_gen_xori_i64(cond, cond, 1);
    }
}

}  // namespace

void gen_CMPccXADD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // Always locked: the decoder loaded only operand 2 (the VEX.vvvv
    // register) into T1 and computed A0.
    assert(decode->op[0].has_ea);
    int ot = decode->op[0].ot;
    assert(ot == MO_32 || ot == MO_64);
    int w = 8 << ot;
    int b = decode->b & 0xf;

    // The compared register, at the memory operand's width.
    TCGValueI64 cv = tcg_temp_new_i64();
    gen_op_mov_v_reg(s, ot, cv, decode->op[1].n);
    TCGValueI64 cvs = tcg_temp_new_i64();
    gen_ext_tl(cvs, cv, ot, true);

    TCGValueI64 old = tcg_temp_new_i64();
    TCGValueI64 olds = tcg_temp_new_i64();
    TCGValueI64 cond = tcg_temp_new_i64();
    TCGValueI64 newv = tcg_temp_new_i64();
    TCGValueI64 got = tcg_temp_new_i64();
    TCGBranchLabel *again = gen_new_label();
    TCGBranchLabel *done = gen_new_label();

    tcg_gen_set_label(again);
    gen_op_ld_v_rmw(s, ot, old, s->A0);
    gen_ext_tl(olds, old, ot, true);
    tcg_gen_sub_i64(s->T0, old, cv);
    gen_condition(cond, b, w, old, cv, olds, cvs, s->T0);
    tcg_gen_add_i64(newv, old, s->T1);
    gen_ext_tl(newv, newv, ot, false);
    tcg_gen_movcond_i64(TCG_COND_NE, newv, cond, tcg_constant_i64(0), newv, old);
    // A false condition stores the old value back (the access is a write
    // either way); a true one retries when memory changed since the load.
    tcg_gen_atomic_cmpxchg_i64_chk(got, tcgv_i64_temp(s->A0), old, newv, (unsigned)s->mmu_index,
                                   (GuestMemOp)ot, TCG_TYPE_I64);
    tcg_gen_brcond_i64(TCG_COND_EQ, got, old, done);
    tcg_gen_brcondi_i64(TCG_COND_NE, cond, 0, again);
    tcg_gen_set_label(done);

    // The compared register takes the old memory value; the flags are
    // those of CMP [mem], reg.
    gen_op_mov_reg_v(s, ot, decode->op[1].n, old);
    tcg_gen_mov_i64(s->cc_minuend, old);
    decode->cc_op = (int8_t)(CC_OP_SUBB + ot);
    decode->cc_dst = tcg_temp_new_i64();
    tcg_gen_mov_i64(decode->cc_dst, s->T0);
    decode->cc_src = tcg_temp_new_i64();
    tcg_gen_mov_i64(decode->cc_src, cv);
}
