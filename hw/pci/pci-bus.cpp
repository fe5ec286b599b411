// PCI buses and the "pci-device" type: root buses and their lines, device
// realize (slot choice, multifunction rules, IOMMU admission) and
// unrealize, reset and power, INTx delivery and routing, requester IDs, the
// IOMMU hook, bus numbering, lookup and walks, device paths.
#include <errno.h>
#include <glib.h>
#include <string.h>

#include "hw/core/loader.h"
#include "hw/core/machine.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci-hmp-cmds.h"
#include "hw/pci/pci-internal.h"
#include "hw/pci/pci_host.h"
#include "hw/pci/trace-events.h"
#include "migration/cpr.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "util/bitops.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"

PCIHostBridge *pci_host_bridges;

// ACPI indexes of present devices, ascending.
static GSList *used_acpi_index_list;

static gint acpi_index_cmp(gconstpointer a, gconstpointer b)
{
    guint x = GPOINTER_TO_UINT(a);
    guint y = GPOINTER_TO_UINT(b);
    return x < y ? -1 : x > y;
}

static void pci_release_acpi_index(PCIDevice *dev)
{
    if (dev->acpi_index) {
        used_acpi_index_list =
            g_slist_remove(used_acpi_index_list, GUINT_TO_POINTER(dev->acpi_index));
    }
}

static uint8_t pcie_cap_get_type(const PCIDevice *dev)
{
    if (!pci_is_express(dev) || !dev->exp.exp_cap) {
        return 0;
    }
    return (pci_get_word(dev->config + dev->exp.exp_cap + PCI_EXP_FLAGS) & PCI_EXP_FLAGS_TYPE) >> 4;
}

static const char *dev_path_or_empty(PCIDevice *d)
{
    const char *p = d ? d->parent_obj.canonical_path : nullptr;
    return p ? p : "";
}

// ---------------------------------------------------------------------------
// Bus types

