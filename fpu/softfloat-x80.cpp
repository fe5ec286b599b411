// Routines particular to the 80-bit extended format (rounding of raw
// significands at a given precision, used by the x87 transcendental helpers),
// and the base-2 logarithm and exponential.
#include "fpu/softfloat-parts.h"

using namespace sfparts;

// Rounds and packs 80-bit values from raw significands, and computes base-2 logarithms and powers
// on unpacked values. The raw routines carry a biased exponent and a significand pair, where the
// second word holds the bits below the first; normalizing has to come before rounding. The
// remaining operations unpack, calculate and pack again, so their final rounding happens in the
// pack step. The logarithm yields its result digit by digit through repeated squaring, while the
// power sums a series. Exceptions collect in the FloatStatus passed along.
static inline floatx80 make_x80(bool sign, int32_t exp, uint64_t sig)
{
    floatx80 r;
    r.low = sig;
    r.high = (uint16_t)(((unsigned)sign << 15) | ((uint32_t)exp & 0x7FFF));
    return r;
}

// Expects the integer bit of a normal significand at bit 63 of sig0. The reduced precisions round
// inside sig0, while full precision keeps all of sig0 and rounds on sig1. Each path deals with the
// extreme exponents first, and both share the overflow exit.
floatx80 roundAndPackFloatx80(FloatX80RoundPrec prec, bool sign, int32_t exp, uint64_t sig0, uint64_t sig1,
                              FloatStatus *s)
{
    FloatRoundMode rm = get_rm(s);
    sf_assert(rm <= float_rm_ties_away);
    const uint64_t top = 1ull << 63;
    uint64_t mask;
    bool nearest_even = rm == float_rm_nearest_even;
    if (prec == floatx80_prec_53 || prec == floatx80_prec_24) {
        // The mask covers the bits below the kept precision: 64 - 53 = 11 bits is 0x7FF, and 64 -
        // 24 = 40 bits is 0xFFFFFFFFFF.
        mask = prec == floatx80_prec_53 ? 0x7FFull : 0xFFFFFFFFFFull;
        uint64_t half = prec == floatx80_prec_53 ? 0x400ull : 0x8000000000ull;
        // Without this sticky bit, a value just above a tie would be rounded as an exact tie.
        sig0 |= (sig1 != 0);
        uint64_t inc;
        switch (rm) {
        case float_rm_nearest_even:
        case float_rm_ties_away:
            inc = half;
            break;
        case float_rm_to_zero:
            inc = 0;
            break;
        case float_rm_up:
            // Adding the whole mask carries into the kept bits whenever a discarded bit is set. A
            // negative value moves up by plain truncation, so it adds nothing.
            inc = sign ? 0 : mask;
            break;
        default: // down
            inc = sign ? mask : 0;
            break;
        }
        uint64_t d = sig0 & mask;
        // One unsigned comparison catches both ends: an exponent of 0 or less wraps to a huge
        // number, and 0x7FFE or more reaches the limit directly.
        if ((uint32_t)(exp - 1) >= 0x7FFD) {
            if (exp > 0x7FFE || (exp == 0x7FFE && sig0 + inc < sig0)) {
                goto overflow;
            }
            if (exp <= 0) {
                if (s->flush_outputs_to_zero) {
                    s->exception_flags |= float_exc_output_flushed;
                    return make_x80(sign, 0, 0);
                }
                // At exponent 0, a carry out of bit 63 means that rounding reaches the normal
                // range, so the value is tiny only if tininess is judged before rounding. This
                // must be evaluated before sig0 is shifted.
                bool tiny = s->tiny_before_rounding || exp < 0 || sig0 + inc >= sig0;
                // Exponent field 0 has the same scale as field 1, hence a shift of 1 - exp.
                // Jamming keeps the lost bits visible to the inexact test.
                sig0 = shrjam(sig0, 1 - exp);
                exp = 0;
                d = sig0 & mask;
                if (tiny && d) {
                    s->exception_flags |= float_exc_underflow;
                }
                if (d) {
                    s->exception_flags |= float_exc_inexact;
                }
                sig0 += inc;
                // Rounding carried into the integer bit, so the result is now the smallest normal
                // number and needs exponent 1.
                if (sig0 & top) {
                    exp = 1;
                }
                // An exact tie was rounded up by adding half, and clearing the lowest kept bit
                // makes it even. At 53 bits, low bits 0xC00 become 0x1000 and stay, while 0x400
                // becomes 0x800 and is cleared.
                if (nearest_even && (d << 1) == mask + 1) {
                    sig0 &= ~(mask + 1);
                }
                sig0 &= ~mask;
                return make_x80(sign, exp, sig0);
            }
        }
        if (d) {
            s->exception_flags |= float_exc_inexact;
        }
        uint64_t old = sig0;
        sig0 += inc;
        // A wrapped sum means the significand reached 2.0, which is repacked as 1.0 with the next
        // exponent.
        if (sig0 < old) {
            exp++;
            sig0 = top;
        }
        if (nearest_even && (d << 1) == mask + 1) {
            sig0 &= ~(mask + 1);
        }
        sig0 &= ~mask;
        if (sig0 == 0) {
            exp = 0;
        }
        return make_x80(sign, exp, sig0);
    }
    sf_assert(prec == floatx80_prec_64);
    {
        // For the nearest modes the sign test asks whether the low word is at least one half. The
        // directed modes round away from zero on any nonzero remainder.
        auto incr = [&](uint64_t low) -> bool {
            switch (rm) {
            case float_rm_nearest_even:
            case float_rm_ties_away:
                return (int64_t)low < 0;
            case float_rm_to_zero:
                return false;
            case float_rm_up:
                return !sign && low;
            default:
                return sign && low;
            }
        };
        bool increment = incr(sig1);
        if ((uint32_t)(exp - 1) >= 0x7FFD) {
            if (exp > 0x7FFE || (exp == 0x7FFE && sig0 == ~0ull && increment)) {
                // All of sig0 is kept at this precision, so a zero mask makes the overflow exit
                // build an all-ones significand.
                mask = 0;
                goto overflow;
            }
            if (exp <= 0) {
                bool tiny = s->tiny_before_rounding || exp < 0 || !increment || sig0 < ~0ull;
                u128 pair = ((u128)sig0 << 64) | sig1;
                // Shifting both words together makes the bits that leave sig0 the new sig1, so the
                // increment has to be decided again below.
                pair = shrjam(pair, 1 - exp);
                sig0 = (uint64_t)(pair >> 64);
                sig1 = (uint64_t)pair;
                exp = 0;
                if (tiny && sig1) {
                    s->exception_flags |= float_exc_underflow;
                }
                if (sig1) {
                    s->exception_flags |= float_exc_inexact;
                }
                increment = incr(sig1);
                if (increment) {
                    sig0++;
                    if (nearest_even && (uint64_t)(sig1 << 1) == 0) {
                        sig0 &= ~1ull;
                    }
                    if (sig0 & top) {
                        exp = 1;
                    }
                }
                return make_x80(sign, exp, sig0);
            }
        }
        if (sig1) {
            s->exception_flags |= float_exc_inexact;
        }
        if (increment) {
            sig0++;
            if (sig0 == 0) {
                exp++;
                sig0 = top;
            } else if (nearest_even && (uint64_t)(sig1 << 1) == 0) {
                sig0 &= ~1ull;
            }
        } else if (sig0 == 0) {
            exp = 0;
        }
        return make_x80(sign, exp, sig0);
    }
overflow:
    s->exception_flags |= float_exc_overflow | float_exc_inexact;
    // Modes that truncate for this sign stop at the largest finite value, which at 53 bits has
    // significand 0xFFFFFFFFFFFFF800. The others go to infinity.
    if (rm == float_rm_to_zero || (rm == float_rm_up && sign) || (rm == float_rm_down && !sign)) {
        return make_x80(sign, 0x7FFE, ~mask);
    }
    return make_x80(sign, 0x7FFF, (s->x80_behaviour & floatx80_inf_int_bit_clear) ? 0 : top);
}

