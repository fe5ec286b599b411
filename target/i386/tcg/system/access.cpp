/*
 * Splits a guest block at its page boundary, probes each part, and records the host pointers in an
 * X86Access. The typed loads and stores at the end then funnel into two size-generic routines,
 * which ask one lookup for a host pointer. Where there is none, the access goes through the
 * softmmu helpers with the recorded MMU index and return address. A prepare call must therefore
 * come before any load or store on the same structure.
 */
#include "target/i386/tcg/system/access.h"

#include <assert.h>
#include <string.h>

#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/ldst.h"
#include "target/i386/tcg/system/sys-env.h"

void access_prepare_mmu(X86Access *ret, X86CpuArchState *env, uint64_t vaddr, unsigned size,
                        int type, int mmu_idx, uintptr_t ra)
{
    assert(size > 0 && size <= (1 << 12) && "size > 0 && size <= (1 << 12)");
    // Bytes left on the first page: vaddr 0x1ff8 gives 8, so a 16-byte block splits 8 and 8. With
    // size at most 4096, a block touches at most two pages.
    unsigned size1 = 4096 - (unsigned)(vaddr & 0xfff);
    if (size1 > size) {
        size1 = size;
    }
    TcgVcpu *cpu = x86_sys_tcg(env);
    ret->vaddr = vaddr;
    ret->size = (uint16_t)size;
    ret->size1 = (uint16_t)size1;
    ret->mmu_idx = mmu_idx;
    ret->env = env;
    ret->ra = ra;
    ret->haddr2 = nullptr;
    ret->haddr1 = probe_access(cpu, vaddr, (int)size1, type, mmu_idx, ra);
    if (size1 < size) {
        void *h2 = probe_access(cpu, vaddr + size1, (int)(size - size1), type, mmu_idx, ra);
        // When both pages are adjacent in host memory, size1 grows to the whole block, and
        // elements straddling the guest page boundary can also use haddr1.
        if (ret->haddr1 && h2 == (uint8_t *)ret->haddr1 + size1) {
            ret->size1 = (uint16_t)size;
        } else {
            ret->haddr2 = h2;
        }
    }
}

void access_prepare(X86Access *ret, X86CpuArchState *env, uint64_t vaddr, unsigned size,
                    int type, uintptr_t ra)
{
    access_prepare_mmu(ret, env, vaddr, size, type, sys_mmu_index_pl(env, env->hflags & HF_CPL_MASK),
                       ra);
}

namespace {

// The host address of LEN bytes at ADDR, or null for the slow path.
void *access_ptr(X86Access *ac, uint64_t addr, unsigned len)
{
    // An address below the block would make the unsigned offset wrap to a huge value.
    assert(addr >= ac->vaddr && "addr >= ac->vaddr");
    uint64_t offset = addr - ac->vaddr;
    if (!ac->haddr1) {
        return nullptr;
    }
    if (offset + len <= ac->size1) {
        return (uint8_t *)ac->haddr1 + offset;
    }
    assert(offset <= (uint64_t)ac->size - len && "offset <= ac->size - len");
    // An element starting on the second page is rebased by size1. One straddling the split, such
    // as 4 bytes at offset 6 with size1 8, gets null, since its halves are not contiguous in host
    // memory.
    if (offset >= ac->size1 && ac->haddr2) {
        return (uint8_t *)ac->haddr2 + (offset - ac->size1);
    }
    return nullptr;
}

uint64_t access_ld(X86Access *ac, uint64_t addr, unsigned size_log2)
{
    unsigned len = 1u << size_log2;
    void *p = access_ptr(ac, addr, len);
    if (p) {
        // Zeroed first because memcpy fills only len bytes; on a little-endian host this
        // zero-extends the element.
        uint64_t v = 0;
        memcpy(&v, p, len);
        return v;
    }
    uint32_t oi = make_memop_idx(size_log2, ac->mmu_idx);
    switch (size_log2) {
    case 0:
        return helper_ldub_mmu(ac->env, addr, oi, ac->ra);
    case 1:
        return helper_lduw_mmu(ac->env, addr, oi, ac->ra);
    case 2:
        return helper_ldul_mmu(ac->env, addr, oi, ac->ra);
    default:
        return helper_ldq_mmu(ac->env, addr, oi, ac->ra);
    }
}

void access_st(X86Access *ac, uint64_t addr, uint64_t val, unsigned size_log2)
{
    unsigned len = 1u << size_log2;
    void *p = access_ptr(ac, addr, len);
    if (p) {
        memcpy(p, &val, len);
        return;
    }
    uint32_t oi = make_memop_idx(size_log2, ac->mmu_idx);
    switch (size_log2) {
    case 0:
        helper_stb_mmu(ac->env, addr, (uint32_t)val, oi, ac->ra);
        break;
    case 1:
        helper_stw_mmu(ac->env, addr, (uint32_t)val, oi, ac->ra);
        break;
    case 2:
        helper_stl_mmu(ac->env, addr, (uint32_t)val, oi, ac->ra);
        break;
    default:
        helper_stq_mmu(ac->env, addr, val, oi, ac->ra);
        break;
    }
}

}  // namespace

uint8_t access_ldb(X86Access *ac, uint64_t addr) { return (uint8_t)access_ld(ac, addr, 0); }
uint16_t access_ldw(X86Access *ac, uint64_t addr) { return (uint16_t)access_ld(ac, addr, 1); }
uint32_t access_ldl(X86Access *ac, uint64_t addr) { return (uint32_t)access_ld(ac, addr, 2); }
uint64_t access_ldq(X86Access *ac, uint64_t addr) { return access_ld(ac, addr, 3); }
void access_stb(X86Access *ac, uint64_t addr, uint8_t val) { access_st(ac, addr, val, 0); }
void access_stw(X86Access *ac, uint64_t addr, uint16_t val) { access_st(ac, addr, val, 1); }
void access_stl(X86Access *ac, uint64_t addr, uint32_t val) { access_st(ac, addr, val, 2); }
void access_stq(X86Access *ac, uint64_t addr, uint64_t val) { access_st(ac, addr, val, 3); }
