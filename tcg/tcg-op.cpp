// Integer and control-flow IR emitters. Each chooses, at emission time,
// between the host's op, an equivalent sequence of supported ops, or nothing
// when a constant makes the operation trivial.
#include "tcg/tcg-op.h"

#include <assert.h>

#include "accel/tcg/translation-block.h"

typedef TCGValue *T;

TCGOpRecord *tcg_gen_op1(TCGOpcode opc, TCGType type, uint64_t a1)
{
    TCGOpRecord *op = tcg_emit_op(opc, 1);
    op->param1 = type;
    op->args[0] = a1;
    return op;
}
TCGOpRecord *tcg_gen_op2(TCGOpcode opc, TCGType type, uint64_t a1, uint64_t a2)
{
    TCGOpRecord *op = tcg_emit_op(opc, 2);
    op->param1 = type;
    op->args[0] = a1, op->args[1] = a2;
    return op;
}
TCGOpRecord *tcg_gen_op3(TCGOpcode opc, TCGType type, uint64_t a1, uint64_t a2, uint64_t a3)
{
    TCGOpRecord *op = tcg_emit_op(opc, 3);
    op->param1 = type;
    op->args[0] = a1, op->args[1] = a2, op->args[2] = a3;
    return op;
}
TCGOpRecord *tcg_gen_op4(TCGOpcode opc, TCGType type, uint64_t a1, uint64_t a2, uint64_t a3,
                         uint64_t a4)
{
    TCGOpRecord *op = tcg_emit_op(opc, 4);
    op->param1 = type;
    op->args[0] = a1, op->args[1] = a2, op->args[2] = a3, op->args[3] = a4;
    return op;
}
TCGOpRecord *tcg_gen_op5(TCGOpcode opc, TCGType type, uint64_t a1, uint64_t a2, uint64_t a3,
                         uint64_t a4, uint64_t a5)
{
    TCGOpRecord *op = tcg_emit_op(opc, 5);
    op->param1 = type;
    op->args[0] = a1, op->args[1] = a2, op->args[2] = a3, op->args[3] = a4, op->args[4] = a5;
    return op;
}
TCGOpRecord *tcg_gen_op6(TCGOpcode opc, TCGType type, uint64_t a1, uint64_t a2, uint64_t a3,
                         uint64_t a4, uint64_t a5, uint64_t a6)
{
    TCGOpRecord *op = tcg_emit_op(opc, 6);
    op->param1 = type;
    op->args[0] = a1, op->args[1] = a2, op->args[2] = a3, op->args[3] = a4, op->args[4] = a5;
    op->args[5] = a6;
    return op;
}

static inline uint64_t A(T t) { return temp_arg(t); }
static inline unsigned bits_of(TCGType ty) { return ty == TCG_TYPE_I32 ? 32 : 64; }
static inline int64_t norm(TCGType ty, int64_t k) { return ty == TCG_TYPE_I32 ? (int32_t)k : k; }
static inline T C(TCGType ty, int64_t k) { return tcg_constant_internal(ty, norm(ty, k)); }
static inline T tmp(TCGType ty) { return tcg_temp_new_internal(ty, KIND_EBB); }
static inline void tfree(T t) { tcg_temp_free_internal(t); }

static void op3(TCGOpcode o, TCGType ty, T r, T a, T b) { tcg_gen_op3(o, ty, A(r), A(a), A(b)); }
static void op2(TCGOpcode o, TCGType ty, T r, T a) { tcg_gen_op2(o, ty, A(r), A(a)); }

static void g_mov(TCGType ty, T r, T a)
{
    if (r != a) {
        op2(INDEX_op_mov, ty, r, a);
    }
}
static void g_movi(TCGType ty, T r, int64_t k) { g_mov(ty, r, C(ty, k)); }

static void g_not(TCGType ty, T r, T a)
{
    if (tcg_op_supported(INDEX_op_not, ty, 0)) {
        op2(INDEX_op_not, ty, r, a);
    } else {
        op3(INDEX_op_xor, ty, r, a, C(ty, -1));
    }
}

static void g_andi(TCGType ty, T r, T a, int64_t k);
static void g_extract(TCGType ty, T r, T a, unsigned ofs, unsigned len);

static void g_addi(TCGType ty, T r, T a, int64_t k)
{
    if (norm(ty, k) == 0) {
        g_mov(ty, r, a);
    } else {
        op3(INDEX_op_add, ty, r, a, C(ty, k));
    }
}

