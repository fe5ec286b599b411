// Vector floating-point helpers of the x86 translator: packed and scalar
// arithmetic, minimum and maximum, square roots and reciprocals, format and
// integer conversions, rounding, dot products, horizontal forms, the
// compares with their 32 predicates, the EFLAGS-setting compares, fused
// multiply-add and the 3DNow! operations. Every operation is one call into
// the soft-float library on the SSE status record (the MMX record for
// 3DNow!); flags only accumulate there, no helper raises a guest exception.
#include <immintrin.h>

#include "fpu/softfloat.h"
#include "target/i386/tcg/vec-helper-common.h"

using namespace vec;

// Computes packed, scalar and 3DNow! floating-point instructions on register images, through
// templates that take an element trait (F32 or F64), an operation and a byte width; thin exported
// helpers name the combinations. A helper reads elements with get, runs the trait's soft-float
// call against a status record in env, and stores with put, often through a local buffer so that d
// may be the same register as a source. That record supplies the rounding mode and flushing and
// gathers the flags. Setting this variable to false turns off the host-unit shortcut that packed
// tries first.
bool vec_host_fp_arith = true;

namespace {

// Gives the templates one set of names for single precision, so that F::add or F::muladd resolves
// to the float32 call at compile time. T is an integer bit pattern, not a host float: one is
// written as 0x3f800000u, and signs are handled with masks.
struct F32 {
    typedef float32 T;
    typedef uint32_t Bits;
    static T add(T a, T b, FloatStatus *s) { return float32_add(a, b, s); }
    static T sub(T a, T b, FloatStatus *s) { return float32_sub(a, b, s); }
    static T mul(T a, T b, FloatStatus *s) { return float32_mul(a, b, s); }
    static T div(T a, T b, FloatStatus *s) { return float32_div(a, b, s); }
    static T sqrt(T a, FloatStatus *s) { return float32_sqrt(a, s); }
    static T round(T a, FloatStatus *s) { return float32_round_to_int(a, s); }
    static T muladd(T a, T b, T c, int f, FloatStatus *s) { return float32_muladd(a, b, c, f, s); }
    static FloatRelation cmp(T a, T b, FloatStatus *s) { return float32_compare(a, b, s); }
    static FloatRelation cmpq(T a, T b, FloatStatus *s) { return float32_compare_quiet(a, b, s); }
    static T squash(T a, FloatStatus *s) { return float32_squash_input_denormal(a, s); }
    static constexpr T one = 0x3f800000u;
    static constexpr T pos_zero = 0;
    static constexpr Bits sign = 0x80000000u;
};

// Carries the same member names as F32, which is what lets one template body serve both
// precisions. A function added to one trait for use in a shared template is needed in the other as
// well.
struct F64 {
    typedef float64 T;
    typedef uint64_t Bits;
    static T add(T a, T b, FloatStatus *s) { return float64_add(a, b, s); }
    static T sub(T a, T b, FloatStatus *s) { return float64_sub(a, b, s); }
    static T mul(T a, T b, FloatStatus *s) { return float64_mul(a, b, s); }
    static T div(T a, T b, FloatStatus *s) { return float64_div(a, b, s); }
    static T sqrt(T a, FloatStatus *s) { return float64_sqrt(a, s); }
    static T round(T a, FloatStatus *s) { return float64_round_to_int(a, s); }
    static T muladd(T a, T b, T c, int f, FloatStatus *s) { return float64_muladd(a, b, c, f, s); }
    static FloatRelation cmp(T a, T b, FloatStatus *s) { return float64_compare(a, b, s); }
    static FloatRelation cmpq(T a, T b, FloatStatus *s) { return float64_compare_quiet(a, b, s); }
    static T squash(T a, FloatStatus *s) { return float64_squash_input_denormal(a, s); }
    static constexpr T one = 0x3ff0000000000000ull;
    static constexpr T pos_zero = 0;
    static constexpr Bits sign = 0x8000000000000000ull;
};

// Compile-time selector. binop handles OP_MAX as its default case and packed_host handles OP_DIV
// as its final else, so a new value needs its own branch in binop, and in packed_host too if
// packed is to send it there.
enum BinOp { OP_ADD, OP_SUB, OP_MUL, OP_DIV, OP_MIN, OP_MAX };

// Since op is a template argument, each instantiation comes down to one operation. The operand
// order matters for minimum and maximum, where a is the first source and b the second.
template <class F, BinOp op> inline typename F::T binop(typename F::T a, typename F::T b, FloatStatus *s)
{
    switch (op) {
    case OP_ADD: return F::add(a, b, s);
    case OP_SUB: return F::sub(a, b, s);
    case OP_MUL: return F::mul(a, b, s);
    case OP_DIV: return F::div(a, b, s);
    // The signalling comparison: any NaN raises invalid. Equal values
    // (zeros of either sign) and unordered pairs give the second source.
    // With denormals-are-zero the operand returned is the zeroed one.
    case OP_MIN:
        // Both operands are squashed before the comparison, so the value returned is the one that
        // was compared. With denormals-are-zero, a denormal a and a zero b compare equal, and the
        // result is b.
        a = F::squash(a, s);
        b = F::squash(b, s);
        return F::cmp(a, b, s) == float_relation_less ? a : b;
    default:
        a = F::squash(a, s);
        b = F::squash(b, s);
        // The comparison is swapped so that a wins only when b is strictly less. For a = 1 and b =
        // 2 it compares 2 with 1, gets greater and returns b = 2; for +0 and -0 it gets equal and
        // returns b.
        return F::cmp(b, a, s) == float_relation_less ? a : b;
    }
}

// Packed add, subtract, multiply and divide on the host unit, for round to
// nearest without flushing: where every operand is zero or normal and every
// lane's result is a normal number well above the underflow range (or a
// zero that cannot come from underflow), IEEE 754 fixes every bit of the
// result and no flag but precision can arise. Precision is raised exactly
// when a lane is inexact, which the error term tells: for add and subtract
// the exact error of the sum (TwoSum), for multiply a*b - r and for divide
// a - q*b, both by one fused multiply-add (exact in that range). Anything
// else (another rounding mode, a denormal, infinite or NaN operand, a
// result that overflows, is tiny, a NaN or an infinity, a host without
// FMA) goes to the software path, which computes the operation again from
// the same operands.
// 16 bytes of lanes in host registers, and the tests on them.
struct HostPs {
    typedef __m128 V;
    static V load(const uint8_t *p) { return _mm_loadu_ps((const float *)p); }
    static void store(uint8_t *p, V x) { _mm_storeu_ps((float *)p, x); }
    // Broadcasts a bit pattern rather than a number, so masks and exact bounds can both be built
    // with it.
    static V c(uint32_t bits) { return _mm_castsi128_ps(_mm_set1_epi32((int)bits)); }
    static constexpr uint32_t kSign = 0x80000000u, kMinNormal = 0x00800000u, kMax = 0x7f7fffffu;
    // 2^-76: above it the error terms of products and quotients are exact.
    static constexpr uint32_t kSafe = (uint32_t)(127 - 76) << 23;
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V div(V a, V b) { return _mm_div_ps(a, b); }
    // Fused a*b - c with a single rounding. The target attribute enables FMA for this function
    // alone, so it may run only after host_fp_usable has found the feature on the CPU.
    __attribute__((target("fma"))) static V fms(V a, V b, V c) { return _mm_fmsub_ps(a, b, c); }
    static V band(V a, V b) { return _mm_and_ps(a, b); }
    static V bor(V a, V b) { return _mm_or_ps(a, b); }
    static V bxor(V a, V b) { return _mm_xor_ps(a, b); }
    // Computes ~a & b: the operand that is complemented comes first. andnot(sign, x) is therefore
    // the magnitude of x.
    static V andnot(V a, V b) { return _mm_andnot_ps(a, b); }
    static V eq(V a, V b) { return _mm_cmpeq_ps(a, b); }
    // Unlike the other comparisons here, this one is true for a NaN lane. packed_host applies it
    // to error terms only after the lanes have passed the range checks.
    static V neq(V a, V b) { return _mm_cmpneq_ps(a, b); }
    static V ge(V a, V b) { return _mm_cmpge_ps(a, b); }
    static V le(V a, V b) { return _mm_cmple_ps(a, b); }
    // Gathers the top bit of each lane. Comparison results are all ones or all zeros per lane, so
    // a mask equal to kAll means that every lane passed.
    static int mask(V a) { return _mm_movemask_ps(a); }
    static constexpr int kAll = 0xf;
};
// The double-precision counterpart of HostPs, with two lanes in 16 bytes and hence kAll of 0x3.
// kSafe is built the same way: the biased exponent 1023 - 913 = 110 placed above the 52 fraction
// bits, which gives 0x06e0000000000000.
struct HostPd {
    typedef __m128d V;
    static V load(const uint8_t *p) { return _mm_loadu_pd((const double *)p); }
    static void store(uint8_t *p, V x) { _mm_storeu_pd((double *)p, x); }
    static V c(uint64_t bits) { return _mm_castsi128_pd(_mm_set1_epi64x((long long)bits)); }
    static constexpr uint64_t kSign = 0x8000000000000000ull, kMinNormal = 0x0010000000000000ull,
                              kMax = 0x7fefffffffffffffull;
    // 2^-913: above it the error terms of products and quotients are exact.
    static constexpr uint64_t kSafe = (uint64_t)(1023 - 913) << 52;
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V div(V a, V b) { return _mm_div_pd(a, b); }
    __attribute__((target("fma"))) static V fms(V a, V b, V c) { return _mm_fmsub_pd(a, b, c); }
    static V band(V a, V b) { return _mm_and_pd(a, b); }
    static V bor(V a, V b) { return _mm_or_pd(a, b); }
    static V bxor(V a, V b) { return _mm_xor_pd(a, b); }
    static V andnot(V a, V b) { return _mm_andnot_pd(a, b); }
    static V eq(V a, V b) { return _mm_cmpeq_pd(a, b); }
    static V neq(V a, V b) { return _mm_cmpneq_pd(a, b); }
    static V ge(V a, V b) { return _mm_cmpge_pd(a, b); }
    static V le(V a, V b) { return _mm_cmple_pd(a, b); }
    static int mask(V a) { return _mm_movemask_pd(a); }
    static constexpr int kAll = 0x3;
};
// Maps an element trait to its host vector type. The general template has no body, so a trait
// without a host counterpart fails to compile instead of picking the wrong lane size.
template <class F> struct HostOf;
template <> struct HostOf<F32> { typedef HostPs H; };
template <> struct HostOf<F64> { typedef HostPd H; };

// Tries the whole vector on the host and returns false at the first 16-byte chunk with a lane
// outside the accepted range. Until every chunk has passed, results stay in res and neither out
// nor st is written, so the caller can start over from unchanged state. The host's own rounding
// and flush controls are not set here: the calling thread must be running in round to nearest
// without flushing.
template <class F, BinOp op, int N>
__attribute__((target("fma"))) bool packed_host(FloatStatus *st, uint8_t *out, const uint8_t *v, const uint8_t *s)
{
    typedef typename HostOf<F>::H H;
    typedef typename H::V V;
    const V sign = H::c(H::kSign), zero = H::c(0), min_normal = H::c(H::kMinNormal),
            max = H::c(H::kMax), safe = H::c(H::kSafe);
    int inexact = 0;
    uint8_t res[N];
    for (int off = 0; off < N; off += 16) {
        V a = H::load(v + off), b = H::load(s + off);
        V abs_a = H::andnot(sign, a), abs_b = H::andnot(sign, b);
        // The comparison is on magnitudes, so zeros of both signs count as zero.
        V a_zero = H::eq(abs_a, zero), b_zero = H::eq(abs_b, zero);
        // Operands zero or normal (a NaN compares false everywhere).
        V ok = H::band(H::bor(a_zero, H::band(H::ge(abs_a, min_normal), H::le(abs_a, max))),
                       H::bor(b_zero, H::band(H::ge(abs_b, min_normal), H::le(abs_b, max))));
        V r, err, zero_ok;
        if (op == OP_ADD || op == OP_SUB) {
            // A sum of zeros and normals rounds to zero only when it is zero;
            // its error is exact (TwoSum).
            V bb_in = op == OP_SUB ? H::bxor(b, sign) : b;
            // Subtraction has already become a + (-b) by flipping the sign of b. For the zeros and
            // normals accepted above this is the same operation, so one error formula covers both
            // cases.
            r = H::add(a, bb_in);
            V bb = H::sub(r, a);
            // bb is the part of b that reached r, and r - bb is the part of a; what the two
            // operands lost adds up to the rounding error. In single precision a = 2^24 and b = 1
            // give r = 2^24 and bb = 0, so err = 0 + 1 = 1 and the lane is inexact.
            err = H::add(H::sub(a, H::sub(r, bb)), H::sub(bb_in, bb));
            zero_ok = H::eq(zero, zero);
        } else if (op == OP_MUL) {
            r = H::mul(a, b);
            err = H::fms(a, b, r);
            // A zero product of two nonzero operands has underflowed, so zero is accepted only
            // when an operand is zero. In single precision 2^-100 * 2^-100 comes out as 0 and is
            // left to the software path.
            zero_ok = H::bor(a_zero, b_zero);
        } else {
            // A nonzero divisor, a dividend zero or in the safe range.
            V abs_a_safe = H::band(H::ge(abs_a, safe), H::le(abs_a, max));
            // andnot complements b_zero, so any division by zero is refused here and the software
            // path raises its flags. A nonzero dividend below kSafe is refused too, because its
            // remainder might need bits below the smallest denormal.
            ok = H::band(ok, H::andnot(b_zero, H::bor(a_zero, abs_a_safe)));
            r = H::div(a, b);
            // This is r*b - a, the remainder with its sign reversed, which does not matter for a
            // test against zero. In single precision 1/3 rounds to 0x3eaaaaab, three times that is
            // 1 + 2^-25, and err = 2^-25 marks the lane inexact; 6/3 leaves 0.
            err = H::fms(r, b, a);
            zero_ok = a_zero;
        }
        V abs_r = H::andnot(sign, r);
        // Infinity fails the upper bound and a NaN fails both bounds. A zero result must be
        // vouched for by zero_ok, and anything between zero and kSafe is refused.
        V r_ok = H::bor(H::band(H::ge(abs_r, safe), H::le(abs_r, max)),
                        H::band(H::eq(abs_r, zero), zero_ok));
        if (H::mask(H::band(ok, r_ok)) != H::kAll) {
            return false;
        }
        // Gathers inexact lanes over all chunks. The guest flag is raised after the loop, because
        // a later chunk may still refuse the vector, and the software path then has to decide the
        // flags alone.
        inexact |= H::mask(H::neq(err, zero));
        H::store(res + off, r);
    }
    memcpy(out, res, N);
    if (inexact) {
        st->exception_flags |= float_exc_inexact;
    }
    return true;
}

// Must return true before packed_host is called: its FMA instructions would fault on a CPU without
// them, and it computes in one rounding mode with no flushing. The status is read on each call,
// since the mode can change between two helpers.
inline bool host_fp_usable(const FloatStatus *st)
{
    // The CPU is queried on the first call and the answer is kept for later ones.
    static const bool fma = __builtin_cpu_supports("fma");
    return fma && vec_host_fp_arith && st->rounding_mode == float_rm_nearest_even &&
           !st->flush_inputs_to_zero && !st->flush_outputs_to_zero;
}

// When the host path is unusable or refuses the vector, each element is computed in software from
// v and s, which have not been modified. r holds the results until the last element has been read,
// so d may be the same register as v or s. Exactly N bytes of d change.
template <class F, BinOp op, int N> void packed(X86CpuArchState *env, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    typedef typename F::T T;
    uint8_t r[N];
    // if constexpr keeps minimum and maximum from instantiating packed_host, whose last branch
    // would divide them.
    if constexpr (op == OP_ADD || op == OP_SUB || op == OP_MUL || op == OP_DIV) {
        if (host_fp_usable(&env->sse_fp_status) && packed_host<F, op, N>(&env->sse_fp_status, r, v, s)) {
            memcpy(d, r, N);
            return;
        }
    }
    for (int i = 0; i < N / (int)sizeof(T); i++) {
        put<T>(r, i, binop<F, op>(get<T>(v, i), get<T>(s, i), &env->sse_fp_status));
    }
    memcpy(d, r, N);
}

// Element 0 from v and s; the rest of the low 128 bits from v.
template <class F, BinOp op> void scalar(X86CpuArchState *env, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    typedef typename F::T T;
    uint8_t r[16];
    // The copy supplies the elements above 0. Building the result in r rather than in d keeps s
    // intact for the read below when d and s are the same register.
    memcpy(r, v, 16);
    put<T>(r, 0, binop<F, op>(get<T>(v, 0), get<T>(s, 0), &env->sse_fp_status));
    memcpy(d, r, 16);
}

// There is no host attempt here: each element goes through the soft-float square root. An invalid
// element, such as -1, sets its flag and the loop carries on with the remaining ones.
template <class F, int N> void packed_sqrt(X86CpuArchState *env, uint8_t *d, const uint8_t *s)
{
    typedef typename F::T T;
    uint8_t r[N];
    for (int i = 0; i < N / (int)sizeof(T); i++) {
        put<T>(r, i, F::sqrt(get<T>(s, i), &env->sse_fp_status));
    }
    memcpy(d, r, N);
}

// 1/x or 1/sqrt(x), correctly rounded, leaving the accumulated flags as
// they were.
template <bool rsqrt> inline float32 recip(float32 x, FloatStatus *st)
{
    // Restoring these flags discards whatever the square root and the divide raise, while keeping
    // what earlier instructions left. recip<true>(4.0) takes the root 2.0 and returns 1/2.0 = 0.5;
    // recip<false>(0) returns infinity with no division-by-zero flag left behind.
    uint16_t saved = st->exception_flags;
    float32 y = rsqrt ? F32::div(F32::one, F32::sqrt(x, st), st) : F32::div(F32::one, x, st);
    st->exception_flags = saved;
    return y;
}

// Single precision only, which is why the element size is a fixed 4 bytes. Each call to recip
// restores the flags, so the vector as a whole leaves them unchanged.
template <bool rsqrt, int N> void packed_recip(X86CpuArchState *env, uint8_t *d, const uint8_t *s)
{
    uint8_t r[N];
    for (int i = 0; i < N / 4; i++) {
        put<float32>(r, i, recip<rsqrt>(get<float32>(s, i), &env->sse_fp_status));
    }
    memcpy(d, r, N);
}

// Horizontal (kind 0 add, 1 sub) and alternating (kind 2) forms, per lane.
template <class F, int kind, int N> void horizontal(X86CpuArchState *env, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    typedef typename F::T T;
    FloatStatus *st = &env->sse_fp_status;
    // Elements in one 16-byte lane: 4 for F32 and 2 for F64.
    const int per = 16 / (int)sizeof(T);
    uint8_t r[N];
    for (int l = 0; l < N; l += 16) {
        if (kind == 2) {
            for (int i = 0; i < per; i++) {
                T a = get<T>(v + l, i), b = get<T>(s + l, i);
                // Even elements subtract and odd ones add: F32 gives {a0-b0, a1+b1, a2-b2, a3+b3}.
                put<T>(r + l, i, (i & 1) ? F::add(a, b, st) : F::sub(a, b, st));
            }
            continue;
        }
        // Pairs from v fill the low half of the lane and pairs from s the high half. For F32 with
        // kind 0 the lane becomes {v0+v1, v2+v3, s0+s1, s2+s3}. Pairs do not cross lanes, so a YMM
        // register repeats the pattern in its upper 16 bytes instead of gathering all of v first.
        // Since s is read after results from v exist, writing straight into d would spoil it
        // whenever the two are the same register.
        for (int src = 0; src < 2; src++) {
            const uint8_t *x = (src ? s : v) + l;
            for (int i = 0; i < per / 2; i++) {
                T a = get<T>(x, 2 * i), b = get<T>(x, 2 * i + 1);
                put<T>(r + l, src * per / 2 + i, kind == 0 ? F::add(a, b, st) : F::sub(a, b, st));
            }
        }
    }
    memcpy(d, r, N);
}

// ---- conversions to integers ---------------------------------------------------

// One conversion with the x86 rule: invalid gives the integer indefinite.
template <class I, class Conv> inline I to_int(Conv conv, FloatStatus *st)
{
    uint16_t saved = st->exception_flags;
    // Cleared so that an invalid flag seen after conv belongs to this conversion. One left by an
    // earlier element would otherwise turn a good result into the indefinite value.
    st->exception_flags = 0;
    I r = conv(st);
    if (st->exception_flags & float_exc_invalid) {
        // Sets just the top bit: 0x80000000 for int32_t. A float of 3.0e9 converted to int32_t
        // therefore gives 0x80000000, not a value clamped to 0x7fffffff. The shift is done in the
        // unsigned type because the bit does not fit the positive range of the signed one.
        r = (I)((typename std::make_unsigned<I>::type)1 << (8 * sizeof(I) - 1));
    }
    // Puts the earlier flags back beside the new ones, so that the record still accumulates.
    st->exception_flags |= saved;
    return r;
}

// trunc selects the call that rounds toward zero whatever the mode; otherwise the mode in the
// status record decides. Under round to nearest 3.5 gives 4, and with trunc it gives 3.
inline int32_t f32_to_i32(float32 a, bool trunc, FloatStatus *st)
{
    return to_int<int32_t>([&](FloatStatus *s) { return trunc ? float32_to_int32_round_to_zero(a, s) : float32_to_int32(a, s); }, st);
}
// The limit is that of int64_t: 3.0e9 converts normally here, while f32_to_i32 returns the
// indefinite value for it.
inline int64_t f32_to_i64(float32 a, bool trunc, FloatStatus *st)
{
    return to_int<int64_t>([&](FloatStatus *s) { return trunc ? float32_to_int64_round_to_zero(a, s) : float32_to_int64(a, s); }, st);
}
inline int32_t f64_to_i32(float64 a, bool trunc, FloatStatus *st)
{
    return to_int<int32_t>([&](FloatStatus *s) { return trunc ? float64_to_int32_round_to_zero(a, s) : float64_to_int32(a, s); }, st);
}
inline int64_t f64_to_i64(float64 a, bool trunc, FloatStatus *st)
{
    return to_int<int64_t>([&](FloatStatus *s) { return trunc ? float64_to_int64_round_to_zero(a, s) : float64_to_int64(a, s); }, st);
}

// Input and output elements are both 4 bytes, so the integers fill all N bytes, unlike in pd2dq.
template <bool trunc, int N> void ps2dq(X86CpuArchState *env, uint8_t *d, const uint8_t *s)
{
    uint8_t r[N];
    for (int i = 0; i < N / 4; i++) {
        put<int32_t>(r, i, f32_to_i32(get<float32>(s, i), trunc, &env->sse_fp_status));
    }
    memcpy(d, r, N);
}

template <bool trunc, int N> void pd2dq(X86CpuArchState *env, uint8_t *d, const uint8_t *s)
{
    // Eight-byte inputs shrink to 4-byte results, so the integers fill the lower half and this
    // initialiser supplies the zeros above. For N = 16 that clears bytes 8 to 15 of d, and for N =
    // 32 bytes 16 to 31.
    uint8_t r[N] = {};
    for (int i = 0; i < N / 8; i++) {
        put<int32_t>(r, i, f64_to_i32(get<float64>(s, i), trunc, &env->sse_fp_status));
    }
    memcpy(d, r, N);
}

// ---- rounding-control immediates -------------------------------------------------

const uint8_t x86_round_mode[4] = {float_rm_nearest_even, float_rm_down, float_rm_up, float_rm_to_zero};

// Applies an instruction's rounding immediate to the status record for the lifetime of the object
// and puts the old mode back in the destructor. It has to be a named local that is built before
// the first conversion and outlives the last one; a temporary would restore the mode at once.
struct RoundScope {
    FloatStatus *st;
    unsigned saved_mode;
    bool suppress, inexact_before;
    RoundScope(FloatStatus *s, uint32_t imm, bool has_suppress) : st(s), saved_mode(s->rounding_mode)
    {
        // Bit 2 of the immediate means keep the mode already in the record; otherwise bits 0 and 1
        // pick one. With imm = 1 the mode is down, so -2.5 rounds to -3; with imm = 4 the current
        // mode stays.
        if (!(imm & 4)) {
            st->rounding_mode = x86_round_mode[imm & 3];
        }
        suppress = has_suppress && (imm & 8);
        // Remembered because the flag is sticky: precision raised by an earlier instruction has to
        // survive the suppression.
        inexact_before = st->exception_flags & float_exc_inexact;
    }
    ~RoundScope()
    {
        // Removes precision only if it appeared during this scope. With imm = 0x0b and
        // has_suppress set, values are rounded toward zero and an inexact result leaves no flag,
        // unless the flag was set beforehand.
        if (suppress && !inexact_before) {
            st->exception_flags &= ~float_exc_inexact;
        }
        st->rounding_mode = saved_mode;
    }
};

template <class F, int N> void round_packed(X86CpuArchState *env, uint8_t *d, const uint8_t *s, uint32_t imm)
{
    typedef typename F::T T;
    // The last argument makes bit 3 of the immediate count as precision suppression. The scope
    // ends after the loop, so one mode holds for every element.
    RoundScope scope(&env->sse_fp_status, imm, true);
    uint8_t r[N];
    for (int i = 0; i < N / (int)sizeof(T); i++) {
        put<T>(r, i, F::round(get<T>(s, i), &env->sse_fp_status));
    }
    memcpy(d, r, N);
}

template <class F> void round_scalar(X86CpuArchState *env, uint8_t *d, const uint8_t *v, const uint8_t *s, uint32_t imm)
{
    typedef typename F::T T;
    RoundScope scope(&env->sse_fp_status, imm, true);
    uint8_t r[16];
    // Elements above 0 come from v, while the value that is rounded comes from s.
    memcpy(r, v, 16);
    put<T>(r, 0, F::round(get<T>(s, 0), &env->sse_fp_status));
    memcpy(d, r, 16);
}

// ---- compares ----------------------------------------------------------------------

// Relation bits: less 1, equal 2, greater 4, unordered 8.
inline unsigned rel_bit(FloatRelation r)
{
    // One bit per outcome lets a predicate be a 4-bit set of accepted relations, tested with a
    // single AND.
    switch (r) {
    case float_relation_less: return 1;
    case float_relation_equal: return 2;
    case float_relation_greater: return 4;
    default: return 8;
    }
}

// The quiet comparison raises invalid for signalling NaNs only, the other one for any NaN. With
// set = 14 (not less), equal operands give 14 & 2, which is true, while a < b gives 14 & 1 = 0,
// which is false.
template <class F> inline bool pred(typename F::T a, typename F::T b, bool quiet, unsigned set, FloatStatus *st)
{
    FloatRelation r = quiet ? F::cmpq(a, b, st) : F::cmp(a, b, st);
    return (rel_bit(r) & set) != 0;
}

template <class F, int N> void cmp_packed(X86CpuArchState *env, uint8_t *d, const uint8_t *v, const uint8_t *s, bool quiet, unsigned set)
{
    typedef typename F::T T;
    uint8_t r[N];
    for (int i = 0; i < N / (int)sizeof(T); i++) {
        // A true comparison gives a mask of all ones as wide as the element, and a false one gives
        // all zeros. This is a bit mask, not the number 1.0.
        put<T>(r, i, pred<F>(get<T>(v, i), get<T>(s, i), quiet, set, &env->sse_fp_status) ? (T)~(T)0 : 0);
    }
    memcpy(d, r, N);
}

template <class F> void cmp_scalar(X86CpuArchState *env, uint8_t *d, const uint8_t *v, const uint8_t *s, bool quiet, unsigned set)
{
    typedef typename F::T T;
    uint8_t r[16];
    memcpy(r, v, 16);
    // Element 0 becomes the mask; the rest of the low 16 bytes stays as copied from v.
    put<T>(r, 0, pred<F>(get<T>(v, 0), get<T>(s, 0), quiet, set, &env->sse_fp_status) ? (T)~(T)0 : 0);
    memcpy(d, r, 16);
}

// Indexed by relation + 1, so the order must follow relation values -1 to 2. Less sets CF (0x01),
// equal sets ZF (0x40), greater sets nothing, and unordered sets ZF, PF and CF together (0x45).
const uint32_t comis_eflags[4] = {0x01, 0x40, 0x00, 0x45};

template <class F> void comis(X86CpuArchState *env, const uint8_t *d, const uint8_t *s, bool quiet)
{
    typedef typename F::T T;
    T a = get<T>(d, 0), b = get<T>(s, 0);
    FloatRelation r = quiet ? F::cmpq(a, b, &env->sse_fp_status) : F::cmp(a, b, &env->sse_fp_status);
    // The table entry replaces cc_src as a whole, so OF, SF and AF read as zero in it. cc_op is
    // written together with it so that the pair describes this comparison and not an earlier
    // result.
    env->cc_src = comis_eflags[r + 1];
    env->cc_op = VEC_CC_OP_EFLAGS;
}

// ---- FMA and dot products ------------------------------------------------------------

template <class F, int N> void fma_packed(X86CpuArchState *env, uint8_t *d, const uint8_t *a, const uint8_t *b,
                                          const uint8_t *c, int flags, int flip)
{
    typedef typename F::T T;
    uint8_t r[N];
    for (int i = 0; i < N / (int)sizeof(T); i++) {
        put<T>(r, i, F::muladd(get<T>(a, i), get<T>(b, i), get<T>(c, i), flags, &env->sse_fp_status));
        // Toggles the flip bits after each element: even elements use flags and odd ones flags ^
        // flip. That gives the forms that alternate between adding and subtracting, and flip = 0
        // treats every element alike.
        flags ^= flip;
    }
    memcpy(d, r, N);
}

template <int N> void dpps(X86CpuArchState *env, uint8_t *d, const uint8_t *v, const uint8_t *s, uint32_t imm)
{
    FloatStatus *st = &env->sse_fp_status;
    uint8_t r[N];
    for (int l = 0; l < N; l += 16) {
        float32 p[4];
        for (int k = 0; k < 4; k++) {
            // Bits 4 to 7 of the immediate choose the products. A product left out is +0 and its
            // multiply is not run, so a NaN or an overflow in that element raises no flag.
            p[k] = (imm >> (4 + k)) & 1 ? F32::mul(get<float32>(v + l, k), get<float32>(s + l, k), st) : F32::pos_zero;
        }
        // The grouping is part of the result: (p0 + p1) + (p2 + p3) can round differently from
        // adding left to right.
        float32 sum = F32::add(F32::add(p[0], p[1], st), F32::add(p[2], p[3], st), st);
        for (int k = 0; k < 4; k++) {
            // Bits 0 to 3 choose where the sum goes. With imm = 0x71 the first three products are
            // added, the sum lands in element 0 and the other three elements are cleared. Each
            // 16-byte lane uses the same immediate on its own data.
            put<float32>(r + l, k, (imm >> k) & 1 ? sum : F32::pos_zero);
        }
    }
    memcpy(d, r, N);
}

}  // namespace

