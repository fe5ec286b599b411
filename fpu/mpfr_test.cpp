// Differential tests against GNU MPFR for what the host cannot decide:
// float16, bfloat16 and float128 arithmetic, fused multiply-add, square root
// and conversions, in every rounding mode of the IEEE formats (nearest-even,
// down, up, toward zero, ties-away and round-to-odd). MPFR computes at the
// format's precision with its exponent range and mpfr_subnormalize; flags
// follow the x86 conventions (tininess after rounding, underflow only when
// also inexact). NaN operands are left to the special-value tests and the
// host tests; invalid operations must give the default NaN.
#include <gtest/gtest.h>

#include <mpfr.h>

#include <cstring>
#include <string>
#include <functional>
#include <vector>

#include "fpu/softfloat.h"
#include "fpu/test-operands.h"

using namespace fputest;

namespace {

typedef unsigned __int128 u128;

// Describes an IEEE-style binary format with a sign bit, exp_bits of biased exponent and frac_bits
// of stored fraction. The derived values count the implicit leading bit in prec() but not in
// total(). For {5, 10} this gives precision 11, bias 15, all-ones exponent 31 and 16 bits in
// total.
struct MFmt {
    int exp_bits;
    int frac_bits;
    int prec() const { return frac_bits + 1; }
    int bias() const { return (1 << (exp_bits - 1)) - 1; }
    int emax_biased() const { return (1 << exp_bits) - 1; }
    int total() const { return 1 + exp_bits + frac_bits; }
    u128 frac_mask() const { return ((u128)1 << frac_bits) - 1; }
};

const MFmt kMF8E5M2 = {5, 2}, kMF16 = {5, 10}, kMBF16 = {8, 7}, kMF32 = {8, 23}, kMF64 = {11, 52}, kMF128 = {15, 112};

// Order -1 puts the least significant word first, which matches how w is filled, and endian 0
// means native byte order within each word. The value is taken as unsigned, so callers that need a
// negative integer negate z afterwards.
void set_z_u128(mpz_t z, u128 v)
{
    uint64_t w[2] = {(uint64_t)v, (uint64_t)(v >> 64)};
    mpz_import(z, 2, -1, 8, 0, 0, w);
}
// mpz_export writes the magnitude and drops the sign, so callers pass an absolute value or handle
// the sign themselves. The words start at zero because a small value fills only w[0] and zero
// writes nothing. The value must fit in 128 bits, the size of w.
u128 get_z_u128(const mpz_t z)
{
    uint64_t w[2] = {0, 0};
    size_t n = 0;
    EXPECT_LE(mpz_sizeinbase(z, 2), 128u);
    mpz_export(w, &n, -1, 8, 0, 0, z);
    return ((u128)w[1] << 64) | w[0];
}

// An all-ones exponent with a nonzero fraction is a NaN; with a zero fraction it is an infinity,
// which stays a valid operand here.
bool is_nan(u128 v, const MFmt &f)
{
    int e = (int)((v >> f.frac_bits) & (u128)f.emax_biased());
    return e == f.emax_biased() && (v & f.frac_mask()) != 0;
}

// Exact value of a non-NaN encoding.
void to_mpfr(mpfr_t x, u128 v, const MFmt &f)
{
    bool sign = (v >> (f.total() - 1)) & 1;
    int e = (int)((v >> f.frac_bits) & (u128)f.emax_biased());
    u128 frac = v & f.frac_mask();
    // The value must not be a NaN: the fraction is not looked at here, so a NaN would come out as
    // an infinity.
    if (e == f.emax_biased()) {
        mpfr_set_inf(x, sign ? -1 : 1);
        return;
    }
    // Zero is set separately so that its sign survives; an integer significand of 0 could not
    // carry the sign of -0.
    if (e == 0 && frac == 0) {
        mpfr_set_zero(x, sign ? -1 : 1);
        return;
    }
    mpz_t z;
    mpz_init(z);
    long exp2;
    if (e == 0) {
        set_z_u128(z, frac);
        // Subnormals have no implicit bit and share the exponent of the smallest normal. In
        // float16 the scale is 1 - 15 - 10 = -24, so a fraction of 1 means 2^-24.
        exp2 = 1 - f.bias() - f.frac_bits;
    } else {
        set_z_u128(z, frac | ((u128)1 << f.frac_bits));
        // The significand is treated as an integer, so the exponent is lowered by frac_bits. For
        // float16 1.0, e is 15 and the integer is 1024, giving 1024 * 2^-10.
        exp2 = e - f.bias() - f.frac_bits;
    }
    if (sign) {
        mpz_neg(z, z);
    }
    // A ternary value of 0 means the conversion was exact. That needs x to have at least the
    // precision of the format, which callers ensure when they initialise it.
    int t = mpfr_set_z_2exp(x, z, exp2, MPFR_RNDN);
    EXPECT_EQ(t, 0);
    mpz_clear(z);
}

// Encoding of a value already rounded into the format.
u128 from_mpfr(const mpfr_t r, const MFmt &f)
{
    // The sign comes from the sign bit rather than a comparison with zero, so -0 keeps its sign.
    u128 sign = (u128)(mpfr_signbit(r) ? 1 : 0) << (f.total() - 1);
    if (mpfr_zero_p(r)) {
        return sign;
    }
    if (mpfr_inf_p(r)) {
        return sign | ((u128)f.emax_biased() << f.frac_bits);
    }
    mpz_t z;
    mpz_init(z);
    // After this, r equals z * 2^e, with z an integer that still carries the sign and may end in
    // zero bits.
    long e = mpfr_get_z_2exp(z, r);
    mpz_abs(z, z);
    // Strip trailing zeros so the shifts below are exact.
    unsigned long tz = mpz_scan1(z, 0);
    mpz_tdiv_q_2exp(z, z, tz);
    e += (long)tz;
    long nb = (long)mpz_sizeinbase(z, 2);
    // E is the unbiased exponent of the leading bit. For 1.5 the stripped z is 3 and e is -1, so
    // nb is 2 and E is 0.
    long E = e + nb - 1;
    u128 out;
    if (E >= 1 - f.bias()) {
        // Moves the leading bit up to position frac_bits. Continuing with 1.5 in float16, the
        // shift is 9 and 3 becomes 0x600; masking off the implicit bit leaves 0x200, and the
        // exponent field 15 makes the encoding 0x3e00. A negative shift would mean r has more
        // significant bits than the format can hold.
        long sh = f.frac_bits - (nb - 1);
        EXPECT_GE(sh, 0);
        mpz_mul_2exp(z, z, sh);
        u128 m = get_z_u128(z);
        out = ((u128)(E + f.bias()) << f.frac_bits) | (m & f.frac_mask());
    } else {
        // Below the smallest normal the unit is fixed, so z is scaled to multiples of the smallest
        // subnormal. For 2^-24 in float16, e is -24 and the shift is 0, which gives the encoding 1
        // with a zero exponent field.
        long sh = e - (1 - f.bias() - f.frac_bits);
        EXPECT_GE(sh, 0);
        mpz_mul_2exp(z, z, sh);
        out = get_z_u128(z);
    }
    mpz_clear(z);
    return sign | out;
}

// An operation with its operands already bound. It writes its result into the given variable at
// that variable's precision and returns MPFR's ternary value, zero when the result is exact. The
// oracle may run the same MOp several times with different precisions and modes, so it must not
// change its operands.
typedef std::function<int(mpfr_t, mpfr_rnd_t)> MOp;

// Expected outcome of one operation. When nan is set, bits holds no meaningful encoding and only
// flags can be compared.
struct Rounded {
    u128 bits;
    unsigned flags;
    bool nan;
};

// Runs op at the format's precision and range in an MPFR rounding mode.
Rounded format_round(const MOp &op, mpfr_rnd_t rnd, const MFmt &f)
{
    mpfr_t r;
    mpfr_init2(r, f.prec());
    // MPFR's flags are sticky and shared between calls, so a division by zero left over from an
    // earlier case would otherwise be charged to this one.
    mpfr_clear_flags();
    // The first rounding uses the format's precision but MPFR's current, much wider exponent
    // range. That yields the result as if the exponent were unbounded, which the tininess test
    // below depends on.
    int t = op(r, rnd);
    Rounded out = {0, 0, false};
    // Operands are never NaN, so a NaN result means an invalid operation such as inf - inf or the
    // root of a negative number.
    if (mpfr_nan_p(r)) {
        out.nan = true;
        out.flags = float_exc_invalid;
        mpfr_clear(r);
        return out;
    }
    // This must be read before the flags are cleared again for the range check.
    if (mpfr_divby0_p()) {
        out.flags |= float_exc_divbyzero;
    }
    // MPFR places the significand in [0.5, 1), so the smallest normal 2^(1 - bias) has MPFR
    // exponent 2 - bias, or -13 for float16. A value just below it, such as 2^-14 * (1 - 2^-13),
    // has already rounded up to 2^-14 at 11 bits and so does not count as tiny.
    bool tiny = mpfr_regular_p(r) && mpfr_get_exp(r) < 2 - f.bias();
    mpfr_exp_t old_emin = mpfr_get_emin(), old_emax = mpfr_get_emax();
    // The lower bound admits the smallest subnormal: for float16 it is 3 - 15 - 11 = -23, and 0.5
    // * 2^-23 is 2^-24. The upper bound is 16, which admits 65504 but not 65536.
    mpfr_set_emin(3 - f.bias() - f.prec());
    mpfr_set_emax(f.bias() + 1);
    mpfr_clear_flags();
    // The ternary value of the first rounding is passed through both steps. It tells
    // mpfr_subnormalize on which side of r the exact result lies, so reducing the precision of a
    // subnormal does not round twice.
    t = mpfr_check_range(r, t, rnd);
    t = mpfr_subnormalize(r, t, rnd);
    bool ovf = mpfr_overflow_p();
    // The exponent range is global MPFR state. Unless it is restored, later operand loads and
    // high-precision results would be confined to this format's range.
    mpfr_set_emin(old_emin);
    mpfr_set_emax(old_emax);
    if (ovf) {
        out.flags |= float_exc_overflow | float_exc_inexact;
    }
    // The ternary value now covers both the precision and the range steps. An exact subnormal
    // result therefore raises nothing, while an inexact tiny one raises underflow along with
    // inexact.
    if (t != 0) {
        out.flags |= float_exc_inexact;
        if (tiny) {
            out.flags |= float_exc_underflow;
        }
    }
    out.bits = from_mpfr(r, f);
    mpfr_clear(r);
    return out;
}

// Our rounding modes on top of MPFR's: ties-away from the exactly known
// value, round-to-odd from truncation.
Rounded oracle(const MOp &op, int mode, const MFmt &f)
{
    switch (mode) {
    case float_rm_nearest_even:
        return format_round(op, MPFR_RNDN, f);
    case float_rm_down:
        return format_round(op, MPFR_RNDD, f);
    case float_rm_up:
        return format_round(op, MPFR_RNDU, f);
    case float_rm_to_zero:
        return format_round(op, MPFR_RNDZ, f);
    case float_rm_to_odd: {
        Rounded z = format_round(op, MPFR_RNDZ, f);
        // Setting the last bit of an inexact truncated result makes it odd. A nonzero result
        // truncated to zero becomes the smallest subnormal, and on overflow the largest finite
        // value is already odd, so it stays as it is.
        if (!z.nan && (z.flags & float_exc_inexact)) {
            z.bits |= 1;
        }
        return z;
    }
    case float_rm_ties_away: {
        Rounded n = format_round(op, MPFR_RNDN, f);
        // Ties-away differs from nearest-even only at exact midpoints, so an exact or invalid
        // result is already the answer.
        if (n.nan || !(n.flags & float_exc_inexact)) {
            return n;
        }
        // A tie is exactly representable with one more bit than the format
        // has, so an exact high-precision result decides.
        mpfr_t hp, lo, hi, sum;
        int P = 4 * f.prec() + 16;
        mpfr_inits2(P, hp, lo, hi, sum, (mpfr_ptr)0);
        // A nonzero ternary value here means the result does not fit in P bits. A midpoint needs
        // just one bit more than the format has, so such a result cannot be a tie.
        int t = op(hp, MPFR_RNDZ);
        bool tie = false;
        Rounded d = format_round(op, MPFR_RNDD, f), u = format_round(op, MPFR_RNDU, f);
        // Overflow needs no tie test. Halfway between the largest finite value and the next power
        // of two, 65520 in float16, nearest-even also goes to infinity because the largest finite
        // value is odd.
        if (t == 0 && mpfr_regular_p(hp) && !(d.flags & float_exc_overflow) && !(u.flags & float_exc_overflow)) {
            to_mpfr(lo, d.bits, f);
            to_mpfr(hi, u.bits, f);
            mpfr_add(sum, lo, hi, MPFR_RNDN);
            // The midpoint test compares lo + hi with twice the result, which avoids a division.
            // In float16, 1 + 2^-11 lies between 1 and 1 + 2^-10; both sides equal 2 + 2^-10, so
            // it is a tie. Ties-away then gives 0x3c01 where nearest-even gives 0x3c00.
            mpfr_mul_2ui(hp, hp, 1, MPFR_RNDN);
            tie = mpfr_equal_p(sum, hp);
        }
        bool neg = mpfr_signbit(hp);
        mpfr_clears(hp, lo, hi, sum, (mpfr_ptr)0);
        if (!tie) {
            return n;
        }
        // Away from zero is the lower neighbour for a negative result and the upper one for a
        // positive result.
        Rounded a = neg ? d : u;
        a.flags = n.flags;
        return a;
    }
    default:
        ADD_FAILURE() << "mode not modelled";
        return {0, 0, true};
    }
}

// Draws a random operand and redraws while it is a NaN. A nonnegative `near` is a biased exponent
// passed on to gen_value, and -1 means no such hint.
u128 gen(Rng &r, const MFmt &f, int near = -1)
{
    if (f.frac_bits <= 63) {
        Layout L = {f.exp_bits, f.frac_bits};
        uint64_t v;
        do {
            v = gen_value(r, L, near);
        } while (is_nan(v, f));
        return v;
    }
    // float128: the same shapes with a 112-bit fraction.
    Layout L = {f.exp_bits, 48};
    u128 v;
    do {
        // A layout of 15 exponent bits and 48 fraction bits is exactly the upper word of a
        // float128, so the 64-bit generator can supply the sign, the exponent and the top of the
        // fraction.
        uint64_t top = gen_value(r, L, near);
        u128 low = shaped_fraction(r, 64);
        // When the upper fraction bits are zero, the low word is often cleared too. This makes
        // full 128-bit zeros, infinities and powers of two more frequent; an infinity pattern with
        // a nonzero low word would be a NaN and be redrawn.
        if ((top & ((1ull << 48) - 1)) == 0 && r.below(2)) {
            low = r.below(3) == 0 ? low : 0;
        }
        v = ((u128)top << 64) | low;
    } while (is_nan(v, f));
    return v;
}

// Extracts the exponent field, used as the `near` hint so that a second or third operand can be
// close in magnitude to the first.
int biased(u128 v, const MFmt &f)
{
    return (int)((v >> f.frac_bits) & (u128)f.emax_biased());
}

// The implementation under test in one common shape: encodings sit in the low bits of a u128, and
// operations with fewer operands ignore the rest.
typedef std::function<u128(u128, u128, u128, FloatStatus *)> OurOp;
// Binds three MPFR operands into an MOp. An mpfr_t parameter is a pointer, so the MOp refers to
// the caller's variables instead of copying them, and those must stay alive and unchanged while it
// is used.
typedef std::function<MOp(mpfr_t, mpfr_t, mpfr_t)> MakeOp;

// Checks `cases` random operand triples in every mode.
// Each mode pair is (our rounding mode, the oracle's); they differ only where
// the MPFR operation itself implements our mode.
typedef std::vector<std::pair<int, int>> ModePairs;
// The default list, in which the implementation and the oracle use the same mode.
const ModePairs kAllModes = {{float_rm_nearest_even, float_rm_nearest_even}, {float_rm_down, float_rm_down},
                             {float_rm_up, float_rm_up},                     {float_rm_to_zero, float_rm_to_zero},
                             {float_rm_ties_away, float_rm_ties_away},       {float_rm_to_odd, float_rm_to_odd}};

void run_mpfr(const char *name, const MFmt &in, const MFmt &out, int arity, MakeOp make, OurOp ours, uint64_t seed,
              int cases, const ModePairs &modes = kAllModes)
{
    FloatStatus base = float_status_x86_sse();
    // One generator runs through all modes, so each mode gets its own operands. The seed makes a
    // run repeatable, but changing the case count or the order of modes changes the operands that
    // follow.
    Rng rng(seed);
    mpfr_t x, y, z;
    // The variables must hold any input encoding exactly: 113 bits for float128, while 64 is
    // enough for the narrower formats.
    int xp = in.prec() > 64 ? in.prec() : 64;
    mpfr_inits2(xp, x, y, z, (mpfr_ptr)0);
    int failures = 0;
    for (auto [mode, oracle_mode] : modes) {
        // The failure limit is shared by all modes, so after ten mismatches the remaining modes
        // are skipped as well.
        for (int i = 0; i < cases && failures < 10; i++) {
            u128 a = gen(rng, in);
            // About half the time b is drawn near the exponent of a, which makes cancellation and
            // close alignment far more common than independent exponents would.
            u128 b = gen(rng, in, rng.below(2) ? biased(a, in) : -1);
            u128 c = gen(rng, in, rng.below(2) ? biased(a, in) : -1);
            to_mpfr(x, a, in);
            to_mpfr(y, b, in);
            to_mpfr(z, c, in);
            Rounded want = oracle(make(x, y, z), oracle_mode, out);
            // Exception flags accumulate in the status, so each case starts from a fresh copy.
            FloatStatus s = base;
            s.rounding_mode = mode;
            u128 got = ours(a, b, c, &s);
            unsigned flags = ieee_flags(s.exception_flags);
            // An expected NaN has no encoding to compare with, so the result must be some NaN with
            // exactly the expected flags. Other results must match bit for bit, including the sign
            // of zero.
            bool ok = want.nan ? is_nan(got, out) && flags == want.flags : got == want.bits && flags == want.flags;
            if (!ok) {
                failures++;
                auto h = [](u128 v) { return hex((uint64_t)(v >> 64)) + ":" + hex((uint64_t)v); };
                ADD_FAILURE() << name << " " << kModeNames[mode] << " a=" << h(a) << " b=" << h(b) << " c=" << h(c)
                              << ": got " << h(got) << " flags " << std::hex << flags << ", want "
                              << (want.nan ? std::string("NaN") : h(want.bits)) << " flags " << want.flags;
            }
            (void)arity;
        }
    }
    mpfr_clears(x, y, z, (mpfr_ptr)0);
}

// The lambdas capture the operand pointers by value. They read whatever x and y hold when the MOp
// runs, not when it was made.
MakeOp m_add = [](mpfr_t x, mpfr_t y, mpfr_t) -> MOp {
    return [x, y](mpfr_t r, mpfr_rnd_t rnd) { return mpfr_add(r, x, y, rnd); };
};
MakeOp m_sub = [](mpfr_t x, mpfr_t y, mpfr_t) -> MOp {
    return [x, y](mpfr_t r, mpfr_rnd_t rnd) { return mpfr_sub(r, x, y, rnd); };
};
MakeOp m_mul = [](mpfr_t x, mpfr_t y, mpfr_t) -> MOp {
    return [x, y](mpfr_t r, mpfr_rnd_t rnd) { return mpfr_mul(r, x, y, rnd); };
};
MakeOp m_div = [](mpfr_t x, mpfr_t y, mpfr_t) -> MOp {
    return [x, y](mpfr_t r, mpfr_rnd_t rnd) { return mpfr_div(r, x, y, rnd); };
};
MakeOp m_sqrt = [](mpfr_t x, mpfr_t, mpfr_t) -> MOp {
    return [x](mpfr_t r, mpfr_rnd_t rnd) { return mpfr_sqrt(r, x, rnd); };
};
// mpfr_fma rounds x * y + z once, so an implementation that rounds the product first shows up as a
// mismatch.
MakeOp m_fma = [](mpfr_t x, mpfr_t y, mpfr_t z) -> MOp {
    return [x, y, z](mpfr_t r, mpfr_rnd_t rnd) { return mpfr_fma(r, x, y, z, rnd); };
};
// Copying into a variable of another precision is a rounding, so this single operation serves as
// the reference for format conversions.
MakeOp m_set = [](mpfr_t x, mpfr_t, mpfr_t) -> MOp {
    return [x](mpfr_t r, mpfr_rnd_t rnd) { return mpfr_set(r, x, rnd); };
};

// Splits an encoding into the two words of a float128, and uq joins them again. Neither touches
// the value, so NaN bits and signed zeros pass through.
float128 q(u128 v)
{
    float128 f;
    f.low = (uint64_t)v;
    f.high = (uint64_t)(v >> 64);
    return f;
}
u128 uq(float128 f)
{
    return ((u128)f.high << 64) | f.low;
}

constexpr int kSmall = 100000; // per mode: 600,000 cases per operation
constexpr int kQuad = 40000;   // float128 is costlier in MPFR

// These macros adapt a softfloat function to OurOp by narrowing the operands to its argument type
// and widening the result. The lambdas capture nothing and ignore the operands the function does
// not take.
#define OP16(FN) [](u128 a, u128 b, u128, FloatStatus *s) -> u128 { return FN((uint16_t)a, (uint16_t)b, s); }
#define OP16_1(FN) [](u128 a, u128, u128, FloatStatus *s) -> u128 { return FN((uint16_t)a, s); }
// The fixed 0 before the status goes with the plain x * y + z that m_fma computes.
#define OP16_3(FN)                                                                                                    \
    [](u128 a, u128 b, u128 c, FloatStatus *s) -> u128 { return FN((uint16_t)a, (uint16_t)b, (uint16_t)c, 0, s); }
#define OPQ(FN) [](u128 a, u128 b, u128, FloatStatus *s) -> u128 { return uq(FN(q(a), q(b), s)); }
#define OPQ_1(FN) [](u128 a, u128, u128, FloatStatus *s) -> u128 { return uq(FN(q(a), s)); }
#define OPQ_3(FN) [](u128 a, u128 b, u128 c, FloatStatus *s) -> u128 { return uq(FN(q(a), q(b), q(c), 0, s)); }

// The six arithmetic operations of one format.
struct ArithOps {
    const char *format;
    // Held by reference, so the format must outlive the struct; the callers pass the
    // namespace-level constants.
    const MFmt &fmt;
    OurOp add, sub, mul, div, sqrt, muladd;
};

// Checks each operation of `f` in every mode, the n-th operation with seed
// `seed` + n.
void run_arith(const ArithOps &f, uint64_t seed, int cases)
{
    // The table holds references to the global makers and to the members of f, so it copies no
    // std::function and is valid only during this call.
    const struct {
        const char *name;
        int arity;
        const MakeOp &make;
        const OurOp &ours;
    } ops[] = {{"add", 2, m_add, f.add}, {"sub", 2, m_sub, f.sub},   {"mul", 2, m_mul, f.mul},
               {"div", 2, m_div, f.div}, {"sqrt", 1, m_sqrt, f.sqrt}, {"muladd", 3, m_fma, f.muladd}};
    for (const auto &op : ops) {
        std::string name = std::string(f.format) + "_" + op.name;
        // Seeds follow the order of the table: with a start of 201, add uses 201 and muladd uses
        // 206. Reordering or inserting rows changes the operands of the operations after them. The
        // tests leave gaps between their starting seeds so that the ranges do not overlap.
        run_mpfr(name.c_str(), f.fmt, f.fmt, op.arity, op.make, op.ours, seed++, cases);
    }
}

} // namespace

