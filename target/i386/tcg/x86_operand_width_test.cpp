// Operand widths at their edges in 64-bit mode: BEXTR taking all 64 bits,
// and indirect CALL/JMP whose target stays 64 bits wide under the operand
// size prefix.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_machine.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP };
constexpr uint64_t ZF = 0x40;
constexpr int kUD = 6;

// bextr rcx, rdx, rbx (VEX.W1): RBX = 0x4000 is start 0, length 64.
TEST(X86Bextr, LengthOfSixtyFourKeepsTheWholeSource)
{
    const std::vector<uint8_t> bextr = {0xc4, 0xe2, 0xe0, 0xf7, 0xca};
    struct Case {
        uint64_t src;
        uint64_t zf;
    } cases[] = {{0x8000000000000001ull, 0}, {0xfedcba9876543210ull, 0}, {0, ZF}};
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        RegState in = {};
        in.r[RSP] = kStackTop;
        in.r[RDX] = c.src;
        in.r[RBX] = 0x4000;
        in.r[RCX] = 0x1111;
        in.flags = c.zf ^ ZF;  // ZF must change
        RunResult r = m.run_translated(bextr, in);
        ASSERT_EQ(r.vector, kUD);
        EXPECT_EQ(r.regs.r[RCX], c.src);
        EXPECT_EQ(r.regs.flags & ZF, c.zf);
    }
}

struct BranchCase {
    const char *name;
    std::vector<uint8_t> bytes;
    bool memory;  // the target is read from [RAX]
};

void PrintTo(const BranchCase &c, std::ostream *os)
{
    *os << c.name;
}

class X86IndirectBranch66 : public ::testing::TestWithParam<BranchCase> {};

// The target is the appended UD2, far above 64 KiB: a target cut to 16
// bits (or read as 2 bytes) lands elsewhere.
TEST_P(X86IndirectBranch66, TargetStaysSixtyFourBitsWide)
{
    const BranchCase &c = GetParam();
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    uint64_t target = kCodeAddr + c.bytes.size();
    uint64_t ptr = kDataAddr + 0x40;
    RegState in = {};
    in.r[RSP] = kStackTop;
    if (c.memory) {
        memcpy(m.ram + (ptr - kRamBase), &target, 8);
        in.r[RAX] = ptr;
    } else {
        in.r[RAX] = target;
    }
    RunResult r = m.run_translated(c.bytes, in);
    ASSERT_EQ(r.vector, kUD);
    EXPECT_EQ(r.eip, target);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, X86IndirectBranch66,
    ::testing::Values(BranchCase{"JmpRax", {0x66, 0xff, 0xe0}, false},
                      BranchCase{"CallRax", {0x66, 0xff, 0xd0}, false},
                      BranchCase{"JmpMem", {0x66, 0xff, 0x20}, true},
                      BranchCase{"CallMem", {0x66, 0xff, 0x10}, true}),
    [](const ::testing::TestParamInfo<BranchCase> &info) { return std::string(info.param.name); });

}  // namespace
