// The catalogue of named x86 CPU models: definitions, their versions and
// aliases, version resolution against the machine's default version, and
// the model values (identity, levels, feature words) a vCPU starts from.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;

enum {
    X86_CPU_VERSION_LATEST = -1,
    X86_CPU_VERSION_AUTO = -2,
    X86_MODEL_MAX_SETTINGS = 16,
};

typedef struct X86ModelSetting {
    const char *name;
    const char *value;
} X86ModelSetting;

typedef struct X86ModelVersion {
    int version;  // from 1, increasing; 0 ends the list
    const char *alias;
    const char *note;
    X86ModelSetting props[X86_MODEL_MAX_SETTINGS];  // ended by a null name
    const char *cache_info;                          // cache table name, or null
} X86ModelVersion;

typedef struct X86ModelDefinition {
    const char *name;
    uint32_t level, xlevel;
    char vendor[13];
    uint32_t family, model, stepping;
    uint8_t avx10_version;
    bool force_cpuid_0x1f;
    uint64_t features[48];
    const char *model_id;
    const char *cache_info;           // cache table name, or null
    const X86ModelVersion *versions;  // ended by version 0; null: single version 1
    const char *deprecation_note;
} X86ModelDefinition;

// The catalogue in its fixed order. Built on first use; an inconsistent
// entry (unknown flag, model-id over 48 characters, AMD alias bits in the
// extended leaf 1 EDX word, non-increasing versions) is fatal.
size_t x86_model_count(void);
const X86ModelDefinition *x86_model_get(size_t i);
const X86ModelDefinition *x86_model_find(const char *name);

// The version automatic-version classes use: PC machines set 1, microvm
// the latest. X86_CPU_VERSION_AUTO is refused (fatal).
void x86_cpu_set_default_version(int version);
int x86_cpu_get_default_version(void);

// Resolves -1 (latest) and -2 (the default version) to a version number.
int x86_model_resolve_version(const X86ModelDefinition *def, int version);
int x86_model_latest_version(const X86ModelDefinition *def);
// The version's record, or null for the implicit version 1.
const X86ModelVersion *x86_model_version(const X86ModelDefinition *def, int version);
// The cache table in force at a version: the last version up to it with
// one, else the definition's; null when there is none.
const char *x86_model_version_cache_info(const X86ModelDefinition *def, int version);
// The versioned model name "%s-v%d"; free with g_free.
char *x86_model_versioned_name(const X86ModelDefinition *def, int version);

// What a vCPU of a model takes from the catalogue.
typedef struct X86ModelValues {
    uint32_t min_level, min_xlevel;
    uint32_t vendor[3];  // leaf 0 EBX, EDX, ECX
    uint32_t version;    // leaf 1 EAX
    uint32_t model_id[12];
    uint64_t features[48];
    uint8_t avx10_version;
    bool force_cpuid_0x1f;
    bool legacy_cache;
} X86ModelValues;

// Fills `out` for a model at a version (-1 and -2 are resolved): the
// definition's values, "hypervisor" added, then the settings of every
// version from 1 up to the resolved one, in order.
bool x86_model_values(const X86ModelDefinition *def, int version, X86ModelValues *out,
                      Error **errp);
