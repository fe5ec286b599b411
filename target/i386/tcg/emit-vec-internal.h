// What the vector emitter files share: helper descriptors and calls, and
// the operands' CPU-state offsets and pointers. Private to the emitters.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "target/i386/cpu.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg.h"

struct X86TranslationContext;
struct X86DecodedInstruction;
struct X86DecodedOperand;

namespace x86_vec {

// A helper's type mask: the result code, then the argument codes in order.
constexpr uint32_t tm(int ret, std::initializer_list<int> args)
{
    uint32_t m = dh_typemask(ret, 0);
    int n = 1;
    for (int a : args) {
        m |= dh_typemask(a, n++);
    }
    return m;
}
constexpr int P = dh_typecode_ptr, I32 = dh_typecode_i32, S32 = dh_typecode_s32,
              I64 = dh_typecode_i64, S64 = dh_typecode_s64, V = dh_typecode_void;

constexpr uint32_t kEnv3 = tm(V, {P, P, P, P});       // env, d, v, s
constexpr uint32_t kEnv2 = tm(V, {P, P, P});          // env, d, s
constexpr uint32_t kEnv3i = tm(V, {P, P, P, P, I32});  // env, d, v, s, imm
constexpr uint32_t kEnv2i = tm(V, {P, P, P, I32});     // env, d, s, imm
constexpr uint32_t kShuf2 = tm(V, {P, P, I32});        // d, s, imm
constexpr uint32_t kShuf3 = tm(V, {P, P, P, I32});     // d, v, s, imm
constexpr uint32_t kMaskSt = tm(V, {P, P, P, I64});    // env, v, s, addr

constexpr uint32_t kXmmScratch = offsetof(X86CpuArchState, xmm_temp);
constexpr uint32_t kMmxScratch = offsetof(X86CpuArchState, mmx_temp);

// Vector helpers carry no call flags: the globals are written back before
// the call and reloaded after it.
#define VDESC(name, mask) \
    TCGHelperDescriptor helper_info_##name = {(void *)helper_##name, #name, 0, mask, 0};

TCGValue *env_arg();
TCGValue *arg(TCGValuePtr p);
TCGValue *arg_i32(uint32_t v);
void vcall(TCGHelperDescriptor *info, TCGValue *ret, std::initializer_list<TCGValue *> args);
// (env, operand 0, operand 1, operand 2) and the same with the low byte of
// the immediate.
void call3(X86DecodedInstruction *decode, TCGHelperDescriptor *info);
void call3_imm(X86DecodedInstruction *decode, TCGHelperDescriptor *info);

uint32_t xmm_offset(int n);
uint32_t vector_reg_offset(X86DecodedOperand *op);
uint32_t vector_elem_offset(X86DecodedOperand *op, int ot, int i);
TCGValuePtr op_ptr(X86DecodedInstruction *decode, int opn);
bool has_vex(X86TranslationContext *s);
int vector_len(X86TranslationContext *s, X86DecodedInstruction *decode);
void gen_store_sse(X86TranslationContext *s, X86DecodedInstruction *decode, uint32_t src);

// The 128-bit forms of the interleaves (PUNPCKL*/PUNPCKH* of XMM registers,
// UNPCKLPS/PD, UNPCKHPS/PD) as one host unpack of the two sources held in
// host registers; false (nothing emitted) for other forms or with the
// switch off, and the caller calls the helper.
bool gen_interleave_host(X86TranslationContext *s, X86DecodedInstruction *decode, bool high,
                         unsigned vece);

extern TCGHelperDescriptor helper_info_enter_mmx;
extern TCGHelperDescriptor helper_info_punpckldq_xmm, helper_info_punpckldq_ymm;
extern TCGHelperDescriptor helper_info_punpckhdq_xmm, helper_info_punpckhdq_ymm;
extern TCGHelperDescriptor helper_info_punpcklqdq_xmm, helper_info_punpcklqdq_ymm;
extern TCGHelperDescriptor helper_info_punpckhqdq_xmm, helper_info_punpckhqdq_ymm;

}  // namespace x86_vec
