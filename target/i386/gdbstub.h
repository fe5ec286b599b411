// The debugger's view of an x86 vCPU: registers in the numbering of the
// "i386-64bit.xml" core feature, and guest virtual addresses translated
// without side effects.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct CPUState CPUState;
typedef struct CPUTranslateResult CPUTranslateResult;

// Appends register N's bytes (little-endian) to the GByteArray OUT;
// returns their count, 0 for numbers beyond the core feature.
int x86_cpu_gdb_read_register(CPUState *cs, void *out, int n);
// Stores register N from P; returns the count of bytes consumed.
int x86_cpu_gdb_write_register(CPUState *cs, uint8_t *p, int n);

// Walks the guest page tables for ADDR without touching accessed or dirty
// bits and without permission checks; false when a level is not present
// or the address is not canonical.
bool x86_cpu_translate_for_debug(CPUState *cs, uint64_t addr, CPUTranslateResult *result);

// The descriptor SELECTOR names in the GDT or LDT, read through the
// debugger's virtual access: base, limit (scaled by G) and the high word.
bool cpu_x86_get_descr_debug(CPUState *cs, uint32_t selector, uint64_t *base, uint32_t *limit, uint32_t *flags);
