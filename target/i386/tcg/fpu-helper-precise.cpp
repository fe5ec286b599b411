// x87 F2XM1, FYL2X, FYL2XP1 and FPATAN: 2^x - 1, base-2 logarithms and
// the arctangent
// computed with 128-bit intermediate significands and polynomials (in
// t = x / (2 + x) for the logarithms, in a reduced argument for the
// arctangent), close to correctly rounded in every rounding mode.
#include "fpu/softfloat.h"
#include "target/i386/tcg/fpu-helper.h"

namespace {

typedef unsigned __int128 u128;

// Holds an unpacked number: with bit 63 of sig0 set it stands for sig0:sig1 / 2^127 * 2^(exp -
// 0x3fff). Exponents are plain signed integers here, so values below the register's range stay
// normalized instead of turning subnormal. The bare u128 and int32_t pairs passed around below
// follow the same convention.
struct Wide {
    bool sign;
    int32_t exp;
    uint64_t sig0, sig1;
};

// Takes the sign and exponent word first, while the floatx80 initializer wants the significand
// first; swapping the two in a table entry would still compile.
inline floatx80 X(uint16_t high, uint64_t low)
{
    return floatx80{low, high};
}

inline u128 w(uint64_t hi, uint64_t lo)
{
    return ((u128)hi << 64) | lo;
}

// The mask wraps the stack index: with fp_top at 7, ST1 is physical register 0.
inline X87Register &st(X86CpuArchState *env, int i)
{
    return env->fpregs[(env->fp_top + i) & 7];
}
inline floatx80 get(X86CpuArchState *env, int i)
{
    return floatx80{st(env, i).low, st(env, i).high};
}
// The index counts from the current fp_top, so a result meant for ST1 has to be stored before
// helper_fpop moves the top.
inline void put(X86CpuArchState *env, int i, floatx80 v)
{
    st(env, i).low = v.low;
    st(env, i).high = v.high;
}

inline bool sgn(floatx80 a)
{
    return a.high >> 15;
}
inline int ex(floatx80 a)
{
    return a.high & 0x7fff;
}
// Both signed zeros match. A subnormal also has exponent 0 but a nonzero significand, so it does
// not.
inline bool is_zero(floatx80 a)
{
    return ex(a) == 0 && a.low == 0;
}
inline bool is_inf(floatx80 a)
{
    return ex(a) == 0x7fff && a.low == 0x8000000000000000ull;
}
// Needs the integer bit set and some fraction bit besides; shifting left by one drops the integer
// bit. Encodings with maximum exponent and a clear integer bit fall to bad_encoding instead.
inline bool is_nan(floatx80 a)
{
    return ex(a) == 0x7fff && (a.low >> 63) && (a.low << 1);
}
// A nonzero exponent demands an explicit integer bit. Exponent 0 is let through whatever bit 63
// holds, so subnormals and pseudo-denormals count as numbers and unpack normalizes them.
inline bool bad_encoding(floatx80 a)
{
    return ex(a) != 0 && !(a.low >> 63);
}

// Top 128 bits of a 128 x 64 product.
u128 mul128x64_top(uint64_t a0, uint64_t a1, uint64_t b)
{
    u128 hi = (u128)a0 * b;
    u128 lo = (u128)a1 * b;
    // Cannot overflow: a0 * b is at most 2^128 - 2^65 + 1 and the added carry word is below 2^64.
    // For two normalized significands the product lies in [1, 4), so the caller's exponent is ea +
    // eb - 0x3ffe, with bit 127 clear when the product is below 2.
    u128 mid = hi + (lo >> 64);  // bits 64.. of the 192-bit product
    return mid;
}

// Top 128 bits of a 128 x 128 product.
u128 mul128x128_top(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1)
{
    u128 hh = (u128)a0 * b0, hl = (u128)a0 * b1, lh = (u128)a1 * b0, ll = (u128)a1 * b1;
    // Sums the three parts that land in bits 64 to 127 of the 256-bit product. Each is below 2^64,
    // so the sum fits easily and mid >> 64 is the carry into the upper half.
    u128 mid = (ll >> 64) + (uint64_t)hl + (uint64_t)lh;
    return hh + (hl >> 64) + (lh >> 64) + (mid >> 64);
}

// Shifts right and ORs the lost bits into the lowest bit, so a nonzero value does not vanish
// entirely and later rounding still sees it as inexact. The count must not be negative; callers
// align toward the larger exponent to ensure that.
u128 shift_jam(u128 v, int count)
{
    uint64_t z0, z1;
    shift128RightJamming((uint64_t)(v >> 64), (uint64_t)v, count, &z0, &z1);
    return w(z0, z1);
}

// Quotient of a 64-bit significand M (exponent difference already in EXP)
// by the 128-bit D, 128 bits as the logarithm and arctangent need it.
u128 div_wide128(u128 n, u128 d, int32_t *exp)
{
    uint64_t d0 = (uint64_t)(d >> 64), d1 = (uint64_t)d;
    uint64_t m = (uint64_t)(n >> 64);
    // remainder r0:r1:r2 = n:0
    uint64_t r0 = m, r1 = (uint64_t)n, r2 = 0;
    // The first quotient word must fit in 64 bits, which needs r0 < d0. Halving the remainder
    // ensures it, given that d has bit 127 set, and the exponent goes up by one to compensate. For
    // n = d = 2^127 the quotient word becomes 2^63; with 0x3ffe passed in, the exponent turns to
    // 0x3fff, which is 1.0.
    if (d0 <= m) {
        r2 = r1 << 63;
        r1 = (r1 >> 1) | (m << 63);
        r0 = m >> 1;
        *exp += 1;
    }
    // Looks only at the top word of d, so the estimate can be too large but not too small; the
    // loop below corrects it.
    uint64_t q0 = estimateDiv128To64(r0, r1, d0);
    // r -= q0 * d (192 bits)
    u128 p_hi = (u128)q0 * d0, p_lo = (u128)q0 * d1;
    // product t0:t1:t2
    uint64_t t2 = (uint64_t)p_lo;
    // Adds the two partial products where they overlap in the middle word; mid >> 64 carries into
    // t0.
    u128 mid = (p_lo >> 64) + (uint64_t)p_hi;
    uint64_t t1 = (uint64_t)mid;
    uint64_t t0 = (uint64_t)(p_hi >> 64) + (uint64_t)(mid >> 64);
    // subtract
    u128 low = w(r1, r2) - w(t1, t2);
    uint64_t borrow = w(r1, r2) < w(t1, t2);
    int64_t top = (int64_t)(r0 - t0 - borrow);
    // A negative top word means that q0 * d exceeded the remainder. Every pass lowers q0 by one
    // and adds d back, until the carry out of the low 128 bits brings top back to zero.
    while (top < 0) {
        q0--;
        u128 nl = low + d;
        uint64_t carry = nl < low;
        low = nl;
        top += (int64_t)carry;
    }
    // The low word stays as estimated from d0 alone, so the last few bits of the quotient are
    // approximate. Callers round to 64 bits at the end, far above that error.
    uint64_t q1 = estimateDiv128To64((uint64_t)(low >> 64), (uint64_t)low, d0);
    return w(q0, q1);
}

// Widens a 64-bit numerator with a zero low word. The exponent passed in should be em - ed +
// 0x3ffe, because a quotient of significands with m < d lies below 1.
u128 div_wide(uint64_t m, u128 d, int32_t *exp)
{
    return div_wide128(w(m, 0), d, exp);
}

// Zero keeps exponent 0 and a zero significand, so callers must deal with it before dividing or
// normalizing. Infinities and NaNs are not recognized here either and have to be filtered out
// earlier.
Wide unpack(floatx80 a)
{
    Wide r;
    r.sign = sgn(a);
    r.exp = ex(a);
    r.sig0 = a.low;
    r.sig1 = 0;
    // Subnormals share the scale of exponent 1. A significand of 1 is shifted by 63 and gets
    // exponent -62; a pseudo-denormal with bit 63 already set is shifted by 0 and gets exponent 1.
    if (r.exp == 0 && r.sig0) {
        int s = __builtin_clzll(r.sig0);
        r.sig0 <<= s;
        r.exp = 1 - s;
    }
    return r;
}

// Coefficients for log2(1 + x) = t * (c0 + c1 t^2 + c2 t^4 + ...), which starts from ln(1 + x) = 2
// atanh(t). The leading one is 2 / ln 2, about 2.885, and the next is about a third of it.
const floatx80 kLogC[10] = {
    X(0x4000, 0xB8AA3B295C17F0BCull), X(0x3FFE, 0xF6384EE1D01FEBB8ull), X(0x3FFE, 0x93BB62877CDFA2E3ull),
    X(0x3FFD, 0xD30BB153D808F269ull), X(0x3FFD, 0xA42589EAF451499Eull), X(0x3FFD, 0x864D42C0F8F17517ull),
    X(0x3FFC, 0xE3476578ADF26272ull), X(0x3FFC, 0xC506C5F874E6D80Full), X(0x3FFC, 0xAC5CF50CC57D6372ull),
    X(0x3FFC, 0xB1ED0066D971A103ull),
};
// What is left of 2 / ln 2 after rounding to 64 bits. It is negative, since the rounded constant
// lies slightly above the true value.
const floatx80 kLogC0Low = X(0xBFBF, 0x834972FE2D7BAB1Bull);

}  // namespace

