// AES, SHA, carry-less multiply and CRC32 helpers against the host's own
// instructions, on random and special operands, through both the host and
// the portable paths of the helpers.
#include <cpuid.h>
#include <immintrin.h>
#include <string.h>

#include <random>

#include <gtest/gtest.h>

#include "target/i386/tcg/vec-helper.h"
#include "util/cpuinfo.h"

namespace {

// An unsupported leaf counts as a missing feature, so the tests that depend on it are skipped. reg
// indexes the four outputs in the order of the enum below.
bool host_has(unsigned leaf, int reg, unsigned bit)
{
    unsigned r[4] = {};
    if (!__get_cpuid_count(leaf, 0, &r[0], &r[1], &r[2], &r[3])) {
        return false;
    }
    return (r[reg] >> bit) & 1;
}
enum { EAX, EBX, ECX, EDX };
// These ask CPUID directly and not cpuinfo, because PathGuard alters that word and the reference
// instructions need the real answer.
bool host_aes() { return host_has(1, ECX, 25); }
bool host_pclmul() { return host_has(1, ECX, 1); }
bool host_sha() { return host_has(7, EBX, 29); }
bool host_sse42() { return host_has(1, ECX, 20); }

// Runs the test body once with the host-accelerated path and once with the
// portable one.
struct PathGuard {
    // Initialised before the constructor body calls cpuinfo_init, so it holds the word as the test
    // found it.
    unsigned saved;
    explicit PathGuard(bool accel) : saved(cpuinfo)
    {
        unsigned all = cpuinfo_init();
        // The portable run hides only the two bits the helpers test; all other features stay
        // visible.
        cpuinfo = accel ? all : (all & ~(CPUINFO_AES | CPUINFO_PCLMUL));
    }
    // Restoring in the destructor also covers a failed ASSERT, which returns from the test at
    // once.
    ~PathGuard() { cpuinfo = saved; }
};

// Fills the whole register, including the part above the operand, so that stray writes there can
// be noticed.
void fill(ZmmRegister *r, std::mt19937_64 &rng)
{
    for (auto &q : r->q) {
        q = rng();
    }
}

using Bin = void (*)(X86CpuArchState *, ZmmRegister *, ZmmRegister *, ZmmRegister *);
using Native = void (*)(uint8_t *d, const uint8_t *a, const uint8_t *b);

// Defines a reference function around one intrinsic, with expr written in terms of x and y. The
// target attribute enables the instructions for that function alone, so the rest still runs on a
// host without them and can skip.
#define NATIVE2(name, expr)                                                          \
    __attribute__((target("aes,pclmul,sha,sse4.2"))) void name(uint8_t *d, const uint8_t *a, \
                                                              const uint8_t *b)     \
    {                                                                                \
        __m128i x = _mm_loadu_si128((const __m128i *)a);                             \
        __m128i y = _mm_loadu_si128((const __m128i *)b);                             \
        _mm_storeu_si128((__m128i *)d, expr);                                        \
    }

NATIVE2(n_aesenc, _mm_aesenc_si128(x, y))
NATIVE2(n_aesenclast, _mm_aesenclast_si128(x, y))
NATIVE2(n_aesdec, _mm_aesdec_si128(x, y))
NATIVE2(n_aesdeclast, _mm_aesdeclast_si128(x, y))

struct AesCase {
    const char *name;
    // Both widths are checked against the same 128-bit reference, which the test calls once per
    // lane.
    Bin xmm, ymm;
    Native native;
};

const AesCase aes_cases[] = {
    {"aesenc", helper_aesenc_xmm, helper_aesenc_ymm, n_aesenc},
    {"aesenclast", helper_aesenclast_xmm, helper_aesenclast_ymm, n_aesenclast},
    {"aesdec", helper_aesdec_xmm, helper_aesdec_ymm, n_aesdec},
    {"aesdeclast", helper_aesdeclast_xmm, helper_aesdeclast_ymm, n_aesdeclast},
};

// The parameter is true for the host path and false for the portable one.
class CryptoHelperPath : public ::testing::TestWithParam<bool> {};

TEST_P(CryptoHelperPath, AesRoundsMatchHost)
{
    // Needed for the portable run as well, since the expected values come from the host
    // instruction in both.
    if (!host_aes()) {
        GTEST_SKIP() << "host CPU has no AES instructions";
    }
    PathGuard g(GetParam());
    for (const AesCase &c : aes_cases) {
        for (uint64_t seed = 1; seed <= 300; seed++) {
            // A fresh generator per round makes a failure reproducible from the seed in its
            // message.
            std::mt19937_64 rng(seed);
            ZmmRegister v, s, d, keep;
            fill(&v, rng);
            fill(&s, rng);
            // One round uses all-zero operands. The destination is filled afterwards, so it still
            // holds random bytes.
            if (seed == 1) {
                memset(&v, 0, sizeof v);
                memset(&s, 0, sizeof s);
            }
            fill(&d, rng);
            // The earlier contents are kept to prove that the xmm form leaves the upper 48 bytes
            // alone and the ymm form the upper 32.
            keep = d;
            uint8_t want[32];
            c.native(want, v.b, s.b);
            // The 256-bit form is two independent lanes, so the second expected half comes from
            // the upper 16 bytes of each operand.
            c.native(want + 16, v.b + 16, s.b + 16);
            c.xmm(nullptr, &d, &v, &s);
            ASSERT_EQ(0, memcmp(d.b, want, 16)) << c.name << " seed " << seed;
            ASSERT_EQ(0, memcmp(d.b + 16, keep.b + 16, 48)) << c.name << " wrote above 16";
            d = keep;
            c.ymm(nullptr, &d, &v, &s);
            ASSERT_EQ(0, memcmp(d.b, want, 32)) << c.name << " ymm seed " << seed;
            ASSERT_EQ(0, memcmp(d.b + 32, keep.b + 32, 32)) << c.name << " wrote above 32";
            // Destination aliasing the state and the key.
            ZmmRegister a = v;
            c.xmm(nullptr, &a, &a, &s);
            ASSERT_EQ(0, memcmp(a.b, want, 16)) << c.name << " d == v";
            // The key register is now the destination; a helper that stored early would destroy
            // the key it still has to read.
            a = s;
            c.xmm(nullptr, &a, &v, &a);
            ASSERT_EQ(0, memcmp(a.b, want, 16)) << c.name << " d == s";
        }
    }
}

__attribute__((target("aes"))) void n_aesimc(uint8_t *d, const uint8_t *a)
{
    _mm_storeu_si128((__m128i *)d, _mm_aesimc_si128(_mm_loadu_si128((const __m128i *)a)));
}

// The intrinsic takes its immediate as a compile-time constant, so each value tested needs its own
// instance.
template <int imm>
__attribute__((target("aes"))) void n_keygen(uint8_t *d, const uint8_t *a)
{
    _mm_storeu_si128((__m128i *)d,
                     _mm_aeskeygenassist_si128(_mm_loadu_si128((const __m128i *)a), imm));
}

TEST_P(CryptoHelperPath, AesImcAndKeygenMatchHost)
{
    if (!host_aes()) {
        GTEST_SKIP() << "host CPU has no AES instructions";
    }
    PathGuard g(GetParam());
    for (uint64_t seed = 1; seed <= 300; seed++) {
        std::mt19937_64 rng(seed);
        ZmmRegister s, d;
        fill(&s, rng);
        if (seed == 1) {
            memset(&s, 0, sizeof s);
        }
        uint8_t want[16];
        n_aesimc(want, s.b);
        d = s;
        // Source and destination are one register here, so the match also shows that the helper
        // works in place.
        helper_aesimc_xmm(nullptr, &d, &d);
        ASSERT_EQ(0, memcmp(d.b, want, 16)) << "aesimc seed " << seed;

        static void (*const keygens[])(uint8_t *, const uint8_t *) = {
            n_keygen<0>, n_keygen<1>, n_keygen<0x36>, n_keygen<0x80>, n_keygen<0xff>};
        // Kept in the same order as the function table above, as one index picks the reference and
        // the immediate; a new entry has to go into both, and the loop bound of 5 has to follow.
        static const uint32_t imms[] = {0, 1, 0x36, 0x80, 0xff};
        for (int k = 0; k < 5; k++) {
            keygens[k](want, s.b);
            d = s;
            helper_aeskeygenassist_xmm(nullptr, &d, &d, imms[k]);
            ASSERT_EQ(0, memcmp(d.b, want, 16)) << "aeskeygenassist imm " << imms[k];
        }
    }
}

// Fixed answers that need no host instruction, so this runs everywhere, on whichever path cpuinfo
// selects.
TEST(CryptoHelper, AesKnownValues)
{
    ZmmRegister z = {}, d;
    // With zero state and key each byte becomes S-box entry 0, which is 0x63. Moving rows changes
    // nothing among equal bytes, and MixColumns maps a column of equal bytes to itself, so the
    // full and the last round agree.
    helper_aesenc_xmm(nullptr, &d, &z, &z);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(0x63, d.b[i]);
    }
    helper_aesenclast_xmm(nullptr, &d, &z, &z);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(0x63, d.b[i]);
    }
    helper_aesdeclast_xmm(nullptr, &d, &z, &z);
    for (int i = 0; i < 16; i++) {
        // 0x52 is entry 0 of the inverse S-box.
        EXPECT_EQ(0x52, d.b[i]);
    }
    helper_aeskeygenassist_xmm(nullptr, &d, &z, 0x1b);
    EXPECT_EQ(0x63636363u, (uint32_t)d.q[0]);
    // Only words 1 and 3 take the round constant, and rotating four equal bytes has no effect, so
    // the two pairs differ by 0x1b alone.
    EXPECT_EQ(0x63636363u ^ 0x1b, (uint32_t)(d.q[0] >> 32));
    EXPECT_EQ(0x63636363u, (uint32_t)d.q[1]);
    EXPECT_EQ(0x63636363u ^ 0x1b, (uint32_t)(d.q[1] >> 32));
}

