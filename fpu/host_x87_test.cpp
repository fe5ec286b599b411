// Differential tests of the 80-bit extended format against the host's x87
// unit: every rounding mode under each precision control (24, 53 and 64
// bits), results and the five IEEE flags compared case by case. Operands
// include the odd encodings (denormals, pseudo-denormals, unnormals,
// pseudo-infinities and pseudo-NaNs) besides the usual hard cases.
//
// Where the x86 helpers expect something other than the raw instruction
// result, the test checks our rule and says so: an invalid conversion to an
// integer saturates (NaN and positive overflow give the largest integer)
// where FIST stores the "integer indefinite".
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fpu/softfloat.h"
#include "fpu/test-operands.h"

using namespace fputest;

namespace {

constexpr int kCasesPerSetting = 1 << 17; // 12 settings: 1.5 million cases per operation

// A common form for every kind of result: low and high part of an extended value, or an integer,
// float or relation in lo with hi zero. Comparing bits rather than values lets NaNs match
// themselves and keeps +0 apart from -0.
struct Res {
    uint64_t lo;
    uint64_t hi;
    bool operator==(const Res &o) const { return lo == o.lo && hi == o.hi; }
};

// Takes just the two fields, so padding bytes in floatx80 cannot affect a comparison.
Res res(floatx80 v)
{
    return {v.low, v.high};
}

// Both indices use our numbering: rm as in FloatStatus::rounding_mode, prec 0, 1, 2 for 64, 53 and
// 24 bits. The low bits 0x7F mask all exceptions, so they are recorded in the status word instead
// of trapping.
uint16_t control_word(int rm, int prec)
{
    static const int pc[3] = {3, 2, 0}; // 64, 53, 24 bits
    static const int rc[4] = {0, 1, 2, 3}; // nearest, down, up, zero
    // Precision control sits in bits 8-9, rounding control in bits 10-11. rm = 1 with prec = 1
    // gives 0x7F | 0x200 | 0x400 = 0x67F, and 0, 0 gives the default 0x37F.
    return (uint16_t)(0x7F | (pc[prec] << 8) | (rc[rm] << 10));
}

// Bit 0x02, the denormal-operand flag, is passed over because it is not one of the five IEEE
// flags.
unsigned x87_flags(uint16_t sw)
{
    unsigned f = 0;
    if (sw & 0x01) {
        f |= float_exc_invalid;
    }
    if (sw & 0x04) {
        f |= float_exc_divbyzero;
    }
    if (sw & 0x08) {
        f |= float_exc_overflow;
    }
    if (sw & 0x10) {
        f |= float_exc_underflow;
    }
    if (sw & 0x20) {
        f |= float_exc_inexact;
    }
    return f;
}

// Each host operation loads this again before it finishes, so compiled code that uses the x87 unit
// does not inherit a test's precision or rounding mode.
const uint16_t kDefaultCw = 0x037F;

// Runs BODY with operand a in st(0) and b in st(1); the body leaves exactly
// one value on the stack for TAIL to store and pop.
#define X87_BINARY(NAME, BODY)                                                                                  \
    Res NAME(floatx80 a, floatx80 b, uint16_t cw, uint16_t *sw)                                                \
    {                                                                                                          \
        floatx80 r = {0, 0};                                                                                   \
        asm volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[b]\n\tfldt %[a]\n\t" BODY                               \
                     "\n\tfstpt %[r]\n\tfnstsw %[sw]\n\tfldcw %[dcw]"                                          \
                     : [r] "=m"(r), [sw] "=m"(*sw)                                                             \
                     : [a] "m"(a), [b] "m"(b), [cw] "m"(cw), [dcw] "m"(kDefaultCw)                             \
                     : "memory", "st", "st(1)");                                                               \
        return res(r);                                                                                         \
    }
// a is in st(0), so the subtraction gives a - b and the division a / b. FSTP to st(1) then
// overwrites b with the result and pops, which leaves the one value that the closing store
// expects.
X87_BINARY(x87_add, "fadd %%st(1), %%st\n\tfstp %%st(1)")
X87_BINARY(x87_sub, "fsub %%st(1), %%st\n\tfstp %%st(1)")
X87_BINARY(x87_mul, "fmul %%st(1), %%st\n\tfstp %%st(1)")
X87_BINARY(x87_div, "fdiv %%st(1), %%st\n\tfstp %%st(1)")

#define X87_UNARY(NAME, INSN)                                                                                   \
    Res NAME(floatx80 a, floatx80, uint16_t cw, uint16_t *sw)                                                  \
    {                                                                                                          \
        floatx80 r = {0, 0};                                                                                   \
        asm volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[a]\n\t" INSN "\n\tfstpt %[r]\n\tfnstsw %[sw]\n\tfldcw %[dcw]" \
                     : [r] "=m"(r), [sw] "=m"(*sw)                                                             \
                     : [a] "m"(a), [cw] "m"(cw), [dcw] "m"(kDefaultCw)                                         \
                     : "memory", "st");                                                                        \
        return res(r);                                                                                         \
    }
X87_UNARY(x87_sqrt, "fsqrt")
X87_UNARY(x87_rndint, "frndint")

// FPREM / FPREM1 repeated until the reduction is complete (C2 clear); the
// quotient's low three bits come back in C0, C3, C1.
template <bool Ieee> Res x87_rem(floatx80 a, floatx80 b, uint16_t cw, uint16_t *sw)
{
    floatx80 r = {0, 0};
    uint16_t all = 0, last;
    asm volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[b]\n\tfldt %[a]\n\t" : : [a] "m"(a), [b] "m"(b), [cw] "m"(cw)
                 : "memory", "st", "st(1)");
    do {
        // FPREM truncates the quotient and FPREM1 rounds it to the nearest integer: for 5 and 3
        // the first gives 2 with quotient 1, the second -1 with quotient 2.
        if (Ieee) {
            asm volatile("fprem1\n\tfnstsw %0" : "=m"(last) : : "memory");
        } else {
            asm volatile("fprem\n\tfnstsw %0" : "=m"(last) : : "memory");
        }
        // While C2 (0x400) is set, st(0) is a partial remainder and the quotient bits are not
        // final. The exception bits are therefore gathered over all steps, but C0, C1 and C3 are
        // taken from the last status word alone.
        all |= last;
    } while (last & 0x400);
    asm volatile("fstpt %[r]\n\tfstp %%st(0)\n\tfldcw %[dcw]" : [r] "=m"(r) : [dcw] "m"(kDefaultCw)
                 : "memory", "st", "st(1)");
    *sw = (uint16_t)((all & 0x3F) | (last & 0x4300));
    return res(r);
}

// A store of st(0) = a to memory as T; the result widens through W.
#define X87_STORE(NAME, STORE, T, W)                                                                            \
    Res NAME(floatx80 a, floatx80, uint16_t cw, uint16_t *sw)                                                  \
    {                                                                                                          \
        T r = 0;                                                                                               \
        asm volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[a]\n\t" STORE " %[r]\n\tfnstsw %[sw]\n\tfldcw %[dcw]"    \
                     : [r] "=m"(r), [sw] "=m"(*sw)                                                             \
                     : [a] "m"(a), [cw] "m"(cw), [dcw] "m"(kDefaultCw)                                         \
                     : "memory", "st");                                                                        \
        return {(uint64_t)(W)r, 0};                                                                            \
    }
// FISTP rounds by the control word, while FISTTP truncates whatever it says. Integers widen
// through int64_t to keep their sign; float bits are unsigned and zero-extend.
X87_STORE(x87_to_i32, "fistpl", int32_t, int64_t)
X87_STORE(x87_to_i64, "fistpll", int64_t, int64_t)
X87_STORE(x87_to_i32_rz, "fisttpl", int32_t, int64_t)
X87_STORE(x87_to_i64_rz, "fisttpll", int64_t, int64_t)
X87_STORE(x87_to_f32, "fstps", uint32_t, uint64_t)
X87_STORE(x87_to_f64, "fstpl", uint64_t, uint64_t)
#undef X87_STORE

// FCOMI / FUCOMI compare st(0) = a with st(1) = b.
template <bool Quiet> Res x87_compare(floatx80 a, floatx80 b, uint16_t cw, uint16_t *sw)
{
    uint8_t p, z, c;
    if (Quiet) {
        // FUCOMIP pops a and the following FSTP drops b, so the stack ends empty. FSTP does not
        // touch EFLAGS, so the comparison's result is still there for SETcc.
        asm volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[b]\n\tfldt %[a]\n\tfucomip %%st(1), %%st\n\tfstp %%st(0)\n\t"
                     "setp %[p]\n\tsetz %[z]\n\tsetc %[c]\n\tfnstsw %[sw]\n\tfldcw %[dcw]"
                     : [p] "=r"(p), [z] "=r"(z), [c] "=r"(c), [sw] "=m"(*sw)
                     : [a] "m"(a), [b] "m"(b), [cw] "m"(cw), [dcw] "m"(kDefaultCw)
                     : "memory", "cc", "st", "st(1)");
    } else {
        asm volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[b]\n\tfldt %[a]\n\tfcomip %%st(1), %%st\n\tfstp %%st(0)\n\t"
                     "setp %[p]\n\tsetz %[z]\n\tsetc %[c]\n\tfnstsw %[sw]\n\tfldcw %[dcw]"
                     : [p] "=r"(p), [z] "=r"(z), [c] "=r"(c), [sw] "=m"(*sw)
                     : [a] "m"(a), [b] "m"(b), [cw] "m"(cw), [dcw] "m"(kDefaultCw)
                     : "memory", "cc", "st", "st(1)");
    }
    // An unordered comparison sets all three flags, so parity comes first; the order of these
    // tests matters.
    int rel = p ? float_relation_unordered : z ? float_relation_equal : c ? float_relation_less : float_relation_greater;
    return {(uint64_t)(int64_t)rel, 0};
}

// ---- Operands ---------------------------------------------------------------------

floatx80 gen_x80(Rng &r, int near = -1)
{
    uint16_t sign = (uint16_t)(r.below(2) << 15);
    int exp;
    uint64_t sig;
    unsigned pick = (unsigned)r.below(40);
    // Supplies the 63 bits below the integer bit. This format stores the integer bit explicitly,
    // so each case has to set it for a normal number or leave it clear for an odd encoding.
    auto frac63 = [&]() { return shaped_fraction(r, 63); };
    if (near >= 0 && pick < 16) {
        // Exponents up to 70 away span the whole 64-bit significand and a little beyond, where the
        // smaller operand survives only as a rounding hint. A third of these are redrawn within 2,
        // where subtraction cancels.
        exp = near + (int)r.below(141) - 70;
        if (r.below(3) == 0) {
            exp = near + (int)r.below(5) - 2;
        }
        // Clamped to the normal range, so this branch cannot produce a denormal, infinity or NaN
        // encoding by accident.
        exp = exp < 1 ? 1 : exp > 0x7FFE ? 0x7FFE : exp;
        sig = (1ull << 63) | frac63();
    } else {
        // Without a neighbour each case is picked 2 times in 40 and the default 20 times. With
        // one, 16 of the 40 picks went to the branch above, and each special case is left with 1.
        switch (pick % 20) {
        case 0:
            exp = 0;
            sig = 0;
            break;
        case 1: // denormal
            exp = 0;
            // The low bit is forced on so that the fraction cannot be zero, which would make this
            // a plain zero.
            sig = frac63() | 1;
            break;
        case 2: // pseudo-denormal
            exp = 0;
            // An exponent field of 0 with the integer bit set; the hardware reads it with the same
            // scale as exponent 1.
            sig = (1ull << 63) | frac63();
            break;
        case 3: // unnormal (rare)
            // Three draws in four give an ordinary normal number; the fourth leaves the integer
            // bit clear, which the x87 treats as an invalid operand.
            if (r.below(4)) {
                exp = 1 + (int)r.below(0x7FFE);
                sig = (1ull << 63) | frac63();
            } else {
                exp = 1 + (int)r.below(0x7FFE);
                sig = frac63();
            }
            break;
        case 4: // infinity, sometimes pseudo
            exp = 0x7FFF;
            sig = r.below(6) ? (1ull << 63) : 0;
            break;
        case 5: // NaN, quiet or signalling, sometimes pseudo
            exp = 0x7FFF;
            // Bits 62 and 63 are cleared and set afresh: bit 62 makes the NaN quiet half the time,
            // and bit 63 is left out once in eight for a pseudo-NaN.
            sig = (r.next() & ~(3ull << 62)) | (r.below(2) << 62) | (r.below(8) ? (1ull << 63) : 0);
            // The shift drops the integer bit. A fraction of zero would encode an infinity, so one
            // low bit is set.
            if ((sig << 1) == 0) {
                sig |= 1;
            }
            break;
        case 6: // near the bottom of the normal range
            // Exponents this small make products, quotients and differences fall into the denormal
            // range.
            exp = 1 + (int)r.below(70);
            sig = (1ull << 63) | frac63();
            break;
        case 7: // near overflow
            exp = 0x7FFE - (int)r.below(3);
            sig = (1ull << 63) | frac63();
            break;
        case 8: // around one
            exp = 0x3FFE + (int)r.below(3);
            sig = (1ull << 63) | frac63();
            break;
        case 9: // integers of moderate size
            // Magnitudes from 1 to just below 2^70 straddle the 32-bit and 64-bit integer limits
            // and include values with a fraction to round.
            exp = 0x3FFF + (int)r.below(70);
            sig = (1ull << 63) | frac63();
            break;
        default:
            exp = 1 + (int)r.below(0x7FFE);
            sig = (1ull << 63) | frac63();
            break;
        }
    }
    floatx80 v;
    v.low = sig;
    v.high = (uint16_t)(sign | exp);
    return v;
}

floatx80 x80_make(int exp, uint64_t sig)
{
    floatx80 v;
    v.high = (uint16_t)exp;
    v.low = sig;
    return v;
}

// The control word goes in and the status word comes out with every call, so a host operation
// depends on no mode or flag left by an earlier one.
typedef Res (*HostOp)(floatx80, floatx80, uint16_t, uint16_t *);
typedef std::function<Res(floatx80, floatx80, FloatStatus *)> OurOp;
typedef std::function<Res(floatx80, floatx80, Res, unsigned)> Expect;

// cases is the number per rounding mode, shared among the precisions. With the default, 3
// precisions get 131072 each, while a call with precs = 1 puts all 393216 on the 64-bit setting.
void run_x87(const char *name, HostOp host, OurOp ours, Expect expect, uint64_t seed, int precs = 3,
             int cases = kCasesPerSetting * 3)
{
    Rng rng(seed);
    int failures = 0;
    for (int prec = 0; prec < precs; prec++) {
        for (int rm = 0; rm < 4; rm++) {
            uint16_t cw = control_word(rm, prec);
            for (int i = 0; i < cases / precs && failures < 10; i++) {
                floatx80 a = gen_x80(rng);
                // Half the time b is drawn near a's exponent, with the sign bit masked off first.
                floatx80 b = gen_x80(rng, rng.below(2) ? (a.high & 0x7FFF) : -1);
                uint16_t sw = 0;
                // No batching is needed here, as the host function restores the default control
                // word before it returns.
                Res want = host(a, b, cw, &sw);
                unsigned hflags = x87_flags(sw);
                if (expect) {
                    want = expect(a, b, want, hflags);
                }
                FloatStatus s = float_status_x86_x87();
                s.rounding_mode = rm;
                // The same index selects our precision and the host's, so x80_precision must
                // number 64, 53 and 24 bits as control_word does.
                s.x80_precision = prec;
                Res got = ours(a, b, &s);
                unsigned flags = ieee_flags(s.exception_flags);
                if (!(got == want) || flags != hflags) {
                    failures++;
                    ADD_FAILURE() << name << " " << kModeNames[rm] << " precision " << (prec == 0 ? 64 : prec == 1 ? 53 : 24)
                                  << " a=" << std::hex << a.high << ":" << hex(a.low) << " b=" << b.high << ":"
                                  << hex(b.low) << ": got " << got.hi << ":" << hex(got.lo) << " flags " << flags
                                  << ", want " << want.hi << ":" << hex(want.lo) << " flags " << hflags;
                }
            }
        }
    }
}

Expect saturating(int bits)
{
    return [bits](floatx80 a, floatx80, Res host, unsigned hf) -> Res {
        if (!(hf & float_exc_invalid)) {
            return host;
        }
        bool neg = a.high >> 15;
        // The shift ignores the integer bit, so pseudo-NaNs count as NaN along with the regular
        // ones.
        bool nan = (a.high & 0x7FFF) == 0x7FFF && (a.low << 1) != 0;
        // Unnormals and other invalid encodings convert as the default NaN.
        bool valid_number = ((a.high & 0x7FFF) == 0 || (a.low >> 63)) && !nan;
        uint64_t max = bits == 32 ? 0x7FFFFFFFull : 0x7FFFFFFFFFFFFFFFull;
        uint64_t min = bits == 32 ? 0xFFFFFFFF80000000ull : 0x8000000000000000ull;
        // Only a well-formed negative number gives the minimum: -2^40 as a 32-bit integer gives
        // 0xFFFFFFFF80000000, but a negative unnormal or pseudo-infinity gives the maximum.
        return {(valid_number && neg) ? min : max, 0};
    };
}

#define OURX2(FN) [](floatx80 a, floatx80 b, FloatStatus *s) { return res(FN(a, b, s)); }
#define OURX1(FN) [](floatx80 a, floatx80, FloatStatus *s) { return res(FN(a, s)); }

} // namespace

