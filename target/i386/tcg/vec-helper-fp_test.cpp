// Vector floating-point helpers against the host's own SSE/AVX/FMA/F16C
// instructions: results bit for bit and the MXCSR exception flags, in all
// four rounding modes, on random operands mixed with NaNs (quiet and
// signalling), infinities, denormals, zeros of both signs and the integer
// conversion edges.
#include <gtest/gtest.h>

#include "fpu/softfloat.h"
#include "target/i386/tcg/vec-helper-common.h"
#include "target/i386/tcg/vec-helper-test.h"

using namespace vectest;

namespace {

// MXCSR flag bits compared: IE, ZE, OE, UE, PE (the denormal-operand flag
// is not modelled by the status record's accumulated flags).
constexpr uint32_t kFlagMask = 0x3d;

// Translates the softfloat exception bits into MXCSR bit positions, so the result can be compared
// directly with HostMxcsr::flags(). The bits are ORed independently: invalid together with inexact
// gives 0x21. Softfloat bits not tested here are dropped, which matches the host side, where
// kFlagMask removes the denormal bit.
uint32_t mxcsr_flags(uint16_t f)
{
    return ((f & float_exc_invalid) ? 0x01 : 0) | ((f & float_exc_divbyzero) ? 0x04 : 0) |
           ((f & float_exc_overflow) ? 0x08 : 0) | ((f & float_exc_underflow) ? 0x10 : 0) |
           ((f & float_exc_inexact) ? 0x20 : 0) |
           // A result flushed to zero reports underflow and precision, as
           // the MXCSR fold does.
           ((f & float_exc_output_flushed) ? 0x30 : 0);
}

// Owns one heap-allocated, zero-initialised CPU state that a test reuses for many helper calls.
// The destructor deletes it, so it is handed around by reference. Status flags accumulate from
// call to call, so reset() has to run before each group of helpers whose flags are compared.
struct Env {
    X86CpuArchState *env = new X86CpuArchState();
    ~Env() { delete env; }
    // Builds the emulated counterpart of HostMxcsr's constructor. ftz_daz uses the MXCSR bit
    // positions, 0x8000 for flush-to-zero and 0x40 for denormals-are-zero, so a test can pass one
    // value to both sides and know they run in the same mode.
    void reset(int rc, uint32_t ftz_daz = 0)
    {
        env->sse_fp_status = float_status_x86_sse();
        env->sse_fp_status.flush_outputs_to_zero = (ftz_daz & 0x8000) != 0;
        env->sse_fp_status.flush_inputs_to_zero = (ftz_daz & 0x40) != 0;
        env->sse_fp_status.rounding_mode = x86_rm(rc);
        env->sse_fp_status.exception_flags = 0;
    }
    // Maps the two-bit MXCSR rounding field to the softfloat mode: 0 nearest even, 1 down, 2 up, 3
    // towards zero. The table order is that encoding, and rc must stay in 0..3 because it is used
    // as an index unchecked.
    static uint8_t x86_rm(int rc)
    {
        static const uint8_t m[4] = {float_rm_nearest_even, float_rm_down, float_rm_up, float_rm_to_zero};
        return m[rc];
    }
    uint32_t flags() const { return mxcsr_flags(env->sse_fp_status.exception_flags); }
};

// Host MXCSR around one native operation: all exceptions masked, rounding
// RC, flags cleared before and read after.
struct HostMxcsr {
    // The caller's MXCSR, written back by the destructor so that gtest and the emulated helpers do
    // not run under the test's rounding or flush mode.
    uint32_t saved;
    explicit HostMxcsr(int rc, uint32_t ftz_daz = 0)
    {
        __asm__ volatile("stmxcsr %0" : "=m"(saved));
        // 0x1f80 sets the six exception mask bits and leaves the six flag bits clear; the rounding
        // field starts at bit 13. With rc 3 and ftz_daz 0x8040 the value is 0x1f80 | 0x6000 |
        // 0x8040 = 0xffc0.
        uint32_t v = 0x1f80 | (uint32_t)rc << 13 | ftz_daz;
        // The memory clobber keeps the compiler from moving loads and stores of the operands
        // across the mode change.
        __asm__ volatile("ldmxcsr %0" : : "m"(v) : "memory");
    }
    // Must be called while the object is alive: the destructor reloads the saved register, and the
    // flags raised by the native operation are lost with it.
    uint32_t flags()
    {
        uint32_t v;
        __asm__ volatile("stmxcsr %0" : "=m"(v) : : "memory");
        return v & kFlagMask;
    }
    ~HostMxcsr() { __asm__ volatile("ldmxcsr %0" : : "m"(saved) : "memory"); }
};

// Picks a table entry by remainder, so any r is accepted. The order and number of entries decide
// which value a given seed produces, so adding one changes the operands of existing seeds.
uint32_t special32(uint64_t r)
{
    static const uint32_t s[] = {
        0x00000000, 0x80000000, 0x7f800000, 0xff800000, 0x7fc00000, 0xffc00000, 0x7fa00001,
        0xff800001, 0x7fc12345, 0x00000001, 0x807fffff, 0x00400000, 0x00800000, 0x80800000,
        0x7f7fffff, 0xff7fffff, 0x3f800000, 0xbf800000, 0x3f000000, 0x40200000, 0xc0200000,
        0x3fc00000, 0x4f000000, 0xcf000000, 0x4f800000, 0x5f000000, 0xdf000000, 0x4e6e6b28,
        0x34000000, 0x0c000000, 0x477fe000, 0x477ff000, 0x33800000, 0x387fc000, 0x38800000};
    return s[r % (sizeof s / sizeof s[0])];
}

// Double counterpart of special32, used by fill_fp for 8-byte elements. It too reduces r by the
// table size taken from sizeof, so entries can be added without touching the index expression.
uint64_t special64(uint64_t r)
{
    static const uint64_t s[] = {
        0, 0x8000000000000000ull, 0x7ff0000000000000ull, 0xfff0000000000000ull,
        0x7ff8000000000000ull, 0xfff8000000000000ull, 0x7ff4000000000001ull, 0xfff0000000000001ull,
        0x0000000000000001ull, 0x800fffffffffffffull, 0x0010000000000000ull, 0x7fefffffffffffffull,
        0x3ff0000000000000ull, 0xbff0000000000000ull, 0x3fe0000000000000ull, 0x4004000000000000ull,
        0xc004000000000000ull, 0x41e0000000000000ull, 0xc1e0000000000000ull, 0x41dfffffffc00000ull,
        0xc1e0000000200000ull, 0x43e0000000000000ull, 0xc3e0000000000000ull, 0x47efffffe0000000ull,
        0x47efffff00000000ull, 0x36a0000000000000ull, 0x3690000000000000ull, 0x380fffffffffffffull,
        0x3810000000000000ull, 0x41ec000000000000ull};
    return s[r % (sizeof s / sizeof s[0])];
}

// Random values in a narrow exponent band (so that sums cancel and round),
// or specials, or raw bits.
void fill_fp(uint8_t *p, int n, bool dbl, std::mt19937_64 &rng)
{
    // Steps by element size, so n has to be a multiple of 8 for doubles and of 4 for singles, or
    // the last memcpy would write past n.
    for (int i = 0; i < n; i += dbl ? 8 : 4) {
        uint64_t r = rng();
        int kind = r % 4;
        // The two low bits chose the kind; shifting them out keeps the table index and the
        // exponent independent of that choice. Kinds 2 and 3 both take the narrow band, so about
        // half of the elements come from it.
        r >>= 2;
        if (dbl) {
            // The mask keeps a random sign and fraction, and the biased exponent is 1013..1036, so
            // magnitudes run from 2^-10 to just under 2^14. Two such values are close enough for
            // sums to cancel or lose low bits.
            uint64_t v = kind == 0 ? special64(r) : kind == 1 ? rng() : ((rng() & 0x800fffffffffffffull) | (uint64_t)(1013 + r % 24) << 52);
            memcpy(p + i, &v, 8);
        } else {
            // Same band for singles: biased exponents 117..140 minus the bias of 127 give the
            // powers -10..13, as for doubles.
            uint32_t v = kind == 0 ? special32(r) : kind == 1 ? (uint32_t)rng() : (((uint32_t)rng() & 0x807fffffu) | (uint32_t)(117 + r % 24) << 23);
            memcpy(p + i, &v, 4);
        }
    }
}

// Formats n bytes as 64-bit words from the highest address down, so the lowest element is printed
// last, at the right. n must be a multiple of 8.
std::string hex(const uint8_t *p, int n)
{
    std::string r;
    char buf[20];
    for (int i = n - 8; i >= 0; i -= 8) {
        uint64_t q;
        memcpy(&q, p + i, 8);
        snprintf(buf, sizeof buf, "%016llx ", (unsigned long long)q);
        r += buf;
    }
    return r;
}

// i counts elements, not bytes. With the sign bit removed, infinity is the largest pattern that is
// not a NaN, so a strict integer comparison finds quiet and signalling NaNs of both signs without
// a floating-point operation that could raise flags.
bool is_nan(const uint8_t *p, int i, bool dbl)
{
    if (dbl) {
        uint64_t q = vec::get<uint64_t>(p, i);
        return (q & 0x7fffffffffffffffull) > 0x7ff0000000000000ull;
    }
    uint32_t l = vec::get<uint32_t>(p, i);
    return (l & 0x7fffffffu) > 0x7f800000u;
}

// Overwrites element i with the bit pattern of 1.0, an ordinary value that keeps the operation
// meaningful where a second NaN was removed.
void set_one(uint8_t *p, int i, bool dbl)
{
    if (dbl) {
        vec::put<uint64_t>(p, i, 0x3ff0000000000000ull);
    } else {
        vec::put<uint32_t>(p, i, 0x3f800000u);
    }
}

// Two NaN operands meeting in one operation: which one the result carries
// differs between processor makers (and our status record follows the x87
// rule), so the random operands never pair two NaNs: not at one index
// across the sources, nor in an adjacent pair of one source (the
// horizontal forms).
void separate_nans(bool dbl, uint8_t *a, uint8_t *b, uint8_t *c = nullptr)
{
    // Covers the whole 64-byte register, 16 singles or 8 doubles, whatever width the caller goes
    // on to test.
    int n = 64 / (dbl ? 8 : 4);
    for (int i = 0; i < n; i++) {
        // The first source keeps its NaN and the second gives way. The steps of this loop only
        // ever remove NaNs, so a later one cannot undo an earlier one.
        if (is_nan(a, i, dbl) && is_nan(b, i, dbl)) {
            set_one(b, i, dbl);
        }
        // The third source yields to a NaN in either of the others. If a[3] is a NaN and c[3] is
        // too, c[3] becomes 1.0 even when b[3] is an ordinary number.
        if (c && (is_nan(a, i, dbl) || is_nan(b, i, dbl)) && is_nan(c, i, dbl)) {
            set_one(c, i, dbl);
        }
        // Odd indexes look back at their even neighbour, giving the pairs (0,1), (2,3) and so on
        // that horizontal operations combine. The neighbour has already had its final value by
        // then. c is left out because only two-source operations work on adjacent pairs here.
        for (uint8_t *x : {a, b}) {
            if ((i & 1) && is_nan(x, i - 1, dbl) && is_nan(x, i, dbl)) {
                set_one(x, i, dbl);
            }
        }
    }
}

using HFp = void (*)(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, int width);
using NFp = void (*)(uint8_t *d, const uint8_t *a, const uint8_t *b, int width);

// One row of a test table: an emulated helper and the host function it must agree with, both
// taking a width in bytes of 16 or 32. run_case feeds the same operands to the two and compares
// what they leave behind.
struct FpCase {
    // More than a label for failure messages: run_case looks at its prefix to decide whether the
    // source holds integers or half floats instead of ordinary floating-point values.
    const char *name;
    Feature feat;
    // Element size of the random sources, not of the result: cvtpd2ps sets it although it produces
    // singles. It steers both fill_fp and separate_nans.
    bool dbl;
    bool ymm;  // has a 256-bit form to check (needs AVX)
    HFp helper;
    NFp native;
};

// Defines a host function that loads a and b as x and y, evaluates xexpr for 16 bytes or yexpr for
// 32, and stores the result in d. Loads and stores are unaligned because the buffers are plain
// byte arrays. The void casts allow an expression to ignore an operand. noinline keeps the
// arithmetic in a real call, between the MXCSR load and the flag read of the caller.
#define NATIVE_FP(name, feat, ps, xexpr, yexpr)                                                  \
    __attribute__((target(feat ",avx"), noinline)) void name(uint8_t *d, const uint8_t *a,      \
                                                             const uint8_t *b, int w)            \
    {                                                                                            \
        if (w == 16) {                                                                           \
            __m128##ps x = _mm_loadu_##ps((const elem_##ps *)a);                   \
            __m128##ps y = _mm_loadu_##ps((const elem_##ps *)b);                   \
            (void)x;                                                                             \
            (void)y;                                                                             \
            _mm_storeu_##ps((elem_##ps *)d, xexpr);                               \
        } else {                                                                                 \
            __m256##ps x = _mm256_loadu_##ps((const elem_##ps *)a);                \
            __m256##ps y = _mm256_loadu_##ps((const elem_##ps *)b);                \
            (void)x;                                                                             \
            (void)y;                                                                             \
            _mm256_storeu_##ps((elem_##ps *)d, yexpr);                            \
        }                                                                                        \
    }
// These two typedefs and the four macros below let NATIVE_FP form type names by pasting ps or pd.
// The intrinsics name the single type without a suffix, so __m128ps has to map to __m128 while
// __m128pd maps to __m128d.
typedef float elem_ps;
typedef double elem_pd;
#define __m128ps __m128
#define __m128pd __m128d
#define __m256ps __m256
#define __m256pd __m256d

// Scalar rows pass plain x as the 256-bit expression; their table entries have ymm false, so that
// branch is not run. n_sqrtss needs the extra move because _mm_sqrt_ss takes one operand and would
// keep the upper elements of y, whereas the instruction keeps those of the destination. The
// conversions use bit casts, which change the type but not the data, so that integer and
// mixed-size results fit the macro's single store.
NATIVE_FP(n_addps, "sse2", ps, _mm_add_ps(x, y), _mm256_add_ps(x, y))
NATIVE_FP(n_subps, "sse2", ps, _mm_sub_ps(x, y), _mm256_sub_ps(x, y))
NATIVE_FP(n_mulps, "sse2", ps, _mm_mul_ps(x, y), _mm256_mul_ps(x, y))
NATIVE_FP(n_divps, "sse2", ps, _mm_div_ps(x, y), _mm256_div_ps(x, y))
NATIVE_FP(n_minps, "sse2", ps, _mm_min_ps(x, y), _mm256_min_ps(x, y))
NATIVE_FP(n_maxps, "sse2", ps, _mm_max_ps(x, y), _mm256_max_ps(x, y))
NATIVE_FP(n_addpd, "sse2", pd, _mm_add_pd(x, y), _mm256_add_pd(x, y))
NATIVE_FP(n_subpd, "sse2", pd, _mm_sub_pd(x, y), _mm256_sub_pd(x, y))
NATIVE_FP(n_mulpd, "sse2", pd, _mm_mul_pd(x, y), _mm256_mul_pd(x, y))
NATIVE_FP(n_divpd, "sse2", pd, _mm_div_pd(x, y), _mm256_div_pd(x, y))
NATIVE_FP(n_minpd, "sse2", pd, _mm_min_pd(x, y), _mm256_min_pd(x, y))
NATIVE_FP(n_maxpd, "sse2", pd, _mm_max_pd(x, y), _mm256_max_pd(x, y))
NATIVE_FP(n_addss, "sse2", ps, _mm_add_ss(x, y), x)
NATIVE_FP(n_subss, "sse2", ps, _mm_sub_ss(x, y), x)
NATIVE_FP(n_mulss, "sse2", ps, _mm_mul_ss(x, y), x)
NATIVE_FP(n_divss, "sse2", ps, _mm_div_ss(x, y), x)
NATIVE_FP(n_minss, "sse2", ps, _mm_min_ss(x, y), x)
NATIVE_FP(n_maxss, "sse2", ps, _mm_max_ss(x, y), x)
NATIVE_FP(n_sqrtss, "sse2", ps, _mm_move_ss(x, _mm_sqrt_ss(y)), x)
NATIVE_FP(n_addsd, "sse2", pd, _mm_add_sd(x, y), x)
NATIVE_FP(n_subsd, "sse2", pd, _mm_sub_sd(x, y), x)
NATIVE_FP(n_mulsd, "sse2", pd, _mm_mul_sd(x, y), x)
NATIVE_FP(n_divsd, "sse2", pd, _mm_div_sd(x, y), x)
NATIVE_FP(n_minsd, "sse2", pd, _mm_min_sd(x, y), x)
NATIVE_FP(n_maxsd, "sse2", pd, _mm_max_sd(x, y), x)
NATIVE_FP(n_sqrtsd, "sse2", pd, _mm_sqrt_sd(x, y), x)
NATIVE_FP(n_sqrtps, "sse2", ps, _mm_sqrt_ps(y), _mm256_sqrt_ps(y))
NATIVE_FP(n_sqrtpd, "sse2", pd, _mm_sqrt_pd(y), _mm256_sqrt_pd(y))
NATIVE_FP(n_haddps, "sse3", ps, _mm_hadd_ps(x, y), _mm256_hadd_ps(x, y))
NATIVE_FP(n_hsubps, "sse3", ps, _mm_hsub_ps(x, y), _mm256_hsub_ps(x, y))
NATIVE_FP(n_haddpd, "sse3", pd, _mm_hadd_pd(x, y), _mm256_hadd_pd(x, y))
NATIVE_FP(n_hsubpd, "sse3", pd, _mm_hsub_pd(x, y), _mm256_hsub_pd(x, y))
NATIVE_FP(n_addsubps, "sse3", ps, _mm_addsub_ps(x, y), _mm256_addsub_ps(x, y))
NATIVE_FP(n_addsubpd, "sse3", pd, _mm_addsub_pd(x, y), _mm256_addsub_pd(x, y))
// The reciprocals are exact here: compared with a host division.
NATIVE_FP(n_rcpps, "sse2", ps, _mm_div_ps(_mm_set1_ps(1.0f), y), _mm256_div_ps(_mm256_set1_ps(1.0f), y))
NATIVE_FP(n_rsqrtps, "sse2", ps, _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(y)),
          _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(y)))
