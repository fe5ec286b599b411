// The PCI monitor commands. query-pci describes every root bus with its
// devices, BARs and bridge windows; "info pci" prints the same tree;
// "pcie_aer_inject_error" injects an error into a PCI Express function; the
// PCI bus's print hook gives each device's lines in "info ytree".
#include "hw/pci/pci-hmp-cmds.h"
#include "hw/pci/pcie_aer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "hw/pci/pcie_regs.h"
#include "monitor/monitor.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/yapi-commands-pci.h"
#include "yapi/yapi-types-pci.h"
#include "yobject/yobject.h"

#ifndef PCI_IO_BASE_UPPER16
// Turns the live configuration space and BAR state of PCI functions into a heap-built tree of info
// structures, and renders that tree or a single device as monitor text. The query walks the host
// bridges, then the devfn slots of each root bus, and steps through a bridge to the bus behind it,
// so the result nests as the hierarchy does. The "info pci" text is printed from that tree, which
// is freed afterwards, while the device-tree lines read the device directly. Error injection
// stands apart: it checks the device, then the error status, before it fills a record and hands it
// on.
#define PCI_IO_BASE_UPPER16 0x30
#define PCI_IO_LIMIT_UPPER16 0x32
#endif
#ifndef PCI_IO_RANGE_TYPE_32
#define PCI_IO_RANGE_TYPE_32 0x01
#endif
#ifndef PCI_HEADER_TYPE_CARDBUS
#define PCI_HEADER_TYPE_CARDBUS 2
#endif
#ifndef PCI_CB_SUBSYSTEM_VENDOR_ID
#define PCI_CB_SUBSYSTEM_VENDOR_ID 0x40
#define PCI_CB_SUBSYSTEM_ID 0x42
#endif

#ifndef PCI_EXP_DEVSTA_CED
#define PCI_EXP_DEVSTA_CED 0x0001
#define PCI_EXP_DEVSTA_NFED 0x0002
#define PCI_EXP_DEVSTA_FED 0x0004
#define PCI_EXP_DEVSTA_URD 0x0008
#endif


// ---------------------------------------------------------------------------
// query-pci

// A bridge's forwarding window as its registers program it: I/O (type 1),
// prefetchable memory (prefetch bit) or memory.
static PciMemoryRange *bridge_window(PCIDevice *bridge, uint8_t type)
{
    const uint8_t *c = bridge->config;
    uint64_t base;
    uint64_t limit;
    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        // The register's high nibble holds address bits 15:12, so the window moves in 4 KiB steps
        // and the limit's missing low bits count as ones. Base 0x10 and limit 0x20 give 0x1000 to
        // 0x2fff.
        base = (uint64_t)(c[PCI_IO_BASE] & 0xf0) << 8;
        limit = ((uint64_t)(c[PCI_IO_LIMIT] & 0xf0) << 8) | 0xfff;
        // The low nibble tells whether the window has 32-bit addresses. The base register's nibble
        // decides for both ends; with another type the upper registers are left out.
        if ((c[PCI_IO_BASE] & 0x0f) == PCI_IO_RANGE_TYPE_32) {
            base |= (uint64_t)pci_get_word(c + PCI_IO_BASE_UPPER16) << 16;
            limit |= (uint64_t)pci_get_word(c + PCI_IO_LIMIT_UPPER16) << 16;
        }
    } else if (type & PCI_BASE_ADDRESS_MEM_PREFETCH) {
        uint16_t b = pci_get_word(c + PCI_PREF_MEMORY_BASE);
        uint16_t l = pci_get_word(c + PCI_PREF_MEMORY_LIMIT);
        // Bits 15:4 of the register are address bits 31:20, and the low nibble is the type, so it
        // is masked off before the shift. Base 0xe001 and limit 0xe011 give 0xe0000000 to
        // 0xe01fffff before the upper halves are added.
        base = (uint64_t)(b & 0xfff0) << 16;
        limit = ((uint64_t)(l & 0xfff0) << 16) | 0xfffff;
        if (b & PCI_PREF_RANGE_TYPE_64) {
            base |= (uint64_t)pci_get_long(c + PCI_PREF_BASE_UPPER32) << 32;
            limit |= (uint64_t)pci_get_long(c + PCI_PREF_LIMIT_UPPER32) << 32;
        }
    } else {
        base = (uint64_t)(pci_get_word(c + PCI_MEMORY_BASE) & 0xfff0) << 16;
        // A limit below the base is passed on as it stands, since that is how a bridge window is
        // closed. Base register 0x0010 with limit register 0 gives base 0x100000 and limit
        // 0xfffff.
        limit = ((uint64_t)(pci_get_word(c + PCI_MEMORY_LIMIT) & 0xfff0) << 16) | 0xfffff;
    }
    PciMemoryRange *r = g_new0(PciMemoryRange, 1);
    r->base = (int64_t)base;
    r->limit = (int64_t)limit;
    return r;
}

