// Optimizer folding rules: each case builds a few ops, runs the optimizer
// alone and compares the op stream it leaves with the folded form.
#include <setjmp.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tcg/tcg_test_util.h"

using namespace tcgtest;

namespace {

constexpr TCGType I32 = TCG_TYPE_I32;
constexpr TCGType I64 = TCG_TYPE_I64;

// Value slots of one case: loc0..loc5 of each width, made before anything
// else so that their names in the dump are fixed.
struct Slots {
    // Values are kept in their packed argument form, as temp_arg() returns them, so a case can put
    // them straight into an op's argument list.
    uint64_t x[6];  // I64
    uint64_t w[6];  // I32
};

// Set by optimized() to its own local Slots just before it runs the build callback. X() and W() go
// through this pointer, so call them from inside a callback, not while a case table is being
// initialised.
Slots *cur;

// The parameter is signed, so K64(-1) is the all-ones constant and prints as $0xffffffffffffffff.
// K32 does the same at 32 bits: K32(-1) prints as $0xffffffff. Both need a translation to have
// been started, since the constants are looked up while the ops are being built.
uint64_t K64(int64_t v) { return temp_arg(tcg_constant_internal(I64, v)); }
uint64_t K32(int32_t v) { return temp_arg(tcg_constant_internal(I32, v)); }
uint64_t X(int i) { return cur->x[i]; }
uint64_t W(int i) { return cur->w[i]; }

// Appends one op to the current translation and fills its arguments in the order the dump prints
// them: outputs first, then inputs, then plain numbers such as offsets, conditions or labels. No
// argument is checked against the opcode, so a wrong count or order goes into the op stream as
// given. The op is returned for cases that must link a branch to its label or set a second
// parameter.
TCGOpRecord *emit(TCGOpcode opc, TCGType type, std::initializer_list<uint64_t> args)
{
    // The op is made with as many argument slots as the list holds, so the loop below fills each
    // slot once and cannot run past the end.
    TCGOpRecord *op = tcg_emit_op(opc, (unsigned)args.size());
    op->param1 = type;
    int i = 0;
    for (uint64_t a : args) {
        op->args[i++] = a;
    }
    return op;
}

// Made anew by optimized() for each run, before the case's own ops. Being the first label of its
// translation, it prints as $L0; labels a case makes for itself count on from $L1.
TCGBranchLabel *label0;

// Runs one case from start to text. It starts a fresh translation, makes the twelve slots and
// label0, lets build() emit its ops, runs the optimizer if asked and returns the dump. No liveness
// pass follows, so a move that has lost its last reader still shows in the result. With optimize
// false the ops are printed as they were emitted, which is what the dump tests need.
std::string optimized(const std::function<void()> &build, bool optimize = true)
{
    harness();
    // Must come before the slots are made: a new translation counts its slots from the start
    // again, and the expected texts rely on the first one being loc0.
    tcg_func_start(tcg_ctx);
    Slots slots;
    // loc0..loc5 are I64, loc6..loc11 are I32.
    for (int i = 0; i < 6; i++) {
        // KIND_TB slots print as locN, while a KIND_EBB slot prints as tmpN. The number is the
        // slot's position in creation order, so a slot a case makes for itself is number 12 or
        // higher.
        slots.x[i] = temp_arg(tcg_temp_new_internal(I64, KIND_TB));
    }
    for (int i = 0; i < 6; i++) {
        slots.w[i] = temp_arg(tcg_temp_new_internal(I32, KIND_TB));
    }
    cur = &slots;
    label0 = gen_new_label();
    build();
    if (optimize) {
        tcg_optimize(tcg_ctx);
    }
    char *buf = nullptr;
    size_t len = 0;
    // open_memstream grows a heap buffer behind the stream. The buffer belongs to the caller and
    // is released with free() below, once its text has been copied.
    FILE *f = open_memstream(&buf, &len);
    tcg_dump_ops(tcg_ctx, f, false);
    // buf and len are brought up to date when the stream is flushed or closed, so the string must
    // not be built before this call.
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

// One row of a test table: ops to emit and the exact dump they must leave. The optimizer tests and
// the dump tests share the type; they differ in whether the optimizer runs between the two.
struct FoldCase {
    const char *name;
    // Run inside optimized(), after the slots and label0 exist. The callback captures nothing in
    // these tables and reaches the slots through X() and W().
    std::function<void()> build;
    // The whole dump, compared character for character. An ordinary op starts with one blank and
    // each op ends with a newline, so an op too many or too few fails the case just as a wrong
    // operand does.
    const char *folded;
};

// Each row is a test of its own, selected by its index here. Inserting a row renumbers those after
// it, but the name printed on failure travels with the row.
const FoldCase kCases[] = {
    // Constant evaluation.
    {"I32 shl of 0x40000000 by 1 is the sign-extended constant",
     [] {
         // The shift gives 0x80000000, which as an I32 value is negative. Widening it to I64 must
         // therefore give 0xffffffff80000000; a folder that kept the 32-bit result zero-extended
         // would print 0x80000000 for loc1.
         emit(INDEX_op_mov, I32, {W(0), K32(0x40000000)});
         emit(INDEX_op_shl, I32, {W(1), W(0), K32(1)});
         emit(INDEX_op_mov, I64, {X(0), K64(0)});
         emit(INDEX_op_ext_i32_i64, I64, {X(1), W(1)});
     },
     " mov_i32 loc6,$0x40000000\n mov_i32 loc7,$0x80000000\n mov_i64 loc0,$0x0\n"
     " mov_i64 loc1,$0xffffffff80000000\n"},
    {"divu by a known 0 gives the dividend, remu gives 0",
     [] {
         // Folding works the result out on the host, where an integer division by 0 is undefined
         // in C++. The expected results are those of dividing by 1 instead: quotient 7, remainder
         // 0.
         emit(INDEX_op_divu, I64, {X(0), K64(7), K64(0)});
         emit(INDEX_op_remu, I64, {X(1), K64(7), K64(0)});
     },
     " mov_i64 loc0,$0x7\n mov_i64 loc1,$0x0\n"},
    {"divs of the most negative value by -1 does not trap",
     [] { emit(INDEX_op_divs, I32, {W(0), K32(INT32_MIN), K32(-1)}); },
     " mov_i32 loc6,$0x80000000\n"},
    // Additive and multiplicative ops.
    {"add puts the constant second and adding 0 is a move",
     [] {
         // For a commutative op the constant moves to the second place, so later rules need to
         // look for it there alone. Adding 0 then leaves nothing but a copy of the other input.
         emit(INDEX_op_add, I64, {X(0), K64(3), X(1)});
         emit(INDEX_op_add, I64, {X(2), X(3), K64(0)});
     },
     " add_i64 loc0,loc1,$0x3\n mov_i64 loc2,loc3\n"},
    {"sub of a value from itself is 0",
     [] { emit(INDEX_op_sub, I64, {X(0), X(1), X(1)}); },
     " mov_i64 loc0,$0x0\n"},
    {"sub from 0 is neg",
     [] {
         // Both widths are tried, because the rule has to pick the neg of the op's own type.
         emit(INDEX_op_sub, I64, {X(0), K64(0), X(1)});
         emit(INDEX_op_sub, I32, {W(0), K32(0), W(1)});
     },
     " neg_i64 loc0,loc1\n neg_i32 loc6,loc7\n"},
    {"sub of a constant is add of its negation",
     [] { emit(INDEX_op_sub, I64, {X(0), X(1), K64(5)}); },
     " add_i64 loc0,loc1,$0xfffffffffffffffb\n"},
    {"neg of a constant",
     [] { emit(INDEX_op_neg, I32, {W(0), K32(5)}); },
     " mov_i32 loc6,$0xfffffffb\n"},
    {"mul by 0 and by 1",
     [] {
         emit(INDEX_op_mul, I64, {X(0), X(1), K64(0)});
         // The constant is given first here, so this op also needs the swap to the second place
         // before the multiply by 1 can be recognised.
         emit(INDEX_op_mul, I64, {X(2), K64(1), X(3)});
     },
     " mov_i64 loc0,$0x0\n mov_i64 loc2,loc3\n"},
    {"muluh of constants and mulsh by 0",
     [] {
         // muluh reads INT64_MIN as the unsigned value 2^63. Times 4 that is 2^65, whose upper 64
         // bits are 2. In the mulsh below the other factor is unknown, but a product with 0 has a
         // high half of 0 whatever it is.
         emit(INDEX_op_muluh, I64, {X(0), K64(INT64_MIN), K64(4)});
         emit(INDEX_op_mulsh, I64, {X(1), X(2), K64(0)});
     },
     " mov_i64 loc0,$0x2\n mov_i64 loc1,$0x0\n"},
    {"divs by 1 is a move, rems of a value by itself is 0",
     [] {
         emit(INDEX_op_divs, I64, {X(0), X(1), K64(1)});
         emit(INDEX_op_rems, I64, {X(2), X(3), X(3)});
     },
     " mov_i64 loc0,loc1\n mov_i64 loc2,$0x0\n"},
    // Logic ops.
    {"and with 0xff is extract, 0xffffffff extract for I64 only, 0x7f stays",
     [] {
         // Masks of 8, 16 and 32 low bits become an extract at 0 with that length. 0x7f is also a
         // run of low bits, but its length of 7 is not one of those, so the and is kept.
         emit(INDEX_op_and, I64, {X(0), X(1), K64(0xff)});
         emit(INDEX_op_and, I64, {X(2), X(1), K64(0xffffffff)});
         emit(INDEX_op_and, I64, {X(3), X(1), K64(0x7f)});
         emit(INDEX_op_and, I32, {W(0), W(1), K32(0xffff)});
     },
     " extract_i64 loc0,loc1,$0x0,$0x8\n extract_i64 loc2,loc1,$0x0,$0x20\n"
     " and_i64 loc3,loc1,$0x7f\n extract_i32 loc6,loc7,$0x0,$0x10\n"},
    {"and of a value whose bits are all known 1 in the other is a move",
     [] {
         // This rests on known bits rather than on constants. The byte load leaves only bits 0 to
         // 7 of loc0 possibly set, and the or makes those same bits of loc1 known ones, so the and
         // cannot clear anything in loc0.
         emit(INDEX_op_ld8u, I64, {X(0), temp_arg(tcgv_ptr_temp(tcg_env)), 16});
         emit(INDEX_op_or, I64, {X(1), X(2), K64(0xff)});
         emit(INDEX_op_and, I64, {X(3), X(0), X(1)});
     },
     " ld8u_i64 loc0,env,$0x10\n or_i64 loc1,loc2,$0xff\n mov_i64 loc3,loc0\n"},
    {"and with 0 and with a value's copy",
     [] {
         emit(INDEX_op_and, I64, {X(0), X(1), K64(0)});
         // After this move both slots are known to hold one value, so the and below has equal
         // inputs although they are named differently, and becomes a move of loc1.
         emit(INDEX_op_mov, I64, {X(2), X(1)});
         emit(INDEX_op_and, I64, {X(3), X(1), X(2)});
     },
     " mov_i64 loc0,$0x0\n mov_i64 loc2,loc1\n mov_i64 loc3,loc1\n"},
    {"and of a value with its copy into the value itself folds away",
     [] {
         // Since loc1 is a copy of loc0, the and gives loc0 back into loc0. That is a move of a
         // slot to itself, so no op is left, and the store still reads the right value.
         emit(INDEX_op_mov, I64, {X(1), X(0)});
         emit(INDEX_op_and, I64, {X(0), X(0), X(1)});
         emit(INDEX_op_st, I64, {X(0), temp_arg(tcgv_ptr_temp(tcg_env)), 0x10});
     },
     " mov_i64 loc1,loc0\n st_i64 loc0,env,$0x10\n"},
    {"or with 0 and or with itself are moves",
     [] {
         emit(INDEX_op_or, I64, {X(0), X(1), K64(0)});
         emit(INDEX_op_or, I64, {X(2), X(3), X(3)});
     },
     " mov_i64 loc0,loc1\n mov_i64 loc2,loc3\n"},
    {"xor of a value with itself is 0, with all ones it is not",
     [] {
         emit(INDEX_op_xor, I64, {X(0), X(1), X(1)});
         // x ^ x is 0, but x ^ all ones is ~x, so it must come out as a not and must not be taken
         // for the equal-inputs case above.
         emit(INDEX_op_xor, I64, {X(2), X(3), K64(-1)});
     },
     " mov_i64 loc0,$0x0\n not_i64 loc2,loc3\n"},
    {"andc of a constant is and of its complement; andc of itself is 0",
     [] {
         // andc computes a & ~b, so a constant b can be complemented at once: ~0xf0 is
         // 0xffffffffffffff0f. With equal inputs the result is x & ~x, which is 0.
         emit(INDEX_op_andc, I64, {X(0), X(1), K64(0xf0)});
         emit(INDEX_op_andc, I64, {X(2), X(3), X(3)});
     },
     " and_i64 loc0,loc1,$0xffffffffffffff0f\n mov_i64 loc2,$0x0\n"},
    {"orc of a constant is or of its complement; orc of itself is all ones",
     [] {
         // orc computes a | ~b. The complement of -16, 0xfffffffffffffff0, is 0xf. With equal
         // inputs x | ~x sets every bit.
         emit(INDEX_op_orc, I64, {X(0), X(1), K64(-16)});
         emit(INDEX_op_orc, I64, {X(2), X(3), X(3)});
     },
     " or_i64 loc0,loc1,$0xf\n mov_i64 loc2,$0xffffffffffffffff\n"},
    {"eqv with a constant is xor with its complement",
     [] { emit(INDEX_op_eqv, I64, {X(0), X(1), K64(0)}); },
     " not_i64 loc0,loc1\n"},
    {"nand with all ones and nor with 0 are not",
     [] {
         // ~(x & all ones) and ~(x | 0) are both ~x. The pair covers one op of each width.
         emit(INDEX_op_nand, I64, {X(0), X(1), K64(-1)});
         emit(INDEX_op_nor, I32, {W(0), W(1), K32(0)});
     },
     " not_i64 loc0,loc1\n not_i32 loc6,loc7\n"},
    {"not of a constant",
     [] { emit(INDEX_op_not, I64, {X(0), K64(0x0f)}); },
     " mov_i64 loc0,$0xfffffffffffffff0\n"},
    // Shifts, rotates, counts, swaps, extensions.
    {"shift of 0 is 0, shift by 0 is a move, rotate of a constant",
     [] {
         // The count is unknown, yet the result is known: no shift brings a set bit into 0. The
         // next op is the opposite case, an unknown value with a known count of 0.
         emit(INDEX_op_shl, I64, {X(0), K64(0), X(1)});
         emit(INDEX_op_sar, I64, {X(2), X(3), K64(0)});
         // Bit 31 of 0x80000001 wraps round to bit 0 while bit 0 moves up to bit 1, which gives 3.
         // The rotation has to be done in 32 bits; in 64 bits the top bit would not come back at
         // the bottom.
         emit(INDEX_op_rotl, I32, {W(0), K32(0x80000001), K32(1)});
     },
     " mov_i64 loc0,$0x0\n mov_i64 loc2,loc3\n mov_i32 loc6,$0x3\n"},
    {"shr by an unknown count keeps a non-negative value's sign repetitions",
     [] {
         // loc0 is at most 0xff, and a logical right shift by any count cannot make it larger.
         // Bits 15 and up of loc1 are therefore all 0, so sign-extending it from bit 15 changes
         // nothing.
         emit(INDEX_op_ld8u, I64, {X(0), temp_arg(tcgv_ptr_temp(tcg_env)), 16});
         emit(INDEX_op_shr, I64, {X(1), X(0), X(2)});
         emit(INDEX_op_sextract, I64, {X(3), X(1), 0, 16});
     },
     " ld8u_i64 loc0,env,$0x10\n shr_i64 loc1,loc0,loc2\n mov_i64 loc3,loc1\n"},
    {"clz of a known 0 is its second input; ctz and ctpop of constants",
     [] {
         // clz and ctz carry a second input that is the result for a zero value. Here the value is
         // a known 0, so that input is taken as it is. For ctz of 8 the fallback 32 plays no part
         // and the answer is 3.
         emit(INDEX_op_clz, I64, {X(0), K64(0), X(1)});
         emit(INDEX_op_ctz, I32, {W(0), K32(8), K32(32)});
         emit(INDEX_op_ctpop, I64, {X(2), K64(0xf0f)});
     },
     " mov_i64 loc0,loc1\n mov_i32 loc6,$0x3\n mov_i64 loc2,$0x8\n"},
    {"byte swaps of constants",
     [] {
         // Swapping the low two bytes of 0x1280 gives 0x8012. BSWAP_OS asks for a sign-extended
         // result, and bit 15 is set, so the upper 48 bits become ones. BSWAP_OZ in the next op
         // asks for zeros above the swapped 32 bits.
         emit(INDEX_op_bswap16, I64, {X(0), K64(0x1280), BSWAP_OS});
         emit(INDEX_op_bswap32, I64, {X(1), K64(0x11223344), BSWAP_OZ});
         emit(INDEX_op_bswap64, I64, {X(2), K64(0x0102030405060708), 0});
     },
     " mov_i64 loc0,$0xffffffffffff8012\n mov_i64 loc1,$0x44332211\n"
     " mov_i64 loc2,$0x807060504030201\n"},
    {"extensions of constants",
     [] {
         // The same 32-bit -2 goes through the signed and the unsigned widening, so the two
         // results must differ in their upper halves. extrh then takes bits 32 to 63 of its input,
         // 0x12345678.
         emit(INDEX_op_ext_i32_i64, I64, {X(0), K32(-2)});
         emit(INDEX_op_extu_i32_i64, I64, {X(1), K32(-2)});
         emit(INDEX_op_extrh_i64_i32, I32, {W(0), K64(0x1234567800000000)});
     },
     " mov_i64 loc0,$0xfffffffffffffffe\n mov_i64 loc1,$0xfffffffe\n mov_i32 loc6,$0x12345678\n"},
    {"extract at 0 of a value with no bits above the field is a move",
     [] {
         // After a 16-bit unsigned load bits 16 and up are 0, so taking the low 32 bits keeps
         // everything. The constant case below is worked out directly: 0xabcd shifted right by 4,
         // cut to 8 bits, is 0xbc.
         emit(INDEX_op_ld16u, I64, {X(0), temp_arg(tcgv_ptr_temp(tcg_env)), 16});
         emit(INDEX_op_extract, I64, {X(1), X(0), 0, 32});
         emit(INDEX_op_extract, I64, {X(2), K64(0xabcd), 4, 8});
     },
     " ld16u_i64 loc0,env,$0x10\n mov_i64 loc1,loc0\n mov_i64 loc2,$0xbc\n"},
    {"sextract of a constant",
     [] { emit(INDEX_op_sextract, I64, {X(0), K64(0xf0), 4, 4}); },
     " mov_i64 loc0,$0xffffffffffffffff\n"},
    {"and of ld8u with 0xff is a move",
     [] {
         emit(INDEX_op_ld8u, I64, {X(0), temp_arg(tcgv_ptr_temp(tcg_env)), 16});
         emit(INDEX_op_and, I64, {X(1), X(0), K64(0xff)});
     },
     " ld8u_i64 loc0,env,$0x10\n mov_i64 loc1,loc0\n"},
    {"a signed 16-bit guest load repeats its sign from bit 15",
     [] {
         // The last argument packs the access descriptor above the low five bits, and those five
         // bits hold the index that the dump prints at the end. 9 prints as un+lesw, a signed
         // 16-bit load, so bits 15 to 63 of loc0 are equal and the sextract adds nothing.
         emit(INDEX_op_yavo_ld, I64, {X(0), X(1), (9u << 5) | 1});
         emit(INDEX_op_sextract, I64, {X(2), X(0), 0, 16});
     },
     " yavo_ld_i64 loc0,loc1,un+lesw,1\n mov_i64 loc2,loc0\n"},
    // Copies, memory copies and barriers.
    {"a move of a copy disappears and readers see the best copy",
     [] {
         // loc0 is known to be 9, so the move to loc1 is written with the constant itself.
         // Repeating that move would change nothing and leaves no op. The add sees loc1 as 9 and,
         // having it first, swaps it to the second place.
         emit(INDEX_op_mov, I64, {X(0), K64(9)});
         emit(INDEX_op_mov, I64, {X(1), X(0)});
         emit(INDEX_op_mov, I64, {X(1), X(0)});
         emit(INDEX_op_add, I64, {X(2), X(1), X(3)});
     },
     " mov_i64 loc0,$0x9\n mov_i64 loc1,$0x9\n add_i64 loc2,loc3,$0x9\n"},
    // Temporaries of one kind holding one value: readers take the one that
    // got it first, so the later copies' moves have no reader left.
    {"a branch and a setcond on copies of a temporary read the first holder",
     [] {
         // loc3 takes over loc0's value before loc0 is changed, so from the add on loc3 is the
         // earliest slot still holding it. The second extract is a plain move, since that value
         // has no bits above 31, and both the branch and the setcond read loc3 instead of the
         // later copies loc1 and loc2.
         emit(INDEX_op_extract, I64, {X(0), X(4), 0, 32});
         emit(INDEX_op_mov, I64, {X(3), X(0)});
         emit(INDEX_op_add, I64, {X(0), X(0), K64(-2)});
         emit(INDEX_op_extract, I64, {X(1), X(3), 0, 32});
         emit(INDEX_op_brcond, I64, {X(1), K64(2), TCG_COND_LTU, label_arg(label0)});
         emit(INDEX_op_mov, I64, {X(2), X(3)});
         emit(INDEX_op_setcond, I64, {X(5), X(2), K64(2), TCG_COND_LTU});
     },
     " extract_i64 loc0,loc4,$0x0,$0x20\n mov_i64 loc3,loc0\n"
     " add_i64 loc0,loc0,$0xfffffffffffffffe\n mov_i64 loc1,loc3\n"
     " brcond_i64 loc3,$0x2,ltu,$L0\n mov_i64 loc2,loc3\n setcond_i64 loc5,loc3,$0x2,ltu\n"},
    {"a chain of copies reads its head; the head written again leaves the next copy",
     [] {
         // loc0 heads the chain, so the first add reads loc0 for loc2. Once loc0 is incremented,
         // loc1 is the oldest holder left and the next add reads it. After loc1 is overwritten
         // too, loc2 remains and the final sub has to name loc2 itself.
         emit(INDEX_op_mov, I64, {X(1), X(0)});
         emit(INDEX_op_mov, I64, {X(2), X(1)});
         emit(INDEX_op_add, I64, {X(3), X(2), X(4)});
         emit(INDEX_op_add, I64, {X(0), X(0), K64(1)});
         emit(INDEX_op_add, I64, {X(5), X(2), X(4)});
         emit(INDEX_op_mov, I64, {X(1), X(5)});
         emit(INDEX_op_sub, I64, {X(3), X(4), X(2)});
     },
     " mov_i64 loc1,loc0\n mov_i64 loc2,loc0\n add_i64 loc3,loc0,loc4\n"
     " add_i64 loc0,loc0,$0x1\n add_i64 loc5,loc1,loc4\n mov_i64 loc1,loc5\n"
     " sub_i64 loc3,loc4,loc2\n"},
    {"a temporary copied from a constant reads as the constant, not as an older copy",
     [] {
         // loc1 keeps the old value of loc0. When loc0 becomes 3, that link has to end: otherwise
         // the final add could read loc0 for loc1 and get 3 + 3.
         emit(INDEX_op_mov, I64, {X(1), X(0)});
         emit(INDEX_op_mov, I64, {X(0), K64(3)});
         emit(INDEX_op_mov, I64, {X(2), X(0)});
         emit(INDEX_op_add, I64, {X(3), X(1), X(2)});
     },
     " mov_i64 loc1,loc0\n mov_i64 loc0,$0x3\n mov_i64 loc2,$0x3\n add_i64 loc3,loc1,$0x3\n"},
    {"a second load from the same CPU-state bytes is a move; st8 between prevents it",
     [] {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         // The load makes loc0 a copy of bytes 16 to 23 of the CPU state, so the same load again
         // is a move from loc0. The st8 at 17 changes one of those bytes and ends the copy. The
         // last load covers the same start with another type, I32, and is not folded into a move
         // of the I64 value.
         emit(INDEX_op_ld, I64, {X(0), env, 16});
         emit(INDEX_op_ld, I64, {X(1), env, 16});
         emit(INDEX_op_st8, I32, {W(0), env, 17});
         emit(INDEX_op_ld, I64, {X(2), env, 16});
         emit(INDEX_op_ld, I32, {W(1), env, 16});
     },
     " ld_i64 loc0,env,$0x10\n mov_i64 loc1,loc0\n st8_i32 loc6,env,$0x11\n"
     " ld_i64 loc2,env,$0x10\n ld_i32 loc7,env,$0x10\n"},
    {"storing the constant the bytes already hold is removed",
     [] {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         // After the first store the bytes at 24 to 31 are known to hold 4, so the second one has
         // no effect and is dropped.
         emit(INDEX_op_st, I64, {K64(4), env, 24});
         emit(INDEX_op_st, I64, {K64(4), env, 24});
     },
     " st_i64 $0x4,env,$0x18\n"},
    {"barriers merge across arithmetic, not across a guest load",
     [] {
         // The second barrier is joined into the first, which then orders both kinds of access:
         // rr+ww. Moving it up over the add is sound because the add touches no memory. The guest
         // load must keep its place between barriers, so the third one stays behind it as a
         // separate op.
         emit(INDEX_op_mb, I32, {TCG_MO_LD_LD | TCG_BAR_SC});
         emit(INDEX_op_add, I64, {X(0), X(1), X(2)});
         emit(INDEX_op_mb, I32, {TCG_MO_ST_ST | TCG_BAR_SC});
         emit(INDEX_op_yavo_ld, I64, {X(3), X(1), 3u << 5});
         emit(INDEX_op_mb, I32, {TCG_MO_ST_LD | TCG_BAR_SC});
     },
     " mb seq:rr+ww\n add_i64 loc0,loc1,loc2\n yavo_ld_i64 loc3,loc1,un+leq,0\n mb seq:wr\n"},
    // Comparisons and selects.
    {"setcond ltu of a value up to 0xff against 256 is 1, eq is 0",
     [] {
         // The load bounds loc0 to 0..255. Every such value is below 256 and none equals it, so
         // both comparisons are decided without knowing the byte.
         emit(INDEX_op_ld8u, I64, {X(0), temp_arg(tcgv_ptr_temp(tcg_env)), 16});
         emit(INDEX_op_setcond, I64, {X(1), X(0), K64(256), TCG_COND_LTU});
         emit(INDEX_op_setcond, I64, {X(2), X(0), K64(256), TCG_COND_EQ});
     },
     " ld8u_i64 loc0,env,$0x10\n mov_i64 loc1,$0x1\n mov_i64 loc2,$0x0\n"},
    {"setcond eq of a 0-or-1 value against 0 is xor 1; negsetcond ne is neg",
     [] {
         // The and leaves loc0 as 0 or 1. Then loc0 == 0 is loc0 ^ 1, and the 0 or -1 wanted by
         // negsetcond ne is the negation of loc0.
         emit(INDEX_op_and, I64, {X(0), X(5), K64(1)});
         emit(INDEX_op_setcond, I64, {X(1), X(0), K64(0), TCG_COND_EQ});
         emit(INDEX_op_negsetcond, I64, {X(2), X(0), K64(0), TCG_COND_NE});
     },
     " and_i64 loc0,loc5,$0x1\n xor_i64 loc1,loc0,$0x1\n neg_i64 loc2,loc0\n"},
    {"setcond tstne against a power of two is a shift and an and",
     [] {
         // 8 is bit 3, so shifting right by 3 and masking with 1 gives the answer of tstne. For
         // mask 1 the bit is already at the bottom and no shift is made. tsteq wants the opposite,
         // so a xor with 1 follows. One op grows to two or three here, with the output slot
         // holding the intermediate values.
         emit(INDEX_op_setcond, I64, {X(0), X(5), K64(8), TCG_COND_TSTNE});
         emit(INDEX_op_setcond, I64, {X(1), X(5), K64(1), TCG_COND_TSTNE});
         emit(INDEX_op_setcond, I64, {X(2), X(5), K64(8), TCG_COND_TSTEQ});
     },
     " shr_i64 loc0,loc5,$0x3\n and_i64 loc0,loc0,$0x1\n and_i64 loc1,loc5,$0x1\n"
     " shr_i64 loc2,loc5,$0x3\n and_i64 loc2,loc2,$0x1\n xor_i64 loc2,loc2,$0x1\n"},
    {"setcond of a value with itself",
     [] { emit(INDEX_op_setcond, I64, {X(0), X(1), X(1), TCG_COND_LEU}); },
     " mov_i64 loc0,$0x1\n"},
    {"brcond tstne covering every possible bit becomes ne 0",
     [] {
         emit(INDEX_op_ld8u, I64, {X(0), temp_arg(tcgv_ptr_temp(tcg_env)), 16});
         // loc0 can have only bits 0 to 7 set, and 0xfff includes them all, so testing under the
         // mask is the same as asking whether loc0 is not 0.
         TCGOpRecord *op = emit(INDEX_op_brcond, I64, {X(0), K64(0xfff), TCG_COND_TSTNE, label_arg(label0)});
         // emit() fills in the op and nothing more, so the case enters the branch in label0's list
         // of uses by hand: a new record pointing at the op is put at the head of the list.
         TCGLabelUse *u = (TCGLabelUse *)tcg_malloc(sizeof(TCGLabelUse));
         u->op = op;
         u->next = label0->branches;
         label0->branches = u;
         emit(INDEX_op_set_label, I32, {label_arg(label0)});
     },
     " ld8u_i64 loc0,env,$0x10\n brcond_i64 loc0,$0x0,ne,$L0\n set_label $L0\n"},
    {"brcond tstne of sign repetitions becomes lt 0",
     [] {
         // After widening from 32 bits, bits 31 to 63 all repeat the sign. The tested mask holds
         // bit 63, one of these repetitions, so the test asks whether the value is negative.
         emit(INDEX_op_ext_i32_i64, I64, {X(0), W(0)});
         TCGOpRecord *op = emit(INDEX_op_brcond, I64, {X(0), K64(INT64_MIN), TCG_COND_TSTNE, label_arg(label0)});
         TCGLabelUse *u = (TCGLabelUse *)tcg_malloc(sizeof(TCGLabelUse));
         u->op = op;
         u->next = label0->branches;
         label0->branches = u;
         emit(INDEX_op_set_label, I32, {label_arg(label0)});
     },
     " ext_i32_i64 loc0,loc6\n brcond_i64 loc0,$0x0,lt,$L0\n set_label $L0\n"},
    {"brcond geu 0 is br; ltu 0 is removed",
     [] {
         // No unsigned value is below 0, so this branch is not taken and disappears. Its
         // counterpart geu 0 holds for every value and becomes an unconditional br.
         TCGOpRecord *a = emit(INDEX_op_brcond, I64, {X(0), K64(0), TCG_COND_LTU, label_arg(label0)});
         TCGOpRecord *b = emit(INDEX_op_brcond, I64, {X(0), K64(0), TCG_COND_GEU, label_arg(label0)});
         // Both branches are entered in the label's list, including the one about to be dropped,
         // since the list has to match the op stream as the optimizer finds it.
         for (TCGOpRecord *op : {a, b}) {
             TCGLabelUse *u = (TCGLabelUse *)tcg_malloc(sizeof(TCGLabelUse));
             u->op = op;
             u->next = label0->branches;
             label0->branches = u;
         }
         emit(INDEX_op_set_label, I32, {label_arg(label0)});
     },
     " br $L0\n set_label $L0\n"},
    {"movcond of 1 and 0 is setcond, of 0 and 1 the inverted setcond",
     [] {
         // Choosing 1 or 0 by a condition is what setcond yields. With the two constants swapped
         // the condition is inverted, lt to ge. In the third op both choices are loc5, so the
         // comparison does not matter and a move is left.
         emit(INDEX_op_movcond, I64, {X(0), X(1), X(2), K64(1), K64(0), TCG_COND_LT});
         emit(INDEX_op_movcond, I64, {X(3), X(1), X(2), K64(0), K64(1), TCG_COND_LT});
         emit(INDEX_op_movcond, I64, {X(4), X(1), X(2), X(5), X(5), TCG_COND_EQ});
     },
     " setcond_i64 loc0,loc1,loc2,lt\n setcond_i64 loc3,loc1,loc2,ge\n mov_i64 loc4,loc5\n"},
    {"movcond on a setcond's result against zero compares the setcond's inputs",
     [] {
         // The movcond asks whether the setcond's result is not 0, which is the setcond's own
         // condition, so it can compare loc1 and loc2 directly with ltu. The setcond stays in the
         // dump, as the optimizer alone does not remove ops whose result has become unread here.
         emit(INDEX_op_setcond, I64, {X(0), X(1), X(2), TCG_COND_LTU});
         emit(INDEX_op_movcond, I64, {X(3), X(0), K64(0), X(4), X(5), TCG_COND_NE});
         // Asking whether a setcond result equals 0 needs the inverted condition: eq becomes ne,
         // with the setcond's constant second input carried along.
         emit(INDEX_op_setcond, I64, {X(0), X(1), K64(0), TCG_COND_EQ});
         emit(INDEX_op_movcond, I64, {X(3), X(0), K64(0), X(4), X(5), TCG_COND_EQ});
         // negsetcond yields 0 or -1 instead of 0 or 1. A test against zero cannot tell the
         // difference, so the same rule applies, and tstne inverts to tsteq.
         emit(INDEX_op_negsetcond, I64, {X(0), X(1), X(2), TCG_COND_TSTNE});
         emit(INDEX_op_movcond, I64, {X(3), X(0), K64(0), X(4), X(5), TCG_COND_EQ});
     },
     " setcond_i64 loc0,loc1,loc2,ltu\n movcond_i64 loc3,loc1,loc2,loc4,loc5,ltu\n"
     " setcond_i64 loc0,loc1,$0x0,eq\n movcond_i64 loc3,loc1,$0x0,loc4,loc5,ne\n"
     " negsetcond_i64 loc0,loc1,loc2,tstne\n movcond_i64 loc3,loc1,loc2,loc4,loc5,tsteq\n"},
    {"brcond on a setcond's result against zero compares the setcond's inputs",
     [] {
         // loc0 == 0 means that gt did not hold, so the branch compares loc1 and loc2 with le.
         emit(INDEX_op_setcond, I64, {X(0), X(1), X(2), TCG_COND_GT});
         TCGOpRecord *op =
             emit(INDEX_op_brcond, I64, {X(0), K64(0), TCG_COND_EQ, label_arg(label0)});
         TCGLabelUse *u = (TCGLabelUse *)tcg_malloc(sizeof(TCGLabelUse));
         u->op = op;
         u->next = label0->branches;
         label0->branches = u;
         emit(INDEX_op_set_label, I32, {label_arg(label0)});
     },
     " setcond_i64 loc0,loc1,loc2,gt\n brcond_i64 loc1,loc2,le,$L0\n set_label $L0\n"},
    {"a setcond that overwrote its input, one not right before, or a compare with 1 stays",
     [] {
         // The setcond writes loc1, one of its own inputs. By the time the movcond runs the old
         // loc1 is gone, so there is nothing left to compare again and the test of the result must
         // stay.
         emit(INDEX_op_setcond, I64, {X(1), X(1), X(2), TCG_COND_LTU});
         emit(INDEX_op_movcond, I64, {X(3), X(1), K64(0), X(4), X(5), TCG_COND_NE});
         emit(INDEX_op_setcond, I64, {X(0), X(1), X(2), TCG_COND_LT});
         emit(INDEX_op_add, I64, {X(6), X(6), X(7)});
         emit(INDEX_op_movcond, I64, {X(3), X(0), K64(0), X(4), X(5), TCG_COND_NE});
         emit(INDEX_op_setcond, I64, {X(0), X(1), X(2), TCG_COND_LT});
         // A comparison with 1 is outside the rule, which looks at tests against zero, so the
         // movcond keeps reading loc0.
         emit(INDEX_op_movcond, I64, {X(3), X(0), K64(1), X(4), X(5), TCG_COND_EQ});
     },
     " setcond_i64 loc1,loc1,loc2,ltu\n movcond_i64 loc3,loc1,$0x0,loc4,loc5,ne\n"
     " setcond_i64 loc0,loc1,loc2,lt\n add_i64 loc6,loc6,loc7\n"
     " movcond_i64 loc3,loc0,$0x0,loc4,loc5,ne\n"
     " setcond_i64 loc0,loc1,loc2,lt\n movcond_i64 loc3,loc0,$0x1,loc4,loc5,eq\n"},
    // Carry chains and double-width multiplies.
    {"addci after addco of constants that do not overflow: both become add",
     [] {
         // 2 + 3 is 5 without a carry. The carry going into the addci is then a known 0, and since
         // nothing reads a carry out of it, a plain add is enough.
         emit(INDEX_op_addco, I64, {X(0), K64(2), K64(3)});
         emit(INDEX_op_addci, I64, {X(1), X(2), X(3)});
     },
     " mov_i64 loc0,$0x5\n add_i64 loc1,loc2,loc3\n"},
    {"a known carry of 1 makes addci an add and 1 more",
     [] {
         // All ones plus 1 wraps to 0 with a carry of 1. The addci's constant takes the carry in:
         // loc2 + 7 + 1 is loc2 + 8.
         emit(INDEX_op_addco, I64, {X(0), K64(-1), K64(1)});
         emit(INDEX_op_addci, I64, {X(1), X(2), K64(7)});
     },
     " mov_i64 loc0,$0x0\n add_i64 loc1,loc2,$0x8\n"},
    {"subbio with a borrow of 1 and first input 5 is subbo from 4",
     [] {
         // 1 - 2 borrows, so the subbio computes 5 - loc2 - 1, which is 4 - loc2. It must still
         // produce a borrow for the op after it, hence subbo and not sub. Whether that borrow
         // occurs depends on loc2, so the last subbi stays as it is.
         emit(INDEX_op_subbo, I64, {X(0), K64(1), K64(2)});
         emit(INDEX_op_subbio, I64, {X(1), K64(5), X(2)});
         emit(INDEX_op_subbi, I64, {X(3), X(4), X(5)});
     },
     " mov_i64 loc0,$0xffffffffffffffff\n subbo_i64 loc1,$0x4,loc2\n subbi_i64 loc3,loc4,loc5\n"},
    {"mulu2 by 1 is a move and 0; muls2 by 1 shifts the sign down",
     [] {
         // The two outputs are the low and then the high half. An unsigned value times 1 has a
         // high half of 0. For the signed form the high half is 64 copies of the sign, made by
         // shifting the low half, already in loc3, right by 63.
         emit(INDEX_op_mulu2, I64, {X(0), X(1), X(2), K64(1)});
         emit(INDEX_op_muls2, I64, {X(3), X(4), K64(1), X(5)});
     },
     " mov_i64 loc0,loc2\n mov_i64 loc1,$0x0\n mov_i64 loc3,loc5\n sar_i64 loc4,loc3,$0x3f\n"},
    {"mulu2 of constants is two constants",
     [] { emit(INDEX_op_mulu2, I64, {X(0), X(1), K64(INT64_MIN), K64(6)}); },
     " mov_i64 loc1,$0x3\n mov_i64 loc0,$0x0\n"},
    // Bit fields.
    {"deposit of a field known 0 clears the field",
     [] {
         // The mask 0xf0 leaves bits 0 to 3 of loc0 known 0. Depositing these four bits into loc3
         // only clears them there, so an and with ~0xf does the work and loc0 is not read.
         emit(INDEX_op_and, I64, {X(0), X(1), K64(0xf0)});
         emit(INDEX_op_deposit, I64, {X(2), X(3), X(0), 0, 4});
     },
     " and_i64 loc0,loc1,$0xf0\n and_i64 loc2,loc3,$0xfffffffffffffff0\n"},
    {"deposit at 8 of 8 bits into 0 is a shift of a byte value",
     [] {
         // A byte has no bits above 7, so moving it to position 8 fills the field exactly and
         // needs no mask. The target is 0, so the shifted byte is the whole result.
         emit(INDEX_op_ld8u, I64, {X(0), temp_arg(tcgv_ptr_temp(tcg_env)), 16});
         emit(INDEX_op_deposit, I64, {X(1), K64(0), X(0), 8, 8});
     },
     " ld8u_i64 loc0,env,$0x10\n shl_i64 loc1,loc0,$0x8\n"},
    {"deposit at 0 into a value with no bits outside the field is the field's value",
     [] {
         // loc0 fits in 16 bits, so a 16-bit deposit at 0 replaces everything it holds and the
         // result is the field's value alone. loc1 is already small enough for a move; loc4 is
         // unknown and has to be cut to 16 bits by an extract.
         emit(INDEX_op_ld16u, I64, {X(0), temp_arg(tcgv_ptr_temp(tcg_env)), 16});
         emit(INDEX_op_shr, I64, {X(1), X(0), K64(5)});
         emit(INDEX_op_deposit, I64, {X(2), X(0), X(1), 0, 16});
         emit(INDEX_op_deposit, I64, {X(3), X(0), X(4), 0, 16});
     },
     " ld16u_i64 loc0,env,$0x10\n shr_i64 loc1,loc0,$0x5\n mov_i64 loc2,loc1\n"
     " extract_i64 loc3,loc4,$0x0,$0x10\n"},
    {"deposit at 8 into a byte value is a shift; a value with bits outside the field stays",
     [] {
         // loc2 has bits only at 8 to 15, just the field being replaced, so the first deposit is
         // loc1 shifted by 8. The second writes bits 0 to 7 of loc0, which may have bits 8 to 15
         // set that must survive. In the I32 op nothing is known of either input, so it stays too.
         emit(INDEX_op_ld16u, I64, {X(0), temp_arg(tcgv_ptr_temp(tcg_env)), 16});
         emit(INDEX_op_extract, I64, {X(1), X(0), 8, 8});
         emit(INDEX_op_and, I64, {X(2), X(0), K64(0xff00)});
         emit(INDEX_op_deposit, I64, {X(3), X(2), X(1), 8, 8});
         emit(INDEX_op_deposit, I64, {X(4), X(0), X(1), 0, 8});
         emit(INDEX_op_deposit, I32, {W(0), W(1), W(2), 0, 16});
     },
     " ld16u_i64 loc0,env,$0x10\n extract_i64 loc1,loc0,$0x8,$0x8\n and_i64 loc2,loc0,$0xff00\n"
     " shl_i64 loc3,loc1,$0x8\n deposit_i64 loc4,loc0,loc1,$0x0,$0x8\n"
     " deposit_i32 loc6,loc7,loc8,$0x0,$0x10\n"},
    {"a branch on a low byte, word or long being zero tests it in the extract's source",
     [] {
         // A low field is zero exactly when its source has no bit under the field's mask, so the
         // branch tests loc0 with 0xff and no longer reads loc1. The move to loc5 in between does
         // no harm, as it writes neither the source nor the extracted value. The 16-bit and 32-bit
         // fields use the masks 0xffff and 0xffffffff.
         emit(INDEX_op_extract, I64, {X(1), X(0), 0, 8});
         emit(INDEX_op_mov, I64, {X(5), K64(3)});
         emit(INDEX_op_brcond, I64, {X(1), K64(0), TCG_COND_NE, label_arg(label0)});
         emit(INDEX_op_extract, I64, {X(2), X(0), 0, 16});
         emit(INDEX_op_brcond, I64, {X(2), K64(0), TCG_COND_EQ, label_arg(label0)});
         emit(INDEX_op_extract, I64, {X(3), X(0), 0, 32});
         emit(INDEX_op_brcond, I64, {X(3), K64(0), TCG_COND_NE, label_arg(label0)});
     },
     " extract_i64 loc1,loc0,$0x0,$0x8\n mov_i64 loc5,$0x3\n brcond_i64 loc0,$0xff,tstne,$L0\n"
     " extract_i64 loc2,loc0,$0x0,$0x10\n brcond_i64 loc0,$0xffff,tsteq,$L0\n"
     " extract_i64 loc3,loc0,$0x0,$0x20\n brcond_i64 loc0,$0xffffffff,tstne,$L0\n"},
    {"the extract's source written in between, a field not at 0 or another comparison stay",
     [] {
         // loc0 is overwritten before the branch, so testing it would look at the new value. The
         // next pair fails for its position, 8 instead of 0, and the last for comparing with 1.
         emit(INDEX_op_extract, I64, {X(1), X(0), 0, 8});
         emit(INDEX_op_mov, I64, {X(0), X(4)});
         emit(INDEX_op_brcond, I64, {X(1), K64(0), TCG_COND_NE, label_arg(label0)});
         emit(INDEX_op_extract, I64, {X(2), X(4), 8, 8});
         emit(INDEX_op_brcond, I64, {X(2), K64(0), TCG_COND_EQ, label_arg(label0)});
         emit(INDEX_op_extract, I64, {X(3), X(4), 0, 8});
         emit(INDEX_op_brcond, I64, {X(3), K64(1), TCG_COND_EQ, label_arg(label0)});
     },
     " extract_i64 loc1,loc0,$0x0,$0x8\n mov_i64 loc0,loc4\n brcond_i64 loc1,$0x0,ne,$L0\n"
     " extract_i64 loc2,loc4,$0x8,$0x8\n brcond_i64 loc2,$0x0,eq,$L0\n"
     " extract_i64 loc3,loc4,$0x0,$0x8\n brcond_i64 loc3,$0x1,eq,$L0\n"},
    {"an unsigned compare of two 32-bit values just subtracted in place tests the difference's sign",
     [] {
         // Both values lie in 0..2^32-1, so their 64-bit difference cannot overflow and is
         // negative exactly when the first is smaller: 1 - 2 is -1. The sub overwrites loc0, but
         // loc2 still holds its old value, which is how the branch is seen to compare the sub's
         // inputs. The rewritten branch reads loc0, the first holder of the difference, and not
         // its copy loc3.
         emit(INDEX_op_extract, I64, {X(0), X(5), 0, 32});
         emit(INDEX_op_extract, I64, {X(1), X(4), 0, 32});
         emit(INDEX_op_mov, I64, {X(2), X(0)});
         emit(INDEX_op_sub, I64, {X(0), X(0), X(1)});
         emit(INDEX_op_mov, I64, {X(3), X(0)});
         emit(INDEX_op_brcond, I64, {X(2), X(1), TCG_COND_LTU, label_arg(label0)});
     },
     " extract_i64 loc0,loc5,$0x0,$0x20\n extract_i64 loc1,loc4,$0x0,$0x20\n mov_i64 loc2,loc0\n"
     " sub_i64 loc0,loc0,loc1\n mov_i64 loc3,loc0\n brcond_i64 loc0,$0x0,lt,$L0\n"},
    {"equality of any two values just subtracted, a signed order of 32-bit signed ones, test the difference",
     [] {
         // Equality needs no bound on the inputs: even with wrapping, a difference is 0 exactly
         // when the two values are equal. An order does need one. Both sextracts give values
         // within 32 signed bits, so their difference fits in 64 bits and its sign gives the
         // signed order.
         emit(INDEX_op_sub, I64, {X(2), X(0), X(1)});
         emit(INDEX_op_brcond, I64, {X(0), X(1), TCG_COND_EQ, label_arg(label0)});
         emit(INDEX_op_sextract, I64, {X(3), X(4), 0, 32});
         emit(INDEX_op_sextract, I64, {X(5), X(4), 8, 16});
         emit(INDEX_op_sub, I64, {X(2), X(3), X(5)});
         emit(INDEX_op_brcond, I64, {X(3), X(5), TCG_COND_GE, label_arg(label0)});
     },
     " sub_i64 loc2,loc0,loc1\n brcond_i64 loc2,$0x0,eq,$L0\n sextract_i64 loc3,loc4,$0x0,$0x20\n"
     " sextract_i64 loc5,loc4,$0x8,$0x10\n sub_i64 loc2,loc3,loc5\n brcond_i64 loc2,$0x0,ge,$L0\n"},
    {"an order of full-width values, a swapped or greater-than compare, or an input written between stay",
     [] {
         // Full-width values can wrap: 0 - (2^64 - 1) is 1, which is not negative although 0 is
         // the smaller value. The unsigned compare therefore has to stay.
         emit(INDEX_op_sub, I64, {X(2), X(0), X(1)});
         emit(INDEX_op_brcond, I64, {X(0), X(1), TCG_COND_LTU, label_arg(label0)});
         emit(INDEX_op_extract, I64, {X(3), X(4), 0, 32});
         emit(INDEX_op_extract, I64, {X(5), X(4), 0, 16});
         emit(INDEX_op_sub, I64, {X(2), X(3), X(5)});
         // The branch names the inputs in the opposite order to the sub, and the rule is not
         // applied even though ne is symmetric. The greater-than compare two ops further down is
         // kept as well.
         emit(INDEX_op_brcond, I64, {X(5), X(3), TCG_COND_NE, label_arg(label0)});
         emit(INDEX_op_sub, I64, {X(2), X(3), X(5)});
         emit(INDEX_op_brcond, I64, {X(3), X(5), TCG_COND_GTU, label_arg(label0)});
         emit(INDEX_op_sub, I64, {X(2), X(3), X(5)});
         // loc3 gets a new value after the sub, so the difference in loc2 says nothing of it any
         // more. The branch still changes in one way: loc3 is now a copy of loc0, and the older
         // slot is read.
         emit(INDEX_op_mov, I64, {X(3), X(0)});
         emit(INDEX_op_brcond, I64, {X(3), X(5), TCG_COND_EQ, label_arg(label0)});
     },
     " sub_i64 loc2,loc0,loc1\n brcond_i64 loc0,loc1,ltu,$L0\n extract_i64 loc3,loc4,$0x0,$0x20\n"
     " extract_i64 loc5,loc4,$0x0,$0x10\n sub_i64 loc2,loc3,loc5\n brcond_i64 loc5,loc3,ne,$L0\n"
     " sub_i64 loc2,loc3,loc5\n brcond_i64 loc3,loc5,gtu,$L0\n sub_i64 loc2,loc3,loc5\n"
     " mov_i64 loc3,loc0\n brcond_i64 loc0,loc5,eq,$L0\n"},
    {"an op reading a value and its copy reads the value twice",
     [] {
         // Reading loc1 as loc0 makes the add's two inputs the same slot. The xor of loc3 and loc2
         // then has equal inputs and gives 0, and that 0 travels on into the multiply, which is 0
         // whatever loc1 holds.
         emit(INDEX_op_mov, I64, {X(1), X(0)});
         emit(INDEX_op_add, I64, {X(2), X(0), X(1)});
         emit(INDEX_op_mov, I64, {X(3), X(2)});
         emit(INDEX_op_xor, I64, {X(4), X(3), X(2)});
         emit(INDEX_op_mul, I64, {X(5), X(1), X(4)});
     },
     " mov_i64 loc1,loc0\n add_i64 loc2,loc0,loc0\n mov_i64 loc3,loc2\n mov_i64 loc4,$0x0\n"
     " mov_i64 loc5,$0x0\n"},
    {"extract2 whose high part is known 0 is a shift",
     [] { emit(INDEX_op_extract2, I64, {X(0), X(1), K64(0), 12}); },
     " shr_i64 loc0,loc1,$0xc\n"},
    // What an op writes is known from its fold on; what a block knew of
    // it ends with the block.
    {"a move repeated in its block is removed, in the next block it is kept",
     [] {
         // The second move repeats what the block already knows and is dropped. The label starts a
         // new block that can be reached from elsewhere, where loc0 may hold something else, so
         // the third move has to stay.
         emit(INDEX_op_mov, I64, {X(0), X(1)});
         emit(INDEX_op_mov, I64, {X(0), X(1)});
         emit(INDEX_op_set_label, I32, {label_arg(label0)});
         emit(INDEX_op_mov, I64, {X(0), X(1)});
     },
     " mov_i64 loc0,loc1\n set_label $L0\n mov_i64 loc0,loc1\n"},
    {"a store over the bytes of one copy makes them a copy of the stored value only",
     [] {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         // The second store replaces loc0 as the holder of these bytes, so the load into loc2 is a
         // move from loc1. When loc1 is then changed, loc2 still holds the value and serves the
         // next load. When loc2 goes as well, loc5 already has it, and the last load leaves no op
         // at all.
         emit(INDEX_op_st, I64, {X(0), env, 0x20});
         emit(INDEX_op_st, I64, {X(1), env, 0x20});
         emit(INDEX_op_add, I64, {X(0), X(3), X(4)});
         emit(INDEX_op_ld, I64, {X(2), env, 0x20});
         emit(INDEX_op_add, I64, {X(1), X(3), X(4)});
         emit(INDEX_op_ld, I64, {X(5), env, 0x20});
         emit(INDEX_op_add, I64, {X(2), X(3), X(4)});
         emit(INDEX_op_ld, I64, {X(5), env, 0x20});
     },
     " st_i64 loc0,env,$0x20\n st_i64 loc1,env,$0x20\n add_i64 loc0,loc3,loc4\n"
     " mov_i64 loc2,loc1\n add_i64 loc1,loc3,loc4\n mov_i64 loc5,loc2\n"
     " add_i64 loc2,loc3,loc4\n"},
    {"constants stored over each other: only the last one stored is known",
     [] {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         // Each repeated store is dropped, but going back from 8 to 7 is a real store: having held
         // 7 earlier does not count. The st32 at 0x2c rewrites the upper half of the eight bytes,
         // so 7 must be stored again in full before the last load can be read as 7.
         emit(INDEX_op_st, I64, {K64(7), env, 0x28});
         emit(INDEX_op_st, I64, {K64(7), env, 0x28});
         emit(INDEX_op_st, I64, {K64(8), env, 0x28});
         emit(INDEX_op_st, I64, {K64(8), env, 0x28});
         emit(INDEX_op_st, I64, {K64(7), env, 0x28});
         emit(INDEX_op_ld, I64, {X(0), env, 0x28});
         emit(INDEX_op_st32, I32, {K32(1), env, 0x2c});
         emit(INDEX_op_st, I64, {K64(7), env, 0x28});
         emit(INDEX_op_ld, I64, {X(1), env, 0x28});
     },
     " st_i64 $0x7,env,$0x28\n st_i64 $0x8,env,$0x28\n st_i64 $0x7,env,$0x28\n"
     " mov_i64 loc0,$0x7\n st32_i32 $0x1,env,$0x2c\n st_i64 $0x7,env,$0x28\n"
     " mov_i64 loc1,$0x7\n"},
    {"a slot that was a copy in the last block is none in this one",
     [] {
         // The link between loc0 and loc1 made here must be gone after the label, so the same move
         // is kept there. The final move from loc2 is dropped, because within the new block both
         // loc0 and loc2 were made copies of loc1.
         emit(INDEX_op_mov, I64, {X(0), X(1)});
         emit(INDEX_op_set_label, I32, {label_arg(label0)});
         emit(INDEX_op_mov, I64, {X(2), X(1)});
         emit(INDEX_op_mov, I64, {X(0), X(1)});
         emit(INDEX_op_mov, I64, {X(0), X(2)});
     },
     " mov_i64 loc0,loc1\n set_label $L0\n mov_i64 loc2,loc1\n mov_i64 loc0,loc1\n"},
    {"outputs written first in a block join their source's copies there",
     [] {
         // The first block links all three slots and drops its last move. In the second block
         // links are made again from nothing: loc0 is copied from loc2, then loc2 itself is
         // rewritten from loc1. loc3 and loc2 end as copies of loc1, so the move between them goes
         // and the sub is 0.
         emit(INDEX_op_mov, I64, {X(2), X(1)});
         emit(INDEX_op_mov, I64, {X(0), X(1)});
         emit(INDEX_op_mov, I64, {X(0), X(2)});
         emit(INDEX_op_set_label, I32, {label_arg(label0)});
         emit(INDEX_op_mov, I64, {X(0), X(2)});
         emit(INDEX_op_mov, I64, {X(3), X(1)});
         emit(INDEX_op_mov, I64, {X(2), X(1)});
         emit(INDEX_op_mov, I64, {X(3), X(2)});
         emit(INDEX_op_sub, I64, {X(4), X(3), X(2)});
     },
     " mov_i64 loc2,loc1\n mov_i64 loc0,loc1\n set_label $L0\n mov_i64 loc0,loc2\n"
     " mov_i64 loc3,loc1\n mov_i64 loc2,loc1\n mov_i64 loc4,$0x0\n"},
    {"a constant written in one block is unknown in the next",
     [] {
         // Within the block 5 + 1 folds to 6. After the label loc0 is unknown, so both adds must
         // be emitted, and they read the slot rather than the constant.
         emit(INDEX_op_mov, I64, {X(0), K64(5)});
         emit(INDEX_op_add, I64, {X(1), X(0), K64(1)});
         emit(INDEX_op_set_label, I32, {label_arg(label0)});
         emit(INDEX_op_add, I64, {X(0), X(0), K64(1)});
         emit(INDEX_op_add, I64, {X(1), X(0), K64(1)});
     },
     " mov_i64 loc0,$0x5\n mov_i64 loc1,$0x6\n set_label $L0\n add_i64 loc0,loc0,$0x1\n"
     " add_i64 loc1,loc0,$0x1\n"},
    {"a slot discarded and written again is no copy of what it held",
     [] {
         emit(INDEX_op_mov, I64, {X(0), X(1)});
         // The discard ends what is known of loc0, so the same move after it is not a repetition
         // and stays. From there on the copies work as usual: loc2 is read from loc1, and the last
         // move is redundant.
         emit(INDEX_op_discard, I64, {X(0)});
         emit(INDEX_op_mov, I64, {X(0), X(1)});
         emit(INDEX_op_mov, I64, {X(2), X(0)});
         emit(INDEX_op_mov, I64, {X(2), X(1)});
     },
     " mov_i64 loc0,loc1\n discard loc0\n mov_i64 loc0,loc1\n mov_i64 loc2,loc1\n"},
};

}  // namespace

// The parameter is a row index into kCases, so each folding rule is reported as a test of its own.
class TcgFold : public ::testing::TestWithParam<int> {};

TEST_P(TcgFold, ShowsTheFoldedForm)
{
    const FoldCase &c = kCases[GetParam()];
    // The comparison is of the whole text. The case's name is added to the failure message because
    // the test's own name shows just the index.
    EXPECT_EQ(optimized(c.build), c.folded) << c.name;
}

// Range excludes its upper end, and the count comes from the array, so a row added to kCases is
// run without a change here.
INSTANTIATE_TEST_SUITE_P(Rules, TcgFold,
                         ::testing::Range(0, (int)(sizeof(kCases) / sizeof(kCases[0]))));

// With the oldest copy off, a read of a temporary's copy of equal kind
// keeps the slot it names and the moves that made the copies stay read.
TEST(TcgFoldCopies, TiesKeepTheNamedSlotWhenTheOldestCopyIsOff)
{
    // Used for both settings, so any difference between the two dumps comes from the flag alone.
    const auto build = [] {
        emit(INDEX_op_mov, I64, {X(1), X(0)});
        emit(INDEX_op_mov, I64, {X(2), X(1)});
        emit(INDEX_op_brcond, I64, {X(2), K64(2), TCG_COND_LTU, label_arg(label0)});
        emit(INDEX_op_add, I64, {X(3), X(1), X(4)});
    };
    // The flag is a global shared with the other tests. It is put back before the comparisons, so
    // a mismatch cannot leave it changed.
    const bool saved = tcg_opt_oldest_copy;
    tcg_opt_oldest_copy = false;
    const std::string off = optimized(build);
    tcg_opt_oldest_copy = true;
    const std::string on = optimized(build);
    tcg_opt_oldest_copy = saved;
    EXPECT_EQ(off, " mov_i64 loc1,loc0\n mov_i64 loc2,loc1\n brcond_i64 loc2,$0x2,ltu,$L0\n"
                   " add_i64 loc3,loc1,loc4\n");
    // With the flag on, loc2 and loc1 are both read as loc0. With it off, each op names the slot
    // it was given: the branch reads loc2 and the add reads loc1.
    EXPECT_EQ(on, " mov_i64 loc1,loc0\n mov_i64 loc2,loc0\n brcond_i64 loc0,$0x2,ltu,$L0\n"
                  " add_i64 loc3,loc0,loc4\n");
}

// A global given another global's value (the lazy flags' copy of a
// register just computed) leaves reads of either to the one that held it
// first with the oldest global on, so the later one is only stored; off, a
// read keeps the global it names. A later write of the first ends the
// copy: reads of the second then take the second.
TEST(TcgFoldCopies, ReadsOfAGlobalsCopyTakeTheGlobalThatHeldItFirst)
{
    // The globals belong to the harness and not to one translation, so their arguments can be
    // taken once here and used in both runs below. They print as a0 and a1.
    const uint64_t g0 = temp_arg(tcgv_i64_temp(harness().g64[0]));
    const uint64_t g1 = temp_arg(tcgv_i64_temp(harness().g64[1]));
    const auto build = [&] {
        emit(INDEX_op_add, I64, {g0, X(0), K64(8)});
        emit(INDEX_op_mov, I64, {g1, g0});
        // The one op whose text depends on the flag: a1 is a copy of a0 at this point, so it is
        // read as a0 with the flag on. After the next add has changed a0, the last add reads a1
        // under either setting.
        emit(INDEX_op_add, I64, {X(1), g1, K64(1)});
        emit(INDEX_op_add, I64, {g0, g0, X(2)});
        emit(INDEX_op_add, I64, {X(3), g1, K64(2)});
    };
    const bool saved = tcg_opt_oldest_global;
    tcg_opt_oldest_global = false;
    const std::string off = optimized(build);
    tcg_opt_oldest_global = true;
    const std::string on = optimized(build);
    tcg_opt_oldest_global = saved;
    EXPECT_EQ(off, " add_i64 a0,loc0,$0x8\n mov_i64 a1,a0\n add_i64 loc1,a1,$0x1\n"
                   " add_i64 a0,a0,loc2\n add_i64 loc3,a1,$0x2\n");
    EXPECT_EQ(on, " add_i64 a0,loc0,$0x8\n mov_i64 a1,a0\n add_i64 loc1,a0,$0x1\n"
                  " add_i64 a0,a0,loc2\n add_i64 loc3,a1,$0x2\n");
}

// The block's memory copies live in a short list and move into a tree when
// there are many: stores and loads fold the same way on both sides of the
// move, and after the block ends nothing is remembered on either side.
TEST(TcgFoldMemCopies, SameFoldsHoweverManyCopiesTheBlockHolds)
{
    // Prints a number as the dump does, so the expected text can be worked out from the same
    // values that go into the ops.
    auto hex = [](uint64_t v) {
        char b[32];
        snprintf(b, sizeof b, "$0x%llx", (unsigned long long)v);
        return std::string(b);
    };
    // The offsets are 8 apart, the size of one I64 store, so the stored ranges touch but do not
    // overlap and each store leaves its neighbours' copies alone.
    auto ofs = [](int i) { return (uint64_t)(0x100 + 8 * i); };
    // The counts lie just below, at and just above 16, with one small and one much larger, to
    // cover both ways of holding the copies.
    for (int n : {3, 15, 16, 17, 18, 40}) {
        // For each n used here mid differs from 0 and from n - 1 (n = 3 gives 1), so the narrower
        // store below hits neither of the two slots that are checked later.
        int mid = n / 2;
        std::string want;
        // The callback emits each op and appends the text expected for it side by side. It runs
        // once, inside optimized(), so want is complete only when that call has returned.
        std::string out = optimized([&] {
            uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
            for (int i = 0; i < n; i++) {
                emit(INDEX_op_st, I64, {K64(0x1000 + i), env, ofs(i)});
                want += " st_i64 " + hex(0x1000 + i) + ",env," + hex(ofs(i)) + "\n";
            }
            // The bytes already hold these constants.
            emit(INDEX_op_st, I64, {K64(0x1000 + n - 1), env, ofs(n - 1)});
            emit(INDEX_op_st, I64, {K64(0x1000), env, ofs(0)});
            // A load of stored bytes is the constant stored.
            emit(INDEX_op_ld, I64, {X(0), env, ofs(mid)});
            want += " mov_i64 loc0," + hex(0x1000 + mid) + "\n";
            // A narrower store into them ends that copy only.
            emit(INDEX_op_st32, I32, {W(0), env, ofs(mid) + 4});
            want += " st32_i32 loc6,env," + hex(ofs(mid) + 4) + "\n";
            emit(INDEX_op_ld, I64, {X(1), env, ofs(mid)});
            want += " ld_i64 loc1,env," + hex(ofs(mid)) + "\n";
            emit(INDEX_op_ld, I64, {X(2), env, ofs(mid)});
            want += " mov_i64 loc2,loc1\n";
            // Shows that the copy at the far end survived the narrower store in the middle.
            emit(INDEX_op_ld, I64, {X(3), env, ofs(n - 1)});
            want += " mov_i64 loc3," + hex(0x1000 + n - 1) + "\n";
            // A new block knows nothing of the stores before it.
            emit(INDEX_op_set_label, I32, {label_arg(label0)});
            want += " set_label $L0\n";
            // The label began a new block, so the constant stored here before it may not be used.
            // The load does start a new copy, which the last load of the test reads as loc4 even
            // after a store to another offset.
            emit(INDEX_op_ld, I64, {X(4), env, ofs(0)});
            want += " ld_i64 loc4,env," + hex(ofs(0)) + "\n";
            emit(INDEX_op_st, I64, {K64(7), env, ofs(n - 1)});
            emit(INDEX_op_st, I64, {K64(7), env, ofs(n - 1)});
            want += " st_i64 $0x7,env," + hex(ofs(n - 1)) + "\n";
            emit(INDEX_op_ld, I64, {X(5), env, ofs(0)});
            want += " mov_i64 loc5,loc4\n";
        });
        EXPECT_EQ(out, want) << n << " copies";
    }
}

// Records of memory copies freed at a block end serve the next blocks:
// each block stores constants and loads them back, and every load is the
// constant its own block stored.
TEST(TcgFoldMemCopies, RecordsFreedAtABlockEndServeTheNextBlocks)
{
    auto hex = [](uint64_t v) {
        char b[32];
        snprintf(b, sizeof b, "$0x%llx", (unsigned long long)v);
        return std::string(b);
    };
    for (int n : {1, 3, 16, 17, 40}) {
        std::string want;
        std::string out = optimized([&] {
            uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
            for (int b = 0; b < 4; b++) {
                // Fewer copies in some blocks, more in others.
                int m = b == 1 ? 1 : n + b;
                for (int i = 0; i < m; i++) {
                    // The offsets are the same in every block, but the values carry the block
                    // number: 0x100 upwards in the first, 0x200 upwards in the second. A record
                    // left over from an earlier block would show as a wrong constant.
                    uint64_t v = 0x100 * (b + 1) + i, ofs = 0x200 + 8 * i;
                    emit(INDEX_op_st, I64, {K64((int64_t)v), env, ofs});
                    want += " st_i64 " + hex(v) + ",env," + hex(ofs) + "\n";
                }
                for (int i = 0; i < m; i++) {
                    // Six slots are reused in turn. Neighbouring uses of one slot get different
                    // constants, so none of these moves is a repetition that could be dropped.
                    emit(INDEX_op_ld, I64, {X(i % 6), env, 0x200 + 8 * (uint64_t)i});
                    want += " mov_i64 loc" + std::to_string(i % 6) + "," +
                            hex(0x100 * (b + 1) + i) + "\n";
                }
                // Each block ends in a label of its own. label0 already took number 0, so the
                // label of block b prints as b + 1.
                TCGBranchLabel *l = gen_new_label();
                emit(INDEX_op_set_label, I32, {label_arg(l)});
                want += " set_label $L" + std::to_string(b + 1) + "\n";
            }
        });
        EXPECT_EQ(out, want) << n << " copies";
    }
}

// More slots than one run of knowledge records holds, in two blocks: in
// the first a chain of adds from a constant folds to constants, in the
// second what the first knew of them is gone.
TEST(TcgFoldSlots, KnowledgeOfManySlotsStaysApart)
{
    // The sizes sit on both sides of 16 and 32, with one well beyond, so that the slots fall
    // within one run of records, fill it, or spill into further ones.
    for (int n : {2, 15, 16, 17, 31, 32, 33, 100}) {
        std::string want;
        std::string out = optimized([&] {
            std::vector<uint64_t> t;
            for (int i = 0; i < n; i++) {
                t.push_back(temp_arg(tcg_temp_new_internal(I64, KIND_TB)));
            }
            // optimized() has already made twelve slots, so the first one made here is loc12.
            auto name = [](int i) { return "loc" + std::to_string(12 + i); };
            emit(INDEX_op_mov, I64, {t[0], K64(1)});
            want += " mov_i64 " + name(0) + ",$0x1\n";
            for (int i = 1; i < n; i++) {
                // Each add is folded from the value of the slot before it: 1, then 1 + 1 = 2, 2 +
                // 2 = 4, 4 + 3 = 7. In closed form slot i holds 1 + i(i + 1)/2, and for i = 3 that
                // is 7. One slot whose knowledge is lost or mixed up spoils all that follow.
                emit(INDEX_op_add, I64, {t[i], t[i - 1], K64(i)});
                char v[32];
                snprintf(v, sizeof v, "$0x%x", 1 + i * (i + 1) / 2);
                want += " mov_i64 " + name(i) + "," + v + "\n";
            }
            emit(INDEX_op_set_label, I32, {label_arg(label0)});
            want += " set_label $L0\n";
            // t[0] is not written in this block, so nothing is known at the head of the chain and
            // every add has to stay. A constant remembered from before the label would turn one of
            // them into a move.
            for (int i = 1; i < n; i++) {
                emit(INDEX_op_add, I64, {t[i], t[i - 1], K64(1)});
                want += " add_i64 " + name(i) + "," + name(i - 1) + ",$0x1\n";
            }
            // Equal inputs give 0 with no need to know the value, so this folds even though the
            // slot is unknown in the second block.
            emit(INDEX_op_sub, I64, {X(0), t[n - 1], t[n - 1]});
            want += " mov_i64 loc0,$0x0\n";
        });
        EXPECT_EQ(out, want) << n << " slots";
    }
}

// A translation knows nothing of a global from the one before it: the
// records stay in the context from one translation to the next, and only
// their block count tells the old ones; after the count is started again
// (as before it could wrap) the old records are cleared as well.
TEST(TcgFoldSlots, NothingKnownOfAGlobalOutlivesItsTranslation)
{
    const uint64_t g = temp_arg(tcgv_i64_temp(harness().g64[0]));
    // The same three translations run twice, first with the block count going on as it is and then
    // with the count set high before each of them.
    for (bool restart : {false, true}) {
        auto next = [&] {
            if (restart) {
                // UINT32_MAX / 2 + 1 is 0x80000000, the upper half of the counter's range. Writing
                // it before a translation brings about the restart without running billions of
                // blocks.
                tcg_ctx->opt_ebb = UINT32_MAX / 2 + 1;
            }
        };
        next();
        // Leaves two things that could leak: a0 known as 5 and loc0 known as 6. The next two
        // translations read one of them each, and both adds must stay unfolded.
        EXPECT_EQ(optimized([&] {
                      emit(INDEX_op_mov, I64, {g, K64(5)});
                      emit(INDEX_op_add, I64, {X(0), g, K64(1)});
                  }),
                  " mov_i64 a0,$0x5\n mov_i64 loc0,$0x6\n")
            << restart;
        // Nor of a slot made at the index of one the translation before knew.
        next();
        EXPECT_EQ(optimized([&] { emit(INDEX_op_add, I64, {X(1), X(0), K64(1)}); }),
                  " add_i64 loc1,loc0,$0x1\n")
            << restart;
        next();
        EXPECT_EQ(optimized([&] { emit(INDEX_op_add, I64, {X(0), g, K64(1)}); }),
                  " add_i64 loc0,a0,$0x1\n")
            << restart;
    }
}

// A translation that leaves the optimizer early, as running out of value
// slots makes it (a folded constant needs a slot of its own), leaves none
// of its records current: the next translation starts its slots afresh at
// the same indexes, and the global that was a copy of one of them must not
// still be linked to it.
TEST(TcgFoldSlots, ATranslationLeftEarlyLeavesNothingCurrent)
{
    // Taken before the translation that is left early and used again after it, which works because
    // the global belongs to the harness and not to one translation.
    const uint64_t g = temp_arg(tcgv_i64_temp(harness().g64[0]));
    sigjmp_buf jb;
    sigjmp_buf *const saved = tcg_ctx->jmp_trans;
    volatile bool left = false;
    // sigsetjmp returns 0 when called directly, and the branch below then runs the translation.
    // Running out of slots jumps back here with a nonzero result, which leads to the else. The
    // second argument 0 means that the signal mask is not saved.
    if (sigsetjmp(jb, 0) == 0) {
        optimized([&] {
            // Set from within the callback, so the jump target covers this case's own ops and the
            // optimizer's run after them.
            tcg_ctx->jmp_trans = &jb;
            // Links loc0 to the global. This is the link that must not be current in the next
            // translation, where loc0 is a new slot at the same index.
            emit(INDEX_op_mov, I64, {X(0), g});
            emit(INDEX_op_mov, I64, {X(2), K64(3)});
            // The constant is made before the slots are used up, since it needs one itself. The
            // optimizer is then the first to ask for a slot that is not there.
            const uint64_t four = K64(4);
            while (tcg_ctx->nb_temps < TCG_MAX_TEMPS) {
                tcg_temp_new_internal(I64, KIND_EBB);
            }
            // loc2 is known to be 3, so the add folds to 3 + 4 = 7. That constant has not been
            // made yet, and making it is what runs out of slots.
            emit(INDEX_op_add, I64, {X(1), X(2), four});  // 7: no slot left for it
        });
    } else {
        left = true;
    }
    // Restored on both ways and before the ASSERT, which returns from the test on failure: jb
    // lives in this function's frame and must not stay installed after it.
    tcg_ctx->jmp_trans = saved;
    ASSERT_TRUE(left) << "the optimizer found a slot for the folded constant";
    // Writes the global and reads it back through a fold. A link left over from the abandoned
    // translation would tie a0 to the new loc0 while loc0 is written.
    EXPECT_EQ(optimized([&] {
                  emit(INDEX_op_mov, I64, {g, K64(5)});
                  emit(INDEX_op_add, I64, {X(0), g, K64(1)});
              }),
              " mov_i64 a0,$0x5\n mov_i64 loc0,$0x6\n");
}

// The op stream dump: the fixed text of the log.
namespace {

// These rows run with the optimizer off, so the text shows the ops just as they were emitted and a
// change in folding cannot affect them.
const FoldCase kDumpCases[] = {
    {"barrier names",
     [] {
         emit(INDEX_op_mb, I32, {0x3f});
         emit(INDEX_op_mb, I32, {0});
         emit(INDEX_op_mb, I32, {TCG_BAR_LDAQ | TCG_MO_LD_LD | TCG_MO_LD_ST});
     },
     " mb seq:all\n mb none:none\n mb acq:rr+rw\n"},
    {"conditions by name, test conditions included",
     [] {
         emit(INDEX_op_setcond, I64, {X(0), X(1), X(2), TCG_COND_TSTEQ});
         // The condition is given as the bare number 4, which has no name in the dump, so it is
         // printed in hex like any other constant argument.
         emit(INDEX_op_setcond, I32, {W(0), W(1), W(2), 4});
     },
     " setcond_i64 loc0,loc1,loc2,tsteq\n setcond_i32 loc6,loc7,loc8,$0x4\n"},
    {"guest memory ops by name, unusual descriptors numerically",
     [] {
         // The low five bits are the index, 2, and the rest is the descriptor. Its own low five
         // bits, 3, print as leq and the 3 above them as al8. The two ops below use descriptors
         // that have no name, so the dump falls back to hex but still splits off the index.
         emit(INDEX_op_yavo_ld, I64, {X(0), X(1), (((3u << 5) | 3u) << 5) | 2});
         emit(INDEX_op_yavo_ld, I32, {W(0), X(1), (0x1eu << 5) | 1});
         emit(INDEX_op_yavo_st, I64, {X(0), X(1), (0x1000u << 5) | 0});
     },
     " yavo_ld_i64 loc0,loc1,al8+leq,2\n yavo_ld_i32 loc6,loc1,$0x1e,1\n"
     " yavo_st_i64 loc0,loc1,$0x1000,0\n"},
    {"byte swap flags",
     [] {
         emit(INDEX_op_bswap16, I32, {W(0), W(1), BSWAP_IZ | BSWAP_OS});
         // With no flags set the list is empty and the line ends in the comma. The 9 given to
         // bswap64 below is not printed as flag names but in hex.
         emit(INDEX_op_bswap32, I64, {X(0), X(1), 0});
         emit(INDEX_op_bswap64, I64, {X(0), X(1), 9});
     },
     " bswap16_i32 loc6,loc7,iz,os\n bswap32_i64 loc0,loc1,\n bswap64_i64 loc0,loc1,$0x9\n"},
    {"vector heads have no leading blank",
     [] {
         // Made as KIND_EBB, so it prints as tmp rather than loc. It is the thirteenth slot of the
         // translation, hence number 12.
         TCGValue *v = tcg_temp_new_internal(TCG_TYPE_V128, KIND_EBB);
         TCGOpRecord *op = emit(INDEX_op_add_vec, TCG_TYPE_V128, {temp_arg(v), temp_arg(v), temp_arg(v)});
         // For a vector op the second parameter gives the element size, and 0 prints as e8. The
         // head is the op name followed by the vector type and this size.
         op->param2 = 0;
     },
     "add_vec v128,e8,tmp12,tmp12,tmp12\n"},
    {"labels and constants",
     [] {
         emit(INDEX_op_set_label, I32, {label_arg(label0)});
         // Constants print at the width of their type: -1 has sixteen hex digits as I64 here and
         // eight as I32 in the add below.
         emit(INDEX_op_st, I64, {K64(-1), temp_arg(tcgv_ptr_temp(tcg_env)), 8});
         emit(INDEX_op_add, I32, {W(0), W(1), K32(-1)});
     },
     " set_label $L0\n st_i64 $0xffffffffffffffff,env,$0x8\n add_i32 loc6,loc7,$0xffffffff\n"},
};

}  // namespace

class TcgDump : public ::testing::TestWithParam<int> {};

TEST_P(TcgDump, PrintsTheFixedForm)
{
    const FoldCase &c = kDumpCases[GetParam()];
    // The false keeps the optimizer out, so the text is the plain output of the dump.
    EXPECT_EQ(optimized(c.build, false), c.folded) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Ops, TcgDump,
                         ::testing::Range(0, (int)(sizeof(kDumpCases) / sizeof(kDumpCases[0]))));

// After liveness the dump shows sync and dead columns and preferences.
TEST(TcgDumpLife, ColumnsAfterLiveness)
{
    Harness &h = harness();
    std::string d;
    // Unlike optimized(), this takes the code through the whole compile, and the dump is received
    // in d with its life data.
    compile([&] {
        tcg_gen_insn_start(0x10, 0, 0);
        TCGValueI64 t = tcg_temp_new_i64();
        tcg_gen_add_i64(t, h.g64[0], h.g64[1]);
        tcg_gen_mov_i64(h.g64[2], t);
        tcg_gen_exit_tb(nullptr, 0);
    }, false, nullptr, &d);
    // Ops with life data are padded to column 40.
    auto pad = [](std::string op) { return op + std::string(40 - op.size(), ' '); };
    // The numbers are argument positions, outputs first. In the add, inputs 1 and 2 are not used
    // afterwards. In the mov, output 0 is a global, so it is synced to memory and its register is
    // free at once, and the temporary in position 1 has had its last use.
    EXPECT_EQ(d, "\n ---- 0000000000000010 0000000000000000 0000000000000000\n" +
                     pad(" add_i64 tmp0,a0,a1") + "  dead: 1 2\n" +
                     pad(" mov_i64 a2,tmp0") + "  sync: 0  dead: 0 1\n" + " exit_tb $0x0\n");
}

// Stores into the instruction scratch that nothing reads go; those a later
// op may read stay.
struct ScratchCase {
    const char *name;
    std::function<void()> build;
    const char *left;
};

// Offset from env of the scratch the test sets up. With its size of 64 bytes it covers 0x800 to
// 0x83f.
constexpr uint64_t kScratch = 0x800;

// Marks the start of the next guest instruction, the point from which what was left in the scratch
// no longer counts.
void insn_start()
{
    emit(INDEX_op_insn_start, I64, {0x1000, 0, 0});
}

const ScratchCase kScratchCases[] = {
    {"a store the next instruction never reads goes",
     [] {
         // Two ways for a store to be dead: the first is followed by a new instruction, the second
         // by the end of the ops. Neither is read before that, so just the instruction line
         // remains.
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         emit(INDEX_op_st, I64, {X(0), env, kScratch});
         insn_start();
         emit(INDEX_op_st, I64, {X(1), env, kScratch + 8});
     },
     "\n ---- 0000000000001000 0000000000000000 0000000000000000\n"},
    {"a store read back through a copy goes",
     [] {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         // The order of the two effects matters: the load first becomes a move from loc0, and with
         // that the store has lost its only reader and can go.
         emit(INDEX_op_st, I64, {X(0), env, kScratch + 16});
         emit(INDEX_op_ld, I64, {X(1), env, kScratch + 16});
         emit(INDEX_op_exit_tb, I64, {0});
     },
     " mov_i64 loc1,loc0\n exit_tb $0x0\n"},
    {"a narrower read keeps the store",
     [] {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         emit(INDEX_op_st, I64, {X(0), env, kScratch});
         // The load takes the upper four bytes of the stored eight. It is not folded into a use of
         // loc0, so it really reads memory and the store has to stay.
         emit(INDEX_op_ld32u, I64, {X(1), env, kScratch + 4});
         insn_start();
     },
     " st_i64 loc0,env,$0x800\n ld32u_i64 loc1,env,$0x804\n"
     "\n ---- 0000000000001000 0000000000000000 0000000000000000\n"},
    {"a branch keeps the store: its target may read it",
     [] {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         emit(INDEX_op_st, I64, {X(0), env, kScratch});
         emit(INDEX_op_brcond, I64, {X(1), K64(0), TCG_COND_EQ, label_arg(label0)});
         emit(INDEX_op_set_label, I32, {label_arg(label0)});
         insn_start();
     },
     " st_i64 loc0,env,$0x800\n brcond_i64 loc1,$0x0,eq,$L0\n set_label $L0\n"
     "\n ---- 0000000000001000 0000000000000000 0000000000000000\n"},
    {"stores beside the scratch or across its end stay",
     [] {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         // The first store ends at 0x7ff, just below the scratch. The other two start inside it
         // but run past its last byte: 0x83c + 8 is 0x844 and 0x83e + 4 is 0x842, while the
         // scratch ends before 0x840. Bytes outside may be read by anyone, so all three stay.
         emit(INDEX_op_st, I64, {X(0), env, kScratch - 8});
         emit(INDEX_op_st, I64, {X(1), env, kScratch + 60});
         emit(INDEX_op_st32, I32, {W(0), env, kScratch + 62});
         insn_start();
     },
     " st_i64 loc0,env,$0x7f8\n st_i64 loc1,env,$0x83c\n st32_i32 loc6,env,$0x83e\n"
     "\n ---- 0000000000001000 0000000000000000 0000000000000000\n"},
};

TEST(TcgScratchStores, DeadOnesGo)
{
    // The scratch is a setting that outlasts a translation. It holds for the whole loop and is
    // taken back below, so that other tests run without one.
    tcg_set_insn_scratch((intptr_t)kScratch, 64);
    for (const ScratchCase &c : kScratchCases) {
        EXPECT_EQ(optimized(c.build), c.left) << c.name;
    }
    // Without a scratch every store stays.
    tcg_set_insn_scratch(0, 0);
    // Runs the first case again, whose stores both went above. With a size of 0 no offset lies in
    // the scratch, so now both remain.
    EXPECT_EQ(optimized(kScratchCases[0].build),
              " st_i64 loc0,env,$0x800\n"
              "\n ---- 0000000000001000 0000000000000000 0000000000000000\n"
              " st_i64 loc1,env,$0x808\n");
}

// Vector stores into the CPU state that a later vector store of the same
// bytes overwrites, with nothing between that could read them, go.
struct OverwriteCase {
    const char *name;
    std::function<void(uint64_t, uint64_t, uint64_t)> build;  // two V128, one V256
    const char *left;
};

// Offset from env used for the vector stores. It lies outside the range used as scratch above, so
// these cases depend on the overwrite rule alone.
constexpr uint64_t kXmm = 0x400;

const OverwriteCase kOverwriteCases[] = {
    {"a store stored over in the next instruction goes",
     [](uint64_t a, uint64_t b, uint64_t) {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         emit(INDEX_op_st_vec, TCG_TYPE_V128, {a, env, kXmm});
         // The new instruction reads nothing of the CPU state, so the first store may be dropped
         // across it.
         insn_start();
         emit(INDEX_op_st_vec, TCG_TYPE_V128, {b, env, kXmm});
     },
     "\n ---- 0000000000001000 0000000000000000 0000000000000000\n"
     "st_vec v128,e8,loc13,env,$0x400\n"},
    {"a wider store covers a narrower one",
     [](uint64_t a, uint64_t, uint64_t y) {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         // The first store covers 0x410 to 0x41f and the second 0x400 to 0x41f, so the later one
         // replaces all its bytes although it starts elsewhere.
         emit(INDEX_op_st_vec, TCG_TYPE_V128, {a, env, kXmm + 16});
         emit(INDEX_op_st_vec, TCG_TYPE_V256, {y, env, kXmm});
     },
     "st_vec v256,e8,loc14,env,$0x400\n"},
    {"a narrower store keeps the wider one",
     [](uint64_t a, uint64_t, uint64_t y) {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         // The second store replaces 0x400 to 0x40f only. The upper half, 0x410 to 0x41f, is still
         // the first store's, so both are needed.
         emit(INDEX_op_st_vec, TCG_TYPE_V256, {y, env, kXmm});
         emit(INDEX_op_st_vec, TCG_TYPE_V128, {a, env, kXmm});
     },
     "st_vec v256,e8,loc14,env,$0x400\nst_vec v128,e8,loc12,env,$0x400\n"},
    {"a load of some of its bytes keeps it",
     [](uint64_t a, uint64_t b, uint64_t) {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         emit(INDEX_op_st_vec, TCG_TYPE_V128, {a, env, kXmm});
         // Reads 0x408 to 0x40f, the upper half of what was just stored, before the second store
         // replaces it.
         emit(INDEX_op_ld, I64, {X(0), env, kXmm + 8});
         emit(INDEX_op_st_vec, TCG_TYPE_V128, {b, env, kXmm});
     },
     "st_vec v128,e8,loc12,env,$0x400\n ld_i64 loc0,env,$0x408\n"
     "st_vec v128,e8,loc13,env,$0x400\n"},
    {"a load through another base keeps it",
     [](uint64_t a, uint64_t b, uint64_t) {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         emit(INDEX_op_st_vec, TCG_TYPE_V128, {a, env, kXmm});
         // The address comes from loc1, of which nothing is known. It could point into the CPU
         // state, so the load has to be taken as a possible reader.
         emit(INDEX_op_ld, I64, {X(0), X(1), 0});
         emit(INDEX_op_st_vec, TCG_TYPE_V128, {b, env, kXmm});
     },
     "st_vec v128,e8,loc12,env,$0x400\n ld_i64 loc0,loc1,$0x0\n"
     "st_vec v128,e8,loc13,env,$0x400\n"},
    {"a branch or a label between keeps it",
     [](uint64_t a, uint64_t b, uint64_t) {
         uint64_t env = temp_arg(tcgv_ptr_temp(tcg_env));
         // The bytes at 0x400 are stored again only at the end, after a branch that could leave
         // with them, so this store stays. The store at 0x410 before the label is repeated right
         // after it and stays as well, since a label lies between the two.
         emit(INDEX_op_st_vec, TCG_TYPE_V128, {a, env, kXmm});
         emit(INDEX_op_brcond, I64, {X(1), K64(0), TCG_COND_EQ, label_arg(label0)});
         emit(INDEX_op_st_vec, TCG_TYPE_V128, {b, env, kXmm + 16});
         emit(INDEX_op_set_label, I32, {label_arg(label0)});
         emit(INDEX_op_st_vec, TCG_TYPE_V128, {b, env, kXmm + 16});
         emit(INDEX_op_st_vec, TCG_TYPE_V128, {b, env, kXmm});
     },
     "st_vec v128,e8,loc12,env,$0x400\n brcond_i64 loc1,$0x0,eq,$L0\n"
     "st_vec v128,e8,loc13,env,$0x410\n set_label $L0\n"
     "st_vec v128,e8,loc13,env,$0x410\nst_vec v128,e8,loc13,env,$0x400\n"},
};

TEST(TcgVectorStores, OverwrittenOnesGo)
{
    for (const OverwriteCase &c : kOverwriteCases) {
        // The vector slots are made inside the callback, because optimized() starts the
        // translation and makes its own twelve slots first.
        EXPECT_EQ(optimized([&] {
                      uint64_t a = temp_arg(tcg_temp_new_internal(TCG_TYPE_V128, KIND_TB));
                      uint64_t b = temp_arg(tcg_temp_new_internal(TCG_TYPE_V128, KIND_TB));
                      uint64_t y = temp_arg(tcg_temp_new_internal(TCG_TYPE_V256, KIND_TB));
                      c.build(a, b, y);
                  }),
                  c.left)
            << c.name;
    }
}

// A translation-wide temporary that both ways out of a branch forward find
// dead (discarded after the label, unused after the branch) is not stored
// for the branch; one that the code after the label reads is.
TEST(TcgDumpLife, TemporaryDeadAtTheBranchTargetStaysInItsRegister)
{
    Harness &h = harness();
    // The two runs differ in a single op after the label, a read or a discard of t, so a change in
    // the sync mark can be put down to that.
    for (bool read_after_label : {false, true}) {
        std::string d;
        compile([&] {
            tcg_gen_insn_start(0x10, 0, 0);
            TCGValueI64 t = tcg_temp_new_i64();
            // Live across a label first: a temporary of the whole
            // translation, not of one block.
            tcg_gen_add_i64(t, h.g64[0], h.g64[1]);
            // The branch and its label cut the code between the write of t and the read that
            // follows. The read keeps t live across the block's end.
            TCGBranchLabel *l0 = gen_new_label();
            tcg_gen_brcondi_i64(TCG_COND_NE, h.g64[1], 0, l0);
            tcg_gen_set_label(l0);
            tcg_gen_mov_i64(h.g64[3], t);
            // Gives t the value under test. It is the only sub in the code, which is how its line
            // is found in the dump below.
            tcg_gen_sub_i64(t, h.g64[0], h.g64[1]);
            tcg_gen_mov_i64(h.g64[2], t);
            TCGBranchLabel *l = gen_new_label();
            tcg_gen_brcondi_i64(TCG_COND_EQ, h.g64[0], 0, l);
            // The path where the branch is not taken leaves without reading t, so whether t is
            // needed depends on the code after the label alone.
            tcg_gen_exit_tb(nullptr, 0);
            tcg_gen_set_label(l);
            if (read_after_label) {
                tcg_gen_mov_i64(h.g64[3], t);
            } else {
                // Tells liveness that the value of t is not wanted from here on, which makes it
                // dead on this path as well.
                tcg_gen_discard_i64(t);
            }
            tcg_gen_exit_tb(nullptr, 1);
        }, false, nullptr, &d);
        // Cuts the dump down to the line of the sub. If the op were not there, find would return
        // npos and substr would throw, so the test cannot pass by finding nothing.
        std::string def = d.substr(d.find(" sub_i64"));
        def = def.substr(0, def.find('\n'));
        // A sync mark on the defining op means that t is stored to memory for the branch. It must
        // be there exactly when the code after the label reads t; the whole dump is printed on a
        // mismatch.
        EXPECT_EQ(def.find("sync") != std::string::npos, read_after_label) << d;
    }
}