// No rule is passed for the arithmetic tests: with two NaN operands the host's x87 unit applies
// the selection rule itself.
TEST(HostX87, Add) { run_x87("floatx80_add", x87_add, OURX2(floatx80_add), {}, 101); }
TEST(HostX87, Sub) { run_x87("floatx80_sub", x87_sub, OURX2(floatx80_sub), {}, 102); }
TEST(HostX87, Mul) { run_x87("floatx80_mul", x87_mul, OURX2(floatx80_mul), {}, 103); }
TEST(HostX87, Div) { run_x87("floatx80_div", x87_div, OURX2(floatx80_div), {}, 104); }
TEST(HostX87, Sqrt) { run_x87("floatx80_sqrt", x87_sqrt, OURX1(floatx80_sqrt), {}, 105); }
// FRNDINT always rounds to an integer and ignores the precision control, so one precision setting
// is enough.
TEST(HostX87, RoundToInt) { run_x87("floatx80_round_to_int", x87_rndint, OURX1(floatx80_round_to_int), {}, 106, 1); }

// FPREM and FPREM1 give the exact remainder and the low three quotient bits
// (C0, C3, C1); they ignore the precision control. Operands up to 2^32767
// apart make each case costly, so this runs fewer cases.
Res with_quotient(Res r, uint64_t q)
{
    // Applied to both sides, so whatever stands in the quotient bits of a NaN result cannot cause
    // a mismatch.
    if ((r.hi & 0x7FFF) == 0x7FFF) {
        q = 0; // NaN results leave the condition codes undefined
    }
    // The quotient goes above the 16 bits of sign and exponent, so one Res comparison covers both:
    // a quotient of 5 adds 0x50000.
    return {r.lo, r.hi | ((q & 7) << 16)};
}
// FPREM (Ieee false) or FPREM1, with the low quotient bits from C0, C3, C1.
template <bool Ieee> Res host_prem(floatx80 a, floatx80 b, uint16_t cw, uint16_t *sw)
{
    Res r = x87_rem<Ieee>(a, b, cw, sw);
    // C0 (bit 8) is quotient bit 2, C3 (bit 14) bit 1 and C1 (bit 9) bit 0. A status word with
    // 0x300 set therefore means 4 + 1 = 5.
    return with_quotient(r, ((*sw >> 8) & 1) << 2 | ((*sw >> 14) & 1) << 1 | ((*sw >> 9) & 1));
}
template <bool Mod> Res our_modrem(floatx80 a, floatx80 b, FloatStatus *s)
{
    uint64_t q = 0;
    Res r = res(floatx80_modrem(a, b, Mod, &q, s));
    return with_quotient(r, q);
}

