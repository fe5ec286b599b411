// Native differential of the x87, MMX, SSE and AVX translation: the same
// instruction bytes run in this process and under the translator from the
// same general registers, flags, memory and extended state (x87 stack,
// control, status and tag words, MXCSR, XMM/YMM registers); everything the
// architecture defines must agree.
#include <gtest/gtest.h>

#include <cpuid.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/x86_test_machine.h"

namespace {

// Builds tables of short instruction sequences and checks what the translator makes of them
// against the processor running the test. Each make function returns VecTemplate entries holding
// code bytes, required host features, an input hook and masks for undefined results, and the
// parameterised test hands them to run_templates. There one random generator feeds memory,
// random_state, set_depth and the hook in that order; the native run goes first, the data area is
// put back, the translated run follows, and the first difference is reported. The global x87_nans
// must be set before inputs are drawn. The other tests run the translator alone against
// written-out expectations, and those that change the mode or CR0 bits of the shared machine must
// set them back.
enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI };

constexpr uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
// random_state masks its flag bits with this, so DF and TF stay clear in the inputs. A set TF
// would raise a debug trap in the native run after the first instruction. It is also the default
// for flags_defined, so a template compares the six arithmetic flags unless it narrows the mask.
constexpr uint64_t kFlagsAll = CF | PF | AF | ZF | SF | OF;

// x87 status word bits.
constexpr uint16_t C0 = 1u << 8, C1 = 1u << 9, C2 = 1u << 10, C3 = 1u << 14;

// Host features a template needs.
enum : uint32_t {
    // The bit number of a feature is also its index into names[] in missing_features, whose loop
    // stops at 14. A new feature therefore needs the next bit here, a name at the same index
    // there, a larger loop bound and a CPUID test in host_features.
    kNone = 0,
    kCmov = 1u << 0,
    kSse3 = 1u << 1,
    kSsse3 = 1u << 2,
    kSse41 = 1u << 3,
    kSse42 = 1u << 4,
    kAvx = 1u << 5,
    kAvx2 = 1u << 6,
    kFma = 1u << 7,
    kAes = 1u << 8,
    kPclmul = 1u << 9,
    kSha = 1u << 10,
    kF16c = 1u << 11,
    kSse4a = 1u << 12,
    kPopcnt = 1u << 13,
};

uint32_t host_features()
{
    // The set is computed on the first call and kept. ~0u marks it as not yet computed, which
    // cannot collide with a real result because just the low 14 bits are assigned.
    static uint32_t f = ~0u;
    if (f != ~0u) {
        return f;
    }
    f = 0;
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    // In CPUID leaf 1, CMOV, checked here, is reported in EDX; the SSE, AES, carry-less multiply,
    // FMA and F16C bits tested below are in ECX.
    f |= (d & (1u << 15)) ? (uint32_t)kCmov : 0u;
    f |= (c & 1u) ? (uint32_t)kSse3 : 0u;
    f |= (c & (1u << 9)) ? (uint32_t)kSsse3 : 0u;
    f |= (c & (1u << 19)) ? (uint32_t)kSse41 : 0u;
    f |= (c & (1u << 20)) ? (uint32_t)kSse42 : 0u;
    f |= (c & (1u << 23)) ? (uint32_t)kPopcnt : 0u;
    f |= (c & (1u << 25)) ? (uint32_t)kAes : 0u;
    f |= (c & (1u << 1)) ? (uint32_t)kPclmul : 0u;
    // AVX, FMA, F16C and AVX2 are reported when host_has_avx_state() agrees as well as the CPUID
    // bit, because VEX instructions raise #UD unless the operating system has enabled the YMM
    // state. Testing the CPUID bits alone could let such templates run and fault natively.
    bool avx = host_has_avx_state();
    f |= avx ? (uint32_t)kAvx : 0u;
    f |= (avx && (c & (1u << 12))) ? (uint32_t)kFma : 0u;
    f |= (avx && (c & (1u << 29))) ? (uint32_t)kF16c : 0u;
    // AVX2 and SHA are in EBX of leaf 7, subleaf 0. This call overwrites a to d, so the tests of
    // leaf 1 bits in c have to come before it.
    __cpuid_count(7, 0, a, b, c, d);
    f |= (avx && (b & (1u << 5))) ? (uint32_t)kAvx2 : 0u;
    f |= (b & (1u << 29)) ? (uint32_t)kSha : 0u;
    __cpuid(0x80000001, a, b, c, d);
    f |= (c & (1u << 6)) ? (uint32_t)kSse4a : 0u;
    return f;
}

// Returns the names of the features in NEED that the host lacks, joined by commas, or an empty
// string when the template can run. With need = kAvx | kSha on a host that has AVX but no SHA,
// miss is 1 << 10 and the result is "SHA".
std::string missing_features(uint32_t need)
{
    static const char *const names[] = {"CMOV", "SSE3", "SSSE3", "SSE4.1", "SSE4.2", "AVX", "AVX2",
                                        "FMA",  "AES",  "PCLMULQDQ", "SHA", "F16C", "SSE4a", "POPCNT"};
    std::string out;
    uint32_t miss = need & ~host_features();
    for (int i = 0; i < 14; i++) {
        if (miss & (1u << i)) {
            out += out.empty() ? "" : ", ";
            out += names[i];
        }
    }
    return out;
}

// One instruction template: its bytes, the features it needs, how to draw
// its inputs and what the architecture leaves undefined after it.
struct VecTemplate {
    std::string name;
    std::vector<uint8_t> bytes;
    // A template whose need is not fully met by host_features() is skipped by run_templates and
    // shows up in the skip message of the parameterised test.
    uint32_t need = kNone;
    // Called after the random state and the stack depth are set, so it can override both. mem is
    // the host address of the byte that guest RBX points to; a displacement in the code bytes is
    // the same offset from mem. It may be empty, which leaves the random inputs as drawn.
    std::function<void(RegState &, uint8_t *mem, std::mt19937_64 &)> prepare;
    uint16_t fsw_undefined = 0;  // status-word bits the instruction leaves undefined
    // Flags outside this mask may differ between the two runs without a failure.
    uint64_t flags_defined = kFlagsAll;
    // Results of the transcendental instructions may differ from the host's
    // in the last bits of the significand.
    int st_ulps = 0;
    // x87 stack use: ST(0)..ST(st_reads - 1) must hold values and
    // st_push registers must be free. The translator, like the x87
    // helpers, does not model stack faults, so runs avoid them.
    int st_reads = 0;
    // st_reads + st_push must not exceed 8. run_templates draws the depth modulo 8 - st_push -
    // st_reads + 1, which would be a modulo by zero for a sum of 9.
    int st_push = 0;
    // When false, compare_ext ignores C1, whatever fsw_undefined says. Setting it does not by
    // itself make C1 compared: the bit must also be absent from fsw_undefined.
    bool c1_defined = false;
    // A register whose bits 64-127 the instruction leaves undefined (the
    // SSE4a bit-field instructions), or -1.
    int hi_undefined = -1;
};

// Marks ST(0)..ST(depth - 1) valid and the rest empty.
void set_depth(ExtState &e, unsigned depth)
{
    // ftw holds one bit per physical register, 1 for valid, while depth counts from the top of the
    // stack, so the index wraps modulo 8. With TOP = 6 and depth 3 the physical registers 6, 7 and
    // 0 are marked and ftw becomes 0xc1. The register contents and fsw are left as they are.
    unsigned top = (e.fsw >> 11) & 7;
    e.ftw = 0;
    for (unsigned i = 0; i < depth; i++) {
        e.ftw |= (uint8_t)(1u << ((top + i) & 7));
    }
}

// ---------------------------------------------------------------------------
// Operand values.

// Whether the x87 operands include NaNs and the unsupported formats: the
// choice between two NaN operands and the handling of unnormals follow the
// x87 helpers' own rules (tested with the helpers), not this host's.
bool x87_nans = true;

// Picks one of sixteen kinds so that special encodings turn up often instead of almost never, as
// they would with uniform bits. Kinds 12 to 15 share the default, ordinary values with exponents
// from -20 to 19. The explicit integer bit, bit 63 of the significand, decides whether a value
// with a non-zero exponent is a supported format.
X87Value x87_value(std::mt19937_64 &rng)
{
    const uint64_t top = 1ull << 63;
    uint16_t sign = (rng() & 1) ? 0x8000 : 0;
    uint64_t r = rng();
    int kind = rng() % 16;
    // Kinds 4, 5, 6 and 10 are the NaNs and the unnormals; 12 falls into the default case.
    // Infinities and denormals stay in, so invalid operations such as infinity minus infinity can
    // still produce a NaN result.
    if (!x87_nans && (kind == 4 || kind == 5 || kind == 6 || kind == 10)) {
        kind = 12;
    }
    switch (kind) {
    case 0:
        return {0, sign};
    case 1:
        return {top, (uint16_t)(sign | 0x3fff)};  // +-1
    case 2:
        return {r & ~top, sign};  // denormal
    case 3:
        return {top, (uint16_t)(sign | 0x7fff)};  // infinity
    case 4:
        return {top | (1ull << 62) | (r >> 2), (uint16_t)(sign | 0x7fff)};  // QNaN
    case 5:
        // Bit 62, the quiet bit, is cleared by the shift, and the forced low bit keeps the
        // fraction from being zero, which would encode an infinity instead.
        return {top | ((r >> 2) | 1), (uint16_t)(sign | 0x7fff)};  // SNaN
    case 6:
        return {0xc000000000000000ull, 0xffff};  // indefinite
    case 7: {
        // Small integers and halves, for the integer stores and rounding.
        int64_t v = (int64_t)(rng() % 200000) - 100000;
        // Zero has no leading one, and __builtin_clzll(0) is undefined, so it is returned before
        // the normalisation below.
        if (v == 0) {
            return {0, 0};
        }
        uint64_t m = (uint64_t)(v < 0 ? -v : v);
        // Normalises m so that its leading one lands in bit 63, then adds the fraction just below
        // the units bit. For v = 5 with frac = 1: e = 2, m << 61 gives 0xa000000000000000, top >>
        // 3 adds bit 60, and with exponent 0x4001 the value is 5.5. Such exact halves are the ties
        // that tell the rounding modes apart.
        int e = 63 - __builtin_clzll(m);
        int frac = rng() % 3;  // 0, .5 or .25
        uint64_t mant = (m << (63 - e)) | (frac == 0 ? 0 : (top >> (e + frac)));
        return {mant, (uint16_t)((v < 0 ? 0x8000 : 0) | (0x3fff + e))};
    }
    case 8:
        // The exponent runs from -65 to 64, so the magnitudes straddle the range of a 64-bit
        // integer, whose top is 2^63.
        return {top | r, (uint16_t)(sign | (0x3fff + (int)(rng() % 130) - 65))};  // near 1
    case 9:
        // 0x7ffe is the largest finite exponent and 1 the smallest normal one, so arithmetic on
        // these values tends to overflow or underflow.
        return {top | r, (uint16_t)(sign | (rng() % 2 ? 0x7ffe : 1))};  // extremes
    case 10:
        return {r & ~top, (uint16_t)(sign | (0x3fff + (int)(rng() % 8)))};  // unnormal
    case 11:
        // The exponents 0x3c00 to 0x43ff are -1023 to 1024, one step beyond the normal double
        // range at either end. Storing such a value as m64fp therefore reaches denormal results
        // and overflow as well as plain rounding.
        return {top | r, (uint16_t)(sign | (0x3c00 + (int)(rng() % 0x800)))};  // double range
    default:
        return {top | r, (uint16_t)(sign | (0x3fff + (int)(rng() % 40) - 20))};
    }
}

// Same scheme as x87_value, for single precision. Kinds 3 to 5 are the NaNs and follow x87_nans
// too, because these values are also loaded by the x87 memory forms. Kinds 9 to 11 take the
// default case.
uint32_t f32_value(std::mt19937_64 &rng)
{
    uint32_t sign = (rng() & 1) ? 0x80000000u : 0;
    uint32_t r = (uint32_t)rng();
    int kind = rng() % 12;
    if (!x87_nans && kind >= 3 && kind <= 5) {
        kind = 9;
    }
    switch (kind) {
    case 0:
        return sign;
    case 1:
        return sign | (r & 0x7fffff);  // denormal
    case 2:
        return sign | 0x7f800000u;
    case 3:
        return sign | 0x7fc00000u | (r & 0x3fffff);  // QNaN
    case 4:
        return sign | 0x7f800000u | ((r & 0x3fffff) | 1);  // SNaN
    case 5:
        return 0xffc00000u;  // default NaN
    case 6:
        return sign | 0x3f800000u;  // 1
    case 7:
        // The exponent runs from 0 to 39, so magnitudes go from 1 to just under 2^40. Conversions
        // to 32-bit integers meet values that fit as well as values that overflow to the integer
        // indefinite.
        return sign | ((uint32_t)(127 + rng() % 40) << 23) | (r & 0x7fffff);  // integers
    case 8:
        // The largest finite value or the smallest normal one.
        return sign | (uint32_t)(rng() % 2 ? 0x7f7fffffu : 0x00800000u);
    default:
        return sign | ((uint32_t)(127 + (int)(rng() % 60) - 30) << 23) | (r & 0x7fffff);
    }
}

