// The translated block record as the code generator sees it: where its host
// code lies and where its direct jumps can be repatched.
#pragma once

#include <stdint.h>

struct TranslatedBlock {
    uint64_t pc;
    uint64_t cs_base;
    uint32_t flags;
    uint32_t cflags;
    uint16_t size;
    uint16_t icount;
    struct {
        const void *ptr;  // executable view
        size_t size;
    } tc;
    uint16_t jmp_reset_offset[2];
    uint16_t jmp_insn_offset[2];
    uintptr_t jmp_target_addr[2];
};

#define TB_JMP_OFFSET_INVALID 0xffff
