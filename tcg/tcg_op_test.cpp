// Integer emitters: what each computes on edge inputs, checked against a
// plain C++ model, with the host's ops and with the emitters' fallbacks; and
// which ops they append for the constant shortcuts.
#include <string.h>

#include <random>
#include <string>

#include "tcg/tcg_test_util.h"
#include "util/cpuinfo.h"

using namespace tcgtest;

namespace {

// The 64-bit test runs through all 256 ordered pairs of these as a and b. The 32-bit cases see
// only the low half, so 0x100000000 becomes a second zero there, and 0x80000000 and 0xffffffff
// become the least value and -1. The conversion test picks entries with "% 16", so that number
// must follow the length of this array.
const uint64_t kEdges[] = {0,
                           1,
                           ~0ull,
                           2,
                           0x7fffffffull,
                           0x80000000ull,
                           0xffffffffull,
                           0x100000000ull,
                           0x7fffffffffffffffull,
                           0x8000000000000000ull,
                           0x00ff00ff12345678ull,
                           0xfedcba9876543210ull,
                           0x8000ull,
                           0xffff8000ull,
                           31,
                           63};

// One emitter under test: inputs in the globals a0..a2 (w0..w2), results in
// a3, a4 (w3, w4); the model answers the two results from the inputs.
struct EmitCase {
    const char *what;
    // Chooses which slots hold the results: a3 and a4 when true, w3 and w4 when false. For a
    // 32-bit case the model's answers are also cut to 32 bits before the comparison.
    bool w64;
    void (*emit)(Harness &h);
    // Both results are preset to the same filler as the result slots of the run. A model that
    // leaves *r1 alone therefore states that the emitter must not touch the second slot.
    void (*model)(uint64_t a, uint64_t b, uint64_t c, uint64_t *r0, uint64_t *r1);
};

// Variadic, so that commas in the statements survive the preprocessor. The lambda captures
// nothing, which is what lets it convert to the plain function pointer in EmitCase; a case can
// reach slots only through h and g.
#define E64(...) [](Harness &h) { auto &g = h.g64; (void)g; __VA_ARGS__; }
#define E32(...) [](Harness &h) { auto &g = h.g32; (void)g; __VA_ARGS__; }
// Each parameter is cast to void because most models use only some of them. Arithmetic is on
// uint64_t unless a model casts, so negation and overflow wrap: -a for the least signed value
// gives that value back.
#define M(...) [](uint64_t a, uint64_t b, uint64_t c, uint64_t *r0, uint64_t *r1) { \
        (void)a; (void)b; (void)c; (void)r0; (void)r1; __VA_ARGS__; }

int64_t s64(uint64_t v) { return (int64_t)v; }
int32_t s32(uint64_t v) { return (int32_t)(uint32_t)v; }
uint32_t u32(uint64_t v) { return (uint32_t)v; }
// A count of zero is answered separately because the right shift would then be by the full width,
// which C++ leaves undefined. The masking lets a model write a right rotation by n as a left
// rotation by 32 - n, even when n is 0 and the count reaches 32.
uint64_t rol64(uint64_t v, unsigned n) { n &= 63; return n ? v << n | v >> (64 - n) : v; }
uint32_t rol32(uint32_t v, unsigned n) { n &= 31; return n ? v << n | v >> (32 - n) : v; }
// Model of an unsigned extract: len bits starting at bit ofs. A length of 64 has its own mask,
// since shifting 1 by 64 is undefined.
uint64_t field(uint64_t v, unsigned ofs, unsigned len)
{
    return (v >> ofs) & (len == 64 ? ~0ull : (1ull << len) - 1);
}
// Moves the field's top bit up to bit 63, then shifts back arithmetically so that this bit fills
// the upper part. For v = 0x8000, ofs 8, len 8: left by 48 gives 0x8000000000000000, and right by
// 56 gives -128. Needs len of at least 1 and ofs + len of at most 64.
int64_t sfield(uint64_t v, unsigned ofs, unsigned len)
{
    return (int64_t)(v << (64 - ofs - len)) >> (64 - len);
}
// Counts the bits below the sign bit that repeat it.
uint64_t clrsb64(uint64_t a)
{
    // After the shift and the xor, a bit is zero where the original bit one place lower equals the
    // sign, so leading zeros are the repeated sign bits. For a = 1 this is 2, which has 62 leading
    // zeros.
    uint64_t x = (a << 1) ^ (uint64_t)(s64(a) >> 63);
    // The or with 1 keeps the argument nonzero, because __builtin_clzll(0) is undefined. It also
    // gives the right answer for a = 0, where x is 0 and the count must be 63.
    return __builtin_clzll(x | 1);
}

// Emits ops that copy b to d while replacing the divisors a division could trap on: zero, and for
// signed division -1, which overflows with the least value as dividend. Both occur in kEdges. The
// models of the division cases repeat the same replacements, so the constants 7 and -3 must be
// changed in both places.
void safe_divisor_i64(TCGValueI64 d, TCGValueI64 b, bool sign)
{
    tcg_gen_movcond_i64(TCG_COND_EQ, d, b, tcg_constant_i64(0), tcg_constant_i64(7), b);
    if (sign) {
        // Tests d rather than b, so it builds on the first select. The 7 put in for zero is not -1
        // and passes through unchanged.
        tcg_gen_movcond_i64(TCG_COND_EQ, d, d, tcg_constant_i64(-1), tcg_constant_i64(-3), d);
    }
}
// Works on the 32-bit slot, so the tests for 0 and -1 see only the low half: a b of 0x100000000 is
// replaced by 7. The 32-bit models match this by testing s32(b) or u32(b), not b.
void safe_divisor_i32(TCGValueI32 d, TCGValueI32 b, bool sign)
{
    tcg_gen_movcond_i32(TCG_COND_EQ, d, b, tcg_constant_i32(0), tcg_constant_i32(7), b);
    if (sign) {
        tcg_gen_movcond_i32(TCG_COND_EQ, d, d, tcg_constant_i32(-1), tcg_constant_i32(-3), d);
    }
}

