// Vector IR emitters, and the x86-64 host's expansions of the vector ops it
// does not implement as one instruction.
#include "tcg/tcg-op-vec.h"

#include <assert.h>

#include <initializer_list>

#include "tcg/tcg-op.h"
#include "util/cpuinfo.h"

// Builds vector op records and lowers those the host cannot encode as one instruction. An emitter
// asks tcg_can_emit_vec_op about the op, type and element size: a positive answer appends the op
// through vec_gen, a negative one goes to tcg_expand_vec_op, and zero leaves the emitter to
// compose the result from other ops. Expansions call back into the emitters, so they must use ops
// or element sizes that do not lead back to themselves. Scratch slots are released before the
// emitter returns, and they keep intermediate values apart because an output slot may also be an
// input.
int tcg_can_emit_vec_op(TCGOpcode op, TCGType type, unsigned vece);

typedef TCGValue *T;

static inline uint64_t A(T t) { return temp_arg(t); }
static inline T V(TCGValueVec v) { return tcgv_vec_temp(v); }
// The emitters take no type argument: the width of an op comes from its output slot, read here.
static inline TCGType vtype(TCGValueVec v) { return (TCGType)V(v)->base_type; }
// Whether the back end emits the negated logic forms (not, orc, nand, nor,
// eqv) and bit-select directly; what the host processor could do does not
// matter when the back end cannot encode it.
static inline bool host_vl()
{
    // One probe, not_vec at 128 bits, stands for the whole group and for the other vector widths
    // too, so a back end has to support these forms together or not at all.
    return tcg_op_supported(INDEX_op_not_vec, TCG_TYPE_V128, 0);
}

// Appends one record with the type in param1, the element size in param2 and the arguments in the
// order given. The words are untyped: a slot, an immediate and a condition look alike, so a caller
// must follow the op's own argument order.
static TCGOpRecord *vec_gen(TCGOpcode opc, TCGType type, unsigned vece,
                            std::initializer_list<uint64_t> args)
{
    TCGOpRecord *op = tcg_emit_op(opc, (unsigned)args.size());
    op->param1 = type;
    op->param2 = vece;
    int i = 0;
    for (uint64_t a : args) {
        op->args[i++] = a;
    }
    return op;
}

void vec_gen_2(TCGOpcode opc, TCGType type, unsigned vece, uint64_t r, uint64_t a)
{
    vec_gen(opc, type, vece, {r, a});
}
void vec_gen_3(TCGOpcode opc, TCGType type, unsigned vece, uint64_t r, uint64_t a, uint64_t b)
{
    vec_gen(opc, type, vece, {r, a, b});
}
void vec_gen_4(TCGOpcode opc, TCGType type, unsigned vece, uint64_t r, uint64_t a, uint64_t b,
               uint64_t c)
{
    vec_gen(opc, type, vece, {r, a, b, c});
}
void vec_gen_6(TCGOpcode opc, TCGType type, unsigned vece, uint64_t r, uint64_t a, uint64_t b,
               uint64_t c, uint64_t d, uint64_t e)
{
    vec_gen(opc, type, vece, {r, a, b, c, d, e});
}

static void op3v(TCGOpcode opc, unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b)
{
    vec_gen_3(opc, vtype(r), vece, A(V(r)), A(V(a)), A(V(b)));
}

