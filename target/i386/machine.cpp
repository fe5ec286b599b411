// The "cpu" section of the saved-state stream.
#include "target/i386/machine.h"

#include <stddef.h>

#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "target/i386/cpu-features.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg-install.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

#define ENV(f) (offsetof(X86Vcpu, env) + offsetof(X86CpuArchState, f))
#define ESIZE(f) sizeof(((X86CpuArchState *)nullptr)->f)

// The initializers in these helpers are positional, so they must follow the member order of
// SavedStateField. A non-zero version marks a field that streams older than that version do not
// carry; 0 leaves the field unconditional.
constexpr SavedStateField scalar(const char *name, size_t off, size_t size,
                                 const SavedStateFieldType *type, int version = 0)
{
    return {name, off, size, 0, 0, 0, 0, type, VMS_SCALAR, nullptr, version, 0, nullptr};
}
// size is the width of one element and n the element count, so "regs" with 8 and 16 covers 128
// bytes.
constexpr SavedStateField array(const char *name, size_t off, size_t size, int n,
                                const SavedStateFieldType *type, int version = 0)
{
    return {name, off, size, 0, 0, n, 0, type, VMS_ARRAY, nullptr, version, 0, nullptr};
}
// Leaves type null and hands the layout to vmsd, whose own offsets count from the start of the
// embedded object and not from X86Vcpu.
constexpr SavedStateField nested(const char *name, size_t off, size_t size,
                                 const SavedStateDescription *vmsd, int version = 0)
{
    return {name, off, size, 0, 0, 0, 0, nullptr, VMS_NESTED, vmsd, version, 0, nullptr};
}
// size is the stride between elements, which may be larger than what vmsd describes. That lets
// several descriptions each cover a different slice of the same ZmmRegister array.
constexpr SavedStateField nested_array(const char *name, size_t off, size_t size, int n,
                                       const SavedStateDescription *vmsd, int version = 0)
{
    return {name, off, size, 0, 0, n, 0, nullptr, VMS_NESTED | VMS_ARRAY, vmsd, version, 0, nullptr};
}
// Terminates a field list. Every list here ends with it because the lists carry no length.
constexpr SavedStateField end() { return {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr}; }

// The width in these macros is fixed by the macro and is not taken from the member, so the member
// must really have that size. Changing a member's type means changing its macro too, which also
// changes the stream layout.
#define U64(name, f) scalar("env." name, ENV(f), 8, &vmstate_info_uint64)
#define U32(name, f) scalar("env." name, ENV(f), 4, &vmstate_info_uint32)
#define U16(name, f) scalar("env." name, ENV(f), 2, &vmstate_info_uint16)
#define U8(name, f) scalar("env." name, ENV(f), 1, &vmstate_info_uint8)
#define I32(name, f) scalar("env." name, ENV(f), 4, &vmstate_info_int32)
#define U64S(name, f, n) array("env." name, ENV(f), 8, n, &vmstate_info_uint64)

// The pointer registered at the bottom is a CPUState, passed on as void. This cast therefore
// relies on the CPUState part lying at the very start of X86Vcpu.
X86Vcpu *vcpu(void *opaque) { return (X86Vcpu *)opaque; }
X86CpuArchState *env_of(void *opaque) { return &vcpu(opaque)->env; }

// Resolves the name to a feature word and a mask, and requires every bit of the mask to be set. An
// unknown name gives false, and the short circuit then keeps w and m from being read
// uninitialised.
bool has_feature(const X86CpuArchState *env, const char *name)
{
    int w;
    uint64_t m;
    return x86_feature_lookup(name, &w, &m) && (env->features[w] & m) == m;
}

// Embedded records.
const SavedStateField fpreg_tmp_fields[] = {
    scalar("tmp_mant", offsetof(X87Register, low), 8, &vmstate_info_uint64),
    scalar("tmp_exp", offsetof(X87Register, high), 2, &vmstate_info_uint16),
    end(),
};
// Holds one x87 register as 8 bytes of mantissa followed by 2 bytes of sign and exponent, 10 bytes
// in total.
const SavedStateDescription vmstate_fpreg_tmp = {
    .name = "fpreg_tmp", .version_id = 0, .minimum_version_id = 0, .fields = fpreg_tmp_fields};
// The inner record sits at offset 0 with the size of the whole register, so it reads and writes
// the X87Register in place. The extra level adds no storage and only shapes the description.
const SavedStateField fpreg_fields[] = {
    nested("tmp", 0, sizeof(X87Register), &vmstate_fpreg_tmp),
    end(),
};
const SavedStateDescription vmstate_fpreg = {
    .name = "fpreg", .version_id = 0, .minimum_version_id = 0, .fields = fpreg_fields};

const SavedStateField segment_fields[] = {
    scalar("selector", offsetof(SegmentCache, selector), 4, &vmstate_info_uint32),
    scalar("base", offsetof(SegmentCache, base), 8, &vmstate_info_uint64),
    scalar("limit", offsetof(SegmentCache, limit), 4, &vmstate_info_uint32),
    scalar("flags", offsetof(SegmentCache, flags), 4, &vmstate_info_uint32),
    end(),
};
const SavedStateDescription vmstate_segment = {
    .name = "segment", .version_id = 1, .minimum_version_id = 1, .fields = segment_fields};

