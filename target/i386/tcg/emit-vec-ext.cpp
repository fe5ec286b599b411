// The FMA3, AVX2 gather, AES, carry-less multiply, SHA and SSE4.2
// string-compare emitters: each routes its operands into one run-time
// helper call on pointers into the CPU state.
#include <assert.h>

#include "target/i386/cpu.h"
#include "target/i386/tcg/decode-new.h"
#include "target/i386/tcg/emit-vec-internal.h"
#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/vec-helper.h"
#include "tcg/tcg-op-gvec.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg.h"

using namespace x86_vec;

namespace {

// Each mask lists the helper's argument types in call order and has to agree with both the helper
// and the vcall list that uses it. The FMA masks are env, destination, a, b, c, then the flags
// and, when packed, the alternate switch. kGather is env, destination, mask, index vector, base
// address, scale, address mask. kSha has no env, so those helpers see nothing but their three
// operands.
constexpr uint32_t kFmaScalar = tm(V, {P, P, P, P, P, S32});
constexpr uint32_t kFmaPacked = tm(V, {P, P, P, P, P, S32, S32});
constexpr uint32_t kGather = tm(V, {P, P, P, P, I64, I32, I64});
constexpr uint32_t kSha = tm(V, {P, P, P});

// VDESC defines the helper_info_ descriptors that the emitters below pick from. A new helper needs
// its entry here with the mask that fits its signature.
VDESC(fma4ss, kFmaScalar) VDESC(fma4sd, kFmaScalar)
VDESC(fma4ps_xmm, kFmaPacked) VDESC(fma4ps_ymm, kFmaPacked)
VDESC(fma4pd_xmm, kFmaPacked) VDESC(fma4pd_ymm, kFmaPacked)

VDESC(vpgatherdd_xmm, kGather) VDESC(vpgatherdd_ymm, kGather)
VDESC(vpgatherdq_xmm, kGather) VDESC(vpgatherdq_ymm, kGather)
VDESC(vpgatherqd_xmm, kGather) VDESC(vpgatherqd_ymm, kGather)
VDESC(vpgatherqq_xmm, kGather) VDESC(vpgatherqq_ymm, kGather)

VDESC(aesenc_xmm, kEnv3) VDESC(aesenc_ymm, kEnv3) VDESC(aesenclast_xmm, kEnv3)
VDESC(aesenclast_ymm, kEnv3) VDESC(aesdec_xmm, kEnv3) VDESC(aesdec_ymm, kEnv3)
VDESC(aesdeclast_xmm, kEnv3) VDESC(aesdeclast_ymm, kEnv3)
VDESC(aesimc_xmm, kEnv2) VDESC(aeskeygenassist_xmm, kEnv2i) VDESC(pclmulqdq_xmm, kEnv3i)

VDESC(sha1rnds4_f0, kSha) VDESC(sha1rnds4_f1, kSha) VDESC(sha1rnds4_f2, kSha)
VDESC(sha1rnds4_f3, kSha) VDESC(sha1nexte, kSha) VDESC(sha1msg1, kSha) VDESC(sha1msg2, kSha)
VDESC(sha256msg1, kSha) VDESC(sha256msg2, kSha)
VDESC(sha256rnds2, tm(V, {P, P, P, I32, I32}))

VDESC(pcmpestri_xmm, kEnv2i) VDESC(pcmpestrm_xmm, kEnv2i) VDESC(pcmpistri_xmm, kEnv2i)
VDESC(pcmpistrm_xmm, kEnv2i)

// Negation flags of the kinds (bit 0 negates the addend, bit 1 the
// product) and the operand of each role by order: a x b + c.
enum { FMA_ADD = 0, FMA_SUB = 1, FMA_NADD = 2, FMA_NSUB = 3 };

// Each field is an index into the decoded operands, where 0 is also the destination.
struct FmaOrder {
    int a, b, c;
};
// The digits count operands from 1 and the fields from 0: 132 is op0 x op2 + op1, 213 is op1 x op0
// + op2, and 231 is op1 x op2 + op0.
constexpr FmaOrder k132 = {0, 2, 1}, k213 = {1, 0, 2}, k231 = {1, 2, 0};

// Operand 0 is passed as the destination and, in each order, again as a, b or c. The pointers
// therefore overlap, and a helper has to read an element's inputs before it writes that element.
// VEX.W picks double over single precision, so one emitter serves both.
void gen_fma_scalar(X86TranslationContext *s, X86DecodedInstruction *decode, FmaOrder o,
                    int flags)
{
    vcall(s->rex_w ? &helper_info_fma4sd : &helper_info_fma4ss, nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, o.a)), arg(op_ptr(decode, o.b)),
           arg(op_ptr(decode, o.c)), arg_i32((uint32_t)flags)});
    // VEX.L is ignored: bits 128-255 are cleared as for VEX.128.
    if (s->vex_l) {
        // Starts 16 bytes into the register and covers 16 bytes, which leaves the result in the
        // low half untouched.
        tcg_gen_gvec_dup_imm(MO_64, vector_reg_offset(&decode->op[0]) + 16, 16, 16, 0);
    }
}