// Double-precision counterpart of f32_value with the same kind numbers. Case 7 reaches just under
// 2^70, beyond what a 64-bit integer holds, so the quadword conversions see overflow too.
uint64_t f64_value(std::mt19937_64 &rng)
{
    uint64_t sign = (rng() & 1) ? 1ull << 63 : 0;
    uint64_t r = rng();
    const uint64_t frac = (1ull << 52) - 1;
    int kind = rng() % 12;
    if (!x87_nans && kind >= 3 && kind <= 5) {
        kind = 9;
    }
    switch (kind) {
    case 0:
        return sign;
    case 1:
        return sign | (r & frac);
    case 2:
        return sign | 0x7ff0000000000000ull;
    case 3:
        return sign | 0x7ff8000000000000ull | (r & (frac >> 1));
    case 4:
        // The quiet bit 51 is masked off and bit 0 is set, which keeps the fraction non-zero; a
        // zero fraction would make this an infinity.
        return sign | 0x7ff0000000000000ull | ((r & (frac >> 1)) | 1);
    case 5:
        return 0xfff8000000000000ull;
    case 6:
        return sign | 0x3ff0000000000000ull;
    case 7:
        return sign | ((uint64_t)(1023 + rng() % 70) << 52) | (r & frac);
    case 8:
        return sign | (rng() % 2 ? 0x7fefffffffffffffull : 0x0010000000000000ull);
    default:
        return sign | ((uint64_t)(1023 + (int)(rng() % 100) - 50) << 52) | (r & frac);
    }
}

// Integers of every width with their edges and the integer indefinite.
uint64_t int_value(std::mt19937_64 &rng)
{
    static const uint64_t edges[] = {0, 1, 0x7f, 0x80, 0x7fff, 0x8000, 0xffff, 0x7fffffff,
                                     0x80000000, 0xffffffff, 0x7fffffffffffffff,
                                     0x8000000000000000, 0xffffffffffffffff};
    switch (rng() % 4) {
    case 0:
        // The edges are the largest positive and the most negative patterns of the 8, 16, 32 and
        // 64-bit widths. An instruction that reads fewer bytes sees the low part: 0x8000 is the
        // 16-bit indefinite but a plain 32768 as a 32-bit integer.
        return edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
    case 1:
        return (uint64_t)((int64_t)(rng() % 2001) - 1000);
    default:
        return rng();
    }
}

// A vector lane of random kind: bits, single or double values.
void vector_value(uint64_t *q, std::mt19937_64 &rng)
{
    // The kind is drawn separately for each quadword, so one register can hold integer bits in one
    // lane and a NaN or a denormal in the next.
    switch (rng() % 3) {
    case 0:
        *q = rng();
        break;
    case 1:
        *q = f32_value(rng) | ((uint64_t)f32_value(rng) << 32);
        break;
    default:
        *q = f64_value(rng);
        break;
    }
}

constexpr uint64_t kMemOffset = 0x1000;  // rbx points here in the data area

// Draws a complete start state. Each draw advances the generator shared with the caller, so
// adding, removing or reordering a draw changes the later inputs that a given seed produces.
RegState random_state(std::mt19937_64 &rng)
{
    RegState s;
    for (int i = 0; i < 16; i++) {
        s.r[i] = int_value(rng);
    }
    // The general registers are drawn first and these two are then overwritten, because the
    // templates address memory through RBX and the stack pointer has to lie on the stack. RSP ends
    // up 0 to 120 bytes below kStackTop in steps of 8.
    s.r[RSP] = kStackTop - 8 * (rng() % 16);
    s.r[RBX] = kDataAddr + kMemOffset;
    s.flags = rng() & kFlagsAll;
    s.ext_valid = true;
    ExtState &e = s.ext;
    // Exceptions masked (no host signal), extended precision (reduced
    // precision is not compared yet), random rounding.
    e.fcw = (uint16_t)(0x37f | ((rng() % 4) << 10));
    // Together with the draw above, about half of the states use round to nearest (1/3 + 2/3 * 1/4
    // = 1/2); the rest are split over the other three modes.
    if (rng() % 3 == 0) {
        e.fcw = 0x37f;
    }
    unsigned top = rng() % 8;
    unsigned depth = rng() % 9;
    // TOP is in bits 11 to 13. The exception flags and the error summary start clear, so whatever
    // is set afterwards was raised by the code under test.
    e.fsw = (uint16_t)((top << 11) | (rng() & (C0 | C1 | C2 | C3)));
    e.ftw = 0;
    for (unsigned i = 0; i < 8; i++) {
        // Index i counts from the top of the stack, so st[i] is ST(i) and its tag bit is at (top +
        // i) & 7. Registers beyond the depth also get values, because the comparison checks that
        // empty registers keep their contents.
        e.st[i] = x87_value(rng);
        if (i < depth) {
            e.ftw |= (uint8_t)(1u << ((top + i) & 7));
        }
    }
    // 0x1f80 masks the six SIMD exceptions and leaves their flags clear; the rounding mode is in
    // bits 13 and 14. A quarter of the states then get flush-to-zero (bit 15) or
    // denormals-are-zero (bit 6), not both.
    e.mxcsr = 0x1f80 | (uint32_t)((rng() % 4) << 13);
    if (rng() % 4 == 0) {
        e.mxcsr |= rng() % 2 ? 0x8000 : 0x40;  // flush to zero, denormals are zero
    }
    for (int i = 0; i < 16; i++) {
        for (int k = 0; k < 4; k++) {
            vector_value(&e.ymm[i][k], rng);
        }
    }
    return s;
}

std::string hex(const std::vector<uint8_t> &b)
{
    std::string out;
    // Two digits, a space and the terminating null fill the four bytes exactly.
    char buf[4];
    for (uint8_t x : b) {
        snprintf(buf, sizeof(buf), "%02x ", x);
        out += buf;
    }
    return out;
}

// Formats a state for a failure message. ST values are printed as exponent:significand, and YMM
// registers from the highest quadword to the lowest, the way the whole register reads as one
// number.
std::string describe(const RegState &s)
{
    std::string out;
    char buf[128];
    for (int i = 0; i < 16; i++) {
        snprintf(buf, sizeof(buf), " r%d=%llx", i, (unsigned long long)s.r[i]);
        out += buf;
    }
    const ExtState &e = s.ext;
    snprintf(buf, sizeof(buf), " fl=%llx\n  fcw=%04x fsw=%04x ftw=%02x mxcsr=%08x\n ",
             (unsigned long long)s.flags, e.fcw, e.fsw, e.ftw, e.mxcsr);
    out += buf;
    for (int i = 0; i < 8; i++) {
        snprintf(buf, sizeof(buf), " st%d=%04x:%016llx", i, e.st[i].exp,
                 (unsigned long long)e.st[i].mant);
        out += buf;
        if (i == 3) {
            out += "\n ";
        }
    }
    for (int i = 0; i < 16; i++) {
        snprintf(buf, sizeof(buf), "\n  ymm%d=%016llx %016llx %016llx %016llx", i,
                 (unsigned long long)e.ymm[i][3], (unsigned long long)e.ymm[i][2],
                 (unsigned long long)e.ymm[i][1], (unsigned long long)e.ymm[i][0]);
        out += buf;
    }
    return out;
}

long double x87_to_long_double(const X87Value &v)
{
    long double d;
    // An x87 value has 10 bytes, but long double takes more on this platform, so the padding is
    // zeroed first and the significand and exponent are then copied to the low 10 bytes,
    // little-endian.
    uint8_t b[sizeof(long double)] = {};
    memcpy(b, &v.mant, 8);
    memcpy(b + 8, &v.exp, 2);
    memcpy(&d, b, sizeof(d));
    return d;
}

// Equal, or (with ULPS) within ULPS units of the last place of the larger.
bool x87_close(const X87Value &a, const X87Value &b, int ulps)
{
    if (a.exp == b.exp && a.mant == b.mant) {
        return true;
    }
    if (ulps == 0) {
        return false;
    }
    long double x = x87_to_long_double(a), y = x87_to_long_double(b);
    long double d = x > y ? x - y : y - x;
    long double m = (x < 0 ? -x : x) > (y < 0 ? -y : y) ? (x < 0 ? -x : x) : (y < 0 ? -y : y);
    // The tolerance is relative to the larger magnitude m. 2^-63 of it is one unit in the last
    // place when the significand is 1.0 and nearly two units when it is close to 2.0.
    return d <= m * ulps * 0x1p-63L;
}

// What differs between the native and the translated end state, or "".
std::string compare_ext(const VecTemplate &t, const ExtState &n, const ExtState &r)
{
    if (n.fcw != r.fcw) {
        return "fcw";
    }
    // C1 as the rounding-direction indicator is not modelled by the x87
    // helpers; it is compared only where an instruction defines it otherwise
    // (compares, FXAM, FPREM).
    // The denormal flag is not compared: the helpers raise it beside
    // invalid-operation and on stores of denormals, where the host does not.
    uint16_t fsw_mask = (uint16_t)~(t.fsw_undefined | (t.c1_defined ? 0 : C1) | 0x2);
    if (t.st_ulps) {
        // Drops the six exception flags from the comparison. With fsw_undefined = C0 | C2 | C3
        // (0x4500), C1 (0x200) and the denormal flag (0x2) excluded, the mask is 0xb8fd before
        // this step and 0xb8c0 after it.
        fsw_mask &= (uint16_t)~0x3f;  // inexact and underflow with the last bits
    }
    if ((n.fsw ^ r.fsw) & fsw_mask) {
        return "fsw";
    }
    if (n.ftw != r.ftw) {
        return "tag word";
    }
    // TOP is not among the excluded bits, so both runs are known to have the same one here, and
    // the native value can serve for both.
    unsigned top = (n.fsw >> 11) & 7;
    for (int i = 0; i < 8; i++) {
        // Empty registers keep whatever they held: compare them too, exactly.
        bool valid = (n.ftw >> ((top + i) & 7)) & 1;
        if (!x87_close(n.st[i], r.st[i], valid ? t.st_ulps : 0)) {
            return "st" + std::to_string(i);
        }
    }
    if (n.mxcsr != r.mxcsr) {
        return "mxcsr";
    }
    for (int i = 0; i < 16; i++) {
        // Accepts a difference confined to bits 64 to 127: the low quadword and the upper 128 bits
        // must still agree. If they do not, control falls through to the full comparison, which
        // then reports the register.
        if (i == t.hi_undefined && n.ymm[i][0] == r.ymm[i][0] &&
            memcmp(n.ymm[i] + 2, r.ymm[i] + 2, 16) == 0) {
            continue;
        }
        if (memcmp(n.ymm[i], r.ymm[i], 32) != 0) {
            return "ymm" + std::to_string(i);
        }
    }
    return "";
}

// Runs every template with ITERATIONS random inputs under SEED; returns the
// number of mismatches (each template reported once).
int run_templates(const std::vector<VecTemplate> &templates, uint64_t seed, int iterations)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(seed);
    int failures = 0;
    // X86_TEST_ONLY selects templates by name prefix: "padd" runs paddb, paddw and the others that
    // begin so. Skipped templates draw nothing from rng, so with a filter, or on a host with other
    // features, the same seed gives the remaining templates different inputs.
    const char *only = getenv("X86_TEST_ONLY");
    // Host address of the guest data area. The native and the translated code work on the same
    // bytes, hence the copy and restore between the two runs.
    uint8_t *dram = m.ram + (kDataAddr - kRamBase);
    for (const VecTemplate &t : templates) {
        if (only && t.name.compare(0, strlen(only), only) != 0) {
            continue;
        }
        if (t.need & ~host_features()) {
            continue;
        }
        // Prints the name before running, so that a crash inside native or generated code can be
        // traced to its template.
        if (getenv("X86_TEST_TRACE")) {
            fprintf(stderr, "template %s\n", t.name.c_str());
        }
        bool reported = false;
        for (int i = 0; i < iterations && !reported; i++) {
            // The whole data area is refilled for each input, not just the operand, so that a
            // store of the wrong width or to the wrong address shows up as changed random bytes.
            for (uint64_t k = 0; k < kDataSize; k += 8) {
                uint64_t v = rng();
                memcpy(dram + k, &v, 8);
            }
            RegState in = random_state(rng);
            unsigned max_depth = 8 - (unsigned)t.st_push;
            // Draws a depth between st_reads and 8 - st_push. With st_reads = 2 and st_push = 1,
            // max_depth is 7 and the draw is 2 + (0..5), which gives 2 to 7. This replaces the tag
            // word that random_state chose.
            set_depth(in.ext, t.st_reads + (unsigned)(rng() % (max_depth - t.st_reads + 1)));
            if (t.prepare) {
                t.prepare(in, dram + kMemOffset, rng);
            }
            // Taken after prepare has written its operands, so that the translated run starts from
            // the same memory as the native one.
            std::vector<uint8_t> data_in(dram, dram + kDataSize);
            RunResult nat = m.run_native(t.bytes, in);
            std::vector<uint8_t> data_nat(dram, dram + kDataSize);
            memcpy(dram, data_in.data(), kDataSize);
            RunResult tr = m.run_translated(t.bytes, in);
            std::vector<uint8_t> data_tr(dram, dram + kDataSize);
            std::string why;
            // A native run without a fault has a negative vector. The translated run is ended by
            // an invalid opcode behind the template, so #UD is then the expected vector and the
            // address check below proves that it came from there and not from the instruction
            // under test.
            int expect_vector = nat.vector >= 0 ? nat.vector : EXCP06_ILLOP;
            if (tr.vector != expect_vector) {
                why = "vector " + std::to_string(tr.vector) + " expected " +
                      std::to_string(expect_vector);
            } else if (nat.vector < 0 && tr.eip != kCodeAddr + t.bytes.size()) {
                why = "ended at the wrong instruction";
            } else if (nat.vector >= 0 && tr.eip != nat.eip) {
                why = "faulted at the wrong instruction";
            }
            // The checks below also apply when both runs faulted. A translated instruction that
            // changes a register, a flag or memory before raising its fault is therefore reported
            // as a difference.
            for (int r = 0; r < 16 && why.empty(); r++) {
                if (nat.regs.r[r] != tr.regs.r[r]) {
                    why = "register " + std::to_string(r);
                }
            }
            if (why.empty() && ((nat.regs.flags ^ tr.regs.flags) & t.flags_defined)) {
                why = "flags";
            }
            if (why.empty()) {
                why = compare_ext(t, nat.regs.ext, tr.regs.ext);
            }
            if (why.empty() && data_nat != data_tr) {
                why = "memory";
                for (size_t k = 0; k < kDataSize; k++) {
                    if (data_nat[k] != data_tr[k]) {
                        why += " at +" + std::to_string(k);
                        break;
                    }
                }
            }
            if (!why.empty()) {
                // Ends the loop for this template; the remaining templates go on with whatever
                // state the generator has reached.
                reported = true;
                failures++;
                ADD_FAILURE() << t.name << " [" << hex(t.bytes) << "] seed " << seed << ": " << why
                              << "\n in:" << describe(in) << "\n native:" << describe(nat.regs)
                              << "\n transl:" << describe(tr.regs);
            }
        }
    }
    return failures;
}

