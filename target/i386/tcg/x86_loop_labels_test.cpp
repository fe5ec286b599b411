// Blocks that jump back to their own start over a pass with a short
// forward branch to a label inside it and a side exit (tcg_loop_labels),
// the jump back either the block's last branch or its side exit: a range
// decoder's bit-tree decodes, whose 1 bits jump back to one block and 0
// bits to another, against the host, in blocks by linear address and
// position-independent ones, with the loop form over such passes and
// without, with the globals in memory at the label, with the branches'
// stores made before them, and with no skips at all; also faulting inside
// the skipped part and right after the meeting point at the first pass, at
// later ones and at the last (the state and memory at the fault must be the
// host's).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accel/tcg/translation-block.h"
#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13 };
constexpr uint64_t CF = 0x1, PF = 0x4, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t kNotCanonical = 0x8000000000000000ull;

struct Config {
    const char *name;
    bool loop_labels, skip = true, label_regs = true, branch_sync = true, loop_regs = true;
    uint32_t cflags = 0;
};

const Config kConfigs[] = {
    {"the loop form over labels and side exits, whole blocks", true},
    {"the loop form over labels and side exits, position-independent blocks", true, true, true,
     true, true, CF_PC_RELATIVE},
    {"the loop form over straight code only, whole blocks", false},
    {"the loop form over straight code only, position-independent blocks", false, true, true,
     true, true, CF_PC_RELATIVE},
    {"the globals in memory at the label", true, true, false},
    {"the branches store the globals before them", true, true, true, false},
    {"no skips: side exits and block ends", true, false},
    {"each pass from the state", true, true, true, true, false},
};

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

// The decoder at kDataAddr, the input at +0x1000, the probabilities at
// +0x2000 (or ending where RAM ends), the symbols at +0x8000.
constexpr uint64_t kInput = kDataAddr + 0x1000, kProbs = kDataAddr + 0x2000,
                   kOut = kDataAddr + 0x8000;
constexpr int kBits = 10, kSymbols = 48;
constexpr uint64_t kTreeBytes = 2u << kBits;

struct Case {
    const char *name;
    uint32_t range;  // below 2^24: the first pass normalises
    bool bad_input;
    uint32_t fault_symbol;  // the tree's first node past the end of RAM (0: none)
    uint64_t fault_eip;  // the faulting instruction's offset
};

const Case kCases[] = {
    {"no fault, full range", 0xffffffffu, false, 0, 0},
    {"no fault, the first pass normalises", 0x00ffffffu, false, 0, 0},
    {"a bad input base at the first pass", 0x00800000u, true, 0, 0x59},
    {"a bad input base at a later pass", 0xffffffffu, true, 0, 0x59},
    {"the tree past the end of RAM at the first pass", 0xffffffffu, false, 1, 0x62},
    {"the tree past the end of RAM at the second pass", 0x00ffffffu, false, 2, 0x62},
    {"the tree past the end of RAM at a later pass", 0xffffffffu, false, 0x40, 0x62},
    {"the tree past the end of RAM at the last pass", 0xffffffffu, false, 1u << (kBits - 1), 0x62},
};

uint64_t tree_base(const Case &c)
{
    return c.fault_symbol ? kRamBase + kRamSize - 2 * c.fault_symbol : kProbs;
}

void decoder_data(X86TestMachine &m, std::mt19937_64 &rng, const Case &c)
{
    uint32_t *rc = (uint32_t *)guest(m, kDataAddr);
    rc[0] = c.range;
    rc[1] = (uint32_t)rng() % c.range;
    const uint64_t pos = rng() % 64, base = c.bad_input ? kNotCanonical : kInput;
    memcpy(rc + 2, &pos, 8);
    memcpy(rc + 4, &base, 8);
    for (int i = 0; i < 0x1000; i++) {
        *guest(m, kInput + i) = (uint8_t)rng();
    }
    const uint64_t tree = tree_base(c);
    const uint64_t end = std::min<uint64_t>(tree + kTreeBytes, kRamBase + kRamSize);
    for (uint64_t a = tree; a < end; a += 2) {
        const uint16_t p = (uint16_t)(1 + rng() % 2047);
        memcpy(guest(m, a), &p, 2);
    }
    memset(guest(m, kOut), 0, 2 * kSymbols);
}

// What the run changes: the decoder, the tree's probabilities, the symbols.
std::vector<uint8_t> decoder_memory(X86TestMachine &m, const Case &c)
{
    const uint64_t tree = tree_base(c);
    const uint64_t end = std::min<uint64_t>(tree + kTreeBytes, kRamBase + kRamSize);
    std::vector<uint8_t> out(guest(m, kDataAddr), guest(m, kDataAddr) + 24);
    out.insert(out.end(), guest(m, tree), guest(m, end));
    out.insert(out.end(), guest(m, kOut), guest(m, kOut) + 2 * kSymbols);
    return out;
}

void restore_decoder_memory(X86TestMachine &m, const Case &c, const std::vector<uint8_t> &mem)
{
    const uint64_t tree = tree_base(c);
    const size_t tree_len = mem.size() - 24 - 2 * kSymbols;
    memcpy(guest(m, kDataAddr), mem.data(), 24);
    memcpy(guest(m, tree), mem.data() + 24, tree_len);
    memcpy(guest(m, kOut), mem.data() + 24 + tree_len, 2 * kSymbols);
}

TEST(X86LoopLabels, BitTreeDecodesAgreeWithTheHostAndFaultWhereItDoes)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<uint8_t> code = x86_test_guest("looplabel");
    ASSERT_FALSE(code.empty());
    std::mt19937_64 rng(0x100b1abe);
    for (const Config &cfg : kConfigs) {
        X86ScopedSwitch labels(tcg_loop_labels, cfg.loop_labels);
        X86ScopedSwitch skip(x86_jcc_skip, cfg.skip);
        X86ScopedSwitch label_regs(tcg_label_regs, cfg.label_regs);
        X86ScopedSwitch branch(tcg_branch_stub_sync, cfg.branch_sync);
        X86ScopedSwitch loop(tcg_loop_regs, cfg.loop_regs);
        X86ScopedCflags flags(m, cfg.cflags);
        for (const Case &c : kCases) {
            for (int round = 0; round < 3; round++) {
                SCOPED_TRACE(std::string(cfg.name) + ", " + c.name + ", round " +
                             std::to_string(round));
                decoder_data(m, rng, c);
                const std::vector<uint8_t> mem0 = decoder_memory(m, c);
                RegState in = x86_test_edge_regs(rng, CF);
                in.r[RAX] = kDataAddr;
                in.r[R9] = tree_base(c);
                in.r[R10] = 1u << kBits;
                in.r[R11] = 2048;
                in.r[R12] = kOut;
                in.r[R13] = kSymbols;
                const bool faults = c.bad_input || c.fault_symbol;
                // Where the code faults, the host's signal tells no
                // registers: the reference is then the translation one
                // instruction per block, each storing everything at its end.
                RunResult nat = x86_test_reference_run(m, code, in, *m.data_word(), faults);
                const std::vector<uint8_t> want = decoder_memory(m, c);
                restore_decoder_memory(m, c, mem0);
                RunResult tr = m.run_translated(code, in);
                x86_test_expect_run_agrees(tr, nat, code, faults, c.fault_eip,
                                           CF | PF | ZF | SF | OF);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
                EXPECT_TRUE(decoder_memory(m, c) == want) << "the decoder, its tree and symbols";
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

}  // namespace
