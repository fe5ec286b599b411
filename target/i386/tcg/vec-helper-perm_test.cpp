// String compares, byte shuffles, permutes, duplicating moves and masked
// loads against the host's own instructions.
#include <gtest/gtest.h>

#include "target/i386/tcg/vec-helper-common.h"
#include "target/i386/tcg/vec-helper-test.h"

using namespace vectest;

namespace {

// flags uses the EFLAGS bit positions that the helpers write to cc_src, so the two can be compared
// directly.
struct StrResult {
    int index;
    uint8_t mask[16];
    uint32_t flags;
};

// The control byte has to be a compile-time constant for these intrinsics, so each control value
// gets its own instantiation. a plays the helpers' d and b their s; la and lb are ignored in the
// implicit form. Callers must check for SSE4.2 first.
template <int C> struct StrNative {
    __attribute__((target("sse4.2"), noinline)) static void run(bool expl, const uint8_t *a, int la,
                                                                const uint8_t *b, int lb, StrResult *r)
    {
        __m128i x = _mm_loadu_si128((const __m128i *)a), y = _mm_loadu_si128((const __m128i *)b);
        __m128i m;
        if (expl) {
            r->index = _mm_cmpestri(x, la, y, lb, C);
            m = _mm_cmpestrm(x, la, y, lb, C);
            // Each flag has its own intrinsic. The c, z, s and o forms go to bits 0, 6, 7 and 11,
            // which are CF, ZF, SF and OF.
            r->flags = (_mm_cmpestrc(x, la, y, lb, C) ? 0x01 : 0) | (_mm_cmpestrz(x, la, y, lb, C) ? 0x40 : 0) |
                       (_mm_cmpestrs(x, la, y, lb, C) ? 0x80 : 0) | (_mm_cmpestro(x, la, y, lb, C) ? 0x800 : 0);
        } else {
            r->index = _mm_cmpistri(x, y, C);
            m = _mm_cmpistrm(x, y, C);
            r->flags = (_mm_cmpistrc(x, y, C) ? 0x01 : 0) | (_mm_cmpistrz(x, y, C) ? 0x40 : 0) |
                       (_mm_cmpistrs(x, y, C) ? 0x80 : 0) | (_mm_cmpistro(x, y, C) ? 0x800 : 0);
        }
        _mm_storeu_si128((__m128i *)r->mask, m);
    }
};

using StrFn = void (*)(bool, const uint8_t *, int, const uint8_t *, int, StrResult *);
template <size_t... I> constexpr std::array<StrFn, sizeof...(I)> str_natives(std::index_sequence<I...>)
{
    return {{StrNative<I>::run...}};
}

void fill_str(uint8_t *p, std::mt19937_64 &rng)
{
    // A small alphabet makes equal elements common. 0 ends implicit strings, and 0x7f, 0x80, 0xfe
    // and 0xff order differently as signed and unsigned bytes, which the range compare shows.
    static const uint8_t alphabet[] = {'a', 'b', 'c', 'd', 0, 0x80, 0xff, 0x7f, 'a', 'b', 0x01, 0xfe};
    for (int i = 0; i < 16; i++) {
        p[i] = alphabet[rng() % sizeof alphabet];
    }
    if (rng() % 3 == 0) {
        // No terminator in the block.
        for (int i = 0; i < 16; i++) {
            // 'z' replaces each zero byte, so the implicit length is the full 16 bytes or 8 words.
            p[i] = p[i] ? p[i] : 'z';
        }
    }
}

TEST(VecHelperPerm, StringComparesMatchHost)
{
    if (!host_has(F_SSE42)) {
        GTEST_SKIP() << "host CPU has no SSE4.2";
    }
    auto natives = str_natives(std::make_index_sequence<128>());
    X86CpuArchState *env = new X86CpuArchState();
    for (int ctrl = 0; ctrl < 128; ctrl++) {
        for (int seed = 1; seed <= 60; seed++) {
            std::mt19937_64 rng(seed * 128 + ctrl);
            ZmmRegister a, b;
            fill_str(a.b, rng);
            fill_str(b.b, rng);
            if (seed % 5 == 0) {
                memcpy(b.b + rng() % 8, a.b, 8);  // a needle inside the haystack
            }
            // Lengths on both sides of 8 and 16, in either sign. INT32_MIN has no positive 32-bit
            // counterpart; the helper widens it to 64 bits and caps it at n.
            static const int lens[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, -1, -3, -8, -16, -17, -20, 100, INT32_MIN};
            int la = lens[rng() % (sizeof lens / sizeof lens[0])];
            int lb = lens[rng() % (sizeof lens / sizeof lens[0])];
            for (bool expl : {true, false}) {
                StrResult want;
                natives[ctrl](expl, a.b, la, b.b, lb, &want);
                // The index forms.
                env->regs[R_EAX] = 0xdead000000000000ull | (uint32_t)la;
                // The upper halves are junk that must not count, because ctrl has no 0x100 bit
                // here and the lengths are the low 32 bits.
                env->regs[R_EDX] = 0xbeef000000000000ull | (uint32_t)lb;
                // All ones beforehand, so the comparison below also shows that the index is
                // written to the full 64-bit register.
                env->regs[R_ECX] = ~0ull;
                // CF, PF, AF, ZF, SF and OF all start set, so a compare that left a stale PF or AF
                // behind would differ from want.flags.
                env->cc_src = 0x8d5;
                (expl ? helper_pcmpestri_xmm : helper_pcmpistri_xmm)(env, &a, &b, ctrl);
                ASSERT_EQ((uint64_t)want.index, env->regs[R_ECX])
                    << "ctrl " << ctrl << (expl ? " explicit" : " implicit") << " la " << la << " lb " << lb;
                ASSERT_EQ(want.flags, env->cc_src) << "ctrl " << ctrl << (expl ? " explicit" : " implicit");
                ASSERT_EQ((uint32_t)VEC_CC_OP_EFLAGS, env->cc_op);
                // The mask forms.
                memset(env->xmm_regs[0].b, 0xcc, 64);
                // The index form changed ECX alone among the registers, so EAX and EDX still carry
                // the lengths for this call.
                ZmmRegister aa = a, bb = b;
                (expl ? helper_pcmpestrm_xmm : helper_pcmpistrm_xmm)(env, &aa, &bb, ctrl);
                ASSERT_EQ(0, memcmp(env->xmm_regs[0].b, want.mask, 16))
                    << "ctrl " << ctrl << (expl ? " explicit" : " implicit");
                ASSERT_EQ(0xcc, env->xmm_regs[0].b[16]);
                ASSERT_EQ(want.flags, env->cc_src);
            }
        }
    }
    delete env;
}

TEST(VecHelperPerm, StringCompareEdgeCases)
{
    X86CpuArchState *env = new X86CpuArchState();
    ZmmRegister a = {}, b = {};
    // Equal each on two empty strings.
    helper_pcmpistri_xmm(env, &a, &b, 0x08);
    // Both lengths are 0, so all 16 positions lie past both ends and count as equal. The lowest
    // set bit is 0, and CF, ZF, SF and OF are set: 0x01 + 0x40 + 0x80 + 0x800 = 0x8c1.
    EXPECT_EQ(0u, env->regs[R_ECX]);
    EXPECT_EQ(0x8c1u, env->cc_src);
    // 64-bit lengths with the operand-size bit.
    memset(a.b, 'a', 16);
    memset(b.b, 'a', 16);
    // As 32-bit values the lengths are 5; as 64-bit values they are far above 16 and capped. The
    // mask is 0xffff both times, so the flags are what tells the two apart: ZF and SF are set only
    // for length 5.
    env->regs[R_EAX] = 0x100000005ull;
    env->regs[R_EDX] = 0x100000005ull;
    helper_pcmpestrm_xmm(env, &a, &b, 0x08);  // equal each, length 5 both
    EXPECT_EQ(0xffffu, env->xmm_regs[0].q[0]);
    EXPECT_EQ(0x40u | 0x80u | 0x01u | 0x800u, env->cc_src);
    helper_pcmpestrm_xmm(env, &a, &b, 0x108);  // lengths above 16: 16
    EXPECT_EQ(0xffffu, env->xmm_regs[0].q[0]);
    EXPECT_EQ(0x01u | 0x800u, env->cc_src);
    // Equal ordered: a partial match at the end of a full block counts.
    memset(&a, 0, sizeof a);
    a.b[0] = 'a';
    a.b[1] = 'b';
    memset(b.b, 'x', 16);
    // The haystack is 16 long, so the needle "ab" may run past its end: 'a' at 15 matches and
    // gives bit 15.
    b.b[15] = 'a';
    helper_pcmpistrm_xmm(env, &a, &b, 0x0c);
    EXPECT_EQ(0x8000u, env->xmm_regs[0].q[0]);
    b.b[15] = 0;
    // The zero at 15 makes the length 15, and a two-byte needle can start no later than 13, so the
    // 'a' at 14 does not count.
    b.b[14] = 'a';
    helper_pcmpistrm_xmm(env, &a, &b, 0x0c);
    EXPECT_EQ(0u, env->xmm_regs[0].q[0]);
    delete env;
}

// ---- shuffles and permutes -------------------------------------------------------------------

NATIVE_M(m_pshufb, _mm_shuffle_pi8(x, y))
NATIVE_X(x_pshufb, "ssse3", _mm_shuffle_epi8(x, y))
NATIVE_Y(y_pshufb, _mm256_shuffle_epi8(x, y))
NATIVE_X(x_vpermilps, "avx", _mm_castps_si128(_mm_permutevar_ps(_mm_castsi128_ps(x), y)))
NATIVE_Y(y_vpermilps, _mm256_castps_si256(_mm256_permutevar_ps(_mm256_castsi256_ps(x), y)))
NATIVE_X(x_vpermilpd, "avx", _mm_castpd_si128(_mm_permutevar_pd(_mm_castsi128_pd(x), y)))
NATIVE_Y(y_vpermilpd, _mm256_castpd_si256(_mm256_permutevar_pd(_mm256_castsi256_pd(x), y)))
NATIVE_Y(y_vpermd, _mm256_permutevar8x32_epi32(y, x))
NATIVE_X(x_movsldup, "sse3", _mm_castps_si128(_mm_moveldup_ps(_mm_castsi128_ps(y))))
NATIVE_Y(y_movsldup, _mm256_castps_si256(_mm256_moveldup_ps(_mm256_castsi256_ps(y))))
NATIVE_X(x_movshdup, "sse3", _mm_castps_si128(_mm_movehdup_ps(_mm_castsi128_ps(y))))
NATIVE_Y(y_movshdup, _mm256_castps_si256(_mm256_movehdup_ps(_mm256_castsi256_ps(y))))
NATIVE_X(x_movddup, "sse3", _mm_castpd_si128(_mm_movedup_pd(_mm_castsi128_pd(y))))
NATIVE_Y(y_movddup, _mm256_castpd_si256(_mm256_movedup_pd(_mm256_castsi256_pd(y))))
// Masked loads from the loaded operand y with mask x.
NATIVE_X(x_maskd, "avx2", _mm_maskload_epi32((const int *)b, x))
NATIVE_Y(y_maskd, _mm256_maskload_epi32((const int *)b, x))
NATIVE_X(x_maskq, "avx2", _mm_maskload_epi64((const long long *)b, x))
NATIVE_Y(y_maskq, _mm256_maskload_epi64((const long long *)b, x))

TEST(VecHelperPerm, RegisterSelectedFormsMatchHost)
{
    if (!host_has(F_AVX2)) {
        GTEST_SKIP() << "host CPU has no AVX2";
    }
    using HX = void (*)(X86CpuArchState *, ZmmRegister *, ZmmRegister *, ZmmRegister *);
    using Nat = void (*)(uint8_t *, const uint8_t *, const uint8_t *);
    // The one-source moves are wrapped to fit the three-operand type and ignore v. vpermd has no
    // 128-bit form, so its xmm entries are null and the loop skips them.
    static const struct {
        const char *name;
        HX hx, hy;
        Nat nx, ny;
    } cases[] = {
        {"pshufb", helper_pshufb_xmm, helper_pshufb_ymm, x_pshufb, y_pshufb},
        {"vpermilps", helper_vpermilps_xmm, helper_vpermilps_ymm, x_vpermilps, y_vpermilps},
        {"vpermilpd", helper_vpermilpd_xmm, helper_vpermilpd_ymm, x_vpermilpd, y_vpermilpd},
        {"vpmaskmovd", helper_vpmaskmovd_xmm, helper_vpmaskmovd_ymm, x_maskd, y_maskd},
        {"vpmaskmovq", helper_vpmaskmovq_xmm, helper_vpmaskmovq_ymm, x_maskq, y_maskq},
        {"movsldup", [](X86CpuArchState *e, ZmmRegister *d, ZmmRegister *, ZmmRegister *s) { helper_pmovsldup_xmm(e, d, s); },
         [](X86CpuArchState *e, ZmmRegister *d, ZmmRegister *, ZmmRegister *s) { helper_pmovsldup_ymm(e, d, s); }, x_movsldup, y_movsldup},
        {"movshdup", [](X86CpuArchState *e, ZmmRegister *d, ZmmRegister *, ZmmRegister *s) { helper_pmovshdup_xmm(e, d, s); },
         [](X86CpuArchState *e, ZmmRegister *d, ZmmRegister *, ZmmRegister *s) { helper_pmovshdup_ymm(e, d, s); }, x_movshdup, y_movshdup},
        {"movddup", [](X86CpuArchState *e, ZmmRegister *d, ZmmRegister *, ZmmRegister *s) { helper_pmovdldup_xmm(e, d, s); },
         [](X86CpuArchState *e, ZmmRegister *d, ZmmRegister *, ZmmRegister *s) { helper_pmovdldup_ymm(e, d, s); }, x_movddup, y_movddup},
        {"vpermd", nullptr, [](X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) { helper_vpermd_ymm(d, v, s); },
         nullptr, y_vpermd},
    };
    for (uint64_t seed = 1; seed <= 500; seed++) {
        std::mt19937_64 rng(seed);
        ZmmRegister v, s, d;
        fill_int(v.b, 64, rng);
        fill_int(s.b, 64, rng);
        for (const auto &c : cases) {
            uint8_t want[32];
            if (c.nx) {
                c.nx(want, v.b, s.b);
                // The xmm pass runs with d the same register as s, the ymm pass with d the same as
                // v. A helper that wrote d before it had read its sources would fail. env is null
                // because these helpers do not use it.
                d = s;
                c.hx(nullptr, &d, &v, &d);
                ASSERT_EQ(0, memcmp(d.b, want, 16)) << c.name << "_xmm seed " << seed;
            }
            c.ny(want, v.b, s.b);
            d = v;
            c.hy(nullptr, &d, &d, &s);
            ASSERT_EQ(0, memcmp(d.b, want, 32)) << c.name << "_ymm seed " << seed;
        }
        MmxReg dm, vm, sm;
        memcpy(vm.b, v.b, 8);
        memcpy(sm.b, s.b, 8);
        uint8_t want[8];
        m_pshufb(want, v.b, s.b);
        dm = sm;
        helper_pshufb_mmx(nullptr, &dm, &vm, &dm);
        ASSERT_EQ(0, memcmp(dm.b, want, 8)) << "pshufb_mmx seed " << seed;
    }
}

// op 0 is shufps, 1 shufpd, 2 and 3 the immediate vpermilps and vpermilpd, 4 vpermq and 5 the
// 128-bit lane permute; the switch in the test must keep the same numbering. Ops 2 to 4 read b
// alone.
template <int I> struct PermImm {
    __attribute__((target("avx2"), noinline)) static void run(int op, uint8_t *d, const uint8_t *a, const uint8_t *b, int w)
    {
        if (w == 16) {
            __m128 x = _mm_loadu_ps((const float *)a), y = _mm_loadu_ps((const float *)b);
            __m128d xd = _mm_castps_pd(x), yd = _mm_castps_pd(y);
            switch (op) {
            case 0: _mm_storeu_ps((float *)d, _mm_shuffle_ps(x, y, I)); break;
            case 1: _mm_storeu_pd((double *)d, _mm_shuffle_pd(xd, yd, I & 3)); break;
            case 2: _mm_storeu_ps((float *)d, _mm_permute_ps(y, I)); break;
            default: _mm_storeu_pd((double *)d, _mm_permute_pd(yd, I & 3)); break;
            }
        } else {
            __m256 x = _mm256_loadu_ps((const float *)a), y = _mm256_loadu_ps((const float *)b);
            __m256d xd = _mm256_castps_pd(x), yd = _mm256_castps_pd(y);
            __m256i xi = _mm256_castps_si256(x), yi = _mm256_castps_si256(y);
            switch (op) {
            case 0: _mm256_storeu_ps((float *)d, _mm256_shuffle_ps(x, y, I)); break;
            case 1: _mm256_storeu_pd((double *)d, _mm256_shuffle_pd(xd, yd, I & 15)); break;
            case 2: _mm256_storeu_ps((float *)d, _mm256_permute_ps(y, I)); break;
            case 3: _mm256_storeu_pd((double *)d, _mm256_permute_pd(yd, I & 15)); break;
            case 4: _mm256_storeu_si256((__m256i *)d, _mm256_permute4x64_epi64(yi, I)); break;
            default: _mm256_storeu_si256((__m256i *)d, _mm256_permute2x128_si256(xi, yi, I)); break;
            }
        }
    }
};

// Among them are 0xe4, which keeps four 2-bit fields in order, 0x1b, which reverses them, and
// 0x4e, which swaps the halves; 0x08, 0x28, 0x80, 0x82 and 0x88 set a zeroing bit of vpermdq.
constexpr int perm_imms[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 0x0f, 0x10, 0x12, 0x1b, 0x20, 0x21, 0x28, 0x31, 0x39,
                             0x4e, 0x80, 0x82, 0x88, 0x93, 0xa5, 0xc6, 0xe4, 0xff};
constexpr int n_perm_imms = sizeof perm_imms / sizeof perm_imms[0];
template <size_t... I>
constexpr std::array<void (*)(int, uint8_t *, const uint8_t *, const uint8_t *, int), n_perm_imms> perm_natives(std::index_sequence<I...>)
{
    // Entry k is built from perm_imms[k], so the test must use the same k for the native call and
    // the helper's imm.
    return {{PermImm<perm_imms[I]>::run...}};
}

TEST(VecHelperPerm, ImmediateFormsMatchHost)
{
    if (!host_has(F_AVX2)) {
        GTEST_SKIP() << "host CPU has no AVX2";
    }
    auto natives = perm_natives(std::make_index_sequence<n_perm_imms>());
    for (uint64_t seed = 1; seed <= 30; seed++) {
        std::mt19937_64 rng(seed);
        ZmmRegister v, s, d;
        fill_int(v.b, 64, rng);
        fill_int(s.b, 64, rng);
        for (int k = 0; k < n_perm_imms; k++) {
            uint32_t imm = perm_imms[k];
            for (int op = 0; op < 6; op++) {
                for (int w : {16, 32}) {
                    if (op >= 4 && w == 16) {
                        continue;
                    }
                    uint8_t want[32];
                    natives[k](op, want, v.b, s.b, w);
                    // Ops 0, 1 and 5 read d as their first source, so they run with source and
                    // destination in one register; the others take s alone.
                    d = v;
                    bool y = w == 32;
                    switch (op) {
                    case 0: (y ? helper_shufps_ymm : helper_shufps_xmm)(&d, &d, &s, imm); break;
                    case 1: (y ? helper_shufpd_ymm : helper_shufpd_xmm)(&d, &d, &s, imm); break;
                    case 2: (y ? helper_vpermilps_imm_ymm : helper_vpermilps_imm_xmm)(&d, &s, imm); break;
                    case 3: (y ? helper_vpermilpd_imm_ymm : helper_vpermilpd_imm_xmm)(&d, &s, imm); break;
                    case 4: helper_vpermq_ymm(&d, &s, imm); break;
                    default: helper_vpermdq_ymm(&d, &d, &s, imm); break;
                    }
                    ASSERT_EQ(0, memcmp(d.b, want, w)) << "op " << op << " imm " << imm << " width " << w;
                }
            }
        }
    }
}

}  // namespace
