// Vector integer helpers against the host's own instructions: a table of
// helper/instruction pairs at every width the host runs, random operands
// with saturation and sign edges, shift counts on both sides of the
// element width, and destinations aliasing each source.
#include <gtest/gtest.h>

#include "target/i386/tcg/vec-helper-common.h"
#include "target/i386/tcg/vec-helper-test.h"

using namespace vectest;

namespace {

using HM = void (*)(X86CpuArchState *, MmxReg *, MmxReg *, MmxReg *);
using HX = void (*)(X86CpuArchState *, ZmmRegister *, ZmmRegister *, ZmmRegister *);
using Nat = void (*)(uint8_t *, const uint8_t *, const uint8_t *);

// Takes the low half of a 256-bit value. The 256-bit shifts want their count in a 128-bit
// register, and the 256-bit extensions read a 128-bit source.
#define C128(y) _mm256_castsi256_si128(y)

// Two-source and shift natives.
#define BIN(op, feat, mmxexpr, xexpr, yexpr) \
    NATIVE_M(m_##op, mmxexpr)                \
    NATIVE_X(x_##op, feat, xexpr)            \
    NATIVE_Y(y_##op, yexpr)
// For instructions tested without an MMX form. In the expressions x is the first operand and y the
// second, matching v and s of the helpers.
#define BINXY(op, feat, xexpr, yexpr) \
    NATIVE_X(x_##op, feat, xexpr)     \
    NATIVE_Y(y_##op, yexpr)

// The feature string names what the 128-bit native needs and has to agree with the feature of the
// matching row in bin_cases, since that row decides whether the native is run. For the shifts, y
// is the count register.
BIN(psrlw, "sse2", _mm_srl_pi16(x, y), _mm_srl_epi16(x, y), _mm256_srl_epi16(x, C128(y)))
BIN(psllw, "sse2", _mm_sll_pi16(x, y), _mm_sll_epi16(x, y), _mm256_sll_epi16(x, C128(y)))
BIN(psrld, "sse2", _mm_srl_pi32(x, y), _mm_srl_epi32(x, y), _mm256_srl_epi32(x, C128(y)))
BIN(pslld, "sse2", _mm_sll_pi32(x, y), _mm_sll_epi32(x, y), _mm256_sll_epi32(x, C128(y)))
BIN(psrlq, "sse2", _mm_srl_si64(x, y), _mm_srl_epi64(x, y), _mm256_srl_epi64(x, C128(y)))
BIN(psllq, "sse2", _mm_sll_si64(x, y), _mm_sll_epi64(x, y), _mm256_sll_epi64(x, C128(y)))
BIN(psraw, "sse2", _mm_sra_pi16(x, y), _mm_sra_epi16(x, y), _mm256_sra_epi16(x, C128(y)))
BIN(psrad, "sse2", _mm_sra_pi32(x, y), _mm_sra_epi32(x, y), _mm256_sra_epi32(x, C128(y)))
BINXY(vpsrlvd, "avx2", _mm_srlv_epi32(x, y), _mm256_srlv_epi32(x, y))
BINXY(vpsllvd, "avx2", _mm_sllv_epi32(x, y), _mm256_sllv_epi32(x, y))
BINXY(vpsravd, "avx2", _mm_srav_epi32(x, y), _mm256_srav_epi32(x, y))
BINXY(vpsrlvq, "avx2", _mm_srlv_epi64(x, y), _mm256_srlv_epi64(x, y))
BINXY(vpsllvq, "avx2", _mm_sllv_epi64(x, y), _mm256_sllv_epi64(x, y))
BIN(pmulhuw, "sse2", _mm_mulhi_pu16(x, y), _mm_mulhi_epu16(x, y), _mm256_mulhi_epu16(x, y))
BIN(pmulhw, "sse2", _mm_mulhi_pi16(x, y), _mm_mulhi_epi16(x, y), _mm256_mulhi_epi16(x, y))
BIN(pmulhrsw, "ssse3", _mm_mulhrs_pi16(x, y), _mm_mulhrs_epi16(x, y), _mm256_mulhrs_epi16(x, y))
BIN(pmuludq, "sse2", _mm_mul_su32(x, y), _mm_mul_epu32(x, y), _mm256_mul_epu32(x, y))
BINXY(pmuldq, "sse4.1", _mm_mul_epi32(x, y), _mm256_mul_epi32(x, y))
BIN(pmaddwd, "sse2", _mm_madd_pi16(x, y), _mm_madd_epi16(x, y), _mm256_madd_epi16(x, y))
BIN(pmaddubsw, "ssse3", _mm_maddubs_pi16(x, y), _mm_maddubs_epi16(x, y), _mm256_maddubs_epi16(x, y))
BIN(pavgb, "sse2", _mm_avg_pu8(x, y), _mm_avg_epu8(x, y), _mm256_avg_epu8(x, y))
BIN(pavgw, "sse2", _mm_avg_pu16(x, y), _mm_avg_epu16(x, y), _mm256_avg_epu16(x, y))
BIN(psadbw, "sse2", _mm_sad_pu8(x, y), _mm_sad_epu8(x, y), _mm256_sad_epu8(x, y))
BIN(psignb, "ssse3", _mm_sign_pi8(x, y), _mm_sign_epi8(x, y), _mm256_sign_epi8(x, y))
BIN(psignw, "ssse3", _mm_sign_pi16(x, y), _mm_sign_epi16(x, y), _mm256_sign_epi16(x, y))
BIN(psignd, "ssse3", _mm_sign_pi32(x, y), _mm_sign_epi32(x, y), _mm256_sign_epi32(x, y))
BIN(packsswb, "sse2", _mm_packs_pi16(x, y), _mm_packs_epi16(x, y), _mm256_packs_epi16(x, y))
BIN(packuswb, "sse2", _mm_packs_pu16(x, y), _mm_packus_epi16(x, y), _mm256_packus_epi16(x, y))
BIN(packssdw, "sse2", _mm_packs_pi32(x, y), _mm_packs_epi32(x, y), _mm256_packs_epi32(x, y))
BINXY(packusdw, "sse4.1", _mm_packus_epi32(x, y), _mm256_packus_epi32(x, y))
BIN(punpcklbw, "sse2", _mm_unpacklo_pi8(x, y), _mm_unpacklo_epi8(x, y), _mm256_unpacklo_epi8(x, y))
BIN(punpcklwd, "sse2", _mm_unpacklo_pi16(x, y), _mm_unpacklo_epi16(x, y), _mm256_unpacklo_epi16(x, y))
BIN(punpckldq, "sse2", _mm_unpacklo_pi32(x, y), _mm_unpacklo_epi32(x, y), _mm256_unpacklo_epi32(x, y))
BINXY(punpcklqdq, "sse2", _mm_unpacklo_epi64(x, y), _mm256_unpacklo_epi64(x, y))
BIN(punpckhbw, "sse2", _mm_unpackhi_pi8(x, y), _mm_unpackhi_epi8(x, y), _mm256_unpackhi_epi8(x, y))
BIN(punpckhwd, "sse2", _mm_unpackhi_pi16(x, y), _mm_unpackhi_epi16(x, y), _mm256_unpackhi_epi16(x, y))
BIN(punpckhdq, "sse2", _mm_unpackhi_pi32(x, y), _mm_unpackhi_epi32(x, y), _mm256_unpackhi_epi32(x, y))
BINXY(punpckhqdq, "sse2", _mm_unpackhi_epi64(x, y), _mm256_unpackhi_epi64(x, y))
BIN(phaddw, "ssse3", _mm_hadd_pi16(x, y), _mm_hadd_epi16(x, y), _mm256_hadd_epi16(x, y))
BIN(phaddd, "ssse3", _mm_hadd_pi32(x, y), _mm_hadd_epi32(x, y), _mm256_hadd_epi32(x, y))
BIN(phsubw, "ssse3", _mm_hsub_pi16(x, y), _mm_hsub_epi16(x, y), _mm256_hsub_epi16(x, y))
BIN(phsubd, "ssse3", _mm_hsub_pi32(x, y), _mm_hsub_epi32(x, y), _mm256_hsub_epi32(x, y))
BIN(phaddsw, "ssse3", _mm_hadds_pi16(x, y), _mm_hadds_epi16(x, y), _mm256_hadds_epi16(x, y))
BIN(phsubsw, "ssse3", _mm_hsubs_pi16(x, y), _mm_hsubs_epi16(x, y), _mm256_hsubs_epi16(x, y))

struct BinCase {
    // Printed with the suffix of the width in failure messages, so a failure names the helper
    // directly.
    const char *name;
    Feature feat;  // of the 128-bit form; the 256-bit form needs AVX2
    bool count;    // the second operand is a whole-quadword shift count
    // hm and nm are both null for instructions without an MMX form, and the test takes a null hm
    // as the sign to leave out that width.
    HM hm;
    Nat nm;
    HX hx;
    Nat nx;
    HX hy;
    Nat ny;
};

// Pasting op into the names pairs each helper with its own native: psrlw yields helper_psrlw_mmx
// with m_psrlw, and so on. A row thus cannot mix two instructions.
#define ROW3(op, feat, count) \
    {#op, feat, count, helper_##op##_mmx, m_##op, helper_##op##_xmm, x_##op, helper_##op##_ymm, y_##op}
// The null MMX pair keeps the members that follow in the right places of BinCase.
#define ROW2(op, feat, count) \
    {#op, feat, count, nullptr, nullptr, helper_##op##_xmm, x_##op, helper_##op##_ymm, y_##op}

// count is true just for the shifts whose whole vector shares one count. The vpsrlv, vpsllv and
// vpsrav rows take a count per element, so they keep the random fill in s.
const BinCase bin_cases[] = {
    ROW3(psrlw, F_SSE2, true),      ROW3(psllw, F_SSE2, true),      ROW3(psrld, F_SSE2, true),
    ROW3(pslld, F_SSE2, true),      ROW3(psrlq, F_SSE2, true),      ROW3(psllq, F_SSE2, true),
    ROW3(psraw, F_SSE2, true),      ROW3(psrad, F_SSE2, true),      ROW2(vpsrlvd, F_AVX2, false),
    ROW2(vpsllvd, F_AVX2, false),   ROW2(vpsravd, F_AVX2, false),   ROW2(vpsrlvq, F_AVX2, false),
    ROW2(vpsllvq, F_AVX2, false),   ROW3(pmulhuw, F_SSE2, false),   ROW3(pmulhw, F_SSE2, false),
    ROW3(pmulhrsw, F_SSSE3, false), ROW3(pmuludq, F_SSE2, false),   ROW2(pmuldq, F_SSE41, false),
    ROW3(pmaddwd, F_SSE2, false),   ROW3(pmaddubsw, F_SSSE3, false), ROW3(pavgb, F_SSE2, false),
    ROW3(pavgw, F_SSE2, false),     ROW3(psadbw, F_SSE2, false),    ROW3(psignb, F_SSSE3, false),
    ROW3(psignw, F_SSSE3, false),   ROW3(psignd, F_SSSE3, false),   ROW3(packsswb, F_SSE2, false),
    ROW3(packuswb, F_SSE2, false),  ROW3(packssdw, F_SSE2, false),  ROW2(packusdw, F_SSE41, false),
    ROW3(punpcklbw, F_SSE2, false), ROW3(punpcklwd, F_SSE2, false), ROW3(punpckldq, F_SSE2, false),
    ROW2(punpcklqdq, F_SSE2, false), ROW3(punpckhbw, F_SSE2, false), ROW3(punpckhwd, F_SSE2, false),
    ROW3(punpckhdq, F_SSE2, false), ROW2(punpckhqdq, F_SSE2, false), ROW3(phaddw, F_SSSE3, false),
    ROW3(phaddd, F_SSSE3, false),   ROW3(phsubw, F_SSSE3, false),   ROW3(phsubd, F_SSSE3, false),
    ROW3(phaddsw, F_SSSE3, false),  ROW3(phsubsw, F_SSSE3, false),
};

// Shift counts on both sides of every element width, and counts whose
// low bits alone would look small.
uint64_t pick_count(std::mt19937_64 &rng)
{
    // The values from 1 << 32 up test the full width of the count: taken modulo 2^32, the first
    // two would be 0 and leave the data unshifted.
    static const uint64_t counts[] = {0,  1,  7,  8,  15, 16,  17,        31,         32,
                                      33, 63, 64, 65, 200, 1ull << 32, 1ull << 63, ~0ull};
    uint64_t r = rng();
    // Bit 0 of the draw chooses the source and the remaining bits the value: half the draws come
    // from the table, the others are spread over 0 to 69, which passes the 64-bit width as well.
    return (r & 1) ? counts[(r >> 1) % (sizeof counts / sizeof counts[0])] : (r >> 1) % 70;
}

// For each row and seed the host's instruction fills want, then the helper runs on the same
// operands, first into a separate destination and then in place. These helpers do not use the
// state pointer, so null is passed for it.
TEST(VecHelperInt, TwoSourceMatchesHost)
{
    bool avx2 = host_has(F_AVX2);
    int skipped = 0;
    for (const BinCase &c : bin_cases) {
        // A row the host cannot run is counted and left out, so that one missing instruction set
        // does not stop the others; the count is reported at the end.
        if (!host_has(c.feat)) {
            skipped++;
            continue;
        }
        for (uint64_t seed = 1; seed <= 400; seed++) {
            // A fresh generator per seed makes the operands depend on the seed alone, so the seed
            // in a failure message is enough to repeat the case.
            std::mt19937_64 rng(seed);
            ZmmRegister v, s, d, keep;
            fill_int(v.b, 64, rng);
            fill_int(s.b, 64, rng);
            fill_int(keep.b, 64, rng);
            if (c.count) {
                // Just the low quadword becomes a count. The random upper quadword stays, so a
                // helper that let it influence the shift would differ from the host.
                s.q[0] = pick_count(rng);
            }
            uint8_t want[32];
            if (c.hm) {
                MmxReg dm, vm, sm;
                // The MMX registers receive the low 8 bytes of v and s, so the native and the
                // helper see the same input.
                memcpy(vm.b, v.b, 8);
                memcpy(sm.b, s.b, 8);
                c.nm(want, v.b, s.b);
                c.hm(nullptr, &dm, &vm, &sm);
                ASSERT_EQ(0, memcmp(dm.b, want, 8)) << c.name << "_mmx seed " << seed;
                // dm is loaded with the first source and passed as both source and destination;
                // want still holds the expected result from the native call above.
                dm = vm;
                c.hm(nullptr, &dm, &dm, &sm);
                ASSERT_EQ(0, memcmp(dm.b, want, 8)) << c.name << "_mmx d == v, seed " << seed;
            }
            c.nx(want, v.b, s.b);
            // The destination starts with known random bytes, so that the check of bytes 16 to 63
            // below can tell whether the helper wrote beyond its width.
            d = keep;
            c.hx(nullptr, &d, &v, &s);
            ASSERT_EQ(0, memcmp(d.b, want, 16)) << c.name << "_xmm seed " << seed;
            // 64 - 16 = 48 bytes must be untouched. Clearing the upper part of the register is
            // thus not something these helpers do.
            ASSERT_EQ(0, memcmp(d.b + 16, keep.b + 16, 48)) << c.name << "_xmm wrote above 16";
            d = v;
            c.hx(nullptr, &d, &d, &s);
            ASSERT_EQ(0, memcmp(d.b, want, 16)) << c.name << "_xmm d == v, seed " << seed;
            // Now the destination is the second source. For shifts that means the count register
            // itself is overwritten, so the helper must have read the count before it stores.
            d = s;
            c.hx(nullptr, &d, &v, &d);
            ASSERT_EQ(0, memcmp(d.b, want, 16)) << c.name << "_xmm d == s, seed " << seed;
            // The row's feature covers just the 128-bit form, so the 256-bit native needs this
            // separate check.
            if (avx2) {
                c.ny(want, v.b, s.b);
                d = keep;
                c.hy(nullptr, &d, &v, &s);
                ASSERT_EQ(0, memcmp(d.b, want, 32)) << c.name << "_ymm seed " << seed;
                // At the 32-byte width it is the upper 32 of the 64 register bytes that must
                // survive.
                ASSERT_EQ(0, memcmp(d.b + 32, keep.b + 32, 32)) << c.name << "_ymm wrote above 32";
                d = s;
                c.hy(nullptr, &d, &v, &d);
                ASSERT_EQ(0, memcmp(d.b, want, 32)) << c.name << "_ymm d == s, seed " << seed;
            }
        }
    }
    // A failed ASSERT returns from the test, so this point means that all the rows that did run
    // have matched. The test is then reported as skipped so that the gap is visible.
    if (skipped) {
        GTEST_SKIP() << skipped << " rows skipped: host CPU lacks their instruction set";
    }
}

// ---- immediate forms ---------------------------------------------------------

constexpr int imms[] = {0,    1,    2,    3,    5,    7,    8,    9,    0x0f, 0x10, 0x11,
                    0x17, 0x18, 0x1b, 0x1f, 0x20, 0x27, 0x2d, 0x39, 0x4e, 0x80, 0x93,
                    0xa5, 0xc3, 0xe4, 0xff};
// The count sizes the native tables, and position k in a table belongs to imms[k]. Adding a value
// to imms extends them all.
constexpr int n_imms = sizeof imms / sizeof imms[0];

// The intrinsics need their immediate at compile time, while the test loops over values at run
// time. Op is therefore instantiated once per entry of imms, and the pointers form a table that
// can be indexed: entry 3 is Op<imms[3]>::x.
template <template <int> class Op, size_t... I>
constexpr std::array<Nat, sizeof...(I)> nat_table(std::index_sequence<I...>)
{
    // The outer braces are for std::array and the inner ones for the array it contains.
    return {{Op<imms[I]>::x...}};
}
// The same table for the 256-bit functions; the index order has to match nat_table, as one k
// serves both.
template <template <int> class Op, size_t... I>
constexpr std::array<Nat, sizeof...(I)> nat_table_y(std::index_sequence<I...>)
{
    return {{Op<imms[I]>::y...}};
}
// The MMX table. It is built from PalignrOp, whose m is the function the MMX test needs.
template <template <int> class Op, size_t... I>
constexpr std::array<Nat, sizeof...(I)> nat_table_m(std::index_sequence<I...>)
{
    return {{Op<imms[I]>::m...}};
}

// xexpr and yexpr may use x, y and the constant I. The casts to void quiet warnings for the
// shuffles and byte shifts, which use just y. m ignores both expressions and is a byte alignment
// in each struct made here. Its _mm_empty is needed because MMX instructions take over the x87
// registers, and later floating-point code would break without it.
#define IMM_OP(op, feat, xexpr, yexpr)                                                  \
    template <int I> struct op {                                                        \
        __attribute__((target(feat))) static void x(uint8_t *d, const uint8_t *a, const uint8_t *b) \
        {                                                                               \
            __m128i x = _mm_loadu_si128((const __m128i *)a);                            \
            __m128i y = _mm_loadu_si128((const __m128i *)b);                            \
            (void)x;                                                                    \
            (void)y;                                                                    \
            _mm_storeu_si128((__m128i *)d, xexpr);                                      \
        }                                                                               \
        __attribute__((target("avx2"))) static void y(uint8_t *d, const uint8_t *a, const uint8_t *b) \
        {                                                                               \
            __m256i x = _mm256_loadu_si256((const __m256i *)a);                         \
            __m256i y = _mm256_loadu_si256((const __m256i *)b);                         \
            (void)x;                                                                    \
            (void)y;                                                                    \
            _mm256_storeu_si256((__m256i *)d, yexpr);                                   \
        }                                                                               \
        __attribute__((target("mmx,ssse3"))) static void m(uint8_t *d, const uint8_t *a, const uint8_t *b) \
        {                                                                               \
            __m64 x, y;                                                                 \
            memcpy(&x, a, 8);                                                           \
            memcpy(&y, b, 8);                                                           \
            __m64 r = _mm_alignr_pi8(x, y, I);                                          \
            memcpy(d, &r, 8);                                                           \
            _mm_empty();                                                                \
        }                                                                               \
    };

// Some expressions mask I, as in I & 15 or I & 7, to stay within what the intrinsic accepts at
// that width. The helper still gets the full value, so a match also shows that it ignores the
// higher bits.
IMM_OP(PalignrOp, "ssse3", _mm_alignr_epi8(x, y, I), _mm256_alignr_epi8(x, y, I))
IMM_OP(PblendwOp, "sse4.1", _mm_blend_epi16(x, y, I), _mm256_blend_epi16(x, y, I))
IMM_OP(BlendpsOp, "sse4.1", _mm_castps_si128(_mm_blend_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y), I & 15)),
       _mm256_castps_si256(_mm256_blend_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(y), I)))
IMM_OP(BlendpdOp, "sse4.1", _mm_castpd_si128(_mm_blend_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y), I & 3)),
       _mm256_castpd_si256(_mm256_blend_pd(_mm256_castsi256_pd(x), _mm256_castsi256_pd(y), I & 15)))
IMM_OP(MpsadbwOp, "sse4.1", _mm_mpsadbw_epu8(x, y, I & 7), _mm256_mpsadbw_epu8(x, y, I & 63))
IMM_OP(PshufdOp, "sse2", _mm_shuffle_epi32(y, I), _mm256_shuffle_epi32(y, I))
IMM_OP(PshuflwOp, "sse2", _mm_shufflelo_epi16(y, I), _mm256_shufflelo_epi16(y, I))
IMM_OP(PshufhwOp, "sse2", _mm_shufflehi_epi16(y, I), _mm256_shufflehi_epi16(y, I))
IMM_OP(PsrldqOp, "sse2", _mm_srli_si128(y, I), _mm256_srli_si256(y, I))
IMM_OP(PslldqOp, "sse2", _mm_slli_si128(y, I), _mm256_slli_si256(y, I))

using HImm = void (*)(ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm, int width);

// One immediate instruction: a helper in the common calling shape and, for each width, a native
// per entry of imms.
struct ImmCase {
    const char *name;
    Feature feat;
    HImm helper;
    // Indexed in step with imms: x[k] and y[k] were compiled with imms[k].
    std::array<Nat, n_imms> x, y;
};

// The index sequences run from 0 to n_imms - 1, so the tables are filled in the order of imms.
#define IMM_ROW(name, feat, Op, call) \
    {name, feat, call, nat_table<Op>(std::make_index_sequence<n_imms>()), nat_table_y<Op>(std::make_index_sequence<n_imms>())}

// The helpers under one calling shape: d = op(v, s, imm) at WIDTH bytes.
#define VS_IMM(h)                                                                        \
    [](ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm, int w) {            \
        (w == 16 ? h##_xmm : h##_ymm)(nullptr, d, v, s, imm);                             \
    }
// For helpers with one source and no state pointer. The unused v is accepted and dropped, so that
// the lambda, which captures nothing, converts to the same HImm pointer type as the others.
#define S_IMM(h)                                                                         \
    [](ZmmRegister *d, ZmmRegister *, ZmmRegister *s, uint32_t imm, int w) {             \
        (w == 16 ? h##_xmm : h##_ymm)(d, s, imm);                                         \
    }
// These helpers read their count from a register, so the immediate is put into the low quadword of
// a zeroed one. The data operand is s, in line with the natives, which shift y.
#define BYTESHIFT(h)                                                                     \
    [](ZmmRegister *d, ZmmRegister *, ZmmRegister *s, uint32_t imm, int w) {             \
        ZmmRegister c = {};                                                              \
        c.q[0] = imm;                                                                    \
        (w == 16 ? h##_xmm : h##_ymm)(nullptr, d, s, &c);                                 \
    }

// The feature of a row must cover the target string of its IMM_OP, or the native would run on a
// host that lacks the instruction. It speaks for the 128-bit form; 256 bits are checked apart.
const ImmCase imm_cases[] = {
    IMM_ROW("palignr", F_SSSE3, PalignrOp, VS_IMM(helper_palignr)),
    IMM_ROW("pblendw", F_SSE41, PblendwOp, VS_IMM(helper_pblendw)),
    IMM_ROW("blendps", F_SSE41, BlendpsOp, VS_IMM(helper_blendps)),
    IMM_ROW("blendpd", F_SSE41, BlendpdOp, VS_IMM(helper_blendpd)),
    IMM_ROW("mpsadbw", F_SSE41, MpsadbwOp, VS_IMM(helper_mpsadbw)),
    IMM_ROW("pshufd", F_SSE2, PshufdOp, S_IMM(helper_pshufd)),
    IMM_ROW("pshuflw", F_SSE2, PshuflwOp, S_IMM(helper_pshuflw)),
    IMM_ROW("pshufhw", F_SSE2, PshufhwOp, S_IMM(helper_pshufhw)),
    IMM_ROW("psrldq", F_SSE2, PsrldqOp, BYTESHIFT(helper_psrldq)),
    IMM_ROW("pslldq", F_SSE2, PslldqOp, BYTESHIFT(helper_pslldq)),
};

// Each seed is run through all the immediates with the same v and s. The 128-bit pass makes d the
// first source and the 256-bit pass makes it the second, so a blend or alignment is tried with
// both kinds of overlap.
TEST(VecHelperInt, ImmediateFormsMatchHost)
{
    bool avx2 = host_has(F_AVX2);
    for (const ImmCase &c : imm_cases) {
        if (!host_has(c.feat)) {
            continue;
        }
        for (uint64_t seed = 1; seed <= 40; seed++) {
            std::mt19937_64 rng(seed);
            ZmmRegister v, s, d;
            fill_int(v.b, 64, rng);
            fill_int(s.b, 64, rng);
            for (int k = 0; k < n_imms; k++) {
                uint8_t want[32];
                c.x[k](want, v.b, s.b);
                // d is reloaded for each immediate, since the call before overwrote it. For rows
                // that ignore v this pass has no overlap; theirs comes in the 256-bit pass.
                d = v;
                c.helper(&d, &d, &s, imms[k], 16);
                ASSERT_EQ(0, memcmp(d.b, want, 16)) << c.name << "_xmm imm " << imms[k];
                if (avx2) {
                    c.y[k](want, v.b, s.b);
                    // d is now a copy of s and is passed as both, which is the demanding case for
                    // the shuffles: a pick must not see a word that was already replaced.
                    d = s;
                    c.helper(&d, &v, &d, imms[k], 32);
                    ASSERT_EQ(0, memcmp(d.b, want, 32)) << c.name << "_ymm imm " << imms[k];
                }
            }
        }
    }
}

TEST(VecHelperInt, MmxPalignrAndPshufwMatchHost)
{
    // The table must be indexed with the same k as imms, like the tables in imm_cases.
    auto pal = nat_table_m<PalignrOp>(std::make_index_sequence<n_imms>());
    for (uint64_t seed = 1; seed <= 40; seed++) {
        std::mt19937_64 rng(seed);
        MmxReg v, s, d;
        fill_int(v.b, 8, rng);
        fill_int(s.b, 8, rng);
        for (int k = 0; k < n_imms; k++) {
            uint8_t want[8];
            pal[k](want, v.b, s.b);
            // The immediates run past 16, twice the 8-byte lane, so the result of zero is covered
            // as well as the mixes of v and s.
            helper_palignr_mmx(nullptr, &d, &v, &s, imms[k]);
            ASSERT_EQ(0, memcmp(d.b, want, 8)) << "palignr_mmx imm " << imms[k];
        }
        d = s;
        // 0x1b asks for the words in reverse order. Running in place also checks that words 2 and
        // 3 are taken from the source and not from the freshly written words 0 and 1; s keeps the
        // source for the comparison.
        helper_pshufw_mmx(&d, &d, 0x1b);
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(0, memcmp(d.b + 2 * i, s.b + 2 * (3 - i), 2));
        }
    }
}

// ---- one-source forms, blends by register, flags ---------------------------------

#define UN(op, feat, xexpr, yexpr) BINXY(op, feat, xexpr, yexpr)
// The one source is y, and the test passes the same pointer for both operands. The 256-bit forms
// read just the low 128 bits of it, hence C128.
UN(pmovsxbw, "sse4.1", _mm_cvtepi8_epi16(y), _mm256_cvtepi8_epi16(C128(y)))
UN(pmovsxbd, "sse4.1", _mm_cvtepi8_epi32(y), _mm256_cvtepi8_epi32(C128(y)))
UN(pmovsxbq, "sse4.1", _mm_cvtepi8_epi64(y), _mm256_cvtepi8_epi64(C128(y)))
UN(pmovsxwd, "sse4.1", _mm_cvtepi16_epi32(y), _mm256_cvtepi16_epi32(C128(y)))
UN(pmovsxwq, "sse4.1", _mm_cvtepi16_epi64(y), _mm256_cvtepi16_epi64(C128(y)))
UN(pmovsxdq, "sse4.1", _mm_cvtepi32_epi64(y), _mm256_cvtepi32_epi64(C128(y)))
UN(pmovzxbw, "sse4.1", _mm_cvtepu8_epi16(y), _mm256_cvtepu8_epi16(C128(y)))
UN(pmovzxbd, "sse4.1", _mm_cvtepu8_epi32(y), _mm256_cvtepu8_epi32(C128(y)))
UN(pmovzxbq, "sse4.1", _mm_cvtepu8_epi64(y), _mm256_cvtepu8_epi64(C128(y)))
UN(pmovzxwd, "sse4.1", _mm_cvtepu16_epi32(y), _mm256_cvtepu16_epi32(C128(y)))
UN(pmovzxwq, "sse4.1", _mm_cvtepu16_epi64(y), _mm256_cvtepu16_epi64(C128(y)))
UN(pmovzxdq, "sse4.1", _mm_cvtepu32_epi64(y), _mm256_cvtepu32_epi64(C128(y)))
NATIVE_X(x_phminposuw, "sse4.1", _mm_minpos_epu16(y))

using HU = void (*)(X86CpuArchState *, ZmmRegister *, ZmmRegister *);
// One-source counterpart of BinCase, without an MMX form or a feature of its own.
struct UnCase {
    const char *name;
    // hy and ny are null for phminposuw, which exists at 128 bits only; the test looks at hy
    // before using either.
    HU hx, hy;
    Nat nx, ny;
};
// Like ROW3, it pastes op into the helper and native names so that the two stay paired.
#define UROW(op) {#op, helper_##op##_xmm, helper_##op##_ymm, x_##op, y_##op}

TEST(VecHelperInt, ExtensionsMatchHostWithAliasing)
{
    // One check is enough for the 128-bit column, because each native in the table was built for
    // SSE4.1.
    if (!host_has(F_SSE41)) {
        GTEST_SKIP() << "host CPU has no SSE4.1";
    }
    static const UnCase cases[] = {UROW(pmovsxbw), UROW(pmovsxbd), UROW(pmovsxbq), UROW(pmovsxwd),
                                   UROW(pmovsxwq), UROW(pmovsxdq), UROW(pmovzxbw), UROW(pmovzxbd),
                                   UROW(pmovzxbq), UROW(pmovzxwd), UROW(pmovzxwq), UROW(pmovzxdq),
                                   {"phminposuw", helper_phminposuw_xmm, nullptr, x_phminposuw, nullptr}};
    bool avx2 = host_has(F_AVX2);
    for (uint64_t seed = 1; seed <= 300; seed++) {
        std::mt19937_64 rng(seed);
        ZmmRegister s, d;
        fill_int(s.b, 64, rng);
        if (seed == 1) {
            memset(s.b, 0x33, 16);  // equal words: the lowest index wins
        }
        for (const UnCase &c : cases) {
            uint8_t want[32];
            // The natives read their second operand; passing s twice makes the choice irrelevant.
            c.nx(want, s.b, s.b);
            // The helper is run in place, where the wide results overlap narrow elements still to
            // be read: the first result word of a byte extension covers source bytes 0 and 1.
            d = s;
            c.hx(nullptr, &d, &d);
            ASSERT_EQ(0, memcmp(d.b, want, 16)) << c.name << "_xmm seed " << seed;
            // Both conditions are needed: the host must have AVX2 and the row a 256-bit form.
            if (avx2 && c.hy) {
                c.ny(want, s.b, s.b);
                d = s;
                c.hy(nullptr, &d, &d);
                ASSERT_EQ(0, memcmp(d.b, want, 32)) << c.name << "_ymm seed " << seed;
            }
        }
    }
}

// kind selects the width of the mask elements: 0 bytes, 1 dwords, 2 quadwords. The ps and pd casts
// just reinterpret the bits. The function is built for AVX2 as a whole, so the host needs AVX2
// even when w is 16.
__attribute__((target("avx2"))) void native_blendv(int kind, int w, uint8_t *d, const uint8_t *a,
                                                   const uint8_t *b, const uint8_t *m)
{
    if (w == 16) {
        __m128i x = _mm_loadu_si128((const __m128i *)a), y = _mm_loadu_si128((const __m128i *)b),
                z = _mm_loadu_si128((const __m128i *)m), r;
        // Where the mask bit is set the intrinsics choose y, that is b, just as blendv takes s.
        r = kind == 0 ? _mm_blendv_epi8(x, y, z)
            : kind == 1 ? _mm_castps_si128(_mm_blendv_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y), _mm_castsi128_ps(z)))
                        : _mm_castpd_si128(_mm_blendv_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y), _mm_castsi128_pd(z)));
        _mm_storeu_si128((__m128i *)d, r);
    } else {
        __m256i x = _mm256_loadu_si256((const __m256i *)a), y = _mm256_loadu_si256((const __m256i *)b),
                z = _mm256_loadu_si256((const __m256i *)m), r;
        r = kind == 0 ? _mm256_blendv_epi8(x, y, z)
            : kind == 1 ? _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(y), _mm256_castsi256_ps(z)))
                        : _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(x), _mm256_castsi256_pd(y), _mm256_castsi256_pd(z)));
        _mm256_storeu_si256((__m256i *)d, r);
    }
}

