// The table-driven decoder: prefixes and VEX, the opcode maps and their
// special decoders, operand decoding (ModRM, SIB, displacements,
// immediates), the validity checks in their order, and the emission of one
// instruction with its operand loads, writeback and lazy-flags bookkeeping.
#include "target/i386/tcg/decode-new.h"
#include "target/i386/tcg/emit-vec.h"

#include <assert.h>
#include <stddef.h>
#include <string.h>

#include <initializer_list>
#include <utility>

#include "accel/tcg/cpu-exec.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/emit-sys.h"
#include "target/i386/tcg/helper-tcg.h"
#include "target/i386/tcg/translate.h"
#include "tcg/tcg-op.h"

#define T(x) X86_TYPE_##x
#define S(x) X86_SIZE_##x

// Special decoders named by the maps.
#define DECODER(name) \
    static void decode_##name(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e, \
                              uint8_t *b);
DECODER(0F)
DECODER(0F38)
DECODER(0F3A)
DECODER(0F10)
DECODER(0F11)
DECODER(0F12)
DECODER(0F16)
DECODER(0F2A)
DECODER(0F2B)
DECODER(0F2C)
DECODER(0F2D)
DECODER(0F5A)
DECODER(0F5B)
DECODER(0F6F)
DECODER(0F70)
DECODER(0F77)
DECODER(0F78)
DECODER(0F79)
DECODER(0F7E)
DECODER(0F7F)
DECODER(0FB8)
DECODER(0FBC)
DECODER(0FBD)
DECODER(0FD6)
DECODER(0FE6)
DECODER(63)
DECODER(90)
DECODER(MOV_CR_DR)
DECODER(VINSERTPS)
DECODER(VxCOMISx)
DECODER(group1)
DECODER(group1A)
DECODER(group2)
DECODER(group3)
DECODER(group4_5)
DECODER(group8)
DECODER(group9)
DECODER(group11)
DECODER(group12)
DECODER(group13)
DECODER(group14)
DECODER(group15)
DECODER(group17)
DECODER(sse_unary)
#undef DECODER

#include "target/i386/tcg/decode-maps.inc"

// The maps name their emitters weakly, which does not bring an emitter file
// out of the library: each file of emitters is anchored here.
extern const char x86_emitters_x87, x86_emitters_vec_fp, x86_emitters_vec_ext,
    x86_emitters_cmpccxadd;
__attribute__((used)) static const void *const emitter_files[] = {
    &x86_emitters_x87, &x86_emitters_vec_fp, &x86_emitters_vec_ext, &x86_emitters_cmpccxadd};

static uint8_t get_modrm(X86TranslationContext *s, X86CpuArchState *env)
{
    if (!s->has_modrm) {
        s->modrm = x86_ldub_code(env, s);
        s->has_modrm = true;
    }
    return s->modrm;
}

static int modrm_reg(X86TranslationContext *s, X86CpuArchState *env)
{
    return (get_modrm(s, env) >> 3) & 7;
}

// Column of a four-row table: none, 66, F3, F2 (F2 beats F3 beats 66).
static int prefix_column(const X86TranslationContext *s)
{
    if (s->prefix & PREFIX_REPNZ) {
        return 3;
    }
    if (s->prefix & PREFIX_REPZ) {
        return 2;
    }
    if (s->prefix & PREFIX_DATA) {
        return 1;
    }
    return 0;
}

static void decode_0F(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                      uint8_t *b)
{
    *b = x86_ldub_code(env, s);
    *e = opcodes_0F[*b];
}

static void decode_0F38(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                        uint8_t *b)
{
    *b = x86_ldub_code(env, s);
    if (*b < 0xf0) {
        *e = opcodes_0F38_00toEF[*b];
    } else {
        *e = opcodes_0F38_F0toFF[4 * (*b - 0xf0) + prefix_column(s)];
    }
}

static void decode_0F3A(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                        uint8_t *b)
{
    *b = x86_ldub_code(env, s);
    *e = opcodes_0F3A[*b];
}

#define BY_PREFIX(name, table)                                                              \
    static void decode_##name(X86TranslationContext *s, X86CpuArchState *, X86OpcodeEntry *e, \
                              uint8_t *)                                                    \
    {                                                                                       \
        *e = table[prefix_column(s)];                                                       \
    }
BY_PREFIX(0F2A, opcodes_0F2A)
BY_PREFIX(0F2B, opcodes_0F2B)
BY_PREFIX(0F2C, opcodes_0F2C)
BY_PREFIX(0F2D, opcodes_0F2D)
BY_PREFIX(0F5A, opcodes_0F5A)
BY_PREFIX(0F5B, opcodes_0F5B)
BY_PREFIX(0F6F, opcodes_0F6F)
BY_PREFIX(0F70, pshufw)
BY_PREFIX(0F7E, opcodes_0F7E)
BY_PREFIX(0F7F, opcodes_0F7F)
BY_PREFIX(0FD6, movq)
BY_PREFIX(0FE6, opcodes_0FE6)
#undef BY_PREFIX

#define BY_FORM(name)                                                                       \
    static void decode_##name(X86TranslationContext *s, X86CpuArchState *env,              \
                              X86OpcodeEntry *e, uint8_t *)                                 \
    {                                                                                       \
        if ((get_modrm(s, env) >> 6) == 3) {                                                \
            *e = opcodes_##name##_reg[prefix_column(s)];                                    \
        } else {                                                                            \
            *e = opcodes_##name##_mem[prefix_column(s)];                                    \
        }                                                                                   \
    }
BY_FORM(0F10)
BY_FORM(0F11)
BY_FORM(0F16)
#undef BY_FORM

static void decode_0F12(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                        uint8_t *)
{
    if ((get_modrm(s, env) >> 6) == 3) {
        *e = opcodes_0F12_reg[prefix_column(s)];
    } else {
        *e = opcodes_0F12_mem[prefix_column(s)];
        if ((s->prefix & PREFIX_REPNZ) && s->vex_l) {
            e->s2 = X86_SIZE_qq;
        }
    }
}

static void decode_0F77(X86TranslationContext *s, X86CpuArchState *, X86OpcodeEntry *e,
                        uint8_t *)
{
    if (s->prefix & PREFIX_VEX) {
        e->vex_class = 8;
        e->gen = s->vex_l ? gen_VZEROALL : gen_VZEROUPPER;
    } else {
        e->gen = gen_EMMS;
    }
}

static void decode_0F78(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                        uint8_t *)
{
    if (s->prefix & PREFIX_REPNZ) {
        *e = X86OpcodeEntry{gen_INSERTQ_i, nullptr, T(V), S(x), T(U), S(x), T(I), S(w)};
        e->cpuid = X86_CPUID_SSE4A;
    } else if ((s->prefix & PREFIX_DATA) && !(s->prefix & PREFIX_REPZ) &&
               modrm_reg(s, env) == 0) {
        *e = X86OpcodeEntry{gen_EXTRQ_i, nullptr, T(U), S(x), T(None), S(None), T(I), S(w)};
        e->cpuid = X86_CPUID_SSE4A;
    } else {
        *e = X86OpcodeEntry{};
    }
}

static void decode_0F79(X86TranslationContext *s, X86CpuArchState *, X86OpcodeEntry *e,
                        uint8_t *)
{
    if (s->prefix & PREFIX_REPNZ) {
        e->gen = gen_INSERTQ_r;
    } else if ((s->prefix & PREFIX_DATA) && !(s->prefix & PREFIX_REPZ)) {
        e->gen = gen_EXTRQ_r;
    } else {
        *e = X86OpcodeEntry{};
    }
}

static void decode_0FB8(X86TranslationContext *s, X86CpuArchState *, X86OpcodeEntry *e,
                        uint8_t *)
{
    if (s->prefix & PREFIX_REPZ) {
        *e = X86OpcodeEntry{gen_POPCNT, nullptr, T(G), S(v), T(E), S(v)};
        e->special = X86_SPECIAL_ZeroExtendT0;
        e->cpuid = X86_CPUID_POPCNT;
    } else {
        *e = X86OpcodeEntry{};
    }
}

static void decode_0FBC(X86TranslationContext *s, X86CpuArchState *, X86OpcodeEntry *e,
                        uint8_t *)
{
    *e = opcodes_0FBC[(s->cpuid_7_0_ebx & (1u << 3)) ? prefix_column(s) : 0];
}

