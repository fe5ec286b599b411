// Save and restore of the x87, SSE, AVX, MPX and protection-key state:
// FSTENV/FLDENV, FSAVE/FRSTOR, FXSAVE/FXRSTOR, XSAVE/XSAVEOPT/XRSTOR, and
// XGETBV/XSETBV.
//
// The layouts are written once, over a small memory interface: the helpers
// for translated code run them on guest memory prepared through the
// runtime (every fault raised before anything changes); the tests run them
// on a host buffer beside the host's own instructions.
#pragma once

#include <stdint.h>

#include "target/i386/cpu.h"

// XCR0 components handled here.
enum {
    XSTATE_FP = 1u << 0,
    XSTATE_SSE = 1u << 1,
    XSTATE_YMM = 1u << 2,
    XSTATE_BNDREGS = 1u << 3,
    XSTATE_BNDCSR = 1u << 4,
    XSTATE_PKRU = 1u << 9,
};

// Reads and writes at guest addresses of one prepared block.
typedef struct FpuMemOps {
    uint16_t (*ldw)(void *ctx, uint64_t addr);
    uint32_t (*ldl)(void *ctx, uint64_t addr);
    uint64_t (*ldq)(void *ctx, uint64_t addr);
    void (*stw)(void *ctx, uint64_t addr, uint16_t val);
    void (*stl)(void *ctx, uint64_t addr, uint32_t val);
    void (*stq)(void *ctx, uint64_t addr, uint64_t val);
} FpuMemOps;

typedef struct FpuMem {
    const FpuMemOps *ops;
    void *ctx;
} FpuMem;

// Sizes of the environment (14 or 28 bytes) and FSAVE image (94 or 108).
static inline unsigned x87_env_size(int data32)
{
    return data32 ? 28 : 14;
}

// The x87 environment and FSAVE image (`data32`: 0 16-bit, 1 32-bit form).
void x87_do_fstenv(X86CpuArchState *env, const FpuMem *m, uint64_t ptr, int data32);
void x87_do_fldenv(X86CpuArchState *env, const FpuMem *m, uint64_t ptr, int data32);
void x87_do_fsave(X86CpuArchState *env, const FpuMem *m, uint64_t ptr, int data32);
void x87_do_frstor(X86CpuArchState *env, const FpuMem *m, uint64_t ptr, int data32);

// The 512-byte legacy area. The caller checked the alignment.
void x87_do_fxsave(X86CpuArchState *env, const FpuMem *m, uint64_t ptr);
void x87_do_fxrstor(X86CpuArchState *env, const FpuMem *m, uint64_t ptr);

// Components RFBM AND XCR0 of the standard-form XSAVE area; INUSE and OPT
// as XSAVE (in-use mask, all ones) and XSAVEOPT (both the in-use mask) give.
void x87_do_xsave(X86CpuArchState *env, const FpuMem *m, uint64_t ptr, uint64_t rfbm, uint64_t inuse,
                  uint64_t opt);
// The header checks of XRSTOR: 0 when the area may be restored, else the
// #GP vector (13). Reads the 64 header bytes only.
int x87_xrstor_check(X86CpuArchState *env, const FpuMem *m, uint64_t ptr);
// Restores RFBM AND XCR0 from a checked area; true when PKRU changed.
bool x87_do_xrstor(X86CpuArchState *env, const FpuMem *m, uint64_t ptr, uint64_t rfbm);
// The in-use mask: all ones but BNDREGS while the bound registers are unused.
uint64_t x87_xinuse(const X86CpuArchState *env);
// The bytes of the standard-format XSAVE area that the components in MASK
// occupy, from its start (at least the legacy area and the header).
uint32_t x87_xsave_area_end(uint64_t mask);

// Helpers for translated code.
void helper_fstenv(X86CpuArchState *env, uint64_t ptr, int data32);
void helper_fldenv(X86CpuArchState *env, uint64_t ptr, int data32);
void helper_fsave(X86CpuArchState *env, uint64_t ptr, int data32);
void helper_frstor(X86CpuArchState *env, uint64_t ptr, int data32);
void helper_fxsave(X86CpuArchState *env, uint64_t ptr);
void helper_fxrstor(X86CpuArchState *env, uint64_t ptr);
void helper_xsave(X86CpuArchState *env, uint64_t ptr, uint64_t rfbm);
void helper_xsaveopt(X86CpuArchState *env, uint64_t ptr, uint64_t rfbm);
void helper_xrstor(X86CpuArchState *env, uint64_t ptr, uint64_t rfbm);
uint64_t helper_xgetbv(X86CpuArchState *env, uint32_t ecx);
void helper_xsetbv(X86CpuArchState *env, uint32_t ecx, uint64_t mask);
