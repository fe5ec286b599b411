// ACPI PCI hot-plug: register block, slot bookkeeping and AML.
#include "hw/acpi/pcihp.h"

#include <glib.h>

#include "hw/acpi/acpi.h"
#include "hw/acpi/acpi_aml_interface.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie.h"
#include "migration/vmstate.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/log.h"
#include "util/timer.h"

// Lets the guest's ACPI code learn of PCI devices that come or are asked to leave, and generates
// that ACPI code. The first reset numbers the hot-pluggable buses; this selector indexes the
// status array and is what the guest writes to choose a bus. A plug sets an up bit, an unplug
// request a down bit, and both raise an ACPI event. The generated PCNT method then selects a bus,
// reads its bits and notifies its slots; an eject write finally unplugs the device. Selectors must
// exist before the AML is built, since it embeds them.
enum {
    PCI_UP_BASE = 0x0000,
    PCI_DOWN_BASE = 0x0004,
    PCI_EJ_BASE = 0x0008,
    PCI_RMV_BASE = 0x000c,
    PCI_SEL_BASE = 0x0010,
    PCI_AIDX_BASE = 0x0014,
};

// Selectors are given once per process, at the first reset of any owner.
static bool pcihp_bsel_assigned;

// Returns -1 for a bus without a selector, for a property that cannot be read and for a value
// above 255. Callers index the 256-entry status array with the result, so they have to test for a
// negative value first.
static int acpi_pcihp_get_bsel(const PCIBus *bus)
{
    Object *obj = OBJECT(bus);
    if (!object_property_find(obj, ACPI_PCIHP_PROP_BSEL)) {
        return -1;
    }
    Error *err = nullptr;
    uint64_t bsel = object_property_get_uint(obj, ACPI_PCIHP_PROP_BSEL, &err);
    if (err) {
        error_free(err);
        return -1;
    }
    return bsel > ACPI_PCIHP_SEL_BASE_PROP_MAX ? -1 : (int)bsel;
}

static bool is_bridge(const PCIDevice *dev)
{
    return object_dynamic_cast(OBJECT(dev), TYPE_PCI_BRIDGE) != nullptr;
}

// Devices the guest may not remove: cold-plugged bridges and devices whose
// class is not hot-pluggable.
static bool acpi_pcihp_pc_no_hotplug(PCIDevice *dev)
{
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    return (is_bridge(dev) && !DEVICE(dev)->hotplugged) || !dc->hotpluggable;
}

// State of the numbering walk: next is the selector the following hot-pluggable bus receives,
// counted from 0.
typedef struct BselWalk {
    PciHotplugState *s;
    unsigned next;
} BselWalk;

static void *acpi_set_bsel(PCIBus *bus, void *opaque)
{
    BselWalk *w = (BselWalk *)opaque;
    PCIDevice *br = bus->parent_dev;
    bool behind_bridge = !pci_bus_is_root(bus) && br && is_bridge(br);
    // A bus behind a bridge gets a selector only with bridge support on and a cold-plugged bridge;
    // a bus that is not behind one needs just a hot-plug handler.
    if (ybus_is_hotpluggable(BUS(bus)) &&
        (!behind_bridge || (!DEVICE(br)->hotplugged && w->s->use_acpi_hotplug_bridge))) {
        // The property reads through this pointer for as long as the bus has it, so the number
        // needs heap storage of its own and not a local variable.
        uint32_t *bsel = g_new(uint32_t, 1);
        *bsel = w->next++;
        object_property_add_uint32_ptr(OBJECT(bus), ACPI_PCIHP_PROP_BSEL, bsel, OBJ_PROP_FLAG_READ);
    }
    return w;
}

typedef struct BusFind {
    int bsel;
    PCIBus *bus;
} BusFind;

static void *acpi_pcihp_find_bus_cb(PCIBus *bus, void *opaque)
{
    BusFind *f = (BusFind *)opaque;
    // The first match is kept; the test on f->bus stops later buses from replacing it.
    if (!f->bus && acpi_pcihp_get_bsel(bus) == f->bsel) {
        f->bus = bus;
    }
    return f;
}

// Maps a selector back to its bus by walking the tree below the root. Returns null when there is
// no root, no bus with that selector, or the bus found has no hot-plug handler any more.
static PCIBus *acpi_pcihp_find_hotplug_bus(PciHotplugState *s, int bsel)
{
    BusFind find = {bsel, nullptr};
    if (!s->root) {
        return nullptr;
    }
    pci_for_each_bus_depth_first(s->root, acpi_pcihp_find_bus_cb, nullptr, &find);
    // Selector 0 falls back to the root bus, so the root stays reachable even while no bus carries
    // a selector property.
    if (!find.bus && bsel == 0) {
        find.bus = s->root;
    }
    // A bus that lost its hot-plug handler is not ours to touch.
    if (find.bus && !ybus_is_hotpluggable(BUS(find.bus))) {
        find.bus = nullptr;
    }
    return find.bus;
}

