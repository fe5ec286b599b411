// What an x86 vCPU contributes to a guest memory dump: the ELF register
// notes ("CORE", NT_PRSTATUS) and the emulator's CPU-state note ("YAVO"),
// the ELF machine and class, the note sizes, and the guest-virtual to
// guest-physical mappings of its page tables.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "dump/dump-arch.h"

typedef struct CPUState CPUState;
typedef struct Error Error;
typedef struct GuestMappingList GuestMappingList;
typedef struct GuestRamBlockList GuestRamBlockList;
typedef int (*WriteCoreDumpFunction)(const void *buf, size_t size, void *opaque);


// Register notes; `cpuid` is the process id written into the note (the
// vCPU's index + 1). The 64-bit layout is used when the first vCPU is in
// long mode, otherwise the 32-bit one. 0, or -1 when `f` fails.
int x86_cpu_write_elf64_note(WriteCoreDumpFunction f, CPUState *cs, int cpuid, void *opaque);
int x86_cpu_write_elf32_note(WriteCoreDumpFunction f, CPUState *cs, int cpuid, void *opaque);
// The 440-byte CPU-state note, the same for both ELF classes.
int x86_cpu_write_elf64_yavonote(WriteCoreDumpFunction f, CPUState *cs, void *opaque);
int x86_cpu_write_elf32_yavonote(WriteCoreDumpFunction f, CPUState *cs, void *opaque);

int cpu_get_dump_info(ArchDumpInfo *info, const GuestRamBlockList *guest_phys_blocks);
// Total bytes of the notes of `nr_cpus` vCPUs.
ssize_t cpu_get_note_size(int class_, int machine, int nr_cpus);

// Adds the present mappings of the vCPU's page tables to `list`; nothing
// with paging off.
bool x86_cpu_get_memory_mapping(CPUState *cs, GuestMappingList *list, Error **errp);
