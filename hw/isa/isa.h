// The ISA bus: the bus of the legacy PC devices. It hands its devices the
// memory and I/O spaces they map into, the 16 interrupt inputs supplied by
// its owner and the two DMA controllers. A system has at most one.
#pragma once

#include <stdint.h>

#include "hw/core/ydev.h"

#define TYPE_ISA_DMA "isa-dma"
#define TYPE_ISA_BUS "ISA"
#define TYPE_ISA_BRIDGE "isabus-bridge"
#define TYPE_ISA_DEVICE "isa-device"

#define ISA_NUM_IRQS 16

typedef struct MemoryRegion MemoryRegion;
typedef struct PortIoRange PortIoRange;
typedef struct PortIoRangeList PortIoRangeList;

// ---------------------------------------------------------------------------
// DMA controllers ("isa-dma" interface)

typedef struct IsaDma IsaDma;

// Called by the controller while the channel's request is held: moves what
// it can from position `pos` of a transfer of `size` bytes and returns the
// new position (returning `size` completes the channel).
typedef int (*IsaDmaTransferHandler)(void *opaque, int nchan, int pos, int size);

typedef struct IsaDmaClass {
    InterfaceClass parent;
    bool (*has_autoinitialization)(IsaDma *obj, int nchan);
    int (*read_memory)(IsaDma *obj, int nchan, void *buf, int pos, int len);
    int (*write_memory)(IsaDma *obj, int nchan, void *buf, int pos, int len);
    void (*hold_DREQ)(IsaDma *obj, int nchan);
    void (*release_DREQ)(IsaDma *obj, int nchan);
    void (*schedule)(IsaDma *obj);
    void (*register_channel)(IsaDma *obj, int nchan, IsaDmaTransferHandler handler,
                             void *opaque);
} IsaDmaClass;

#define ISADMA(obj) INTERFACE_CHECK(IsaDma, (obj), TYPE_ISA_DMA)
#define ISADMA_GET_CLASS(obj) OBJECT_GET_CLASS(IsaDmaClass, (obj), TYPE_ISA_DMA)

// ---------------------------------------------------------------------------
// Bus and devices

typedef struct IsaBus {
    BusState parent_obj;
    MemoryRegion *address_space;
    MemoryRegion *address_space_io;
    yavo_irq *irqs_in;  // ISA_NUM_IRQS lines, null until registered
    IsaDma *dma[2];     // [0] channels 0..3, [1] channels 4..7
} IsaBus;

typedef struct IsaDevice {
    DeviceState parent_obj;
    int ioport_id;  // lowest port registered through this API, 0 when none
} IsaDevice;

typedef struct IsaDeviceClass {
    DeviceClass parent_class;
} IsaDeviceClass;

#define ISA_BUS(obj) OBJECT_CHECK(IsaBus, (obj), TYPE_ISA_BUS)
YOM_DECLARE_CHECKERS(IsaDevice, IsaDeviceClass, ISA_DEVICE, TYPE_ISA_DEVICE)

// Creates the ISA bus on `dev`, or on a new "isabus-bridge" when `dev` is
// null; fails with "Can't create a second ISA bus" once a bus exists.
IsaBus *isa_bus_new(DeviceState *dev, MemoryRegion *address_space,
                    MemoryRegion *address_space_io, Error **errp);
void isa_bus_register_input_irqs(IsaBus *bus, yavo_irq *irqs_in);
yavo_irq isa_bus_get_irq(IsaBus *bus, unsigned irqnum);
yavo_irq isa_get_irq(IsaDevice *dev, unsigned irqnum);
void isa_connect_gpio_out(IsaDevice *isadev, int gpioirq, unsigned isairq);
void isa_bus_dma(IsaBus *bus, IsaDma *dma8, IsaDma *dma16);
IsaDma *isa_bus_get_dma(IsaBus *bus, int nchan);

void isa_register_ioport(IsaDevice *dev, MemoryRegion *io, uint16_t start);
// 0, or -ENODEV (nothing mapped) when no ISA bus exists.
int isa_register_portio_list(IsaDevice *dev, PortIoRangeList *piolist, uint16_t start,
                             const PortIoRange *portio, void *opaque, const char *name);

IsaDevice *isa_new(const char *name);
IsaDevice *isa_try_new(const char *name);
bool isa_realize_and_unref(IsaDevice *dev, IsaBus *bus, Error **errp);
IsaDevice *isa_create_simple(IsaBus *bus, const char *name);
IsaBus *isa_bus_from_device(IsaDevice *dev);

MemoryRegion *isa_address_space(IsaDevice *dev);
MemoryRegion *isa_address_space_io(IsaDevice *dev);

// The VGA adapter of a board without PCI, by the selected VGA interface;
// null (after the error line, where there is one) when none is created.
IsaDevice *isa_vga_init(IsaBus *bus);

char *isabus_get_fw_dev_path(DeviceState *dev);