// Ejects one slot, that of the lowest set bit in slots; higher bits are ignored. A mask of 0x0C
// therefore names slot 2 only. Both the guest's eject write and the reset come through here.
static void acpi_pcihp_eject_slot(PciHotplugState *s, unsigned bsel, unsigned slots)
{
    // ctz32 of zero gives no valid slot number, so an empty mask has to leave here.
    if (!slots) {
        return;
    }
    int slot = ctz32(slots);
    yavo_log_mask(LOG_TRACE, "acpi_pci_eject_slot bsel: %u slot: %u\n", bsel, (unsigned)slot);
    PCIBus *bus = acpi_pcihp_find_hotplug_bus(s, (int)bsel);
    if (!bus) {
        return;
    }
    // The pending bit goes even if the slot is empty or holds only devices that may not leave. The
    // loop in acpi_pcihp_update_hotplug_bus relies on this to make progress.
    s->acpi_pcihp_pci_status[bsel].down &= ~(1U << slot);
    // A slot leaves as a whole, so each of its eight functions is looked at; those that may not be
    // removed stay in place.
    for (int fn = 0; fn < 8; fn++) {
        PCIDevice *dev = bus->devices[PCI_DEVFN(slot, fn)];
        if (!dev || acpi_pcihp_pc_no_hotplug(dev)) {
            continue;
        }
        if (dev->partially_hotplugged) {
            // Half-plugged: only the pending removal is dropped.
            DEVICE(dev)->pending_deleted_event = false;
            continue;
        }
        // The handler's unplug step unrealizes the device and must come before object_unparent,
        // which drops it from the object tree. The pointer must not be used after that. A failing
        // unplug aborts the process through error_abort.
        HotplugHandler *hotplug_ctrl = ydev_get_hotplug_handler(DEVICE(dev));
        hotplug_handler_unplug(hotplug_ctrl, DEVICE(dev), &error_abort);
        object_unparent(OBJECT(dev));
    }
}

// Brings one selector's status up to date at reset: it completes the removals the guest left
// pending, then works out which slots can be emptied.
static void acpi_pcihp_update_hotplug_bus(PciHotplugState *s, int bsel)
{
    PCIBus *bus = acpi_pcihp_find_hotplug_bus(s, bsel);
    AcpiPciHpPciStatus *st = &s->acpi_pcihp_pci_status[bsel];
    if (!bus) {
        // The bus of the selector is gone: its pending removals with it.
        st->down = 0;
    }
    // Each round clears the lowest pending bit, so 0x60 takes two rounds, slot 5 and then slot 6.
    // With no bus the eject returns before clearing anything, which is why down was zeroed above;
    // otherwise this loop would not end.
    while (st->down) {
        acpi_pcihp_eject_slot(s, (unsigned)bsel, st->down);
    }
    st->removable_slots = ~0u;
    if (!bus) {
        return;
    }
    // One function that may not leave pins its whole slot: such a device at devfn 0x08 is in slot
    // 1 and clears bit 1. Empty slots keep their bit. This runs after the ejects so that devices
    // just removed no longer count.
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        PCIDevice *dev = bus->devices[devfn];
        if (dev && acpi_pcihp_pc_no_hotplug(dev)) {
            st->removable_slots &= ~(1U << PCI_SLOT(devfn));
        }
    }
}

void acpi_pcihp_reset(PciHotplugState *s)
{
    // Numbering has to precede the updates below, which find buses by selector. If the root is not
    // set yet, the flag stays false and a later reset can still do it.
    if (!pcihp_bsel_assigned && s->root) {
        BselWalk w = {s, 0};
        pci_for_each_bus_depth_first(s->root, acpi_set_bsel, nullptr, &w);
        pcihp_bsel_assigned = true;
    }
    for (int i = 0; i < ACPI_PCIHP_MAX_HOTPLUG_BUS; i++) {
        acpi_pcihp_update_hotplug_bus(s, i);
    }
}

// With bridge support on, a bus below a bridge qualifies unless the bridge is a PCI Express slot
// whose "hotplug" property is off. All other cases, including buses below bridges when that
// support is off, follow the root bus setting.
bool acpi_pcihp_is_hotpluggable_bus(PciHotplugState *s, BusState *bus)
{
    Object *o = OBJECT(bus->parent);
    if (s->use_acpi_hotplug_bridge && o && object_dynamic_cast(o, TYPE_PCI_BRIDGE)) {
        if (object_dynamic_cast(o, "pcie-slot") && object_property_find(o, "hotplug") &&
            !object_property_get_bool(o, "hotplug", nullptr)) {
            return false;
        }
        return true;
    }
    return s->use_acpi_root_pci_hotplug;
}

