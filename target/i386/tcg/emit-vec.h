// Vector operands of the x86 translator: MMX and SSE/AVX operands live in
// the CPU state and are worked on in place through their CPU-state offset;
// a memory operand is first loaded into a scratch slot.
#pragma once

struct X86TranslationContext;
struct X86DecodedInstruction;

// Before the operands are loaded: switches the x87 register file to MMX use
// for MMX forms and fixes the offset of a vector operand 0.
void gen_vec_prepare(X86TranslationContext *s, X86DecodedInstruction *decode);
// Operand OPN of an MMX or SSE unit: its offset, and a memory operand
// loaded into the scratch slot.
void gen_load_vec(X86TranslationContext *s, X86DecodedInstruction *decode, int opn);
// Operand OPN after the emitter: a VEX-encoded destination register of at
// most 128 bits has bits 128-255 cleared.
void gen_writeback_vec(X86TranslationContext *s, X86DecodedInstruction *decode, int opn);