NATIVE_FP(n_cvtps2pd, "sse2", ps, _mm_castpd_ps(_mm_cvtps_pd(y)), _mm256_castpd_ps(_mm256_cvtps_pd(_mm256_castps256_ps128(y))))
NATIVE_FP(n_cvtpd2ps, "sse2", pd, _mm_castps_pd(_mm_cvtpd_ps(y)), _mm256_castps_pd(_mm256_castps128_ps256(_mm256_cvtpd_ps(y))))
NATIVE_FP(n_cvtss2sd, "sse2", pd, _mm_cvtss_sd(x, _mm_castpd_ps(y)), x)
NATIVE_FP(n_cvtsd2ss, "sse2", ps, _mm_cvtsd_ss(x, _mm_castps_pd(y)), x)
NATIVE_FP(n_cvtdq2ps, "sse2", ps, _mm_cvtepi32_ps(_mm_castps_si128(y)), _mm256_cvtepi32_ps(_mm256_castps_si256(y)))
NATIVE_FP(n_cvtdq2pd, "sse2", pd, _mm_cvtepi32_pd(_mm_castpd_si128(y)), _mm256_cvtepi32_pd(_mm_castpd_si128(_mm256_castpd256_pd128(y))))
NATIVE_FP(n_cvtps2dq, "sse2", ps, _mm_castsi128_ps(_mm_cvtps_epi32(y)), _mm256_castsi256_ps(_mm256_cvtps_epi32(y)))
NATIVE_FP(n_cvttps2dq, "sse2", ps, _mm_castsi128_ps(_mm_cvttps_epi32(y)), _mm256_castsi256_ps(_mm256_cvttps_epi32(y)))
NATIVE_FP(n_cvtpd2dq, "sse2", pd, _mm_castsi128_pd(_mm_cvtpd_epi32(y)), _mm256_castsi256_pd(_mm256_castsi128_si256(_mm256_cvtpd_epi32(y))))
NATIVE_FP(n_cvttpd2dq, "sse2", pd, _mm_castsi128_pd(_mm_cvttpd_epi32(y)), _mm256_castsi256_pd(_mm256_castsi128_si256(_mm256_cvttpd_epi32(y))))
NATIVE_FP(n_cvtph2ps, "f16c", ps, _mm_cvtph_ps(_mm_castps_si128(y)), _mm256_cvtph_ps(_mm_castps_si128(_mm256_castps256_ps128(y))))

