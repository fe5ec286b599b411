// The instruction decoder of the emulator: table-driven, one instruction
// of at most 15 bytes, every byte bounds-checked.
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "target/i386/cpu.h"
#include "target/i386/whpx-emulate.h"
#include "util/error.h"

namespace {

// Operand decoders.
enum OpDec : uint8_t {
    D_NONE,
    D_REG,       // ModRM reg
    D_RM,        // ModRM rm
    D_RAX,
    D_CL,        // shift count
    D_DX,        // port number
    D_IMM,       // operand size, 8 reads 4 sign-extended
    D_IMM8,
    D_IMM16,
    D_IMM8S,     // one byte sign-extended
    D_IMMS,      // operand size sign-extended (8 reads 4)
    D_IMM_FULL,  // operand size, 8 reads 8
    D_IMM1,
    D_IMM0,
    D_MOFFS,     // address-size offset
    D_OPREG,     // register from the low opcode bits
    D_SEG,       // segment from the opcode
    D_REL8,
    D_REL,       // operand size displacement (8 reads 4)
    D_FAR,       // offset of operand size, then a selector
};

enum Postfix : uint8_t {
    P_NONE, P_GRP1, P_GRP2, P_GRP3, P_GRP4, P_GRP5, P_0F00, P_0F01, P_0FBA, P_0FAE,
    P_MOVGRP, P_POPGRP, P_X87,
};

struct Entry {
    X86DecodeCommand cmd;
    uint8_t opsize;  // 0: the instruction's operand size
    bool modrm;
    OpDec dec[4];
    Postfix post;
    bool valid;
};

Entry one_byte[256], two_byte[256];

#define C(x) X86_DECODE_CMD_##x

void put(Entry *t, unsigned op, X86DecodeCommand cmd, uint8_t size, bool modrm,
         OpDec a = D_NONE, OpDec b = D_NONE, OpDec c = D_NONE, Postfix post = P_NONE)
{
    t[op] = Entry {cmd, size, modrm, {a, b, c, D_NONE}, post, true};
}

void build_tables()
{
    for (int i = 0; i < 256; i++) {
        one_byte[i] = Entry {C(INVL), 0, false, {}, P_NONE, false};
        two_byte[i] = Entry {C(INVL), 0, false, {}, P_NONE, false};
    }
    static const X86DecodeCommand alu[8] = {C(ADD), C(OR), C(ADC), C(SBB),
                                            C(AND), C(SUB), C(XOR), C(CMP)};
    for (int k = 0; k < 8; k++) {
        unsigned b = k << 3;
        put(one_byte, b + 0, alu[k], 1, true, D_RM, D_REG);
        put(one_byte, b + 1, alu[k], 0, true, D_RM, D_REG);
        put(one_byte, b + 2, alu[k], 1, true, D_REG, D_RM);
        put(one_byte, b + 3, alu[k], 0, true, D_REG, D_RM);
        put(one_byte, b + 4, alu[k], 1, false, D_RAX, D_IMM);
        put(one_byte, b + 5, alu[k], 0, false, D_RAX, D_IMM);
    }
    for (unsigned op : {0x06u, 0x0Eu, 0x16u, 0x1Eu}) put(one_byte, op, C(PUSH_SEG), 0, false, D_SEG);
    for (unsigned op : {0x07u, 0x17u, 0x1Fu}) put(one_byte, op, C(POP_SEG), 0, false, D_SEG);
    put(one_byte, 0x2F, C(DAS), 0, false);
    put(one_byte, 0x3F, C(AAS), 0, false);
    for (unsigned i = 0; i < 8; i++) {
        put(one_byte, 0x40 + i, C(INC), 0, false, D_OPREG);
        put(one_byte, 0x48 + i, C(DEC), 0, false, D_OPREG);
        put(one_byte, 0x50 + i, C(PUSH), 0, false, D_OPREG);
        put(one_byte, 0x58 + i, C(POP), 0, false, D_OPREG);
        put(one_byte, 0x70 + i, C(JXX), 0, false, D_REL8);
        put(one_byte, 0x78 + i, C(JXX), 0, false, D_REL8);
        put(one_byte, 0xB0 + i, C(MOV), 1, false, D_OPREG, D_IMM_FULL);
        put(one_byte, 0xB8 + i, C(MOV), 0, false, D_OPREG, D_IMM_FULL);
        put(one_byte, 0xD8 + i, C(INVL), 0, true, D_NONE, D_NONE, D_NONE, P_X87);
        if (i) put(one_byte, 0x90 + i, C(XCHG), 0, false, D_OPREG, D_RAX);
    }
    put(one_byte, 0x60, C(PUSHA), 0, false);
    put(one_byte, 0x61, C(POPA), 0, false);
    put(one_byte, 0x68, C(PUSH), 0, false, D_IMMS);
    put(one_byte, 0x6A, C(PUSH), 0, false, D_IMM8S);
    put(one_byte, 0x69, C(IMUL_3), 0, true, D_REG, D_RM, D_IMMS);
    put(one_byte, 0x6B, C(IMUL_3), 0, true, D_REG, D_RM, D_IMM8S);
    put(one_byte, 0x6C, C(INS), 1, false);
    put(one_byte, 0x6D, C(INS), 0, false);
    put(one_byte, 0x6E, C(OUTS), 1, false);
    put(one_byte, 0x6F, C(OUTS), 0, false);
    put(one_byte, 0x80, C(INVL), 1, true, D_RM, D_IMM8, D_NONE, P_GRP1);
    put(one_byte, 0x81, C(INVL), 0, true, D_RM, D_IMM, D_NONE, P_GRP1);
    put(one_byte, 0x82, C(INVL), 1, true, D_RM, D_IMM8, D_NONE, P_GRP1);
    put(one_byte, 0x83, C(INVL), 0, true, D_RM, D_IMM8S, D_NONE, P_GRP1);
    put(one_byte, 0x84, C(TST), 1, true, D_RM, D_REG);
    put(one_byte, 0x85, C(TST), 0, true, D_RM, D_REG);
    put(one_byte, 0x86, C(XCHG), 1, true, D_REG, D_RM);
    put(one_byte, 0x87, C(XCHG), 0, true, D_REG, D_RM);
    put(one_byte, 0x88, C(MOV), 1, true, D_RM, D_REG);
    put(one_byte, 0x89, C(MOV), 0, true, D_RM, D_REG);
    put(one_byte, 0x8A, C(MOV), 1, true, D_REG, D_RM);
    put(one_byte, 0x8B, C(MOV), 0, true, D_REG, D_RM);
    put(one_byte, 0x8C, C(MOV_FROM_SEG), 0, true, D_RM, D_REG);
    put(one_byte, 0x8D, C(LEA), 0, true, D_REG, D_RM);
    put(one_byte, 0x8E, C(MOV_TO_SEG), 0, true, D_REG, D_RM);
    put(one_byte, 0x8F, C(POP), 0, true, D_RM, D_NONE, D_NONE, P_POPGRP);
    put(one_byte, 0x90, C(NOP), 0, false);
    put(one_byte, 0x98, C(CBW), 0, false);
    put(one_byte, 0x99, C(CWD), 0, false);
    put(one_byte, 0x9A, C(CMD_CALL_FAR), 0, false, D_FAR);
    put(one_byte, 0x9C, C(PUSHF), 0, false);
    put(one_byte, 0x9E, C(SAHF), 0, false);
    put(one_byte, 0x9F, C(LAHF), 0, false);
    put(one_byte, 0xA0, C(MOV), 1, false, D_RAX, D_MOFFS);
    put(one_byte, 0xA1, C(MOV), 0, false, D_RAX, D_MOFFS);
    put(one_byte, 0xA2, C(MOV), 1, false, D_MOFFS, D_RAX);
    put(one_byte, 0xA3, C(MOV), 0, false, D_MOFFS, D_RAX);
    static const X86DecodeCommand str[6] = {C(MOVS), C(CMPS), C(INVL), C(STOS), C(LODS), C(SCAS)};
    for (int k = 0; k < 6; k++) {
        if (k == 2) continue;
        put(one_byte, 0xA4 + 2 * k, str[k], 1, false);
        put(one_byte, 0xA5 + 2 * k, str[k], 0, false);
    }
    put(one_byte, 0xA8, C(TST), 1, false, D_RAX, D_IMM);
    put(one_byte, 0xA9, C(TST), 0, false, D_RAX, D_IMM);
    put(one_byte, 0xC0, C(INVL), 1, true, D_RM, D_IMM8, D_NONE, P_GRP2);
    put(one_byte, 0xC1, C(INVL), 0, true, D_RM, D_IMM8, D_NONE, P_GRP2);
    put(one_byte, 0xC2, C(RET_NEAR), 0, false, D_IMM16);
    put(one_byte, 0xC3, C(RET_NEAR), 0, false);
    put(one_byte, 0xC4, C(LES), 0, true, D_REG, D_RM);
    put(one_byte, 0xC5, C(LDS), 0, true, D_REG, D_RM);
    put(one_byte, 0xC6, C(MOV), 1, true, D_RM, D_IMM8, D_NONE, P_MOVGRP);
    put(one_byte, 0xC7, C(MOV), 0, true, D_RM, D_IMM, D_NONE, P_MOVGRP);
    put(one_byte, 0xC8, C(ENTER), 0, false, D_IMM16, D_IMM8);
    put(one_byte, 0xC9, C(LEAVE), 0, false);
    put(one_byte, 0xCA, C(RET_FAR), 0, false, D_IMM16);
    put(one_byte, 0xCB, C(RET_FAR), 0, false, D_IMM0);
    put(one_byte, 0xCD, C(INT), 0, false, D_IMM8);
    put(one_byte, 0xCF, C(IRET), 0, false);
    put(one_byte, 0xD0, C(INVL), 1, true, D_RM, D_IMM1, D_NONE, P_GRP2);
    put(one_byte, 0xD1, C(INVL), 0, true, D_RM, D_IMM1, D_NONE, P_GRP2);
    put(one_byte, 0xD2, C(INVL), 1, true, D_RM, D_CL, D_NONE, P_GRP2);
    put(one_byte, 0xD3, C(INVL), 0, true, D_RM, D_CL, D_NONE, P_GRP2);
    put(one_byte, 0xD4, C(AAM), 0, false, D_IMM8);
    put(one_byte, 0xD5, C(AAD), 0, false, D_IMM8);
    put(one_byte, 0xD7, C(XLAT), 0, false);
    put(one_byte, 0xE0, C(LOOP), 0, false, D_IMM8S);
    put(one_byte, 0xE1, C(LOOP), 0, false, D_IMM8S);
    put(one_byte, 0xE2, C(LOOP), 0, false, D_IMM8S);
    put(one_byte, 0xE3, C(JCXZ), 0, false, D_IMM8S);
    put(one_byte, 0xE4, C(IN), 1, false, D_IMM8);
    put(one_byte, 0xE5, C(IN), 0, false, D_IMM8);
    put(one_byte, 0xE6, C(OUT), 1, false, D_IMM8);
    put(one_byte, 0xE7, C(OUT), 0, false, D_IMM8);
    put(one_byte, 0xEC, C(IN), 1, false, D_DX);
    put(one_byte, 0xED, C(IN), 0, false, D_DX);
    put(one_byte, 0xEE, C(OUT), 1, false, D_DX);
    put(one_byte, 0xEF, C(OUT), 0, false, D_DX);
    put(one_byte, 0xE8, C(CALL_NEAR), 0, false, D_REL);
    put(one_byte, 0xE9, C(JMP_NEAR), 0, false, D_REL);
    put(one_byte, 0xEA, C(JMP_FAR), 0, false, D_FAR);
    put(one_byte, 0xEB, C(JMP_NEAR), 0, false, D_REL8);
    put(one_byte, 0xF4, C(HLT), 0, false);
    put(one_byte, 0xF5, C(CMC), 0, false);
    put(one_byte, 0xF6, C(INVL), 1, true, D_RM, D_NONE, D_NONE, P_GRP3);
    put(one_byte, 0xF7, C(INVL), 0, true, D_RM, D_NONE, D_NONE, P_GRP3);
    put(one_byte, 0xF8, C(CLC), 0, false);
    put(one_byte, 0xF9, C(STC), 0, false);
    put(one_byte, 0xFA, C(CLI), 0, false);
    put(one_byte, 0xFB, C(STI), 0, false);
    put(one_byte, 0xFC, C(CLD), 0, false);
    put(one_byte, 0xFD, C(STD), 0, false);
    put(one_byte, 0xFE, C(INVL), 1, true, D_RM, D_NONE, D_NONE, P_GRP4);
    put(one_byte, 0xFF, C(INVL), 0, true, D_RM, D_NONE, D_NONE, P_GRP5);

    put(two_byte, 0x00, C(INVL), 0, true, D_RM, D_NONE, D_NONE, P_0F00);
    put(two_byte, 0x01, C(INVL), 0, true, D_RM, D_NONE, D_NONE, P_0F01);
    put(two_byte, 0x06, C(CLTS), 0, false);
    put(two_byte, 0x09, C(WBINVD), 0, false);
    put(two_byte, 0x18, C(PREFETCH), 0, true, D_RM);
    put(two_byte, 0x1F, C(NOP), 0, true, D_RM);
    put(two_byte, 0x20, C(MOV_FROM_CR), 0, true, D_RM, D_REG);
    put(two_byte, 0x21, C(MOV_FROM_DR), 0, true, D_RM, D_REG);
    put(two_byte, 0x22, C(MOV_TO_CR), 0, true, D_REG, D_RM);
    put(two_byte, 0x23, C(MOV_TO_DR), 0, true, D_REG, D_RM);
    put(two_byte, 0x30, C(WRMSR), 0, false);
    put(two_byte, 0x31, C(RDTSC), 0, false);
    put(two_byte, 0x32, C(RDMSR), 0, false);
    put(two_byte, 0x77, C(EMMS), 0, false);
    put(two_byte, 0xA0, C(PUSH_SEG), 0, false, D_SEG);
    put(two_byte, 0xA1, C(POP_SEG), 0, false, D_SEG);
    put(two_byte, 0xA8, C(PUSH_SEG), 0, false, D_SEG);
    put(two_byte, 0xA9, C(POP_SEG), 0, false, D_SEG);
    put(two_byte, 0xA2, C(CPUID), 0, false);
    put(two_byte, 0xA3, C(BT), 0, true, D_RM, D_REG);
    put(two_byte, 0xAB, C(BTS), 0, true, D_RM, D_REG);
    put(two_byte, 0xB3, C(BTR), 0, true, D_RM, D_REG);
    put(two_byte, 0xBB, C(BTC), 0, true, D_RM, D_REG);
    put(two_byte, 0xA4, C(SHLD), 0, true, D_RM, D_REG, D_IMM8);
    put(two_byte, 0xAC, C(SHRD), 0, true, D_RM, D_REG, D_IMM8);
    put(two_byte, 0xA5, C(SHLD), 0, true, D_RM, D_REG, D_CL);
    put(two_byte, 0xAD, C(SHRD), 0, true, D_RM, D_REG, D_CL);
    put(two_byte, 0xAE, C(INVL), 0, true, D_RM, D_NONE, D_NONE, P_0FAE);
    put(two_byte, 0xAF, C(IMUL_2), 0, true, D_REG, D_RM);
    put(two_byte, 0xB0, C(CMPXCHG), 1, true, D_RM, D_REG);
    put(two_byte, 0xB1, C(CMPXCHG), 0, true, D_RM, D_REG);
    put(two_byte, 0xB2, C(LSS), 0, true, D_REG, D_RM);
    put(two_byte, 0xB6, C(MOVZX), 0, true, D_REG, D_RM);
    put(two_byte, 0xB7, C(MOVZX), 0, true, D_REG, D_RM);
    put(two_byte, 0xBE, C(MOVSX), 0, true, D_REG, D_RM);
    put(two_byte, 0xBF, C(MOVSX), 0, true, D_REG, D_RM);
    put(two_byte, 0xB8, C(POPCNT), 0, true, D_REG, D_RM);
    put(two_byte, 0xBA, C(INVL), 0, true, D_RM, D_IMM8, D_NONE, P_0FBA);
    put(two_byte, 0xBC, C(BSF), 0, true, D_REG, D_RM);
    put(two_byte, 0xBD, C(BSR), 0, true, D_REG, D_RM);
    put(two_byte, 0xC1, C(XADD), 0, true, D_RM, D_REG);
    put(two_byte, 0xC7, C(CMPXCHG8B), 0, true, D_RM);
    for (unsigned i = 0; i < 16; i++) {
        put(two_byte, 0x40 + i, C(CMOV), 0, true, D_REG, D_RM);
        put(two_byte, 0x80 + i, C(JXX), 0, false, D_REL);
        put(two_byte, 0x90 + i, C(SETXX), 1, true, D_RM);
        if (i < 8) put(two_byte, 0xC8 + i, C(BSWAP), 0, false, D_OPREG);
    }
}

std::once_flag tables_once;

const char *const command_names[] = {
#define X86_DECODE_NAME(name) #name,
    X86_DECODE_COMMANDS(X86_DECODE_NAME)
#undef X86_DECODE_NAME
};

struct Ctx {
    X86Emulator *emu;
    DecodedInstruction *d;
};

bool fail(Ctx &c, int vector)
{
    if (!c.d->fault) {
        c.d->fault = vector;
        if (vector != 14) x86_emul_raise_exception(c.emu->env, vector, 0);
    }
    return false;
}

// The next `size` bytes of the instruction, little-endian.
bool fetch(Ctx &c, int size, uint64_t *out)
{
    DecodedInstruction *d = c.d;
    if (d->len + size > X86_MAX_INSN_LENGTH) return fail(c, 13);
    uint8_t buf[8] = {};
    const InstructionStream *s = d->stream;
    if (s && s->bytes && s->len >= (size_t)(d->len + size)) {
        memcpy(buf, s->bytes + d->len, size);
    } else {
        uint64_t la = linear_rip(c.emu, c.emu->env->eip + d->len);
        int r = x86_fetch_mem(c.emu, buf, la, size);
        if (r == X86_MEM_TRANSLATE_FAILED) return fail(c, 14);
        if (r != X86_MEM_OK) memset(buf, 0xFF, size);  // unassigned reads as all ones
    }
    uint64_t v = 0;
    memcpy(&v, buf, size);
    *out = v;
    d->len += size;
    return true;
}

bool fetch8(Ctx &c, uint8_t *out)
{
    uint64_t v;
    if (!fetch(c, 1, &v)) return false;
    *out = (uint8_t)v;
    return true;
}

uint8_t *reg_slot(X86CpuArchState *env, int reg, int size, bool rex)
{
    if (size == 1 && !rex && reg >= 4 && reg < 8) return (uint8_t *)&env->regs[reg - 4] + 1;
    return (uint8_t *)&env->regs[reg & 15];
}

void set_reg_operand(Ctx &c, DecodedOperand *op, int reg, int size)
{
    op->type = X86_VAR_REG;
    op->size = size;
    op->reg = reg;
    op->regptr = reg_slot(c.emu->env, reg, size, c.d->rex);
}

bool imm_operand(Ctx &c, DecodedOperand *op, int bytes, bool sign_extend, int size)
{
    uint64_t v;
    if (!fetch(c, bytes, &v)) return false;
    op->type = X86_VAR_IMMEDIATE;
    op->size = size;
    op->val = sign_extend ? sign(v, bytes) : v;
    return true;
}

bool decode_operand(Ctx &c, OpDec dec, DecodedOperand *op)
{
    DecodedInstruction *d = c.d;
    const int s = d->operand_size;
    const uint8_t last = d->opcode[d->opcode_len - 1];
    switch (dec) {
    case D_NONE:
        return true;
    case D_REG:
        set_reg_operand(c, op, ((d->modrm >> 3) & 7) | ((d->rex & 4) ? 8 : 0), s);
        return true;
    case D_RM:
        op->type = X86_VAR_RM;
        op->size = s;
        return true;
    case D_RAX:
        set_reg_operand(c, op, R_EAX, s);
        return true;
    case D_CL:
        set_reg_operand(c, op, R_ECX, 1);
        op->regptr = (uint8_t *)&c.emu->env->regs[R_ECX];  // CL even without REX
        return true;
    case D_DX:
        set_reg_operand(c, op, R_EDX, 2);
        return true;
    case D_IMM:
        return imm_operand(c, op, s == 8 ? 4 : s, s == 8, s);
    case D_IMMS:
        return imm_operand(c, op, s == 8 ? 4 : s, true, s);
    case D_IMM_FULL:
        return imm_operand(c, op, s, false, s);
    case D_IMM8:
        return imm_operand(c, op, 1, false, 1);
    case D_IMM16:
        return imm_operand(c, op, 2, false, 2);
    case D_IMM8S:
        return imm_operand(c, op, 1, true, s);
    case D_IMM1:
    case D_IMM0:
        op->type = X86_VAR_IMMEDIATE;
        op->size = 1;
        op->val = dec == D_IMM1;
        return true;
    case D_MOFFS: {
        uint64_t v;
        if (!fetch(c, d->addressing_size, &v)) return false;
        op->type = X86_VAR_OFFSET;
        op->size = s;
        op->ptr = v;
        op->seg = R_DS;
        return true;
    }
    case D_OPREG:
        set_reg_operand(c, op, (last & 7) | ((d->rex & 1) ? 8 : 0), s);
        return true;
    case D_SEG: {
        int seg;
        switch (last) {
        case 0x06: case 0x07: seg = R_ES; break;
        case 0x0E: seg = R_CS; break;
        case 0x16: case 0x17: seg = R_SS; break;
        case 0x1E: case 0x1F: seg = R_DS; break;
        case 0xA0: case 0xA1: seg = R_FS; break;
        default: seg = R_GS; break;
        }
        op->type = X86_VAR_REG;
        op->reg = seg;
        op->size = 2;
        return true;
    }
    case D_REL8:
        return imm_operand(c, op, 1, true, s);
    case D_REL:
        return imm_operand(c, op, s == 2 ? 2 : 4, true, s);
    case D_FAR: {
        if (!imm_operand(c, op, s == 2 ? 2 : 4, false, s)) return false;
        uint64_t sel;
        if (!fetch(c, 2, &sel)) return false;
        op->ptr = sel;
        return true;
    }
    }
    return true;
}

void unsupported_x87(Ctx &c)
{
    DecodedInstruction *d = c.d;
    fprintf(stderr, "x87 opcode %x %x (%x %x) not decoded\n", d->opcode[0], d->modrm,
            (d->modrm >> 3) & 7, d->modrm & 7);
}

// x87 operands: ST(0), ST(i), or memory of `size` bytes as a float, an
// integer or raw bytes.
void x87_reg(DecodedOperand *op, int i)
{
    op->type = X86_VAR_X87_REG;
    op->size = 10;
    op->reg = i;
}

void x87_mem(DecodedOperand *op, X86OperandType type, int size)
{
    op->type = type;
    op->size = size;
}

// The x87 escape opcodes 0xD8 to 0xDF: the command and operands of the
// forms the emulator knows; the others are reported and left invalid.
bool decode_x87(Ctx &c)
{
    DecodedInstruction *d = c.d;
    d->is_fpu = true;
    const uint8_t op = d->opcode[0], modrm = d->modrm;
    const int reg = (modrm >> 3) & 7, rm = modrm & 7;
    const bool mem = (modrm >> 6) != 3;
    DecodedOperand *o0 = &d->op[0], *o1 = &d->op[1];
    for (int i = 0; i < 4; i++) d->op[i] = DecodedOperand {};
    X86DecodeCommand cmd = C(INVL);
    // FADD, FMUL, -, -, FSUB, FSUBR, FDIV, FDIVR by ModRM reg.
    static const X86DecodeCommand arith[8] = {C(FADD), C(FMUL), C(INVL), C(INVL),
                                              C(FSUB), C(FSUB), C(FDIV), C(FDIV)};
    switch (op) {
    case 0xD8:
    case 0xDC:
    case 0xDA:
    case 0xDE:
        if (op == 0xDA && !mem) {
            if (reg <= 3) {
                cmd = C(FCMOV);
                x87_reg(o0, 0);
                x87_reg(o1, rm);
            } else if (reg == 5 && rm == 1) {
                cmd = C(FUCOM);
                d->fpop_stack = true;
                x87_reg(o0, 0);
                x87_reg(o1, 1);
            }
            break;
        }
        cmd = arith[reg];
        if (cmd == C(INVL)) break;
        d->frev = reg == 5 || reg == 7;
        if (mem) {
            x87_reg(o0, 0);
            if (op == 0xD8) x87_mem(o1, X86_VAR_X87_FLOAT_MEM, 4);
            if (op == 0xDC) x87_mem(o1, X86_VAR_X87_FLOAT_MEM, 8);
            if (op == 0xDA) x87_mem(o1, X86_VAR_X87_INT_MEM, 4);
            if (op == 0xDE) x87_mem(o1, X86_VAR_X87_INT_MEM, 2);
        } else if (op == 0xD8) {
            x87_reg(o0, 0);
            x87_reg(o1, rm);
        } else {
            // DC and DE register forms write ST(i), with plain and reversed
            // swapped for the subtractions and divisions; DE pops.
            x87_reg(o0, rm);
            x87_reg(o1, 0);
            if (reg >= 4) d->frev = !d->frev;
            d->fpop_stack = op == 0xDE;
        }
        break;
    case 0xD9:
        if (mem) {
            switch (reg) {
            case 0: cmd = C(FLD); x87_mem(o0, X86_VAR_X87_FLOAT_MEM, 4); break;
            case 2: case 3:
                cmd = C(FST);
                d->fpop_stack = reg == 3;
                x87_mem(o0, X86_VAR_X87_FLOAT_MEM, 4);
                x87_reg(o1, 0);
                break;
            case 5: cmd = C(FLDCW); x87_mem(o0, X86_VAR_X87_BYTE_MEM, 2); break;
            case 7: cmd = C(FNSTCW); x87_mem(o0, X86_VAR_X87_BYTE_MEM, 2); break;
            default: break;
            }
        } else {
            switch (reg) {
            case 0: cmd = C(FLD); x87_reg(o0, rm); break;
            case 1: cmd = C(FXCH); x87_reg(o0, 0); x87_reg(o1, rm); break;
            case 4:
                if (modrm == 0xE0) cmd = C(FCHS);
                else if (modrm == 0xE1) cmd = C(FABS);
                else if (modrm == 0xE5) cmd = C(FXAM);
                else if (modrm == 0xE4) fprintf(stderr, "FTST\n");
                else fprintf(stderr, "unhandled fpu opcode: %x %x\n", op, modrm);
                if (cmd != C(INVL)) x87_reg(o0, 0);
                break;
            case 5: cmd = C(FLDxx); break;
            default: break;
            }
        }
        break;
    case 0xDB:
        if (mem) {
            switch (reg) {
            case 0: cmd = C(FLD); x87_mem(o0, X86_VAR_X87_INT_MEM, 4); break;
            case 2: case 3:
                cmd = C(FST);
                d->fpop_stack = reg == 3;
                x87_mem(o0, X86_VAR_X87_INT_MEM, 4);
                x87_reg(o1, 0);
                break;
            case 5: cmd = C(FLD); x87_mem(o0, X86_VAR_X87_FLOAT_MEM, 10); break;
            case 7:
                cmd = C(FST);
                d->fpop_stack = true;
                x87_mem(o0, X86_VAR_X87_FLOAT_MEM, 10);
                x87_reg(o1, 0);
                break;
            default: break;
            }
        } else if (reg <= 3) {
            cmd = C(FCMOV);
            x87_reg(o0, 0);
            x87_reg(o1, rm);
        } else if (reg == 4) {
            if (modrm == 0xE3) cmd = C(FNINIT);
            else if (modrm == 0xE4) cmd = C(FNSETPM);
            else if (modrm == 0xE0) fprintf(stderr, "unhandled FNENI: %x %x\n", op, modrm);
            else if (modrm == 0xE1) fprintf(stderr, "unhandled FNDISI: %x %x\n", op, modrm);
            else if (modrm == 0xE2) fprintf(stderr, "unhandled FCLEX: %x %x\n", op, modrm);
            else fprintf(stderr, "unhandled fpu opcode: %x %x\n", op, modrm);
        } else if (reg == 5) {
            cmd = C(FUCOMI);
            x87_reg(o0, 0);
            x87_reg(o1, rm);
        }
        break;
    case 0xDD:
        if (mem) {
            switch (reg) {
            case 0: cmd = C(FLD); x87_mem(o0, X86_VAR_X87_FLOAT_MEM, 8); break;
            case 2: case 3:
                cmd = C(FST);
                d->fpop_stack = reg == 3;
                x87_mem(o0, X86_VAR_X87_FLOAT_MEM, 8);
                x87_reg(o1, 0);
                break;
            case 4: cmd = C(FRSTOR); x87_mem(o0, X86_VAR_X87_BYTE_MEM, 108); break;
            case 7: cmd = C(FNSTSW); x87_mem(o0, X86_VAR_X87_BYTE_MEM, 2); break;
            default: break;
            }
        } else {
            switch (reg) {
            case 1: cmd = C(FXCH); x87_reg(o0, 0); x87_reg(o1, rm); break;
            case 2: case 3:
                cmd = C(FST);
                d->fpop_stack = reg == 3;
                x87_reg(o0, rm);
                x87_reg(o1, 0);
                break;
            case 4: case 5:
                cmd = C(FUCOM);
                d->fpop_stack = reg == 5;
                x87_reg(o0, 0);
                x87_reg(o1, rm);
                break;
            default: break;
            }
        }
        break;
    case 0xDF:
        if (mem) {
            switch (reg) {
            case 0: cmd = C(FLD); x87_mem(o0, X86_VAR_X87_INT_MEM, 2); break;
            case 5: cmd = C(FLD); x87_mem(o0, X86_VAR_X87_INT_MEM, 8); break;
            case 2: case 3:
                cmd = C(FST);
                d->fpop_stack = reg == 3;
                x87_mem(o0, X86_VAR_X87_INT_MEM, 2);
                x87_reg(o1, 0);
                break;
            case 7:
                cmd = C(FST);
                d->fpop_stack = true;
                x87_mem(o0, X86_VAR_X87_INT_MEM, 8);
                x87_reg(o1, 0);
                break;
            default: break;
            }
        } else {
            switch (reg) {
            case 1: cmd = C(FXCH); x87_reg(o0, 0); x87_reg(o1, rm); break;
            case 3: cmd = C(FST); d->fpop_stack = true; x87_reg(o0, rm); x87_reg(o1, 0); break;
            case 4:
                if (modrm == 0xE0) {
                    cmd = C(FNSTSW);
                    d->fpop_stack = true;
                }
                break;
            case 5:
                cmd = C(FUCOMI);
                d->fpop_stack = true;
                x87_reg(o0, 0);
                x87_reg(o1, rm);
                break;
            default: break;
            }
        }
        break;
    default:
        break;
    }
    if (cmd == C(INVL)) unsupported_x87(c);
    d->cmd = cmd;
    return true;
}

bool postfix(Ctx &c, Postfix post)
{
    DecodedInstruction *d = c.d;
    const int reg = (d->modrm >> 3) & 7;
    const bool mem = (d->modrm >> 6) != 3;
    switch (post) {
    case P_NONE:
        return true;
    case P_GRP1: {
        static const X86DecodeCommand t[8] = {C(ADD), C(OR), C(ADC), C(SBB),
                                              C(AND), C(SUB), C(XOR), C(CMP)};
        d->cmd = t[reg];
        return true;
    }
    case P_GRP2: {
        static const X86DecodeCommand t[8] = {C(ROL), C(ROR), C(RCL), C(RCR),
                                              C(SHL), C(SHR), C(SHL), C(SAR)};
        d->cmd = t[reg];
        return true;
    }
    case P_GRP3: {
        static const X86DecodeCommand t[8] = {C(TST), C(TST), C(NOT), C(NEG),
                                              C(MUL), C(IMUL_1), C(DIV), C(IDIV)};
        d->cmd = t[reg];
        if (reg <= 1) return decode_operand(c, D_IMM, &d->op[1]);
        if (reg == 3) return decode_operand(c, D_IMM0, &d->op[1]);
        return true;
    }
    case P_GRP4:
        d->cmd = reg == 0 ? C(INC) : reg == 1 ? C(DEC) : C(INVL);
        return true;
    case P_GRP5: {
        static const X86DecodeCommand t[8] = {
            C(INC), C(DEC), C(CALL_NEAR_ABS_INDIRECT), C(CALL_FAR_ABS_INDIRECT),
            C(JMP_NEAR_ABS_INDIRECT), C(JMP_FAR_ABS_INDIRECT), C(PUSH), C(INVL)};
        d->cmd = t[reg];
        return true;
    }
    case P_0F00: {
        static const X86DecodeCommand t[8] = {C(SLDT), C(STR), C(LLDT), C(LTR),
                                              C(VERR), C(VERW), C(INVL), C(INVL)};
        d->cmd = t[reg];
        return true;
    }
    case P_0F01: {
        static const X86DecodeCommand t[8] = {C(SGDT), C(SIDT), C(LGDT), C(LIDT),
                                              C(SMSW), C(LMSW), C(LMSW), C(INVLPG)};
        d->cmd = t[reg];
        if (d->modrm == 0xF9) {
            d->cmd = C(RDTSCP);
            if (d->opcode_len < 4) d->opcode[d->opcode_len++] = d->modrm;
        } else if (!mem && reg != 4 && reg != 6) {
            d->cmd = C(INVL);  // the register forms are other instructions
        }
        return true;
    }
    case P_0FBA: {
        static const X86DecodeCommand t[8] = {C(INVL), C(INVL), C(INVL), C(INVL),
                                              C(BT), C(BTS), C(BTR), C(BTC)};
        d->cmd = t[reg];
        return true;
    }
    case P_0FAE:
        d->is_fpu = true;
        if (reg == 0 && mem) {
            d->cmd = C(FXSAVE);
        } else if (reg == 1 && mem) {
            d->cmd = C(FXRSTOR);
        } else if (reg == 5 && d->modrm == 0xE8) {
            d->cmd = C(LFENCE);
        } else if (reg == 6 && d->modrm == 0xF0) {
            d->cmd = C(MFENCE);
        } else if (reg == 7) {
            d->cmd = d->modrm == 0xF8 ? C(SFENCE) : mem ? C(CLFLUSH) : C(INVL);
        } else {
            fprintf(stderr, "0xae: reg %d\n", reg);
            d->cmd = C(INVL);
        }
        return true;
    case P_MOVGRP:
    case P_POPGRP:
        if (reg != 0) d->cmd = C(INVL);
        return true;
    case P_X87:
        return decode_x87(c);
    }
    return true;
}

void report_invalid(Ctx &c)
{
    DecodedInstruction *d = c.d;
    char line[96];
    int n = snprintf(line, sizeof line, "%016llx: failed to decode instruction ",
                     (unsigned long long)c.emu->env->eip);
    for (int i = 0; i < d->opcode_len && n < (int)sizeof line - 4; i++) {
        n += snprintf(line + n, sizeof line - n, "%x ", d->opcode[i]);
    }
    fprintf(stderr, "%s\ndecoder failed\n", line);
}

bool decode(Ctx &c)
{
    X86Emulator *emu = c.emu;
    DecodedInstruction *d = c.d;
    const bool long64 = x86_is_long64_mode(emu);
    const bool real = x86_is_real(emu) || x86_is_v8086(emu);

    // Prefixes. A REX prefix counts only directly before the opcode.
    uint8_t b;
    for (;;) {
        if (!fetch8(c, &b)) return false;
        if (long64 && b >= 0x40 && b <= 0x4F) {
            d->rex = b;
            continue;
        }
        bool prefix = true;
        switch (b) {
        case 0x66: d->op_size_override = b; break;
        case 0x67: d->addr_size_override = b; break;
        case 0xF0: d->lock = b; break;
        case 0xF2: case 0xF3: d->rep = b; break;
        case 0x64: case 0x65: d->segment_override = b; break;
        case 0x26: case 0x2E: case 0x36: case 0x3E:
            if (!long64) d->segment_override = b;
            break;
        default: prefix = false; break;
        }
        if (!prefix) break;
        d->rex = 0;
    }

    bool d_bit = false;
    if (!real && !long64) {
        X86SegmentDescriptor desc {};
        if (emu->ops && emu->ops->read_segment_descriptor) {
            emu->ops->read_segment_descriptor(emu->opaque, &desc, R_CS);
            d_bit = (desc.raw >> 54) & 1;
        } else {
            d_bit = emu->env->segs[R_CS].flags & (1u << 22);
        }
    }
    if (long64) {
        d->addressing_size = d->addr_size_override ? 4 : 8;
        d->operand_size = (d->rex & 8) ? 8 : d->op_size_override ? 2 : 4;
    } else if (real || !d_bit) {
        d->addressing_size = d->addr_size_override ? 4 : 2;
        d->operand_size = d->op_size_override ? 4 : 2;
    } else {
        d->addressing_size = d->addr_size_override ? 2 : 4;
        d->operand_size = d->op_size_override ? 2 : 4;
    }

    // Opcode.
    const Entry *e;
    d->opcode[d->opcode_len++] = b;
    if (b == 0x0F) {
        if (!fetch8(c, &b)) return false;
        d->opcode[d->opcode_len++] = b;
        e = &two_byte[b];
    } else {
        e = &one_byte[b];
    }
    if (!e->valid) {
        report_invalid(c);
        return fail(c, 6);
    }
    d->cmd = e->cmd;
    if (e->opsize) d->operand_size = e->opsize;

    // ModRM, SIB and displacement.
    if (e->modrm) {
        d->is_modrm = true;
        if (!fetch8(c, &d->modrm)) return false;
        const int mod = d->modrm >> 6, rm = d->modrm & 7;
        if (mod != 3) {
            if (d->addressing_size != 2 && rm == 4) {
                d->sib_present = true;
                if (!fetch8(c, &d->sib)) return false;
            }
            int disp = 0;
            if (d->addressing_size == 2) {
                disp = mod == 1 ? 1 : mod == 2 ? 2 : rm == 6 ? 2 : 0;
            } else {
                disp = mod == 1 ? 1 : mod == 2 ? 4 : 0;
                if (mod == 0 && rm == 5) disp = 4;
                if (mod == 0 && d->sib_present && (d->sib & 7) == 5) disp = 4;
            }
            if (disp) {
                uint64_t v;
                if (!fetch(c, disp, &v)) return false;
                d->displacement = (uint32_t)v;
                d->displacement_size = disp;
            }
        }
    }

    for (int i = 0; i < 4; i++) {
        if (!decode_operand(c, e->dec[i], &d->op[i])) return false;
    }
    if (!postfix(c, e->post)) return false;
    if (d->cmd == C(MOVZX) || d->cmd == C(MOVSX)) {
        // The source is a byte for 0xB6 / 0xBE, a word otherwise.
        d->op[1].size = (d->opcode[1] == 0xB6 || d->opcode[1] == 0xBE) ? 1 : 2;
    }
    if (d->cmd == C(INVL)) {
        report_invalid(c);
        return fail(c, 6);
    }
    return true;
}

}  // namespace

