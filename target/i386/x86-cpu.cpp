/*
 * Registers the abstract x86 CPU type and its model classes, and carries a vCPU from creation
 * through realization and reset to teardown. Instance init copies a model's values into the vCPU's
 * env, and property setters then edit those same words. Realization expands and filters the
 * features, checks the address widths, sets up machine checks and the local APIC, then registers a
 * reset callback and resets the vCPU. Reset zeroes the front part of env and keeps the model
 * values behind it, so the configured identity must stay outside the cleared range. The remaining
 * functions choose pending interrupts and print the model list.
 */
#include "target/i386/x86-cpu.h"
#include "target/i386/machine.h"

#include "target/i386/arch-dump.h"

#include <glib.h>
#include <string.h>

#include <initializer_list>

#include "accel/accel.h"
#include "hw/core/machine.h"
#include "hw/core/reset.h"
#include "hw/core/resettable.h"
#include "hw/core/ydev-properties.h"
#include "system/memory.h"
#include "target/i386/apic-common.h"
#include "target/i386/tcg-install.h"
#include "target/i386/whpx-accel.h"
#include "target/i386/cpu-control.h"
#include "target/i386/cpu-dump.h"
#include "target/i386/cpu-expand.h"
#include "target/i386/cpu-features.h"
#include "target/i386/cpu-model.h"
#include "target/i386/cpu-models.h"
#include "target/i386/gdbstub.h"
#include "target/i386/xsave-image.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-machine.h"
#include "yom/object.h"