#define H_XY(h) [](X86CpuArchState *e, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, int w) { (w == 16 ? h##_xmm : h##_ymm)(e, d, v, s); }
#define H_S(h) [](X86CpuArchState *e, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, int) { h(e, d, v, s); }
#define H_U(h) [](X86CpuArchState *e, ZmmRegister *d, ZmmRegister *, ZmmRegister *s, int w) { (w == 16 ? h##_xmm : h##_ymm)(e, d, s); }

const FpCase fp_cases[] = {
    {"addps", F_SSE2, false, true, H_XY(helper_addps), n_addps},
    {"subps", F_SSE2, false, true, H_XY(helper_subps), n_subps},
    {"mulps", F_SSE2, false, true, H_XY(helper_mulps), n_mulps},
    {"divps", F_SSE2, false, true, H_XY(helper_divps), n_divps},
    {"minps", F_SSE2, false, true, H_XY(helper_minps), n_minps},
    {"maxps", F_SSE2, false, true, H_XY(helper_maxps), n_maxps},
    {"addpd", F_SSE2, true, true, H_XY(helper_addpd), n_addpd},
    {"subpd", F_SSE2, true, true, H_XY(helper_subpd), n_subpd},
    {"mulpd", F_SSE2, true, true, H_XY(helper_mulpd), n_mulpd},
    {"divpd", F_SSE2, true, true, H_XY(helper_divpd), n_divpd},
    {"minpd", F_SSE2, true, true, H_XY(helper_minpd), n_minpd},
    {"maxpd", F_SSE2, true, true, H_XY(helper_maxpd), n_maxpd},
    {"addss", F_SSE2, false, false, H_S(helper_addss), n_addss},
    {"subss", F_SSE2, false, false, H_S(helper_subss), n_subss},
    {"mulss", F_SSE2, false, false, H_S(helper_mulss), n_mulss},
    {"divss", F_SSE2, false, false, H_S(helper_divss), n_divss},
    {"minss", F_SSE2, false, false, H_S(helper_minss), n_minss},
    {"maxss", F_SSE2, false, false, H_S(helper_maxss), n_maxss},
    {"sqrtss", F_SSE2, false, false, H_S(helper_sqrtss), n_sqrtss},
    {"addsd", F_SSE2, true, false, H_S(helper_addsd), n_addsd},
    {"subsd", F_SSE2, true, false, H_S(helper_subsd), n_subsd},
    {"mulsd", F_SSE2, true, false, H_S(helper_mulsd), n_mulsd},
    {"divsd", F_SSE2, true, false, H_S(helper_divsd), n_divsd},
    {"minsd", F_SSE2, true, false, H_S(helper_minsd), n_minsd},
    {"maxsd", F_SSE2, true, false, H_S(helper_maxsd), n_maxsd},
    {"sqrtsd", F_SSE2, true, false, H_S(helper_sqrtsd), n_sqrtsd},
    {"sqrtps", F_SSE2, false, true, H_U(helper_sqrtps), n_sqrtps},
    {"sqrtpd", F_SSE2, true, true, H_U(helper_sqrtpd), n_sqrtpd},
    {"haddps", F_SSE2, false, true, H_XY(helper_haddps), n_haddps},
    {"hsubps", F_SSE2, false, true, H_XY(helper_hsubps), n_hsubps},
    {"haddpd", F_SSE2, true, true, H_XY(helper_haddpd), n_haddpd},
    {"hsubpd", F_SSE2, true, true, H_XY(helper_hsubpd), n_hsubpd},
    {"addsubps", F_SSE2, false, true, H_XY(helper_addsubps), n_addsubps},
    {"addsubpd", F_SSE2, true, true, H_XY(helper_addsubpd), n_addsubpd},
    {"cvtps2pd", F_SSE2, false, true, H_U(helper_cvtps2pd), n_cvtps2pd},
    {"cvtpd2ps", F_SSE2, true, true, H_U(helper_cvtpd2ps), n_cvtpd2ps},
    {"cvtss2sd", F_SSE2, false, false, H_S(helper_cvtss2sd), n_cvtss2sd},
    {"cvtsd2ss", F_SSE2, true, false, H_S(helper_cvtsd2ss), n_cvtsd2ss},
    {"cvtdq2ps", F_SSE2, false, true, H_U(helper_cvtdq2ps), n_cvtdq2ps},
    {"cvtdq2pd", F_SSE2, false, true, H_U(helper_cvtdq2pd), n_cvtdq2pd},
    {"cvtps2dq", F_SSE2, false, true, H_U(helper_cvtps2dq), n_cvtps2dq},
    {"cvttps2dq", F_SSE2, false, true, H_U(helper_cvttps2dq), n_cvttps2dq},
    {"cvtpd2dq", F_SSE2, true, true, H_U(helper_cvtpd2dq), n_cvtpd2dq},
    {"cvttpd2dq", F_SSE2, true, true, H_U(helper_cvttpd2dq), n_cvttpd2dq},
    {"cvtph2ps", F_F16C, false, true, H_U(helper_cvtph2ps), n_cvtph2ps},
};

