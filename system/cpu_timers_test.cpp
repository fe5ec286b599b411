// The virtual clock and the guest tick counter: frozen while the VM is
// stopped, never backwards, and their saved-state section "timer".
#include "system/cpu-timers.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/cpus-clock.h"
#include "util/error.h"
#include "util/icount.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

class CpuTimers : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        saved_ = timers_state;
        cpu_disable_ticks();
    }
    void TearDown() override { timers_state = saved_; }
    TimersState saved_;
};

TEST_F(CpuTimers, StoppedClocksHoldStillAndContinueFromThereWhenStarted)
{
    const int64_t clock = cpu_get_clock();
    const int64_t ticks = cpu_get_ticks();
    EXPECT_EQ(cpu_get_clock(), clock);
    EXPECT_EQ(cpu_get_ticks(), ticks);
    EXPECT_EQ(cpu_get_clock_locked(), clock);

    // A second stop changes nothing but still passes the writer section.
    const unsigned seq = timers_state.clock_sequence;
    cpu_disable_ticks();
    EXPECT_EQ(timers_state.clock_sequence, seq + 2);
    EXPECT_EQ(cpu_get_clock(), clock);
    EXPECT_EQ(timers_state.clock_sequence % 2, 0u);

    cpu_enable_ticks();
    EXPECT_EQ(timers_state.ticks_enabled, 1);
    EXPECT_GE(cpu_get_clock(), clock);
    EXPECT_GE(cpu_get_ticks(), ticks);
    cpu_enable_ticks();  // twice: no further effect
    EXPECT_EQ(timers_state.ticks_enabled, 1);
    cpu_disable_ticks();
    const int64_t stopped = cpu_get_clock();
    EXPECT_GE(stopped, clock);
    EXPECT_EQ(cpu_get_clock(), stopped);
}

TEST_F(CpuTimers, TicksNeverGoBackwards)
{
    // As if the host counter had gone back below the last value handed out.
    const int64_t last = cpu_get_ticks();
    timers_state.cpu_ticks_prev = last + 1000000;
    EXPECT_EQ(cpu_get_ticks(), last + 1000000);
    EXPECT_EQ(timers_state.cpu_ticks_offset, last + 1000000);
    cpu_enable_ticks();
    EXPECT_GE(cpu_get_ticks(), last + 1000000);
    cpu_disable_ticks();
}

std::string save(TimersState *s)
{
    BufferChannel *bioc = yio_channel_buffer_new(256);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    EXPECT_TRUE(vmstate_save_vmsd_v(f, &vmstate_timers, s, nullptr, 2, &error_abort));
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

bool load(TimersState *s, const std::string &bytes, int version)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    bool ok = vmstate_load_vmsd(f, &vmstate_timers, s, version, &err);
    if (err) {
        error_free(err);
    }
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

TEST_F(CpuTimers, SavedStateCarriesBothOffsetsAndVersionOneOnlyTheTicks)
{
    TimersState s = {};
    s.cpu_ticks_offset = 0x0102030405060708;
    s.cpu_clock_offset = 0x1112131415161718;
    s.yavo_icount = 77;  // counting is off: not written
    const std::string bytes = save(&s);
    const std::string want = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) +
                             std::string(8, '\0') +
                             std::string("\x11\x12\x13\x14\x15\x16\x17\x18", 8);
    EXPECT_EQ(bytes.substr(0, 24), want);

    TimersState back = {};
    ASSERT_TRUE(load(&back, bytes, 2));
    EXPECT_EQ(back.cpu_ticks_offset, s.cpu_ticks_offset);
    EXPECT_EQ(back.cpu_clock_offset, s.cpu_clock_offset);
    EXPECT_EQ(back.yavo_icount, 0);

    // A version-1 section has no clock offset: the current one stays.
    TimersState v1 = {};
    v1.cpu_clock_offset = 42;
    ASSERT_TRUE(load(&v1, want.substr(0, 16), 1));
    EXPECT_EQ(v1.cpu_ticks_offset, s.cpu_ticks_offset);
    EXPECT_EQ(v1.cpu_clock_offset, 42);
}

void no_op(void *) {}

TEST_F(CpuTimers, CountingStateTravelsInSubsectionsWithItsTimers)
{
    // The clocks come with the main loop, which other tests of this
    // program may have set up already; it is set up once per process.
    if (!yavo_get_aio_context()) {
        yavo_init_main_loop(&error_abort);
    }
    YAVOTimer timers[6];
    for (YAVOTimer &t : timers) {
        timer_init_ns(&t, YAVO_CLOCK_VIRTUAL_RT, no_op, nullptr);
    }
    TimersState s = {};
    s.yavo_icount_bias = -5;
    s.yavo_icount = 123456;
    s.icount_time_shift = 4;
    s.last_delta = -7;
    s.vm_clock_warp_start = 99;
    s.icount_warp_timer = &timers[0];
    s.icount_rt_timer = &timers[1];
    s.icount_vm_timer = &timers[2];
    timer_mod_ns(&timers[0], 5000);
    timer_mod_ns(&timers[2], 7000);
    TimersState back = {};
    back.icount_warp_timer = &timers[3];
    back.icount_rt_timer = &timers[4];
    back.icount_vm_timer = &timers[5];
    use_icount = 2;  // adaptive: every subsection
    const std::string bytes = save(&s);
    ASSERT_TRUE(load(&back, bytes, 2));
    use_icount = 0;
    EXPECT_EQ(back.yavo_icount_bias, -5);
    EXPECT_EQ(back.yavo_icount, 123456);
    EXPECT_EQ(back.icount_time_shift, 4);
    EXPECT_EQ(back.last_delta, -7);
    EXPECT_EQ(back.vm_clock_warp_start, 99);
    EXPECT_EQ(timer_expire_time_ns(&timers[3]), 5000);
    EXPECT_EQ(timer_expire_time_ns(&timers[4]), -1);
    EXPECT_EQ(timer_expire_time_ns(&timers[5]), 7000);
    for (YAVOTimer &t : timers) {
        timer_del(&t);
        timer_deinit(&t);
    }
    // Counting off: the section ends after its fields.
    EXPECT_EQ(save(&s).size(), save(&back).size());
    EXPECT_LT(save(&s).size(), bytes.size());
}

}  // namespace
