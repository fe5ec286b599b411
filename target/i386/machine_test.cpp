// The "cpu" section of the saved-state stream: round trips both ways,
// the stream forms of the x87 state, optional subsections and the checks
// of a load.
#include "target/i386/machine.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "hw/core/cpu-breakpoint.h"
#include "hw/core/cpu.h"
#include "target/i386/cpu-features.h"
#include "target/i386/tcg-install.h"
#include "target/i386/tcg/system/sys-env.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Takes a non-const vCPU because saving writes to it: the stream forms of the x87 state are filled
// in, and a pending exception is turned into an injected one.
std::string save(X86Vcpu *cpu, int version = 12)
{
    BufferChannel *bioc = yio_channel_buffer_new(65536);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    Error *err = nullptr;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
    // function has one to return.
    EXPECT_TRUE(vmstate_save_vmsd_v(f, &vmstate_x86_cpu, cpu, nullptr, version, &err));
    if (err) error_free(err);
    yavo_file_release(f);
    // The file is released before the buffer is read, and the string copies the bytes before the
    // channel holding them is dropped.
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

// VERSION is handed to the loader apart from the bytes, so it has to match the one given to
// save(), unless a mismatch is the point of the test. Returns the loader's verdict and prints its
// error, so tests that expect a refusal print one too.
bool load(X86Vcpu *cpu, const std::string &section, int version = 12)
{
    // In a stream the section footer follows the section's state.
    const std::string bytes = section + "\x7e";
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    // The memcpy goes round the channel's own write path, so the fill level has to be set by hand.
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    bool ok = vmstate_load_vmsd(f, &vmstate_x86_cpu, cpu, version, &err);
    if (err) {
        fprintf(stderr, "load: %s\n", error_get_pretty(err));
        error_free(err);
    }
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

// The vCPU is built directly, without the object model's construction or realize, so the defaults
// those would give are set here. With these values a save writes no optional subsection, which
// DefaultsWriteOnlyTheMainFields depends on.
std::unique_ptr<X86Vcpu> fresh()
{
    auto cpu = std::make_unique<X86Vcpu>();
    cpu->migrate_error_code = cpu->migrate_smi_count = true;  // the property defaults
    X86CpuArchState &env = cpu->env;
    env.a20_mask = ~0ull;
    env.exception_nr = -1;
    env.interrupt_injected = -1;
    env.msr_ia32_misc_enable = 1;
    env.poll_control_msr = 1;
    // A tag of 1 marks an empty x87 register, 0 one in use.
    for (auto &t : env.fptags) t = 1;
    return cpu;
}

// The lookup turns the name into a feature word and a bit mask; the OR keeps features set earlier.
// A failed ASSERT leaves only this function, and the caller carries on.
void set_feature(X86CpuArchState *env, const char *name)
{
    int w;
    uint64_t m;
    ASSERT_TRUE(x86_feature_lookup(name, &w, &m));
    env->features[w] |= m;
}

std::unique_ptr<X86Vcpu> populated()
{
    auto cpu = fresh();
    X86CpuArchState &env = cpu->env;
    // Each register gets its own value, so a swap shows up. The last product wraps at 64 bits: 16
    // times the pattern is 0x1111111111111110, still different from register 0.
    for (int i = 0; i < 16; i++) env.regs[i] = 0x1111111111111111ull * (i + 1);
    env.eip = 0xFFFFFFFF81000000ull;
    env.eflags = 0x246;
    env.cr[0] = 0x80050033;
    env.cr[3] = 0x1234000;
    env.cr[4] = 0x3406E0;
    env.efer = 0xD01;
    env.segs[R_CS] = {0x10, 0, 0xFFFFFFFF, 0x00A09B00};
    env.segs[R_SS] = {0x18, 0, 0xFFFFFFFF, 0x00C09300};
    env.segs[R_FS].base = 0x7FFF12340000ull;
    env.gdt = {0, 0xFFFFFE0000001000ull, 0x7F, 0};
    env.fp_top = 5;
    env.fpus = 0x0041;
    env.fpuc = 0x37F;
    env.fptags[5] = env.fptags[6] = 0;
    // In the 80-bit format these two are 1.0 and -3.0; the second covers the sign bit, which
    // shares the high word with the exponent.
    env.fpregs[5] = {0x8000000000000000ull, 0x3FFF};
    env.fpregs[6] = {0xC000000000000000ull, 0xC000};
    env.mxcsr = 0x1F80;
    for (int i = 0; i < 16; i++) {
        for (int q = 0; q < 4; q++) env.xmm_regs[i].q[q] = 0x0101010101010101ull * (i + q);
    }
    env.xcr0 = 7;
    env.xstate_bv = 7;
    env.pat = 0x0007040600070406ull;
    env.tsc = 123456789;
    env.mtrr_var[3] = {0xC0000006, 0xFFC0000800};
    env.hflags = HF_LMA_MASK | HF_CS64_MASK;
    env.spec_ctrl = 1;
    env.tsc_adjust = 77;
    env.fpop = 0x55;
    env.fpip = 0x401000;
    env.opmask_regs[2] = 0xFF;
    // Outside what the loop above fills (registers 0 to 15, quadwords 0 to 3), so the rest of the
    // vector file is checked as well.
    env.xmm_regs[20].q[7] = 0xABCD;
    env.nested_cr3 = 0x5000;
    env.hflags2 = HF2_NPT_MASK | HF2_GIF_MASK;
    env.nested_pg_mode = 3;
    cpu->mcg_cap = 0x10A;
    cpu->mce_banks[5] = 0x99;
    // LoadChecks loads this state into vCPUs of 1000000 and 2000000 kHz and expects only the
    // second to succeed; change the values together.
    cpu->tsc_khz = 2000000;
    return cpu;
}

class CpuSavedState : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The channels that save() and load() create are objects, so the types must be registered
        // first. SetUp runs before each test, so this call is repeated within one process.
        module_call_init(MODULE_INIT_YOM);
        vmstate_check(&vmstate_x86_cpu);
    }
};

