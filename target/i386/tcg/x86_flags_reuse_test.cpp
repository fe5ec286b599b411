// Conditional jumps right after the instruction whose result they read
// (where the back end may branch on the host flags of the op that computed
// the value instead of testing it again): every ALU instruction that
// writes a result or only compares, shifts, every condition, 32 and 64 bits,
// results zero, negative and positive and operations that overflow (the
// minimum minus one), with the reuse on and off; loops whose branch
// compares the two registers of the compare before it, each condition, with
// the compare's flags taken from its subtraction and not; compares with a
// constant, with and without the SUB of the constant; the way taken,
// every register and the defined flags agree with the host.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_machine.h"
#include "tcg/tcg.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9 };
constexpr uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t kAll = CF | PF | AF | ZF | SF | OF;
constexpr int kUD = 6;

using Bytes = std::vector<uint8_t>;

struct Insn {
    const char *name;
    Bytes code32;  // on EAX (and ECX); the 64-bit form adds REX.W
    uint64_t defined;
};

const Insn kInsns[] = {
    {"add eax, ecx", {0x01, 0xc8}, kAll},
    {"sub eax, ecx", {0x29, 0xc8}, kAll},
    {"and eax, ecx", {0x21, 0xc8}, kAll & ~AF},
    {"or eax, ecx", {0x09, 0xc8}, kAll & ~AF},
    {"xor eax, ecx", {0x31, 0xc8}, kAll & ~AF},
    {"neg eax", {0xf7, 0xd8}, kAll},
    {"inc eax", {0xff, 0xc0}, kAll},
    {"dec eax", {0xff, 0xc8}, kAll},
    {"add eax, 1", {0x83, 0xc0, 0x01}, kAll},
    {"sub eax, 1", {0x83, 0xe8, 0x01}, kAll},
    {"and eax, 0x80000100", {0x25, 0x00, 0x01, 0x00, 0x80}, kAll & ~AF},
    {"or eax, 0x90", {0x0d, 0x90, 0x00, 0x00, 0x00}, kAll & ~AF},
    {"xor eax, -2", {0x83, 0xf0, 0xfe}, kAll & ~AF},
    {"cmp eax, ecx", {0x39, 0xc8}, kAll},
    {"test eax, eax", {0x85, 0xc0}, kAll & ~AF},
    {"test eax, ecx", {0x85, 0xc8}, kAll & ~AF},
    // OF is left undefined by counts other than one: JO and JNO are not
    // run after them.
    {"shl eax, 4", {0xc1, 0xe0, 0x04}, CF | PF | ZF | SF},
    {"shr eax, 1", {0xd1, 0xe8}, CF | PF | ZF | SF | OF},
    {"sar eax, 31", {0xc1, 0xf8, 0x1f}, CF | PF | ZF | SF},
    {"shl eax, cl", {0xd3, 0xe0}, CF | PF | ZF | SF},
};

// EAX, ECX pairs (sign-extended forms for the 64-bit instructions too):
// zero results, negative ones, overflow at both widths, carries.
const uint64_t kInputs[][2] = {
    {0, 0},
    {7, 7},
    {3, 5},
    {5, 3},
    {0x80000000u, 1},
    {0x8000000000000000ull, 1},
    {0x7fffffffu, 1},
    {0x7fffffffffffffffull, 1},
    {0xffffffffu, 1},
    {~0ull, 1},
    {0xffffffff00000000ull, 0x100000000ull},
    {1, ~0ull},
    {0x100, 0x100},
    {0x80000001u, 0x7fffffffu},
};

Bytes with_rex_w(const Bytes &code) {
    Bytes out = {0x48};
    out.insert(out.end(), code.begin(), code.end());
    return out;
}

// insn; j<cc> T; mov r9d, 1; jmp E; T: mov r9d, 2; E: (ud2)
Bytes program(const Bytes &insn, uint8_t jcc)
{
    Bytes p = insn;
    p.insert(p.end(), {jcc, 8, 0x41, 0xb9, 1, 0, 0, 0, 0xeb, 6, 0x41, 0xb9, 2, 0, 0, 0});
    return p;
}

