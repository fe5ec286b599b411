// x87 register stack, status and control word, environments, arithmetic,
// conversions, comparisons, constants and packed BCD.
//
// Nothing here touches guest memory or raises a guest exception: those
// helpers live in fpu-helper-mem.cpp.
#include "target/i386/tcg/fpu-helper.h"

#include <assert.h>

#include "fpu/softfloat.h"
#include "target/i386/tcg/translate.h"


// Indexed by the two-bit rounding field of either control register: 0 is nearest, 1 is down, 2 is
// up and 3 is toward zero. The order of the entries is therefore part of the encoding.
static const uint8_t x86_round_mode[4] = {
    float_rm_nearest_even, float_rm_down, float_rm_up, float_rm_to_zero,
};

static inline floatx80 fx(X87Register r)
{
    return floatx80{r.low, r.high};
}
static inline X87Register xr(floatx80 f)
{
    X87Register r = {};
    r.low = f.low;
    r.high = f.high;
    return r;
}
// Maps stack-relative ST(i) to a physical register. The index wraps modulo 8, so with fp_top = 6,
// ST(3) is physical register 1. It returns a reference, and neither tags nor fp_top change.
static inline X87Register &st(X86CpuArchState *env, int i)
{
    return env->fpregs[(env->fp_top + i) & 7];
}
static inline floatx80 ST0(X86CpuArchState *env)
{
    return fx(st(env, 0));
}
static inline floatx80 FT0(X86CpuArchState *env)
{
    return fx(env->fp_temp);
}
// Writes the value only. The tag stays as it was, so a slot that was empty has to be claimed
// through helper_fpush first.
static inline void set_st(X86CpuArchState *env, int i, floatx80 v)
{
    X87Register &r = st(env, i);
    r.low = v.low;
    r.high = v.high;
}

static inline bool x80_sign(floatx80 a)
{
    return a.high >> 15;
}
static inline int x80_exp(floatx80 a)
{
    return a.high & 0x7fff;
}
static inline bool x80_is_zero(floatx80 a)
{
    return x80_exp(a) == 0 && a.low == 0;
}
static inline bool x80_is_inf(floatx80 a)
{
    return x80_exp(a) == 0x7fff && a.low == 0x8000000000000000ull;
}
// Requires the integer bit as well as a nonzero fraction, so pseudo-NaNs fail this test and are
// caught by x80_invalid_encoding instead.
static inline bool x80_is_nan(floatx80 a)
{
    return x80_exp(a) == 0x7fff && (a.low & 0x8000000000000000ull) &&
           (a.low & 0x7fffffffffffffffull);
}
// Pseudo-infinities, pseudo-NaNs and unnormals: refused by the x87
// environment, which accepts none of them.
static inline bool x80_invalid_encoding(floatx80 a)
{
    return x80_exp(a) != 0 && !(a.low >> 63);
}

// ---- Status, tags and environments ------------------------------------------

uint16_t x87_status_word(const X86CpuArchState *env)
{
    // The top of stack lives in fp_top, not in fpus. Bits 11 to 13 are filled in only here, and
    // whatever fpus holds there is masked out. With fp_top = 4 the field reads 0x2000.
    return (uint16_t)((env->fpus & ~0x3800u) | ((env->fp_top & 7) << 11));
}

// Rebuilds the two-bit tags from the register contents, because fptags records only empty or not
// empty: 3 is empty, 1 is zero, 2 is special (denormal, infinity, NaN or a clear integer bit) and
// 0 is an ordinary number. With only physical register 4 in use and holding 1.0, the result is
// 0xfcff.
uint16_t x87_full_tag_word(const X86CpuArchState *env)
{
    uint16_t w = 0;
    // Counts down so that register 7 is shifted furthest and ends in bits 14 and 15, leaving
    // register 0 in bits 0 and 1. Tags go by physical number, not by distance from the top.
    for (int n = 7; n >= 0; n--) {
        unsigned tag;
        const X87Register &r = env->fpregs[n];
        int exp = r.high & 0x7fff;
        if (env->fptags[n]) {
            tag = 3;
        } else if (exp == 0 && r.low == 0) {
            tag = 1;
        } else if (exp == 0 || exp == 0x7fff || !(r.low >> 63)) {
            tag = 2;
        } else {
            tag = 0;
        }
        w = (uint16_t)((w << 2) | tag);
    }
    return w;
}

// One bit per physical register with the opposite sense to fptags: a set bit means the register is
// in use. If only register 4 is in use, the result is 0x10.
uint8_t x87_abridged_tag(const X86CpuArchState *env)
{
    uint8_t b = 0;
    for (int n = 0; n < 8; n++) {
        if (!env->fptags[n]) {
            b |= (uint8_t)(1u << n);
        }
    }
    return b;
}

void cpu_init_fp_statuses(X86CpuArchState *env)
{
    env->x87_fp_status = float_status_x86_x87();
    env->mmx_fp_status = float_status_x86_x87();
    env->sse_fp_status = float_status_x86_sse();
    // SSE and AVX return the first source operand's NaN (quieted) when both
    // operands are NaNs, whatever their payloads; only the x87 unit picks
    // the larger significand.
    env->sse_fp_status.nan2_rule = float_2nan_prop_ab;
}