static void g_andi(TCGType ty, T r, T a, int64_t k)
{
    k = norm(ty, k);
    if (k == 0) {
        g_movi(ty, r, 0);
    } else if (k == -1) {
        g_mov(ty, r, a);
    } else if (k == 0xff || k == 0xffff || (ty == TCG_TYPE_I64 && k == 0xffffffffll)) {
        g_extract(ty, r, a, 0, k == 0xff ? 8 : k == 0xffff ? 16 : 32);
    } else {
        op3(INDEX_op_and, ty, r, a, C(ty, k));
    }
}

static void g_ori(TCGType ty, T r, T a, int64_t k)
{
    k = norm(ty, k);
    if (k == -1) {
        g_movi(ty, r, -1);
    } else if (k == 0) {
        g_mov(ty, r, a);
    } else {
        op3(INDEX_op_or, ty, r, a, C(ty, k));
    }
}

static void g_xori(TCGType ty, T r, T a, int64_t k)
{
    k = norm(ty, k);
    if (k == 0) {
        g_mov(ty, r, a);
    } else if (k == -1 && tcg_op_supported(INDEX_op_not, ty, 0)) {
        op2(INDEX_op_not, ty, r, a);
    } else {
        op3(INDEX_op_xor, ty, r, a, C(ty, k));
    }
}

static void g_shifti(TCGOpcode o, TCGType ty, T r, T a, unsigned n)
{
    assert(n < bits_of(ty));
    if (n == 0) {
        g_mov(ty, r, a);
    } else {
        op3(o, ty, r, a, C(ty, n));
    }
}

static bool extract_ok(TCGType ty, unsigned ofs, unsigned len)
{
    if (ofs == 0 && (len == 8 || len == 16)) {
        return true;
    }
    if (ofs == 8 && len == 8) {
        return true;
    }
    if (ofs + len == 32 && ofs != 0) {
        return true;
    }
    if (ty == TCG_TYPE_I64 && ((ofs == 0 && len == 32) || (ofs + len == 64 && ofs != 0))) {
        return true;
    }
    return false;
}

static void g_extract(TCGType ty, T r, T a, unsigned ofs, unsigned len)
{
    unsigned w = bits_of(ty);
    assert(len > 0 && ofs + len <= w);
    if (len == w) {
        g_mov(ty, r, a);
        return;
    }
    if (extract_ok(ty, ofs, len)) {
        tcg_gen_op4(INDEX_op_extract, ty, A(r), A(a), ofs, len);
        return;
    }
    if (ofs + len == w) {
        g_shifti(INDEX_op_shr, ty, r, a, ofs);
        return;
    }
    if (ofs == 0 && len < 32) {
        op3(INDEX_op_and, ty, r, a, C(ty, (1ll << len) - 1));
        return;
    }
    g_shifti(INDEX_op_shl, ty, r, a, w - len - ofs);
    g_shifti(INDEX_op_shr, ty, r, r, w - len);
}

static void g_sextract(TCGType ty, T r, T a, unsigned ofs, unsigned len)
{
    unsigned w = bits_of(ty);
    assert(len > 0 && ofs + len <= w);
    if (len == w) {
        g_mov(ty, r, a);
        return;
    }
    bool ok = (ofs == 0 && (len == 8 || len == 16 || (len == 32 && ty == TCG_TYPE_I64))) ||
              (ofs == 8 && len == 8) || (ofs + len == w && ofs != 0);
    if (ok) {
        tcg_gen_op4(INDEX_op_sextract, ty, A(r), A(a), ofs, len);
        return;
    }
    g_shifti(INDEX_op_shl, ty, r, a, w - len - ofs);
    g_shifti(INDEX_op_sar, ty, r, r, w - len);
}

static void g_deposit(TCGType ty, T r, T a, T b, unsigned ofs, unsigned len)
{
    unsigned w = bits_of(ty);
    assert(len > 0 && ofs + len <= w);
    if (len == w) {
        g_mov(ty, r, b);
        return;
    }
    if (tcg_op_deposit_valid(ty, ofs, len)) {
        tcg_gen_op5(INDEX_op_deposit, ty, A(r), A(a), A(b), ofs, len);
        return;
    }
    uint64_t mask = (1ull << len) - 1;
    T t1 = tmp(ty);
    if (ofs + len < w) {
        g_andi(ty, t1, b, (int64_t)mask);
        g_shifti(INDEX_op_shl, ty, t1, t1, ofs);
    } else {
        g_shifti(INDEX_op_shl, ty, t1, b, ofs);
    }
    g_andi(ty, r, a, (int64_t)~(mask << ofs));
    op3(INDEX_op_or, ty, r, r, t1);
    tfree(t1);
}

