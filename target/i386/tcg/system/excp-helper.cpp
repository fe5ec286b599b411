// The guest page-table walk behind the software TLB: 32-bit paging (with
// 4 MiB pages and their high address bits), PAE, 4- and 5-level long-mode
// paging, the second stage of an SVM guest's nested tables, accessed and
// dirty bits set by compare-and-swap, and the rights of each page.
#include <assert.h>
#include <stdlib.h>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/ldst.h"
#include "target/i386/tcg/system/sys-bits.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"
#include "util/cutils.h"

using namespace sysbits;

namespace {

constexpr int PAGE_READ = 1;
constexpr int PAGE_WRITE = 2;
constexpr int PAGE_EXEC = 4;

bool is_mmu_index_user(int mmu_idx)
{
    return mmu_idx == MMU_USER64_IDX || mmu_idx == MMU_USER32_IDX;
}

bool is_mmu_index_smap(int mmu_idx)
{
    return mmu_idx == MMU_KSMAP64_IDX || mmu_idx == MMU_KSMAP32_IDX;
}

bool is_mmu_index_32(int mmu_idx)
{
    assert(mmu_idx < MMU_PHYS_IDX && "mmu_index < 6");
    return mmu_idx & 1;
}

uint64_t a20_mask(X86CpuArchState *env)
{
    if (env->hflags & HF_SMM_MASK) {
        return ~0ull;
    }
    return (uint64_t)(int64_t)(int32_t)env->a20_mask;
}

// One page-table entry being read and updated.
struct PteAccessor {
    X86CpuArchState *env;
    PageWalkFault *err;
    int ptw_idx;
    SoftTlbFast *fast;  // the walk's TLB index
    void *haddr;
    uint64_t gaddr;
};

// The probe of a table page that the walk's TLB index does not hold as
// plain RAM (a miss, a device, a watched or clean page); out of line, so
// that the walk keeps the index's test inline at each level.
__attribute__((noinline)) bool ptw_translate_slow(PteAccessor *inout, uint64_t addr)
{
    void *host = nullptr;
    int flags = probe_access_flags(x86_sys_tcg(inout->env), addr, 0, MMU_DATA_STORE,
                                   inout->ptw_idx, true, &host, 0);
    if (flags & TLBF_INVALID) {
        assert(inout->ptw_idx == MMU_NESTED_IDX && "inout->ptw_idx == 7");
        PageWalkFault *err = inout->err;
        err->exception_index = 0;
        err->error_code = inout->env->error_code;
        err->cr2 = addr;
        err->stage2 = S2_GPT;
        return false;
    }
    inout->gaddr = addr;
    inout->haddr = (flags & TLBF_MMIO) ? nullptr : host;
    return true;
}

__attribute__((always_inline)) inline bool ptw_translate(PteAccessor *inout, uint64_t addr)
{
    // A table page that the walk's TLB index holds as plain RAM (its write
    // comparator carries no flag: no device, watchpoint, clean or read-only
    // page) is the host address the probe would give; anything else, and a
    // miss, takes the probe.
    SoftTlbFast *f = inout->fast;
    const SoftTlbEntry *e = &f->entries[tlb_index(f, addr)];
    if (__builtin_expect(__atomic_load_n(&e->cmp_write, __ATOMIC_RELAXED) ==
                             (addr & TARGET_PAGE_MASK), 1)) {
        inout->gaddr = addr;
        inout->haddr = (void *)(uintptr_t)(addr + e->host_addend);
        return true;
    }
    return ptw_translate_slow(inout, addr);
}

__attribute__((always_inline)) inline uint32_t ptw_ldl(const PteAccessor *in)
{
    if (in->haddr) {
        return __atomic_load_n((uint32_t *)in->haddr, __ATOMIC_RELAXED);
    }
    return (uint32_t)helper_ldul_mmu(in->env, in->gaddr, make_memop_idx(GMO_32, in->ptw_idx), 0);
}

__attribute__((always_inline)) inline uint64_t ptw_ldq(const PteAccessor *in)
{
    if (in->haddr) {
        return __atomic_load_n((uint64_t *)in->haddr, __ATOMIC_RELAXED);
    }
    return helper_ldq_mmu(in->env, in->gaddr, make_memop_idx(GMO_64, in->ptw_idx), 0);
}

// The entry is not in plain RAM: update it with every other vCPU stopped.
__attribute__((noinline)) bool ptw_setl_exclusive(const PteAccessor *in, uint32_t old32,
                                                  uint32_t new32)
{
    TcgVcpu *cpu = x86_sys_tcg(in->env);
    assert(cpu->running && "cpu->running");
    cpu_exec_end(cpu);
    start_exclusive(cpu);
    uint32_t oi = make_memop_idx(GMO_32, in->ptw_idx);
    uint32_t cur = (uint32_t)helper_ldul_mmu(in->env, in->gaddr, oi, 0);
    bool same = cur == old32;
    if (same) {
        helper_stl_mmu(in->env, in->gaddr, new32, oi, 0);
    }
    end_exclusive(cpu);
    cpu_exec_start(cpu);
    return same;
}

// Sets SET in the entry last read as OLD; false when the entry changed
// meanwhile (nothing is written then).
__attribute__((always_inline)) inline bool ptw_setl(const PteAccessor *in, uint64_t old,
                                                    uint32_t set)
{
    uint32_t old32 = (uint32_t)old;
    if ((set & ~old32) == 0) {
        return true;
    }
    uint32_t new32 = old32 | set;
    if (in->haddr) {
        return __atomic_compare_exchange_n((uint32_t *)in->haddr, &old32, new32, false,
                                           __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    return ptw_setl_exclusive(in, old32, new32);
}

bool get_physical_address(X86CpuArchState *env, uint64_t addr, int access_type, int mmu_idx,
                          PageWalkResult *out, PageWalkFault *err, uintptr_t ra);

// The paging bits of CR0, CR4 and EFER as the walk reads them.
__attribute__((always_inline)) inline uint32_t pg_mode_of(const X86CpuArchState *env)
{
    if (!(env->cr[0] & CR0_PG)) {
        return 0;
    }
    uint32_t pg_mode = PG_MODE_PG;
    bool lma = env->hflags & HF_LMA_MASK;
    if (env->cr[0] & CR0_WP) {
        pg_mode |= PG_MODE_WP;
    }
    if (env->cr[4] & CR4_PAE) {
        pg_mode |= PG_MODE_PAE;
        if (env->efer & EFER_NXE) {
            pg_mode |= PG_MODE_NXE;
        }
    }
    if (env->cr[4] & CR4_PSE) {
        pg_mode |= PG_MODE_PSE;
    }
    if (env->cr[4] & CR4_SMEP) {
        pg_mode |= PG_MODE_SMEP;
    }
    if (lma) {
        pg_mode |= PG_MODE_LMA;
        if (env->cr[4] & CR4_PKE) {
            pg_mode |= PG_MODE_PKE;
        }
        if (env->cr[4] & CR4_PKS) {
            pg_mode |= PG_MODE_PKS;
        }
        if (env->cr[4] & CR4_LA57) {
            pg_mode |= PG_MODE_LA57;
        }
    }
    return pg_mode;
}

}  // namespace

uint32_t get_pg_mode(X86CpuArchState *env)
{
    return pg_mode_of(env);
}

bool mmu_translate(X86CpuArchState *env, const PageWalkParams *in, PageWalkResult *out,
                   PageWalkFault *err, uintptr_t ra)
{
    const uint64_t addr = in->addr;
    const int access_type = in->access_type;
    const int mmu_idx = in->mmu_idx;
    const uint32_t pg_mode = in->pg_mode;
    const bool is_user = is_mmu_index_user(mmu_idx);
    PteAccessor pte_trans = {env, err, in->ptw_idx, tlb_fast(env_tlb(env), in->ptw_idx),
                             nullptr, 0};
    uint32_t phys_bits = x86_sys_phys_bits(env);
    uint64_t pte, pte_addr, ptep, rsvd_mask;
    uint64_t page_size;
    int error_code;
    int prot;
    uint32_t pkr;

restart_all:
    rsvd_mask = PTE_FRAME & ~((1ull << phys_bits) - 1);
    if (!(pg_mode & PG_MODE_NXE)) {
        rsvd_mask |= PTE_XD;
    }
    // Rights so far, with XD inverted so that AND combines all levels.
    ptep = PTE_XD | PTE_RW | PTE_US;

    if (pg_mode & PG_MODE_PAE) {
        uint64_t leaf_rsvd = rsvd_mask;
        if (pg_mode & PG_MODE_LMA) {
            if (pg_mode & PG_MODE_LA57) {
                pte_addr = (in->cr3 & ~0xfffull) + (((addr >> 48) & 0x1ff) << 3);
            restart_5:
                if (!ptw_translate(&pte_trans, pte_addr)) {
                    return false;
                }
                pte = ptw_ldq(&pte_trans);
                if (!(pte & PTE_P)) {
                    goto do_fault;
                }
                if (pte & (rsvd_mask | PTE_PS)) {
                    goto do_fault_rsvd;
                }
                if (!ptw_setl(&pte_trans, pte, PTE_A)) {
                    goto restart_5;
                }
                ptep &= pte ^ PTE_XD;
            } else {
                pte = in->cr3;
            }

            pte_addr = (pte & PTE_FRAME) + (((addr >> 39) & 0x1ff) << 3);
        restart_4:
            if (!ptw_translate(&pte_trans, pte_addr)) {
                return false;
            }
            pte = ptw_ldq(&pte_trans);
            if (!(pte & PTE_P)) {
                goto do_fault;
            }
            if (pte & (rsvd_mask | PTE_PS)) {
                goto do_fault_rsvd;
            }
            if (!ptw_setl(&pte_trans, pte, PTE_A)) {
                goto restart_4;
            }
            ptep &= pte ^ PTE_XD;

            pte_addr = (pte & PTE_FRAME) + (((addr >> 30) & 0x1ff) << 3);
        restart_3_lma:
            if (!ptw_translate(&pte_trans, pte_addr)) {
                return false;
            }
            pte = ptw_ldq(&pte_trans);
            if (!(pte & PTE_P)) {
                goto do_fault;
            }
            if (pte & (rsvd_mask | ((pte & PTE_PS) ? 0x3fffe000ull : 0))) {
                goto do_fault_rsvd;
            }
            // The accessed bit is set here even for a 1 GiB leaf.
            if (!ptw_setl(&pte_trans, pte, PTE_A)) {
                goto restart_3_lma;
            }
            pte |= PTE_A;
            ptep &= pte ^ PTE_XD;
            if (pte & PTE_PS) {
                page_size = 1ull << 30;
                goto do_check_protect;
            }
        } else {
            pte_addr = (in->cr3 & 0xffffffe0ull) + (((addr >> 30) & 3) << 3);
        restart_3_nolma:
            if (!ptw_translate(&pte_trans, pte_addr)) {
                return false;
            }
            pte = ptw_ldq(&pte_trans);
            if (!(pte & PTE_P)) {
                goto do_fault;
            }
            if (pte & (rsvd_mask | 0xfff0000000000000ull)) {
                goto do_fault_rsvd;
            }
            if (!ptw_setl(&pte_trans, pte, PTE_A)) {
                goto restart_3_nolma;
            }
            rsvd_mask |= 0x7ff0000000000000ull;
            leaf_rsvd = rsvd_mask;
        }

        pte_addr = (pte & PTE_FRAME) + (((addr >> 21) & 0x1ff) << 3);
    restart_2_pae:
        if (!ptw_translate(&pte_trans, pte_addr)) {
            return false;
        }
        pte = ptw_ldq(&pte_trans);
        if (!(pte & PTE_P)) {
            goto do_fault;
        }
        if (pte & PTE_PS) {
            if (pte & (leaf_rsvd | 0x1fe000ull)) {
                goto do_fault_rsvd;
            }
            page_size = 2048 * 1024;
            ptep &= pte ^ PTE_XD;
            goto do_check_protect;
        }
        if (pte & rsvd_mask) {
            goto do_fault_rsvd;
        }
        if (!ptw_setl(&pte_trans, pte, PTE_A)) {
            goto restart_2_pae;
        }
        ptep &= pte ^ PTE_XD;

        pte_addr = (pte & PTE_FRAME) + (((addr >> 12) & 0x1ff) << 3);
        if (!ptw_translate(&pte_trans, pte_addr)) {
            return false;
        }
        pte = ptw_ldq(&pte_trans);
        if (!(pte & PTE_P)) {
            goto do_fault;
        }
        if (pte & rsvd_mask) {
            goto do_fault_rsvd;
        }
        ptep &= pte ^ PTE_XD;
        page_size = 4096;
    } else {
        // 32-bit paging: 32-bit entries, no XD.
        pte_addr = (in->cr3 & 0xfffff000ull) + ((addr >> 20) & 0xffc);
    restart_2_nopae:
        if (!ptw_translate(&pte_trans, pte_addr)) {
            return false;
        }
        pte = ptw_ldl(&pte_trans);
        if (!(pte & PTE_P)) {
            goto do_fault;
        }
        ptep = pte | PTE_XD;
        if ((pte & PTE_PS) && (pg_mode & PG_MODE_PSE)) {
            page_size = 4096 * 1024;
            // Bits 13 to 20 hold physical-address bits 32 to 39.
            if (pte & (1u << 21)) {
                goto do_fault_rsvd;
            }
            pte |= (pte & 0x1fe000ull) << 19;
            goto do_check_protect;
        }
        if (!ptw_setl(&pte_trans, pte, PTE_A)) {
            goto restart_2_nopae;
        }

        pte_addr = (pte & 0xfffff000ull) + ((addr >> 10) & 0xffc);
        if (!ptw_translate(&pte_trans, pte_addr)) {
            return false;
        }
        pte = ptw_ldl(&pte_trans);
        if (!(pte & PTE_P)) {
            goto do_fault;
        }
        ptep &= pte | PTE_XD;
        page_size = 4096;
    }

do_check_protect:
    ptep ^= PTE_XD;
    if (is_user && !(ptep & PTE_US)) {
        goto do_fault_protect;
    }
    prot = 0;
    if (!is_mmu_index_smap(mmu_idx) || !(ptep & PTE_US)) {
        prot |= PAGE_READ;
        if ((ptep & PTE_RW) || !(is_user || (pg_mode & PG_MODE_WP))) {
            prot |= PAGE_WRITE;
        }
    }
    if (!(ptep & PTE_XD) &&
        (is_user || !((pg_mode & PG_MODE_SMEP) && (ptep & PTE_US)))) {
        prot |= PAGE_EXEC;
    }

    if (ptep & PTE_US) {
        pkr = (pg_mode & PG_MODE_PKE) ? env->pkru : 0;
    } else {
        pkr = (pg_mode & PG_MODE_PKS) ? env->pkrs : 0;
    }
    if (pkr) {
        uint32_t pk = (pte >> 59) & 0xf;
        int pkr_prot = PAGE_READ | PAGE_WRITE | PAGE_EXEC;
        if (pkr & (1u << (pk * 2))) {
            pkr_prot &= ~(PAGE_READ | PAGE_WRITE);
        } else if ((pkr & (2u << (pk * 2))) && (is_user || (pg_mode & PG_MODE_WP))) {
            pkr_prot &= ~PAGE_WRITE;
        }
        if ((pkr_prot & (1 << access_type)) == 0) {
            assert(access_type != MMU_INST_FETCH && "access_type != MMU_INST_FETCH");
            error_code = PG_ERROR_PK_MASK | PG_ERROR_P_MASK;
            goto do_fault_cont;
        }
        prot &= pkr_prot;
    }

    if ((prot & (1 << access_type)) == 0) {
        goto do_fault_protect;
    }

    {
        uint32_t set = PTE_A;
        if (access_type == MMU_DATA_STORE) {
            set |= PTE_D;
        }
        if (set & ~pte) {
            if (!ptw_setl(&pte_trans, pte, set)) {
                // The entry changed under us: start over.
                goto restart_all;
            }
        }
        // A clean page is entered without write right, so that the first
        // store comes back here and sets D.
        if (access_type != MMU_DATA_STORE && !(pte & PTE_D)) {
            prot &= ~PAGE_WRITE;
        }
    }

    {
        uint64_t paddr = (pte & PTE_FRAME & ~(page_size - 1)) | (addr & (page_size - 1));
        if (in->ptw_idx == MMU_NESTED_IDX) {
            PageWalkResult nested;
            PageWalkFault nested_err;
            if (!get_physical_address(env, paddr, access_type, MMU_NESTED_IDX, &nested,
                                      &nested_err, ra)) {
                err->exception_index = 0;
                err->error_code = nested_err.error_code;
                err->cr2 = paddr;
                err->stage2 = S2_GPA;
                return false;
            }
            prot &= nested.prot;
            if ((prot & (1 << access_type)) == 0) {
                goto do_fault_protect;
            }
            paddr = (nested.paddr & ~(nested.page_size - 1)) | (paddr & (nested.page_size - 1));
            if (nested.page_size > page_size) {
                page_size = nested.page_size;
            }
        }
        out->paddr = paddr & a20_mask(env);
        out->prot = prot;
        out->page_size = page_size;
        out->global = (pte & PTE_G) && (env->cr[4] & CR4_PGE);
        return true;
    }

do_fault_rsvd:
    error_code = PG_ERROR_RSVD_MASK;
    goto do_fault_cont;
do_fault_protect:
    error_code = PG_ERROR_P_MASK;
    goto do_fault_cont;
do_fault:
    error_code = 0;
do_fault_cont:
    if (is_user) {
        error_code |= PG_ERROR_U_MASK;
    }
    if (access_type == MMU_DATA_STORE) {
        error_code |= PG_ERROR_W_MASK;
    } else if (access_type == MMU_INST_FETCH && !(error_code & PG_ERROR_PK_MASK) &&
               (pg_mode & (PG_MODE_NXE | PG_MODE_SMEP))) {
        error_code |= PG_ERROR_I_D_MASK;
    }
    err->exception_index = EXCP0E_PAGE;
    err->error_code = error_code;
    err->cr2 = addr;
    err->stage2 = S2_NONE;
    return false;
}

namespace {

bool get_physical_address(X86CpuArchState *env, uint64_t addr, int access_type, int mmu_idx,
                          PageWalkResult *out, PageWalkFault *err, uintptr_t ra)
{
    PageWalkParams in;
    in.access_type = access_type;
    switch (mmu_idx) {
    case MMU_PHYS_IDX:
        break;
    case MMU_NESTED_IDX:
        if (!(env->hflags2 & HF2_NPT_MASK)) {
            break;
        }
        in.addr = addr;
        in.cr3 = env->nested_cr3;
        in.pg_mode = env->nested_pg_mode;
        in.mmu_idx = (in.pg_mode & PG_MODE_LMA) ? MMU_USER64_IDX : MMU_USER32_IDX;
        in.ptw_idx = MMU_PHYS_IDX;
        if (!mmu_translate(env, &in, out, err, ra)) {
            err->stage2 = S2_GPA;
            return false;
        }
        out->global = false;  // the nested tables have no global pages
        return true;
    default: {
        if (is_mmu_index_32(mmu_idx)) {
            addr = (uint32_t)addr;
        }
        bool use_stage2 = env->hflags2 & HF2_NPT_MASK;
        if ((env->cr[0] & CR0_PG) || use_stage2) {
            in.cr3 = env->cr[3];
            in.mmu_idx = mmu_idx;
            in.ptw_idx = use_stage2 ? MMU_NESTED_IDX : MMU_PHYS_IDX;
            in.pg_mode = pg_mode_of(env);
            if (in.pg_mode & PG_MODE_LMA) {
                int shift = (in.pg_mode & PG_MODE_LA57) ? 56 : 47;
                int64_t sext = (int64_t)addr >> shift;
                if (sext != 0 && sext != -1) {
                    // Non-canonical: #GP(0), and CR2 keeps its value.
                    err->exception_index = EXCP0D_GPF;
                    err->error_code = 0;
                    err->cr2 = env->cr[2];
                    err->stage2 = S2_NONE;
                    return false;
                }
            }
            in.addr = addr;
            return mmu_translate(env, &in, out, err, ra);
        }
        break;
    }
    }
    // No translation.
    out->paddr = addr & a20_mask(env);
    out->prot = PAGE_READ | PAGE_WRITE | PAGE_EXEC;
    out->page_size = 4096;
    out->global = false;
    return true;
}

[[noreturn]] void raise_stage2(X86CpuArchState *env, const PageWalkFault *err, uintptr_t ra)
{
    uint64_t exit_info_1 = (uint32_t)err->error_code;
    switch (err->stage2) {
    case S2_GPT:
        exit_info_1 |= 1ull << 33;
        break;
    case S2_GPA:
        exit_info_1 |= 1ull << 32;
        break;
    default:
        assert(!"raise_stage2");
    }
    sys_stq_phys(env, env->vm_vmcb + 0x80, err->cr2);
    cpu_vmexit(env, 0x400, exit_info_1, ra);
}

bool tlb_fill_hook(void *env, uint64_t addr, int size, int access, int mmu_idx, bool probe,
                   uintptr_t ra)
{
    return x86_cpu_tlb_fill((X86CpuArchState *)env, addr, size, access, mmu_idx, probe, ra);
}

void unaligned_hook(void *env, uint64_t addr, int access, int mmu_idx, uintptr_t ra)
{
    x86_cpu_do_unaligned_access((X86CpuArchState *)env, addr, access, mmu_idx, ra);
}

const TlbTargetHooks x86_tlb_hooks = {tlb_fill_hook, unaligned_hook};

}  // namespace

namespace {

// Whether a walk for MMU_IDX may be remembered or answered as a large page
// of the soft TLB: a linear-address index under paging, outside an SVM
// guest with nested tables (whose walks combine two stages).
// ORVIK_TCG_LARGE_LEAF=0 walks every piece again (for comparisons).
const bool large_leaf_on = env_switch("ORVIK_TCG_LARGE_LEAF", true);

bool large_leaf_usable(const X86CpuArchState *env, int mmu_idx)
{
    return large_leaf_on && mmu_idx < MMU_PHYS_IDX && (env->cr[0] & CR0_PG) &&
           !(env->hflags2 & HF2_NPT_MASK);
}

// A fill inside a large page that an earlier walk of the same index
// entered, for an access its rights allow: the translation that walk found
// (a store to a page that was clean then walks again, to set D).
bool large_leaf_translate(X86CpuArchState *env, uint64_t addr, int access_type, int mmu_idx,
                          PageWalkResult *out)
{
    if (!large_leaf_usable(env, mmu_idx)) {
        return false;
    }
    if (is_mmu_index_32(mmu_idx)) {
        addr = (uint32_t)addr;
    }
    const TlbLargeLeaf *l = tlb_large_leaf_find(env_tlb(env), mmu_idx, addr);
    if (!l || !(l->prot & (1 << access_type))) {
        return false;
    }
    uint64_t size = 1ull << l->size_log2;
    out->paddr = (l->paddr | (addr & (size - 1))) & a20_mask(env);
    out->prot = l->prot;
    out->page_size = size;
    out->global = l->global;
    return true;
}

}  // namespace

bool x86_cpu_tlb_fill(X86CpuArchState *env, uint64_t addr, int size, int access_type,
                      int mmu_idx, bool probe, uintptr_t ra)
{
    PageWalkResult out;
    PageWalkFault err;
    bool remembered = large_leaf_translate(env, addr, access_type, mmu_idx, &out);
    if (remembered || get_physical_address(env, addr, access_type, mmu_idx, &out, &err, ra)) {
        assert((out.prot & (1 << access_type)) && "out.prot & (1 << access_type)");
        // In SMM the access goes to the vCPU's SMM view.
        uint64_t attrs = (env->hflags & HF_SMM_MASK) ? 1 : 0;
        SoftTlbEntryFull full = {};
        full.phys_base = out.paddr & ~0xfffull;
        full.mem_attrs = attrs;
        full.page_prot = (uint8_t)out.prot;
        full.page_size_log2 = (uint8_t)__builtin_ctzll(out.page_size);
        // The physical index does not depend on CR3: its entries (the
        // walk's table pages among them) stay across an address-space
        // switch and go with every full flush (a memory-map change, SMM,
        // A20, CR0 or CR4 paging bits).
        bool kept = out.global || mmu_idx == MMU_PHYS_IDX;
        full.fill_flags = kept ? TLB_FILL_GLOBAL : 0;
        tlb_set_page_full_owned(x86_sys_tcg(env), mmu_idx, addr & ~0xfffull, &full);
        // Entered after the page, so that the large-page region of the
        // index (whose flushes drop what is remembered) covers it.
        if (!remembered && out.page_size > 4096 && large_leaf_usable(env, mmu_idx)) {
            uint64_t la = is_mmu_index_32(mmu_idx) ? (uint32_t)addr : addr;
            tlb_large_leaf_enter(env_tlb(env), mmu_idx, la, out.paddr,
                                 (unsigned)__builtin_ctzll(out.page_size), out.prot, out.global);
        }
        return true;
    }
    if (probe) {
        env->error_code = err.error_code;
        return false;
    }
    if (err.stage2 != S2_NONE) {
        raise_stage2(env, &err, ra);
    }
    if (env->intercept_exceptions & (1u << err.exception_index)) {
        // An intercepted fault reports its address in the VMCB instead.
        sys_stq_phys(env, env->vm_vmcb + 0x80, err.cr2);
    } else {
        env->cr[2] = err.cr2;
    }
    raise_exception_err_ra(env, err.exception_index, err.error_code, ra);
}

void x86_cpu_do_unaligned_access(X86CpuArchState *env, uint64_t addr, int access_type,
                                 int mmu_idx, uintptr_t ra)
{
    handle_unaligned_access(env, addr, access_type, mmu_idx, ra);
}

void x86_sys_install_tlb_hooks(void)
{
    tlb_target_hooks = &x86_tlb_hooks;
}
