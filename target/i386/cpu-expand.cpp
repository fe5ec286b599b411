/*
 * Turns the feature bits requested for a vCPU into the set it ends up with. Expansion applies the
 * command-line lists, fills in the supported bits for models that want the maximum, adds bits that
 * follow from the topology, resolves dependencies, and derives the XSAVE component words and CPUID
 * levels. Filtering compares the words with what the accelerator offers. Both pass the words to
 * the shared feature code in a temporary record and copy the outcome back. The order within
 * expansion matters, since later steps read bits that earlier ones set or clear.
 */
#include "target/i386/cpu-expand.h"

#include <assert.h>
#include <glib.h>
#include <string.h>

#include "accel/accel.h"
#include "target/i386/cpu-features.h"
#include "target/i386/cpu-model.h"
#include "target/i386/whpx-accel.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "yom/object.h"

namespace {

void hypervisor_cpuid(void *opaque, uint32_t leaf, uint32_t subleaf, uint32_t out[4])
{
    // out[] is EAX, EBX, ECX, EDX; the query numbers them EAX, ECX, EDX, EBX.
    out[0] = whpx_get_supported_cpuid(leaf, subleaf, 0);
    out[1] = whpx_get_supported_cpuid(leaf, subleaf, 3);
    out[2] = whpx_get_supported_cpuid(leaf, subleaf, 1);
    out[3] = whpx_get_supported_cpuid(leaf, subleaf, 2);
}

// For names that must be in the table: callers use `w` and `mask` without checking the result, so
// an unknown name is a programming error.
bool flag_bit(const char *name, int *w, uint64_t *mask)
{
    bool found = x86_feature_lookup(name, w, mask);
    assert(found);
    return found;
}

bool has(const X86Vcpu *cpu, const char *name)
{
    int w;
    uint64_t m;
    flag_bit(name, &w, &m);
    return (cpu->env.features[w] & m) == m;
}

void set_bits(X86Vcpu *cpu, const char *name, bool on)
{
    int w;
    uint64_t m;
    flag_bit(name, &w, &m);
    if (on) cpu->env.features[w] |= m;
    else cpu->env.features[w] &= ~m;
}

bool vendor_is(const X86Vcpu *cpu, const char *vendor)
{
    // Twelve vendor characters from three words, plus the terminator.
    char v[13];
    const uint32_t words[3] = {cpu->env.vendor1, cpu->env.vendor2, cpu->env.vendor3};
    x86_cpu_vendor_get(words, v);
    return !strcmp(v, vendor);
}

void raise_level(uint32_t *level, uint32_t value)
{
    if (*level < value) *level = value;
}

// The copy sizes come from the record's arrays, so the vCPU's arrays must have the same element
// type and length.
X86FeatureState feature_state_of(const X86Vcpu *cpu)
{
    X86FeatureState s = {};
    memcpy(s.features, cpu->env.features, sizeof(s.features));
    memcpy(s.explicit_features, cpu->explicit_features, sizeof(s.explicit_features));
    memcpy(s.filtered_features, cpu->filtered_features, sizeof(s.filtered_features));
    s.force_features = cpu->force_features;
    return s;
}

// Only the words the shared code changes go back; the explicit bits and the force flag are inputs
// to it.
void store_feature_state(X86Vcpu *cpu, const X86FeatureState &s)
{
    memcpy(cpu->env.features, s.features, sizeof(s.features));
    memcpy(cpu->filtered_features, s.filtered_features, sizeof(s.filtered_features));
}

}  // namespace

