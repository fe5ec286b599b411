// The jump-cache probe of generated code (tcg_gen_jmp_cache_probe) finds
// exactly the blocks the runtime's hit test would take from what the
// runtime filled: the first way, the second way, neither way of a shared
// index, cleared entries, a key flag, compile flag or CS base that differs,
// a dropped block, and the empty cache the probe sees while breakpoints are
// set (every empty entry names the empty block, and the probe dereferences
// it without a null test); each from a probing block found by linear address and from a
// position-independent one, with the key word a constant of the probing
// block's own compile flags and with it read from the cache; each with the
// probe as one op of the back end (with the host's three-operand rotate and
// without it) and as the ops of its loads and compares.
#include <gtest/gtest.h>

#include <setjmp.h>

#include <string>
#include <vector>

#include "accel/tcg/accel_test_util.h"
#include "util/cpuinfo.h"

namespace {

sigjmp_buf fault_jb;

constexpr uint32_t kFlags = 0x40c0b3;
constexpr uint64_t kPage = 0x40000000;
constexpr int64_t kMissed = -1;

// Two PCs of kPage sharing an index with kPage + 0x104, and one of
// another index.
struct Pcs {
    uint64_t a = kPage + 0x104, b = 0, c = 0, other = 0;
    Pcs()
    {
        uint32_t h = tb_jmp_cache_index(a);
        for (uint64_t pc = a + 1; pc < kPage + TARGET_PAGE_SIZE && !c; pc++) {
            if (tb_jmp_cache_index(pc) == h) {
                (b ? c : b) = pc;
            } else if (!other) {
                other = pc;
            }
        }
    }
};

// A block whose code writes MARK into g2 and leaves.
struct Target {
    TranslatedBlock *code = nullptr;
    TranslatedBlock rec{};
    Target(int64_t mark, uint64_t pc, uint32_t cflags)
    {
        code = test_translate([&] { tcg_gen_movi_i64(test_globals()[2], mark); });
        rec.pc = pc;
        rec.flags = kFlags;
        rec.cflags = cflags;
        rec.code_ptr = code->code_ptr;
    }
};

enum Step {
    FILL_A,
    FILL_B,
    FILL_C,
    CLEAR_ALL,
    CLEAR_PAGE,
    DROP_A,        // CF_INVALID only, as for a position-independent block
    DROP_CLEAR_A,  // and its entries cleared, as for one by linear address
    A_FLAGS,
    A_CFLAGS,
    A_CS_BASE
};

struct Case {
    const char *name;
    std::vector<Step> steps;
    int probe;          // 0: a, 1: b, 2: c, 3: the other index
    int expect;         // the block found (0 a, 1 b, 2 c), or -1 for a miss
    bool breakpoints;   // the probe sees the empty cache
    bool fix_cs_base;   // 64-bit code: the key's CS base is always 0
};

const Case kCases[] = {
    {"first way", {FILL_A}, 0, 0, false, true},
    {"second way", {FILL_A, FILL_B}, 0, 0, false, true},
    {"first way after a second fill", {FILL_A, FILL_B}, 1, 1, false, true},
    {"a third block displaced the first", {FILL_A, FILL_B, FILL_C}, 0, -1, false, true},
    {"neither way holds the PC", {FILL_A, FILL_B}, 2, -1, false, true},
    {"empty index", {}, 0, -1, false, true},
    {"another index", {FILL_A}, 3, -1, false, true},
    {"whole cache cleared", {FILL_A, FILL_B, CLEAR_ALL}, 0, -1, false, true},
    {"page cleared, both ways", {FILL_A, FILL_B, CLEAR_PAGE}, 1, -1, false, true},
    {"refilled after a clear", {FILL_A, CLEAR_ALL, FILL_A}, 0, 0, false, true},
    {"dropped block", {FILL_A, DROP_A}, 0, -1, false, true},
    {"dropped block in the second way", {FILL_A, FILL_B, DROP_A}, 0, -1, false, true},
    {"dropped block's entry cleared", {FILL_A, DROP_CLEAR_A}, 0, -1, false, true},
    {"dropped block's second-way entry cleared", {FILL_A, FILL_B, DROP_CLEAR_A}, 0, -1, false,
     true},
    {"the other way after a clear of one", {FILL_A, FILL_B, DROP_CLEAR_A}, 1, 1, false, true},
    {"other key flags", {FILL_A, A_FLAGS}, 0, -1, false, true},
    {"other compile flags", {FILL_A, A_CFLAGS}, 0, -1, false, true},
    {"CS base compared elsewhere", {FILL_A, A_CS_BASE}, 0, -1, false, false},
    {"CS base equal elsewhere", {FILL_A, FILL_B}, 0, 0, false, false},
    {"breakpoints set", {FILL_A}, 0, -1, true, true},
};

// How the probe is generated.
struct Form {
    const char *name;
    bool op;    // one op of the back end (translator_probe_op)
    bool bmi2;  // the host's three-operand rotate
};

const Form kForms[] = {
    {"one op", true, true},
    {"one op without BMI2", true, false},
    {"loads and compares", false, true},
};

// While it lives, blocks are translated in FORM.
struct InForm {
    unsigned saved_cpuinfo = cpuinfo;
    bool saved_op = translator_probe_op;
    explicit InForm(const Form &f)
    {
        translator_probe_op = f.op;
        if (!f.bmi2) {
            cpuinfo &= ~CPUINFO_BMI2;
        }
    }
    ~InForm()
    {
        cpuinfo = saved_cpuinfo;
        translator_probe_op = saved_op;
    }
};

// The probing block: the probe of g0 (PC) and g1 (CS base), then g2 =
// kMissed on a miss. Its own flags are the key's; OWN_CFLAGS its compile
// flags. The values in g3 and g4 stay live across the probe.
TranslatedBlock *probe_block(uint32_t own_cflags, uint32_t key_cflags, bool fix_cs_base,
                             const Form &form = kForms[0])
{
    TCGValueI64 *g = test_globals();
    InForm in(form);
    return test_translate(
        [&] {
            tcg_ctx->gen_tb->flags = kFlags;
            TCGValueI64 keep = tcg_temp_new_i64();
            tcg_gen_addi_i64(keep, g[3], 5);
            TCGBranchLabel *miss = gen_new_label();
            tcg_gen_jmp_cache_probe(g[0], g[1], kFlags, miss, fix_cs_base, key_cflags);
            tcg_gen_set_label(miss);
            tcg_gen_movi_i64(g[2], kMissed);
            tcg_gen_mov_i64(g[4], keep);
        },
        own_cflags);
}

struct Kind {
    const char *name;
    uint32_t key_cflags;   // what the vCPU adds for such flags
    uint32_t own_extra;    // beyond the vCPU's rules: the key word is read from the cache
};

const Kind kKinds[] = {
    {"linear, own key word", 0, 0},
    {"position-independent, own key word", CF_PC_RELATIVE, 0},
    {"linear, key word from the cache", 0, CF_NO_IRQ_CHECK},
    {"position-independent, key word from the cache", CF_PC_RELATIVE, CF_NO_IRQ_CHECK},
};

// A vCPU whose jump cache the runtime fills and the probe reads.
class JumpCacheProbe : public ::testing::Test {
protected:
    JumpCacheProbe()
    {
        tb_jmp_cache_init(&c.jc);
        tb_htable_init();
        tb_jmp_cache_register(&c.jc);
    }
    ~JumpCacheProbe() override
    {
        tcg_flush_jmp_cache(&c.jc);
        tb_jmp_cache_unregister(&c.jc);
    }
    TestTlbCpu c{nullptr};
    Pcs pcs;
};

}  // namespace

