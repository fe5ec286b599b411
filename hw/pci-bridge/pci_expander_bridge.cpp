// PCI expander bridges: "pxb" and "pxb-pcie", devices on the main root bus
// that each bring another root bus with its own bus number and NUMA node,
// owned by a hidden "pxb-host" host bridge. The new root bus is listed as
// a child of the main root bus, so configuration access, bus walks and
// "etc/extra-pci-roots" reach it; firmware and the ACPI tables describe it
// as a root bridge of its own. A "pxb" puts an internal "pci-bridge" on its
// bus, and the user's devices go behind that bridge. A "pxb-cxl" is a
// "pxb-pcie" whose bus is a CXL bus and whose host ("pxb-cxl-host") carries
// the CXL component registers of a root complex.
#include <glib.h>
#include <stdio.h>

#include "hw/core/machine.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties.h"
#include "hw/cxl/cxl_host.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_host.h"
#include "hw/pci/pcie_port.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"

// Gives a machine additional PCI root buses, each behind a host bridge created by a device plugged
// into the main root bus. The realize callbacks check the parent bus type and meet in one common
// routine, which validates, builds host and bus, links the bus under the main one and records the
// device. Bus number and NUMA node stay in the device, and the bus class hooks read them through
// parent_dev, so that pointer must be set before the bus is visible to walkers. Realized devices
// share one sorted list that yields firmware addresses. The CXL variant adds component registers,
// which its reset rewrites according to the ports found below.
#define TYPE_PXB_BUS "pxb-bus"
#define TYPE_PXB_PCIE_BUS "pxb-pcie-bus"
#define TYPE_PXB_CXL_BUS "pxb-cxl-bus"
#define TYPE_PXB_HOST "pxb-host"
#define TYPE_PXB_DEV "pxb"
#define TYPE_PXB_PCIE_DEV "pxb-pcie"

#define PCI_DEVICE_ID_YAVO_PXB 0x0009
#define PCI_DEVICE_ID_YAVO_PXB_PCIE 0x000b

// The PCIBus comes first, so a PCIBus pointer to one of these buses can be cast to PXBBus, as
// pxb_host_root_bus_path() does.
typedef struct PXBBus {
    PCIBus bus;
    // Exactly large enough for "0000:" plus two hex digits and the terminating NUL: 5 + 2 + 1 = 8.
    char bus_path[8];
} PXBBus;

typedef struct PXBDevice {
    PCIDevice parent_obj;
    uint8_t bus_nr;
    // NUMA_NODE_UNASSIGNED skips the range check at realize; another value must be below the
    // machine's node count.
    uint16_t numa_node;
    // Copied to the hidden host bridge at realize, so a later change here does not reach the host.
    bool bypass_iommu;
} PXBDevice;

#define PXB_DEV(obj) OBJECT_CHECK(PXBDevice, (obj), TYPE_PXB_DEV)

typedef struct PXBCXLDevice {
    PXBDevice parent_obj;
    bool hdm_for_passthrough;
    // Null until realize has built the host. It is a plain pointer: no reference is taken for it
    // here.
    PXBCXLHost *cxl_host;
} PXBCXLDevice;

#define PXB_CXL_DEV(obj) OBJECT_CHECK(PXBCXLDevice, (obj), TYPE_PXB_CXL_DEV)
#define PXB_CXL_HOST(obj) OBJECT_CHECK(PXBCXLHost, (obj), TYPE_PXB_CXL_HOST)

// Selects the host type, the bus type and whether an internal bridge is created in
// pxb_dev_realize_common().
enum PXBBusKind { PXB_BUS_CONVENTIONAL, PXB_BUS_EXPRESS, PXB_BUS_CXL };

// Every realized expander, by ascending bus number: the position gives the
// firmware unit address of its host bridge.
static GList *pxb_dev_list;

// Null while the bus has no parent device. The two class hooks below dereference the result
// unchecked, so they need parent_dev to be set already.
static PXBDevice *pxb_of_bus(PCIBus *bus)
{
    return bus->parent_dev ? PXB_DEV(bus->parent_dev) : nullptr;
}

static int pxb_bus_num(PCIBus *bus)
{
    return pxb_of_bus(bus)->bus_nr;
}

static uint16_t pxb_bus_numa_node(PCIBus *bus)
{
    return pxb_of_bus(bus)->numa_node;
}

