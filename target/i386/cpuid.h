// What the guest sees when it executes CPUID, computed from the vCPU's
// model values and feature words.
#pragma once

#include <stdint.h>

typedef struct X86Vcpu X86Vcpu;
typedef struct X86CpuArchState X86CpuArchState;

// out[] = EAX, EBX, ECX, EDX of (leaf, subleaf) for a vCPU: its model
// values, feature words and topology, its APIC id and address widths.
// Out-of-range leaves answer as the highest basic leaf, as real
// processors do.
void cpu_x86_cpuid(const X86Vcpu *cpu, uint32_t leaf, uint32_t subleaf, uint32_t out[4]);

// Leaf 0xD alone, from the record's feature words and component table.
void x86_xsave_leaf(const X86CpuArchState *env, uint32_t subleaf, uint32_t out[4]);

// bits(n): the width needed to number n items (0 for 1).
uint32_t cpuid_bits_for(uint32_t n);
