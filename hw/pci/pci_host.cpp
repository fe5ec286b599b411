// The PCI host bridge base type and configuration access: the address and
// data registers, and the common path through which every configuration
// window (these registers, MMCONFIG) reaches a device.
#include "hw/pci/pci_host.h"

#include <stddef.h>

#include "hw/core/ydev-properties.h"
#include "hw/pci/pci.h"
#include "hw/pci/trace-events.h"
#include "migration/vmstate.h"
#include "util/module.h"

// Turns guest accesses to the address and data registers into configuration reads and writes of a
// device. The guest stores a bus, devfn and register number in config_reg; an access to the data
// register then looks up the device and goes through the common functions, which other
// configuration windows call directly. Both directions share one admission check that tightens the
// limit and clips the length. An access that is turned away is silent: writes are dropped and
// reads give all ones. The rest describes the host bridge type, its properties and its saved
// register.
static void pci_adjust_config_limit(PCIBus *bus, uint32_t *limit)
{
    // Lowers a 4096-byte window to 256 on a bus without extended space and never raises a limit.
    if (*limit > PCI_CONFIG_SPACE_SIZE && !pci_bus_allows_extended_config_space(bus)) {
        *limit = PCI_CONFIG_SPACE_SIZE;
    }
}

// A failover primary whose unplug the guest acknowledged.
static bool is_pci_dev_ejected(PCIDevice *pci_dev)
{
    // True once the device is marked partially unplugged and no deletion is pending any more.
    return pci_dev->partially_hotplugged && !pci_dev->parent_obj.pending_deleted_event;
}

// Whether an access of `len` bytes at `addr` may reach the device; clips
// `len` at the limit.
static bool pci_host_access_allowed(PCIDevice *pci_dev, uint32_t addr, uint32_t *limit,
                                    uint32_t *len)
{
    // Both limits are applied before the range test, so an offset such as 0x100 is refused on a
    // conventional function even through a 4096-byte window.
    pci_adjust_config_limit(pci_get_bus(pci_dev), limit);
    // A conventional function on a bus with extended configuration space
    // still has only 256 bytes.
    if (*limit > pci_config_size(pci_dev)) {
        *limit = pci_config_size(pci_dev);
    }
    // Besides rejecting odd sizes, this guarantees addr < *limit, which the subtraction below
    // needs to avoid wrapping.
    if (*len == 0 || *len > 4 || addr >= *limit) {
        return false;
    }
    // Functions can be hot-plugged one at a time, with function 0 last. Until it arrives the guest
    // must not discover the others.
    if (pci_dev->parent_obj.hotplugged && !pci_get_function_0(pci_dev)) {
        return false;
    }
    if (!pci_dev->enabled || is_pci_dev_ejected(pci_dev)) {
        return false;
    }
    // Four bytes at 0xfe with a limit of 0x100 become two. Comparing with the remaining room
    // avoids the overflow that addr + len could cause.
    if (*len > *limit - addr) {
        *len = *limit - addr;
    }
    return true;
}

void pci_host_config_write_common(PCIDevice *pci_dev, uint32_t addr, uint32_t limit, uint32_t val,
                                  uint32_t len)
{
    // The check works on this function's own copies of limit and len, so the device callback below
    // gets the clipped length.
    if (!pci_host_access_allowed(pci_dev, addr, &limit, &len)) {
        return;
    }
    trace_pci_cfg_write(pci_dev->name, pci_dev_bus_num(pci_dev), PCI_SLOT(pci_dev->devfn),
                        PCI_FUNC(pci_dev->devfn), addr, val);
    pci_dev->config_write(pci_dev, addr, val, (int)len);
}

uint32_t pci_host_config_read_common(PCIDevice *pci_dev, uint32_t addr, uint32_t limit,
                                     uint32_t len)
{
    if (!pci_host_access_allowed(pci_dev, addr, &limit, &len)) {
        // All ones is what a guest reads where no device answers. The value is not cut down to
        // `len`.
        return ~0u;
    }
    uint32_t ret = pci_dev->config_read(pci_dev, addr, (int)len);
    trace_pci_cfg_read(pci_dev->name, pci_dev_bus_num(pci_dev), PCI_SLOT(pci_dev->devfn),
                       PCI_FUNC(pci_dev->devfn), addr, ret);
    return ret;
}

void pci_data_write(PCIBus *s, uint32_t addr, uint32_t val, unsigned len)
{
    // Bits 16 to 23 hold the bus and 8 to 15 the devfn. 0x80011810 means bus 1, devfn 0x18 (slot
    // 3, function 0), register 0x10. The enable bit is masked away here and not tested.
    PCIDevice *pci_dev = pci_find_device(s, (addr >> 16) & 0xff, (uint8_t)(addr >> 8));
    uint32_t config_addr = addr & (PCI_CONFIG_SPACE_SIZE - 1);
    if (!pci_dev) {
        // No device exists to ask, so the trace splits the devfn itself: slot in bits 11 to 15,
        // function in bits 8 to 10.
        trace_pci_cfg_write("empty", (addr >> 16) & 0xff, (addr >> 11) & 0x1f, (addr >> 8) & 7,
                            config_addr, val);
        return;
    }
    pci_host_config_write_common(pci_dev, config_addr, PCI_CONFIG_SPACE_SIZE, val, len);
}

