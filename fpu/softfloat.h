// Software floating point: IEEE 754 binary16/32/64/128, bfloat16, the x87
// 80-bit extended format and the small OCP formats, computed bit-exactly in
// any rounding mode with the guest's exception flags and NaN rules.
//
// Every operation takes its operands, then a FloatStatus, and returns its
// result by value. Operations only OR bits into status->exception_flags;
// they never clear flags and never change any other field.
#pragma once

#include <cstdint>

// Encodings are held as plain unsigned integers, so the C++ operators on them do integer
// arithmetic and floating-point work has to go through the functions below. An operation unpacks
// its operands into a parts struct, runs a parts algorithm that leaves the result unrounded, and
// then rounds and packs it once for the target format. Single and double precision also have a
// shortcut on the host unit that falls back to the complete operation. Several names alias one
// integer type, so the compiler cannot catch a float16 passed as a bfloat16; the function name
// alone selects the format.
typedef uint8_t float4_e2m1;
typedef uint8_t float8_e4m3;
typedef uint8_t float8_e5m2;
typedef uint16_t float16;
typedef uint16_t bfloat16;
typedef uint32_t float32;
typedef uint64_t float64;

// 64-bit significand (explicit integer bit 63), then sign and exponent.
struct floatx80 {
    uint64_t low;
    // Sign in bit 15, biased exponent in the low 15 bits: 1.0 is high 0x3FFF with low
    // 0x8000000000000000. The struct is normally padded beyond ten bytes, so it must not be copied
    // as a whole to or from a 10-byte guest memory image.
    uint16_t high;
};

// IEEE binary128, low word then high word.
struct float128 {
    uint64_t low;
    // Sign, 15 exponent bits and the top 48 fraction bits. 1.0 is high 0x3FFF000000000000 with low
    // 0.
    uint64_t high;
};

// 128-bit integers, low word first.
struct Int128 {
    uint64_t lo;
    // Unsigned even in the signed type, so a direct comparison of two hi words orders negative
    // values above positive ones; convert to int64_t first.
    uint64_t hi;
};
struct UInt128 {
    uint64_t lo;
    uint64_t hi;
};

#include "fpu/softfloat-types.h"

// The status the x86 target gives its SSE unit after reset.
FloatStatus float_status_x86_sse(void);
// The status the x86 target gives its x87 unit after reset.
FloatStatus float_status_x86_x87(void);

// Unpacked values.
struct FloatParts64 {
    FloatClass cls;
    uint8_t sign;
    // Wider than the exponent field of any format here (15 bits at most), so an intermediate
    // result may leave the target's range and overflow or underflow is settled only on packing.
    int32_t exp;
    uint64_t frac;
};
struct FloatParts128 {
    FloatClass cls;
    uint8_t sign;
    int32_t exp;
    // High word first, the reverse of float128 and Int128, so positional initialisers cannot be
    // carried over from one to the other.
    uint64_t frac_hi;
    uint64_t frac_lo;
};
// Four fraction words, most significant first: 256 bits are enough for the exact product of two
// 128-bit fractions.
struct FloatParts256 {
    FloatClass cls;
    uint8_t sign;
    int32_t exp;
    uint64_t frac_hi;
    uint64_t frac_hm;
    uint64_t frac_lm;
    uint64_t frac_lo;
};

// Tells how a format uses its all-ones exponent field. IEEE formats reserve it for infinities and
// NaNs, but E4M3 spends it on ordinary numbers apart from one NaN per sign: 0x7E is 448 and 0x7F
// is NaN.
enum FloatExpMaxKind : uint8_t {
    float_expmax_ieee = 0,
    float_expmax_normal = 1,
    float_expmax_e4m3 = 2,
};

// Describes one format as data, so that the canonicalize and uncanon routines can serve many
// formats without a copy of the code for each.
struct FloatFormatParams {
    int32_t exp_size;
    int32_t exp_bias;
    int32_t exp_re_bias;
    int32_t exp_max;
    int32_t frac_size;
    int32_t frac_shift;
    FloatExpMaxKind exp_max_kind;
    bool x80_denormal_rule;
    bool overflow_raises_invalid;
    uint64_t round_mask;
};

extern const FloatFormatParams float16_params;
// A second description for the same float16 type. Nothing in the encoding tells the two apart, so
// the caller has to know which one applies.
extern const FloatFormatParams float16_params_ahp;
extern const FloatFormatParams bfloat16_params;
extern const FloatFormatParams float32_params;
extern const FloatFormatParams float64_params;
extern const FloatFormatParams float128_params;
extern const FloatFormatParams floatx80_params[3];
extern const FloatFormatParams float8_e5m2_params;
extern const FloatFormatParams float8_e4m3_params;
extern const FloatFormatParams float4_e2m1_params;

