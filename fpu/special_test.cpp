// Table-driven tests of the special values, edge cases and configuration
// rules of every operation: each row is an operation under a status
// configuration, its expected bits and its exact exception flags.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fpu/softfloat.h"

namespace {

// A result of any width: high word and low word.
struct V {
    // Zero for results of 64 bits or fewer. For the two-word types it holds the more significant
    // part, which for floatx80 is just the 16-bit sign and exponent field.
    uint64_t hi;
    uint64_t lo;
    bool operator==(const V &o) const { return hi == o.hi && lo == o.lo; }
};
// Widens a narrow result with a zero high word. Signed results need a cast to uint32_t first, as
// the int32 rows do: a bare int32_t of -1 would be sign-extended to sixteen F digits here and
// would not equal v(0xFFFFFFFF).
V v(uint64_t x)
{
    return {0, x};
}
V v(floatx80 x)
{
    return {x.high, x.low};
}
V v(float128 x)
{
    return {x.high, x.low};
}
// Copies by member name, because the word order differs between the types: V is written high word
// first, while the tables write Int128 low word first, so Int128{0, 1ull << 63} stands for -2^127.
V v(Int128 x)
{
    return {x.hi, x.lo};
}
V v(UInt128 x)
{
    return {x.hi, x.lo};
}
// Builds an 80-bit value from its raw fields: hi is the sign bit followed by the 15-bit exponent,
// lo is the 64-bit significand whose top bit is the explicit integer bit. Nothing is normalised or
// checked, so the tables can form encodings that arithmetic would not produce, such as x80(0x3FFF,
// 0x4000000000000000), which has a nonzero exponent and a clear integer bit.
floatx80 x80(uint16_t hi, uint64_t lo)
{
    floatx80 r;
    r.high = hi;
    r.low = lo;
    return r;
}
// Takes the raw words: hi carries the sign, the 15-bit exponent and the top 48 fraction bits, lo
// the remaining 64. The lowest bit of lo therefore weighs 2^-112 relative to the leading one,
// which several rows use as the smallest possible excess.
float128 f128(uint64_t hi, uint64_t lo)
{
    float128 r;
    r.high = hi;
    r.low = lo;
    return r;
}

// Both functions receive the same status object, first setup and then run. The text in what is the
// label printed on a failure, and it is what identifies the row, since the EXPECT lines in check()
// are shared by all tables.
struct Row {
    const char *what;
    std::function<void(FloatStatus *)> setup;
    std::function<V(FloatStatus *)> run;
    V want;
    uint16_t flags;
};

// Runs the rows in order under the status that base returns. Tables that need the x87
// configuration pass float_status_x86_x87; the others get the SSE one. A failing row is reported
// and the loop goes on, so one run shows all the mismatches of a table.
void check(const std::vector<Row> &rows, FloatStatus (*base)(void) = float_status_x86_sse)
{
    for (const Row &r : rows) {
        // Each row starts from a new status. Flags accumulate and setups change modes, so sharing
        // one status would make a row's outcome depend on the rows before it.
        FloatStatus s = base();
        // An empty std::function throws when called, so a Row built by hand may leave setup out.
        // ROW supplies a lambda even for NONE.
        if (r.setup) {
            r.setup(&s);
        }
        // The operation has to finish before the flags are read below, because it reports its
        // exceptions through s.
        V got = r.run(&s);
        EXPECT_TRUE(got == r.want) << r.what << ": got " << std::hex << got.hi << ":" << got.lo << ", want "
                                   << r.want.hi << ":" << r.want.lo;
        // Compares the whole flag word, so an extra flag fails the row just as a missing one does.
        // A row whose setup presets a flag must list that flag in its expected value too.
        EXPECT_EQ(s.exception_flags, r.flags) << r.what << std::hex << ": flags " << s.exception_flags
                                              << ", want " << r.flags;
    }
}

// EXPR is wrapped in a lambda and runs later, inside check(), with s as the pointer to that row's
// status; WANT is evaluated while the table is built and has no s. The lambdas capture nothing, so
// EXPR can use constants but no run-time locals. Braces do not protect commas from the
// preprocessor, which is why V{..., ...}, double setups and statement expressions stand in
// parentheses. The flag cast is needed because an OR of uint16_t values is an int, which brace
// initialisation may refuse to narrow.
#define ROW(WHAT, SETUP, EXPR, WANT, FLAGS)                                                                     \
    Row                                                                                                        \
    {                                                                                                          \
        WHAT, [](FloatStatus * s) { (void)s; SETUP; }, [](FloatStatus * s) -> V { return v(EXPR); }, WANT, \
            (uint16_t)(FLAGS)                                                                                  \
    }
// Expands to an assignment through s, so it works as the SETUP argument of ROW, where s names the
// lambda's parameter.
#define RM(M) s->rounding_mode = (M)
#define NONE (void)0

// The rows expect a specific cause of an invalid operation, such as ISI or CVT, together with the
// general INV bit and not in place of it. INV alone means that the operation is invalid but
// reports no finer cause, as for log2(-1) or a remainder by zero.
const uint16_t INV = float_exc_invalid, DZ = float_exc_divbyzero, OF = float_exc_overflow,
               UF = float_exc_underflow, NX = float_exc_inexact, IFL = float_exc_input_flushed,
               OFL = float_exc_output_flushed, ISI = float_exc_invalid_isi, IMZ = float_exc_invalid_imz,
               IDI = float_exc_invalid_idi, ZDZ = float_exc_invalid_zdz, ISQ = float_exc_invalid_sqrt,
               CVT = float_exc_invalid_cvti, SN = float_exc_invalid_snan, DEN = float_exc_input_denormal;

// QNAN is positive, while the default NaN of the status used here is the negative 0xFFC00000. The
// sign thus tells a propagated operand from a freshly generated NaN.
const uint32_t ONE = 0x3F800000, TWO = 0x40000000, HALF = 0x3F000000, QNAN = 0x7FC00000, INF = 0x7F800000;
const uint64_t D_ONE = 0x3FF0000000000000ull;

// Makes an unpacked value of (frac / 2^63) * 2^exp, so bit 63 of frac must be set. For example
// parts(1024, 0xC000000000000000) is 1.5 * 2^1024. The class is normal even when the exponent lies
// outside the target format's range, which lets the tests hand overflow and underflow straight to
// the packing step.
FloatParts64 parts(int exp, uint64_t frac, int sign = 0)
{
    FloatParts64 p;
    p.cls = float_class_normal;
    p.sign = sign;
    p.exp = exp;
    p.frac = frac;
    return p;
}

} // namespace

TEST(SoftFloatStatus, DefaultNansAndFormats)
{
    // Default NaNs come from dnan_pattern: under the base status they have the sign and the top
    // fraction bit set, and with 0x7F the sign is clear and the fraction is filled with ones. The
    // small formats use their top exponent differently. In e4m3, 0x7E is an ordinary number, 2^8 *
    // 1.75 = 448, and 0x7F is the NaN. In alternative half precision, 0x7C00 has exponent 31 - 15
    // = 16 and so means 65536 and not infinity.
    check({
        ROW("float16 default NaN", NONE, float16_default_nan(s), v(0xFE00), 0),
        ROW("bfloat16 default NaN", NONE, bfloat16_default_nan(s), v(0xFFC0), 0),
        ROW("float32 default NaN", NONE, float32_default_nan(s), v(0xFFC00000), 0),
        ROW("float64 default NaN", NONE, float64_default_nan(s), v(0xFFF8000000000000ull), 0),
        ROW("floatx80 default NaN", NONE, floatx80_default_nan(s), (V{0xFFFF, 0xC000000000000000ull}), 0),
        ROW("float128 default NaN", NONE, float128_default_nan(s), (V{0xFFFF800000000000ull, 0}), 0),
        ROW("pattern with bit 0 fills the fraction", s->dnan_pattern = 0x7F, float32_default_nan(s),
            v(0x7FFFFFFF), 0),
        ROW("e4m3 0x7F is a quiet NaN", NONE, float8_e4m3_to_bfloat16(0x7F, s), v(0x7FF0), 0),
        ROW("e4m3 0x7F signals when configured", s->e4m3_nan_signals = 1, float8_e4m3_to_bfloat16(0x7F, s),
            v(0x7FF0), INV | SN),
        ROW("e4m3 0x7E is 448", NONE, float8_e4m3_to_bfloat16(0x7E, s), v(0x43E0), 0),
        ROW("half 0x7C00 is infinity", NONE, float16_to_float32(0x7C00, true, s), v(0x7F800000), 0),
        ROW("alternative half 0x7C00 is 65536", NONE, float16_to_float32(0x7C00, false, s), v(0x47800000), 0),
    });
    // Flags are sticky across operations.
    FloatStatus s = float_status_x86_sse();
    // The division raises divide-by-zero and the exact addition raises nothing. Equality with DZ
    // alone shows both that the later call does not clear the old flag and that it adds none of
    // its own.
    float32_div(ONE, 0, &s);
    float32_add(ONE, ONE, &s);
    EXPECT_EQ(s.exception_flags, DZ);
}

