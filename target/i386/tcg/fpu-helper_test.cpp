// The x87 helpers against the host's own x87 unit: the same register state
// is loaded into the host unit (FRSTOR) and into a CPU state record, one
// instruction runs natively and through the helpers the translator would
// call, and the 80-bit registers, status word and tag word are compared.
#include "target/i386/tcg/fpu-helper.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fpu/softfloat.h"

namespace {

// One 80-bit register value as raw bits. The integer bit is explicit at bit 63 of the significand,
// and se holds the sign in bit 15 above an exponent biased by 0x3fff, so {0x8000000000000000,
// 0x3fff} is 1.0. Keeping the bits raw lets encodings such as unnormals pass through unchanged.
struct X80 {
    uint64_t sig;
    uint16_t se;
};

// A register state in stack order, as an FSAVE image holds it.
struct X87State {
    // All exceptions masked, extended precision, round to nearest: the value FNINIT loads.
    uint16_t cw = 0x37f;
    uint16_t sw = 0;  // with TOP
    // Two bits per register, 3 meaning empty. The tags are indexed by physical register while st
    // below is in stack order, so the two must not be indexed alike.
    uint16_t tw = 0xffff;
    X80 st[8] = {};
    // Longer than the largest operand (10 bytes). All 16 bytes are compared afterwards, so a store
    // that writes past its operand also shows up as a mismatch.
    uint8_t mem[16] = {};  // memory operand of the instruction
    // Compared just for cases that set compare_eflags.
    uint64_t eflags = 0;
};

// 32-bit protected-mode FSAVE image (the 64-bit form).
struct FsaveImage {
    // 28 bytes of environment followed by eight 10-byte registers: 28 + 80 = 108.
    uint8_t b[108];
};

// The control, status and tag words sit in 4-byte slots of which they fill the low half.
// Everything else in the environment, including the instruction and operand pointers, is left
// zero.
FsaveImage to_image(const X87State &s)
{
    FsaveImage img;
    memset(&img, 0, sizeof img);
    memcpy(img.b + 0, &s.cw, 2);
    memcpy(img.b + 4, &s.sw, 2);
    memcpy(img.b + 8, &s.tw, 2);
    // Register i starts at 28 + 10 * i with its significand, and the sign and exponent follow 8
    // bytes later. For i = 1 that is offsets 38 and 46.
    for (int i = 0; i < 8; i++) {
        memcpy(img.b + 28 + 10 * i, &s.st[i].sig, 8);
        memcpy(img.b + 36 + 10 * i, &s.st[i].se, 2);
    }
    return img;
}

// The inverse of to_image. It leaves mem and eflags alone because the image does not hold them;
// run_native fills those separately.
void from_image(const FsaveImage &img, X87State *s)
{
    memcpy(&s->cw, img.b + 0, 2);
    memcpy(&s->sw, img.b + 4, 2);
    memcpy(&s->tw, img.b + 8, 2);
    for (int i = 0; i < 8; i++) {
        memcpy(&s->st[i].sig, img.b + 28 + 10 * i, 8);
        memcpy(&s->st[i].se, img.b + 36 + 10 * i, 2);
    }
}

// A plain function pointer is enough because the lambdas made by NATIVE capture nothing.
typedef void (*NativeFn)(const FsaveImage *in, FsaveImage *out, uint8_t *mem, uint64_t *flags);

// The instruction text may name the memory operand as (%3). The flags are popped into %0 before
// fnsave reads %2, so %0 is marked early-clobber to keep it out of the input registers. The images
// and the operand are reached through pointers, hence the memory clobber. FNSAVE also
// reinitialises the host unit, so no state carries over to the next run.
#define NATIVE(insn)                                                                        \
    [](const FsaveImage *in, FsaveImage *out, uint8_t *mem, uint64_t *flags) {              \
        uint64_t f;                                                                         \
        asm volatile("frstor (%1)\n\t" insn "\n\tpushfq\n\tpopq %0\n\tfnsave (%2)"          \
                     : "=&r"(f)                                                             \
                     : "r"(in), "r"(out), "r"(mem)                                          \
                     : "memory", "cc");                                                     \
        *flags = f;                                                                         \
    }

// Starting from a copy of the input gives the instruction its own memory operand to write, so the
// caller can pass the same input to run_helpers afterwards.
X87State run_native(NativeFn fn, const X87State &in)
{
    FsaveImage i = to_image(in), o;
    X87State out = in;
    fn(&i, &o, out.mem, &out.eflags);
    from_image(o, &out);
    return out;
}

// Owns a value-initialised CPU record on the heap with its soft-float environments set up, which
// the helpers need before their first arithmetic.
struct Env {
    std::unique_ptr<X86CpuArchState> p{new X86CpuArchState()};
    Env() { cpu_init_fp_statuses(p.get()); }
};

// The counterpart of run_native: spreads the same input over the CPU record, runs the helper
// sequence and gathers the result in the same form. The record is reused from one input to the
// next, so whatever a case may read has to be set again here.
X87State run_helpers(X86CpuArchState *env, const std::function<void(X86CpuArchState *, uint8_t *)> &fn,
                     const X87State &in)
{
    env->fpuc = in.cw;
    // TOP is bits 11 to 13 of the status word: 0x3000 gives 6.
    env->fp_top = (in.sw >> 11) & 7;
    // TOP lives in fp_top, so its bits are removed from fpus; x87_status_word joins the two again
    // at the end.
    env->fpus = in.sw & ~0x3800;
    // Flags left by the previous input would otherwise be merged into this one's status word.
    env->x87_fp_status.exception_flags = 0;
    // The control word was assigned directly rather than through helper_fldcw, so the soft-float
    // environment has to be brought in line with it before any helper runs.
    update_fp_status(env);
    for (int i = 0; i < 8; i++) {
        // Stack order to physical order, modulo 8: with TOP at 6, ST0 is register 6, ST1 is 7 and
        // ST2 wraps to 0.
        int phys = (env->fp_top + i) & 7;
        env->fpregs[phys].low = in.st[i].sig;
        env->fpregs[phys].high = in.st[i].se;
        // The record keeps just an empty flag per register, 1 for empty. The other tag values
        // collapse to 0, and the full tag word is worked out again from the contents when the
        // result is read.
        env->fptags[phys] = ((in.tw >> (2 * phys)) & 3) == 3;
    }
    env->cc_src = 0;
    // A marker different from 0, the value the comparison helpers leave when they put flags in
    // cc_src. If it survives, the helpers set no flags and eflags is reported as 0 below.
    env->cc_op = 99;
    X87State out = in;
    fn(env, out.mem);
    out.cw = env->fpuc;
    out.sw = x87_status_word(env);
    out.tw = x87_full_tag_word(env);
    // TOP is read again after the helpers ran, so a push or pop shifts the stack order just as it
    // does in the host's image.
    for (int i = 0; i < 8; i++) {
        const X87Register &r = env->fpregs[(env->fp_top + i) & 7];
        out.st[i].sig = r.low;
        out.st[i].se = r.high;
    }
    out.eflags = env->cc_op == 0 ? env->cc_src : 0;
    return out;
}

// ---- Operands ---------------------------------------------------------------

std::vector<X80> special_operands()
{
    // The entries with a non-zero exponent and a clear bit 63 (unnormal, pseudo-infinity,
    // pseudo-NaN) matter most here, as the random generator below cannot produce them. Others sit
    // on conversion limits: 2^63 is one past the int64 range, 10^18 one past 18 BCD digits, and
    // 40000.5 is beyond int16.
    return {
        {0, 0},                                    // +0
        {0, 0x8000},                               // -0
        {0x8000000000000000ull, 0x3fff},           // 1
        {0x8000000000000000ull, 0xbfff},           // -1
        {0x8000000000000000ull, 0x4000},           // 2
        {0xc000000000000000ull, 0x4000},           // 3
        {0xc000000000000000ull, 0xc001},           // -6
        {0xaaaaaaaaaaaaaaabull, 0x3ffd},           // ~1/3
        {0xffffffffffffffffull, 0x7ffe},           // largest finite
        {0xffffffffffffffffull, 0xfffe},           // most negative finite
        {0x8000000000000000ull, 0x0001},           // smallest normal
        {0x0000000000000001ull, 0x0000},           // smallest denormal
        {0x4000000000000000ull, 0x8000},           // negative denormal
        {0x8000000000000000ull, 0x7fff},           // +inf
        {0x8000000000000000ull, 0xffff},           // -inf
        {0xc000000000000001ull, 0x7fff},           // quiet NaN
        {0x8000000000000001ull, 0xffff},           // signalling NaN
        {0xc000000000000000ull, 0xffff},           // default NaN
        {0x4000000000000000ull, 0x4000},           // unnormal
        {0x0000000000000000ull, 0x7fff},           // pseudo-infinity
        {0x4000000000000000ull, 0x7fff},           // pseudo-NaN
        {0x8000000000000000ull, 0x4063},           // 2^100
        {0x8000000000000000ull, 0x403e},           // 2^63
        {0xde0b6b3a76400000ull, 0x403a},           // 10^18
        {0xc000000000000000ull, 0x3ffe},           // 0.75
        {0xccccccccccccccccull, 0xbffd},           // ~-0.4
        {0x9c40800000000000ull, 0x400e},           // 40000.5
        {0xc933333333333333ull, 0x4005},           // ~100.6
        {0xb999999999999999ull, 0xc000},           // ~-2.9
    };
}

// The full cross product of the special values (29 x 29 = 841 pairs) followed by random_count
// generated pairs. The fixed seed makes a failing pair reproducible.
std::vector<std::pair<X80, X80>> operand_pairs(unsigned seed, int random_count)
{
    std::vector<X80> sp = special_operands();
    std::vector<std::pair<X80, X80>> out;
    for (const X80 &a : sp) {
        for (const X80 &b : sp) {
            out.push_back({a, b});
        }
    }
    std::mt19937_64 rng(seed);
    auto rnd = [&]() {
        X80 v;
        // Sets the integer bit, which a normal number needs; the denormal branch shifts it away
        // again.
        v.sig = rng() | 0x8000000000000000ull;
        // Five draws in eight are of moderate size; near-underflow, near-overflow and denormal
        // values take one each.
        unsigned kind = rng() % 8;
        uint16_t exp;
        if (kind < 5) {
            // Exponents from -70 to +69, so the gap between two operands can be smaller or larger
            // than the 64-bit significand.
            exp = (uint16_t)(0x3fff - 70 + rng() % 140);
        } else if (kind == 5) {
            exp = (uint16_t)(1 + rng() % 80);  // near underflow
        } else if (kind == 6) {
            // From 0x7ffe downwards, so the all-ones exponent of infinities and NaNs is not
            // reached.
            exp = (uint16_t)(0x7ffe - rng() % 80);  // near overflow
        } else {
            exp = 0;  // denormal
            // The shift is 1 to 63 places. It clears bit 63 yet keeps the significand non-zero,
            // since the bit that was at 63 lands at bit 0 or above.
            v.sig >>= 1 + rng() % 63;
        }
        v.se = (uint16_t)(exp | ((rng() & 1) << 15));
        return v;
    };
    for (int i = 0; i < random_count; i++) {
        X80 a = rnd(), b = rnd();
        if (i % 4 == 0) {
            // Close magnitudes: cancellation in add and subtract.
            b.se = (uint16_t)((a.se & 0x7fff) | (b.se & 0x8000));
            // With equal exponents and at most the low 16 bits different, a subtraction of like
            // signs cancels 48 or more leading bits.
            b.sig = a.sig ^ (rng() & 0xffff);
        }
        out.push_back({a, b});
    }
    return out;
}

// Every precision control and rounding control, all exceptions masked.
std::vector<uint16_t> control_words()
{
    std::vector<uint16_t> cws;
    // Value 1 is a reserved precision encoding and is left out of the host comparison; a test
    // further down checks it against a fixed result.
    for (unsigned pc : {0u, 2u, 3u}) {
        for (unsigned rc = 0; rc < 4; rc++) {
            // Precision control goes to bits 8 and 9, rounding control to bits 10 and 11.
            // Precision 3 with rounding 0 gives 0x37f, and precision 2 with rounding 3 gives
            // 0xe7f.
            cws.push_back((uint16_t)(0x7f | 0x40 | (pc << 8) | (rc << 10)));
        }
    }
    return cws;
}

// ---- Cases ------------------------------------------------------------------

typedef std::function<void(X86CpuArchState *, uint8_t *)> HelperFn;

// One instruction in both forms. The helper sequence has to cover the whole instruction, including
// any push or pop, because TOP, the tags and all eight registers are compared.
struct Case {
    const char *name;
    NativeFn native;
    HelperFn helpers;
    uint16_t sw_mask;      // status bits compared
    bool compare_eflags;   // FCOMI family
    // Status bits left out for this input, where the helpers deliberately
    // differ from the host (see the callers).
    uint16_t (*departures)(const X87State &in) = nullptr;
};

// Zero exponent with a non-zero significand. Signed zeros are excluded; a value with bit 63 set
// and a zero exponent counts as well.
bool is_denormal(const X80 &v)
{
    return (v.se & 0x7fff) == 0 && v.sig != 0;
}

// FSCALE discards the flags of converting the scale to an integer (a
// denormal scale reports no DE), and an infinite or NaN scale decides the
// result without reading the value.
uint16_t fscale_departures(const X87State &in)
{
    // An all-ones exponent covers infinities, NaNs and their pseudo forms alike.
    bool special_scale = (in.st[1].se & 0x7fff) == 0x7fff;
    // The conditional operator binds looser than ||, so either condition on its own drops DE from
    // the comparison.
    return is_denormal(in.st[1]) || (is_denormal(in.st[0]) && special_scale) ? FPUS_DE : 0;
}

// FSQRT of a value with the sign bit set sets C2 (and clears C0, C1, C3)
// before computing; the host leaves them undefined.
uint16_t fsqrt_departures(const X87State &in)
{
    // The test is on the sign bit and not on the value, so -0 is included. C1 is missing from the
    // set because the FSQRT case already uses kNoC1.
    return (in.st[0].se & 0x8000) ? (FPUS_C0 | FPUS_C2 | FPUS_C3) : 0;
}

// Narrowing a denormal: the helpers report the denormal operand (DE), as
// every other operation does; hosts differ on it.
uint16_t narrow_departures(const X87State &in)
{
    return is_denormal(in.st[0]) ? FPUS_DE : 0;
}

// C1 after rounding arithmetic is the host's round-up indication, which
// the helpers do not model; it is left out of those comparisons.
constexpr uint16_t kAllSw = 0xffff;
// Everything but bit 9: 0xfdff.
constexpr uint16_t kNoC1 = 0xffff & ~FPUS_C1;

// The ST0,FT0 helpers take their second operand from FT0, so a register form has to copy ST1 there
// first.
void load_ft0_st1(X86CpuArchState *env)
{
    helper_fmov_FT0_STN(env, 1);
}

std::vector<Case> arithmetic_cases()
{
    // Opcode bytes fix the operand direction, as AT&T mnemonics swap fsub with fsubr and fdiv with
    // fdivr when the destination is not ST0. The D8 forms write ST0 and go through FT0; the DC
    // forms write ST1 and use the STN helpers directly. Comparisons and the partial remainders
    // compare the full status word because C1 has a defined value for them: the remainders return
    // a quotient bit in it.
    return {
        {"fadd st,st1", NATIVE(".byte 0xd8,0xc1"),
         [](X86CpuArchState *e, uint8_t *) { load_ft0_st1(e); helper_fadd_ST0_FT0(e); }, kNoC1, false},
        {"fmul st,st1", NATIVE(".byte 0xd8,0xc9"),
         [](X86CpuArchState *e, uint8_t *) { load_ft0_st1(e); helper_fmul_ST0_FT0(e); }, kNoC1, false},
        {"fsub st,st1", NATIVE(".byte 0xd8,0xe1"),
         [](X86CpuArchState *e, uint8_t *) { load_ft0_st1(e); helper_fsub_ST0_FT0(e); }, kNoC1, false},
        {"fsubr st,st1", NATIVE(".byte 0xd8,0xe9"),
         [](X86CpuArchState *e, uint8_t *) { load_ft0_st1(e); helper_fsubr_ST0_FT0(e); }, kNoC1, false},
        {"fdiv st,st1", NATIVE(".byte 0xd8,0xf1"),
         [](X86CpuArchState *e, uint8_t *) { load_ft0_st1(e); helper_fdiv_ST0_FT0(e); }, kNoC1, false},
        {"fdivr st,st1", NATIVE(".byte 0xd8,0xf9"),
         [](X86CpuArchState *e, uint8_t *) { load_ft0_st1(e); helper_fdivr_ST0_FT0(e); }, kNoC1, false},
        {"fadd st1,st", NATIVE(".byte 0xdc,0xc1"),
         [](X86CpuArchState *e, uint8_t *) { helper_fadd_STN_ST0(e, 1); }, kNoC1, false},
        {"fmul st1,st", NATIVE(".byte 0xdc,0xc9"),
         [](X86CpuArchState *e, uint8_t *) { helper_fmul_STN_ST0(e, 1); }, kNoC1, false},
        {"fsub st1,st", NATIVE(".byte 0xdc,0xe9"),
         [](X86CpuArchState *e, uint8_t *) { helper_fsub_STN_ST0(e, 1); }, kNoC1, false},
        {"fsubr st1,st", NATIVE(".byte 0xdc,0xe1"),
         [](X86CpuArchState *e, uint8_t *) { helper_fsubr_STN_ST0(e, 1); }, kNoC1, false},
        {"fdiv st1,st", NATIVE(".byte 0xdc,0xf9"),
         [](X86CpuArchState *e, uint8_t *) { helper_fdiv_STN_ST0(e, 1); }, kNoC1, false},
        {"fdivr st1,st", NATIVE(".byte 0xdc,0xf1"),
         [](X86CpuArchState *e, uint8_t *) { helper_fdivr_STN_ST0(e, 1); }, kNoC1, false},
        {"fcom st1", NATIVE(".byte 0xd8,0xd1"),
         [](X86CpuArchState *e, uint8_t *) { load_ft0_st1(e); helper_fcom_ST0_FT0(e); }, kAllSw, false},
        {"fucom st1", NATIVE(".byte 0xdd,0xe1"),
         [](X86CpuArchState *e, uint8_t *) { load_ft0_st1(e); helper_fucom_ST0_FT0(e); }, kAllSw, false},
        {"fcomi st1", NATIVE(".byte 0xdb,0xf1"),
         [](X86CpuArchState *e, uint8_t *) { load_ft0_st1(e); helper_fcomi_ST0_FT0(e); }, kAllSw, true},
        {"fucomi st1", NATIVE(".byte 0xdb,0xe9"),
         [](X86CpuArchState *e, uint8_t *) { load_ft0_st1(e); helper_fucomi_ST0_FT0(e); }, kAllSw, true},
        {"fscale", NATIVE(".byte 0xd9,0xfd"),
         [](X86CpuArchState *e, uint8_t *) { helper_fscale(e); }, kNoC1, false, fscale_departures},
        {"fprem", NATIVE(".byte 0xd9,0xf8"),
         [](X86CpuArchState *e, uint8_t *) { helper_fprem(e); }, kAllSw, false},
        {"fprem1", NATIVE(".byte 0xd9,0xf5"),
         [](X86CpuArchState *e, uint8_t *) { helper_fprem1(e); }, kAllSw, false},
        {"fxch st1", NATIVE(".byte 0xd9,0xc9"),
         [](X86CpuArchState *e, uint8_t *) { helper_fxchg_ST0_STN(e, 1); }, kNoC1, false},
        {"fstp st1", NATIVE(".byte 0xdd,0xd9"),
         [](X86CpuArchState *e, uint8_t *) { helper_fmov_STN_ST0(e, 1); helper_fpop(e); }, kNoC1, false},
    };
}

std::vector<Case> unary_cases()
{
    // Order matters in the helper sequences. The stores take their value before helper_fpop, since
    // the pop makes another register ST0. fld st1 copies ST1 to FT0 before helper_fpush, after
    // which the same register would be ST2. The constants push first because their helpers write
    // ST0 in place. ftst is a comparison against a zero placed in FT0.
    return {
        {"fsqrt", NATIVE(".byte 0xd9,0xfa"), [](X86CpuArchState *e, uint8_t *) { helper_fsqrt(e); }, kNoC1,
         false, fsqrt_departures},
        {"frndint", NATIVE(".byte 0xd9,0xfc"), [](X86CpuArchState *e, uint8_t *) { helper_frndint(e); }, kNoC1,
         false},
        {"fxtract", NATIVE(".byte 0xd9,0xf4"), [](X86CpuArchState *e, uint8_t *) { helper_fxtract(e); }, kNoC1,
         false},
        {"fchs", NATIVE(".byte 0xd9,0xe0"), [](X86CpuArchState *e, uint8_t *) { helper_fchs_ST0(e); }, kNoC1,
         false},
        {"fabs", NATIVE(".byte 0xd9,0xe1"), [](X86CpuArchState *e, uint8_t *) { helper_fabs_ST0(e); }, kNoC1,
         false},
        {"fxam", NATIVE(".byte 0xd9,0xe5"), [](X86CpuArchState *e, uint8_t *) { helper_fxam_ST0(e); }, kAllSw,
         false},
        {"ftst", NATIVE(".byte 0xd9,0xe4"),
         [](X86CpuArchState *e, uint8_t *) { helper_fldz_FT0(e); helper_fcom_ST0_FT0(e); }, kAllSw, false},
        {"fld st1", NATIVE(".byte 0xd9,0xc1"),
         [](X86CpuArchState *e, uint8_t *) { helper_fmov_FT0_STN(e, 1); helper_fpush(e); helper_fmov_ST0_FT0(e); },
         kNoC1, false},
        {"fincstp", NATIVE(".byte 0xd9,0xf7"), [](X86CpuArchState *e, uint8_t *) { helper_fincstp(e); }, kAllSw,
         false},
        {"fdecstp", NATIVE(".byte 0xd9,0xf6"), [](X86CpuArchState *e, uint8_t *) { helper_fdecstp(e); }, kAllSw,
         false},
        {"ffree st1", NATIVE(".byte 0xdd,0xc1"), [](X86CpuArchState *e, uint8_t *) { helper_ffree_STN(e, 1); },
         kAllSw, false},
        {"fstps m32", NATIVE("fstps (%3)"),
         [](X86CpuArchState *e, uint8_t *m) { uint32_t v = helper_fsts_ST0(e); memcpy(m, &v, 4); helper_fpop(e); },
         kNoC1, false, narrow_departures},
        {"fstpl m64", NATIVE("fstpl (%3)"),
         [](X86CpuArchState *e, uint8_t *m) { uint64_t v = helper_fstl_ST0(e); memcpy(m, &v, 8); helper_fpop(e); },
         kNoC1, false, narrow_departures},
        {"fistps m16", NATIVE("fistps (%3)"),
         [](X86CpuArchState *e, uint8_t *m) { int16_t v = (int16_t)helper_fist_ST0(e); memcpy(m, &v, 2); helper_fpop(e); },
         kNoC1, false},
        {"fistpl m32", NATIVE("fistpl (%3)"),
         [](X86CpuArchState *e, uint8_t *m) { int32_t v = helper_fistl_ST0(e); memcpy(m, &v, 4); helper_fpop(e); },
         kNoC1, false},
        {"fistpll m64", NATIVE("fistpll (%3)"),
         [](X86CpuArchState *e, uint8_t *m) { int64_t v = helper_fistll_ST0(e); memcpy(m, &v, 8); helper_fpop(e); },
         kNoC1, false},
        {"fisttps m16", NATIVE("fisttps (%3)"),
         [](X86CpuArchState *e, uint8_t *m) { int16_t v = (int16_t)helper_fistt_ST0(e); memcpy(m, &v, 2); helper_fpop(e); },
         kNoC1, false},
        {"fisttpl m32", NATIVE("fisttpl (%3)"),
         [](X86CpuArchState *e, uint8_t *m) { int32_t v = helper_fisttl_ST0(e); memcpy(m, &v, 4); helper_fpop(e); },
         kNoC1, false},
        {"fisttpll m64", NATIVE("fisttpll (%3)"),
         [](X86CpuArchState *e, uint8_t *m) { int64_t v = helper_fisttll_ST0(e); memcpy(m, &v, 8); helper_fpop(e); },
         kNoC1, false},
        {"fbstp m80", NATIVE("fbstp (%3)"),
         [](X86CpuArchState *e, uint8_t *m) { x87_fbst_bytes(e, m); helper_fpop(e); }, kNoC1, false},
        {"fld1", NATIVE(".byte 0xd9,0xe8"), [](X86CpuArchState *e, uint8_t *) { helper_fpush(e); helper_fld1_ST0(e); },
         kNoC1, false},
        {"fldl2t", NATIVE(".byte 0xd9,0xe9"),
         [](X86CpuArchState *e, uint8_t *) { helper_fpush(e); helper_fldl2t_ST0(e); }, kNoC1, false},
        {"fldl2e", NATIVE(".byte 0xd9,0xea"),
         [](X86CpuArchState *e, uint8_t *) { helper_fpush(e); helper_fldl2e_ST0(e); }, kNoC1, false},
        {"fldpi", NATIVE(".byte 0xd9,0xeb"),
         [](X86CpuArchState *e, uint8_t *) { helper_fpush(e); helper_fldpi_ST0(e); }, kNoC1, false},
        {"fldlg2", NATIVE(".byte 0xd9,0xec"),
         [](X86CpuArchState *e, uint8_t *) { helper_fpush(e); helper_fldlg2_ST0(e); }, kNoC1, false},
        {"fldln2", NATIVE(".byte 0xd9,0xed"),
         [](X86CpuArchState *e, uint8_t *) { helper_fpush(e); helper_fldln2_ST0(e); }, kNoC1, false},
        {"fldz", NATIVE(".byte 0xd9,0xee"), [](X86CpuArchState *e, uint8_t *) { helper_fpush(e); helper_fldz_ST0(e); },
         kNoC1, false},
    };
}

// Sign and exponent come first, so 1.0 prints as 3fff:8000000000000000.
std::string hex80(const X80 &v)
{
    char b[40];
    snprintf(b, sizeof b, "%04x:%016llx", v.se, (unsigned long long)v.sig);
    return b;
}

std::string describe(const X87State &s)
{
    char b[200];
    // The strings returned by hex80 live until the end of this statement, so the c_str pointers
    // stay valid for the whole call.
    snprintf(b, sizeof b, "cw %04x sw %04x tw %04x st0 %s st1 %s st2 %s eflags %02llx", s.cw, s.sw, s.tw,
             hex80(s.st[0]).c_str(), hex80(s.st[1]).c_str(), hex80(s.st[7]).c_str(),
             (unsigned long long)(s.eflags & 0x8d5));
    return b;
}

// Compares host and helpers over the operands; returns the mismatch count
// and reports the first few.
int compare_case(X86CpuArchState *env, const Case &c, const X87State &in)
{
    // Handles a single input and returns 1 or 0, which the callers subtract from their budget of
    // reports.
    X87State n = run_native(c.native, in);
    X87State h = run_helpers(env, c.helpers, in);
    // Bits the case's departures function names for this input are taken out too. For a narrowing
    // store of a denormal, 0xfdff loses DE (bit 1) and becomes 0xfdfd.
    uint16_t mask = c.sw_mask & (uint16_t)~(c.departures ? c.departures(in) : 0);
    // The status word comparison includes TOP, so an unbalanced push or pop is caught even when
    // the register contents happen to agree.
    bool same = n.cw == h.cw && (n.sw & mask) == (h.sw & mask) && n.tw == h.tw &&
                memcmp(n.mem, h.mem, sizeof n.mem) == 0;
    // Empty registers are compared as well: an instruction must leave their stale contents alone.
    for (int i = 0; i < 8 && same; i++) {
        same = n.st[i].sig == h.st[i].sig && n.st[i].se == h.st[i].se;
    }
    if (c.compare_eflags) {
        // 0x8d5 selects CF, PF, AF, ZF, SF and OF. The host value comes from pushfq and also
        // carries system flags the helpers know nothing about.
        same = same && (n.eflags & 0x8d5) == (h.eflags & 0x8d5);
    }
    if (!same) {
        // A non-fatal failure, so the loops go on to further inputs until the budget is spent.
        ADD_FAILURE() << c.name << "\n  input  " << describe(in) << "\n  host   " << describe(n)
                      << "\n  helper " << describe(h);
        return 1;
    }
    return 0;
}

// Inputs: ST0 = a, ST1 = b at TOP 6, the other six registers empty (their
// contents are stale values, as they would be after pops).
X87State make_input(uint16_t cw, const X80 &a, const X80 &b)
{
    X87State s;
    s.cw = cw;
    // TOP 6 leaves register 5 empty for an instruction that pushes, and two valid registers are
    // enough for one that pops.
    s.sw = 6 << 11;
    s.st[0] = a;
    s.st[1] = b;
    for (int i = 2; i < 8; i++) {
        // The contents differ per register (ST2 is 4001:8000000000000002), so reading or rotating
        // to the wrong one changes the result.
        s.st[i] = X80{0x8000000000000000ull + (uint64_t)i, (uint16_t)(0x3fff + i)};
    }
    // physical 6 and 7 valid, 0-5 empty
    s.tw = 0x0fff;
    return s;
}

// One CPU record serves all cases of a test; run_helpers reloads the x87 state for every input,
// which is what makes the sharing work.
class HostX87 : public ::testing::Test {
  protected:
    Env env;
    // Report at most this many mismatches per test.
    int budget = 20;
    // Runs each case under every control word and every operand pair.
    void check(const std::vector<Case> &cases, const std::vector<std::pair<X80, X80>> &pairs)
    {
        for (const Case &c : cases) {
            // A fresh allowance of three reports for each instruction, so one failing helper does
            // not use up the reports of those after it.
            budget = 3;
            for (uint16_t cw : control_words()) {
                for (const auto &ab : pairs) {
                    // Once the allowance is gone the remaining inputs of this case are skipped
                    // without running either side.
                    if (budget > 0) {
                        budget -= compare_case(env.p.get(), c, make_input(cw, ab.first, ab.second));
                    }
                }
            }
        }
    }
};

TEST_F(HostX87, BinaryArithmeticAndCompares)
{
    // 841 special and 3000 random pairs under 12 control words: 46092 inputs for each instruction.
    check(arithmetic_cases(), operand_pairs(1, 3000));
}

TEST_F(HostX87, UnaryStoresAndConstants)
{
    // ST1 still matters to a few of these cases, such as fld st1 and ffree st1, so the operands
    // come in pairs here too.
    check(unary_cases(), operand_pairs(2, 1000));
}

}  // namespace

