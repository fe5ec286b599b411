// Chained jumps to a block at a higher PC land past the block's test of the
// exit request (tcg_forward_entry); every other chained jump lands on it,
// so that a way round any cycle of chained blocks still tests. A loop of
// one-instruction blocks (each chained to the next, the loop's jump back
// the one jump to a lower PC) must take every exit request sent while it
// runs and stop with its registers in step, with the switch on and off,
// its blocks landing warm (tcg_chain_regs) or at their start; and after
// the run no chained jump to a PC no higher than its own may land past the
// test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/translation-block.h"
#include "target/i386/cpu.h"
#include "target/i386/x86-cpu.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "tcg/tcg.h"

namespace {

struct Case {
    const char *name;
    bool forward;  // tcg_forward_entry
    bool warm;     // tcg_chain_regs (landing on the warm entry)
};

const Case kCases[] = {
    {"ForwardPastTheTest", true, false},
    {"ForwardPastTheTestWarm", true, true},
    {"EveryJumpTests", false, false},
    {"EveryJumpTestsWarm", false, true},
};

class X86ForwardEntry : public testing::TestWithParam<Case> {};

// What the chained jumps of the blocks there are land on.
struct Landings {
    int past = 0;          // past the exit test of a block at a higher PC
    int past_back = 0;     // past it, to a PC no higher than the jump's own
    int on_test = 0;       // on the test
};

Landings count_landings()
{
    Landings l;
    tcg_tb_foreach(
        [](void *key, void *, void *data) {
            const TranslatedBlock *tb = (const TranslatedBlock *)key;
            Landings &c = *(Landings *)data;
            for (int n = 0; n < TB_JMP_SLOTS; n++) {
                const TranslatedBlock *next = (const TranslatedBlock *)tb->chained_to[n];
                if (!next || !next->entry_check_end) {
                    continue;
                }
                const uintptr_t at = tb->jump_target[n] - (uintptr_t)next->code_ptr;
                if (at == next->entry_check_end) {
                    (next->pc > tb->pc ? c.past : c.past_back)++;
                } else if (at == next->entry_check_start) {
                    c.on_test++;
                }
            }
            return 0;
        },
        &l);
    return l;
}

TEST_P(X86ForwardEntry, ExitRequestsInALoopOfChainedBlocksAreTakenAndOnlyForwardJumpsSkipTheTest)
{
    const Case &c = GetParam();
    std::vector<uint8_t> code = x86_test_guest("chainkick");
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    X86ScopedCflags one(m, 1);
    X86ScopedSwitch forward(tcg_forward_entry, c.forward);
    X86ScopedSwitch regs(tcg_chain_regs, c.warm);
    X86ScopedSwitch form(tcg_chain_writeback, false);
    TcgVcpu *vcpu = &m.cpu->tcg;
    std::atomic<uint64_t> *stop = (std::atomic<uint64_t> *)(m.ram + (kDataAddr - kRamBase));
    std::atomic<uint64_t> *rounds = (std::atomic<uint64_t> *)(m.ram + (kDataAddr + 8 - kRamBase));
    stop->store(0);
    rounds->store(0);
    constexpr int kRequests = 20;
    std::atomic<int> taken{0};
    std::thread kicker([&] {
        taken = x86_test_kick_rounds(vcpu, rounds, kRequests);
        stop->store(1);
    });
    RegState in = {};
    in.r[3] = kDataAddr;
    in.r[4] = kStackTop;
    RunResult tr = m.run_translated(code, in);
    kicker.join();
    EXPECT_EQ(taken.load(), kRequests) << "each exit request taken while the loop runs";
    ASSERT_EQ(tr.vector, 6);
    const uint64_t n = rounds->load();
    EXPECT_EQ(tr.regs.r[12], n);
    EXPECT_EQ(tr.regs.r[13], n);
    EXPECT_EQ(tr.regs.r[0], n);
    EXPECT_EQ(tr.regs.r[7], n);
    EXPECT_EQ(tr.regs.r[14], n * (n + 1) / 2);
    EXPECT_EQ(tr.regs.r[15], n * (n + 1) / 2);

    const Landings l = count_landings();
    EXPECT_EQ(l.past_back, 0) << "a jump to a PC no higher than its own skipped the test";
    // The loop's nine jumps to the next instruction (those landing on a
    // warm entry's loads land on neither).
    if (c.forward) {
        EXPECT_GE(l.past, c.warm ? 1 : 9);
    } else {
        EXPECT_EQ(l.past, 0);
    }
    if (!c.warm) {
        EXPECT_GE(l.on_test, c.forward ? 1 : 10) << "the jump back, and the others";
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, X86ForwardEntry, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &p) {
                             return std::string(p.param.name);
                         });

}  // namespace
