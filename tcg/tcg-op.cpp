// Integer and control-flow IR emitters. Each chooses, at emission time,
// between the host's op, an equivalent sequence of supported ops, or nothing
// when a constant makes the operation trivial.
#include "tcg/tcg-op.h"

#include <assert.h>
#include <string.h>

#include "accel/tcg/translation-block.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg-runtime.h"
#include "util/cpuinfo.h"

// Turns requests for integer arithmetic, bit-field work, branches, helper calls and block exits
// into op records. The g_ functions hold the logic once for both widths, with the type as a
// parameter, and DEFINE_INT_EMITTERS wraps them into typed public emitters. Where an op may be
// absent they ask have() and otherwise build the result from basic ops or call a run-time helper.
// Longer sequences work in scratch slots and write their outputs late, because an output may share
// a slot with an input. Carry ops hand the carry on implicitly, so their order must not be
// disturbed.
typedef TCGValue *T;

// The numbered constructors append a record with that many argument words and return it, so that a
// caller can link it, as g_brcond does for labels. The words are stored unchecked and must follow
// the op's own order.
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

// Ops the emitters treat as absent from the host, per integer type: lets the
// tests run the fallback sequences on a host that has the ops.
uint8_t tcg_emit_hidden_ops[2][NB_OPS];

static inline uint64_t A(T t) { return temp_arg(t); }
static inline unsigned bits_of(TCGType ty) { return ty == TCG_TYPE_I32 ? 32 : 64; }
// Constants are kept sign-extended: a 32-bit 0xffffffff becomes -1, so the callers' tests for -1
// and 0 work for both widths.
static inline int64_t norm(TCGType ty, int64_t k) { return ty == TCG_TYPE_I32 ? (int32_t)k : k; }
static inline T C(TCGType ty, int64_t k) { return tcg_constant_internal(ty, norm(ty, k)); }
// A scratch slot belongs to the function that takes it, which has to return it with tfree on each
// path.
static inline T tmp(TCGType ty) { return tcg_temp_new_internal(ty, KIND_EBB); }
static inline void tfree(T t) { tcg_temp_free_internal(t); }
// A shift by 64 is undefined in C++, so the full mask is a case of its own.
static inline uint64_t low_mask(unsigned len) { return len >= 64 ? ~0ull : (1ull << len) - 1; }

// What the host supports of the integer ops, asked once per thread for
// the host features in force: 0 not asked yet, 1 no, 2 yes.
struct HostIntOps {
    // The cpuinfo value for which the answers were collected; when it no longer matches, have()
    // discards them.
    unsigned features;
    uint8_t supported[2][NB_OPS];
};
// One table per thread, so it can be filled without locking.
static thread_local HostIntOps host_int_ops;

// Vector types go straight to the back end, since both tables have rows for the two integer types
// alone. Hidden ops are looked up before the cache, so a change to them takes effect at once and
// does not get into the stored answers.
static bool have(TCGOpcode o, TCGType ty)
{
    if (ty > TCG_TYPE_I64) {
        return tcg_op_supported(o, ty, 0);
    }
    if (tcg_emit_hidden_ops[ty][o]) {
        return false;
    }
    HostIntOps *h = &host_int_ops;
    // A zeroed table already reads as not asked, so a thread that starts with cpuinfo equal to 0
    // is served correctly without the reset.
    if (h->features != cpuinfo) {
        memset(h->supported, 0, sizeof(h->supported));
        h->features = cpuinfo;
    }
    uint8_t *v = &h->supported[ty][o];
    if (!*v) {
        *v = tcg_op_supported(o, ty, 0) ? 2 : 1;
    }
    return *v == 2;
}

// op3 and op2 record without asking have(), so a caller uses them for ops the host is taken to
// have or after asking itself.
static void op3(TCGOpcode o, TCGType ty, T r, T a, T b) { tcg_gen_op3(o, ty, A(r), A(a), A(b)); }
static void op2(TCGOpcode o, TCGType ty, T r, T a) { tcg_gen_op2(o, ty, A(r), A(a)); }

static void call1(TCGHelperDescriptor *info, T r, T a)
{
    TCGValue *args[1] = {a};
    tcg_gen_callN(info->func, info, r, args);
}
static void call2(TCGHelperDescriptor *info, T r, T a, T b)
{
    TCGValue *args[2] = {a, b};
    tcg_gen_callN(info->func, info, r, args);
}

// Run-time helpers by type (32-bit, 64-bit).
static TCGHelperDescriptor *const h_div[2] = {&helper_info_div_i32, &helper_info_div_i64};
// The tables are indexed by the type itself, so TCG_TYPE_I32 and TCG_TYPE_I64 have to be 0 and 1.
static TCGHelperDescriptor *const h_rem[2] = {&helper_info_rem_i32, &helper_info_rem_i64};
static TCGHelperDescriptor *const h_divu[2] = {&helper_info_divu_i32, &helper_info_divu_i64};
static TCGHelperDescriptor *const h_remu[2] = {&helper_info_remu_i32, &helper_info_remu_i64};
static TCGHelperDescriptor *const h_clz[2] = {&helper_info_clz_i32, &helper_info_clz_i64};
static TCGHelperDescriptor *const h_ctz[2] = {&helper_info_ctz_i32, &helper_info_ctz_i64};
static TCGHelperDescriptor *const h_ctpop[2] = {&helper_info_ctpop_i32, &helper_info_ctpop_i64};
static TCGHelperDescriptor *const h_clrsb[2] = {&helper_info_clrsb_i32, &helper_info_clrsb_i64};

// Moving a slot to itself records nothing, so other functions can end with a move without checking
// for that.
static void g_mov(TCGType ty, T r, T a)
{
    if (r != a) {
        op2(INDEX_op_mov, ty, r, a);
    }
}
static void g_movi(TCGType ty, T r, int64_t k) { g_mov(ty, r, C(ty, k)); }

static void g_not(TCGType ty, T r, T a)
{
    if (have(INDEX_op_not, ty)) {
        op2(INDEX_op_not, ty, r, a);
    } else {
        op3(INDEX_op_xor, ty, r, a, C(ty, -1));
    }
}

// The op where the host has it, else the base operation and a complement.
static void g_not_of(TCGOpcode op, TCGOpcode base, TCGType ty, T r, T a, T b)
{
    if (have(op, ty)) {
        op3(op, ty, r, a, b);
    } else {
        // The complement is done in place on r; a and b have been read by then, so r may be either
        // of them.
        op3(base, ty, r, a, b);
        g_not(ty, r, r);
    }
}

// g_andi and g_extract call each other, hence the declarations. The calls end because g_andi asks
// for 8, 16 or 32 bits at offset 0, which g_extract records directly as one op.
static void g_andi(TCGType ty, T r, T a, int64_t k);
static void g_extract(TCGType ty, T r, T a, unsigned ofs, unsigned len);
static void g_rotri(TCGType ty, T r, T a, unsigned k);

static void g_addi(TCGType ty, T r, T a, int64_t k)
{
    // The test comes after normalization, so a 32-bit addition of 2^32 also counts as adding 0.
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
        // A mask of 8, 16 or 32 low ones is a zero-extension, which needs no mask constant.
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
    } else if (k == -1 && have(INDEX_op_not, ty)) {
        op2(INDEX_op_not, ty, r, a);
    } else {
        op3(INDEX_op_xor, ty, r, a, C(ty, k));
    }
}

static void g_shifti(TCGOpcode o, TCGType ty, T r, T a, unsigned n)
{
    // The full width is not a valid count. A count of 0 is fine and becomes a move, which callers
    // such as g_extract use for a field that covers the whole value.
    assert(n < bits_of(ty));
    if (n == 0) {
        g_mov(ty, r, a);
    } else {
        op3(o, ty, r, a, C(ty, n));
    }
}

static void g_muli(TCGType ty, T r, T a, int64_t k)
{
    k = norm(ty, k);
    // A power of two as a 64-bit number: the 32-bit 0x80000000 is negative
    // there and stays a multiplication, the 64-bit sign bit becomes a shift.
    uint64_t u = (uint64_t)k;
    // Zero has to be dealt with first: in 64 bits it would pass the power-of-two test below, and
    // __builtin_ctzll has no defined result for it. A k of 8 becomes a left shift by 3.
    if (k == 0) {
        g_movi(ty, r, 0);
    } else if ((ty == TCG_TYPE_I64 || k > 0) && (u & (u - 1)) == 0) {
        g_shifti(INDEX_op_shl, ty, r, a, __builtin_ctzll(u));
    } else {
        op3(INDEX_op_mul, ty, r, a, C(ty, k));
    }
}

static void op_extract(TCGType ty, T r, T a, unsigned ofs, unsigned len)
{
    tcg_gen_op4(INDEX_op_extract, ty, A(r), A(a), ofs, len);
}
static void op_sextract(TCGType ty, T r, T a, unsigned ofs, unsigned len)
{
    tcg_gen_op4(INDEX_op_sextract, ty, A(r), A(a), ofs, len);
}