// Returns the host's two flags in the layout that test_flags stores in cc_src, so the values
// compare directly. kind runs over all bits, dword signs and quadword signs, in that order.
__attribute__((target("avx2"))) uint32_t native_flags(int kind, int w, const uint8_t *a, const uint8_t *b)
{
    int z, c;
    if (w == 16) {
        __m128i x = _mm_loadu_si128((const __m128i *)a), y = _mm_loadu_si128((const __m128i *)b);
        if (kind == 0) {
            // testz reports ZF and testc CF. The comma joins two separate assignments; both
            // variables are set in each branch.
            z = _mm_testz_si128(x, y), c = _mm_testc_si128(x, y);
        } else if (kind == 1) {
            z = _mm_testz_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y));
            c = _mm_testc_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y));
        } else {
            z = _mm_testz_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y));
            c = _mm_testc_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y));
        }
    } else {
        __m256i x = _mm256_loadu_si256((const __m256i *)a), y = _mm256_loadu_si256((const __m256i *)b);
        if (kind == 0) {
            z = _mm256_testz_si256(x, y), c = _mm256_testc_si256(x, y);
        } else if (kind == 1) {
            z = _mm256_testz_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(y));
            c = _mm256_testc_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(y));
        } else {
            z = _mm256_testz_pd(_mm256_castsi256_pd(x), _mm256_castsi256_pd(y));
            c = _mm256_testc_pd(_mm256_castsi256_pd(x), _mm256_castsi256_pd(y));
        }
    }
    // The intrinsics return 0 or 1, which are moved to the places of ZF and CF; with both set the
    // value is 0x41.
    return (z ? 0x40 : 0) | (c ? 0x01 : 0);
}