static void decode_0FBD(X86TranslationContext *s, X86CpuArchState *, X86OpcodeEntry *e,
                        uint8_t *)
{
    *e = opcodes_0FBD[(s->cpuid_80000001_ecx & (1u << 5)) ? prefix_column(s) : 0];
}

static void decode_63(X86TranslationContext *s, X86CpuArchState *, X86OpcodeEntry *e, uint8_t *)
{
    if (CODE64(s)) {
        if (s->rex_w) {
            *e = X86OpcodeEntry{gen_MOV, nullptr, T(G), S(v), T(E), S(d)};
            e->special = X86_SPECIAL_SignExtendT0;
        } else {
            *e = X86OpcodeEntry{gen_MOV, nullptr, T(G), S(v), T(E), S(v)};
        }
    } else {
        *e = X86OpcodeEntry{gen_ARPL, nullptr, T(E), S(w), T(SameAsOp0), S(w), T(G), S(w)};
        e->check = X86_CHK_NOT_VM86 | X86_CHK_PROT_MODE;
    }
}

static void decode_90(X86TranslationContext *s, X86CpuArchState *, X86OpcodeEntry *e, uint8_t *)
{
    if (s->rex_b) {
        *e = X86OpcodeEntry{gen_XCHG, nullptr, T(Reg0), S(v), T(SameAsOp0), S(v), T(OpcodeReg),
                            S(v)};
    } else if (s->prefix & PREFIX_REPZ) {
        *e = X86OpcodeEntry{gen_PAUSE};
        e->intercept = 0x77;
        e->has_intercept = 1;
    } else {
        *e = X86OpcodeEntry{gen_MOV};
    }
}

static void decode_MOV_CR_DR(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                             uint8_t *)
{
    s->modrm = get_modrm(s, env) | 0xc0;
    e->gen = gen_MOV;
}

static void decode_VINSERTPS(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                             uint8_t *)
{
    if ((get_modrm(s, env) >> 6) == 3) {
        *e = X86OpcodeEntry{gen_VINSERTPS_r, nullptr, T(V), S(dq), T(H), S(dq), T(U), S(dq),
                            T(I), S(b)};
    } else {
        *e = X86OpcodeEntry{gen_VINSERTPS_m, nullptr, T(V), S(dq), T(H), S(dq), T(M), S(d),
                            T(I), S(b)};
    }
    e->cpuid = X86_CPUID_SSE41;
    e->vex_class = 5;
    e->valid_prefix = 0x0100;
}

static void decode_VxCOMISx(X86TranslationContext *s, X86CpuArchState *, X86OpcodeEntry *e,
                            uint8_t *b)
{
    e->s1 = e->s2 = (s->prefix & PREFIX_DATA) ? X86_SIZE_sd : X86_SIZE_ss;
    e->gen = *b == 0x2e ? gen_VUCOMI : gen_VCOMI;
}

static void decode_sse_unary(X86TranslationContext *s, X86CpuArchState *, X86OpcodeEntry *e,
                             uint8_t *b)
{
    if (!(s->prefix & (PREFIX_REPZ | PREFIX_REPNZ))) {
        e->op1 = X86_TYPE_None;
        e->s1 = X86_SIZE_None;
    }
    e->gen = *b == 0x51 ? gen_VSQRT : *b == 0x52 ? gen_VRSQRT : gen_VRCP;
}

static void decode_group1(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                          uint8_t *)
{
    static const X86GenFunc group1_gen[8] = {gen_ADD, gen_OR,  gen_ADC, gen_SBB,
                                             gen_AND, gen_SUB, gen_XOR, gen_SUB};
    int op = modrm_reg(s, env);
    e->gen = group1_gen[op];
    if (op == 7) {
        e->op1 = e->op0;
        e->s1 = e->s0;
        e->op0 = X86_TYPE_None;
        e->s0 = X86_SIZE_None;
    } else {
        e->special = X86_SPECIAL_LockableMem;
    }
}

static void decode_group1A(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                           uint8_t *)
{
    if (modrm_reg(s, env) == 0) {
        e->gen = gen_POP;
        if (CODE64(s)) {
            s->pop_rsp_adjust = s->op_size == MO_16 ? 2 : 8;
        } else {
            s->pop_rsp_adjust = s->op_size == MO_16 ? 2 : 4;
        }
    } else {
        *e = X86OpcodeEntry{};
    }
}

static void decode_group2(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                          uint8_t *)
{
    static const X86GenFunc group2_gen[8] = {gen_ROL, gen_ROR, gen_RCL, gen_RCR,
                                             gen_SHL, gen_SHR, gen_SHL, gen_SAR};
    int op = modrm_reg(s, env);
    e->gen = group2_gen[op];
    e->special = op == 7 ? X86_SPECIAL_SignExtendT0 : X86_SPECIAL_ZeroExtendT0;
}

static void decode_group3(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                          uint8_t *b)
{
    *e = opcodes_grp3[8 * (*b & 1) + modrm_reg(s, env)];
}

static void decode_group4_5(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                            uint8_t *b)
{
    *e = opcodes_grp4_5[8 * (*b & 1) + modrm_reg(s, env)];
}

static void decode_group8(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                          uint8_t *)
{
    static const X86GenFunc group8_gen[8] = {nullptr, nullptr, nullptr, nullptr,
                                             gen_BT,  gen_BTS, gen_BTR, gen_BTC};
    int op = modrm_reg(s, env);
    e->gen = group8_gen[op];
    if (!e->gen) {
        *e = X86OpcodeEntry{};
        return;
    }
    if (op == 4) {
        e->op1 = e->op0;
        e->s1 = e->s0;
        e->op0 = X86_TYPE_None;
        e->s0 = X86_SIZE_None;
    } else {
        e->special = X86_SPECIAL_LockableMem;
    }
}

static void decode_group9(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                          uint8_t *)
{
    uint8_t modrm = get_modrm(s, env);
    if ((modrm >> 6) == 3) {
        *e = X86OpcodeEntry{gen_multi0F};
    } else if (((modrm >> 3) & 7) == 1) {
        if (s->rex_w) {
            *e = X86OpcodeEntry{gen_CMPXCHG16B, nullptr, T(M), S(dq), T(SameAsOp0), S(dq)};
            e->cpuid = X86_CPUID_CX16;
        } else {
            *e = X86OpcodeEntry{gen_CMPXCHG8B, nullptr, T(M), S(q), T(SameAsOp0), S(q)};
            e->cpuid = X86_CPUID_CX8;
        }
        e->special = X86_SPECIAL_LockableMem;
        e->valid_prefix = 0x0001;
    } else {
        *e = X86OpcodeEntry{};
    }
}

static void decode_group11(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                           uint8_t *)
{
    if (modrm_reg(s, env) == 0) {
        e->gen = gen_MOV;
    } else {
        *e = X86OpcodeEntry{};
    }
}

static void decode_group12(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                           uint8_t *)
{
    *e = opcodes_group12[modrm_reg(s, env)];
}

static void decode_group13(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                           uint8_t *)
{
    *e = opcodes_group13[modrm_reg(s, env)];
}

static void decode_group14(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                           uint8_t *)
{
    *e = opcodes_group14[modrm_reg(s, env)];
}

static void decode_group15(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                           uint8_t *)
{
    uint8_t modrm = get_modrm(s, env);
    int reg = (modrm >> 3) & 7;
    if ((modrm >> 6) == 3) {
        *e = group15_reg[reg];
    } else if (s->prefix & PREFIX_DATA) {
        *e = group15_mem_66[reg];
    } else {
        *e = group15_mem[reg];
    }
}

static void decode_group17(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                           uint8_t *)
{
    static const X86GenFunc group17_gen[8] = {nullptr, gen_BLSR, gen_BLSMSK, gen_BLSI};
    e->gen = group17_gen[modrm_reg(s, env)];
    if (!e->gen) {
        *e = X86OpcodeEntry{};
    }
}

// Operand sizes.

static bool is_mmx_form(const X86TranslationContext *s, const X86OpcodeEntry *e)
{
    return e->special == X86_SPECIAL_MMX &&
           !(s->prefix & (PREFIX_DATA | PREFIX_REPZ | PREFIX_REPNZ));
}

