// x87 FYL2X, FYL2XP1 and FPATAN: base-2 logarithms and the arctangent
// computed with 128-bit intermediate significands and polynomials (in
// t = x / (2 + x) for the logarithms, in a reduced argument for the
// arctangent), close to correctly rounded in every rounding mode.
#include "fpu/softfloat.h"
#include "target/i386/tcg/fpu-helper.h"

namespace {

typedef unsigned __int128 u128;

// Value is sig0:sig1 read with bit 127 as the units bit, times 2^(exp - 0x3fff), the same bias as
// floatx80.
struct Wide {
    bool sign;
    // Signed, because unpack() gives normalized subnormals exponents below 1.
    int32_t exp;
    uint64_t sig0, sig1;
};

// Takes sign and exponent first, the reverse of floatx80's member order, so constants read from
// the high end down.
inline floatx80 X(uint16_t high, uint64_t low)
{
    return floatx80{low, high};
}

inline u128 w(uint64_t hi, uint64_t lo)
{
    return ((u128)hi << 64) | lo;
}

// Masking with 7 wraps the stack: with fp_top 7, ST1 is fpregs[0]. The reference lets put() write
// in place.
inline X87Register &st(X86CpuArchState *env, int i)
{
    return env->fpregs[(env->fp_top + i) & 7];
}
inline floatx80 get(X86CpuArchState *env, int i)
{
    return floatx80{st(env, i).low, st(env, i).high};
}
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
inline bool is_zero(floatx80 a)
{
    return ex(a) == 0 && a.low == 0;
}
inline bool is_inf(floatx80 a)
{
    return ex(a) == 0x7fff && a.low == 0x8000000000000000ull;
}
inline bool is_nan(floatx80 a)
{
    // The shift drops the explicit integer bit, so an infinity (fraction zero) is not taken for a
    // NaN.
    return ex(a) == 0x7fff && (a.low >> 63) && (a.low << 1);
}
// A nonzero exponent with the integer bit clear. An exponent of 0 with the integer bit set passes,
// and unpack() handles it as exponent 1.
inline bool bad_encoding(floatx80 a)
{
    return ex(a) != 0 && !(a.low >> 63);
}

// Top 128 bits of a 128 x 64 product.
u128 mul128x64_top(uint64_t a0, uint64_t a1, uint64_t b)
{
    u128 hi = (u128)a0 * b;
    u128 lo = (u128)a1 * b;
    u128 mid = hi + (lo >> 64);  // bits 64.. of the 192-bit product
    return mid;
}

// Top 128 bits of a 128 x 128 product.
u128 mul128x128_top(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1)
{
    u128 hh = (u128)a0 * b0, hl = (u128)a0 * b1, lh = (u128)a1 * b0, ll = (u128)a1 * b1;
    // Sums the middle column of the product. Three 64-bit terms can carry past 64 bits, so the
    // carry is taken from mid >> 64 below.
    u128 mid = (ll >> 64) + (uint64_t)hl + (uint64_t)lh;
    return hh + (hl >> 64) + (lh >> 64) + (mid >> 64);
}

// Bits shifted out are ORed into bit 0, so a later rounding still sees that something was lost.
// The count must not be negative.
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
    // The estimate needs r0 < d0, so the dividend is halved and the exponent raised by one. For
    // 1/1 the caller passes 0x3ffe; this gives 0x3fff with q0 = 0x8000000000000000, which is 1.0.
    if (d0 <= m) {
        r2 = r1 << 63;
        r1 = (r1 >> 1) | (m << 63);
        r0 = m >> 1;
        *exp += 1;
    }
    // Uses just the top word of the divisor, so q0 may be too large; the loop below steps it down,
    // adding d back until the remainder is no longer negative.
    uint64_t q0 = estimateDiv128To64(r0, r1, d0);
    // r -= q0 * d (192 bits)
    u128 p_hi = (u128)q0 * d0, p_lo = (u128)q0 * d1;
    // product t0:t1:t2
    uint64_t t2 = (uint64_t)p_lo;
    u128 mid = (p_lo >> 64) + (uint64_t)p_hi;
    uint64_t t1 = (uint64_t)mid;
    uint64_t t0 = (uint64_t)(p_hi >> 64) + (uint64_t)(mid >> 64);
    // subtract
    u128 low = w(r1, r2) - w(t1, t2);
    uint64_t borrow = w(r1, r2) < w(t1, t2);
    int64_t top = (int64_t)(r0 - t0 - borrow);
    while (top < 0) {
        q0--;
        u128 nl = low + d;
        uint64_t carry = nl < low;
        low = nl;
        top += (int64_t)carry;
    }
    // The low word is an estimate with no correction step, so the last bits of the quotient are
    // approximate.
    uint64_t q1 = estimateDiv128To64((uint64_t)(low >> 64), (uint64_t)low, d0);
    return w(q0, q1);
}

