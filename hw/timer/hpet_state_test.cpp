// The HPET's legacy replacement mode, FSB messages, realize checks, saved
// state, register accesses from another thread racing the timer expiry,
// and arbitrary guest register sequences.
#include <sched.h>
#include <string.h>

#include <atomic>
#include <string>

#include "hw/timer/hpet_test_util.h"
#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/rcu.h"
#include "util/thread.h"

namespace {

TEST_F(HpetTest, LegacyReplacementRoutesTimersToIrq0And8)
{
    EXPECT_EQ(pit_enable_level_, 1) << "reset enables the PIT";
    legacy_input(HPET_LEGACY_PIT_INT, 1);
    legacy_input(HPET_LEGACY_RTC_INT, 1);
    EXPECT_EQ(records_[0].level, 1) << "the PIT passes through";
    EXPECT_EQ(records_[8].level, 1) << "the RTC passes through";

    // Timer 0 is edge-triggered and timer 1 level-triggered with the same comparator, so one
    // moment, 100 ticks of 10 ns, shows both a pulse counted in raises and a line that stays high.
    wr64(tn(0, HPET_TN_CFG), HPET_TN_ENABLE | route(5));
    wr64(tn(0, HPET_TN_CMP), 100);
    wr64(tn(1, HPET_TN_CFG), HPET_TN_TYPE_LEVEL | HPET_TN_ENABLE | route(6));
    wr64(tn(1, HPET_TN_CMP), 100);
    enable(true);
    EXPECT_EQ(pit_enable_level_, 0) << "legacy mode silences the PIT";
    EXPECT_EQ(records_[0].level, 0);
    EXPECT_EQ(records_[8].level, 0);

    int pit_raises = records_[0].raises;
    legacy_input(HPET_LEGACY_PIT_INT, 0);
    legacy_input(HPET_LEGACY_PIT_INT, 1);
    legacy_input(HPET_LEGACY_RTC_INT, 0);
    legacy_input(HPET_LEGACY_RTC_INT, 1);
    EXPECT_EQ(records_[0].raises, pit_raises) << "the PIT's line is the HPET's now";
    EXPECT_EQ(records_[8].level, 0);

    run_until(1000);
    EXPECT_EQ(records_[0].raises, pit_raises + 1) << "timer 0 pulses IRQ 0";
    EXPECT_EQ(records_[8].level, 1) << "timer 1 holds IRQ 8";
    EXPECT_EQ(records_[5].raises + records_[6].raises, 0) << "their own routes stay quiet";

    wr64(HPET_BASE + HPET_STATUS, 2);
    EXPECT_EQ(records_[8].level, 0);
    enable(false);
    EXPECT_EQ(pit_enable_level_, 1);
    EXPECT_EQ(records_[8].level, 1) << "leaving legacy mode puts the RTC's last level back";
}

TEST_F(HpetTest, FsbDeliveryWritesTheMessage)
{
    make(3, true);
    // The high half is the address and the low half the value, so this becomes a write of 0x4041
    // to 0xFEE01000.
    wr64(tn(2, HPET_TN_ROUTE), 0xFEE01000'00004041ull);
    wr64(tn(2, HPET_TN_CFG), HPET_TN_FSB_ENABLE | HPET_TN_TYPE_LEVEL | HPET_TN_ENABLE | route(5));
    wr64(tn(2, HPET_TN_CMP), 100);
    enable();
    run_until(1000);
    ASSERT_EQ(msis_.size(), 1u);
    EXPECT_EQ(msis_[0], (MsiWrite{0xFEE01000, 0x4041}));
    EXPECT_EQ(records_[5].raises, 0) << "no line with FSB delivery";
    // The level type gives timer 2 a status bit, 1 << 2 = 4, although it has no line. Clearing it
    // must not send a second message.
    wr64(HPET_BASE + HPET_STATUS, 4);
    EXPECT_EQ(rd64(HPET_BASE + HPET_STATUS), 0u);
    EXPECT_EQ(msis_.size(), 1u);
}

TEST_F(HpetTest, RealizeChecksAndFirmwareTable)
{
    EXPECT_EQ(hpet_fw_cfg.count, 1);
    // The block id equals the low half of the capabilities register of a device with three timers.
    EXPECT_EQ(hpet_fw_cfg.hpet[0].event_timer_block_id, 0x8086A201u);
    EXPECT_EQ(hpet_fw_cfg.hpet[0].address, (uint64_t)HPET_BASE);
    // The table is packed: an entry takes 4 + 8 + 2 + 1 = 15 bytes, so the whole is 121 with the
    // count byte. Padding would shift what firmware reads.
    EXPECT_EQ(sizeof(HpetFwConfig), 1u + 8 * 15);

    struct Case {
        const char *what;
        int timers;
        uint32_t intcap;
        const char *error;
    } cases[] = {
        {"two timers", 2, 1, "hpet.num_timers must be between 3 and 24"},
        {"25 timers", 25, 1, "hpet.num_timers must be between 3 and 24"},
        {"no routing capability", 3, 0, "hpet.hpet-intcap not initialized"},
    };
    // Returns the realized device, whose reference the caller must drop, or null with the reason
    // in err. A failed device may have gained a parent already, so it is detached before its last
    // reference goes.
    auto try_realize = [](int timers, uint32_t intcap, Error **err) {
        DeviceState *d = ydev_new(TYPE_HPET);
        object_property_set_uint(OBJECT(d), "timers", timers, &error_abort);
        object_property_set_uint(OBJECT(d), "hpet-intcap", intcap, &error_abort);
        if (sysbus_realize(SYS_BUS_DEVICE(d), err)) return d;
        if (OBJECT(d)->parent) object_unparent(OBJECT(d));
        object_unref(OBJECT(d));
        return (DeviceState *)nullptr;
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(try_realize(c.timers, c.intcap, &err), nullptr) << c.what;
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.error) << c.what;
        error_free(err);
    }
    std::vector<DeviceState *> more;
    // The fixture's device holds instance 0, so seven more take 1 to 7 and fill the eight slots;
    // the next realize has to fail.
    for (int i = 1; i < 8; i++) {
        DeviceState *d = try_realize(3, 1, &error_abort);
        EXPECT_EQ(HPET(d)->instance, i);
        more.push_back(d);
    }
    Error *err = nullptr;
    EXPECT_EQ(try_realize(3, 1, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Only 8 instances of HPET are allowed");
    error_free(err);
    for (DeviceState *d : more) {
        // Unparenting comes first: the reference from ydev_new keeps the pointer valid until the
        // unref.
        object_unparent(OBJECT(d));
        object_unref(OBJECT(d));
    }
}

std::string save(Hpet *s)
{
    BufferChannel *bioc = yio_channel_buffer_new(8192);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    EXPECT_TRUE(vmstate_save_vmsd_v(f, &vmstate_hpet, s, nullptr, 2, &error_abort));
    yavo_file_release(f);
    // The explicit length matters because the stream contains zero bytes. The copy is made before
    // the channel and its buffer are released.
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

bool load(Hpet *s, const std::string &bytes)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 16);
    memcpy(bioc->data, bytes.data(), bytes.size());
    // The bytes were copied in behind the channel's back, so its fill level is set by hand; the
    // reader takes the end of the stream from it.
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    bool ok = vmstate_load_vmsd(f, &vmstate_hpet, s, 2, &err);
    // Callers look only at the result, so the error is freed here and not passed on.
    if (err) error_free(err);
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

TEST_F(HpetTest, SavedStateRestoresARunningHpet)
{
    wr64(tn(0, HPET_TN_CFG), HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_ENABLE | route(5));
    // With set-value on, this one write gives both the first expiry, tick 300, and the period, so
    // expiries are due at 3000 and 6000 ns.
    wr64(tn(0, HPET_TN_CMP), 300);
    wr64(tn(1, HPET_TN_ROUTE), 0x1234);
    enable();
    legacy_input(HPET_LEGACY_RTC_INT, 1);
    run_until(1000);
    std::string bytes = save(s_);
    EXPECT_EQ(s_->hpet_counter, 100u) << "saving reads the running counter";

    // The reset wipes the registers while the clock stays at 1000 ns, so the values checked below
    // can only come from the stream.
    device_cold_reset(dev_);
    EXPECT_EQ(counter(), 0u);
    ASSERT_TRUE(load(s_, bytes));
    EXPECT_EQ(counter(), 100u) << "the counter goes on from the saved offset";
    EXPECT_EQ(s_->rtc_irq_level, 1);
    EXPECT_EQ(rd64(tn(1, HPET_TN_ROUTE)), 0x1234u);
    run_until(3000);
    EXPECT_EQ(records_[5].raises, 1) << "the saved expiry";
    run_until(6000);
    EXPECT_EQ(records_[5].raises, 2) << "and the period after it";

    // A stream cannot renumber a timer: three 8-byte registers and the
    // count, then 42 bytes per timer starting with its number.
    std::string renumbered = bytes;
    // The offset is 3 * 8 + 1 + 42 = 67. Checking that timer 1's number is there makes a changed
    // layout fail here, before some other field is overwritten.
    ASSERT_EQ(renumbered[25 + 42], 1);
    renumbered[25 + 42] = (char)200;
    ASSERT_TRUE(load(s_, renumbered));
    EXPECT_EQ(s_->timer[1].tn, 1);

    make(4, false);
    EXPECT_FALSE(load(s_, bytes)) << "num_timers must match";
}

TEST_F(HpetTest, RegisterWritesRaceTimerExpiry)
{
    // A vCPU thread writes the registers without the big lock while the
    // main loop runs the timers that those writes program.
    wr64(tn(0, HPET_TN_CFG), HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_ENABLE | route(5));
    wr64(tn(0, HPET_TN_CMP), 100);
    wr64(tn(1, HPET_TN_CFG), HPET_TN_TYPE_LEVEL | HPET_TN_ENABLE | route(6));
    enable();
    // The two run in step: the writer's iteration i starts once the main
    // loop has moved the clock i + 1 times, and the main loop's next step
    // may run while that iteration is under way.
    std::atomic<bool> done{false};
    // Counts the writer's finished iterations, while steps counts the main loop's clock moves;
    // each side waits on the other's counter.
    std::atomic<int> progress{0};
    std::atomic<int> steps{0};
    struct Ctx {
        std::atomic<bool> *done;
        std::atomic<int> *progress;
        std::atomic<int> *steps;
    } ctx{&done, &progress, &steps};
    YavoThread writer;
    yavo_thread_create(
        &writer, "hpet-writer",
        [](void *opaque) -> void * {
            auto *c = (Ctx *)opaque;
            rcu_register_thread();
            for (int i = 0; i < 3000; i++) {
                while (c->steps->load() <= i) sched_yield();
                EXPECT_FALSE(bql_locked());
                // Five ticks are 50 ns and a clock step is 250 ns, so the comparator is usually
                // passed in a following step, close to these writes.
                wr64(tn(1, HPET_TN_CMP), counter() + 5);
                wr64(HPET_BASE + HPET_STATUS, 2);
                wr64(tn(0, HPET_TN_CMP), 100 + i % 7);
                if (i % 100 == 0) {
                    wr64(HPET_BASE + HPET_CFG, 0);
                    wr64(HPET_BASE + HPET_CFG, HPET_CFG_ENABLE | (i % 200 ? HPET_CFG_LEGACY : 0));
                }
                c->progress->store(i + 1);
            }
            rcu_unregister_thread();
            c->done->store(true);
            return nullptr;
        },
        &ctx, YAVO_THREAD_JOINABLE);
    for (int k = 0; !done.load(); k++) {
        run_until(now() + 250);
        steps.store(k + 1);
        // Queued effects need the big lock, so the writer could never finish its iteration if this
        // thread kept the lock while waiting. The wait also tests done, because progress stops at
        // 3000 and k may go past it.
        bql_unlock();
        while (!done.load() && progress.load() < k) sched_yield();
        bql_lock();
    }
    yavo_thread_join(&writer);
    EXPECT_GT(records_[5].raises + records_[0].raises, 0);
    EXPECT_EQ(s_->n_effects, 0u) << "every queued line change was carried out";
}

// Six patterns are written over 256 offsets each. The general configuration at 0x010 comes before
// the timers at 0x100, so the pattern's lowest bit decides whether they are programmed running or
// halted.
TEST_F(HpetTest, AnyRegisterSequenceIsSafe)
{
    make(24, true);
    const uint64_t values[] = {0, ~0ull, 0x5555555555555555ull, 0xAAAAAAAAAAAAAAAAull, 1, 0xFFFFFFFF};
    int step = 0;
    for (uint64_t v : values) {
        for (hwaddr off = 0; off < HPET_LEN; off += 4) {
            wr32(HPET_BASE + off, (uint32_t)(v >> (off & 32)));
            // Eight-byte writes go to aligned offsets only, the last at 0x3F8, which ends exactly
            // at the window's end. Mixing in the offset gives neighbouring registers different
            // values.
            if (!(off & 4)) wr64(HPET_BASE + off, v ^ off);
            rd32(HPET_BASE + off);
            // 137 ns is no multiple of the 10 ns tick, so accesses also fall between ticks.
            if (++step % 16 == 0) run_until(now() + 137);
        }
        legacy_input(step & 1, (int)(v & 1));
        run_until(now() + 100000);
    }
    for (int i = 0; i < 24; i++) wr64(tn(i, HPET_TN_ROUTE), 0);
    // No register value is checked: the test passes by getting here without a crash, a failed
    // assertion or an endless loop.
    SUCCEED();
}

}  // namespace
