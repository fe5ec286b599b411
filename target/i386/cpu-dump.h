// The textual register dump of an x86 vCPU ("info registers").
#pragma once

#include "target/i386/cpu.h"

typedef struct _GString GString;

enum {
    CPU_DUMP_CODE = 0x10000,
    CPU_DUMP_FPU = 0x20000,
    CPU_DUMP_CCOP = 0x40000,
};

// Appends the dump of `env` to `out`. The mode (64-bit code, long mode,
// protected mode) and the CPL are taken from the registers; `halted` is
// the vCPU's halted flag. Code bytes are not printed here.
void x86_cpu_dump_state(const X86CpuArchState *env, bool halted, GString *out, int flags);