bool decode_op_size(X86TranslationContext *s, const X86OpcodeEntry *e, int size, int *ot)
{
    switch (size) {
    case X86_SIZE_b:
        *ot = MO_8;
        return true;
    case X86_SIZE_d:
    case X86_SIZE_ss:
        *ot = MO_32;
        return true;
    case X86_SIZE_s:
    case X86_SIZE_p:
    case X86_SIZE_v:
        *ot = s->op_size;
        return true;
    case X86_SIZE_pi:
    case X86_SIZE_q:
    case X86_SIZE_sd:
        *ot = MO_64;
        return true;
    case X86_SIZE_w:
        *ot = MO_16;
        return true;
    case X86_SIZE_y:
        *ot = s->op_size == MO_16 ? MO_32 : s->op_size;
        return true;
    case X86_SIZE_z:
        *ot = s->op_size == MO_16 ? MO_16 : MO_32;
        return true;
    case X86_SIZE_zd64:
        *ot = CODE64(s) ? MO_32 : (s->op_size == MO_16 ? MO_16 : MO_32);
        return true;
    case X86_SIZE_q64:
        *ot = CODE64(s) ? MO_64 : MO_32;
        return true;
    case X86_SIZE_d64:
        *ot = (CODE64(s) && s->op_size == MO_32) ? MO_64 : s->op_size;
        return true;
    case X86_SIZE_f64:
        *ot = CODE64(s) ? MO_64 : s->op_size;
        return true;
    case X86_SIZE_dq:
        if (is_mmx_form(s, e)) {
            *ot = MO_64;
            return true;
        }
        if (s->vex_l && e->s0 != X86_SIZE_qq && e->s1 != X86_SIZE_qq) {
            return false;
        }
        *ot = MO_128;
        return true;
    case X86_SIZE_qq:
        if (!s->vex_l) {
            return false;
        }
        *ot = MO_256;
        return true;
    case X86_SIZE_x:
        if (is_mmx_form(s, e)) {
            *ot = MO_64;
            return true;
        }
        [[fallthrough]];
    case X86_SIZE_ps:
    case X86_SIZE_pd:
        *ot = s->vex_l ? MO_256 : MO_128;
        return true;
    case X86_SIZE_xh:
        *ot = s->vex_l ? MO_128 : MO_64;
        return true;
    default:
        *ot = -1;
        return true;
    }
}

bool has_cpuid_feature(X86TranslationContext *s, int cpuid)
{
    switch (cpuid) {
    case X86_CPUID_None:
        return true;
    case X86_CPUID_3DNOW:
        return s->cpuid_80000001_edx & (1u << 31);
    case X86_CPUID_ADX:
        return s->cpuid_7_0_ebx & (1u << 19);
    case X86_CPUID_AES:
        if (!(s->cpuid_1_ecx & (1u << 25))) {
            return false;
        }
        if (s->prefix & PREFIX_VEX) {
            if (!(s->cpuid_1_ecx & (1u << 28))) {
                return false;
            }
            if (s->vex_l && !(s->cpuid_7_0_ecx & (1u << 9))) {
                return false;
            }
        }
        return true;
    case X86_CPUID_AVX:
        return s->cpuid_1_ecx & (1u << 28);
    case X86_CPUID_AVX2:
        return s->cpuid_7_0_ebx & (1u << 5);
    case X86_CPUID_BMI1:
        return s->cpuid_7_0_ebx & (1u << 3);
    case X86_CPUID_BMI2:
        return s->cpuid_7_0_ebx & (1u << 8);
    case X86_CPUID_CLFLUSH:
        return s->cpuid_1_edx & (1u << 19);
    case X86_CPUID_CLFLUSHOPT:
        return s->cpuid_7_0_ebx & (1u << 23);
    case X86_CPUID_CLWB:
        return s->cpuid_7_0_ebx & (1u << 24);
    case X86_CPUID_CMOV:
        return s->cpuid_1_edx & (1u << 15);
    case X86_CPUID_CMPCCXADD:
        return s->cpuid_7_1_eax & (1u << 7);
    case X86_CPUID_CX8:
        return s->cpuid_1_edx & (1u << 8);
    case X86_CPUID_CX16:
        return s->cpuid_1_ecx & (1u << 13);
    case X86_CPUID_F16C:
        return s->cpuid_1_ecx & (1u << 29);
    case X86_CPUID_FMA:
        return s->cpuid_1_ecx & (1u << 12);
    case X86_CPUID_FSGSBASE:
        return s->cpuid_7_0_ebx & (1u << 0);
    case X86_CPUID_FXSR:
        return s->cpuid_1_edx & (1u << 24);
    case X86_CPUID_MOVBE:
        return s->cpuid_1_ecx & (1u << 22);
    case X86_CPUID_PCLMULQDQ:
        return s->cpuid_1_ecx & (1u << 1);
    case X86_CPUID_POPCNT:
        return s->cpuid_1_ecx & (1u << 23);
    case X86_CPUID_SHA_NI:
        return s->cpuid_7_0_ebx & (1u << 29);
    case X86_CPUID_SSE:
        return s->cpuid_1_edx & (1u << 25);
    case X86_CPUID_SSE2:
        return s->cpuid_1_edx & (1u << 26);
    case X86_CPUID_SSE3:
        return s->cpuid_1_ecx & (1u << 0);
    case X86_CPUID_SSSE3:
        return s->cpuid_1_ecx & (1u << 9);
    case X86_CPUID_SSE41:
        return s->cpuid_1_ecx & (1u << 19);
    case X86_CPUID_SSE42:
        return s->cpuid_1_ecx & (1u << 20);
    case X86_CPUID_SSE4A:
        return s->cpuid_80000001_ecx & (1u << 6);
    case X86_CPUID_XSAVE:
        return s->cpuid_1_ecx & (1u << 26);
    case X86_CPUID_XSAVEOPT:
        return s->cpuid_d_1_eax & (1u << 0);
    }
    assert(!"unknown CPUID gate");
    return false;
}

// Operand decoding.

static int64_t insn_get_signed(X86CpuArchState *env, X86TranslationContext *s, int ot)
{
    switch (ot) {
    case MO_8:
        return (int8_t)x86_ldub_code(env, s);
    case MO_16:
        return (int16_t)x86_lduw_code(env, s);
    case MO_32:
        return (int32_t)x86_ldl_code(env, s);
    case MO_64:
        return (int64_t)x86_ldq_code(env, s);
    }
    assert(!"bad immediate size");
    return 0;
}

static uint64_t insn_get_zext(X86CpuArchState *env, X86TranslationContext *s, int ot)
{
    switch (ot) {
    case MO_8:
        return x86_ldub_code(env, s);
    case MO_16:
        return x86_lduw_code(env, s);
    case MO_32:
    case MO_64:
        return x86_ldl_code(env, s);
    }
    assert(!"bad immediate size");
    return 0;
}

// Out of line: a register operand (the common case) then costs its caller
// no call at all.
[[gnu::noinline]] static void decode_modrm_address(X86TranslationContext *s, X86CpuArchState *env,
                                                   X86DecodedInstruction *decode, uint8_t modrm,
                                                   bool vsib)
{
    X86DecodedAddress *m = &decode->mem;
    int mod = modrm >> 6;
    int rm = modrm & 7;
    m->index = -1;
    m->scale = 0;
    m->disp = 0;
    if (s->addr_size == MO_16) {
        static const int8_t base16[8] = {R_EBX, R_EBX, R_EBP, R_EBP, R_ESI, R_EDI, R_EBP, R_EBX};
        static const int8_t index16[8] = {R_ESI, R_EDI, R_ESI, R_EDI, -1, -1, -1, -1};
        if (mod == 0 && rm == 6) {
            m->base = -1;
            m->disp = x86_lduw_code(env, s);
            m->def_seg = R_DS;
            return;
        }
        if (mod == 1) {
            m->disp = (int8_t)x86_ldub_code(env, s);
        } else if (mod == 2) {
            m->disp = (int16_t)x86_lduw_code(env, s);
        }
        m->base = base16[rm];
        m->index = index16[rm];
        m->def_seg = (rm == 2 || rm == 3 || rm == 6) ? R_SS : R_DS;
        return;
    }
    assert(s->addr_size == MO_32 || s->addr_size == MO_64);
    bool have_sib = rm == 4;
    if (have_sib) {
        uint8_t sib = x86_ldub_code(env, s);
        int index = ((sib >> 3) & 7) | s->rex_x;
        m->index = (index == 4 && !vsib) ? -1 : index;
        m->scale = sib >> 6;
        m->base = (sib & 7) | s->rex_b;
    } else {
        m->base = rm | s->rex_b;
    }
    if (mod == 0 && (m->base & 7) == 5) {
        int32_t disp = (int32_t)x86_ldl_code(env, s);
        if (CODE64(s) && !have_sib) {
            m->base = -2;
            m->disp = (int64_t)(s->pc + s->trailing_imm_len) + disp;
        } else {
            m->base = -1;
            m->disp = disp;
        }
        m->def_seg = R_DS;
        return;
    }
    if (mod == 1) {
        m->disp = (int8_t)x86_ldub_code(env, s);
    } else if (mod == 2) {
        m->disp = (int32_t)x86_ldl_code(env, s);
    }
    if (m->base == R_ESP) {
        m->disp += s->pop_rsp_adjust;
        m->def_seg = R_SS;
    } else if (m->base == R_EBP) {
        m->def_seg = R_SS;
    } else {
        m->def_seg = R_DS;
    }
}

