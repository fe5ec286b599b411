// The i8254 on the test ISA bus, driven through ports 0x40-0x43 with the
// virtual clock moved by the test: channel 0's output edges in each mode,
// reads in each access mode, latches and read-back, gates, the control
// input, saved state and arbitrary guest port traffic.
#include <gtest/gtest.h>

#include <glib.h>

#include <random>
#include <string>
#include <vector>

#include "hw/isa/isa-test-bus.h"
#include "hw/timer/i8254.h"
#include "migration/vmstate_test_util.h"
#include "system/ioport.h"
#include "system/ytest.h"
#include "util/main-loop.h"

namespace {

struct Edge {
    int64_t time;
    int level;
};

IsaDevice *pit;
std::vector<Edge> edges;
int out_level;

void record_out(void *opaque, int n, int level)
{
    if (level != out_level) {
        edges.push_back({yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL), level});
        out_level = level;
    }
}

PITChannelState *ch(int i) { return &PIT_COMMON(pit)->channels[i]; }

int64_t now() { return yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL); }

// Time of input clock k after a load at t0, as the device computes it, and
// the first time at which exactly k clocks have elapsed.
int64_t clock_ns(int64_t t0, int64_t k) { return t0 + (int64_t)((__int128)k * 1000000000 / PIT_FREQ); }
int64_t at_clocks(int64_t t0, int64_t k)
{
    return t0 + (int64_t)(((__int128)k * 1000000000 + PIT_FREQ - 1) / PIT_FREQ);
}

void advance_to(int64_t t) { yavo_clock_advance_virtual_time(t); }

class I8254Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        bql_lock();
        IsaBus *bus = test_isa_bus();
        if (!pit) {
            if (!yavo_get_aio_context()) {
                yavo_init_main_loop(&error_abort);
            }
            ytest_accel_init_clock();
            yavo_clock_enable(YAVO_CLOCK_VIRTUAL, true);
            pit = isa_new(TYPE_I8254);
            object_property_set_uint(OBJECT(pit), "iobase", 0x40, &error_abort);
            ASSERT_TRUE(isa_realize_and_unref(pit, bus, &error_abort));
            ydev_connect_gpio_out(DEVICE(pit), 0, yavo_allocate_irq(record_out, nullptr, 0));
        }
        yavo_set_irq(ydev_get_gpio_in(DEVICE(pit), 0), 1);
        device_cold_reset(DEVICE(pit));
        advance_to(now() + 12345);  // tests start off the clock grid
        edges.clear();
    }
    void TearDown() override { bql_unlock(); }

    // Programs a channel: control word, then the count bytes its access
    // mode takes; returns the load time.
    int64_t program(int channel, int mode, int access, int count)
    {
        cpu_outb(0x43, (channel << 6) | (access << 4) | (mode << 1));
        if (access == 3) {
            cpu_outb(0x40 + channel, count & 0xff);
            cpu_outb(0x40 + channel, (count >> 8) & 0xff);
        } else {
            cpu_outb(0x40 + channel, access == 1 ? count & 0xff : (count >> 8) & 0xff);
        }
        edges.clear();  // the level set by the load itself is not an edge
        return now();
    }
};

// An edge of level `level` at input clock k (the device may report it one
// nanosecond late when the clock's ns value rounds down).
void expect_edge(size_t i, int64_t t0, int64_t k, int level)
{
    ASSERT_LT(i, edges.size()) << "edge " << i << " at clock " << k;
    EXPECT_EQ(edges[i].level, level) << "edge " << i;
    int64_t t = clock_ns(t0, k);
    EXPECT_GE(edges[i].time, t) << "edge " << i << " clock " << k;
    EXPECT_LE(edges[i].time, t + 1) << "edge " << i << " clock " << k;
}

