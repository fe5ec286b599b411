// vCPU breakpoint lists: order by owner, exact-flag removal, masks, the list
// a CPU model keeps in its own record, and single-step notifications.
#include "hw/core/cpu-breakpoint.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "accel/accel.h"
#include "hw/core/cpu.h"

namespace {

// Each test gets its own zero-initialised CPUState that is never realised, so the list calls here
// work on the bare record.
class Breakpoints : public ::testing::Test {
protected:
    // The mask ~0 matches whatever owner flags an entry has, so entries a test leaves behind are
    // removed too.
    void TearDown() override { cpu_breakpoint_remove_all(&cpu_, ~0); }

    // Copies the entries from head to tail, so comparing the result checks their order as well as
    // their content.
    std::vector<std::pair<uint64_t, uint32_t>> list()
    {
        std::vector<std::pair<uint64_t, uint32_t>> out;
        for (VcpuBreakpoint *bp = cpu_breakpoints(&cpu_); bp; bp = bp->next) {
            out.emplace_back(bp->pc, bp->flags);
        }
        return out;
    }

    CPUState cpu_{};
};

using List = std::vector<std::pair<uint64_t, uint32_t>>;

TEST_F(Breakpoints, DebuggerEntriesComeFirstOthersAtTheTail)
{
    EXPECT_EQ(cpu_breakpoint_insert(&cpu_, 0x1000, BP_CPU, nullptr), 0);
    EXPECT_EQ(cpu_breakpoint_insert(&cpu_, 0x2000, BP_GDB, nullptr), 0);
    EXPECT_EQ(cpu_breakpoint_insert(&cpu_, 0x3000, BP_CPU, nullptr), 0);
    EXPECT_EQ(cpu_breakpoint_insert(&cpu_, 0x4000, BP_GDB, nullptr), 0);
    // Each BP_GDB insert goes to the head, so 0x4000 precedes 0x2000; each BP_CPU insert goes to
    // the tail, so 0x1000 stays before 0x3000.
    EXPECT_EQ(list(), (List{{0x4000, BP_GDB}, {0x2000, BP_GDB}, {0x1000, BP_CPU}, {0x3000, BP_CPU}}));
}

TEST_F(Breakpoints, RemovalMatchesAddressAndExactFlags)
{
    cpu_breakpoint_insert(&cpu_, 0x1000, BP_GDB, nullptr);
    cpu_breakpoint_insert(&cpu_, 0x1000, BP_CPU, nullptr);
    // The rows share one list and must run in this order: the third removes the BP_GDB entry, so
    // the identical fourth finds nothing, while the BP_CPU entry at the same address survives
    // until the last.
    struct Case {
        uint64_t pc;
        int flags;
        int result;
    } cases[] = {
        {0x1000, BP_GDB | BP_CPU, -ENOENT},
        {0x1001, BP_GDB, -ENOENT},
        {0x1000, BP_GDB, 0},
        {0x1000, BP_GDB, -ENOENT},
        {0x1000, BP_CPU, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cpu_breakpoint_remove(&cpu_, c.pc, c.flags), c.result) << std::hex << c.pc << " " << c.flags;
    }
    EXPECT_TRUE(list().empty());
}

TEST_F(Breakpoints, RemoveAllByMaskAndByReference)
{
    VcpuBreakpoint *ref = nullptr;
    cpu_breakpoint_insert(&cpu_, 0x10, BP_GDB, nullptr);
    cpu_breakpoint_insert(&cpu_, 0x20, BP_CPU, &ref);
    cpu_breakpoint_insert(&cpu_, 0x30, BP_CPU, nullptr);
    cpu_breakpoint_insert(&cpu_, 0x40, BP_GDB, nullptr);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->pc, 0x20u);
    EXPECT_TRUE(cpu_breakpoint_test(&cpu_, 0x20, BP_CPU));
    EXPECT_FALSE(cpu_breakpoint_test(&cpu_, 0x20, BP_GDB));
    cpu_breakpoint_remove_by_ref(&cpu_, ref);
    EXPECT_FALSE(cpu_breakpoint_test(&cpu_, 0x20, BP_CPU | BP_GDB));
    // Takes 0x10 and 0x40 from the two sides of 0x30, which stays because its flags share no bit
    // with the mask.
    cpu_breakpoint_remove_all(&cpu_, BP_GDB);
    EXPECT_EQ(list(), (List{{0x30, BP_CPU}}));
    cpu_breakpoint_remove_all(&cpu_, BP_CPU);
    EXPECT_TRUE(list().empty());
}

TEST_F(Breakpoints, ModelRecordHoldsTheList)
{
    VcpuBreakpoint *runtime_list = nullptr;
    // Must be set before the first insert, or the entry would land in cpu_.breakpoints instead.
    cpu_.breakpoint_list = &runtime_list;
    cpu_breakpoint_insert(&cpu_, 0x500, BP_GDB, nullptr);
    ASSERT_NE(runtime_list, nullptr);
    EXPECT_EQ(runtime_list->pc, 0x500u);
    EXPECT_EQ(cpu_.breakpoints, nullptr);
    // The runtime's own list operations see the same entries.
    vcpu_breakpoint_list_insert(&runtime_list, 0x600, BP_CPU, nullptr);
    EXPECT_TRUE(cpu_breakpoint_test(&cpu_, 0x600, BP_CPU));
    EXPECT_EQ(vcpu_breakpoint_list_remove(&runtime_list, 0x500, BP_GDB), 0);
    EXPECT_EQ(cpu_breakpoint_remove(&cpu_, 0x600, BP_CPU), 0);
    EXPECT_EQ(runtime_list, nullptr);
    // runtime_list is a local that is gone when TearDown runs, so the pointer to it must be
    // dropped here.
    cpu_.breakpoint_list = nullptr;
}

TEST(SingleStep, FlagsReachTheCpuOnlyOnChange)
{
    CPUState cpu{};
    // The record starts with flags 0, so both calls change the value: 0 to 3, then back to 0.
    cpu_single_step(&cpu, 3);
    EXPECT_EQ(cpu.singlestep_flags, 3);
    cpu_single_step(&cpu, 0);
    EXPECT_EQ(cpu.singlestep_flags, 0);
}

}  // namespace
