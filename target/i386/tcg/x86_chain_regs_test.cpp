// Guest registers kept in host registers across chained direct jumps
// (tcg_chain_regs): a program whose blocks chain to each other while those
// registers carry values between them (tcg/tcg-chainregs.c.inc) must end
// with every register as the translator without the switch leaves it, at a
// fault inside a block that was entered through a chained jump too. Runs
// with one instruction per block, with the blocks of part of the program
// translated without the switch before the rest with it (jumps between
// blocks of either kind), and again with the blocks kept (every jump
// chained from the first block on); and a loop of chained blocks that
// exit requests interrupt. Each with the write-back form
// (tcg_chain_writeback: the jumps leave the registers unstored) and
// without; a program of blocks that need the state right after such a
// jump (a helper reading it, a guest store, a fault at a block's first
// instruction) with both forms. Each also with only the blocks that end in
// a dispatching jump taking part (tcg_chain_handlers, the default: the
// others chain to them and from them as blocks without the switch), the
// reference run having neither.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/translation-block.h"
#include "target/i386/cpu.h"
#include "target/i386/x86-cpu.h"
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

// No block takes part: neither every block nor the handlers.
struct ChainOff {
    X86ScopedSwitch regs{tcg_chain_regs, false};
    X86ScopedSwitch handlers{tcg_chain_handlers, false};
};

// The forms a program runs in against the run with none: every block
// write-through or write-back (the handlers write-back either way), and
// only the handlers.
struct Form {
    const char *what;
    bool every, wb;
};
constexpr Form kForms[] = {
    {"write-through, ", true, false},
    {"write-back, ", true, true},
    {"handlers only, ", false, false},
};

// The program NAME run with the switches off, then in each form,
// translated afresh and with the blocks kept.
void expect_same_with_switch(const char *name, const Case &c, const RegState &in, int vector = kPF)
{
    std::vector<uint8_t> code = x86_test_guest(name);
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    X86ScopedCflags cf(m, c.cflags);
    RunResult want;
    {
        ChainOff off;
        want = m.run_translated(code, in, false);
    }
    ASSERT_EQ(want.vector, vector);
    X86ScopedSwitch handlers(tcg_chain_handlers, true);
    for (const Form &f : kForms) {
        X86ScopedSwitch on(tcg_chain_regs, f.every);
        X86ScopedSwitch form(tcg_chain_writeback, f.wb);
        const std::string what = f.what;
        expect_same(m.run_translated(code, in, false), want, (what + "translated afresh").c_str());
        expect_same(m.run_translated(code, in, false, false), want, (what + "blocks kept").c_str());
    }
}

TEST_P(X86ChainRegs, RegistersAndTheFaultsStateMatchTheRunWithout)
{
    expect_same_with_switch("chainregs", GetParam(), start(GetParam().rounds));
}

// The words of the data page the write-back program's loop waits on before
// its last round and stores the rounds left in.
std::atomic<uint64_t> *wb_word(X86TestMachine &m, uint64_t ofs)
{
    return (std::atomic<uint64_t> *)(m.ram + (kDataAddr + ofs - kRamBase));
}

RegState start_wb(uint64_t rounds)
{
    wb_word(X86TestMachine::get(), 0x7f8)->store(1);  // no wait
    RegState in = start(rounds);
    in.r[6] = kDataAddr;
    return in;
}

// A helper, a guest store and a fault right after jumps that left the
// registers they need unstored.
TEST_P(X86ChainRegs, StateReadRightAfterAJumpMatchesTheRunWithout)
{
    expect_same_with_switch("chainwb", GetParam(), start_wb(GetParam().rounds));
}

// One odd round without the switch translates every block but the even
// way's; the run with it adds that one, whose jumps in come from blocks
// without the switch and whose jump out leads to one.
class X86ChainRegsMixed : public testing::TestWithParam<bool> {};

TEST_P(X86ChainRegsMixed, BlocksWithAndWithoutTheSwitchChainToEachOther)
{
    X86ScopedSwitch form(tcg_chain_writeback, GetParam());
    std::vector<uint8_t> code = x86_test_guest("chainregs");
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    RunResult want;
    {
        ChainOff off;
        want = m.run_translated(code, start(200), false);
        m.run_translated(code, start(1), false);
    }
    X86ScopedSwitch on(tcg_chain_regs, true);
    expect_same(m.run_translated(code, start(200), false, false), want, "mixed blocks");
    // And the other way round: blocks with the switch, the even way without.
    m.run_translated(code, start(1), false);
    ChainOff off;
    expect_same(m.run_translated(code, start(200), false, false), want, "mixed the other way");
}

INSTANTIATE_TEST_SUITE_P(Forms, X86ChainRegsMixed, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &p) {
                             return std::string(p.param ? "WriteBack" : "WriteThrough");
                         });

INSTANTIATE_TEST_SUITE_P(Runs, X86ChainRegs, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &p) {
                             std::string n;
                             for (const char *q = p.param.name; *q; q++) {
                                 n += isalnum((unsigned char)*q) ? *q : '_';
                             }
                             return n;
                         });

}  // namespace

