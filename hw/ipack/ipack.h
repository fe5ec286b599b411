// The IndustryPack bus: numbered slots on a carrier, and the abstract
// module type with its access operations and two interrupt lines.
#pragma once

#include <stdint.h>

#include "hw/core/irq.h"
#include "hw/core/ydev.h"

#define TYPE_IPACK_BUS "IndustryPack"
#define TYPE_IPACK_DEVICE "ipack-device"

typedef struct IpackDevice IpackDevice;

typedef struct IpackBus {
    BusState parent_obj;
    uint8_t n_slots;
    uint8_t free_slot;
    yavo_irq_handler set_irq;  // opaque: the module
} IpackBus;

struct IpackDevice {
    DeviceState parent_obj;
    int32_t slot;
    yavo_irq *irq;  // INT0 and INT1
};

typedef struct IpackDeviceClass {
    DeviceClass parent_class;
    DeviceRealize realize;
    DeviceUnrealize unrealize;
    uint16_t (*io_read)(IpackDevice *dev, uint8_t addr);
    void (*io_write)(IpackDevice *dev, uint8_t addr, uint16_t val);
    uint16_t (*id_read)(IpackDevice *dev, uint8_t addr);
    void (*id_write)(IpackDevice *dev, uint8_t addr, uint16_t val);
    uint16_t (*int_read)(IpackDevice *dev, uint8_t addr);
    void (*int_write)(IpackDevice *dev, uint8_t addr, uint16_t val);
    uint16_t (*mem_read16)(IpackDevice *dev, uint32_t addr);
    void (*mem_write16)(IpackDevice *dev, uint32_t addr, uint16_t val);
    uint8_t (*mem_read8)(IpackDevice *dev, uint32_t addr);
    void (*mem_write8)(IpackDevice *dev, uint32_t addr, uint8_t val);
} IpackDeviceClass;

static inline IpackBus *IPACK_BUS(void *obj) { return (IpackBus *)obj; }
static inline IpackDevice *IPACK_DEVICE(void *obj) { return (IpackDevice *)obj; }
static inline IpackDeviceClass *IPACK_DEVICE_GET_CLASS(IpackDevice *dev)
{
    return (IpackDeviceClass *)object_get_class(OBJECT(dev));
}

void ipack_bus_init(IpackBus *bus, size_t bus_size, DeviceState *parent, uint8_t n_slots,
                    yavo_irq_handler handler);
// The first module on BUS in SLOT, or null.
IpackDevice *ipack_device_find(IpackBus *bus, int32_t slot);

// "ipack_device": the slot, for modules' own saved state.
extern const SavedStateDescription vmstate_ipack_device;
