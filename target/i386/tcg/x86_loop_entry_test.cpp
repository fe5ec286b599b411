// A block whose pass jumps back to its own start (loopentry: an 8-byte
// load, a 2-byte load and a 4-byte store, each off the sum of two
// registers, the index moving either way; loopentryrmw: the same with the
// 8 bytes loaded written back after the 2-byte load, a store that takes
// the 8-byte load's TLB entry) with each access comparing its page with
// the TLB entry its last pass found (tcg_loop_entry), those entries held
// in host registers across the jump back or read from their words at each
// pass (tcg_loop_entry_reg), and with the full lookup each pass, in blocks
// by linear address and position-independent ones:
// - against the host, the accesses crossing page ends upward and downward
//   (an access that starts on the page before the one its site kept ends
//   on the kept page), a page a pass, and faulting at the end of RAM and
//   below its start (the fault's vector, EIP, address and state those of
//   the code run one instruction per block);
// - against a model, over pages scattered in RAM (a wrong page's bytes
//   show), where the first fill of a page part way through the run moves
//   another page's mapping and flushes the TLB until its table lies in new
//   memory, as a guest that changes a mapping and flushes would: the pass
//   after it must find the moved page where it now lies.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accel/tcg/cputlb.h"
#include "accel/tcg/translation-block.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg-ldst.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9 };
constexpr int kUD = 6;

struct Config {
    const char *name;
    bool entry, entry_reg;
    uint32_t cflags;
};

const Config kConfigs[] = {
    {"kept entries in registers, whole blocks", true, true, 0},
    {"kept entries in registers, position-independent blocks", true, true, CF_PC_RELATIVE},
    {"kept entries read at each pass, whole blocks", true, false, 0},
    {"kept entries read at each pass, position-independent blocks", true, false, CF_PC_RELATIVE},
    {"full lookups, whole blocks", false, true, 0},
    {"full lookups, position-independent blocks", false, true, CF_PC_RELATIVE},
};

struct ConfigScope {
    X86ScopedSwitch entry, entry_reg;
    X86ScopedCflags flags;
    ConfigScope(X86TestMachine &m, const Config &cfg)
        : entry(tcg_loop_entry, cfg.entry), entry_reg(tcg_loop_entry_reg, cfg.entry_reg),
          flags(m, cfg.cflags)
    {
    }
};

// The two programs: the offset of the 4-byte store, and whether the 8-byte
// location is written back.
struct Program {
    const char *name;
    uint64_t store_eip;
    bool rmw;
};

const Program kPrograms[] = {
    {"loopentry", 0x15, false},
    {"loopentryrmw", 0x19, true},
};

uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    return m.ram + (addr - kRamBase);
}

// The registers the program reads and writes.
void expect_same_state(const RunResult &tr, const RunResult &want)
{
    for (int r : {RAX, RCX, RDX, RBX, RSI, RDI, R8, R9}) {
        EXPECT_EQ(tr.regs.r[r], want.regs.r[r]) << "register " << r;
    }
}

// The three streams: the 8-byte loads at RBX + RCX, the 2-byte loads at
// RSI + RCX, the stores at R8 + RCX.
struct Walk {
    const char *name;
    uint64_t rbx, rsi, r8;
    int64_t rcx, stride;
    uint64_t passes;
    bool faults;
    uint64_t fault_eip;  // the faulting instruction's offset in the program
};

// The program's registers for a walk (Walk, ScatteredWalk), the others
// random.
template <class W>
RegState walk_regs(std::mt19937_64 &rng, const W &w)
{
    RegState in = x86_test_edge_regs(rng, 0);
    in.r[RBX] = w.rbx;
    in.r[RSI] = w.rsi;
    in.r[R8] = w.r8;
    in.r[RCX] = (uint64_t)w.rcx;
    in.r[RDX] = (uint64_t)w.stride;
    in.r[RDI] = w.passes;
    return in;
}

constexpr uint64_t kLoad8 = 3, kLoad2 = 0xe, kStore = ~0ull;  // the program's

// The bytes each run starts from and is compared over: the data and the
// page below it (which the written-back 8 bytes reach walking downward).
constexpr uint64_t kSaved = kDataAddr - 0x1000, kSavedSize = kDataSize + 0x1000;