// Derives the softfloat rounding and precision from fpuc. It has to run after a change to fpuc,
// since the arithmetic reads x87_fp_status and not the control word.
void update_fp_status(X86CpuArchState *env)
{
    env->x87_fp_status.rounding_mode = x86_round_mode[(env->fpuc >> 10) & 3];
    switch ((env->fpuc >> 8) & 3) {
    case 0:
        env->x87_fp_status.x80_precision = floatx80_prec_24;
        break;
    case 2:
        env->x87_fp_status.x80_precision = floatx80_prec_53;
        break;
    default:  // 1 is reserved and acts as extended
        env->x87_fp_status.x80_precision = floatx80_prec_64;
        break;
    }
}

// Pushes mxcsr into the softfloat state. The sticky flags are replaced, not merged, so a flag that
// the guest cleared in mxcsr does not come back at the next update_mxcsr_from_sse_status.
void update_mxcsr_status(X86CpuArchState *env)
{
    uint32_t m = env->mxcsr;
    uint16_t f = 0;
    f |= (m & MXCSR_IE) ? float_exc_invalid : 0;
    f |= (m & MXCSR_DE) ? float_exc_input_denormal : 0;
    f |= (m & MXCSR_ZE) ? float_exc_divbyzero : 0;
    f |= (m & MXCSR_OE) ? float_exc_overflow : 0;
    f |= (m & MXCSR_UE) ? float_exc_underflow : 0;
    f |= (m & MXCSR_PE) ? float_exc_inexact : 0;
    env->sse_fp_status.exception_flags = f;
    env->sse_fp_status.rounding_mode = x86_round_mode[(m >> MXCSR_RC_SHIFT) & 3];
    env->sse_fp_status.flush_outputs_to_zero = (m & MXCSR_FZ) ? 1 : 0;
    env->sse_fp_status.flush_inputs_to_zero = (m & MXCSR_DAZ) ? 1 : 0;
    // Only the bits under HF_MXCSR_HOST_MASK are recomputed from the new value; the other hflags
    // bits are kept.
    env->hflags = (env->hflags & ~(uint32_t)HF_MXCSR_HOST_MASK) | x86_mxcsr_hflags(m);
}

// The opposite direction to update_mxcsr_status: accumulated softfloat flags are ORed into mxcsr.
// Nothing is cleared here, which keeps the guest's exception bits sticky.
void update_mxcsr_from_sse_status(X86CpuArchState *env)
{
    uint16_t f = env->sse_fp_status.exception_flags;
    uint32_t m = 0;
    m |= (f & float_exc_invalid) ? MXCSR_IE : 0;
    m |= (f & float_exc_input_denormal) ? MXCSR_DE : 0;
    m |= (f & float_exc_divbyzero) ? MXCSR_ZE : 0;
    m |= (f & float_exc_overflow) ? MXCSR_OE : 0;
    m |= (f & float_exc_underflow) ? MXCSR_UE : 0;
    m |= (f & float_exc_inexact) ? MXCSR_PE : 0;
    // A result flushed to zero was both tiny and inexact, so this one softfloat flag sets two
    // guest bits.
    m |= (f & float_exc_output_flushed) ? (MXCSR_UE | MXCSR_PE) : 0;
    env->mxcsr |= m;
}

void helper_update_mxcsr(X86CpuArchState *env)
{
    update_mxcsr_from_sse_status(env);
}

void helper_ldmxcsr(X86CpuArchState *env, uint32_t val)
{
    env->mxcsr = val;
    update_mxcsr_status(env);
}

// Opens a bracket that merge_exception_flags closes. Starting from zero flags lets the merge see
// just what the operation in between raised. Otherwise old flags still held in x87_fp_status would
// set bits in fpus again after helper_fclex had cleared them.
uint16_t save_exception_flags(X86CpuArchState *env)
{
    uint16_t old = env->x87_fp_status.exception_flags;
    env->x87_fp_status.exception_flags = 0;
    return old;
}

// Closes the bracket opened by save_exception_flags. The softfloat flags get the old ones back,
// while only the new ones are translated into fpus.
void merge_exception_flags(X86CpuArchState *env, uint16_t saved)
{
    uint16_t n = env->x87_fp_status.exception_flags;
    env->x87_fp_status.exception_flags = (uint16_t)(n | saved);
    uint16_t s = 0;
    s |= (n & float_exc_invalid) ? FPUS_IE : 0;
    s |= (n & float_exc_input_denormal) ? FPUS_DE : 0;
    s |= (n & float_exc_divbyzero) ? FPUS_ZE : 0;
    s |= (n & float_exc_overflow) ? FPUS_OE : 0;
    s |= (n & float_exc_underflow) ? FPUS_UE : 0;
    s |= (n & float_exc_inexact) ? FPUS_PE : 0;
    env->fpus |= s;
    // Status bits 0 to 5 line up with the mask bits of fpuc, where a set mask bit suppresses the
    // exception. Any pending unmasked exception raises the summary and busy bits. For example,
    // FPUS_ZE pending with the control word 0x37f changes nothing, as all six masks are set.
    if (env->fpus & ~env->fpuc & 0x3f) {
        env->fpus |= FPUS_SE | FPUS_B;
    }
}

