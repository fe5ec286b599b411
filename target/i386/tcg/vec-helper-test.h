// Shared pieces of the vector helper tests: host feature checks, random
// operands with special values, and native-instruction wrappers.
#pragma once

#include <cpuid.h>
#include <x86intrin.h>
#include <string.h>

#include <array>
#include <random>
#include <utility>
#include <string>

#include "target/i386/tcg/vec-helper.h"

namespace vectest {

// Gives a test what it needs to run an operation on the host CPU: a check that the instructions
// are usable, input bytes, and functions that evaluate one expression on real registers. Each
// wrapper is compiled for its own instruction set whatever the rest of the build targets, so
// host_has must be true before it is called, or the process can die on an illegal instruction.
// Between calls only the generator passed to fill_int changes.
enum Feature { F_SSE2, F_SSSE3, F_SSE41, F_SSE42, F_SSE4A, F_AVX, F_AVX2, F_FMA, F_F16C };

inline bool host_has(Feature f)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    __get_cpuid_count(1, 0, &a, &b, &c, &d);
    unsigned c1 = c, d1 = d;
    __get_cpuid_count(7, 0, &a, &b, &c, &d);
    unsigned b7 = b;
    unsigned e1c = 0;
    // This call checks the highest extended leaf first, so on a host without the leaf e1c stays 0
    // and SSE4a reads as absent.
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) {
        e1c = c;
    }
    bool osavx = false;
    // Bit 27 is OSXSAVE; xgetbv is an undefined opcode until the operating system has enabled it.
    if ((c1 >> 27) & 1) {
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // XCR0 bits 1 and 2 cover XMM and YMM state and both must be on: 7 & 6 is 6 and passes, 3
        // & 6 is 2 and fails.
        osavx = (lo & 6) == 6;
    }
    switch (f) {
    case F_SSE2: return (d1 >> 26) & 1;
    case F_SSSE3: return (c1 >> 9) & 1;
    case F_SSE41: return (c1 >> 19) & 1;
    case F_SSE42: return (c1 >> 20) & 1;
    case F_SSE4A: return (e1c >> 6) & 1;
    case F_AVX: return osavx && ((c1 >> 28) & 1);
    case F_AVX2: return osavx && ((b7 >> 5) & 1);
    case F_FMA: return osavx && ((c1 >> 12) & 1);
    case F_F16C: return osavx && ((c1 >> 29) & 1);
    }
    return false;
}

inline const char *feature_name(Feature f)
{
    // Indexed by the enum value, so the order must follow Feature.
    static const char *const names[] = {"SSE2", "SSSE3", "SSE4.1", "SSE4.2", "SSE4a",
                                        "AVX",  "AVX2",  "FMA",    "F16C"};
    return names[f];
}

// Random bytes, with a quarter of the 16-bit words taken from the
// saturation and sign edges.
inline void fill_int(uint8_t *p, int n, std::mt19937_64 &rng)
{
    static const uint16_t special[] = {0,      1,      0x7f,   0x80,   0xff,   0x7fff, 0x8000,
                                       0xffff, 0x8080, 0x7f7f, 0x0100, 0xff00, 0x8001, 0x00ff};
    // Two bytes are written per step, so n must be even.
    for (int i = 0; i < n; i += 2) {
        uint64_t r = rng();
        // Separate bits of one draw decide whether and which: r = 0x14 has low bits 00 and index
        // 5, giving 0x7fff.
        uint16_t w = (r & 3) == 0 ? special[(r >> 2) % (sizeof special / sizeof special[0])]
                                  : (uint16_t)(r >> 16);
        memcpy(p + i, &w, 2);
    }
}

}  // namespace vectest

// Native wrappers: D = FN(A, B) on 64, 128 or 256 bits.
#define NATIVE_X(name, feat, expr)                                                           \
    __attribute__((target(feat))) static void name(uint8_t *d, const uint8_t *a,             \
                                                   const uint8_t *b)                         \
    {                                                                                        \
        __m128i x = _mm_loadu_si128((const __m128i *)a);                                     \
        __m128i y = _mm_loadu_si128((const __m128i *)b);                                     \
        (void)x;                                                                             \
        (void)y;                                                                             \
        _mm_storeu_si128((__m128i *)d, expr);                                                \
    }
// Both operands are loaded before the store, so d may be the same buffer as a or b. Callers need
// F_AVX2.
#define NATIVE_Y(name, expr)                                                                 \
    __attribute__((target("avx2"))) static void name(uint8_t *d, const uint8_t *a,          \
                                                     const uint8_t *b)                       \
    {                                                                                        \
        __m256i x = _mm256_loadu_si256((const __m256i *)a);                                  \
        __m256i y = _mm256_loadu_si256((const __m256i *)b);                                  \
        (void)x;                                                                             \
        (void)y;                                                                             \
        _mm256_storeu_si256((__m256i *)d, expr);                                             \
    }
// MMX registers share the x87 register file, so _mm_empty runs once the result is copied out;
// without it later x87 code would find the stack full. The target permits SSSE3 instructions, so
// callers need F_SSSE3.
#define NATIVE_M(name, expr)                                                                 \
    __attribute__((target("mmx,sse2,ssse3"))) static void name(uint8_t *d, const uint8_t *a, \
                                                               const uint8_t *b)             \
    {                                                                                        \
        __m64 x, y;                                                                          \
        memcpy(&x, a, 8);                                                                    \
        memcpy(&y, b, 8);                                                                    \
        __m64 r = expr;                                                                      \
        memcpy(d, &r, 8);                                                                    \
        _mm_empty();                                                                         \
    }
