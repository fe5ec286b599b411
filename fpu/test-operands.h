// Operand generators for the differential tests: random bit patterns biased
// toward the cases where rounding, flags and special values are hard.
// A fixed seed per test keeps every failure reproducible.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "fpu/softfloat.h"

namespace fputest {

struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next()
    {
        // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    uint64_t below(uint64_t n) { return next() % n; }
};

// An IEEE-style format described by its field widths.
struct Layout {
    int exp_bits;
    int frac_bits; // stored fraction bits, at most 63
};

// A significand of `bits` bits shaped to make exact, halfway and
// carry-propagating cases common.
static inline uint64_t shaped_fraction(Rng &r, int bits)
{
    uint64_t mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    uint64_t v;
    switch (r.below(8)) {
    case 0:
        v = 0;
        break;
    case 1:
        v = mask; // all ones: rounding carries into the exponent
        break;
    case 2:
        v = 1ull << r.below(bits); // one bit set
        break;
    case 3:
        v = mask ^ (1ull << r.below(bits)); // one bit clear
        break;
    case 4: {
        // A short random head, then zeros: products and sums often exact
        // or exactly halfway.
        int keep = 1 + (int)r.below(12);
        v = (r.next() & mask) >> (bits > keep ? bits - keep : 0) << (bits > keep ? bits - keep : 0);
        break;
    }
    case 5: {
        // Random head and a run of ones at the bottom.
        int run = (int)r.below(bits) + 1;
        v = (r.next() & mask) | (run >= 64 ? ~0ull : (1ull << run) - 1);
        v &= mask;
        break;
    }
    default:
        v = r.next() & mask;
        break;
    }
    return v & mask;
}

// A raw value of the layout; `near_exp` (biased) steers the exponent when
// not negative, so that two operands have related exponents.
static inline uint64_t gen_value(Rng &r, const Layout &L, int near_exp = -1)
{
    const int emax = (1 << L.exp_bits) - 1;
    const uint64_t fmask = (1ull << L.frac_bits) - 1;
    uint64_t sign = r.below(2);
    uint64_t exp, frac;
    unsigned pick = (unsigned)r.below(32);
    if (near_exp >= 0 && pick < 14) {
        int delta = (int)r.below(2 * (L.frac_bits + 3) + 1) - (L.frac_bits + 3);
        if (r.below(4) == 0) {
            delta = (int)r.below(5) - 2;
        }
        int e = near_exp + delta;
        if (e < 0) {
            e = 0;
        }
        if (e > emax - 1) {
            e = emax - 1;
        }
        exp = (uint64_t)e;
        frac = shaped_fraction(r, L.frac_bits);
    } else {
        switch (pick % 16) {
        case 0: // zero
            exp = 0;
            frac = 0;
            break;
        case 1: // denormal
            exp = 0;
            frac = shaped_fraction(r, L.frac_bits);
            if (frac == 0) {
                frac = 1;
            }
            break;
        case 2: // near the bottom of the normal range
            exp = 1 + r.below(3);
            frac = shaped_fraction(r, L.frac_bits);
            break;
        case 3: // near overflow
            exp = (uint64_t)(emax - 1 - (int)r.below(3));
            frac = shaped_fraction(r, L.frac_bits);
            break;
        case 4: // infinity
            exp = (uint64_t)emax;
            frac = 0;
            break;
        case 5: // NaN, quiet or signalling
            exp = (uint64_t)emax;
            frac = r.next() & fmask;
            if (r.below(2)) {
                frac |= 1ull << (L.frac_bits - 1);
            } else {
                frac &= ~(1ull << (L.frac_bits - 1));
            }
            if (frac == 0) {
                frac = 1;
            }
            break;
        case 6: // around one
            exp = (uint64_t)((emax >> 1) - 1 + (int)r.below(3));
            frac = shaped_fraction(r, L.frac_bits);
            break;
        case 7: // bottom half of the range
            exp = r.below((uint64_t)emax / 2);
            frac = shaped_fraction(r, L.frac_bits);
            break;
        default:
            exp = r.below((uint64_t)emax);
            frac = shaped_fraction(r, L.frac_bits);
            break;
        }
    }
    return (sign << (L.exp_bits + L.frac_bits)) | (exp << L.frac_bits) | (frac & fmask);
}

static inline int biased_exp(uint64_t v, const Layout &L)
{
    return (int)((v >> L.frac_bits) & ((1u << L.exp_bits) - 1));
}

static constexpr Layout kF16 = {5, 10};
static constexpr Layout kBF16 = {8, 7};
static constexpr Layout kF32 = {8, 23};
static constexpr Layout kF64 = {11, 52};

// The five IEEE flags of a status, in the order of the host's flag bits.
static inline unsigned ieee_flags(uint16_t f)
{
    return f & (float_exc_invalid | float_exc_divbyzero | float_exc_overflow | float_exc_underflow |
                float_exc_inexact);
}

static inline std::string hex(uint64_t v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%016llx", (unsigned long long)v);
    return buf;
}

static const char *const kModeNames[] = {"nearest-even", "down", "up", "to-zero", "ties-away", "to-odd",
                                         "to-odd-inf",   "nearest-even-max"};

} // namespace fputest