static const SavedStateField vmstate_pcibus_fields[] = {
    {"nirq", offsetof(PCIBus, nirq), 4, 0, 0, 0, 0, &vmstate_info_int32_equal, VMS_SCALAR, nullptr,
     0, 0, nullptr},
    {"irq_count", offsetof(PCIBus, irq_count), 4, 0, 0, 0, offsetof(PCIBus, nirq),
     &vmstate_info_int32, VMS_VARRAY_INT32 | VMS_DEREF, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

// A line cannot have more asserted pins than there are pins on a bus.
static int pcibus_post_load(void *opaque, int version_id)
{
    PCIBus *bus = (PCIBus *)opaque;
    for (int i = 0; i < bus->nirq; i++) {
        if (bus->irq_count[i] < 0 || bus->irq_count[i] > PCI_DEVFN_MAX * PCI_NUM_PINS) {
            return -EINVAL;
        }
    }
    return 0;
}

static const SavedStateDescription vmstate_pcibus = {
    .name = "PCIBUS",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = 4,
    .post_load = pcibus_post_load,
    .fields = vmstate_pcibus_fields,
};

static void pcibus_map_bus_masters(PCIBus *bus)
{
    for (int i = 0; i < PCI_DEVFN_MAX; i++) {
        PCIDevice *d = bus->devices[i];
        if (d && !memory_region_is_mapped(&d->bus_master_alias)) {
            pci_init_bus_master(d);
        }
    }
    for (PCIBus *sec = bus->child; sec; sec = sec->sibling_next) {
        pcibus_map_bus_masters(sec);
    }
}

// Cold-plugged functions get their bus-master views when the machine is
// complete (an IOMMU may come after them on the command line). The first
// bus of a hierarchy to be told maps the views of every function below it
// in one memory transaction: one rebuild of the memory map for the whole
// hierarchy rather than one per function. The buses told after it find
// their functions mapped; functions added later are mapped as they are
// realized.
static void pcibus_machine_done(Notifier *notifier, void *data)
{
    PCIBus *bus = (PCIBus *)((char *)notifier - offsetof(PCIBus, machine_done));
    memory_region_transaction_begin();
    pcibus_map_bus_masters(bus);
    memory_region_transaction_commit();
}

static void pci_bus_realize(BusState *ybus, Error **errp)
{
    PCIBus *bus = PCI_BUS(ybus);
    bus->machine_done.notify = pcibus_machine_done;
    yavo_add_machine_init_done_notifier(&bus->machine_done);
    vmstate_register_with_alias_id(nullptr, -1, &vmstate_pcibus, bus, -1, 0, errp);
}

static void pcie_bus_realize(BusState *ybus, Error **errp)
{
    PCIBus *bus = PCI_BUS(ybus);
    ERRP_GUARD();
    pci_bus_realize(ybus, errp);
    if (*errp) {
        return;
    }
    if (pci_bus_is_root(bus)) {
        bus->flags |= PCI_BUS_EXTENDED_CONFIG_SPACE;
    } else {
        PCIBus *parent_bus = pci_get_bus(bus->parent_dev);
        if (pci_bus_allows_extended_config_space(parent_bus)) {
            bus->flags |= PCI_BUS_EXTENDED_CONFIG_SPACE;
        }
    }
}

static void pci_bus_unrealize(BusState *ybus)
{
    PCIBus *bus = PCI_BUS(ybus);
    yavo_remove_machine_init_done_notifier(&bus->machine_done);
    vmstate_unregister(nullptr, &vmstate_pcibus, bus);
}

static void pci_do_device_reset(PCIDevice *dev);

static void pcibus_reset_hold(Object *obj, ResetType type)
{
    PCIBus *bus = PCI_BUS(obj);
    for (int i = 0; i < PCI_DEVFN_MAX; ++i) {
        if (bus->devices[i]) {
            pci_do_device_reset(bus->devices[i]);
        }
    }
    for (int i = 0; i < bus->nirq; i++) {
        assert(bus->irq_count[i] == 0);
    }
}

static int pcibus_num(PCIBus *bus)
{
    if (pci_bus_is_root(bus)) {
        return 0;
    }
    return bus->parent_dev->config[PCI_SECONDARY_BUS];
}

static uint16_t pcibus_numa_node(PCIBus *bus)
{
    return NUMA_NODE_UNASSIGNED;
}

static void pci_bus_class_init(ObjectClass *klass, void *data)
{
    BusClass *k = BUS_CLASS(klass);
    PCIBusClass *pbc = PCI_BUS_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    k->get_dev_path = pcibus_get_dev_path;
    k->get_fw_dev_path = pcibus_get_fw_dev_path;
    k->print_dev = pcibus_dev_print;
    k->realize = pci_bus_realize;
    k->unrealize = pci_bus_unrealize;
    rc->phases.hold = pcibus_reset_hold;
    pbc->bus_num = pcibus_num;
    pbc->numa_node = pcibus_numa_node;
}

static void pcie_bus_class_init(ObjectClass *klass, void *data)
{
    BUS_CLASS(klass)->realize = pcie_bus_realize;
}

int pci_bus_num(PCIBus *bus)
{
    return PCI_BUS_GET_CLASS(bus)->bus_num(bus);
}

uint16_t pci_bus_numa_node(PCIBus *bus)
{
    return PCI_BUS_GET_CLASS(bus)->numa_node(bus);
}

bool pci_bus_is_express(const PCIBus *bus)
{
    return object_dynamic_cast(OBJECT(bus), TYPE_PCIE_BUS) != nullptr;
}

// ---------------------------------------------------------------------------
// Root buses and lines

static void pci_root_bus_internal_init(PCIBus *bus, DeviceState *parent, MemoryRegion *mem,
                                       MemoryRegion *io, uint8_t devfn_min)
{
    assert(PCI_FUNC(devfn_min) == 0);
    bus->devfn_min = devfn_min;
    bus->slot_reserved_mask = 0;
    bus->address_space_mem = mem;
    bus->address_space_io = io;
    bus->flags |= PCI_BUS_IS_ROOT;

    PCIHostBridge *host =
        (PCIHostBridge *)object_dynamic_cast(OBJECT(parent), TYPE_PCI_HOST_BRIDGE);
    if (host) {
        host->bus = bus;
        host->next = pci_host_bridges;
        pci_host_bridges = host;
    }
}

PCIBus *pci_root_bus_new(DeviceState *parent, const char *name, MemoryRegion *mem,
                         MemoryRegion *io, uint8_t devfn_min, const char *typename_)
{
    PCIBus *bus = PCI_BUS(ybus_new(typename_, parent, name));
    pci_root_bus_internal_init(bus, parent, mem, io, devfn_min);
    return bus;
}

void pci_root_bus_init(PCIBus *bus, size_t bus_size, DeviceState *parent, const char *name,
                       MemoryRegion *mem, MemoryRegion *io, uint8_t devfn_min,
                       const char *typename_)
{
    ybus_init(bus, bus_size, typename_, parent, name);
    pci_root_bus_internal_init(bus, parent, mem, io, devfn_min);
}

PCIBus *pci_register_root_bus(DeviceState *parent, const char *name, pci_set_irq_fn set_irq,
                              pci_map_irq_fn map_irq, void *irq_opaque, MemoryRegion *mem,
                              MemoryRegion *io, uint8_t devfn_min, int nirq,
                              const char *typename_)
{
    PCIBus *bus = pci_root_bus_new(parent, name, mem, io, devfn_min, typename_);
    pci_bus_irqs(bus, set_irq, irq_opaque, nirq);
    pci_bus_map_irqs(bus, map_irq);
    return bus;
}

void pci_root_bus_cleanup(PCIBus *bus)
{
    for (PCIHostBridge **pp = &pci_host_bridges; *pp; pp = &(*pp)->next) {
        if ((*pp)->bus == bus) {
            *pp = (*pp)->next;
            break;
        }
    }
    ybus_unrealize(&bus->yavo_bus);
}

void pci_unregister_root_bus(PCIBus *bus)
{
    pci_bus_irqs_cleanup(bus);
    pci_root_bus_cleanup(bus);
}

void pci_bus_irqs(PCIBus *bus, pci_set_irq_fn set_irq, void *irq_opaque, int nirq)
{
    assert(nirq >= 0);
    bus->set_irq = set_irq;
    bus->irq_opaque = irq_opaque;
    bus->nirq = nirq;
    g_free(bus->irq_count);
    bus->irq_count = g_new0(int32_t, nirq);
}

void pci_bus_map_irqs(PCIBus *bus, pci_map_irq_fn map_irq)
{
    bus->map_irq = map_irq;
}

void pci_bus_irqs_cleanup(PCIBus *bus)
{
    bus->set_irq = nullptr;
    bus->map_irq = nullptr;
    bus->irq_opaque = nullptr;
    bus->nirq = 0;
    g_free(bus->irq_count);
    bus->irq_count = nullptr;
}

void pci_bus_set_route_irq_fn(PCIBus *bus, pci_route_irq_fn route)
{
    assert(pci_bus_is_root(bus));
    bus->route_intx_to_irq = route;
}

uint32_t pci_bus_get_slot_reserved_mask(PCIBus *bus)
{
    return bus->slot_reserved_mask;
}

void pci_bus_set_slot_reserved_mask(PCIBus *bus, uint32_t mask)
{
    bus->slot_reserved_mask |= mask;
}

void pci_bus_clear_slot_reserved_mask(PCIBus *bus, uint32_t mask)
{
    bus->slot_reserved_mask &= ~mask;
}

void pci_bus_link_child(PCIBus *parent, PCIBus *child)
{
    assert(!child->sibling_owner);
    PCIBus **pp = &parent->child;
    while (*pp) {
        pp = &(*pp)->sibling_next;
    }
    *pp = child;
    child->sibling_next = nullptr;
    child->sibling_owner = parent;
}

void pci_bus_link_child_head(PCIBus *parent, PCIBus *child)
{
    assert(!child->sibling_owner);
    child->sibling_next = parent->child;
    parent->child = child;
    child->sibling_owner = parent;
}

void pci_bus_unlink_child(PCIBus *child)
{
    if (!child->sibling_owner) {
        return;
    }
    for (PCIBus **pp = &child->sibling_owner->child; *pp; pp = &(*pp)->sibling_next) {
        if (*pp == child) {
            *pp = child->sibling_next;
            break;
        }
    }
    child->sibling_next = nullptr;
    child->sibling_owner = nullptr;
}

// ---------------------------------------------------------------------------
// Bus queries and paths

PCIBus *pci_device_root_bus(const PCIDevice *d)
{
    PCIBus *bus = pci_get_bus(d);
    while (!pci_bus_is_root(bus)) {
        d = bus->parent_dev;
        bus = pci_get_bus(d);
    }
    return bus;
}

static PCIHostBridge *pci_root_bus_host(PCIBus *rootbus)
{
    return (PCIHostBridge *)object_dynamic_cast(OBJECT(rootbus->yavo_bus.parent),
                                                TYPE_PCI_HOST_BRIDGE);
}

const char *pci_root_bus_path(PCIDevice *dev)
{
    PCIBus *rootbus = pci_device_root_bus(dev);
    PCIHostBridge *host = pci_root_bus_host(rootbus);
    if (host) {
        PCIHostBridgeClass *hc = PCI_HOST_BRIDGE_GET_CLASS(host);
        if (hc->root_bus_path) {
            return hc->root_bus_path(host, rootbus);
        }
    }
    return rootbus->yavo_bus.name;
}

bool pci_bus_bypass_iommu(PCIBus *bus)
{
    PCIBus *rootbus = bus;
    if (!pci_bus_is_root(bus)) {
        rootbus = pci_device_root_bus(bus->parent_dev);
    }
    PCIHostBridge *host = pci_root_bus_host(rootbus);
    return host && host->bypass_iommu;
}

MemoryRegion *pci_address_space(PCIDevice *dev)
{
    return pci_get_bus(dev)->address_space_mem;
}

MemoryRegion *pci_address_space_io(PCIDevice *dev)
{
    return pci_get_bus(dev)->address_space_io;
}

char *pcibus_get_dev_path(DeviceState *dev)
{
    PCIDevice *d = (PCIDevice *)dev;
    GString *path = g_string_new(pci_root_bus_path(d));
    GSList *chain = nullptr;
    for (PCIDevice *t = d;;) {
        chain = g_slist_prepend(chain, t);
        PCIBus *bus = pci_get_bus(t);
        if (pci_bus_is_root(bus)) {
            break;
        }
        t = bus->parent_dev;
    }
    for (GSList *l = chain; l; l = l->next) {
        PCIDevice *t = (PCIDevice *)l->data;
        g_string_append_printf(path, ":%02x.%x", PCI_SLOT(t->devfn), PCI_FUNC(t->devfn));
    }
    g_slist_free(chain);
    return g_string_free(path, false);
}

static const PCIClassDesc pci_class_descriptions[] = {
    {0x0001, "VGA controller", "display", 0},
    {0x0100, "SCSI controller", "scsi", 0},
    {0x0101, "IDE controller", "ide", 0},
    {0x0102, "Floppy controller", "fdc", 0},
    {0x0103, "IPI controller", "ipi", 0},
    {0x0104, "RAID controller", "raid", 0},
    {0x0106, "SATA controller", nullptr, 0},
    {0x0107, "SAS controller", nullptr, 0},
    {0x0180, "Storage controller", nullptr, 0},
    {0x0200, "Ethernet controller", "ethernet", 0},
    {0x0201, "Token Ring controller", "token-ring", 0},
    {0x0202, "FDDI controller", "fddi", 0},
    {0x0203, "ATM controller", "atm", 0},
    {0x0280, "Network controller", nullptr, 0},
    {0x0300, "VGA controller", "display", 0x00ff},
    {0x0301, "XGA controller", nullptr, 0},
    {0x0302, "3D controller", nullptr, 0},
    {0x0380, "Display controller", nullptr, 0},
    {0x0400, "Video controller", "video", 0},
    {0x0401, "Audio controller", "sound", 0},
    {0x0402, "Phone", nullptr, 0},
    {0x0403, "Audio controller", "sound", 0},
    {0x0480, "Multimedia controller", nullptr, 0},
    {0x0500, "RAM controller", "memory", 0},
    {0x0501, "Flash controller", "flash", 0},
    {0x0580, "Memory controller", nullptr, 0},
    {0x0600, "Host bridge", "host", 0},
    {0x0601, "ISA bridge", "isa", 0},
    {0x0602, "EISA bridge", "eisa", 0},
    {0x0603, "MC bridge", "mca", 0},
    {0x0604, "PCI bridge", "pci-bridge", 0},
    {0x0605, "PCMCIA bridge", "pcmcia", 0},
    {0x0606, "NUBUS bridge", "nubus", 0},
    {0x0607, "CARDBUS bridge", "cardbus", 0},
    {0x0608, "RACEWAY bridge", nullptr, 0},
    {0x0680, "Bridge", nullptr, 0},
    {0x0700, "Serial port", "serial", 0},
    {0x0701, "Parallel port", "parallel", 0},
    {0x0800, "Interrupt controller", "interrupt-controller", 0},
    {0x0801, "DMA controller", "dma-controller", 0},
    {0x0802, "Timer", "timer", 0},
    {0x0803, "RTC", "rtc", 0},
    {0x0900, "Keyboard", "keyboard", 0},
    {0x0901, "Pen", "pen", 0},
    {0x0902, "Mouse", "mouse", 0},
    {0x0A00, "Dock station", "dock", 0x00ff},
    {0x0B00, "i386 cpu", "cpu", 0x00ff},
    {0x0c00, "Firewire controller", "firewire", 0},
    {0x0c01, "Access bus controller", "access-bus", 0},
    {0x0c02, "SSA controller", "ssa", 0},
    {0x0c03, "USB controller", "usb", 0},
    {0x0c04, "Fibre channel controller", "fibre-channel", 0},
    {0x0c05, "SMBus", nullptr, 0},
    {0, nullptr, nullptr, 0},
};

const PCIClassDesc *get_class_desc(int class_id)
{
    const PCIClassDesc *desc = pci_class_descriptions;
    while (desc->desc && desc->class_id != class_id) {
        desc++;
    }
    return desc;
}

static const char *pci_dev_fw_name(PCIDevice *d, char *buf, int len)
{
    uint16_t class_id = pci_get_word(d->config + PCI_CLASS_DEVICE);
    const PCIClassDesc *desc = pci_class_descriptions;
    while (desc->desc &&
           (class_id & ~desc->fw_ign_bits) != (desc->class_id & ~desc->fw_ign_bits)) {
        desc++;
    }
    if (desc->desc && desc->fw_name) {
        return desc->fw_name;
    }
    snprintf(buf, len, "pci%04x,%04x", pci_get_word(d->config + PCI_VENDOR_ID),
             pci_get_word(d->config + PCI_DEVICE_ID));
    return buf;
}

char *pcibus_get_fw_dev_path(DeviceState *dev)
{
    PCIDevice *d = (PCIDevice *)dev;
    char name[33];
    int has_func = !!PCI_FUNC(d->devfn);
    return g_strdup_printf("%s@%x%s%.*x", pci_dev_fw_name(d, name, sizeof(name)),
                           PCI_SLOT(d->devfn), has_func ? "," : "", has_func, PCI_FUNC(d->devfn));
}

// ---------------------------------------------------------------------------
// Bus numbers, lookup and walks

void pci_bus_range(PCIBus *bus, int *min_bus, int *max_bus)
{
    *min_bus = *max_bus = pci_bus_num(bus);
    for (int i = 0; i < PCI_DEVFN_MAX; ++i) {
        PCIDevice *dev = bus->devices[i];
        if (dev && pci_is_bridge(dev)) {
            *min_bus = MIN(*min_bus, (int)dev->config[PCI_SECONDARY_BUS]);
            *max_bus = MAX(*max_bus, (int)dev->config[PCI_SUBORDINATE_BUS]);
        }
    }
}

static bool pci_secondary_bus_in_range(PCIDevice *dev, int bus_num)
{
    return !(pci_get_word(dev->config + PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_BUS_RESET) &&
           dev->config[PCI_SECONDARY_BUS] <= bus_num &&
           bus_num <= dev->config[PCI_SUBORDINATE_BUS];
}

static bool pci_root_bus_in_range(PCIBus *bus, int bus_num)
{
    for (int i = 0; i < PCI_DEVFN_MAX; ++i) {
        PCIDevice *dev = bus->devices[i];
        if (dev && pci_is_bridge(dev) && pci_secondary_bus_in_range(dev, bus_num)) {
            return true;
        }
    }
    return false;
}

PCIBus *pci_find_bus_nr(PCIBus *bus, int bus_num)
{
    if (!bus) {
        return nullptr;
    }
    if (pci_bus_num(bus) == bus_num) {
        return bus;
    }
    if (!pci_bus_is_root(bus) && !pci_secondary_bus_in_range(bus->parent_dev, bus_num)) {
        return nullptr;
    }
    // Each step goes one bus down the tree, so the walk ends.
    for (PCIBus *sec; bus; bus = sec) {
        for (sec = bus->child; sec; sec = sec->sibling_next) {
            if (pci_bus_num(sec) == bus_num) {
                return sec;
            }
            if (pci_bus_is_root(sec)) {
                if (pci_root_bus_in_range(sec, bus_num)) {
                    break;
                }
            } else if (pci_secondary_bus_in_range(sec->parent_dev, bus_num)) {
                break;
            }
        }
    }
    return nullptr;
}

PCIDevice *pci_find_device(PCIBus *bus, int bus_num, uint8_t devfn)
{
    bus = pci_find_bus_nr(bus, bus_num);
    return bus ? bus->devices[devfn] : nullptr;
}

int pci_ydev_find_device(const char *id, PCIDevice **pdev)
{
    int rc = -ENODEV;
    for (PCIHostBridge *host = pci_host_bridges; host; host = host->next) {
        DeviceState *ds = ydev_find_recursive(&host->bus->yavo_bus, id);
        if (!ds) {
            continue;
        }
        PCIDevice *d = (PCIDevice *)object_dynamic_cast(OBJECT(ds), TYPE_PCI_DEVICE);
        if (d) {
            *pdev = d;
            return 0;
        }
        rc = -EINVAL;
    }
    return rc;
}

bool pcie_has_upstream_port(PCIDevice *dev)
{
    PCIDevice *parent = pci_get_bus(dev)->parent_dev;
    if (!parent) {
        return false;
    }
    uint8_t type = pcie_cap_get_type(parent);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM;
}

// Function 0 of the slot of `devfn` on the device's bus; below a Root or
// Downstream Port the only slot is 0.
static PCIDevice *pci_function_0_of(PCIDevice *dev, int devfn)
{
    PCIBus *bus = pci_get_bus(dev);
    if (pcie_has_upstream_port(dev)) {
        return bus->devices[0];
    }
    return bus->devices[PCI_DEVFN(PCI_SLOT(devfn), 0)];
}

PCIDevice *pci_get_function_0(PCIDevice *dev)
{
    return pci_function_0_of(dev, dev->devfn);
}

void pci_for_each_device_under_bus(PCIBus *bus, pci_bus_dev_fn *fn, void *opaque)
{
    for (int d = 0; d < PCI_DEVFN_MAX; d++) {
        if (bus->devices[d]) {
            fn(bus, bus->devices[d], opaque);
        }
    }
}

void pci_for_each_device_under_bus_reverse(PCIBus *bus, pci_bus_dev_fn *fn, void *opaque)
{
    for (int d = PCI_DEVFN_MAX - 1; d >= 0; d--) {
        if (bus->devices[d]) {
            fn(bus, bus->devices[d], opaque);
        }
    }
}

void pci_for_each_device(PCIBus *bus, int bus_num, pci_bus_dev_fn *fn, void *opaque)
{
    bus = pci_find_bus_nr(bus, bus_num);
    if (bus) {
        pci_for_each_device_under_bus(bus, fn, opaque);
    }
}

void pci_for_each_device_reverse(PCIBus *bus, int bus_num, pci_bus_dev_fn *fn, void *opaque)
{
    bus = pci_find_bus_nr(bus, bus_num);
    if (bus) {
        pci_for_each_device_under_bus_reverse(bus, fn, opaque);
    }
}

void pci_for_each_bus_depth_first(PCIBus *bus, pci_bus_ret_fn *begin, pci_bus_fn *end,
                                  void *parent_state)
{
    void *state = begin ? begin(bus, parent_state) : parent_state;
    for (PCIBus *sec = bus->child; sec; sec = sec->sibling_next) {
        pci_for_each_bus_depth_first(sec, begin, end, state);
    }
    if (end) {
        end(bus, state);
    }
}

// ---------------------------------------------------------------------------
// Requester IDs and the IOMMU hook

static PCIReqIDCache pci_req_id_cache_get(PCIDevice *dev)
{
    PCIReqIDCache cache = {dev, PCI_REQ_ID_BDF};
    while (!pci_bus_is_root(pci_get_bus(dev))) {
        PCIDevice *parent = pci_get_bus(dev)->parent_dev;
        if (pci_is_express(parent)) {
            if (pcie_cap_get_type(parent) == PCI_EXP_TYPE_PCI_BRIDGE) {
                cache.type = PCI_REQ_ID_SECONDARY_BUS;
                cache.dev = dev;
            }
        } else {
            cache.type = PCI_REQ_ID_BDF;
            cache.dev = parent;
        }
        dev = parent;
    }
    return cache;
}

uint16_t pci_req_id_cache_extract(PCIReqIDCache *cache)
{
    switch (cache->type) {
    case PCI_REQ_ID_BDF:
        return PCI_BUILD_BDF(pci_bus_num(pci_get_bus(cache->dev)), cache->dev->devfn);
    case PCI_REQ_ID_SECONDARY_BUS:
        return PCI_BUILD_BDF(pci_bus_num(pci_get_bus(cache->dev)), 0);
    default:
        error_report("Invalid PCI requester ID cache type: %d", cache->type);
        exit(1);
    }
}

uint16_t pci_requester_id(PCIDevice *dev)
{
    return pci_req_id_cache_extract(&dev->requester_cache);
}

static void pci_device_get_iommu_bus_devfn(PCIDevice *dev, PCIBus **piommu_bus,
                                           PCIBus **aliased_bus, int *aliased_devfn)
{
    PCIBus *bus = pci_get_bus(dev);
    PCIBus *iommu_bus = bus;
    int devfn = dev->devfn;

    while (!iommu_bus->iommu_ops && iommu_bus->parent_dev) {
        PCIBus *parent_bus = pci_get_bus(iommu_bus->parent_dev);
        // Conventional PCI takes the ID of the bridge that forwards the
        // transaction; a PCI Express to PCI bridge uses its secondary bus
        // with devfn 0.
        if (!pci_bus_is_express(iommu_bus)) {
            PCIDevice *parent = iommu_bus->parent_dev;
            if (pcie_cap_get_type(parent) == PCI_EXP_TYPE_PCI_BRIDGE) {
                devfn = PCI_DEVFN(0, 0);
                bus = iommu_bus;
            } else {
                devfn = parent->devfn;
                bus = parent_bus;
            }
        }
        if (pci_bus_is_root(iommu_bus) && pci_bus_is_express(iommu_bus) &&
            parent_bus->iommu_per_bus) {
            break;
        }
        iommu_bus = parent_bus;
    }
    if (!iommu_bus->iommu_ops || pci_bus_bypass_iommu(bus)) {
        iommu_bus = nullptr;
    }
    *piommu_bus = iommu_bus;
    if (aliased_bus) {
        *aliased_bus = bus;
    }
    if (aliased_devfn) {
        *aliased_devfn = devfn;
    }
}

GuestAddressSpace *pci_device_iommu_address_space(PCIDevice *dev)
{
    PCIBus *iommu_bus, *bus;
    int devfn;
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, &bus, &devfn);
    if (iommu_bus) {
        return iommu_bus->iommu_ops->get_address_space(bus, iommu_bus->iommu_opaque, devfn);
    }
    return &address_space_memory;
}

bool pci_device_set_iommu_device(PCIDevice *dev, HostIOMMUDevice *hiod, Error **errp)
{
    PCIBus *iommu_bus, *aliased_bus;
    int aliased_devfn;
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, &aliased_bus, &aliased_devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->set_iommu_device) {
        return true;
    }
    // The host IOMMU device record keeps the alias once that record type
    // is in the tree; the callback is called with the device's own ID.
    (void)aliased_bus;
    (void)aliased_devfn;
    return iommu_bus->iommu_ops->set_iommu_device(pci_get_bus(dev), iommu_bus->iommu_opaque,
                                                  dev->devfn, hiod, errp);
}

void pci_device_unset_iommu_device(PCIDevice *dev)
{
    PCIBus *iommu_bus;
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, nullptr, nullptr);
    if (iommu_bus && iommu_bus->iommu_ops->unset_iommu_device) {
        iommu_bus->iommu_ops->unset_iommu_device(pci_get_bus(dev), iommu_bus->iommu_opaque,
                                                 dev->devfn);
    }
}

