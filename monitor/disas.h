/*
 * Code shown in logs and in the monitor. The engine has no instruction
 * decoder: code is printed as hexadecimal bytes behind a marker ("OBJD-H"
 * for host code, "OBJD-T" for guest code) that an outside tool can find
 * and decode later.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

typedef struct CPUState CPUState;
typedef struct Monitor Monitor;
typedef struct DisasInfo DisasInfo;

typedef int (*DisasPrintf)(void *stream, const char *fmt, ...);
/* Reads `len` bytes at `addr`; 0, or 5 for an unreadable range. */
typedef int (*DisasReadMemory)(uint64_t addr, uint8_t *dest, size_t len, DisasInfo *info);
typedef int (*DisasPrintInsn)(uint64_t addr, DisasInfo *info);

enum { DISAS_ENDIAN_BIG = 0, DISAS_ENDIAN_LITTLE = 1, DISAS_ENDIAN_UNKNOWN = 2 };

struct DisasInfo {
    DisasPrintf fprintf_func;
    void *stream;
    void *application_data;
    int arch, mach, endian;
    DisasReadMemory read_memory_func;
    void (*memory_error_func)(int status, uint64_t addr, DisasInfo *info);
    void (*print_address_func)(uint64_t addr, DisasInfo *info);
    bool (*symbol_at_address_func)(uint64_t addr, DisasInfo *info);
    DisasPrintInsn print_insn;  // none in this system
    uint64_t buffer_vma;
    size_t buffer_length;
    const uint8_t *buffer;
    int show_opcodes;
    int library_arch, library_mode, unit, split;
    CPUState *cpu;
    bool physical;
};

void disas_initialize_debug(DisasInfo *info);
void disas_initialize_debug_target(DisasInfo *info, CPUState *cpu);
int disas_gstring_printf(void *stream, const char *fmt, ...);
void perror_memory(int status, uint64_t addr, DisasInfo *info);
int print_insn_od_host(uint64_t addr, DisasInfo *info);
int print_insn_od_target(uint64_t addr, DisasInfo *info);

/* Host code at `code`, `size` bytes. */
void disas(FILE *out, const void *code, size_t size);
/* Guest code of one translated block: `len` bytes from `pc`, read back
 * through `read` (the translator's record of the bytes it read). */
void target_disas(FILE *out, CPUState *cpu, uint64_t pc, size_t len, DisasReadMemory read, void *opaque);
/* The monitor's instruction display. */
void monitor_disas(Monitor *mon, CPUState *cpu, uint64_t pc, int nb_insn, bool is_physical);
/* A snapshot for reverse debugging when a debugger attaches to a replay. */
void replay_gdb_attached(void);
