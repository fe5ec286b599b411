// x86 feature words: the table of CPUID and MSR words with the name of
// every bit, the XSAVE component table, dependencies between features and
// the filtering of requested features against what the accelerator offers.
#pragma once

#include <stdint.h>

enum { FEATURE_WORDS = 48, XSAVE_COMPONENTS = 20 };

typedef enum FeatureWordKind { FEAT_CPUID = 0, FEAT_MSR = 1 } FeatureWordKind;

// Register numbering of feature word sources.
enum { CPUID_REG_EAX = 0, CPUID_REG_ECX = 1, CPUID_REG_EDX = 2, CPUID_REG_EBX = 3 };

typedef struct FeatureWordInfo {
    FeatureWordKind kind;
    const char *feat_names[64];
    struct {
        uint32_t eax;
        bool needs_ecx;
        uint32_t ecx;
        int reg;
    } cpuid;
    uint32_t msr_index;
    uint64_t tcg_features;
    uint64_t unmigratable_flags;
    uint64_t migratable_flags;
    uint64_t no_autoenable_flags;
} FeatureWordInfo;

const FeatureWordInfo *feature_word_info(int w);

// "CPUID[eax=07h,ecx=00h].EBX" or "MSR(10Ah)"; free the text with g_free.
char *feature_word_description(const FeatureWordInfo *f);

// Finds a flag name; a name given twice in one word covers both bits.
bool x86_feature_lookup(const char *name, int *word, uint64_t *mask);

// The feature part of a vCPU's state.
typedef struct X86FeatureState {
    uint64_t features[FEATURE_WORDS];
    uint64_t explicit_features[FEATURE_WORDS];
    uint64_t filtered_features[FEATURE_WORDS];
    bool force_features;
} X86FeatureState;

// Records bits as unavailable: cleared from the features (unless features
// are forced), added to the filtered ones, one warning per bit when a
// prefix is given.
void mark_unavailable_features(X86FeatureState *s, int w, uint64_t mask, const char *prefix);

// Clears the features whose prerequisites are missing, reporting the ones
// the user asked for, and removes MPX and APX when both are requested.
void x86_cpu_apply_feature_dependencies(X86FeatureState *s);

// Removes every requested bit missing from `supported`; true when any bit
// was removed. With a prefix each removed bit is reported.
bool x86_cpu_filter_features_with(X86FeatureState *s, const uint64_t supported[FEATURE_WORDS],
                                  const char *prefix);

// What a host CPUID table offers for each CPUID word; MSR words are 0.
// `cpuid` answers (leaf, subleaf) into out[4] as EAX, EBX, ECX, EDX.
void x86_supported_words_from_cpuid(void (*cpuid)(void *opaque, uint32_t leaf, uint32_t subleaf,
                                                  uint32_t out[4]),
                                    void *opaque, uint64_t supported[FEATURE_WORDS]);

typedef struct XsaveComponent {
    uint32_t offset;
    uint32_t size;
    uint32_t ecx_flags;
    struct {
        int word;
        uint64_t mask;
    } enabled_by[2];
} XsaveComponent;

extern XsaveComponent x86_ext_save_areas[XSAVE_COMPONENTS];

// The standard (non-compacted) layout: offsets 0, 160, then the usual
// offsets of the upper components.
void x86_xsave_layout_standard(void);

// Size of an XSAVE image holding the components of `mask`: standard
// layout takes the furthest end, compacted the running sum.
uint32_t xsave_area_size(uint64_t mask, bool compacted);
