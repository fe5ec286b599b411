// Rotates by a constant leave CF and OF and keep the other flags of the
// instruction before them: every kind of flag producer, then a rotate of
// every width and count, then every kind of flag reader (or an instruction
// that replaces the flags, or one that faults), run in this process and
// under the translator from the same registers; whole blocks and one
// instruction per block.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8 };
constexpr uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t kAll = CF | PF | AF | ZF | SF | OF;
constexpr int kUD = 6, kGP = 13, kPF = 14;

using Bytes = std::vector<uint8_t>;

// An instruction that sets the flags in a kind of its own (EDX, ECX in),
// with the flags it defines.
struct Producer {
    const char *name;
    Bytes bytes;
    uint64_t defined;
};

const Producer kProducers[] = {
    {"none", {}, kAll},                                  // the block's entry kind
    {"add", {0x01, 0xca}, kAll},                         // add edx, ecx
    {"sub8", {0x28, 0xca}, kAll},                        // sub dl, cl
    {"adc64", {0x48, 0x11, 0xca}, kAll},                 // adc rdx, rcx
    {"sbb16", {0x66, 0x19, 0xca}, kAll},                 // sbb dx, cx
    {"inc", {0xff, 0xc2}, kAll},                         // inc edx
    {"dec8", {0xfe, 0xca}, kAll},                        // dec dl
    {"neg64", {0x48, 0xf7, 0xda}, kAll},                 // neg rdx
    {"and", {0x21, 0xca}, kAll & ~AF},                   // and edx, ecx
    {"xor8", {0x30, 0xca}, kAll & ~AF},                  // xor dl, cl
    {"or16", {0x66, 0x09, 0xca}, kAll & ~AF},            // or dx, cx
    {"test64", {0x48, 0x85, 0xca}, kAll & ~AF},          // test rdx, rcx
    {"xor; rol", {0x31, 0xca, 0xc1, 0xc2, 0x0b}, kAll & ~(AF | OF)},  // xor edx, ecx; rol edx, 11
    {"shl1", {0xd1, 0xe2}, kAll & ~AF},                  // shl edx, 1
    {"imul", {0x0f, 0xaf, 0xd1}, CF | OF},               // imul edx, ecx
    {"stc", {0xf9}, kAll},                               // stc
    {"cmp64", {0x48, 0x39, 0xca}, kAll},                 // cmp rdx, rcx
    {"rol", {0xc1, 0xc2, 0x03}, kAll & ~OF},             // rol edx, 3: a rotate before
};

// A rotate: ROL or ROR of EAX (or of the dword at RBX) at a width.
struct Rotate {
    std::string name;
    Bytes bytes;
    int width;
    unsigned count;  // masked as the processor masks it
    bool memory;
};

std::vector<Rotate> rotates()
{
    static const Bytes prefix[4] = {{}, {0x66}, {}, {0x48}};
    std::vector<Rotate> out;
    for (int right = 0; right < 2; right++) {
        for (int w = 0; w < 4; w++) {
            int width = 8 << w;
            uint8_t reg = (uint8_t)(0xc0 | (right << 3));
            std::string n = std::string(right ? "ror" : "rol") + std::to_string(width);
            for (unsigned k : {0u, 1u, 2u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u}) {
                unsigned masked = k & (width == 64 ? 63u : 31u);
                Bytes b = prefix[w];
                b.insert(b.end(), {(uint8_t)(w == 0 ? 0xc0 : 0xc1), reg, (uint8_t)k});
                out.push_back({n + " " + std::to_string(k), b, width, masked, false});
            }
            Bytes one = prefix[w];
            one.insert(one.end(), {(uint8_t)(w == 0 ? 0xd0 : 0xd1), reg});
            out.push_back({n + " 1 (short form)", one, width, 1, false});
        }
        for (unsigned k : {1u, 5u, 32u}) {
            Bytes m = {0xc1, (uint8_t)(0x03 | (right << 3)), (uint8_t)k};  // [rbx]
            out.push_back({std::string(right ? "ror" : "rol") + " m32 " + std::to_string(k), m, 32,
                           k & 31u, true});
        }
    }
    return out;
}

// What follows the rotate: a reader of flags, an instruction that replaces
// them, one that leaves them, or a load that faults (R8 is not canonical).
struct Follower {
    const char *name;
    Bytes bytes;
    uint64_t needs;     // flags its result depends on
    uint64_t replaces;  // flags defined after it whatever came before (0: none)
    bool faults;
};