// Answers for the emitters below as well as for the host: an op with a zero answer still passes if
// the fallback its emitter takes can be produced. The cases here and those fallbacks must be
// changed together, or a caller is told yes for an op that cannot be built.
bool tcg_can_emit_vecop_list(const TCGOpcode *list, TCGType type, unsigned vece)
{
    // A null list means no requirements, as does a list whose first entry is zero.
    if (!list) {
        return true;
    }
    for (; *list; list++) {
        TCGOpcode opc = *list;
        if (tcg_can_emit_vec_op(opc, type, vece)) {
            continue;
        }
        switch (opc) {
        case INDEX_op_neg_vec:
            if (tcg_can_emit_vec_op(INDEX_op_sub_vec, type, vece)) {
                continue;
            }
            break;
        case INDEX_op_abs_vec:
            // tcg_gen_abs_vec emits smax and sari directly and so needs a positive answer for
            // them; sub and cmp go through emitters that can also expand, so a nonzero answer is
            // enough.
            if (tcg_can_emit_vec_op(INDEX_op_sub_vec, type, vece) &&
                (tcg_can_emit_vec_op(INDEX_op_smax_vec, type, vece) > 0 ||
                 tcg_can_emit_vec_op(INDEX_op_sari_vec, type, vece) > 0 ||
                 tcg_can_emit_vec_op(INDEX_op_cmp_vec, type, vece))) {
                continue;
            }
            break;
        case INDEX_op_usadd_vec:
            if (tcg_can_emit_vec_op(INDEX_op_umin_vec, type, vece) ||
                tcg_can_emit_vec_op(INDEX_op_cmp_vec, type, vece)) {
                continue;
            }
            break;
        case INDEX_op_ussub_vec:
            if (tcg_can_emit_vec_op(INDEX_op_umax_vec, type, vece) ||
                tcg_can_emit_vec_op(INDEX_op_cmp_vec, type, vece)) {
                continue;
            }
            break;
        case INDEX_op_smin_vec: case INDEX_op_umin_vec: case INDEX_op_smax_vec:
        case INDEX_op_umax_vec: case INDEX_op_cmpsel_vec:
            // Min, max and compare-and-select come down to tcg_gen_cmp_vec followed by
            // tcg_gen_bitsel_vec, and the latter gets by with plain logic ops.
            if (tcg_can_emit_vec_op(INDEX_op_cmp_vec, type, vece)) {
                continue;
            }
            break;
        default:
            break;
        }
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Host expansions

static TCGValueVec tmp_like(TCGValueVec v) { return tcg_temp_new_vec_matching(v); }

// The host's double shifts and bit-matrix multiply, where it has them.
static bool host_vbmi2()
{
    // VL is needed besides VBMI2 because the expansions work on 128-bit and 256-bit registers, not
    // on 512-bit ones.
    return (cpuinfo & CPUINFO_AVX512VBMI2) && (cpuinfo & CPUINFO_AVX512VL);
}

static bool host_gfni()
{
    return cpuinfo & CPUINFO_GFNI;
}

// The VGF2P8AFFINEQB matrix that moves source bit src(i) of every byte to
// result bit i (nothing where src(i) is negative): byte 7 - i of the
// matrix holds the source bit of result bit i.
template <typename F>
static uint64_t gf2_matrix(F src)
{
    // For a right shift by 3, src(0) is 3, so byte 7 becomes 0x08; src(4) is 7, so byte 3 becomes
    // 0x80; from i = 5 on the source lies outside the byte, the matrix byte stays 0 and so does
    // the result bit.
    uint64_t m = 0;
    for (int i = 0; i < 8; i++) {
        const int j = src(i);
        if (j >= 0 && j < 8) m |= (uint64_t)(1u << j) << (8 * (7 - i));
    }
    return m;
}

// Repeats the matrix in each 64-bit element, so that every byte of v1 gets the same bit movement.
// The trailing 0 is the constant the instruction xors into its result bytes.
static void gen_gf2_affine(TCGType type, TCGValueVec v0, TCGValueVec v1, uint64_t matrix)
{
    vec_gen_4(INDEX_op_x86_vgf2p8affineqb_vec, type, 0, A(V(v0)), A(V(v1)),
              A(V(tcg_constant_vec(type, 3, (int64_t)matrix))), 0);
}

static void expand_vec_shi(TCGType type, unsigned vece, bool right, TCGValueVec v0,
                           TCGValueVec v1, unsigned imm)
{
    // x86 has no shift with byte elements; the wider sizes must not arrive here, since the masks
    // below are made for bytes.
    assert(vece == 0);
    if (host_gfni()) {
        const int n = (int)imm;
        gen_gf2_affine(type, v0, v1, right ? gf2_matrix([n](int i) { return i + n; })
                                           : gf2_matrix([n](int i) { return i - n; }));
        return;
    }
    // Shift as 16-bit elements, then drop the bits that crossed a byte.
    vec_gen_3(right ? INDEX_op_shri_vec : INDEX_op_shli_vec, type, 1, A(V(v0)), A(V(v1)), imm);
    // For a count of 3 the mask is 0x1f to the right and 0xf8 to the left. It clears the bits that
    // came in from the other byte of the 16-bit pair.
    uint64_t mask = right ? 0xffu >> imm : (0xffu << imm) & 0xff;
    TCGValueVec m = tcg_constant_vec(type, 0, (int64_t)mask);
    op3v(INDEX_op_and_vec, 0, v0, v0, m);
}

static void expand_vec_sari(TCGType type, unsigned vece, TCGValueVec v0, TCGValueVec v1,
                            unsigned imm)
{
    unsigned width = 8u << vece;
    // From width - 1 on, nothing but copies of the sign bit remains, which is what a compare with
    // zero yields: all ones for negative elements, zero for the others.
    if (imm >= width - 1) {
        tcg_gen_cmp_vec(TCG_COND_LT, vece, v0, v1, tcg_constant_vec(type, vece, 0));
        return;
    }
    if (vece == 0 && host_gfni()) {
        const int n = (int)imm;
        // Sources past the sign bit are clamped to bit 7, so for n = 3 the result bits 4 to 7 copy
        // it.
        gen_gf2_affine(type, v0, v1, gf2_matrix([n](int i) { return i + n < 7 ? i + n : 7; }));
        return;
    }
    if (vece == 0) {
        TCGValueVec t1 = tmp_like(v0), t2 = tmp_like(v0);
        // Unpacking v1 with itself puts each byte into both halves of a 16-bit element, where a
        // shift by imm + 8 extends the sign: 0x90 becomes 0x9090, and for imm = 2 the shift by 10
        // gives 0xffe4, that is -112 / 4 = -28.
        vec_gen_3(INDEX_op_x86_punpckl_vec, type, 0, A(V(t1)), A(V(v1)), A(V(v1)));
        vec_gen_3(INDEX_op_x86_punpckh_vec, type, 0, A(V(t2)), A(V(v1)), A(V(v1)));
        vec_gen_3(INDEX_op_sari_vec, type, 1, A(V(t1)), A(V(t1)), imm + 8);
        vec_gen_3(INDEX_op_sari_vec, type, 1, A(V(t2)), A(V(t2)), imm + 8);
        // The shifted values fit in a signed byte, so the saturating pack changes none of them.
        // Unpack and pack both work within 128-bit lanes, which keeps the bytes of a 256-bit
        // vector in order.
        vec_gen_3(INDEX_op_x86_packss_vec, type, 0, A(V(v0)), A(V(t1)), A(V(t2)));
        tcg_temp_free_vec(t1);
        tcg_temp_free_vec(t2);
        return;
    }
    assert(vece == 3 && "expand_vec_sari");
    TCGValueVec t = tmp_like(v0);
    if (imm > 32) {
        // The sign mask is taken first, as v0 may be the same slot as v1. For a count of 40 the
        // mask is shifted left by 24, which leaves its top 40 bits set, and these join the 24
        // value bits of the logical shift.
        tcg_gen_cmp_vec(TCG_COND_LT, 3, t, v1, tcg_constant_vec(type, 3, 0));
        vec_gen_3(INDEX_op_shri_vec, type, 3, A(V(v0)), A(V(v1)), imm);
        vec_gen_3(INDEX_op_shli_vec, type, 3, A(V(t)), A(V(t)), 64 - imm);
        op3v(INDEX_op_or_vec, 3, v0, v0, t);
    } else {
        // Up to a count of 32, the upper half of each element comes from a 32-bit arithmetic shift
        // and the lower half from the 64-bit logical one; the blend mask 0xaa picks the odd 32-bit
        // elements from t. A count of 32 is capped at 31, which makes the upper half pure sign.
        vec_gen_3(INDEX_op_sari_vec, type, 2, A(V(t)), A(V(v1)), imm < 31 ? imm : 31);
        vec_gen_3(INDEX_op_shri_vec, type, 3, A(V(v0)), A(V(v1)), imm);
        vec_gen_4(INDEX_op_x86_blend_vec, type, 2, A(V(v0)), A(V(v0)), A(V(t)), 0xaa);
    }
    tcg_temp_free_vec(t);
}

static void expand_vec_rotli(TCGType type, unsigned vece, TCGValueVec v0, TCGValueVec v1,
                             unsigned imm)
{
    // Shifting the pair v1:v1 left and keeping its upper part is a rotate. The double shift has no
    // byte form, hence the size check.
    if (vece >= 1 && host_vbmi2()) {
        vec_gen_4(INDEX_op_x86_vpshldi_vec, type, vece, A(V(v0)), A(V(v1)), A(V(v1)), imm);
        return;
    }
    if (vece == 0 && host_gfni()) {
        const int n = (int)imm;
        // The index wraps modulo 8: for n = 3 result bit 0 comes from source bit 5.
        gen_gf2_affine(type, v0, v1, gf2_matrix([n](int i) { return (i - n) & 7; }));
        return;
    }
    TCGValueVec t = tmp_like(v0);
    // do_shifti has already turned a count of 0 into a move, so both counts lie between 1 and
    // width - 1: rotating 16-bit elements by 5 shifts left by 5 and right by 11. The left part
    // goes to t because v0 may be v1.
    tcg_gen_shli_vec(vece, t, v1, imm);
    tcg_gen_shri_vec(vece, v0, v1, (8u << vece) - imm);
    op3v(INDEX_op_or_vec, vece, v0, v0, t);
    tcg_temp_free_vec(t);
}

static void expand_vec_rotv(TCGType type, unsigned vece, TCGValueVec v0, TCGValueVec v1,
                            TCGValueVec sh, bool right);

static void expand_vec_rotls(TCGType type, unsigned vece, TCGValueVec v0, TCGValueVec v1,
                             TCGValueI32 lsh)
{
    // With per-element rotates, the count in every element.
    if ((vece == 1 && host_vbmi2()) ||
        (vece >= 2 && tcg_can_emit_vec_op(INDEX_op_rotlv_vec, type, vece) > 0)) {
        TCGValueVec t = tmp_like(v0);
        tcg_gen_dup_i32_vec(vece, t, lsh);
        if (vece == 1) {
            // With 16-bit elements this branch is entered only if host_vbmi2 holds, so
            // expand_vec_rotv takes its double-shift path.
            expand_vec_rotv(type, vece, v0, v1, t, false);
        } else {
            op3v(INDEX_op_rotlv_vec, vece, v0, v1, t);
        }
        tcg_temp_free_vec(t);
        return;
    }
    TCGValueI32 rsh = tcg_temp_ebb_new_i32();
    TCGValueVec t = tmp_like(v0);
    // For 16-bit elements a left count of 3 gives -3 & 15 = 13 to the right. A left count of 0
    // gives 0 rather than 16, and v1 | v1 is still v1.
    tcg_gen_neg_i32(rsh, lsh);
    tcg_gen_andi_i32(rsh, rsh, (8 << vece) - 1);
    tcg_gen_shls_vec(vece, t, v1, lsh);
    tcg_gen_shrs_vec(vece, v0, v1, rsh);
    op3v(INDEX_op_or_vec, vece, v0, v0, t);
    tcg_temp_free_i32(rsh);
    tcg_temp_free_vec(t);
}

static void expand_vec_rotv(TCGType type, unsigned vece, TCGValueVec v0, TCGValueVec v1,
                            TCGValueVec sh, bool right)
{
    if (host_vbmi2()) {
        // A double shift of the value with itself is a rotate.
        vec_gen_4(right ? INDEX_op_x86_vpshrdv_vec : INDEX_op_x86_vpshldv_vec, type, vece,
                  A(V(v0)), A(V(v1)), A(V(v1)), A(V(sh)));
        return;
    }
    TCGValueVec t = tmp_like(v0);
    // The complementary count is width - sh in each element. A sh of 0 makes it the full width, so
    // the sequence relies on the host's variable shift giving 0 there, which leaves v1 unchanged
    // after the or.
    op3v(INDEX_op_sub_vec, vece, t, tcg_constant_vec(type, vece, 8 << vece), sh);
    if (right) {
        // t holds first the count and then the shifted value. v0 is written after that, so it may
        // share a slot with v1 or sh.
        tcg_gen_shlv_vec(vece, t, v1, t);
        tcg_gen_shrv_vec(vece, v0, v1, sh);
    } else {
        tcg_gen_shrv_vec(vece, t, v1, t);
        tcg_gen_shlv_vec(vece, v0, v1, sh);
    }
    op3v(INDEX_op_or_vec, vece, v0, v0, t);
    tcg_temp_free_vec(t);
}

// Low byte of each product, computed in 16-bit elements. v1 is widened with zero above it and v2
// with zero below it, so the wanted byte ends up on top: 0x12 * 0x3400 keeps 0xa800, where 0xa8 is
// the low byte of 0x12 * 0x34 = 0x3a8.
static void expand_vec_mul(TCGType type, unsigned vece, TCGValueVec v0, TCGValueVec v1,
                           TCGValueVec v2)
{
    assert(vece == 0);
    TCGValueVec zero = tcg_constant_vec(TCG_TYPE_V128, 0, 0);
    switch (type) {
    case TCG_TYPE_V64: {
        // Eight bytes widen to exactly one 128-bit register, so one low unpack per operand is
        // enough.
        TCGValueVec t1 = tcg_temp_new_vec(TCG_TYPE_V128);
        TCGValueVec t2 = tcg_temp_new_vec(TCG_TYPE_V128);
        vec_gen_3(INDEX_op_x86_punpckl_vec, TCG_TYPE_V128, 0, A(V(t1)), A(V(v1)), A(V(zero)));
        // The unpack takes the low byte of each pair from its first source, so the operand order
        // is what puts v2 in the high byte.
        vec_gen_3(INDEX_op_x86_punpckl_vec, TCG_TYPE_V128, 0, A(V(t2)), A(V(zero)), A(V(v2)));
        vec_gen_3(INDEX_op_mul_vec, TCG_TYPE_V128, 1, A(V(t1)), A(V(t1)), A(V(t2)));
        vec_gen_3(INDEX_op_shri_vec, TCG_TYPE_V128, 1, A(V(t1)), A(V(t1)), 8);
        vec_gen_3(INDEX_op_x86_packus_vec, TCG_TYPE_V128, 0, A(V(v0)), A(V(t1)), A(V(t1)));
        tcg_temp_free_vec(t1);
        tcg_temp_free_vec(t2);
        break;
    }
    case TCG_TYPE_V128:
    case TCG_TYPE_V256: {
        TCGValueVec z = tcg_constant_vec(type, 0, 0);
        TCGValueVec t1 = tmp_like(v0), t2 = tmp_like(v0), t3 = tmp_like(v0), t4 = tmp_like(v0);
        vec_gen_3(INDEX_op_x86_punpckl_vec, type, 0, A(V(t1)), A(V(v1)), A(V(z)));
        vec_gen_3(INDEX_op_x86_punpckh_vec, type, 0, A(V(t2)), A(V(v1)), A(V(z)));
        vec_gen_3(INDEX_op_x86_punpckl_vec, type, 0, A(V(t3)), A(V(z)), A(V(v2)));
        vec_gen_3(INDEX_op_x86_punpckh_vec, type, 0, A(V(t4)), A(V(z)), A(V(v2)));
        vec_gen_3(INDEX_op_mul_vec, type, 1, A(V(t1)), A(V(t1)), A(V(t3)));
        vec_gen_3(INDEX_op_mul_vec, type, 1, A(V(t2)), A(V(t2)), A(V(t4)));
        // After the shift by 8 an element is at most 255, so the unsigned saturating pack merely
        // narrows it.
        vec_gen_3(INDEX_op_shri_vec, type, 1, A(V(t1)), A(V(t1)), 8);
        vec_gen_3(INDEX_op_shri_vec, type, 1, A(V(t2)), A(V(t2)), 8);
        vec_gen_3(INDEX_op_x86_packus_vec, type, 0, A(V(v0)), A(V(t1)), A(V(t2)));
        tcg_temp_free_vec(t1);
        tcg_temp_free_vec(t2);
        tcg_temp_free_vec(t3);
        tcg_temp_free_vec(t4);
        break;
    }
    default:
        assert(!"expand_vec_mul");
    }
}

// 64-bit unsigned ordered compares go through a bias of 2^63, unless the
// host compares them itself.
static TCGCondition expand_cmp_operands(TCGType type, unsigned vece, TCGCondition cond,
                                        TCGValueVec *a, TCGValueVec *b, TCGValueVec *t1,
                                        TCGValueVec *t2)
{
    // When the bias applies, a and b are redirected to new scratch slots that the caller must free
    // after emitting the compare. Otherwise t1 and t2 are left alone, so the caller has to set
    // them to null beforehand.
    if (vece == 3 && tcg_cond_is_unsigned(cond) && !tcg_target_vec_cmp_unsigned64()) {
        TCGValueVec bias = tcg_constant_vec(type, 3, INT64_MIN);
        *t1 = tmp_like(*a);
        *t2 = tmp_like(*a);
        // Subtracting 2^63 flips the top bit and so maps unsigned order onto signed order: 1
        // becomes the second lowest signed value and 2^63 becomes 0, so 1 < 2^63 holds in the
        // signed compare too.
        op3v(INDEX_op_sub_vec, 3, *t1, *a, bias);
        op3v(INDEX_op_sub_vec, 3, *t2, *b, bias);
        *a = *t1;
        *b = *t2;
        switch (cond) {
        case TCG_COND_LTU: return TCG_COND_LT;
        case TCG_COND_GEU: return TCG_COND_GE;
        case TCG_COND_GTU: return TCG_COND_GT;
        default: return TCG_COND_LE;
        }
    }
    return cond;
}

// a0 and the word after it are the output and the first input; what follows depends on the op.
// Slots are read as uint64_t, but immediates and conditions as unsigned, so a caller has to pass
// exactly these types.
void tcg_expand_vec_op(TCGOpcode opc, TCGType type, unsigned vece, uint64_t a0, ...)
{
    va_list va;
    va_start(va, a0);
    TCGValueVec v0 = temp_tcgv_vec(arg_temp(a0));
    uint64_t a1 = va_arg(va, uint64_t);
    TCGValueVec v1 = temp_tcgv_vec(arg_temp(a1));
    switch (opc) {
    case INDEX_op_shli_vec:
    case INDEX_op_shri_vec:
        expand_vec_shi(type, vece, opc == INDEX_op_shri_vec, v0, v1, va_arg(va, unsigned));
        break;
    case INDEX_op_sari_vec:
        expand_vec_sari(type, vece, v0, v1, va_arg(va, unsigned));
        break;
    case INDEX_op_rotli_vec:
        expand_vec_rotli(type, vece, v0, v1, va_arg(va, unsigned));
        break;
    case INDEX_op_rotls_vec:
        expand_vec_rotls(type, vece, v0, v1, temp_tcgv_i32(arg_temp(va_arg(va, uint64_t))));
        break;
    case INDEX_op_rotlv_vec:
    case INDEX_op_rotrv_vec:
        expand_vec_rotv(type, vece, v0, v1, temp_tcgv_vec(arg_temp(va_arg(va, uint64_t))),
                        opc == INDEX_op_rotrv_vec);
        break;
    case INDEX_op_mul_vec:
        expand_vec_mul(type, vece, v0, v1, temp_tcgv_vec(arg_temp(va_arg(va, uint64_t))));
        break;
    case INDEX_op_cmp_vec: {
        TCGValueVec v2 = temp_tcgv_vec(arg_temp(va_arg(va, uint64_t)));
        TCGCondition cond = (TCGCondition)va_arg(va, unsigned);
        TCGValueVec t1 = nullptr, t2 = nullptr;
        cond = expand_cmp_operands(type, vece, cond, &v1, &v2, &t1, &t2);
        vec_gen_4(INDEX_op_cmp_vec, type, vece, a0, A(V(v1)), A(V(v2)), cond);
        if (t1) {
            tcg_temp_free_vec(t1);
            tcg_temp_free_vec(t2);
        }
        break;
    }
    case INDEX_op_cmpsel_vec: {
        TCGValueVec v2 = temp_tcgv_vec(arg_temp(va_arg(va, uint64_t)));
        // The two values to choose between pass through as they came, since the bias concerns just
        // the compared operands.
        uint64_t a3 = va_arg(va, uint64_t), a4 = va_arg(va, uint64_t);
        TCGCondition cond = (TCGCondition)va_arg(va, unsigned);
        TCGValueVec t1 = nullptr, t2 = nullptr;
        cond = expand_cmp_operands(type, vece, cond, &v1, &v2, &t1, &t2);
        vec_gen_6(INDEX_op_cmpsel_vec, type, vece, a0, A(V(v1)), A(V(v2)), a3, a4, cond);
        if (t1) {
            tcg_temp_free_vec(t1);
            tcg_temp_free_vec(t2);
        }
        break;
    }
    default:
        // An op without a case above ends here, so a back end must not answer -1 for it.
        assert(!"tcg_expand_vec_op");
    }
    va_end(va);
}

// ---------------------------------------------------------------------------
// Emitters

void tcg_gen_mov_vec(TCGValueVec r, TCGValueVec a)
{
    if (r != a) {
        vec_gen_2(INDEX_op_mov_vec, vtype(r), 0, A(V(r)), A(V(a)));
    }
}

void tcg_gen_dupi_vec(unsigned vece, TCGValueVec r, uint64_t a)
{
    TCGValueVec c = tcg_constant_vec(vtype(r), vece, (int64_t)a);
    tcg_gen_mov_vec(r, c);
}

void tcg_gen_dup_i64_vec(unsigned vece, TCGValueVec r, TCGValueI64 a)
{
    vec_gen_2(INDEX_op_dup_vec, vtype(r), vece, A(V(r)), A(tcgv_i64_temp(a)));
}

void tcg_gen_dup_i32_vec(unsigned vece, TCGValueVec r, TCGValueI32 a)
{
    vec_gen_2(INDEX_op_dup_vec, vtype(r), vece, A(V(r)), A(tcgv_i32_temp(a)));
}

void tcg_gen_dup_mem_vec(unsigned vece, TCGValueVec r, TCGValuePtr b, intptr_t ofs)
{
    vec_gen_3(INDEX_op_dupm_vec, vtype(r), vece, A(V(r)), A(tcgv_ptr_temp(b)), (uint64_t)ofs);
}

void tcg_gen_ld_vec(TCGValueVec r, TCGValuePtr b, intptr_t ofs)
{
    vec_gen_3(INDEX_op_ld_vec, vtype(r), 0, A(V(r)), A(tcgv_ptr_temp(b)), (uint64_t)ofs);
}

void tcg_gen_st_vec(TCGValueVec r, TCGValuePtr b, intptr_t ofs)
{
    vec_gen_3(INDEX_op_st_vec, vtype(r), 0, A(V(r)), A(tcgv_ptr_temp(b)), (uint64_t)ofs);
}

void tcg_gen_stl_vec(TCGValueVec r, TCGValuePtr b, intptr_t ofs, TCGType low_type)
{
    // The op carries low_type instead of the width of r, so just the low part is stored; the
    // assertion keeps that part between 64 bits and the full vector.
    assert(low_type >= TCG_TYPE_V64 && low_type <= vtype(r));
    vec_gen_3(INDEX_op_st_vec, low_type, 0, A(V(r)), A(tcgv_ptr_temp(b)), (uint64_t)ofs);
}

// Bitwise ops do not depend on the element size, so vece is ignored and recorded as 0.
void tcg_gen_and_vec(unsigned, TCGValueVec r, TCGValueVec a, TCGValueVec b) { op3v(INDEX_op_and_vec, 0, r, a, b); }
void tcg_gen_or_vec(unsigned, TCGValueVec r, TCGValueVec a, TCGValueVec b) { op3v(INDEX_op_or_vec, 0, r, a, b); }
void tcg_gen_xor_vec(unsigned, TCGValueVec r, TCGValueVec a, TCGValueVec b) { op3v(INDEX_op_xor_vec, 0, r, a, b); }
void tcg_gen_andc_vec(unsigned, TCGValueVec r, TCGValueVec a, TCGValueVec b) { op3v(INDEX_op_andc_vec, 0, r, a, b); }

void tcg_gen_not_vec(unsigned vece, TCGValueVec r, TCGValueVec a)
{
    if (host_vl()) {
        vec_gen_2(INDEX_op_not_vec, vtype(r), 0, A(V(r)), A(V(a)));
    } else {
        op3v(INDEX_op_xor_vec, 0, r, a, tcg_constant_vec(vtype(r), 0, -1));
    }
}

void tcg_gen_orc_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b)
{
    if (host_vl()) {
        op3v(INDEX_op_orc_vec, 0, r, a, b);
    } else {
        // The complement goes to a scratch slot because r may be the same slot as a.
        TCGValueVec t = tmp_like(r);
        tcg_gen_not_vec(0, t, b);
        op3v(INDEX_op_or_vec, 0, r, a, t);
        tcg_temp_free_vec(t);
    }
}

// Without the native form, the complement is done in place on r. The base op has finished with a
// and b by then, so r may share a slot with either.
static void gen_logic_not(TCGOpcode native, TCGOpcode base, TCGValueVec r, TCGValueVec a,
                          TCGValueVec b)
{
    if (host_vl()) {
        op3v(native, 0, r, a, b);
    } else {
        op3v(base, 0, r, a, b);
        tcg_gen_not_vec(0, r, r);
    }
}

void tcg_gen_nand_vec(unsigned, TCGValueVec r, TCGValueVec a, TCGValueVec b) { gen_logic_not(INDEX_op_nand_vec, INDEX_op_and_vec, r, a, b); }
void tcg_gen_nor_vec(unsigned, TCGValueVec r, TCGValueVec a, TCGValueVec b) { gen_logic_not(INDEX_op_nor_vec, INDEX_op_or_vec, r, a, b); }
void tcg_gen_eqv_vec(unsigned, TCGValueVec r, TCGValueVec a, TCGValueVec b) { gen_logic_not(INDEX_op_eqv_vec, INDEX_op_xor_vec, r, a, b); }

// Emits, expands or gives up, according to the host's answer. False means that nothing was
// recorded and the caller has to build the result itself.
static bool do_op3(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b, TCGOpcode opc)
{
    int can = tcg_can_emit_vec_op(opc, vtype(r), vece);
    if (can > 0) {
        op3v(opc, vece, r, a, b);
    } else if (can < 0) {
        tcg_expand_vec_op(opc, vtype(r), vece, A(V(r)), A(V(a)), A(V(b)));
    } else {
        return false;
    }
    return true;
}

void tcg_gen_neg_vec(unsigned vece, TCGValueVec r, TCGValueVec a)
{
    do_op3(vece, r, tcg_constant_vec_matching(r, vece, 0), a, INDEX_op_sub_vec);
}

// These emitters have no fallback: the result of do_op3 is dropped, so a caller must know
// beforehand that the op can be produced, for example from tcg_can_emit_vecop_list.
#define OP3(name, opc)                                                            \
    void tcg_gen_##name##_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b) \
    {                                                                             \
        do_op3(vece, r, a, b, opc);                                               \
    }
OP3(add, INDEX_op_add_vec)
OP3(sub, INDEX_op_sub_vec)
OP3(mul, INDEX_op_mul_vec)
OP3(ssadd, INDEX_op_ssadd_vec)
OP3(sssub, INDEX_op_sssub_vec)
OP3(shlv, INDEX_op_shlv_vec)
OP3(shrv, INDEX_op_shrv_vec)
OP3(sarv, INDEX_op_sarv_vec)
OP3(rotlv, INDEX_op_rotlv_vec)
OP3(rotrv, INDEX_op_rotrv_vec)
#undef OP3

static void do_shifti(TCGOpcode opc, unsigned vece, TCGValueVec r, TCGValueVec a, int64_t i)
{
    // The full width is not a valid count, and 0 becomes a move, so the expansions can rely on a
    // count from 1 to width - 1.
    assert(i >= 0 && i < (8 << vece));
    if (i == 0) {
        tcg_gen_mov_vec(r, a);
        return;
    }
    int can = tcg_can_emit_vec_op(opc, vtype(r), vece);
    if (can > 0) {
        vec_gen_3(opc, vtype(r), vece, A(V(r)), A(V(a)), (uint64_t)i);
    } else {
        tcg_expand_vec_op(opc, vtype(r), vece, A(V(r)), A(V(a)), (unsigned)i);
    }
}

void tcg_gen_shli_vec(unsigned vece, TCGValueVec r, TCGValueVec a, int64_t i) { do_shifti(INDEX_op_shli_vec, vece, r, a, i); }
void tcg_gen_shri_vec(unsigned vece, TCGValueVec r, TCGValueVec a, int64_t i) { do_shifti(INDEX_op_shri_vec, vece, r, a, i); }
void tcg_gen_sari_vec(unsigned vece, TCGValueVec r, TCGValueVec a, int64_t i) { do_shifti(INDEX_op_sari_vec, vece, r, a, i); }
void tcg_gen_rotli_vec(unsigned vece, TCGValueVec r, TCGValueVec a, int64_t i) { do_shifti(INDEX_op_rotli_vec, vece, r, a, i); }
void tcg_gen_rotri_vec(unsigned vece, TCGValueVec r, TCGValueVec a, int64_t i)
{
    // Right by i is left by width - i, taken modulo the width: for 16-bit elements 3 becomes 13
    // and 0 stays 0.
    do_shifti(INDEX_op_rotli_vec, vece, r, a, -i & ((8 << vece) - 1));
}

static void do_shifts(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueI32 s, TCGOpcode opc)
{
    int can = tcg_can_emit_vec_op(opc, vtype(r), vece);
    if (can > 0) {
        vec_gen_3(opc, vtype(r), vece, A(V(r)), A(V(a)), A(tcgv_i32_temp(s)));
    } else if (can < 0) {
        tcg_expand_vec_op(opc, vtype(r), vece, A(V(r)), A(V(a)), A(tcgv_i32_temp(s)));
    } else {
        // A run-time count has no generic fallback here, so support must be established before the
        // call.
        assert(!"do_shifts");
    }
}

void tcg_gen_shls_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueI32 s) { do_shifts(vece, r, a, s, INDEX_op_shls_vec); }
void tcg_gen_shrs_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueI32 s) { do_shifts(vece, r, a, s, INDEX_op_shrs_vec); }
void tcg_gen_sars_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueI32 s) { do_shifts(vece, r, a, s, INDEX_op_sars_vec); }
void tcg_gen_rotls_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueI32 s) { do_shifts(vece, r, a, s, INDEX_op_rotls_vec); }

