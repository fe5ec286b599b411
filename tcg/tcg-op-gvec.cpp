// Generic vector expansion: the descriptor word, the choice of host vector
// type, replication and tail clearing, the expanders of two- and
// three-operand records, lane-wise integer functions, a first set of
// operations and their out-of-line helpers.
#include "tcg/tcg-op-gvec.h"

#include <assert.h>
#include <string.h>

#include <limits>
#include <type_traits>

#include "tcg/tcg-op-vec.h"
#include "tcg/tcg-op.h"
#include "util/cpuinfo.h"

namespace {

// Element sizes are the base-2 logarithm of the byte count, so 8 << vece is the lane width in bits
// and the value also indexes the four-entry tables of records and helpers. A record offers vector,
// 64-bit, 32-bit and out-of-line forms of one operation; an expander takes the first form that the
// host and the size allow and then zeroes the bytes from op_size to max_size. Out-of-line helpers
// do that zeroing themselves, from the sizes packed in the descriptor.
enum { MO_8 = 0, MO_16 = 1, MO_32 = 2, MO_64 = 3 };

// Both tests read the host's feature bits while a block is translated. choose_vector_type and the
// wide cases of tcg_gen_gvec_dup_mem ask them before they make a vector temporary.
inline bool host_avx1() { return cpuinfo & CPUINFO_AVX1; }
inline bool host_avx2() { return cpuinfo & CPUINFO_AVX2; }

// ---------------------------------------------------------------------------
// Out-of-line helpers, called from generated code.

void *hp(void *p, intptr_t off) { return (uint8_t *)p + off; }

void clear_high(void *d, uint32_t oprsz, uint32_t desc)
{
    // Zeroes the part of the register above the bytes the operation wrote. With oprsz 16 and maxsz
    // 32 it clears bytes 16 to 31; with equal sizes it does nothing. The comparison also keeps the
    // unsigned subtraction from wrapping.
    uint32_t maxsz = simd_maxsz(desc);
    if (maxsz > oprsz) {
        memset(hp(d, oprsz), 0, maxsz - oprsz);
    }
}

// Both source lanes are read before the destination lane is written, so d may be the same register
// as a or b. A partial overlap would feed results back in as inputs. memcpy carries the lanes so
// that the pointers need no particular alignment or type. oprsz has to be a multiple of sizeof(T),
// or the last lane would run past it.
template <typename T, typename F>
void lanes3(void *d, void *a, void *b, uint32_t desc, F f)
{
    uint32_t oprsz = simd_oprsz(desc);
    for (uint32_t i = 0; i < oprsz; i += sizeof(T)) {
        T x, y, r;
        memcpy(&x, hp(a, i), sizeof(T));
        memcpy(&y, hp(b, i), sizeof(T));
        r = f(x, y);
        memcpy(hp(d, i), &r, sizeof(T));
    }
    clear_high(d, oprsz, desc);
}

// One-source form with the same overlap and size rules as lanes3. The immediate shifts also run
// through it, with their count captured in the function object.
template <typename T, typename F>
void lanes2(void *d, void *a, uint32_t desc, F f)
{
    uint32_t oprsz = simd_oprsz(desc);
    for (uint32_t i = 0; i < oprsz; i += sizeof(T)) {
        T x, r;
        memcpy(&x, hp(a, i), sizeof(T));
        r = f(x);
        memcpy(hp(d, i), &r, sizeof(T));
    }
    clear_high(d, oprsz, desc);
}


// Overflow in a signed addition needs two operands of the same sign, so the sign of x alone tells
// which limit was crossed. In 8-bit lanes 100 + 100 gives 127 and -100 + -100 gives -128.
template <typename T> T sat_add_s(T x, T y)
{
    typedef typename std::make_signed<T>::type S;
    S r;
    if (__builtin_add_overflow((S)x, (S)y, &r)) {
        return (T)((S)x < 0 ? std::numeric_limits<S>::min() : std::numeric_limits<S>::max());
    }
    return (T)r;
}
// A signed subtraction overflows only when the operands differ in sign, so x again decides the
// limit: -100 - 100 gives -128 and 100 - (-100) gives 127 in 8-bit lanes.
template <typename T> T sat_sub_s(T x, T y)
{
    typedef typename std::make_signed<T>::type S;
    S r;
    if (__builtin_sub_overflow((S)x, (S)y, &r)) {
        return (T)((S)x < 0 ? std::numeric_limits<S>::min() : std::numeric_limits<S>::max());
    }
    return (T)r;
}
// The sum is cut to the lane width before the test, and a wrapped sum is smaller than either
// operand. In bytes 200 + 100 wraps to 44, which is below 200, so the result is 255.
template <typename T> T sat_add_u(T x, T y) { T r = x + y; return r < x ? (T)~(T)0 : r; }
// Compares before subtracting, so that 3 - 5 gives 0 and not a wrapped 254.
template <typename T> T sat_sub_u(T x, T y) { return x < y ? 0 : (T)(x - y); }
// Lanes arrive as unsigned types, so the signed forms convert for the comparison but return the
// original bits. With bytes 0xff and 0x01 the signed minimum is 0xff, the unsigned one 0x01.
template <typename T> T smin_(T x, T y) { typedef typename std::make_signed<T>::type S; return (S)x < (S)y ? x : y; }
template <typename T> T smax_(T x, T y) { typedef typename std::make_signed<T>::type S; return (S)x > (S)y ? x : y; }
template <typename T> T umin_(T x, T y) { return x < y ? x : y; }
template <typename T> T umax_(T x, T y) { return x > y ? x : y; }

// HELPER3 is defined only below, which works because a macro body is expanded at its use. The type
// argument gives the function its lane width, so one template yields the four helpers with
// suffixes 8, 16, 32 and 64.
#define HELPER3_ALL(name, fn)                        \
    HELPER3(name##8, uint8_t, fn<uint8_t>(x, y))     \
    HELPER3(name##16, uint16_t, fn<uint16_t>(x, y))  \
    HELPER3(name##32, uint32_t, fn<uint32_t>(x, y))  \
    HELPER3(name##64, uint64_t, fn<uint64_t>(x, y))
// Wraps an expression in x and y as a function with the calling form of a three-operand helper:
// destination, two sources and the descriptor. The lambda's return type is T, so a result computed
// in a wider type is cut back to the lane.
#define HELPER3(name, T, expr)                                         \
    void helper_gvec_##name(void *d, void *a, void *b, uint32_t desc)  \
    {                                                                  \
        lanes3<T>(d, a, b, desc, [](T x, T y) -> T { return expr; });  \
    }
// Byte arithmetic is done in int and reduced on return: 200 + 100 is 300 and is stored as 44. The
// bitwise helpers further down use 64-bit lanes for every element size, because no bit depends on
// its neighbours; their oprsz must then be a multiple of 8.
HELPER3(add8, uint8_t, x + y)
HELPER3(add16, uint16_t, x + y)
HELPER3(add32, uint32_t, x + y)
HELPER3(add64, uint64_t, x + y)
HELPER3(mul8, uint8_t, x * y)
HELPER3(mul16, uint16_t, x * y)
HELPER3(mul32, uint32_t, x * y)
HELPER3(mul64, uint64_t, x * y)
HELPER3(sub8, uint8_t, x - y)
HELPER3(sub16, uint16_t, x - y)
HELPER3(sub32, uint32_t, x - y)
HELPER3(sub64, uint64_t, x - y)
HELPER3(and, uint64_t, x & y)
HELPER3(or, uint64_t, x | y)
HELPER3(xor, uint64_t, x ^ y)
HELPER3(andc, uint64_t, x & ~y)
HELPER3_ALL(ssadd, sat_add_s)
HELPER3_ALL(sssub, sat_sub_s)
HELPER3_ALL(usadd, sat_add_u)
HELPER3_ALL(ussub, sat_sub_u)
HELPER3_ALL(smin, smin_)
HELPER3_ALL(smax, smax_)
HELPER3_ALL(umin, umin_)
HELPER3_ALL(umax, umax_)
template <typename T> T cmp_eq(T x, T y) { return x == y ? (T)~(T)0 : 0; }
// The compare functions return a lane of all ones for true and zero for false, so a result can
// serve directly as the selector of a bitsel. In bytes, 3 != 4 gives 0xff.
template <typename T> T cmp_ne(T x, T y) { return x != y ? (T)~(T)0 : 0; }
// The lane is made signed for the test: 0x80 < 0x01 holds here because it reads as -128 < 1, while
// cmp_ltu below gives false for the same bits.
template <typename T> T cmp_lt(T x, T y) { typedef typename std::make_signed<T>::type S; return (S)x < (S)y ? (T)~(T)0 : 0; }
template <typename T> T cmp_le(T x, T y) { typedef typename std::make_signed<T>::type S; return (S)x <= (S)y ? (T)~(T)0 : 0; }
template <typename T> T cmp_ltu(T x, T y) { return x < y ? (T)~(T)0 : 0; }
template <typename T> T cmp_leu(T x, T y) { return x <= y ? (T)~(T)0 : 0; }
HELPER3_ALL(eq, cmp_eq)
HELPER3_ALL(ne, cmp_ne)
HELPER3_ALL(lt, cmp_lt)
HELPER3_ALL(le, cmp_le)
HELPER3_ALL(ltu, cmp_ltu)
HELPER3_ALL(leu, cmp_leu)
#undef HELPER3

#define HELPER2(name, T, expr)                                  \
    void helper_gvec_##name(void *d, void *a, uint32_t desc)    \
    {                                                           \
        lanes2<T>(d, a, desc, [](T x) -> T { return expr; });   \
    }
HELPER2(mov, uint64_t, x)
HELPER2(not, uint64_t, ~x)
HELPER2(neg8, uint8_t, -x)
HELPER2(neg16, uint16_t, -x)
HELPER2(neg32, uint32_t, -x)
HELPER2(neg64, uint64_t, -x)
HELPER2(abs8, uint8_t, (int8_t)x < 0 ? (uint8_t)-x : x)
HELPER2(abs16, uint16_t, (int16_t)x < 0 ? (uint16_t)-x : x)
HELPER2(abs32, uint32_t, (int32_t)x < 0 ? -x : x)
HELPER2(abs64, uint64_t, (int64_t)x < 0 ? -x : x)
#undef HELPER2

// Rotation left by N taken modulo the element width.
template <typename T> T rotl_(T x, unsigned n)
{
    // The width is a power of two, so the mask is the same as a remainder: a count of 9 on bytes
    // becomes 1.
    n &= sizeof(T) * 8 - 1;
    // A zero count returns x unchanged, because the right shift would otherwise be by the full
    // width, which C++ leaves undefined for 32- and 64-bit lanes. Byte 0x81 rotated by 1 is 0x102
    // | 0x01, cut to 0x03.
    return n ? (T)((x << n) | (x >> (sizeof(T) * 8 - n))) : x;
}

template <typename T, typename F>
void shift_lanes(void *d, void *a, uint32_t desc, F f)
{
    // The shift count travels in the descriptor's data field and so is one number for all lanes.
    // It has to be below the lane width for shl, shr and sar, which use it unmasked.
    unsigned n = (unsigned)simd_data(desc);
    lanes2<T>(d, a, desc, [&](T x) -> T { return f(x, n); });
}
// The lambda takes the count as a second parameter, so expr can name x and n without a capture of
// its own.
#define HELPERSH(name, T, expr)                                                       \
    void helper_gvec_##name(void *d, void *a, uint32_t desc)                          \
    {                                                                                 \
        shift_lanes<T>(d, a, desc, [](T x, unsigned n) -> T { return expr; });         \
    }
// Takes a separate expression per width because the narrow forms need casts that the 32- and
// 64-bit forms do not. The i in the suffix marks an immediate count and keeps the names apart from
// the v forms.
#define HELPERSH_ALL(name, expr8, expr16, expr32, expr64) \
    HELPERSH(name##8i, uint8_t, expr8) HELPERSH(name##16i, uint16_t, expr16) \
    HELPERSH(name##32i, uint32_t, expr32) HELPERSH(name##64i, uint64_t, expr64)
// In sar the lane is reinterpreted as signed before the shift so that its top bit is copied down:
// byte 0x90 shifted right by 2 gives 0xe4, while shr gives 0x24 for the same input.
HELPERSH_ALL(shl, (uint8_t)(x << n), (uint16_t)(x << n), x << n, x << n)
HELPERSH_ALL(shr, (uint8_t)(x >> n), (uint16_t)(x >> n), x >> n, x >> n)
HELPERSH_ALL(sar, (uint8_t)((int8_t)x >> n), (uint16_t)((int16_t)x >> n),
             (uint32_t)((int32_t)x >> n), (uint64_t)((int64_t)x >> n))
HELPERSH_ALL(rotl, rotl_(x, n), rotl_(x, n), rotl_(x, n), rotl_(x, n))
#undef HELPERSH_ALL
#undef HELPERSH

// Shifts and rotations by the matching element of a second vector, whose
// value is taken modulo the element width.
template <typename T> constexpr unsigned bits_of() { return sizeof(T) * 8; }
// The remainder is taken per lane, so every count in the second vector is usable: a byte lane
// shifted by 9 is shifted by 1. The whole count lane takes part, and since the width is a power of
// two only its low bits matter.
template <typename T> T shlv_(T x, T y) { return (T)(x << (y % bits_of<T>())); }
template <typename T> T shrv_(T x, T y) { return (T)(x >> (y % bits_of<T>())); }
template <typename T> T sarv_(T x, T y)
{
    // The count stays unsigned while the value becomes signed, so a count lane of 0xff means 255 %
    // 8 = 7 and not a negative shift.
    typedef typename std::make_signed<T>::type S;
    return (T)((S)x >> (y % bits_of<T>()));
}
template <typename T> T rotlv_(T x, T y) { return rotl_(x, (unsigned)(y % bits_of<T>())); }
template <typename T> T rotrv_(T x, T y)
{
    // A right rotation by n is a left one by width - n. For bytes and a count of 3 this gives 5; a
    // count of 0 gives 8, which the outer remainder brings back to 0.
    return rotl_(x, (unsigned)((bits_of<T>() - y % bits_of<T>()) % bits_of<T>()));
}
#define HELPER3(name, T, expr)                                         \
    void helper_gvec_##name(void *d, void *a, void *b, uint32_t desc)  \
    {                                                                  \
        lanes3<T>(d, a, b, desc, [](T x, T y) -> T { return expr; });  \
    }
// Generates the four widths of a shift or rotation whose counts come from the second source
// vector.
#define HELPER3V(name, fn)                              \
    HELPER3(name##8v, uint8_t, fn<uint8_t>(x, y))       \
    HELPER3(name##16v, uint16_t, fn<uint16_t>(x, y))    \
    HELPER3(name##32v, uint32_t, fn<uint32_t>(x, y))    \
    HELPER3(name##64v, uint64_t, fn<uint64_t>(x, y))
HELPER3V(shl, shlv_)
HELPER3V(shr, shrv_)
HELPER3V(sar, sarv_)
HELPER3V(rotl, rotlv_)
HELPER3V(rotr, rotrv_)
#undef HELPER3V
HELPER3(orc, uint64_t, x | ~y)
HELPER3(nand, uint64_t, ~(x & y))
HELPER3(nor, uint64_t, ~(x | y))
HELPER3(eqv, uint64_t, ~(x ^ y))
#undef HELPER3

void helper_gvec_bitsel(void *d, void *a, void *b, void *c, uint32_t desc)
{
    // Each bit of a selects between b and c: a one takes b's bit, a zero c's. With a 0xf0, b 0x12
    // and c 0x34 the result is 0x14. All three sources of a 64-bit piece are read before d is
    // written, so d may be the same register as one of them.
    uint32_t oprsz = simd_oprsz(desc);
    for (uint32_t i = 0; i < oprsz; i += 8) {
        uint64_t s, x, y, r;
        memcpy(&s, hp(a, i), 8);
        memcpy(&x, hp(b, i), 8);
        memcpy(&y, hp(c, i), 8);
        r = (x & s) | (y & ~s);
        memcpy(hp(d, i), &r, 8);
    }
    clear_high(d, oprsz, desc);
}

// The scalar arrives as 64 bits whatever the lane width, and (T)c takes its low bits, so a caller
// need not extend or replicate it first. With byte lanes a scalar of 0x1234 acts as 0x34.
template <typename T, typename F>
void scalar_lanes(void *d, void *a, uint64_t c, uint32_t desc, F f)
{
    uint32_t oprsz = simd_oprsz(desc);
    for (uint32_t i = 0; i < oprsz; i += sizeof(T)) {
        T x, r;
        memcpy(&x, hp(a, i), sizeof(T));
        r = f(x, (T)c);
        memcpy(hp(d, i), &r, sizeof(T));
    }
    clear_high(d, oprsz, desc);
}
// The vector lane is x and the scalar y, so the order matters for the subtraction and the
// and-complement below: they compute lane - scalar and lane & ~scalar.
#define HELPERS(name, T, expr)                                                      \
    void helper_gvec_##name(void *d, void *a, uint64_t c, uint32_t desc)            \
    {                                                                               \
        scalar_lanes<T>(d, a, c, desc, [](T x, T y) -> T { return expr; });          \
    }
HELPERS(adds8, uint8_t, x + y) HELPERS(adds16, uint16_t, x + y)
HELPERS(adds32, uint32_t, x + y) HELPERS(adds64, uint64_t, x + y)
HELPERS(subs8, uint8_t, x - y) HELPERS(subs16, uint16_t, x - y)
HELPERS(subs32, uint32_t, x - y) HELPERS(subs64, uint64_t, x - y)
HELPERS(muls8, uint8_t, x * y) HELPERS(muls16, uint16_t, x * y)
HELPERS(muls32, uint32_t, x * y) HELPERS(muls64, uint64_t, x * y)
HELPERS(ands, uint64_t, x & y) HELPERS(andcs, uint64_t, x & ~y)
HELPERS(xors, uint64_t, x ^ y) HELPERS(ors, uint64_t, x | y)
#undef HELPERS

// Compares with a scalar: all ones where the relation XOR the descriptor's
// data bit holds, so that data 1 gives the inverse relation.
template <typename T, typename F>
void cmps_lanes(void *d, void *a, uint64_t c, uint32_t desc, F f)
{
    // One stored relation thus serves two conditions. With eqs and data 1, a lane equal to the
    // scalar compares true, true != true is false, and the lane becomes 0, which is the not-equal
    // result.
    bool inv = simd_data(desc) & 1;
    scalar_lanes<T>(d, a, c, desc, [&](T x, T y) -> T { return (f(x, y) != inv) ? (T)~(T)0 : 0; });
}
#define HELPERCS(name, T, expr)                                                     \
    void helper_gvec_##name(void *d, void *a, uint64_t c, uint32_t desc)            \
    {                                                                               \
        cmps_lanes<T>(d, a, c, desc, [](T x, T y) -> bool { return expr; });         \
    }
#define HELPERCS_ALL(name, expr)                                                     \
    HELPERCS(name##8, uint8_t, expr) HELPERCS(name##16, uint16_t, expr)              \
    HELPERCS(name##32, uint32_t, expr) HELPERCS(name##64, uint64_t, expr)
// Finds the signed counterpart from the type of the lambda parameter, so one expression works for
// the four widths.
#define SGN(v) ((typename std::make_signed<decltype(v)>::type)(v))
// Five relations are enough: data 1 turns eq into ne, lt into ge, le into gt, and the unsigned
// pair likewise.
HELPERCS_ALL(eqs, x == y)
HELPERCS_ALL(lts, SGN(x) < SGN(y))
HELPERCS_ALL(les, SGN(x) <= SGN(y))
HELPERCS_ALL(ltus, x < y)
HELPERCS_ALL(leus, x <= y)
#undef SGN
#undef HELPERCS_ALL
#undef HELPERCS

template <typename T>
void dup_lanes(void *d, uint32_t desc, T v)
{
    // Fills oprsz bytes with copies of one lane and clears the rest up to maxsz. The value does
    // not depend on the old contents of d.
    uint32_t oprsz = simd_oprsz(desc);
    for (uint32_t i = 0; i < oprsz; i += sizeof(T)) {
        memcpy(hp(d, i), &v, sizeof(T));
    }
    clear_high(d, oprsz, desc);
}
// A zero fill clears the whole register at once; bytes and halfwords are
// widened to a 32-bit pattern.
void helper_gvec_dup32(void *d, uint32_t desc, uint32_t c)
{
    // When the pattern is zero the filled part and the tail hold the same bytes, so one memset
    // over maxsz replaces the loop and clear_high.
    if (c == 0) {
        memset(d, 0, simd_maxsz(desc));
        return;
    }
    dup_lanes<uint32_t>(d, desc, c);
}
void helper_gvec_dup64(void *d, uint32_t desc, uint64_t c)
{
    if (c == 0) {
        memset(d, 0, simd_maxsz(desc));
        return;
    }
    dup_lanes<uint64_t>(d, desc, c);
}
// Multiplication by a word of ones copies the byte: 0xab becomes 0xabababab. The mask drops higher
// bits of c, which would otherwise spill into the other lanes of the product.
void helper_gvec_dup8(void *d, uint32_t desc, uint32_t c) { helper_gvec_dup32(d, desc, (c & 0xff) * 0x01010101u); }
void helper_gvec_dup16(void *d, uint32_t desc, uint32_t c) { helper_gvec_dup32(d, desc, (c & 0xffff) * 0x00010001u); }

// Places an argument's type code at its position in a descriptor's type mask. Position 0 is the
// return value and the arguments count from 1.
#define TM(code, n) dh_typemask(dh_typecode_##code, n)
// The mask must agree with the helper's C signature and with the argument array that EMIT2 builds:
// no result, destination, source, descriptor. A change to one of the three needs the other two
// changed as well.
#define INFO2(name) \
    TCGHelperDescriptor helper_info_gvec_##name = {(void *)helper_gvec_##name, "gvec_" #name, 0, \
        TM(void, 0) | TM(ptr, 1) | TM(ptr, 2) | TM(i32, 3), CALL_NO_READ_GLOBALS};
// Same contract for two sources, matched by EMIT3. The descriptor word is the last argument and a
// 32-bit integer.
#define INFO3(name) \
    TCGHelperDescriptor helper_info_gvec_##name = {(void *)helper_gvec_##name, "gvec_" #name, 0, \
        TM(void, 0) | TM(ptr, 1) | TM(ptr, 2) | TM(ptr, 3) | TM(i32, 4), CALL_NO_READ_GLOBALS};
INFO3(add8) INFO3(add16) INFO3(add32) INFO3(add64)
INFO3(sub8) INFO3(sub16) INFO3(sub32) INFO3(sub64)
INFO3(mul8) INFO3(mul16) INFO3(mul32) INFO3(mul64)
INFO2(abs8) INFO2(abs16) INFO2(abs32) INFO2(abs64)
INFO3(and) INFO3(or) INFO3(xor) INFO3(andc)
INFO2(mov) INFO2(not) INFO2(neg8) INFO2(neg16) INFO2(neg32) INFO2(neg64)
#define INFO3_ALL(n) INFO3(n##8) INFO3(n##16) INFO3(n##32) INFO3(n##64)
INFO3_ALL(ssadd) INFO3_ALL(sssub) INFO3_ALL(usadd) INFO3_ALL(ussub)
INFO3_ALL(smin) INFO3_ALL(smax) INFO3_ALL(umin) INFO3_ALL(umax)
INFO3_ALL(eq) INFO3_ALL(ne) INFO3_ALL(lt) INFO3_ALL(le) INFO3_ALL(ltu) INFO3_ALL(leu)
#define INFO2_SH(n) INFO2(n##8i) INFO2(n##16i) INFO2(n##32i) INFO2(n##64i)
INFO2_SH(shl) INFO2_SH(shr) INFO2_SH(sar) INFO2_SH(rotl)
#define INFO2S(name) \
    TCGHelperDescriptor helper_info_gvec_##name = {(void *)helper_gvec_##name, "gvec_" #name, 0, \
        TM(void, 0) | TM(ptr, 1) | TM(ptr, 2) | TM(i64, 3) | TM(i32, 4), CALL_NO_READ_GLOBALS};
INFO2S(adds8) INFO2S(adds16) INFO2S(adds32) INFO2S(adds64)
INFO2S(subs8) INFO2S(subs16) INFO2S(subs32) INFO2S(subs64)
INFO2S(ands) INFO2S(andcs) INFO2S(xors) INFO2S(ors)
INFO2S(muls8) INFO2S(muls16) INFO2S(muls32) INFO2S(muls64)
#define INFO2S_ALL(n) INFO2S(n##8) INFO2S(n##16) INFO2S(n##32) INFO2S(n##64)
INFO2S_ALL(eqs) INFO2S_ALL(lts) INFO2S_ALL(les) INFO2S_ALL(ltus) INFO2S_ALL(leus)
#define INFO3_V(n) INFO3(n##8v) INFO3(n##16v) INFO3(n##32v) INFO3(n##64v)
INFO3_V(shl) INFO3_V(shr) INFO3_V(sar) INFO3_V(rotl) INFO3_V(rotr)
INFO3(orc) INFO3(nand) INFO3(nor) INFO3(eqv)
TCGHelperDescriptor helper_info_gvec_bitsel = {(void *)helper_gvec_bitsel, "gvec_bitsel", 0,
    TM(void, 0) | TM(ptr, 1) | TM(ptr, 2) | TM(ptr, 3) | TM(ptr, 4) | TM(i32, 5),
    CALL_NO_READ_GLOBALS};
// In the dup helpers the descriptor comes second and the fill value last, unlike the scalar
// helpers, where the scalar precedes the descriptor.
TCGHelperDescriptor helper_info_gvec_dup8 = {(void *)helper_gvec_dup8, "gvec_dup8", 0,
    TM(void, 0) | TM(ptr, 1) | TM(i32, 2) | TM(i32, 3), CALL_NO_READ_GLOBALS};
TCGHelperDescriptor helper_info_gvec_dup16 = {(void *)helper_gvec_dup16, "gvec_dup16", 0,
    TM(void, 0) | TM(ptr, 1) | TM(i32, 2) | TM(i32, 3), CALL_NO_READ_GLOBALS};
TCGHelperDescriptor helper_info_gvec_dup32 = {(void *)helper_gvec_dup32, "gvec_dup32", 0,
    TM(void, 0) | TM(ptr, 1) | TM(i32, 2) | TM(i32, 3), CALL_NO_READ_GLOBALS};
// The fill value is a 64-bit argument here, so this helper cannot share the emitter of the
// narrower ones; do_dup builds its call by hand.
TCGHelperDescriptor helper_info_gvec_dup64 = {(void *)helper_gvec_dup64, "gvec_dup64", 0,
    TM(void, 0) | TM(ptr, 1) | TM(i32, 2) | TM(i64, 3), CALL_NO_READ_GLOBALS};
// The C library's memset is called straight from generated code, so its prototype is spelled out:
// a pointer result, the destination, a signed 32-bit fill value and a pointer-sized length.
TCGHelperDescriptor helper_info_memset = {(void *)memset, "memset", 0,
    TM(ptr, 0) | TM(ptr, 1) | TM(s32, 2) | TM(ptr, 3), CALL_NO_READ_GLOBALS};

}  // namespace

// Emitters of one call of each helper, for the expansions here and for
// translators' own out-of-line calls.
#define EMIT2(name)                                                                       \
    void gen_helper_gvec_##name(TCGValuePtr d, TCGValuePtr a, TCGValueI32 desc)           \
    {                                                                                     \
        TCGValue *args[3] = {tcgv_ptr_temp(d), tcgv_ptr_temp(a), tcgv_i32_temp(desc)};    \
        tcg_gen_callN(helper_info_gvec_##name.func, &helper_info_gvec_##name, nullptr, args); \
    }
// The array order is the order in which the helper receives its arguments, and its types have to
// match the mask in the INFO3 descriptor of the same name. The null result says that the call
// returns nothing to generated code.
#define EMIT3(name)                                                                       \
    void gen_helper_gvec_##name(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b,              \
                                TCGValueI32 desc)                                         \
    {                                                                                     \
        TCGValue *args[4] = {tcgv_ptr_temp(d), tcgv_ptr_temp(a), tcgv_ptr_temp(b),        \
                             tcgv_i32_temp(desc)};                                        \
        tcg_gen_callN(helper_info_gvec_##name.func, &helper_info_gvec_##name, nullptr, args); \
    }
// Each emitter here has external linkage and the type of a GVecGen3Fn or GVecGen2Fn, which lets
// the operation records below hold it as their out-of-line fallback.
EMIT3(add8) EMIT3(add16) EMIT3(add32) EMIT3(add64)
EMIT3(sub8) EMIT3(sub16) EMIT3(sub32) EMIT3(sub64)
EMIT3(mul8) EMIT3(mul16) EMIT3(mul32) EMIT3(mul64)
EMIT2(abs8) EMIT2(abs16) EMIT2(abs32) EMIT2(abs64)
EMIT3(and) EMIT3(or) EMIT3(xor) EMIT3(andc)
#define EMIT2S(name)                                                                      \
    void gen_helper_gvec_##name(TCGValuePtr d, TCGValuePtr a, TCGValueI64 c, TCGValueI32 desc) \
    {                                                                                     \
        TCGValue *args[4] = {tcgv_ptr_temp(d), tcgv_ptr_temp(a), tcgv_i64_temp(c),        \
                             tcgv_i32_temp(desc)};                                        \
        tcg_gen_callN(helper_info_gvec_##name.func, &helper_info_gvec_##name, nullptr, args); \
    }
EMIT2S(adds8) EMIT2S(adds16) EMIT2S(adds32) EMIT2S(adds64)
EMIT2S(subs8) EMIT2S(subs16) EMIT2S(subs32) EMIT2S(subs64)
EMIT2S(ands) EMIT2S(andcs) EMIT2S(xors) EMIT2S(ors)
EMIT2(mov) EMIT2(not) EMIT2(neg8) EMIT2(neg16) EMIT2(neg32) EMIT2(neg64)
#define EMIT3_ALL(n) EMIT3(n##8) EMIT3(n##16) EMIT3(n##32) EMIT3(n##64)
EMIT3_ALL(ssadd) EMIT3_ALL(sssub) EMIT3_ALL(usadd) EMIT3_ALL(ussub)
EMIT3_ALL(smin) EMIT3_ALL(smax) EMIT3_ALL(umin) EMIT3_ALL(umax)
EMIT3_ALL(eq) EMIT3_ALL(ne) EMIT3_ALL(lt) EMIT3_ALL(le) EMIT3_ALL(ltu) EMIT3_ALL(leu)
#define EMIT2_SH(n) EMIT2(n##8i) EMIT2(n##16i) EMIT2(n##32i) EMIT2(n##64i)
EMIT2_SH(shl) EMIT2_SH(shr) EMIT2_SH(sar) EMIT2_SH(rotl)
EMIT2S(muls8) EMIT2S(muls16) EMIT2S(muls32) EMIT2S(muls64)
#define EMIT2S_ALL(n) EMIT2S(n##8) EMIT2S(n##16) EMIT2S(n##32) EMIT2S(n##64)
EMIT2S_ALL(eqs) EMIT2S_ALL(lts) EMIT2S_ALL(les) EMIT2S_ALL(ltus) EMIT2S_ALL(leus)
#define EMIT3_V(n) EMIT3(n##8v) EMIT3(n##16v) EMIT3(n##32v) EMIT3(n##64v)
EMIT3_V(shl) EMIT3_V(shr) EMIT3_V(sar) EMIT3_V(rotl) EMIT3_V(rotr)
EMIT3(orc) EMIT3(nand) EMIT3(nor) EMIT3(eqv)
void gen_helper_gvec_bitsel(TCGValuePtr d, TCGValuePtr a, TCGValuePtr b, TCGValuePtr c,
                            TCGValueI32 desc)
{
    // Selector first, then the vector taken where it is one, then the one taken where it is zero,
    // in the order helper_gvec_bitsel reads them.
    TCGValue *args[5] = {tcgv_ptr_temp(d), tcgv_ptr_temp(a), tcgv_ptr_temp(b), tcgv_ptr_temp(c),
                         tcgv_i32_temp(desc)};
    tcg_gen_callN(helper_info_gvec_bitsel.func, &helper_info_gvec_bitsel, nullptr, args);
}
// The value is a 32-bit temporary for all three widths; dup8 and dup16 mask it in the helper, so
// its upper bits may hold anything.
#define EMIT_DUP(name)                                                                    \
    void gen_helper_gvec_##name(TCGValuePtr d, TCGValueI32 desc, TCGValueI32 c)           \
    {                                                                                     \
        TCGValue *args[3] = {tcgv_ptr_temp(d), tcgv_i32_temp(desc), tcgv_i32_temp(c)};    \
        tcg_gen_callN(helper_info_gvec_##name.func, &helper_info_gvec_##name, nullptr, args); \
    }
EMIT_DUP(dup8) EMIT_DUP(dup16) EMIT_DUP(dup32)
#undef EMIT_DUP

namespace {

// ---------------------------------------------------------------------------
// Size rules and type choice

bool unroll_fits(uint32_t size, uint32_t unit)
{
    // A size below one unit cannot be covered by that unit at all.
    if (size < unit) {
        return false;
    }
    // Estimates how many pieces an inline expansion would emit. For vector units each set bit of
    // the remainder stands for one smaller piece: 80 bytes in units of 32 gives 2 whole pieces and
    // a remainder of 16, so 3 in all.
    uint32_t q = size / unit, r = size % unit;
    if (unit >= 16) {
        q += __builtin_popcount(r);
    } else {
        // Units below 16 bytes have no smaller piece to finish with, so the size must divide
        // evenly.
        assert(r == 0);
    }
    // Past this limit the operation is left to a helper loop, which keeps the generated block
    // short.
    return q <= GVEC_MAX_UNROLL;
}

// Returns the widest vector type with which the whole operation can be emitted, or 0 when integer
// code or a helper has to do it. ops lists the optional opcodes the operation needs, ended by a
// zero; a null list asks for none. A true int64_first gives up V64, since one 64-bit general
// register does the same work.
TCGType choose_vector_type(const TCGOpcode *ops, unsigned vece, uint32_t size, bool int64_first)
{
    // The leftover after the 32-byte pieces needs narrower vectors, so the opcodes must exist at
    // those widths too. A size of 48 has bit 16 set and is accepted only if V128 can also emit the
    // list; a size of 64 does not ask.
    if (host_avx2() && unroll_fits(size, 32) &&
        tcg_can_emit_vecop_list(ops, TCG_TYPE_V256, vece) &&
        (!(size & 16) || (host_avx1() && tcg_can_emit_vecop_list(ops, TCG_TYPE_V128, vece))) &&
        (!(size & 8) || (host_avx1() && tcg_can_emit_vecop_list(ops, TCG_TYPE_V64, vece)))) {
        return TCG_TYPE_V256;
    }
    // Also reached by a size that V256 turned down, for instance because an opcode exists only at
    // 128 bits.
    if (host_avx1() && unroll_fits(size, 16) &&
        tcg_can_emit_vecop_list(ops, TCG_TYPE_V128, vece) &&
        (!(size & 8) || tcg_can_emit_vecop_list(ops, TCG_TYPE_V64, vece))) {
        return TCG_TYPE_V128;
    }
    if (host_avx1() && !int64_first && unroll_fits(size, 8) &&
        tcg_can_emit_vecop_list(ops, TCG_TYPE_V64, vece)) {
        return TCG_TYPE_V64;
    }
    // Zero is not one of the vector types, so callers test the result as a boolean.
    return (TCGType)0;
}

TCGValuePtr ptr_at(TCGValuePtr base, uint32_t off)
{
    // The pointer is handled as a 64-bit integer for the addition. The caller owns the new
    // temporary and has to free it; base is left as it was.
    TCGValuePtr p = tcg_temp_ebb_new_ptr();
    tcg_gen_addi_i64((TCGValueI64)p, (TCGValueI64)base, off);
    return p;
}

// Emits one helper call on two addresses. The helper reads both sizes from desc and clears the
// tail itself, so callers return right after this and do not call clear_tail.
void expand_2_ool(TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base, uint32_t a_off,
                  uint32_t op_size, uint32_t max_size, int32_t data, GVecGen2Fn *fn)
{
    TCGValueI32 desc = tcg_constant_i32((int32_t)simd_desc(op_size, max_size, data));
    TCGValuePtr d = ptr_at(d_base, d_off), a = ptr_at(a_base, a_off);
    fn(d, a, desc);
    tcg_temp_free_ptr(d);
    tcg_temp_free_ptr(a);
}

void expand_3_ool(TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base, uint32_t a_off,
                  TCGValuePtr b_base, uint32_t b_off, uint32_t op_size, uint32_t max_size,
                  int32_t data, GVecGen3Fn *fn)
{
    // The descriptor is a constant of the translated block, since sizes and data are known now.
    // The three addresses are computed at run time, as the bases may be any pointer values.
    TCGValueI32 desc = tcg_constant_i32((int32_t)simd_desc(op_size, max_size, data));
    TCGValuePtr d = ptr_at(d_base, d_off), a = ptr_at(a_base, a_off), b = ptr_at(b_base, b_off);
    fn(d, a, b, desc);
    tcg_temp_free_ptr(d);
    tcg_temp_free_ptr(a);
    tcg_temp_free_ptr(b);
}

// Declared early because clear_tail needs it while do_dup itself reaches clear_tail. The recursion
// ends after one step: clear_tail passes equal sizes, and equal sizes leave no tail.
void do_dup(unsigned vece, TCGValuePtr base, uint32_t d_off, uint32_t op_size, uint32_t max_size,
            TCGValueI32 in_32, TCGValueI64 in_64, uint64_t in_imm);

// Pointers to N operands relative to the CPU state, made in operand order.
template <size_t N>
void ptrs_at(TCGValuePtr (&p)[N], const uint32_t (&off)[N])
{
    // Both arrays are taken by reference with the same N, so a list of offsets that is too long
    // for the pointer array fails to compile.
    for (size_t i = 0; i < N; i++) {
        p[i] = ptr_at(tcg_env, off[i]);
    }
}
template <size_t N>
void free_ptrs(TCGValuePtr (&p)[N])
{
    for (size_t i = 0; i < N; i++) {
        tcg_temp_free_ptr(p[i]);
    }
}

void clear_tail(TCGValuePtr base, uint32_t off, uint32_t size)
{
    // A tail clear is a fill with zero bytes, so it gets the same choice between vector stores,
    // integer stores and memset as any other fill. off is the first byte to clear and size the
    // number of bytes, not an end offset.
    do_dup(MO_8, base, off, size, size, nullptr, nullptr, 0);
}

// Walks the first op_size bytes in host-vector pieces: whole 32-byte pieces
// first when the chosen type is V256, then the rest in pieces of V128 (or
// V64 when that was the choice). chunk(type, offset) emits one piece.
template <typename F>
void for_each_vec_chunk(TCGType type, uint32_t op_size, F chunk)
{
    // For 80 bytes with V256 the calls are at 0 and 32 with V256 and at 64 with V128. The offset
    // runs on across the change of width, so chunk adds it to each operand's own offset.
    uint32_t done = 0;
    if (type == TCG_TYPE_V256) {
        for (; done < (op_size & ~31u); done += 32) {
            chunk(TCG_TYPE_V256, done);
        }
        // Only the type for the remainder changes here; choose_vector_type has already checked
        // that the narrower width can emit the operation.
        type = TCG_TYPE_V128;
    }
    uint32_t step = type == TCG_TYPE_V64 ? 8 : 16;
    for (; done < op_size; done += step) {
        chunk(type, done);
    }
}

// Integer lanes of one width, so the lane loops below are written once.
struct Lanes32 {
    // Supplies the type, the size and the emitters that the loop templates need, so the choice of
    // width is made at compile time.
    typedef TCGValueI32 Value;
    static constexpr uint32_t size = 4;
    // These temporaries are valid to the end of the translated block, unlike the ebb ones, which
    // end with the extended basic block. A lane callback may therefore emit a branch without
    // losing them.
    static Value fresh() { return tcg_temp_new_i32(); }
    static void release(Value v) { tcg_temp_free_i32(v); }
    static void load(Value v, TCGValuePtr base, uint32_t off) { tcg_gen_ld_i32(v, base, off); }
    static void store(Value v, TCGValuePtr base, uint32_t off) { tcg_gen_st_i32(v, base, off); }
};

struct Lanes64 {
    typedef TCGValueI64 Value;
    // Lets one 64-bit register carry eight bytes, four halfwords, two words or one doubleword,
    // provided that the callback keeps lanes apart.
    static constexpr uint32_t size = 8;
    static Value fresh() { return tcg_temp_new_i64(); }
    static void release(Value v) { tcg_temp_free_i64(v); }
    static void load(Value v, TCGValuePtr base, uint32_t off) { tcg_gen_ld_i64(v, base, off); }
    static void store(Value v, TCGValuePtr base, uint32_t off) { tcg_gen_st_i64(v, base, off); }
};

// Emits fn(d, a) over each lane of the first op_size bytes. The destination
// lane is loaded first when the operation reads it.
template <typename L, typename F>
void expand_2_lanes(TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base, uint32_t a_off,
                    uint32_t op_size, bool load_dest, F fn)
{
    // One pair of temporaries serves all lanes. The source is loaded again on each round, so a
    // callback may use its source argument as scratch, which gen_rotl_lanes relies on.
    typename L::Value t0 = L::fresh(), t1 = L::fresh();
    for (uint32_t i = 0; i < op_size; i += L::size) {
        L::load(t0, a_base, a_off + i);
        // Without this flag t1 holds the previous lane's result, or nothing on the first round, so
        // a callback that reads its destination must set it.
        if (load_dest) {
            L::load(t1, d_base, d_off + i);
        }
        fn(t1, t0);
        L::store(t1, d_base, d_off + i);
    }
    L::release(t0);
    L::release(t1);
}

// Emits fn(d, a, b) over each lane of the first op_size bytes, as above.
template <typename L, typename F>
void expand_3_lanes(TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base, uint32_t a_off,
                    TCGValuePtr b_base, uint32_t b_off, uint32_t op_size, bool load_dest, F fn)
{
    // Each lane is loaded, computed and stored before the next one, so the destination may
    // coincide with a source.
    typename L::Value t0 = L::fresh(), t1 = L::fresh(), t2 = L::fresh();
    for (uint32_t i = 0; i < op_size; i += L::size) {
        L::load(t0, a_base, a_off + i);
        L::load(t1, b_base, b_off + i);
        if (load_dest) {
            L::load(t2, d_base, d_off + i);
        }
        // The destination comes first, as in the tcg_gen emitters, which lets a record's function
        // such as tcg_gen_add_i64 be passed without a wrapper.
        fn(t2, t0, t1);
        L::store(t2, d_base, d_off + i);
    }
    L::release(t0);
    L::release(t1);
    L::release(t2);
}

void do_dup_store(TCGType type, TCGValuePtr base, uint32_t d_off, uint32_t op_size,
                  uint32_t max_size, TCGValueVec t)
{
    uint32_t i = 0;
    // A destination at 8 modulo 16 takes one 8-byte store first, so that the wider stores start on
    // a multiple of 16. With d_off 8, op_size 32 and V128 the stores are 8 bytes at +0, 16 at +8
    // and 8 at +24.
    if (d_off & 8) {
        tcg_gen_stl_vec(t, base, d_off, TCG_TYPE_V64);
        i = 8;
    }
    switch (type) {
    // Each width stores while a full piece fits and falls through to the next narrower one. All
    // lanes of t are equal, so its low part can be stored at a smaller width without another
    // temporary.
    case TCG_TYPE_V256:
        for (; i + 32 <= op_size; i += 32) {
            tcg_gen_stl_vec(t, base, d_off + i, TCG_TYPE_V256);
        }
        [[fallthrough]];
    case TCG_TYPE_V128:
        for (; i + 16 <= op_size; i += 16) {
            tcg_gen_stl_vec(t, base, d_off + i, TCG_TYPE_V128);
        }
        [[fallthrough]];
    case TCG_TYPE_V64:
        for (; i < op_size; i += 8) {
            tcg_gen_stl_vec(t, base, d_off + i, TCG_TYPE_V64);
        }
        break;
    default:
        assert(!"do_dup_store");
    }
    // The fill value is nonzero or variable here, since a constant zero has had its op_size raised
    // to max_size by do_dup.
    if (op_size < max_size) {
        clear_tail(base, d_off + op_size, max_size - op_size);
    }
}

// The common end of all fills. The value comes from in_32, from in_64, or from in_imm when both
// are null. The ways are tried from cheap to general: vector stores, integer stores when few are
// needed, then a call to memset or to a dup helper.
void do_dup(unsigned vece, TCGValuePtr base, uint32_t d_off, uint32_t op_size, uint32_t max_size,
            TCGValueI32 in_32, TCGValueI64 in_64, uint64_t in_imm)
{
    assert((in_32 == nullptr || in_64 == nullptr) &&
           "in_32 == ((void *)0) || in_64 == ((void *)0)");
    // A 32-bit source cannot supply 64-bit elements.
    assert(vece <= (unsigned)(in_32 ? MO_32 : MO_64) && "vece <= (in_32 ? MO_32 : MO_64)");
    if (!in_32 && !in_64) {
        // The constant is spread over 64 bits first, so that its real period can be seen.
        in_imm = dup_const(vece, in_imm);
        if (in_imm == 0) {
            // Zero looks the same in the filled part and in the tail, so one fill covers both and
            // no separate clear is emitted. Calling it a byte fill also makes memset possible
            // further down.
            op_size = max_size;
            vece = MO_8;
        } else if (in_imm == dup_const(MO_8, in_imm)) {
            // A wider element whose bytes are all alike is a byte fill: 0x5555 as a halfword gives
            // the same pattern as 0x55 as a byte, and can then use memset.
            vece = MO_8;
        }
    }
    // A null list is passed because a fill needs only the replication and store emitters. With a
    // 64-bit variable of full width V64 is ruled out, since the general register can be stored as
    // it is.
    TCGType type = choose_vector_type(nullptr, vece, op_size, in_64 && vece == MO_64);
    if (type) {
        TCGValueVec t = tcg_temp_new_vec(type);
        if (in_32) {
            tcg_gen_dup_i32_vec(vece, t, in_32);
        } else if (in_64) {
            tcg_gen_dup_i64_vec(vece, t, in_64);
        } else {
            tcg_gen_dupi_vec(vece, t, in_imm);
        }
        do_dup_store(type, base, d_off, op_size, max_size, t);
        return;
    }
    // Integer stores are used while the count of 8-byte pieces stays within the unroll limit.
    if (unroll_fits(op_size, 8)) {
        TCGValueI32 t32 = nullptr;
        TCGValueI64 t64 = nullptr;
        if (in_32) {
            // For 32-bit elements and these two sizes plain 32-bit stores do, and the value needs
            // no replication.
            if (vece == MO_32 && (op_size == 8 || op_size == 16)) {
                t32 = tcg_temp_ebb_new_i32();
                tcg_gen_mov_i32(t32, in_32);
            } else {
                t64 = tcg_temp_ebb_new_i64();
                // The zero extension leaves defined upper bits, and the replication then reads
                // only the low element. A byte 0xab ends as eight copies in t64.
                tcg_gen_extu_i32_i64(t64, in_32);
                tcg_gen_dup_i64(vece, t64, t64);
            }
        } else if (in_64) {
            t64 = tcg_temp_ebb_new_i64();
            tcg_gen_dup_i64(vece, t64, in_64);
        } else if (in_imm == 0 || in_imm == ~0ull || vece == MO_64 || op_size == 24 ||
                   op_size == 32) {
            // A 64-bit constant holds any pattern, and is used where it is zero or all ones, where
            // elements are 64 bits wide, or where 32-bit stores would be too many: 24 bytes take
            // three stores and not six.
            t64 = tcg_constant_i64((int64_t)in_imm);
        } else {
            // The pattern repeats at least every 32 bits here, as 64-bit elements took the branch
            // above, so its low half is enough.
            t32 = tcg_constant_i32((int32_t)in_imm);
        }
        if (t32) {
            for (uint32_t i = 0; i < op_size; i += 4) {
                tcg_gen_st_i32(t32, base, d_off + i);
            }
            tcg_temp_free_i32(t32);
        } else {
            for (uint32_t i = 0; i < op_size; i += 8) {
                tcg_gen_st_i64(t64, base, d_off + i);
            }
            tcg_temp_free_i64(t64);
        }
        // The store loops stop at op_size, so the bytes above it still hold old data and are
        // cleared here.
        if (op_size < max_size) {
            clear_tail(base, d_off + op_size, max_size - op_size);
        }
        return;
    }
    TCGValuePtr p = ptr_at(base, d_off);
    // memset writes one byte value over one range, so it fits only a byte fill without a separate
    // tail. Other cases need the descriptor to tell the two sizes apart.
    if (op_size == max_size && vece == MO_8) {
        TCGValuePtr len = tcg_constant_ptr_int(op_size);
        TCGValueI32 val;
        TCGValueI32 made = nullptr;
        if (in_32) {
            val = in_32;
        } else if (in_64) {
            val = made = tcg_temp_ebb_new_i32();
            // memset takes a 32-bit fill argument and uses its low byte, so the upper half of the
            // source can be dropped.
            tcg_gen_extrl_i64_i32(made, in_64);
        } else {
            val = tcg_constant_i32((int32_t)in_imm);
        }
        TCGValue *args[3] = {tcgv_ptr_temp(p), tcgv_i32_temp(val), tcgv_ptr_temp(len)};
        // The call is described as returning a pointer, so it needs a result; p takes it, and
        // memset returns its destination.
        tcg_gen_callN(helper_info_memset.func, &helper_info_memset, tcgv_ptr_temp(p), args);
        if (made) {
            tcg_temp_free_i32(made);
        }
    } else {
        TCGValueI32 desc = tcg_constant_i32((int32_t)simd_desc(op_size, max_size, 0));
        if (vece == MO_64) {
            // The variable is passed directly and not copied, so nothing has to be freed for it
            // afterwards.
            TCGValueI64 v = in_64 ? in_64 : tcg_constant_i64((int64_t)in_imm);
            TCGValue *args[3] = {tcgv_ptr_temp(p), tcgv_i32_temp(desc), tcgv_i64_temp(v)};
            tcg_gen_callN(helper_info_gvec_dup64.func, &helper_info_gvec_dup64, nullptr, args);
        } else {
            TCGValueI32 v, made = nullptr;
            if (in_32) {
                v = in_32;
            } else if (in_64) {
                v = made = tcg_temp_ebb_new_i32();
                tcg_gen_extrl_i64_i32(made, in_64);
            } else {
                // in_imm was replicated above, so it is cut back to one element: byte fill
                // 0xabab...ab becomes 0xab again. The helper replicates it once more.
                uint32_t k = vece == MO_8 ? (in_imm & 0xff) : vece == MO_16 ? (in_imm & 0xffff)
                                                                            : (uint32_t)in_imm;
                v = tcg_constant_i32((int32_t)k);
            }
            static void (*const dup_fns[3])(TCGValuePtr, TCGValueI32, TCGValueI32) = {
                gen_helper_gvec_dup8, gen_helper_gvec_dup16, gen_helper_gvec_dup32};
            // vece is at most MO_32 here because the 64-bit case went the other way, so three
            // entries are enough.
            dup_fns[vece](p, desc, v);
            if (made) {
                tcg_temp_free_i32(made);
            }
        }
    }
    tcg_temp_free_ptr(p);
}

// ---------------------------------------------------------------------------
// Lane-wise helpers

void gen_addv_mask(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b, uint64_t m)
{
    // Add the lanes without their sign bits, then put the sign bits back
    // as the carry-less sum: no carry crosses a lane.
    TCGValueI64 t1 = tcg_temp_ebb_new_i64(), t2 = tcg_temp_ebb_new_i64(),
                t3 = tcg_temp_ebb_new_i64();
    // m holds the sign bit of each lane. For byte lanes 0xff + 0x01 the masked parts 0x7f + 0x01
    // give 0x80, the kept sign of a ^ b is 0x80, and their exclusive or is 0x00, the right wrapped
    // sum, with nothing passed on to the next lane.
    tcg_gen_andi_i64(t1, a, (int64_t)~m);
    tcg_gen_andi_i64(t2, b, (int64_t)~m);
    // Computed before d is written, because d may be the same value as a or b.
    tcg_gen_xor_i64(t3, a, b);
    tcg_gen_add_i64(d, t1, t2);
    tcg_gen_andi_i64(t3, t3, (int64_t)m);
    tcg_gen_xor_i64(d, d, t3);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
    tcg_temp_free_i64(t3);
}

void gen_subv_mask(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b, uint64_t m)
{
    // Subtract with every lane's sign bit set in a and clear in b, so no
    // borrow crosses a lane; then fix the sign bits.
    TCGValueI64 t1 = tcg_temp_ebb_new_i64(), t2 = tcg_temp_ebb_new_i64(),
                t3 = tcg_temp_ebb_new_i64();
    // For byte lanes 0x00 - 0x01 this computes 0x80 - 0x01 = 0x7f. The signs of a and b are equal,
    // so the equivalence has its top bit set, and 0x7f ^ 0x80 gives 0xff.
    tcg_gen_ori_i64(t1, a, (int64_t)m);
    tcg_gen_andi_i64(t2, b, (int64_t)~m);
    tcg_gen_eqv_i64(t3, a, b);
    tcg_gen_sub_i64(d, t1, t2);
    tcg_gen_andi_i64(t3, t3, (int64_t)m);
    tcg_gen_xor_i64(d, d, t3);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
    tcg_temp_free_i64(t3);
}

void gen_negv_mask(TCGValueI64 d, TCGValueI64 b, uint64_t m)
{
    // m - (b without its sign bits) cannot borrow across a lane; the sign
    // bits are then fixed from those of b.
    TCGValueI64 t1 = tcg_temp_ebb_new_i64(), t2 = tcg_temp_ebb_new_i64();
    // Saves the inverted sign bits of b before d is written, since d may be b. For a byte 0x01 the
    // result is (0x80 - 0x01) ^ 0x80 = 0xff; for 0x80 it is 0x80 ^ 0 = 0x80, the lane's own
    // negation.
    tcg_gen_andc_i64(t2, tcg_constant_i64((int64_t)m), b);
    tcg_gen_andi_i64(t1, b, (int64_t)~m);
    tcg_gen_sub_i64(d, tcg_constant_i64((int64_t)m), t1);
    tcg_gen_xor_i64(d, d, t2);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
}

// The same masked add and subtract on lanes of a 32-bit word.
void gen_addv_mask_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b, uint32_t m)
{
    // Used on byte lanes, where m is 0x80808080. The steps are those of the 64-bit form, so a
    // change to one should be made in both.
    TCGValueI32 t1 = tcg_temp_ebb_new_i32(), t2 = tcg_temp_ebb_new_i32(),
                t3 = tcg_temp_ebb_new_i32();
    tcg_gen_andi_i32(t1, a, (int32_t)~m);
    tcg_gen_andi_i32(t2, b, (int32_t)~m);
    tcg_gen_xor_i32(t3, a, b);
    tcg_gen_add_i32(d, t1, t2);
    tcg_gen_andi_i32(t3, t3, (int32_t)m);
    tcg_gen_xor_i32(d, d, t3);
    tcg_temp_free_i32(t1);
    tcg_temp_free_i32(t2);
    tcg_temp_free_i32(t3);
}

void gen_subv_mask_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b, uint32_t m)
{
    TCGValueI32 t1 = tcg_temp_ebb_new_i32(), t2 = tcg_temp_ebb_new_i32(),
                t3 = tcg_temp_ebb_new_i32();
    tcg_gen_ori_i32(t1, a, (int32_t)m);
    tcg_gen_andi_i32(t2, b, (int32_t)~m);
    // Taken from the untouched operands, before the subtraction may overwrite one of them through
    // d.
    tcg_gen_eqv_i32(t3, a, b);
    tcg_gen_sub_i32(d, t1, t2);
    tcg_gen_andi_i32(t3, t3, (int32_t)m);
    tcg_gen_xor_i32(d, d, t3);
    tcg_temp_free_i32(t1);
    tcg_temp_free_i32(t2);
    tcg_temp_free_i32(t3);
}

// Lane-wise absolute value: the negative lanes are complemented, then 1 is
// added to them; the complement of a negative lane is at most the lane's
// maximum, so the add stays in its lane.
void gen_absv_mask(TCGValueI64 d, TCGValueI64 b, unsigned w)
{
    // Holds a one at the bottom of each lane. Only widths 8 and 16 are served, and any w other
    // than 8 is treated as 16.
    uint64_t low = w == 8 ? 0x0101010101010101ull : 0x0001000100010001ull;
    TCGValueI64 t = tcg_temp_ebb_new_i64();
    // Brings each sign bit to the bottom of its lane; the mask below drops the neighbouring bits
    // that came along.
    tcg_gen_shri_i64(t, b, w - 1);
    tcg_gen_andi_i64(t, t, (int64_t)low);
    // Turns a one at the bottom of a lane into a lane of ones, 1 * 255 = 0xff for bytes, and
    // leaves zero lanes at zero. The product of a lane fits its width, so nothing crosses.
    tcg_gen_muli_i64(t, t, (int64_t)((1ull << w) - 1));
    tcg_gen_xor_i64(d, b, t);
    tcg_gen_andi_i64(t, t, (int64_t)low);
    // Adds one to the complemented lanes only. Byte 0xfd, which is -3, becomes 0x02 and then 0x03;
    // 0x80 becomes 0x7f and then 0x80, so the most negative value maps to itself.
    tcg_gen_add_i64(d, d, t);
    tcg_temp_free_i64(t);
}
// tcg_gen_not_vec has the same arguments; this thin function gives the record gop_not a target.
void vec_not(unsigned vece, TCGValueVec d, TCGValueVec a) { tcg_gen_not_vec(vece, d, a); }

// Each list names the opcode that choose_vector_type has to find at the chosen width and at the
// widths of the remainder. The zero ends the list.
const TCGOpcode vecop_list_add[] = {INDEX_op_add_vec, (TCGOpcode)0};
const TCGOpcode vecop_list_sub[] = {INDEX_op_sub_vec, (TCGOpcode)0};
const TCGOpcode vecop_list_neg[] = {INDEX_op_neg_vec, (TCGOpcode)0};

}  // namespace

uint32_t simd_desc(uint32_t op_size, uint32_t max_size, int32_t data)
{
    // Packs the sizes and a data value into one word: max_size / 8 - 1 in the low 8 bits, a 2-bit
    // code for op_size at bit 8, and data from bit 10 up. Sizes are multiples of 8. For op_size
    // 16, max_size 32 and data 3 the word is 3 + 256 + 3072 = 0xd03.
    uint32_t desc = max_size / 8 - 1;
    // Code 2 stands for equal sizes, while 8, 16 and 32 give 0, 1 and 3. A smaller op_size has to
    // be one of those three: 24 would also give 2, and 40 would give 0 just as 8 does.
    uint32_t code = op_size / 8 == max_size / 8 ? 2 : ((op_size / 8 - 1) & 3);
    desc |= code << 8;
    // data keeps its low 22 bits. do_gvec_shifts depends on this position when it places a
    // run-time count at bit 10.
    desc |= (uint32_t)data << 10;
    return desc;
}

// The mask argument is the only thing that tells the shared routine the lane width: 0x80 repeated
// means bytes, 0x8000 repeated halfwords.
void tcg_gen_vec_add8_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b) { gen_addv_mask(d, a, b, dup_const(MO_8, 0x80)); }
void tcg_gen_vec_add16_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b) { gen_addv_mask(d, a, b, dup_const(MO_16, 0x8000)); }
void tcg_gen_vec_sub8_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b) { gen_subv_mask(d, a, b, dup_const(MO_8, 0x80)); }
void tcg_gen_vec_sub16_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b) { gen_subv_mask(d, a, b, dup_const(MO_16, 0x8000)); }
void tcg_gen_vec_neg8_i64(TCGValueI64 d, TCGValueI64 a) { gen_negv_mask(d, a, dup_const(MO_8, 0x80)); }
void tcg_gen_vec_neg16_i64(TCGValueI64 d, TCGValueI64 a) { gen_negv_mask(d, a, dup_const(MO_16, 0x8000)); }

void tcg_gen_vec_abs8_i64(TCGValueI64 d, TCGValueI64 a) { gen_absv_mask(d, a, 8); }
void tcg_gen_vec_abs16_i64(TCGValueI64 d, TCGValueI64 a) { gen_absv_mask(d, a, 16); }
// The 32-bit forms serve values of half the size, four byte lanes at a time.
void tcg_gen_vec_add8_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b) { gen_addv_mask_i32(d, a, b, 0x80808080u); }
void tcg_gen_vec_sub8_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b) { gen_subv_mask_i32(d, a, b, 0x80808080u); }

// Two lanes in one word: the upper lane is computed with the lower one
// cleared from a (or b), so nothing crosses; the lower lane is put back.
void tcg_gen_vec_add16_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b)
{
    TCGValueI32 t1 = tcg_temp_ebb_new_i32(), t2 = tcg_temp_ebb_new_i32();
    // The low lane of a is cleared so that the second sum has no carry into the upper lane. For a
    // 0x0001ffff and b 0x00010001, t1 becomes 0x00020001 and t2 0x00030000; taking the low half
    // from t2 gives 0x00020000.
    tcg_gen_andi_i32(t1, a, (int32_t)0xffff0000u);
    tcg_gen_add_i32(t2, a, b);
    tcg_gen_add_i32(t1, t1, b);
    // Keeps the upper half of t1 and replaces its lower half with that of t2. d is first written
    // here, so it may be a or b.
    tcg_gen_deposit_i32(d, t1, t2, 0, 16);
    tcg_temp_free_i32(t1);
    tcg_temp_free_i32(t2);
}

void tcg_gen_vec_sub16_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b)
{
    TCGValueI32 t1 = tcg_temp_ebb_new_i32(), t2 = tcg_temp_ebb_new_i32();
    // Clearing the low lane of b removes the borrow from the upper result. For a 0x00020000 and b
    // 0x00010001 the upper lane is 2 - 1 = 1 and the low lane 0xffff, giving 0x0001ffff.
    tcg_gen_andi_i32(t1, b, (int32_t)0xffff0000u);
    tcg_gen_sub_i32(t2, a, b);
    tcg_gen_sub_i32(t1, a, t1);
    tcg_gen_deposit_i32(d, t1, t2, 0, 16);
    tcg_temp_free_i32(t1);
    tcg_temp_free_i32(t2);
}

void tcg_gen_vec_add32_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b)
{
    TCGValueI64 t1 = tcg_temp_ebb_new_i64(), t2 = tcg_temp_ebb_new_i64();
    // With the low word of a at zero, the low half of the second sum is b's own and cannot carry.
    // The plain sum t2 is right in its low word, since nothing lies below that word.
    tcg_gen_andi_i64(t1, a, (int64_t)0xffffffff00000000ull);
    tcg_gen_add_i64(t2, a, b);
    tcg_gen_add_i64(t1, t1, b);
    tcg_gen_deposit_i64(d, t1, t2, 0, 32);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
}

void tcg_gen_vec_sub32_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b)
{
    TCGValueI64 t1 = tcg_temp_ebb_new_i64(), t2 = tcg_temp_ebb_new_i64();
    // The subtrahend and not the minuend is masked: taking zero from the low word of a cannot
    // borrow, whatever a holds.
    tcg_gen_andi_i64(t1, b, (int64_t)0xffffffff00000000ull);
    tcg_gen_sub_i64(t2, a, b);
    tcg_gen_sub_i64(t1, a, t1);
    tcg_gen_deposit_i64(d, t1, t2, 0, 32);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
}

