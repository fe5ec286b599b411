// The I2C bus, the SMBus slave side with the SPD EEPROM, the bit-banged
// interface and the SPD generator, in process: a recording slave and
// EEPROMs on the bus of a "gpio_i2c" bridge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glib.h>

#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/test-machine-tree.h"
#include "hw/i2c/bitbang_i2c.h"
#include "hw/i2c/pm_smbus.h"
#include "hw/i2c/smbus.h"
#include "hw/i2c/smbus_eeprom.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"

namespace {

#define TYPE_TEST_I2C_SLAVE "test-i2c-slave"

// A slave that logs what reaches it; it NACKs starts while refuse is set.
struct TestSlave {
    I2cSlave parent_obj;
    bool refuse;
    bool nack_send;
    uint8_t next;
};
std::vector<std::string> slave_log;

int test_event(I2cSlave *s, enum I2cEvent e)
{
    slave_log.push_back(std::to_string(s->address) + " ev" + std::to_string((int)e));
    return (e <= I2C_START_SEND_ASYNC && reinterpret_cast<TestSlave *>(s)->refuse) ? 1 : 0;
}

int test_send(I2cSlave *s, uint8_t d)
{
    slave_log.push_back(std::to_string(s->address) + " tx" + std::to_string(d));
    return reinterpret_cast<TestSlave *>(s)->nack_send ? 1 : 0;
}

uint8_t test_recv(I2cSlave *s)
{
    return reinterpret_cast<TestSlave *>(s)->next++;
}

void test_slave_class_init(ObjectClass *klass, void *)
{
    I2cSlaveClass *sc = I2C_SLAVE_CLASS(klass);
    sc->event = test_event;
    sc->send = test_send;
    sc->recv = test_recv;
}

const TypeDescriptor test_slave_info = {
    .name = TYPE_TEST_I2C_SLAVE,
    .parent = TYPE_I2C_SLAVE,
    .instance_size = sizeof(TestSlave),
    .class_init = test_slave_class_init,
};

// A bare device that owns a host controller's bus.
const TypeDescriptor test_owner_info = {
    .name = "test-smb-owner",
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(DeviceState),
};

class I2cTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bql_lock();
        static bool registered;
        if (!registered) {
            module_call_init(MODULE_INIT_YOM);
            type_register_static(&test_slave_info);
            type_register_static(&test_owner_info);
            test_machine_tree();
            registered = true;
        }
        bridge = ydev_new(TYPE_GPIO_I2C);
        sysbus_realize_and_unref(SYS_BUS_DEVICE(bridge), &error_abort);
        bus = I2C_BUS(ydev_get_child_bus(bridge, "i2c"));
        slave_log.clear();
    }
    void TearDown() override
    {
        object_unparent(OBJECT(bridge));
        bql_unlock();
    }
    TestSlave *slave(uint8_t addr)
    {
        return reinterpret_cast<TestSlave *>(i2c_slave_create_simple(bus, TYPE_TEST_I2C_SLAVE, addr));
    }
    DeviceState *bridge = nullptr;
    I2cBus *bus = nullptr;
};

TEST_F(I2cTest, TransfersBroadcastsRepeatedStartsAndRefusals)
{
    TestSlave *a = slave(0x10);
    slave(0x11);
    // No slave: refused, the bus stays idle.
    EXPECT_EQ(i2c_start_send(bus, 0x42), 1);
    EXPECT_FALSE(i2c_bus_busy(bus));
    EXPECT_EQ(i2c_recv(bus), 0xff);
    // A write, then a repeated start to another address reaches the same slave.
    EXPECT_EQ(i2c_start_send(bus, 0x10), 0);
    EXPECT_EQ(i2c_send(bus, 7), 0);
    EXPECT_EQ(i2c_start_recv(bus, 0x11), 0);
    EXPECT_EQ(i2c_recv(bus), 0);
    i2c_end_transfer(bus);
    EXPECT_EQ(slave_log, (std::vector<std::string>{"16 ev1", "16 tx7", "16 ev0", "16 ev3"}));
    // Broadcast: both slaves take the byte; reads give 0xFF.
    slave_log.clear();
    EXPECT_EQ(i2c_start_send(bus, 0), 0);
    EXPECT_EQ(i2c_send(bus, 9), 0);
    EXPECT_EQ(i2c_recv(bus), 0xff);
    i2c_end_transfer(bus);
    EXPECT_EQ(slave_log.size(), 6u);
    // A slave that refuses the start gets finish at once.
    a->refuse = true;
    slave_log.clear();
    EXPECT_NE(i2c_start_send(bus, 0x10), 0);
    EXPECT_EQ(slave_log, (std::vector<std::string>{"16 ev1", "16 ev3"}));
    EXPECT_FALSE(i2c_bus_busy(bus));
}