// Kept apart from fp_cases because the flags follow another rule: the host division raises
// exceptions, for instance on a zero divisor, while the emulated reciprocals must leave the status
// alone. These rows are therefore run with flags_unchanged set.
const FpCase recip_cases[] = {
    {"rcpps", F_SSE2, false, true, H_U(helper_rcpps), n_rcpps},
    {"rsqrtps", F_SSE2, false, true, H_U(helper_rsqrtps), n_rsqrtps},
};

// Runs one table row over four rounding modes, the given number of seeds and the supported widths.
// For each combination the host computes the expected bytes and flags first, then the helper works
// on copies of the same operands. The ASSERT macros return only from this function, so after a
// failure the calling loop goes on to the next row.
void run_case(const FpCase &c, Env &e, bool flags_unchanged, int seeds, uint32_t ftz_daz = 0)
{
    bool avx = host_has(F_AVX);
    for (int rc = 0; rc < 4; rc++) {
        for (int seed = 1; seed <= seeds; seed++) {
            // Gives each pair of seed and rounding mode its own sequence: seed 1 with rc 3 yields
            // 7, seed 2 with rc 0 yields 8. The seed and rc in a failure message are enough to
            // recreate the operands.
            std::mt19937_64 rng(seed * 4 + rc);
            ZmmRegister v, s, d;
            fill_fp(v.b, 64, c.dbl, rng);
            fill_fp(s.b, 64, c.dbl, rng);
            // cvtph2ps reads half floats and cvtdq2ps and cvtdq2pd read integers, so their source
            // is refilled with integer data. cvtpd2dq and cvtps2dq do not match the prefixes and
            // keep floating-point input.
            if (!strncmp(c.name, "cvtph", 5) || !strncmp(c.name, "cvtdq", 5)) {
                fill_int(s.b, 64, rng);
            }
            // Has to come after the last fill, since it judges the final bits. Integer data that
            // happens to look like a NaN may be replaced as well, which does no harm because host
            // and helper read the same s.
            separate_nans(c.dbl, v.b, s.b);
            for (int w : {16, 32}) {
                if (w == 32 && (!c.ymm || !avx)) {
                    continue;
                }
                uint8_t want[32];
                uint32_t host_flags;
                {
                    // The inner block ends the changed MXCSR before the helper and the assertions
                    // run. The flags are copied out first because the destructor discards them.
                    HostMxcsr m(rc, ftz_daz);
                    c.native(want, v.b, s.b, w);
                    host_flags = m.flags();
                }
                e.reset(rc, ftz_daz);
                // For the reciprocals six status bits are set beforehand, so a helper that clears
                // one or rewrites the field is noticed. EdgeCases covers the opposite start, with
                // the flags at zero.
                e.env->sse_fp_status.exception_flags = flags_unchanged ? 0x3f : 0;
                // The destination doubles as the first source, as in the two-operand SSE encoding.
                // A helper that writes an element before it has finished reading the sources would
                // fail here, and scalar forms must leave the upper elements of v in place.
                d = v;
                c.helper(e.env, &d, &d, &s, w);
                // Only the first w bytes are compared. On failure the four hex lines are the first
                // source, the second source, the host result and the helper result.
                ASSERT_EQ(0, memcmp(d.b, want, w))
                    << c.name << " width " << w << " rc " << rc << " mxcsr " << ftz_daz << " seed " << seed << "\n"
                    << hex(v.b, w) << "\n" << hex(s.b, w) << "\n" << hex(want, w) << "\n" << hex(d.b, w);
                if (flags_unchanged) {
                    ASSERT_EQ(0x3f, e.env->sse_fp_status.exception_flags) << c.name;
                } else {
                    // The flags are the union over the elements of the operation, so this checks
                    // that the helper raised exactly the host's set, not which element was
                    // responsible.
                    ASSERT_EQ(host_flags, e.flags())
                        << c.name << " flags, width " << w << " rc " << rc << " seed " << seed;
                }
            }
        }
    }
}

// Runs the main table with both flush modes off. One Env serves the whole loop because run_case
// resets the status before each helper call; rows whose feature the host lacks are skipped rather
// than failed.
TEST(VecHelperFp, ArithmeticAndConversionsMatchHost)
{
    Env e;
    for (const FpCase &c : fp_cases) {
        if (!host_has(c.feat)) {
            continue;
        }
        run_case(c, e, false, 300);
    }
}

// Flush-to-zero and denormals-are-zero, each alone and together.
TEST(VecHelperFp, FlushModesMatchHost)
{
    Env e;
    // The values are MXCSR bits and go unchanged to HostMxcsr and to Env::reset.
    for (uint32_t mode : {0x8000u, 0x40u, 0x8040u}) {
        for (const FpCase &c : fp_cases) {
            if (!host_has(c.feat)) {
                continue;
            }
            run_case(c, e, false, 100, mode);
        }
    }
}

// Exact here means equal to the host's correctly rounded 1/x in the current rounding mode. For
// rsqrtps the reference rounds twice, once in the square root and once in the division, so the
// helper has to round in the same two steps to match bit for bit.
TEST(VecHelperFp, ReciprocalsAreExactAndLeaveFlags)
{
    Env e;
    for (const FpCase &c : recip_cases) {
        run_case(c, e, true, 300);
    }
}

// ---- compares ----------------------------------------------------------------------------

template <int P> struct CmpNative {
    // The predicate is an instruction immediate and must be known at compile time, hence one
    // instantiation per P. form is the second index of vec_cmp_helpers: packed single, packed
    // double, scalar single, scalar double, then the two 256-bit packed forms. Odd forms are the
    // double ones.
    __attribute__((target("avx"), noinline)) static void run(uint8_t *d, const uint8_t *a, const uint8_t *b, int form)
    {
        switch (form) {
        case 0: _mm_storeu_ps((float *)d, _mm_cmp_ps(_mm_loadu_ps((const float *)a), _mm_loadu_ps((const float *)b), P)); break;
        case 1: _mm_storeu_pd((double *)d, _mm_cmp_pd(_mm_loadu_pd((const double *)a), _mm_loadu_pd((const double *)b), P)); break;
        case 2: _mm_storeu_ps((float *)d, _mm_cmp_ss(_mm_loadu_ps((const float *)a), _mm_loadu_ps((const float *)b), P)); break;
        case 3: _mm_storeu_pd((double *)d, _mm_cmp_sd(_mm_loadu_pd((const double *)a), _mm_loadu_pd((const double *)b), P)); break;
        case 4: _mm256_storeu_ps((float *)d, _mm256_cmp_ps(_mm256_loadu_ps((const float *)a), _mm256_loadu_ps((const float *)b), P)); break;
        default: _mm256_storeu_pd((double *)d, _mm256_cmp_pd(_mm256_loadu_pd((const double *)a), _mm256_loadu_pd((const double *)b), P)); break;
        }
    }
};

// Expands the index sequence into a table of function pointers, so a runtime loop variable can
// select a compile-time predicate. Entry p is the function for predicate p; the sequence passed in
// must have 32 members to fill the array.
template <size_t... I> constexpr std::array<void (*)(uint8_t *, const uint8_t *, const uint8_t *, int), 32> cmp_natives(std::index_sequence<I...>)
{
    return {{CmpNative<I>::run...}};
}