static inline bool decode_modrm(X86TranslationContext *s, X86CpuArchState *env,
                                X86DecodedInstruction *decode, X86DecodedOperand *op, int type)
{
    uint8_t modrm = get_modrm(s, env);
    if ((modrm >> 6) == 3) {
        if (type == X86_TYPE_M || type == X86_TYPE_E_Mem || type == X86_TYPE_W_Mem) {
            return false;
        }
        op->n = modrm & 7;
        if (op->unit != X86_OP_MMX) {
            op->n |= s->rex_b;
        }
    } else {
        if (type == X86_TYPE_N || type == X86_TYPE_R || type == X86_TYPE_U) {
            return false;
        }
        op->has_ea = true;
        op->n = 0xff;
        decode_modrm_address(s, env, decode, modrm, decode->e.vex_class == 12);
    }
    return true;
}

static bool decode_op(X86TranslationContext *s, X86CpuArchState *env,
                      X86DecodedInstruction *decode, X86DecodedOperand *op, int type, int b)
{
    switch (type) {
    case X86_TYPE_None:
    case X86_TYPE_SizeOnly:
    case X86_TYPE_F:
    case X86_TYPE_X:
    case X86_TYPE_Y:
        break;
    case X86_TYPE_B:
        op->unit = X86_OP_INT;
        op->n = s->vex_v;
        break;
    case X86_TYPE_C: {
        op->unit = X86_OP_CR;
        int n = ((get_modrm(s, env) >> 3) & 7) | s->rex_r;
        if (n == 0 && (s->prefix & PREFIX_LOCK) && (s->cpuid_80000001_ecx & (1u << 4))) {
            n = 8;
            s->prefix &= ~PREFIX_LOCK;
        }
        if (n != 0 && n != 2 && n != 3 && n != 4 && n != 8) {
            return false;
        }
        op->n = n;
        if (decode->e.intercept) {
            decode->e.intercept += n;
        }
        break;
    }
    case X86_TYPE_D: {
        op->unit = X86_OP_DR;
        int n = ((get_modrm(s, env) >> 3) & 7) | s->rex_r;
        if (n > 7) {
            return false;
        }
        op->n = n;
        if (decode->e.intercept) {
            decode->e.intercept += n;
        }
        break;
    }
    case X86_TYPE_E:
    case X86_TYPE_E_Mem:
        op->unit = X86_OP_INT;
        return decode_modrm(s, env, decode, op, type);
    case X86_TYPE_M:
    case X86_TYPE_ModrmOnly:
        op->unit = X86_OP_SKIP;
        return decode_modrm(s, env, decode, op, type);
    case X86_TYPE_G:
        op->unit = X86_OP_INT;
        op->n = ((get_modrm(s, env) >> 3) & 7) | s->rex_r;
        break;
    case X86_TYPE_H:
        if (!(s->prefix & PREFIX_VEX)) {
            int other = op == &decode->op[0] ? decode->e.op1 : decode->e.op0;
            return decode_op(s, env, decode, op, other, b);
        }
        op->unit = X86_OP_SSE;
        op->n = s->vex_v;
        break;
    case X86_TYPE_I:
    case X86_TYPE_J:
        op->unit = X86_OP_IMM;
        decode->immediate = op->imm = (uint64_t)insn_get_signed(env, s, op->ot);
        break;
    case X86_TYPE_I_Zext:
        op->unit = X86_OP_IMM;
        decode->immediate = op->imm = insn_get_zext(env, s, op->ot);
        break;
    case X86_TYPE_L:
        op->n = (uint8_t)(insn_get_signed(env, s, op->ot == MO_8 ? MO_8 : op->ot == MO_16 ? MO_16 : MO_32) >> 4);
        break;
    case X86_TYPE_N:
    case X86_TYPE_Q:
        op->unit = X86_OP_MMX;
        return decode_modrm(s, env, decode, op, type);
    case X86_TYPE_O:
        op->unit = X86_OP_INT;
        op->has_ea = true;
        op->n = 0xff;
        decode->mem.def_seg = R_DS;
        decode->mem.base = -1;
        decode->mem.index = -1;
        decode->mem.scale = 0;
        decode->mem.disp = (int64_t)(s->addr_size == MO_64 ? x86_ldq_code(env, s)
                                                          : insn_get_zext(env, s, s->addr_size));
        break;
    case X86_TYPE_P:
        op->unit = X86_OP_MMX;
        op->n = (get_modrm(s, env) >> 3) & 7;
        break;
    case X86_TYPE_R:
        op->unit = X86_OP_INT;
        return decode_modrm(s, env, decode, op, type);
    case X86_TYPE_S: {
        op->unit = X86_OP_SEG;
        int n = (get_modrm(s, env) >> 3) & 7;
        if (n > R_GS || (n == R_CS && op == &decode->op[0])) {
            return false;
        }
        op->n = n;
        break;
    }
    case X86_TYPE_U:
    case X86_TYPE_W:
    case X86_TYPE_W_Mem:
        op->unit = is_mmx_form(s, &decode->e) ? X86_OP_MMX : X86_OP_SSE;
        return decode_modrm(s, env, decode, op, type);
    case X86_TYPE_V:
        if (is_mmx_form(s, &decode->e)) {
            op->unit = X86_OP_MMX;
            op->n = (get_modrm(s, env) >> 3) & 7;
        } else {
            op->unit = X86_OP_SSE;
            op->n = ((get_modrm(s, env) >> 3) & 7) | s->rex_r;
        }
        break;
    case X86_TYPE_SameAsOp0:
        // Field by field: operand 0 was just written a field at a time, and
        // a load wider than those stores stalls until they retire (the
        // relaxed loads keep the compiler from merging them).
        op->n = __atomic_load_n(&decode->op[0].n, __ATOMIC_RELAXED);
        op->ot = __atomic_load_n(&decode->op[0].ot, __ATOMIC_RELAXED);
        op->unit = __atomic_load_n(&decode->op[0].unit, __ATOMIC_RELAXED);
        op->has_ea = __atomic_load_n(&decode->op[0].has_ea, __ATOMIC_RELAXED);
        op->offset = __atomic_load_n(&decode->op[0].offset, __ATOMIC_RELAXED);
        op->imm = __atomic_load_n(&decode->op[0].imm, __ATOMIC_RELAXED);
        break;
    case X86_TYPE_OpcodeReg:
        op->unit = X86_OP_INT;
        op->n = (b & 7) | s->rex_b;
        break;
    case X86_TYPE_Reg0:
    case X86_TYPE_Reg1:
    case X86_TYPE_Reg2:
    case X86_TYPE_Reg3:
    case X86_TYPE_Reg4:
    case X86_TYPE_Reg5:
    case X86_TYPE_Reg6:
    case X86_TYPE_Reg7:
        op->unit = X86_OP_INT;
        op->n = type - X86_TYPE_Reg0;
        break;
    case X86_TYPE_ES:
    case X86_TYPE_CS:
    case X86_TYPE_SS:
    case X86_TYPE_DS:
    case X86_TYPE_FS:
    case X86_TYPE_GS:
        op->unit = X86_OP_SEG;
        op->n = type - X86_TYPE_ES;
        break;
    default:
        break;
    }
    return true;
}

