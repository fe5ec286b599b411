// System bus devices: regions, ports, interrupt outputs and firmware paths.
#include <glib.h>
#include <gtest/gtest.h>

#include "hw/core/sysbus.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "hw/core/test-machine-tree.h"
#include "util/module.h"

namespace {

#define TYPE_T_SBD "t-sbd"

struct TSbd {
    SysBusDevice parent_obj;
    MemoryRegion regs[2];
    yavo_irq irq[2];
};

uint64_t t_read(void *opaque, hwaddr addr, unsigned size) { return 0x5a; }
void t_write(void *opaque, hwaddr addr, uint64_t data, unsigned size) {}
const MemoryRegionAccessOps t_ops = {.read = t_read, .write = t_write};

void t_sbd_init(Object *obj)
{
    TSbd *s = (TSbd *)obj;
    memory_region_init_io(&s->regs[0], obj, &t_ops, s, "t-sbd-regs", 0x1000);
    memory_region_init_io(&s->regs[1], obj, &t_ops, s, "t-sbd-extra", 0x100);
    sysbus_init_mmio(SYS_BUS_DEVICE(obj), &s->regs[0]);
    sysbus_init_mmio(SYS_BUS_DEVICE(obj), &s->regs[1]);
    sysbus_init_irq(SYS_BUS_DEVICE(obj), &s->irq[0]);
    sysbus_init_irq(SYS_BUS_DEVICE(obj), &s->irq[1]);
    sysbus_init_ioports(SYS_BUS_DEVICE(obj), 0x70, 0);
}

void t_sbd_class_init(ObjectClass *oc, void *data) { DEVICE_CLASS(oc)->fw_name = "tsbd"; }

const TypeDescriptor sbd_info = {.name = TYPE_T_SBD,
                                 .parent = TYPE_SYS_BUS_DEVICE,
                                 .instance_size = sizeof(TSbd),
                                 .instance_init = t_sbd_init,
                                 .class_init = t_sbd_class_init};
void register_sbd(void) { type_register_static(&sbd_info); }
type_init(register_sbd)

void irq_sink(void *opaque, int n, int level) { ((int *)opaque)[n] = level; }

TEST(SysBusTest, RegionsLinesAndPaths)
{
    module_call_init(MODULE_INIT_YOM);
    bql_lock();
    if (!get_system_memory()) {
        machine_memory_init();
    }
    test_machine_tree();
    int levels[2] = {-1, -1};
    yavo_irq *sinks = yavo_allocate_irqs(irq_sink, levels, 2);
    DeviceState *dev = sysbus_create_varargs(TYPE_T_SBD, (hwaddr)-1, sinks[0], sinks[1], NULL);
    SysBusDevice *s = SYS_BUS_DEVICE(dev);
    EXPECT_EQ(s->mmio[0].addr, (hwaddr)-1);
    EXPECT_EQ(s->num_pio, 0);
    EXPECT_TRUE(sysbus_is_irq_connected(s, 1));
    EXPECT_TRUE(sysbus_has_irq(s, 1));
    EXPECT_FALSE(sysbus_has_irq(s, 5));
    yavo_set_irq(((TSbd *)dev)->irq[1], 1);
    EXPECT_EQ(levels[1], 1);

    sysbus_mmio_map(s, 0, 0xfed00000);
    sysbus_mmio_map(s, 0, 0xfed00000);  // no change
    EXPECT_EQ(address_space_ldl(&address_space_memory, 0xfed00000, MEMTXATTRS_UNSPECIFIED, NULL),
              0x5au);
    sysbus_mmio_map(s, 0, 0xfee00000);  // moved
    EXPECT_EQ(address_space_ldl(&address_space_memory, 0xfee00000, MEMTXATTRS_UNSPECIFIED, NULL),
              0x5au);
    EXPECT_EQ(sysbus_mmio_map_name(s, "t-sbd-extra", 0xfef00000), 1);
    EXPECT_EQ(sysbus_mmio_map_name(s, "nothing", 0), -1);
    EXPECT_TRUE(sysbus_has_mmio(s, 1));
    EXPECT_FALSE(sysbus_has_mmio(s, 2));

    BusClass *bc = BUS_GET_CLASS(sysbus_get_default());
    char *path = bc->get_fw_dev_path(dev);
    EXPECT_STREQ(path, "tsbd@00000000fee00000");
    g_free(path);
    EXPECT_STREQ(sysbus_get_default()->name, "main-system-bus");
    bql_unlock();
}

}  // namespace
