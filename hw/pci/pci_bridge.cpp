// The PCI-to-PCI bridge core: secondary bus, windows, secondary bus reset
// and the capabilities every bridge may carry.
#include "hw/pci/pci_bridge.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/pci/pci-internal.h"
#include "util/error.h"
#include "util/module.h"
#include "util/range.h"

// Emulates the core of a PCI-to-PCI bridge: it turns the type 1 header registers into memory-map
// windows between the parent bus and the embedded secondary bus. pci_bridge_initfn builds the bus,
// its address spaces and the window aliases, and pci_bridge_exitfn takes them down again. In
// between, the config bytes are the source of truth: pci_bridge_write_config and pci_bridge_reset
// change them first and then call pci_bridge_update_mappings, which decodes them afresh and moves
// the existing aliases. The windows_ready flag makes updates and cleanup do nothing while no
// aliases exist. pci_bridge_map_irq has to run before pci_bridge_initfn, which reads what it
// stored.
PCIBus *pci_bridge_get_sec_bus(PCIBridge *br)
{
    return &br->sec_bus;
}

PCIDevice *pci_bridge_get_device(PCIBridge *br)
{
    return &br->parent_obj;
}

// The bridge keeps the bus_name pointer itself, so the string must outlive its use. Either value
// may be null: pci_bridge_initfn then falls back to the device id for the name and to the swizzle
// function for the interrupts.
void pci_bridge_map_irq(PCIBridge *br, const char *bus_name, pci_map_irq_fn map_irq)
{
    br->map_irq = map_irq;
    br->bus_name = bus_name;
}

// ---------------------------------------------------------------------------
// Window decoding

uint64_t pci_bridge_get_base(const PCIDevice *dev, uint8_t type)
{
    const uint8_t *c = dev->config;
    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        // The high nibble of the register holds address bits 15:12, so I/O windows start on 4 KiB
        // boundaries. With 0xd1 in the register and 1 in the upper half, 0xd0 << 8 gives 0xd000
        // and the upper word makes it 0x1d000.
        uint64_t base = (uint64_t)(c[PCI_IO_BASE] & PCI_IO_RANGE_MASK) << 8;
        // The low nibble tells the addressing width; the upper 16 bits count only when it
        // announces 32-bit decoding.
        if (c[PCI_IO_BASE] & PCI_IO_RANGE_TYPE_32) {
            base |= (uint64_t)pci_get_word(c + PCI_IO_BASE_UPPER16) << 16;
        }
        return base;
    }
    if (type & PCI_BASE_ADDRESS_MEM_PREFETCH) {
        uint16_t reg = pci_get_word(c + PCI_PREF_MEMORY_BASE);
        uint64_t base = (uint64_t)(reg & PCI_PREF_RANGE_MASK) << 16;
        if (reg & PCI_PREF_RANGE_TYPE_64) {
            base |= (uint64_t)pci_get_long(c + PCI_PREF_BASE_UPPER32) << 32;
        }
        return base;
    }
    // The register holds address bits 31:20, which gives 1 MiB steps: 0xfe80 decodes to
    // 0xfe800000. This window has no upper half and stays below 4 GiB.
    return (uint64_t)(pci_get_word(c + PCI_MEMORY_BASE) & PCI_MEMORY_RANGE_MASK) << 16;
}