// Unsigned field of len bits starting at ofs, in one op where possible and otherwise in two. The
// order of the cases matters, as later ones assume that the field does not reach the top bit.
static void g_extract(TCGType ty, T r, T a, unsigned ofs, unsigned len)
{
    unsigned w = bits_of(ty), end = ofs + len;
    assert(len > 0 && end <= w);
    uint64_t mask = low_mask(len);
    // A field that ends at the top bit needs just the shift, which brings in the zeros.
    if (end == w) {
        g_shifti(INDEX_op_shr, ty, r, a, ofs);
    } else if (ty == TCG_TYPE_I64 && end == 32) {
        op_extract(ty, r, a, ofs, len);
    } else if (ofs == 0) {
        if (len == 8 || len == 16) {
            op_extract(ty, r, a, 0, len);
        } else {
            g_andi(ty, r, a, (int64_t)mask);
        }
    } else if (ofs == 8 && len == 8) {
        op_extract(ty, r, a, 8, 8);
    } else if (end == 8 || end == 16) {
        // Everything from bit end upward is cut off first and the field then moved down: ofs 4 and
        // len 12 become a 16-bit zero-extension and a shift by 4.
        op_extract(ty, r, a, 0, end);
        op3(INDEX_op_shr, ty, r, r, C(ty, ofs));
    } else if (tcg_op_imm_match(INDEX_op_and, ty, (int64_t)mask)) {
        // Shift and mask, used when the mask can be an immediate of the and op.
        op3(INDEX_op_shr, ty, r, a, C(ty, ofs));
        g_andi(ty, r, r, (int64_t)mask);
    } else {
        // Otherwise the field goes up to the top bit and back down, which needs no mask: ofs 4 and
        // len 40 of a 64-bit value give a left shift by 20 and a right shift by 24.
        op3(INDEX_op_shl, ty, r, a, C(ty, w - end));
        g_shifti(INDEX_op_shr, ty, r, r, w - len);
    }
}

static void g_sextract(TCGType ty, T r, T a, unsigned ofs, unsigned len)
{
    unsigned w = bits_of(ty), end = ofs + len;
    assert(len > 0 && end <= w);
    bool w64 = ty == TCG_TYPE_I64;
    // Sizes that a single sign-extension can handle: len_ok is for a field already moved down to
    // bit 0, end_ok for extending from the field's upper end before it is moved.
    bool len_ok = len == 8 || len == 16 || (w64 && len == 32);
    bool end_ok = end == 8 || end == 16 || (w64 && end == 32);
    // In 32 bits the second byte is also taken directly; the 64-bit form has no such case.
    bool direct = w64 ? ofs == 0 && len_ok : (ofs == 0 && len_ok) || (ofs == 8 && len == 8);
    if (end == w) {
        g_shifti(INDEX_op_sar, ty, r, a, ofs);
    } else if (direct) {
        op_sextract(ty, r, a, ofs, len);
    } else if (ofs != 0 && end_ok) {
        // For ofs 16 and len 16 of a 64-bit value, the low 32 bits are sign-extended and then
        // shifted right arithmetically by 16.
        op_sextract(ty, r, a, 0, end);
        g_shifti(INDEX_op_sar, ty, r, r, ofs);
    } else if (ofs != 0 && len_ok) {
        // For ofs 4 and len 8 the logical shift leaves foreign bits above the byte; the
        // sign-extension then overwrites them.
        g_shifti(INDEX_op_shr, ty, r, a, ofs);
        op_sextract(ty, r, r, 0, len);
    } else {
        // The field's top bit is moved to the slot's top bit, so that the arithmetic shift back
        // spreads it.
        op3(INDEX_op_shl, ty, r, a, C(ty, w - end));
        g_shifti(INDEX_op_sar, ty, r, r, w - len);
    }
}

// A deposit the host cannot insert directly is lowered here rather than left
// to the optimizer, so that a translation with the optimizer off still gets
// code for it.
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
    uint64_t mask = low_mask(len);
    T t1 = tmp(ty);
    // Surplus bits of b must be removed before the shift, or they would land on the bits of a
    // above the field. When the field ends at the top bit, the shift itself pushes them out.
    if (ofs + len < w) {
        g_andi(ty, t1, b, (int64_t)mask);
        g_shifti(INDEX_op_shl, ty, t1, t1, ofs);
    } else {
        g_shifti(INDEX_op_shl, ty, t1, b, ofs);
    }
    // r is written from here on. b has already been read into t1, so r may be the same slot as b.
    // For ofs 8 and len 8 this keeps the bits of a outside 0xff00.
    g_andi(ty, r, a, (int64_t)~(mask << ofs));
    op3(INDEX_op_or, ty, r, r, t1);
    tfree(t1);
}

// Places the field of b in an otherwise zero value. At the top end the shift alone does it, and at
// offset 0 a mask does; just a field in the middle needs a real deposit.
static void g_deposit_z(TCGType ty, T r, T b, unsigned ofs, unsigned len)
{
    unsigned w = bits_of(ty);
    assert(len > 0 && ofs + len <= w);
    if (ofs + len == w) {
        g_shifti(INDEX_op_shl, ty, r, b, ofs);
    } else if (ofs == 0) {
        if (ty == TCG_TYPE_I32) {
            g_extract(ty, r, b, 0, len);
        } else {
            g_andi(ty, r, b, (int64_t)low_mask(len));
        }
    } else {
        g_deposit(ty, r, C(ty, 0), b, ofs, len);
    }
}

// The low w bits of the double-width value ah:al shifted right by ofs. In 32 bits with ofs 8, the
// low 24 bits come from al and the top 8 from the low byte of ah. The two ends are plain moves,
// and equal halves make a rotate.
static void g_extract2(TCGType ty, T r, T al, T ah, unsigned ofs)
{
    unsigned w = bits_of(ty);
    assert(ofs <= w);
    if (ofs == 0) {
        g_mov(ty, r, al);
    } else if (ofs == w) {
        g_mov(ty, r, ah);
    } else if (al == ah) {
        g_rotri(ty, r, al, ofs);
    } else {
        tcg_gen_op4(INDEX_op_extract2, ty, A(r), A(al), A(ah), ofs);
    }
}

// With neg the true value is -1, a full mask, instead of 1. Fixed conditions are settled at
// emission time and leave a constant.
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

// Records the op without looking for fixed conditions; g_movcond does that first, and the other
// callers pass an ordinary condition.
static void op_movcond(TCGCondition c, TCGType ty, T r, T c1, T c2, T v1, T v2)
{
    tcg_gen_op6(INDEX_op_movcond, ty, A(r), A(c1), A(c2), A(v1), A(v2), c);
}

static void g_movcond(TCGCondition c, TCGType ty, T r, T c1, T c2, T v1, T v2)
{
    if (c == TCG_COND_ALWAYS) {
        g_mov(ty, r, v1);
    } else if (c == TCG_COND_NEVER) {
        g_mov(ty, r, v2);
    } else {
        op_movcond(c, ty, r, c1, c2, v1, v2);
    }
}

static void g_ussub(TCGType ty, T r, T a, T b)
{
    // The difference waits in t so that a and b are intact for the compare, even if r is one of
    // them. For 5 and 9 the compare holds and selects 0 in place of the wrapped difference.
    T t = tmp(ty);
    op3(INDEX_op_sub, ty, t, a, b);
    op_movcond(TCG_COND_LTU, ty, r, a, b, C(ty, 0), t);
    tfree(t);
}

// t is -1 for a negative a and 0 otherwise, and (a ^ t) - t negates in the first case: -5 gives 4,
// then 5. The lowest value has no positive counterpart and comes back unchanged.
static void g_abs(TCGType ty, T r, T a)
{
    T t = tmp(ty);
    op3(INDEX_op_sar, ty, t, a, C(ty, bits_of(ty) - 1));
    op3(INDEX_op_xor, ty, r, a, t);
    op3(INDEX_op_sub, ty, r, r, t);
    tfree(t);
}

// Adds at the end of the list, so the uses of a label stay in emission order. tcg_gen_set_label
// reads this list, so a branch has to be entered here when it is recorded.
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

// A condition that never holds records nothing, and the label gains no use from it.
static void g_brcond(TCGCondition c, TCGType ty, T a, T b, TCGBranchLabel *l)
{
    if (c == TCG_COND_ALWAYS) {
        tcg_gen_br(l);
    } else if (c != TCG_COND_NEVER) {
        TCGOpRecord *op = tcg_gen_op4(INDEX_op_brcond, ty, A(a), A(b), c, label_arg(l));
        add_label_use(l, op);
    }
}

