// The architectural state of an x86 vCPU, as the accelerators exchange it.
//
// This holds the registers the hypervisor accelerator transfers; the rest
// of the vCPU record (lazy flags, hidden flags, model and event fields)
// joins it with the vCPU object.
#pragma once

#include <stdint.h>

enum { R_EAX, R_ECX, R_EDX, R_EBX, R_ESP, R_EBP, R_ESI, R_EDI };
enum { R_ES, R_CS, R_SS, R_DS, R_FS, R_GS };

typedef struct SegmentCache {
    uint32_t selector;
    uint64_t base;
    uint32_t limit;
    uint32_t flags;  // descriptor attribute bits in their descriptor places (<< 8)
} SegmentCache;

// One x87 register: 64-bit significand, sign and 15-bit exponent.
typedef struct X87Register {
    uint64_t low;
    uint16_t high;
} X87Register;

typedef union alignas(64) ZmmRegister {
    uint8_t b[64];
    uint64_t q[8];
} ZmmRegister;

typedef struct X86CpuArchState {
    uint64_t regs[32];
    uint64_t eip;
    uint64_t eflags;
    SegmentCache segs[6];
    SegmentCache ldt, tr, gdt, idt;
    uint64_t cr[5];
    uint64_t dr[8];
    uint64_t efer;
    uint64_t kernelgsbase;
    uint64_t pat;
    uint32_t sysenter_cs;
    uint64_t sysenter_esp, sysenter_eip;
    uint64_t star, lstar, cstar, fmask;
    uint64_t xcr0;
    uint64_t tsc;
    // x87: `fpregs` and `fptags` are indexed by physical register; ST(i)
    // is physical register (fp_top + i) & 7. A tag of 1 means empty.
    X87Register fpregs[8];
    uint16_t fpuc, fpus;
    uint32_t fp_top;
    uint8_t fptags[8];
    uint16_t fpop;
    uint64_t fpip;
    uint32_t mxcsr;
    ZmmRegister xmm_regs[32];
    uint64_t opmask_regs[8];

    // Model values the CPUID leaves are computed from.
    uint32_t level, xlevel, xlevel2, level_func7;
    uint32_t vendor1, vendor2, vendor3;  // leaf 0 EBX, EDX, ECX
    uint32_t version;                    // leaf 1 EAX
    uint64_t features[48];
    uint32_t model_id[12];
    // Topology of this vCPU's package (threads per core, cores per
    // module, modules per die, dies per package).
    uint32_t nr_threads, nr_cores, nr_modules, nr_dies;
} X86CpuArchState;