void tcg_gen_vec_neg32_i64(TCGValueI64 d, TCGValueI64 a)
{
    TCGValueI64 t1 = tcg_temp_ebb_new_i64(), t2 = tcg_temp_ebb_new_i64();
    // Negating the whole value would borrow from the upper word whenever the lower one is nonzero.
    // With both words 1, t1 gives 0xffffffff above and t2 gives 0xffffffff below.
    tcg_gen_andi_i64(t1, a, (int64_t)0xffffffff00000000ull);
    tcg_gen_neg_i64(t2, a);
    tcg_gen_neg_i64(t1, t1);
    tcg_gen_deposit_i64(d, t1, t2, 0, 32);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
}

// Shifts by a constant of the 8- and 16-bit lanes of a 32-bit word.
static uint32_t dup32_lanes(unsigned w, uint32_t x)
{
    // Copies the low lane of x over the word, cutting x to the lane first. Any w other than 8 is
    // taken as 16.
    return w == 8 ? (x & 0xff) * 0x01010101u : (x & 0xffff) * 0x00010001u;
}

static void gen_shl_lanes_i32(TCGValueI32 d, TCGValueI32 a, int32_t c, unsigned w)
{
    uint32_t lane = w == 8 ? 0xff : 0xffff;
    tcg_gen_shli_i32(d, a, (unsigned)c);
    // The shift runs over the whole word, so bits from one lane enter the bottom of the next; the
    // mask removes them. For bytes and c 3 each lane keeps 0xff << 3 cut to 0xf8.
    tcg_gen_andi_i32(d, d, (int32_t)dup32_lanes(w, (lane << c) & lane));
}