TEST_F(CpuSavedState, RoundTripKeepsTheState)
{
    auto src = populated();
    std::string bytes = save(src.get());
    auto dst = fresh();
    dst->tsc_khz = 0;
    ASSERT_TRUE(load(dst.get(), bytes));
    const X86CpuArchState &a = src->env, &b = dst->env;
    EXPECT_EQ(memcmp(a.regs, b.regs, 16 * 8), 0);
    EXPECT_EQ(b.eip, a.eip);
    EXPECT_EQ(b.eflags, a.eflags);
    EXPECT_EQ(b.cr[0], a.cr[0]);
    EXPECT_EQ(b.cr[3], a.cr[3]);
    EXPECT_EQ(b.cr[4], a.cr[4]);
    EXPECT_EQ(b.efer, a.efer);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(b.segs[i].selector, a.segs[i].selector) << i;
        EXPECT_EQ(b.segs[i].base, a.segs[i].base) << i;
        EXPECT_EQ(b.segs[i].limit, a.segs[i].limit) << i;
        EXPECT_EQ(b.segs[i].flags, a.segs[i].flags) << i;
    }
    EXPECT_EQ(b.gdt.base, a.gdt.base);
    EXPECT_EQ(b.fp_top, 5u);
    EXPECT_EQ(b.fpus, a.fpus);
    EXPECT_EQ(memcmp(b.fptags, a.fptags, 8), 0);
    EXPECT_EQ(b.fpregs[6].low, a.fpregs[6].low);
    EXPECT_EQ(b.fpregs[6].high, a.fpregs[6].high);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(memcmp(b.xmm_regs[i].q, a.xmm_regs[i].q, 32), 0) << i;
    }
    EXPECT_EQ(b.xcr0, 7u);
    EXPECT_EQ(b.pat, a.pat);
    EXPECT_EQ(b.mtrr_var[3].mask, a.mtrr_var[3].mask);
    // SS.flags is 0x00C09300, whose bits 13 and 14 are clear, giving level 0.
    EXPECT_EQ(b.hflags & 3, 0u) << "CPL comes from SS.DPL";
    EXPECT_EQ(b.spec_ctrl, 1u);
    EXPECT_EQ(b.tsc_adjust, 77u);
    EXPECT_EQ(b.fpip, 0x401000u);
    EXPECT_EQ(b.opmask_regs[2], 0xFFu);
    EXPECT_EQ(b.xmm_regs[20].q[7], 0xABCDu);
    EXPECT_EQ(b.nested_cr3, 0x5000u);
    EXPECT_EQ(b.nested_pg_mode, 3u);
    EXPECT_EQ(b.a20_mask, ~0ull);
    EXPECT_EQ(dst->mcg_cap, 0x10Au);
    EXPECT_EQ(dst->mce_banks[5], 0x99u);
    EXPECT_EQ(dst->tsc_khz, 2000000) << "the migrated frequency is taken";

    // And back: the loaded vCPU saves to the same bytes.
    EXPECT_TRUE(save(dst.get()) == bytes);
}

