// Software floating point: format records, canonicalization, rounding and
// packing, and the typed operations of every format. The algorithms on
// unpacked values are in softfloat-parts.h, shared by the 64-bit and
// 128-bit fraction widths.
#include "fpu/softfloat-parts.h"

#include <cmath>
#include <cstring>

using namespace sfparts;

// Converts between packed encodings and unpacked parts for each format. Going in, raw fields are
// split by a parameter record and then canonicalized; going out, the parts are rounded to the
// target format first and only then assembled into bits. Most formats share the 64-bit helpers,
// float128 and floatx80 use 128-bit parts, and the tiny four-bit format is decoded by hand. The
// pack functions overwrite the parts they are given, so a caller must not reuse them as operands
// afterwards. Exceptions from both directions gather in the FloatStatus.
const FloatFormatParams float16_params = k_float16;
const FloatFormatParams float16_params_ahp = k_float16_ahp;
const FloatFormatParams bfloat16_params = k_bfloat16;
const FloatFormatParams float32_params = k_float32;
const FloatFormatParams float64_params = k_float64;
const FloatFormatParams float128_params = k_float128;
const FloatFormatParams floatx80_params[3] = {k_floatx80[0], k_floatx80[1], k_floatx80[2]};
const FloatFormatParams float8_e5m2_params = k_float8_e5m2;
const FloatFormatParams float8_e4m3_params = k_float8_e4m3;
const FloatFormatParams float4_e2m1_params = k_float4_e2m1;

// ---- Canonicalization --------------------------------------------------------

void parts64_canonicalize(FloatParts64 *p, FloatStatus *s, const FloatFormatParams *fmt)
{
    parts_canonicalize(*p, s, fmt);
}
void parts128_canonicalize(FloatParts128 *p, FloatStatus *s, const FloatFormatParams *fmt)
{
    parts_canonicalize(*p, s, fmt);
}
void parts64_uncanon(FloatParts64 *p, FloatStatus *s, const FloatFormatParams *fmt, bool saturate)
{
    parts_uncanon(*p, s, fmt, saturate);
}
void parts128_uncanon(FloatParts128 *p, FloatStatus *s, const FloatFormatParams *fmt, bool saturate)
{
    parts_uncanon(*p, s, fmt, saturate);
}

static inline void unpack_raw64(FloatParts64 *p, uint64_t raw, const FloatFormatParams *fmt)
{
    int fs = fmt->frac_size, es = fmt->exp_size;
    p->cls = float_class_unclassified;
    // The fields are cut out in place, with nothing shifted or unbiased yet. Float32 0xC0A00000,
    // which is -5, gives sign 1, exponent 129 and fraction 0x200000.
    p->sign = (raw >> (fs + es)) & 1;
    p->exp = (int32_t)((raw >> fs) & ((1u << es) - 1));
    p->frac = raw & ((1ull << fs) - 1);
}

static inline void unpack_canonical64(FloatParts64 *p, uint64_t raw, FloatStatus *s, const FloatFormatParams *params)
{
    unpack_raw64(p, raw, params);
    parts_canonicalize(*p, s, params);
}

// The parameter record comes from the caller, so one 16-bit layout can be read under
// float16_params or float16_params_ahp.
void float16a_unpack_canonical(FloatParts64 *p, float16 f, FloatStatus *s, const FloatFormatParams *params)
{
    unpack_canonical64(p, f, s, params);
}
void float16_unpack_canonical(FloatParts64 *p, float16 f, FloatStatus *s)
{
    float16a_unpack_canonical(p, f, s, &float16_params);
}
void bfloat16_unpack_canonical(FloatParts64 *p, bfloat16 f, FloatStatus *s)
{
    unpack_canonical64(p, f, s, &bfloat16_params);
}
void float32_unpack_canonical(FloatParts64 *p, float32 f, FloatStatus *s)
{
    unpack_canonical64(p, f, s, &float32_params);
}
void float64_unpack_canonical(FloatParts64 *p, float64 f, FloatStatus *s)
{
    unpack_canonical64(p, f, s, &float64_params);
}
void float8_e5m2_unpack_canonical(FloatParts64 *p, float8_e5m2 f, FloatStatus *s)
{
    unpack_canonical64(p, f, s, &float8_e5m2_params);
}
void float8_e4m3_unpack_canonical(FloatParts64 *p, float8_e4m3 f, FloatStatus *s)
{
    unpack_canonical64(p, f, s, &float8_e4m3_params);
}
// Every exponent of this format from 1 to 3 holds ordinary numbers, so no infinity or NaN comes
// out. The encoding 0111 has exponent 3 - 1 = 2 and significand 1.5, which is 6.
void float4_e2m1_unpack_canonical(FloatParts64 *p, float4_e2m1 f, FloatStatus *s)
{
    p->sign = (f >> 3) & 1;
    int e = (f >> 1) & 3, m = f & 1;
    if (e != 0) {
        p->cls = float_class_normal;
        p->exp = e - 1;
        p->frac = (1ull << 63) | ((uint64_t)m << 62);
    } else if (m == 0) {
        p->cls = float_class_zero;
        p->exp = 0;
        p->frac = 0;
    } else if (s->flush_inputs_to_zero) {
        // The sign was stored before the cases split, so a flushed negative denormal becomes a
        // negative zero.
        s->exception_flags |= float_exc_input_flushed;
        p->cls = float_class_zero;
        p->exp = 0;
        p->frac = 0;
    } else {
        p->cls = float_class_denormal;
        // The one nonzero denormal magnitude is 0.5, stored already normalized as 1.0 times 2^-1.
        p->exp = -1;
        p->frac = 1ull << 63;
    }
}
void float128_unpack_canonical(FloatParts128 *p, float128 f, FloatStatus *s)
{
    p->cls = float_class_unclassified;
    p->sign = f.high >> 63;
    p->exp = (f.high >> 48) & 0x7FFF;
    p->frac_hi = f.high & 0xFFFFFFFFFFFFull;
    p->frac_lo = f.low;
    parts_canonicalize(*p, s, &float128_params);
}

