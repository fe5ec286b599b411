// Returns through the return prediction (TbReturnTable): guest programs
// (guests/retpred.asm) whose calls and returns do not pair up the plain way
// run under the translator as on the host, with the prediction and without
// it (switched off, or no chaining at all), with returns tried against their
// own block's slots first and not, from fresh blocks and from blocks and
// table entries an earlier run left; a callee that rewrites the code it
// returns to runs the new code; an entry of a call under other key flags is
// not taken; and every clear of the jump cache empties the table. Each with blocks
// found by linear address and with position-independent blocks (found by
// physical address, their return addresses computed from the run-time
// EIP), as a real guest's 64-bit code has them.
#include <gtest/gtest.h>
#include <cstring>

#include <glib.h>

#include <string>
#include <vector>

#include "accel/tcg/cputlb.h"
#include "accel/tcg/tb-maint.h"
#include "accel/tcg/translation-block.h"
#include "accel/tcg/translator.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg.h"
#include "util/test-paths.h"

namespace {

enum : uint64_t {
    kDeep,
    kElsewhere,
    kMismatched,
    kRetImm,
    kIndirect,
    kUnwind,
    kRewrite,
    kAcFlip,
    kThunked,
    kKeyedCall,
    kKeyedBare,
    kSideExit,
    kSideDispatch
};

struct Case {
    const char *name;
    uint64_t rdi;
};

// The cases the host runs too.
const Case kHostCases[] = {
    {"recursion deeper than the table", kDeep},
    {"return past the call's next instruction", kElsewhere},
    {"returns without calls, calls without returns", kMismatched},
    {"return that drops its arguments", kRetImm},
    {"indirect calls", kIndirect},
    {"long jump back and a second stack", kUnwind},
    {"a key flag flipped between call and return", kAcFlip},
    {"calls through a thunk that returns to the target it stored", kThunked},
    {"a return after a branch whose way leaves after the block's end", kSideExit},
    {"a jump through a table after such a branch", kSideDispatch},
};

uint64_t rol64(uint64_t v, int n)
{
    return (v << n) | (v >> (64 - n));
}

uint64_t rewrite_answer()
{
    uint64_t sum = 0;
    for (uint32_t ecx = 20; ecx > 0; ecx--) {
        sum += (uint32_t)(ecx * 0x01010101u);
        sum = rol64(sum, 3);
    }
    return sum;
}

std::vector<uint8_t> load_guest()
{
    return x86_test_guest("retpred");
}

RegState regs_for(uint64_t rdi)
{
    RegState in = {};
    in.r[4] = kStackTop;
    in.r[7] = rdi;
    return in;
}

TbReturnTable *table_of(X86TestMachine &m)
{
    return (TbReturnTable *)m.cpu->env.ret_table;
}

// A translated run whose blocks count their return predictions (translated
// afresh, or those of a counted run before): the run and what its returns
// asked and found.
struct CountedRun {
    RunResult r;
    uint64_t tries, hits;
};

CountedRun run_counting_returns(X86TestMachine &m, const std::vector<uint8_t> &code,
                                const RegState &in, bool append_ud2 = true,
                                bool flush_first = true)
{
    translator_count_returns = true;
    TbJumpCache *jc = m.cpu->tcg.jump_cache;
    uint64_t tries = jc->ret_tries, hits = jc->ret_hits;
    RunResult r = m.run_translated(code, in, append_ud2, flush_first);
    translator_count_returns = false;
    return {r, jc->ret_tries - tries, jc->ret_hits - hits};
}

// Entries written since the last clear.
int live_entries(X86TestMachine &m)
{
    int n = 0;
    for (int i = 0; i < TB_RET_TABLE_SIZE; i++) {
        n += *tb_ret_tb_word(table_of(m), i) != &tb_ret_none;
    }
    return n;
}

struct ChainedSlots {
    uint32_t cflags;  // CF_PC_RELATIVE of the blocks counted
    int n;
};

int count_chained_return_slots(void *key, void *, void *data)
{
    const TranslatedBlock *tb = (const TranslatedBlock *)key;
    ChainedSlots *c = (ChainedSlots *)data;
    if ((tb->cflags & CF_PC_RELATIVE) == c->cflags && tb->patch_offset[1] == TB_JMP_OFFSET_VIRTUAL &&
        (tb->chained_to[1] & ~(uintptr_t)1)) {
        c->n++;
    }
    return 0;
}

// The kinds of 64-bit blocks a vCPU makes.
struct BlockKind {
    const char *name;
    bool pcrel;
};
const BlockKind kBlockKinds[] = {{"blocks by linear address", false},
                                 {"position-independent blocks", true}};

// Position-independent blocks for 64-bit code while in scope (as the vCPU
// of a machine makes them), the machine's blocks dropped on the way in and
// out.
class ScopedBlockKind {
public:
    ScopedBlockKind(X86TestMachine &m, const BlockKind &k) : m_(m), saved_(m.cpu->tcg.pcrel_flags)
    {
        m_.flush();
        m_.cpu->tcg.pcrel_flags = k.pcrel ? (uint32_t)HF_CS64_MASK : 0u;
    }
    ~ScopedBlockKind()
    {
        m_.flush();
        m_.cpu->tcg.pcrel_flags = saved_;
    }
    ScopedBlockKind(const ScopedBlockKind &) = delete;
    ScopedBlockKind &operator=(const ScopedBlockKind &) = delete;

private:
    X86TestMachine &m_;
    uint32_t saved_;
};

// The layouts of the table (translator_ret_split) and the ways a
// predicted return leaves the PC (translator_ret_eip_late) while in
// scope, with the prediction on whatever the environment says, blocks and
// entries of the others dropped on the way in and out.
struct IndexRule {
    const char *name;
    bool split;
    bool eip_late;
    bool chain;  // translator_ret_chain
};
const IndexRule kIndexRules[] = {
    {"the return's own slots, then addresses and blocks in two arrays, the PC stored by the "
     "return slot's exit",
     true, true, true},
    {"addresses and blocks in two arrays, the PC stored by the return slot's exit", true, true,
     false},
    {"addresses and blocks in two arrays, the PC stored by the return", true, false, false},
    {"addresses and blocks side by side, the PC stored by the return", false, false, false}};

class ScopedIndexRule {
public:
    ScopedIndexRule(X86TestMachine &m, const IndexRule &r)
        : m_(m),
          saved_(translator_ret_split),
          saved_late_(translator_ret_eip_late),
          saved_predict_(translator_ret_predict),
          saved_chain_(translator_ret_chain)
    {
        m_.flush();
        translator_ret_split = r.split;
        translator_ret_eip_late = r.eip_late;
        translator_ret_predict = true;
        translator_ret_chain = r.chain;
        m_.flush();
    }
    ~ScopedIndexRule()
    {
        m_.flush();
        translator_ret_split = saved_;
        translator_ret_eip_late = saved_late_;
        translator_ret_predict = saved_predict_;
        translator_ret_chain = saved_chain_;
        m_.flush();
    }
    ScopedIndexRule(const ScopedIndexRule &) = delete;
    ScopedIndexRule &operator=(const ScopedIndexRule &) = delete;

private:
    X86TestMachine &m_;
    bool saved_;
    bool saved_late_;
    bool saved_predict_;
    bool saved_chain_;
};

// The return prediction on or off (translator_ret_predict) while in scope,
// the blocks of the other setting dropped on the way in and out.
class ScopedPrediction {
public:
    ScopedPrediction(X86TestMachine &m, bool on) : m_(m), saved_(translator_ret_predict)
    {
        m_.flush();
        translator_ret_predict = on;
    }
    ~ScopedPrediction()
    {
        m_.flush();
        translator_ret_predict = saved_;
    }
    ScopedPrediction(const ScopedPrediction &) = delete;
    ScopedPrediction &operator=(const ScopedPrediction &) = delete;

private:
    X86TestMachine &m_;
    bool saved_;
};

// CHECK(case, the host's run of it, whether the blocks are fresh) for every
// case the host runs, under both kinds of block, fresh and again.
template <class F>
void for_each_case_fresh_and_again(X86TestMachine &m, const std::vector<uint8_t> &code, F check)
{
    for (const BlockKind &k : kBlockKinds) {
        SCOPED_TRACE(k.name);
        ScopedBlockKind kind(m, k);
        for (const Case &c : kHostCases) {
            SCOPED_TRACE(c.name);
            RunResult host = m.run_native(code, regs_for(c.rdi));
            ASSERT_EQ(host.vector, -1);
            for (bool flush_first : {true, false}) {
                SCOPED_TRACE(flush_first ? "fresh" : "again");
                check(c, host, flush_first);
            }
        }
    }
}

TEST(X86ReturnPrediction, GuestProgramsAgreeWithTheHost)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    for (const IndexRule &rule : kIndexRules) {
        for (const BlockKind &k : kBlockKinds) {
            SCOPED_TRACE(rule.name);
            SCOPED_TRACE(k.name);
            ScopedIndexRule index(m, rule);
            ScopedBlockKind kind(m, k);
            for (const Case &c : kHostCases) {
                SCOPED_TRACE(c.name);
                RunResult host = m.run_native(code, regs_for(c.rdi));
                ASSERT_EQ(host.vector, -1);
                for (int mode = 0; mode < 3; mode++) {
                    // 0: fresh blocks; 1: the blocks and table entries of the
                    // run before (and of the other cases); 2: no chaining at
                    // all, so no prediction.
                    SCOPED_TRACE(mode == 0 ? "fresh" : mode == 1 ? "again" : "without prediction");
                    X86ScopedCflags nochain(m, mode == 2 ? CF_NO_DIRECT_CHAIN : 0);
                    RunResult r = m.run_translated(code, regs_for(c.rdi), true, mode != 1);
                    EXPECT_EQ(r.vector, 6);
                    EXPECT_EQ(r.regs.r[0], host.regs.r[0]);
                    EXPECT_EQ(r.regs.r[4], host.regs.r[4]);
                }
            }
        }
    }
}