const Walk kWalks[] = {
    {"upward by one across page ends", kDataAddr, kDataAddr + 0x4007, kDataAddr + 0x8003, 0x1fe0,
     1, 64, false, 0},
    {"upward by three", kDataAddr, kDataAddr + 0x4001, kDataAddr + 0x8002, 0x0fc0, 3, 96, false,
     0},
    {"downward by three, each access starting on the page before the one found last",
     kDataAddr, kDataAddr + 0x4001, kDataAddr + 0x8002, 0x2030, -3, 96, false, 0},
    {"downward by one", kDataAddr + 0x3000, kDataAddr + 0x5003, kDataAddr + 0x9001, 0x20, -1, 64,
     false, 0},
    {"a page a pass upward", kDataAddr, kDataAddr + 0x0ffd, kDataAddr + 0x0ffe, 0x0ffb, 0x1001, 9,
     false, 0},
    {"a page a pass downward", kDataAddr, kDataAddr + 0x0ffd, kDataAddr + 0x0ffe, 0xeffb, -0x0fff,
     9, false, 0},
    {"many passes on a page", kDataAddr, kDataAddr + 0x4000, kDataAddr + 0x8000, 0x10, 8, 1000,
     false, 0},
    {"the loads reach past the end of RAM", kRamBase + kRamSize - 0x30, kDataAddr + 0x4001,
     kDataAddr + 0x8002, 0, 3, 64, true, kLoad8},
    {"the stores reach past the end of RAM", kDataAddr, kDataAddr + 0x4001,
     kRamBase + kRamSize - 0x31, 0, 3, 64, true, kStore},
    {"the loads reach below the start of RAM from its first page", kRamBase + 0x20,
     kDataAddr + 0x4001, kDataAddr + 0x8002, 0x10, -3, 64, true, kLoad8},
    {"the 2-byte loads reach below the start of RAM by one byte", kDataAddr, kRamBase + 0x21,
     kDataAddr + 0x8002, 0x10, -2, 64, true, kLoad2},
};

}  // namespace

