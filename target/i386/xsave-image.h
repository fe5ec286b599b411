// The vCPU's extended state as an XSAVE image: conversion between the
// record and the standard layout, between the standard and the compacted
// layout, and the host processor values the "host" model takes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "target/i386/cpu.h"

// The legacy area and header every image starts with.
enum { XSAVE_LEGACY_HEADER_SIZE = 576, XSAVE_XSTATE_BV = 512, XSAVE_XCOMP_BV = 520 };
#define XSAVE_XCOMP_COMPACTED (1ull << 63)

// One processor's CPUID leaf 0xD: `fn` answers subleaf `sub` into out[4]
// as EAX, EBX, ECX, EDX.
typedef struct XsaveLeaf {
    void (*fn)(void *opaque, uint32_t sub, uint32_t out[4]);
    void *opaque;
} XsaveLeaf;

// The standard image of the record's state, `len` bytes zeroed first;
// components at the offsets of the component table, each only when it
// fits in `len` and the record's XSTATE_BV has it.
void x86_cpu_xsave_all_areas(const X86CpuArchState *env, void *buf, size_t len);
// The record's state from a standard image (the reverse); components
// outside the image's XSTATE_BV take their initial state.
void x86_cpu_xrstor_all_areas(X86CpuArchState *env, const void *buf, size_t len);

// Fills the standard image `dst` (`dstlen` bytes) from the compacted image
// `src`: sizes and standard offsets from the guest's leaf 0xD, the 64-byte
// alignment of the compacted form and the sizes of components the guest
// does not know from the leaf of the processor that wrote it (`host`).
// `xcr0_capable` is the guest's XCR0-capable component mask. 0, or -7 for
// a component beyond either buffer, -22 for an image that is not compacted
// or a component of unknown size (after reporting it).
int decompact_xsave_area(const void *src, size_t srclen, uint64_t xcr0_capable,
                         const XsaveLeaf *guest, const XsaveLeaf *host, void *dst, size_t dstlen);
// Writes the compacted image of the standard image `std` into `dst` in
// the host's layout: the components the host offers and the guest may
// enable, copied when `xcr0` has them. The image's size, or -7 when it
// does not fit `dst` or a component lies beyond `stdlen`.
long compact_xsave_area(const void *std, size_t stdlen, uint64_t xcr0_capable, uint64_t xcr0,
                        const XsaveLeaf *host, void *dst, size_t dstlen);

// The running processor's leaf 0xD.
extern const XsaveLeaf xsave_host_leaf;

// One processor's CPUID: out[4] = EAX, EBX, ECX, EDX of (leaf, subleaf).
typedef void (*HostCpuidFn)(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);
// The running processor's.
void host_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);

// The physical address width: leaf 0x80000008 EAX bits 0-7, or 36 when
// the highest extended leaf is below it.
uint32_t host_cpu_phys_bits_of(HostCpuidFn cpuid);
uint32_t host_cpu_phys_bits(void);
// Vendor text (13 bytes with the terminator) and, where the pointers are
// given, family, model and stepping as leaf 1 encodes them.
void host_cpu_vendor_fms_of(HostCpuidFn cpuid, char vendor[13], int *family, int *model,
                            int *stepping);
void host_cpu_vendor_fms(char vendor[13], int *family, int *model, int *stepping);
