// The ISA bus: one bus per process, port registration and the firmware
// path element, interrupt lines, DMA controller lookup, optional devices
// and the VGA adapter of boards without PCI.
#include <errno.h>

#include <glib.h>

#include <gtest/gtest.h>

#include <string>

#include "hw/core/fw-path.h"
#include "hw/isa/isa-test-bus.h"
#include "system/ioport.h"
#include "system/vga-interface.h"
#include "util/rcu.h"

namespace {

// Tests the ISA bus through a small device type with two one-byte regions and one output line,
// plus a bare object type that implements the DMA interface. The fixture tests run with the big
// lock held and share the bus that test_isa_bus creates once, so devices, mappings and DMA
// controllers left by one test remain for the next. For that reason the port-list test reads back
// ports that no other fixture test maps. The case without a bus needs a process of its own.
#define TYPE_T_ISA "t-isa"
#define TYPE_T_ISA_DMA "t-isa-dma"

struct TIsa {
    // Must stay the first member, since the code casts freely between Object, IsaDevice and TIsa
    // pointers.
    IsaDevice parent_obj;
    MemoryRegion io[2];
    yavo_irq out;
    // Both regions pass the device as opaque, so a write to either one lands here.
    uint8_t last_write;
};

// The constant differs from what list_read returns at the ports used, so a read shows which
// handler answered.
uint64_t t_read(void *opaque, hwaddr addr, unsigned size) { return 0xa5; }
void t_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    ((TIsa *)opaque)->last_write = (uint8_t)data;
}
const MemoryRegionAccessOps t_ops = {.read = t_read, .write = t_write};

// Regions and the output line are ready as soon as the object exists, so a test can map and
// connect them without further setup.
void t_isa_init(Object *obj)
{
    TIsa *s = (TIsa *)obj;
    memory_region_init_io(&s->io[0], obj, &t_ops, s, "t-isa-a", 1);
    memory_region_init_io(&s->io[1], obj, &t_ops, s, "t-isa-b", 1);
    ydev_init_gpio_out(DEVICE(obj), &s->out, 1);
}

void t_isa_class_init(ObjectClass *oc, void *data) { DEVICE_CLASS(oc)->fw_name = "tisa"; }

const InterfaceRef dma_ifaces[] = {{TYPE_ISA_DMA}, {nullptr}};

const TypeDescriptor t_types[] = {
    {.name = TYPE_T_ISA,
     .parent = TYPE_ISA_DEVICE,
     .instance_size = sizeof(TIsa),
     .instance_init = t_isa_init,
     .class_init = t_isa_class_init},
    {.name = TYPE_T_ISA_DMA, .parent = TYPE_OBJECT, .instance_size = sizeof(Object),
     .interfaces = dma_ifaces},
};
DEFINE_TYPES(t_types)

class IsaBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // test_isa_bus must be called with this lock held; it is kept for the whole test body and
        // dropped in TearDown.
        bql_lock();
        bus = test_isa_bus();
    }
    void TearDown() override { bql_unlock(); }

    // Puts a realized device on the shared bus. The creation reference is already given up, so
    // tests do not unref the result.
    TIsa *new_dev()
    {
        IsaDevice *d = isa_new(TYPE_T_ISA);
        EXPECT_TRUE(isa_realize_and_unref(d, bus, &error_abort));
        return (TIsa *)d;
    }
    IsaBus *bus = nullptr;
};

int count_bridges(Object *obj, void *opaque)
{
    if (object_dynamic_cast(obj, TYPE_ISA_BRIDGE)) {
        ++*(int *)opaque;
    }
    // Zero lets the walk go on, so the count covers the whole object tree.
    return 0;
}

TEST_F(IsaBusTest, OneBusOnItsOwnBridge)
{
    DeviceState *bridge = BUS(bus)->parent;
    EXPECT_STREQ(object_get_typename(OBJECT(bridge)), TYPE_ISA_BRIDGE);
    EXPECT_TRUE(bridge->realized);
    EXPECT_STREQ(BUS(bus)->name, "isa.0");
    EXPECT_EQ(ydev_get_child_bus(bridge, "isa.0"), BUS(bus));
    EXPECT_EQ(bus->address_space_io, get_system_io());
    EXPECT_EQ(isa_address_space(nullptr), get_system_memory());
    EXPECT_EQ(isa_address_space_io(nullptr), get_system_io());

    int bridges = 0;
    object_child_foreach_recursive(object_get_root(), count_bridges, &bridges);
    EXPECT_EQ(bridges, 1);

    // A second bus is refused whether or not an owner is given, and no
    // further bridge appears.
    DeviceState *owners[] = {nullptr, DEVICE(new_dev())};
    // The null owner is the case that could leave a stray bridge behind, because isa_bus_new makes
    // one for it; the refusal has to come before that, and the count below checks it.
    for (DeviceState *owner : owners) {
        Error *err = nullptr;
        EXPECT_EQ(isa_bus_new(owner, get_system_memory(), get_system_io(), &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), "Can't create a second ISA bus");
        error_free(err);
    }
    bridges = 0;
    object_child_foreach_recursive(object_get_root(), count_bridges, &bridges);
    EXPECT_EQ(bridges, 1);
}