TEST(SoftFloatRounding, PackingEdgeCases)
{
    // The smallest denormal, 2^-149, is unpacked with its leading one moved up to bit 63 and the
    // exponent lowered to match, while the class still records that it was denormal. Neither
    // unpacking nor exact packing raises a flag: the denormal-input flag is left to the
    // arithmetic, and a tiny result that is exact does not count as underflow.
    FloatStatus s = float_status_x86_sse();
    FloatParts64 p;
    float32_unpack_canonical(&p, 0x00000001, &s);
    EXPECT_EQ(p.cls, float_class_denormal);
    EXPECT_EQ(p.exp, -149);
    EXPECT_EQ(p.frac, 1ull << 63);
    EXPECT_EQ(float32_round_pack_canonical(&p, &s), 0x00000001u);
    EXPECT_EQ(s.exception_flags, 0);

    // The first rows separate the two tininess rules. 2^-126 - 2^-151 has 25 significant bits, so
    // rounding to 24 bits carries it up to 2^-126, and it is tiny only if judged before rounding.
    // 2^-126 - 2^-150 fits in 24 bits and stays below 2^-126, so it underflows under both rules.
    // The e4m3 rows straddle 464, the midpoint between the maximum 448 and the next step 480: the
    // tie goes to 448, and 472 overflows. With re-biasing, the biased exponent 2047 is lowered by
    // 1536 to 511.
    check({
        ROW("2^-126 - 2^-151: not tiny after rounding", NONE,
            ({ FloatParts64 q = parts(-127, 0xFFFFFF8000000000ull); float32_round_pack_canonical(&q, s); }),
            v(0x00800000), NX),
        ROW("2^-126 - 2^-151: tiny before rounding", s->tiny_before_rounding = 1,
            ({ FloatParts64 q = parts(-127, 0xFFFFFF8000000000ull); float32_round_pack_canonical(&q, s); }),
            v(0x00800000), UF | NX),
        ROW("2^-126 - 2^-150 is tiny either way", NONE,
            ({ FloatParts64 q = parts(-127, 0xFFFFFF0000000000ull); float32_round_pack_canonical(&q, s); }),
            v(0x00800000), UF | NX),
        ROW("overflow toward zero", RM(float_rm_to_zero), float32_mul(0x7F000000, 0x40800000, s), v(0x7F7FFFFF),
            OF | NX),
        ROW("overflow to odd", RM(float_rm_to_odd), float32_mul(0x7F000000, 0x40800000, s), v(0x7F7FFFFF),
            OF | NX),
        ROW("overflow nearest-even-max", RM(float_rm_nearest_even_max), float32_mul(0x7F000000, 0x40800000, s),
            v(0x7F7FFFFF), OF | NX),
        ROW("positive overflow rounding down", RM(float_rm_down), float32_mul(0x7F000000, 0x40800000, s),
            v(0x7F7FFFFF), OF | NX),
        ROW("negative overflow rounding down", RM(float_rm_down), float32_mul(0xFF000000, 0x40800000, s),
            v(0xFF800000), OF | NX),
        ROW("to odd sets the last bit", RM(float_rm_to_odd), float64_to_float32(0x3FF0000010000000ull, s),
            v(0x3F800001), NX),
        ROW("to odd keeps an exact value", RM(float_rm_to_odd), float64_to_float32(0x3FF0000020000000ull, s),
            v(0x3F800001), 0),
        ROW("e4m3 472 overflows to NaN", NONE, float32_to_float8_e4m3(0x43EC0000, false, s), v(0x7F), OF | NX),
        ROW("e4m3 472 saturates", NONE, float32_to_float8_e4m3(0x43EC0000, true, s), v(0x7E), OF | NX),
        ROW("e4m3 464 is a tie to 448", NONE, float32_to_float8_e4m3(0x43E80000, false, s), v(0x7E), NX),
        ROW("e4m3 440 rounds to 448", NONE, float32_to_float8_e4m3(0x43DC0000, false, s), v(0x7E), NX),
        ROW("alternative half 131072 saturates", NONE, float32_to_float16(0x48000000, false, s), v(0x7FFF), INV),
        ROW("overflow re-bias", s->overflow_rebias = 1,
            ({ FloatParts64 q = parts(1024, 0xC000000000000000ull); float64_round_pack_canonical(&q, s); }),
            v(0x1FF8000000000000ull), OF),
        ROW("output flush after rounding", s->flush_outputs_to_zero = 1,
            ({ FloatParts64 q = parts(-130, 0x8000000000000001ull, 1); float32_round_pack_canonical(&q, s); }),
            v(0x80000000), OFL | NX),
        ROW("output flush before rounding",
            (s->flush_outputs_to_zero = 1, s->ftz_before_rounding = 1),
            ({ FloatParts64 q = parts(-130, 0x8000000000000001ull); float32_round_pack_canonical(&q, s); }),
            v(0), OFL),
        ROW("80-bit unnormal is invalid", NONE, floatx80_add(x80(0x3FFF, 0x4000000000000000ull), x80(0, 0), s),
            (V{0xFFFF, 0xC000000000000000ull}), INV),
        ROW("80-bit unnormal accepted", s->x80_behaviour = floatx80_unnormal_ok,
            floatx80_add(x80(0x3FFF, 0x4000000000000000ull), x80(0, 0), s), (V{0x3FFF, 0xC000000000000000ull}), 0),
        ROW("80-bit pseudo-infinity is invalid", NONE, floatx80_add(x80(0x7FFF, 0), x80(0, 0), s),
            (V{0xFFFF, 0xC000000000000000ull}), INV),
        ROW("80-bit pseudo-infinity accepted", s->x80_behaviour = floatx80_pseudo_inf_ok,
            floatx80_add(x80(0x7FFF, 0), x80(0, 0), s), (V{0x7FFF, 0x8000000000000000ull}), 0),
        ROW("80-bit 24-bit precision", s->x80_precision = floatx80_prec_24,
            floatx80_add(x80(0x3FFF, 0x8000000000000000ull), x80(0x3FFF - 30, 0x8000000000000000ull), s),
            (V{0x3FFF, 0x8000000000000000ull}), NX),
        ROW("float64r32 of a single denormal", NONE, float64r32_add(0x36A0000000000000ull, 0, s),
            v(0x36A0000000000000ull), 0),
        ROW("80-bit pseudo-denormal normalises", NONE, floatx80_add(x80(0, 1ull << 63), x80(0, 0), s),
            (V{0x0001, 1ull << 63}), DEN),
        ROW("80-bit pseudo-denormal kept with exponent 0 weighing 2^-16383",
            s->x80_behaviour = floatx80_denormal_exp_minus_bias, floatx80_add(x80(0, 1ull << 63), x80(0, 0), s),
            (V{0x0000, 1ull << 63}), DEN),
    });

    FloatParts128 q;
    // Replacing the whole status also drops the flags gathered above.
    s = float_status_x86_x87();
    // ASSERT stops the test if unpacking reports failure, since the lines after it read q. The
    // input is a pseudo-denormal: exponent field 0 with the integer bit set. By default field 0
    // weighs the same as field 1, giving 1 - 16383 = -16382.
    ASSERT_TRUE(floatx80_unpack_canonical(&q, x80(0, 0x8000000000000000ull), &s));
    EXPECT_EQ(q.cls, float_class_denormal);
    EXPECT_EQ(q.exp, -16382);
    // With this behaviour bit, exponent field 0 weighs 2^-16383, so the same encoding is half as
    // large. This is why the last table row keeps exponent field 0 while the row before it becomes
    // field 1.
    s.x80_behaviour = floatx80_denormal_exp_minus_bias;
    ASSERT_TRUE(floatx80_unpack_canonical(&q, x80(0, 0x8000000000000000ull), &s));
    EXPECT_EQ(q.exp, -16383);
}

TEST(SoftFloatNan, SelectionRules)
{
    // Rows labelled x87 set nothing and test the selection rule carried by the default status. It
    // prefers a quiet NaN to a signalling one, then the larger payload, then the positive sign.
    // The chosen NaN is returned quiet: 0x7F800002 wins over 0xFF800001 and comes back as
    // 0x7FC00002. The snan-ab and ab rows share their operands and differ only in which one wins;
    // both raise invalid, because a signalling input is reported even when it loses. Silencing
    // under the bit-is-one rule clears bit 22 and sets bit 21, so the fraction cannot become zero
    // and turn the NaN into infinity.
    check({
        ROW("x87: quiet beats signalling", NONE, float32_add(0x7FA00000, 0x7FC00001, s), v(0x7FC00001), INV | SN),
        ROW("x87: equal payloads, the positive one", NONE, float32_add(0x7FC00001, 0xFFC00001, s), v(0x7FC00001),
            0),
        ROW("x87: both signalling, larger payload", NONE, float32_add(0xFF800001, 0x7F800002, s), v(0x7FC00002),
            INV | SN),
        ROW("rule snan-ab: b signalling wins", s->nan2_rule = float_2nan_prop_snan_ab,
            float32_add(0x7FC00001, 0x7F800002, s), v(0x7FC00002), INV | SN),
        ROW("rule ab: a wins", s->nan2_rule = float_2nan_prop_ab, float32_add(0x7FC00001, 0x7F800002, s),
            v(0x7FC00001), INV | SN),
        ROW("default NaN mode, quiet input", s->default_nan_mode = 1, float32_sqrt(0x7FC00001, s), v(0xFFC00000),
            0),
        ROW("default NaN mode, signalling input", s->default_nan_mode = 1, float32_sqrt(0x7F800001, s),
            v(0xFFC00000), INV | SN),
        ROW("silence, bit is zero", NONE, float32_silence_nan(0x7F800001, s), v(0x7FC00001), 0),
        ROW("silence, bit is one", s->snan_rule = float_snan_bit_is_one, float32_silence_nan(0x7FC00001, s),
            v(0x7FA00001), 0),
        ROW("80-bit default infinity", NONE, floatx80_default_inf(true, s), (V{0xFFFF, 0x8000000000000000ull}), 0),
    });
    // 0x7C00 is half-precision infinity, which shares its all-ones exponent with the NaNs. A
    // classifier that looked just at the top fraction bit would take it for a signalling NaN under
    // one rule and a quiet one under another, so the zero fraction has to be excluded under each
    // rule value.
    for (int rule = 0; rule < 3; rule++) {
        FloatStatus s = float_status_x86_sse();
        s.snan_rule = rule;
        EXPECT_FALSE(float16_is_signaling_nan(0x7C00, &s)) << "rule " << rule;
        EXPECT_FALSE(float16_is_quiet_nan(0x7C00, &s)) << "rule " << rule;
    }
}