// Sweeps predicate, form and flush mode with rounding fixed at nearest, since a comparison does
// not round. separate_nans is not needed: a compared element becomes all ones or all zeros, so no
// NaN payload reaches the result and two NaNs may meet.
TEST(VecHelperFp, ComparesMatchHostForAll32Predicates)
{
    if (!host_has(F_AVX)) {
        GTEST_SKIP() << "host CPU has no AVX (the 32-predicate compares)";
    }
    auto natives = cmp_natives(std::make_index_sequence<32>());
    Env e;
    // Bytes to compare for each form. The scalar forms use 16 too, which also checks that the
    // elements above the lowest one are carried over from the first source.
    static const int width[6] = {16, 16, 16, 16, 32, 32};
    for (uint32_t mode : {0u, 0x8040u})
    for (int p = 0; p < 32; p++) {
        for (int form = 0; form < 6; form++) {
            bool dbl = form & 1;
            for (int seed = 1; seed <= 150; seed++) {
                std::mt19937_64 rng(seed * 64 + p);
                ZmmRegister v, s, d;
                fill_fp(v.b, 64, dbl, rng);
                fill_fp(s.b, 64, dbl, rng);
                // Independent random operands are rarely equal, so a quarter of the seeds repeat
                // the first source to exercise the equality side of the predicates. NaN elements
                // still compare unordered with themselves.
                if (seed % 4 == 0) {
                    s = v;  // equal pairs
                }
                uint8_t want[32];
                uint32_t hf;
                {
                    HostMxcsr m(0, mode);
                    natives[p](want, v.b, s.b, form);
                    hf = m.flags();
                }
                e.reset(0, mode);
                d = v;
                // Destination and first source are the same register again, so the mask must not
                // overwrite an operand that is still to be read.
                vec_cmp_helpers[p][form](e.env, &d, &d, &s);
                ASSERT_EQ(0, memcmp(d.b, want, width[form])) << "predicate " << p << " form " << form << " mode " << mode << " seed " << seed;
                ASSERT_EQ(hf, e.flags()) << "predicate " << p << " form " << form << " seed " << seed;
            }
        }
    }
}

// Executes the compare in assembly and reads the flags register through the stack, because the
// intrinsics return just a yes or no. Operands are in AT&T order, so x is compared with y. Loading
// doubles as singles is fine, since the load only moves bits.
__attribute__((noinline)) uint32_t host_comis(int kind, const uint8_t *a, const uint8_t *b)
{
    uint64_t fl;
    __m128 x = _mm_loadu_ps((const float *)a), y = _mm_loadu_ps((const float *)b);
    switch (kind) {
    case 0: __asm__ volatile("comiss %2, %1\n\tpushfq\n\tpopq %0" : "=r"(fl) : "x"(x), "x"(y) : "cc"); break;
    case 1: __asm__ volatile("ucomiss %2, %1\n\tpushfq\n\tpopq %0" : "=r"(fl) : "x"(x), "x"(y) : "cc"); break;
    case 2: __asm__ volatile("comisd %2, %1\n\tpushfq\n\tpopq %0" : "=r"(fl) : "x"(x), "x"(y) : "cc"); break;
    default: __asm__ volatile("ucomisd %2, %1\n\tpushfq\n\tpopq %0" : "=r"(fl) : "x"(x), "x"(y) : "cc"); break;
    }
    // Keeps the six arithmetic status flags CF, PF, AF, ZF, SF and OF (0x1, 0x4, 0x10, 0x40, 0x80
    // and 0x800) and drops bits such as the interrupt flag that have nothing to do with the
    // comparison.
    return (uint32_t)fl & 0x8d5;
}

TEST(VecHelperFp, ComisMatchesHostFlags)
{
    using HC = void (*)(X86CpuArchState *, ZmmRegister *, ZmmRegister *);
    // The order must follow the kind numbers of host_comis; k is passed to both. Kinds 2 and 3 are
    // the double forms, which is why the fills below test k >= 2.
    static const HC helpers[4] = {helper_comiss, helper_ucomiss, helper_comisd, helper_ucomisd};
    Env e;
    for (uint32_t mode : {0u, 0x8040u})
    for (int seed = 1; seed <= 2000; seed++) {
        std::mt19937_64 rng(seed);
        for (int k = 0; k < 4; k++) {
            ZmmRegister a, b;
            fill_fp(a.b, 16, k >= 2, rng);
            fill_fp(b.b, 16, k >= 2, rng);
            // Every fifth seed compares a value with itself, giving the equal outcome, or the
            // unordered one when the value is a NaN.
            if (seed % 5 == 0) {
                b = a;
            }
            uint32_t want, hf;
            {
                HostMxcsr m(0, mode);
                want = host_comis(k, a.b, b.b);
                hf = m.flags();
            }
            e.reset(0, mode);
            // Starts with the six status bits set. The instruction clears OF, SF and AF and writes
            // the other three, so a helper that merely ORs in its outcome leaves stale bits and
            // fails; for a greater-than result the expected value is 0.
            e.env->cc_src = 0x8d5;
            helpers[k](e.env, &a, &b);
            ASSERT_EQ(want, e.env->cc_src) << "kind " << k << " seed " << seed;
            // cc_src is compared as a ready-made flags value, so cc_op must also tell later
            // readers to take it as such instead of computing flags from an earlier operation.
            ASSERT_EQ((uint32_t)VEC_CC_OP_EFLAGS, e.env->cc_op);
            ASSERT_EQ(hf, e.flags()) << "kind " << k << " seed " << seed;
        }
    }
}

// ---- scalar integer conversions -----------------------------------------------------------

__attribute__((noinline)) void host_cvt_to_int(const uint8_t *s, int64_t out[8])
{
    // The same 16 bytes are viewed as singles and as doubles, so one operand drives the eight
    // conversions. For half of them the element size differs from the one the operand was filled
    // with, which simply adds more bit patterns.
    __m128 x = _mm_loadu_ps((const float *)s);
    __m128d y = _mm_loadu_pd((const double *)s);
    // The order has to match the got array in the test: four 32-bit conversions, then four 64-bit
    // ones, each group going from single to double and from rounding to truncating. The 32-bit
    // results are sign-extended into the slots, so an out-of-range input appears as INT32_MIN.
    out[0] = _mm_cvtss_si32(x);
    out[1] = _mm_cvttss_si32(x);
    out[2] = _mm_cvtsd_si32(y);
    out[3] = _mm_cvttsd_si32(y);
    out[4] = _mm_cvtss_si64(x);
    out[5] = _mm_cvttss_si64(x);
    out[6] = _mm_cvtsd_si64(y);
    out[7] = _mm_cvttsd_si64(y);
}