// Refuses a hot-added device on a bus without a selector before it is plugged, because its arrival
// could not be reported to the guest. Cold-plugged devices pass, as they need no report.
void acpi_pcihp_device_pre_plug_cb(HotplugHandler *, DeviceState *dev, Error **errp)
{
    PCIDevice *pdev = PCI_DEVICE(dev);
    if (dev->hotplugged && acpi_pcihp_get_bsel(pci_get_bus(pdev)) < 0) {
        error_setg(errp, "Unsupported bus. Bus doesn't have property '" ACPI_PCIHP_PROP_BSEL "' set");
    }
}

void acpi_pcihp_device_plug_cb(HotplugHandler *hotplug_dev, PciHotplugState *s, DeviceState *dev, Error **)
{
    PCIDevice *pdev = PCI_DEVICE(dev);
    if (!dev->hotplugged) {
        // A cold-plugged bridge's secondary bus is ours too.
        if (s->use_acpi_hotplug_bridge && is_bridge(pdev)) {
            // Setting the handler here makes the secondary bus hot-pluggable in time for the
            // numbering at the first reset, which skips buses without one.
            PCIBus *sec = pci_bridge_get_sec_bus(PCI_BRIDGE(pdev));
            ybus_set_hotplug_handler(BUS(sec), OBJECT(hotplug_dev));
        }
        return;
    }
    PCIBus *bus = pci_get_bus(pdev);
    int bsel = acpi_pcihp_get_bsel(bus);
    if (bsel < 0) {
        return;
    }
    // A port whose slot the guest left powered off (its native controller
    // is not the guest's) must show the card.
    PCIDevice *port = bus->parent_dev;
    if (port && !pci_bus_is_root(bus) &&
        (object_dynamic_cast(OBJECT(port), "pcie-root-port-base") ||
         object_dynamic_cast(OBJECT(port), "xio3130-downstream"))) {
        pcie_cap_slot_enable_power(port);
    }
    // The bit must be set before the event, since the guest reacts to the event by reading PCIU. A
    // device at devfn 0x28 is in slot 5 and sets 0x20.
    s->acpi_pcihp_pci_status[bsel].up |= 1U << PCI_SLOT(pdev->devfn);
    acpi_send_event(DEVICE(hotplug_dev), ACPI_PCI_HOTPLUG_STATUS);
}

// Last step of a removal, reached through the hot-plug handler from acpi_pcihp_eject_slot, which
// unparents the device afterwards.
void acpi_pcihp_device_unplug_cb(HotplugHandler *, PciHotplugState *, DeviceState *dev, Error **)
{
    yavo_log_mask(LOG_TRACE, "acpi_pci_unplug bsel: %d slot: %d\n",
                  acpi_pcihp_get_bsel(pci_get_bus(PCI_DEVICE(dev))), PCI_SLOT(PCI_DEVICE(dev)->devfn));
    ydev_unrealize(dev);
}

// Only asks the guest to give the device up: it marks the slot in down and raises the event. The
// device stays until the guest writes the eject register or a reset completes the removal.
void acpi_pcihp_device_unplug_request_cb(HotplugHandler *hotplug_dev, PciHotplugState *s, DeviceState *dev,
                                         Error **errp)
{
    PCIDevice *pdev = PCI_DEVICE(dev);
    int bsel = acpi_pcihp_get_bsel(pci_get_bus(pdev));
    int slot = PCI_SLOT(pdev->devfn);
    yavo_log_mask(LOG_TRACE, "acpi_pci_unplug_request bsel: %d slot: %d\n", bsel, slot);
    if (bsel < 0) {
        error_setg(errp, "Unsupported bus. Bus doesn't have property '" ACPI_PCIHP_PROP_BSEL "' set");
        return;
    }
    dev->pending_deleted_event = true;
    dev->pending_deleted_expires_ms = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
    s->acpi_pcihp_pci_status[bsel].down |= 1U << slot;
    acpi_send_event(DEVICE(hotplug_dev), ACPI_PCI_HOTPLUG_STATUS);
}