floatx80 normalizeRoundAndPackFloatx80(FloatX80RoundPrec prec, bool sign, int32_t exp, uint64_t sig0, uint64_t sig1,
                                       FloatStatus *s)
{
    // Moving the low word up accounts for 64 places. For sig0 = 0 and sig1 = 1 the exponent drops
    // by 64 + 63 in total.
    if (sig0 == 0) {
        sig0 = sig1;
        sig1 = 0;
        exp -= 64;
    }
    int shift = sfwide::clz64(sig0);
    u128 pair = (((u128)sig0 << 64) | sig1) << shift;
    exp -= shift;
    return roundAndPackFloatx80(prec, sign, exp, (uint64_t)(pair >> 64), (uint64_t)pair, s);
}

// Denormals share the scale of exponent 1, so the left shift is subtracted from 1: sig = 1 shifts
// by 63 and gives exponent -62.
void normalizeFloatx80Subnormal(uint64_t sig, int32_t *exp, uint64_t *zsig)
{
    if (sig == 0) {
        *zsig = 0;
        *exp = -63;
        return;
    }
    int shift = __builtin_clzll(sig);
    *zsig = sig << shift;
    *exp = 1 - shift;
}

floatx80 propagateFloatx80NaN(floatx80 a, floatx80 b, FloatStatus *s)
{
    FloatParts128 pa, pb;
    // A rejected encoding in either operand has already raised invalid, and the default NaN takes
    // the place of a choice between the two.
    if (!floatx80_unpack_canonical(&pa, a, s) || !floatx80_unpack_canonical(&pb, b, s)) {
        return floatx80_default_nan(s);
    }
    FloatParts128 r = parts_pick_nan(pa, pb, s);
    return floatx80_round_pack_canonical(&r, s);
}

