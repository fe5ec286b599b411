// The MC146818 RTC on the ISA bus, with `-rtc base=2024-03-05T22:20:30,
// clock=vm`: guest time follows the settable virtual clock of the test.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "hw/core/test-vclock.h"
#include "hw/core/ydev-properties.h"
#include "hw/isa/isa-test-bus.h"
#include "hw/rtc/mc146818rtc.h"
#include "migration/vmstate_test_util.h"
#include "schema/ymp-support.h"
#include "system/ioport.h"
#include "system/rtc.h"
#include "util/option.h"
#include "yapi/yapi-types-machine.h"
#include "yobject/yobject.h"

namespace {

constexpr int64_t NS = 1000000000LL;

YavoOptsList test_rtc_opts = {"rtc-test", nullptr, false, {}, {
    {"base", YAVO_OPT_STRING, nullptr, nullptr},
    {"clock", YAVO_OPT_STRING, nullptr, nullptr},
    {"driftfix", YAVO_OPT_STRING, nullptr, nullptr},
    {nullptr}}};

struct Event {
    int64_t offset;
    std::string path;
};

void capture_rtc_change(YapiEventId id, YDict *ymp, void *opaque)
{
    if (id != YAPI_EVENT_RTC_CHANGE) {
        return;
    }
    YDict *data = ydict_get_ydict(ymp, "data");
    ((std::vector<Event> *)opaque)->push_back({ydict_get_int(data, "offset"), ydict_get_str(data, "yom-path")});
}

class RtcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bql_lock();
        bus = test_isa_bus();
        test_vclock_start(0);
        YavoOpts *opts = yavo_opts_parse_noisily(&test_rtc_opts, "base=2024-03-05T22:20:30,clock=vm", false);
        ASSERT_TRUE(opts);
        configure_rtc(opts);
        yavo_opts_del(opts);
        yapi_event_set_sink(capture_rtc_change, &events);
    }

    void TearDown() override
    {
        if (rtc) {
            object_unparent(OBJECT(rtc));
        }
        yapi_event_set_sink(nullptr, nullptr);
        configure_rtc(nullptr);
        test_vclock_stop();
        bql_unlock();
    }

    Mc146818Rtc *create(int base_year = 1980, const char *policy = nullptr, std::string *error = nullptr)
    {
        if (rtc) {
            object_unparent(OBJECT(rtc));
            rtc = nullptr;
        }
        IsaDevice *d = isa_new(TYPE_MC146818_RTC);
        ydev_prop_set_int32(DEVICE(d), "base_year", base_year);
        if (policy && !strcmp(policy, "slew")) {
            // The property takes "slew" only on an x86 machine, which the
            // test tree is not.
            MC146818_RTC(d)->lost_tick_policy = LOST_TICK_POLICY_SLEW;
        } else if (policy) {
            object_property_set_str(OBJECT(d), "lost_tick_policy", policy, &error_abort);
        }
        Error *err = nullptr;
        object_ref(OBJECT(d));
        if (!isa_realize_and_unref(d, bus, &err)) {
            if (error) {
                *error = error_get_pretty(err);
            }
            error_free(err);
            object_unref(OBJECT(d));
            return nullptr;
        }
        object_unref(OBJECT(d));
        isa_connect_gpio_out(d, 0, RTC_ISA_IRQ);
        rtc = MC146818_RTC(d);
        events.clear();
        return rtc;
    }

    uint8_t rd(uint8_t index)
    {
        cpu_outb(0x70, index);
        return cpu_inb(0x71);
    }
    void wr(uint8_t index, uint8_t v)
    {
        cpu_outb(0x70, index);
        cpu_outb(0x71, v);
    }
    int irq8() { return test_isa_irq_level[RTC_ISA_IRQ]; }
    // Moves the clock to an absolute virtual time, running the timers due.
    void advance_to(int64_t t) { test_vclock_advance(t - test_vclock); }

    IsaBus *bus = nullptr;
    Mc146818Rtc *rtc = nullptr;
    std::vector<Event> events;
};

