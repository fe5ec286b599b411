// The generic PCI Express host and its placeholder root function.
#include "hw/pci-host/gpex.h"

#include <glib.h>

#include "hw/core/irq.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

// Models the PCI Express host bridge and the function at 00.0 of its root bus. Instance init
// creates the root function as a child, and realize allocates the interrupt lines, exports the
// memory regions and registers the root bus before it realizes that child. An interrupt pin is
// swizzled to a line number by gpex_swizzle_map_irq_fn, and gpex_set_irq then drives the matching
// output. The GSI of an output is separate bookkeeping: the board records it here, and
// gpex_route_intx_pin_to_irq reports it. Both uses share the array s->irq, which exists from
// realize to unrealize.
int gpex_set_irq_num(GPEXHost *s, int index, int gsi)
{
    // num_irqs is the length of s->irq, so before this test INDEX must not be used; negative
    // values are refused too.
    if (index < 0 || index >= s->num_irqs) {
        return -22;
    }
    s->irq[index].irq_num = gsi;
    return 0;
}

// LINE is the swizzled number, not the device's pin. It needs no range check here because the
// swizzle takes it modulo the same num_irqs the array was allocated with.
static void gpex_set_irq(void *opaque, int line, int level)
{
    GPEXHost *s = (GPEXHost *)opaque;
    yavo_set_irq(s->irq[line].irq, level);
}

// Starts from a disabled route with GSI -1 and fills it in only for a line with a recorded number.
// GSI 0 counts as recorded.
static PCIINTxRoute gpex_route_intx_pin_to_irq(void *opaque, int line)
{
    GPEXHost *s = (GPEXHost *)opaque;
    PCIINTxRoute route = {PCI_INTX_DISABLED, -1};
    if (line >= 0 && line < s->num_irqs && s->irq[line].irq_num >= 0) {
        route.mode = PCI_INTX_ENABLED;
        route.irq = s->irq[line].irq_num;
    }
    return route;
}

// Slot 3 with pin 1 on four lines gives (3 + 1) % 4 = 0. The divisor is the num_irqs passed at bus
// registration, which is why realize refuses zero. The _PRT in the DSDT assumes a divisor of 4.
static int gpex_swizzle_map_irq_fn(PCIDevice *dev, int pin)
{
    PCIBus *bus = pci_device_root_bus(dev);
    return (PCI_SLOT(dev->devfn) + pin) % bus->nirq;
}

// A constant, whichever host or bus is asked about: domain 0, bus 0.
static const char *gpex_host_root_bus_path(PCIHostBridge *, PCIBus *)
{
    return "0000:00";
}

static void gpex_host_realize(DeviceState *dev, Error **errp)
{
    GPEXHost *s = GPEX_HOST(dev);
    PCIHostBridge *pci = PCI_HOST_BRIDGE(dev);
    PCIExpressHost *pex = PCIE_HOST_BRIDGE(dev);
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);

    // The swizzle spreads the pins over the lines: there must be one.
    if (!s->num_irqs) {
        error_setg(errp, "gpex-pcihost: \"num-irqs\" must be at least 1");
        return;
    }
    // Allocated before the outputs are set up below, since sysbus_init_irq is given addresses
    // inside this array.
    s->irq = g_new0(GPEXIrq, s->num_irqs);
    pcie_host_mmcfg_init(pex, PCIE_MMCFG_SIZE_MAX);
    // The order of the sysbus_init_mmio calls is the interface to the board: region 0 is ECAM, 1
    // PCI memory, 2 PCI I/O. Both branches below must keep it.
    sysbus_init_mmio(sbd, &pex->mmio);

    memory_region_init(&s->io_mmio, OBJECT(s), "gpex_mmio", UINT64_MAX);
    memory_region_init(&s->io_ioport, OBJECT(s), "gpex_ioport", 0x10000);
    if (s->allow_unmapped_accesses) {
        // Where no BAR is mapped, CPU accesses read all ones, as on a PC.
        memory_region_init_io(&s->io_mmio_window, OBJECT(s), &unassigned_io_ops, OBJECT(s),
                              "gpex_mmio_window", UINT64_MAX);
        memory_region_init_io(&s->io_ioport_window, OBJECT(s), &unassigned_io_ops, OBJECT(s),
                              "gpex_ioport_window", 0x10000);
        // io_mmio is a plain container at offset 0 of the window, so BAR addresses are unchanged,
        // and an offset that no BAR covers falls through to the window's own handlers.
        memory_region_add_subregion(&s->io_mmio_window, 0, &s->io_mmio);
        memory_region_add_subregion(&s->io_ioport_window, 0, &s->io_ioport);
        sysbus_init_mmio(sbd, &s->io_mmio_window);
        sysbus_init_mmio(sbd, &s->io_ioport_window);
    } else {
        // The bare containers are exported, so an unmapped offset is left to whatever the board
        // has underneath.
        sysbus_init_mmio(sbd, &s->io_mmio);
        sysbus_init_mmio(sbd, &s->io_ioport);
    }
    for (int i = 0; i < s->num_irqs; i++) {
        sysbus_init_irq(sbd, &s->irq[i].irq);
        // The array was zeroed, and 0 would pass for a recorded GSI; -1 marks the line as
        // unrouted.
        s->irq[i].irq_num = -1;
    }

    // S becomes the opaque pointer of the interrupt callbacks, and num_irqs becomes the bus's
    // nirq, the divisor of the swizzle.
    pci->bus = pci_register_root_bus(dev, "pcie.0", gpex_set_irq, gpex_swizzle_map_irq_fn, s,
                                     &s->io_mmio, &s->io_ioport, 0, s->num_irqs, TYPE_PCIE_BUS);
    pci_bus_set_route_irq_fn(pci->bus, gpex_route_intx_pin_to_irq);
    // The DSDT builder starts its search for expander buses from this pointer.
    s->gpex_cfg.bus = pci->bus;
    // Has to follow the bus registration, as the function is plugged into that bus. A failure here
    // ends the program rather than going to ERRP.
    ydev_realize(DEVICE(&s->gpex_root), BUS(pci->bus), &error_fatal);
}

