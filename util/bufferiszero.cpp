// Zero detection. Short buffers use word loads; 256 bytes and more go to the
// routine selected at start-up (integer, SSE2 or AVX2), each of which
// accumulates eight independent loads per block.
#include "util/bufferiszero.h"

#include <immintrin.h>

#include "util/cpuinfo.h"

static inline uint64_t ldq_unaligned(const void *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline uint32_t ldl_unaligned(const void *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static bool buffer_is_zero_int_lt256(const void *buf, size_t len)
{
    uint64_t t;
    const uint64_t *p, *e;

    // Use unaligned memory access functions to handle the beginning and end
    // of the buffer, with a couple of loops handling the middle aligned
    // section.
    if (len <= 8) {
        return (ldl_unaligned(buf) | ldl_unaligned((const char *)buf + len - 4)) == 0;
    }

    t = ldq_unaligned(buf) | ldq_unaligned((const char *)buf + len - 8);
    p = (const uint64_t *)(((uintptr_t)buf + 8) & -8);
    e = (const uint64_t *)(((uintptr_t)buf + len - 1) & -8);

    while (p < e) {
        t |= *p++;
    }
    return t == 0;
}

static bool buffer_is_zero_int_ge256(const void *buf, size_t len)
{
    // Use unaligned memory access functions to handle the beginning and end
    // of the buffer.
    uint64_t t = ldq_unaligned(buf) | ldq_unaligned((const char *)buf + len - 8);
    const uint64_t *p = (const uint64_t *)(((uintptr_t)buf + 8) & -8);
    const uint64_t *e = (const uint64_t *)(((uintptr_t)buf + len - 1) & -8);

    // Collect a partial block at the tail end.
    t |= e[-7] | e[-6] | e[-5] | e[-4] | e[-3] | e[-2] | e[-1];

    // Loop over 64 byte blocks. With the head and tail removed, e - p >= 30,
    // so the loop must iterate at least 3 times.
    do {
        if (t) {
            return false;
        }
        t = p[0] | p[1] | p[2] | p[3] | p[4] | p[5] | p[6] | p[7];
        p += 8;
    } while (p < e - 7);

    return t == 0;
}

__attribute__((target("sse2"))) static bool buffer_zero_sse2(const void *buf, size_t len)
{
    // Unaligned loads at head/tail.
    __m128i v = _mm_loadu_si128((const __m128i *)buf);
    __m128i w = _mm_loadu_si128((const __m128i *)((const char *)buf + len - 16));
    // Align head/tail to 16-byte boundaries.
    const __m128i *p = (const __m128i *)(((uintptr_t)buf + 16) & -16);
    const __m128i *e = (const __m128i *)(((uintptr_t)buf + len - 1) & -16);
    __m128i zero = {0};

    // Collect a partial block at tail end.
    v |= e[-1];
    w |= e[-2];
    v |= e[-3];
    w |= e[-4];
    v |= e[-5];
    w |= e[-6];
    v |= e[-7];
    v |= w;

    // Loop over complete 128-byte blocks. With the head and tail removed,
    // e - p >= 14, so the loop must iterate at least once.
    do {
        v = _mm_cmpeq_epi8(v, zero);
        if (__builtin_expect(_mm_movemask_epi8(v) != 0xFFFF, 0)) {
            return false;
        }
        v = p[0];
        w = p[1];
        v |= p[2];
        w |= p[3];
        v |= p[4];
        w |= p[5];
        v |= p[6];
        w |= p[7];
        v |= w;
        p += 8;
    } while (p < e - 7);

    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) == 0xFFFF;
}

__attribute__((target("avx2"))) static bool buffer_zero_avx2(const void *buf, size_t len)
{
    // Unaligned loads at head/tail.
    __m256i v = _mm256_loadu_si256((const __m256i *)buf);
    __m256i w = _mm256_loadu_si256((const __m256i *)((const char *)buf + len - 32));
    // Align head/tail to 32-byte boundaries.
    const __m256i *p = (const __m256i *)(((uintptr_t)buf + 32) & -32);
    const __m256i *e = (const __m256i *)(((uintptr_t)buf + len - 1) & -32);

    // Collect a partial block at tail end.
    v |= e[-1];
    w |= e[-2];
    v |= e[-3];
    w |= e[-4];
    v |= e[-5];
    w |= e[-6];
    v |= e[-7];
    v |= w;

    // Loop over complete 256-byte blocks.
    for (; p < e - 7; p += 8) {
        // PTEST is not profitable here.
        if (!_mm256_testz_si256(v, v)) {
            return false;
        }
        v = p[0];
        w = p[1];
        v |= p[2];
        w |= p[3];
        v |= p[4];
        w |= p[5];
        v |= p[6];
        w |= p[7];
        v |= w;
    }

    return _mm256_testz_si256(v, v);
}

static biz_accel_fn const accel_table[] = {
    buffer_is_zero_int_ge256,
    buffer_zero_sse2,
    buffer_zero_avx2,
};

static unsigned accel_index;
biz_accel_fn buffer_is_zero_accel = buffer_is_zero_int_ge256;

static unsigned best_accel(void)
{
    unsigned info = cpuinfo_init();
    if (info & CPUINFO_AVX2) {
        return 2;
    }
    return info & CPUINFO_SSE2 ? 1 : 0;
}

static void __attribute__((constructor)) init_accel(void)
{
    accel_index = best_accel();
    buffer_is_zero_accel = accel_table[accel_index];
}

bool test_buffer_is_zero_next_accel(void)
{
    if (accel_index != 0) {
        buffer_is_zero_accel = accel_table[--accel_index];
        return true;
    }
    return false;
}

unsigned buffer_is_zero_accel_index(void)
{
    return accel_index;
}

bool buffer_is_zero_ool(const void *buf, size_t len)
{
    if (__builtin_expect(len == 0, 0)) {
        return true;
    }
    if (!buffer_is_zero_sample3((const char *)buf, len)) {
        return false;
    }
    // All bytes are covered for any len <= 3.
    if (__builtin_expect(len <= 3, 0)) {
        return true;
    }

    if (len >= 256) {
        return buffer_is_zero_accel(buf, len);
    }
    return buffer_is_zero_int_lt256(buf, len);
}

bool buffer_is_zero_ge256(const void *buf, size_t len)
{
    return buffer_is_zero_accel(buf, len);
}
