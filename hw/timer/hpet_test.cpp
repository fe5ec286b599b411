// The HPET driven through its register window on the virtual clock:
// register widths and read-only bits, the main counter, one-shot and
// periodic timers in 64-bit and 32-bit mode, level and edge interrupts.
#include "hw/timer/hpet_test_util.h"

namespace {

// The steps run in order on one device and build on each other. For example, writing 0xFFFFFFFF to
// timer 0's configuration also turns on 32-bit mode, which is why its comparator then reads
// 0xFFFFFFFF until the configuration is set to 0.
TEST_F(HpetTest, RegistersAndWidths)
{
    enum Op { R4, R8, W4, W8 };
    struct Step {
        Op op;
        hwaddr addr;
        uint64_t value;  // written, or expected
        const char *what;
    } steps[] = {
        {R8, HPET_BASE + HPET_ID, 0x009896808086A201ull, "capabilities"},
        {R4, HPET_BASE + HPET_PERIOD, 0x00989680, "period in femtoseconds"},
        {R4, HPET_BASE + HPET_ID, 0x8086A201, "low half of the capabilities"},
        {W8, HPET_BASE + HPET_ID, ~0ull, ""},
        {R8, HPET_BASE + HPET_ID, 0x009896808086A201ull, "capabilities are read-only"},
        {R8, tn(0, HPET_TN_CFG), 0x00FFFFFF00000030ull, "timer configuration after reset"},
        {W4, tn(0, HPET_TN_CFG), 0xFFFFFFFF, ""},
        {R8, tn(0, HPET_TN_CFG), 0x00FFFFFF00007F7Eull, "writable configuration bits"},
        {W4, tn(0, HPET_TN_CFG) + 4, 0, ""},
        {R8, tn(0, HPET_TN_CFG), 0x00FFFFFF00007F7Eull, "route capability is read-only"},
        {R8, tn(0, HPET_TN_CMP), 0xFFFFFFFF, "32-bit mode truncated the comparator"},
        {W8, tn(0, HPET_TN_CFG), 0, ""},
        {W8, tn(0, HPET_TN_CMP), 0x123456789ull, ""},
        {R8, tn(0, HPET_TN_CMP), 0x123456789ull, "64-bit comparator"},
        {W4, tn(0, HPET_TN_CMP) + 4, 0xAB, ""},
        {R8, tn(0, HPET_TN_CMP), 0xAB23456789ull, "high half of the comparator"},
        {W8, tn(0, HPET_TN_CFG), HPET_TN_32BIT, ""},
        {W4, tn(0, HPET_TN_CMP) + 4, 0x55, ""},
        {R8, tn(0, HPET_TN_CMP), 0x23456789, "32-bit mode ignores the high half"},
        {W8, tn(0, HPET_TN_CMP), 0xFFFFFFFF00000042ull, ""},
        {R8, tn(0, HPET_TN_CMP), 0x42, "32-bit comparator is zero-extended"},
        {W8, tn(1, HPET_TN_ROUTE), 0x1122334455667788ull, ""},
        {W4, tn(1, HPET_TN_ROUTE) + 4, 0xFEE00000, ""},
        {R8, tn(1, HPET_TN_ROUTE), 0xFEE0000055667788ull, "FSB route"},
        {W8, tn(3, HPET_TN_CFG), ~0ull, ""},
        {R8, tn(3, HPET_TN_CFG), 0, "timer beyond the number in use"},
        {R8, tn(23, HPET_TN_CMP), 0, "last timer slot"},
        {R8, HPET_BASE + 0x008, 0, "unknown general register"},
        {R8, tn(0, 0x18), 0, "unknown timer register"},
        {W8, HPET_BASE + HPET_CFG, ~0ull, ""},
        {R8, HPET_BASE + HPET_CFG, 0x3, "general configuration keeps ENABLE and LEGACY"},
        {W8, HPET_BASE + HPET_CFG, 0, ""},
        {R8, HPET_BASE + HPET_STATUS, 0, "no interrupt pending"},
    };
    // Write steps check nothing themselves; a later read shows their effect. The all-ones
    // configuration write reads back as 0x7F7E in the low half: the writable bits 0x7F4E plus the
    // fixed capability bits 0x30.
    for (const Step &st : steps) {
        switch (st.op) {
        case R4:
            EXPECT_EQ(rd32(st.addr), (uint32_t)st.value) << st.what;
            break;
        case R8:
            EXPECT_EQ(rd64(st.addr), st.value) << st.what;
            break;
        case W4:
            wr32(st.addr, (uint32_t)st.value);
            break;
        case W8:
            wr64(st.addr, st.value);
            break;
        }
    }

    make(24, true);
    // The low five bits of the second byte hold the number of the last timer: 0xB7 gives 23 here,
    // where 0xA2 gave 2 for three timers.
    EXPECT_EQ(rd32(HPET_BASE + HPET_ID), 0x8086B701u);
    // 0x8030 is the FSB capability 0x8000 with the 64-bit and periodic capabilities, 0x20 and
    // 0x10.
    EXPECT_EQ(rd64(tn(23, HPET_TN_CFG)), 0x00FFFFFF00008030ull) << "FSB capable with \"msi\"";
}

TEST_F(HpetTest, MainCounterRunsOnlyWhileEnabled)
{
    EXPECT_EQ(counter(), 0u);
    enable();
    run_until(1000);
    EXPECT_EQ(counter(), 100u);
    // The two halves are read separately, as a guest limited to 32-bit accesses would do; 1000 ns
    // at 10 ns a tick give 100.
    EXPECT_EQ(rd32(HPET_BASE + HPET_COUNTER), 100u);
    EXPECT_EQ(rd32(HPET_BASE + HPET_COUNTER + 4), 0u);
    disable();
    run_until(5000);
    EXPECT_EQ(counter(), 100u) << "halted";

    wr64(HPET_BASE + HPET_COUNTER, 0x100000000ull);
    EXPECT_EQ(counter(), 0x100000000ull);
    wr32(HPET_BASE + HPET_COUNTER, 0xFFFFFFF0);
    EXPECT_EQ(counter(), 0x1FFFFFFF0ull) << "a 4-byte write replaces the low half";
    enable();
    // 200 ns are 20 ticks, and 0x1FFFFFFF0 + 0x14 = 0x200000004. The time spent halted must not
    // count.
    run_until(5000 + 200);
    EXPECT_EQ(counter(), 0x200000004ull) << "resumes where it halted, carrying into the high half";
    // While enabled, the counter is computed from the clock and an offset, so a written value has
    // no part in it. Halting then stores the computed value over the written one.
    wr64(HPET_BASE + HPET_COUNTER, 7);
    EXPECT_EQ(counter(), 0x200000004ull) << "a write while enabled does not reach the running counter";
    // Ten more nanoseconds make one tick, so the halted value ends in 5 and cannot be mistaken for
    // the written 7.
    run_until(5000 + 210);
    disable();
    EXPECT_EQ(counter(), 0x200000005ull) << "and is lost when the counter halts";
}

TEST_F(HpetTest, OneShotTimers)
{
    struct Case {
        const char *what;
        uint64_t start_counter;
        uint64_t config;
        uint64_t cmp;
        // Times count from the enabling of the counter. From 0xFFFFFF00 the low half wraps after
        // 0x100 ticks, 2560 ns, and reaches 0x10 after 0x110 ticks, 2720 ns.
        std::vector<int64_t> fires;  // ns
    } cases[] = {
        {"64-bit one-shot", 0, 0, 100, {1000}},
        {"64-bit comparator beyond any time the clock can reach", 0, 0, 1ull << 62, {}},
        {"32-bit comparator below the counter's low half: the wrap, then the match",
         0xFFFFFF00, HPET_TN_32BIT, 0x10, {0x100 * 10, 0x110 * 10}},
        {"32-bit comparator ahead: only the match", 0xFFFFFF00, HPET_TN_32BIT, 0xFFFFFF80, {0x80 * 10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make(3, false);
        int64_t start = now();
        // The start value has to go in while the counter is halted, since a write to a running
        // counter is lost. Enabling comes last, so that tick zero of the case is at start.
        wr64(HPET_BASE + HPET_COUNTER, c.start_counter);
        wr64(tn(0, HPET_TN_CFG), c.config | HPET_TN_ENABLE | route(5));
        wr64(tn(0, HPET_TN_CMP), c.cmp);
        enable();
        int raises = 0;
        for (int64_t at : c.fires) {
            // Stopping 1 ns before the expiry and then on it pins the time exactly: a timer that
            // is early by any amount fails the first check, a late one the second.
            run_until(start + at - 1);
            EXPECT_EQ(records_[5].raises, raises) << "early at " << at;
            run_until(start + at);
            EXPECT_EQ(records_[5].raises, ++raises) << "at " << at;
            EXPECT_EQ(records_[5].level, 0) << "edge interrupts are pulses";
        }
        // One millisecond is long enough to reveal a one-shot timer that rearms, yet far short of
        // the 43 s a 32-bit counter takes to come round to the same value.
        run_until(start + 1000000);
        EXPECT_EQ(records_[5].raises, raises) << "nothing more";
    }
}

TEST_F(HpetTest, PeriodicTimers)
{
    wr64(tn(0, HPET_TN_CFG), HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_ENABLE | route(5));
    // Set-value makes this write load the comparator as well as the period, so expiries fall on
    // ticks 100, 200 and 300.
    wr64(tn(0, HPET_TN_CMP), 100);
    EXPECT_EQ(rd64(tn(0, HPET_TN_CFG)) & HPET_TN_SETVAL, 0u) << "set-value lasts one write";
    enable();
    run_until(3000);
    EXPECT_EQ(records_[5].raises, 3);
    EXPECT_EQ(rd64(tn(0, HPET_TN_CMP)), 400u) << "the comparator reloads";

    // Without set-value only the period changes: the pending expiry stays.
    wr64(tn(0, HPET_TN_CMP), 150);
    EXPECT_EQ(rd64(tn(0, HPET_TN_CMP)), 400u);
    run_until(3999);
    EXPECT_EQ(records_[5].raises, 3);
    run_until(4000);
    EXPECT_EQ(records_[5].raises, 4);
    run_until(5499);
    EXPECT_EQ(records_[5].raises, 4);
    // The new period counts from the expiry at tick 400: 400 + 150 = 550, which is 5500 ns, and
    // the reload after that gives 700.
    run_until(5500);
    EXPECT_EQ(records_[5].raises, 5);
    EXPECT_EQ(rd64(tn(0, HPET_TN_CMP)), 700u);

    // A 100 ns period is held to one expiry per microsecond.
    make(3, false);
    int64_t start = now();
    wr64(tn(1, HPET_TN_CFG), HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_ENABLE | route(6));
    // Ten ticks would mean 100 expiries in the 10000 ns below; the limit leaves 10.
    wr64(tn(1, HPET_TN_CMP), 10);
    enable();
    run_until(start + 10000);
    EXPECT_EQ(records_[6].raises, 10);

    // A 32-bit periodic timer reloads across the wrap.
    make(3, false);
    start = now();
    wr64(HPET_BASE + HPET_COUNTER, 0xFFFFFF00);
    wr64(tn(2, HPET_TN_CFG), HPET_TN_32BIT | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_ENABLE | route(7));
    wr64(tn(2, HPET_TN_CMP), 0xFFFFFFC0);
    // The first comparator write used up set-value, so this one changes the period alone and
    // leaves the first expiry at 0xFFFFFFC0.
    wr64(tn(2, HPET_TN_CMP), 0x80);
    enable();
    // The first expiry is 0xC0 ticks after the start and the second 0x80 ticks later, 1920 + 1280
    // = 3200 ns. The reload 0xFFFFFFC0 + 0x80 carries out of 32 bits and leaves 0x40.
    run_until(start + 0xC0 * 10 + 0x80 * 10 - 1);
    EXPECT_EQ(records_[7].raises, 1);
    EXPECT_EQ(rd64(tn(2, HPET_TN_CMP)), 0x40u) << "the comparator keeps 32 bits";
    run_until(start + 0xC0 * 10 + 0x80 * 10);
    EXPECT_EQ(records_[7].raises, 2);
    EXPECT_EQ(rd64(tn(2, HPET_TN_CMP)), 0xC0u);

    // A period of 2^63 or more moves the comparator backwards: the timer
    // still fires at most once a microsecond and virtual time goes on.
    make(3, false);
    start = now();
    wr64(tn(0, HPET_TN_CFG), HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_ENABLE | route(5));
    wr64(tn(0, HPET_TN_CMP), 100);
    // As a signed number this period is -329, so the reload after tick 100 gives -229, a time
    // already past. Without a lower limit on the delay the timer would expire again at once,
    // forever.
    wr64(tn(0, HPET_TN_CMP), 0xFFFFFFFFFFFFFEB7ull);
    enable();
    run_until(start + 100000);
    EXPECT_EQ(now(), start + 100000);
    EXPECT_GE(records_[5].raises, 1);
    // 100000 ns at no more than one expiry per microsecond allow 100.
    EXPECT_LE(records_[5].raises, 100);
}

TEST_F(HpetTest, LevelInterruptsAndStatus)
{
    // A level and an edge timer expire on the same tick, so the status register shows the
    // difference between them at a single moment.
    wr64(tn(0, HPET_TN_CFG), HPET_TN_TYPE_LEVEL | HPET_TN_ENABLE | route(7));
    wr64(tn(0, HPET_TN_CMP), 100);
    wr64(tn(1, HPET_TN_CFG), HPET_TN_ENABLE | route(9));
    wr64(tn(1, HPET_TN_CMP), 100);
    enable();
    run_until(1000);
    EXPECT_EQ(records_[7].level, 1);
    EXPECT_EQ(records_[9].raises, 1);
    EXPECT_EQ(rd64(HPET_BASE + HPET_STATUS), 1u) << "only level timers keep a status bit";

    wr64(HPET_BASE + HPET_STATUS, 2);
    EXPECT_EQ(records_[7].level, 1) << "an edge timer's bit clears nothing else";
    // Status bits are cleared by writing 1 to them, and clearing a level timer's bit also lowers
    // its line.
    wr64(HPET_BASE + HPET_STATUS, 1);
    EXPECT_EQ(records_[7].level, 0);
    EXPECT_EQ(rd64(HPET_BASE + HPET_STATUS), 0u);

    // The timer is one-shot, so it needs a new comparator ahead of the running counter to raise
    // the line again.
    wr64(tn(0, HPET_TN_CMP), 200);
    run_until(2000);
    EXPECT_EQ(records_[7].level, 1);
    disable();
    EXPECT_EQ(records_[7].level, 0) << "the line follows the enable bit";
    EXPECT_EQ(rd64(HPET_BASE + HPET_STATUS), 1u) << "the status stays pending";
    enable();
    EXPECT_EQ(records_[7].level, 1) << "enabling raises a pending level interrupt at once";

    // A reset while the level interrupt is pending leaves the line low.
    device_cold_reset(dev_);
    EXPECT_EQ(records_[7].level, 0);
    EXPECT_EQ(rd64(HPET_BASE + HPET_STATUS), 1u) << "the status survives a reset";
    // The reset cleared the timer's configuration, so it is set again. No time passes before the
    // check, so the line can rise only from the surviving status bit.
    wr64(tn(0, HPET_TN_CFG), HPET_TN_TYPE_LEVEL | HPET_TN_ENABLE | route(7));
    enable();
    EXPECT_EQ(records_[7].level, 1);

    // Turning the timer to edge lowers its line under the old setting.
    wr64(tn(0, HPET_TN_CFG), HPET_TN_ENABLE | route(7));
    // The new configuration no longer describes a level interrupt, so the line must be lowered
    // while the old type and route are still known. The pending status goes with it; otherwise
    // nothing would match it to a line.
    EXPECT_EQ(records_[7].level, 0);
    EXPECT_EQ(rd64(HPET_BASE + HPET_STATUS), 0u);
}

}  // namespace
