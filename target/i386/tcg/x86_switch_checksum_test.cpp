// The translator's on/off switches of its newest shortcuts, each against a
// checksum of guest programs made from a table of register choices: every
// general register as an access's base, an operand and a destination, in
// 64-bit long mode and 32-bit protected mode, at privilege levels 0 and 3,
// with the switch on and off, in whole blocks and (where the shortcut is not
// a loop's) one instruction a block. The checksum folds every register
// (their low halves in 32-bit mode), the flags and the data the program
// touched; the reference is this process's run of the same bytes as 64-bit
// code (the 32-bit programs use no REX prefix, and their addresses and
// stack lie below 4 GiB with the registers' upper halves clear where they
// address memory), or, for the interpreter whose table jump reads a word
// of each mode's size, the bytecode worked out here.
//
// - a 32-bit SUB and a reader of CF or OF, its source's upper half set
//   (x86_logic_low_half reads the second source whole for AND, OR and XOR
//   only; the readers of a SUB's record extend both its sources, so a SUB
//   reading it whole too would give the same flags: every reader here, in
//   the same block and through the state);
// - a loop's pass of the loopsink guests' shape, with 0 to 3 more
//   registers it names least, so that the globals its branch's label
//   stores run from none to three, the last pass's flags' kind among them,
//   the jump back in line and at the label (tcg_loop_back_inline), to the
//   end and faulting at a later pass's load, against the run one
//   instruction a block;
// - a loop's pass adding memory to a register and storing it back, with up
//   to 10 more registers named more often, so that the added word's value
//   lands in host registers outside the pass's own, RCX among them
//   (tcg_loop_store_keep);
// - a dispatching interpreter (translator_dispatch_chain) run in each mode
//   and privilege level without a flush between, a handler decoded another
//   way in 32-bit code; and the slots of a 64-bit block offered the 32-bit
//   block of their target's PC, which they must not take;
// - a structure's fields read and written off a register plus constants
//   after a first load, behind up to 13 registers read first, and a block
//   whose copied base the allocator leaves in RDX, under both forms of the
//   reuse's page check (tcg_reuse_disp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/translation-block.h"
#include "accel/tcg/translator.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/x86_loop_test_support.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg.h"

// Named: the tests of this directory build as one unit.
namespace switch_checksum_test {

using Bytes = std::vector<uint8_t>;
enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI };
constexpr uint64_t kArith = 0x8d5;  // CF PF AF ZF SF OF
constexpr int kUD = 6;

// The data the programs address: kDataAddr up to kSpan bytes.
constexpr uint64_t kSpan = 0x6000;

// The registers a program of MODE may give roles: every general register
// but the stack pointer.
std::vector<int> usable_regs(int mode)
{
    std::vector<int> r;
    for (int i = 0; i < (mode == 64 ? 16 : 8); i++) {
        if (i != RSP) {
            r.push_back(i);
        }
    }
    return r;
}

// Role J of rotation K over REGS: across the rotations every register
// takes every role once.
int role(const std::vector<int> &regs, int k, int j)
{
    return regs[(size_t)(k + j) % regs.size()];
}

// An encoder of the few instructions the programs need, for 64-bit code
// (a REX prefix where a register asks for it) or 32-bit code (registers 0
// to 7, never a REX prefix).
struct Code {
    int mode;
    Bytes b;