// pd chooses quadword signs over dword signs. The result fits in 2 to 8 bits, depending on width
// and element.
__attribute__((target("avx2"))) uint32_t native_movmsk(int pd, int w, const uint8_t *a)
{
    if (w == 16) {
        __m128i x = _mm_loadu_si128((const __m128i *)a);
        return pd ? _mm_movemask_pd(_mm_castsi128_pd(x)) : _mm_movemask_ps(_mm_castsi128_ps(x));
    }
    __m256i x = _mm256_loadu_si256((const __m256i *)a);
    return pd ? _mm256_movemask_pd(_mm256_castsi256_pd(x)) : _mm256_movemask_ps(_mm256_castsi256_ps(x));
}

// Compares register blends, flag tests and mask extraction with the host on the same random
// operands. Tables indexed by kind and width drive the first two.
TEST(VecHelperInt, BlendsTestsAndMasksMatchHost)
{
    // The whole test depends on AVX2, since the native functions are compiled for it at both
    // widths.
    if (!host_has(F_AVX2)) {
        GTEST_SKIP() << "host CPU has no AVX2";
    }
    using HB = void (*)(X86CpuArchState *, ZmmRegister *, ZmmRegister *, ZmmRegister *, ZmmRegister *);
    // The first index has the same order as kind in native_blendv and the second is 0 for 16 bytes
    // and 1 for 32; the loop below relies on both.
    static const HB blends[3][2] = {{helper_pblendvb_xmm, helper_pblendvb_ymm},
                                    {helper_blendvps_xmm, helper_blendvps_ymm},
                                    {helper_blendvpd_xmm, helper_blendvpd_ymm}};
    // Same layout, with the order of kind in native_flags.
    static const HU tests[3][2] = {{helper_ptest_xmm, helper_ptest_ymm},
                                   {helper_vtestps_xmm, helper_vtestps_ymm},
                                   {helper_vtestpd_xmm, helper_vtestpd_ymm}};
    // A real state object is needed because the flag helpers write to it, unlike most helpers
    // here, which are called with null.
    X86CpuArchState *env = new X86CpuArchState();
    for (uint64_t seed = 1; seed <= 500; seed++) {
        std::mt19937_64 rng(seed);
        ZmmRegister v, s, m, d;
        fill_int(v.b, 64, rng);
        fill_int(s.b, 64, rng);
        fill_int(m.b, 64, rng);
        // Sparse operands so that the all-zero flag outcomes occur.
        if (seed % 3 == 0) {
            for (int i = 0; i < 8; i++) {
                // Each AND with a random value halves the set bits on average. s is further cut to
                // dword sign bits, so that v AND s often has no bit in common and ZF can appear.
                v.q[i] &= rng() & rng() & rng();
                s.q[i] &= rng() & rng() & rng() & 0x8000000080000000ull;
            }
        }
        if (seed % 5 == 0) {
            // With equal operands S AND NOT D is 0, so CF is set for all three kinds of test.
            s = v;
        }
        for (int w : {16, 32}) {
            for (int k = 0; k < 3; k++) {
                uint8_t want[32];
                native_blendv(k, w, want, v.b, s.b, m.b);
                // Here the destination is the mask register. A blend that stored elements directly
                // into d could destroy mask bits it had yet to read.
                d = m;
                blends[k][w == 32](nullptr, &d, &v, &s, &d);
                ASSERT_EQ(0, memcmp(d.b, want, w)) << "blendv " << k << " width " << w;
                // Stale values, with the bits 0x40 and 0x01 both set, show that the helper
                // replaces cc_src and cc_op outright instead of adding to them.
                env->cc_src = 0x8d5;
                env->cc_op = 99;
                tests[k][w == 32](env, &v, &s);
                ASSERT_EQ(native_flags(k, w, v.b, s.b), env->cc_src) << "test " << k << " width " << w;
                ASSERT_EQ((uint32_t)VEC_CC_OP_EFLAGS, env->cc_op);
            }
            // The comparison covers all 32 bits, so it also checks that the bits above the last
            // element are 0.
            ASSERT_EQ(native_movmsk(0, w, s.b), (w == 16 ? helper_movmskps_xmm : helper_movmskps_ymm)(env, &s));
            ASSERT_EQ(native_movmsk(1, w, s.b), (w == 16 ? helper_movmskpd_xmm : helper_movmskpd_ymm)(env, &s));
        }
    }
    delete env;
}

