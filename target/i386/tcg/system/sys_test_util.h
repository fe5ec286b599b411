// Test support: one x86 vCPU state with the runtime's software TLB right
// below it, guest RAM at physical 0 through the memory API, and a harness
// that calls helpers the way the runtime does (inside the vCPU's jump
// buffer, catching the exit).
#pragma once

#include <gtest/gtest.h>

#include <setjmp.h>
#include <string.h>

#include <functional>
#include <memory>

#include "system/memory_test_fixture.h"
#include "system/physmem.h"
#undef TARGET_PAGE_BITS
#undef TARGET_PAGE_SIZE
#undef TARGET_PAGE_MASK

#include "accel/tcg/accel_test_util.h"
#include "accel/tcg/cputlb-fill.h"
#include "accel/tcg/cpu-exec.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/tcg/system/sys-helper.h"

constexpr size_t kTlbLead = (64 - (sizeof(SoftTlb) + 16) % 64) % 64;

// The layout generated code expects: TLB, budget word and I/O flag, state.
struct alignas(64) X86TestCpu {
    uint8_t lead[kTlbLead ? kTlbLead : 64];
    SoftTlb tlb;
    uint32_t icount_decr;
    uint8_t io_permitted;
    uint8_t pad[11];
    X86CpuArchState env;
};

class X86SysTest : public MemoryRegionFixture {
protected:
    static constexpr uint64_t kRamSize = 16u << 20;

    void SetUp() override
    {
        MemoryRegionFixture::SetUp();
        static_assert(offsetof(X86TestCpu, env) == offsetof(X86TestCpu, tlb) + sizeof(SoftTlb) + 16,
                      "state right above the TLB");
        accel_test_start();
        x86_sys_install_tlb_hooks();
        MemoryRegion *root = container("root", UINT64_MAX);
        MemoryRegion *r = ram("ram", kRamSize);
        memory_region_add_subregion(root, 0, r);
        ram_ = (uint8_t *)memory_region_get_ram_ptr(r);
        memset(ram_, 0, kRamSize);
        as_ = space(root, "x86-test");

        cpu_.reset(new X86TestCpu());
        memset(cpu_.get(), 0, sizeof(X86TestCpu));
        tlb_init(&cpu_->tlb, &jc_);
        tcg_.reset(new TcgVcpu());
        tcg_->env = &cpu_->env;
        tcg_->as = as_;
        tcg_->exception_index = -1;
        tcg_->jump_cache = &jc_;
        current = this;
        x86_sys_link_hook = [](X86CpuArchState *) {
            return X86SysLink{nullptr, current->tcg_.get()};
        };

        X86CpuArchState *e = env();
        e->a20_mask = ~0ull;
        e->old_exception = -1;
        e->eflags = 0x2;
        e->direction_step = 1;
    }

    void TearDown() override
    {
        tlb_destroy(&cpu_->tlb);
        x86_sys_link_hook = saved_hook_;
        current = nullptr;
        MemoryRegionFixture::TearDown();
    }

    X86CpuArchState *env() { return &cpu_->env; }

    uint64_t rdq(uint64_t pa) const
    {
        uint64_t v;
        memcpy(&v, ram_ + pa, 8);
        return v;
    }
    uint32_t rdl(uint64_t pa) const
    {
        uint32_t v;
        memcpy(&v, ram_ + pa, 4);
        return v;
    }
    uint16_t rdw(uint64_t pa) const
    {
        uint16_t v;
        memcpy(&v, ram_ + pa, 2);
        return v;
    }
    void wrq(uint64_t pa, uint64_t v) { memcpy(ram_ + pa, &v, 8); }
    void wrl(uint64_t pa, uint32_t v) { memcpy(ram_ + pa, &v, 4); }
    void wrw(uint64_t pa, uint16_t v) { memcpy(ram_ + pa, &v, 2); }

    // Runs FN inside the vCPU's jump buffer: -2 when it returned, else the
    // exception index it left with.
    int run(const std::function<void()> &fn)
    {
        if (sigsetjmp(tcg_->exec_jump_buffer, 0) == 0) {
            fn();
            return -2;
        }
        return tcg_->exception_index;
    }

    void flush_tlb() { tlb_flush(&cpu_->tlb, &jc_); }

    static inline X86SysTest *current;
    X86SysLink (*saved_hook_)(X86CpuArchState *) = x86_sys_link_hook;
    uint8_t *ram_ = nullptr;
    GuestAddressSpace *as_ = nullptr;
    std::unique_ptr<X86TestCpu> cpu_;
    std::unique_ptr<TcgVcpu> tcg_;
    TbJumpCache jc_{};
};
