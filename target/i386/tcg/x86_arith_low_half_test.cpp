// 32-bit arithmetic and logic into a general register whose sources have
// upper halves set: the first source is read whole (no extension of its
// own) when the translator's switch is on, and cleared first when it is
// off. Each producer of a table (32-bit forms that take the shortcut, and
// the 8-, 16-, 64-bit, memory, CMP and TEST forms that do not), then a
// reader of the flags from a table, then PUSHF, against this process, in
// whole blocks and in blocks of one and two instructions, both ways; and
// in 32-bit protected mode against the translation the switch off makes.
// The same for 32-bit AND, OR and XOR whose second source is read whole
// (x86_logic_low_half), also with the first source extended, and before
// a fault against the code run one instruction a block.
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
    uint64_t undefined = 0;  // flags the instruction leaves undefined
};

const Insn kProducers[] = {
    {"add eax, imm32", {0x05, 0x61, 0xc8, 0x86, 0xf9}},
    {"add ecx, imm8", {0x83, 0xc1, 0x85}},
    {"add edx, ecx", {0x01, 0xca}},
    {"add ecx, edx (reg form)", {0x03, 0xca}},
    {"add edx, edx", {0x01, 0xd2}},
    {"and edx, ecx", {0x21, 0xca}},
    {"or edx, ecx", {0x09, 0xca}},
    {"xor edx, ecx", {0x31, 0xca}},
    {"and edx, imm32", {0x81, 0xe2, 0x0f, 0xf0, 0x00, 0x80}},
    {"or ecx, imm8", {0x83, 0xc9, 0x80}},
    {"xor eax, imm32", {0x35, 0x01, 0x00, 0x00, 0x80}},
    {"xor r9d, r10d", {0x45, 0x31, 0xd1}},
    {"add r10d, eax", {0x41, 0x01, 0xc2}},
    {"sub edx, ecx", {0x29, 0xca}},
    {"cmp edx, ecx", {0x39, 0xca}},
    {"test edx, ecx", {0x85, 0xca}},
    {"add dx, cx", {0x66, 0x01, 0xca}},
    {"add dl, cl", {0x00, 0xca}},
    {"add ah, cl", {0x00, 0xcc}},
    {"xor cx, 0x8001", {0x66, 0x81, 0xf1, 0x01, 0x80}},
    {"add rdx, rcx", {0x48, 0x01, 0xca}},
    {"add [rbx], edx", {0x01, 0x13}},
    {"add edx, [rbx]", {0x03, 0x13}},
    {"mov eax, ecx; add eax, edx", {0x89, 0xc8, 0x01, 0xd0}},
};

// Readers of the flags the producer leaves (conditions worked out inline
// and by the record), a writer of the register read again, and nothing.
const Insn kFollowers[] = {
    {"none", {}},
    {"setb", {0x41, 0x0f, 0x92, 0xc0}},   // setb r8b
    {"setz", {0x41, 0x0f, 0x94, 0xc0}},   // setz r8b
    {"sets", {0x41, 0x0f, 0x98, 0xc0}},   // sets r8b
    {"seto", {0x41, 0x0f, 0x90, 0xc0}},   // seto r8b
    {"setl", {0x41, 0x0f, 0x9c, 0xc0}},   // setl r8b
    {"setle", {0x41, 0x0f, 0x9e, 0xc0}},  // setle r8b
    {"setbe", {0x41, 0x0f, 0x96, 0xc0}},  // setbe r8b
    {"setp", {0x41, 0x0f, 0x9a, 0xc0}},   // setp r8b
    {"adc", {0x11, 0xcf}},                // adc edi, ecx
    {"jz", {0x74, 0x04, 0x45, 0x8d, 0x49, 0x01}},  // jz +4; lea r9d, [r9 + 1]
    {"jbe", {0x76, 0x04, 0x45, 0x8d, 0x49, 0x01}},  // jbe +4; lea r9d, [r9 + 1]
    {"cmovs", {0x48, 0x0f, 0x48, 0xfa}},  // cmovs rdi, rdx
    {"shl 64", {0x48, 0xd1, 0xe2}, 0x10},  // shl rdx, 1 (reads the whole register)
    {"mov 64", {0x48, 0x89, 0xcf}},       // mov rdi, rcx (reads the whole register)
};