TEST(X86LoopEntry, PassesAcrossPagesAgreeWithTheHostAndFaultWhereItDoes)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0x100e);
    for (const Program &prog : kPrograms) {
        const std::vector<uint8_t> code = x86_test_guest(prog.name);
        ASSERT_FALSE(code.empty());
        for (const Walk &w : kWalks) {
            if (prog.rmw && w.rbx < kRamBase + 0x1000) {
                continue;  // its stores would write over the program itself
            }
            const uint64_t fault_eip = w.fault_eip == kStore ? prog.store_eip : w.fault_eip;
            for (const Config &cfg : kConfigs) {
                SCOPED_TRACE(std::string(prog.name) + ": " + w.name + ", " + cfg.name);
                ConfigScope scope(m, cfg);
                for (uint64_t i = 0; i < kSavedSize; i++) {
                    *guest(m, kSaved + i) = (uint8_t)rng();
                }
                for (uint64_t i = kRamSize - 0x1000; i < kRamSize; i++) {
                    m.ram[i] = (uint8_t)rng();
                }
                const std::vector<uint8_t> data0(guest(m, kSaved), guest(m, kSaved) + kSavedSize);
                const std::vector<uint8_t> end0(m.ram + kRamSize - 0x1000, m.ram + kRamSize);
                const RegState in = walk_regs(rng, w);
                m.cpu->env.cr[2] = 0;
                RunResult want = x86_test_reference_run(m, code, in, *m.data_word(), w.faults);
                const uint64_t want_cr2 = m.cpu->env.cr[2];
                const std::vector<uint8_t> data1(guest(m, kSaved), guest(m, kSaved) + kSavedSize);
                const std::vector<uint8_t> end1(m.ram + kRamSize - 0x1000, m.ram + kRamSize);
                // Twice: the second run finds the kept entries and the pages
                // in the TLB from the first.
                for (int run = 0; run < 2; run++) {
                    SCOPED_TRACE(run ? "warm" : "cold");
                    memcpy(guest(m, kSaved), data0.data(), kSavedSize);
                    memcpy(m.ram + kRamSize - 0x1000, end0.data(), end0.size());
                    m.cpu->env.cr[2] = 0;
                    RunResult tr = m.run_translated(code, in, true, run == 0);
                    x86_test_expect_end(tr, want, code, w.faults ? fault_eip : 0,
                                        m.cpu->env.cr[2], want_cr2);
                    if (::testing::Test::HasFatalFailure()) {
                        return;
                    }
                    expect_same_state(tr, want);
                    EXPECT_TRUE(memcmp(guest(m, kSaved), data1.data(), kSavedSize) == 0)
                        << "the data's bytes";
                    EXPECT_TRUE(memcmp(m.ram + kRamSize - 0x1000, end1.data(), end1.size()) == 0)
                        << "the bytes at the end of RAM";
                }
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

namespace {

// The scattered window: 16 pages from kWindow, page i in RAM at
// kScatter + 0x1000 * ((7 i + 3) mod 16); the moved page, once moved, at
// kMovedTo.
constexpr uint64_t kWindow = kRamBase + 0x200000, kScatter = kRamBase + 0x300000,
                   kMovedTo = kRamBase + 0x310000;
uint64_t moved_page = ~0ull, trigger_page = ~0ull;
bool triggered;

uint64_t scattered(uint64_t page)
{
    if (page == moved_page && triggered) {
        return kMovedTo;
    }
    if (page >= kWindow && page < kWindow + 0x10000) {
        return kScatter + 0x1000 * ((7 * ((page - kWindow) >> 12) + 3) % 16);
    }
    return page;
}

uint64_t model_addr(uint64_t va)
{
    return scattered(va & ~0xfffull) + (va & 0xfff);
}

// Flushes the TLB, growing each table in use (as a flush that finds it
// full does), until one of them lies in new memory.
void grow_tlb_into_new_memory()
{
    X86Vcpu *cpu = X86TestMachine::get().cpu;
    SoftTlb *tlb = &cpu->tcg_below.tlb;
    // A flush empties only the indexes entered since the last one.
    const uint32_t in_use = tlb->c.dirty_set;
    ASSERT_NE(in_use, 0u);
    uint64_t allocs[TLB_MMU_INDEXES];
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        allocs[i] = tlb->d[i].table_allocs;
    }
    bool moved = false;
    for (int k = 0; k < 2 * TLB_MAX_BITS && !moved; k++) {
        for (int i = 0; i < TLB_MMU_INDEXES; i++) {
            if (in_use & (1u << i)) {
                tlb->d[i].used_count = tlb_n_entries(tlb_fast(tlb, i));
            }
        }
        tlb->c.dirty_set |= in_use;
        tlb_flush(tlb, cpu->tcg.jump_cache);
        for (int i = 0; i < TLB_MMU_INDEXES && !moved; i++) {
            moved = tlb->d[i].table_allocs != allocs[i];
        }
    }
    EXPECT_TRUE(moved) << "no table moved";
}

// Flushes the TLB with each table back at its least size (as a flush after
// a quiet spell does), which gives a large allocation back: the next
// case's growth starts small.
void shrink_tlb()
{
    X86Vcpu *cpu = X86TestMachine::get().cpu;
    SoftTlb *tlb = &cpu->tcg_below.tlb;
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        tlb->d[i].used_count = 0;
        tlb->d[i].window_peak = 0;
        tlb->d[i].window_start_ns = INT64_MIN / 2;
    }
    tlb->c.dirty_set = TLB_ALL_INDEXES;
    tlb_flush(tlb, cpu->tcg.jump_cache);
}

// The first fill of the trigger page moves the moved page and flushes the
// TLB into new memory (the table it leaves keeps what it held).
void trigger_fill(uint64_t addr)
{
    if ((addr & ~0xfffull) != trigger_page || triggered) {
        return;
    }
    triggered = true;
    grow_tlb_into_new_memory();
    SoftTlb *tlb = &X86TestMachine::get().cpu->tcg_below.tlb;
    for (int i = 0; i < TLB_MMU_INDEXES; i++) {
        for (SoftTlbEntry *e : tlb->d[i].loop_entry) {
            EXPECT_EQ(e, &tlb_no_entry) << "a kept entry outlived the flush";
        }
    }
}

// The program's passes over the scattered window, the trigger's move
// taking effect at the first access that touches the trigger page.
struct Model {
    uint8_t *ram;
    bool rmw;
    uint64_t r9 = 0, rax = 0, rcx;

    uint64_t access(uint64_t va, unsigned size, bool store, uint64_t v)
    {
        if (!triggered && ((va & ~0xfffull) == trigger_page ||
                           ((va + size - 1) & ~0xfffull) == trigger_page)) {
            triggered = true;
        }
        uint64_t out = 0;
        for (unsigned i = 0; i < size; i++) {
            uint8_t *b = ram + (model_addr(va + i) - kRamBase);
            if (store) {
                *b = (uint8_t)(v >> (8 * i));
            } else {
                out |= (uint64_t)*b << (8 * i);
            }
        }
        return out;
    }

    void run(const RegState &in)
    {
        rcx = in.r[RCX];
        for (uint64_t p = 0; p < in.r[RDI]; p++) {
            r9 += access(in.r[RBX] + rcx, 8, false, 0);
            r9 *= 9;
            rax = access(in.r[RSI] + rcx, 2, false, 0);
            r9 ^= rax;
            if (rmw) {
                access(in.r[RBX] + rcx, 8, true, r9);
            }
            access(in.r[R8] + rcx, 4, true, r9);
            rcx += in.r[RDX];
        }
    }
};

struct ScatteredWalk {
    const char *name;
    uint64_t rbx, rsi, r8;
    int64_t rcx, stride;
    uint64_t passes;
    uint64_t moved, trigger;  // pages
};

const ScatteredWalk kScatteredWalks[] = {
    // The 8-byte loads stay on page 2, the stores reach page 9 at pass
    // 0x100, whose fill moves page 2.
    {"a stream's page moved by another's fill", kWindow + 0x2000, kWindow + 0x5000,
     kWindow + 0x8f00, 0, 4, 0x300, kWindow + 0x2000, kWindow + 0x9000},
    // The same downward, the loads starting on the page before the one
    // found last at each page end.
    {"downward across page ends", kWindow + 0x2000, kWindow + 0x5000, kWindow + 0x9100, 0x1f00,
     -5, 0x500, kWindow + 0x2000, kWindow + 0x9000},
    {"upward across page ends", kWindow + 0x1003, kWindow + 0x5001, kWindow + 0x8f02, 0xf00, 3,
     0x600, kWindow + 0x2000, kWindow + 0x9000},
    {"no move", kWindow + 0x1003, kWindow + 0x5001, kWindow + 0x8f02, 0xf00, 3, 0x600, ~0ull,
     ~0ull},
    // The 2-byte loads on a page 256 pages past the 8-byte loads' (not in
    // the window), the same slot of every table of up to 256 entries: each
    // pass the two pages swap between the slot and the victims, and the
    // store after both must not take the slot's entry for the 8-byte
    // load's page any longer.
    {"the two loads' pages share a slot", kWindow + 0x2000, kWindow + 0x102000, kWindow + 0x8000,
     0, 4, 0x300, ~0ull, ~0ull},
};

}  // namespace

TEST(X86LoopEntry, PassesOverScatteredPagesFindAPageMovedByAFlushBetweenThem)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    m.page_map = scattered;
    m.on_fill = trigger_fill;
    std::mt19937_64 rng(0x5ca7);
    const size_t span = 0x11000;
    std::vector<uint8_t> model_ram(kRamSize);
    for (const Program &prog : kPrograms) {
        const std::vector<uint8_t> code = x86_test_guest(prog.name);
        ASSERT_FALSE(code.empty());
        for (const ScatteredWalk &w : kScatteredWalks) {
            for (const Config &cfg : kConfigs) {
                SCOPED_TRACE(std::string(prog.name) + ": " + w.name + ", " + cfg.name);
                ConfigScope scope(m, cfg);
                uint8_t *window = guest(m, kScatter);
                for (size_t i = 0; i < span; i++) {
                    window[i] = (uint8_t)rng();
                }
                memcpy(model_ram.data(), m.ram, kRamSize);
                const RegState in = walk_regs(rng, w);
                moved_page = w.moved;
                trigger_page = w.trigger;
                triggered = false;
                Model model{model_ram.data(), prog.rmw};
                model.run(in);
                EXPECT_TRUE(w.trigger == ~0ull || triggered) << "the model never met the trigger";
                triggered = false;
                RunResult tr = m.run_translated(code, in);
                EXPECT_TRUE(w.trigger == ~0ull || triggered) << "the run never filled the trigger";
                ASSERT_EQ(tr.vector, kUD);
                EXPECT_EQ(tr.regs.r[R9], model.r9);
                EXPECT_EQ(tr.regs.r[RAX], model.rax);
                EXPECT_EQ(tr.regs.r[RCX], model.rcx);
                EXPECT_EQ(tr.regs.r[RDI], 0u);
                EXPECT_TRUE(memcmp(window, model_ram.data() + (kScatter - kRamBase), span) == 0)
                    << "the scattered pages' bytes";
                // The window's pages are not where their addresses say: the
                // next run starts with a TLB that holds none of them.
                moved_page = ~0ull;
                triggered = false;
                m.flush();
                shrink_tlb();
                if (::testing::Test::HasFailure()) {
                    break;
                }
            }
        }
    }
    m.page_map = nullptr;
    m.on_fill = nullptr;
}