// ---- arithmetic ------------------------------------------------------------------------

#define FP_PACKED(name, F, op)                                                                       \
    void helper_##name##_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) \
    {                                                                                                \
        packed<F, op, 16>(env, d->b, v->b, s->b);                                                    \
    }                                                                                                \
    void helper_##name##_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) \
    {                                                                                                \
        packed<F, op, 32>(env, d->b, v->b, s->b);                                                    \
    }
// Scalar forms have one width, so a single function is made and its name has no register suffix.
#define FP_SCALAR(name, F, op)                                                                 \
    void helper_##name(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) \
    {                                                                                          \
        scalar<F, op>(env, d->b, v->b, s->b);                                                  \
    }
// Produces six functions from one operation. FP_ALL(add, OP_ADD) defines helper_addps_xmm,
// helper_addps_ymm, helper_addpd_xmm, helper_addpd_ymm, helper_addss and helper_addsd.
#define FP_ALL(op, OP)                \
    FP_PACKED(op##ps, F32, OP)        \
    FP_PACKED(op##pd, F64, OP)        \
    FP_SCALAR(op##ss, F32, OP)        \
    FP_SCALAR(op##sd, F64, OP)
FP_ALL(add, OP_ADD)
FP_ALL(sub, OP_SUB)
FP_ALL(mul, OP_MUL)
FP_ALL(div, OP_DIV)
FP_ALL(min, OP_MIN)
FP_ALL(max, OP_MAX)

void helper_sqrtps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { packed_sqrt<F32, 16>(env, d->b, s->b); }
void helper_sqrtps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { packed_sqrt<F32, 32>(env, d->b, s->b); }
void helper_sqrtpd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { packed_sqrt<F64, 16>(env, d->b, s->b); }
void helper_sqrtpd_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { packed_sqrt<F64, 32>(env, d->b, s->b); }

void helper_sqrtss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    // The root is computed before d is written, because d may be the same register as s. memmove
    // is used below since d and v may also be the same register.
    float32 r = F32::sqrt(get<float32>(s->b, 0), &env->sse_fp_status);
    memmove(d->b, v->b, 16);
    put<float32>(d->b, 0, r);
}
void helper_sqrtsd(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    float64 r = F64::sqrt(get<float64>(s->b, 0), &env->sse_fp_status);
    memmove(d->b, v->b, 16);
    put<float64>(d->b, 0, r);
}

void helper_rcpps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { packed_recip<false, 16>(env, d->b, s->b); }
void helper_rcpps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { packed_recip<false, 32>(env, d->b, s->b); }
void helper_rsqrtps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { packed_recip<true, 16>(env, d->b, s->b); }
void helper_rsqrtps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { packed_recip<true, 32>(env, d->b, s->b); }
void helper_rcpss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    // Taken from s before the copy from v can overwrite it. recip leaves the flags as they were,
    // so this helper does not change them either.
    float32 r = recip<false>(get<float32>(s->b, 0), &env->sse_fp_status);
    memmove(d->b, v->b, 16);
    put<float32>(d->b, 0, r);
}
void helper_rsqrtss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    float32 r = recip<true>(get<float32>(s->b, 0), &env->sse_fp_status);
    memmove(d->b, v->b, 16);
    put<float32>(d->b, 0, r);
}

// kind is the selector used by horizontal: 0 adds neighbours, 1 subtracts them, and 2 alternates
// subtract and add between the two sources.
#define FP_HORIZ(name, F, kind)                                                                      \
    void helper_##name##_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) \
    {                                                                                                \
        horizontal<F, kind, 16>(env, d->b, v->b, s->b);                                              \
    }                                                                                                \
    void helper_##name##_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) \
    {                                                                                                \
        horizontal<F, kind, 32>(env, d->b, v->b, s->b);                                              \
    }
FP_HORIZ(haddps, F32, 0)
FP_HORIZ(haddpd, F64, 0)
FP_HORIZ(hsubps, F32, 1)
FP_HORIZ(hsubpd, F64, 1)
FP_HORIZ(addsubps, F32, 2)
FP_HORIZ(addsubpd, F64, 2)

// ---- format conversions -----------------------------------------------------------------

void helper_cvtps2pd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s)
{
    uint8_t r[16];
    for (int i = 1; i >= 0; i--) {
        // Widening: the two floats in the low 8 bytes of s fill 16 bytes of r. The buffer keeps s
        // readable when it is also d.
        put<float64>(r, i, float32_to_float64(get<float32>(s->b, i), &env->sse_fp_status));
    }
    memcpy(d->b, r, 16);
}
void helper_cvtps2pd_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s)
{
    uint8_t r[32];
    for (int i = 3; i >= 0; i--) {
        put<float64>(r, i, float32_to_float64(get<float32>(s->b, i), &env->sse_fp_status));
    }
    memcpy(d->b, r, 32);
}
void helper_cvtpd2ps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s)
{
    // Two doubles narrow to two floats, which take 8 bytes; the zeros set here clear the upper 8
    // bytes of the low 128 bits.
    uint8_t r[16] = {};
    for (int i = 0; i < 2; i++) {
        put<float32>(r, i, float64_to_float32(get<float64>(s->b, i), &env->sse_fp_status));
    }
    memcpy(d->b, r, 16);
}
void helper_cvtpd2ps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s)
{
    // Four floats take the low 16 bytes, and bytes 16 to 31 are written as zero.
    uint8_t r[32] = {};
    for (int i = 0; i < 4; i++) {
        put<float32>(r, i, float64_to_float32(get<float64>(s->b, i), &env->sse_fp_status));
    }
    memcpy(d->b, r, 32);
}
void helper_cvtss2sd(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    // Only element 0 of s is converted. The upper 8 bytes of the result's low 128 bits come from v
    // through the memmove.
    float64 r = float32_to_float64(get<float32>(s->b, 0), &env->sse_fp_status);
    memmove(d->b, v->b, 16);
    put<float64>(d->b, 0, r);
}
void helper_cvtsd2ss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    float32 r = float64_to_float32(get<float64>(s->b, 0), &env->sse_fp_status);
    // Bytes 4 to 15 of the result come from v; the converted float then replaces the low 4 bytes.
    memmove(d->b, v->b, 16);
    put<float32>(d->b, 0, r);
}
// Half-precision inputs are converted as they are: denormals-are-zero does
// not apply to them, and a denormal input is not a denormal operand (the
// conversion reports invalid only).
static void cvtph2ps(X86CpuArchState *env, uint8_t *d, const uint8_t *s, int n)
{
    FloatStatus *st = &env->sse_fp_status;
    unsigned daz = st->flush_inputs_to_zero;
    // Keeps the state of this flag from before the conversions, so that one raised by an earlier
    // instruction is not lost when the flag is cleaned up after the loop.
    uint16_t denormal = st->exception_flags & float_exc_input_denormal;
    st->flush_inputs_to_zero = 0;
    uint8_t r[32];
    for (int i = n - 1; i >= 0; i--) {
        put<float32>(r, i, float16_to_float32(get<uint16_t>(s, i), true, st));
    }
    // Drops an input-denormal flag raised by the loop and puts the earlier one back; other flags
    // from the conversions stay. Both this and the flush setting must be restored before
    // returning, since env is shared with later helpers.
    st->exception_flags = (uint16_t)((st->exception_flags & ~float_exc_input_denormal) | denormal);
    st->flush_inputs_to_zero = daz;
    memcpy(d, r, 4 * n);
}
void helper_cvtph2ps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { cvtph2ps(env, d->b, s->b, 4); }
void helper_cvtph2ps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { cvtph2ps(env, d->b, s->b, 8); }
static void cvtps2ph(X86CpuArchState *env, uint8_t *d, const uint8_t *s, uint32_t imm, int n)
{
    // Flush-to-zero does not apply: a tiny result is a half denormal.
    RoundScope scope(&env->sse_fp_status, imm, false);
    // Saved and cleared for the loop, then restored. The rounding mode, by contrast, goes back
    // when scope is destroyed at the end of the function.
    unsigned ftz = env->sse_fp_status.flush_outputs_to_zero;
    env->sse_fp_status.flush_outputs_to_zero = 0;
    uint8_t r[32] = {};
    for (int i = 0; i < n; i++) {
        put<uint16_t>(r, i, float32_to_float16(get<float32>(s, i), true, &env->sse_fp_status));
    }
    env->sse_fp_status.flush_outputs_to_zero = ftz;
    // Writes twice the size of the results. For n = 4 the halves take 8 bytes and 8 zero bytes
    // follow; for n = 8 there are 16 of each.
    memcpy(d, r, 4 * n);
}
void helper_cvtps2ph_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t imm)
{
    cvtps2ph(env, d->b, s->b, imm, 4);
}
void helper_cvtps2ph_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t imm)
{
    cvtps2ph(env, d->b, s->b, imm, 8);
}