// log2(1 + x) for 1 + x in [sqrt(2)/2, sqrt(2)], run at nearest-even and 64
// bits by the caller: exponent and 128-bit significand, x's sign.
void helper_fyl2x_common(X86CpuArchState *env, floatx80 arg, int32_t *exp, uint64_t *sig0, uint64_t *sig1)
{
    FloatStatus *s = &env->x87_fp_status;
    Wide x = unpack(arg);
    int32_t dexp;
    u128 dsig;
    // Builds 2 + x with bit 127 set in either case. For negative x the result lies in [1, 2) at
    // exponent 0x3fff, where 2.0 would be 2^128 and wraps to 0, hence the subtraction from zero.
    // With x = -0.25 the shift is 2, and 0 - 0x2000... gives 0xE000..., which is 1.75.
    if (x.sign) {
        dexp = 0x3fff;
        dsig = (u128)0 - shift_jam(w(x.sig0, 0), 0x3fff - x.exp);
    } else {
        dexp = 0x4000;
        // At exponent 0x4000 bit 127 stands for 2.0. As x is below 2 it is shifted by at least one
        // place, which leaves that bit free, so the OR acts as an addition.
        dsig = shift_jam(w(x.sig0, 0), 0x4000 - x.exp) | ((u128)1 << 127);
    }
    // Only the magnitude of t is computed. Since 2 + x is positive, t and the logarithm both have
    // the sign of x, which callers apply themselves.
    int32_t texp = x.exp - dexp + 0x3ffe;
    u128 t = div_wide(x.sig0, dsig, &texp);
    u128 t2w = mul128x128_top((uint64_t)(t >> 64), (uint64_t)t, (uint64_t)(t >> 64), (uint64_t)t);
    floatx80 t2 = normalizeRoundAndPackFloatx80(floatx80_prec_64, false, 2 * texp - 0x3ffe, (uint64_t)(t2w >> 64),
                                                (uint64_t)t2w, s);
    // Horner evaluation in t^2 of all terms but the leading one. They are small next to 2 / ln 2
    // (t^2 stays below 0.03), so 64-bit arithmetic is enough here, while the sum with the leading
    // constant and the product with t are done in 128 bits.
    floatx80 accum = floatx80_mul(kLogC[9], t2, s);
    for (int i = 8; i >= 1; i--) {
        accum = floatx80_add(kLogC[i], accum, s);
        accum = floatx80_mul(accum, t2, s);
    }
    accum = floatx80_add(kLogC0Low, accum, s);
    u128 a = w(0xB8AA3B295C17F0BCull, 0);
    // A zero has no meaningful exponent to align by. Otherwise the sign must be checked: for tiny
    // t the negative low part of the constant outweighs the other terms.
    if (!is_zero(accum)) {
        u128 part = shift_jam(w(accum.low, 0), 0x4000 - ex(accum));
        a = sgn(accum) ? a - part : a + part;
    }
    u128 r = mul128x128_top((uint64_t)(a >> 64), (uint64_t)a, (uint64_t)(t >> 64), (uint64_t)t);
    *exp = 0x4000 + texp - 0x3ffe;
    *sig0 = (uint64_t)(r >> 64);
    *sig1 = (uint64_t)r;
}

namespace {

// The first special cases of FYL2X, FYL2XP1 and FPATAN: true when ST1
// holds the result.
bool nan_cases(X86CpuArchState *env, floatx80 x, floatx80 y)
{
    FloatStatus *s = &env->x87_fp_status;
    // The order of these tests is the operand priority: a signaling NaN in either operand comes
    // before an invalid encoding, which comes before a quiet NaN, and x wins over y within each
    // kind. A signaling y therefore beats a quiet x.
    if (floatx80_is_signaling_nan(x, s) && is_nan(x)) {
        s->exception_flags |= float_exc_invalid;
        put(env, 1, floatx80_silence_nan(x, s));
    } else if (floatx80_is_signaling_nan(y, s) && is_nan(y)) {
        s->exception_flags |= float_exc_invalid;
        put(env, 1, floatx80_silence_nan(y, s));
    } else if (bad_encoding(x) || bad_encoding(y)) {
        s->exception_flags |= float_exc_invalid;
        put(env, 1, floatx80_default_nan(s));
    } else if (is_nan(x)) {
        put(env, 1, x);
    } else if (is_nan(y)) {
        // ST1 stays
    } else {
        return false;
    }
    return true;
}

// Used for operands outside the function's domain. The default NaN goes to ST1, so that it is on
// top once the caller has popped.
void set_invalid(X86CpuArchState *env)
{
    env->x87_fp_status.exception_flags |= float_exc_invalid;
    put(env, 1, floatx80_default_nan(&env->x87_fp_status));
}

floatx80 neg(floatx80 a)
{
    a.high ^= 0x8000;
    return a;
}

// L times ST1's significand, rounded with the guest's rounding mode at 64
// bits with the sticky bit set; SAVED_RM is restored first when RESTORE.
floatx80 finish(X86CpuArchState *env, bool sign, int32_t exp, u128 l, floatx80 y, unsigned saved_rm)
{
    FloatStatus *s = &env->x87_fp_status;
    Wide yw = unpack(y);
    // Multiplies by y before any rounding, so the logarithm and the product together are rounded
    // once.
    u128 p = mul128x64_top((uint64_t)(l >> 64), (uint64_t)l, yw.sig0);
    exp += yw.exp - 0x3ffe;
    // The polynomial ran at nearest-even; the guest's mode must be back before the one rounding
    // that the guest sees.
    s->rounding_mode = saved_rm;
    // The forced low bit marks the result as inexact even if the computed bits end in zeros, and
    // lets directed modes round the right way. Exact results therefore have to be handled before
    // getting here.
    return normalizeRoundAndPackFloatx80(floatx80_prec_64, sign ^ yw.sign, exp, (uint64_t)(p >> 64),
                                         (uint64_t)p | 1, s);
}

}  // namespace

