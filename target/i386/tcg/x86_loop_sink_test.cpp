// Passes whose lazy flags the compare (or subtraction) before the jump back
// writes last, after the pass's last guest access: worked out only where
// the pass leaves and in the next pass's slow paths (tcg_loop_sink), and at
// every pass. Against the host, to the end and faulting at each pass's
// load and store, from the first pass (where the flags the program came in
// with must be the ones the fault saves) to the last; the sources spread
// over pages that each pass's TLB entry misses, so that later passes' slow
// paths run their helpers too. One program steps its index before its last
// access, so only part of its flags can wait. Each configuration runs whole
// blocks and position-independent ones, with the accesses keeping their
// TLB entries from pass to pass and not, and with the loop's head on a
// 16-byte boundary (tcg_loop_align) and where it falls. A debug request
// that takes a pass out must leave its compare's flags in the state.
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
#include "target/i386/tcg/x86_loop_test_support.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9 };
constexpr uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t kArith = CF | PF | AF | ZF | SF | OF;
constexpr uint64_t kNotCanonical = 0x8000000000000000ull;
constexpr int kPasses = kLoopSinkPasses;
constexpr size_t kDataSpan = 0x6000;  // the table, the sources, the destinations

struct Config {
    const char *name;
    bool sink;
    uint32_t cflags;
    bool loop_entry = true;
    bool align = true;  // the loop's head on a 16-byte boundary
};

const Config kConfigs[] = {
    {"flags at the ways out, whole blocks", true, 0},
    {"flags at the ways out, position-independent blocks", true, CF_PC_RELATIVE},
    {"flags at the ways out, the full lookup each pass", true, 0, false},
    {"flags at the ways out, the head where it falls", true, 0, true, false},
    {"flags at each pass, whole blocks", false, 0},
    {"flags at each pass, position-independent blocks", false, CF_PC_RELATIVE},
    {"flags at each pass, the head where it falls", false, 0, true, false},
};

struct Program {
    const char *name;
    uint64_t load_eip, store_eip;  // the faulting accesses' offsets (0: no store of its own)
};

const Program kPrograms[] = {
    {"loopsink", 0x9, 0x11},
    {"loopsinkimm", 0x9, 0x11},
    {"loopsinkne", 0x9, 0x11},
    {"loopsinksub", 0x9, 0x11},
    {"loopsinkearly", 0x4, 0},
};

using Fault = X86LoopFault;

const Fault kFaults[] = {{-1, true}, {0, true},  {1, true},  {2, true},  {7, true},
                         {23, true}, {0, false}, {1, false}, {9, false}, {23, false}};

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

TEST(X86LoopSink, PassesAgreeWithTheHostAndFaultWhereTheyDo)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0x51c4);
    for (const Program &p : kPrograms) {
        const std::vector<uint8_t> code = x86_test_guest(p.name);
        ASSERT_FALSE(code.empty()) << p.name;
        for (const Config &cfg : kConfigs) {
            X86ScopedSwitch sink(tcg_loop_sink, cfg.sink);
            X86ScopedSwitch entry(tcg_loop_entry, cfg.loop_entry);
            X86ScopedSwitch align(tcg_loop_align, cfg.align);
            X86ScopedCflags flags(m, cfg.cflags);
            for (const Fault &f : kFaults) {
                if (!f.load && !p.store_eip) {
                    continue;
                }
                for (int round = 0; round < 2; round++) {
                    SCOPED_TRACE(std::string(p.name) + ", " + cfg.name + ", fault at pass " +
                                 std::to_string(f.pass) + (f.load ? " load" : " store") +
                                 (round ? ", again" : ", fresh"));
                    x86_test_loopsink_pairs(m, rng, f);
                    RegState in = x86_test_edge_regs(rng, kArith);
                    in.r[RSI] = kDataAddr;
                    in.r[RDX] = 0;
                    in.r[R9] = 16 * kPasses;
                    in.r[RDI] = kPasses;
                    uint8_t *data = guest(m, kDataAddr);
                    const std::vector<uint8_t> data0(data, data + kDataSpan);
                    const bool faults = f.pass >= 0;
                    RunResult nat =
                        x86_test_reference_run(m, code, in, *m.data_word(), faults);
                    const std::vector<uint8_t> want(data, data + kDataSpan);
                    memcpy(data, data0.data(), kDataSpan);
                    // Each page's first access comes back from the helper.
                    tlb_flush(env_tlb(m.cpu->tcg.env), nullptr);
                    RunResult tr = m.run_translated(code, in);
                    x86_test_expect_run_agrees(tr, nat, code, faults,
                                               f.load ? p.load_eip : p.store_eip, kArith);
                    EXPECT_TRUE(std::equal(want.begin(), want.end(), data)) << "the data";
                    if (::testing::Test::HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

// The host's flags of CMP A, B.
uint64_t host_cmp_flags(uint64_t a, uint64_t b)
{
    uint64_t flags;
    asm("cmp %2, %1\n\tpushfq\n\tpop %0" : "=r"(flags) : "r"(a), "r"(b) : "cc");
    return flags;
}

TEST(X86LoopSink, ARequestTakesAPassOutWithItsFlagsInTheState)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<uint8_t> code = x86_test_guest("loopsinkwait");
    ASSERT_FALSE(code.empty());
    TcgVcpu *vcpu = &m.cpu->tcg;
    std::atomic<uint64_t> *stop = (std::atomic<uint64_t> *)guest(m, kDataAddr);
    std::atomic<uint64_t> *seen = (std::atomic<uint64_t> *)guest(m, kDataAddr + 8);
    std::mt19937_64 rng(0x5e11);
    for (bool sink_on : {true, false}) {
        for (int form = 0; form < 3; form++) {
            const uint32_t cflags = form == 1 ? CF_PC_RELATIVE : 0;
            for (int round = 0; round < 3; round++) {
                SCOPED_TRACE(std::string(sink_on ? "flags at the ways out" : "flags at each pass") +
                             (form == 2   ? ", whole blocks, the head where it falls"
                              : form == 1 ? ", position-independent blocks"
                                          : ", whole blocks") +
                             ", round " + std::to_string(round));
                X86ScopedSwitch sink(tcg_loop_sink, sink_on);
                X86ScopedSwitch align(tcg_loop_align, form != 2);
                X86ScopedCflags flags(m, cflags);
                RegState in = x86_test_edge_regs(rng, kArith);
                in.r[RBX] = kDataAddr;
                in.r[RCX] = rng() | 1;
                // Above the word's 0, and each round another sign.
                in.r[R9] = round == 1 ? 0x8000000000000000ull : (rng() >> (round * 20)) | 2;
                const uint64_t want = host_cmp_flags(0, in.r[R9]) & kArith;
                stop->store(0);
                seen->store(0);
                // Once a pass has run (its store seen), the request is
                // taken at the pass's end: the run returns with the state
                // there. The word is raised after it.
                bool ran = false;
                std::thread kicker([&] {
                    ran = x86_test_wait_for([&] { return seen->load() == in.r[RCX]; });
                    if (ran) {
                        tcg_handle_interrupt(vcpu, CPU_INTERRUPT_DEBUG);
                    }
                });
                RunResult tr = m.run_translated(code, in);
                kicker.join();
                stop->store(~0ull);
                ASSERT_TRUE(ran);
                EXPECT_EQ(tr.vector, -1);
                EXPECT_EQ(m.cpu->env.eip, kCodeAddr) << "out at the pass's start";
                EXPECT_EQ(tr.regs.flags & kArith, want) << "the compare's flags";
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

}  // namespace