// Only slots 3 and 4 are compared, which shapes the entries. Cases with a single result per
// emitter often pair two of them to fill both slots. The cases that write onto an input first copy
// it to slot 3 or 4, so that the aliased slot is one that gets checked. The three-word addition
// puts its top word in slot 5 and folds it into slot 3 by xor, and its model returns the low word
// xor the top word for that reason.
const EmitCase kCases[] = {
    {"abs_i64", true, E64(tcg_gen_abs_i64(g[3], g[0])), M(*r0 = s64(a) < 0 ? -a : a)},
    {"abs_i32", false, E32(tcg_gen_abs_i32(g[3], g[0])), M(*r0 = u32(s32(a) < 0 ? -a : a))},
    {"abs_i64 in place", true, E64(tcg_gen_mov_i64(g[3], g[0]); tcg_gen_abs_i64(g[3], g[3])),
     M(*r0 = s64(a) < 0 ? -a : a)},
    {"ussub_i64", true, E64(tcg_gen_ussub_i64(g[3], g[0], g[1])), M(*r0 = a < b ? 0 : a - b)},
    {"ussub_i32", false, E32(tcg_gen_ussub_i32(g[3], g[0], g[1])),
     M(*r0 = u32(a) < u32(b) ? 0 : u32(a - b))},
    {"negsetcondi_i64 lt 0", true, E64(tcg_gen_negsetcondi_i64(TCG_COND_LT, g[3], g[0], 0)),
     M(*r0 = s64(a) < 0 ? ~0ull : 0)},
    {"negsetcondi_i32 geu 0x80000000", false,
     E32(tcg_gen_negsetcondi_i32(TCG_COND_GEU, g[3], g[0], (int32_t)0x80000000)),
     M(*r0 = u32(a) >= 0x80000000u ? 0xffffffffu : 0)},
    {"negsetcondi_i32 always", false, E32(tcg_gen_negsetcondi_i32(TCG_COND_ALWAYS, g[3], g[0], 5)),
     M(*r0 = 0xffffffffu)},
    {"mulu2_i64", true, E64(tcg_gen_mulu2_i64(g[3], g[4], g[0], g[1])),
     M(unsigned __int128 p = (unsigned __int128)a * b; *r0 = (uint64_t)p; *r1 = (uint64_t)(p >> 64))},
    {"muls2_i64", true, E64(tcg_gen_muls2_i64(g[3], g[4], g[0], g[1])),
     M(__int128 p = (__int128)s64(a) * s64(b); *r0 = (uint64_t)p; *r1 = (uint64_t)(p >> 64))},
    {"muls2_i64 low half onto an input", true, E64(tcg_gen_mov_i64(g[3], g[0]);
                                                    tcg_gen_muls2_i64(g[3], g[4], g[3], g[1])),
     M(__int128 p = (__int128)s64(a) * s64(b); *r0 = (uint64_t)p; *r1 = (uint64_t)(p >> 64))},
    {"mulsu2_i64", true, E64(tcg_gen_mulsu2_i64(g[3], g[4], g[0], g[1])),
     M(__int128 p = (__int128)s64(a) * (__int128)(unsigned __int128)b; *r0 = (uint64_t)p;
       *r1 = (uint64_t)(p >> 64))},
    {"mulu2_i32", false, E32(tcg_gen_mulu2_i32(g[3], g[4], g[0], g[1])),
     M(uint64_t p = (uint64_t)u32(a) * u32(b); *r0 = u32(p); *r1 = p >> 32)},
    {"muls2_i32", false, E32(tcg_gen_muls2_i32(g[3], g[4], g[0], g[1])),
     M(int64_t p = (int64_t)s32(a) * s32(b); *r0 = u32(p); *r1 = u32((uint64_t)p >> 32))},
    {"mulsu2_i32", false, E32(tcg_gen_mulsu2_i32(g[3], g[4], g[0], g[1])),
     M(int64_t p = (int64_t)s32(a) * (int64_t)u32(b); *r0 = u32(p); *r1 = u32((uint64_t)p >> 32))},
    // Divisors that cannot trap: 0 becomes 7, and -1 becomes -3 for the
    // signed forms.
    {"div_i64", true, E64(TCGValueI64 d = tcg_temp_new_i64(); safe_divisor_i64(d, g[1], true);
                          tcg_gen_div_i64(g[3], g[0], d); tcg_gen_rem_i64(g[4], g[0], d)),
     M(int64_t d = s64(b) == 0 ? 7 : s64(b) == -1 ? -3 : s64(b);
       *r0 = (uint64_t)(s64(a) / d); *r1 = (uint64_t)(s64(a) % d))},
    {"divu_i64", true, E64(TCGValueI64 d = tcg_temp_new_i64(); safe_divisor_i64(d, g[1], false);
                           tcg_gen_divu_i64(g[3], g[0], d); tcg_gen_remu_i64(g[4], g[0], d)),
     M(uint64_t d = b ? b : 7; *r0 = a / d; *r1 = a % d)},
    {"divremu_i64", true, E64(TCGValueI64 d = tcg_temp_new_i64(); safe_divisor_i64(d, g[1], false);
                              tcg_gen_divremu_i64(g[3], g[4], g[0], d)),
     M(uint64_t d = b ? b : 7; *r0 = a / d; *r1 = a % d)},
    {"divremu_i64 onto its inputs", true,
     E64(TCGValueI64 d = tcg_temp_new_i64(); safe_divisor_i64(d, g[1], false);
         tcg_gen_mov_i64(g[3], g[0]); tcg_gen_mov_i64(g[4], d);
         tcg_gen_divremu_i64(g[3], g[4], g[3], g[4])),
     M(uint64_t d = b ? b : 7; *r0 = a / d; *r1 = a % d)},
    {"div_i32", false, E32(TCGValueI32 d = tcg_temp_new_i32(); safe_divisor_i32(d, g[1], true);
                           tcg_gen_div_i32(g[3], g[0], d); tcg_gen_rem_i32(g[4], g[0], d)),
     M(int32_t d = s32(b) == 0 ? 7 : s32(b) == -1 ? -3 : s32(b);
       *r0 = u32(s32(a) / d); *r1 = u32(s32(a) % d))},
    {"divu_i32", false, E32(TCGValueI32 d = tcg_temp_new_i32(); safe_divisor_i32(d, g[1], false);
                            tcg_gen_divu_i32(g[3], g[0], d); tcg_gen_remu_i32(g[4], g[0], d)),
     M(uint32_t d = u32(b) ? u32(b) : 7; *r0 = u32(a) / d; *r1 = u32(a) % d)},
    {"add2_i64", true, E64(tcg_gen_add2_i64(g[3], g[4], g[0], g[1], g[1], g[2])),
     M(unsigned __int128 x = ((unsigned __int128)b << 64 | a) + ((unsigned __int128)c << 64 | b);
       *r0 = (uint64_t)x; *r1 = (uint64_t)(x >> 64))},
    {"sub2_i32", false, E32(tcg_gen_sub2_i32(g[3], g[4], g[0], g[1], g[1], g[2])),
     M(uint64_t x = ((uint64_t)u32(b) << 32 | u32(a)) - ((uint64_t)u32(c) << 32 | u32(b));
       *r0 = u32(x); *r1 = x >> 32)},
    {"addcio_i64", true, E64(TCGValueI64 ci = tcg_temp_new_i64(); tcg_gen_andi_i64(ci, g[2], 1);
                             tcg_gen_addcio_i64(g[3], g[4], g[0], g[1], ci)),
     M(unsigned __int128 x = (unsigned __int128)a + b + (c & 1); *r0 = (uint64_t)x;
       *r1 = (uint64_t)(x >> 64))},
    {"addcio_i32", false, E32(TCGValueI32 ci = tcg_temp_new_i32(); tcg_gen_andi_i32(ci, g[2], 1);
                              tcg_gen_addcio_i32(g[3], g[4], g[0], g[1], ci)),
     M(uint64_t x = (uint64_t)u32(a) + u32(b) + (c & 1); *r0 = u32(x); *r1 = x >> 32)},
    {"addN_i64 of three words", true,
     E64(TCGValueI64 r[3] = {g[3], g[4], g[5]}; TCGValueI64 x[3] = {g[0], g[1], g[2]};
         TCGValueI64 y[3] = {g[1], g[2], g[0]}; tcg_gen_addN_i64(3, r, x, y);
         tcg_gen_xor_i64(g[3], g[3], g[5])),
     M(unsigned __int128 lo = (unsigned __int128)a + b; unsigned __int128 mid = (unsigned __int128)b + c + (uint64_t)(lo >> 64);
       uint64_t top = c + a + (uint64_t)(mid >> 64); *r0 = (uint64_t)lo ^ top; *r1 = (uint64_t)mid)},
    {"deposit_z_i64 0,12", true, E64(tcg_gen_deposit_z_i64(g[3], g[0], 0, 12)), M(*r0 = a & 0xfff)},
    {"deposit_z_i64 52,12", true, E64(tcg_gen_deposit_z_i64(g[3], g[0], 52, 12)), M(*r0 = a << 52)},
    {"deposit_z_i64 20,7", true, E64(tcg_gen_deposit_z_i64(g[3], g[0], 20, 7)),
     M(*r0 = (a & 0x7f) << 20)},
    {"deposit_z_i32 0,9", false, E32(tcg_gen_deposit_z_i32(g[3], g[0], 0, 9)), M(*r0 = a & 0x1ff)},
    {"deposit_z_i32 8,8", false, E32(tcg_gen_deposit_z_i32(g[3], g[0], 8, 8)),
     M(*r0 = (a & 0xff) << 8)},
    {"deposit_z_i32 16,16", false, E32(tcg_gen_deposit_z_i32(g[3], g[0], 16, 16)),
     M(*r0 = u32(a << 16))},
    {"hswap_i32", false, E32(tcg_gen_hswap_i32(g[3], g[0])), M(*r0 = rol32(u32(a), 16))},
    {"hswap_i64", true, E64(tcg_gen_hswap_i64(g[3], g[0])),
     M(*r0 = (a >> 48) | ((a >> 16) & 0xffff0000ull) | ((a << 16) & 0xffff00000000ull) | (a << 48))},
    {"wswap_i64", true, E64(tcg_gen_wswap_i64(g[3], g[0])), M(*r0 = rol64(a, 32))},
    {"bswap32_i32", false, E32(tcg_gen_bswap32_i32(g[3], g[0])), M(*r0 = __builtin_bswap32(u32(a)))},
    {"bswap16_i32 oz", false, E32(tcg_gen_bswap16_i32(g[3], g[0], BSWAP_OZ)),
     M(*r0 = __builtin_bswap16((uint16_t)a))},
    {"bswap16_i64 os", true, E64(tcg_gen_bswap16_i64(g[3], g[0], BSWAP_OS)),
     M(*r0 = (uint64_t)(int64_t)(int16_t)__builtin_bswap16((uint16_t)a))},
    {"bswap32_i64 os", true, E64(tcg_gen_bswap32_i64(g[3], g[0], BSWAP_OS)),
     M(*r0 = (uint64_t)(int64_t)(int32_t)__builtin_bswap32(u32(a)))},
    {"bswap32_i64 oz", true, E64(tcg_gen_bswap32_i64(g[3], g[0], BSWAP_OZ)),
     M(*r0 = __builtin_bswap32(u32(a)))},
    {"bswap64_i64", true, E64(tcg_gen_bswap64_i64(g[3], g[0])), M(*r0 = __builtin_bswap64(a))},
    {"rotl_i64 by a slot", true, E64(TCGValueI64 n = tcg_temp_new_i64(); tcg_gen_andi_i64(n, g[1], 63);
                                     tcg_gen_rotl_i64(g[3], g[0], n)),
     M(*r0 = rol64(a, b & 63))},
    {"rotr_i32 by a slot", false, E32(TCGValueI32 n = tcg_temp_new_i32(); tcg_gen_andi_i32(n, g[1], 31);
                                      tcg_gen_rotr_i32(g[3], g[0], n)),
     M(*r0 = rol32(u32(a), 32 - (b & 31)))},
    {"rotli_i64 5, rotri_i64 9", true, E64(tcg_gen_rotli_i64(g[3], g[0], 5); tcg_gen_rotri_i64(g[4], g[0], 9)),
     M(*r0 = rol64(a, 5); *r1 = rol64(a, 55))},
    {"rotli_i32 31, rotri_i32 1", false, E32(tcg_gen_rotli_i32(g[3], g[0], 31); tcg_gen_rotri_i32(g[4], g[0], 1)),
     M(*r0 = rol32(u32(a), 31); *r1 = rol32(u32(a), 31))},
    {"extract2_i64 same halves", true, E64(tcg_gen_extract2_i64(g[3], g[0], g[0], 12)),
     M(*r0 = rol64(a, 52))},
    {"extract2_i64 20, 64", true, E64(tcg_gen_extract2_i64(g[3], g[0], g[1], 20);
                                      tcg_gen_extract2_i64(g[4], g[0], g[1], 64)),
     M(*r0 = a >> 20 | b << 44; *r1 = b)},
    {"extract2_i32 32, 7", false, E32(tcg_gen_extract2_i32(g[3], g[0], g[1], 32);
                                      tcg_gen_extract2_i32(g[4], g[0], g[1], 7)),
     M(*r0 = u32(b); *r1 = u32(u32(a) >> 7 | u32(b) << 25))},
    {"extract_i64 4,40 and 8,24", true, E64(tcg_gen_extract_i64(g[3], g[0], 4, 40);
                                            tcg_gen_extract_i64(g[4], g[0], 8, 24)),
     M(*r0 = field(a, 4, 40); *r1 = field(a, 8, 24))},
    {"extract_i32 3,5 and 4,28", false, E32(tcg_gen_extract_i32(g[3], g[0], 3, 5);
                                            tcg_gen_extract_i32(g[4], g[0], 4, 28)),
     M(*r0 = field(u32(a), 3, 5); *r1 = field(u32(a), 4, 28))},
    {"extract_i32 9,13", false, E32(tcg_gen_extract_i32(g[3], g[0], 9, 13)), M(*r0 = field(u32(a), 9, 13))},
    {"sextract_i64 8,8 and 5,27", true, E64(tcg_gen_sextract_i64(g[3], g[0], 8, 8);
                                            tcg_gen_sextract_i64(g[4], g[0], 5, 27)),
     M(*r0 = (uint64_t)sfield(a, 8, 8); *r1 = (uint64_t)sfield(a, 5, 27))},
    {"sextract_i64 12,16 and 3,50", true, E64(tcg_gen_sextract_i64(g[3], g[0], 12, 16);
                                              tcg_gen_sextract_i64(g[4], g[0], 3, 50)),
     M(*r0 = (uint64_t)sfield(a, 12, 16); *r1 = (uint64_t)sfield(a, 3, 50))},
    {"sextract_i32 4,12 and 8,8", false, E32(tcg_gen_sextract_i32(g[3], g[0], 4, 12);
                                             tcg_gen_sextract_i32(g[4], g[0], 8, 8)),
     M(*r0 = u32(sfield(u32(a), 4, 12)); *r1 = u32(sfield(u32(a), 8, 8)))},
    {"clz_i32 and clzi_i32 32", false, E32(tcg_gen_clz_i32(g[3], g[0], g[1]); tcg_gen_clzi_i32(g[4], g[0], 32)),
     M(*r0 = u32(a) ? __builtin_clz(u32(a)) : u32(b); *r1 = u32(a) ? __builtin_clz(u32(a)) : 32)},
    {"ctz_i64 and ctzi_i64 64", true, E64(tcg_gen_ctz_i64(g[3], g[0], g[1]); tcg_gen_ctzi_i64(g[4], g[0], 64)),
     M(*r0 = a ? __builtin_ctzll(a) : b; *r1 = a ? __builtin_ctzll(a) : 64)},
    {"ctz_i32 and ctzi_i32 32", false, E32(tcg_gen_ctz_i32(g[3], g[0], g[1]); tcg_gen_ctzi_i32(g[4], g[0], 32)),
     M(*r0 = u32(a) ? __builtin_ctz(u32(a)) : u32(b); *r1 = u32(a) ? __builtin_ctz(u32(a)) : 32)},
    {"clz_i64 and ctpop_i64", true, E64(tcg_gen_clzi_i64(g[3], g[0], 99); tcg_gen_ctpop_i64(g[4], g[0])),
     M(*r0 = a ? __builtin_clzll(a) : 99; *r1 = __builtin_popcountll(a))},
    {"ctpop_i32", false, E32(tcg_gen_ctpop_i32(g[3], g[0])), M(*r0 = __builtin_popcount(u32(a)))},
    {"clrsb_i64", true, E64(tcg_gen_clrsb_i64(g[3], g[0])), M(*r0 = clrsb64(a))},
    {"clrsb_i32", false, E32(tcg_gen_clrsb_i32(g[3], g[0])),
     M(*r0 = clrsb64((uint64_t)(int64_t)s32(a)) - 32)},
    {"muli_i64 by the sign bit and by 8", true,
     E64(tcg_gen_muli_i64(g[3], g[0], INT64_MIN); tcg_gen_muli_i64(g[4], g[0], 8)),
     M(*r0 = a << 63; *r1 = a * 8)},
    {"muli_i32 by 0x80000000", false, E32(tcg_gen_muli_i32(g[3], g[0], (int32_t)0x80000000)),
     M(*r0 = u32(a << 31))},
    {"subi_i32 0x80000000", false, E32(tcg_gen_subi_i32(g[3], g[0], (int32_t)0x80000000)),
     M(*r0 = u32(a + 0x80000000u))},
};

