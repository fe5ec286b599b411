// Wide unsigned integers for the software floating-point internals: 128-bit
// fractions use the compiler's unsigned __int128, 256-bit intermediate
// values (products of two 128-bit fractions) a small four-word record.
// Internal to fpu/; not part of the library's interface.
#pragma once

#include <cstdint>

namespace sfwide {

// Supplies the double-width arithmetic that multiplication, division and sticky shifts of
// fractions rest on. U256 operations work word by word, passing carries and borrows from w[3] up
// to w[0], and wrap modulo 2^256. Overloads of clz, nonzero, shrjam and wmul share one name across
// widths, so templated code can use either fraction size. Division builds on the rest: each
// quotient digit is estimated, multiplied back and corrected.
typedef unsigned __int128 u128;

// w[0] is the most significant word.
struct U256 {
    uint64_t w[4];
};

static inline U256 u256(uint64_t a, uint64_t b, uint64_t c, uint64_t d)
{
    U256 r = {{a, b, c, d}};
    return r;
}
static inline U256 u256_from(u128 hi, u128 lo)
{
    return u256((uint64_t)(hi >> 64), (uint64_t)hi, (uint64_t)(lo >> 64), (uint64_t)lo);
}
static inline u128 hi128(const U256 &a)
{
    return ((u128)a.w[0] << 64) | a.w[1];
}
static inline u128 lo128(const U256 &a)
{
    return ((u128)a.w[2] << 64) | a.w[3];
}
static inline bool operator==(const U256 &a, const U256 &b)
{
    return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
}
static inline bool operator!=(const U256 &a, const U256 &b)
{
    return !(a == b);
}
static inline bool operator<(const U256 &a, const U256 &b)
{
    for (int i = 0; i < 4; i++) {
        // Words are compared from the most significant down, so the first difference decides.
        if (a.w[i] != b.w[i]) {
            return a.w[i] < b.w[i];
        }
    }
    return false;
}
static inline bool operator>(const U256 &a, const U256 &b)
{
    return b < a;
}
static inline bool operator<=(const U256 &a, const U256 &b)
{
    return !(b < a);
}
static inline bool operator>=(const U256 &a, const U256 &b)
{
    return !(a < b);
}
static inline U256 operator+(const U256 &a, const U256 &b)
{
    U256 r;
    unsigned carry = 0;
    for (int i = 3; i >= 0; i--) {
        uint64_t s = a.w[i] + b.w[i];
        unsigned c1 = s < a.w[i];
        uint64_t t = s + carry;
        unsigned c2 = t < s;
        r.w[i] = t;
        // The two carries are never both set: a wrapped sum is at most 2^64 - 2, so adding 1 to it
        // cannot wrap again.
        carry = c1 | c2;
    }
    return r;
}
static inline U256 operator-(const U256 &a, const U256 &b)
{
    U256 r;
    unsigned borrow = 0;
    for (int i = 3; i >= 0; i--) {
        uint64_t d = a.w[i] - b.w[i];
        unsigned b1 = a.w[i] < b.w[i];
        uint64_t t = d - borrow;
        // True only when d is 0 and a borrow is pending; the word then becomes all ones and the
        // borrow moves on.
        unsigned b2 = d < borrow;
        r.w[i] = t;
        borrow = b1 | b2;
    }
    return r;
}
static inline U256 operator|(const U256 &a, const U256 &b)
{
    return u256(a.w[0] | b.w[0], a.w[1] | b.w[1], a.w[2] | b.w[2], a.w[3] | b.w[3]);
}
static inline U256 operator&(const U256 &a, const U256 &b)
{
    return u256(a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]);
}
static inline U256 operator~(const U256 &a)
{
    return u256(~a.w[0], ~a.w[1], ~a.w[2], ~a.w[3]);
}
// Shifts by 0 to 255 bits; 256 or more gives zero.
static inline U256 operator<<(const U256 &a, int n)
{
    if (n <= 0) {
        return a;
    }
    if (n >= 256) {
        return u256(0, 0, 0, 0);
    }
    int words = n / 64, bits = n % 64;
    U256 r = {{0, 0, 0, 0}};
    for (int i = 0; i + words < 4; i++) {
        uint64_t v = a.w[i + words] << bits;
        // With bits at 0 the shift by 64 would be undefined, so it is skipped. For n = 70, words
        // is 1 and bits is 6: r.w[0] takes w[1] << 6 plus the top 6 bits of w[2].
        if (bits && i + words + 1 < 4) {
            v |= a.w[i + words + 1] >> (64 - bits);
        }
        r.w[i] = v;
    }
    return r;
}
static inline U256 operator>>(const U256 &a, int n)
{
    if (n <= 0) {
        return a;
    }
    if (n >= 256) {
        return u256(0, 0, 0, 0);
    }
    int words = n / 64, bits = n % 64;
    U256 r = {{0, 0, 0, 0}};
    for (int i = 3; i - words >= 0; i--) {
        uint64_t v = a.w[i - words] >> bits;
        if (bits && i - words - 1 >= 0) {
            v |= a.w[i - words - 1] << (64 - bits);
        }
        r.w[i] = v;
    }
    return r;
}
static inline bool nonzero(const U256 &a)
{
    return (a.w[0] | a.w[1] | a.w[2] | a.w[3]) != 0;
}
static inline bool nonzero(u128 a)
{
    return a != 0;
}
static inline bool nonzero(uint64_t a)
{
    return a != 0;
}