// Returns false, with invalid raised, when x80_behaviour does not admit the encoding. The parts
// are then only partly written and must not be used; the callers in softfloat-x80.cpp substitute
// the default NaN.
bool floatx80_unpack_canonical(FloatParts128 *p, floatx80 f, FloatStatus *s)
{
    sf_assert(s->x80_precision != 3);
    int e = f.high & 0x7FFF;
    bool j = f.low >> 63;
    p->sign = f.high >> 15;
    p->frac_lo = 0;
    if (!j) {
        if (e == 0) {
            p->exp = 0;
            p->frac_hi = f.low;
            // Operands are read with the full-precision record whatever x80_precision holds,
            // because the reduced precisions apply to results and not to inputs.
            parts_canonicalize(*p, s, &floatx80_params[0]);
            return true;
        }
        if (e == 0x7FFF) {
            if (f.low != 0) {
                // The maximum exponent without the integer bit is a NaN or infinity pattern that
                // has to be allowed explicitly, each by its own flag.
                if (!(s->x80_behaviour & floatx80_pseudo_nan_ok)) {
                    s->exception_flags |= float_exc_invalid;
                    return false;
                }
                p->frac_hi = f.low;
                p->exp = 0x7FFF;
                p->cls = nan_class(p->frac_hi, s);
                return true;
            }
            if (!(s->x80_behaviour & floatx80_pseudo_inf_ok)) {
                s->exception_flags |= float_exc_invalid;
                return false;
            }
            p->cls = float_class_inf;
            p->exp = 0;
            p->frac_hi = 0;
            return true;
        }
        if (!(s->x80_behaviour & floatx80_unnormal_ok)) {
            s->exception_flags |= float_exc_invalid;
            return false;
        }
        p->cls = float_class_normal;
        p->exp = e - 16383;
        p->frac_hi = f.low | (1ull << 63);
        return true;
    }
    if (e == 0x7FFF) {
        // The integer bit is removed so that the fraction looks like that of a format with an
        // implicit bit, with the quiet bit at 62. What is left tells infinity from NaN.
        uint64_t rest = f.low & ~(1ull << 63);
        p->exp = 0x7FFF;
        if (rest == 0) {
            p->cls = float_class_inf;
            p->frac_hi = 0;
        } else {
            p->frac_hi = rest;
            p->cls = nan_class(rest, s);
        }
        return true;
    }
    // An exponent of 0 with the integer bit set also arrives here and is left to
    // parts_canonicalize.
    p->exp = e;
    p->frac_hi = f.low;
    parts_canonicalize(*p, s, &floatx80_params[0]);
    return true;
}

// ---- Packing --------------------------------------------------------------

static inline uint64_t pack_raw64(const FloatParts64 *p, const FloatFormatParams *fmt)
{
    // Needs parts that parts_uncanon has already brought to field form. The masks stop bits above
    // a field, such as an integer bit over the fraction, from spilling into the next one.
    int fs = fmt->frac_size, es = fmt->exp_size;
    return ((uint64_t)p->sign << (fs + es)) | ((uint64_t)(p->exp & ((1 << es) - 1)) << fs) |
           (p->frac & ((1ull << fs) - 1));
}

