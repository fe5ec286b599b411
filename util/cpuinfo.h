// Host processor feature bits, probed once.
#pragma once

#include <stdint.h>

// Bit masks for testing the cpuinfo word, which cpuinfo_init fills and returns; the AVX and GFNI
// bits also require that the OS has enabled the register state.
#define CPUINFO_ALWAYS (1u << 0)  // set once probed
#define CPUINFO_OSXSAVE (1u << 1)
#define CPUINFO_MOVBE (1u << 2)
#define CPUINFO_LZCNT (1u << 3)
#define CPUINFO_POPCNT (1u << 4)
#define CPUINFO_BMI1 (1u << 5)
#define CPUINFO_BMI2 (1u << 6)
#define CPUINFO_SSE2 (1u << 7)
#define CPUINFO_AVX1 (1u << 9)
#define CPUINFO_AVX2 (1u << 10)
#define CPUINFO_AVX512F (1u << 11)
#define CPUINFO_AVX512VL (1u << 12)
#define CPUINFO_AVX512BW (1u << 13)
#define CPUINFO_AVX512DQ (1u << 14)
#define CPUINFO_AVX512VBMI2 (1u << 15)
#define CPUINFO_ATOMIC_VMOVDQA (1u << 16)
#define CPUINFO_ATOMIC_VMOVDQU (1u << 17)
#define CPUINFO_AES (1u << 18)
#define CPUINFO_PCLMUL (1u << 19)
#define CPUINFO_GFNI (1u << 20)

// Holds 0 until cpuinfo_init has run, so call that before testing bits.
extern unsigned cpuinfo;

unsigned cpuinfo_init(void);