// Reads go to the bus chosen by hotplug_select. A selector of 256 or more makes every register
// read 0, the selector register included.
static uint64_t pci_read(void *opaque, hwaddr addr, unsigned)
{
    PciHotplugState *s = (PciHotplugState *)opaque;
    uint32_t val = 0;
    uint32_t bsel = s->hotplug_select;
    if (bsel >= ACPI_PCIHP_MAX_HOTPLUG_BUS) {
        return 0;
    }
    AcpiPciHpPciStatus *st = &s->acpi_pcihp_pci_status[bsel];
    switch (addr) {
    case PCI_UP_BASE:
        val = st->up;
        // With bridge support, reading consumes the arrivals, so a caller must act on the value it
        // got. Without it the bits stay set on each read.
        if (s->use_acpi_hotplug_bridge) {
            st->up = 0;
        }
        yavo_log_mask(LOG_TRACE, "acpi_pci_up_read %u\n", val);
        break;
    case PCI_DOWN_BASE:
        val = st->down;
        yavo_log_mask(LOG_TRACE, "acpi_pci_down_read %u\n", val);
        break;
    case PCI_EJ_BASE:
        yavo_log_mask(LOG_TRACE, "acpi_pci_features_read %u\n", val);
        break;
    case PCI_RMV_BASE:
        val = st->removable_slots;
        yavo_log_mask(LOG_TRACE, "acpi_pci_rmv_read %u\n", val);
        break;
    case PCI_SEL_BASE:
        val = s->hotplug_select;
        yavo_log_mask(LOG_TRACE, "acpi_pci_sel_read %u\n", val);
        break;
    case PCI_AIDX_BASE:
        // The latched index can be read once; a second read gives 0 until PIDX is written again.
        val = s->acpi_index;
        s->acpi_index = 0;
        yavo_log_mask(LOG_TRACE, "acpi_pci_acpi_index_read %u\n", val);
        break;
    default:
        break;
    }
    return val;
}

// Selector, eject and index writes are acted on; writes to the other registers have no effect
// beyond clearing the latched index.
static void pci_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    PciHotplugState *s = (PciHotplugState *)opaque;
    // Any write drops an index latched earlier, so a lookup that finds no device reads back 0 and
    // not the previous answer.
    s->acpi_index = 0;
    switch (addr) {
    case PCI_AIDX_BASE: {
        if (s->hotplug_select >= ACPI_PCIHP_MAX_HOTPLUG_BUS || !(uint32_t)data) {
            break;
        }
        // As with ejects, only the lowest bit counts: 0x20 asks for slot 5.
        int slot = ctz32((uint32_t)data);
        PCIBus *bus = acpi_pcihp_find_hotplug_bus(s, (int)s->hotplug_select);
        if (!bus) {
            break;
        }
        // The lowest-numbered function present answers for the slot, even if its own index is 0.
        for (int fn = 0; fn < 8; fn++) {
            PCIDevice *dev = bus->devices[PCI_DEVFN(slot, fn)];
            if (dev) {
                s->acpi_index = dev->acpi_index;
                break;
            }
        }
        yavo_log_mask(LOG_TRACE, "acpi_pci_acpi_index_write bsel: %u slot: %u aidx: %u\n", s->hotplug_select,
                      (unsigned)slot, s->acpi_index);
        break;
    }
    case PCI_EJ_BASE:
        if (s->hotplug_select >= ACPI_PCIHP_MAX_HOTPLUG_BUS) {
            break;
        }
        acpi_pcihp_eject_slot(s, s->hotplug_select, (uint32_t)data);
        yavo_log_mask(LOG_TRACE, "acpi_pci_ej_write 0x%llx <== %llu\n", (unsigned long long)addr,
                      (unsigned long long)data);
        break;
    case PCI_SEL_BASE:
        // The value is stored without a range check, so every user of hotplug_select must check it
        // before indexing the status array. Without bridge support the selector stays 0 whatever
        // the guest writes.
        s->hotplug_select = s->use_acpi_hotplug_bridge ? (uint32_t)data : 0;
        yavo_log_mask(LOG_TRACE, "acpi_pci_sel_write 0x%llx <== %llu\n", (unsigned long long)addr,
                      (unsigned long long)data);
        break;
    default:
        break;
    }
}

// Only aligned 4-byte accesses are valid, so the handlers can compare addr with the register
// offsets directly and ignore the size.
static const MemoryRegionAccessOps acpi_pcihp_io_ops = {
    .read = pci_read,
    .write = pci_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false, nullptr},
};

void acpi_pcihp_init(Object *owner, PciHotplugState *s, MemoryRegion *address_space_io, uint16_t io_base)
{
    assert(s->root);
    // The length and base are stored first because the mapping calls and the two properties below
    // use them. The properties keep pointers into the state, which must therefore live as long as
    // the owner.
    s->io_len = ACPI_PCIHP_SIZE;
    s->io_base = io_base;
    memory_region_init_io(&s->io, owner, &acpi_pcihp_io_ops, s, "acpi-pci-hotplug", s->io_len);
    memory_region_add_subregion(address_space_io, s->io_base, &s->io);
    object_property_add_uint16_ptr(owner, ACPI_PCIHP_IO_BASE_PROP, &s->io_base, OBJ_PROP_FLAG_READ);
    object_property_add_uint16_ptr(owner, ACPI_PCIHP_IO_LEN_PROP, &s->io_len, OBJ_PROP_FLAG_READ);
}