// op 0 extracts and anything else inserts, both in the register form, where length and index are
// read from b itself. The caller must therefore have stored them in b; idx and len are not used.
__attribute__((target("sse4a"))) void native_sse4a(int op, int idx, int len, uint8_t *d, const uint8_t *a,
                                                   const uint8_t *b)
{
    __m128i x = _mm_loadu_si128((const __m128i *)a), y = _mm_loadu_si128((const __m128i *)b), r;
    r = op == 0 ? _mm_extract_si64(x, y) : _mm_insert_si64(x, y);
    (void)idx;
    (void)len;
    _mm_storeu_si128((__m128i *)d, r);
}

// Runs both forms of each helper against the host's register form. The immediate forms get the
// same index and length as arguments, so one want serves both.
TEST(VecHelperInt, Sse4aBitFieldsMatchHost)
{
    if (!host_has(F_SSE4A)) {
        GTEST_SKIP() << "host CPU has no SSE4a";
    }
    for (uint64_t seed = 1; seed <= 3000; seed++) {
        std::mt19937_64 rng(seed);
        ZmmRegister v, s, d;
        fill_int(v.b, 64, rng);
        fill_int(s.b, 64, rng);
        // A len of 0 stands for a field of 64 bits, so the values 0 to 63 cover the lengths 1 to
        // 64.
        unsigned len = rng() % 64, idx = rng() % 64;
        // Fields running past bit 63 are undefined; keep inside.
        if (len != 0 && len + idx > 64) {
            // A length of 60 with index 10 would end at bit 70; the index is pulled back to 4.
            idx = 64 - len;
        }
        if (len == 0) {
            // A 64-bit field fits at index 0 and nowhere else.
            idx = 0;
        }
        // Random junk in the top two bits checks that just six bits of each control byte are used.
        // These bytes are also the low part of the data to insert, which is harmless, as host and
        // helper read the same s.
        s.b[0] = (uint8_t)(len | (rng() & 0xc0));
        s.b[1] = (uint8_t)(idx | (rng() & 0xc0));
        // The insertion reads its controls here, in the upper quadword; the extraction above reads
        // bytes 0 and 1.
        s.b[8] = (uint8_t)len;
        s.b[9] = (uint8_t)idx;
        uint8_t want[16];
        native_sse4a(0, idx, len, want, v.b, s.b);
        d = v;
        helper_extrq_r(nullptr, &d, &s);
        // Just the low quadword is compared with the host. The upper one is compared with the
        // original v on the next line, since the helper leaves it as it was.
        ASSERT_EQ(0, memcmp(d.b, want, 8)) << "extrq len " << len << " idx " << idx;
        ASSERT_EQ(v.q[1], d.q[1]);
        d = v;
        helper_extrq_i(nullptr, &d, idx, len);
        ASSERT_EQ(0, memcmp(d.b, want, 8)) << "extrq_i len " << len << " idx " << idx;
        native_sse4a(1, idx, len, want, v.b, s.b);
        // d is reloaded before each call because both helpers modify their destination in place.
        d = v;
        helper_insertq_r(nullptr, &d, &s);
        ASSERT_EQ(0, memcmp(d.b, want, 8)) << "insertq len " << len << " idx " << idx;
        d = v;
        helper_insertq_i(nullptr, &d, &s, idx, len);
        ASSERT_EQ(0, memcmp(d.b, want, 8)) << "insertq_i len " << len << " idx " << idx;
    }
}

