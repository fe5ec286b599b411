// System instructions: debug registers and their breakpoints, I/O
// breakpoints, control-register writes, MSRs, HLT, MWAIT, CPUID and RDTSC.
#include "accel/tcg/watchpoint.h"
#include "hw/core/irq.h"
#include "target/i386/cpu-features.h"
#include "target/i386/cpuid.h"
#include "target/i386/tcg/system/desc_test_util.h"
#include "target/i386/tcg/system/sys-insn.h"

namespace {

// Runs the system-instruction helpers directly on a test vCPU and checks the registers, breakpoint
// lists and exceptions they leave behind. Each call goes through run(), which gives -2 when the
// helper returns normally and otherwise the exception it left with. The debug-register tests build
// real breakpoints and watchpoints on the vCPU's lists, which the fixture counts and then empties
// before the base class tears down. Tests that go on after an expected fault set old_exception
// back to -1 first, so that one fault does not colour the next.
class SysInsnTest : public DescTableTest {
protected:
    // Counts entries that have at least one of the given flag bits, so breakpoints of other kinds
    // on the same list do not disturb the result.
    int breakpoint_count(uint32_t flags)
    {
        int n = 0;
        for (VcpuBreakpoint *bp = tcg_->breakpoints; bp; bp = bp->next) {
            n += (bp->flags & flags) != 0;
        }
        return n;
    }
    int watchpoint_count()
    {
        int n = 0;
        for (VcpuWatchpoint *wp = tcg_->watchpoints; wp; wp = wp->next) {
            n++;
        }
        return n;
    }
    // Must finish before the base TearDown, because both lists hang off tcg_. The head is moved to
    // the next node before the old one is freed, so no freed node is read.
    void TearDown() override
    {
        while (tcg_->breakpoints) {
            VcpuBreakpoint *bp = tcg_->breakpoints;
            tcg_->breakpoints = bp->next;
            free(bp);
        }
        // The all-ones mask selects watchpoints whatever flags they carry.
        cpu_watchpoint_remove_all(tcg_.get(), ~0u);
        DescTableTest::TearDown();
    }
    // Joins EDX:EAX into one value. The cast drops whatever sits above bit 31 of RAX, and the
    // shift pushes out the upper half of RDX. A read that faults fails the test here.
    uint64_t rdmsr(uint32_t msr)
    {
        env()->regs[R_ECX] = msr;
        EXPECT_EQ(run([&] { helper_rdmsr(env()); }), -2);
        return (uint32_t)env()->regs[R_EAX] | (env()->regs[R_EDX] << 32);
    }
    // Splits the value into EDX:EAX and hands back the result of run(), so callers can expect
    // either -2 or a fault. Resetting old_exception here lets several refused writes follow each
    // other and each report its own #GP.
    int wrmsr(uint32_t msr, uint64_t v)
    {
        env()->regs[R_ECX] = msr;
        env()->regs[R_EAX] = (uint32_t)v;
        env()->regs[R_EDX] = v >> 32;
        env()->old_exception = -1;
        return run([&] { helper_wrmsr(env()); });
    }
};

TEST_F(SysInsnTest, DebugRegisterAliasesAndFixedBits)
{
    // The fixed one bits of DR6 (0xffff0ff0) plus bit 0. While CR4.DE is clear, DR4 is an alias of
    // DR6; with DE set the same access is an invalid opcode.
    env()->dr[6] = 0xffff0ff1;
    uint64_t v = 0;
    ASSERT_EQ(run([&] { v = helper_get_dr(env(), 4); }), -2);
    EXPECT_EQ(v, 0xffff0ff1u);
    env()->cr[4] |= 1u << 3;  // DE
    EXPECT_EQ(run([&] { helper_get_dr(env(), 4); }), EXCP06_ILLOP);

    ASSERT_EQ(run([&] { helper_set_dr(env(), 6, 0); }), -2);
    EXPECT_EQ(env()->dr[6], 0xffff0ff0u);
    // DR7 has no upper half: a value with any of bits 32 to 63 set is refused with #GP.
    env()->old_exception = -1;
    EXPECT_EQ(run([&] { helper_set_dr(env(), 7, 1ull << 32); }), EXCP0D_GPF);
}

TEST_F(SysInsnTest, GeneralDetectRaisesDebugAndLeavesTheRegister)
{
    // Bit 13 is DR7.GD, which turns any access to a debug register into #DB before the access
    // happens. GD is then cleared so that a debug handler can use the registers itself, and DR6
    // bit 13 (BD) tells it the cause.
    env()->dr[7] = 0x400 | (1u << 13);
    env()->dr[0] = 0x1234;
    EXPECT_EQ(run([&] { helper_set_dr(env(), 0, 0x5678); }), EXCP01_DB);
    EXPECT_EQ(env()->dr[0], 0x1234u);
    EXPECT_EQ(env()->dr[7] & (1u << 13), 0u);
    EXPECT_NE(env()->dr[6] & (1u << 13), 0u);
}

TEST_F(SysInsnTest, Dr7InsertsBreakpointsAndWatchpoints)
{
    env()->dr[7] = 0x400;
    env()->dr[0] = 0x1000;
    env()->dr[1] = 0x2000;
    env()->dr[2] = 0x60;
    // DR0 execute, DR1 write of 4 bytes, DR2 I/O.
    uint32_t dr7 = 0x1 | 0x4 | 0x10 | (1u << 20) | (3u << 22) | (2u << 24);
    // Bits 0, 2 and 4 are the local enables of DR0, DR1 and DR2. Type and length take four bits
    // per register from bit 16 up: DR1 has type 1 (write) at bit 20 and length 3 (4 bytes) at bit
    // 22, DR2 has type 2 (I/O) at bit 24. DR0's field is zero, an execute breakpoint.
    ASSERT_EQ(run([&] { helper_set_dr(env(), 7, dr7); }), -2);
    EXPECT_EQ(breakpoint_count(BP_BREAKPOINT_CPU), 1);
    EXPECT_EQ(watchpoint_count(), 1);
    EXPECT_EQ(tcg_->watchpoints->address, 0x2000u);
    EXPECT_EQ(tcg_->watchpoints->length, 4u);
    // The I/O breakpoint adds nothing to either list, which is why both counts are 1; it shows
    // only as this hflags bit.
    EXPECT_NE(env()->hflags & HF_IOBPT_MASK, 0u);
    void *bp0 = env()->hw_breakpoints[0];
    void *wp1 = env()->hw_breakpoints[1];

    // Toggling only DR1's enable leaves DR0's breakpoint in place.
    ASSERT_EQ(run([&] { helper_set_dr(env(), 7, dr7 & ~0x4u); }), -2);
    // The same pointer as before shows that the entry was kept, not removed and inserted again at
    // the same address.
    EXPECT_EQ(env()->hw_breakpoints[0], bp0);
    EXPECT_EQ(env()->hw_breakpoints[1], nullptr);
    EXPECT_EQ(watchpoint_count(), 0);
    ASSERT_EQ(run([&] { helper_set_dr(env(), 7, dr7); }), -2);
    EXPECT_EQ(env()->hw_breakpoints[0], bp0);
    EXPECT_NE(env()->hw_breakpoints[1], nullptr);
    (void)wp1;

    // Changing a length re-inserts all four.
    ASSERT_EQ(run([&] { helper_set_dr(env(), 7, dr7 | (1u << 26)); }), -2);
    // Bit 26 lies in DR2's length field. Any entry left behind by the re-insertion would make
    // these counts 2.
    EXPECT_EQ(breakpoint_count(BP_BREAKPOINT_CPU), 1);
    EXPECT_EQ(watchpoint_count(), 1);

    // Moving DR0 moves its breakpoint.
    ASSERT_EQ(run([&] { helper_set_dr(env(), 0, 0x3000); }), -2);
    EXPECT_EQ(tcg_->breakpoints->pc, 0x3000u);

    // Disabling all removes them; the I/O flag goes.
    ASSERT_EQ(run([&] { helper_set_dr(env(), 7, 0); }), -2);
    EXPECT_EQ(breakpoint_count(BP_BREAKPOINT_CPU), 0);
    EXPECT_EQ(watchpoint_count(), 0);
    EXPECT_EQ(env()->hflags & HF_IOBPT_MASK, 0u);
    // Bit 10 is forced to one, so writing 0 stores 0x400.
    EXPECT_EQ(env()->dr[7], 0x400u);
}

TEST_F(SysInsnTest, IoBreakpointTrapsAfterTheInstruction)
{
    env()->dr[7] = 0x400;
    env()->dr[0] = 0x60;
    // Uses the global enable of DR0 (bit 1) where the test above used local ones. Type 2 with
    // length 0 watches the single port 0x60.
    ASSERT_EQ(run([&] { helper_set_dr(env(), 7, 0x2 | (2u << 16)); }), -2);
    env()->eip = 0x100;
    // OUT of two bytes to 0x5f touches 0x60.
    EXPECT_EQ(run([&] { helper_bpt_io(env(), 0x5f, 2, 0x102); }), EXCP01_DB);
    // EIP already points past the OUT when #DB is raised, as next_eip was stored first.
    EXPECT_EQ(env()->eip, 0x102u);
    EXPECT_EQ(env()->dr[6] & 0xf, 1u);
    env()->old_exception = -1;
    // Two bytes from 0x5e end at 0x5f, one short of the watched port, so the helper returns
    // normally.
    EXPECT_EQ(run([&] { helper_bpt_io(env(), 0x5e, 2, 0x102); }), -2);
}

TEST_F(SysInsnTest, BreakpointHandlerMatchesCpuBreakpoints)
{
    env()->dr[7] = 0x400;
    env()->dr[3] = 0x4444;
    // Bit 6 is the local enable of DR3, and its zero type field means execute. A match on DR3 sets
    // bit 3 of DR6, hence the 8 below.
    ASSERT_EQ(run([&] { helper_set_dr(env(), 7, 0x40); }), -2);
    env()->eip = 0x4444;
    EXPECT_EQ(run([&] { breakpoint_handler(tcg_.get()); }), EXCP01_DB);
    EXPECT_EQ(env()->dr[6] & 0xf, 8u);
}

TEST_F(SysInsnTest, ControlRegisterWrites)
{
    protected_mode(0);
    // PG, PE and WP (bit 16) together.
    ASSERT_EQ(run([&] { helper_write_crN(env(), 0, 0x80000001 | (1u << 16)); }), -2);
    EXPECT_NE(env()->cr[0] & (1u << 16), 0u);
    // Outside long mode CR3 is 32 bits.
    ASSERT_EQ(run([&] { helper_write_crN(env(), 3, 0x1234567000ull); }), -2);
    // Only the low 32 bits survive: 0x1234567000 becomes 0x34567000.
    EXPECT_EQ(env()->cr[3], 0x34567000u);
    // A reserved CR4 bit (or a feature the model lacks) is refused.
    EXPECT_EQ(run([&] { helper_write_crN(env(), 4, 1u << 13); }), EXCP0D_GPF);
    env()->old_exception = -1;
    EXPECT_EQ(run([&] { helper_write_crN(env(), 4, 1u << 20); }), EXCP0D_GPF);  // no SMEP
    env()->old_exception = -1;
    ASSERT_EQ(run([&] { helper_write_crN(env(), 4, 1u << 5); }), -2);
    EXPECT_EQ(env()->cr[4], 1u << 5);
    // Any other register is stored as is.
    ASSERT_EQ(run([&] { helper_write_crN(env(), 2, 0xdead); }), -2);
    EXPECT_EQ(env()->cr[2], 0xdeadu);
}

TEST_F(SysInsnTest, Cr8UpdatesTheVirtualTprAndRequest)
{
    env()->int_ctl = (1u << 8) | (5u << 16);  // V_IRQ with priority 5
    // The low bits of int_ctl hold the virtual TPR. Priority 5 is above a TPR of 4, so the virtual
    // interrupt is requested; raising the TPR to 6 masks it and must withdraw the request.
    ASSERT_EQ(run([&] { helper_write_crN(env(), 8, 4); }), -2);
    EXPECT_EQ(env()->int_ctl & 0xf, 4u);
    EXPECT_NE(tcg_->interrupt_request & CPU_INTERRUPT_VIRQ, 0u);
    ASSERT_EQ(run([&] { helper_write_crN(env(), 8, 6); }), -2);
    EXPECT_EQ(tcg_->interrupt_request & CPU_INTERRUPT_VIRQ, 0u);
    // With this flag set, CR8 reads come from the virtual TPR in int_ctl, so the 6 written above
    // comes back.
    env()->hflags2 |= HF2_VINTR_MASK;
    uint64_t v = 0;
    ASSERT_EQ(run([&] { v = helper_read_cr8(env()); }), -2);
    EXPECT_EQ(v, 6u);
}

TEST_F(SysInsnTest, MsrTable)
{
    // Unknown MSRs read as zero and ignore writes.
    EXPECT_EQ(wrmsr(0x12345, 0x55), -2);
    EXPECT_EQ(rdmsr(0x12345), 0u);
    // Values these MSRs must store unchanged and return in full.
    struct {
        uint32_t msr;
        uint64_t value;
    } stored[] = {{0x175, 0x1111}, {0x176, 0x2222}, {0x277, 0x0007040600070406ull},
                  {0x2ff, 0xc06}, {0x203, 0xfff000800ull}, {0x26c, 0x0505050505050505ull},
                  {0xc0000081, 0x0023001000000000ull}, {0xc0000082, 0xffffffff81000000ull},
                  {0xc0000084, 0x47700}, {0xc0000100, 0x7000}, {0xc0000102, 0x8000},
                  {0xc0000103, 3}, {0xc0010117, 0x100000}};
    for (auto &s : stored) {
        SCOPED_TRACE(s.msr);
        EXPECT_EQ(wrmsr(s.msr, s.value), -2);
        EXPECT_EQ(rdmsr(s.msr), s.value);
    }
    // MSR 0xc0000100 has no storage of its own: it is the base of the FS segment.
    EXPECT_EQ(env()->segs[R_FS].base, 0x7000u);
    EXPECT_EQ(wrmsr(0x174, 0x12345678), -2);
    // Only the low 16 bits, a selector, are kept.
    EXPECT_EQ(rdmsr(0x174), 0x5678u);
    EXPECT_EQ(rdmsr(0x198), (0x400ull << 32) | 1000);
    EXPECT_EQ(rdmsr(0x1b), 0x100u);  // no APIC
    // VM_HSAVE_PA must be page aligned and within the physical width.
    EXPECT_EQ(wrmsr(0xc0010117, 0x100010), EXCP0D_GPF);
    EXPECT_EQ(wrmsr(0xc0010117, 1ull << 45), EXCP0D_GPF);
    EXPECT_EQ(wrmsr(0x6e1, 1ull << 32), EXCP0D_GPF);
    EXPECT_EQ(wrmsr(0x1b, 0x200), EXCP0D_GPF);
    // x2APIC registers need an APIC.
    EXPECT_EQ(wrmsr(0x808, 0), EXCP0D_GPF);
}

TEST_F(SysInsnTest, MachineCheckControl)
{
    // The low byte is the bank count and bit 8 announces MCG_CTL. Each bank has four MSRs from
    // 0x400, so 0x404 and 0x405 are control and status of bank 1, while 0x409 would belong to bank
    // 2, one past the end.
    cpu()->mcg_cap = 0x100 | 2;  // MCG_CTL present, two banks
    EXPECT_EQ(wrmsr(0x17b, 0x1234), -2);
    // MCG_CTL follows the same rule as bank control: a value that is neither zero nor all ones is
    // dropped without a fault.
    EXPECT_EQ(rdmsr(0x17b), 0u);
    EXPECT_EQ(wrmsr(0x17b, ~0ull), -2);
    EXPECT_EQ(rdmsr(0x17b), ~0ull);
    // Bank control takes all ones or zero; status takes anything.
    EXPECT_EQ(wrmsr(0x404, 0x77), -2);
    EXPECT_EQ(rdmsr(0x404), 0u);
    EXPECT_EQ(wrmsr(0x405, 0x77), -2);
    EXPECT_EQ(rdmsr(0x405), 0x77u);
    // Beyond the banks: zero.
    EXPECT_EQ(wrmsr(0x409, 0x77), -2);
    EXPECT_EQ(rdmsr(0x409), 0u);
}

TEST_F(SysInsnTest, EferTakesOnlyWhatTheModelHas)
{
    // No long mode, no NX in the model: LME and NXE stay clear.
    EXPECT_EQ(wrmsr(0xc0000080, (1u << 8) | (1u << 11) | 1), -2);
    // Bit 0 (SCE) is dropped as well, since the model has no syscall feature yet. Unsupported bits
    // are masked out silently rather than raising #GP.
    EXPECT_EQ(rdmsr(0xc0000080), 0u);
    int w;
    uint64_t m;
    ASSERT_TRUE(x86_feature_lookup("syscall", &w, &m));
    env()->features[w] |= m;
    ASSERT_TRUE(x86_feature_lookup("nx", &w, &m));
    env()->features[w] |= m;
    EXPECT_EQ(wrmsr(0xc0000080, (1u << 8) | (1u << 11) | 1), -2);
    // SCE and NXE now stick, while LME is still dropped because long mode was not added.
    EXPECT_EQ(rdmsr(0xc0000080), (1u << 11) | 1u);
}

TEST_F(SysInsnTest, HltAndMwait)
{
    env()->hflags |= HF_INHIBIT_IRQ_MASK;
    EXPECT_EQ(run([&] { helper_hlt(env()); }), EXCP_HLT);
    EXPECT_EQ(tcg_->halted, 1u);
    EXPECT_EQ(env()->hflags & HF_INHIBIT_IRQ_MASK, 0u);

    tcg_->halted = 0;
    env()->eip = 0x100;
    env()->regs[R_ECX] = 1;
    // A nonzero ECX asks for extensions, which are refused with #GP.
    EXPECT_EQ(run([&] { helper_mwait(env(), 3); }), EXCP0D_GPF);
    env()->old_exception = -1;
    env()->regs[R_ECX] = 0;
    // Nothing armed: MWAIT goes on after the instruction, as PAUSE does.
    EXPECT_NE(run([&] { helper_mwait(env(), 3); }), EXCP_HLT);
    EXPECT_EQ(env()->eip, 0x103u);
    EXPECT_EQ(tcg_->halted, 0u);

    // Armed, on the first vCPU and on a later one alike: it sleeps until
    // the line is written, whatever else is in the line's 64 bytes.
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        tcg_->cpu_index = index;
        tcg_->halted = 0;
        wrq(0x7000, 0);
        wrq(0x7038, 0);
        EXPECT_EQ(run([&] { helper_monitor(env(), 0x7008); }), -2);
        EXPECT_EQ(run([&] { helper_mwait(env(), 3); }), EXCP_HLT);
        EXPECT_EQ(tcg_->halted, 1u);
        EXPECT_EQ(env()->mwait_sleeping, 1u);
        EXPECT_FALSE(x86_monitor_line_changed(env()));
        wrq(0x6ff8, 5);  // the lines around it: still asleep
        wrq(0x7040, 5);
        EXPECT_FALSE(x86_monitor_line_changed(env()));
        wrq(0x7038, 1);
        EXPECT_TRUE(x86_monitor_line_changed(env()));
        // Ending the sleep also disarms the monitor, so the next pass starts clean.
        x86_mwait_sleep(env(), false);
        EXPECT_EQ(env()->monitor_armed, 0u);
    }