// With alternate set, flags describes the even elements and the odd ones take the opposite addend
// sign. VFMADDSUB thus passes FMA_SUB with alternate 1: element 0 computes a x b - c, element 1 a
// x b + c.
void gen_fma_packed(X86TranslationContext *s, X86DecodedInstruction *decode, FmaOrder o,
                    int flags, int alternate)
{
    TCGHelperDescriptor *info = s->rex_w ? (s->vex_l ? &helper_info_fma4pd_ymm : &helper_info_fma4pd_xmm)
                                         : (s->vex_l ? &helper_info_fma4ps_ymm : &helper_info_fma4ps_xmm);
    vcall(info, nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, o.a)), arg(op_ptr(decode, o.b)),
           arg(op_ptr(decode, o.c)), arg_i32((uint32_t)flags), arg_i32((uint32_t)alternate)});
}

}  // namespace

#define FMA_S(name, order, flags)                                             \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode) \
    {                                                                        \
        gen_fma_scalar(s, decode, order, flags);                             \
    }
#define FMA_P(name, order, flags, alt)                                        \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode) \
    {                                                                        \
        gen_fma_packed(s, decode, order, flags, alt);                        \
    }

// Flags combine by bit: FMA_NSUB is 3, so VFNMSUB213 computes -(op1 x op0) - op2. The alternating
// kinds at the end of the list are named by their odd elements first, which is why VFMADDSUB
// carries FMA_SUB and VFMSUBADD carries FMA_ADD.
FMA_S(VFMADD132Sx, k132, FMA_ADD)
FMA_S(VFMADD213Sx, k213, FMA_ADD)
FMA_S(VFMADD231Sx, k231, FMA_ADD)
FMA_S(VFMSUB132Sx, k132, FMA_SUB)
FMA_S(VFMSUB213Sx, k213, FMA_SUB)
FMA_S(VFMSUB231Sx, k231, FMA_SUB)
FMA_S(VFNMADD132Sx, k132, FMA_NADD)
FMA_S(VFNMADD213Sx, k213, FMA_NADD)
FMA_S(VFNMADD231Sx, k231, FMA_NADD)
FMA_S(VFNMSUB132Sx, k132, FMA_NSUB)
FMA_S(VFNMSUB213Sx, k213, FMA_NSUB)
FMA_S(VFNMSUB231Sx, k231, FMA_NSUB)
FMA_P(VFMADD132Px, k132, FMA_ADD, 0)
FMA_P(VFMADD213Px, k213, FMA_ADD, 0)
FMA_P(VFMADD231Px, k231, FMA_ADD, 0)
FMA_P(VFMSUB132Px, k132, FMA_SUB, 0)
FMA_P(VFMSUB213Px, k213, FMA_SUB, 0)
FMA_P(VFMSUB231Px, k231, FMA_SUB, 0)
FMA_P(VFNMADD132Px, k132, FMA_NADD, 0)
FMA_P(VFNMADD213Px, k213, FMA_NADD, 0)
FMA_P(VFNMADD231Px, k231, FMA_NADD, 0)
FMA_P(VFNMSUB132Px, k132, FMA_NSUB, 0)
FMA_P(VFNMSUB213Px, k213, FMA_NSUB, 0)
FMA_P(VFNMSUB231Px, k231, FMA_NSUB, 0)
FMA_P(VFMADDSUB132Px, k132, FMA_SUB, 1)
FMA_P(VFMADDSUB213Px, k213, FMA_SUB, 1)
FMA_P(VFMADDSUB231Px, k231, FMA_SUB, 1)
FMA_P(VFMSUBADD132Px, k132, FMA_ADD, 1)
FMA_P(VFMSUBADD213Px, k213, FMA_ADD, 1)
FMA_P(VFMSUBADD231Px, k231, FMA_ADD, 1)

