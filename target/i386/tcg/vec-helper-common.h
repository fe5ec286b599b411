// Element access and width templates shared by the vector helper files
// (private to the vector helpers).
#pragma once

#include <string.h>

#include <type_traits>

#include <stdint.h>

#include "target/i386/tcg/vec-helper.h"

namespace vec {

// Reads and writes single elements of a register image held as bytes, clamps wide integers to an
// element type, and builds per-width helper functions from one template. get and put copy through
// memcpy, so a byte pointer needs no alignment for T. The index i counts elements of T rather than
// bytes, and neither function checks it against the register size. Implementations plugged into
// the VEC_DEF macros receive bare byte pointers, so their template argument N is all that tells
// them the width.
template <class T> inline T get(const uint8_t *p, int i)
{
    T v;
    memcpy(&v, p + sizeof(T) * i, sizeof(T));
    return v;
}

template <class T> inline void put(uint8_t *p, int i, T v)
{
    memcpy(p + sizeof(T) * i, &v, sizeof(T));
}

// There is no general body, so only the types specialised below can be used. The int64_t parameter
// leaves room for a sum or product of narrow elements to be formed in full before it is clamped:
// sat<int16_t>(40000) gives 32767.
template <class T> inline T sat(int64_t x);
template <> inline int8_t sat<int8_t>(int64_t x) { return x < -128 ? -128 : x > 127 ? 127 : (int8_t)x; }
template <> inline uint8_t sat<uint8_t>(int64_t x) { return x < 0 ? 0 : x > 255 ? 255 : (uint8_t)x; }
template <> inline int16_t sat<int16_t>(int64_t x)
{
    return x < -32768 ? -32768 : x > 32767 ? 32767 : (int16_t)x;
}
template <> inline int32_t sat<int32_t>(int64_t x)
{
    return x < INT32_MIN ? INT32_MIN : x > INT32_MAX ? INT32_MAX : (int32_t)x;
}
template <> inline uint16_t sat<uint16_t>(int64_t x)
{
    return x < 0 ? 0 : x > 65535 ? 65535 : (uint16_t)x;
}

// Lanes of N bytes: the MMX register is one 8-byte unit, XMM one 16-byte
// lane, YMM two.
template <int N> constexpr int lane_bytes() { return N == 8 ? 8 : 16; }
// Gives 1 for N = 8 and N = 16, and 2 for N = 32.
template <int N> constexpr int lanes() { return N / lane_bytes<N>(); }

}  // namespace vec

// The three width instances of a (env, d, v, s) helper over IMPL<N>.
#define VEC_DEF3(name, impl)                                                              \
    void name##_mmx(X86CpuArchState *env, MmxReg *d, MmxReg *v, MmxReg *s)                \
    {                                                                                     \
        impl<8>(env, d->b, v->b, s->b);                                                   \
    }                                                                                     \
    void name##_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) \
    {                                                                                     \
        impl<16>(env, d->b, v->b, s->b);                                                  \
    }                                                                                     \
    void name##_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) \
    {                                                                                     \
        impl<32>(env, d->b, v->b, s->b);                                                  \
    }

// For operations without an 8-byte form: impl<8> is never instantiated here, so impl need not
// support it.
#define VEC_DEF2(name, impl)                                                              \
    void name##_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) \
    {                                                                                     \
        impl<16>(env, d->b, v->b, s->b);                                                  \
    }                                                                                     \
    void name##_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) \
    {                                                                                     \
        impl<32>(env, d->b, v->b, s->b);                                                  \
    }