TEST(HostX87, Remainder)
{
    // The two template flags have opposite senses: Ieee = false on the host is FPREM and pairs
    // with Mod = true on our side.
    run_x87("floatx80_mod", host_prem<false>, our_modrem<true>, {}, 107, 1, kCasesPerSetting / 2);
    run_x87("floatx80_rem", host_prem<true>, our_modrem<false>, {}, 108, 1, kCasesPerSetting / 2);
}

TEST(HostX87, ToInt)
{
    // Results are sign-extended through int64_t to match x87_to_i32, so a negative 32-bit value
    // compares equal in the 64-bit lo field.
    run_x87("floatx80_to_int32", x87_to_i32,
            [](floatx80 a, floatx80, FloatStatus *s) { return Res{(uint64_t)(int64_t)floatx80_to_int32(a, s), 0}; },
            saturating(32), 109, 1);
    run_x87("floatx80_to_int64", x87_to_i64,
            [](floatx80 a, floatx80, FloatStatus *s) { return Res{(uint64_t)floatx80_to_int64(a, s), 0}; },
            saturating(64), 110, 1);
    run_x87("floatx80_to_int32_round_to_zero", x87_to_i32_rz,
            [](floatx80 a, floatx80, FloatStatus *s) {
                return Res{(uint64_t)(int64_t)floatx80_to_int32_round_to_zero(a, s), 0};
            },
            saturating(32), 111, 1);
    run_x87("floatx80_to_int64_round_to_zero", x87_to_i64_rz,
            [](floatx80 a, floatx80, FloatStatus *s) {
                return Res{(uint64_t)floatx80_to_int64_round_to_zero(a, s), 0};
            },
            saturating(64), 112, 1);
}