// Names one 64-bit word of a ZmmRegister by its index; word n lies at byte n * 8. The lists below
// cut the 512-bit register into words 0-1, 2-3 and 4-7, plus a full 0-7 set for registers that
// have no part in the main section.
#define ZMM_Q(n) scalar("_q_ZMMReg[" #n "]", n * 8, 8, &vmstate_info_uint64)
const SavedStateField xmm_fields[] = {ZMM_Q(0), ZMM_Q(1), end()};
const SavedStateDescription vmstate_xmm_reg = {
    .name = "xmm_reg", .version_id = 1, .minimum_version_id = 1, .fields = xmm_fields};
// Upper halves of the 256-bit registers. The main field list sends them only from version 12 on,
// separately from the low 128 bits.
const SavedStateField ymmh_fields[] = {ZMM_Q(2), ZMM_Q(3), end()};
const SavedStateDescription vmstate_ymmh_reg = {
    .name = "ymmh_reg", .version_id = 1, .minimum_version_id = 1, .fields = ymmh_fields};
// Upper 256 bits of registers 0 to 15, sent in "cpu/avx512".
const SavedStateField zmmh_fields[] = {ZMM_Q(4), ZMM_Q(5), ZMM_Q(6), ZMM_Q(7), end()};
const SavedStateDescription vmstate_zmmh_reg = {
    .name = "zmmh_reg", .version_id = 1, .minimum_version_id = 1, .fields = zmmh_fields};
// Registers 16 to 31 appear nowhere else in the stream, so all eight words go together.
const SavedStateField hi16_zmm_fields[] = {ZMM_Q(0), ZMM_Q(1), ZMM_Q(2), ZMM_Q(3),
                                           ZMM_Q(4), ZMM_Q(5), ZMM_Q(6), ZMM_Q(7), end()};
const SavedStateDescription vmstate_hi16_zmm_reg = {
    .name = "hi16_zmm_reg", .version_id = 1, .minimum_version_id = 1, .fields = hi16_zmm_fields};

const SavedStateField mtrr_var_fields[] = {
    scalar("base", offsetof(X86MtrrVar, base), 8, &vmstate_info_uint64),
    scalar("mask", offsetof(X86MtrrVar, mask), 8, &vmstate_info_uint64),
    end(),
};
const SavedStateDescription vmstate_mtrr_var = {
    .name = "mtrr_var", .version_id = 1, .minimum_version_id = 1, .fields = mtrr_var_fields};

const SavedStateField bnd_regs_fields[] = {
    scalar("lb", offsetof(X86BoundRegister, lb), 8, &vmstate_info_uint64),
    scalar("ub", offsetof(X86BoundRegister, ub), 8, &vmstate_info_uint64),
    end(),
};
const SavedStateDescription vmstate_bnd_regs = {
    .name = "bnd_regs", .version_id = 1, .minimum_version_id = 1, .fields = bnd_regs_fields};

const SavedStateField lbr_fields[] = {
    scalar("from", offsetof(X86LbrRecord, from), 8, &vmstate_info_uint64),
    scalar("to", offsetof(X86LbrRecord, to), 8, &vmstate_info_uint64),
    scalar("info", offsetof(X86LbrRecord, info), 8, &vmstate_info_uint64),
    end(),
};
const SavedStateDescription vmstate_lbr_records_var = {
    .name = "lbr_records_var", .version_id = 1, .minimum_version_id = 1, .fields = lbr_fields};

// Subsections: one predicate, field list and description each.
#define SUBSECTION(id, text, pred, ...) SUBSECTION_LOADED(id, text, nullptr, pred, __VA_ARGS__)
// Expands to a predicate function, a terminated field list and a description that ties them
// together. The pred expression is pasted into the function and may use cpu and env; the void
// casts cover predicates that use only one of them or neither. When pred is false the subsection
// is left out and the loading side keeps the value it already has, so a predicate may skip only
// state that equals the reset value. This is why some tests compare with 1 instead of 0.
#define SUBSECTION_LOADED(id, text, post, pred, ...)                                         \
    bool id##_needed(void *opaque)                                                       \
    {                                                                                    \
        const X86Vcpu *cpu = vcpu(opaque);                                               \
        const X86CpuArchState *env = &cpu->env;                                          \
        (void)cpu;                                                                       \
        (void)env;                                                                       \
        return pred;                                                                     \
    }                                                                                    \
    const SavedStateField id##_fields[] = {__VA_ARGS__, end()};                           \
    const SavedStateDescription vmstate_##id = {.name = text, .version_id = 1,            \
                                                .minimum_version_id = 1,                  \
                                                .post_load = post,                        \
                                                .needed = id##_needed,                    \
                                                .fields = id##_fields};