// ---- Stack and control ------------------------------------------------------

void helper_fpush(X86CpuArchState *env)
{
    env->fp_top = (env->fp_top - 1) & 7;
    env->fptags[env->fp_top] = 0;
}

// The tag must be set before fp_top moves, as it belongs to the register being left. The value
// itself stays in fpregs.
void helper_fpop(X86CpuArchState *env)
{
    env->fptags[env->fp_top] = 1;
    env->fp_top = (env->fp_top + 1) & 7;
}

void helper_fdecstp(X86CpuArchState *env)
{
    // 0xb8ff clears the four condition bits C0 to C3 and keeps the rest. Unlike a push or a pop,
    // this moves the top without touching any tag.
    env->fpus &= 0xb8ff;
    env->fp_top = (env->fp_top - 1) & 7;
}

void helper_fincstp(X86CpuArchState *env)
{
    env->fpus &= 0xb8ff;
    env->fp_top = (env->fp_top + 1) & 7;
}

void helper_ffree_STN(X86CpuArchState *env, int st_index)
{
    env->fptags[(env->fp_top + st_index) & 7] = 1;
}

uint32_t helper_fnstsw(X86CpuArchState *env)
{
    return x87_status_word(env);
}

uint32_t helper_fnstcw(X86CpuArchState *env)
{
    return env->fpuc;
}

void helper_fldcw(X86CpuArchState *env, uint32_t val)
{
    env->fpuc = (uint16_t)val;
    update_fp_status(env);
}

void helper_fclex(X86CpuArchState *env)
{
    // Keeps bits 8 to 14, which are the condition codes and the stack-top field, and clears the
    // exception flags, the stack fault, the summary and the busy bit.
    env->fpus &= 0x7f00;
}

void helper_fninit(X86CpuArchState *env)
{
    env->fpus = 0;
    env->fp_top = 0;
    // Masks all six exceptions and selects extended precision and rounding to nearest. The two
    // softfloat fields set at the end of this function must agree with this value, as
    // update_fp_status is not called.
    env->fpuc = 0x37f;
    env->fpcs = env->fpds = 0;
    env->fpip = env->fpdp = 0;
    for (int i = 0; i < 8; i++) {
        env->fptags[i] = 1;
    }
    env->x87_fp_status.rounding_mode = float_rm_nearest_even;
    env->x87_fp_status.x80_precision = floatx80_prec_64;
}

// ---- Loads and stores -------------------------------------------------------

static void fpush_value(X86CpuArchState *env, floatx80 v)
{
    helper_fpush(env);
    set_st(env, 0, v);
}

// Widening is exact: the precision control does not round it.
static floatx80 widen32(X86CpuArchState *env, float32 v)
{
    FloatStatus *s = &env->x87_fp_status;
    unsigned prec = s->x80_precision;
    s->x80_precision = floatx80_prec_64;
    floatx80 r = float32_to_floatx80(v, s);
    s->x80_precision = prec;
    return r;
}

static floatx80 widen64(X86CpuArchState *env, float64 v)
{
    FloatStatus *s = &env->x87_fp_status;
    unsigned prec = s->x80_precision;
    s->x80_precision = floatx80_prec_64;
    floatx80 r = float64_to_floatx80(v, s);
    s->x80_precision = prec;
    return r;
}

void helper_flds_FT0(X86CpuArchState *env, uint32_t val)
{
    uint16_t old = save_exception_flags(env);
    env->fp_temp = xr(widen32(env, val));
    merge_exception_flags(env, old);
}

void helper_fldl_FT0(X86CpuArchState *env, uint64_t val)
{
    uint16_t old = save_exception_flags(env);
    env->fp_temp = xr(widen64(env, val));
    merge_exception_flags(env, old);
}

void helper_fildl_FT0(X86CpuArchState *env, int32_t val)
{
    env->fp_temp = xr(int32_to_floatx80(val, &env->x87_fp_status));
}

void helper_flds_ST0(X86CpuArchState *env, uint32_t val)
{
    uint16_t old = save_exception_flags(env);
    floatx80 v = widen32(env, val);
    // The operand is converted before the push, so the new register receives a finished value. The
    // flags are merged last and reach fpus together.
    fpush_value(env, v);
    merge_exception_flags(env, old);
}

void helper_fldl_ST0(X86CpuArchState *env, uint64_t val)
{
    uint16_t old = save_exception_flags(env);
    floatx80 v = widen64(env, val);
    fpush_value(env, v);
    merge_exception_flags(env, old);
}

// Integer loads are exact too: with a 24-bit or 53-bit precision control, a large 64-bit integer
// would otherwise lose low bits on its way into the register.
static floatx80 int64_to_x80_full(X86CpuArchState *env, int64_t val)
{
    unsigned prec = env->x87_fp_status.x80_precision;
    env->x87_fp_status.x80_precision = floatx80_prec_64;
    floatx80 v = int64_to_floatx80(val, &env->x87_fp_status);
    env->x87_fp_status.x80_precision = prec;
    return v;
}

void helper_fildl_ST0(X86CpuArchState *env, int32_t val)
{
    fpush_value(env, int64_to_x80_full(env, val));
}

void helper_fildll_ST0(X86CpuArchState *env, int64_t val)
{
    fpush_value(env, int64_to_x80_full(env, val));
}