TEST(VecHelperFp, ScalarIntegerConversionsMatchHost)
{
    Env e;
    for (int rc = 0; rc < 4; rc++) {
        for (int seed = 1; seed <= 3000; seed++) {
            std::mt19937_64 rng(seed * 4 + rc);
            ZmmRegister s;
            // Odd seeds fill with doubles and even seeds with singles, so both sizes get their
            // share of special values.
            fill_fp(s.b, 16, seed & 1, rng);
            int64_t want[8];
            uint32_t hf;
            {
                HostMxcsr m(rc);
                host_cvt_to_int(s.b, want);
                hf = m.flags();
            }
            e.reset(rc);
            int64_t got[8] = {helper_cvtss2si(e.env, &s), helper_cvttss2si(e.env, &s), helper_cvtsd2si(e.env, &s),
                              helper_cvttsd2si(e.env, &s), helper_cvtss2sq(e.env, &s), helper_cvttss2sq(e.env, &s),
                              helper_cvtsd2sq(e.env, &s), helper_cvttsd2sq(e.env, &s)};
            for (int k = 0; k < 8; k++) {
                ASSERT_EQ(want[k], got[k]) << "conversion " << k << " rc " << rc << " seed " << seed;
            }
            // Neither side clears the flags between the eight conversions, so this compares their
            // union.
            ASSERT_EQ(hf, e.flags()) << "rc " << rc << " seed " << seed;

            // Integer to float, 32 and 64 bits.
            int64_t iv = (int64_t)rng();
            // A raw 64-bit random number is nearly always huge. Shifting every third one right by
            // 0 to 63 places keeps the sign and brings in small values, including 0 and -1, that
            // convert exactly.
            if (seed % 3 == 0) {
                iv >>= rng() % 64;
            }
            // Each destination starts as a copy of s. The conversion replaces only the lowest
            // element, and the 16-byte comparisons below check that the rest survived.
            ZmmRegister d1 = s, d2 = s, d3 = s, d4 = s;
            __m128 hx;
            __m128d hy;
            uint8_t w1[16], w2[16], w3[16], w4[16];
            {
                HostMxcsr m(rc);
                hx = _mm_cvtsi32_ss(_mm_loadu_ps((const float *)s.b), (int32_t)iv);
                _mm_storeu_ps((float *)w1, hx);
                hy = _mm_cvtsi32_sd(_mm_loadu_pd((const double *)s.b), (int32_t)iv);
                _mm_storeu_pd((double *)w2, hy);
                hx = _mm_cvtsi64_ss(_mm_loadu_ps((const float *)s.b), iv);
                _mm_storeu_ps((float *)w3, hx);
                hy = _mm_cvtsi64_sd(_mm_loadu_pd((const double *)s.b), iv);
                _mm_storeu_pd((double *)w4, hy);
                hf = m.flags();
            }
            // Starts a new flag group; without it the float-to-integer conversions above would
            // still show in the comparison.
            e.reset(rc);
            helper_cvtsi2ss(e.env, &d1, (int32_t)iv);
            helper_cvtsi2sd(e.env, &d2, (int32_t)iv);
            helper_cvtsq2ss(e.env, &d3, iv);
            helper_cvtsq2sd(e.env, &d4, iv);
            ASSERT_EQ(0, memcmp(d1.b, w1, 16));
            ASSERT_EQ(0, memcmp(d2.b, w2, 16));
            ASSERT_EQ(0, memcmp(d3.b, w3, 16)) << iv << " rc " << rc;
            ASSERT_EQ(0, memcmp(d4.b, w4, 16)) << iv << " rc " << rc;
            ASSERT_EQ(hf, e.flags());
        }
    }
}

// ---- rounding, dot products, half precision with an immediate --------------------------------

template <int I> struct ImmFp {
    // The immediate is a template argument because the instructions encode it. op is the numbering
    // shared with helper_imm and the tables of the test: 0 to 3 round (packed single, packed
    // double, scalar single, scalar double), 4 and 5 are the dot products, 6 converts to half
    // precision.
    __attribute__((target("avx,f16c"), noinline)) static void run(int op, uint8_t *d, const uint8_t *a, const uint8_t *b, int w)
    {
        if (w == 16) {
            __m128 x = _mm_loadu_ps((const float *)a), y = _mm_loadu_ps((const float *)b);
            __m128d xd = _mm_castps_pd(x), yd = _mm_castps_pd(y);
            switch (op) {
            case 0: _mm_storeu_ps((float *)d, _mm_round_ps(y, I & 15)); break;
            case 1: _mm_storeu_pd((double *)d, _mm_round_pd(yd, I & 15)); break;
            case 2: _mm_storeu_ps((float *)d, _mm_round_ss(x, y, I & 15)); break;
            case 3: _mm_storeu_pd((double *)d, _mm_round_sd(xd, yd, I & 15)); break;
            case 4: _mm_storeu_ps((float *)d, _mm_dp_ps(x, y, I)); break;
            case 5: _mm_storeu_pd((double *)d, _mm_dp_pd(xd, yd, I)); break;
            // Only three immediate bits count for this conversion, so 0x5a acts as 2. Four halves
            // fill 8 bytes and the instruction zeroes the other 8, which the 16-byte comparison
            // expects of the helper as well.
            default: _mm_storeu_si128((__m128i *)d, _mm_cvtps_ph(y, I & 7)); break;
            }
        } else {
            __m256 x = _mm256_loadu_ps((const float *)a), y = _mm256_loadu_ps((const float *)b);
            __m256d yd = _mm256_castps_pd(y);
            // Operations 2, 3 and 5 have no case here and would fall into the half-precision
            // default; the has_ymm table of the test keeps them from arriving with a width of 32.
            switch (op) {
            case 0: _mm256_storeu_ps((float *)d, _mm256_round_ps(y, I & 15)); break;
            case 1: _mm256_storeu_pd((double *)d, _mm256_round_pd(yd, I & 15)); break;
            case 4: _mm256_storeu_ps((float *)d, _mm256_dp_ps(x, y, I)); break;
            default: _mm256_storeu_si256((__m256i *)d, _mm256_castsi128_si256(_mm256_cvtps_ph(y, I & 7))); break;
            }
        }
    }
};

// The first sixteen values cover each rounding control. The larger ones are for the dot products,
// where the high four bits choose the products to add and the low four bits the elements that
// receive the sum: 0x71 adds products 0 to 2 and writes element 0, zeroing the others.
constexpr int fp_imms[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x31, 0x3f, 0x71, 0xf1, 0x0f, 0xff, 0x5a, 0xa5, 0x93};
constexpr int n_fp_imms = sizeof fp_imms / sizeof fp_imms[0];
// Builds the host table in the order of fp_imms, so index k names the same immediate in both. The
// test relies on that pairing when it passes fp_imms[k] to the helper.
template <size_t... I> constexpr std::array<void (*)(int, uint8_t *, const uint8_t *, const uint8_t *, int), n_fp_imms>
imm_fp_natives(std::index_sequence<I...>)
{
    return {{ImmFp<fp_imms[I]>::run...}};
}

// Emulated side of ImmFp::run, with the same op numbers. Packed rounding and the half conversion
// have a single source and do not receive v; the scalar roundings need it for the elements they
// leave alone. w has no effect on operations 2, 3 and 5, which exist at 16 bytes only.
void helper_imm(X86CpuArchState *env, int op, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm, int w)
{
    bool y = w == 32;
    switch (op) {
    case 0: (y ? helper_roundps_ymm : helper_roundps_xmm)(env, d, s, imm); break;
    case 1: (y ? helper_roundpd_ymm : helper_roundpd_xmm)(env, d, s, imm); break;
    case 2: helper_roundss_xmm(env, d, v, s, imm); break;
    case 3: helper_roundsd_xmm(env, d, v, s, imm); break;
    case 4: (y ? helper_dpps_ymm : helper_dpps_xmm)(env, d, v, s, imm); break;
    case 5: helper_dppd_xmm(env, d, v, s, imm); break;
    default: (y ? helper_cvtps2ph_ymm : helper_cvtps2ph_xmm)(env, d, s, imm); break;
    }
}