static void g_setcond(TCGCondition c, TCGType ty, T r, T a, T b, bool neg)
{
    if (c == TCG_COND_ALWAYS) {
        g_movi(ty, r, neg ? -1 : 1);
    } else if (c == TCG_COND_NEVER) {
        g_movi(ty, r, 0);
    } else {
        tcg_gen_op4(neg ? INDEX_op_negsetcond : INDEX_op_setcond, ty, A(r), A(a), A(b), c);
    }
}

static void g_movcond(TCGCondition c, TCGType ty, T r, T c1, T c2, T v1, T v2)
{
    if (c == TCG_COND_ALWAYS) {
        g_mov(ty, r, v1);
    } else if (c == TCG_COND_NEVER) {
        g_mov(ty, r, v2);
    } else {
        tcg_gen_op6(INDEX_op_movcond, ty, A(r), A(c1), A(c2), A(v1), A(v2), c);
    }
}

static void add_label_use(TCGBranchLabel *l, TCGOpRecord *op)
{
    TCGLabelUse *u = (TCGLabelUse *)tcg_malloc(sizeof(TCGLabelUse));
    u->op = op;
    u->next = nullptr;
    TCGLabelUse **p = &l->branches;
    while (*p) {
        p = &(*p)->next;
    }
    *p = u;
}

static void g_brcond(TCGCondition c, TCGType ty, T a, T b, TCGBranchLabel *l)
{
    if (c == TCG_COND_ALWAYS) {
        tcg_gen_br(l);
    } else if (c != TCG_COND_NEVER) {
        TCGOpRecord *op = tcg_gen_op4(INDEX_op_brcond, ty, A(a), A(b), c, label_arg(l));
        add_label_use(l, op);
    }
}

// Division through the double-width divide.
static void g_div2(bool sign, bool rem, TCGType ty, T r, T a, T b)
{
    TCGOpcode o1 = sign ? INDEX_op_divs : INDEX_op_divu;
    TCGOpcode o2 = sign ? INDEX_op_rems : INDEX_op_remu;
    if (tcg_op_supported(rem ? o2 : o1, ty, 0)) {
        op3(rem ? o2 : o1, ty, r, a, b);
        return;
    }
    T hi = tmp(ty), q = tmp(ty);
    if (sign) {
        g_shifti(INDEX_op_sar, ty, hi, a, bits_of(ty) - 1);
    } else {
        g_movi(ty, hi, 0);
    }
    tcg_gen_op5(sign ? INDEX_op_divs2 : INDEX_op_divu2, ty, A(q), A(hi), A(a), A(hi), A(b));
    g_mov(ty, r, rem ? hi : q);
    tfree(hi);
    tfree(q);
}

static void g_mul2(bool sign, TCGType ty, T rl, T rh, T a, T b)
{
    TCGOpcode o = sign ? INDEX_op_muls2 : INDEX_op_mulu2;
    if (tcg_op_supported(o, ty, 0)) {
        T t = tmp(ty);
        tcg_gen_op4(o, ty, A(t), A(rh), A(a), A(b));
        g_mov(ty, rl, t);
        tfree(t);
        return;
    }
    assert(!"g_mul2: no double-width multiply on this host");
}

static void g_ctpop(TCGType ty, T r, T a)
{
    if (tcg_op_supported(INDEX_op_ctpop, ty, 0)) {
        op2(INDEX_op_ctpop, ty, r, a);
        return;
    }
    // Bitwise population count.
    bool w64 = ty == TCG_TYPE_I64;
    T t = tmp(ty), x = tmp(ty);
    g_mov(ty, x, a);
    g_shifti(INDEX_op_shr, ty, t, x, 1);
    g_andi(ty, t, t, w64 ? 0x5555555555555555ll : 0x55555555);
    op3(INDEX_op_sub, ty, x, x, t);
    g_shifti(INDEX_op_shr, ty, t, x, 2);
    g_andi(ty, t, t, w64 ? 0x3333333333333333ll : 0x33333333);
    g_andi(ty, x, x, w64 ? 0x3333333333333333ll : 0x33333333);
    op3(INDEX_op_add, ty, x, x, t);
    g_shifti(INDEX_op_shr, ty, t, x, 4);
    op3(INDEX_op_add, ty, x, x, t);
    g_andi(ty, x, x, w64 ? 0x0f0f0f0f0f0f0f0fll : 0x0f0f0f0f);
    op3(INDEX_op_mul, ty, x, x, C(ty, w64 ? 0x0101010101010101ll : 0x01010101));
    g_shifti(INDEX_op_shr, ty, r, x, w64 ? 56 : 24);
    tfree(t);
    tfree(x);
}