// PRODUCER, then FOLLOWER, then PUSHF (its flags into RSI) under the
// translator in the machine's block shape, against this process, from
// registers whose upper halves are never clear (so that a value read whole
// differs from its extension) and whose low halves are at their edges now
// and then. False at a failure.
bool agrees_with_host(X86TestMachine &m, std::mt19937_64 &rng, const Insn &p, const Insn &f)
{
    // pushf; pop rsi
    Bytes code = x86_test_cat(p.bytes, f.bytes, {0x9c, 0x5e});
    RegState in = x86_test_edge_regs(rng, kAll);
    for (int r : {RAX, RCX, RDX, R9, R10}) {
        in.r[r] = (in.r[r] & 0xffffffffull) | (rng() | 1ull << 40) << 32;
    }
    const uint32_t word = (uint32_t)rng();
    *m.data_word() = word;
    RunResult ref = m.run_native(code, in);
    EXPECT_EQ(ref.vector, -1);
    const uint32_t ref_word = *m.data_word();
    *m.data_word() = word;
    RunResult tr = m.run_translated(code, in);
    EXPECT_EQ(tr.vector, kUD);
    EXPECT_EQ(*m.data_word(), ref_word);
    // A flag the reader leaves undefined is left out in RSI and the state.
    const uint64_t defined = kAll & ~f.undefined;
    for (int i = 0; i < 16; i++) {
        const uint64_t mask = i == RSI ? ~(kAll & ~defined) : ~0ull;
        EXPECT_EQ(tr.regs.r[i] & mask, ref.regs.r[i] & mask) << "register " << i;
    }
    EXPECT_EQ(tr.regs.flags & defined, ref.regs.flags & defined);
    return !::testing::Test::HasFailure();
}

std::string shape_name(uint32_t shape)
{
    return shape ? std::to_string(shape) + " per block" : "whole";
}

