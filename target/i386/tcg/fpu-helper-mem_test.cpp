// The helpers that reach guest memory or raise guest exceptions, run the
// way the runtime runs them: a vCPU state over the software TLB, guest RAM
// through the memory API, faults leaving through the vCPU's jump buffer.
#include <string.h>

#include "target/i386/tcg/fpu-helper.h"
#include "target/i386/tcg/system/sys_test_util.h"
#include "target/i386/tcg/xsave-helper.h"

namespace {

class FpuMemTest : public X86SysTest {
  protected:
    void SetUp() override
    {
        X86SysTest::SetUp();
        X86CpuArchState *e = env();
        cpu_init_fp_statuses(e);
        helper_fninit(e);
        helper_ldmxcsr(e, 0x1f80);
        e->cr[4] |= 1u << 9;
        e->hflags |= HF_CS64_MASK;
    }
    // One helper call as one guest instruction: no exception in flight
    // before it, so a fault is not taken for a double fault.
    int call(const std::function<void()> &fn)
    {
        env()->old_exception = -1;
        return run(fn);
    }
    void push(uint64_t sig, uint16_t se)
    {
        helper_fpush(env());
        env()->fpregs[env()->fp_top] = X87Register{sig, se};
    }
};

TEST_F(FpuMemTest, ExtendedAndBcdOperandsGoThroughGuestMemory)
{
    X86CpuArchState *e = env();
    push(0x8123456789abcdefull, 0xc123);
    ASSERT_EQ(call([&] { helper_fstt_ST0(e, 0x1000); }), -2);
    EXPECT_EQ(rdq(0x1000), 0x8123456789abcdefull);
    EXPECT_EQ(rdw(0x1008), 0xc123);
    ASSERT_EQ(call([&] { helper_fldt_ST0(e, 0x1000); }), -2);
    EXPECT_EQ(e->fpregs[e->fp_top].low, 0x8123456789abcdefull);
    EXPECT_EQ(e->fpregs[e->fp_top].high, 0xc123);

    // -1234 as packed BCD, and back.
    const uint8_t bcd[10] = {0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x80};
    memcpy(ram_ + 0x2000, bcd, 10);
    ASSERT_EQ(call([&] { helper_fbld_ST0(e, 0x2000); }), -2);
    EXPECT_EQ(e->fpregs[e->fp_top].high, 0xc009);
    ASSERT_EQ(call([&] { helper_fbst_ST0(e, 0x3000); }), -2);
    EXPECT_EQ(memcmp(ram_ + 0x3000, bcd, 10), 0);
}

TEST_F(FpuMemTest, FwaitRaisesThePendingException)
{
    X86CpuArchState *e = env();
    EXPECT_EQ(call([&] { helper_fwait(e); }), -2);
    helper_fldcw(e, 0x37b);
    push(0x8000000000000000ull, 0x3fff);
    helper_fldz_FT0(e);
    helper_fdiv_ST0_FT0(e);
    ASSERT_TRUE(e->fpus & FPUS_SE);
    e->cr[0] |= 1u << 5;
    EXPECT_EQ(call([&] { helper_fwait(e); }), EXCP10_COPR);
    // The handler sees the status word as the faulting instruction left it.
    EXPECT_EQ(e->fpus & (FPUS_ZE | FPUS_SE | FPUS_B), FPUS_ZE | FPUS_SE | FPUS_B);
}

TEST_F(FpuMemTest, SaveAreasCheckAlignmentBeforeWriting)
{
    X86CpuArchState *e = env();
    memset(ram_ + 0x4000, 0xee, 1024);
    EXPECT_EQ(call([&] { helper_fxsave(e, 0x4008); }), EXCP0D_GPF);
    EXPECT_EQ(ram_[0x4008], 0xee);
    ASSERT_EQ(call([&] { helper_fxsave(e, 0x4000); }), -2);
    EXPECT_EQ(rdw(0x4000), 0x37f);
    EXPECT_EQ(rdl(0x401c), 0xffffu);
    e->fpuc = 0;
    ASSERT_EQ(call([&] { helper_fxrstor(e, 0x4000); }), -2);
    EXPECT_EQ(e->fpuc, 0x37f);

    // XSAVE family: #UD without CR4.OSXSAVE, #GP when not 64-byte aligned.
    e->xcr0 = XSTATE_FP | XSTATE_SSE;
    EXPECT_EQ(call([&] { helper_xsave(e, 0x5000, 3); }), EXCP06_ILLOP);
    e->cr[4] |= 1u << 18;
    EXPECT_EQ(call([&] { helper_xsave(e, 0x5010, 3); }), EXCP0D_GPF);
    memset(ram_ + 0x5000, 0, 1024);
    ASSERT_EQ(call([&] { helper_xsave(e, 0x5000, 3); }), -2);
    EXPECT_EQ(rdq(0x5200), 3u);
    // A compacted header is refused and nothing changes.
    wrq(0x5200, 0x8000000000000003ull);
    e->fpuc = 0x7f;
    EXPECT_EQ(call([&] { helper_xrstor(e, 0x5000, 3); }), EXCP0D_GPF);
    EXPECT_EQ(e->fpuc, 0x7f);
    wrq(0x5200, 3);
    ASSERT_EQ(call([&] { helper_xrstor(e, 0x5000, 3); }), -2);
    EXPECT_EQ(e->fpuc, 0x37f);

    // FSTENV and FSAVE.
    ASSERT_EQ(call([&] { helper_fsave(e, 0x6000, 1); }), -2);
    EXPECT_EQ(rdw(0x6000), 0x37f);
    EXPECT_EQ(rdw(0x6008), 0xffff);
    ASSERT_EQ(call([&] { helper_frstor(e, 0x6000, 1); }), -2);
    EXPECT_EQ(helper_fnstcw(e), 0x37fu);
}

TEST_F(FpuMemTest, ExtendedControlRegisterChecks)
{
    X86CpuArchState *e = env();
    EXPECT_EQ(call([&] { helper_xgetbv(e, 0); }), EXCP06_ILLOP);
    e->cr[4] |= 1u << 18;
    e->xcr0 = 3;
    uint64_t v = 0;
    ASSERT_EQ(call([&] { v = helper_xgetbv(e, 0); }), -2);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(call([&] { helper_xgetbv(e, 2); }), EXCP0D_GPF);
    EXPECT_EQ(call([&] { helper_xsetbv(e, 1, 3); }), EXCP0D_GPF);
    EXPECT_EQ(call([&] { helper_xsetbv(e, 0, 5); }), EXCP0D_GPF);
    EXPECT_EQ(call([&] { helper_xsetbv(e, 0, 9); }), EXCP0D_GPF);
    EXPECT_EQ(e->xcr0, 3u);
}

}  // namespace
