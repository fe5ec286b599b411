// The paravirtual panic device: "pvpanic" on one ISA port (0x505 unless
// "ioport" says) and "pvpanic-pci" as a 2-byte BAR. Reads give the events
// the device offers; a write reports a panic, a loaded crash kernel or a
// shutdown.
#include <stddef.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/isa/isa.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/pci/pci.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/runstate.h"
#include "util/log.h"
#include "util/module.h"

#define TYPE_PVPANIC_ISA_DEVICE "pvpanic"
#define TYPE_PVPANIC_PCI_DEVICE "pvpanic-pci"

namespace {

enum {
    PVPANIC_PANICKED = 1 << 0,
    PVPANIC_CRASH_LOADED = 1 << 1,
    PVPANIC_SHUTDOWN = 1 << 2,
    PVPANIC_EVENTS = PVPANIC_PANICKED | PVPANIC_CRASH_LOADED | PVPANIC_SHUTDOWN,
};

struct PvpanicState {
    MemoryRegion mr;
    uint8_t events;
};

struct PvpanicIsaState {
    IsaDevice parent_obj;
    uint16_t ioport;
    PvpanicState pvpanic;
};

struct PvpanicPciState {
    PCIDevice dev;
    PvpanicState pvpanic;
};

#define PVPANIC_ISA(obj) OBJECT_CHECK(PvpanicIsaState, (obj), TYPE_PVPANIC_ISA_DEVICE)
#define PVPANIC_PCI(obj) OBJECT_CHECK(PvpanicPciState, (obj), TYPE_PVPANIC_PCI_DEVICE)

bool unknown_logged;

void handle_event(int event)
{
    if ((event & ~PVPANIC_EVENTS) && !unknown_logged) {
        yavo_log_mask(LOG_GUEST_ERROR, "pvpanic: unknown event %#x.\n", event);
        unknown_logged = true;
    }
    if (event & PVPANIC_PANICKED) {
        yavo_system_guest_panicked(nullptr);
        return;
    }
    if (event & PVPANIC_CRASH_LOADED) {
        yavo_system_guest_crashloaded(nullptr);
        return;
    }
    if (event & PVPANIC_SHUTDOWN) {
        yavo_system_guest_pvshutdown();
    }
}

uint64_t pvpanic_read(void *opaque, hwaddr, unsigned)
{
    return static_cast<PvpanicState *>(opaque)->events;
}

void pvpanic_write(void *, hwaddr, uint64_t val, unsigned)
{
    handle_event((int)val);
}

const MemoryRegionAccessOps pvpanic_ops = {
    .read = pvpanic_read,
    .write = pvpanic_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

void pvpanic_setup_io(PvpanicState *s, DeviceState *dev, unsigned size)
{
    memory_region_init_io(&s->mr, OBJECT(dev), &pvpanic_ops, s, "pvpanic", size);
}

// ---- ISA ----

void pvpanic_isa_initfn(Object *obj)
{
    PvpanicIsaState *s = PVPANIC_ISA(obj);
    pvpanic_setup_io(&s->pvpanic, DEVICE(obj), 1);
}

void pvpanic_isa_realizefn(DeviceState *dev, Error **)
{
    PvpanicIsaState *s = PVPANIC_ISA(dev);
    FWCfgDevice *fw_cfg = fw_cfg_find();
    if (!fw_cfg) {
        // Firmware cannot learn the port: leave it unmapped.
        return;
    }
    auto *port = static_cast<uint16_t *>(g_malloc(sizeof(uint16_t)));
    *port = GUINT16_TO_LE(s->ioport);
    fw_cfg_add_file(fw_cfg, "etc/pvpanic-port", port, sizeof(*port));
    isa_register_ioport(ISA_DEVICE(dev), &s->pvpanic.mr, s->ioport);
}

void pvpanic_isa_unrealizefn(DeviceState *dev)
{
    PvpanicIsaState *s = PVPANIC_ISA(dev);
    if (s->pvpanic.mr.container) {
        memory_region_del_subregion(s->pvpanic.mr.container, &s->pvpanic.mr);
    }
}

const DeviceProperty pvpanic_isa_properties[] = {
    DEFINE_PROP_UINT16("ioport", PvpanicIsaState, ioport, 0x505),
    DEFINE_PROP_UINT8("events", PvpanicIsaState, pvpanic.events, PVPANIC_EVENTS),
};

void pvpanic_isa_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = pvpanic_isa_realizefn;
    dc->unrealize = pvpanic_isa_unrealizefn;
    device_class_set_props(dc, pvpanic_isa_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_MISC;
}

// ---- PCI ----

void pvpanic_pci_realizefn(PCIDevice *dev, Error **)
{
    PvpanicPciState *s = PVPANIC_PCI(dev);
    pvpanic_setup_io(&s->pvpanic, DEVICE(dev), 2);
    pci_register_bar(dev, 0, 0, &s->pvpanic.mr);
}

const DeviceProperty pvpanic_pci_properties[] = {
    DEFINE_PROP_UINT8("events", PvpanicPciState, pvpanic.events, PVPANIC_EVENTS),
};

SavedStateField pci_dev_field()
{
    SavedStateField f = {};
    f.name = "dev";
    f.offset = offsetof(PvpanicPciState, dev);
    f.size = sizeof(PCIDevice);
    f.flags = VMS_NESTED;
    f.nested = &vmstate_pci_device;
    return f;
}

const SavedStateField pvpanic_pci_fields[] = {pci_dev_field(), vmstate_end_of_fields()};
const SavedStateDescription vmstate_pvpanic_pci = {
    .name = "pvpanic-pci",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pvpanic_pci_fields,
};

const InterfaceRef pvpanic_pci_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void pvpanic_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *pc = PCI_DEVICE_CLASS(klass);
    device_class_set_props(dc, pvpanic_pci_properties);
    pc->realize = pvpanic_pci_realizefn;
    pc->vendor_id = PCI_VENDOR_ID_YAVO;
    pc->device_id = 0x0011;
    pc->revision = 1;
    pc->class_id = 0x0880;
    dc->vmsd = &vmstate_pvpanic_pci;
    dc->categories |= 1ULL << DEVICE_CATEGORY_MISC;
}

const TypeDescriptor pvpanic_types[] = {
    {.name = TYPE_PVPANIC_ISA_DEVICE, .parent = TYPE_ISA_DEVICE, .instance_size = sizeof(PvpanicIsaState),
     .instance_init = pvpanic_isa_initfn, .class_init = pvpanic_isa_class_init},
    {.name = TYPE_PVPANIC_PCI_DEVICE, .parent = TYPE_PCI_DEVICE, .instance_size = sizeof(PvpanicPciState),
     .class_init = pvpanic_pci_class_init, .interfaces = pvpanic_pci_interfaces},
};

void pvpanic_register_types(void)
{
    for (const TypeDescriptor &t : pvpanic_types) {
        type_register_static(&t);
    }
}

}  // namespace

type_init(pvpanic_register_types)
