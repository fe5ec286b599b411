// A far forward conditional branch whose target soon branches back to the
// block's start, followed (x86_jcc_follow): a branch-converting filter's
// byte scan, in 64-bit and 32-bit code, against the host (or, in 32-bit
// code and where the code faults, its translation one instruction per
// block), with the branch followed and not, the loop form over the pass
// (as a scan's, its accesses keeping their TLB entries, and as any pass with
// branches; with the values the pass writes again dying right after its
// side exit and not) and without it, in blocks by linear address and
// position-independent ones; over pages scattered in RAM; faulting at the
// byte's load before the branch and at the mark's store after its target,
// at the first pass and at a later one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accel/tcg/translation-block.h"
#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "tcg/tcg.h"

namespace {

enum { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12 };
constexpr uint64_t CF = 0x1, PF = 0x4, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr uint64_t kRamEnd = kRamBase + kRamSize;
constexpr uint64_t kBuffer = kDataAddr + 0x1800, kMarks = kDataAddr + 0x4800;

// The scattered window: 16 pages from kWindow, page i in RAM at
// kScatter + 0x1000 * ((5 i + 7) mod 16).
constexpr uint64_t kWindow = kRamBase + 0x200000, kScatter = kRamBase + 0x300000;

uint64_t scattered(uint64_t page)
{
    if (page >= kWindow && page < kWindow + 0x10000) {
        return kScatter + 0x1000 * ((5 * ((page - kWindow) >> 12) + 7) % 16);
    }
    return page;
}

struct Config {
    const char *name;
    bool follow, scans = true, loop_labels = true, skip = true;
    uint32_t cflags = 0;
    bool exit_dead = true;
};

const Config kConfigs[] = {
    {"followed, the loop form over a scan's pass, whole blocks", true},
    {"followed, the loop form over a scan's pass, position-independent blocks", true, true, true,
     true, CF_PC_RELATIVE},
    {"followed, the loop form over any pass with branches", true, false},
    {"followed, no value dying after the side exit", true, true, true, true, 0, false},
    {"followed, no loop form", true, true, false},
    {"followed, no short skips", true, true, true, false},
    {"not followed, whole blocks", false},
    {"not followed, position-independent blocks", false, true, true, true, CF_PC_RELATIVE},
};

enum Fault { kNoFault, kBufferEnd, kMarksEnd, kOffsetEnd };

struct Case {
    const char *name;
    uint32_t len;
    uint32_t call_every;  // one byte in this many a call or jump opcode
    Fault fault;
    uint32_t at;  // the index whose access first reaches past the end of memory
    bool scattered = false;  // the buffer and the marks in the scattered window
};

const Case kCases[] = {
    {"no fault, calls seldom", 3000, 64, kNoFault, 0},
    {"no fault, calls often", 3000, 4, kNoFault, 0},
    {"no fault, one byte", 1, 64, kNoFault, 0},
    {"the buffer past the end of memory at the first pass", 200, 16, kBufferEnd, 0},
    {"the buffer past the end of memory at a later pass", 2000, 16, kBufferEnd, 777},
    {"the marks past the end of memory at the first pass", 200, 16, kMarksEnd, 0},
    {"the marks past the end of memory at a later pass", 2000, 16, kMarksEnd, 1234},
    {"the buffer and the marks over scattered pages", 0x7000, 16, kNoFault, 0, true},
    // The conversion's load, right after the side exit, with the flags of
    // the compare before it.
    {"a call's offset past the end of memory", 2000, 16, kOffsetEnd, 900},
};

struct Guest {
    const char *name;
    int mode;
    int sum;  // the register the conversions are summed in
    uint64_t mark_store;  // the mark's store's offset
    uint64_t offset_load;  // the offset's load's offset
};

const Guest kGuests[] = {
    {"jccfollow", 64, R12, 0x59, 0x13},
    {"jccfollow32", 32, RBP, 0x52, 0x0f},
};

// The byte at guest address ADDR, through the machine's page map.
uint8_t *guest(X86TestMachine &m, uint64_t addr)
{
    const uint64_t page = addr & ~0xfffull;
    return m.ram + ((m.page_map ? m.page_map(page) : page) - kRamBase) + (addr & 0xfff);
}

uint64_t buffer_base(const Case &c)
{
    return c.scattered                                         ? kWindow + 0x800
           : c.fault == kBufferEnd || c.fault == kOffsetEnd ? kRamEnd - c.at
                                                              : kBuffer;
}

uint64_t marks_base(const Case &c)
{
    return c.scattered ? kWindow + 0x8400 : c.fault == kMarksEnd ? kRamEnd - c.at : kMarks;
}

// The bytes the scan reads and writes, up to the end of memory: the buffer
// (with the four after its last byte, which a call there converts) and the
// marks.
std::vector<uint8_t> scan_memory(X86TestMachine &m, const Case &c)
{
    std::vector<uint8_t> out;
    for (uint64_t base : {buffer_base(c), marks_base(c)}) {
        const uint64_t end = std::min<uint64_t>(base + c.len + 4, kRamEnd);
        for (uint64_t a = base; a < end; a++) {
            out.push_back(*guest(m, a));
        }
    }
    return out;
}

void restore_scan_memory(X86TestMachine &m, const Case &c, const std::vector<uint8_t> &mem)
{
    size_t at = 0;
    for (uint64_t base : {buffer_base(c), marks_base(c)}) {
        const uint64_t end = std::min<uint64_t>(base + c.len + 4, kRamEnd);
        for (uint64_t a = base; a < end; a++) {
            *guest(m, a) = mem[at++];
        }
    }
}

void scan_data(X86TestMachine &m, std::mt19937_64 &rng, const Case &c)
{
    const uint64_t buf = buffer_base(c);
    const uint64_t end = std::min<uint64_t>(buf + c.len + 4, kRamEnd);
    for (uint64_t a = buf; a < end; a++) {
        uint8_t b = (uint8_t)rng();
        if (rng() % c.call_every == 0) {
            b = 0xe8 | (b & 1);
        } else if ((b & 0xfe) == 0xe8) {
            b = 0;
        }
        *guest(m, a) = b;
    }
    if (c.fault == kBufferEnd || c.fault == kOffsetEnd) {
        // No call just before the end, whose offset would fault first (or
        // whose skip would pass over the call there); or one whose offset
        // does.
        for (uint64_t a = std::max<uint64_t>(buf, kRamEnd - 9); a < kRamEnd; a++) {
            *guest(m, a) = 0;
        }
        if (c.fault == kOffsetEnd) {
            *guest(m, kRamEnd - 2) = 0xe8;
        }
    }
    const uint64_t marks = marks_base(c);
    for (uint64_t a = marks; a < std::min<uint64_t>(marks + c.len + 4, kRamEnd); a++) {
        *guest(m, a) = 0x5a;
    }
}

TEST(X86JccFollow, ByteScansAgreeWithTheHostAndFaultWhereTheyDo)
{
    X86TestMachine &m = X86TestMachine::get();
    std::mt19937_64 rng(0xe8e9f011);
    for (const Guest &g : kGuests) {
        m.mode = g.mode;
        const std::vector<uint8_t> code = x86_test_guest(g.name);
        ASSERT_FALSE(code.empty());
        for (const Config &cfg : kConfigs) {
            X86ScopedSwitch follow(x86_jcc_follow, cfg.follow);
            X86ScopedSwitch scans(tcg_loop_scans, cfg.scans);
            X86ScopedSwitch exit_dead(tcg_loop_exit_dead, cfg.exit_dead);
            X86ScopedSwitch labels(tcg_loop_labels, cfg.loop_labels);
            X86ScopedSwitch skip(x86_jcc_skip, cfg.skip);
            X86ScopedCflags flags(m, cfg.cflags);
            for (const Case &c : kCases) {
                for (int round = 0; round < 3; round++) {
                    SCOPED_TRACE(std::string(g.name) + ", " + cfg.name + ", " + c.name +
                                 ", round " + std::to_string(round));
                    // The window's pages are not where their addresses say:
                    // each run starts with a TLB that holds none of them.
                    m.page_map = c.scattered ? scattered : nullptr;
                    m.flush();
                    scan_data(m, rng, c);
                    const std::vector<uint8_t> mem0 = scan_memory(m, c);
                    RegState in = x86_test_edge_regs(rng, CF);
                    in.r[RAX] = 0;
                    in.r[RSI] = buffer_base(c);
                    in.r[RCX] = c.len;
                    in.r[RDI] = (uint32_t)rng();
                    in.r[RBX] = marks_base(c);
                    in.r[g.sum] = rng();
                    const bool faults = c.fault != kNoFault;
                    // 32-bit code and scattered pages have no native run
                    // here: the reference is the translation one instruction
                    // per block.
                    const bool translated_ref = faults || g.mode == 32 || c.scattered;
                    RunResult ref =
                        x86_test_reference_run(m, code, in, *m.data_word(), translated_ref);
                    if (!faults && translated_ref) {
                        ASSERT_EQ(ref.vector, 6) << "the trap after the program";
                        ref.vector = -1;
                    }
                    const std::vector<uint8_t> want = scan_memory(m, c);
                    restore_scan_memory(m, c, mem0);
                    const uint64_t follows = x86_jcc_follows;
                    const RunResult tr = m.run_translated(code, in);
                    const uint64_t fault_eip = c.fault == kMarksEnd    ? g.mark_store
                                               : c.fault == kOffsetEnd ? g.offset_load
                                                                       : 0;
                    x86_test_expect_run_agrees(tr, ref, code, faults, fault_eip,
                                               CF | PF | ZF | SF | OF);
                    if (::testing::Test::HasFatalFailure()) {
                        m.page_map = nullptr;
                        return;
                    }
                    EXPECT_TRUE(scan_memory(m, c) == want) << "the buffer and the marks";
                    if (cfg.follow) {
                        EXPECT_GT(x86_jcc_follows, follows) << "the scan's branch followed";
                    } else {
                        EXPECT_EQ(x86_jcc_follows, follows);
                    }
                    if (::testing::Test::HasFailure()) {
                        m.page_map = nullptr;
                        return;
                    }
                }
            }
        }
    }
    m.page_map = nullptr;
    m.flush();
    m.mode = 64;
}

}  // namespace