// Computes ST1 * log2(ST0) into ST1 and pops. Special operands are sorted out first, and the order
// of the tests matters, because later branches rely on earlier ones having removed NaNs, negative
// x and infinities. The general path writes x as 2^k * (1 + m), takes log2(1 + m) from
// helper_fyl2x_common, adds k and multiplies by y in finish.
void helper_fyl2x(X86CpuArchState *env)
{
    uint16_t old = save_exception_flags(env);
    FloatStatus *s = &env->x87_fp_status;
    floatx80 x = get(env, 0), y = get(env, 1);
    const floatx80 one = X(0x3fff, 0x8000000000000000ull);
    if (nan_cases(env, x, y)) {
    } else if (sgn(x) && !is_zero(x)) {
        // Negative numbers, minus infinity included, have no real logarithm. Minus zero is let
        // through and treated as zero further down.
        set_invalid(env);
    } else if (is_inf(y)) {
        // The logarithm's sign decides: below 1 it is negative and flips the infinity, at 1 it is
        // zero and zero times infinity is invalid, and above 1 ST1 already holds the answer.
        FloatRelation r = floatx80_compare(x, one, s);
        if (r == float_relation_less) {
            put(env, 1, neg(y));
        } else if (r == float_relation_equal) {
            set_invalid(env);
        }
    } else if (is_inf(x)) {
        // x can only be plus infinity here and y is finite, so the result is an infinity with y's
        // sign, unless y is zero.
        if (is_zero(y)) {
            set_invalid(env);
        } else if (sgn(y)) {
            put(env, 1, neg(x));
        } else {
            put(env, 1, x);
        }
    } else if (is_zero(x)) {
        if (is_zero(y)) {
            set_invalid(env);
        } else {
            // log2(0) is minus infinity, so a finite nonzero y gives an infinity of the opposite
            // sign and raises divide-by-zero.
            s->exception_flags |= float_exc_divbyzero;
            put(env, 1, floatx80{0x8000000000000000ull, (uint16_t)(sgn(y) ? 0x7fff : 0xffff)});
        }
    } else if (is_zero(y)) {
        // A zero times a negative logarithm changes sign. For x of 1 or more ST1 keeps its zero.
        if (floatx80_compare(x, one, s) == float_relation_less) {
            put(env, 1, neg(y));
        }
    } else if (x.high == 0x3fff && x.low == 0x8000000000000000ull) {
        // log2(1) is exactly zero, so the result is a zero with y's sign. This must not reach
        // finish, which would mark it inexact.
        put(env, 1, floatx80{0, (uint16_t)(y.high & 0x8000)});
    } else {
        unsigned rm = s->rounding_mode, prec = s->x80_precision;
        // The intermediate steps need full 64-bit precision and nearest-even rounding whatever the
        // guest has set; both settings are put back at the end of this branch.
        s->rounding_mode = float_rm_nearest_even;
        s->x80_precision = floatx80_prec_64;
        Wide xw = unpack(x);
        // Picks k so that x / 2^k lies between about sqrt(2)/2 and sqrt(2), the range
        // helper_fyl2x_common needs. For x = 3 the significand 0xC000... is above the threshold,
        // so k = 1 + 1 = 2 and m = 0.75 - 1 = -0.25.
        int32_t k = xw.exp - 0x3fff + (xw.sig0 > 0xB504F333F9DE6484ull ? 1 : 0);
        // Exact, because the scaled x is within a factor of two of 1.
        floatx80 m = floatx80_sub(floatx80_scalbn(x, -k, s), one, s);
        // x is a power of two, so the logarithm is the integer k and a single multiplication under
        // the guest's rounding mode gives the result. It is inexact only if that product is; x = 8
        // gives 3 * y.
        if (is_zero(m)) {
            s->rounding_mode = rm;
            put(env, 1, floatx80_mul(int32_to_floatx80(k, s), y, s));
        } else {
            int32_t lexp;
            uint64_t l0, l1;
            helper_fyl2x_common(env, m, &lexp, &l0, &l1);
            bool lsign = sgn(m);
            u128 l = w(l0, l1);
            if (k != 0) {
                uint32_t ak = (uint32_t)(k < 0 ? -k : k);
                int z = __builtin_clz(ak) + 32;
                // Normalizes |k| as a 64-bit significand. For k = 2, z is 62, the significand is
                // 2^63 and the exponent is 0x4000.
                int32_t kexp = 0x403e - z;
                u128 ks = w((uint64_t)ak << z, 0);
                l = shift_jam(l, kexp - lexp);
                lexp = kexp;
                // The fraction's logarithm is at most about one half in magnitude, so adding it
                // does not carry past the next power of two and subtracting it stays positive; the
                // sum takes k's sign. For x = 3 this is 2 - 0.415 = 1.585.
                l = (lsign == (k < 0)) ? ks + l : ks - l;
                lsign = k < 0;
            }
            put(env, 1, finish(env, lsign, lexp, l, y, rm));
        }
        s->rounding_mode = rm;
        s->x80_precision = prec;
    }
    helper_fpop(env);
    merge_exception_flags(env, old);
}