namespace {

// A valid format fits in six bits, and 0 is one of them. This marker has the low six bits clear
// and the upper ones set, so realization can tell "not set" from any accepted value.
const uint64_t lbr_fmt_unset = ~0x3Full;

// ---------------------------------------------------------------------------
// Identity properties over the CPUID version, vendor and model-name words

void get_version_field(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    // One getter serves three properties and picks the field by property name. Any name other than
    // family or model reads the stepping, so a fourth property registered with it would need its
    // own branch.
    const X86CpuArchState *env = &X86_CPU(obj)->env;
    uint64_t value = !strcmp(name, "family") ? x86_cpu_version_get_family(env->version)
                     : !strcmp(name, "model") ? x86_cpu_version_get_model(env->version)
                                              : x86_cpu_version_get_stepping(env->version);
    visit_type_uint64(v, name, &value, errp);
}

// The input is parsed before the version word is touched, so a failed visit leaves it unchanged.
// The three setters edit the same packed word, and their own errors go out through errp.
void set_version_field(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    X86CpuArchState *env = &X86_CPU(obj)->env;
    uint64_t value;
    if (!visit_type_uint64(v, name, &value, errp)) return;
    if (!strcmp(name, "family")) x86_cpu_version_set_family(&env->version, value, errp);
    else if (!strcmp(name, "model")) x86_cpu_version_set_model(&env->version, value, errp);
    else x86_cpu_version_set_stepping(&env->version, value, errp);
}

char *get_vendor(Object *obj, Error **errp)
{
    // Three 32-bit words hold 12 characters, and the last byte is for the terminator. The caller
    // owns the returned copy.
    char out[13];
    const X86CpuArchState *env = &X86_CPU(obj)->env;
    const uint32_t words[3] = {env->vendor1, env->vendor2, env->vendor3};
    x86_cpu_vendor_get(words, out);
    return g_strdup(out);
}

void set_vendor(Object *obj, const char *value, Error **errp)
{
    X86CpuArchState *env = &X86_CPU(obj)->env;
    // The words are built in a local array first, so a rejected string leaves the vendor in env as
    // it was.
    uint32_t words[3];
    if (!x86_cpu_vendor_set(words, value, errp)) return;
    env->vendor1 = words[0];
    env->vendor2 = words[1];
    env->vendor3 = words[2];
}

char *get_model_id(Object *obj, Error **errp)
{
    // The model name is 48 bytes in the CPUID leaves, plus one for the terminator.
    char out[49];
    x86_cpu_model_id_get(X86_CPU(obj)->env.model_id, out);
    return g_strdup(out);
}

void set_model_id(Object *obj, const char *value, Error **errp)
{
    x86_cpu_model_id_set(X86_CPU(obj)->env.model_id, value);
}

void get_tsc_frequency(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    // The property is in Hz but the field is in kHz. A value set as 2999999999 is stored as
    // 2999999 and reads back as 2999999000, and anything below 1000 Hz is stored as 0.
    int64_t value = X86_CPU(obj)->tsc_khz * 1000;
    visit_type_int(v, name, &value, errp);
}

void set_tsc_frequency(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    int64_t value;
    if (!visit_type_int(v, name, &value, errp)) return;
    if (value < 0) {
        error_setg(errp, "parameter '%s' can be at most %lld", name, (long long)INT64_MAX);
        return;
    }
    X86_CPU(obj)->tsc_khz = value / 1000;
}

void get_avx10_version(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    visit_type_uint8(v, name, &X86_CPU(obj)->avx10_version, errp);
}

void set_avx10_version(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    visit_type_uint8(v, name, &X86_CPU(obj)->avx10_version, errp);
}

// ---------------------------------------------------------------------------
// One boolean property per feature flag

struct FlagProperty {
    // Index into the parallel per-word arrays: features, explicit_features and filtered_features.
    int word;
    // Bits of that word the property controls. More than one is set when a name is shared by
    // several bits of the word.
    uint64_t mask;
};

void get_flag(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const FlagProperty *fp = (const FlagProperty *)opaque;
    // A flag covering several bits reads as true only when all of them are set: with mask 3 and a
    // word holding 1, the result is false.
    bool value = (X86_CPU(obj)->env.features[fp->word] & fp->mask) == fp->mask;
    visit_type_bool(v, name, &value, errp);
}

// Sets or clears the bits and also marks them as chosen by the user, whichever way they went.
// Without that mark, a flag turned off on purpose would look the same as one the model never had.
void set_flag(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const FlagProperty *fp = (const FlagProperty *)opaque;
    X86Vcpu *cpu = X86_CPU(obj);
    // Realization has already expanded and filtered the feature words and sized the address space
    // from them. A later change would bypass those checks.
    if (DEVICE(obj)->realized) {
        error_setg(errp, "Attempt to set property '%s' on a realized CPU", name);
        return;
    }
    bool value;
    if (!visit_type_bool(v, name, &value, errp)) return;
    if (value) cpu->env.features[fp->word] |= fp->mask;
    else cpu->env.features[fp->word] &= ~fp->mask;
    cpu->explicit_features[fp->word] |= fp->mask;
}

// Walks all named bits of the feature words and adds one class property per distinct name. It has
// to run after the other class properties are added, because a name that is already taken is
// skipped.
void add_flag_properties(ObjectClass *oc)
{
    for (int w = 0; w < FEATURE_WORDS; w++) {
        const FeatureWordInfo *fi = feature_word_info(w);
        for (int bit = 0; bit < 64; bit++) {
            const char *name = fi->feat_names[bit];
            // A second bit with the same name is skipped here, since the mask looked up for the
            // first one covers it already.
            if (!name || object_class_property_find(oc, name)) continue;
            // The property keeps this record as its opaque pointer for as long as the class
            // exists, so it is not freed here.
            FlagProperty *fp = g_new0(FlagProperty, 1);
            // A name given to two bits of one word covers both.
            x86_feature_lookup(name, &fp->word, &fp->mask);
            object_class_property_add(oc, name, "bool", get_flag, set_flag, NULL, fp);
        }
    }
}

// ---------------------------------------------------------------------------
// Read-only views of the feature words

void get_unavailable_features(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    const X86Vcpu *cpu = X86_CPU(obj);
    // The tail pointer refers to the link to fill next, which appends in word and bit order
    // without a special case for an empty list.
    strList *list = NULL, **tail = &list;
    for (int w = 0; w < FEATURE_WORDS; w++) {
        const FeatureWordInfo *fi = feature_word_info(w);
        for (int bit = 0; bit < 64; bit++) {
            // Shift binds tighter than the mask, so this tests a single bit. A filtered bit
            // without a name has nothing to report and is left out.
            if (!(cpu->filtered_features[w] >> bit & 1) || !fi->feat_names[bit]) continue;
            strList *node = g_new0(strList, 1);
            node->value = g_strdup(fi->feat_names[bit]);
            *tail = node;
            tail = &node->next;
        }
    }
    visit_type_strList(v, name, &list, errp);
    // The visitor has finished with the list by now. Nodes and strings were allocated here, so
    // they are freed here, also when the visit failed.
    yapi_free_strList(list);
}

void get_feature_words(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const X86Vcpu *cpu = X86_CPU(obj);
    // Serves two properties: a null opaque selects the current features, a non-null one the bits
    // that filtering removed.
    const uint64_t *words = opaque ? cpu->filtered_features : cpu->env.features;
    // Feature words number their registers EAX, ECX, EDX, EBX.
    static const X86CPURegister32 reg_names[] = {X86_CPU_REGISTER32_EAX, X86_CPU_REGISTER32_ECX,
                                                 X86_CPU_REGISTER32_EDX, X86_CPU_REGISTER32_EBX};
    X86CPUFeatureWordInfoList *list = NULL, **tail = &list;
    for (int w = 0; w < FEATURE_WORDS; w++) {
        const FeatureWordInfo *fi = feature_word_info(w);
        // Words that do not come from CPUID have no leaf or register to describe, so they are left
        // out of the result.
        if (fi->kind != FEAT_CPUID) continue;
        X86CPUFeatureWordInfo *info = g_new0(X86CPUFeatureWordInfo, 1);
        info->cpuid_input_eax = fi->cpuid.eax;
        info->has_cpuid_input_ecx = fi->cpuid.needs_ecx;
        info->cpuid_input_ecx = fi->cpuid.ecx;
        // The register number indexes the table above directly, so the table's order must match
        // the numbering used by the feature words.
        info->cpuid_register = reg_names[fi->cpuid.reg];
        info->features = (int64_t)words[w];
        X86CPUFeatureWordInfoList *node = g_new0(X86CPUFeatureWordInfoList, 1);
        node->value = info;
        *tail = node;
        tail = &node->next;
    }
    visit_type_X86CPUFeatureWordInfoList(v, name, &list, errp);
    yapi_free_X86CPUFeatureWordInfoList(list);
}

// Older spellings of flag names, kept as aliases.
const char *const flag_aliases[][2] = {
    {"sse3", "pni"}, {"pclmuldq", "pclmulqdq"}, {"sse4-1", "sse4.1"}, {"sse4_1", "sse4.1"},
    {"sse4-2", "sse4.2"}, {"sse4_2", "sse4.2"}, {"xd", "nx"}, {"ffxsr", "fxsr-opt"},
    {"fxsr_opt", "fxsr-opt"}, {"i64", "lm"}, {"ds_cpl", "ds-cpl"}, {"tsc_adjust", "tsc-adjust"},
    {"lahf_lm", "lahf-lm"}, {"cmp_legacy", "cmp-legacy"}, {"nodeid_msr", "nodeid-msr"},
    {"perfctr_core", "perfctr-core"}, {"perfctr_nb", "perfctr-nb"},
    {"kvm_nopiodelay", "kvm-nopiodelay"}, {"kvm_mmu", "kvm-mmu"}, {"kvm_asyncpf", "kvm-asyncpf"},
    {"kvm_asyncpf_int", "kvm-asyncpf-int"}, {"kvm_steal_time", "kvm-steal-time"},
    {"kvm_pv_eoi", "kvm-pv-eoi"}, {"kvm_pv_unhalt", "kvm-pv-unhalt"},
    {"kvm_poll_control", "kvm-poll-control"}, {"svm_lock", "svm-lock"}, {"nrip_save", "nrip-save"},
    {"tsc_scale", "tsc-scale"}, {"vmcb_clean", "vmcb-clean"}, {"pause_filter", "pause-filter"},
    {"lbr_fmt", "lbr-fmt"},
};

// Adds the two feature-word views and the aliases to one object. Both views are read-only, as they
// are given no setter.
void add_instance_properties(Object *obj)
{
    object_property_add(obj, "feature-words", "X86CPUFeatureWordInfo", get_feature_words, NULL,
                        NULL, NULL);
    // The value 1 is only a non-null marker that makes get_feature_words show the filtered words.
    object_property_add(obj, "filtered-features", "X86CPUFeatureWordInfo", get_feature_words,
                        NULL, NULL, (void *)1);
    // An alias needs an existing target, so spellings whose flag is absent from the feature tables
    // are skipped. Class properties are in place before any instance is initialised, so the lookup
    // finds them.
    for (const auto &a : flag_aliases)
        if (object_property_find(obj, a[1])) object_property_add_alias(obj, a[0], obj, a[1]);
}

// ---------------------------------------------------------------------------
// Device properties

const DeviceProperty x86_cpu_properties[] = {
    DEFINE_PROP_UINT32("apic-id", X86Vcpu, apic_id, 0xFFFFFFFF),
    DEFINE_PROP_INT32("thread-id", X86Vcpu, thread_id, -1),
    DEFINE_PROP_INT32("core-id", X86Vcpu, core_id, -1),
    DEFINE_PROP_INT32("module-id", X86Vcpu, module_id, -1),
    DEFINE_PROP_INT32("die-id", X86Vcpu, die_id, -1),
    DEFINE_PROP_INT32("socket-id", X86Vcpu, socket_id, -1),
    DEFINE_PROP_INT32("node-id", X86Vcpu, node_id, -1),
    DEFINE_PROP_BOOL("pmu", X86Vcpu, enable_pmu, false),
    DEFINE_PROP_UINT64_CHECKMASK("lbr-fmt", X86Vcpu, lbr_fmt, 0x3F),
    DEFINE_PROP_BOOL("check", X86Vcpu, check_cpuid, true),
    DEFINE_PROP_BOOL("enforce", X86Vcpu, enforce_cpuid, false),
    DEFINE_PROP_BOOL("x-force-features", X86Vcpu, force_features, false),
    DEFINE_PROP_BOOL("kvm", X86Vcpu, expose_kvm, true),
    DEFINE_PROP_BOOL("tcg-cpuid", X86Vcpu, expose_tcg, true),
    DEFINE_PROP_BOOL("x-migrate-smi-count", X86Vcpu, migrate_smi_count, true),
    DEFINE_PROP_BOOL("x-migrate-error-code", X86Vcpu, migrate_error_code, true),
    DEFINE_PROP_UINT32("hv-version-id-build", X86Vcpu, hv_version_id_build, 0x3839),
    DEFINE_PROP_UINT16("hv-version-id-major", X86Vcpu, hv_version_id_major, 0xA),
    DEFINE_PROP_UINT16("hv-version-id-minor", X86Vcpu, hv_version_id_minor, 0),
    DEFINE_PROP_BOOL("legacy-multi-node", X86Vcpu, legacy_multi_node, false),
    DEFINE_PROP_BOOL("x-amd-topoext-features-only", X86Vcpu, amd_topoext_features_only, true),
    DEFINE_PROP_BOOL("x-arch-cap-always-on", X86Vcpu, arch_cap_always_on, false),
    DEFINE_PROP_BOOL("x-consistent-cache", X86Vcpu, consistent_cache, true),
    DEFINE_PROP_BOOL("x-l1-cache-per-thread", X86Vcpu, l1_cache_per_thread, true),
    DEFINE_PROP_BOOL("x-pdcm-on-even-without-pmu", X86Vcpu, pdcm_on_even_without_pmu, false),
    DEFINE_PROP_BOOL("x-vendor-cpuid-only", X86Vcpu, vendor_cpuid_only, true),
    DEFINE_PROP_BOOL("x-vendor-cpuid-only-v2", X86Vcpu, vendor_cpuid_only_v2, true),
    DEFINE_PROP_UINT32("phys-bits", X86Vcpu, phys_bits, 0),
    DEFINE_PROP_UINT32("guest-phys-bits", X86Vcpu, guest_phys_bits, 0xFFFFFFFF),
    DEFINE_PROP_BOOL("host-phys-bits", X86Vcpu, host_phys_bits, false),
    DEFINE_PROP_UINT8("host-phys-bits-limit", X86Vcpu, host_phys_bits_limit, 0),
    DEFINE_PROP_UINT32("level-func7", X86Vcpu, user_level_func7, 0xFFFFFFFF),
    DEFINE_PROP_UINT32("level", X86Vcpu, user_level, 0xFFFFFFFF),
    DEFINE_PROP_UINT32("xlevel", X86Vcpu, user_xlevel, 0xFFFFFFFF),
    DEFINE_PROP_UINT32("xlevel2", X86Vcpu, user_xlevel2, 0xFFFFFFFF),
    DEFINE_PROP_UINT32("min-level", X86Vcpu, min_level, 0),
    DEFINE_PROP_UINT32("min-xlevel", X86Vcpu, min_xlevel, 0),
    DEFINE_PROP_UINT32("min-xlevel2", X86Vcpu, min_xlevel2, 0),
    DEFINE_PROP_UINT64("ucode-rev", X86Vcpu, ucode_rev, 0),
    DEFINE_PROP_BOOL("lmce", X86Vcpu, enable_lmce, false),
    DEFINE_PROP_BOOL("l3-cache", X86Vcpu, enable_l3_cache, true),
    DEFINE_PROP_BOOL("legacy-cache", X86Vcpu, legacy_cache, true),
    DEFINE_PROP_BOOL("cpuid-0xb", X86Vcpu, enable_cpuid_0xb, true),
    DEFINE_PROP_BOOL("x-force-cpuid-0x1f", X86Vcpu, force_cpuid_0x1f, false),
};

// These are added object by object in max_x86_cpu_initfn instead of through the common class, so
// they exist on "max" and on "host", which derives from it, but not on the named models.
const DeviceProperty max_x86_cpu_properties[] = {
    DEFINE_PROP_BOOL("migratable", X86Vcpu, migratable, true),
    DEFINE_PROP_BOOL("host-cache-info", X86Vcpu, host_cache_info, false),
};

// ---------------------------------------------------------------------------
// Instance and class initialisation

// Where each extended-state component sits in a standard XSAVE image: under
// the hypervisor its own layout (leaf 0xD, which the guest's XSAVE writes),
// otherwise the architectural one that the translator's helpers use.
static void x86_cpu_fix_xsave_offsets(void)
{
    // The table is shared by all vCPUs, so it is first put back to the architectural layout.
    // Components that the loop below skips keep these offsets.
    x86_xsave_layout_standard();
    const char *accel = current_accel_name();
    if (!accel || g_ascii_strcasecmp(accel, "whpx")) {
        return;
    }
    // Components 0 and 1, x87 and SSE, have fixed places in the legacy area at the start of the
    // image. Leaf 0xD describes an offset for components from 2 up.
    for (int i = 2; i < XSAVE_COMPONENTS; i++) {
        XsaveComponent *c = &x86_ext_save_areas[i];
        uint32_t size = whpx_get_supported_cpuid(0xD, (uint32_t)i, R_EAX);
        // A zero size means that one side does not have this component, so there is no offset to
        // take over.
        if (!c->size || !size) {
            continue;
        }
        // A different size means the guest's image does not match the structure this program reads
        // and writes for the component. Going on would corrupt saved state, so the process stops.
        if (size != c->size) {
            error_report("the hypervisor's extended-state component %d has %u bytes, expected %u", i,
                         size, c->size);
            abort();
        }
        // For these subleaves, EBX holds the component's offset in the standard, non-compacted
        // format.
        c->offset = whpx_get_supported_cpuid(0xD, (uint32_t)i, R_EBX);
    }
}

// The values of the vCPU's model and version.
static void x86_cpu_load_model(X86Vcpu *cpu, const X86CpuModelEntry *model)
{
    // Values are resolved into a local structure first and then copied to the vCPU. The copy
    // replaces whole feature words, so it must come before anything that adds its own defaults or
    // user settings.
    X86ModelValues mv;
    Error *err = NULL;
    if (!x86_model_values(model->cpudef, model->version, &mv, &err)) {
        // The catalogue is checked by its tests; a failure here is a fault.
        error_report_err(err);
        abort();
    }
    cpu->min_level = mv.min_level;
    cpu->min_xlevel = mv.min_xlevel;
    cpu->env.vendor1 = mv.vendor[0];
    cpu->env.vendor2 = mv.vendor[1];
    cpu->env.vendor3 = mv.vendor[2];
    cpu->env.version = mv.version;
    memcpy(cpu->env.model_id, mv.model_id, sizeof(cpu->env.model_id));
    memcpy(cpu->env.features, mv.features, sizeof(cpu->env.features));
    cpu->legacy_cache = mv.legacy_cache;
    cpu->avx10_version = mv.avx10_version;
    cpu->force_cpuid_0x1f = mv.force_cpuid_0x1f;
    // Model and version settings are no user requests.
    memset(cpu->explicit_features, 0, sizeof(cpu->explicit_features));
}

// The order matters: the model replaces whole feature words, so the accelerator's adjustments come
// after it. Subclass initialisers such as max_x86_cpu_initfn run after this one and see the result
// of both.
void x86_cpu_initfn(Object *obj)
{
    X86Vcpu *cpu = X86_CPU(obj);
    X86VcpuClass *xcc = (X86VcpuClass *)obj->klass;
    // The object starts out zeroed and 0 is a valid format, so the marker has to be stored before
    // any property can be set.
    cpu->lbr_fmt = lbr_fmt_unset;
    add_instance_properties(obj);
    x86_cpu_tcg_instance_init(cpu);
    x86_cpu_fix_xsave_offsets();
    // Only classes made by register_model_class have a model. "max", "base" and "host" start from
    // zeroed values.
    if (xcc->model) {
        x86_cpu_load_model(cpu, xcc->model);
    }
    // The accelerator's own defaults come on top of the model's.
    accel_cpu_instance_init(CPU(obj));
}

// Runs after x86_cpu_initfn, so the accelerator may have filled in the host's vendor and model
// name already. The fallbacks apply only to fields that are still empty, and would otherwise
// overwrite the host's identity.
void max_x86_cpu_initfn(Object *obj)
{
    X86Vcpu *cpu = X86_CPU(obj);
    X86CpuArchState *env = &cpu->env;
    ydev_property_add_static(DEVICE(obj), &max_x86_cpu_properties[0]);
    ydev_property_add_static(DEVICE(obj), &max_x86_cpu_properties[1]);
    if (!env->vendor1 && !env->vendor2 && !env->vendor3) set_vendor(obj, "AuthenticAMD", NULL);
    if (!env->model_id[0]) x86_cpu_model_id_set(env->model_id, "YAVO TCG CPU version 2.5+");
}

bool has_work_hook(CPUState *cs) { return x86_cpu_has_work(cs); }
// A vCPU asleep in MWAIT is looked at every millisecond for a write to
// its line.
uint32_t halt_poll_hook(CPUState *cs) { return X86_CPU(cs)->env.mwait_sleeping ? 1 : 0; }

bool paging_enabled_hook(const CPUState *cs)
{
    // Bit 31 of CR0 is PG. The cast drops const for the object conversion; nothing is written.
    return X86_CPU(const_cast<CPUState *>(cs))->env.cr[0] & (1ull << 31);
}

// The dump layer hands its mapping list through the common CPU hook.
bool memory_mapping_hook(CPUState *cs, GuestMemoryMappingList *list, Error **errp)
{
    return x86_cpu_get_memory_mapping(cs, (GuestMappingList *)list, errp);
}

// The operations table takes the address of this pointer, not the description itself, so the
// pointer needs static storage.
const SavedStateDescription *const x86_cpu_saved_state = &vmstate_x86_cpu;

// In SMM (secure accesses) the vCPU sees its SMM view, address space 1.
int x86_asidx_from_attrs(CPUState *, uint64_t attrs)
{
    return (attrs & MEMATTR_SECURE) ? 1 : 0;
}

// One table is shared by all x86 CPU classes. C++ requires designated initialisers in the order
// the members are declared, so a new hook must go in its proper place.
const SysemuCPUOps i386_sysemu_ops = {
    .has_work = has_work_hook,
    .halt_poll_ms = halt_poll_hook,
    .get_memory_mapping = memory_mapping_hook,
    .get_paging_enabled = paging_enabled_hook,
    .translate_for_debug = x86_cpu_translate_for_debug,
    .asidx_from_attrs = x86_asidx_from_attrs,
    .write_elf32_note = x86_cpu_write_elf32_note,
    .write_elf64_note = x86_cpu_write_elf64_note,
    .write_elf32_yavonote = x86_cpu_write_elf32_yavonote,
    .write_elf64_yavonote = x86_cpu_write_elf64_yavonote,
    .extra_vmsd = &x86_cpu_saved_state,
};

ObjectClass *class_by_name_hook(const char *model) { return x86_cpu_class_by_name(model); }

void parse_features_hook(const char *type_name, char *features, Error **errp)
{
    x86_cpu_parse_featurestr(type_name, features, errp);
}

void list_cpus_hook(void)
{
    GString *out = x86_cpu_list_text();
    fputs(out->str, stdout);
    g_string_free(out, TRUE);
}

// The architectural id is the APIC id, which need not equal cpu_index. It reads 0xFFFFFFFF until
// somebody assigns it.
int64_t get_arch_id_hook(CPUState *cs) { return X86_CPU(cs)->apic_id; }

// The program counter is EIP. In real mode (as after reset, with CS based
// at 0xffff0000) a start address is linear: CS is based at its 64 KiB block
// so that CS base + EIP is the address.
void set_pc_hook(CPUState *cs, vaddr value)
{
    X86CpuArchState *env = &X86_CPU(cs)->env;
    // CR0 bit 0 is PE. For 0x000F1234 in real mode the base becomes 0xF0000, the selector 0xF000
    // and EIP 0x1234. With PE set, CS stays as it is and the value goes to EIP whole.
    if (!(env->cr[0] & 1)) {
        env->segs[R_CS].base = (uint32_t)value & 0xffff0000u;
        // The mask keeps 16 bits: a base of 0xFFFF0000 gives selector 0xF000, the same pair that
        // reset stores.
        env->segs[R_CS].selector = (uint32_t)(env->segs[R_CS].base >> 4) & 0xffff;
        value &= 0xffff;
    }
    env->eip = value;
}

void dump_state_hook(CPUState *cs, FILE *f, int flags)
{
    GString *out = g_string_new(NULL);
    // The halted state lives in the common CPU structure and not in env, so it is passed
    // separately.
    x86_cpu_dump_state(&X86_CPU(cs)->env, cs->halted, out, flags);
    fputs(out->str, f);
    g_string_free(out, TRUE);
}

// Filled once by x86_cpu_common_class_init and read by x86_cpu_reset_hold, which uses it to run
// the parent's hold phase that it replaced.
ResettablePhases parent_reset_phases;

void reset_hold_hook(Object *obj, ResetType type) { x86_cpu_reset_hold(obj, (int)type); }

// Fills in a version when none was set, then does the common realization. This has to come first:
// x86_cpu_realizefn tests the family before enabling machine checks, and its closing reset copies
// the version word to EDX.
void max_x86_cpu_realize(DeviceState *dev, Error **errp)
{
    X86Vcpu *cpu = X86_CPU(dev);
    uint32_t *v = &cpu->env.version;
    // Family 0 stands for "not set". A family from the user or the host keeps the whole version
    // word, including its model and stepping.
    if (x86_cpu_version_get_family(*v) == 0) {
        int w;
        uint64_t m;
        x86_feature_lookup("lm", &w, &m);
        bool lm = (cpu->env.features[w] & m) != 0;
        // With long mode the result is family 15, model 107, stepping 1; without it, family 6,
        // model 6, stepping 3.
        x86_cpu_version_set_family(v, lm ? 15 : 6, NULL);
        x86_cpu_version_set_model(v, lm ? 107 : 6, NULL);
        x86_cpu_version_set_stepping(v, lm ? 1 : 3, NULL);
    }
    x86_cpu_realizefn(dev, errp);
}

void x86_cpu_common_class_init(ObjectClass *oc, void *data)
{
    X86VcpuClass *xcc = (X86VcpuClass *)oc;
    CPUClass *cc = &xcc->parent_class;
    DeviceClass *dc = &cc->parent_class;
    // The parent's handlers are saved before they are replaced. Swapping these steps would make
    // realize and unrealize call themselves without end.
    xcc->parent_realize = dc->realize;
    xcc->parent_unrealize = dc->unrealize;
    dc->realize = x86_cpu_realizefn;
    dc->unrealize = x86_cpu_unrealizefn;
    ResettableClass *rc = RESETTABLE_CLASS(oc);
    // Only the hold phase is replaced; null leaves the enter and exit phases to the parent.
    resettable_class_set_parent_phases(rc, NULL, reset_hold_hook, NULL, &parent_reset_phases);
    device_class_set_props(dc, x86_cpu_properties);
    dc->user_creatable = true;
    cc->class_by_name = class_by_name_hook;
    cc->sysemu_ops = &i386_sysemu_ops;
    cc->parse_features = parse_features_hook;
    cc->get_arch_id = get_arch_id_hook;
    cc->list_cpus = list_cpus_hook;
    cc->set_pc = set_pc_hook;
    cc->dump_state = dump_state_hook;
    cc->gdb_read_register = x86_cpu_gdb_read_register;
    cc->gdb_write_register = x86_cpu_gdb_write_register;
    x86_cpu_tcg_class_init(cc);
    for (const char *n : {"family", "model", "stepping"})
        object_class_property_add(oc, n, "int", get_version_field, set_version_field, NULL, NULL);
    object_class_property_add_str(oc, "vendor", get_vendor, set_vendor);
    object_class_property_add_str(oc, "model-id", get_model_id, set_model_id);
    object_class_property_add(oc, "tsc-frequency", "int", get_tsc_frequency, set_tsc_frequency,
                              NULL, NULL);
    object_class_property_add(oc, "avx10-version", "uint8", get_avx10_version,
                              set_avx10_version, NULL, NULL);
    // Comes after the device and identity properties, because names already taken are skipped here
    // while the calls above do not check.
    add_flag_properties(oc);
    object_class_property_add(oc, "unavailable-features", "strList", get_unavailable_features,
                              NULL, NULL, NULL);
}

void x86_cpu_base_class_init(ObjectClass *oc, void *data)
{
    X86VcpuClass *xcc = (X86VcpuClass *)oc;
    xcc->static_model = true;
    xcc->migration_safe = true;
    xcc->model_description = "base CPU model type with no features enabled";
    // Sort key for x86_cpu_list_compare. Named models leave it at 0 and come first, then "base"
    // and "host" at 8, then "max" at 9.
    xcc->ordering = 8;
}

// Replaces realize but leaves parent_realize alone. The chain is then max_x86_cpu_realize,
// x86_cpu_realizefn and the generic device handler saved by the common class.
void max_x86_cpu_class_init(ObjectClass *oc, void *data)
{
    X86VcpuClass *xcc = (X86VcpuClass *)oc;
    xcc->ordering = 9;
    xcc->max_features = true;
    ((DeviceClass *)oc)->realize = max_x86_cpu_realize;
    xcc->model_description = "Enables all features supported by the accelerator in the current host";
}

// The class structure starts as a copy of the "max" class, so max_features and the realize
// override are inherited. Only the differences are set here.
void host_cpu_class_init(ObjectClass *oc, void *data)
{
    X86VcpuClass *xcc = (X86VcpuClass *)oc;
    xcc->host_cpuid_required = true;
    xcc->ordering = 8;
    xcc->model_description = "processor with all supported host features ";
}

void x86_cpu_cpudef_class_init(ObjectClass *oc, void *data)
{
    X86VcpuClass *xcc = (X86VcpuClass *)oc;
    // The class keeps a pointer to the entry and does not copy it. A non-null model also tells
    // x86_cpu_initfn to load values.
    xcc->model = (X86CpuModelEntry *)data;
    xcc->migration_safe = true;
    xcc->parent_class.deprecation_text = xcc->model->cpudef->deprecation_note;
}

// Registers one CPU type for one name of a model. Several types can share a definition and differ
// in version, note and alias status.
void register_model_class(const X86ModelDefinition *def, const char *name, int version,
                          const char *note, bool is_alias)
{
    // Handed over as class data and later kept by the class, so it must not be freed after
    // registration.
    X86CpuModelEntry *m = g_new0(X86CpuModelEntry, 1);
    m->cpudef = def;
    m->version = version;
    m->note = note;
    m->is_alias = is_alias;
    char *type = g_strdup_printf("%s" X86_CPU_TYPE_SUFFIX, name);
    TypeDescriptor ti = {};
    ti.name = type;  // the type system keeps its own copy
    ti.parent = TYPE_X86_CPU;
    ti.class_init = x86_cpu_cpudef_class_init;
    ti.class_data = m;
    type_register_static(&ti);
    g_free(type);
}

void x86_cpu_register_types(void)
{
    static const TypeDescriptor x86_cpu_type = {
        .name = TYPE_X86_CPU,
        .parent = TYPE_CPU,
        .instance_size = sizeof(X86Vcpu),
        .instance_align = 16,
        .instance_init = x86_cpu_initfn,
        .abstract = true,
        .class_size = sizeof(X86VcpuClass),
        .class_init = x86_cpu_common_class_init,
    };
    type_register_static(&x86_cpu_type);

    // Each model yields its plain name, one type per version and one more per version alias. A
    // model with two versions and an alias on the second gives four types. The plain name stays an
    // alias with an automatic version, to be resolved when it is used.
    for (size_t i = 0; i < x86_model_count(); i++) {
        const X86ModelDefinition *def = x86_model_get(i);
        register_model_class(def, def->name, X86_CPU_VERSION_AUTO, NULL, true);
        int latest = x86_model_latest_version(def);
        for (int v = 1; v <= latest; v++) {
            const X86ModelVersion *ver = x86_model_version(def, v);
            char *vname = x86_model_versioned_name(def, v);
            // A version number without its own record is still registered, just without a note.
            register_model_class(def, vname, v, ver ? ver->note : NULL, false);
            g_free(vname);
            if (ver && ver->alias) register_model_class(def, ver->alias, v, ver->note, true);
        }
    }

    static const TypeDescriptor fixed_types[] = {
        {.name = "max" X86_CPU_TYPE_SUFFIX, .parent = TYPE_X86_CPU,
         .instance_init = max_x86_cpu_initfn, .class_init = max_x86_cpu_class_init},
        {.name = "base" X86_CPU_TYPE_SUFFIX, .parent = TYPE_X86_CPU,
         .class_init = x86_cpu_base_class_init},
        {.name = "host" X86_CPU_TYPE_SUFFIX, .parent = "max" X86_CPU_TYPE_SUFFIX,
         .class_init = host_cpu_class_init},
    };
    // The count must match the array above, or the last type is missed or memory behind the array
    // is read.
    type_register_static_array(fixed_types, 3);
}

}  // namespace

