// Differential tests of single and double precision against the host's own
// SSE and FMA instructions: every rounding mode the x86 unit has, results
// and the five IEEE flags compared case by case. Each operation also runs a
// second time with the inexact flag already raised, which lets the host fast
// paths answer; that run must give the same bits and the same flags.
//
// Where the host and our x86 configuration disagree on purpose, the test
// checks our rule instead and says so:
//  - two NaN operands: the x87 selection rule (quiet before signalling,
//    larger significand, then the positive one, then b), where SSE returns
//    the first operand;
//  - three NaN operands of fused multiply-add: the first NaN in the order
//    a, b, c;
//  - float-to-integer conversions that are invalid: the host returns the
//    "integer indefinite" (the most negative integer); we saturate (NaN and
//    positive overflow give the largest integer), as the run-time helpers
//    expect.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>
#include <functional>
#include <vector>

#include "fpu/softfloat.h"
#include "fpu/test-operands.h"

using namespace fputest;

namespace {

// The index into this array is also the value stored in FloatStatus::rounding_mode and the index
// into kModeNames. The order nearest, down, up, zero must therefore match our own numbering, or
// one mode's results would be compared with another's.
const int kHostModes[4] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
constexpr int kCasesPerMode = 1 << 18; // 4 modes: a million cases per operation
// The host runs a whole batch in one rounding mode before anything is checked, so the mode changes
// twice per 4096 cases instead of twice per case. kCasesPerMode is a multiple of this (64
// batches), which keeps the case count exact.
constexpr int kBatch = 4096;

// The <cfenv> bits and our float_exc_ bits are separate encodings, so each flag is translated by
// name. Bits outside these five are dropped.
unsigned host_flags_to_ours(int fe)
{
    unsigned f = 0;
    if (fe & FE_INVALID) {
        f |= float_exc_invalid;
    }
    if (fe & FE_DIVBYZERO) {
        f |= float_exc_divbyzero;
    }
    if (fe & FE_OVERFLOW) {
        f |= float_exc_overflow;
    }
    if (fe & FE_UNDERFLOW) {
        f |= float_exc_underflow;
    }
    if (fe & FE_INEXACT) {
        f |= float_exc_inexact;
    }
    return f;
}

// ---- Host operations (inline assembly, so the compiler cannot fold or move
// them across the rounding-mode changes) ----------------------------------------

inline float fl(uint32_t a)
{
    // Copies the bit pattern, where a cast would convert the integer's value: 0x3F800000 becomes
    // 1.0f here, not 1065353216.0f.
    float f;
    memcpy(&f, &a, 4);
    return f;
}
inline uint32_t bits(float f)
{
    uint32_t a;
    memcpy(&a, &f, 4);
    return a;
}
inline double db(uint64_t a)
{
    double f;
    memcpy(&f, &a, 8);
    return f;
}
inline uint64_t bits(double f)
{
    uint64_t a;
    memcpy(&a, &f, 8);
    return a;
}

// Operands arrive as 64-bit words and are cut to T first; a 32-bit result goes back zero-extended.
// AT&T syntax names the source first, so x is both first operand and destination: subss gives a -
// b and divss a / b. Swapping the constraints would reverse both.
#define HOST_BIN(NAME, INSN, T, CT)                                                                             \
    uint64_t NAME(uint64_t a, uint64_t b, uint64_t)                                                            \
    {                                                                                                          \
        CT x = (sizeof(CT) == 4) ? (CT)0 : (CT)0;                                                              \
        CT y;                                                                                                  \
        T ta = (T)a, tb = (T)b;                                                                                \
        memcpy(&x, &ta, sizeof x);                                                                             \
        memcpy(&y, &tb, sizeof y);                                                                             \
        asm volatile(INSN " %1, %0" : "+x"(x) : "x"(y) : "memory");                                            \
        T r;                                                                                                   \
        memcpy(&r, &x, sizeof r);                                                                              \
        return r;                                                                                              \
    }
HOST_BIN(h_add32, "addss", uint32_t, float)
HOST_BIN(h_sub32, "subss", uint32_t, float)
HOST_BIN(h_mul32, "mulss", uint32_t, float)
HOST_BIN(h_div32, "divss", uint32_t, float)
HOST_BIN(h_add64, "addsd", uint64_t, double)
HOST_BIN(h_sub64, "subsd", uint64_t, double)
HOST_BIN(h_mul64, "mulsd", uint64_t, double)
HOST_BIN(h_div64, "divsd", uint64_t, double)

uint64_t h_sqrt32(uint64_t a, uint64_t, uint64_t)
{
    // The unused parameters keep the HostOp signature, which lets one harness drive unary, binary
    // and ternary operations.
    float x = fl((uint32_t)a), r;
    asm volatile("sqrtss %1, %0" : "=x"(r) : "x"(x) : "memory");
    return bits(r);
}
uint64_t h_sqrt64(uint64_t a, uint64_t, uint64_t)
{
    double x = db(a), r;
    asm volatile("sqrtsd %1, %0" : "=x"(r) : "x"(x) : "memory");
    return bits(r);
}
// a * b + c: vfmadd213 computes dst = src2 * dst + src3.
uint64_t h_fma32(uint64_t a, uint64_t b, uint64_t c)
{
    float x = fl((uint32_t)a), y = fl((uint32_t)b), z = fl((uint32_t)c);
    // In AT&T order the operands read src3, src2, dst, so this is x = y * x + z with a single
    // rounding at the end. For a = 2, b = 3, c = 1 it gives 7.
    asm volatile("vfmadd213ss %2, %1, %0" : "+x"(x) : "x"(y), "x"(z) : "memory");
    return bits(x);
}
uint64_t h_fma64(uint64_t a, uint64_t b, uint64_t c)
{
    double x = db(a), y = db(b), z = db(c);
    asm volatile("vfmadd213sd %2, %1, %0" : "+x"(x) : "x"(y), "x"(z) : "memory");
    return bits(x);
}
uint64_t h_round32(uint64_t a, uint64_t, uint64_t)
{
    float x = fl((uint32_t)a), r;
    // Immediate 4 takes the rounding mode from MXCSR, where fesetround put it. The bit that
    // suppresses inexact (8) stays clear, so 2.5 gives 2 to nearest and 3 upward, with inexact
    // raised both times.
    asm volatile("roundss $4, %1, %0" : "=x"(r) : "x"(x) : "memory");
    return bits(r);
}
uint64_t h_round64(uint64_t a, uint64_t, uint64_t)
{
    double x = db(a), r;
    asm volatile("roundsd $4, %1, %0" : "=x"(r) : "x"(x) : "memory");
    return bits(r);
}
uint64_t h_f32_to_f64(uint64_t a, uint64_t, uint64_t)
{
    // Widening is exact for every number, so a flag can come only from a signalling NaN, which
    // raises invalid and is returned quiet.
    float x = fl((uint32_t)a);
    double r;
    asm volatile("cvtss2sd %1, %0" : "=x"(r) : "x"(x) : "memory");
    return bits(r);
}
uint64_t h_f64_to_f32(uint64_t a, uint64_t, uint64_t)
{
    double x = db(a);
    float r;
    asm volatile("cvtsd2ss %1, %0" : "=x"(r) : "x"(x) : "memory");
    return bits(r);
}
// r is signed, so a 32-bit result is sign-extended on its way to uint64_t: -1 becomes
// 0xFFFFFFFFFFFFFFFF. The lambdas on our side and the minimum in saturating() use the same form;
// if one of them zero-extended, negative 32-bit results would mismatch.
#define HOST_TO_INT(NAME, INSN, CT, FROM, IT)                                                                   \
    uint64_t NAME(uint64_t a, uint64_t, uint64_t)                                                              \
    {                                                                                                          \
        CT x = FROM(a);                                                                                        \
        IT r;                                                                                                  \
        asm volatile(INSN " %1, %0" : "=r"(r) : "x"(x) : "memory");                                            \
        return (uint64_t)r;                                                                                    \
    }
inline float fl64(uint64_t a)
{
    return fl((uint32_t)a);
}
// cvtss2si rounds by MXCSR, while cvttss2si truncates in any mode. Both kinds run in all four
// modes, so the _rz pairs also check that our round-to-zero functions ignore s.rounding_mode.
HOST_TO_INT(h_f32_to_i32, "cvtss2si", float, fl64, int32_t)
HOST_TO_INT(h_f32_to_i32_rz, "cvttss2si", float, fl64, int32_t)
HOST_TO_INT(h_f32_to_i64, "cvtss2siq", float, fl64, int64_t)
HOST_TO_INT(h_f32_to_i64_rz, "cvttss2siq", float, fl64, int64_t)
HOST_TO_INT(h_f64_to_i32, "cvtsd2si", double, db, int32_t)
HOST_TO_INT(h_f64_to_i32_rz, "cvttsd2si", double, db, int32_t)
HOST_TO_INT(h_f64_to_i64, "cvtsd2siq", double, db, int64_t)
HOST_TO_INT(h_f64_to_i64_rz, "cvttsd2siq", double, db, int64_t)

uint64_t h_i32_to_f32(uint64_t a, uint64_t, uint64_t)
{
    int32_t i = (int32_t)a;
    float r;
    asm volatile("cvtsi2ssl %1, %0" : "=x"(r) : "r"(i) : "memory");
    return bits(r);
}
uint64_t h_i64_to_f32(uint64_t a, uint64_t, uint64_t)
{
    int64_t i = (int64_t)a;
    float r;
    asm volatile("cvtsi2ssq %1, %0" : "=x"(r) : "r"(i) : "memory");
    return bits(r);
}
uint64_t h_i64_to_f64(uint64_t a, uint64_t, uint64_t)
{
    int64_t i = (int64_t)a;
    double r;
    asm volatile("cvtsi2sdq %1, %0" : "=x"(r) : "r"(i) : "memory");
    return bits(r);
}

// Relation from COMISS/UCOMISS: unordered ZF=PF=CF=1, less CF=1, equal ZF=1.
template <bool Quiet, bool Double> uint64_t h_compare(uint64_t a, uint64_t b, uint64_t)
{
    uint8_t p, z, c;
    if (Double) {
        double x = db(a), y = db(b);
        if (Quiet) {
            // UCOMISD raises invalid only for a signalling NaN, COMISD for a quiet one as well;
            // that is the difference Quiet selects. SETcc leaves the flags alone, so three of them
            // can read one comparison.
            asm volatile("ucomisd %4, %3\n\tsetp %0\n\tsetz %1\n\tsetc %2"
                         : "=r"(p), "=r"(z), "=r"(c) : "x"(x), "x"(y) : "cc", "memory");
        } else {
            asm volatile("comisd %4, %3\n\tsetp %0\n\tsetz %1\n\tsetc %2"
                         : "=r"(p), "=r"(z), "=r"(c) : "x"(x), "x"(y) : "cc", "memory");
        }
    } else {
        float x = fl((uint32_t)a), y = fl((uint32_t)b);
        if (Quiet) {
            asm volatile("ucomiss %4, %3\n\tsetp %0\n\tsetz %1\n\tsetc %2"
                         : "=r"(p), "=r"(z), "=r"(c) : "x"(x), "x"(y) : "cc", "memory");
        } else {
            asm volatile("comiss %4, %3\n\tsetp %0\n\tsetz %1\n\tsetc %2"
                         : "=r"(p), "=r"(z), "=r"(c) : "x"(x), "x"(y) : "cc", "memory");
        }
    }
    // Parity has to be tested first, because an unordered result also sets ZF and CF and would
    // otherwise read as equal. For a = 1, b = 2 only CF is set, which gives less.
    int rel = p ? float_relation_unordered : z ? float_relation_equal : c ? float_relation_less : float_relation_greater;
    return (uint64_t)(int64_t)rel;
}

// ---- Models of our rules where they differ from the host on purpose ------------

bool is_nan(uint64_t v, const Layout &L)
{
    uint64_t fmask = (1ull << L.frac_bits) - 1;
    // The fraction test separates NaN from infinity, which has the same all-ones exponent:
    // 0x7F800000 is infinity, 0x7F800001 a NaN.
    return biased_exp(v, L) == (1 << L.exp_bits) - 1 && (v & fmask) != 0;
}
bool is_snan(uint64_t v, const Layout &L)
{
    // The top fraction bit is the quiet bit. The is_nan test is needed too, since ordinary numbers
    // such as 1.0f (0x3F800000) also have that bit clear.
    return is_nan(v, L) && !((v >> (L.frac_bits - 1)) & 1);
}
uint64_t quieted(uint64_t v, const Layout &L)
{
    // Sets the quiet bit and keeps sign and payload: 0x7F800001 becomes 0x7FC00001. A NaN that is
    // already quiet does not change.
    return v | (1ull << (L.frac_bits - 1));
}
// The x87 selection between two NaN operands.
uint64_t x87_nan_pick(uint64_t a, uint64_t b, const Layout &L)
{
    // At least one operand must be a NaN; given two numbers, the first branch would return a with
    // a fraction bit set.
    uint64_t fmask = (1ull << L.frac_bits) - 1;
    int sbit = L.exp_bits + L.frac_bits;
    uint64_t pick;
    if (!is_nan(b, L)) {
        pick = a;
    } else if (!is_nan(a, L)) {
        pick = b;
    } else if (is_snan(a, L) != is_snan(b, L)) {
        // Quietness is decided before the payload, so a quiet NaN wins even over a signalling one
        // with a larger fraction.
        pick = is_snan(a, L) ? b : a;
    } else if ((a & fmask) != (b & fmask)) {
        // Both are quiet or both signalling here, so the quiet bit cancels out and the payload
        // decides: 0x7FC00002 beats 0x7FC00001.
        pick = (a & fmask) > (b & fmask) ? a : b;
    } else if (((a ^ b) >> sbit) & 1) {
        pick = (a >> sbit) & 1 ? b : a;
    } else {
        // Exponent, fraction and sign all agree by now, so a and b are the same NaN and either
        // choice gives the same bits.
        pick = b;
    }
    return quieted(pick, L);
}

// ---- The harness ----------------------------------------------------------------

typedef uint64_t (*HostOp)(uint64_t, uint64_t, uint64_t);
// The FloatStatus argument carries the rounding mode in and the flags out. A HostOp has no such
// argument because the host keeps both in MXCSR.
typedef std::function<uint64_t(uint64_t, uint64_t, uint64_t, FloatStatus *)> OurOp;
// Given the operands and the host's answer, returns the answer our rules
// require (usually the host's).
typedef std::function<uint64_t(uint64_t, uint64_t, uint64_t, uint64_t, unsigned)> Expect;

// One operation under test: how to draw its operands, the host and our implementation of it, and
// an optional correction of the host's answer. Both implementations must widen results to 64 bits
// in the same way, since run_op compares whole words.
struct OpSpec {
    const char *name;
    int arity;
    Layout in;     // operand layout; in.exp_bits == 0 means raw integers
    // Read only when in.exp_bits is 0; the floating-point entries pass 0.
    int int_bits;  // for integer operands: 32 or 64
    HostOp host;
    OurOp ours;
    // Replaces the wanted result only. The flags are compared with the host's even when a rule
    // changes the value.
    Expect expect; // may be empty
    bool compare_only_ieee_flags_twice = true;
};

// near is a biased exponent to stay close to, or -1 for no preference; integer operands ignore it.
uint64_t gen_operand(Rng &r, const OpSpec &op, int near)
{
    if (op.in.exp_bits == 0) {
        uint64_t v;
        switch (r.below(4)) {
        case 0:
            // A random right shift spreads the magnitudes evenly over bit lengths; plain 64-bit
            // draws would nearly always be huge. A shift of 40 leaves at most 24 significant bits,
            // which single precision holds exactly.
            v = r.next() >> r.below(64);
            break;
        case 1:
            // The left shift adds trailing zeros, so large values that convert exactly, or land on
            // a rounding tie, come up more often.
            v = (r.next() >> r.below(64)) << r.below(40);
            break;
        default:
            v = r.next();
            break;
        }
        if (r.below(2)) {
            // Negation in unsigned arithmetic wraps, so it is defined for every value, including
            // 0x8000000000000000, which maps to itself.
            v = 0 - v;
        }
        // For 32 bits the upper half is discarded and the sign copied into it: 0x80000000 becomes
        // 0xFFFFFFFF80000000.
        return op.int_bits == 32 ? (uint64_t)(int64_t)(int32_t)v : v;
    }
    return gen_value(r, op.in, near);
}

void run_op(const OpSpec &op, uint64_t seed, int modes = 4)
{
    // Each run_op call seeds its own generator, so a reported failure comes back on the next run
    // with the same seed.
    Rng rng(seed);
    std::vector<uint64_t> a(kBatch), b(kBatch), c(kBatch), hr(kBatch);
    std::vector<unsigned> hf(kBatch);
    // Counted across all modes. After ten failures the checking loop stops, so one broken
    // operation does not flood the log.
    int failures = 0;
    for (int mode = 0; mode < modes; mode++) {
        for (int done = 0; done < kCasesPerMode; done += kBatch) {
            for (int i = 0; i < kBatch; i++) {
                a[i] = gen_operand(rng, op, -1);
                // Half of the b and c operands are drawn near a's exponent. With unrelated
                // exponents the smaller addend would mostly vanish below the larger one, and
                // cancellation and alignment would hardly be exercised.
                int near = op.in.exp_bits ? biased_exp(a[i], op.in) : -1;
                b[i] = gen_operand(rng, op, rng.below(2) ? near : -1);
                c[i] = gen_operand(rng, op, rng.below(2) ? near : -1);
            }
            fesetround(kHostModes[mode]);
            for (int i = 0; i < kBatch; i++) {
                // The host flags are sticky: without clearing them, one inexact case would mark
                // every later case in the batch as inexact.
                feclearexcept(FE_ALL_EXCEPT);
                hr[i] = op.host(a[i], b[i], c[i]);
                hf[i] = host_flags_to_ours(fetestexcept(FE_ALL_EXCEPT));
            }
            // Our code and the test framework must not run under the host mode being tested. The
            // mode reaches our functions through s.rounding_mode alone.
            fesetround(FE_TONEAREST);
            for (int i = 0; i < kBatch && failures < 10; i++) {
                FloatStatus s = float_status_x86_sse();
                s.rounding_mode = mode;
                uint64_t want = op.expect ? op.expect(a[i], b[i], c[i], hr[i], hf[i]) : hr[i];
                uint64_t got = op.ours(a[i], b[i], c[i], &s);
                unsigned flags = ieee_flags(s.exception_flags);

                // A fresh status, so the second run differs from the first only in the inexact
                // flag raised beforehand.
                FloatStatus s2 = float_status_x86_sse();
                s2.rounding_mode = mode;
                s2.exception_flags = float_exc_inexact;
                uint64_t got2 = op.ours(a[i], b[i], c[i], &s2);

                // The second run must return the same bits and add nothing but inexact. If the
                // first run raised no flag, the second must end with inexact alone; if it raised
                // overflow and inexact, the second must show both.
                bool ok = got == want && flags == hf[i] && got2 == got &&
                          s2.exception_flags == (s.exception_flags | float_exc_inexact);
                if (!ok) {
                    failures++;
                    ADD_FAILURE() << op.name << " mode " << kModeNames[mode] << " a=" << hex(a[i])
                                  << " b=" << hex(b[i]) << " c=" << hex(c[i]) << ": got " << hex(got) << " flags "
                                  << std::hex << flags << ", want " << hex(want) << " flags " << hf[i]
                                  << "; with inexact preset got " << hex(got2) << " flags " << s2.exception_flags
                                  << " (first run " << s.exception_flags << ")";
                }
            }
        }
    }
    fesetround(FE_TONEAREST);
}

// Two-operand NaN results follow the x87 rule.
Expect nan2(const Layout &L)
{
    // L is captured by copy, so the returned function does not depend on the lifetime of the
    // caller's argument. With one NaN the host and the x87 rule agree, so only the case of two is
    // replaced.
    return [L](uint64_t a, uint64_t b, uint64_t, uint64_t host, unsigned) {
        if (is_nan(a, L) && is_nan(b, L)) {
            return x87_nan_pick(a, b, L);
        }
        return host;
    };
}

// Fused multiply-add: several NaN operands give the first in a, b, c order.
Expect nan3(const Layout &L)
{
    return [L](uint64_t a, uint64_t b, uint64_t c, uint64_t host, unsigned) {
        int n = is_nan(a, L) + is_nan(b, L) + is_nan(c, L);
        if (n >= 2) {
            // At least two are NaN here, so when a is not, b must be: a = 1.0 with NaNs in b and c
            // gives b, quieted.
            return quieted(is_nan(a, L) ? a : is_nan(b, L) ? b : c, L);
        }
        return host;
    };
}

// Invalid conversions saturate instead of giving the integer indefinite.
Expect saturating(const Layout &L, int int_bits)
{
    return [L, int_bits](uint64_t a, uint64_t, uint64_t, uint64_t host, unsigned hf) -> uint64_t {
        // The host's own invalid flag decides, so the range limits, which shift with the rounding
        // mode, need not be worked out here.
        if (!(hf & float_exc_invalid)) {
            return host;
        }
        bool neg = (a >> (L.exp_bits + L.frac_bits)) & 1;
        uint64_t max = int_bits == 32 ? 0x7FFFFFFFull : 0x7FFFFFFFFFFFFFFFull;
        // The 32-bit minimum is written sign-extended, because that is how both sides return a
        // negative 32-bit result.
        uint64_t min = int_bits == 32 ? 0xFFFFFFFF80000000ull : 0x8000000000000000ull;
        // NaN is tested along with the sign so that a NaN with its sign bit set still gives the
        // maximum. Plus infinity gives the maximum and minus infinity the minimum.
        if (is_nan(a, L) || !neg) {
            return max;
        }
        return min;
    };
}

// Wraps a function with floating-point results as an OurOp. Conversions to integers have their own
// lambdas below, which cast through int64_t to sign-extend.
#define OUR2(FN) [](uint64_t a, uint64_t b, uint64_t, FloatStatus *s) -> uint64_t { return FN(a, b, s); }
#define OUR1(FN) [](uint64_t a, uint64_t, uint64_t, FloatStatus *s) -> uint64_t { return FN(a, s); }

} // namespace

