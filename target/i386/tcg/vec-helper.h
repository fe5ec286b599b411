// The x86 translator's vector, cryptography and checksum run-time helpers.
//
// Translated code calls them with pointers into the vCPU state: the
// destination, the first source (the VEX.vvvv register, or the destination
// itself for legacy encodings), the second source (a register, or the
// scratch slot holding a memory operand loaded whole), then further sources
// and immediates. `_mmx` helpers work on the 8 bytes of an MMX register,
// `_xmm` on bytes 0..15 and `_ymm` on bytes 0..31 of a vector register;
// none touches bytes beyond its width. Destination and sources may be one
// register.
#pragma once

#include <stdint.h>

#include "target/i386/cpu.h"

// An MMX register: the significand of a physical x87 register.
typedef union MmxReg {
    uint8_t b[8];
    uint64_t q;
} MmxReg;

static inline MmxReg *x86_mmx_reg(X86CpuArchState *env, int n)
{
    return (MmxReg *)&env->fpregs[n & 7].low;
}

// The lazy-flags kind in which `cc_src` holds the arithmetic flags as they are.
enum { VEC_CC_OP_EFLAGS = 0 };

#define VEC_DECL3(ret, name, ...)                                  \
    ret name##_mmx(X86CpuArchState *env, MmxReg *d, __VA_ARGS__);  \
    ret name##_xmm(X86CpuArchState *env, ZmmRegister *d, __VA_ARGS__); \
    ret name##_ymm(X86CpuArchState *env, ZmmRegister *d, __VA_ARGS__);

// ---- AES, SHA, carry-less multiply, CRC32 ----------------------------------

void helper_aesenc_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
void helper_aesenc_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
void helper_aesenclast_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
void helper_aesenclast_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
void helper_aesdec_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
void helper_aesdec_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
void helper_aesdeclast_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
void helper_aesdeclast_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
void helper_aesimc_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s);
void helper_aeskeygenassist_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s,
                                uint32_t imm);
void helper_pclmulqdq_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s,
                          uint32_t imm);
void helper_pclmulqdq_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s,
                          uint32_t imm);

void helper_sha1rnds4_f0(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b);
void helper_sha1rnds4_f1(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b);
void helper_sha1rnds4_f2(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b);
void helper_sha1rnds4_f3(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b);
void helper_sha1nexte(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b);
void helper_sha1msg1(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b);
void helper_sha1msg2(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b);
void helper_sha256rnds2(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, uint32_t wk0,
                        uint32_t wk1);
void helper_sha256msg1(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b);
void helper_sha256msg2(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b);

// CRC-32C of the low BITS (8, 16, 32 or 64) of MESSAGE into CRC; the upper
// 32 bits of the result are 0.
uint64_t helper_crc32(uint32_t crc, uint64_t message, uint32_t bits);

// Host-accelerated entry points, called only when the host feature word
// says the host has the instructions (AES with SSSE3, PCLMULQDQ).
void aesenc_SB_SR_MC_AK_accel(uint8_t r[16], const uint8_t st[16], const uint8_t rk[16]);
void aesenc_SB_SR_AK_accel(uint8_t r[16], const uint8_t st[16], const uint8_t rk[16]);
void aesdec_ISB_ISR_IMC_AK_accel(uint8_t r[16], const uint8_t st[16], const uint8_t rk[16]);
void aesdec_ISB_ISR_AK_accel(uint8_t r[16], const uint8_t st[16], const uint8_t rk[16]);
void aesdec_IMC_accel(uint8_t r[16], const uint8_t st[16]);
void clmul_64_accel(uint64_t a, uint64_t b, uint64_t *lo, uint64_t *hi);

// The helpers read the host feature word `cpuinfo` (util/cpuinfo.h),
// CPUINFO_AES and CPUINFO_PCLMUL, on every call; both paths give equal
// results.
