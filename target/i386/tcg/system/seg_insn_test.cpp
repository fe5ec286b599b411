// Segment loads, LTR, far calls through gates, IRET in its forms, SYSRET,
// SYSENTER/SYSEXIT, descriptor probes and task-switch refusals.
#include "target/i386/tcg/system/desc_test_util.h"

namespace {

// The tests build descriptors, stack frames and register state by hand, then call one segmentation
// helper and compare the registers, the memory and the descriptor table with what the x86 rules
// give. Each such call goes through run(), which yields -2 when the helper finishes and the
// exception number when it raises one. Tests that call several helpers build on the state left by
// the previous call, so the order of their blocks matters. After an expected fault, old_exception
// is put back to -1 before a further protection fault or a successful call is tested.
class SegInsnTest : public DescTableTest {};

constexpr uint32_t kDataNp = 0x50, kExecOnly = 0x58, kData1 = 0x61, kCallGate32 = 0x68;
constexpr uint32_t kCallGate64 = 0x70;  // 16 bytes: 0x70 and 0x78

// One segment load: the machine state before it, the selector to load and the outcome. When expect
// is -2 the error_code is not looked at.
struct LoadSegCase {
    const char *name;
    int cpl;
    bool code64;
    int seg;
    // The low two bits are the RPL and take part in the checks, but they are dropped from the
    // error code: loading kData0 | 1 into SS at CPL 0 reports plain kData0.
    uint32_t selector;
    int expect;  // -2 success, else the exception
    int error_code;
};

// Rows that differ in one respect show which rule decides. The same absent descriptor gives #NP
// through DS but #SS through SS, and a null SS is accepted in 64-bit code at CPL 1 but not at CPL
// 3.
const LoadSegCase kLoadSeg[] = {
    {"null_ss_64bit_cpl1", 1, true, R_SS, 0x1, -2, 0},
    {"null_ss_64bit_cpl3", 3, true, R_SS, 0x3, EXCP0D_GPF, 0},
    {"null_ss_32bit_cpl0", 0, false, R_SS, 0x0, EXCP0D_GPF, 0},
    {"null_ds", 3, false, R_DS, 0x0, -2, 0},
    {"ring0_data_into_ds_at_cpl3", 3, false, R_DS, kData0, EXCP0D_GPF, (int)kData0},
    {"ss_rpl_differs", 0, false, R_SS, kData0 | 1, EXCP0D_GPF, (int)kData0},
    {"ss_not_writable", 0, false, R_SS, kCode0, EXCP0D_GPF, (int)kCode0},
    {"not_present_ds", 0, false, R_DS, kDataNp, EXCP0B_NOSEG, (int)kDataNp},
    {"not_present_ss", 0, false, R_SS, kDataNp, EXCP0C_STACK, (int)kDataNp},
    {"execute_only_code_into_es", 0, false, R_ES, kExecOnly, EXCP0D_GPF, (int)kExecOnly},
    {"readable_code_into_fs", 0, false, R_FS, kCode0, -2, 0},
    {"beyond_gdt_limit", 0, false, R_DS, 0x400, EXCP0D_GPF, 0x400},
    {"ring3_data_at_cpl0", 0, false, R_GS, kData3, -2, 0},
};

class LoadSegCases : public DescTableTest, public ::testing::WithParamInterface<LoadSegCase> {};

TEST_P(LoadSegCases, Load)
{
    const LoadSegCase &c = GetParam();
    // Access byte 0x13 has the present bit clear but is otherwise writable data, so presence is
    // the only thing wrong with it.
    set_desc(kDataNp, 0, 0xfffff, 0x00c01300);
    // Access byte 0x99 is present code without the readable bit, which no data segment register
    // may hold.
    set_desc(kExecOnly, 0, 0xfffff, 0x00c09900);
    set_desc(kData1 & ~3u, 0, 0xfffff, 0x00c0b300);
    if (c.code64) {
        long_mode(0);
    } else {
        protected_mode(0);
    }
    // Only the CPL bits change here. The mode was set up for ring 0, so this gives a row its
    // privilege level without going through a control transfer.
    env()->hflags = (env()->hflags & ~(uint32_t)HF_CPL_MASK) | (uint32_t)c.cpl;
    int r = run([&] { helper_load_seg(env(), c.seg, (int)c.selector); });
    // A mismatch must end the test, because the checks below differ for success and for a fault.
    ASSERT_EQ(r, c.expect);
    if (r != -2) {
        EXPECT_EQ(env()->error_code, c.error_code);
        return;
    }
    EXPECT_EQ(env()->segs[c.seg].selector, c.selector);
    EXPECT_EQ(env()->hflags & HF_CPL_MASK, (uint32_t)c.cpl);
    // Selectors 0 to 3 are all null and have no descriptor, so there is no accessed bit to look
    // for.
    if (c.selector & 0xfffc) {
        // The accessed bit is set in the table.
        EXPECT_NE(rdl(kGdt + (c.selector & ~7u) + 4) & 0x100, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Selectors, LoadSegCases, ::testing::ValuesIn(kLoadSeg),
                         [](const ::testing::TestParamInfo<LoadSegCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(SegInsnTest, LtrMarksBusyAndCachesAvailable)
{
    protected_mode(0);
    // Type 9 is an available 32-bit TSS, and 0x67 is the smallest limit that holds one.
    set_desc(0x48, 0x5800, 0x67, 0x00008900);
    ASSERT_EQ(run([&] { helper_ltr(env(), 0x48); }), -2);
    EXPECT_EQ(env()->tr.selector, 0x48u);
    EXPECT_EQ(env()->tr.base, 0x5800u);
    // The cached copy keeps type 9 while the table entry becomes 11, since the busy bit is written
    // to memory and not to tr.flags. Code that needs the busy state must read the descriptor.
    EXPECT_EQ((env()->tr.flags >> 8) & 0xf, 9u);
    EXPECT_EQ((rdl(kGdt + 0x48 + 4) >> 8) & 0xf, 11u);
    // The first load left the descriptor busy, and LTR accepts only an available TSS.
    EXPECT_EQ(run([&] { helper_ltr(env(), 0x48); }), EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, 0x48);
}

TEST_F(SegInsnTest, LlDtLoadsTheTable)
{
    protected_mode(0);
    set_desc(0x48, 0x6000, 0x1f, 0x00008200);
    ASSERT_EQ(run([&] { helper_lldt(env(), 0x48); }), -2);
    EXPECT_EQ(env()->ldt.base, 0x6000u);
    EXPECT_EQ(env()->ldt.limit, 0x1fu);
    // Selector 0x08 names a code segment, not an LDT descriptor, so it is refused with the
    // selector as error code.
    EXPECT_EQ(run([&] { helper_lldt(env(), 0x08); }), EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, 0x08);
}

// A call through a 32-bit gate to ring 0 copies the parameters in order
// above the return frame on the new stack.
TEST_F(SegInsnTest, CallGateToInnerPrivilegeCopiesParameters)
{
    protected_mode(3);
    // Gate: selector kCode0, offset 0x4000, DPL 3, 3 parameters.
    wrl(kGdt + kCallGate32, (kCode0 << 16) | 0x4000);
    // 0xec means present, DPL 3 and type 12, a 32-bit call gate; the low bits hold the parameter
    // count of 3. DPL 3 is what lets the ring 3 caller use it.
    wrl(kGdt + kCallGate32 + 4, 0x0000ec03);
    env()->regs[R_ESP] = 0x8800;
    wrl(0x8800, 0x11);
    wrl(0x8804, 0x22);
    wrl(0x8808, 0x33);
    ASSERT_EQ(run([&] {
                  // The offset argument 0 is ignored because the gate supplies 0x4000. 0x1007 is
                  // the return address that gets pushed.
                  helper_lcall_protected(env(), kCallGate32 | 3, 0, 1, 0x1007);
              }),
              -2);
    // Listed from the top of the ring 0 stack downwards: old SS at 0x8ffc, old ESP at 0x8ff8, the
    // parameters, then CS and finally EIP at 0x8fe4. Seven dwords make the 28 bytes taken off ESP.
    uint32_t expect[] = {kData3, 0x8800, 0x33, 0x22, 0x11, kCode3, 0x1007};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(rdl(0x9000 - 4 * (i + 1)), expect[i]) << "slot " << i;
    }
    EXPECT_EQ(env()->regs[R_ESP], 0x9000u - 28);
    EXPECT_EQ(env()->segs[R_SS].selector, kData0);
    EXPECT_EQ(env()->segs[R_CS].selector, kCode0);
    EXPECT_EQ(env()->hflags & HF_CPL_MASK, 0u);
    EXPECT_EQ(env()->eip, 0x4000u);

    // And the far return to ring 3 releases them.
    ASSERT_EQ(run([&] { helper_lret_protected(env(), 1, 12); }), -2);
    EXPECT_EQ(env()->eip, 0x1007u);
    EXPECT_EQ(env()->segs[R_CS].selector, kCode3);
    EXPECT_EQ(env()->segs[R_SS].selector, kData3);
    EXPECT_EQ(env()->regs[R_ESP], 0x8800u + 12);
    EXPECT_EQ(env()->hflags & HF_CPL_MASK, 3u);
}

TEST_F(SegInsnTest, SixtyFourBitCallGateSamePrivilegeWritesWholeRsp)
{
    long_mode(0);
    wrl(kGdt + kCallGate64, (kCode64 << 16) | 0x5000);
    wrl(kGdt + kCallGate64 + 4, 0x0000ec00);
    // The third dword holds the upper half of the 64-bit target offset, which is why this gate
    // fills two table slots.
    wrl(kGdt + kCallGate64 + 8, 0);
    wrl(kGdt + kCallGate64 + 12, 0);
    env()->segs[R_SS].flags = 0x9300;  // a 16-bit SS cache must not matter
    // The value lies above 64 KiB on purpose: masking it to 16 bits would put the frame near
    // 0x2345 instead of 0x12345.
    env()->regs[R_ESP] = 0x12345;
    ASSERT_EQ(run([&] { helper_lcall_protected(env(), kCallGate64, 0, 2, 0x777); }), -2);
    EXPECT_EQ(env()->regs[R_ESP], 0x12345u - 16);
    EXPECT_EQ(rdq(0x12345 - 8), kCode64);
    EXPECT_EQ(rdq(0x12345 - 16), 0x777u);
    EXPECT_EQ(env()->eip, 0x5000u);
}

TEST_F(SegInsnTest, FarJumpRules)
{
    protected_mode(3);
    // Ring 0 code cannot be reached from CPL 3 by a direct jump, and the error code names the
    // selector.
    EXPECT_EQ(run([&] { helper_ljmp_protected(env(), kCode0, 0x100, 0); }), EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, (int)kCode0);
    // Without this the next #GP would count as a fault raised while handling the first one, and
    // two such faults combine into a double fault.
    env()->old_exception = -1;
    EXPECT_EQ(run([&] { helper_ljmp_protected(env(), 0, 0x100, 0); }), EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, 0);
    env()->old_exception = -1;
    ASSERT_EQ(run([&] { helper_ljmp_protected(env(), kCode3, 0x100, 0); }), -2);
    EXPECT_EQ(env()->eip, 0x100u);
    // Beyond the limit of a 16-bit segment.
    protected_mode(0);
    // The selector is acceptable here and only the offset is out of range, so the error code is 0.
    EXPECT_EQ(run([&] { helper_ljmp_protected(env(), kCode16, 0x10000, 0); }), EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, 0);
}

TEST_F(SegInsnTest, IretToOuterPrivilegeAndNullsDataSegments)
{
    protected_mode(0);
    env()->regs[R_ESP] = 0x8000;
    wrl(0x8000, 0x1234);          // EIP
    wrl(0x8004, kCode3);          // CS
    // IOPL can be changed by IRET only from CPL 0, so both IF and IOPL are expected to arrive.
    wrl(0x8008, 0x2 | 0x200 | 0x3000);  // EFLAGS with IF, IOPL 3
    // ESP and SS are popped because the RPL of the new CS is 3 while the CPL is 0.
    wrl(0x800c, 0x7000);          // ESP
    wrl(0x8010, kData3);          // SS
    ASSERT_EQ(run([&] { helper_iret_protected(env(), 1, 0); }), -2);
    EXPECT_EQ(env()->eip, 0x1234u);
    EXPECT_EQ(env()->regs[R_ESP], 0x7000u);
    EXPECT_EQ(env()->hflags & HF_CPL_MASK, 3u);
    EXPECT_EQ(env()->eflags & 0x3200, 0x3200u);
    // DS held a ring-0 data segment: unusable at CPL 3.
    EXPECT_EQ(env()->segs[R_DS].selector, 0u);
    EXPECT_EQ(env()->segs[R_DS].flags & 0x8000, 0u);
}

TEST_F(SegInsnTest, IretFormsAndRefusals)
{
    // NT set in long mode.
    long_mode(0);
    // Long mode has no hardware task switching, so a set NT flag cannot mean a return to a linked
    // task and raises #GP(0).
    env()->eflags |= 0x4000;
    EXPECT_EQ(run([&] { helper_iret_protected(env(), 2, 0); }), EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, 0);

    // 64-bit IRET always pops SS:RSP.
    long_mode(0);
    env()->regs[R_ESP] = 0x8000;
    wrq(0x8000, 0xabcdef);
    wrq(0x8008, kCode64);
    wrq(0x8010, 0x2);
    wrq(0x8018, 0x6000);
    wrq(0x8020, kData0);
    env()->old_exception = -1;
    ASSERT_EQ(run([&] { helper_iret_protected(env(), 2, 0); }), -2);
    EXPECT_EQ(env()->eip, 0xabcdefu);
    EXPECT_EQ(env()->regs[R_ESP], 0x6000u);

    // To virtual-8086 mode at CPL 0; at CPL 1 VM is ignored.
    protected_mode(0);
    env()->regs[R_ESP] = 0x8000;
    // The order is EIP, CS, EFLAGS with VM set, ESP, SS, ES, DS, FS, GS. EIP is given more than 16
    // bits to show that it is cut to 0x2345.
    uint32_t frame[] = {0x12345, 0x2000, 0x2 | 0x20000, 0x100, 0x3000, 0x4000, 0x5000, 0x6000,
                        0x7000};
    for (int i = 0; i < 9; i++) {
        wrl(0x8000 + 4 * i, frame[i]);
    }
    ASSERT_EQ(run([&] { helper_iret_protected(env(), 1, 0); }), -2);
    EXPECT_NE(env()->eflags & 0x20000, 0u);
    EXPECT_EQ(env()->eip, 0x2345u);
    EXPECT_EQ(env()->regs[R_ESP], 0x100u);
    EXPECT_EQ(env()->hflags & HF_CPL_MASK, 3u);
    // Indexed by register number, ES, CS, SS, DS, FS, GS, which differs from the order in the
    // frame. Each base is the selector times 16, with no descriptor table involved.
    uint32_t sels[6] = {0x4000, 0x2000, 0x3000, 0x5000, 0x6000, 0x7000};
    for (int s = 0; s < 6; s++) {
        EXPECT_EQ(env()->segs[s].selector, sels[s]);
        EXPECT_EQ(env()->segs[s].base, (uint64_t)sels[s] << 4);
        EXPECT_EQ(env()->segs[s].limit, 0xffffu);
        EXPECT_EQ(env()->segs[s].flags, 0xf300u);
    }

    // Real mode.
    X86CpuArchState *e = env();
    e->cr[0] = 0;
    // The previous step left VM set and SS based at 0x30000, so both are replaced before real mode
    // is tried.
    e->eflags = 0x2;
    e->segs[R_SS] = {0, 0, 0xffff, 0x9300};
    e->regs[R_ESP] = 0x100;
    wrw(0x100, 0x55);
    wrw(0x102, 0x1000);
    wrw(0x104, 0x202);
    ASSERT_EQ(run([&] { helper_iret_real(env(), 0); }), -2);
    EXPECT_EQ(e->eip, 0x55u);
    EXPECT_EQ(e->segs[R_CS].base, 0x10000u);
    EXPECT_EQ(e->regs[R_ESP], 0x106u);
    EXPECT_NE(e->eflags & 0x200, 0u);
}

TEST_F(SegInsnTest, SysretChecksRcxOnlyForIntel)
{
    long_mode(0);
    X86CpuArchState *e = env();
    e->efer |= 1;  // SCE
    // With 0x10 in the top STAR field, a 64-bit SYSRET takes CS as 0x10 + 16 and SS as 0x10 + 8,
    // both with RPL 3: 0x23 and 0x1b.
    e->star = (uint64_t)0x10 << 48;
    // The lowest non-canonical address when linear addresses have 48 bits.
    e->regs[R_ECX] = 0x0000800000000000ull;
    e->regs[11] = 0x202;
    e->vendor1 = 0x756e6547;
    e->vendor2 = 0x49656e69;
    e->vendor3 = 0x6c65746e;
    EXPECT_EQ(run([&] { helper_sysret(e, 2); }), EXCP0D_GPF);
    e->old_exception = -1;
    e->vendor1 = 0x68747541;  // "AuthenticAMD"
    e->vendor2 = 0x69746e65;
    e->vendor3 = 0x444d4163;
    ASSERT_EQ(run([&] { helper_sysret(e, 2); }), -2);
    EXPECT_EQ(e->eip, 0x0000800000000000ull);
    EXPECT_EQ(e->segs[R_CS].selector, 0x23u);
    EXPECT_EQ(e->segs[R_SS].selector, 0x1bu);
    EXPECT_EQ(e->hflags & HF_CPL_MASK, 3u);
    EXPECT_NE(e->eflags & 0x200, 0u);

    e->efer &= ~1ull;
    // The CPL is 3 by now, which alone would give #GP; the invalid-opcode result shows that the
    // SCE check comes first.
    EXPECT_EQ(run([&] { helper_sysret(e, 2); }), EXCP06_ILLOP);
}

TEST_F(SegInsnTest, SysenterAndSysexit)
{
    protected_mode(3);
    X86CpuArchState *e = env();
    // All four selectors derive from this one value: SYSENTER uses 0x08 and 0x08 + 8, and the
    // 32-bit SYSEXIT uses 0x08 + 16 and 0x08 + 24 with RPL 3.
    e->sysenter_cs = 0x08;
    e->sysenter_esp = 0x9000;
    e->sysenter_eip = 0x4000;
    e->eflags |= 0x200;
    ASSERT_EQ(run([&] { helper_sysenter(e); }), -2);
    EXPECT_EQ(e->segs[R_CS].selector, 0x08u);
    EXPECT_EQ(e->segs[R_SS].selector, 0x10u);
    EXPECT_EQ(e->hflags & HF_CPL_MASK, 0u);
    EXPECT_EQ(e->eflags & 0x200, 0u);
    EXPECT_EQ(e->eip, 0x4000u);
    // SYSENTER saves no return address, so SYSEXIT takes the stack pointer from ECX and the target
    // from EDX.
    e->regs[R_ECX] = 0x7000;
    e->regs[R_EDX] = 0x1234;
    ASSERT_EQ(run([&] { helper_sysexit(e, 1); }), -2);
    EXPECT_EQ(e->segs[R_CS].selector, 0x1bu);
    EXPECT_EQ(e->segs[R_SS].selector, 0x23u);
    EXPECT_EQ(e->hflags & HF_CPL_MASK, 3u);
    EXPECT_EQ(e->regs[R_ESP], 0x7000u);
    EXPECT_EQ(e->eip, 0x1234u);
    // The previous SYSEXIT left CPL 3, and the instruction is allowed only at CPL 0.
    EXPECT_EQ(run([&] { helper_sysexit(e, 1); }), EXCP0D_GPF);
}

TEST_F(SegInsnTest, DescriptorProbes)
{
    protected_mode(0);
    env()->cc_op = 0;
    // The probes report through ZF, bit 0x40 of cc_src, instead of faulting. Starting from zero
    // means a set bit came from the probe.
    env()->cc_src = 0;
    set_desc(0x48, 0x5800, 0x67, 0x00008b00);  // busy 32-bit TSS
    uint64_t v = 0;
    ASSERT_EQ(run([&] { v = helper_lsl(env(), 0x48); }), -2);
    EXPECT_EQ(v, 0x67u);
    EXPECT_NE(env()->cc_src & 0x40, 0u);
    // A 32-bit interrupt gate is no LAR target.
    wrl(kGdt + 0x50, 0);
    wrl(kGdt + 0x54, 0x8e00);
    ASSERT_EQ(run([&] { v = helper_lar(env(), 0x50); }), -2);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(env()->cc_src & 0x40, 0u);
    ASSERT_EQ(run([&] { v = helper_lar(env(), kCode3); }), -2);
    // Access byte 0xfb and the flag nibble 0xc are returned, while base and limit bits are left
    // out.
    EXPECT_EQ(v, 0x00c0fb00u);
    // VERW: writable data yes, code no.
    ASSERT_EQ(run([&] { helper_verw(env(), kData0); }), -2);
    EXPECT_NE(env()->cc_src & 0x40, 0u);
    ASSERT_EQ(run([&] { helper_verw(env(), kCode0); }), -2);
    EXPECT_EQ(env()->cc_src & 0x40, 0u);
    ASSERT_EQ(run([&] { helper_verr(env(), kCode0); }), -2);
    EXPECT_NE(env()->cc_src & 0x40, 0u);
    // At CPL 3 a ring-0 data segment fails.
    protected_mode(3);
    ASSERT_EQ(run([&] { helper_verr(env(), kData0); }), -2);
    EXPECT_EQ(env()->cc_src & 0x40, 0u);
}

TEST_F(SegInsnTest, TaskSwitchRefusals)
{
    protected_mode(0);
    // One byte short of the 104 that a 32-bit TSS needs, so the refusal is #TS naming the new
    // task.
    set_desc(0x48, 0x5800, 0x66, 0x00008900);  // limit 102
    EXPECT_EQ(run([&] { helper_ljmp_protected(env(), 0x48, 0, 0x10); }), EXCP0A_TSS);
    EXPECT_EQ(env()->error_code, 0x48);
    env()->old_exception = -1;
    // A busy TSS is no jump target: #GP by the far-jump rules.
    set_desc(0x48, 0x5800, 0x67, 0x00008b00);
    EXPECT_EQ(run([&] { helper_ljmp_protected(env(), 0x48, 0, 0x10); }), EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, 0x48);
}

TEST_F(SegInsnTest, JumpToTaskAndReturnFromNestedTask)
{
    protected_mode(0);
    constexpr uint64_t kTss2 = 0x5800;
    set_desc(0x48, kTss2, 0x67, 0x00008900);
    // The running task must be marked busy, since the later IRET accepts only a busy TSS as the
    // linked task.
    set_desc(kTssSel, kTss, 0x67, 0x00008b00);
    // The incoming image gets EIP, EFLAGS, ESP, CS and SS at their fixed offsets in a 32-bit TSS.
    wrl(kTss2 + 0x20, 0x7000);
    wrl(kTss2 + 0x24, 0x2);
    wrl(kTss2 + 0x38, 0x9800);
    wrw(kTss2 + 0x4c, kCode0);
    wrw(kTss2 + 0x50, kData0);
    env()->eip = 0x1000;
    // A call, unlike a jump, leaves the old task busy, stores its selector as the back link and
    // sets NT. The saved EIP is the following instruction, 0x1005, not the current 0x1000.
    ASSERT_EQ(run([&] { helper_lcall_protected(env(), 0x48, 0, 1, 0x1005); }), -2);
    EXPECT_EQ(env()->tr.selector, 0x48u);
    EXPECT_NE(env()->eflags & 0x4000, 0u);
    EXPECT_EQ(rdl(kTss + 0x20), 0x1005u);
    // IRET with NT returns to the linked task, which is busy.
    ASSERT_EQ(run([&] { helper_iret_protected(env(), 1, 0x7003); }), -2);
    EXPECT_EQ(env()->tr.selector, (uint32_t)kTssSel);
    EXPECT_EQ(env()->eip, 0x1005u);
    EXPECT_EQ((rdl(kGdt + 0x48 + 4) >> 8) & 0xf, 9u);  // available again
    EXPECT_EQ(rdl(kTss2 + 0x24) & 0x4000, 0u);          // NT cleared in the saved image
}

}  // namespace

namespace {

TEST_F(SegInsnTest, FarCallInRealMode)
{
    X86CpuArchState *e = env();
    e->cr[0] = 0;
    e->segs[R_CS] = {0x1000, 0x10000, 0xffff, 0x9b00};
    e->segs[R_SS] = {0x2000, 0x20000, 0xffff, 0x9300};
    e->regs[R_ESP] = 0x100;
    ASSERT_EQ(run([&] { helper_lcall_real(e, 0x3000, 0x44, 0, 0x1234); }), -2);
    // CS is pushed first and the return offset below it, as two words addressed from the SS base
    // 0x20000.
    EXPECT_EQ(rdw(0x20000 + 0xfe), 0x1000);
    EXPECT_EQ(rdw(0x20000 + 0xfc), 0x1234);
    EXPECT_EQ(e->regs[R_ESP], 0xfcu);
    EXPECT_EQ(e->segs[R_CS].base, 0x30000u);
    EXPECT_EQ(e->eip, 0x44u);
    // 32-bit operands.
    ASSERT_EQ(run([&] { helper_lcall_real(e, 0x1000, 0x55, 1, 0x48); }), -2);
    // The pushed CS is the 0x3000 loaded by the first call, now widened to a dword, so this frame
    // takes 8 bytes instead of 4.
    EXPECT_EQ(rdl(0x20000 + 0xf8), 0x3000u);
    EXPECT_EQ(rdl(0x20000 + 0xf4), 0x48u);
    EXPECT_EQ(e->regs[R_ESP], 0xf4u);
}

TEST_F(SegInsnTest, MisalignedAccessRaisesGp)
{
    // The handler is called directly, with no real load behind it, and reports #GP(0) and not an
    // alignment-check exception.
    EXPECT_EQ(run([&] { x86_cpu_do_unaligned_access(env(), 0x1001, MMU_DATA_LOAD, 0, 0); }),
              EXCP0D_GPF);
    EXPECT_EQ(env()->error_code, 0);
}

}  // namespace