// With the prediction switched off no call records its return and no
// return asks: the table stays empty, no block has a return slot, and
// every case still agrees with the host, from fresh blocks and again.
TEST(X86ReturnPrediction, SwitchedOffNoCallRecordsAndNoReturnAsks)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    ScopedPrediction off(m, false);
    for_each_case_fresh_and_again(m, code, [&](const Case &c, const RunResult &host,
                                               bool flush_first) {
        auto [r, tries, hits] = run_counting_returns(m, code, regs_for(c.rdi), true, flush_first);
        EXPECT_EQ(r.vector, 6);
        EXPECT_EQ(r.regs.r[0], host.regs.r[0]);
        EXPECT_EQ(r.regs.r[4], host.regs.r[4]);
        EXPECT_EQ(tries, 0u);
        EXPECT_EQ(hits, 0u);
        EXPECT_EQ(live_entries(m), 0);
        int slots = 0;
        tcg_tb_foreach(
            [](void *key, void *, void *data) {
                *(int *)data +=
                    ((const TranslatedBlock *)key)->patch_offset[1] == TB_JMP_OFFSET_VIRTUAL;
                return 0;
            },
            &slots);
        EXPECT_EQ(slots, 0);
    });
}

TEST(X86ReturnPrediction, ReturnsGoThroughChainedReturnSlots)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    RunResult host = m.run_native(code, regs_for(kDeep));
    for (const IndexRule &rule : kIndexRules) {
        for (const BlockKind &k : kBlockKinds) {
            SCOPED_TRACE(rule.name);
            SCOPED_TRACE(k.name);
            ScopedIndexRule index(m, rule);
            ScopedBlockKind kind(m, k);
            auto [r, tries, hits] = run_counting_returns(m, code, regs_for(kDeep));
            EXPECT_EQ(r.regs.r[0], host.regs.r[0]);
            // 20 rounds of 301 returns, each asking; all but the first returns
            // of a call site and those past the table's reach answered.
            EXPECT_GE(tries, 20u * 301);
            EXPECT_GT(hits, 20u * 301 / 4);
            EXPECT_LE(hits, tries);
            ChainedSlots chained = {k.pcrel ? CF_PC_RELATIVE : 0u, 0};
            tcg_tb_foreach(count_chained_return_slots, &chained);
            // The recursive call's block (the outer loop's entry is overwritten
            // by the deeper frames, whose slots share its entry).
            EXPECT_GE(chained.n, 1);
            EXPECT_GT(live_entries(m), 0);
            // The entries hold the linear return addresses, whichever way the
            // blocks found them.
            for (int i = 0; i < TB_RET_TABLE_SIZE; i++) {
                if (*tb_ret_tb_word(table_of(m), i) != &tb_ret_none) {
                    const uint64_t pc = *tb_ret_pc_word(table_of(m), i);
                    EXPECT_GE(pc, kCodeAddr);
                    EXPECT_LT(pc, kCodeAddr + code.size());
                }
            }
        }
    }
}

