// The printer port and the debug console on the ISA bus: register
// behaviour, printing a strobed byte, the acknowledge interrupt, the
// debug console's bytes and readback, and the realize checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/char/parallel-isa.h"
#include "hw/char/serial_test_util.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/isa/isa-test-bus.h"
#include "system/ioport.h"
#include "util/rcu.h"

namespace {

class LegacyCharTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bql_lock();
        bus = test_isa_bus();
        test_vclock_start(1000000000LL);
        chr = uart_probe_new("legacy-char-probe");
        if (!spare) {
            spare = uart_probe_new("legacy-char-spare");
        }
        uart_probe.out.clear();
        test_isa_irqs_clear();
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
    // Creates TYPE with PROPS; the error text or "".
    std::string create(const char *type, std::vector<std::pair<const char *, const char *>> props, bool with_chr)
    {
        IsaDevice *d = isa_new(type);
        for (auto &p : props) {
            object_property_parse(OBJECT(d), p.first, p.second, &error_abort);
        }
        if (with_chr) {
            ydev_prop_set_chr(DEVICE(d), "chardev", chr);
        }
        Error *err = nullptr;
        object_ref(OBJECT(d));
        bool ok = isa_realize_and_unref(d, bus, &err);
        std::string text = ok ? "" : error_get_pretty(err);
        error_free(err);
        if (ok) {
            devices.push_back(d);
        }
        object_unref(OBJECT(d));
        return text;
    }
    IsaBus *bus = nullptr;
    Chardev *chr = nullptr;
    static inline Chardev *spare;
    std::vector<IsaDevice *> devices;
};

TEST_F(LegacyCharTest, ParallelPortPrintsStrobedBytes)
{
    ASSERT_EQ(create(TYPE_ISA_PARALLEL, {{"index", "0"}}, true), "");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(cpu_inb(0x379), 0xd9);
    }
    EXPECT_EQ(cpu_inb(0x37a), 0xcc);
    EXPECT_EQ(cpu_inb(0x37d), 0xff);
    cpu_outb(0x378, 0x41);
    EXPECT_EQ(cpu_inb(0x378), 0x41);
    cpu_outb(0x37a, 0x0d);
    cpu_outb(0x37a, 0x0d);  // no new rising edge
    cpu_outb(0x37a, 0x0c);
    EXPECT_EQ(uart_probe.out, "A");
    // The printer takes the byte: busy, acknowledge, ready.
    const int statuses[] = {0x59, 0x19, 0xd9};
    for (int want : statuses) {
        EXPECT_EQ(cpu_inb(0x379), want);
    }
    // With interrupts on, the end of a strobe raises IRQ 7; a status read
    // lowers it.
    cpu_outb(0x37a, 0x1c);
    cpu_outb(0x37a, 0x1d);
    cpu_outb(0x37a, 0x1c);
    EXPECT_EQ(test_isa_irq_level[7], 1);
    cpu_inb(0x379);
    EXPECT_EQ(test_isa_irq_level[7], 0);
    // INIT low resets the status.
    cpu_outb(0x37a, 0x08);
    EXPECT_EQ(cpu_inb(0x379), 0xd8);
}

TEST_F(LegacyCharTest, ParallelPortRealizeChecks)
{
    EXPECT_EQ(create(TYPE_ISA_PARALLEL, {}, false), "Can't create parallel device, empty char device");
    // A device that fails with a character device keeps it: give it its own.
    std::swap(chr, spare);
    EXPECT_EQ(create(TYPE_ISA_PARALLEL, {{"index", "3"}}, true), "Max. supported number of parallel ports is 3.");
    std::swap(chr, spare);
    struct Case {
        const char *index;
        uint16_t base;
    } const cases[] = {{"1", 0x278}, {"2", 0x3bc}};
    for (const Case &c : cases) {
        ASSERT_EQ(create(TYPE_ISA_PARALLEL, {{"index", c.index}}, true), "");
        EXPECT_EQ(cpu_inb(c.base + 2), 0xcc) << c.index;
        cpu_outb(c.base, 0x5a);
        EXPECT_EQ(cpu_inb(c.base), 0x5a) << c.index;
        EXPECT_EQ(cpu_inb(c.base + 1), 0xd9) << c.index;
        object_unparent(OBJECT(devices.back()));
        devices.pop_back();
        drain_call_rcu();
    }
}

TEST_F(LegacyCharTest, DebugconPassesBytesAndAnswersItsReadback)
{
    EXPECT_EQ(create("isa-debugcon", {}, false), "Can't create debugcon device, empty char device");
    ASSERT_EQ(create("isa-debugcon", {{"iobase", "0x402"}, {"readback", "0"}}, true), "");
    for (char c : std::string("abc")) {
        cpu_outb(0x402, (uint8_t)c);
    }
    EXPECT_EQ(uart_probe.out, "abc");
    EXPECT_EQ(cpu_inb(0x402), 0);
    object_unparent(OBJECT(devices.back()));
    devices.pop_back();
    drain_call_rcu();
    ASSERT_EQ(create("isa-debugcon", {}, true), "");
    EXPECT_EQ(cpu_inb(0xe9), 0xe9);
}

}  // namespace
