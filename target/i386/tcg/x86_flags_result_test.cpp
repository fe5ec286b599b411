// The flags of a 32-bit operation written back to a register, read by the
// instructions after it: in its block (conditions, carry, conditional move,
// PUSHF), after a branch inside the block and in the next block. The flags
// record takes the register itself as the result (zero-extended), so every
// reader must see the same flags as from the 64-bit sum or difference
// before it; wraps, borrows and carries out of bit 31 come from the edge
// values of the inputs. Against this process, whole blocks and one
// instruction per block.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_machine.h"

namespace {

constexpr uint64_t kAll = 0x8d5;  // CF PF AF ZF SF OF
constexpr int kUD = 6;

using Bytes = std::vector<uint8_t>;

struct Snippet {
    const char *name;
    Bytes bytes;
};

// EDX, ECX and the word at [RBX] in; a result in a register.
const Snippet kProducers[] = {
    {"add", {0x01, 0xca}},                // add edx, ecx
    {"add -1", {0x83, 0xc2, 0xff}},       // add edx, -1
    {"add m32", {0x03, 0x13}},            // add edx, [rbx]
    {"sub", {0x29, 0xca}},                // sub edx, ecx
    {"sub 1", {0x83, 0xea, 0x01}},        // sub edx, 1
    {"sub itself", {0x29, 0xd2}},         // sub edx, edx
    {"and", {0x21, 0xca}},                // and edx, ecx
    {"or", {0x09, 0xca}},                 // or edx, ecx
    {"xor", {0x31, 0xca}},                // xor edx, ecx
    {"xor itself", {0x31, 0xd2}},         // xor edx, edx
    {"inc", {0xff, 0xc2}},                // inc edx
    {"dec", {0xff, 0xca}},                // dec edx
    {"dec r10d", {0x41, 0xff, 0xca}},     // dec r10d
    {"add r10d", {0x41, 0x01, 0xca}},     // add r10d, ecx
    {"neg", {0xf7, 0xda}},                // neg edx
    {"adc", {0x11, 0xca}},                // adc edx, ecx
    {"sbb", {0x19, 0xca}},                // sbb edx, ecx
    {"shl 1", {0xd1, 0xe2}},              // shl edx, 1
    {"add64", {0x48, 0x01, 0xca}},        // add rdx, rcx
    {"sub16", {0x66, 0x29, 0xca}},        // sub dx, cx
    {"add m32 dst", {0x01, 0x0b}},        // add [rbx], ecx
};

const Snippet kConsumers[] = {
    {"none", {}},
    {"setz", {0x41, 0x0f, 0x94, 0xc0}},   // setz r8b
    {"sets", {0x41, 0x0f, 0x98, 0xc0}},   // sets r8b
    {"setc", {0x41, 0x0f, 0x92, 0xc0}},   // setc r8b
    {"seto", {0x41, 0x0f, 0x90, 0xc0}},   // seto r8b
    {"setp", {0x41, 0x0f, 0x9a, 0xc0}},   // setp r8b
    {"setbe", {0x41, 0x0f, 0x96, 0xc0}},  // setbe r8b
    {"setl", {0x41, 0x0f, 0x9c, 0xc0}},   // setl r8b
    {"setle", {0x41, 0x0f, 0x9e, 0xc0}},  // setle r8b
    {"cmovz", {0x44, 0x0f, 0x44, 0xc1}},  // cmovz r8d, ecx
    {"adc", {0x45, 0x11, 0xc8}},          // adc r8d, r9d
    {"jz", {0x74, 0x03, 0x41, 0xb0, 0x01}},  // jz +3; mov r8b, 1
    {"jnz", {0x75, 0x03, 0x41, 0xb0, 0x01}}, // jnz +3; mov r8b, 1
    {"next block", {0xeb, 0x00}},         // jmp +0
};

TEST(X86FlagsResult, ThirtyTwoBitResultsInRegistersAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(77);
    int runs = 0;
    for (uint32_t shape : {0u, 1u}) {
        X86ScopedCflags block_shape(m, shape);
        for (const Snippet &p : kProducers) {
            for (const Snippet &c : kConsumers) {
                // producer; consumer; pushf; pop rsi
                Bytes code = x86_test_cat(p.bytes, c.bytes, {0x9c, 0x5e});
                for (int r = 0; r < 24; r++) {
                    SCOPED_TRACE(std::string(p.name) + "; " + c.name + " run " +
                                 std::to_string(r) + (shape ? " (one instruction per block)" : ""));
                    RegState in = x86_test_edge_regs(rng, kAll);
                    uint32_t word = (uint32_t)in.r[7];
                    *m.data_word() = word;
                    RunResult nat = m.run_native(code, in);
                    ASSERT_EQ(nat.vector, -1);
                    uint32_t nat_word = *m.data_word();
                    *m.data_word() = word;
                    RunResult tr = m.run_translated(code, in);
                    runs++;
                    ASSERT_EQ(tr.vector, kUD);
                    EXPECT_EQ(*m.data_word(), nat_word);
                    for (int i = 0; i < 16; i++) {
                        if (i == 6) {
                            continue;  // RSI: the flags as PUSHF stored them
                        }
                        EXPECT_EQ(tr.regs.r[i], nat.regs.r[i]) << "register " << i;
                    }
                    // AF aside (the logic operations leave it undefined).
                    EXPECT_EQ(tr.regs.r[6] & kAll & ~(uint64_t)0x10,
                              nat.regs.r[6] & kAll & ~(uint64_t)0x10);
                    EXPECT_EQ(tr.regs.flags & kAll & ~(uint64_t)0x10,
                              nat.regs.flags & kAll & ~(uint64_t)0x10);
                    if (::testing::Test::HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 10000);
}

}  // namespace