// A call records its return address and block in the words
// tb_ret_pc_offset and tb_ret_tb_offset give for the slot it pushed to,
// in either layout, for slots at both offsets of a 16-byte pair and 1 KiB
// apart; the return through it is answered.
TEST(X86ReturnPrediction, CallWritesTheEntryOfItsSlot)
{
    // jmp 1f; f: ret; 1: call f; ud2 (a call forward would be followed,
    // not end the block)
    const std::vector<uint8_t> code = {0xeb, 0x01, 0xc3, 0xe8, 0xfa, 0xff, 0xff, 0xff, 0x0f, 0x0b};
    const uint64_t ret_addr = kCodeAddr + 8;
    X86TestMachine &m = X86TestMachine::get();
    for (const IndexRule &rule : kIndexRules) {
        for (const BlockKind &k : kBlockKinds) {
            for (uint64_t rsp : {kStackTop, kStackTop - 8, kStackTop - 0x400, kStackTop - 0x408}) {
                SCOPED_TRACE(rule.name);
                SCOPED_TRACE(k.name);
                SCOPED_TRACE(rsp);
                ScopedIndexRule index(m, rule);
                ScopedBlockKind kind(m, k);
                RegState in = regs_for(0);
                in.r[4] = rsp;
                auto [r, tries, hits] = run_counting_returns(m, code, in, false);
                EXPECT_EQ(r.vector, 6);
                EXPECT_EQ(r.eip, ret_addr);
                EXPECT_EQ(r.regs.r[4], rsp);
                EXPECT_EQ(live_entries(m), 1);
                const uint8_t *t = (const uint8_t *)table_of(m);
                uint64_t pc;
                const TranslatedBlock *tb;
                memcpy(&pc, t + tb_ret_pc_offset(rsp - 8), sizeof(pc));
                memcpy(&tb, t + tb_ret_tb_offset(rsp - 8), sizeof(tb));
                EXPECT_EQ(pc, ret_addr);
                EXPECT_NE(tb, &tb_ret_none);
                // The calling block (a position-independent one keeps no PC).
                EXPECT_EQ(tb->pc, k.pcrel ? 0 : kCodeAddr);
                EXPECT_EQ(tries, 1u);
                EXPECT_EQ(hits, 1u);
            }
        }
    }
}

