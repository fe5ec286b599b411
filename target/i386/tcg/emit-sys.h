// The pieces of the segment, port and system emitters that operand access
// and the decoder call.
#pragma once

#include <stdint.h>

#include "tcg/tcg.h"

struct X86TranslationContext;
struct X86DecodedOperand;

// Loads segment register SEG with the selector in V (a descriptor load in
// protected mode); INHIBIT holds interrupts off for one instruction (MOV and
// POP to SS).
void gen_movl_seg(X86TranslationContext *s, int seg, TCGValueI64 v, bool inhibit);
// Control and debug registers as operands.
void gen_load_cr_dr(X86TranslationContext *s, const X86DecodedOperand *op, TCGValueI64 v);
void gen_store_cr_dr(X86TranslationContext *s, const X86DecodedOperand *op, TCGValueI64 v);
// The SVM intercept check of exit code CODE when the block runs as an SVM
// guest; nothing otherwise.
void gen_svm_check_intercept(X86TranslationContext *s, uint32_t code);
// Sets MASK in the hidden flags at run time and in the context, unless one
// of its bits is set already.
void gen_set_hflag(X86TranslationContext *s, uint32_t mask);
// A near branch without the BND prefix (F2) resets the MPX bound registers
// when MPX is enabled and its bounds are in use, unless BNDPRESERVE is set.
void gen_bnd_jmp(X86TranslationContext *s);
