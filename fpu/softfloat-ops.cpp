// The typed operations: unpack, run the algorithm on unpacked values, round
// and pack. Single and double precision try the host unit first where its
// result and flags cannot differ from the software result.
#include "fpu/softfloat-parts.h"

#include <cfloat>
#include <cmath>
#include <cstring>

using namespace sfparts;

// ---- Unpacking shorthands ----------------------------------------------------

static inline FloatParts64 up16(float16 a, FloatStatus *s)
{
    // The up and pk helpers each fix one format behind a common signature, so the macros below can
    // take them as parameters and generate the same operation for several formats.
    return unpack64(a, s, k_float16);
}
static inline FloatParts64 upbf16(bfloat16 a, FloatStatus *s)
{
    return unpack64(a, s, k_bfloat16);
}
static inline FloatParts64 up32(float32 a, FloatStatus *s)
{
    return unpack64(a, s, k_float32);
}
static inline FloatParts64 up64(float64 a, FloatStatus *s)
{
    return unpack64(a, s, k_float64);
}
static inline FloatParts128 up128(float128 a, FloatStatus *s)
{
    // p starts out uninitialised and is filled through the pointer, which gives the 128-bit
    // formats the same value-returning shape as the 64-bit helpers.
    FloatParts128 p;
    float128_unpack_canonical(&p, a, s);
    return p;
}
static inline float16 pk16(FloatParts64 p, FloatStatus *s)
{
    // The parts arrive by value, so whatever rounding does to them while packing leaves the
    // caller's copy as it was. The multiply-add code relies on this when it tests r.cls after
    // packing.
    return (float16)pack64(p, s, k_float16);
}
static inline bfloat16 pkbf16(FloatParts64 p, FloatStatus *s)
{
    return (bfloat16)pack64(p, s, k_bfloat16);
}
static inline float32 pk32(FloatParts64 p, FloatStatus *s)
{
    return (float32)pack64(p, s, k_float32);
}
static inline float64 pk64(FloatParts64 p, FloatStatus *s)
{
    return pack64(p, s, k_float64);
}
// Takes the place of pk64 in the float64r32 operations. The result is still held in a float64; the
// rounding is left to a packer of its own.
static inline float64 pk64r32(FloatParts64 p, FloatStatus *s)
{
    return float64r32_round_pack_canonical(&p, s);
}
static inline float128 pk128(FloatParts128 p, FloatStatus *s)
{
    return float128_round_pack_canonical(&p, s);
}
static inline floatx80 pkx80(FloatParts128 p, FloatStatus *s)
{
    return floatx80_round_pack_canonical(&p, s);
}

// ---- Host fast-path helpers ---------------------------------------------------

using softfloat_inline::host_t;
using softfloat_inline::is_normal;
using softfloat_inline::is_plain;
using softfloat_inline::sign_mask;
using softfloat_inline::to_bits;
using softfloat_inline::to_host;

// Answers whether a host result may stand in for the software one under the current status. The
// host paths below that can round ask it first; comparison and float32 to float64 need no rounding
// and do not ask.
static inline bool gate_a(const FloatStatus *s)
{
    return softfloat_inline::gate(s);
}
// Raw-bit classification beside is_normal: zero, denormal; "zon" is zero
// or normal.
template <typename T>
static inline bool is_zero(T a)
{
    // The shift drops the sign bit, so +0 and -0 both match. The cast discards a bit that integer
    // promotion would otherwise keep for a T narrower than int.
    return (T)(a << 1) == 0;
}
// Denormals, infinities and NaNs fail this test, which is what keeps them out of the host
// arithmetic below and sends them to the software path.
template <typename T>
static inline bool is_zon(T a)
{
    return is_normal(a) || is_zero(a);
}
template <typename T>
static inline bool is_denormal(T a)
{
    // The exponent field must be empty and the fraction must not be. Subtracting one from the
    // smallest normal number gives the fraction mask: for float32, 0x00800000 - 1 = 0x007FFFFF.
    return (a & softfloat_inline::inf_bits<T>) == 0 && (a & (softfloat_inline::min_normal<T> - 1)) != 0;
}

// Check P on a host result: finite and above the smallest normal number is
// delivered; infinity raises overflow and is delivered; anything smaller is
// delivered only where tiny_ok allows it.
template <typename T>
static inline bool check_p(T r, bool tiny_ok, FloatStatus *s)
{
    if (__builtin_expect(is_plain(r), 1)) {
        return true;
    }
    // The sign is masked off so that both infinities match. Callers bring in zero or normal
    // operands and div_full refuses a zero divisor, so an infinity seen here comes from overflow
    // and not from an operand.
    if ((r & ~sign_mask<T>) == softfloat_inline::inf_bits<T>) {
        s->exception_flags |= float_exc_overflow;
        return true;
    }
    // Nothing has been raised on this path. When the answer is false the caller can therefore redo
    // the operation in software, which sets the flags itself.
    return tiny_ok;
}

// The format record and the input flushing of each host format.
template <typename T>
static constexpr const FloatFormatParams &host_fmt = k_float64;
// A T without a specialisation falls back to k_float64 with no diagnostic, so a further host type
// needs its own entry here.
template <>
constexpr const FloatFormatParams &host_fmt<float32> = k_float32;

// The two overloads share one name so that the templates can flush either type; the width of the
// operand picks the format.
static inline float32 squash_input(float32 a, FloatStatus *s)
{
    return float32_squash_input_denormal(a, s);
}
static inline float64 squash_input(float64 a, FloatStatus *s)
{
    return float64_squash_input_denormal(a, s);
}

// The host's fused multiply-add: the instruction where the CPU has it, else
// the C library's correctly rounded fma.
// The instruction itself (the assembler accepts it whatever the compiler
// targets); used only when the CPU reports FMA.
static inline float fma_insn(float a, float b, float c)
{
    // In this operand order the instruction computes a = b * a + c with a single rounding. The
    // first operand is both read and written, hence the + in its constraint.
    asm("vfmadd213ss %2, %1, %0" : "+x"(a) : "x"(b), "x"(c));
    return a;
}
static inline double fma_insn(double a, double b, double c)
{
    asm("vfmadd213sd %2, %1, %0" : "+x"(a) : "x"(b), "x"(c));
    return a;
}
// Set during static initialisation. Code that runs earlier, such as a constructor in another
// source file, reads the zero-initialised value false and takes the slower branches, which give
// the result without the instruction.
static const bool host_has_fma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
}();
static inline float host_fma(float a, float b, float c)
{
    // Both branches round once. Writing a * b + c instead could round the product first and change
    // the last bit.
    return host_has_fma ? fma_insn(a, b, c) : __builtin_fmaf(a, b, c);
}
static inline double host_fma(double a, double b, double c)
{
    return host_has_fma ? fma_insn(a, b, c) : __builtin_fma(a, b, c);
}

// ---- Addition, subtraction, multiplication --------------------------------------

template <typename T>
static T __attribute__((noinline, flatten)) soft_addsub(T a, T b, FloatStatus *s, bool sub)
{
    // The attributes split hot from cold code: noinline keeps this body out of the callers that
    // try the host first, and flatten pulls the unpack, add and pack calls in here, where the
    // format record is a constant for the given T.
    FloatParts64 pa = unpack64(a, s, host_fmt<T>), pb = unpack64(b, s, host_fmt<T>);
    return (T)pack64(parts_addsub(pa, pb, s, sub), s, host_fmt<T>);
}
template <typename T>
static T __attribute__((noinline, flatten)) soft_mul(T a, T b, FloatStatus *s)
{
    FloatParts64 pa = unpack64(a, s, host_fmt<T>), pb = unpack64(b, s, host_fmt<T>);
    return (T)pack64(parts_mul(pa, pb, s), s, host_fmt<T>);
}
// A zero divisor arrives here as well, since div_full passes the host a normal divisor only.
template <typename T>
static T __attribute__((noinline, flatten)) soft_div(T a, T b, FloatStatus *s)
{
    FloatParts64 pa = unpack64(a, s, host_fmt<T>), pb = unpack64(b, s, host_fmt<T>);
    return (T)pack64(parts_div(pa, pb, s), s, host_fmt<T>);
}
template <typename T>
static T __attribute__((noinline, flatten)) soft_sqrt(T a, FloatStatus *s)
{
    FloatParts64 p = unpack64(a, s, host_fmt<T>);
    // parts_sqrt works in place and, unlike the add, multiply and divide steps, is also given the
    // target format.
    parts_sqrt(p, s, &host_fmt<T>);
    return (T)pack64(p, s, host_fmt<T>);
}

// The operands are overwritten through the references, so the host attempt and a later fall back
// to software work on the same flushed values.
template <typename T>
static inline void flush2(T &a, T &b, FloatStatus *s)
{
    if (s->flush_inputs_to_zero) {
        a = squash_input(a, s);
        b = squash_input(b, s);
    }
}

