// Exceptions and interrupts: the double-fault rule and the triple fault,
// and delivery through the IVT and the IDT in real, protected and long mode
// with the stack frames checked byte for byte.
#include "system/runstate.h"
#include "target/i386/tcg/system/desc_test_util.h"

namespace {

class InterruptTest : public DescTableTest {};

// The double-fault rule: what is delivered and remembered.
struct DoubleFaultCase {
    int old_exception;
    int raised;
    int delivered;
    int error_code;  // of the delivered event (raised with 0x55)
    int remembered;
};

const DoubleFaultCase kDoubleFault[] = {
    {-1, 13, 13, 0x55, 13},
    {-1, 14, 14, 0x55, 14},
    {-1, 6, 6, 0x55, -1},
    {-1, 8, 8, 0x55, 8},
    {13, 6, 6, 0x55, 13},
    {13, 11, 8, 0, 8},
    {0, 13, 8, 0, 8},
    {13, 0, 8, 0, 8},
    {13, 14, 14, 0x55, 14},
    {14, 13, 8, 0, 8},
    {14, 14, 8, 0, 8},
    {14, 6, 6, 0x55, 14},
    {6, 13, 13, 0x55, 13},
};

TEST_F(InterruptTest, DoubleFaultRule)
{
    for (const DoubleFaultCase &c : kDoubleFault) {
        SCOPED_TRACE(testing::Message() << "old " << c.old_exception << " new " << c.raised);
        env()->old_exception = c.old_exception;
        EXPECT_EQ(run([&] { raise_exception_err(env(), c.raised, 0x55); }), c.delivered);
        EXPECT_EQ(env()->error_code, c.error_code);
        EXPECT_EQ(env()->old_exception, c.remembered);
        EXPECT_EQ(env()->exception_is_soft, 0);
    }
}

TEST_F(InterruptTest, FaultDuringDoubleFaultResetsTheMachine)
{
    yavo_reset_requested_get();
    env()->old_exception = EXCP08_DBLE;
    EXPECT_EQ(run([&] { raise_exception_err(env(), EXCP0D_GPF, 0); }), EXCP_HLT);
    EXPECT_EQ(yavo_reset_requested_get(), SHUTDOWN_CAUSE_GUEST_RESET);
}

TEST_F(InterruptTest, SoftwareInterruptRecordsNextIp)
{
    env()->eip = 0x1000;
    env()->old_exception = 14;
    EXPECT_EQ(run([&] { raise_interrupt(env(), 0x80, 2); }), 0x80);
    EXPECT_EQ(env()->exception_is_soft, 1);
    EXPECT_EQ(env()->exception_next_ip, 0x1002u);
    EXPECT_EQ(env()->old_exception, 14);  // no double-fault bookkeeping
}

TEST_F(InterruptTest, DoInterruptDeliversThePendingEventAndClearsOldException)
{
    protected_mode(0);
    set_gate32(13, kCode0, 0x4000, 14, 0);
    env()->regs[R_ESP] = 0x8000;
    env()->eip = 0x1234;
    tcg_->exception_index = 13;
    env()->error_code = 0x18;
    env()->exception_is_soft = 0;
    env()->old_exception = 13;
    ASSERT_EQ(run([&] { x86_cpu_do_interrupt(tcg_.get()); }), -2);
    EXPECT_EQ(env()->eip, 0x4000u);
    EXPECT_EQ(rdl(0x8000 - 16), 0x18u);
    EXPECT_EQ(env()->old_exception, -1);
}

TEST_F(InterruptTest, RealModeThroughTheIvt)
{
    X86CpuArchState *e = env();
    e->idt.base = 0;
    e->idt.limit = 0x3ff;
    wrw(0x21 * 4, 0x5678);
    wrw(0x21 * 4 + 2, 0x1000);
    e->segs[R_CS] = {0x2000, 0x20000, 0xffff, 0x9b00};
    e->segs[R_SS] = {0x3000, 0x30000, 0xffff, 0x9300};
    e->regs[R_ESP] = 0x12340100;
    e->eip = 0x10;
    e->eflags = 0x2 | IF | TF;
    e->cc_src = 0x1;  // CF in the lazy record
    ASSERT_EQ(deliver(0x21, 1, 0, 0x12, 0), -2);
    EXPECT_EQ(rdw(0x30000 + 0xfe), 0x2 | IF | TF | 0x1);
    EXPECT_EQ(rdw(0x30000 + 0xfc), 0x2000);
    EXPECT_EQ(rdw(0x30000 + 0xfa), 0x12);
    EXPECT_EQ(e->regs[R_ESP], 0x123400fau);
    EXPECT_EQ(e->segs[R_CS].selector, 0x1000u);
    EXPECT_EQ(e->segs[R_CS].base, 0x10000u);
    EXPECT_EQ(e->eip, 0x5678u);
    EXPECT_EQ(e->eflags & (IF | TF), 0u);

    // An SS cache with D/B set (left from protected mode) uses 32-bit
    // stack arithmetic.
    e->segs[R_SS].flags = 0x409300;
    e->segs[R_SS].base = 0;
    e->regs[R_ESP] = 0x50000;
    ASSERT_EQ(deliver(0x21, 0, 0, 0, 1), -2);
    EXPECT_EQ(e->regs[R_ESP], 0x4fffau);
    EXPECT_EQ(rdw(0x4fffc), 0x1000);

    // The vector must lie within the IDTR limit.
    e->idt.limit = 0x21 * 4 + 2;
    EXPECT_EQ(deliver(0x21, 1, 0, 0, 0), EXCP0D_GPF);
    EXPECT_EQ(e->error_code, 0x21 * 8 + 2);
}

TEST_F(InterruptTest, ProtectedSamePrivilegeWithErrorCode)
{
    protected_mode(0);
    set_gate32(13, kCode0, 0x12344000, 14, 0);
    env()->regs[R_ESP] = 0x8000;
    env()->eip = 0xabc;
    env()->eflags = 0x2 | IF;
    ASSERT_EQ(deliver(13, 0, 0x1234, 0, 0), -2);
    EXPECT_EQ(rdl(0x7ffc), 0x2u | IF | RF);
    EXPECT_EQ(rdl(0x7ff8), kCode0);
    EXPECT_EQ(rdl(0x7ff4), 0xabcu);
    EXPECT_EQ(rdl(0x7ff0), 0x1234u);
    EXPECT_EQ(env()->regs[R_ESP], 0x7ff0u);
    EXPECT_EQ(env()->eip, 0x12344000u);
    EXPECT_EQ(env()->eflags & IF, 0u);
    EXPECT_EQ(env()->segs[R_CS].selector, kCode0);
}

TEST_F(InterruptTest, ProtectedInnerPrivilegeSwitchesStacks)
{
    protected_mode(3);
    set_gate32(0x20, kCode0, 0x4000, 15, 0);  // trap gate
    env()->regs[R_ESP] = 0x8800;
    env()->eip = 0x1000;
    env()->eflags = 0x2 | IF;
    ASSERT_EQ(deliver(0x20, 0, 0, 0, 1), -2);
    // SS, ESP, EFLAGS (RF for a hardware interrupt), CS, EIP on the ring-0
    // stack from the TSS.
    EXPECT_EQ(rdl(0x9000 - 4), kData3);
    EXPECT_EQ(rdl(0x9000 - 8), 0x8800u);
    EXPECT_EQ(rdl(0x9000 - 12), 0x2u | IF | RF);
    EXPECT_EQ(rdl(0x9000 - 16), kCode3);
    EXPECT_EQ(rdl(0x9000 - 20), 0x1000u);
    EXPECT_EQ(env()->regs[R_ESP], 0x9000u - 20);
    EXPECT_EQ(env()->segs[R_SS].selector, kData0);
    EXPECT_EQ(env()->hflags & HF_CPL_MASK, 0u);
    EXPECT_EQ(env()->segs[R_CS].selector, kCode0);
    EXPECT_NE(env()->eflags & IF, 0u);  // a trap gate keeps IF
}

TEST_F(InterruptTest, SoftwareInterruptNeedsGateDplAtLeastCpl)
{
    protected_mode(3);
    set_gate32(0x30, kCode0, 0x4000, 14, 0);
    env()->regs[R_ESP] = 0x8800;
    EXPECT_EQ(deliver(0x30, 1, 0, 0x1002, 0), EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, 0x30 * 8 + 2);
    // Raised by hardware, the same vector is delivered.
    env()->old_exception = -1;
    EXPECT_EQ(deliver(0x30, 0, 0, 0, 1), -2);
    EXPECT_EQ(env()->eip, 0x4000u);

    // With DPL 3 the software interrupt goes through; the frame holds the
    // next instruction and no RF.
    protected_mode(3);
    set_gate32(0x31, kCode0, 0x4100, 14, 3);
    env()->regs[R_ESP] = 0x8800;
    EXPECT_EQ(deliver(0x31, 1, 0, 0x1002, 0), -2);
    EXPECT_EQ(rdl(0x9000 - 20), 0x1002u);
    EXPECT_EQ(rdl(0x9000 - 12) & RF, 0u);
}

TEST_F(InterruptTest, GateFaults)
{
    protected_mode(0);
    env()->regs[R_ESP] = 0x8000;
    set_gate32(0x40, kCode0, 0x4000, 14, 0, false);
    EXPECT_EQ(deliver(0x40, 0, 0, 0, 1), EXCP0B_NOSEG);
    EXPECT_EQ(env()->error_code, 0x40 * 8 + 2);
    env()->old_exception = -1;
    set_gate32(0x41, kCode0, 0x4000, 12, 0);  // a call gate is no IDT gate
    EXPECT_EQ(deliver(0x41, 0, 0, 0, 1), EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, 0x41 * 8 + 2);
    env()->old_exception = -1;
    set_gate32(0x42, 0, 0x4000, 14, 0);
    EXPECT_EQ(deliver(0x42, 0, 0, 0, 1), EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, 0);
    env()->old_exception = -1;
    set_gate32(0x43, kData0, 0x4000, 14, 0);
    EXPECT_EQ(deliver(0x43, 0, 0, 0, 1), EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, (int)kData0);
    env()->old_exception = -1;
    env()->idt.limit = 0x44 * 8 + 6;
    EXPECT_EQ(deliver(0x44, 0, 0, 0, 1), EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, 0x44 * 8 + 2);
}

TEST_F(InterruptTest, SixteenBitGateFromThirtyTwoBitCode)
{
    protected_mode(0);
    set_gate32(0x50, kCode16, 0x4000, 6, 0);
    env()->regs[R_ESP] = 0x8000;
    env()->eip = 0x11223344;
    env()->eflags = 0x2 | IF;
    ASSERT_EQ(deliver(0x50, 0, 0, 0, 1), -2);
    EXPECT_EQ(rdw(0x7ffe), 0x2 | IF);  // 16-bit FLAGS, never RF
    EXPECT_EQ(rdw(0x7ffc), kCode0);
    EXPECT_EQ(rdw(0x7ffa), 0x3344);
    EXPECT_EQ(env()->regs[R_ESP], 0x7ffau);
    EXPECT_EQ(env()->hflags & HF_CS32_MASK, 0u);
}

TEST_F(InterruptTest, FromVirtual8086ModeToRingZero)
{
    protected_mode(3);
    X86CpuArchState *e = env();
    e->eflags = 0x2 | IF | VM;
    for (int s : {R_CS, R_SS, R_DS, R_ES, R_FS, R_GS}) {
        e->segs[s] = {(uint32_t)(0x100 + s), (uint64_t)(0x100 + s) << 4, 0xffff, 0xf300};
    }
    e->regs[R_ESP] = 0x200;
    e->eip = 0x30;
    set_gate32(0x0d, kCode0, 0x4000, 14, 0);
    ASSERT_EQ(deliver(0x0d, 0, 0x0, 0, 0), -2);
    uint32_t expect[] = {0x105, 0x104, 0x103, 0x100, 0x102, 0x200, 0x2 | IF | VM | RF, 0x101,
                         0x30, 0};
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(rdl(0x9000 - 4 * (i + 1)), expect[i]) << "slot " << i;
    }
    EXPECT_EQ(e->regs[R_ESP], 0x9000u - 40);
    for (int s : {R_DS, R_ES, R_FS, R_GS}) {
        EXPECT_EQ(e->segs[s].selector, 0u);
        EXPECT_EQ(e->segs[s].base, 0u);
        EXPECT_EQ(e->segs[s].flags, 0u);
    }
    EXPECT_EQ(e->eflags & VM, 0u);
    EXPECT_EQ(e->hflags & HF_CPL_MASK, 0u);
}

