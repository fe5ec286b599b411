// Near branches and the MPX bound registers: with MPX enabled and bounds in
// use, a JMP, CALL, RET or Jcc without the BND prefix (F2) resets BND0-3
// unless BNDPRESERVE is set; with the prefix, or with MPX off, they stay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "target/i386/cpu.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP };
constexpr uint64_t ZF = 0x40;
constexpr int kUD = 6;

struct BranchCase {
    const char *name;
    std::vector<uint8_t> bytes;  // ends where the branch lands, at the appended UD2
    uint32_t hflags;
    bool preserve;
    bool reset;  // whether the bound registers end reset
};

constexpr uint32_t kMpx = HF_MPX_EN_MASK | HF_MPX_IU_MASK;

class X86MpxBranch : public ::testing::TestWithParam<BranchCase> {};

TEST_P(X86MpxBranch, ResetsTheBoundRegistersUnlessPrefixedOrPreserved)
{
    const BranchCase &c = GetParam();
    X86TestMachine &m = X86TestMachine::get();
    X86CpuArchState *env = &m.cpu->env;
    m.mode = 64;
    m.extra_hflags = c.hflags;
    env->hflags2 = c.preserve ? HF2_MPX_PR_MASK : 0;
    for (int i = 0; i < 4; i++) {
        env->bnd_regs[i] = X86BoundRegister{0x1000u * (i + 1), ~0x2000ull * (i + 1)};
    }
    RegState in = {};
    in.r[RSP] = kStackTop;
    // Targets of the indirect forms: the instruction after the branch.
    in.r[RAX] = kCodeAddr + c.bytes.size();
    in.flags = ZF;
    RunResult r = m.run_translated(c.bytes, in);
    m.extra_hflags = 0;
    uint32_t hflags = env->hflags;
    env->hflags2 = 0;
    ASSERT_EQ(r.vector, kUD);
    ASSERT_EQ(r.eip, kCodeAddr + c.bytes.size()) << "the branch must land on the UD2";
    for (int i = 0; i < 4; i++) {
        uint64_t lb = c.reset ? 0 : 0x1000u * (i + 1);
        uint64_t ub = c.reset ? 0 : ~0x2000ull * (i + 1);
        EXPECT_EQ(env->bnd_regs[i].lb, lb) << "BND" << i;
        EXPECT_EQ(env->bnd_regs[i].ub, ub) << "BND" << i;
    }
    bool in_use = (c.hflags & HF_MPX_IU_MASK) && !c.reset;
    EXPECT_EQ((hflags & HF_MPX_IU_MASK) != 0, in_use) << "the bounds-in-use flag";
    for (auto &b : env->bnd_regs) {
        b = X86BoundRegister{};
    }
}

// lea rax, [rip + D]; push rax; then the return of BYTES.
std::vector<uint8_t> push_return(std::vector<uint8_t> ret)
{
    std::vector<uint8_t> b = {0x48, 0x8d, 0x05, (uint8_t)(1 + ret.size()), 0, 0, 0, 0x50};
    b.insert(b.end(), ret.begin(), ret.end());
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Branches, X86MpxBranch,
    ::testing::Values(
        BranchCase{"JmpShort", {0xeb, 0x00}, kMpx, false, true},
        BranchCase{"JmpNear", {0xe9, 0, 0, 0, 0}, kMpx, false, true},
        BranchCase{"BndJmpShort", {0xf2, 0xeb, 0x00}, kMpx, false, false},
        BranchCase{"CallNear", {0xe8, 0, 0, 0, 0}, kMpx, false, true},
        BranchCase{"BndCallNear", {0xf2, 0xe8, 0, 0, 0, 0}, kMpx, false, false},
        BranchCase{"JccTaken", {0x74, 0x00}, kMpx, false, true},
        BranchCase{"JccNotTaken", {0x75, 0x00}, kMpx, false, true},
        BranchCase{"JccNear", {0x0f, 0x84, 0, 0, 0, 0}, kMpx, false, true},
        BranchCase{"BndJcc", {0xf2, 0x74, 0x00}, kMpx, false, false},
        BranchCase{"JmpIndirect", {0xff, 0xe0}, kMpx, false, true},
        BranchCase{"BndJmpIndirect", {0xf2, 0xff, 0xe0}, kMpx, false, false},
        BranchCase{"CallIndirect", {0xff, 0xd0}, kMpx, false, true},
        BranchCase{"BndCallIndirect", {0xf2, 0xff, 0xd0}, kMpx, false, false},
        BranchCase{"Ret", push_return({0xc3}), kMpx, false, true},
        BranchCase{"RetImm", push_return({0xc2, 0, 0}), kMpx, false, true},
        BranchCase{"BndRet", push_return({0xf2, 0xc3}), kMpx, false, false},
        BranchCase{"Preserved", {0xeb, 0x00}, kMpx, true, false},
        BranchCase{"MpxDisabled", {0xeb, 0x00}, HF_MPX_IU_MASK, false, false},
        BranchCase{"BoundsNotInUse", {0xeb, 0x00}, HF_MPX_EN_MASK, false, false}),
    [](const ::testing::TestParamInfo<BranchCase> &info) { return std::string(info.param.name); });

}  // namespace
