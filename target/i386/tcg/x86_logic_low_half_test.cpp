// 32-bit AND, OR and XOR of two general registers whose upper halves are
// set: the second source is read whole (no extension of its own) with the
// translator's switch on, and extended first with it off. Each producer
// (the forms that take the shortcut, a CRC step's XOR of a table word into
// the register the next step shifts, and forms that do not: ADD and SUB,
// 8-, 16- and 64-bit, memory, TEST, a source that is the register written)
// then a reader of the flags, then PUSHF, against this process, in whole
// blocks and in blocks of one and two instructions, both ways, also with
// the first source extended (ORVIK_TCG_ARITH_LOW_HALF=0); and each before
// an access that faults or a load, against the code run one instruction a
// block with both switches off: the state at the fault holds the result
// and the flags of the logic row.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/x86_test_machine.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10 };
constexpr uint64_t kAll = 0x8d5;  // CF PF AF ZF SF OF
constexpr int kUD = 6;

using Bytes = std::vector<uint8_t>;

struct Insn {
    const char *name;
    Bytes bytes;
    uint64_t undefined = 0;  // flags the reader leaves undefined
};

const Insn kProducers[] = {
    {"xor edx, ecx", {0x31, 0xca}},
    {"and edx, ecx", {0x21, 0xca}},
    {"or edx, ecx", {0x09, 0xca}},
    {"xor ecx, edx (reg form)", {0x33, 0xca}},
    {"and eax, r9d", {0x44, 0x21, 0xc8}},
    {"or r9d, r10d", {0x45, 0x09, 0xd1}},
    {"xor r10d, eax", {0x41, 0x31, 0xc2}},
    {"shr ecx, 8; xor ecx, edx", {0xc1, 0xe9, 0x08, 0x31, 0xd1}},
    {"xor edx, ecx; movzx edx, dl; xor ecx, edx",
     {0x31, 0xca, 0x0f, 0xb6, 0xd2, 0x31, 0xd1}},
    {"and edx, ecx; add edx, eax", {0x21, 0xca, 0x01, 0xc2}},
    {"xor eax, ecx; xor eax, edx", {0x31, 0xc8, 0x31, 0xd0}},
    {"mov eax, ecx; or eax, edx", {0x89, 0xc8, 0x09, 0xd0}},
    {"xor edx, edx", {0x31, 0xd2}},
    {"xor ecx, ecx; or ecx, edx", {0x31, 0xc9, 0x09, 0xd1}},
    {"add edx, ecx", {0x01, 0xca}},
    {"sub edx, ecx", {0x29, 0xca}},
    {"test edx, ecx", {0x85, 0xca}},
    {"xor dx, cx", {0x66, 0x31, 0xca}},
    {"xor dl, cl", {0x30, 0xca}},
    {"xor ah, cl", {0x30, 0xcc}},
    {"xor rdx, rcx", {0x48, 0x31, 0xca}},
    {"xor [rbx], edx", {0x31, 0x13}},
    {"xor edx, [rbx]", {0x33, 0x13}},
};

const Insn kFollowers[] = {
    {"none", {}},
    {"setz", {0x41, 0x0f, 0x94, 0xc0}},   // setz r8b
    {"sets", {0x41, 0x0f, 0x98, 0xc0}},   // sets r8b
    {"setp", {0x41, 0x0f, 0x9a, 0xc0}},   // setp r8b
    {"setl", {0x41, 0x0f, 0x9c, 0xc0}},   // setl r8b
    {"setbe", {0x41, 0x0f, 0x96, 0xc0}},  // setbe r8b
    {"adc", {0x11, 0xcf}},                // adc edi, ecx
    {"jz", {0x74, 0x04, 0x45, 0x8d, 0x49, 0x01}},  // jz +4; lea r9d, [r9 + 1]
    {"cmovs", {0x48, 0x0f, 0x48, 0xfa}},  // cmovs rdi, rdx
    {"shl 64", {0x48, 0xd1, 0xe2}, 0x10},  // shl rdx, 1 (reads the whole register)
    {"mov 64", {0x48, 0x89, 0xcf}},       // mov rdi, rcx (reads the whole register)
};

RegState upper_set_regs(std::mt19937_64 &rng)
{
    RegState in = x86_test_edge_regs(rng, kAll);
    for (int r : {RAX, RCX, RDX, R9, R10}) {
        in.r[r] = (in.r[r] & 0xffffffffull) | (rng() | 1ull << 40) << 32;
    }
    return in;
}

std::string shape_name(uint32_t shape)
{
    return shape ? std::to_string(shape) + " per block" : "whole";
}

