// The algorithms on unpacked values as callable routines, for code that
// works on unpacked values itself (helpers that chain several steps before
// one final rounding).
#include "fpu/softfloat-parts.h"

using namespace sfparts;

// Defined beside their users.
FloatParts128 widen_parts(const FloatParts64 &a, FloatStatus *s);
FloatParts64 narrow_parts(const FloatParts128 &a, FloatStatus *s);
// The third parameter receives the bitsm1 argument of parts64_float_to_sint_modulo below,
// unchanged.
int64_t parts_float_to_sint_modulo(FloatParts64 p, FloatRoundMode rm, int T, FloatStatus *s);

// The result comes back by value and is stored only after the computation has finished, so r may
// point to the same object as a or b. The other wrappers that assign a returned value to *r behave
// alike.
void parts64_addsub(FloatParts64 *r, const FloatParts64 *a, const FloatParts64 *b, FloatStatus *s, bool subtract)
{
    *r = parts_addsub(*a, *b, s, subtract);
}
void parts128_addsub(FloatParts128 *r, const FloatParts128 *a, const FloatParts128 *b, FloatStatus *s,
                     bool subtract)
{
    *r = parts_addsub(*a, *b, s, subtract);
}
void parts64_mul(FloatParts64 *r, const FloatParts64 *a, const FloatParts64 *b, FloatStatus *s)
{
    *r = parts_mul(*a, *b, s);
}
void parts128_mul(FloatParts128 *r, const FloatParts128 *a, const FloatParts128 *b, FloatStatus *s)
{
    *r = parts_mul(*a, *b, s);
}
void parts64_muladd(FloatParts64 *r, const FloatParts64 *a, const FloatParts64 *b, const FloatParts64 *c, int flags,
                    FloatStatus *s)
{
    *r = parts_muladd(*a, *b, *c, flags, s);
}
void parts128_muladd(FloatParts128 *r, const FloatParts128 *a, const FloatParts128 *b, const FloatParts128 *c,
                     int flags, FloatStatus *s)
{
    *r = parts_muladd(*a, *b, *c, flags, s);
}
void parts64_div(FloatParts64 *r, const FloatParts64 *a, const FloatParts64 *b, FloatStatus *s)
{
    *r = parts_div(*a, *b, s);
}
void parts128_div(FloatParts128 *r, const FloatParts128 *a, const FloatParts128 *b, FloatStatus *s)
{
    *r = parts_div(*a, *b, s);
}
// Passes no quotient pointer and mod = false, so this is the remainder for the quotient rounded to
// nearest even: 5 and 3 give -1, not 2.
void parts64_modrem(FloatParts64 *r, const FloatParts64 *a, const FloatParts64 *b, FloatStatus *s)
{
    *r = parts_modrem(*a, *b, nullptr, false, s);
}
// The quotient pointer also selects the operation. Non-null asks for the truncating modulus and
// receives the low 64 bits of the quotient; null asks for the nearest-even remainder, as in
// parts64_modrem.
void parts128_modrem(FloatParts128 *r, const FloatParts128 *a, const FloatParts128 *b, uint64_t *quotient,
                     FloatStatus *s)
{
    *r = parts_modrem(*a, *b, quotient, quotient != nullptr, s);
}
// Works in place, so the operand is lost. The format matters here: at most 23 stored fraction bits
// selects the shorter 32-bit root computation, whose result has too few bits for a wider format.
void parts64_sqrt(FloatParts64 *a, FloatStatus *s, const FloatFormatParams *fmt)
{
    parts_sqrt(*a, s, fmt);
}
void parts128_sqrt(FloatParts128 *a, FloatStatus *s, const FloatFormatParams *fmt)
{
    parts_sqrt(*a, s, fmt);
}
// The value is copied first because the template rounds in place; r may equal a. Of the format
// only frac_size is used, and the exponent is not checked against the format's range.
void parts64_round_to_int(FloatParts64 *r, const FloatParts64 *a, FloatRoundMode rm, int scale, FloatStatus *s,
                          const FloatFormatParams *fmt)
{
    *r = *a;
    parts_round_to_int(*r, rm, scale, s, fmt->frac_size);
}
void parts128_round_to_int(FloatParts128 *r, const FloatParts128 *a, FloatRoundMode rm, int scale, FloatStatus *s,
                           const FloatFormatParams *fmt)
{
    *r = *a;
    parts_round_to_int(*r, rm, scale, s, fmt->frac_size);
}
// Accepts only normal or denormal values, since the class is not looked at. There is no status
// argument: a true result means the value changed, and the caller has to raise the inexact flag
// itself.
bool parts64_round_to_int_normal(FloatParts64 *a, FloatRoundMode rm, int scale, int frac_size)
{
    return parts_round_to_int_normal(*a, rm, scale, frac_size);
}
bool parts128_round_to_int_normal(FloatParts128 *a, FloatRoundMode rm, int scale, int frac_size)
{
    return parts_round_to_int_normal(*a, rm, scale, frac_size);
}
int64_t parts64_float_to_sint(const FloatParts64 *a, FloatRoundMode rm, int scale, int64_t min, int64_t max,
                              FloatStatus *s)
{
    return parts_float_to_sint(*a, rm, scale, min, max, s);
}
uint64_t parts64_float_to_uint(const FloatParts64 *a, FloatRoundMode rm, int scale, uint64_t max, FloatStatus *s)
{
    return parts_float_to_uint(*a, rm, scale, max, s);
}
int64_t parts64_float_to_sint_modulo(const FloatParts64 *a, FloatRoundMode rm, int bitsm1, FloatStatus *s)
{
    return parts_float_to_sint_modulo(*a, rm, bitsm1, s);
}
// Unlike the 64-bit variant this takes no scale and passes 0, so a caller that needs scaling
// applies parts128_scalbn first.
int64_t parts128_float_to_sint(const FloatParts128 *a, FloatRoundMode rm, int64_t min, int64_t max, FloatStatus *s)
{
    return parts_float_to_sint(*a, rm, 0, min, max, s);
}
uint64_t parts128_float_to_uint(const FloatParts128 *a, FloatRoundMode rm, uint64_t max, FloatStatus *s)
{
    return parts_float_to_uint(*a, rm, 0, max, s);
}
FloatRelation parts64_compare(const FloatParts64 *a, const FloatParts64 *b, FloatStatus *s, bool quiet)
{
    return parts_compare(*a, *b, s, quiet);
}
FloatRelation parts128_compare(const FloatParts128 *a, const FloatParts128 *b, FloatStatus *s, bool quiet)
{
    return parts_compare(*a, *b, s, quiet);
}
void parts64_minmax(FloatParts64 *r, const FloatParts64 *a, const FloatParts64 *b, FloatStatus *s, int flags)
{
    *r = parts_minmax(*a, *b, s, flags);
}
void parts128_minmax(FloatParts128 *r, const FloatParts128 *a, const FloatParts128 *b, FloatStatus *s, int flags)
{
    *r = parts_minmax(*a, *b, s, flags);
}
// Only the exponent of a finite value changes. No rounding or range check happens until the value
// is packed, so the result may lie far outside the target format.
void parts64_scalbn(FloatParts64 *r, const FloatParts64 *a, int n, FloatStatus *s)
{
    *r = *a;
    parts_scalbn(*r, n, s);
}
void parts128_scalbn(FloatParts128 *r, const FloatParts128 *a, int n, FloatStatus *s)
{
    *r = *a;
    parts_scalbn(*r, n, s);
}
void parts64_to_parts128(FloatParts128 *r, const FloatParts64 *a, FloatStatus *s)
{
    *r = widen_parts(*a, s);
}
void parts128_to_parts64(FloatParts64 *r, const FloatParts128 *a, FloatStatus *s)
{
    *r = narrow_parts(*a, s);
}