// The complete gated operations: input flushing, zero operands, the result
// check and the software path. Their common case (gate A, normal operands,
// a normal host result) is also inline in softfloat.h; normal operands are
// never flushed, so that copy skips the flushing step.
template <typename T>
static T __attribute__((noinline)) addsub_full(T a, T b, FloatStatus *s, bool sub)
{
    // Flushing comes before the classification, so a denormal that has been flushed counts as a
    // zero and can stay on the host path. When the gate is closed the operands go on untouched and
    // flushing is left to the unpacking.
    if (gate_a(s)) {
        flush2(a, b, s);
        if (is_zon(a) && is_zon(b)) {
            host_t<T> r = sub ? to_host(a) - to_host(b) : to_host(a) + to_host(b);
            // Two zero operands give an exact zero, which may be delivered. In 1.0 - 1.0 the
            // result is zero as well, but the operands are not, so check_p refuses it and the
            // software path produces the answer.
            if (check_p(to_bits<T>(r), is_zero(a) && is_zero(b), s)) {
                return to_bits<T>(r);
            }
        }
    }
    return soft_addsub(a, b, s, sub);
}
template <typename T>
static T __attribute__((noinline)) mul_full(T a, T b, FloatStatus *s)
{
    if (gate_a(s)) {
        flush2(a, b, s);
        if (is_zon(a) && is_zon(b)) {
            host_t<T> r = to_host(a) * to_host(b);
            // A host product can vanish: in float32, 2^-100 * 2^-100 underflows to 0. That zero is
            // refused, because delivering it would lose the underflow handling. Zero times a
            // normal number is refused by the same test and also ends in soft_mul.
            if (check_p(to_bits<T>(r), is_zero(a) && is_zero(b), s)) {
                return to_bits<T>(r);
            }
        }
    }
    return soft_mul(a, b, s);
}
template <typename T>
static T __attribute__((noinline)) div_full(T a, T b, FloatStatus *s)
{
    if (gate_a(s)) {
        flush2(a, b, s);
        // The divisor must be normal and not just zero or normal. Dividing by zero would give a
        // host infinity, which check_p would report as overflow.
        if (is_zon(a) && is_normal(b)) {
            host_t<T> r = to_host(a) / to_host(b);
            // Zero divided by a normal number is an exact zero, so a small result is acceptable
            // when a is zero. A tiny quotient of two normal numbers goes to software.
            if (check_p(to_bits<T>(r), is_zero(a), s)) {
                return to_bits<T>(r);
            }
        }
    }
    return soft_div(a, b, s);
}
template <typename T>
static T __attribute__((noinline)) sqrt_full(T a, FloatStatus *s)
{
    if (gate_a(s)) {
        if (s->flush_inputs_to_zero) {
            a = squash_input(a, s);
        }
        // No result check is needed, because a square root halves the exponent: 2^-126 gives
        // 2^-63, and a large operand moves away from overflow. Operands with the sign bit set, -0
        // included, go to software.
        if (is_zon(a) && !(a & sign_mask<T>)) {
            return to_bits<T>(softfloat_inline::host_sqrt(to_host(a)));
        }
    }
    return soft_sqrt(a, s);
}

// Turns the static templates into externally visible functions named after the type. Subtraction
// shares addsub_full and differs in the last argument alone.
#define HOST_FULL_OPS(T)                                                                                       \
    T T##_add_full(T a, T b, FloatStatus *s) { return addsub_full(a, b, s, false); }                           \
    T T##_sub_full(T a, T b, FloatStatus *s) { return addsub_full(a, b, s, true); }                            \
    T T##_mul_full(T a, T b, FloatStatus *s) { return mul_full(a, b, s); }                                     \
    T T##_div_full(T a, T b, FloatStatus *s) { return div_full(a, b, s); }                                     \
    T T##_sqrt_full(T a, FloatStatus *s) { return sqrt_full(a, s); }
HOST_FULL_OPS(float32)
HOST_FULL_OPS(float64)
#undef HOST_FULL_OPS

// Operations without a host path on 64-bit fractions.
#define SOFT_ARITH64(T, P, UP, PK, FMT)                                                                              \
    T P##_add(T a, T b, FloatStatus *s)                                                                        \
    {                                                                                                          \
        FloatParts64 pa = UP(a, s), pb = UP(b, s);                                                             \
        return PK(parts_addsub(pa, pb, s, false), s);                                                          \
    }                                                                                                          \
    T P##_sub(T a, T b, FloatStatus *s)                                                                        \
    {                                                                                                          \
        FloatParts64 pa = UP(a, s), pb = UP(b, s);                                                             \
        return PK(parts_addsub(pa, pb, s, true), s);                                                           \
    }                                                                                                          \
    T P##_mul(T a, T b, FloatStatus *s)                                                                        \
    {                                                                                                          \
        FloatParts64 pa = UP(a, s), pb = UP(b, s);                                                             \
        return PK(parts_mul(pa, pb, s), s);                                                                    \
    }                                                                                                          \
    T P##_div(T a, T b, FloatStatus *s)                                                                        \
    {                                                                                                          \
        FloatParts64 pa = UP(a, s), pb = UP(b, s);                                                             \
        return PK(parts_div(pa, pb, s), s);                                                                    \
    }                                                                                                          \
    T P##_sqrt(T a, FloatStatus *s)                                                                            \
        {                                                                                                          \
        FloatParts64 p = UP(a, s);                                                                             \
        parts_sqrt(p, s, &FMT);                                                                                \
        return PK(p, s);                                                                                       \
    }
SOFT_ARITH64(float16, float16, up16, pk16, k_float16)
SOFT_ARITH64(bfloat16, bfloat16, upbf16, pkbf16, k_bfloat16)
SOFT_ARITH64(float64, float64r32, up64, pk64r32, k_float64)
#undef SOFT_ARITH64

float128 float128_add(float128 a, float128 b, FloatStatus *s)
{
    // From here on the same parts_ templates run on 128-bit fractions, chosen by the type that
    // up128 returns. These formats have no host attempt. The operands are unpacked as a, then b,
    // each with access to the status.
    FloatParts128 pa = up128(a, s), pb = up128(b, s);
    return pk128(parts_addsub(pa, pb, s, false), s);
}
float128 float128_sub(float128 a, float128 b, FloatStatus *s)
{
    FloatParts128 pa = up128(a, s), pb = up128(b, s);
    // The subtraction is passed as a flag and the sign of b is left alone, so a NaN in b reaches
    // parts_addsub with its own sign.
    return pk128(parts_addsub(pa, pb, s, true), s);
}
float128 float128_mul(float128 a, float128 b, FloatStatus *s)
{
    FloatParts128 pa = up128(a, s), pb = up128(b, s);
    return pk128(parts_mul(pa, pb, s), s);
}
float128 float128_div(float128 a, float128 b, FloatStatus *s)
{
    FloatParts128 pa = up128(a, s), pb = up128(b, s);
    return pk128(parts_div(pa, pb, s), s);
}
float128 float128_sqrt(float128 a, FloatStatus *s)
{
    FloatParts128 p = up128(a, s);
    // Replaces p by its root; the rounding to the final format still happens in pk128.
    parts_sqrt(p, s, &k_float128);
    return pk128(p, s);
}

// 80-bit operands: an invalid encoding gives the default NaN at once.
#define X80_UNPACK(P, V)                                                                                        \
    FloatParts128 P;                                                                                           \
    if (!floatx80_unpack_canonical(&P, V, s)) {                                                                \
        return floatx80_default_nan(s);                                                                        \
    }

floatx80 floatx80_add(floatx80 a, floatx80 b, FloatStatus *s)
{
    // The macro contains a return. When a is an invalid encoding the function ends here, and b is
    // neither unpacked nor able to change the status.
    X80_UNPACK(pa, a);
    X80_UNPACK(pb, b);
    return pkx80(parts_addsub(pa, pb, s, false), s);
}
floatx80 floatx80_sub(floatx80 a, floatx80 b, FloatStatus *s)
{
    X80_UNPACK(pa, a);
    X80_UNPACK(pb, b);
    return pkx80(parts_addsub(pa, pb, s, true), s);
}
floatx80 floatx80_mul(floatx80 a, floatx80 b, FloatStatus *s)
{
    X80_UNPACK(pa, a);
    X80_UNPACK(pb, b);
    return pkx80(parts_mul(pa, pb, s), s);
}
floatx80 floatx80_div(floatx80 a, floatx80 b, FloatStatus *s)
{
    X80_UNPACK(pa, a);
    X80_UNPACK(pb, b);
    return pkx80(parts_div(pa, pb, s), s);
}
floatx80 floatx80_sqrt(floatx80 a, FloatStatus *s)
{
    X80_UNPACK(p, a);
    // Format entry 0 is used whatever x80_precision holds, in contrast to floatx80_round_to_int,
    // which looks its entry up by that field. The current status reaches the result through pkx80.
    parts_sqrt(p, s, &k_floatx80[0]);
    return pkx80(p, s);
}

// ---- Remainder -------------------------------------------------------------------

float32 float32_rem(float32 a, float32 b, FloatStatus *s)
{
    // The null pointer means that no quotient is wanted. The false argument is the one
    // floatx80_modrem calls mod, so this is the remainder form.
    FloatParts64 pa = up32(a, s), pb = up32(b, s);
    return pk32(parts_modrem(pa, pb, nullptr, false, s), s);
}
float64 float64_rem(float64 a, float64 b, FloatStatus *s)
{
    FloatParts64 pa = up64(a, s), pb = up64(b, s);
    return pk64(parts_modrem(pa, pb, nullptr, false, s), s);
}
float128 float128_rem(float128 a, float128 b, FloatStatus *s)
{
    FloatParts128 pa = up128(a, s), pb = up128(b, s);
    return pk128(parts_modrem(pa, pb, nullptr, false, s), s);
}
floatx80 floatx80_modrem(floatx80 a, floatx80 b, bool mod, uint64_t *quotient, FloatStatus *s)
{
    *quotient = 0;
    // The quotient is cleared before this line because X80_UNPACK may return at once. With an
    // invalid operand the caller then reads 0 instead of an indeterminate value.
    X80_UNPACK(pa, a);
    X80_UNPACK(pb, b);
    return pkx80(parts_modrem(pa, pb, quotient, mod, s), s);
}
floatx80 floatx80_rem(floatx80 a, floatx80 b, FloatStatus *s)
{
    // The quotient is dropped, but floatx80_modrem stores through the pointer without a null test,
    // so it needs a real variable.
    uint64_t q;
    return floatx80_modrem(a, b, false, &q, s);
}
floatx80 floatx80_mod(floatx80 a, floatx80 b, FloatStatus *s)
{
    uint64_t q;
    return floatx80_modrem(a, b, true, &q, s);
}