type_init(x86_cpu_register_types)

ObjectClass *x86_cpu_class_by_name(const char *model)
{
    if (!model) return NULL;
    // The suffix is added here, so callers pass the bare model name. The class that comes back
    // belongs to the type system and is not to be freed.
    char *type = g_strdup_printf("%s" X86_CPU_TYPE_SUFFIX, model);
    ObjectClass *oc = object_class_by_name(type);
    g_free(type);
    // The lookup covers all registered types, so the abstract base and types that are no x86 CPU
    // are turned away and look like an unknown model to the caller.
    if (oc && (object_class_is_abstract(oc) || !object_class_dynamic_cast(oc, TYPE_X86_CPU)))
        return NULL;
    return oc;
}

// Removes the type suffix and returns a new string that the caller frees. A name without the
// suffix is copied whole.
char *x86_cpu_class_get_model_name(const X86VcpuClass *cc)
{
    const char *type = object_class_get_name((ObjectClass *)cc);
    size_t n = strlen(type), s = strlen(X86_CPU_TYPE_SUFFIX);
    // The length test must come first: for a name shorter than the suffix the pointer would lie
    // before the string.
    if (n < s || strcmp(type + n - s, X86_CPU_TYPE_SUFFIX)) return g_strdup(type);
    return g_strndup(type, n - s);
}