    explicit Code(int m) : mode(m) {}
    void rex(bool w, int reg, int index, int base, bool byte_reg = false)
    {
        const uint8_t r = (uint8_t)(0x40 | (w ? 8 : 0) | (reg & 8 ? 4 : 0) | (index & 8 ? 2 : 0) |
                                    (base & 8 ? 1 : 0));
        // SPL to DIL need a REX prefix of their own.
        if (r != 0x40 || (byte_reg && base >= 4 && base < 8 && mode == 64)) {
            EXPECT_EQ(mode, 64) << "a REX prefix in 32-bit code";
            b.push_back(r);
        }
    }
    void imm32(uint32_t v)
    {
        for (int i = 0; i < 4; i++) {
            b.push_back((uint8_t)(v >> (8 * i)));
        }
    }
    // OP with r/m DST and reg SRC, registers both.
    void rr(uint8_t op, int dst, int src, bool w = false)
    {
        rex(w, src, 0, dst);
        b.push_back(op);
        b.push_back((uint8_t)(0xc0 | (src & 7) << 3 | (dst & 7)));
    }
    // The ModRM (and SIB) of [BASE + DISP] with REG.
    void modrm_mem(int reg, int base, int32_t disp)
    {
        const int mod = disp == 0 && (base & 7) != 5 ? 0 : disp >= -128 && disp <= 127 ? 1 : 2;
        b.push_back((uint8_t)(mod << 6 | (reg & 7) << 3 | (base & 7)));
        if ((base & 7) == 4) {
            b.push_back(0x24);
        }
        if (mod == 1) {
            b.push_back((uint8_t)disp);
        } else if (mod == 2) {
            imm32((uint32_t)disp);
        }
    }
    // OP with REG and [BASE + DISP].
    void mem(uint8_t op, int reg, int base, int32_t disp, bool w = false)
    {
        rex(w, reg, 0, base);
        b.push_back(op);
        modrm_mem(reg, base, disp);
    }
    // OP with REG and [BASE + INDEX * (1 << SCALE) + DISP].
    void mem_index(std::initializer_list<uint8_t> op, int reg, int base, int index, int scale,
                   int32_t disp = 0, bool w = false)
    {
        rex(w, reg, index, base);
        b.insert(b.end(), op);
        const int mod = disp == 0 && (base & 7) != 5 ? 0 : disp >= -128 && disp <= 127 ? 1 : 2;
        b.push_back((uint8_t)(mod << 6 | (reg & 7) << 3 | 4));
        b.push_back((uint8_t)(scale << 6 | (index & 7) << 3 | (base & 7)));
        if (mod == 1) {
            b.push_back((uint8_t)disp);
        } else if (mod == 2) {
            imm32((uint32_t)disp);
        }
    }
    // Two-byte opcode 0F OP with reg REG and r/m RM (CMOVcc, MOVZX).
    void rr0f(uint8_t op, int reg, int rm)
    {
        rex(false, reg, 0, rm);
        b.push_back(0x0f);
        b.push_back(op);
        b.push_back((uint8_t)(0xc0 | (reg & 7) << 3 | (rm & 7)));
    }
    // SETcc into the low byte of R.
    void setcc(int cc, int r)
    {
        rex(false, 0, 0, r, true);
        b.push_back(0x0f);
        b.push_back((uint8_t)(0x90 | cc));
        b.push_back((uint8_t)(0xc0 | (r & 7)));
    }
    // Group 1 with an 8-bit immediate (83 /EXT ib) on 32 bits of R.
    void grp1_imm8(int ext, int r, int8_t imm)
    {
        rex(false, 0, 0, r);
        b.push_back(0x83);
        b.push_back((uint8_t)(0xc0 | ext << 3 | (r & 7)));
        b.push_back((uint8_t)imm);
    }
    void inc(int r) { rr(0xff, r, 0); }
    void dec(int r) { rr(0xff, r, 1); }
    void pushf_pop(int r)
    {
        b.push_back(0x9c);
        rex(false, 0, 0, r);
        b.push_back((uint8_t)(0x58 | (r & 7)));
    }
    // Jcc over an increment of R.
    void jcc_over_inc(int cc, int r)
    {
        Code skipped(mode);
        skipped.inc(r);
        b.push_back((uint8_t)(0x70 | cc));
        b.push_back((uint8_t)skipped.b.size());
        b.insert(b.end(), skipped.b.begin(), skipped.b.end());
    }
    // Jcc back to AT (a short jump).
    void jcc_back(int cc, size_t at)
    {
        const int64_t rel = (int64_t)at - (int64_t)(b.size() + 2);
        EXPECT_GE(rel, -128);
        b.push_back((uint8_t)(0x70 | cc));
        b.push_back((uint8_t)rel);
    }
};

// Condition codes of Jcc, SETcc and CMOVcc.
enum { kCondO = 0, kCondB = 2, kCondZ = 4, kCondNZ = 5, kCondBE = 6, kCondS = 8, kCondP = 0xa,
       kCondL = 0xc, kCondLE = 0xe };

// A run's mode, privilege level and block shape.
struct Setting {
    int mode;
    int cpl;
    uint32_t shape;  // instructions a block, 0 no limit
};

std::string setting_name(const Setting &s, bool on)
{
    return std::to_string(s.mode) + "-bit, CPL " + std::to_string(s.cpl) +
           (s.shape ? ", " + std::to_string(s.shape) + " a block" : "") + (on ? ", on" : ", off");
}

// The machine in SETTING's mode and privilege level for a scope.
struct SettingScope {
    X86TestMachine &m;
    X86ScopedCflags shape;
    SettingScope(X86TestMachine &mm, const Setting &s) : m(mm), shape(mm, s.shape)
    {
        m.mode = s.mode;
        m.drop_hflags = s.cpl == 0 ? 3u : 0u;
    }
    ~SettingScope()
    {
        m.mode = 64;
        m.drop_hflags = 0;
    }
};

uint64_t fold(uint64_t sum, uint64_t v)
{
    return (sum ^ v) * 0x100000001b3ull;
}

// The checksum of a run: its end, each register (the low half in 32-bit
// mode), the flags of DEFINED and the data.
uint64_t checksum(const X86TestMachine &m, const RunResult &r, int mode, uint64_t defined,
                  int vector_ok)
{
    uint64_t sum = 0xcbf29ce484222325ull;
    sum = fold(sum, r.vector == vector_ok ? 0 : (uint64_t)(r.vector + 1000));
    const uint64_t mask = mode == 64 ? ~0ull : 0xffffffffull;
    for (int i = 0; i < 16; i++) {
        sum = fold(sum, r.regs.r[i] & mask);
    }
    sum = fold(sum, r.regs.flags & defined);
    const uint64_t *data = (const uint64_t *)(m.ram + (kDataAddr - kRamBase));
    for (uint64_t i = 0; i < kSpan / 8; i++) {
        sum = fold(sum, data[i]);
    }
    return sum;
}

uint64_t *data_words(X86TestMachine &m)
{
    return (uint64_t *)(m.ram + (kDataAddr - kRamBase));
}

// CODE from IN (and the data from DATA) under the translator in SETTING
// against this process's run; the registers of a failure shown too. False
// at a failure.
bool agrees(X86TestMachine &m, const Bytes &code, const RegState &in, const std::vector<uint64_t> &data,
            const Setting &s, uint64_t defined)
{
    uint64_t *words = data_words(m);
    memcpy(words, data.data(), kSpan);
    const RunResult nat = m.run_native(code, in);
    EXPECT_EQ(nat.vector, -1);
    const uint64_t want = checksum(m, nat, s.mode, defined, -1);
    memcpy(words, data.data(), kSpan);
    RunResult tr;
    {
        SettingScope scope(m, s);
        tr = m.run_translated(code, in);
    }
    const uint64_t got = checksum(m, tr, s.mode, defined, kUD);
    EXPECT_EQ(got, want) << "the checksum";
    if (got != want) {
        const uint64_t mask = s.mode == 64 ? ~0ull : 0xffffffffull;
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(tr.regs.r[i] & mask, nat.regs.r[i] & mask) << "register " << i;
        }
        EXPECT_EQ(tr.regs.flags & defined, nat.regs.flags & defined) << "flags";
        EXPECT_EQ(tr.vector, kUD);
        return false;
    }
    return true;
}