// Takes bus numbers and windows straight from the registers, then lists the devices behind the
// bridge through ymp_query_pci_devices, which comes back here for nested bridges. The caller must
// have checked for a bridge header, because these offsets hold other registers in other layouts.
static PciBridgeInfo *query_pci_bridge(PCIDevice *dev, PCIBus *bus)
{
    PciBridgeInfo *info = g_new0(PciBridgeInfo, 1);
    info->bus = g_new0(PciBusInfo, 1);
    info->bus->number = dev->config[PCI_PRIMARY_BUS];
    info->bus->secondary = dev->config[PCI_SECONDARY_BUS];
    info->bus->subordinate = dev->config[PCI_SUBORDINATE_BUS];
    info->bus->io_range = bridge_window(dev, PCI_BASE_ADDRESS_SPACE_IO);
    info->bus->memory_range = bridge_window(dev, 0);
    info->bus->prefetchable_range = bridge_window(dev, PCI_BASE_ADDRESS_MEM_PREFETCH);
    int secondary = dev->config[PCI_SECONDARY_BUS];
    // Secondary bus 0 is the value before enumeration has numbered the bridge, so no lookup is
    // made and has_devices stays false.
    if (secondary) {
        PCIBus *child = pci_find_bus_nr(bus, secondary);
        if (child) {
            // Set even when the child bus is empty: the flag says that a bus was found, and a null
            // list then means that it has no devices.
            info->has_devices = true;
            info->devices = ymp_query_pci_devices(child, secondary);
        }
    }
    return info;
}

static PciMemoryRegionList *query_pci_regions(PCIDevice *dev)
{
    PciMemoryRegionList *head = nullptr;
    // tail points at the link to fill next, so appending keeps BAR order and the first entry needs
    // no special case. The zeroed next field of the last entry ends the list.
    PciMemoryRegionList **tail = &head;
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        const PCIBarRegion *r = &dev->bar_regions[i];
        // A size of 0 marks a slot in which no BAR was registered. BAR numbers in the result can
        // therefore have gaps, for example 0 and then 2 when BAR 0 is 64 bits wide.
        if (!r->size) {
            continue;
        }
        PciMemoryRegion *region = g_new0(PciMemoryRegion, 1);
        region->bar = i;
        // For an unmapped BAR this is PCI_BAR_UNMAPPED, which hmp_info_pci_device tests for before
        // it prints an address.
        region->address = (int64_t)r->addr;
        region->size = (int64_t)r->size;
        if (r->type & PCI_BASE_ADDRESS_SPACE_IO) {
            region->type = g_strdup("io");
        } else {
            region->type = g_strdup("memory");
            // The has_ flags mark the two members that are filled for memory BARs only; I/O
            // entries leave flags and values zero.
            region->has_prefetch = true;
            region->prefetch = r->type & PCI_BASE_ADDRESS_MEM_PREFETCH;
            region->has_mem_type_64 = true;
            region->mem_type_64 = r->type & PCI_BASE_ADDRESS_MEM_TYPE_64;
        }
        PciMemoryRegionList *e = g_new0(PciMemoryRegionList, 1);
        e->value = region;
        *tail = e;
        tail = &e->next;
    }
    return head;
}

