// Watchpoint lists and the TLB flushes they ask for.
#include "system/watchpoint.h"

#include <gtest/gtest.h>

#include <vector>

#include "hw/core/cpu.h"

namespace {

// Checks list order, range checks, removal matching and flush requests. The fixture points the
// global hooks at recorders that write to the shared flushes object, and each test then inserts
// into or removes from its own CPUState. Results are read back through addrs(), which walks the
// list from the head, and through the recorded pages and full-flush count.
struct Flushes {
    std::vector<uint64_t> pages;
    int whole = 0;
};
Flushes flushes;

class Watchpoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        cpu_ = {};
        flushes = {};
        // The hooks are plain function pointers, so the lambdas cannot capture; that is why the
        // record is a global.
        watchpoint_tlb_hooks.flush_page = [](CPUState *, uint64_t addr) { flushes.pages.push_back(addr); };
        watchpoint_tlb_hooks.flush = [](CPUState *) { flushes.whole++; };
    }
    void TearDown() override
    {
        // Frees the nodes a test leaves behind; the mask ~0 matches an entry with at least one
        // flag set.
        cpu_watchpoint_remove_all(&cpu_, ~0);
        watchpoint_tlb_hooks = {};
    }
    std::vector<uint64_t> addrs()
    {
        std::vector<uint64_t> out;
        for (VcpuWatchpoint *wp = cpu_watchpoints(&cpu_); wp; wp = wp->next) {
            out.push_back(wp->vaddr);
        }
        return out;
    }
    CPUState cpu_;
};

TEST_F(Watchpoints, InvalidRangesAreRefused)
{
    EXPECT_EQ(cpu_watchpoint_insert(&cpu_, 0x1000, 0, BP_MEM_WRITE, nullptr), -22);
    EXPECT_EQ(cpu_watchpoint_insert(&cpu_, 0xffffffffffffffffull, 2, BP_MEM_WRITE, nullptr), -22);
    // The top byte is valid: addr + len wraps to 0, and subtracting 1 gives addr again.
    EXPECT_EQ(cpu_watchpoint_insert(&cpu_, 0xffffffffffffffffull, 1, BP_MEM_WRITE, nullptr), 0);
    EXPECT_EQ(addrs(), std::vector<uint64_t>{0xffffffffffffffffull});
}

TEST_F(Watchpoints, DebuggerEntriesFirstAndFlushesByPage)
{
    cpu_watchpoint_insert(&cpu_, 0x1fff, 1, BP_MEM_WRITE | BP_CPU, nullptr);
    EXPECT_EQ(flushes.pages, std::vector<uint64_t>{0x1fff});
    EXPECT_EQ(flushes.whole, 0);
    cpu_watchpoint_insert(&cpu_, 0x2fff, 2, BP_MEM_READ | BP_GDB, nullptr);
    EXPECT_EQ(flushes.whole, 1);  // crosses into the next page
    // Joins the tail behind 0x1fff, while the debugger entry stays at the head.
    cpu_watchpoint_insert(&cpu_, 0x3000, 4, BP_MEM_READ | BP_CPU, nullptr);
    EXPECT_EQ(addrs(), (std::vector<uint64_t>{0x2fff, 0x1fff, 0x3000}));
}

TEST_F(Watchpoints, RemovalIgnoresHitBits)
{
    VcpuWatchpoint *wp = nullptr;
    cpu_watchpoint_insert(&cpu_, 0x5000, 8, BP_MEM_WRITE | BP_GDB, &wp);
    ASSERT_NE(wp, nullptr);
    wp->flags |= BP_WATCHPOINT_HIT_WRITE;
    // The range matches but the access type differs, so the result is -ENOENT and the entry stays
    // for the next call.
    EXPECT_EQ(cpu_watchpoint_remove(&cpu_, 0x5000, 8, BP_MEM_READ | BP_GDB), -2);
    EXPECT_EQ(cpu_watchpoint_remove(&cpu_, 0x5000, 8, BP_MEM_WRITE | BP_GDB), 0);
    EXPECT_TRUE(addrs().empty());
}

TEST_F(Watchpoints, RemoveAllByOwner)
{
    cpu_watchpoint_insert(&cpu_, 0x1000, 1, BP_MEM_WRITE | BP_GDB, nullptr);
    cpu_watchpoint_insert(&cpu_, 0x2000, 1, BP_MEM_WRITE | BP_CPU, nullptr);
    cpu_watchpoint_insert(&cpu_, 0x3000, 1, BP_MEM_WRITE | BP_GDB, nullptr);
    cpu_watchpoint_remove_all(&cpu_, BP_GDB);
    EXPECT_EQ(addrs(), std::vector<uint64_t>{0x2000});
}

}  // namespace