// ---- integer conversions -------------------------------------------------------------------

void helper_cvtdq2ps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s)
{
    // No buffer is needed: input and output elements have the same size and index, so each write
    // touches only a source element that has already been read. Large values may round: 16777217
    // becomes 16777216 in round to nearest and raises precision.
    for (int i = 0; i < 4; i++) {
        put<float32>(d->b, i, int32_to_float32(get<int32_t>(s->b, i), &env->sse_fp_status));
    }
}
void helper_cvtdq2ps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s)
{
    for (int i = 0; i < 8; i++) {
        put<float32>(d->b, i, int32_to_float32(get<int32_t>(s->b, i), &env->sse_fp_status));
    }
}
void helper_cvtdq2pd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s)
{
    // Runs from the top down because results go straight into d, which may be s. Element 1 reads
    // bytes 4 to 7 and writes bytes 8 to 15; going upward, element 0 would write bytes 0 to 7 and
    // destroy the input of element 1.
    for (int i = 1; i >= 0; i--) {
        put<float64>(d->b, i, int32_to_float64(get<int32_t>(s->b, i), &env->sse_fp_status));
    }
}
void helper_cvtdq2pd_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s)
{
    // The same downward order for four elements: element 3 reads bytes 12 to 15 and writes bytes
    // 24 to 31, so no write reaches an input that is still to be read.
    for (int i = 3; i >= 0; i--) {
        put<float64>(d->b, i, int32_to_float64(get<int32_t>(s->b, i), &env->sse_fp_status));
    }
}
void helper_cvtpi2ps(X86CpuArchState *env, ZmmRegister *d, MmxReg *s)
{
    int32_t a = get<int32_t>(s->b, 0), b = get<int32_t>(s->b, 1);
    // Writes the low two floats only; the upper 8 bytes of the low 128 bits of d keep their value.
    put<float32>(d->b, 0, int32_to_float32(a, &env->sse_fp_status));
    put<float32>(d->b, 1, int32_to_float32(b, &env->sse_fp_status));
}
void helper_cvtpi2pd(X86CpuArchState *env, ZmmRegister *d, MmxReg *s)
{
    int32_t a = get<int32_t>(s->b, 0), b = get<int32_t>(s->b, 1);
    put<float64>(d->b, 0, int32_to_float64(a, &env->sse_fp_status));
    put<float64>(d->b, 1, int32_to_float64(b, &env->sse_fp_status));
}
void helper_cvtsi2ss(X86CpuArchState *env, ZmmRegister *d, int32_t val)
{
    // Only the low 4 bytes of d change. There is no v operand here, so any merge with another
    // source has to be done by the caller.
    put<float32>(d->b, 0, int32_to_float32(val, &env->sse_fp_status));
}
void helper_cvtsi2sd(X86CpuArchState *env, ZmmRegister *d, int32_t val)
{
    // Every int32_t fits a double exactly, so the rounding mode has no effect on this conversion.
    put<float64>(d->b, 0, int32_to_float64(val, &env->sse_fp_status));
}
void helper_cvtsq2ss(X86CpuArchState *env, ZmmRegister *d, int64_t val)
{
    put<float32>(d->b, 0, int64_to_float32(val, &env->sse_fp_status));
}
void helper_cvtsq2sd(X86CpuArchState *env, ZmmRegister *d, int64_t val)
{
    // Unlike the 32-bit form this can round, because a double holds 53 significant bits: 2^53 + 1
    // becomes 2^53 in round to nearest.
    put<float64>(d->b, 0, int64_to_float64(val, &env->sse_fp_status));
}

