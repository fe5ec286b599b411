// The PIIX3/PIIX4 ISA bridge: ISA bus, PIRQ routing, reset control register,
// and the south bridge's other functions.
#include "hw/isa/piix.h"

#include <glib.h>

#include <stddef.h>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/dma/i8257.h"
#include "hw/intc/i8259.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/module.h"

// Routes the four PCI interrupt lines (PIRQs) to the 16 ISA interrupts and builds the rest of the
// south bridge around them. The shared state is pic_levels, with one bit per pair of ISA interrupt
// and PIRQ: interrupt n owns bits 4n to 4n+3, and its line is high while one of them is set. A
// PIRQ change updates one bit and drives one line; a route change rebuilds all bits from the bus
// levels and config bytes 0x60 to 0x63, then drives all 16 lines. Realize installs the bus
// callbacks last, when the lines they drive exist.
static void piix_set_irq_pic(PiixSouthBridge *s, int pic_irq)
{
    yavo_set_irq(s->isa_irqs_in[pic_irq], (s->pic_levels & (0xfull << (pic_irq * 4))) != 0);
}

// Only records the level; the caller drives the line, which lets a rebuild set all bits before any
// line moves.
static void piix_set_pci_irq_level_internal(PiixSouthBridge *s, int pirq, int level)
{
    int pic_irq = s->dev.config[PIIX_PIRQCA + pirq];
    // The whole byte is compared, so 0x80 and 0x8b both mean unrouted. The check also keeps the
    // shift below 64: the highest bit is 15 * 4 + 3 = 63.
    if (pic_irq >= ISA_NUM_IRQS) {
        return;
    }
    // PIRQ 2 routed to interrupt 11 uses bit 11 * 4 + 2 = 46.
    uint64_t mask = 1ull << ((pic_irq * PIIX_NUM_PIRQS) + pirq);
    s->pic_levels &= ~mask;
    s->pic_levels |= level ? mask : 0;
}

static void piix_set_pci_irq(void *opaque, int pirq, int level)
{
    PiixSouthBridge *s = (PiixSouthBridge *)opaque;
    int pic_irq = s->dev.config[PIIX_PIRQCA + pirq];
    // Checked here as well, because piix_set_irq_pic would index isa_irqs_in past its end with an
    // unrouted value such as 0x80.
    if (pic_irq >= ISA_NUM_IRQS) {
        return;
    }
    piix_set_pci_irq_level_internal(s, pirq, level);
    piix_set_irq_pic(s, pic_irq);
}

static PCIINTxRoute piix_route_intx_pin_to_irq(void *opaque, int pin)
{
    PiixSouthBridge *s = (PiixSouthBridge *)opaque;
    // Uses the same test as the level path, so the answer agrees with where a level would go: 0x0b
    // gives interrupt 11, 0x8b gives disabled with -1.
    int irq = s->dev.config[PIIX_PIRQCA + pin];
    if (irq < ISA_NUM_IRQS) {
        return PCIINTxRoute{PCI_INTX_ENABLED, irq};
    }
    return PCIINTxRoute{PCI_INTX_DISABLED, -1};
}

// Rebuilds the levels from the bus's PIRQ levels and the routes.
static void piix_update_pci_irq_levels(PiixSouthBridge *s)
{
    PCIBus *bus = pci_get_bus(&s->dev);
    // Bits recorded under earlier routes have to go first: the config bytes hold only the new
    // routes and no longer tell which bits were set.
    s->pic_levels = 0;
    for (int pirq = 0; pirq < PIIX_NUM_PIRQS; pirq++) {
        piix_set_pci_irq_level_internal(s, pirq, pci_bus_get_irq_level(bus, pirq));
    }
}

