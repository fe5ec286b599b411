// Port 0x92: the A20 line follows bit 1, a rising bit 0 asks for a guest
// reset, and a device reset clears only bit 0.
#include <gtest/gtest.h>

#include "hw/i386/port92.h"
#include "hw/isa/isa-test-bus.h"
#include "system/ioport.h"
#include "system/runstate.h"

namespace {

// Drives the port with cpu_outb and cpu_inb and watches two effects: the level a20_handler last
// stored in a20_level, and the pending reset request. The device is shared by the tests and keeps
// its register between them, so each case first writes its own starting value. -1 means that no
// level has arrived yet.
int a20_level = -1;
void a20_handler(void *, int, int level) { a20_level = level; }

struct Port92 : testing::Test {
    DeviceState *dev = nullptr;
    void SetUp() override
    {
        bql_lock();
        IsaBus *bus = test_isa_bus();
        // Static, so the port is created and registered once per process.
        static IsaDevice *port92 = isa_create_simple(bus, TYPE_PORT92);
        static yavo_irq a20 = yavo_allocate_irq(a20_handler, nullptr, 0);
        dev = DEVICE(port92);
        ydev_connect_gpio_out_named(dev, "a20", 0, a20);
        runstate_reset_for_test();
    }
    void TearDown() override
    {
        runstate_reset_for_test();
        bql_unlock();
    }
};

TEST_F(Port92, WritesDriveA20AndResetOnARisingBit0)
{
    const struct {
        uint8_t before, value;
        bool reset;
        int a20;
    } cases[] = {
        {0x00, 0x01, true, 0},   // 0 then 1: reset
        {0x01, 0x01, false, 0},  // 1 then 1 again: no second reset
        {0x00, 0x02, false, 1},  // A20 on, no reset
        {0x02, 0x03, true, 1},
        {0x03, 0x00, false, 0},
        {0x01, 0x02, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)c.before << " -> " << (int)c.value);
        cpu_outb(0x92, c.before);
        // The starting value can itself request a reset, as 0x01 after 0x00 does; only the second
        // write may count.
        runstate_reset_for_test();
        cpu_outb(0x92, c.value);
        EXPECT_EQ(yavo_reset_requested_get() == SHUTDOWN_CAUSE_GUEST_RESET, c.reset);
        EXPECT_EQ(a20_level, c.a20);
        EXPECT_EQ(cpu_inb(0x92), c.value);
        runstate_reset_for_test();
    }
}

TEST_F(Port92, ResetKeepsA20)
{
    cpu_outb(0x92, 0x03);
    device_cold_reset(dev);
    EXPECT_EQ(cpu_inb(0x92), 0x02);
    EXPECT_EQ(((Port92State *)dev)->outport, 0x02);
    // Still the level set by writing 0x03; the reset did not lower the line.
    EXPECT_EQ(a20_level, 1);
}

}  // namespace
