// Decoded x86 instructions: the opcode-table row, the decoded instruction
// with its operands and memory address, and the codes the tables use.
#pragma once

#include <stdint.h>

#include "tcg/tcg.h"

struct X86TranslationContext;
struct X86DecodedInstruction;
struct X86OpcodeEntry;
struct X86CpuArchState;

typedef void (*X86GenFunc)(X86TranslationContext *s, X86DecodedInstruction *decode);
typedef void (*X86DecodeFunc)(X86TranslationContext *s, X86CpuArchState *env, X86OpcodeEntry *e,
                              uint8_t *b);

// Storage units of operands.
enum X86OpUnit {
    X86_OP_SKIP = 0,
    X86_OP_SEG = 1,
    X86_OP_CR = 2,
    X86_OP_DR = 3,
    X86_OP_INT = 4,
    X86_OP_IMM = 5,
    X86_OP_SSE = 6,
    X86_OP_MMX = 7,
};

enum X86OpType : uint8_t {
    X86_TYPE_None = 0,
    X86_TYPE_SizeOnly,
    X86_TYPE_B,
    X86_TYPE_C,
    X86_TYPE_D,
    X86_TYPE_E,
    X86_TYPE_F,
    X86_TYPE_G,
    X86_TYPE_H,
    X86_TYPE_I,
    X86_TYPE_J,
    X86_TYPE_L,
    X86_TYPE_M,
    X86_TYPE_N,
    X86_TYPE_O,
    X86_TYPE_P,
    X86_TYPE_Q,
    X86_TYPE_R,
    X86_TYPE_S,
    X86_TYPE_U,
    X86_TYPE_V,
    X86_TYPE_W,
    X86_TYPE_X,
    X86_TYPE_Y,
    X86_TYPE_E_Mem,
    X86_TYPE_W_Mem,
    X86_TYPE_I_Zext,
    X86_TYPE_ModrmOnly,
    X86_TYPE_SameAsOp0,
    X86_TYPE_OpcodeReg,
    X86_TYPE_Reg0,
    X86_TYPE_Reg1,
    X86_TYPE_Reg2,
    X86_TYPE_Reg3,
    X86_TYPE_Reg4,
    X86_TYPE_Reg5,
    X86_TYPE_Reg6,
    X86_TYPE_Reg7,
    X86_TYPE_ES,
    X86_TYPE_CS,
    X86_TYPE_SS,
    X86_TYPE_DS,
    X86_TYPE_FS,
    X86_TYPE_GS,
};

enum X86OpSize : uint8_t {
    X86_SIZE_None = 0,
    X86_SIZE_a,
    X86_SIZE_b,
    X86_SIZE_d,
    X86_SIZE_dq,
    X86_SIZE_p,
    X86_SIZE_pd,
    X86_SIZE_pi,
    X86_SIZE_ps,
    X86_SIZE_q,
    X86_SIZE_qq,
    X86_SIZE_s,
    X86_SIZE_sd,
    X86_SIZE_ss,
    X86_SIZE_si,
    X86_SIZE_v,
    X86_SIZE_w,
    X86_SIZE_x,
    X86_SIZE_y,
    X86_SIZE_q64,
    X86_SIZE_z,
    X86_SIZE_zd64,
    X86_SIZE_d64,
    X86_SIZE_f64,
    X86_SIZE_xh,
};

enum X86Special : uint8_t {
    X86_SPECIAL_None = 0,
    X86_SPECIAL_LockableMem,
    X86_SPECIAL_AlwaysLockedMem,
    X86_SPECIAL_BitOffset,
    X86_SPECIAL_OwnAddress,
    X86_SPECIAL_RegDest32,
    X86_SPECIAL_RegOp2Y,
    X86_SPECIAL_WideningLoad,
    X86_SPECIAL_MMX,
    X86_SPECIAL_SignExtendT0,
    X86_SPECIAL_ZeroExtendT0,
    X86_SPECIAL_MemDest16,
};

