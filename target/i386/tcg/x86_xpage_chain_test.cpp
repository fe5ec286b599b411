// Direct calls and jumps to another page, chained through the target
// block's guarded entry (accel/tcg/xpage.cpp), against the same programs
// with that chaining off (every such jump looked up): both kinds of 64-bit
// block, cases in guests/xpagechain.asm. The counters show which way the
// jumps went: links to guarded entries, links to the shared lookup (a
// target on two pages when such targets get no guarded entry) and guard
// misses (the target's TLB entry flushed
// between two runs of the same blocks, with the jump cache or without it;
// or the soft TLB and the jump cache emptied without a flush, which the
// code pages' record the guards read outlives).
#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

#include "accel/tcg/cputlb.h"
#include "accel/tcg/ldst.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/xpage.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "util/test-paths.h"

namespace {

uint32_t rol32(uint32_t v, int n)
{
    return (v << n) | (v >> (32 - n));
}

uint64_t call_answer()
{
    uint32_t a = 0;
    for (int i = 0; i < 40; i++) {
        a = a * 3 + 1;
    }
    return a;
}

uint64_t rewrite_answer()
{
    uint32_t a = 0;
    for (int i = 40; i > 0; i--) {
        a = a * 3 + (i > 20 ? 1 : 5);
    }
    return a;
}

uint64_t straddle_answer()
{
    uint32_t a = 0;
    for (int i = 0; i < 30; i++) {
        a = rol32(a + 0x11223344, 3);
    }
    return a;
}

uint64_t jump_answer()
{
    uint32_t a = 0;
    for (int i = 0; i < 30; i++) {
        a = a * 5 + 3;
    }
    return a;
}

// What the chained run must show beside its answer.
enum Expect { kGuarded, kShared, kMisses, kEvicted, kRecordKept };

struct Case {
    const char *name;
    uint64_t rdi;
    uint64_t (*answer)();
    Expect expect;
};

const Case kCases[] = {
    {"calls", 0, call_answer, kGuarded},
    {"called code rewritten", 1, rewrite_answer, kGuarded},
    {"target on two pages", 2, straddle_answer, kGuarded},
    {"target on two pages, without its guarded entry", 2, straddle_answer, kShared},
    {"jumps both ways", 3, jump_answer, kGuarded},
    {"TLB flushed before the blocks run again", 0, call_answer, kMisses},
    {"TLB entries gone, jump cache kept", 0, call_answer, kEvicted},
    {"TLB emptied by a growth, jump cache emptied", 0, call_answer, kRecordKept},
};

std::vector<uint8_t> load_guest()
{
    return x86_test_guest("xpagechain");
}

TEST(X86CrossPageChain, ChainedAndLookedUpJumpsAgree)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_GT(code.size(), 0x3000u);
    X86TestMachine &m = X86TestMachine::get();
    const uint32_t saved_pcrel = m.cpu->tcg.pcrel_flags;
    const bool saved_on = tb_xpage_enabled;
    const bool saved_two_pages = tb_xpage_two_pages_enabled;
    for (bool pcrel : {false, true}) {
        for (const Case &c : kCases) {
            for (bool on : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (pcrel ? ", position-independent" : "") +
                             (on ? ", chained" : ", looked up"));
                m.flush();
                m.cpu->tcg.pcrel_flags = pcrel ? (uint32_t)HF_CS64_MASK : 0u;
                tb_xpage_enabled = on;
                tb_xpage_two_pages_enabled = c.expect != kShared;
                RegState in = {};
                in.r[4] = kStackTop;
                in.r[7] = c.rdi;
                TbXpageCounts before = tb_xpage_counts();
                RunResult r = m.run_translated(code, in, false);
                if (c.expect == kRecordKept) {
                    // Every table regrown (emptied, not flushed: the
                    // translations stay valid) and the cache emptied.
                    SoftTlb *tlb = env_tlb(m.cpu->tcg.env);
                    tlb->c.grow_pending = TLB_ALL_INDEXES;
                    tlb_grow_pending(tlb);
                    tcg_flush_jmp_cache(m.cpu->tcg.jump_cache);
                    before = tb_xpage_counts();
                    r = m.run_translated(code, in, false, false);
                } else if (c.expect == kMisses || c.expect == kEvicted) {
                    // The links stay; the entries their guards read go (as
                    // after an eviction by a data page when the cache is
                    // kept: the guards then ask the cache).
                    tlb_flush(env_tlb(m.cpu->tcg.env),
                              c.expect == kMisses ? m.cpu->tcg.jump_cache : nullptr);
                    before = tb_xpage_counts();
                    r = m.run_translated(code, in, false, false);
                }
                const TbXpageCounts after = tb_xpage_counts();
                EXPECT_EQ(r.vector, 6);
                EXPECT_EQ((uint32_t)r.regs.r[0], (uint32_t)c.answer());
                const uint64_t guarded = after.guarded_links - before.guarded_links;
                const uint64_t shared = after.shared_links - before.shared_links;
                const uint64_t misses = after.misses - before.misses;
                if (!on) {
                    EXPECT_EQ(guarded + shared + misses, 0u);
                    continue;
                }
                switch (c.expect) {
                case kGuarded:
                    EXPECT_GT(guarded, 0u);
                    EXPECT_EQ(shared, 0u);
                    // Only the first pass through a link may miss (the
                    // rewritten routine unchains its callers instead).
                    EXPECT_LE(misses, 1u);
                    break;
                case kShared:
                    EXPECT_GT(shared, 0u);
                    break;
                case kEvicted:
                    EXPECT_EQ(misses, 0u);
                    break;
                case kRecordKept:
                    // The guards pass on the code pages' record; without
                    // it they fail to the empty cache and the helper.
                    if (tlb_code_enabled) {
                        EXPECT_EQ(misses, 0u);
                    } else {
                        EXPECT_GE(misses, 1u);
                    }
                    break;
                case kMisses:
                    // Each guard misses once; the lookup after it fills the entry.
                    EXPECT_GE(misses, 1u);
                    EXPECT_LE(misses, 2u);
                    break;
                }
            }
        }
    }
    tb_xpage_enabled = saved_on;
    tb_xpage_two_pages_enabled = saved_two_pages;
    m.cpu->tcg.pcrel_flags = saved_pcrel;
    m.flush();
}

}  // namespace