TEST_F(InterruptTest, LongModeInnerPrivilegeFrame)
{
    long_mode(3);
    set_gate64(14, kCode64, 0xffffffff80001000ull, 14, 0);
    env()->regs[R_ESP] = 0x8888;
    env()->eip = 0x400123;
    env()->eflags = 0x2 | IF;
    ASSERT_EQ(deliver(14, 0, 0x7, 0, 0), -2);
    // RSP0 0x9008 aligned down to 0x9000; six 64-bit slots.
    uint64_t expect[] = {kData3, 0x8888, 0x2 | IF | RF, kCode64u, 0x400123, 7};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(rdq(0x9000 - 8 * (i + 1)), expect[i]) << "slot " << i;
    }
    EXPECT_EQ(env()->regs[R_ESP], 0x9000u - 48);
    EXPECT_EQ(env()->segs[R_SS].selector, 0u);
    EXPECT_EQ(env()->segs[R_CS].selector, kCode64);
    EXPECT_EQ(env()->eip, 0xffffffff80001000ull);
    EXPECT_EQ(env()->hflags & HF_CPL_MASK, 0u);
    EXPECT_NE(env()->hflags & HF_CS64_MASK, 0u);
}

TEST_F(InterruptTest, LongModeSamePrivilegeAndIst)
{
    long_mode(0);
    set_gate64(0x20, kCode64, 0x4000, 14, 0);
    env()->regs[R_ESP] = 0x8884;
    env()->eip = 0x1000;
    ASSERT_EQ(deliver(0x20, 0, 0, 0, 1), -2);
    // Same privilege: SS:RSP pushed all the same, on the aligned stack.
    EXPECT_EQ(rdq(0x8880 - 8), kData0);
    EXPECT_EQ(rdq(0x8880 - 16), 0x8884u);
    EXPECT_EQ(env()->regs[R_ESP], 0x8880u - 40);
    EXPECT_EQ(env()->segs[R_SS].selector, kData0);

    // An IST stack at the same privilege: the stack pointer comes from the
    // TSS, but SS stays (only a change of privilege loads a null SS).
    set_gate64(0x21, kCode64, 0x5000, 14, 0, 2);
    env()->regs[R_ESP] = 0x8880;
    ASSERT_EQ(deliver(0x21, 0, 0, 0, 1), -2);
    EXPECT_EQ(rdq(0xa000 - 8), kData0);
    EXPECT_EQ(rdq(0xa000 - 16), 0x8880u);
    EXPECT_EQ(env()->regs[R_ESP], 0xa000u - 40);
    EXPECT_EQ(env()->segs[R_SS].selector, kData0);
    EXPECT_EQ(env()->hflags & HF_CPL_MASK, 0u);

    // A 32-bit code segment is no target in long mode.
    set_gate64(0x22, kCode0, 0x5000, 14, 0);
    EXPECT_EQ(deliver(0x22, 0, 0, 0, 1), EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, (int)kCode0);
}