TEST(SoftFloatArith, AddSubMul)
{
    // An exact cancellation or a sum of opposite zeros gives +0, except when rounding down, where
    // it gives -0; two zeros of the same sign keep it. A flushed denormal raises IFL instead of
    // DEN, and 0 + 1 is then exact. (1 + 2^-23)^2 is 1 + 2^-22 + 2^-46, whose last term is lost,
    // leaving 0x3F800002. The float64r32 row adds 2^-30 to 1: a double could hold the sum, but the
    // result is rounded to single precision and so is inexact.
    check({
        ROW("1 - 1 nearest", NONE, float32_sub(ONE, ONE, s), v(0), 0),
        ROW("1 - 1 down", RM(float_rm_down), float32_sub(ONE, ONE, s), v(0x80000000), 0),
        ROW("1 - 1 up", RM(float_rm_up), float32_sub(ONE, ONE, s), v(0), 0),
        ROW("+0 + -0 nearest", NONE, float32_add(0, 0x80000000, s), v(0), 0),
        ROW("+0 + -0 down", RM(float_rm_down), float32_add(0, 0x80000000, s), v(0x80000000), 0),
        ROW("-0 + -0 up", RM(float_rm_up), float32_add(0x80000000, 0x80000000, s), v(0x80000000), 0),
        ROW("inf - inf", NONE, float32_sub(INF, INF, s), v(0xFFC00000), INV | ISI),
        ROW("inf + -inf", NONE, float32_add(INF, 0xFF800000, s), v(0xFFC00000), INV | ISI),
        ROW("inf + inf", NONE, float32_add(INF, INF, s), v(INF), 0),
        ROW("inf * 0", NONE, float32_mul(INF, 0, s), v(0xFFC00000), INV | IMZ),
        ROW("inf * denormal", NONE, float32_mul(INF, 1, s), v(INF), DEN),
        ROW("qNaN + inf", NONE, float32_add(QNAN, INF, s), v(QNAN), 0),
        ROW("flushed denormal + 1", s->flush_inputs_to_zero = 1, float32_add(1, ONE, s), v(ONE), IFL),
        ROW("(1+2^-23)^2", NONE, float32_mul(0x3F800001, 0x3F800001, s), v(0x3F800002), NX),
        ROW("float64r32 1 + 2^-30", NONE, float64r32_add(D_ONE, 0x3E10000000000000ull, s), v(D_ONE), NX),
        ROW("80-bit unnormal times 1", NONE,
            floatx80_mul(x80(0x3FFF, 0x4000000000000000ull), x80(0x3FFF, 0x8000000000000000ull), s),
            (V{0xFFFF, 0xC000000000000000ull}), INV),
    });
}

TEST(SoftFloatFastPath, Conditions)
{
    FloatStatus s = float_status_x86_sse();
    // 0x30800000 is 2^-30, too small to change 1, so the sum is inexact. The same call is made
    // twice because the second one starts with the inexact flag already set, the state that the
    // host-path rows below also set up. Result and flags must not depend on that state.
    EXPECT_EQ(float32_add(ONE, 0x30800000, &s), ONE);
    EXPECT_EQ(s.exception_flags, NX);
    EXPECT_EQ(float32_add(ONE, 0x30800000, &s), ONE);
    EXPECT_EQ(s.exception_flags, NX);
    // NX is preset in most rows so that the shortcut conditions are met, and the expected flags
    // include it. 0x00800001 * 0.5 lies halfway between two denormals and goes to the even
    // 0x00400000, and the underflow must still be reported. The same holds for overflow and for a
    // flushed input. An ordinary compare raises invalid for a quiet NaN, while the quiet form does
    // not.
    check({
        ROW("tiny host result goes soft", s->exception_flags = NX, float32_mul(0x00800001, HALF, s), v(0x00400000),
            NX | UF),
        ROW("host overflow", s->exception_flags = NX, float32_mul(0x7F61B1E6, 0x41200000, s), v(INF), NX | OF),
        ROW("sqrt of -0", s->exception_flags = NX, float32_sqrt(0x80000000, s), v(0x80000000), NX),
        ROW("compare with qNaN", NONE, float32_compare(ONE, QNAN, s), v((uint64_t)float_relation_unordered), INV),
        ROW("quiet compare with qNaN", NONE, float32_compare_quiet(ONE, QNAN, s),
            v((uint64_t)float_relation_unordered), 0),
        ROW("compare a denormal", NONE, float32_compare(1, 0, s), v((uint64_t)float_relation_greater), DEN),
        ROW("flushed input on the host path", (s->exception_flags = NX, s->flush_inputs_to_zero = 1),
            float32_add(1, ONE, s), v(ONE), NX | IFL),
    });
}

TEST(SoftFloatFma, SpecialCases)
{
    // A const integer with a constant initialiser can be read inside the captureless lambdas of
    // ROW; an ordinary variable could not. The addend 0xC1200000 in the rows is -10, which cancels
    // 2 * 5 exactly.
    const uint32_t FIVE = 0x40A00000;
    // For inf*0 + NaN, the base status returns the addend and suppresses the invalid flag;
    // infzeronan_no_invalid = 0 brings INV | IMZ back. The scaled row detects double rounding: (1
    // + 2^-23) * (1 - 2^-24) is slightly above 1, so times 2^-150 it is just over half the
    // smallest denormal and rounds up to 1. Rounding to single precision before scaling would give
    // exactly 1, then a tie, then 0. In the last row the product is 2^-298, yet it must still pull
    // 1 down to 0x3F7FFFFF.
    check({
        ROW("+0*5 + -0 nearest", NONE, float32_muladd(0, FIVE, 0x80000000, 0, s), v(0), 0),
        ROW("+0*5 + -0 down", RM(float_rm_down), float32_muladd(0, FIVE, 0x80000000, 0, s), v(0x80000000), 0),
        ROW("+0*5 + -0 keep addend", NONE, float32_muladd(0, FIVE, 0x80000000, float_fma_keep_addend, s),
            v(0x80000000), 0),
        ROW("x*y - x*y", NONE, float32_muladd(TWO, FIVE, 0xC1200000, 0, s), v(0), 0),
        ROW("x*y - x*y down", RM(float_rm_down), float32_muladd(TWO, FIVE, 0xC1200000, 0, s), v(0x80000000), 0),
        ROW("x*y - x*y negated result", NONE, float32_muladd(TWO, FIVE, 0xC1200000, float_fma_neg_result, s),
            v(0x80000000), 0),
        ROW("inf*0 + qNaN, addend rule without invalid", NONE, float32_muladd(INF, 0, 0x7FC00123, 0, s),
            v(0x7FC00123), 0),
        ROW("inf*0 + qNaN with invalid", s->infzeronan_no_invalid = 0, float32_muladd(INF, 0, 0x7FC00123, 0, s),
            v(0x7FC00123), INV | IMZ),
        ROW("inf*0 + qNaN, default NaN rule", s->infzeronan_rule = float_infzeronan_dnan,
            float32_muladd(INF, 0, 0x7FC00123, 0, s), v(0xFFC00000), 0),
        ROW("inf*0 + qNaN, dnan-if-qnan rule", s->infzeronan_rule = float_infzeronan_dnan_if_qnan,
            float32_muladd(INF, 0, 0x7FC00123, 0, s), v(0xFFC00000), 0),
        ROW("inf*0 + sNaN, dnan-if-qnan rule", s->infzeronan_rule = float_infzeronan_dnan_if_qnan,
            float32_muladd(INF, 0, 0x7F800123, 0, s), v(0x7FC00123), INV | SN),
        ROW("inf*0 + sNaN, addend rule", NONE, float32_muladd(INF, 0, 0x7F800123, 0, s), v(0x7FC00123), INV | SN),
        ROW("inf*2 - inf", NONE, float32_muladd(INF, TWO, 0xFF800000, 0, s), v(0xFFC00000), INV | ISI),
        ROW("inf*2 + inf", NONE, float32_muladd(INF, TWO, INF, 0, s), v(INF), 0),
        ROW("inf*2 + NaN", NONE, float32_muladd(INF, TWO, 0x7FC00005, 0, s), v(0x7FC00005), 0),
        ROW("abc rule: b before c", NONE, float32_muladd(ONE, 0x7FC00001, 0x7FC00002, 0, s), v(0x7FC00001), 0),
        ROW("signalling-first rule: c", s->nan3_rule = float_3nan_prop_s_abc,
            float32_muladd(ONE, 0x7FC00001, 0x7F800002, 0, s), v(0x7FC00002), INV | SN),
        ROW("NaN never negated", NONE,
            float32_muladd(ONE, 0x7FC00001, ONE, float_fma_neg_result | float_fma_neg_product | float_fma_neg_addend,
                           s),
            v(0x7FC00001), 0),
        ROW("first inexact call raises inexact", NONE, float32_muladd(0x3F800001, 0x3F800001, 0, 0, s),
            v(0x3F800002), NX),
        ROW("scaled result rounds once", NONE, float32_muladd_scalbn(0x3F800001, 0x3F7FFFFF, 0, -150, 0, s),
            v(0x00000001), UF | NX),
        ROW("far smaller product decides directed rounding", RM(float_rm_down),
            float32_muladd(0x00000001, 0x00000001, ONE, float_fma_neg_product, s), v(0x3F7FFFFF), NX | DEN),
    });
}

