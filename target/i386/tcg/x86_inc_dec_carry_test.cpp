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
                        for (int i = 0; i < 16; i++) {
                            EXPECT_EQ(tr.regs.r[i], nat.regs.r[i]) << "register " << i;
                        }
                        EXPECT_EQ(tr.regs.flags & kAll, nat.regs.flags & kAll);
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

}  // namespace