    // A write between MONITOR and MWAIT: MWAIT goes on at once.
    tcg_->halted = 0;
    wrq(0x7000, 0);
    EXPECT_EQ(run([&] { helper_monitor(env(), 0x7000); }), -2);
    wrq(0x7000, 2);
    EXPECT_NE(run([&] { helper_mwait(env(), 3); }), EXCP_HLT);
    EXPECT_EQ(tcg_->halted, 0u);
}

// PAUSE leaves the execution loop only when the vCPUs take turns on one
// thread; with a thread each it goes back to the loop (no exception)
// without halting. Either way the single step trap still comes first and
// the inhibited-interrupt shadow ends.
TEST_F(SysInsnTest, PauseLeavesTheLoopOnlyForTurns)
{
    struct Case {
        const char *what;
        bool own_threads;
        bool trap_flag;
        int want;
    };
    const Case cases[] = {
        {"one thread", false, false, EXCP_INTERRUPT},
        {"a thread each", true, false, -1},
        {"a thread each, TF", true, true, EXCP01_DB},
        {"one thread, TF", false, true, EXCP01_DB},
    };
    const uint32_t saved_cflags = tcg_->base_cflags;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tcg_->base_cflags = c.own_threads ? saved_cflags | CF_CONCURRENT
                                          : saved_cflags & ~CF_CONCURRENT;
        tcg_->cpu_index = 1;
        tcg_->halted = 0;
        // A marker no case expects, so a stale index cannot pass for the -1 of a plain loop exit.
        tcg_->exception_index = 0x55;
        env()->old_exception = -1;
        env()->eip = 0x200;
        env()->dr[6] = 0;
        env()->hflags |= HF_INHIBIT_IRQ_MASK;
        env()->eflags = (env()->eflags & ~(uint64_t)TF_MASK) | (c.trap_flag ? TF_MASK : 0);
        int got = run([&] { helper_pause(env()); });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(tcg_->halted, 0u);
        EXPECT_EQ(env()->hflags & HF_INHIBIT_IRQ_MASK, 0u);
        EXPECT_EQ(env()->eip, 0x200u);
        EXPECT_EQ((env()->dr[6] & (1u << 14)) != 0, c.trap_flag);  // BS
    }
    // The flags belong to the shared vCPU state, so the changes are undone after the last case.
    tcg_->base_cflags = saved_cflags;
    env()->eflags &= ~(uint64_t)TF_MASK;
}

