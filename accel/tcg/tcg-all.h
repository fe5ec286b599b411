// The translating accelerator object "tcg-accel".
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "accel/accel.h"

struct TcgVcpu;

#define TYPE_TCG_ACCEL "tcg-accel"

typedef struct TcgAcceleratorState {
    Accelerator parent_obj;
    uint32_t thread_mode;  // 0 auto, 1 on ("multi"), 2 off ("single")
    bool one_insn_per_tb;
    bool split_wx;
    uint32_t tb_size;  // MiB; 0: the code generator's default
} TcgAcceleratorState;

// True once the translating accelerator is initialised.
extern bool tcg_allowed;
// Every block holds one guest instruction.
extern bool one_insn_per_tb;
// The runtime's record of a vCPU, provided by the CPU model.
extern TcgVcpu *(*tcg_vcpu_of)(CPUState *cpu);

bool yavo_tcg_mttcg_enabled(void);
// The accelerator's cpu_synchronize_state: inside a device access of CPU's
// own, its registers as of the accessing instruction.
void tcg_synchronize_state(CPUState *cpu);
void tcg_get_stats(Accelerator *accel, GString *buf);
// The statistics of the current accelerator.
void tcg_dump_stats(GString *buf);
// The text of "x-query-jit" (caller frees), or null with an error when the
// translating accelerator is not in use.
GString *tcg_query_jit_text(Error **errp);