namespace {

// The helper table is indexed by index width, VEX.W (data width) and VEX.L: dword indexes with W=1
// and L=0 give vpgatherdq_xmm. Operand 1 is the mask register, which the helper also updates.
void gen_gather(X86TranslationContext *s, X86DecodedInstruction *decode, bool qindex)
{
    static TCGHelperDescriptor *const fns[2][2][2] = {
        {{&helper_info_vpgatherdd_xmm, &helper_info_vpgatherdd_ymm},
         {&helper_info_vpgatherdq_xmm, &helper_info_vpgatherdq_ymm}},
        {{&helper_info_vpgatherqd_xmm, &helper_info_vpgatherqd_ymm},
         {&helper_info_vpgatherqq_xmm, &helper_info_vpgatherqq_ymm}}};
    int index = decode->mem.index;
    // A gather has no form without an index register, so the decoder must have supplied one of the
    // 16 vector registers.
    assert(index >= 0 && index <= 15);
    TCGValuePtr index_ptr = tcg_temp_new_ptr();
    // The index vector belongs to the memory operand and is not a decoded operand of its own, so
    // its address is built by hand from env. The casts do pointer arithmetic with a 64-bit add.
    tcg_gen_addi_i64((TCGValueI64)index_ptr, (TCGValueI64)tcg_env, xmm_offset(index));
    // addr_size is a log2 byte count: 2 gives 8 << 2 = 32 and a mask of 0xffffffff, 3 gives a
    // shift by 0 and all ones. A value above 3 would make the shift count negative.
    uint64_t addr_mask = ~0ull >> (64 - (8 << s->addr_size));
    // Each element has its own address, so A0, the index vector and the scale go to the helper
    // separately. The address mask goes along because wrapping can only be applied once the index
    // has been added.
    vcall(fns[qindex ? 1 : 0][s->rex_w ? 1 : 0][s->vex_l ? 1 : 0], nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)), arg(index_ptr),
           tcgv_i64_temp(s->A0), arg_i32((uint32_t)decode->mem.scale),
           tcgv_i64_temp(tcg_constant_i64((int64_t)addr_mask))});
    if (!s->vex_l) {
        // The mask register is written too: its upper half goes as for a
        // VEX.128 destination.
        tcg_gen_gvec_dup_imm(MO_64, vector_reg_offset(&decode->op[1]) + 16, 16, 16, 0);
    }
}

}  // namespace

void gen_VPGATHERD(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_gather(s, decode, false);
}

void gen_VPGATHERQ(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_gather(s, decode, true);
}

// ---------------------------------------------------------------------------
// Cryptography.

#define AES_ROUND(name, helper)                                                            \
    void gen_##name(X86TranslationContext *s, X86DecodedInstruction *decode)                \
    {                                                                                      \
        assert(decode->e.special != X86_SPECIAL_MMX);                                      \
        call3(decode, s->vex_l ? &helper_info_##helper##_ymm : &helper_info_##helper##_xmm); \
    }

// The round instructions accept VEX.L and then work on both 128-bit lanes. The assert keeps out
// MMX operands, for which there is no helper here.
AES_ROUND(VAESENC, aesenc)
AES_ROUND(VAESENCLAST, aesenclast)
AES_ROUND(VAESDEC, aesdec)
AES_ROUND(VAESDECLAST, aesdeclast)

void gen_VAESIMC(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // Only a 128-bit helper exists, so the decoder has to reject VEX.L before this point.
    assert(!s->vex_l);
    // The source is operand 2 here but operand 1 in gen_VAESKEYGEN; the slots have to follow the
    // decode table.
    vcall(&helper_info_aesimc_xmm, nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 2))});
}

void gen_VAESKEYGEN(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    assert(!s->vex_l);
    // The mask keeps just the immediate byte, so a sign-extended 0xffffff80 reaches the helper as
    // 0x80.
    vcall(&helper_info_aeskeygenassist_xmm, nullptr,
          {env_arg(), arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)),
           arg_i32((uint32_t)(decode->immediate & 0xff))});
}

void gen_PCLMULQDQ(X86TranslationContext *, X86DecodedInstruction *decode)
{
    // The immediate stays a helper argument, so one helper covers each choice of source quadwords.
    call3_imm(decode, &helper_info_pclmulqdq_xmm);
}