void tcg_gen_cmp_vec(TCGCondition cond, unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b)
{
    TCGType type = vtype(r);
    int can = tcg_can_emit_vec_op(INDEX_op_cmp_vec, type, vece);
    TCGValueVec t = nullptr;
    // Test conditions become a compare of the masked value with zero: the
    // back end's compares know only the ordered conditions.
    if (tcg_cond_is_test(cond)) {
        t = tmp_like(r);
        op3v(INDEX_op_and_vec, 0, t, a, b);
        a = t;
        b = tcg_constant_vec(type, vece, 0);
        // The earlier answer in can still holds after the rewrite, as it was asked for the type
        // and element size and not for the condition.
        cond = cond == TCG_COND_TSTEQ ? TCG_COND_EQ : TCG_COND_NE;
    }
    if (can > 0) {
        vec_gen_4(INDEX_op_cmp_vec, type, vece, A(V(r)), A(V(a)), A(V(b)), cond);
    } else {
        tcg_expand_vec_op(INDEX_op_cmp_vec, type, vece, A(V(r)), A(V(a)), A(V(b)), (unsigned)cond);
    }
    if (t) {
        tcg_temp_free_vec(t);
    }
}

void tcg_gen_bitsel_vec(unsigned vece, TCGValueVec r, TCGValueVec sel, TCGValueVec a, TCGValueVec b)
{
    if (host_vl()) {
        vec_gen_4(INDEX_op_bitsel_vec, vtype(r), 0, A(V(r)), A(V(sel)), A(V(a)), A(V(b)));
        return;
    }
    TCGValueVec t = tmp_like(r);
    // The part from a is set aside first, because the next op writes r, which may be the same slot
    // as a. That op also reads sel for the last time, so r may be sel as well.
    op3v(INDEX_op_and_vec, 0, t, a, sel);
    op3v(INDEX_op_andc_vec, 0, r, b, sel);
    op3v(INDEX_op_or_vec, 0, r, r, t);
    tcg_temp_free_vec(t);
}