// Fixed inputs with expected values written out, so these cases are checked even on hosts that
// lack the instructions.
TEST(VecHelperInt, EdgeCases)
{
    ZmmRegister v = {}, s = {}, d;
    // The whole 64-bit count decides.
    for (int i = 0; i < 8; i++) {
        // The low byte comes first, so even words are 0x70ff and odd words 0x80ff: one positive
        // and one negative pattern for the sign fill below.
        v.b[2 * i] = 0xff;
        v.b[2 * i + 1] = i & 1 ? 0x80 : 0x70;
    }
    // The low 32 bits of this count are 0, so a helper that looked at them alone would return v
    // unchanged instead of 0.
    s.q[0] = 1ull << 32;
    helper_psrlw_xmm(nullptr, &d, &v, &s);
    EXPECT_EQ(0u, d.q[0] | d.q[1]);
    s.q[0] = 200;
    helper_psraw_xmm(nullptr, &d, &v, &s);
    for (int i = 0; i < 8; i++) {
        // The count of 200 acts as 15: 0x80ff becomes 0xffff and 0x70ff becomes 0.
        EXPECT_EQ(i & 1 ? 0xffff : 0, vec::get<uint16_t>(d.b, i));
    }
    // PMULHRSW and PMADDWD at -32768.
    for (int i = 0; i < 8; i++) {
        vec::put<uint16_t>(v.b, i, 0x8000);
    }
    helper_pmulhrsw_xmm(nullptr, &d, &v, &v);
    // (0x40000000 + 0x4000) >> 15 is 0x8000, which is kept as it is and not saturated to 0x7fff.
    EXPECT_EQ(0x8000, vec::get<uint16_t>(d.b, 0));
    helper_pmaddwd_xmm(nullptr, &d, &v, &v);
    // Two products of 0x40000000 add up to 0x80000000, the one sum that does not fit in a signed
    // dword.
    EXPECT_EQ(0x80000000u, vec::get<uint32_t>(d.b, 0));
    // PHMINPOSUW: 5, 3, 3, 9 then larger.
    uint16_t w[8] = {5, 3, 3, 9, 100, 200, 300, 400};
    memcpy(s.b, w, 16);
    helper_phminposuw_xmm(nullptr, &d, &s);
    // The minimum 3 occurs at indexes 1 and 2; the lower one is reported, giving 1 << 16 | 3.
    EXPECT_EQ(0x10003u, d.q[0]);
    EXPECT_EQ(0u, d.q[1]);
    // MMX state switches.
    X86CpuArchState *env = new X86CpuArchState();
    // Both fields start out different from what helper_enter_mmx should leave, so a missing write
    // would show.
    env->fp_top = 5;
    memset(env->fptags, 1, 8);
    helper_enter_mmx(env);
    EXPECT_EQ(0u, env->fp_top);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(0, env->fptags[i]);
    }
    env->fp_top = 3;
    helper_emms(env);
    // The stack top set just before must survive; helper_emms changes the tags and nothing else.
    EXPECT_EQ(3u, env->fp_top);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(1, env->fptags[i]);
    }
    delete env;
    // EXTRQ with length 0 and index 8: shifted, no mask.
    d.q[0] = 0x1122334455667788ull;
    // The index comes before the length in the argument list, so this is a shift by 8 with a
    // full-width field.
    helper_extrq_i(nullptr, &d, 8, 0);
    EXPECT_EQ(0x0011223344556677ull, d.q[0]);
}

