// Shared internals of the software floating point: assertions, the fraction
// traits that let one algorithm serve FloatParts64 and FloatParts128, and
// the NaN rules. Included only by the library's own sources.
#pragma once

#include "fpu/softfloat.h"
#include "fpu/softfloat-wide.h"

// Declared noreturn, so a switch whose default calls sf_unreachable() needs no value returned
// after it, as in silence_topword.
[[noreturn]] void softfloat_assert_fail(const char *file, int line, const char *func, const char *cond);

// The test is compiled in unconditionally here and evaluates its condition once. The do/while
// wrapper makes the macro a single statement, so it can stand before an else.
#define sf_assert(cond)                                                                                         \
    do {                                                                                                       \
        if (__builtin_expect(!(cond), 0)) {                                                                    \
            softfloat_assert_fail(__FILE__, __LINE__, __func__, #cond);                                        \
        }                                                                                                      \
    } while (0)
#define sf_unreachable() softfloat_assert_fail(__FILE__, __LINE__, __func__, "code should not be reached")

namespace sfparts {

using sfwide::u128;
using sfwide::U256;

// The primary template has no body, so using an algorithm with a parts type other than the two
// specialised below fails to compile.
template <class P> struct PT;

template <> struct PT<FloatParts64> {
    typedef uint64_t F; // fraction
    typedef u128 W;     // double-width fraction
    static constexpr int BITS = 64;
    static F get(const FloatParts64 &p) { return p.frac; }
    static void set(FloatParts64 &p, F f) { p.frac = f; }
    static F top() { return (F)1 << 63; }
    // Leaves 64 zero bits below the fraction, so narrow_jam(widen(f)) gives f back.
    static W widen(F f) { return (W)f << 64; }
    // A nonzero dropped half is folded into bit 0, so rounding still sees that something lay
    // below. A high half of 0x8000000000000400 is an exact tie for a 53-bit result; with a low
    // half of 1 it becomes 0x8000000000000401 and rounds up.
    static F narrow_jam(const W &w) { return (F)(w >> 64) | ((uint64_t)w != 0); }
    // Bit 62 of the most significant word: the quiet bit position.
    static uint64_t topword(const FloatParts64 &p) { return p.frac; }
    static void set_topword(FloatParts64 &p, uint64_t v) { p.frac = v; }
};

template <> struct PT<FloatParts128> {
    typedef u128 F;
    typedef U256 W;
    static constexpr int BITS = 128;
    // The cast must come before the shift: shifting the 64-bit word itself by 64 is undefined.
    static F get(const FloatParts128 &p) { return ((u128)p.frac_hi << 64) | p.frac_lo; }
    static void set(FloatParts128 &p, F f)
    {
        p.frac_hi = (uint64_t)(f >> 64);
        p.frac_lo = (uint64_t)f;
    }
    static F top() { return (F)1 << 127; }
    static W widen(F f) { return sfwide::u256_from(f, 0); }
    static F narrow_jam(const W &w) { return sfwide::hi128(w) | (sfwide::lo128(w) != 0); }
    static uint64_t topword(const FloatParts128 &p) { return p.frac_hi; }
    static void set_topword(FloatParts128 &p, uint64_t v) { p.frac_hi = v; }
};

// Gives each class its own bit, so membership in a set of classes can be tested with one AND.
static inline int cmask(FloatClass c)
{
    return 1 << c;
}

static inline bool is_nan(FloatClass c)
{
    return c == float_class_qnan || c == float_class_snan;
}
static inline bool is_anynorm(FloatClass c)
{
    return c == float_class_normal || c == float_class_denormal;
}

static inline FloatRoundMode get_rm(const FloatStatus *s)
{
    return (FloatRoundMode)s->rounding_mode;
}

static inline int get_snan_rule(const FloatStatus *s)
{
    int r = s->snan_rule;
    // Without this check nan_class would accept 3 through its default case and call the NaN quiet.
    sf_assert(r != 3);
    return r;
}
static inline bool get_ftz_before_rounding(const FloatStatus *s)
{
    return s->ftz_before_rounding;
}

// Classifies a NaN fraction (canonical position) by the status's rule.
static inline FloatClass nan_class(uint64_t topword, const FloatStatus *s)
{
    // Bit 62 lies just below the leading bit 63. When it is set, the NaN is quiet under
    // float_snan_bit_is_zero and signalling under float_snan_bit_is_one.
    bool qbit = (topword >> 62) & 1;
    switch (get_snan_rule(s)) {
    case float_snan_bit_is_zero:
        return qbit ? float_class_qnan : float_class_snan;
    case float_snan_bit_is_one:
        return qbit ? float_class_snan : float_class_qnan;
    default:
        return float_class_qnan;
    }
}

// Makes the NaN fraction word quiet.
static inline uint64_t silence_topword(uint64_t w, const FloatStatus *s)
{
    switch (get_snan_rule(s)) {
    case float_snan_bit_is_zero:
        return w | ((uint64_t)1 << 62);
    case float_snan_bit_is_one:
        // Clearing bit 62 could leave an empty fraction, which would no longer encode a NaN, so
        // bit 61 is set to keep it nonzero.
        return (w & ~((uint64_t)1 << 62)) | ((uint64_t)1 << 61);
    default:
        sf_unreachable();
    }
}

template <class P> static inline void parts_silence_nan(P &p, const FloatStatus *s)
{
    // Fraction and class change together, because later steps test cls and not the quiet bit.
    PT<P>::set_topword(p, silence_topword(PT<P>::topword(p), s));
    p.cls = float_class_qnan;
}

void parts_default_nan(FloatParts64 &p, FloatStatus *s);
void parts_default_nan(FloatParts128 &p, FloatStatus *s);

template <class P> static void parts_return_nan(P &a, FloatStatus *s)
{
    // A signalling input raises the flags in either mode; default_nan_mode only decides which NaN
    // comes out.
    if (a.cls == float_class_snan) {
        s->exception_flags |= float_exc_invalid | float_exc_invalid_snan;
        if (s->default_nan_mode) {
            parts_default_nan(a, s);
        } else {
            parts_silence_nan(a, s);
        }
        return;
    }
    sf_assert(a.cls == float_class_qnan);
    if (s->default_nan_mode) {
        parts_default_nan(a, s);
    }
}

template <class P> static P parts_pick_nan(const P &a, const P &b, FloatStatus *s)
{
    bool a_snan = a.cls == float_class_snan, b_snan = b.cls == float_class_snan;
    bool a_nan = is_nan(a.cls), b_nan = is_nan(b.cls);
    sf_assert(a_nan || b_nan);
    // The flags are raised before an operand is chosen, so a signalling NaN is reported even when
    // the other operand is returned.
    if (a_snan || b_snan) {
        s->exception_flags |= float_exc_invalid | float_exc_invalid_snan;
    }
    P r;
    if (s->default_nan_mode) {
        parts_default_nan(r, s);
        return r;
    }
    bool take_a;
    switch (s->nan2_rule) {
    case float_2nan_prop_snan_ab:
        take_a = (a_snan || b_snan) ? a_snan : a_nan;
        break;
    case float_2nan_prop_snan_ba:
        // With a signalling NaN present, !b_snan means it is a; otherwise !b_nan means that a is
        // the NaN, by the assertion above.
        take_a = (a_snan || b_snan) ? !b_snan : !b_nan;
        break;
    case float_2nan_prop_ab:
        take_a = a_nan;
        break;
    case float_2nan_prop_ba:
        take_a = !b_nan;
        break;
    case float_2nan_prop_x87:
        // A lone NaN wins, then a quiet one over a signalling one, then the larger fraction, then
        // the positive sign. If both are still equal, b is taken.
        if (!b_nan) {
            take_a = true;
        } else if (!a_nan) {
            take_a = false;
        } else if (a_snan != b_snan) {
            take_a = !a_snan;
        } else {
            auto fa = PT<P>::get(a), fb = PT<P>::get(b);
            if (fa != fb) {
                take_a = fa > fb;
            } else if (a.sign != b.sign) {
                take_a = !a.sign;
            } else {
                take_a = false;
            }
        }
        break;
    default:
        sf_unreachable();
    }
    r = take_a ? a : b;
    // Silencing waits until the choice is made, because the x87 rule compares the fractions as
    // they came in.
    if (r.cls == float_class_snan) {
        parts_silence_nan(r, s);
    }
    return r;
}

} // namespace sfparts