struct ReuseSwitch {
    bool saved = tcg_flags_reuse;
    explicit ReuseSwitch(bool on) { tcg_flags_reuse = on; }
    ~ReuseSwitch() { tcg_flags_reuse = saved; }
};

// L: dec r11d; jz E; add rdx, rsi; cmp rdx, rcx; j<cc> L; E: (ud2), the
// add and the compare at 32 or 64 bits: the loop's branch compares the two
// registers whose difference the compare keeps for the flags.
Bytes counted_loop(bool w64, uint8_t jcc)
{
    Bytes p = {0x41, 0xff, 0xcb, 0x74, (uint8_t)(w64 ? 8 : 6)};
    if (w64) {
        p.insert(p.end(), {0x48, 0x01, 0xf2, 0x48, 0x39, 0xca});
    } else {
        p.insert(p.end(), {0x01, 0xf2, 0x39, 0xca});
    }
    p.push_back(jcc);
    p.push_back((uint8_t)(0x100 - (p.size() + 1)));
    return p;
}

// Runs `p` natively and translated from `in` and checks that both end the
// same way: the translated run stops at the trailing UD2, with every
// register and the flags in `flags` equal to the host's.
void agrees_with_host(X86TestMachine &m, const Bytes &p, const RegState &in, uint64_t flags)
{
    RunResult nat = m.run_native(p, in);
    ASSERT_EQ(nat.vector, -1);
    RunResult tr = m.run_translated(p, in);
    ASSERT_EQ(tr.vector, kUD);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(tr.regs.r[i], nat.regs.r[i]) << "register " << i;
    }
    EXPECT_EQ(tr.regs.flags & flags, nat.regs.flags & flags);
}

