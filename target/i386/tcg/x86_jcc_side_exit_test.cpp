// Conditional branches that a block goes on through: the taken way leaves
// by the block's side exit, the other way carries on in the block. The
// flags and registers on both ways, a fault after a branch not taken, two
// branches in one block, branches back, branches that leave the page or
// sit at its end, and code that rewrites the taken way's block after it was
// chained. Whole blocks and one instruction per block, against the host
// where the host can run the code.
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
    // add edx, ecx; jc +4; setc sil; setz cl; adc edi, ecx
    {"carry on both ways", {0x01, 0xca, 0x72, 0x04, 0x40, 0x0f, 0x92, 0xc6, 0x0f, 0x94, 0xc1, 0x11, 0xcf},
     kAll, -1, false},
    // cmp edi, 2; jb +4; dec edi; rcl esi, 1; setc al: the carry of the
    // compare through the decrement
    {"decrement after a compare", {0x83, 0xff, 0x02, 0x72, 0x04, 0xff, 0xcf, 0xd1, 0xd6, 0x0f, 0x92, 0xc0},
     kAll, -1, false},
    // sub edx, ecx; je +2; inc edx; js +4; setg sil; setc cl; seto al
    {"two branches in a row",
     {0x29, 0xca, 0x74, 0x02, 0xff, 0xc2, 0x78, 0x04, 0x40, 0x0f, 0x9f, 0xc6, 0x0f, 0x92, 0xc1, 0x0f,
      0x90, 0xc0},
     kAll, -1, false},
    // rol ebx, 1; jo +3; setc al; jmp +1; int3; adc esi, ebx: a rotate's
    // flags, then a followed jump
    {"rotate, branch and jump",
     {0xd1, 0xc3, 0x70, 0x03, 0x0f, 0x92, 0xc0, 0xeb, 0x01, 0xcc, 0x11, 0xde}, kAll & ~AF, -1, false},
    // add edx, ecx; jo +3; setc al; mov esi, [r8] (faults: R8 is not
    // canonical)
    {"fault after a branch", {0x01, 0xca, 0x70, 0x03, 0x0f, 0x92, 0xc0, 0x41, 0x8b, 0x30}, kAll, 7, false},
    // dec ecx; jz +4; add edx, ecx; jmp back; setc sil
    {"loop left by a branch forward",
     {0xff, 0xc9, 0x74, 0x04, 0x01, 0xca, 0xeb, 0xf8, 0x40, 0x0f, 0x92, 0xc6}, kAll, -1, true},
    // add edx, ecx; dec ecx; jnz back; setc sil; sbb edi, edx
    {"loop closed by a branch back", {0x01, 0xca, 0xff, 0xc9, 0x75, 0xfa, 0x40, 0x0f, 0x92, 0xc6, 0x19, 0xd7},
     kAll, -1, true},
    // add edx, ecx; jc near into the next page; setc sil; jmp near there;
    // ...; setz cl
    {"branch out of the page",
     x86_test_cat({0x01, 0xca, 0x0f, 0x82, 0xf8, 0x0f, 0x00, 0x00, 0x40, 0x0f, 0x92, 0xc6, 0xe9, 0xef,
                   0x0f, 0x00, 0x00},
                  Bytes(0x1000 - 17, 0xcc), {0x0f, 0x94, 0xc1}),
     kAll, -1, false},
    // add edx, ecx; jmp near to the page's last two bytes; jc +2 there,
    // its other way on the next page; inc edx; setc sil
    {"branch at the page's end",
     x86_test_cat({0x01, 0xca, 0xe9, 0xf7, 0x0f, 0x00, 0x00}, Bytes(0x1000 - 9, 0xcc),
                  {0x72, 0x02, 0xff, 0xc2, 0x40, 0x0f, 0x92, 0xc6}),
     kAll, -1, false},
};

TEST(X86JccSideExit, ProgramsWithBranchesAgreeWithTheHost)
{
    x86_expect_programs_agree_with_host(kPrograms, 79);
}