uint64_t pci_device_get_viommu_flags(PCIDevice *dev)
{
    PCIBus *iommu_bus;
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, nullptr, nullptr);
    if (iommu_bus && iommu_bus->iommu_ops->get_viommu_flags) {
        return iommu_bus->iommu_ops->get_viommu_flags(iommu_bus->iommu_opaque);
    }
    return 0;
}

int pci_iommu_get_iotlb_info(PCIDevice *dev, uint8_t *addr_width, uint32_t *min_page_size)
{
    PCIBus *iommu_bus;
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, nullptr, nullptr);
    if (iommu_bus && iommu_bus->iommu_ops->get_iotlb_info) {
        iommu_bus->iommu_ops->get_iotlb_info(iommu_bus->iommu_opaque, addr_width, min_page_size);
        return 0;
    }
    return -ENODEV;
}

bool pci_device_iommu_msi_direct_gpa(PCIDevice *dev, hwaddr *out_doorbell)
{
    PCIBus *iommu_bus, *bus;
    int devfn;
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, &bus, &devfn);
    if (iommu_bus && iommu_bus->iommu_ops->get_msi_direct_gpa) {
        *out_doorbell =
            iommu_bus->iommu_ops->get_msi_direct_gpa(bus, iommu_bus->iommu_opaque, devfn);
        return true;
    }
    return false;
}