// ---- Unpacking and packing --------------------------------------------
void float16_unpack_canonical(FloatParts64 *p, float16 f, FloatStatus *s);
// Takes the format explicitly because the same bits mean different things: 0x7C00 is infinity in
// IEEE half precision but 65536 in the alternative format, where exponent 31 is an ordinary one
// (2^(31-15)).
void float16a_unpack_canonical(FloatParts64 *p, float16 f, FloatStatus *s, const FloatFormatParams *params);
void bfloat16_unpack_canonical(FloatParts64 *p, bfloat16 f, FloatStatus *s);
void float32_unpack_canonical(FloatParts64 *p, float32 f, FloatStatus *s);
void float64_unpack_canonical(FloatParts64 *p, float64 f, FloatStatus *s);
void float8_e5m2_unpack_canonical(FloatParts64 *p, float8_e5m2 f, FloatStatus *s);
void float8_e4m3_unpack_canonical(FloatParts64 *p, float8_e4m3 f, FloatStatus *s);
void float4_e2m1_unpack_canonical(FloatParts64 *p, float4_e2m1 f, FloatStatus *s);
void float128_unpack_canonical(FloatParts128 *p, float128 f, FloatStatus *s);
// Unlike the other unpackers, this one returns a bool. The explicit integer bit allows encodings
// the other formats cannot have, such as high 0x3FFF with bit 63 of low clear, which the x87 unit
// treats as invalid operands.
bool floatx80_unpack_canonical(FloatParts128 *p, floatx80 f, FloatStatus *s);

float16 float16_round_pack_canonical(FloatParts64 *p, FloatStatus *s);
bfloat16 bfloat16_round_pack_canonical(FloatParts64 *p, FloatStatus *s);
float32 float32_round_pack_canonical(FloatParts64 *p, FloatStatus *s);
float64 float64_round_pack_canonical(FloatParts64 *p, FloatStatus *s);
// The OCP small formats define both a saturating and a non-saturating conversion, so the caller
// has to choose what an overflowing value becomes.
float8_e5m2 float8_e5m2_round_pack_canonical(FloatParts64 *p, FloatStatus *s, bool saturate);
float8_e4m3 float8_e4m3_round_pack_canonical(FloatParts64 *p, FloatStatus *s, bool saturate);
float128 float128_round_pack_canonical(FloatParts128 *p, FloatStatus *s);
floatx80 floatx80_round_pack_canonical(FloatParts128 *p, FloatStatus *s);
float64 float64r32_round_pack_canonical(FloatParts64 *p, FloatStatus *s);

// The canonicalize and uncanon routines work in place on p; keep a copy if the earlier form is
// still needed.
void parts64_canonicalize(FloatParts64 *p, FloatStatus *s, const FloatFormatParams *fmt);
void parts128_canonicalize(FloatParts128 *p, FloatStatus *s, const FloatFormatParams *fmt);
void parts64_uncanon(FloatParts64 *p, FloatStatus *s, const FloatFormatParams *fmt, bool saturate);
void parts128_uncanon(FloatParts128 *p, FloatStatus *s, const FloatFormatParams *fmt, bool saturate);

// ---- Algorithms on unpacked values ------------------------------------
// Results are unrounded (normal values carry a sticky bit) until packed.
void parts64_addsub(FloatParts64 *r, const FloatParts64 *a, const FloatParts64 *b, FloatStatus *s, bool subtract);
void parts128_addsub(FloatParts128 *r, const FloatParts128 *a, const FloatParts128 *b, FloatStatus *s, bool subtract);
void parts64_mul(FloatParts64 *r, const FloatParts64 *a, const FloatParts64 *b, FloatStatus *s);
void parts128_mul(FloatParts128 *r, const FloatParts128 *a, const FloatParts128 *b, FloatStatus *s);
// The product goes into the sum unrounded, so the whole operation is rounded only once, when the
// result is packed.
void parts64_muladd(FloatParts64 *r, const FloatParts64 *a, const FloatParts64 *b, const FloatParts64 *c, int flags,
                    FloatStatus *s);
void parts128_muladd(FloatParts128 *r, const FloatParts128 *a, const FloatParts128 *b, const FloatParts128 *c,
                     int flags, FloatStatus *s);
void parts64_div(FloatParts64 *r, const FloatParts64 *a, const FloatParts64 *b, FloatStatus *s);
void parts128_div(FloatParts128 *r, const FloatParts128 *a, const FloatParts128 *b, FloatStatus *s);
void parts64_modrem(FloatParts64 *r, const FloatParts64 *a, const FloatParts64 *b, FloatStatus *s);
// With quotient non-null: the truncating modulus and its quotient's low bits.
void parts128_modrem(FloatParts128 *r, const FloatParts128 *a, const FloatParts128 *b, uint64_t *quotient,
                     FloatStatus *s);
// The one-operand algorithms overwrite a with their result, whereas the two-operand ones take
// const inputs and write to r.
void parts64_sqrt(FloatParts64 *a, FloatStatus *s, const FloatFormatParams *fmt);
void parts128_sqrt(FloatParts128 *a, FloatStatus *s, const FloatFormatParams *fmt);
void parts64_log2(FloatParts64 *a, FloatStatus *s, const FloatFormatParams *fmt);
void parts64_round_to_int(FloatParts64 *r, const FloatParts64 *a, FloatRoundMode rm, int scale, FloatStatus *s,
                          const FloatFormatParams *fmt);
void parts128_round_to_int(FloatParts128 *r, const FloatParts128 *a, FloatRoundMode rm, int scale, FloatStatus *s,
                           const FloatFormatParams *fmt);