// Taking the array by reference lets N be deduced, so the loop follows the declared length. A
// plain pointer would not compile here.
template <size_t N>
bool any_set(const uint64_t (&a)[N])
{
    for (uint64_t v : a) {
        if (v) return true;
    }
    return false;
}

// Decides whether "cpu/avx512" is needed by testing only what the main section does not carry. A
// value in xmm_regs[3].q[2] alone gives false, since the version 12 list sends that word; a value
// in xmm_regs[16].q[0] gives true.
bool zmm_upper_set(const X86CpuArchState *env)
{
    for (int i = 0; i < 16; i++) {
        for (int q = 4; q < 8; q++) {
            if (env->xmm_regs[i].q[q]) return true;
        }
    }
    for (int i = 16; i < 32; i++) {
        for (int q = 0; q < 8; q++) {
            if (env->xmm_regs[i].q[q]) return true;
        }
    }
    return any_set(env->opmask_regs);
}

// One non-zero bound or control value is enough to send the whole MPX group, including the
// registers that are zero.
bool mpx_set(const X86CpuArchState *env)
{
    for (const X86BoundRegister &b : env->bnd_regs) {
        if (b.lb || b.ub) return true;
    }
    return env->bndcs_regs.cfgu || env->bndcs_regs.sts || env->msr_bndcfgs;
}

// Refuses the load when the guest has re-enlightenment notifications switched on but this CPU has
// no known TSC frequency. It looks at cpu->tsc_khz, so a frequency from the stream counts only
// once cpu_post_load has copied it there.
int reenlightenment_post_load(void *opaque, int)
{
    X86Vcpu *cpu = vcpu(opaque);
    // Bit 16 is the enable bit: a control value of 0x10000 with tsc_khz 0 fails, while the same
    // value with a frequency set passes.
    if ((cpu->env.msr_hv_reenlightenment_control & (1u << 16)) && !cpu->tsc_khz) {
        error_report("Guest enabled re-enlightenment notifications, "
                     "'tsc-frequency=' has to be specified");
        // -22 is -EINVAL on Linux; a non-zero result makes the load fail.
        return -22;
    }
    return 0;
}

// Pending exceptions travel here only while the CPU runs a nested guest. In the other case
// cpu_pre_save has already turned pending into injected, and the exception number in the main
// section is enough for cpu_post_load to rebuild it. The two conditions must stay exact opposites,
// or an exception would be lost or recorded twice.
SUBSECTION(exception_info, "cpu/exception_info",
           env->exception_pending && (env->hflags & HF_GUEST_MASK),
           U8("exception_pending", exception_pending), U8("exception_injected", exception_injected),
           U8("exception_has_payload", exception_has_payload),
           U64("exception_payload", exception_payload))
SUBSECTION(error_code, "cpu/error_code", env->has_error_code != 0 && cpu->migrate_error_code, I32("error_code", error_code))
SUBSECTION(async_pf_msr, "cpu/async_pf_msr", env->async_pf_en_msr != 0,
           U64("async_pf_en_msr", async_pf_en_msr))
SUBSECTION(async_pf_int_msr, "cpu/async_pf_int_msr", env->async_pf_int_msr != 0,
           U64("async_pf_int_msr", async_pf_int_msr))
SUBSECTION(pv_eoi_msr, "cpu/async_pv_eoi_msr", env->pv_eoi_en_msr != 0,
           U64("pv_eoi_en_msr", pv_eoi_en_msr))
SUBSECTION(steal_time_msr, "cpu/steal_time_msr", env->steal_time_msr != 0,
           U64("steal_time_msr", steal_time_msr))
SUBSECTION(poll_control_msr, "cpu/poll_control_msr", env->poll_control_msr != 1,
           U64("poll_control_msr", poll_control_msr))
SUBSECTION(fpop_ip_dp, "cpu/fpop_ip_dp", env->fpop || env->fpip || env->fpdp,
           U16("fpop", fpop), U64("fpip", fpip), U64("fpdp", fpdp))
SUBSECTION(tsc_adjust, "cpu/msr_tsc_adjust", env->tsc_adjust != 0, U64("tsc_adjust", tsc_adjust))
SUBSECTION(tscdeadline, "cpu/msr_tscdeadline", env->tsc_deadline != 0,
           U64("tsc_deadline", tsc_deadline))
SUBSECTION(misc_enable, "cpu/msr_ia32_misc_enable", env->msr_ia32_misc_enable != 1,
           U64("msr_ia32_misc_enable", msr_ia32_misc_enable))
SUBSECTION(feature_control, "cpu/msr_ia32_feature_control", env->msr_ia32_feature_control != 0,
           U64("msr_ia32_feature_control", msr_ia32_feature_control))
