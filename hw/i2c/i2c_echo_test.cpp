// "i2c-echo" in process on the bus of a "gpio_i2c" bridge: written bytes
// (three at most) read back, and after the master ends its transfer the
// echo takes the bus and sends the last two bytes to the target the first
// names, one byte per acknowledgement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/core/sysbus.h"
#include "hw/core/test-machine-tree.h"
#include "hw/i2c/bitbang_i2c.h"
#include "util/aio.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace {

#define TYPE_ECHO_TARGET "test-echo-target"

// A target that takes asynchronous sends and acknowledges the start and
// each byte.
struct EchoTarget {
    I2cSlave parent_obj;
};
std::vector<std::string> target_log;
I2cBus *the_bus;

int target_event(I2cSlave *, enum I2cEvent e)
{
    target_log.push_back("ev" + std::to_string((int)e));
    if (e == I2C_START_SEND_ASYNC) {
        i2c_ack(the_bus);
    }
    return 0;
}

void target_send_async(I2cSlave *, uint8_t d)
{
    target_log.push_back("tx" + std::to_string(d));
    i2c_ack(the_bus);
}

void target_class_init(ObjectClass *klass, void *)
{
    I2cSlaveClass *sc = I2C_SLAVE_CLASS(klass);
    sc->event = target_event;
    sc->send_async = target_send_async;
}

const TypeDescriptor target_info = {
    .name = TYPE_ECHO_TARGET,
    .parent = TYPE_I2C_SLAVE,
    .instance_size = sizeof(EchoTarget),
    .class_init = target_class_init,
};

class I2cEchoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool registered;
        if (!registered) {
            yavo_init_main_loop(&error_abort);
            bql_lock();
            module_call_init(MODULE_INIT_YOM);
            type_register_static(&target_info);
            test_machine_tree();
            registered = true;
        } else {
            bql_lock();
        }
        bridge = ydev_new(TYPE_GPIO_I2C);
        sysbus_realize_and_unref(SYS_BUS_DEVICE(bridge), &error_abort);
        bus = the_bus = I2C_BUS(ydev_get_child_bus(bridge, "i2c"));
        i2c_slave_create_simple(bus, "i2c-echo", 0x42);
        i2c_slave_create_simple(bus, TYPE_ECHO_TARGET, 0x10);
        target_log.clear();
    }
    void TearDown() override
    {
        object_unparent(OBJECT(bridge));
        bql_unlock();
    }
    void run_bottom_halves()
    {
        while (aio_poll(yavo_get_aio_context(), false)) {
        }
    }
    DeviceState *bridge = nullptr;
    I2cBus *bus = nullptr;
};

TEST_F(I2cEchoTest, StoresThreeBytesAndEchoesThemAsMaster)
{
    struct Case {
        std::vector<uint8_t> bytes;
        std::vector<int> results;  // of each send
        std::vector<std::string> echoed;
    } const cases[] = {
        {{0x10, 0xAB, 0xCD, 0xEF}, {0, 0, 0, -1}, {"ev2", "tx171", "tx205", "ev3"}},
        {{0x10, 0x01}, {0, 0}, {"ev2", "tx1", "tx205", "ev3"}},  // the third byte is kept
        {{0x55, 0x01, 0x02}, {0, 0, 0}, {}},  // nobody at 0x55
        {{0x42, 0x01, 0x02}, {0, 0, 0}, {}},  // itself: refused
    };
    for (const Case &c : cases) {
        target_log.clear();
        ASSERT_EQ(i2c_start_send(bus, 0x42), 0);
        for (size_t i = 0; i < c.bytes.size(); i++) {
            EXPECT_EQ(i2c_send(bus, c.bytes[i]), c.results[i]) << i;
        }
        // A repeated start for reading gives the bytes back, then 0xFF.
        ASSERT_EQ(i2c_start_recv(bus, 0x42), 0);
        EXPECT_EQ(i2c_recv(bus), c.bytes[0]);
        EXPECT_EQ(i2c_recv(bus), c.bytes[1]);
        i2c_recv(bus);
        EXPECT_EQ(i2c_recv(bus), 0xFF);
        i2c_end_transfer(bus);
        i2c_schedule_pending_master(bus);
        run_bottom_halves();
        EXPECT_EQ(target_log, c.echoed);
        EXPECT_FALSE(i2c_bus_busy(bus)) << "the echo released the bus";
        EXPECT_EQ(bus->bh, nullptr);
    }
}

}  // namespace