// Division and remainder: the host's one-word op, then the quotient times
// the divisor, then the double-width divide, then the run-time helper.
static void g_div(bool sign, bool rem, TCGType ty, T r, T a, T b)
{
    TCGOpcode div = sign ? INDEX_op_divs : INDEX_op_divu;
    TCGOpcode div2 = sign ? INDEX_op_divs2 : INDEX_op_divu2;
    TCGOpcode remop = sign ? INDEX_op_rems : INDEX_op_remu;
    if (!rem && have(div, ty)) {
        op3(div, ty, r, a, b);
        return;
    }
    if (rem && have(remop, ty)) {
        op3(remop, ty, r, a, b);
        return;
    }
    if (rem && have(div, ty)) {
        // a - (a / b) * b: for 17 and 5 this is 17 - 3 * 5 = 2. The quotient stays in t so that a
        // and b survive until the subtraction, even when r is one of them.
        T t = tmp(ty);
        op3(div, ty, t, a, b);
        op3(INDEX_op_mul, ty, t, t, b);
        op3(INDEX_op_sub, ty, r, a, t);
        tfree(t);
        return;
    }
    if (have(div2, ty)) {
        // The double-width divide takes a high and a low word. For a signed division t first holds
        // the high word, copies of the sign of a, and afterwards receives the result that is not
        // wanted; for an unsigned one the high word is the constant 0.
        T t = tmp(ty);
        T hi = t;
        if (sign) {
            op3(INDEX_op_sar, ty, t, a, C(ty, bits_of(ty) - 1));
        } else {
            hi = C(ty, 0);
        }
        if (rem) {
            // The op's outputs are the quotient and then the remainder, so the places of r and t
            // decide which of them the caller gets.
            tcg_gen_op5(div2, ty, A(t), A(r), A(a), A(hi), A(b));
        } else {
            tcg_gen_op5(div2, ty, A(r), A(t), A(a), A(hi), A(b));
        }
        tfree(t);
        return;
    }
    // None of the paths above records a test of the divisor, nor does this one; a caller that
    // wants a particular result for 0 has to arrange for it.
    TCGHelperDescriptor *const *h = sign ? (rem ? h_rem : h_div) : (rem ? h_remu : h_divu);
    call2(h[ty], r, a, b);
}

// The quotient and the remainder of one unsigned 64-bit division: the
// host's double-width divide over a zero high word gives both at once.
void tcg_gen_divremu_i64(TCGValueI64 q, TCGValueI64 r, TCGValueI64 a, TCGValueI64 b)
{
    const TCGType ty = TCG_TYPE_I64;
    // Both results go to scratch slots first, since q or r may be the same slot as a or b and the
    // second division of the fallback still needs both inputs.
    T tq = tmp(ty), tr = tmp(ty);
    if (have(INDEX_op_divu2, ty)) {
        tcg_gen_op5(INDEX_op_divu2, ty, A(tq), A(tr), A(tcgv_i64_temp(a)), A(C(ty, 0)),
                    A(tcgv_i64_temp(b)));
    } else {
        g_div(false, false, ty, tq, tcgv_i64_temp(a), tcgv_i64_temp(b));
        g_div(false, true, ty, tr, tcgv_i64_temp(a), tcgv_i64_temp(b));
    }
    op2(INDEX_op_mov, ty, tcgv_i64_temp(q), tq);
    op2(INDEX_op_mov, ty, tcgv_i64_temp(r), tr);
    tfree(tq);
    tfree(tr);
}

// 32-bit double-width products through one 64-bit multiplication.
static void mul2_widen_i32(T rl, T rh, T a, T b, bool sign_a, bool sign_b)
{
    T t0 = tmp(TCG_TYPE_I64), t1 = tmp(TCG_TYPE_I64);
    // Extending each operand by its own signedness makes one product serve the signed, unsigned
    // and mixed forms. 0xffffffff times 2 gives a high half of 1 when unsigned; taken as -1 the
    // product is -2 and the high half all ones.
    tcg_gen_op2(sign_a ? INDEX_op_ext_i32_i64 : INDEX_op_extu_i32_i64, TCG_TYPE_I64, A(t0), A(a));
    tcg_gen_op2(sign_b ? INDEX_op_ext_i32_i64 : INDEX_op_extu_i32_i64, TCG_TYPE_I64, A(t1), A(b));
    op3(INDEX_op_mul, TCG_TYPE_I64, t0, t0, t1);
    // Both halves are read from t0, so rl and rh may be the same slots as a and b.
    tcg_gen_op2(INDEX_op_extrl_i64_i32, TCG_TYPE_I32, A(rl), A(t0));
    tcg_gen_op2(INDEX_op_extrh_i64_i32, TCG_TYPE_I32, A(rh), A(t0));
    tfree(t0);
    tfree(t1);
}

// Low half into a scratch slot, high half by HIGH, then the low half moved
// into place, so that RL may be an input.
static void mul2_by_high(TCGType ty, TCGOpcode high, TCGHelperDescriptor *helper, T rl, T rh,
                         T a, T b)
{
    T t = tmp(ty);
    op3(INDEX_op_mul, ty, t, a, b);
    // A helper, when given, takes the place of the op HIGH, which is then ignored. Writing rh here
    // is harmless to the inputs, as the low product has already been taken.
    if (helper) {
        call2(helper, rh, a, b);
    } else {
        op3(high, ty, rh, a, b);
    }
    g_mov(ty, rl, t);
    tfree(t);
}

// Tries the op with two outputs, then a separate high product. Without either, 32 bits are widened
// to one 64-bit product, while 64 bits need the helper for the high half.
static void g_mulu2(TCGType ty, T rl, T rh, T a, T b)
{
    if (have(INDEX_op_mulu2, ty)) {
        tcg_gen_op4(INDEX_op_mulu2, ty, A(rl), A(rh), A(a), A(b));
    } else if (have(INDEX_op_muluh, ty)) {
        mul2_by_high(ty, INDEX_op_muluh, nullptr, rl, rh, a, b);
    } else if (ty == TCG_TYPE_I32) {
        mul2_widen_i32(rl, rh, a, b, false, false);
    } else {
        mul2_by_high(ty, INDEX_op_muluh, &helper_info_muluh_i64, rl, rh, a, b);
    }
}

static void g_muls2(TCGType ty, T rl, T rh, T a, T b)
{
    if (have(INDEX_op_muls2, ty)) {
        tcg_gen_op4(INDEX_op_muls2, ty, A(rl), A(rh), A(a), A(b));
    } else if (have(INDEX_op_mulsh, ty)) {
        mul2_by_high(ty, INDEX_op_mulsh, nullptr, rl, rh, a, b);
    } else if (ty == TCG_TYPE_I32) {
        mul2_widen_i32(rl, rh, a, b, true, true);
    } else if (have(INDEX_op_mulu2, ty) || have(INDEX_op_muluh, ty)) {
        // The signed high half is the unsigned one minus b where a is
        // negative and minus a where b is negative.
        T t0 = tmp(ty), t1 = tmp(ty), t2 = tmp(ty), t3 = tmp(ty);
        g_mulu2(ty, t0, t1, a, b);
        // t2 becomes b where a is negative and 0 otherwise, and t3 likewise a where b is negative.
        // The shift by 63 fits because 32-bit operands were handled above. For a = -1 and b = 1
        // the unsigned high half is 0, and 0 - 1 gives the all-ones high half of -1.
        op3(INDEX_op_sar, ty, t2, a, C(ty, 63));
        op3(INDEX_op_sar, ty, t3, b, C(ty, 63));
        op3(INDEX_op_and, ty, t2, t2, b);
        op3(INDEX_op_and, ty, t3, t3, a);
        // The outputs are written once a and b have been read for the last time, so they may
        // overlap the inputs.
        op3(INDEX_op_sub, ty, rh, t1, t2);
        op3(INDEX_op_sub, ty, rh, rh, t3);
        g_mov(ty, rl, t0);
        tfree(t0);
        tfree(t1);
        tfree(t2);
        tfree(t3);
    } else {
        mul2_by_high(ty, INDEX_op_mulsh, &helper_info_mulsh_i64, rl, rh, a, b);
    }
}

// A signed times B unsigned.
static void g_mulsu2(TCGType ty, T rl, T rh, T a, T b)
{
    if (ty == TCG_TYPE_I32) {
        mul2_widen_i32(rl, rh, a, b, true, false);
        return;
    }
    T t0 = tmp(ty), t1 = tmp(ty), t2 = tmp(ty);
    // The same correction as in g_muls2, but for the sign of a alone, since b counts as unsigned.
    g_mulu2(ty, t0, t1, a, b);
    op3(INDEX_op_sar, ty, t2, a, C(ty, 63));
    op3(INDEX_op_and, ty, t2, t2, b);
    op3(INDEX_op_sub, ty, rh, t1, t2);
    g_mov(ty, rl, t0);
    tfree(t0);
    tfree(t1);
    tfree(t2);
}