// A case whose inputs and results may mix 64-bit slots, 32-bit slots and memory, which the two
// plain results of EmitCase cannot express.
struct ConvCase {
    const char *what;
    void (*emit)(Harness &h);
    // *out arrives as a copy of the inputs, so a model writes only what the emitted code changes.
    // Everything it leaves alone is then required to be unchanged after the run.
    void (*model)(const Env &in, Env *out);
};

const ConvCase kConv[] = {
    {"extr_i64_i32", [](Harness &h) { tcg_gen_extr_i64_i32(h.g32[3], h.g32[4], h.g64[0]); },
     [](const Env &in, Env *o) { o->g32[3] = (uint32_t)in.g64[0]; o->g32[4] = in.g64[0] >> 32; }},
    {"extr32_i64", [](Harness &h) { tcg_gen_extr32_i64(h.g64[3], h.g64[4], h.g64[0]); },
     [](const Env &in, Env *o) { o->g64[3] = (uint32_t)in.g64[0]; o->g64[4] = in.g64[0] >> 32; }},
    {"extr32_i64 onto its source", [](Harness &h) { tcg_gen_extr32_i64(h.g64[0], h.g64[4], h.g64[0]); },
     [](const Env &in, Env *o) { o->g64[0] = (uint32_t)in.g64[0]; o->g64[4] = in.g64[0] >> 32; }},
    {"concat32_i64", [](Harness &h) { tcg_gen_concat32_i64(h.g64[3], h.g64[0], h.g64[1]); },
     [](const Env &in, Env *o) { o->g64[3] = (uint32_t)in.g64[0] | in.g64[1] << 32; }},
    {"concat_i32_i64 onto the high input's home", [](Harness &h) {
         tcg_gen_concat_i32_i64(h.g64[3], h.g32[0], h.g32[1]); },
     [](const Env &in, Env *o) { o->g64[3] = in.g32[0] | (uint64_t)in.g32[1] << 32; }},
    {"ld_i128 and st_i128", [](Harness &h) {
         // The value goes through a 128-bit temporary and comes out twice, as a store to another
         // part of mem and as two 64-bit halves. That checks the load, the store and the split
         // against each other.
         TCGValueI128 v = tcg_temp_new_i128();
         tcg_gen_ld_i128(v, tcg_env, offsetof(Env, mem) + 8);
         tcg_gen_st_i128(v, tcg_env, offsetof(Env, mem) + 64);
         tcg_gen_extr_i128_i64(h.g64[3], h.g64[4], v); },
     [](const Env &in, Env *o) {
         memcpy(o->mem + 64, in.mem + 8, 16);
         // The low half is expected from the lower address: bytes 8 to 15 go to a3 and bytes 16 to
         // 23 to a4.
         memcpy(&o->g64[3], in.mem + 8, 8);
         memcpy(&o->g64[4], in.mem + 16, 8); }},
    {"zero_i128", [](Harness &h) {
         TCGValueI128 z = tcg_zero_i128();
         // mem is filled with random bytes before the run, so a store that wrote too few zeros
         // would show in the comparison.
         tcg_gen_st_i128(z, tcg_env, offsetof(Env, mem) + 32);
         tcg_gen_extr_i128_i64(h.g64[3], h.g64[4], z); },
     [](const Env &, Env *o) { memset(o->mem + 32, 0, 16); o->g64[3] = o->g64[4] = 0; }},
};

