// The host-accelerated AES round and carry-less multiply entry points. This
// file alone is compiled for the AES and PCLMULQDQ instructions; the
// helpers call into it only when the host feature word has them.
#include <immintrin.h>

#include "target/i386/tcg/vec-helper.h"

void aesenc_SB_SR_MC_AK_accel(uint8_t r[16], const uint8_t st[16], const uint8_t rk[16])
{
    __m128i v = _mm_loadu_si128((const __m128i *)st), k = _mm_loadu_si128((const __m128i *)rk);
    _mm_storeu_si128((__m128i *)r, _mm_aesenc_si128(v, k));
}

void aesenc_SB_SR_AK_accel(uint8_t r[16], const uint8_t st[16], const uint8_t rk[16])
{
    __m128i v = _mm_loadu_si128((const __m128i *)st), k = _mm_loadu_si128((const __m128i *)rk);
    _mm_storeu_si128((__m128i *)r, _mm_aesenclast_si128(v, k));
}

void aesdec_ISB_ISR_IMC_AK_accel(uint8_t r[16], const uint8_t st[16], const uint8_t rk[16])
{
    __m128i v = _mm_loadu_si128((const __m128i *)st), k = _mm_loadu_si128((const __m128i *)rk);
    _mm_storeu_si128((__m128i *)r, _mm_aesdec_si128(v, k));
}

void aesdec_ISB_ISR_AK_accel(uint8_t r[16], const uint8_t st[16], const uint8_t rk[16])
{
    __m128i v = _mm_loadu_si128((const __m128i *)st), k = _mm_loadu_si128((const __m128i *)rk);
    _mm_storeu_si128((__m128i *)r, _mm_aesdeclast_si128(v, k));
}

void aesdec_IMC_accel(uint8_t r[16], const uint8_t st[16])
{
    __m128i v = _mm_loadu_si128((const __m128i *)st);
    _mm_storeu_si128((__m128i *)r, _mm_aesimc_si128(v));
}

void clmul_64_accel(uint64_t a, uint64_t b, uint64_t *lo, uint64_t *hi)
{
    __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128((long long)a),
                                     _mm_cvtsi64_si128((long long)b), 0);
    *lo = (uint64_t)_mm_cvtsi128_si64(p);
    *hi = (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(p, p));
}