u128 div_wide(uint64_t m, u128 d, int32_t *exp)
{
    return div_wide128(w(m, 0), d, exp);
}

Wide unpack(floatx80 a)
{
    Wide r;
    r.sign = sgn(a);
    r.exp = ex(a);
    r.sig0 = a.low;
    r.sig1 = 0;
    // Normalizes subnormals so that later code can rely on bit 63 being set. A significand of 1
    // has s = 63 and gets exponent -62. Zero keeps exponent 0 and significand 0.
    if (r.exp == 0 && r.sig0) {
        int s = __builtin_clzll(r.sig0);
        r.sig0 <<= s;
        r.exp = 1 - s;
    }
    return r;
}

// Coefficients in rising powers of t^2, evaluated from the last one down.
const floatx80 kLogC[10] = {
    X(0x4000, 0xB8AA3B295C17F0BCull), X(0x3FFE, 0xF6384EE1D01FEBB8ull), X(0x3FFE, 0x93BB62877CDFA2E3ull),
    X(0x3FFD, 0xD30BB153D808F269ull), X(0x3FFD, 0xA42589EAF451499Eull), X(0x3FFD, 0x864D42C0F8F17517ull),
    X(0x3FFC, 0xE3476578ADF26272ull), X(0x3FFC, 0xC506C5F874E6D80Full), X(0x3FFC, 0xAC5CF50CC57D6372ull),
    X(0x3FFC, 0xB1ED0066D971A103ull),
};
// Correction to the leading coefficient, below the reach of its 64-bit significand: its exponent
// is 0x4000 - 0x3FBF = 65 places lower.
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
    // Forms 2 + x. For negative x the sum is below 2, so bit 127 weighs 1 and 2 is 2^128, which
    // wraps to 0; subtracting from 0 yields 2 - |x|.
    if (x.sign) {
        dexp = 0x3fff;
        dsig = (u128)0 - shift_jam(w(x.sig0, 0), 0x3fff - x.exp);
    } else {
        dexp = 0x4000;
        // Here 2 + x is at least 2, so bit 127 weighs 2. As x is below 2, its shifted bits leave
        // bit 127 clear and the OR acts as an addition.
        dsig = shift_jam(w(x.sig0, 0), 0x4000 - x.exp) | ((u128)1 << 127);
    }
    // 0x3ffe is the exponent of a quotient in [1/2, 1), which is what div_wide() produces before
    // any adjustment of its own.
    int32_t texp = x.exp - dexp + 0x3ffe;
    u128 t = div_wide(x.sig0, dsig, &texp);
    u128 t2w = mul128x128_top((uint64_t)(t >> 64), (uint64_t)t, (uint64_t)(t >> 64), (uint64_t)t);
    floatx80 t2 = normalizeRoundAndPackFloatx80(floatx80_prec_64, false, 2 * texp - 0x3ffe, (uint64_t)(t2w >> 64),
                                                (uint64_t)t2w, s);
    floatx80 accum = floatx80_mul(kLogC[9], t2, s);
    // Horner steps in t^2 down to index 1. 64-bit arithmetic is enough here, because the sum is
    // small beside the leading coefficient, which is added in 128 bits below.
    for (int i = 8; i >= 1; i--) {
        accum = floatx80_add(kLogC[i], accum, s);
        accum = floatx80_mul(accum, t2, s);
    }
    accum = floatx80_add(kLogC0Low, accum, s);
    u128 a = w(0xB8AA3B295C17F0BCull, 0);
    if (!is_zero(accum)) {
        // Aligns the sum with the leading coefficient, whose exponent is 0x4000. With t at most
        // about 0.172 the sum stays near 0.03, so the addition cannot carry out of 128 bits.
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
    // Order matters: a signaling NaN in either operand outranks an invalid encoding, which
    // outranks a quiet NaN, and x comes before y. The is_nan() test sends NaN-like values without
    // the integer bit to the encoding case.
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
    // The significand of y is at most 64 bits, so the product drops just its lowest 64 bits; the
    // sticky bit below stands in for them.
    u128 p = mul128x64_top((uint64_t)(l >> 64), (uint64_t)l, yw.sig0);
    exp += yw.exp - 0x3ffe;
    // Must precede the packing, which does the one rounding the guest sees; the callers have
    // worked in nearest-even until now.
    s->rounding_mode = saved_rm;
    return normalizeRoundAndPackFloatx80(floatx80_prec_64, sign ^ yw.sign, exp, (uint64_t)(p >> 64),
                                         (uint64_t)p | 1, s);
}

}  // namespace