void helper_cvtps2dq_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { ps2dq<false, 16>(env, d->b, s->b); }
void helper_cvtps2dq_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { ps2dq<false, 32>(env, d->b, s->b); }
void helper_cvttps2dq_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { ps2dq<true, 16>(env, d->b, s->b); }
void helper_cvttps2dq_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { ps2dq<true, 32>(env, d->b, s->b); }
// The pd forms halve the element size, so the integers end up in the lower half of the N bytes and
// pd2dq clears the rest.
void helper_cvtpd2dq_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { pd2dq<false, 16>(env, d->b, s->b); }
void helper_cvtpd2dq_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { pd2dq<false, 32>(env, d->b, s->b); }
void helper_cvttpd2dq_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { pd2dq<true, 16>(env, d->b, s->b); }
void helper_cvttpd2dq_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { pd2dq<true, 32>(env, d->b, s->b); }

void helper_cvtps2pi(X86CpuArchState *env, MmxReg *d, ZmmRegister *s)
{
    // Reads only the low two floats of s; whatever lies above them is neither converted nor able
    // to raise a flag.
    int32_t a = f32_to_i32(get<float32>(s->b, 0), false, &env->sse_fp_status);
    int32_t b = f32_to_i32(get<float32>(s->b, 1), false, &env->sse_fp_status);
    put<int32_t>(d->b, 0, a);
    put<int32_t>(d->b, 1, b);
}
void helper_cvttps2pi(X86CpuArchState *env, MmxReg *d, ZmmRegister *s)
{
    int32_t a = f32_to_i32(get<float32>(s->b, 0), true, &env->sse_fp_status);
    int32_t b = f32_to_i32(get<float32>(s->b, 1), true, &env->sse_fp_status);
    put<int32_t>(d->b, 0, a);
    put<int32_t>(d->b, 1, b);
}
void helper_cvtpd2pi(X86CpuArchState *env, MmxReg *d, ZmmRegister *s)
{
    int32_t a = f64_to_i32(get<float64>(s->b, 0), false, &env->sse_fp_status);
    int32_t b = f64_to_i32(get<float64>(s->b, 1), false, &env->sse_fp_status);
    put<int32_t>(d->b, 0, a);
    put<int32_t>(d->b, 1, b);
}
void helper_cvttpd2pi(X86CpuArchState *env, MmxReg *d, ZmmRegister *s)
{
    int32_t a = f64_to_i32(get<float64>(s->b, 0), true, &env->sse_fp_status);
    int32_t b = f64_to_i32(get<float64>(s->b, 1), true, &env->sse_fp_status);
    put<int32_t>(d->b, 0, a);
    put<int32_t>(d->b, 1, b);
}