static void g_add2(TCGType ty, T rl, T rh, T al, T ah, T bl, T bh)
{
    if (have(INDEX_op_addci, ty)) {
        T t = tmp(ty);
        // addco leaves the carry for the addci right after it, so no other op may come between
        // them. The low word waits in t because rl may be the same slot as ah or bh.
        op3(INDEX_op_addco, ty, t, al, bl);
        op3(INDEX_op_addci, ty, rh, ah, bh);
        g_mov(ty, rl, t);
        tfree(t);
        return;
    }
    T t0 = tmp(ty), t1 = tmp(ty);
    op3(INDEX_op_add, ty, t0, al, bl);
    // A sum smaller than one of its operands has wrapped, so t1 is the carry: in 32 bits
    // 0xffffffff + 2 gives 1. The compare needs the original al, which is why the sum is not yet
    // in rl.
    tcg_gen_op4(INDEX_op_setcond, ty, A(t1), A(t0), A(al), TCG_COND_LTU);
    op3(INDEX_op_add, ty, rh, ah, bh);
    op3(INDEX_op_add, ty, rh, rh, t1);
    g_mov(ty, rl, t0);
    tfree(t0);
    tfree(t1);
}

static void g_sub2(TCGType ty, T rl, T rh, T al, T ah, T bl, T bh)
{
    if (have(INDEX_op_subbi, ty)) {
        T t = tmp(ty);
        // The borrow passes from subbo to subbi in the same way as the carry in g_add2.
        op3(INDEX_op_subbo, ty, t, al, bl);
        op3(INDEX_op_subbi, ty, rh, ah, bh);
        g_mov(ty, rl, t);
        tfree(t);
        return;
    }
    T t0 = tmp(ty), t1 = tmp(ty);
    op3(INDEX_op_sub, ty, t0, al, bl);
    // A borrow arises exactly when al is below bl, so it is read from the inputs and not from the
    // difference.
    tcg_gen_op4(INDEX_op_setcond, ty, A(t1), A(al), A(bl), TCG_COND_LTU);
    op3(INDEX_op_sub, ty, rh, ah, bh);
    op3(INDEX_op_sub, ty, rh, rh, t1);
    g_mov(ty, rl, t0);
    tfree(t0);
    tfree(t1);
}

static void g_addcio(TCGType ty, T r, T co, T a, T b, T ci)
{
    if (have(INDEX_op_addci, ty)) {
        // ci + all ones carries exactly when ci is not zero.
        T t = tmp(ty);
        op3(INDEX_op_addco, ty, t, ci, C(ty, -1));
        op3(INDEX_op_addcio, ty, r, a, b);
        // 0 + 0 plus the carry turns the implicit carry into a 0 or 1 in co.
        op3(INDEX_op_addci, ty, co, C(ty, 0), C(ty, 0));
        tfree(t);
        return;
    }
    T t0 = tmp(ty), t1 = tmp(ty);
    // Two additions, each with its own carry, of which at most one can occur: if a + b wraps, the
    // sum is at most 2^w - 2, and adding 1 does not wrap again. This path needs ci to be 0 or 1,
    // whereas the one above accepts any nonzero value as a carry.
    op3(INDEX_op_add, ty, t0, a, b);
    tcg_gen_op4(INDEX_op_setcond, ty, A(t1), A(t0), A(a), TCG_COND_LTU);
    op3(INDEX_op_add, ty, r, t0, ci);
    tcg_gen_op4(INDEX_op_setcond, ty, A(t0), A(r), A(t0), TCG_COND_LTU);
    op3(INDEX_op_or, ty, co, t0, t1);
    tfree(t0);
    tfree(t1);
}

// Bit counts.

static void g_clz(TCGType ty, T r, T a, T z)
{
    if (have(INDEX_op_clz, ty)) {
        op3(INDEX_op_clz, ty, r, a, z);
    } else if (ty == TCG_TYPE_I32 && have(INDEX_op_clz, TCG_TYPE_I64)) {
        // The widened value has 32 more leading zeros; so has the raised
        // zero result.
        const TCGType L = TCG_TYPE_I64;
        T t1 = tmp(L), t2 = tmp(L);
        tcg_gen_op2(INDEX_op_extu_i32_i64, L, A(t1), A(a));
        tcg_gen_op2(INDEX_op_extu_i32_i64, L, A(t2), A(z));
        // For a = 1 the 64-bit count is 63, and 32 less is 31. For a = 0 the op returns z + 32,
        // which the final addition brings back to z.
        op3(INDEX_op_add, L, t2, t2, C(L, 32));
        // The 64-bit op was found to exist just above, so this call records it and goes no deeper.
        g_clz(L, t1, t1, t2);
        tcg_gen_op2(INDEX_op_extrl_i64_i32, TCG_TYPE_I32, A(r), A(t1));
        op3(INDEX_op_add, ty, r, r, C(ty, -32));
        tfree(t1);
        tfree(t2);
    } else {
        call2(h_clz[ty], r, a, z);
    }
}

static void g_ctpop(TCGType ty, T r, T a)
{
    if (have(INDEX_op_ctpop, ty)) {
        op2(INDEX_op_ctpop, ty, r, a);
    } else if (ty == TCG_TYPE_I32 && have(INDEX_op_ctpop, TCG_TYPE_I64)) {
        T t = tmp(TCG_TYPE_I64);
        // Zero-extension adds no one bits, so the 64-bit count is right for the 32-bit value.
        tcg_gen_op2(INDEX_op_extu_i32_i64, TCG_TYPE_I64, A(t), A(a));
        g_ctpop(TCG_TYPE_I64, t, t);
        tcg_gen_op2(INDEX_op_extrl_i64_i32, TCG_TYPE_I32, A(r), A(t));
        tfree(t);
    } else {
        call1(h_ctpop[ty], r, a);
    }
}

// The complement of b goes to a scratch slot, as b must not change and r may be the same slot as
// a.
static void g_andc(TCGType ty, T r, T a, T b)
{
    if (have(INDEX_op_andc, ty)) {
        op3(INDEX_op_andc, ty, r, a, b);
    } else {
        T t = tmp(ty);
        g_not(ty, t, b);
        op3(INDEX_op_and, ty, r, a, t);
        tfree(t);
    }
}

// Trailing zeros of a, or z when a is 0. The ways that count through ctpop or clz know nothing of
// z, so they share the movcond at the end; the direct ops and the helper take z themselves.
static void g_ctz(TCGType ty, T r, T a, T z)
{
    const TCGType L = TCG_TYPE_I64;
    unsigned w = bits_of(ty);
    if (have(INDEX_op_ctz, ty)) {
        op3(INDEX_op_ctz, ty, r, a, z);
        return;
    }
    if (ty == TCG_TYPE_I32 && have(INDEX_op_ctz, L)) {
        T t1 = tmp(L), t2 = tmp(L);
        // Unlike in g_clz no correction by 32 is needed: widening leaves the lowest one bit where
        // it was, and the widened value is 0 exactly when a is.
        tcg_gen_op2(INDEX_op_extu_i32_i64, L, A(t1), A(a));
        tcg_gen_op2(INDEX_op_extu_i32_i64, L, A(t2), A(z));
        op3(INDEX_op_ctz, L, t1, t1, t2);
        tcg_gen_op2(INDEX_op_extrl_i64_i32, TCG_TYPE_I32, A(r), A(t1));
        tfree(t1);
        tfree(t2);
        return;
    }
    T t = tmp(ty);
    if (have(INDEX_op_ctpop, L)) {
        // The mask of the trailing zeros, counted.
        op3(INDEX_op_add, ty, t, a, C(ty, -1));
        // (a - 1) & ~a has a one for each trailing zero: for a = 8 it is 7 & ~8 = 7, with a count
        // of 3.
        g_andc(ty, t, t, a);
        g_ctpop(ty, t, t);
    } else if (have(INDEX_op_clz, L)) {
        // The lowest one bit: w - 1 minus its leading zeros.
        op2(INDEX_op_neg, ty, t, a);
        // a & -a keeps the lowest one bit. For a 32-bit a of 8 it has 28 leading zeros, and 28 ^
        // 31 = 3. The xor equals a subtraction from w - 1, because w - 1 has ones in all the bits
        // the count can use.
        op3(INDEX_op_and, ty, t, t, a);
        g_clz(ty, t, t, C(ty, w));
        op3(INDEX_op_xor, ty, t, t, C(ty, w - 1));
    } else {
        tfree(t);
        call2(h_ctz[ty], r, a, z);
        return;
    }
    // Replaces the count by z when a is 0. One op reads a, z and t, so r may be the same slot as a
    // or z.
    op_movcond(TCG_COND_EQ, ty, r, a, C(ty, 0), z, t);
    tfree(t);
}