namespace {

// Exit requests while the blocks of a loop run chained to each other, one
// instruction each: each request is taken at a block's entry check (the
// registers the jump there left in host registers are in the state then)
// and the loop goes on from the state; the registers it keeps in step
// must still be in step when it stops.
class X86ChainRegsRequests : public testing::TestWithParam<bool> {};

TEST_P(X86ChainRegsRequests, ExitRequestsBetweenChainedBlocksKeepTheRegistersInStep)
{
    std::vector<uint8_t> code = x86_test_guest("chainkick");
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    X86ScopedCflags one(m, 1);
    X86ScopedSwitch on(tcg_chain_regs, true);
    X86ScopedSwitch form(tcg_chain_writeback, GetParam());
    TcgVcpu *vcpu = &m.cpu->tcg;
    std::atomic<uint64_t> *stop = (std::atomic<uint64_t> *)(m.ram + (kDataAddr - kRamBase));
    std::atomic<uint64_t> *rounds = (std::atomic<uint64_t> *)(m.ram + (kDataAddr + 8 - kRamBase));
    stop->store(0);
    rounds->store(0);
    std::atomic<int> taken{0};
    std::thread kicker([&] {
        taken = x86_test_kick_rounds(vcpu, rounds, 5);
        stop->store(1);
    });
    RegState in = {};
    in.r[3] = kDataAddr;
    in.r[4] = kStackTop;
    RunResult tr = m.run_translated(code, in);
    kicker.join();
    EXPECT_EQ(taken.load(), 5) << "each exit request taken while the loop runs";
    ASSERT_EQ(tr.vector, 6);
    const uint64_t n = rounds->load();
    EXPECT_EQ(tr.regs.r[12], n);
    EXPECT_EQ(tr.regs.r[13], n);
    EXPECT_EQ(tr.regs.r[0], n);
    EXPECT_EQ(tr.regs.r[7], n);
    EXPECT_EQ(tr.regs.r[14], n * (n + 1) / 2);
    EXPECT_EQ(tr.regs.r[15], n * (n + 1) / 2);
    EXPECT_EQ(tr.regs.r[4], kStackTop);
}

// Exit requests while the handlers of the write-back program run chained
// to each other: each request is taken at a block's entry check, where the
// jump there may have left the registers unstored; the program must end
// as it does without the switch. Every block written back, or only the
// handlers (the parameter false).
class X86ChainRegsWriteBack : public testing::TestWithParam<bool> {};

TEST_P(X86ChainRegsWriteBack, ExitRequestsAtBlocksEnteredWithRegistersUnstoredKeepTheResult)
{
    std::vector<uint8_t> code = x86_test_guest("chainwb");
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    constexpr uint64_t kRounds = 400000;
    RunResult want;
    {
        ChainOff off;
        want = m.run_translated(code, start_wb(kRounds), false);
    }
    ASSERT_EQ(want.vector, kPF);
    X86ScopedSwitch on(tcg_chain_regs, GetParam());
    X86ScopedSwitch form(tcg_chain_writeback, GetParam());
    X86ScopedSwitch handlers(tcg_chain_handlers, true);
    TcgVcpu *vcpu = &m.cpu->tcg;
    const RegState in = start_wb(kRounds);
    std::atomic<uint64_t> *left = wb_word(m, 0x7f0), *go_on = wb_word(m, 0x7f8);
    left->store(kRounds);
    go_on->store(0);  // the last round waits for the requests
    int taken = 0;
    std::thread kicker([&] {
        uint16_t *high = (uint16_t *)tcg_vcpu_icount_decr(vcpu) + 1;
        for (int k = 0; k < 2000; k++) {
            // Some rounds on (or the loop at its wait), then a request,
            // taken when the vCPU clears it.
            const uint64_t before = left->load();
            if (!x86_test_wait_for([&] { return left->load() + 5 < before || left->load() <= 1; }) ||
                (tcg_handle_interrupt(vcpu, 0),
                 !x86_test_wait_for([&] { return __atomic_load_n(high, __ATOMIC_ACQUIRE) == 0; }))) {
                break;
            }
            taken++;
        }
        go_on->store(1);
    });
    RunResult got = m.run_translated(code, in, false);
    kicker.join();
    EXPECT_EQ(taken, 2000) << "each exit request taken while the program ran";
    expect_same(got, want, "with exit requests");
}

INSTANTIATE_TEST_SUITE_P(Forms, X86ChainRegsWriteBack, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &p) {
                             return std::string(p.param ? "EveryBlock" : "HandlersOnly");
                         });

// Which blocks take part with only the handlers (the default): each block
// that ends in a dispatching jump through the table has a warm entry or
// slots that leave registers unstored (most have both); no other block
// has either.
TEST(X86ChainHandlers, OnlyBlocksEndingInADispatchingJumpTakePart)
{
    std::vector<uint8_t> code = x86_test_guest("chainwb");
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    X86ScopedSwitch regs(tcg_chain_regs, false);
    X86ScopedSwitch form(tcg_chain_writeback, false);
    X86ScopedSwitch handlers(tcg_chain_handlers, true);
    ASSERT_EQ(m.run_translated(code, start_wb(50), false).vector, kPF);
    struct Count {
        int handlers = 0, others = 0, wrong = 0;
    } count;
    tcg_tb_foreach(
        [](void *key, void *, void *data) {
            const TranslatedBlock *tb = (const TranslatedBlock *)key;
            Count &c = *(Count *)data;
            uint8_t dirty = 0;
            for (int n = 0; n < TB_JMP_SLOTS; n++) {
                dirty |= tb->chain_regs_dirty[n];
            }
            const bool dispatches = tb->chain_pc_slots != 0;
            const bool part = tb->chain_regs_target || dirty;
            (dispatches ? c.handlers : c.others)++;
            if (part != dispatches) {
                c.wrong++;
            }
            return 0;
        },
        &count);
    EXPECT_GE(count.handlers, 5) << "the handlers and the first jump through the table";
    EXPECT_GE(count.others, 1) << "the loop handler's first block";
    EXPECT_EQ(count.wrong, 0) << "blocks taking part other than as they end";
}

INSTANTIATE_TEST_SUITE_P(Forms, X86ChainRegsRequests, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &p) {
                             return std::string(p.param ? "WriteBack" : "WriteThrough");
                         });

}  // namespace