TEST_F(IsaBusTest, LowestPortNamesTheDeviceInItsFirmwarePath)
{
    struct Case {
        uint16_t first, second;
        int ioport_id;
        const char *element;
    };
    // The first two rows register the same ports in both orders, which shows that the lowest port
    // is kept and not the first or the last one.
    const Case cases[] = {
        {0x70, 0x60, 0x60, "tisa@0060"},
        {0x60, 0x70, 0x60, "tisa@0060"},
        {0x3f0, 0x3f7, 0x3f0, "tisa@03f0"},
        {0, 0, 0, "tisa"},  // memory only: no unit address
    };
    for (const Case &c : cases) {
        TIsa *d = new_dev();
        if (c.ioport_id) {
            isa_register_ioport(&d->parent_obj, &d->io[0], c.first);
            isa_register_ioport(&d->parent_obj, &d->io[1], c.second);
        } else {
            // Mapped straight into memory space without isa_register_ioport, so ioport_id stays 0
            // and the element gets no unit address.
            memory_region_add_subregion(isa_address_space(&d->parent_obj), 0xd0000, &d->io[0]);
        }
        EXPECT_EQ(d->parent_obj.ioport_id, c.ioport_id) << c.element;
        char *element = isabus_get_fw_dev_path(DEVICE(d));
        EXPECT_STREQ(element, c.element);
        g_free(element);
        char *path = ydev_get_fw_dev_path(DEVICE(d));
        EXPECT_TRUE(g_str_has_suffix(path, (std::string("/") + c.element).c_str())) << path;
        g_free(path);
    }

    // The element fits a 40-byte buffer whatever the firmware name.
    TIsa *d = new_dev();
    isa_register_ioport(&d->parent_obj, &d->io[0], 0x2f8);
    // The name belongs to the class and so is shared by all t-isa devices; it is put back at the
    // end of the test.
    DEVICE_GET_CLASS(d)->fw_name = "a-firmware-name-longer-than-forty-characters";
    char *element = isabus_get_fw_dev_path(DEVICE(d));
    // 40 bytes less the terminator. The name alone is longer than that, so "@02f8" does not appear
    // at all.
    EXPECT_EQ(strlen(element), 39u);
    g_free(element);
    DEVICE_GET_CLASS(d)->fw_name = "tisa";
}

uint32_t list_read(void *opaque, uint32_t port) { return port & 0xff; }  // absolute port
void list_write(void *opaque, uint32_t port, uint32_t data) {}
const PortIoRange list_ports[] = {{0, 2, 1, list_read, list_write}, PORTIO_END_OF_LIST()};

TEST_F(IsaBusTest, PortListsMapOnTheBusIoSpace)
{
    TIsa *d = new_dev();
    isa_register_ioport(&d->parent_obj, &d->io[0], 0x290);
    PortIoRangeList list = {};
    EXPECT_EQ(isa_register_portio_list(&d->parent_obj, &list, 0x280, list_ports, d, "t-list"), 0);
    // The id drops from 0x290 to 0x280, so port lists and single regions feed the same minimum.
    EXPECT_EQ(d->parent_obj.ioport_id, 0x280);
    EXPECT_EQ(list.owner, OBJECT(d));
    // 0x281 & 0xff is 0x81, which shows that the handler receives the absolute port; an offset
    // from 0x280 would give 1.
    EXPECT_EQ(cpu_inb(0x281), 0x81);
    EXPECT_EQ(cpu_inb(0x290), 0xa5);
    cpu_outb(0x290, 0x17);
    EXPECT_EQ(d->last_write, 0x17);

    // Without a device the process's bus is used and no id is kept.
    PortIoRangeList anon = {};
    EXPECT_EQ(isa_register_portio_list(nullptr, &anon, 0x2a0, list_ports, nullptr, "t-anon"), 0);
    EXPECT_EQ(cpu_inb(0x2a1), 0xa1);
    // A list that already has an owner is a programming error.
    EXPECT_DEATH(isa_register_portio_list(&d->parent_obj, &list, 0x2b0, list_ports, d, "t-list"),
                 "owner");
}

