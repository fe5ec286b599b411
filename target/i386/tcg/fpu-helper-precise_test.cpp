// F2XM1, FYL2X, FYL2XP1 and FPATAN against MPFR (within one unit in the
// last place of the 64-bit significand, rounding to nearest and in every
// rounding mode), their special cases, and the host unit over a table of
// special operands.
#include <gmp.h>
#include <gtest/gtest.h>
#include <mpfr.h>
#include <string.h>

#include <cmath>
#include <memory>
#include <random>

#include "fpu/softfloat.h"
#include "target/i386/tcg/fpu-helper.h"

namespace {

// An x87 80-bit extended value as raw fields: sig is the 64-bit significand with its explicit
// integer bit, se the sign bit above a 15-bit exponent biased by 0x3fff. {0xc000000000000000,
// 0x4000} is 1.5 * 2^1 = 3. Raw fields also let the tests build encodings that no arithmetic would
// yield.
struct V {
    uint64_t sig;
    uint16_t se;
};

// Relies on the x87 in-memory layout of long double: eight little-endian significand bytes, then
// two bytes of sign and exponent. The memset gives the padding after those ten bytes a defined
// value.
long double ld(V v)
{
    long double r;
    memset(&r, 0, sizeof r);
    memcpy(&r, &v.sig, 8);
    memcpy((char *)&r + 8, &v.se, 2);
    return r;
}

V from_ld(long double d)
{
    V v;
    memcpy(&v.sig, &d, 8);
    memcpy(&v.se, (char *)&d + 8, 2);
    return v;
}

// Owns one CPU state per test. The members are public because the free function check_against_mpfr
// calls run() and then reads the exception flags from env.
class LogHelpers : public ::testing::Test {
  public:
    std::unique_ptr<X86CpuArchState> envp{new X86CpuArchState()};
    X86CpuArchState *env = envp.get();
    void SetUp() override { cpu_init_fp_statuses(env); }
    // Runs FN with ST0 = X, ST1 = Y under control word CW; returns the new
    // ST0 (the old ST1) and leaves the status word in `env`.
    V run(void (*fn)(X86CpuArchState *), V x, V y, uint16_t cw = 0x37f)
    {
        // The reset has to come first: it drops the flags of the previous run, so whatever a test
        // reads from fpus belongs to this one operation, and it would overwrite a control word
        // loaded before it.
        helper_fninit(env);
        helper_fldcw(env, cw);
        // With the top at 6, ST0 is physical register 6 and ST1 is register 7. Tag 0 marks a
        // register as occupied.
        env->fp_top = 6;
        env->fptags[6] = env->fptags[7] = 0;
        env->fpregs[6] = X87Register{x.sig, x.se};
        env->fpregs[7] = X87Register{y.sig, y.se};
        fn(env);
        // These instructions pop once: the top moves to 7, register 6 becomes empty (tag 1), and
        // the result sits in the old ST1. A helper that does not pop, such as helper_f2xm1, cannot
        // go through run().
        EXPECT_EQ(env->fp_top, 7u);
        EXPECT_EQ(env->fptags[6], 1);
        const X87Register &r = env->fpregs[7];
        return V{r.low, r.high};
    }
};

const mpfr_rnd_t kRnd[4] = {MPFR_RNDN, MPFR_RNDD, MPFR_RNDU, MPFR_RNDZ};

// Distance in 64-bit-significand ulps between GOT and the exact value.
double ulps(long double got, mpfr_t exact)
{
    mpfr_t g, d;
    mpfr_init2(g, 64);
    mpfr_init2(d, 256);
    mpfr_set_ld(g, got, MPFR_RNDN);
    mpfr_sub(d, g, exact, MPFR_RNDN);
    long e;
    // Yields e with |exact| = m * 2^e and 0.5 <= m < 1, so one unit in the last place is 2^(e-64)
    // and scaling by 2^(64-e) turns the difference into ulps. For an exact value of 1.5, e is 1
    // and the unit is 2^-63.
    mpfr_get_d_2exp(&e, exact, MPFR_RNDN);
    mpfr_mul_2si(d, d, 64 - e, MPFR_RNDN);
    double u = fabs(mpfr_get_d(d, MPFR_RNDN));
    mpfr_clear(g);
    mpfr_clear(d);
    return u;
}

// Tests FN as y * log2(x), or as y * log2(1 + x) when PLUS1 is set, drawing one random y for each
// x and reusing it in all four rounding modes. RNG is shared with the caller and advances here, so
// the operands depend on how many numbers the caller drew before.
void check_against_mpfr(LogHelpers *t, void (*fn)(X86CpuArchState *), bool plus1, const std::vector<V> &xs,
                        std::mt19937_64 &rng, const char *name)
{
    mpfr_t mx, my, r;
    mpfr_inits2(256, mx, my, r, (mpfr_ptr)0);
    int failures = 0;
    for (const V &x : xs) {
        // Setting the top bit keeps the significand normalised. The exponent puts |y| between
        // 2^-20 and 2^20, with a random sign.
        V y{rng() | 0x8000000000000000ull, (uint16_t)(0x3fff - 20 + rng() % 40 + ((rng() & 1) << 15))};
        for (int rc = 0; rc < 4; rc++) {
            // Bits 10 and 11 of the control word select rounding: 0 nearest, 1 down, 2 up, 3
            // toward zero. 0x37f masks the exceptions and selects the 64-bit significand.
            V got = t->run(fn, x, y, (uint16_t)(0x37f | (rc << 10)));
            mpfr_set_ld(mx, ld(x), MPFR_RNDN);
            mpfr_set_ld(my, ld(y), MPFR_RNDN);
            if (plus1) {
                // log1p takes x directly, so a tiny x is not lost in forming 1 + x. Dividing by ln
                // 2 converts to base 2; mx is reused to hold ln 2, which is why x has to be loaded
                // again on each pass.
                mpfr_log1p(r, mx, MPFR_RNDN);
                mpfr_const_log2(mx, MPFR_RNDN);
                mpfr_div(r, r, mx, MPFR_RNDN);
            } else {
                mpfr_log2(r, mx, MPFR_RNDN);
            }
            mpfr_mul(r, r, my, MPFR_RNDN);
            double u = ulps(ld(got), r);
            // Within one ulp (the computation is close to, not exactly,
            // correctly rounded: 2^-6 ulp of slack); in the directed modes
            // on the right side of the exact value unless the exact value
            // lies within that slack of a representable one.
            const double slack = 0x1p-6;
            bool ok = u <= 1.0 + slack;
            // An error near 0 or near 1 ulp means the exact value almost coincides with a 64-bit
            // value. There the slack alone can put the result on the other side, so the direction
            // is not tested.
            bool near_representable = u < slack || fabs(u - 1.0) < slack;
            if (ok && rc != 0 && !near_representable) {
                mpfr_t g;
                mpfr_init2(g, 64);
                mpfr_set_ld(g, ld(got), MPFR_RNDN);
                int c = mpfr_cmp(g, r);
                bool toward_zero = rc == 3;
                // Rounding toward zero means below the exact value when it is positive and above
                // it when it is negative. With rc 3 and an exact value of -2.3, the result must
                // compare greater or equal.
                bool want_below = rc == 1 || (toward_zero && mpfr_sgn(r) > 0);
                ok = want_below ? c <= 0 : c >= 0;
                mpfr_clear(g);
            }
            // The counter only limits the output to five reports; the test has already failed by
            // then.
            if (!ok && failures++ < 5) {
                ADD_FAILURE() << name << " rc " << rc << " x " << (double)ld(x) << " y " << (double)ld(y) << " got "
                              << (double)ld(got) << " off by " << u << " ulp";
            }
            // The logarithm of a rational number that is not a power of two is irrational, so the
            // result cannot be exact and the precision flag must be set.
            EXPECT_TRUE(t->env->fpus & FPUS_PE);
        }
    }
    mpfr_clears(mx, my, r, (mpfr_ptr)0);
}

TEST_F(LogHelpers, Fyl2xMatchesMpfr)
{
    std::mt19937_64 rng(31);
    std::vector<V> xs;
    for (int i = 0; i < 1500; i++) {
        // Two thirds of the operands lie in [1, 2) and [0.5, 1), on both sides of the point where
        // the logarithm passes through zero and relative accuracy is hardest to keep. The rest
        // spread from 2^-200 to 2^200.
        uint16_t exp = (i % 3 == 0) ? 0x3fff : (i % 3 == 1) ? 0x3ffe : (uint16_t)(0x3fff - 200 + rng() % 400);
        xs.push_back(V{rng() | 0x8000000000000000ull, exp});
    }
    check_against_mpfr(this, helper_fyl2x, false, xs, rng, "fyl2x");
}

TEST_F(LogHelpers, Fyl2xp1MatchesMpfr)
{
    std::mt19937_64 rng(32);
    std::vector<V> xs;
    for (int i = 0; i < 1500; i++) {
        uint16_t exp = (uint16_t)(0x3ffd - rng() % ((i % 4 == 0) ? 120 : 20));
        uint64_t sig = rng() | 0x8000000000000000ull;
        bool neg = rng() & 1;
        // Drops operands outside the range the helper accepts. With exponent 0x3ffd the two
        // significands are 1 - sqrt(2)/2, about 0.29289, for negative x and sqrt(2) - 1, about
        // 0.41421, for positive x. Smaller exponents give |x| < 0.25 and need no test.
        if (exp == 0x3ffd && sig > (neg ? 0x95F619980C4336F7ull : 0xD413CCCFE7799211ull)) {
            continue;
        }
        xs.push_back(V{sig, (uint16_t)(exp | (neg ? 0x8000 : 0))});
    }
    check_against_mpfr(this, helper_fyl2xp1, true, xs, rng, "fyl2xp1");
}

TEST_F(LogHelpers, SpecialCases)
{
    const V one{0x8000000000000000ull, 0x3fff}, three{0xc000000000000000ull, 0x4000},
        eight{0x8000000000000000ull, 0x4002}, ten{0xa000000000000000ull, 0x4002},
        inf{0x8000000000000000ull, 0x7fff}, half{0x8000000000000000ull, 0x3ffe}, mzero{0, 0x8000},
        mone{0x8000000000000000ull, 0xbfff};
    // 3 * log2(8) is exactly 9, so the precision flag must stay clear; log2(10) below is
    // irrational and must set it.
    V r = run(helper_fyl2x, eight, three);
    EXPECT_EQ(ld(r), 9.0L);
    EXPECT_FALSE(env->fpus & FPUS_PE);
    r = run(helper_fyl2x, ten, three);
    EXPECT_TRUE(env->fpus & FPUS_PE);
    // The logarithm of either zero is a pole: minus infinity with the divide-by-zero flag. A
    // negative operand such as -1 is invalid instead and gives the default NaN,
    // 0xffff:0xc000000000000000.
    r = run(helper_fyl2x, mzero, one);
    EXPECT_EQ(ld(r), -INFINITY);
    EXPECT_TRUE(env->fpus & FPUS_ZE);
    r = run(helper_fyl2x, mone, one);
    EXPECT_EQ(r.se, 0xffff);
    EXPECT_EQ(r.sig, 0xc000000000000000ull);
    EXPECT_TRUE(env->fpus & FPUS_IE);
    // log2(0.5) is -1, which flips the sign of the infinity. With x = 1 the product is 0 *
    // infinity, which is invalid.
    r = run(helper_fyl2x, half, inf);
    EXPECT_EQ(ld(r), -INFINITY);
    r = run(helper_fyl2x, one, inf);
    EXPECT_TRUE(env->fpus & FPUS_IE);

    // -0.3 and 0.42 lie just outside the accepted range of about -0.29289 to 0.41421, and 0.4 just
    // inside it.
    r = run(helper_fyl2xp1, from_ld(-0.3L), one);
    EXPECT_TRUE(env->fpus & FPUS_IE);
    r = run(helper_fyl2xp1, from_ld(0.42L), one);
    EXPECT_TRUE(env->fpus & FPUS_IE);
    r = run(helper_fyl2xp1, from_ld(0.4L), one);
    EXPECT_NEAR((double)ld(r), std::log2(1.4), 1e-15);
    EXPECT_FALSE(env->fpus & FPUS_IE);
    // log2(1 + x) keeps the sign of a zero x, so -0 times 3 stays -0.
    r = run(helper_fyl2xp1, mzero, three);
    EXPECT_EQ(r.se, 0x8000);
    EXPECT_EQ(r.sig, 0u);
}

}  // namespace