TEST_F(JumpCacheProbe, FindsWhatTheRuntimeFilledAndNothingElse)
{
    ASSERT_NE(pcs.c, 0u);
    ASSERT_NE(pcs.other, 0u);
    const uint64_t pc_of[4] = {pcs.a, pcs.b, pcs.c, pcs.other};
    const uint32_t base_cflags = CF_CONCURRENT;  // the vCPU's lookups
    for (const Form &f : kForms)
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(f.name);
        SCOPED_TRACE(k.name);
        const uint32_t lookup = base_cflags | k.key_cflags;
        TranslatedBlock *probe = probe_block(lookup | k.own_extra, k.key_cflags, true, f);
        TranslatedBlock *probe_cs = probe_block(lookup | k.own_extra, k.key_cflags, false, f);
        for (const Case &t : kCases) {
            SCOPED_TRACE(t.name);
            Target blk[3] = {{10, pcs.a, lookup}, {11, pcs.b, lookup}, {12, pcs.c, lookup}};
            tcg_flush_jmp_cache(&c.jc);
            c.jc.probe_key = (uint64_t)base_cflags << 32;
            for (Step s : t.steps) {
                switch (s) {
                case FILL_A:
                case FILL_B:
                case FILL_C: {
                    TranslatedBlock *tb = &blk[s - FILL_A].rec;
                    tb_jmp_cache_fill(&c.jc, tb_jmp_cache_index(tb->pc), tb->pc, tb);
                    break;
                }
                case CLEAR_ALL: tcg_flush_jmp_cache(&c.jc); break;
                case CLEAR_PAGE: tlb_flush_page(&c.cpu->tlb, &c.jc, kPage); break;
                case DROP_A: blk[0].rec.cflags |= CF_INVALID; break;
                case DROP_CLEAR_A:
                    blk[0].rec.cflags |= CF_INVALID;
                    tb_jmp_cache_inval_tb(&blk[0].rec);
                    break;
                case A_FLAGS: blk[0].rec.flags ^= 0x4; break;
                case A_CFLAGS: blk[0].rec.cflags ^= CF_PC_RELATIVE; break;
                case A_CS_BASE: blk[0].rec.cs_base = 0x10; break;
                }
            }
            // What the runtime's own hit test takes from both ways.
            TbCpuState key = {pc_of[t.probe], kFlags, lookup, 0};
            uint32_t h = tb_jmp_cache_index(key.pc);
            const TranslatedBlock *runtime = nullptr;
            for (int w = 0; w < 2 && !t.breakpoints; w++) {
                const TbJumpCache::Entry &e = c.jc.ways[h][w];
                if (tb_jmp_cache_entry_is(e, e.tb, &key)) {
                    runtime = e.tb;
                }
            }
            int64_t want = t.expect < 0 ? kMissed : 10 + t.expect;
            int64_t found = kMissed;
            for (int i = 0; i < 3; i++) {
                if (runtime == &blk[i].rec) {
                    found = 10 + i;
                }
            }
            EXPECT_EQ(found, want);
            *(void **)((uint8_t *)&c.cpu->env + TCG_ENV_JMP_PROBE_OFFSET) =
                t.breakpoints ? (void *)&tb_jmp_cache_empty : (void *)&c.jc;
            c.cpu->env.g[0] = key.pc;
            c.cpu->env.g[1] = 0;
            c.cpu->env.g[2] = 0;
            c.cpu->env.g[3] = 0x1234;
            c.cpu->env.g[4] = 0;
            ASSERT_EQ(test_run(t.fix_cs_base ? probe : probe_cs, c.cpu.get(), fault_jb), 0);
            EXPECT_EQ((int64_t)c.cpu->env.g[2], want) << std::hex << key.pc;
            EXPECT_EQ(c.cpu->env.g[4], want == kMissed ? 0x1239u : 0u);
        }
    }
}

