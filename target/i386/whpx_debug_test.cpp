// Guest debugging bookkeeping of the hypervisor accelerator: the debugger's
// breakpoint types, the four hardware slots, and what a debug exit means.
#include "target/i386/whpx-debug.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <vector>

#include "accel/accel.h"
#include "hw/core/cpu-breakpoint.h"
#include "hw/core/cpu.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/whpx-run.h"

namespace {

class WhpxDebug : public ::testing::Test {
protected:
    void SetUp() override
    {
        cpu_.accel = &v_;
        whpx_debug_init(nullptr);  // the bookkeeping, whatever host an earlier test found
        whpx_remove_all_breakpoints(&cpu_);
    }
    void TearDown() override { whpx_remove_all_breakpoints(&cpu_); }

    int classify(uint32_t vector, uint64_t dr6, uint64_t rip = 0x1000)
    {
        WhvRunVpExitContext e{};
        e.exit_reason = WhvRunVpExitReasonException;
        e.exception.vector = vector;
        e.exception.dr6 = dr6;
        return whpx_debug_classify(&cpu_, &e, &rip);
    }

    CPUState cpu_{};
    WhpxVcpu v_{};
};

TEST_F(WhpxDebug, BreakpointTypesAndHardwareSlots)
{
    EXPECT_FALSE(whpx_debug_breakpoints_active());
    for (int type : {5, 6, -1}) {
        EXPECT_EQ(whpx_insert_breakpoint(&cpu_, type, 0x1000, 4), -ENOSYS) << type;
        EXPECT_EQ(whpx_remove_breakpoint(&cpu_, type, 0x1000, 4), -ENOSYS) << type;
    }
    for (uint64_t a = 0x1000; a < 0x1004; a++) {
        EXPECT_EQ(whpx_insert_breakpoint(&cpu_, 1, a, 1), 0);
    }
    EXPECT_EQ(whpx_insert_breakpoint(&cpu_, 1, 0x2000, 1), -ENOSPC) << "four slots";
    EXPECT_TRUE(whpx_debug_breakpoints_active());
    EXPECT_TRUE(whpx_debug_breakpoint_at(0x1002));
    EXPECT_FALSE(whpx_debug_breakpoint_at(0x2000));
    EXPECT_EQ(whpx_remove_breakpoint(&cpu_, 1, 0x2000, 1), -ENOENT);
    EXPECT_EQ(whpx_remove_breakpoint(&cpu_, 1, 0x1002, 1), 0);
    EXPECT_FALSE(whpx_debug_breakpoint_at(0x1002));
    EXPECT_EQ(whpx_insert_breakpoint(&cpu_, 1, 0x2000, 1), 0) << "a freed slot is taken again";
    whpx_remove_all_breakpoints(&cpu_);
    EXPECT_FALSE(whpx_debug_breakpoints_active());
}

// Watchpoints take one debug register per naturally aligned piece of their
// range; DR7 carries each piece's enable, condition and length bits.
TEST_F(WhpxDebug, WatchpointsInTheDebugRegisters)
{
    uint64_t dr[4], dr7;
    whpx_debug_hw_registers(dr, &dr7);
    EXPECT_EQ(dr7, 0u);

    struct Case {
        const char *what;
        int type;
        uint64_t addr, len;
        std::vector<uint64_t> dr;
        uint64_t dr7;
    } cases[] = {
        // DR7: L0 = bit 0, R/W0 = bits 16-17, LEN0 = bits 18-19, bit 10 set.
        {"write, 8 bytes", 2, 0x8100, 8, {0x8100}, 0x400 | 0x1 | (0x1 << 16) | (0x2 << 18)},
        {"read, 4 bytes", 3, 0x8108, 4, {0x8108}, 0x400 | 0x1 | (0x3 << 16) | (0x3 << 18)},
        {"access, 2 bytes", 4, 0x8112, 2, {0x8112}, 0x400 | 0x1 | (0x3 << 16) | (0x1 << 18)},
        {"write, 1 byte", 2, 0x8113, 1, {0x8113}, 0x400 | 0x1 | (0x1 << 16)},
        {"unaligned 4 bytes: pieces of 1, 2, 1", 2, 0x8101, 4, {0x8101, 0x8102, 0x8104},
         0x400 | 0x15 | (0x1 << 16) | (0x1 << 20) | (0x1 << 22) | (0x1 << 24)},
        {"16 bytes: two quadwords", 4, 0x9000, 16, {0x9000, 0x9008},
         0x400 | 0x5 | (0xb << 16) | (0xb << 20)},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(whpx_insert_breakpoint(&cpu_, c.type, c.addr, c.len), 0) << c.what;
        whpx_debug_hw_registers(dr, &dr7);
        EXPECT_EQ(dr7, c.dr7) << c.what;
        for (size_t i = 0; i < c.dr.size(); i++) EXPECT_EQ(dr[i], c.dr[i]) << c.what << " piece " << i;
        EXPECT_FALSE(whpx_debug_breakpoint_at(c.addr)) << c.what << ": no instruction breakpoint";
        EXPECT_EQ(whpx_remove_breakpoint(&cpu_, c.type, c.addr, c.len + 1), -ENOENT) << c.what;
        EXPECT_EQ(whpx_remove_breakpoint(&cpu_, c.type == 2 ? 3 : 2, c.addr, c.len), -ENOENT) << c.what;
        EXPECT_EQ(whpx_remove_breakpoint(&cpu_, c.type, c.addr, c.len), 0) << c.what;
        whpx_debug_hw_registers(dr, &dr7);
        EXPECT_EQ(dr7, 0u) << c.what << ": every piece freed";
    }

    // Ranges the registers cannot take leave every slot as it was.
    EXPECT_EQ(whpx_insert_breakpoint(&cpu_, 1, 0x1000, 1), 0);
    EXPECT_EQ(whpx_insert_breakpoint(&cpu_, 2, 0x8000, 32), -ENOSPC) << "four pieces, three slots";
    EXPECT_EQ(whpx_insert_breakpoint(&cpu_, 2, 0x8000, 0), -EINVAL);
    EXPECT_EQ(whpx_insert_breakpoint(&cpu_, 2, ~0ull, 2), -EINVAL) << "wraps";
    whpx_debug_hw_registers(dr, &dr7);
    EXPECT_EQ(dr7, 0x401u);
    EXPECT_EQ(whpx_insert_breakpoint(&cpu_, 2, 0x8000, 24), 0) << "three pieces fit";
    EXPECT_EQ(whpx_insert_breakpoint(&cpu_, 3, 0x8000, 1), -ENOSPC);
    whpx_remove_all_breakpoints(&cpu_);
    whpx_debug_hw_registers(dr, &dr7);
    EXPECT_EQ(dr7, 0u);
}

// A debug exit for a watchpoint's register records the hit for the stop
// reply: the piece's address and the watchpoint's kind.
TEST_F(WhpxDebug, WatchpointExitRecordsTheHit)
{
    ASSERT_EQ(whpx_insert_breakpoint(&cpu_, 1, 0x1000, 1), 0);     // slot 0
    ASSERT_EQ(whpx_insert_breakpoint(&cpu_, 2, 0x8100, 8), 0);     // slot 1
    ASSERT_EQ(whpx_insert_breakpoint(&cpu_, 3, 0x8108, 8), 0);     // slot 2
    ASSERT_EQ(whpx_insert_breakpoint(&cpu_, 4, 0x8110, 8), 0);     // slot 3
    struct Case {
        uint64_t dr6;
        uint64_t addr;
        uint32_t flags;
    } cases[] = {
        {0x1, 0, 0},  // an instruction breakpoint records no hit
        {0x2, 0x8100, BP_MEM_WRITE},
        {0x4, 0x8108, BP_MEM_READ},
        {0x8, 0x8110, BP_MEM_READ | BP_MEM_WRITE},
        {0x8 | (1u << 14), 0x8110, BP_MEM_READ | BP_MEM_WRITE},  // with the guest's own step
    };
    for (const Case &c : cases) {
        cpu_.watchpoint_hit_addr = 0;
        cpu_.watchpoint_hit_flags = 0;
        v_.inject_db = false;
        EXPECT_EQ(classify(1, 0xffff0ff0 | c.dr6), WHPX_DEBUG_STOP) << c.dr6;
        EXPECT_EQ(cpu_.watchpoint_hit_addr, c.addr) << c.dr6;
        EXPECT_EQ(cpu_.watchpoint_hit_flags, c.flags) << c.dr6;
        EXPECT_FALSE(v_.inject_db) << c.dr6;
    }
    cpu_.watchpoint_hit_flags = 0;
}

TEST_F(WhpxDebug, DebugExitsStopOrGoBackToTheGuest)
{
    whpx_insert_breakpoint(&cpu_, 1, 0x3000, 1);  // slot 0
    whpx_insert_breakpoint(&cpu_, 1, 0x4000, 1);  // slot 1
    const uint64_t kStep = 1u << 14;
    struct Case {
        const char *what;
        int step_flags;
        uint32_t vector;
        uint64_t dr6;
        int outcome;
        bool inject_db, inject_bp;
    } cases[] = {
        {"the debugger's step", SSTEP_CAP_ENABLE, 1, kStep, WHPX_DEBUG_STOP, false, false},
        {"the guest's own trap flag", 0, 1, kStep, WHPX_DEBUG_RESUME, true, false},
        {"hardware slot 1", 0, 1, 2, WHPX_DEBUG_STOP, false, false},
        {"a slot the debugger does not use", 0, 1, 8, WHPX_DEBUG_RESUME, true, false},
        {"the guest's own INT3", 0, 3, 0, WHPX_DEBUG_RESUME, false, true},
        {"another exception", 0, 6, 0, WHPX_DEBUG_UNEXPECTED, false, false},
    };
    for (const Case &c : cases) {
        v_.inject_db = v_.inject_bp = false;
        cpu_.singlestep_flags = c.step_flags;
        EXPECT_EQ(classify(c.vector, c.dr6), c.outcome) << c.what;
        EXPECT_EQ(v_.inject_db, c.inject_db) << c.what;
        EXPECT_EQ(v_.inject_bp, c.inject_bp) << c.what;
    }
    cpu_.singlestep_flags = 0;

    // An instruction the host cannot carry out is no debug event unless a
    // planted breakpoint sits there.
    WhvRunVpExitContext e{};
    e.exit_reason = WhvRunVpExitReasonUnsupportedFeature;
    e.emulation_failure = true;
    uint64_t rip = 0x5000;
    EXPECT_EQ(whpx_debug_classify(&cpu_, &e, &rip), WHPX_DEBUG_UNEXPECTED);
}

}  // namespace