static void g_bswap16(TCGType ty, T r, T a, int flags)
{
    tcg_gen_op3(INDEX_op_bswap16, ty, A(r), A(a), (uint64_t)flags);
}

#define DEFINE_INT_EMITTERS(W, V, TY, TV)                                                     \
    void tcg_gen_discard_##W(V a) { tcg_gen_op1(INDEX_op_discard, TY, A(TV(a))); }              \
    void tcg_gen_mov_##W(V r, V a) { g_mov(TY, TV(r), TV(a)); }                                 \
    void tcg_gen_movi_##W(V r, int64_t k) { g_movi(TY, TV(r), k); }                             \
    void tcg_gen_add_##W(V r, V a, V b) { op3(INDEX_op_add, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_addi_##W(V r, V a, int64_t k) { g_addi(TY, TV(r), TV(a), k); }                 \
    void tcg_gen_sub_##W(V r, V a, V b) { op3(INDEX_op_sub, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_subi_##W(V r, V a, int64_t k) { g_addi(TY, TV(r), TV(a), -(uint64_t)k); }      \
    void tcg_gen_subfi_##W(V r, int64_t k, V b)                                                  \
    {                                                                                           \
        if (norm(TY, k) == 0) {                                                                 \
            op2(INDEX_op_neg, TY, TV(r), TV(b));                                                \
        } else {                                                                                \
            op3(INDEX_op_sub, TY, TV(r), C(TY, k), TV(b));                                      \
        }                                                                                       \
    }                                                                                           \
    void tcg_gen_and_##W(V r, V a, V b) { op3(INDEX_op_and, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_andi_##W(V r, V a, int64_t k) { g_andi(TY, TV(r), TV(a), k); }                 \
    void tcg_gen_or_##W(V r, V a, V b) { op3(INDEX_op_or, TY, TV(r), TV(a), TV(b)); }           \
    void tcg_gen_ori_##W(V r, V a, int64_t k) { g_ori(TY, TV(r), TV(a), k); }                   \
    void tcg_gen_xor_##W(V r, V a, V b) { op3(INDEX_op_xor, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_xori_##W(V r, V a, int64_t k) { g_xori(TY, TV(r), TV(a), k); }                 \
    void tcg_gen_not_##W(V r, V a) { g_not(TY, TV(r), TV(a)); }                                 \
    void tcg_gen_neg_##W(V r, V a) { op2(INDEX_op_neg, TY, TV(r), TV(a)); }                     \
    void tcg_gen_andc_##W(V r, V a, V b)                                                        \
    {                                                                                           \
        if (tcg_op_supported(INDEX_op_andc, TY, 0)) {                                           \
            op3(INDEX_op_andc, TY, TV(r), TV(a), TV(b));                                        \
        } else {                                                                                \
            T t = tmp(TY);                                                                      \
            g_not(TY, t, TV(b));                                                                \
            op3(INDEX_op_and, TY, TV(r), TV(a), t);                                             \
            tfree(t);                                                                           \
        }                                                                                       \
    }                                                                                           \
    void tcg_gen_orc_##W(V r, V a, V b)                                                         \
    {                                                                                           \
        if (tcg_op_supported(INDEX_op_orc, TY, 0)) {                                            \
            op3(INDEX_op_orc, TY, TV(r), TV(a), TV(b));                                         \
        } else {                                                                                \
            T t = tmp(TY);                                                                      \
            g_not(TY, t, TV(b));                                                                \
            op3(INDEX_op_or, TY, TV(r), TV(a), t);                                              \
            tfree(t);                                                                           \
        }                                                                                       \
    }                                                                                           \
    void tcg_gen_eqv_##W(V r, V a, V b)                                                         \
    {                                                                                           \
        op3(INDEX_op_xor, TY, TV(r), TV(a), TV(b));                                             \
        g_not(TY, TV(r), TV(r));                                                                \
    }                                                                                           \
    void tcg_gen_nand_##W(V r, V a, V b)                                                        \
    {                                                                                           \
        op3(INDEX_op_and, TY, TV(r), TV(a), TV(b));                                             \
        g_not(TY, TV(r), TV(r));                                                                \
    }                                                                                           \
    void tcg_gen_nor_##W(V r, V a, V b)                                                         \
    {                                                                                           \
        op3(INDEX_op_or, TY, TV(r), TV(a), TV(b));                                              \
        g_not(TY, TV(r), TV(r));                                                                \
    }                                                                                           \
    void tcg_gen_shl_##W(V r, V a, V b) { op3(INDEX_op_shl, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_shr_##W(V r, V a, V b) { op3(INDEX_op_shr, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_sar_##W(V r, V a, V b) { op3(INDEX_op_sar, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_shli_##W(V r, V a, unsigned n) { g_shifti(INDEX_op_shl, TY, TV(r), TV(a), n); } \
    void tcg_gen_shri_##W(V r, V a, unsigned n) { g_shifti(INDEX_op_shr, TY, TV(r), TV(a), n); } \
    void tcg_gen_sari_##W(V r, V a, unsigned n) { g_shifti(INDEX_op_sar, TY, TV(r), TV(a), n); } \
    void tcg_gen_rotl_##W(V r, V a, V b) { op3(INDEX_op_rotl, TY, TV(r), TV(a), TV(b)); }       \
    void tcg_gen_rotr_##W(V r, V a, V b) { op3(INDEX_op_rotr, TY, TV(r), TV(a), TV(b)); }       \
    void tcg_gen_rotli_##W(V r, V a, unsigned n) { g_shifti(INDEX_op_rotl, TY, TV(r), TV(a), n); } \
    void tcg_gen_rotri_##W(V r, V a, unsigned n) { g_shifti(INDEX_op_rotr, TY, TV(r), TV(a), n); } \
    void tcg_gen_mul_##W(V r, V a, V b) { op3(INDEX_op_mul, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_muli_##W(V r, V a, int64_t k)                                                  \
    {                                                                                           \
        int64_t v = norm(TY, k);                                                                \
        if (v == 0) {                                                                           \
            g_movi(TY, TV(r), 0);                                                               \
        } else if (v > 0 && (v & (v - 1)) == 0) {                                               \
            g_shifti(INDEX_op_shl, TY, TV(r), TV(a), __builtin_ctzll(v));                       \
        } else {                                                                                \
            op3(INDEX_op_mul, TY, TV(r), TV(a), C(TY, v));                                      \
        }                                                                                       \
    }                                                                                           \
    void tcg_gen_div_##W(V r, V a, V b) { g_div2(true, false, TY, TV(r), TV(a), TV(b)); }       \
    void tcg_gen_rem_##W(V r, V a, V b) { g_div2(true, true, TY, TV(r), TV(a), TV(b)); }        \
    void tcg_gen_divu_##W(V r, V a, V b) { g_div2(false, false, TY, TV(r), TV(a), TV(b)); }     \
    void tcg_gen_remu_##W(V r, V a, V b) { g_div2(false, true, TY, TV(r), TV(a), TV(b)); }      \
    void tcg_gen_mulu2_##W(V rl, V rh, V a, V b) { g_mul2(false, TY, TV(rl), TV(rh), TV(a), TV(b)); } \
    void tcg_gen_muls2_##W(V rl, V rh, V a, V b) { g_mul2(true, TY, TV(rl), TV(rh), TV(a), TV(b)); } \
    void tcg_gen_add2_##W(V rl, V rh, V al, V ah, V bl, V bh)                                   \
    {                                                                                           \
        T t = tmp(TY);                                                                          \
        op3(INDEX_op_addco, TY, t, TV(al), TV(bl));                                             \
        op3(INDEX_op_addci, TY, TV(rh), TV(ah), TV(bh));                                        \
        g_mov(TY, TV(rl), t);                                                                   \
        tfree(t);                                                                               \
    }                                                                                           \
    void tcg_gen_sub2_##W(V rl, V rh, V al, V ah, V bl, V bh)                                   \
    {                                                                                           \
        T t = tmp(TY);                                                                          \
        op3(INDEX_op_subbo, TY, t, TV(al), TV(bl));                                             \
        op3(INDEX_op_subbi, TY, TV(rh), TV(ah), TV(bh));                                        \
        g_mov(TY, TV(rl), t);                                                                   \
        tfree(t);                                                                               \
    }                                                                                           \
    void tcg_gen_clz_##W(V r, V a, V b) { op3(INDEX_op_clz, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_clzi_##W(V r, V a, uint64_t k) { op3(INDEX_op_clz, TY, TV(r), TV(a), C(TY, k)); } \
    void tcg_gen_ctz_##W(V r, V a, V b) { op3(INDEX_op_ctz, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_ctzi_##W(V r, V a, uint64_t k) { op3(INDEX_op_ctz, TY, TV(r), TV(a), C(TY, k)); } \
    void tcg_gen_ctpop_##W(V r, V a) { g_ctpop(TY, TV(r), TV(a)); }                             \
    void tcg_gen_setcond_##W(TCGCondition c, V r, V a, V b) { g_setcond(c, TY, TV(r), TV(a), TV(b), false); } \
    void tcg_gen_setcondi_##W(TCGCondition c, V r, V a, int64_t k)                              \
    {                                                                                           \
        g_setcond(c, TY, TV(r), TV(a), C(TY, k), false);                                        \
    }                                                                                           \
    void tcg_gen_negsetcond_##W(TCGCondition c, V r, V a, V b) { g_setcond(c, TY, TV(r), TV(a), TV(b), true); } \
    void tcg_gen_movcond_##W(TCGCondition c, V r, V c1, V c2, V v1, V v2)                       \
    {                                                                                           \
        g_movcond(c, TY, TV(r), TV(c1), TV(c2), TV(v1), TV(v2));                                \
    }                                                                                           \
    void tcg_gen_brcond_##W(TCGCondition c, V a, V b, TCGBranchLabel *l) { g_brcond(c, TY, TV(a), TV(b), l); } \
    void tcg_gen_brcondi_##W(TCGCondition c, V a, int64_t k, TCGBranchLabel *l)                 \
    {                                                                                           \
        g_brcond(c, TY, TV(a), C(TY, k), l);                                                    \
    }                                                                                           \
    void tcg_gen_extract_##W(V r, V a, unsigned ofs, unsigned len) { g_extract(TY, TV(r), TV(a), ofs, len); } \
    void tcg_gen_sextract_##W(V r, V a, unsigned ofs, unsigned len) { g_sextract(TY, TV(r), TV(a), ofs, len); } \
    void tcg_gen_deposit_##W(V r, V a, V b, unsigned ofs, unsigned len)                         \
    {                                                                                           \
        g_deposit(TY, TV(r), TV(a), TV(b), ofs, len);                                           \
    }                                                                                           \
    void tcg_gen_extract2_##W(V r, V al, V ah, unsigned ofs)                                    \
    {                                                                                           \
        if (ofs == 0) {                                                                         \
            g_mov(TY, TV(r), TV(al));                                                           \
        } else {                                                                                \
            T t = tmp(TY);                                                                      \
            g_mov(TY, t, TV(al));                                                               \
            tcg_gen_op4(INDEX_op_extract2, TY, A(t), A(t), A(TV(ah)), ofs);                     \
            g_mov(TY, TV(r), t);                                                                \
            tfree(t);                                                                           \
        }                                                                                       \
    }                                                                                           \
    void tcg_gen_bswap16_##W(V r, V a, int flags) { g_bswap16(TY, TV(r), TV(a), flags); }       \
    void tcg_gen_bswap32_##W(V r, V a, int flags)                                               \
    {                                                                                           \
        tcg_gen_op3(INDEX_op_bswap32, TY, A(TV(r)), A(TV(a)), (uint64_t)flags);                 \
    }                                                                                           \
    void tcg_gen_smin_##W(V r, V a, V b) { g_movcond(TCG_COND_LT, TY, TV(r), TV(a), TV(b), TV(a), TV(b)); } \
    void tcg_gen_smax_##W(V r, V a, V b) { g_movcond(TCG_COND_GT, TY, TV(r), TV(a), TV(b), TV(a), TV(b)); } \
    void tcg_gen_umin_##W(V r, V a, V b) { g_movcond(TCG_COND_LTU, TY, TV(r), TV(a), TV(b), TV(a), TV(b)); } \
    void tcg_gen_umax_##W(V r, V a, V b) { g_movcond(TCG_COND_GTU, TY, TV(r), TV(a), TV(b), TV(a), TV(b)); } \
    void tcg_gen_ld_##W(V r, TCGValuePtr b, intptr_t o) { tcg_gen_op3(INDEX_op_ld, TY, A(TV(r)), A(tcgv_ptr_temp(b)), o); } \
    void tcg_gen_ld8u_##W(V r, TCGValuePtr b, intptr_t o) { tcg_gen_op3(INDEX_op_ld8u, TY, A(TV(r)), A(tcgv_ptr_temp(b)), o); } \
    void tcg_gen_ld8s_##W(V r, TCGValuePtr b, intptr_t o) { tcg_gen_op3(INDEX_op_ld8s, TY, A(TV(r)), A(tcgv_ptr_temp(b)), o); } \
    void tcg_gen_ld16u_##W(V r, TCGValuePtr b, intptr_t o) { tcg_gen_op3(INDEX_op_ld16u, TY, A(TV(r)), A(tcgv_ptr_temp(b)), o); } \
    void tcg_gen_ld16s_##W(V r, TCGValuePtr b, intptr_t o) { tcg_gen_op3(INDEX_op_ld16s, TY, A(TV(r)), A(tcgv_ptr_temp(b)), o); } \
    void tcg_gen_st_##W(V a, TCGValuePtr b, intptr_t o) { tcg_gen_op3(INDEX_op_st, TY, A(TV(a)), A(tcgv_ptr_temp(b)), o); } \
    void tcg_gen_st8_##W(V a, TCGValuePtr b, intptr_t o) { tcg_gen_op3(INDEX_op_st8, TY, A(TV(a)), A(tcgv_ptr_temp(b)), o); } \
    void tcg_gen_st16_##W(V a, TCGValuePtr b, intptr_t o) { tcg_gen_op3(INDEX_op_st16, TY, A(TV(a)), A(tcgv_ptr_temp(b)), o); }

