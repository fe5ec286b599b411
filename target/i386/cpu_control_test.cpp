// Mode changes: control registers and EFER with their hidden flags, the
// A20 line and the machine-check broadcast capability.
#include <gtest/gtest.h>

#include "target/i386/cpu-control.h"
#include "target/i386/cpu-model.h"
#include "target/i386/x86-cpu.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

// Counts calls of the TLB flush hook, so a test can tell whether a register change asked for a
// flush.
int flushes;
void count_flush(X86Vcpu *) { flushes++; }

// Gives each test a fresh base-model vCPU with the big lock held and the flush count at zero.
// `env` points into the object and is valid only until TearDown drops it. The hook is installed
// after creation and removed before release, so only flushes caused by the test body are counted.
struct CpuControl : testing::Test {
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        obj = object_new("base-x86_64-cpu");
        cpu = X86_CPU(obj);
        env = &cpu->env;
        x86_cpu_tlb_flush_hook = count_flush;
        flushes = 0;
    }
    void TearDown() override
    {
        x86_cpu_tlb_flush_hook = nullptr;
        object_unref(obj);
        bql_unlock();
    }
    Object *obj;
    X86Vcpu *cpu;
    X86CpuArchState *env;
};

TEST_F(CpuControl, Cr0SwitchesModesAndLongMode)
{
    // Sets PE, MP and TS. The flag check below also masks in EM, to prove that this bit stays
    // clear when it was not asked for.
    cpu_x86_update_cr0(cpu, 0x1 | 0x2 | 0x8);
    EXPECT_EQ(env->cr[0], 0x1u | 0x2 | 0x8 | 0x10);  // ET forced on
    EXPECT_EQ(env->hflags & (HF_PE_MASK | HF_MP_MASK | HF_EM_MASK | HF_TS_MASK),
              HF_PE_MASK | HF_MP_MASK | HF_TS_MASK);
    EXPECT_EQ(flushes, 1);  // PE changed

    // Paging with LME but without PAE: the write is ignored.
    cpu_load_efer(cpu, 1u << 8);
    // PG and PE with EFER.LME (bit 8) set but CR4.PAE (bit 5) clear, a combination the
    // architecture forbids.
    cpu_x86_update_cr0(cpu, 0x80000001u);
    EXPECT_EQ(env->cr[0] & 0x80000000u, 0u);
    EXPECT_EQ(env->hflags & HF_LMA_MASK, 0u);

    // PAE is written straight into the state, so the CR0 write that follows is the only call at
    // work. It now succeeds and turns on LMA, bit 10 of EFER.
    env->cr[4] = 1u << 5;
    cpu_x86_update_cr0(cpu, 0x80000011u);
    EXPECT_NE(env->cr[0] & 0x80000000u, 0u);
    EXPECT_NE(env->efer & (1u << 10), 0u);
    EXPECT_NE(env->hflags & HF_LMA_MASK, 0u);

    // Leaving paging leaves long mode and truncates EIP.
    env->hflags |= HF_CS64_MASK;
    // Only the low 32 bits survive the switch: 0xffffffff80001000 becomes 0x80001000.
    env->eip = 0xffffffff80001000ull;
    cpu_x86_update_cr0(cpu, 0x11);
    EXPECT_EQ(env->efer & (1u << 10), 0u);
    EXPECT_EQ(env->hflags & (HF_LMA_MASK | HF_CS64_MASK), 0u);
    EXPECT_EQ(env->eip, 0x80001000u);

    // With PE clear as well the vCPU is back in real mode, where segment bases count, hence the
    // ADDSEG flag.
    cpu_x86_update_cr0(cpu, 0x10);
    EXPECT_EQ(env->hflags & HF_PE_MASK, 0u);
    EXPECT_NE(env->hflags & HF_ADDSEG_MASK, 0u);
}

TEST_F(CpuControl, Cr3FlushesOnlyUnderPaging)
{
    cpu_x86_update_cr3(cpu, 0x1000);
    EXPECT_EQ(env->cr[3], 0x1000u);
    EXPECT_EQ(flushes, 0);
    // PG is set directly in the state, so the flush counted next can only come from the CR3 write.
    env->cr[0] = 0x80000011u;
    cpu_x86_update_cr3(cpu, 0x2000);
    EXPECT_EQ(flushes, 1);
}