static inline int clz64(uint64_t a)
{
    // The builtin is undefined for zero, so zero is answered with the full width.
    return a ? __builtin_clzll(a) : 64;
}
static inline int clz(uint64_t a)
{
    return clz64(a);
}
static inline int clz(u128 a)
{
    uint64_t hi = (uint64_t)(a >> 64);
    return hi ? __builtin_clzll(hi) : 64 + clz64((uint64_t)a);
}
static inline int clz(const U256 &a)
{
    for (int i = 0; i < 4; i++) {
        if (a.w[i]) {
            return i * 64 + __builtin_clzll(a.w[i]);
        }
    }
    return 256;
}

// Shift right by n >= 0 with every bit shifted out ORed into bit 0
// (F: uint64_t or u128).
template <typename F>
static inline F shrjam(F a, int n)
{
    constexpr int bits = sizeof(F) * 8;
    static_assert(bits == 64 || bits == 128);
    if (n <= 0) {
        return a;
    }
    if (n >= bits) {
        // Everything is shifted out and only the sticky bit is left. Returning here also keeps
        // both shifts below within the type's width.
        return a != 0;
    }
    // The left shift isolates the n lost bits. For a = 22 and n = 3, 22 >> 3 is 2 and the lost
    // bits 110 are nonzero, giving 3, so later rounding still sees an inexact value.
    return (a >> n) | ((a << (bits - n)) != 0);
}
static inline U256 shrjam(const U256 &a, int n)
{
    if (n <= 0) {
        return a;
    }
    if (n >= 256) {
        return u256(0, 0, 0, nonzero(a));
    }
    U256 r = a >> n;
    if (nonzero(a << (256 - n))) {
        r.w[3] |= 1;
    }
    return r;
}

static inline u128 mul64(uint64_t a, uint64_t b)
{
    return (u128)a * b;
}
static inline U256 mul128(u128 a, u128 b)
{
    uint64_t a1 = (uint64_t)(a >> 64), a0 = (uint64_t)a;
    uint64_t b1 = (uint64_t)(b >> 64), b0 = (uint64_t)b;
    u128 p00 = (u128)a0 * b0, p01 = (u128)a0 * b1, p10 = (u128)a1 * b0, p11 = (u128)a1 * b1;
    // p11 weighs 2^128 and p00 weighs 1, so they fill the record without overlap. The cross
    // products weigh 2^64 and are added into the middle words. No carry leaves w[0], since the
    // full product is below 2^256.
    U256 r = u256_from(p11, p00);
    r = r + u256(0, (uint64_t)(p01 >> 64), (uint64_t)p01, 0);
    r = r + u256(0, (uint64_t)(p10 >> 64), (uint64_t)p10, 0);
    return r;
}
static inline U256 wmul(u128 a, u128 b)
{
    return mul128(a, b);
}
static inline u128 wmul(uint64_t a, uint64_t b)
{
    return mul64(a, b);
}

// Quotient digit of (top * 2^64 + next) / d, where top < d and d has its
// most significant bit set; top is replaced by the remainder.
static inline uint64_t div_digit(u128 &top, uint64_t next, u128 d)
{
    uint64_t dh = (uint64_t)(d >> 64);
    uint64_t th = (uint64_t)(top >> 64);
    uint64_t q;
    // The high words can be equal even though top < d. The quotient top / dh would then not fit 64
    // bits, so the largest digit serves as the estimate.
    if (th >= dh) {
        q = ~(uint64_t)0;
    } else {
        q = (uint64_t)(top / dh);
    }
    U256 n = u256(0, (uint64_t)(top >> 64), (uint64_t)top, next);
    U256 p = mul128((u128)q, d);
    U256 dw = u256_from(0, d);
    // The estimate ignores the low half of d, so it is never too small. With the top bit of d set
    // it is at most two too large, which bounds this loop.
    while (p > n) {
        q--;
        p = p - dw;
    }
    // The remainder is below d, so it fits 128 bits and meets the precondition for the next digit.
    top = lo128(n - p);
    return q;
}

} // namespace sfwide
