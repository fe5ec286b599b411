// Guest debugging bookkeeping of the hypervisor accelerator: the debugger's
// breakpoint types, the four hardware slots, and what a debug exit means.
#include "target/i386/whpx-debug.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "accel/accel.h"
#include "hw/core/cpu.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/whpx-run.h"

namespace {

class WhpxDebug : public ::testing::Test {
protected:
    void SetUp() override
    {
        cpu_.accel = &v_;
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
    for (int type : {2, 3, 4, 5}) {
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