TEST_F(InterruptTest, LongModeStackBeyondTssLimitRaisesTs)
{
    long_mode(3);
    set_gate64(0x20, kCode64, 0x4000, 14, 0);
    env()->tr.limit = 0x8;
    EXPECT_EQ(deliver(0x20, 0, 0, 0, 1), EXCP0A_TSS);
    EXPECT_EQ(env()->error_code, (int)kTssSel);
}

// A fault on the stack during delivery of #PF becomes #DF.
TEST_F(InterruptTest, PageFaultWhileDeliveringBecomesDoubleFault)
{
    long_mode(3);
    set_gate64(13, kCode64, 0x4000, 14, 0);
    set_gate64(14, kCode64, 0x4000, 14, 0);
    wrq(kTss + 4, 0x300000);  // RSP0 outside the mapped 2 MiB
    env()->old_exception = EXCP0D_GPF;
    env()->regs[R_ESP] = 0x8000;
    // #GP in flight, #PF on the stack push: delivered as #PF.
    EXPECT_EQ(deliver(13, 0, 0, 0, 0), EXCP0E_PAGE);
    EXPECT_EQ(env()->cr[2], 0x300000u - 8);
    EXPECT_EQ(env()->error_code, 0x02);  // supervisor store, not present
    EXPECT_EQ(env()->old_exception, EXCP0E_PAGE);
    // #PF in flight, #PF again: #DF.
    EXPECT_EQ(deliver(14, 0, 0x2, 0, 0), EXCP08_DBLE);
    EXPECT_EQ(env()->error_code, 0);
}