static void piix_write_config(PCIDevice *dev, uint32_t address, uint32_t val, int len)
{
    // The new bytes must be in config before the steps below, which read the routes back from
    // there.
    pci_default_write_config(dev, address, val, len);
    // True when the written range touches 0x60 to 0x63. A 2-byte write at 0x62 passes; a 4-byte
    // write at 0x5c ends at 0x5f and does not.
    if (address <= PIIX_PIRQCA + 3 && address + (uint32_t)len - 1 >= PIIX_PIRQCA) {
        PiixSouthBridge *s = PIIX_PCI_DEVICE(dev);
        pci_bus_fire_intx_routing_notifier(pci_get_bus(&s->dev));
        piix_update_pci_irq_levels(s);
        for (int pic_irq = 0; pic_irq < ISA_NUM_IRQS; pic_irq++) {
            piix_set_irq_pic(s, pic_irq);
        }
    }
}

static void piix_reset(DeviceState *dev)
{
    PiixSouthBridge *d = PIIX_PCI_DEVICE(dev);
    uint8_t *c = d->dev.config;
    // Offset and value pairs stored straight into config, without passing through
    // piix_write_config. The four 0x80 at 0x60 to 0x63 leave each PIRQ unrouted.
    static const struct {
        uint8_t off, val;
    } values[] = {
        {0x04, 0x07}, {0x05, 0x00}, {0x06, 0x00}, {0x07, 0x02}, {0x4c, 0x4d}, {0x4e, 0x03},
        {0x4f, 0x00}, {0x60, 0x80}, {0x61, 0x80}, {0x62, 0x80}, {0x63, 0x80}, {0x69, 0x02},
        {0x70, 0x80}, {0x76, 0x0c}, {0x77, 0x0c}, {0x78, 0x02}, {0x79, 0x00}, {0x80, 0x00},
        {0x82, 0x00}, {0xa0, 0x08}, {0xa2, 0x00}, {0xa3, 0x00}, {0xa4, 0x00}, {0xa5, 0x00},
        {0xa6, 0x00}, {0xa7, 0x00}, {0xa8, 0x0f}, {0xaa, 0x00}, {0xab, 0x00}, {0xac, 0x00},
        {0xae, 0x00},
    };
    for (const auto &v : values) {
        c[v.off] = v.val;
    }
    // With no route left no bit can be valid, so the levels start again from zero.
    d->pic_levels = 0;
    d->rcr = 0;
}

// pic_levels is not part of the saved fields; it is derived again here from the loaded routes and
// the bus levels. No line is driven.
static int piix_post_load(void *opaque, int version_id)
{
    PiixSouthBridge *s = PIIX_PCI_DEVICE(opaque);
    // The interrupt controllers restore their own inputs.
    piix_update_pci_irq_levels(s);
    return 0;
}

static int piix4_post_load(void *opaque, int version_id)
{
    PiixSouthBridge *s = PIIX_PCI_DEVICE(opaque);
    // A version 2 stream carries no rcr, as that field starts at version 3. Without this the
    // object would keep the value it had before the load.
    if (version_id == 2) {
        s->rcr = 0;
    }
    return piix_post_load(opaque, version_id);
}

// Fills the array that goes into the stream. Loading recomputes from the bus and does not read it
// back.
static int piix3_pre_save(void *opaque)
{
    PiixSouthBridge *s = PIIX_PCI_DEVICE(opaque);
    for (int i = 0; i < PIIX_NUM_PIRQS; i++) {
        s->pci_irq_levels_vmstate[i] = pci_bus_get_irq_level(pci_get_bus(&s->dev), i);
    }
    return 0;
}

// rcr_write keeps nothing but bit 1, so the subsection is sent only when the register holds 2.
static bool piix_rcr_needed(void *opaque) { return PIIX_PCI_DEVICE(opaque)->rcr != 0; }

