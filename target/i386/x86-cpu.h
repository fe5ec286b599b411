// The x86 vCPU object: the "x86_64-cpu" type with its class record and
// properties, the "base", "max" and "host" models and one class per named
// model, version and version alias of the catalogue.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb.h"
#include "hw/core/cpu.h"
#include "target/i386/cpu.h"

#define TYPE_X86_CPU "x86_64-cpu"
#define X86_CPU_TYPE_SUFFIX "-" TYPE_X86_CPU

typedef struct X86ModelDefinition X86ModelDefinition;

// Interrupt request bits of a vCPU's pending mask.
enum {
    CPU_INTERRUPT_HARD = 0x2,
    CPU_INTERRUPT_POLL = 0x10,
    CPU_INTERRUPT_SMI = 0x40,
    CPU_INTERRUPT_VIRQ = 0x100,
    CPU_INTERRUPT_NMI = 0x200,
    CPU_INTERRUPT_SIPI = 0x800,
    CPU_INTERRUPT_MCE = 0x1000,
    CPU_INTERRUPT_TPR = 0x2000,
};

// The model a class instantiates: a definition at a version (a number, -1
// latest or -2 the machine's default) and whether the class name is an
// alias (the unversioned name or a version alias).
typedef struct X86CpuModelEntry {
    const X86ModelDefinition *cpudef;
    int version;
    const char *note;
    bool is_alias;
} X86CpuModelEntry;

typedef struct X86VcpuClass {
    CPUClass parent_class;
    X86CpuModelEntry *model;  // null for base, max and host
    bool max_features;
    bool host_cpuid_required;
    int32_t ordering;
    bool migration_safe;
    bool static_model;
    const char *model_description;
    DeviceRealize parent_realize;
    DeviceUnrealize parent_unrealize;
} X86VcpuClass;

// What the translating runtime keeps right below the architectural state:
// the software TLB, then the budget word and the I/O flag (16 bytes). The
// leading pad makes the record end on the state's 64-byte alignment.
#define X86_TLB_LEAD ((64 - (sizeof(SoftTlb) + 16) % 64) % 64)
typedef struct alignas(64) X86TcgBelowEnv {
    uint8_t lead[X86_TLB_LEAD ? X86_TLB_LEAD : 64];
    SoftTlb tlb;
    uint32_t icount_decr;
    uint8_t io_permitted;
    uint8_t pad[11];
} X86TcgBelowEnv;
static_assert(sizeof(X86TcgBelowEnv) == offsetof(X86TcgBelowEnv, tlb) + sizeof(SoftTlb) + 16,
              "the budget word and I/O flag end the record");

typedef struct X86Vcpu {
    CPUState parent_obj;
    // The translating runtime's per-vCPU fields (opaque points at this
    // object, env at `env`).
    TcgVcpu tcg;
    X86TcgBelowEnv tcg_below;
    X86CpuArchState env;
    uint64_t ucode_rev;
    bool check_cpuid, enforce_cpuid, force_features;
    bool expose_kvm, expose_tcg, migratable;
    // Whether the saved state carries the pending error code and the SMI
    // count ("x-migrate-error-code", "x-migrate-smi-count").
    bool migrate_error_code, migrate_smi_count;
    // Kept for the machines' compatibility settings; the Hyper-V version
    // values have no effect here.
    uint32_t hv_version_id_build;
    uint16_t hv_version_id_major, hv_version_id_minor;
    bool legacy_multi_node, amd_topoext_features_only, arch_cap_always_on;
    bool consistent_cache, l1_cache_per_thread, pdcm_on_even_without_pmu;
    bool vendor_cpuid_only, vendor_cpuid_only_v2;
    uint32_t apic_id;
    bool host_cache_info;
    uint64_t explicit_features[48];
    uint64_t filtered_features[48];
    bool enable_pmu;
    uint64_t lbr_fmt;
    bool enable_lmce, enable_l3_cache, legacy_cache, enable_cpuid_0xb;
    bool force_cpuid_0x1f;
    bool host_phys_bits;
    uint8_t host_phys_bits_limit;
    uint32_t phys_bits, guest_phys_bits;
    // Levels asked for by the user (0xFFFFFFFF: automatic) and the
    // minimum levels of the model.
    uint32_t user_level, user_xlevel, user_xlevel2, user_level_func7;
    uint32_t min_level, min_xlevel, min_xlevel2, min_level_func7;
    // CPUID leaf 5 as the guest reads it (monitor line sizes, extensions,
    // C-state substates).
    uint32_t mwait_eax, mwait_ebx, mwait_ecx, mwait_edx;
    uint64_t mcg_cap, mcg_ctl;
    uint64_t mce_banks[10 * 4];
    uint8_t avx10_version;
    int64_t tsc_khz;
    // The local APIC timer's input clock the hypervisor accelerator found.
    uint64_t apic_bus_hz;
    // The CPU's local APIC device (its child "lapic"), null without one.
    struct LocalApic *apic_state;
    int32_t node_id, socket_id, die_id, module_id, core_id, thread_id;
} X86Vcpu;