// ---------------------------------------------------------------------------
// x87 templates.

// Memory operand at [rbx + 8] of the given kind.
enum MemKind { kM16i, kM32i, kM64i, kM32f, kM64f, kM80, kMBcd, kMCw, kMAny };

// Writes an operand at p, the address the template reads. The integer kinds store 8 bytes whatever
// their width: the instruction takes the low 2, 4 or 8 of them, so the edges of int_value reach
// each width.
void fill_mem(uint8_t *p, MemKind kind, std::mt19937_64 &rng)
{
    switch (kind) {
    case kM16i:
    case kM32i:
    case kM64i: {
        uint64_t v = int_value(rng);
        memcpy(p, &v, 8);
        break;
    }
    case kM32f: {
        uint32_t v = f32_value(rng);
        memcpy(p, &v, 4);
        break;
    }
    case kM64f: {
        uint64_t v = f64_value(rng);
        memcpy(p, &v, 8);
        break;
    }
    case kM80: {
        X87Value v = x87_value(rng);
        memcpy(p, &v.mant, 8);
        memcpy(p + 8, &v.exp, 2);
        break;
    }
    case kMBcd: {
        // Valid digits only (others give undefined results).
        for (int k = 0; k < 9; k++) {
            // Two decimal digits per byte, low digit first, make the 18 digits of a packed BCD
            // number. Byte 9 carries the sign in bit 7, and its other bits are written as zero.
            p[k] = (uint8_t)((rng() % 10) | ((rng() % 10) << 4));
        }
        p[9] = (rng() & 1) ? 0x80 : 0;
        break;
    }
    case kMCw: {
        // Random rounding mode, with the exceptions still masked and extended precision kept, for
        // the same reasons as in random_state.
        uint16_t cw = (uint16_t)(0x37f | ((rng() % 4) << 10));
        memcpy(p, &cw, 2);
        break;
    }
    case kMAny:
        // The random fill of the data area serves as the operand, or as the bytes that a store
        // overwrites.
        break;
    }
}

std::function<void(RegState &, uint8_t *, std::mt19937_64 &)> mem_of(MemKind kind)
{
    // kind is captured by value because the template outlives this call. The offset 8 has to match
    // the displacement that x87_mem encodes.
    return [kind](RegState &, uint8_t *mem, std::mt19937_64 &rng) { fill_mem(mem + 8, kind, rng); };
}

std::vector<uint8_t> x87_mem(uint8_t esc, int reg)
{
    // ModRM with mod = 01 and rm = 3 addresses [rbx + disp8], and reg selects the operation.
    // x87_mem(0xdd, 3) gives dd 5b 08, which is fstp qword [rbx + 8].
    return {esc, (uint8_t)(0x40 | (reg << 3) | 3), 0x08};
}

// The undefined condition bits: all but C1 after arithmetic, loads and
// stores; none after compares and FXAM.
constexpr uint16_t kC023 = C0 | C2 | C3;

std::vector<VecTemplate> x87_memory_templates()
{
    std::vector<VecTemplate> t;
    static const char *const arith[8] = {"fadd", "fmul", "fcom", "fcomp",
                                         "fsub", "fsubr", "fdiv", "fdivr"};
    struct Family {
        uint8_t esc;
        const char *suffix;
        MemKind kind;
    };
    for (Family f : {Family{0xd8, " m32fp", kM32f}, Family{0xdc, " m64fp", kM64f},
                     Family{0xda, " m32int", kM32i}, Family{0xde, " m16int", kM16i}}) {
        // The four escapes share one operation order in ModRM.reg, so two nested loops give 32
        // templates. The name drops the leading f of the arith entry and puts f or fi in front:
        // escape 0xda with r = 0 becomes "fiadd m32int".
        for (int r = 0; r < 8; r++) {
            VecTemplate v;
            v.name = std::string(f.esc == 0xda || f.esc == 0xde ? "fi" : "f") +
                     (arith[r] + 1) + f.suffix;
            v.bytes = x87_mem(f.esc, r);
            v.prepare = mem_of(f.kind);
            // Entries 2 and 3 are the compares. Their result is the condition codes, so nothing in
            // the status word is excused for them.
            v.fsw_undefined = (r == 2 || r == 3) ? 0 : kC023;
            v.st_reads = 1;
            t.push_back(v);
        }
    }
    struct One {
        const char *name;
        uint8_t esc;
        int reg;
        MemKind kind;
    };
    static const One ones[] = {
        {"fld m32fp", 0xd9, 0, kM32f},     {"fst m32fp", 0xd9, 2, kMAny},
        {"fstp m32fp", 0xd9, 3, kMAny},    {"fldcw", 0xd9, 5, kMCw},
        {"fnstcw", 0xd9, 7, kMAny},        {"fild m32int", 0xdb, 0, kM32i},
        {"fisttp m32int", 0xdb, 1, kMAny}, {"fist m32int", 0xdb, 2, kMAny},
        {"fistp m32int", 0xdb, 3, kMAny},  {"fld m80", 0xdb, 5, kM80},
        {"fstp m80", 0xdb, 7, kMAny},      {"fld m64fp", 0xdd, 0, kM64f},
        {"fisttp m64int", 0xdd, 1, kMAny}, {"fst m64fp", 0xdd, 2, kMAny},
        {"fstp m64fp", 0xdd, 3, kMAny},    {"fnstsw m16", 0xdd, 7, kMAny},
        {"fild m16int", 0xdf, 0, kM16i},   {"fisttp m16int", 0xdf, 1, kMAny},
        {"fist m16int", 0xdf, 2, kMAny},   {"fistp m16int", 0xdf, 3, kMAny},
        {"fbld", 0xdf, 4, kMBcd},          {"fild m64int", 0xdf, 5, kM64i},
        {"fbstp", 0xdf, 6, kMAny},         {"fistp m64int", 0xdf, 7, kMAny},
    };
    for (const One &o : ones) {
        VecTemplate v;
        v.name = o.name;
        v.bytes = x87_mem(o.esc, o.reg);
        v.prepare = mem_of(o.kind);
        v.fsw_undefined = kC023;
        if (o.esc == 0xd9 && (o.reg == 5 || o.reg == 7)) {
            v.fsw_undefined = 0;  // FLDCW and FNSTCW leave the status word alone
        }
        if (o.esc == 0xdd && o.reg == 7) {
            v.fsw_undefined = 0;
        }
        // Loads push; stores read ST0; the control words touch neither.
        bool load = o.kind != kMAny && o.kind != kMCw;
        bool control = (o.esc == 0xd9 && o.reg >= 5) || (o.esc == 0xdd && o.reg == 7);
        v.st_push = load ? 1 : 0;
        v.st_reads = !load && !control ? 1 : 0;
        t.push_back(v);
    }
    // A load, arithmetic and a store in one block, through an SIB address.
    t.push_back({"fld fmul fstp", {0xdd, 0x44, 0x0b, 0x08, 0xd8, 0x4b, 0x10, 0xdd, 0x5c, 0x0b, 0x18},
                 kNone,
                 [](RegState &s, uint8_t *mem, std::mt19937_64 &rng) {
                     // RCX is the index register of the SIB forms, so it must be zero for the load
                     // to hit mem + 8 and the store mem + 24. The FMUL between them uses a plain
                     // displacement and reads mem + 16.
                     s.r[RCX] = 0;
                     fill_mem(mem + 8, kM64f, rng);
                     fill_mem(mem + 16, kM32f, rng);
                 },
                 kC023, kFlagsAll, 0, 0, 1});
    return t;
}

// Register forms of D8-DF that raise #UD.
bool x87_reg_undefined(int op, int rm)
{
    switch (op) {
    case 0x0a:
        // Of this row only D9 D0, FNOP, is an instruction.
        return rm != 0;
    case 0x0c:
        // Leaves FCHS, FABS, FTST and FXAM, at rm 0, 1, 4 and 5.
        return rm == 2 || rm == 3 || rm == 6 || rm == 7;
    case 0x0d:
        return rm == 7;
    case 0x15:
    case 0x33:
        // Both rows hold a single instruction, at rm 1: FUCOMPP (DA E9) and FCOMPP (DE D9).
        return rm != 1;
    case 0x3c:
        return rm != 0;
    case 0x1c:
        return rm >= 5;
    case 0x14:
    case 0x16:
    case 0x17:
    case 0x1f:
    case 0x2e:
    case 0x2f:
    case 0x3f:
        return true;
    default:
        return false;
    }
}

std::vector<VecTemplate> x87_register_templates()
{
    std::vector<VecTemplate> t;
    for (int op = 0; op < 64; op++) {
        for (int rm = 0; rm < 8; rm++) {
            if (x87_reg_undefined(op, rm)) {
                continue;
            }
            // Splits op back into the two code bytes. For op = 0x32 and rm = 4 the escape is 0xd8
            // | 6 = 0xde and ModRM is 0xc0 | 0x10 | 4 = 0xd4.
            uint8_t esc = (uint8_t)(0xd8 | (op >> 3));
            uint8_t modrm = (uint8_t)(0xc0 | ((op & 7) << 3) | rm);
            VecTemplate v;
            char name[32];
            snprintf(name, sizeof(name), "x87 %02x %02x", esc, modrm);
            v.name = name;
            v.bytes = {esc, modrm};
            v.fsw_undefined = kC023;
            // The instructions that report through C0, C2 and C3: the FCOM and FUCOM families with
            // their aliases and popping forms, FTST and FXAM. FCOMI and its relatives are absent
            // because they report through the CPU flags, which are compared separately.
            bool compare = op == 0x02 || op == 0x03 || op == 0x22 || op == 0x23 || op == 0x32 ||
                           op == 0x15 || op == 0x33 || op == 0x2c || op == 0x2d ||
                           (op == 0x0c && (rm == 4 || rm == 5));
            if (compare) {
                v.fsw_undefined = 0;
            }
            if ((op >= 0x10 && op <= 0x13) || (op >= 0x18 && op <= 0x1b) || op == 0x1d ||
                op == 0x1e || op == 0x3d || op == 0x3e) {
                // FCMOVcc and the FCOMI family belong to the CMOV feature.
                v.need = kCmov;
            }
            if (op == 0x1c && (rm == 2 || rm == 3)) {
                v.fsw_undefined = 0;  // FNCLEX, FNINIT
            }
            // The transcendental functions (F2XM1, FYL2X, FPTAN, FPATAN,
            // FYL2XP1, FSINCOS, FSIN, FCOS) and the partial remainders
            // differ from this host in their last bits, their out-of-range
            // and denormal handling: the helpers' own tests cover them
            // against MPFR; here they are left out.
            if ((op == 0x0e && (rm <= 3 || rm == 5)) ||
                (op == 0x0f && (rm <= 1 || rm == 3 || rm >= 6))) {
                continue;
            }
            if (op == 0x0c && rm == 5) {
                v.c1_defined = true;  // FXAM: the sign
            }
            // By default an instruction works on ST(0) and ST(rm), so rm + 1 registers must be
            // valid. The switch corrects this for the rows that read less or push a result.
            int reads = std::max(1, rm + 1);
            int push = 0;
            switch (op) {
            case 0x08:
                reads = rm + 1;
                push = 1;
                break;
            case 0x0a:
            case 0x1c:
            case 0x28:
            case 0x38:
            case 0x3c:
                // FNOP, the control instructions, FFREE with its popping form and FNSTSW AX read
                // no stack values, so they are run on an empty stack as well.
                reads = 0;
                break;
            case 0x0b:
            case 0x2a:
            case 0x2b:
            case 0x3a:
            case 0x3b:
                // Copies of ST(0) to ST(rm): the destination is written, not read, so it may be
                // empty.
                reads = 1;
                break;
            case 0x0c:
                // FXAM has a defined answer for an empty register, so it needs no valid ST(0);
                // FCHS, FABS and FTST do.
                reads = rm == 5 ? 0 : 1;
                break;
            case 0x0d:
                // The constant loads, FLD1 to FLDZ, push without reading.
                reads = 0;
                push = 1;
                break;
            case 0x0e: {
                // Indexed by rm. FXTRACT at rm 4 reads one value and pushes a second one, so it
                // needs a free register; FDECSTP and FINCSTP, at 6 and 7, just move TOP.
                static const int r[8] = {1, 2, 1, 2, 1, 2, 0, 0};
                reads = r[rm];
                push = rm == 2 || rm == 4;
                break;
            }
            case 0x0f: {
                // Indexed by rm. FSQRT at 2 and FRNDINT at 4 work on ST(0), while FSCALE at 5 also
                // takes its scale from ST(1).
                static const int r[8] = {2, 2, 1, 1, 1, 2, 1, 1};
                reads = r[rm];
                push = rm == 3;
                break;
            }
            case 0x15:
            case 0x33:
                reads = 2;
                break;
            }
            if (reads + push > 8) {
                continue;  // FLD ST(7) always faults on a full stack
            }
            v.st_reads = reads;
            v.st_push = push;
            t.push_back(v);
        }
    }
    // FCOMI followed by a conditional branch on the flags it set.
    t.push_back({"fcomi jbe", {0xdb, 0xf1, 0x76, 0x03, 0x48, 0xff, 0xc0}, kCmov, nullptr, kC023,
                 kFlagsAll, 0, 2, 0});
    // JE jumps over the three-byte INC RAX at the end, so both paths finish at the same address
    // and the direction taken can be seen in RAX alone.
    t.push_back({"fucomip je", {0xdf, 0xe9, 0x74, 0x03, 0x48, 0xff, 0xc0}, kCmov, nullptr, kC023,
                 kFlagsAll, 0, 2, 0});
    // FNSTSW AX after a compare keeps the upper bits of RAX; C0, C2 and C3
    // go to the flags through SAHF.
    t.push_back({"fcom fnstsw sahf", {0xd8, 0xd1, 0xdf, 0xe0, 0x80, 0xe4, 0x45, 0x9e}, kNone,
                 nullptr, 0, kFlagsAll, 0, 2, 0});
    return t;
}