SUBSECTION(pmu, "cpu/msr_architectural_pmu",
           env->msr_fixed_ctr_ctrl || env->msr_global_ctrl || env->msr_global_status ||
               env->msr_global_ovf_ctrl || any_set(env->msr_fixed_counters) ||
               any_set(env->msr_gp_counters) || any_set(env->msr_gp_evtsel),
           U64("msr_fixed_ctr_ctrl", msr_fixed_ctr_ctrl), U64("msr_global_ctrl", msr_global_ctrl),
           U64("msr_global_status", msr_global_status),
           U64("msr_global_ovf_ctrl", msr_global_ovf_ctrl),
           U64S("msr_fixed_counters", msr_fixed_counters, 3),
           U64S("msr_gp_counters", msr_gp_counters, 18), U64S("msr_gp_evtsel", msr_gp_evtsel, 18))
SUBSECTION(mpx, "cpu/mpx", mpx_set(env),
           nested_array("env.bnd_regs", ENV(bnd_regs), sizeof(X86BoundRegister), 4, &vmstate_bnd_regs),
           U64("bndcs_regs.cfgu", bndcs_regs.cfgu), U64("bndcs_regs.sts", bndcs_regs.sts),
           U64("msr_bndcfgs", msr_bndcfgs))
SUBSECTION(hyperv_hypercall, "cpu/msr_hyperv_hypercall",
           env->msr_hv_hypercall || env->msr_hv_guest_os_id,
           U64("msr_hv_guest_os_id", msr_hv_guest_os_id), U64("msr_hv_hypercall", msr_hv_hypercall))
SUBSECTION(hyperv_vapic, "cpu/msr_hyperv_vapic", env->msr_hv_vapic != 0,
           U64("msr_hv_vapic", msr_hv_vapic))
SUBSECTION(hyperv_time, "cpu/msr_hyperv_time", env->msr_hv_tsc != 0, U64("msr_hv_tsc", msr_hv_tsc))
SUBSECTION(hyperv_crash, "cpu/msr_hyperv_crash", any_set(env->msr_hv_crash_params),
           U64S("msr_hv_crash_params", msr_hv_crash_params, 5))
// No Hyper-V enlightenments exist here, so "hv-runtime" is always off.
SUBSECTION(hyperv_runtime, "cpu/msr_hyperv_runtime", false, U64("msr_hv_runtime", msr_hv_runtime))
SUBSECTION(hyperv_synic, "cpu/msr_hyperv_synic",
           env->msr_hv_synic_control || env->msr_hv_synic_evt_page || env->msr_hv_synic_msg_page ||
               any_set(env->msr_hv_synic_sint),
           U64("msr_hv_synic_control", msr_hv_synic_control),
           U64("msr_hv_synic_evt_page", msr_hv_synic_evt_page),
           U64("msr_hv_synic_msg_page", msr_hv_synic_msg_page),
           U64S("msr_hv_synic_sint", msr_hv_synic_sint, 16))
SUBSECTION(hyperv_stimer, "cpu/msr_hyperv_stimer",
           any_set(env->msr_hv_stimer_config) || any_set(env->msr_hv_stimer_count),
           U64S("msr_hv_stimer_config", msr_hv_stimer_config, 4),
           U64S("msr_hv_stimer_count", msr_hv_stimer_count, 4))
SUBSECTION_LOADED(hyperv_reenlightenment, "cpu/msr_hyperv_reenlightenment",
                  reenlightenment_post_load,
           env->msr_hv_reenlightenment_control || env->msr_hv_tsc_emulation_control ||
               env->msr_hv_tsc_emulation_status,
           U64("msr_hv_reenlightenment_control", msr_hv_reenlightenment_control),
           U64("msr_hv_tsc_emulation_control", msr_hv_tsc_emulation_control),
           U64("msr_hv_tsc_emulation_status", msr_hv_tsc_emulation_status))
SUBSECTION(avx512, "cpu/avx512", zmm_upper_set(env), U64S("opmask_regs", opmask_regs, 8),
           nested_array("env.xmm_regs", ENV(xmm_regs), sizeof(ZmmRegister), 16, &vmstate_zmmh_reg),
           nested_array("env.xmm_regs", ENV(xmm_regs) + 16 * sizeof(ZmmRegister),
                        sizeof(ZmmRegister), 16, &vmstate_hi16_zmm_reg))
SUBSECTION(xss, "cpu/xss", env->xss != 0, U64("xss", xss))
SUBSECTION(umwait, "cpu/umwait", env->umwait != 0, U32("umwait", umwait))
SUBSECTION(tsc_khz, "cpu/tsc_khz", cpu->tsc_khz != 0,
           scalar("env.tsc_khz", ENV(tsc_khz_vmstate), 8, &vmstate_info_int64))
SUBSECTION(smi_count, "cpu/msr_smi_count", cpu->migrate_smi_count && env->msr_smi_count != 0,
           U64("msr_smi_count", msr_smi_count))
SUBSECTION(pkru, "cpu/pkru", env->pkru != 0, U32("pkru", pkru))
SUBSECTION(pkrs, "cpu/pkrs", env->pkrs != 0, U32("pkrs", pkrs))
SUBSECTION(spec_ctrl, "cpu/spec_ctrl", env->spec_ctrl != 0, U64("spec_ctrl", spec_ctrl))
SUBSECTION(amd_tsc_scale_msr, "cpu/amd_tsc_scale_msr", has_feature(env, "tsc-scale"),
           U64("amd_tsc_scale_msr", amd_tsc_scale_msr))
