// A loop's pass whose store writes the bytes the load right before it read
// (loopkeep: 8 bytes added to and stored back, then an immediate the pass
// adds up; loopkeepdisp: the same 8 bytes 8 past two moving registers, so
// that the store's address is a register plus a constant; loopkeepxmm: a
// matrix product's multiply-add, the addend the arithmetic's memory
// operand), run with the store comparing the page
// the load's lookup left with the write comparator and taking its addend
// (tcg_loop_store_keep) and the load's address (tcg_loop_store_addr), each
// on and off, and with the full lookups each pass, in blocks by linear
// address and position-independent ones, from an empty TLB and warm:
// - across page ends upward and downward, a page a pass (each page's
//   first load through the helper, which must leave the store no page to
//   match), the two streams in one TLB slot (a victim swapped in at every
//   pass), words of all ones in the stored bytes (which the helper of a
//   16-byte load leaves in RDX), against the host;
// - the store's bytes on the program's own page, over the immediate the
//   pass reads after the store and past the code: a page whose stores take
//   the slow path, so that the code changed is the code run, against the
//   program run one instruction per block;
// - faulting at each load, past the end of RAM and (the vector form)
//   misaligned, against the run one instruction per block.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/translation-block.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg-ldst.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10 };
constexpr int kGP = 13, kPF = 14;

struct Config {
    const char *name;
    bool keep, addr, entry;
    uint32_t cflags;
};

const Config kConfigs[] = {
    {"lookup and address kept, whole blocks", true, true, true, 0},
    {"lookup and address kept, position-independent blocks", true, true, true, CF_PC_RELATIVE},
    {"lookup kept, address made again", true, false, true, 0},
    {"address kept, lookup read again", false, true, true, 0},
    {"neither kept, whole blocks", false, false, true, 0},
    {"neither kept, position-independent blocks", false, false, true, CF_PC_RELATIVE},
    {"full lookups", true, true, false, 0},
};

struct Program {
    const char *name;
    bool xmm;
    uint64_t load1, load2, imm;  // offsets in the program (imm: 0 none)
};

const Program kPrograms[] = {
    {"loopkeep", false, 3, 7, 0x11},
    {"loopkeepdisp", false, 9, 0xd, 0},
    {"loopkeepxmm", true, 3, 0xc, 0},
};

// The two streams: loads at RSI + RCX, loads and stores at RBX + RCX.
struct Walk {
    const char *name;
    uint64_t rsi, rbx;
    uint64_t rcx;
    int64_t stride;
    uint64_t passes;
    int fault;  // 0 none, else the load (1 or 2) that faults
    bool misaligned;  // the fault a protection fault (the vector form only)
    bool code_page;  // the stores reach the program's page: run one per block
    bool xmm_only;
};

constexpr uint64_t kEnd = kRamBase + kRamSize;

const Walk kWalks[] = {
    {"upward across page ends", kDataAddr, kDataAddr + 0x8000, 0xf00, 16, 700},
    {"downward across page ends", kDataAddr, kDataAddr + 0x8000, 0x2f00, -16, 700},
    {"a page a pass", kRamBase + 0x200000, kRamBase + 0x280000, 0x10, 0x1010, 60},
    {"the streams in one slot of a small table", kRamBase + 0x100000, kRamBase + 0x200000, 0xf80,
     16, 300},
    {"the streams in one slot of a larger table", kRamBase + 0x100000, kRamBase + 0x300000,
     0xf80, 16, 300},
    {"the stores over the immediate of the program's own page", kDataAddr, kCodeAddr + 0x11, 0, 0,
     40, 0, false, true},
    {"the stores past the code on the program's page", kDataAddr, kCodeAddr + 0x800, 0, 16, 64, 0,
     false, true},
    {"the second load past the end of RAM", kDataAddr, kEnd - 0x200, 0, 16, 64, 2},
    {"the first load past the end of RAM", kEnd - 0x200, kDataAddr, 0, 16, 64, 1},
    {"the second load misaligned", kDataAddr, kDataAddr + 0x8008, 0, 16, 64, 2, true, false,
     true},
    {"the first load misaligned at the second pass", kDataAddr, kDataAddr + 0x8000, 0, 8, 64, 1,
     true, false, true},
};

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

// Each run starts from all of RAM as it was filled (the program then
// written at its start); the bytes compared after it are those past the
// program's page, and the page too where both runs are translated.
constexpr uint64_t kSaved = kRamBase + 0x1000;

// Random words, a third of them all ones (a NaN's bits) and, for the
// vector form, the rest small integers' doubles.
void fill(X86TestMachine &m, std::mt19937_64 &rng, bool xmm)
{
    uint64_t *w = (uint64_t *)m.ram;
    for (uint64_t i = 0; i < kRamSize / 8; i++) {
        if (i % 3 == 1) {
            w[i] = ~0ull;
        } else if (xmm) {
            double d = (double)(1 + (int)(rng() % 64));
            memcpy(&w[i], &d, 8);
        } else {
            w[i] = rng();
        }
    }
}

