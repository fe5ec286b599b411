// A software TLB with its jump cache, set up and torn down around a test.
#pragma once

#include <memory>

#include "accel/tcg/cputlb.h"
#include "accel/tcg/tb-maint.h"

struct Tlb {
    std::unique_ptr<SoftTlb> tlb{new SoftTlb()};
    std::unique_ptr<TbJumpCache> jc{new TbJumpCache()};
    Tlb() { tlb_init(tlb.get(), jc.get()); }
    ~Tlb() { tlb_destroy(tlb.get()); }
    SoftTlb *operator->() { return tlb.get(); }
};

// The entry of MMU index 0 that holds PAGE for reads, in the fast table or
// among the victims; null when neither has it.
inline SoftTlbEntry *tlb_find_read_entry(SoftTlb *tlb, uint64_t page)
{
    SoftTlbFast *f = tlb_fast(tlb, 0);
    SoftTlbEntry *e = &f->entries[tlb_index(f, page)];
    if (e->cmp_read == page) {
        return e;
    }
    for (auto &v : tlb->d[0].victim) {
        if (v.cmp_read == page) {
            return &v;
        }
    }
    return nullptr;
}