TEST_F(CpuControl, Cr4KeepsOnlyBitsTheModelHas)
{
    const uint32_t osfxsr = 1u << 9, umip = 1u << 11, osxsave = 1u << 18, smap = 1u << 21, pke = 1u << 22;
    // OSXSAVE is the one bit kept here. The other four each depend on a feature that is switched
    // on further down, after which the same bits are accepted.
    cpu_x86_update_cr4(cpu, osfxsr | umip | smap | pke | osxsave);
    EXPECT_EQ(env->cr[4], osxsave);  // the base model has none of the others
    EXPECT_EQ(env->hflags & (HF_OSFXSR_MASK | HF_SMAP_MASK | HF_UMIP_MASK), 0u);

    for (const char *f : {"sse", "smap", "umip", "pku"}) object_property_set_bool(obj, f, true, &error_abort);
    // Bits 0 to 2 enable x87, SSE and AVX state. Together with OSXSAVE in CR4 this turns on
    // HF_AVX_EN_MASK.
    env->xcr0 = 7;
    cpu_x86_update_cr4(cpu, osfxsr | umip | smap | pke | osxsave | (1u << 5));
    EXPECT_EQ(env->cr[4], osfxsr | umip | smap | pke | osxsave | (1u << 5));
    EXPECT_EQ(env->hflags & (HF_OSFXSR_MASK | HF_SMAP_MASK | HF_UMIP_MASK),
              HF_OSFXSR_MASK | HF_SMAP_MASK | HF_UMIP_MASK);
    EXPECT_NE(env->hflags & HF_AVX_EN_MASK, 0u);
    // One flush for each of the two writes: the second has two reasons to flush but still counts
    // once.
    EXPECT_EQ(flushes, 2);  // SMAP asked for each time, PAE changed

    // The value 3 drops the AVX bit. Since `xcr0` is assigned directly, the hidden flag is stale
    // until cpu_sync_avx_hflag recomputes it.
    env->xcr0 = 3;
    cpu_sync_avx_hflag(cpu);
    EXPECT_EQ(env->hflags & HF_AVX_EN_MASK, 0u);
}

TEST_F(CpuControl, EferSetsLongModeAndSvmFlags)
{
    cpu_load_efer(cpu, (1u << 10) | (1u << 12));
    EXPECT_EQ(env->hflags & (HF_LMA_MASK | HF_SVME_MASK), HF_LMA_MASK | HF_SVME_MASK);
    cpu_load_efer(cpu, 0);
    EXPECT_EQ(env->hflags & (HF_LMA_MASK | HF_SVME_MASK), 0u);
}

TEST_F(CpuControl, A20LineMasksBit20)
{
    // Starts with the line on, so switching it on again changes nothing and must not flush.
    env->a20_mask = ~0ull;
    x86_cpu_set_a20(cpu, true);
    EXPECT_EQ(flushes, 0);
    x86_cpu_set_a20(cpu, false);
    // With bit 20 masked off, address 0x100000 wraps to 0.
    EXPECT_EQ(env->a20_mask, 0xFFEFFFFFull);
    EXPECT_EQ(flushes, 1);
    EXPECT_NE(CPU(obj)->interrupt_request & 0x4u, 0u);
    x86_cpu_set_a20(cpu, true);
    EXPECT_EQ(env->a20_mask, ~0ull);
    EXPECT_EQ(flushes, 2);
    CPU(obj)->interrupt_request = 0;
}

TEST_F(CpuControl, McaBroadcastByVendorAndModel)
{
    // Models 13 and 14 sit on either side of the family 6 limit. Family 5 fails even with model
    // 14, family 15 passes with model 1, and the AMD entry fails although its family number is
    // high.
    struct {
        const char *vendor;
        uint32_t family, model;
        bool broadcast;
    } cases[] = {
        {"GenuineIntel", 6, 14, true}, {"GenuineIntel", 6, 13, false}, {"GenuineIntel", 6, 0x5B, true},
        {"GenuineIntel", 15, 1, true}, {"GenuineIntel", 5, 14, false}, {"AuthenticAMD", 25, 1, false},
    };
    for (const auto &c : cases) {
        object_property_set_str(obj, "vendor", c.vendor, &error_abort);
        object_property_set_int(obj, "family", c.family, &error_abort);
        object_property_set_int(obj, "model", c.model, &error_abort);
        EXPECT_EQ(cpu_x86_support_mca_broadcast(cpu), c.broadcast) << c.vendor << " " << c.family << "/" << c.model;
    }
}

}  // namespace

namespace {

TEST_F(CpuControl, InitKeepsTheVectorStateAndTheStartupRequest)
{
    env->eip = 0x1234;
    env->regs[R_EAX] = 5;
    env->cr[0] = 0x80000011u;
    env->xmm_regs[3].q[0] = 0xabcdef;
    env->fpuc = 0x27F;
    // Differs from the power-up value 0x1F80, so a reset of this register would show. The other
    // preserved fields are likewise given values a test can recognise.
    env->mxcsr = 0x9FC0;
    env->lstar = 0xffffffff81000000ull;
    env->xcr0 = 7;
    env->pat = 0x0606060606060606ull;
    // Two requests are pending: 0x800 has to survive the INIT and 0x2 has to be dropped.
    CPU(obj)->interrupt_request = 0x800 | 0x2;
    do_cpu_init(cpu);
    EXPECT_EQ(env->eip, 0xFFF0u);
    EXPECT_EQ(env->regs[R_EAX], 0u);
    // CD, NW and ET: caching off, paging and protection off.
    EXPECT_EQ(env->cr[0], 0x60000010u);
    EXPECT_EQ(env->xmm_regs[3].q[0], 0xabcdefu);
    EXPECT_EQ(env->fpuc, 0x27Fu);
    EXPECT_EQ(env->mxcsr, 0x9FC0u);
    EXPECT_EQ(env->lstar, 0xffffffff81000000ull);
    EXPECT_EQ(env->xcr0, 7u);
    EXPECT_EQ(env->pat, 0x0606060606060606ull);
    EXPECT_EQ(CPU(obj)->interrupt_request, 0x800u);
    CPU(obj)->interrupt_request = 0;
}

}  // namespace