// ---------------------------------------------------------------------------
// MMX, SSE and AVX templates.

// Encoding forms of one operation.
enum : int {
    // The values are separate bits: VecOp::forms is a mask of them, and add_vec_templates also
    // uses a single one as an index into form_names.
    kMmx = 1,      // no prefix, MMX registers
    kSse = 2,      // legacy encoding with the mandatory prefix
    kVex128 = 4,   // VEX.L = 0
    kVex256 = 8,   // VEX.L = 1
    kAllForms = 15,
    kXmmForms = 14,
    kVexForms = 12,
};

// How the operands of an operation are arranged.
enum VecShape {
    kNds,      // reg = dest, vvvv = first source, rm = second source
    kUnary,    // reg = dest, rm = source (vvvv unused)
    kGroup,    // shift by immediate: rm = source, vvvv = dest, reg = sub-opcode
    kToGpr,    // reg = general register dest, rm = vector source
    kStore,    // rm = dest (register or memory), reg = source
    kMemOnly,  // reg = dest, rm = memory source only
};

struct VecOp {
    const char *name;
    int map;      // 1: 0F, 2: 0F 38, 3: 0F 3A
    uint8_t op;
    int pfx;      // mandatory prefix of the XMM forms: 0 none, 1 66, 2 F3, 3 F2
    int forms;
    VecShape shape;
    int imm = -1;  // immediate byte, -1 none
    uint32_t need = kNone;
    int sub = 0;   // ModRM.reg of a group
    int w = 0;     // VEX.W
    bool v_reg_only = false;  // VEX.vvvv is a source of the register form only
};

// RBX is the base, so the operand lies at mem + 0x20 in the prepare hooks. The alignment matters
// because legacy packed operations fault on memory operands that are not 16-byte aligned.
constexpr uint8_t kVecDisp = 0x20;  // [rbx + 0x20]: 32-byte aligned

// Register numbers are fixed: 1 in ModRM.reg, 2 in VEX.vvvv and 3 in ModRM.rm, so three different
// registers make swapped operands visible. paddb as VEX.128 comes out as c4 e1 69 fc cb, vpaddb
// xmm1, xmm2, xmm3, and with a memory operand the end is 4b 20 instead of cb.
std::vector<uint8_t> encode_vec(const VecOp &o, int form, bool mem)
{
    std::vector<uint8_t> b;
    int reg = 1, vvvv = 2, rm = 3;
    switch (o.shape) {
    case kGroup:
        // A shift by immediate uses ModRM.reg for the sub-opcode, so the destination moves to
        // vvvv. "psrlw i" as VEX.128 is c4 e1 71 71 d3 05, which shifts xmm3 into xmm1; the legacy
        // form is 66 0f 71 d1 05 and shifts xmm1 in place.
        reg = o.sub;
        vvvv = 1;
        break;
    case kToGpr:
        reg = 0;  // eax / rax
        break;
    default:
        break;
    }
    // When vvvv does not name an operand it must be encoded as 1111, or the processor raises #UD.
    // Moves such as VMOVSS have a second source in the register form but none when loading from
    // memory, which is what v_reg_only expresses.
    bool uses_v = (o.shape == kNds && !(mem && o.v_reg_only)) || o.shape == kGroup;
    if (form == kMmx || form == kSse) {
        if (form == kSse && o.pfx) {
            static const uint8_t p[4] = {0, 0x66, 0xf3, 0xf2};
            // The mandatory prefix has to come before REX.W: a REX byte that is not directly in
            // front of the opcode is ignored.
            b.push_back(p[o.pfx]);
        }
        if (o.w) {
            b.push_back(0x48);
        }
        b.push_back(0x0f);
        if (o.map == 2) {
            b.push_back(0x38);
        } else if (o.map == 3) {
            b.push_back(0x3a);
        }
        if (o.shape == kGroup) {
            rm = 1;  // legacy: the register shifted in place
        }
    } else {
        b.push_back(0xc4);
        // 0xe0 sets the inverted R, X and B bits, so no register number is extended beyond 7. The
        // low bits select the opcode map.
        b.push_back((uint8_t)(0xe0 | o.map));
        // vvvv is stored inverted: 2 becomes 1101, and the 0 used for no operand becomes the
        // required 1111. The same byte holds W in bit 7, L in bit 2 and, in the low two bits, the
        // prefix in the numbering that pfx already uses.
        int v = uses_v ? vvvv : 0;
        b.push_back((uint8_t)((o.w << 7) | ((~v & 15) << 3) | (form == kVex256 ? 4 : 0) | o.pfx));
    }
    b.push_back(o.op);
    if (mem) {
        b.push_back((uint8_t)(0x40 | (reg << 3) | 3));
        b.push_back(kVecDisp);
    } else {
        b.push_back((uint8_t)(0xc0 | (reg << 3) | rm));
    }
    if (o.imm >= 0) {
        b.push_back((uint8_t)o.imm);
    }
    return b;
}

// Default input hook of the vector templates. It fills 64 bytes at the memory operand, enough for
// a 32-byte access at the misaligned displacements as well, with the same mix of lane kinds that
// the registers get.
void vec_prepare(RegState &s, uint8_t *mem, std::mt19937_64 &rng)
{
    for (int k = 0; k < 64; k += 8) {
        uint64_t q;
        vector_value(&q, rng);
        memcpy(mem + kVecDisp + k, &q, 8);
    }
    s.r[RDI] = kDataAddr + 0x2000 + (rng() % 32);  // MASKMOVQ/MASKMOVDQU target
    // Shift counts near the element widths.
    if (rng() % 2) {
        // In half of the runs register 3 and the memory operand get the same small count, 0 to 69.
        // That reaches counts below, at and above the 16, 32 and 64-bit element widths, where a
        // random quadword would nearly always exceed them.
        s.ext.ymm[3][0] = rng() % 70;
        memcpy(mem + kVecDisp, &s.ext.ymm[3][0], 8);
    }
}

// Expands each VecOp into one template per form bit and per operand kind, register and memory. The
// name is copied into a std::string, so the caller's character pointer need only live until this
// returns. "paddb" with kAllForms yields eight templates, from "paddb mmx r" to "paddb vex256 m".
void add_vec_templates(std::vector<VecTemplate> &t, std::initializer_list<VecOp> ops)
{
    static const char *const form_names[] = {"", "mmx", "sse", "", "vex128", "", "", "", "vex256"};
    for (const VecOp &o : ops) {
        for (int form : {kMmx, kSse, kVex128, kVex256}) {
            if (!(o.forms & form)) {
                continue;
            }
            for (bool mem : {false, true}) {
                // The group and to-general-register shapes exist with a register source, and
                // kMemOnly has no register form. The other shapes get both, even where one of them
                // is not a valid instruction; the native fault then says what the translator must
                // raise.
                if ((mem && (o.shape == kGroup || o.shape == kToGpr)) ||
                    (!mem && o.shape == kMemOnly)) {
                    continue;
                }
                VecTemplate v;
                v.name = std::string(o.name) + " " + form_names[form] + (mem ? " m" : " r");
                v.bytes = encode_vec(o, form, mem);
                v.need = o.need | (form & kVexForms ? (uint32_t)kAvx : 0u);
                // Applies to a 256-bit form whose row asks for neither kAvx nor kAvx2.
                // Floating-point rows such as "haddpd" are included, so their 256-bit forms run on
                // hosts with AVX2. A row that needs plain AVX at 256 bits must say kAvx itself.
                if (form == kVex256 && o.map != 0 && (o.need & kAvx2) == 0 &&
                    (o.need & kAvx) == 0) {
                    v.need |= kAvx2;  // 256-bit integer forms are AVX2
                }
                v.prepare = vec_prepare;
                t.push_back(v);
            }
        }
    }
}

