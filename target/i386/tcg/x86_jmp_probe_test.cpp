// The jump-cache probe that generated code makes for an indirect jump,
// against helper_lookup_tb_ptr alone on the same programs: the probe
// steps aside while breakpoints are set, so a breakpoint on a page the
// program never runs leaves every lookup to the helper. Cases
// (guests/jcprobe.asm): entries evicted by a block of the same slot, a key
// flag (EFLAGS.AC) that changes between calls, and code rewritten after its
// block was cached.
#include <gtest/gtest.h>

#include <glib.h>

#include <set>
#include <string>
#include <vector>

#include "accel/tcg/translation-block.h"
#include "hw/core/cpu-breakpoint.h"
#include "target/i386/tcg/x86_test_machine.h"
#include "target/i386/x86-cpu.h"
#include "tcg/tcg.h"
#include "util/test-paths.h"

namespace {

constexpr uint64_t kHa = kCodeAddr + 0x2000;
constexpr uint64_t kHb = kHa + 0x41000;
constexpr uint64_t kHc = kCodeAddr + 0x2040;
constexpr uint64_t kUnusedPage = kRamBase + 0x1f8000;  // never run

uint32_t rol32(uint32_t v, int n)
{
    return (v << n) | (v >> (32 - n));
}

uint64_t evict_answer()
{
    uint32_t a = 0;
    for (int i = 0; i < 200; i++) {
        a = rol32(a + 0x11, 3);
        a = rol32(a + 0x2345, 5);
    }
    return a;
}

uint64_t flags_answer()
{
    uint32_t a = 0;
    for (int i = 0; i < 100; i++) {
        a = rol32(a + 7, 1);
    }
    return a;
}

uint64_t smc_answer()
{
    return 20 * 3 + 20 * 0x5000;
}

struct Case {
    const char *name;
    uint64_t rdi;
    uint64_t (*answer)();
};

const Case kCases[] = {
    {"evicted entries", 0, evict_answer},
    {"key flag changed", 1, flags_answer},
    {"code rewritten", 2, smc_answer},
};

std::vector<uint8_t> load_guest()
{
    std::string path = orvik_build_path(X86_TCG_GUEST_DIR) + "/jcprobe.bin";
    gchar *data = nullptr;
    gsize len = 0;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &data, &len, nullptr)) << path;
    std::vector<uint8_t> code(data, data + len);
    g_free(data);
    return code;
}

int collect_flags_at_hc(void *key, void *, void *data)
{
    const TranslatedBlock *tb = (const TranslatedBlock *)key;
    if (tb->pc == kHc) {
        ((std::set<uint32_t> *)data)->insert(tb->flags);
    }
    return 0;
}

TEST(X86JumpCacheProbe, HandlersCollideInOneSlot)
{
    EXPECT_EQ(tb_jmp_cache_index(kHa), tb_jmp_cache_index(kHb));
}

TEST(X86JumpCacheProbe, ProbeAndHelperAgreeOnEveryCase)
{
    std::vector<uint8_t> code = load_guest();
    ASSERT_FALSE(code.empty());
    X86TestMachine &m = X86TestMachine::get();
    VcpuBreakpoint **bps = &m.cpu->tcg.breakpoints;
    ASSERT_EQ(*bps, nullptr);
    for (const Case &c : kCases) {
        for (bool helper_only : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (helper_only ? ", helper only" : ", probe"));
            if (helper_only) {
                vcpu_breakpoint_list_insert(bps, kUnusedPage, BP_BREAKPOINT_GDB, nullptr);
            }
            RegState in = {};
            in.r[4] = kStackTop;
            in.r[7] = c.rdi;
            RunResult r = m.run_translated(code, in, false);
            std::set<uint32_t> hc_flags;
            tcg_tb_foreach(collect_flags_at_hc, &hc_flags);
            if (helper_only) {
                EXPECT_EQ(vcpu_breakpoint_list_remove(bps, kUnusedPage, BP_BREAKPOINT_GDB), 0);
            }
            EXPECT_EQ(r.vector, 6);
            EXPECT_EQ(r.regs.r[0], c.answer());
            if (c.rdi == 1) {
                // A block for each setting of AC: the one cached for the
                // other setting was never taken for it.
                EXPECT_EQ(hc_flags.size(), 2u);
            }
        }
    }
    EXPECT_EQ(*bps, nullptr);
}

}  // namespace
