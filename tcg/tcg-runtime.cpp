// Integer run-time helpers. Plain functions of their arguments: they neither
// read nor write guest state, so their calls may be dropped when the result
// is dead.
#include "tcg/tcg-runtime.h"

#include <type_traits>

#include "tcg/tcg.h"

namespace {

// Division by zero and the one overflowing signed quotient are the caller's
// to avoid; they still answer without trapping: a quotient of 0 and a
// remainder of the dividend for a zero divisor, and the wrapped quotient with
// a remainder of 0 for the most negative dividend over -1.
template <typename S> S sdiv(S a, S b)
{
    if (b == 0) {
        return 0;
    }
    if (b == -1) {
        return (S)(0 - (std::make_unsigned_t<S>)a);
    }
    return a / b;
}
template <typename S> S srem(S a, S b)
{
    if (b == 0) {
        return a;
    }
    if (b == -1) {
        return 0;
    }
    return a % b;
}
template <typename U> U udiv(U a, U b) { return b ? a / b : 0; }
template <typename U> U urem(U a, U b) { return b ? a % b : a; }

}  // namespace

int32_t helper_div_i32(int32_t a, int32_t b) { return sdiv(a, b); }
int32_t helper_rem_i32(int32_t a, int32_t b) { return srem(a, b); }
uint32_t helper_divu_i32(uint32_t a, uint32_t b) { return udiv(a, b); }
uint32_t helper_remu_i32(uint32_t a, uint32_t b) { return urem(a, b); }
int64_t helper_div_i64(int64_t a, int64_t b) { return sdiv(a, b); }
int64_t helper_rem_i64(int64_t a, int64_t b) { return srem(a, b); }
uint64_t helper_divu_i64(uint64_t a, uint64_t b) { return udiv(a, b); }
uint64_t helper_remu_i64(uint64_t a, uint64_t b) { return urem(a, b); }

uint64_t helper_muluh_i64(uint64_t a, uint64_t b)
{
    return (uint64_t)(((unsigned __int128)a * b) >> 64);
}

int64_t helper_mulsh_i64(int64_t a, int64_t b)
{
    return (int64_t)(((__int128)a * b) >> 64);
}

uint32_t helper_clz_i32(uint32_t a, uint32_t z) { return a ? (uint32_t)__builtin_clz(a) : z; }
uint32_t helper_ctz_i32(uint32_t a, uint32_t z) { return a ? (uint32_t)__builtin_ctz(a) : z; }
uint64_t helper_clz_i64(uint64_t a, uint64_t z) { return a ? (uint64_t)__builtin_clzll(a) : z; }
uint64_t helper_ctz_i64(uint64_t a, uint64_t z) { return a ? (uint64_t)__builtin_ctzll(a) : z; }

// Bits below the sign bit equal to it: the leading zeros of the value xored
// with its copy shifted left by one; the low 1 keeps the count below the
// width when every bit agrees.
uint32_t helper_clrsb_i32(uint32_t a)
{
    uint32_t x = (a << 1) ^ (uint32_t)((int32_t)a >> 31);
    return (uint32_t)__builtin_clz(x | 1);
}

uint64_t helper_clrsb_i64(uint64_t a)
{
    uint64_t x = (a << 1) ^ (uint64_t)((int64_t)a >> 63);
    return (uint64_t)__builtin_clzll(x | 1);
}

uint32_t helper_ctpop_i32(uint32_t a) { return (uint32_t)__builtin_popcount(a); }
uint64_t helper_ctpop_i64(uint64_t a) { return (uint64_t)__builtin_popcountll(a); }

#define INT_HELPER(name, mask)                                                                    \
    TCGHelperDescriptor helper_info_##name = {(void *)helper_##name, #name, 0, mask,              \
                                              CALL_NO_READ_GLOBALS | CALL_NO_SIDE_EFFECTS};

INT_HELPER(div_i32, 0xdb)
INT_HELPER(rem_i32, 0xdb)
INT_HELPER(divu_i32, 0x92)
INT_HELPER(remu_i32, 0x92)
INT_HELPER(div_i64, 0x16d)
INT_HELPER(rem_i64, 0x16d)
INT_HELPER(divu_i64, 0x124)
INT_HELPER(remu_i64, 0x124)
INT_HELPER(muluh_i64, 0x124)
INT_HELPER(mulsh_i64, 0x16d)
INT_HELPER(clz_i32, 0x92)
INT_HELPER(ctz_i32, 0x92)
INT_HELPER(clz_i64, 0x124)
INT_HELPER(ctz_i64, 0x124)
INT_HELPER(clrsb_i32, 0x12)
INT_HELPER(clrsb_i64, 0x24)
INT_HELPER(ctpop_i32, 0x12)
INT_HELPER(ctpop_i64, 0x24)