float16 float16_round_pack_canonical(FloatParts64 *p, FloatStatus *s)
{
    parts_uncanon(*p, s, &float16_params, false);
    return (float16)pack_raw64(p, &float16_params);
}
bfloat16 bfloat16_round_pack_canonical(FloatParts64 *p, FloatStatus *s)
{
    parts_uncanon(*p, s, &bfloat16_params, false);
    return (bfloat16)pack_raw64(p, &bfloat16_params);
}
float32 float32_round_pack_canonical(FloatParts64 *p, FloatStatus *s)
{
    parts_uncanon(*p, s, &float32_params, false);
    return (float32)pack_raw64(p, &float32_params);
}
float64 float64_round_pack_canonical(FloatParts64 *p, FloatStatus *s)
{
    parts_uncanon(*p, s, &float64_params, false);
    return pack_raw64(p, &float64_params);
}
// The two 8-bit formats let the caller choose saturation; the other pack functions here pass
// false.
float8_e5m2 float8_e5m2_round_pack_canonical(FloatParts64 *p, FloatStatus *s, bool saturate)
{
    parts_uncanon(*p, s, &float8_e5m2_params, saturate);
    return (float8_e5m2)pack_raw64(p, &float8_e5m2_params);
}
float8_e4m3 float8_e4m3_round_pack_canonical(FloatParts64 *p, FloatStatus *s, bool saturate)
{
    parts_uncanon(*p, s, &float8_e4m3_params, saturate);
    return (float8_e4m3)pack_raw64(p, &float8_e4m3_params);
}
float128 float128_round_pack_canonical(FloatParts128 *p, FloatStatus *s)
{
    parts_uncanon(*p, s, &float128_params, false);
    float128 r;
    r.high = ((uint64_t)p->sign << 63) | ((uint64_t)(p->exp & 0x7FFF) << 48) | (p->frac_hi & 0xFFFFFFFFFFFFull);
    r.low = p->frac_lo;
    return r;
}

floatx80 floatx80_round_pack_canonical(FloatParts128 *p, FloatStatus *s)
{
    int prec = s->x80_precision;
    sf_assert(prec != 3);
    const FloatFormatParams *fmt = &floatx80_params[prec];
    uint64_t sig;
    int exp;
    switch (p->cls) {
    case float_class_zero:
        exp = 0;
        sig = 0;
        break;
    case float_class_normal:
    case float_class_denormal:
        if (prec == floatx80_prec_64) {
            // At full precision both fraction words take part in rounding, and the rounded
            // significand with its integer bit ends up in frac_hi.
            parts_uncanon_normal(*p, s, fmt, false);
            sig = p->frac_hi;
            exp = p->exp;
        } else {
            FloatParts64 p64;
            p64.cls = p->cls;
            p64.sign = p->sign;
            p64.exp = p->exp;
            // The reduced precisions round in 64-bit parts. The low word survives as a sticky bit,
            // so a value just off a tie is not mistaken for one.
            p64.frac = p->frac_hi | (p->frac_lo != 0);
            parts_uncanon_normal(p64, s, fmt, false);
            p->cls = p64.cls;
            sig = p64.frac;
            exp = p64.exp;
        }
        // Rounding may have overflowed into the infinity exponent. The significand must then be
        // the infinity pattern, or the result would not read back as one.
        if (exp == 0x7FFF) {
            sig = (s->x80_behaviour & floatx80_inf_int_bit_clear) ? 0 : (1ull << 63);
        }
        break;
    case float_class_inf:
        exp = 0x7FFF;
        sig = (s->x80_behaviour & floatx80_inf_int_bit_clear) ? 0 : (1ull << 63);
        break;
    case float_class_qnan:
    case float_class_snan:
        exp = 0x7FFF;
        // Restores the integer bit that unpacking strips from a NaN.
        sig = p->frac_hi | (1ull << 63);
        break;
    default:
        sf_unreachable();
    }
    floatx80 r;
    r.low = sig;
    r.high = (uint16_t)((p->sign << 15) | (exp & 0x7FFF));
    return r;
}

static float64 float64r32_pack_raw(FloatParts64 *p)
{
    uint64_t sign = (uint64_t)p->sign << 63;
    switch (p->cls) {
    case float_class_zero:
        return sign;
    case float_class_inf:
        return sign | (0x7FFull << 52);
    case float_class_qnan:
    case float_class_snan:
        // After single rounding the fraction has 23 bits, and 52 - 23 = 29 places move quiet bit
        // 22 to bit 51.
        return sign | (0x7FFull << 52) | ((p->frac & 0x7FFFFF) << 29);
    default:
        break;
    }
    // Normal or denormal after rounding to single precision.
    if (p->exp == 0) {
        // The value rounded away to nothing; a count of leading zeros needs a nonzero argument.
        if (p->frac == 0) {
            return sign;
        }
        int sh = __builtin_clzll(p->frac);
        // A single denormal is frac times 2^-149, and becomes a normal double. Its leading bit
        // sits at 63 - sh, so the biased exponent is 1023 - 149 + 63 - sh = 937 - sh. For frac =
        // 1, sh is 63 and the exponent is 874, meaning 2^-149.
        return sign | ((uint64_t)(937 - sh) << 52) | (((p->frac << sh) >> 11) & ((1ull << 52) - 1));
    }
    if (p->exp == 255) { // overflow to infinity
        return sign | (0x7FFull << 52);
    }
    // The bias changes from 127 to 1023, a difference of 896: single exponent 127 becomes 1023,
    // which is 1.0 in both.
    return sign | ((uint64_t)(p->exp + 896) << 52) | ((p->frac & 0x7FFFFF) << 29);
}

// Produces a double-format value with single range and precision. Rounding with float32_params
// must come first, because the packer reads the exponent and fraction as single-precision fields.
float64 float64r32_round_pack_canonical(FloatParts64 *p, FloatStatus *s)
{
    parts_uncanon(*p, s, &float32_params, false);
    return float64r32_pack_raw(p);
}

