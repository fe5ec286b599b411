// Register state transfer between the vCPU record and the hypervisor.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct X86Vcpu X86Vcpu;

#include "target/i386/cpu.h"

typedef struct WhvPartition WhvPartition;
typedef union WhvRegisterValue WhvRegisterValue;

enum {
    WHPX_SET_EXIT_STATE = 0,     // general registers, RIP and RFLAGS
    WHPX_SET_RUNTIME_STATE = 1,  // everything but the TSC
    WHPX_SET_RESET_STATE = 2,    // also the TSC
};

// Writes the record into the virtual processor; false after reporting
// the failure with the hypervisor's status.
bool whpx_set_registers(WhvPartition *p, uint32_t index, const X86CpuArchState *env, int level);
// Reads the complete register state of the virtual processor.
bool whpx_get_registers(WhvPartition *p, uint32_t index, X86CpuArchState *env);

// The 26 floating-point values in the order XMM0-15, FP/MMX 0-7 (stack
// order), FP control/status, XMM control/status, to and from the record.
void whpx_fp_state_to_values(const X86CpuArchState *env, WhvRegisterValue fvals[26]);
void whpx_fp_state_from_values(const WhvRegisterValue fvals[26], X86CpuArchState *env);

typedef struct XsaveLeaf XsaveLeaf;
// Bytes of XSAVE image the hypervisor path moves: the size leaf 0xD gives
// for every component the hypervisor offers (`leaf_size`), at least the
// legacy area and header, at most what the host's image holds
// (`host_size`, whv_xsave_state_size).
size_t whpx_xsave_image_size(uint32_t leaf_size, size_t host_size);
// The record's extended state from an image of the hypervisor (`size`
// bytes, standard or compacted in the layout of `hypervisor`'s leaf 0xD);
// false after reporting an image that cannot be read.
bool whpx_xsave_image_to_record(X86CpuArchState *env, const void *image, size_t size,
                                const XsaveLeaf *hypervisor);

// Gives the virtual processor the CPUID table of the record: every basic,
// extended and Centaur leaf up to the record's levels, with the subleaves
// of leaves 7 and 0xB. False after reporting a refusal.
bool whpx_set_cpuid_from_record(WhvPartition *p, uint32_t index, const X86Vcpu *cpu);