enum X86CpuidGate : uint8_t {
    X86_CPUID_None = 0,
    X86_CPUID_3DNOW,
    X86_CPUID_ADX,
    X86_CPUID_AES,
    X86_CPUID_AVX,
    X86_CPUID_AVX2,
    X86_CPUID_BMI1,
    X86_CPUID_BMI2,
    X86_CPUID_CLFLUSH,
    X86_CPUID_CLFLUSHOPT,
    X86_CPUID_CLWB,
    X86_CPUID_CMOV,
    X86_CPUID_CMPCCXADD,
    X86_CPUID_CX8,
    X86_CPUID_CX16,
    X86_CPUID_F16C,
    X86_CPUID_FMA,
    X86_CPUID_FSGSBASE,
    X86_CPUID_FXSR,
    X86_CPUID_MOVBE,
    X86_CPUID_PCLMULQDQ,
    X86_CPUID_POPCNT,
    X86_CPUID_SHA_NI,
    X86_CPUID_SSE,
    X86_CPUID_SSE2,
    X86_CPUID_SSE3,
    X86_CPUID_SSSE3,
    X86_CPUID_SSE41,
    X86_CPUID_SSE42,
    X86_CPUID_SSE4A,
    X86_CPUID_XSAVE,
    X86_CPUID_XSAVEOPT,
};

enum X86VexSpecial : uint8_t {
    X86_VEX_NoSpecial = 0,
    X86_VEX_Unaligned,
    X86_VEX_ScalarForm,
    X86_VEX_AVX2_256,
};

enum {
    X86_CHK_NOT_64BIT = 0x0001,
    X86_CHK_ONLY_64BIT = 0x0002,
    X86_CHK_NOT_VM86 = 0x0004,
    X86_CHK_CPL0 = 0x0008,
    X86_CHK_VM86_IOPL = 0x0010,
    X86_CHK_IOPL_CPL = 0x0020,
    X86_CHK_VEX_L0 = 0x0040,
    X86_CHK_W0 = 0x0080,
    X86_CHK_W1 = 0x0100,
    X86_CHK_PROT_MODE = 0x0200,
    X86_CHK_SMM = 0x0400,
    X86_CHK_NOT_64BIT_AMD = 0x0800,
    X86_CHK_ONLY_64BIT_INTEL = 0x1000,
};

// Prefix bits of the context's `prefix`.
enum {
    PREFIX_REPZ = 0x01,
    PREFIX_REPNZ = 0x02,
    PREFIX_LOCK = 0x04,
    PREFIX_DATA = 0x08,
    PREFIX_ADR = 0x10,
    PREFIX_VEX = 0x20,
    PREFIX_REX = 0x40,
};

// Memory-op sizes as operand sizes.
enum { MO_8 = 0, MO_16 = 1, MO_32 = 2, MO_64 = 3, MO_128 = 4, MO_256 = 5 };

struct X86OpcodeEntry {
    X86GenFunc gen;
    X86DecodeFunc decode;  // a special decoder when not null
    uint8_t op0, s0, op1, s1, op2, s2, op3, s3;
    uint8_t special;
    uint8_t cpuid;
    uint8_t vex_class;
    uint8_t vex_special;
    uint16_t valid_prefix;
    uint16_t check;
    uint8_t intercept;
    uint8_t has_intercept;
};

struct X86DecodedOperand {
    uint8_t n;  // register number; 0xFF for memory
    int32_t ot;  // memory-op size, -1 none
    int32_t unit;
    bool has_ea;
    int32_t offset;  // CPU-state offset of an MMX or vector register
    union {
        TCGValuePtr v_ptr;
        uint64_t imm;
    };
};

struct X86DecodedAddress {
    int32_t def_seg;
    int32_t base;   // -1 none, -2 RIP
    int32_t index;  // -1 none
    int32_t scale;
    int64_t disp;
};

struct X86DecodedInstruction {
    X86OpcodeEntry e;
    X86DecodedOperand op[3];
    uint64_t immediate;
    X86DecodedAddress mem;
    TCGValueI64 cc_dst, cc_src, cc_src2;  // null: not set
    TCGValueI32 cc_op_dynamic;
    // The value the plain arithmetic and logic emitters read as operand 1
    // when it is a register read as it is, not a copy in T0; null: T0.
    TCGValueI64 src1;
    int8_t cc_op;  // -1: flags untouched
    uint8_t b;
    // A 32-bit rotate of a register by a constant (rotate32_reads_register),
    // known before the operands are loaded.
    bool rotate32_reg;
};

// Every emitter the opcode maps name. The maps refer to them weakly: an
// emitter not linked in leaves its rows without an emitter, which decode as
// undefined opcodes.
#define X86_EMITTER(name) \
    __attribute__((weak)) void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode);
#include "target/i386/tcg/emitters.inc"
#undef X86_EMITTER

bool decode_op_size(X86TranslationContext *s, const X86OpcodeEntry *e, int size, int *ot);
bool has_cpuid_feature(X86TranslationContext *s, int cpuid);
