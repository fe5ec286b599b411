// The block key of x86 code: 64-bit code never reads SS.B (its stack is
// 64-bit), so its key is the same whatever the stack segment's descriptor
// says, and the blocks made under a flat data SS serve the same code run
// with a null SS (as after an interrupt that changed privilege level).
// Code outside 64-bit mode keeps SS.B in its key.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/translation-block.h"
#include "target/i386/cpu.h"
#include "target/i386/tcg/translate.h"
#include "target/i386/tcg/x86_test_guest.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg.h"
#include "util/test-paths.h"

namespace {

uint32_t rol32(uint32_t v, int n)
{
    return (v << n) | (v >> (32 - n));
}

uint32_t key_flags(X86TestMachine &m, uint32_t hflags)
{
    X86CpuArchState *env = (X86CpuArchState *)m.cpu->tcg.env;
    uint32_t saved = env->hflags;
    env->hflags = hflags;
    TbCpuState key;
    x86_get_tb_cpu_state(&m.cpu->tcg, &key);
    env->hflags = saved;
    return key.flags;
}

TEST(X86BlockKey, StackSizeBitInTheKeyOnlyOutside64BitCode)
{
    X86TestMachine &m = X86TestMachine::get();
    const bool fold = x86_key_fold_ss32();
    struct KeyCase {
        const char *name;
        uint32_t hflags;  // without HF_SS32
        bool ss32_in_key;
    };
    const uint32_t lm = HF_LMA_MASK | HF_PE_MASK | HF_OSFXSR_MASK;
    const KeyCase cases[] = {
        {"64-bit code, CPL 0", lm | HF_CS64_MASK | HF_CS32_MASK, !fold},
        {"64-bit code, CPL 3", lm | HF_CS64_MASK | HF_CS32_MASK | 3, !fold},
        {"compatibility mode, 32-bit code", lm | HF_CS32_MASK | 3, true},
        {"compatibility mode, 16-bit code", lm | 3, true},
        {"protected mode, 32-bit code", HF_PE_MASK | HF_CS32_MASK, true},
        {"real mode", HF_ADDSEG_MASK, true},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t with = key_flags(m, c.hflags | HF_SS32_MASK);
        uint32_t without = key_flags(m, c.hflags);
        EXPECT_EQ(with != without, c.ss32_in_key);
        // Nothing but SS32 moves.
        EXPECT_EQ(with & ~HF_SS32_MASK, without & ~HF_SS32_MASK);
        EXPECT_TRUE(with & HF_SS32_MASK);
    }
}

std::vector<uint8_t> load_guest()
{
    return x86_test_guest("jcprobe");
}

struct BlockCount {
    unsigned all = 0;
    unsigned without_ss32 = 0;
};

int count_block(void *key, void *, void *data)
{
    const TranslatedBlock *tb = (const TranslatedBlock *)key;
    BlockCount *n = (BlockCount *)data;
    if (!(tb->cflags & CF_INVALID)) {
        n->all++;
        n->without_ss32 += !(tb->flags & HF_SS32_MASK);
    }
    return 0;
}

BlockCount count_blocks()
{
    BlockCount n;
    tcg_tb_foreach(count_block, &n);
    return n;
}

// Indirect calls and returns (jump-cache probes, one of them after POPF so
// that it reads the flags from the state) run first with SS.B set, then
// with it clear over the blocks of the first run.
TEST(X86BlockKey, NullStackSegmentReusesTheBlocksOf64BitCode)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    const bool fold = x86_key_fold_ss32();
    uint32_t flags_answer = 0;
    for (int i = 0; i < 100; i++) {
        flags_answer = rol32(flags_answer + 7, 1);
    }
    uint32_t cross_answer = 0;
    for (int i = 0; i < 30; i++) {
        cross_answer = rol32(cross_answer + 13, 2);
    }
    const struct {
        const char *name;
        uint64_t rdi;
        uint64_t answer;
    } cases[] = {
        {"key flag changed between calls", 1, flags_answer},
        {"handler on two pages", 3, cross_answer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RegState in = {};
        in.r[4] = kStackTop;
        in.r[7] = c.rdi;
        RunResult first = m.run_translated(code, in, false, true);
        BlockCount before = count_blocks();
        m.drop_hflags = HF_SS32_MASK;
        RunResult second = m.run_translated(code, in, false, false);
        m.drop_hflags = 0;
        BlockCount after = count_blocks();
        EXPECT_EQ(first.vector, 6);
        EXPECT_EQ(second.vector, 6);
        EXPECT_EQ(first.regs.r[0], c.answer);
        EXPECT_EQ(second.regs.r[0], c.answer);
        EXPECT_EQ(first.regs.flags, second.regs.flags);
        ASSERT_GT(before.all, 2u);
        EXPECT_EQ(before.without_ss32, 0u);
        if (fold) {
            EXPECT_EQ(after.all, before.all) << "the second run translated again";
            EXPECT_EQ(after.without_ss32, 0u);
        } else {
            EXPECT_GT(after.without_ss32, 0u);
        }
    }
    m.flush();
}

}  // namespace