DEFINE_INT_EMITTERS(i32, TCGValueI32, TCG_TYPE_I32, tcgv_i32_temp)
DEFINE_INT_EMITTERS(i64, TCGValueI64, TCG_TYPE_I64, tcgv_i64_temp)

void tcg_gen_bswap64_i64(TCGValueI64 r, TCGValueI64 a)
{
    tcg_gen_op3(INDEX_op_bswap64, TCG_TYPE_I64, A(tcgv_i64_temp(r)), A(tcgv_i64_temp(a)), 0);
}
void tcg_gen_ld32u_i64(TCGValueI64 r, TCGValuePtr b, intptr_t o)
{
    tcg_gen_op3(INDEX_op_ld32u, TCG_TYPE_I64, A(tcgv_i64_temp(r)), A(tcgv_ptr_temp(b)), o);
}
void tcg_gen_ld32s_i64(TCGValueI64 r, TCGValuePtr b, intptr_t o)
{
    tcg_gen_op3(INDEX_op_ld32s, TCG_TYPE_I64, A(tcgv_i64_temp(r)), A(tcgv_ptr_temp(b)), o);
}
void tcg_gen_st32_i64(TCGValueI64 a, TCGValuePtr b, intptr_t o)
{
    tcg_gen_op3(INDEX_op_st32, TCG_TYPE_I64, A(tcgv_i64_temp(a)), A(tcgv_ptr_temp(b)), o);
}