const Follower kFollowers[] = {
    {"end", {}, 0, 0, false},
    {"pushf", {0x9c, 0x5e}, 0, 0, false},                       // pushf; pop rsi
    {"setb", {0x40, 0x0f, 0x92, 0xc6}, CF, 0, false},           // setb sil
    {"setz", {0x40, 0x0f, 0x94, 0xc6}, ZF, 0, false},
    {"setbe", {0x40, 0x0f, 0x96, 0xc6}, CF | ZF, 0, false},
    {"sets", {0x40, 0x0f, 0x98, 0xc6}, SF, 0, false},
    {"setp", {0x40, 0x0f, 0x9a, 0xc6}, PF, 0, false},
    {"seto", {0x40, 0x0f, 0x90, 0xc6}, OF, 0, false},
    {"setl", {0x40, 0x0f, 0x9c, 0xc6}, SF | OF, 0, false},
    {"setle", {0x40, 0x0f, 0x9e, 0xc6}, SF | OF | ZF, 0, false},
    {"adc", {0x11, 0xfe}, CF, 0, false},                        // adc esi, edi
    {"cmovb", {0x0f, 0x42, 0xf7}, CF, 0, false},                // cmovb esi, edi
    {"cmovnz", {0x0f, 0x45, 0xf7}, ZF, 0, false},               // cmovnz esi, edi
    {"jz", {0x74, 0x02, 0xff, 0xc6}, ZF, 0, false},             // jz +2; inc esi
    {"jo", {0x70, 0x02, 0xff, 0xc6}, OF, 0, false},             // jo +2; inc esi
    {"lea", {0x8d, 0x34, 0x3e}, 0, 0, false},                   // lea esi, [rsi+rdi]
    {"rol again", {0xc1, 0xc6, 0x07}, 0, 0, false},             // rol esi, 7
    {"ror; setz", {0xd1, 0xce, 0x40, 0x0f, 0x94, 0xc7}, ZF, 0, false},  // ror esi, 1; setz dil
    {"ror; pushf", {0xd1, 0xce, 0x9c, 0x5f}, 0, 0, false},      // ror esi, 1; pushf; pop rdi
    {"rol16; seto", {0x66, 0xc1, 0xc6, 0x03, 0x40, 0x0f, 0x90, 0xc7}, 0, 0, false},  // rol si, 3; seto dil
    {"rcl", {0xd1, 0xd6}, CF, 0, false},                        // rcl esi, 1
    {"rcr64", {0x48, 0xd1, 0xde}, CF, 0, false},                // rcr rsi, 1
    {"sbb", {0x19, 0xfe}, CF, 0, false},                        // sbb esi, edi
    {"cmc", {0xf5}, CF, 0, false},                              // cmc
    {"jb", {0x72, 0x02, 0xff, 0xc6}, CF, 0, false},             // jb +2; inc esi
    {"cmovo", {0x0f, 0x40, 0xf7}, OF, 0, false},                // cmovo esi, edi
    {"lahf", {0x9f, 0x80, 0xe4, 0xc5}, CF | PF | ZF | SF, kAll & ~AF, false},  // lahf; and ah, 0xc5
    {"setle m faults", {0x41, 0x0f, 0x9e, 0x00}, 0, 0, true},   // setle [r8]
    {"xor", {0x31, 0xfe}, 0, kAll & ~AF, false},                // xor esi, edi
    {"add", {0x01, 0xfe}, 0, kAll, false},                      // add esi, edi
    {"sub8", {0x40, 0x28, 0xfe}, 0, kAll, false},               // sub sil, dil
    {"cmp m", {0x3b, 0x33}, 0, kAll, false},                    // cmp esi, [rbx]
    {"load faults", {0x41, 0x8b, 0x30}, 0, 0, true},            // mov esi, [r8]
    {"add m faults", {0x41, 0x03, 0x30}, 0, 0, true},           // add esi, [r8]
};

uint64_t flags_after_rotate(uint64_t before, const Rotate &r)
{
    if (r.count == 0) {
        return before;
    }
    return (before & ~(CF | OF)) | CF | (r.count == 1 ? OF : 0);
}