TEST_F(I2cTest, EepromThroughSmbusTransactions)
{
    uint8_t contents[2 * SMBUS_EEPROM_SIZE];
    for (int i = 0; i < (int)sizeof(contents); i++) {
        contents[i] = (uint8_t)(i * 7);
    }
    smbus_eeprom_init(bus, 2, contents, sizeof(contents));
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 0x10), 0x70);
    EXPECT_EQ(smbus_read_byte(bus, 0x51, 0x01), (uint8_t)(257 * 7));
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 0xff), (uint8_t)(255 * 7));
    EXPECT_EQ(smbus_receive_byte(bus, 0x50), 0);  // wrapped to byte 0
    EXPECT_EQ(smbus_read_word(bus, 0x50, 2), 14 | 21 << 8);
    EXPECT_EQ(smbus_write_byte(bus, 0x50, 0x20, 0xab), 0);
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 0x20), 0xab);
    uint8_t block[32] = {1, 2, 3};
    EXPECT_EQ(smbus_write_block(bus, 0x51, 0xfe, block, 3, false), 0);
    uint8_t back[32] = {};
    EXPECT_EQ(smbus_read_block(bus, 0x51, 0xfe, back, 3, false, true), 3);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(smbus_read_byte(bus, 0x51, 0x00), 3);  // the block wrapped into byte 0
    EXPECT_EQ(smbus_read_byte(bus, 0x57, 0), -1);
    EXPECT_EQ(smbus_quick_command(bus, 0x50, 1), 0);
    // Past 34 bytes (command and 33 data bytes) the rest is dropped.
    uint8_t many[40] = {};
    EXPECT_EQ(i2c_start_send(bus, 0x50), 0);
    for (uint8_t b : many) {
        i2c_send(bus, b);
    }
    i2c_end_transfer(bus);
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 0x20), 0);
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 0x21), (uint8_t)(0x21 * 7));
}

TEST_F(I2cTest, EepromNeedsContents)
{
    DeviceState *dev = ydev_new(TYPE_SMBUS_EEPROM);
    ydev_prop_set_uint8(dev, "address", 0x50);
    Error *err = nullptr;
    EXPECT_FALSE(ydev_realize_and_unref(dev, &bus->ybus, &err));
    EXPECT_STREQ(error_get_pretty(err), "init_data cannot be NULL");
    error_free(err);
}

// Drives the bit-banged lines: returns the SDA level of the last step.
struct Lines {
    BitbangI2c *b;
    int sda(int v) { return bitbang_i2c_set(b, BITBANG_I2C_SDA, v); }
    int scl(int v) { return bitbang_i2c_set(b, BITBANG_I2C_SCL, v); }
    void start() { sda(1); scl(1); sda(0); scl(0); }
    void stop() { sda(0); scl(1); sda(1); }
    // Clocks out a byte; returns the ACK level of the ninth clock.
    int byte(uint8_t v)
    {
        for (int i = 7; i >= 0; i--) {
            sda((v >> i) & 1);
            scl(1);
            scl(0);
        }
        sda(1);
        int ack = scl(1);
        scl(0);
        return ack;
    }
    uint8_t read(bool ack)
    {
        uint8_t v = 0;
        sda(1);
        for (int i = 0; i < 8; i++) {
            v = (uint8_t)(v << 1 | scl(1));
            scl(0);
        }
        sda(ack ? 0 : 1);
        scl(1);
        scl(0);
        return v;
    }
};