static void gen_shr_lanes_i32(TCGValueI32 d, TCGValueI32 a, int32_t c, unsigned w)
{
    uint32_t lane = w == 8 ? 0xff : 0xffff;
    tcg_gen_shri_i32(d, a, (unsigned)c);
    // Here the stray bits come from the lane above and land at the top, so the mask keeps the low
    // part: 0x1f per byte for c 3.
    tcg_gen_andi_i32(d, d, (int32_t)dup32_lanes(w, lane >> c));
}

static void gen_sar_lanes_i32(TCGValueI32 d, TCGValueI32 a, int32_t c, unsigned w)
{
    // Logical shift, then each lane's sign bit (now at w - 1 - c) copied
    // into the c bits above it by a multiplication that stays in the lane.
    uint32_t lane = w == 8 ? 0xff : 0xffff;
    TCGValueI32 t = tcg_temp_ebb_new_i32();
    tcg_gen_shri_i32(d, a, (unsigned)c);
    // For byte 0x90 and c 2 the shifted lane is 0x24 and its sign now sits at 0x20. Multiplying by
    // (2 << 2) - 2 = 6 gives 0xc0, and the or gives 0xe4, which is -112 >> 2 = -28.
    tcg_gen_andi_i32(t, d, (int32_t)dup32_lanes(w, (1u << (w - 1)) >> c));
    // Done after t is taken and before the or, so bits from the lane above cannot mix with the
    // copied signs.
    tcg_gen_andi_i32(d, d, (int32_t)dup32_lanes(w, lane >> c));
    tcg_gen_muli_i32(t, t, (2 << c) - 2);
    tcg_gen_or_i32(d, d, t);
    tcg_temp_free_i32(t);
}