static int imm_bytes(int ot)
{
    return ot == MO_64 ? 8 : ot == MO_32 ? 4 : ot == MO_16 ? 2 : 1;
}

// Clears N bytes at P (a multiple of 8) with 16-byte stores and at most
// one 8-byte store, written out one by one: as a loop, or as memset, the
// compiler makes a string store of it, which costs more to start than the
// whole clear.
template <size_t N, size_t... I>
[[gnu::always_inline]] static inline void zero_stores(char *c, std::index_sequence<I...>)
{
    typedef long long Vec16 __attribute__((vector_size(16), aligned(1), may_alias));
    typedef long long Word8 __attribute__((aligned(1), may_alias));
    ((*(Vec16 *)(c + 16 * I) = Vec16{0, 0}), ...);
    if constexpr (N % 16 != 0) {
        *(Word8 *)(c + N - 8) = 0;
    }
}

template <size_t N>
[[gnu::always_inline]] static inline void zero_tail(void *p)
{
    static_assert(N % 8 == 0);
    zero_stores<N>((char *)p, std::make_index_sequence<N / 16>{});
}

// The bytes that may be prefixes: the legacy ones and REX (in 64-bit code
// only). Most instructions start with an opcode, which one load tells.
static constexpr struct PrefixBytes {
    bool maybe[256];
    constexpr PrefixBytes() : maybe{}
    {
        for (int b : {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67, 0xf0, 0xf2, 0xf3}) {
            maybe[b] = true;
        }
        for (int b = 0x40; b <= 0x4f; b++) {
            maybe[b] = true;
        }
    }
} prefix_bytes;

// The prefix loop, opcode decoding and operand decoding. Returns false for
// an invalid encoding (raised by the caller); *logged says whether the
// undefined-opcode log line applies.
static bool decode_insn(X86TranslationContext *s, X86CpuArchState *env,
                        X86DecodedInstruction *decode, bool *unknown)
{
    static const uint8_t pp_prefix[4] = {0, PREFIX_DATA, PREFIX_REPZ, PREFIX_REPNZ};
    int rex = -1;
    uint8_t b;
    X86DecodeFunc first = nullptr;
    for (;;) {
        b = x86_ldub_code(env, s);
        if (!prefix_bytes.maybe[b]) {
            break;
        }
        switch (b) {
        case 0x26:
        case 0x2e:
        case 0x36:
        case 0x3e:
            if (!CODE64(s)) {
                s->seg_override = (int8_t)((b >> 3) & 3);
            }
            rex = -1;
            continue;
        case 0x64:
        case 0x65:
            s->seg_override = (int8_t)(R_FS + (b & 1));
            rex = -1;
            continue;
        case 0x66:
            s->prefix |= PREFIX_DATA;
            rex = -1;
            continue;
        case 0x67:
            s->prefix |= PREFIX_ADR;
            rex = -1;
            continue;
        case 0xf0:
            s->prefix |= PREFIX_LOCK;
            rex = -1;
            continue;
        case 0xf2:
            s->prefix = (uint8_t)((s->prefix & ~PREFIX_REPZ) | PREFIX_REPNZ);
            rex = -1;
            continue;
        case 0xf3:
            s->prefix = (uint8_t)((s->prefix & ~PREFIX_REPNZ) | PREFIX_REPZ);
            rex = -1;
            continue;
        default:
            break;
        }
        if (b >= 0x40 && b <= 0x4f && CODE64(s)) {
            rex = b;
            continue;
        }
        break;
    }
    if (rex >= 0) {
        s->prefix |= PREFIX_REX;
        s->rex_w = (rex >> 3) & 1;
        s->rex_r = (uint8_t)(((rex >> 2) & 1) * 8);
        s->rex_x = (uint8_t)(((rex >> 1) & 1) * 8);
        s->rex_b = (uint8_t)((rex & 1) * 8);
    }
    bool vex = false;
    if ((b == 0xc4 || b == 0xc5) && PE(s) && !VM86(s)) {
        uint8_t vex1 = x86_ldub_code(env, s);
        if (!CODE64(s) && (vex1 & 0xc0) != 0xc0) {
            s->pc--;
        } else {
            vex = true;
            if ((s->prefix & 0x0f) || rex >= 0) {
                return false;
            }
            s->rex_r = (uint8_t)(((~vex1 >> 7) & 1) * 8);
            uint8_t vexl;
            if (b == 0xc5) {
                first = decode_0F;
                vexl = vex1;
            } else {
                s->rex_x = (uint8_t)(((~vex1 >> 6) & 1) * 8);
                s->rex_b = (uint8_t)(((~vex1 >> 5) & 1) * 8);
                uint8_t vex2 = x86_ldub_code(env, s);
                s->rex_w = vex2 >> 7;
                switch (vex1 & 0x1f) {
                case 1:
                    first = decode_0F;
                    break;
                case 2:
                    first = decode_0F38;
                    break;
                case 3:
                    first = decode_0F3A;
                    break;
                default:
                    *unknown = true;
                    return false;
                }
                vexl = vex2;
            }
            s->vex_v = (uint8_t)((~vexl >> 3) & (CODE64(s) ? 0xf : 0x7));
            s->vex_l = (vexl >> 2) & 1;
            s->prefix |= pp_prefix[vexl & 3] | PREFIX_VEX;
        }
    }
    if (CODE64(s)) {
        s->op_size = s->rex_w ? MO_64 : (s->prefix & PREFIX_DATA) ? MO_16 : MO_32;
        s->addr_size = (s->prefix & PREFIX_ADR) ? MO_32 : MO_64;
    } else {
        bool c = CODE32(s);
        s->op_size = (c != !!(s->prefix & PREFIX_DATA)) ? MO_32 : MO_16;
        s->addr_size = (c != !!(s->prefix & PREFIX_ADR)) ? MO_32 : MO_16;
    }

    // The entry is copied whole below (or cleared for VEX); the rest starts
    // zeroed, by plain 16-byte stores: a string store of this size costs
    // more to start than the whole clear (a sixth of the decoder's time).
    zero_tail<sizeof(*decode) - offsetof(X86DecodedInstruction, op)>(&decode->op[0]);
    decode->cc_op = -1;
    X86OpcodeEntry *e = &decode->e;
    if (vex) {
        memset((void *)e, 0, sizeof(*e));
        e->decode = first;
    } else {
        *e = opcodes_root[b];
    }
    while (e->decode) {
        X86DecodeFunc fn = e->decode;
        e->decode = nullptr;
        fn(s, env, e, &b);
    }
    decode->b = b;
    if (!e->gen) {
        *unknown = true;
        return false;
    }

    if (e->valid_prefix) {
        int p;
        if (s->prefix & (PREFIX_REPZ | PREFIX_REPNZ)) {
            s->prefix &= ~PREFIX_DATA;
            p = (s->prefix & PREFIX_REPZ) ? 1 : 2;
        } else {
            p = (s->prefix & PREFIX_DATA) ? 8 : 0;
        }
        if (!(e->valid_prefix & (1u << p))) {
            return false;
        }
    }

    const uint8_t types[3] = {e->op0, e->op1, e->op2};
    const uint8_t sizes[3] = {e->s0, e->s1, e->s2};
    for (int i = 0; i < 3; i++) {
        decode->op[i].ot = -1;
        if (types[i] == X86_TYPE_None) {
            continue;
        }
        int ot;
        // The three sizes of most integer operands and immediates without
        // the call.
        if (sizes[i] == X86_SIZE_v) {
            ot = s->op_size;
        } else if (sizes[i] == X86_SIZE_b) {
            ot = MO_8;
        } else if (sizes[i] == X86_SIZE_z) {
            ot = s->op_size == MO_16 ? MO_16 : MO_32;
        } else if (!decode_op_size(s, e, sizes[i], &ot)) {
            return false;
        }
        decode->op[i].ot = ot;
        if (types[i] == X86_TYPE_I) {
            s->trailing_imm_len += imm_bytes(ot);
        } else if (types[i] == X86_TYPE_I_Zext) {
            s->trailing_imm_len += ot == MO_8 ? 1 : ot == MO_16 ? 2 : 4;
        }
    }
    if (e->op3 != X86_TYPE_None) {
        assert(e->op3 == X86_TYPE_I && e->s3 == X86_SIZE_b);
        s->trailing_imm_len += 1;
    }
    for (int i = 0; i < 3; i++) {
        if (!decode_op(s, env, decode, &decode->op[i], types[i], b)) {
            return false;
        }
    }
    if (e->op3 != X86_TYPE_None) {
        decode->immediate = (uint64_t)(int64_t)(int8_t)x86_ldub_code(env, s);
    }
    return true;
}

