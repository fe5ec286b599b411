// The state on both ways of a branch that a block goes on through. Before
// the branch the block writes several registers (a wide constant, a small
// one, computed values) and the flags of one kind; the branch leaves what
// the way not taken writes again where it is (host registers, constants),
// and the side exit's code stores it. Each case is forced both ways, and the code after each way reads
// the flags and the registers (or faults at once); every register and flag
// is compared with the host's. Whole blocks and one instruction per block,
// absolute and position-independent blocks (the exits' program counter
// added in its slot, and in a register), with the stores at the side exit
// and the guest accesses' stubs on and off.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "accel/tcg/translation-block.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "tcg/tcg-ldst.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11 };
constexpr uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t kAll = CF | PF | AF | ZF | SF | OF;
constexpr int kUD = 6, kGP = 13, kPF = 14;
constexpr uint64_t kNotCanonical = 0x8000000000000000ull;

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// pushfq; pop r11; and r11d, MASK: the flags at this point, those defined.
Bytes flags_to_r11(uint64_t mask)
{
    return {0x9c, 0x41, 0x5b, 0x41, 0x81, 0xe3, (uint8_t)mask, (uint8_t)(mask >> 8), 0, 0};
}

Bytes mov_r9d(uint8_t v) { return {0x41, 0xb9, v, 0, 0, 0}; }

// set<cc> r11b..r15b for each flag of MASK: the flags read where they are
// (no helper that needs them in memory).
Bytes flags_to_bytes(uint64_t mask)
{
    static const struct {
        uint64_t flag;
        uint8_t cc;
    } kReads[] = {{CF, 0x92}, {ZF, 0x94}, {SF, 0x98}, {OF, 0x90}, {PF, 0x9a}};
    Bytes out;
    uint8_t reg = 0xc3;
    for (const auto &r : kReads) {
        if (mask & r.flag) {
            out.insert(out.end(), {0x41, 0x0f, r.cc, reg++});
        }
    }
    return out;
}

// mov ebx, 1; mov r10d, 2; mov esi, 3: the registers the setup writes,
// written again, so that the way not taken never stores the values they
// had at the branch.
const Bytes kOverwrite = {0xbb, 0x01, 0x00, 0x00, 0x00, 0x41, 0xba, 0x02,
                          0x00, 0x00, 0x00, 0xbe, 0x03, 0x00, 0x00, 0x00};

// Inputs that decide the branch's way.
struct Force {
    std::vector<std::pair<int, uint64_t>> regs;
    uint64_t flags;
};

struct Case {
    const char *name;
    Bytes setup;        // ends with the instruction whose flags the branch reads
    uint8_t jcc;        // short form
    uint64_t defined;   // flags the setup defines, and that each way leaves defined
    Bytes fall, taken;  // each way's code, after the way's marker in R9
    Force take, skip;
    int fault;          // 0: none; 1: the first instruction of the way faults
};

// A wide constant, a small one and a copy, written before the branch.
const Bytes kWrites = {
    0x48, 0xbb, 0xf0, 0xde, 0xbc, 0x9a, 0x78, 0x56, 0x34, 0x12,  // mov rbx, 0x123456789abcdef0
    0x41, 0xba, 0x07, 0x00, 0x00, 0x00,                          // mov r10d, 7
    0x48, 0x8d, 0x34, 0x0a,                                      // lea rsi, [rdx + rcx]
};
const Bytes kFault = {0x41, 0x8b, 0x30};  // mov esi, [r8] (R8 not canonical)