void tcg_gen_vec_shl8i_i32(TCGValueI32 d, TCGValueI32 a, int32_t c) { gen_shl_lanes_i32(d, a, c, 8); }
void tcg_gen_vec_shl16i_i32(TCGValueI32 d, TCGValueI32 a, int32_t c) { gen_shl_lanes_i32(d, a, c, 16); }
void tcg_gen_vec_shr8i_i32(TCGValueI32 d, TCGValueI32 a, int32_t c) { gen_shr_lanes_i32(d, a, c, 8); }
void tcg_gen_vec_shr16i_i32(TCGValueI32 d, TCGValueI32 a, int32_t c) { gen_shr_lanes_i32(d, a, c, 16); }
void tcg_gen_vec_sar8i_i32(TCGValueI32 d, TCGValueI32 a, int32_t c) { gen_sar_lanes_i32(d, a, c, 8); }
void tcg_gen_vec_sar16i_i32(TCGValueI32 d, TCGValueI32 a, int32_t c) { gen_sar_lanes_i32(d, a, c, 16); }

// Rotation of each lane by a constant: the bits shifted out at the top of
// each lane come back at its bottom. A serves as scratch.
static void gen_rotl_lanes(TCGValueI64 d, TCGValueI64 a, int64_t c, unsigned w)
{
    uint64_t lane = w == 8 ? 0xff : 0xffff;
    // Marks the bits that the left shift supplies: 0xf8 per byte for c 3. Its complement, 0x07,
    // marks those that come back from the top of the lane, so the two halves cannot overlap.
    uint64_t m = dup_const(w == 8 ? MO_8 : MO_16, (lane << c) & lane);
    // d is written while a is still needed for the second shift, so the two must be different
    // values.
    assert(d != a);
    tcg_gen_shli_i64(d, a, (unsigned)c);
    // a is overwritten here. The lane loops allow this because they load the source again for each
    // piece and store only the destination.
    tcg_gen_shri_i64(a, a, w - (unsigned)c);
    tcg_gen_andi_i64(d, d, (int64_t)m);
    tcg_gen_andi_i64(a, a, (int64_t)~m);
    tcg_gen_or_i64(d, d, a);
}
void tcg_gen_vec_rotl8i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c) { gen_rotl_lanes(d, a, c, 8); }
void tcg_gen_vec_rotl16i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c) { gen_rotl_lanes(d, a, c, 16); }

// Unsigned saturating add: a wrapped sum below an operand means a carry.
void tcg_gen_usadd_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b)
{
    TCGValueI32 t = tcg_temp_ebb_new_i32();
    tcg_gen_add_i32(t, a, b);
    // The sum stays in a temporary because a is still read here and d may be a. For a 0xffffffff
    // and b 1 the sum is 0, which is below a, so d becomes all ones.
    tcg_gen_movcond_i32(TCG_COND_LTU, d, t, a, tcg_constant_i32(-1), t);
    tcg_temp_free_i32(t);
}

void tcg_gen_usadd_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b)
{
    TCGValueI64 t = tcg_temp_ebb_new_i64();
    tcg_gen_add_i64(t, a, b);
    // Either operand would serve for the test: if the sum wrapped it is below both, and if not it
    // is below neither.
    tcg_gen_movcond_i64(TCG_COND_LTU, d, t, a, tcg_constant_i64(-1), t);
    tcg_temp_free_i64(t);
}

void tcg_gen_bitsel_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b, TCGValueI64 c)
{
    TCGValueI64 t = tcg_temp_ebb_new_i64();
    // The part taken from b is saved before d is written, which allows d to be b. The next step
    // reads c and a together and writes d, so it may be one of those as well.
    tcg_gen_and_i64(t, b, a);
    tcg_gen_andc_i64(d, c, a);
    tcg_gen_or_i64(d, d, t);
    tcg_temp_free_i64(t);
}

// Generates three forms that reduce the count first, because the plain shift emitters require a
// count below the width. The vector form masks each lane with (8 << vece) - 1, for instance 15 for
// halfwords. The count goes to a temporary, so the caller's b is not changed.
#define MOD_SHIFT(name, vname)                                                              \
    void tcg_gen_##name##_mod_i32(TCGValueI32 d, TCGValueI32 a, TCGValueI32 b)              \
    {                                                                                       \
        TCGValueI32 t = tcg_temp_ebb_new_i32();                                             \
        tcg_gen_andi_i32(t, b, 31);                                                         \
        tcg_gen_##name##_i32(d, a, t);                                                      \
        tcg_temp_free_i32(t);                                                               \
    }                                                                                       \
    void tcg_gen_##name##_mod_i64(TCGValueI64 d, TCGValueI64 a, TCGValueI64 b)              \
    {                                                                                       \
        TCGValueI64 t = tcg_temp_ebb_new_i64();                                             \
        tcg_gen_andi_i64(t, b, 63);                                                         \
        tcg_gen_##name##_i64(d, a, t);                                                      \
        tcg_temp_free_i64(t);                                                               \
    }                                                                                       \
    void tcg_gen_##vname##_mod_vec(unsigned vece, TCGValueVec d, TCGValueVec a, TCGValueVec b) \
    {                                                                                       \
        TCGValueVec t = tcg_temp_new_vec_matching(d);                                       \
        tcg_gen_and_vec(vece, t, b, tcg_constant_vec_matching(d, vece, (8 << vece) - 1));   \
        tcg_gen_##vname##_vec(vece, d, a, t);                                               \
        tcg_temp_free_vec(t);                                                               \
    }
// Rotations get the same treatment as shifts, so the integer, vector and helper forms agree on
// what a count at or above the width does.
MOD_SHIFT(shl, shlv)
MOD_SHIFT(shr, shrv)
MOD_SHIFT(sar, sarv)
MOD_SHIFT(rotl, rotlv)
MOD_SHIFT(rotr, rotrv)
#undef MOD_SHIFT

void vec_mov2(unsigned, TCGValueVec d, TCGValueVec a) { tcg_gen_mov_vec(d, a); }

void tcg_gen_dup_i32(unsigned vece, TCGValueI32 d, TCGValueI32 s)
{
    switch (vece) {
    case MO_8:
        tcg_gen_ext8u_i32(d, s);
        // The byte is zero-extended first, then multiplied: 0xab * 0x01010101 = 0xabababab.
        // Leftover upper bits of s would be added into the other lanes.
        tcg_gen_muli_i32(d, d, 0x01010101);
        break;
    case MO_16:
        // Places the low half of s over its own upper half, so no extension is needed: 0x1234abcd
        // becomes 0xabcdabcd.
        tcg_gen_deposit_i32(d, s, s, 16, 16);
        break;
    case MO_32:
        tcg_gen_mov_i32(d, s);
        break;
    default:
        assert(!"code should not be reached");
    }
}

void tcg_gen_dup_i64(unsigned vece, TCGValueI64 d, TCGValueI64 s)
{
    switch (vece) {
    case MO_8:
        tcg_gen_ext8u_i64(d, s);
        tcg_gen_muli_i64(d, d, 0x0101010101010101ll);
        break;
    case MO_16:
        tcg_gen_ext16u_i64(d, s);
        // Four halfword copies by one multiplication; the extension above keeps the partial
        // products from overlapping.
        tcg_gen_muli_i64(d, d, 0x0001000100010001ll);
        break;
    case MO_32:
        // The low word is copied into bits 32 to 63, and whatever s held there is replaced.
        tcg_gen_deposit_i64(d, s, s, 32, 32);
        break;
    case MO_64:
        tcg_gen_mov_i64(d, s);
        break;
    default:
        assert(!"code should not be reached");
    }
}

void tcg_gen_gvec_dup_i32(unsigned vece, uint32_t d_off, uint32_t op_size, uint32_t max_size,
                          TCGValueI32 v)
{
    // The source is 32 bits wide, so vece may be at most MO_32; the low element of v is the one
    // replicated.
    do_dup(vece, tcg_env, d_off, op_size, max_size, v, nullptr, 0);
}

void tcg_gen_gvec_dup_i64(unsigned vece, uint32_t d_off, uint32_t op_size, uint32_t max_size,
                          TCGValueI64 v)
{
    do_dup(vece, tcg_env, d_off, op_size, max_size, nullptr, v, 0);
}

void tcg_gen_gvec_dup_imm(unsigned vece, uint32_t d_off, uint32_t op_size, uint32_t max_size,
                          uint64_t x)
{
    do_dup(vece, tcg_env, d_off, op_size, max_size, nullptr, nullptr, x);
}

void tcg_gen_gvec_2_ool(uint32_t d_off, uint32_t a_off, uint32_t op_size, uint32_t max_size,
                        int32_t data, GVecGen2Fn *fn)
{
    expand_2_ool(tcg_env, d_off, tcg_env, a_off, op_size, max_size, data, fn);
}

void tcg_gen_gvec_3_ool(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t op_size,
                        uint32_t max_size, int32_t data, GVecGen3Fn *fn)
{
    expand_3_ool(tcg_env, d_off, tcg_env, a_off, tcg_env, b_off, op_size, max_size, data, fn);
}

void tcg_gen_gvec_dup_imm_var(unsigned vece, TCGValuePtr d_base, uint32_t d_off,
                              uint32_t op_size, uint32_t max_size, uint64_t x)
{
    // The only public fill that takes a base pointer; the others address the register relative to
    // the CPU state.
    do_dup(vece, d_base, d_off, op_size, max_size, nullptr, nullptr, x);
}

