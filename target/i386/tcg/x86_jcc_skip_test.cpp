// Short forward conditional branches inside a block (x86_jcc_skip), with
// the globals kept in their registers across the label both ways meet at
// (tcg_label_regs) and without, in blocks by linear address and
// position-independent ones: a range decoder's bit decodes (the skip of
// its normalisation, a carry read after both ways meet, a second skip
// whose target a branch in between keeps out of the block) against the
// host, also faulting inside the skipped part and after the meeting point
// (the state and memory at the fault must be the host's); a skipped part
// that ends the block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "accel/tcg/translation-block.h"
#include "tcg/tcg.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13 };
constexpr uint64_t CF = 0x1, PF = 0x4, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t kNotCanonical = 0x8000000000000000ull;

struct Config {
    const char *name;
    bool skip, label_regs;
    uint32_t cflags;
};

const Config kConfigs[] = {
    {"skips, registers kept across, whole blocks", true, true, 0},
    {"skips, registers kept across, position-independent blocks", true, true, CF_PC_RELATIVE},
    {"skips, globals in memory at the label, whole blocks", true, false, 0},
    {"skips, globals in memory at the label, position-independent blocks", true, false,
     CF_PC_RELATIVE},
    {"side exits and block ends, whole blocks", false, true, 0},
    {"side exits and block ends, position-independent blocks", false, true, CF_PC_RELATIVE},
};

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

// The decoder at kDataAddr, the table of probability pointers at +0x1000
// (pass BAD_PROB's not canonical), the probabilities at +0x2000, the input
// at +0x3000 (not canonical where BAD_INPUT).
constexpr uint64_t kProbs = kDataAddr + 0x2000, kInput = kDataAddr + 0x3000;
constexpr int kPasses = 300;

void decoder_data(X86TestMachine &m, std::mt19937_64 &rng, uint32_t range, int bad_prob,
                  bool bad_input)
{
    uint32_t *rc = (uint32_t *)guest(m, kDataAddr);
    rc[0] = range;
    rc[1] = (uint32_t)rng() % range;
    const uint64_t in = bad_input ? kNotCanonical : kInput;
    memcpy(rc + 2, &in, 8);
    uint64_t *table = (uint64_t *)guest(m, kDataAddr + 0x1000);
    for (int i = 0; i < kPasses; i++) {
        table[i] = i == bad_prob ? kNotCanonical : kProbs + 2 * (rng() % 64);
    }
    uint16_t *probs = (uint16_t *)guest(m, kProbs);
    for (int i = 0; i < 64; i++) {
        probs[i] = (uint16_t)(1 + rng() % 2047);
    }
    uint8_t *bytes = guest(m, kInput);
    for (int i = 0; i < 256; i++) {
        bytes[i] = (uint8_t)rng();
    }
}

// The decoder and the probabilities, which the run changes.
std::vector<uint8_t> decoder_memory(X86TestMachine &m)
{
    std::vector<uint8_t> out(guest(m, kDataAddr), guest(m, kDataAddr) + 16);
    out.insert(out.end(), guest(m, kProbs), guest(m, kProbs) + 128);
    return out;
}

void restore_decoder_memory(X86TestMachine &m, const std::vector<uint8_t> &mem)
{
    memcpy(guest(m, kDataAddr), mem.data(), 16);
    memcpy(guest(m, kProbs), mem.data() + 16, 128);
}

struct Case {
    const char *name;
    uint32_t range;  // below 2^24: the first pass normalises
    int bad_prob;
    bool bad_input;
    uint64_t fault_eip;  // the faulting instruction's offset
};

const Case kCases[] = {
    {"no fault, full range", 0xffffffffu, -1, false, 0},
    {"no fault, the first pass normalises", 0x00ffffffu, -1, false, 0},
    {"a bad input pointer at the first pass", 0x00800000u, -1, true, 0x19},
    {"a bad input pointer at a later pass", 0xffffffffu, -1, true, 0x19},
    {"a bad probability at the first pass", 0xffffffffu, 0, false, 0x2d},
    {"a bad probability after a normalisation", 0x00ffffffu, 0, false, 0x2d},
    {"a bad probability at pass 7", 0xffffffffu, 7, false, 0x2d},
    {"a bad probability at the last pass", 0xffffffffu, kPasses - 1, false, 0x2d},
};