// Returns the versioned name behind an alias, or null for a class that is no alias. The caller
// frees the result.
char *x86_cpu_class_resolved_name(const X86VcpuClass *cc)
{
    if (!cc->model || !cc->model->is_alias) return NULL;
    // The entry may hold the automatic version, which has to become a real number before a name
    // can be built from it.
    int v = x86_model_resolve_version(cc->model->cpudef, cc->model->version);
    return x86_model_versioned_name(cc->model->cpudef, v);
}

// Picks the one request to serve next and returns its bit, or 0 if all are blocked. The order of
// the tests is the priority: with an NMI and a hard interrupt both open, the NMI is returned and
// the other request waits for a later call.
int x86_cpu_pending_interrupt(CPUState *cs, int request)
{
    const X86CpuArchState *env = &X86_CPU(cs)->env;
    if (request & CPU_INTERRUPT_POLL) return CPU_INTERRUPT_POLL;
    if (request & CPU_INTERRUPT_SIPI) return CPU_INTERRUPT_SIPI;
    // With the global interrupt flag clear, everything below is held back. Poll and SIPI are
    // tested above because they must get through regardless.
    if (!(env->hflags2 & HF2_GIF_MASK)) return 0;
    if ((request & CPU_INTERRUPT_SMI) && !(env->hflags & HF_SMM_MASK)) return CPU_INTERRUPT_SMI;
    if ((request & CPU_INTERRUPT_NMI) && !(env->hflags2 & HF2_NMI_MASK)) return CPU_INTERRUPT_NMI;
    if (request & CPU_INTERRUPT_MCE) return CPU_INTERRUPT_MCE;
    // Bit 0x200 of EFLAGS is IF. The inhibit flag covers the shadow after instructions such as
    // STI, during which an interrupt must wait although IF is set.
    bool if_open = (env->eflags & 0x200) && !(env->hflags & HF_INHIBIT_IRQ_MASK);
    if (request & CPU_INTERRUPT_HARD) {
        // With virtual interrupt masking on, the host's saved interrupt flag decides and the
        // guest's IF does not count. If the request is not taken, the virtual interrupt below
        // still gets its chance.
        bool taken = (env->hflags2 & HF2_VINTR_MASK) ? (env->hflags2 & HF2_HIF_MASK) != 0 : if_open;
        if (taken) return CPU_INTERRUPT_HARD;
    }
    if ((request & CPU_INTERRUPT_VIRQ) && (env->hflags2 & HF2_VGIF_MASK) && if_open)
        return CPU_INTERRUPT_VIRQ;
    return 0;
}

