// x86 CPU model selection: the "-cpu" feature string and the identity
// values (family, model, stepping, vendor, model-id) kept in CPUID words.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;

// Parses the options after the model name of "-cpu" ("+name", "-name",
// "key=value", "key") for the CPU type `type_name`: key/value pairs become
// global properties of that type; the +/- names are kept for expansion.
// Runs once per process; later calls do nothing and succeed.
bool x86_cpu_parse_featurestr(const char *type_name, const char *features, Error **errp);

// The "+name" (plus) and "-name" (minus) lists the parser kept, in order.
size_t x86_cpu_feature_list_count(bool plus);
const char *x86_cpu_feature_list_get(bool plus, size_t i);
// Forgets the lists and allows parsing again (tests only).
void x86_cpu_featurestr_reset(void);

// The version word (CPUID leaf 1 EAX).
uint32_t x86_cpu_version_get_family(uint32_t version);
uint32_t x86_cpu_version_get_model(uint32_t version);
uint32_t x86_cpu_version_get_stepping(uint32_t version);
bool x86_cpu_version_set_family(uint32_t *version, uint64_t value, Error **errp);
bool x86_cpu_version_set_model(uint32_t *version, uint64_t value, Error **errp);
bool x86_cpu_version_set_stepping(uint32_t *version, uint64_t value, Error **errp);

// The 12-character vendor in three words (leaf 0 EBX, EDX, ECX order of
// the text); `out` holds 13 bytes.
bool x86_cpu_vendor_set(uint32_t words[3], const char *vendor, Error **errp);
void x86_cpu_vendor_get(const uint32_t words[3], char out[13]);

// The model name in 12 words (leaves 0x80000002-4); `out` holds 49 bytes.
void x86_cpu_model_id_set(uint32_t words[12], const char *model_id);
void x86_cpu_model_id_get(const uint32_t words[12], char out[49]);
