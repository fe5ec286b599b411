// Control-register, EFER and descriptor bits the system helpers test
// (private to this directory).
#pragma once

#include <stdint.h>

namespace sysbits {

constexpr uint64_t CR0_PE = 1u << 0;
constexpr uint64_t CR0_WP = 1u << 16;
// The unsigned literal matters: a signed bit 31 would be sign-extended into the upper half when
// widened to 64 bits.
constexpr uint64_t CR0_PG = 1u << 31;

constexpr uint64_t CR4_PSE = 1u << 4;
constexpr uint64_t CR4_PAE = 1u << 5;
constexpr uint64_t CR4_PGE = 1u << 7;
constexpr uint64_t CR4_LA57 = 1u << 12;
constexpr uint64_t CR4_SMEP = 1u << 20;
constexpr uint64_t CR4_PKE = 1u << 22;
constexpr uint64_t CR4_PKS = 1u << 24;

constexpr uint64_t EFER_NXE = 1u << 11;

// Page-table entry bits.
constexpr uint64_t PTE_P = 1u << 0;
constexpr uint64_t PTE_RW = 1u << 1;
constexpr uint64_t PTE_US = 1u << 2;
constexpr uint64_t PTE_A = 1u << 5;
constexpr uint64_t PTE_D = 1u << 6;
constexpr uint64_t PTE_PS = 1u << 7;
constexpr uint64_t PTE_G = 1u << 8;
constexpr uint64_t PTE_XD = 1ull << 63;
// Bits 12 to 51, so masking an entry drops the low flags as well as PTE_XD and the other high
// bits.
constexpr uint64_t PTE_FRAME = 0x000ffffffffff000ull;

// Descriptor (second word) bits.
constexpr uint32_t DESC_G = 1u << 23;
constexpr uint32_t DESC_B = 1u << 22;
constexpr uint32_t DESC_L = 1u << 21;
constexpr uint32_t DESC_P = 1u << 15;
// The DPL is a two-bit field, so a shifted descriptor word still has to be masked with 3.
constexpr uint32_t DESC_DPL_SHIFT = 13;
constexpr uint32_t DESC_S = 1u << 12;
constexpr uint32_t DESC_TYPE_SHIFT = 8;
constexpr uint32_t DESC_CS = 1u << 11;
constexpr uint32_t DESC_C = 1u << 10;
// Shares bit 9 with DESC_W: it means readable in a code segment and writable in a data segment, so
// DESC_CS decides which name applies.
constexpr uint32_t DESC_R = 1u << 9;
constexpr uint32_t DESC_W = 1u << 9;
constexpr uint32_t DESC_A = 1u << 8;

// Hidden flag shifts.
constexpr unsigned HF_CS32_SHIFT = 4;
constexpr unsigned HF_SS32_SHIFT = 5;

}  // namespace sysbits