static bool hook_says(bool (*hook)(const PCIDevice *), const PCIDevice *dev)
{
    return hook && hook(dev);
}

// The gate of the PASID-tagged services: -EPERM for a PASID the device
// did not enable.
static bool pasid_refused(PCIDevice *dev, uint32_t pasid)
{
    return pasid != PCI_NO_PASID && !hook_says(pci_core_hooks.pasid_enabled, dev);
}

int pci_iommu_init_iotlb_notifier(PCIDevice *dev, IommuEventNotifier *n,
                                  void (*fn)(IommuEventNotifier *, IommuTranslation *),
                                  void *opaque)
{
    PCIBus *iommu_bus, *bus;
    int devfn;
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, &bus, &devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->init_iotlb_notifier) {
        return -ENODEV;
    }
    iommu_bus->iommu_ops->init_iotlb_notifier(bus, iommu_bus->iommu_opaque, devfn, n, fn, opaque);
    return 0;
}

int pci_iommu_register_iotlb_notifier(PCIDevice *dev, uint32_t pasid, IommuEventNotifier *n)
{
    if (pasid_refused(dev, pasid)) {
        return -EPERM;
    }
    PCIBus *iommu_bus, *bus;
    int devfn;
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, &bus, &devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->register_iotlb_notifier) {
        return -ENODEV;
    }
    iommu_bus->iommu_ops->register_iotlb_notifier(bus, iommu_bus->iommu_opaque, devfn, pasid, n);
    return 0;
}