SUBSECTION(mcg_ext_ctl, "cpu/mcg_ext_ctl", cpu->enable_lmce && env->mcg_ext_ctl,
           U64("mcg_ext_ctl", mcg_ext_ctl))
SUBSECTION(intel_pt, "cpu/intel_pt",
           env->msr_rtit_ctrl || env->msr_rtit_status || env->msr_rtit_output_base ||
               env->msr_rtit_output_mask || env->msr_rtit_cr3_match || any_set(env->msr_rtit_addrs),
           U64("msr_rtit_ctrl", msr_rtit_ctrl), U64("msr_rtit_status", msr_rtit_status),
           U64("msr_rtit_output_base", msr_rtit_output_base),
           U64("msr_rtit_output_mask", msr_rtit_output_mask),
           U64("msr_rtit_cr3_match", msr_rtit_cr3_match), U64S("msr_rtit_addrs", msr_rtit_addrs, 8))
SUBSECTION(virt_ssbd, "cpu/virt_ssbd", env->virt_ssbd != 0, U64("virt_ssbd", virt_ssbd))
SUBSECTION(svm_npt, "cpu/svn_npt", (env->hflags2 & HF2_NPT_MASK) != 0,
           U64("nested_cr3", nested_cr3), U32("nested_pg_mode", nested_pg_mode))
SUBSECTION(svm_guest, "cpu/svm_guest", memory_tcg_allowed && env->int_ctl != 0,
           U32("int_ctl", int_ctl))
SUBSECTION(tsx_ctrl, "cpu/msr_tsx_ctrl", has_feature(env, "tsx-ctrl"), U32("tsx_ctrl", tsx_ctrl))
SUBSECTION(intel_sgx, "cpu/intel_sgx", has_feature(env, "sgxlc"),
           U64S("msr_ia32_sgxlepubkeyhash", msr_ia32_sgxlepubkeyhash, 4))
SUBSECTION(msr_xfd, "cpu/msr_xfd", has_feature(env, "xfd"), U64("msr_xfd", msr_xfd),
           U64("msr_xfd_err", msr_xfd_err))
SUBSECTION(msr_hwcr, "cpu/msr_hwcr", env->msr_hwcr != 0, U64("msr_hwcr", msr_hwcr))
SUBSECTION(fred, "cpu/fred", has_feature(env, "fred"), U64("fred_rsp0", fred_rsp0),
           U64("fred_rsp1", fred_rsp1), U64("fred_rsp2", fred_rsp2), U64("fred_rsp3", fred_rsp3),
           U64("fred_stklvls", fred_stklvls), U64("fred_ssp1", fred_ssp1),
           U64("fred_ssp2", fred_ssp2), U64("fred_ssp3", fred_ssp3), U64("fred_config", fred_config))
SUBSECTION(amx_xtile, "cpu/intel_amx_xtile", has_feature(env, "amx-tile"),
           array("env.xtilecfg", ENV(xtilecfg), 1, 64, &vmstate_info_uint8),
           array("env.xtiledata", ENV(xtiledata), 1, 8192, &vmstate_info_uint8))
SUBSECTION(arch_lbr, "cpu/arch_lbr", has_feature(env, "arch-lbr"), U64("msr_lbr_ctl", msr_lbr_ctl),
           U64("msr_lbr_depth", msr_lbr_depth),
           nested_array("env.lbr_records", ENV(lbr_records), sizeof(X86LbrRecord), 32,
                        &vmstate_lbr_records_var))
SUBSECTION(triple_fault, "cpu/triple_fault", env->triple_fault_pending != 0,
           U8("triple_fault_pending", triple_fault_pending))
SUBSECTION(pl0_ssp, "cpu/msr_pl0_ssp", env->pl0_ssp != 0, U64("pl0_ssp", pl0_ssp))
SUBSECTION(apx, "cpu/apx", has_feature(env, "apxf"),
           array("env.regs", ENV(regs) + 16 * 8, 8, 16, &vmstate_info_uint64))

// Nested: the shadow-stack registers inside "cpu/cet".
SUBSECTION(cet_shstk, "cpu/cet_shstk", has_feature(env, "cet-ss"), U64("pl1_ssp", pl1_ssp),
           U64("pl2_ssp", pl2_ssp), U64("pl3_ssp", pl3_ssp), U64("int_ssp_table", int_ssp_table),
           U64("guest_ssp", guest_ssp))
const SavedStateDescription *const cet_subsections[] = {&vmstate_cet_shstk, nullptr};
// Either CET feature needs the two control registers, but the shadow-stack pointers depend on
// "cet-ss" alone. A CPU with only "cet-ibt" therefore sends "cpu/cet" without the nested
// "cpu/cet_shstk".
bool cet_needed(void *opaque)
{
    const X86CpuArchState *env = env_of(opaque);
    return has_feature(env, "cet-ss") || has_feature(env, "cet-ibt");
}
const SavedStateField cet_fields[] = {U64("u_cet", u_cet), U64("s_cet", s_cet), end()};
const SavedStateDescription vmstate_cet = {.name = "cpu/cet", .version_id = 1,
                                           .minimum_version_id = 1, .needed = cet_needed,
                                           .fields = cet_fields, .subsections = cet_subsections};