namespace {

TEST_F(LogHelpers, FpatanMatchesMpfr)
{
    std::mt19937_64 rng(33);
    mpfr_t mx, my, r, g;
    mpfr_inits2(256, mx, my, r, (mpfr_ptr)0);
    mpfr_init2(g, 64);
    int failures = 0;
    for (int i = 0; i < 3000; i++) {
        // Every fourth case takes exponents from 2^-90 to 2^90, where the ratio is mostly extreme;
        // the others stay within 2^-8 to 2^8, where the arctangent is far from its limits.
        int spread = (i % 4 == 0) ? 90 : 8;
        V x{rng() | 0x8000000000000000ull, (uint16_t)(0x3fff - spread + rng() % (2 * spread) + ((rng() & 1) << 15))};
        V y{rng() | 0x8000000000000000ull, (uint16_t)(0x3fff - spread + rng() % (2 * spread) + ((rng() & 1) << 15))};
        if (i % 7 == 0) {
            x.sig = y.sig;  // |y/x| a power of two
        }
        for (int rc = 0; rc < 4; rc++) {
            V got = run(helper_fpatan, x, y, (uint16_t)(0x37f | (rc << 10)));
            mpfr_set_ld(mx, ld(x), MPFR_RNDN);
            mpfr_set_ld(my, ld(y), MPFR_RNDN);
            // x is in ST0 and y in ST1, and the result is the full-quadrant angle of y/x, so
            // mpfr_atan2 gets y first.
            mpfr_atan2(r, my, mx, MPFR_RNDN);
            double u = ulps(ld(got), r);
            const double slack = 0x1p-6;
            bool ok = u <= 1.0 + slack;
            bool near_representable = u < slack || fabs(u - 1.0) < slack;
            if (ok && rc != 0 && !near_representable) {
                mpfr_set_ld(g, ld(got), MPFR_RNDN);
                int c = mpfr_cmp(g, r);
                bool want_below = rc == 1 || (rc == 3 && mpfr_sgn(r) > 0);
                ok = want_below ? c <= 0 : c >= 0;
            }
            if (!ok && failures++ < 5) {
                ADD_FAILURE() << "fpatan rc " << rc << " y " << (double)ld(y) << " x " << (double)ld(x) << " got "
                              << (double)ld(got) << " want " << mpfr_get_d(r, MPFR_RNDN) << " off by " << u;
            }
            // The angle for nonzero rational operands is irrational, or a multiple of pi/4, so no
            // case here can be exact.
            EXPECT_TRUE(env->fpus & FPUS_PE);
        }
    }
    mpfr_clears(mx, my, r, g, (mpfr_ptr)0);
}

TEST_F(LogHelpers, FpatanSpecialCases)
{
    const V pzero{0, 0}, mzero{0, 0x8000}, one{0x8000000000000000ull, 0x3fff}, mone{0x8000000000000000ull, 0xbfff},
        two{0x8000000000000000ull, 0x4000}, pinf{0x8000000000000000ull, 0x7fff},
        minf{0x8000000000000000ull, 0xffff};
    // pi/2 and pi/4 have the same significand as pi with exponents 0x3fff and 0x3ffe. 3*pi/4 needs
    // a significand of its own, 0x96cbe3f9990e91a8.
    const V pi{0xc90fdaa22168c235ull, 0x4000};
    struct {
        V y, x;
        V want;
        bool pe;
    } rows[] = {
        {pzero, mone, pi, true},
        {pzero, mzero, pi, true},
        {mone, pzero, {0xc90fdaa22168c235ull, 0xbfff}, true},
        {mzero, two, mzero, false},
        {one, one, {0xc90fdaa22168c235ull, 0x3ffe}, true},
        {one, minf, pi, true},
        {pinf, minf, {0x96cbe3f9990e91a8ull, 0x4000}, true},
    };
    for (const auto &row : rows) {
        // The rows list y before x, while run() takes ST0, which is x, first.
        V got = run(helper_fpatan, row.x, row.y);
        EXPECT_EQ(got.se, row.want.se) << (double)ld(row.y) << " " << (double)ld(row.x);
        EXPECT_EQ(got.sig, row.want.sig) << (double)ld(row.y) << " " << (double)ld(row.x);
        EXPECT_EQ((env->fpus & FPUS_PE) != 0, row.pe);
    }
    // 1 / 2^80 is exact but still reports PE; toward zero it is the next
    // value below 2^-80.
    V big{0x8000000000000000ull, 0x3fff + 80};
    V got = run(helper_fpatan, big, one);
    EXPECT_EQ(got.se, 0x3fff - 80);
    EXPECT_EQ(got.sig, 0x8000000000000000ull);
    EXPECT_TRUE(env->fpus & FPUS_PE);
    // 0x0f7f is 0x37f with both rounding bits set, toward zero. The arctangent of t is slightly
    // less than t, so the result drops from 2^-80 to the all-ones significand one exponent lower.
    got = run(helper_fpatan, big, one, 0x0f7f);
    EXPECT_EQ(got.se, 0x3fff - 81);
    EXPECT_EQ(got.sig, 0xffffffffffffffffull);
}

}  // namespace

