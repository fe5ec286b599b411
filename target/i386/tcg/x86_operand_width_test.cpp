// Operand widths at their edges in 64-bit mode: BEXTR taking all 64 bits,
// indirect CALL/JMP whose target stays 64 bits wide under the operand
// size prefix, and sums with a scaled index (where the back end may make
// the shift and the add one host LEA) at 64, 32 and 16 bits of address.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_machine.h"
#include "tcg/tcg.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI };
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

struct ScaledCase {
    const char *name;
    std::vector<uint8_t> bytes;
};

// Sums of RCX scaled and another register; the loads first cut the index
// to a byte (RBX is the data area).
const ScaledCase kScaled[] = {
    {"lea rax, [rdx + rcx * 2]", {0x48, 0x8d, 0x04, 0x4a}},
    {"lea rax, [rdx + rcx * 4]", {0x48, 0x8d, 0x04, 0x8a}},
    {"lea rax, [rdx + rcx * 8]", {0x48, 0x8d, 0x04, 0xca}},
    {"lea rcx, [rdx + rcx * 8]", {0x48, 0x8d, 0x0c, 0xca}},
    {"lea rcx, [rcx + rcx * 4]", {0x48, 0x8d, 0x0c, 0x89}},
    {"lea rdx, [rdx + rcx * 2]", {0x48, 0x8d, 0x14, 0x4a}},
    // RSI is read from the state between the shift and the add.
    {"lea rax, [rsi + rcx * 4]", {0x48, 0x8d, 0x04, 0x8e}},
    {"lea esi, [rsi + rcx * 8]", {0x8d, 0x34, 0xce}},
    {"lea rax, [rdx + rcx * 4 + 0x10]", {0x48, 0x8d, 0x44, 0x8a, 0x10}},
    {"lea eax, [rdx + rcx * 4]", {0x8d, 0x04, 0x8a}},
    {"lea eax, [edx + ecx * 8]", {0x67, 0x8d, 0x04, 0xca}},
    {"lea ax, [rdx + rcx * 2]", {0x66, 0x8d, 0x04, 0x4a}},
    {"lea rax, [rcx * 4 + 0x40]", {0x48, 0x8d, 0x04, 0x8d, 0x40, 0x00, 0x00, 0x00}},
    {"movzx ecx, cl; mov eax, [rbx + rcx * 4]", {0x0f, 0xb6, 0xc9, 0x8b, 0x04, 0x8b}},
    {"movzx ecx, cl; xor eax, [rbx + rcx * 4]", {0x0f, 0xb6, 0xc9, 0x33, 0x04, 0x8b}},
    {"movzx ecx, cl; mov [rbx + rcx * 8], rdx; add rax, [rbx + rcx * 8]",
     {0x0f, 0xb6, 0xc9, 0x48, 0x89, 0x14, 0xcb, 0x48, 0x03, 0x04, 0xcb}},
    {"shl rcx, 3; add rcx, rdx", {0x48, 0xc1, 0xe1, 0x03, 0x48, 0x01, 0xd1}},
};

TEST(X86ScaledIndex, SumsAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0x5ca1ed);
    for (bool on : {true, false}) {
        X86ScopedSwitch sw(tcg_scaled_lea, on);
        for (const ScaledCase &c : kScaled) {
            for (int round = 0; round < 24; round++) {
                SCOPED_TRACE(std::string(c.name) + (on ? "" : " (fold off)") + ", round " +
                             std::to_string(round));
                // mov r8, rdx; mov r9, rcx; mov r10, rbx first: the
                // registers are in host registers when the sum is made.
                std::vector<uint8_t> code = {0x49, 0x89, 0xd0, 0x49, 0x89, 0xc9, 0x49, 0x89, 0xda};
                code.insert(code.end(), c.bytes.begin(), c.bytes.end());
                RegState in = x86_test_edge_regs(rng, 0x8d5);
                RunResult nat = m.run_native(code, in);
                ASSERT_EQ(nat.vector, -1);
                RunResult tr = m.run_translated(code, in);
                ASSERT_EQ(tr.vector, kUD);
                for (int i = 0; i < 16; i++) {
                    EXPECT_EQ(tr.regs.r[i], nat.regs.r[i]) << "register " << i;
                }
                EXPECT_EQ(tr.regs.flags & 0x8d5, nat.regs.flags & 0x8d5);
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

}  // namespace