void tcg_gen_gvec_2i_ool(uint32_t d_off, uint32_t a_off, TCGValueI64 c, uint32_t op_size,
                         uint32_t max_size, int32_t data, GVecGen2iFn *fn)
{
    // The scalar c is handed to fn unchanged next to the descriptor. The callers here use this
    // with data 0 for arithmetic and with data 1 to ask a scalar compare for its inverse.
    TCGValueI32 desc = tcg_constant_i32((int32_t)simd_desc(op_size, max_size, data));
    TCGValuePtr p[2];
    ptrs_at(p, {d_off, a_off});
    fn(p[0], p[1], c, desc);
    free_ptrs(p);
}

void tcg_gen_gvec_4_ool(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t c_off,
                        uint32_t op_size, uint32_t max_size, int32_t data, GVecGen4Fn *fn)
{
    // As in the other out-of-line emitters, the helper behind fn is responsible for the tail:
    // nothing is cleared after the call.
    TCGValueI32 desc = tcg_constant_i32((int32_t)simd_desc(op_size, max_size, data));
    TCGValuePtr p[4];
    ptrs_at(p, {d_off, a_off, b_off, c_off});
    fn(p[0], p[1], p[2], p[3], desc);
    free_ptrs(p);
}

void tcg_gen_gvec_5_ool(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t c_off,
                        uint32_t e_off, uint32_t op_size, uint32_t max_size, int32_t data,
                        GVecGen5Fn *fn)
{
    TCGValueI32 desc = tcg_constant_i32((int32_t)simd_desc(op_size, max_size, data));
    TCGValuePtr p[5];
    ptrs_at(p, {d_off, a_off, b_off, c_off, e_off});
    fn(p[0], p[1], p[2], p[3], p[4], desc);
    free_ptrs(p);
}

void tcg_gen_gvec_2_ptr(uint32_t d_off, uint32_t a_off, TCGValuePtr ptr, uint32_t op_size,
                        uint32_t max_size, int32_t data, GVecGen2PtrFn *fn)
{
    TCGValueI32 desc = tcg_constant_i32((int32_t)simd_desc(op_size, max_size, data));
    TCGValuePtr p[2];
    ptrs_at(p, {d_off, a_off});
    // ptr is the caller's value and is passed through as given; only the two addresses made here
    // are freed.
    fn(p[0], p[1], ptr, desc);
    free_ptrs(p);
}

void tcg_gen_gvec_3_ptr(uint32_t d_off, uint32_t a_off, uint32_t b_off, TCGValuePtr ptr,
                        uint32_t op_size, uint32_t max_size, int32_t data, GVecGen3PtrFn *fn)
{
    TCGValueI32 desc = tcg_constant_i32((int32_t)simd_desc(op_size, max_size, data));
    TCGValuePtr p[3];
    ptrs_at(p, {d_off, a_off, b_off});
    fn(p[0], p[1], p[2], ptr, desc);
    free_ptrs(p);
}

void tcg_gen_gvec_4_ptr(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t c_off,
                        TCGValuePtr ptr, uint32_t op_size, uint32_t max_size, int32_t data,
                        GVecGen4PtrFn *fn)
{
    TCGValueI32 desc = tcg_constant_i32((int32_t)simd_desc(op_size, max_size, data));
    TCGValuePtr p[4];
    ptrs_at(p, {d_off, a_off, b_off, c_off});
    fn(p[0], p[1], p[2], p[3], ptr, desc);
    free_ptrs(p);
}

void tcg_gen_gvec_5_ptr(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t c_off,
                        uint32_t e_off, TCGValuePtr ptr, uint32_t op_size, uint32_t max_size,
                        int32_t data, GVecGen5PtrFn *fn)
{
    TCGValueI32 desc = tcg_constant_i32((int32_t)simd_desc(op_size, max_size, data));
    TCGValuePtr p[5];
    ptrs_at(p, {d_off, a_off, b_off, c_off, e_off});
    fn(p[0], p[1], p[2], p[3], p[4], ptr, desc);
    free_ptrs(p);
}

void tcg_gen_gvec_2_var(TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base, uint32_t a_off,
                        uint32_t op_size, uint32_t max_size, const GVecExpansion2 *g)
{
    // A record without a vector form skips the type choice and goes on to the integer forms.
    TCGType type = g->vec_fn ? choose_vector_type(g->vec_ops, g->vece, op_size, g->int64_first)
                             : (TCGType)0;
    if (type) {
        for_each_vec_chunk(type, op_size, [&](TCGType t, uint32_t at) {
            // The temporaries are made inside the callback because their type changes with the
            // piece: V256 for the main part, V128 for what remains.
            TCGValueVec t0 = tcg_temp_new_vec(t), t1 = tcg_temp_new_vec(t);
            tcg_gen_ld_vec(t0, a_base, a_off + at);
            if (g->dest_is_input) {
                tcg_gen_ld_vec(t1, d_base, d_off + at);
            }
            g->vec_fn(g->vece, t1, t0);
            tcg_gen_st_vec(t1, d_base, d_off + at);
        });
    } else if (g->int64_fn && op_size >= 8 && op_size <= 32) {
        // The integer forms are limited to four lanes, so 32 bytes here and 16 in the 32-bit form
        // below. Larger sizes go to the helper even if the record has an integer form.
        expand_2_lanes<Lanes64>(d_base, d_off, a_base, a_off, op_size, g->dest_is_input,
                                 g->int64_fn);
    } else if (g->int32_fn && op_size >= 4 && op_size <= 16) {
        expand_2_lanes<Lanes32>(d_base, d_off, a_base, a_off, op_size, g->dest_is_input,
                                 g->int32_fn);
    } else {
        assert(g->fno != nullptr && "g->fno != ((void *)0)");
        // fno has to be present in a record that can meet a host or a size without an inline form.
        // The early return skips the tail clear, which the helper performs.
        expand_2_ool(d_base, d_off, a_base, a_off, op_size, max_size, g->data, g->fno);
        return;
    }
    // Done after the operation, so a source that overlaps the tail of the destination is read
    // before it is zeroed.
    if (op_size < max_size) {
        clear_tail(d_base, d_off + op_size, max_size - op_size);
    }
}

void tcg_gen_gvec_2(uint32_t d_off, uint32_t a_off, uint32_t op_size, uint32_t max_size,
                    const GVecExpansion2 *g)
{
    // The plain form is the base-pointer form with the CPU state as both bases.
    tcg_gen_gvec_2_var(tcg_env, d_off, tcg_env, a_off, op_size, max_size, g);
}

void tcg_gen_gvec_3_var(TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base, uint32_t a_off,
                        TCGValuePtr b_base, uint32_t b_off, uint32_t op_size, uint32_t max_size,
                        const GVecExpansion3 *g)
{
    // Order of preference: vectors, 64-bit lanes, 32-bit lanes, the helper. int64_first does not
    // put integers ahead of wide vectors; it only stops V64 from being chosen.
    TCGType type = g->vec_fn ? choose_vector_type(g->vec_ops, g->vece, op_size, g->int64_first)
                             : (TCGType)0;
    if (type) {
        for_each_vec_chunk(type, op_size, [&](TCGType t, uint32_t at) {
            TCGValueVec t0 = tcg_temp_new_vec(t), t1 = tcg_temp_new_vec(t),
                        t2 = tcg_temp_new_vec(t);
            tcg_gen_ld_vec(t0, a_base, a_off + at);
            tcg_gen_ld_vec(t1, b_base, b_off + at);
            if (g->dest_is_input) {
                // Needed for operations that accumulate into their destination, since t2 is
                // otherwise undefined when vec_fn runs.
                tcg_gen_ld_vec(t2, d_base, d_off + at);
            }
            g->vec_fn(g->vece, t2, t0, t1);
            tcg_gen_st_vec(t2, d_base, d_off + at);
        });
    } else if (g->int64_fn && op_size >= 8 && op_size <= 32) {
        expand_3_lanes<Lanes64>(d_base, d_off, a_base, a_off, b_base, b_off, op_size,
                                 g->dest_is_input, g->int64_fn);
    } else if (g->int32_fn && op_size >= 4 && op_size <= 16) {
        expand_3_lanes<Lanes32>(d_base, d_off, a_base, a_off, b_base, b_off, op_size,
                                 g->dest_is_input, g->int32_fn);
    } else {
        assert(g->fno != nullptr && "g->fno != ((void *)0)");
        // Unlike the forms with an immediate, data here is the fixed value from the record.
        expand_3_ool(d_base, d_off, a_base, a_off, b_base, b_off, op_size, max_size, g->data,
                     g->fno);
        return;
    }
    if (op_size < max_size) {
        clear_tail(d_base, d_off + op_size, max_size - op_size);
    }
}

void tcg_gen_gvec_3(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t op_size,
                    uint32_t max_size, const GVecExpansion3 *g)
{
    tcg_gen_gvec_3_var(tcg_env, d_off, tcg_env, a_off, tcg_env, b_off, op_size, max_size, g);
}

namespace {

// Emits fn(d, a, b) over each lane of the first op_size bytes, all relative
// to the CPU state; a's lane is stored back after the result when asked.
template <typename L, typename F>
void expand_3i_lanes(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t op_size,
                     bool load_dest, bool write_a, F fn)
{
    TCGValuePtr env = tcg_env;
    typename L::Value t0 = L::fresh(), t1 = L::fresh(), t2 = L::fresh();
    for (uint32_t i = 0; i < op_size; i += L::size) {
        L::load(t0, env, a_off + i);
        L::load(t1, env, b_off + i);
        if (load_dest) {
            L::load(t2, env, d_off + i);
        }
        // fn may change t0 when write_a is set, and the new value goes back to a's register
        // afterwards.
        fn(t2, t0, t1);
        L::store(t2, env, d_off + i);
        // a is stored after d, so if the two share an offset the value of a is the one that
        // remains.
        if (write_a) {
            L::store(t0, env, a_off + i);
        }
    }
    L::release(t0);
    L::release(t1);
    L::release(t2);
}

// Emits fn(d, a, b, c) over each lane, as above.
template <typename L, typename F>
void expand_4_lanes(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t c_off,
                    uint32_t op_size, bool write_a, F fn)
{
    TCGValuePtr env = tcg_env;
    typename L::Value t0 = L::fresh(), t1 = L::fresh(), t2 = L::fresh(), t3 = L::fresh();
    for (uint32_t i = 0; i < op_size; i += L::size) {
        // The result temporary is not loaded from the destination here, so a three-source
        // operation cannot read the old contents of d through it.
        L::load(t1, env, a_off + i);
        L::load(t2, env, b_off + i);
        L::load(t3, env, c_off + i);
        fn(t0, t1, t2, t3);
        L::store(t0, env, d_off + i);
        if (write_a) {
            L::store(t1, env, a_off + i);
        }
    }
    L::release(t0);
    L::release(t1);
    L::release(t2);
    L::release(t3);
}

// One vector chunk of a three-source operation at offset AT.
template <typename F>
void vec_chunk_4(TCGType t, uint32_t at, uint32_t d_off, uint32_t a_off, uint32_t b_off,
                 uint32_t c_off, bool write_a, F fn)
{
    TCGValuePtr env = tcg_env;
    TCGValueVec t0 = tcg_temp_new_vec(t), t1 = tcg_temp_new_vec(t), t2 = tcg_temp_new_vec(t),
                t3 = tcg_temp_new_vec(t);
    // The vector counterpart of one round of expand_4_lanes, with the same order: three loads, the
    // operation, the result, then a if asked.
    tcg_gen_ld_vec(t1, env, a_off + at);
    tcg_gen_ld_vec(t2, env, b_off + at);
    tcg_gen_ld_vec(t3, env, c_off + at);
    fn(t0, t1, t2, t3);
    tcg_gen_st_vec(t0, env, d_off + at);
    if (write_a) {
        tcg_gen_st_vec(t1, env, a_off + at);
    }
}

}  // namespace

void tcg_gen_gvec_3i(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t op_size,
                     uint32_t max_size, int64_t c, const GVecExpansion3i *g)
{
    TCGValuePtr env = tcg_env;
    TCGType type = g->vec_fn ? choose_vector_type(g->vec_ops, g->vece, op_size, g->int64_first)
                             : (TCGType)0;
    if (type) {
        for_each_vec_chunk(type, op_size, [&](TCGType t, uint32_t at) {
            TCGValueVec t0 = tcg_temp_new_vec(t), t1 = tcg_temp_new_vec(t),
                        t2 = tcg_temp_new_vec(t);
            tcg_gen_ld_vec(t0, env, a_off + at);
            tcg_gen_ld_vec(t1, env, b_off + at);
            if (g->dest_is_input) {
                tcg_gen_ld_vec(t2, env, d_off + at);
            }
            // The immediate is a translation-time constant passed to each piece; it is not part of
            // generated data.
            g->vec_fn(g->vece, t2, t0, t1, c);
            tcg_gen_st_vec(t2, env, d_off + at);
            if (g->also_write_a) {
                tcg_gen_st_vec(t0, env, a_off + at);
            }
        });
    } else if (g->int64_fn && op_size >= 8 && op_size <= 32) {
        expand_3i_lanes<Lanes64>(d_off, a_off, b_off, op_size, g->dest_is_input, g->also_write_a,
                                 [&](TCGValueI64 d, TCGValueI64 a, TCGValueI64 b) {
                                     // The lambda adds the immediate so that the generic
                                     // three-operand loop can be used without knowing about it.
                                     g->int64_fn(d, a, b, c);
                                 });
    } else if (g->int32_fn && op_size >= 4 && op_size <= 16) {
        expand_3i_lanes<Lanes32>(d_off, a_off, b_off, op_size, g->dest_is_input, g->also_write_a,
                                 [&](TCGValueI32 d, TCGValueI32 a, TCGValueI32 b) {
                                     g->int32_fn(d, a, b, (int32_t)c);
                                 });
    } else {
        assert(g->fno != nullptr && "g->fno != ((void *)0)");
        // The immediate takes the place of the record's data in the descriptor, so the helper has
        // to read it from there, and it must fit the 22 bits kept by simd_desc.
        expand_3_ool(env, d_off, env, a_off, env, b_off, op_size, max_size, (int32_t)c, g->fno);
        return;
    }
    if (op_size < max_size) {
        clear_tail(env, d_off + op_size, max_size - op_size);
    }
}

void tcg_gen_gvec_4(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t c_off,
                    uint32_t op_size, uint32_t max_size, const GVecExpansion4 *g)
{
    TCGType type = g->vec_fn ? choose_vector_type(g->vec_ops, g->vece, op_size, g->int64_first)
                             : (TCGType)0;
    if (type) {
        for_each_vec_chunk(type, op_size, [&](TCGType t, uint32_t at) {
            // The lambda binds the element size so that vec_chunk_4 can stay independent of the
            // record's type.
            vec_chunk_4(t, at, d_off, a_off, b_off, c_off, g->also_write_a,
                        [&](TCGValueVec r, TCGValueVec x, TCGValueVec y, TCGValueVec z) {
                            g->vec_fn(g->vece, r, x, y, z);
                        });
        });
    } else if (g->int64_fn && op_size >= 8 && op_size <= 32) {
        expand_4_lanes<Lanes64>(d_off, a_off, b_off, c_off, op_size, g->also_write_a,
                                g->int64_fn);
    } else if (g->int32_fn && op_size >= 4 && op_size <= 16) {
        expand_4_lanes<Lanes32>(d_off, a_off, b_off, c_off, op_size, g->also_write_a,
                                g->int32_fn);
    } else {
        assert(g->fno != nullptr && "g->fno != ((void *)0)");
        // write_a is not passed on; a helper used with such a record has to update a by itself.
        tcg_gen_gvec_4_ool(d_off, a_off, b_off, c_off, op_size, max_size, g->data, g->fno);
        return;
    }
    if (op_size < max_size) {
        clear_tail(tcg_env, d_off + op_size, max_size - op_size);
    }
}

void tcg_gen_gvec_4i(uint32_t d_off, uint32_t a_off, uint32_t b_off, uint32_t c_off,
                     uint32_t op_size, uint32_t max_size, int64_t c, const GVecExpansion4i *g)
{
    TCGType type = g->vec_fn ? choose_vector_type(g->vec_ops, g->vece, op_size, g->int64_first)
                             : (TCGType)0;
    if (type) {
        for_each_vec_chunk(type, op_size, [&](TCGType t, uint32_t at) {
            vec_chunk_4(t, at, d_off, a_off, b_off, c_off, false,
                        [&](TCGValueVec r, TCGValueVec x, TCGValueVec y, TCGValueVec z) {
                            // The immediate follows the three sources. The fixed false above means
                            // that this form leaves its sources alone.
                            g->vec_fn(g->vece, r, x, y, z, c);
                        });
        });
    } else if (g->int64_fn && op_size >= 8 && op_size <= 32) {
        expand_4_lanes<Lanes64>(d_off, a_off, b_off, c_off, op_size, false,
                                [&](TCGValueI64 r, TCGValueI64 x, TCGValueI64 y, TCGValueI64 z) {
                                    g->int64_fn(r, x, y, z, c);
                                });
    } else if (g->int32_fn && op_size >= 4 && op_size <= 16) {
        expand_4_lanes<Lanes32>(d_off, a_off, b_off, c_off, op_size, false,
                                [&](TCGValueI32 r, TCGValueI32 x, TCGValueI32 y, TCGValueI32 z) {
                                    g->int32_fn(r, x, y, z, (int32_t)c);
                                });
    } else {
        assert(g->fno != nullptr && "g->fno != ((void *)0)");
        // As with the other immediate forms, c is sent in the descriptor's data field and not as
        // an argument of its own.
        tcg_gen_gvec_4_ool(d_off, a_off, b_off, c_off, op_size, max_size, (int32_t)c, g->fno);
        return;
    }
    if (op_size < max_size) {
        clear_tail(tcg_env, d_off + op_size, max_size - op_size);
    }
}

// ---------------------------------------------------------------------------
// Operations

static const GVecExpansion2 gop_mov = {tcg_gen_mov_i64, nullptr, vec_mov2, gen_helper_gvec_mov,
                                        nullptr, 0, MO_8, true, false};
// A bitwise operation gives the same bits for any element size, so one MO_8 record serves all of
// them. The list is null because no optional opcode is asked for, and int64_first is set since one
// general register handles 8 bytes.
static const GVecExpansion2 gop_not = {tcg_gen_not_i64, nullptr, vec_not, gen_helper_gvec_not,
                                        nullptr, 0, MO_8, true, false};

void tcg_gen_gvec_mov_var(unsigned vece, TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base,
                          uint32_t a_off, uint32_t op_size, uint32_t max_size)
{
    // A move onto itself needs no copy, but the tail above op_size must still be zeroed. The bases
    // are compared as values, so two different temporaries with equal contents still produce a
    // copy.
    if (d_off != a_off || d_base != a_base) {
        tcg_gen_gvec_2_var(d_base, d_off, a_base, a_off, op_size, max_size, &gop_mov);
    } else if (op_size < max_size) {
        clear_tail(d_base, d_off + op_size, max_size - op_size);
    }
}

void tcg_gen_gvec_mov(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t op_size,
                      uint32_t max_size)
{
    tcg_gen_gvec_mov_var(vece, tcg_env, d_off, tcg_env, a_off, op_size, max_size);
}