namespace {

class F2xm1 : public LogHelpers {
  public:
    // Takes a single operand in register 7 as ST0 and replaces it in place, so the top must still
    // be 7 afterwards.
    V run1(V x, uint16_t cw = 0x37f)
    {
        helper_fninit(env);
        helper_fldcw(env, cw);
        env->fp_top = 7;
        env->fptags[7] = 0;
        env->fpregs[7] = X87Register{x.sig, x.se};
        helper_f2xm1(env);
        EXPECT_EQ(env->fp_top, 7u);
        return V{env->fpregs[7].low, env->fpregs[7].high};
    }
};

TEST_F(F2xm1, MatchesMpfr)
{
    std::mt19937_64 rng(34);
    mpfr_t mx, r, g;
    mpfr_inits2(256, mx, r, (mpfr_ptr)0);
    mpfr_init2(g, 64);
    int failures = 0;
    for (int i = 0; i < 4000; i++) {
        // The largest exponent, 0x3ffe, keeps |x| below 1, inside the range of the instruction;
        // the smallest operands are near 2^-90.
        uint16_t exp = (uint16_t)(0x3ffe - rng() % ((i % 4 == 0) ? 90 : 8));
        V x{rng() | 0x8000000000000000ull, (uint16_t)(exp | ((rng() & 1) << 15))};
        for (int rc = 0; rc < 4; rc++) {
            V got = run1(x, (uint16_t)(0x37f | (rc << 10)));
            mpfr_set_ld(mx, ld(x), MPFR_RNDN);
            mpfr_exp2(r, mx, MPFR_RNDN);
            // For x near 2^-90 the subtraction cancels about 90 leading bits. The 256-bit working
            // precision leaves more than 160, still far beyond the 64 being checked.
            mpfr_sub_ui(r, r, 1, MPFR_RNDN);
            double u = ulps(ld(got), r);
            const double slack = 0x1p-6;
            bool ok = u <= 1.0 + slack;
            bool near_representable = u < slack || fabs(u - 1.0) < slack;
            if (ok && rc != 0 && !near_representable) {
                mpfr_set_ld(g, ld(got), MPFR_RNDN);
                int c = mpfr_cmp(g, r);
                bool want_below = rc == 1 || (rc == 3 && mpfr_sgn(r) > 0);
                ok = want_below ? c <= 0 : c >= 0;
            }
            if (!ok && failures++ < 5) {
                ADD_FAILURE() << "f2xm1 rc " << rc << " x " << std::hex << x.se << ":" << x.sig << " got " << got.se
                              << ":" << got.sig << std::dec << " off by " << u;
            }
            EXPECT_TRUE(env->fpus & FPUS_PE);
        }
    }
    mpfr_clears(mx, r, g, (mpfr_ptr)0);
}

TEST_F(F2xm1, SpecialCases)
{
    V r = run1(V{0x8000000000000000ull, 0x3fff});
    EXPECT_EQ(ld(r), 1.0L);
    // The low six bits of the status word are the exception flags; 2^1 - 1 is exact, so none may
    // be set.
    EXPECT_EQ(env->fpus & 0x3f, 0);
    r = run1(V{0x8000000000000000ull, 0xbfff});
    EXPECT_EQ(ld(r), -0.5L);
    // One unit above 1 is already out of range and must give a NaN with the invalid flag.
    r = run1(V{0x8000000000000001ull, 0x3fff});
    EXPECT_EQ(r.se, 0xffff);
    EXPECT_TRUE(env->fpus & FPUS_IE);
    r = run1(V{0, 0x8000});
    EXPECT_EQ(r.se, 0x8000);
    EXPECT_EQ(r.sig, 0u);
    // A table argument gives the table's 2^t - 1 with PE alone.
    r = run1(V{0x800000000000227Dull, 0xBFFE});
    EXPECT_EQ(r.se, 0xBFFD);
    EXPECT_EQ(r.sig, 0x95F619980C4358C6ull);
    EXPECT_EQ(env->fpus & 0x3f, FPUS_PE);
}

}  // namespace