// Rounds to the narrower format under the current rounding mode and reports what that raised. ST0
// is left in place; popping is a separate step.
uint32_t helper_fsts_ST0(X86CpuArchState *env)
{
    uint16_t old = save_exception_flags(env);
    float32 v = floatx80_to_float32(ST0(env), &env->x87_fp_status);
    merge_exception_flags(env, old);
    return v;
}

uint64_t helper_fstl_ST0(X86CpuArchState *env)
{
    uint16_t old = save_exception_flags(env);
    float64 v = floatx80_to_float64(ST0(env), &env->x87_fp_status);
    merge_exception_flags(env, old);
    return v;
}

static int32_t fist16(X86CpuArchState *env, bool truncate)
{
    uint16_t old = save_exception_flags(env);
    int32_t v = truncate ? floatx80_to_int32_round_to_zero(ST0(env), &env->x87_fp_status)
                         : floatx80_to_int32(ST0(env), &env->x87_fp_status);
    // The conversion is done in 32 bits, so a result such as 40000 is valid there but does not fit
    // 16. The flags are assigned, not ORed, so that an overflow reports invalid alone, without the
    // inexact flag the conversion may have set. The stored value is then the integer indefinite,
    // -32768.
    if (v != (int16_t)v) {
        env->x87_fp_status.exception_flags = float_exc_invalid;
        v = -32768;
    }
    merge_exception_flags(env, old);
    return v;
}

static int32_t fist32(X86CpuArchState *env, bool truncate)
{
    uint16_t old = save_exception_flags(env);
    int32_t v = truncate ? floatx80_to_int32_round_to_zero(ST0(env), &env->x87_fp_status)
                         : floatx80_to_int32(ST0(env), &env->x87_fp_status);
    // Softfloat may saturate a positive overflow or a NaN to the largest integer, whereas the x87
    // stores the most negative one for every invalid conversion. The flag is examined because
    // INT32_MIN by itself can also be a legitimate result.
    if (env->x87_fp_status.exception_flags & float_exc_invalid) {
        v = INT32_MIN;
    }
    merge_exception_flags(env, old);
    return v;
}

static int64_t fist64(X86CpuArchState *env, bool truncate)
{
    uint16_t old = save_exception_flags(env);
    int64_t v = truncate ? floatx80_to_int64_round_to_zero(ST0(env), &env->x87_fp_status)
                         : floatx80_to_int64(ST0(env), &env->x87_fp_status);
    if (env->x87_fp_status.exception_flags & float_exc_invalid) {
        v = INT64_MIN;
    }
    merge_exception_flags(env, old);
    return v;
}

int32_t helper_fist_ST0(X86CpuArchState *env)
{
    return fist16(env, false);
}
int32_t helper_fistl_ST0(X86CpuArchState *env)
{
    return fist32(env, false);
}
int64_t helper_fistll_ST0(X86CpuArchState *env)
{
    return fist64(env, false);
}
int32_t helper_fistt_ST0(X86CpuArchState *env)
{
    return fist16(env, true);
}
int32_t helper_fisttl_ST0(X86CpuArchState *env)
{
    return fist32(env, true);
}
int64_t helper_fisttll_ST0(X86CpuArchState *env)
{
    return fist64(env, true);
}

void x87_fbld_bytes(X86CpuArchState *env, const uint8_t bcd[10])
{
    uint64_t v = 0;
    // Byte 8 holds the most significant digit pair, so the loop runs downward. With 0x12 in byte
    // 1, 0x34 in byte 0 and zeros above, v goes from 12 to 12 * 100 + 34 = 1234.
    for (int k = 8; k >= 0; k--) {
        v = v * 100 + 10 * (bcd[k] >> 4) + (bcd[k] & 0xf);
    }
    // Eighteen digits always fit the significand: the load is exact.
    floatx80 f = int64_to_x80_full(env, (int64_t)v);
    // The sign is applied to the converted value and not to the integer, which lets a negative
    // zero survive: v is 0 but the sign bit is still set.
    if (bcd[9] & 0x80) {
        f.high ^= 0x8000;
    }
    fpush_value(env, f);
}

// Rounds ST0 to an integer under the current rounding mode and writes nine bytes of digit pairs,
// lowest first, followed by a sign byte. All ten bytes are written on either path, and ST0 is not
// popped.
void x87_fbst_bytes(X86CpuArchState *env, uint8_t bcd[10])
{
    uint16_t old = save_exception_flags(env);
    floatx80 a = ST0(env);
    int64_t v = floatx80_to_int64(a, &env->x87_fp_status);
    const int64_t limit = 1000000000000000000ll;
    // Eighteen digits reach only to limit - 1. Failed 64-bit conversions land here as well, since
    // their saturated results lie beyond the limit. Assigning the flags leaves invalid as the only
    // one reported, and the bytes written form the packed BCD indefinite.
    if (v >= limit || v <= -limit) {
        env->x87_fp_status.exception_flags = float_exc_invalid;
        for (int k = 0; k < 7; k++) {
            bcd[k] = 0;
        }
        bcd[7] = 0xc0;
        bcd[8] = bcd[9] = 0xff;
    } else {
        uint64_t u;
        // The sign comes from the operand because the integer cannot carry it: -0.25 rounds to v =
        // 0 in nearest mode but must still store 0x80 in the sign byte.
        if (x80_sign(a)) {
            bcd[9] = 0x80;
            u = (uint64_t)-v;
        } else {
            bcd[9] = 0;
            u = (uint64_t)v;
        }
        int k = 0;
        // Takes two decimal digits a round: 1234 gives 0x34 in byte 0 and 0x12 in byte 1. The loop
        // after it zeroes the digit bytes that are left, so zero itself produces nine zero bytes.
        while (u != 0 && k < 9) {
            bcd[k++] = (uint8_t)((((u % 100) / 10) << 4) | (u % 10));
            u /= 100;
        }
        while (k < 9) {
            bcd[k++] = 0;
        }
    }
    merge_exception_flags(env, old);
}

