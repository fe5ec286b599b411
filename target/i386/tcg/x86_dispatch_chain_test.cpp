// A dispatching jump's chained targets (translator_dispatch_chain): an
// interpreter whose handlers end in `jmp [rbx + rdi*8]`, each site jumping
// to more handlers than it has slots, against the same program run one
// instruction a block with the switch off. Cases: a handler that rewrites
// another's immediate while sites are chained to it (the target's block
// dropped, the slots led back to their exits, chained again to the new
// block), a handler that flips EFLAGS.AC (blocks of other flags), a
// handler on the next page, which is mapped to other code between runs (a
// slot chained across the page would keep the old code), and a table word
// naming an address outside RAM, whose fetch faults with that EIP. Each
// fresh and again, with the switch on and off, each slot as a patched JE
// or a jump through its word (tcg_dispatch_chain_jcc), and with all six
// slots or the first three (translator_dispatch_slots): with six, sites
// that meet more than three handlers have slots 3-5 chained (their exits
// are exit indexes 3-5, which the loop must not take for a block left
// before its start). A patched JE's compare takes the slot's PC as an
// immediate in the code or from the block's record
// (tcg_dispatch_chain_imm); with the immediate, every chained slot's
// immediate holds the PC of the block it is chained to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accel/tcg/cputlb.h"
#include "accel/tcg/translator.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg.h"

// Named: the tests of this directory build as one unit.
namespace dispatch_chain_test {

using Bytes = std::vector<uint8_t>;
enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI };
constexpr int kUD = 6, kPF = 14;

constexpr uint64_t kTable = kDataAddr + 0x100, kProgramAt = kDataAddr + 0x800;
// Outside RAM: the fetch there faults.
constexpr uint64_t kNowhere = kRamBase + kRamSize + 0x3000;
// The handler on the code's second page, and where that page is mapped
// instead in the runs that move it.
constexpr uint64_t kFarHandler = 0x1010;
constexpr uint64_t kOtherPage = kRamBase + 0x80000;

#define DISPATCH 0x0f, 0xb6, 0x3e, /* movzx edi, byte [rsi] */ \
                 0xff, 0x24, 0xfb  /* jmp [rbx + rdi*8] */
#define STEP 0x48, 0xff, 0xc6 /* inc rsi */
const Bytes kHandlers = {
    DISPATCH,                                        // 0: start
    STEP, 0x48, 0x83, 0xc0, 0x01, DISPATCH,          // 6: 0, add rax, 1 (its imm8 at 12)
    STEP, 0x48, 0xc1, 0xc0, 0x03, DISPATCH,          // 19: 1, rol rax, 3
    STEP, 0x48, 0x31, 0xd0, DISPATCH,                // 32: 2, xor rax, rdx
    0x0f, 0x0b,                                      // 44: 3, the end (UD2)
    STEP, 0x80, 0x35, 0xd4, 0xff, 0xff, 0xff, 0x02,  // 46: 4, xor byte [rip - 44], 2
    DISPATCH,                                        //    (handler 0's add: 1 and 3)
    STEP, 0x48, 0x01, 0xc8, DISPATCH,                // 62: 5, add rax, rcx
    STEP, 0x48, 0x6b, 0xc0, 0x05, DISPATCH,          // 74: 6, imul rax, rax, 5
    STEP, 0xbf, 0x0a, 0x00, 0x00, 0x00,              // 87: 7, mov edi, 10: word 10,
    0xff, 0x24, 0xfb,                                //    outside RAM
    STEP, 0x9c, 0x81, 0x34, 0x24, 0x00, 0x00, 0x04,  // 98: 9, EFLAGS.AC flipped
    0x00, 0x9d, DISPATCH,
};
// Handler 8 on the next page: sub rax, IMM.
Bytes far_handler(uint8_t imm)
{
    return {STEP, 0x48, 0x83, 0xe8, imm, DISPATCH};
}
#undef DISPATCH
#undef STEP
const uint64_t kHandler[] = {6, 19, 32, 44, 46, 62, 74, 87, kFarHandler, 98};