std::vector<VecTemplate> vec_integer_templates()
{
    std::vector<VecTemplate> t;
    // Values after the shape are, in order, imm, need, sub and w. The immediate shifts include
    // counts at or beyond the width: "psraw i40" shifts words by 40 and leaves copies of the sign,
    // "pslld i" by 32 gives zero, and "psrldq i17" clears the 16-byte lane.
    add_vec_templates(t, {
        {"punpcklbw", 1, 0x60, 1, kAllForms, kNds},   {"punpcklwd", 1, 0x61, 1, kAllForms, kNds},
        {"punpckldq", 1, 0x62, 1, kAllForms, kNds},   {"packsswb", 1, 0x63, 1, kAllForms, kNds},
        {"pcmpgtb", 1, 0x64, 1, kAllForms, kNds},     {"pcmpgtw", 1, 0x65, 1, kAllForms, kNds},
        {"pcmpgtd", 1, 0x66, 1, kAllForms, kNds},     {"packuswb", 1, 0x67, 1, kAllForms, kNds},
        {"punpckhbw", 1, 0x68, 1, kAllForms, kNds},   {"punpckhwd", 1, 0x69, 1, kAllForms, kNds},
        {"punpckhdq", 1, 0x6a, 1, kAllForms, kNds},   {"packssdw", 1, 0x6b, 1, kAllForms, kNds},
        {"punpcklqdq", 1, 0x6c, 1, kXmmForms, kNds},  {"punpckhqdq", 1, 0x6d, 1, kXmmForms, kNds},
        {"pcmpeqb", 1, 0x74, 1, kAllForms, kNds},     {"pcmpeqw", 1, 0x75, 1, kAllForms, kNds},
        {"pcmpeqd", 1, 0x76, 1, kAllForms, kNds},     {"psrlw", 1, 0xd1, 1, kAllForms, kNds},
        {"psrld", 1, 0xd2, 1, kAllForms, kNds},       {"psrlq", 1, 0xd3, 1, kAllForms, kNds},
        {"paddq", 1, 0xd4, 1, kAllForms, kNds},       {"pmullw", 1, 0xd5, 1, kAllForms, kNds},
        {"psubusb", 1, 0xd8, 1, kAllForms, kNds},     {"psubusw", 1, 0xd9, 1, kAllForms, kNds},
        {"pminub", 1, 0xda, 1, kAllForms, kNds},      {"pand", 1, 0xdb, 1, kAllForms, kNds},
        {"paddusb", 1, 0xdc, 1, kAllForms, kNds},     {"paddusw", 1, 0xdd, 1, kAllForms, kNds},
        {"pmaxub", 1, 0xde, 1, kAllForms, kNds},      {"pandn", 1, 0xdf, 1, kAllForms, kNds},
        {"pavgb", 1, 0xe0, 1, kAllForms, kNds},       {"psraw", 1, 0xe1, 1, kAllForms, kNds},
        {"psrad", 1, 0xe2, 1, kAllForms, kNds},       {"pavgw", 1, 0xe3, 1, kAllForms, kNds},
        {"pmulhuw", 1, 0xe4, 1, kAllForms, kNds},     {"pmulhw", 1, 0xe5, 1, kAllForms, kNds},
        {"psubsb", 1, 0xe8, 1, kAllForms, kNds},      {"psubsw", 1, 0xe9, 1, kAllForms, kNds},
        {"pminsw", 1, 0xea, 1, kAllForms, kNds},      {"por", 1, 0xeb, 1, kAllForms, kNds},
        {"paddsb", 1, 0xec, 1, kAllForms, kNds},      {"paddsw", 1, 0xed, 1, kAllForms, kNds},
        {"pmaxsw", 1, 0xee, 1, kAllForms, kNds},      {"pxor", 1, 0xef, 1, kAllForms, kNds},
        {"psllw", 1, 0xf1, 1, kAllForms, kNds},       {"pslld", 1, 0xf2, 1, kAllForms, kNds},
        {"psllq", 1, 0xf3, 1, kAllForms, kNds},       {"pmuludq", 1, 0xf4, 1, kAllForms, kNds},
        {"pmaddwd", 1, 0xf5, 1, kAllForms, kNds},     {"psadbw", 1, 0xf6, 1, kAllForms, kNds},
        {"psubb", 1, 0xf8, 1, kAllForms, kNds},       {"psubw", 1, 0xf9, 1, kAllForms, kNds},
        {"psubd", 1, 0xfa, 1, kAllForms, kNds},       {"psubq", 1, 0xfb, 1, kAllForms, kNds},
        {"paddb", 1, 0xfc, 1, kAllForms, kNds},       {"paddw", 1, 0xfd, 1, kAllForms, kNds},
        {"paddd", 1, 0xfe, 1, kAllForms, kNds},       {"pmovmskb", 1, 0xd7, 1, kAllForms, kToGpr},
        {"psrlw i", 1, 0x71, 1, kAllForms, kGroup, 5, kNone, 2},
        {"psrlw i16", 1, 0x71, 1, kAllForms, kGroup, 16, kNone, 2},
        {"psraw i", 1, 0x71, 1, kAllForms, kGroup, 9, kNone, 4},
        {"psraw i40", 1, 0x71, 1, kAllForms, kGroup, 40, kNone, 4},
        {"psllw i", 1, 0x71, 1, kAllForms, kGroup, 3, kNone, 6},
        {"psrld i", 1, 0x72, 1, kAllForms, kGroup, 31, kNone, 2},
        {"psrad i", 1, 0x72, 1, kAllForms, kGroup, 33, kNone, 4},
        {"pslld i", 1, 0x72, 1, kAllForms, kGroup, 32, kNone, 6},
        {"psrlq i", 1, 0x73, 1, kAllForms, kGroup, 63, kNone, 2},
        {"psrldq i", 1, 0x73, 1, kXmmForms, kGroup, 5, kNone, 3},
        {"psrldq i17", 1, 0x73, 1, kXmmForms, kGroup, 17, kNone, 3},
        {"psllq i", 1, 0x73, 1, kAllForms, kGroup, 1, kNone, 6},
        {"pslldq i", 1, 0x73, 1, kXmmForms, kGroup, 9, kNone, 7},
        // SSSE3
        {"pshufb", 2, 0x00, 1, kAllForms, kNds, -1, kSsse3},
        {"phaddw", 2, 0x01, 1, kAllForms, kNds, -1, kSsse3},
        {"phaddd", 2, 0x02, 1, kAllForms, kNds, -1, kSsse3},
        {"phaddsw", 2, 0x03, 1, kAllForms, kNds, -1, kSsse3},
        {"pmaddubsw", 2, 0x04, 1, kAllForms, kNds, -1, kSsse3},
        {"phsubw", 2, 0x05, 1, kAllForms, kNds, -1, kSsse3},
        {"phsubd", 2, 0x06, 1, kAllForms, kNds, -1, kSsse3},
        {"phsubsw", 2, 0x07, 1, kAllForms, kNds, -1, kSsse3},
        {"psignb", 2, 0x08, 1, kAllForms, kNds, -1, kSsse3},
        {"psignw", 2, 0x09, 1, kAllForms, kNds, -1, kSsse3},
        {"psignd", 2, 0x0a, 1, kAllForms, kNds, -1, kSsse3},
        {"pmulhrsw", 2, 0x0b, 1, kAllForms, kNds, -1, kSsse3},
        {"pabsb", 2, 0x1c, 1, kAllForms, kUnary, -1, kSsse3},
        {"pabsw", 2, 0x1d, 1, kAllForms, kUnary, -1, kSsse3},
        {"pabsd", 2, 0x1e, 1, kAllForms, kUnary, -1, kSsse3},
        {"palignr", 3, 0x0f, 1, kAllForms, kNds, 5, kSsse3},
        {"palignr 20", 3, 0x0f, 1, kAllForms, kNds, 20, kSsse3},
        // SSE4.1 and SSE4.2
        {"pmuldq", 2, 0x28, 1, kXmmForms, kNds, -1, kSse41},
        {"pcmpeqq", 2, 0x29, 1, kXmmForms, kNds, -1, kSse41},
        {"packusdw", 2, 0x2b, 1, kXmmForms, kNds, -1, kSse41},
        {"pcmpgtq", 2, 0x37, 1, kXmmForms, kNds, -1, kSse42},
        {"pminsb", 2, 0x38, 1, kXmmForms, kNds, -1, kSse41},
        {"pminsd", 2, 0x39, 1, kXmmForms, kNds, -1, kSse41},
        {"pminuw", 2, 0x3a, 1, kXmmForms, kNds, -1, kSse41},
        {"pminud", 2, 0x3b, 1, kXmmForms, kNds, -1, kSse41},
        {"pmaxsb", 2, 0x3c, 1, kXmmForms, kNds, -1, kSse41},
        {"pmaxsd", 2, 0x3d, 1, kXmmForms, kNds, -1, kSse41},
        {"pmaxuw", 2, 0x3e, 1, kXmmForms, kNds, -1, kSse41},
        {"pmaxud", 2, 0x3f, 1, kXmmForms, kNds, -1, kSse41},
        {"pmulld", 2, 0x40, 1, kXmmForms, kNds, -1, kSse41},
        {"phminposuw", 2, 0x41, 1, kSse | kVex128, kUnary, -1, kSse41},
        {"pblendw", 3, 0x0e, 1, kXmmForms, kNds, 0xa5, kSse41},
        {"mpsadbw", 3, 0x42, 1, kXmmForms, kNds, 0x05, kSse41},
        {"mpsadbw 3a", 3, 0x42, 1, kXmmForms, kNds, 0x3a, kSse41},
        // AVX2 variable shifts
        {"vpsrlvd", 2, 0x45, 1, kVexForms, kNds, -1, kAvx2},
        {"vpsrlvq", 2, 0x45, 1, kVexForms, kNds, -1, kAvx2, 0, 1},
        {"vpsravd", 2, 0x46, 1, kVexForms, kNds, -1, kAvx2},
        {"vpsllvd", 2, 0x47, 1, kVexForms, kNds, -1, kAvx2},
        {"vpsllvq", 2, 0x47, 1, kVexForms, kNds, -1, kAvx2, 0, 1},
    });
    return t;
}

std::vector<VecTemplate> vec_move_templates()
{
    std::vector<VecTemplate> t;
    // kUnary rows load into register 1 and kStore rows write register 1 to register 3 or memory.
    // Some rows have an operand kind the architecture does not allow, such as MOVNTDQ to a
    // register or MASKMOVDQU with memory; there both runs must raise #UD at the same address.
    add_vec_templates(t, {
        {"movd to", 1, 0x6e, 1, kMmx | kSse | kVex128, kUnary},
        {"movq to", 1, 0x6e, 1, kMmx | kSse | kVex128, kUnary, -1, kNone, 0, 1},
        {"movd from", 1, 0x7e, 1, kMmx | kSse | kVex128, kStore},
        {"movq from", 1, 0x7e, 1, kMmx | kSse | kVex128, kStore, -1, kNone, 0, 1},
        {"movq mm/movdqa", 1, 0x6f, 1, kAllForms, kUnary},
        {"movdqu", 1, 0x6f, 2, kXmmForms, kUnary},
        {"movq mm/movdqa st", 1, 0x7f, 1, kAllForms, kStore},
        {"movdqu st", 1, 0x7f, 2, kXmmForms, kStore},
        {"movaps", 1, 0x28, 0, kXmmForms, kUnary},
        {"movapd st", 1, 0x29, 1, kXmmForms, kStore},
        {"movq xmm", 1, 0x7e, 2, kSse | kVex128, kUnary},
        {"movq xmm st", 1, 0xd6, 1, kSse | kVex128, kStore},
        {"movntdq", 1, 0xe7, 1, kXmmForms, kStore},
        {"pshufw/pshufd", 1, 0x70, 1, kAllForms, kUnary, 0x1b},
        {"pshufhw", 1, 0x70, 2, kXmmForms, kUnary, 0x4e},
        {"pshuflw", 1, 0x70, 3, kXmmForms, kUnary, 0xd8},
        {"pinsrw", 1, 0xc4, 1, kMmx | kSse | kVex128, kNds, 5},
        {"pextrw", 1, 0xc5, 1, kMmx | kSse | kVex128, kToGpr, 6},
        {"pextrb", 3, 0x14, 1, kSse | kVex128, kStore, 17, kSse41},
        {"pextrw 3a", 3, 0x15, 1, kSse | kVex128, kStore, 3, kSse41},
        {"pextrd", 3, 0x16, 1, kSse | kVex128, kStore, 2, kSse41},
        {"pextrq", 3, 0x16, 1, kSse | kVex128, kStore, 1, kSse41, 0, 1},
        {"extractps", 3, 0x17, 1, kSse | kVex128, kStore, 3, kSse41},
        {"pinsrb", 3, 0x20, 1, kSse | kVex128, kNds, 0x13, kSse41},
        {"insertps", 3, 0x21, 1, kSse | kVex128, kNds, 0x30, kSse41},
        {"insertps 0f", 3, 0x21, 1, kSse | kVex128, kNds, 0x0f, kSse41},
        {"insertps 9a", 3, 0x21, 1, kSse | kVex128, kNds, 0x9a, kSse41},
        {"pinsrd", 3, 0x22, 1, kSse | kVex128, kNds, 2, kSse41},
        {"pinsrq", 3, 0x22, 1, kSse | kVex128, kNds, 1, kSse41, 0, 1},
        {"pmovsxbw", 2, 0x20, 1, kXmmForms, kUnary, -1, kSse41},
        {"pmovsxbd", 2, 0x21, 1, kXmmForms, kUnary, -1, kSse41},
        {"pmovsxbq", 2, 0x22, 1, kXmmForms, kUnary, -1, kSse41},
        {"pmovsxwd", 2, 0x23, 1, kXmmForms, kUnary, -1, kSse41},
        {"pmovsxwq", 2, 0x24, 1, kXmmForms, kUnary, -1, kSse41},
        {"pmovsxdq", 2, 0x25, 1, kXmmForms, kUnary, -1, kSse41},
        {"pmovzxbw", 2, 0x30, 1, kXmmForms, kUnary, -1, kSse41},
        {"pmovzxbd", 2, 0x31, 1, kXmmForms, kUnary, -1, kSse41},
        {"pmovzxbq", 2, 0x32, 1, kXmmForms, kUnary, -1, kSse41},
        {"pmovzxwd", 2, 0x33, 1, kXmmForms, kUnary, -1, kSse41},
        {"pmovzxwq", 2, 0x34, 1, kXmmForms, kUnary, -1, kSse41},
        {"pmovzxdq", 2, 0x35, 1, kXmmForms, kUnary, -1, kSse41},
        {"ptest", 2, 0x17, 1, kXmmForms, kUnary, -1, kSse41},
        {"maskmovq/dqu", 1, 0xf7, 1, kMmx | kSse | kVex128, kUnary},
        {"vpermilps", 2, 0x0c, 1, kVexForms, kNds, -1, kAvx},
        {"vpermilpd", 2, 0x0d, 1, kVexForms, kNds, -1, kAvx},
        {"vpermps", 2, 0x16, 1, kVex256, kNds, -1, kAvx2},
        {"vpermd", 2, 0x36, 1, kVex256, kNds, -1, kAvx2},
        {"vbroadcastss", 2, 0x18, 1, kVexForms, kUnary, -1, kAvx2},
        {"vbroadcastsd", 2, 0x19, 1, kVex256, kUnary, -1, kAvx2},
        {"vbroadcastf128", 2, 0x1a, 1, kVex256, kMemOnly, -1, kAvx},
        {"vbroadcasti128", 2, 0x5a, 1, kVex256, kMemOnly, -1, kAvx2},
        {"vpbroadcastb", 2, 0x78, 1, kVexForms, kUnary, -1, kAvx2},
        {"vpbroadcastw", 2, 0x79, 1, kVexForms, kUnary, -1, kAvx2},
        {"vpbroadcastd", 2, 0x58, 1, kVexForms, kUnary, -1, kAvx2},
        {"vpbroadcastq", 2, 0x59, 1, kVexForms, kUnary, -1, kAvx2},
        {"vmaskmovps", 2, 0x2c, 1, kVexForms, kMemOnly, -1, kAvx},
        {"vmaskmovpd", 2, 0x2d, 1, kVexForms, kMemOnly, -1, kAvx},
        {"vpmaskmovd", 2, 0x8c, 1, kVexForms, kMemOnly, -1, kAvx2},
        {"vpmaskmovq", 2, 0x8c, 1, kVexForms, kMemOnly, -1, kAvx2, 0, 1},
        {"vpermq", 3, 0x00, 1, kVex256, kUnary, 0x9c, kAvx2, 0, 1},
        {"vpermpd", 3, 0x01, 1, kVex256, kUnary, 0x4b, kAvx2, 0, 1},
        {"vpermilps i", 3, 0x04, 1, kVexForms, kUnary, 0x93, kAvx},
        {"vpermilpd i", 3, 0x05, 1, kVexForms, kUnary, 0x06, kAvx},
        {"vperm2f128", 3, 0x06, 1, kVex256, kNds, 0x31, kAvx},
        {"vperm2f128 z", 3, 0x06, 1, kVex256, kNds, 0x82, kAvx},
        {"vperm2i128", 3, 0x46, 1, kVex256, kNds, 0x20, kAvx2},
        {"vinsertf128", 3, 0x18, 1, kVex256, kNds, 1, kAvx},
        {"vinserti128", 3, 0x38, 1, kVex256, kNds, 0, kAvx2},
        {"vextractf128", 3, 0x19, 1, kVex256, kStore, 1, kAvx},
        {"vextracti128", 3, 0x39, 1, kVex256, kStore, 0, kAvx2},
    });
    // The SSE4a forms: EXTRQ xmm, imm8, imm8 and INSERTQ with their
    // register forms.
    t.push_back({"extrq ii", {0x66, 0x0f, 0x78, 0xc1, 0x0c, 0x04}, kSse4a, vec_prepare});
    t.push_back({"extrq r", {0x66, 0x0f, 0x79, 0xca}, kSse4a, vec_prepare});
    t.push_back({"insertq ii", {0xf2, 0x0f, 0x78, 0xca, 0x10, 0x08}, kSse4a, vec_prepare});
    t.push_back({"insertq r", {0xf2, 0x0f, 0x79, 0xca}, kSse4a, vec_prepare});
    // Counts back over the four SSE4a entries just added, whose destination is xmm1. A template
    // pushed between them and this loop would shift the range and leave an SSE4a entry without its
    // exemption.
    for (size_t k = t.size() - 4; k < t.size(); k++) {
        t[k].hi_undefined = 1;
    }
    t.push_back({"movq2dq", {0xf3, 0x0f, 0xd6, 0xca}, kNone, vec_prepare});
    t.push_back({"movdq2q", {0xf2, 0x0f, 0xd6, 0xca}, kNone, vec_prepare});
    // MOVQ mm1, mm2 first marks the x87 registers valid, so the EMMS after it has tags to clear
    // whatever depth was drawn.
    t.push_back({"emms", {0x0f, 0x6f, 0xca, 0x0f, 0x77}, kNone, vec_prepare});
    t.push_back({"vzeroupper", {0xc5, 0xf8, 0x77}, kAvx, vec_prepare});
    t.push_back({"vzeroall", {0xc5, 0xfc, 0x77}, kAvx, vec_prepare});
    // VMASKMOV stores, VEX.128 with a high register, PTEST then a branch.
    t.push_back({"vmaskmovps st", {0xc4, 0xe2, 0x69, 0x2e, 0x4b, kVecDisp}, kAvx, vec_prepare});
    t.push_back({"vpmaskmovq st", {0xc4, 0xe2, 0xed, 0x8e, 0x4b, kVecDisp}, kAvx2, vec_prepare});
    t.push_back({"vpaddd x9 x12 x3", {0xc4, 0x41, 0x19, 0xfe, 0xcb}, kAvx, vec_prepare});
    t.push_back({"paddd x9 x12", {0x66, 0x45, 0x0f, 0xfe, 0xcc}, kNone, vec_prepare});
    // Misaligned memory operands: legacy packed operations and aligned
    // moves raise #GP, unaligned moves and VEX forms do not.
    for (uint8_t disp : {0x21, 0x28}) {
        std::string d = " +" + std::to_string(disp);
        t.push_back({"movdqa ld" + d, {0x66, 0x0f, 0x6f, 0x4b, disp}, kNone, vec_prepare});
        t.push_back({"movdqa st" + d, {0x66, 0x0f, 0x7f, 0x4b, disp}, kNone, vec_prepare});
        t.push_back({"movdqu ld" + d, {0xf3, 0x0f, 0x6f, 0x4b, disp}, kNone, vec_prepare});
        t.push_back({"movups st" + d, {0x0f, 0x11, 0x4b, disp}, kNone, vec_prepare});
        t.push_back({"paddb sse" + d, {0x66, 0x0f, 0xfc, 0x4b, disp}, kNone, vec_prepare});
        t.push_back({"lddqu" + d, {0xf2, 0x0f, 0xf0, 0x4b, disp}, kSse3, vec_prepare});
        t.push_back({"vpaddb" + d, {0xc5, 0xf1, 0xfc, 0x4b, disp}, kAvx, vec_prepare});
        t.push_back({"vmovdqa ld" + d, {0xc5, 0xf9, 0x6f, 0x4b, disp}, kAvx, vec_prepare});
        t.push_back({"vmovdqa ymm st" + d, {0xc5, 0xfd, 0x7f, 0x4b, disp}, kAvx, vec_prepare});
        t.push_back({"vmovdqu ymm ld" + d, {0xc5, 0xfe, 0x6f, 0x4b, disp}, kAvx, vec_prepare});
        // MMX loads have no alignment requirement, so this one has to succeed at both
        // displacements.
        t.push_back({"movq mm" + d, {0x0f, 0x6f, 0x4b, disp}, kNone, vec_prepare});
        }
    // JZ skips the INC RAX, so the branch decision shows in RAX while both paths end at the same
    // address.
    t.push_back({"ptest jz", {0x66, 0x0f, 0x38, 0x17, 0xca, 0x74, 0x03, 0x48, 0xff, 0xc0},
                 kSse41, vec_prepare});
    return t;
}