// The result is the last address inside the window, not one past it. The low bits that the
// register can't express are filled with ones, so equal base and limit registers still describe
// one full granule: 4 KiB for I/O, 1 MiB for memory.
uint64_t pci_bridge_get_limit(const PCIDevice *dev, uint8_t type)
{
    const uint8_t *c = dev->config;
    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        uint64_t limit = (uint64_t)(c[PCI_IO_LIMIT] & PCI_IO_RANGE_MASK) << 8;
        if (c[PCI_IO_LIMIT] & PCI_IO_RANGE_TYPE_32) {
            limit |= (uint64_t)pci_get_word(c + PCI_IO_LIMIT_UPPER16) << 16;
        }
        return limit | 0xfff;
    }
    if (type & PCI_BASE_ADDRESS_MEM_PREFETCH) {
        uint16_t reg = pci_get_word(c + PCI_PREF_MEMORY_LIMIT);
        uint64_t limit = (uint64_t)(reg & PCI_PREF_RANGE_MASK) << 16;
        if (reg & PCI_PREF_RANGE_TYPE_64) {
            limit |= (uint64_t)pci_get_long(c + PCI_PREF_LIMIT_UPPER32) << 32;
        }
        return limit | 0xfffff;
    }
    // A limit register of 0xfe90 gives 0xfe900000 and then 0xfe9fffff; with a base of 0xfe800000
    // the window is 2 MiB long.
    uint64_t limit = (uint64_t)(pci_get_word(c + PCI_MEMORY_LIMIT) & PCI_MEMORY_RANGE_MASK) << 16;
    return limit | 0xfffff;
}

// ---------------------------------------------------------------------------
// Windows

static const struct {
    const char *name;
    uint8_t type;
    // The command register bit that must be set for the window to decode; both memory windows
    // share one bit.
    uint16_t enable;
} bridge_windows[PCI_BRIDGE_WIN_NR] = {
    [PCI_BRIDGE_WIN_PREF_MEM] = {"pci_bridge_pref_mem", PCI_BASE_ADDRESS_MEM_PREFETCH,
                                 PCI_COMMAND_MEMORY},
    [PCI_BRIDGE_WIN_MEM] = {"pci_bridge_mem", 0, PCI_COMMAND_MEMORY},
    [PCI_BRIDGE_WIN_IO] = {"pci_bridge_io", PCI_BASE_ADDRESS_SPACE_IO, PCI_COMMAND_IO},
};

// Where window `i` sits and how large it is; a closed window has size 0.
// The size UINT64_MAX stands for the whole 64-bit space.
static void pci_bridge_window_range(PCIBridge *br, int i, uint64_t *base, uint64_t *size)
{
    PCIDevice *d = &br->parent_obj;
    uint64_t b = pci_bridge_get_base(d, bridge_windows[i].type);
    uint64_t l = pci_bridge_get_limit(d, bridge_windows[i].type);
    uint16_t cmd = pci_get_word(d->config + PCI_COMMAND);
    *base = b;
    *size = 0;
    // Base above limit is how a window is closed through its registers, and a cleared command bit
    // closes it whatever the registers say.
    if (l >= b && (cmd & bridge_windows[i].enable)) {
        *size = l - b + 1;
        // A window from 0 to UINT64_MAX has a length of 2^64, which wraps to 0 and would look
        // closed.
        if (*size == 0) {
            *size = UINT64_MAX;
        }
    }
}

// The region of the parent bus that window `i` is mapped into. Mapping and unmapping both ask
// here, so a window is removed from the same region it was added to.
static MemoryRegion *pci_bridge_window_parent(PCIBridge *br, int i)
{
    PCIBus *parent = pci_get_bus(&br->parent_obj);
    return i == PCI_BRIDGE_WIN_IO ? parent->address_space_io : parent->address_space_mem;
}

// The secondary-side space that window `i` shows. The prefetchable and the plain memory window are
// two views of one memory space.
static MemoryRegion *pci_bridge_window_source(PCIBridge *br, int i)
{
    return i == PCI_BRIDGE_WIN_IO ? &br->address_space_io : &br->address_space_mem;
}