TEST_F(CpuSavedState, StreamFormsOfTheX87State)
{
    auto cpu = populated();
    // The returned bytes are not needed: the call is made for the stream-form fields it leaves in
    // the vCPU.
    save(cpu.get());
    // The top of stack goes into bits 11 to 13 of the status word: 5 << 11 is 0x2800, which with
    // 0x0041 makes 0x2841. The next check masks those bits off again.
    EXPECT_EQ((cpu->env.fpus_vmstate >> 11) & 7, 5);
    EXPECT_EQ(cpu->env.fpus_vmstate & ~0x3800, 0x41);
    // The stream form is one bit per register with the sense reversed, set for a register in use:
    // tags 5 and 6 are 0, so bits 5 and 6 give 0x60.
    EXPECT_EQ(cpu->env.fptag_vmstate, 0x60);
    EXPECT_EQ(cpu->env.fpregs_format_vmstate, 0);
}

TEST_F(CpuSavedState, DefaultsWriteOnlyTheMainFields)
{
    auto plain = fresh();
    std::string base = save(plain.get());
    // MISC_ENABLE and poll control at 1 are defaults; each optional MSR that
    // differs adds its subsection and makes the stream longer.
    const struct {
        const char *what;
        void (*change)(X86Vcpu *);
        const char *name;
    } cases[] = {
        {"misc enable", [](X86Vcpu *c) { c->env.msr_ia32_misc_enable = 0; }, "cpu/msr_ia32_misc_enable"},
        {"poll control", [](X86Vcpu *c) { c->env.poll_control_msr = 0; }, "cpu/poll_control_msr"},
        {"xss", [](X86Vcpu *c) { c->env.xss = 0x100; }, "cpu/xss"},
        {"pkru", [](X86Vcpu *c) { c->env.pkru = 0x55; }, "cpu/pkru"},
        {"nested paging", [](X86Vcpu *c) { c->env.hflags2 |= HF2_NPT_MASK; }, "cpu/svn_npt"},
        {"error code", [](X86Vcpu *c) { c->env.has_error_code = 1; }, "cpu/error_code"},
        {"triple fault", [](X86Vcpu *c) { c->env.triple_fault_pending = 1; }, "cpu/triple_fault"},
        {"pdptrs", [](X86Vcpu *c) { c->env.pdptrs_loaded = true; }, "cpu/pdptrs"},
        {"cet", [](X86Vcpu *c) { set_feature(&c->env, "cet-ss"); }, "cpu/cet_shstk"},
    };
    // A subsection's name stands in the stream as plain text, so a search for it tells whether it
    // was written.
    EXPECT_EQ(base.find("cpu/"), std::string::npos);
    for (auto &c : cases) {
        auto cpu = fresh();
        c.change(cpu.get());
        std::string bytes = save(cpu.get());
        EXPECT_NE(bytes.find(c.name), std::string::npos) << c.what;
        EXPECT_GT(bytes.size(), base.size()) << c.what;
        // The destination is a default vCPU, so the CET stream must load even where the feature is
        // not set.
        auto back = fresh();
        EXPECT_TRUE(load(back.get(), bytes)) << c.what;
    }
}

TEST_F(CpuSavedState, PendingExceptionIsSavedAsInjectedWithItsPayload)
{
    auto cpu = fresh();
    // Vector 14 is the page fault, whose payload is the faulting address; that is why it ends up
    // in CR2.
    cpu->env.exception_nr = 14;
    cpu->env.exception_pending = 1;
    cpu->env.exception_has_payload = 1;
    cpu->env.exception_payload = 0xDEAD000;
    std::string bytes = save(cpu.get());
    // These three look at the source: the save itself delivers the payload and moves the exception
    // from pending to injected.
    EXPECT_EQ(cpu->env.cr[2], 0xDEAD000u);
    EXPECT_TRUE(cpu->env.exception_injected);
    EXPECT_FALSE(cpu->env.exception_pending);
    auto back = fresh();
    ASSERT_TRUE(load(back.get(), bytes));
    EXPECT_EQ(back->env.exception_nr, 14);
    EXPECT_TRUE(back->env.exception_injected);
    EXPECT_EQ(back->env.cr[2], 0xDEAD000u);
}

TEST_F(CpuSavedState, VersionElevenLoadsWithoutTheExtendedState)
{
    auto src = populated();
    std::string v11 = save(src.get(), 11);
    std::string v12 = save(src.get(), 12);
    // Two 8-byte fields plus two upper quadwords for each of 16 registers: 16 + 256 = 272 bytes.
    EXPECT_EQ(v12.size() - v11.size(), 16u + 16 * 16) << "xcr0, xstate_bv and the upper YMM halves";
    auto dst = fresh();
    // Marker values that differ from the source's. They must survive the load, since fields a
    // version 11 stream does not carry are left as they were.
    dst->env.xcr0 = 1;
    dst->env.xmm_regs[0].q[2] = 0x77;
    ASSERT_TRUE(load(dst.get(), v11, 11));
    EXPECT_EQ(dst->env.xcr0, 1u);
    EXPECT_EQ(dst->env.xmm_regs[0].q[2], 0x77u);
    EXPECT_EQ(dst->env.xmm_regs[1].q[1], src->env.xmm_regs[1].q[1]);
}