// ---- Fused multiply-add ------------------------------------------------------------

static inline bool neg_result_applies(int flags, const FloatParts64 &r)
{
    return (flags & float_fma_neg_result) && !is_nan(r.cls);
}

// The scale is applied between the fused operation and packing, so the value is rounded once, in
// its final range. Negating the result comes last and works on the packed bits: a directed
// rounding mode has by then acted on the unnegated value. A NaN result keeps its sign. The type
// and prefix are separate parameters because float64r32 shares the type of float64.
#define MULADD64(T, P, UP, PK, SIGNBIT)                                                                         \
    static __attribute__((flatten)) T P##_muladd_soft(T a, T b, T c, int scale, int flags, FloatStatus *s)                              \
    {                                                                                                          \
        FloatParts64 pa = UP(a, s), pb = UP(b, s), pc = UP(c, s);                                              \
        FloatParts64 r = parts_muladd(pa, pb, pc, flags, s);                                                   \
        if (scale) {                                                                                           \
            parts_scalbn(r, scale, s);                                                                         \
        }                                                                                                      \
        T out = PK(r, s);                                                                                      \
        if ((flags & float_fma_neg_result) && !is_nan(r.cls)) {                                                \
            out ^= (T)(SIGNBIT);                                                                               \
        }                                                                                                      \
        return out;                                                                                            \
    }
// The last argument is the top bit of the storage type. float64r32 uses the bit of float64, since
// its values are held in that form.
MULADD64(float16, float16, up16, pk16, 0x8000)
MULADD64(bfloat16, bfloat16, upbf16, pkbf16, 0x8000)
MULADD64(float32, float32, up32, pk32, 0x80000000u)
MULADD64(float64, float64, up64, pk64, 0x8000000000000000ull)
MULADD64(float64, float64r32, up64, pk64r32, 0x8000000000000000ull)
#undef MULADD64

float16 float16_muladd_scalbn(float16 a, float16 b, float16 c, int scale, int flags, FloatStatus *s)
{
    // The scaled entry points go straight to the software version, even for a scale of 0. For
    // float32 and float64 the host attempt belongs to the plain muladd functions.
    return float16_muladd_soft(a, b, c, scale, flags, s);
}
float16 float16_muladd(float16 a, float16 b, float16 c, int flags, FloatStatus *s)
{
    return float16_muladd_soft(a, b, c, 0, flags, s);
}
bfloat16 bfloat16_muladd(bfloat16 a, bfloat16 b, bfloat16 c, int flags, FloatStatus *s)
{
    return bfloat16_muladd_soft(a, b, c, 0, flags, s);
}
float32 float32_muladd_scalbn(float32 a, float32 b, float32 c, int scale, int flags, FloatStatus *s)
{
    return float32_muladd_soft(a, b, c, scale, flags, s);
}
float64 float64_muladd_scalbn(float64 a, float64 b, float64 c, int scale, int flags, FloatStatus *s)
{
    return float64_muladd_soft(a, b, c, scale, flags, s);
}
float64 float64r32_muladd(float64 a, float64 b, float64 c, int flags, FloatStatus *s)
{
    // Passing scale 0 makes the generated function skip parts_scalbn altogether.
    return float64r32_muladd_soft(a, b, c, 0, flags, s);
}

template <typename T>
static T __attribute__((noinline)) muladd_full(T a, T b, T c, int flags, FloatStatus *s, T (*soft)(T, T, T, int, int, FloatStatus *))
{
    // The host code has no equivalent for float_fma_keep_addend, so a call that sets it goes to
    // software whatever its operands are.
    if (gate_a(s) && !(flags & float_fma_keep_addend)) {
        if (s->flush_inputs_to_zero) {
            a = squash_input(a, s);
            b = squash_input(b, s);
            c = squash_input(c, s);
        }
        // Flushed denormals have become zeros by now and pass this test. Infinities and NaNs do
        // not, so the host sums below start from finite values.
        if (is_zon(a) && is_zon(b) && is_zon(c)) {
            // The sign flags are applied to these host copies and not to a, b and c. The software
            // version handles the same flags itself, so passing it negated operands would negate
            // twice.
            host_t<T> fa = to_host(a), fb = to_host(b), fc = to_host(c), r;
            if (flags & float_fma_neg_product) {
                fa = -fa;
            }
            if (flags & float_fma_neg_addend) {
                fc = -fc;
            }
            bool ok = true;
            if (is_zero(a) || is_zero(b)) {
                // Works out the sign of a zero product. For a = -2 and b = +0 the sign bits
                // differ, so the product is -0, and float_fma_neg_product turns it into +0. With
                // equal signs the flag alone decides.
                bool zs = ((a ^ b) & sign_mask<T>) ? !(flags & float_fma_neg_product) : (flags & float_fma_neg_product) != 0;
                // The product is exactly zero, so the sum is exact and needs no result check.
                // Adding, instead of returning fc, lets the host settle the sign when fc is zero
                // too: -0 plus +0 gives +0 when rounding to nearest.
                r = (zs ? -(host_t<T>)0 : (host_t<T>)0) + fc;
            } else {
                r = host_fma(fa, fb, fc);
                // A zero from exact cancellation and a tiny result are both refused, since neither
                // factor was zero. Control then drops through to the software call at the end.
                ok = check_p(to_bits<T>(r), false, s);
            }
            if (ok) {
                // Finite operands and a single rounding cannot produce a NaN, so the negation
                // needs none of the NaN test that the software version makes. An infinity from
                // overflow is negated like a finite result.
                if (flags & float_fma_neg_result) {
                    r = -r;
                }
                return to_bits<T>(r);
            }
        }
    }
    return soft(a, b, c, 0, flags, s);
}

// Common case: the FMA instruction, gate A, no keep-addend request, three
// normal operands and a normal fused result.
template <typename T>
static inline T muladd_host(T a, T b, T c, int flags, FloatStatus *s, T (*soft)(T, T, T, int, int, FloatStatus *))
{
    // Normal operands are unaffected by input flushing, so that step is skipped here. If one of
    // these conditions fails, or the result below is not plain, the status is still untouched and
    // muladd_full starts again from the original operands.
    if (__builtin_expect(host_has_fma && gate_a(s) && !(flags & float_fma_keep_addend) && is_normal(a) && is_normal(b) &&
                             is_normal(c),
                         1)) {
        host_t<T> fa = to_host(a), fb = to_host(b), fc = to_host(c);
        if (flags & float_fma_neg_product) {
            fa = -fa;
        }
        if (flags & float_fma_neg_addend) {
            fc = -fc;
        }
        // The instruction is issued directly, with no test of host_has_fma, because the condition
        // above has already required it.
        T r = to_bits<T>(fma_insn(fa, fb, fc));
        if (__builtin_expect(is_plain(r), 1)) {
            // Flipping the sign bit is enough, since a result that passed is_plain is not a NaN.
            return (flags & float_fma_neg_result) ? r ^ sign_mask<T> : r;
        }
    }
    return muladd_full(a, b, c, flags, s, soft);
}

float32 float32_muladd(float32 a, float32 b, float32 c, int flags, FloatStatus *s)
{
    // The software version is passed as a pointer because its macro-generated name contains the
    // format, which the template cannot derive from T.
    return muladd_host(a, b, c, flags, s, float32_muladd_soft);
}
float64 float64_muladd(float64 a, float64 b, float64 c, int flags, FloatStatus *s)
{
    return muladd_host(a, b, c, flags, s, float64_muladd_soft);
}

float128 float128_muladd(float128 a, float128 b, float128 c, int flags, FloatStatus *s)
{
    // Follows the same sequence as the MULADD64 functions, without a scale. It is written out
    // because the sign of a float128 sits in a struct member and cannot be flipped by an XOR on
    // the whole value.
    FloatParts128 pa = up128(a, s), pb = up128(b, s), pc = up128(c, s);
    FloatParts128 r = parts_muladd(pa, pb, pc, flags, s);
    float128 out = pk128(r, s);
    // r still holds the class from before packing, because pk128 received a copy. A NaN keeps its
    // sign here too.
    if ((flags & float_fma_neg_result) && !is_nan(r.cls)) {
        // The sign is the top bit of the high word; the low word holds fraction bits only.
        out.high ^= 1ull << 63;
    }
    return out;
}

// ---- Rounding to integral values ------------------------------------------------------

#define ROUND_TO_INT64(T, P, UP, PK, FS)                                                                        \
    T P##_round_to_int(T a, FloatStatus *s)                                                                    \
    {                                                                                                          \
        FloatParts64 p = UP(a, s);                                                                             \
        parts_round_to_int(p, get_rm(s), 0, s, FS);                                                            \
        return PK(p, s);                                                                                       \
    }
// The last argument is the number of stored fraction bits of the format: 10, 7, 23 and 52. The
// value is rounded to an integer while unpacked, using the mode from the status, and is then
// packed in its own format.
ROUND_TO_INT64(float16, float16, up16, pk16, 10)
ROUND_TO_INT64(bfloat16, bfloat16, upbf16, pkbf16, 7)
ROUND_TO_INT64(float32, float32, up32, pk32, 23)
ROUND_TO_INT64(float64, float64, up64, pk64, 52)
#undef ROUND_TO_INT64