// Creates the aliases once; later changes only adjust them. The address space regions of the
// bridge must be initialized first, since the aliases point into them.
static void pci_bridge_windows_init(PCIBridge *br)
{
    Object *owner = OBJECT(br);
    memory_region_transaction_begin();
    for (int i = 0; i < PCI_BRIDGE_WIN_NR; i++) {
        uint64_t base, size;
        pci_bridge_window_range(br, i, &base, &size);
        // The alias offset equals the address it is mapped at, so addresses cross the bridge
        // untranslated: an access at X on the parent side reaches X on the secondary side. A
        // closed window is added too, with size 0.
        memory_region_init_alias(&br->windows[i], owner, bridge_windows[i].name,
                                 pci_bridge_window_source(br, i), base, size);
        // Priority 1 lets the window win over overlapping regions of priority 0 in the parent
        // space.
        memory_region_add_subregion_overlap(pci_bridge_window_parent(br, i), base,
                                            &br->windows[i], 1);
    }
    // The VGA aliases are only prepared here. They enter the parent's map through
    // pci_register_vga, when pci_bridge_update_mappings finds the VGA bit set.
    memory_region_init_alias(&br->vga[PCI_BRIDGE_VGA_IO_LO], owner, "pci_bridge_vga_io_lo",
                             &br->address_space_io, 0x3b0, 0xc);
    memory_region_init_alias(&br->vga[PCI_BRIDGE_VGA_IO_HI], owner, "pci_bridge_vga_io_hi",
                             &br->address_space_io, 0x3c0, 0x20);
    memory_region_init_alias(&br->vga[PCI_BRIDGE_VGA_MEM], owner, "pci_bridge_vga_mem",
                             &br->address_space_mem, 0xa0000, 0x20000);
    br->windows_ready = true;
    memory_region_transaction_commit();
}

void pci_bridge_update_mappings(PCIBridge *br)
{
    PCIDevice *d = &br->parent_obj;
    // Config changes can arrive while the aliases do not exist, before initialization or after
    // cleanup; there is nothing to move then.
    if (!br->windows_ready) {
        return;
    }
    // Guests never see a half-moved window: the three windows and the VGA
    // ranges change inside one transaction.
    memory_region_transaction_begin();
    // The VGA ranges are dropped on each update and registered again below if the bit is still
    // set, so no record of the old state is needed.
    pci_unregister_vga(d);
    for (int i = 0; i < PCI_BRIDGE_WIN_NR; i++) {
        uint64_t base, size;
        pci_bridge_window_range(br, i, &base, &size);
        MemoryRegion *w = &br->windows[i];
        memory_region_set_size(w, size);
        // Offset and address must change together, or the window would start translating
        // addresses.
        memory_region_set_alias_offset(w, base);
        memory_region_set_address(w, base);
    }
    if (pci_get_word(d->config + PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_VGA) {
        pci_register_vga(d, &br->vga[PCI_BRIDGE_VGA_MEM], &br->vga[PCI_BRIDGE_VGA_IO_LO],
                         &br->vga[PCI_BRIDGE_VGA_IO_HI]);
    }
    memory_region_transaction_commit();
}

static void pci_bridge_windows_cleanup(PCIBridge *br)
{
    PCIDevice *d = &br->parent_obj;
    if (!br->windows_ready) {
        return;
    }
    // Unmap first, destroy after: the aliases leave the parent's map in one transaction, and only
    // after its commit are the objects unparented.
    memory_region_transaction_begin();
    pci_unregister_vga(d);
    for (int i = 0; i < PCI_BRIDGE_WIN_NR; i++) {
        memory_region_del_subregion(pci_bridge_window_parent(br, i), &br->windows[i]);
    }
    memory_region_transaction_commit();
    for (int i = 0; i < PCI_BRIDGE_WIN_NR; i++) {
        object_unparent(OBJECT(&br->windows[i]));
    }
    for (int i = 0; i < PCI_BRIDGE_VGA_NR; i++) {
        object_unparent(OBJECT(&br->vga[i]));
    }
    br->windows_ready = false;
}

// Adapter for the PCI core, whose hook passes a plain PCIDevice; the checked cast requires that
// the device is a bridge.
static void pci_bridge_update_mappings_hook(PCIDevice *dev)
{
    pci_bridge_update_mappings(PCI_BRIDGE(dev));
}

// ---------------------------------------------------------------------------
// Configuration writes and reset

void pci_bridge_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    PCIBridge *br = PCI_BRIDGE(d);
    // Taken before the default handler stores the new value, because the reset below depends on
    // the change and not on the level.
    uint16_t oldctl = pci_get_word(d->config + PCI_BRIDGE_CONTROL);

    // A command write moves the bridge's own BARs, its bus-master view and
    // its windows: one memory transaction for all of them, so the memory
    // map is rebuilt once per write rather than once for each.
    memory_region_transaction_begin();
    // Must come before the update, which reads the windows back from the config bytes.
    pci_default_write_config(d, address, val, len);

    // The third range runs from the memory base through the upper half of the I/O limit, 0x20 to
    // 0x33, and so takes in the prefetchable registers and their upper halves. Overlap is tested
    // rather than equality, since a 4-byte write at another offset can touch these registers too.
    if (ranges_overlap(address, len, PCI_COMMAND, 2) ||
        ranges_overlap(address, len, PCI_IO_BASE, 2) ||
        ranges_overlap(address, len, PCI_MEMORY_BASE, PCI_IO_LIMIT_UPPER16 + 2 - PCI_MEMORY_BASE) ||
        ranges_overlap(address, len, PCI_BRIDGE_CONTROL, 2)) {
        pci_bridge_update_mappings(br);
    }
    memory_region_transaction_commit();

    uint16_t newctl = pci_get_word(d->config + PCI_BRIDGE_CONTROL);
    // True only when the bit goes from 0 to 1. Writing 1 again while it is set, or clearing it,
    // resets nothing. The reset runs after the commit, so the devices behind the bridge are reset
    // with the new mapping in place.
    if (~oldctl & newctl & PCI_BRIDGE_CTL_BUS_RESET) {
        bus_cold_reset(&br->sec_bus.yavo_bus);
    }
}