int pci_iommu_unregister_iotlb_notifier(PCIDevice *dev, uint32_t pasid, IommuEventNotifier *n)
{
    if (pasid_refused(dev, pasid)) {
        return -EPERM;
    }
    PCIBus *iommu_bus, *bus;
    int devfn;
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, &bus, &devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->unregister_iotlb_notifier) {
        return -ENODEV;
    }
    iommu_bus->iommu_ops->unregister_iotlb_notifier(bus, iommu_bus->iommu_opaque, devfn, pasid,
                                                    n);
    return 0;
}

ssize_t pci_ats_request_translation(PCIDevice *dev, uint32_t pasid, bool priv_req, bool exec_req,
                                    hwaddr addr, size_t length, bool no_write,
                                    IommuTranslation *result, size_t result_length,
                                    uint32_t *err_count)
{
    if (!dev->is_bus_master || pasid_refused(dev, pasid)) {
        return -EPERM;
    }
    if (result_length == 0) {
        return -ENOSPC;
    }
    if (!hook_says(pci_core_hooks.ats_enabled, dev) ||
        (priv_req && !hook_says(pci_core_hooks.pasid_priv_enabled, dev))) {
        return -EPERM;
    }
    PCIBus *iommu_bus, *bus;
    int devfn;
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, &bus, &devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->ats_request_translation) {
        return -ENODEV;
    }
    return iommu_bus->iommu_ops->ats_request_translation(bus, iommu_bus->iommu_opaque, devfn,
                                                         pasid, priv_req, exec_req, addr, length,
                                                         no_write, result, result_length,
                                                         err_count);
}

int pci_pri_register_notifier(PCIDevice *dev, uint32_t pasid, void *notifier)
{
    if (!dev->is_bus_master || pasid_refused(dev, pasid)) {
        return -EPERM;
    }
    PCIBus *iommu_bus, *bus;
    int devfn;
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, &bus, &devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->pri_register_notifier) {
        return -ENODEV;
    }
    iommu_bus->iommu_ops->pri_register_notifier(bus, iommu_bus->iommu_opaque, devfn, pasid,
                                                notifier);
    return 0;
}

void pci_pri_unregister_notifier(PCIDevice *dev, uint32_t pasid)
{
    PCIBus *iommu_bus, *bus;
    int devfn;
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, &bus, &devfn);
    if (iommu_bus && iommu_bus->iommu_ops->pri_unregister_notifier) {
        iommu_bus->iommu_ops->pri_unregister_notifier(bus, iommu_bus->iommu_opaque, devfn, pasid);
    }
}

int pci_pri_request_page(PCIDevice *dev, uint32_t pasid, bool priv_req, bool exec_req, hwaddr addr,
                         bool lpig, uint16_t prgi, bool is_read, bool is_write)
{
    if (!dev->is_bus_master || pasid_refused(dev, pasid) ||
        !hook_says(pci_core_hooks.pri_enabled, dev)) {
        return -EPERM;
    }
    PCIBus *iommu_bus, *bus;
    int devfn;
    pci_device_get_iommu_bus_devfn(dev, &iommu_bus, &bus, &devfn);
    if (!iommu_bus || !iommu_bus->iommu_ops->pri_request_page) {
        return -ENODEV;
    }
    return iommu_bus->iommu_ops->pri_request_page(bus, iommu_bus->iommu_opaque, devfn, pasid,
                                                  priv_req, exec_req, addr, lpig, prgi, is_read,
                                                  is_write);
}

void pci_setup_iommu(PCIBus *bus, const PCIIOMMUCallbacks *ops, void *opaque)
{
    assert(ops);
    assert(ops->get_address_space);
    bus->iommu_ops = ops;
    bus->iommu_opaque = opaque;
}

bool pci_setup_iommu_per_bus(PCIBus *bus, const PCIIOMMUCallbacks *ops, void *opaque,
                             Error **errp)
{
    if (bus->iommu_per_bus) {
        error_setg(errp, "An iommu is already attached to this bus");
        return false;
    }
    pci_setup_iommu(bus, ops, opaque);
    bus->iommu_per_bus = true;
    return true;
}

// ---------------------------------------------------------------------------
// INTx

static inline int pci_irq_state(PCIDevice *d, int irq_num)
{
    return (d->irq_state >> irq_num) & 0x1;
}

void pci_change_irq_level(PCIDevice *pci_dev, int irq_num, int change);

void pci_change_irq_level(PCIDevice *pci_dev, int irq_num, int change)
{
    PCIBus *bus;
    for (;;) {
        int dev_irq = irq_num;
        bus = pci_get_bus(pci_dev);
        assert(bus->map_irq);
        irq_num = bus->map_irq(pci_dev, irq_num);
        trace_pci_route_irq(dev_irq, dev_path_or_empty(pci_dev), irq_num,
                            bus->parent_dev ? dev_path_or_empty(bus->parent_dev) : "root-complex");
        if (bus->set_irq) {
            break;
        }
        pci_dev = bus->parent_dev;
        assert(pci_dev);
    }
    assert(irq_num >= 0 && irq_num < bus->nirq);
    bus->irq_count[irq_num] += change;
    bus->set_irq(bus->irq_opaque, irq_num, bus->irq_count[irq_num] != 0);
}

int pci_bus_get_irq_level(PCIBus *bus, int irq_num)
{
    assert(irq_num >= 0 && irq_num < bus->nirq);
    return !!bus->irq_count[irq_num];
}

void pci_irq_handler(void *opaque, int irq_num, int level)
{
    PCIDevice *pci_dev = (PCIDevice *)opaque;
    assert(irq_num >= 0 && irq_num < PCI_NUM_PINS);
    assert(level == 0 || level == 1);
    int change = level - pci_irq_state(pci_dev, irq_num);
    if (!change) {
        return;
    }
    pci_dev->irq_state = (uint8_t)((pci_dev->irq_state & ~(1 << irq_num)) | (level << irq_num));
    if (pci_dev->irq_state) {
        pci_dev->config[PCI_STATUS] |= PCI_STATUS_INTERRUPT;
    } else {
        pci_dev->config[PCI_STATUS] &= ~PCI_STATUS_INTERRUPT;
    }
    if (pci_irq_disabled(pci_dev)) {
        return;
    }
    pci_change_irq_level(pci_dev, irq_num, change);
}

static inline int pci_intx(PCIDevice *pci_dev)
{
    return pci_get_byte(pci_dev->config + PCI_INTERRUPT_PIN) - 1;
}

void pci_set_irq(PCIDevice *pci_dev, int level)
{
    int intx = pci_intx(pci_dev);
    assert(intx >= 0 && intx < PCI_NUM_PINS);
    pci_irq_handler(pci_dev, intx, level);
}

static void pci_irq_line_handler(void *opaque, int n, int level)
{
    pci_set_irq((PCIDevice *)opaque, level);
}

yavo_irq pci_allocate_irq(PCIDevice *pci_dev)
{
    return yavo_allocate_irq(pci_irq_line_handler, pci_dev, 0);
}

void pci_device_deassert_intx(PCIDevice *dev)
{
    for (int i = 0; i < PCI_NUM_PINS; ++i) {
        pci_irq_handler(dev, i, 0);
    }
}

int pci_swizzle_map_irq_fn(PCIDevice *pci_dev, int pin)
{
    return (pin + PCI_SLOT(pci_dev->devfn)) % PCI_NUM_PINS;
}

PCIINTxRoute pci_device_route_intx_to_irq(PCIDevice *dev, int pin)
{
    PCIBus *bus;
    do {
        int dev_irq = pin;
        bus = pci_get_bus(dev);
        assert(bus->map_irq);
        pin = bus->map_irq(dev, pin);
        trace_pci_route_irq(dev_irq, dev_path_or_empty(dev), pin,
                            pci_bus_is_root(bus) ? "root-complex"
                                                 : dev_path_or_empty(bus->parent_dev));
        dev = bus->parent_dev;
    } while (dev);

    if (!bus->route_intx_to_irq) {
        error_report("PCI: Bug - unimplemented PCI INTx routing (%s)",
                     object_get_typename(OBJECT(bus->yavo_bus.parent)));
        return PCIINTxRoute{PCI_INTX_DISABLED, -1};
    }
    return bus->route_intx_to_irq(bus->irq_opaque, pin);
}

