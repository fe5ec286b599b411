// System bus devices: devices in the guest's physical address space, with
// memory regions, port numbers and "sysbus-irq" output lines.
#pragma once

#include "hw/core/ydev.h"

#define TYPE_SYSTEM_BUS "System"
#define TYPE_SYS_BUS_DEVICE "sys-bus-device"
#define TYPE_DYNAMIC_SYS_BUS_DEVICE "dynamic-sysbus-device"
#define SYSBUS_DEVICE_GPIO_IRQ "sysbus-irq"
#define YDEV_MAX_MMIO 32
#define YDEV_MAX_PIO 32

typedef struct MemoryRegion MemoryRegion;
typedef uint64_t hwaddr;

typedef struct SysBusDevice {
    DeviceState parent_obj;
    int num_mmio;
    struct {
        hwaddr addr;
        MemoryRegion *memory;
    } mmio[YDEV_MAX_MMIO];
    int num_pio;
    uint32_t pio[YDEV_MAX_PIO];
} SysBusDevice;

typedef struct SysBusDeviceClass {
    DeviceClass parent_class;
    char *(*explicit_ofw_unit_address)(const SysBusDevice *dev);
} SysBusDeviceClass;

YOM_DECLARE_CHECKERS(SysBusDevice, SysBusDeviceClass, SYS_BUS_DEVICE, TYPE_SYS_BUS_DEVICE)

void sysbus_init_mmio(SysBusDevice *dev, MemoryRegion *memory);
MemoryRegion *sysbus_mmio_get_region(SysBusDevice *dev, int n);
bool sysbus_has_mmio(const SysBusDevice *dev, unsigned int n);
void sysbus_mmio_map(SysBusDevice *dev, int n, hwaddr addr);
void sysbus_mmio_map_overlap(SysBusDevice *dev, int n, hwaddr addr, int priority);
int sysbus_mmio_map_name(SysBusDevice *dev, const char *name, hwaddr addr);
void sysbus_init_ioports(SysBusDevice *dev, uint32_t ioport, uint32_t size);
void sysbus_init_irq(SysBusDevice *dev, yavo_irq *p);
void sysbus_pass_irq(SysBusDevice *dev, SysBusDevice *target);
void sysbus_connect_irq(SysBusDevice *dev, int n, yavo_irq irq);
bool sysbus_has_irq(SysBusDevice *dev, int n);
bool sysbus_is_irq_connected(SysBusDevice *dev, int n);
yavo_irq sysbus_get_connected_irq(SysBusDevice *dev, int n);
bool sysbus_realize(SysBusDevice *dev, Error **errp);
bool sysbus_realize_and_unref(SysBusDevice *dev, Error **errp);
DeviceState *sysbus_create_varargs(const char *name, hwaddr addr, ...);
static inline DeviceState *sysbus_create_simple(const char *name, hwaddr addr, yavo_irq irq)
{
    return sysbus_create_varargs(name, addr, irq, NULL);
}
typedef void FindSysbusDeviceFunc(SysBusDevice *sbdev, void *opaque);
void foreach_dynamic_sysbus_device(FindSysbusDeviceFunc *func, void *opaque);