// Closes the windows by putting each base above its limit: the memory base becomes 0xfff00000 and
// its limit 0x000fffff. The type bits in the low nibbles are kept. Only config bytes change here;
// the mapping follows at the next pci_bridge_update_mappings.
void pci_bridge_disable_base_limit(PCIDevice *dev)
{
    uint8_t *c = dev->config;
    c[PCI_IO_BASE] |= PCI_IO_RANGE_MASK;
    c[PCI_IO_LIMIT] &= (uint8_t)~PCI_IO_RANGE_MASK;
    pci_word_test_and_set_mask(c + PCI_MEMORY_BASE, PCI_MEMORY_RANGE_MASK);
    pci_word_test_and_clear_mask(c + PCI_MEMORY_LIMIT, PCI_MEMORY_RANGE_MASK);
    pci_word_test_and_set_mask(c + PCI_PREF_MEMORY_BASE, PCI_PREF_RANGE_MASK);
    pci_word_test_and_clear_mask(c + PCI_PREF_MEMORY_LIMIT, PCI_PREF_RANGE_MASK);
    pci_set_long(c + PCI_PREF_BASE_UPPER32, 0);
    pci_set_long(c + PCI_PREF_LIMIT_UPPER32, 0);
}

// Zeroed base and limit registers do not close a window: they decode as 0 to 0xfffff for memory.
// It is the cleared command bits that bring the sizes to 0, so they must be cleared before the
// update at the end. Clearing the bridge control register likewise drops the VGA ranges.
void pci_bridge_reset(DeviceState *ds)
{
    PCIDevice *dev = PCI_DEVICE(ds);
    uint8_t *c = dev->config;
    c[PCI_PRIMARY_BUS] = 0;
    c[PCI_SECONDARY_BUS] = 0;
    c[PCI_SUBORDINATE_BUS] = 0;
    c[PCI_SEC_LATENCY_TIMER] = 0;
    c[PCI_IO_BASE] &= (uint8_t)~PCI_IO_RANGE_MASK;
    c[PCI_IO_LIMIT] &= (uint8_t)~PCI_IO_RANGE_MASK;
    pci_word_test_and_clear_mask(c + PCI_MEMORY_BASE, PCI_MEMORY_RANGE_MASK);
    pci_word_test_and_clear_mask(c + PCI_MEMORY_LIMIT, PCI_MEMORY_RANGE_MASK);
    pci_word_test_and_clear_mask(c + PCI_PREF_MEMORY_BASE, PCI_PREF_RANGE_MASK);
    pci_word_test_and_clear_mask(c + PCI_PREF_MEMORY_LIMIT, PCI_PREF_RANGE_MASK);
    pci_set_long(c + PCI_PREF_BASE_UPPER32, 0);
    pci_set_long(c + PCI_PREF_LIMIT_UPPER32, 0);
    pci_set_word(c + PCI_BRIDGE_CONTROL, 0);
    // The PCI core clears the command register as well, but later in the
    // reset; closing the decode here keeps the windows from forwarding the
    // addresses they had before the reset.
    pci_word_test_and_clear_mask(c + PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
    pci_bridge_update_mappings(PCI_BRIDGE(dev));
}

// ---------------------------------------------------------------------------
// Realize and unrealize

void pci_bridge_initfn(PCIDevice *dev, const char *typename_)
{
    PCIBus *parent = pci_get_bus(dev);
    PCIBridge *br = PCI_BRIDGE(dev);
    PCIBus *sec = &br->sec_bus;

    pci_word_test_and_set_mask(dev->config + PCI_STATUS, PCI_STATUS_66MHZ | PCI_STATUS_FAST_BACK);
    pci_config_set_class(dev->config, PCI_CLASS_BRIDGE_PCI);
    // Keeps a multi-function bit set earlier and replaces the layout type, which selects the type
    // 1 header this code decodes.
    dev->config[PCI_HEADER_TYPE] = (uint8_t)((dev->config[PCI_HEADER_TYPE] &
                                              PCI_HEADER_TYPE_MULTI_FUNCTION) |
                                             PCI_HEADER_TYPE_BRIDGE);
    pci_set_word(dev->config + PCI_SEC_STATUS, PCI_STATUS_66MHZ | PCI_STATUS_FAST_BACK);

    // Without a name of its own the secondary bus takes the bridge's id, so
    // that users address it by the bridge they added.
    const char *id = dev->parent_obj.id;
    // A name given through pci_bridge_map_irq wins. With neither a name nor a non-empty id,
    // bus_name stays null and is passed on as such.
    if (!br->bus_name && id && *id) {
        br->bus_name = id;
    }
    // The bus is embedded in the bridge, so it is initialized in place and shares the bridge's
    // lifetime.
    ybus_init(sec, sizeof(br->sec_bus), typename_, DEVICE(dev), br->bus_name);
    sec->parent_dev = dev;
    sec->map_irq = br->map_irq ? br->map_irq : pci_swizzle_map_irq_fn;

    memory_region_init(&br->address_space_mem, OBJECT(br), "pci_bridge_pci", UINT64_MAX);
    memory_region_init(&br->address_space_io, OBJECT(br), "pci_bridge_io", 4ull << 30);
    address_space_init(&br->as_mem, &br->address_space_mem, "pci_bridge_pci_mem");
    address_space_init(&br->as_io, &br->address_space_io, "pci_bridge_pci_io");
    // Devices on the secondary bus map into these regions, and the parent side sees them only
    // through the windows.
    sec->address_space_mem = &br->address_space_mem;
    sec->address_space_io = &br->address_space_io;

    // Needs both address space regions above and a parent bus whose own regions are already set.
    pci_bridge_windows_init(br);
    sec->child = nullptr;
    pci_bus_link_child(parent, sec);

    // On PCI Express the secondary latency timer does not apply and reads as zero, so guest writes
    // are masked off. The property keeps it writable.
    if (pci_bus_is_express(sec) && !br->pcie_writeable_slt_bug) {
        dev->wmask[PCI_SEC_LATENCY_TIMER] = 0;
    }
}

// The secondary bus must have no child buses left. The aliases go before the address spaces, as
// they refer to the same root regions.
void pci_bridge_exitfn(PCIDevice *dev)
{
    PCIBridge *br = PCI_BRIDGE(dev);
    assert(!br->sec_bus.child);
    pci_bus_unlink_child(&br->sec_bus);
    pci_bridge_windows_cleanup(br);
    address_space_destroy(&br->as_mem);
    address_space_destroy(&br->as_io);
}

// ---------------------------------------------------------------------------
// Capabilities

int pci_bridge_ssvid_init(PCIDevice *dev, uint8_t offset, uint16_t svid, uint16_t ssid,
                          Error **errp)
{
    // Returns the capability's config offset, or the negative error. The 8 bytes are the header,
    // two bytes left alone, then the vendor id at 4 and the subsystem id at 6.
    int pos = pci_add_capability(dev, PCI_CAP_ID_SSVID, offset, 8, errp);
    if (pos < 0) {
        return pos;
    }
    pci_set_word(dev->config + pos + 4, svid);
    pci_set_word(dev->config + pos + 6, ssid);
    return pos;
}

// Unlike pci_bridge_ssvid_init, success is 0 and not the offset, and 0 also covers the case where
// nothing was asked for and no capability was added. All checks run before the capability is
// added, so a rejected request leaves config space untouched.
int pci_bridge_yavo_reserve_cap_init(PCIDevice *dev, int cap_offset, BridgeReserveRequest res,
                                     Error **errp)
{
    const uint64_t unset = UINT64_MAX;
    if (res.mem_pref_32 != unset && res.mem_pref_64 != unset) {
        error_setg(errp, "PCI resource reserve cap: PREF32 and PREF64 conflict");
        return -EINVAL;
    }
    // The capability has only 32 bits for this value, and likewise for the 32-bit prefetchable
    // one; the unset marker is let through.
    if (res.mem_non_pref != unset && res.mem_non_pref >= (1ull << 32)) {
        error_setg(errp, "PCI resource reserve cap: mem-reserve must be less than 4G");
        return -EINVAL;
    }
    if (res.mem_pref_32 != unset && res.mem_pref_32 >= (1ull << 32)) {
        error_setg(errp, "PCI resource reserve cap: pref32-reserve  must be less than 4G");
        return -EINVAL;
    }
    if (res.bus_reserve == UINT32_MAX && res.io == unset && res.mem_non_pref == unset &&
        res.mem_pref_32 == unset && res.mem_pref_64 == unset) {
        return 0;
    }
    int pos = pci_add_capability(dev, PCI_CAP_ID_VNDR, (uint8_t)cap_offset,
                                 PCI_BRIDGE_RES_RESERVE_CAP_SIZE, errp);
    if (pos < 0) {
        return pos;
    }
    uint8_t *c = dev->config + pos;
    c[2] = PCI_BRIDGE_RES_RESERVE_CAP_SIZE;
    c[3] = PCI_BRIDGE_RES_RESERVE_TYPE;
    pci_set_long(c + 4, res.bus_reserve);
    pci_set_quad(c + 8, res.io);
    // An unset value narrows from 64 one bits to 0xffffffff, so it is still all ones in the 32-bit
    // field.
    pci_set_long(c + 16, (uint32_t)res.mem_non_pref);
    pci_set_long(c + 20, (uint32_t)res.mem_pref_32);
    pci_set_quad(c + 24, res.mem_pref_64);
    return 0;
}

// ---------------------------------------------------------------------------
// Type

static const DeviceProperty pci_bridge_props[] = {
    DEFINE_PROP_BOOL("x-pci-express-writeable-slt-bug", PCIBridge, pcie_writeable_slt_bug, false),
};

static void pci_bridge_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_props(dc, pci_bridge_props);
    dc->categories |= 1ull << DEVICE_CATEGORY_BRIDGE;
}

static void pci_bridge_register_types(void)
{
    static const TypeDescriptor types[] = {
        {.name = TYPE_PCI_BRIDGE,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(PCIBridge),
         .abstract = true,
         .class_init = pci_bridge_class_init},
    };
    type_register_static_array(types, 1);
    // Lets the PCI core trigger a remap without depending on the bridge code directly.
    pci_core_hooks.bridge_update_mappings = pci_bridge_update_mappings_hook;
}

type_init(pci_bridge_register_types)