// The translator's reading of an MWAIT's monitored line; weak: programs
// without it never sleep in MWAIT.
bool x86_monitor_line_changed(X86CpuArchState *env) __attribute__((weak));

bool x86_cpu_has_work(CPUState *cs)
{
    // Pending interrupts come first, so they wake a vCPU in MWAIT even when its monitored line has
    // not changed.
    if (x86_cpu_pending_interrupt(cs, (int)cs->interrupt_request) != 0) {
        return true;
    }
    X86CpuArchState *env = &X86_CPU(cs)->env;
    // The weak function's address is null when nothing defines it, so it must be tested before the
    // call.
    return env->mwait_sleeping && x86_monitor_line_changed && x86_monitor_line_changed(env);
}

// Checks the configuration and brings the vCPU to life. Expansion comes before filtering, and both
// come before anything that tests a feature bit. Each failure sets errp and returns before the
// reset callback is registered.
void x86_cpu_realizefn(DeviceState *dev, Error **errp)
{
    X86Vcpu *cpu = X86_CPU(dev);
    X86VcpuClass *xcc = (X86VcpuClass *)OBJECT(dev)->klass;
    X86CpuArchState *env = &cpu->env;
    int w;
    uint64_t m;

    if (cpu->vendor_cpuid_only_v2 && !cpu->vendor_cpuid_only) {
        error_setg(errp, "x-vendor-cpuid-only-v2 property depends on x-vendor-cpuid-only");
        return;
    }
    if (cpu->apic_id == 0xFFFFFFFF) {
        error_setg(errp, "apic-id property was not initialized properly");
        return;
    }
    if (!x86_cpu_expand_features(cpu, errp)) return;
    // The format goes into the low six bits of feature word 25. This sits after expansion, so that
    // the value is not replaced, and before filtering, so that it is checked like the other bits.
    if (cpu->lbr_fmt != lbr_fmt_unset) {
        if (cpu->lbr_fmt > 0x3F) {
            error_setg(errp, "invalid lbr-fmt");
            return;
        }
        env->features[25] = (env->features[25] & ~0x3Full) | cpu->lbr_fmt;
    }
    // Filtering takes place with any setting, as it stands first in the condition. Removed
    // features become an error only with "enforce"; "check" merely changes the argument passed to
    // the filter.
    if (x86_cpu_filter_features(cpu, cpu->check_cpuid || cpu->enforce_cpuid) && cpu->enforce_cpuid) {
        const char *accel = current_accel_name();
        bool tcg = accel && (!g_ascii_strcasecmp(accel, "tcg") || !g_ascii_strcasecmp(accel, "ytest"));
        error_setg(errp, tcg ? "TCG doesn't support requested features"
                             : "Host doesn't support requested features");
        return;
    }
    char vendor[13];
    const uint32_t vw[3] = {env->vendor1, env->vendor2, env->vendor3};
    x86_cpu_vendor_get(vw, vendor);
    bool amd = !strcmp(vendor, "AuthenticAMD");
    // On AMD, the masked bits of word 6 repeat those of word 0. A bit clear in word 0 is cleared
    // in word 6 too, and bits outside the mask keep their value. Running after the filter makes
    // the copy show what was left.
    if (amd) env->features[6] = (env->features[6] & ~0x0183F3FFull) | (env->features[0] & 0x0183F3FFull);

    if (xcc->host_cpuid_required) {
        const char *accel = current_accel_name();
        if (accel && (!g_ascii_strcasecmp(accel, "tcg") || !g_ascii_strcasecmp(accel, "ytest"))) {
            char *name = x86_cpu_class_get_model_name(xcc);
            error_setg(errp, "CPU model '%s' requires KVM or HVF", name);
            g_free(name);
            return;
        }
    }
    // The default marker becomes 0, meaning "not given". Left as it is, it would fail the range
    // checks below although the user set nothing.
    if (cpu->guest_phys_bits == 0xFFFFFFFF) cpu->guest_phys_bits = 0;
    cpu->mwait_ecx |= 3;
    // Zero means no revision was given, so a user's own value is kept.
    if (!cpu->ucode_rev) cpu->ucode_rev = amd ? 0x01000065 : 0x100000000ull;

    x86_feature_lookup("lm", &w, &m);
    if (env->features[w] & m) {
        if (cpu->phys_bits && cpu->phys_bits < 32) {
            error_setg(errp, "phys-bits should be at least 32 (but is %u)", cpu->phys_bits);
            return;
        }
        // The default is filled in before the guest width is compared with it. With phys-bits
        // unset and guest-phys-bits=48, the check fails because 48 is above 40.
        if (!cpu->phys_bits) cpu->phys_bits = 40;
        if (cpu->guest_phys_bits &&
            (cpu->guest_phys_bits > cpu->phys_bits || cpu->guest_phys_bits < 32)) {
            error_setg(errp, "guest-phys-bits should be between 32 and %u  (but is %u)",
                       cpu->phys_bits, cpu->guest_phys_bits);
            return;
        }
    } else {
        // Without long mode the width follows from the features, so any value given by the user is
        // refused instead of being silently replaced.
        if (cpu->phys_bits) {
            error_setg(errp, "phys-bits is not user-configurable in 32 bit");
            return;
        }
        if (cpu->guest_phys_bits) {
            error_setg(errp, "guest-phys-bits is not user-configurable in 32 bit");
            return;
        }
        int pw, sw;
        uint64_t pm, sm;
        x86_feature_lookup("pae", &pw, &pm);
        x86_feature_lookup("pse36", &sw, &sm);
        // Either extension gives 36-bit physical addresses; without both, the limit is 32 bits.
        cpu->phys_bits = ((env->features[pw] & pm) || (env->features[sw] & sm)) ? 36 : 32;
    }

    // Turning the legacy cache tables off needs cache data from the model's version. Classes
    // without a model, such as "max" and "base", have none and are refused here.
    if (!cpu->legacy_cache && !(xcc->model && x86_model_version_cache_info(xcc->model->cpudef, xcc->model->version))) {
        char *name = x86_cpu_class_get_model_name(xcc);
        error_setg(errp, "CPU model '%s' doesn't support legacy-cache=off", name);
        g_free(name);
        return;
    }

    // Machine checks: 10 banks with MCG_CTL and software error recovery.
    int mw, aw;
    uint64_t mm, am;
    x86_feature_lookup("mce", &mw, &mm);
    x86_feature_lookup("mca", &aw, &am);
    if (x86_cpu_version_get_family(env->version) > 5 && (env->features[mw] & mm) &&
        (env->features[aw] & am)) {
        // The low byte, 0x0A, is the bank count and must agree with the loop below. Bit 27
        // announces local machine checks.
        cpu->mcg_cap = 0x0100010A | (cpu->enable_lmce ? 0x08000000 : 0);
        cpu->mcg_ctl = ~0ull;
        // A bank takes four slots, control register first, so bank 2 starts at index 8. These
        // fields lie outside env, so the clearing in x86_cpu_reset_hold does not reach them.
        for (int b = 0; b < 10; b++) cpu->mce_banks[b * 4] = ~0ull;
    }

    if (!x86_cpu_tcg_realize(cpu, errp)) return;
    int aw2;
    uint64_t am2;
    x86_feature_lookup("apic", &aw2, &am2);
    // With several vCPUs an APIC is made even if the flag is off: the secondary ones start halted
    // and wait for INIT and SIPI, which arrive through it.
    if ((env->features[aw2] & am2) || (current_machine && current_machine->smp.cpus > 1)) {
        if (!x86_cpu_apic_create(cpu, errp)) return;
        if (!x86_cpu_apic_realize(cpu, errp)) return;
    }
    if (xcc->parent_realize) {
        // The parent's realize returns nothing and errp may be null, so a local error is needed to
        // notice a failure.
        Error *err = NULL;
        xcc->parent_realize(dev, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }
    // Registered after all steps that can fail, so a vCPU that was not realized leaves no callback
    // behind.
    yavo_register_reset(x86_cpu_machine_reset_cb, cpu);
    // Puts the vCPU in its power-on state right away, without waiting for a machine reset.
    cpu_reset(CPU(dev));
}

void x86_cpu_machine_reset_cb(void *opaque)
{
    cpu_reset(CPU(opaque));
    x86_cpu_after_reset(X86_CPU(opaque));
}

void x86_cpu_after_reset(X86Vcpu *cpu)
{
    // Null when the vCPU runs without a local APIC.
    if (cpu->apic_state) device_cold_reset(DEVICE(cpu->apic_state));
}

const char *apic_get_class(Error **)
{
    // The hypervisor accelerator always runs the local APIC itself.
    return whpx_irqchip_in_kernel ? "whpx-apic" : "apic";
}

// Tells the APIC code whether its CPU offers x2APIC. The lookup result is tested first, as the
// word and mask are meaningless for an unknown name.
static bool cpu_apic_has_x2apic(X86Vcpu *cpu)
{
    int w;
    uint64_t m;
    return x86_feature_lookup("x2apic", &w, &m) && (cpu->env.features[w] & m);
}

// Creates the local APIC as a child of the vCPU and links the two, but does not realize it. A true
// result does not prove that there is one: apic_state stays null when the type is not registered.
bool x86_cpu_apic_create(X86Vcpu *cpu, Error **errp)
{
    const char *type = apic_get_class(errp);
    if (!object_class_by_name(type)) {
        // A program built without the interrupt controllers (the CPU
        // model's own tests) runs its vCPUs without a local APIC.
        return true;
    }
    // A global hook. It gets the same function for each vCPU, so storing it again changes nothing.
    apic_cpu_has_x2apic = cpu_apic_has_x2apic;
    Object *apic = object_new(type);
    object_property_add_child(OBJECT(cpu), "lapic", apic);
    object_unref(apic);  // the child property owns it
    LocalApic *s = APIC_COMMON(apic);
    // A plain pointer without a reference of its own; the child property keeps the object alive.
    cpu->apic_state = s;
    s->cpu = cpu;
    // The register combines the page address with flag bits below bit 12, which is why the mapping
    // code masks those off.
    s->apicbase = APIC_DEFAULT_ADDRESS | MSR_IA32_APICBASE_ENABLE;
    return object_property_set_uint(apic, "id", cpu->apic_id, errp);
}

bool x86_cpu_apic_realize(X86Vcpu *cpu, Error **errp)
{
    // Set once the shared window is mapped, so later vCPUs do not map a second one.
    static bool apic_mmio_mapped;
    LocalApic *s = cpu->apic_state;
    if (!s) return true;
    if (!ydev_realize(DEVICE(s), nullptr, errp)) return false;
    // One window serves every CPU: its handlers work on the accessing
    // CPU's own APIC. It lies above whatever else is mapped there.
    // Without a machine (a CPU model's own tests) there is no address
    // space to map it in.
    if (!apic_mmio_mapped && memory_region_size(&s->mmio) && get_system_memory()) {
        // The low 12 bits hold flags such as the enable bit and are removed to get the page
        // address. The priority of 4096 places the window over other regions there.
        memory_region_add_subregion_overlap(get_system_memory(), s->apicbase & ~(uint64_t)0xFFF,
                                            &s->mmio, 4096);
        apic_mmio_mapped = true;
    }
    return true;
}

// Undoes realization. The reset callback goes first, so that a machine reset cannot reach a vCPU
// that is being taken down, and the generic handler goes last.
void x86_cpu_unrealizefn(DeviceState *dev)
{
    X86VcpuClass *xcc = (X86VcpuClass *)OBJECT(dev)->klass;
    // The entry is found by function and pointer. It was registered with the X86Vcpu pointer,
    // which is the same address as the device.
    yavo_unregister_reset(x86_cpu_machine_reset_cb, dev);
    X86Vcpu *cpu = X86_CPU(dev);
    if (cpu->apic_state && DEVICE(cpu->apic_state)->realized) ydev_unrealize(DEVICE(cpu->apic_state));
    if (xcc->parent_unrealize) xcc->parent_unrealize(dev);
}

void x86_cpu_reset_hold(Object *obj, int type)
{
    X86Vcpu *cpu = X86_CPU(obj);
    X86CpuArchState *env = &cpu->env;
    // The parent's phase runs first, so the values stored below are the final ones. It may be
    // null.
    if (parent_reset_phases.hold) parent_reset_phases.hold(obj, (ResetType)type);

    // Everything from the registers to the pending-NMI flag (registers,
    // MSRs, debug and SVM state) goes back to zero before the power-on
    // values are stored; the model values behind it stay.
    memset(env, 0, offsetof(X86CpuArchState, nmi_pending) + sizeof(env->nmi_pending));
    // No event is being delivered: the first exception is no double fault.
    env->old_exception = -1;

    env->hflags = 0;
    // Both global interrupt flags start set. Otherwise x86_cpu_pending_interrupt would hold back
    // everything except poll and SIPI.
    env->hflags2 = HF2_GIF_MASK | HF2_VGIF_MASK;
    env->hflags |= HF_ADDSEG_MASK;  // real mode
    // CR0 gets CD, NW and ET, with paging and protection off. The helper also updates state
    // derived from CR0, so it has to follow the assignments to hflags above.
    cpu_x86_update_cr0(cpu, 0x60000010);
    // All ones masks no address bit, so the A20 line is open.
    env->a20_mask = ~0ull;
    // SMRAM starts at the default base; SMM itself is left (hflags above).
    env->smbase = 0x30000;
    env->msr_smi_count = 0;
    env->int_ctl = 0;
    env->idt.limit = env->gdt.limit = 0xFFFF;
    env->ldt.limit = 0xFFFF;
    env->ldt.flags = 0x8200;
    env->tr.limit = 0xFFFF;
    env->tr.flags = 0x8B00;
    // CS base 0xFFFF0000 plus EIP 0xFFF0 gives 0xFFFFFFF0, the reset vector 16 bytes below 4 GiB.
    // The base does not follow from selector 0xF000 as usual in real mode, so it is stored
    // explicitly.
    env->segs[R_CS] = SegmentCache{0xF000, 0xFFFF0000, 0xFFFF, 0x9B00};
    for (int s : {R_DS, R_ES, R_SS, R_FS, R_GS}) env->segs[s] = SegmentCache{0, 0, 0xFFFF, 0x9300};
    env->eip = 0xFFF0;
    // After reset, EDX carries the processor signature: family, model and stepping.
    env->regs[R_EDX] = env->version;
    // Bit 1 of EFLAGS is reserved and reads as one.
    env->eflags = 2;
    // A tag of 1 marks the register as empty.
    for (int i = 0; i < 8; i++) env->fptags[i] = 1;
    env->fpuc = 0x37F;
    env->mxcsr = 0x1F80;
    // Some translator flags are derived from MXCSR and must be refreshed whenever it changes.
    env->hflags |= x86_mxcsr_hflags(env->mxcsr);
    env->xstate_bv = 0;
    // Eight one-byte entries, lowest first: write-back, write-through, uncached-minus and
    // uncached, then the same four again.
    env->pat = 0x0007040600070406ull;
    env->tsc = 0;
    int w;
    uint64_t m;
    bool monitor = x86_feature_lookup("monitor", &w, &m) && (env->features[w] & m);
    // Bit 0 is fast string operation. Bit 18 enables MONITOR/MWAIT and is set only if the vCPU has
    // that feature.
    env->msr_ia32_misc_enable = 1 | (monitor ? 0x40000 : 0);
    env->dr[6] = 0xFFFF0FF0;
    env->dr[7] = 0x400;
    // Bit 0 is the x87 state, which XCR0 must contain at all times. The guest enables the other
    // components itself.
    env->xcr0 = 1;
    cpu_x86_update_cr4(cpu, 0);
    env->mtrr_deftype = 0;
    memset(env->mtrr_var, 0, sizeof(env->mtrr_var));
    memset(env->mtrr_fixed, 0, sizeof(env->mtrr_fixed));
    // No event is pending or being injected.
    env->interrupt_injected = -1;
    // Vector 0 is a real exception, the divide error, so "none" has to be -1.
    env->exception_nr = -1;
    env->exception_pending = env->exception_injected = env->exception_has_payload = 0;
    env->exception_payload = 0;
    env->triple_fault_pending = 0;
    // The launch-enclave key hash Intel documents as the default, and a TSC
    // ratio of 1.0.
    static const uint64_t sgx_le_hash[4] = {0xA6053E051270B7ACull, 0x6CFBE8BA8B3B413Dull,
                                            0xC4916D99F2B3735Dull, 0xD4F8C05909F9BB3Bull};
    memcpy(env->msr_ia32_sgxlepubkeyhash, sgx_le_hash, sizeof(sgx_le_hash));
    // The ratio is fixed point with 32 fraction bits, so 1.0 is 2 to the power of 32.
    env->amd_tsc_scale_msr = 0x100000000ull;
    x86_cpu_tcg_reset(cpu);
    // Every vCPU but the first waits for INIT and SIPI.
    CPUState *cs = CPU(obj);
    // Also called with a null APIC when the vCPU has none.
    apic_designate_bsp(cpu->apic_state, cs->cpu_index == 0);
    cs->halted = cs->cpu_index > 0;
}

// Orders classes by their ordering key and then by model name. The list sort passes the elements
// themselves, so the arguments are class pointers.
gint x86_cpu_list_compare(gconstpointer a, gconstpointer b)
{
    X86VcpuClass *ca = (X86VcpuClass *)a, *cb = (X86VcpuClass *)b;
    if (ca->ordering != cb->ordering) return ca->ordering < cb->ordering ? -1 : 1;
    char *na = x86_cpu_class_get_model_name(ca), *nb = x86_cpu_class_get_model_name(cb);
    int r = strcmp(na, nb);
    g_free(na);
    g_free(nb);
    return r;
}

GString *x86_cpu_list_text(void)
{
    GString *out = g_string_new("Available CPUs:\n");
    // The list is built for the caller but the classes in it are not, so just the list cells are
    // freed at the end. False leaves out abstract types.
    GSList *classes = g_slist_sort(object_class_get_list(TYPE_X86_CPU, false), x86_cpu_list_compare);
    for (GSList *el = classes; el; el = el->next) {
        X86VcpuClass *xcc = (X86VcpuClass *)el->data;
        char *name = x86_cpu_class_get_model_name(xcc);
        char *desc;
        // The first source that applies wins: a fixed description, then the alias target, then the
        // model name from the CPUID words with an optional note.
        if (xcc->model_description) {
            desc = g_strdup(xcc->model_description);
        } else if (xcc->model && xcc->model->is_alias) {
            if (xcc->model->version == X86_CPU_VERSION_AUTO) {
                desc = g_strdup("(alias configured by machine type)");
            } else {
                char *target = x86_cpu_class_resolved_name(xcc);
                desc = g_strdup_printf("(alias of %s)", target);
                g_free(target);
            }
        } else {
            X86ModelValues mv;
            // Stays an empty string when there is no model or its values cannot be resolved.
            char model_id[49] = "";
            if (xcc->model && x86_model_values(xcc->model->cpudef, xcc->model->version, &mv, NULL))
                x86_cpu_model_id_get(mv.model_id, model_id);
            desc = xcc->model && xcc->model->note ? g_strdup_printf("%s [%s]", model_id, xcc->model->note)
                                                  : g_strdup(model_id);
        }
        if (xcc->model && xcc->model->cpudef->deprecation_note) {
            char *d = g_strdup_printf("%s (deprecated)", desc);
            g_free(desc);
            desc = d;
        }
        g_string_append_printf(out, "  %-20s  %s\n", name, desc);
        g_free(name);
        g_free(desc);
    }
    g_slist_free(classes);

    g_string_append(out, "\nRecognized CPUID flags:\n");
    // The array borrows the names from the feature tables and has no function to free them.
    GPtrArray *names = g_ptr_array_new();
    for (int w = 0; w < FEATURE_WORDS; w++) {
        const FeatureWordInfo *fi = feature_word_info(w);
        for (int bit = 0; bit < 64; bit++)
            if (fi->feat_names[bit]) g_ptr_array_add(names, (gpointer)fi->feat_names[bit]);
    }
    // Unlike the list sort above, this one passes pointers to the array slots, so one more
    // dereference is needed.
    g_ptr_array_sort(names, [](gconstpointer a, gconstpointer b) {
        return strcmp(*(const char *const *)a, *(const char *const *)b);
    });
    size_t count = 0;
    bool line_start = true;
    const char *prev = NULL;
    for (guint i = 0; i < names->len; i++) {
        const char *n = (const char *)g_ptr_array_index(names, i);
        // Comparing with the previous name is enough because equal names are adjacent after
        // sorting.
        if (prev && !strcmp(prev, n)) continue;  // a name given to two bits
        prev = n;
        size_t len = strlen(n);
        // With 70 columns counted, a three-letter name makes 74 and stays on the line, while a
        // four-letter one makes 75 and wraps. The line_start test keeps an overlong name from
        // producing an empty line first.
        if (!line_start && count + len + 1 > 74) {
            g_string_append_c(out, '\n');
            // A new line is indented by two spaces; one is counted here and the other with the
            // name.
            count = 1;
            line_start = true;
        }
        g_string_append(out, line_start ? "  " : " ");
        count += 1 + len;
        g_string_append(out, n);
        line_start = false;
    }
    g_ptr_array_free(names, TRUE);
    g_string_append(out, "\n\n");
    return out;
}

// Gives a vCPU the host's identity. Values go through the properties, so they get the same
// conversion as user input, and any failure ends the process.
void host_cpu_instance_init(X86Vcpu *cpu)
{
    Object *obj = OBJECT(cpu);
    const X86VcpuClass *xcc = (const X86VcpuClass *)object_get_class(obj);
    char vendor[13];
    int family, model, stepping;
    host_cpu_vendor_fms(vendor, &family, &model, &stepping);
    object_property_set_str(obj, "vendor", vendor, &error_abort);
    // Other classes take just the host's vendor and keep their own version and model name.
    if (!xcc->max_features) {
        return;
    }
    uint32_t brand[12];
    // Three leaves of four registers with four bytes each fill the 48-byte brand string.
    for (uint32_t i = 0; i < 3; i++) host_cpuid(0x80000002 + i, 0, &brand[4 * i]);
    char model_id[49];
    memcpy(model_id, brand, 48);
    // The brand string may use all 48 bytes, so the terminator is added here.
    model_id[48] = 0;
    object_property_set_str(obj, "model-id", model_id, &error_abort);
    object_property_set_bool(obj, "host-phys-bits", true, &error_abort);
    // A family other than zero also keeps max_x86_cpu_realize from replacing the version with its
    // defaults.
    object_property_set_int(obj, "family", family, &error_abort);
    object_property_set_int(obj, "model", model, &error_abort);
    object_property_set_int(obj, "stepping", stepping, &error_abort);
}