// ---- Register moves ---------------------------------------------------------

void helper_fmov_ST0_FT0(X86CpuArchState *env)
{
    st(env, 0) = env->fp_temp;
}
void helper_fmov_FT0_STN(X86CpuArchState *env, int st_index)
{
    env->fp_temp = st(env, st_index);
}
void helper_fmov_ST0_STN(X86CpuArchState *env, int st_index)
{
    st(env, 0) = st(env, st_index);
}
void helper_fmov_STN_ST0(X86CpuArchState *env, int st_index)
{
    st(env, st_index) = st(env, 0);
    // FST/FSTP ST(i) leave ST(i) holding a value, as the hardware tags it.
    env->fptags[(env->fp_top + st_index) & 7] = 0;
}
void helper_fxchg_ST0_STN(X86CpuArchState *env, int st_index)
{
    X87Register t = st(env, st_index);
    st(env, st_index) = st(env, 0);
    st(env, 0) = t;
}

// ---- Comparisons ------------------------------------------------------------

static const uint16_t fcom_ccval[4] = {0x0100, 0x4000, 0x0000, 0x4500};
// The same four outcomes expressed in EFLAGS bits: carry for less, zero for equal, nothing for
// greater, and carry, parity and zero together for unordered.
static const uint8_t fcomi_ccval[4] = {0x01, 0x40, 0x00, 0x45};

// Compares ST0 with FT0, so ST0 = 1 and FT0 = 2 gives relation -1, index 0 and C0. The quiet form
// raises invalid for signaling NaNs but not for quiet ones; the other form raises it for both.
static void fcom_common(X86CpuArchState *env, bool quiet)
{
    uint16_t old = save_exception_flags(env);
    FloatRelation r = quiet ? floatx80_compare_quiet(ST0(env), FT0(env), &env->x87_fp_status)
                            : floatx80_compare(ST0(env), FT0(env), &env->x87_fp_status);
    env->fpus = (uint16_t)((env->fpus & ~0x4500u) | fcom_ccval[r + 1]);
    merge_exception_flags(env, old);
}

static void fcomi_common(X86CpuArchState *env, bool quiet)
{
    uint16_t old = save_exception_flags(env);
    FloatRelation r = quiet ? floatx80_compare_quiet(ST0(env), FT0(env), &env->x87_fp_status)
                            : floatx80_compare(ST0(env), FT0(env), &env->x87_fp_status);
    env->cc_src = fcomi_ccval[r + 1];
    // Marks cc_src as holding the flags themselves, so later flag reads take them from there
    // instead of deriving them from an earlier operation.
    env->cc_op = CC_OP_EFLAGS;
    merge_exception_flags(env, old);
}

void helper_fcom_ST0_FT0(X86CpuArchState *env)
{
    fcom_common(env, false);
}
void helper_fucom_ST0_FT0(X86CpuArchState *env)
{
    fcom_common(env, true);
}
void helper_fcomi_ST0_FT0(X86CpuArchState *env)
{
    fcomi_common(env, false);
}
void helper_fucomi_ST0_FT0(X86CpuArchState *env)
{
    fcomi_common(env, true);
}

// ---- Arithmetic -------------------------------------------------------------

typedef floatx80 (*X80Op)(floatx80, floatx80, FloatStatus *);

// Runs one softfloat operation with ST0 as destination. With reverse set the operands swap but the
// destination does not: subtraction gives FT0 - ST0 instead of ST0 - FT0.
static void op_st0_ft0(X86CpuArchState *env, X80Op op, bool reverse)
{
    uint16_t old = save_exception_flags(env);
    floatx80 a = ST0(env), b = FT0(env);
    set_st(env, 0, reverse ? op(b, a, &env->x87_fp_status) : op(a, b, &env->x87_fp_status));
    merge_exception_flags(env, old);
}

// Here ST(i) is both the left operand and the destination: the plain form computes ST(i) - ST0 and
// the reversed one ST0 - ST(i). Both operands are copied out first, so i = 0 works too.
static void op_stn_st0(X86CpuArchState *env, int i, X80Op op, bool reverse)
{
    uint16_t old = save_exception_flags(env);
    floatx80 a = fx(st(env, i)), b = ST0(env);
    set_st(env, i, reverse ? op(b, a, &env->x87_fp_status) : op(a, b, &env->x87_fp_status));
    merge_exception_flags(env, old);
}