// The loaded flag itself is not in the stream. The subsection is sent only when the flag is set,
// so its arrival is the proof that the four values are valid.
int pdptrs_post_load(void *opaque, int)
{
    env_of(opaque)->pdptrs_loaded = true;
    return 0;
}
bool pdptrs_needed(void *opaque) { return env_of(opaque)->pdptrs_loaded; }
const SavedStateField pdptrs_fields[] = {U64S("pdptrs", pdptrs, 4), end()};
const SavedStateDescription vmstate_pdptrs = {.name = "cpu/pdptrs", .version_id = 1,
                                              .minimum_version_id = 1,
                                              .post_load = pdptrs_post_load,
                                              .needed = pdptrs_needed, .fields = pdptrs_fields};

// A description takes part only if it is listed here, and the null entry ends the list.
// "cpu/cet_shstk" is reached through vmstate_cet and must not be added at this level.
const SavedStateDescription *const cpu_subsections[] = {
    &vmstate_exception_info, &vmstate_error_code, &vmstate_async_pf_msr,
    &vmstate_async_pf_int_msr, &vmstate_pv_eoi_msr, &vmstate_steal_time_msr,
    &vmstate_poll_control_msr, &vmstate_fpop_ip_dp, &vmstate_tsc_adjust, &vmstate_tscdeadline,
    &vmstate_misc_enable, &vmstate_feature_control, &vmstate_pmu, &vmstate_mpx,
    &vmstate_hyperv_hypercall, &vmstate_hyperv_vapic, &vmstate_hyperv_time,
    &vmstate_hyperv_crash, &vmstate_hyperv_runtime, &vmstate_hyperv_synic,
    &vmstate_hyperv_stimer, &vmstate_hyperv_reenlightenment, &vmstate_avx512, &vmstate_xss,
    &vmstate_umwait, &vmstate_tsc_khz, &vmstate_smi_count, &vmstate_pkru, &vmstate_pkrs,
    &vmstate_spec_ctrl, &vmstate_amd_tsc_scale_msr, &vmstate_mcg_ext_ctl, &vmstate_intel_pt,
    &vmstate_virt_ssbd, &vmstate_svm_npt, &vmstate_svm_guest, &vmstate_tsx_ctrl,
    &vmstate_intel_sgx, &vmstate_pdptrs, &vmstate_msr_xfd, &vmstate_msr_hwcr, &vmstate_fred,
    &vmstate_amx_xtile, &vmstate_arch_lbr, &vmstate_triple_fault, &vmstate_pl0_ssp,
    &vmstate_cet, &vmstate_apx, nullptr,
};

// In real mode the segments have no privilege level.
void fix_real_mode_dpl(X86CpuArchState *env)
{
    // Mask of the two privilege bits, 13 and 14, within the segment flags, that is 0x6000.
    const uint32_t dpl = 3u << 13;
    // CR0 bit 0 clear means real mode. Only CS is tested: when its level is already 0 the other
    // segments are left as they are.
    if (!(env->cr[0] & 1) && (env->segs[R_CS].flags & dpl)) {
        // Clears the level and keeps the other attributes, so flags of 0xF300 become 0x9300.
        for (SegmentCache &s : env->segs) s.flags &= ~dpl;
    }
}

// Converts live state into the form the stream carries, mostly by filling the _vmstate members. It
// also changes live state: segment levels, the exception flags and possibly DR6 or CR2 are
// rewritten in place, so a CPU that continues after a save runs on with the converted values.
int cpu_pre_save(void *opaque)
{
    X86Vcpu *cpu = vcpu(opaque);
    X86CpuArchState *env = &cpu->env;
    env->v_tpr = env->int_ctl & 0xF;
    // The x87 stack top is kept apart from the status word at run time, and here it is merged back
    // into bits 11 to 13. With fpus 0x0041 and fp_top 5 the result is 0x2841.
    env->fpus_vmstate = (env->fpus & ~0x3800) | ((env->fp_top & 7) << 11);
    env->fptag_vmstate = 0;
    for (int i = 0; i < 8; i++) {
        // The polarity flips: a non-zero fptags entry means empty, while a set bit in the saved
        // byte means in use. If only register 7 is in use, the saved value is 0x80.
        if (!env->fptags[i]) env->fptag_vmstate |= 1u << i;
    }
    // Zero is the only format value that cpu_post_load accepts.
    env->fpregs_format_vmstate = 0;
    // The stream has just 32 bits for the mask. Loading sign-extends it, so 0xFFFFFFFFFFEFFFFF
    // travels as -1048577 and comes back unchanged; a mask whose upper half is not a copy of bit
    // 31 would not survive.
    env->a20_mask_vmstate = (int32_t)env->a20_mask;
    env->tsc_khz_vmstate = cpu->tsc_khz;
    fix_real_mode_dpl(env);
    // Outside a nested guest the stream has no place for a pending exception, so it is recorded as
    // injected.
    if (env->exception_pending && !(env->hflags & HF_GUEST_MASK)) {
        env->exception_pending = 0;
        env->exception_injected = 1;
        if (env->exception_has_payload) {
            // The payload is sent only in "cpu/exception_info", so it has to reach its register
            // now: DR6 for a debug exception (vector 1), CR2 for a page fault (vector 14).
            // Otherwise the destination would deliver the exception with a stale register.
            if (env->exception_nr == 1) {
                env->dr[6] = env->exception_payload;
            } else if (env->exception_nr == 14) {
                env->cr[2] = env->exception_payload;
            }
        }
    }
    return 0;
}