void tcg_gen_gvec_not(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t op_size,
                      uint32_t max_size)
{
    tcg_gen_gvec_2(d_off, a_off, op_size, max_size, &gop_not);
}

void tcg_gen_gvec_neg(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t op_size,
                      uint32_t max_size)
{
    // The 8- and 16-bit rows use the masked 64-bit forms, while the 32-bit row works on single
    // 32-bit lanes. A 32-byte negate of words without vectors therefore goes to the helper, since
    // the 32-bit form stops at 16 bytes.
    static const GVecExpansion2 g[4] = {
        {tcg_gen_vec_neg8_i64, nullptr, tcg_gen_neg_vec, gen_helper_gvec_neg8, vecop_list_neg, 0, MO_8, false, false},
        {tcg_gen_vec_neg16_i64, nullptr, tcg_gen_neg_vec, gen_helper_gvec_neg16, vecop_list_neg, 0, MO_16, false, false},
        {nullptr, tcg_gen_neg_i32, tcg_gen_neg_vec, gen_helper_gvec_neg32, vecop_list_neg, 0, MO_32, false, false},
        {tcg_gen_neg_i64, nullptr, tcg_gen_neg_vec, gen_helper_gvec_neg64, vecop_list_neg, 0, MO_64, true, false},
    };
    assert(vece <= MO_64);
    tcg_gen_gvec_2(d_off, a_off, op_size, max_size, &g[vece]);
}

// One row per element size, indexed by vece. Columns are the 64-bit, 32-bit, vector and
// out-of-line forms, the opcode list, the helper data, the element size, int64_first and
// dest_is_input. int64_first is true only for 64-bit elements, where a general register does the
// whole lane in one addition.
static const GVecExpansion3 gop_add[4] = {
    {tcg_gen_vec_add8_i64, nullptr, tcg_gen_add_vec, gen_helper_gvec_add8, vecop_list_add, 0, MO_8, false, false},
    {tcg_gen_vec_add16_i64, nullptr, tcg_gen_add_vec, gen_helper_gvec_add16, vecop_list_add, 0, MO_16, false, false},
    {nullptr, tcg_gen_add_i32, tcg_gen_add_vec, gen_helper_gvec_add32, vecop_list_add, 0, MO_32, false, false},
    {tcg_gen_add_i64, nullptr, tcg_gen_add_vec, gen_helper_gvec_add64, vecop_list_add, 0, MO_64, true, false},
};

// Laid out like gop_add. The order of the sources matters here: the expander passes a before b, so
// the result is a - b.
static const GVecExpansion3 gop_sub[4] = {
    {tcg_gen_vec_sub8_i64, nullptr, tcg_gen_sub_vec, gen_helper_gvec_sub8, vecop_list_sub, 0, MO_8, false, false},
    {tcg_gen_vec_sub16_i64, nullptr, tcg_gen_sub_vec, gen_helper_gvec_sub16, vecop_list_sub, 0, MO_16, false, false},
    {nullptr, tcg_gen_sub_i32, tcg_gen_sub_vec, gen_helper_gvec_sub32, vecop_list_sub, 0, MO_32, false, false},
    {tcg_gen_sub_i64, nullptr, tcg_gen_sub_vec, gen_helper_gvec_sub64, vecop_list_sub, 0, MO_64, true, false},
};

void tcg_gen_gvec_add_var(unsigned vece, TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base,
                          uint32_t a_off, TCGValuePtr b_base, uint32_t b_off, uint32_t op_size,
                          uint32_t max_size)
{
    assert(vece <= MO_64);
    // Checks vece before it is used as an index, then lets the shared expander choose the form.
    tcg_gen_gvec_3_var(d_base, d_off, a_base, a_off, b_base, b_off, op_size, max_size,
                       &gop_add[vece]);
}

void tcg_gen_gvec_sub_var(unsigned vece, TCGValuePtr d_base, uint32_t d_off, TCGValuePtr a_base,
                          uint32_t a_off, TCGValuePtr b_base, uint32_t b_off, uint32_t op_size,
                          uint32_t max_size)
{
    assert(vece <= MO_64);
    tcg_gen_gvec_3_var(d_base, d_off, a_base, a_off, b_base, b_off, op_size, max_size,
                       &gop_sub[vece]);
}

void tcg_gen_gvec_add(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t b_off,
                      uint32_t op_size, uint32_t max_size)
{
    tcg_gen_gvec_add_var(vece, tcg_env, d_off, tcg_env, a_off, tcg_env, b_off, op_size, max_size);
}

void tcg_gen_gvec_sub(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t b_off,
                      uint32_t op_size, uint32_t max_size)
{
    tcg_gen_gvec_sub_var(vece, tcg_env, d_off, tcg_env, a_off, tcg_env, b_off, op_size, max_size);
}

// What a bitwise operation gives when both sources are the same vector.
enum EqualSources { EQ_COPY, EQ_ZEROS, EQ_ONES, EQ_NOT };

// When both sources are the same register, the result is known without reading both: x & x is x, x
// ^ x is 0, x | ~x is all ones, and ~(x & x) is ~x. The macro turns these into a move, a fill or a
// not. Comparing offsets is enough because both are relative to the CPU state. The replacement
// paths clear the tail too, so the early return loses nothing.
#define GVEC_LOGIC(name, i64fn, vfn, equal)                                                  \
    void tcg_gen_gvec_##name(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t b_off,  \
                             uint32_t op_size, uint32_t max_size)                            \
    {                                                                                        \
        static const GVecExpansion3 g = {i64fn, nullptr, vfn, gen_helper_gvec_##name,       \
                                         nullptr, 0, MO_8, true, false};                      \
        if (a_off == b_off) {                                                                \
            switch (equal) {                                                                 \
            case EQ_COPY:                                                                    \
                tcg_gen_gvec_mov_var(vece, tcg_env, d_off, tcg_env, a_off, op_size, max_size); \
                break;                                                                       \
            case EQ_ZEROS:                                                                   \
                do_dup(MO_64, tcg_env, d_off, op_size, max_size, nullptr, nullptr, 0);       \
                break;                                                                       \
            case EQ_ONES:                                                                    \
                do_dup(MO_64, tcg_env, d_off, op_size, max_size, nullptr, nullptr, ~0ull);   \
                break;                                                                       \
            case EQ_NOT:                                                                     \
                tcg_gen_gvec_2_var(tcg_env, d_off, tcg_env, a_off, op_size, max_size,        \
                                   &gop_not);                                                \
                break;                                                                       \
            }                                                                                \
            return;                                                                          \
        }                                                                                    \
        tcg_gen_gvec_3(d_off, a_off, b_off, op_size, max_size, &g);                           \
    }
// The last column must be the value of the operation for equal inputs; a wrong entry would show
// only when a_off equals b_off.
GVEC_LOGIC(and, tcg_gen_and_i64, tcg_gen_and_vec, EQ_COPY)
GVEC_LOGIC(or, tcg_gen_or_i64, tcg_gen_or_vec, EQ_COPY)
GVEC_LOGIC(xor, tcg_gen_xor_i64, tcg_gen_xor_vec, EQ_ZEROS)
GVEC_LOGIC(andc, tcg_gen_andc_i64, tcg_gen_andc_vec, EQ_ZEROS)
GVEC_LOGIC(orc, tcg_gen_orc_i64, tcg_gen_orc_vec, EQ_ONES)
GVEC_LOGIC(eqv, tcg_gen_eqv_i64, tcg_gen_eqv_vec, EQ_ONES)
GVEC_LOGIC(nand, tcg_gen_nand_i64, tcg_gen_nand_vec, EQ_NOT)
GVEC_LOGIC(nor, tcg_gen_nor_i64, tcg_gen_nor_vec, EQ_NOT)
#undef GVEC_LOGIC

void tcg_gen_gvec_bitsel(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t b_off,
                         uint32_t c_off, uint32_t op_size, uint32_t max_size)
{
    // a is the selector, so the vector and integer forms have to take it as their first source,
    // like helper_gvec_bitsel.
    static const GVecExpansion4 g = {tcg_gen_bitsel_i64, nullptr, tcg_gen_bitsel_vec,
                                     gen_helper_gvec_bitsel, nullptr, 0, MO_8, false, false};
    tcg_gen_gvec_4(d_off, a_off, b_off, c_off, op_size, max_size, &g);
}