TEST_F(I8254Test, OutputEdgesByMode)
{
    struct Case {
        const char *name;
        int mode;
        int count;
        // Expected edges as (clock, level); the output starts at `initial`.
        int initial;
        std::vector<std::pair<int64_t, int>> edges;
        bool timer_left;  // a timer is still armed at the end
    };
    const Case cases[] = {
        {"mode 0: high at terminal count and stays", 0, 1000, 0, {{1000, 1}}, false},
        {"mode 1: as mode 0 once triggered", 1, 300, 0, {{300, 1}}, false},
        {"mode 4: one-clock strobe", 4, 700, 0, {{700, 1}, {701, 0}}, false},
        {"mode 5: one-clock strobe", 5, 50, 0, {{50, 1}, {51, 0}}, false},
        {"mode 3 odd count: high (n+1)/2, low the rest", 3, 1001, 1,
         {{501, 0}, {1001, 1}, {1502, 0}, {2002, 1}, {2503, 0}}, true},
        {"mode 3 even count", 3, 1000, 1, {{500, 0}, {1000, 1}, {1500, 0}, {2000, 1}}, true},
        {"mode 2: one rise per period", 2, 1000, 0,
         {{1001, 1}, {2000, 0}, {2001, 1}, {3000, 0}, {3001, 1}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t t0 = program(0, c.mode, 3, c.count);
        EXPECT_EQ(out_level, c.initial);
        int64_t last = c.edges.back().first;
        advance_to(clock_ns(t0, last + c.count / 4) + 2);
        ASSERT_EQ(edges.size(), c.edges.size());
        for (size_t i = 0; i < c.edges.size(); i++) {
            expect_edge(i, t0, c.edges[i].first, c.edges[i].second);
        }
        EXPECT_EQ(timer_pending(ch(0)->transition_timer), c.timer_left);
    }
}

TEST_F(I8254Test, CountZeroInModeTwoIsTheEighteenHertzTick)
{
    int64_t t0 = program(0, 2, 3, 0);
    EXPECT_EQ(ch(0)->count, 0x10000);
    advance_to(t0 + 1000000000);
    int rises = 0;
    int64_t prev = -1;
    for (const Edge &e : edges) {
        if (e.level) {
            if (prev >= 0) {
                int64_t period = e.time - prev;
                EXPECT_NEAR(period, 54925401, 2);  // 65536 clocks
            }
            prev = e.time;
            rises++;
        }
    }
    EXPECT_EQ(rises, 18);
}

TEST_F(I8254Test, ReadsInEachAccessMode)
{
    struct Case {
        const char *name;
        int mode, access, written, count;  // count as loaded
        int64_t elapsed;
        std::vector<int> bytes;  // successive reads of the data port
    };
    const Case cases[] = {
        {"low byte only", 0, 1, 0x1234, 0x34, 4, {0x30, 0x30}},
        {"low byte 0 loads 0x10000", 0, 1, 0x00, 0x10000, 1, {0xff, 0xff}},
        {"high byte only", 0, 2, 0x1234, 0x1200, 0x100, {0x11, 0x11}},
        {"word: low then high", 0, 3, 0x1234, 0x1234, 0x34, {0x00, 0x12, 0x00, 0x12}},
        {"mode 0 wraps past zero", 0, 3, 0x0010, 0x10, 0x11, {0xff, 0xff}},
        {"mode 2 reloads", 2, 3, 0x0100, 0x100, 0x105, {0xfb, 0x00}},
        {"mode 3 counts by two", 3, 3, 0x0100, 0x100, 0x10, {0xe0, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t t0 = program(2, c.mode, c.access, c.written);
        EXPECT_EQ(ch(2)->count, c.count);
        advance_to(at_clocks(t0, c.elapsed));
        for (int b : c.bytes) {
            EXPECT_EQ(cpu_inb(0x42), b);
        }
    }
}

TEST_F(I8254Test, LatchAndReadBack)
{
    int64_t t0 = program(1, 0, 3, 0x1234);
    advance_to(at_clocks(t0, 5));
    cpu_outb(0x43, 0x40);  // latch channel 1
    advance_to(at_clocks(t0, 100));
    cpu_outb(0x43, 0x40);  // a second latch keeps the first value
    EXPECT_EQ(cpu_inb(0x41), 0x2f);
    EXPECT_EQ(cpu_inb(0x41), 0x12);
    EXPECT_EQ(cpu_inb(0x41), 0xd0);  // live again: 0x1234 - 100
    EXPECT_EQ(cpu_inb(0x41), 0x11);

    // Read-back of count and status (bits 5 and 4 clear): status first.
    cpu_outb(0x43, 0xc4);
    EXPECT_EQ(cpu_inb(0x41), 0x30);  // output low, word access, mode 0
    EXPECT_EQ(cpu_inb(0x41), 0xd0);
    EXPECT_EQ(cpu_inb(0x41), 0x11);
    // Status only, after terminal count: output bit set.
    advance_to(at_clocks(t0, 0x1234));
    cpu_outb(0x43, 0xe4);
    EXPECT_EQ(cpu_inb(0x41), 0xb0);
    EXPECT_EQ(cpu_inb(0x41), 0x00);  // live count, not a latch
    EXPECT_EQ(cpu_inb(0x41), 0x00);
    // Count only, on channels 1 and 2 at once; the control port reads 0.
    program(2, 2, 1, 0x80);
    cpu_outb(0x43, 0xdc);
    EXPECT_EQ(ch(1)->count_latched, 3);
    EXPECT_EQ(ch(2)->count_latched, 1);
    EXPECT_EQ(ch(2)->status_latched, 0);
    EXPECT_EQ(cpu_inb(0x42), 0x80);
    EXPECT_EQ(ch(2)->count_latched, 0);
    EXPECT_EQ(cpu_inb(0x43), 0);
    // A control word does not disturb the running count.
    cpu_outb(0x43, 0x76);  // channel 1, word, mode 3
    EXPECT_EQ(ch(1)->count, 0x1234);
}

TEST_F(I8254Test, GateRestartsOnlyTriggeredModes)
{
    struct Case {
        int mode;
        bool restarts;
    };
    const Case cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}, {5, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        int64_t t0 = program(2, c.mode, 3, 0x400);
        advance_to(at_clocks(t0, 0x100));
        pit_set_gate(pit, 2, 1);  // rising edge (reset leaves channel 2's gate low)
        int64_t t1 = now();
        advance_to(at_clocks(t1, 0x10));
        EXPECT_EQ(ch(2)->count_load_time, c.restarts ? t1 : t0);
        PITChannelInfo info;
        pit_get_channel_info(pit, 2, &info);
        EXPECT_EQ(info.gate, 1);
        EXPECT_EQ(info.mode, c.mode);
        EXPECT_EQ(info.initial_count, 0x400);
        // The gate level never pauses counting.
        pit_set_gate(pit, 2, 0);
        int before = pit_elapsed_clocks(ch(2), now());
        advance_to(now() + 100000);
        EXPECT_GT(pit_elapsed_clocks(ch(2), now()), before);
    }
}

TEST_F(I8254Test, ControlInputSilencesChannelZeroOnly)
{
    yavo_irq control = ydev_get_gpio_in(DEVICE(pit), 0);
    int64_t t0 = program(0, 2, 3, 1000);
    yavo_set_irq(control, 0);
    EXPECT_FALSE(timer_pending(ch(0)->transition_timer));
    advance_to(at_clocks(t0, 5500));
    EXPECT_TRUE(edges.empty());
    cpu_outb(0x43, 0x00);
    int lo = cpu_inb(0x40);
    int hi = cpu_inb(0x40);
    EXPECT_EQ(lo | hi << 8, 1000 - 500);
    // Loading a count while switched off arms nothing either.
    t0 = program(0, 2, 3, 1000);
    EXPECT_FALSE(timer_pending(ch(0)->transition_timer));
    yavo_set_irq(control, 1);
    EXPECT_TRUE(timer_pending(ch(0)->transition_timer));
    advance_to(clock_ns(t0, 1001) + 1);
    expect_edge(0, t0, 1001, 1);
}

TEST_F(I8254Test, SavedState)
{
    const SavedStateDescription *vmsd = DEVICE_GET_CLASS(pit)->vmsd;
    int64_t t0 = program(0, 2, 3, 1000);
    program(1, 3, 1, 0x55);
    cpu_outb(0x43, 0x00);  // a pending latch on channel 0
    int64_t next = ch(0)->next_transition_time;
    std::string bytes = vmstate_test_save(vmsd, PIT_COMMON(pit));
    PITCommonState saved = *PIT_COMMON(pit);

    device_cold_reset(DEVICE(pit));
    ASSERT_TRUE(vmstate_test_load(vmsd, PIT_COMMON(pit), bytes, 3));
    for (int i = 0; i < 3; i++) {
        PITChannelState *a = ch(i), *b = &saved.channels[i];
        EXPECT_EQ(a->count, b->count);
        EXPECT_EQ(a->count_load_time, b->count_load_time);
        EXPECT_EQ(a->count_latched, b->count_latched);
        EXPECT_EQ(a->latched_count, b->latched_count);
        EXPECT_EQ(a->mode, b->mode);
        EXPECT_EQ(a->rw_mode, b->rw_mode);
    }
    EXPECT_EQ(timer_expire_time_ns(ch(0)->transition_timer), next);
    edges.clear();
    advance_to(clock_ns(t0, 1001) + 1);
    expect_edge(0, t0, 1001, 1);

    // A count the counter cannot hold is refused rather than divided by.
    std::string bad = bytes;
    size_t at = 4;  // channels[0].count follows irq_disabled, big-endian
    bad[at] = bad[at + 1] = bad[at + 2] = bad[at + 3] = 0;
    EXPECT_FALSE(vmstate_test_load(vmsd, PIT_COMMON(pit), bad, 3));
    // The migration layer puts the state kept before the stream back.
    ASSERT_TRUE(vmstate_test_load(vmsd, PIT_COMMON(pit), bytes, 3));
}

// No guest sequence of port accesses, gate changes and control-input
// changes brings the timer down, however the clock moves.
TEST_F(I8254Test, ArbitraryGuestTraffic)
{
    std::mt19937 rng(8254);
    yavo_irq control = ydev_get_gpio_in(DEVICE(pit), 0);
    for (int i = 0; i < 40000; i++) {
        uint32_t r = rng();
        switch (r % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
            cpu_outb(0x40 + ((r >> 8) & 3), (uint8_t)(r >> 16));
            break;
        case 4:
        case 5:
            cpu_inb(0x40 + ((r >> 8) & 3));
            break;
        case 6:
            advance_to(now() + ((r >> 8) & 0xffff));
            break;
        case 7:
            pit_set_gate(pit, (r >> 8) % 3, (r >> 12) & 1);
            break;
        case 8:
            yavo_set_irq(control, (r >> 8) & 1);
            break;
        default:
            cpu_outw(0x40 + ((r >> 8) & 3), (uint16_t)(r >> 12));
            break;
        }
    }
    yavo_set_irq(control, 1);
    // The traffic did reach the counters.
    int programmed = 0;
    for (int i = 0; i < 3; i++) {
        programmed += ch(i)->count != 0x10000 || ch(i)->mode != 3;
    }
    EXPECT_GT(programmed, 0);
}

}  // namespace