// Takes no FloatStatus and so cannot raise a flag itself. Apart from the changed value, the
// returned bool is all the caller learns.
bool parts64_round_to_int_normal(FloatParts64 *a, FloatRoundMode rm, int scale, int frac_size);
bool parts128_round_to_int_normal(FloatParts128 *a, FloatRoundMode rm, int scale, int frac_size);
// The bounds are parameters so that one 64-bit routine can serve narrower results too; an 8-bit
// conversion needs -128 and 127.
int64_t parts64_float_to_sint(const FloatParts64 *a, FloatRoundMode rm, int scale, int64_t min, int64_t max,
                              FloatStatus *s);
uint64_t parts64_float_to_uint(const FloatParts64 *a, FloatRoundMode rm, int scale, uint64_t max, FloatStatus *s);
// Takes a width less one in place of bounds, because a modular conversion keeps the low bits
// instead of limiting the value. For 32 bits, bitsm1 is 31 and 2^32 + 5 becomes 5.
int64_t parts64_float_to_sint_modulo(const FloatParts64 *a, FloatRoundMode rm, int bitsm1, FloatStatus *s);
int64_t parts128_float_to_sint(const FloatParts128 *a, FloatRoundMode rm, int64_t min, int64_t max, FloatStatus *s);
uint64_t parts128_float_to_uint(const FloatParts128 *a, FloatRoundMode rm, uint64_t max, FloatStatus *s);
// With quiet false, any NaN operand is an invalid operation; with quiet true, only a signaling NaN
// is. Both forms report NaN operands as unordered.
FloatRelation parts64_compare(const FloatParts64 *a, const FloatParts64 *b, FloatStatus *s, bool quiet);
FloatRelation parts128_compare(const FloatParts128 *a, const FloatParts128 *b, FloatStatus *s, bool quiet);
void parts64_minmax(FloatParts64 *r, const FloatParts64 *a, const FloatParts64 *b, FloatStatus *s, int flags);
void parts128_minmax(FloatParts128 *r, const FloatParts128 *a, const FloatParts128 *b, FloatStatus *s, int flags);
void parts64_scalbn(FloatParts64 *r, const FloatParts64 *a, int n, FloatStatus *s);
void parts128_scalbn(FloatParts128 *r, const FloatParts128 *a, int n, FloatStatus *s);
void parts64_to_parts128(FloatParts128 *r, const FloatParts64 *a, FloatStatus *s);
// Halving the fraction width must leave a trace of any dropped one bits in the sticky bit. Without
// it, a value just above a rounding tie would look like an exact tie and could be rounded down to
// even.
void parts128_to_parts64(FloatParts64 *r, const FloatParts128 *a, FloatStatus *s);

// ---- NaNs and special values -----------------------------------------
bool float16_is_quiet_nan(float16 a, FloatStatus *s);
// The NaN tests need the status because targets disagree on the top fraction bit: on most a set
// bit means quiet, on some older ones it means signaling. The encoding alone does not settle the
// question.
bool float16_is_signaling_nan(float16 a, FloatStatus *s);
bool bfloat16_is_quiet_nan(bfloat16 a, FloatStatus *s);
bool bfloat16_is_signaling_nan(bfloat16 a, FloatStatus *s);
bool float32_is_quiet_nan(float32 a, FloatStatus *s);
bool float32_is_signaling_nan(float32 a, FloatStatus *s);
bool float64_is_quiet_nan(float64 a, FloatStatus *s);
bool float64_is_signaling_nan(float64 a, FloatStatus *s);
bool floatx80_is_quiet_nan(floatx80 a, FloatStatus *s);
bool floatx80_is_signaling_nan(floatx80 a, FloatStatus *s);
bool float128_is_quiet_nan(float128 a, FloatStatus *s);
bool float128_is_signaling_nan(float128 a, FloatStatus *s);

// Turns a signaling NaN into a quiet one. Where a set top fraction bit means quiet, float32
// 0x7F800001 becomes 0x7FC00001, with the rest of the payload kept.
float16 float16_silence_nan(float16 a, FloatStatus *s);
bfloat16 bfloat16_silence_nan(bfloat16 a, FloatStatus *s);
float32 float32_silence_nan(float32 a, FloatStatus *s);
float64 float64_silence_nan(float64 a, FloatStatus *s);
float128 float128_silence_nan(float128 a, FloatStatus *s);
floatx80 floatx80_silence_nan(floatx80 a, FloatStatus *s);

// The default NaN depends on the target, hence the status parameter: for single precision x86
// produces 0xFFC00000, Arm 0x7FC00000.
float16 float16_default_nan(FloatStatus *s);
bfloat16 bfloat16_default_nan(FloatStatus *s);
float32 float32_default_nan(FloatStatus *s);
float64 float64_default_nan(FloatStatus *s);
float128 float128_default_nan(FloatStatus *s);
floatx80 floatx80_default_nan(FloatStatus *s);
floatx80 floatx80_default_inf(bool sign, FloatStatus *s);
void parts64_default_nan(FloatParts64 *p, FloatStatus *s);
void parts128_default_nan(FloatParts128 *p, FloatStatus *s);
void parts64_return_nan(FloatParts64 *a, FloatStatus *s);
void parts128_return_nan(FloatParts128 *a, FloatStatus *s);
// Neither operand is const, so do not count on them being unchanged afterwards. Treat the returned
// pointer as borrowed: do not free it or keep it beyond the lifetime of a and b.
FloatParts64 *parts64_pick_nan(FloatParts64 *a, FloatParts64 *b, FloatStatus *s);
FloatParts128 *parts128_pick_nan(FloatParts128 *a, FloatParts128 *b, FloatStatus *s);

