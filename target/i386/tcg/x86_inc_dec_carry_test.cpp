// INC and DEC at the start of a block, where the kind of the flags is known
// only at run time: CF is taken from the instruction before, inline when
// the run-time kind is the one the block was translated under and by the
// run-time helper when it is another. Each producer pair runs once with
// the first producer (the block translated under its kind) and once with
// the second over the same blocks; both against this process.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10 };
constexpr uint64_t kAll = 0x8d5;  // CF PF AF ZF SF OF
constexpr int kUD = 6;

using Bytes = std::vector<uint8_t>;

// Flag producers (EDX, ECX in) whose CF is defined, one per kind of record.
struct Producer {
    const char *name;
    Bytes bytes;
};

const Producer kProducers[] = {
    {"add", {0x01, 0xca}},                // add edx, ecx
    {"sub8", {0x28, 0xca}},               // sub dl, cl
    {"cmp64", {0x48, 0x39, 0xca}},        // cmp rdx, rcx
    {"adc64", {0x48, 0x11, 0xca}},        // adc rdx, rcx
    {"sbb16", {0x66, 0x19, 0xca}},        // sbb dx, cx
    {"inc", {0xff, 0xc2}},                // inc edx (CF from the entry flags)
    {"dec8", {0xfe, 0xca}},               // dec dl
    {"and", {0x21, 0xca}},                // and edx, ecx
    {"shl1", {0xd1, 0xe2}},               // shl edx, 1
    {"sar1", {0x48, 0xd1, 0xfa}},         // sar rdx, 1
    {"imul", {0x0f, 0xaf, 0xd1}},         // imul edx, ecx
    {"stc", {0xf9}},                      // stc
    {"rol", {0xc1, 0xc2, 0x03}},          // rol edx, 3
};

// The INC or DEC that starts the block after the producer's.
struct Target {
    const char *name;
    Bytes bytes;
};

const Target kTargets[] = {
    {"inc edx", {0xff, 0xc2}},
    {"dec edx", {0xff, 0xca}},
    {"inc rdx", {0x48, 0xff, 0xc2}},
    {"dec r10", {0x49, 0xff, 0xca}},
    {"inc dx", {0x66, 0xff, 0xc2}},
    {"dec dl", {0xfe, 0xca}},
    {"inc dh", {0xfe, 0xc6}},
    {"dec m32", {0xff, 0x0b}},            // dec dword [rbx]
};

// test r9d, r9d; jnz B; A; jmp T; B: B; jmp T; T: target; pushf; pop rsi
Bytes program(const Producer &a, const Producer &b, const Target &t)
{
    Bytes out = {0x45, 0x85, 0xc9, 0x75, (uint8_t)(a.bytes.size() + 2)};
    out.insert(out.end(), a.bytes.begin(), a.bytes.end());
    out.insert(out.end(), {0xeb, (uint8_t)(b.bytes.size() + 2)});
    out.insert(out.end(), b.bytes.begin(), b.bytes.end());
    out.insert(out.end(), {0xeb, 0x00});
    out.insert(out.end(), t.bytes.begin(), t.bytes.end());
    out.insert(out.end(), {0x9c, 0x5e});
    return out;
}