TEST(VecHelperInt, CountAndImmediateEdges)
{
    ZmmRegister v, s = {}, d, c = {};
    for (int i = 0; i < 8; i++) {
        // Both dwords of each quadword have their top bit set, so an arithmetic shift by the full
        // width must give all ones in each of them.
        v.q[i] = 0x8000000180000001ull + i;
    }
    // VPSRAVD by 0xFFFFFFFF fills with the sign; VPSLLVQ by 64 gives 0.
    for (int i = 0; i < 8; i++) {
        vec::put<uint32_t>(s.b, i, 0xffffffffu);
    }
    // The count is compared as unsigned and held at 31; as a signed -1 it would pass for a small
    // count.
    helper_vpsravd_ymm(nullptr, &d, &v, &s);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(0xffffffffu, vec::get<uint32_t>(d.b, i));
    }
    for (int i = 0; i < 4; i++) {
        // The count equals the element width exactly, the first value that must give 0.
        s.q[i] = 64;
    }
    helper_vpsllvq_ymm(nullptr, &d, &v, &s);
    EXPECT_EQ(0u, d.q[0] | d.q[1] | d.q[2] | d.q[3]);
    // PSRLDQ by 17 or 255 clears the lane; the YMM form keeps lanes apart.
    for (uint32_t n : {17u, 255u}) {
        c.q[0] = n;
        helper_psrldq_ymm(nullptr, &d, &v, &c);
        // Both lanes are checked, since the count applies to each of them separately.
        EXPECT_EQ(0u, d.q[0] | d.q[1] | d.q[2] | d.q[3]);
    }
    c.q[0] = 8;
    helper_psrldq_ymm(nullptr, &d, &v, &c);
    // Within a lane the upper quadword moves down and 0 enters above it. If the lanes were joined,
    // d.q[1] would hold v.q[2] instead of 0.
    EXPECT_EQ(v.q[1], d.q[0]);
    EXPECT_EQ(0u, d.q[1]);
    EXPECT_EQ(v.q[3], d.q[2]);
    // PALIGNR: 16 gives v, 24 the upper half of v, 32 zero; MMX 8 gives v.
    helper_palignr_xmm(nullptr, &d, &v, &s, 16);
    // s still holds 64 in each of its low quadwords, so a byte wrongly taken from s could show up
    // here.
    EXPECT_EQ(v.q[0], d.q[0]);
    EXPECT_EQ(v.q[1], d.q[1]);
    helper_palignr_xmm(nullptr, &d, &v, &s, 24);
    // Offset 24 lies 8 bytes into v: its upper quadword comes down and the rest is past the end of
    // the pair.
    EXPECT_EQ(v.q[1], d.q[0]);
    EXPECT_EQ(0u, d.q[1]);
    helper_palignr_xmm(nullptr, &d, &v, &s, 32);
    EXPECT_EQ(0u, d.q[0] | d.q[1]);
    MmxReg mv, ms, md;
    mv.q = 0x1122334455667788ull;
    ms.q = 0x99aabbccddeeff00ull;
    helper_palignr_mmx(nullptr, &md, &mv, &ms, 8);
    // The two registers differ in each byte, so a result that is off by even one position would
    // not match.
    EXPECT_EQ(mv.q, md.q);
    // PMADDUBSW saturates; PSIGNB keeps -128.
    memset(v.b, 0xff, 16);
    memset(s.b, 0x80, 16);
    helper_pmaddubsw_xmm(nullptr, &d, &v, &s);
    // Bytes of v count as 255 and bytes of s as -128, so a pair sums to -65280 and is held at
    // -32768. With the roles of the signs swapped, the result would be 256 instead.
    EXPECT_EQ(-32768, vec::get<int16_t>(d.b, 0));
    memset(v.b, 0x80, 16);
    helper_psignb_xmm(nullptr, &d, &v, &s);
    // s is negative, so -128 is negated; +128 does not fit in a byte and the pattern 0x80 remains.
    EXPECT_EQ(0x80, d.b[0]);
    // PTEST of a register with itself: CF always, ZF only when zero.
    X86CpuArchState *env = new X86CpuArchState();
    helper_ptest_xmm(env, &v, &v);
    // v is not zero, so v AND v has bits set and ZF stays clear, while v AND NOT v is empty and
    // sets CF.
    EXPECT_EQ(0x01u, env->cc_src);
    ZmmRegister z = {};
    helper_ptest_xmm(env, &z, &z);
    // With a zero operand both intermediate results are empty: 0x40 and 0x01 together.
    EXPECT_EQ(0x41u, env->cc_src);
    delete env;
    // PMOVZXBW in place.
    for (int i = 0; i < 16; i++) {
        // All the bytes have their top bit set, so a sign extension in place of a zero extension
        // would give 0xfff0 instead of 0x00f0.
        v.b[i] = (uint8_t)(0xf0 + i);
    }
    // Source and destination are one register. Storing the first word directly would overwrite
    // byte 1 before it had been read.
    helper_pmovzxbw_xmm(nullptr, &v, &v);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(0xf0 + i, vec::get<uint16_t>(v.b, i));
    }
}

}  // namespace