static void prop_pxb_uid_get(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    PCIBus *bus = PCI_BUS(obj);
    // Checked here because the number is fetched through parent_dev; without a device the property
    // reports an error instead of following a null pointer.
    if (!bus->parent_dev) {
        error_setg(errp, "bus not attached to a device");
        return;
    }
    uint32_t uid = (uint32_t)pci_bus_num(bus);
    visit_type_uint32(v, name, &uid, errp);
}

static void pxb_bus_class_init(ObjectClass *klass, void *data)
{
    PCIBusClass *pbc = PCI_BUS_CLASS(klass);
    pbc->bus_num = pxb_bus_num;
    pbc->numa_node = pxb_bus_numa_node;
    object_class_property_add(klass, "acpi_uid", "uint32", prop_pxb_uid_get, nullptr, nullptr,
                              nullptr);
    object_class_property_set_description(
        klass, "acpi_uid", "ACPI Unique ID used to distinguish this PCI Host Bridge / ACPI00016");
}

// The string lives in the bus object, so the caller must not free it, and it stays valid as long
// as the bus does. Bus 0x40 gives "0000:40".
static const char *pxb_host_root_bus_path(PCIHostBridge *host, PCIBus *rootbus)
{
    PXBBus *bus = (PXBBus *)rootbus;
    snprintf(bus->bus_path, sizeof(bus->bus_path), "0000:%02x", pci_bus_num(rootbus) & 0xff);
    return bus->bus_path;
}

// Builds the address from the main host bridge's first MMIO or port resource plus the expander's
// place in the list, counted from 1. With expanders on buses 0x40 and 0x80 the suffixes are 1 and
// 2, whichever was realized first. The caller owns the returned string.
static char *pxb_host_ofw_unit_address(const SysBusDevice *dev)
{
    const PCIHostBridge *host = (const PCIHostBridge *)dev;
    PCIDevice *pxb = host->bus->parent_dev;
    // The list holds PXBDevice pointers, but PCIDevice is their first member, so the addresses
    // compare equal. The device joins the list at the very end of realize; asking earlier trips
    // the assertion.
    int position = g_list_index(pxb_dev_list, pxb);
    assert(position >= 0);
    PCIBus *main_bus = pci_get_bus(pxb);
    SysBusDevice *main_host = SYS_BUS_DEVICE(main_bus->yavo_bus.parent);
    if (main_host->num_mmio) {
        return g_strdup_printf("%016llx,%x", (unsigned long long)main_host->mmio[0].addr,
                               position + 1);
    }
    if (main_host->num_pio) {
        // A main host whose first port is 0xcf8 gives "i0cf8,1" for the expander with the lowest
        // bus number.
        return g_strdup_printf("i%04x,%x", main_host->pio[0], position + 1);
    }
    // With neither an MMIO nor a port resource on the main host there is nothing to build an
    // address from.
    return nullptr;
}

static void pxb_host_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    SysBusDeviceClass *sbc = SYS_BUS_DEVICE_CLASS(klass);
    PCIHostBridgeClass *hc = PCI_HOST_BRIDGE_CLASS(klass);
    dc->fw_name = "pci";
    dc->user_creatable = false;
    sbc->explicit_ofw_unit_address = pxb_host_ofw_unit_address;
    hc->root_bus_path = pxb_host_root_bus_path;
}

// Devices on the expander bus swizzle as usual; the main bus then adds the
// expander's own slot, which firmware and the ACPI routing table do not
// count, so it is taken off here (modulo 4: the result stays a pin).
static int pxb_map_irq_fn(PCIDevice *dev, int pin)
{
    PCIDevice *pxb = pci_get_bus(dev)->parent_dev;
    // For a device in slot 1, pin 0, the swizzle gives 1; with the expander in slot 3 the result
    // is (1 - 3) & 3 = 2. The main bus adds 3 again and reaches 5, which is 1 modulo 4. The mask
    // also turns the negative difference into a valid pin.
    return (pci_swizzle_map_irq_fn(dev, pin) - PCI_SLOT(pxb->devfn)) & 3;
}

// Compares explicitly and returns -1, 0 or 1, giving the ascending order that the unit addresses
// depend on.
static gint pxb_compare(gconstpointer a, gconstpointer b)
{
    const PXBDevice *pxb_a = (const PXBDevice *)a, *pxb_b = (const PXBDevice *)b;
    return pxb_a->bus_nr < pxb_b->bus_nr ? -1 : pxb_a->bus_nr > pxb_b->bus_nr ? 1 : 0;
}