TEST(HostSse, Float32Add) { run_op({"float32_add", 2, kF32, 0, h_add32, OUR2(float32_add), nan2(kF32)}, 1); }
TEST(HostSse, Float32Sub) { run_op({"float32_sub", 2, kF32, 0, h_sub32, OUR2(float32_sub), nan2(kF32)}, 2); }
TEST(HostSse, Float32Mul) { run_op({"float32_mul", 2, kF32, 0, h_mul32, OUR2(float32_mul), nan2(kF32)}, 3); }
TEST(HostSse, Float32Div) { run_op({"float32_div", 2, kF32, 0, h_div32, OUR2(float32_div), nan2(kF32)}, 4); }
// No rule is needed with one operand: there is no choice between NaNs, so the host's answer
// stands.
TEST(HostSse, Float32Sqrt) { run_op({"float32_sqrt", 1, kF32, 0, h_sqrt32, OUR1(float32_sqrt), {}}, 5); }
TEST(HostSse, Float64Add) { run_op({"float64_add", 2, kF64, 0, h_add64, OUR2(float64_add), nan2(kF64)}, 6); }
TEST(HostSse, Float64Sub) { run_op({"float64_sub", 2, kF64, 0, h_sub64, OUR2(float64_sub), nan2(kF64)}, 7); }
TEST(HostSse, Float64Mul) { run_op({"float64_mul", 2, kF64, 0, h_mul64, OUR2(float64_mul), nan2(kF64)}, 8); }
TEST(HostSse, Float64Div) { run_op({"float64_div", 2, kF64, 0, h_div64, OUR2(float64_div), nan2(kF64)}, 9); }
TEST(HostSse, Float64Sqrt) { run_op({"float64_sqrt", 1, kF64, 0, h_sqrt64, OUR1(float64_sqrt), {}}, 10); }

