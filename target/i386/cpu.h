// The architectural state of an x86 vCPU, as the accelerators exchange it.
//
// This holds the registers the hypervisor accelerator transfers; the rest
// of the vCPU record (lazy flags, hidden flags, model and event fields)
// joins it with the vCPU object.
#pragma once

#include <stdint.h>

#include "fpu/softfloat-types.h"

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

typedef struct X86BoundRegister {
    uint64_t lb, ub;
} X86BoundRegister;

typedef struct X86BoundConfig {
    uint64_t cfgu, sts;
} X86BoundConfig;

typedef struct X86LbrRecord {
    uint64_t from, to, info;
} X86LbrRecord;

typedef struct X86MtrrVar {
    uint64_t base, mask;
} X86MtrrVar;

typedef struct X86CpuArchState {
    // Registers and flags. While translated code runs, the arithmetic
    // flags and DF live in the lazy condition-code fields and
    // `direction_step`, and are zero in `eflags`.
    uint64_t regs[32];
    uint64_t eip;
    uint64_t eflags;
    uint64_t cc_dst, cc_src, cc_src2;
    uint32_t cc_op;
    int32_t direction_step;  // +1 with DF clear, -1 with DF set
    uint32_t hflags, hflags2;  // hidden flags, HF_* and HF2_* below
    SegmentCache segs[6];
    SegmentCache ldt, tr, gdt, idt;
    uint64_t cr[5];
    bool pdptrs_loaded;
    uint64_t pdptrs[4];
    uint64_t a20_mask;  // all ones, or bit 20 clear while A20 is off
    X86BoundRegister bnd_regs[4];
    X86BoundConfig bndcs_regs;
    uint64_t msr_bndcfgs;
    uint64_t bndcfgu;
    uint64_t efer;

    // x87, MMX, SSE, AVX, AVX-512 and AMX (kept across INIT from here to
    // `virt_ssbd`). `fpregs` and `fptags` are indexed by physical register;
    // ST(i) is physical register (fp_top + i) & 7. A tag of 1 means empty.
    uint32_t fp_top;
    uint16_t fpus, fpuc;
    uint8_t fptags[8];
    X87Register fpregs[8];
    uint16_t fpop;
    uint16_t fpcs, fpds;
    uint64_t fpip, fpdp;
    FloatStatus x87_fp_status;
    X87Register fp_temp;
    FloatStatus mmx_fp_status;
    FloatStatus sse_fp_status;
    uint32_t mxcsr;
    // Translated SSE arithmetic in the host unit's own mode leaves its
    // status flags in the host's MXCSR while this is 1; they are gathered
    // into sse_fp_status before anything else runs on the vCPU's thread
    // (tcg_host_fp_pending_ofs). Not machine state.
    uint8_t sse_host_flags_pending;
    ZmmRegister xmm_regs[32];
    ZmmRegister xmm_temp;
    uint64_t mmx_temp;
    uint64_t opmask_regs[8];
    uint8_t xtilecfg[64];
    uint8_t xtiledata[8192];

    // System MSRs.
    uint32_t sysenter_cs;
    uint64_t sysenter_esp, sysenter_eip;
    uint64_t star;
    uint64_t vm_hsave;
    uint64_t lstar, cstar, fmask, kernelgsbase;
    uint64_t fred_rsp0, fred_rsp1, fred_rsp2, fred_rsp3, fred_stklvls;
    uint64_t fred_ssp1, fred_ssp2, fred_ssp3, fred_config;
    uint64_t u_cet, s_cet, pl0_ssp, pl1_ssp, pl2_ssp, pl3_ssp, int_ssp_table, guest_ssp;
    uint64_t tsc_adjust, tsc_deadline, tsc_aux;
    uint64_t xcr0;
    uint64_t mcg_status;
    uint64_t msr_ia32_misc_enable, msr_ia32_feature_control;
    uint64_t msr_ia32_sgxlepubkeyhash[4];
    uint64_t msr_fixed_ctr_ctrl, msr_global_ctrl, msr_global_status, msr_global_ovf_ctrl;
    uint64_t msr_fixed_counters[3];
    uint64_t msr_gp_counters[18], msr_gp_evtsel[18];
    uint64_t pat;
    uint32_t smbase;
    uint64_t msr_smi_count;
    uint32_t pkru, pkrs;
    uint32_t tsx_ctrl;
    uint64_t spec_ctrl;
    uint64_t amd_tsc_scale_msr;
    uint64_t virt_ssbd;  // end of the INIT-preserved fields

    // Paravirtual and Hyper-V MSRs, processor trace, XFD, LBR.
    uint64_t system_time_msr, wall_clock_msr, steal_time_msr, async_pf_en_msr,
        async_pf_int_msr, pv_eoi_en_msr, poll_control_msr;
    uint64_t msr_hv_hypercall, msr_hv_guest_os_id, msr_hv_tsc;
    uint64_t msr_hv_vapic;
    uint64_t msr_hv_crash_params[5];
    uint64_t msr_hv_runtime;
    uint64_t msr_hv_synic_control, msr_hv_synic_evt_page, msr_hv_synic_msg_page;
    uint64_t msr_hv_synic_sint[16];
    uint64_t msr_hv_stimer_config[4], msr_hv_stimer_count[4];
    uint64_t msr_hv_reenlightenment_control, msr_hv_tsc_emulation_control,
        msr_hv_tsc_emulation_status;
    uint64_t msr_rtit_ctrl, msr_rtit_status, msr_rtit_output_base, msr_rtit_output_mask,
        msr_rtit_cr3_match;
    uint64_t msr_rtit_addrs[8];
    uint64_t msr_xfd, msr_xfd_err;
    uint64_t msr_lbr_ctl, msr_lbr_depth;
    X86LbrRecord lbr_records[32];
    uint64_t msr_hwcr;

    // Exceptions, debug registers and SVM.
    int32_t error_code;
    int32_t exception_is_soft;
    uint64_t exception_next_ip;
    uint64_t dr[8];
    void *hw_breakpoints[4];
    int32_t old_exception;  // -1: none being delivered
    uint64_t vm_vmcb;
    uint64_t tsc_offset;
    uint64_t intercept;
    uint16_t intercept_cr_read, intercept_cr_write, intercept_dr_read, intercept_dr_write;
    uint32_t intercept_exceptions;
    uint64_t nested_cr3;
    uint32_t nested_pg_mode;
    uint8_t v_tpr;
    uint32_t int_ctl;
    // The line MONITOR armed (guest-physical, 64-byte aligned) and what it
    // held then: an MWAIT sleeps until an interrupt or a change of it.
    uint64_t monitor_line;
    uint64_t monitor_bytes[8];
    uint8_t monitor_armed, mwait_sleeping;
    uint8_t nmi_injected, nmi_pending;  // end of the fields a reset clears

    // Model values the CPUID leaves are computed from (kept across reset).
    uint32_t level, xlevel, xlevel2, level_func7;
    uint32_t vendor1, vendor2, vendor3;  // leaf 0 EBX, EDX, ECX
    uint32_t version;                    // leaf 1 EAX
    uint64_t features[48];
    uint32_t model_id[12];
    // Topology of this vCPU's package (threads per core, cores per
    // module, modules per die, dies per package).
    uint32_t nr_threads, nr_cores, nr_modules, nr_dies;

    // Event and bookkeeping fields.
    uint64_t mtrr_fixed[11];
    uint64_t mtrr_deftype;
    X86MtrrVar mtrr_var[8];
    uint32_t mp_state;
    int32_t exception_nr;         // -1: none
    int32_t interrupt_injected;   // -1: none
    uint8_t soft_interrupt, exception_pending, exception_injected, has_error_code,
        exception_has_payload;
    uint64_t exception_payload;
    uint8_t triple_fault_pending;
    uint32_t sipi_vector;
    uint64_t tsc;
    uint64_t xstate_bv;
    uint64_t xss;
    uint32_t umwait;
    uint64_t mcg_ext_ctl;

    // The saved-state stream's forms of a few fields, filled before a save
    // and read back after a load.
    uint16_t fpus_vmstate, fptag_vmstate, fpregs_format_vmstate;
    int32_t a20_mask_vmstate;
    int64_t tsc_khz_vmstate;

    // The hypervisor accelerator reads `tsc` once per stop of the machine.
    bool tsc_loaded;

    // The translator's return table (a TbReturnTable; not machine state,
    // kept across reset).
    alignas(16) uint8_t ret_table[128 * 16];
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
    // MXCSR rounds to nearest and neither flushes nor treats denormals as
    // zero (the host unit's own mode): translated SSE arithmetic needs no
    // run-time test of the mode. Set and cleared with MXCSR by
    // update_mxcsr_status (x86_mxcsr_hflags); clear means unknown.
    HF_MXCSR_HOST_MASK = 1u << 29,
};

// HF_MXCSR_HOST_MASK for an MXCSR value: rounding control, FTZ and DAZ clear.
static inline uint32_t x86_mxcsr_hflags(uint32_t mxcsr)
{
    return (mxcsr & 0xe040u) ? 0u : (uint32_t)HF_MXCSR_HOST_MASK;
}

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