// A return right after a store to the stack top pops what the block
// stored (the thunk of case 8), never a pushed return address: it leaves
// the prediction alone and goes to the jump-cache probe. Only the callees'
// returns ask the table then, one a call.
TEST(X86ReturnPrediction, ReturnAfterAStoreToTheStackTopSkipsThePrediction)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    RunResult host = m.run_native(code, regs_for(kThunked));
    ScopedPrediction on(m, true);
    for (const BlockKind &k : kBlockKinds) {
        SCOPED_TRACE(k.name);
        ScopedBlockKind kind(m, k);
        auto [r, tries, hits] = run_counting_returns(m, code, regs_for(kThunked));
        EXPECT_EQ(r.vector, 6);
        EXPECT_EQ(r.regs.r[0], host.regs.r[0]);
        EXPECT_EQ(tries, 100u);
        EXPECT_LE(hits, 100u);
    }
}

TEST(X86ReturnPrediction, CalleeRewritingItsReturnSiteRunsTheNewCode)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    for (const BlockKind &k : kBlockKinds) {
        SCOPED_TRACE(k.name);
        ScopedBlockKind kind(m, k);
        for (bool flush_first : {true, false}) {
            SCOPED_TRACE(flush_first ? "fresh" : "again");
            RunResult r = m.run_translated(code, regs_for(kRewrite), true, flush_first);
            EXPECT_EQ(r.vector, 6);
            EXPECT_EQ(r.regs.r[0], rewrite_answer());
        }
    }
}

// The words a predicted return tests and jumps through compared and jumped
// through in memory (tcg_load_fold) or loaded into registers first, and the
// PC of a return that goes on to the jump-cache probe stored on the probe's
// miss (translator_probe_pc_late) or before it: every case agrees with the
// host each way, from fresh blocks and from the blocks and entries of the
// run before, and the callee that rewrites its return site runs the new
// code.
TEST(X86ReturnPrediction, LoadFoldAndProbePcBothWaysAgreeWithTheHost)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    ScopedPrediction on(m, true);
    for (int mode = 0; mode < 4; mode++) {
        const bool fold = mode & 1, pc_late = mode & 2;
        SCOPED_TRACE(std::string(fold ? "loads folded" : "loads into registers") +
                     (pc_late ? ", the PC stored on the probe's miss" : ", the PC stored first"));
        m.flush();
        X86ScopedSwitch sw(tcg_load_fold, fold);
        X86ScopedSwitch sw_pc(translator_probe_pc_late, pc_late);
        for_each_case_fresh_and_again(m, code, [&](const Case &c, const RunResult &host,
                                                   bool flush_first) {
            RunResult r = m.run_translated(code, regs_for(c.rdi), true, flush_first);
            EXPECT_EQ(r.vector, 6);
            EXPECT_EQ(r.regs.r[0], host.regs.r[0]);
            EXPECT_EQ(r.regs.r[4], host.regs.r[4]);
        });
        for (const BlockKind &k : kBlockKinds) {
            SCOPED_TRACE(k.name);
            ScopedBlockKind kind(m, k);
            for (bool flush_first : {true, false}) {
                RunResult r = m.run_translated(code, regs_for(kRewrite), true, flush_first);
                EXPECT_EQ(r.vector, 6);
                EXPECT_EQ(r.regs.r[0], rewrite_answer());
            }
        }
        m.flush();
    }
}