const std::vector<Case> kCases = {
    {"add, carry", cat({kWrites, {0x01, 0xca}}), 0x72, kAll,
     // mov ebx, edx; adc edi, ecx
     {0x89, 0xd3, 0x11, 0xcf},
     // adc rdi, rbx; sbb rsi, rax
     {0x48, 0x11, 0xdf, 0x48, 0x19, 0xc6},
     {{{RDX, 0xffffffff}, {RCX, 1}}, 0},
     {{{RDX, 1}, {RCX, 1}}, CF},
     0},
    {"compare, less", cat({kWrites, {0x4c, 0x6b, 0xd2, 0x03, 0x39, 0xf7}}), 0x7c, kAll,
     // sbb eax, edi; sub esi, edi
     {0x19, 0xf8, 0x29, 0xfe},
     // adc r10, rbx
     {0x49, 0x11, 0xda},
     {{{RDI, 1}, {RDX, 1}, {RCX, 1}}, 0},  // ESI = EDX + ECX
     {{{RDI, 3}, {RDX, 1}, {RCX, 1}}, 0},
     0},
    {"logic, sign", cat({{0xb8, 0x78, 0x56, 0x34, 0x12}, kWrites, {0x21, 0xca}}), 0x78, kAll & ~AF,
     // or eax, edx; xor ebx, ebx
     {0x09, 0xd0, 0x31, 0xdb},
     // add eax, edx
     {0x01, 0xd0},
     {{{RDX, 0x80000000}, {RCX, 0x80000001}}, 0},
     {{{RDX, 1}, {RCX, 3}}, 0},
     0},
    {"increment after a carry", cat({kWrites, {0x48, 0x01, 0xca, 0xff, 0xc6}}), 0x74, kAll,
     // dec edi; adc eax, 0
     {0xff, 0xcf, 0x83, 0xd0, 0x00},
     // adc eax, ebx
     {0x11, 0xd8},
     {{{RDX, ~0ull}, {RCX, 0x100000000ull}}, 0},  // ESI = EDX + ECX
     {{{RDX, ~0ull}, {RCX, 0x100000006ull}}, 0},
     0},
    {"shift by CL", cat({{0x49, 0x89, 0xca, 0x48, 0x89, 0xd6, 0xd3, 0xe2}}), 0x72, CF | PF | ZF | SF,
     // rcl esi, 1; mov edx, esi
     {0xd1, 0xd6, 0x89, 0xf2},
     // rcr rsi, 1
     {0x48, 0xd1, 0xde},
     {{{RCX, 1}, {RDX, 0x80000000}}, 0},
     {{{RCX, 1}, {RDX, 1}}, CF},
     0},
    {"64-bit subtract, overflow",
     cat({{0x49, 0xba, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe}, {0x48, 0x29, 0xd8}}), 0x70, kAll,
     // adc r10, rax; mov rax, rbx
     {0x49, 0x11, 0xc2, 0x48, 0x89, 0xd8},
     // sbb r10, rax
     {0x49, 0x19, 0xc2},
     {{{RAX, 0x8000000000000000ull}, {RBX, 1}}, 0},
     {{{RAX, 5}, {RBX, 1}}, 0},
     0},
    {"add with carry, below or equal", cat({kWrites, {0x48, 0x11, 0xca}}), 0x76, kAll,
     // sbb rdi, rdx
     {0x48, 0x19, 0xd7},
     // adc rdx, rbx
     {0x48, 0x11, 0xda},
     {{{RDX, 0}, {RCX, 0}}, 0},
     {{{RDX, 1}, {RCX, 1}}, 0},
     0},
    {"multiply, overflow", cat({kWrites, {0x0f, 0xaf, 0xc1}}), 0x70, CF | OF,
     // adc edx, eax
     {0x11, 0xc2},
     // sbb ecx, eax
     {0x19, 0xc1},
     {{{RAX, 0x10000}, {RCX, 0x10000}}, 0},
     {{{RAX, 2}, {RCX, 3}}, 0},
     0},
    {"bit test", cat({kWrites, {0x0f, 0xba, 0xe0, 0x05}}), 0x72, CF,
     // adc ebx, 0
     {0x83, 0xd3, 0x00},
     // sbb rbx, 0
     {0x48, 0x83, 0xdb, 0x00},
     {{{RAX, 0x20}}, 0},
     {{{RAX, 0}}, 0},
     0},
    {"fault right after the branch", cat({kWrites, {0x01, 0xca}}), 0x72, kAll, kFault, kFault,
     {{{RDX, 0xffffffff}, {RCX, 1}}, 0},
     {{{RDX, 1}, {RCX, 1}}, CF},
     1},
};

struct Layout {
    Bytes bytes;
    uint64_t taken_at;  // offset of the taken way's code
    uint64_t fall_at;   // offset of the way not taken
};

