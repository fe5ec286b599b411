// Vector stores of the state that wait for the later store of the same
// register (tcg_vec_store_wait), passes that keep the host unit's mode
// from one to the next (tcg_loop_fp_hold), and operands loaded from the
// state taken as the host operation's memory operand (tcg_vec_ld_fold):
// packed multiply-adds whose sum register is written once an instruction
// with guest accesses between, in passes that jump back to their own
// start, run with each switch on and off, in blocks by linear address and
// position-independent ones, with the pass held in host registers and
// not, and with the globals stored before each access; in the host unit's
// own mode, with every exception but precision unmasked and rounding
// toward zero; with every operation exact, and with one inexact in the
// first or the last pass (the precision flag must be the host's); against
// the host, and faulting part way at each of the pass's vector accesses
// (not canonical, or misaligned), where the state at the fault must be
// the one before the instruction. A second program puts between the
// stores a helper that reads the register from the state, a move into its
// low half and a copy of it; a third is the first in 256-bit AVX form; a
// fourth has a matrix product's shape (the sum written last by the
// arithmetic, then stored to the destination, the pass ended by a
// compare), its sum kept in a host register across the jump back and
// stored at the end of each pass (tcg_loop_vec_carry), faulting at the
// first load of a later pass too (where the last pass's sum is still only
// in that register). Each run starts with an empty TLB, so each page's
// first access comes back from the slow path; the addends' guest loads are
// the arithmetic's memory operands and not (tcg_vec_gld_fold), and the
// factor, which no pass writes, is loaded once before the first pass into
// a host register that the slow paths keep and at each pass
// (tcg_loop_vec_invariant). A pass that another thread's debug request takes out
// of the block must leave its sum in the state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/translation-block.h"
#include "target/i386/cpu.h"
#include "target/i386/x86-cpu.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9 };
constexpr int kUD = 6, kGP = 13, kPF = 14;
constexpr uint64_t kNotCanonical = 0x8000000000000000ull;
constexpr int kPasses = 24;
constexpr int kPointers = 5;  // a pass

struct Config {
    const char *name;
    bool wait;
    bool fp_hold;
    uint32_t cflags;
    bool loop_regs = true;
    bool stub_sync = true;
    bool ld_fold = true;
    bool vec_carry = true;
    bool access_fold = true;
    bool vec_invariant = true;
};

const Config kConfigs[] = {
    {"stores wait, mode held, whole blocks", true, true, 0},
    {"stores wait, mode held, position-independent blocks", true, true, CF_PC_RELATIVE},
    {"stores wait, mode tested, whole blocks", true, false, 0},
    {"stores wait, each pass from the state", true, true, 0, false},
    {"stores wait, mode held, globals stored before each access", true, true, 0, true, false},
    {"stored where they stand, mode held, whole blocks", false, true, 0},
    {"stored where they stand, mode tested, whole blocks", false, false, 0},
    {"stored where they stand, mode tested, position-independent blocks", false, false,
     CF_PC_RELATIVE},
    {"stores wait, mode held, operands loaded into registers", true, true, 0, true, true, false},
    {"stored where they stand, mode tested, operands loaded into registers", false, false, 0,
     true, true, false},
    {"stores wait, mode held, the sum stored at each pass's end", true, true, 0, true, true, true,
     false},
    {"stores wait, mode held, position-independent blocks, the sum stored at each pass's end",
     true, true, CF_PC_RELATIVE, true, true, true, false},
    {"stores wait, mode held, guest operands loaded into registers", true, true, 0, true, true,
     true, true, false},
    {"stored where they stand, mode tested, guest operands loaded into registers", false, false,
     0, true, true, true, true, false},
    {"stores wait, mode held, the factor loaded at each pass", true, true, 0, true, true, true,
     true, true, false},
    {"stores wait, mode held, position-independent blocks, the factor loaded at each pass", true,
     true, CF_PC_RELATIVE, true, true, true, true, true, false},
};

struct Mode {
    const char *name;
    uint32_t mxcsr;
};

const Mode kModes[] = {
    {"the host unit's mode", 0x1f80},
    {"exceptions unmasked but precision", 0x1000},
    {"rounding toward zero", 0x7f80},
};

// Where a pass faults: none, or pass PASS's pointer WHICH (0 the source,
// 1 and 2 the addends, 3 the destination, 4 the next source) not canonical
// or misaligned.
struct Fault {
    int pass = -1;
    int which = 0;
    bool misaligned = false;
};

const Fault kFaults[] = {
    {},      {0, 1},  {5, 2},       {23, 1, true}, {7, 2, true}, {0, 0},
    {11, 3}, {3, 3, true}, {23, 2}, {0, 4},        {9, 4, true}, {23, 4},
    {13, 0}, {6, 0, true},
};

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