float128 float128_round_to_int(float128 a, FloatStatus *s)
{
    FloatParts128 p = up128(a, s);
    // 112 is the stored fraction width of float128, and the 0 is the scale.
    parts_round_to_int(p, get_rm(s), 0, s, 112);
    return pk128(p, s);
}
floatx80 floatx80_round_to_int(floatx80 a, FloatStatus *s)
{
    X80_UNPACK(p, a);
    // The fraction width follows the precision currently selected in the status, so the same
    // operand may be treated with a different width after x80_precision changes.
    parts_round_to_int(p, get_rm(s), 0, s, floatx80_params[s->x80_precision].frac_size);
    return pkx80(p, s);
}

// ---- Scaling -------------------------------------------------------------------

int32_t exp_scalbn(int32_t exp, int32_t scale)
{
    return sf_exp_scalbn(exp, scale);
}

// The scaling acts on the unpacked value and packing follows once, so a denormal result is not
// rounded a second time, as it could be if it were built from several multiplications.
#define SCALBN64(T, P, UP, PK)                                                                                  \
    T P##_scalbn(T a, int n, FloatStatus *s)                                                                   \
    {                                                                                                          \
        FloatParts64 p = UP(a, s);                                                                             \
        parts_scalbn(p, n, s);                                                                                 \
        return PK(p, s);                                                                                       \
    }
SCALBN64(float16, float16, up16, pk16)
SCALBN64(bfloat16, bfloat16, upbf16, pkbf16)
SCALBN64(float32, float32, up32, pk32)
SCALBN64(float64, float64, up64, pk64)
#undef SCALBN64

float128 float128_scalbn(float128 a, int n, FloatStatus *s)
{
    // The scaling is done in place on the local p, so one rounding in pk128 finishes the job.
    FloatParts128 p = up128(a, s);
    parts_scalbn(p, n, s);
    return pk128(p, s);
}
floatx80 floatx80_scalbn(floatx80 a, int n, FloatStatus *s)
{
    // An invalid encoding returns the default NaN from this line, whatever n is.
    X80_UNPACK(p, a);
    parts_scalbn(p, n, s);
    return pkx80(p, s);
}

// ---- Comparison, minimum, maximum ---------------------------------------------------

#define COMPARE64(T, P, UP)                                                                                     \
    static FloatRelation P##_do_compare(T a, T b, FloatStatus *s, bool quiet)                                  \
    {                                                                                                          \
        FloatParts64 pa = UP(a, s), pb = UP(b, s);                                                             \
        return parts_compare(pa, pb, s, quiet);                                                                \
    }
// These are the software comparisons. For the 16-bit formats they are the whole implementation;
// for float32 and float64 they are handed to host_compare as the fallback. The quiet argument
// passes through unchanged and is the sole difference between compare and compare_quiet.
COMPARE64(float16, float16, up16)
COMPARE64(bfloat16, bfloat16, upbf16)
COMPARE64(float32, float32, up32)
COMPARE64(float64, float64, up64)
#undef COMPARE64

FloatRelation float16_compare(float16 a, float16 b, FloatStatus *s)
{
    return float16_do_compare(a, b, s, false);
}
FloatRelation float16_compare_quiet(float16 a, float16 b, FloatStatus *s)
{
    return float16_do_compare(a, b, s, true);
}
FloatRelation bfloat16_compare(bfloat16 a, bfloat16 b, FloatStatus *s)
{
    return bfloat16_do_compare(a, b, s, false);
}
FloatRelation bfloat16_compare_quiet(bfloat16 a, bfloat16 b, FloatStatus *s)
{
    return bfloat16_do_compare(a, b, s, true);
}

// Ordered comparisons of normal, zero and infinite operands need no flag
// and no NaN rule: the host answers them.
template <typename T>
static inline FloatRelation host_compare(T a, T b, FloatStatus *s, bool quiet,
                                         FloatRelation (*soft)(T, T, FloatStatus *, bool))
{
    // Denormals are left to software, because input flushing can turn them into zeros and change
    // the answer. No gate is needed, as a comparison rounds nothing. The host treats +0 and -0 as
    // equal.
    if (!is_denormal(a) && !is_denormal(b)) {
        host_t<T> fa = to_host(a), fb = to_host(b);
        // The builtins are used in place of the < and > operators because those raise the host's
        // invalid flag on a quiet NaN.
        if (__builtin_isless(fa, fb)) {
            return float_relation_less;
        }
        if (__builtin_isgreater(fa, fb)) {
            return float_relation_greater;
        }
        // If this fails, at least one operand is a NaN. The software version then returns the
        // relation and applies the quiet argument to the flags.
        if (!__builtin_isunordered(fa, fb)) {
            return float_relation_equal;
        }
    }
    return soft(a, b, s, quiet);
}
FloatRelation float32_compare(float32 a, float32 b, FloatStatus *s)
{
    // The false or true passed here matters for NaN operands alone; pairs answered by the host
    // give the same relation either way.
    return host_compare(a, b, s, false, float32_do_compare);
}
FloatRelation float32_compare_quiet(float32 a, float32 b, FloatStatus *s)
{
    return host_compare(a, b, s, true, float32_do_compare);
}
FloatRelation float64_compare(float64 a, float64 b, FloatStatus *s)
{
    return host_compare(a, b, s, false, float64_do_compare);
}
FloatRelation float64_compare_quiet(float64 a, float64 b, FloatStatus *s)
{
    return host_compare(a, b, s, true, float64_do_compare);
}
FloatRelation float128_compare(float128 a, float128 b, FloatStatus *s)
{
    FloatParts128 pa = up128(a, s), pb = up128(b, s);
    return parts_compare(pa, pb, s, false);
}
FloatRelation float128_compare_quiet(float128 a, float128 b, FloatStatus *s)
{
    FloatParts128 pa = up128(a, s), pb = up128(b, s);
    return parts_compare(pa, pb, s, true);
}
static FloatRelation floatx80_do_compare(floatx80 a, floatx80 b, FloatStatus *s, bool quiet)
{
    FloatParts128 pa, pb;
    // X80_UNPACK cannot be used, since it would return a floatx80 where a relation is needed. An
    // invalid encoding counts as unordered, like a NaN. The || stops at a, so b is not unpacked
    // when a is already invalid.
    if (!floatx80_unpack_canonical(&pa, a, s) || !floatx80_unpack_canonical(&pb, b, s)) {
        return float_relation_unordered;
    }
    return parts_compare(pa, pb, s, quiet);
}
FloatRelation floatx80_compare(floatx80 a, floatx80 b, FloatStatus *s)
{
    return floatx80_do_compare(a, b, s, false);
}
FloatRelation floatx80_compare_quiet(floatx80 a, floatx80 b, FloatStatus *s)
{
    return floatx80_do_compare(a, b, s, true);
}

// The wrappers pass flags on without looking at it; the variant of minimum or maximum is settled
// inside parts_minmax. The chosen value is packed again and not returned as the original bits, so
// it goes through the same final step as an arithmetic result.
#define MINMAX64(T, P, UP, PK)                                                                                  \
    T P##_minmax(T a, T b, FloatStatus *s, int flags)                                                          \
    {                                                                                                          \
        FloatParts64 pa = UP(a, s), pb = UP(b, s);                                                             \
        return PK(parts_minmax(pa, pb, s, flags), s);                                                          \
    }
MINMAX64(float16, float16, up16, pk16)
MINMAX64(bfloat16, bfloat16, upbf16, pkbf16)
MINMAX64(float32, float32, up32, pk32)
MINMAX64(float64, float64, up64, pk64)
#undef MINMAX64
float128 float128_minmax(float128 a, float128 b, FloatStatus *s, int flags)
{
    FloatParts128 pa = up128(a, s), pb = up128(b, s);
    return pk128(parts_minmax(pa, pb, s, flags), s);
}

// ---- Float to integer ------------------------------------------------------------

