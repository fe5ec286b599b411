// Registers read whole or by their low half after the instruction before
// wrote them: a 32-bit write (whose upper half the translator may know to
// be zero and read without an extension) or a write of the whole register
// (after which nothing of that is known), then a reader of the register as
// a 32- or 64-bit operand, then readers of every flag; run in this process
// and under the translator from the same registers, whole blocks and one
// instruction per block.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP };
constexpr uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t kAll = CF | PF | AF | ZF | SF | OF;
constexpr int kUD = 6;

using Bytes = std::vector<uint8_t>;

struct Piece {
    const char *name;
    Bytes bytes;
};

// Writes of EAX/RAX (from RDX, RCX, which start with both halves set).
const Piece kWriters[] = {
    {"none", {}},
    {"mov eax, edx", {0x89, 0xd0}},
    {"add eax, edx", {0x01, 0xd0}},
    {"xor eax, edx", {0x31, 0xd0}},
    {"rol eax, 7", {0xc1, 0xc0, 0x07}},
    {"lea eax, [rdx+rcx]", {0x8d, 0x04, 0x0a}},
    {"mov eax, imm", {0xb8, 0x21, 0x43, 0x65, 0x87}},
    {"mov eax, edx; not rax", {0x89, 0xd0, 0x48, 0xf7, 0xd0}},
    {"xor eax, edx; add rax, rcx", {0x31, 0xd0, 0x48, 0x01, 0xc8}},
    {"mov eax, edx; mov rax, rcx", {0x89, 0xd0, 0x48, 0x89, 0xc8}},
    {"mov eax, edx; mov ax, cx", {0x89, 0xd0, 0x66, 0x89, 0xc8}},
    {"mov eax, edx; mov ah, cl", {0x89, 0xd0, 0x88, 0xcc}},
    {"mov eax, edx; xchg rax, rcx", {0x89, 0xd0, 0x48, 0x91}},
    {"mov eax, edx; test ecx, ecx; cmovnz rax, rcx",
     {0x89, 0xd0, 0x85, 0xc9, 0x48, 0x0f, 0x45, 0xc1}},
    {"mov eax, edx; push rcx; pop rax", {0x89, 0xd0, 0x51, 0x58}},
    {"mov eax, edx; rol rax, 33", {0x89, 0xd0, 0x48, 0xc1, 0xc0, 0x21}},
    {"mov eax, edx; bswap rax", {0x89, 0xd0, 0x48, 0x0f, 0xc8}},
    {"mov eax, edx; imul rax, rcx", {0x89, 0xd0, 0x48, 0x0f, 0xaf, 0xc1}},
    {"mov eax, edx; lea rax, [rax+rcx]", {0x89, 0xd0, 0x48, 0x8d, 0x04, 0x08}},
    {"mov eax, edx; movsxd rax, ecx", {0x89, 0xd0, 0x48, 0x63, 0xc1}},
    {"mov eax, edx; lock xadd [rbp], rax", {0x89, 0xd0, 0xf0, 0x48, 0x0f, 0xc1, 0x45, 0x00}},
    {"mov eax, edx; mov rbx, rax; add rbx, rcx", {0x89, 0xd0, 0x48, 0x89, 0xc3, 0x48, 0x01, 0xcb}},
};

// Readers of EAX/RAX, with the flags they define.
struct Reader {
    const char *name;
    Bytes bytes;
    uint64_t defined;
};

const Reader kReaders[] = {
    {"add ebx, eax", {0x01, 0xc3}, kAll},
    {"sub ebx, eax", {0x29, 0xc3}, kAll},
    {"cmp ebx, eax", {0x39, 0xc3}, kAll},
    {"and ebx, eax", {0x21, 0xc3}, kAll & ~AF},
    {"or ebx, eax", {0x09, 0xc3}, kAll & ~AF},
    {"xor ebx, eax", {0x31, 0xc3}, kAll & ~AF},
    {"add rbx, rax", {0x48, 0x01, 0xc3}, kAll},
    {"cmp rbx, rax", {0x48, 0x39, 0xc3}, kAll},
    {"sub eax, ebx", {0x29, 0xd8}, kAll},
    {"add eax, 5", {0x83, 0xc0, 0x05}, kAll},
    {"cmp eax, 0x80000000", {0x3d, 0x00, 0x00, 0x00, 0x80}, kAll},
    {"add eax, eax", {0x01, 0xc0}, kAll},
    {"mov ecx, eax", {0x89, 0xc1}, 0},
    {"lea ecx, [rax+rbx]", {0x8d, 0x0c, 0x18}, 0},
    {"rol eax, 3", {0xc1, 0xc0, 0x03}, CF},
    {"sub [rbp], eax", {0x29, 0x45, 0x00}, kAll},
};

