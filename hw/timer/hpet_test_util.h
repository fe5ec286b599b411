// An HPET on the test fixture: mapped at its board address, its 32 lines
// and the PIT enable output recorded.
#pragma once

#include "hw/intc/interrupt_test_fixture.h"
#include "hw/timer/hpet.h"
#include "yom/object.h"

// Gives each test a newly built HPET, with three timers and MSI off unless the test asks
// otherwise, whose outputs are recorded. SetUp runs the base fixture first, then allocates the PIT
// enable line, because make() connects it. A test that needs another timer count or MSI calls
// make() again. The small helpers compute register addresses and values for rd64 and wr64, while
// s_ reaches the device state directly.
class HpetTest : public InterruptDeviceTest {
protected:
    static constexpr uint32_t kIntcap = 0x00FFFFFF;

    void SetUp() override
    {
        InterruptDeviceTest::SetUp();
        hpet_fw_cfg.count = UINT8_MAX;  // the instances of earlier tests are gone
        pit_enable_ = yavo_allocate_irq(record_pit, this, 0);
        make(3, false);
    }
    void TearDown() override
    {
        InterruptDeviceTest::TearDown();
        yavo_free_irq(pit_enable_);
    }

    // Replaces the HPET under test by a new one.
    void make(int timers, bool msi)
    {
        if (dev_) {
            // The replaced device must be the last entry of devices_, since pop_back drops
            // whatever stands there.
            object_unparent(OBJECT(dev_));
            devices_.pop_back();
        }
        dev_ = ydev_new(TYPE_HPET);
        object_property_set_uint(OBJECT(dev_), "timers", timers, &error_abort);
        object_property_set_bool(OBJECT(dev_), "msi", msi, &error_abort);
        object_property_set_uint(OBJECT(dev_), "hpet-intcap", kIntcap, &error_abort);
        realize(dev_, HPET_BASE, false);
        for (int i = 0; i < kLines; i++) sysbus_connect_irq(SYS_BUS_DEVICE(dev_), i, lines_[i]);
        ydev_connect_gpio_out(dev_, 0, pit_enable_);
        device_cold_reset(dev_);
        s_ = HPET(dev_);
        // Cleared last, so that level changes caused by wiring and reset do not count as the
        // test's own.
        for (LineRecord &r : records_) r = LineRecord{};
    }

    static hwaddr tn(int n, hwaddr reg) { return HPET_BASE + HPET_TN_REGS + HPET_TN_STRIDE * n + reg; }
    static uint64_t counter() { return rd64(HPET_BASE + HPET_COUNTER); }
    static void enable(bool legacy = false) { wr64(HPET_BASE + HPET_CFG, HPET_CFG_ENABLE | (legacy ? HPET_CFG_LEGACY : 0)); }
    static void disable() { wr64(HPET_BASE + HPET_CFG, 0); }
    static uint64_t route(int line) { return (uint64_t)line << HPET_TN_INT_ROUTE_SHIFT; }
    void legacy_input(int n, int level) { yavo_set_irq(ydev_get_gpio_in(dev_, n), level); }

    DeviceState *dev_ = nullptr;
    Hpet *s_ = nullptr;
    yavo_irq pit_enable_ = nullptr;
    // Stays -1 until the device first drives the line, which tells "never driven" from level 0.
    int pit_enable_level_ = -1;

private:
    static void record_pit(void *opaque, int, int level) { ((HpetTest *)opaque)->pit_enable_level_ = level; }
};