// A return whose slot's entry names a call's block made under other key
// flags goes to the probe: the call ran with CR0.TS clear and its return
// slot was chained to the block of the return site, whose SSE instruction
// raises #NM only in a block made under TS; a return to that site from the
// same slot under TS must raise it.
TEST(X86ReturnPrediction, EntryOfACallUnderOtherFlagsIsNotTaken)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    // The table's own test: a return whose slots are free would take one.
    X86ScopedSwitch table_first(translator_ret_chain, false);
    ScopedPrediction on(m, true);
    for (const BlockKind &k : kBlockKinds) {
        SCOPED_TRACE(k.name);
        ScopedBlockKind kind(m, k);
        // Twice: the second call's return goes through the slot chained by
        // the first.
        for (bool flush_first : {true, false}) {
            RunResult r = m.run_translated(code, regs_for(kKeyedCall), true, flush_first);
            EXPECT_EQ(r.vector, 6);
            EXPECT_EQ(r.regs.r[0], 9u);
        }
        ChainedSlots chained = {k.pcrel ? CF_PC_RELATIVE : 0u, 0};
        tcg_tb_foreach(count_chained_return_slots, &chained);
        EXPECT_EQ(chained.n, 1);
        EXPECT_EQ(live_entries(m), 1);
        m.extra_cr0 = 0x8;
        RunResult r = m.run_translated(code, regs_for(kKeyedBare), true, false);
        m.extra_cr0 = 0;
        EXPECT_EQ(r.vector, 7);  // #NM
        EXPECT_NE(r.regs.r[0], 9u);
    }
}

TEST(X86ReturnPrediction, EveryClearOfTheJumpCacheEmptiesTheTable)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    TbJumpCache *jc = m.cpu->tcg.jump_cache;
    ASSERT_NE(jc, nullptr);
    ASSERT_EQ(jc->ret_table, table_of(m));
    struct Clear {
        const char *name;
        void (*run)(X86TestMachine &m, TbJumpCache *jc);
    };
    const Clear clears[] = {
        {"whole cache", [](X86TestMachine &, TbJumpCache *jc) { tcg_flush_jmp_cache(jc); }},
        {"address-space switch keeping global pages",
         [](X86TestMachine &, TbJumpCache *jc) { tcg_flush_jmp_cache_nonglobal(jc); }},
        {"one page of the TLB",
         [](X86TestMachine &m, TbJumpCache *jc) {
             tlb_flush_page(&m.cpu->tcg_below.tlb, jc, kStackTop - 0x1000);
         }},
        {"a range of pages of the TLB",
         [](X86TestMachine &m, TbJumpCache *jc) {
             tlb_flush_range_by_mmuidx(&m.cpu->tcg_below.tlb, jc, kDataAddr, 0x4000, ~0u, 64);
         }},
        {"the whole TLB",
         [](X86TestMachine &m, TbJumpCache *jc) { tlb_flush(&m.cpu->tcg_below.tlb, jc); }},
        {"the code buffer's flush", [](X86TestMachine &m, TbJumpCache *) { m.flush(); }},
    };
    ScopedPrediction on(m, true);
    for (const BlockKind &k : kBlockKinds) {
        SCOPED_TRACE(k.name);
        ScopedBlockKind kind(m, k);
        for (const Clear &c : clears) {
            SCOPED_TRACE(c.name);
            m.run_translated(code, regs_for(kDeep));
            ASSERT_GT(live_entries(m), 0);
            c.run(m, jc);
            EXPECT_EQ(live_entries(m), 0);
        }
    }
}

}  // namespace