void tcg_gen_cmpsel_vec(TCGCondition cond, unsigned vece, TCGValueVec r, TCGValueVec a,
                        TCGValueVec b, TCGValueVec c, TCGValueVec d)
{
    TCGType type = vtype(r);
    int can = tcg_can_emit_vec_op(INDEX_op_cmpsel_vec, type, vece);
    if (can > 0) {
        vec_gen_6(INDEX_op_cmpsel_vec, type, vece, A(V(r)), A(V(a)), A(V(b)), A(V(c)), A(V(d)),
                  cond);
    } else if (can < 0) {
        tcg_expand_vec_op(INDEX_op_cmpsel_vec, type, vece, A(V(r)), A(V(a)), A(V(b)), A(V(c)),
                          A(V(d)), (unsigned)cond);
    } else {
        // The compare leaves all ones or zero in each element, which makes t a valid bit mask for
        // the selection.
        TCGValueVec t = tmp_like(r);
        tcg_gen_cmp_vec(cond, vece, t, a, b);
        tcg_gen_bitsel_vec(vece, r, t, c, d);
        tcg_temp_free_vec(t);
    }
}

void tcg_gen_abs_vec(unsigned vece, TCGValueVec r, TCGValueVec a)
{
    TCGType type = vtype(r);
    int can = tcg_can_emit_vec_op(INDEX_op_abs_vec, type, vece);
    if (can > 0) {
        vec_gen_2(INDEX_op_abs_vec, type, vece, A(V(r)), A(V(a)));
        return;
    }
    if (can < 0) {
        tcg_expand_vec_op(INDEX_op_abs_vec, type, vece, A(V(r)), A(V(a)));
        return;
    }
    TCGValueVec t = tmp_like(r);
    if (tcg_can_emit_vec_op(INDEX_op_smax_vec, type, vece) > 0) {
        // The larger of a and -a. The lowest value has no positive counterpart: in bytes, 0 -
        // (-128) wraps to -128, and so the result is -128.
        do_op3(vece, t, tcg_constant_vec(type, vece, 0), a, INDEX_op_sub_vec);
        op3v(INDEX_op_smax_vec, vece, r, a, t);
    } else {
        if (tcg_can_emit_vec_op(INDEX_op_sari_vec, type, vece) > 0) {
            vec_gen_3(INDEX_op_sari_vec, type, vece, A(V(t)), A(V(a)), (8 << vece) - 1);
        } else {
            tcg_gen_cmp_vec(TCG_COND_LT, vece, t, a, tcg_constant_vec(type, vece, 0));
        }
        // With t = -1 for negative elements this is (a ^ -1) + 1: for -5 the xor gives 4 and the
        // subtraction 5. With t = 0 both steps leave a unchanged.
        op3v(INDEX_op_xor_vec, 0, r, a, t);
        do_op3(vece, r, r, t, INDEX_op_sub_vec);
    }
    tcg_temp_free_vec(t);
}