// Computes y * log2(x) with x in ST0 and y in ST1. Special operands are settled first, in an order
// later branches depend on; the general path splits x into 2^k times a factor near 1. Each path
// leaves its result in ST1, which the final pop makes the new top.
void helper_fyl2x(X86CpuArchState *env)
{
    uint16_t old = save_exception_flags(env);
    FloatStatus *s = &env->x87_fp_status;
    floatx80 x = get(env, 0), y = get(env, 1);
    const floatx80 one = X(0x3fff, 0x8000000000000000ull);
    // ST1 has already been set by nan_cases(), so the body is empty.
    if (nan_cases(env, x, y)) {
    } else if (sgn(x) && !is_zero(x)) {
        set_invalid(env);
    } else if (is_inf(y)) {
        // The logarithm is negative below 1, which flips the infinity; at 1 it is zero, and zero
        // times infinity is invalid. Above 1, including infinite x, ST1 already holds the answer.
        FloatRelation r = floatx80_compare(x, one, s);
        if (r == float_relation_less) {
            put(env, 1, neg(y));
        } else if (r == float_relation_equal) {
            set_invalid(env);
        }
    } else if (is_inf(x)) {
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
            s->exception_flags |= float_exc_divbyzero;
            // log2(0) is minus infinity, so the result has the sign opposite to y: y = 3 gives
            // high word 0xffff.
            put(env, 1, floatx80{0x8000000000000000ull, (uint16_t)(sgn(y) ? 0x7fff : 0xffff)});
        }
    } else if (is_zero(y)) {
        // Log of x below 1 is negative, so the zero changes sign; otherwise ST1 stays as it is.
        if (floatx80_compare(x, one, s) == float_relation_less) {
            put(env, 1, neg(y));
        }
    } else if (x.high == 0x3fff && x.low == 0x8000000000000000ull) {
        put(env, 1, floatx80{0, (uint16_t)(y.high & 0x8000)});
    } else {
        unsigned rm = s->rounding_mode, prec = s->x80_precision;
        s->rounding_mode = float_rm_nearest_even;
        s->x80_precision = floatx80_prec_64;
        Wide xw = unpack(x);
        // The constant is sqrt(2) as a 64-bit significand; above it k goes up by one so that x /
        // 2^k lies around 1. For x = 3 the unbiased exponent is 1 and 1.5 exceeds sqrt(2), so k =
        // 2 and m = 0.75 - 1 = -0.25.
        int32_t k = xw.exp - 0x3fff + (xw.sig0 > 0xB504F333F9DE6484ull ? 1 : 0);
        // Exact: the scaled x lies between 1/2 and 2, where subtracting 1 loses no bits.
        floatx80 m = floatx80_sub(floatx80_scalbn(x, -k, s), one, s);
        // x is a power of two, so the logarithm is the integer k. A single multiplication under
        // the guest's rounding mode keeps exact results exact: x = 8 and y = 2 give 6 with no
        // inexact flag.
        if (is_zero(m)) {
            s->rounding_mode = rm;
            put(env, 1, floatx80_mul(int32_to_floatx80(k, s), y, s));
        } else {
            int32_t lexp;
            uint64_t l0, l1;
            helper_fyl2x_common(env, m, &lexp, &l0, &l1);
            bool lsign = sgn(m);
            u128 l = w(l0, l1);
            // Adds the integer part in 128 bits. The fraction is at most about 1/2 in magnitude
            // and |k| is at least 1, so the sum has the sign of k and the shift count is not
            // negative.
            if (k != 0) {
                uint32_t ak = (uint32_t)(k < 0 ? -k : k);
                int z = __builtin_clz(ak) + 32;
                // Exponent of k once its top bit is at bit 63: for |k| = 2, z is 62 and kexp is
                // 0x4000.
                int32_t kexp = 0x403e - z;
                u128 ks = w((uint64_t)ak << z, 0);
                l = shift_jam(l, kexp - lexp);
                lexp = kexp;
                // Equal signs add, opposite signs subtract. For x = 3 this is 2 - 0.415 = 1.585.
                l = (lsign == (k < 0)) ? ks + l : ks - l;
                lsign = k < 0;
            }
            put(env, 1, finish(env, lsign, lexp, l, y, rm));
        }
        s->rounding_mode = rm;
        s->x80_precision = prec;
    }
    // Must follow the write to ST1, since the pop renumbers the registers.
    helper_fpop(env);
    merge_exception_flags(env, old);
}

