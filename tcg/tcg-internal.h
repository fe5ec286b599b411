// Declarations shared by the code generator's own units.
#pragma once

#include <limits.h>

#include "tcg/tcg.h"

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(x) (sizeof(x) / sizeof((x)[0]))
#endif

#define TCG_MAX_OP_ARGS 16
#define TCG_CT_CONST 0x1

struct ArgConstraint {
    uint16_t ct;
    uint8_t alias_index : 4;
    uint8_t sort_index : 4;
    uint8_t pair_index : 4;
    uint8_t pair : 2;
    uint8_t oalias : 1;
    uint8_t ialias : 1;
    uint8_t newreg : 1;
    TCGRegSet regs;
};

struct TCGConstraintSet {
    uint8_t nb_oargs, nb_iargs;
    const char *args_ct_str[TCG_MAX_OP_ARGS];
};

extern TCGRegSet tcg_target_available_regs[TCG_TYPE_COUNT];
extern TCGRegSet tcg_target_call_clobber_regs;
extern TCGRegSet tcg_target_access_clobber_regs;
extern TCGThreadContext **tcg_ctxs;
extern unsigned tcg_cur_ctxs;
extern unsigned tcg_max_ctxs;

// Code buffer regions.
void tcg_region_init(size_t tb_size, int splitwx, unsigned max_threads);
void tcg_region_prologue_set(TCGThreadContext *s);
void tcg_region_thread_initial_alloc(TCGThreadContext *s);
TranslatedBlock *tcg_tb_alloc(TCGThreadContext *s);
void tcg_tb_insert(TranslatedBlock *tb);
void tcg_tb_remove(TranslatedBlock *tb);
TranslatedBlock *tcg_tb_lookup(uintptr_t host_pc);

// Block exits and jump patching.
void tb_target_set_jmp_target(const TranslatedBlock *tb, int n, uintptr_t jmp_rx, uintptr_t jmp_rw);

// Debugging switch: when set, translations skip the optimizer.
extern bool tcg_optimizer_disabled;

// Code buffer sizing: the buffer size for a requested size (0: from the
// host's memory) and the number of regions for a buffer and thread count.
size_t tcg_buffer_size_for(size_t requested);
size_t tcg_region_count_for(size_t buffer_size, unsigned max_threads);
// Bounds of the code buffer's two views.
void tcg_code_gen_buffer_views(uint8_t **rw, const uint8_t **rx, size_t *size);

// Test switch: opcodes the integer emitters treat as absent from the host,
// per type (32-bit, 64-bit), so that their fallback sequences can be run on
// a host that has the ops.
extern uint8_t tcg_emit_hidden_ops[2][NB_OPS];

// Test hook: the bytes of a load (OP 0), store (1) or immediate store of VAL
// (2) of a general register at [BASE + OFFSET], written into BUF by the
// emitters register allocation uses, or with GENERIC by the general operand
// encoder. Answers their count (0 for an immediate that does not fit).
size_t tcg_target_encode_mem_for_test(uint8_t *buf, int op, TCGType type, int reg, int base,
                                      intptr_t offset, int64_t val, bool generic);
// Test hook: the bytes the register allocator's emission of vector op OPC
// writes into BUF for the operands ARGS (registers by number, vector
// registers from 16) and CONST_ARGS; answers their count.
size_t tcg_target_encode_vec_for_test(uint8_t *buf, TCGOpcode opc, TCGType type, unsigned vece,
                                      const uint64_t *args, const int *const_args);
