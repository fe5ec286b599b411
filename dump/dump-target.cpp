// The target's side of a dump: the x86 model's dump information, note
// sizes and register notes.
#include <elf.h>

#include "dump/dump-internal.h"
#include "hw/core/cpu.h"
#include "target/i386/arch-dump.h"

static int write_elf_note(int d_class, WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque)
{
    return d_class == ELFCLASS64 ? x86_cpu_write_elf64_note(f, cpu, cpuid, opaque)
                                 : x86_cpu_write_elf32_note(f, cpu, cpuid, opaque);
}

static int write_elf_state_note(int d_class, WriteCoreDumpFunction f, CPUState *cpu, void *opaque)
{
    return d_class == ELFCLASS64 ? x86_cpu_write_elf64_yavonote(f, cpu, opaque)
                                 : x86_cpu_write_elf32_yavonote(f, cpu, opaque);
}

DumpTargetHooks dump_target_hooks = {
    cpu_get_dump_info,
    cpu_get_note_size,
    write_elf_note,
    write_elf_state_note,
};
