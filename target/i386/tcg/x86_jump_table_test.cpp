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
// fetch faults. A second interpreter keeps a stack off R13 and variables
// at [r14 + rax*8], whose first accesses in each handler take those
// registers' kept entries (tcg_dispatch_entry): the stack and the
// variables across a page boundary, not aligned, moved, and at the end of
// RAM, where a push or a variable's load or store faults; every register
// and the bytes of both against the one instruction a block.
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

// Every handler from several sites, with calls between.
const Bytes kProgram = {0, 1, 2, 1, 4, 5, 0, 2, 2, 4, 5, 1, 0, 0, 4, 5, 2, 1,
                        1, 4, 5, 0, 2, 1, 0, 4, 5, 4, 5, 2, 0, 1, 3};

// A stack machine: R13 its stack's top, R14 its variables.
#define DISPATCH 0x0f, 0xb6, 0x3e, /* movzx edi, byte [rsi] */ \
                 0xff, 0x24, 0xfb  /* jmp [rbx + rdi*8] */
const Bytes kStackCode = {
    DISPATCH,                                         // 0: start
    0x0f, 0xb6, 0x46, 0x01, 0x49, 0x8b, 0x04, 0xc6,   // 6: 0 N, push variable N:
    0x48, 0x83, 0xc6, 0x02, 0x49, 0x83, 0xc5, 0x08,   //    mov rax, [r14 + rax*8];
    0x49, 0x89, 0x45, 0x00, DISPATCH,                 //    add r13, 8; mov [r13], rax
    0x49, 0x8b, 0x45, 0x00, 0x49, 0x83, 0xed, 0x08,   // 32: 1, add: mov rax, [r13];
    0x49, 0x01, 0x45, 0x00, 0x48, 0xff, 0xc6,         //    sub r13, 8; add [r13], rax
    DISPATCH,
    0x0f, 0xb6, 0x46, 0x01, 0x49, 0x8b, 0x55, 0x00,   // 53: 2 N, pop into variable N:
    0x49, 0x83, 0xed, 0x08, 0x49, 0x89, 0x14, 0xc6,   //    mov [r14 + rax*8], rdx
    0x48, 0x83, 0xc6, 0x02, DISPATCH,
    0x49, 0xc1, 0x45, 0x00, 0x05, 0x48, 0xff, 0xc6,   // 79: 4, rol qword [r13], 5
    DISPATCH,
};                                                    // 93: 3, the end (UD2)
#undef DISPATCH
const uint64_t kStackHandler[] = {6, 32, 53, 93, 79};
// Three deep at most: the first push writes 8 past R13, the last 24.
// Variables 2 and 3 are written, 0 and 1 only read, one of them last.
const Bytes kStackProgram = {0, 0, 0, 1, 1, 4, 2, 2, 0, 2, 0, 3, 1, 2, 3, 0, 0, 0, 0, 0, 1, 1, 4,
                             1, 2, 2, 0, 3, 0, 2, 1, 4, 2, 3, 0, 1, 0, 2, 1, 2, 2, 0, 1, 3};
constexpr uint64_t kVarsBytes = 4 * 8, kStackBytes = 4 * 8;

struct Interpreter {
    const Bytes &code;
    const uint64_t *handler;
    int handlers;
    const Bytes &program;
};
const Interpreter kCalls = {kCode, kHandler, 6, kProgram};
const Interpreter kStackMachine = {kStackCode, kStackHandler, 5, kStackProgram};

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