TEST_F(I2cTest, BitbangedWritesAndReads)
{
    uint8_t contents[SMBUS_EEPROM_SIZE];
    for (int i = 0; i < SMBUS_EEPROM_SIZE; i++) {
        contents[i] = (uint8_t)(0xff - i);
    }
    smbus_eeprom_init(bus, 1, contents, sizeof(contents));
    BitbangI2c b;
    bitbang_i2c_init(&b, bus);
    Lines l{&b};
    // Write the pointer 0x05.
    l.start();
    EXPECT_EQ(l.byte(0xa0), 0);
    EXPECT_EQ(b.state, SENDING_BIT7);
    EXPECT_EQ(l.byte(0x05), 0);
    // Repeated start, read two bytes.
    l.start();
    EXPECT_EQ(l.byte(0xa1), 0);
    EXPECT_EQ(l.read(true), 0xfa);
    EXPECT_EQ(l.read(false), 0xf9);
    EXPECT_EQ(b.state, SENT_NACK);
    l.stop();
    EXPECT_EQ(b.state, I2C_STOPPED);
    EXPECT_FALSE(i2c_bus_busy(bus));
    // A missing slave: NACK and stopped; clocks keep SDA released.
    l.start();
    EXPECT_EQ(l.byte(0xa4), 1);
    EXPECT_EQ(b.state, I2C_STOPPED);
    EXPECT_EQ(l.byte(0x00), 1);
    // Levels other than 0 and 1 count as 1 and keep the machine sane.
    EXPECT_EQ(bitbang_i2c_set(&b, BITBANG_I2C_SDA, 77), 1);
    EXPECT_EQ(b.last_data, 1);
}

// A host controller on a device of its own, driven through its register ops.
struct SmbHost {
    DeviceState *owner;
    PmSmbus smb = {};
    explicit SmbHost(DeviceState *o) : owner(o) { pm_smbus_init(owner, &smb, false); }
    void wr(hwaddr reg, uint8_t v) { smb.io.ops->write(smb.io.opaque, reg, v, 1); }
    uint8_t rd(hwaddr reg) { return (uint8_t)smb.io.ops->read(smb.io.opaque, reg, 1); }
};

TEST_F(I2cTest, FailedI2cBlockReadEndsItsTransfer)
{
    DeviceState *owner = ydev_new("test-smb-owner");
    SmbHost h(owner);
    uint8_t contents[SMBUS_EEPROM_SIZE] = {0x11, 0x22};
    smbus_eeprom_init(h.smb.smbus, 1, contents, sizeof(contents));
    TestSlave *stuck = reinterpret_cast<TestSlave *>(i2c_slave_create_simple(h.smb.smbus, TYPE_TEST_I2C_SLAVE, 0x30));
    stuck->nack_send = true;
    // I2C block read from 0x30: the offset byte is NACKed.
    h.wr(0x04, 0x30 << 1 | 1);
    h.wr(0x06, 0x00);
    h.wr(0x02, 0x40 | 0x18 | 0x01);
    EXPECT_EQ(h.rd(0x00) & 0x04, 0x04);
    EXPECT_FALSE(i2c_bus_busy(h.smb.smbus));
    h.wr(0x00, 0xff);
    // The next transaction reaches the slave it names.
    h.wr(0x04, 0x50 << 1 | 1);
    h.wr(0x03, 0x01);
    h.wr(0x02, 0x40 | 0x08 | 0x01);
    EXPECT_EQ(h.rd(0x00), 0x02);
    EXPECT_EQ(h.rd(0x05), 0x22);
    // Block indexes from the guest stay inside the buffer.
    h.wr(0x0d, 0x02);
    for (int i = 0; i < 100; i++) {
        h.wr(0x07, (uint8_t)i);
        h.rd(0x07);
        EXPECT_LT(h.smb.smb_index, 33u);
    }
    object_unref(OBJECT(owner));
}

TEST(SpdData, GeneratedContents)
{
    struct Case {
        SdramType type;
        uint64_t mib;
        uint8_t byte5, byte31;
    } const cases[] = {
        {DDR2, 512, 1, 0x40}, {SDR, 256, 2, 0x20}, {SDR, 2048, 4, 0x80}, {DDR, 2048, 2, 0x01},
    };
    for (const Case &c : cases) {
        uint8_t *spd = spd_data_generate(c.type, c.mib << 20);
        EXPECT_EQ(spd[2], c.type);
        EXPECT_EQ(spd[5], c.byte5) << c.mib;
        EXPECT_EQ(spd[31], c.byte31) << c.mib;
        unsigned sum = 0;
        for (int i = 0; i < 63; i++) sum += spd[i];
        EXPECT_EQ(spd[63], (uint8_t)sum);
        g_free(spd);
    }
}

}  // namespace