static PciDeviceInfo *query_pci_device(PCIDevice *dev, PCIBus *bus, int bus_num)
{
    const uint8_t *c = dev->config;
    // The multi-function flag shares this byte with the layout code, so it is stripped before the
    // comparisons: 0x81 becomes 1, a bridge.
    uint8_t header_type = c[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION;
    PciDeviceInfo *info = g_new0(PciDeviceInfo, 1);
    info->bus = bus_num;
    info->slot = PCI_SLOT(dev->devfn);
    info->function = PCI_FUNC(dev->devfn);

    info->class_info = g_new0(PciDeviceClass, 1);
    uint16_t class_id = pci_get_word(c + PCI_CLASS_DEVICE);
    info->class_info->y_class = class_id;
    const PCIClassDesc *desc = get_class_desc(class_id);
    // The descriptor is used without a null test, so get_class_desc has to return one for every
    // class. An unnamed class shows as a null desc, and the printer then falls back to the class
    // number.
    if (desc->desc) {
        info->class_info->desc = g_strdup(desc->desc);
    }

    info->id = g_new0(PciDeviceId, 1);
    info->id->vendor = pci_get_word(c + PCI_VENDOR_ID);
    info->id->device = pci_get_word(c + PCI_DEVICE_ID);
    // The normal and CardBus layouts keep the subsystem IDs at different offsets. For a bridge the
    // flags stay false, because the normal offsets fall on its window registers.
    if (header_type == PCI_HEADER_TYPE_NORMAL || header_type == PCI_HEADER_TYPE_CARDBUS) {
        unsigned off_vendor = header_type == PCI_HEADER_TYPE_NORMAL ? PCI_SUBSYSTEM_VENDOR_ID
                                                                    : PCI_CB_SUBSYSTEM_VENDOR_ID;
        unsigned off_id = header_type == PCI_HEADER_TYPE_NORMAL ? PCI_SUBSYSTEM_ID : PCI_CB_SUBSYSTEM_ID;
        info->id->has_subsystem_vendor = true;
        info->id->subsystem_vendor = pci_get_word(c + off_vendor);
        info->id->has_subsystem = true;
        info->id->subsystem = pci_get_word(c + off_id);
    }

    info->irq_pin = c[PCI_INTERRUPT_PIN];
    // Pin 0 means that the function uses no interrupt pin, so its line register is not reported.
    if (info->irq_pin) {
        info->has_irq = true;
        info->irq = c[PCI_INTERRUPT_LINE];
    }
    const char *id = dev->parent_obj.id;
    // A device without an id gets an empty string rather than null, so the printer can pass the
    // field to %s.
    info->ydev_id = g_strdup(id ? id : "");
    if (header_type == PCI_HEADER_TYPE_BRIDGE) {
        info->pci_bridge = query_pci_bridge(dev, bus);
    }
    info->regions = query_pci_regions(dev);
    return info;
}

// Lists one bus in ascending devfn order, for root buses and, by way of query_pci_bridge, for the
// buses behind bridges. bus_num is copied into each entry as given and is not compared with the
// bus.
PciDeviceInfoList *ymp_query_pci_devices(PCIBus *bus, int bus_num)
{
    PciDeviceInfoList *head = nullptr;
    PciDeviceInfoList **tail = &head;
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        PCIDevice *dev = bus->devices[devfn];
        if (!dev) {
            continue;
        }
        PciDeviceInfoList *e = g_new0(PciDeviceInfoList, 1);
        e->value = query_pci_device(dev, bus, bus_num);
        *tail = e;
        tail = &e->next;
    }
    return head;
}

// Each host bridge yields one entry, even when its bus has no devices. errp is left untouched
// here. The caller owns the nested result and releases it with yapi_free_PciInfoList.
PciInfoList *ymp_query_pci(Error **errp)
{
    PciInfoList *head = nullptr;
    PciInfoList **tail = &head;
    for (PCIHostBridge *host = pci_host_bridges; host; host = host->next) {
        PciInfo *info = g_new0(PciInfo, 1);
        info->bus = pci_bus_num(host->bus);
        info->devices = ymp_query_pci_devices(host->bus, (int)info->bus);
        PciInfoList *e = g_new0(PciInfoList, 1);
        e->value = info;
        *tail = e;
        tail = &e->next;
    }
    return head;
}

// ---------------------------------------------------------------------------
// info pci