// Every host op that some emitter can do without.
const TCGOpcode kAllFallbacks[] = {
    INDEX_op_rotl, INDEX_op_rotr, INDEX_op_mulu2, INDEX_op_muls2, INDEX_op_divs2,
    INDEX_op_divu2, INDEX_op_clz, INDEX_op_ctz, INDEX_op_ctpop, INDEX_op_addci,
    INDEX_op_subbi, INDEX_op_bswap16, INDEX_op_bswap32, INDEX_op_bswap64, INDEX_op_not,
    INDEX_op_andc,
};

// HOST hides nothing. FALLBACK_32 hides only the 32-bit forms, so a 32-bit emitter may still go
// through the 64-bit op. FALLBACK_ALL hides both widths, which forces open-coded sequences or
// helper calls. NB_MODES is the loop bound, and kModeNames is indexed by these values, so the two
// must keep the same order.
enum Mode { HOST, FALLBACK_32, FALLBACK_ALL, NB_MODES };
const char *const kModeNames[] = {"host ops", "32-bit fallbacks", "all fallbacks"};

// Rewrites the table of hidden ops from nothing, so the outcome doesn't depend on the mode before
// it. A true entry makes the emitters behave as if the host lacked that op at that width. The
// table is global, so whoever sets another mode has to return to HOST.
void set_mode(Mode m)
{
    memset(tcg_emit_hidden_ops, 0, sizeof(tcg_emit_hidden_ops));
    for (TCGOpcode o : kAllFallbacks) {
        tcg_emit_hidden_ops[TCG_TYPE_I32][o] = m != HOST;
        tcg_emit_hidden_ops[TCG_TYPE_I64][o] = m == FALLBACK_ALL;
    }
}

// Compiles each case once per mode with and without optimization, then runs both versions on every
// pair of edge values and compares slots 3 and 4 with the model. The unoptimized and optimized
// versions are checked against the model, not against each other.
TEST(TcgEmitters, ComputeTheirModelOnEdgeInputs)
{
    Harness &h = harness();
    for (int mode = 0; mode < NB_MODES; mode++) {
        for (const EmitCase &c : kCases) {
            // Must come before compile, because the choice between op and fallback is made while
            // the emitter runs inside it.
            set_mode((Mode)mode);
            Compiled code[2];
            for (int opt = 0; opt < 2; opt++) {
                // The emitter's ops are framed as a minimal block: an instruction start in front
                // and an exit that names no next block at the end.
                code[opt] = compile([&] {
                    tcg_gen_insn_start(0x1000, 0, 0);
                    c.emit(h);
                    tcg_gen_exit_tb(nullptr, 0);
                }, opt == 1);
            }
            // Hiding ends as soon as both versions are compiled. The early return further down
            // therefore can't leave ops hidden for the tests that follow, which expect the host's
            // own choices.
            set_mode(HOST);
            // Seeded anew for each case and mode, so all of them see the same sequence of third
            // inputs. The failure message prints only a and b; the third input can be recovered
            // from the seed and the position of the pair.
            std::mt19937_64 rng(7);
            for (uint64_t a : kEdges) {
                for (uint64_t b : kEdges) {
                    // Drawn once per pair, outside the loop over opt, so both versions of the code
                    // get identical inputs.
                    uint64_t cc = rng();
                    for (int opt = 0; opt < 2; opt++) {
                        Env e{};
                        // The same inputs go into both sets of slots, the 32-bit ones truncated,
                        // so that one setup serves cases of either width.
                        e.g64[0] = a, e.g64[1] = b, e.g64[2] = cc;
                        e.g32[0] = (uint32_t)a, e.g32[1] = (uint32_t)b, e.g32[2] = (uint32_t)cc;
                        // The filler makes untouched result slots recognizable. In a case with one
                        // result, neither the model nor the code should change the second, and
                        // both sides still hold 0x5a5a5a5a.
                        e.g64[3] = e.g64[4] = e.g32[3] = e.g32[4] = 0x5a5a5a5a;
                        uint64_t r0 = 0x5a5a5a5a, r1 = 0x5a5a5a5a;
                        c.model(a, b, cc, &r0, &r1);
                        run(code[opt], &e);
                        uint64_t g0 = c.w64 ? e.g64[3] : e.g32[3];
                        uint64_t g1 = c.w64 ? e.g64[4] : e.g32[4];
                        if (!c.w64) {
                            // Some 32-bit models compute in 64 bits and may leave bits above 31,
                            // while the value read from the slot has none.
                            r0 = (uint32_t)r0, r1 = (uint32_t)r1;
                        }
                        EXPECT_EQ(r0, g0) << c.what << " (" << kModeNames[mode] << (opt ? ", optimized" : "")
                                          << ") a=" << std::hex << a << " b=" << b;
                        EXPECT_EQ(r1, g1) << c.what << " second result (" << kModeNames[mode]
                                          << (opt ? ", optimized" : "") << ") a=" << std::hex << a
                                          << " b=" << b;
                        // Stops at the first mismatching input, after both results were reported.
                        // Without it one broken emitter would print a message for nearly every
                        // pair, mode and version.
                        if (HasFailure()) {
                            return;
                        }
                    }
                }
            }
        }
    }
}

