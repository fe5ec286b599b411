// COM1 to COM4 on the ISA bus: legacy ports and lines by index, the port
// limit, and the ports the board creates from -serial.
#include <gtest/gtest.h>

#include <string>

#include "hw/char/serial-isa.h"
#include "hw/char/serial_test_util.h"
#include "hw/core/reset.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/isa/isa-test-bus.h"
#include "system/ioport.h"
#include "system/serial-hds.h"

namespace {

class IsaSerialTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bql_lock();
        bus = test_isa_bus();
        test_vclock_start(1000000000LL);
        chr = uart_probe_new("isa-uart-probe");
    }

    void TearDown() override
    {
        for (IsaDevice *d : devices) {
            object_unparent(OBJECT(d));
        }
        object_unparent(OBJECT(chr));
        test_vclock_stop();
        bql_unlock();
    }

    // Realizes an isa-serial with the given properties (-1: unset).
    IsaDevice *create(int64_t index, int64_t iobase, int64_t irq, Chardev *c, std::string *error)
    {
        IsaDevice *d = isa_new(TYPE_ISA_SERIAL);
        if (index >= 0) {
            ydev_prop_set_uint32(DEVICE(d), "index", (uint32_t)index);
        }
        if (iobase >= 0) {
            ydev_prop_set_uint32(DEVICE(d), "iobase", (uint32_t)iobase);
        }
        if (irq >= 0) {
            ydev_prop_set_uint32(DEVICE(d), "irq", (uint32_t)irq);
        }
        if (c) {
            ydev_prop_set_chr(DEVICE(d), "chardev", c);
        }
        Error *err = nullptr;
        object_ref(OBJECT(d));
        bool ok = isa_realize_and_unref(d, bus, &err);
        if (!ok) {
            if (error) {
                *error = error_get_pretty(err);
            }
            error_free(err);
            object_unref(OBJECT(d));
            return nullptr;
        }
        object_unref(OBJECT(d));
        devices.push_back(d);
        return d;
    }

    IsaBus *bus = nullptr;
    Chardev *chr = nullptr;
    std::vector<IsaDevice *> devices;
};

// The port answers at its base: the scratch register keeps a value, THR
// reaches the character device and THRI raises the ISA line.
void expect_port_at(uint16_t base, int irq)
{
    cpu_outb(base + 7, 0xA5);
    EXPECT_EQ(cpu_inb(base + 7), 0xA5) << std::hex << base;
    uart_probe.out.clear();
    cpu_outb(base, 'z');
    EXPECT_EQ(uart_probe.out, "z");
    cpu_outb(base + 1, 0x02);
    EXPECT_EQ(test_isa_irq_level[irq], 1) << std::hex << base;
    EXPECT_EQ(cpu_inb(base + 2), 0x02);
    EXPECT_EQ(test_isa_irq_level[irq], 0);
    cpu_outb(base + 1, 0x00);
}

TEST_F(IsaSerialTest, LegacyPortsByIndexAndPortLimit)
{
    struct Case {
        int index;
        uint16_t iobase;
        int irq;
    } cases[] = {{0, 0x3F8, 4}, {1, 0x2F8, 3}, {2, 0x3E8, 4}, {3, 0x2E8, 3}};
    for (const Case &c : cases) {
        IsaDevice *d = create(c.index, -1, -1, chr, nullptr);
        ASSERT_TRUE(d);
        IsaSerial *isa = ISA_SERIAL(d);
        EXPECT_EQ(isa->iobase, c.iobase);
        EXPECT_EQ(isa->isairq, (uint32_t)c.irq);
        EXPECT_EQ(d->ioport_id, c.iobase);
        EXPECT_EQ(DEVICE(d)->instance_id_alias, c.iobase);
        expect_port_at(c.iobase, c.irq);
        // Ports past the window do not reach it.
        EXPECT_EQ(cpu_inb(c.iobase + 8), 0xFF);
        object_unparent(OBJECT(d));
        devices.pop_back();
        EXPECT_EQ(cpu_inb(c.iobase + 7), 0xFF);
    }
    // Every port realized so far counts: a port without an index now finds
    // no free number, as does an explicit fifth one.
    std::string error;
    EXPECT_FALSE(create(-1, -1, -1, nullptr, &error));
    EXPECT_EQ(error, "Max. supported number of ISA serial ports is 4.");
    EXPECT_FALSE(create(4, -1, -1, nullptr, &error));
    EXPECT_EQ(error, "Max. supported number of ISA serial ports is 4.");
    // A line the bus does not have is refused, not asserted on.
    EXPECT_FALSE(create(1, -1, 16, nullptr, &error));
    EXPECT_EQ(error, "Maximum value for \"irq\" is: 15");
}

TEST_F(IsaSerialTest, ExplicitPortAndLineOverrideTheTable)
{
    IsaDevice *d = create(0, 0x200, 5, chr, nullptr);
    ASSERT_TRUE(d);
    expect_port_at(0x200, 5);
}

TEST_F(IsaSerialTest, BoardCreatesPortsFromSerialOptions)
{
    Chardev *second = yavo_chardev_new("isa-uart-probe2", TYPE_CHARDEV_UART_PROBE,
                                       [] {
                                           static ChardevCommon common = {};
                                           static ChardevBackend b = {};
                                           b.type = CHARDEV_BACKEND_KIND_NULL;
                                           b.u.null.data = &common;
                                           return &b;
                                       }(),
                                       nullptr, &error_abort);
    serial_hds_add(chr);
    serial_hds_add(second);
    ASSERT_EQ(serial_hd(0), chr);
    ASSERT_EQ(serial_hd(1), second);
    EXPECT_EQ(serial_hd(2), nullptr);
    serial_hds_isa_init(bus, 0, 4);
    yavo_devices_reset(RESET_TYPE_COLD);  // as at machine start
    // COM1 and COM2 exist with their device's input.
    cpu_outb(0x3F8 + 7, 0x11);
    cpu_outb(0x2F8 + 7, 0x22);
    EXPECT_EQ(cpu_inb(0x3F8 + 7), 0x11);
    EXPECT_EQ(cpu_inb(0x2F8 + 7), 0x22);
    EXPECT_EQ(cpu_inb(0x3E8 + 7), 0xFF);
    yavo_chr_be_write(second, (const uint8_t *)"q", 1);
    EXPECT_EQ(cpu_inb(0x2F8 + 5) & 0x01, 0x01);
    EXPECT_EQ(cpu_inb(0x2F8), 'q');
    EXPECT_EQ(cpu_inb(0x3F8 + 5) & 0x01, 0x00);
    cpu_outb(0x3F8 + 1, 0x02);
    EXPECT_EQ(test_isa_irq_level[4], 1);
    cpu_outb(0x2F8 + 1, 0x02);
    EXPECT_EQ(test_isa_irq_level[3], 1);
    cpu_outb(0x3F8 + 1, 0x00);
    cpu_outb(0x2F8 + 1, 0x00);
    // The board's ports leave with their devices.
    BusState *b = &bus->parent_obj;
    for (BusChildEntry *e = b->children; e;) {
        BusChildEntry *next = e->next;
        if (object_dynamic_cast(OBJECT(e->child), TYPE_ISA_SERIAL)) {
            object_unparent(OBJECT(e->child));
        }
        e = next;
    }
    object_unparent(OBJECT(second));
}

}  // namespace