TEST(VecHelperFp, ImmediateFormsMatchHost)
{
    if (!host_has(F_AVX) || !host_has(F_F16C)) {
        GTEST_SKIP() << "host CPU has no AVX and F16C";
    }
    auto natives = imm_fp_natives(std::make_index_sequence<n_fp_imms>());
    // Indexed by op, like the dbl table after it. Both must be extended together with ImmFp::run
    // and helper_imm when an operation is added.
    static const bool has_ymm[7] = {true, true, false, false, true, false, true};
    static const bool dbl[7] = {false, true, false, true, false, true, false};
    Env e;
    for (uint32_t mode : {0u, 0x8000u, 0x40u})
    for (int op = 0; op < 7; op++) {
        for (int k = 0; k < n_fp_imms; k++) {
            for (int rc = 0; rc < 4; rc++) {
                for (int seed = 1; seed <= 40; seed++) {
                    std::mt19937_64 rng(seed * 4 + rc);
                    ZmmRegister v, s, d;
                    fill_fp(v.b, 64, dbl[op], rng);
                    fill_fp(s.b, 64, dbl[op], rng);
                    separate_nans(dbl[op], v.b, s.b);
                    if (op == 4 || op == 5) {
                        // The dot products add the products of one lane
                        // together: at most one NaN per lane.
                        int per = dbl[op] ? 2 : 4;
                        // The two 128-bit lanes make up the 32 bytes that can be compared. Within
                        // a lane the first NaN found stays and later ones become 1.0: with NaNs in
                        // v[0] and s[2], s[2] is replaced. The scan runs after separate_nans,
                        // which looks only at equal indexes and neighbours.
                        for (int l = 0; l < 2; l++) {
                            bool seen = false;
                            for (int i = l * per; i < (l + 1) * per; i++) {
                                for (uint8_t *x : {v.b, s.b}) {
                                    if (is_nan(x, i, dbl[op])) {
                                        if (seen) {
                                            set_one(x, i, dbl[op]);
                                        }
                                        seen = true;
                                    }
                                }
                            }
                        }
                    }
                    for (int w : {16, 32}) {
                        if (w == 32 && !has_ymm[op]) {
                            continue;
                        }
                        uint8_t want[32];
                        uint32_t hf;
                        {
                            HostMxcsr m(rc, mode);
                            natives[k](op, want, v.b, s.b, w);
                            hf = m.flags();
                        }
                        e.reset(rc, mode);
                        // A flag already set stays set; precision suppression
                        // applies only to a clear one.
                        if (seed % 7 == 0) {
                            // The host ran with clear flags, so the preset inexact bit is added to
                            // its result by hand. This catches a helper that implements
                            // suppression by clearing the flag afterwards and so loses one raised
                            // earlier.
                            e.env->sse_fp_status.exception_flags = float_exc_inexact;
                            hf |= 0x20;
                        }
                        d = v;
                        helper_imm(e.env, op, &d, &d, &s, fp_imms[k], w);
                        ASSERT_EQ(0, memcmp(d.b, want, w)) << "op " << op << " imm " << fp_imms[k] << " rc " << rc << " mode " << mode << " width " << w << " seed " << seed << "\n"
                            << hex(v.b, w) << "\n" << hex(s.b, w) << "\n" << hex(want, w) << "\n" << hex(d.b, w);
                        ASSERT_EQ(hf, e.flags()) << "op " << op << " imm " << fp_imms[k] << " rc " << rc << " seed " << seed;
                        // An immediate may override the rounding mode for one operation. The
                        // helper has to put the status record's own mode back, or later
                        // instructions would round wrongly.
                        ASSERT_EQ(Env::x86_rm(rc), e.env->sse_fp_status.rounding_mode) << "rounding mode restored";
                    }
                }
            }
        }
    }
}

// ---- fused multiply-add --------------------------------------------------------------------

__attribute__((target("fma,avx"), noinline)) void host_fma(int form, bool dbl, int w, uint8_t *d, const uint8_t *a,
                                                          const uint8_t *b, const uint8_t *c)
{
// Expands to a braced block covering the six forms for one vector type, which is why the uses
// below carry no semicolon: one would end the if statement and detach the following else. Forms 0
// to 3 compute xy+z, xy-z, -xy+z and -xy-z. Form 4 subtracts z in even elements and adds it in odd
// ones, and form 5 does the reverse.
#define FMA_ALL(pfx, T, ld, st, cast, sfx)                                            \
    {                                                                                \
        T x = ld((const cast *)a), y = ld((const cast *)b), z = ld((const cast *)c); \
        T r;                                                                         \
        switch (form) {                                                              \
        case 0: r = pfx##_fmadd_##sfx(x, y, z); break;                               \
        case 1: r = pfx##_fmsub_##sfx(x, y, z); break;                               \
        case 2: r = pfx##_fnmadd_##sfx(x, y, z); break;                              \
        case 3: r = pfx##_fnmsub_##sfx(x, y, z); break;                              \
        case 4: r = pfx##_fmaddsub_##sfx(x, y, z); break;                            \
        default: r = pfx##_fmsubadd_##sfx(x, y, z); break;                           \
        }                                                                            \
        st((cast *)d, r);                                                            \
    }
    if (w == 16 && !dbl) FMA_ALL(_mm, __m128, _mm_loadu_ps, _mm_storeu_ps, float, ps)
    else if (w == 16) FMA_ALL(_mm, __m128d, _mm_loadu_pd, _mm_storeu_pd, double, pd)
    else if (!dbl) FMA_ALL(_mm256, __m256, _mm256_loadu_ps, _mm256_storeu_ps, float, ps)
    else FMA_ALL(_mm256, __m256d, _mm256_loadu_pd, _mm256_storeu_pd, double, pd)
#undef FMA_ALL
}

TEST(VecHelperFp, FusedMultiplyAddMatchesHost)
{
    if (!host_has(F_FMA)) {
        GTEST_SKIP() << "host CPU has no FMA";
    }
    // Helper arguments for each form of host_fma. In the first number, 1 negates the addend and 2
    // the product, so 3 is -xy-z. The second marks the alternating forms, where odd elements take
    // the opposite addend sign: {1, 1} subtracts in even elements and adds in odd ones.
    static const int flags[6][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {1, 1}, {0, 1}};
    Env e;
    for (uint32_t mode : {0u, 0x8040u})
    for (int rc = 0; rc < 4; rc++) {
        for (int seed = 1; seed <= 200; seed++) {
            for (int dbl = 0; dbl < 2; dbl++) {
                // rc * 2 + dbl lies in 0..7, so with seed * 8 no two combinations share a
                // sequence.
                std::mt19937_64 rng(seed * 8 + rc * 2 + dbl);
                ZmmRegister a, b, c, d;
                fill_fp(a.b, 64, dbl, rng);
                fill_fp(b.b, 64, dbl, rng);
                fill_fp(c.b, 64, dbl, rng);
                separate_nans(dbl, a.b, b.b, c.b);
                for (int form = 0; form < 6; form++) {
                    for (int w : {16, 32}) {
                        uint8_t want[32];
                        uint32_t hf;
                        {
                            HostMxcsr m(rc, mode);
                            host_fma(form, dbl, w, want, a.b, b.b, c.b);
                            hf = m.flags();
                        }
                        e.reset(rc, mode);
                        // Here the addend register is also the destination; the scalar check
                        // further down overlaps the first factor instead. Between them they cover
                        // two of the operand orders in which an FMA result may replace a source.
                        d = c;
                        auto h = dbl ? (w == 16 ? helper_fma4pd_xmm : helper_fma4pd_ymm)
                                     : (w == 16 ? helper_fma4ps_xmm : helper_fma4ps_ymm);
                        h(e.env, &d, &a, &b, &d, flags[form][0], flags[form][1]);
                        ASSERT_EQ(0, memcmp(d.b, want, w)) << "form " << form << " dbl " << dbl << " rc " << rc << " mode " << mode << " seed " << seed;
                        ASSERT_EQ(hf, e.flags()) << "form " << form << " dbl " << dbl << " rc " << rc << " seed " << seed;
                        // The alternating forms have no scalar version, and the 16-byte pass
                        // already supplies the expected lowest element. The flags are not compared
                        // here, since hf gathers those of all elements in the vector.
                        if (form < 4 && w == 16) {
                            // The scalar forms agree with element 0.
                            e.reset(rc, mode);
                            d = a;
                            (dbl ? helper_fma4sd : helper_fma4ss)(e.env, &d, &a, &b, &c, flags[form][0]);
                            ASSERT_EQ(0, memcmp(d.b, want, dbl ? 8 : 4));
                            // Everything above the lowest element must still be that of a: 56
                            // bytes of the 64 for a double, 60 for a single.
                            ASSERT_EQ(0, memcmp(d.b + (dbl ? 8 : 4), a.b + (dbl ? 8 : 4), dbl ? 56 : 60));
                        }
                    }
                }
            }
        }
    }
}

// ---- edge cases and 3DNow! (no host peer) -----------------------------------------------------

float32 f32(float f)
{
    // Copies the bits, since the tests store float32 values as raw patterns: 1.0f becomes
    // 0x3f800000, not the number 1.
    float32 r;
    memcpy(&r, &f, 4);
    return r;
}

