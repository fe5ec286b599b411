// The execution-loop hooks (one event per call, HLT completion), SMM entry
// and RSM round trips of both save-area formats, SYSCALL and the TSS I/O
// permission bitmap.
#include "target/i386/cpu-features.h"
#include "target/i386/tcg/system/desc_test_util.h"
#include "target/i386/tcg/system/sys-insn.h"

// The target's record of translator hooks (declared with the translator).
extern const TargetTcgOps x86_tcg_ops;

namespace {

// Calls the execution-loop hooks and helpers directly on a prepared vCPU state. TcgCpuTest swaps
// the global interrupt-choice and machine hooks in SetUp and puts the saved ones back in TearDown.
// A test sets registers and request bits, makes the call through run(), which gives -2 for a
// normal return or else the exception index, and then checks the state and guest RAM. Where a test
// goes on after an expected exception, it may first have to set old_exception back to -1.
constexpr uint32_t kSmbase = 0x30000;

// The CPU model's choice of request, in its order (the model's own
// function needs a complete vCPU object).
int pending(X86CpuArchState *env, int request)
{
    // POLL and SIPI are tested before GIF, so a clear GIF does not hold them back.
    if (request & CPU_INTERRUPT_POLL) {
        return CPU_INTERRUPT_POLL;
    }
    if (request & CPU_INTERRUPT_SIPI) {
        return CPU_INTERRUPT_SIPI;
    }
    if (!(env->hflags2 & HF2_GIF_MASK)) {
        return 0;
    }
    if ((request & CPU_INTERRUPT_SMI) && !(env->hflags & HF_SMM_MASK)) {
        return CPU_INTERRUPT_SMI;
    }
    if ((request & CPU_INTERRUPT_NMI) && !(env->hflags2 & HF2_NMI_MASK)) {
        return CPU_INTERRUPT_NMI;
    }
    if (request & CPU_INTERRUPT_MCE) {
        return CPU_INTERRUPT_MCE;
    }
    // Interrupts need IF (0x200) set and no inhibit window.
    if ((request & CPU_INTERRUPT_HARD) && (env->eflags & 0x200) &&
        !(env->hflags & HF_INHIBIT_IRQ_MASK)) {
        return CPU_INTERRUPT_HARD;
    }
    // A lone VIRQ request also ends here, so these tests do not reach the virtual interrupt case
    // of x86_cpu_exec_interrupt.
    return 0;
}

int pic_vector;
int get_pic(X86Vcpu *)
{
    return pic_vector;
}

// Shared set-up for the hook tests. The hooks it replaces are globals, so a test that left them
// changed would affect the ones run after it.
class TcgCpuTest : public DescTableTest {
protected:
    void SetUp() override
    {
        DescTableTest::SetUp();
        saved_pending_ = x86_sys_pending_interrupt;
        saved_ops_ = x86_sys_machine_ops;
        x86_sys_pending_interrupt = pending;
        x86_sys_machine_ops.get_pic_interrupt = get_pic;
        // Assigned, not ORed: GIF is set and the other hflags2 bits are clear, so NMIs start
        // unblocked.
        env()->hflags2 = HF2_GIF_MASK;
        env()->smbase = kSmbase;
    }
    void TearDown() override
    {
        x86_sys_pending_interrupt = saved_pending_;
        x86_sys_machine_ops = saved_ops_;
        DescTableTest::TearDown();
    }
    // Builds a real-mode state whose vector table sends vector v to 0x500:(0x1000 + v), so the EIP
    // after delivery tells which vector was taken. Vector 0x31, for example, has its entry at 0xc4
    // and lands at 0x1031.
    void real_mode()
    {
        X86CpuArchState *e = env();
        e->cr[0] = 0x10;
        e->hflags &= ~(uint32_t)(HF_PE_MASK | HF_CPL_MASK);
        e->idt.base = 0;
        e->idt.limit = 0x3ff;
        // Each base is the selector times 16, as real mode requires: 0x100 gives 0x1000.
        e->segs[R_CS] = {0x100, 0x1000, 0xffff, 0x9b00};
        e->segs[R_SS] = {0x200, 0x2000, 0xffff, 0x9300};
        e->regs[R_ESP] = 0x800;
        e->eip = 0x42;
        for (int v = 0; v < 256; v++) {
            wrw(v * 4, (uint16_t)(0x1000 + v));
            wrw(v * 4 + 2, 0x500);
        }
    }
    void give_feature(const char *name)
    {
        int w;
        uint64_t m;
        // A failed ASSERT leaves this function but not the test that called it.
        ASSERT_TRUE(x86_feature_lookup(name, &w, &m));
        env()->features[w] |= m;
    }
    // Makes one pass of the interrupt step with the current request word and returns whether an
    // event was accepted. If the hook leaves by an exception, the EXPECT fails and the result
    // stays false.
    bool exec_interrupt()
    {
        bool r = false;
        EXPECT_EQ(run([&] { r = x86_cpu_exec_interrupt(tcg_.get(), tcg_->interrupt_request); }),
                  -2);
        return r;
    }