#define FLOAT_TO_INT_FAMILY(T, P, UP)                                                                           \
    static int64_t P##_to_sint(T a, FloatRoundMode rm, int scale, int64_t min, int64_t max, FloatStatus *s)    \
    {                                                                                                          \
        FloatParts64 p = UP(a, s);                                                                             \
        return parts_float_to_sint(p, rm, scale, min, max, s);                                                 \
    }                                                                                                          \
    static uint64_t P##_to_uint(T a, FloatRoundMode rm, int scale, uint64_t max, FloatStatus *s)               \
    {                                                                                                          \
        FloatParts64 p = UP(a, s);                                                                             \
        return parts_float_to_uint(p, rm, scale, max, s);                                                      \
    }                                                                                                          \
    int8_t P##_to_int8(T a, FloatStatus *s) { return (int8_t)P##_to_sint(a, get_rm(s), 0, INT8_MIN, INT8_MAX, s); } \
    int16_t P##_to_int16(T a, FloatStatus *s) { return (int16_t)P##_to_sint(a, get_rm(s), 0, INT16_MIN, INT16_MAX, s); } \
    int32_t P##_to_int32(T a, FloatStatus *s) { return (int32_t)P##_to_sint(a, get_rm(s), 0, INT32_MIN, INT32_MAX, s); } \
    int64_t P##_to_int64(T a, FloatStatus *s) { return P##_to_sint(a, get_rm(s), 0, INT64_MIN, INT64_MAX, s); } \
    int8_t P##_to_int8_round_to_zero(T a, FloatStatus *s) { return (int8_t)P##_to_sint(a, float_rm_to_zero, 0, INT8_MIN, INT8_MAX, s); } \
    int16_t P##_to_int16_round_to_zero(T a, FloatStatus *s) { return (int16_t)P##_to_sint(a, float_rm_to_zero, 0, INT16_MIN, INT16_MAX, s); } \
    int32_t P##_to_int32_round_to_zero(T a, FloatStatus *s) { return (int32_t)P##_to_sint(a, float_rm_to_zero, 0, INT32_MIN, INT32_MAX, s); } \
    int64_t P##_to_int64_round_to_zero(T a, FloatStatus *s) { return P##_to_sint(a, float_rm_to_zero, 0, INT64_MIN, INT64_MAX, s); } \
    int8_t P##_to_int8_scalbn(T a, FloatRoundMode rm, int sc, FloatStatus *s) { return (int8_t)P##_to_sint(a, rm, sc, INT8_MIN, INT8_MAX, s); } \
    int16_t P##_to_int16_scalbn(T a, FloatRoundMode rm, int sc, FloatStatus *s) { return (int16_t)P##_to_sint(a, rm, sc, INT16_MIN, INT16_MAX, s); } \
    int32_t P##_to_int32_scalbn(T a, FloatRoundMode rm, int sc, FloatStatus *s) { return (int32_t)P##_to_sint(a, rm, sc, INT32_MIN, INT32_MAX, s); } \
    int64_t P##_to_int64_scalbn(T a, FloatRoundMode rm, int sc, FloatStatus *s) { return P##_to_sint(a, rm, sc, INT64_MIN, INT64_MAX, s); } \
    uint8_t P##_to_uint8(T a, FloatStatus *s) { return (uint8_t)P##_to_uint(a, get_rm(s), 0, UINT8_MAX, s); } \
    uint16_t P##_to_uint16(T a, FloatStatus *s) { return (uint16_t)P##_to_uint(a, get_rm(s), 0, UINT16_MAX, s); } \
    uint32_t P##_to_uint32(T a, FloatStatus *s) { return (uint32_t)P##_to_uint(a, get_rm(s), 0, UINT32_MAX, s); } \
    uint64_t P##_to_uint64(T a, FloatStatus *s) { return P##_to_uint(a, get_rm(s), 0, UINT64_MAX, s); } \
    uint8_t P##_to_uint8_round_to_zero(T a, FloatStatus *s) { return (uint8_t)P##_to_uint(a, float_rm_to_zero, 0, UINT8_MAX, s); } \
    uint16_t P##_to_uint16_round_to_zero(T a, FloatStatus *s) { return (uint16_t)P##_to_uint(a, float_rm_to_zero, 0, UINT16_MAX, s); } \
    uint32_t P##_to_uint32_round_to_zero(T a, FloatStatus *s) { return (uint32_t)P##_to_uint(a, float_rm_to_zero, 0, UINT32_MAX, s); } \
    uint64_t P##_to_uint64_round_to_zero(T a, FloatStatus *s) { return P##_to_uint(a, float_rm_to_zero, 0, UINT64_MAX, s); } \
    uint8_t P##_to_uint8_scalbn(T a, FloatRoundMode rm, int sc, FloatStatus *s) { return (uint8_t)P##_to_uint(a, rm, sc, UINT8_MAX, s); } \
    uint16_t P##_to_uint16_scalbn(T a, FloatRoundMode rm, int sc, FloatStatus *s) { return (uint16_t)P##_to_uint(a, rm, sc, UINT16_MAX, s); } \
    uint32_t P##_to_uint32_scalbn(T a, FloatRoundMode rm, int sc, FloatStatus *s) { return (uint32_t)P##_to_uint(a, rm, sc, UINT32_MAX, s); } \
    uint64_t P##_to_uint64_scalbn(T a, FloatRoundMode rm, int sc, FloatStatus *s) { return P##_to_uint(a, rm, sc, UINT64_MAX, s); }
// Each expansion makes one signed and one unsigned helper, and the public functions differ in the
// bounds, rounding mode and scale they pass. For int8 the bounds are -128 and 127, so a value
// clamped to them survives the narrowing cast. The round_to_zero forms ignore the rounding mode in
// the status, and the scalbn forms take theirs from the caller.
FLOAT_TO_INT_FAMILY(float16, float16, up16)
FLOAT_TO_INT_FAMILY(bfloat16, bfloat16, upbf16)
FLOAT_TO_INT_FAMILY(float32, float32, up32)
FLOAT_TO_INT_FAMILY(float64, float64, up64)
#undef FLOAT_TO_INT_FAMILY

int64_t parts_float_to_sint_modulo(FloatParts64 p, FloatRoundMode rm, int T, FloatStatus *s)
{
    // Unlike the clamping conversions, this returns the low 64 bits of the rounded integer even
    // when it does not fit, and raises invalid beside it. T is the position of the sign bit in the
    // target: 31 for int32, 63 for int64. Infinities and NaNs have no low bits to give and yield
    // 0.
    switch (p.cls) {
    case float_class_zero:
        return 0;
    case float_class_inf:
        s->exception_flags |= float_exc_invalid | float_exc_invalid_cvti;
        return 0;
    case float_class_qnan:
        s->exception_flags |= float_exc_invalid;
        return 0;
    case float_class_snan:
        s->exception_flags |= float_exc_invalid | float_exc_invalid_snan;
        return 0;
    case float_class_normal:
    case float_class_denormal:
        break;
    default:
        sf_unreachable();
    }
    // Rounds p in place, so the exponent and fraction read below describe an integer. The step may
    // also turn a small value into the zero class, as 0.25 does when rounding to nearest, which is
    // why the class is tested again.
    bool inexact = parts_round_to_int_normal(p, rm, 0, 62);
    if (p.cls == float_class_zero) {
        if (inexact) {
            s->exception_flags |= float_exc_inexact;
        }
        return 0;
    }
    int e = p.exp;
    uint64_t r;
    bool invalid;
    if (e <= 63) {
        // The leading one sits at bit 63, so the value is frac * 2^(e - 63). For 5.0, e is 2 and
        // 0xA000000000000000 >> 61 gives 5.
        r = p.frac >> (63 - e);
        if (e < T) {
            invalid = false;
        } else if (e == T) {
            // At this exponent the one value that fits is -2^T, whose fraction is the leading bit
            // alone. With T = 31, -2147483648 is accepted, while 2147483648 and -2147483649 are
            // invalid.
            invalid = !(p.sign && p.frac == 0x8000000000000000ull);
        } else {
            invalid = true;
        }
    } else if (e <= 126) {
        // The integer is wider than 64 bits and the shift discards its upper part. 2^64 + 4096 has
        // e = 64 and frac 0x8000000000000800; shifted left by 1 this leaves 0x1000, which is 4096.
        r = p.frac << (e - 63);
        invalid = true;
    } else {
        // From e = 127 the shift count would reach 64, which is undefined in C++. The low 64 bits
        // of such an integer are zero, so 0 is the modulo result.
        r = 0;
        invalid = true;
    }
    if (p.sign) {
        // Unsigned subtraction wraps, which gives the two's complement of the magnitude and also
        // works for 2^63, where negating a signed value would overflow.
        r = 0 - r;
    }
    // An invalid conversion reports that alone; the inexact flag is dropped even if rounding
    // discarded bits.
    if (invalid) {
        s->exception_flags |= float_exc_invalid | float_exc_invalid_cvti;
    } else if (inexact) {
        s->exception_flags |= float_exc_inexact;
    }
    return (int64_t)r;
}
int32_t float64_to_int32_modulo(float64 a, FloatRoundMode rm, FloatStatus *s)
{
    // The low 32 bits of the 64-bit result are the result modulo 2^32. For 2^32 + 3 the exponent
    // 32 exceeds T = 31, so invalid is raised and 3 is returned.
    return (int32_t)(uint32_t)parts_float_to_sint_modulo(up64(a, s), rm, 31, s);
}
int64_t float64_to_int64_modulo(float64 a, FloatRoundMode rm, FloatStatus *s)
{
    // With T = 63 the range test is that of int64, and the 64-bit result is returned whole.
    return parts_float_to_sint_modulo(up64(a, s), rm, 63, s);
}

// Signed conversions of the formats unpacked to 128-bit fractions.
#define TO_SINT128(T, P, UP)                                                                                    \
    int32_t P##_to_int32(T a, FloatStatus *s)                                                                  \
    {                                                                                                          \
        return (int32_t)parts_float_to_sint(UP(a, s), get_rm(s), 0, INT32_MIN, INT32_MAX, s);                 \
    }                                                                                                          \
    int64_t P##_to_int64(T a, FloatStatus *s)                                                                  \
    {                                                                                                          \
        return parts_float_to_sint(UP(a, s), get_rm(s), 0, INT64_MIN, INT64_MAX, s);                          \
    }                                                                                                          \
    int32_t P##_to_int32_round_to_zero(T a, FloatStatus *s)                                                    \
    {                                                                                                          \
        return (int32_t)parts_float_to_sint(UP(a, s), float_rm_to_zero, 0, INT32_MIN, INT32_MAX, s);          \
    }                                                                                                          \
    int64_t P##_to_int64_round_to_zero(T a, FloatStatus *s)                                                    \
    {                                                                                                          \
        return parts_float_to_sint(UP(a, s), float_rm_to_zero, 0, INT64_MIN, INT64_MAX, s);                   \
    }