void gen_SHA1RNDS4(X86TranslationContext *, X86DecodedInstruction *decode)
{
    // The round function is chosen at translation time from the low two bits; an immediate of 6
    // selects sha1rnds4_f2.
    static TCGHelperDescriptor *const fns[4] = {&helper_info_sha1rnds4_f0, &helper_info_sha1rnds4_f1,
                                                &helper_info_sha1rnds4_f2, &helper_info_sha1rnds4_f3};
    // The destination is also the first source, so the same pointer is passed twice.
    TCGValuePtr d = op_ptr(decode, 0);
    vcall(fns[decode->immediate & 3], nullptr, {arg(d), arg(d), arg(op_ptr(decode, 1))});
}

#define SHA_MSG(name, helper)                                                                  \
    void gen_##name(X86TranslationContext *, X86DecodedInstruction *decode)                     \
    {                                                                                          \
        vcall(&helper_info_##helper, nullptr,                                                  \
              {arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)), arg(op_ptr(decode, 2))});       \
    }

SHA_MSG(SHA1NEXTE, sha1nexte)
SHA_MSG(SHA1MSG1, sha1msg1)
SHA_MSG(SHA1MSG2, sha1msg2)
SHA_MSG(SHA256MSG1, sha256msg1)
SHA_MSG(SHA256MSG2, sha256msg2)

void gen_SHA256RNDS2(X86TranslationContext *, X86DecodedInstruction *decode)
{
    // XMM0 is an implicit operand, of which only the low two dwords are used. They are loaded by
    // value before the call, so the helper may overwrite its destination even when that is XMM0.
    TCGValueI32 wk0 = tcg_temp_new_i32(), wk1 = tcg_temp_new_i32();
    tcg_gen_ld_i32(wk0, tcg_env, xmm_offset(0));
    tcg_gen_ld_i32(wk1, tcg_env, xmm_offset(0) + 4);
    vcall(&helper_info_sha256rnds2, nullptr,
          {arg(op_ptr(decode, 0)), arg(op_ptr(decode, 1)), arg(op_ptr(decode, 2)),
           tcgv_i32_temp(wk0), tcgv_i32_temp(wk1)});
}

// ---------------------------------------------------------------------------
// String compares: the helpers read EAX/EDX, write RCX or XMM0 and the
// flags in their complete form.

namespace {

// Passes only the two sources, since the result register is implicit in the helper.
void gen_pcmpxstrx(X86TranslationContext *s, X86DecodedInstruction *decode,
                   TCGHelperDescriptor *info)
{
    // Has to come before the call: it stores the flag state the translator still tracks lazily,
    // and stored later it would overwrite what the helper leaves.
    gen_update_cc_op(s);
    vcall(info, nullptr,
          {env_arg(), arg(op_ptr(decode, 1)), arg(op_ptr(decode, 2)),
           arg_i32((uint32_t)(decode->immediate & 0xff))});
    // The helper has already written the flags state, so false marks it as not needing another
    // store.
    set_cc_op_1(s, CC_OP_EFLAGS, false);
}

}  // namespace

void gen_PCMPESTRI(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    // The index forms return their result in RCX, so there is no vector register whose upper half
    // needs clearing.
    gen_pcmpxstrx(s, decode, &helper_info_pcmpestri_xmm);
}

// The mask forms write XMM0; their VEX form clears bits 128-255 of YMM0
// as the other VEX.128 destinations.
void gen_PCMPESTRM(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_pcmpxstrx(s, decode, &helper_info_pcmpestrm_xmm);
    if (has_vex(s)) {
        // XMM0 is not a decoded operand, so it is addressed by register number. The legacy SSE
        // form skips this and keeps bits 128-255.
        tcg_gen_gvec_dup_imm(MO_64, xmm_offset(0) + 16, 16, 16, 0);
    }
}

void gen_PCMPISTRI(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_pcmpxstrx(s, decode, &helper_info_pcmpistri_xmm);
}

void gen_PCMPISTRM(X86TranslationContext *s, X86DecodedInstruction *decode)
{
    gen_pcmpxstrx(s, decode, &helper_info_pcmpistrm_xmm);
    // As in gen_PCMPESTRM, the clear follows the helper and applies to the VEX form alone.
    if (has_vex(s)) {
        tcg_gen_gvec_dup_imm(MO_64, xmm_offset(0) + 16, 16, 16, 0);
    }
}

// Brings this file into every link of the decoder.
extern const char x86_emitters_vec_ext;
// A const at namespace scope has internal linkage in C++; the extern declaration above is what
// lets other files refer to this symbol. Only its address matters, not its value.
const char x86_emitters_vec_ext = 0;