// removable_slots is not part of the saved record; the reset path derives it from the devices on
// the bus. Field names, order and sizes form the saved format, so changing them affects what can
// be loaded.
static const SavedStateField vmstate_pcihp_sts_fields[] = {
    vmstate_field("up", offsetof(AcpiPciHpPciStatus, up), 4, &vmstate_info_uint32),
    vmstate_field("down", offsetof(AcpiPciHpPciStatus, down), 4, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_acpi_pcihp_pci_status = {
    .name = "acpi_pcihp_pci_status",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_pcihp_sts_fields,
};

// ---------------------------------------------------------------------------
// AML

void build_append_pci_dsm_func0_common(AmlNode *ctx, AmlNode *retvar)
{
    static const uint8_t zero = 0;
    // The one-byte zero buffer means that no function is supported. It is stored first because
    // both early returns below hand it back as it is.
    aml_append(ctx, aml_store(aml_buffer(1, &zero), retvar));
    AmlNode *if_ctx = aml_if(aml_lnot(aml_equal(aml_arg(0), aml_touuid("E5C937D0-3553-4D7A-9117-EA4D19C3434D"))));
    aml_append(if_ctx, aml_return(retvar));
    aml_append(ctx, if_ctx);
    // Revisions 0 and 1 are turned away like a foreign UUID, with the zero byte.
    if_ctx = aml_if(aml_lless(aml_arg(1), aml_int(2)));
    aml_append(if_ctx, aml_return(retvar));
    aml_append(ctx, if_ctx);
}

// Builds PDSM, the shared body of the slots' _DSM methods. Arg0 to Arg3 are those of _DSM, and
// Arg4 is a package of bus selector and slot number, with which AIDX looks up the device's index
// at run time.
static AmlNode *aml_pci_pdsm(void)
{
    AmlNode *method = aml_method("PDSM", 5, AML_SERIALIZED);
    AmlNode *ret = aml_local(0), *caps = aml_local(1), *acpi_index = aml_local(2);
    AmlNode *zero = aml_int(0), *func = aml_arg(2);
    AmlNode *params = aml_arg(4);
    AmlNode *bnum = aml_derefof(aml_index(params, aml_int(0)));
    AmlNode *sunum = aml_derefof(aml_index(params, aml_int(1)));

    AmlNode *if_ctx = aml_if(aml_equal(func, zero));
    build_append_pci_dsm_func0_common(if_ctx, ret);
    aml_append(if_ctx, aml_store(zero, caps));
    aml_append(if_ctx, aml_store(aml_call2("AIDX", bnum, sunum), acpi_index));
    // An index of 0 or 0xFFFFFFFF counts as none. Function 0 then reports no functions; otherwise
    // it sets bits 0 and 7, giving 0x81 for functions 0 and 7.
    AmlNode *if_has = aml_if(aml_lnot(aml_lor(aml_equal(acpi_index, zero),
                                               aml_equal(acpi_index, aml_int(0xFFFFFFFF)))));
    aml_append(if_has, aml_or(caps, aml_int((1 << 0) | (1 << 7)), caps));
    aml_append(if_ctx, if_has);
    aml_append(if_ctx, aml_store(caps, aml_index(ret, zero)));
    aml_append(if_ctx, aml_return(ret));
    aml_append(method, if_ctx);

    if_ctx = aml_if(aml_equal(func, aml_int(7)));
    aml_append(if_ctx, aml_store(aml_call2("AIDX", bnum, sunum), acpi_index));
    // The package is created before the index is tested, so a slot without an index returns it
    // with its two elements unfilled.
    aml_append(if_ctx, aml_store(aml_package(2), ret));
    if_has = aml_if(aml_lnot(aml_lor(aml_equal(acpi_index, zero), aml_equal(acpi_index, aml_int(0xFFFFFFFF)))));
    aml_append(if_has, aml_store(acpi_index, aml_index(ret, zero)));
    aml_append(if_has, aml_store(aml_string("%s", ""), aml_index(ret, aml_int(1))));
    aml_append(if_ctx, if_has);
    aml_append(if_ctx, aml_return(ret));
    aml_append(method, if_ctx);
    return method;
}

// Builds EDSM, the counterpart of PDSM for devices that stay in place. Their index is fixed when
// the tables are built and arrives in Arg4, so no register is read and no check for a missing
// index is needed.
AmlNode *build_pci_bridge_edsm(void)
{
    AmlNode *method = aml_method("EDSM", 5, AML_SERIALIZED);
    AmlNode *ret = aml_local(0), *func = aml_arg(2);

    // Function 0: functions 0 and 7 are there.
    AmlNode *if_ctx = aml_if(aml_equal(func, aml_int(0)));
    build_append_pci_dsm_func0_common(if_ctx, ret);
    aml_append(if_ctx, aml_store(aml_int(0x81), aml_index(ret, aml_int(0))));
    aml_append(if_ctx, aml_return(ret));
    aml_append(method, if_ctx);

    // Function 7: the device's index (Arg4[0]) and an empty label.
    if_ctx = aml_if(aml_equal(func, aml_int(7)));
    AmlNode *pkg = aml_package(2);
    aml_append(pkg, aml_int(0));
    aml_append(pkg, aml_string("%s", ""));
    aml_append(if_ctx, aml_store(pkg, ret));
    // The index is known only when the method is called, so it replaces the 0 put in the package
    // as a placeholder, going through Local1.
    aml_append(if_ctx, aml_store(aml_derefof(aml_index(aml_arg(4), aml_int(0))), aml_local(1)));
    aml_append(if_ctx, aml_store(aml_local(1), aml_index(ret, aml_int(0))));
    aml_append(if_ctx, aml_return(ret));
    aml_append(method, if_ctx);
    return method;
}

// Declares the registers as AML fields under PCI0 and the methods built on them. For a block at
// 0xAE00, PCIU is at 0xAE00, PCID at 0xAE04, B0EJ at 0xAE08, BNUM at 0xAE10 and PIDX at 0xAE14.
// These offsets have to match the ones pci_read and pci_write decode.
void build_acpi_pci_hotplug(AmlNode *table, AmlRegionSpace rs, uint64_t pcihp_addr)
{
    AmlNode *scope = aml_scope("_SB.PCI0");
    aml_append(scope, aml_operation_region("PCST", rs, aml_int(pcihp_addr), 0x08));
    AmlNode *field = aml_field("PCST", AML_DWORD_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    aml_append(field, aml_named_field("PCIU", 32));
    aml_append(field, aml_named_field("PCID", 32));
    aml_append(scope, field);

    aml_append(scope, aml_operation_region("SEJ", rs, aml_int(pcihp_addr + PCI_EJ_BASE), 4));
    field = aml_field("SEJ", AML_DWORD_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    aml_append(field, aml_named_field("B0EJ", 32));
    aml_append(scope, field);

    aml_append(scope, aml_operation_region("BNMR", rs, aml_int(pcihp_addr + PCI_SEL_BASE), 8));
    field = aml_field("BNMR", AML_DWORD_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    aml_append(field, aml_named_field("BNUM", 32));
    aml_append(field, aml_named_field("PIDX", 32));
    aml_append(scope, field);

    // There is a single selector for all buses, so choosing a bus and then using a register must
    // not be interleaved with another caller. PCEJ and AIDX hold this mutex over both steps; the
    // timeout 0xFFFF waits without limit.
    aml_append(scope, aml_mutex("BLCK", 0));

    AmlNode *method = aml_method("PCEJ", 2, AML_NOTSERIALIZED);
    aml_append(method, aml_acquire(aml_name("BLCK"), 0xFFFF));
    aml_append(method, aml_store(aml_arg(0), aml_name("BNUM")));
    // Turns a slot number into the one-bit mask the eject register takes: slot 6 writes 0x40. The
    // bus has to be selected before this write.
    aml_append(method, aml_store(aml_shiftleft(aml_int(1), aml_arg(1)), aml_name("B0EJ")));
    aml_append(method, aml_release(aml_name("BLCK")));
    aml_append(method, aml_return(aml_int(0)));
    aml_append(scope, method);

    method = aml_method("AIDX", 2, AML_NOTSERIALIZED);
    aml_append(method, aml_acquire(aml_name("BLCK"), 0xFFFF));
    aml_append(method, aml_store(aml_arg(0), aml_name("BNUM")));
    // Writing the slot mask makes the device latch the index and the read after it fetches it.
    // Both happen under the mutex, as any other register write would clear the latch.
    aml_append(method, aml_store(aml_shiftleft(aml_int(1), aml_arg(1)), aml_name("PIDX")));
    aml_append(method, aml_store(aml_name("PIDX"), aml_local(0)));
    aml_append(method, aml_release(aml_name("BLCK")));
    aml_append(method, aml_return(aml_local(0)));
    aml_append(scope, method);

    aml_append(scope, aml_pci_pdsm());
    aml_append(table, scope);
}

// The devfn must be occupied, because the device found there is used without a null check. Both
// the device descriptions and the notify methods rely on this test, so that they agree on which
// scopes exist.
static bool is_devfn_ignored_generic(int devfn, const PCIBus *bus)
{
    const PCIDevice *pdev = bus->devices[devfn];
    if (is_bridge(pdev)) {
        // Functions of a hot-plugged bridge other than 0 are not described.
        if (DEVICE(pdev)->hotplugged && PCI_FUNC(devfn)) {
            return true;
        }
    }
    return false;
}

// Decides whether a devfn gets slot objects. On a conventional bus the empty devfn 0x28, slot 5
// function 0, is a slot and 0x29 is not; on PCI Express the empty devfn 0x08 is not one either.
static bool is_devfn_ignored_hotplug(int devfn, const PCIBus *bus)
{
    PCIDevice *pdev = bus->devices[devfn];
    if (pdev) {
        return is_devfn_ignored_generic(devfn, bus) || !DEVICE_GET_CLASS(pdev)->hotpluggable ||
               (is_bridge(pdev) && !DEVICE(pdev)->hotplugged);
    }
    // An empty function other than 0 is not a slot; on PCI Express only
    // slot 0 is.
    return PCI_FUNC(devfn) || (pci_bus_is_express(bus) && PCI_SLOT(devfn) > 0);
}

// Adds the hot-plug objects of a bus and its DVNT method, which turns a slot mask into
// notifications. The bus must have a selector. Run it after build_append_pci_bus_devices, since
// occupied slots are extended here and not declared.
void build_append_pcihp_slots(AmlNode *parent_scope, PCIBus *bus)
{
    int bsel = acpi_pcihp_get_bsel(bus);
    assert(bsel >= 0);
    aml_append(parent_scope, aml_name_decl("BSEL", aml_int((uint64_t)bsel)));
    AmlNode *notify_method = aml_method("DVNT", 2, AML_NOTSERIALIZED);
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        if (is_devfn_ignored_hotplug(devfn, bus)) {
            continue;
        }
        int slot = PCI_SLOT(devfn);
        AmlNode *dev;
        if (bus->devices[devfn]) {
            // An occupied slot already has its Device object, so a Scope reopens it; declaring it
            // again would define the name twice. An empty slot is declared here with its address:
            // devfn 0x28 becomes S28 with _ADR 0x50000.
            dev = aml_scope("S%.02X", devfn);
        } else {
            dev = aml_device("S%.02X", devfn);
            aml_append(dev, aml_name_decl("_ADR", aml_int((uint64_t)(slot << 16 | PCI_FUNC(devfn)))));
        }
        aml_append(dev, aml_name_decl("ASUN", aml_int((uint64_t)slot)));
        AmlNode *method = aml_method("_DSM", 4, AML_SERIALIZED);
        AmlNode *params = aml_local(0);
        // Packs selector and slot number for PDSM, which is shared by all slots and has no other
        // way to tell which one called it.
        aml_append(method, aml_store(aml_package(2), params));
        aml_append(method, aml_store(aml_name("BSEL"), aml_index(params, aml_int(0))));
        aml_append(method, aml_store(aml_name("ASUN"), aml_index(params, aml_int(1))));
        aml_append(method, aml_return(aml_call5("PDSM", aml_arg(0), aml_arg(1), aml_arg(2), aml_arg(3), params)));
        aml_append(dev, method);
        aml_append(dev, aml_name_decl("_SUN", aml_int((uint64_t)slot)));
        // An eject by the guest runs _EJ0, then PCEJ, whose register write ends in
        // acpi_pcihp_eject_slot.
        method = aml_method("_EJ0", 1, AML_NOTSERIALIZED);
        aml_append(method, aml_call2("PCEJ", aml_name("BSEL"), aml_name("_SUN")));
        aml_append(dev, method);
        aml_append(parent_scope, dev);

        // Arg0 is the mask read from PCIU or PCID and Arg1 the notification code. The notification
        // goes to function 0 even when this devfn is another function of the slot.
        AmlNode *if_ctx = aml_if(aml_and(aml_arg(0), aml_int(1U << slot), nullptr));
        aml_append(if_ctx, aml_notify(aml_name("S%.02X", PCI_DEVFN(slot, 0)), aml_arg(1)));
        aml_append(notify_method, if_ctx);
    }
    aml_append(parent_scope, notify_method);
}

// Describes the devices present on a bus. Bridges lead back here through build_pci_bridge_aml, so
// one call covers the whole tree of cold-plugged bridges below.
void build_append_pci_bus_devices(AmlNode *parent_scope, PCIBus *bus)
{
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        PCIDevice *pdev = bus->devices[devfn];
        if (!pdev || is_devfn_ignored_generic(devfn, bus)) {
            continue;
        }
        // Slots and indexed devices are always described; without slot
        // objects (no selector) a slot needs none. Others (host bridge,
        // south bridge functions, the built-in display) appear only when
        // their own AML has something to say.
        // Bridges always: the notify methods of their buses live in
        // their scope.
        bool needed = pdev->acpi_index || is_bridge(pdev) ||
                      (DEVICE_GET_CLASS(pdev)->hotpluggable && acpi_pcihp_get_bsel(bus) >= 0);
        // The slot is in the high 16 bits and the function in the low 16: slot 1 function 3 gives
        // 0x10003.
        int adr = PCI_SLOT(devfn) << 16 | PCI_FUNC(devfn);
        AmlNode *dev = aml_device("S%.02X", devfn);
        aml_append(dev, aml_name_decl("_ADR", aml_int((uint64_t)adr)));
        // Measured after _ADR is added, so that any growth below shows that the device contributed
        // AML of its own.
        guint bare = dev->buf->len;
        call_dev_aml_func(DEVICE(pdev), dev);
        if (is_bridge(pdev)) {
            build_pci_bridge_aml(pdev, dev);
        }
        // The object is dropped simply by not appending it to the parent scope.
        if (!needed && dev->buf->len == bare) {
            continue;
        }
        // A slot's index comes from the hot-plug block (PDSM); a device
        // that cannot leave carries its own, answered by PCI0's EDSM.
        if (pdev->acpi_index && !object_property_get_bool(OBJECT(pdev), "hotpluggable", &error_abort)) {
            AmlNode *method = aml_method("_DSM", 4, AML_SERIALIZED);
            // A one-element package puts the index at Arg4[0], where EDSM looks for it.
            AmlNode *params = aml_package(1);
            aml_append(params, aml_int(pdev->acpi_index));
            aml_append(method, aml_store(params, aml_local(0)));
            aml_append(method, aml_return(aml_call5("EDSM", aml_arg(0), aml_arg(1), aml_arg(2), aml_arg(3),
                                                    aml_local(0))));
            aml_append(dev, method);
        }
        aml_append(parent_scope, dev);
    }
}

// Leaves a hot-plugged bridge without content, in line with acpi_set_bsel, which gives no selector
// to the bus behind one.
void build_pci_bridge_aml(PCIDevice *bridge, AmlNode *scope)
{
    if (DEVICE(bridge)->hotplugged) {
        return;
    }
    PCIBus *sec = pci_bridge_get_sec_bus(PCI_BRIDGE(bridge));
    // The devices come first, because the slot objects that follow reopen their scopes.
    build_append_pci_bus_devices(scope, sec);
    if (acpi_pcihp_get_bsel(sec) >= 0) {
        build_append_pcihp_slots(scope, sec);
    }
}

// Builds PCNT for this bus and, by recursion, for the buses below it. Returns true if this bus has
// a selector or a bus below it reported events, which tells the caller whether the scope is worth
// keeping.
bool build_append_notification_callback(AmlNode *parent_scope, const PCIBus *bus)
{
    // The buses below first, each in the scope of its bridge; a child's
    // scope is kept, and its PCNT called, once a bus so far has events.
    int count = 0;
    GQueue children = G_QUEUE_INIT;
    for (PCIBus *child = bus->child; child; child = child->sibling_next) {
        // Expander buses are described apart; a bridge the bus devices
        // leave out has no scope to hold the methods.
        if (pci_bus_is_root(child) || !child->parent_dev ||
            is_devfn_ignored_generic(child->parent_dev->devfn, bus)) {
            continue;
        }
        AmlNode *child_scope = aml_scope("S%.02X", child->parent_dev->devfn);
        count += build_append_notification_callback(child_scope, child) ? 1 : 0;
        if (count) {
            aml_append(parent_scope, child_scope);
            g_queue_push_tail(&children, child);
        }
    }

    int bsel = acpi_pcihp_get_bsel(bus);
    AmlNode *method = aml_method("PCNT", 0, AML_NOTSERIALIZED);
    if (bsel >= 0) {
        // The bus must be selected before PCIU and PCID are read. Notification 1 asks the guest to
        // check for a new device, 3 requests an eject.
        aml_append(method, aml_store(aml_int((uint64_t)bsel), aml_name("BNUM")));
        aml_append(method, aml_call2("DVNT", aml_name("PCIU"), aml_int(1)));
        aml_append(method, aml_call2("DVNT", aml_name("PCID"), aml_int(3)));
        count++;
    }
    // Children are called after this bus has been handled, since each one with a selector changes
    // BNUM. The caret steps out of PCNT to the scope that holds the bridge: devfn 0x18 gives
    // ^S18.PCNT.
    while (!g_queue_is_empty(&children)) {
        PCIBus *child = (PCIBus *)g_queue_pop_head(&children);
        char name[16];
        g_snprintf(name, sizeof(name), "^S%.02X.PCNT", child->parent_dev->devfn);
        aml_append(method, aml_call0(name));
    }
    // PCNT is added even when it is empty, because a parent may keep and call a child without
    // events once an earlier sibling had some.
    aml_append(parent_scope, method);
    return count != 0;
}

// Declares a device whose only purpose is to claim the register block's I/O ports, so that the
// guest does not assign them to something else.
void build_append_pcihp_resources(AmlNode *scope, uint64_t io_addr, uint64_t io_len)
{
    AmlNode *dev = aml_device("PHPR");
    aml_append(dev, aml_name_decl("_HID", aml_string("PNP0A06")));
    aml_append(dev, aml_name_decl("_UID", aml_string("PCI Hotplug resources")));
    // 0xB means present, enabled and functioning, with the bit for showing it to the user left
    // clear.
    aml_append(dev, aml_name_decl("_STA", aml_int(0xB)));
    AmlNode *crs = aml_resource_template();
    // Equal minimum and maximum addresses fix the range in place. The length is cut to 8 bits,
    // which the block's 0x18 bytes fit.
    aml_append(crs, aml_io(AML_DEC16, (uint16_t)io_addr, (uint16_t)io_addr, 1, (uint8_t)io_len));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(scope, dev);
}
