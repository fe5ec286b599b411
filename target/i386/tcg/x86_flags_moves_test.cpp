// The moves of an instruction's flags into the record wait for what comes
// next: an instruction that replaces every flag first drops them, anything
// else (a reader, a partial writer, a memory operand, a fault, the block's
// end, a branch) makes them before it. A producer of each kind, then two
// instructions from a table, then PUSHF, against this process, in whole
// blocks and in blocks of one and two instructions (so that a block ends
// after each of them); a fault against blocks of one instruction, which
// store every flag at their end.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9 };
constexpr uint64_t kAll = 0x8d5;  // CF PF AF ZF SF OF
constexpr uint64_t kAF = 0x10;
constexpr int kUD = 6;

using Bytes = std::vector<uint8_t>;

struct Insn {
    const char *name;
    Bytes bytes;
    uint64_t undefined;  // flags the instruction leaves undefined
    bool faults;
};

// Flag producers (EDX, ECX and [RBX] in), one per kind of record.
const Insn kProducers[] = {
    {"add", {0x01, 0xca}, 0, false},               // add edx, ecx
    {"sub8", {0x28, 0xca}, 0, false},              // sub dl, cl
    {"cmp64", {0x48, 0x39, 0xca}, 0, false},       // cmp rdx, rcx
    {"adc64", {0x48, 0x11, 0xca}, 0, false},       // adc rdx, rcx
    {"sbb16", {0x66, 0x19, 0xca}, 0, false},       // sbb dx, cx
    {"inc", {0xff, 0xc2}, 0, false},               // inc edx
    {"dec8", {0xfe, 0xca}, 0, false},              // dec dl
    {"and", {0x21, 0xca}, 0, false},               // and edx, ecx
    {"xor64", {0x48, 0x31, 0xca}, 0, false},       // xor rdx, rcx
    {"test8", {0x84, 0xca}, 0, false},             // test dl, cl
    {"neg", {0xf7, 0xda}, 0, false},               // neg edx
    {"shl1", {0xd1, 0xe2}, kAF, false},            // shl edx, 1
    {"sar1", {0x48, 0xd1, 0xfa}, kAF, false},      // sar rdx, 1
    {"add m32", {0x01, 0x13}, 0, false},           // add [rbx], edx
    {"sub imm", {0x81, 0xea, 0x01, 0x00, 0x00, 0x80}, 0, false},  // sub edx, 0x80000001
};

// What follows: instructions that replace every flag first (register and
// immediate operands), readers, writers of some flags, instructions that
// leave the flags, memory operands, a branch and faults.
const Insn kFollowers[] = {
    {"add", {0x01, 0xc8}, 0, false},               // add eax, ecx
    {"sub imm", {0x83, 0xe8, 0x07}, 0, false},     // sub eax, 7
    {"xor self", {0x31, 0xc0}, 0, false},          // xor eax, eax
    {"cmp8", {0x44, 0x38, 0xc1}, 0, false},        // cmp cl, r8b
    {"test16", {0x66, 0x85, 0xd0}, 0, false},      // test ax, dx
    {"or64", {0x48, 0x09, 0xca}, 0, false},        // or rdx, rcx
    {"adc", {0x11, 0xca}, 0, false},               // adc edx, ecx
    {"setc", {0x0f, 0x92, 0xc0}, 0, false},        // setc al
    {"seto", {0x0f, 0x90, 0xc4}, 0, false},        // seto ah
    {"setp", {0x40, 0x0f, 0x9a, 0xc7}, 0, false},  // setp dil
    {"cmovs", {0x0f, 0x48, 0xc1}, 0, false},       // cmovs eax, ecx
    {"jz", {0x74, 0x04, 0x45, 0x8d, 0x49, 0x01}, 0, false},  // jz +4; lea r9d, [r9 + 1]
    {"jl", {0x7c, 0x04, 0x45, 0x8d, 0x49, 0x01}, 0, false},  // jl +4; lea r9d, [r9 + 1]
    {"mov", {0x89, 0xc8}, 0, false},               // mov eax, ecx
    {"lea", {0x8d, 0x04, 0x11}, 0, false},         // lea eax, [rcx + rdx]
    {"inc", {0xff, 0xc0}, 0, false},               // inc eax
    {"rol", {0xc1, 0xc0, 0x03}, 0, false},         // rol eax, 3
    {"bt", {0x0f, 0xba, 0xe1, 0x03}, 0x894, false},  // bt ecx, 3
    {"shl cl", {0xd3, 0xe0}, kAF, false},          // shl eax, cl (maybe by 0)
    {"add m32", {0x01, 0x13}, 0, false},           // add [rbx], edx
    {"cmp m32", {0x3b, 0x0b}, 0, false},           // cmp ecx, [rbx]
    {"fault", {0x41, 0x8b, 0x30}, 0, true},        // mov esi, [r8] (R8 not canonical)
    {"add fault", {0x41, 0x03, 0x00}, 0, true},    // add eax, [r8]
};

TEST(X86FlagsMoves, WaitingMovesAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(23);
    int runs = 0;
    for (uint32_t shape : {0u, 1u, 2u}) {
        X86ScopedCflags block_shape(m, shape);
        for (const Insn &p : kProducers) {
            for (const Insn &a : kFollowers) {
                for (const Insn &b : kFollowers) {
                    const bool faults = a.faults || b.faults;
                    // pushf; pop rsi
                    Bytes code = x86_test_cat(p.bytes, x86_test_cat(a.bytes, b.bytes, {}),
                                              {0x9c, 0x5e});
                    SCOPED_TRACE(std::string(p.name) + "; " + a.name + "; " + b.name + " (" +
                                 (shape ? std::to_string(shape) + " per block" : "whole") + ")");
                    RegState in = x86_test_edge_regs(rng, kAll);
                    in.r[R8] = 0x8000000000000000ull;
                    const uint32_t word = (uint32_t)rng();
                    RunResult ref = x86_test_reference_run(m, code, in, word, faults);
                    ASSERT_TRUE(faults ? ref.vector == 13 || ref.vector == 14 : ref.vector == -1)
                        << ref.vector;
                    const uint32_t ref_word = *m.data_word();
                    *m.data_word() = word;
                    RunResult tr = m.run_translated(code, in);
                    runs++;
                    if (faults) {
                        ASSERT_EQ(tr.vector, ref.vector);
                        EXPECT_EQ(tr.eip, ref.eip);
                    } else {
                        ASSERT_EQ(tr.vector, kUD);
                    }
                    EXPECT_EQ(*m.data_word(), ref_word);
                    // PUSHF put the flags into RSI; a flag some instruction
                    // leaves undefined is left out there and in the state.
                    const uint64_t defined = kAll & ~(p.undefined | a.undefined | b.undefined);
                    for (int i = 0; i < 16; i++) {
                        const uint64_t mask = i == RSI && !faults ? ~(kAll & ~defined) : ~0ull;
                        EXPECT_EQ(tr.regs.r[i] & mask, ref.regs.r[i] & mask) << "register " << i;
                    }
                    EXPECT_EQ(tr.regs.flags & defined, ref.regs.flags & defined);
                    if (::testing::Test::HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 20000);
}

}  // namespace