TEST(IsaBusAbsent, PortListWithoutBusMapsNothing)
{
    // In this style the child runs the test binary afresh, so it has no bus even if fixture tests
    // already ran here. It exits with 0 only if the call returned -ENODEV, the list got no owner
    // and port 0x2c0 does not answer 0xc0, the value list_read would give.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: no ISA bus exists yet.
    EXPECT_EXIT(
        {
            module_call_init(MODULE_INIT_YOM);
            bql_lock();
            machine_memory_init();
            PortIoRangeList list = {};
            int r = isa_register_portio_list(nullptr, &list, 0x2c0, list_ports, nullptr, "t-none");
            exit(r == -ENODEV && !list.owner && cpu_inb(0x2c0) != 0xc0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(IsaBusTest, InterruptLines)
{
    TIsa *d = new_dev();
    const unsigned lines[] = {0, 5, 15};
    for (unsigned n : lines) {
        // The single output is connected anew on each pass, so it has to be lowered before the
        // next pass or the previous line would stay high.
        isa_connect_gpio_out(&d->parent_obj, 0, n);
        yavo_set_irq(d->out, 1);
        EXPECT_EQ(test_isa_irq_level[n], 1) << n;
        yavo_set_irq(d->out, 0);
        EXPECT_EQ(test_isa_irq_level[n], 0) << n;
        EXPECT_EQ(isa_get_irq(nullptr, n), isa_bus_get_irq(bus, n));
    }
    EXPECT_DEATH(isa_bus_get_irq(bus, 16), "irqnum < ISA_NUM_IRQS");
    EXPECT_DEATH(isa_get_irq(&d->parent_obj, 16), "irqnum < ISA_NUM_IRQS");
    IsaDevice *loose = isa_new(TYPE_T_ISA);  // on no bus
    EXPECT_DEATH(isa_get_irq(loose, 1), "parent_bus|isabus");
    // This device was never realized, so the reference from isa_new is still held and must be
    // dropped here.
    object_unref(loose);
}

TEST_F(IsaBusTest, DmaControllersByChannel)
{
    // Needs a bus without controllers, as isa_bus_dma accepts a pair only once.
    ASSERT_EQ(isa_bus_get_dma(bus, 0), nullptr);
    IsaDma *dma8 = ISADMA(object_new(TYPE_T_ISA_DMA));
    IsaDma *dma16 = ISADMA(object_new(TYPE_T_ISA_DMA));
    // The failing call runs in a child process, so the bus here is still empty for the real
    // registration below.
    EXPECT_DEATH(isa_bus_dma(bus, dma8, nullptr), "dma16");
    isa_bus_dma(bus, dma8, dma16);
    // Both ends of each controller's channel range, with the switch between 3 and 4.
    const struct {
        int channel;
        IsaDma *controller;
    } cases[] = {{0, dma8}, {3, dma8}, {4, dma16}, {7, dma16}};
    for (const auto &c : cases) {
        EXPECT_EQ(isa_bus_get_dma(bus, c.channel), c.controller) << c.channel;
    }
    EXPECT_DEATH(isa_bus_dma(bus, dma8, dma16), "!bus->dma");
}

TEST_F(IsaBusTest, OptionalDevices)
{
    // An unknown type gives null, which lets a board carry on without an optional device.
    EXPECT_EQ(isa_try_new("no-such-isa-device"), nullptr);
    IsaDevice *d = isa_try_new(TYPE_T_ISA);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(isa_realize_and_unref(d, bus, &error_abort));
    EXPECT_EQ(isa_bus_from_device(d), bus);
    IsaDevice *s = isa_create_simple(bus, TYPE_T_ISA);
    EXPECT_TRUE(DEVICE(s)->realized);
}

TEST_F(IsaBusTest, VgaOfBoardsWithoutPci)
{
    struct Case {
        int type;
        const char *message;
    };
    // A null message demands empty stderr. Otherwise the text only has to occur somewhere in the
    // output, so for the last two rows the type name is enough.
    const Case cases[] = {
        {VGA_NONE, nullptr},
        {VGA_TCX, nullptr},
        {VGA_VMWARE, "isa_vga_init: vmware_vga: no PCI bus\n"},
        {VGA_QXL, "isa_vga_init: qxl: no PCI bus\n"},
        {VGA_VIRTIO, "isa_vga_init: virtio-vga: no PCI bus\n"},
        // Adapters not built into this engine fail cleanly as well.
        {VGA_STD, "isa-vga"},
        {VGA_CIRRUS, "isa-cirrus-vga"},
    };
    for (const Case &c : cases) {
        vga_interface_type = c.type;
        // Cleared on each pass so that the check below proves this very call set it, even though
        // no device was made.
        vga_interface_created = false;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(isa_vga_init(bus), nullptr) << c.type;
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(vga_interface_created);
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "") << c.type;
        }
    }
    // The selection is global, so it is reset for tests that run later in the process.
    vga_interface_type = VGA_NONE;
}

}  // namespace