// The unpacking function is a macro parameter and its result goes straight into the conversion.
// Any function that returns 128-bit parts will do, which the floatx80 expansion further down makes
// use of.
TO_SINT128(float128, float128, up128)
uint32_t float128_to_uint32(float128 a, FloatStatus *s)
{
    return (uint32_t)parts_float_to_uint(up128(a, s), get_rm(s), 0, UINT32_MAX, s);
}
uint64_t float128_to_uint64(float128 a, FloatStatus *s)
{
    return parts_float_to_uint(up128(a, s), get_rm(s), 0, UINT64_MAX, s);
}
uint32_t float128_to_uint32_round_to_zero(float128 a, FloatStatus *s)
{
    return (uint32_t)parts_float_to_uint(up128(a, s), float_rm_to_zero, 0, UINT32_MAX, s);
}
uint64_t float128_to_uint64_round_to_zero(float128 a, FloatStatus *s)
{
    return parts_float_to_uint(up128(a, s), float_rm_to_zero, 0, UINT64_MAX, s);
}

Int128 float128_to_int128_scalbn(float128 a, FloatRoundMode rm, FloatStatus *s)
{
    // The int64 bounds of parts_float_to_sint are too narrow for this target, so the range checks
    // and the clamping are written out here.
    FloatParts128 p = up128(a, s);
    // Both bounds are unsigned patterns. imin is -2^127 in two's complement, and the same pattern
    // is the fraction of an exact power of two, which the comparison further down depends on.
    const u128 imax = ((u128)1 << 127) - 1, imin = (u128)1 << 127;
    u128 r;
    uint16_t flags = 0;
    switch (p.cls) {
    case float_class_zero:
        r = 0;
        break;
    case float_class_inf:
        flags = float_exc_invalid | float_exc_invalid_cvti;
        r = p.sign ? imin : imax;
        break;
    case float_class_qnan:
        flags = float_exc_invalid;
        // A NaN of either sign gives the largest value, while an infinity is clamped according to
        // its sign.
        r = imax;
        break;
    case float_class_snan:
        flags = float_exc_invalid | float_exc_invalid_snan;
        r = imax;
        break;
    case float_class_normal:
    case float_class_denormal: {
        bool inexact = parts_round_to_int_normal(p, rm, 0, 126);
        // Must be read after the rounding, which changes the fraction, the exponent and possibly
        // the class of p.
        u128 f = PT<FloatParts128>::get(p);
        if (p.cls == float_class_zero) {
            r = 0;
            flags = inexact ? float_exc_inexact : 0;
        } else if (p.exp <= 126) {
            // With the leading one at bit 127 the value is f * 2^(exp - 127). For 5.0, exp is 2,
            // and shifting right by 125 leaves 5.
            r = f >> (127 - p.exp);
            if (p.sign) {
                r = 0 - r;
            }
            flags = inexact ? float_exc_inexact : 0;
        } else if (p.exp == 127 && p.sign && f == imin) {
            // -2^127 is the one value with exponent 127 that fits: its magnitude is one more than
            // imax. Its fraction is the leading bit alone, and no negation is needed, as the
            // pattern is already the result.
            r = imin;
            flags = inexact ? float_exc_inexact : 0;
        } else {
            flags = float_exc_invalid | float_exc_invalid_cvti;
            r = p.sign ? imin : imax;
        }
        break;
    }
    default:
        sf_unreachable();
    }
    // The branches collect their flags in a local and this line merges them, so flags already set
    // in the status are kept.
    s->exception_flags |= flags;
    // The low word comes first in the initialiser, as it does for UInt128 below.
    Int128 out = {(uint64_t)r, (uint64_t)(r >> 64)};
    return out;
}

UInt128 float128_to_uint128_scalbn(float128 a, FloatRoundMode rm, FloatStatus *s)
{
    FloatParts128 p = up128(a, s);
    const u128 umax = ~(u128)0;
    u128 r;
    uint16_t flags = 0;
    switch (p.cls) {
    case float_class_zero:
        r = 0;
        break;
    case float_class_inf:
        flags = float_exc_invalid | float_exc_invalid_cvti;
        // Negative infinity clamps to 0, the lower bound of an unsigned result, and still counts
        // as invalid.
        r = p.sign ? 0 : umax;
        break;
    case float_class_qnan:
        flags = float_exc_invalid;
        r = umax;
        break;
    case float_class_snan:
        flags = float_exc_invalid | float_exc_invalid_snan;
        r = umax;
        break;
    case float_class_normal:
    case float_class_denormal: {
        bool inexact = parts_round_to_int_normal(p, rm, 0, 126);
        if (inexact && p.cls == float_class_zero) {
            // This test has to come before the one on the sign. -0.25 rounded to nearest becomes
            // zero, which is representable and merely inexact, while -1.0 goes on to the next
            // branch and gives 0 with invalid.
            r = 0;
            flags = float_exc_inexact;
        } else if (p.sign) {
            r = 0;
            flags = float_exc_invalid | float_exc_invalid_cvti;
        } else if (p.exp > 127) {
            r = umax;
            flags = float_exc_invalid | float_exc_invalid_cvti;
        } else {
            // The exponent may be as large as 127 here, where the shift is 0 and the whole
            // fraction is the result. Smaller exponents shift the integer down to bit 0.
            r = PT<FloatParts128>::get(p) >> (127 - p.exp);
            flags = inexact ? float_exc_inexact : 0;
        }
        break;
    }
    default:
        sf_unreachable();
    }
    s->exception_flags |= flags;
    UInt128 out = {(uint64_t)r, (uint64_t)(r >> 64)};
    return out;
}
Int128 float128_to_int128(float128 a, FloatStatus *s)
{
    return float128_to_int128_scalbn(a, get_rm(s), s);
}
Int128 float128_to_int128_round_to_zero(float128 a, FloatStatus *s)
{
    return float128_to_int128_scalbn(a, float_rm_to_zero, s);
}
UInt128 float128_to_uint128(float128 a, FloatStatus *s)
{
    return float128_to_uint128_scalbn(a, get_rm(s), s);
}
UInt128 float128_to_uint128_round_to_zero(float128 a, FloatStatus *s)
{
    return float128_to_uint128_scalbn(a, float_rm_to_zero, s);
}

static FloatParts128 x80_unpack_or_dnan(floatx80 a, FloatStatus *s)
{
    FloatParts128 p;
    // Gives the TO_SINT128 functions a NaN to convert when the encoding is invalid. X80_UNPACK
    // would return a floatx80, which does not fit a function that returns an integer.
    if (!floatx80_unpack_canonical(&p, a, s)) {
        parts_default_nan(p, s);
    }
    return p;
}
TO_SINT128(floatx80, floatx80, x80_unpack_or_dnan)
#undef TO_SINT128

// ---- Integer to float ------------------------------------------------------------

static inline FloatParts64 sint_parts(int64_t a, int scale)
{
    // The magnitude is formed in unsigned arithmetic, because -a would overflow for INT64_MIN.
    // There 0 - 0x8000000000000000 wraps to 2^63, the right magnitude.
    return int_parts(a < 0, a < 0 ? 0 - (uint64_t)a : (uint64_t)a, scale);
}
static inline FloatParts64 uint_parts(uint64_t a, int scale)
{
    return int_parts(false, a, scale);
}

// The narrower integers widen implicitly to 64 bits, so two part builders serve all eight types.
// The scale goes in before PK rounds, so the integer and its power of two are rounded together,
// once.
#define INT_TO_SOFT(T, P, PK)                                                                                   \
    T int8_to_##P##_scalbn(int8_t a, int sc, FloatStatus *s) { return PK(sint_parts(a, sc), s); }              \
    T int16_to_##P##_scalbn(int16_t a, int sc, FloatStatus *s) { return PK(sint_parts(a, sc), s); }            \
    T int32_to_##P##_scalbn(int32_t a, int sc, FloatStatus *s) { return PK(sint_parts(a, sc), s); }            \
    T int64_to_##P##_scalbn(int64_t a, int sc, FloatStatus *s) { return PK(sint_parts(a, sc), s); }            \
    T uint8_to_##P##_scalbn(uint8_t a, int sc, FloatStatus *s) { return PK(uint_parts(a, sc), s); }            \
    T uint16_to_##P##_scalbn(uint16_t a, int sc, FloatStatus *s) { return PK(uint_parts(a, sc), s); }          \
    T uint32_to_##P##_scalbn(uint32_t a, int sc, FloatStatus *s) { return PK(uint_parts(a, sc), s); }          \
    T uint64_to_##P##_scalbn(uint64_t a, int sc, FloatStatus *s) { return PK(uint_parts(a, sc), s); }
INT_TO_SOFT(float16, float16, pk16)
INT_TO_SOFT(bfloat16, bfloat16, pkbf16)
#undef INT_TO_SOFT

#define INT_TO_PLAIN(T, P)                                                                                      \
    T int8_to_##P(int8_t a, FloatStatus *s) { return int8_to_##P##_scalbn(a, 0, s); }                          \
    T int16_to_##P(int16_t a, FloatStatus *s) { return int16_to_##P##_scalbn(a, 0, s); }                       \
    T int32_to_##P(int32_t a, FloatStatus *s) { return int32_to_##P##_scalbn(a, 0, s); }                       \
    T int64_to_##P(int64_t a, FloatStatus *s) { return int64_to_##P##_scalbn(a, 0, s); }                       \
    T uint8_to_##P(uint8_t a, FloatStatus *s) { return uint8_to_##P##_scalbn(a, 0, s); }                       \
    T uint16_to_##P(uint16_t a, FloatStatus *s) { return uint16_to_##P##_scalbn(a, 0, s); }                    \
    T uint32_to_##P(uint32_t a, FloatStatus *s) { return uint32_to_##P##_scalbn(a, 0, s); }                    \
    T uint64_to_##P(uint64_t a, FloatStatus *s) { return uint64_to_##P##_scalbn(a, 0, s); }