// Scalar and packed variants of one floating-point operation: none, 66,
// F3 and F2.
void add_fp_family(std::vector<VecTemplate> &t, const char *name, int map, uint8_t op, VecShape
                   packed_shape, VecShape scalar_shape, int imm, uint32_t need_sse2 = kNone)
{
    // p is both the index of the suffix and the pfx code of VecOp: no prefix for ps, 66 for pd, F3
    // for ss and F2 for sd.
    static const char *const suffix[4] = {"ps", "pd", "ss", "sd"};
    for (int p = 0; p < 4; p++) {
        std::string n = std::string(name) + suffix[p];
        bool scalar = p >= 2;
        // Scalar variants are built as legacy and VEX.128 and packed ones as the three XMM forms.
        // They have separate shapes because a VEX scalar operation takes the upper bits of its
        // result from vvvv even where the packed one has a single source.
        VecOp o{nullptr, map, op, p, scalar ? (kSse | kVex128) : kXmmForms,
                scalar ? scalar_shape : packed_shape, imm, p == 0 ? kNone : need_sse2};
        std::vector<VecTemplate> one;
        // o.name points into n, so n must stay alive until add_vec_templates has copied the text.
        o.name = n.c_str();
        add_vec_templates(one, {o});
        t.insert(t.end(), one.begin(), one.end());
    }
}

std::vector<VecTemplate> vec_fp_templates()
{
    std::vector<VecTemplate> t;
    add_fp_family(t, "add", 1, 0x58, kNds, kNds, -1);
    add_fp_family(t, "mul", 1, 0x59, kNds, kNds, -1);
    add_fp_family(t, "sub", 1, 0x5c, kNds, kNds, -1);
    add_fp_family(t, "min", 1, 0x5d, kNds, kNds, -1);
    add_fp_family(t, "div", 1, 0x5e, kNds, kNds, -1);
    add_fp_family(t, "max", 1, 0x5f, kNds, kNds, -1);
    // VSQRTPS has one source, while VSQRTSS merges the upper bits from vvvv; hence kUnary for the
    // packed and kNds for the scalar variants.
    add_fp_family(t, "sqrt", 1, 0x51, kUnary, kNds, -1);
    // The legacy encoding defines the predicates 0 to 7, so these run in the legacy and the VEX
    // forms.
    for (int imm : {0, 1, 2, 3, 4, 5, 6, 7}) {
        std::string n = "cmp" + std::to_string(imm);
        add_fp_family(t, n.c_str(), 1, 0xc2, kNds, kNds, imm);
    }
    for (int imm : {0x08, 0x0d, 0x11, 0x15, 0x1b, 0x1d, 0x1f}) {
        // The predicates only VEX reaches.
        std::string n = "vcmp" + std::to_string(imm);
        std::vector<VecTemplate> one;
        for (int p = 0; p < 4; p++) {
            // Scalar compares get one VEX length and packed ones both. The suffix is not part of
            // the name here, so the four prefixes share it and are told apart by the bytes in the
            // failure message.
            add_vec_templates(one, {{n.c_str(), 1, 0xc2, p, p >= 2 ? kVex128 : kVexForms, kNds, imm}});
        }
        t.insert(t.end(), one.begin(), one.end());
    }
    // The legacy blends take their mask from XMM0 implicitly, while for the VEX ones the high four
    // bits of the immediate name the mask register: 0xf0 is register 15 and 0x40 register 4. Of
    // the VMOVSS and VMOVSD rows, the loads set v_reg_only, since vvvv must be 1111 when the
    // source is memory.
    add_vec_templates(t, {
        {"haddpd", 1, 0x7c, 1, kXmmForms, kNds, -1, kSse3},
        {"haddps", 1, 0x7c, 3, kXmmForms, kNds, -1, kSse3},
        {"hsubpd", 1, 0x7d, 1, kXmmForms, kNds, -1, kSse3},
        {"hsubps", 1, 0x7d, 3, kXmmForms, kNds, -1, kSse3},
        {"addsubpd", 1, 0xd0, 1, kXmmForms, kNds, -1, kSse3},
        {"addsubps", 1, 0xd0, 3, kXmmForms, kNds, -1, kSse3},
        {"ucomiss", 1, 0x2e, 0, kSse | kVex128, kUnary},
        {"ucomisd", 1, 0x2e, 1, kSse | kVex128, kUnary},
        {"comiss", 1, 0x2f, 0, kSse | kVex128, kUnary},
        {"comisd", 1, 0x2f, 1, kSse | kVex128, kUnary},
        {"movmskps", 1, 0x50, 0, kXmmForms, kToGpr},
        {"movmskpd", 1, 0x50, 1, kXmmForms, kToGpr},
        {"vtestps", 2, 0x0e, 1, kVexForms, kUnary, -1, kAvx},
        {"vtestpd", 2, 0x0f, 1, kVexForms, kUnary, -1, kAvx},
        {"dpps ff", 3, 0x40, 1, kXmmForms, kNds, 0xff, kSse41},
        {"dpps 71", 3, 0x40, 1, kXmmForms, kNds, 0x71, kSse41},
        {"dppd 33", 3, 0x41, 1, kSse | kVex128, kNds, 0x33, kSse41},
        {"dppd 12", 3, 0x41, 1, kSse | kVex128, kNds, 0x12, kSse41},
        // Conversions.
        {"cvtsi2ss", 1, 0x2a, 2, kSse | kVex128, kNds},
        {"cvtsi2sd", 1, 0x2a, 3, kSse | kVex128, kNds},
        {"cvtsq2ss", 1, 0x2a, 2, kSse | kVex128, kNds, -1, kNone, 0, 1},
        {"cvtsq2sd", 1, 0x2a, 3, kSse | kVex128, kNds, -1, kNone, 0, 1},
        {"cvtss2sd", 1, 0x5a, 2, kSse | kVex128, kNds},
        {"cvtsd2ss", 1, 0x5a, 3, kSse | kVex128, kNds},
        {"cvtps2pd", 1, 0x5a, 0, kXmmForms, kUnary},
        {"cvtpd2ps", 1, 0x5a, 1, kXmmForms, kUnary},
        {"cvtdq2ps", 1, 0x5b, 0, kXmmForms, kUnary},
        {"cvtps2dq", 1, 0x5b, 1, kXmmForms, kUnary},
        {"cvttps2dq", 1, 0x5b, 2, kXmmForms, kUnary},
        {"cvtdq2pd", 1, 0xe6, 2, kXmmForms, kUnary},
        {"cvtpd2dq", 1, 0xe6, 3, kXmmForms, kUnary},
        {"cvttpd2dq", 1, 0xe6, 1, kXmmForms, kUnary},
        {"vcvtph2ps", 2, 0x13, 1, kVexForms, kUnary, -1, kF16c},
        {"vcvtps2ph 0", 3, 0x1d, 1, kVexForms, kStore, 0x00, kF16c},
        {"vcvtps2ph 7", 3, 0x1d, 1, kVexForms, kStore, 0x07, kF16c},
        {"movsldup", 1, 0x12, 2, kXmmForms, kUnary, -1, kSse3},
        {"movshdup", 1, 0x16, 2, kXmmForms, kUnary, -1, kSse3},
        {"movddup", 1, 0x12, 3, kXmmForms, kUnary, -1, kSse3},
        {"roundps 0", 3, 0x08, 1, kXmmForms, kUnary, 0x00, kSse41},
        {"roundps 9", 3, 0x08, 1, kXmmForms, kUnary, 0x09, kSse41},
        {"roundps 4", 3, 0x08, 1, kXmmForms, kUnary, 0x04, kSse41},
        {"roundpd 3", 3, 0x09, 1, kXmmForms, kUnary, 0x03, kSse41},
        {"roundpd e", 3, 0x09, 1, kXmmForms, kUnary, 0x0e, kSse41},
        {"roundss 1", 3, 0x0a, 1, kSse | kVex128, kNds, 0x01, kSse41},
        {"roundss c", 3, 0x0a, 1, kSse | kVex128, kNds, 0x0c, kSse41},
        {"roundsd 2", 3, 0x0b, 1, kSse | kVex128, kNds, 0x02, kSse41},
        {"roundsd 9", 3, 0x0b, 1, kSse | kVex128, kNds, 0x09, kSse41},
        // Scalar forms ignore VEX.L.
        {"movss L1", 1, 0x10, 2, kVex256, kNds, -1, kNone, 0, 0, true},
        {"movsd L1", 1, 0x10, 3, kVex256, kNds, -1, kNone, 0, 0, true},
        {"movss st L1", 1, 0x11, 2, kVex256, kStore},
        {"cvtsi2ss L1", 1, 0x2a, 2, kVex256, kNds},
        {"cvtsq2sd L1", 1, 0x2a, 3, kVex256, kNds, -1, kNone, 0, 1},
        {"roundss L1", 3, 0x0a, 1, kVex256, kNds, 0x01, kSse41},
        {"roundsd L1", 3, 0x0b, 1, kVex256, kNds, 0x0a, kSse41},
        // Moves.
        {"movss", 1, 0x10, 2, kSse | kVex128, kNds, -1, kNone, 0, 0, true},
        {"movss st", 1, 0x11, 2, kSse | kVex128, kStore},
        {"movsd", 1, 0x10, 3, kSse | kVex128, kNds, -1, kNone, 0, 0, true},
        {"movsd st", 1, 0x11, 3, kSse | kVex128, kStore},
        {"movlps/movhlps", 1, 0x12, 0, kSse | kVex128, kNds},
        {"movlpd", 1, 0x12, 1, kSse | kVex128, kMemOnly},
        {"movlps st", 1, 0x13, 0, kSse | kVex128, kStore},
        {"movlpd st", 1, 0x13, 1, kSse | kVex128, kStore},
        {"movhps/movlhps", 1, 0x16, 0, kSse | kVex128, kNds},
        {"movhpd", 1, 0x16, 1, kSse | kVex128, kMemOnly},
        {"movhps st", 1, 0x17, 0, kSse | kVex128, kStore},
        {"movhpd st", 1, 0x17, 1, kSse | kVex128, kStore},
        {"unpcklps", 1, 0x14, 0, kXmmForms, kNds},
        {"unpcklpd", 1, 0x14, 1, kXmmForms, kNds},
        {"unpckhps", 1, 0x15, 0, kXmmForms, kNds},
        {"unpckhpd", 1, 0x15, 1, kXmmForms, kNds},
        {"shufps", 1, 0xc6, 0, kXmmForms, kNds, 0x1b},
        {"shufpd", 1, 0xc6, 1, kXmmForms, kNds, 0x06},
        {"blendps", 3, 0x0c, 1, kXmmForms, kNds, 0x5a, kSse41},
        {"blendpd", 3, 0x0d, 1, kXmmForms, kNds, 0x09, kSse41},
        {"vpblendd", 3, 0x02, 1, kVexForms, kNds, 0xa6, kAvx2},
        {"pblendvb", 2, 0x10, 1, kSse, kNds, -1, kSse41},
        {"blendvps", 2, 0x14, 1, kSse, kNds, -1, kSse41},
        {"blendvpd", 2, 0x15, 1, kSse, kNds, -1, kSse41},
        {"vblendvps", 3, 0x4a, 1, kVexForms, kNds, 0xf0, kAvx},
        {"vblendvpd", 3, 0x4b, 1, kVexForms, kNds, 0x40, kAvx},
        {"vpblendvb", 3, 0x4c, 1, kVexForms, kNds, 0x00, kAvx2},
    });
    // Scalar conversions to integers, register and memory sources.
    for (uint8_t op : {0x2c, 0x2d}) {
        for (uint8_t pfx : {0xf3, 0xf2}) {
            for (bool w : {false, true}) {
                std::string n = std::string(op == 0x2c ? "cvtt" : "cvt") +
                                (pfx == 0xf3 ? "ss2si" : "sd2si") + (w ? "q" : "");
                std::vector<uint8_t> r = {pfx}, m = {pfx};
                if (w) {
                    r.push_back(0x48);
                    m.push_back(0x48);
                }
                r.insert(r.end(), {0x0f, op, 0xc3});
                m.insert(m.end(), {0x0f, op, 0x43, kVecDisp});
                t.push_back({n + " r", r, kNone, vec_prepare});
                t.push_back({n + " m", m, kNone, vec_prepare});
            }
        }
    }
    // The MMX conversions.
    t.push_back({"cvtpi2ps", {0x0f, 0x2a, 0xcb}, kNone, vec_prepare});
    t.push_back({"cvtpi2pd", {0x66, 0x0f, 0x2a, 0xcb}, kNone, vec_prepare});
    t.push_back({"cvtps2pi", {0x0f, 0x2d, 0xcb}, kNone, vec_prepare});
    t.push_back({"cvtpd2pi", {0x66, 0x0f, 0x2d, 0xcb}, kNone, vec_prepare});
    t.push_back({"cvttps2pi", {0x0f, 0x2c, 0xcb}, kNone, vec_prepare});
    t.push_back({"cvttpd2pi", {0x66, 0x0f, 0x2c, 0xcb}, kNone, vec_prepare});
    t.push_back({"cvtpi2ps m", {0x0f, 0x2a, 0x4b, kVecDisp}, kNone, vec_prepare});
    // COMISS then a branch on its flags.
    t.push_back({"comiss jbe", {0x0f, 0x2f, 0xcb, 0x76, 0x03, 0x48, 0xff, 0xc0}, kNone,
                 vec_prepare});
    return t;
}