bool pci_intx_route_changed(PCIINTxRoute *old_route, PCIINTxRoute *new_route)
{
    return old_route->mode != new_route->mode || old_route->irq != new_route->irq;
}

void pci_bus_fire_intx_routing_notifier(PCIBus *bus)
{
    for (int i = 0; i < PCI_DEVFN_MAX; ++i) {
        PCIDevice *dev = bus->devices[i];
        if (dev && dev->intx_routing_notifier) {
            dev->intx_routing_notifier(dev);
        }
    }
    for (PCIBus *sec = bus->child; sec; sec = sec->sibling_next) {
        pci_bus_fire_intx_routing_notifier(sec);
    }
}

void pci_device_set_intx_routing_notifier(PCIDevice *dev, PCIINTxRoutingNotifier *notifier)
{
    dev->intx_routing_notifier = notifier;
}

// ---------------------------------------------------------------------------
// Reset and power

static void pci_do_device_reset(PCIDevice *dev)
{
    if ((dev->cap_present & YAVO_PCI_SKIP_RESET_ON_CPR) && cpr_is_incoming()) {
        return;
    }
    pci_device_deassert_intx(dev);
    assert(dev->irq_state == 0);

    pci_word_test_and_clear_mask(dev->config + PCI_COMMAND,
                                 pci_get_word(dev->wmask + PCI_COMMAND) |
                                     pci_get_word(dev->w1cmask + PCI_COMMAND));
    pci_word_test_and_clear_mask(dev->config + PCI_STATUS,
                                 pci_get_word(dev->wmask + PCI_STATUS) |
                                     pci_get_word(dev->w1cmask + PCI_STATUS));
    // Bus mastering is off after reset: the DMA window closes with it.
    pci_set_bus_master(dev, false);
    dev->config[PCI_CACHE_LINE_SIZE] = 0;
    dev->config[PCI_INTERRUPT_LINE] &=
        (uint8_t)~(dev->wmask[PCI_INTERRUPT_LINE] | dev->w1cmask[PCI_INTERRUPT_LINE]);
    if (dev->cap_present & YAVO_PCI_CAP_PM) {
        pci_word_test_and_clear_mask(dev->config + dev->pm_cap + PCI_PM_CTRL,
                                     PCI_PM_CTRL_STATE_MASK);
    }
    if (!pci_is_vf(dev)) {
        for (int r = 0; r < PCI_NUM_REGIONS; ++r) {
            PCIBarRegion *region = &dev->bar_regions[r];
            if (!region->size) {
                continue;
            }
            if (!(region->type & PCI_BASE_ADDRESS_SPACE_IO) &&
                (region->type & PCI_BASE_ADDRESS_MEM_TYPE_64)) {
                pci_set_quad(dev->config + pci_bar(dev, r), region->type);
            } else {
                pci_set_long(dev->config + pci_bar(dev, r), region->type);
            }
        }
    }
    pci_update_mappings(dev);
    msi_reset(dev);
    if (pci_core_hooks.msix_reset) {
        pci_core_hooks.msix_reset(dev);
    }
    if (pci_core_hooks.sriov_pf_reset) {
        pci_core_hooks.sriov_pf_reset(dev);
    }
}

void pci_device_reset(PCIDevice *dev)
{
    device_cold_reset(&dev->parent_obj);
    pci_do_device_reset(dev);
}

void pci_set_enabled(PCIDevice *d, bool state)
{
    if (d->enabled == state) {
        return;
    }
    d->enabled = state;
    pci_update_mappings(d);
    pci_set_bus_master(d, (pci_get_word(d->config + PCI_COMMAND) & PCI_COMMAND_MASTER) && state);
    if (d->parent_obj.realized) {
        pci_device_reset(d);
    }
}

void pci_set_power(PCIDevice *d, bool state)
{
    if (!pci_is_vf(d)) {
        pci_set_enabled(d, state);
    }
}

// ---------------------------------------------------------------------------
// Realize and unrealize

static bool pci_bus_devfn_available(PCIBus *bus, int devfn)
{
    return !bus->devices[devfn];
}

static bool pci_bus_devfn_reserved(PCIBus *bus, int devfn)
{
    return bus->slot_reserved_mask & (1u << PCI_SLOT(devfn));
}

static void pci_config_alloc(PCIDevice *d)
{
    size_t size = pci_config_size(d);
    d->config = (uint8_t *)g_malloc0(size);
    d->cmask = (uint8_t *)g_malloc0(size);
    d->wmask = (uint8_t *)g_malloc0(size);
    d->w1cmask = (uint8_t *)g_malloc0(size);
    d->used_map = (uint8_t *)g_malloc0(size);
}

static void pci_config_free(PCIDevice *d)
{
    g_free(d->config);
    g_free(d->cmask);
    g_free(d->wmask);
    g_free(d->w1cmask);
    g_free(d->used_map);
    d->config = d->cmask = d->wmask = d->w1cmask = d->used_map = nullptr;
}

static bool pci_init_multifunction(PCIBus *bus, PCIDevice *dev, Error **errp)
{
    uint8_t slot = PCI_SLOT(dev->devfn);
    if (PCI_FUNC(dev->devfn)) {
        PCIDevice *f0 = bus->devices[PCI_DEVFN(slot, 0)];
        if (f0 && !(f0->cap_present & YAVO_PCI_CAP_MULTIFUNCTION)) {
            error_setg(errp, "PCI: single function device can't be populated in function %x.%x",
                       slot, PCI_FUNC(dev->devfn));
            return false;
        }
        return true;
    }
    if (dev->cap_present & YAVO_PCI_CAP_MULTIFUNCTION) {
        return true;
    }
    for (int func = 1; func < PCI_FUNC_MAX; ++func) {
        PCIDevice *d = bus->devices[PCI_DEVFN(slot, func)];
        if (d && !pci_is_vf(d)) {
            error_setg(errp, "PCI: %x.0 indicates single function, but %x.%x is already populated.",
                       slot, slot, func);
            return false;
        }
    }
    return true;
}

static void do_pci_unregister_device(PCIDevice *pci_dev)
{
    PCIBus *bus = pci_get_bus(pci_dev);
    if (pci_dev->devfn >= 0 && pci_dev->devfn < PCI_DEVFN_MAX &&
        bus->devices[pci_dev->devfn] == pci_dev) {
        bus->devices[pci_dev->devfn] = nullptr;
    }
    pci_config_free(pci_dev);
    if (memory_region_is_mapped(&pci_dev->bus_master_alias)) {
        memory_region_del_subregion(&pci_dev->bus_master_container, &pci_dev->bus_master_alias);
    }
    address_space_destroy(&pci_dev->bus_master_space);
}