TEST_F(SysInsnTest, CpuidAndRdtsc)
{
    env()->level = 0xd;
    env()->vendor1 = 0x756e6547;
    env()->vendor2 = 0x49656e69;
    env()->vendor3 = 0x6c65746e;
    env()->regs[R_EAX] = 0;
    env()->regs[R_ECX] = 0;
    ASSERT_EQ(run([&] { helper_cpuid(env()); }), -2);
    uint32_t out[4];
    cpu_x86_cpuid(cpu(), 0, 0, out);
    EXPECT_EQ(env()->regs[R_EAX], out[0]);
    EXPECT_EQ(env()->regs[R_EBX], out[1]);
    EXPECT_EQ(env()->regs[R_ECX], out[2]);
    EXPECT_EQ(env()->regs[R_EDX], out[3]);
    // Leaf 0 returns the first vendor word in EBX.
    EXPECT_EQ(env()->regs[R_EBX], 0x756e6547u);

    ASSERT_EQ(run([&] { helper_rdtsc(env()); }), -2);
    uint64_t t1 = (uint32_t)env()->regs[R_EAX] | (env()->regs[R_EDX] << 32);
    ASSERT_EQ(run([&] { helper_rdtsc(env()); }), -2);
    uint64_t t2 = (uint32_t)env()->regs[R_EAX] | (env()->regs[R_EDX] << 32);
    // Two reads may fall on the same tick, so equality is accepted.
    EXPECT_GE(t2, t1);
    // CR4.TSD at CPL 3.
    env()->cr[4] |= 4;
    // The low two bits of hflags are the CPL. TSD (CR4 bit 2) forbids RDTSC at any level but 0.
    env()->hflags |= 3;
    EXPECT_EQ(run([&] { helper_rdtsc(env()); }), EXCP0D_GPF);
}

}  // namespace