RegState walk_regs(std::mt19937_64 &rng, const Walk &w)
{
    RegState in = x86_test_edge_regs(rng, 0);
    in.r[RSI] = w.rsi;
    in.r[RBX] = w.rbx;
    in.r[RCX] = w.rcx;
    in.r[RDX] = (uint64_t)w.stride;
    in.r[RDI] = w.passes;
    in.ext_valid = true;
    for (int r = 0; r < 16; r++) {
        for (int q = 0; q < 4; q++) {
            in.ext.ymm[r][q] = rng();
        }
    }
    const double factor[2] = {3.0, 5.0};
    memcpy(in.ext.ymm[0], factor, 16);
    return in;
}

void expect_same_state(const RunResult &tr, const RunResult &want)
{
    x86_test_expect_regs(tr, want, 0);
    for (int q = 0; q < 2; q++) {
        EXPECT_EQ(tr.regs.ext.ymm[1][q], want.regs.ext.ymm[1][q]) << "XMM1 quad " << q;
    }
}

}  // namespace

TEST(X86LoopStoreKeep, PassesAgreeWithTheHostAndFaultWhereTheyDo)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0x5707e);
    for (const Program &prog : kPrograms) {
        const std::vector<uint8_t> code = x86_test_guest(prog.name);
        ASSERT_FALSE(code.empty());
        for (const Walk &w : kWalks) {
            if ((w.xmm_only && !prog.xmm) || (w.rbx == kCodeAddr + 0x11 && !prog.imm)) {
                continue;
            }
            const bool one_per_block = w.fault || w.code_page;
            for (const Config &cfg : kConfigs) {
                SCOPED_TRACE(std::string(prog.name) + ": " + w.name + ", " + cfg.name);
                X86ScopedSwitch keep(tcg_loop_store_keep, cfg.keep);
                X86ScopedSwitch addr(tcg_loop_store_addr, cfg.addr);
                X86ScopedSwitch entry(tcg_loop_entry, cfg.entry);
                X86ScopedCflags flags(m, cfg.cflags);
                fill(m, rng, prog.xmm);
                const std::vector<uint8_t> data0(m.ram, m.ram + kRamSize);
                // (Where the reference is the host's, it leaves the
                // program's page as filled.)
                const uint64_t from = one_per_block ? kRamBase : kSaved;
                const RegState in = walk_regs(rng, w);
                m.cpu->env.cr[2] = 0;
                RunResult want;
                if (one_per_block) {
                    X86ScopedCflags one_insn(m, 1u);
                    want = m.run_translated(code, in);
                } else {
                    want = m.run_native(code, in);
                }
                const uint64_t want_cr2 = m.cpu->env.cr[2];
                const std::vector<uint8_t> data1(guest(m, from), m.ram + kRamSize);
                // A run that wrote over the program's code runs it anew.
                for (int run = 0; run < (w.code_page ? 1 : 2); run++) {
                    SCOPED_TRACE(run ? "warm" : "cold");
                    memcpy(m.ram, data0.data(), kRamSize);
                    m.cpu->env.cr[2] = 0;
                    if (run == 0) {
                        tlb_flush(env_tlb(m.cpu->tcg.env), nullptr);
                    }
                    RunResult tr = m.run_translated(code, in, true, run == 0);
                    if (w.fault) {
                        const uint64_t at = w.fault == 1 ? prog.load1 : prog.load2;
                        ASSERT_EQ(want.vector, w.misaligned ? kGP : kPF);
                        ASSERT_EQ(tr.vector, want.vector);
                        EXPECT_EQ(tr.eip, kCodeAddr + at) << "the faulting load";
                        EXPECT_EQ(tr.eip, want.eip);
                        if (!w.misaligned) {
                            EXPECT_EQ(m.cpu->env.cr[2], want_cr2);
                        }
                    } else if (one_per_block) {
                        ASSERT_EQ(want.vector, 6) << "the trap after the program";
                        ASSERT_EQ(tr.vector, 6);
                        EXPECT_EQ(tr.eip, kCodeAddr + code.size());
                        EXPECT_EQ(tr.eip, want.eip);
                    } else {
                        x86_test_expect_end(tr, want, code, 0, 0, 0);
                    }
                    if (::testing::Test::HasFatalFailure()) {
                        return;
                    }
                    expect_same_state(tr, want);
                    EXPECT_TRUE(memcmp(guest(m, from), data1.data(), data1.size()) == 0)
                        << "the data's bytes";
                }
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}