// Every producer of PRODUCERS, then every rotate, then every follower, in
// whole blocks and one instruction per block, counting the runs in RUNS.
void run_producers(const std::vector<const Producer *> &producers, std::mt19937_64 &rng, int &runs)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const std::vector<Rotate> rots = rotates();
    for (uint32_t shape : {0u, 1u}) {
        X86ScopedCflags block_shape(m, shape);
        for (const Producer *pp : producers) {
            const Producer &p = *pp;
            for (const Rotate &r : rots) {
                for (const Follower &f : kFollowers) {
                    uint64_t rotated = flags_after_rotate(p.defined, r);
                    if ((f.needs & ~rotated) != 0) {
                        continue;  // the follower reads a flag the rotate leaves undefined
                    }
                    SCOPED_TRACE(std::string(p.name) + "; " + r.name + "; " + f.name +
                                 (shape ? " (one instruction per block)" : ""));
                    RegState in = x86_test_edge_regs(rng, kAll);
                    in.r[R8] = 0x8000000000000000ull;
                    uint32_t word = (uint32_t)rng();
                    uint64_t defined = f.replaces ? f.replaces : rotated;

                    RunResult nat;
                    if (f.faults) {
                        // The host's fault leaves no registers to compare: the
                        // state at the fault is that of the run without the
                        // faulting instruction.
                        *m.data_word() = word;
                        nat = m.run_native(x86_test_cat(p.bytes, r.bytes, {}), in);
                        ASSERT_EQ(nat.vector, -1);
                    } else {
                        *m.data_word() = word;
                        nat = m.run_native(x86_test_cat(p.bytes, r.bytes, f.bytes), in);
                        ASSERT_EQ(nat.vector, -1);
                    }
                    uint32_t nat_word = *m.data_word();
                    *m.data_word() = word;
                    RunResult tr = m.run_translated(x86_test_cat(p.bytes, r.bytes, f.bytes), in);
                    runs++;
                    if (f.faults) {
                        // The test machine maps nothing outside its RAM.
                        ASSERT_TRUE(tr.vector == kGP || tr.vector == kPF) << tr.vector;
                        EXPECT_EQ(tr.eip, kCodeAddr + p.bytes.size() + r.bytes.size());
                    } else {
                        ASSERT_EQ(tr.vector, kUD);
                    }
                    EXPECT_EQ(*m.data_word(), nat_word);
                    for (int i = 0; i < 16; i++) {
                        if (i == RDI && f.bytes.size() == 4 && f.bytes[2] == 0x9c) {
                            // ror esi, 1; pushf; pop rdi: CF and OF of the
                            // second rotate, the rest as the first left them
                            const uint64_t d = rotated | CF | OF;
                            EXPECT_EQ(tr.regs.r[i] & (d | ~kAll), nat.regs.r[i] & (d | ~kAll));
                            continue;
                        }
                        if (i == RSI && f.bytes.size() == 2 && f.bytes[0] == 0x9c) {
                            // pushf; pop rsi: the defined flags, and the rest as it is
                            EXPECT_EQ(tr.regs.r[i] & (defined | ~kAll), nat.regs.r[i] & (defined | ~kAll));
                            continue;
                        }
                        EXPECT_EQ(tr.regs.r[i], nat.regs.r[i]) << "register " << i;
                    }
                    EXPECT_EQ(tr.regs.flags & defined, nat.regs.flags & defined);
                    if (::testing::Test::HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

TEST(X86RotateFlags, EveryProducerRotateAndReaderAgreeWithTheHost)
{
    std::mt19937_64 rng(47);
    std::vector<const Producer *> all;
    for (const Producer &p : kProducers) {
        all.push_back(&p);
    }
    int runs = 0;
    run_producers(all, rng, runs);
    EXPECT_GT(runs, 10000);
}

// A rotate after a logic result of its own size keeps the rotated value in
// the record by default; the logic producers again with CF and OF worked
// out at the rotate (ORVIK_TCG_ROTATE_FLAGS=0).
TEST(X86RotateFlags, LogicProducersAgreeWithTheRotatedValueNotKept)
{
    X86TestMachine::get();  // its start-up reads the switches from the environment
    X86ScopedSwitch off(x86_rotate_kind, false);
    std::mt19937_64 rng(48);
    std::vector<const Producer *> logic;
    for (const Producer &p : kProducers) {
        if (strcmp(p.name, "and") == 0 || strcmp(p.name, "xor8") == 0 || strcmp(p.name, "or16") == 0 ||
            strcmp(p.name, "test64") == 0 || strcmp(p.name, "xor; rol") == 0) {
            logic.push_back(&p);
        }
    }
    ASSERT_EQ(logic.size(), 5u);
    int runs = 0;
    run_producers(logic, rng, runs);
    EXPECT_GT(runs, 3000);
}

}  // namespace