void helper_fadd_ST0_FT0(X86CpuArchState *env)
{
    op_st0_ft0(env, floatx80_add, false);
}
void helper_fmul_ST0_FT0(X86CpuArchState *env)
{
    op_st0_ft0(env, floatx80_mul, false);
}
void helper_fsub_ST0_FT0(X86CpuArchState *env)
{
    op_st0_ft0(env, floatx80_sub, false);
}
void helper_fsubr_ST0_FT0(X86CpuArchState *env)
{
    op_st0_ft0(env, floatx80_sub, true);
}
void helper_fdiv_ST0_FT0(X86CpuArchState *env)
{
    op_st0_ft0(env, floatx80_div, false);
}
void helper_fdivr_ST0_FT0(X86CpuArchState *env)
{
    op_st0_ft0(env, floatx80_div, true);
}
void helper_fadd_STN_ST0(X86CpuArchState *env, int st_index)
{
    op_stn_st0(env, st_index, floatx80_add, false);
}
void helper_fmul_STN_ST0(X86CpuArchState *env, int st_index)
{
    op_stn_st0(env, st_index, floatx80_mul, false);
}
void helper_fsub_STN_ST0(X86CpuArchState *env, int st_index)
{
    op_stn_st0(env, st_index, floatx80_sub, false);
}
void helper_fsubr_STN_ST0(X86CpuArchState *env, int st_index)
{
    op_stn_st0(env, st_index, floatx80_sub, true);
}
void helper_fdiv_STN_ST0(X86CpuArchState *env, int st_index)
{
    op_stn_st0(env, st_index, floatx80_div, false);
}
void helper_fdivr_STN_ST0(X86CpuArchState *env, int st_index)
{
    op_stn_st0(env, st_index, floatx80_div, true);
}

void helper_fchs_ST0(X86CpuArchState *env)
{
    // A pure sign-bit change: it raises no exception even for a signaling NaN and ignores
    // rounding, so no flag bracket is needed.
    st(env, 0).high ^= 0x8000;
}

void helper_fabs_ST0(X86CpuArchState *env)
{
    st(env, 0).high &= 0x7fff;
}

// Classifies ST0 into the condition bits without raising exceptions. C1 takes the sign even when
// the register is tagged empty; the emptiness test then comes before any look at the value, whose
// old bits may still be there.
void helper_fxam_ST0(X86CpuArchState *env)
{
    floatx80 a = ST0(env);
    uint16_t s = (uint16_t)(env->fpus & ~(FPUS_C0 | FPUS_C1 | FPUS_C2 | FPUS_C3));
    if (x80_sign(a)) {
        s |= FPUS_C1;
    }
    int exp = x80_exp(a);
    if (env->fptags[env->fp_top & 7]) {
        s |= FPUS_C3 | FPUS_C0;
    } else if (exp == 0x7fff) {
        if (!(a.low >> 63)) {
            // pseudo-infinity or pseudo-NaN: unsupported
        } else if (a.low == 0x8000000000000000ull) {
            s |= FPUS_C2 | FPUS_C0;
        } else {
            s |= FPUS_C0;
        }
    } else if (exp == 0) {
        // Zero is C3 alone and a denormal is C3 with C2. In the next branch, a nonzero exponent
        // with the integer bit set is a normal number, C2; with the bit clear it is an unnormal,
        // and no class bit is set.
        s |= a.low == 0 ? FPUS_C3 : (FPUS_C3 | FPUS_C2);
    } else if (a.low >> 63) {
        s |= FPUS_C2;
    }
    env->fpus = s;
}

void helper_fsqrt(X86CpuArchState *env)
{
    uint16_t old = save_exception_flags(env);
    floatx80 a = ST0(env);
    if (x80_sign(a)) {
        env->fpus = (uint16_t)((env->fpus & ~(FPUS_C0 | FPUS_C1 | FPUS_C3)) | FPUS_C2);
    }
    set_st(env, 0, floatx80_sqrt(a, &env->x87_fp_status));
    merge_exception_flags(env, old);
}

// An integral value, and a partial remainder, are exact in the register
// format: the precision control does not apply to them.
static floatx80 round_to_int_full(X86CpuArchState *env, floatx80 a)
{
    FloatStatus *s = &env->x87_fp_status;
    unsigned prec = s->x80_precision;
    s->x80_precision = floatx80_prec_64;
    floatx80 r = floatx80_round_to_int(a, s);
    s->x80_precision = prec;
    if (x80_exp(a) == 0 && a.low != 0) {
        // The rounding reads a denormal operand, as the host unit reports.
        s->exception_flags |= float_exc_input_denormal;
    }
    return r;
}

static floatx80 modrem_full(X86CpuArchState *env, floatx80 a, floatx80 b, bool truncate, uint64_t *q)
{
    FloatStatus *s = &env->x87_fp_status;
    unsigned prec = s->x80_precision;
    s->x80_precision = floatx80_prec_64;
    floatx80 r = floatx80_modrem(a, b, truncate, q, s);
    s->x80_precision = prec;
    return r;
}

void helper_frndint(X86CpuArchState *env)
{
    uint16_t old = save_exception_flags(env);
    set_st(env, 0, round_to_int_full(env, ST0(env)));
    merge_exception_flags(env, old);
}

