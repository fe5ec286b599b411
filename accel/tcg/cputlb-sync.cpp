// Synchronised TLB flushes of every vCPU, made in the exclusive section.
//
// Every vCPU's TLB is written by its own thread as a rule; the exception
// is the exclusive section, where no vCPU runs guest code, so one thread
// may flush them all. The caller's own run, if it is inside one, is
// suspended for the section and resumed afterwards; when the caller gets
// its vCPU back, every vCPU has dropped the translations.
#include "accel/tcg/cputlb-sync.h"

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"

namespace {

struct SyncedFlush {
    enum Kind { ALL, PAGE, RANGE } kind;
    uint64_t addr;
    uint64_t len;
    uint32_t idxmap;
    unsigned bits;
};

int flush_one(TcgVcpu *cpu, void *opaque)
{
    const SyncedFlush *f = (const SyncedFlush *)opaque;
    SoftTlb *tlb = env_tlb(cpu->env);
    switch (f->kind) {
    case SyncedFlush::ALL:
        tlb_flush_by_mmuidx(tlb, cpu->jump_cache, f->idxmap);
        break;
    case SyncedFlush::PAGE:
        tlb_flush_page_by_mmuidx(tlb, cpu->jump_cache, f->addr, f->idxmap);
        break;
    case SyncedFlush::RANGE:
        tlb_flush_range_by_mmuidx(tlb, cpu->jump_cache, f->addr, f->len, f->idxmap, f->bits);
        break;
    }
    return 0;
}

void flush_synced(TcgVcpu *src, const SyncedFlush *f)
{
    if (src && cpu_in_exclusive_context(src)) {
        // Already alone (a step run in the exclusive section).
        tcg_vcpu_foreach(flush_one, (void *)f);
        return;
    }
    bool was_running = src && src->running;
    if (was_running) {
        cpu_exec_end(src);
    }
    start_exclusive(src);
    tcg_vcpu_foreach(flush_one, (void *)f);
    end_exclusive(src);
    if (was_running) {
        cpu_exec_start(src);
    }
}

}  // namespace

void tlb_flush_by_mmuidx_all_cpus_synced(TcgVcpu *src, uint32_t idxmap)
{
    SyncedFlush f = {SyncedFlush::ALL, 0, 0, idxmap, 0};
    flush_synced(src, &f);
}

void tlb_flush_all_cpus_synced(TcgVcpu *src)
{
    tlb_flush_by_mmuidx_all_cpus_synced(src, TLB_ALL_INDEXES);
}

void tlb_flush_page_by_mmuidx_all_cpus_synced(TcgVcpu *src, uint64_t addr, uint32_t idxmap)
{
    SyncedFlush f = {SyncedFlush::PAGE, addr & TARGET_PAGE_MASK, 0, idxmap, 0};
    flush_synced(src, &f);
}

void tlb_flush_page_all_cpus_synced(TcgVcpu *src, uint64_t addr)
{
    tlb_flush_page_by_mmuidx_all_cpus_synced(src, addr, TLB_ALL_INDEXES);
}

void tlb_flush_range_by_mmuidx_all_cpus_synced(TcgVcpu *src, uint64_t addr, uint64_t len,
                                               uint32_t idxmap, unsigned bits)
{
    if (bits < TARGET_PAGE_BITS) {
        tlb_flush_by_mmuidx_all_cpus_synced(src, idxmap);
        return;
    }
    if (len <= TARGET_PAGE_SIZE && bits >= 64) {
        tlb_flush_page_by_mmuidx_all_cpus_synced(src, addr, idxmap);
        return;
    }
    SyncedFlush f = {SyncedFlush::RANGE, addr & TARGET_PAGE_MASK, len, idxmap, bits};
    flush_synced(src, &f);
}

void tlb_flush_page_bits_by_mmuidx_all_cpus_synced(TcgVcpu *src, uint64_t addr, uint32_t idxmap,
                                                   unsigned bits)
{
    tlb_flush_range_by_mmuidx_all_cpus_synced(src, addr, TARGET_PAGE_SIZE, idxmap, bits);
}