// The table at TABLE, its bytes outside RAM left out.
void put_table(X86TestMachine &m, const Interpreter &interp, uint64_t table)
{
    const uint64_t end = kRamBase + kRamSize;
    for (int i = 0; i < interp.handlers; i++) {
        const uint64_t word = kCodeAddr + interp.handler[i];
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
    bool jump_table, reg_entry, dispatch;
};
const Position kPositions[] = {
    {"the table's kept entry, the handlers' entries", true, false, true},
    {"the table's kept entry", true, false, false},
    {"the table's kept entry, the registers' entries", true, true, false},
    {"the table's kept entry, the registers' and the handlers' entries", true, true, true},
    {"the full lookup", false, false, false},
    {"the registers' entries", false, true, false},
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
    // The stack machine's stack (R13) and variables (R14).
    uint64_t stack = kDataAddr + 0x7000, vars = kDataAddr + 0x4000;
};

// The bytes in RAM of [AT, AT + SIZE).
Bytes ram_bytes(X86TestMachine &m, uint64_t at, uint64_t size)
{
    Bytes b;
    for (uint64_t a = at; a < at + size; a++) {
        if (a >= kRamBase && a < kRamBase + kRamSize) {
            b.push_back(*guest(m, a));
        }
    }
    return b;
}

void put_ram_bytes(X86TestMachine &m, uint64_t at, const Bytes &b)
{
    size_t i = 0;
    for (uint64_t a = at; i < b.size(); a++) {
        if (a >= kRamBase && a < kRamBase + kRamSize) {
            *guest(m, a) = b[i++];
        }
    }
}

// Runs the program with the table at each of TABLES in turn, the blocks of
// the earlier runs kept (their kept entries found on other pages), against
// the run of one instruction a block with the full lookup. The references
// run first, so that no reference run lies between two translated ones.
void run_tables(X86TestMachine &m, const std::vector<Table> &tables,
                const Interpreter &interp = kCalls)
{
    struct Expected {
        RegState in = {};
        Bytes stack_in, vars_in, stack, vars;
        RunResult run;
        uint64_t cr2 = 0;
    };
    const uint64_t end = kRamBase + kRamSize;
    // The bytecode, the table and the variables of run T in RAM.
    auto put_run = [&](size_t t, const Expected &e) {
        for (size_t i = 0; i < interp.program.size() && tables[t].program + i < end; i++) {
            *guest(m, tables[t].program + i) = interp.program[i];
        }
        put_table(m, interp, tables[t].at);
        put_ram_bytes(m, tables[t].stack + 8, e.stack_in);
        put_ram_bytes(m, tables[t].vars, e.vars_in);
    };
    auto trace = [&](size_t t) {
        return "table at " + std::to_string((int64_t)(tables[t].at - kRamBase)) + ", stack at " +
               std::to_string((int64_t)(tables[t].stack - kRamBase)) + ", variables at " +
               std::to_string((int64_t)(tables[t].vars - kRamBase));
    };
    for (const Position &p : kPositions) {
        SCOPED_TRACE(p.name);
        std::vector<Expected> want(tables.size());
        for (size_t t = 0; t < tables.size(); t++) {
            SCOPED_TRACE(trace(t));
            Expected &e = want[t];
            std::mt19937_64 rng(0x7ab1e + t);
            for (int i = 0; i < 16; i++) {
                e.in.r[i] = rng();
            }
            e.in.r[RBX] = tables[t].at;
            e.in.r[RSI] = tables[t].program;
            e.in.r[RSP] = kStackTop;
            e.in.r[13] = tables[t].stack;
            e.in.r[14] = tables[t].vars;
            // The stack's and the variables' bytes before and after.
            e.stack_in = ram_bytes(m, tables[t].stack + 8, kStackBytes);
            e.vars_in = ram_bytes(m, tables[t].vars, kVarsBytes);
            for (uint8_t &b : e.vars_in) {
                b = (uint8_t)rng();
            }
            put_run(t, e);
            X86ScopedSwitch full(tcg_jump_table_entry, false);
            X86ScopedSwitch regs(tcg_reg_entry, false);
            X86ScopedSwitch handlers(tcg_dispatch_entry, false);
            m.cpu->env.cr[2] = 0;
            e.run = x86_test_reference_run(m, interp.code, e.in, 0, true);
            e.cr2 = m.cpu->env.cr[2];
            e.stack = ram_bytes(m, tables[t].stack + 8, kStackBytes);
            e.vars = ram_bytes(m, tables[t].vars, kVarsBytes);
            ASSERT_EQ(e.run.vector, tables[t].vector);
        }
        X86ScopedSwitch jump_table(tcg_jump_table_entry, p.jump_table);
        X86ScopedSwitch regs(tcg_reg_entry, p.reg_entry);
        X86ScopedSwitch handlers(tcg_dispatch_entry, p.dispatch);
        for (size_t t = 0; t < tables.size(); t++) {
            SCOPED_TRACE(trace(t));
            const Expected &e = want[t];
            for (int run = 0; run < 2; run++) {
                SCOPED_TRACE(run ? "again" : "fresh");
                m.cpu->env.cr[2] = 0;
                put_run(t, e);
                RunResult tr = m.run_translated(interp.code, e.in, true, run == 0 && t == 0);
                EXPECT_EQ(ram_bytes(m, tables[t].stack + 8, kStackBytes), e.stack);
                EXPECT_EQ(ram_bytes(m, tables[t].vars, kVarsBytes), e.vars);
                EXPECT_EQ(tr.vector, e.run.vector);
                EXPECT_EQ(tr.eip, e.run.eip);
                if (e.run.vector == kPF) {
                    EXPECT_EQ(m.cpu->env.cr[2], e.cr2);
                }
                expect_same_registers(tr, e.run);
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

TEST(X86JumpTable, AStackMachinesStackAndVariablesAgreeWithOneInstructionABlock)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t table = kDataAddr + 0x2100, page = kDataAddr + 0x8000;
    const uint64_t vars = kDataAddr + 0x4000, stack = kDataAddr + 0x7000;
    run_tables(m,
               {
                   {table, kUD},
                   {table, kUD},  // the same again
                   {table, kUD, kDataAddr + 0x800, page + 0x3000, vars},  // another page
                   {table, kUD, kDataAddr + 0x800, page + 0x1000 - 16, vars},  // pushes cross
                   {table, kUD, kDataAddr + 0x800, page + 0x1000 - 13, vars},  // words cross
                   {table, kUD, kDataAddr + 0x800, page + 0x1000 - 7, vars},  // the first crosses
                   {table, kUD, kDataAddr + 0x800, stack, page + 0x2000 - 16},  // variables cross
                   {table, kUD, kDataAddr + 0x800, stack, page + 0x2000 - 20},  // not aligned
                   {table, kUD, kDataAddr + 0x800, stack, page + 0x5000},  // another page
                   {table, kUD, kDataAddr + 0x800, stack, kCodeAddr + 0x800},  // the code's page
                   {table, kUD, kDataAddr + 0x800, page + 0x5000 - 8, page + 0x5000 + 8},
               },
               kStackMachine);
}

TEST(X86JumpTable, AStackMachinesPushOrVariableLeavingRamFaults)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    const uint64_t end = kRamBase + kRamSize, table = kDataAddr + 0x2100;
    const uint64_t vars = kDataAddr + 0x4000, stack = kDataAddr + 0x7000;
    // The third push, or a push's last bytes, past the end of RAM; the
    // last variable at the end, or leaving it by 4 bytes (its load and its
    // store each fault).
    for (const Table &last : {
             Table{table, kPF, kDataAddr + 0x800, end - 24, vars},
             Table{table, kPF, kDataAddr + 0x800, end - 28, vars},
             Table{table, kPF, kDataAddr + 0x800, end - 12, vars},
             Table{table, kPF, kDataAddr + 0x800, stack, end - 24},
             Table{table, kPF, kDataAddr + 0x800, stack, end - 28},
             Table{table, kPF, kDataAddr + 0x800, stack, end - 12},
         }) {
        run_tables(m, {{table, kUD, kDataAddr + 0x800, end - 0x1000, end - 0x1000 + 0x100}, last},
                   kStackMachine);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    // The variables, then the stack, starting below RAM and ending on its
    // first page, the code's, whose entry the run before kept for R14 (it
    // only reads variables 0 and 1 there; R13 the same, though its pushes'
    // writes there drop the code): the compare of the last byte's page
    // matches, the first byte's must not go inline.
    run_tables(m, {{table, kUD, kDataAddr + 0x800, stack, kCodeAddr + 0x1000 - 16},
                   {table, kPF, kDataAddr + 0x800, stack, kRamBase - 4}},
               kStackMachine);
    run_tables(m, {{table, kUD, kDataAddr + 0x800, kCodeAddr + 0x800, vars},
                   {table, kPF, kDataAddr + 0x800, kRamBase - 13, vars}},
               kStackMachine);
}
