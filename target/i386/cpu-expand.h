// Feature expansion, supported words and filtering of an x86 vCPU, as
// realize runs them.
#pragma once

#include <stdint.h>

typedef struct Error Error;
typedef struct X86Vcpu X86Vcpu;

// What the running accelerator offers for each feature word: the
// hypervisor's CPUID answers once its partition exists, the translator's
// features under TCG, every bit with no accelerator; adjusted for the
// vCPU's vendor and migratable flag.
void x86_cpu_get_supported_words(X86Vcpu *cpu, uint64_t out[48]);

// Applies the "-cpu" plus and minus lists, fills "max" and "host" with the
// supported bits, applies the dependencies and raises the minimum levels;
// the automatic levels take their minimums.
bool x86_cpu_expand_features(X86Vcpu *cpu, Error **errp);

// Removes the requested bits the accelerator lacks into
// `filtered_features`, one warning per bit when `verbose`; true when any
// bit was removed.
bool x86_cpu_filter_features(X86Vcpu *cpu, bool verbose);
