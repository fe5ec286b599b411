// AES round primitives, block cipher and carry-less products: FIPS-197
// vectors, GCM vectors through a GHASH built on clmul_64_gen, and the host
// CPU's AES-NI and PCLMULQDQ instructions as a peer.
#include "crypto/aes.h"

#include <gtest/gtest.h>
#include <immintrin.h>
#include <random>
#include <string.h>
#include <string>
#include <vector>

namespace {

// Reads two digits per byte; an odd last digit would be ignored. std::stoul throws if a pair does
// not start with a number.
std::vector<uint8_t> hex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        v.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    }
    return v;
}

// Emits lowercase digits, so the expected strings in these tests have to be lowercase for the text
// comparison to match.
std::string tohex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// One key size with its expected ciphertext in hex; the plaintext kFipsPlain is common to all
// sizes.
struct Fips197Case {
    int bits;
    const char *key, *ct;
};

const Fips197Case kFips197[] = {
    {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};
const char kFipsPlain[] = "00112233445566778899aabbccddeeff";

// Checks both directions for each key size. Decryption takes the ciphertext just produced and its
// own schedule, since the encryption schedule does not fit YAVO_AES_decrypt.
TEST(AesBlock, Fips197AppendixC)
{
    for (const auto &c : kFips197) {
        SCOPED_TRACE(c.bits);
        auto key = hex(c.key), pt = hex(kFipsPlain);
        AesKeySchedule ek, dk;
        ASSERT_EQ(YAVO_AES_set_encrypt_key(key.data(), c.bits, &ek), 0);
        ASSERT_EQ(YAVO_AES_set_decrypt_key(key.data(), c.bits, &dk), 0);
        uint8_t out[16], back[16];
        YAVO_AES_encrypt(pt.data(), out, &ek);
        EXPECT_EQ(tohex(out, 16), c.ct);
        YAVO_AES_decrypt(out, back, &dk);
        EXPECT_EQ(tohex(back, 16), kFipsPlain);
    }
}

TEST(AesBlock, KeySetterRefusals)
{
    // 32 bytes cover the largest key, so the refusals below depend on the size argument or a null
    // pointer and not on the buffer.
    uint8_t key[32] = {};
    AesKeySchedule ks;
    EXPECT_EQ(YAVO_AES_set_encrypt_key(nullptr, 128, &ks), -1);
    EXPECT_EQ(YAVO_AES_set_encrypt_key(key, 128, nullptr), -1);
    EXPECT_EQ(YAVO_AES_set_decrypt_key(nullptr, 128, &ks), -1);
    EXPECT_EQ(YAVO_AES_set_encrypt_key(key, 160, &ks), -2);
    // A refused size must also leave the schedule marked unusable, besides returning -2.
    EXPECT_EQ(ks.rounds, 0);
    EXPECT_EQ(YAVO_AES_set_decrypt_key(key, 64, &ks), -2);
}

// Unpacks four schedule words, most significant byte first, into the natural byte order that the
// `_gen` primitives take.
AesBlockState round_key(const AesKeySchedule &ks, int round)
{
    AesBlockState s;
    for (int i = 0; i < 4; i++) {
        uint32_t w = ks.rd_key[4 * round + i];
        s.b[4 * i] = (uint8_t)(w >> 24);
        s.b[4 * i + 1] = (uint8_t)(w >> 16);
        s.b[4 * i + 2] = (uint8_t)(w >> 8);
        s.b[4 * i + 3] = (uint8_t)w;
    }
    return s;
}

// Reversal is its own inverse, so this converts to the `_genrev` order and back again.
AesBlockState reversed(const AesBlockState &s)
{
    AesBlockState r;
    for (int i = 0; i < 16; i++) {
        r.b[i] = s.b[15 - i];
    }
    return r;
}

// Rebuilds AES-128 from single rounds, running the natural and reversed forms side by side.
// Comparing them after every round shows at which round they first part.
TEST(AesRounds, EncryptWithRoundPrimitives)
{
    auto key = hex(kFips197[0].key), pt = hex(kFipsPlain);
    AesKeySchedule ks;
    ASSERT_EQ(YAVO_AES_set_encrypt_key(key.data(), 128, &ks), 0);
    AesBlockState st, rev;
    AesBlockState k0 = round_key(ks, 0);
    for (int i = 0; i < 16; i++) {
        // Round 0 is only a key addition, so it is done by hand before the loop.
        st.b[i] = pt[i] ^ k0.b[i];
    }
    rev = reversed(st);
    for (int r = 1; r <= 10; r++) {
        AesBlockState k = round_key(ks, r), kr = reversed(k);
        // Rounds 1 to 9 mix columns and round 10 does not, which calls for the other primitive.
        if (r < 10) {
            aesenc_SB_SR_MC_AK_gen(&st, &st, &k);
            aesenc_SB_SR_MC_AK_genrev(&rev, &rev, &kr);
        } else {
            aesenc_SB_SR_AK_gen(&st, &st, &k);
            aesenc_SB_SR_AK_genrev(&rev, &rev, &kr);
        }
        AesBlockState check = reversed(rev);
        ASSERT_EQ(memcmp(check.b, st.b, 16), 0) << "round " << r;
    }
    EXPECT_EQ(tohex(st.b, 16), kFips197[0].ct);
}

// Decrypts the same block with both arrangements of the inverse cipher, which use different key
// schedules but must arrive at the same plaintext.
TEST(AesRounds, DecryptWithRoundPrimitives)
{
    auto key = hex(kFips197[0].key), ct = hex(kFips197[0].ct);
    AesKeySchedule ek, dk;
    ASSERT_EQ(YAVO_AES_set_encrypt_key(key.data(), 128, &ek), 0);
    ASSERT_EQ(YAVO_AES_set_decrypt_key(key.data(), 128, &dk), 0);

    // Equivalent inverse cipher, as AESDEC runs it: round keys of the
    // decryption schedule, InvMixColumns before AddRoundKey.
    AesBlockState a, d0 = round_key(dk, 0);
    // Round key 0 of the decryption schedule is the last encryption round key, so this undoes the
    // final key addition.
    for (int i = 0; i < 16; i++) {
        a.b[i] = ct[i] ^ d0.b[i];
    }
    for (int r = 1; r <= 10; r++) {
        AesBlockState k = round_key(dk, r);
        if (r < 10) {
            aesdec_ISB_ISR_IMC_AK_gen(&a, &a, &k);
        } else {
            aesdec_ISB_ISR_AK_gen(&a, &a, &k);
        }
    }
    EXPECT_EQ(tohex(a.b, 16), kFipsPlain);

    // The straight inverse cipher: encryption round keys in reverse order,
    // InvMixColumns after AddRoundKey; the reversed variant alongside.
    AesBlockState b, k10 = round_key(ek, 10);
    for (int i = 0; i < 16; i++) {
        b.b[i] = ct[i] ^ k10.b[i];
    }
    AesBlockState brev = reversed(b);
    // The encryption keys are used unmodified from round 9 down to 0. Key 10 has already been
    // applied, and the round with key 0 skips InvMixColumns.
    for (int r = 9; r >= 0; r--) {
        AesBlockState k = round_key(ek, r), kr = reversed(k);
        if (r > 0) {
            aesdec_ISB_ISR_AK_IMC_gen(&b, &b, &k);
            aesdec_ISB_ISR_AK_IMC_genrev(&brev, &brev, &kr);
        } else {
            aesdec_ISB_ISR_AK_gen(&b, &b, &k);
            aesdec_ISB_ISR_AK_genrev(&brev, &brev, &kr);
        }
    }
    EXPECT_EQ(tohex(b.b, 16), kFipsPlain);
    AesBlockState back = reversed(brev);
    EXPECT_EQ(tohex(back.b, 16), kFipsPlain);
}

// Checks that the two mixes cancel in both byte orders, and that the reversed mix equals the
// reversal of the natural result. The fixed seed repeats the same 64 inputs on each run.
TEST(AesRounds, InvMixColumnsUndoesMixColumns)
{
    std::mt19937_64 rng(7);
    for (int n = 0; n < 64; n++) {
        AesBlockState in, mc, back;
        in.d[0] = rng();
        in.d[1] = rng();
        aesenc_MC_gen(&mc, &in);
        aesdec_IMC_gen(&back, &mc);
        ASSERT_EQ(memcmp(in.b, back.b, 16), 0);
        AesBlockState r = reversed(in), rmc, rback;
        aesenc_MC_genrev(&rmc, &r);
        AesBlockState mcr = reversed(mc);
        ASSERT_EQ(memcmp(rmc.b, mcr.b, 16), 0);
        aesdec_IMC_genrev(&rback, &rmc);
        ASSERT_EQ(memcmp(rback.b, r.b, 16), 0);
    }
}

// The host CPU as a peer for the x86 helpers' primitives.
__attribute__((target("aes,sse4.1"))) void host_rounds(const AesBlockState &st, const AesBlockState &k,
                                                       AesBlockState out[5])
{
    // Unaligned loads and stores are used because AesBlockState does not promise the 16-byte
    // alignment that the aligned forms require. The order of out must match the order of ours in
    // the test that follows.
    __m128i s = _mm_loadu_si128((const __m128i *)st.b);
    __m128i kk = _mm_loadu_si128((const __m128i *)k.b);
    _mm_storeu_si128((__m128i *)out[0].b, _mm_aesenc_si128(s, kk));
    _mm_storeu_si128((__m128i *)out[1].b, _mm_aesenclast_si128(s, kk));
    _mm_storeu_si128((__m128i *)out[2].b, _mm_aesdec_si128(s, kk));
    _mm_storeu_si128((__m128i *)out[3].b, _mm_aesdeclast_si128(s, kk));
    _mm_storeu_si128((__m128i *)out[4].b, _mm_aesimc_si128(s));
}

TEST(AesRounds, MatchHostAesInstructions)
{
    // This has to come before host_rounds, whose instructions would fault on a CPU lacking them.
    if (!__builtin_cpu_supports("aes")) {
        GTEST_SKIP() << "host CPU has no AES instructions";
    }
    std::mt19937_64 rng(11);
    for (int n = 0; n < 256; n++) {
        AesBlockState s, k, host[5], ours[5];
        s.d[0] = rng();
        s.d[1] = rng();
        k.d[0] = rng();
        k.d[1] = rng();
        host_rounds(s, k, host);
        aesenc_SB_SR_MC_AK_gen(&ours[0], &s, &k);
        aesenc_SB_SR_AK_gen(&ours[1], &s, &k);
        // AESDEC applies InvMixColumns before adding the key, so its peer is the IMC_AK form and
        // not the AK_IMC one.
        aesdec_ISB_ISR_IMC_AK_gen(&ours[2], &s, &k);
        aesdec_ISB_ISR_AK_gen(&ours[3], &s, &k);
        aesdec_IMC_gen(&ours[4], &s);
        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(memcmp(host[i].b, ours[i].b, 16), 0) << "primitive " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Carry-less multiplication

TEST(Clmul, FixedProducts)
{
    // Squaring without carries sends bit i to bit 2i, so 64 ones become ones at the even positions
    // 0 to 126, which is 0x5555555555555555 in both halves.
    Int128Pair r = clmul_64_gen(~0ull, ~0ull);
    EXPECT_EQ(r.lo, r.hi);
    EXPECT_EQ(r.lo, 0x5555555555555555ull);
    EXPECT_EQ(clmul_32(0x80000000u, 2), 1ull << 32);
    // (x + 1)^2 is x^2 + 1, because the two middle terms cancel: 5, where ordinary multiplication
    // gives 9.
    EXPECT_EQ(clmul_32(3, 3), 5u);
    r = clmul_64_gen(1ull << 63, 1ull << 63);
    EXPECT_EQ(r.lo, 0u);
    EXPECT_EQ(r.hi, 1ull << 62);
}

// Plain one-product reference for the lane versions. Result bits above 63 are lost, so operands of
// up to 32 bits, as used here, are fully covered.
uint64_t ref_clmul(uint64_t a, uint64_t b, int bits)
{
    uint64_t r = 0;
    for (int i = 0; i < bits; i++) {
        if ((a >> i) & 1) {
            r ^= b << i;
        }
    }
    return r;
}

// Assembles each expected result one lane at a time and compares it with the lane-parallel
// functions.
TEST(Clmul, NarrowLanesMatchPerLaneProducts)
{
    std::mt19937_64 rng(3);
    for (int n = 0; n < 200; n++) {
        uint64_t a = rng(), b = rng();
        uint64_t low8 = 0, even8 = 0, odd8 = 0, packed = 0, even16 = 0, odd16 = 0;
        for (int i = 0; i < 8; i++) {
            // Only the low byte of each product is kept, matching clmul_8x8_low.
            low8 |= (ref_clmul((a >> (8 * i)) & 0xff, (b >> (8 * i)) & 0xff, 8) & 0xff) << (8 * i);
        }
        for (int i = 0; i < 4; i++) {
            // The three variants differ in where lane i takes its bytes: bit 16 * i for even, 16 *
            // i + 8 for odd, 8 * i for packed. A product of two bytes has at most 15 bits, so the
            // ORed lanes cannot overlap.
            even8 |= ref_clmul((a >> (16 * i)) & 0xff, (b >> (16 * i)) & 0xff, 8) << (16 * i);
            odd8 |= ref_clmul((a >> (16 * i + 8)) & 0xff, (b >> (16 * i + 8)) & 0xff, 8) << (16 * i);
            packed |= ref_clmul((a >> (8 * i)) & 0xff, (b >> (8 * i)) & 0xff, 8) << (16 * i);
        }
        for (int i = 0; i < 2; i++) {
            even16 |= ref_clmul((a >> (32 * i)) & 0xffff, (b >> (32 * i)) & 0xffff, 16) << (32 * i);
            odd16 |= ref_clmul((a >> (32 * i + 16)) & 0xffff, (b >> (32 * i + 16)) & 0xffff, 16) << (32 * i);
        }
        ASSERT_EQ(clmul_8x8_low(a, b), low8);
        ASSERT_EQ(clmul_8x4_even(a, b), even8);
        ASSERT_EQ(clmul_8x4_odd(a, b), odd8);
        ASSERT_EQ(clmul_8x4_packed((uint32_t)a, (uint32_t)b), packed);
        ASSERT_EQ(clmul_16x2_even(a, b), even16);
        ASSERT_EQ(clmul_16x2_odd(a, b), odd16);
        ASSERT_EQ(clmul_32((uint32_t)a, (uint32_t)b), ref_clmul((uint32_t)a, (uint32_t)b, 32));
    }
}

__attribute__((target("pclmul,sse4.1"))) Int128Pair host_clmul(uint64_t a, uint64_t b)
{
    // The immediate 0 selects the low 64-bit half of both operands, which is where a and b were
    // placed.
    __m128i r = _mm_clmulepi64_si128(_mm_set_epi64x(0, (long long)a), _mm_set_epi64x(0, (long long)b), 0);
    return {(uint64_t)_mm_extract_epi64(r, 0), (uint64_t)_mm_extract_epi64(r, 1)};
}

TEST(Clmul, MatchesHostPclmulqdq)
{
    if (!__builtin_cpu_supports("pclmul")) {
        GTEST_SKIP() << "host CPU has no PCLMULQDQ";
    }
    std::mt19937_64 rng(5);
    for (int n = 0; n < 1000; n++) {
        uint64_t a = rng(), b = rng();
        Int128Pair h = host_clmul(a, b), o = clmul_64_gen(a, b);
        ASSERT_EQ(h.lo, o.lo);
        ASSERT_EQ(h.hi, o.hi);
    }
}

// GHASH multiplication in GF(2^128) built on clmul_64_gen: blocks are
// bit-reflected into polynomials, multiplied, reduced by
// x^128 + x^7 + x^2 + x + 1 and reflected back.
struct U128 {
    // lo holds coefficients x^0 to x^63, hi holds x^64 to x^127.
    uint64_t lo, hi;
};

U128 reflect(const uint8_t *b)
{
    // Bit 0 of byte 0 in GCM order (the most significant) is coefficient 0.
    U128 r = {0, 0};
    for (int i = 0; i < 128; i++) {
        if (b[i / 8] & (0x80 >> (i % 8))) {
            (i < 64 ? r.lo : r.hi) |= 1ull << (i % 64);
        }
    }
    return r;
}

// Exact inverse of reflect. The buffer is cleared first because the loop only sets bits.
void unreflect(U128 v, uint8_t *b)
{
    memset(b, 0, 16);
    for (int i = 0; i < 128; i++) {
        if (((i < 64 ? v.lo : v.hi) >> (i % 64)) & 1) {
            b[i / 8] |= 0x80 >> (i % 8);
        }
    }
}

// Replaces x with x * h. The operands are copied out by reflect first, so x can serve as both
// input and output.
void gf128_mul(uint8_t *x, const uint8_t *h)
{
    U128 a = reflect(x), b = reflect(h);
    Int128Pair ll = clmul_64_gen(a.lo, b.lo), hh = clmul_64_gen(a.hi, b.hi);
    Int128Pair lh = clmul_64_gen(a.lo, b.hi), hl = clmul_64_gen(a.hi, b.lo);
    // Schoolbook product of two-word values: the cross products weigh x^64, so their low halves
    // join word 1 and their high halves word 2.
    uint64_t p[4] = {ll.lo, ll.hi ^ lh.lo ^ hl.lo, hh.lo ^ lh.hi ^ hl.hi, hh.hi};
    // The highest possible degree is 127 + 127 = 254. Going downwards matters because folding can
    // set bits that still need reducing: bit 254 with t = 7 lands on 133, which a later pass
    // handles.
    for (int k = 254; k >= 128; k--) {
        if ((p[k / 64] >> (k % 64)) & 1) {
            p[k / 64] ^= 1ull << (k % 64);
            // x^128 equals x^7 + x^2 + x + 1, so a bit at k is replaced by bits at k - 128 plus 0,
            // 1, 2 and 7.
            for (int t : {0, 1, 2, 7}) {
                int j = k - 128 + t;
                p[j / 64] ^= 1ull << (j % 64);
            }
        }
    }
    // The loop has cleared everything from x^128 upwards, so the two low words are the whole
    // result.
    unreflect({p[0], p[1]}, x);
}

TEST(Clmul, GcmVectorsThroughGhash)
{
    // GCM test cases 1 and 2: zero key, zero 96-bit IV, empty plaintext and
    // one zero block.
    uint8_t key[16] = {}, zero[16] = {}, h[16], j0[16] = {}, ekj0[16];
    AesKeySchedule ks;
    ASSERT_EQ(YAVO_AES_set_encrypt_key(key, 128, &ks), 0);
    // The hash key is the encryption of the zero block.
    YAVO_AES_encrypt(zero, h, &ks);
    EXPECT_EQ(tohex(h, 16), "66e94bd4ef8a2c3b884cfa59ca342b2e");
    j0[15] = 1;
    YAVO_AES_encrypt(j0, ekj0, &ks);
    // With no data GHASH is zero, so this encrypted counter block is itself the tag of the first
    // case.
    EXPECT_EQ(tohex(ekj0, 16), "58e2fccefa7e3061367f1d57a4e7455a");

    uint8_t ctr[16] = {}, c[16];
    // Counter 1 is reserved for the tag, so data starts at 2. The plaintext is zero, which makes
    // the ciphertext equal to the key stream.
    ctr[15] = 2;
    YAVO_AES_encrypt(ctr, c, &ks);
    EXPECT_EQ(tohex(c, 16), "0388dace60b6a392f328c2b971b2fe78");

    uint8_t y[16] = {}, lens[16] = {};
    // The length block has the additional data's bit count in its first eight bytes, here zero,
    // and the ciphertext's in the last eight, big-endian.
    lens[15] = 128;  // bit length of the ciphertext
    // GHASH takes the ciphertext block first and the length block second, multiplying by h after
    // each XOR. Masking with ekj0 at the end gives the tag.
    for (int i = 0; i < 16; i++) {
        y[i] ^= c[i];
    }
    gf128_mul(y, h);
    for (int i = 0; i < 16; i++) {
        y[i] ^= lens[i];
    }
    gf128_mul(y, h);
    for (int i = 0; i < 16; i++) {
        y[i] ^= ekj0[i];
    }
    EXPECT_EQ(tohex(y, 16), "ab6e47d42cec13bdf53a67b21257bddf");
}

}  // namespace