// Computes ST1 * log2(ST0 + 1) into ST1 and pops. It takes x directly instead of forming 1 + x,
// which would lose the low bits of a small x.
void helper_fyl2xp1(X86CpuArchState *env)
{
    uint16_t old = save_exception_flags(env);
    FloatStatus *s = &env->x87_fp_status;
    floatx80 x = get(env, 0), y = get(env, 1);
    int e = ex(x);
    if (nan_cases(env, x, y)) {
    } else if (e > 0x3ffd ||
               (e == 0x3ffd && x.low > (sgn(x) ? 0x95F619980C4336F7ull : 0xD413CCCFE7799211ull))) {
        // The accepted range runs from sqrt(2)/2 - 1 (about -0.2929) to sqrt(2) - 1 (about
        // 0.4142), which is what helper_fyl2x_common can handle without scaling. Infinite x has
        // the largest exponent and ends here too.
        set_invalid(env);
    } else if (is_zero(x)) {
        // Zero times anything finite is a zero of the combined sign;
        // zero times infinity is invalid.
        put(env, 1, floatx80_mul(x, y, s));
    } else if (is_zero(y) || is_inf(y)) {
        // log2(1 + x) is finite, nonzero and has the sign of x, so x * y gives the same zero or
        // infinity. unpack could not represent an infinite y.
        put(env, 1, floatx80_mul(x, y, s));
    } else if (e < 0x3fb0) {
        unsigned prec = s->x80_precision;
        s->x80_precision = floatx80_prec_64;
        Wide xw = unpack(x);
        // Below 2^-79, log2(1 + x) equals x / ln 2 to well past 64 bits, so one multiplication by
        // a 128-bit 1 / ln 2 replaces the polynomial. That constant has exponent 0x3fff, hence the
        // xw.exp + 1.
        u128 p = mul128x64_top(0xB8AA3B295C17F0BBull, 0xBE87FED0691D3E89ull, xw.sig0);
        put(env, 1, finish(env, xw.sign, xw.exp + 1, p, y, s->rounding_mode));
        s->x80_precision = prec;
    } else {
        unsigned rm = s->rounding_mode, prec = s->x80_precision;
        s->rounding_mode = float_rm_nearest_even;
        s->x80_precision = floatx80_prec_64;
        int32_t lexp;
        uint64_t l0, l1;
        helper_fyl2x_common(env, x, &lexp, &l0, &l1);
        put(env, 1, finish(env, sgn(x), lexp, w(l0, l1), y, rm));
        s->rounding_mode = rm;
        s->x80_precision = prec;
    }
    helper_fpop(env);
    merge_exception_flags(env, old);
}

namespace {

// Coefficients for arctan(z) = z * (1 - z^2/3 + z^4/5 - ...), with the later ones adjusted
// slightly. Seven terms are enough because the table reduction keeps |z| to about 1/16.
const floatx80 kAtanC[7] = {
    X(0x3FFF, 0x8000000000000000ull), X(0xBFFD, 0xAAAAAAAAAAAAAA43ull), X(0x3FFC, 0xCCCCCCCCCCBFE4F8ull),
    X(0xBFFC, 0x92492491FBAB2E66ull), X(0x3FFB, 0xE38E372881EA1E0Bull), X(0xBFFB, 0xBA2C0104BBDD0615ull),
    X(0x3FFB, 0x9BAF7EBF898B42EFull),
};

// arctan(n/8) as a rounded high part and the rounded remainder.
const floatx80 kAtanTable[9][2] = {
    {X(0, 0), X(0, 0)},
    {X(0x3FFB, 0xFEADD4D5617B6E33ull), X(0xBFB9, 0xDDA19D8305DDC420ull)},
    {X(0x3FFC, 0xFADBAFC96406EB15ull), X(0x3FBB, 0xDB8F3DEBEF442FCCull)},
    {X(0x3FFD, 0xB7B0CA0F26F78474ull), X(0xBFBC, 0xEAB9BDBA460376FAull)},
    {X(0x3FFD, 0xED63382B0DDA7B45ull), X(0x3FBC, 0xDFC88BD978751A06ull)},
    {X(0x3FFE, 0x8F005D5EF7F59F9Bull), X(0x3FBD, 0xB906BC2CCB886E90ull)},
    {X(0x3FFE, 0xA4BC7D1934F70924ull), X(0x3FBB, 0xCD43F9522BED64F8ull)},
    {X(0x3FFE, 0xB8053E2BC2319E74ull), X(0xBFBC, 0xD3496AB7BD6EEF0Cull)},
    {X(0x3FFE, 0xC90FDAA22168C235ull), X(0xBFBC, 0xECE675D1FC8F8CBCull)},
};

// One significand serves three angles: with exponent 0x4000 it is pi, with 0x3fff pi/2 and with
// 0x3ffe pi/4.
const uint64_t kPi0 = 0xC90FDAA22168C234ull, kPi1 = 0xC4C6628B80DC1CD1ull;
const uint64_t k3Pi4_0 = 0x96CBE3F9990E91A7ull, k3Pi4_1 = 0x9394C9E8A0A5159Dull;

// a + b or a - b of two 128-bit significands with their exponents: the
// larger exponent plus one, both shifted right with jamming.
u128 combine(u128 a, int32_t ea, u128 b, int32_t eb, bool subtract, int32_t *e)
{
    // The extra place keeps the sum of two full significands from carrying out of 128 bits. When
    // subtracting, a must not be smaller than b, or the difference wraps; leading zeros are
    // removed by the final normalization.
    int32_t top = (ea > eb ? ea : eb) + 1;
    u128 as = shift_jam(a, top - ea), bs = shift_jam(b, top - eb);
    *e = top;
    return subtract ? as - bs : as + bs;
}

}  // namespace

