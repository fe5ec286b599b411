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
    uint32_t hflags, hflags2;  // hidden flags, HF_* and HF2_* below
    uint64_t a20_mask;         // all ones, or bit 20 clear while A20 is off
    uint64_t msr_bndcfgs;
    uint64_t bndcfgu;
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

// Hidden flags: processor mode bits cached for the execution engines.
enum {
    HF_CPL_MASK = 3u << 0,
    HF_INHIBIT_IRQ_MASK = 1u << 3,
    HF_CS32_MASK = 1u << 4,
    HF_SS32_MASK = 1u << 5,
    HF_ADDSEG_MASK = 1u << 6,
    HF_PE_MASK = 1u << 7,
    HF_TF_MASK = 1u << 8,
    HF_MP_MASK = 1u << 9,
    HF_EM_MASK = 1u << 10,
    HF_TS_MASK = 1u << 11,
    HF_IOPL_MASK = 3u << 12,
    HF_LMA_MASK = 1u << 14,
    HF_CS64_MASK = 1u << 15,
    HF_RF_MASK = 1u << 16,
    HF_VM_MASK = 1u << 17,
    HF_AC_MASK = 1u << 18,
    HF_SMM_MASK = 1u << 19,
    HF_SVME_MASK = 1u << 20,
    HF_GUEST_MASK = 1u << 21,
    HF_OSFXSR_MASK = 1u << 22,
    HF_SMAP_MASK = 1u << 23,
    HF_IOBPT_MASK = 1u << 24,
    HF_MPX_EN_MASK = 1u << 25,
    HF_MPX_IU_MASK = 1u << 26,
    HF_UMIP_MASK = 1u << 27,
    HF_AVX_EN_MASK = 1u << 28,
};

enum {
    HF2_GIF_MASK = 1u << 0,
    HF2_HIF_MASK = 1u << 1,
    HF2_NMI_MASK = 1u << 2,
    HF2_VINTR_MASK = 1u << 3,
    HF2_SMM_INSIDE_NMI_MASK = 1u << 4,
    HF2_MPX_PR_MASK = 1u << 5,
    HF2_NPT_MASK = 1u << 6,
    HF2_IGNNE_MASK = 1u << 7,
    HF2_VGIF_MASK = 1u << 8,
};