TEST_F(RtcTest, TimeBytesInEachMode)
{
    struct Case {
        int base_year;
        uint8_t reg_b;
        uint8_t sec, min, hour, wday, mday, mon, year, century;
    } cases[] = {
        {1980, 0x02, 0x30, 0x20, 0x22, 0x03, 0x05, 0x03, 0x44, 0x00},  // 24-hour BCD
        {1980, 0x06, 30, 20, 22, 3, 5, 3, 44, 0},                       // 24-hour binary
        {1980, 0x00, 0x30, 0x20, 0x90, 0x03, 0x05, 0x03, 0x44, 0x00},  // 12-hour BCD, PM
        {1980, 0x04, 30, 20, 0x8A, 3, 5, 3, 44, 0},                     // 12-hour binary, PM
        {2000, 0x02, 0x30, 0x20, 0x22, 0x03, 0x05, 0x03, 0x24, 0x20},  // a board passing 2000
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(create(c.base_year));
        wr(RTC_REG_B, c.reg_b);
        EXPECT_EQ(rd(RTC_SECONDS), c.sec) << (int)c.reg_b;
        EXPECT_EQ(rd(RTC_MINUTES), c.min);
        EXPECT_EQ(rd(RTC_HOURS), c.hour) << (int)c.reg_b;
        EXPECT_EQ(rd(RTC_DAY_OF_WEEK), c.wday);
        EXPECT_EQ(rd(RTC_DAY_OF_MONTH), c.mday);
        EXPECT_EQ(rd(RTC_MONTH), c.mon);
        EXPECT_EQ(rd(RTC_YEAR), c.year);
        EXPECT_EQ(rd(RTC_CENTURY), c.century);
        // 0x37 is the century byte too, and leaves the index there.
        EXPECT_EQ(rd(RTC_IBM_PS2_CENTURY_BYTE), c.century);
        EXPECT_EQ(rtc->cmos_index, RTC_CENTURY);
    }
    // Time runs with the virtual clock: 100 s later it is 22:22:10.
    advance_to(100 * NS);
    EXPECT_EQ(rd(RTC_SECONDS), 0x10);
    EXPECT_EQ(rd(RTC_MINUTES), 0x22);
    EXPECT_EQ(cpu_inb(0x70), 0xFF);
    EXPECT_EQ(rd(RTC_REG_D), 0x80);
    EXPECT_EQ(rd(RTC_REG_A), 0x26);
    EXPECT_TRUE(events.empty());
}

TEST_F(RtcTest, BoardCreationWiresLineAndDateAlias)
{
    rtc = mc146818_rtc_init(bus, 2000, nullptr);
    Object *machine = ydev_get_machine();
    EXPECT_TRUE(object_property_find(machine, "rtc-time"));
    EXPECT_EQ(rd(RTC_YEAR), 0x24);
    EXPECT_EQ(rd(RTC_CENTURY), 0x20);
    wr(RTC_REG_B, 0x12);
    advance_to(NS);
    EXPECT_EQ(irq8(), 1);
    rd(RTC_REG_C);
    EXPECT_EQ(irq8(), 0);
    object_property_del(machine, "rtc-time");
}

TEST_F(RtcTest, RealizeRefusesBadLineAndPolicy)
{
    std::string error;
    IsaDevice *d = isa_new(TYPE_MC146818_RTC);
    ydev_prop_set_uint8(DEVICE(d), "irq", 16);
    Error *err = nullptr;
    EXPECT_FALSE(isa_realize_and_unref(d, bus, &err));
    EXPECT_STREQ(error_get_pretty(err), "Maximum value for \"irq\" is: 15");
    error_free(err);
    EXPECT_FALSE(create(1980, "delay", &error));
    EXPECT_EQ(error, "Invalid lost tick policy.");
}