// String operands with short runs of equal bytes and terminating zeros.
void string_prepare(RegState &s, uint8_t *mem, std::mt19937_64 &rng)
{
    // Runs first because it may put a small count into register 3; the string bytes are laid over
    // that afterwards, and the memory operand is then refreshed from the final register.
    vec_prepare(s, mem, rng);
    for (int reg : {1, 3}) {
        uint8_t *b = (uint8_t *)s.ext.ymm[reg];
        for (int k = 0; k < 16; k++) {
            if (rng() % 2) {
                // An alphabet of eight characters makes matches between the two strings likely,
                // with letters and digits for the range compares. The other half of the bytes
                // keeps its random value.
                b[k] = (uint8_t)("abcAZ09 "[rng() % 8]);
            }
            if (rng() % 24 == 0) {
                b[k] = 0;
            }
        }
    }
    memcpy(mem + kVecDisp, s.ext.ymm[3], 16);
    // The explicit-length compares read their lengths from EAX and EDX. They take the absolute
    // value and saturate it at 16 bytes or 8 words, so -20 to 19 covers negative, zero, partial
    // and too large lengths.
    s.r[RAX] = (uint64_t)(int64_t)((int)(rng() % 40) - 20);
    s.r[RDX] = (uint64_t)(int64_t)((int)(rng() % 40) - 20);
}

// Gather indices that stay inside the data area, masks with random signs.
void gather_prepare(RegState &s, uint8_t *mem, std::mt19937_64 &rng, bool qindex)
{
    vec_prepare(s, mem, rng);
    int32_t *idx32 = (int32_t *)s.ext.ymm[3];
    int64_t *idx64 = (int64_t *)s.ext.ymm[3];
    for (int k = 0; k < (qindex ? 4 : 8); k++) {
        int64_t v = (int64_t)(rng() % 96) - 32;
        if (qindex) {
            idx64[k] = v;
        } else {
            idx32[k] = (int32_t)v;
        }
    }
    uint32_t *mask = (uint32_t *)s.ext.ymm[2];
    for (int k = 0; k < 8; k++) {
        // Bit 31 of a dword is its mask bit, and for 64-bit elements the upper dword of the pair
        // decides. Random bits therefore load about half of the elements, and the others must keep
        // the old destination value.
        mask[k] = (uint32_t)rng();
    }
}

void gather_prepare_d(RegState &s, uint8_t *mem, std::mt19937_64 &rng)
{
    gather_prepare(s, mem, rng, false);
}

void gather_prepare_q(RegState &s, uint8_t *mem, std::mt19937_64 &rng)
{
    gather_prepare(s, mem, rng, true);
}

std::vector<VecTemplate> vec_ext_templates()
{
    std::vector<VecTemplate> t;
    // FMA3 in every order and kind, single and double.
    static const char *const kinds[] = {"fmaddsub", "fmsubadd", "fmadd", "fmadds", "fmsub",
                                        "fmsubs",   "fnmadd",   "fnmadds", "fnmsub", "fnmsubs"};
    for (int order = 0; order < 3; order++) {
        for (int k = 0; k < 10; k++) {
            // The opcodes of one operand order are consecutive, in the sequence of kinds[], and
            // the orders are 0x10 apart. order = 1 and k = 6 give 0xac, the packed VFNMADD213; W
            // then selects single or double precision.
            uint8_t op = (uint8_t)(0x96 + 0x10 * order + k);
            for (int w = 0; w < 2; w++) {
                std::string n = std::string("v") + kinds[k] + (order == 0 ? "132" : order == 1 ? "213" : "231") +
                                (w ? "d" : "s");
                std::vector<VecTemplate> one;
                add_vec_templates(one, {{n.c_str(), 2, op, 1, kVexForms, kNds, -1, kFma, 0, w}});
                t.insert(t.end(), one.begin(), one.end());
            }
        }
    }
    // Gathers: xmm1 destination, xmm2 mask, xmm3 index, [rbx + xmm3*s + 0x20].
    for (uint8_t op : {0x90, 0x91, 0x92, 0x93}) {
        for (int w = 0; w < 2; w++) {
            for (int l = 0; l < 2; l++) {
                for (int scale : {0, 3}) {
                    char name[48];
                    snprintf(name, sizeof(name), "gather %02x w%d l%d s%d", op, w, l, scale);
                    // Written out by hand because encode_vec has no SIB form. 0x4c asks for a SIB
                    // byte and an 8-bit displacement, and the SIB byte names register 3 as the
                    // index and RBX as the base. Destination, mask and index must be three
                    // different registers, or the instruction raises #UD.
                    std::vector<uint8_t> b = {0xc4, 0xe2,
                                              (uint8_t)((w << 7) | ((~2 & 15) << 3) | (l << 2) | 1),
                                              op, 0x4c, (uint8_t)((scale << 6) | (3 << 3) | 3),
                                              kVecDisp};
                    // Bit 0 of the opcode separates quadword indices (0x91, 0x93) from dword ones
                    // (0x90, 0x92), which decides how the index register has to be filled.
                    t.push_back({name, b, kAvx2, (op & 1) ? gather_prepare_q : gather_prepare_d});
                }
            }
        }
    }
    add_vec_templates(t, {
        {"aesenc", 2, 0xdc, 1, kXmmForms, kNds, -1, kAes},
        {"aesenclast", 2, 0xdd, 1, kXmmForms, kNds, -1, kAes},
        {"aesdec", 2, 0xde, 1, kXmmForms, kNds, -1, kAes},
        {"aesdeclast", 2, 0xdf, 1, kXmmForms, kNds, -1, kAes},
        {"aesimc", 2, 0xdb, 1, kSse | kVex128, kUnary, -1, kAes},
        {"aeskeygenassist", 3, 0xdf, 1, kSse | kVex128, kUnary, 0x1b, kAes},
        {"pclmulqdq 00", 3, 0x44, 1, kSse | kVex128, kNds, 0x00, kPclmul},
        {"pclmulqdq 01", 3, 0x44, 1, kSse | kVex128, kNds, 0x01, kPclmul},
        {"pclmulqdq 10", 3, 0x44, 1, kSse | kVex128, kNds, 0x10, kPclmul},
        {"pclmulqdq 11", 3, 0x44, 1, kSse | kVex128, kNds, 0x11, kPclmul},
        {"sha1nexte", 2, 0xc8, 0, kSse, kNds, -1, kSha},
        {"sha1msg1", 2, 0xc9, 0, kSse, kNds, -1, kSha},
        {"sha1msg2", 2, 0xca, 0, kSse, kNds, -1, kSha},
        {"sha256rnds2", 2, 0xcb, 0, kSse, kNds, -1, kSha},
        {"sha256msg1", 2, 0xcc, 0, kSse, kNds, -1, kSha},
        {"sha256msg2", 2, 0xcd, 0, kSse, kNds, -1, kSha},
        {"sha1rnds4 0", 3, 0xcc, 0, kSse, kUnary, 0x00, kSha},
        {"sha1rnds4 1", 3, 0xcc, 0, kSse, kUnary, 0x01, kSha},
        {"sha1rnds4 2", 3, 0xcc, 0, kSse, kUnary, 0x02, kSha},
        {"sha1rnds4 ff", 3, 0xcc, 0, kSse, kUnary, 0xff, kSha},
    });
    // SHA256RNDS2 with XMM0 also the second source.
    t.push_back({"sha256rnds2 xmm0", {0x0f, 0x38, 0xcb, 0xc8}, kSha, vec_prepare});
    // Remembers where the string compares begin: add_vec_templates installs vec_prepare, and the
    // loop after them replaces it with string_prepare for the entries from here on. Templates that
    // need another hook have to be added outside this range.
    size_t first_string = t.size();
    static const char *const string_ops[4] = {"pcmpestrm", "pcmpestri", "pcmpistrm", "pcmpistri"};
    for (int imm : {0x00, 0x01, 0x04, 0x08, 0x0c, 0x12, 0x18, 0x3a, 0x40, 0x44, 0x4c, 0x71}) {
        for (int k = 0; k < 4; k++) {
            char name[32];
            snprintf(name, sizeof(name), "%s %02x", string_ops[k], imm);
            std::vector<VecTemplate> one;
            add_vec_templates(one, {{name, 3, (uint8_t)(0x60 + k), 1, kSse | kVex128, kUnary, imm,
                                     kSse42}});
            t.insert(t.end(), one.begin(), one.end());
        }
    }
    for (size_t k = first_string; k < t.size(); k++) {
        t[k].prepare = string_prepare;
    }
    // A string compare and a branch on its flags.
    t.push_back({"pcmpistri jc", {0x66, 0x0f, 0x3a, 0x63, 0xcb, 0x0c, 0x72, 0x03, 0x48, 0xff, 0xc0},
                 kSse42, string_prepare});
    return t;
}