static void g_ctzi(TCGType ty, T r, T a, uint64_t k)
{
    // With the width as the zero result, the ctpop way already gives the right answer for 0 and
    // the movcond of g_ctz can be left out.
    if (k == bits_of(ty) && !have(INDEX_op_ctz, ty) && have(INDEX_op_ctpop, TCG_TYPE_I64)) {
        // For a = 0 the mask is all ones and its count is the width.
        T t = tmp(ty);
        op3(INDEX_op_add, ty, t, a, C(ty, -1));
        g_andc(ty, t, t, a);
        g_ctpop(ty, r, t);
        tfree(t);
        return;
    }
    g_ctz(ty, r, a, C(ty, (int64_t)k));
}

// Counts the copies of the sign bit below it. The xor with the spread sign turns those copies into
// leading zeros, and 1 is taken off for the sign bit itself: in 32 bits a = 1 gives 31 - 1 = 30,
// while 0 and -1 give 32 - 1 = 31.
static void g_clrsb(TCGType ty, T r, T a)
{
    unsigned w = bits_of(ty);
    // The 64-bit op is asked about for both types, since g_clz can serve 32 bits through it.
    if (have(INDEX_op_clz, TCG_TYPE_I64)) {
        T t = tmp(ty);
        op3(INDEX_op_sar, ty, t, a, C(ty, w - 1));
        op3(INDEX_op_xor, ty, t, t, a);
        g_clz(ty, t, t, C(ty, w));
        op3(INDEX_op_add, ty, r, t, C(ty, -1));
        tfree(t);
    } else {
        call1(h_clrsb[ty], r, a);
    }
}

// Rotates.

static void g_rot(bool left, TCGType ty, T r, T a, T b)
{
    TCGOpcode same = left ? INDEX_op_rotl : INDEX_op_rotr;
    TCGOpcode other = left ? INDEX_op_rotr : INDEX_op_rotl;
    if (have(same, ty)) {
        op3(same, ty, r, a, b);
    } else if (have(other, ty)) {
        T t = tmp(ty);
        // A rotate by -b in the other direction is the same as one by b in this direction, because
        // the count works modulo the width.
        op2(INDEX_op_neg, ty, t, b);
        op3(other, ty, r, a, t);
        tfree(t);
    } else {
        T t0 = tmp(ty), t1 = tmp(ty);
        op3(left ? INDEX_op_shl : INDEX_op_shr, ty, t0, a, b);
        // -b stands for w - b modulo the width: in 32 bits a b of 5 becomes 27. The sequence
        // relies on the shift ops reducing their count that way; a b of 0 then gives a | a, which
        // is a.
        op2(INDEX_op_neg, ty, t1, b);
        op3(left ? INDEX_op_shr : INDEX_op_shl, ty, t1, a, t1);
        op3(INDEX_op_or, ty, r, t0, t1);
        tfree(t0);
        tfree(t1);
    }
}

static void g_rotri(TCGType ty, T r, T a, unsigned k)
{
    unsigned w = bits_of(ty);
    assert(k < w);
    if (k == 0) {
        g_mov(ty, r, a);
    } else if (have(INDEX_op_rotr, ty)) {
        op3(INDEX_op_rotr, ty, r, a, C(ty, k));
    } else if (have(INDEX_op_rotl, ty)) {
        // k is at least 1 here, so w - k is a valid count.
        op3(INDEX_op_rotl, ty, r, a, C(ty, w - k));
    } else {
        // Taking w bits out of the pair a:a from bit k on is a rotate: what leaves at the bottom
        // comes in again at the top.
        tcg_gen_op4(INDEX_op_extract2, ty, A(r), A(a), A(a), k);
    }
}

static void g_rotli(TCGType ty, T r, T a, unsigned k)
{
    unsigned w = bits_of(ty);
    assert(k < w);
    if (k == 0) {
        g_mov(ty, r, a);
    } else if (have(INDEX_op_rotl, ty)) {
        op3(INDEX_op_rotl, ty, r, a, C(ty, k));
    } else {
        // Left by k is right by w - k, so in 32 bits a k of 8 becomes 24.
        g_rotri(ty, r, a, (w - k) % w);
    }
}

void tcg_gen_rotli_z32(TCGValueI64 r, TCGValueI64 a, unsigned k, bool left)
{
    // Both directions are recorded without a look at have() and without a fallback, so the caller
    // must know that the host has these ops. A count of 0 is excluded, unlike in g_rotli.
    assert(k > 0 && k < 32);
    op3(left ? INDEX_op_rotl_z32 : INDEX_op_rotr_z32, TCG_TYPE_I64, tcgv_i64_temp(r),
        tcgv_i64_temp(a), C(TCG_TYPE_I64, k));
}

// Byte swaps.

static void g_bswap16(TCGType ty, T r, T a, int flags)
{
    if (have(INDEX_op_bswap16, ty)) {
        tcg_gen_op3(INDEX_op_bswap16, ty, A(r), A(a), (uint64_t)flags);
        return;
    }
    unsigned w = bits_of(ty);
    T t0 = tmp(ty), t1 = tmp(ty);
    op3(INDEX_op_shr, ty, t0, a, C(ty, 8));
    // BSWAP_IZ promises zeros above bit 15 of the input, in which case the shift already leaves a
    // single byte. Without it the bits above must be cut off.
    if (!(flags & BSWAP_IZ)) {
        g_extract(ty, t0, t0, 0, 8);
    }
    if (flags & BSWAP_OS) {
        // The low byte goes to the top and comes down arithmetically to bits 8 to 15, its top bit
        // filling everything above: in 32 bits, left by 24 and right by 16.
        op3(INDEX_op_shl, ty, t1, a, C(ty, w - 8));
        op3(INDEX_op_sar, ty, t1, t1, C(ty, w - 16));
    } else if (flags & BSWAP_OZ) {
        g_extract(ty, t1, a, 0, 8);
        op3(INDEX_op_shl, ty, t1, t1, C(ty, 8));
    } else {
        // With no output flag, the bits above 15 hold whatever the shift moved there, and the
        // caller must not depend on them.
        op3(INDEX_op_shl, ty, t1, a, C(ty, 8));
    }
    op3(INDEX_op_or, ty, r, t0, t1);
    tfree(t0);
    tfree(t1);
}

// The two byte pairs of the low 32 bits swapped within each pair.
static void swap_bytes_in_pairs(TCGType ty, T r, T a, T m, unsigned n)
{
    // n is the size of the pieces and m selects the lower piece of each pair: with n = 8 and m =
    // 0x00ff00ff, 0xaabbccdd becomes 0xbbaaddcc. Both parts are built in scratch slots, so r may
    // be a; g_bswap64 calls it that way.
    T t0 = tmp(ty), t1 = tmp(ty);
    op3(INDEX_op_shr, ty, t0, a, C(ty, n));
    op3(INDEX_op_and, ty, t1, a, m);
    op3(INDEX_op_and, ty, t0, t0, m);
    op3(INDEX_op_shl, ty, t1, t1, C(ty, n));
    op3(INDEX_op_or, ty, r, t0, t1);
    tfree(t0);
    tfree(t1);
}

static void g_bswap32(TCGType ty, T r, T a, int flags)
{
    if (have(INDEX_op_bswap32, ty)) {
        tcg_gen_op3(INDEX_op_bswap32, ty, A(r), A(a), (uint64_t)flags);
        return;
    }
    // First the bytes within the halfwords, then the halfwords: 0xaabbccdd becomes 0xbbaaddcc and
    // then 0xddccbbaa. In a 64-bit slot the mask also clears bits 32 and up.
    swap_bytes_in_pairs(ty, r, a, C(ty, 0x00ff00ff), 8);
    T t0 = tmp(ty), t1 = tmp(ty);
    if (ty == TCG_TYPE_I32) {
        op3(INDEX_op_shr, ty, t0, r, C(ty, 16));
        op3(INDEX_op_shl, ty, t1, r, C(ty, 16));
    } else {
        // The low halfword goes to the top of the 64 bits and back down to bits 16 to 31. The kind
        // of shift used on the way back decides between sign-extension and zero-extension of the
        // 32-bit result.
        op3(INDEX_op_shl, ty, t1, r, C(ty, 48));
        op3(INDEX_op_shr, ty, t0, r, C(ty, 16));
        op3((flags & BSWAP_OS) ? INDEX_op_sar : INDEX_op_shr, ty, t1, t1, C(ty, 32));
    }
    op3(INDEX_op_or, ty, r, t0, t1);
    tfree(t0);
    tfree(t1);
}