TEST(HostSse, Float32Fma)
{
    // On a CPU without FMA the instruction would raise an illegal-instruction fault and end the
    // whole test program, so the check comes before the first host call.
    if (!__builtin_cpu_supports("fma")) {
        GTEST_SKIP() << "host CPU has no FMA";
    }
    run_op({"float32_muladd", 3, kF32, 0, h_fma32,
            [](uint64_t a, uint64_t b, uint64_t c, FloatStatus *s) -> uint64_t {
                return float32_muladd(a, b, c, 0, s);
            },
            nan3(kF32)},
           11);
}
TEST(HostSse, Float64Fma)
{
    if (!__builtin_cpu_supports("fma")) {
        GTEST_SKIP() << "host CPU has no FMA";
    }
    run_op({"float64_muladd", 3, kF64, 0, h_fma64,
            [](uint64_t a, uint64_t b, uint64_t c, FloatStatus *s) -> uint64_t {
                return float64_muladd(a, b, c, 0, s);
            },
            nan3(kF64)},
           12);
}

TEST(HostSse, Float32RoundToInt)
{
    // ROUNDSS belongs to SSE4.1, unlike the SSE and SSE2 instructions behind the other tests,
    // which every x86-64 CPU has.
    if (!__builtin_cpu_supports("sse4.1")) {
        GTEST_SKIP() << "host CPU has no SSE4.1";
    }
    run_op({"float32_round_to_int", 1, kF32, 0, h_round32, OUR1(float32_round_to_int), {}}, 13);
}
TEST(HostSse, Float64RoundToInt)
{
    if (!__builtin_cpu_supports("sse4.1")) {
        GTEST_SKIP() << "host CPU has no SSE4.1";
    }
    run_op({"float64_round_to_int", 1, kF64, 0, h_round64, OUR1(float64_round_to_int), {}}, 14);
}