// One test parameter: the suffix of the test name, the function that builds the templates, and
// whether operands may be NaNs or unnormals. The two x87 groups turn those off.
struct Group {
    const char *name;
    std::vector<VecTemplate> (*make)();
    bool nans;
};

class VecDifferential : public ::testing::TestWithParam<Group> {};

// Runs the templates of one group with 20 inputs per seed, so the default of 4 seeds gives a
// template up to 80 inputs. Feature gaps are collected beforehand, but the templates that can run
// are run regardless.
TEST_P(VecDifferential, AgreesWithTheHostOverManySeeds)
{
    if (!host_has_avx_state()) {
        GTEST_SKIP() << "the host cannot save the AVX state with XSAVE";
    }
    std::vector<VecTemplate> templates = GetParam().make();
    std::string missing;
    for (const VecTemplate &t : templates) {
        std::string m = missing_features(t.need);
        // Lists a combination of features once; one that already occurs as part of the text is not
        // added again.
        if (!m.empty() && missing.find(m) == std::string::npos) {
            missing += (missing.empty() ? "" : "; ") + m;
        }
    }
    // The generators read this global, so it has to be set before run_templates and reset
    // afterwards. The check in the loop is an EXPECT, which lets control reach the reset; an
    // ASSERT would return early and leave the setting to the following tests.
    x87_nans = GetParam().nans;
    // X86_TEST_SEEDS=N runs N seeds instead of 4 (a longer run by hand).
    const char *seeds = getenv("X86_TEST_SEEDS");
    uint64_t nseeds = seeds ? strtoull(seeds, nullptr, 0) : 4;
    for (uint64_t seed = 1; seed <= nseeds; seed++) {
        // Multiplying by an odd constant is one-to-one modulo 2^64, so different seed numbers give
        // different generator seeds. The product is what a failure message prints as the seed.
        EXPECT_EQ(run_templates(templates, seed * 0x9e3779b97f4a7c15ull, 20), 0);
    }
    x87_nans = true;
    if (!missing.empty()) {
        // Reported after the runs, so that reduced coverage is visible in the test output. A
        // mismatch recorded earlier still makes the test count as failed.
        GTEST_SKIP() << "templates skipped, the host lacks " << missing;
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, VecDifferential,
                         ::testing::Values(Group{"X87Memory", x87_memory_templates, false},
                                           Group{"X87Register", x87_register_templates, false},
                                           Group{"VecInteger", vec_integer_templates, true},
                                           Group{"VecMove", vec_move_templates, true},
                                           Group{"VecFloat", vec_fp_templates, true},
                                           Group{"VecExt", vec_ext_templates, true}),
                         [](const ::testing::TestParamInfo<Group> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

// x87 encodings that are undefined raise #UD at the instruction.
TEST(X87Translate, UndefinedFormsRaiseInvalidOpcode)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(3);
    for (std::vector<uint8_t> bytes : std::vector<std::vector<uint8_t>>{
             {0xd9, 0x4b, 0x08},  // D9 /1 with memory
             {0xdb, 0x63, 0x08},  // DB /4 with memory
             {0xdb, 0x73, 0x08},  // DB /6 with memory
             {0xdd, 0x6b, 0x08},  // DD /5 with memory
             {0xde, 0xd8},        // DE D8 (only DE D9 is FCOMPP)
             {0xd9, 0xd1},        // D9 D1 (only D9 D0 is FNOP)
             {0xdf, 0xe1},        // DF E1 (only DF E0 is FNSTSW AX)
             {0xd9, 0xef}}) {     // D9 EF (no eighth constant)
        RegState in = random_state(rng);
        RunResult r = m.run_translated(bytes, in);
        EXPECT_EQ(r.vector, EXCP06_ILLOP) << hex(bytes);
        // The vector alone proves nothing, since a sequence that is wrongly accepted runs into the
        // invalid opcode behind it and ends with #UD too. The address tells the cases apart:
        // kCodeAddr is the instruction itself.
        EXPECT_EQ(r.eip, kCodeAddr) << hex(bytes);
    }
}

// FNSTENV reports the instruction and data pointers of the last
// non-control instruction: FLDCW in between leaves them alone.
TEST(X87Translate, EnvironmentReportsTheLastPointers)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(5);
    RegState in = random_state(rng);
    in.ext.fcw = 0x37f;
    // One valid register gives FADD its ST(0) and leaves the rest of the stack empty.
    set_depth(in.ext, 1);
    // nop; fadd qword [rbx + 8]; fldcw [rbx + 16]; fnstenv [rbx + 32]
    std::vector<uint8_t> code = {0x90, 0xdc, 0x43, 0x08, 0xd9, 0x6b, 0x10, 0xd9, 0x73, 0x20};
    uint8_t *mem = m.ram + (kDataAddr - kRamBase) + kMemOffset;
    uint16_t cw = 0x37f;
    // FLDCW loads this word; it keeps the exceptions masked, so the instructions after it do not
    // trap.
    memcpy(mem + 16, &cw, 2);
    RunResult r = m.run_translated(code, in);
    // Checked with ASSERT before memory is read: if the sequence stopped early, FNSTENV may not
    // have written the image.
    ASSERT_EQ(r.vector, EXCP06_ILLOP);
    ASSERT_EQ(r.eip, kCodeAddr + code.size());
    uint32_t fip, fdp;
    // In the 32-bit environment layout the instruction pointer is at offset 12 and the data
    // pointer at 20, counted from the image at mem + 32. Both are 4 bytes wide, so the expected
    // addresses are truncated to match.
    memcpy(&fip, mem + 32 + 12, 4);
    memcpy(&fdp, mem + 32 + 20, 4);
    EXPECT_EQ(fip, (uint32_t)(kCodeAddr + 1));
    EXPECT_EQ(fdp, (uint32_t)(kDataAddr + kMemOffset + 8));
}

// FCMOVU moves when PF is set, FCMOVNU when it is clear.
TEST(X87Translate, UnorderedConditionalMovesFollowParity)
{
    if (!(host_features() & kCmov)) {
        GTEST_SKIP() << "the host has no CMOV";
    }
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(9);
    for (bool parity : {false, true}) {
        for (uint8_t esc : {0xda, 0xdb}) {
            RegState in = random_state(rng);
            in.flags = parity ? PF : 0;
            set_depth(in.ext, 2);
            // ST(0) is 1.0 and ST(1) is 2.0. Their exponents differ, so the exponent of ST(0)
            // afterwards is enough to tell whether the move happened.
            in.ext.st[0] = {1ull << 63, 0x3fff};
            in.ext.st[1] = {1ull << 63, 0x4000};
            RunResult r = m.run_translated({esc, 0xd9}, in);
            // DA D9 is FCMOVU and DB D9 is FCMOVNU, both from ST(1). The move is expected when the
            // opcode and the parity flag agree: DA with PF set, or DB with PF clear.
            bool moves = (esc == 0xda) == parity;
            EXPECT_EQ(r.regs.ext.st[0].exp, moves ? 0x4000 : 0x3fff) << (int)esc << parity;
        }
    }
}

}  // namespace

namespace {

struct VecDecodeCase {
    const char *name;
    std::vector<uint8_t> bytes;
    int vector;
    // Relative to the start of the code: 0 when the instruction itself faults, the length of the
    // bytes when it is accepted and the UD2 after it ends the run. Both end with vector 6, so this
    // field is what separates them.
    size_t end;  // where the run stops
};

class X86VecDecode : public ::testing::TestWithParam<VecDecodeCase> {};

// Encodings that name no instruction raise #UD at the instruction; valid
// neighbours run to the UD2 after them.
TEST_P(X86VecDecode, RaisesTheExceptionTheEncodingCallsFor)
{
    if (!host_has_avx_state()) {
        GTEST_SKIP() << "the host cannot save the AVX state with XSAVE";
    }
    const VecDecodeCase &c = GetParam();
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(11);
    RegState in = random_state(rng);
    RunResult r = m.run_translated(c.bytes, in);
    EXPECT_EQ(r.vector, c.vector);
    EXPECT_EQ(r.eip, kCodeAddr + c.end);
}

// The rows vary one encoding field at a time: the second differs from the first in the prefix bits
// of the VEX byte (f1 instead of f0) and is the accepted neighbour, ending at 4. The last one sets
// VEX.L on an instruction that has a 128-bit form alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, X86VecDecode,
    ::testing::Values(
        VecDecodeCase{"VexPaddbWithout66", {0xc5, 0xf0, 0xfc, 0xca}, 6, 0},
        VecDecodeCase{"VexPaddbWith66", {0xc5, 0xf1, 0xfc, 0xca}, 6, 4},
        VecDecodeCase{"VexPmulhrswWithout66", {0xc4, 0xe2, 0x70, 0x0b, 0xca}, 6, 0},
        VecDecodeCase{"VexPinsrwWithout66", {0xc5, 0xf0, 0xc4, 0xca, 0x01}, 6, 0},
        VecDecodeCase{"MovntdqRegister", {0x66, 0x0f, 0xe7, 0xca}, 6, 0},
        VecDecodeCase{"MovntqRegister", {0x0f, 0xe7, 0xca}, 6, 0},
        VecDecodeCase{"PhminposuwVex256", {0xc4, 0xe2, 0x7d, 0x41, 0xca}, 6, 0}),
    [](const ::testing::TestParamInfo<VecDecodeCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// With CR0.TS set every x87 and SSE instruction raises #NM before anything
// else; EMMS still runs.
TEST(X87Translate, TaskSwitchedRaisesDeviceNotAvailable)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(13);
    // Bit 3 of CR0 is TS. The machine object is shared between the tests, so the bit stays set for
    // later runs until it is cleared below.
    m.extra_cr0 = 0x8;
    for (std::vector<uint8_t> bytes : std::vector<std::vector<uint8_t>>{
             {0xdb, 0xe3},                    // FNINIT
             {0xdf, 0xe0},                    // FNSTSW AX
             {0xd9, 0x4b, 0x08},              // D9 /1 with memory: #NM comes first
             {0x66, 0x0f, 0xfc, 0xca}}) {     // PADDB
        RegState in = random_state(rng);
        RunResult r = m.run_translated(bytes, in);
        EXPECT_EQ(r.vector, EXCP07_PREX) << hex(bytes);
        EXPECT_EQ(r.eip, kCodeAddr) << hex(bytes);
    }
    RegState in = random_state(rng);
    RunResult r = m.run_translated({0x0f, 0x77}, in);  // EMMS
    // Cleared as soon as the last run is over; otherwise the x87 and SSE code of later tests would
    // raise #NM.
    m.extra_cr0 = 0;
    EXPECT_EQ(r.vector, EXCP06_ILLOP);
    EXPECT_EQ(r.eip, kCodeAddr + 2);
    // A tag word of 0 means that the eight registers are empty, which is the effect of EMMS.
    EXPECT_EQ(r.regs.ext.ftw, 0);
}

// In 32-bit protected mode the environment has the 32-bit layout, with the
// instruction pointer the offset of the last non-control instruction.
TEST(X87Translate, EnvironmentIn32BitMode)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(17);
    RegState in = random_state(rng);
    in.ext.fcw = 0x37f;
    // Leaves seven registers free, so the push by FLD1 cannot overflow the stack.
    set_depth(in.ext, 1);
    in.r[RBX] = kDataAddr + kMemOffset;
    // fld1; fnstenv [ebx + 32]
    std::vector<uint8_t> code = {0xd9, 0xe8, 0xd9, 0x73, 0x20};
    m.mode = 32;
    RunResult r = m.run_translated(code, in);
    // Set back before the assertions, because a failing ASSERT returns from the test and would
    // leave the shared machine in 32-bit mode.
    m.mode = 64;
    ASSERT_EQ(r.vector, EXCP06_ILLOP);
    ASSERT_EQ(r.eip, kCodeAddr + code.size());
    uint8_t *mem = m.ram + (kDataAddr - kRamBase) + kMemOffset;
    uint32_t fip;
    memcpy(&fip, mem + 32 + 12, 4);
    // FLD1 is the first instruction, so its offset is the start of the code. FNSTENV does not
    // count as the last instruction here.
    EXPECT_EQ(fip, (uint32_t)kCodeAddr);
    uint16_t fsw;
    memcpy(&fsw, mem + 32 + 4, 2);
    // The status word is at offset 4 of the image. A push decrements TOP modulo 8, written as
    // adding 7: a start value of 0 gives 7, and 5 gives 4.
    EXPECT_EQ((fsw >> 11) & 7, (((in.ext.fsw >> 11) & 7) + 7) & 7);  // one push
}

}  // namespace