TEST(SoftFloatDiv, DivisionAndRemainder)
{
    const uint32_t THREE = 0x40400000, FOUR = 0x40800000, FIVE = 0x40A00000, SEVEN = 0x40E00000;
    // rem takes the quotient to the nearest integer, ties to even, so 7/2 = 3.5 becomes 4 and the
    // remainder is 7 - 8 = -1. mod truncates to 3 and leaves 1. A zero remainder keeps the sign of
    // the dividend. The quotient starts at 9 in some rows to show that it is overwritten, even
    // with 0 for a special operand. For huge ratios just the low 64 bits are reported: (2^16000 -
    // 1) / 3 is a run of alternating bits, hence 0x5555555555555555. Division by zero on a
    // denormal raises DZ without DEN.
    check({
        ROW("1/3 inexact", RM(float_rm_to_zero), float32_div(ONE, THREE, s), v(0x3EAAAAAA), NX),
        ROW("1/3 up", RM(float_rm_up), float32_div(ONE, THREE, s), v(0x3EAAAAAB), NX),
        ROW("1/4 exact", NONE, float32_div(ONE, FOUR, s), v(0x3E800000), 0),
        ROW("0/0", NONE, float32_div(0, 0, s), v(0xFFC00000), INV | ZDZ),
        ROW("inf/inf", NONE, float32_div(INF, INF, s), v(0xFFC00000), INV | IDI),
        ROW("5/0", NONE, float32_div(FIVE, 0, s), v(INF), DZ),
        ROW("-5/+0", NONE, float32_div(0xC0A00000, 0, s), v(0xFF800000), DZ),
        ROW("inf/0", NONE, float32_div(INF, 0, s), v(INF), 0),
        ROW("0/-inf", NONE, float32_div(0, 0xFF800000, s), v(0x80000000), 0),
        ROW("denormal/0", NONE, float32_div(1, 0, s), v(INF), DZ),
        ROW("denormal/2", NONE, float32_div(2, TWO, s), v(1), DEN),
        ROW("rem(5,2)", NONE, float32_rem(FIVE, TWO, s), v(ONE), 0),
        ROW("rem(7,2)", NONE, float32_rem(SEVEN, TWO, s), v(0xBF800000), 0),
        ROW("rem(-5,2)", NONE, float32_rem(0xC0A00000, TWO, s), v(0xBF800000), 0),
        ROW("rem(x,inf)", NONE, float32_rem(FIVE, INF, s), v(FIVE), 0),
        ROW("rem(-0,y)", NONE, float32_rem(0x80000000, TWO, s), v(0x80000000), 0),
        ROW("rem(inf,y)", NONE, float32_rem(INF, TWO, s), v(0xFFC00000), INV),
        ROW("rem(x,0)", NONE, float32_rem(FIVE, 0, s), v(0xFFC00000), INV),
        ROW("rem(-4,2)", NONE, float32_rem(0xC0800000, TWO, s), v(0x80000000), 0),
        ROW("rem(1,8)", NONE, float32_rem(ONE, 0x41000000, s), v(ONE), 0),
        ROW("rem(3,4)", NONE, float32_rem(THREE, FOUR, s), v(0xBF800000), 0),
        ROW("64-bit rem(7,2)", NONE, float64_rem(0x401C000000000000ull, 0x4000000000000000ull, s),
            v(0xBFF0000000000000ull), 0),
        ROW("128-bit rem(7,2)", NONE, float128_rem(f128(0x4001C00000000000ull, 0), f128(0x4000000000000000ull, 0), s),
            (V{0xBFFF000000000000ull, 0}), 0),
        ROW("mod(7,2)", NONE, floatx80_mod(x80(0x4001, 0xE000000000000000ull), x80(0x4000, 1ull << 63), s),
            (V{0x3FFF, 1ull << 63}), 0),
        ROW("mod(-7,2)", NONE, floatx80_mod(x80(0xC001, 0xE000000000000000ull), x80(0x4000, 1ull << 63), s),
            (V{0xBFFF, 1ull << 63}), 0),
        ROW("modrem quotient of (7,2)", NONE,
            ({ uint64_t q = 9; floatx80_modrem(x80(0x4001, 0xE000000000000000ull), x80(0x4000, 1ull << 63), true, &q, s); q; }),
            v(3), 0),
        ROW("modrem quotient of a special operand", NONE,
            ({ uint64_t q = 9; floatx80_modrem(x80(0x7FFF, 1ull << 63), x80(0x4000, 1ull << 63), true, &q, s); q; }),
            v(0), INV),
        ROW("2^16000 mod 3", NONE,
            floatx80_mod(x80(0x3FFF + 16000, 1ull << 63), x80(0x4000, 0xC000000000000000ull), s),
            (V{0x3FFF, 1ull << 63}), 0),
        ROW("quotient of 2^16000 / 3", NONE,
            ({ uint64_t q = 0; floatx80_modrem(x80(0x3FFF + 16000, 1ull << 63), x80(0x4000, 0xC000000000000000ull), true, &q, s); q; }),
            v(0x5555555555555555ull), 0),
        ROW("the IEEE form reports its rounded quotient", NONE,
            ({ uint64_t q = 0; floatx80_modrem(x80(0x4001, 0xE000000000000000ull), x80(0x4000, 1ull << 63), false, &q, s); q; }),
            v(4), 0),
    }, float_status_x86_sse);
}

TEST(SoftFloatSqrt, SpecialCasesLogExp)
{
    // The square root of -0 is -0 and raises nothing, while a negative denormal is invalid and
    // raises no denormal flag. The smallest denormal, 2^-149, has an odd exponent, so its root is
    // sqrt(2) * 2^-75 and shows the same fraction digits as sqrt(2). log2 of an exact power of two
    // raises no inexact flag. exp2(1) is different: it is inexact, and its unrounded value lies
    // just below 2, so nearest gives 2 but rounding down gives 0x3FFFFFFF. Only the zero and
    // infinite arguments of exp2 are expected to be exact.
    check({
        ROW("sqrt(+0)", NONE, float32_sqrt(0, s), v(0), 0),
        ROW("sqrt(-0)", NONE, float32_sqrt(0x80000000, s), v(0x80000000), 0),
        ROW("sqrt(-1)", NONE, float32_sqrt(0xBF800000, s), v(0xFFC00000), INV | ISQ),
        ROW("sqrt(-denormal)", NONE, float32_sqrt(0x80000001, s), v(0xFFC00000), INV | ISQ),
        ROW("sqrt(4)", NONE, float32_sqrt(0x40800000, s), v(TWO), 0),
        ROW("sqrt(2) nearest", NONE, float32_sqrt(TWO, s), v(0x3FB504F3), NX),
        ROW("sqrt(2) down", RM(float_rm_down), float32_sqrt(TWO, s), v(0x3FB504F3), NX),
        ROW("sqrt(2) up", RM(float_rm_up), float32_sqrt(TWO, s), v(0x3FB504F4), NX),
        ROW("sqrt(2) to zero", RM(float_rm_to_zero), float32_sqrt(TWO, s), v(0x3FB504F3), NX),
        ROW("sqrt(2) ties away", RM(float_rm_ties_away), float32_sqrt(TWO, s), v(0x3FB504F3), NX),
        ROW("sqrt of the smallest denormal", NONE, float32_sqrt(1, s), v(0x1A3504F3), NX | DEN),
        ROW("sqrt(+inf)", NONE, float32_sqrt(INF, s), v(INF), 0),
        ROW("log2(1)", NONE, float32_log2(ONE, s), v(0), 0),
        ROW("log2(8)", NONE, float32_log2(0x41000000, s), v(0x40400000), 0),
        ROW("log2(0)", NONE, float32_log2(0, s), v(0xFF800000), DZ),
        ROW("log2(-0)", NONE, float32_log2(0x80000000, s), v(0xFF800000), DZ),
        ROW("log2(-1)", NONE, float32_log2(0xBF800000, s), v(0xFFC00000), INV),
        ROW("log2(2^-10) exact", NONE, float64_log2(0x3F50000000000000ull, s), v(0xC024000000000000ull), 0),
        ROW("exp2(0)", NONE, float32_exp2(0, s), v(ONE), 0),
        ROW("exp2(1) nearest", NONE, float32_exp2(ONE, s), v(TWO), NX),
        ROW("exp2(1) down", RM(float_rm_down), float32_exp2(ONE, s), v(0x3FFFFFFF), NX),
        ROW("exp2(-inf)", NONE, float32_exp2(0xFF800000, s), v(0), 0),
        ROW("exp2(+inf)", NONE, float32_exp2(INF, s), v(INF), 0),
    });
}