void tcg_gen_ext_i32_i64(TCGValueI64 r, TCGValueI32 a)
{
    tcg_gen_op2(INDEX_op_ext_i32_i64, TCG_TYPE_I64, A(tcgv_i64_temp(r)), A(tcgv_i32_temp(a)));
}
void tcg_gen_extu_i32_i64(TCGValueI64 r, TCGValueI32 a)
{
    tcg_gen_op2(INDEX_op_extu_i32_i64, TCG_TYPE_I64, A(tcgv_i64_temp(r)), A(tcgv_i32_temp(a)));
}
void tcg_gen_extrl_i64_i32(TCGValueI32 r, TCGValueI64 a)
{
    tcg_gen_op2(INDEX_op_extrl_i64_i32, TCG_TYPE_I32, A(tcgv_i32_temp(r)), A(tcgv_i64_temp(a)));
}
void tcg_gen_extrh_i64_i32(TCGValueI32 r, TCGValueI64 a)
{
    tcg_gen_op2(INDEX_op_extrh_i64_i32, TCG_TYPE_I32, A(tcgv_i32_temp(r)), A(tcgv_i64_temp(a)));
}
void tcg_gen_concat_i32_i64(TCGValueI64 r, TCGValueI32 lo, TCGValueI32 hi)
{
    T t = tmp(TCG_TYPE_I64);
    tcg_gen_extu_i32_i64(temp_tcgv_i64(t), hi);
    g_shifti(INDEX_op_shl, TCG_TYPE_I64, t, t, 32);
    T l = tmp(TCG_TYPE_I64);
    tcg_gen_extu_i32_i64(temp_tcgv_i64(l), lo);
    op3(INDEX_op_or, TCG_TYPE_I64, tcgv_i64_temp(r), t, l);
    tfree(t);
    tfree(l);
}