TEST(X86JccSkip, RangeDecoderBitsAgreeWithTheHostAndFaultWhereItDoes)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<uint8_t> code = x86_test_guest("jccskip");
    ASSERT_FALSE(code.empty());
    std::mt19937_64 rng(0x5c1b);
    for (const Config &cfg : kConfigs) {
        X86ScopedSwitch skip(x86_jcc_skip, cfg.skip);
        X86ScopedSwitch label(tcg_label_regs, cfg.label_regs);
        X86ScopedCflags flags(m, cfg.cflags);
        for (const Case &c : kCases) {
            for (int seed = 0; seed < 3; seed++) {
                SCOPED_TRACE(std::string(cfg.name) + ", " + c.name + ", round " +
                             std::to_string(seed));
                decoder_data(m, rng, c.range, c.bad_prob, c.bad_input);
                const std::vector<uint8_t> mem0 = decoder_memory(m);
                RegState in = x86_test_edge_regs(rng, CF);
                in.r[RSI] = kDataAddr;
                in.r[RBX] = kDataAddr + 0x1000;
                in.r[RDI] = kPasses;
                in.r[RAX] = 1;
                const bool faults = c.bad_prob >= 0 || c.bad_input;
                // Where the code faults, the host's signal tells no
                // registers: the reference is then the translation one
                // instruction per block, each storing everything at its end.
                RunResult nat = x86_test_reference_run(m, code, in, *m.data_word(), faults);
                const std::vector<uint8_t> want = decoder_memory(m);
                restore_decoder_memory(m, mem0);
                RunResult tr = m.run_translated(code, in);
                x86_test_expect_run_agrees(tr, nat, code, faults, c.fault_eip,
                                           CF | PF | ZF | SF | OF);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
                EXPECT_TRUE(decoder_memory(m) == want) << "the decoder and its probabilities";
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

// A skipped part whose instruction ends the block (jccskipeip: FNOP writes
// EIP and calls its helper): the skip's label goes after the block's end
// with the branch's jump, and a fault right after the target reports the
// faulting instruction in both kinds of blocks.
TEST(X86JccSkip, ASkippedPartThatEndsTheBlockLeavesByTheBranchsJump)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<uint8_t> code = x86_test_guest("jccskipeip");
    ASSERT_FALSE(code.empty());
    std::mt19937_64 rng(0xe1b);
    const int passes = 40;
    for (const Config &cfg : kConfigs) {
        X86ScopedSwitch skip(x86_jcc_skip, cfg.skip);
        X86ScopedSwitch label(tcg_label_regs, cfg.label_regs);
        X86ScopedCflags flags(m, cfg.cflags);
        for (int bad : {-1, 0, 1, 6, 7, passes - 1}) {
            SCOPED_TRACE(std::string(cfg.name) + ", bad pointer at pass " + std::to_string(bad));
            uint64_t *table = (uint64_t *)guest(m, kDataAddr);
            uint64_t *words = (uint64_t *)guest(m, kDataAddr + 0x1000);
            for (int i = 0; i < 64; i++) {
                words[i] = rng();
            }
            for (int i = 0; i < passes; i++) {
                table[i] = i == bad ? kNotCanonical : kDataAddr + 0x1000 + 8 * (rng() % 64);
            }
            RegState in = x86_test_edge_regs(rng, 0);
            in.r[RDI] = passes;
            RunResult nat = x86_test_reference_run(m, code, in, *m.data_word(), bad >= 0);
            RunResult tr = m.run_translated(code, in);
            // The load through the bad pointer faults.
            x86_test_expect_run_agrees(tr, nat, code, bad >= 0, 0xe, PF | ZF | SF | OF);
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

}  // namespace