static void gpex_host_unrealize(DeviceState *dev)
{
    GPEXHost *s = GPEX_HOST(dev);
    g_free(s->irq);
    s->irq = nullptr;
}

// The root function is embedded in GPEXHost and so shares its lifetime. It is only initialized
// here, because the bus it sits on does not exist before realize.
static void gpex_host_initfn(Object *obj)
{
    GPEXHost *s = GPEX_HOST(obj);
    object_initialize_child(obj, "gpex_root", &s->gpex_root, TYPE_GPEX_ROOT_DEVICE);
    object_property_set_int(OBJECT(&s->gpex_root), "addr", PCI_DEVFN(0, 0), &error_abort);
    object_property_set_bool(OBJECT(&s->gpex_root), "multifunction", false, &error_abort);
}

// The "x-" properties fill gpex_cfg for the DSDT and do not place any region; the board does the
// mapping. Sizes default to 0, which makes the builder leave out the memory and I/O windows.
static const DeviceProperty gpex_host_properties[] = {
    DEFINE_PROP_BOOL("allow-unmapped-accesses", GPEXHost, allow_unmapped_accesses, true),
    DEFINE_PROP_UINT64("x-ecam-base", GPEXHost, gpex_cfg.ecam_base, 0),
    DEFINE_PROP_SIZE("x-ecam-size", GPEXHost, gpex_cfg.ecam_size, 0),
    DEFINE_PROP_UINT64("x-pio-base", GPEXHost, gpex_cfg.pio_base, 0),
    DEFINE_PROP_SIZE("x-pio-size", GPEXHost, gpex_cfg.pio_size, 0),
    DEFINE_PROP_UINT64("x-below-4g-mmio-base", GPEXHost, gpex_cfg.mmio32_base, 0),
    DEFINE_PROP_SIZE("x-below-4g-mmio-size", GPEXHost, gpex_cfg.mmio32_size, 0),
    DEFINE_PROP_UINT64("x-above-4g-mmio-base", GPEXHost, gpex_cfg.mmio64_base, 0),
    DEFINE_PROP_SIZE("x-above-4g-mmio-size", GPEXHost, gpex_cfg.mmio64_size, 0),
    DEFINE_PROP_UINT8("num-irqs", GPEXHost, num_irqs, 4),
};

static void gpex_host_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIHostBridgeClass *hc = PCI_HOST_BRIDGE_CLASS(klass);

    hc->root_bus_path = gpex_host_root_bus_path;
    dc->realize = gpex_host_realize;
    dc->unrealize = gpex_host_unrealize;
    dc->categories |= 1ULL << DEVICE_CATEGORY_BRIDGE;
    dc->fw_name = "pci";
    device_class_set_props(dc, gpex_host_properties);
}

// The function has no state beyond that of a PCI device. Offset 0 is right because parent_obj is
// the first member of GPEXRootState; the VMS_END entry closes the list.
static const SavedStateField vmstate_gpex_root_fields[] = {
    {"parent_obj", 0, sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_pci_device, 0,
     0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription vmstate_gpex_root = {
    .name = "gpex_root",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_gpex_root_fields,
};

// Sets identity and class only; there is no realize of its own, so the function offers
// configuration space and no BARs.
static void gpex_root_class_init(ObjectClass *klass, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->categories |= 1ULL << DEVICE_CATEGORY_BRIDGE;
    dc->desc = "YAVO generic PCIe host bridge";
    dc->vmsd = &vmstate_gpex_root;
    k->vendor_id = PCI_VENDOR_ID_YAVO;
    k->device_id = PCI_DEVICE_ID_YAVO_GPEX_ROOT;
    k->revision = 0;
    k->class_id = PCI_CLASS_BRIDGE_HOST;
    // Part of the host; never created on its own.
    dc->user_creatable = false;
}

// Marks the function as conventional PCI; the empty entry ends the list.
static const InterfaceRef gpex_root_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

static void gpex_register(void)
{
    static const TypeDescriptor types[] = {
        {
            .name = TYPE_GPEX_HOST,
            .parent = TYPE_PCIE_HOST_BRIDGE,
            .instance_size = sizeof(GPEXHost),
            .instance_init = gpex_host_initfn,
            .class_init = gpex_host_class_init,
        },
        {
            .name = TYPE_GPEX_ROOT_DEVICE,
            .parent = TYPE_PCI_DEVICE,
            .instance_size = sizeof(GPEXRootState),
            .class_init = gpex_root_class_init,
            .interfaces = gpex_root_interfaces,
        },
    };
    type_register_static_array(types, sizeof(types) / sizeof(types[0]));
}

// Registration runs when the program calls module_call_init(MODULE_INIT_YOM), which has to happen
// before a host can be created by type name.
type_init(gpex_register)