// The scalar forms return the integer itself. An input that is out of range or a NaN returns the
// indefinite value, so 0x80000000 may be either that or a genuine -2^31; the invalid flag tells
// them apart if it was clear before.
int32_t helper_cvtss2si(X86CpuArchState *env, ZmmRegister *s) { return f32_to_i32(get<float32>(s->b, 0), false, &env->sse_fp_status); }
int32_t helper_cvttss2si(X86CpuArchState *env, ZmmRegister *s) { return f32_to_i32(get<float32>(s->b, 0), true, &env->sse_fp_status); }
int32_t helper_cvtsd2si(X86CpuArchState *env, ZmmRegister *s) { return f64_to_i32(get<float64>(s->b, 0), false, &env->sse_fp_status); }
int32_t helper_cvttsd2si(X86CpuArchState *env, ZmmRegister *s) { return f64_to_i32(get<float64>(s->b, 0), true, &env->sse_fp_status); }
int64_t helper_cvtss2sq(X86CpuArchState *env, ZmmRegister *s) { return f32_to_i64(get<float32>(s->b, 0), false, &env->sse_fp_status); }
int64_t helper_cvttss2sq(X86CpuArchState *env, ZmmRegister *s) { return f32_to_i64(get<float32>(s->b, 0), true, &env->sse_fp_status); }
int64_t helper_cvtsd2sq(X86CpuArchState *env, ZmmRegister *s) { return f64_to_i64(get<float64>(s->b, 0), false, &env->sse_fp_status); }
int64_t helper_cvttsd2sq(X86CpuArchState *env, ZmmRegister *s) { return f64_to_i64(get<float64>(s->b, 0), true, &env->sse_fp_status); }