// PRODUCER, FOLLOWER and PUSHF (its flags into RSI) under the translator
// in the machine's block shape, against this process. False at a failure.
bool agrees_with_host(X86TestMachine &m, std::mt19937_64 &rng, const Insn &p, const Insn &f)
{
    Bytes code = x86_test_cat(p.bytes, f.bytes, {0x9c, 0x5e});  // pushf; pop rsi
    RegState in = upper_set_regs(rng);
    const uint32_t word = (uint32_t)rng();
    *m.data_word() = word;
    RunResult ref = m.run_native(code, in);
    EXPECT_EQ(ref.vector, -1);
    const uint32_t ref_word = *m.data_word();
    *m.data_word() = word;
    RunResult tr = m.run_translated(code, in);
    EXPECT_EQ(tr.vector, kUD);
    EXPECT_EQ(*m.data_word(), ref_word);
    const uint64_t defined = kAll & ~f.undefined;
    for (int i = 0; i < 16; i++) {
        const uint64_t mask = i == RSI ? ~(kAll & ~defined) : ~0ull;
        EXPECT_EQ(tr.regs.r[i] & mask, ref.regs.r[i] & mask) << "register " << i;
    }
    EXPECT_EQ(tr.regs.flags & defined, ref.regs.flags & defined);
    return !::testing::Test::HasFailure();
}

}  // namespace

TEST(X86LogicLowHalf, BothWaysAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0x10c1c);
    int runs = 0;
    for (int position = 0; position < 3; position++) {
        const bool on = position != 1, first = position != 2;
        X86ScopedSwitch sw(x86_logic_low_half, on), first_sw(x86_arith_low_half, first);
        const std::string name = std::string(on ? "" : ", switch off") +
                                 (first ? "" : ", the first source extended");
        for (uint32_t shape : {0u, 1u, 2u}) {
            X86ScopedCflags block_shape(m, shape);
            for (const Insn &p : kProducers) {
                for (const Insn &f : kFollowers) {
                    for (int round = 0; round < 3; round++) {
                        SCOPED_TRACE(std::string(p.name) + "; " + f.name + " (" +
                                     shape_name(shape) + name + "), round " +
                                     std::to_string(round));
                        runs++;
                        if (!agrees_with_host(m, rng, p, f)) {
                            return;
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(runs, (int)(3 * 3 * std::size(kProducers) * std::size(kFollowers) * 3));
}

// Each producer, then a store through a pointer that is not canonical (a
// protection fault: the registers and the flags record as the logic row
// left them) or a load from the data word, the switch on, in whole blocks
// and in blocks of one and two instructions, against both switches off
// with one instruction a block.
TEST(X86LogicLowHalf, BeforeAFaultTheStateIsTheOneInstructionABlocksOne)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0x10c1d);
    const Bytes kAfter[] = {
        {0x41, 0x89, 0x13},        // mov [r11], edx (faults)
        {0x41, 0x89, 0x0b},        // mov [r11], ecx (faults)
        {0x8b, 0x1c, 0x25, 0x00, 0x00, 0x10, 0x40},  // mov ebx, [kDataAddr]
    };
    static_assert(kDataAddr == 0x40100000);
    int runs = 0;
    for (const Insn &p : kProducers) {
        for (const Bytes &after : kAfter) {
            Bytes code = x86_test_cat(p.bytes, after, {0x9c, 0x5e});
            RegState in = upper_set_regs(rng);
            in.r[11] = 1ull << 63;
            const uint32_t word = (uint32_t)rng();
            RunResult ref;
            {
                X86ScopedSwitch off(x86_logic_low_half, false), first(x86_arith_low_half, false);
                X86ScopedCflags one_insn(m, 1u);
                *m.data_word() = word;
                ref = m.run_translated(code, in);
            }
            ASSERT_NE(ref.vector, -1);
            const uint32_t ref_word = *m.data_word();
            for (uint32_t shape : {0u, 1u, 2u}) {
                SCOPED_TRACE(std::string(p.name) + " (" + shape_name(shape) + ")");
                X86ScopedSwitch on(x86_logic_low_half, true), first(x86_arith_low_half, true);
                X86ScopedCflags block_shape(m, shape);
                *m.data_word() = word;
                RunResult tr = m.run_translated(code, in);
                runs++;
                EXPECT_EQ(tr.vector, ref.vector);
                EXPECT_EQ(tr.eip, ref.eip);
                EXPECT_EQ(*m.data_word(), ref_word);
                x86_test_expect_regs(tr, ref, kAll);
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
    EXPECT_EQ(runs, (int)(std::size(kProducers) * std::size(kAfter) * 3));
}