TEST(Mpfr, Float16Arithmetic)
{
    run_arith({"float16", kMF16, OP16(float16_add), OP16(float16_sub), OP16(float16_mul), OP16(float16_div),
               OP16_1(float16_sqrt), OP16_3(float16_muladd)},
              201, kSmall);
}

// This format has the 8-bit exponent of single precision but only 8 bits of precision, so rounding
// is coarse while the range stays wide.
TEST(Mpfr, BFloat16Arithmetic)
{
    run_arith({"bfloat16", kMBF16, OP16(bfloat16_add), OP16(bfloat16_sub), OP16(bfloat16_mul), OP16(bfloat16_div),
               OP16_1(bfloat16_sqrt), OP16_3(bfloat16_muladd)},
              211, kSmall);
}

TEST(Mpfr, Float128Arithmetic)
{
    run_arith({"float128", kMF128, OPQ(float128_add), OPQ(float128_sub), OPQ(float128_mul), OPQ(float128_div),
               OPQ_1(float128_sqrt), OPQ_3(float128_muladd)},
              221, kQuad);
}

// The host decides only nearest-even..toward-zero; ties-away and round to
// odd of single and double precision come from MPFR.
TEST(Mpfr, Float32And64OtherModes)
{
    // No mode list is given, so these runs go through all six modes, including the four that the
    // host can check.
    run_mpfr("float32_add", kMF32, kMF32, 2, m_add,
             [](u128 a, u128 b, u128, FloatStatus *s) -> u128 { return float32_add((uint32_t)a, (uint32_t)b, s); },
             231, kSmall / 2);
    run_mpfr("float32_muladd", kMF32, kMF32, 3, m_fma,
             [](u128 a, u128 b, u128 c, FloatStatus *s) -> u128 {
                 return float32_muladd((uint32_t)a, (uint32_t)b, (uint32_t)c, 0, s);
             },
             232, kSmall / 2);
    run_mpfr("float64_mul", kMF64, kMF64, 2, m_mul,
             [](u128 a, u128 b, u128, FloatStatus *s) -> u128 { return float64_mul((uint64_t)a, (uint64_t)b, s); },
             233, kSmall / 2);
    run_mpfr("float64_div", kMF64, kMF64, 2, m_div,
             [](u128 a, u128 b, u128, FloatStatus *s) -> u128 { return float64_div((uint64_t)a, (uint64_t)b, s); },
             234, kSmall / 2);
    run_mpfr("float64_sqrt", kMF64, kMF64, 1, m_sqrt,
             [](u128 a, u128, u128, FloatStatus *s) -> u128 { return float64_sqrt((uint64_t)a, s); }, 235,
             kSmall / 2);
}