float16 float16_squash_input_denormal(float16 a, FloatStatus *s);
bfloat16 bfloat16_squash_input_denormal(bfloat16 a, FloatStatus *s);
float32 float32_squash_input_denormal(float32 a, FloatStatus *s);
float64 float64_squash_input_denormal(float64 a, FloatStatus *s);

// ---- Arithmetic ----------------------------------------------------------
#define FLOAT_ARITH(T, P)                                                          \
    T P##_add(T a, T b, FloatStatus *s);                                           \
    T P##_sub(T a, T b, FloatStatus *s);                                           \
    T P##_mul(T a, T b, FloatStatus *s);                                           \
    T P##_div(T a, T b, FloatStatus *s);                                           \
    T P##_sqrt(T a, FloatStatus *s);
// Kept apart from FLOAT_ARITH because float32 and float64 need these declarations too, while their
// arithmetic is defined inline further down.
#define FLOAT_OTHER(T, P)                                                          \
    T P##_round_to_int(T a, FloatStatus *s);                                       \
    T P##_scalbn(T a, int n, FloatStatus *s);                                      \
    FloatRelation P##_compare(T a, T b, FloatStatus *s);                           \
    FloatRelation P##_compare_quiet(T a, T b, FloatStatus *s);
FLOAT_ARITH(float16, float16)
FLOAT_ARITH(bfloat16, bfloat16)
FLOAT_ARITH(float128, float128)
FLOAT_ARITH(floatx80, floatx80)
FLOAT_OTHER(float16, float16)
FLOAT_OTHER(bfloat16, bfloat16)
FLOAT_OTHER(float32, float32)
FLOAT_OTHER(float64, float64)
FLOAT_OTHER(float128, float128)
FLOAT_OTHER(floatx80, floatx80)
#undef FLOAT_ARITH
#undef FLOAT_OTHER

// Single and double precision add, subtract, multiply, divide and square
// root are inline (at the end of this header): their common case runs on
// the host unit in the caller. The complete operations are these.
float32 float32_add_full(float32 a, float32 b, FloatStatus *s);
// The inline operations fall back to these, and SOFTFLOAT_INLINE_BINARY forms the names by pasting
// _full, so the suffix must stay. They may also be called directly; the inline forms only save
// time.
float32 float32_sub_full(float32 a, float32 b, FloatStatus *s);
float32 float32_mul_full(float32 a, float32 b, FloatStatus *s);
float32 float32_div_full(float32 a, float32 b, FloatStatus *s);
float32 float32_sqrt_full(float32 a, FloatStatus *s);
float64 float64_add_full(float64 a, float64 b, FloatStatus *s);
float64 float64_sub_full(float64 a, float64 b, FloatStatus *s);
float64 float64_mul_full(float64 a, float64 b, FloatStatus *s);
float64 float64_div_full(float64 a, float64 b, FloatStatus *s);
float64 float64_sqrt_full(float64 a, FloatStatus *s);

// One function serves both minimum and maximum, so flags has to say which is wanted.
float16 float16_minmax(float16 a, float16 b, FloatStatus *s, int flags);
bfloat16 bfloat16_minmax(bfloat16 a, bfloat16 b, FloatStatus *s, int flags);
float32 float32_minmax(float32 a, float32 b, FloatStatus *s, int flags);
float64 float64_minmax(float64 a, float64 b, FloatStatus *s, int flags);
float128 float128_minmax(float128 a, float128 b, FloatStatus *s, int flags);

// Operands and result are float64 encodings in spite of the 32 in the name. C++ would silently
// widen a float32 bit pattern to the parameter type and give a meaningless number, so convert with
// float32_to_float64 first.
float64 float64r32_add(float64 a, float64 b, FloatStatus *s);
float64 float64r32_sub(float64 a, float64 b, FloatStatus *s);
float64 float64r32_mul(float64 a, float64 b, FloatStatus *s);
float64 float64r32_div(float64 a, float64 b, FloatStatus *s);
float64 float64r32_sqrt(float64 a, FloatStatus *s);

float16 float16_muladd(float16 a, float16 b, float16 c, int flags, FloatStatus *s);
// The scale belongs to the operation so that there is one rounding. A separate scalbn on the
// packed result would round a second time whenever the scaled value lands among the denormals.
float16 float16_muladd_scalbn(float16 a, float16 b, float16 c, int scale, int flags, FloatStatus *s);
bfloat16 bfloat16_muladd(bfloat16 a, bfloat16 b, bfloat16 c, int flags, FloatStatus *s);
// Not the same as float32_mul followed by float32_add. With a = b = 1 + 2^-12 and c = -(1 +
// 2^-11), the fused result is 2^-24; a separate multiplication rounds that last term away as a tie
// to even, and the sum is 0.
float32 float32_muladd(float32 a, float32 b, float32 c, int flags, FloatStatus *s);
float32 float32_muladd_scalbn(float32 a, float32 b, float32 c, int scale, int flags, FloatStatus *s);
float64 float64_muladd(float64 a, float64 b, float64 c, int flags, FloatStatus *s);
float64 float64_muladd_scalbn(float64 a, float64 b, float64 c, int scale, int flags, FloatStatus *s);
float64 float64r32_muladd(float64 a, float64 b, float64 c, int flags, FloatStatus *s);
float128 float128_muladd(float128 a, float128 b, float128 c, int flags, FloatStatus *s);