TEST_F(RtcTest, SettingTheClockSendsRtcChange)
{
    ASSERT_TRUE(create());
    char *path = object_get_canonical_path(OBJECT(rtc));
    wr(RTC_YEAR, 0x45);  // 2025: one year of 365 days later
    ASSERT_EQ(events.size(), 1u);
    // The offset is against the host clock, which moved on a little.
    EXPECT_NEAR((double)events[0].offset, 365.0 * 86400, 1.0);
    EXPECT_EQ(events[0].path, path);
    g_free(path);

    // SET freezes the bytes: they read as written.
    advance_to(300 * NS);
    wr(RTC_REG_B, 0x82);
    wr(RTC_SECONDS, 0x05);
    EXPECT_EQ(events.size(), 1u);
    advance_to(305 * NS);
    EXPECT_EQ(rd(RTC_SECONDS), 0x05);
    // Clearing SET restarts from those bytes and says so.
    advance_to(305 * NS + 400000000);
    wr(RTC_REG_B, 0x02);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(rd(RTC_SECONDS), 0x05);
    // The sub-second phase was kept: the next second comes 0.6 s later.
    advance_to(306 * NS - 1);
    EXPECT_EQ(rd(RTC_SECONDS), 0x05);
    advance_to(306 * NS);
    EXPECT_EQ(rd(RTC_SECONDS), 0x06);
}

TEST_F(RtcTest, AlarmWithDontCareBytes)
{
    struct Case {
        uint8_t sec, min, hour;
        int64_t seconds;  // from 22:20:30 to the match
    } cases[] = {
        {0xC0, 0xFF, 0xFF, 1},       // every second
        {0x45, 0xFF, 0xFF, 15},      // at :45 of this minute
        {0x15, 0xFF, 0xFF, 45},      // at :15 of the next minute
        {0xFF, 0x21, 0xFF, 30},      // at the start of minute 21
        {0x00, 0x25, 0xFF, 270},     // 22:25:00
        {0x00, 0x00, 0x23, 2370},    // 23:00:00
        {0x30, 0x20, 0x22, 86400},   // now: tomorrow
        {0x29, 0x20, 0x22, 86399},   // one second ago: tomorrow
    };
    for (const Case &c : cases) {
        test_vclock = 0;
        ASSERT_TRUE(create());
        wr(RTC_SECONDS_ALARM, c.sec);
        wr(RTC_MINUTES_ALARM, c.min);
        wr(RTC_HOURS_ALARM, c.hour);
        wr(RTC_REG_B, 0x22);  // AIE, 24-hour
        EXPECT_EQ(rtc->next_alarm_time, (uint64_t)(c.seconds * NS)) << c.seconds;
        advance_to(c.seconds * NS - 1);
        EXPECT_EQ(irq8(), 0) << c.seconds;
        advance_to(c.seconds * NS);
        EXPECT_EQ(irq8(), 1) << c.seconds;
        EXPECT_EQ(rd(RTC_REG_C), 0xB0);  // IRQF, AF, UF
        EXPECT_EQ(irq8(), 0);
    }
}

TEST_F(RtcTest, AlarmHourIn12HourForm)
{
    ASSERT_TRUE(create());
    wr(RTC_REG_B, 0x00);  // 12-hour BCD: it is 10:20:30 PM
    wr(RTC_SECONDS_ALARM, 0x00);
    wr(RTC_MINUTES_ALARM, 0x00);
    wr(RTC_HOURS_ALARM, 0x91);  // 11 PM
    EXPECT_EQ(rtc->next_alarm_time, (uint64_t)(2370 * NS));
}