// The key word the probe compares follows the cache's `probe_key` unless
// the probing block's own compile flags are the lookup's: a block made
// under other rules (here one with CF_NO_IRQ_CHECK) finds the blocks of
// the lookup the vCPU makes now.
TEST_F(JumpCacheProbe, KeyWordFromTheCacheFollowsTheLookupRules)
{
    struct Row {
        uint32_t own, probe_key_cflags, target_cflags;
        bool hit;
    } rows[] = {
        {0, 0, 0, true},
        {0, CF_CONCURRENT, CF_CONCURRENT, false},  // own word: the block's rules
        {0, CF_CONCURRENT, 0, true},
        {CF_NO_IRQ_CHECK, CF_CONCURRENT, CF_CONCURRENT, true},
        {CF_NO_IRQ_CHECK, CF_CONCURRENT, 0, false},
        {CF_NO_IRQ_CHECK, 0, CF_NO_IRQ_CHECK, false},
        {CF_INSN_LIMIT & 1, 0, 0, true},
    };
    for (const Form &f : kForms)
    for (const Row &r : rows) {
        SCOPED_TRACE(f.name);
        SCOPED_TRACE(std::to_string(r.own) + " " + std::to_string(r.probe_key_cflags) + " " +
                     std::to_string(r.target_cflags));
        TranslatedBlock *probe = probe_block(r.own, 0, true, f);
        Target blk(20, pcs.a, r.target_cflags);
        tcg_flush_jmp_cache(&c.jc);
        c.jc.probe_key = (uint64_t)r.probe_key_cflags << 32;
        tb_jmp_cache_fill(&c.jc, tb_jmp_cache_index(pcs.a), pcs.a, &blk.rec);
        *(void **)((uint8_t *)&c.cpu->env + TCG_ENV_JMP_PROBE_OFFSET) = &c.jc;
        c.cpu->env.g[0] = pcs.a;
        c.cpu->env.g[2] = 0;
        ASSERT_EQ(test_run(probe, c.cpu.get(), fault_jb), 0);
        EXPECT_EQ((int64_t)c.cpu->env.g[2], r.hit ? 20 : kMissed);
    }
}