float32 float32_rem(float32 a, float32 b, FloatStatus *s);
float64 float64_rem(float64 a, float64 b, FloatStatus *s);
float128 float128_rem(float128 a, float128 b, FloatStatus *s);
// Remainder (mod false: quotient rounded to nearest even) or truncating
// modulus (mod true). *quotient receives the low 64 bits of the magnitude of
// the integer quotient of either form, 0 for special operands.
floatx80 floatx80_modrem(floatx80 a, floatx80 b, bool mod, uint64_t *quotient, FloatStatus *s);
// The two forms can differ in value and sign. For 5 and 3 the quotient 1.67 rounds to 2, so the
// remainder is 5 - 6 = -1; the modulus truncates the quotient to 1 and gives 2.
floatx80 floatx80_rem(floatx80 a, floatx80 b, FloatStatus *s);
floatx80 floatx80_mod(floatx80 a, floatx80 b, FloatStatus *s);

float32 float32_log2(float32 a, FloatStatus *s);
float64 float64_log2(float64 a, FloatStatus *s);
float32 float32_exp2(float32 a, FloatStatus *s);

// ---- 80-bit extended helpers ----------------------------------------------
floatx80 roundAndPackFloatx80(FloatX80RoundPrec prec, bool sign, int32_t exp, uint64_t sig0, uint64_t sig1,
                              FloatStatus *s);
// For a significand that may have leading zeros: it is shifted up and the exponent lowered to
// match before rounding. With sig0 0x2000000000000000 the shift is 2 and exp drops by 2.
floatx80 normalizeRoundAndPackFloatx80(FloatX80RoundPrec prec, bool sign, int32_t exp, uint64_t sig0,
                                       uint64_t sig1, FloatStatus *s);
// Returns the shifted significand and its exponent through the pointers. A zero sig has no leading
// one to bring up to bit 63, so callers must deal with zero beforehand.
void normalizeFloatx80Subnormal(uint64_t sig, int32_t *exp, uint64_t *zsig);
floatx80 propagateFloatx80NaN(floatx80 a, floatx80 b, FloatStatus *s);
floatx80 floatx80_round(floatx80 a, FloatStatus *s);

// ---- Float to integer ---------------------------------------------------
int32_t exp_scalbn(int32_t exp, int32_t scale);

// Declares three families per integer width. The plain form rounds by the mode in the status,
// _round_to_zero truncates whatever that mode is, and _scalbn takes its own mode and multiplies by
// 2^scale before rounding, as fixed-point results need. 3.5 gives 4 under nearest-even and 3 when
// truncated; 1.5 with scale 4 gives 24.
#define FLOAT_TO_INT(P, T)                                                         \
    int8_t P##_to_int8(T a, FloatStatus *s);                                       \
    int16_t P##_to_int16(T a, FloatStatus *s);                                     \
    int32_t P##_to_int32(T a, FloatStatus *s);                                     \
    int64_t P##_to_int64(T a, FloatStatus *s);                                     \
    int8_t P##_to_int8_round_to_zero(T a, FloatStatus *s);                         \
    int16_t P##_to_int16_round_to_zero(T a, FloatStatus *s);                       \
    int32_t P##_to_int32_round_to_zero(T a, FloatStatus *s);                       \
    int64_t P##_to_int64_round_to_zero(T a, FloatStatus *s);                       \
    int8_t P##_to_int8_scalbn(T a, FloatRoundMode rm, int scale, FloatStatus *s);  \
    int16_t P##_to_int16_scalbn(T a, FloatRoundMode rm, int scale, FloatStatus *s);\
    int32_t P##_to_int32_scalbn(T a, FloatRoundMode rm, int scale, FloatStatus *s);\
    int64_t P##_to_int64_scalbn(T a, FloatRoundMode rm, int scale, FloatStatus *s);\
    uint8_t P##_to_uint8(T a, FloatStatus *s);                                     \
    uint16_t P##_to_uint16(T a, FloatStatus *s);                                   \
    uint32_t P##_to_uint32(T a, FloatStatus *s);                                   \
    uint64_t P##_to_uint64(T a, FloatStatus *s);                                   \
    uint8_t P##_to_uint8_round_to_zero(T a, FloatStatus *s);                       \
    uint16_t P##_to_uint16_round_to_zero(T a, FloatStatus *s);                     \
    uint32_t P##_to_uint32_round_to_zero(T a, FloatStatus *s);                     \
    uint64_t P##_to_uint64_round_to_zero(T a, FloatStatus *s);                     \
    uint8_t P##_to_uint8_scalbn(T a, FloatRoundMode rm, int scale, FloatStatus *s);\
    uint16_t P##_to_uint16_scalbn(T a, FloatRoundMode rm, int scale, FloatStatus *s);\
    uint32_t P##_to_uint32_scalbn(T a, FloatRoundMode rm, int scale, FloatStatus *s);\
    uint64_t P##_to_uint64_scalbn(T a, FloatRoundMode rm, int scale, FloatStatus *s);
