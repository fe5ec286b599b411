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