// A pass that looks up tables by a byte it reads (looptable: 2-, 4- and
// 8-byte elements off the tables' bases plus the byte scaled by the size),
// each element compared with the page its site kept including the
// address's low bits (tcg_loop_table_aligned) and without, against the
// host: tables aligned to their elements and not (every element then takes
// the stub), across page ends, and an element that starts on RAM's last
// page and ends past it, which must fault as the host's does (a compare
// without the low bits would let it read past the page).
namespace {

struct TableWalk {
    const char *name;
    uint64_t rsi, rbx, r8, r10;  // the stream; the 2-, 4- and 8-byte tables
    uint64_t passes;
    bool faults;
};

constexpr uint64_t kLoadTable8 = 0x18;  // the program's 8-byte load
constexpr uint64_t kRamEnd = kRamBase + kRamSize;

const TableWalk kTableWalks[] = {
    {"aligned tables within pages", kDataAddr + 0x8000, kDataAddr + 0x100, kDataAddr + 0x400,
     kDataAddr + 0x800, 300, false},
    {"aligned tables across page ends", kDataAddr + 0x8000, kDataAddr + 0x1f00,
     kDataAddr + 0x2e00, kDataAddr + 0x4c00, 300, false},
    {"tables off their elements' alignment across page ends", kDataAddr + 0x8000,
     kDataAddr + 0x1f01, kDataAddr + 0x2e03, kDataAddr + 0x4c05, 300, false},
    {"an aligned 8-byte table reaching past the end of RAM", kDataAddr + 0x8000,
     kDataAddr + 0x100, kDataAddr + 0x400, kRamEnd - 0x400, 300, true},
    {"an 8-byte table off its alignment, an element starting on RAM's last page and ending "
     "past it",
     kDataAddr + 0x8000, kDataAddr + 0x100, kDataAddr + 0x400, kRamEnd - 0x404, 300, true},
};

}  // namespace