// The probe looks where the runtime fills for PCs of every bit pattern its
// index reads or drops (the top bits the rotates wrap, both ends of the page
// groups, the low six bits), in either way of the index, and finds nothing
// for the PC beside it.
TEST_F(JumpCacheProbe, FindsTheBlockOfEveryPcInEitherWay)
{
    std::vector<uint64_t> pcs = {0, 1, 0x3f, 0x40, 0xfff, 0x1000, 0x1ff000, 0x200000,
                                 0x7ffffffff000ull, 0xffff800000000000ull,
                                 0xffffffff81000104ull, 0xfc0000000000003full,
                                 0x8000000000000001ull, 0xfffffffffffffffeull};
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 64; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        pcs.push_back(x);
        pcs.push_back(x & 0xffffffffu);
    }
    const uint32_t lookup = CF_CONCURRENT;
    Target blk(30, 0, lookup), other(31, 0, lookup);
    for (const Form &f : kForms) {
        SCOPED_TRACE(f.name);
        TranslatedBlock *probe = probe_block(lookup, 0, true, f);
        for (uint64_t pc : pcs) {
            for (int way = 0; way < 2; way++) {
                tcg_flush_jmp_cache(&c.jc);
                c.jc.probe_key = (uint64_t)lookup << 32;
                uint32_t h = tb_jmp_cache_index(pc);
                blk.rec.pc = pc;
                other.rec.pc = pc ^ 2;
                tb_jmp_cache_fill(&c.jc, h, pc, &blk.rec);
                if (way) {
                    tb_jmp_cache_fill(&c.jc, h, other.rec.pc, &other.rec);
                }
                ASSERT_EQ(c.jc.ways[h][way].tb, &blk.rec);
                *(void **)((uint8_t *)&c.cpu->env + TCG_ENV_JMP_PROBE_OFFSET) = &c.jc;
                for (uint64_t probed : {pc, pc ^ 1}) {
                    c.cpu->env.g[0] = probed;
                    c.cpu->env.g[2] = 0;
                    ASSERT_EQ(test_run(probe, c.cpu.get(), fault_jb), 0);
                    EXPECT_EQ((int64_t)c.cpu->env.g[2], probed == pc ? 30 : kMissed)
                        << std::hex << probed << " way " << way;
                }
            }
        }
    }
}
