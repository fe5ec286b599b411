// Indirect jumps and calls through a table of handler addresses (`jmp
// [rbx + rdi*8]`, `call [rbx + rdi*8]`), as a bytecode interpreter makes
// them: the load of the table word, and the fetch of the bytecode right
// before the jump, compare their pages with the entries such loads off the
// same base registers found last (tcg_jump_table_entry), their addresses'
// low bits taken in. Each case runs with that entry and without,
// each with the general registers' own kept entries (which share the base
// register's word) on and off, fresh and again, against the code run one
// instruction per block with the full lookup: the table aligned, moved to
// another page between runs, not aligned to its words, straddling a page
// boundary, and at the end of RAM, where the word that leaves RAM (wholly
// or in part) faults with the jump's EIP and the word's address; the
// bytecode across a page boundary, moved, and ending past RAM, where its
// fetch faults.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "target/i386/cpu.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg-ldst.h"

namespace {

using Bytes = std::vector<uint8_t>;
enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI };
constexpr int kUD = 6, kPF = 14;

// The fetch of the bytecode right before the jump (both loads keep their
// entries), then each handler steps past its byte.
#define DISPATCH 0x0f, 0xb6, 0x3e, /* movzx edi, byte [rsi] */ \
                 0xff, 0x24, 0xfb  /* jmp [rbx + rdi*8] */
#define STEP 0x48, 0xff, 0xc6 /* inc rsi */
// RBX the table, RSI the bytecode; handler N at kHandler[N].
const Bytes kCode = {
    DISPATCH,                                         // 0: start
    STEP, 0x48, 0x83, 0xc0, 0x01, DISPATCH,           // 6: 0, add rax, 1
    STEP, 0x48, 0xc1, 0xc0, 0x03, DISPATCH,           // 19: 1, rol rax, 3
    STEP, 0x48, 0x31, 0xd0, DISPATCH,                 // 32: 2, xor rax, rdx
    STEP, 0x0f, 0xb6, 0x3e, STEP,                     // 44: 4, the next byte's handler
    0xff, 0x14, 0xfb, DISPATCH,                       //    called: call [rbx + rdi*8]
    0x48, 0x83, 0xc0, 0x07, 0xc3,                     // 62: 5, add rax, 7; ret
};                                                    // 67: 3, the end (UD2)
#undef DISPATCH
#undef STEP
const uint64_t kHandler[] = {6, 19, 32, 67, 44, 62};
constexpr int kHandlers = 6;

// Every handler from several sites, with calls between.
const Bytes kProgram = {0, 1, 2, 1, 4, 5, 0, 2, 2, 4, 5, 1, 0, 0, 4, 5, 2, 1,
                        1, 4, 5, 0, 2, 1, 0, 4, 5, 4, 5, 2, 0, 1, 3};

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

// The table at TABLE, its bytes outside RAM left out.
void put_table(X86TestMachine &m, uint64_t table)
{
    const uint64_t end = kRamBase + kRamSize;
    for (int i = 0; i < kHandlers; i++) {
        const uint64_t word = kCodeAddr + kHandler[i];
        for (int b = 0; b < 8; b++) {
            const uint64_t at = table + 8 * (uint64_t)i + (uint64_t)b;
            if (at >= kRamBase && at < end) {
                *guest(m, at) = (uint8_t)(word >> (8 * b));
            }
        }
    }
}

struct Position {
    const char *name;
    bool jump_table, reg_entry;
};
const Position kPositions[] = {
    {"the table's kept entry", true, false},
    {"the table's kept entry, the registers' entries", true, true},
    {"the full lookup", false, false},
    {"the registers' entries", false, true},
};

void expect_same_registers(const RunResult &tr, const RunResult &want)
{
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(tr.regs.r[i], want.regs.r[i]) << "register " << i;
    }
}

struct Table {
    uint64_t at;
    int vector;  // how the program ends: the UD2 at the end, or a fault
    uint64_t program = kDataAddr + 0x800;  // where its bytecode is
};