FLOAT_TO_INT(float16, float16)
FLOAT_TO_INT(bfloat16, bfloat16)
FLOAT_TO_INT(float32, float32)
FLOAT_TO_INT(float64, float64)
#undef FLOAT_TO_INT

int32_t float64_to_int32_modulo(float64 a, FloatRoundMode rm, FloatStatus *s);
// Out-of-range values wrap modulo 2^64 here, whereas float64_to_int64 treats them as invalid.
int64_t float64_to_int64_modulo(float64 a, FloatRoundMode rm, FloatStatus *s);

int32_t float128_to_int32(float128 a, FloatStatus *s);
int64_t float128_to_int64(float128 a, FloatStatus *s);
Int128 float128_to_int128(float128 a, FloatStatus *s);
int32_t float128_to_int32_round_to_zero(float128 a, FloatStatus *s);
int64_t float128_to_int64_round_to_zero(float128 a, FloatStatus *s);
Int128 float128_to_int128_round_to_zero(float128 a, FloatStatus *s);
uint32_t float128_to_uint32(float128 a, FloatStatus *s);
uint64_t float128_to_uint64(float128 a, FloatStatus *s);
UInt128 float128_to_uint128(float128 a, FloatStatus *s);
uint32_t float128_to_uint32_round_to_zero(float128 a, FloatStatus *s);
uint64_t float128_to_uint64_round_to_zero(float128 a, FloatStatus *s);
UInt128 float128_to_uint128_round_to_zero(float128 a, FloatStatus *s);
// Takes an explicit rounding mode but, unlike the other _scalbn conversions, no scale.
Int128 float128_to_int128_scalbn(float128 a, FloatRoundMode rm, FloatStatus *s);
UInt128 float128_to_uint128_scalbn(float128 a, FloatRoundMode rm, FloatStatus *s);

int32_t floatx80_to_int32(floatx80 a, FloatStatus *s);
int64_t floatx80_to_int64(floatx80 a, FloatStatus *s);
int32_t floatx80_to_int32_round_to_zero(floatx80 a, FloatStatus *s);
int64_t floatx80_to_int64_round_to_zero(floatx80 a, FloatStatus *s);

// ---- Integer to float ---------------------------------------------------
#define INT_TO_FLOAT(T, P)                                                         \
    T int8_to_##P(int8_t a, FloatStatus *s);                                       \
    T int16_to_##P(int16_t a, FloatStatus *s);                                     \
    T int32_to_##P(int32_t a, FloatStatus *s);                                     \
    T int64_to_##P(int64_t a, FloatStatus *s);                                     \
    T uint8_to_##P(uint8_t a, FloatStatus *s);                                     \
    T uint16_to_##P(uint16_t a, FloatStatus *s);                                   \
    T uint32_to_##P(uint32_t a, FloatStatus *s);                                   \
    T uint64_to_##P(uint64_t a, FloatStatus *s);                                   \
    T int8_to_##P##_scalbn(int8_t a, int scale, FloatStatus *s);                   \
    T int16_to_##P##_scalbn(int16_t a, int scale, FloatStatus *s);                 \
    T int32_to_##P##_scalbn(int32_t a, int scale, FloatStatus *s);                 \
    T int64_to_##P##_scalbn(int64_t a, int scale, FloatStatus *s);                 \
    T uint8_to_##P##_scalbn(uint8_t a, int scale, FloatStatus *s);                 \
    T uint16_to_##P##_scalbn(uint16_t a, int scale, FloatStatus *s);               \
    T uint32_to_##P##_scalbn(uint32_t a, int scale, FloatStatus *s);               \
    T uint64_to_##P##_scalbn(uint64_t a, int scale, FloatStatus *s);
// These need a status because an integer may not fit the significand. Under nearest-even, int32
// 16777217 becomes float32 16777216 and is inexact, and uint16 65535 overflows float16, whose
// largest finite value is 65504. Every int32 is exact in float64.
INT_TO_FLOAT(float16, float16)
INT_TO_FLOAT(bfloat16, bfloat16)
INT_TO_FLOAT(float32, float32)
INT_TO_FLOAT(float64, float64)
#undef INT_TO_FLOAT

float128 int32_to_float128(int32_t a, FloatStatus *s);
// Exact for every input, since the significand has 113 bits. Of the integer sources for this
// format only the 128-bit ones can need rounding, the first such value being 2^113 + 1.
float128 int64_to_float128(int64_t a, FloatStatus *s);
float128 uint64_to_float128(uint64_t a, FloatStatus *s);
float128 int128_to_float128(Int128 a, FloatStatus *s);
float128 uint128_to_float128(UInt128 a, FloatStatus *s);
floatx80 int32_to_floatx80(int32_t a, FloatStatus *s);
floatx80 int64_to_floatx80(int64_t a, FloatStatus *s);