TEST(HostSse, Float32ToFloat64) { run_op({"float32_to_float64", 1, kF32, 0, h_f32_to_f64, OUR1(float32_to_float64), {}}, 15); }
TEST(HostSse, Float64ToFloat32) { run_op({"float64_to_float32", 1, kF64, 0, h_f64_to_f32, OUR1(float64_to_float32), {}}, 16); }

TEST(HostSse, Float32ToInt)
{
    run_op({"float32_to_int32", 1, kF32, 0, h_f32_to_i32,
            [](uint64_t a, uint64_t, uint64_t, FloatStatus *s) -> uint64_t {
                return (uint64_t)(int64_t)float32_to_int32(a, s);
            },
            saturating(kF32, 32)},
           17);
    run_op({"float32_to_int32_round_to_zero", 1, kF32, 0, h_f32_to_i32_rz,
            [](uint64_t a, uint64_t, uint64_t, FloatStatus *s) -> uint64_t {
                return (uint64_t)(int64_t)float32_to_int32_round_to_zero(a, s);
            },
            saturating(kF32, 32)},
           18);
    run_op({"float32_to_int64", 1, kF32, 0, h_f32_to_i64,
            [](uint64_t a, uint64_t, uint64_t, FloatStatus *s) -> uint64_t {
                return (uint64_t)float32_to_int64(a, s);
            },
            saturating(kF32, 64)},
           19);
    run_op({"float32_to_int64_round_to_zero", 1, kF32, 0, h_f32_to_i64_rz,
            [](uint64_t a, uint64_t, uint64_t, FloatStatus *s) -> uint64_t {
                return (uint64_t)float32_to_int64_round_to_zero(a, s);
            },
            saturating(kF32, 64)},
           20);
}