TEST(SoftFloatLog2, CloseToTheMathLibrary)
{
    // log2 builds its digits one by one; over a spread of inputs it stays
    // within one unit in the last place of the correctly rounded value.
    FloatStatus s = float_status_x86_sse();
    // Walks the bit patterns from the smallest positive normal up to, but excluding, infinity. The
    // step gives 3175 inputs and is odd, so the low fraction bits vary along with the exponent.
    for (uint32_t a = 0x00800000; a < 0x7F800000; a += 0x00A3D71) {
        float x;
        memcpy(&x, &a, 4);
        // The logarithm is taken in double and then narrowed, so the reference is rounded to
        // single precision from a much more precise value.
        float want = (float)std::log2((double)x);
        uint32_t w;
        memcpy(&w, &want, 4);
        uint32_t got = float32_log2(a, &s);
        // Neighbouring floats of one sign have consecutive bit patterns, so the difference of the
        // patterns counts units in the last place. A wrong sign gives a huge difference and fails
        // as well. The subtraction is done in 64 bits because two int32_t values of opposite sign
        // could overflow.
        int64_t diff = (int64_t)(int32_t)got - (int64_t)(int32_t)w;
        EXPECT_LE(std::llabs(diff), 1) << std::hex << a;
    }
}

TEST(SoftFloatX80, RoundAndPack)
{
    // The integer bit of an 80-bit significand. Being a compile-time constant, it can be used
    // inside the captureless lambdas below.
    const uint64_t top = 1ull << 63;
    // The arguments after the precision are sign, biased exponent, and the high and low
    // significand words. 53-bit precision drops the low 11 bits, so 0x400 is a tie and 0x800 the
    // last kept bit; 24-bit precision drops 40 bits. At exponent -5 the significand is shifted
    // right by 1 - (-5) = 6, hence top >> 6. That result is denormal but is not flushed at 64
    // bits, whereas the 53-bit row is. Normalising a value held entirely in the low word shifts by
    // 64 and lowers the exponent from 0x3FFF + 64 to 0x3FFF.
    check(
        {
            ROW("53-bit tie, even kept bit", NONE,
                roundAndPackFloatx80(floatx80_prec_53, 0, 0x3FFF, top | 0x400, 0, s), (V{0x3FFF, top}), NX),
            ROW("53-bit tie, odd kept bit", NONE,
                roundAndPackFloatx80(floatx80_prec_53, 0, 0x3FFF, top | 0xC00, 0, s), (V{0x3FFF, top | 0x1000}),
                NX),
            ROW("53-bit tie, ties away", RM(float_rm_ties_away),
                roundAndPackFloatx80(floatx80_prec_53, 0, 0x3FFF, top | 0x400, 0, s), (V{0x3FFF, top | 0x800}), NX),
            ROW("24-bit up", RM(float_rm_up), roundAndPackFloatx80(floatx80_prec_24, 0, 0x3FFF, top | 1, 0, s),
                (V{0x3FFF, top | 0x10000000000ull}), NX),
            ROW("24-bit up carries", RM(float_rm_up),
                roundAndPackFloatx80(floatx80_prec_24, 0, 0x3FFF, 0xFFFFFF0000000001ull, 0, s), (V{0x4000, top}), NX),
            ROW("64-bit overflow", NONE, roundAndPackFloatx80(floatx80_prec_64, 0, 0x7FFE, ~0ull, top, s),
                (V{0x7FFF, top}), OF | NX),
            ROW("64-bit no overflow toward zero", RM(float_rm_to_zero),
                roundAndPackFloatx80(floatx80_prec_64, 0, 0x7FFE, ~0ull, top, s), (V{0x7FFE, ~0ull}), NX),
            ROW("infinity without integer bit", s->x80_behaviour = floatx80_inf_int_bit_clear,
                roundAndPackFloatx80(floatx80_prec_64, 0, 0x7FFE, ~0ull, top, s), (V{0x7FFF, 0}), OF | NX),
            ROW("rounds up into the normal range", NONE, roundAndPackFloatx80(floatx80_prec_64, 0, 0, ~0ull, top, s),
                (V{0x0001, top}), NX),
            ROW("tiny before rounding", s->tiny_before_rounding = 1,
                roundAndPackFloatx80(floatx80_prec_64, 0, 0, ~0ull, top, s), (V{0x0001, top}), UF | NX),
            ROW("flush at 53 bits", s->flush_outputs_to_zero = 1,
                roundAndPackFloatx80(floatx80_prec_53, 1, -5, top, 0, s), (V{0x8000, 0}), OFL),
            ROW("no flush at 64 bits", s->flush_outputs_to_zero = 1,
                roundAndPackFloatx80(floatx80_prec_64, 0, -5, top, 0, s), (V{0, top >> 6}), 0),
            ROW("normalize both zero", NONE, normalizeRoundAndPackFloatx80(floatx80_prec_64, 1, 100, 0, 0, s),
                (V{0x8000, 0}), 0),
            ROW("normalize a low word", NONE, normalizeRoundAndPackFloatx80(floatx80_prec_64, 0, 0x3FFF + 64, 0, top, s),
                (V{0x3FFF, top}), 0),
            ROW("re-round to 24 bits", s->x80_precision = floatx80_prec_24,
                floatx80_round(x80(0x3FFF, top | 0x8000000000ull), s), (V{0x3FFF, top}), NX),
            ROW("re-round keeps a signalling NaN", NONE, floatx80_round(x80(0x7FFF, top | 1), s),
                (V{0x7FFF, top | 1}), 0),
            ROW("re-round of an unnormal", NONE, floatx80_round(x80(0x3FFF, 1), s),
                (V{0xFFFF, 0xC000000000000000ull}), INV),
            ROW("NaN propagation, x87 rule", NONE,
                propagateFloatx80NaN(x80(0x7FFF, top | 1), x80(0x7FFF, 0xC000000000000002ull), s),
                (V{0x7FFF, 0xC000000000000002ull}), INV | SN),
        },
        float_status_x86_x87);
    // Rounding an unpacked value to a narrower format's precision and range.
    FloatStatus st = float_status_x86_sse();
    // All 64 fraction bits set with exponent 0 is just under 2. Rounding to half precision's 11
    // bits carries out of the fraction, so the result must be renormalised to exponent 1 with only
    // the top bit set. The value stays unpacked, but the inexact flag is raised already at this
    // step.
    FloatParts64 in = parts(0, 0xFFFFFFFFFFFFFFFFull), out;
    parts64_round_to_fmt(&out, &in, &st, &float16_params);
    EXPECT_EQ(out.cls, float_class_normal);
    EXPECT_EQ(out.exp, 1);
    EXPECT_EQ(out.frac, 1ull << 63);
    EXPECT_EQ(st.exception_flags, NX);

    int32_t e;
    uint64_t sig;
    // The significand 1 needs a left shift of 63 to bring its bit to the integer position. A
    // denormal counts as having exponent 1, so the returned exponent is 1 - 63 = -62.
    normalizeFloatx80Subnormal(1, &e, &sig);
    EXPECT_EQ(sig, 1ull << 63);
    EXPECT_EQ(e, -62);
}