static bool do_pci_register_device(PCIDevice *pci_dev, const char *name, int devfn, Error **errp)
{
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(pci_dev);
    PCIBus *bus = pci_get_bus(pci_dev);
    DeviceState *dev = &pci_dev->parent_obj;

    if (pci_bus_is_root(bus) && bus->parent_dev && !pci_is_bridge(pci_dev)) {
        error_setg(errp, "PCI: Only PCI/PCIe bridges can be plugged into %s",
                   bus->parent_dev->name);
        return false;
    }

    assert(devfn < PCI_DEVFN_MAX);
    if (devfn < 0) {
        for (devfn = bus->devfn_min; devfn < PCI_DEVFN_MAX; devfn += PCI_FUNC_MAX) {
            if (pci_bus_devfn_available(bus, devfn) && !pci_bus_devfn_reserved(bus, devfn)) {
                break;
            }
        }
        if (devfn >= PCI_DEVFN_MAX) {
            error_setg(errp, "PCI: no slot/function available for %s, all in use or reserved",
                       name);
            return false;
        }
    } else if (pci_bus_devfn_reserved(bus, devfn)) {
        error_setg(errp, "PCI: slot %d function %d not available for %s, reserved",
                   PCI_SLOT(devfn), PCI_FUNC(devfn), name);
        return false;
    } else if (!pci_bus_devfn_available(bus, devfn)) {
        PCIDevice *occupant = bus->devices[devfn];
        error_setg(errp, "PCI: slot %d function %d not available for %s, in use by %s,id=%s",
                   PCI_SLOT(devfn), PCI_FUNC(devfn), name, occupant->name,
                   occupant->parent_obj.id ? occupant->parent_obj.id : "");
        return false;
    }

    // Populating function 0 makes the guest scan the other functions of the
    // slot, so a hot-plugged function must come before function 0.
    if (dev->hotplugged && !pci_is_vf(pci_dev)) {
        PCIDevice *f0 = pci_function_0_of(pci_dev, devfn);
        if (f0) {
            error_setg(errp,
                       "PCI: slot %d function 0 already occupied by %s, new func %s cannot be "
                       "exposed to guest.",
                       PCI_SLOT(f0->devfn), f0->name, name);
            return false;
        }
    }

    pci_dev->devfn = devfn;
    pci_dev->requester_cache = pci_req_id_cache_get(pci_dev);
    pstrcpy(pci_dev->name, sizeof(pci_dev->name), name);

    memory_region_init(&pci_dev->bus_master_container, OBJECT(pci_dev), "bus master container",
                       UINT64_MAX);
    address_space_init(&pci_dev->bus_master_space, &pci_dev->bus_master_container,
                       pci_dev->name);
    pci_dev->bus_master_space.max_bounce_buffer_size = pci_dev->max_bounce_buffer_size;
    pci_dev->irq_state = 0;
    pci_config_alloc(pci_dev);
    pci_init_config_masks(pci_dev);

    if (!pci_is_vf(pci_dev) && !pci_init_multifunction(bus, pci_dev, errp)) {
        do_pci_unregister_device(pci_dev);
        return false;
    }

    pci_dev->config_read = pc->config_read ? pc->config_read : pci_default_read_config;
    pci_dev->config_write = pc->config_write ? pc->config_write : pci_default_write_config;
    bus->devices[devfn] = pci_dev;
    pci_dev->version_id = 2;

    PCIBus *iommu_bus, *alias_bus;
    int alias_devfn;
    pci_device_get_iommu_bus_devfn(pci_dev, &iommu_bus, &alias_bus, &alias_devfn);
    if (iommu_bus && iommu_bus->iommu_ops->accepts_device &&
        !iommu_bus->iommu_ops->accepts_device(alias_bus, iommu_bus->iommu_opaque, alias_devfn,
                                              errp)) {
        do_pci_unregister_device(pci_dev);
        return false;
    }

    if (phase_check(PHASE_MACHINE_READY)) {
        pci_init_bus_master(pci_dev);
    }
    return true;
}

static void pci_unregister_io_regions(PCIDevice *pci_dev)
{
    memory_region_transaction_begin();
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        PCIBarRegion *r = &pci_dev->bar_regions[i];
        if (!r->size || r->addr == PCI_BAR_UNMAPPED) {
            continue;
        }
        memory_region_del_subregion(r->address_space, r->memory);
        r->addr = PCI_BAR_UNMAPPED;
    }
    memory_region_transaction_commit();
    pci_unregister_vga(pci_dev);
}

static void pci_ydev_unrealize(DeviceState *dev)
{
    PCIDevice *pci_dev = PCI_DEVICE(dev);
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(pci_dev);

    pci_unregister_io_regions(pci_dev);
    pci_del_option_rom(pci_dev);
    if (pci_core_hooks.sriov_unregister) {
        pci_core_hooks.sriov_unregister(pci_dev);
    }
    if (pc->exit) {
        pc->exit(pci_dev);
    }
    pci_device_deassert_intx(pci_dev);
    do_pci_unregister_device(pci_dev);
    pci_dev->msi_trigger = nullptr;
    pci_release_acpi_index(pci_dev);
}

// Whether the function has an ARI extended capability.
static bool pcie_has_ari_capability(PCIDevice *d)
{
    uint32_t size = pci_config_size(d);
    uint16_t off = PCI_CONFIG_SPACE_SIZE;
    for (int n = 0; off >= PCI_CONFIG_SPACE_SIZE && off + 4u <= size && n < 1024; n++) {
        uint32_t header = pci_get_long(d->config + off);
        if (!header) {
            break;
        }
        if ((header & 0xffff) == 0x0e) {
            return true;
        }
        off = (uint16_t)((header >> 20) & 0xffc);
    }
    return false;
}

static void pci_ydev_realize(DeviceState *ds, Error **errp)
{
    ERRP_GUARD();
    PCIDevice *pci_dev = PCI_DEVICE(ds);
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(pci_dev);
    ObjectClass *klass = OBJECT_CLASS(pc);

    if (pci_dev->acpi_index) {
        if (pci_dev->acpi_index > 16383) {
            error_setg(errp, "acpi-index should be less or equal to %u", 16383);
            return;
        }
        if (g_slist_find(used_acpi_index_list, GUINT_TO_POINTER(pci_dev->acpi_index))) {
            error_setg(errp, "a PCI device with acpi-index = %u already exist",
                       pci_dev->acpi_index);
            return;
        }
        used_acpi_index_list = g_slist_insert_sorted(
            used_acpi_index_list, GUINT_TO_POINTER(pci_dev->acpi_index), acpi_index_cmp);
    }

    if (pci_dev->romsize != UINT32_MAX && !is_power_of_2(pci_dev->romsize)) {
        error_setg(errp, "ROM size %u is not a power of two", pci_dev->romsize);
        pci_release_acpi_index(pci_dev);
        return;
    }

    if (object_class_dynamic_cast(klass, INTERFACE_PCIE_DEVICE) &&
        !object_class_dynamic_cast(klass, INTERFACE_CONVENTIONAL_PCI_DEVICE)) {
        pci_dev->cap_present |= YAVO_PCI_CAP_EXPRESS;
    }
    if (object_class_dynamic_cast(klass, INTERFACE_CXL_DEVICE)) {
        pci_dev->cap_present |= YAVO_PCIE_CAP_CXL;
    }

    if (!do_pci_register_device(pci_dev, object_get_typename(OBJECT(ds)), pci_dev->devfn,
                                errp)) {
        pci_release_acpi_index(pci_dev);
        return;
    }

    if (pc->realize) {
        pc->realize(pci_dev, errp);
        if (*errp) {
            do_pci_unregister_device(pci_dev);
            pci_release_acpi_index(pci_dev);
            return;
        }
    }

    if (pci_core_hooks.sriov_register && !pci_core_hooks.sriov_register(pci_dev, errp)) {
        pci_ydev_unrealize(ds);
        return;
    }

    if (pci_is_express(pci_dev) && !pcie_has_ari_capability(pci_dev) &&
        pcie_has_upstream_port(pci_dev) && PCI_SLOT(pci_dev->devfn)) {
        warn_report("PCI: slot %d is not valid for %s, parent device only allows plugging into "
                    "slot 0.",
                    PCI_SLOT(pci_dev->devfn), pci_dev->name);
    }

    if (pci_dev->failover_pair_id) {
        const char *msg = nullptr;
        if (!pci_bus_is_express(pci_get_bus(pci_dev))) {
            msg = "failover primary device must be on PCIExpress bus";
        } else if (pci_get_word(pci_dev->config + PCI_CLASS_DEVICE) !=
                   PCI_CLASS_NETWORK_ETHERNET) {
            msg = "failover primary device is not an Ethernet device";
        } else if ((pci_dev->cap_present & YAVO_PCI_CAP_MULTIFUNCTION) ||
                   PCI_FUNC(pci_dev->devfn)) {
            msg = "failover: primary device must be in its own PCI slot";
        }
        if (msg) {
            error_setg(errp, "%s", msg);
            pci_ydev_unrealize(ds);
            return;
        }
        ds->allow_unplug_during_migration = true;
    }

    bool is_default_rom = false;
    if (!pci_dev->romfile && pc->romfile) {
        pci_dev->romfile = g_strdup(pc->romfile);
        is_default_rom = true;
    }
    pci_add_option_rom(pci_dev, is_default_rom, errp);
    if (*errp) {
        pci_ydev_unrealize(ds);
        return;
    }

    pci_set_power(pci_dev, true);
    pci_dev->msi_trigger = pci_msi_trigger;
}