TEST_F(InterruptTest, TaskGateSwitchesTasks)
{
    protected_mode(0);
    constexpr uint64_t kTss2 = 0x5800;
    constexpr uint32_t kTss2Sel = 0x48;
    set_desc(kTss2Sel, kTss2, 0x67, 0x00008900);
    wrl(kTss2 + 0x20, 0x7000);   // EIP
    wrl(kTss2 + 0x24, 0x2);      // EFLAGS
    wrl(kTss2 + 0x28, 0xaaaa);   // EAX
    wrl(kTss2 + 0x38, 0x9800);   // ESP
    wrw(kTss2 + 0x4c, kCode0);   // CS
    wrw(kTss2 + 0x50, kData0);   // SS
    wrw(kTss2 + 0x48, kData0);   // ES
    wrw(kTss2 + 0x54, kData0);   // DS
    // Task gate for #GP.
    wrl(kIdt + 13 * 8, kTss2Sel << 16);
    wrl(kIdt + 13 * 8 + 4, 0x8500);
    env()->eip = 0x1111;
    env()->regs[R_EAX] = 0x5555;
    env()->regs[R_ESP] = 0x8000;
    ASSERT_EQ(deliver(13, 0, 0x44, 0, 0), -2);
    // The old task saved, the new one loaded with NT and a link back, the
    // error code pushed on its stack.
    EXPECT_EQ(rdl(kTss + 0x20), 0x1111u);
    EXPECT_EQ(rdl(kTss + 0x28), 0x5555u);
    EXPECT_EQ(rdw(kTss2), kTssSel);
    EXPECT_EQ(env()->tr.selector, kTss2Sel);
    EXPECT_EQ(env()->eip, 0x7000u);
    EXPECT_EQ(env()->regs[R_EAX], 0xaaaau);
    EXPECT_NE(env()->eflags & NT, 0u);
    EXPECT_EQ(env()->regs[R_ESP], 0x9800u - 4);
    EXPECT_EQ(rdl(0x9800 - 4), 0x44u);
    EXPECT_NE(rdl(kGdt + kTss2Sel + 4) & 0x200, 0u);  // busy
    EXPECT_NE(env()->cr[0] & 8, 0u);                  // CR0.TS
}

}  // namespace