static const SavedStateField vmstate_piix_rcr_fields[] = {
    {"rcr", offsetof(PiixSouthBridge, rcr), 1, 0, 0, 0, 0, &vmstate_info_uint8, VMS_SCALAR,
     nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription vmstate_piix3_rcr = {
    .name = "PIIX3/rcr",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = piix_rcr_needed,
    .fields = vmstate_piix_rcr_fields,
};

static const SavedStateDescription *const vmstate_piix3_subsections[] = {&vmstate_piix3_rcr,
                                                                         nullptr};

// The array is marked with version 3, while streams from version 2 on are accepted; those come
// without it.
static const SavedStateField vmstate_piix3_fields[] = {
    {"dev", offsetof(PiixSouthBridge, dev), sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_pci_device, 0, 0, nullptr},
    {"pci_irq_levels_vmstate", offsetof(PiixSouthBridge, pci_irq_levels_vmstate), 4, 0, 0,
     PIIX_NUM_PIRQS, 0, &vmstate_info_int32, VMS_ARRAY, nullptr, 3, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription vmstate_piix3 = {
    .name = "PIIX3",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = piix_post_load,
    .pre_save = piix3_pre_save,
    .fields = vmstate_piix3_fields,
    .subsections = vmstate_piix3_subsections,
};

// Here rcr is an ordinary field from version 3 on, where PIIX3 puts it in a subsection.
static const SavedStateField vmstate_piix4_fields[] = {
    {"dev", offsetof(PiixSouthBridge, dev), sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_pci_device, 0, 0, nullptr},
    {"rcr", offsetof(PiixSouthBridge, rcr), 1, 0, 0, 0, 0, &vmstate_info_uint8, VMS_SCALAR,
     nullptr, 3, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription vmstate_piix4 = {
    .name = "PIIX4",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = piix4_post_load,
    .fields = vmstate_piix4_fields,
};

static void rcr_write(void *opaque, hwaddr addr, uint64_t val, unsigned len)
{
    PiixSouthBridge *d = (PiixSouthBridge *)opaque;
    // A write with bit 2 set requests the reset and leaves the register alone: after 0x02, writing
    // 0x06 still reads back 0x02. Without bit 2, 0x0a is stored as 0x02 and 0x01 as 0.
    if (val & 4) {
        yavo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        return;
    }
    d->rcr = val & 2;  // only the system-reset bit is kept
}

static uint64_t rcr_read(void *opaque, hwaddr addr, unsigned len)
{
    return PIIX_PCI_DEVICE(opaque)->rcr;
}

static const MemoryRegionAccessOps rcr_ops = {
    .read = rcr_read,
    .write = rcr_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

// Passes the output of the internal i8259 on to the "intr" output, so the board can connect the
// CPU side there.
static void piix_request_i8259_irq(void *opaque, int irq, int level)
{
    yavo_set_irq(PIIX_PCI_DEVICE(opaque)->cpu_intr, level);
}

// Creates the function `type` at devfn `devfn` as child `name`; a type this
// engine does not have is skipped.
static PCIDevice *piix_add_function(PiixSouthBridge *d, const char *name, const char *type,
                                    int devfn, Error **errp)
{
    // Null is returned both here, with errp untouched, and after a failed realize, with errp set.
    // Callers therefore test the error and not the pointer.
    if (!module_object_class_by_name(type)) {
        return nullptr;
    }
    PCIDevice *f = pci_new(devfn, type);
    // The child property holds its own reference, so the returned pointer stays valid after
    // realize drops the creator's.
    object_property_add_child(OBJECT(d), name, OBJECT(f));
    if (!pci_realize_and_unref(f, pci_get_bus(&d->dev), errp)) {
        return nullptr;
    }
    return f;
}

static void pci_piix_realize(PCIDevice *dev, const char *uhci_type, const char *ide_type,
                             Error **errp)
{
    PiixSouthBridge *d = PIIX_PCI_DEVICE(dev);
    PCIBus *pci_bus = pci_get_bus(dev);
    Error *err = nullptr;

    // Comes first because the interrupt controller, timer, DMA and RTC below attach to this bus.
    // It fails if the process already has one.
    IsaBus *isa_bus = isa_bus_new(DEVICE(d), pci_bus->address_space_mem,
                                  pci_address_space_io(dev), errp);
    if (!isa_bus) {
        return;
    }

    memory_region_init_io(&d->rcr_mem, OBJECT(dev), &rcr_ops, d, "piix-reset-control", 1);
    // Port 0xcf9 lies within the dword of the PCI configuration address port at 0xcf8. Priority 1
    // lets this one byte win over a region of priority 0 there.
    memory_region_add_subregion_overlap(pci_address_space_io(dev), PIIX_RCR_IOPORT, &d->rcr_mem, 1);

    // With the internal PIC its inputs replace the contents of isa_irqs_in. Without it the array
    // keeps the lines that the board connected to "isa-irqs".
    if (d->has_pic) {
        yavo_init_irq_child(OBJECT(d), "i8259-irq", &d->i8259_irq, piix_request_i8259_irq, d, 0);
        yavo_irq *i8259 = i8259_init(isa_bus, &d->i8259_irq);
        for (int i = 0; i < ISA_NUM_IRQS; i++) {
            d->isa_irqs_in[i] = i8259[i];
        }
        // Only the array is freed; the lines in it have been copied and stay in use.
        g_free(i8259);
        ydev_init_gpio_out_named(DEVICE(dev), &d->cpu_intr, "intr", 1);
    }
    isa_bus_register_input_irqs(isa_bus, d->isa_irqs_in);

    if (d->has_pit) {
        IsaDevice *pit = isa_new("isa-pit");
        ydev_prop_set_int32(DEVICE(pit), "iobase", 0x40);
        isa_realize_and_unref(pit, isa_bus, &error_fatal);
        // Timer output 0 drives ISA interrupt 0.
        isa_connect_gpio_out(pit, 0, 0);
    }

    i8257_dma_init(OBJECT(dev), isa_bus, false);

    IsaDevice *rtc = ISA_DEVICE(d->rtc);
    object_property_set_int(OBJECT(rtc), "base_year", 2000, &error_abort);
    // Consumes the extra reference taken in pci_piix_init. On failure the pointer is cleared so
    // that rtc never names an unrealized device.
    if (!isa_realize_and_unref(rtc, isa_bus, errp)) {
        d->rtc = nullptr;
        return;
    }
    // The interrupt is read from the device's property, so a changed setting is followed.
    int rtc_irq = (int)object_property_get_uint(OBJECT(rtc), "irq", &error_abort);
    isa_connect_gpio_out(rtc, 0, rtc_irq);

    // Functions of other subsystems: made when the engine has their types.
    int devfn = dev->devfn;
    // The functions share the bridge's slot: with the bridge at devfn 0x08, IDE is 0x09, UHCI 0x0a
    // and power management 0x0b.
    d->ide = piix_add_function(d, "ide", ide_type, devfn + 1, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    if (d->has_usb) {
        d->uhci = piix_add_function(d, "uhci", uhci_type, devfn + 2, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }
    // Not made through piix_add_function, because its properties have to be set between creation
    // and realize.
    if (d->has_acpi && module_object_class_by_name("PIIX4_PM")) {
        PCIDevice *pm = pci_new(devfn + 3, "PIIX4_PM");
        object_property_add_child(OBJECT(d), "pm", OBJECT(pm));
        ydev_prop_set_uint32(DEVICE(pm), "smb_io_base", d->smb_io_base);
        ydev_prop_set_bit(DEVICE(pm), "smm-enabled", d->smm_enabled);
        if (!pci_realize_and_unref(pm, pci_bus, errp)) {
            return;
        }
        d->pm = pm;
        // Output 0 of the power management function goes to ISA interrupt 9.
        ydev_connect_gpio_out(DEVICE(pm), 0, d->isa_irqs_in[9]);
    }

    // From here on a level change on the bus calls piix_set_pci_irq with d as its opaque pointer.
    pci_bus_irqs(pci_bus, piix_set_pci_irq, d, PIIX_NUM_PIRQS);
    pci_bus_set_route_irq_fn(pci_bus, piix_route_intx_pin_to_irq);
}

static void piix3_realize(PCIDevice *dev, Error **errp)
{
    pci_piix_realize(dev, "piix3-usb-uhci", "piix3-ide", errp);
}

static void piix4_realize(PCIDevice *dev, Error **errp)
{
    pci_piix_realize(dev, "piix4-usb-uhci", "piix4-ide", errp);
}

static void pci_piix_init(Object *obj)
{
    PiixSouthBridge *d = PIIX_PCI_DEVICE(obj);
    // The outputs are the elements of isa_irqs_in themselves, so connecting "isa-irqs" fills the
    // array that the routing code drives.
    ydev_init_gpio_out_named(DEVICE(obj), d->isa_irqs_in, "isa-irqs", ISA_NUM_IRQS);
    IsaDevice *rtc = isa_new("mc146818rtc");
    d->rtc = DEVICE(rtc);
    // The reference count goes from 1 at creation to 2 here, back to 1 at the unref and to 2 again
    // below. Realize drops it to 1, which belongs to the child property.
    object_property_add_child(obj, "rtc", OBJECT(rtc));
    object_unref(OBJECT(rtc));
    // isa_realize_and_unref drops the creator's reference at realize.
    object_ref(OBJECT(rtc));
}

// The has-* switches are read during realize, so they must be set before it. smb_io_base and
// smm-enabled are only handed on to the power management function and do nothing when that is not
// made.
static const DeviceProperty pci_piix_props[] = {
    DEFINE_PROP_UINT32("smb_io_base", PiixSouthBridge, smb_io_base, 0),
    DEFINE_PROP_BOOL("has-acpi", PiixSouthBridge, has_acpi, true),
    DEFINE_PROP_BOOL("has-pic", PiixSouthBridge, has_pic, true),
    DEFINE_PROP_BOOL("has-pit", PiixSouthBridge, has_pit, true),
    DEFINE_PROP_BOOL("has-usb", PiixSouthBridge, has_usb, true),
    DEFINE_PROP_BOOL("smm-enabled", PiixSouthBridge, smm_enabled, false),
};

static void pci_piix_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->config_write = piix_write_config;
    device_class_set_legacy_reset(dc, piix_reset);
    dc->desc = "ISA bridge";
    k->vendor_id = 0x8086;
    k->class_id = 0x0601;
    // Part of the board: neither user-creatable nor hot-pluggable.
    dc->hotpluggable = false;
    dc->user_creatable = false;
    device_class_set_props(dc, pci_piix_props);
}

// The shared class init leaves realize, the device ID and the state description open; each
// concrete type supplies its own.
static void piix3_class_init(ObjectClass *klass, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = piix3_realize;
    k->device_id = 0x7000;
    DEVICE_CLASS(klass)->vmsd = &vmstate_piix3;
}

static void piix4_class_init(ObjectClass *klass, void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = piix4_realize;
    k->device_id = 0x7110;
    DEVICE_CLASS(klass)->vmsd = &vmstate_piix4;
}

static const InterfaceRef pci_piix_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

static void piix3_register_types(void)
{
    // The two concrete types give no size or init function and inherit both from the abstract
    // parent.
    static const TypeDescriptor types[] = {
        {.name = TYPE_PIIX_PCI_DEVICE,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(PiixSouthBridge),
         .instance_init = pci_piix_init,
         .abstract = true,
         .class_init = pci_piix_class_init,
         .interfaces = pci_piix_interfaces},
        {.name = TYPE_PIIX3_PCI_DEVICE, .parent = TYPE_PIIX_PCI_DEVICE, .class_init = piix3_class_init},
        {.name = TYPE_PIIX4_PCI_DEVICE, .parent = TYPE_PIIX_PCI_DEVICE, .class_init = piix4_class_init},
    };
    type_register_static_array(types, sizeof(types) / sizeof(types[0]));
}

type_init(piix3_register_types)
