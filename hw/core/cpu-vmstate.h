// Saved state common to every CPU ("cpu_common"), registered per CPU with
// its index as instance id when the CPU is realised.
#pragma once

typedef struct CPUState CPUState;
typedef struct SavedStateDescription SavedStateDescription;

extern const SavedStateDescription vmstate_cpu_common;

// Drops every translation cached for the CPU after a load. The software TLB
// belongs to the target's CPU record, so the translating accelerator fills
// this in; other accelerators leave it null.
extern void (*cpu_common_tlb_flush)(CPUState *cpu);
