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

// Packed SSE/AVX add, subtract, multiply and divide try the host's own
// instructions first where their result and flags cannot differ from the
// software path (on by default; tests turn it off to compare).
extern bool vec_host_fp_arith;

// The lazy-flags kind in which `cc_src` holds the arithmetic flags as they are.
enum { VEC_CC_OP_EFLAGS = 0 };

// Declarations of the width instances of a (env, d, v, s) helper.
#define VEC_DECL_MMX(name) void name##_mmx(X86CpuArchState *env, MmxReg *d, MmxReg *v, MmxReg *s);
#define VEC_DECL_XY(name)                                                                 \
    void name##_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s); \
    void name##_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
#define VEC_DECL3(name) VEC_DECL_MMX(name) VEC_DECL_XY(name)

// ---- integer ----------------------------------------------------------------

// Shifts by a count register: (env, d, source, count).
VEC_DECL3(helper_psrlw)
VEC_DECL3(helper_psllw)
VEC_DECL3(helper_psrld)
VEC_DECL3(helper_pslld)
VEC_DECL3(helper_psrlq)
VEC_DECL3(helper_psllq)
VEC_DECL3(helper_psraw)
VEC_DECL3(helper_psrad)
VEC_DECL_XY(helper_psrldq)
VEC_DECL_XY(helper_pslldq)
VEC_DECL_XY(helper_vpsrlvd)
VEC_DECL_XY(helper_vpsllvd)
VEC_DECL_XY(helper_vpsravd)
VEC_DECL_XY(helper_vpsrlvq)
VEC_DECL_XY(helper_vpsllvq)
VEC_DECL_XY(helper_vpsravq)

VEC_DECL3(helper_pmulhuw)
VEC_DECL3(helper_pmulhw)
VEC_DECL3(helper_pmulhrsw)
VEC_DECL3(helper_pmuludq)
VEC_DECL_XY(helper_pmuldq)
VEC_DECL3(helper_pmaddwd)
VEC_DECL3(helper_pmaddubsw)
VEC_DECL3(helper_pavgb)
VEC_DECL3(helper_pavgw)
VEC_DECL3(helper_psadbw)
VEC_DECL3(helper_psignb)
VEC_DECL3(helper_psignw)
VEC_DECL3(helper_psignd)
void helper_mpsadbw_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm);
void helper_mpsadbw_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm);
void helper_phminposuw_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s);

VEC_DECL3(helper_packsswb)
VEC_DECL3(helper_packuswb)
VEC_DECL3(helper_packssdw)
VEC_DECL_XY(helper_packusdw)
VEC_DECL3(helper_punpcklbw)
VEC_DECL3(helper_punpcklwd)
VEC_DECL3(helper_punpckldq)
VEC_DECL_XY(helper_punpcklqdq)
VEC_DECL3(helper_punpckhbw)
VEC_DECL3(helper_punpckhwd)
VEC_DECL3(helper_punpckhdq)
VEC_DECL_XY(helper_punpckhqdq)
VEC_DECL3(helper_phaddw)
VEC_DECL3(helper_phaddd)
VEC_DECL3(helper_phsubw)
VEC_DECL3(helper_phsubd)
VEC_DECL3(helper_phaddsw)
VEC_DECL3(helper_phsubsw)

// Shuffles by immediate: (d, s, imm), no state.
void helper_pshufw_mmx(MmxReg *d, MmxReg *s, uint32_t imm);
void helper_pshufd_xmm(ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_pshufd_ymm(ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_pshuflw_xmm(ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_pshuflw_ymm(ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_pshufhw_xmm(ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_pshufhw_ymm(ZmmRegister *d, ZmmRegister *s, uint32_t imm);

void helper_palignr_mmx(X86CpuArchState *env, MmxReg *d, MmxReg *v, MmxReg *s, uint32_t n);
void helper_palignr_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t n);
void helper_palignr_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t n);

// Blends: element from s where the selector is set, else from v.
#define VEC_DECL_BLENDV(name)                                                                 \
    void name##_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s,     \
                    ZmmRegister *mask);                                                       \
    void name##_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s,     \
                    ZmmRegister *mask);
#define VEC_DECL_IMM(name)                                                                    \
    void name##_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s,     \
                    uint32_t imm);                                                            \
    void name##_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s,     \
                    uint32_t imm);