static bool is_intel(const X86TranslationContext *s)
{
    return s->cpuid_vendor1 == 0x756e6547 && s->cpuid_vendor2 == 0x49656e69 &&
           s->cpuid_vendor3 == 0x6c65746e;
}

// The SSE/AVX checks; returns the vector to raise or 0.
static int validate_vex(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    X86OpcodeEntry *e = &decode->e;
    bool vex = s->prefix & PREFIX_VEX;
    bool avx_on = s->hflags & 0x10000000;
    switch (e->vex_special) {
    case X86_VEX_ScalarForm:
        if (s->prefix & (PREFIX_REPZ | PREFIX_REPNZ)) {
            assert(e->vex_class == 1 || e->vex_class == 2 || e->vex_class == 4);
            e->vex_class = e->vex_class == 4 ? 5 : 3;
            if (s->vex_l) {
                return EXCP06_ILLOP;
            }
            if (decode->op[2].has_ea) {
                decode->op[2].ot = (s->prefix & PREFIX_REPZ) ? MO_32 : MO_64;
            }
        }
        break;
    case X86_VEX_AVX2_256:
        if (s->vex_l && !has_cpuid_feature(s, X86_CPUID_AVX2)) {
            return EXCP06_ILLOP;
        }
        break;
    default:
        break;
    }
    // A VEX prefix without 66 on a row with an MMX form names no AVX
    // instruction.
    if (vex && is_mmx_form(s, e)) {
        return EXCP06_ILLOP;
    }
    switch (e->vex_class) {
    case 0:
        return vex ? EXCP06_ILLOP : 0;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
        if (vex) {
            if (!avx_on) {
                return EXCP06_ILLOP;
            }
        } else if (!is_mmx_form(s, e) && !(s->hflags & 0x400000)) {
            return EXCP06_ILLOP;
        }
        break;
    case 6:
    case 11:
    case 12:
        if (!vex || !avx_on) {
            return EXCP06_ILLOP;
        }
        if (e->vex_class == 12) {
            if ((s->modrm & 7) != 4 || s->addr_size == MO_16) {
                return EXCP06_ILLOP;
            }
            int idx = decode->mem.index;
            if ((!decode->op[0].has_ea && decode->op[0].n == idx) ||
                decode->op[0].n == decode->op[1].n || decode->op[1].n == idx ||
                (!decode->op[2].has_ea &&
                 (decode->op[2].n == idx || decode->op[2].n == decode->op[1].n))) {
                return EXCP06_ILLOP;
            }
        }
        break;
    case 8:
        assert(vex);
        if (!avx_on) {
            return EXCP06_ILLOP;
        }
        break;
    case 9:
    case 10:
        break;
    case 13:
        if (!vex || s->vex_l) {
            return EXCP06_ILLOP;
        }
        return 0;
    }
    bool has_v = false;
    for (uint8_t t : {e->op0, e->op1, e->op2}) {
        has_v |= t == X86_TYPE_B || t == X86_TYPE_H;
    }
    if (s->vex_v && !has_v) {
        return EXCP06_ILLOP;
    }
    if (s->hflags & 0x800) {
        return EXCP07_PREX;
    }
    if (s->hflags & 0x400) {
        return EXCP06_ILLOP;
    }
    if (((e->check & X86_CHK_VEX_L0) && s->vex_l) || ((e->check & X86_CHK_W0) && s->rex_w) ||
        ((e->check & X86_CHK_W1) && !s->rex_w)) {
        return EXCP06_ILLOP;
    }
    return 0;
}

// LOCK validity and the size adjustments of the special codes; false for
// an invalid LOCK.
static bool apply_special(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    X86OpcodeEntry *e = &decode->e;
    switch (e->special) {
    case X86_SPECIAL_None:
    case X86_SPECIAL_OwnAddress:
    case X86_SPECIAL_WideningLoad:
    case X86_SPECIAL_MMX:
        break;
    case X86_SPECIAL_LockableMem:
    case X86_SPECIAL_BitOffset:
        if (!decode->op[0].has_ea) {
            break;
        }
        return true;
    case X86_SPECIAL_AlwaysLockedMem:
        if (decode->op[0].has_ea) {
            s->prefix |= PREFIX_LOCK;
            return true;
        }
        break;
    case X86_SPECIAL_RegDest32:
        assert(decode->op[0].unit == X86_OP_INT);
        if (!decode->op[0].has_ea) {
            decode->op[0].ot = MO_32;
        }
        break;
    case X86_SPECIAL_RegOp2Y:
        assert(decode->op[2].unit == X86_OP_INT);
        if (!decode->op[2].has_ea) {
            decode->op[2].ot = s->op_size == MO_16 ? MO_32 : s->op_size;
        }
        break;
    case X86_SPECIAL_SignExtendT0:
    case X86_SPECIAL_ZeroExtendT0:
        assert(decode->op[1].unit == X86_OP_INT);
        break;
    case X86_SPECIAL_MemDest16:
        assert(decode->op[0].unit == X86_OP_INT);
        if (decode->op[0].has_ea) {
            decode->op[0].ot = MO_16;
        }
        break;
    }
    if (e->special == X86_SPECIAL_WideningLoad) {
        if (!decode->op[2].has_ea) {
            decode->op[2].ot = s->vex_l ? MO_256 : MO_128;
        } else if (s->vex_l) {
            decode->op[2].ot++;
        }
    }
    return !(s->prefix & PREFIX_LOCK);
}

// Operands 1 and 2 are the same general register at the same size, loaded
// the same way (TEST EAX, EAX; AND ECX, ECX; CMP EDX, EDX).
static bool same_register_operands(const X86DecodedInstruction *decode)
{
    const X86DecodedOperand *a = &decode->op[1];
    const X86DecodedOperand *b = &decode->op[2];
    return a->unit == X86_OP_INT && b->unit == X86_OP_INT && !a->has_ea && !b->has_ea &&
           a->n == b->n && a->ot == b->ot && decode->e.special != X86_SPECIAL_SignExtendT0;
}

// Whether the instruction replaces all six arithmetic flags with a kind of
// its own and nothing of it before can fault or read them: register and
// immediate operands of the plain arithmetic and logic rows.
// ARITH: the row is one of those (reads_t1_only).
static bool replaces_all_flags_first(const X86TranslationContext *s,
                                     const X86DecodedInstruction *decode, bool arith)
{
    return arith && !(s->prefix & PREFIX_LOCK) && !decode->op[0].has_ea &&
           !decode->op[1].has_ea && !decode->op[2].has_ea;
}

// The plain arithmetic and logic emitters read T1 and never write it, so
// an immediate second operand can be given to them as a constant.
static bool reads_t1_only(const X86DecodedInstruction *decode)
{
    auto gen = decode->e.gen;
    return gen == gen_ADD || gen == gen_SUB || gen == gen_AND || gen == gen_OR || gen == gen_XOR;
}

// Records a store of a whole 64-bit value to [RSP] in 64-bit code (see
// stack_top_store_insn).
static void note_stack_top_store(X86TranslationContext *s, const X86DecodedInstruction *decode)
{
    const X86DecodedOperand *op = &decode->op[0];
    if (CODE64(s) && s->addr_size == MO_64 && op->has_ea && op->unit == X86_OP_INT &&
        op->ot == MO_64 && decode->mem.base == R_ESP && decode->mem.index == -1 &&
        decode->mem.disp == 0 && s->seg_override != R_FS && s->seg_override != R_GS) {
        s->stack_top_store_insn = s->base.num_insns;
    }
}

// MOV into a general register from an immediate or from a whole 32- or
// 64-bit register: the emitter does nothing, the writeback reads T0 once.
static bool moves_operand_as_it_is(const X86DecodedInstruction *decode)
{
    const X86DecodedOperand *dst = &decode->op[0];
    const X86DecodedOperand *src = &decode->op[1];
    if (decode->e.gen != gen_MOV || dst->unit != X86_OP_INT || dst->has_ea ||
        decode->e.special != X86_SPECIAL_None) {
        return false;
    }
    return src->unit == X86_OP_IMM ||
           (src->unit == X86_OP_INT && !src->has_ea && src->ot >= MO_32 && src->ot == dst->ot);
}