// Computes the angle of the point (ST0, ST1) into ST1 and pops. The work is done on magnitudes:
// the smaller operand is divided by the larger, the arctangent of that quotient is found by table
// and polynomial, and the quadrant is put back with pi or pi/2. The sign of y is applied only in
// the last rounding.
void helper_fpatan(X86CpuArchState *env)
{
    uint16_t old = save_exception_flags(env);
    FloatStatus *s = &env->x87_fp_status;
    floatx80 x = get(env, 0), y = get(env, 1);
    bool ysign = sgn(y), xneg = sgn(x);
    int xe = ex(x), ye = ex(y);
    if (nan_cases(env, x, y)) {
    } else if (is_zero(y) && !xneg) {
        // ST1 stays
    } else if (!xneg && ((is_inf(x) && !is_inf(y)) || xe - ye >= 80)) {
        // For positive x much larger than y, arctan(y/x) equals y/x to beyond 64 bits, so the
        // division under the guest's rounding mode gives the result. An infinite x yields a signed
        // zero.
        unsigned prec = s->x80_precision;
        s->x80_precision = floatx80_prec_64;
        uint16_t before = s->exception_flags;
        // Cleared so that the test after the division reports this division alone; the earlier
        // flags are merged back right after it.
        s->exception_flags &= ~float_exc_inexact;
        floatx80 q = floatx80_div(y, x, s);
        bool inexact = s->exception_flags & float_exc_inexact;
        s->exception_flags |= before;
        if (!is_zero(q) && !inexact) {
            // Just below the exact quotient in magnitude: inexact, and
            // directed rounding moves toward zero.
            q = normalizeRoundAndPackFloatx80(floatx80_prec_64, sgn(q), ex(q), q.low - 1, ~0ull, s);
        }
        s->x80_precision = prec;
        put(env, 1, q);
    } else {
        int32_t rexp;
        u128 r;
        bool main = false;
        if (is_zero(y)) {
            // Positive x was dealt with above, so a zero y here means negative x and an angle of
            // pi.
            rexp = 0x4000, r = w(kPi0, kPi1);
        } else if (is_inf(y)) {
            if (is_inf(x)) {
                if (xneg) {
                    rexp = 0x4000, r = w(k3Pi4_0, k3Pi4_1);
                } else {
                    rexp = 0x3ffe, r = w(kPi0, kPi1);
                }
            } else {
                rexp = 0x3fff, r = w(kPi0, kPi1);
            }
        } else if (is_zero(x) || ye - xe >= 80) {
            rexp = 0x3fff, r = w(kPi0, kPi1);
        } else if (is_inf(x) || xe - ye >= 80) {
            // Only negative x is left in this case, so the angle is pi to working precision.
            rexp = 0x4000, r = w(kPi0, kPi1);
        } else {
            main = true;
        }
        unsigned rm = s->rounding_mode, prec = s->x80_precision;
        if (main) {
            s->rounding_mode = float_rm_nearest_even;
            s->x80_precision = floatx80_prec_64;
            Wide xw = unpack(x), yw = unpack(y);
            // Equal magnitudes count as x larger, so the quotient stays at or below 1. For y = 1
            // and x = -1 that selects adjustment 1, pi - pi/4 = 3pi/4.
            bool x_larger = xw.exp > yw.exp || (xw.exp == yw.exp && xw.sig0 >= yw.sig0);
            Wide num = x_larger ? yw : xw, den = x_larger ? xw : yw;
            // Adjustment: 0 none, 1 pi - atan(q), 2 pi/2 - atan(q), 3 pi/2 + atan(q).
            int adj = x_larger ? (xneg ? 1 : 0) : (xneg ? 3 : 2);
            int32_t qexp = num.exp - den.exp + 0x3ffe;
            u128 q = div_wide(num.sig0, w(den.sig0, 0), &qexp);
            // Adding 3 to the exponent multiplies q by 8; rounding to nearest then picks the
            // closest multiple of 1/8, with n from 0 to 8 as the table index. The nearest-even
            // mode set above is needed, since truncation would let the remainder reach 1/8.
            floatx80 q8 = normalizeRoundAndPackFloatx80(floatx80_prec_64, false, qexp + 3, (uint64_t)(q >> 64),
                                                        (uint64_t)q, s);
            int32_t n = floatx80_to_int32(q8, s);
            // t = n / 8 and w = q - t, exactly.
            int32_t texp = 0;
            uint64_t tsig = 0;
            if (n) {
                int z = __builtin_clz((uint32_t)n) + 32;
                tsig = (uint64_t)n << z;
                // The constant is 3 below the one for a plain integer, which divides by 8. For y =
                // 3 and x = 4, n is 6, z is 61 and the exponent is 0x3ffe, giving 0.75; w is then
                // 0 and table row 6 is the whole arctangent.
                texp = 0x403b - z;
            }
            int32_t wexp;
            u128 wv;
            bool wneg = false;
            if (n == 0) {
                wv = q, wexp = qexp;
            } else {
                int32_t top = qexp > texp ? qexp : texp;
                u128 qa = shift_jam(q, top - qexp), ta = shift_jam(w(tsig, 0), top - texp);
                // Unsigned values cannot go below zero, so the smaller is taken from the larger
                // and wneg remembers whether q was below n/8.
                wneg = ta > qa;
                wv = wneg ? ta - qa : qa - ta;
                wexp = top;
            }
            int32_t zexp = 0;
            u128 zv = 0;
            // With w equal to 0, zv and av stay 0 and the table value is used alone. The test also
            // keeps a zero away from __builtin_clzll, which is undefined for it.
            if (wv != 0) {
                int lz = (uint64_t)(wv >> 64) ? __builtin_clzll((uint64_t)(wv >> 64))
                                              : 64 + __builtin_clzll((uint64_t)wv);
                wv <<= lz;
                wexp -= lz;
                if (n == 0) {
                    zv = wv, zexp = wexp;
                } else {
                    // z = w / (1 + t q)
                    u128 tq = mul128x64_top((uint64_t)(q >> 64), (uint64_t)q, tsig);
                    int32_t tqexp = texp + qexp - 0x3ffe;
                    // Follows from arctan(q) - arctan(t) = arctan((q - t) / (1 + t q)). The OR
                    // works as an addition because t q is below 1: q = 1 has n = 8 and w = 0 and
                    // does not get here.
                    u128 d = shift_jam(tq, 0x3fff - tqexp) | ((u128)1 << 127);
                    zexp = wexp - 1;
                    zv = div_wide128(wv, d, &zexp);
                }
            }
            // atan(z)
            int32_t aexp = 0;
            u128 av = 0;
            if (zv != 0) {
                u128 z2w = mul128x128_top((uint64_t)(zv >> 64), (uint64_t)zv, (uint64_t)(zv >> 64), (uint64_t)zv);
                floatx80 z2 = normalizeRoundAndPackFloatx80(floatx80_prec_64, false, 2 * zexp - 0x3ffe,
                                                            (uint64_t)(z2w >> 64), (uint64_t)z2w, s);
                floatx80 accum = floatx80_mul(kAtanC[6], z2, s);
                for (int i = 5; i >= 1; i--) {
                    accum = floatx80_add(kAtanC[i], accum, s);
                    accum = floatx80_mul(accum, z2, s);
                }
                u128 a = w(0x8000000000000000ull, 0);
                if (!is_zero(accum)) {
                    // The z^2 term dominates and is negative, so the series lowers the leading 1
                    // and its magnitude is subtracted.
                    a -= shift_jam(w(accum.low, 0), 0x3fff - ex(accum));
                }
                av = mul128x128_top((uint64_t)(a >> 64), (uint64_t)a, (uint64_t)(zv >> 64), (uint64_t)zv);
                aexp = 0x3fff + zexp - 0x3ffe;
            }
            // atan(q) = atan(n/8) + atan(z)
            if (n != 0) {
                floatx80 hi = kAtanTable[n][0], lo = kAtanTable[n][1];
                u128 row = w(hi.low, 0);
                u128 lop = shift_jam(w(lo.low, 0), ex(hi) - ex(lo));
                row = sgn(lo) ? row - lop : row + lop;
                if (av != 0) {
                    // The smallest nonzero row, arctan(1/8), is about 0.124 and |z| about 1/16 at
                    // most, so the subtraction for a negative w does not wrap.
                    av = combine(row, ex(hi), av, aexp, wneg, &aexp);
                } else {
                    av = row, aexp = ex(hi);
                }
            }
            if (adj == 0) {
                r = av, rexp = aexp;
            } else {
                u128 c = w(kPi0, kPi1);
                // Adjustment 1 starts from pi, adjustments 2 and 3 from pi/2; only 3 adds. The
                // quotient's arctangent is at most pi/4, so the differences stay positive.
                int32_t cexp = adj == 1 ? 0x4000 : 0x3fff;
                r = combine(c, cexp, av, aexp, adj != 3, &rexp);
            }
        }
        // Restored before the final rounding, which must follow the guest's mode. Directed modes
        // also depend on the sign, so ysign is passed in instead of being set afterwards.
        s->rounding_mode = rm;
        put(env, 1, normalizeRoundAndPackFloatx80(floatx80_prec_64, ysign, rexp, (uint64_t)(r >> 64),
                                                  (uint64_t)r | 1, s));
        s->x80_precision = prec;
    }
    helper_fpop(env);
    merge_exception_flags(env, old);
}