// float64r32 operations take doubles and round to single precision and
// range; the result, a double, converts exactly back to single precision.
u128 r32_as_single(float64 r)
{
    double d;
    memcpy(&d, &r, 8);
    // The narrowing is exact for a result already rounded to single precision, so the host's
    // rounding mode has no effect on it. The tested flags come from the FloatStatus and are not
    // affected by this cast.
    float f = (float)d;
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

TEST(Mpfr, Float64R32)
{
    // Operands are drawn as doubles while the oracle rounds once to 24 bits in the single range. A
    // result rounded to 53 bits first and then to 24 could differ in the last place, and overflow
    // and underflow are judged by the single-precision limits.
    run_mpfr("float64r32_add", kMF64, kMF32, 2, m_add,
             [](u128 a, u128 b, u128, FloatStatus *s) -> u128 {
                 return r32_as_single(float64r32_add((uint64_t)a, (uint64_t)b, s));
             },
             261, kSmall / 2);
    run_mpfr("float64r32_mul", kMF64, kMF32, 2, m_mul,
             [](u128 a, u128 b, u128, FloatStatus *s) -> u128 {
                 return r32_as_single(float64r32_mul((uint64_t)a, (uint64_t)b, s));
             },
             262, kSmall / 2);
    run_mpfr("float64r32_div", kMF64, kMF32, 2, m_div,
             [](u128 a, u128 b, u128, FloatStatus *s) -> u128 {
                 return r32_as_single(float64r32_div((uint64_t)a, (uint64_t)b, s));
             },
             263, kSmall / 2);
    run_mpfr("float64r32_muladd", kMF64, kMF32, 3, m_fma,
             [](u128 a, u128 b, u128 c, FloatStatus *s) -> u128 {
                 return r32_as_single(float64r32_muladd((uint64_t)a, (uint64_t)b, (uint64_t)c, 0, s));
             },
             264, kSmall / 2);
}

TEST(Mpfr, Conversions)
{
    // In conversions the input and output formats differ: operands are drawn and loaded exactly in
    // the first and rounded into the second, so narrowing covers overflow and subnormal results.
    run_mpfr("float32_to_float16", kMF32, kMF16, 1, m_set,
             [](u128 a, u128, u128, FloatStatus *s) -> u128 { return float32_to_float16((uint32_t)a, true, s); },
             241, kSmall);
    run_mpfr("float64_to_float16", kMF64, kMF16, 1, m_set,
             [](u128 a, u128, u128, FloatStatus *s) -> u128 { return float64_to_float16((uint64_t)a, true, s); },
             242, kSmall);
    run_mpfr("float32_to_bfloat16", kMF32, kMBF16, 1, m_set,
             [](u128 a, u128, u128, FloatStatus *s) -> u128 { return float32_to_bfloat16((uint32_t)a, s); }, 243,
             kSmall);
    run_mpfr("float64_to_bfloat16", kMF64, kMBF16, 1, m_set,
             [](u128 a, u128, u128, FloatStatus *s) -> u128 { return float64_to_bfloat16((uint64_t)a, s); }, 244,
             kSmall);
    run_mpfr("float128_to_float32", kMF128, kMF32, 1, m_set,
             [](u128 a, u128, u128, FloatStatus *s) -> u128 { return float128_to_float32(q(a), s); }, 245, kQuad);
    run_mpfr("float128_to_float64", kMF128, kMF64, 1, m_set,
             [](u128 a, u128, u128, FloatStatus *s) -> u128 { return float128_to_float64(q(a), s); }, 246, kQuad);
    // Widening is exact, so the same bits are expected in every mode with no flags raised.
    run_mpfr("float64_to_float128", kMF64, kMF128, 1, m_set,
             [](u128 a, u128, u128, FloatStatus *s) -> u128 { return uq(float64_to_float128((uint64_t)a, s)); }, 247,
             kQuad);
    run_mpfr("float16_to_float64", kMF16, kMF64, 1, m_set,
             [](u128 a, u128, u128, FloatStatus *s) -> u128 { return float16_to_float64((uint16_t)a, true, s); }, 248,
             kSmall);
    // Both formats have the same exponent width, so a subnormal stays subnormal: the smallest one,
    // 2^-133, is a multiple of the 2^-149 unit of single precision. It is tiny but exact, so no
    // underflow is expected.
    run_mpfr("bfloat16_to_float32", kMBF16, kMF32, 1, m_set,
             [](u128 a, u128, u128, FloatStatus *s) -> u128 { return bfloat16_to_float32((uint16_t)a, s); }, 249,
             kSmall);
    // With 3 bits of precision and bias 15, the largest finite value is 1.75 * 2^15 = 57344, so
    // many single-precision operands overflow.
    run_mpfr("float32_to_float8_e5m2", kMF32, kMF8E5M2, 1, m_set,
             [](u128 a, u128, u128, FloatStatus *s) -> u128 { return float32_to_float8_e5m2((uint32_t)a, false, s); },
             250, kSmall);
}

namespace {

// Conversions to integers: MPFR rounds to an integral value in the mode;
// out-of-range results saturate with invalid, in-range ones are inexact
// when rounding changed the value.
typedef std::function<uint64_t(u128, FloatStatus *)> ToIntOp;

// Compares a float-to-integer conversion with MPFR for a target of `bits` bits. The rounding is
// done first and the range is checked on the rounded integer, and results are compared as bit
// patterns of the target width.
void run_to_int(const char *name, const MFmt &in, int bits, bool is_signed, ToIntOp ours, uint64_t seed, int cases)
{
    static const int modes[] = {float_rm_nearest_even, float_rm_down,      float_rm_up,
                                float_rm_to_zero,      float_rm_ties_away, float_rm_to_odd};
    Rng rng(seed);
    mpfr_t x, r, lim;
    // At least 128 bits hold any input significand exactly, so the rounding to an integer in r
    // loses nothing further.
    mpfr_inits2(in.prec() > 128 ? in.prec() : 128, x, r, lim, (mpfr_ptr)0);
    // The 64-bit case is separate because shifting a 64-bit value by 64 is undefined.
    const uint64_t umask = bits == 64 ? ~0ull : (1ull << bits) - 1;
    const int64_t smax = bits == 64 ? INT64_MAX : (int64_t)((1ull << (bits - 1)) - 1);
    const int64_t smin = -smax - 1;
    int failures = 0;
    for (int mode : modes) {
        for (int i = 0; i < cases && failures < 10; i++) {
            // Mostly values near the integer range.
            int near = in.bias() + (int)rng.below((unsigned)(bits + 4));
            // Narrow formats cannot reach wide integers: for float16 and 32 bits the sum may be 15
            // + 35 = 50, which is cut to 30, the largest finite exponent.
            if (near >= in.emax_biased()) {
                near = in.emax_biased() - 1;
            }
            u128 a = gen(rng, in, rng.below(4) ? near : -1);
            to_mpfr(x, a, in);
            uint64_t want;
            unsigned wflags = 0;
            bool neg = mpfr_signbit(x);
            // Infinity has no integer value, so it is settled here before any conversion to mpz:
            // it saturates by sign, and a negative infinity gives 0 for unsigned targets.
            if (mpfr_inf_p(x)) {
                wflags = float_exc_invalid;
                want = is_signed ? (neg ? (uint64_t)smin : (uint64_t)smax) : (neg ? 0 : umask);
            } else {
                int t;
                switch (mode) {
                case float_rm_nearest_even:
                    t = mpfr_rint(r, x, MPFR_RNDN);
                    break;
                case float_rm_down:
                    t = mpfr_rint(r, x, MPFR_RNDD);
                    break;
                case float_rm_up:
                    t = mpfr_rint(r, x, MPFR_RNDU);
                    break;
                case float_rm_ties_away:
                    t = mpfr_round(r, x);
                    break;
                // Toward zero and round-to-odd both truncate here; round-to-odd is completed below
                // on the integer.
                default:
                    t = mpfr_rint(r, x, MPFR_RNDZ);
                    break;
                }
                mpz_t z, lo, hi;
                mpz_inits(z, lo, hi, (mpz_ptr)0);
                mpfr_get_z(z, r, MPFR_RNDN); // r is integral: exact
                // An inexact even integer moves one step away from zero, so 2.5 becomes 3 and -2.5
                // becomes -3. The direction comes from the sign of x because a truncated 0 has
                // none: -0.25 must become -1.
                if (mode == float_rm_to_odd && t != 0 && mpz_even_p(z)) {
                    // Truncate, then make the integer odd.
                    if (neg) {
                        mpz_sub_ui(z, z, 1);
                    } else {
                        mpz_add_ui(z, z, 1);
                    }
                }
                bool inexact = t != 0;
                set_z_u128(hi, is_signed ? (u128)(uint64_t)smax : (u128)umask);
                if (is_signed) {
                    // The helper takes only unsigned values, so the minimum is built as -smax - 1;
                    // for 8 bits that is -127 - 1 = -128.
                    set_z_u128(lo, (u128)(uint64_t)smax);
                    mpz_neg(lo, lo);
                    mpz_sub_ui(lo, lo, 1);
                } else {
                    mpz_set_ui(lo, 0);
                }
                if (!is_signed && mpz_sgn(z) == 0) {
                    want = 0;
                    wflags = inexact ? float_exc_inexact : 0;
                } else if (mpz_cmp(z, lo) >= 0 && mpz_cmp(z, hi) <= 0) {
                    bool zneg = mpz_sgn(z) < 0;
                    mpz_abs(z, z);
                    uint64_t m = (uint64_t)get_z_u128(z);
                    // Negation in unsigned arithmetic gives the two's complement pattern, and the
                    // mask cuts it to the target width. For 16 bits, -1 becomes 0xffff.
                    want = (zneg ? 0 - m : m) & umask;
                    wflags = inexact ? float_exc_inexact : 0;
                } else if (is_signed) {
                    want = (uint64_t)(neg ? smin : smax) & umask;
                    wflags = float_exc_invalid;
                } else {
                    // A negative integer saturates to 0 for unsigned targets. A small negative
                    // input that rounds to zero was handled above and is not invalid.
                    want = mpz_sgn(z) < 0 ? 0 : umask;
                    wflags = float_exc_invalid;
                }
                mpz_clears(z, lo, hi, (mpz_ptr)0);
            }
            FloatStatus s = float_status_x86_sse();
            s.rounding_mode = mode;
            want &= umask;
            // The signed wrappers cast to uint64_t, which sign-extends, so both sides are masked
            // before comparison; otherwise an int32 result of -1 would carry 32 extra one bits.
            uint64_t got = ours(a, &s) & umask;
            unsigned flags = ieee_flags(s.exception_flags);
            if (got != want || flags != wflags) {
                failures++;
                ADD_FAILURE() << name << " " << kModeNames[mode] << " a=" << hex((uint64_t)(a >> 64)) << ":"
                              << hex((uint64_t)a) << ": got " << hex(got) << " flags " << std::hex << flags
                              << ", want " << hex(want) << " flags " << wflags;
            }
        }
    }
    mpfr_clears(x, r, lim, (mpfr_ptr)0);
}

// Integers to floating point: the exact integer rounded into the format.
typedef std::function<u128(uint64_t, FloatStatus *)> FromIntOp;

// Compares an integer-to-float conversion with the oracle. The integer is loaded exactly into MPFR
// and then rounded once into the output format, so range and flags come from the same path as the
// arithmetic tests.
void run_from_int(const char *name, const MFmt &out, bool is_signed, int bits, FromIntOp ours, uint64_t seed,
                  int cases)
{
    static const int modes[] = {float_rm_nearest_even, float_rm_down,      float_rm_up,
                                float_rm_to_zero,      float_rm_ties_away, float_rm_to_odd};
    Rng rng(seed);
    mpfr_t x;
    mpfr_init2(x, 128);
    int failures = 0;
    for (int mode : modes) {
        for (int i = 0; i < cases && failures < 10; i++) {
            // The random right shift spreads the values over all magnitudes; without it nearly all
            // would have their top bits in use.
            uint64_t v = rng.next() >> rng.below(64);
            if (rng.below(3) == 0) {
                // Shifting right and then left leaves a short run of significant bits followed by
                // zeros, which makes exact results and ties more likely than random low bits do.
                v = (v >> rng.below(64)) << rng.below(64);
            }
            if (bits < 64) {
                v &= (1ull << bits) - 1;
            }
            if (is_signed && bits < 64 && (v >> (bits - 1)) & 1) {
                // v then holds the same number as a 64-bit integer as it does after the cast to
                // the narrower type, so the sign test below and the tested function agree on its
                // value.
                v |= ~0ull << bits; // sign-extend
            }
            {
                mpz_t z;
                mpz_init(z);
                bool vneg = is_signed && (int64_t)v < 0;
                // The magnitude is formed in unsigned arithmetic, which also works for the most
                // negative 64-bit value: 0 - 2^63 wraps to 2^63.
                set_z_u128(z, vneg ? 0 - v : v);
                if (vneg) {
                    mpz_neg(z, z);
                }
                // 128 bits hold any 64-bit integer, so this step is exact and the oracle does the
                // only rounding.
                mpfr_set_z(x, z, MPFR_RNDN);
                mpz_clear(z);
            }
            Rounded want = oracle([&x](mpfr_t r, mpfr_rnd_t rnd) { return mpfr_set(r, x, rnd); }, mode, out);
            FloatStatus s = float_status_x86_sse();
            s.rounding_mode = mode;
            u128 got = ours(v, &s);
            unsigned flags = ieee_flags(s.exception_flags);
            if (got != want.bits || flags != want.flags) {
                failures++;
                ADD_FAILURE() << name << " " << kModeNames[mode] << " v=" << hex(v) << ": got "
                              << hex((uint64_t)(got >> 64)) << ":" << hex((uint64_t)got) << " flags " << std::hex
                              << flags << ", want " << hex((uint64_t)(want.bits >> 64)) << ":"
                              << hex((uint64_t)want.bits) << " flags " << want.flags;
            }
        }
    }
    mpfr_clear(x);
}

} // namespace

TEST(Mpfr, ToInteger)
{
    // Finite float16 values are at most 65504 in magnitude and fit in 32 bits, so here only
    // infinities are expected to give invalid.
    run_to_int("float16_to_int32", kMF16, 32, true,
               [](u128 a, FloatStatus *s) -> uint64_t { return (uint64_t)float16_to_int32((uint16_t)a, s); }, 271,
               kSmall / 2);
    run_to_int("float16_to_uint8", kMF16, 8, false,
               [](u128 a, FloatStatus *s) -> uint64_t { return float16_to_uint8((uint16_t)a, s); }, 272, kSmall / 2);
    run_to_int("bfloat16_to_int16", kMBF16, 16, true,
               [](u128 a, FloatStatus *s) -> uint64_t { return (uint64_t)bfloat16_to_int16((uint16_t)a, s); }, 273,
               kSmall / 2);
    run_to_int("float32_to_uint32", kMF32, 32, false,
               [](u128 a, FloatStatus *s) -> uint64_t { return float32_to_uint32((uint32_t)a, s); }, 274, kSmall / 2);
    run_to_int("float64_to_uint64", kMF64, 64, false,
               [](u128 a, FloatStatus *s) -> uint64_t { return float64_to_uint64((uint64_t)a, s); }, 275, kSmall / 2);
    run_to_int("float64_to_int16", kMF64, 16, true,
               [](u128 a, FloatStatus *s) -> uint64_t { return (uint64_t)float64_to_int16((uint64_t)a, s); }, 276,
               kSmall / 2);
    // The 113-bit significand can hold integers at the 64-bit limits together with fraction bits,
    // so rounding right at the edge of the range can occur, which float64 inputs cannot do at this
    // size.
    run_to_int("float128_to_int64", kMF128, 64, true,
               [](u128 a, FloatStatus *s) -> uint64_t { return (uint64_t)float128_to_int64(q(a), s); }, 277, kQuad);
    run_to_int("float128_to_uint32", kMF128, 32, false,
               [](u128 a, FloatStatus *s) -> uint64_t { return float128_to_uint32(q(a), s); }, 278, kQuad);
}

TEST(Mpfr, FromInteger)
{
    // Integers far above 65504 are common here, so overflow is covered: infinity or the largest
    // finite value is expected, depending on the mode and the sign.
    run_from_int("int64_to_float16", kMF16, true, 64,
                 [](uint64_t v, FloatStatus *s) -> u128 { return int64_to_float16((int64_t)v, s); }, 281, kSmall / 2);
    run_from_int("uint16_to_float16", kMF16, false, 16,
                 [](uint64_t v, FloatStatus *s) -> u128 { return uint16_to_float16((uint16_t)v, s); }, 282,
                 kSmall / 2);
    run_from_int("int32_to_bfloat16", kMBF16, true, 32,
                 [](uint64_t v, FloatStatus *s) -> u128 { return int32_to_bfloat16((int32_t)v, s); }, 283,
                 kSmall / 2);
    run_from_int("uint64_to_float32", kMF32, false, 64,
                 [](uint64_t v, FloatStatus *s) -> u128 { return uint64_to_float32(v, s); }, 284, kSmall / 2);
    run_from_int("uint64_to_float64", kMF64, false, 64,
                 [](uint64_t v, FloatStatus *s) -> u128 { return uint64_to_float64(v, s); }, 285, kSmall / 2);
    // A 64-bit integer fits in 113 bits, so the expected result is exact with no flags in all
    // modes.
    run_from_int("int64_to_float128", kMF128, true, 64,
                 [](uint64_t v, FloatStatus *s) -> u128 { return uq(int64_to_float128((int64_t)v, s)); }, 286,
                 kSmall / 4);
}

TEST(Mpfr, RoundToIntegral)
{
    // mpfr_rint rounds to an integer in the four IEEE modes; mpfr_round
    // rounds ties away from zero (exact in the format, so its oracle mode
    // does not matter).
    const ModePairs ieee = {{float_rm_nearest_even, float_rm_nearest_even},
                            {float_rm_down, float_rm_down},
                            {float_rm_up, float_rm_up},
                            {float_rm_to_zero, float_rm_to_zero}};
    const ModePairs away = {{float_rm_ties_away, float_rm_nearest_even}};
    // The ternary value of mpfr_rint is nonzero when x is not an integer, so a changed value is
    // expected to raise inexact. An integral result is zero or at least 1 in magnitude, so it
    // never counts as tiny.
    MakeOp rint = [](mpfr_t x, mpfr_t, mpfr_t) -> MOp {
        return [x](mpfr_t r, mpfr_rnd_t rnd) { return mpfr_rint(r, x, rnd); };
    };
    // The rounding mode argument is ignored because mpfr_round has its own rule. The result goes
    // through a temporary so that the ternary value of mpfr_round is returned; that of the final
    // copy would not tell whether x was an integer.
    MakeOp round = [](mpfr_t x, mpfr_t, mpfr_t) -> MOp {
        return [x](mpfr_t r, mpfr_rnd_t) {
            mpfr_t t;
            mpfr_init2(t, mpfr_get_prec(x));
            int inexact = mpfr_round(t, x);
            mpfr_set(r, t, MPFR_RNDN);
            mpfr_clear(t);
            return inexact;
        };
    };
    OurOp ours16 = [](u128 a, u128, u128, FloatStatus *s) -> u128 { return float16_round_to_int((uint16_t)a, s); };
    OurOp ours128 = [](u128 a, u128, u128, FloatStatus *s) -> u128 { return uq(float128_round_to_int(q(a), s)); };
    run_mpfr("float16_round_to_int", kMF16, kMF16, 1, rint, ours16, 291, kSmall / 2, ieee);
    run_mpfr("float16_round_to_int", kMF16, kMF16, 1, round, ours16, 292, kSmall / 2, away);
    run_mpfr("float128_round_to_int", kMF128, kMF128, 1, rint, ours128, 293, kQuad, ieee);
    run_mpfr("float128_round_to_int", kMF128, kMF128, 1, round, ours128, 294, kQuad, away);
}

// Quadruple-precision square roots next to exact and halfway results: the
// operand is y*y (or (y + half an ulp)^2) rounded to the format, or a
// neighbour of it, so the final correction step decides.
TEST(Mpfr, Float128SqrtNearExactAndHalfway)
{
    Rng rng(295);
    mpfr_t y, x, half;
    // 400 bits hold y with its extra half unit, at most 114 bits, and also its square of up to 228
    // bits, so nothing is lost before the rounding to the format.
    mpfr_inits2(400, y, x, half, (mpfr_ptr)0);
    int failures = 0;
    // The loop counter is used directly as the mode, so it relies on the six rounding modes being
    // numbered 0 to 5.
    for (int mode = 0; mode < 6; mode++) {
        for (int i = 0; i < 20000 && failures < 10; i++) {
            u128 frac = (((u128)rng.next() << 64) | rng.next()) & kMF128.frac_mask();
            if (rng.below(3) == 0) {
                // Clearing 60 of the 112 fraction bits leaves a significand of at most 53 bits,
                // whose square needs at most 106 and so fits in 113.
                frac &= ~(u128)0 << 60; // a short significand: y * y is exact
            }
            // Unbiased exponents run from -2000 to 1999. The square stays near 2^-4000 to 2^4000,
            // well inside the float128 range, so overflow and subnormals play no part.
            int e = 16383 - 2000 + (int)rng.below(4000);
            u128 yv = ((u128)e << 112) | frac;
            to_mpfr(y, yv, kMF128);
            if (rng.below(2)) {
                // With MPFR's exponent convention the unit in the last place of y is 2^(exp -
                // 113), so half of it is 2^(exp - 114). The sum then has an odd 114-bit
                // significand, and its square never fits the format, so after rounding the root
                // lies just off the midpoint.
                mpfr_set_ui_2exp(half, 1, mpfr_get_exp(y) - 114, MPFR_RNDN);
                mpfr_add(y, y, half, MPFR_RNDN);
            }
            mpfr_sqr(x, y, MPFR_RNDN);
            Rounded xr = format_round([&x](mpfr_t r, mpfr_rnd_t rnd) { return mpfr_set(r, x, rnd); }, MPFR_RNDN,
                                      kMF128);
            // Neighbouring encodings are neighbouring values, so adding -2 to 2 moves the operand
            // by that many units in the last place, with a carry into the exponent field where
            // needed. The signed cast lets a negative step wrap correctly in 128 bits.
            u128 a = xr.bits + (u128)(int64_t)((int)rng.below(5) - 2);
            mpfr_t xa;
            mpfr_init2(xa, 128);
            to_mpfr(xa, a, kMF128);
            Rounded want = oracle([&xa](mpfr_t r, mpfr_rnd_t rnd) { return mpfr_sqrt(r, xa, rnd); }, mode, kMF128);
            mpfr_clear(xa);
            FloatStatus s = float_status_x86_sse();
            s.rounding_mode = mode;
            u128 got = uq(float128_sqrt(q(a), &s));
            unsigned flags = ieee_flags(s.exception_flags);
            // The operand is positive and finite, so no NaN is expected and the bits can be
            // compared directly.
            if (got != want.bits || flags != want.flags) {
                failures++;
                ADD_FAILURE() << "float128_sqrt " << kModeNames[mode] << " a=" << hex((uint64_t)(a >> 64)) << ":"
                              << hex((uint64_t)a) << ": got " << hex((uint64_t)(got >> 64)) << ":"
                              << hex((uint64_t)got) << " flags " << std::hex << flags << ", want "
                              << hex((uint64_t)(want.bits >> 64)) << ":" << hex((uint64_t)want.bits) << " flags "
                              << want.flags;
            }
        }
    }
    mpfr_clears(y, x, half, (mpfr_ptr)0);
}

// The IEEE remainder (quotient rounded to nearest, ties to even) is exact;
// operands far apart exercise the reduction loop.
TEST(Mpfr, Remainder)
{
    // Since the result is exact, the rounding mode must not change it; the second mode checks that
    // the status mode does not leak into the choice of quotient.
    const ModePairs nearest = {{float_rm_nearest_even, float_rm_nearest_even}, {float_rm_down, float_rm_down}};
    // The quotient is rounded to nearest-even whatever rnd says. For 5 and 3 it is 2, giving -1;
    // for 5 and 2 the quotient 2.5 is a tie and goes to 2, giving 1. A zero divisor or an infinite
    // x gives NaN, which format_round reports as invalid.
    MakeOp rem = [](mpfr_t x, mpfr_t y, mpfr_t) -> MOp {
        return [x, y](mpfr_t r, mpfr_rnd_t rnd) { return mpfr_remainder(r, x, y, rnd); };
    };
    run_mpfr("float32_rem", kMF32, kMF32, 2, rem,
             [](u128 a, u128 b, u128, FloatStatus *s) -> u128 { return float32_rem((uint32_t)a, (uint32_t)b, s); },
             296, kSmall, nearest);
    run_mpfr("float64_rem", kMF64, kMF64, 2, rem,
             [](u128 a, u128 b, u128, FloatStatus *s) -> u128 { return float64_rem((uint64_t)a, (uint64_t)b, s); },
             297, kSmall / 2, nearest);
    // Float128 exponents can lie more than 30,000 apart, which makes single cases costly, so this
    // run uses a quarter of the usual count.
    run_mpfr("float128_rem", kMF128, kMF128, 2, rem,
             [](u128 a, u128 b, u128, FloatStatus *s) -> u128 { return uq(float128_rem(q(a), q(b), s)); }, 298,
             kQuad / 4, nearest);
}