TEST(X86IncDecCarry, GuessedAndOtherKindsAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(11);
    int runs = 0;
    for (uint32_t shape : {0u, 1u}) {
        X86ScopedCflags block_shape(m, shape);
        for (const Producer &a : kProducers) {
            for (const Producer &b : kProducers) {
                for (const Target &t : kTargets) {
                    Bytes code = program(a, b, t);
                    // First the blocks translated under A's kind, then the
                    // same blocks entered with B's.
                    for (int second = 0; second < 2; second++) {
                        SCOPED_TRACE(std::string(a.name) + " then " + b.name + "; " + t.name +
                                     (second ? " (second producer)" : "") +
                                     (shape ? " (one instruction per block)" : ""));
                        RegState in = x86_test_edge_regs(rng, kAll);
                        in.r[R9] = (uint64_t)second;
                        uint32_t word = (uint32_t)rng();
                        *m.data_word() = word;
                        RunResult nat = m.run_native(code, in);
                        ASSERT_EQ(nat.vector, -1);
                        uint32_t nat_word = *m.data_word();
                        *m.data_word() = word;
                        RunResult tr = m.run_translated(code, in, true, second == 0);
                        runs++;
                        ASSERT_EQ(tr.vector, kUD);
                        EXPECT_EQ(*m.data_word(), nat_word);
                        // Every flag is defined: CF by the producer, the rest by
                        // the INC or DEC (RSI holds them as PUSHF stored them).
                        x86_test_expect_regs(tr, nat, kAll);
                        if (::testing::Test::HasFailure()) {
                            return;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 5000);
}

// What follows the INC or DEC in its block: an instruction that replaces
// every flag first (the carry is never worked out), one that reads CF, one
// that leaves the flags, one with a memory operand, and one that faults
// (the flags at the fault include the carry).
struct Consumer {
    const char *name;
    Bytes bytes;
    bool faults;
};

const Consumer kConsumers[] = {
    {"cmp", {0x39, 0xca}, false},         // cmp edx, ecx
    {"adc", {0x11, 0xca}, false},         // adc edx, ecx
    {"setc", {0x0f, 0x92, 0xc0}, false},  // setc al
    {"mov", {0x89, 0xd0}, false},         // mov eax, edx
    {"add m32", {0x01, 0x13}, false},     // add [rbx], edx
    {"fault", {0x41, 0x8b, 0x30}, true},  // mov esi, [r8] (R8 not canonical)
};

// jmp S; T: target; consumer; pushf; pop rsi; jmp E; S: test r9d, r9d;
// jnz B; A; jmp T; B: B; jmp T; E: the jumps back to T start its block.
Bytes consumer_program(const Producer &a, const Producer &b, const Target &t, const Consumer &c)
{
    Bytes tail = x86_test_cat(t.bytes, c.bytes, {0x9c, 0x5e});
    Bytes body = {0x45, 0x85, 0xc9, 0x75, (uint8_t)(a.bytes.size() + 2)};
    body.insert(body.end(), a.bytes.begin(), a.bytes.end());
    size_t t_at = 2;
    size_t jmp_a_end = 2 + tail.size() + 2 + body.size() + 2;
    body.insert(body.end(), {0xeb, (uint8_t)(int8_t)(t_at - jmp_a_end)});
    body.insert(body.end(), b.bytes.begin(), b.bytes.end());
    size_t jmp_b_end = jmp_a_end + b.bytes.size() + 2;
    body.insert(body.end(), {0xeb, (uint8_t)(int8_t)(t_at - jmp_b_end)});
    Bytes out = {0xeb, (uint8_t)(tail.size() + 2)};
    out.insert(out.end(), tail.begin(), tail.end());
    out.insert(out.end(), {0xeb, (uint8_t)body.size()});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(X86IncDecCarry, CarryLeftForTheNextInstructionAgreesWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(12);
    const int n = sizeof(kProducers) / sizeof(kProducers[0]);
    for (int ai = 0; ai < n; ai++) {
        const Producer &a = kProducers[ai];
        const Producer &b = kProducers[(ai + 5) % n];
        for (const Target &t : kTargets) {
            for (const Consumer &c : kConsumers) {
                Bytes code = consumer_program(a, b, t, c);
                for (int second = 0; second < 2; second++) {
                    SCOPED_TRACE(std::string(a.name) + " then " + b.name + "; " + t.name + "; " +
                                 c.name + (second ? " (second producer)" : ""));
                    RegState in = x86_test_edge_regs(rng, kAll);
                    in.r[R9] = (uint64_t)second;
                    in.r[R8] = 0x8000000000000000ull;
                    uint32_t word = (uint32_t)rng();
                    // At a fault one instruction per block: the carry is
                    // stored at the end of the INC's own block.
                    RunResult ref = x86_test_reference_run(m, code, in, word, c.faults);
                    ASSERT_TRUE(c.faults ? ref.vector == 13 || ref.vector == 14 : ref.vector == -1)
                        << ref.vector;
                    const uint32_t ref_word = *m.data_word();
                    *m.data_word() = word;
                    RunResult tr = m.run_translated(code, in, true, second == 0);
                    if (c.faults) {
                        ASSERT_EQ(tr.vector, ref.vector);
                        EXPECT_EQ(tr.eip, ref.eip);
                    } else {
                        ASSERT_EQ(tr.vector, kUD);
                    }
                    EXPECT_EQ(*m.data_word(), ref_word);
                    x86_test_expect_regs(tr, ref, kAll);
                    if (::testing::Test::HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

}  // namespace