VEC_DECL_BLENDV(helper_pblendvb)
VEC_DECL_BLENDV(helper_blendvps)
VEC_DECL_BLENDV(helper_blendvpd)
VEC_DECL_IMM(helper_blendps)
VEC_DECL_IMM(helper_blendpd)
VEC_DECL_IMM(helper_pblendw)

uint32_t helper_movmskps_xmm(X86CpuArchState *env, ZmmRegister *s);
uint32_t helper_movmskps_ymm(X86CpuArchState *env, ZmmRegister *s);
uint32_t helper_movmskpd_xmm(X86CpuArchState *env, ZmmRegister *s);
uint32_t helper_movmskpd_ymm(X86CpuArchState *env, ZmmRegister *s);

// (env, d, s): flags into `cc_src`, `cc_op` = VEC_CC_OP_EFLAGS.
#define VEC_DECL_DS(name)                                                  \
    void name##_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s); \
    void name##_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s);
VEC_DECL_DS(helper_ptest)
VEC_DECL_DS(helper_vtestps)
VEC_DECL_DS(helper_vtestpd)

VEC_DECL_DS(helper_pmovsxbw)
VEC_DECL_DS(helper_pmovsxbd)
VEC_DECL_DS(helper_pmovsxbq)
VEC_DECL_DS(helper_pmovsxwd)
VEC_DECL_DS(helper_pmovsxwq)
VEC_DECL_DS(helper_pmovsxdq)
VEC_DECL_DS(helper_pmovzxbw)
VEC_DECL_DS(helper_pmovzxbd)
VEC_DECL_DS(helper_pmovzxbq)
VEC_DECL_DS(helper_pmovzxwd)
VEC_DECL_DS(helper_pmovzxwq)
VEC_DECL_DS(helper_pmovzxdq)

void helper_extrq_i(X86CpuArchState *env, ZmmRegister *d, uint32_t index, uint32_t length);
void helper_extrq_r(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s);
void helper_insertq_i(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t index,
                      uint32_t length);
void helper_insertq_r(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s);

void helper_enter_mmx(X86CpuArchState *env);
void helper_emms(X86CpuArchState *env);

// ---- floating point ---------------------------------------------------------

#define VEC_DECL_FP(op)       \
    VEC_DECL_XY(helper_##op##ps) \
    VEC_DECL_XY(helper_##op##pd) \
    void helper_##op##ss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s); \
    void helper_##op##sd(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
VEC_DECL_FP(add)
VEC_DECL_FP(sub)
VEC_DECL_FP(mul)
VEC_DECL_FP(div)
VEC_DECL_FP(min)
VEC_DECL_FP(max)
VEC_DECL_DS(helper_sqrtps)
VEC_DECL_DS(helper_sqrtpd)
void helper_sqrtss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
void helper_sqrtsd(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
VEC_DECL_DS(helper_rcpps)
VEC_DECL_DS(helper_rsqrtps)
void helper_rcpss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
void helper_rsqrtss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
VEC_DECL_XY(helper_haddps)
VEC_DECL_XY(helper_haddpd)
VEC_DECL_XY(helper_hsubps)
VEC_DECL_XY(helper_hsubpd)
VEC_DECL_XY(helper_addsubps)
VEC_DECL_XY(helper_addsubpd)

VEC_DECL_DS(helper_cvtps2pd)
VEC_DECL_DS(helper_cvtpd2ps)
void helper_cvtss2sd(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
void helper_cvtsd2ss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
VEC_DECL_DS(helper_cvtph2ps)
void helper_cvtps2ph_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_cvtps2ph_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t imm);
VEC_DECL_DS(helper_cvtdq2ps)
VEC_DECL_DS(helper_cvtdq2pd)
VEC_DECL_DS(helper_cvtps2dq)
VEC_DECL_DS(helper_cvttps2dq)
VEC_DECL_DS(helper_cvtpd2dq)
VEC_DECL_DS(helper_cvttpd2dq)
void helper_cvtpi2ps(X86CpuArchState *env, ZmmRegister *d, MmxReg *s);
void helper_cvtpi2pd(X86CpuArchState *env, ZmmRegister *d, MmxReg *s);
void helper_cvtps2pi(X86CpuArchState *env, MmxReg *d, ZmmRegister *s);
void helper_cvttps2pi(X86CpuArchState *env, MmxReg *d, ZmmRegister *s);
void helper_cvtpd2pi(X86CpuArchState *env, MmxReg *d, ZmmRegister *s);
void helper_cvttpd2pi(X86CpuArchState *env, MmxReg *d, ZmmRegister *s);
void helper_cvtsi2ss(X86CpuArchState *env, ZmmRegister *d, int32_t val);
void helper_cvtsi2sd(X86CpuArchState *env, ZmmRegister *d, int32_t val);
void helper_cvtsq2ss(X86CpuArchState *env, ZmmRegister *d, int64_t val);
void helper_cvtsq2sd(X86CpuArchState *env, ZmmRegister *d, int64_t val);
int32_t helper_cvtss2si(X86CpuArchState *env, ZmmRegister *s);
int32_t helper_cvttss2si(X86CpuArchState *env, ZmmRegister *s);
int32_t helper_cvtsd2si(X86CpuArchState *env, ZmmRegister *s);
int32_t helper_cvttsd2si(X86CpuArchState *env, ZmmRegister *s);
int64_t helper_cvtss2sq(X86CpuArchState *env, ZmmRegister *s);
int64_t helper_cvttss2sq(X86CpuArchState *env, ZmmRegister *s);
int64_t helper_cvtsd2sq(X86CpuArchState *env, ZmmRegister *s);
int64_t helper_cvttsd2sq(X86CpuArchState *env, ZmmRegister *s);

void helper_roundps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_roundps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_roundpd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_roundpd_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_roundss_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm);
void helper_roundsd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm);
VEC_DECL_IMM(helper_dpps)
void helper_dppd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm);