void tcg_gen_mov_i128(TCGValueI128 r, TCGValueI128 a)
{
    if (r != a) {
        tcg_gen_mov_i64(TCGV128_LOW(r), TCGV128_LOW(a));
        tcg_gen_mov_i64(TCGV128_HIGH(r), TCGV128_HIGH(a));
    }
}
void tcg_gen_concat_i64_i128(TCGValueI128 r, TCGValueI64 lo, TCGValueI64 hi)
{
    tcg_gen_mov_i64(TCGV128_LOW(r), lo);
    tcg_gen_mov_i64(TCGV128_HIGH(r), hi);
}
void tcg_gen_extr_i128_i64(TCGValueI64 lo, TCGValueI64 hi, TCGValueI128 a)
{
    tcg_gen_mov_i64(lo, TCGV128_LOW(a));
    tcg_gen_mov_i64(hi, TCGV128_HIGH(a));
}

void tcg_gen_set_label(TCGBranchLabel *l)
{
    l->present = 1;
    tcg_gen_op1(INDEX_op_set_label, TCG_TYPE_I32, label_arg(l));
}

void tcg_gen_br(TCGBranchLabel *l)
{
    TCGOpRecord *op = tcg_gen_op1(INDEX_op_br, TCG_TYPE_I32, label_arg(l));
    add_label_use(l, op);
}