// Runs the program with the table at each of TABLES in turn, the blocks of
// the earlier runs kept (their kept entries found on other pages), against
// the run of one instruction a block with the full lookup.
void run_tables(X86TestMachine &m, const std::vector<Table> &tables)
{
    for (const Position &p : kPositions) {
        SCOPED_TRACE(p.name);
        for (size_t t = 0; t < tables.size(); t++) {
            const uint64_t table = tables[t].at, program = tables[t].program;
            const uint64_t end = kRamBase + kRamSize;
            for (size_t i = 0; i < kProgram.size() && program + i < end; i++) {
                *guest(m, program + i) = kProgram[i];
            }
            SCOPED_TRACE("table at " + std::to_string((int64_t)(table - kRamBase)));
            put_table(m, table);
            std::mt19937_64 rng(0x7ab1e + t);
            RegState in = {};
            for (int i = 0; i < 16; i++) {
                in.r[i] = rng();
            }
            in.r[RBX] = table;
            in.r[RSI] = program;
            in.r[RSP] = kStackTop;
            RunResult want;
            uint64_t want_cr2;
            {
                X86ScopedSwitch full(tcg_jump_table_entry, false);
                X86ScopedSwitch regs(tcg_reg_entry, false);
                m.cpu->env.cr[2] = 0;
                want = x86_test_reference_run(m, kCode, in, 0, true);
                want_cr2 = m.cpu->env.cr[2];
            }
            ASSERT_EQ(want.vector, tables[t].vector);
            X86ScopedSwitch jump_table(tcg_jump_table_entry, p.jump_table);
            X86ScopedSwitch regs(tcg_reg_entry, p.reg_entry);
            for (int run = 0; run < 2; run++) {
                SCOPED_TRACE(run ? "again" : "fresh");
                m.cpu->env.cr[2] = 0;
                RunResult tr = m.run_translated(kCode, in, true, run == 0 && t == 0);
                EXPECT_EQ(tr.vector, want.vector);
                EXPECT_EQ(tr.eip, want.eip);
                if (want.vector == kPF) {
                    EXPECT_EQ(m.cpu->env.cr[2], want_cr2);
                }
                expect_same_registers(tr, want);
            }
        }
    }
}

}  // namespace

TEST(X86JumpTable, TablesOnOnePageAnotherAndAcrossABoundaryAgreeWithOneInstructionABlock)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t page = kDataAddr + 0x2000;
    run_tables(m, {
                      {page + 0x100, kUD},           // aligned
                      {page + 0x100, kUD},           // the same again
                      {page + 0x3100, kUD},          // another page: the kept entry misses
                      {page + 0x103, kUD},           // not aligned to its words
                      {page + 0x1000 - 20, kUD},     // words 2 and 3 straddle the boundary
                      {page + 0x1000 - 3, kUD},      // the first word straddles it
                      {page + 0x1000, kUD},          // the page after the boundary
                      {page + 0x1000 - 8 * 6, kUD},  // just before it, aligned
                      {kCodeAddr + 0x400, kUD},      // on the code's own page
                      // The bytecode across a page boundary, then elsewhere.
                      {page + 0x100, kUD, kDataAddr + 0x1000 - 10},
                      {page + 0x100, kUD, kDataAddr + 0x5800},
                      {page + 0x100, kUD, kDataAddr + 0x5ffe},
                  });
}

TEST(X86JumpTable, AWordLeavingRamFaultsWithTheJumpsEipAndItsAddress)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t end = kRamBase + kRamSize;
    // Word 2 (the program's third byte) leaves RAM by 4 bytes, or starts at
    // its end, or word 1 leaves it by one byte.
    for (uint64_t table : {end - 20, end - 16, end - 9}) {
        SCOPED_TRACE("table " + std::to_string(end - table) + " bytes before the end of RAM");
        run_tables(m, {{end - 8 * 6, kUD}, {table, kPF}});
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    // The first word starts below RAM and ends on its first page, the
    // code's, whose entry the table before kept.
    run_tables(m, {{kCodeAddr + 0x400, kUD}, {kRamBase - 4, kPF}});
    // The bytecode's last byte past the end of RAM: its fetch faults.
    run_tables(m, {{kDataAddr + 0x100, kUD, end - 0x1000},
                   {kDataAddr + 0x100, kPF, end - (kProgram.size() - 1)}});
}