// The compares: `helper_cmp` + predicate + form; the translator picks them
// from this table by the immediate (32 rows), each row in the order ps_xmm,
// pd_xmm, ss, sd, ps_ymm, pd_ymm.
typedef void (*VecCmpHelper)(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
extern const VecCmpHelper vec_cmp_helpers[32][6];
#define VEC_DECL_CMP(name)                                                                         \
    void helper_cmp##name##ps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s); \
    void helper_cmp##name##pd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s); \
    void helper_cmp##name##ss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);     \
    void helper_cmp##name##sd(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);     \
    void helper_cmp##name##ps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s); \
    void helper_cmp##name##pd_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
VEC_DECL_CMP(eq) VEC_DECL_CMP(lt) VEC_DECL_CMP(le) VEC_DECL_CMP(unord)
VEC_DECL_CMP(neq) VEC_DECL_CMP(nlt) VEC_DECL_CMP(nle) VEC_DECL_CMP(ord)
VEC_DECL_CMP(equ) VEC_DECL_CMP(nge) VEC_DECL_CMP(ngt) VEC_DECL_CMP(false)
VEC_DECL_CMP(nequ) VEC_DECL_CMP(ge) VEC_DECL_CMP(gt) VEC_DECL_CMP(true)
VEC_DECL_CMP(eqs) VEC_DECL_CMP(ltq) VEC_DECL_CMP(leq) VEC_DECL_CMP(unords)
VEC_DECL_CMP(neqq) VEC_DECL_CMP(nltq) VEC_DECL_CMP(nleq) VEC_DECL_CMP(ords)
VEC_DECL_CMP(equs) VEC_DECL_CMP(ngeq) VEC_DECL_CMP(ngtq) VEC_DECL_CMP(falses)
VEC_DECL_CMP(nequs) VEC_DECL_CMP(geq) VEC_DECL_CMP(gtq) VEC_DECL_CMP(trues)

// (env, d, s): element 0 of d against element 0 of s into the lazy flags.
void helper_comiss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s);
void helper_ucomiss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s);
void helper_comisd(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s);
void helper_ucomisd(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s);

// Fused multiply-add: a * b + c; flags 1 negates c, 2 the product; packed
// forms use flags XOR flip on odd elements.
void helper_fma4ss(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, ZmmRegister *c, int flags);
void helper_fma4sd(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, ZmmRegister *c, int flags);
void helper_fma4ps_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, ZmmRegister *c, int flags, int flip);
void helper_fma4ps_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, ZmmRegister *c, int flags, int flip);
void helper_fma4pd_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, ZmmRegister *c, int flags, int flip);
void helper_fma4pd_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, ZmmRegister *c, int flags, int flip);

