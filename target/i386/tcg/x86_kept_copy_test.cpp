// Loads through the copies of kept TLB entries (tcg_kept_copy): an
// interpreter whose handlers load off RBP (a register's kept entry, as a
// block that dispatches through a table takes it) and off RSP (the stack's
// kept entry). Between runs over the same blocks each page is pointed
// elsewhere the way a guest changes its page tables (a selector byte the
// page map reads at each fill) and flushed as INVLPG, a reload of CR3 or
// a full flush does. A copy kept past such a flush adds the old page's
// addend and reads the old page's words. The bytecode lies on RBP's page
// (an operand byte of its own in each of the page's two places), and one
// handler fetches its operand and then the next opcode off RSI: the fetch
// takes RSI's kept entry (tcg_jump_table_own) or reuses the operand's
// check. Against the same runs one instruction a block with the copies
// off.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "accel/tcg/cputlb.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg-ldst.h"

// Named: the tests of this directory build as one unit.
namespace kept_copy_test {

using Bytes = std::vector<uint8_t>;
enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI };
constexpr int kUD = 6;

constexpr uint64_t kTable = kDataAddr + 0x100;
constexpr uint64_t kSelector = kDataAddr + 0x2000;  // byte 0: RBP's page, 1: RSP's
constexpr uint64_t kVarPage = kDataAddr + 0x4000, kStackPage = kDataAddr + 0x5000;
// Where each of those two pages lies, by its selector byte.
constexpr uint64_t kVarAt[2] = {kRamBase + 0xa0000, kRamBase + 0xa1000};
constexpr uint64_t kStackAt[2] = {kRamBase + 0xa2000, kRamBase + 0xa3000};

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

// The code's, the table's and the program's pages: those a reload of CR3
// keeps.
bool code_and_data_global(uint64_t page)
{
    return page == kCodeAddr || page == (kDataAddr & TARGET_PAGE_MASK);
}

uint64_t map_by_selector(uint64_t page)
{
    const uint8_t *sel = guest(X86TestMachine::get(), kSelector);
    if (page == kVarPage) {
        return kVarAt[sel[0] & 1];
    }
    if (page == kStackPage) {
        return kStackAt[sel[1] & 1];
    }
    return page;
}

#define DISPATCH 0x0f, 0xb6, 0x3e, /* movzx edi, byte [rsi] */ \
                 0xff, 0x24, 0xfb  /* jmp [rbx + rdi*8] */
#define STEP 0x48, 0xff, 0xc6 /* inc rsi */
const Bytes kHandlers = {
    DISPATCH,                                  // 0: start
    STEP, 0x48, 0x8b, 0x55, 0x00,              // 6: 1, mov rdx, [rbp]
    0x48, 0x01, 0xd0, 0x48, 0xc1, 0xc0, 0x07,  //    add rax, rdx; rol rax, 7
    DISPATCH,
    0x0f, 0x0b,                                // 26: 2, the end (UD2)
    STEP, 0x48, 0x8b, 0x14, 0x24,              // 28: 3, mov rdx, [rsp]
    0x48, 0x01, 0xd0, 0x48, 0xc1, 0xc0, 0x05,  //    add rax, rdx; rol rax, 5
    DISPATCH,
    0x0f, 0xb6, 0x4e, 0x01,                    // 48: 4, movzx ecx, byte [rsi + 1]
    0x48, 0x01, 0xc8, 0x48, 0x83, 0xc6, 0x02,  //    add rax, rcx; add rsi, 2
    0x48, 0xc1, 0xc0, 0x03,                    //    rol rax, 3
    DISPATCH,
};
#undef DISPATCH
#undef STEP
const uint64_t kHandler[] = {0, 6, 26, 28, 48};
constexpr int kOperand = 4;  // the handler with an operand byte
// The bytecode, on RBP's page.
constexpr uint64_t kProgramAt = kVarPage + 0x800;

// The handlers chained to each other in every order; the operand bytes
// of the page's place SEL.
Bytes program(int sel)
{
    const Bytes pass = {1, 3, 4, 1, 1, 3, 4, 4, 3, 1, 3, 4, 3, 1, 1, 1, 3, 1, 4, 3, 3};
    Bytes p;
    for (int i = 0; i < 8; i++) {
        for (uint8_t op : pass) {
            p.push_back(op);
            if (op == kOperand) {
                p.push_back((uint8_t)(0x11 * (i + 1) + 0x5a * sel + p.size()));
            }
        }
    }
    p.push_back(2);
    return p;
}