// ---- Format conversions ---------------------------------------------------
float32 float16_to_float32(float16 a, bool ieee, FloatStatus *s);
// Widening loses no bits, yet the status is still needed: a signaling NaN operand raises invalid
// and has to be quieted.
float64 float16_to_float64(float16 a, bool ieee, FloatStatus *s);
float16 float32_to_float16(float32 a, bool ieee, FloatStatus *s);
float16 float64_to_float16(float64 a, bool ieee, FloatStatus *s);
// bfloat16 has the sign and exponent layout of float32 with 7 fraction bits, so a number widens by
// moving to the upper half: 0x3F80 becomes 0x3F800000.
float32 bfloat16_to_float32(bfloat16 a, FloatStatus *s);
float64 bfloat16_to_float64(bfloat16 a, FloatStatus *s);
bfloat16 float32_to_bfloat16(float32 a, FloatStatus *s);
bfloat16 float64_to_bfloat16(float64 a, FloatStatus *s);
float64 float32_to_float64(float32 a, FloatStatus *s);
float32 float64_to_float32(float64 a, FloatStatus *s);
float128 float32_to_float128(float32 a, FloatStatus *s);
float128 float64_to_float128(float64 a, FloatStatus *s);
// Converts directly and not by way of float64. Two roundings in a row can differ from one, because
// the first may turn a value just off a tie into an exact tie.
float32 float128_to_float32(float128 a, FloatStatus *s);
float64 float128_to_float64(float128 a, FloatStatus *s);
floatx80 float32_to_floatx80(float32 a, FloatStatus *s);
floatx80 float64_to_floatx80(float64 a, FloatStatus *s);
floatx80 float128_to_floatx80(float128 a, FloatStatus *s);
float32 floatx80_to_float32(floatx80 a, FloatStatus *s);
float64 floatx80_to_float64(floatx80 a, FloatStatus *s);
float128 floatx80_to_float128(floatx80 a, FloatStatus *s);
float8_e4m3 float32_to_float8_e4m3(float32 a, bool saturate, FloatStatus *s);
float8_e4m3 bfloat16_to_float8_e4m3(bfloat16 a, bool saturate, FloatStatus *s);
float8_e5m2 float32_to_float8_e5m2(float32 a, bool saturate, FloatStatus *s);
float8_e5m2 bfloat16_to_float8_e5m2(bfloat16 a, bool saturate, FloatStatus *s);
bfloat16 float8_e4m3_to_bfloat16(float8_e4m3 a, FloatStatus *s);
bfloat16 float8_e5m2_to_bfloat16(float8_e5m2 a, FloatStatus *s);
// Every source value (0, 0.5, 1, 1.5, 2, 3, 4, 6 and their negatives) is exact in the target, so
// no rounding or saturation choice is needed.
float8_e4m3 float4_e2m1_to_float8_e4m3(float4_e2m1 a, FloatStatus *s);

// The result stays unpacked, so a value rounded to a narrower format can be used further without
// going through its encoding.
void parts64_round_to_fmt(FloatParts64 *r, const FloatParts64 *a, FloatStatus *s, const FloatFormatParams *fmt);