// ---- rounding and dot products ---------------------------------------------------------

void helper_roundps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t imm) { round_packed<F32, 16>(env, d->b, s->b, imm); }
void helper_roundps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t imm) { round_packed<F32, 32>(env, d->b, s->b, imm); }
void helper_roundpd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t imm) { round_packed<F64, 16>(env, d->b, s->b, imm); }
void helper_roundpd_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t imm) { round_packed<F64, 32>(env, d->b, s->b, imm); }
// Element 0 is rounded from s and the other elements of the low 128 bits come from v, so the two
// sources are not interchangeable.
void helper_roundss_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm) { round_scalar<F32>(env, d->b, v->b, s->b, imm); }
void helper_roundsd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm) { round_scalar<F64>(env, d->b, v->b, s->b, imm); }

void helper_dpps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm) { dpps<16>(env, d->b, v->b, s->b, imm); }
void helper_dpps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm) { dpps<32>(env, d->b, v->b, s->b, imm); }
void helper_dppd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm)
{
    FloatStatus *st = &env->sse_fp_status;
    // Bits 4 and 5 choose the products and bits 0 and 1 the places for the sum. With imm = 0x31
    // both products are added, the sum goes to element 0 and element 1 becomes +0. Both products
    // are formed before d is written, so d may be either source.
    float64 p0 = (imm & 0x10) ? F64::mul(get<float64>(v->b, 0), get<float64>(s->b, 0), st) : F64::pos_zero;
    float64 p1 = (imm & 0x20) ? F64::mul(get<float64>(v->b, 1), get<float64>(s->b, 1), st) : F64::pos_zero;
    float64 sum = F64::add(p0, p1, st);
    put<float64>(d->b, 0, (imm & 1) ? sum : F64::pos_zero);
    put<float64>(d->b, 1, (imm & 2) ? sum : F64::pos_zero);
}