void prepare(X86TestMachine &m)
{
    for (int i = 0; i < 5; i++) {
        const uint64_t word = kCodeAddr + kHandler[i];
        memcpy(guest(m, kTable + 8 * i), &word, 8);
    }
    std::mt19937_64 rng(0xc0b1e5);
    for (uint64_t page : {kVarAt[0], kVarAt[1], kStackAt[0], kStackAt[1]}) {
        for (uint64_t a = page; a < page + 0x1000; a += 8) {
            const uint64_t w = rng();
            memcpy(guest(m, a), &w, 8);
        }
    }
    for (int sel = 0; sel < 2; sel++) {
        const Bytes p = program(sel);
        memcpy(guest(m, kVarAt[sel] + (kProgramAt & 0xfff)), p.data(), p.size());
    }
    guest(m, kSelector)[0] = 0;
    guest(m, kSelector)[1] = 0;
    // As an address-space switch would: the pages' old places go.
    tlb_flush(&m.cpu->tcg_below.tlb, m.cpu->tcg.jump_cache);
}

RegState inputs()
{
    RegState in = {};
    in.r[RAX] = 0x9e3779b97f4a7c15ull;
    in.r[RBX] = kTable;
    in.r[RSI] = kProgramAt;
    in.r[RBP] = kVarPage + 0x48;
    in.r[RSP] = kStackPage + 0x90;
    return in;
}

// What moves between two runs: the pages whose selector byte flips, then
// the flush that makes the guest's change seen.
enum class Flush { kPage, kNonGlobal, kAll };
struct Move {
    const char *name;
    bool var, stack;
    Flush flush;
};
const Move kMoves[] = {
    {"RBP's page, INVLPG", true, false, Flush::kPage},
    {"RSP's page, INVLPG", false, true, Flush::kPage},
    {"both, CR3 reloaded", true, true, Flush::kNonGlobal},
    {"RBP's page, CR3 reloaded", true, false, Flush::kNonGlobal},
    {"both, everything flushed", true, true, Flush::kAll},
    {"RSP's page, INVLPG of both", false, true, Flush::kPage},
};

void move(X86TestMachine &m, const Move &mv)
{
    guest(m, kSelector)[0] ^= mv.var;
    guest(m, kSelector)[1] ^= mv.stack;
    SoftTlb *tlb = &m.cpu->tcg_below.tlb;
    switch (mv.flush) {
    case Flush::kPage:
        tlb_flush_page(tlb, m.cpu->tcg.jump_cache, kVarPage);
        tlb_flush_page(tlb, m.cpu->tcg.jump_cache, kStackPage);
        break;
    case Flush::kNonGlobal:
        tlb_flush_nonglobal(tlb, m.cpu->tcg.jump_cache);
        break;
    case Flush::kAll:
        tlb_flush(tlb, m.cpu->tcg.jump_cache);
        break;
    }
}

// The first run, then one after each move, over the blocks already there.
std::vector<uint64_t> sums(X86TestMachine &m)
{
    std::vector<uint64_t> out;
    prepare(m);
    for (size_t i = 0; i <= std::size(kMoves); i++) {
        SCOPED_TRACE(i ? kMoves[i - 1].name : "first run");
        if (i) {
            move(m, kMoves[i - 1]);
        }
        RunResult r = m.run_translated(kHandlers, inputs(), false, i == 0);
        EXPECT_EQ(r.vector, kUD);
        EXPECT_EQ(r.eip, kCodeAddr + kHandler[2]);
        out.push_back(r.regs.r[RAX]);
    }
    return out;
}

}  // namespace kept_copy_test

using namespace kept_copy_test;

TEST(X86KeptCopy, LoadsThroughKeptEntriesSeeEachPageMovedAndFlushed)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    m.page_map = map_by_selector;
    m.page_global = code_and_data_global;
    std::vector<uint64_t> want;
    {
        X86ScopedCflags one_insn(m, 1u);
        X86ScopedSwitch off(tcg_kept_copy, false);
        want = sums(m);
    }
    // Each move changes what the runs read.
    for (size_t i = 1; i < want.size(); i++) {
        EXPECT_NE(want[i], want[i - 1]) << i;
    }
    for (bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "kept copies" : "entries");
        X86ScopedSwitch form(tcg_kept_copy, copy);
        for (bool own : {true, false}) {
            SCOPED_TRACE(own ? "the fetch's own entry" : "the fetch reusing the operand's check");
            X86ScopedSwitch fetch(tcg_jump_table_own, own);
            for (int round = 0; round < 2; round++) {
                SCOPED_TRACE(testing::Message() << "round " << round);
                EXPECT_EQ(sums(m), want);
            }
        }
    }
    m.page_map = nullptr;
    m.page_global = nullptr;
}