template <int imm>
__attribute__((target("pclmul"))) void n_clmul(uint8_t *d, const uint8_t *a, const uint8_t *b)
{
    _mm_storeu_si128((__m128i *)d,
                     _mm_clmulepi64_si128(_mm_loadu_si128((const __m128i *)a),
                                          _mm_loadu_si128((const __m128i *)b), imm));
}

TEST_P(CryptoHelperPath, PclmulqdqMatchesHost)
{
    if (!host_pclmul()) {
        GTEST_SKIP() << "host CPU has no PCLMULQDQ";
    }
    PathGuard g(GetParam());
    // The last two immediates set bits that the instruction ignores: 0xee has bits 0 and 4 clear
    // and selects like 0x00, while 0xff selects like 0x11.
    static const struct {
        uint32_t imm;
        Native native;
    } forms[] = {{0x00, n_clmul<0x00>}, {0x01, n_clmul<0x01>}, {0x10, n_clmul<0x10>},
                 {0x11, n_clmul<0x11>}, {0xee, n_clmul<0xee>}, {0xff, n_clmul<0xff>}};
    for (uint64_t seed = 1; seed <= 300; seed++) {
        std::mt19937_64 rng(seed);
        ZmmRegister v, s, d;
        fill(&v, rng);
        fill(&s, rng);
        // All-ones factors give a round in which every partial product is present.
        if (seed == 2) {
            memset(&v, 0xff, sizeof v);
            memset(&s, 0xff, sizeof s);
        }
        for (const auto &f : forms) {
            uint8_t want[32];
            f.native(want, v.b, s.b);
            f.native(want + 16, v.b + 16, s.b + 16);
            // The xmm call overwrites its own first operand, while the ymm call after it reads the
            // untouched v.
            d = v;
            helper_pclmulqdq_xmm(nullptr, &d, &d, &s, f.imm);
            ASSERT_EQ(0, memcmp(d.b, want, 16)) << "imm " << f.imm << " seed " << seed;
            helper_pclmulqdq_ymm(nullptr, &d, &v, &s, f.imm);
            ASSERT_EQ(0, memcmp(d.b, want, 32)) << "ymm imm " << f.imm << " seed " << seed;
        }
    }
    ZmmRegister v = {}, s = {}, d;
    // x^63 times x is x^64, the lowest bit of the upper half, so the product must cross the
    // quadword boundary. Immediate 0x11 picks the upper quadword of both operands; the lower ones
    // are zero, so a wrong choice would give zero.
    v.q[1] = 0x8000000000000000ull;
    s.q[1] = 2;
    helper_pclmulqdq_xmm(nullptr, &d, &v, &s, 0x11);
    EXPECT_EQ(0u, d.q[0]);
    EXPECT_EQ(1u, d.q[1]);
}