TEST(HostSse, Float64ToInt)
{
    // The limit of the valid range depends on the mode: 2147483647.5 rounds to nearest as 2^31,
    // which is invalid and saturates to 0x7FFFFFFF, while rounding down gives 2147483647 with
    // inexact.
    run_op({"float64_to_int32", 1, kF64, 0, h_f64_to_i32,
            [](uint64_t a, uint64_t, uint64_t, FloatStatus *s) -> uint64_t {
                return (uint64_t)(int64_t)float64_to_int32(a, s);
            },
            saturating(kF64, 32)},
           21);
    run_op({"float64_to_int32_round_to_zero", 1, kF64, 0, h_f64_to_i32_rz,
            [](uint64_t a, uint64_t, uint64_t, FloatStatus *s) -> uint64_t {
                return (uint64_t)(int64_t)float64_to_int32_round_to_zero(a, s);
            },
            saturating(kF64, 32)},
           22);
    run_op({"float64_to_int64", 1, kF64, 0, h_f64_to_i64,
            [](uint64_t a, uint64_t, uint64_t, FloatStatus *s) -> uint64_t {
                return (uint64_t)float64_to_int64(a, s);
            },
            saturating(kF64, 64)},
           23);
    run_op({"float64_to_int64_round_to_zero", 1, kF64, 0, h_f64_to_i64_rz,
            [](uint64_t a, uint64_t, uint64_t, FloatStatus *s) -> uint64_t {
                return (uint64_t)float64_to_int64_round_to_zero(a, s);
            },
            saturating(kF64, 64)},
           24);
}