const char *decode_cmd_to_string(X86DecodeCommand cmd)
{
    if ((unsigned)cmd > (unsigned)X86_DECODE_CMD_LAST) return "(unknown)";
    return command_names[cmd];
}

void init_decoder(void) { std::call_once(tables_once, build_tables); }

uint64_t sign(uint64_t val, int size)
{
    switch (size) {
    case 1: return (uint64_t)(int64_t)(int8_t)val;
    case 2: return (uint64_t)(int64_t)(int16_t)val;
    case 4: return (uint64_t)(int64_t)(int32_t)val;
    default: return val;
    }
}

int decode_instruction_stream(X86Emulator *emu, DecodedInstruction *decode_out,
                              const InstructionStream *stream)
{
    init_decoder();
    memset(decode_out, 0, sizeof *decode_out);
    decode_out->stream = stream;
    Ctx c {emu, decode_out};
    if (!decode(c)) {
        if (!decode_out->fault) fail(c, 6);
        return 0;
    }
    return decode_out->len;
}

int decode_instruction(X86Emulator *emu, DecodedInstruction *decode_out)
{
    return decode_instruction_stream(emu, decode_out, nullptr);
}

void calc_modrm_operand(X86Emulator *emu, DecodedInstruction *d, DecodedOperand *op)
{
    X86CpuArchState *env = emu->env;
    const int mod = d->modrm >> 6, rm = d->modrm & 7;
    if (mod == 3) {
        int reg = rm | ((d->rex & 1) ? 8 : 0);
        op->type = X86_VAR_REG;
        op->reg = reg;
        op->regptr = reg_slot(env, reg, op->size, d->rex);
        return;
    }
    op->type = X86_VAR_RM;
    op->regptr = nullptr;
    uint64_t disp = sign(d->displacement, d->displacement_size);
    uint64_t addr = 0;
    int seg = R_DS;
    if (d->addressing_size == 2) {
        static const int8_t base16[8] = {R_EBX, R_EBX, R_EBP, R_EBP, -1, -1, R_EBP, R_EBX};
        static const int8_t index16[8] = {R_ESI, R_EDI, R_ESI, R_EDI, R_ESI, R_EDI, -1, -1};
        if (mod == 0 && rm == 6) {
            addr = d->displacement;
        } else {
            if (base16[rm] >= 0) addr += env->regs[base16[rm]];
            if (index16[rm] >= 0) addr += env->regs[index16[rm]];
            addr += disp;
            if (rm == 2 || rm == 3 || rm == 6) seg = R_SS;
        }
        addr &= 0xFFFF;
    } else {
        const uint64_t mask = d->addressing_size == 4 ? 0xFFFFFFFFull : ~0ull;
        if (rm == 4) {
            int base = (d->sib & 7) | ((d->rex & 1) ? 8 : 0);
            int index = ((d->sib >> 3) & 7) | ((d->rex & 2) ? 8 : 0);
            int scale = d->sib >> 6;
            if (!(mod == 0 && (d->sib & 7) == 5)) {
                addr += env->regs[base] & mask;
                if (base == R_ESP || base == R_EBP) seg = R_SS;
            }
            if (index != 4) addr += (env->regs[index] & mask) << scale;
            addr += disp;
        } else if (mod == 0 && rm == 5) {
            addr = x86_is_long64_mode(emu) ? env->eip + d->len + disp : d->displacement;
        } else {
            int base = rm | ((d->rex & 1) ? 8 : 0);
            addr = (env->regs[base] & mask) + disp;
            if (rm == 5) seg = R_SS;
        }
        addr &= mask;
    }
    if (d->cmd != X86_DECODE_CMD_LEA && d->segment_override) {
        switch (d->segment_override) {
        case 0x26: seg = R_ES; break;
        case 0x2E: seg = R_CS; break;
        case 0x36: seg = R_SS; break;
        case 0x3E: seg = R_DS; break;
        case 0x64: seg = R_FS; break;
        case 0x65: seg = R_GS; break;
        }
    }
    op->ptr = addr;
    op->seg = seg;
}