// ---- compares -------------------------------------------------------------------------------

// name, quiet, true set (less 1, equal 2, greater 4, unordered 8); in
// immediate order.
#define CMP_PREDICATES(X)      \
    X(eq, true, 2)             \
    X(lt, false, 1)            \
    X(le, false, 3)            \
    X(unord, true, 8)          \
    X(neq, true, 13)           \
    X(nlt, false, 14)          \
    X(nle, false, 12)          \
    X(ord, true, 7)            \
    X(equ, true, 10)           \
    X(nge, false, 9)           \
    X(ngt, false, 11)          \
    X(false, true, 0)          \
    X(nequ, true, 5)           \
    X(ge, false, 6)            \
    X(gt, false, 4)            \
    X(true, true, 15)          \
    X(eqs, false, 2)           \
    X(ltq, true, 1)            \
    X(leq, true, 3)            \
    X(unords, false, 8)        \
    X(neqq, false, 13)         \
    X(nltq, true, 14)          \
    X(nleq, true, 12)          \
    X(ords, false, 7)          \
    X(equs, false, 10)         \
    X(ngeq, true, 9)           \
    X(ngtq, true, 11)          \
    X(falses, false, 0)        \
    X(nequs, false, 5)         \
    X(geq, true, 6)            \
    X(gtq, true, 4)            \
    X(trues, false, 15)

// Makes six functions per predicate, passing its quiet flag and relation set as constants. For lt
// the set is 1, so helper_cmpltps_xmm is true just where v is less than s, and an unordered pair
// gives zero.
#define CMP_DEFINE(name, quiet, set)                                                                      \
    void helper_cmp##name##ps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) \
    {                                                                                                     \
        cmp_packed<F32, 16>(env, d->b, v->b, s->b, quiet, set);                                           \
    }                                                                                                     \
    void helper_cmp##name##pd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) \
    {                                                                                                     \
        cmp_packed<F64, 16>(env, d->b, v->b, s->b, quiet, set);                                           \
    }                                                                                                     \
    void helper_cmp##name##ss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)     \
    {                                                                                                     \
        cmp_scalar<F32>(env, d->b, v->b, s->b, quiet, set);                                               \
    }                                                                                                     \
    void helper_cmp##name##sd(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)     \
    {                                                                                                     \
        cmp_scalar<F64>(env, d->b, v->b, s->b, quiet, set);                                               \
    }                                                                                                     \
    void helper_cmp##name##ps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) \
    {                                                                                                     \
        cmp_packed<F32, 32>(env, d->b, v->b, s->b, quiet, set);                                           \
    }                                                                                                     \
    void helper_cmp##name##pd_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) \
    {                                                                                                     \
        cmp_packed<F64, 32>(env, d->b, v->b, s->b, quiet, set);                                           \
    }
// The same list fills vec_cmp_helpers below, so entry i of the table is the predicate listed at
// position i. Inserting or reordering a line shifts the meaning of the immediates.
CMP_PREDICATES(CMP_DEFINE)

#define CMP_ROW(name, quiet, set)                                                               \
    {helper_cmp##name##ps_xmm, helper_cmp##name##pd_xmm, helper_cmp##name##ss,                  \
     helper_cmp##name##sd, helper_cmp##name##ps_ymm, helper_cmp##name##pd_ymm},
const VecCmpHelper vec_cmp_helpers[32][6] = {CMP_PREDICATES(CMP_ROW)};

// comi uses the signalling comparison and ucomi the quiet one. The flag bits they produce are the
// same; the two differ in whether a quiet NaN raises invalid.
void helper_comiss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { comis<F32>(env, d->b, s->b, false); }
void helper_ucomiss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { comis<F32>(env, d->b, s->b, true); }
void helper_comisd(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { comis<F64>(env, d->b, s->b, false); }
void helper_ucomisd(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { comis<F64>(env, d->b, s->b, true); }

// ---- fused multiply-add --------------------------------------------------------------------

void helper_fma4ss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, ZmmRegister *c, int flags)
{
    // All three operands are read before the write, so d may be any of them. Only the low 4 bytes
    // of d change.
    put<float32>(d->b, 0, F32::muladd(get<float32>(a->b, 0), get<float32>(b->b, 0), get<float32>(c->b, 0), flags, &env->sse_fp_status));
}
void helper_fma4sd(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, ZmmRegister *c, int flags)
{
    put<float64>(d->b, 0, F64::muladd(get<float64>(a->b, 0), get<float64>(b->b, 0), get<float64>(c->b, 0), flags, &env->sse_fp_status));
}
// flags applies to even elements and flags ^ flip to odd ones, so flip = 0 gives a plain
// multiply-add over the whole register.
void helper_fma4ps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, ZmmRegister *c, int flags, int flip) { fma_packed<F32, 16>(env, d->b, a->b, b->b, c->b, flags, flip); }
void helper_fma4ps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, ZmmRegister *c, int flags, int flip) { fma_packed<F32, 32>(env, d->b, a->b, b->b, c->b, flags, flip); }
void helper_fma4pd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, ZmmRegister *c, int flags, int flip) { fma_packed<F64, 16>(env, d->b, a->b, b->b, c->b, flags, flip); }
void helper_fma4pd_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, ZmmRegister *c, int flags, int flip) { fma_packed<F64, 32>(env, d->b, a->b, b->b, c->b, flags, flip); }

// ---- 3DNow! (MMX registers, MMX status record) ------------------------------------------------

namespace {

// Applies op to both pairs, with the element of d as first operand and that of s as second, and
// leaves flags in the MMX record, not the SSE one. Both results are computed before d is written,
// so d and s may be the same register.
template <class Op> void amd_map(X86CpuArchState *env, MmxReg *d, MmxReg *s, Op op)
{
    float32 r0 = op(get<float32>(d->b, 0), get<float32>(s->b, 0), &env->mmx_fp_status);
    float32 r1 = op(get<float32>(d->b, 1), get<float32>(s->b, 1), &env->mmx_fp_status);
    put<float32>(d->b, 0, r0);
    put<float32>(d->b, 1, r1);
}

// Returns the mask as an integer, which amd_map stores unchanged because float32 is itself a bit
// pattern here.
inline uint32_t amd_cmp(float32 a, float32 b, FloatStatus *st, bool quiet, unsigned set)
{
    return pred<F32>(a, b, quiet, set, st) ? 0xffffffffu : 0;
}

}  // namespace

