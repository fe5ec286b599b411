// The generic PCIe host as a board wires it: its three system-bus regions
// with and without unmapped accesses allowed, the GSI numbers a board
// records and the INTx routes that follow from them, the swizzle of a
// function's pin onto the host's outputs, and the output lines it drives.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "hw/core/irq.h"
#include "hw/core/sysbus.h"
#include "hw/core/test-machine-tree.h"
#include "hw/core/ydev.h"
#include "hw/pci-host/gpex.h"
#include "hw/pci/pci.h"
#include "system/memory.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

// Exercises a realized host without a guest. The fixture sets up the type registry and a machine
// tree, and make() builds a host whose four outputs report to record_level. That handler writes
// the level into this shared array, where a test can see which output moved. SetUp takes the big
// lock and TearDown gives it back, so the test bodies run with it held.
int levels[4];
// N is the number given to yavo_allocate_irq, equal to the output's index on the host.
void record_level(void *, int n, int level) { levels[n] = level; }

struct Gpex : testing::Test {
    DeviceState *host = nullptr;
    GPEXHost *s = nullptr;

    void SetUp() override
    {
        // Types must be registered before the machine tree or the host is created by name.
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        test_machine_tree();
    }

    // Builds, realizes and wires a host with the default four lines. Tests reach it through host
    // and s.
    void make(bool allow_unmapped)
    {
        host = ydev_new(TYPE_GPEX_HOST);
        // Static, so a second call, as in Regions, does not reuse a child name under /machine.
        static int n;
        object_property_add_child(object_resolve_path("/machine", nullptr),
                                  ("t-gpex" + std::to_string(n++)).c_str(), OBJECT(host));
        object_property_set_bool(OBJECT(host), "allow-unmapped-accesses", allow_unmapped, &error_abort);
        ASSERT_TRUE(sysbus_realize(SYS_BUS_DEVICE(host), &error_abort));
        s = GPEX_HOST(host);
        for (int i = 0; i < 4; i++) {
            sysbus_connect_irq(SYS_BUS_DEVICE(host), i, yavo_allocate_irq(record_level, nullptr, i));
            // Clears what an earlier test in the same process may have left behind.
            levels[i] = 0;
        }
    }

    void TearDown() override
    {
        // Null when SetUp alone ran or when the test has already removed its host.
        if (host) {
            object_unparent(OBJECT(host));
        }
        bql_unlock();
    }

    static std::string region_name(DeviceState *d, int n)
    {
        return memory_region_name(sysbus_mmio_get_region(SYS_BUS_DEVICE(d), n));
    }
};

TEST_F(Gpex, Regions)
{
    struct {
        bool allow;
        const char *mmio, *io;
    } cases[] = {{true, "gpex_mmio_window", "gpex_ioport_window"}, {false, "gpex_mmio", "gpex_ioport"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.allow);
        make(c.allow);
        EXPECT_EQ(region_name(host, 0), "pcie-mmcfg-mmio");
        // 0x10000000 is 256 MiB, 1 MiB for each of 256 buses.
        EXPECT_EQ(memory_region_size(sysbus_mmio_get_region(SYS_BUS_DEVICE(host), 0)), 0x10000000u);
        EXPECT_EQ(region_name(host, 1), c.mmio);
        EXPECT_EQ(region_name(host, 2), c.io);
        EXPECT_EQ(memory_region_size(sysbus_mmio_get_region(SYS_BUS_DEVICE(host), 2)), 0x10000u);
        PCIBus *bus = PCI_HOST_BRIDGE(host)->bus;
        ASSERT_NE(bus, nullptr);
        EXPECT_STREQ(BUS(bus)->name, "pcie.0");
        ASSERT_NE(bus->devices[0], nullptr);
        EXPECT_STREQ(object_get_typename(OBJECT(bus->devices[0])), TYPE_GPEX_ROOT_DEVICE);
        object_unparent(OBJECT(host));
        // Cleared so that TearDown does not unparent the same host again.
        host = nullptr;
    }
}

// Slot 3, pin INTB: output (1 + 3) mod 4 = 0. Routes read disabled until a
// board records the GSI of the output.
TEST_F(Gpex, IntxRoutesAndSwizzle)
{
    make(true);
    PCIBus *bus = PCI_HOST_BRIDGE(host)->bus;
    // The placeholder type serves as an ordinary function in slot 3, since the swizzle looks only
    // at the slot.
    PCIDevice *fn = pci_new(PCI_DEVFN(3, 0), TYPE_GPEX_ROOT_DEVICE);
    ASSERT_TRUE(pci_realize_and_unref(fn, bus, &error_abort));
    for (int pin = 0; pin < 4; pin++) {
        PCIINTxRoute r = pci_device_route_intx_to_irq(fn, pin);
        EXPECT_EQ(r.mode, PCI_INTX_DISABLED) << pin;
        EXPECT_EQ(r.irq, -1) << pin;
    }
    // With four outputs the valid indexes are 0 to 3, so 4 is the first one refused.
    EXPECT_EQ(gpex_set_irq_num(s, 4, 20), -22);
    EXPECT_EQ(gpex_set_irq_num(s, -1, 20), -22);
    EXPECT_EQ(gpex_set_irq_num(s, 0, 16), 0);
    PCIINTxRoute r = pci_device_route_intx_to_irq(fn, 1);
    EXPECT_EQ(r.mode, PCI_INTX_ENABLED);
    EXPECT_EQ(r.irq, 16);
    EXPECT_EQ(pci_device_route_intx_to_irq(fn, 0).mode, PCI_INTX_DISABLED);  // output 3

    // The register counts from 1 while the route calls above count from 0, so 2 here is pin 1
    // there and leads to output 0.
    fn->config[PCI_INTERRUPT_PIN] = 2;  // INTB
    pci_set_irq(fn, 1);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(levels[1] + levels[2] + levels[3], 0);
    pci_set_irq(fn, 0);
    EXPECT_EQ(levels[0], 0);
}

// Builds the host by hand because make() expects realize to succeed. The error is collected in
// err, and the unrealized host is still removed by TearDown.
TEST_F(Gpex, NoLinesRefused)
{
    host = ydev_new(TYPE_GPEX_HOST);
    object_property_add_child(object_resolve_path("/machine", nullptr), "t-gpex-none", OBJECT(host));
    object_property_set_uint(OBJECT(host), "num-irqs", 0, &error_abort);
    Error *err = nullptr;
    EXPECT_FALSE(sysbus_realize(SYS_BUS_DEVICE(host), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "gpex-pcihost: \"num-irqs\" must be at least 1");
    error_free(err);
}

}  // namespace