// CODE from IN (and the data from DATA) in SETTING against the same run
// one instruction a block with OFF's switch off (the reference of a run
// that faults, which this process cannot run): the vector, EIP and
// checksum. False at a failure.
bool agrees_stepwise(X86TestMachine &m, const Bytes &code, const RegState &in,
                     const std::vector<uint64_t> &data, const Setting &s, bool &off, uint64_t defined)
{
    uint64_t *words = data_words(m);
    memcpy(words, data.data(), kSpan);
    RunResult want;
    {
        X86ScopedSwitch sw(off, false);
        SettingScope scope(m, {s.mode, s.cpl, 1});
        want = m.run_translated(code, in);
    }
    const uint64_t want_sum = checksum(m, want, s.mode, defined, want.vector);
    memcpy(words, data.data(), kSpan);
    RunResult tr;
    {
        SettingScope scope(m, s);
        tr = m.run_translated(code, in);
    }
    EXPECT_NE(want.vector, -1);
    EXPECT_EQ(tr.vector, want.vector);
    EXPECT_EQ(tr.eip, want.eip);
    EXPECT_EQ(checksum(m, tr, s.mode, defined, want.vector), want_sum) << "the checksum";
    return !::testing::Test::HasFailure();
}

const Setting kSettings[] = {
    {64, 3, 0}, {64, 0, 0}, {32, 3, 0}, {32, 0, 0}, {64, 3, 1}, {32, 0, 1},
};

std::vector<uint64_t> random_data(std::mt19937_64 &rng)
{
    std::vector<uint64_t> d(kSpan / 8);
    for (uint64_t &w : d) {
        w = rng();
    }
    return d;
}

// ---------------------------------------------------------------------------
// A 32-bit SUB and a reader of CF or OF

// A reader of the flags SUB left, into T.
struct Reader {
    const char *name;
    void (*emit)(Code &c, int t);
};

const Reader kReaders[] = {
    {"none", [](Code &, int) {}},
    {"pushf", [](Code &c, int t) { c.pushf_pop(t); }},
    {"setb", [](Code &c, int t) { c.setcc(kCondB, t); }},
    {"seto", [](Code &c, int t) { c.setcc(kCondO, t); }},
    {"setl", [](Code &c, int t) { c.setcc(kCondL, t); }},
    {"setle", [](Code &c, int t) { c.setcc(kCondLE, t); }},
    {"setbe", [](Code &c, int t) { c.setcc(kCondBE, t); }},
    {"seta", [](Code &c, int t) { c.setcc(kCondBE ^ 1, t); }},
    {"setge", [](Code &c, int t) { c.setcc(kCondL ^ 1, t); }},
    {"cmovb", [](Code &c, int t) { c.rr0f(0x40 | kCondB, t, RSP); }},
    {"cmovo", [](Code &c, int t) { c.rr0f(0x40 | kCondO, t, RSP); }},
    {"cmovg", [](Code &c, int t) { c.rr0f(0x40 | (kCondLE ^ 1), t, RSP); }},
    {"adc", [](Code &c, int t) { c.rr(0x11, t, t); }},
    {"sbb", [](Code &c, int t) { c.rr(0x19, t, t); }},
    {"rcl", [](Code &c, int t) { c.rr(0xd1, t, 2); }},
    {"jb", [](Code &c, int t) { c.jcc_over_inc(kCondB, t); }},
    {"jo", [](Code &c, int t) { c.jcc_over_inc(kCondO, t); }},
    {"jle", [](Code &c, int t) { c.jcc_over_inc(kCondLE, t); }},
};

// `sub DST, SRC` then the reader into T.
Bytes sub_program(int mode, int dst, int src, int t, const Reader &r)
{
    Code c(mode);
    c.rr(0x29, dst, src);
    r.emit(c, t);
    return c.b;
}