TEST_F(CpuSavedState, LoadChecks)
{
    auto src = populated();
    std::string bytes = save(src.get());
    auto dst = fresh();
    dst->tsc_khz = 1000000;
    EXPECT_FALSE(load(dst.get(), bytes)) << "TSC frequency mismatch";
    dst = fresh();
    dst->tsc_khz = 2000000;
    EXPECT_TRUE(load(dst.get(), bytes));

    auto re = fresh();
    // The source has no TSC frequency set, so the stream brings none and the destination must have
    // its own; 1000 kHz is enough.
    re->env.msr_hv_reenlightenment_control = 1u << 16;
    std::string rb = save(re.get());
    auto back = fresh();
    EXPECT_FALSE(load(back.get(), rb)) << "re-enlightenment needs a TSC frequency";
    back = fresh();
    back->tsc_khz = 1000;
    EXPECT_TRUE(load(back.get(), rb));

    // The same bytes load as version 12, so the number alone causes the refusal. The temporary
    // vCPU lives until the end of the full expression, long enough for the call.
    EXPECT_FALSE(load(fresh().get(), bytes, 13)) << "newer than this program";
    EXPECT_FALSE(load(fresh().get(), bytes.substr(0, bytes.size() / 2))) << "truncated";
}

TEST_F(CpuSavedState, RealModeSegmentsLoseTheirPrivilegeLevel)
{
    auto cpu = fresh();
    // fresh() leaves CR0.PE clear, which makes this real mode. 3 << 13 is 0x6000, so CS starts as
    // 0xFB00 and must come back as 0x9B00.
    cpu->env.segs[R_CS].flags = 3u << 13 | 0x9B00;
    cpu->env.segs[R_DS].flags = 3u << 13 | 0x9300;
    std::string bytes = save(cpu.get());
    auto back = fresh();
    ASSERT_TRUE(load(back.get(), bytes));
    EXPECT_EQ(back->env.segs[R_CS].flags, 0x9B00u);
    EXPECT_EQ(back->env.segs[R_DS].flags, 0x9300u);
}

}  // namespace

// The translating accelerator's step after a load: the CPU model's own
// breakpoints go (those of the loaded DR7 come back through the debug
// register helper, tested with it), the debugger's stay.
TEST(CpuSavedStateTcg, LoadDropsTheModelsBreakpointsAndKeepsTheDebuggers)
{
    auto cpu = fresh();
    CPUState *cs = &cpu->parent_obj;
    // Does by hand the part of x86_cpu_tcg_instance_init that this step needs: the breakpoint list
    // and the state pointer.
    cs->breakpoint_list = &cpu->tcg.breakpoints;
    cpu->tcg.env = &cpu->env;
    // The hook is global to the process, so the old value is put back at the end for other tests.
    auto saved_link = x86_sys_link_hook;
    x86_sys_link_hook = x86_vcpu_sys_link;
    cpu_breakpoint_insert(cs, 0x4000, BP_CPU, nullptr);
    cpu_breakpoint_insert(cs, 0x5000, BP_GDB, nullptr);
    // The low eight bits, the enables, are clear, so the step has no breakpoint to put back and
    // the one at 0x4000 stays gone.
    cpu->env.dr[7] = 0x400;
    x86_tcg_post_load_state(cpu.get());
    EXPECT_FALSE(cpu_breakpoint_test(cs, 0x4000, BP_CPU));
    EXPECT_TRUE(cpu_breakpoint_test(cs, 0x5000, BP_GDB));
    EXPECT_EQ(cpu->env.dr[7], 0x400u);
    // The owner is computed from the state's offset inside X86Vcpu, so this holds only for a state
    // embedded in one.
    EXPECT_EQ(x86_vcpu_sys_link(&cpu->env).cpu, cpu.get());
    EXPECT_EQ(x86_vcpu_sys_link(&cpu->env).tcg, &cpu->tcg);
    // Also takes out the debugger's breakpoint that the step kept, before the vCPU holding the
    // list is destroyed.
    cpu_breakpoint_remove_all(cs, BP_CPU | BP_GDB);
    x86_sys_link_hook = saved_link;
}