TEST(SoftFloatToInt, RoundingAndConversions)
{
    // The last two are the single-precision patterns nearest to 0.3 and -0.3.
    const uint32_t ONE_HALF = 0x3FC00000, TWO_HALF = 0x40200000, P03 = 0x3E99999A, M03 = 0xBE99999A;
    // Results that round to zero keep the operand's sign. 2^30 + 64.5 at 24-bit precision is
    // rounded twice: first to the integer 2^30 + 64, then to a multiple of 128, where the tie goes
    // to 2^30. Out-of-range conversions saturate with INV | CVT and no inexact flag, and a NaN of
    // either sign gives the maximum with INV but no CVT. The range test follows rounding, so -0.4
    // to uint32 is a merely inexact 0. The modulo form keeps the low 32 bits instead: 2^32 + 1
    // gives 1, still flagged invalid, and NaN and infinity give 0.
    check({
        ROW("0.5", NONE, float32_round_to_int(HALF, s), v(0), NX),
        ROW("1.5", NONE, float32_round_to_int(ONE_HALF, s), v(TWO), NX),
        ROW("2.5", NONE, float32_round_to_int(TWO_HALF, s), v(TWO), NX),
        ROW("-0.5", NONE, float32_round_to_int(0xBF000000, s), v(0x80000000), NX),
        ROW("2.5 ties away", RM(float_rm_ties_away), float32_round_to_int(TWO_HALF, s), v(0x40400000), NX),
        ROW("-0.3 up", RM(float_rm_up), float32_round_to_int(M03, s), v(0x80000000), NX),
        ROW("-0.3 down", RM(float_rm_down), float32_round_to_int(M03, s), v(0xBF800000), NX),
        ROW("0.3 to odd", RM(float_rm_to_odd), float32_round_to_int(P03, s), v(ONE), NX),
        ROW("2.5 to odd", RM(float_rm_to_odd), float32_round_to_int(TWO_HALF, s), v(0x40400000), NX),
        ROW("4 exact", RM(float_rm_to_odd), float32_round_to_int(0x40800000, s), v(0x40800000), 0),
        ROW("2^52 - 0.5", NONE, float64_round_to_int(0x432FFFFFFFFFFFFFull, s), v(0x4330000000000000ull), NX),
        ROW("2^52 + 1 unchanged", NONE, float64_round_to_int(0x4330000000000001ull, s), v(0x4330000000000001ull), 0),
        ROW("80-bit 2^30 + 64.5", NONE, floatx80_round_to_int(x80(0x401D, 0x8000008100000000ull), s),
            (V{0x401D, 0x8000008000000000ull}), NX),
        ROW("80-bit 2^30 + 64.5 at 24 bits", s->x80_precision = floatx80_prec_24,
            floatx80_round_to_int(x80(0x401D, 0x8000008100000000ull), s), (V{0x401D, 0x8000000000000000ull}), NX),
        ROW("2^31 to int32", NONE, (uint32_t)float32_to_int32(0x4F000000, s), v(0x7FFFFFFF), INV | CVT),
        ROW("-2^31 to int32", NONE, (uint32_t)float32_to_int32(0xCF000000, s), v(0x80000000), 0),
        ROW("-(2^31+256) to int32", NONE, (uint32_t)float32_to_int32(0xCF000001, s), v(0x80000000), INV | CVT),
        ROW("+inf to int32", NONE, (uint32_t)float32_to_int32(INF, s), v(0x7FFFFFFF), INV | CVT),
        ROW("-inf to int32", NONE, (uint32_t)float32_to_int32(0xFF800000, s), v(0x80000000), INV | CVT),
        ROW("-qNaN to int32", NONE, (uint32_t)float32_to_int32(0xFFC00000, s), v(0x7FFFFFFF), INV),
        ROW("sNaN to int32", NONE, (uint32_t)float32_to_int32(0x7F800001, s), v(0x7FFFFFFF), INV | SN),
        ROW("-1.9 toward zero", NONE, (uint32_t)float32_to_int32_round_to_zero(0xBFF33333, s), v(0xFFFFFFFF), NX),
        ROW("1e-40 toward zero", NONE, (uint32_t)float32_to_int32_round_to_zero(0x000116C2, s), v(0), NX),
        ROW("1e-40 flushed", s->flush_inputs_to_zero = 1, (uint32_t)float32_to_int32_round_to_zero(0x000116C2, s),
            v(0), IFL),
        ROW("-0 to uint32", NONE, float64_to_uint32(0x8000000000000000ull, s), v(0), 0),
        ROW("-0.4 to uint32", NONE, float64_to_uint32(0xBFD999999999999Aull, s), v(0), NX),
        ROW("-1 to uint32", NONE, float64_to_uint32(0xBFF0000000000000ull, s), v(0), INV | CVT),
        ROW("2^32 to uint32", NONE, float64_to_uint32(0x41F0000000000000ull, s), v(0xFFFFFFFF), INV | CVT),
        ROW("1.5 scale 1", NONE, (uint32_t)float64_to_int32_scalbn(0x3FF8000000000000ull, float_rm_nearest_even, 1, s),
            v(3), 0),
        ROW("1.5 scale -1", NONE,
            (uint32_t)float64_to_int32_scalbn(0x3FF8000000000000ull, float_rm_nearest_even, -1, s), v(1), NX),
        ROW("1.5 huge scale", NONE,
            (uint32_t)float64_to_int32_scalbn(0x3FF8000000000000ull, float_rm_nearest_even, 0x7FFFFFFF, s),
            v(0x7FFFFFFF), INV | CVT),
        ROW("modulo 2^32 + 1", NONE, (uint32_t)float64_to_int32_modulo(0x41F0000000100000ull, float_rm_nearest_even, s),
            v(1), INV | CVT),
        ROW("modulo 2^31", NONE, (uint32_t)float64_to_int32_modulo(0x41E0000000000000ull, float_rm_nearest_even, s),
            v(0x80000000), INV | CVT),
        ROW("modulo -2^31", NONE, (uint32_t)float64_to_int32_modulo(0xC1E0000000000000ull, float_rm_nearest_even, s),
            v(0x80000000), 0),
        ROW("modulo 1.5", NONE, (uint32_t)float64_to_int32_modulo(0x3FF8000000000000ull, float_rm_nearest_even, s),
            v(2), NX),
        ROW("modulo 2^64", NONE, (uint32_t)float64_to_int32_modulo(0x43F0000000000000ull, float_rm_nearest_even, s),
            v(0), INV | CVT),
        ROW("modulo NaN", NONE, (uint32_t)float64_to_int32_modulo(0x7FF8000000000000ull, float_rm_nearest_even, s),
            v(0), INV),
        ROW("modulo infinity", NONE,
            (uint32_t)float64_to_int32_modulo(0x7FF0000000000000ull, float_rm_nearest_even, s), v(0), INV | CVT),
        ROW("float128 qNaN to int128", NONE, float128_to_int128(f128(0x7FFF800000000000ull, 0), s),
            (V{0x7FFFFFFFFFFFFFFFull, ~0ull}), INV),
        ROW("float128 -2^127 to int128", NONE, float128_to_int128(f128(0xC07E000000000000ull, 0), s),
            (V{0x8000000000000000ull, 0}), 0),
        ROW("float128 2^128 to uint128", NONE, float128_to_uint128(f128(0x407F000000000000ull, 0), s),
            (V{~0ull, ~0ull}), INV | CVT),
        ROW("float128 2^127 + 2^15 to uint128", NONE, float128_to_uint128(f128(0x407E000000000000ull, 1), s),
            (V{0x8000000000000000ull, 0x8000}), 0),
        ROW("float128 -0.25 to uint128", NONE, float128_to_uint128(f128(0xBFFD000000000000ull, 0), s), (V{0, 0}),
            NX),
        ROW("80-bit unnormal to int32", NONE, (uint32_t)floatx80_to_int32(x80(0x3FFF, 0x4000000000000000ull), s),
            v(0x7FFFFFFF), INV),
    });
}

TEST(SoftFloatFromInt, Conversions)
{
    // 2^24 + 1 needs 25 bits and 2^113 + 1 needs 114, each one more than its format holds, so both
    // are ties that go to the even value below. 65520 lies midway between the largest half, 65504,
    // and 65536; the tie rounds up and overflows, while rounding toward zero gives 65504 without
    // an overflow flag. Scaling is applied before the single rounding, so 2^-149 is exact and
    // 2^-150 is a tie that ends at 0. The precision control also limits integer conversions to the
    // 80-bit format.
    check({
        ROW("2^24 + 1 nearest", NONE, int32_to_float32(16777217, s), v(0x4B800000), NX),
        ROW("2^24 + 1 up", RM(float_rm_up), int32_to_float32(16777217, s), v(0x4B800001), NX),
        ROW("-2^31", NONE, int32_to_float32(INT32_MIN, s), v(0xCF000000), 0),
        ROW("int16 -32768 to half", NONE, int16_to_float16(-32768, s), v(0xF800), 0),
        ROW("65520 to half", NONE, int32_to_float16(65520, s), v(0x7C00), OF | NX),
        ROW("65520 to half toward zero", RM(float_rm_to_zero), int32_to_float16(65520, s), v(0x7BFF), NX),
        ROW("2^64 - 1 to float32", NONE, uint64_to_float32(~0ull, s), v(0x5F800000), NX),
        ROW("2^63 + 1 to float64", NONE, uint64_to_float64((1ull << 63) + 1, s), v(0x43E0000000000000ull), NX),
        ROW("int32 to float64 exact", NONE, int32_to_float64(-123456789, s), v(0xC19D6F3454000000ull), 0),
        ROW("1 scale -150", NONE, int32_to_float32_scalbn(1, -150, s), v(0), UF | NX),
        ROW("1 scale -149", NONE, int32_to_float32_scalbn(1, -149, s), v(1), 0),
        ROW("1 scale 100000", NONE, int32_to_float64_scalbn(1, 100000, s), v(0x7FF0000000000000ull), OF | NX),
        ROW("2^63 - 1 to 80-bit", NONE, int64_to_floatx80(INT64_MAX, s), (V{0x403D, ~1ull}), 0),
        ROW("2^63 - 1 to 80-bit at 53 bits", s->x80_precision = floatx80_prec_53, int64_to_floatx80(INT64_MAX, s),
            (V{0x403E, 1ull << 63}), NX),
        ROW("int128 minimum", NONE, int128_to_float128(Int128{0, 1ull << 63}, s), (V{0xC07E000000000000ull, 0}), 0),
        ROW("2^113 + 1", NONE, int128_to_float128(Int128{1, 1ull << 49}, s), (V{0x4070000000000000ull, 0}), NX),
        ROW("host path leaves the flags", s->exception_flags = NX, int64_to_float64((1ll << 53) + 1, s),
            v(0x4340000000000000ull), NX),
    });
}