TEST(HostSse, IntToFloat)
{
    // A zero exponent width makes gen_operand draw raw integers, and then int_bits (32 or 64) sets
    // their range.
    Layout ints = {0, 0};
    // Integers wider than 24 bits may have to be rounded: 16777217 becomes 16777216 to nearest and
    // 16777218 upward. No integer input is invalid, so no rule is needed.
    run_op({"int32_to_float32", 1, ints, 32, h_i32_to_f32,
            [](uint64_t a, uint64_t, uint64_t, FloatStatus *s) -> uint64_t { return int32_to_float32((int32_t)a, s); },
            {}},
           25);
    run_op({"int64_to_float32", 1, ints, 64, h_i64_to_f32,
            [](uint64_t a, uint64_t, uint64_t, FloatStatus *s) -> uint64_t { return int64_to_float32((int64_t)a, s); },
            {}},
           26);
    run_op({"int64_to_float64", 1, ints, 64, h_i64_to_f64,
            [](uint64_t a, uint64_t, uint64_t, FloatStatus *s) -> uint64_t { return int64_to_float64((int64_t)a, s); },
            {}},
           27);
}

TEST(HostSse, Compare)
{
    // The template arguments are Quiet, then Double. A relation carries no NaN payload, so the
    // host's answer is used as it is even for unordered operands.
    run_op({"float32_compare", 2, kF32, 0, h_compare<false, false>,
            [](uint64_t a, uint64_t b, uint64_t, FloatStatus *s) -> uint64_t {
                return (uint64_t)(int64_t)float32_compare(a, b, s);
            },
            {}},
           28);
    run_op({"float32_compare_quiet", 2, kF32, 0, h_compare<true, false>,
            [](uint64_t a, uint64_t b, uint64_t, FloatStatus *s) -> uint64_t {
                return (uint64_t)(int64_t)float32_compare_quiet(a, b, s);
            },
            {}},
           29);
    run_op({"float64_compare", 2, kF64, 0, h_compare<false, true>,
            [](uint64_t a, uint64_t b, uint64_t, FloatStatus *s) -> uint64_t {
                return (uint64_t)(int64_t)float64_compare(a, b, s);
            },
            {}},
           30);
    run_op({"float64_compare_quiet", 2, kF64, 0, h_compare<true, true>,
            [](uint64_t a, uint64_t b, uint64_t, FloatStatus *s) -> uint64_t {
                return (uint64_t)(int64_t)float64_compare_quiet(a, b, s);
            },
            {}},
           31);
}

