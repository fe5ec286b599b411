// NaN rules and special values: raw quiet/signalling predicates, silencing,
// default NaNs, the default 80-bit infinity and raw input flushing.
#include "fpu/softfloat-internal.h"

#include <cstdio>
#include <cstdlib>

using namespace sfparts;

// Turns the NaN and flushing settings of a FloatStatus into concrete bit patterns and answers for
// each format. The default-NaN pattern is first expanded to a fraction whose quiet bit sits at bit
// 62, and the typed functions shift that fraction down to their own width. Silencing goes the
// other way, lifting a raw fraction to the same alignment before the rule is applied. The quiet
// and signalling tests read raw encodings directly, without unpacking. A status must have its
// pattern set before a default NaN is requested, because zero trips an assertion.
void softfloat_assert_fail(const char *file, int line, const char *func, const char *cond)
{
    fprintf(stderr, "%s:%d: %s: assertion failed: (%s)\n", file, line, func, cond);
    fflush(stderr);
    abort();
}

namespace sfparts {

void parts_default_nan(FloatParts64 &p, FloatStatus *s)
{
    // A zero pattern means the owner has not set one. It would give sign 0 and fraction 0, which
    // packs as an infinity and not as a NaN.
    sf_assert(s->dnan_pattern != 0);
    uint8_t pat = s->dnan_pattern;
    p.cls = float_class_qnan;
    p.sign = pat >> 7;
    p.exp = INT32_MAX;
    // Pattern bits 6 to 0 land in bits 62 to 56, and bit 0 is repeated through the 56 bits below.
    // 0xC0 gives sign 1 with only bit 62 set; 0x7F gives sign 0 with all 63 bits set.
    p.frac = ((uint64_t)(pat & 0x7F) << 56) | ((pat & 1) ? ((uint64_t)1 << 56) - 1 : 0);
}

void parts_default_nan(FloatParts128 &p, FloatStatus *s)
{
    sf_assert(s->dnan_pattern != 0);
    uint8_t pat = s->dnan_pattern;
    p.cls = float_class_qnan;
    p.sign = pat >> 7;
    p.exp = INT32_MAX;
    p.frac_hi = ((uint64_t)(pat & 0x7F) << 56) | ((pat & 1) ? ((uint64_t)1 << 56) - 1 : 0);
    // The repeated bit has to run on through the low word, or pattern 0x7F would leave a float128
    // NaN ending in zeros.
    p.frac_lo = (pat & 1) ? ~(uint64_t)0 : 0;
}

} // namespace sfparts

void parts64_default_nan(FloatParts64 *p, FloatStatus *s)
{
    parts_default_nan(*p, s);
}
void parts128_default_nan(FloatParts128 *p, FloatStatus *s)
{
    parts_default_nan(*p, s);
}
void parts64_return_nan(FloatParts64 *a, FloatStatus *s)
{
    parts_return_nan(*a, s);
}
void parts128_return_nan(FloatParts128 *a, FloatStatus *s)
{
    parts_return_nan(*a, s);
}
// The chosen NaN replaces *a and the same pointer is returned, so a caller that still needs the
// first operand must copy it beforehand.
FloatParts64 *parts64_pick_nan(FloatParts64 *a, FloatParts64 *b, FloatStatus *s)
{
    FloatParts64 r = parts_pick_nan(*a, *b, s);
    *a = r;
    return a;
}
FloatParts128 *parts128_pick_nan(FloatParts128 *a, FloatParts128 *b, FloatStatus *s)
{
    FloatParts128 r = parts_pick_nan(*a, *b, s);
    *a = r;
    return a;
}

// Raw predicates: qbit is the quiet-bit value of a NaN.
static bool raw_is_quiet(bool nan, bool qbit, FloatStatus *s)
{
    if (!nan) {
        return false;
    }
    // With float_snan_none the quiet bit carries no meaning, so the default branch counts each NaN
    // as quiet.
    switch (get_snan_rule(s)) {
    case float_snan_bit_is_zero:
        return qbit;
    case float_snan_bit_is_one:
        return !qbit;
    default:
        return true;
    }
}
// Complement of raw_is_quiet among NaNs: for one rule exactly one of the two is true, and both are
// false for a number.
static bool raw_is_signaling(bool nan, bool qbit, FloatStatus *s)
{
    if (!nan) {
        return false;
    }
    switch (get_snan_rule(s)) {
    case float_snan_bit_is_zero:
        return !qbit;
    case float_snan_bit_is_one:
        return qbit;
    default:
        return false;
    }
}