Bytes code()
{
    Bytes c = kHandlers;
    c.resize(kFarHandler, 0xcc);
    const Bytes far = far_handler(5);
    c.insert(c.end(), far.begin(), far.end());
    return c;
}

// Every handler after most others, handler 4 an even number of times (the
// code is the same at the end), then the end or handler 7's fault.
Bytes program(uint8_t last)
{
    const Bytes pass = {0, 1, 2, 5, 6, 0, 1, 8, 2, 5, 0, 9, 1, 6, 2, 4, 0, 1, 5, 2,
                        6, 0, 8, 4, 1, 9, 2, 0, 5, 6, 1, 8, 8, 0, 2, 2, 6, 5, 1, 0};
    Bytes p;
    for (int i = 0; i < 4; i++) {
        p.insert(p.end(), pass.begin(), pass.end());
    }
    p.push_back(last);
    return p;
}

// The highest slot chained to a block by any block's dispatching jump (-1:
// none).
int highest_chained_dispatch_slot()
{
    int highest = -1;
    tcg_tb_foreach(
        [](void *key, void *, void *data) {
            const TranslatedBlock *tb = (const TranslatedBlock *)key;
            for (int n = 0; n < TB_JMP_SLOTS; n++) {
                const uint64_t pc = tb->chain_pc[n];
                if ((tb->chain_pc_slots >> n & 1) && pc != TB_CHAIN_PC_FREE &&
                    pc != TB_CHAIN_PC_DEAD && (tb->chained_to[n] & ~TB_JMP_SLOT_MASK)) {
                    *(int *)data = std::max(*(int *)data, n);
                }
            }
            return 0;
        },
        &highest);
    return highest;
}

// The chained slots whose compare takes an immediate, and how many of
// them compare with another PC than their target's.
struct ImmSlots {
    int chained = 0, wrong = 0;
};

ImmSlots chained_imm_slots()
{
    ImmSlots got;
    tcg_tb_foreach(
        [](void *key, void *, void *data) {
            const TranslatedBlock *tb = (const TranslatedBlock *)key;
            ImmSlots &g = *(ImmSlots *)data;
            for (int n = 0; n < TB_JMP_SLOTS; n++) {
                const TranslatedBlock *to = (const TranslatedBlock *)(tb->chained_to[n] & ~TB_JMP_SLOT_MASK);
                if (!(tb->chain_pc_imm >> n & 1) || !to) {
                    continue;
                }
                g.chained++;
                if (!tb_chain_pc_imm_is(tb, n, to->pc) || tb->chain_pc[n] != to->pc) {
                    g.wrong++;
                }
            }
            return 0;
        },
        &got);
    return got;
}

uint64_t g_far_page = 0;  // where the code's second page lies (0: itself)

uint64_t map_far_page(uint64_t page)
{
    return g_far_page && page == kCodeAddr + 0x1000 ? g_far_page : page;
}

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

struct ChainRun {
    const char *name;
    uint8_t last;   // the program's last byte
    bool moved;     // the second page mapped to kOtherPage
    int vector;
};

struct ChainWant {
    RunResult run;
    uint64_t cr2;
};

void prepare(X86TestMachine &m, const ChainRun &r)
{
    const Bytes p = program(r.last);
    for (size_t i = 0; i < p.size(); i++) {
        *guest(m, kProgramAt + i) = p[i];
    }
    for (int i = 0; i < 11; i++) {
        const uint64_t word = i == 10 ? kNowhere : kCodeAddr + kHandler[i];
        memcpy(guest(m, kTable + 8 * i), &word, 8);
    }
    // The other page's handler subtracts 7.
    const Bytes far = far_handler(7);
    memcpy(guest(m, kOtherPage + (kFarHandler & 0xfff)), far.data(), far.size());
    g_far_page = r.moved ? kOtherPage : 0;
    // As an address-space switch would: the TLB and the jump cache.
    tlb_flush(&m.cpu->tcg_below.tlb, m.cpu->tcg.jump_cache);
}

RegState inputs()
{
    std::mt19937_64 rng(0xd15c4a7);
    RegState in = {};
    for (int i = 0; i < 16; i++) {
        in.r[i] = rng();
    }
    in.r[RBX] = kTable;
    in.r[RSI] = kProgramAt;
    in.r[RSP] = kStackTop;
    return in;
}

}  // namespace dispatch_chain_test