// Checks the incoming values first, then undoes the conversions of cpu_pre_save and rebuilds state
// derived from the loaded fields. Both checks return before the register state is converted.
int cpu_post_load(void *opaque, int)
{
    X86Vcpu *cpu = vcpu(opaque);
    X86CpuArchState *env = &cpu->env;
    // Zero on either side means no frequency was given and passes. With 2500000 in the stream, a
    // local 2600000 is rejected, while a local 0 takes over 2500000 in the step below.
    if (env->tsc_khz_vmstate && cpu->tsc_khz && env->tsc_khz_vmstate != cpu->tsc_khz) {
        error_report("Mismatch between user-specified TSC frequency and migrated TSC frequency");
        return -22;
    }
    if (env->tsc_khz_vmstate && !cpu->tsc_khz) cpu->tsc_khz = env->tsc_khz_vmstate;
    if (env->fpregs_format_vmstate) {
        error_report("Unsupported old non-softfloat CPU state");
        return -22;
    }
    // Must come before the privilege level is derived, because that step reads the SS flags
    // cleaned here.
    fix_real_mode_dpl(env);
    // The current privilege level is taken from the SS descriptor level instead of trusting the
    // loaded hflags. SS flags of 0xF300 give 3, and 0x9300 gives 0.
    env->hflags = (env->hflags & ~HF_CPL_MASK) | ((env->segs[R_SS].flags >> 13) & 3);
    // -1 stands for no exception. A number with neither flag set comes from a stream without
    // "cpu/exception_info", and is treated as injected so that it still gets delivered.
    if (env->exception_nr != -1 && !env->exception_pending && !env->exception_injected) {
        env->exception_injected = 1;
    }
    // Splits the merged status word again: 0x2841 gives a stack top of 5 and leaves 0x0041 in
    // fpus.
    env->fp_top = (env->fpus_vmstate >> 11) & 7;
    env->fpus = env->fpus_vmstate & ~0x3800;
    // Inverts the saved in-use bits into empty flags. A saved 0x80 becomes 0x7F, marking registers
    // 0 to 6 empty and 7 in use.
    const uint8_t empty = (uint8_t)(env->fptag_vmstate ^ 0xFF);
    for (int i = 0; i < 8; i++) env->fptags[i] = (empty >> i) & 1;
    env->a20_mask = (uint64_t)(int64_t)env->a20_mask_vmstate;
    // Runs last, so it sees the rebuilt hflags, x87 state and address mask.
    x86_cpu_tcg_post_load(cpu);
    return 0;
}

int cpu_pre_load(void *opaque)
{
    // A version-11 stream has no x87 format field: default to the current one.
    env_of(opaque)->fpregs_format_vmstate = 0;
    // "cpu/tsc_khz" is left out when the source has no frequency. Without this reset, a value
    // staged by an earlier save would look like one from the stream and could cause a false
    // mismatch.
    env_of(opaque)->tsc_khz_vmstate = 0;
    return 0;
}

// For members of X86Vcpu itself, outside env. The name is passed whole, since these entries still
// carry the "env." prefix.
#define CPU_FIELD(name, f, size, type) scalar(name, offsetof(X86Vcpu, f), size, type)