INT_TO_PLAIN(float16, float16)
INT_TO_PLAIN(bfloat16, bfloat16)
INT_TO_PLAIN(float32, float32)
INT_TO_PLAIN(float64, float64)
#undef INT_TO_PLAIN

// Host conversions: signed, and unsigned with the halving trick for values
// with the top bit set (the kept low bit makes the rounding identical).
static inline float host_u64_to_f32(uint64_t a)
{
    // Values below 2^63 have the same meaning as signed integers, so the signed conversion can be
    // used directly.
    if ((int64_t)a >= 0) {
        return (float)(int64_t)a;
    }
    // The low bit stands for everything shifted out. For 0x8000008000000001 the plain half would
    // be 2^62 + 2^38, a tie that rounds down to 2^62. The kept bit pushes it above the tie to 2^62
    // + 2^39, and doubling gives 2^63 + 2^40, the correctly rounded float.
    float h = (float)(int64_t)((a >> 1) | (a & 1));
    // Doubling changes the exponent alone, so it adds no second rounding.
    return h + h;
}
static inline double host_u64_to_f64(uint64_t a)
{
    if ((int64_t)a >= 0) {
        return (double)(int64_t)a;
    }
    double h = (double)(int64_t)((a >> 1) | (a & 1));
    return h + h;
}