    int (*saved_pending_)(X86CpuArchState *, int);
    X86SysMachineOps saved_ops_;
};

TEST_F(TcgCpuTest, OneEventPerCallSmiBeforeNmi)
{
    real_mode();
    tcg_->interrupt_request = CPU_INTERRUPT_SMI | CPU_INTERRUPT_NMI;
    ASSERT_TRUE(exec_interrupt());
    EXPECT_NE(env()->hflags & HF_SMM_MASK, 0u);
    // The NMI is still pending, which shows that one call handled one event.
    EXPECT_EQ(tcg_->interrupt_request, (uint32_t)CPU_INTERRUPT_NMI);
    // In SMM with NMIs blocked by the entry: nothing more.
    EXPECT_FALSE(exec_interrupt());
    // After RSM the NMI is taken.
    ASSERT_EQ(run([&] { helper_rsm(env()); }), -2);
    ASSERT_TRUE(exec_interrupt());
    EXPECT_EQ(tcg_->interrupt_request, 0u);
    // Taking the NMI blocks further ones again, after RSM had lifted the block set by the SMM
    // entry.
    EXPECT_NE(env()->hflags2 & HF2_NMI_MASK, 0u);
    EXPECT_EQ(env()->eip, 0x1002u);  // vector 2
}

TEST_F(TcgCpuTest, GifClearAcceptsOnlyPollAndSipi)
{
    real_mode();
    env()->hflags2 = 0;
    // With IF set, the clear GIF is what holds back the external interrupt.
    env()->eflags |= 0x200;
    tcg_->interrupt_request = CPU_INTERRUPT_HARD | CPU_INTERRUPT_NMI | CPU_INTERRUPT_SMI;
    EXPECT_FALSE(exec_interrupt());
    tcg_->interrupt_request |= CPU_INTERRUPT_POLL;
    EXPECT_TRUE(exec_interrupt());
    // The poll request is dropped once handled, so the next call finds just the three blocked
    // ones.
    EXPECT_EQ(tcg_->interrupt_request & CPU_INTERRUPT_POLL, 0u);
    EXPECT_FALSE(exec_interrupt());
}

// The real-mode frame is three words, FLAGS, CS and IP, so with SS base 0x2000 and SP 0x800 the
// saved IP lies at 0x27fa.
TEST_F(TcgCpuTest, ExternalInterruptFromThePic)
{
    real_mode();
    env()->eflags |= 0x200;
    pic_vector = 0x31;
    tcg_->interrupt_request = CPU_INTERRUPT_HARD | CPU_INTERRUPT_VIRQ;
    ASSERT_TRUE(exec_interrupt());
    // Taking the external interrupt clears the virtual request together with its own.
    EXPECT_EQ(tcg_->interrupt_request, 0u);
    EXPECT_EQ(env()->eip, 0x1031u);
    EXPECT_EQ(env()->segs[R_CS].selector, 0x500u);
    // The frame carries the interrupted IP, not a next-instruction one.
    EXPECT_EQ(rdw(0x2000 + 0x800 - 6), 0x42);
    // Delivery clears IF, so the handler starts with interrupts off.
    EXPECT_EQ(env()->eflags & 0x200, 0u);
}

TEST_F(TcgCpuTest, VanishedExternalInterruptIsDropped)
{
    // The acknowledge finds nothing (-1): no vector 0xFF is taken and the
    // guest goes on where it was.
    real_mode();
    env()->eflags |= 0x200;
    pic_vector = -1;
    tcg_->interrupt_request = CPU_INTERRUPT_HARD;
    // The hook still reports an event, because the request was consumed even though no vector was
    // delivered.
    ASSERT_TRUE(exec_interrupt());
    EXPECT_EQ(tcg_->interrupt_request, 0u);
    EXPECT_EQ(env()->eip, 0x42u);
    EXPECT_EQ(env()->segs[R_CS].selector, 0x100u);
    EXPECT_NE(env()->eflags & 0x200, 0u);
}

TEST_F(TcgCpuTest, HaltEndsOnlyWithWorkAndTrapsWithTf)
{
    real_mode();
    // Starts as true so that the false expected below must come from the hook.
    bool r = true;
    ASSERT_EQ(run([&] { r = x86_cpu_exec_halt(tcg_.get()); }), -2);
    EXPECT_FALSE(r);
    // Sets IF so that the request counts as work, and TF so that the completed HLT traps.
    env()->eflags |= 0x200 | 0x100;
    tcg_->interrupt_request = CPU_INTERRUPT_HARD;
    ASSERT_EQ(run([&] { r = x86_cpu_exec_halt(tcg_.get()); }), -2);
    EXPECT_TRUE(r);
    EXPECT_NE(env()->dr[6] & 0x4000, 0u);
    // Vector 1 was delivered, not the external one: the halt hook ends the wait but leaves the
    // interrupt for the interrupt step.
    EXPECT_EQ(env()->eip, 0x1001u);  // #DB delivered
    EXPECT_FALSE(x86_need_replay_interrupt(CPU_INTERRUPT_POLL));
    EXPECT_TRUE(x86_need_replay_interrupt(CPU_INTERRUPT_HARD));
    // The execution loop asks the target's record, not the function.
    EXPECT_EQ(x86_tcg_ops.need_replay_interrupt, &x86_need_replay_interrupt);
}

// SMM entry and RSM: the save area, the handler's state, and the state
// restored, in the format the model chooses.
class SmmRoundTrip : public TcgCpuTest, public ::testing::WithParamInterface<bool> {};

// Fills the registers with distinct values, enters SMM, checks the save area and the handler's
// state, moves SMBASE and leaves by RSM. The parameter chooses the long-mode format (true) or the
// legacy one.
TEST_P(SmmRoundTrip, SaveAreaAndRestore)
{
    bool lm = GetParam();
    if (lm) {
        give_feature("lm");
        long_mode(0);
        for (int i = 8; i < 16; i++) {
            env()->regs[i] = 0x1000 + i;
        }
    } else {
        protected_mode(0);
        env()->cr[0] |= 1u << 31 | 1u << 16;
        env()->cr[3] = 0x1000;
        env()->cr[4] = 1u << 4;
    }
    X86CpuArchState *e = env();
    e->cr[0] |= 0x10;  // ET reads as one
    for (int i = 0; i < 8; i++) {
        e->regs[i] = 0x100 * (i + 1);
    }
    e->eip = 0x123456;
    e->eflags = 0x2 | 0x200;
    e->cc_op = 0;
    // CF is held in cc_src rather than in eflags, so the saved image must combine the two: 0x202 |
    // 1 = 0x203.
    e->cc_src = 0x1;  // CF
    e->dr[7] = 0x400;
    e->dr[6] = 0xffff0ff0;
    // Copied once the set-up is complete; it is the reference for both the save area and the
    // restored state.
    X86CpuArchState before = *e;

    tcg_->interrupt_request = CPU_INTERRUPT_SMI;
    ASSERT_TRUE(exec_interrupt());
    uint64_t sm = kSmbase + 0x8000;
    EXPECT_EQ(e->msr_smi_count, 1u);
    EXPECT_EQ(e->segs[R_CS].base, kSmbase);
    EXPECT_EQ(e->segs[R_CS].selector, kSmbase >> 4);
    EXPECT_EQ(e->eip, 0x8000u);
    EXPECT_EQ(e->eflags, 0x2u);
    EXPECT_EQ(e->cr[4], 0u);
    EXPECT_EQ(e->dr[7], 0x400u);
    // Entry turns off protection and paging, while the next line checks that bit 16 is carried
    // over.
    EXPECT_EQ(e->cr[0] & 0x80000001u, 0u);
    EXPECT_EQ(e->cr[0] & (1u << 16), before.cr[0] & (1u << 16));
    EXPECT_EQ(e->hflags & HF_CPL_MASK, 0u);
    EXPECT_NE(e->hflags2 & HF2_NMI_MASK, 0u);
    if (lm) {
        EXPECT_EQ(rdl(sm + 0x7efc), 0x00020064u);
        EXPECT_EQ(rdq(sm + 0x7f78), 0x123456u);
        // The 64-bit registers run downwards in 8-byte steps: RAX at 0x7ff8, register 7 at 0x7ff8
        // - 0x38 = 0x7fc0, R15 at 0x7f80.
        EXPECT_EQ(rdq(sm + 0x7ff8), 0x100u);   // RAX
        EXPECT_EQ(rdq(sm + 0x7fc0), 0x800u);   // RDI
        EXPECT_EQ(rdq(sm + 0x7f80), 0x100fu);  // R15
        EXPECT_EQ(rdl(sm + 0x7f70), 0x203u);   // EFLAGS with CF
        EXPECT_EQ(rdq(sm + 0x7ed0), before.efer);
        EXPECT_EQ(rdw(sm + 0x7e10), before.segs[R_CS].selector);
        // The slot holds the descriptor attributes without limit bits 16 to 19: flags 0x00a09b00
        // would be stored as 0xa09b.
        EXPECT_EQ(rdw(sm + 0x7e12), (before.segs[R_CS].flags >> 8) & 0xf0ff);
        EXPECT_EQ(e->efer, 0u);
        EXPECT_EQ(rdl(sm + 0x7f00), kSmbase);
    } else {
        EXPECT_EQ(rdl(sm + 0x7efc), 0x00020000u);
        EXPECT_EQ(rdl(sm + 0x7ff0), 0x123456u);
        EXPECT_EQ(rdl(sm + 0x7fd0), 0x100u);
        EXPECT_EQ(rdl(sm + 0x7ff4), 0x203u);
        EXPECT_EQ(rdl(sm + 0x7ffc), (uint32_t)before.cr[0]);
        EXPECT_EQ(rdl(sm + 0x7ff8), 0x1000u);
        EXPECT_EQ(rdl(sm + 0x7f14), 1u << 4);
        EXPECT_EQ(rdl(sm + 0x7fac), before.segs[R_CS].selector);
        EXPECT_EQ(rdl(sm + 0x7ef8), kSmbase);
    }

    // The handler relocates SMBASE.
    if (lm) {
        // The handler's change is made in guest RAM, in the slot checked above, so RSM must read
        // the new base from there.
        wrl(sm + 0x7f00, 0x50000);
    } else {
        wrl(sm + 0x7ef8, 0x50000);
    }
    ASSERT_EQ(run([&] { helper_rsm(e); }), -2);
    EXPECT_EQ(e->smbase, 0x50000u);
    EXPECT_EQ(e->hflags & HF_SMM_MASK, 0u);
    EXPECT_EQ(e->hflags2 & HF2_NMI_MASK, 0u);
    EXPECT_EQ(e->eip, before.eip);
    for (int i = 0; i < (lm ? 16 : 8); i++) {
        EXPECT_EQ(e->regs[i], before.regs[i]) << "register " << i;
    }
    // Read through sys_compute_eflags because the restored CF may again be held outside eflags.
    EXPECT_EQ(sys_compute_eflags(e), 0x203u);
    EXPECT_EQ(e->cr[0], before.cr[0]);
    EXPECT_EQ(e->cr[3], before.cr[3]);
    EXPECT_EQ(e->cr[4], before.cr[4]);
    EXPECT_EQ(e->efer, before.efer);
    for (int s = 0; s < 6; s++) {
        EXPECT_EQ(e->segs[s].selector, before.segs[s].selector) << "segment " << s;
        EXPECT_EQ(e->segs[s].base, before.segs[s].base) << "segment " << s;
        EXPECT_EQ(e->segs[s].limit, before.segs[s].limit) << "segment " << s;
        // The mask leaves the attribute bits that the save area can hold.
        EXPECT_EQ(e->segs[s].flags, before.segs[s].flags & 0xf0ff00) << "segment " << s;
    }
    EXPECT_EQ(e->gdt.base, before.gdt.base);
    EXPECT_EQ(e->gdt.limit, before.gdt.limit);
    EXPECT_EQ(e->idt.base, before.idt.base);
    EXPECT_EQ(e->tr.selector, before.tr.selector);
    EXPECT_EQ(e->tr.base, before.tr.base);
    // These bits are derived from the control registers and segments, so RSM has to rebuild them
    // as well.
    EXPECT_EQ(e->hflags & (HF_CPL_MASK | HF_CS64_MASK | HF_LMA_MASK | HF_CS32_MASK),
              before.hflags & (HF_CPL_MASK | HF_CS64_MASK | HF_LMA_MASK | HF_CS32_MASK));
    EXPECT_EQ(e->msr_smi_count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Formats, SmmRoundTrip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // Test names may not contain spaces or dashes, hence the underscores.
                             return std::string(info.param ? "long_mode_model" : "legacy_model");
                         });

TEST_F(TcgCpuTest, SmiInsideNmiKeepsNmisBlocked)
{
    real_mode();
    // An NMI is already in service when the SMI arrives. The entry must record that, so that RSM
    // keeps NMIs blocked instead of lifting the block as in the other SMM tests.
    env()->hflags2 |= HF2_NMI_MASK;
    tcg_->interrupt_request = CPU_INTERRUPT_SMI;
    ASSERT_TRUE(exec_interrupt());
    EXPECT_NE(env()->hflags2 & HF2_SMM_INSIDE_NMI_MASK, 0u);
    ASSERT_EQ(run([&] { helper_rsm(env()); }), -2);
    EXPECT_NE(env()->hflags2 & HF2_NMI_MASK, 0u);
    EXPECT_EQ(env()->hflags2 & HF2_SMM_INSIDE_NMI_MASK, 0u);
}

TEST_F(TcgCpuTest, Syscall)
{
    long_mode(3);
    X86CpuArchState *e = env();
    // CS comes from bits 32 to 47 of STAR and SS is 8 above it: 0x08 and 0x10.
    e->star = (uint64_t)0x08 << 32;
    e->lstar = 0xffffffff81000000ull;
    e->cstar = 0xffffffff82000000ull;
    e->fmask = 0x200;
    e->eip = 0x401000;
    e->eflags = 0x2 | 0x200 | 0x10000;
    // EFER.SCE is still clear, so the instruction is refused.
    EXPECT_EQ(run([&] { helper_syscall(e, 2); }), EXCP06_ILLOP);
    e->efer |= 1;
    e->old_exception = -1;
    ASSERT_EQ(run([&] { helper_syscall(e, 2); }), -2);
    EXPECT_EQ(e->regs[R_ECX], 0x401002u);
    // R11 gets the flags from before the FMASK step: 0x10202 without RF is 0x202, with IF still
    // set. The live flags lose IF, as the last check of this part shows.
    EXPECT_EQ(e->regs[11], 0x202u);  // RF cleared
    EXPECT_EQ(e->eip, 0xffffffff81000000ull);
    EXPECT_EQ(e->segs[R_CS].selector, 0x08u);
    EXPECT_EQ(e->segs[R_SS].selector, 0x10u);
    EXPECT_EQ(e->hflags & HF_CPL_MASK, 0u);
    EXPECT_NE(e->hflags & HF_CS64_MASK, 0u);
    EXPECT_EQ(e->eflags & 0x200, 0u);

    // From compatibility-mode code: CSTAR.
    long_mode(3);
    // A code segment that is not 64-bit makes the helper take its target from CSTAR.
    load(R_CS, kCode3);
    e->efer |= 1;
    ASSERT_EQ(run([&] { helper_syscall(e, 2); }), -2);
    EXPECT_EQ(e->eip, 0xffffffff82000000ull);
}

TEST_F(TcgCpuTest, IoPermissionBitmap)
{
    protected_mode(3);
    set_desc(kTssSel, kTss, 0x2000, 0x00008900);
    // The helper reads the cached task register, so limit and type are set there too.
    env()->tr.limit = 0x2000;
    env()->tr.flags = 0x00008900;
    // The bitmap starts at 0x68, so the byte for ports 0x3f8 to 0x3ff is at 0x68 + 0x7f = 0xe7.
    // The 0x10 written next sets bit 4, which is port 0x3fc.
    wrw(kTss + 0x66, 0x68);
    // Ports 0x3f8..0x3ff allowed, 0x3fc denied.
    wrw(kTss + 0x68 + 0x3f8 / 8, 0x10);
    EXPECT_EQ(run([&] { helper_check_io(env(), 0x3f8, 1); }), -2);
    EXPECT_EQ(run([&] { helper_check_io(env(), 0x3f8, 4); }), -2);
    // The four ports from 0x3f9 take in 0x3fc: 0x10 >> 1 = 0x08, which meets the mask 0xf. From
    // 0x3f8 the same mask misses bit 4.
    EXPECT_EQ(run([&] { helper_check_io(env(), 0x3f9, 4); }), EXCP0D_GPF);
    env()->old_exception = -1;
    EXPECT_EQ(run([&] { helper_check_io(env(), 0x3fc, 1); }), EXCP0D_GPF);
    env()->old_exception = -1;
    // The bitmap offset reaching the TSS limit.
    env()->tr.limit = 0x68 + 0x3f8 / 8;
    // The helper reads two bytes, 0xe7 and 0xe8, and the limit is now 0xe7, so it refuses even a
    // port whose own bit is clear.
    EXPECT_EQ(run([&] { helper_check_io(env(), 0x3f8, 1); }), EXCP0D_GPF);
    env()->old_exception = -1;
    // A busy TSS type is refused.
    env()->tr.flags = 0x00008b00;
    env()->tr.limit = 0x2000;
    // The limit is large again, so the refusal comes from the type alone: 0xb instead of 9.
    EXPECT_EQ(run([&] { helper_check_io(env(), 0x3f8, 1); }), EXCP0D_GPF);
}

}  // namespace