// Shared by the three device kinds once their bus type check has passed. Errors go to errp only
// while nothing has been created; the later realize calls use error_fatal, so there is no path
// that undoes half-built objects.
static void pxb_dev_realize_common(PCIDevice *dev, enum PXBBusKind kind, Error **errp)
{
    PXBDevice *pxb = PXB_DEV(dev);
    PCIBus *parent_bus = pci_get_bus(dev);
    MachineState *ms = current_machine;

    if (!ms || !ms->numa_state) {
        error_setg(errp, "NUMA is not supported by this machine-type");
        return;
    }
    // With two nodes, 0 and 1 pass and 2 is refused.
    if (pxb->numa_node != NUMA_NODE_UNASSIGNED && pxb->numa_node >= ms->numa_state->num_nodes) {
        error_setg(errp, "Illegal numa node %d", pxb->numa_node);
        return;
    }
    // The checks of the registration come before anything is created, so
    // that a refusal leaves nothing behind.
    if (!pci_bus_is_root(parent_bus)) {
        error_setg(errp, "PXB devices can be attached only to root bus");
        return;
    }
    // Expander buses linked earlier are children of this root bus, so the walk finds a number that
    // another expander has already taken.
    for (PCIBus *bus = parent_bus->child; bus; bus = bus->sibling_next) {
        if (pci_bus_num(bus) == pxb->bus_nr) {
            error_setg(errp, "Bus %d is already in use", pxb->bus_nr);
            return;
        }
    }

    const char *id = dev->parent_obj.id;
    // An empty id counts as no id, so the bus or bridge is then created with a null name.
    const char *dev_name = id && *id ? id : nullptr;
    DeviceState *ds = ydev_new(kind == PXB_BUS_CXL ? TYPE_PXB_CXL_HOST : TYPE_PXB_HOST);
    PCIBus *bus;
    DeviceState *bridge = nullptr;
    if (kind == PXB_BUS_CXL) {
        bus = pci_root_bus_new(ds, dev_name, nullptr, nullptr, 0, TYPE_PXB_CXL_BUS);
        PXB_CXL_DEV(dev)->cxl_host = PXB_CXL_HOST(ds);
    } else if (kind == PXB_BUS_EXPRESS) {
        bus = pci_root_bus_new(ds, dev_name, nullptr, nullptr, 0, TYPE_PXB_PCIE_BUS);
    } else {
        // The bus gets a fixed name here because the user's id goes to the bridge below; devices
        // placed by that id then land behind the bridge rather than directly on this bus.
        bus = pci_root_bus_new(ds, "pxb-internal", nullptr, nullptr, 0, TYPE_PXB_BUS);
        bridge = ydev_new("pci-bridge");
        bridge->id = g_strdup(dev_name);
        ydev_prop_set_uint8(bridge, "chassis_nr", pxb->bus_nr);
        ydev_prop_set_bit(bridge, PCI_BRIDGE_DEV_PROP_SHPC, false);
    }
    // Must precede the linking below: a walk over the main bus's children asks each for its
    // number, which is read through this pointer.
    bus->parent_dev = dev;
    // The new bus shares the memory and I/O spaces of the main bus, so devices behind either one
    // are mapped into the same address ranges.
    bus->address_space_mem = parent_bus->address_space_mem;
    bus->address_space_io = parent_bus->address_space_io;
    bus->map_irq = pxb_map_irq_fn;
    PCIHostBridge *host = PCI_HOST_BRIDGE(ds);
    host->bypass_iommu = pxb->bypass_iommu;

    pci_bus_link_child_head(parent_bus, bus);

    sysbus_realize_and_unref(SYS_BUS_DEVICE(ds), &error_fatal);
    if (bridge) {
        // Comes after the host is realized, since the bridge is plugged into the bus that this
        // host owns.
        ydev_realize_and_unref(bridge, &bus->yavo_bus, &error_fatal);
    }

    pci_word_test_and_set_mask(dev->config + PCI_STATUS, PCI_STATUS_66MHZ | PCI_STATUS_FAST_BACK);
    pci_config_set_class(dev->config, PCI_CLASS_BRIDGE_HOST);
    // Last step, so the list holds just the devices that got through realize. Inserting a lower
    // bus number shifts the positions of those after it.
    pxb_dev_list = g_list_insert_sorted(pxb_dev_list, pxb, pxb_compare);
}

static void pxb_dev_realize(PCIDevice *dev, Error **errp)
{
    if (pci_bus_is_express(pci_get_bus(dev))) {
        error_setg(errp, "pxb devices cannot reside on a PCIe bus");
        return;
    }
    pxb_dev_realize_common(dev, PXB_BUS_CONVENTIONAL, errp);
}