TEST(X86LoopEntry, TableLookupsOfAPassAgreeWithTheHostAlignedOrNot)
{
    X86TestMachine &m = X86TestMachine::get();
    m.mode = 64;
    std::mt19937_64 rng(0x7ab1e);
    const std::vector<uint8_t> code = x86_test_guest("looptable");
    ASSERT_FALSE(code.empty());
    for (const TableWalk &w : kTableWalks) {
        for (bool aligned : {true, false}) {
            for (const Config &cfg : kConfigs) {
                SCOPED_TRACE(std::string(w.name) + (aligned ? ", aligned compare, " : ", plain compare, ") +
                             cfg.name);
                ConfigScope scope(m, cfg);
                X86ScopedSwitch table(tcg_loop_table_aligned, aligned);
                for (uint64_t i = 0; i < kSavedSize; i++) {
                    *guest(m, kSaved + i) = (uint8_t)rng();
                }
                // The stream's bytes below 0x80 but one, 0x80 at pass 200:
                // the first element of the 8-byte tables near the end of RAM
                // that reaches past it starts at (or one word before) the end.
                for (uint64_t i = 0; i < w.passes; i++) {
                    *guest(m, w.rsi + i) &= 0x7f;
                }
                *guest(m, w.rsi + 200) = 0x80;
                for (uint64_t i = kRamSize - 0x1000; i < kRamSize; i++) {
                    m.ram[i] = (uint8_t)rng();
                }
                RegState in = x86_test_edge_regs(rng, 0);
                in.r[RSI] = w.rsi;
                in.r[RBX] = w.rbx;
                in.r[R8] = w.r8;
                in.r[10] = w.r10;
                in.r[RDI] = w.passes;
                m.cpu->env.cr[2] = 0;
                RunResult want = x86_test_reference_run(m, code, in, *m.data_word(), w.faults);
                const uint64_t want_cr2 = m.cpu->env.cr[2];
                for (int run = 0; run < 2; run++) {
                    SCOPED_TRACE(run ? "warm" : "cold");
                    m.cpu->env.cr[2] = 0;
                    RunResult tr = m.run_translated(code, in, true, run == 0);
                    x86_test_expect_end(tr, want, code, w.faults ? kLoadTable8 : 0,
                                        m.cpu->env.cr[2], want_cr2);
                    if (::testing::Test::HasFatalFailure()) {
                        return;
                    }
                    for (int r : {RAX, RDX, RSI, RDI, R9}) {
                        EXPECT_EQ(tr.regs.r[r], want.regs.r[r]) << "register " << r;
                    }
                }
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}
