// Masked stores and gathers through the software TLB of a vCPU over guest
// RAM: results against the host's own VPGATHER, VPMASKMOV and MASKMOVDQU
// run on the same RAM, and the fault rules (elements done before a fault
// stay done, a clear mask touches nothing).
#include "target/i386/tcg/system/sys_test_util.h"
#include "target/i386/tcg/vec-helper-common.h"
#include "target/i386/tcg/vec-helper-test.h"

using namespace vectest;

namespace {

constexpr uint64_t kData = 0x100000;     // 1 MiB of mapped data
// The hole lies below kData, so a gather based at kData reaches it with a negative index. The last
// dword of the page before it, at 0x7fffc, is still mapped.
constexpr uint64_t kHole = 0x80000;      // one unmapped page
constexpr uint64_t kDataSize = 0x100000;

class VecHelperMem : public X86SysTest {
protected:
    void SetUp() override
    {
        X86SysTest::SetUp();
        // 32-bit paging, identity over the first 4 MiB except one page.
        X86CpuArchState *e = env();
        // Entry 0 of the page directory at 0x1000 points to the page table at 0x2000. The low bits
        // 7 mean present, writable and user. One directory entry spans the 1024 * 4 KiB = 4 MiB
        // that the loop fills.
        wrl(0x1000, 0x2000 | 7);
        for (uint32_t p = 0; p < 1024; p++) {
            wrl(0x2000 + 4 * p, p * 4096 | (p * 4096 == kHole ? 0 : 7));
        }
        // Protection (bit 0) and paging (bit 31) go on together, after the tables are written.
        // With CR4 zero there is no PAE, so the walk uses the 4-byte entries laid out above.
        e->cr[0] = 1 | (1u << 31);
        e->cr[3] = 0x1000;
        e->cr[4] = 0;
        e->hflags = HF_PE_MASK;
        std::mt19937_64 rng(7);
        for (uint64_t a = kData; a < kData + kDataSize; a += 8) {
            wrq(a, rng());
        }
    }
    uint8_t *host(uint64_t pa) { return ram_ + pa; }
};

// S is a template argument because the gather intrinsics need a compile-time scale. d supplies the
// elements whose mask sign bit is clear and receives the result. The intrinsics do not return the
// cleared mask, so m stays as it was and the caller has to clear its expected copy. The caller
// must check for AVX2 first.
template <int S>
__attribute__((target("avx2"), noinline)) void host_gather(int kind, int w, uint8_t *d, uint8_t *m, const uint8_t *idx,
                                                           const uint8_t *base)
{
    if (w == 16) {
        __m128i src = _mm_loadu_si128((const __m128i *)d), mask = _mm_loadu_si128((const __m128i *)m),
                ix = _mm_loadu_si128((const __m128i *)idx), r;
        switch (kind) {
        case 0: r = _mm_mask_i32gather_epi32(src, (const int *)base, ix, mask, S); break;
        case 1: r = _mm_mask_i32gather_epi64(src, (const long long *)base, ix, mask, S); break;
        case 2: r = _mm_mask_i64gather_epi32(src, (const int *)base, ix, mask, S); break;
        default: r = _mm_mask_i64gather_epi64(src, (const long long *)base, ix, mask, S); break;
        }
        _mm_storeu_si128((__m128i *)d, r);
    } else {
        __m256i src = _mm256_loadu_si256((const __m256i *)d), mask = _mm256_loadu_si256((const __m256i *)m),
                ix = _mm256_loadu_si256((const __m256i *)idx), r;
        switch (kind) {
        case 0: r = _mm256_mask_i32gather_epi32(src, (const int *)base, ix, mask, S); break;
        case 1: r = _mm256_mask_i32gather_epi64(src, (const long long *)base, _mm256_castsi256_si128(ix), mask, S); break;
        case 2:
            // Four qword indices give four dwords, so source, mask and result are 128 bits wide.
            // The widening cast leaves the upper half undefined, and the test overwrites that half
            // with zeros before it compares.
            r = _mm256_castsi128_si256(_mm256_mask_i64gather_epi32(_mm256_castsi256_si128(src), (const int *)base, ix,
                                                                   _mm256_castsi256_si128(mask), S));
            break;
        default: r = _mm256_mask_i64gather_epi64(src, (const long long *)base, ix, mask, S); break;
        }
        _mm256_storeu_si256((__m256i *)d, r);
    }
}

using Gather = void (*)(X86CpuArchState *, ZmmRegister *, ZmmRegister *, ZmmRegister *, uint64_t, uint32_t, uint64_t);

TEST_F(VecHelperMem, GathersMatchHost)
{
    if (!host_has(F_AVX2)) {
        GTEST_SKIP() << "host CPU has no AVX2";
    }
    static const Gather helpers[4][2] = {{helper_vpgatherdd_xmm, helper_vpgatherdd_ymm},
                                         {helper_vpgatherdq_xmm, helper_vpgatherdq_ymm},
                                         {helper_vpgatherqd_xmm, helper_vpgatherqd_ymm},
                                         {helper_vpgatherqq_xmm, helper_vpgatherqq_ymm}};
    static void (*const natives[4])(int, int, uint8_t *, uint8_t *, const uint8_t *, const uint8_t *) = {
        host_gather<1>, host_gather<2>, host_gather<4>, host_gather<8>};
    // The middle of the data, 0x180000. An index from -8192 to 8191 at scale 8 moves at most 64
    // KiB either way, so reads stay well inside the 1 MiB and miss the hole.
    const uint64_t base = kData + kDataSize / 2;
    for (int seed = 1; seed <= 200; seed++) {
        std::mt19937_64 rng(seed);
        for (int kind = 0; kind < 4; kind++) {
            for (int w : {16, 32}) {
                uint32_t scale = rng() % 4;
                ZmmRegister d, m, ix;
                fill_int(d.b, 64, rng);
                fill_int(m.b, 64, rng);
                bool qidx = kind >= 2;
                // Indices within +-64 KiB / 8 so every address is mapped data.
                for (int i = 0; i < 8; i++) {
                    int64_t v = (int64_t)(rng() % 16384) - 8192;
                    if (qidx) {
                        ix.q[i] = (uint64_t)v;
                    } else {
                        vec::put<int32_t>(ix.b, i, (int32_t)v);
                        vec::put<int32_t>(ix.b, i + 8, (int32_t)v);
                    }
                }
                ZmmRegister want_d = d, want_m = m;
                natives[scale](kind, w, want_d.b, want_m.b, ix.b, host(base));
                memset(want_m.b, 0, w);  // the host clears the whole mask
                if (kind == 2) {
                    memset(want_d.b + w / 2, 0, w / 2);
                }
                ZmmRegister got_d = d, got_m = m;
                int r = run([&] { helpers[kind][w == 32](env(), &got_d, &got_m, &ix, base, scale, ~0ull); });
                ASSERT_EQ(-2, r);
                ASSERT_EQ(0, memcmp(got_d.b, want_d.b, w)) << "kind " << kind << " width " << w << " seed " << seed;
                ASSERT_EQ(0, memcmp(got_m.b, want_m.b, w)) << "kind " << kind << " width " << w << " seed " << seed;
                ASSERT_EQ(0, memcmp(got_d.b + w, d.b + w, 64 - w));
            }
        }
    }
}

TEST_F(VecHelperMem, GatherFaultKeepsCompletedElements)
{
    ZmmRegister d, m, ix;
    memset(d.b, 0xaa, 64);
    memset(m.b, 0xff, 64);
    for (int i = 0; i < 8; i++) {
        vec::put<int32_t>(ix.b, i, i);
    }
    // (0x80000 - 0x100000) / 4 is taken modulo 2^64, but its low 32 bits are 0xfffe0000, or
    // -131072. Times 4 and added to kData, that is 0x80000 again, the start of the hole.
    vec::put<int32_t>(ix.b, 2, (int32_t)((kHole - kData) / 4));  // element 2 in the hole
    int r = run([&] { helper_vpgatherdd_ymm(env(), &d, &m, &ix, kData, 2, ~0ull); });
    EXPECT_EQ(EXCP0E_PAGE, r);
    EXPECT_EQ(kHole, env()->cr[2]);
    EXPECT_EQ(rdl(kData), vec::get<uint32_t>(d.b, 0));
    EXPECT_EQ(rdl(kData + 4), vec::get<uint32_t>(d.b, 1));
    // Mask elements are cleared as their loads complete, so a restarted instruction goes on at
    // element 2 and does not read elements 0 and 1 again.
    EXPECT_EQ(0u, vec::get<uint32_t>(m.b, 0));
    EXPECT_EQ(0u, vec::get<uint32_t>(m.b, 1));
    for (int i = 2; i < 8; i++) {
        EXPECT_EQ(0xaaaaaaaau, vec::get<uint32_t>(d.b, i));
        EXPECT_EQ(0xffffffffu, vec::get<uint32_t>(m.b, i));
    }
    // A clear mask loads nothing, even from the hole.
    memset(m.b, 0, 64);
    r = run([&] { helper_vpgatherdd_ymm(env(), &d, &m, &ix, kData, 2, ~0ull); });
    EXPECT_EQ(-2, r);
    EXPECT_EQ(0xaaaaaaaau, vec::get<uint32_t>(d.b, 2));
    // Index -1 with scale 3 reads from base - 8; the address mask wraps.
    memset(m.b, 0xff, 64);
    ix.q[0] = ~0ull;
    r = run([&] { helper_vpgatherdq_xmm(env(), &d, &m, &ix, kData + 64, 3, ~0ull); });
    EXPECT_EQ(-2, r);
    EXPECT_EQ(rdq(kData + 56), d.q[0]);
    memset(m.b, 0xff, 64);
    // Base plus index -1 is 0x100100007, which the 32-bit address mask cuts to 0x100007, or kData
    // + 7. Index element 1 is left over from the dword indices as 0x3fffe0000 and wraps to
    // 0xe0008, a mapped address, so it does not fault either.
    r = run([&] { helper_vpgatherqq_xmm(env(), &d, &m, &ix, 0x100000000ull + kData + 8, 0, 0xffffffffull); });
    EXPECT_EQ(-2, r);
    EXPECT_EQ(rdq(kData + 7), d.q[0]);
}

// kind 0 stores dwords, 1 qwords and 2 bytes. The byte form takes the data before the mask and
// ignores w, as it handles 16 bytes. mem needs no alignment.
__attribute__((target("avx2"), noinline)) void host_maskstore(int kind, int w, uint8_t *mem, const uint8_t *mask,
                                                              const uint8_t *data)
{
    if (kind == 2) {
        _mm_maskmoveu_si128(_mm_loadu_si128((const __m128i *)data), _mm_loadu_si128((const __m128i *)mask), (char *)mem);
        return;
    }
    if (w == 16) {
        __m128i m = _mm_loadu_si128((const __m128i *)mask), v = _mm_loadu_si128((const __m128i *)data);
        kind == 0 ? _mm_maskstore_epi32((int *)mem, m, v) : _mm_maskstore_epi64((long long *)mem, m, v);
    } else {
        __m256i m = _mm256_loadu_si256((const __m256i *)mask), v = _mm256_loadu_si256((const __m256i *)data);
        kind == 0 ? _mm256_maskstore_epi32((int *)mem, m, v) : _mm256_maskstore_epi64((long long *)mem, m, v);
    }
}

TEST_F(VecHelperMem, MaskedStoresMatchHost)
{
    if (!host_has(F_AVX2)) {
        GTEST_SKIP() << "host CPU has no AVX2";
    }
    for (int seed = 1; seed <= 300; seed++) {
        std::mt19937_64 rng(seed);
        for (int kind = 0; kind < 3; kind++) {
            for (int w : {16, 32}) {
                if (kind == 2 && w == 32) {
                    continue;
                }
                ZmmRegister mask, data;
                fill_int(mask.b, 64, rng);
                fill_int(data.b, 64, rng);
                // The offset is at most 3999, so even a 32-byte store ends by offset 4031 and
                // stays within one page, at any alignment. addr - 8 may fall just below kData,
                // which is mapped too.
                uint64_t addr = kData + rng() % 4000;
                // 8 bytes ahead of the store, up to 32 stored and at least 8 behind it, so the
                // comparison also catches a write outside the operand.
                uint8_t want[48], before[48];
                memcpy(before, host(addr - 8), 48);
                // The host stores into a copy of the guest bytes.
                memcpy(want, before, 48);
                host_maskstore(kind, w, want + 8, mask.b, data.b);
                int r = run([&] {
                    switch (kind) {
                    case 0: (w == 16 ? helper_vpmaskmovd_st_xmm : helper_vpmaskmovd_st_ymm)(env(), &mask, &data, addr); break;
                    case 1: (w == 16 ? helper_vpmaskmovq_st_xmm : helper_vpmaskmovq_st_ymm)(env(), &mask, &data, addr); break;
                    // This helper takes the data first and the mask second, the reverse of the two
                    // vpmaskmov helpers.
                    default: helper_maskmov_xmm(env(), &data, &mask, addr); break;
                    }
                });
                ASSERT_EQ(-2, r);
                ASSERT_EQ(0, memcmp(host(addr - 8), want, 48)) << "kind " << kind << " width " << w << " seed " << seed;
            }
        }
    }
}

TEST_F(VecHelperMem, MaskedStoreFaultsOnlyWhereTheMaskIsSet)
{
    ZmmRegister mask = {}, data;
    memset(data.b, 0x5a, 64);
    // An all-zero mask writes nothing and does not fault, even in the hole.
    EXPECT_EQ(-2, run([&] { helper_maskmov_xmm(env(), &data, &mask, kHole); }));
    EXPECT_EQ(-2, run([&] { helper_vpmaskmovq_st_ymm(env(), &mask, &data, kHole); }));
    // Stores before the faulting element stay in memory.
    vec::put<uint32_t>(mask.b, 0, 0x80000000u);
    // The sign bit alone selects an element. Element 0 goes to the last dword before the hole,
    // element 1 to kHole itself.
    vec::put<uint32_t>(mask.b, 1, 0x80000000u);
    wrl(kHole - 4, 0);
    EXPECT_EQ(EXCP0E_PAGE, run([&] { helper_vpmaskmovd_st_xmm(env(), &mask, &data, kHole - 4); }));
    EXPECT_EQ(0x5a5a5a5au, rdl(kHole - 4));
    // MMX byte mask.
    MmxReg md, mm;
    md.q = 0x8877665544332211ull;
    // Mask bytes 0, 5 and 7 have their top bit set, so the data bytes 0x11, 0x66 and 0x88 are
    // stored and the other five stay zero.
    mm.q = 0x8000800000000080ull;
    wrq(kData, 0);
    EXPECT_EQ(-2, run([&] { helper_maskmov_mmx(env(), &md, &mm, kData); }));
    EXPECT_EQ(0x8800660000000011ull, rdq(kData));
}

}  // namespace