// Computes y * log2(1 + x). Taking x itself, without first forming 1 + x, keeps every bit of a
// small x. The accepted range already puts 1 + x between sqrt(2)/2 and sqrt(2), so no power of two
// is split off as in helper_fyl2x().
void helper_fyl2xp1(X86CpuArchState *env)
{
    uint16_t old = save_exception_flags(env);
    FloatStatus *s = &env->x87_fp_status;
    floatx80 x = get(env, 0), y = get(env, 1);
    int e = ex(x);
    if (nan_cases(env, x, y)) {
    } else if (e > 0x3ffd ||
               (e == 0x3ffd && x.low > (sgn(x) ? 0x95F619980C4336F7ull : 0xD413CCCFE7799211ull))) {
        set_invalid(env);
    } else if (is_zero(x)) {
        // Zero times anything finite is a zero of the combined sign;
        // zero times infinity is invalid.
        put(env, 1, floatx80_mul(x, y, s));
    } else if (is_zero(y) || is_inf(y)) {
        // log2(1 + x) has the sign of x and is finite and nonzero here, so x * y gives the right
        // signed zero or infinity.
        put(env, 1, floatx80_mul(x, y, s));
    } else if (e < 0x3fb0) {
        unsigned prec = s->x80_precision;
        s->x80_precision = floatx80_prec_64;
        Wide xw = unpack(x);
        u128 p = mul128x64_top(0xB8AA3B295C17F0BBull, 0xBE87FED0691D3E89ull, xw.sig0);
        // The constant 1.4427 has exponent 0x3fff, hence xw.exp + 0x3fff - 0x3ffe = xw.exp + 1.
        // The rounding mode was not changed on this path and is passed through.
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

// Coefficients of odd powers of z, index i for z^(2i + 1), with alternating signs.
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

// One significand serves three constants through its exponent: 0x4000 gives pi, 0x3fff pi/2 and
// 0x3ffe pi/4.
const uint64_t kPi0 = 0xC90FDAA22168C234ull, kPi1 = 0xC4C6628B80DC1CD1ull;
const uint64_t k3Pi4_0 = 0x96CBE3F9990E91A7ull, k3Pi4_1 = 0x9394C9E8A0A5159Dull;

// a + b or a - b of two 128-bit significands with their exponents: the
// larger exponent plus one, both shifted right with jamming.
u128 combine(u128 a, int32_t ea, u128 b, int32_t eb, bool subtract, int32_t *e)
{
    // The spare bit at the top keeps the sum from carrying out. For a subtraction a must be the
    // larger value, as the result has no sign.
    int32_t top = (ea > eb ? ea : eb) + 1;
    u128 as = shift_jam(a, top - ea), bs = shift_jam(b, top - eb);
    *e = top;
    return subtract ? as - bs : as + bs;
}

}  // namespace

// Computes the angle of the point (x, y), x in ST0 and y in ST1. It works on magnitudes, folds the
// ratio into [0, 1], subtracts the nearest eighth and evaluates a short polynomial; the steps are
// then undone in 128 bits and the sign of y is applied at the final rounding.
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
        unsigned prec = s->x80_precision;
        s->x80_precision = floatx80_prec_64;
        uint16_t before = s->exception_flags;
        // Cleared so the flag tells about this division alone; earlier flags are ORed back
        // afterwards.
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
        // Positive x was dealt with above, so x is negative here and the angle is pi.
        if (is_zero(y)) {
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
            rexp = 0x4000, r = w(kPi0, kPi1);
        } else {
            main = true;
        }
        unsigned rm = s->rounding_mode, prec = s->x80_precision;
        if (main) {
            s->rounding_mode = float_rm_nearest_even;
            s->x80_precision = floatx80_prec_64;
            Wide xw = unpack(x), yw = unpack(y);
            // Dividing the smaller magnitude by the larger keeps q at or below 1; a tie gives q =
            // 1. For x = -1, y = 2 the ratio is 1/2 and the case is 3: pi/2 + 0.464 = 2.034.
            bool x_larger = xw.exp > yw.exp || (xw.exp == yw.exp && xw.sig0 >= yw.sig0);
            Wide num = x_larger ? yw : xw, den = x_larger ? xw : yw;
            // Adjustment: 0 none, 1 pi - atan(q), 2 pi/2 - atan(q), 3 pi/2 + atan(q).
            int adj = x_larger ? (xneg ? 1 : 0) : (xneg ? 3 : 2);
            int32_t qexp = num.exp - den.exp + 0x3ffe;
            u128 q = div_wide(num.sig0, w(den.sig0, 0), &qexp);
            // Adding 3 to the exponent multiplies by 8, and conversion rounds to the nearest n
            // from 0 to 8. With q = 0.6, 4.8 becomes n = 5, so t = 0.625 and w = -0.025.
            floatx80 q8 = normalizeRoundAndPackFloatx80(floatx80_prec_64, false, qexp + 3, (uint64_t)(q >> 64),
                                                        (uint64_t)q, s);
            int32_t n = floatx80_to_int32(q8, s);
            // t = n / 8 and w = q - t, exactly.
            int32_t texp = 0;
            uint64_t tsig = 0;
            if (n) {
                int z = __builtin_clz((uint32_t)n) + 32;
                tsig = (uint64_t)n << z;
                // For n = 5, z is 61 and texp is 0x3ffe, which with tsig 0xA000000000000000 is
                // 0.625.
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
                // The subtraction is unsigned, so the sign is kept apart and used when atan(z) is
                // joined to the table value.
                wneg = ta > qa;
                wv = wneg ? ta - qa : qa - ta;
                wexp = top;
            }
            int32_t zexp = 0;
            u128 zv = 0;
            // When q is exactly n / 8 nothing remains: zv stays 0 and the table entry alone gives
            // the arctangent.
            if (wv != 0) {
                int lz = (uint64_t)(wv >> 64) ? __builtin_clzll((uint64_t)(wv >> 64))
                                              : 64 + __builtin_clzll((uint64_t)wv);
                // The division needs a dividend with its top bit set, and the subtraction may have
                // cancelled many leading bits.
                wv <<= lz;
                wexp -= lz;
                if (n == 0) {
                    zv = wv, zexp = wexp;
                } else {
                    // z = w / (1 + t q)
                    u128 tq = mul128x64_top((uint64_t)(q >> 64), (uint64_t)q, tsig);
                    int32_t tqexp = texp + qexp - 0x3ffe;
                    // t q is below 1 here, because q = 1 leaves w = 0 and does not get this far.
                    // Bit 127 is therefore free for the 1. For q = 0.6, z = -0.025 / 1.375, about
                    // -0.018.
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
                    // The sum is led by the negative z^2 term and |z| is at most about 1/16, so it
                    // is negative and its magnitude is subtracted from 1.
                    a -= shift_jam(w(accum.low, 0), 0x3fff - ex(accum));
                }
                av = mul128x128_top((uint64_t)(a >> 64), (uint64_t)a, (uint64_t)(zv >> 64), (uint64_t)zv);
                aexp = 0x3fff + zexp - 0x3ffe;
            }
            // atan(q) = atan(n/8) + atan(z)
            if (n != 0) {
                floatx80 hi = kAtanTable[n][0], lo = kAtanTable[n][1];
                u128 row = w(hi.low, 0);
                // The low part starts at least 64 places down, so it extends the 64-bit high part:
                // for n = 1 the shift is 0x3FFB - 0x3FB9 = 66.
                u128 lop = shift_jam(w(lo.low, 0), ex(hi) - ex(lo));
                row = sgn(lo) ? row - lop : row + lop;
                if (av != 0) {
                    av = combine(row, ex(hi), av, aexp, wneg, &aexp);
                } else {
                    av = row, aexp = ex(hi);
                }
            }
            if (adj == 0) {
                r = av, rexp = aexp;
            } else {
                u128 c = w(kPi0, kPi1);
                int32_t cexp = adj == 1 ? 0x4000 : 0x3fff;
                // Cases 1 and 2 subtract from pi or pi/2, case 3 adds; the constant exceeds the
                // arctangent, so the difference stays positive.
                r = combine(c, cexp, av, aexp, adj != 3, &rexp);
            }
        }
        // Restored before packing so that the final rounding follows the guest's mode. The sticky
        // bit marks the result inexact, including the constants chosen above.
        s->rounding_mode = rm;
        put(env, 1, normalizeRoundAndPackFloatx80(floatx80_prec_64, ysign, rexp, (uint64_t)(r >> 64),
                                                  (uint64_t)r | 1, s));
        s->x80_precision = prec;
    }
    helper_fpop(env);
    merge_exception_flags(env, old);
}