// The order of the entries is the order of the data in the stream, so inserting, removing or
// resizing one breaks existing streams. New fields belong at the end with a higher version, as
// with the last three, which a version 11 stream lacks; optional state fits better in a
// subsection. The 8 on mtrr_var lies below the oldest accepted version and so excludes nothing.
// General registers 0 to 15 are sent here, while "cpu/apx" sends 16 to 31 from the same array.
const SavedStateField cpu_fields[] = {
    U64S("regs", regs, 16),
    U64("eip", eip),
    U64("eflags", eflags),
    U32("hflags", hflags),
    U16("fpuc", fpuc),
    U16("fpus_vmstate", fpus_vmstate),
    U16("fptag_vmstate", fptag_vmstate),
    U16("fpregs_format_vmstate", fpregs_format_vmstate),
    nested_array("env.fpregs", ENV(fpregs), sizeof(X87Register), 8, &vmstate_fpreg),
    nested_array("env.segs", ENV(segs), sizeof(SegmentCache), 6, &vmstate_segment),
    nested("env.ldt", ENV(ldt), sizeof(SegmentCache), &vmstate_segment),
    nested("env.tr", ENV(tr), sizeof(SegmentCache), &vmstate_segment),
    nested("env.gdt", ENV(gdt), sizeof(SegmentCache), &vmstate_segment),
    nested("env.idt", ENV(idt), sizeof(SegmentCache), &vmstate_segment),
    U32("sysenter_cs", sysenter_cs),
    U64("sysenter_esp", sysenter_esp),
    U64("sysenter_eip", sysenter_eip),
    scalar("env.cr[0]", ENV(cr) + 0 * 8, 8, &vmstate_info_uint64),
    scalar("env.cr[2]", ENV(cr) + 2 * 8, 8, &vmstate_info_uint64),
    scalar("env.cr[3]", ENV(cr) + 3 * 8, 8, &vmstate_info_uint64),
    scalar("env.cr[4]", ENV(cr) + 4 * 8, 8, &vmstate_info_uint64),
    U64S("dr", dr, 8),
    scalar("env.a20_mask", ENV(a20_mask_vmstate), 4, &vmstate_info_int32),
    U32("mxcsr", mxcsr),
    nested_array("env.xmm_regs", ENV(xmm_regs), sizeof(ZmmRegister), 16, &vmstate_xmm_reg),
    U64("efer", efer),
    U64("star", star),
    U64("lstar", lstar),
    U64("cstar", cstar),
    U64("fmask", fmask),
    U64("kernelgsbase", kernelgsbase),
    U32("smbase", smbase),
    U64("pat", pat),
    U32("hflags2", hflags2),
    U64("vm_hsave", vm_hsave),
    U64("vm_vmcb", vm_vmcb),
    U64("tsc_offset", tsc_offset),
    U64("intercept", intercept),
    U16("intercept_cr_read", intercept_cr_read),
    U16("intercept_cr_write", intercept_cr_write),
    U16("intercept_dr_read", intercept_dr_read),
    U16("intercept_dr_write", intercept_dr_write),
    U32("intercept_exceptions", intercept_exceptions),
    U8("v_tpr", v_tpr),
    U64S("mtrr_fixed", mtrr_fixed, 11),
    U64("mtrr_deftype", mtrr_deftype),
    nested_array("env.mtrr_var", ENV(mtrr_var), sizeof(X86MtrrVar), 8, &vmstate_mtrr_var, 8),
    I32("interrupt_injected", interrupt_injected),
    U32("mp_state", mp_state),
    U64("tsc", tsc),
    I32("exception_nr", exception_nr),
    U8("soft_interrupt", soft_interrupt),
    U8("nmi_injected", nmi_injected),
    U8("nmi_pending", nmi_pending),
    U8("has_error_code", has_error_code),
    U32("sipi_vector", sipi_vector),
    CPU_FIELD("env.mcg_cap", mcg_cap, 8, &vmstate_info_uint64),
    U64("mcg_status", mcg_status),
    CPU_FIELD("env.mcg_ctl", mcg_ctl, 8, &vmstate_info_uint64),
    array("env.mce_banks", offsetof(X86Vcpu, mce_banks), 8, 40, &vmstate_info_uint64),
    U64("tsc_aux", tsc_aux),
    U64("system_time_msr", system_time_msr),
    U64("wall_clock_msr", wall_clock_msr),
    scalar("env.xcr0", ENV(xcr0), 8, &vmstate_info_uint64, 12),
    scalar("env.xstate_bv", ENV(xstate_bv), 8, &vmstate_info_uint64, 12),
    nested_array("env.xmm_regs", ENV(xmm_regs), sizeof(ZmmRegister), 16, &vmstate_ymmh_reg, 12),
    end(),
};

}  // namespace

// Saving runs cpu_pre_save, then writes the fields and the subsections whose predicate holds.
// Loading runs cpu_pre_load, reads the fields and subsections, and ends with cpu_post_load, which
// therefore sees optional state too. Versions 11 and 12 are accepted, and saving writes version
// 12.
const SavedStateDescription vmstate_x86_cpu = {
    .name = "cpu",
    .version_id = 12,
    .minimum_version_id = 11,
    .pre_load = cpu_pre_load,
    .post_load = cpu_post_load,
    .pre_save = cpu_pre_save,
    .fields = cpu_fields,
    .subsections = cpu_subsections,
};

// cpu_index serves as the instance number that keeps the "cpu" sections of several vCPUs apart.
// The last argument is the opaque pointer the hooks receive, so cs must belong to an X86Vcpu and
// stay alive until it is unregistered.
void x86_cpu_vmstate_register(CPUState *cs)
{
    vmstate_register(OBJECT(cs), cs->cpu_index, &vmstate_x86_cpu, cs);
}

// Passes the same owner, description and opaque pointer as the registration, so that the matching
// entry is the one removed.
void x86_cpu_vmstate_unregister(CPUState *cs)
{
    vmstate_unregister(OBJECT(cs), &vmstate_x86_cpu, cs);
}
