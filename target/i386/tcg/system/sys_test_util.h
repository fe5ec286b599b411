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
#include "target/i386/x86-cpu.h"

// The layout generated code expects: the TLB, the budget word and I/O flag,
// then the state. The vCPU object is laid over it so that its `env` is that
// state; what lies below `env` in the object (the generic vCPU record,
// unused here) shares its bytes with the TLB.
struct X86TestLayout {
    uint8_t *buffer;
    SoftTlb *tlb;
    X86Vcpu *cpu;
};

inline X86TestLayout x86_test_layout_new()
{
    size_t below = sizeof(SoftTlb) + 16;
    size_t env_off = (below + 63) & ~(size_t)63;
    size_t size = env_off + sizeof(X86Vcpu) + 64;
    X86TestLayout l;
    l.buffer = (uint8_t *)aligned_alloc(64, (size + 63) & ~(size_t)63);
    memset(l.buffer, 0, size);
    uint8_t *env = l.buffer + env_off;
    l.tlb = (SoftTlb *)(env - below);
    l.cpu = (X86Vcpu *)(env - offsetof(X86Vcpu, env));
    return l;
}

class X86SysTest : public MemoryRegionFixture {
protected:
    static constexpr uint64_t kRamSize = 16u << 20;

    void SetUp() override
    {
        MemoryRegionFixture::SetUp();
        accel_test_start();
        x86_sys_install_tlb_hooks();
        MemoryRegion *root = container("root", UINT64_MAX);
        MemoryRegion *r = ram("ram", kRamSize);
        memory_region_add_subregion(root, 0, r);
        ram_ = (uint8_t *)memory_region_get_ram_ptr(r);
        memset(ram_, 0, kRamSize);
        as_ = space(root, "x86-test");

        layout_ = x86_test_layout_new();
        layout_.cpu->phys_bits = 40;
        tlb_init(layout_.tlb, &jc_);
        tcg_.reset(new TcgVcpu());
        tcg_->env = env();
        tcg_->as = as_;
        tcg_->exception_index = -1;
        tcg_->jump_cache = &jc_;
        current = this;
        x86_sys_link_hook = [](X86CpuArchState *) {
            return X86SysLink{current->layout_.cpu, current->tcg_.get()};
        };

        X86CpuArchState *e = env();
        e->a20_mask = ~0ull;
        e->old_exception = -1;
        e->eflags = 0x2;
        e->direction_step = 1;
    }

    void TearDown() override
    {
        tlb_destroy(layout_.tlb);
        x86_sys_link_hook = saved_hook_;
        current = nullptr;
        MemoryRegionFixture::TearDown();
        free(layout_.buffer);
    }

    X86CpuArchState *env() { return &layout_.cpu->env; }
    X86Vcpu *cpu() { return layout_.cpu; }
    SoftTlb *tlb() { return layout_.tlb; }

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

    void flush_tlb() { tlb_flush(layout_.tlb, &jc_); }

    static inline X86SysTest *current;
    X86SysLink (*saved_hook_)(X86CpuArchState *) = x86_sys_link_hook;
    uint8_t *ram_ = nullptr;
    GuestAddressSpace *as_ = nullptr;
    X86TestLayout layout_{};
    std::unique_ptr<TcgVcpu> tcg_;
    TbJumpCache jc_{};
};