static void pxb_pcie_dev_realize(PCIDevice *dev, Error **errp)
{
    if (!pci_bus_is_express(pci_get_bus(dev))) {
        error_setg(errp, "pxb-pcie devices cannot reside on a PCI bus");
        return;
    }
    pxb_dev_realize_common(dev, PXB_BUS_EXPRESS, errp);
}

// The host bridge's component registers: those of a root complex; with a
// single port below it and no "hdm_for_passthrough", the bridge decodes
// nothing itself (no HDM decoder capability) and passes everything to that
// port.
static void pxb_cxl_dev_reset(DeviceState *dev)
{
    PXBCXLDevice *pxb = PXB_CXL_DEV(dev);
    PXBCXLHost *host = pxb->cxl_host;
    // The host is created in realize, so a reset before that, or after a refused realize, has
    // nothing to initialize.
    if (!host) {
        return;
    }
    uint32_t *regs = host->cxl_cstate.cache_mem_registers;
    // Has to run before the branch below, which edits individual fields of the register values
    // written here.
    cxl_component_register_init_common(regs, host->cxl_cstate.cache_mem_regs_write_mask,
                                       CXL2_RC, false);
    if (!pxb->hdm_for_passthrough && pcie_count_ds_ports(host->parent_obj.bus) == 1) {
        host->passthrough = true;
        regs[0xC / 4] &= ~0xFFFFu;
    } else {
        uint32_t *cap = &regs[CXL_HDM_DECODER_CAPABILITY / 4];
        *cap = (*cap & ~0xF0u) | (8u << 4);
    }
}

static void pxb_cxl_dev_realize(PCIDevice *dev, Error **errp)
{
    if (!pci_bus_is_express(pci_get_bus(dev))) {
        error_setg(errp, "pxb-cxl devices cannot reside on a PCI bus");
        return;
    }
    // A local error is needed because the common routine returns nothing and errp may be null; it
    // tells whether the host exists before the registers are set up.
    Error *err = nullptr;
    pxb_dev_realize_common(dev, PXB_BUS_CXL, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    // The new bus is still empty at this point, so the port count is 0 and the non-passthrough
    // setup is chosen. A later device reset counts again once ports have been plugged in.
    pxb_cxl_dev_reset(DEVICE(dev));
}

// The bridge must be a CXL expander host: the checked cast does not accept another host type.
CXLComponentState *cxl_get_hb_cstate(PCIHostBridge *hb)
{
    return &PXB_CXL_HOST(hb)->cxl_cstate;
}

bool cxl_get_hb_passthrough(PCIHostBridge *hb)
{
    return PXB_CXL_HOST(hb)->passthrough;
}

// Gives each host the next block in the shared register window. With next_mr_idx at 2 the block
// starts two block sizes in, and the window must hold at least three. Call it once per host bus,
// since every success uses up a block.
bool pxb_cxl_hook_up_registers(CXLState *state, PCIBus *bus, Error **errp)
{
    PXBCXLHost *host = PXB_CXL_HOST(bus->yavo_bus.parent);
    // The cast makes the multiplication 64 bits wide before the offset is compared with the window
    // size.
    uint64_t offset = (uint64_t)CXL2_COMPONENT_BLOCK_SIZE * state->next_mr_idx;
    if (offset + CXL2_COMPONENT_BLOCK_SIZE > memory_region_size(&state->host_mr)) {
        error_setg(errp, "Insufficient space for pxb cxl host register space");
        return false;
    }
    memory_region_add_subregion(&state->host_mr, offset, &host->cxl_cstate.component_registers);
    // Advanced on success only, so a refused call leaves the index where it was.
    state->next_mr_idx++;
    return true;
}

// The register block has to be initialized before its memory region can be registered as MMIO of
// the host.
static void pxb_cxl_host_realize(DeviceState *dev, Error **errp)
{
    PXBCXLHost *host = PXB_CXL_HOST(dev);
    cxl_component_register_block_init(OBJECT(dev), &host->cxl_cstate, TYPE_PXB_CXL_HOST);
    sysbus_init_mmio(SYS_BUS_DEVICE(dev), &host->cxl_cstate.component_registers);
}

static void pxb_dev_exitfn(PCIDevice *dev)
{
    // Expanders behind this one in the list move up, so their unit addresses drop by one.
    pxb_dev_list = g_list_remove(pxb_dev_list, PXB_DEV(dev));
}

static const DeviceProperty pxb_dev_properties[] = {
    DEFINE_PROP_UINT8("bus_nr", PXBDevice, bus_nr, 0),
    DEFINE_PROP_UINT16("numa_node", PXBDevice, numa_node, NUMA_NODE_UNASSIGNED),
    DEFINE_PROP_BOOL("bypass_iommu", PXBDevice, bypass_iommu, false),
};

static void pxb_dev_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pxb_dev_realize;
    k->exit = pxb_dev_exitfn;
    k->vendor_id = PCI_VENDOR_ID_YAVO;
    k->device_id = PCI_DEVICE_ID_YAVO_PXB;
    k->class_id = PCI_CLASS_BRIDGE_HOST;
    dc->desc = "PCI Expander Bridge";
    dc->hotpluggable = false;
    dc->categories |= 1ull << DEVICE_CATEGORY_BRIDGE;
    device_class_set_props(dc, pxb_dev_properties);
}