void x86_cpu_get_supported_words(X86Vcpu *cpu, uint64_t out[FEATURE_WORDS])
{
    const char *accel = current_accel() ? current_accel_name() : nullptr;
    // A machine that translates takes the translator's words even where
    // the process also holds a hypervisor partition.
    if (accel && (!g_ascii_strcasecmp(accel, "tcg") || !g_ascii_strcasecmp(accel, "ytest"))) {
        for (int w = 0; w < FEATURE_WORDS; w++) out[w] = feature_word_info(w)->tcg_features;
    } else if (whpx_partition()) {
        x86_supported_words_from_cpuid(hypervisor_cpuid, nullptr, out);
    } else {
        for (int w = 0; w < FEATURE_WORDS; w++) out[w] = ~0ull;
        // Returns before the SGX, vendor and migration masks, so without an accelerator nothing is
        // held back.
        return;
    }
    int w;
    uint64_t m;
    flag_bit("sgx", &w, &m);
    out[w] &= ~m;
    flag_bit("sgxlc", &w, &m);
    out[w] &= ~m;
    if (!cpu) return;
    if (vendor_is(cpu, "AuthenticAMD")) {
        flag_bit("arch-capabilities", &w, &m);
        out[w] &= ~m;
    } else {
        // Word 8 holds the AMD machine-check recovery bits, `overflow-recov` and `succor`, so
        // other vendors get none of it.
        out[8] = 0;
    }
    if (cpu->migratable) {
        for (int i = 0; i < FEATURE_WORDS; i++) {
            const FeatureWordInfo *f = feature_word_info(i);
            uint64_t named = 0;
            for (int bit = 0; bit < 64; bit++)
                if (f->feat_names[bit]) named |= 1ull << bit;
            // A named bit may migrate unless it is listed as unmigratable; an unnamed one only if
            // `migratable_flags` has it. Word 21 has no names and keeps 0xE02FF that way.
            uint64_t keep = f->migratable_flags | (named & ~f->unmigratable_flags);
            // `invtsc`, bit 8 of word 9, is listed as unmigratable, but a fixed TSC frequency lets
            // it through: at i = 9 `keep` gains 0x100.
            if (cpu->tsc_khz && flag_bit("invtsc", &w, &m) && w == i) keep |= m;
            out[i] &= keep;
        }
    }
}