// Every single-precision significand, with an even and an odd exponent, in
// each rounding mode: the square root's estimate and correction steps are
// checked on every input they can see. The inexact flag must be raised
// exactly when the root squared (exact in double precision) differs from
// the operand.
TEST(HostSse, Float32SqrtEverySignificand)
{
    int failures = 0;
    for (int mode = 0; mode < 4 && failures < 10; mode++) {
        // Biased exponents 126 and 127 cover [0.5, 1) and [1, 2). A square root halves the
        // exponent, so an odd one needs a different scaling from an even one, and two neighbours
        // exercise both.
        for (uint32_t e = 126; e <= 127; e++) {
            for (uint32_t m = 0; m < (1u << 23) && failures < 10; m++) {
                uint32_t a = (e << 23) | m;
                fesetround(kHostModes[mode]);
                uint32_t want = (uint32_t)h_sqrt32(a, 0, 0);
                fesetround(FE_TONEAREST);
                FloatStatus s = float_status_x86_sse();
                s.rounding_mode = mode;
                uint32_t got = float32_sqrt(a, &s);
                // The root has 24 significant bits, so its square needs at most 48 and fits a
                // double's 53 without rounding. For a = 0.5625 the root is 0.75 and the square
                // matches, so inexact must stay clear.
                double r = fl(want);
                bool inexact = r * r != (double)fl(a);
                // The operands are positive normal numbers, so inexact is the one flag a square
                // root can raise, and the whole flag word is compared.
                if (got != want || s.exception_flags != (inexact ? float_exc_inexact : 0)) {
                    failures++;
                    ADD_FAILURE() << "float32_sqrt " << kModeNames[mode] << " " << hex(a) << ": got " << hex(got)
                                  << " flags " << s.exception_flags << ", want " << hex(want);
                }
            }
        }
    }
}

