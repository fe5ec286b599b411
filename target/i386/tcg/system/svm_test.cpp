// SVM: VMRUN with its checks and event injection, the exit switch back to
// the host, the MSR and I/O permission maps, VMLOAD/VMSAVE, GIF, and the
// nested page fault of a guest walk.
#include "target/i386/cpu-features.h"
#include "target/i386/tcg/system/desc_test_util.h"
#include "target/i386/tcg/system/sys-insn.h"

namespace {

// Guest-physical addresses of the host save area, the VMCB and the two permission maps. The MSR
// map spans two pages, so kIopm starts at 0x64000 rather than 0x63000.
constexpr uint64_t kHsave = 0x60000, kVmcb = 0x61000, kMsrpm = 0x62000, kIopm = 0x64000;

// SetUp() builds a 64-bit host at privilege level 0 and a VMCB that VMRUN accepts, so a test
// changes just the fields it is about. An exit takes two steps: a helper first raises EXCP_VMEXIT
// with the CPU still in guest mode, then exit_switch() delivers it and brings the host back. The
// tests take -2 from run() as completion without an exception.
class SvmTest : public DescTableTest {
protected:
    void SetUp() override
    {
        DescTableTest::SetUp();
        give("svm");
        give("lm");
        long_mode(0);
        X86CpuArchState *e = env();
        e->efer |= 1u << 12;  // SVME
        e->vm_hsave = kHsave;
        // A plain assignment, so GIF ends up as the sole bit set here. Each exit clears it again,
        // and a test that runs a second VMRUN has to set it first.
        e->hflags2 = HF2_GIF_MASK;
        e->regs[R_EAX] = kVmcb;
        e->eip = 0x5000;
        e->regs[R_ESP] = 0x8800;
        // Sets two breakpoint enable bits in the host so that expect_host_back() can tell that the
        // exit cleared them.
        e->dr[7] = 0x400 | 0x3;
        e->eflags = 0x2 | 0x200;
        // A 32-bit protected-mode guest with flat segments.
        wrq(kVmcb + 0x0c, 1ull << (0x80 - 0x60));  // intercept VMRUN
        wrq(kVmcb + 0x058, 1);                     // ASID
        wrq(kVmcb + 0x048, kMsrpm);
        wrq(kVmcb + 0x040, kIopm);
        wrq(kVmcb + 0x558, 0x11);                 // CR0: PE, ET
        wrq(kVmcb + 0x548, 0);
        wrq(kVmcb + 0x550, 0);
        wrq(kVmcb + 0x4d0, 1u << 12);             // EFER.SVME
        wrq(kVmcb + 0x570, 0x2);
        wrq(kVmcb + 0x578, 0x7000);
        wrq(kVmcb + 0x5d8, 0x7800);
        wrq(kVmcb + 0x5f8, 0xaa);
        wrq(kVmcb + 0x560, 0x400);
        wrq(kVmcb + 0x568, 0xffff0ff0);
        // 0xc9b is the descriptor's flag nibble 0xc (G and D) directly above the access byte 0x9b,
        // without the limit bits that lie between them in a real descriptor.
        seg(0x410, kCode0, 0xc9b);  // CS: 32-bit code
        seg(0x420, kData0, 0xc93);  // SS
        seg(0x400, kData0, 0xc93);
        seg(0x430, kData0, 0xc93);
        wrl(kVmcb + 0x464, 0x7f);  // GDTR
        wrq(kVmcb + 0x468, kGdt);
    }
    // Maps a feature name to its word and mask and ORs it in, leaving other features as they are.
    // A failed ASSERT returns from this helper alone, not from the test that called it.
    void give(const char *name)
    {
        int w;
        uint64_t m;
        ASSERT_TRUE(x86_feature_lookup(name, &w, &m));
        env()->features[w] |= m;
    }
    // Fills one 16-byte VMCB segment record: selector at +0, attributes at +2, limit at +4 and
    // base at +8. Base 0 with a 4 GiB limit makes the segment flat.
    void seg(uint64_t off, uint32_t sel, uint32_t attrib)
    {
        wrw(kVmcb + off, sel);
        wrw(kVmcb + off + 2, attrib);
        wrl(kVmcb + off + 4, 0xffffffff);
        wrq(kVmcb + off + 8, 0);
    }
    // The last argument is the length of the VMRUN instruction: the host resumes at 0x5000 + 3 =
    // 0x5003, which later checks rely on.
    int vmrun() { return run([&] { helper_vmrun(env(), 2, 3); }); }
    // Performs the second half of an exit. EXCP_VMEXIT must already be pending in exception_index,
    // otherwise the assertion stops before the interrupt code runs.
    void exit_switch()
    {
        ASSERT_EQ(tcg_->exception_index, EXCP_VMEXIT);
        ASSERT_EQ(run([&] { x86_cpu_do_interrupt(tcg_.get()); }), -2);
    }
    // Holds for a failed VMRUN as well as for an exit from a running guest. It needs VMRUN to have
    // started at 0x5000 with the SetUp() stack and RAX.
    void expect_host_back()
    {
        X86CpuArchState *e = env();
        EXPECT_EQ(e->hflags & HF_GUEST_MASK, 0u);
        EXPECT_EQ(e->hflags2 & HF2_GIF_MASK, 0u);
        EXPECT_EQ(e->eip, 0x5003u);
        EXPECT_EQ(e->regs[R_ESP], 0x8800u);
        EXPECT_EQ(e->regs[R_EAX], kVmcb);
        EXPECT_EQ(e->segs[R_CS].selector, kCode64);
        EXPECT_NE(e->hflags & HF_CS64_MASK, 0u);
        EXPECT_EQ(e->dr[7] & 0xff, 0u);
        EXPECT_NE(e->cr[0] & 1, 0u);
        // RF and VM must both be clear in the restored host flags.
        EXPECT_EQ(e->eflags & (0x10000 | 0x20000), 0u);
        EXPECT_EQ(e->intercept, 0u);
    }
};

TEST_F(SvmTest, VmrunWithoutVmrunInterceptOrAsidFails)
{
    wrq(kVmcb + 0x0c, 0);
    EXPECT_EQ(vmrun(), EXCP_VMEXIT);
    // Exit code -1 marks guest state that VMRUN refused, as opposed to an intercept.
    EXPECT_EQ(rdq(kVmcb + 0x70), ~0ull);
    exit_switch();
    expect_host_back();

    env()->hflags2 |= HF2_GIF_MASK;
    wrq(kVmcb + 0x0c, 1ull << (0x80 - 0x60));
    // ASID 0 belongs to the host, so a guest may not use it even with the VMRUN intercept back in
    // place.
    wrq(kVmcb + 0x058, 0);
    EXPECT_EQ(vmrun(), EXCP_VMEXIT);
    EXPECT_EQ(rdq(kVmcb + 0x70), ~0ull);
}

TEST_F(SvmTest, VmrunAddressChecks)
{
    // The VMCB address must be 4 KiB aligned. A bad address raises #GP in the host directly, with
    // no exit.
    env()->regs[R_EAX] = kVmcb + 8;
    EXPECT_EQ(vmrun(), EXCP0D_GPF);
}

TEST_F(SvmTest, RunAndExitThroughAnIntercept)
{
    // The 64-bit word at 0x0c holds one bit per exit code from 0x60 on: bit 0x80 - 0x60 = 32 is
    // VMRUN and bit 0x81 - 0x60 = 33 is VMMCALL.
    wrq(kVmcb + 0x0c, (1ull << (0x80 - 0x60)) | (1ull << (0x81 - 0x60)));
    ASSERT_EQ(vmrun(), -2);
    X86CpuArchState *e = env();
    EXPECT_NE(e->hflags & HF_GUEST_MASK, 0u);
    EXPECT_NE(e->hflags2 & HF2_GIF_MASK, 0u);
    EXPECT_EQ(e->eip, 0x7000u);
    EXPECT_EQ(e->regs[R_ESP], 0x7800u);
    EXPECT_EQ(e->regs[R_EAX], 0xaau);
    // The guest's EFER holds SVME alone, so long mode goes off although the host was using it.
    EXPECT_EQ(e->hflags & HF_LMA_MASK, 0u);
    EXPECT_NE(e->hflags & HF_CS32_MASK, 0u);
    EXPECT_EQ(e->dr[7], 0x400u);
    // The host was saved.
    EXPECT_EQ(rdq(kHsave + 0x578), 0x5003u);
    EXPECT_EQ(rdq(kHsave + 0x5f8), kVmcb);

    // Values other than the 0xaa and 0x7000 that VMRUN loaded, so the VMCB checks below prove that
    // the exit wrote the guest's registers back.
    e->regs[R_EAX] = 0xbb;
    e->eip = 0x7010;
    EXPECT_EQ(run([&] { helper_vmmcall(e); }), EXCP_VMEXIT);
    EXPECT_EQ(rdq(kVmcb + 0x70), 0x81u);
    exit_switch();
    expect_host_back();
    // The guest's state is in the VMCB.
    EXPECT_EQ(rdq(kVmcb + 0x5f8), 0xbbu);
    EXPECT_EQ(rdq(kVmcb + 0x578), 0x7010u);
    EXPECT_EQ(rdw(kVmcb + 0x410), kCode0);
    // Outside a guest VMMCALL is #UD.
    EXPECT_EQ(run([&] { helper_vmmcall(e); }), EXCP06_ILLOP);
}

TEST_F(SvmTest, EventInjection)
{
    // An exception with vector 2 is refused.
    wrl(kVmcb + 0xa8, 0x80000000u | (3u << 8) | 2);
    EXPECT_EQ(vmrun(), EXCP_VMEXIT);
    EXPECT_EQ(rdq(kVmcb + 0x70), ~0ull);
    exit_switch();
    // An NMI is injected with type 2.
    env()->hflags2 |= HF2_GIF_MASK;
    env()->regs[R_EAX] = kVmcb;
    // Bit 31 marks the event valid, bits 8 to 10 give its type and the low byte its vector, so
    // this stores 0x80000202. The refused event above had type 3, an exception, and vector 2 is
    // not an exception.
    wrl(kVmcb + 0xa8, 0x80000000u | (2u << 8) | 2);
    EXPECT_EQ(vmrun(), EXCP02_NMI);
    EXPECT_EQ(env()->exception_is_soft, 0);
    // The NMI is raised after the switch to the guest, so its return address is the guest's RIP
    // and not the host's 0x5003.
    EXPECT_EQ(env()->exception_next_ip, 0x7000u);
    EXPECT_NE(env()->hflags & HF_GUEST_MASK, 0u);
}

TEST_F(SvmTest, MsrPermissionMap)
{
    wrq(kVmcb + 0x0c, (1ull << (0x80 - 0x60)) | (1ull << (0x7c - 0x60)));
    // Each MSR has two bits, the read bit below the write bit. MSR 0x10 starts at bit 2 * 0x10 =
    // 32, which is bit 0 of byte 4.
    wrl(kMsrpm + 4, 0x1);  // MSR 0x10: read intercepted (bit 32)
    ASSERT_EQ(vmrun(), -2);
    X86CpuArchState *e = env();
    // This MSR lies outside the ranges the map covers, so the access exits whatever the map holds.
    e->regs[R_ECX] = 0x40000000;
    EXPECT_EQ(run([&] { helper_rdmsr(e); }), EXCP_VMEXIT);
    EXPECT_EQ(rdq(kVmcb + 0x70), 0x7cu);
    EXPECT_EQ(rdq(kVmcb + 0x78), 0u);
    // No exit_switch() ran, so the CPU is still in the guest and the next accesses are checked
    // against the map too.
    e->regs[R_ECX] = 0x10;
    EXPECT_EQ(run([&] { helper_rdmsr(e); }), EXCP_VMEXIT);
    EXPECT_EQ(run([&] { helper_wrmsr(e); }), -2);
    // Moves the intercept from the read bit to the write bit. The exit information at 0x78 then
    // becomes 1 for a write, where a read gave 0.
    wrl(kMsrpm + 4, 0x2);
    EXPECT_EQ(run([&] { helper_rdmsr(e); }), -2);
    EXPECT_EQ(run([&] { helper_wrmsr(e); }), EXCP_VMEXIT);
    EXPECT_EQ(rdq(kVmcb + 0x78), 1u);
}

TEST_F(SvmTest, IoPermissionMap)
{
    wrq(kVmcb + 0x0c, (1ull << (0x80 - 0x60)) | (1ull << (0x7b - 0x60)));
    // One bit per port: 0x3f8 / 8 = 0x7f is the byte and bit 1 in it is port 0x3f9. A two-byte
    // access at 0x3f8 touches that port and must exit although 0x3f8 itself is allowed.
    wrw(kIopm + 0x3f8 / 8, 0x2);  // port 0x3f9
    ASSERT_EQ(vmrun(), -2);
    X86CpuArchState *e = env();
    e->eip = 0x7020;
    uint32_t param = 0x20;  // two bytes
    EXPECT_EQ(run([&] { helper_svm_check_io(e, 0x3f8, param, 1); }), EXCP_VMEXIT);
    EXPECT_EQ(rdq(kVmcb + 0x70), 0x7bu);
    // The port goes in the upper half and the access description in the lower: 0x03f80020. The
    // field at 0x80 holds the next RIP, 0x7020 + 1.
    EXPECT_EQ(rdq(kVmcb + 0x78), param | (0x3f8u << 16));
    EXPECT_EQ(rdq(kVmcb + 0x80), 0x7021u);
    // One byte to 0x3f8 passes.
    EXPECT_EQ(run([&] { helper_svm_check_io(e, 0x3f8, 0x10, 1); }), -2);
}

TEST_F(SvmTest, HostSingleStepTrapsAfterExit)
{
    env()->eflags |= 0x100;  // TF in the host
    // The host's IDT entry for #DB.
    env()->idt.base = 0x3000;
    env()->idt.limit = 0xfff;
    // Vector 1 uses the second 16-byte gate, hence the offset 16. This word holds the selector
    // above the low half of the handler address.
    wrl(0x3000 + 16, (kCode64 << 16) | 0x6000);
    wrl(0x3000 + 16 + 4, 0x8e00);
    wrq(0x3000 + 16 + 8, 0);
    wrq(kVmcb + 0x0c, (1ull << (0x80 - 0x60)) | (1ull << (0x81 - 0x60)));
    ASSERT_EQ(vmrun(), -2);
    EXPECT_EQ(run([&] { helper_vmmcall(env()); }), EXCP_VMEXIT);
    exit_switch();
    // Bit 14 of DR6 reports a single step. The trap is delivered within the same call as the exit
    // switch, so RIP is already at the handler.
    EXPECT_NE(env()->dr[6] & 0x4000, 0u);
    EXPECT_EQ(env()->eip, 0x6000u);
    // A 64-bit frame without an error code has five 8-byte slots, with RIP lowest, 40 bytes below
    // the old stack pointer.
    EXPECT_EQ(rdq(0x8800 - 40), 0x5003u);  // return RIP of the #DB frame
}

TEST_F(SvmTest, VmsaveAndVmload)
{
    X86CpuArchState *e = env();
    e->lstar = 0x1111;
    e->star = 0x2222;
    e->sysenter_cs = 0x33;
    e->kernelgsbase = 0xffff800000001000ull;
    e->segs[R_FS] = {0x0, 0x12345000, 0xffffffff, 0x00c09300};
    ASSERT_EQ(run([&] { helper_vmsave(e, 2); }), -2);
    EXPECT_EQ(rdq(kVmcb + 0x608), 0x1111u);
    EXPECT_EQ(rdq(kVmcb + 0x448), 0x12345000u);
    // Wiped so that the values checked after VMLOAD can have come from the VMCB alone.
    e->lstar = 0;
    e->star = 0;
    e->sysenter_cs = 0;
    e->kernelgsbase = 0;
    e->segs[R_FS].base = 0;
    ASSERT_EQ(run([&] { helper_vmload(e, 2); }), -2);
    EXPECT_EQ(e->lstar, 0x1111u);
    EXPECT_EQ(e->star, 0x2222u);
    EXPECT_EQ(e->sysenter_cs, 0x33u);
    EXPECT_EQ(e->kernelgsbase, 0xffff800000001000ull);
    EXPECT_EQ(e->segs[R_FS].base, 0x12345000u);
}

TEST_F(SvmTest, GlobalInterruptFlag)
{
    ASSERT_EQ(run([&] { helper_clgi(env()); }), -2);
    EXPECT_EQ(env()->hflags2 & HF2_GIF_MASK, 0u);
    ASSERT_EQ(run([&] { helper_stgi(env()); }), -2);
    EXPECT_NE(env()->hflags2 & HF2_GIF_MASK, 0u);
}

// Nested paging: a guest page walk whose page-table entry has no nested
// translation exits with 0x400, bit 33 and the entry's guest-physical
// address; a final address without one exits with bit 32.
TEST_F(SvmTest, NestedPageFaults)
{
    // Nested tables (host format, long mode at VMRUN): identity-map the
    // guest-physical range 0..2 MiB only.
    wrq(0x1000, 0x6000 | 7);
    wrq(0x6000, 0x7000 | 7);
    // The entry's 0x80 bit makes it a 2 MiB page at address 0, which ends the nested walk one
    // level early. The user bit is set on every level because nested walks count as user accesses.
    wrq(0x7000, 0x0 | 0x87);
    wrq(kVmcb + 0x090, 1);
    wrq(kVmcb + 0x0b0, 0x1000);
    ASSERT_EQ(vmrun(), -2);
    X86CpuArchState *e = env();
    EXPECT_NE(e->hflags2 & HF2_NPT_MASK, 0u);
    EXPECT_NE(e->nested_pg_mode & PG_MODE_LMA, 0u);  // the host's mode

    // Guest 32-bit paging with its directory at guest-physical 0x300000
    // (beyond the nested map).
    e->cr[0] |= 0x80000000u;
    e->cr[3] = 0x300000;
    // Linear 0x1000 uses directory entry 0, so the first entry the walk reads is at 0x300000
    // itself, the address reported below.
    EXPECT_EQ(run([&] { x86_cpu_tlb_fill(e, 0x1000, 4, MMU_DATA_LOAD, MMU_KNOSMAP32_IDX, false, 0); }),
              EXCP_VMEXIT);
    EXPECT_EQ(rdq(kVmcb + 0x70), 0x400u);
    EXPECT_NE(rdq(kVmcb + 0x78) & (1ull << 33), 0u);
    EXPECT_EQ(rdq(kVmcb + 0x80), 0x300000u);

    // Directory inside the map, pointing the page at guest-physical 0x380000.
    e->cr[3] = 0x100000;
    // The directory and the page table both lie below 0x200000, so reading them succeeds and just
    // the final address can fault.
    wrl(0x100000, 0x101000 | 7);
    wrl(0x101000 + 1 * 4, 0x380000 | 7);
    // The exit above was never delivered through exit_switch(), so its record is reset by hand
    // before the next fault.
    e->old_exception = -1;
    EXPECT_EQ(run([&] { x86_cpu_tlb_fill(e, 0x1000, 4, MMU_DATA_LOAD, MMU_KNOSMAP32_IDX, false, 0); }),
              EXCP_VMEXIT);
    EXPECT_NE(rdq(kVmcb + 0x78) & (1ull << 32), 0u);
    EXPECT_EQ(rdq(kVmcb + 0x80), 0x380000u);

    // Inside the map the walk succeeds.
    wrl(0x101000 + 1 * 4, 0x180000 | 7);
    EXPECT_EQ(run([&] { x86_cpu_tlb_fill(e, 0x1000, 4, MMU_DATA_LOAD, MMU_KNOSMAP32_IDX, false, 0); }),
              -2);
}

}  // namespace

