// Direct jumps forward within a page, which a block goes on through: the
// flags and registers on both sides, a fault after the jump, jumps that
// leave the page or go back, and a store that rewrites the code at the
// jump's target before the jump runs. Whole blocks and one instruction per
// block, against the host where the host can run the code.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/x86_host_programs.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8 };
constexpr uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t kAll = CF | PF | AF | ZF | SF | OF;
constexpr int kUD = 6, kGP = 13, kPF = 14;
constexpr uint64_t kNotCanonical = 0x8000000000000000ull;

using Bytes = std::vector<uint8_t>;

using Program = X86HostProgram;

const std::vector<Program> kPrograms = {
    // add edx, ecx; jmp +3; int3 x3; setc sil; adc edi, ecx
    {"carry over a jump", {0x01, 0xca, 0xeb, 0x03, 0xcc, 0xcc, 0xcc, 0x40, 0x0f, 0x92, 0xc6, 0x11, 0xcf},
     kAll, -1, false},
    // xor ebx, eax; rol eax, 1; jmp +0; seto sil; sets dil; jmp +1; int3; setp cl
    {"rotate flags over jumps",
     {0x31, 0xc3, 0xd1, 0xc0, 0xeb, 0x00, 0x40, 0x0f, 0x90, 0xc6, 0x40, 0x0f, 0x98, 0xc7, 0xeb, 0x01,
      0xcc, 0x0f, 0x9a, 0xc1},
     kAll & ~AF, -1, false},
    // sub edx, ecx; jmp near +0x200; ...; jbe over a mov; lea
    {"near jump far into the page",
     x86_test_cat({0x29, 0xca, 0xe9, 0x00, 0x02, 0x00, 0x00}, Bytes(0x200, 0xcc),
                  {0x76, 0x05, 0xbe, 0x01, 0x00, 0x00, 0x00, 0x8d, 0x3c, 0x0e}),
     kAll, -1, false},
    // add edx, ecx; jmp +2; int3 x2; mov esi, [r8] (faults: R8 is not canonical)
    {"fault after a jump", {0x01, 0xca, 0xeb, 0x02, 0xcc, 0xcc, 0x41, 0x8b, 0x30}, kAll, 6, false},
    // inc edx; jmp to the page's last bytes; jmp into the next page; setz sil
    {"jumps out of the page",
     x86_test_cat({0xff, 0xc2, 0xe9, 0xf7, 0x0f, 0x00, 0x00}, Bytes(0xff7, 0xcc),
                  {0xeb, 0x05, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0x40, 0x0f, 0x94, 0xc6}),
     kAll, -1, false},
    // dec ecx; jmp +2; int3 x2; jnz back to the start; add edx, ecx: the
    // jump back is not followed
    {"loop of jumps", {0xff, 0xc9, 0xeb, 0x02, 0xcc, 0xcc, 0x75, 0xf8, 0x01, 0xca}, kAll, -1, true},
};

TEST(X86JumpFollow, ProgramsWithForwardJumpsAgreeWithTheHost)
{
    x86_expect_programs_agree_with_host(kPrograms, 77);
}

// In 32-bit protected mode and in real mode (where a jump without an
// operand-size prefix is never followed), whole blocks against one
// instruction per block (which follows nothing).
TEST(X86JumpFollow, OtherModesAgreeWithOneInstructionPerBlock)
{
    struct ModeCase {
        int mode;
        Bytes bytes;
    };
    const ModeCase cases[] = {
        // add edx, ecx; jmp +3; int3 x3; setc al; jmp near +0x100; ...;
        // sbb esi, edi; jmp +0; rol ebx, 1; jmp +1; int3; seto cl;
        // lea edi, [esi+edx]
        {32, x86_test_cat({0x01, 0xca, 0xeb, 0x03, 0xcc, 0xcc, 0xcc, 0x0f, 0x92, 0xc0, 0xe9, 0x00, 0x01,
                           0x00, 0x00},
                          Bytes(0x100, 0xcc),
                          {0x19, 0xfe, 0xeb, 0x00, 0xd1, 0xc3, 0xeb, 0x01, 0xcc, 0x0f, 0x90, 0xc1, 0x8d,
                           0x3c, 0x16})},
        // add dx, cx; jmp +3; int3 x3; setc al; jmp near +0x10 (operand
        // size 32); ...; sbb si, di; rol bx, 1; seto cl
        {16, x86_test_cat({0x01, 0xca, 0xeb, 0x03, 0xcc, 0xcc, 0xcc, 0x0f, 0x92, 0xc0, 0x66, 0xe9, 0x10,
                           0x00, 0x00, 0x00},
                          Bytes(0x10, 0xcc), {0x19, 0xfe, 0xd1, 0xc3, 0x0f, 0x90, 0xc1})},
    };
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(78);
    for (const ModeCase &c : cases) {
        for (int round = 0; round < 40; round++) {
            SCOPED_TRACE("mode " + std::to_string(c.mode) + ", round " + std::to_string(round));
            RegState in = x86_test_edge_regs(rng, kAll);
            for (int i = 0; i < 16; i++) {
                in.r[i] &= c.mode == 16 ? 0xffffu : 0xffffffffu;
            }
            in.r[RSP] = c.mode == 16 ? 0x8000 : (uint32_t)kStackTop;
            m.mode = c.mode;
            RunResult whole = m.run_translated(c.bytes, in);
            RunResult single;
            {
                X86ScopedCflags one_insn(m, 1u);
                single = m.run_translated(c.bytes, in);
            }
            m.mode = 64;
            ASSERT_EQ(whole.vector, kUD);
            ASSERT_EQ(single.vector, kUD);
            EXPECT_EQ(whole.eip, single.eip);
            for (int i = 0; i < 8; i++) {
                EXPECT_EQ(whole.regs.r[i], single.regs.r[i]) << "register " << i;
            }
            EXPECT_EQ(whole.regs.flags & kAll, single.regs.flags & kAll);
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

// A store that rewrites the immediate of the instruction at a jump's
// target, before the jump: the new instruction runs (the host cannot run
// this, its code is not writable).
TEST(X86JumpFollow, CodeRewrittenBeforeTheJumpRunsAsRewritten)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    // mov byte [rip+5], 0x41; jmp +2; int3 x2; mov al, 0x00 (its immediate
    // at offset 12); add al, 1
    const Bytes code = {0xc6, 0x05, 0x05, 0x00, 0x00, 0x00, 0x41, 0xeb, 0x02,
                        0xcc, 0xcc, 0xb0, 0x00, 0x04, 0x01};
    for (uint32_t shape : {0u, 1u}) {
        X86ScopedCflags block_shape(m, shape);
        for (int run = 0; run < 2; run++) {
            SCOPED_TRACE("run " + std::to_string(run) + (shape ? " (one instruction per block)" : ""));
            RegState in = {};
            in.r[RSP] = kStackTop;
            in.r[RAX] = 0x1234567800ull;
            RunResult tr = m.run_translated(code, in);
            ASSERT_EQ(tr.vector, kUD);
            EXPECT_EQ(tr.regs.r[RAX], 0x1234567842ull);
        }
    }
}

}  // namespace