uint32_t pci_data_read(PCIBus *s, uint32_t addr, unsigned len)
{
    PCIDevice *pci_dev = pci_find_device(s, (addr >> 16) & 0xff, (uint8_t)(addr >> 8));
    uint32_t config_addr = addr & (PCI_CONFIG_SPACE_SIZE - 1);
    if (!pci_dev) {
        trace_pci_cfg_read("empty", (addr >> 16) & 0xff, (addr >> 11) & 0x1f, (addr >> 8) & 7,
                           config_addr, ~0u);
        return ~0u;
    }
    return pci_host_config_read_common(pci_dev, config_addr, PCI_CONFIG_SPACE_SIZE, len);
}

void pci_host_config_write(void *opaque, hwaddr addr, uint64_t val, unsigned len)
{
    PCIHostBridge *s = (PCIHostBridge *)opaque;
    // Only a full 32-bit write at offset 0 changes the register. Other writes are ignored, so the
    // stored address can't be half updated.
    if (addr != 0 || len != 4) {
        return;
    }
    s->config_reg = (uint32_t)val;
}

uint64_t pci_host_config_read(void *opaque, hwaddr addr, unsigned len)
{
    // Returns the whole register whatever the offset or size of the read.
    return ((PCIHostBridge *)opaque)->config_reg;
}

void pci_host_data_write(void *opaque, hwaddr addr, uint64_t val, unsigned len)
{
    PCIHostBridge *s = (PCIHostBridge *)opaque;
    // Bit 31 is the enable bit; with it clear, data accesses reach no device.
    if (s->config_reg & (1u << 31)) {
        // The position within the data register supplies the low two address bits: with 0x80000004
        // stored, an access at offset 2 goes to register 6.
        pci_data_write(s->bus, s->config_reg | (addr & 3), (uint32_t)val, len);
    }
}

uint64_t pci_host_data_read(void *opaque, hwaddr addr, unsigned len)
{
    PCIHostBridge *s = (PCIHostBridge *)opaque;
    if (!(s->config_reg & (1u << 31))) {
        return 0xffffffff;
    }
    return pci_data_read(s->bus, s->config_reg | (addr & 3), len);
}

const MemoryRegionAccessOps pci_host_conf_le_ops = {
    .read = pci_host_config_read,
    .write = pci_host_config_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// Uses the same handlers as the little-endian table; only the byte order applied to the register
// differs.
const MemoryRegionAccessOps pci_host_conf_be_ops = {
    .read = pci_host_config_read,
    .write = pci_host_config_write,
    .endianness = DEVICE_BIG_ENDIAN,
};

const MemoryRegionAccessOps pci_host_data_le_ops = {
    .read = pci_host_data_read,
    .write = pci_host_data_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// Decides whether config_reg goes into the saved state at all. With the property off the whole
// section is left out.
static bool pci_host_needed(void *opaque)
{
    return ((PCIHostBridge *)opaque)->mig_enabled;
}

// The entry with a null name and VMS_END closes the list; new fields have to go before it.
static const SavedStateField vmstate_pcihost_fields[] = {
    {"config_reg", offsetof(PCIHostBridge, config_reg), 4, 0, 0, 0, 0, &vmstate_info_uint32,
     VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription vmstate_pcihost = {
    .name = "PCIHost",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = pci_host_needed,
    .fields = vmstate_pcihost_fields,
};

// By default the address register is saved and devices stay behind the IOMMU. The DMA address
// space lookup takes bypass_iommu into account.
static const DeviceProperty pci_host_properties_common[] = {
    DEFINE_PROP_BOOL("x-config-reg-migration-enabled", PCIHostBridge, mig_enabled, true),
    DEFINE_PROP_BOOL("bypass-iommu", PCIHostBridge, bypass_iommu, false),
};

static void pci_host_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    // OR-ing keeps any category bits that are already set on the class.
    dc->categories |= 1ull << DEVICE_CATEGORY_BRIDGE;
    device_class_set_props(dc, pci_host_properties_common);
    dc->vmsd = &vmstate_pcihost;
}

// The type is abstract, so it can't be created itself; concrete host bridges derive from it and
// inherit its properties and saved state.
static const TypeDescriptor pci_host_type_info = {
    .name = TYPE_PCI_HOST_BRIDGE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(PCIHostBridge),
    .abstract = true,
    .class_size = sizeof(PCIHostBridgeClass),
    .class_init = pci_host_class_init,
};

static void pci_host_register_types(void)
{
    type_register_static(&pci_host_type_info);
}

type_init(pci_host_register_types)