// The pointer table at kDataAddr, the sources at +0x1000, the addends at
// +0x2000 and +0x3000, the destinations at +0x4000, the next sources at
// +0x5000 (32 aligned bytes a pass each, picked at random among the
// passes' slots); small positive integers, so every product and sum is
// exact, but for the source of pass INEXACT (when not negative): a tenth.
void pass_data(X86TestMachine &m, std::mt19937_64 &rng, const Fault &f, int inexact)
{
    uint64_t *ptrs = (uint64_t *)guest(m, kDataAddr);
    for (int area = 1; area <= kPointers; area++) {
        double *v = (double *)guest(m, kDataAddr + 0x1000 * area);
        for (int i = 0; i < 4 * kPasses; i++) {
            v[i] = (double)(1 + (int)(rng() % 16));
        }
    }
    for (int i = 0; i < kPasses; i++) {
        for (int k = 0; k < kPointers; k++) {
            uint64_t p = kDataAddr + 0x1000 * (k + 1) + 32 * (rng() % kPasses);
            if (i == f.pass && k == f.which) {
                p = f.misaligned ? p + 8 : kNotCanonical;
            }
            ptrs[kPointers * i + k] = p;
        }
    }
    if (inexact >= 0) {
        // A slot past the passes' own.
        const uint64_t slot = kDataAddr + 0x1000 + 32 * kPasses;
        const double tenth[4] = {0.1, 1.0, 2.0, 0.1};
        memcpy(guest(m, slot), tenth, 32);
        if (!(inexact == f.pass && f.which == 0)) {
            ptrs[kPointers * inexact] = slot;
        }
    }
}

void expect_same_state(const RunResult &tr, const RunResult &want)
{
    x86_test_expect_regs(tr, want, 0);
    for (int r = 0; r < 16; r++) {
        for (int q = 0; q < 4; q++) {
            EXPECT_EQ(tr.regs.ext.ymm[r][q], want.regs.ext.ymm[r][q]) << "YMM" << r << " quad " << q;
        }
    }
    EXPECT_EQ(tr.regs.ext.mxcsr, want.regs.ext.mxcsr);
}

// One run of CODE from fresh data in MXCSR mode MODE, with pass INEXACT's
// product inexact (none when negative) and fault F, against its reference.
void run_case(X86TestMachine &m, std::mt19937_64 &rng, const std::vector<uint8_t> &code,
              const Mode &mode, int inexact, const Fault &f)
{
    pass_data(m, rng, f, inexact);
    uint8_t *rows = guest(m, kDataAddr);
    const std::vector<uint8_t> data0(rows, rows + kDataSize);
    RegState in = x86_test_edge_regs(rng, 0);
    in.r[RSI] = kDataAddr;
    in.r[RDI] = kPasses;
    in.r[R9] = kDataAddr + 8 * kPointers * kPasses;  // the table's end (xmmcarry)
    in.ext_valid = true;
    in.ext.mxcsr = mode.mxcsr;
    for (int r = 0; r < 16; r++) {
        for (int q = 0; q < 4; q++) {
            in.ext.ymm[r][q] = rng();
        }
    }
    const double factor[4] = {3.0, 5.0, 2.0, 7.0}, low[2] = {7.0, 9.0};
    memcpy(in.ext.ymm[0], factor, 32);
    memcpy(in.ext.ymm[4], low, 16);
    // xmmcarry adds XMM2 into XMM3 before its first load.
    const double counts[2] = {1.0, 2.0};
    memcpy(in.ext.ymm[2], counts, 16);
    memcpy(in.ext.ymm[3], counts, 16);
    // Where a pass faults, the host's signal tells no registers: the
    // reference is then the translation one instruction per block, each
    // storing everything.
    const bool faults = f.pass >= 0;
    RunResult want = x86_test_reference_run(m, code, in, *m.data_word(), faults);
    const std::vector<uint8_t> data_want(rows, rows + kDataSize);
    memcpy(rows, data0.data(), data0.size());
    // Each page's first access then takes the slow path, which comes back
    // with the value (and the result of an operation that took the load as
    // its memory operand).
    tlb_flush(env_tlb(m.cpu->tcg.env), nullptr);
    RunResult tr = m.run_translated(code, in);
    if (!faults) {
        ASSERT_EQ(want.vector, -1);
        ASSERT_EQ(tr.vector, kUD);
        EXPECT_EQ(tr.eip, kCodeAddr + code.size());
    } else {
        ASSERT_TRUE(want.vector == kGP || want.vector == kPF) << want.vector;
        ASSERT_EQ(tr.vector, want.vector);
        EXPECT_EQ(tr.eip, want.eip);
        EXPECT_EQ(tr.regs.r[RDI], (uint64_t)(kPasses - f.pass)) << "the pass";
    }
    expect_same_state(tr, want);
    EXPECT_TRUE(std::equal(data_want.begin(), data_want.end(), rows)) << "the destinations";
}