namespace {

TEST_F(SvmTest, VmrunConsistencyChecks)
{
    // Each row replaces one 8-byte VMCB field and leaves the rest valid. The last row puts the MSR
    // map in the last page below 2^40, so its second page would fall outside a 40-bit physical
    // address space.
    struct {
        const char *name;
        uint64_t offset;
        uint64_t value;
    } bad[] = {
        {"cr0_nw_without_cd", 0x558, 0x11 | (1u << 29)},
        {"cr0_high_bits", 0x558, 0x11 | (1ull << 32)},
        {"cr4_reserved", 0x548, 1u << 13},
        {"efer_without_svme", 0x4d0, 0},
        {"efer_unknown_bit", 0x4d0, (1u << 12) | (1u << 2)},
        {"dr7_high_bits", 0x560, 1ull << 32},
        {"msrpm_at_top", 0x048, (1ull << 40) - 0x1000},
    };
    for (auto &b : bad) {
        SCOPED_TRACE(b.name);
        // The previous row's exit left GIF clear and RIP at 0x5003, so the host's starting state
        // is set again for every row.
        X86CpuArchState *e = env();
        e->hflags2 |= HF2_GIF_MASK;
        e->regs[R_EAX] = kVmcb;
        e->eip = 0x5000;
        e->old_exception = -1;
        uint64_t saved = rdq(kVmcb + b.offset);
        wrq(kVmcb + b.offset, b.value);
        EXPECT_EQ(vmrun(), EXCP_VMEXIT);
        EXPECT_EQ(rdq(kVmcb + 0x70), ~0ull);
        exit_switch();
        expect_host_back();
        // Without this, later rows would fail because of this field and prove nothing about their
        // own.
        wrq(kVmcb + b.offset, saved);
    }
}

}  // namespace