TEST(X86FlagsReuse, LoopsOnACompareAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0x5b7c);
    // (start, step, bound): counting up and down, across the signed and
    // unsigned wraps, and never meeting the bound.
    const uint64_t kLoops[][3] = {
        {0, 16, 256},
        {0, 1, 0},
        {250, ~0ull, 3},
        {0x7ffffff0u, 4, 0x80000010u},
        {0x7ffffffffffffff0ull, 4, 0x8000000000000010ull},
        {~0ull - 20, 3, 5},
        {0xfffffff0u, 3, 0x10},
        {5, 0, 5},
    };
    for (bool on : {true, false}) {
        X86ScopedSwitch sw(tcg_sub_flags, on);
        for (bool w64 : {false, true}) {
            for (uint8_t jcc = 0x70; jcc <= 0x7f; jcc++) {
                const Bytes p = counted_loop(w64, jcc);
                for (const auto &l : kLoops) {
                    SCOPED_TRACE(std::string(w64 ? "64" : "32") + "-bit loop, jcc " +
                                 std::to_string(jcc) + ", sub flags " + (on ? "on" : "off") +
                                 ", start " + std::to_string(l[0]) + ", step " +
                                 std::to_string(l[1]) + ", bound " + std::to_string(l[2]));
                    RegState in = x86_test_edge_regs(rng, kAll);
                    in.r[RDX] = l[0];
                    in.r[RSI] = l[1];
                    in.r[RCX] = l[2];
                    in.r[11] = 40;
                    agrees_with_host(m, p, in, kAll);
                    if (::testing::Test::HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

// CMP of a register with a constant (imm8 and imm32 forms, 32 and 64 bits)
// and each conditional jump right after it, to a side exit and as a loop's
// branch, whose flags the back end may take from the SUB of the
// constant it makes of the compare's difference.
Bytes compare_imm(bool w64, bool imm8, int32_t k, uint8_t jcc, bool loop)
{
    Bytes p;
    auto rex = [&]() {
        if (w64) {
            p.push_back(0x48);
        }
    };
    if (loop) {
        p.insert(p.end(), {0x41, 0xff, 0xcb, 0x74, 0});  // dec r11d; jz out
        rex();
        p.insert(p.end(), {0x01, 0xf2});  // add edx, esi
    }
    const size_t start = 0;
    rex();
    if (imm8) {
        p.insert(p.end(), {0x83, 0xfa, (uint8_t)k});  // cmp edx, imm8
    } else {
        p.insert(p.end(), {0x81, 0xfa});  // cmp edx, imm32
        for (int i = 0; i < 4; i++) {
            p.push_back((uint8_t)((uint32_t)k >> (8 * i)));
        }
    }
    if (loop) {
        p.push_back(jcc);
        p.push_back((uint8_t)(0x100 - (p.size() + 1 - start)));
        p[4] = (uint8_t)(p.size() - 5);
    } else {
        // Past 18 adds of 1 to RAX: too far for a skip inside the block, so
        // the taken way is the block's side exit and the compare's
        // register is kept for it.
        p.insert(p.end(), {jcc, 18 * 4});
        for (int i = 0; i < 18; i++) {
            p.insert(p.end(), {0x48, 0x83, 0xc0, 0x01});  // add rax, 1
        }
        p.insert(p.end(), {0x48, 0x01, 0xd0});  // add rax, rdx
    }
    return p;
}

TEST(X86FlagsReuse, ComparesWithAConstantAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0x3c11);
    const int32_t kConsts[] = {0, 1, -1, 0x7f, -0x80, 0xff, 0xffffff, 0x7fffffff, INT32_MIN,
                               INT32_MIN + 1, -0x12345};
    for (bool on : {true, false}) {
        X86ScopedSwitch sw(tcg_sub_imm_flags, on);
        for (bool loop : {false, true}) {
            for (bool w64 : {false, true}) {
                for (int32_t k : kConsts) {
                    for (bool imm8 : {false, true}) {
                        if (imm8 && k != (int8_t)k) {
                            continue;
                        }
                        for (uint8_t jcc = 0x70; jcc <= 0x7f; jcc++) {
                            const Bytes p = compare_imm(w64, imm8, k, jcc, loop);
                            for (int run = 0; run < 6; run++) {
                                SCOPED_TRACE(std::string(w64 ? "64" : "32") + "-bit cmp with " +
                                             std::to_string(k) + (imm8 ? " (imm8)" : "") +
                                             ", jcc " + std::to_string(jcc) +
                                             (loop ? " in a loop" : "") + ", sub imm flags " +
                                             (on ? "on" : "off") + ", run " +
                                             std::to_string(run));
                                RegState in = x86_test_edge_regs(rng, kAll);
                                // Around the constant as well as the edges.
                                if (run >= 3) {
                                    in.r[RDX] = (uint64_t)(int64_t)k + (uint64_t)(run - 4);
                                }
                                in.r[RSI] = run & 1 ? 1 : ~0ull;
                                in.r[11] = 30;
                                agrees_with_host(m, p, in, kAll);
                                if (::testing::Test::HasFailure()) {
                                    return;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(X86FlagsReuse, JumpsOnAResultJustComputedAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0xf1a9);
    for (bool on : {true, false}) {
        ReuseSwitch sw(on);
        for (const Insn &insn : kInsns) {
            for (bool w64 : {false, true}) {
                const Bytes code = w64 ? with_rex_w(insn.code32) : insn.code32;
                for (uint8_t jcc = 0x70; jcc <= 0x7f; jcc++) {
                    if (jcc <= 0x71 && !(insn.defined & OF)) {
                        continue;
                    }
                    const Bytes p = program(code, jcc);
                    for (const auto &in2 : kInputs) {
                        SCOPED_TRACE(std::string(insn.name) + (w64 ? " (64)" : " (32)") +
                                     ", jcc " + std::to_string(jcc) + ", reuse " +
                                     (on ? "on" : "off") + ", inputs " + std::to_string(in2[0]) +
                                     ", " + std::to_string(in2[1]));
                        RegState in = x86_test_edge_regs(rng, kAll);
                        in.r[RAX] = in2[0];
                        in.r[RCX] = in2[1];
                        RunResult nat = m.run_native(p, in);
                        ASSERT_EQ(nat.vector, -1);
                        RunResult tr = m.run_translated(p, in);
                        ASSERT_EQ(tr.vector, kUD);
                        EXPECT_EQ(tr.eip, kCodeAddr + p.size());
                        for (int i = 0; i < 16; i++) {
                            EXPECT_EQ(tr.regs.r[i], nat.regs.r[i]) << "register " << i;
                        }
                        EXPECT_EQ(tr.regs.flags & insn.defined, nat.regs.flags & insn.defined);
                        if (::testing::Test::HasFailure()) {
                            return;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