// Every flag into a register of its own, then the whole register file is
// compared.
const Bytes kFlagReaders = {
    0x40, 0x0f, 0x92, 0xc6,  // setb sil
    0x40, 0x0f, 0x90, 0xc7,  // seto dil
    0x41, 0x0f, 0x94, 0xc0,  // setz r8b
    0x41, 0x0f, 0x98, 0xc1,  // sets r9b
    0x41, 0x0f, 0x9a, 0xc2,  // setp r10b
    0x41, 0x0f, 0x96, 0xc3,  // setbe r11b
    0x41, 0x0f, 0x9c, 0xc4,  // setl r12b
    0x41, 0x0f, 0x9e, 0xc5,  // setle r13b
};

// The registers the flag readers write, by the flag each reads (for
// readers that leave some flags undefined).
struct FlagRegister {
    int reg;
    uint64_t needs;
};
const FlagRegister kFlagRegisters[] = {
    {6, CF}, {7, OF}, {8, ZF}, {9, SF}, {10, PF}, {11, CF | ZF}, {12, SF | OF}, {13, ZF | SF | OF},
};

TEST(X86RegisterHalves, EveryWriterAndReaderAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(32);
    int runs = 0;
    for (uint32_t shape : {0u, 1u}) {
        X86ScopedCflags block_shape(m, shape);
        for (const Piece &w : kWriters) {
            for (const Reader &r : kReaders) {
                for (int seed = 0; seed < 4; seed++) {
                    SCOPED_TRACE(std::string(w.name) + "; " + r.name + " #" + std::to_string(seed) +
                                 (shape ? " (one instruction per block)" : ""));
                    RegState in = x86_test_edge_regs(rng, kAll);
                    in.r[RSP] = kStackTop;
                    // Both halves of every source set, the low half at an edge
                    // on some seeds.
                    in.r[RCX] |= 0x8000000100000000ull;
                    in.r[RDX] |= 0x4000000200000000ull;
                    if (seed & 1) {
                        in.r[RDX] = (in.r[RDX] & ~0xffffffffull) | 0xffffffffull;
                    }
                    in.r[RBX] = (in.r[RBX] & ~0xffffffffull) |
                                (seed & 2 ? 0x80000000ull : (uint32_t)in.r[RBX]);
                    // [RBP]: a quadword of the data area, set alike for both runs.
                    in.r[RBP] = kDataAddr;
                    const uint64_t word = rng();
                    uint64_t *data = (uint64_t *)m.data_word();
                    const Bytes code = x86_test_cat(w.bytes, r.bytes, kFlagReaders);
                    *data = word;
                    RunResult nat = m.run_native(code, in);
                    ASSERT_EQ(nat.vector, -1);
                    const uint64_t nat_word = *data;
                    *data = word;
                    RunResult tr = m.run_translated(code, in);
                    EXPECT_EQ(*data, nat_word);
                    runs++;
                    ASSERT_EQ(tr.vector, kUD);
                    for (int i = 0; i < 16; i++) {
                        bool flag_reg = false;
                        for (const FlagRegister &f : kFlagRegisters) {
                            if (f.reg == i) {
                                flag_reg = true;
                                if ((f.needs & ~r.defined) == 0 && r.defined) {
                                    EXPECT_EQ(tr.regs.r[i], nat.regs.r[i]) << "register " << i;
                                } else {
                                    EXPECT_EQ(tr.regs.r[i] & ~0xffull, nat.regs.r[i] & ~0xffull)
                                        << "register " << i;
                                }
                            }
                        }
                        if (!flag_reg) {
                            EXPECT_EQ(tr.regs.r[i], nat.regs.r[i]) << "register " << i;
                        }
                    }
                    EXPECT_EQ(tr.regs.flags & r.defined, nat.regs.flags & r.defined);
                    if (::testing::Test::HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 2000);
}

}  // namespace