TEST(X86XmmStoreWait, BothWaysAgreeWithTheHostAndFaultWhereItDoes)
{
    if (!host_has_avx_state()) {
        GTEST_SKIP() << "this host runs no extended state natively";
    }
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0x7a17);
    for (const char *program : {"xmmwait", "xmmwaitread", "xmmwaitavx", "xmmcarry"}) {
        // The AVX forms' arithmetic takes unaligned operands.
        const bool avx = !strcmp(program, "xmmwaitavx");
        const std::vector<uint8_t> code = x86_test_guest(program);
        ASSERT_FALSE(code.empty());
        for (const Config &cfg : kConfigs) {
            X86ScopedSwitch wait(tcg_vec_store_wait, cfg.wait);
            X86ScopedSwitch hold(tcg_loop_fp_hold, cfg.fp_hold);
            X86ScopedSwitch loop(tcg_loop_regs, cfg.loop_regs);
            X86ScopedSwitch stub(tcg_access_stub_sync, cfg.stub_sync);
            X86ScopedSwitch fold(tcg_vec_ld_fold, cfg.ld_fold);
            X86ScopedSwitch carry(tcg_loop_vec_carry, cfg.vec_carry);
            X86ScopedSwitch access_fold(tcg_vec_gld_fold, cfg.access_fold);
            X86ScopedSwitch invariant(tcg_loop_vec_invariant, cfg.vec_invariant);
            X86ScopedCflags flags(m, cfg.cflags);
            for (const Mode &mode : kModes) {
                for (int inexact : {-1, 0, kPasses - 1}) {
                    for (const Fault &f : kFaults) {
                        if (avx && f.misaligned && (f.which == 1 || f.which == 2)) {
                            continue;
                        }
                        SCOPED_TRACE(std::string(program) + ", " + cfg.name + ", " + mode.name +
                                     ", inexact at pass " + std::to_string(inexact) +
                                     ", fault at pass " + std::to_string(f.pass) + " pointer " +
                                     std::to_string(f.which) +
                                     (f.misaligned ? " misaligned" : ""));
                        run_case(m, rng, code, mode, inexact, f);
                        if (::testing::Test::HasFailure()) {
                            return;
                        }
                    }
                }
            }
        }
    }
}

TEST(X86XmmStoreWait, ARequestTakesAPassOutWithItsSumInTheState)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<uint8_t> code = x86_test_guest("xmmcarrywait");
    ASSERT_FALSE(code.empty());
    TcgVcpu *vcpu = &m.cpu->tcg;
    std::atomic<uint64_t> *stop = (std::atomic<uint64_t> *)guest(m, kDataAddr);
    std::atomic<uint64_t> *seen = (std::atomic<uint64_t> *)guest(m, kDataAddr + 16);
    double *source = (double *)guest(m, kDataAddr + 32);
    std::mt19937_64 rng(0xca77);
    for (bool carry : {true, false}) {
        for (uint32_t cflags : {0u, (uint32_t)CF_PC_RELATIVE}) {
            SCOPED_TRACE(std::string(carry ? "the sum kept across the jump back"
                                           : "the sum stored at each pass's end") +
                         (cflags ? ", position-independent blocks" : ", whole blocks"));
            X86ScopedSwitch keep(tcg_loop_vec_carry, carry);
            X86ScopedCflags flags(m, cflags);
            RegState in = x86_test_edge_regs(rng, 0);
            in.r[RBX] = kDataAddr;
            in.ext_valid = true;
            in.ext.mxcsr = 0x1f80;
            const double addend[2] = {(double)(1 + rng() % 64), (double)(1 + rng() % 64)};
            source[0] = (double)(1 + rng() % 64);
            source[1] = (double)(1 + rng() % 64);
            const double sum[2] = {source[0] + addend[0], source[1] + addend[1]};
            uint64_t want[2];
            memcpy(want, sum, 16);
            for (int r = 0; r < 16; r++) {
                for (int q = 0; q < 4; q++) {
                    in.ext.ymm[r][q] = rng();
                }
            }
            memcpy(in.ext.ymm[2], addend, 16);
            stop->store(0);
            seen[0].store(0);
            seen[1].store(0);
            // Once the pass has run (its store seen), the request is taken
            // at the pass's end; the run returns with the state there. The
            // stop comes after it.
            bool ran = false;
            std::thread kicker([&] {
                ran = x86_test_wait_for([&] { return seen[0].load() == want[0] && seen[1].load() == want[1]; });
                if (ran) {
                    tcg_handle_interrupt(vcpu, CPU_INTERRUPT_DEBUG);
                }
            });
            RunResult tr = m.run_translated(code, in);
            kicker.join();
            stop->store(1);
            ASSERT_TRUE(ran);
            EXPECT_EQ(tr.vector, -1);
            EXPECT_EQ(m.cpu->env.eip, kCodeAddr) << "out at the pass's start";
            EXPECT_EQ(tr.regs.ext.ymm[1][0], want[0]) << "XMM1";
            EXPECT_EQ(tr.regs.ext.ymm[1][1], want[1]) << "XMM1";
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

}  // namespace