TEST(SoftFloatConvert, Formats)
{
    // NaN payloads are aligned at the top of the fraction: bit 0 of a single becomes bit 29 of a
    // double, and a payload that sits just in the lowest double bits is lost on narrowing, leaving
    // the quiet bit. Alternative half has no infinity or NaN, so too-large values saturate to
    // 0x7FFF, and a NaN becomes a signed zero, with the invalid flag. Saturating an infinity
    // differs by format: e5m2 reports overflow and inexact, e4m3 raises nothing. 61440 is the tie
    // between the e5m2 maximum 57344 and 65536, and it overflows.
    check({
        ROW("sNaN single to double", NONE, float32_to_float64(0x7F800001, s), v(0x7FF8000020000000ull), INV | SN),
        ROW("denormal single to double", NONE, float32_to_float64(1, s), v(0x36A0000000000000ull), DEN),
        ROW("flushed single to double", s->flush_inputs_to_zero = 1, float32_to_float64(1, s), v(0), IFL),
        ROW("-0 single to double", NONE, float32_to_float64(0x80000000, s), v(0x8000000000000000ull), 0),
        ROW("qNaN double to single", NONE, float64_to_float32(0x7FF8000020000000ull, s), v(0x7FC00001), 0),
        ROW("sNaN double to single", NONE, float64_to_float32(0x7FF0000000000001ull, s), v(0x7FC00000), INV | SN),
        ROW("1e300 to single", NONE, float64_to_float32(0x7E37E43C8800759Cull, s), v(INF), OF | NX),
        ROW("1e300 to single toward zero", RM(float_rm_to_zero), float64_to_float32(0x7E37E43C8800759Cull, s),
            v(0x7F7FFFFF), OF | NX),
        ROW("default NaN mode", s->default_nan_mode = 1, float64_to_float32(0x7FF8000020000000ull, s),
            v(0xFFC00000), 0),
        ROW("65520 to half", NONE, float32_to_float16(0x477FF000, true, s), v(0x7C00), OF | NX),
        ROW("65520 to alternative half", NONE, float32_to_float16(0x477FF000, false, s), v(0x7C00), NX),
        ROW("200000 to alternative half", NONE, float32_to_float16(0x48435000, false, s), v(0x7FFF), INV),
        ROW("inf to alternative half", NONE, float32_to_float16(INF, false, s), v(0x7FFF), INV),
        ROW("-qNaN to alternative half", NONE, float32_to_float16(0xFFC00000, false, s), v(0x8000), INV),
        ROW("e4m3 448", NONE, float32_to_float8_e4m3(0x43E00000, false, s), v(0x7E), 0),
        ROW("e4m3 500 saturating", NONE, float32_to_float8_e4m3(0x43FA0000, true, s), v(0x7E), OF | NX),
        ROW("e4m3 500", NONE, float32_to_float8_e4m3(0x43FA0000, false, s), v(0x7F), OF | NX),
        ROW("e4m3 -inf saturating", NONE, float32_to_float8_e4m3(0xFF800000, true, s), v(0xFE), 0),
        ROW("e4m3 -inf", NONE, float32_to_float8_e4m3(0xFF800000, false, s), v(0xFF), 0),
        ROW("e5m2 57344", NONE, float32_to_float8_e5m2(0x47600000, false, s), v(0x7B), 0),
        ROW("e5m2 61440", NONE, float32_to_float8_e5m2(0x47700000, false, s), v(0x7C), OF | NX),
        ROW("e5m2 61440 saturating", NONE, float32_to_float8_e5m2(0x47700000, true, s), v(0x7B), OF | NX),
        ROW("e5m2 +inf", NONE, float32_to_float8_e5m2(INF, false, s), v(0x7C), 0),
        ROW("e5m2 +inf saturating", NONE, float32_to_float8_e5m2(INF, true, s), v(0x7B), OF | NX),
        ROW("e5m2 +inf saturating, re-biased", s->overflow_rebias = 1, float32_to_float8_e5m2(INF, true, s),
            v(0x57), OF),
        ROW("e2m1 6.0", NONE, float4_e2m1_to_float8_e4m3(0x7, s), v(0x4C), 0),
        ROW("e2m1 -6.0", NONE, float4_e2m1_to_float8_e4m3(0xF, s), v(0xCC), 0),
        ROW("e2m1 0.5", NONE, float4_e2m1_to_float8_e4m3(0x1, s), v(0x30), DEN),
        ROW("e5m2 sNaN to bfloat16", NONE, float8_e5m2_to_bfloat16(0x7D, s), v(0x7FE0), INV | SN),
        ROW("e4m3 -NaN to bfloat16", NONE, float8_e4m3_to_bfloat16(0xFF, s), v(0xFFF0), 0),
        ROW("80-bit pseudo-NaN to double", NONE, floatx80_to_float64(x80(0x7FFF, 0x4000000000000000ull), s),
            v(0xFFF8000000000000ull), INV),
        ROW("1 + 2^-52 to 80-bit at 24 bits", s->x80_precision = floatx80_prec_24,
            float64_to_floatx80(0x3FF0000000000001ull, s), (V{0x3FFF, 1ull << 63}), NX),
        ROW("1 + 2^-52 to 80-bit at 53 bits", s->x80_precision = floatx80_prec_53,
            float64_to_floatx80(0x3FF0000000000001ull, s), (V{0x3FFF, (1ull << 63) | (1ull << 11)}), 0),
        ROW("1 + 2^-112 to double", NONE, float128_to_float64(f128(0x3FFF000000000000ull, 1), s), v(D_ONE), NX),
        ROW("float128 denormal to double", NONE, float128_to_float64(f128(0, 1), s), v(0), UF | NX | DEN),
        ROW("float128 denormal to double, up", RM(float_rm_up), float128_to_float64(f128(0, 1), s), v(1),
            UF | NX | DEN),
    });
}