namespace {

// Memory operands loaded by the host and by the helpers.
struct LoadCase {
    const char *name;
    NativeFn native;
    HelperFn helpers;
    // Operand length in bytes, which selects the set of values memory_operands generates.
    int size;
};

// Copying avoids alignment and aliasing trouble with the byte buffer. The type also picks the
// extension: bytes 00 80 read as int16_t give -32768, which is what filds must pass on as a 32-bit
// integer.
template <typename T> T rd(const uint8_t *m)
{
    T v;
    memcpy(&v, m, sizeof v);
    return v;
}

std::vector<LoadCase> load_cases()
{
    // Unlike the constant helpers, the ST0 load helpers and x87_fbld_bytes do their own push, so
    // none is written here. The FT0 loads leave the stack as it is and are followed by the
    // operation itself.
    return {
        {"flds m32", NATIVE("flds (%3)"), [](X86CpuArchState *e, uint8_t *m) { helper_flds_ST0(e, rd<uint32_t>(m)); }, 4},
        {"fldl m64", NATIVE("fldl (%3)"), [](X86CpuArchState *e, uint8_t *m) { helper_fldl_ST0(e, rd<uint64_t>(m)); }, 8},
        {"filds m16", NATIVE("filds (%3)"), [](X86CpuArchState *e, uint8_t *m) { helper_fildl_ST0(e, rd<int16_t>(m)); }, 2},
        {"fildl m32", NATIVE("fildl (%3)"), [](X86CpuArchState *e, uint8_t *m) { helper_fildl_ST0(e, rd<int32_t>(m)); }, 4},
        {"fildll m64", NATIVE("fildll (%3)"), [](X86CpuArchState *e, uint8_t *m) { helper_fildll_ST0(e, rd<int64_t>(m)); }, 8},
        {"fadds m32", NATIVE("fadds (%3)"),
         [](X86CpuArchState *e, uint8_t *m) { helper_flds_FT0(e, rd<uint32_t>(m)); helper_fadd_ST0_FT0(e); }, 4},
        {"fmull m64", NATIVE("fmull (%3)"),
         [](X86CpuArchState *e, uint8_t *m) { helper_fldl_FT0(e, rd<uint64_t>(m)); helper_fmul_ST0_FT0(e); }, 8},
        {"fcoms m32", NATIVE("fcoms (%3)"),
         [](X86CpuArchState *e, uint8_t *m) { helper_flds_FT0(e, rd<uint32_t>(m)); helper_fcom_ST0_FT0(e); }, 4},
        {"fbld m80", NATIVE("fbld (%3)"), [](X86CpuArchState *e, uint8_t *m) { x87_fbld_bytes(e, m); }, 10},
    };
}

std::vector<std::vector<uint8_t>> memory_operands(int size, unsigned seed)
{
    std::vector<std::vector<uint8_t>> out;
    std::mt19937_64 rng(seed);
    // Keeps the low n bytes of v and zeroes the rest of a 16-byte buffer. The limit of 8 stops the
    // copy from reading past v.
    auto bytes = [](uint64_t v, int n) {
        std::vector<uint8_t> b(16, 0);
        memcpy(b.data(), &v, n > 8 ? 8 : n);
        return b;
    };
    if (size == 10) {
        for (int i = 0; i < 300; i++) {
            std::vector<uint8_t> b(16, 0);
            // Lengths run from 0 to 18 digits, the most the format holds.
            int digits = i % 19;
            for (int d = 0; d < digits; d++) {
                // Two digits per byte, the lower one in the low nibble: digit 3 goes to the high
                // nibble of byte 1. Each nibble is 0 to 9, so the images are valid BCD.
                b[d / 2] |= (uint8_t)((rng() % 10) << (4 * (d % 2)));
            }
            // Byte 9 carries the sign in its top bit. Entry 0 has no digits and is plus zero;
            // entry 19 has none either but is odd, which gives minus zero.
            b[9] = (i & 1) ? 0x80 : 0;
            out.push_back(b);
        }
        return out;
    }
    std::vector<uint64_t> special;
    if (size == 4) {
        // The same patterns feed the integer loads, where they are plain numbers: 0x80000000 is -0
        // to flds and INT32_MIN to fildl.
        special = {0, 0x80000000, 0x3f800000, 0x7f800000, 0xff800000, 0x7fc00001, 0x7f800001, 0x00000001,
                   0x807fffff, 0x7f7fffff, 0x7fffffff, 0x80000001, 0x4b7fffff};
    } else if (size == 8) {
        special = {0, 0x8000000000000000ull, 0x3ff0000000000000ull, 0x7ff0000000000000ull, 0x7ff8000000000001ull,
                   0x7ff0000000000001ull, 1, 0x800fffffffffffffull, 0x7fefffffffffffffull, 0x7fffffffffffffffull,
                   0x8000000000000001ull};
    } else {
        // Two-byte integers around the sign change: 0x7fff is 32767, 0x8000 is -32768 and 0xffff
        // is -1.
        special = {0, 1, 0x7fff, 0x8000, 0xffff};
    }
    for (uint64_t v : special) {
        out.push_back(bytes(v, size));
    }
    for (int i = 0; i < 300; i++) {
        uint64_t v = rng();
        if (i % 3 == 0) {
            // Shifting a third of the values by 0 to 63 places adds small integers and short bit
            // patterns that uniform 64-bit values would hardly ever contain.
            v >>= rng() % 64;
        }
        out.push_back(bytes(v, size));
    }
    return out;
}

TEST_F(HostX87, MemoryLoads)
{
    std::vector<X80> firsts = special_operands();
    for (const LoadCase &lc : load_cases()) {
        budget = 3;
        // Built from the LoadCase so that compare_case can be reused; no load case compares EFLAGS
        // or has departures.
        Case c{lc.name, lc.native, lc.helpers, kNoC1, false};
        // A memory operand is converted into FT0 before the operation: a
        // signalling NaN is already quiet when it meets a NaN in ST0 (the
        // larger significand then wins), and a denormal reports DE even
        // next to a NaN. Those pairs are left to the special-case tests.
        bool via_ft0 = strncmp(lc.name, "fadd", 4) == 0 || strncmp(lc.name, "fmul", 4) == 0 ||
                       strncmp(lc.name, "fcom", 4) == 0;
        for (uint16_t cw : control_words()) {
            for (const auto &m : memory_operands(lc.size, 7)) {
                // Every fifth special value is enough beside the many memory operands: +0, 3, the
                // smallest normal, a quiet NaN, the pseudo-NaN and about -0.4.
                for (size_t k = 0; k < firsts.size(); k += 5) {
                    // An all-ones exponent in ST0 also excludes the pseudo-NaN.
                    if (via_ft0 && (firsts[k].se & 0x7fff) == 0x7fff) {
                        continue;
                    }
                    X87State in = make_input(cw, firsts[k], firsts[(k + 3) % firsts.size()]);
                    // Copies 16 bytes, so every buffer from memory_operands must be that long
                    // whatever the operand size.
                    memcpy(in.mem, m.data(), sizeof in.mem);
                    if (budget > 0) {
                        budget -= compare_case(env.p.get(), c, in);
                    }
                }
            }
        }
    }
}

}  // namespace