TEST_F(RtcTest, UpdateEndedInterruptAndDividerReset)
{
    ASSERT_TRUE(create());
    wr(RTC_REG_B, 0x12);  // UIE, 24-hour
    advance_to(NS - 1);
    EXPECT_EQ(irq8(), 0);
    // UIP shows in the last 244 us before the update.
    EXPECT_EQ(rd(RTC_REG_A), 0xA6);
    advance_to(NS);
    EXPECT_EQ(irq8(), 1);
    EXPECT_EQ(rd(RTC_REG_C), 0x90);
    EXPECT_EQ(rd(RTC_REG_C), 0x00);  // reading clears
    EXPECT_EQ(rd(RTC_REG_A), 0x26);
    advance_to(2 * NS);
    EXPECT_EQ(irq8(), 1);
    EXPECT_EQ(rd(RTC_REG_C), 0x90);

    // The divider in reset stops the updates.
    wr(RTC_REG_A, 0x70);
    advance_to(5 * NS);
    EXPECT_EQ(irq8(), 0);
    EXPECT_EQ(rd(RTC_REG_C), 0x00);
    // Restarting it: the first update comes half a second later.
    advance_to(5 * NS + 123);
    wr(RTC_REG_A, 0x26);
    advance_to(5 * NS + 123 + NS / 2 - 1);
    EXPECT_EQ(irq8(), 0);
    advance_to(5 * NS + 123 + NS / 2);
    EXPECT_EQ(irq8(), 1);
    // Reading C lowers the line even with nothing pending.
    rd(RTC_REG_C);
    yavo_set_irq(bus->irqs_in[RTC_ISA_IRQ], 1);
    rd(RTC_REG_C);
    EXPECT_EQ(irq8(), 0);
}

TEST_F(RtcTest, PeriodicRates)
{
    struct Case {
        uint8_t rs;
        uint32_t ticks;
        int64_t hz;
    } cases[] = {{1, 128, 256}, {2, 256, 128}, {3, 4, 8192}, {6, 32, 1024}, {15, 16384, 2}};
    ASSERT_TRUE(create());
    for (const Case &c : cases) {
        wr(RTC_REG_B, 0x02);
        wr(RTC_REG_A, 0x20 | c.rs);
        EXPECT_EQ(rtc->period, 0u);  // nothing without PIE
        wr(RTC_REG_B, 0x42);
        EXPECT_EQ(rtc->period, c.ticks);
        rd(RTC_REG_C);
        int64_t t0 = rtc->next_periodic_time;
        advance_to(t0 - 1);
        EXPECT_EQ(irq8(), 0);
        advance_to(t0);
        EXPECT_EQ(irq8(), 1) << (int)c.rs;
        EXPECT_EQ(rd(RTC_REG_C) & 0xC0, 0xC0);
        EXPECT_NEAR((double)(rtc->next_periodic_time - t0), (double)NS / c.hz, 1.0) << (int)c.rs;
    }
    wr(RTC_REG_A, 0x20);  // RS 0: off
    EXPECT_EQ(rtc->period, 0u);
    EXPECT_FALSE(timer_pending(&rtc->periodic_timer));
}

// Periods the timers could not run for: owed under "slew", dropped under
// "discard"; reading C re-injects at most 20 times per tick.
TEST_F(RtcTest, LostTicksBySlewAndDiscard)
{
    for (const char *policy : {"discard", "slew"}) {
        test_vclock = 0;
        ASSERT_TRUE(create(1980, policy));
        wr(RTC_REG_A, 0x26);  // 1024 Hz
        wr(RTC_REG_B, 0x42);
        int64_t start = rtc->next_periodic_time;
        // The clock jumps 100 periods without the timers running.
        test_vclock = start + 100 * (NS / 1024);
        wr(RTC_REG_A, 0x27);  // reconfigured to 512 Hz
        if (!strcmp(policy, "discard")) {
            EXPECT_EQ(rtc->irq_coalesced, 0u);
            continue;
        }
        // 100 periods of 32 ticks owed in periods of 64 ticks.
        EXPECT_EQ(rtc->irq_coalesced, 50u);
        EXPECT_TRUE(timer_pending(&rtc->reinject_timer));
        for (int i = 0; i < 25; i++) {
            rd(RTC_REG_C);
        }
        EXPECT_EQ(rtc->irq_coalesced, 30u);
        EXPECT_EQ(rtc->irq_reinject_on_ack_count, 20u);
        // The re-injection timer splits a period into 8 slots.
        advance_to(test_vclock + (NS / 512) / 8);
        EXPECT_EQ(rtc->irq_coalesced, 29u);
        rtc_reset_reinjection(rtc);
        EXPECT_EQ(rtc->irq_coalesced, 0u);

        // At 8192 Hz a period of 4 ticks has fewer ticks than slots: the
        // re-injection timer still waits a tick.
        wr(RTC_REG_A, 0x24);
        test_vclock += 100 * (NS / 4096);
        wr(RTC_REG_A, 0x23);
        EXPECT_EQ(rtc->period, 4u);
        ASSERT_GE(rtc->irq_coalesced, 7u);
        EXPECT_GE(timer_expire_time_ns(&rtc->reinject_timer), test_vclock + NS / 32768);
    }
}