// Unpacking keeps the full significand; x80_precision takes effect in the pack step, which does
// the rounding.
floatx80 floatx80_round(floatx80 a, FloatStatus *s)
{
    FloatParts128 p;
    if (!floatx80_unpack_canonical(&p, a, s)) {
        return floatx80_default_nan(s);
    }
    return floatx80_round_pack_canonical(&p, s);
}

// ---- Base-2 logarithm -----------------------------------------------------------

void log2_parts(FloatParts64 &a, FloatStatus *s, const FloatFormatParams *fmt)
{
    if (a.cls == float_class_zero) {
        s->exception_flags |= float_exc_divbyzero;
        a.cls = float_class_inf;
        a.sign = 1;
        return;
    }
    if (!parts_nonneg_operand(a, s, float_exc_invalid)) {
        return;
    }
    {
        const int32_t e = a.exp;
        const u128 one = (u128)1 << 127;
        int n = fmt->frac_size + 2;
        // Inputs in [0.5, 1) give -1 plus a fraction that may be close to 1, and that sum cancels
        // leading digits, so more are computed. The cap of 62 keeps t clear of bit 0, which serves
        // as the sticky bit.
        if (e == -1) {
            n = 2 * fmt->frac_size + 2;
            if (n > 62) {
                n = 62;
            }
        }
        // x is the significand in [1, 2) with its integer bit at 127. Squaring doubles its
        // logarithm, so a square of 2 or more yields digit 1 and is halved. For 1.5, the square
        // 2.25 gives digit 1 and leaves 1.125, whose square 1.265625 gives digit 0.
        u128 x = (u128)a.frac << 64;
        uint64_t r = 0, t = 1ull << 63;
        int32_t rexp = -1;
        bool ran_out = true;
        for (int i = 0; i < n; i++) {
            // The logarithm of exactly 1 is 0, so the remaining digits are zero and the result
            // needs no sticky bit.
            if (x == one) {
                ran_out = false;
                break;
            }
            U256 sq = sfwide::mul128(x, x);
            u128 hi = sfwide::hi128(sq);
            if (hi >> 127) {
                // Inputs just above 1 start with a run of zero digits. The first 1 restarts the
                // count at the top of r and moves the zeros into rexp, so they use up no
                // precision.
                if (e == 0 && r == 0) {
                    rexp -= i;
                    r = t = 1ull << 63;
                    i = 0;
                } else {
                    r |= t;
                }
                x = hi;
            } else {
                x = hi << 1;
            }
            t >>= 1;
        }
        if (ran_out && x != one) {
            r |= 1;
        }
        FloatParts64 ip = int_parts(e < 0, e < 0 ? (uint64_t)(-(int64_t)e) : (uint64_t)e, 0);
        if (r == 0) {
            a = ip;
            return;
        }
        FloatParts64 fp;
        int z = __builtin_clzll(r);
        fp.cls = float_class_normal;
        fp.sign = 0;
        fp.exp = rexp - z;
        fp.frac = r << z;
        if (e == 0) {
            a = fp;
            return;
        }
        // The integer part may be negative while the fraction is positive: log2(0.75) is formed as
        // -1 + 0.585.
        a = parts_addsub(ip, fp, s, false);
    }
}