// ---- Inline host fast paths ---------------------------------------------------
// When inexact is already raised and the mode is round-to-nearest-even, a
// normal result of normal operands computed by the host unit is exactly
// what the software path would deliver, with no new flag; anything else
// (other modes, zeros, denormals, infinities, NaNs, results that may be
// tiny or overflow) goes to the complete operation. The caller's code must
// be compiled with IEEE semantics (no -ffast-math) and run with the host
// unit in its default mode.
namespace softfloat_inline {

// The host type and field widths of the two formats the host unit computes.
template <typename T>
struct HostFloat;
// The primary template is declared but never defined, so using the fast path with another type
// fails to compile. float16 and bfloat16 could not have separate specialisations anyway, as both
// are uint16_t.
template <>
struct HostFloat<float32> {
    using host = float;
    static constexpr int frac_bits = 23;
    // float32 is uint32_t, so this is the integer 255 and not a floating-point value. Having type
    // T also keeps the arithmetic in the checks below unsigned.
    static constexpr float32 exp_max = 0xFF;
};
template <>
struct HostFloat<float64> {
    using host = double;
    static constexpr int frac_bits = 52;
    static constexpr float64 exp_max = 0x7FF;
};
template <typename T>
using host_t = typename HostFloat<T>::host;
// The cast to T comes before the shift; shifting a plain int by 63 would be undefined.
template <typename T>
constexpr T sign_mask = (T)1 << (sizeof(T) * 8 - 1);
// The encoding of the smallest positive normal number: 0x00800000 for float32.
template <typename T>
constexpr T min_normal = (T)1 << HostFloat<T>::frac_bits;
// The encoding of positive infinity: 0x7F800000 for float32. With the sign removed, encodings
// order as integers in the same way as their magnitudes, finite values lying below this one and
// NaNs above it.
template <typename T>
constexpr T inf_bits = HostFloat<T>::exp_max << HostFloat<T>::frac_bits;

static inline bool gate(const FloatStatus *s)
{
    // The fast path never learns whether the host result was rounded. That is harmless only while
    // inexact is already set, because flags accumulate and setting it again would change nothing.
    // After the guest clears its flags, operations take the complete path until one of them raises
    // inexact.
    return (s->exception_flags & float_exc_inexact) && s->rounding_mode == float_rm_nearest_even;
}
// Exponent field neither 0 nor all ones.
template <typename T>
static inline bool is_normal(T a)
{
    // One unsigned comparison tests both ends, as subtracting 1 makes a zero field wrap to the
    // largest value. For float32 the limit is 254: field 1 gives 0 and 254 gives 253, which pass,
    // while 255 gives 254 and fails. The mask drops the sign, so negative numbers pass too.
    return (T)(((a >> HostFloat<T>::frac_bits) & HostFloat<T>::exp_max) - 1) < HostFloat<T>::exp_max - 1;
}
// Finite and above the smallest normal number.
template <typename T>
static inline bool is_plain(T r)
{
    // Uses the same wrap-around as is_normal. For float32 it subtracts 0x00800001 and compares
    // with 0x7EFFFFFF: 0x7F7FFFFF gives 0x7EFFFFFE and passes, infinity gives exactly the limit
    // and fails, zero and denormals wrap and fail. The smallest normal number itself is refused
    // because it may have been rounded up from below, where underflow has to be decided.
    return (T)((r & ~sign_mask<T>) - (min_normal<T> + 1)) < inf_bits<T> - (min_normal<T> + 1);
}
template <typename T>
static inline host_t<T> to_host(T a)
{
    host_t<T> f;
    // Copying the bytes is the defined way to reinterpret the bits; a pointer cast would break the
    // aliasing rules. The host type has the same size as T.
    __builtin_memcpy(&f, &a, sizeof(T));
    return f;
}
// T cannot be deduced through host_t<T>, so callers have to write to_bits<T>.
template <typename T>
static inline T to_bits(host_t<T> f)
{
    T a;
    __builtin_memcpy(&a, &f, sizeof(T));
    return a;
}

// The common case of a binary operation on the host unit, else the
// complete operation.
template <typename T, typename Op>
static inline T binary(T a, T b, FloatStatus *s, Op op, T (*full)(T, T, FloatStatus *))
{
    // The operands are checked as well as the result, because a special operand can still give an
    // ordinary-looking result. A denormal, for one, may have to be squashed or flagged, which only
    // the complete operation does. Requiring b to be normal also rules out division by zero.
    if (__builtin_expect(gate(s) && is_normal(a) && is_normal(b), 1)) {
        T r = to_bits<T>(op(to_host(a), to_host(b)));
        // A refused host result is thrown away and the complete operation starts again from a and
        // b. Doubling 0x7F7FFFFF gives infinity on the host, so the complete operation runs and
        // can raise overflow. An exact zero such as 1 - 1 also goes that way, at a cost in time
        // only.
        if (__builtin_expect(is_plain(r), 1)) {
            return r;
        }
    }
    return full(a, b, s);
}
// Overloaded on the host type, so that the template below gets the single-precision root for float
// and the double one for double.
static inline float host_sqrt(float a)
{
    return __builtin_sqrtf(a);
}
static inline double host_sqrt(double a)
{
    return __builtin_sqrt(a);
}
template <typename T>
static inline T sqrt(T a, FloatStatus *s, T (*full)(T, FloatStatus *))
{
    // The sign test sends negative numbers to the complete operation, which has to raise invalid
    // and return a NaN. Negative zero is already excluded by is_normal.
    if (__builtin_expect(gate(s) && is_normal(a) && !(a & sign_mask<T>), 1)) {
        // The result needs no is_plain check, because the root of a normal number is far from both
        // ends of the range: for float32, inputs from 2^-126 to just under 2^128 give roots from
        // 2^-63 to about 2^64.
        return to_bits<T>(host_sqrt(to_host(a)));
    }
    return full(a, s);
}

} // namespace softfloat_inline

// OP is pasted into a generic lambda, which binary calls with host values, so + here is a
// floating-point addition and not one on the encodings. Each lambda has its own type, which lets
// the compiler inline the operator; only the fallback is passed as a function pointer.
#define SOFTFLOAT_INLINE_BINARY(T, NAME, OP)                                                                  \
    inline T NAME(T a, T b, FloatStatus *s)                                                                  \
    {                                                                                                        \
        return softfloat_inline::binary(a, b, s, [](auto x, auto y) { return x OP y; }, NAME##_full);        \
    }
SOFTFLOAT_INLINE_BINARY(float32, float32_add, +)
SOFTFLOAT_INLINE_BINARY(float32, float32_sub, -)
SOFTFLOAT_INLINE_BINARY(float32, float32_mul, *)
SOFTFLOAT_INLINE_BINARY(float32, float32_div, /)
SOFTFLOAT_INLINE_BINARY(float64, float64_add, +)
SOFTFLOAT_INLINE_BINARY(float64, float64_sub, -)
SOFTFLOAT_INLINE_BINARY(float64, float64_mul, *)
SOFTFLOAT_INLINE_BINARY(float64, float64_div, /)
#undef SOFTFLOAT_INLINE_BINARY

inline float32 float32_sqrt(float32 a, FloatStatus *s)
{
    // The qualified name is required: a bare sqrt would not find this template and could pick up
    // the C library's function.
    return softfloat_inline::sqrt(a, s, float32_sqrt_full);
}
inline float64 float64_sqrt(float64 a, FloatStatus *s)
{
    return softfloat_inline::sqrt(a, s, float64_sqrt_full);
}