// The narrow integer types forward to the two 64-bit functions, which widens them without loss and
// keeps the host attempt in two places. The host converts only an unscaled integer with the gate
// open; a nonzero sc or a closed gate goes through the parts. BITS turns the host value back into
// raw bits.
#define INT_TO_HOSTED(T, P, PK, HOSTT, BITS)                                                                   \
    T int8_to_##P##_scalbn(int8_t a, int sc, FloatStatus *s) { return int64_to_##P##_scalbn(a, sc, s); }       \
    T int16_to_##P##_scalbn(int16_t a, int sc, FloatStatus *s) { return int64_to_##P##_scalbn(a, sc, s); }     \
    T int32_to_##P##_scalbn(int32_t a, int sc, FloatStatus *s) { return int64_to_##P##_scalbn(a, sc, s); }     \
    T int64_to_##P##_scalbn(int64_t a, int sc, FloatStatus *s)                                                 \
    {                                                                                                          \
        if (sc == 0 && gate_a(s)) {                                                                            \
            return BITS((HOSTT)a);                                                                             \
        }                                                                                                      \
        return PK(sint_parts(a, sc), s);                                                                       \
    }                                                                                                          \
    T uint8_to_##P##_scalbn(uint8_t a, int sc, FloatStatus *s) { return uint64_to_##P##_scalbn(a, sc, s); }    \
    T uint16_to_##P##_scalbn(uint16_t a, int sc, FloatStatus *s) { return uint64_to_##P##_scalbn(a, sc, s); }  \
    T uint32_to_##P##_scalbn(uint32_t a, int sc, FloatStatus *s) { return uint64_to_##P##_scalbn(a, sc, s); }  \
    T uint64_to_##P##_scalbn(uint64_t a, int sc, FloatStatus *s)                                               \
    {                                                                                                          \
        if (sc == 0 && gate_a(s)) {                                                                            \
            return BITS(host_u64_to_##P(a));                                                                   \
        }                                                                                                      \
        return PK(uint_parts(a, sc), s);                                                                       \
    }
// INT_TO_HOSTED forms the name host_u64_to_ followed by its prefix argument, so these two
// forwarders supply the float32 and float64 spellings.
static inline float host_u64_to_float32(uint64_t a)
{
    return host_u64_to_f32(a);
}
static inline double host_u64_to_float64(uint64_t a)
{
    return host_u64_to_f64(a);
}
INT_TO_HOSTED(float32, float32, pk32, float, to_bits<float32>)
INT_TO_HOSTED(float64, float64, pk64, double, to_bits<float64>)
#undef INT_TO_HOSTED

static inline FloatParts128 int_parts128(bool neg, u128 mag)
{
    FloatParts128 p;
    p.sign = neg;
    // Zero has no leading one to normalise, so it is handled apart. The sign is cleared, which
    // makes integer zero become +0.
    if (mag == 0) {
        p.cls = float_class_zero;
        p.sign = 0;
        p.exp = 0;
        p.frac_hi = p.frac_lo = 0;
        return p;
    }
    int z = clz(mag);
    p.cls = float_class_normal;
    // Shifting by the count of leading zeros moves the top set bit to bit 127, and the exponent is
    // that bit's original position. For 5, z is 125, so exp is 2 and the fraction reads as 1.25.
    p.exp = 127 - z;
    PT<FloatParts128>::set(p, mag << z);
    return p;
}
float128 int32_to_float128(int32_t a, FloatStatus *s)
{
    return int64_to_float128(a, s);
}
float128 int64_to_float128(int64_t a, FloatStatus *s)
{
    // float128 has a 113-bit significand, so a 64-bit integer converts exactly. INT64_MIN is
    // negated in unsigned arithmetic, as in sint_parts.
    return pk128(int_parts128(a < 0, a < 0 ? 0 - (uint64_t)a : (uint64_t)a), s);
}
float128 uint64_to_float128(uint64_t a, FloatStatus *s)
{
    return pk128(int_parts128(false, a), s);
}
float128 int128_to_float128(Int128 a, FloatStatus *s)
{
    u128 v = ((u128)a.hi << 64) | a.lo;
    bool neg = a.hi >> 63;
    // 0 - v wraps in 128 bits, so the most negative input gives the magnitude 2^127. Unlike the
    // 64-bit sources, a 128-bit integer may need more than 113 bits and is then rounded while
    // packing.
    return pk128(int_parts128(neg, neg ? 0 - v : v), s);
}
float128 uint128_to_float128(UInt128 a, FloatStatus *s)
{
    return pk128(int_parts128(false, ((u128)a.hi << 64) | a.lo), s);
}
floatx80 int32_to_floatx80(int32_t a, FloatStatus *s)
{
    return int64_to_floatx80(a, s);
}
floatx80 int64_to_floatx80(int64_t a, FloatStatus *s)
{
    return pkx80(int_parts128(a < 0, a < 0 ? 0 - (uint64_t)a : (uint64_t)a), s);
}

// ---- Conversions between formats ---------------------------------------------------

// Steps shared by every conversion on unpacked values: NaN return and the
// denormal-input flag.
template <class P> static inline void conv_prepare(P &p, FloatStatus *s)
{
    // Belongs between unpacking and packing. Without it a signalling NaN would leave the
    // conversion unquieted and with no flag raised. Infinities, zeros and normal numbers pass
    // through unchanged.
    if (is_nan(p.cls)) {
        parts_return_nan(p, s);
    } else if (p.cls == float_class_denormal) {
        s->exception_flags |= float_exc_input_denormal;
    }
}

FloatParts128 widen_parts(const FloatParts64 &a, FloatStatus *s)
{
    // Widening is exact: the old fraction becomes the high word and the exponent keeps its
    // meaning, because the leading one stays at the top. conv_prepare is called on the result, so
    // callers pack it without preparing it themselves.
    FloatParts128 r;
    r.cls = a.cls;
    r.sign = a.sign;
    r.exp = a.exp;
    r.frac_hi = a.frac;
    r.frac_lo = 0;
    conv_prepare(r, s);
    return r;
}
FloatParts64 narrow_parts(const FloatParts128 &a, FloatStatus *s)
{
    FloatParts64 r;
    r.cls = a.cls;
    r.sign = a.sign;
    r.exp = a.exp;
    switch (a.cls) {
    case float_class_normal:
    case float_class_denormal:
        // The dropped word is folded into bit 0 for the rounding still to come. For a float32
        // target, 0x8000008000000000 alone is an exact tie; a nonzero low word makes it
        // 0x8000008000000001, which rounds up.
        r.frac = a.frac_hi | (a.frac_lo != 0);
        break;
    case float_class_qnan:
    case float_class_snan:
        // A NaN payload is cut off and not rounded, so no bit is folded in; that would alter the
        // payload.
        r.frac = a.frac_hi;
        break;
    default:
        r.frac = 0;
        break;
    }
    // Runs on the narrowed value, so a signalling NaN is quieted in its new width. Callers need no
    // second call.
    conv_prepare(r, s);
    return r;
}

// Prepares a value for the alternative half format.
static void parts_float_to_ahp(FloatParts64 &p, FloatStatus *s)
{
    switch (p.cls) {
    case float_class_snan:
        // The two NaN cases differ in this extra flag; the rest is shared through the fallthrough.
        s->exception_flags |= float_exc_invalid_snan;
        [[fallthrough]];
    case float_class_qnan:
        s->exception_flags |= float_exc_invalid;
        // The alternative format has no NaN, so the value becomes zero. The sign is not touched,
        // so a negative NaN gives -0.
        p.cls = float_class_zero;
        p.exp = 0;
        p.frac = 0;
        break;
    case float_class_inf:
        s->exception_flags |= float_exc_invalid;
        // There is no infinity either, so it is replaced by a number too large for the format,
        // again with its sign kept.
        p.cls = float_class_normal;
        p.exp = 31; // beyond the range: packing saturates
        p.frac = 0xFFE0000000000000ull;
        break;
    case float_class_denormal:
        s->exception_flags |= float_exc_input_denormal;
        break;
    case float_class_zero:
    case float_class_normal:
        break;
    default:
        sf_unreachable();
    }
}

float32 float16_to_float32(float16 a, bool ieee, FloatStatus *s)
{
    FloatParts64 p;
    // In the alternative half format the top exponent value encodes ordinary numbers, where the
    // IEEE format has infinities and NaNs. The same 16 bits can therefore give different results,
    // and the caller must know which format they are in.
    float16a_unpack_canonical(&p, a, s, ieee ? &float16_params : &float16_params_ahp);
    conv_prepare(p, s);
    return pk32(p, s);
}
float64 float16_to_float64(float16 a, bool ieee, FloatStatus *s)
{
    FloatParts64 p;
    float16a_unpack_canonical(&p, a, s, ieee ? &float16_params : &float16_params_ahp);
    conv_prepare(p, s);
    return pk64(p, s);
}
static float16 to_float16(FloatParts64 p, bool ieee, FloatStatus *s)
{
    // The two branches prepare the value differently: conv_prepare keeps NaNs and infinities,
    // which the IEEE format can hold, while parts_float_to_ahp replaces them first. Both raise the
    // denormal-input flag themselves, so only one of them may run.
    if (ieee) {
        conv_prepare(p, s);
        return pk16(p, s);
    }
    parts_float_to_ahp(p, s);
    parts_uncanon(p, s, &float16_params_ahp, false);
    // After parts_uncanon the exponent and fraction are in field form, so the word is put together
    // from 1 sign bit, 5 exponent bits and 10 fraction bits. The 0x3FF mask keeps a leading one at
    // bit 10 out of the exponent field.
    return (float16)((p.sign << 15) | ((p.exp & 0x1F) << 10) | (p.frac & 0x3FF));
}
float16 float32_to_float16(float32 a, bool ieee, FloatStatus *s)
{
    return to_float16(up32(a, s), ieee, s);
}
float16 float64_to_float16(float64 a, bool ieee, FloatStatus *s)
{
    return to_float16(up64(a, s), ieee, s);
}
float32 bfloat16_to_float32(bfloat16 a, FloatStatus *s)
{
    FloatParts64 p = upbf16(a, s);
    conv_prepare(p, s);
    return pk32(p, s);
}
float64 bfloat16_to_float64(bfloat16 a, FloatStatus *s)
{
    FloatParts64 p = upbf16(a, s);
    conv_prepare(p, s);
    return pk64(p, s);
}
bfloat16 float32_to_bfloat16(float32 a, FloatStatus *s)
{
    FloatParts64 p = up32(a, s);
    conv_prepare(p, s);
    return pkbf16(p, s);
}
bfloat16 float64_to_bfloat16(float64 a, FloatStatus *s)
{
    FloatParts64 p = up64(a, s);
    // Goes from 53 to 8 significant bits in one rounding. Passing through float32 on the way could
    // round twice and give a different last bit.
    conv_prepare(p, s);
    return pkbf16(p, s);
}
static float64 __attribute__((noinline)) soft_float32_to_float64(float32 a, FloatStatus *s)
{
    // Reached for denormals, infinities and NaNs, the inputs that may need flushing, a flag or the
    // NaN rules.
    FloatParts64 p = up32(a, s);
    conv_prepare(p, s);
    return pk64(p, s);
}
float64 float32_to_float64(float32 a, FloatStatus *s)
{
    // No gate is needed: each normal float32 is exactly representable as a float64, so there is no
    // rounding, no flag and no dependence on the mode.
    if (is_normal(a)) {
        return to_bits<float64>((double)to_host(a));
    }
    if (is_zero(a)) {
        // A zero has nothing but its sign to carry over, which moves from bit 31 to bit 63.
        return (uint64_t)(a >> 31) << 63;
    }
    return soft_float32_to_float64(a, s);
}
float32 float64_to_float32(float64 a, FloatStatus *s)
{
    FloatParts64 p = up64(a, s);
    conv_prepare(p, s);
    return pk32(p, s);
}
float128 float32_to_float128(float32 a, FloatStatus *s)
{
    // The inner call both widens and applies the NaN and denormal rules, which is why conv_prepare
    // does not appear here.
    return pk128(widen_parts(up32(a, s), s), s);
}
float128 float64_to_float128(float64 a, FloatStatus *s)
{
    return pk128(widen_parts(up64(a, s), s), s);
}
float32 float128_to_float32(float128 a, FloatStatus *s)
{
    // narrow_parts keeps a trace of the lost low word, so the one real rounding in pk32 sees the
    // same ties as it would with the full fraction.
    return pk32(narrow_parts(up128(a, s), s), s);
}
float64 float128_to_float64(float128 a, FloatStatus *s)
{
    return pk64(narrow_parts(up128(a, s), s), s);
}
floatx80 float32_to_floatx80(float32 a, FloatStatus *s)
{
    return pkx80(widen_parts(up32(a, s), s), s);
}
floatx80 float64_to_floatx80(float64 a, FloatStatus *s)
{
    return pkx80(widen_parts(up64(a, s), s), s);
}
floatx80 float128_to_floatx80(float128 a, FloatStatus *s)
{
    FloatParts128 p = up128(a, s);
    // Both formats use 128-bit parts, so the fraction is neither widened nor narrowed and
    // conv_prepare has to be called here directly.
    conv_prepare(p, s);
    return pkx80(p, s);
}
float32 floatx80_to_float32(floatx80 a, FloatStatus *s)
{
    FloatParts128 p;
    // X80_UNPACK would return a floatx80, so the conversions out of that format test the encoding
    // themselves and return the default NaN of their own result type.
    if (!floatx80_unpack_canonical(&p, a, s)) {
        return float32_default_nan(s);
    }
    return pk32(narrow_parts(p, s), s);
}
float64 floatx80_to_float64(floatx80 a, FloatStatus *s)
{
    FloatParts128 p;
    if (!floatx80_unpack_canonical(&p, a, s)) {
        return float64_default_nan(s);
    }
    return pk64(narrow_parts(p, s), s);
}
float128 floatx80_to_float128(floatx80 a, FloatStatus *s)
{
    FloatParts128 p;
    if (!floatx80_unpack_canonical(&p, a, s)) {
        return float128_default_nan(s);
    }
    conv_prepare(p, s);
    return pk128(p, s);
}

static float8_e5m2 to_e5m2(FloatParts64 p, bool saturate, FloatStatus *s)
{
    conv_prepare(p, s);
    // With saturation an infinity is turned into an oversized normal number, so that packing
    // treats it like other values out of range. Without it, the infinity is packed as it is. NaNs
    // are not affected by saturate here.
    if (p.cls == float_class_inf && saturate) {
        p.cls = float_class_normal;
        p.exp = 30; // beyond the range: packing overflows
        p.frac = 0xE000000000000000ull;
    }
    return float8_e5m2_round_pack_canonical(&p, s, saturate);
}
static float8_e4m3 to_e4m3(FloatParts64 p, bool saturate, FloatStatus *s)
{
    conv_prepare(p, s);
    if (p.cls == float_class_qnan || p.cls == float_class_snan) {
        // This format has one NaN pattern for each sign, with the seven lower bits set, so the
        // payload is dropped. The result is 0x7F or 0xFF. The flags were already handled by
        // conv_prepare.
        return (float8_e4m3)((p.sign << 7) | 0x7F);
    }
    return float8_e4m3_round_pack_canonical(&p, s, saturate);
}
float8_e4m3 float32_to_float8_e4m3(float32 a, bool saturate, FloatStatus *s)
{
    return to_e4m3(up32(a, s), saturate, s);
}
float8_e4m3 bfloat16_to_float8_e4m3(bfloat16 a, bool saturate, FloatStatus *s)
{
    return to_e4m3(upbf16(a, s), saturate, s);
}
float8_e5m2 float32_to_float8_e5m2(float32 a, bool saturate, FloatStatus *s)
{
    return to_e5m2(up32(a, s), saturate, s);
}
float8_e5m2 bfloat16_to_float8_e5m2(bfloat16 a, bool saturate, FloatStatus *s)
{
    return to_e5m2(upbf16(a, s), saturate, s);
}
bfloat16 float8_e4m3_to_bfloat16(float8_e4m3 a, FloatStatus *s)
{
    FloatParts64 p;
    float8_e4m3_unpack_canonical(&p, a, s);
    conv_prepare(p, s);
    return pkbf16(p, s);
}
bfloat16 float8_e5m2_to_bfloat16(float8_e5m2 a, FloatStatus *s)
{
    FloatParts64 p;
    float8_e5m2_unpack_canonical(&p, a, s);
    conv_prepare(p, s);
    return pkbf16(p, s);
}
float8_e4m3 float4_e2m1_to_float8_e4m3(float4_e2m1 a, FloatStatus *s)
{
    FloatParts64 p;
    float4_e2m1_unpack_canonical(&p, a, s);
    conv_prepare(p, s);
    // Saturation is off because it cannot matter: the largest float4_e2m1 magnitude is 6, and its
    // few values are all exact in float8_e4m3.
    return float8_e4m3_round_pack_canonical(&p, s, false);
}

void parts64_round_to_fmt(FloatParts64 *r, const FloatParts64 *a, FloatStatus *s, const FloatFormatParams *fmt)
{
    // Works on a copy, so r and a may point to the same object.
    FloatParts64 p = *a;
    parts_uncanon(p, s, fmt, false);
    // Removes the leading one above the stored fraction, leaving the field as it would be read
    // from memory. For a frac_size of 23 the mask is 0x7FFFFF.
    p.frac &= (1ull << fmt->frac_size) - 1;
    // Brings the rounded fields back to canonical form with the same format record, so the result
    // can go into further unpacked operations while holding no more precision than fmt allows.
    parts_canonicalize(p, s, fmt);
    *r = p;
}