namespace {

// The special-operand table against the host unit: NaN, infinity and zero
// results and the invalid and divide-by-zero flags exactly, stack effects
// exactly, finite results within two ulps (the host's own accuracy).
typedef void (*HostOp)(const uint8_t *in, uint8_t *out);
// Restore, instruction and save share one asm statement, so no other x87 code can come between
// them. fnsave also resets the host unit after storing its state. The memory clobber tells the
// compiler that both buffers are accessed through the pointers.
#define HOST_OP(insn)                                                                            \
    [](const uint8_t *in, uint8_t *out) {                                                        \
        asm volatile("frstor (%0)\n\t" insn "\n\tfnsave (%1)" : : "r"(in), "r"(out) : "memory"); \
    }

struct HostRow {
    const char *name;
    HostOp host;
    void (*helper)(X86CpuArchState *);
};

std::vector<V> specials()
{
    // Zeros, ones, 3, 0.5, 0.4, -0.2, infinities, a quiet and a signalling NaN, an encoding with
    // its integer bit clear, 2^100, 2^-100 and the largest finite value. The caller tries each
    // ordered pair.
    return {
        {0, 0}, {0, 0x8000}, {0x8000000000000000ull, 0x3fff}, {0x8000000000000000ull, 0xbfff},
        {0xc000000000000000ull, 0x4000}, {0x8000000000000000ull, 0x3ffe}, {0xcccccccccccccccdull, 0x3ffd},
        {0xcccccccccccccccdull, 0xbffc}, {0x8000000000000000ull, 0x7fff}, {0x8000000000000000ull, 0xffff},
        {0xc000000000000001ull, 0x7fff}, {0x8000000000000001ull, 0xffff}, {0x4000000000000000ull, 0x4000},
        {0x8000000000000000ull, 0x4063}, {0x8000000000000000ull, 0x3f9b}, {0xffffffffffffffffull, 0x7ffe},
    };
}

bool is_nan_v(V v)
{
    // The shift discards the integer bit, so an infinity, whose significand is 0x8000000000000000,
    // leaves zero and is not taken for a NaN.
    return (v.se & 0x7fff) == 0x7fff && (v.sig << 1) != 0;
}

bool is_special_result(V v)
{
    return (v.se & 0x7fff) == 0x7fff || ((v.se & 0x7fff) == 0 && v.sig == 0);
}

TEST_F(LogHelpers, SpecialOperandsMatchTheHost)
{
    const HostRow rows[] = {
        {"fyl2x", HOST_OP("fyl2x"), helper_fyl2x},
        {"fyl2xp1", HOST_OP("fyl2xp1"), helper_fyl2xp1},
        {"fpatan", HOST_OP("fpatan"), helper_fpatan},
        {"f2xm1", HOST_OP("f2xm1"), helper_f2xm1},
    };
    std::vector<V> sp = specials();
    int failures = 0;
    for (const HostRow &row : rows) {
        for (const V &x : sp) {
            for (const V &y : sp) {
                // FYL2XP1 outside +-(1 - sqrt(2)/2), infinities included,
                // is invalid here; hosts differ on it.
                int xe = x.se & 0x7fff;
                // The cut goes by exponent alone and so drops each |x| from 0.25 up, including
                // 0.4, which the helper accepts. NaNs stay in because their handling is compared.
                if (row.helper == helper_fyl2xp1 && !is_nan_v(x) && xe >= 0x3ffd) {
                    continue;
                }
                // F2XM1 beyond +-1 likewise.
                if (row.helper == helper_f2xm1 && !is_nan_v(x) && xe >= 0x3fff &&
                    !(xe == 0x3fff && x.sig == 0x8000000000000000ull)) {
                    continue;
                }
                // The 108-byte image has the control, status and tag words at offsets 0, 4 and 8.
                // Registers follow from 28 in stack order, ten bytes each, so ST0 is at 28 and ST1
                // at 38 whatever the top is.
                uint8_t in[108] = {}, out[108];
                // 6 << 11 sets the top to 6. The tag word has two bits per register: 0x0fff marks
                // registers 0 to 5 empty and 6 and 7 occupied.
                uint16_t cw = 0x37f, sw = 6 << 11, tw = 0x0fff;
                memcpy(in, &cw, 2);
                memcpy(in + 4, &sw, 2);
                memcpy(in + 8, &tw, 2);
                memcpy(in + 28, &x.sig, 8);
                memcpy(in + 36, &x.se, 2);
                memcpy(in + 38, &y.sig, 8);
                memcpy(in + 46, &y.se, 2);
                row.host(in, out);
                uint16_t hsw, htw;
                V h;
                memcpy(&hsw, out + 4, 2);
                memcpy(&htw, out + 8, 2);
                memcpy(&h.sig, out + 28, 8);
                memcpy(&h.se, out + 36, 2);

                // Repeats the setup of run() instead of calling it, because F2XM1 leaves the top
                // at 6 and run() expects a pop.
                helper_fninit(env);
                env->fp_top = 6;
                env->fptags[6] = env->fptags[7] = 0;
                env->fpregs[6] = X87Register{x.sig, x.se};
                env->fpregs[7] = X87Register{y.sig, y.se};
                row.helper(env);
                uint16_t osw = x87_status_word(env), otw = x87_full_tag_word(env);
                const X87Register &t = env->fpregs[env->fp_top & 7];
                V o{t.low, t.high};

                // 0x3800 is the stack top field. Precision, underflow, overflow and denormal flags
                // are left out of the comparison.
                const uint16_t mask = 0x3800 | FPUS_IE | FPUS_ZE;
                bool same = (hsw & mask) == (osw & mask) && htw == otw;
                if (same && is_nan_v(h) && is_nan_v(o)) {
                    // Which NaN: the helpers take the signalling operands
                    // in the order ST0, ST1, then invalid encodings.
                } else if (same && (is_special_result(h) || is_special_result(o))) {
                    same = h.sig == o.sig && h.se == o.se;
                } else if (same) {
                    long double a = ld(h), b = ld(o);
                    // The bound is relative: at a = 1 it is two ulps of 2^-63, and just below 2 it
                    // is close to four.
                    same = fabsl(a - b) <= fabsl(a) * 0x1p-62L;
                }
                if (!same && failures++ < 10) {
                    ADD_FAILURE() << row.name << std::hex << " x " << x.se << ":" << x.sig << " y " << y.se << ":"
                                  << y.sig << " host " << h.se << ":" << h.sig << " sw " << hsw << " tw " << htw
                                  << " ours " << o.se << ":" << o.sig << " sw " << osw << " tw " << otw;
                }
            }
        }
    }
}

}  // namespace