// ---------------------------------------------------------------------------
// Creating devices

PCIDevice *pci_new(int devfn, const char *name)
{
    DeviceState *dev = ydev_new(name);
    ydev_prop_set_int32(dev, "addr", devfn);
    ydev_prop_set_bit(dev, "multifunction", false);
    return PCI_DEVICE(dev);
}

PCIDevice *pci_new_multifunction(int devfn, const char *name)
{
    DeviceState *dev = ydev_new(name);
    ydev_prop_set_int32(dev, "addr", devfn);
    ydev_prop_set_bit(dev, "multifunction", true);
    return PCI_DEVICE(dev);
}

bool pci_realize_and_unref(PCIDevice *dev, PCIBus *bus, Error **errp)
{
    return ydev_realize_and_unref(&dev->parent_obj, &bus->yavo_bus, errp);
}

PCIDevice *pci_create_simple(PCIBus *bus, int devfn, const char *name)
{
    PCIDevice *dev = pci_new(devfn, name);
    pci_realize_and_unref(dev, bus, &error_fatal);
    return dev;
}

PCIDevice *pci_create_simple_multifunction(PCIBus *bus, int devfn, const char *name)
{
    PCIDevice *dev = pci_new_multifunction(devfn, name);
    pci_realize_and_unref(dev, bus, &error_fatal);
    return dev;
}

// ---------------------------------------------------------------------------
// Firmware

GByteArray *pci_bus_fw_cfg_gen_data(PCIBus *bus)
{
    uint64_t count = 0;
    for (PCIBus *sec = bus->child; sec; sec = sec->sibling_next) {
        if (pci_bus_is_root(sec)) {
            count++;
        }
    }
    if (!count) {
        return nullptr;
    }
    uint8_t le[8];
    for (int i = 0; i < 8; i++) {
        le[i] = (uint8_t)(count >> (8 * i));
    }
    GByteArray *data = g_byte_array_new();
    g_byte_array_append(data, le, sizeof(le));
    return data;
}

bool pci_bus_add_fw_cfg_extra_pci_roots(void *fw_cfg, PCIBus *bus, Error **errp)
{
    if (!bus) {
        return true;
    }
    GByteArray *data = pci_bus_fw_cfg_gen_data(bus);
    if (!data) {
        return true;
    }
    if (!rom_hooks.fw_cfg_add_file) {
        g_byte_array_free(data, true);
        return true;
    }
    guint len = data->len;
    void *bytes = g_byte_array_free(data, false);
    rom_hooks.fw_cfg_add_file(fw_cfg, "etc/extra-pci-roots", bytes, len, nullptr, nullptr, true);
    return true;
}

// ---------------------------------------------------------------------------
// Types

static const DeviceProperty pci_props[] = {
    DEFINE_PROP_PCI_DEVFN("addr", PCIDevice, devfn, -1),
    DEFINE_PROP_STRING("romfile", PCIDevice, romfile),
    DEFINE_PROP_UINT32("romsize", PCIDevice, romsize, UINT32_MAX),
    DEFINE_PROP_INT32("rombar", PCIDevice, rom_bar, -1),
    DEFINE_PROP_BIT("multifunction", PCIDevice, cap_present, YAVO_PCI_CAP_MULTIFUNCTION_BITNR,
                    false),
    DEFINE_PROP_BIT("x-pcie-lnksta-dllla", PCIDevice, cap_present, YAVO_PCIE_LNKSTA_DLLLA_BITNR,
                    true),
    DEFINE_PROP_STRING("failover_pair_id", PCIDevice, failover_pair_id),
    DEFINE_PROP_UINT32("acpi-index", PCIDevice, acpi_index, 0),
    DEFINE_PROP_BIT("x-pcie-err-unc-mask", PCIDevice, cap_present, YAVO_PCIE_ERR_UNC_MASK_BITNR,
                    true),
    DEFINE_PROP_BIT("x-pcie-ari-nextfn-1", PCIDevice, cap_present, YAVO_PCIE_ARI_NEXTFN_1_BITNR,
                    false),
    DEFINE_PROP_SIZE32("x-max-bounce-buffer-size", PCIDevice, max_bounce_buffer_size, 4096),
    DEFINE_PROP_STRING("sriov-pf", PCIDevice, sriov_pf),
    DEFINE_PROP_BIT("x-pcie-ext-tag", PCIDevice, cap_present, YAVO_PCIE_EXT_TAG_BITNR, true),
};

static void prop_pci_busnr_get(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    DeviceState *dev = DEVICE(obj);
    if (!dev->parent_bus || !object_dynamic_cast(OBJECT(dev->parent_bus), TYPE_PCI_BUS)) {
        error_setg(errp, "device not attached to a PCI bus");
        return;
    }
    uint8_t busnr = (uint8_t)pci_dev_bus_num(PCI_DEVICE(obj));
    visit_type_uint8(v, name, &busnr, errp);
}

static void pci_device_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->realize = pci_ydev_realize;
    k->unrealize = pci_ydev_unrealize;
    k->bus_type = TYPE_PCI_BUS;
    device_class_set_props(k, pci_props);
    object_class_property_set_description(
        klass, "x-max-bounce-buffer-size",
        "Maximum buffer size allocated for bounce buffers used for mapped access to indirect "
        "DMA memory");
    object_class_property_add(klass, "busnr", "uint8", prop_pci_busnr_get, nullptr, nullptr,
                              nullptr);
}

static void pci_device_class_base_init(ObjectClass *klass, void *data)
{
    if (!object_class_is_abstract(klass)) {
        bool conventional = object_class_dynamic_cast(klass, INTERFACE_CONVENTIONAL_PCI_DEVICE);
        bool pcie = object_class_dynamic_cast(klass, INTERFACE_PCIE_DEVICE);
        bool cxl = object_class_dynamic_cast(klass, INTERFACE_CXL_DEVICE);
        assert(conventional || pcie || cxl);
    }
}

static void pci_device_instance_init(Object *obj)
{
    PCIDevice *d = PCI_DEVICE(obj);
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        d->bar_regions[i].addr = PCI_BAR_UNMAPPED;
    }
}

static const TypeDescriptor pci_types[] = {
    {
        .name = TYPE_PCI_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(PCIBus),
        .class_size = sizeof(PCIBusClass),
        .class_init = pci_bus_class_init,
    },
    {
        .name = TYPE_PCIE_BUS,
        .parent = TYPE_PCI_BUS,
        .class_init = pcie_bus_class_init,
    },
    {
        .name = TYPE_CXL_BUS,
        .parent = TYPE_PCIE_BUS,
        .class_init = pcie_bus_class_init,
    },
    {
        .name = INTERFACE_CONVENTIONAL_PCI_DEVICE,
        .parent = TYPE_INTERFACE,
    },
    {
        .name = INTERFACE_PCIE_DEVICE,
        .parent = TYPE_INTERFACE,
    },
    {
        .name = INTERFACE_CXL_DEVICE,
        .parent = TYPE_INTERFACE,
    },
    {
        .name = TYPE_PCI_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(PCIDevice),
        .instance_init = pci_device_instance_init,
        .abstract = true,
        .class_size = sizeof(PCIDeviceClass),
        .class_init = pci_device_class_init,
        .class_base_init = pci_device_class_base_init,
    },
};

static void pci_register_types(void)
{
    type_register_static_array(pci_types, sizeof(pci_types) / sizeof(pci_types[0]));
}

type_init(pci_register_types)