INSTANTIATE_TEST_SUITE_P(Paths, CryptoHelperPath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             // Names the two runs in the test output instead of numbering them.
                             return i.param ? std::string("HostPath") : std::string("Portable");
                         });

template <int imm>
__attribute__((target("sha"))) void n_sha1rnds4(uint8_t *d, const uint8_t *a, const uint8_t *b)
{
    _mm_storeu_si128((__m128i *)d,
                     _mm_sha1rnds4_epu32(_mm_loadu_si128((const __m128i *)a),
                                         _mm_loadu_si128((const __m128i *)b), imm));
}
// The same wrapper for the two-operand SHA intrinsics, which take no immediate.
#define SHA_NATIVE(name, fn)                                                          \
    __attribute__((target("sha"))) void name(uint8_t *d, const uint8_t *a, const uint8_t *b) \
    {                                                                                 \
        _mm_storeu_si128((__m128i *)d, fn(_mm_loadu_si128((const __m128i *)a),        \
                                          _mm_loadu_si128((const __m128i *)b)));      \
    }
SHA_NATIVE(n_sha1nexte, _mm_sha1nexte_epu32)
SHA_NATIVE(n_sha1msg1, _mm_sha1msg1_epu32)
SHA_NATIVE(n_sha1msg2, _mm_sha1msg2_epu32)
SHA_NATIVE(n_sha256msg1, _mm_sha256msg1_epu32)
SHA_NATIVE(n_sha256msg2, _mm_sha256msg2_epu32)