// Without the op this takes three rounds, swapping bytes, then halfwords, then the two 32-bit
// halves. Each round doubles the size of the pieces, and the last needs no mask because the shifts
// by 32 drop the other half.
static void g_bswap64(T r, T a)
{
    const TCGType L = TCG_TYPE_I64;
    if (have(INDEX_op_bswap64, L)) {
        tcg_gen_op3(INDEX_op_bswap64, L, A(r), A(a), 0);
        return;
    }
    // The masks are too wide for a 32-bit immediate, so they are loaded into a slot that both
    // rounds use in turn.
    T m = tmp(L);
    g_movi(L, m, 0x00ff00ff00ff00ffll);
    swap_bytes_in_pairs(L, r, a, m, 8);
    g_movi(L, m, 0x0000ffff0000ffffll);
    swap_bytes_in_pairs(L, r, r, m, 16);
    tfree(m);
    T t0 = tmp(L), t1 = tmp(L);
    op3(INDEX_op_shr, L, t0, r, C(L, 32));
    op3(INDEX_op_shl, L, t1, r, C(L, 32));
    op3(INDEX_op_or, L, r, t0, t1);
    tfree(t0);
    tfree(t1);
}

// Stamps out the public emitters for one width: W is the name suffix, V the value type, TY the op
// type and TV the conversion to a slot. Bodies with a bare op3, op2 or op_movcond take the op for
// granted. subi negates k as an unsigned number, so that the lowest value does not overflow. Max
// uses the same less-than compare as min with the two choices exchanged, and load and store
// offsets are recorded as raw words.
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
    void tcg_gen_andc_##W(V r, V a, V b) { g_andc(TY, TV(r), TV(a), TV(b)); }                   \
    void tcg_gen_orc_##W(V r, V a, V b)                                                         \
    {                                                                                           \
        if (have(INDEX_op_orc, TY)) {                                                           \
            op3(INDEX_op_orc, TY, TV(r), TV(a), TV(b));                                         \
        } else {                                                                                \
            T t = tmp(TY);                                                                      \
            g_not(TY, t, TV(b));                                                                \
            op3(INDEX_op_or, TY, TV(r), TV(a), t);                                              \
            tfree(t);                                                                           \
        }                                                                                       \
    }                                                                                           \
    void tcg_gen_eqv_##W(V r, V a, V b) { g_not_of(INDEX_op_eqv, INDEX_op_xor, TY, TV(r), TV(a), TV(b)); } \
    void tcg_gen_nand_##W(V r, V a, V b) { g_not_of(INDEX_op_nand, INDEX_op_and, TY, TV(r), TV(a), TV(b)); } \
    void tcg_gen_nor_##W(V r, V a, V b) { g_not_of(INDEX_op_nor, INDEX_op_or, TY, TV(r), TV(a), TV(b)); } \
    void tcg_gen_shl_##W(V r, V a, V b) { op3(INDEX_op_shl, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_shr_##W(V r, V a, V b) { op3(INDEX_op_shr, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_sar_##W(V r, V a, V b) { op3(INDEX_op_sar, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_shli_##W(V r, V a, unsigned n) { g_shifti(INDEX_op_shl, TY, TV(r), TV(a), n); } \
    void tcg_gen_shri_##W(V r, V a, unsigned n) { g_shifti(INDEX_op_shr, TY, TV(r), TV(a), n); } \
    void tcg_gen_sari_##W(V r, V a, unsigned n) { g_shifti(INDEX_op_sar, TY, TV(r), TV(a), n); } \
    void tcg_gen_rotl_##W(V r, V a, V b) { g_rot(true, TY, TV(r), TV(a), TV(b)); }              \
    void tcg_gen_rotr_##W(V r, V a, V b) { g_rot(false, TY, TV(r), TV(a), TV(b)); }             \
    void tcg_gen_rotli_##W(V r, V a, unsigned n) { g_rotli(TY, TV(r), TV(a), n); }              \
    void tcg_gen_rotri_##W(V r, V a, unsigned n) { g_rotri(TY, TV(r), TV(a), n); }              \
    void tcg_gen_mul_##W(V r, V a, V b) { op3(INDEX_op_mul, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_muli_##W(V r, V a, int64_t k) { g_muli(TY, TV(r), TV(a), k); }                 \
    void tcg_gen_div_##W(V r, V a, V b) { g_div(true, false, TY, TV(r), TV(a), TV(b)); }        \
    void tcg_gen_rem_##W(V r, V a, V b) { g_div(true, true, TY, TV(r), TV(a), TV(b)); }         \
    void tcg_gen_divu_##W(V r, V a, V b) { g_div(false, false, TY, TV(r), TV(a), TV(b)); }      \
    void tcg_gen_remu_##W(V r, V a, V b) { g_div(false, true, TY, TV(r), TV(a), TV(b)); }       \
    void tcg_gen_mulu2_##W(V rl, V rh, V a, V b) { g_mulu2(TY, TV(rl), TV(rh), TV(a), TV(b)); } \
    void tcg_gen_muls2_##W(V rl, V rh, V a, V b) { g_muls2(TY, TV(rl), TV(rh), TV(a), TV(b)); } \
    void tcg_gen_mulsu2_##W(V rl, V rh, V a, V b) { g_mulsu2(TY, TV(rl), TV(rh), TV(a), TV(b)); } \
    void tcg_gen_add2_##W(V rl, V rh, V al, V ah, V bl, V bh)                                   \
    {                                                                                           \
        g_add2(TY, TV(rl), TV(rh), TV(al), TV(ah), TV(bl), TV(bh));                             \
    }                                                                                           \
    void tcg_gen_sub2_##W(V rl, V rh, V al, V ah, V bl, V bh)                                   \
    {                                                                                           \
        g_sub2(TY, TV(rl), TV(rh), TV(al), TV(ah), TV(bl), TV(bh));                             \
    }                                                                                           \
    void tcg_gen_addcio_##W(V r, V co, V a, V b, V ci)                                          \
    {                                                                                           \
        g_addcio(TY, TV(r), TV(co), TV(a), TV(b), TV(ci));                                      \
    }                                                                                           \
    void tcg_gen_clz_##W(V r, V a, V b) { g_clz(TY, TV(r), TV(a), TV(b)); }                     \
    void tcg_gen_clzi_##W(V r, V a, uint64_t k) { g_clz(TY, TV(r), TV(a), C(TY, (int64_t)k)); } \
    void tcg_gen_ctz_##W(V r, V a, V b) { g_ctz(TY, TV(r), TV(a), TV(b)); }                     \
    void tcg_gen_ctzi_##W(V r, V a, uint64_t k) { g_ctzi(TY, TV(r), TV(a), k); }                \
    void tcg_gen_ctpop_##W(V r, V a) { g_ctpop(TY, TV(r), TV(a)); }                             \
    void tcg_gen_clrsb_##W(V r, V a) { g_clrsb(TY, TV(r), TV(a)); }                             \
    void tcg_gen_setcond_##W(TCGCondition c, V r, V a, V b) { g_setcond(c, TY, TV(r), TV(a), TV(b), false); } \
    void tcg_gen_setcondi_##W(TCGCondition c, V r, V a, int64_t k)                              \
    {                                                                                           \
        g_setcond(c, TY, TV(r), TV(a), C(TY, k), false);                                        \
    }                                                                                           \
    void tcg_gen_negsetcond_##W(TCGCondition c, V r, V a, V b) { g_setcond(c, TY, TV(r), TV(a), TV(b), true); } \
    void tcg_gen_negsetcondi_##W(TCGCondition c, V r, V a, int64_t k)                           \
    {                                                                                           \
        g_setcond(c, TY, TV(r), TV(a), C(TY, k), true);                                         \
    }                                                                                           \
    void tcg_gen_movcond_##W(TCGCondition c, V r, V c1, V c2, V v1, V v2)                       \
    {                                                                                           \
        g_movcond(c, TY, TV(r), TV(c1), TV(c2), TV(v1), TV(v2));                                \
    }                                                                                           \
    void tcg_gen_brcond_##W(TCGCondition c, V a, V b, TCGBranchLabel *l) { g_brcond(c, TY, TV(a), TV(b), l); } \
    void tcg_gen_extract_##W(V r, V a, unsigned ofs, unsigned len) { g_extract(TY, TV(r), TV(a), ofs, len); } \
    void tcg_gen_sextract_##W(V r, V a, unsigned ofs, unsigned len) { g_sextract(TY, TV(r), TV(a), ofs, len); } \
    void tcg_gen_deposit_##W(V r, V a, V b, unsigned ofs, unsigned len)                         \
    {                                                                                           \
        g_deposit(TY, TV(r), TV(a), TV(b), ofs, len);                                           \
    }                                                                                           \
    void tcg_gen_deposit_z_##W(V r, V b, unsigned ofs, unsigned len)                            \
    {                                                                                           \
        g_deposit_z(TY, TV(r), TV(b), ofs, len);                                                \
    }                                                                                           \
    void tcg_gen_extract2_##W(V r, V al, V ah, unsigned ofs) { g_extract2(TY, TV(r), TV(al), TV(ah), ofs); } \
    void tcg_gen_bswap16_##W(V r, V a, int flags) { g_bswap16(TY, TV(r), TV(a), flags); }       \
    void tcg_gen_smin_##W(V r, V a, V b) { op_movcond(TCG_COND_LT, TY, TV(r), TV(a), TV(b), TV(a), TV(b)); } \
    void tcg_gen_umin_##W(V r, V a, V b) { op_movcond(TCG_COND_LTU, TY, TV(r), TV(a), TV(b), TV(a), TV(b)); } \
    void tcg_gen_smax_##W(V r, V a, V b) { op_movcond(TCG_COND_LT, TY, TV(r), TV(a), TV(b), TV(b), TV(a)); } \
    void tcg_gen_umax_##W(V r, V a, V b) { op_movcond(TCG_COND_LTU, TY, TV(r), TV(a), TV(b), TV(b), TV(a)); } \
    void tcg_gen_ussub_##W(V r, V a, V b) { g_ussub(TY, TV(r), TV(a), TV(b)); }                 \
    void tcg_gen_abs_##W(V r, V a) { g_abs(TY, TV(r), TV(a)); }                                 \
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