void parts64_log2(FloatParts64 *a, FloatStatus *s, const FloatFormatParams *fmt)
{
    log2_parts(*a, s, fmt);
}

float32 float32_log2(float32 a, FloatStatus *s)
{
    FloatParts64 p;
    float32_unpack_canonical(&p, a, s);
    log2_parts(p, s, &float32_params);
    return float32_round_pack_canonical(&p, s);
}

float64 float64_log2(float64 a, FloatStatus *s)
{
    FloatParts64 p;
    float64_unpack_canonical(&p, a, s);
    log2_parts(p, s, &float64_params);
    return float64_round_pack_canonical(&p, s);
}

// ---- Power of two -----------------------------------------------------------------

static constexpr double fact_inv(int n)
{
    double f = 1;
    for (int i = 2; i <= n; i++) {
        f *= i;
    }
    // Factorials up to 15 are exact in a double, so the division is the only rounding.
    return 1.0 / f;
}
static const double exp2_coefficients[15] = {
    fact_inv(1),  fact_inv(2),  fact_inv(3),  fact_inv(4),  fact_inv(5),  fact_inv(6),  fact_inv(7),  fact_inv(8),
    fact_inv(9),  fact_inv(10), fact_inv(11), fact_inv(12), fact_inv(13), fact_inv(14), fact_inv(15),
};

static FloatParts64 unpack_double_const(double d, FloatStatus *s)
{
    uint64_t bits;
    __builtin_memcpy(&bits, &d, 8);
    FloatParts64 p;
    float64_unpack_canonical(&p, bits, s);
    return p;
}

float32 float32_exp2(float32 a, FloatStatus *s)
{
    FloatParts64 x;
    float32_unpack_canonical(&x, a, s);
    switch (x.cls) {
    case float_class_zero:
        return 0x3F800000;
    case float_class_inf:
        return x.sign ? 0 : 0x7F800000;
    case float_class_qnan:
    case float_class_snan:
        parts_return_nan(x, s);
        return float32_round_pack_canonical(&x, s);
    case float_class_normal:
    case float_class_denormal:
        break;
    default:
        sf_unreachable();
    }
    s->exception_flags |= float_exc_inexact;
    FloatStatus quiet = *s; // constants unpack without touching the caller's flags
    const FloatParts64 ln2 = unpack_double_const(0x1.62e42fefa39efp-1, &quiet);
    // 2^x equals e^(x ln 2), so the loop sums y^n / n! starting from 1. Each pass must add the
    // current power p before multiplying it by y for the next term.
    FloatParts64 y = parts_mul(x, ln2, s);
    FloatParts64 p = y;
    FloatParts64 sum = unpack_double_const(1.0, &quiet);
    for (int n = 1; n <= 15; n++) {
        FloatParts64 c = unpack_double_const(exp2_coefficients[n - 1], &quiet);
        sum = parts_muladd(c, p, sum, 0, s);
        p = parts_mul(p, y, s);
    }
    return float32_round_pack_canonical(&sum, s);
}
