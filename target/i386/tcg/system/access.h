// Block access to guest memory that cannot fault halfway: the pages of a
// block of up to one page are probed (raising any fault) before the
// operation changes state, then read or written a few bytes at a time.
#pragma once

#include <stdint.h>

#include "target/i386/cpu.h"

typedef struct X86Access {
    uint64_t vaddr;
    void *haddr1;
    void *haddr2;
    uint16_t size;
    uint16_t size1;
    int mmu_idx;
    X86CpuArchState *env;
    uintptr_t ra;
} X86Access;

// SIZE is 1 to 4096; TYPE 0 load, 1 store.
void access_prepare_mmu(X86Access *ret, X86CpuArchState *env, uint64_t vaddr, unsigned size,
                        int type, int mmu_idx, uintptr_t ra);
void access_prepare(X86Access *ret, X86CpuArchState *env, uint64_t vaddr, unsigned size,
                    int type, uintptr_t ra);

uint8_t access_ldb(X86Access *ac, uint64_t addr);
uint16_t access_ldw(X86Access *ac, uint64_t addr);
uint32_t access_ldl(X86Access *ac, uint64_t addr);
uint64_t access_ldq(X86Access *ac, uint64_t addr);
void access_stb(X86Access *ac, uint64_t addr, uint8_t val);
void access_stw(X86Access *ac, uint64_t addr, uint16_t val);
void access_stl(X86Access *ac, uint64_t addr, uint32_t val);
void access_stq(X86Access *ac, uint64_t addr, uint64_t val);