// Double-precision square roots next to exact and halfway results, where
// the final correction decides: operands y*y and (y + half an ulp)^2
// rounded, and their neighbours.
TEST(HostSse, Float64SqrtNearExactAndHalfway)
{
    Rng rng(32);
    int failures = 0;
    for (int mode = 0; mode < 4; mode++) {
        for (int i = 0; i < 1 << 17 && failures < 10; i++) {
            // Starts with a value in [1, 2) and moves its exponent down and up by as much as 599
            // each, so y lies roughly between 2^-599 and 2^600.
            uint64_t y = (0x3FF0000000000000ull + (rng.next() & 0xFFFFFFFFFFFFFull)) -
                         ((uint64_t)rng.below(600) << 52) + ((uint64_t)rng.below(600) << 52);
            if (rng.below(3) == 0) {
                // Clearing 30 of the 52 fraction bits leaves 23 significant bits, whose square
                // needs at most 46.
                y &= ~0ull << 30; // a short significand: y * y is exact
            }
            double dy = db(y), dx;
            if (rng.below(2)) {
                dx = dy * dy;
            } else {
                double half = db(y + 1) - dy;
                dx = (dy + half / 2) * (dy + half / 2);
            }
            // Moves the operand by -2 to +2 units in the last place; the negative offsets work
            // through unsigned wraparound.
            uint64_t x = bits(dx) + (uint64_t)((int)rng.below(5) - 2);
            // Squaring can leave the normal range: y = 2^599 gives infinity, and a very small y
            // gives zero or a subnormal. Those are skipped, as is a pattern whose sign bit was set
            // by stepping below zero.
            if (!((x >> 52) & 0x7FF) || ((x >> 52) & 0x7FF) == 0x7FF || (x >> 63)) {
                continue;
            }
            fesetround(kHostModes[mode]);
            // The arithmetic that built the operand has usually raised inexact already, so the
            // flags are cleared right before the host's square root.
            feclearexcept(FE_ALL_EXCEPT);
            uint64_t want = h_sqrt64(x, 0, 0);
            unsigned hf = host_flags_to_ours(fetestexcept(FE_ALL_EXCEPT));
            fesetround(FE_TONEAREST);
            FloatStatus s = float_status_x86_sse();
            s.rounding_mode = mode;
            uint64_t got = float64_sqrt(x, &s);
            if (got != want || s.exception_flags != hf) {
                failures++;
                ADD_FAILURE() << "float64_sqrt " << kModeNames[mode] << " " << hex(x) << ": got " << hex(got)
                              << " flags " << s.exception_flags << ", want " << hex(want) << " flags " << hf;
            }
        }
    }
}
