// Guest registers kept in host registers across chained direct jumps
// (tcg_chain_regs): a program whose blocks chain to each other while those
// registers carry values between them (tcg/tcg-chainregs.c.inc) must end
// with every register as the translator without the switch leaves it, at a
// fault inside a block that was entered through a chained jump too. Runs
// with one instruction per block, with the blocks of part of the program
// translated without the switch before the rest with it (jumps between
// blocks of either kind), and again with the blocks kept (every jump
// chained from the first block on).
#include <gtest/gtest.h>

#include "accel/tcg/translation-block.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "tcg/tcg.h"

namespace {

constexpr int kPF = 14;  // the load through R8 at the end

RegState start(uint64_t rounds)
{
    RegState in = {};
    in.r[4] = kStackTop;
    in.r[7] = rounds;
    return in;
}

void expect_same(const RunResult &got, const RunResult &want, const char *what)
{
    EXPECT_EQ(got.vector, want.vector) << what;
    EXPECT_EQ(got.eip, want.eip) << what;
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(got.regs.r[i], want.regs.r[i]) << what << ": register " << i;
    }
}

struct Case {
    const char *name;
    uint64_t rounds;
    uint32_t cflags;  // added to the machine's
};

const Case kCases[] = {
    {"one round", 1, 0},
    {"many rounds", 300, 0},
    {"position-independent blocks", 300, CF_PC_RELATIVE},
    {"one instruction per block", 40, 1},
};

class X86ChainRegs : public testing::TestWithParam<Case> {};

TEST_P(X86ChainRegs, RegistersAndTheFaultsStateMatchTheRunWithout)
{
    const Case &c = GetParam();
    std::vector<uint8_t> code = x86_test_guest("chainregs");
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    X86ScopedCflags cf(m, c.cflags);
    RunResult want;
    {
        X86ScopedSwitch off(tcg_chain_regs, false);
        want = m.run_translated(code, start(c.rounds), false);
    }
    ASSERT_EQ(want.vector, kPF);
    X86ScopedSwitch on(tcg_chain_regs, true);
    expect_same(m.run_translated(code, start(c.rounds), false), want, "translated afresh");
    expect_same(m.run_translated(code, start(c.rounds), false, false), want, "blocks kept");
}

// One odd round without the switch translates every block but the even
// way's; the run with it adds that one, whose jumps in come from blocks
// without the switch and whose jump out leads to one.
TEST(X86ChainRegsMixed, BlocksWithAndWithoutTheSwitchChainToEachOther)
{
    std::vector<uint8_t> code = x86_test_guest("chainregs");
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    RunResult want;
    {
        X86ScopedSwitch off(tcg_chain_regs, false);
        want = m.run_translated(code, start(200), false);
        m.run_translated(code, start(1), false);
    }
    X86ScopedSwitch on(tcg_chain_regs, true);
    expect_same(m.run_translated(code, start(200), false, false), want, "mixed blocks");
    // And the other way round: blocks with the switch, the even way without.
    m.run_translated(code, start(1), false);
    X86ScopedSwitch off(tcg_chain_regs, false);
    expect_same(m.run_translated(code, start(200), false, false), want, "mixed the other way");
}

INSTANTIATE_TEST_SUITE_P(Runs, X86ChainRegs, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &p) {
                             std::string n;
                             for (const char *q = p.param.name; *q; q++) {
                                 n += isalnum((unsigned char)*q) ? *q : '_';
                             }
                             return n;
                         });

}  // namespace