using namespace dispatch_chain_test;

TEST(X86DispatchChain, HandlersRewrittenFlagsFlippedAPageMovedAndAFaultAgreeWithOneInstructionABlock)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    m.page_map = map_far_page;
    const Bytes c = code();
    const RegState in = inputs();
    const ChainRun runs[] = {
        {"to the end", 3, false, kUD},
        {"the far page moved", 3, true, kUD},
        {"the far page back", 3, false, kUD},
        {"to a word outside RAM", 7, false, kPF},
    };
    std::vector<ChainWant> want;
    for (const ChainRun &r : runs) {
        SCOPED_TRACE(r.name);
        X86ScopedSwitch chain(translator_dispatch_chain, false);
        prepare(m, r);
        m.cpu->env.cr[2] = 0;
        X86ScopedCflags one_insn(m, 1u);
        ChainWant w;
        w.run = m.run_translated(c, in);
        w.cr2 = m.cpu->env.cr[2];
        ASSERT_EQ(w.run.vector, r.vector) << std::hex << "eip " << w.run.eip << " cr2 " << w.cr2;
        want.push_back(w);
    }
    // The moved page's code is not the same.
    ASSERT_NE(want[0].run.regs.r[RAX], want[1].run.regs.r[RAX]);
    EXPECT_EQ(want[3].run.eip, kNowhere);
    const struct {
        const char *name;
        bool chain, jcc, six, imm;
    } positions[] = {
        {"chained, a patched JE a slot, six slots", true, true, true, true},
        {"chained, a patched JE a slot, three slots", true, true, false, true},
        {"chained, a patched JE after a compare with the record's word", true, true, true, false},
        {"chained, a jump through the slot's word, six slots", true, false, true, true},
        {"chained, a jump through the slot's word, three slots", true, false, false, true},
        {"the probe alone", false, false, false, true},
    };
    for (const auto &p : positions) {
        SCOPED_TRACE(p.name);
        X86ScopedSwitch chain(translator_dispatch_chain, p.chain);
        X86ScopedSwitch jcc(tcg_dispatch_chain_jcc, p.jcc);
        X86ScopedSwitch six(translator_dispatch_slots, p.six);
        X86ScopedSwitch imm(tcg_dispatch_chain_imm, p.imm);
        for (size_t i = 0; i < sizeof(runs) / sizeof(runs[0]); i++) {
            SCOPED_TRACE(runs[i].name);
            for (int again = 0; again < 2; again++) {
                SCOPED_TRACE(again ? "again" : "fresh");
                prepare(m, runs[i]);
                m.cpu->env.cr[2] = 0;
                RunResult tr = m.run_translated(c, in, true, i == 0 && !again);
                EXPECT_EQ(tr.vector, want[i].run.vector);
                EXPECT_EQ(tr.eip, want[i].run.eip);
                if (tr.vector == kPF) {
                    EXPECT_EQ(m.cpu->env.cr[2], want[i].cr2);
                }
                for (int r = 0; r < 16; r++) {
                    EXPECT_EQ(tr.regs.r[r], want[i].run.regs.r[r]) << "register " << r;
                }
                EXPECT_EQ(*guest(m, kCodeAddr + 12), 1) << "handler 0's immediate";
                if (p.chain) {
                    // A dispatching block's slots: the others are its
                    // direct jumps' and side exit's.
                    const int highest = highest_chained_dispatch_slot();
                    if (p.six) {
                        EXPECT_GE(highest, TB_JMP_SLOTS_FIRST);
                    } else {
                        EXPECT_LT(highest, TB_JMP_SLOTS_FIRST);
                    }
                    const ImmSlots slots = chained_imm_slots();
                    if (p.jcc && p.imm) {
                        EXPECT_GE(slots.chained, 10) << "slots chained with an immediate";
                    } else {
                        EXPECT_EQ(slots.chained, 0) << "slots chained with an immediate";
                    }
                    EXPECT_EQ(slots.wrong, 0) << "slots chained before their immediate";
                }
            }
        }
    }
    m.page_map = nullptr;
    g_far_page = 0;
}