TEST(SoftFloatCompare, CompareMinMaxScale)
{
    // The encodings of -3 and -2. The second has the same magnitude as TWO, which the magnitude
    // rows use for their ties.
    const uint32_t M3 = 0xC0400000, M2 = 0xC0000000;
    auto rel = [](FloatRelation r) { return v((uint64_t)(int64_t)r); };
    (void)rel;
    // Relations are widened through int64_t on both sides where less can occur, so that a negative
    // enumerator extends identically. Min and max order -0 below +0 whichever operand comes first.
    // The number variants ignore a quiet NaN; for a signalling one, float_minmax_number returns a
    // quieted NaN and float_minmax_number_snan returns the number, raising INV without SN. Equal
    // magnitudes fall back to the signed order, so maxMag(-2, 2) is 2 and minMag is -2. 3 * 2^-150
    // is 1.5 units of the smallest denormal and ties to 2. Extreme scale factors must saturate
    // without wrapping the exponent.
    check({
        ROW("quiet compare of sNaN", NONE, (uint64_t)(int64_t)float32_compare_quiet(0x7F800001, ONE, s),
            v((uint64_t)float_relation_unordered), INV | SN),
        ROW("-0 == +0", NONE, (uint64_t)(int64_t)float64_compare(0x8000000000000000ull, 0, s),
            v((uint64_t)float_relation_equal), 0),
        ROW("-inf < +inf", NONE,
            (uint64_t)(int64_t)float64_compare(0xFFF0000000000000ull, 0x7FF0000000000000ull, s),
            v((uint64_t)(int64_t)float_relation_less), 0),
        ROW("+inf == +inf", NONE,
            (uint64_t)(int64_t)float64_compare(0x7FF0000000000000ull, 0x7FF0000000000000ull, s),
            v((uint64_t)float_relation_equal), 0),
        ROW("1 < +inf", NONE, (uint64_t)(int64_t)float64_compare(D_ONE, 0x7FF0000000000000ull, s),
            v((uint64_t)(int64_t)float_relation_less), 0),
        ROW("flushed denormal equals zero", s->flush_inputs_to_zero = 1, (uint64_t)(int64_t)float32_compare(1, 0, s),
            v((uint64_t)float_relation_equal), IFL),
        ROW("80-bit pseudo-NaN", NONE,
            (uint64_t)(int64_t)floatx80_compare_quiet(x80(0x7FFF, 0x4000000000000000ull), x80(0x3FFF, 1ull << 63), s),
            v((uint64_t)float_relation_unordered), INV),
        ROW("min(-0,+0)", NONE, float32_minmax(0x80000000, 0, s, float_minmax_min), v(0x80000000), 0),
        ROW("min(+0,-0)", NONE, float32_minmax(0, 0x80000000, s, float_minmax_min), v(0x80000000), 0),
        ROW("max(-0,+0)", NONE, float32_minmax(0x80000000, 0, s, 0), v(0), 0),
        ROW("max(+0,-0)", NONE, float32_minmax(0, 0x80000000, s, 0), v(0), 0),
        ROW("maxNum(qNaN,1)", NONE, float32_minmax(QNAN, ONE, s, float_minmax_number), v(ONE), 0),
        ROW("maximum(qNaN,1)", NONE, float32_minmax(0x7FC00123, ONE, s, 0), v(0x7FC00123), 0),
        ROW("maxNum(sNaN,1)", NONE, float32_minmax(0x7F800123, ONE, s, float_minmax_number), v(0x7FC00123),
            INV | SN),
        ROW("maximumNumber(sNaN,1)", NONE, float32_minmax(0x7F800123, ONE, s, float_minmax_number_snan), v(ONE),
            INV),
        ROW("maxMag(-3,2)", NONE, float32_minmax(M3, TWO, s, float_minmax_magnitude), v(M3), 0),
        ROW("minMag(-3,2)", NONE, float32_minmax(M3, TWO, s, float_minmax_magnitude | float_minmax_min), v(TWO), 0),
        ROW("maxMag(-2,2)", NONE, float32_minmax(M2, TWO, s, float_minmax_magnitude), v(TWO), 0),
        ROW("minMag(-2,2)", NONE, float32_minmax(M2, TWO, s, float_minmax_magnitude | float_minmax_min), v(M2), 0),
        ROW("scalbn 127", NONE, float32_scalbn(ONE, 127, s), v(0x7F000000), 0),
        ROW("scalbn 128", NONE, float32_scalbn(ONE, 128, s), v(INF), OF | NX),
        ROW("scalbn -149", NONE, float32_scalbn(ONE, -149, s), v(1), 0),
        ROW("scalbn -150", NONE, float32_scalbn(ONE, -150, s), v(0), UF | NX),
        ROW("3 scalbn -150", NONE, float32_scalbn(0x40400000, -150, s), v(2), UF | NX),
        ROW("scalbn INT_MAX", NONE, float32_scalbn(ONE, 2147483647, s), v(INF), OF | NX),
        ROW("scalbn INT_MIN", NONE, float32_scalbn(ONE, -2147483647 - 1, s), v(0), UF | NX),
        ROW("scalbn -0", NONE, float64_scalbn(0x8000000000000000ull, 5, s), v(0x8000000000000000ull), 0),
        ROW("scalbn -inf", NONE, float64_scalbn(0xFFF0000000000000ull, -5, s), v(0xFFF0000000000000ull), 0),
        ROW("scalbn sNaN", NONE, float64_scalbn(0x7FF0000000000001ull, 1, s), v(0x7FF8000000000001ull), INV | SN),
        ROW("80-bit scalbn unnormal", NONE, floatx80_scalbn(x80(0x3FFF, 0x4000000000000000ull), 1, s),
            (V{0xFFFF, 0xC000000000000000ull}), INV),
        ROW("exp_scalbn saturates", NONE, (uint32_t)exp_scalbn(0x0FFFFFFF, 0x7FFFFFFF), v(0x0FFFFFFF), 0),
    });
}

// A misconfigured status is a programming error that ends the process with
// an assertion message.
TEST(SoftFloatConfigDeathTest, Misconfiguration)
{
    // In this style the child process re-executes the test binary up to the death statement,
    // instead of carrying on from a fork of a possibly multi-threaded parent. It has to be set
    // before the first EXPECT_DEATH to apply to them all.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second argument is a regular expression matched against the child's error output, so
    // changing the text of the assertion breaks the test. The square root of -1 is used because it
    // has to generate a default NaN, which is when the zero pattern is noticed.
    EXPECT_DEATH(
        {
            FloatStatus s = float_status_x86_sse();
            s.dnan_pattern = 0;
            float32_sqrt(0xBF800000, &s);
        },
        "dnan_pattern != 0");
    // Both operands are NaNs so that a choice between them is needed and the missing two-operand
    // rule is reached.
    EXPECT_DEATH(
        {
            FloatStatus s = float_status_x86_sse();
            s.nan2_rule = float_2nan_prop_none;
            float32_add(QNAN, 0x7FC00001, &s);
        },
        "code should not be reached");
    // The x87 status is used unchanged here: it carries no three-operand NaN rule, so a fused
    // multiply-add with NaN operands under it must stop. Tests of muladd therefore run on the SSE
    // status.
    EXPECT_DEATH(
        {
            FloatStatus s = float_status_x86_x87();
            float32_muladd(QNAN, ONE, 0x7FC00001, 0, &s);
        },
        "rule != float_3nan_prop_none");
    // Both operands are an ordinary 1.0, so the stop comes from the precision value and not from a
    // special encoding.
    EXPECT_DEATH(
        {
            FloatStatus s = float_status_x86_x87();
            s.x80_precision = 3;
            floatx80_add(x80(0x3FFF, 1ull << 63), x80(0x3FFF, 1ull << 63), &s);
        },
        "x80_precision != 3");
    // Silencing an 80-bit NaN asserts the bit-is-zero convention, so the opposite setting ends the
    // process even though the input is already a quiet NaN.
    EXPECT_DEATH(
        {
            FloatStatus s = float_status_x86_sse();
            s.snan_rule = float_snan_bit_is_one;
            floatx80_silence_nan(x80(0x7FFF, 0xC000000000000000ull), &s);
        },
        "float_snan_bit_is_zero");
}

// The unpacked routines give what the typed operations give once packed.
TEST(SoftFloatParts, RoutinesMatchTypedOperations)
{
    // s1 collects the flags of the unpacked route and s2 those of the typed one. They are kept
    // apart so that they can be compared at the end.
    FloatStatus s1 = float_status_x86_sse(), s2 = float_status_x86_sse();
    FloatParts64 a, b, c, r;
    // 1 + 2^-23, a value close to pi, and one just above -1. Their full significands make the
    // products and quotients inexact, so the packing step really has to round.
    const uint32_t x = 0x3F800001, y = 0x40490FDB, z = 0xBF7FFFFF;
    // The inputs are unpacked once and reused for all the operations below, so this also depends
    // on the routines leaving their input operands unchanged. r is packed after each step, before
    // the next one overwrites it.
    float32_unpack_canonical(&a, x, &s1);
    float32_unpack_canonical(&b, y, &s1);
    float32_unpack_canonical(&c, z, &s1);
    parts64_mul(&r, &a, &b, &s1);
    EXPECT_EQ(float32_round_pack_canonical(&r, &s1), float32_mul(x, y, &s2));
    parts64_muladd(&r, &a, &b, &c, 0, &s1);
    EXPECT_EQ(float32_round_pack_canonical(&r, &s1), float32_muladd(x, y, z, 0, &s2));
    parts64_div(&r, &b, &a, &s1);
    EXPECT_EQ(float32_round_pack_canonical(&r, &s1), float32_div(y, x, &s2));
    // The final true selects subtraction, matching float32_sub.
    parts64_addsub(&r, &a, &c, &s1, true);
    EXPECT_EQ(float32_round_pack_canonical(&r, &s1), float32_sub(x, z, &s2));
    // The square root works in place, so b is copied first; it is needed again for the scaling
    // test. The format parameters are passed along because the unpacked value does not say which
    // format it came from.
    r = b;
    parts64_sqrt(&r, &s1, &float32_params);
    EXPECT_EQ(float32_round_pack_canonical(&r, &s1), float32_sqrt(y, &s2));
    // With false the comparison is the ordinary one and not the quiet form, so it is matched with
    // float32_compare.
    EXPECT_EQ(parts64_compare(&a, &c, &s1, false), float32_compare(x, z, &s2));
    parts64_scalbn(&r, &b, -3, &s1);
    EXPECT_EQ(float32_round_pack_canonical(&r, &s1), float32_scalbn(y, -3, &s2));
    // Both flag sets have accumulated over the same sequence of operations. Comparing them once
    // here shows that the split into unpacking, computing and packing neither loses nor adds a
    // flag overall, though a mismatch does not tell which step caused it.
    EXPECT_EQ(s1.exception_flags, s2.exception_flags);

    FloatParts128 p, q, m;
    FloatStatus s3 = float_status_x86_x87();
    floatx80_unpack_canonical(&p, x80(0x4001, 0xE000000000000000ull), &s3); // 7
    floatx80_unpack_canonical(&q, x80(0x4000, 1ull << 63), &s3);            // 2
    uint64_t quotient = 0;
    // With a quotient pointer supplied, 7 / 2 is truncated to 3 and leaves 7 - 6 = 1, which packs
    // as exponent 0x3FFF with just the integer bit set. The rounded IEEE form would report 4 and
    // leave -1.
    parts128_modrem(&m, &p, &q, &quotient, &s3);
    EXPECT_EQ(quotient, 3u);
    floatx80 rem = floatx80_round_pack_canonical(&m, &s3);
    EXPECT_EQ(rem.high, 0x3FFF);
    EXPECT_EQ(rem.low, 1ull << 63);
}