// In 32-bit protected mode and in real mode (where only a branch with an
// operand-size prefix goes on in its block), whole blocks against one
// instruction per block.
TEST(X86JccSideExit, OtherModesAgreeWithOneInstructionPerBlock)
{
    struct ModeCase {
        int mode;
        Bytes bytes;
    };
    const ModeCase cases[] = {
        // add edx, ecx; jc +3; setc al; setz ah; adc edi, ecx; cmp edi, 2;
        // jb +4; dec edi; rcl esi, 1; setc bl; dec ecx; jnz back to the
        // start
        {32, {0x01, 0xca, 0x72, 0x03, 0x0f, 0x92, 0xc0, 0x0f, 0x94, 0xc4, 0x11, 0xcf, 0x83, 0xff, 0x02,
              0x72, 0x04, 0xff, 0xcf, 0xd1, 0xd6, 0x0f, 0x92, 0xc3, 0xff, 0xc9, 0x75, 0xe4}},
        // add dx, cx; jc +3 (operand size 32); setc al; setz cl; adc di,
        // cx; cmp di, 2; jb +4; dec di; rcl si, 1; setc bl
        {16, {0x01, 0xca, 0x66, 0x0f, 0x82, 0x03, 0x00, 0x00, 0x00, 0x0f, 0x92, 0xc0, 0x0f, 0x94, 0xc1,
              0x11, 0xcf, 0x83, 0xff, 0x02, 0x72, 0x04, 0x4f, 0xd1, 0xd6, 0x90, 0x0f, 0x92, 0xc3}},
    };
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(80);
    for (const ModeCase &c : cases) {
        for (int round = 0; round < 40; round++) {
            SCOPED_TRACE("mode " + std::to_string(c.mode) + ", round " + std::to_string(round));
            RegState in = x86_test_edge_regs(rng, kAll);
            for (int i = 0; i < 16; i++) {
                in.r[i] &= c.mode == 16 ? 0xffffu : 0xffffffffu;
            }
            in.r[RSP] = c.mode == 16 ? 0x8000 : (uint32_t)kStackTop;
            in.r[RCX] = 1 + rng() % 20;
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

// A loop whose branch leaves through the side exit into a block that adds
// to EDX; the way not taken rewrites that block's immediate and loops again:
// the chained side exit must lead to the rewritten code (the host cannot
// run this, its code is not writable).
TEST(X86JccSideExit, BlockBehindTheSideExitRewrittenRunsAsRewritten)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const Bytes code = {
        0xff, 0xc9,                                // 0: dec ecx
        0x75, 0x12,                                // 2: jnz 22
        0xff, 0xce,                                // 4: dec esi
        0x74, 0x13,                                // 6: jz 27
        0xc6, 0x05, 0x09, 0x00, 0x00, 0x00, 0x41,  // 8: mov byte [rip+9], 0x41 (the byte at 24)
        0xb9, 0x03, 0x00, 0x00, 0x00,              // 15: mov ecx, 3
        0xeb, 0xea,                                // 20: jmp 0
        0x83, 0xc2, 0x01,                          // 22: add edx, 1
        0xeb, 0xe5,                                // 25: jmp 0
    };                                             // 27: ud2
    for (uint32_t shape : {0u, 1u}) {
        X86ScopedCflags block_shape(m, shape);
        SCOPED_TRACE(shape ? "one instruction per block" : "whole blocks");
        RegState in = {};
        in.r[RSP] = kStackTop;
        in.r[RCX] = 5;
        in.r[RSI] = 2;
        RunResult tr = m.run_translated(code, in);
        ASSERT_EQ(tr.vector, kUD);
        EXPECT_EQ(tr.eip, kCodeAddr + code.size());
        // Four passes with 1, then two with 0x41.
        EXPECT_EQ(tr.regs.r[RDX], 4u + 2 * 0x41);
        EXPECT_EQ(tr.regs.r[RCX], 0u);
        EXPECT_EQ(tr.regs.r[RSI], 0u);
    }
}

// A branch whose way the optimizer works out (ECX is a known constant), with
// code that loops within its instruction behind it: a repeated store and a
// locked negation. Taken, the code behind is never run; not taken, it runs.
TEST(X86JccSideExit, LoopingInstructionsBehindADecidedBranch)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    for (uint8_t jcc : {0x72, 0x73}) {  // jb (always taken), jae (never)
        const Bytes code = {
            0xbf, 0x00, 0x00, 0x10, 0x40,  // 0: mov edi, kDataAddr
            0x31, 0xc9,                    // 5: xor ecx, ecx
            0xff, 0xc1,                    // 7: inc ecx
            0x83, 0xf9, 0x05,              // 9: cmp ecx, 5
            jcc, 0x0a,                     // 12: jb/jae 24
            0xb8, 0xaa, 0x55, 0xaa, 0x55,  // 14: mov eax, 0x55aa55aa
            0xf3, 0xab,                    // 19: rep stosd
            0xf0, 0xf7, 0x1f,              // 21: lock neg dword [rdi]
            0x8d, 0x14, 0x0f,              // 24: lea edx, [rdi + rcx]
        };
        const bool taken = jcc == 0x72;
        for (uint32_t shape : {0u, 1u}) {
            X86ScopedCflags block_shape(m, shape);
            SCOPED_TRACE(std::string(taken ? "taken" : "not taken") +
                         (shape ? ", one instruction per block" : ""));
            uint32_t *data = m.data_word();
            data[0] = 0x11111111;
            data[1] = 7;
            RegState in = {};
            in.r[RSP] = kStackTop;
            in.r[RAX] = 0x1234;
            RunResult tr = m.run_translated(code, in);
            ASSERT_EQ(tr.vector, kUD);
            EXPECT_EQ(tr.eip, kCodeAddr + code.size());
            if (taken) {
                EXPECT_EQ(tr.regs.r[RAX], 0x1234u);
                EXPECT_EQ(tr.regs.r[RCX], 1u);
                EXPECT_EQ(tr.regs.r[RDI], kDataAddr);
                EXPECT_EQ(tr.regs.r[RDX], kDataAddr + 1);
                EXPECT_EQ(data[0], 0x11111111u);
                EXPECT_EQ(data[1], 7u);
            } else {
                EXPECT_EQ(tr.regs.r[RAX], 0x55aa55aau);
                EXPECT_EQ(tr.regs.r[RCX], 0u);
                EXPECT_EQ(tr.regs.r[RDI], kDataAddr + 4);
                EXPECT_EQ(tr.regs.r[RDX], kDataAddr + 4);
                EXPECT_EQ(data[0], 0x55aa55aau);
                EXPECT_EQ(data[1], (uint32_t)-7);
            }
        }
    }
}

}  // namespace