void helper_pfadd(X86CpuArchState *env, MmxReg *d, MmxReg *s) { amd_map(env, d, s, F32::add); }
void helper_pfsub(X86CpuArchState *env, MmxReg *d, MmxReg *s) { amd_map(env, d, s, F32::sub); }
void helper_pfsubr(X86CpuArchState *env, MmxReg *d, MmxReg *s)
{
    // Swaps the operands: the result is s - d, where pfsub gives d - s.
    amd_map(env, d, s, [](float32 a, float32 b, FloatStatus *st) { return F32::sub(b, a, st); });
}
void helper_pfmul(X86CpuArchState *env, MmxReg *d, MmxReg *s) { amd_map(env, d, s, F32::mul); }
void helper_pfmin(X86CpuArchState *env, MmxReg *d, MmxReg *s)
{
    // s wins only when it is strictly less, so an equal or unordered pair keeps the value in d.
    // This is the reverse of binop, where the second source wins such ties, and no operand is
    // squashed here first.
    amd_map(env, d, s, [](float32 a, float32 b, FloatStatus *st) { return F32::cmp(b, a, st) == float_relation_less ? b : a; });
}
void helper_pfmax(X86CpuArchState *env, MmxReg *d, MmxReg *s)
{
    // Mirror of pfmin: s replaces d only when d is strictly less, and ties and NaNs keep d.
    amd_map(env, d, s, [](float32 a, float32 b, FloatStatus *st) { return F32::cmp(a, b, st) == float_relation_less ? b : a; });
}
void helper_pfcmpeq(X86CpuArchState *env, MmxReg *d, MmxReg *s)
{
    amd_map(env, d, s, [](float32 a, float32 b, FloatStatus *st) { return amd_cmp(a, b, st, true, 2); });
}
void helper_pfcmpge(X86CpuArchState *env, MmxReg *d, MmxReg *s)
{
    // Set 6 is equal (2) plus greater (4), so this tests d >= s. Unordered is bit 8, outside the
    // set, and gives zero.
    amd_map(env, d, s, [](float32 a, float32 b, FloatStatus *st) { return amd_cmp(a, b, st, false, 6); });
}
void helper_pfcmpgt(X86CpuArchState *env, MmxReg *d, MmxReg *s)
{
    amd_map(env, d, s, [](float32 a, float32 b, FloatStatus *st) { return amd_cmp(a, b, st, false, 4); });
}

// Combines the two elements within each register: element 0 of the result comes from d and element
// 1 from s. All four inputs are read first because d is both source and destination. When
// subtracting, the high element is taken from the low one.
static void amd_pair(X86CpuArchState *env, MmxReg *d, MmxReg *s, bool d_sub, bool s_sub)
{
    FloatStatus *st = &env->mmx_fp_status;
    float32 d0 = get<float32>(d->b, 0), d1 = get<float32>(d->b, 1);
    float32 s0 = get<float32>(s->b, 0), s1 = get<float32>(s->b, 1);
    float32 r0 = d_sub ? F32::sub(d0, d1, st) : F32::add(d0, d1, st);
    float32 r1 = s_sub ? F32::sub(s0, s1, st) : F32::add(s0, s1, st);
    put<float32>(d->b, 0, r0);
    put<float32>(d->b, 1, r1);
}
void helper_pfacc(X86CpuArchState *env, MmxReg *d, MmxReg *s) { amd_pair(env, d, s, false, false); }
void helper_pfnacc(X86CpuArchState *env, MmxReg *d, MmxReg *s) { amd_pair(env, d, s, true, true); }
// The mixed form: {d0 - d1, s0 + s1}.
void helper_pfpnacc(X86CpuArchState *env, MmxReg *d, MmxReg *s) { amd_pair(env, d, s, true, false); }

void helper_pfrcp(X86CpuArchState *env, MmxReg *d, MmxReg *s)
{
    // Only the low element of s is used, and its reciprocal fills both halves of d. Unlike in
    // recip, the flags raised by the divide stay in the record.
    float32 r = F32::div(F32::one, get<float32>(s->b, 0), &env->mmx_fp_status);
    put<float32>(d->b, 0, r);
    put<float32>(d->b, 1, r);
}
void helper_pfrsqrt(X86CpuArchState *env, MmxReg *d, MmxReg *s)
{
    float32 x = get<float32>(s->b, 0);
    // The root is taken of the magnitude, so a negative input is not an invalid operation here.
    float32 r = F32::div(F32::one, F32::sqrt(x & 0x7fffffffu, &env->mmx_fp_status), &env->mmx_fp_status);
    // Gives the result the sign of the input. For -4.0 the magnitude gives 1/2.0 = 0.5, and with
    // the sign put back the result is -0.5.
    r = (r & 0x7fffffffu) | (x & 0x80000000u);
    put<float32>(d->b, 0, r);
    put<float32>(d->b, 1, r);
}
void helper_pf2id(X86CpuArchState *env, MmxReg *d, MmxReg *s)
{
    // Calls the library directly rather than through to_int, so an out-of-range input keeps the
    // library's own result and is not replaced by the integer indefinite.
    int32_t a = float32_to_int32_round_to_zero(get<float32>(s->b, 0), &env->mmx_fp_status);
    int32_t b = float32_to_int32_round_to_zero(get<float32>(s->b, 1), &env->mmx_fp_status);
    put<int32_t>(d->b, 0, a);
    put<int32_t>(d->b, 1, b);
}
void helper_pf2iw(X86CpuArchState *env, MmxReg *d, MmxReg *s)
{
    int32_t a = float32_to_int32_round_to_zero(get<float32>(s->b, 0), &env->mmx_fp_status);
    int32_t b = float32_to_int32_round_to_zero(get<float32>(s->b, 1), &env->mmx_fp_status);
    // Clamps to the int16_t range and then stores the value sign-extended to 32 bits: 40000.0
    // becomes 32767, and -5.0 becomes 0xfffffffb.
    put<int32_t>(d->b, 0, sat<int16_t>(a));
    put<int32_t>(d->b, 1, sat<int16_t>(b));
}
void helper_pi2fd(X86CpuArchState *env, MmxReg *d, MmxReg *s)
{
    int32_t a = get<int32_t>(s->b, 0), b = get<int32_t>(s->b, 1);
    put<float32>(d->b, 0, int32_to_float32(a, &env->mmx_fp_status));
    put<float32>(d->b, 1, int32_to_float32(b, &env->mmx_fp_status));
}
void helper_pi2fw(X86CpuArchState *env, MmxReg *d, MmxReg *s)
{
    // Takes words 0 and 2, the low word of each 32-bit half, and ignores words 1 and 3. Being
    // int16_t they convert with their sign, and every such value is exact in a float.
    int16_t a = get<int16_t>(s->b, 0), b = get<int16_t>(s->b, 2);
    put<float32>(d->b, 0, int32_to_float32(a, &env->mmx_fp_status));
    put<float32>(d->b, 1, int32_to_float32(b, &env->mmx_fp_status));
}
void helper_pmulhrw_mmx(X86CpuArchState *, MmxReg *d, MmxReg *s)
{
    uint8_t r[8];
    for (int i = 0; i < 4; i++) {
        // Adding 0x8000 before taking the high half rounds to nearest. For 0x4000 * 3 = 49152 the
        // sum is 81920, and 81920 >> 16 = 1, where plain truncation would give 0. The largest
        // product, 2^30, still leaves room for the addition in 32 bits.
        int32_t p = (int32_t)get<int16_t>(d->b, i) * get<int16_t>(s->b, i) + 0x8000;
        put<int16_t>(r, i, (int16_t)(p >> 16));
    }
    memcpy(d->b, r, 8);
}
void helper_pswapd(X86CpuArchState *, MmxReg *d, MmxReg *s)
{
    // Both halves are read before either write, so swapping a register with itself works. The bits
    // move as integers, so a NaN passes through unchanged and no flag is raised.
    uint32_t lo = get<uint32_t>(s->b, 0), hi = get<uint32_t>(s->b, 1);
    put<uint32_t>(d->b, 0, hi);
    put<uint32_t>(d->b, 1, lo);
}