// Overrides realize, the device ID and the description; the exit handler, vendor ID, class and
// properties come from "pxb", the parent type.
static void pxb_pcie_dev_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pxb_pcie_dev_realize;
    k->device_id = PCI_DEVICE_ID_YAVO_PXB_PCIE;
    dc->desc = "PCI Express Expander Bridge";
}

static const DeviceProperty pxb_cxl_dev_properties[] = {
    DEFINE_PROP_BOOL("hdm_for_passthrough", PXBCXLDevice, hdm_for_passthrough, false),
};

static void pxb_cxl_dev_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    // The device ID is left alone, so a guest reads the same ID as for "pxb-pcie".
    k->realize = pxb_cxl_dev_realize;
    dc->desc = "CXL Host Bridge";
    device_class_set_props(dc, pxb_cxl_dev_properties);
    // The function that realize calls directly is also the reset handler, so the passthrough
    // choice is made again at each device reset.
    device_class_set_legacy_reset(dc, pxb_cxl_dev_reset);
}

static void pxb_cxl_host_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIHostBridgeClass *hc = PCI_HOST_BRIDGE_CLASS(klass);
    dc->fw_name = "cxl";
    dc->user_creatable = false;
    dc->realize = pxb_cxl_host_realize;
    hc->root_bus_path = pxb_host_root_bus_path;
}

static const InterfaceRef pxb_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

// The three bus types all use PXBBus as instance size, which the cast in pxb_host_root_bus_path()
// requires. The device types form a chain, pxb to pxb-pcie to pxb-cxl, so PXB_DEV() accepts each
// of them.
static const TypeDescriptor pxb_types[] = {
    {
        .name = TYPE_PXB_BUS,
        .parent = TYPE_PCI_BUS,
        .instance_size = sizeof(PXBBus),
        .class_init = pxb_bus_class_init,
    },
    {
        .name = TYPE_PXB_PCIE_BUS,
        .parent = TYPE_PCIE_BUS,
        .instance_size = sizeof(PXBBus),
        .class_init = pxb_bus_class_init,
    },
    {
        .name = TYPE_PXB_CXL_BUS,
        .parent = TYPE_CXL_BUS,
        .instance_size = sizeof(PXBBus),
        .class_init = pxb_bus_class_init,
    },
    {
        .name = TYPE_PXB_CXL_HOST,
        .parent = TYPE_PCI_HOST_BRIDGE,
        .instance_size = sizeof(PXBCXLHost),
        .class_init = pxb_cxl_host_class_init,
    },
    {
        .name = TYPE_PXB_HOST,
        .parent = TYPE_PCI_HOST_BRIDGE,
        .class_init = pxb_host_class_init,
    },
    {
        .name = TYPE_PXB_DEV,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(PXBDevice),
        .class_init = pxb_dev_class_init,
        .interfaces = pxb_interfaces,
    },
    {
        .name = TYPE_PXB_PCIE_DEV,
        .parent = TYPE_PXB_DEV,
        .class_init = pxb_pcie_dev_class_init,
    },
    {
        .name = TYPE_PXB_CXL_DEV,
        .parent = TYPE_PXB_PCIE_DEV,
        .instance_size = sizeof(PXBCXLDevice),
        .class_init = pxb_cxl_dev_class_init,
    },
};

static void pxb_register_types(void)
{
    type_register_static_array(pxb_types, sizeof(pxb_types) / sizeof(pxb_types[0]));
}

type_parent_link(pci_data_read);  // "pci-host-bridge"

type_init(pxb_register_types)