// Fixed inputs with expected values written out, so these rules are checked without relying on a
// host result.
TEST(VecHelperFp, EdgeCases)
{
    Env e;
    e.reset(0);
    ZmmRegister v = {}, s = {}, d;
    // MINPS/MAXPS operand choice.
    vec::put<float32>(v.b, 0, 0x7fc00000u);
    vec::put<float32>(s.b, 0, f32(1.0f));
    vec::put<float32>(v.b, 1, 0x80000000u);
    vec::put<float32>(s.b, 1, 0);
    // MINPS returns the second source when either operand is a NaN or when both are zeros. Element
    // 0 therefore gives 1.0 and raises invalid even though the NaN is quiet, and element 1 gives
    // +0 although the first source is -0.
    helper_minps_xmm(e.env, &d, &v, &s);
    EXPECT_EQ(f32(1.0f), vec::get<float32>(d.b, 0));
    EXPECT_EQ(0u, vec::get<float32>(d.b, 1));
    EXPECT_EQ(0x01u, e.flags());
    // CVTTSS2SI of 3e9 and of a NaN.
    e.reset(0);
    // 3e9 is above 2147483647, the largest 32-bit result, so the conversion returns INT32_MIN and
    // raises invalid.
    vec::put<float32>(s.b, 0, f32(3.0e9f));
    EXPECT_EQ(INT32_MIN, helper_cvttss2si(e.env, &s));
    EXPECT_EQ(0x01u, e.flags());
    // CVTSD2SQ of -2^63: exact, no invalid.
    e.reset(0);
    s.q[0] = 0xc3e0000000000000ull;
    // INT64_MIN is also what an out-of-range input returns, so only the zero flags show that the
    // value was converted and not rejected.
    EXPECT_EQ(INT64_MIN, helper_cvtsd2sq(e.env, &s));
    EXPECT_EQ(0u, e.flags());
    // RCPSS of 0 keeps the flags; RSQRTPS of -1 is the default NaN.
    e.reset(0);
    s.q[0] = 0;
    // A true division by zero would raise the divide-by-zero flag; the reciprocal gives the same
    // infinity silently.
    helper_rcpss(e.env, &d, &v, &s);
    EXPECT_EQ(0x7f800000u, vec::get<float32>(d.b, 0));
    EXPECT_EQ(0u, e.flags());
    vec::put<float32>(s.b, 0, f32(-1.0f));
    // Flags are not reset in between because the previous check has just shown them to be zero. A
    // real square root of -1 would raise invalid.
    helper_rsqrtss(e.env, &d, &v, &s);
    EXPECT_EQ(0xffc00000u, vec::get<float32>(d.b, 0));
    EXPECT_EQ(0u, e.flags());
    // ROUNDSS 0x9 of 2.5: 2.0 with inexact suppressed.
    e.reset(0);
    vec::put<float32>(s.b, 0, f32(2.5f));
    // Immediate 9 is 1, round down, plus 8, suppress inexact. The next call uses 1 alone, so the
    // rounding is the same but the inexact flag 0x20 must now appear.
    helper_roundss_xmm(e.env, &d, &v, &s, 0x9);
    EXPECT_EQ(f32(2.0f), vec::get<float32>(d.b, 0));
    EXPECT_EQ(0u, e.flags());
    helper_roundss_xmm(e.env, &d, &v, &s, 0x1);
    EXPECT_EQ(0x20u, e.flags());
    // CVTPD2PS on YMM zeroes bytes 16..31.
    memset(d.b, 0xee, 64);
    helper_cvtpd2ps_ymm(e.env, &d, &s);
    for (int i = 16; i < 32; i++) {
        EXPECT_EQ(0, d.b[i]);
    }
    EXPECT_EQ(0xee, d.b[32]);
}

// Checks the 3DNow! helpers on hand-computed values. EXPECT is used throughout, so a mismatch does
// not leave the function before the state is deleted at the end.
TEST(VecHelperFp, ThreeDNow)
{
    X86CpuArchState *env = new X86CpuArchState();
    // These helpers work with the MMX status record, separate from the SSE one that Env::reset
    // prepares, so it is set up here.
    env->mmx_fp_status = float_status_x86_sse();
    MmxReg d, s;
    auto set = [](MmxReg *r, float a, float b) {
        vec::put<float32>(r->b, 0, f32(a));
        vec::put<float32>(r->b, 1, f32(b));
    };
    // Reads an element back as a float by copying its bits, the reverse of f32.
    auto el = [](MmxReg *r, int i) {
        float f;
        uint32_t u = vec::get<uint32_t>(r->b, i);
        memcpy(&f, &u, 4);
        return f;
    };
    set(&d, 1.0e6f, -1.0e6f);
    // The result is limited to the signed 16-bit range and then sign-extended to 32 bits, so a
    // million becomes 32767 and its negative -32768.
    helper_pf2iw(env, &d, &d);
    EXPECT_EQ(32767, vec::get<int32_t>(d.b, 0));
    EXPECT_EQ(-32768, vec::get<int32_t>(d.b, 1));
    set(&s, -4.0f, 7.0f);
    // Only the low element counts: the root is taken of its magnitude, 1/sqrt(4) = 0.5, the sign
    // is put back, and the result goes to both halves. The 7.0 must have no influence.
    helper_pfrsqrt(env, &d, &s);
    EXPECT_EQ(-0.5f, el(&d, 0));
    EXPECT_EQ(-0.5f, el(&d, 1));
    set(&s, 0.0f, 7.0f);
    helper_pfrcp(env, &d, &s);
    EXPECT_EQ(0x7f800000u, vec::get<uint32_t>(d.b, 0));
    EXPECT_EQ(0x7f800000u, vec::get<uint32_t>(d.b, 1));
    set(&d, 1.0f, 2.0f);
    set(&s, 10.0f, 20.0f);
    // The low result adds the pair in d, 1 + 2, and the high result the pair in s, 10 + 20.
    helper_pfacc(env, &d, &s);
    EXPECT_EQ(3.0f, el(&d, 0));
    EXPECT_EQ(30.0f, el(&d, 1));
    set(&d, 1.0f, 2.0f);
    // Mixed form: the low half subtracts within d, 1 - 2 = -1, and the high half adds within s, 10
    // + 20 = 30.
    helper_pfpnacc(env, &d, &s);
    EXPECT_EQ(-1.0f, el(&d, 0));
    EXPECT_EQ(30.0f, el(&d, 1));
    set(&d, 1.0f, 2.0f);
    helper_pfnacc(env, &d, &s);
    EXPECT_EQ(-10.0f, el(&d, 1));
    set(&d, 1.0f, NAN);
    set(&s, 0.5f, 0.5f);
    // With a NaN in d and 0.5 in s the NaN stays, unlike MINPS, which would return its second
    // operand.
    helper_pfmin(env, &d, &s);
    EXPECT_EQ(0.5f, el(&d, 0));
    EXPECT_TRUE(std::isnan(el(&d, 1)));
    set(&d, 1.0f, NAN);
    // An ordered 1.0 >= 0.5 gives all ones; a comparison with a NaN is false and gives zero.
    helper_pfcmpge(env, &d, &s);
    EXPECT_EQ(0xffffffffu, vec::get<uint32_t>(d.b, 0));
    EXPECT_EQ(0u, vec::get<uint32_t>(d.b, 1));
    set(&d, 3.0f, 4.0f);
    set(&s, 1.0f, 5.0f);
    // The reversed subtraction computes s - d: 1 - 3 = -2 and 5 - 4 = 1.
    helper_pfsubr(env, &d, &s);
    EXPECT_EQ(-2.0f, el(&d, 0));
    EXPECT_EQ(1.0f, el(&d, 1));
    // Only the low 16 bits of each half are converted, as a signed number: 0x8000 is -32768 and
    // the 0x1234 above it must be ignored.
    vec::put<int32_t>(s.b, 0, 0x12348000);
    vec::put<int32_t>(s.b, 1, 7);
    helper_pi2fw(env, &d, &s);
    EXPECT_EQ(-32768.0f, el(&d, 0));
    EXPECT_EQ(7.0f, el(&d, 1));
    s.q = 0x1111111122222222ull;
    helper_pswapd(env, &d, &s);
    EXPECT_EQ(0x2222222211111111ull, d.q);
    for (int i = 0; i < 4; i++) {
        vec::put<int16_t>(d.b, i, -32768);
        vec::put<int16_t>(s.b, i, (int16_t)(i == 0 ? -32768 : 16384));
    }
    // Keeps the high half of each product after adding 0x8000. For element 0, -32768 squared is
    // 0x40000000, giving 0x4000 or 16384; for the others, -32768 * 16384 = -536870912, giving
    // -8192.
    helper_pmulhrw_mmx(env, &d, &s);
    EXPECT_EQ(16384, vec::get<int16_t>(d.b, 0));
    EXPECT_EQ(-8192, vec::get<int16_t>(d.b, 1));
    delete env;
}

}  // namespace