// One selection serves the four min and max ops: a where the condition holds, b elsewhere, so the
// condition alone makes it a minimum or a maximum.
static void do_minmax(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b, TCGOpcode opc,
                      TCGCondition cond)
{
    if (!do_op3(vece, r, a, b, opc)) {
        tcg_gen_cmpsel_vec(cond, vece, r, a, b, a, b);
    }
}

void tcg_gen_smin_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b) { do_minmax(vece, r, a, b, INDEX_op_smin_vec, TCG_COND_LT); }
void tcg_gen_umin_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b) { do_minmax(vece, r, a, b, INDEX_op_umin_vec, TCG_COND_LTU); }
void tcg_gen_smax_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b) { do_minmax(vece, r, a, b, INDEX_op_smax_vec, TCG_COND_GT); }
void tcg_gen_umax_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b) { do_minmax(vece, r, a, b, INDEX_op_umax_vec, TCG_COND_GTU); }

void tcg_gen_usadd_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b)
{
    if (!do_op3(vece, r, a, b, INDEX_op_usadd_vec)) {
        TCGValueVec t = tmp_like(r);
        // ~b is the room left above b, so min(~b, a) + b cannot wrap. For bytes 200 and 100, ~100
        // is 155, the minimum is 155 and the sum 255.
        tcg_gen_not_vec(vece, t, b);
        tcg_gen_umin_vec(vece, t, t, a);
        tcg_gen_add_vec(vece, r, t, b);
        tcg_temp_free_vec(t);
    }
}

void tcg_gen_ussub_vec(unsigned vece, TCGValueVec r, TCGValueVec a, TCGValueVec b)
{
    if (!do_op3(vece, r, a, b, INDEX_op_ussub_vec)) {
        TCGValueVec t = tmp_like(r);
        // max(a, b) - b is 0 where a is not above b: 5 and 9 give 9 - 9 = 0, while 9 and 5 give 9
        // - 5 = 4.
        tcg_gen_umax_vec(vece, t, a, b);
        tcg_gen_sub_vec(vece, r, t, b);
        tcg_temp_free_vec(t);
    }
}