// Shifts and rotations by a vector of counts taken modulo the element width.
#define GVEC3_SHIFTV(name)                                                                     \
    void tcg_gen_gvec_##name##v(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t b_off, \
                                uint32_t op_size, uint32_t max_size)                           \
    {                                                                                          \
        static const TCGOpcode ops[] = {INDEX_op_##name##v_vec, (TCGOpcode)0};                 \
        static const GVecExpansion3 g[4] = {                                                   \
            {nullptr, nullptr, tcg_gen_##name##v_mod_vec, gen_helper_gvec_##name##8v, ops, 0,  \
             MO_8, false, false},                                                              \
            {nullptr, nullptr, tcg_gen_##name##v_mod_vec, gen_helper_gvec_##name##16v, ops, 0, \
             MO_16, false, false},                                                             \
            {nullptr, tcg_gen_##name##_mod_i32, tcg_gen_##name##v_mod_vec,                     \
             gen_helper_gvec_##name##32v, ops, 0, MO_32, false, false},                        \
            {tcg_gen_##name##_mod_i64, nullptr, tcg_gen_##name##v_mod_vec,                     \
             gen_helper_gvec_##name##64v, ops, 0, MO_64, true, false},                         \
        };                                                                                     \
        assert(vece <= MO_64);                                                                 \
        tcg_gen_gvec_3(d_off, a_off, b_off, op_size, max_size, &g[vece]);                      \
    }
// These take counts from a vector, so they cannot share the immediate helpers. The byte and
// halfword rows have no integer form, because one 64-bit shift cannot apply different counts to
// its lanes; without vectors they go to the helper.
GVEC3_SHIFTV(shl)
GVEC3_SHIFTV(shr)
GVEC3_SHIFTV(sar)
GVEC3_SHIFTV(rotl)
GVEC3_SHIFTV(rotr)
#undef GVEC3_SHIFTV

#define GVEC3_SIZED(name, i32fn, i64fn, vfn, first64)                                          \
    void tcg_gen_gvec_##name(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t b_off,    \
                             uint32_t op_size, uint32_t max_size)                              \
    {                                                                                          \
        static const TCGOpcode ops[] = {INDEX_op_##name##_vec, (TCGOpcode)0};                  \
        static const GVecExpansion3 g[4] = {                                                   \
            {nullptr, nullptr, vfn, gen_helper_gvec_##name##8, ops, 0, MO_8, false, false},    \
            {nullptr, nullptr, vfn, gen_helper_gvec_##name##16, ops, 0, MO_16, false, false},  \
            {nullptr, i32fn, vfn, gen_helper_gvec_##name##32, ops, 0, MO_32, false, false},    \
            {i64fn, nullptr, vfn, gen_helper_gvec_##name##64, ops, 0, MO_64, first64, false},  \
        };                                                                                     \
        assert(vece <= MO_64);                                                                 \
        tcg_gen_gvec_3(d_off, a_off, b_off, op_size, max_size, &g[vece]);                      \
    }
GVEC3_SIZED(ssadd, nullptr, nullptr, tcg_gen_ssadd_vec, false)
GVEC3_SIZED(sssub, nullptr, nullptr, tcg_gen_sssub_vec, false)
GVEC3_SIZED(usadd, tcg_gen_usadd_i32, tcg_gen_usadd_i64, tcg_gen_usadd_vec, false)
GVEC3_SIZED(ussub, tcg_gen_ussub_i32, tcg_gen_ussub_i64, tcg_gen_ussub_vec, false)
GVEC3_SIZED(smin, tcg_gen_smin_i32, tcg_gen_smin_i64, tcg_gen_smin_vec, false)
GVEC3_SIZED(umin, tcg_gen_umin_i32, tcg_gen_umin_i64, tcg_gen_umin_vec, false)
GVEC3_SIZED(smax, tcg_gen_smax_i32, tcg_gen_smax_i64, tcg_gen_smax_vec, false)
GVEC3_SIZED(umax, tcg_gen_umax_i32, tcg_gen_umax_i64, tcg_gen_umax_vec, false)
#undef GVEC3_SIZED

// Lane-wise shifts by an immediate inside a 64-bit word.
static void gen_shl_lanes(TCGValueI64 d, TCGValueI64 a, int64_t c, unsigned vece)
{
    // dup_const cuts the shifted mask to one lane before it repeats it, so bits pushed past the
    // lane's top vanish: 0xff << 3 is 0x7f8 and is repeated as 0xf8.
    uint64_t mask = dup_const(vece, (vece == MO_8 ? 0xffull : 0xffffull) << c);
    tcg_gen_shli_i64(d, a, (unsigned)c);
    tcg_gen_andi_i64(d, d, (int64_t)mask);
}
static void gen_shr_lanes(TCGValueI64 d, TCGValueI64 a, int64_t c, unsigned vece)
{
    // Keeps the bits that belong to the lane itself after the shift, 0x0fff per halfword for c 4.
    uint64_t mask = dup_const(vece, (vece == MO_8 ? 0xffull : 0xffffull) >> c);
    tcg_gen_shri_i64(d, a, (unsigned)c);
    tcg_gen_andi_i64(d, d, (int64_t)mask);
}
static void gen_sar_lanes(TCGValueI64 d, TCGValueI64 a, int64_t c, unsigned vece)
{
    // Logical shift, then copy each lane's sign over the bits shifted in.
    unsigned w = 8u << vece;
    // The lane's sign bit after the shift: for bytes and c 2 this is 1 << 5, or 0x20. c has to be
    // below the lane width, or the shift count here would go negative.
    uint64_t s_mask = dup_const(vece, 1ull << (w - 1 - c));
    uint64_t c_mask = dup_const(vece, (vece == MO_8 ? 0xffull : 0xffffull) >> c);
    TCGValueI64 s = tcg_temp_ebb_new_i64();
    tcg_gen_shri_i64(d, a, (unsigned)c);
    tcg_gen_andi_i64(s, d, (int64_t)s_mask);
    // Multiplies the sign by 2^(c+1) - 2, which fills the c bits above it: 0x20 * 6 = 0xc0. The
    // highest product bit is the lane's top bit, so no lane disturbs another.
    tcg_gen_muli_i64(s, s, (2ll << c) - 2);
    tcg_gen_andi_i64(d, d, (int64_t)c_mask);
    // Combines after c_mask has cleared the upper c bits, so the copied signs land on zeros.
    tcg_gen_or_i64(d, d, s);
    tcg_temp_free_i64(s);
}
void tcg_gen_vec_shl8i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c) { gen_shl_lanes(d, a, c, MO_8); }
void tcg_gen_vec_shl16i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c) { gen_shl_lanes(d, a, c, MO_16); }
void tcg_gen_vec_shr8i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c) { gen_shr_lanes(d, a, c, MO_8); }
void tcg_gen_vec_shr16i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c) { gen_shr_lanes(d, a, c, MO_16); }
void tcg_gen_vec_sar8i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c) { gen_sar_lanes(d, a, c, MO_8); }
void tcg_gen_vec_sar16i_i64(TCGValueI64 d, TCGValueI64 a, int64_t c) { gen_sar_lanes(d, a, c, MO_16); }

void tcg_gen_gvec_2i(uint32_t d_off, uint32_t a_off, uint32_t op_size, uint32_t max_size,
                     int64_t c, const GVecExpansion2i *g)
{
    TCGValuePtr env = tcg_env;
    // Same ladder as the other expanders, with the immediate c given to every form. Two kinds of
    // helper end it: fno receives c through the descriptor, fno_imm as a 64-bit argument.
    TCGType type = g->vec_fn ? choose_vector_type(g->vec_ops, g->vece, op_size, g->int64_first)
                             : (TCGType)0;
    if (type) {
        for_each_vec_chunk(type, op_size, [&](TCGType t, uint32_t at) {
            TCGValueVec t0 = tcg_temp_new_vec(t), t1 = tcg_temp_new_vec(t);
            tcg_gen_ld_vec(t0, env, a_off + at);
            if (g->dest_is_input) {
                tcg_gen_ld_vec(t1, env, d_off + at);
            }
            g->vec_fn(g->vece, t1, t0, c);
            tcg_gen_st_vec(t1, env, d_off + at);
        });
    } else if (g->int64_fn && op_size >= 8 && op_size <= 32) {
        expand_2_lanes<Lanes64>(env, d_off, env, a_off, op_size, g->dest_is_input,
                                 [&](TCGValueI64 d, TCGValueI64 a) {
                                     g->int64_fn(d, a, c);
                                 });
    } else if (g->int32_fn && op_size >= 4 && op_size <= 16) {
        expand_2_lanes<Lanes32>(env, d_off, env, a_off, op_size, g->dest_is_input,
                                 [&](TCGValueI32 d, TCGValueI32 a) {
                                     g->int32_fn(d, a, (int32_t)c);
                                 });
    } else if (g->fno) {
        // Suits small immediates such as shift counts, which fit in the descriptor's data field.
        expand_2_ool(env, d_off, env, a_off, op_size, max_size, (int32_t)c, g->fno);
        return;
    } else {
        // Here c is also a full 64-bit constant, so a large immediate reaches the helper whole
        // even though the copy in the descriptor is cut.
        tcg_gen_gvec_2i_ool(d_off, a_off, tcg_constant_i64(c), op_size, max_size, (int32_t)c,
                            g->fno_imm);
        return;
    }
    if (op_size < max_size) {
        clear_tail(env, d_off + op_size, max_size - op_size);
    }
}

// These adapters give the immediate shift emitters, which take an unsigned count, the signed
// parameter that the record's function pointers expect.
static void shli32(TCGValueI32 d, TCGValueI32 a, int32_t c) { tcg_gen_shli_i32(d, a, (unsigned)c); }
static void shri32(TCGValueI32 d, TCGValueI32 a, int32_t c) { tcg_gen_shri_i32(d, a, (unsigned)c); }
static void sari32(TCGValueI32 d, TCGValueI32 a, int32_t c) { tcg_gen_sari_i32(d, a, (unsigned)c); }
static void shli64(TCGValueI64 d, TCGValueI64 a, int64_t c) { tcg_gen_shli_i64(d, a, (unsigned)c); }
static void shri64(TCGValueI64 d, TCGValueI64 a, int64_t c) { tcg_gen_shri_i64(d, a, (unsigned)c); }
static void sari64(TCGValueI64 d, TCGValueI64 a, int64_t c) { tcg_gen_sari_i64(d, a, (unsigned)c); }

// Builds the record table and the entry point for one shift by an immediate. The count must be in
// 0 to width - 1; a count equal to the width is not accepted and has to be handled by the caller.
// Zero becomes a move, which emits nothing but the tail clear when source and destination are the
// same.
#define GVEC_SHIFTI(name, l8, l16, f32, f64, vfn)                                            \
    void tcg_gen_gvec_##name##i(unsigned vece, uint32_t d_off, uint32_t a_off, int64_t shift, \
                                uint32_t op_size, uint32_t max_size)                          \
    {                                                                                         \
        static const TCGOpcode ops[] = {INDEX_op_##name##i_vec, (TCGOpcode)0};                \
        static const GVecExpansion2i g[4] = {                                                 \
            {l8, nullptr, vfn, gen_helper_gvec_##name##8i, nullptr, ops, MO_8, false, false}, \
            {l16, nullptr, vfn, gen_helper_gvec_##name##16i, nullptr, ops, MO_16, false, false}, \
            {nullptr, f32, vfn, gen_helper_gvec_##name##32i, nullptr, ops, MO_32, false, false}, \
            {f64, nullptr, vfn, gen_helper_gvec_##name##64i, nullptr, ops, MO_64, true, false}, \
        };                                                                                    \
        assert(vece <= MO_64 && shift >= 0 && shift < (8 << vece));                           \
        if (shift == 0) {                                                                     \
            tcg_gen_gvec_mov(vece, d_off, a_off, op_size, max_size);                          \
        } else {                                                                              \
            tcg_gen_gvec_2i(d_off, a_off, op_size, max_size, shift, &g[vece]);                \
        }                                                                                     \
    }
// The byte and halfword forms work on a whole 64-bit word with masks, so shifts of up to 32 bytes
// can be done inline on a host without vectors.
GVEC_SHIFTI(shl, tcg_gen_vec_shl8i_i64, tcg_gen_vec_shl16i_i64, shli32, shli64, tcg_gen_shli_vec)
GVEC_SHIFTI(shr, tcg_gen_vec_shr8i_i64, tcg_gen_vec_shr16i_i64, shri32, shri64, tcg_gen_shri_vec)
GVEC_SHIFTI(sar, tcg_gen_vec_sar8i_i64, tcg_gen_vec_sar16i_i64, sari32, sari64, tcg_gen_sari_vec)
#undef GVEC_SHIFTI

// Out-of-line helpers of two-vector compares, by condition.
static GVecGen3Fn *cmp_helper(TCGCondition cond, unsigned vece)
{
    // Holds six relations. For others the result is null, which tells the caller to exchange the
    // operands and ask again.
    static GVecGen3Fn *const eq[4] = {gen_helper_gvec_eq8, gen_helper_gvec_eq16, gen_helper_gvec_eq32, gen_helper_gvec_eq64};
    static GVecGen3Fn *const ne[4] = {gen_helper_gvec_ne8, gen_helper_gvec_ne16, gen_helper_gvec_ne32, gen_helper_gvec_ne64};
    static GVecGen3Fn *const lt[4] = {gen_helper_gvec_lt8, gen_helper_gvec_lt16, gen_helper_gvec_lt32, gen_helper_gvec_lt64};
    static GVecGen3Fn *const le[4] = {gen_helper_gvec_le8, gen_helper_gvec_le16, gen_helper_gvec_le32, gen_helper_gvec_le64};
    static GVecGen3Fn *const ltu[4] = {gen_helper_gvec_ltu8, gen_helper_gvec_ltu16, gen_helper_gvec_ltu32, gen_helper_gvec_ltu64};
    static GVecGen3Fn *const leu[4] = {gen_helper_gvec_leu8, gen_helper_gvec_leu16, gen_helper_gvec_leu32, gen_helper_gvec_leu64};
    switch (cond) {
    case TCG_COND_EQ: return eq[vece];
    case TCG_COND_NE: return ne[vece];
    case TCG_COND_LT: return lt[vece];
    case TCG_COND_LE: return le[vece];
    case TCG_COND_LTU: return ltu[vece];
    case TCG_COND_LEU: return leu[vece];
    default: return nullptr;
    }
}

void tcg_gen_gvec_cmp(TCGCondition cond, unsigned vece, uint32_t d_off, uint32_t a_off,
                      uint32_t b_off, uint32_t op_size, uint32_t max_size)
{
    static const TCGOpcode cmp_list[] = {INDEX_op_cmp_vec, (TCGOpcode)0};
    TCGValuePtr env = tcg_env;
    if (cond == TCG_COND_NEVER || cond == TCG_COND_ALWAYS) {
        // Negation gives the fill pattern, 0 for never and all ones for always; this relies on the
        // two conditions having the values 0 and 1. The sources are not read, and do_dup clears
        // the tail.
        do_dup(MO_8, env, d_off, op_size, max_size, nullptr, nullptr, (uint64_t)-(int64_t)cond);
        return;
    }
    // The list is checked for the compare opcode alone, whatever the condition is.
    TCGType type = choose_vector_type(cmp_list, vece, op_size, vece == MO_64);
    if (type) {
        for_each_vec_chunk(type, op_size, [&](TCGType t, uint32_t at) {
            TCGValueVec t0 = tcg_temp_new_vec(t), t1 = tcg_temp_new_vec(t),
                        t2 = tcg_temp_new_vec(t);
            tcg_gen_ld_vec(t0, env, a_off + at);
            tcg_gen_ld_vec(t1, env, b_off + at);
            tcg_gen_cmp_vec(cond, vece, t2, t0, t1);
            tcg_gen_st_vec(t2, env, d_off + at);
        });
    } else if (vece == MO_64 && op_size >= 8 && op_size <= 32) {
        TCGValueI64 t0 = tcg_temp_ebb_new_i64(), t1 = tcg_temp_ebb_new_i64();
        for (uint32_t i = 0; i < op_size; i += 8) {
            tcg_gen_ld_i64(t0, env, a_off + i);
            tcg_gen_ld_i64(t1, env, b_off + i);
            // Gives -1 for true and 0 for false, the same lane masks that the vector and helper
            // forms produce. The result overwrites t0, which the next round loads again.
            tcg_gen_negsetcond_i64(cond, t0, t0, t1);
            tcg_gen_st_i64(t0, env, d_off + i);
        }
        tcg_temp_free_i64(t0);
        tcg_temp_free_i64(t1);
    } else if (vece == MO_32 && op_size >= 4 && op_size <= 16) {
        TCGValueI32 t0 = tcg_temp_ebb_new_i32(), t1 = tcg_temp_ebb_new_i32();
        for (uint32_t i = 0; i < op_size; i += 4) {
            tcg_gen_ld_i32(t0, env, a_off + i);
            tcg_gen_ld_i32(t1, env, b_off + i);
            tcg_gen_negsetcond_i32(cond, t0, t0, t1);
            tcg_gen_st_i32(t0, env, d_off + i);
        }
        tcg_temp_free_i32(t0);
        tcg_temp_free_i32(t1);
    } else {
        GVecGen3Fn *fn = cmp_helper(cond, vece);
        uint32_t first = a_off, second = b_off;
        // A greater-than has no helper, but a > b equals b < a, so the condition is swapped along
        // with the order of the two sources. For lanes 5 and 3 the helper then tests 3 < 5.
        // Changing one without the other would invert the meaning.
        if (!fn) {
            fn = cmp_helper(tcg_swap_cond(cond), vece);
            first = b_off;
            second = a_off;
        }
        assert(fn != nullptr && "fn != ((void *)0)");
        expand_3_ool(env, d_off, env, first, env, second, op_size, max_size, 0, fn);
        return;
    }
    if (op_size < max_size) {
        clear_tail(env, d_off + op_size, max_size - op_size);
    }
}

// Out-of-line helpers of compares with a scalar, by condition.
static GVecGen2iFn *cmps_helper(TCGCondition cond, unsigned vece)
{
    // Five relations only; not-equal is absent because it can be had as the inverse of equality.
    static GVecGen2iFn *const eq[4] = {gen_helper_gvec_eqs8, gen_helper_gvec_eqs16, gen_helper_gvec_eqs32, gen_helper_gvec_eqs64};
    static GVecGen2iFn *const lt[4] = {gen_helper_gvec_lts8, gen_helper_gvec_lts16, gen_helper_gvec_lts32, gen_helper_gvec_lts64};
    static GVecGen2iFn *const le[4] = {gen_helper_gvec_les8, gen_helper_gvec_les16, gen_helper_gvec_les32, gen_helper_gvec_les64};
    static GVecGen2iFn *const ltu[4] = {gen_helper_gvec_ltus8, gen_helper_gvec_ltus16, gen_helper_gvec_ltus32, gen_helper_gvec_ltus64};
    static GVecGen2iFn *const leu[4] = {gen_helper_gvec_leus8, gen_helper_gvec_leus16, gen_helper_gvec_leus32, gen_helper_gvec_leus64};
    switch (cond) {
    case TCG_COND_EQ: return eq[vece];
    case TCG_COND_LT: return lt[vece];
    case TCG_COND_LE: return le[vece];
    case TCG_COND_LTU: return ltu[vece];
    case TCG_COND_LEU: return leu[vece];
    default: return nullptr;
    }
}

void tcg_gen_gvec_cmps(TCGCondition cond, unsigned vece, uint32_t d_off, uint32_t a_off,
                       TCGValueI64 c, uint32_t op_size, uint32_t max_size)
{
    static const TCGOpcode cmp_list[] = {INDEX_op_cmp_vec, (TCGOpcode)0};
    TCGValuePtr env = tcg_env;
    assert(vece <= MO_64);
    if (cond == TCG_COND_NEVER || cond == TCG_COND_ALWAYS) {
        // The scalar is not needed for a constant condition, so no code is emitted to read it.
        do_dup(MO_8, env, d_off, op_size, max_size, nullptr, nullptr, (uint64_t)-(int64_t)cond);
        return;
    }
    TCGType type = choose_vector_type(cmp_list, vece, op_size, vece == MO_64);
    if (type) {
        TCGValueVec ts = tcg_temp_new_vec(type);
        // Replicated once, at the widest type in use, before the loop. A narrower last piece reads
        // the low part of ts, which is right because all its lanes are equal.
        tcg_gen_dup_i64_vec(vece, ts, c);
        // One pair of temporaries per width serves all its chunks.
        TCGValueVec t0[6] = {}, t1[6] = {};
        for_each_vec_chunk(type, op_size, [&](TCGType t, uint32_t at) {
            // The arrays are indexed by the vector type itself. The first piece of a width makes
            // the pair, later ones reuse it, so 80 bytes in V256 use two pairs, one for each
            // width.
            if (!t0[t]) {
                t0[t] = tcg_temp_new_vec(t);
                t1[t] = tcg_temp_new_vec(t);
            }
            tcg_gen_ld_vec(t1[t], env, a_off + at);
            tcg_gen_cmp_vec(cond, vece, t0[t], t1[t], ts);
            tcg_gen_st_vec(t0[t], env, d_off + at);
        });
        tcg_temp_free_vec(ts);
    } else if (vece == MO_64 && op_size >= 8 && op_size <= 32) {
        TCGValueI64 t = tcg_temp_ebb_new_i64();
        for (uint32_t i = 0; i < op_size; i += 8) {
            tcg_gen_ld_i64(t, env, a_off + i);
            // The whole 64-bit scalar takes part, so it can be used without a copy.
            tcg_gen_negsetcond_i64(cond, t, t, c);
            tcg_gen_st_i64(t, env, d_off + i);
        }
        tcg_temp_free_i64(t);
    } else if (vece == MO_32 && op_size >= 4 && op_size <= 16) {
        TCGValueI32 s32 = tcg_temp_ebb_new_i32(), t = tcg_temp_ebb_new_i32();
        // Only the low 32 bits of c count for word lanes; they are extracted once, ahead of the
        // loop.
        tcg_gen_extrl_i64_i32(s32, c);
        for (uint32_t i = 0; i < op_size; i += 4) {
            tcg_gen_ld_i32(t, env, a_off + i);
            tcg_gen_negsetcond_i32(cond, t, t, s32);
            tcg_gen_st_i32(t, env, d_off + i);
        }
        tcg_temp_free_i32(s32);
        tcg_temp_free_i32(t);
    } else {
        // The helpers hold eq, lt, le, ltu and leu; the others are their
        // inverses, asked for by the descriptor's data bit.
        GVecGen2iFn *fn = cmps_helper(cond, vece);
        int32_t inv = 0;
        if (!fn) {
            // Operands cannot be swapped as in the two-vector compare, since the helper expects
            // the vector first and the scalar second. Greater-than therefore becomes less-or-equal
            // with inv 1: lane 5 against scalar 3 gives false, inverted to true.
            fn = cmps_helper(tcg_invert_cond(cond), vece);
            inv = 1;
        }
        assert(fn != nullptr && "fn != ((void *)0)");
        tcg_gen_gvec_2i_ool(d_off, a_off, c, op_size, max_size, inv, fn);
        return;
    }
    if (op_size < max_size) {
        clear_tail(env, d_off + op_size, max_size - op_size);
    }
}

void tcg_gen_gvec_cmpi(TCGCondition cond, unsigned vece, uint32_t d_off, uint32_t a_off,
                       int64_t c, uint32_t op_size, uint32_t max_size)
{
    // Narrow elements take the low bits of c, so for bytes -1 and 0xff give the same comparison.
    tcg_gen_gvec_cmps(cond, vece, d_off, a_off, tcg_constant_i64(c), op_size, max_size);
}

void tcg_gen_gvec_2s(uint32_t d_off, uint32_t a_off, uint32_t op_size, uint32_t max_size,
                     TCGValueI64 c, const GVecExpansion2s *g)
{
    TCGValuePtr env = tcg_env;
    TCGType type = g->vec_fn ? choose_vector_type(g->vec_ops, g->vece, op_size, g->int64_first)
                             : (TCGType)0;
    if (type) {
        TCGValueVec ts = tcg_temp_new_vec(type);
        // One replicated vector serves all pieces, including a narrower last one. Replication uses
        // the record's element size, which for the bitwise records is 64 bits.
        tcg_gen_dup_i64_vec(g->vece, ts, c);
        for_each_vec_chunk(type, op_size, [&](TCGType t, uint32_t at) {
            TCGValueVec t0 = tcg_temp_new_vec(t), t1 = tcg_temp_new_vec(t);
            tcg_gen_ld_vec(t0, env, a_off + at);
            // Lets an operation that is not symmetric take the scalar on the left, for instance to
            // compute c - lane instead of lane - c.
            if (g->scalar_is_first) {
                g->vec_fn(g->vece, t1, ts, t0);
            } else {
                g->vec_fn(g->vece, t1, t0, ts);
            }
            tcg_gen_st_vec(t1, env, d_off + at);
        });
        tcg_temp_free_vec(ts);
    } else if (g->int64_fn && op_size >= 8 && op_size <= 32) {
        TCGValueI64 t = tcg_temp_new_i64(), t0 = tcg_temp_new_i64(), t1 = tcg_temp_new_i64();
        // Spreads the scalar over the 64-bit word so that a lane-wise function such as
        // tcg_gen_vec_add8_i64 adds it to every lane: for bytes 5 becomes 0x0505050505050505.
        tcg_gen_dup_i64(g->vece, t, c);
        for (uint32_t i = 0; i < op_size; i += 8) {
            tcg_gen_ld_i64(t0, env, a_off + i);
            if (g->scalar_is_first) {
                g->int64_fn(t1, t, t0);
            } else {
                g->int64_fn(t1, t0, t);
            }
            tcg_gen_st_i64(t1, env, d_off + i);
        }
        tcg_temp_free_i64(t);
        tcg_temp_free_i64(t0);
        tcg_temp_free_i64(t1);
    } else if (g->int32_fn && op_size >= 4 && op_size <= 16) {
        TCGValueI32 t = tcg_temp_new_i32(), t0 = tcg_temp_new_i32(), t1 = tcg_temp_new_i32();
        // Narrows first and then replicates in place; the caller's c is left untouched.
        tcg_gen_extrl_i64_i32(t, c);
        tcg_gen_dup_i32(g->vece, t, t);
        for (uint32_t i = 0; i < op_size; i += 4) {
            tcg_gen_ld_i32(t0, env, a_off + i);
            if (g->scalar_is_first) {
                g->int32_fn(t1, t, t0);
            } else {
                g->int32_fn(t1, t0, t);
            }
            tcg_gen_st_i32(t1, env, d_off + i);
        }
        tcg_temp_free_i32(t);
        tcg_temp_free_i32(t0);
        tcg_temp_free_i32(t1);
    } else {
        // The helper receives the vector and the scalar in this fixed order even when
        // scalar_is_first is set, so such a record needs a helper written for that order. The
        // scalar goes in unreplicated, and the helper takes its low bits.
        tcg_gen_gvec_2i_ool(d_off, a_off, c, op_size, max_size, 0, g->fno);
        return;
    }
    if (op_size < max_size) {
        clear_tail(env, d_off + op_size, max_size - op_size);
    }
}

// Defines the opcode list, the table by element size and the entry point. name and base differ
// because the vector opcode is the ordinary one, add_vec for adds: after replication the scalar is
// just another vector. The table stays at file level so that the immediate forms below can use it
// too.
#define GVEC2S_SIZED(name, base, l8, l16, f32, f64, vfn)                                        \
    static const TCGOpcode name##_list[] = {INDEX_op_##base##_vec, (TCGOpcode)0};                \
    static const GVecExpansion2s gop_##name[4] = {                                               \
        {l8, nullptr, vfn, gen_helper_gvec_##name##8, name##_list, MO_8, false, false},          \
        {l16, nullptr, vfn, gen_helper_gvec_##name##16, name##_list, MO_16, false, false},       \
        {nullptr, f32, vfn, gen_helper_gvec_##name##32, name##_list, MO_32, false, false},       \
        {f64, nullptr, vfn, gen_helper_gvec_##name##64, name##_list, MO_64, true, false},        \
    };                                                                                          \
    void tcg_gen_gvec_##name(unsigned vece, uint32_t d_off, uint32_t a_off, TCGValueI64 c,       \
                             uint32_t op_size, uint32_t max_size)                                \
    {                                                                                           \
        assert(vece <= MO_64);                                                                  \
        tcg_gen_gvec_2s(d_off, a_off, op_size, max_size, c, &gop_##name[vece]);                 \
    }
// The multiplication has no byte or halfword integer form, so on a host without a suitable vector
// multiply those sizes are sent to the helper.
GVEC2S_SIZED(adds, add, tcg_gen_vec_add8_i64, tcg_gen_vec_add16_i64, tcg_gen_add_i32, tcg_gen_add_i64, tcg_gen_add_vec)
GVEC2S_SIZED(subs, sub, tcg_gen_vec_sub8_i64, tcg_gen_vec_sub16_i64, tcg_gen_sub_i32, tcg_gen_sub_i64, tcg_gen_sub_vec)
GVEC2S_SIZED(muls, mul, nullptr, nullptr, tcg_gen_mul_i32, tcg_gen_mul_i64, tcg_gen_mul_vec)
#undef GVEC2S_SIZED

// Bitwise operations with a scalar run on 64-bit lanes of the pattern.
#define GVEC2S_LOGIC(name, i64fn, vfn)                                                          \
    static const GVecExpansion2s gop_##name = {i64fn, nullptr, vfn, gen_helper_gvec_##name,      \
                                               nullptr, MO_64, true, false};                     \
    void tcg_gen_gvec_##name(unsigned vece, uint32_t d_off, uint32_t a_off, TCGValueI64 c,       \
                             uint32_t op_size, uint32_t max_size)                                \
    {                                                                                           \
        TCGValueI64 t = tcg_temp_ebb_new_i64();                                                 \
        tcg_gen_dup_i64(vece, t, c);                                                            \
        tcg_gen_gvec_2s(d_off, a_off, op_size, max_size, t, &gop_##name);                       \
        tcg_temp_free_i64(t);                                                                   \
    }
GVEC2S_LOGIC(ands, tcg_gen_and_i64, tcg_gen_and_vec)
GVEC2S_LOGIC(andcs, tcg_gen_andc_i64, tcg_gen_andc_vec)
GVEC2S_LOGIC(xors, tcg_gen_xor_i64, tcg_gen_xor_vec)
GVEC2S_LOGIC(ors, tcg_gen_or_i64, tcg_gen_or_vec)
#undef GVEC2S_LOGIC

void tcg_gen_gvec_addi(unsigned vece, uint32_t d_off, uint32_t a_off, int64_t c, uint32_t op_size,
                       uint32_t max_size)
{
    // The constant need not be replicated here, because tcg_gen_gvec_2s does that for the element
    // size of the chosen record.
    tcg_gen_gvec_2s(d_off, a_off, op_size, max_size, tcg_constant_i64(c), &gop_adds[vece]);
}

void tcg_gen_gvec_muli(unsigned vece, uint32_t d_off, uint32_t a_off, int64_t c, uint32_t op_size,
                       uint32_t max_size)
{
    // Shares the table of the scalar multiply, with the factor as a constant of the block.
    tcg_gen_gvec_2s(d_off, a_off, op_size, max_size, tcg_constant_i64(c), &gop_muls[vece]);
}

// The record works on 64-bit lanes, so the immediate must be spread to 64 bits beforehand. This is
// done at translation time: an and with 0x0f on bytes uses 0x0f0f0f0f0f0f0f0f, and no replication
// code is emitted for it.
#define GVEC2I_LOGIC(name, sname)                                                              \
    void tcg_gen_gvec_##name(unsigned vece, uint32_t d_off, uint32_t a_off, int64_t c,          \
                             uint32_t op_size, uint32_t max_size)                               \
    {                                                                                          \
        tcg_gen_gvec_2s(d_off, a_off, op_size, max_size,                                       \
                        tcg_constant_i64((int64_t)dup_const(vece, (uint64_t)c)), &gop_##sname);  \
    }
// The record named on the right is the one the scalar form uses, so both forms share their inline
// code and their helper.
GVEC2I_LOGIC(andi, ands)
GVEC2I_LOGIC(xori, xors)
GVEC2I_LOGIC(ori, ors)
#undef GVEC2I_LOGIC

void tcg_gen_gvec_mul(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t b_off,
                      uint32_t op_size, uint32_t max_size)
{
    static const TCGOpcode ops[] = {INDEX_op_mul_vec, (TCGOpcode)0};
    // Rows follow the layout of gop_add. Bytes and halfwords have only the vector and helper
    // forms, since one 64-bit product would mix the lanes.
    static const GVecExpansion3 g[4] = {
        {nullptr, nullptr, tcg_gen_mul_vec, gen_helper_gvec_mul8, ops, 0, MO_8, false, false},
        {nullptr, nullptr, tcg_gen_mul_vec, gen_helper_gvec_mul16, ops, 0, MO_16, false, false},
        {nullptr, tcg_gen_mul_i32, tcg_gen_mul_vec, gen_helper_gvec_mul32, ops, 0, MO_32, false, false},
        {tcg_gen_mul_i64, nullptr, tcg_gen_mul_vec, gen_helper_gvec_mul64, ops, 0, MO_64, true, false},
    };
    assert(vece <= MO_64);
    tcg_gen_gvec_3(d_off, a_off, b_off, op_size, max_size, &g[vece]);
}

void tcg_gen_gvec_abs(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t op_size,
                      uint32_t max_size)
{
    static const TCGOpcode ops[] = {INDEX_op_abs_vec, (TCGOpcode)0};
    // The masked 64-bit functions cover bytes and halfwords. In all forms the most negative lane
    // stays as it is, as its absolute value does not fit the lane.
    static const GVecExpansion2 g[4] = {
        {tcg_gen_vec_abs8_i64, nullptr, tcg_gen_abs_vec, gen_helper_gvec_abs8, ops, 0, MO_8, false, false},
        {tcg_gen_vec_abs16_i64, nullptr, tcg_gen_abs_vec, gen_helper_gvec_abs16, ops, 0, MO_16, false, false},
        {nullptr, tcg_gen_abs_i32, tcg_gen_abs_vec, gen_helper_gvec_abs32, ops, 0, MO_32, false, false},
        {tcg_gen_abs_i64, nullptr, tcg_gen_abs_vec, gen_helper_gvec_abs64, ops, 0, MO_64, true, false},
    };
    assert(vece <= MO_64);
    tcg_gen_gvec_2(d_off, a_off, op_size, max_size, &g[vece]);
}

void tcg_gen_gvec_dup_mem(unsigned vece, uint32_t d_off, uint32_t a_off, uint32_t op_size,
                          uint32_t max_size)
{
    TCGValuePtr env = tcg_env;
    if (vece <= MO_64) {
        // V64 is allowed even for 64-bit elements, because the value starts in memory and can be
        // loaded into a vector register directly.
        TCGType type = choose_vector_type(nullptr, vece, op_size, false);
        if (type) {
            TCGValueVec t = tcg_temp_new_vec(type);
            tcg_gen_dup_mem_vec(vece, t, env, a_off);
            // The element is in a register before the first store, so the destination may overlap
            // the source. The tail is cleared inside do_dup_store.
            do_dup_store(type, env, d_off, op_size, max_size, t);
        } else if (vece == MO_64) {
            TCGValueI64 v = tcg_temp_ebb_new_i64();
            tcg_gen_ld_i64(v, env, a_off);
            // Reached when no vector type fits, so do_dup goes on to its integer stores or to a
            // helper.
            do_dup(MO_64, env, d_off, op_size, max_size, nullptr, v, 0);
            tcg_temp_free_i64(v);
        } else {
            TCGValueI32 v = tcg_temp_ebb_new_i32();
            // The narrow loads are zero-extending, which gives v defined upper bits; do_dup
            // replicates only the low element.
            if (vece == MO_8) {
                tcg_gen_ld8u_i32(v, env, a_off);
            } else if (vece == MO_16) {
                tcg_gen_ld16u_i32(v, env, a_off);
            } else {
                tcg_gen_ld_i32(v, env, a_off);
            }
            do_dup(vece, env, d_off, op_size, max_size, v, nullptr, 0);
            tcg_temp_free_i32(v);
        }
        return;
    }
    assert((vece == 4 || vece == 5) && "code should not be reached");
    // Codes 4 and 5 continue the logarithmic scale, for elements of 16 and 32 bytes, and are
    // accepted by this function only.
    uint32_t chunk = vece == 4 ? 16 : 32;
    // When the register is its own source the first copy is already in place, so the stores begin
    // at the second. With op_size equal to chunk no store remains, and only the tail is cleared.
    uint32_t i = d_off == a_off ? chunk : 0;
    if (vece == 4 && host_avx1()) {
        TCGValueVec t = tcg_temp_new_vec(TCG_TYPE_V128);
        tcg_gen_ld_vec(t, env, a_off);
        for (; i < op_size; i += 16) {
            tcg_gen_st_vec(t, env, d_off + i);
        }
    } else if (vece == 5 && host_avx2()) {
        // The whole element is read before the stores, so replication is right even where the
        // destination covers the source.
        TCGValueVec t = tcg_temp_new_vec(TCG_TYPE_V256);
        tcg_gen_ld_vec(t, env, a_off);
        for (; i < op_size; i += 32) {
            tcg_gen_st_vec(t, env, d_off + i);
        }
    } else if (vece == 5 && host_avx1()) {
        // Without 256-bit integer vectors the element is held as two halves. Both are loaded up
        // front, because the first pair of stores may overwrite the upper half of the source.
        TCGValueVec t0 = tcg_temp_new_vec(TCG_TYPE_V128), t1 = tcg_temp_new_vec(TCG_TYPE_V128);
        tcg_gen_ld_vec(t0, env, a_off);
        tcg_gen_ld_vec(t1, env, a_off + 16);
        for (; i < op_size; i += 32) {
            tcg_gen_st_vec(t0, env, d_off + i);
            tcg_gen_st_vec(t1, env, d_off + i + 16);
        }
    } else {
        // Two or four general registers hold the element, so this path works on a host without
        // vectors. All words are loaded before any is stored, for the same overlap reason.
        int words = chunk / 8;
        TCGValueI64 w[4];
        for (int k = 0; k < words; k++) {
            w[k] = tcg_temp_ebb_new_i64();
            tcg_gen_ld_i64(w[k], env, a_off + 8 * k);
        }
        for (; i < op_size; i += chunk) {
            for (int k = 0; k < words; k++) {
                tcg_gen_st_i64(w[k], env, d_off + i + 8 * k);
            }
        }
        for (int k = 0; k < words; k++) {
            tcg_temp_free_i64(w[k]);
        }
    }
    // This one clear serves the four ways above; the smaller elements returned earlier.
    if (op_size < max_size) {
        clear_tail(env, d_off + op_size, max_size - op_size);
    }
}

// Adapters to the signed immediate of the record, like those of the shifts.
static void rotli32(TCGValueI32 d, TCGValueI32 a, int32_t c) { tcg_gen_rotli_i32(d, a, (unsigned)c); }
static void rotli64(TCGValueI64 d, TCGValueI64 a, int64_t c) { tcg_gen_rotli_i64(d, a, (unsigned)c); }

void tcg_gen_gvec_rotli(unsigned vece, uint32_t d_off, uint32_t a_off, int64_t shift,
                        uint32_t op_size, uint32_t max_size)
{
    static const TCGOpcode ops[] = {INDEX_op_rotli_vec, (TCGOpcode)0};
    static const GVecExpansion2i g[4] = {
        {tcg_gen_vec_rotl8i_i64, nullptr, tcg_gen_rotli_vec, gen_helper_gvec_rotl8i, nullptr, ops, MO_8, false, false},
        {tcg_gen_vec_rotl16i_i64, nullptr, tcg_gen_rotli_vec, gen_helper_gvec_rotl16i, nullptr, ops, MO_16, false, false},
        {nullptr, rotli32, tcg_gen_rotli_vec, gen_helper_gvec_rotl32i, nullptr, ops, MO_32, false, false},
        {rotli64, nullptr, tcg_gen_rotli_vec, gen_helper_gvec_rotl64i, nullptr, ops, MO_64, true, false},
    };
    assert(vece <= MO_64 && shift >= 0 && shift < (8 << vece));
    // A rotation by zero is a move. The assertion above already limits the count to 0 to width -
    // 1.
    if (shift == 0) {
        tcg_gen_gvec_mov(vece, d_off, a_off, op_size, max_size);
    } else {
        tcg_gen_gvec_2i(d_off, a_off, op_size, max_size, shift, &g[vece]);
    }
}

void tcg_gen_gvec_rotri(unsigned vece, uint32_t d_off, uint32_t a_off, int64_t shift,
                        uint32_t op_size, uint32_t max_size)
{
    // Negates the count modulo the width: 3 on bytes becomes 5, and 0 stays 0. An out-of-range
    // count is reduced by the mask here before the range assertion in tcg_gen_gvec_rotli can see
    // it.
    tcg_gen_gvec_rotli(vece, d_off, a_off, -shift & ((8 << vece) - 1), op_size, max_size);
}

// Shifts by a 32-bit count slot.
struct GVecShiftExpansion {
    // Integer forms for 32- and 64-bit elements only. Bytes and halfwords have none, so without
    // vectors they go to the helper.
    void (*int32_fn)(TCGValueI32, TCGValueI32, TCGValueI32);
    void (*int64_fn)(TCGValueI64, TCGValueI64, TCGValueI64);
    // Preferred form: one count, held in a general register, applied to the whole vector.
    void (*vec_scalar_fn)(unsigned, TCGValueVec, TCGValueVec, TCGValueI32);
    // Second choice: a count per lane, used with the same count in all of them.
    void (*vec_vector_fn)(unsigned, TCGValueVec, TCGValueVec, TCGValueVec);
    // One helper per element size, each expecting the count in the descriptor's data field.
    GVecGen2Fn *fno[4];
    // Lists for choose_vector_type, each with one opcode and the ending zero. They are kept apart
    // because a host may offer one kind of shift for an element size and not the other.
    TCGOpcode scalar_ops[2];
    TCGOpcode vector_ops[2];
};

// The count is known only at run time and is not masked here, so it must be below the element
// width on entry. The ways are tried in order: a vector shift by one scalar count, a vector shift
// by a replicated count, integer lanes, and a helper.
static void do_gvec_shifts(unsigned vece, uint32_t d_off, uint32_t a_off, TCGValueI32 count,
                           uint32_t op_size, uint32_t max_size, const GVecShiftExpansion *g)
{
    TCGValuePtr env = tcg_env;
    TCGType type = choose_vector_type(g->scalar_ops, vece, op_size, vece == MO_64);
    TCGValueVec counts = nullptr;
    if (!type) {
        // Asked only after the scalar form was refused, since it costs an extra register and a
        // replication.
        type = choose_vector_type(g->vector_ops, vece, op_size, vece == MO_64);
        if (type) {
            counts = tcg_temp_new_vec(type);
            if (vece == MO_64) {
                TCGValueI64 t = tcg_temp_ebb_new_i64();
                // Replicating the count into 64-bit lanes needs a 64-bit source, so it is widened
                // first.
                tcg_gen_extu_i32_i64(t, count);
                tcg_gen_dup_i64_vec(MO_64, counts, t);
                tcg_temp_free_i64(t);
            } else {
                // Replicates the low element of the count, which is enough because a valid count
                // is below 32 here.
                tcg_gen_dup_i32_vec(vece, counts, count);
            }
        }
    }
    if (type) {
        auto chunk = [&](TCGType t, uint32_t at) {
            TCGValueVec t0 = tcg_temp_new_vec(t), t1 = tcg_temp_new_vec(t);
            tcg_gen_ld_vec(t0, env, a_off + at);
            // A non-null counts marks which of the two vector forms was chosen, so the same loop
            // body serves both. It keeps the widest type and is read in part by a narrower last
            // piece.
            if (counts) {
                g->vec_vector_fn(vece, t1, t0, counts);
            } else {
                g->vec_scalar_fn(vece, t1, t0, count);
            }
            tcg_gen_st_vec(t1, env, d_off + at);
        };
        for_each_vec_chunk(type, op_size, chunk);
        if (counts) {
            tcg_temp_free_vec(counts);
        }
    } else if (vece == MO_32 && op_size >= 4 && op_size <= 16) {
        expand_2_lanes<Lanes32>(env, d_off, env, a_off, op_size, false,
                                [&](TCGValueI32 d, TCGValueI32 a) { g->int32_fn(d, a, count); });
    } else if (vece == MO_64 && op_size >= 8 && op_size <= 32) {
        TCGValueI64 c64 = tcg_temp_ebb_new_i64(), t0 = tcg_temp_new_i64(), t1 = tcg_temp_new_i64();
        // The 64-bit shift emitters need a 64-bit count, which is widened once for all lanes.
        tcg_gen_extu_i32_i64(c64, count);
        for (uint32_t i = 0; i < op_size; i += 8) {
            tcg_gen_ld_i64(t0, env, a_off + i);
            g->int64_fn(t1, t0, c64);
            tcg_gen_st_i64(t1, env, d_off + i);
        }
        tcg_temp_free_i64(c64);
        tcg_temp_free_i64(t0);
        tcg_temp_free_i64(t1);
    } else {
        TCGValuePtr d = tcg_temp_ebb_new_ptr(), a = tcg_temp_ebb_new_ptr();
        TCGValueI32 desc = tcg_temp_ebb_new_i32();
        // The descriptor cannot be a constant because its data field is the count. The count is
        // moved to bit 10 and the two size fields, built with data 0, are merged below it. For
        // count 5 and sizes of 16 and 16 the word is 0x1400 | 0x201 = 0x1601.
        tcg_gen_shli_i32(desc, count, 10);
        tcg_gen_ori_i32(desc, desc, (int32_t)simd_desc(op_size, max_size, 0));
        tcg_gen_addi_i64((TCGValueI64)d, (TCGValueI64)env, d_off);
        tcg_gen_addi_i64((TCGValueI64)a, (TCGValueI64)env, a_off);
        // The same helpers serve the immediate shifts: they read the count from the descriptor and
        // cannot tell whether it was constant. They clear the tail, hence the return.
        g->fno[vece](d, a, desc);
        tcg_temp_free_ptr(d);
        tcg_temp_free_ptr(a);
        tcg_temp_free_i32(desc);
        return;
    }
    if (op_size < max_size) {
        clear_tail(env, d_off + op_size, max_size - op_size);
    }
}

// Ties the scalar-count and vector-count emitters to the helpers of the immediate form, and builds
// both opcode lists. The vector-count emitter is the plain one without a mask, because the count
// is already required to be in range.
#define GVEC_SHIFTS(name, base, i32fn, i64fn)                                                   \
    static const GVecShiftExpansion gop_##name##s = {                                          \
        i32fn, i64fn, tcg_gen_##name##s_vec, tcg_gen_##name##v_vec,                            \
        {gen_helper_gvec_##base##8i, gen_helper_gvec_##base##16i,                              \
         gen_helper_gvec_##base##32i, gen_helper_gvec_##base##64i},                            \
        {INDEX_op_##name##s_vec, (TCGOpcode)0},                                                \
        {INDEX_op_##name##v_vec, (TCGOpcode)0},                                                \
    };                                                                                         \
    void tcg_gen_gvec_##name##s(unsigned vece, uint32_t d_off, uint32_t a_off,                  \
                                TCGValueI32 count, uint32_t op_size, uint32_t max_size)         \
    {                                                                                          \
        assert(vece <= MO_64);                                                                 \
        do_gvec_shifts(vece, d_off, a_off, count, op_size, max_size, &gop_##name##s);          \
    }
// No rotate-right record is built: tcg_gen_gvec_rotrs reuses gop_rotls with a changed count.
GVEC_SHIFTS(shl, shl, tcg_gen_shl_i32, tcg_gen_shl_i64)
GVEC_SHIFTS(shr, shr, tcg_gen_shr_i32, tcg_gen_shr_i64)
GVEC_SHIFTS(sar, sar, tcg_gen_sar_i32, tcg_gen_sar_i64)
GVEC_SHIFTS(rotl, rotl, tcg_gen_rotl_i32, tcg_gen_rotl_i64)
#undef GVEC_SHIFTS

// Rotation right by a count is rotation left by its negation.
void tcg_gen_gvec_rotrs(unsigned vece, uint32_t d_off, uint32_t a_off, TCGValueI32 count,
                        uint32_t op_size, uint32_t max_size)
{
    assert(vece <= MO_64);
    TCGValueI32 t = tcg_temp_ebb_new_i32();
    // A temporary is used so that the caller's count survives. For bytes a count of 3 becomes -3 &
    // 7 = 5, and 0 stays 0.
    tcg_gen_neg_i32(t, count);
    // The mask also brings the count into the range that do_gvec_shifts requires, so any input is
    // accepted here, unlike in the entry points generated above.
    tcg_gen_andi_i32(t, t, (8 << vece) - 1);
    do_gvec_shifts(vece, d_off, a_off, t, op_size, max_size, &gop_rotls);
    tcg_temp_free_i32(t);
}