// Scales ST0 by two to the power of ST(1) truncated to an integer. Invalid encodings, NaNs and
// infinities in ST(1) are settled first, since none of them gives a usable integer exponent.
void helper_fscale(X86CpuArchState *env)
{
    uint16_t old = save_exception_flags(env);
    FloatStatus *s = &env->x87_fp_status;
    floatx80 a = ST0(env), b = fx(st(env, 1));
    if (x80_invalid_encoding(a) || x80_invalid_encoding(b)) {
        s->exception_flags |= float_exc_invalid;
        a = floatx80_default_nan(s);
    } else if (x80_is_nan(b) && x80_is_nan(a)) {
        // Two NaNs: the x87 rule picks one, as the host unit does.
        a = propagateFloatx80NaN(a, b, s);
    } else if (x80_is_nan(b)) {
        if (floatx80_is_signaling_nan(a, s)) {
            s->exception_flags |= float_exc_invalid;
        }
        a = b;
        if (floatx80_is_signaling_nan(a, s)) {
            s->exception_flags |= float_exc_invalid;
            a = floatx80_silence_nan(a, s);
        }
    } else if (x80_is_inf(b) && !x80_is_nan(a)) {
        // Scaling by minus infinity gives a zero with the sign of ST0, except that an infinite ST0
        // is invalid. Plus infinity mirrors this: the result is a signed infinity, except that a
        // zero ST0 is invalid.
        if (x80_sign(b)) {
            if (x80_is_inf(a)) {
                s->exception_flags |= float_exc_invalid;
                a = floatx80_default_nan(s);
            } else {
                a = floatx80{0, (uint16_t)(a.high & 0x8000)};
            }
        } else {
            if (x80_is_zero(a)) {
                s->exception_flags |= float_exc_invalid;
                a = floatx80_default_nan(s);
            } else {
                a = floatx80{0x8000000000000000ull, (uint16_t)((a.high & 0x8000) | 0x7fff)};
            }
        }
    } else {
        // Flags from converting the exponent are discarded. ST(1) = 2.5 truncates to 2 without
        // reporting inexact, and a huge ST(1) saturates without reporting invalid; only the
        // scaling that follows may raise flags. A NaN in ST0 with an ordinary or infinite ST(1)
        // also passes through here, and floatx80_scalbn propagates it.
        uint16_t keep = s->exception_flags;
        int32_t n = floatx80_to_int32_round_to_zero(b, s);
        s->exception_flags = keep;
        unsigned prec = s->x80_precision;
        s->x80_precision = floatx80_prec_64;
        a = floatx80_scalbn(a, n, s);
        s->x80_precision = prec;
    }
    set_st(env, 0, a);
    merge_exception_flags(env, old);
}

// Splits ST0 into an exponent and a significand. The exponent overwrites ST0 first and the
// significand is pushed after it, so the exponent ends up in ST(1). For 12.0, which is 1.5 * 2^3,
// ST(1) becomes 3 and ST0 becomes 1.5.
void helper_fxtract(X86CpuArchState *env)
{
    uint16_t old = save_exception_flags(env);
    FloatStatus *s = &env->x87_fp_status;
    floatx80 a = ST0(env);
    if (x80_is_zero(a)) {
        floatx80 m1 = {0x8000000000000000ull, 0xbfff};
        floatx80 z = {0, 0};
        // Dividing -1 by zero yields the minus infinity wanted as the exponent of zero and raises
        // the divide-by-zero flag along with it. The pushed significand is the original zero with
        // its sign.
        set_st(env, 0, floatx80_div(m1, z, s));
        fpush_value(env, a);
    } else if (x80_invalid_encoding(a)) {
        s->exception_flags |= float_exc_invalid;
        floatx80 n = floatx80_default_nan(s);
        set_st(env, 0, n);
        fpush_value(env, n);
    } else if (x80_exp(a) == 0x7fff && a.low != 0x8000000000000000ull) {
        if (floatx80_is_signaling_nan(a, s)) {
            s->exception_flags |= float_exc_invalid;
            a = floatx80_silence_nan(a, s);
            set_st(env, 0, a);
        }
        fpush_value(env, a);
    } else if (x80_is_inf(a)) {
        // The exponent of either infinity is plus infinity, while the pushed significand keeps the
        // sign of the operand.
        set_st(env, 0, floatx80{0x8000000000000000ull, 0x7fff});
        fpush_value(env, a);
    } else {
        int32_t e;
        uint64_t sig = a.low;
        if (x80_exp(a) == 0) {
            // A denormal is normalized by hand. sig is nonzero here because zero was handled
            // above, which __builtin_clzll requires. The smallest denormal, sig = 1, gives shift =
            // 63 and e = 1 - 16383 - 63 = -16445.
            int shift = __builtin_clzll(sig);
            sig <<= shift;
            e = 1 - 16383 - shift;
            s->exception_flags |= float_exc_input_denormal;
        } else {
            e = x80_exp(a) - 16383;
        }
        set_st(env, 0, int32_to_floatx80(e, s));
        fpush_value(env, floatx80{sig, (uint16_t)((a.high & 0x8000) | 0x3fff)});
    }
    merge_exception_flags(env, old);
}