// Conditional branches: the 32-bit immediate is interned only when the
// condition is not fixed, the 64-bit one always.
void tcg_gen_brcondi_i32(TCGCondition c, TCGValueI32 a, int64_t k, TCGBranchLabel *l)
{
    if (c == TCG_COND_ALWAYS) {
        tcg_gen_br(l);
    } else if (c != TCG_COND_NEVER) {
        g_brcond(c, TCG_TYPE_I32, tcgv_i32_temp(a), C(TCG_TYPE_I32, k), l);
    }
}
void tcg_gen_brcondi_i64(TCGCondition c, TCGValueI64 a, int64_t k, TCGBranchLabel *l)
{
    g_brcond(c, TCG_TYPE_I64, tcgv_i64_temp(a), C(TCG_TYPE_I64, k), l);
}

void tcg_gen_bswap32_i32(TCGValueI32 r, TCGValueI32 a)
{
    // The flags say how to fill the bits above the result; a 32-bit slot has none, so 0 is passed.
    g_bswap32(TCG_TYPE_I32, tcgv_i32_temp(r), tcgv_i32_temp(a), 0);
}
void tcg_gen_bswap32_i64(TCGValueI64 r, TCGValueI64 a, int flags)
{
    g_bswap32(TCG_TYPE_I64, tcgv_i64_temp(r), tcgv_i64_temp(a), flags);
}

void tcg_gen_hswap_i32(TCGValueI32 r, TCGValueI32 a)
{
    // Exchanging the two halves is a rotate by 16, which is the same in either direction, so
    // whichever rotate the host has will do.
    T tr = tcgv_i32_temp(r), ta = tcgv_i32_temp(a);
    if (have(INDEX_op_rotl, TCG_TYPE_I32)) {
        op3(INDEX_op_rotl, TCG_TYPE_I32, tr, ta, C(TCG_TYPE_I32, 16));
    } else {
        g_rotri(TCG_TYPE_I32, tr, ta, 16);
    }
}

void tcg_gen_hswap_i64(TCGValueI64 r, TCGValueI64 a)
{
    const TCGType L = TCG_TYPE_I64;
    T m = C(L, 0x0000ffff0000ffffll);
    T t0 = tmp(L), t1 = tmp(L);
    // With the halfwords numbered 3 2 1 0 from the top, the rotate gives 1 0 3 2. Masking and
    // shifting left by 16 places 0 and 2 at the upper spot of each half, the other pair places 1
    // and 3 at the lower one, and the or yields 0 1 2 3.
    g_rotli(L, t1, tcgv_i64_temp(a), 32);
    op3(INDEX_op_and, L, t0, t1, m);
    op3(INDEX_op_shl, L, t0, t0, C(L, 16));
    op3(INDEX_op_shr, L, t1, t1, C(L, 16));
    op3(INDEX_op_and, L, t1, t1, m);
    op3(INDEX_op_or, L, tcgv_i64_temp(r), t0, t1);
    tfree(t0);
    tfree(t1);
}

void tcg_gen_wswap_i64(TCGValueI64 r, TCGValueI64 a)
{
    g_rotli(TCG_TYPE_I64, tcgv_i64_temp(r), tcgv_i64_temp(a), 32);
}

// Addition of n-word numbers, word 0 the least significant; the carry out of
// the top word is dropped.
void tcg_gen_addN_i64(unsigned n, TCGValueI64 *r, TCGValueI64 *a, TCGValueI64 *b)
{
    const TCGType L = TCG_TYPE_I64;
    // First, middle and top words are treated differently, so three words are the least;
    // tcg_gen_add2_i64 adds two.
    assert(n >= 3);
    auto R = [&](unsigned i) { return tcgv_i64_temp(r[i]); };
    auto X = [&](unsigned i) { return tcgv_i64_temp(a[i]); };
    auto Y = [&](unsigned i) { return tcgv_i64_temp(b[i]); };
    if (have(INDEX_op_addci, L)) {
        // The carry runs implicitly from addco through the addcio ops to addci, so they are
        // recorded back to back. r[i] may be the same slot as a[i] or b[i], but not as a later
        // input word, which would be overwritten before it is read.
        op3(INDEX_op_addco, L, R(0), X(0), Y(0));
        for (unsigned i = 1; i < n - 1; i++) {
            op3(INDEX_op_addcio, L, R(i), X(i), Y(i));
        }
        op3(INDEX_op_addci, L, R(n - 1), X(n - 1), Y(n - 1));
        return;
    }
    T s = tmp(L), k = tmp(L);
    op3(INDEX_op_add, L, s, X(0), Y(0));
    tcg_gen_op4(INDEX_op_setcond, L, A(k), A(s), A(X(0)), TCG_COND_LTU);
    g_mov(L, R(0), s);
    for (unsigned i = 1; i < n - 1; i++) {
        // The carry is added to one word first and the other word then to that sum. The first step
        // wraps only to 0, where s < k shows it, and adding 0 cannot wrap again, so the or of the
        // two carries is exact.
        op3(INDEX_op_add, L, s, X(i), k);
        tcg_gen_op4(INDEX_op_setcond, L, A(k), A(s), A(k), TCG_COND_LTU);
        op3(INDEX_op_add, L, R(i), Y(i), s);
        tcg_gen_op4(INDEX_op_setcond, L, A(s), A(R(i)), A(s), TCG_COND_LTU);
        op3(INDEX_op_or, L, k, k, s);
    }
    // Nobody needs the carry out of the top word, so no compares follow here.
    op3(INDEX_op_add, L, R(n - 1), X(n - 1), Y(n - 1));
    op3(INDEX_op_add, L, R(n - 1), R(n - 1), k);
    tfree(s);
    tfree(k);
}

// Helper calls with 0 to 7 arguments.
void tcg_gen_call0(void *func, TCGHelperDescriptor *info, TCGValue *ret)
{
    tcg_gen_callN(func, info, ret, nullptr);
}
// The arguments are gathered in a local array that is gone after the return, so tcg_gen_callN must
// not keep the pointer. The same goes for the variants with more arguments.
void tcg_gen_call1(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1)
{
    TCGValue *args[1] = {t1};
    tcg_gen_callN(func, info, ret, args);
}
void tcg_gen_call2(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1,
                   TCGValue *t2)
{
    TCGValue *args[2] = {t1, t2};
    tcg_gen_callN(func, info, ret, args);
}
void tcg_gen_call3(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1,
                   TCGValue *t2, TCGValue *t3)
{
    TCGValue *args[3] = {t1, t2, t3};
    tcg_gen_callN(func, info, ret, args);
}
void tcg_gen_call4(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1,
                   TCGValue *t2, TCGValue *t3, TCGValue *t4)
{
    TCGValue *args[4] = {t1, t2, t3, t4};
    tcg_gen_callN(func, info, ret, args);
}
void tcg_gen_call5(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1,
                   TCGValue *t2, TCGValue *t3, TCGValue *t4, TCGValue *t5)
{
    TCGValue *args[5] = {t1, t2, t3, t4, t5};
    tcg_gen_callN(func, info, ret, args);
}
void tcg_gen_call6(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1,
                   TCGValue *t2, TCGValue *t3, TCGValue *t4, TCGValue *t5, TCGValue *t6)
{
    TCGValue *args[6] = {t1, t2, t3, t4, t5, t6};
    tcg_gen_callN(func, info, ret, args);
}
void tcg_gen_call7(void *func, TCGHelperDescriptor *info, TCGValue *ret, TCGValue *t1,
                   TCGValue *t2, TCGValue *t3, TCGValue *t4, TCGValue *t5, TCGValue *t6,
                   TCGValue *t7)
{
    TCGValue *args[7] = {t1, t2, t3, t4, t5, t6, t7};
    tcg_gen_callN(func, info, ret, args);
}