namespace {

// Last level seen by the handler; -1 means it has not been called since the last reset.
int ferr_level = -1;
void ferr_handler(void *, int, int level)
{
    ferr_level = level;
}

TEST_F(SysInsnTest, FerrLineFollowsIgnne)
{
    IrqLine *irq = yavo_allocate_irq(ferr_handler, nullptr, 0);
    x86_register_ferr_irq(irq);
    ferr_level = -1;
    fpu_check_raise_ferr_irq(env());
    EXPECT_EQ(ferr_level, 1);
    cpu_set_ignne();  // lowers the line
    EXPECT_EQ(ferr_level, 0);
    ferr_level = -1;
    env()->hflags2 |= HF2_IGNNE_MASK;
    fpu_check_raise_ferr_irq(env());
    // With IGNNE set the error is ignored, so the handler is not called at all.
    EXPECT_EQ(ferr_level, -1);
    // Unregisters the line before freeing it, so the helpers keep no pointer to freed memory.
    x86_register_ferr_irq(nullptr);
    yavo_free_irq(irq);
}

TEST_F(SysInsnTest, InvlpgDropsThePage)
{
    // Protected mode without paging: linear addresses map straight to physical ones, so the fill
    // needs no page tables.
    env()->cr[0] = 1;
    ASSERT_EQ(run([&] { x86_cpu_tlb_fill(env(), 0x5000, 1, MMU_DATA_LOAD, MMU_KNOSMAP32_IDX, false, 0); }),
              -2);
    SoftTlbFast *f = tlb_fast(tlb(), MMU_KNOSMAP32_IDX);
    EXPECT_TRUE(tlb_hit_page(f->entries[tlb_index(f, 0x5000)].cmp_read, 0x5000));
    // An address in the middle of the page must drop the entry cached for its start, 0x5000.
    ASSERT_EQ(run([&] { helper_flush_page(env(), 0x5123); }), -2);
    EXPECT_FALSE(tlb_hit_page(f->entries[tlb_index(f, 0x5000)].cmp_read, 0x5000));
}

}  // namespace