namespace {

// Checks the helpers against written-out results and needs no host run, so it can cover states the
// comparison leaves out, such as unmasked exceptions and the reserved precision encoding.
class X87Helpers : public ::testing::Test {
  protected:
    Env e;
    // Declared after e because members are initialised in order and this one reads e.
    X86CpuArchState *env = e.p.get();
    void SetUp() override
    {
        helper_fninit(env);
        update_fp_status(env);
    }
    // Writes the raw bits after the push, without any conversion, so NaNs and denormals arrive
    // unchanged and raise no flags. fp_top must be read after helper_fpush, which moves it.
    void push(uint64_t sig, uint16_t se)
    {
        helper_fpush(env);
        X87Register &r = env->fpregs[env->fp_top];
        r.low = sig;
        r.high = se;
    }
    X87Register &st(int i) { return env->fpregs[(env->fp_top + i) & 7]; }
};

TEST_F(X87Helpers, InitStatusAndControlWords)
{
    // A mark to show that FNINIT empties the tags but keeps the register contents.
    env->fpregs[3].low = 1234;
    helper_fninit(env);
    EXPECT_EQ(helper_fnstsw(env), 0u);
    EXPECT_EQ(helper_fnstcw(env), 0x37fu);
    EXPECT_EQ(x87_full_tag_word(env), 0xffff);
    EXPECT_EQ(env->fpregs[3].low, 1234u);
    // TOP 5 must read back as 0x2800 although the bits planted in fpus would say 7.
    env->fp_top = 5;
    env->fpus = 0x3800;  // stale TOP bits are never read
    EXPECT_EQ(helper_fnstsw(env), 5u << 11);
    helper_fdecstp(env);
    // Decrementing from 0 wraps to 7. The four condition bits (0x4700) are cleared, and register 7
    // stays tagged empty because only TOP moves.
    env->fp_top = 0;
    env->fpus = 0x4700;
    helper_fdecstp(env);
    EXPECT_EQ(env->fp_top, 7u);
    EXPECT_EQ(env->fpus & 0x4700, 0);
    EXPECT_EQ(env->fptags[7], 1);
}

TEST_F(X87Helpers, PrecisionControlAndExceptionMerging)
{
    // Precision control 2 keeps 53 bits, 0 keeps 24, and the reserved value 1 is expected to act
    // as full precision. For 1/3 the bits dropped at 53 are below half, so the result rounds down
    // to ...a800; at 24 they are above half, so aaaaaa becomes aaaaab.
    struct {
        uint16_t cw;
        uint64_t sig;  // of 1/3
    } rows[] = {{0x027f, 0xaaaaaaaaaaaaa800ull}, {0x017f, 0xaaaaaaaaaaaaaaabull}, {0x007f, 0xaaaaab0000000000ull}};
    for (const auto &r : rows) {
        helper_fninit(env);
        helper_fldcw(env, r.cw);
        push(0x8000000000000000ull, 0x3fff);
        // FT0 is written directly, which keeps the 3 exact and leaves the division as the only
        // source of flags.
        env->fp_temp = X87Register{0xc000000000000000ull, 0x4000};
        helper_fdiv_ST0_FT0(env);
        EXPECT_EQ(st(0).low, r.sig) << std::hex << r.cw;
        EXPECT_EQ(helper_fnstsw(env) & 0xff, (unsigned)FPUS_PE);
    }
    // Division by zero: masked sets ZE only, unmasked also ES and B.
    for (uint16_t cw : {0x037f, 0x037b}) {
        helper_fninit(env);
        helper_fldcw(env, cw);
        push(0x8000000000000000ull, 0x3fff);
        helper_fldz_FT0(env);
        helper_fdiv_ST0_FT0(env);
        uint16_t want = cw == 0x037f ? FPUS_ZE : (FPUS_ZE | FPUS_SE | FPUS_B);
        // Removes TOP, which the push has moved, before comparing the whole word: 0x0004 when
        // masked, 0x8084 when not.
        EXPECT_EQ(helper_fnstsw(env) & 0xffff & ~0x3800, want);
    }
    // A later inexact-only result keeps ES and B while an unmasked IE stays.
    helper_fninit(env);
    helper_fldcw(env, 0x037e);
    // IE is planted without SE or B. The division itself raises just the masked PE, so SE and B
    // can appear only if the helper weighs all sticky flags against the masks and not merely the
    // new one.
    env->fpus = FPUS_IE;
    push(0x8000000000000000ull, 0x3fff);
    env->fp_temp = X87Register{0xc000000000000000ull, 0x4000};
    helper_fdiv_ST0_FT0(env);
    EXPECT_EQ(env->fpus & (FPUS_SE | FPUS_B | FPUS_PE | FPUS_IE), FPUS_SE | FPUS_B | FPUS_PE | FPUS_IE);
    env->fpus |= FPUS_C3 | FPUS_C0;
    // Clears the exception flags with SE and B but must keep the condition bits.
    helper_fclex(env);
    EXPECT_EQ(env->fpus, FPUS_C3 | FPUS_C0);
}

TEST_F(X87Helpers, IntegerAndBcdConversions)
{
    push(0x9c40800000000000ull, 0x400e);  // 40000.5
    // Out of the 16-bit range, so the result is the integer indefinite and IE replaces PE,
    // although the value also has a fraction.
    EXPECT_EQ(helper_fist_ST0(env), -32768);
    EXPECT_EQ(env->fpus & 0x3f, FPUS_IE);
    helper_fninit(env);
    push(0xc933333333333333ull, 0x4005);  // 100.6
    EXPECT_EQ(helper_fist_ST0(env), 101);
    EXPECT_EQ(env->fpus & 0x3f, FPUS_PE);
    push(0xc000000000000001ull, 0x7fff);
    EXPECT_EQ(helper_fistl_ST0(env), INT32_MIN);
    EXPECT_TRUE(env->fpus & FPUS_IE);
    push(0xb999999999999999ull, 0xc000);  // -2.9
    // The fraction is dropped whatever the rounding control says; rounding to nearest would give
    // -3.
    EXPECT_EQ(helper_fisttll_ST0(env), -2);

    // Under PC = single a pushed integer is exact, an FT0 operand rounded.
    helper_fninit(env);
    helper_fldcw(env, 0x007f);
    // 0x7fffffff has 31 significant bits. The push keeps them all, with exponent 0x401d (30),
    // while the FT0 load rounds to 24 bits and carries up to 2^31, exponent 0x401e.
    helper_fildl_ST0(env, 0x7fffffff);
    EXPECT_EQ(st(0).low, 0xfffffffe00000000ull);
    EXPECT_EQ(st(0).high, 0x401d);
    helper_fildl_FT0(env, 0x7fffffff);
    EXPECT_EQ(env->fp_temp.low, 0x8000000000000000ull);
    EXPECT_EQ(env->fp_temp.high, 0x401e);

    // FBSTP of -0.4 stores minus zero; 10^18 the indefinite with IE only.
    helper_fninit(env);
    push(0xccccccccccccccccull, 0xbffd);
    uint8_t b[10];
    x87_fbst_bytes(env, b);
    const uint8_t minus_zero[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(memcmp(b, minus_zero, 10), 0);
    helper_fninit(env);
    // 10^18 has 19 digits and the format holds 18, so it is the smallest power of ten that does
    // not fit.
    push(0xde0b6b3a76400000ull, 0x403a);
    x87_fbst_bytes(env, b);
    const uint8_t indefinite[10] = {0, 0, 0, 0, 0, 0, 0, 0xc0, 0xff, 0xff};
    EXPECT_EQ(memcmp(b, indefinite, 10), 0);
    EXPECT_EQ(env->fpus & 0x3f, FPUS_IE);
    // Loading the image back must keep the sign: zero digits with the sign bit set become -0.
    x87_fbld_bytes(env, minus_zero);
    EXPECT_EQ(st(0).high, 0x8000);
    EXPECT_EQ(st(0).low, 0u);
}

TEST_F(X87Helpers, SpecialArithmetic)
{
    // FSQRT of -0 gives -0 and sets C2; of -1 the default NaN with IE.
    push(0, 0x8000);
    helper_fsqrt(env);
    EXPECT_EQ(st(0).high, 0x8000);
    EXPECT_TRUE(env->fpus & FPUS_C2);
    push(0x8000000000000000ull, 0xbfff);
    helper_fsqrt(env);
    EXPECT_EQ(st(0).high, 0xffff);
    EXPECT_EQ(st(0).low, 0xc000000000000000ull);
    EXPECT_TRUE(env->fpus & FPUS_IE);

    // FXTRACT of the smallest denormal: -16445 and DE.
    helper_fninit(env);
    // The value is 2^-16445, as -16382 - 63 = -16445. The significand 1.0 ends up in ST0 and the
    // exponent below it in ST1.
    push(1, 0);
    helper_fxtract(env);
    EXPECT_EQ(st(0).high, 0x3fff);
    EXPECT_EQ(st(0).low, 0x8000000000000000ull);
    EXPECT_TRUE(env->fpus & FPUS_DE);
    // A separate soft-float status, so reading the exponent back does not touch the flags of the
    // record under test.
    FloatStatus s = float_status_x86_x87();
    EXPECT_EQ(floatx80_to_int32(floatx80{st(1).low, st(1).high}, &s), -16445);

    // FPREM of 2^100 by 3, repeated until C2 clears, is the exact remainder
    // (2^100 mod 3 = 1) with the low quotient bits in C0, C3, C1.
    helper_fninit(env);
    push(0xc000000000000000ull, 0x4000);  // ST1 = 3
    push(0x8000000000000000ull, 0x4063);  // ST0 = 2^100
    int rounds = 0;
    // The exponents are 100 and 1, too far apart for one step, so the first call sets C2 and
    // leaves a partial remainder in ST0. The limit of 10 ends the loop if C2 never clears.
    do {
        helper_fprem(env);
        rounds++;
    } while ((env->fpus & FPUS_C2) && rounds < 10);
    EXPECT_GT(rounds, 1);
    EXPECT_EQ(st(0).high, 0x3fff);
    EXPECT_EQ(st(0).low, 0x8000000000000000ull);
    // (2^100 - 1) / 3 = 0x555...5: bits 2, 1, 0 = 1, 0, 1.
    EXPECT_EQ(env->fpus & (FPUS_C0 | FPUS_C3 | FPUS_C1), FPUS_C0 | FPUS_C1);

    // FPREM1 of 5 by 3 gives -1, FPREM gives 2.
    for (bool nearest : {true, false}) {
        helper_fninit(env);
        push(0xc000000000000000ull, 0x4000);
        push(0xa000000000000000ull, 0x4001);
        // 5 / 3 is about 1.67. FPREM1 rounds the quotient to 2 and leaves 5 - 6 = -1; FPREM
        // truncates it to 1 and leaves 2. Both have the same significand, so the sign and exponent
        // tell them apart.
        nearest ? helper_fprem1(env) : helper_fprem(env);
        EXPECT_EQ(st(0).high, nearest ? 0xbfff : 0x4000);
        EXPECT_EQ(st(0).low, 0x8000000000000000ull);
    }

    // Constants follow the rounding control.
    struct {
        void (*fn)(X86CpuArchState *);
        unsigned rc;
        uint64_t sig;
    } consts[] = {
        {helper_fldpi_ST0, 3, 0xc90fdaa22168c234ull}, {helper_fldpi_ST0, 2, 0xc90fdaa22168c235ull},
        {helper_fldl2t_ST0, 0, 0xd49a784bcd1b8afeull}, {helper_fldl2t_ST0, 2, 0xd49a784bcd1b8affull},
    };
    for (const auto &c : consts) {
        helper_fninit(env);
        helper_fldcw(env, 0x037f | (c.rc << 10));
        helper_fpush(env);
        c.fn(env);
        EXPECT_EQ(st(0).low, c.sig);
    }
}

TEST_F(X87Helpers, MxcsrAndSseEnvironment)
{
    // 0x9fc0 is FZ (0x8000), the six exception masks (0x1f80) and DAZ (0x0040), with rounding
    // control 0.
    helper_ldmxcsr(env, 0x9fc0);
    EXPECT_EQ(env->mxcsr, 0x9fc0u);
    EXPECT_TRUE(env->sse_fp_status.flush_outputs_to_zero);
    EXPECT_TRUE(env->sse_fp_status.flush_inputs_to_zero);
    EXPECT_EQ(env->sse_fp_status.rounding_mode, float_rm_nearest_even);
    // Flags gather in the soft-float status and reach MXCSR only when helper_update_mxcsr is
    // called. A flushed result must then appear as both underflow and inexact.
    env->sse_fp_status.exception_flags |= float_exc_output_flushed;
    helper_update_mxcsr(env);
    EXPECT_EQ(env->mxcsr, 0x9fc0u | MXCSR_UE | MXCSR_PE);
    helper_ldmxcsr(env, 0x1f80 | (3u << 13) | MXCSR_ZE);
    EXPECT_EQ(env->sse_fp_status.rounding_mode, float_rm_to_zero);
    // An exact match: loading MXCSR replaces the earlier soft-float flags, so the flushed-output
    // flag from above must be gone.
    EXPECT_EQ(env->sse_fp_status.exception_flags, float_exc_divbyzero);
}

// The block-flag bit that lets translated arithmetic skip its run-time test
// of the mode: set exactly while MXCSR rounds to nearest without FTZ or DAZ,
// whatever its flags and masks, and the other hidden flags left alone.
TEST_F(X87Helpers, MxcsrHostModeBlockFlag)
{
    // 0xe040 gathers the bits that end host mode: FZ (0x8000), rounding control (0x6000) and DAZ
    // (0x0040). Exception flags and masks, as in 0x1fbf, must make no difference.
    static const struct {
        uint32_t mxcsr;
        bool host;
    } cases[] = {
        {0x1f80, true},  {0x0000, true},  {0x1fbf, true},  {0xffff & ~0xe040u, true},
        {0x3f80, false}, {0x5f80, false}, {0x7f80, false}, {0x9f80, false},
        {0x1fc0, false}, {0x9fc0, false}, {0x8000, false}, {0x0040, false},
    };
    for (uint32_t other : {0u, (uint32_t)(HF_CS64_MASK | HF_AVX_EN_MASK | 3)}) {
        for (const auto &c : cases) {
            // The bit starts out opposite to the expected result, so a helper that left it
            // untouched would fail in both directions.
            env->hflags = other | (c.host ? 0u : (uint32_t)HF_MXCSR_HOST_MASK);
            helper_ldmxcsr(env, c.mxcsr);
            EXPECT_EQ((env->hflags & HF_MXCSR_HOST_MASK) != 0, c.host) << std::hex << c.mxcsr;
            EXPECT_EQ(env->hflags & ~(uint32_t)HF_MXCSR_HOST_MASK, other) << std::hex << c.mxcsr;
        }
    }
}

}  // namespace