// 3DNow!: (env, d, s), d = d op s on MMX registers.
#define VEC_DECL_3DNOW(name) void name(X86CpuArchState *env, MmxReg *d, MmxReg *s);
VEC_DECL_3DNOW(helper_pfadd) VEC_DECL_3DNOW(helper_pfsub) VEC_DECL_3DNOW(helper_pfsubr)
VEC_DECL_3DNOW(helper_pfmul) VEC_DECL_3DNOW(helper_pfmin) VEC_DECL_3DNOW(helper_pfmax)
VEC_DECL_3DNOW(helper_pfcmpeq) VEC_DECL_3DNOW(helper_pfcmpge) VEC_DECL_3DNOW(helper_pfcmpgt)
VEC_DECL_3DNOW(helper_pfacc) VEC_DECL_3DNOW(helper_pfnacc) VEC_DECL_3DNOW(helper_pfpnacc)
VEC_DECL_3DNOW(helper_pfrcp) VEC_DECL_3DNOW(helper_pfrsqrt) VEC_DECL_3DNOW(helper_pf2id)
VEC_DECL_3DNOW(helper_pf2iw) VEC_DECL_3DNOW(helper_pi2fd) VEC_DECL_3DNOW(helper_pi2fw)
VEC_DECL_3DNOW(helper_pmulhrw_mmx) VEC_DECL_3DNOW(helper_pswapd)

// ---- string compares, shuffles, permutes, masked loads --------------------

// (env, d, s, control): bit 8 of the control (explicit forms) reads the
// lengths from RAX and RDX as 64-bit values. The index forms write RCX, the
// mask forms XMM0 bytes 0..15; flags into the lazy state.
void helper_pcmpestri_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t ctrl);
void helper_pcmpestrm_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t ctrl);
void helper_pcmpistri_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t ctrl);
void helper_pcmpistrm_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t ctrl);
// The core: control bits 0..7, valid lengths of s and d; returns the mask.
unsigned pcmpxstrx(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t ctrl, int ls, int ld);

VEC_DECL3(helper_pshufb)
VEC_DECL_XY(helper_vpermilps)
VEC_DECL_XY(helper_vpermilpd)
void helper_shufps_xmm(ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm);
void helper_shufps_ymm(ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm);
void helper_shufpd_xmm(ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm);
void helper_shufpd_ymm(ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm);
void helper_vpermilps_imm_xmm(ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_vpermilps_imm_ymm(ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_vpermilpd_imm_xmm(ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_vpermilpd_imm_ymm(ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_vpermd_ymm(ZmmRegister *d, ZmmRegister *v, ZmmRegister *s);
void helper_vpermq_ymm(ZmmRegister *d, ZmmRegister *s, uint32_t imm);
void helper_vpermdq_ymm(ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm);
VEC_DECL_DS(helper_pmovsldup)
VEC_DECL_DS(helper_pmovshdup)
VEC_DECL_DS(helper_pmovdldup)
// (env, d, mask, loaded memory operand).
VEC_DECL_XY(helper_vpmaskmovd)
VEC_DECL_XY(helper_vpmaskmovq)

// ---- guest memory: masked stores and gathers --------------------------------

// (env, data, byte mask, linear address).
void helper_vec_probe_store(X86CpuArchState *env, uint64_t addr);
void helper_maskmov_mmx(X86CpuArchState *env, MmxReg *d, MmxReg *s, uint64_t addr);
void helper_maskmov_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint64_t addr);
// (env, mask, data, linear address).
void helper_vpmaskmovd_st_xmm(X86CpuArchState *env, ZmmRegister *v, ZmmRegister *s, uint64_t addr);
void helper_vpmaskmovd_st_ymm(X86CpuArchState *env, ZmmRegister *v, ZmmRegister *s, uint64_t addr);
void helper_vpmaskmovq_st_xmm(X86CpuArchState *env, ZmmRegister *v, ZmmRegister *s, uint64_t addr);
void helper_vpmaskmovq_st_ymm(X86CpuArchState *env, ZmmRegister *v, ZmmRegister *s, uint64_t addr);
// (env, d, mask, index, base, scale shift 0..3, address mask).
#define VEC_DECL_GATHER(name)                                                                      \
    void name##_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s,           \
                    uint64_t base, uint32_t scale, uint64_t addr_mask);                            \
    void name##_ymm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s,           \
                    uint64_t base, uint32_t scale, uint64_t addr_mask);
VEC_DECL_GATHER(helper_vpgatherdd)
VEC_DECL_GATHER(helper_vpgatherdq)
VEC_DECL_GATHER(helper_vpgatherqd)
VEC_DECL_GATHER(helper_vpgatherqq)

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