void tcg_gen_exit_tb(const TranslatedBlock *tb, unsigned idx)
{
    // The loop sees the record through the executable view.
    uintptr_t val = tb ? (uintptr_t)tb + tcg_splitwx_diff + idx : 0;
    assert(tb || idx == 0);
    tcg_gen_op1(INDEX_op_exit_tb, TCG_TYPE_I32, val);
}

void tcg_gen_goto_tb(unsigned idx)
{
    assert(idx <= 1);
    tcg_gen_op1(INDEX_op_goto_tb, TCG_TYPE_I32, idx);
}

void tcg_gen_lookup_and_goto_ptr_to(TCGValuePtr ptr)
{
    tcg_gen_op1(INDEX_op_goto_ptr, TCG_TYPE_PTR, A(tcgv_ptr_temp(ptr)));
}

void tcg_gen_mb(unsigned bar)
{
    tcg_gen_op1(INDEX_op_mb, TCG_TYPE_I32, bar);
}

void tcg_gen_insn_start(uint64_t a, uint64_t b, uint64_t c)
{
    tcg_gen_op3(INDEX_op_insn_start, TCG_TYPE_I32, a, b, c);
}

void tcg_gen_ext8u_i32(TCGValueI32 r, TCGValueI32 a) { tcg_gen_extract_i32(r, a, 0, 8); }
void tcg_gen_ext8s_i32(TCGValueI32 r, TCGValueI32 a) { tcg_gen_sextract_i32(r, a, 0, 8); }
void tcg_gen_ext16u_i32(TCGValueI32 r, TCGValueI32 a) { tcg_gen_extract_i32(r, a, 0, 16); }
void tcg_gen_ext16s_i32(TCGValueI32 r, TCGValueI32 a) { tcg_gen_sextract_i32(r, a, 0, 16); }
void tcg_gen_ext8u_i64(TCGValueI64 r, TCGValueI64 a) { tcg_gen_extract_i64(r, a, 0, 8); }
void tcg_gen_ext8s_i64(TCGValueI64 r, TCGValueI64 a) { tcg_gen_sextract_i64(r, a, 0, 8); }
void tcg_gen_ext16u_i64(TCGValueI64 r, TCGValueI64 a) { tcg_gen_extract_i64(r, a, 0, 16); }
void tcg_gen_ext16s_i64(TCGValueI64 r, TCGValueI64 a) { tcg_gen_sextract_i64(r, a, 0, 16); }
void tcg_gen_ext32u_i64(TCGValueI64 r, TCGValueI64 a) { tcg_gen_extract_i64(r, a, 0, 32); }
void tcg_gen_ext32s_i64(TCGValueI64 r, TCGValueI64 a) { tcg_gen_sextract_i64(r, a, 0, 32); }