void hmp_info_pci_device(Monitor *mon, const PciDeviceInfo *dev)
{
    monitor_printf(mon, "  Bus %2lld, ", (long long)dev->bus);
    monitor_printf(mon, "device %3lld, function %lld:\n", (long long)dev->slot, (long long)dev->function);
    monitor_printf(mon, "    ");
    if (dev->class_info->desc) {
        monitor_puts(mon, dev->class_info->desc);
    } else {
        monitor_printf(mon, "Class %04lld", (long long)dev->class_info->y_class);
    }
    monitor_printf(mon, ": PCI device %04llx:%04llx\n", (unsigned long long)dev->id->vendor,
                   (unsigned long long)dev->id->device);
    if (dev->id->has_subsystem_vendor && dev->id->has_subsystem) {
        monitor_printf(mon, "      PCI subsystem %04llx:%04llx\n",
                       (unsigned long long)dev->id->subsystem_vendor,
                       (unsigned long long)dev->id->subsystem);
    }
    if (dev->has_irq) {
        // Pins past D come from a guest's config writes; they print as the
        // character they compute to, like any other pin.
        monitor_printf(mon, "      IRQ %lld, pin %c\n", (long long)dev->irq, (char)(64 + dev->irq_pin));
    }
    if (dev->pci_bridge) {
        const PciBusInfo *b = dev->pci_bridge->bus;
        monitor_printf(mon, "      BUS %lld.\n", (long long)b->number);
        monitor_printf(mon, "      secondary bus %lld.\n", (long long)b->secondary);
        monitor_printf(mon, "      subordinate bus %lld.\n", (long long)b->subordinate);
        monitor_printf(mon, "      IO range [0x%04llx, 0x%04llx]\n", (unsigned long long)b->io_range->base,
                       (unsigned long long)b->io_range->limit);
        monitor_printf(mon, "      memory range [0x%08llx, 0x%08llx]\n",
                       (unsigned long long)b->memory_range->base,
                       (unsigned long long)b->memory_range->limit);
        monitor_printf(mon, "      prefetchable memory range [0x%08llx, 0x%08llx]\n",
                       (unsigned long long)b->prefetchable_range->base,
                       (unsigned long long)b->prefetchable_range->limit);
    }
    for (const PciMemoryRegionList *r = dev->regions; r; r = r->next) {
        const PciMemoryRegion *region = r->value;
        uint64_t addr = (uint64_t)region->address;
        uint64_t size = (uint64_t)region->size;
        monitor_printf(mon, "      BAR%lld: ", (long long)region->bar);
        // query_pci_regions writes just two type strings, so whatever is not "io" is memory here.
        if (!strcmp(region->type, "io")) {
            // The bracketed number is the last address, not the size: 0x20 ports at 0xc000 print
            // as 0xc01f. The unmapped marker has no useful last address and gets words instead.
            if (addr != PCI_BAR_UNMAPPED) {
                monitor_printf(mon, "I/O at 0x%04llx [0x%04llx]\n", (unsigned long long)addr,
                               (unsigned long long)(addr + size - 1));
            } else {
                monitor_printf(mon, "I/O (not mapped)\n");
            }
        } else if (addr != PCI_BAR_UNMAPPED) {
            monitor_printf(mon, "%d bit%s memory at 0x%08llx [0x%08llx]\n", region->mem_type_64 ? 64 : 32,
                           region->prefetch ? " prefetchable" : "", (unsigned long long)addr,
                           (unsigned long long)(addr + size - 1));
        } else {
            monitor_printf(mon, "%d bit%s memory (not mapped)\n", region->mem_type_64 ? 64 : 32,
                           region->prefetch ? " prefetchable" : "");
        }
    }
    monitor_printf(mon, "      id \"%s\"\n", dev->ydev_id);
    if (dev->pci_bridge && dev->pci_bridge->has_devices) {
        // Devices behind the bridge follow it depth first with the same indentation, so only their
        // bus number shows the nesting.
        for (const PciDeviceInfoList *c = dev->pci_bridge->devices; c; c = c->next) {
            hmp_info_pci_device(mon, c->value);
        }
    }
}

void hmp_info_pci(Monitor *mon, const YDict *args)
{
    PciInfoList *info_list = ymp_query_pci(nullptr);
    for (PciInfoList *info = info_list; info; info = info->next) {
        for (PciDeviceInfoList *dev = info->value->devices; dev; dev = dev->next) {
            hmp_info_pci_device(mon, dev->value);
        }
    }
    yapi_free_PciInfoList(info_list);
}

// ---------------------------------------------------------------------------
// The device-tree lines

void pcibus_dev_print(Monitor *mon, DeviceState *dev, int indent)
{
    // The plain cast holds only for a DeviceState that begins a PCIDevice, so this hook must be
    // used for devices on a PCI bus and no others.
    PCIDevice *d = (PCIDevice *)dev;
    const uint8_t *c = d->config;
    int class_id = pci_get_word(c + PCI_CLASS_DEVICE);
    const PCIClassDesc *desc = get_class_desc(class_id);
    char ctxt[64];
    if (desc->desc) {
        // Descriptions longer than 63 characters are cut to fit the buffer with its terminator.
        snprintf(ctxt, sizeof(ctxt), "%s", desc->desc);
    } else {
        snprintf(ctxt, sizeof(ctxt), "Class %04x", class_id);
    }
    monitor_printf(mon, "%*sclass %s, addr %02x:%02x.%x, pci id %04x:%04x (sub %04x:%04x)\n", indent, "",
                   ctxt, pci_dev_bus_num(d), PCI_SLOT(d->devfn), PCI_FUNC(d->devfn),
                   pci_get_word(c + PCI_VENDOR_ID), pci_get_word(c + PCI_DEVICE_ID),
                   pci_get_word(c + PCI_SUBSYSTEM_VENDOR_ID), pci_get_word(c + PCI_SUBSYSTEM_ID));
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        const PCIBarRegion *r = &d->bar_regions[i];
        if (!r->size) {
            continue;
        }
        monitor_printf(mon, "%*sbar %d: %s at 0x%llx [0x%llx]\n", indent, "", i,
                       (r->type & PCI_BASE_ADDRESS_SPACE_IO) ? "i/o" : "mem",
                       (unsigned long long)r->addr, (unsigned long long)(r->addr + r->size - 1));
    }
}