namespace {

// Rows n = 0..64: t within 2^-48 of (n - 32) / 32, chosen so that 2^t and
// 2^t - 1 are almost exactly representable; {t, 2^t, 2^t - 1}.
const floatx80 kF2xm1Table[65][3] = {
    {X(0xBFFF, 0x8000000000000000ull), X(0x3FFE, 0x8000000000000000ull), X(0xBFFE, 0x8000000000000000ull)},
    {X(0xBFFE, 0xF800000000002E7Eull), X(0x3FFE, 0x82CD8698AC2B9160ull), X(0xBFFD, 0xFA64F2CEA7A8DD40ull)},
    {X(0xBFFE, 0xEFFFFFFFFFFFE960ull), X(0x3FFE, 0x85AAC367CC488345ull), X(0xBFFD, 0xF4AA7930676EF976ull)},
    {X(0xBFFE, 0xE800000000006F10ull), X(0x3FFE, 0x88980E8092DA5C14ull), X(0xBFFD, 0xEECFE2FEDA4B47D8ull)},
    {X(0xBFFE, 0xE000000000008A45ull), X(0x3FFE, 0x8B95C1E3EA8BA2A5ull), X(0xBFFD, 0xE8D47C382AE8BAB6ull)},
    {X(0xBFFE, 0xD7FFFFFFFFFF8A9Eull), X(0x3FFE, 0x8EA4398B45CD8116ull), X(0xBFFD, 0xE2B78CE97464FDD4ull)},
    {X(0xBFFE, 0xD0000000000019A0ull), X(0x3FFE, 0x91C3D373AB11B919ull), X(0xBFFD, 0xDC785918A9DC8DCEull)},
    {X(0xBFFE, 0xC7FFFFFFFFFF14DFull), X(0x3FFE, 0x94F4EFA8FEF76836ull), X(0xBFFD, 0xD61620AE02112F94ull)},
    {X(0xBFFE, 0xC000000000006530ull), X(0x3FFE, 0x9837F0518DB87FBBull), X(0xBFFD, 0xCF901F5CE48F008Aull)},
    {X(0xBFFE, 0xB7FFFFFFFFFF1723ull), X(0x3FFE, 0x9B8D39B9D54EB74Cull), X(0xBFFD, 0xC8E58C8C55629168ull)},
    {X(0xBFFE, 0xB00000000000B5E1ull), X(0x3FFE, 0x9EF5326091A0C366ull), X(0xBFFD, 0xC2159B3EDCBE7934ull)},
    {X(0xBFFE, 0xA800000000006F8Aull), X(0x3FFE, 0xA27043030C49370Aull), X(0xBFFD, 0xBB1F79F9E76D91ECull)},
    {X(0xBFFE, 0x9FFFFFFFFFFF816Aull), X(0x3FFE, 0xA5FED6A9B15171CFull), X(0xBFFD, 0xB40252AC9D5D1C62ull)},
    {X(0xBFFE, 0x97FFFFFFFFFFB621ull), X(0x3FFE, 0xA9A15AB4EA7C30E6ull), X(0xBFFD, 0xACBD4A962B079E34ull)},
    {X(0xBFFE, 0x8FFFFFFFFFFF162Bull), X(0x3FFE, 0xAD583EEA42A1B886ull), X(0xBFFD, 0xA54F822B7ABC8EF4ull)},
    {X(0xBFFE, 0x87FFFFFFFFFF4D34ull), X(0x3FFE, 0xB123F581D2AC7B51ull), X(0xBFFD, 0x9DB814FC5AA7095Eull)},
    {X(0xBFFE, 0x800000000000227Dull), X(0x3FFE, 0xB504F333F9DE539Dull), X(0xBFFD, 0x95F619980C4358C6ull)},
    {X(0xBFFD, 0xEFFFFFFFFFFF3978ull), X(0x3FFE, 0xB8FBAF4762FBD0A1ull), X(0xBFFD, 0x8E08A1713A085EBEull)},
    {X(0xBFFD, 0xE00000000000DF81ull), X(0x3FFE, 0xBD08A39F580BFD8Cull), X(0xBFFD, 0x85EEB8C14FE804E8ull)},
    {X(0xBFFD, 0xD00000000000BCCFull), X(0x3FFE, 0xC12C4CCA667062F6ull), X(0xBFFC, 0xFB4ECCD6663E7428ull)},
    {X(0xBFFD, 0xC00000000000EFF0ull), X(0x3FFE, 0xC5672A1155069ABEull), X(0xBFFC, 0xEA6357BAABE59508ull)},
    {X(0xBFFD, 0xB000000000000FE6ull), X(0x3FFE, 0xC9B9BD866E2F234Bull), X(0xBFFC, 0xD91909E6474372D4ull)},
    {X(0xBFFD, 0x9FFFFFFFFFFF2172ull), X(0x3FFE, 0xCE248C151F84BF00ull), X(0xBFFC, 0xC76DCFAB81ED0400ull)},
    {X(0xBFFD, 0x8FFFFFFFFFFFAFFFull), X(0x3FFE, 0xD2A81D91F12AFB2Bull), X(0xBFFC, 0xB55F89B83B541354ull)},
    {X(0xBFFC, 0xFFFFFFFFFFFF9E22ull), X(0x3FFE, 0xD744FCCAD69D7937ull), X(0xBFFC, 0xA2EC0CD4A58A1B24ull)},
    {X(0xBFFC, 0xDFFFFFFFFFFF1568ull), X(0x3FFE, 0xDBFBB797DAF25A44ull), X(0xBFFC, 0x901121A0943696F0ull)},
    {X(0xBFFC, 0xBFFFFFFFFFFF68DAull), X(0x3FFE, 0xE0CCDEEC2A94F811ull), X(0xBFFB, 0xF999089EAB583F78ull)},
    {X(0xBFFC, 0x9FFFFFFFFFFF4690ull), X(0x3FFE, 0xE5B906E77C83657Eull), X(0xBFFB, 0xD237C8C41BE4D410ull)},
    {X(0xBFFB, 0xFFFFFFFFFFFF8AEEull), X(0x3FFE, 0xEAC0C6E7DD24427Cull), X(0xBFFB, 0xA9F9C8C116DDEC20ull)},
    {X(0xBFFB, 0xBFFFFFFFFFFF2D18ull), X(0x3FFE, 0xEFE4B99BDCDB06EBull), X(0xBFFB, 0x80DA33211927C8A8ull)},
    {X(0xBFFA, 0xFFFFFFFFFFFE7F1Eull), X(0x3FFE, 0xF5257D152486DC24ull), X(0xBFFA, 0xADA82EADB7923DC0ull)},
    {X(0xBFF9, 0xFFFFFFFFFFFF11FEull), X(0x3FFE, 0xFA83B2DB722A0846ull), X(0xBFF9, 0xAF89A491BABEF740ull)},
    {X(0x0000, 0x0000000000000000ull), X(0x3FFF, 0x8000000000000000ull), X(0x0000, 0x0000000000000000ull)},
    {X(0x3FF9, 0xFFFFFFFFFFFE86F8ull), X(0x3FFF, 0x82CD8698AC2B9DABull), X(0x3FF9, 0xB361A62B0AE76AC0ull)},
    {X(0x3FFB, 0x800000000000B500ull), X(0x3FFF, 0x85AAC367CC488345ull), X(0x3FFA, 0xB5586CF9891068A0ull)},
    {X(0x3FFB, 0xBFFFFFFFFFFF4B67ull), X(0x3FFF, 0x88980E8092DA7CCEull), X(0x3FFB, 0x8980E8092DA7CCE0ull)},
    {X(0x3FFB, 0xFFFFFFFFFFFE00D8ull), X(0x3FFF, 0x8B95C1E3EA8BBEC1ull), X(0x3FFB, 0xB95C1E3EA8BBEC10ull)},
    {X(0x3FFC, 0x9FFFFFFFFFFF811Full), X(0x3FFF, 0x8EA4398B45CD4780ull), X(0x3FFB, 0xEA4398B45CD47800ull)},
    {X(0x3FFC, 0xBFFFFFFFFFFF9980ull), X(0x3FFF, 0x91C3D373AB11B919ull), X(0x3FFC, 0x8E1E9B9D588DC8C8ull)},
    {X(0x3FFC, 0xDFFFFFFFFFFFF631ull), X(0x3FFF, 0x94F4EFA8FEF70864ull), X(0x3FFC, 0xA7A77D47F7B84320ull)},
    {X(0x3FFC, 0xFFFFFFFFFFFE6B40ull), X(0x3FFF, 0x9837F0518DB87FBBull), X(0x3FFC, 0xC1BF828C6DC3FDD8ull)},
    {X(0x3FFD, 0x8FFFFFFFFFFF80FBull), X(0x3FFF, 0x9B8D39B9D54E3A79ull), X(0x3FFC, 0xDC69CDCEAA71D3C8ull)},
    {X(0x3FFD, 0x9FFFFFFFFFFFBC23ull), X(0x3FFF, 0x9EF5326091A10313ull), X(0x3FFC, 0xF7A993048D081898ull)},
    {X(0x3FFD, 0xAFFFFFFFFFFF20ECull), X(0x3FFF, 0xA27043030C49370Aull), X(0x3FFD, 0x89C10C0C3124DC28ull)},
    {X(0x3FFD, 0xC00000000000FD2Cull), X(0x3FFF, 0xA5FED6A9B15171CFull), X(0x3FFD, 0x97FB5AA6C545C73Cull)},
    {X(0x3FFD, 0xD0000000000093BEull), X(0x3FFF, 0xA9A15AB4EA7C30E6ull), X(0x3FFD, 0xA6856AD3A9F0C398ull)},
    {X(0x3FFD, 0xE00000000000C2AEull), X(0x3FFF, 0xAD583EEA42A17876ull), X(0x3FFD, 0xB560FBA90A85E1D8ull)},
    {X(0x3FFD, 0xEFFFFFFFFFFF1E3Full), X(0x3FFF, 0xB123F581D2ABEF6Cull), X(0x3FFD, 0xC48FD6074AAFBDB0ull)},
    {X(0x3FFD, 0xFFFFFFFFFFFF1C23ull), X(0x3FFF, 0xB504F333F9DE2CADull), X(0x3FFD, 0xD413CCCFE778B2B4ull)},
    {X(0x3FFE, 0x8800000000006344ull), X(0x3FFF, 0xB8FBAF4762FBD0A1ull), X(0x3FFD, 0xE3EEBD1D8BEF4284ull)},
    {X(0x3FFE, 0x9000000000005D67ull), X(0x3FFF, 0xBD08A39F580C668Dull), X(0x3FFD, 0xF4228E7D60319A34ull)},
    {X(0x3FFE, 0x9800000000009127ull), X(0x3FFF, 0xC12C4CCA6670E042ull), X(0x3FFE, 0x82589994CCE1C084ull)},
    {X(0x3FFE, 0x9FFFFFFFFFFF06F9ull), X(0x3FFF, 0xC5672A11550655C3ull), X(0x3FFE, 0x8ACE5422AA0CAB86ull)},
    {X(0x3FFE, 0xA7FFFFFFFFFFF80Dull), X(0x3FFF, 0xC9B9BD866E2F234Bull), X(0x3FFE, 0x93737B0CDC5E4696ull)},
    {X(0x3FFE, 0xAFFFFFFFFFFF1470ull), X(0x3FFF, 0xCE248C151F83FD69ull), X(0x3FFE, 0x9C49182A3F07FAD2ull)},
    {X(0x3FFE, 0xB800000000000E0Aull), X(0x3FFF, 0xD2A81D91F12AEC5Cull), X(0x3FFE, 0xA5503B23E255D8B8ull)},
    {X(0x3FFE, 0xC00000000000B7FAull), X(0x3FFF, 0xD744FCCAD69DD630ull), X(0x3FFE, 0xAE89F995AD3BAC60ull)},
    {X(0x3FFE, 0xC800000000003AA6ull), X(0x3FFF, 0xDBFBB797DAF25A44ull), X(0x3FFE, 0xB7F76F2FB5E4B488ull)},
    {X(0x3FFE, 0xD00000000000A6AEull), X(0x3FFF, 0xE0CCDEEC2A954685ull), X(0x3FFE, 0xC199BDD8552A8D0Aull)},
    {X(0x3FFE, 0xD800000000004165ull), X(0x3FFF, 0xE5B906E77C837155ull), X(0x3FFE, 0xCB720DCEF906E2AAull)},
    {X(0x3FFE, 0xE00000000000582Cull), X(0x3FFF, 0xEAC0C6E7DD24713Aull), X(0x3FFE, 0xD5818DCFBA48E274ull)},
    {X(0x3FFE, 0xE800000000001A5Dull), X(0x3FFF, 0xEFE4B99BDCDB06EBull), X(0x3FFE, 0xDFC97337B9B60DD6ull)},
    {X(0x3FFE, 0xEFFFFFFFFFFFC1EFull), X(0x3FFF, 0xF5257D152486A2FAull), X(0x3FFE, 0xEA4AFA2A490D45F4ull)},
    {X(0x3FFE, 0xF800000000001069ull), X(0x3FFF, 0xFA83B2DB722A0E5Cull), X(0x3FFE, 0xF50765B6E4541CB8ull)},
    {X(0x3FFF, 0x8000000000000000ull), X(0x4000, 0x8000000000000000ull), X(0x3FFF, 0x8000000000000000ull)},
};

// Coefficients for 2^y - 1 = y * (c0 + c1 y + c2 y^2 + ...), starting with ln 2 (0.6931) and (ln
// 2)^2 / 2 (0.2402).
const floatx80 kExpC[8] = {
    X(0x3FFE, 0xB17217F7D1CF79ACull), X(0x3FFC, 0xF5FDEFFC162C7543ull), X(0x3FFA, 0xE35846B82505FCC7ull),
    X(0x3FF8, 0x9D955B7DD273B899ull), X(0x3FF5, 0xAEC3FF3C4EF4AC0Cull), X(0x3FF2, 0xA184897C3A7F0DE9ull),
    X(0x3FEE, 0xFFE634D0EC30D504ull), X(0x3FEB, 0xB160111D2DB515E4ull),
};
// The remainder of ln 2 beyond the 64 bits of the leading coefficient.
const floatx80 kExpC0Low = X(0xBFBC, 0xD87EDABF495B3762ull);

}  // namespace