// Every producer of PRODUCERS with every follower, ROUNDS times each, in
// whole blocks and in blocks of one and two instructions, against this
// process (agrees_with_host); POSITION names the switches' positions in
// the trace. Adds the programs run to RUNS; false at a failure.
template <size_t N>
bool producers_agree_with_host(X86TestMachine &m, std::mt19937_64 &rng,
                               const Insn (&producers)[N], int rounds,
                               const std::string &position, int *runs)
{
    for (uint32_t shape : {0u, 1u, 2u}) {
        X86ScopedCflags block_shape(m, shape);
        for (const Insn &p : producers) {
            for (const Insn &f : kFollowers) {
                for (int round = 0; round < rounds; round++) {
                    SCOPED_TRACE(std::string(p.name) + "; " + f.name + " (" + shape_name(shape) +
                                 position + "), round " + std::to_string(round));
                    ++*runs;
                    if (!agrees_with_host(m, rng, p, f)) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

TEST(X86ArithLowHalf, BothWaysAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0x10a1f);
    int runs = 0;
    for (bool on : {true, false}) {
        X86ScopedSwitch sw(x86_arith_low_half, on);
        if (!producers_agree_with_host(m, rng, kProducers, 3, on ? "" : ", switch off", &runs)) {
            return;
        }
    }
    EXPECT_GT(runs, 3000);
}

// A 32-bit result written back to a general register as one op of the
// code generator (tcg_z32_op, tcg_z32_rotate): the plain arithmetic and
// logic rows, LEA, INC, DEC and rotates by a constant, among them
// constants the host would take in a byte form, a register combined with
// itself and registers with upper halves set, then a reader of the flags
// and PUSHF, in whole blocks and in blocks of one and two instructions, in
// the four positions of the two switches, against this process.
const Insn kZ32Producers[] = {
    {"add eax, imm32", {0x05, 0x61, 0xc8, 0x86, 0xf9}},
    {"add edx, ecx", {0x01, 0xca}},
    {"sub edx, ecx", {0x29, 0xca}},
    {"sub ecx, imm8", {0x83, 0xe9, 0x85}},
    {"and edx, ecx", {0x21, 0xca}},
    {"and edx, imm32 0xffffff00", {0x81, 0xe2, 0x00, 0xff, 0xff, 0xff}},
    {"and ecx, imm32 0xff", {0x81, 0xe1, 0xff, 0x00, 0x00, 0x00}},
    {"or edx, ecx", {0x09, 0xca}},
    {"or ecx, imm32 0x80", {0x81, 0xc9, 0x80, 0x00, 0x00, 0x00}},
    {"or edx, imm32 0xff", {0x81, 0xca, 0xff, 0x00, 0x00, 0x00}},
    {"xor edx, ecx", {0x31, 0xca}},
    {"xor eax, imm32 0x90", {0x35, 0x90, 0x00, 0x00, 0x00}},
    {"xor ecx, imm8 -1", {0x83, 0xf1, 0xff}},
    {"xor eax, eax", {0x31, 0xc0}},
    {"sub edx, edx", {0x29, 0xd2}},
    {"and ecx, ecx", {0x21, 0xc9}},
    {"or edx, edx", {0x09, 0xd2}},
    {"xor r9d, r10d", {0x45, 0x31, 0xd1}},
    {"lea ecx, [rcx + rdx]", {0x8d, 0x0c, 0x11}},
    {"lea eax, [rdx + rcx * 4 + 0x12345678]", {0x8d, 0x84, 0x8a, 0x78, 0x56, 0x34, 0x12}},
    {"lea edx, [rdx - 1]", {0x8d, 0x52, 0xff}},
    {"lea r9d, [r10 + r9]", {0x47, 0x8d, 0x0c, 0x0a}},
    {"lea ecx, [ecx + edx] (32-bit address)", {0x67, 0x8d, 0x0c, 0x11}},
    {"add edx, ecx; lea eax, [rdx + rdx]", {0x01, 0xca, 0x8d, 0x04, 0x12}},
    {"xor eax, eax; add eax, ecx", {0x31, 0xc0, 0x01, 0xc8}},
    {"inc ecx", {0xff, 0xc1}},
    {"dec edx", {0xff, 0xca}},
    {"inc r9d", {0x41, 0xff, 0xc1}},
    {"dec eax; inc eax", {0xff, 0xc8, 0xff, 0xc0}},
    {"add edx, ecx; inc edx", {0x01, 0xca, 0xff, 0xc2}},
    {"sub eax, imm8 3", {0x83, 0xe8, 0x03}},
    {"mov eax, 0xfffffff0; add eax, 0x20 (folded)", {0xb8, 0xf0, 0xff, 0xff, 0xff, 0x83, 0xc0, 0x20}},
    {"mov edx, 5; sub edx, 7 (folded)", {0xba, 0x05, 0x00, 0x00, 0x00, 0x83, 0xea, 0x07}},
    {"mov ecx, 0x80000001; rol ecx, 4 (folded)", {0xb9, 0x01, 0x00, 0x00, 0x80, 0xc1, 0xc1, 0x04}},
    {"mov eax, 0x90; or eax, ecx", {0xb8, 0x90, 0x00, 0x00, 0x00, 0x09, 0xc8}},
    {"rol eax, 5", {0xc1, 0xc0, 0x05}},
    {"ror ecx, 31", {0xc1, 0xc9, 0x1f}},
    {"rol edx, 1", {0xd1, 0xc2}},
    {"ror r9d, 1", {0x41, 0xd1, 0xc9}},
    {"rol eax, 37 (count masked)", {0xc1, 0xc0, 0x25}},
    {"rol edx, 32 (no change)", {0xc1, 0xc2, 0x20}},
    {"add eax, ecx; rol eax, 7", {0x01, 0xc8, 0xc1, 0xc0, 0x07}},
    {"rol dword [rbx], 5", {0xc1, 0x03, 0x05}},
    {"ror dword [rbx], 9", {0xc1, 0x0b, 0x09}},
};

TEST(X86ArithLowHalf, WritebackAsOneOpAgreesWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0x2032);
    int runs = 0;
    for (int position = 0; position < 4; position++) {
        const bool on = position & 1, rotate = position & 2;
        X86ScopedSwitch sw(tcg_z32_op, on), rot(tcg_z32_rotate, rotate);
        const std::string name = std::string(on ? "" : ", ops off") + (rotate ? "" : ", rotates off");
        if (!producers_agree_with_host(m, rng, kZ32Producers, 2, name, &runs)) {
            return;
        }
    }
    EXPECT_GT(runs, 10000);
}

// The switches of a writeback as one op, all in one position.
struct Z32Switches {
    explicit Z32Switches(bool on) : op(tcg_z32_op, on), rotate(tcg_z32_rotate, on) {}
    X86ScopedSwitch op, rotate;
};

// The switches of the logic rows read whole, with the first source's.
struct LogicSwitches {
    explicit LogicSwitches(bool on) : logic(x86_logic_low_half, on), first(x86_arith_low_half, on)
    {
    }
    X86ScopedSwitch logic, first;
};

// Each producer, then a store through a pointer that is not canonical (a
// protection fault, the register written and the flags record visible in
// the state at the fault) or a load from the data word: SWITCHES on, in
// whole blocks and in blocks of one and two instructions, against them
// off with one instruction a block.
template <class Switches, size_t N>
void expect_the_one_insn_state_before_a_fault(uint64_t seed, const Insn (&producers)[N])
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(seed);
    const Bytes kAfter[] = {
        {0x41, 0x89, 0x03},        // mov [r11], eax (faults)
        {0x41, 0x89, 0x13},        // mov [r11], edx (faults)
        {0x41, 0x89, 0x0b},        // mov [r11], ecx (faults)
        {0x8b, 0x1c, 0x25, 0x00, 0x00, 0x10, 0x40},  // mov ebx, [kDataAddr]
    };
    static_assert(kDataAddr == 0x40100000);
    for (const Insn &p : producers) {
        for (const Bytes &after : kAfter) {
            Bytes code = x86_test_cat(p.bytes, after, {0x9c, 0x5e});
            RegState in = x86_test_edge_regs(rng, kAll);
            for (int r : {RAX, RCX, RDX, R9, R10}) {
                in.r[r] = (in.r[r] & 0xffffffffull) | (rng() | 1ull << 40) << 32;
            }
            in.r[11] = 1ull << 63;
            const uint32_t word = (uint32_t)rng();
            RunResult ref;
            {
                Switches off(false);
                X86ScopedCflags one_insn(m, 1u);
                *m.data_word() = word;
                ref = m.run_translated(code, in);
            }
            ASSERT_NE(ref.vector, -1);
            const uint32_t ref_word = *m.data_word();
            for (uint32_t shape : {0u, 1u, 2u}) {
                SCOPED_TRACE(std::string(p.name) + " (" + shape_name(shape) + ")");
                Switches on(true);
                X86ScopedCflags block_shape(m, shape);
                *m.data_word() = word;
                RunResult tr = m.run_translated(code, in);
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
}

TEST(X86ArithLowHalf, WritebackAsOneOpBeforeAFault)
{
    expect_the_one_insn_state_before_a_fault<Z32Switches>(0x2033, kZ32Producers);
}

// The logic rows whose second source is read whole (a CRC step's XOR of
// a table word into the register the next step shifts among them) and
// forms that do not take it: ADD and SUB, 8-, 16- and 64-bit, memory,
// TEST, a source that is the register written.
const Insn kLogicProducers[] = {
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
        if (!producers_agree_with_host(m, rng, kLogicProducers, 3, name, &runs)) {
            return;
        }
    }
}

TEST(X86LogicLowHalf, BeforeAFaultTheStateIsTheOneInstructionABlocksOne)
{
    expect_the_one_insn_state_before_a_fault<LogicSwitches>(0x10c1d, kLogicProducers);
}

// The same rows in 32-bit protected mode, where the upper halves a 64-bit
// mode left stay in the registers: each program under the switch, in
// whole blocks and in blocks of one and two instructions, against the old
// way (the switch off, one instruction per block).
const Insn kProducers32[] = {
    {"add eax, imm32", {0x05, 0x61, 0xc8, 0x86, 0xf9}},
    {"add ecx, imm8", {0x83, 0xc1, 0x85}},
    {"add edx, ecx", {0x01, 0xca}},
    {"add ecx, edx (reg form)", {0x03, 0xca}},
    {"add edx, edx", {0x01, 0xd2}},
    {"and edx, ecx", {0x21, 0xca}},
    {"or edx, ecx", {0x09, 0xca}},
    {"xor edx, ecx", {0x31, 0xca}},
    {"and edx, imm32", {0x81, 0xe2, 0x0f, 0xf0, 0x00, 0x80}},
    {"xor eax, imm32", {0x35, 0x01, 0x00, 0x00, 0x80}},
    {"sub edx, ecx", {0x29, 0xca}},
    {"cmp edx, ecx", {0x39, 0xca}},
    {"test edx, ecx", {0x85, 0xca}},
    {"add dx, cx", {0x66, 0x01, 0xca}},
    {"add ah, cl", {0x00, 0xcc}},
    {"add [ebx], edx", {0x01, 0x13}},
    {"mov eax, ecx; add eax, edx", {0x89, 0xc8, 0x01, 0xd0}},
};

const Insn kFollowers32[] = {
    {"none", {}},
    {"setb", {0x0f, 0x92, 0xc3}},   // setb bl
    {"setz", {0x0f, 0x94, 0xc3}},   // setz bl
    {"sets", {0x0f, 0x98, 0xc3}},   // sets bl
    {"seto", {0x0f, 0x90, 0xc3}},   // seto bl
    {"setl", {0x0f, 0x9c, 0xc3}},   // setl bl
    {"setle", {0x0f, 0x9e, 0xc3}},  // setle bl
    {"setbe", {0x0f, 0x96, 0xc3}},  // setbe bl
    {"setp", {0x0f, 0x9a, 0xc3}},   // setp bl
    {"adc", {0x11, 0xcf}},          // adc edi, ecx
    {"jz", {0x74, 0x02, 0x89, 0xf7}},   // jz +2; mov edi, esi
    {"jbe", {0x76, 0x02, 0x89, 0xf7}},  // jbe +2; mov edi, esi
    {"cmovs", {0x0f, 0x48, 0xfa}},      // cmovs edi, edx
};

TEST(X86ArithLowHalf, ProtectedModeAgreesWithTheOldWay)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 32;
    std::mt19937_64 rng(0x10a20);
    int runs = 0;
    for (const Insn &p : kProducers32) {
        for (const Insn &f : kFollowers32) {
            for (int round = 0; round < 3; round++) {
                // pushf; pop esi
                Bytes code = x86_test_cat(p.bytes, f.bytes, {0x9c, 0x5e});
                RegState in = x86_test_edge_regs(rng, kAll);
                for (int r : {RAX, RCX, RDX}) {
                    in.r[r] = (in.r[r] & 0xffffffffull) | (rng() | 1ull << 40) << 32;
                }
                const uint32_t word = (uint32_t)rng();
                RunResult ref;
                {
                    X86ScopedSwitch off(x86_arith_low_half, false);
                    X86ScopedCflags one_insn(m, 1u);
                    *m.data_word() = word;
                    ref = m.run_translated(code, in);
                }
                ASSERT_EQ(ref.vector, kUD);
                const uint32_t ref_word = *m.data_word();
                for (uint32_t shape : {0u, 1u, 2u}) {
                    SCOPED_TRACE(std::string(p.name) + "; " + f.name + " (" + shape_name(shape) +
                                 "), round " + std::to_string(round));
                    X86ScopedSwitch on(x86_arith_low_half, true);
                    X86ScopedCflags block_shape(m, shape);
                    *m.data_word() = word;
                    RunResult tr = m.run_translated(code, in);
                    runs++;
                    ASSERT_EQ(tr.vector, kUD);
                    EXPECT_EQ(tr.eip, ref.eip);
                    EXPECT_EQ(*m.data_word(), ref_word);
                    x86_test_expect_regs(tr, ref, kAll);
                    if (::testing::Test::HasFailure()) {
                        m.mode = 64;
                        return;
                    }
                }
            }
        }
    }
    m.mode = 64;
    EXPECT_GT(runs, 1500);
}

}  // namespace