// setup; jcc T; [mov r9d, 1; set<cc>s; fall; overwrite] jmp E; T: [mov
// r9d, 2; pushfq...; taken]; E: (ud2). The way not taken reads the flags
// and then writes them and the registers again before anything needs them
// in memory; the taken way's block reads them all from memory. A way that
// faults at once has neither marker nor reads before its first
// instruction.
Layout layout(const Case &c)
{
    Bytes fall = c.fault ? c.fall : cat({mov_r9d(1), flags_to_bytes(c.defined), c.fall, kOverwrite});
    Bytes taken = c.fault ? c.taken : cat({mov_r9d(2), flags_to_r11(c.defined), c.taken});
    Layout l;
    l.bytes = cat({c.setup, {c.jcc, (uint8_t)(fall.size() + 2)}, fall, {0xeb, (uint8_t)taken.size()}, taken});
    l.fall_at = c.setup.size() + 2;
    l.taken_at = l.fall_at + fall.size() + 2;
    return l;
}

struct Config {
    const char *name;
    uint32_t cflags;
    bool branch_sync, access_sync;
    bool add_mem = true;
};

const Config kConfigs[] = {
    {"whole blocks", 0, true, true},
    {"position-independent blocks", CF_PC_RELATIVE, true, true},
    {"accesses store before", 0, true, false},
    {"branch stores before", 0, false, true},
    {"one instruction per block", 1u, true, true},
    {"one instruction per block, position-independent", 1u | CF_PC_RELATIVE, true, true},
    {"position-independent, the PC added in a register", CF_PC_RELATIVE, true, true, false},
    {"one instruction per block, the PC added in a register", 1u | CF_PC_RELATIVE, true, true,
     false},
};

// Restores the three switches (read at translation) on the way out.
struct ScopedSwitches {
    bool branch = tcg_branch_stub_sync, access = tcg_access_stub_sync, add = tcg_add_mem;
    ScopedSwitches(bool b, bool a, bool m)
    {
        tcg_branch_stub_sync = b;
        tcg_access_stub_sync = a;
        tcg_add_mem = m;
    }
    ~ScopedSwitches()
    {
        tcg_branch_stub_sync = branch;
        tcg_access_stub_sync = access;
        tcg_add_mem = add;
    }
};

TEST(X86SideExitState, BothWaysAgreeWithTheHost)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0x5eed);
    for (const Config &cfg : kConfigs) {
        X86ScopedCflags flags(m, cfg.cflags);
        ScopedSwitches sw(cfg.branch_sync, cfg.access_sync, cfg.add_mem);
        for (const Case &c : kCases) {
            const Layout l = layout(c);
            for (bool take : {true, false}) {
                const Force &f = take ? c.take : c.skip;
                for (int round = 0; round < 4; round++) {
                    SCOPED_TRACE(std::string(c.name) + (take ? ", taken" : ", not taken") + ", " +
                                 cfg.name + ", round " + std::to_string(round));
                    RegState in = x86_test_edge_regs(rng, kAll);
                    in.r[R8] = kNotCanonical;
                    for (const auto &[reg, val] : f.regs) {
                        in.r[reg] = val;
                    }
                    in.flags = f.flags;
                    const uint64_t fault_at = c.fault ? (take ? l.taken_at : l.fall_at) : 0;
                    Bytes native = c.fault ? Bytes(l.bytes.begin(), l.bytes.begin() + fault_at)
                                           : l.bytes;
                    RunResult nat = m.run_native(native, in);
                    ASSERT_EQ(nat.vector, -1);
                    RunResult tr = m.run_translated(l.bytes, in);
                    if (c.fault) {
                        ASSERT_TRUE(tr.vector == kGP || tr.vector == kPF) << tr.vector;
                        EXPECT_EQ(tr.eip, kCodeAddr + fault_at);
                    } else {
                        ASSERT_EQ(tr.vector, kUD);
                        EXPECT_EQ(tr.eip, kCodeAddr + l.bytes.size());
                        EXPECT_EQ(tr.regs.r[R9], take ? 2u : 1u) << "the way the inputs force";
                    }
                    for (int i = 0; i < 16; i++) {
                        EXPECT_EQ(tr.regs.r[i], nat.regs.r[i]) << "register " << i;
                    }
                    EXPECT_EQ(tr.regs.flags & c.defined, nat.regs.flags & c.defined);
                    if (::testing::Test::HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

}  // namespace