namespace dispatch_chain_test {

// A handler whose first access off RBP is `[rbp + rcx*8]`: the register's
// kept entry, compared with the address's low bits (the index a multiple
// of 8: tcg_reg_aligned) or by both ends. RBP moves a byte at a time across
// a page boundary, the page above mapped elsewhere, so that an access that
// crosses into it with that page's entry kept and goes inline reads the
// wrong bytes.
constexpr uint64_t kSumPage = kDataAddr + 0x3000;  // its page above moved
constexpr uint64_t kSumOther = kRamBase + 0x90000;

uint64_t map_sum_page(uint64_t page)
{
    return page == kSumPage ? kSumOther : page;
}

const Bytes kSumHandlers = {
    0x0f, 0xb6, 0x3e, 0xff, 0x24, 0xfb,  // 0: movzx edi, byte [rsi]; jmp [rbx + rdi*8]
    0x48, 0xff, 0xc6,                    // 6: inc rsi
    0x48, 0x8b, 0x54, 0xcd, 0x00,        //    mov rdx, [rbp + rcx*8]
    0x48, 0x01, 0xd0,                    //    add rax, rdx
    0x48, 0xc1, 0xc0, 0x07,              //    rol rax, 7
    0x0f, 0xb6, 0x3e, 0xff, 0x24, 0xfb,  //    movzx edi, byte [rsi]; jmp [rbx + rdi*8]
    0x0f, 0x0b,                          // 27: ud2
};

}  // namespace dispatch_chain_test

TEST(X86DispatchChain, AScaledIndexAccessOfAHandlerCrossingIntoItsRegistersKeptPageReadsBothPages)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    m.page_map = map_sum_page;
    std::mt19937_64 rng(0x5ca1ed);
    for (uint64_t a = kSumPage - 0x1000; a < kSumPage + 0x1000; a++) {
        *guest(m, a) = (uint8_t)rng();
    }
    for (uint64_t a = kSumOther; a < kSumOther + 0x1000; a++) {
        *guest(m, a) = (uint8_t)rng();
    }
    const uint8_t prog[] = {1, 1, 1, 2};
    memcpy(guest(m, kProgramAt), prog, sizeof(prog));
    const uint64_t table[] = {kCodeAddr, kCodeAddr + 6, kCodeAddr + 27};
    memcpy(guest(m, kTable), table, sizeof(table));
    // The kept entry the page above's, then accesses crossing into it by
    // one to seven bytes, and back on it.
    std::vector<uint64_t> at = {kSumPage + 0x10};
    for (int d = 1; d <= 8; d++) {
        at.push_back(kSumPage - d);
        at.push_back(kSumPage + 8);
    }
    auto inputs_at = [&](uint64_t rbp, int index) {
        RegState in = {};
        in.r[RAX] = 0x1234;
        in.r[RBX] = kTable;
        in.r[RSI] = kProgramAt;
        in.r[RSP] = kStackTop;
        in.r[RCX] = (uint64_t)index;
        in.r[RBP] = rbp - 8 * (uint64_t)index;
        return in;
    };
    std::vector<RunResult> want;
    {
        X86ScopedCflags one_insn(m, 1u);
        for (uint64_t rbp : at) {
            want.push_back(m.run_translated(kSumHandlers, inputs_at(rbp, 1), false));
            ASSERT_EQ(want.back().vector, kUD);
        }
    }
    for (bool aligned : {true, false}) {
        SCOPED_TRACE(aligned ? "low bits compared" : "both ends tested");
        X86ScopedSwitch form(tcg_reg_aligned, aligned);
        for (size_t i = 0; i < at.size(); i++) {
            SCOPED_TRACE(testing::Message() << std::hex << "rbp + rcx*8 = " << at[i]);
            RunResult tr = m.run_translated(kSumHandlers, inputs_at(at[i], 1), false, i == 0);
            EXPECT_EQ(tr.vector, kUD);
            EXPECT_EQ(tr.regs.r[RAX], want[i].regs.r[RAX]);
        }
    }
    m.page_map = nullptr;
}
