// A PIIX IDE controller whose realize fails after both of its buses took a
// restart handler (the PCI layer refuses it once the controller's own
// realize is done) leaves no handler behind when it goes: the handlers
// named its buses, whose memory goes with it, and the next start of the
// machine ran them.
#include <gtest/gtest.h>

#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties.h"
#include "hw/isa/isa-test-bus.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/loop_test_helpers.h"

namespace {

#define TYPE_IDE_TEST_HOST "ide-restart-test-host"

struct IdeTestHost {
    PCIHostBridge parent_obj;
    MemoryRegion mem;
    MemoryRegion io;
};

void host_set_irq(void *, int, int) {}

void host_realize(DeviceState *dev, Error **)
{
    IdeTestHost *h = (IdeTestHost *)dev;
    memory_region_init(&h->mem, OBJECT(dev), "ide-test-pci-mem", UINT64_MAX);
    memory_region_init(&h->io, OBJECT(dev), "ide-test-pci-io", 0x10000);
    h->parent_obj.bus = pci_register_root_bus(dev, "pci.0", host_set_irq, pci_swizzle_map_irq_fn, h, &h->mem,
                                              &h->io, 0, 4, TYPE_PCI_BUS);
}

void host_class_init(ObjectClass *oc, void *) { DEVICE_CLASS(oc)->realize = host_realize; }

TEST(IdeRestartHandler, FailedControllerLeavesNoHandler)
{
    test_main_ctx();
    bql_lock();
    test_isa_bus();
    static const TypeDescriptor t = {.name = TYPE_IDE_TEST_HOST,
                                     .parent = TYPE_PCI_HOST_BRIDGE,
                                     .instance_size = sizeof(IdeTestHost),
                                     .class_init = host_class_init};
    type_register_static(&t);
    DeviceState *host = ydev_new(TYPE_IDE_TEST_HOST);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(host), &error_abort);
    PCIBus *bus = PCI_HOST_BRIDGE(host)->bus;

    // A controller that realizes registers one handler per bus.
    int before = vm_change_state_handler_count();
    PCIDevice *ok = pci_new(-1, "piix3-ide");
    ASSERT_TRUE(pci_realize_and_unref(ok, bus, &error_abort));
    EXPECT_EQ(vm_change_state_handler_count(), before + 2);

    // A second one on a conventional bus as a failover primary: refused
    // after its buses were set up.
    before = vm_change_state_handler_count();
    PCIDevice *bad = pci_new(-1, "piix3-ide");
    ydev_prop_set_string(DEVICE(bad), "failover_pair_id", "net0");
    Error *err = nullptr;
    EXPECT_FALSE(pci_realize_and_unref(bad, bus, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "failover primary device must be on PCIExpress bus");
    error_free(err);
    EXPECT_EQ(vm_change_state_handler_count(), before);

    // Starting the machine runs the handlers that are left.
    vm_state_notify(true, RUN_STATE_RUNNING);
    vm_state_notify(false, RUN_STATE_PAUSED);
    bql_unlock();
}

} // namespace
