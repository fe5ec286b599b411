// Test helpers of the PCI core tests: host bridges with a root bus and
// address spaces of their own, and small device types.
//
// "t-pci-host" has a conventional root bus, "t-pcie-host" a PCI Express one;
// both have four lines whose levels they record, swizzle pins by slot, and
// route line n to interrupt 10 + n. Devices:
//   "t-pci-dev"    BAR0 32-bit memory 4 KiB, BAR1 I/O 32 bytes, BAR2 64-bit
//                  prefetchable memory 1 MiB, a 64 KiB expansion ROM, INTA,
//                  power management (D1 supported) at an automatic offset
//   "t-pci-plain"  no BARs, INTA
//   "t-pci-vga"    the legacy VGA windows, class VGA
//   "t-pcie-dev"   PCI Express, BAR0 64-bit memory 16 KiB
//   "t-pci-bridge" a type 1 header with a secondary bus "t-sec"
// BAR reads return 0xBA000000 | bar << 16 | offset.
#pragma once

#include <glib.h>

#include "hw/core/sysbus.h"
#include "hw/core/test-machine-tree.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"

namespace pcitest {

// Lets a test build a small PCI machine, drive it and inspect the effects. Env registers the types
// once and realizes a host bridge, whose realize function creates the root bus and two address
// spaces; add() then puts devices on that bus, and dev_realize picks a device's layout from its
// type name. Reads go from Env through the host's address spaces to bar_read, while interrupts
// come back through host_set_irq into THost. THost and TDev are reached by plain casts from their
// base object, so parent_obj must stay the first member of both.
struct THost {
    PCIHostBridge parent_obj;
    MemoryRegion mem;
    MemoryRegion io;
    GuestAddressSpace mem_as;
    GuestAddressSpace io_as;
    int levels[4];
    int set_irq_calls;
};

// One layout serves each device type here: dev_realize initializes just the regions its type uses,
// and sets sec for the bridge alone.
struct TDev {
    PCIDevice parent_obj;
    MemoryRegion bar[3];
    MemoryRegion rom;
    MemoryRegion vga[3];
    PCIBus *sec;
};

// The opaque value is a region number cast to a pointer and must not be dereferenced. A read of
// BAR2 at offset 0x10 gives 0xba000000 | 2 << 16 | 0x10 = 0xba020010. Offsets up to 0xffff leave
// the number readable; larger ones reach into its bits.
inline uint64_t bar_read(void *opaque, hwaddr addr, unsigned size)
{
    return 0xba000000u | ((uint32_t)(uintptr_t)opaque << 16) | (uint32_t)addr;
}
// Writes are dropped, so a later read still returns the address pattern.
inline void bar_write(void *, hwaddr, uint64_t, unsigned) {}
inline const MemoryRegionAccessOps bar_ops = {.read = bar_read, .write = bar_write};

inline void host_set_irq(void *opaque, int line, int level)
{
    THost *h = (THost *)opaque;
    // The line indexes levels unchecked and must be 0 to 3, in step with the four lines given to
    // pci_register_root_bus.
    h->levels[line] = level;
    // Counts calls, not changes, so a test can also notice a repeated call with the same level.
    h->set_irq_calls++;
}

inline PCIINTxRoute host_route(void *opaque, int line)
{
    return PCIINTxRoute{PCI_INTX_ENABLED, 10 + line};
}

inline void host_realize_as(DeviceState *dev, const char *bus_type)
{
    THost *h = (THost *)dev;
    memory_region_init(&h->mem, OBJECT(dev), "t-pci-mem", UINT64_MAX);
    memory_region_init(&h->io, OBJECT(dev), "t-pci-io", 0x10000);
    address_space_init(&h->mem_as, &h->mem, "t-pci-mem");
    address_space_init(&h->io_as, &h->io, "t-pci-io");
    // The host is the opaque pointer that host_set_irq gets back. The bus receives the same two
    // regions that back mem_as and io_as, which is how BARs mapped on it become visible to
    // mem_read and io_read.
    PCIBus *bus = pci_register_root_bus(dev, "pci.0", host_set_irq, pci_swizzle_map_irq_fn, h,
                                        &h->mem, &h->io, 0, 4, bus_type);
    pci_bus_set_route_irq_fn(bus, host_route);
    memory_region_init_io(&h->parent_obj.conf_mem, OBJECT(dev), &pci_host_conf_le_ops, h,
                          "pci-conf-idx", 4);
    memory_region_init_io(&h->parent_obj.data_mem, OBJECT(dev), &pci_host_data_le_ops, h,
                          "pci-conf-data", 4);
}
inline void host_realize(DeviceState *dev, Error **) { host_realize_as(dev, TYPE_PCI_BUS); }
inline void pcie_host_realize(DeviceState *dev, Error **) { host_realize_as(dev, TYPE_PCIE_BUS); }

inline void host_class_init(ObjectClass *oc, void *) { DEVICE_CLASS(oc)->realize = host_realize; }
inline void pcie_host_class_init(ObjectClass *oc, void *)
{
    DEVICE_CLASS(oc)->realize = pcie_host_realize;
}

inline void dev_realize(PCIDevice *d, Error **errp)
{
    TDev *t = (TDev *)d;
    Object *o = OBJECT(d);
    const char *type = object_get_typename(o);
    // Set before the type is examined, so each type has INTA; "t-pci-plain" matches no branch
    // below and gets nothing more.
    d->config[PCI_INTERRUPT_PIN] = 1;
    if (!strcmp(type, "t-pci-dev")) {
        // The number cast to a pointer is the tag bar_read returns: the BAR index for BARs, 6 for
        // the ROM, and 7 to 9 for the VGA windows.
        memory_region_init_io(&t->bar[0], o, &bar_ops, (void *)0, "t-bar0", 0x1000);
        memory_region_init_io(&t->bar[1], o, &bar_ops, (void *)1, "t-bar1", 0x20);
        memory_region_init_io(&t->bar[2], o, &bar_ops, (void *)2, "t-bar2", 0x100000);
        memory_region_init_io(&t->rom, o, &bar_ops, (void *)6, "t-rom", 0x10000);
        pci_register_bar(d, 0, 0, &t->bar[0]);
        pci_register_bar(d, 1, PCI_BASE_ADDRESS_SPACE_IO, &t->bar[1]);
        pci_register_bar(d, 2, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH,
                         &t->bar[2]);
        pci_register_bar(d, PCI_ROM_SLOT, 0, &t->rom);
        int pm = pci_pm_init(d, 0, errp);
        if (pm < 0) {
            return;
        }
        pci_set_word(d->config + pm + PCI_PM_PMC, PCI_PM_CAP_D1);
        // The state field must be writable, or a guest could see D1 advertised without being able
        // to enter it.
        pci_set_word(d->wmask + pm + PCI_PM_CTRL, PCI_PM_CTRL_STATE_MASK);
    } else if (!strcmp(type, "t-pcie-dev")) {
        memory_region_init_io(&t->bar[0], o, &bar_ops, (void *)0, "t-bar0", 0x4000);
        pci_register_bar(d, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, &t->bar[0]);
    } else if (!strcmp(type, "t-pci-vga")) {
        memory_region_init_io(&t->vga[0], o, &bar_ops, (void *)7, "t-vga-mem", 0x20000);
        memory_region_init_io(&t->vga[1], o, &bar_ops, (void *)8, "t-vga-lo", 0xc);
        memory_region_init_io(&t->vga[2], o, &bar_ops, (void *)9, "t-vga-hi", 0x20);
        pci_register_vga(d, &t->vga[0], &t->vga[1], &t->vga[2]);
    } else if (!strcmp(type, "t-pci-bridge")) {
        PCIBus *parent = pci_get_bus(d);
        d->config[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_BRIDGE;
        // Three consecutive bytes hold the primary, secondary and subordinate bus numbers, which
        // the guest assigns.
        memset(d->wmask + PCI_PRIMARY_BUS, 0xff, 3);
        pci_set_word(d->wmask + PCI_BRIDGE_CONTROL, 0x0bff);
        t->sec = PCI_BUS(ybus_new(TYPE_PCI_BUS, DEVICE(d), "t-sec"));
        t->sec->parent_dev = d;
        // The secondary bus shares its parent's regions, so BARs behind the bridge land in the
        // same address spaces as those beside it.
        t->sec->address_space_mem = parent->address_space_mem;
        t->sec->address_space_io = parent->address_space_io;
        pci_bus_map_irqs(t->sec, pci_swizzle_map_irq_fn);
        // Puts the bus on the parent's child list; dev_exit takes it off again before the bridge
        // goes.
        pci_bus_link_child(parent, t->sec);
    }
}

inline void dev_exit(PCIDevice *d)
{
    TDev *t = (TDev *)d;
    if (t->sec) {
        pci_bus_unlink_child(t->sec);
    }
}

inline void dev_class_init(ObjectClass *oc, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(oc);
    k->realize = dev_realize;
    k->exit = dev_exit;
    k->vendor_id = 0x1234;
    // The class data of the type table doubles as the device ID, 1 to 5, and the value 3 selects
    // the VGA class below. Renumbering the table therefore changes both.
    k->device_id = (uint16_t)(uintptr_t)data;
    k->class_id = (uintptr_t)data == 3 ? PCI_CLASS_DISPLAY_VGA : 0xff00;
}

inline const InterfaceRef conventional_ifaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
inline const InterfaceRef express_ifaces[] = {{INTERFACE_PCIE_DEVICE}, {}};

inline void register_types(void)
{
    // Static, so the descriptors outlive this call.
    static const TypeDescriptor types[] = {
        {.name = "t-pci-host",
         .parent = TYPE_PCI_HOST_BRIDGE,
         .instance_size = sizeof(THost),
         .class_init = host_class_init},
        {.name = "t-pcie-host",
         .parent = TYPE_PCI_HOST_BRIDGE,
         .instance_size = sizeof(THost),
         .class_init = pcie_host_class_init},
        {.name = "t-pci-dev",
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(TDev),
         .class_init = dev_class_init,
         .class_data = (void *)1,
         .interfaces = conventional_ifaces},
        {.name = "t-pci-plain",
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(TDev),
         .class_init = dev_class_init,
         .class_data = (void *)2,
         .interfaces = conventional_ifaces},
        {.name = "t-pci-vga",
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(TDev),
         .class_init = dev_class_init,
         .class_data = (void *)3,
         .interfaces = conventional_ifaces},
        {.name = "t-pcie-dev",
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(TDev),
         .class_init = dev_class_init,
         .class_data = (void *)4,
         .interfaces = express_ifaces},
        {.name = "t-pci-bridge",
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(TDev),
         .class_init = dev_class_init,
         .class_data = (void *)5,
         .interfaces = conventional_ifaces},
    };
    type_register_static_array(types, sizeof(types) / sizeof(types[0]));
}

// A host bridge with its root bus, created for one test and removed after.
struct Env {
    THost *host = nullptr;
    PCIBus *bus = nullptr;

    explicit Env(const char *host_type = "t-pci-host")
    {
        static bool registered;
        // The flag is shared by all Env objects of the process, so a second test does not register
        // the same type names again.
        if (!registered) {
            register_types();
            registered = true;
        }
        module_call_init(MODULE_INIT_YOM);
        // The destructor does not release the lock, so a later Env on this thread finds it held
        // and must not take it twice.
        if (!bql_locked()) {
            bql_lock();
        }
        if (!get_system_memory()) {
            machine_memory_init();
        }
        test_machine_tree();
        DeviceState *dev = ydev_new(host_type);
        host = (THost *)dev;
        // Failure aborts the test here, so the code after it can rely on a realized host and a
        // root bus.
        sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort);
        bus = host->parent_obj.bus;
    }

    ~Env()
    {
        // The bus is unregistered while its host still exists. Draining the RCU callbacks last
        // lets deferred frees finish before the next test builds its own host.
        pci_unregister_root_bus(bus);
        object_unparent(OBJECT(host));
        drain_call_rcu();
    }

    // A device of `type` at `devfn` (-1: automatic); null with the message
    // in `err` when realize fails.
    PCIDevice *add(const char *type, int devfn, bool multifunction = false,
                   std::string *err = nullptr)
    {
        PCIDevice *d = multifunction ? pci_new_multifunction(devfn, type) : pci_new(devfn, type);
        return realize(d, bus, err);
    }

    static PCIDevice *realize(PCIDevice *d, PCIBus *on, std::string *err = nullptr)
    {
        Error *local = nullptr;
        // pci_realize_and_unref gives up the caller's reference, so this extra one keeps the
        // object valid until the result has been handled.
        object_ref(OBJECT(d));
        if (!pci_realize_and_unref(d, on, &local)) {
            // The text is copied into the string before error_free destroys the error that owns
            // it.
            if (err) {
                *err = error_get_pretty(local);
            }
            error_free(local);
            object_unref(OBJECT(d));
            return nullptr;
        }
        // The caller gets a borrowed pointer: it holds no reference of its own and must not drop
        // one.
        object_unref(OBJECT(d));
        return d;
    }

    uint32_t mem_read(uint64_t addr)
    {
        // The null result pointer means a failed transaction is not reported; the caller sees just
        // the returned value.
        return address_space_ldl_le(&host->mem_as, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    uint32_t io_read(uint64_t addr)
    {
        return address_space_ldl_le(&host->io_as, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    // A guest configuration access through the data window at 0xCFC.
    uint32_t cfg_read(PCIDevice *d, uint32_t off, unsigned len)
    {
        // The limit passed is the conventional configuration space, for PCI Express devices too.
        return pci_host_config_read_common(d, off, PCI_CONFIG_SPACE_SIZE, len);
    }
    void cfg_write(PCIDevice *d, uint32_t off, uint32_t val, unsigned len)
    {
        pci_host_config_write_common(d, off, PCI_CONFIG_SPACE_SIZE, val, len);
    }
};

}  // namespace pcitest
