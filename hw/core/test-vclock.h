// Test helper: a settable virtual clock. test_vclock is the clock's value;
// test_vclock_advance moves it and runs the main-loop timers due on the way.
#pragma once

#include "util/cpus-clock.h"
#include "util/loop_test_helpers.h"
#include "util/timer.h"

inline int64_t test_vclock;
inline const CpusClockOps test_vclock_ops = {[] { return test_vclock; }, [](int64_t t) { test_vclock = t; }};

inline void test_vclock_start(int64_t start)
{
    test_main_ctx();
    cpus_set_clock_ops(&test_vclock_ops);
    test_vclock = start;
    yavo_clock_enable(YAVO_CLOCK_VIRTUAL, true);
}

inline void test_vclock_advance(int64_t ns)
{
    yavo_clock_advance_virtual_time(test_vclock + ns);
}

inline void test_vclock_stop(void)
{
    yavo_clock_enable(YAVO_CLOCK_VIRTUAL, false);
    cpus_set_clock_ops(nullptr);
}