static_assert(offsetof(X86Vcpu, env) == offsetof(X86Vcpu, tcg_below) + sizeof(X86TcgBelowEnv),
              "the TLB and budget word lie right below the state");

YOM_DECLARE_CHECKERS(X86Vcpu, X86VcpuClass, X86_CPU, TYPE_X86_CPU)

// "<model>-x86_64-cpu" for a model name, and back; null when `model` has
// no class. Free the model name with g_free.
ObjectClass *x86_cpu_class_by_name(const char *model);
char *x86_cpu_class_get_model_name(const X86VcpuClass *cc);

// The versioned model name an alias class stands for ("Haswell-v4"), or
// null for classes that are no alias; free with g_free.
char *x86_cpu_class_resolved_name(const X86VcpuClass *cc);

// The one request of `request` to service now, or 0: APIC poll, startup
// IPI, then only with the global interrupt flag: SMI outside SMM, NMI
// unless blocked, machine check, external interrupt (EFLAGS.IF without
// interrupt shadow, or the saved IF under SVM interrupt masking), virtual
// interrupt with the virtual GIF.
int x86_cpu_pending_interrupt(CPUState *cs, int request);
bool x86_cpu_has_work(CPUState *cs);

// Realize and the hold phase of reset (also reachable through the device
// and reset machinery).
void x86_cpu_realizefn(DeviceState *dev, Error **errp);
void x86_cpu_reset_hold(Object *obj, int type);
void x86_cpu_unrealizefn(DeviceState *dev);
// The machine reset hook realize registers: resets the vCPU.
void x86_cpu_machine_reset_cb(void *opaque);
// Resets the vCPU's local APIC after a system reset.
void x86_cpu_after_reset(X86Vcpu *cpu);

// The local APIC type in use: "whpx-apic" under the hypervisor
// accelerator, "apic" otherwise.
const char *apic_get_class(Error **errp);
// Creates the vCPU's local APIC as its child "lapic" (base 0xFEE00800,
// "id" = the APIC ID) and realizes it; the first realized APIC's window
// is mapped into system memory at its base, over everything there. A
// program without the APIC type (no interrupt controllers linked) runs
// its vCPUs without one.
// The hypervisor's start for a new vCPU: the host's vendor and, for the
// "max" and "host" models, the host's model text, family, model, stepping
// and physical address width.
void host_cpu_instance_init(X86Vcpu *cpu);

bool x86_cpu_apic_create(X86Vcpu *cpu, Error **errp);
bool x86_cpu_apic_realize(X86Vcpu *cpu, Error **errp);

// The "-cpu help" text: every model with its description, then the flag
// names. Free with g_string_free.
typedef struct _GString GString;
GString *x86_cpu_list_text(void);