bool x86_cpu_expand_features(X86Vcpu *cpu, Error **errp)
{
    X86VcpuClass *xcc = (X86VcpuClass *)OBJECT(cpu)->klass;
    Object *obj = OBJECT(cpu);
    // The plus list goes first, so a flag in both lists ends up off.
    for (int plus = 1; plus >= 0; plus--) {
        for (size_t i = 0; i < x86_cpu_feature_list_count(plus); i++)
            if (!object_property_set_bool(obj, x86_cpu_feature_list_get(plus, i), plus, errp))
                return false;
    }

    if (xcc->max_features) {
        uint64_t supported[FEATURE_WORDS];
        x86_cpu_get_supported_words(cpu, supported);
        // Bits the user set or cleared explicitly stay as they are. `ht` is one of the bits
        // excluded from filling and comes from the topology below.
        for (int w = 0; w < FEATURE_WORDS; w++)
            cpu->env.features[w] |= supported[w] & ~cpu->explicit_features[w] &
                                    ~feature_word_info(w)->no_autoenable_flags;
    }

    // A count of zero is taken as one: 2 threads, 4 cores and no modules or dies give 8 logical
    // CPUs per package, which sets `ht`.
    uint32_t threads = cpu->env.nr_threads ? cpu->env.nr_threads : 1;
    uint32_t per_package = threads * (cpu->env.nr_cores ? cpu->env.nr_cores : 1) *
                           (cpu->env.nr_modules ? cpu->env.nr_modules : 1) *
                           (cpu->env.nr_dies ? cpu->env.nr_dies : 1);
    if (per_package > 1) {
        set_bits(cpu, "ht", true);
        if (!vendor_is(cpu, "GenuineIntel") && !vendor_is(cpu, "CentaurHauls"))
            set_bits(cpu, "cmp-legacy", true);
    }

    // Has to come before the dependency pass, which clears word 25 once `pdcm` is off.
    if (!cpu->enable_pmu) {
        set_bits(cpu, "pdcm", false);
        set_bits(cpu, "arch-lbr", false);
    }

    X86FeatureState s = feature_state_of(cpu);
    // Also fills in `x86_ext_save_areas`, which the component loop below reads directly.
    x86_cpu_apply_feature_dependencies(&s);
    store_feature_state(cpu, s);
    cpu->env.features[16] = 0;

    // Extended-state component words follow the components the flags enable.
    if (has(cpu, "xsave")) {
        uint64_t comps = 0;
        for (int i = 0; i < XSAVE_COMPONENTS; i++) {
            const XsaveComponent *c = &x86_ext_save_areas[i];
            if (!c->size) continue;
            bool enabled = false;
            for (const auto &e : c->enabled_by)
                if (e.mask && (cpu->env.features[e.word] & e.mask)) enabled = true;
            // These components are supervisor state, which plain XSAVE cannot save, so they need
            // `xsaves` as well.
            bool supervisor = i == 11 || i == 12 || i == 15;
            if (enabled && (!supervisor || has(cpu, "xsaves"))) comps |= 1ull << i;
        }
        // User components (bits 0 to 7, 9 and 17 to 19) go to the XCR0 word and supervisor ones
        // (11, 12 and 15) to the XSS word.
        cpu->env.features[21] = comps & 0xE02FF;
        cpu->env.features[39] = comps & 0x9800;
    } else {
        cpu->env.features[21] = cpu->env.features[39] = 0;
    }
    cpu->env.features[22] = cpu->env.features[40] = 0;

    // Minimum levels from the words in use.
    static const int level_words[] = {2, 0, 1, 20, 3, 5, 41, 42, 43, 6, 7, 9, 10, 15, 18, 19};
    // A word with no bits set asks for no leaf. Word 5 comes from leaf 7, subleaf 1, so a bit in
    // it raises the basic level to 7 and the leaf 7 subleaf level to 1.
    for (int w : level_words) {
        if (!cpu->env.features[w]) continue;
        const FeatureWordInfo *f = feature_word_info(w);
        if (f->kind != FEAT_CPUID) continue;
        uint32_t leaf = f->cpuid.eax;
        if (leaf >= 0xC0000000u) raise_level(&cpu->min_xlevel2, leaf);
        else if (leaf >= 0x80000000u) raise_level(&cpu->min_xlevel, leaf);
        else raise_level(&cpu->min_level, leaf);
        if (leaf == 7) raise_level(&cpu->min_level_func7, f->cpuid.ecx);
    }
    // The flags below announce leaves that the loop cannot infer: `intel-pt` sits in leaf 7, but
    // its details are in leaf 0x14.
    if (has(cpu, "intel-pt")) raise_level(&cpu->min_level, 0x14);
    if (cpu->force_cpuid_0x1f || cpu->env.nr_modules > 1 || cpu->env.nr_dies > 1)
        if (vendor_is(cpu, "GenuineIntel")) raise_level(&cpu->min_level, 0x1F);
    if (has(cpu, "avx10")) raise_level(&cpu->min_level, 0x24);
    if (has(cpu, "apxf")) raise_level(&cpu->min_level, 0x29);
    if (has(cpu, "svm")) raise_level(&cpu->min_xlevel, 0x8000000A);
    if (cpu->env.features[11]) raise_level(&cpu->min_xlevel, 0x80000021);
    if (has(cpu, "sgx")) raise_level(&cpu->min_level, 0x12);

    // 0xFFFFFFFF marks a level left automatic. A level given by the user wins, even below the
    // computed minimum.
    cpu->env.level_func7 = cpu->user_level_func7 == 0xFFFFFFFF ? cpu->min_level_func7 : cpu->user_level_func7;
    cpu->env.level = cpu->user_level == 0xFFFFFFFF ? cpu->min_level : cpu->user_level;
    cpu->env.xlevel = cpu->user_xlevel == 0xFFFFFFFF ? cpu->min_xlevel : cpu->user_xlevel;
    cpu->env.xlevel2 = cpu->user_xlevel2 == 0xFFFFFFFF ? cpu->min_xlevel2 : cpu->user_xlevel2;
    return true;
}

// The record starts with the bits already filtered, so a bit dropped earlier by a dependency makes
// the result true even if the accelerator supports all that remains.
bool x86_cpu_filter_features(X86Vcpu *cpu, bool verbose)
{
    uint64_t supported[FEATURE_WORDS];
    x86_cpu_get_supported_words(cpu, supported);
    const char *accel = current_accel() ? current_accel_name() : nullptr;
    const char *prefix = nullptr;
    if (verbose)
        prefix = accel && (!g_ascii_strcasecmp(accel, "tcg") || !g_ascii_strcasecmp(accel, "ytest"))
                     ? "TCG doesn't support requested feature"
                     : "host doesn't support requested feature";
    X86FeatureState s = feature_state_of(cpu);
    bool any = x86_cpu_filter_features_with(&s, supported, prefix);
    store_feature_state(cpu, s);
    return any;
}