TEST_F(RtcTest, ResetKeepsTimeAndSuspendMark)
{
    ASSERT_TRUE(create());
    wr(RTC_REG_B, 0x7A);
    wr(0x40, 0x12);
    for (uint8_t status : {0x05, 0xFE}) {
        wr(RTC_SHUTDOWN_STATUS, status);
        device_cold_reset(DEVICE(rtc));
        EXPECT_EQ(rd(RTC_SHUTDOWN_STATUS), status == 0xFE ? 0xFE : 0x00);
        EXPECT_EQ(rd(RTC_REG_B), 0x12);
        EXPECT_EQ(rd(RTC_REG_C), 0x00);
        EXPECT_EQ(rd(0x40), 0x12);
        EXPECT_EQ(rd(RTC_SECONDS), 0x30);
    }
    EXPECT_EQ(mc146818rtc_get_cmos_data(rtc, 0x40), 0x12);
    mc146818rtc_set_cmos_data(rtc, 0x41, 0x34);
    EXPECT_EQ(rd(0x41), 0x34);
}

TEST_F(RtcTest, SavedStateRoundTripAndDamagedStreams)
{
    ASSERT_TRUE(create(1980, "slew"));
    wr(0x50, 0xAB);
    wr(RTC_REG_A, 0x26);
    wr(RTC_REG_B, 0x42);
    rtc->irq_reinject_on_ack_count = 3;
    const SavedStateDescription *vmsd = ydev_get_vmsd(DEVICE(rtc));
    std::string bytes = vmstate_test_save(vmsd, rtc);
    ASSERT_FALSE(bytes.empty());
    wr(0x50, 0x00);
    rtc->irq_reinject_on_ack_count = 0;
    std::string msg;
    ASSERT_TRUE(vmstate_test_load(vmsd, rtc, bytes, 3, &msg)) << msg;
    EXPECT_EQ(rd(0x50), 0xAB);
    EXPECT_EQ(rtc->irq_reinject_on_ack_count, 3u);
    EXPECT_EQ(rtc->period, 32u);
    EXPECT_EQ(rd(RTC_SECONDS), 0x30);

    // Damaged streams load or are refused, and the device keeps working.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; i++) {
        std::string bad = bytes;
        for (int j = 0; j < 8; j++) {
            bad[rng() % 200] = (char)rng();
        }
        vmstate_test_load(vmsd, rtc, bad, 3);
        for (uint8_t reg : {RTC_SECONDS, RTC_REG_A, RTC_REG_C, RTC_HOURS}) {
            rd(reg);
        }
        test_vclock_advance(rng() % (2 * NS));
    }
}

// Any sequence of port accesses and time is survived.
TEST_F(RtcTest, RandomGuestSequencesAreSurvived)
{
    for (const char *policy : {"discard", "slew"}) {
        ASSERT_TRUE(create(1980, policy));
        std::mt19937 rng(99);
        for (int i = 0; i < 100000; i++) {
            uint32_t r = rng();
            switch (r & 3) {
            case 0:
                cpu_outb(0x70, (uint8_t)(r >> 8) & 0x8F);  // mostly clock registers
                break;
            case 1:
                cpu_outb(0x71, (uint8_t)(r >> 16));
                break;
            case 2:
                cpu_inb(0x71);
                break;
            default:
                test_vclock_advance((r >> 8) % 5000000);
                break;
            }
        }
        ASSERT_LE(rtc->cmos_index, 0x7F);
    }
}

}  // namespace