// A general register operand that needs no copy: all 64 bits, or a 32-bit
// one whose upper half is known to be zero (its 32-bit value as it is).
static bool whole_register_value(const X86TranslationContext *s, const X86DecodedOperand *op)
{
    return op->unit == X86_OP_INT && !op->has_ea &&
           (op->ot == MO_64 || (op->ot == MO_32 && ((s->zext_regs >> op->n) & 1)));
}

// Rows whose only register write is the writeback of op[0] and whose only
// writes of the flags record are the values disas_insn moves into it (or
// the merge of a rotate's flags, later): plain arithmetic and logic, LEA,
// MOV of an immediate or a whole register, 32-bit rotates by a constant.
static bool plain_row(const X86TranslationContext *s, const X86DecodedInstruction *decode,
                      bool arith, bool rotate32, bool mov_as_is)
{
    auto gen = decode->e.gen;
    if (s->prefix & PREFIX_LOCK) {
        return false;
    }
    return arith || rotate32 || gen == gen_LEA || mov_as_is;
}

// The known zero-extended registers after the instruction: the plain rows
// keep those they do not write; every other instruction forgets them all.
static uint16_t zext_regs_after(const X86TranslationContext *s, const X86DecodedInstruction *decode,
                                bool plain)
{
    if (!plain) {
        return 0;
    }
    const X86DecodedOperand *dst = &decode->op[0];
    uint16_t regs = s->zext_regs;
    if (dst->unit == X86_OP_SKIP || (dst->unit == X86_OP_INT && dst->has_ea)) {
        return regs;
    }
    if (dst->unit != X86_OP_INT) {
        return 0;
    }
    if (dst->ot == MO_32) {
        return regs | (uint16_t)(1u << dst->n);
    }
    if (dst->ot == MO_64) {
        return regs & (uint16_t)~(1u << dst->n);
    }
    return 0;
}

// The value the flags record takes as the result: for a 32-bit add, sub,
// logic, increment or decrement written back to a register, the register
// itself (the result zero-extended; the flags read only its low 32 bits),
// so that the record and the register are one value and a test of the
// result needs no extension of its own.
static TCGValueI64 result_for_flags(const X86DecodedInstruction *decode, TCGValueI64 written)
{
    const X86DecodedOperand *dst = &decode->op[0];
    int kind = decode->cc_op;
    if (!written || decode->cc_dst != written || dst->unit != X86_OP_INT || dst->has_ea ||
        dst->ot != MO_32 || kind < CC_OP_MULB || kind > CC_OP_BLSIB + 3 || (kind & 3) != MO_32) {
        return decode->cc_dst;
    }
    switch (kind & ~3) {
    case CC_OP_ADDB: case CC_OP_SUBB: case CC_OP_LOGICB: case CC_OP_INCB: case CC_OP_DECB:
        return cpu_regs[dst->n];
    default:
        return decode->cc_dst;
    }
}

bool x86_cc_moves_wait = true;
// The writeback of a 32-bit result into a general register as the op that
// computed it (tcg_z32_op): when that op is the last one emitted, a 64-bit
// add, sub, and, or or xor into T0, and nothing after reads T0 (LEA, whose
// T0 is its address, and the plain arithmetic and logic rows, increments
// and decrements, whose flags record takes the register written), it
// becomes its _z32 form into the register, and the extension goes.
static bool writeback_as_z32(X86TranslationContext *s, X86DecodedInstruction *decode, bool arith)
{
    const X86DecodedOperand *dst = &decode->op[0];
    if (!tcg_z32_op || dst->unit != X86_OP_INT || dst->has_ea || dst->ot != MO_32) {
        return false;
    }
    TCGValueI64 reg = cpu_regs[dst->n];
    if (arith || decode->e.gen == gen_INC || decode->e.gen == gen_DEC) {
        if (decode->cc_op == -1 || result_for_flags(decode, s->T0) != reg ||
            decode->cc_src == s->T0 || decode->cc_src2 == s->T0) {
            return false;
        }
    } else if (decode->e.gen != gen_LEA || decode->cc_op != -1) {
        return false;
    }
    TCGThreadContext *ctx = tcg_ctx;
    TCGOpRecord *op = ctx->ops_tail;
    if (!op || ctx->emit_before_op || TCGOP_TYPE(op) != TCG_TYPE_I64 ||
        op->args[0] != temp_arg(tcgv_i64_temp(s->T0))) {
        return false;
    }
    const TCGOpcode z32 = tcg_z32_of((TCGOpcode)op->opc);
    if (z32 == NB_OPS) {
        return false;
    }
    op->opc = z32;
    op->args[0] = temp_arg(tcgv_i64_temp(reg));
    return true;
}

bool x86_arith_low_half = true;

// A 32-bit ADD, SUB, AND, OR or XOR from a general register into a
// general register: the low half of the result depends only on the low
// halves of the sources, the writeback zero-extends it, and the flags
// record takes the register written (result_for_flags), the second source
// as loaded and SUB's minuend, which every reader extends itself. So the
// first source is read whole, without an extension of its own.
static bool reads_low_half_only(const X86DecodedInstruction *decode, bool arith)
{
    const X86DecodedOperand *dst = &decode->op[0];
    const X86DecodedOperand *src = &decode->op[1];
    return x86_arith_low_half && arith &&
           (decode->e.special == X86_SPECIAL_None ||
            decode->e.special == X86_SPECIAL_LockableMem) &&
           dst->unit == X86_OP_INT && !dst->has_ea && dst->ot == MO_32 &&
           src->unit == X86_OP_INT && !src->has_ea && src->ot == MO_32;
}

bool x86_logic_low_half = true;

// Such a row's second source, a 32-bit general register, for AND, OR and
// XOR: no bit of the result kept depends on its upper half, and the flags
// record takes only the result (a logic kind's readers extend it, as they
// do the first source read whole), so it is read whole as well.
static bool second_reads_low_half_only(const X86DecodedInstruction *decode, bool arith)
{
    const X86DecodedOperand *src2 = &decode->op[2];
    auto gen = decode->e.gen;
    return x86_logic_low_half && (gen == gen_AND || gen == gen_OR || gen == gen_XOR) &&
           src2->unit == X86_OP_INT && !src2->has_ea && src2->ot == MO_32 &&
           reads_low_half_only(decode, arith);
}

// An operand the row does not have (or names only for its address) has
// nothing to load: no call for it.
static inline void load_operand(X86TranslationContext *s, X86DecodedInstruction *decode, int opn,
                                TCGValueI64 v)
{
    if (decode->op[opn].unit != X86_OP_SKIP) {
        gen_load(s, decode, opn, v);
    }
}

// The checks of a row's CHECK word against the processor's mode that raise
// #UD: false when the row is undefined in this mode.
static bool mode_allows_row(const X86TranslationContext *s, unsigned check)
{
    if (CODE64(s)) {
        if ((check & X86_CHK_NOT_64BIT) || ((check & X86_CHK_NOT_64BIT_AMD) && !is_intel(s))) {
            return false;
        }
    } else if ((check & X86_CHK_ONLY_64BIT) ||
               ((check & X86_CHK_ONLY_64BIT_INTEL) && is_intel(s))) {
        return false;
    }
    return !((check & X86_CHK_PROT_MODE) && !PE(s)) && !((check & X86_CHK_NOT_VM86) && VM86(s));
}