// The exponent the value would have if normalized, still biased, so a denormal can yield zero or
// less. The argument must not be zero, since __builtin_clzll is undefined for 0; fprem_common
// filters zeros out beforehand.
static int x80_effective_exp(floatx80 a)
{
    if (x80_exp(a) == 0) {
        return 1 - __builtin_clzll(a.low);
    }
    return x80_exp(a);
}

// Leaves the remainder of ST0 by ST(1) in ST0. C2 clear means the reduction is finished; C2 set
// means it was partial and the guest has to run the instruction again. Truncate chooses between a
// quotient cut toward zero and one rounded to nearest.
static void fprem_common(X86CpuArchState *env, bool truncate)
{
    uint16_t old = save_exception_flags(env);
    FloatStatus *s = &env->x87_fp_status;
    floatx80 a = ST0(env), b = fx(st(env, 1));
    env->fpus &= 0xb8ff;
    uint64_t q = 0;
    // Operands with no meaningful exponent difference go straight to floatx80_modrem, which
    // settles the result and the flags. The condition bits stay cleared, so these cases count as
    // complete.
    if (x80_is_zero(a) || x80_is_zero(b) || x80_exp(a) == 0x7fff || x80_exp(b) == 0x7fff ||
        x80_invalid_encoding(a) || x80_invalid_encoding(b)) {
        set_st(env, 0, modrem_full(env, a, b, truncate, &q));
    } else {
        int d = x80_effective_exp(a) - x80_effective_exp(b);
        if (d < 64) {
            set_st(env, 0, modrem_full(env, a, b, truncate, &q));
            // The three low quotient bits are scattered: bit 2 goes to C0, bit 1 to C3 and bit 0
            // to C1. For 17 by 3, truncation gives q = 5, so C0 and C1 with remainder 2; rounding
            // to nearest gives q = 6, so C0 and C3 with remainder -1.
            if (q & 4) {
                env->fpus |= FPUS_C0;
            }
            if (q & 2) {
                env->fpus |= FPUS_C3;
            }
            if (q & 1) {
                env->fpus |= FPUS_C1;
            }
        } else {
            // A partial step subtracts a multiple of ST(1) scaled by 2^(d - n), with n between 32
            // and 63. For d = 100, n is 36 and the divisor is scaled by 2^64, leaving a remainder
            // smaller than ST(1) * 2^64. The scaled divisor is an exact multiple of ST(1), so the
            // final remainder is unaffected.
            int n = 32 + (d % 32);
            unsigned prec = s->x80_precision;
            s->x80_precision = floatx80_prec_64;
            floatx80 scaled = floatx80_scalbn(b, d - n, s);
            s->x80_precision = prec;
            // Partial steps truncate even when rounding to nearest was asked for; only the last
            // step may round the quotient. The quotient bits of this step are not reported.
            set_st(env, 0, modrem_full(env, a, scaled, true, &q));
            env->fpus |= FPUS_C2;
        }
    }
    merge_exception_flags(env, old);
}

void helper_fprem(X86CpuArchState *env)
{
    fprem_common(env, true);
}

void helper_fprem1(X86CpuArchState *env)
{
    fprem_common(env, false);
}

// ---- Constants --------------------------------------------------------------

// The last significand bit of an irrational constant follows the rounding
// control: DOWN is the significand rounded down; rounding up always takes
// the next one, rounding to nearest does when UP_IN_NEAREST.
static void load_const(X86CpuArchState *env, uint16_t high, uint64_t down, bool up_in_nearest)
{
    // Reads the rounding field straight from fpuc. Values 1 and 3 both keep the lower significand,
    // as down and toward zero agree for these positive constants. For pi, nearest and up give a
    // significand ending in c235, the other two one ending in c234.
    unsigned rc = (env->fpuc >> 10) & 3;
    uint64_t sig = down;
    if (rc == 2 || (rc == 0 && up_in_nearest)) {
        sig = down + 1;
    }
    set_st(env, 0, floatx80{sig, high});
}

void helper_fld1_ST0(X86CpuArchState *env)
{
    // The constant loaders overwrite ST0 and do not push, so the stack slot has to be made
    // beforehand. One and zero are exact and bypass the rounding choice in load_const.
    set_st(env, 0, floatx80{0x8000000000000000ull, 0x3fff});
}
void helper_fldl2t_ST0(X86CpuArchState *env)
{
    load_const(env, 0x4000, 0xd49a784bcd1b8afeull, false);
}
void helper_fldl2e_ST0(X86CpuArchState *env)
{
    load_const(env, 0x3fff, 0xb8aa3b295c17f0bbull, true);
}
void helper_fldpi_ST0(X86CpuArchState *env)
{
    load_const(env, 0x4000, 0xc90fdaa22168c234ull, true);
}
void helper_fldlg2_ST0(X86CpuArchState *env)
{
    load_const(env, 0x3ffd, 0x9a209a84fbcff798ull, true);
}
void helper_fldln2_ST0(X86CpuArchState *env)
{
    load_const(env, 0x3ffe, 0xb17217f7d1cf79abull, true);
}
void helper_fldz_ST0(X86CpuArchState *env)
{
    set_st(env, 0, floatx80{0, 0});
}
void helper_fldz_FT0(X86CpuArchState *env)
{
    env->fp_temp = xr(floatx80{0, 0});
}
