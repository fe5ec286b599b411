// x87 transcendental helpers: FPTAN, FSIN, FCOS and FSINCOS through the
// host's double-precision library, and the 128-bit significand routines
// the precise functions share.
#include <math.h>
#include <string.h>

#include "fpu/softfloat.h"
#include "target/i386/tcg/fpu-helper.h"

// Shifts a0:a1, a0 being the high half, right and ORs any lost bits into bit 0, so later rounding
// still sees an inexact value. 0:9 shifted by 2 gives 2, and the lost bit makes it 3. COUNT must
// not be negative.
void shift128RightJamming(uint64_t a0, uint64_t a1, int count, uint64_t *z0, uint64_t *z1)
{
    // Handled apart because the next branch would shift by 64, which is undefined.
    if (count == 0) {
        *z0 = a0;
        *z1 = a1;
    } else if (count < 64) {
        *z1 = (a0 << (64 - count)) | (a1 >> count) | ((a1 << (64 - count)) != 0);
        *z0 = a0 >> count;
    } else if (count == 64) {
        *z1 = a0 | (a1 != 0);
        *z0 = 0;
    } else if (count < 128) {
        *z1 = (a0 >> (count - 64)) | (((a0 << (128 - count)) | a1) != 0);
        *z0 = 0;
    } else {
        *z1 = (a0 | a1) != 0;
        *z0 = 0;
    }
}

// Estimates a0:a1 / b, for b with its top bit set. When b <= a0 the quotient does not fit and all
// ones is returned. The low half is not corrected, so the result can exceed the true quotient.
uint64_t estimateDiv128To64(uint64_t a0, uint64_t a1, uint64_t b)
{
    if (b <= a0) {
        return ~0ull;
    }
    uint64_t b0 = b >> 32;
    uint64_t z = (b0 << 32 <= a0) ? 0xffffffff00000000ull : (a0 / b0) << 32;
    // remainder := a0:a1 - b * z (as a signed 128-bit value)
    unsigned __int128 prod = (unsigned __int128)b * z;
    unsigned __int128 a = ((unsigned __int128)a0 << 64) | a1;
    __int128 rem = (__int128)(a - prod);
    unsigned __int128 back = ((unsigned __int128)b0 << 64) | (b << 32);
    // Dividing by only the top half of b can make the guess too large, never too small; each step
    // takes 2^32 off z and adds b * 2^32 back.
    while (rem < 0) {
        z -= 1ull << 32;
        rem += (__int128)back;
    }
    uint64_t rem0 = (uint64_t)((unsigned __int128)rem >> 64);
    uint64_t rem1 = (uint64_t)rem;
    uint64_t r = (rem0 << 32) | (rem1 >> 32);
    z |= (b0 << 32 <= r) ? 0xffffffffull : r / b0;
    return z;
}

namespace {

inline X87Register &st(X86CpuArchState *env, int i)
{
    return env->fpregs[(env->fp_top + i) & 7];
}

// ST0 as a double in the current rounding mode; false (C2 set, nothing
// else changed) when it lies outside [-2^63, 2^63].
bool trig_operand(X86CpuArchState *env, double *d)
{
    X87Register r = st(env, 0);
    float64 v = floatx80_to_float64(floatx80{r.low, r.high}, &env->x87_fp_status);
    memcpy(d, &v, 8);
    // A NaN fails both comparisons and goes on to the library function.
    if (*d > 0x1p63 || *d < -0x1p63) {
        env->fpus |= FPUS_C2;
        return false;
    }
    return true;
}

// Exact widening of a library result.
X87Register widen(X86CpuArchState *env, double d)
{
    float64 v;
    memcpy(&v, &d, 8);
    FloatStatus *s = &env->x87_fp_status;
    unsigned prec = s->x80_precision;
    // Keeps the guest's precision setting from affecting the conversion; it is restored right
    // after.
    s->x80_precision = floatx80_prec_64;
    floatx80 f = float64_to_floatx80(v, s);
    s->x80_precision = prec;
    X87Register r = {};
    r.low = f.low;
    r.high = f.high;
    return r;
}

}  // namespace

void helper_fptan(X86CpuArchState *env)
{
    double d;
    if (!trig_operand(env, &d)) {
        return;
    }
    // Stored before the push, so the tangent ends up in ST1 beneath the 1.0.
    st(env, 0) = widen(env, tan(d));
    helper_fpush(env);
    X87Register one = {};
    one.low = 0x8000000000000000ull;
    one.high = 0x3fff;
    st(env, 0) = one;
    env->fpus &= ~FPUS_C2;
}

void helper_fsin(X86CpuArchState *env)
{
    double d;
    if (!trig_operand(env, &d)) {
        return;
    }
    st(env, 0) = widen(env, sin(d));
    env->fpus &= ~FPUS_C2;
}

void helper_fcos(X86CpuArchState *env)
{
    double d;
    if (!trig_operand(env, &d)) {
        return;
    }
    st(env, 0) = widen(env, cos(d));
    env->fpus &= ~FPUS_C2;
}

void helper_fsincos(X86CpuArchState *env)
{
    double d;
    if (!trig_operand(env, &d)) {
        return;
    }
    double s, c;
    sincos(d, &s, &c);
    // st() follows the top, so after the push the sine is ST1 and the cosine goes into the new
    // ST0.
    st(env, 0) = widen(env, s);
    helper_fpush(env);
    st(env, 0) = widen(env, c);
    env->fpus &= ~FPUS_C2;
}
