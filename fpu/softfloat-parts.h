// Algorithms on unpacked values, written once for both fraction widths
// (FloatParts64 with a 64-bit fraction, FloatParts128 with a 128-bit one).
// Included only by softfloat.cpp.
#pragma once

#include "fpu/softfloat-internal.h"

namespace sfparts {

using sfwide::clz;
using sfwide::nonzero;
using sfwide::shrjam;

// ---- Format records ---------------------------------------------------------
// Constant copies the library's own code uses, so that the compiler can
// specialise the generic steps for each format; the public records in
// softfloat.cpp are initialised from these.
constexpr FloatFormatParams k_float16 = {5, 15, 24, 31, 10, 53, float_expmax_ieee, false, false, (1ull << 53) - 1};
// Differs from k_float16 in that the top exponent holds ordinary numbers, so there is no infinity
// or NaN encoding, and overflow reports invalid in place of overflow and inexact.
constexpr FloatFormatParams k_float16_ahp = {5, 15, 24, 31, 10, 53, float_expmax_normal, false, true,
                                             (1ull << 53) - 1};
constexpr FloatFormatParams k_bfloat16 = {8, 127, 192, 255, 7, 56, float_expmax_ieee, false, false, (1ull << 56) - 1};
// The shift puts the fraction field directly below the leading bit: 63 - 23 = 40. The round mask
// covers those same 40 bits, which rounding discards. The third number, used for rebiasing, is 3 *
// 2^(exponent bits - 2), here 3 * 64 = 192.
constexpr FloatFormatParams k_float32 = {8, 127, 192, 255, 23, 40, float_expmax_ieee, false, false, (1ull << 40) - 1};
constexpr FloatFormatParams k_float64 = {11, 1023, 1536, 2047, 52, 11, float_expmax_ieee, false, false,
                                         (1ull << 11) - 1};
// Meant for a 128-bit fraction, so the shift is 127 - 112 = 15 and not 63 - 112.
constexpr FloatFormatParams k_float128 = {15, 16383, 24576, 32767, 112, 15, float_expmax_ieee, false, false,
                                          (1ull << 15) - 1};
// One record per rounding precision. The shift is 0 in all three, so only the mask sets the
// precision: ~0ull on a 128-bit fraction keeps the upper 64 bits, while masks of 11 and 40 bits on
// a 64-bit fraction keep 53 and 24 bits.
constexpr FloatFormatParams k_floatx80[3] = {
    {15, 16383, 24576, 32767, 63, 0, float_expmax_ieee, true, false, ~0ull},
    {15, 16383, 24576, 32767, 52, 0, float_expmax_ieee, false, false, (1ull << 11) - 1},
    {15, 16383, 24576, 32767, 23, 0, float_expmax_ieee, false, false, (1ull << 40) - 1},
};
constexpr FloatFormatParams k_float8_e5m2 = {5, 15, 24, 31, 2, 61, float_expmax_ieee, false, false, (1ull << 61) - 1};
// The top exponent is shared by finite numbers and a NaN, so this format needs its own case
// wherever exp_max_kind is tested.
constexpr FloatFormatParams k_float8_e4m3 = {4, 7, 12, 15, 3, 60, float_expmax_e4m3, false, false, (1ull << 60) - 1};
constexpr FloatFormatParams k_float4_e2m1 = {2, 1, 3, 3, 1, 62, float_expmax_normal, false, false, (1ull << 62) - 1};

// ---- Canonicalization --------------------------------------------------------

#define SF_ALWAYS_INLINE inline __attribute__((always_inline))

// Expects the raw exponent field in exp and the raw fraction field, right-aligned, in the
// fraction. Leaves a class and, for finite non-zero values, an unbiased exponent and a fraction
// whose top bit is set. The arithmetic below relies on that top bit for denormals too.
template <class P> static SF_ALWAYS_INLINE void parts_canonicalize(P &p, FloatStatus *s, const FloatFormatParams *fmt)
{
    typedef PT<P> T;
    typedef typename T::F F;
    F frac = T::get(p);
    int32_t e = p.exp;
    if (e == 0) {
        if (frac == 0) {
            p.cls = float_class_zero;
            p.exp = 0;
        } else if (s->flush_inputs_to_zero) {
            // A flushed input becomes a true zero here, so later operations see no denormal and do
            // not raise the input-denormal flag for it.
            s->exception_flags |= float_exc_input_flushed;
            p.cls = float_class_zero;
            p.exp = 0;
            T::set(p, 0);
        } else {
            // Normalises the denormal by shifting its leading one to the top and lowering the
            // exponent to match. For float32 with fraction field 1, sh is 63 and the exponent
            // becomes 1 + 40 - 127 - 63 = -149. The class stays denormal so that the operations
            // can report the input.
            int sh = clz(frac);
            int d = (fmt->x80_denormal_rule && (s->x80_behaviour & floatx80_denormal_exp_minus_bias)) ? 1 : 0;
            T::set(p, frac << sh);
            p.exp = (1 - d) + fmt->frac_shift - fmt->exp_bias - sh;
            p.cls = float_class_denormal;
        }
        return;
    }
    if (e == fmt->exp_max) {
        switch (fmt->exp_max_kind) {
        case float_expmax_ieee:
            if (frac == 0) {
                p.cls = float_class_inf;
            } else {
                // The payload is moved to just below the top bit, the position nan_class looks at
                // through the top word. parts_uncanon shifts it back by the same amount.
                T::set(p, frac << fmt->frac_shift);
                p.cls = nan_class(T::topword(p), s);
            }
            return;
        case float_expmax_e4m3:
            // Only fraction 7 is a NaN in this format. The other fractions fall through to the
            // normal case; fraction 6 gives 1.75 * 2^(15 - 7) = 448.
            if (frac == 7) {
                T::set(p, frac << fmt->frac_shift);
                p.cls = s->e4m3_nan_signals ? float_class_snan : float_class_qnan;
                return;
            }
            break;
        case float_expmax_normal:
            break;
        default:
            sf_unreachable();
        }
    }
    // Makes the implicit leading bit explicit. A float32 1.0 has exponent field 127 and fraction
    // 0, which becomes exponent 0 with only the top bit set.
    p.cls = float_class_normal;
    p.exp = e - fmt->exp_bias;
    T::set(p, (frac << fmt->frac_shift) | T::top());
}

// ---- Rounding ------------------------------------------------------------------

// Rounds a normal or denormal value and leaves the biased exponent in exp
// and the stored fraction (leading bit included, for the caller to mask) in
// the fraction.
template <class P> static void parts_uncanon_normal(P &p, FloatStatus *s, const FloatFormatParams *fmt, bool saturate)
{
    typedef PT<P> T;
    typedef typename T::F F;
    // m covers the discarded bits, half is the highest of them, lsb is the lowest kept bit, and
    // tie covers lsb and m together. For float32 m is 2^40 - 1, half is 2^39 and lsb is 2^40.
    const F m = (F)fmt->round_mask;
    const F half = m ^ (m >> 1);
    const F lsb = m + 1;
    const F tie = m | lsb;
    const int shift = fmt->frac_shift;
    F frac = T::get(p);
    // True when overflow must deliver the largest finite value instead of infinity. The rounding
    // mode adds to the caller's saturate request below: modes that round this sign towards zero
    // never reach infinity.
    bool ovf_norm = saturate;
    F inc;
    FloatRoundMode rm = get_rm(s);
    switch (rm) {
    case float_rm_nearest_even_max:
        ovf_norm = true;
        [[fallthrough]];
    case float_rm_nearest_even:
        // The masked bits equal half only for an exact tie whose kept last bit is 0, which must
        // stay. With an odd last bit, adding half carries into it and makes it even; in all other
        // cases adding half rounds to the nearer value.
        inc = ((frac & tie) == half) ? 0 : half;
        break;
    case float_rm_ties_away:
        inc = half;
        break;
    case float_rm_down:
        inc = p.sign ? m : 0;
        ovf_norm |= !p.sign;
        break;
    case float_rm_up:
        inc = p.sign ? 0 : m;
        ovf_norm |= p.sign;
        break;
    case float_rm_to_zero:
        inc = 0;
        ovf_norm = true;
        break;
    case float_rm_to_odd:
        ovf_norm = true;
        [[fallthrough]];
    case float_rm_to_odd_inf:
        // If the last kept bit is already 1, truncation leaves the result odd. If it is 0, adding
        // m to any non-zero discarded bits carries exactly into it.
        inc = (frac & lsb) ? 0 : m;
        break;
    default:
        sf_unreachable();
    }

    int32_t e = p.exp + fmt->exp_bias;
    uint16_t flags = 0;
    if (__builtin_expect(e > 0, 1)) {
        if (frac & m) {
            flags |= float_exc_inexact;
            F sum = frac + inc;
            // A wrapped sum means the fraction was rounded up to 2.0. It is shifted back by one
            // and the exponent raised.
            if (sum < frac) {
                sum = (sum >> 1) | T::top();
                e++;
            }
            frac = sum & ~m;
        }
        // Tested after rounding because the carry above can raise the exponent: a float32 just
        // below 2^128 starts at 254 and may arrive here as 255.
        if (__builtin_expect(e >= fmt->exp_max, 0)) {
            switch (fmt->exp_max_kind) {
            case float_expmax_normal:
                // The top exponent is a valid finite one here, so only a larger exponent
                // overflows. The result is then the largest finite value in every rounding mode.
                if (e > fmt->exp_max) {
                    e = fmt->exp_max;
                    frac = ~m;
                    if (fmt->overflow_raises_invalid) {
                        // Assigned, not or-ed, so an inexact flag set by the rounding above is
                        // dropped.
                        flags = float_exc_invalid;
                    } else {
                        flags |= float_exc_overflow | float_exc_inexact;
                    }
                }
                break;
            case float_expmax_e4m3:
                sf_assert(T::BITS == 64);
                // At the top exponent, fractions up to 1.110 are finite. A value rounded to 1.111
                // would collide with the NaN encoding and therefore counts as overflow.
                if (e > fmt->exp_max || (uint64_t)(frac >> (T::BITS - 64)) > 0xE000000000000000ull) {
                    flags |= float_exc_overflow | float_exc_inexact;
                    e = fmt->exp_max;
                    // 1.110 is the largest finite value (448), 1.111 the NaN.
                    if (ovf_norm) {
                        frac = (F)0xE000000000000000ull << (T::BITS - 64);
                    } else {
                        p.cls = float_class_qnan;
                        frac = (F)0xF000000000000000ull << (T::BITS - 64);
                    }
                }
                break;
            case float_expmax_ieee:
                // With rebiasing the rounded fraction is kept and the exponent is lowered by the
                // format's constant. Inexact is then reported only if rounding lost bits.
                if (s->overflow_rebias) {
                    e -= fmt->exp_re_bias;
                    flags |= float_exc_overflow;
                } else {
                    flags |= float_exc_overflow | float_exc_inexact;
                    if (ovf_norm) {
                        e = fmt->exp_max - 1;
                        frac = ~m;
                    } else {
                        p.cls = float_class_inf;
                        e = fmt->exp_max;
                        frac = 0;
                    }
                }
                break;
            default:
                sf_unreachable();
            }
        }
        p.exp = e;
        T::set(p, frac >> shift);
        s->exception_flags |= flags;
        return;
    }

    // Mirror image of the overflow rebias: the value is rounded at full precision as if it were
    // normal, with the exponent raised by the constant. Underflow is raised even when the result
    // is exact.
    if (s->underflow_rebias) {
        e += fmt->exp_re_bias;
        if (frac & m) {
            flags |= float_exc_inexact;
            F sum = frac + inc;
            if (sum < frac) {
                sum = (sum >> 1) | T::top();
                e++;
            }
            frac = sum & ~m;
        }
        p.exp = e;
        T::set(p, frac >> shift);
        s->exception_flags |= flags | float_exc_underflow;
        return;
    }
    // Flushing before rounding skips the inexact test, so output-flushed is the only flag added.
    if (s->flush_outputs_to_zero && get_ftz_before_rounding(s)) {
        p.cls = float_class_zero;
        p.exp = 0;
        T::set(p, 0);
        s->exception_flags |= float_exc_output_flushed;
        return;
    }
    int d = (fmt->x80_denormal_rule && (s->x80_behaviour & floatx80_denormal_exp_minus_bias)) ? 1 : 0;
    // Decides tininess as if the exponent were unbounded, so inc must still be the increment
    // computed for the unshifted fraction. With e == 0, a carry out of frac + inc means the value
    // rounds up to the smallest normal number and is not tiny, unless the status asks for
    // detection before rounding.
    bool tiny = e < 0 || s->tiny_before_rounding || (F)(frac + inc) >= frac;
    // Aligns the fraction with the fixed exponent of denormals. For float32 2^-149, e is -22 and
    // the shift 23, which moves the leading one from bit 63 to bit 40; the final shift by 40 then
    // gives a stored fraction of 1.
    int sh = d ? -e : 1 - e;
    frac = shrjam(frac, sh);
    int32_t exp_out = 0;
    if (frac & m) {
        flags |= float_exc_inexact;
        // These modes depend on the last kept bit, which the shift has changed, so their increment
        // is computed again. The increments of the other modes depend only on mode and sign and
        // stay valid.
        if (rm == float_rm_nearest_even || rm == float_rm_nearest_even_max) {
            inc = ((frac & tie) == half) ? 0 : half;
        } else if (rm == float_rm_to_odd || rm == float_rm_to_odd_inf) {
            inc = (frac & lsb) ? 0 : m;
        }
        F sum = frac + inc;
        if (sum < frac) {
            // Only possible without the one-bit shift: the value reached
            // the smallest normal number.
            sum = T::top();
            exp_out = 1;
        }
        frac = sum & ~m;
    }
    // After the one-bit shift a set top bit can only come from rounding up. The value is then the
    // smallest normal number and needs exponent field 1.
    if (!d && (frac & T::top())) {
        exp_out = 1;
    }
    if (tiny) {
        // Flushing after rounding keeps the inexact flag of the rounding, unlike the flush before
        // rounding above.
        if (s->flush_outputs_to_zero) {
            sf_assert(!get_ftz_before_rounding(s));
            p.cls = float_class_zero;
            p.exp = 0;
            T::set(p, 0);
            s->exception_flags |= float_exc_output_flushed | (flags & float_exc_inexact);
            return;
        }
        // A tiny result that is exact raises no underflow.
        if (flags & float_exc_inexact) {
            flags |= float_exc_underflow;
        }
    }
    frac >>= shift;
    // Rounding may have removed the last bit, so the class has to follow the value.
    if (exp_out == 0 && frac == 0) {
        p.cls = float_class_zero;
    }
    p.exp = exp_out;
    T::set(p, frac);
    s->exception_flags |= flags;
}

// Turns a canonical value into raw exponent and fraction fields. Normal and denormal inputs take
// the same path, because the target format alone decides whether the result is stored as a
// denormal.
template <class P> static SF_ALWAYS_INLINE void parts_uncanon(P &p, FloatStatus *s, const FloatFormatParams *fmt, bool saturate)
{
    typedef PT<P> T;
    switch (p.cls) {
    case float_class_normal:
    case float_class_denormal:
        parts_uncanon_normal(p, s, fmt, saturate);
        return;
    case float_class_zero:
        p.exp = 0;
        T::set(p, 0);
        return;
    case float_class_inf:
        switch (fmt->exp_max_kind) {
        case float_expmax_ieee:
            p.exp = fmt->exp_max;
            T::set(p, 0);
            return;
        case float_expmax_e4m3:
            p.exp = fmt->exp_max;
            // This format has no infinity. Saturation gives fraction 6, the largest finite value
            // 448; otherwise the result becomes the NaN. No flag is raised here.
            if (saturate) {
                T::set(p, 6);
            } else {
                p.cls = float_class_qnan;
                T::set(p, 7);
            }
            return;
        default:
            // Formats whose top exponent holds ordinary numbers can encode neither infinity nor
            // NaN, so callers must replace such values before packing. The NaN case below has the
            // same condition.
            sf_unreachable();
        }
    case float_class_qnan:
    case float_class_snan:
        p.exp = fmt->exp_max;
        switch (fmt->exp_max_kind) {
        case float_expmax_ieee:
            T::set(p, T::get(p) >> fmt->frac_shift);
            return;
        case float_expmax_e4m3:
            // There is a single NaN fraction, so the payload is lost.
            T::set(p, 7);
            return;
        default:
            sf_unreachable();
        }
    default:
        sf_unreachable();
    }
}

// ---- Unpack and pack by value ------------------------------------------------

static SF_ALWAYS_INLINE FloatParts64 unpack64(uint64_t raw, FloatStatus *s, const FloatFormatParams &fmt)
{
    const int fs = fmt.frac_size, es = fmt.exp_size;
    FloatParts64 p;
    // The class is a placeholder until parts_canonicalize derives it from the raw fields. For
    // float32 0x3F800000 the fields are sign 0, exponent 127 and fraction 0.
    p.cls = float_class_unclassified;
    p.sign = (raw >> (fs + es)) & 1;
    p.exp = (int32_t)((raw >> fs) & ((1u << es) - 1));
    p.frac = raw & ((1ull << fs) - 1);
    parts_canonicalize(p, s, &fmt);
    return p;
}

// Takes the value by copy, since packing overwrites exponent and fraction with their raw fields.
// Rounding flags go to the status.
static SF_ALWAYS_INLINE uint64_t pack64(FloatParts64 p, FloatStatus *s, const FloatFormatParams &fmt, bool saturate = false)
{
    parts_uncanon(p, s, &fmt, saturate);
    const int fs = fmt.frac_size, es = fmt.exp_size;
    // The masks matter: a normal result still carries its explicit leading bit just above the
    // fraction field, and without the mask it would be or-ed into the exponent.
    return ((uint64_t)p.sign << (fs + es)) | ((uint64_t)(p.exp & ((1 << es) - 1)) << fs) |
           (p.frac & ((1ull << fs) - 1));
}

// ---- Addition, subtraction, multiplication ---------------------------------

template <class P> static inline void parts_add_normal(P &a, const P &b)
{
    typedef PT<P> T;
    typedef typename T::F F;
    F fa = T::get(a), fb = T::get(b);
    int32_t diff = a.exp - b.exp;
    // The operand with the smaller exponent is shifted right to line up. Bits shifted out are
    // jammed into the lowest bit, so the later rounding still sees that the sum was inexact.
    if (diff > 0) {
        fb = shrjam(fb, diff);
    } else if (diff < 0) {
        fa = shrjam(fa, -diff);
        a.exp = b.exp;
    }
    F sum = fa + fb;
    // A carry means the sum is 2.0 or more. For 1.0 + 1.0 the sum wraps to 0, the top bit is put
    // back and the exponent rises by one, giving 2.0.
    if (sum < fa) {
        sum = shrjam(sum, 1) | T::top();
        a.exp++;
    }
    T::set(a, sum);
}

// Returns false when the difference is exactly zero.
template <class P> static inline bool parts_sub_normal(P &a, const P &b)
{
    typedef PT<P> T;
    typedef typename T::F F;
    F fa = T::get(a), fb = T::get(b), r;
    int32_t diff = a.exp - b.exp;
    if (diff > 0) {
        fb = shrjam(fb, diff);
        r = fa - fb;
    } else if (diff == 0) {
        r = fa - fb;
        // Equal exponents leave the order of the magnitudes open. If b is larger, the difference
        // is taken the other way round and the sign flips.
        if (fa < fb) {
            r = fb - fa;
            a.sign ^= 1;
        }
    } else {
        // b has the larger magnitude, so the result takes the opposite of a's sign. This relies on
        // the caller entering only with operands of opposite effective signs.
        a.sign ^= 1;
        a.exp = b.exp;
        fa = shrjam(fa, -diff);
        r = fb - fa;
    }
    if (r == 0) {
        a.cls = float_class_zero;
        return false;
    }
    // Cancellation can clear leading bits, so the result is normalised again. For 1.5 - 1.0 one
    // leading zero appears, and the exponent goes from 0 to -1 for 0.5.
    int sh = clz(r);
    a.exp -= sh;
    T::set(a, r << sh);
    return true;
}

template <class P> static P parts_addsub(P a, P b, FloatStatus *s, bool subtract)
{
    int ab_mask = cmask(a.cls) | cmask(b.cls);
    // NaNs are handled before b's sign is changed for subtraction, so a chosen NaN is not affected
    // by the subtract flag.
    if (__builtin_expect(ab_mask & float_cmask_anynan, 0)) {
        return parts_pick_nan(a, b, s);
    }
    if (ab_mask & float_cmask_denormal) {
        s->exception_flags |= float_exc_input_denormal;
    }
    uint8_t b_sign = b.sign ^ subtract;
    b.sign = b_sign;
    if (a.sign == b_sign) {
        if (!(ab_mask & ~float_cmask_anynorm)) {
            parts_add_normal(a, b);
            return a;
        }
        if (ab_mask == float_cmask_zero) {
            return a;
        }
        if (ab_mask & float_cmask_inf) {
            a.cls = float_class_inf;
            return a;
        }
        // Exactly one operand is zero, so the other is the result; b already carries its effective
        // sign.
        return a.cls == float_class_zero ? b : a;
    }
    if (!(ab_mask & ~float_cmask_anynorm)) {
        // An exact cancellation gives +0, except when rounding down, where it gives -0. The sign
        // left by parts_sub_normal must not be used in that case.
        if (!parts_sub_normal(a, b)) {
            a.sign = get_rm(s) == float_rm_down;
        }
        return a;
    }
    if (ab_mask == float_cmask_zero) {
        a.sign = get_rm(s) == float_rm_down;
        return a;
    }
    if (ab_mask & float_cmask_inf) {
        // Signs differ on this path, so two infinities have no meaningful sum. A single infinity
        // wins below with its effective sign.
        if (a.cls == float_class_inf && b.cls == float_class_inf) {
            s->exception_flags |= float_exc_invalid | float_exc_invalid_isi;
            parts_default_nan(a, s);
            return a;
        }
        return a.cls == float_class_inf ? a : b;
    }
    return a.cls == float_class_zero ? b : a;
}

template <class P> static P parts_mul(P a, const P &b, FloatStatus *s)
{
    typedef PT<P> T;
    typedef typename T::F F;
    typedef typename T::W W;
    int ab_mask = cmask(a.cls) | cmask(b.cls);
    uint8_t sign = a.sign ^ b.sign;
    if (!(ab_mask & ~float_cmask_anynorm)) {
        if (ab_mask & float_cmask_denormal) {
            s->exception_flags |= float_exc_input_denormal;
        }
        // Two fractions in [1, 2) give a product in [1, 4). 1.5 * 1.5 = 2.25 sets the top bit and
        // adds one to the exponent; 1.0 * 1.0 leaves it clear, and the fraction is shifted up
        // instead. The lower half is jammed, so inexactness survives.
        W prod = sfwide::wmul(T::get(a), T::get(b));
        F hi = T::narrow_jam(prod);
        if (hi & T::top()) {
            a.exp = a.exp + b.exp + 1;
        } else {
            hi <<= 1;
            a.exp = a.exp + b.exp;
        }
        T::set(a, hi);
        a.cls = float_class_normal;
        a.sign = sign;
        return a;
    }
    // An exact match of the mask excludes NaN operands, so testing this before the NaN case is
    // correct.
    if (ab_mask == (float_cmask_inf | float_cmask_zero)) {
        s->exception_flags |= float_exc_invalid | float_exc_invalid_imz;
        parts_default_nan(a, s);
        return a;
    }
    if (ab_mask & float_cmask_anynan) {
        return parts_pick_nan(a, b, s);
    }
    if (ab_mask & float_cmask_denormal) {
        s->exception_flags |= float_exc_input_denormal;
    }
    // Infinity times zero is already gone, so a remaining infinity decides the result; otherwise a
    // zero operand does.
    a.cls = (ab_mask & float_cmask_inf) ? float_class_inf : float_class_zero;
    a.sign = sign;
    return a;
}

// ---- Fused multiply-add ----------------------------------------------------------

template <class P> static P parts_pick_nan_muladd(const P &a, const P &b, const P &c, FloatStatus *s, int ab_mask,
                                                  int abc_mask)
{
    // Any signaling NaN raises invalid, even when another operand is chosen as the result.
    if (abc_mask & float_cmask_snan) {
        s->exception_flags |= float_exc_invalid | float_exc_invalid_snan;
    }
    P r;
    // The caller enters only with a NaN among the three operands. With infinity times zero as the
    // product it must be c, and a separate rule decides between c and the default NaN.
    if (ab_mask == (float_cmask_inf | float_cmask_zero)) {
        if (!s->infzeronan_no_invalid) {
            s->exception_flags |= float_exc_invalid | float_exc_invalid_imz;
        }
        int rule = s->infzeronan_rule;
        sf_assert(rule != float_infzeronan_none);
        if (s->default_nan_mode || rule == float_infzeronan_dnan ||
            (rule == float_infzeronan_dnan_if_qnan && c.cls == float_class_qnan)) {
            parts_default_nan(r, s);
            return r;
        }
        r = c;
    } else if (s->default_nan_mode) {
        parts_default_nan(r, s);
        return r;
    } else {
        int rule = s->nan3_rule;
        sf_assert(rule != float_3nan_prop_none);
        const P *ops[3] = {&a, &b, &c};
        // The rule packs operand indices of two bits each, first choice lowest, with 0 for a, 1
        // for b and 2 for c; bit 0x40 prefers signaling NaNs. A rule of 0x24 tries a, b, c in that
        // order, and 0x64 does the same but takes the first signaling NaN if there is one.
        bool snan_first = (rule & 0x40) && (abc_mask & float_cmask_snan);
        const P *pick = nullptr;
        for (int i = 0; i < 3; i++) {
            int idx = (rule >> (2 * i)) & 3;
            sf_assert(idx != 3);
            const P *o = ops[idx];
            if (snan_first ? o->cls == float_class_snan : is_nan(o->cls)) {
                pick = o;
                break;
            }
        }
        sf_assert(pick != nullptr);
        r = *pick;
    }
    if (r.cls == float_class_snan) {
        parts_silence_nan(r, s);
    }
    return r;
}

// Computes a * b + c with the full double-width product, so no bits are lost before the final jam
// and the caller rounds once. The negation flags act on local signs only, which leaves the sign of
// a propagated NaN alone.
template <class P> static P parts_muladd(const P &a, const P &b, P c, int flags, FloatStatus *s)
{
    typedef PT<P> T;
    typedef typename T::F F;
    typedef typename T::W W;
    int ab_mask = cmask(a.cls) | cmask(b.cls);
    int c_mask = cmask(c.cls);
    int abc_mask = ab_mask | c_mask;
    bool have_denormal = abc_mask & float_cmask_denormal;
    uint8_t p_sign = a.sign ^ b.sign ^ ((flags & float_fma_neg_product) ? 1 : 0);
    uint8_t c_sign = c.sign ^ ((flags & float_fma_neg_addend) ? 1 : 0);

    // A zero addend is let through to the fast path, which has a cheap case for it. Any other
    // special operand is settled in this block.
    if (__builtin_expect(((ab_mask | (c_mask & ~float_cmask_zero)) & ~float_cmask_anynorm) != 0, 0)) {
        if (abc_mask & float_cmask_anynan) {
            return parts_pick_nan_muladd(a, b, c, s, ab_mask, abc_mask);
        }
        if (ab_mask == (float_cmask_inf | float_cmask_zero)) {
            s->exception_flags |= float_exc_invalid | float_exc_invalid_imz;
            parts_default_nan(c, s);
            return c;
        }
        // The product is zero here, so the addend is the result. Only two zeros of opposite sign
        // need the rounding mode to choose the sign, and the keep-addend flag suppresses even
        // that.
        if (!(ab_mask & float_cmask_inf)) {
            if (have_denormal) {
                s->exception_flags |= float_exc_input_denormal;
            }
            if (c.cls != float_class_zero || c_sign == p_sign || (flags & float_fma_keep_addend)) {
                c.sign = c_sign;
                return c;
            }
            c.sign = get_rm(s) == float_rm_down;
            return c;
        }
        // The product is infinite; it wins unless the addend is an infinity of the opposite sign.
        if (c.cls != float_class_inf || c_sign == p_sign) {
            if (have_denormal) {
                s->exception_flags |= float_exc_input_denormal;
            }
            c.cls = float_class_inf;
            c.sign = p_sign;
            return c;
        }
        s->exception_flags |= float_exc_invalid | float_exc_invalid_isi;
        parts_default_nan(c, s);
        return c;
    }

    if (have_denormal) {
        s->exception_flags |= float_exc_input_denormal;
    }
    W prod = sfwide::wmul(T::get(a), T::get(b));
    // Assumes a product of 2.0 or more and takes the extra one back when the top bit turns out to
    // be clear, as for 1.0 * 1.0.
    int32_t p_exp = a.exp + b.exp + 1;
    const W wtop = T::widen(T::top());
    if (!nonzero(prod & wtop)) {
        prod = prod << 1;
        p_exp--;
    }
    P r;
    r.cls = float_class_normal;
    if (c.cls == float_class_zero) {
        r.sign = p_sign;
        r.exp = p_exp;
        T::set(r, T::narrow_jam(prod));
        return r;
    }
    W cw = T::widen(T::get(c));
    int32_t c_exp = c.exp;
    const int WBITS = 2 * T::BITS;
    int32_t exp;
    if (p_exp >= c_exp) {
        int32_t diff = p_exp - c_exp;
        // The shift count is capped at the full width. A larger exponent gap could add nothing,
        // because the whole operand has then been reduced to a sticky bit.
        cw = shrjam(cw, diff > WBITS ? WBITS : diff);
        exp = p_exp;
    } else {
        int32_t diff = c_exp - p_exp;
        prod = shrjam(prod, diff > WBITS ? WBITS : diff);
        exp = c_exp;
    }
    W res;
    uint8_t sign;
    if (c_sign == p_sign) {
        res = prod + cw;
        sign = p_sign;
        if (res < prod) {
            res = shrjam(res, 1) | wtop;
            exp++;
        }
    } else {
        // Opposite signs subtract the smaller magnitude from the larger, whose sign the result
        // takes.
        if (prod >= cw) {
            res = prod - cw;
            sign = p_sign;
        } else {
            res = cw - prod;
            sign = c_sign;
        }
        if (!nonzero(res)) {
            r.cls = float_class_zero;
            r.sign = get_rm(s) == float_rm_down;
            r.exp = 0;
            T::set(r, 0);
            return r;
        }
        // Renormalises after cancellation, at double width. With a = b = 1 + 2^-30 and c = -(1 +
        // 2^-29), the difference 2^-60 is still present: sh is 60 and the exponent becomes -60.
        int sh = clz(res);
        res = res << sh;
        exp -= sh;
    }
    r.sign = sign;
    r.exp = exp;
    T::set(r, T::narrow_jam(res));
    (void)sizeof(F);
    return r;
}

// ---- Scaling ----------------------------------------------------------------

static inline int32_t sf_exp_scalbn(int32_t exp, int32_t scale)
{
    // Exponents are clamped to this limit in both directions. It lies far outside every format's
    // range, so packing still overflows or underflows, and it leaves headroom for adding exponents
    // in int32_t later.
    const int32_t L = 0x0FFFFFFF;
    // An exponent already at the limit may stand for a clamped one, so scaling it back towards
    // zero would give a wrong value; the assertion rules that out. The negative limit is treated
    // likewise.
    if (exp >= L) {
        sf_assert(scale >= 0);
        uint32_t sum = (uint32_t)exp + (uint32_t)scale;
        if ((int32_t)sum < 0 || sum < (uint32_t)scale) {
            return L;
        }
        return (int32_t)sum > L ? L : (int32_t)sum;
    }
    if (exp <= -L) {
        sf_assert(scale <= 0);
        int64_t sum = (int64_t)exp + scale;
        if (sum < INT32_MIN || sum > INT32_MAX) {
            return scale < 0 ? -L : L;
        }
        return sum < -L ? -L : (int32_t)sum;
    }
    // The 64-bit sum cannot overflow. An exponent of 100 with scale INT32_MAX simply becomes the
    // limit.
    int64_t sum = (int64_t)exp + scale;
    if (sum > L) {
        return L;
    }
    if (sum < -L) {
        return -L;
    }
    return (int32_t)sum;
}

// Multiplies by 2^n through the exponent alone. Zeros and infinities are unaffected, and rounding
// is left to the packing step.
template <class P> static void parts_scalbn(P &a, int n, FloatStatus *s)
{
    switch (a.cls) {
    case float_class_zero:
    case float_class_inf:
        return;
    case float_class_denormal:
        s->exception_flags |= float_exc_input_denormal;
        [[fallthrough]];
    case float_class_normal:
        a.exp = sf_exp_scalbn(a.exp, n);
        return;
    case float_class_qnan:
    case float_class_snan:
        parts_return_nan(a, s);
        return;
    default:
        sf_unreachable();
    }
}

// ---- Division ----------------------------------------------------------------

static inline uint64_t frac_div(uint64_t a, uint64_t b, bool &a_smaller)
{
    // Picking the shift by this comparison keeps the quotient's top bit set. For 1.0 / 1.5 the
    // numerator is shifted by 64, the quotient is 0xAAAAAAAAAAAAAAAA with a remainder, and the
    // sticky bit makes it end in AB; the caller then lowers the exponent by one.
    a_smaller = a < b;
    u128 n = (u128)a << (a_smaller ? 64 : 63);
    uint64_t q = (uint64_t)(n / b);
    uint64_t r = (uint64_t)(n % b);
    return q | (r != 0);
}

static inline u128 frac_div(u128 a, u128 b, bool &a_smaller)
{
    a_smaller = a < b;
    if (!a_smaller) {
        a >>= 1;
    }
    // (a * 2^128) / b as two 64-bit digits; a < b.
    u128 rem = a;
    // Each call leaves its remainder in rem, so the second digit continues where the first stopped
    // and the final rem tells whether the quotient is exact.
    uint64_t q1 = sfwide::div_digit(rem, 0, b);
    uint64_t q0 = sfwide::div_digit(rem, 0, b);
    return ((u128)q1 << 64) | q0 | (rem != 0);
}

template <class P> static P parts_div(P a, const P &b, FloatStatus *s)
{
    typedef PT<P> T;
    int ab_mask = cmask(a.cls) | cmask(b.cls);
    uint8_t sign = a.sign ^ b.sign;
    if (!(ab_mask & ~float_cmask_anynorm)) {
        if (ab_mask & float_cmask_denormal) {
            s->exception_flags |= float_exc_input_denormal;
        }
        bool smaller;
        auto q = frac_div(T::get(a), T::get(b), smaller);
        // A fraction ratio below 1 was doubled by frac_div, which the exponent has to make up for.
        a.exp = a.exp - b.exp - (smaller ? 1 : 0);
        T::set(a, q);
        a.sign = sign;
        return a;
    }
    if (a.cls == float_class_zero && b.cls == float_class_zero) {
        s->exception_flags |= float_exc_invalid | float_exc_invalid_zdz;
        parts_default_nan(a, s);
        return a;
    }
    if (a.cls == float_class_inf && b.cls == float_class_inf) {
        s->exception_flags |= float_exc_invalid | float_exc_invalid_idi;
        parts_default_nan(a, s);
        return a;
    }
    if (ab_mask & float_cmask_anynan) {
        return parts_pick_nan(a, b, s);
    }
    // Division by zero reports only divbyzero, so a denormal dividend is not flagged in that case.
    if (b.cls != float_class_zero && (ab_mask & float_cmask_denormal)) {
        s->exception_flags |= float_exc_input_denormal;
    }
    a.sign = sign;
    // Tested before the zero divisor, so infinity divided by zero is infinity without the
    // divbyzero flag.
    if (a.cls == float_class_inf) {
        return a;
    }
    if (a.cls == float_class_zero) {
        return a;
    }
    if (b.cls == float_class_inf) {
        a.cls = float_class_zero;
        return a;
    }
    // Finite non-zero over zero.
    s->exception_flags |= float_exc_divbyzero;
    a.cls = float_class_inf;
    return a;
}

// ---- Remainder ------------------------------------------------------------------

// r = (r * 2^k) mod d with 1 <= k <= 64 and r < d; returns the quotient digit.
static inline uint64_t rem_step(uint64_t &r, int k, uint64_t d)
{
    // Because r is below d, the quotient is below 2^k and fits in 64 bits.
    u128 n = (u128)r << k;
    uint64_t q = (uint64_t)(n / d);
    r = (uint64_t)(n % d);
    return q;
}
static inline uint64_t rem_step(u128 &r, int k, u128 d)
{
    // Splits r * 2^k, up to 192 bits long, into its upper 128 bits and its lowest 64-bit digit. As
    // r < d, the resulting digit fits in 64 bits.
    u128 top = k == 64 ? r : r >> (64 - k);
    uint64_t next = k == 64 ? 0 : (uint64_t)(r << k);
    uint64_t q = sfwide::div_digit(top, next, d);
    r = top;
    return q;
}

// Remainder of normal or denormal operands. With quotient non-null the
// truncating modulus, else the remainder of the quotient rounded to nearest
// even; either way *quotient (when given) receives the low 64 bits of the
// integer quotient that was used.
template <class P> static P parts_modrem(P a, const P &b, uint64_t *quotient, bool mod, FloatStatus *s)
{
    typedef PT<P> T;
    typedef typename T::F F;
    int ab_mask = cmask(a.cls) | cmask(b.cls);
    if (quotient) {
        *quotient = 0;
    }
    if (!(ab_mask & ~float_cmask_anynorm)) {
        if (ab_mask & float_cmask_denormal) {
            s->exception_flags |= float_exc_input_denormal;
        }
    } else {
        if (ab_mask & float_cmask_anynan) {
            return parts_pick_nan(a, b, s);
        }
        if (a.cls == float_class_inf || b.cls == float_class_zero) {
            s->exception_flags |= float_exc_invalid;
            parts_default_nan(a, s);
            return a;
        }
        if (ab_mask & float_cmask_denormal) {
            s->exception_flags |= float_exc_input_denormal;
        }
        // A finite value divided by infinity, or a zero dividend, is its own remainder with
        // quotient 0.
        return a;
    }
    int32_t d = a.exp - b.exp;
    // With an exponent at least two below b's, a is smaller than half of b. Both kinds of quotient
    // are then 0 and a is returned unchanged.
    if (d < -1) {
        return a;
    }
    F A = T::get(a), B = T::get(b);
    if (d == -1) {
        // The fraction has spare low bits in every format, so this is exact.
        A >>= 1;
        d = 0;
    }
    F r = A;
    uint64_t q = 0;
    // Takes the first quotient bit by subtraction, so that r < B holds before the first rem_step,
    // which needs it.
    if (r >= B) {
        r -= B;
        q = 1;
    }
    while (d > 0) {
        int k = d > 64 ? 64 : d;
        uint64_t qd = rem_step(r, k, B);
        // Only the low 64 bits of the quotient are kept. A step of 64 replaces them all, and it
        // needs its own case because shifting a 64-bit value by 64 is undefined.
        q = (k == 64 ? 0 : q << k) | qd;
        d -= k;
    }
    if (!mod) {
        F t = B - r; // distance to the next multiple
        // Moves to the next multiple if it is nearer, or on a tie if the quotient is odd. For 5
        // and 3 the loop ends with quotient 1 and r worth 2; the next multiple is only 1 away, so
        // the result is -1 with quotient 2.
        if (t < r || (t == r && (q & 1))) {
            r = t;
            a.sign ^= 1;
            q++;
        }
    }
    if (quotient) {
        *quotient = q;
    }
    if (r == 0) {
        a.cls = float_class_zero;
        a.exp = 0;
        T::set(a, 0);
        if (!mod && q != 0) {
            // A zero remainder keeps the dividend's sign.
        }
        return a;
    }
    // r is scaled by b's exponent, not a's, so normalising starts from b.exp.
    int sh = clz(r);
    a.cls = float_class_normal;
    a.exp = b.exp - sh;
    T::set(a, r << sh);
    return a;
}

// ---- Square root ------------------------------------------------------------------

// Reciprocal square root estimates: entry / 2^16 approximates 1/sqrt(m),
// entry = 2^17 / (sqrt(m_low) + sqrt(m_high)) rounded, on 64 intervals of
// [2, 4) (entries 0 to 63) and 64 intervals of [1, 2) (entries 64 to 127).
static const uint16_t rsqrt_tab[128] = {
    0xb451, 0xb2f0, 0xb196, 0xb044, 0xaef9, 0xadb6, 0xac79, 0xab43,
    0xaa14, 0xa8eb, 0xa7c8, 0xa6aa, 0xa592, 0xa480, 0xa373, 0xa26b,
    0xa168, 0xa06a, 0x9f70, 0x9e7b, 0x9d8a, 0x9c9d, 0x9bb5, 0x9ad1,
    0x99f0, 0x9913, 0x983a, 0x9765, 0x9693, 0x95c4, 0x94f8, 0x9430,
    0x936b, 0x92a9, 0x91ea, 0x912e, 0x9075, 0x8fbe, 0x8f0a, 0x8e59,
    0x8daa, 0x8cfe, 0x8c54, 0x8bac, 0x8b07, 0x8a64, 0x89c4, 0x8925,
    0x8889, 0x87ee, 0x8756, 0x86c0, 0x862b, 0x8599, 0x8508, 0x8479,
    0x83ec, 0x8361, 0x82d8, 0x8250, 0x81c9, 0x8145, 0x80c2, 0x8040,
    0xff02, 0xfd0e, 0xfb25, 0xf947, 0xf773, 0xf5aa, 0xf3ea, 0xf234,
    0xf087, 0xeee3, 0xed47, 0xebb3, 0xea27, 0xe8a3, 0xe727, 0xe5b2,
    0xe443, 0xe2dc, 0xe17a, 0xe020, 0xdecb, 0xdd7d, 0xdc34, 0xdaf1,
    0xd9b3, 0xd87b, 0xd748, 0xd61a, 0xd4f1, 0xd3cd, 0xd2ad, 0xd192,
    0xd07b, 0xcf69, 0xce5b, 0xcd51, 0xcc4a, 0xcb48, 0xca4a, 0xc94f,
    0xc858, 0xc764, 0xc674, 0xc587, 0xc49d, 0xc3b7, 0xc2d4, 0xc1f4,
    0xc116, 0xc03c, 0xbf65, 0xbe90, 0xbdbe, 0xbcef, 0xbc23, 0xbb59,
    0xba91, 0xb9cc, 0xb90a, 0xb84a, 0xb78c, 0xb6d0, 0xb617, 0xb560,
};

// Fixed-point product that keeps the upper half: 2.30 times 0.32 gives 2.30 again. mul64_hi does
// the same at twice the width.
static inline uint32_t mul32_hi(uint32_t a, uint32_t b)
{
    return (uint32_t)(((uint64_t)a * b) >> 32);
}
static inline uint64_t mul64_hi(uint64_t a, uint64_t b)
{
    return (uint64_t)(((u128)a * b) >> 64);
}

// Square root of 1.frac x 2^e for 64-bit fractions: the table estimate,
// Newton-Raphson steps in fixed point, then an exact remainder test that
// fixes the last bit and marks the result inexact on the correct side.
// The 32-bit path serves formats of at most 23 stored fraction bits.
static inline uint64_t sqrt_frac64(uint64_t frac, int32_t e, bool path32)
{
    // The root halves the exponent, so an odd exponent hands a factor of 2 to the fraction. Even
    // exponents give m in [1, 2), odd ones m in [2, 4).
    const bool even = !(e & 1);
    const uint64_t m64 = even ? frac >> 1 : frac; // m in [1, 4), 2.62 fixed point
    const uint32_t m32 = (uint32_t)(m64 >> 32);   // 2.30
    // Uses the six bits after the leading one; the mask drops the leading one itself. Bit 6
    // selects the half of the table for [1, 2).
    const int index = (even ? 64 : 0) | (int)((frac >> 57) & 63);
    const uint32_t three32 = 3u << 30;
    uint32_t r32 = (uint32_t)rsqrt_tab[index] << 16; // 0.32
    uint32_t s32 = mul32_hi(m32, r32);
    uint32_t p32 = mul32_hi(s32, r32);
    uint32_t u32 = three32 - p32;
    uint64_t f;
    // Second estimate (about 16 good bits) and its Newton factor.
    r32 = (uint32_t)(((uint64_t)r32 * u32) >> 31);
    s32 = mul32_hi(m32, r32);
    p32 = mul32_hi(s32, r32);
    u32 = three32 - p32;
    if (path32) {
        s32 = mul32_hi(s32, u32); // 3.29
        // The subtraction before the truncating shift biases the estimate downwards, so that the
        // correction below only has to consider moving up.
        s32 = (s32 - 1) >> 6;     // 9.23
        // d0 is m - s*s in units of the last place squared; it wraps, but the true difference is
        // small enough to survive. A negative d1 means m lies above (s + 1/2)^2, so s goes up by
        // one. d2 is zero exactly when m equals (s + 1)^2.
        uint32_t d0 = (m32 << 16) - s32 * s32;
        uint32_t d1 = s32 - d0;
        uint32_t d2 = d1 + s32 + 1;
        s32 += d1 >> 31;
        f = (uint64_t)s32 << 39;
        // For an inexact root the result is moved by one unit far below the rounding position:
        // down if s was rounded above the true root, up if it lies below. An exact root stays
        // untouched, so no inexact flag appears later.
        if (d2 != 0) {
            f += ((int32_t)(d1 ^ d2) < 0) ? ~0ull : 1;
        }
    } else {
        // Third estimate (about 32 good bits), then one 64-bit step.
        const uint64_t three64 = 3ull << 62;
        // The Newton step r * (3 - m * r^2) / 2. The product has format 2.62; reading it as 0.64
        // needs a shift by 2, and the halving takes one of these back.
        uint64_t r64 = (uint64_t)r32 * u32 * 2; // 0.64
        uint64_t s64 = mul64_hi(m64, r64);
        uint64_t p64 = mul64_hi(s64, r64);
        uint64_t u64 = three64 - p64;
        s64 = mul64_hi(s64, u64); // 3.61
        s64 = (s64 - 2) >> 9;     // 12.52
        uint64_t d0 = (m64 << 42) - s64 * s64;
        uint64_t d1 = s64 - d0;
        uint64_t d2 = d1 + s64 + 1;
        s64 += d1 >> 63;
        // Puts the leading one at bit 62, or at bit 63 if the root was rounded up to 2.0.
        // parts_sqrt expects this position.
        f = s64 << 10;
        if (d2 != 0) {
            f += ((int64_t)(d1 ^ d2) < 0) ? ~0ull : 1;
        }
    }
    return f;
}

// The same for 128-bit fractions (quadruple and 80-bit extended precision).
static inline u128 sqrt_frac128(u128 frac, int32_t e)
{
    const bool even = !(e & 1);
    const u128 m = even ? frac >> 1 : frac; // 2.126
    const uint64_t m64 = (uint64_t)(m >> 64);
    const uint32_t m32 = (uint32_t)(m64 >> 32);
    const int index = (even ? 64 : 0) | (int)((uint64_t)(frac >> 121) & 63);
    const uint32_t three32 = 3u << 30;
    const uint64_t three64 = 3ull << 62;
    uint32_t r32 = (uint32_t)rsqrt_tab[index] << 16;
    uint32_t s32 = mul32_hi(m32, r32);
    uint32_t p32 = mul32_hi(s32, r32);
    uint32_t u32 = three32 - p32;
    // Precision grows with each Newton step, so the arithmetic widens as it goes: 32-bit for the
    // first step, 64-bit for the next, and 128-bit only for the last.
    uint64_t r64 = (uint64_t)r32 * u32 * 2;
    uint64_t s64 = mul64_hi(m64, r64);
    uint64_t p64 = mul64_hi(s64, r64);
    uint64_t u64 = three64 - p64;
    r64 = mul64_hi(u64, r64) << 1;
    s64 = mul64_hi(m64, r64);
    p64 = mul64_hi(s64, r64);
    u64 = three64 - p64;
    u128 r128 = ((u128)u64 * r64) << 1;
    u128 s128 = sfwide::hi128(sfwide::mul128(m, r128));
    u128 p128 = sfwide::hi128(sfwide::mul128(s128, r128));
    u128 u128v = ((u128)three64 << 64) - p128;
    s128 = sfwide::hi128(sfwide::mul128(s128, u128v)); // 3.125
    s128 = (s128 - 4) >> 13;                             // 16.112
    // Equals m shifted left by 98 modulo 2^128, which lines it up with the square of the 16.112
    // root. Only the low bits matter, as in the 64-bit version.
    u128 d0 = ((u128)((uint64_t)m << 34) << 64) - s128 * s128;
    u128 d1 = s128 - d0;
    u128 d2 = s128 + 1 + d1;
    s128 += d1 >> 127;
    // Places the leading one at bit 126, the 128-bit counterpart of bit 62 above.
    s128 <<= 14;
    if (d2 != 0) {
        bool differ = ((uint64_t)(d1 >> 64) ^ (uint64_t)(d2 >> 64)) >> 63;
        s128 += differ ? ~(u128)0 : 1;
    }
    return s128;
}

static inline uint64_t sqrt_frac(uint64_t frac, int32_t e, const FloatFormatParams *fmt)
{
    // The stored fraction size picks the path; the extra bits of a wider format would be beyond
    // the 32-bit result.
    return sqrt_frac64(frac, e, fmt->frac_size <= 23);
}
static inline u128 sqrt_frac(u128 frac, int32_t e, const FloatFormatParams *)
{
    return sqrt_frac128(frac, e);
}

// The operand check of an operation defined on non-negative numbers, zeros
// aside (the caller's): +inf and NaNs give the result, a negative operand is
// invalid (raises invalid_flags, gives the default NaN), a denormal raises
// the input-denormal flag. True when a is a positive finite number to compute
// on.
template <class P> static bool parts_nonneg_operand(P &a, FloatStatus *s, int invalid_flags)
{
    switch (a.cls) {
    case float_class_inf:
        if (!a.sign) {
            return false;
        }
        // Negative infinity leaves the switch here, as negative finite numbers do below, and
        // shares the invalid-operation exit at the end.
        break;
    case float_class_qnan:
    case float_class_snan:
        parts_return_nan(a, s);
        return false;
    case float_class_normal:
    case float_class_denormal:
        if (a.sign) {
            break;
        }
        if (a.cls == float_class_denormal) {
            s->exception_flags |= float_exc_input_denormal;
        }
        return true;
    default:
        sf_unreachable();
    }
    s->exception_flags |= invalid_flags;
    parts_default_nan(a, s);
    return false;
}

template <class P> static void parts_sqrt(P &a, FloatStatus *s, const FloatFormatParams *fmt)
{
    typedef PT<P> T;
    // Zeros return first, so the root of -0 is -0 and not an invalid operation. When the operand
    // check fails it has already stored the result in a.
    if (a.cls == float_class_zero || !parts_nonneg_operand(a, s, float_exc_invalid | float_exc_invalid_sqrt)) {
        return;
    }
    {
        auto f = sqrt_frac(T::get(a), a.exp, fmt);
        // The arithmetic shift rounds towards minus infinity, matching the factor of 2 given to
        // odd exponents. For 0.5 the exponent -1 stays -1, m is 2.0, and the result is 1.414 *
        // 2^-1.
        a.exp = a.exp >> 1;
        if (f & T::top()) {
            a.exp++;
        } else {
            f <<= 1;
        }
        T::set(a, f);
        a.cls = float_class_normal;
    }
}

// ---- Rounding to integral values ------------------------------------------------------

template <class P> static inline bool parts_round_to_int_normal(P &a, FloatRoundMode rm, int scale, int frac_size)
{
    typedef PT<P> T;
    typedef typename T::F F;
    // Scaling comes first, so the value rounded is a * 2^scale.
    a.exp = sf_exp_scalbn(a.exp, scale);
    F frac = T::get(a);
    const F top = T::top();
    // The magnitude is below 1, so the result is 0 or 1 with the sign kept; -0.3 can become -0.
    // Exponent -1 means at least one half, and a fraction of only the top bit is exactly one half,
    // which ties to even 0.
    if (a.exp < 0) {
        bool one;
        switch (rm) {
        case float_rm_nearest_even:
        case float_rm_nearest_even_max:
            one = a.exp == -1 && frac != top;
            break;
        case float_rm_ties_away:
            one = a.exp == -1;
            break;
        case float_rm_down:
            one = a.sign;
            break;
        case float_rm_up:
            one = !a.sign;
            break;
        case float_rm_to_zero:
            one = false;
            break;
        case float_rm_to_odd:
        case float_rm_to_odd_inf:
            one = true;
            break;
        default:
            sf_unreachable();
        }
        if (one) {
            a.exp = 0;
            T::set(a, top);
        } else {
            a.cls = float_class_zero;
            a.exp = 0;
            T::set(a, 0);
        }
        // The input was not zero and lay below 1, so the value has changed in either case.
        return true;
    }
    int pos;
    if constexpr (T::BITS == 64) {
        // pos is the distance of the lowest kept bit from the top: the units bit, or the last
        // fraction bit of the format if that comes first.
        pos = a.exp < frac_size ? a.exp : frac_size;
    } else if (a.exp < 64) {
        pos = a.exp;
    } else if (frac_size >= 64) {
        pos = a.exp < frac_size ? a.exp : frac_size;
    } else {
        return false;
    }
    if (pos > T::BITS - 1) {
        return false;
    }
    // U is the lowest kept bit, M the bits to drop and H one half. For 2.5 the exponent is 1 and
    // the fraction 0xA000000000000000, so U is 2^62 and H is 2^61.
    F U = top >> pos;
    F M = U - 1, H = U >> 1;
    if ((frac & M) == 0) {
        return false;
    }
    F inc;
    switch (rm) {
    case float_rm_nearest_even:
    case float_rm_nearest_even_max:
        // 2.5 is a tie with an even units bit and becomes 2. For 3.5 the units bit is set, H is
        // added, the sum wraps, and the carry step below yields exponent 2 for 4.
        inc = ((frac & (U | M)) == H) ? 0 : H;
        break;
    case float_rm_ties_away:
        inc = H;
        break;
    case float_rm_down:
        inc = a.sign ? M : 0;
        break;
    case float_rm_up:
        inc = a.sign ? 0 : M;
        break;
    case float_rm_to_zero:
        inc = 0;
        break;
    case float_rm_to_odd:
    case float_rm_to_odd_inf:
        inc = (frac & U) ? 0 : M;
        break;
    default:
        sf_unreachable();
    }
    F f = frac + inc;
    if (f < frac) {
        a.exp++;
        f = (f >> 1) | top;
    }
    T::set(a, f & ~M);
    return true;
}

template <class P> static void parts_round_to_int(P &a, FloatRoundMode rm, int scale, FloatStatus *s, int frac_size)
{
    switch (a.cls) {
    case float_class_zero:
    case float_class_inf:
        return;
    case float_class_qnan:
    case float_class_snan:
        parts_return_nan(a, s);
        return;
    case float_class_normal:
    case float_class_denormal:
        // The helper reports whether the value changed, which is just the condition for inexact.
        if (parts_round_to_int_normal(a, rm, scale, frac_size)) {
            s->exception_flags |= float_exc_inexact;
        }
        return;
    default:
        sf_unreachable();
    }
}

// ---- Float to integer ------------------------------------------------------------

template <class P> static inline uint64_t int_magnitude(const P &p);
// Needs a rounded value with an exponent from 0 to 63; others would give an invalid shift count.
// For 5 the exponent is 2, and shifting 0xA000000000000000 right by 61 gives 5.
template <> inline uint64_t int_magnitude(const FloatParts64 &p)
{
    return p.frac >> (63 - p.exp);
}
// The integer part of a value below 2^64 lies wholly in the upper word, so the lower word can be
// ignored.
template <> inline uint64_t int_magnitude(const FloatParts128 &p)
{
    return p.frac_hi >> (63 - p.exp);
}

// Rounds first and checks the range afterwards, so a value just outside the limits may round into
// them. Out-of-range results saturate at min or max, and NaNs give max whatever their sign.
template <class P> static int64_t parts_float_to_sint(P p, FloatRoundMode rm, int scale, int64_t min, int64_t max,
                                                      FloatStatus *s)
{
    uint16_t flags = 0;
    int64_t r;
    switch (p.cls) {
    case float_class_snan:
        flags = float_exc_invalid | float_exc_invalid_snan;
        r = max;
        break;
    case float_class_qnan:
        flags = float_exc_invalid;
        r = max;
        break;
    case float_class_inf:
        flags = float_exc_invalid | float_exc_invalid_cvti;
        r = p.sign ? min : max;
        break;
    case float_class_zero:
        return 0;
    case float_class_normal:
    case float_class_denormal:
        if (parts_round_to_int_normal(p, rm, scale, PT<P>::BITS - 2)) {
            flags = float_exc_inexact;
        }
        if (p.cls == float_class_zero) {
            r = 0;
            break;
        }
        if (p.exp > 63) {
            // Assigned, not or-ed: an out-of-range result reports invalid without the inexact flag
            // from rounding. The other range failures do the same.
            flags = float_exc_invalid | float_exc_invalid_cvti;
            r = p.sign ? min : max;
            break;
        }
        {
            uint64_t m = int_magnitude(p);
            if (!p.sign) {
                if (m <= (uint64_t)max) {
                    r = (int64_t)m;
                } else {
                    flags = float_exc_invalid | float_exc_invalid_cvti;
                    r = max;
                }
            } else {
                // The unsigned negation gives the magnitude of min without signed overflow, even
                // for INT64_MIN. With min = -128 a magnitude of 128 is accepted, while on the
                // positive side max = 127 rejects it.
                if (m <= -(uint64_t)min) {
                    r = (int64_t)(0 - m);
                } else {
                    flags = float_exc_invalid | float_exc_invalid_cvti;
                    r = min;
                }
            }
        }
        break;
    default:
        sf_unreachable();
    }
    s->exception_flags |= flags;
    return r;
}

template <class P> static uint64_t parts_float_to_uint(P p, FloatRoundMode rm, int scale, uint64_t max, FloatStatus *s)
{
    uint16_t flags = 0;
    uint64_t r;
    switch (p.cls) {
    case float_class_snan:
        flags = float_exc_invalid | float_exc_invalid_snan;
        r = max;
        break;
    case float_class_qnan:
        flags = float_exc_invalid;
        r = max;
        break;
    case float_class_inf:
        flags = float_exc_invalid | float_exc_invalid_cvti;
        r = p.sign ? 0 : max;
        break;
    case float_class_zero:
        return 0;
    case float_class_normal:
    case float_class_denormal:
        if (parts_round_to_int_normal(p, rm, scale, PT<P>::BITS - 2)) {
            flags = float_exc_inexact;
            // Only a value changed by rounding can have become zero. Leaving here matters for
            // negatives: -0.3 rounded to zero is 0 with inexact, whereas -1.0 is invalid.
            if (p.cls == float_class_zero) {
                r = 0;
                break;
            }
        }
        if (p.sign) {
            flags = float_exc_invalid | float_exc_invalid_cvti;
            r = 0;
        } else if (p.exp > 63) {
            flags = float_exc_invalid | float_exc_invalid_cvti;
            r = max;
        } else {
            uint64_t m = int_magnitude(p);
            if (m > max) {
                flags = float_exc_invalid | float_exc_invalid_cvti;
                r = max;
            } else {
                r = m;
            }
        }
        break;
    default:
        sf_unreachable();
    }
    s->exception_flags |= flags;
    return r;
}

// ---- Comparison, minimum, maximum ---------------------------------------------------

template <class P> static FloatRelation parts_compare(const P &a, const P &b, FloatStatus *s, bool quiet)
{
    typedef PT<P> T;
    int ab_mask = cmask(a.cls) | cmask(b.cls);
    if (!(ab_mask & ~float_cmask_anynorm)) {
        if (ab_mask & float_cmask_denormal) {
            s->exception_flags |= float_exc_input_denormal;
        }
        if (a.sign != b.sign) {
            return a.sign ? float_relation_less : float_relation_greater;
        }
        // Canonical fractions have their top bit set, denormals included, so exponents decide
        // first and fractions only on a tie.
        if (a.exp == b.exp) {
            auto fa = T::get(a), fb = T::get(b);
            if (fa == fb) {
                return float_relation_equal;
            }
            return ((fa < fb) ^ a.sign) ? float_relation_less : float_relation_greater;
        }
        // The exclusive or with the sign reverses the order for negative numbers: for -2 and -1
        // the exponents are 1 and 0, and the result is less.
        return ((a.exp < b.exp) ^ a.sign) ? float_relation_less : float_relation_greater;
    }
    if (ab_mask & float_cmask_anynan) {
        // A signaling NaN raises invalid in both kinds of comparison; quiet only spares quiet
        // NaNs.
        if (ab_mask & float_cmask_snan) {
            s->exception_flags |= float_exc_invalid | float_exc_invalid_snan;
        } else if (!quiet) {
            s->exception_flags |= float_exc_invalid;
        }
        return float_relation_unordered;
    }
    if (ab_mask & float_cmask_denormal) {
        s->exception_flags |= float_exc_input_denormal;
    }
    if (ab_mask & float_cmask_zero) {
        // Two zeros compare equal whatever their signs. With one zero, the sign of the other
        // operand decides, even if that is an infinity.
        if (ab_mask == float_cmask_zero) {
            return float_relation_equal;
        }
        if (a.cls == float_class_zero) {
            return b.sign ? float_relation_greater : float_relation_less;
        }
        return a.sign ? float_relation_less : float_relation_greater;
    }
    // An infinity is involved.
    if (a.cls == float_class_inf && b.cls == float_class_inf) {
        if (a.sign == b.sign) {
            return float_relation_equal;
        }
        return a.sign ? float_relation_less : float_relation_greater;
    }
    if (a.cls == float_class_inf) {
        return a.sign ? float_relation_less : float_relation_greater;
    }
    sf_assert(b.cls == float_class_inf);
    return b.sign ? float_relation_greater : float_relation_less;
}

template <class P> static P parts_minmax(const P &a, const P &b, FloatStatus *s, int flags)
{
    typedef PT<P> T;
    int ab_mask = cmask(a.cls) | cmask(b.cls);
    if (ab_mask & float_cmask_anynan) {
        // Either flag lets a number win over a quiet NaN. Without them a NaN operand leads to
        // parts_pick_nan.
        bool number = flags & (float_minmax_number | float_minmax_number_snan);
        if (!number) {
            return parts_pick_nan(a, b, s);
        }
        bool both = is_nan(a.cls) && is_nan(b.cls);
        if (ab_mask & float_cmask_snan) {
            // One signaling NaN against a number still raises invalid but returns the number. Two
            // NaNs, or the plain number flag, give a NaN.
            if ((flags & float_minmax_number_snan) && !both) {
                s->exception_flags |= float_exc_invalid;
                return is_nan(a.cls) ? b : a;
            }
            return parts_pick_nan(a, b, s);
        }
        if (both) {
            return parts_pick_nan(a, b, s);
        }
        if (ab_mask & float_cmask_denormal) {
            s->exception_flags |= float_exc_input_denormal;
        }
        return is_nan(a.cls) ? b : a;
    }
    if (ab_mask & float_cmask_denormal) {
        s->exception_flags |= float_exc_input_denormal;
    }
    // Gives zeros and infinities exponents beyond those of finite numbers, because their stored
    // exponent is no magnitude. One integer comparison then orders the classes.
    auto key_exp = [](const P &p) -> int32_t {
        switch (p.cls) {
        case float_class_zero:
            return INT32_MIN;
        case float_class_inf:
            return INT32_MAX;
        default:
            return p.exp;
        }
    };
    int32_t ea = key_exp(a), eb = key_exp(b);
    int cmp; // magnitude: -1 a smaller, 0 equal, 1 a larger
    if (ea != eb) {
        cmp = ea < eb ? -1 : 1;
    } else if (is_anynorm(a.cls)) {
        auto fa = T::get(a), fb = T::get(b);
        cmp = fa == fb ? 0 : (fa < fb ? -1 : 1);
    } else {
        cmp = 0;
    }
    bool want_min = flags & float_minmax_min;
    // Magnitude mode decides here only if the magnitudes differ; equal ones fall through to the
    // sign test, so the minimum of -2 and 2 is -2.
    if (cmp != 0 && (flags & float_minmax_magnitude)) {
        return (want_min ? cmp < 0 : cmp > 0) ? a : b;
    }
    // Also orders the zeros, with -0 below +0.
    if (a.sign != b.sign) {
        bool a_neg = a.sign;
        return (want_min ? a_neg : !a_neg) ? a : b;
    }
    if (cmp == 0) {
        return a;
    }
    // Same sign: signed order follows magnitude for positive values.
    bool a_less = a.sign ? cmp > 0 : cmp < 0;
    return (want_min ? a_less : !a_less) ? a : b;
}

// The integer of sign neg and magnitude mag, times 2**scale (scale clamped
// to +-65536).
static inline FloatParts64 int_parts(bool neg, uint64_t mag, int scale)
{
    FloatParts64 p;
    // Zero is positive even if neg is set, and it needs this exit because counting leading zeros
    // of 0 is undefined.
    if (mag == 0) {
        p.cls = float_class_zero;
        p.sign = 0;
        p.exp = 0;
        p.frac = 0;
        return p;
    }
    int z = __builtin_clzll(mag);
    p.cls = float_class_normal;
    p.sign = neg;
    p.frac = mag << z;
    // The clamp keeps the exponent sum from overflowing while still pushing it beyond the range of
    // every format above.
    if (scale > 65536) {
        scale = 65536;
    } else if (scale < -65536) {
        scale = -65536;
    }
    // For magnitude 5 there are 61 leading zeros, so the exponent is 63 - 61 = 2 and the fraction
    // 1.25, before scaling.
    p.exp = 63 - z + scale;
    return p;
}

} // namespace sfparts