TEST(HostX87, ToFloat32AndFloat64)
{
    // The store rounds to the width of its destination by the rounding mode, whatever the
    // precision control says, so one precision setting is used.
    run_x87("floatx80_to_float32", x87_to_f32,
            [](floatx80 a, floatx80, FloatStatus *s) { return Res{floatx80_to_float32(a, s), 0}; }, {}, 113, 1);
    run_x87("floatx80_to_float64", x87_to_f64,
            [](floatx80 a, floatx80, FloatStatus *s) { return Res{floatx80_to_float64(a, s), 0}; }, {}, 114, 1);
}

TEST(HostX87, Compare)
{
    run_x87("floatx80_compare", x87_compare<false>,
            [](floatx80 a, floatx80 b, FloatStatus *s) {
                return Res{(uint64_t)(int64_t)floatx80_compare(a, b, s), 0};
            },
            {}, 115, 1);
    run_x87("floatx80_compare_quiet", x87_compare<true>,
            [](floatx80 a, floatx80 b, FloatStatus *s) {
                return Res{(uint64_t)(int64_t)floatx80_compare_quiet(a, b, s), 0};
            },
            {}, 116, 1);
}

// Extended-precision square roots next to exact and halfway results: the
// operand is y*y rounded by the host (or a neighbour), so the root lies
// within a unit of y and the final correction decides.
TEST(HostX87, SqrtNearExact)
{
    Rng rng(117);
    int failures = 0;
    for (int prec = 0; prec < 3; prec++) {
        for (int rm = 0; rm < 4; rm++) {
            uint16_t cw = control_word(rm, prec);
            for (int i = 0; i < 40000 && failures < 10; i++) {
                uint64_t sig = (1ull << 63) | rng.next();
                if (rng.below(3) == 0) {
                    // Clearing 34 bits leaves 30 significant ones, whose square needs at most 60
                    // of the 64 available.
                    sig &= ~0ull << 34; // a short significand: y * y is exact
                }
                // The exponent stays within 3000 of the bias, so the square stays within about
                // 6000 of it, far from overflow and underflow.
                floatx80 y = x80_make(0x3FFF - 3000 + (int)rng.below(6000), sig);
                uint16_t sw;
                // The operand is always built with 64-bit precision and round to nearest; the
                // setting under test applies only to the square root below.
                Res sq = x87_mul(y, y, control_word(0, 0), &sw);
                floatx80 x = x80_make((int)(sq.hi & 0x7FFF), sq.lo + (uint64_t)((int)rng.below(5) - 2));
                // Stepping by up to 2 can carry out of the significand or borrow from its integer
                // bit: 0x8000000000000000 - 1 clears bit 63. That would be an unnormal, not a
                // neighbour of the square, so it is skipped.
                if (!(x.low >> 63)) {
                    continue;
                }
                Res want = x87_sqrt(x, x, cw, &sw);
                // sw was also used for the multiplication, but x87_sqrt clears the exceptions
                // before it loads its operand, so these flags belong to the square root alone.
                unsigned hflags = x87_flags(sw);
                FloatStatus s = float_status_x86_x87();
                s.rounding_mode = rm;
                s.x80_precision = prec;
                Res got = res(floatx80_sqrt(x, &s));
                if (!(got == want) || ieee_flags(s.exception_flags) != hflags) {
                    failures++;
                    ADD_FAILURE() << "floatx80_sqrt " << kModeNames[rm] << " precision " << prec << " a=" << std::hex
                                  << x.high << ":" << hex(x.low) << ": got " << got.hi << ":" << hex(got.lo)
                                  << ", want " << want.hi << ":" << hex(want.lo);
                }
            }
        }
    }
}