TEST(X86SwitchChecksum, SubFlagsNeverReadTheSourcesUpperHalf)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(0x5b32);
    const std::vector<uint64_t> data = random_data(rng);
    int runs = 0;
    for (const Setting &s : kSettings) {
        const std::vector<int> regs = usable_regs(s.mode);
        for (bool on : {true, false}) {
            X86ScopedSwitch sw(x86_logic_low_half, on);
            for (int dst : regs) {
                for (int src : regs) {
                    if (src == dst) {
                        continue;
                    }
                    // Every reader after every pair in 64-bit code at CPL 3,
                    // elsewhere three of them in turn.
                    const size_t nr = sizeof(kReaders) / sizeof(kReaders[0]);
                    const bool all = s.mode == 64 && s.cpl == 3 && !s.shape;
                    for (size_t ri = 0; ri < nr; ri++) {
                        if (!all && (ri + (size_t)(dst * 16 + src)) % nr >= 3) {
                            continue;
                        }
                        const Reader &rd = kReaders[ri];
                        // The reader's register: neither source, with a low
                        // byte of its own in 32-bit code.
                        int t = -1;
                        for (size_t k = 0; k < regs.size(); k++) {
                            const int cand = role(regs, (int)(ri + (size_t)dst), (int)k);
                            if (cand != dst && cand != src && (s.mode == 64 || cand < 4)) {
                                t = cand;
                                break;
                            }
                        }
                        ASSERT_GE(t, 0);
                        SCOPED_TRACE(std::string("sub r") + std::to_string(dst) + ", r" +
                                     std::to_string(src) + "; " + rd.name + " r" +
                                     std::to_string(t) + " (" + setting_name(s, on) + ")");
                        RegState in = x86_test_edge_regs(rng, kArith);
                        for (int i = 0; i < 16; i++) {
                            if (i != RSP) {
                                // The upper half never clear, so a source
                                // read whole differs from its extension.
                                in.r[i] = (in.r[i] & 0xffffffffull) | (rng() | 1ull << 40) << 32;
                            }
                        }
                        // Equal low halves (no borrow, a zero result) now
                        // and then.
                        if (rng() & 1) {
                            in.r[src] = (in.r[src] & ~0xffffffffull) | (uint32_t)in.r[dst];
                        }
                        runs++;
                        if (!agrees(m, sub_program(s.mode, dst, src, t, rd), in, data, s, kArith)) {
                            return;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 8000);
}

// ---------------------------------------------------------------------------
// A loop's pass whose branch's label stores a number of globals

// The loopsink guests' pass (x86_loop_test_support.h) from rotation K of
// REGS, in 32-bit operations: the table of (source, destination) pairs at
// TABLE, the index IDX stepped by 16, a word loaded through the pair's
// source added twice into SUM plus one and SUM stored through its
// destination, the pass's end from END; then readers of every flag the end
// left, each into a register of its own (T; in 32-bit code, which has no
// registers beyond the pass's, all into TABLE's).
enum LoopEnd { kCompare, kCompareNe, kCount, kCountTest };
struct LoopRoles {
    int table, idx, src, dst, val, sum, lim;
    int t[6];
    std::vector<int> more;
};

LoopRoles loop_roles(const std::vector<int> &regs, int k, int more)
{
    LoopRoles r;
    for (int j = 0; j < more; j++) {
        r.more.push_back(role(regs, k, 7 + j));
    }
    int *all[] = {&r.table, &r.idx, &r.src, &r.dst, &r.val, &r.sum, &r.lim,
                  &r.t[0], &r.t[1], &r.t[2], &r.t[3], &r.t[4], &r.t[5]};
    const int n = std::min((int)regs.size(), 13);
    for (int j = 0; j < 13; j++) {
        // 32-bit code has 7 registers: the readers share them.
        *all[j] = role(regs, k, j < n ? j : 7 + (j - 7) % (n - 7 > 0 ? n - 7 : 1));
    }
    return r;
}

Bytes loop_program(int mode, const LoopRoles &r, LoopEnd end)
{
    Code c(mode);
    const size_t pass = c.b.size();
    // Registers the pass names least, read before they are written: past
    // the globals the pass keeps in host registers, the label stores them.
    // The first adds the carry the last pass's end left (the flags' kind
    // read from the state at the pass's start).
    for (size_t j = 0; j < r.more.size(); j++) {
        c.grp1_imm8(j == 0 ? 2 : 0, r.more[j], 3);
    }
    c.mem_index({0x8b}, r.src, r.table, r.idx, 0);
    c.mem_index({0x8b}, r.dst, r.table, r.idx, 0, 8);
    c.mem(0x8b, r.val, r.src, 0);
    c.mem_index({0x8d}, r.sum, r.sum, r.val, 1, 1);
    c.mem(0x89, r.sum, r.dst, 0);
    c.grp1_imm8(0, r.idx, 16);
    switch (end) {
    case kCompare:
        c.rr(0x39, r.idx, r.lim);
        c.jcc_back(kCondB, pass);
        break;
    case kCompareNe:
        c.rr(0x39, r.idx, r.lim);
        c.jcc_back(kCondNZ, pass);
        break;
    case kCount:
        c.grp1_imm8(5, r.lim, 1);
        c.jcc_back(kCondNZ, pass);
        break;
    case kCountTest:
        c.dec(r.lim);
        // A logic kind: its flags are one global.
        c.rr(0x85, r.lim, r.lim);
        c.jcc_back(kCondNZ, pass);
        break;
    }
    const int ccs[] = {kCondZ, kCondS, kCondP, kCondO, kCondBE};
    for (int j = 0; j < 5; j++) {
        c.rr0f((uint8_t)(0x40 | ccs[j]), r.t[j], r.idx);
    }
    c.rr(0x11, r.t[5], r.idx);
    return c.b;
}

TEST(X86SwitchChecksum, LoopBackInLineStoresTheLabelsGlobals)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(0x1b0c);
    for (const Setting &s : kSettings) {
        if (s.shape) {
            continue;  // a loop is a whole block's
        }
        const std::vector<int> regs = usable_regs(s.mode);
        for (bool on : {true, false}) {
            X86ScopedSwitch sw(tcg_loop_back_inline, on);
            for (int k = 0; k < (int)regs.size(); k++) {
                for (int e = 0; e < 8 * 4; e++) {
                    const int more = e / 8;
                    if (7 + more > (int)regs.size()) {
                        continue;
                    }
                    const LoopEnd end = (LoopEnd)(e % 4);
                    const bool sink = e % 8 < 4;
                    X86ScopedSwitch sink_sw(tcg_loop_sink, sink);
                    SCOPED_TRACE("rotation " + std::to_string(k) + ", " + std::to_string(more) +
                                 " more, end " + std::to_string(end) +
                                 (sink ? "" : ", the flags at each pass") + " (" +
                                 setting_name(s, on) + ")");
                    const LoopRoles r = loop_roles(regs, k, more);
                    x86_test_loopsink_pairs(m, rng, {-1, true});
                    const std::vector<uint64_t> data(data_words(m), data_words(m) + kSpan / 8);
                    RegState in = {};
                    for (int i = 0; i < 16; i++) {
                        in.r[i] = s.mode == 64 ? rng() : (uint32_t)rng();
                    }
                    in.r[RSP] = kStackTop;
                    in.r[r.table] = kDataAddr;
                    in.r[r.idx] = 0;
                    in.r[r.lim] = end < kCount ? 16 * kLoopSinkPasses : kLoopSinkPasses;
                    in.flags = rng() & kArith;
                    const Bytes code = loop_program(s.mode, r, end);
                    if (!agrees(m, code, in, data, s, kArith)) {
                        return;
                    }
                    // A pass past the first faulting at its load through
                    // the pair's source: the state at the fault is the one
                    // the passes before left, their flags' kind included.
                    x86_test_loopsink_pairs(m, rng, {1 + (int)(rng() % 20), true});
                    const std::vector<uint64_t> faulting(data_words(m),
                                                         data_words(m) + kSpan / 8);
                    if (!agrees_stepwise(m, code, in, faulting, s, tcg_loop_back_inline, kArith)) {
                        return;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// A loop's store into the bytes its load read

// Rotation K of REGS: the word at SRC + I loaded into A, the word at DST +
// I added (the load whose lookup the store may take), A stored back there;
// MORE registers live across the pass (each added the next), so that the
// added word's value lands in each host register; I stepped by 8 for CNT
// passes. Words of the mode's size.
Bytes keep_program(int mode, const std::vector<int> &regs, int k, int more)
{
    const bool w = mode == 64;
    const int src = role(regs, k, 0), dst = role(regs, k, 1), i = role(regs, k, 2),
              a = role(regs, k, 3), cnt = role(regs, k, 4);
    Code c(mode);
    const size_t pass = c.b.size();
    c.mem_index({0x8b}, a, src, i, 0, 0, w);
    c.mem_index({0x03}, a, dst, i, 0, 0, w);
    c.mem_index({0x89}, a, dst, i, 0, 0, w);
    // Each named more often than A: past the globals the pass keeps in
    // host registers, A's value is a register the allocator hands out.
    for (int round = 0; round < 2; round++) {
        for (int j = 0; j < more; j++) {
            c.rr(0x01, role(regs, k, 5 + j), role(regs, k, 5 + (j + 1) % more), w);
        }
    }
    c.grp1_imm8(0, i, 8);
    c.dec(cnt);
    c.jcc_back(kCondNZ, pass);
    return c.b;
}

TEST(X86SwitchChecksum, LoopStoreKeepsTheLoadsLookupWhereverItsValueLands)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(0x5e4b);
    const std::vector<uint64_t> data = random_data(rng);
    for (const Setting &s : kSettings) {
        if (s.shape) {
            continue;  // a loop is a whole block's
        }
        const std::vector<int> regs = usable_regs(s.mode);
        for (bool on : {true, false}) {
            X86ScopedSwitch sw(tcg_loop_store_keep, on);
            for (int more = 0; more + 5 <= (int)regs.size(); more++) {
                for (int k = 0; k < (int)regs.size(); k++) {
                    SCOPED_TRACE("rotation " + std::to_string(k) + ", " + std::to_string(more) +
                                 " more (" + setting_name(s, on) + ")");
                    RegState in = {};
                    for (int r = 0; r < 16; r++) {
                        in.r[r] = s.mode == 64 ? rng() : (uint32_t)rng();
                    }
                    in.r[RSP] = kStackTop;
                    in.r[role(regs, k, 0)] = kDataAddr + 8 * (rng() % 64);
                    in.r[role(regs, k, 1)] = kDataAddr + 0x2000 + 8 * (rng() % 64);
                    in.r[role(regs, k, 2)] = 8 * (rng() % 16);
                    in.r[role(regs, k, 4)] = 40 + rng() % 40;
                    in.flags = rng() & kArith;
                    if (!agrees(m, keep_program(s.mode, regs, k, more), in, data, s, kArith)) {
                        return;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Accesses off a register plus a constant that reuse a first load's lookup

// Rotation K of REGS: the first N other registers added into ACC (each
// read takes a host register, so that what follows lands in another one);
// the word at BASE loaded (the lookup the others reuse), AFTER more of them
// added, PTR made BASE plus 16, then fields off PTR loaded and stored.
// Words of the mode's size.
Bytes fields_program(int mode, const std::vector<int> &regs, int k, int n, int after)
{
    const bool w = mode == 64;
    const int base = role(regs, k, 0), ptr = role(regs, k, 1), x = role(regs, k, 2),
              y = role(regs, k, 3), acc = role(regs, k, 4);
    Code c(mode);
    for (int j = 0; j < n; j++) {
        c.rr(0x01, acc, role(regs, k, 5 + j % ((int)regs.size() - 5)), w);
    }
    c.mem(0x8b, x, base, 0, w);
    for (int j = 0; j < after; j++) {
        c.rr(0x01, acc, role(regs, k, 5 + (n + j) % ((int)regs.size() - 5)), w);
    }
    c.mem(0x8d, ptr, base, 16, w);
    c.mem(0x8b, y, ptr, 8, w);
    c.mem(0x89, y, ptr, 24, w);
    c.mem(0x89, x, ptr, -8, w);
    c.mem(0x03, acc, ptr, 32, w);
    c.mem(0x01, acc, ptr, 0x7f0, w);
    c.mem(0x89, base, ptr, -16, w);
    return c.b;
}

TEST(X86SwitchChecksum, ReusingAccessesTakeTheirConstantWhereverTheirBaseIs)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(0x4e05);
    const std::vector<uint64_t> data = random_data(rng);
    int runs = 0;
    for (const Setting &s : kSettings) {
        const std::vector<int> regs = usable_regs(s.mode);
        for (bool on : {true, false}) {
            X86ScopedSwitch sw(tcg_reuse_disp, on);
            for (int n : {0, 2, 5, 9, 13}) {
                for (int k = 0; k < (int)regs.size(); k++) {
                    for (bool offset : {true, false}) {
                        X86ScopedSwitch off_sw(tcg_same_page_offset, offset);
                        SCOPED_TRACE("rotation " + std::to_string(k) + ", " + std::to_string(n) +
                                     " read first" + (offset ? "" : ", each reuse's own page") +
                                     " (" + setting_name(s, on) + ")");
                        RegState in = {};
                        for (int r = 0; r < 16; r++) {
                            in.r[r] = s.mode == 64 ? rng() : (uint32_t)rng();
                        }
                        in.r[RSP] = kStackTop;
                        in.r[role(regs, k, 0)] = kDataAddr + 0x1000 + 8 * (rng() % 128);
                        in.flags = rng() & kArith;
                        runs++;
                        for (int after : {0, 2}) {
                            if (!agrees(m, fields_program(s.mode, regs, k, n, after), in, data, s,
                                        kArith)) {
                                return;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 1000);
}

// A block whose accesses off one register (copied and moved by constants
// through others) are stored and loaded among accesses off a second base
// and operations on most other registers: with the registers renamed by
// each rotation, the copy the last store's base is read from lands in
// every host register the allocator hands out, RDX among them (which the
// reuse's own lookup overwrites before the access). Roles: A, E and I
// pointers, F made from A; B, C, D, G, H, J, K, L and M values.
enum { A, B, C, D, E, F, G, H, I, J, K, L, M, kRoles };
struct TemplateInsn {
    uint8_t op;      // 0x89, 0x8b, 0x03, 0x8d with memory; 0x31, 0x01 between registers
    int reg, rm;     // roles: the ModRM reg and r/m (the base)
    int32_t disp;
};
const TemplateInsn kPressure[] = {
    {0x89, B, A, 0xd8},   {0x31, D, C, 0},   {0x8d, A, E, -8},    {0x8d, F, A, 8},
    {0x31, H, G, 0},      {0x8b, B, I, -0x78}, {0x01, J, B, 0},   {0x03, K, I, 0x18},
    {0x89, D, F, 0xa0},   {0x89, K, A, 0x30}, {0x89, G, I, 0xc8}, {0x31, L, H, 0},
    {0x31, M, C, 0},      {0x89, B, E, -0xf0},
};
// The roles' registers in rotation 0.
const int kPressureRegs[kRoles] = {13, 12, 5, 2, 7, 1, 10, 3, 14, 9, 0, 8, 6};

// The template with REG(role) for each role's register.
template <class Reg>
Bytes pressure_program(Reg reg)
{
    Code c(64);
    for (const TemplateInsn &t : kPressure) {
        if (t.op == 0x31 || t.op == 0x01) {
            c.rr(t.op, reg(t.rm), reg(t.reg), true);
        } else {
            c.mem(t.op, reg(t.reg), reg(t.rm), t.disp, true);
        }
    }
    return c.b;
}

TEST(X86SwitchChecksum, ReusingAccessesOfACopiedBaseUnderPressure)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(0x4e06);
    const std::vector<uint64_t> data = random_data(rng);
    const std::vector<int> regs = usable_regs(64);
    auto pos = [&](int r) { return (int)(std::find(regs.begin(), regs.end(), r) - regs.begin()); };
    for (int cpl : {3, 0}) {
        for (bool on : {true, false}) {
            X86ScopedSwitch sw(tcg_reuse_disp, on);
            for (int k = 0; k < (int)regs.size(); k++) {
                auto reg = [&](int r) { return role(regs, k, pos(kPressureRegs[r])); };
                for (bool offset : {true, false}) {
                    X86ScopedSwitch off_sw(tcg_same_page_offset, offset);
                    const Setting s{64, cpl, 0};
                    SCOPED_TRACE("rotation " + std::to_string(k) +
                                 (offset ? "" : ", each reuse's own page") + " (" +
                                 setting_name(s, on) + ")");
                    RegState in = {};
                    for (int r = 0; r < 16; r++) {
                        in.r[r] = rng();
                    }
                    in.r[RSP] = kStackTop;
                    for (int role : {A, E, I}) {
                        in.r[reg(role)] = kDataAddr + 0x1100 + 8 * (rng() % 0x1c0);
                    }
                    in.flags = rng() & kArith;
                    if (!agrees(m, pressure_program(reg), in, data, s, kArith)) {
                        return;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// A dispatching interpreter

// The roles of rotation K of REGS: the bytecode pointer, the opcode, the
// table's base, the accumulator and a second operand.
struct Interp {
    int ptr, op, table, acc, other;
};

Interp interp_roles(const std::vector<int> &regs, int k)
{
    return {role(regs, k, 0), role(regs, k, 1), role(regs, k, 2), role(regs, k, 3),
            role(regs, k, 4)};
}

constexpr uint64_t kTable = kDataAddr + 0x100, kBytecode = kDataAddr + 0x800;
constexpr int kHandlers = 7, kEnd = 6;
// Handler 5 decodes another way in 32-bit code: a REX.W prefix there is
// DEC EAX.
constexpr int kModeSensitive = 5;

// The handlers, each ending in `movzx op, byte [ptr]; inc ptr; jmp [table
// + op * 8]` (32-bit operations, the table's words of 8 bytes with their
// upper halves clear, read as 4 in 32-bit code), the code's start a
// dispatch alone; their offsets into AT.
Bytes interp_code(int mode, const Interp &r, uint64_t (&at)[kHandlers])
{
    Code c(mode);
    auto dispatch = [&] {
        c.rex(false, r.op, 0, r.ptr);
        c.b.insert(c.b.end(), {0x0f, 0xb6});
        c.modrm_mem(r.op, r.ptr, 0);
        c.inc(r.ptr);
        c.mem_index({0xff}, 4, r.table, r.op, 3);
    };
    dispatch();
    for (int h = 0; h < kHandlers; h++) {
        at[h] = c.b.size();
        switch (h) {
        case 0:
            c.grp1_imm8(0, r.acc, 5);
            break;
        case 1:
            c.rr(0xc1, r.acc, 0);
            c.b.push_back(3);  // rol acc, 3
            break;
        case 2:
            c.rr(0x31, r.acc, r.other);
            break;
        case 3:
            c.rex(false, r.acc, 0, r.acc);
            c.b.insert(c.b.end(), {0x6b, (uint8_t)(0xc0 | (r.acc & 7) << 3 | (r.acc & 7)), 7});
            break;
        case 4:
            c.rr(0x01, r.other, r.acc);
            break;
        case kModeSensitive:
            // 64-bit: add acc, 9 on 64 bits, the upper half cleared again;
            // 32-bit: dec eax, then the same.
            c.b.push_back(0x48);
            c.grp1_imm8(0, r.acc, 9);
            c.rr(0x89, r.acc, r.acc);
            break;
        case kEnd:
            c.b.insert(c.b.end(), {0x0f, 0x0b});
            continue;
        }
        dispatch();
    }
    return c.b;
}

// The registers after the bytecode PROG from IN, worked out here (MODE's
// handler 5 meaning).
RegState interp_reference(int mode, const Interp &r, const RegState &in, const Bytes &prog)
{
    RegState out = in;
    auto rol = [](uint32_t v, int n) { return v << n | v >> (32 - n); };
    uint32_t reg[16];
    for (int i = 0; i < 16; i++) {
        reg[i] = (uint32_t)in.r[i];
    }
    uint32_t &acc = reg[r.acc], &other = reg[r.other];
    size_t pc = 0;
    for (;;) {
        const uint8_t op = prog[pc++];
        reg[r.op] = op;
        reg[r.ptr] = (uint32_t)(kBytecode + pc);
        if (op == kEnd) {
            break;
        }
        switch (op) {
        case 0: acc += 5; break;
        case 1: acc = rol(acc, 3); break;
        case 2: acc ^= other; break;
        case 3: acc *= 7; break;
        case 4: other += acc; break;
        case kModeSensitive:
            if (mode == 32) {
                reg[RAX]--;
            }
            acc += 9;
            break;
        }
    }
    for (int i : {r.ptr, r.op, r.acc, r.other, (int)RAX}) {
        out.r[i] = reg[i];
    }
    return out;
}

// Whether handler 5 keeps its meaning in R's 32-bit code: its DEC EAX
// there changes no register the dispatch reads.
bool mode_sensitive_ok(const Interp &r)
{
    return r.ptr != RAX && r.op != RAX && r.table != RAX;
}

// A bytecode from FIRST that runs every handler after most others (handler
// 5 unless R's 32-bit code would lose the bytecode with it), then the end.
Bytes interp_bytecode(std::mt19937_64 &rng, int first, const Interp &r)
{
    const int n = mode_sensitive_ok(r) ? kEnd : kModeSensitive;
    Bytes p = {(uint8_t)(first % n)};
    for (int i = 0; i < 120; i++) {
        p.push_back((uint8_t)(rng() % n));
    }
    p.push_back(kEnd);
    return p;
}

void interp_prepare(X86TestMachine &m, const uint64_t (&at)[kHandlers], const Bytes &prog)
{
    uint64_t *words = data_words(m);
    memset(words, 0, kSpan);
    for (int h = 0; h < kHandlers; h++) {
        words[(kTable - kDataAddr) / 8 + h] = kCodeAddr + at[h];
    }
    memcpy(m.ram + (kBytecode - kRamBase), prog.data(), prog.size());
}

// One run of the interpreter in S from IN, the blocks of earlier runs kept
// unless FLUSH, against the reference. False at a failure.
bool interp_agrees(X86TestMachine &m, const Bytes &code, const Interp &r,
                   const uint64_t (&at)[kHandlers], const Bytes &prog, const RegState &in,
                   const Setting &s, bool flush)
{
    interp_prepare(m, at, prog);
    RunResult want;
    want.regs = interp_reference(s.mode, r, in, prog);
    want.vector = kUD;
    const uint64_t want_sum = checksum(m, want, s.mode, 0, kUD);
    RunResult tr;
    {
        SettingScope scope(m, s);
        tr = m.run_translated(code, in, false, flush);
    }
    EXPECT_EQ(tr.vector, kUD);
    EXPECT_EQ(tr.eip, kCodeAddr + at[kEnd]);
    EXPECT_EQ(checksum(m, tr, s.mode, 0, kUD), want_sum) << "the checksum";
    return !::testing::Test::HasFailure();
}

RegState interp_in(std::mt19937_64 &rng, const Interp &r)
{
    RegState in = {};
    for (int i = 0; i < 16; i++) {
        in.r[i] = (uint32_t)rng();
    }
    in.r[RSP] = kStackTop;
    in.r[r.ptr] = kBytecode;
    in.r[r.table] = kTable;
    return in;
}

// Each rotation's code run in every mode and privilege level one after the
// other, the blocks of the others kept: blocks of one PC under other flags
// side by side, each slot's targets of its own flags.
TEST(X86SwitchChecksum, DispatchSlotsLeadToBlocksOfTheirOwnFlags)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(0xd15c);
    for (bool on : {true, false}) {
        X86ScopedSwitch sw(translator_dispatch_chain, on);
        for (int mode : {32, 64}) {
            const std::vector<int> regs = usable_regs(mode);
            for (int k = 0; k < (int)regs.size(); k++) {
                const Interp r = interp_roles(regs, k);
                uint64_t at[kHandlers];
                const Bytes code = interp_code(mode, r, at);
                bool flush = true;
                for (int round = 0; round < 2; round++) {
                    for (const Setting &s : kSettings) {
                        // 64-bit code's registers past the eighth only in
                        // 64-bit mode.
                        if (s.shape || (mode == 64 && s.mode == 32)) {
                            continue;
                        }
                        SCOPED_TRACE("rotation " + std::to_string(k) + " of " +
                                     std::to_string(mode) + "-bit code, round " +
                                     std::to_string(round) + " (" + setting_name(s, on) + ")");
                        const Bytes prog = interp_bytecode(rng, (int)(rng() % kEnd), r);
                        if (!interp_agrees(m, code, r, at, prog, interp_in(rng, r), s, flush)) {
                            return;
                        }
                        flush = false;
                    }
                }
            }
        }
    }
}

// A dispatching jump's free slot offered the block of its target's PC
// translated as 32-bit code, the jump's own block 64-bit code: the slot is
// never chained to it (it would enter it by PC alone, and the handler
// decodes another way there), and the 64-bit runs after give the 64-bit
// checksum.
TEST(X86SwitchChecksum, ADispatchSlotNeverTakesABlockOfOtherFlags)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(0xd15d);
    X86ScopedSwitch sw(translator_dispatch_chain, true);
    const std::vector<int> regs = usable_regs(32);
    int rotations = 0;
    for (int k = 0; k < (int)regs.size(); k++) {
        const Interp r = interp_roles(regs, k);
        if (!mode_sensitive_ok(r)) {
            continue;
        }
        rotations++;
        for (int cpl : {3, 0}) {
            SCOPED_TRACE("rotation " + std::to_string(k) + ", CPL " + std::to_string(cpl));
            uint64_t at[kHandlers];
            const Bytes code = interp_code(32, r, at);
            const Setting s32{32, cpl, 0}, s64{64, cpl, 0};
            // The 32-bit blocks of every handler.
            ASSERT_TRUE(interp_agrees(m, code, r, at, interp_bytecode(rng, kModeSensitive, r),
                                      interp_in(rng, r), s32, true));
            TbCpuState key32;
            {
                SettingScope scope(m, s32);
                x86_get_tb_cpu_state(&m.cpu->tcg, &key32);
            }
            // The 64-bit dispatch at the code's start, its first target the
            // end: its other slots still free.
            ASSERT_TRUE(interp_agrees(m, code, r, at, {kEnd}, interp_in(rng, r), s64, false));
            TbCpuState key64;
            x86_get_tb_cpu_state(&m.cpu->tcg, &key64);
            key32.pc = kCodeAddr + at[kModeSensitive];
            key32.cflags = tb_key_cflags(&m.cpu->tcg, curr_cflags(&m.cpu->tcg), key32.flags);
            key64.pc = kCodeAddr;
            key64.cflags = tb_key_cflags(&m.cpu->tcg, curr_cflags(&m.cpu->tcg), key64.flags);
            // The code's page as the lookups after a run find it.
            void *host = nullptr;
            bool global = false;
            const uint64_t phys = get_page_addr_code_hostp(&m.cpu->tcg, kCodeAddr, &host, &global);
            TranslatedBlock *handler32 =
                tb_htable_lookup(&key32, phys + at[kModeSensitive], nullptr, nullptr);
            TranslatedBlock *start64 = tb_htable_lookup(&key64, phys, nullptr, nullptr);
            ASSERT_TRUE(handler32 && start64);
            ASSERT_NE(handler32->flags, start64->flags);
            int offered = 0;
            for (int n = 0; n < TB_JMP_SLOTS; n++) {
                if (((start64->chain_pc_slots >> n) & 1) && start64->chain_pc[n] == TB_CHAIN_PC_FREE) {
                    tb_chain_pc_link(start64, n, handler32);
                    EXPECT_NE(start64->chain_pc[n], handler32->pc) << "slot " << n;
                    offered++;
                }
            }
            EXPECT_GT(offered, 0);
            for (int round = 0; round < 3; round++) {
                ASSERT_TRUE(interp_agrees(m, code, r, at, interp_bytecode(rng, kModeSensitive, r),
                                          interp_in(rng, r), s64, false));
            }
        }
    }
    EXPECT_GE(rotations, 4);
}

}  // namespace switch_checksum_test