// ---------------------------------------------------------------------------
// pcie_aer_inject_error

void hmp_pcie_aer_inject_error(Monitor *mon, const YDict *args)
{
    const char *id = ydict_get_str(args, "id");
    const char *error_name = ydict_get_str(args, "error_status");
    bool correctable_flag = ydict_get_try_bool(args, "correctable", false);
    Error *err = nullptr;

    PCIDevice *dev = nullptr;
    int ret = pci_ydev_find_device(id, &dev);
    if (ret == -ENODEV) {
        error_setg(&err, "device '%s' not found", id);
    } else if (ret < 0 || !pci_is_express(dev)) {
        error_setg(&err, "device '%s' is not a PCIe device", id);
    }
    if (hmp_handle_error(mon, err)) {
        return;
    }

    uint32_t status = 0;
    bool correctable = false;
    // Names are tried first. A name settles by itself whether the error is correctable, which is
    // why the flag is refused with it; text the parser does not know is read as a number.
    if (pcie_aer_parse_error_string(error_name, &status, &correctable) == 0) {
        if (correctable_flag) {
            error_setg(&err, "-c is only valid with numeric error status");
        }
    } else {
        char *end = nullptr;
        // strtoull reports overflow through errno, which must be clear beforehand, while end
        // exposes empty input and trailing text. A leading minus is refused separately because
        // strtoull negates: "-18446744073709551615" would come back as 1.
        errno = 0;
        unsigned long long v = strtoull(error_name, &end, 0);
        if (errno || end == error_name || *end || error_name[0] == '-' || v > UINT32_MAX) {
            error_setg(&err, "invalid error status value '%s'", error_name);
        }
        // A rejected value gets here too, but the check below returns before status is used.
        status = (uint32_t)v;
        correctable = correctable_flag;
    }
    if (hmp_handle_error(mon, err)) {
        return;
    }

    PCIEAERErrorRecord rec = {};
    rec.status = status;
    rec.source_id = pci_requester_id(dev);
    rec.flags = correctable ? PCIE_AER_ERR_IS_CORRECTABLE : 0;
    if (ydict_get_try_bool(args, "advisory_non_fatal", false)) {
        rec.flags |= PCIE_AER_ERR_MAYBE_ADVISORY;
    }
    // The first key stands for its group: it sets the valid flag, and words missing from the group
    // are stored as 0 by the loop below.
    if (ydict_haskey(args, "header0")) {
        rec.flags |= PCIE_AER_ERR_HEADER_VALID;
    }
    if (ydict_haskey(args, "prefix0")) {
        rec.flags |= PCIE_AER_ERR_TLP_PREFIX_PRESENT;
    }
    for (int i = 0; i < 4; i++) {
        char key[16];
        snprintf(key, sizeof(key), "header%d", i);
        rec.header[i] = (uint32_t)ydict_get_try_int(args, key, 0);
        snprintf(key, sizeof(key), "prefix%d", i);
        rec.prefix[i] = (uint32_t)ydict_get_try_int(args, key, 0);
    }

    // A failure comes back as a negative errno value, so the sign is turned for the message.
    ret = pcie_aer_inject_error(dev, &rec);
    if (ret < 0) {
        error_setg_errno(&err, -ret, "failed to inject error");
        hmp_handle_error(mon, err);
        return;
    }
    monitor_printf(mon, "OK id: %s root bus: %s, bus: %x devfn: %x.%x\n", id, pci_root_bus_path(dev),
                   pci_dev_bus_num(dev), PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
}

static void pci_hmp_register(void)
{
    // The second argument is true for the command typed as "info pci" and false for the one typed
    // by its bare name.
    monitor_register_hmp("pci", true, hmp_info_pci);
    monitor_register_hmp("pcie_aer_inject_error", false, hmp_pcie_aer_inject_error);
}

type_init(pci_hmp_register)
