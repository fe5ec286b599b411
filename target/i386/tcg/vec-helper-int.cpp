// Vector integer helpers of the x86 translator: shifts by a register count,
// multiplies, averages and sums of absolute differences, packs and unpacks,
// horizontal adds, sign operations, shuffles by immediate, byte alignment,
// blends, mask extraction, the PTEST family, sign and zero extension, the
// SSE4a bit fields and the MMX state switches. Every helper builds its
// result in a local temporary and copies it out, so the destination may be
// any of the sources.
#include "target/i386/tcg/vec-helper-common.h"

using namespace vec;

namespace {

// ---- shifts by the count register (source s, count c) ----------------------

template <class T, bool left> struct LogicalShift {
    // The count is one value for the whole vector, taken from the low quadword of c, so each
    // element is shifted by the same amount. A count equal to or above the element width gives 0:
    // words shifted by 16 or by 200 all clear.
    template <int N> static void run(X86CpuArchState *, uint8_t *d, const uint8_t *s, const uint8_t *c)
    {
        // All 64 bits are read. A count of 1 << 32 must clear the result, and reading 32 bits
        // would turn it into a shift by 0.
        uint64_t count = get<uint64_t>(c, 0);
        uint8_t r[N];
        for (int i = 0; i < N / (int)sizeof(T); i++) {
            T x = get<T>(s, i);
            // The range test must precede the shift, because C++ leaves a shift by the operand's
            // width or more undefined. The cast drops the bits a left shift pushes above the
            // element: word 0x80ff << 4 is 0x80ff0 after promotion to int and 0x0ff0 once stored.
            T y = count >= 8 * sizeof(T) ? 0 : left ? (T)(x << count) : (T)(x >> count);
            put<T>(r, i, y);
        }
        memcpy(d, r, N);
    }
};

template <class T> struct ArithShift {
    // T has to be a signed type, since the sign fill comes from >> on a negative value. There is
    // no zero result for large counts; they act as a shift by width - 1 and leave copies of the
    // sign bit.
    template <int N> static void run(X86CpuArchState *, uint8_t *d, const uint8_t *s, const uint8_t *c)
    {
        uint64_t count = get<uint64_t>(c, 0);
        // The clamp is done on the 64-bit count before it is narrowed to unsigned. Narrowing first
        // would make 1 << 32 a shift by 0. For words, 200 becomes 15, so 0x80ff gives 0xffff and
        // 0x70ff gives 0.
        unsigned n = count > 8 * sizeof(T) - 1 ? 8 * sizeof(T) - 1 : (unsigned)count;
        uint8_t r[N];
        for (int i = 0; i < N / (int)sizeof(T); i++) {
            put<T>(r, i, (T)(get<T>(s, i) >> n));
        }
        memcpy(d, r, N);
    }
};

// The logical shifts use unsigned element types, so that >> brings in zeros. Each wrapper has N as
// its sole template parameter, which is the form passed to the VEC_DEF lines below.
template <int N> void psrlw(X86CpuArchState *e, uint8_t *d, const uint8_t *s, const uint8_t *c) { LogicalShift<uint16_t, false>::run<N>(e, d, s, c); }
template <int N> void psllw(X86CpuArchState *e, uint8_t *d, const uint8_t *s, const uint8_t *c) { LogicalShift<uint16_t, true>::run<N>(e, d, s, c); }
template <int N> void psrld(X86CpuArchState *e, uint8_t *d, const uint8_t *s, const uint8_t *c) { LogicalShift<uint32_t, false>::run<N>(e, d, s, c); }
template <int N> void pslld(X86CpuArchState *e, uint8_t *d, const uint8_t *s, const uint8_t *c) { LogicalShift<uint32_t, true>::run<N>(e, d, s, c); }
template <int N> void psrlq(X86CpuArchState *e, uint8_t *d, const uint8_t *s, const uint8_t *c) { LogicalShift<uint64_t, false>::run<N>(e, d, s, c); }
template <int N> void psllq(X86CpuArchState *e, uint8_t *d, const uint8_t *s, const uint8_t *c) { LogicalShift<uint64_t, true>::run<N>(e, d, s, c); }
// Signed element types here: with uint16_t or uint32_t the same >> would fill with zeros.
template <int N> void psraw(X86CpuArchState *e, uint8_t *d, const uint8_t *s, const uint8_t *c) { ArithShift<int16_t>::run<N>(e, d, s, c); }
template <int N> void psrad(X86CpuArchState *e, uint8_t *d, const uint8_t *s, const uint8_t *c) { ArithShift<int32_t>::run<N>(e, d, s, c); }

template <bool left, int N> void byte_shift(uint8_t *d, const uint8_t *s, const uint8_t *c)
{
    // Just the low 32 bits of c are read, as a signed number, which is why a negative value has to
    // be tested for as well as a large one.
    int32_t count = get<int32_t>(c, 0);
    // The count arrives from an 8-bit immediate; anything outside 0..16
    // clears the lane as 16 does.
    unsigned n = (count < 0 || count > 16) ? 16 : (unsigned)count;
    // N must be a multiple of 16, since each pass of the loop fills a full 16-byte lane of r.
    uint8_t r[N];
    for (int l = 0; l < N; l += 16) {
        for (unsigned i = 0; i < 16; i++) {
            if (left) {
                // The test i >= n keeps the index inside this lane; without it byte 0 of the upper
                // lane would be read from the lower one. With n = 3, bytes 0 to 2 become 0 and
                // byte 3 receives s[l].
                r[l + i] = i >= n ? s[l + i - n] : 0;
            } else {
                // Bytes beyond the top of the lane count as 0. With n = 3, byte 0 receives s[l +
                // 3] and bytes 13 to 15 become 0; with n = 16 no byte passes the test and the lane
                // clears.
                r[l + i] = i + n < 16 ? s[l + i + n] : 0;
            }
        }
    }
    memcpy(d, r, N);
}
template <int N> void psrldq(X86CpuArchState *, uint8_t *d, const uint8_t *s, const uint8_t *c) { byte_shift<false, N>(d, s, c); }
template <int N> void pslldq(X86CpuArchState *, uint8_t *d, const uint8_t *s, const uint8_t *c) { byte_shift<true, N>(d, s, c); }

// Variable shifts: each element of v by the matching element of s.
template <class T, int kind, int N> void var_shift(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    // kind 0 is a logical right shift, 1 a left shift and 2 an arithmetic right shift. T is
    // unsigned so that a count such as 0xffffffff compares as large instead of as -1, and S is its
    // signed twin for the sign fill.
    typedef typename std::make_signed<T>::type S;
    const unsigned bits = 8 * sizeof(T);
    uint8_t r[N];
    for (int i = 0; i < N / (int)sizeof(T); i++) {
        T x = get<T>(v, i), c = get<T>(s, i);
        T y;
        if (kind == 0) {
            // The count is checked per element, so one element can clear while its neighbour is
            // merely shifted.
            y = c >= bits ? 0 : (T)(x >> c);
        } else if (kind == 1) {
            y = c >= bits ? 0 : (T)(x << c);
        } else {
            // Counts past the end are held at bits - 1: 0x80000001 shifted by 0xffffffff is
            // shifted by 31 and becomes 0xffffffff.
            y = (T)((S)x >> (c >= bits ? bits - 1 : c));
        }
        put<T>(r, i, y);
    }
    memcpy(d, r, N);
}
// In this family v holds the data and s the counts, element by element; swapping them in the call
// would still compile.
template <int N> void vpsrlvd(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { var_shift<uint32_t, 0, N>(d, v, s); }
template <int N> void vpsllvd(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { var_shift<uint32_t, 1, N>(d, v, s); }
template <int N> void vpsravd(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { var_shift<uint32_t, 2, N>(d, v, s); }
template <int N> void vpsrlvq(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { var_shift<uint64_t, 0, N>(d, v, s); }
template <int N> void vpsllvq(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { var_shift<uint64_t, 1, N>(d, v, s); }
template <int N> void vpsravq(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { var_shift<uint64_t, 2, N>(d, v, s); }

// ---- element-wise arithmetic ----------------------------------------------

// r.T(i) = F(v.T(i), s.T(i)).
template <class T, int N, class F> inline void map2(uint8_t *d, const uint8_t *v, const uint8_t *s, F f)
{
    // The caller names T and N, and F is deduced. The signedness of T decides how elements widen
    // before f sees them, and the cast on the result keeps the low bits of whatever wider type f
    // returns, without saturating.
    uint8_t r[N];
    for (int i = 0; i < N / (int)sizeof(T); i++) {
        put<T>(r, i, (T)f(get<T>(v, i), get<T>(s, i)));
    }
    memcpy(d, r, N);
}

template <int N> void pmulhuw(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    // The cast to uint32_t matters: both operands would otherwise promote to int, and 0xffff *
    // 0xffff = 0xfffe0001 does not fit in one. The stored high half is 0xfffe.
    map2<uint16_t, N>(d, v, s, [](uint16_t a, uint16_t b) { return ((uint32_t)a * b) >> 16; });
}
template <int N> void pmulhw(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    // The extreme product, -32768 * -32768 = 0x40000000, still fits in int32_t, so no wider type
    // is needed; its high half is 0x4000.
    map2<int16_t, N>(d, v, s, [](int16_t a, int16_t b) { return ((int32_t)a * b) >> 16; });
}
template <int N> void pmulhrsw(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    // Adding 0x4000, half of 1 << 15, rounds before the low 15 bits are dropped. For -32768
    // squared the sum is 0x40004000, which shifts to 0x8000; map2 stores that bit pattern, so the
    // result reads as -32768 and is not saturated to 32767.
    map2<int16_t, N>(d, v, s, [](int16_t a, int16_t b) { return ((int32_t)a * b + 0x4000) >> 15; });
}
template <int N> void pavgb(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    // The sum needs nine bits, hence the wider type. The + 1 rounds halves up, so 1 and 2 average
    // to 2, and 255 with 255 stays 255.
    map2<uint8_t, N>(d, v, s, [](uint8_t a, uint8_t b) { return ((unsigned)a + b + 1) >> 1; });
}
template <int N> void pavgw(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    // The same rounding on words: 65535 with 65535 gives 131071 >> 1 = 65535, which still fits the
    // element.
    map2<uint16_t, N>(d, v, s, [](uint16_t a, uint16_t b) { return ((unsigned)a + b + 1) >> 1; });
}
// The sign of b selects the outcome: negative negates a, zero gives 0, positive passes a through.
// The negation runs on the unsigned type, so the most negative value has a defined result and maps
// to itself: for bytes, 0 - 0x80 is 0x80 again.
template <class T> inline T sign_op(T a, T b)
{
    typedef typename std::make_unsigned<T>::type U;
    return b < 0 ? (T)(U)(0 - (U)a) : b == 0 ? 0 : a;
}
template <int N> void psignb(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { map2<int8_t, N>(d, v, s, sign_op<int8_t>); }
template <int N> void psignw(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { map2<int16_t, N>(d, v, s, sign_op<int16_t>); }
template <int N> void psignd(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { map2<int32_t, N>(d, v, s, sign_op<int32_t>); }

// Just the even-numbered dwords of each source take part, one per result quadword; the odd ones
// are ignored.
template <int N> void pmuludq(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[N];
    for (int i = 0; i < N / 8; i++) {
        // Widening one factor first makes the multiplication 64-bit. 0xffffffff times itself gives
        // 0xfffffffe00000001, where a 32-bit product would keep just the 1.
        put<uint64_t>(r, i, (uint64_t)get<uint32_t>(v, 2 * i) * get<uint32_t>(s, 2 * i));
    }
    memcpy(d, r, N);
}
template <int N> void pmuldq(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[N];
    for (int i = 0; i < N / 8; i++) {
        // Same element choice as pmuludq, but reading int32_t makes the widening sign-extend:
        // 0xffffffff counts as -1 and its square is 1.
        put<int64_t>(r, i, (int64_t)get<int32_t>(v, 2 * i) * get<int32_t>(s, 2 * i));
    }
    memcpy(d, r, N);
}
template <int N> void pmaddwd(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[N];
    for (int i = 0; i < N / 4; i++) {
        // One product of two words fits in int32_t, but the sum of two may not. With four words of
        // -32768 each product is 0x40000000 and the sum 0x80000000, so the addition is done in
        // uint32_t, where it wraps without undefined behaviour.
        uint32_t p0 = (uint32_t)((int32_t)get<int16_t>(v, 2 * i) * get<int16_t>(s, 2 * i));
        uint32_t p1 = (uint32_t)((int32_t)get<int16_t>(v, 2 * i + 1) * get<int16_t>(s, 2 * i + 1));
        put<uint32_t>(r, i, p0 + p1);
    }
    memcpy(d, r, N);
}
template <int N> void pmaddubsw(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[N];
    for (int i = 0; i < N / 2; i++) {
        // The operands are not interchangeable: bytes of v are unsigned and bytes of s signed. A
        // pair sums to between -65280 and 64770, beyond a word, so the sum is formed in 32 bits
        // and then saturated: 255 * -128 twice gives -32768.
        int32_t sum = (int32_t)v[2 * i] * (int8_t)s[2 * i] + (int32_t)v[2 * i + 1] * (int8_t)s[2 * i + 1];
        put<int16_t>(r, i, sat<int16_t>(sum));
    }
    memcpy(d, r, N);
}
template <int N> void psadbw(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[N];
    for (int k = 0; k < N / 8; k++) {
        // Each group of eight bytes has its own sum, at most 8 * 255 = 2040, so the upper bits of
        // the result quadword are 0.
        uint64_t sum = 0;
        for (int i = 0; i < 8; i++) {
            // The bytes promote to int, so the difference can be negative and its absolute value
            // can be taken; in an unsigned byte 1 - 2 would wrap to 255.
            int x = v[8 * k + i] - s[8 * k + i];
            sum += x < 0 ? -x : x;
        }
        put<uint64_t>(r, k, sum);
    }
    memcpy(d, r, N);
}

// ---- packs, unpacks and horizontal operations (per lane) -------------------

template <class From, class To, int N> void pack(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    // Packing stays within a lane. Each lane of the result holds the narrowed elements of v in its
    // low half and those of s in its high half, so with two 16-byte lanes the quarters run v, s,
    // v, s and not v, v, s, s.
    const int L = lane_bytes<N>();
    const int per = L / (int)sizeof(From);  // source elements per lane
    uint8_t r[N];
    for (int l = 0; l < N / L; l++) {
        for (int i = 0; i < per; i++) {
            // The source elements are signed even when To is unsigned, so packing to unsigned
            // bytes turns -1 into 0 and 300 into 255.
            put<To>(r + l * L, i, sat<To>(get<From>(v + l * L, i)));
            put<To>(r + l * L, per + i, sat<To>(get<From>(s + l * L, i)));
        }
    }
    memcpy(d, r, N);
}
// From is signed in all four wrappers; the unsigned-saturating ones differ just in To.
template <int N> void packsswb(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { pack<int16_t, int8_t, N>(d, v, s); }
template <int N> void packuswb(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { pack<int16_t, uint8_t, N>(d, v, s); }
template <int N> void packssdw(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { pack<int32_t, int16_t, N>(d, v, s); }
template <int N> void packusdw(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { pack<int32_t, uint16_t, N>(d, v, s); }

template <class T, bool high, int N> void unpack(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    // Elements from one half of each lane are interleaved, v in the even places and s in the odd
    // ones. For words in a 16-byte lane, half is 4, so the high form gives v4 s4 v5 s5 v6 s6 v7
    // s7.
    const int L = lane_bytes<N>();
    const int half = L / (int)sizeof(T) / 2;
    uint8_t r[N];
    for (int l = 0; l < N / L; l++) {
        int base = high ? half : 0;
        for (int i = 0; i < half; i++) {
            put<T>(r + l * L, 2 * i, get<T>(v + l * L, base + i));
            put<T>(r + l * L, 2 * i + 1, get<T>(s + l * L, base + i));
        }
    }
    memcpy(d, r, N);
}
// The types are unsigned integers of the right size because elements are just moved. The quadword
// pair needs lanes of at least 16 bytes: with 8 bytes, half would be 8 / 8 / 2 = 0 and the inner
// loop would write nothing.
#define UNPACK(name, T, high) \
    template <int N> void name(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { unpack<T, high, N>(d, v, s); }
UNPACK(punpcklbw, uint8_t, false)
UNPACK(punpcklwd, uint16_t, false)
UNPACK(punpckldq, uint32_t, false)
UNPACK(punpcklqdq, uint64_t, false)
UNPACK(punpckhbw, uint8_t, true)
UNPACK(punpckhwd, uint16_t, true)
UNPACK(punpckhdq, uint32_t, true)
UNPACK(punpckhqdq, uint64_t, true)

template <class T, int op, int N> void horiz(uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    // op 0 adds and 1 subtracts, both wrapping; 2 and 3 do the same with saturation. The operands
    // are neighbours in one source, results from v fill the low half of the lane and those from s
    // the high half.
    typedef typename std::make_unsigned<T>::type U;
    const int L = lane_bytes<N>();
    const int half = L / (int)sizeof(T) / 2;
    uint8_t r[N];
    for (int l = 0; l < N / L; l++) {
        for (int src = 0; src < 2; src++) {
            const uint8_t *x = (src ? s : v) + l * L;
            for (int i = 0; i < half; i++) {
                // a is the even element and b the odd one, which matters for subtraction: the
                // result is the even element minus the odd.
                T a = get<T>(x, 2 * i), b = get<T>(x, 2 * i + 1);
                T y;
                switch (op) {
                // Going through U makes the wrap defined for 32-bit elements, where a signed
                // addition could overflow.
                case 0: y = (T)(U)((U)a + (U)b); break;
                case 1: y = (T)(U)((U)a - (U)b); break;
                // The sum is formed in 64 bits so that it is exact before it is clamped: 32767 + 1
                // reaches sat as 32768 and is stored as 32767.
                case 2: y = sat<T>((int64_t)a + b); break;
                default: y = sat<T>((int64_t)a - b); break;
                }
                // src * half moves the results of s to the upper half of the lane.
                put<T>(r + l * L, src * half + i, y);
            }
        }
    }
    memcpy(d, r, N);
}
template <int N> void phaddw(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { horiz<int16_t, 0, N>(d, v, s); }
template <int N> void phaddd(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { horiz<int32_t, 0, N>(d, v, s); }
template <int N> void phsubw(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { horiz<int16_t, 1, N>(d, v, s); }
template <int N> void phsubd(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { horiz<int32_t, 1, N>(d, v, s); }
template <int N> void phaddsw(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { horiz<int16_t, 2, N>(d, v, s); }
template <int N> void phsubsw(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s) { horiz<int16_t, 3, N>(d, v, s); }

// ---- sign and zero extension ------------------------------------------------

template <class From, class To, int N> void extend(uint8_t *d, const uint8_t *s)
{
    // From the bottom of s, N / sizeof(To) elements are read, so widening bytes to words at N = 32
    // uses 16 source bytes. This is not split by lanes: the upper half of the result comes from
    // bytes 8 to 15.
    uint8_t r[N];
    for (int i = N / (int)sizeof(To) - 1; i >= 0; i--) {
        // The signedness of From decides between sign and zero extension: byte 0xf0 becomes 0xfff0
        // from int8_t and 0x00f0 from uint8_t. Since r is separate storage, the direction of the
        // loop does not affect the result.
        put<To>(r, i, (To)get<From>(s, i));
    }
    memcpy(d, r, N);
}

// ---- blends -----------------------------------------------------------------

template <class T, int N> void blendv(uint8_t *d, const uint8_t *v, const uint8_t *s, const uint8_t *m)
{
    uint8_t r[N];
    for (int i = 0; i < N / (int)sizeof(T); i++) {
        // Just the top bit of each mask element counts, and in little-endian order it sits in the
        // element's last byte: for dword 1 that is byte 2 * 4 - 1 = 7. Set takes s, clear keeps v.
        bool take = (m[(i + 1) * sizeof(T) - 1] & 0x80) != 0;
        put<T>(r, i, take ? get<T>(s, i) : get<T>(v, i));
    }
    memcpy(d, r, N);
}

template <class T, int N> void blendi(uint8_t *d, const uint8_t *v, const uint8_t *s, uint32_t imm, int period)
{
    uint8_t r[N];
    for (int i = 0; i < N / (int)sizeof(T); i++) {
        // period is the number of elements after which the immediate starts again. With 16 words
        // and a period of 8, word 9 is ruled by bit 1, just as word 1 is; bits at or above period
        // are ignored.
        bool take = (imm >> (i % period)) & 1;
        put<T>(r, i, take ? get<T>(s, i) : get<T>(v, i));
    }
    memcpy(d, r, N);
}

template <class T, int N> uint32_t sign_mask(const uint8_t *s)
{
    uint32_t m = 0;
    for (int i = 0; i < N / (int)sizeof(T); i++) {
        // The last byte of an element shifted right by 7 leaves its sign as 0 or 1, placed at bit
        // i. Dwords 0 and 2 negative give 5; bits past the element count stay 0.
        m |= (uint32_t)(s[(i + 1) * sizeof(T) - 1] >> 7) << i;
    }
    return m;
}

// ZF when D AND S has no bit of MASK set in any element, CF when S AND NOT
// D has none.
template <int N> void test_flags(X86CpuArchState *env, const uint8_t *d, const uint8_t *s, uint64_t mask)
{
    // Both results are gathered with OR over the whole register, so a single set bit in one
    // quadword is enough to clear a flag. d is an operand here and is not written.
    uint64_t and_ = 0, andn = 0;
    for (int i = 0; i < N / 8; i++) {
        uint64_t x = get<uint64_t>(d, i), y = get<uint64_t>(s, i);
        and_ |= x & y;
        andn |= y & ~x;
    }
    // cc_src is assigned, not merged, so the flags other than 0x40 and 0x01 end up 0.
    env->cc_src = ((and_ & mask) ? 0 : 0x40) | ((andn & mask) ? 0 : 0x01);
    env->cc_op = VEC_CC_OP_EFLAGS;
}

template <int N> void shuffle_words(uint8_t *d, const uint8_t *s, uint32_t imm, int first)
{
    uint8_t r[N];
    // The copy carries over the four words of each lane that are not shuffled; the loop below
    // replaces just the words from first to first + 3.
    memcpy(r, s, N);
    for (int l = 0; l < N; l += 16) {
        for (int i = 0; i < 4; i++) {
            // Each two-bit field of imm picks a word from the same group of four, and reading from
            // s rather than r keeps earlier writes out of later picks. imm 0x1b holds 3, 2, 1, 0
            // from the bottom up and reverses the group.
            put<uint16_t>(r + l, first + i, get<uint16_t>(s + l, first + ((imm >> (2 * i)) & 3)));
        }
    }
    memcpy(d, r, N);
}

template <int N> void palignr(uint8_t *d, const uint8_t *v, const uint8_t *s, uint32_t n)
{
    const int L = lane_bytes<N>();
    uint8_t r[N];
    for (int l = 0; l < N; l += L) {
        // The lane of (v : s), s in the low half, shifted right by n bytes.
        for (int i = 0; i < L; i++) {
            // With 16-byte lanes and n = 4, bytes 0 to 11 come from s[4..15] and bytes 12 to 15
            // from v[0..3]. n = 16 yields v unchanged, and from n = 32 on the lane is 0.
            uint32_t k = i + n;
            r[l + i] = k < (uint32_t)L ? s[l + k] : k < 2u * L ? v[l + k - L] : 0;
        }
    }
    memcpy(d, r, N);
}

template <int N> void mpsadbw(uint8_t *d, const uint8_t *v, const uint8_t *s, uint32_t imm)
{
    uint8_t r[N];
    for (int l = 0; l < N / 16; l++) {
        // Each lane has its own three bits of imm: lane 0 uses bits 0 to 2 and lane 1 bits 3 to 5.
        uint32_t bits = imm >> (3 * l);
        // The low two bits choose a 4-byte block of s, and the third the starting point in v. bits
        // = 6 gives block 8 and off 4.
        int block = 4 * (bits & 3), off = (bits & 4) ? 4 : 0;
        const uint8_t *vl = v + 16 * l, *sl = s + 16 * l;
        for (int j = 0; j < 8; j++) {
            unsigned sum = 0;
            for (int k = 0; k < 4; k++) {
                // The block of s stays fixed while the window in v slides by j. The highest index
                // in v is 4 + 7 + 3 = 14, so a window does not leave its lane; each sum is at most
                // 4 * 255 = 1020.
                int x = vl[off + j + k] - sl[block + k];
                sum += x < 0 ? -x : x;
            }
            put<uint16_t>(r + 16 * l, j, (uint16_t)sum);
        }
    }
    memcpy(d, r, N);
}

}  // namespace

// VEC_DEF3 names have _mmx, _xmm and _ymm helpers, VEC_DEF2 names _xmm and _ymm. A template that
// works in fixed 16-byte lanes, such as byte_shift, must not be instantiated with N = 8: it would
// write past the end of r.
VEC_DEF3(helper_psrlw, psrlw)
VEC_DEF3(helper_psllw, psllw)
VEC_DEF3(helper_psrld, psrld)
VEC_DEF3(helper_pslld, pslld)
VEC_DEF3(helper_psrlq, psrlq)
VEC_DEF3(helper_psllq, psllq)
VEC_DEF3(helper_psraw, psraw)
VEC_DEF3(helper_psrad, psrad)
VEC_DEF2(helper_psrldq, psrldq)
VEC_DEF2(helper_pslldq, pslldq)
VEC_DEF2(helper_vpsrlvd, vpsrlvd)
VEC_DEF2(helper_vpsllvd, vpsllvd)
VEC_DEF2(helper_vpsravd, vpsravd)
VEC_DEF2(helper_vpsrlvq, vpsrlvq)
VEC_DEF2(helper_vpsllvq, vpsllvq)
VEC_DEF2(helper_vpsravq, vpsravq)

VEC_DEF3(helper_pmulhuw, pmulhuw)
VEC_DEF3(helper_pmulhw, pmulhw)
VEC_DEF3(helper_pmulhrsw, pmulhrsw)
VEC_DEF3(helper_pmuludq, pmuludq)
VEC_DEF2(helper_pmuldq, pmuldq)
VEC_DEF3(helper_pmaddwd, pmaddwd)
VEC_DEF3(helper_pmaddubsw, pmaddubsw)
VEC_DEF3(helper_pavgb, pavgb)
VEC_DEF3(helper_pavgw, pavgw)
VEC_DEF3(helper_psadbw, psadbw)
VEC_DEF3(helper_psignb, psignb)
VEC_DEF3(helper_psignw, psignw)
VEC_DEF3(helper_psignd, psignd)

VEC_DEF3(helper_packsswb, packsswb)
VEC_DEF3(helper_packuswb, packuswb)
VEC_DEF3(helper_packssdw, packssdw)
VEC_DEF2(helper_packusdw, packusdw)
VEC_DEF3(helper_punpcklbw, punpcklbw)
VEC_DEF3(helper_punpcklwd, punpcklwd)
VEC_DEF3(helper_punpckldq, punpckldq)
VEC_DEF2(helper_punpcklqdq, punpcklqdq)
VEC_DEF3(helper_punpckhbw, punpckhbw)
VEC_DEF3(helper_punpckhwd, punpckhwd)
VEC_DEF3(helper_punpckhdq, punpckhdq)
VEC_DEF2(helper_punpckhqdq, punpckhqdq)
VEC_DEF3(helper_phaddw, phaddw)
VEC_DEF3(helper_phaddd, phaddd)
VEC_DEF3(helper_phsubw, phsubw)
VEC_DEF3(helper_phsubd, phsubd)
VEC_DEF3(helper_phaddsw, phaddsw)
VEC_DEF3(helper_phsubsw, phsubsw)

void helper_mpsadbw_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm)
{
    // At 16 bytes just bits 0 to 2 of imm have an effect.
    mpsadbw<16>(d->b, v->b, s->b, imm);
}
void helper_mpsadbw_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm)
{
    mpsadbw<32>(d->b, v->b, s->b, imm);
}

void helper_phminposuw_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *s)
{
    uint16_t best = get<uint16_t>(s->b, 0);
    int idx = 0;
    for (int i = 1; i < 8; i++) {
        uint16_t w = get<uint16_t>(s->b, i);
        // The strict comparison keeps the lowest index when several words share the minimum.
        if (w < best) {
            best = w;
            idx = i;
        }
    }
    // The minimum goes in bits 0 to 15 and its index in bits 16 to 18, the rest being 0: a minimum
    // of 3 at index 1 gives 0x10003. d is written after the scan is done, so d may equal s.
    d->q[0] = best | (uint64_t)idx << 16;
    d->q[1] = 0;
}

void helper_pshufw_mmx(MmxReg *d, MmxReg *s, uint32_t imm)
{
    uint8_t r[8];
    for (int i = 0; i < 4; i++) {
        // Each two-bit field of imm names the source word for one result word: 0xe4 keeps the
        // order and 0x1b reverses it.
        put<uint16_t>(r, i, get<uint16_t>(s->b, (imm >> (2 * i)) & 3));
    }
    memcpy(d->b, r, 8);
}

// body is expanded once per width and may use N, d, s and imm. Braces do not shield commas from
// the preprocessor, so a comma in body must stand inside parentheses. These helpers take no state
// pointer, unlike their neighbours.
#define SHUF_IMM(name, body)                                      \
    void name##_xmm(ZmmRegister *d, ZmmRegister *s, uint32_t imm) \
    {                                                             \
        const int N = 16;                                         \
        body;                                                     \
    }                                                             \
    void name##_ymm(ZmmRegister *d, ZmmRegister *s, uint32_t imm) \
    {                                                             \
        const int N = 32;                                         \
        body;                                                     \
    }
SHUF_IMM(helper_pshufd, {
    uint8_t r[N];
    for (int l = 0; l < N; l += 16) {
        // The same immediate serves each lane, and a dword is picked from its own lane. 0x4e holds
        // 2, 3, 0, 1 from the bottom up and swaps the two quadwords.
        for (int i = 0; i < 4; i++) {
            put<uint32_t>(r + l, i, get<uint32_t>(s->b + l, (imm >> (2 * i)) & 3));
        }
    }
    memcpy(d->b, r, N);
})
SHUF_IMM(helper_pshuflw, shuffle_words<N>(d->b, s->b, imm, 0))
SHUF_IMM(helper_pshufhw, shuffle_words<N>(d->b, s->b, imm, 4))

void helper_palignr_mmx(X86CpuArchState *, MmxReg *d, MmxReg *v, MmxReg *s, uint32_t n)
{
    // In an 8-byte lane the limits halve: n = 8 yields v, and n = 16 or more yields 0.
    palignr<8>(d->b, v->b, s->b, n);
}
void helper_palignr_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t n)
{
    palignr<16>(d->b, v->b, s->b, n);
}
void helper_palignr_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t n)
{
    palignr<32>(d->b, v->b, s->b, n);
}

#define BLENDV(name, T)                                                                         \
    void name##_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s,          \
                    ZmmRegister *m)                                                             \
    {                                                                                           \
        blendv<T, 16>(d->b, v->b, s->b, m->b);                                                  \
    }                                                                                           \
    void name##_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s,          \
                    ZmmRegister *m)                                                             \
    {                                                                                           \
        blendv<T, 32>(d->b, v->b, s->b, m->b);                                                  \
    }
// The element type decides which mask bits count: the top bit of each byte, of each dword or of
// each quadword.
BLENDV(helper_pblendvb, uint8_t)
BLENDV(helper_blendvps, uint32_t)
BLENDV(helper_blendvpd, uint64_t)

#define BLENDI(name, T, period_xmm, period_ymm)                                                      \
    void name##_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm) \
    {                                                                                                \
        blendi<T, 16>(d->b, v->b, s->b, imm, period_xmm);                                            \
    }                                                                                                \
    void name##_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm) \
    {                                                                                                \
        blendi<T, 32>(d->b, v->b, s->b, imm, period_ymm);                                            \
    }
BLENDI(helper_blendps, uint32_t, 4, 8)
BLENDI(helper_blendpd, uint64_t, 2, 4)
BLENDI(helper_pblendw, uint16_t, 8, 8)

uint32_t helper_movmskps_xmm(X86CpuArchState *, ZmmRegister *s) { return sign_mask<uint32_t, 16>(s->b); }
// Eight dwords give a mask of up to 0xff; the quadword forms below give up to 3 and 15.
uint32_t helper_movmskps_ymm(X86CpuArchState *, ZmmRegister *s) { return sign_mask<uint32_t, 32>(s->b); }
uint32_t helper_movmskpd_xmm(X86CpuArchState *, ZmmRegister *s) { return sign_mask<uint64_t, 16>(s->b); }
uint32_t helper_movmskpd_ymm(X86CpuArchState *, ZmmRegister *s) { return sign_mask<uint64_t, 32>(s->b); }

void helper_ptest_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { test_flags<16>(env, d->b, s->b, ~0ull); }
void helper_ptest_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { test_flags<32>(env, d->b, s->b, ~0ull); }
// The mask keeps the sign bits of both dwords in a quadword, and the vtestpd pair keeps just the
// quadword's own. All other bits of the operands have no effect on the flags.
void helper_vtestps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { test_flags<16>(env, d->b, s->b, 0x8000000080000000ull); }
void helper_vtestps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { test_flags<32>(env, d->b, s->b, 0x8000000080000000ull); }
void helper_vtestpd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { test_flags<16>(env, d->b, s->b, 0x8000000000000000ull); }
void helper_vtestpd_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s) { test_flags<32>(env, d->b, s->b, 0x8000000000000000ull); }

#define EXTEND(name, From, To)                                                                     \
    void name##_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *s) { extend<From, To, 16>(d->b, s->b); } \
    void name##_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *s) { extend<From, To, 32>(d->b, s->b); }
// Signed source types sign-extend and unsigned ones zero-extend, so swapping int8_t for uint8_t in
// a row would change the result for bytes from 0x80 up.
EXTEND(helper_pmovsxbw, int8_t, int16_t)
EXTEND(helper_pmovsxbd, int8_t, int32_t)
EXTEND(helper_pmovsxbq, int8_t, int64_t)
EXTEND(helper_pmovsxwd, int16_t, int32_t)
EXTEND(helper_pmovsxwq, int16_t, int64_t)
EXTEND(helper_pmovsxdq, int32_t, int64_t)
EXTEND(helper_pmovzxbw, uint8_t, uint16_t)
EXTEND(helper_pmovzxbd, uint8_t, uint32_t)
EXTEND(helper_pmovzxbq, uint8_t, uint64_t)
EXTEND(helper_pmovzxwd, uint16_t, uint32_t)
EXTEND(helper_pmovzxwq, uint16_t, uint64_t)
EXTEND(helper_pmovzxdq, uint32_t, uint64_t)

// ---- SSE4a bit fields (low quadword only) -----------------------------------

static uint64_t field_mask(unsigned length)
{
    // Length 0 stands for the full 64 bits. It needs its own case because 1 << 0, less 1, would
    // give an empty mask. Callers reduce length to six bits, which keeps the shift below 64.
    return length == 0 ? ~0ull : ((1ull << length) - 1);
}

void helper_extrq_i(X86CpuArchState *, ZmmRegister *d, uint32_t index, uint32_t length)
{
    // Index and length count modulo 64, and the upper quadword of d is left alone.
    // 0x1122334455667788 with index 8 and length 16 gives 0x6677.
    d->q[0] = (d->q[0] >> (index & 0x3f)) & field_mask(length & 0x3f);
}

void helper_extrq_r(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s)
{
    // The length sits in byte 0 of s and the index in byte 1, while the immediate form takes the
    // index first, hence the crossed order.
    helper_extrq_i(env, d, s->b[1], s->b[0]);
}

void helper_insertq_i(X86CpuArchState *, ZmmRegister *d, ZmmRegister *s, uint32_t index,
                      uint32_t length)
{
    unsigned idx = index & 0x3f;
    uint64_t mask = field_mask(length & 0x3f);
    // The field is cleared in d and then filled with the low bits of s; the bits around it
    // survive. With index 8 and length 8, ...7788 and a low byte of 0xaa in s give ...aa88.
    d->q[0] = (d->q[0] & ~(mask << idx)) | ((s->q[0] & mask) << idx);
}

void helper_insertq_r(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s)
{
    // The controls come from bytes 8 and 9 here, because the low quadword of s carries the data to
    // insert.
    helper_insertq_i(env, d, s, s->b[9], s->b[8]);
}

// ---- MMX state switches -----------------------------------------------------

void helper_enter_mmx(X86CpuArchState *env)
{
    // Both the stack top and all the tags are reset to 0, whereas helper_emms below touches just
    // the tags.
    env->fp_top = 0;
    memset(env->fptags, 0, sizeof env->fptags);
}

void helper_emms(X86CpuArchState *env)
{
    // memset writes bytes, so this sets each tag to 1 because the tags are one byte wide. fp_top
    // keeps its value.
    memset(env->fptags, 1, sizeof env->fptags);
}