void tcg_gen_bswap64_i64(TCGValueI64 r, TCGValueI64 a)
{
    g_bswap64(tcgv_i64_temp(r), tcgv_i64_temp(a));
}
void tcg_gen_ld32u_i64(TCGValueI64 r, TCGValuePtr b, intptr_t o)
{
    // Loads 32 bits and clears the upper half of the slot; tcg_gen_ld32s_i64 fills it with the
    // sign instead.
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
    tcg_gen_extu_i32_i64(r, lo);
    // After the shift t has zeros in its low half and r has them in its high half, so the or joins
    // the two without a mask.
    op3(INDEX_op_shl, TCG_TYPE_I64, t, t, C(TCG_TYPE_I64, 32));
    op3(INDEX_op_or, TCG_TYPE_I64, tcgv_i64_temp(r), tcgv_i64_temp(r), t);
    tfree(t);
}
void tcg_gen_extr_i64_i32(TCGValueI32 lo, TCGValueI32 hi, TCGValueI64 a)
{
    tcg_gen_extrl_i64_i32(lo, a);
    tcg_gen_extrh_i64_i32(hi, a);
}
void tcg_gen_extr32_i64(TCGValueI64 lo, TCGValueI64 hi, TCGValueI64 a)
{
    T tl = tcgv_i64_temp(lo), th = tcgv_i64_temp(hi), ta = tcgv_i64_temp(a);
    // When the low half replaces the source, the high half is taken first.
    if (tl == ta) {
        op3(INDEX_op_shr, TCG_TYPE_I64, th, ta, C(TCG_TYPE_I64, 32));
        op_extract(TCG_TYPE_I64, tl, ta, 0, 32);
    } else {
        // In this order hi may be the source, as it is written last.
        op_extract(TCG_TYPE_I64, tl, ta, 0, 32);
        op3(INDEX_op_shr, TCG_TYPE_I64, th, ta, C(TCG_TYPE_I64, 32));
    }
}
void tcg_gen_concat32_i64(TCGValueI64 r, TCGValueI64 lo, TCGValueI64 hi)
{
    // The upper half of lo is replaced by the deposit, so it need not be clear.
    g_deposit(TCG_TYPE_I64, tcgv_i64_temp(r), tcgv_i64_temp(lo), tcgv_i64_temp(hi), 32, 32);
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
    // The low half is written before hi is read, so hi must not be the low half of r.
    tcg_gen_mov_i64(TCGV128_LOW(r), lo);
    tcg_gen_mov_i64(TCGV128_HIGH(r), hi);
}
void tcg_gen_extr_i128_i64(TCGValueI64 lo, TCGValueI64 hi, TCGValueI128 a)
{
    // Likewise lo is written before the high half of a is read and must not be that slot.
    tcg_gen_mov_i64(lo, TCGV128_LOW(a));
    tcg_gen_mov_i64(hi, TCGV128_HIGH(a));
}

TCGValueI128 tcg_zero_i128(void)
{
    // Returns a new temporary set by two recorded moves, not a shared constant, so the caller may
    // write to it.
    TCGValueI128 v = tcg_temp_new_i128();
    tcg_gen_movi_i64(TCGV128_LOW(v), 0);
    tcg_gen_movi_i64(TCGV128_HIGH(v), 0);
    return v;
}
void tcg_gen_ld_i128(TCGValueI128 r, TCGValuePtr base, intptr_t ofs)
{
    // The low half lies at the lower address. These are two separate 64-bit loads and not one
    // 16-byte access.
    tcg_gen_ld_i64(TCGV128_LOW(r), base, ofs);
    tcg_gen_ld_i64(TCGV128_HIGH(r), base, ofs + 8);
}
void tcg_gen_st_i128(TCGValueI128 v, TCGValuePtr base, intptr_t ofs)
{
    tcg_gen_st_i64(TCGV128_LOW(v), base, ofs);
    tcg_gen_st_i64(TCGV128_HIGH(v), base, ofs + 8);
}

void tcg_gen_set_label(TCGBranchLabel *l)
{
    l->present = 1;
    // Taken before the label op is appended, so prev is the op that would run on into the label.
    const TCGOpRecord *prev = tcg_ctx->ops_tail;
    // The flag is raised when exactly one branch recorded so far aims at the label and the
    // preceding op can also fall through into it. After exit_tb, br or goto_ptr the label is
    // reached by branches alone. A branch recorded later does not count here.
    if (l->branches && !l->branches->next && prev && prev->opc != INDEX_op_exit_tb &&
        prev->opc != INDEX_op_br && prev->opc != INDEX_op_goto_ptr) {
        tcg_ctx->join_candidates = true;
    }
    tcg_gen_op1(INDEX_op_set_label, TCG_TYPE_I32, label_arg(l));
}

void tcg_gen_br(TCGBranchLabel *l)
{
    // The use is registered along with the op; without it tcg_gen_set_label would not count this
    // branch.
    TCGOpRecord *op = tcg_gen_op1(INDEX_op_br, TCG_TYPE_I32, label_arg(l));
    add_label_use(l, op);
}

void tcg_gen_exit_tb(const TranslatedBlock *tb, unsigned idx)
{
    // The loop sees the record through the executable view; without a block
    // the exit value is 0 whatever the index.
    uintptr_t val = tb ? (uintptr_t)tb + tcg_splitwx_diff + idx : 0;
    // The index is added to the block's address, so both travel to the exit in a single word.
    tcg_gen_op1(INDEX_op_exit_tb, TCG_TYPE_I32, val);
}

void tcg_gen_goto_tb(unsigned idx)
{
    assert(idx < TB_JMP_SLOTS);
    tcg_gen_op1(INDEX_op_goto_tb, TCG_TYPE_I32, idx);
}

void tcg_gen_goto_tb_exit(unsigned idx, const TranslatedBlock *tb)
{
    // Unlike tcg_gen_exit_tb this has no substitute value for a missing block, so tb must not be
    // null.
    assert(idx < TB_JMP_SLOTS && tb);
    tcg_gen_op2(INDEX_op_goto_tb_exit, TCG_TYPE_I32, idx, (uintptr_t)tb + tcg_splitwx_diff + idx);
}

void tcg_gen_goto_tb_pc(unsigned idx, TCGValueI64 pc, uint64_t val, const TranslatedBlock *tb)
{
    assert(idx < TB_JMP_SLOTS && tb);
    // The op's output is stored by the op itself: no global reached through
    // another (liveness_pass_2 would store it after the exit).
    assert(!tcgv_i64_temp(pc)->indirect_reg);
    // The words are the output slot, the jump slot, the value for pc and the same exit value that
    // tcg_gen_goto_tb_exit computes.
    tcg_gen_op4(INDEX_op_goto_tb_pc, TCG_TYPE_I64, temp_arg(tcgv_i64_temp(pc)), idx, val,
                (uintptr_t)tb + tcg_splitwx_diff + idx);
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
    // The three words are recorded as plain values, not as slots, so they must not be treated as
    // operands.
    tcg_gen_op3(INDEX_op_insn_start, TCG_TYPE_I32, a, b, c);
}

// The extensions are fields at offset 0 of 8, 16 or 32 bits, sizes that g_extract and g_sextract
// record as one op.
void tcg_gen_ext8u_i32(TCGValueI32 r, TCGValueI32 a) { tcg_gen_extract_i32(r, a, 0, 8); }
void tcg_gen_ext8s_i32(TCGValueI32 r, TCGValueI32 a) { tcg_gen_sextract_i32(r, a, 0, 8); }
void tcg_gen_ext16u_i32(TCGValueI32 r, TCGValueI32 a) { tcg_gen_extract_i32(r, a, 0, 16); }
void tcg_gen_ext16s_i32(TCGValueI32 r, TCGValueI32 a) { tcg_gen_sextract_i32(r, a, 0, 16); }
void tcg_gen_ext8u_i64(TCGValueI64 r, TCGValueI64 a) { tcg_gen_extract_i64(r, a, 0, 8); }
void tcg_gen_ext8s_i64(TCGValueI64 r, TCGValueI64 a) { tcg_gen_sextract_i64(r, a, 0, 8); }
void tcg_gen_ext16u_i64(TCGValueI64 r, TCGValueI64 a) { tcg_gen_extract_i64(r, a, 0, 16); }
void tcg_gen_ext16s_i64(TCGValueI64 r, TCGValueI64 a) { tcg_gen_sextract_i64(r, a, 0, 16); }
// The most common extension of all (every 32-bit register write): the op
// g_extract picks for it, without the walk through its cases.
void tcg_gen_ext32u_i64(TCGValueI64 r, TCGValueI64 a)
{
    op_extract(TCG_TYPE_I64, tcgv_i64_temp(r), tcgv_i64_temp(a), 0, 32);
}
void tcg_gen_ext32s_i64(TCGValueI64 r, TCGValueI64 a) { tcg_gen_sextract_i64(r, a, 0, 32); }