void disas_insn(X86TranslationContext *s, TcgVcpu *cpu)
{
    X86CpuArchState *env = (X86CpuArchState *)cpu->env;
    X86DecodedInstruction decode;
    s->pc = s->base.pc_next;
    x86_fetch_window_start(s);
    s->seg_override = -1;
    s->prefix = 0;
    s->has_modrm = false;
    s->vex_l = s->vex_v = s->pop_rsp_adjust = s->trailing_imm_len = 0;
    s->rex_r = s->rex_x = s->rex_b = s->rex_w = 0;
    // Forgotten unless the instruction gets to its operands.
    const uint16_t zext_before = s->zext_regs;
    s->zext_regs = 0;

    bool unknown = false;
    if (!decode_insn(s, env, &decode, &unknown)) {
        if (unknown) {
            gen_illegal_opcode_logged(s);
        } else {
            gen_UD(s);
        }
        return;
    }
    X86OpcodeEntry *e = &decode.e;
    // Most rows need no feature: no call for them.
    if (e->cpuid != X86_CPUID_None && !has_cpuid_feature(s, e->cpuid)) {
        gen_UD(s);
        return;
    }
    // Most rows have no check of the mode or the privilege level: one test
    // of the word spares them each of the tests below.
    const unsigned check = e->check;
    if (check && !mode_allows_row(s, check)) {
        gen_UD(s);
        return;
    }
    if (!apply_special(s, &decode)) {
        gen_UD(s);
        return;
    }
    // A row of no vector class without a VEX prefix passes every check
    // there: most instructions skip the call.
    int vec = e->vex_class == 0 && !(s->prefix & PREFIX_VEX) ? 0 : validate_vex(s, &decode);
    if (vec) {
        gen_exception(s, vec);
        return;
    }
    if ((check & X86_CHK_CPL0) && s->cpl != 0) {
        gen_exception_gpf(s);
        return;
    }
    if (e->has_intercept && (s->hflags & 0x200000)) {
        gen_flush_cc_pending(s);
        gen_svm_check_intercept(s, e->intercept);
    }
    if (check & (X86_CHK_SMM | X86_CHK_VM86_IOPL | X86_CHK_IOPL_CPL)) {
        if ((check & X86_CHK_SMM) && !(s->hflags & 0x80000)) {
            gen_UD(s);
            return;
        }
        if ((check & X86_CHK_VM86_IOPL) && VM86(s)) {
            if (s->iopl < 3) {
                gen_exception_gpf(s);
                return;
            }
        } else if ((check & X86_CHK_IOPL_CPL) && s->iopl < s->cpl) {
            gen_exception_gpf(s);
            return;
        }
    }

    // Past every check that can raise: the flags a rotate left pending are
    // merged now, unless this instruction replaces them all first.
    s->zext_regs = zext_before;
    const bool rotate32 = (e->gen == gen_ROL || e->gen == gen_ROR) && rotate32_reads_register(&decode);
    decode.rotate32_reg = rotate32;
    const bool arith = reads_t1_only(&decode);
    const bool mov_as_is = moves_operand_as_it_is(&decode);
    const bool plain = plain_row(s, &decode, arith, rotate32, mov_as_is);
    const uint16_t zext_after = zext_regs_after(s, &decode, plain);
    if (!plain) {
        s->cc_written = CC_WRITTEN_ALL;
    }
    if (s->cc_pending || s->cc_carry_pending || s->cc_moves_pending) {
        if (replaces_all_flags_first(s, &decode, arith)) {
            gen_drop_cc_pending(s);
        } else {
            gen_flush_cc_pending(s);
        }
    }
    if (e->special != X86_SPECIAL_OwnAddress &&
        (decode.op[0].has_ea || decode.op[1].has_ea || decode.op[2].has_ea)) {
        gen_lea_modrm(s, &decode);
    }
    // Only MMX forms and vector destinations have anything to prepare; the
    // test here spares every other instruction the call.
    if (e->special == X86_SPECIAL_MMX || decode.op[0].unit == X86_OP_SSE ||
        decode.op[0].unit == X86_OP_MMX) {
        gen_vec_prepare(s, &decode);
    }
    TCGValueI64 written = nullptr;  // the value written back to op[0], if any
    // Written back as one op: the flags record's result is then the
    // register written (writeback_as_z32 asked result_for_flags already).
    bool z32 = false;
    if (s->prefix & PREFIX_LOCK) {
        assert(decode.op[0].has_ea && !decode.op[2].has_ea);
        gen_load(s, &decode, 2, s->T1);
        e->gen(s, &decode);
        s->zext_regs = 0;
    } else {
        TCGValueI64 t0 = s->T0, t1 = s->T1;
        if (mov_as_is) {
            // MOV of an immediate or a 32/64-bit register into a register:
            // the writeback takes the operand itself.
            const X86DecodedOperand *src = &decode.op[1];
            s->T0 = src->unit == X86_OP_IMM ? tcg_constant_i64((int64_t)src->imm)
                                            : cpu_regs[src->n];
        } else if ((decode.op[1].ot == MO_32 && e->special != X86_SPECIAL_SignExtendT0 &&
                    !rotate32 && whole_register_value(s, &decode.op[1])) ||
                   reads_low_half_only(&decode, arith) || shr32_reads_register(&decode)) {
            // Its upper half is zero already, or no bit of the result
            // kept depends on it: a copy, not an extension. The plain
            // arithmetic and logic emitters read the register itself.
            if (arith) {
                decode.src1 = cpu_regs[decode.op[1].n];
            } else {
                tcg_gen_mov_i64(s->T0, cpu_regs[decode.op[1].n]);
            }
        } else {
            load_operand(s, &decode, 1, s->T0);
        }
        const X86DecodedOperand *src2 = &decode.op[2];
        if (same_register_operands(&decode)) {
            // TEST EAX, EAX and the like: one load, so that the optimizer
            // sees both operands as one value and folds the operation.
            tcg_gen_mov_i64(s->T1, decode.src1 ? decode.src1 : s->T0);
        } else if (src2->unit == X86_OP_IMM && arith) {
            s->T1 = tcg_constant_i64((int64_t)src2->imm);
        } else if (arith &&
                   (whole_register_value(s, src2) || second_reads_low_half_only(&decode, arith)) &&
                   (decode.op[0].unit != X86_OP_INT || decode.op[0].has_ea ||
                    decode.op[0].n != src2->n)) {
            // The emitter reads the register itself (it is not the one
            // written back, which the flags record may still read after).
            s->T1 = cpu_regs[src2->n];
        } else {
            load_operand(s, &decode, 2, s->T1);
        }
        e->gen(s, &decode);
        z32 = writeback_as_z32(s, &decode, arith);
        if (!z32) {
            gen_writeback(s, &decode, 0, s->T0);
        }
        note_stack_top_store(s, &decode);
        written = s->T0;
        s->T0 = t0;
        s->T1 = t1;
        s->zext_regs = zext_after;
    }

    if (decode.cc_op != -1) {
        TCGValueI64 dst = !decode.cc_dst ? nullptr
                          : z32          ? cpu_regs[decode.op[0].n]
                                         : result_for_flags(&decode, written);
        // A kind known here waits for its moves (see cc_moves_pending); one
        // known only at run time, or an increment's carry still to be
        // worked out, moves them now.
        const bool wait =
            x86_cc_moves_wait && decode.cc_op != CC_OP_DYNAMIC && !s->cc_carry_staged;
        if (!wait) {
            if (dst) {
                tcg_gen_mov_i64(cpu_cc_dst, dst);
            }
            if (decode.cc_src) {
                tcg_gen_mov_i64(cpu_cc_src, decode.cc_src);
            }
            if (decode.cc_src2) {
                tcg_gen_mov_i64(cpu_cc_src2, decode.cc_src2);
            }
            if (decode.cc_op == CC_OP_DYNAMIC) {
                tcg_gen_mov_i32(cpu_cc_op, decode.cc_op_dynamic);
            }
        }
        set_cc_op_1(s, decode.cc_op, decode.cc_op != CC_OP_DYNAMIC);
        if (wait) {
            s->cc_moves_pending = true;
            s->cc_move_dst = dst;
            s->cc_move_src = decode.cc_src;
            s->cc_move_src2 = decode.cc_src2;
        }
        if (!wait) {
            s->cc_written = CC_WRITTEN_ALL;
        }
        if (s->cc_carry_staged) {
            s->cc_carry_staged = false;
            s->cc_carry_pending = true;
        }
        if (decode.cc_op == CC_OP_DYNAMIC) {
            return;
        }
    }
    assert(!decode.cc_op_dynamic);
    // The values the row set are those its kind of record uses.
    assert((decode.cc_op == -1 ? 0 : cc_op_live(decode.cc_op) & 7) ==
           ((decode.cc_dst ? USES_CC_DST : 0) | (decode.cc_src ? USES_CC_SRC : 0) |
            (decode.cc_src2 ? USES_CC_SRC2 : 0)));
}