// NANTEST and QBIT are expressions pasted into the generated bodies, so they must refer to the
// operand by the parameter name a.
#define RAW_NAN_PREDICATES(T, P, NANTEST, QBIT)                                                                 \
    bool P##_is_quiet_nan(T a, FloatStatus *s)                                                                  \
    {                                                                                                          \
        return raw_is_quiet(NANTEST, QBIT, s);                                                                 \
    }                                                                                                          \
    bool P##_is_signaling_nan(T a, FloatStatus *s)                                                             \
    {                                                                                                          \
        return raw_is_signaling(NANTEST, QBIT, s);                                                             \
    }

// With the sign masked off, anything above the infinity encoding is a NaN: for float16, 0x7C00
// fails while 0x7C01 and 0xFE00 pass. The two-word formats need separate exponent and fraction
// tests.
RAW_NAN_PREDICATES(float16, float16, (a & 0x7FFF) > 0x7C00, (a >> 9) & 1)
RAW_NAN_PREDICATES(bfloat16, bfloat16, (a & 0x7FFF) > 0x7F80, (a >> 6) & 1)
RAW_NAN_PREDICATES(float32, float32, (a & 0x7FFFFFFF) > 0x7F800000, (a >> 22) & 1)
RAW_NAN_PREDICATES(float64, float64, (a & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull, (a >> 51) & 1)
RAW_NAN_PREDICATES(floatx80, floatx80, (a.high & 0x7FFF) == 0x7FFF && (a.low << 1) != 0, (a.low >> 62) & 1)
RAW_NAN_PREDICATES(float128, float128,
                   (a.high & 0x7FFF000000000000ull) == 0x7FFF000000000000ull &&
                       ((a.high & 0x0000FFFFFFFFFFFFull) | a.low) != 0,
                   (a.high >> 47) & 1)

// Silencing a raw NaN: move its top fraction bits to the canonical quiet-bit
// position (bit 62), apply the rule and move back.
static uint64_t silence_raw(uint64_t frac, int frac_size, FloatStatus *s)
{
    // For float32 the shift is 63 - 23 = 40, which takes quiet bit 22 to bit 62.
    int shift = 63 - frac_size;
    uint64_t w = silence_topword(frac << shift, s);
    return w >> shift;
}

float16 float16_silence_nan(float16 a, FloatStatus *s)
{
    return (a & ~0x3FF) | silence_raw(a & 0x3FF, 10, s);
}
bfloat16 bfloat16_silence_nan(bfloat16 a, FloatStatus *s)
{
    return (a & ~0x7F) | silence_raw(a & 0x7F, 7, s);
}
float32 float32_silence_nan(float32 a, FloatStatus *s)
{
    return (a & ~0x7FFFFFu) | silence_raw(a & 0x7FFFFF, 23, s);
}
float64 float64_silence_nan(float64 a, FloatStatus *s)
{
    const uint64_t m = (1ull << 52) - 1;
    return (a & ~m) | silence_raw(a & m, 52, s);
}
float128 float128_silence_nan(float128 a, FloatStatus *s)
{
    // The top word of the unpacked fraction holds fraction bits 111..48 of
    // the high word's 48 bits and the low word's top 16 bits.
    uint64_t top = (a.high << 15) | (a.low >> 49);
    uint64_t newtop = silence_topword(top, s);
    uint64_t diff = top ^ newtop; // only bits 62 and 61 can change
    // Bits 62 and 61 of top come from bits 47 and 46 of the high word, so the shift by 15 flips
    // them in place and the low word never changes.
    a.high ^= diff >> 15;
    return a;
}
floatx80 floatx80_silence_nan(floatx80 a, FloatStatus *s)
{
    // Setting bit 62 makes a NaN quiet only under the rule where a clear quiet bit signals, hence
    // the assertion. Bit 63 is the explicit integer bit.
    sf_assert(get_snan_rule(s) == float_snan_bit_is_zero);
    a.low |= (1ull << 63) | (1ull << 62);
    return a;
}

float16 float16_default_nan(FloatStatus *s)
{
    FloatParts64 p;
    parts_default_nan(p, s);
    // The top fraction bit moves from 62 to 9, a distance of 53, so pattern 0xC0 gives 0xFE00. The
    // other formats differ in this distance.
    return (float16)((p.sign << 15) | (0x1F << 10) | (p.frac >> 53 & 0x3FF));
}
bfloat16 bfloat16_default_nan(FloatStatus *s)
{
    FloatParts64 p;
    parts_default_nan(p, s);
    return (bfloat16)((p.sign << 15) | (0xFF << 7) | (p.frac >> 56 & 0x7F));
}
float32 float32_default_nan(FloatStatus *s)
{
    FloatParts64 p;
    parts_default_nan(p, s);
    return ((uint32_t)p.sign << 31) | (0xFFu << 23) | (uint32_t)(p.frac >> 40 & 0x7FFFFF);
}
float64 float64_default_nan(FloatStatus *s)
{
    FloatParts64 p;
    parts_default_nan(p, s);
    return ((uint64_t)p.sign << 63) | (0x7FFull << 52) | (p.frac >> 11 & ((1ull << 52) - 1));
}
float128 float128_default_nan(FloatStatus *s)
{
    FloatParts128 p;
    parts_default_nan(p, s);
    // Both words are shifted as one value so that bits leaving the high word enter the low one;
    // bit 126 ends at bit 111, which is bit 47 of r.high.
    u128 f = (((u128)p.frac_hi << 64) | p.frac_lo) >> 15;
    float128 r;
    r.low = (uint64_t)f;
    r.high = ((uint64_t)p.sign << 63) | (0x7FFFull << 48) | ((uint64_t)(f >> 64) & 0xFFFFFFFFFFFFull);
    return r;
}
floatx80 floatx80_default_nan(FloatStatus *s)
{
    FloatParts128 p;
    parts_default_nan(p, s);
    floatx80 r;
    // The fraction is already aligned for this format, but the integer bit is explicit and has to
    // be added: pattern 0xC0 gives 0xC000000000000000.
    r.low = p.frac_hi | (1ull << 63);
    r.high = (uint16_t)((p.sign << 15) | 0x7FFF);
    return r;
}
floatx80 floatx80_default_inf(bool sign, FloatStatus *s)
{
    floatx80 r;
    r.high = (uint16_t)((sign << 15) + 0x7FFF);
    r.low = (s->x80_behaviour & floatx80_inf_int_bit_clear) ? 0 : (1ull << 63);
    return r;
}

// A zero exponent with a nonzero fraction marks a denormal. True zeros fail the fraction test and
// raise no flag. The sign survives flushing: float32 0x80000001 becomes 0x80000000.
#define SQUASH(T, P, EXPMASK, FRACMASK, SIGN)                                                                   \
    T P##_squash_input_denormal(T a, FloatStatus *s)                                                           \
    {                                                                                                          \
        if (s->flush_inputs_to_zero && (a & (EXPMASK)) == 0 && (a & (FRACMASK)) != 0) {                        \
            s->exception_flags |= float_exc_input_flushed;                                                     \
            return (T)(a & (SIGN));                                                                            \
        }                                                                                                      \
        return a;                                                                                              \
    }
SQUASH(float16, float16, 0x7C00, 0x3FF, 0x8000)
SQUASH(bfloat16, bfloat16, 0x7F80, 0x7F, 0x8000)
SQUASH(float32, float32, 0x7F800000u, 0x7FFFFFu, 0x80000000u)
SQUASH(float64, float64, 0x7FF0000000000000ull, 0xFFFFFFFFFFFFFull, 0x8000000000000000ull)

FloatStatus float_status_x86_sse(void)
{
    // Fields not written below keep their zero values, which select nearest-even rounding, no
    // flushing and no flags raised.
    FloatStatus s = {};
    s.nan2_rule = float_2nan_prop_x87;
    s.dnan_pattern = 0xC0;
    s.nan3_rule = float_3nan_prop_abc;
    s.infzeronan_rule = float_infzeronan_addend;
    s.infzeronan_no_invalid = 1;
    return s;
}

// Leaves nan3_rule and infzeronan_rule at none, so this record is not set up for fused
// multiply-add.
FloatStatus float_status_x86_x87(void)
{
    FloatStatus s = {};
    s.nan2_rule = float_2nan_prop_x87;
    s.dnan_pattern = 0xC0;
    s.x80_precision = floatx80_prec_64;
    return s;
}