// Compares whole environments rather than two results, so a write to a wrong slot or a wrong place
// in mem also fails. It runs with the host's ops only; the fallback modes aren't applied here.
TEST(TcgEmitters, ConversionsAndWideValues)
{
    Harness &h = harness();
    // One generator serves all cases in turn, so adding or moving an entry in kConv changes the
    // inputs of the entries after it.
    std::mt19937_64 rng(11);
    for (const ConvCase &c : kConv) {
        for (int opt = 0; opt < 2; opt++) {
            Compiled code = compile([&] {
                tcg_gen_insn_start(0x1000, 0, 0);
                c.emit(h);
                tcg_gen_exit_tb(nullptr, 0);
            }, opt == 1);
            for (int r = 0; r < 8; r++) {
                Env in{};
                for (int i = 0; i < kGlobals; i++) {
                    // The first four rounds take 64-bit inputs from the edge values and the last
                    // four use random ones. The 32-bit slots are random in all eight rounds.
                    in.g64[i] = r < 4 ? kEdges[rng() % 16] : rng();
                    in.g32[i] = (uint32_t)rng();
                }
                for (auto &b : in.mem) {
                    b = (uint8_t)rng();
                }
                // Both copies start from the same inputs. The model edits one and the compiled
                // code the other, and any difference between them afterwards is an error.
                Env want = in, got = in;
                c.model(in, &want);
                run(code, &got);
                // Covers all slots, not just those the case writes, since inputs and bystanders
                // must keep their values unless the model changed them.
                for (int i = 0; i < kGlobals; i++) {
                    EXPECT_EQ(want.g64[i], got.g64[i]) << c.what << ": a" << i;
                    EXPECT_EQ(want.g32[i], got.g32[i]) << c.what << ": w" << i;
                }
                EXPECT_EQ(0, memcmp(want.mem, got.mem, sizeof(want.mem))) << c.what;
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
}

}  // namespace

namespace {

// The names of the ops the emitters appended, with constant inputs as
// "$value".
std::string emitted(const std::function<void()> &emit)
{
    // Called for its effect only, as the returned reference is dropped; it has to come before the
    // first use of tcg_ctx.
    harness();
    // Begins a new function, so that the snapshot below holds just the ops that emit appends.
    // Nothing is compiled or run.
    tcg_func_start(tcg_ctx);
    emit();
    Program p = snapshot();
    std::string s;
    for (const IOp &o : p.ops) {
        const TCGOpDefinition &d = tcg_op_defs[o.opc];
        // The space goes between ops, not after them, so an emitter that appends nothing yields
        // the empty string that several shape cases expect.
        s += s.empty() ? "" : " ";
        s += d.name;
        // For an ordinary op the arguments lie as outputs, then inputs, then constant arguments,
        // with the counts taken from its definition.
        int first_in = d.nb_oargs, end_in = d.nb_oargs + d.nb_iargs;
        if (o.opc == INDEX_op_call) {
            // A call carries its own counts: param2 outputs, then param1 inputs, then one slot
            // that is skipped here, then the descriptor. With one output and two inputs, the
            // inputs are at 1 and 2 and the descriptor is at 4.
            auto *info = (const TCGHelperDescriptor *)(uintptr_t)o.args[o.param1 + o.param2 + 1];
            s += std::string(":") + (info->name ? info->name : "?");
            first_in = o.param2;
            end_in = o.param1 + o.param2;
        }
        for (int i = first_in; i < end_in; i++) {
            // Arguments are the addresses of temporaries, so only those listed as constants are
            // printed. Other inputs leave no trace: the string tells which constant an op uses,
            // but neither its position nor which slots are read or written.
            auto k = p.consts.find((const void *)(uintptr_t)o.args[i]);
            if (k != p.consts.end()) {
                char buf[32];
                // Values print as full 64-bit hex, so a negative 32-bit constant shows up
                // sign-extended, as in $ffffffff80000000. The longest text is 18 characters plus
                // the terminator, which fits the buffer.
                snprintf(buf, sizeof(buf), ",$%llx", (unsigned long long)k->second);
                s += buf;
            }
        }
        // Constant arguments, such as the position and length in "extract,0,16" or a condition,
        // print in decimal and without a dollar sign. Calls are left out because what follows
        // their inputs is pointers, which would make the text differ between runs.
        for (int i = d.nb_oargs + d.nb_iargs; i < d.nb_args && o.opc != INDEX_op_call; i++) {
            s += "," + std::to_string(o.args[i]);
        }
    }
    return s;
}

struct ShapeCase {
    const char *what;
    void (*emit)(Harness &h);
    // The exact string that emitted() must return, so a change in the number, order or constants
    // of the ops fails the case.
    const char *ops;
};

// These pin down the choice of ops, where kCases checks only the values. The constants can be
// derived: extract_i64 4,40 shifts left by 64 - 44 = 20 ($14) to drop the bits above the field,
// then right by 64 - 40 = 24 ($18). extract_i32 3,5 first keeps 3 + 5 = 8 bits and then shifts
// right by 3. The cases onto themselves show that moves of a value to its own slot are dropped.
const ShapeCase kShapes[] = {
    {"addi of 0 onto itself", [](Harness &h) { tcg_gen_addi_i32(h.g32[0], h.g32[0], 0); }, ""},
    {"shli by 0 onto itself", [](Harness &h) { tcg_gen_shli_i32(h.g32[0], h.g32[0], 0); }, ""},
    {"movcond always onto its value", [](Harness &h) {
         // The always-true condition selects the first value, which is also the destination, so
         // the remaining move is onto itself and nothing is appended.
         tcg_gen_movcond_i32(TCG_COND_ALWAYS, h.g32[0], h.g32[1], h.g32[2], h.g32[0], h.g32[3]); }, ""},
    {"movi", [](Harness &h) { tcg_gen_movi_i32(h.g32[0], 5); }, "mov,$5"},
    {"subi_i32 0x80000000", [](Harness &h) { tcg_gen_subi_i32(h.g32[0], h.g32[1], (int32_t)0x80000000); },
     "add,$ffffffff80000000"},
    {"subi_i64 of the sign bit", [](Harness &h) { tcg_gen_subi_i64(h.g64[0], h.g64[1], INT64_MIN); },
     "add,$8000000000000000"},
    {"muli_i32 8", [](Harness &h) { tcg_gen_muli_i32(h.g32[0], h.g32[1], 8); }, "shl,$3"},
    {"muli_i32 0x80000000", [](Harness &h) { tcg_gen_muli_i32(h.g32[0], h.g32[1], (int32_t)0x80000000); },
     "mul,$ffffffff80000000"},
    {"muli_i32 1", [](Harness &h) { tcg_gen_muli_i32(h.g32[0], h.g32[1], 1); }, "mov"},
    {"muli_i64 of the sign bit", [](Harness &h) { tcg_gen_muli_i64(h.g64[0], h.g64[1], INT64_MIN); },
     "shl,$3f"},
    {"andi_i32 0xffff", [](Harness &h) { tcg_gen_andi_i32(h.g32[0], h.g32[1], 0xffff); }, "extract,0,16"},
    {"andi_i32 0xfff", [](Harness &h) { tcg_gen_andi_i32(h.g32[0], h.g32[1], 0xfff); }, "and,$fff"},
    {"andi_i64 0xffffffff", [](Harness &h) { tcg_gen_andi_i64(h.g64[0], h.g64[1], 0xffffffff); },
     "extract,0,32"},
    {"andi_i64 0x7fffffff", [](Harness &h) { tcg_gen_andi_i64(h.g64[0], h.g64[1], 0x7fffffff); },
     "and,$7fffffff"},
    {"extract_i32 4,28", [](Harness &h) { tcg_gen_extract_i32(h.g32[0], h.g32[1], 4, 28); }, "shr,$4"},
    {"extract_i32 8,8", [](Harness &h) { tcg_gen_extract_i32(h.g32[0], h.g32[1], 8, 8); }, "extract,8,8"},
    {"extract_i32 3,5", [](Harness &h) { tcg_gen_extract_i32(h.g32[0], h.g32[1], 3, 5); },
     "extract,0,8 shr,$3"},
    {"extract_i64 8,24", [](Harness &h) { tcg_gen_extract_i64(h.g64[0], h.g64[1], 8, 24); }, "extract,8,24"},
    {"extract_i64 40,24", [](Harness &h) { tcg_gen_extract_i64(h.g64[0], h.g64[1], 40, 24); }, "shr,$28"},
    {"extract_i64 4,40", [](Harness &h) { tcg_gen_extract_i64(h.g64[0], h.g64[1], 4, 40); },
     "shl,$14 shr,$18"},
    {"sextract_i32 8,8", [](Harness &h) { tcg_gen_sextract_i32(h.g32[0], h.g32[1], 8, 8); }, "sextract,8,8"},
    {"sextract_i32 4,12", [](Harness &h) { tcg_gen_sextract_i32(h.g32[0], h.g32[1], 4, 12); },
     "sextract,0,16 sar,$4"},
    {"sextract_i64 8,8", [](Harness &h) { tcg_gen_sextract_i64(h.g64[0], h.g64[1], 8, 8); },
     "sextract,0,16 sar,$8"},
    {"sextract_i64 0,32", [](Harness &h) { tcg_gen_sextract_i64(h.g64[0], h.g64[1], 0, 32); },
     "sextract,0,32"},
    {"deposit_z_i64 0,12", [](Harness &h) { tcg_gen_deposit_z_i64(h.g64[0], h.g64[1], 0, 12); }, "and,$fff"},
    {"deposit_z_i64 52,12", [](Harness &h) { tcg_gen_deposit_z_i64(h.g64[0], h.g64[1], 52, 12); }, "shl,$34"},
    {"extract2_i32 32", [](Harness &h) { tcg_gen_extract2_i32(h.g32[0], h.g32[1], h.g32[2], 32); }, "mov"},
    {"extract2_i64 of one value", [](Harness &h) { tcg_gen_extract2_i64(h.g64[0], h.g64[1], h.g64[1], 8); },
     "rotr,$8"},
    {"div_i32", [](Harness &h) { tcg_gen_div_i32(h.g32[0], h.g32[1], h.g32[2]); }, "sar,$1f divs2"},
    {"remu_i32", [](Harness &h) { tcg_gen_remu_i32(h.g32[0], h.g32[1], h.g32[2]); }, "divu2,$0"},
    {"eqv_i32", [](Harness &h) { tcg_gen_eqv_i32(h.g32[0], h.g32[1], h.g32[2]); }, "xor not"},
    {"mov_i128 onto itself", [](Harness &h) {
         (void)h; TCGValueI128 v = tcg_temp_new_i128(); tcg_gen_mov_i128(v, v); }, ""},
    {"mov_i128", [](Harness &h) {
         (void)h; tcg_gen_mov_i128(tcg_temp_new_i128(), tcg_temp_new_i128()); }, "mov mov"},
    {"ld_i128", [](Harness &h) { (void)h; tcg_gen_ld_i128(tcg_temp_new_i128(), tcg_env, 0x100); },
     "ld,256 ld,264"},
    {"addN_i64 of three words", [](Harness &h) {
         TCGValueI64 r[3] = {h.g64[0], h.g64[1], h.g64[2]};
         // The same array is the result and both inputs. The expected ops form one carry chain:
         // the lowest word produces a carry, the middle word consumes one and produces the next,
         // and the top word only consumes. They have to stay adjacent and in this order.
         tcg_gen_addN_i64(3, r, r, r); }, "addco addcio addci"},
    {"concat32_i64", [](Harness &h) { tcg_gen_concat32_i64(h.g64[0], h.g64[1], h.g64[2]); },
     "shl,$20 extract,0,32 or"},
    {"clz_i32", [](Harness &h) { tcg_gen_clz_i32(h.g32[0], h.g32[1], h.g32[2]); }, "clz"},
    {"clrsb_i32", [](Harness &h) { tcg_gen_clrsb_i32(h.g32[0], h.g32[1]); },
     "sar,$1f xor clz,$20 add,$ffffffffffffffff"},
    {"hswap_i32", [](Harness &h) { tcg_gen_hswap_i32(h.g32[0], h.g32[1]); }, "rotl,$10"},
    {"wswap_i64", [](Harness &h) { tcg_gen_wswap_i64(h.g64[0], h.g64[1]); }, "rotl,$20"},
    {"mulsu2_i32", [](Harness &h) { tcg_gen_mulsu2_i32(h.g32[0], h.g32[1], h.g32[2], h.g32[3]); },
     "ext_i32_i64 extu_i32_i64 mul extrl_i64_i32 extrh_i64_i32"},
    {"ussub_i32", [](Harness &h) { tcg_gen_ussub_i32(h.g32[0], h.g32[1], h.g32[2]); },
     "sub movcond,$0,10"},
    {"smax_i64", [](Harness &h) { tcg_gen_smax_i64(h.g64[0], h.g64[1], h.g64[2]); }, "movcond,2"},
    {"exit_tb of no block", [](Harness &h) { (void)h; tcg_gen_exit_tb(nullptr, 3); }, "exit_tb,0"},
    {"brcondi_i32 never", [](Harness &h) {
         // The branch can't be taken, so neither a compare nor a reference to the new label is
         // appended.
         tcg_gen_brcondi_i32(TCG_COND_NEVER, h.g32[0], 5, gen_new_label()); }, ""},
    {"mb", [](Harness &h) { (void)h; tcg_gen_mb(0x3f); }, "mb,63"},
    {"negsetcondi_i64 never", [](Harness &h) {
         // A condition that never holds leaves a constant zero, so the comparison with 3
         // disappears as well.
         tcg_gen_negsetcondi_i64(TCG_COND_NEVER, h.g64[0], h.g64[1], 3); }, "mov,$0"},
};

TEST(TcgEmitters, AppendTheChosenOps)
{
    Harness &h = harness();
    for (const ShapeCase &c : kShapes) {
        // One side is a std::string, so this compares text and not pointers. It relies on no op
        // being hidden at this point.
        EXPECT_EQ(c.ops, emitted([&] { c.emit(h); })) << c.what;
    }
}

// Fallback choices on hosts that lack an op.
TEST(TcgEmitters, AppendTheFallbackOfAMissingOp)
{
    Harness &h = harness();
    // Hides the listed ops at the chosen widths, records what the emitter appends, and shows all
    // ops again. It clears the whole table instead of restoring the earlier state, so calls can't
    // be nested or combined with set_mode.
    auto hidden = [&](std::initializer_list<TCGOpcode> ops, bool i32, bool i64,
                      const std::function<void()> &emit) {
        for (TCGOpcode o : ops) {
            tcg_emit_hidden_ops[TCG_TYPE_I32][o] = i32;
            tcg_emit_hidden_ops[TCG_TYPE_I64][o] = i64;
        }
        std::string s = emitted(emit);
        memset(tcg_emit_hidden_ops, 0, sizeof(tcg_emit_hidden_ops));
        return s;
    };
    // Rotating left by n equals rotating right by -n, taken modulo the width, so one negation is
    // enough when the other rotation is available.
    EXPECT_EQ("neg rotr", hidden({INDEX_op_rotl}, false, true, [&] {
                  tcg_gen_rotl_i64(h.g64[0], h.g64[1], h.g64[2]); }));
    // With neither rotation, the value shifted left by n is joined with the value shifted right by
    // -n. For n = 12 the second count is 52 modulo 64. For n = 0 both counts are 0, and the value
    // or itself is still the value.
    EXPECT_EQ("shl neg shr or", hidden({INDEX_op_rotl, INDEX_op_rotr}, false, true, [&] {
                  tcg_gen_rotl_i64(h.g64[0], h.g64[1], h.g64[2]); }));
    // A constant count needs no negation: the value serves as both halves of a double-width shift
    // right by 5.
    EXPECT_EQ("extract2,5", hidden({INDEX_op_rotl, INDEX_op_rotr}, true, false, [&] {
                  tcg_gen_rotri_i32(h.g32[0], h.g32[1], 5); }));
    // Both widths are hidden, so no ctpop op of either width is left to use and the helper has to
    // be called.
    EXPECT_EQ("call:ctpop_i32", hidden({INDEX_op_ctpop}, true, true, [&] {
                  tcg_gen_ctpop_i32(h.g32[0], h.g32[1]); }));
    // The 32-bit count goes through the 64-bit op. The value is zero-extended, which adds 32
    // leading zeros, and the last add of -32 removes them: for input 1 the op gives 63 and the
    // result is 31. The result for a zero input gets 32 added beforehand, so that the same
    // subtraction returns it unchanged.
    EXPECT_EQ("extu_i32_i64 extu_i32_i64 add,$20 clz extrl_i64_i32 add,$ffffffffffffffe0",
              hidden({INDEX_op_clz}, true, false, [&] { tcg_gen_clz_i32(h.g32[0], h.g32[1], h.g32[2]); }));
    // With ctpop and without ctz: the mask of the trailing zeros counted,
    // and no select for the width as zero result.
    std::string s = hidden({INDEX_op_ctz}, true, true, [&] { tcg_gen_ctzi_i32(h.g32[0], h.g32[1], 32); });
    // The sequence built on ctpop is expected only where the host can count bits; on other hosts
    // the shape isn't checked.
    if (cpuinfo & CPUINFO_POPCNT) {
        // A position of 0 means the text begins with the add of -1. Together with clearing the
        // bits of the value itself, this leaves ones exactly where the trailing zeros were: 8
        // gives 7, whose bit count is 3.
        EXPECT_EQ(0u, s.rfind("add,$ffffffffffffffff", 0)) << s;
        EXPECT_EQ(std::string::npos, s.find("movcond")) << s;
        // The word has five letters, so this demands that ctpop be the last op. For input 0 the
        // mask is all ones and the count is already 32, the requested result.
        EXPECT_EQ(s.size() - 5, s.rfind("ctpop")) << s;
        s = hidden({INDEX_op_ctz}, true, true, [&] { tcg_gen_ctzi_i32(h.g32[0], h.g32[1], 7); });
        // For input 0 the count would be 32, but 7 was asked for, so a select on the value being
        // zero has to follow.
        EXPECT_NE(std::string::npos, s.find("movcond,$0")) << s;
    }
    EXPECT_EQ("call:div_i64", hidden({INDEX_op_divs2}, false, true, [&] {
                  tcg_gen_div_i64(h.g64[0], h.g64[1], h.g64[2]); }));
    // The low half still comes from an ordinary multiplication; only the high half needs the
    // helper.
    EXPECT_EQ("mul call:muluh_i64 mov", hidden({INDEX_op_mulu2}, false, true, [&] {
                  tcg_gen_mulu2_i64(h.g64[0], h.g64[1], h.g64[2], h.g64[3]); }));
    // Without an add that takes a carry in, the setcond recovers the carry by comparison: the low
    // sum wrapped exactly when it is below an addend, as ~0 + 1 gives 0, which is below 1. One add
    // joins the high words and another adds the carry.
    EXPECT_EQ("add setcond,10 add add mov", hidden({INDEX_op_addci}, false, true, [&] {
                  tcg_gen_add2_i64(h.g64[0], h.g64[1], h.g64[2], h.g64[3], h.g64[4], h.g64[5]); }));
}

}  // namespace

#include "tcg/tcg-ldst.h"

namespace {

// Emits with BLOCK_FLAGS as the compile flags of the block under
// translation and stand-ins for the runtime's atomic helpers (never run).
std::string emitted_in_block(uint32_t block_flags, TCGType addr_type,
                             const std::function<void()> &emit)
{
    // Static, so it starts zeroed and its address stays valid. That address also serves as the
    // non-null value put in place of each helper; the ops are recorded but not executed, so it is
    // never called.
    static TranslatedBlock tb;
    tb.cflags = block_flags;
    // Has to be as long as tcg_atomic_op_helpers, because its size governs both copies, while the
    // loop below overwrites the entire table.
    void *saved_ops[ATOMIC_XCHG + 1];
    memcpy(saved_ops, tcg_atomic_op_helpers, sizeof(saved_ops));
    void *saved_cmpxchg = tcg_atomic_cmpxchg_helper;
    for (auto &f : tcg_atomic_op_helpers) {
        f = (void *)&tb;
    }
    tcg_atomic_cmpxchg_helper = (void *)&tb;
    std::string s = emitted([&] {
        TranslatedBlock *saved_tb = tcg_ctx->gen_tb;
        TCGType saved_type = tcg_ctx->addr_type;
        // Set inside the callback, which runs after tcg_func_start has begun the new function, and
        // put back before the snapshot is taken. The emitters read the block's flags and the guest
        // address type from here.
        tcg_ctx->gen_tb = &tb;
        tcg_ctx->addr_type = addr_type;
        emit();
        tcg_ctx->gen_tb = saved_tb;
        tcg_ctx->addr_type = saved_type;
    });
    // The tables are global, so the real entries must return before any other test compiles code
    // that uses them.
    memcpy(tcg_atomic_op_helpers, saved_ops, sizeof(saved_ops));
    tcg_atomic_cmpxchg_helper = saved_cmpxchg;
    return s;
}

// Asks for the descriptor of every operation, size and byte order that has a helper and checks its
// name, type mask and flags, then checks that the expected number of combinations was visited.
TEST(TcgAtomicEmitters, EveryHelperHasItsDescriptor)
{
    // Indexed by the operation number, so the order must follow the ATOMIC_ constants, with
    // cmpxchg last.
    static const char *const kOps[] = {
        "fetch_add",  "fetch_and",  "fetch_or",   "fetch_xor",  "fetch_smin", "fetch_umin",
        "fetch_smax", "fetch_umax", "add_fetch",  "and_fetch",  "or_fetch",   "xor_fetch",
        "smin_fetch", "umin_fetch", "smax_fetch", "umax_fetch", "xchg",       "cmpxchg"};
    // Each suffix joins the operation's name to form the helper's name. Bytes have a single entry,
    // since byte order means nothing for them.
    static const struct {
        GuestMemOp m;
        const char *suffix;
    } kSizes[] = {{GMO_8, "b"},
                  {GMO_16, "w_le"},
                  {GMO_32, "l_le"},
                  {GMO_64, "q_le"},
                  {GMO_128, "o_le"},
                  {GMO_16 | GMO_BSWAP, "w_be"},
                  {GMO_32 | GMO_BSWAP, "l_be"},
                  {GMO_64 | GMO_BSWAP, "q_be"},
                  {GMO_128 | GMO_BSWAP, "o_be"}};
    int count = 0;
    for (int op = 0; op <= ATOMIC_CMPXCHG; op++) {
        bool cmpxchg = op == ATOMIC_CMPXCHG;
        // Only these four operations come in a 128-bit form; the others skip that size.
        bool wide = cmpxchg || op == ATOMIC_XCHG || op == ATOMIC_FETCH_AND || op == ATOMIC_FETCH_OR;
        for (const auto &z : kSizes) {
            unsigned size = z.m & GMO_SIZE_MASK;
            if (size == GMO_128 && !wide) {
                continue;
            }
            // The signed form of a descriptor selects the same helper.
            TCGHelperDescriptor *info = tcg_atomic_helper_info(op, z.m | (size < GMO_64 ? (GuestMemOp)GMO_SIGN : 0));
            std::string name = std::string("atomic_") + kOps[op] + z.suffix;
            EXPECT_EQ(name, info->name);
            // The mask depends on how the value is passed, not on its exact size: 8, 16 and 32
            // bits share one, while 64 and 128 bits have their own. Compare-and-exchange takes one
            // more value and therefore has a separate set.
            uint32_t mask = size == GMO_128 ? 0x2f37 : size == GMO_64 ? 0x2934 : 0x2532;
            if (cmpxchg) {
                mask = size == GMO_128 ? 0x17f37 : size == GMO_64 ? 0x14934 : 0x12532;
            }
            EXPECT_EQ(mask, info->typemask) << name;
            EXPECT_EQ(CALL_NO_WRITE_GLOBALS, info->flags) << name;
            count++;
        }
    }
    // 18 operations times the 7 entries up to 64 bits make 126, and the 4 wide operations add 2
    // byte orders each, which is 8 more. This guards against a loop that silently skips
    // combinations.
    EXPECT_EQ(134, count);
}

// In a block marked CF_CONCURRENT the operation must be one helper call, with the conversions of
// address and value around it.
TEST(TcgAtomicEmitters, ParallelBlocksCallTheHelperOfTheSizeAndByteOrder)
{
    Harness &h = harness();
    GuestMemOp m = GMO_16 | GMO_BSWAP | GMO_SIGN;
    // The word the helper should receive: no sign flag, although m has one, and the atomicity bits
    // cleared, combined with index 3. The sign is dealt with after the call by the sextract of 16
    // bits.
    uint32_t word = make_memop_idx(tcg_canonicalize_memop(GMO_16 | GMO_BSWAP, false, false) &
                                       ~GMO_ATOM_MASK, 3);
    std::string s = emitted_in_block(CF_CONCURRENT, TCG_TYPE_I64, [&] {
        tcg_gen_atomic_fetch_add_i32_chk(h.g32[0], tcgv_i64_temp(h.g64[1]), h.g32[2], 3, m,
                                         TCG_TYPE_I64);
    });
    char want[96];
    // The word is an input of the call, so it prints as a hex constant. In the serial test the
    // same kind of word is a constant argument of the load and prints in decimal.
    snprintf(want, sizeof(want), "call:atomic_fetch_addw_be,$%x sextract,0,16", word);
    EXPECT_EQ(want, s);

    // A signed byte into a 64-bit value: through the 32-bit form, then
    // zero- and sign-extended.
    s = emitted_in_block(CF_CONCURRENT, TCG_TYPE_I64, [&] {
        tcg_gen_atomic_fetch_smin_i64_chk(h.g64[0], tcgv_i64_temp(h.g64[1]), h.g64[2], 0,
                                          GMO_8 | GMO_SIGN, TCG_TYPE_I64);
    });
    // A position of 0 requires the narrowing of the operand to come first, directly followed by
    // the call. The text stops at the comma, leaving the constant that follows unchecked.
    EXPECT_EQ(0u, s.find("extrl_i64_i32 call:atomic_fetch_sminb,")) << s;
    EXPECT_NE(std::string::npos, s.find(" extu_i32_i64 sextract,0,8")) << s;

    // A 32-bit guest address reaches the helper zero-extended.
    s = emitted_in_block(CF_CONCURRENT, TCG_TYPE_I32, [&] {
        tcg_gen_atomic_cmpxchg_i64_chk(h.g64[0], tcgv_i32_temp(h.g32[1]), h.g64[2], h.g64[3], 0,
                                       GMO_64, TCG_TYPE_I32);
    });
    EXPECT_EQ(0u, s.find("extu_i32_i64 call:atomic_cmpxchgq_le,")) << s;
}

// Without CF_CONCURRENT the operation is open-coded as a load, a computation and a store, with no
// helper.
TEST(TcgAtomicEmitters, SerialBlocksLoadOperateAndStore)
{
    Harness &h = harness();
    // The store happens even when the comparison fails.
    std::string s = emitted_in_block(0, TCG_TYPE_I64, [&] {
        tcg_gen_atomic_cmpxchg_i32_chk(h.g32[0], tcgv_i64_temp(h.g64[1]), h.g32[2], h.g32[3], 0,
                                       GMO_32, TCG_TYPE_I64);
    });
    // These four checks look only for the presence or absence of ops, not their order; the
    // exchange below is compared as an exact string.
    EXPECT_EQ(std::string::npos, s.find("call")) << s;
    EXPECT_NE(std::string::npos, s.find("yavo_ld")) << s;
    EXPECT_NE(std::string::npos, s.find("movcond")) << s;
    EXPECT_NE(std::string::npos, s.find("yavo_st")) << s;
    // Exchange: the operand stored, the old value returned, no helper.
    s = emitted_in_block(0, TCG_TYPE_I64, [&] {
        tcg_gen_atomic_xchg_i64_chk(h.g64[0], tcgv_i64_temp(h.g64[1]), h.g64[2], 0, GMO_64,
                                    TCG_TYPE_I64);
    });
    // The load is checked as the store after it (write intent).
    uint32_t word = make_memop_idx(tcg_canonicalize_memop(GMO_64, true, false), 0);
    uint32_t intent = make_memop_idx(tcg_canonicalize_memop(GMO_64, true, false) | GMO_WRITE_INTENT, 0);
    // The two words differ only in the write intent carried by the load. The final mov comes after
    // the store and delivers the old value to the result slot.
    EXPECT_EQ("yavo_ld," + std::to_string(intent) + " mov yavo_st," + std::to_string(word) + " mov",
              s);
    // The non-atomic compare-and-exchange is serial even in a parallel block.
    s = emitted_in_block(CF_CONCURRENT, TCG_TYPE_I64, [&] {
        tcg_gen_nonatomic_cmpxchg_i64_chk(h.g64[0], tcgv_i64_temp(h.g64[1]), h.g64[2], h.g64[3],
                                          0, GMO_64, TCG_TYPE_I64);
    });
    EXPECT_EQ(std::string::npos, s.find("call")) << s;
}

}  // namespace