// Replaces ST0 by 2^ST0 - 1 without a pop. Inputs beyond 1 in magnitude are invalid, tiny ones use
// a single multiplication, and the rest are split as x = t + y with t from the table, using 2^x -
// 1 = 2^t (2^y - 1) + (2^t - 1). Adding the stored 2^t - 1 avoids the cancellation that
// subtracting 1 at the end would cause.
void helper_f2xm1(X86CpuArchState *env)
{
    uint16_t old = save_exception_flags(env);
    FloatStatus *s = &env->x87_fp_status;
    floatx80 x = get(env, 0);
    int e = ex(x);
    if (bad_encoding(x)) {
        s->exception_flags |= float_exc_invalid;
        put(env, 0, floatx80_default_nan(s));
    } else if (is_nan(x)) {
        // A quiet NaN is left in ST0 as it is.
        if (floatx80_is_signaling_nan(x, s)) {
            s->exception_flags |= float_exc_invalid;
            put(env, 0, floatx80_silence_nan(x, s));
        }
    } else if (e > 0x3fff || (e == 0x3fff && x.low != 0x8000000000000000ull)) {
        s->exception_flags |= float_exc_invalid;
        put(env, 0, floatx80_default_nan(s));
    } else if (e == 0x3fff) {
        // The endpoints are exact: 2^1 - 1 = 1 leaves ST0 unchanged and 2^-1 - 1 = -0.5. Neither
        // sets the inexact flag.
        if (sgn(x)) {
            put(env, 0, X(0xbffe, 0x8000000000000000ull));
        }
    } else if (e < 0x3fb0) {
        // A zero of either sign is its own result and must skip the multiplication, whose sticky
        // bit would make it inexact.
        if (!is_zero(x)) {
            // 2^x - 1 is x ln 2 to far beyond the register's precision.
            unsigned prec = s->x80_precision;
            s->x80_precision = floatx80_prec_64;
            Wide xw = unpack(x);
            u128 p = mul128x64_top(0xB17217F7D1CF79ABull, 0xC9E3B39803F2F6AFull, xw.sig0);
            put(env, 0, normalizeRoundAndPackFloatx80(floatx80_prec_64, xw.sign, xw.exp, (uint64_t)(p >> 64),
                                                      (uint64_t)p | 1, s));
            s->x80_precision = prec;
        }
    } else {
        unsigned rm = s->rounding_mode, prec = s->x80_precision;
        s->rounding_mode = float_rm_nearest_even;
        s->x80_precision = floatx80_prec_64;
        // Multiplies x by 32 and rounds to the nearest integer. |x| is below 1 here, so n lies in
        // 0..64. For x = 0.3, 9.6 rounds to 10 and n is 42, whose t is about 0.3125, leaving y
        // near -0.0125.
        int n = 32 + floatx80_to_int32(floatx80_scalbn(x, 5, s), s);
        const floatx80 *row = kF2xm1Table[n];
        floatx80 y = floatx80_sub(x, row[0], s);
        if (is_zero(y)) {
            // x is exactly the tabulated t, so the stored 2^t - 1 is the result. It is only almost
            // exact, hence the inexact flag; the assignment also drops flags raised by the index
            // computation.
            s->exception_flags = float_exc_inexact;
            put(env, 0, row[2]);
        } else {
            floatx80 accum = floatx80_mul(kExpC[7], y, s);
            for (int i = 6; i >= 1; i--) {
                accum = floatx80_add(kExpC[i], accum, s);
                accum = floatx80_mul(accum, y, s);
            }
            accum = floatx80_add(kExpC0Low, accum, s);
            u128 a = w(0xB17217F7D1CF79ACull, 0);
            if (!is_zero(accum)) {
                u128 part = shift_jam(w(accum.low, 0), 0x3ffe - ex(accum));
                // The correction has the sign of its dominant term, which follows y, so both
                // directions occur.
                a = sgn(accum) ? a - part : a + part;
            }
            Wide yw = unpack(y);
            u128 r = mul128x64_top((uint64_t)(a >> 64), (uint64_t)a, yw.sig0);
            int32_t rexp = yw.exp;
            bool rsign = yw.sign;
            // Row 32 has t = 0, where 2^t is 1 and 2^t - 1 is 0, so 2^y - 1 is already the answer.
            if (n != 32) {
                // 2^t (2^y - 1) + (2^t - 1)
                r = mul128x64_top((uint64_t)(r >> 64), (uint64_t)r, row[1].low);
                rexp += ex(row[1]) - 0x3ffe;
                u128 c = w(row[2].low, 0);
                int32_t cexp = ex(row[2]);
                bool csign = sgn(row[2]);
                // Brings both terms to the larger exponent, with lost bits kept as a sticky bit.
                if (rexp < cexp) {
                    r = shift_jam(r, cexp - rexp);
                    rexp = cexp;
                } else {
                    c = shift_jam(c, rexp - cexp);
                }
                if (rsign == csign) {
                    // Two full significands could carry out of 128 bits, so both are halved first
                    // and the exponent goes up by one.
                    r = shift_jam(r, 1) + shift_jam(c, 1);
                    rexp += 1;
                } else if (c >= r) {
                    // With opposite signs the larger magnitude gives the sign. For x = 0.3 this is
                    // about 0.2419 - 0.0107 = 0.2311.
                    r = c - r;
                    rsign = csign;
                } else {
                    r = r - c;
                }
            }
            s->rounding_mode = rm;
            put(env, 0, normalizeRoundAndPackFloatx80(floatx80_prec_64, rsign, rexp, (uint64_t)(r >> 64),
                                                      (uint64_t)r | 1, s));
        }
        // Both branches meet here; the table-only one has not restored the guest's mode itself.
        s->rounding_mode = rm;
        s->x80_precision = prec;
    }
    merge_exception_flags(env, old);
}
