// The target's side of a dump until the x86 model provides its own: the
// dump information taken from the first CPU's mode and the RAM layout, and
// no CPU notes. To be replaced by the x86 model's note writers.
#include <elf.h>

#include "dump/dump-internal.h"
#include "hw/core/cpu.h"
#include "target/i386/cpu.h"
#include "target/i386/x86-cpu.h"

static int x86_standin_get_dump_info(ArchDumpInfo *info, const GuestRamBlockList *blocks)
{
    bool lma = false;
    if (first_cpu && object_dynamic_cast(OBJECT(first_cpu), TYPE_X86_CPU)) {
        lma = (X86_CPU(first_cpu)->env.hflags & HF_LMA_MASK) != 0;
    }
    if (lma) {
        info->d_machine = EM_X86_64;
        info->d_class = ELFCLASS64;
    } else {
        info->d_machine = EM_386;
        info->d_class = ELFCLASS32;
        for (const GuestRamBlock *b = blocks->head; b; b = b->next) {
            if (b->target_end > UINT32_MAX) {
                info->d_class = ELFCLASS64;
                break;
            }
        }
    }
    info->d_endian = DUMP_LITTLE_ENDIAN;
    return 0;
}

static ssize_t x86_standin_note_size(int, int, int)
{
    return 0;
}

DumpTargetHooks dump_target_hooks = {
    x86_standin_get_dump_info,
    x86_standin_note_size,
    nullptr,
    nullptr,
};