__attribute__((target("sha"))) void n_sha256rnds2(uint8_t *d, const uint8_t *a, const uint8_t *b,
                                                  const uint8_t *k)
{
    // The instruction reads only the low two words of k, which is why the helper can take them as
    // two integers.
    _mm_storeu_si128((__m128i *)d,
                     _mm_sha256rnds2_epu32(_mm_loadu_si128((const __m128i *)a),
                                           _mm_loadu_si128((const __m128i *)b),
                                           _mm_loadu_si128((const __m128i *)k)));
}

// The SHA helpers do not consult cpuinfo, so there is one path to check and no parameter.
TEST(CryptoHelper, ShaStepsMatchHost)
{
    if (!host_sha()) {
        GTEST_SKIP() << "host CPU has no SHA extensions";
    }
    using Sha = void (*)(ZmmRegister *, ZmmRegister *, ZmmRegister *);
    // The four sha1rnds4 rows pair each helper with the immediate that selects the same round
    // function and constant on the host.
    static const struct {
        const char *name;
        Sha helper;
        Native native;
    } cases[] = {
        {"sha1rnds4 0", helper_sha1rnds4_f0, n_sha1rnds4<0>},
        {"sha1rnds4 1", helper_sha1rnds4_f1, n_sha1rnds4<1>},
        {"sha1rnds4 2", helper_sha1rnds4_f2, n_sha1rnds4<2>},
        {"sha1rnds4 3", helper_sha1rnds4_f3, n_sha1rnds4<3>},
        {"sha1nexte", helper_sha1nexte, n_sha1nexte},
        {"sha1msg1", helper_sha1msg1, n_sha1msg1},
        {"sha1msg2", helper_sha1msg2, n_sha1msg2},
        {"sha256msg1", helper_sha256msg1, n_sha256msg1},
        {"sha256msg2", helper_sha256msg2, n_sha256msg2},
    };
    for (uint64_t seed = 1; seed <= 500; seed++) {
        std::mt19937_64 rng(seed);
        ZmmRegister a, b, d;
        fill(&a, rng);
        fill(&b, rng);
        for (const auto &c : cases) {
            uint8_t want[16];
            c.native(want, a.b, b.b);
            c.helper(&d, &a, &b);
            ASSERT_EQ(0, memcmp(d.b, want, 16)) << c.name << " seed " << seed;
            // Each helper is run again with d as its first and then its second operand, to catch
            // one that writes a word before it has read all its inputs.
            d = a;
            c.helper(&d, &d, &b);
            ASSERT_EQ(0, memcmp(d.b, want, 16)) << c.name << " d == a, seed " << seed;
            d = b;
            c.helper(&d, &a, &d);
            ASSERT_EQ(0, memcmp(d.b, want, 16)) << c.name << " d == b, seed " << seed;
        }
        ZmmRegister k;
        fill(&k, rng);
        uint8_t want[16];
        n_sha256rnds2(want, a.b, b.b, k.b);
        d = a;
        // The lower half of k.q[0] is the first round's word and the upper half the second's;
        // swapping them would run the rounds in the wrong order.
        helper_sha256rnds2(&d, &d, &b, (uint32_t)k.q[0], (uint32_t)(k.q[0] >> 32));
        ASSERT_EQ(0, memcmp(d.b, want, 16)) << "sha256rnds2 seed " << seed;
    }
}

// The casts cut the message to the width, and any width other than 8, 16 or 32 takes the 64-bit
// form.
__attribute__((target("sse4.2"))) uint64_t n_crc32(uint32_t crc, uint64_t m, int bits)
{
    switch (bits) {
    case 8: return _mm_crc32_u8(crc, (uint8_t)m);
    case 16: return _mm_crc32_u16(crc, (uint16_t)m);
    case 32: return _mm_crc32_u32(crc, (uint32_t)m);
    default: return _mm_crc32_u64(crc, m);
    }
}

TEST(CryptoHelper, Crc32MatchesHost)
{
    if (!host_sse42()) {
        GTEST_SKIP() << "host CPU has no SSE4.2 CRC32";
    }
    // A fixed seed gives the same operands in each run.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; i++) {
        uint32_t crc = (uint32_t)rng();
        uint64_t m = rng();
        // The first four rounds take all pairings of an all-zero or all-ones CRC with an all-zero
        // or all-ones message: round 1 has the CRC set and the message clear, round 2 the reverse.
        if (i < 4) {
            crc = i & 1 ? 0xffffffffu : 0;
            m = i & 2 ? ~0ull : 0;
        }
        for (int bits : {8, 16, 32, 64}) {
            // The helper ignores message bits above the width.
            ASSERT_EQ(n_crc32(crc, m, bits), helper_crc32(crc, m, bits))
                << "bits " << bits << " crc " << crc << " m " << m;
        }
    }
    // Zero input stays zero, as the helper adds no inversion of its own.
    EXPECT_EQ(0u, helper_crc32(0, 0, 32));
    // CRC-32C check value of "123456789".
    uint32_t c = 0xffffffffu;
    for (char ch : std::string("123456789")) {
        // Feeding the result back one byte at a time also shows that successive calls chain. The
        // cast keeps a negative char from being sign-extended.
        c = (uint32_t)helper_crc32(c, (uint8_t)ch, 8);
    }
    // The final complement belongs to the CRC-32C definition and is applied here, outside the
    // helper.
    EXPECT_EQ(0xE3069283u, c ^ 0xffffffffu);
}

}  // namespace
