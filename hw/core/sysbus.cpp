// The main system bus and system bus devices.
#include "hw/core/sysbus.h"

#include <assert.h>
#include <glib.h>
#include <stdarg.h>
#include <stdio.h>

#include "hw/core/machine.h"
#include "system/memory.h"
#include "util/module.h"

static BusState *main_system_bus;

static void main_system_bus_create(void)
{
    // Published before the common set-up, which checks that a bus without
    // parent device is this one.
    main_system_bus = (BusState *)g_malloc0(sizeof(BusState));
    ybus_init(main_system_bus, sizeof(BusState), TYPE_SYSTEM_BUS, NULL, "main-system-bus");
    OBJECT(main_system_bus)->free = g_free;
}

BusState *sysbus_get_default(void)
{
    if (!main_system_bus) {
        main_system_bus_create();
    }
    return main_system_bus;
}

// ---------------------------------------------------------------------------
// Regions, ports and lines

void sysbus_init_mmio(SysBusDevice *dev, MemoryRegion *memory)
{
    assert(dev->num_mmio < YDEV_MAX_MMIO);
    int n = dev->num_mmio++;
    dev->mmio[n].addr = (hwaddr)-1;
    dev->mmio[n].memory = memory;
}

MemoryRegion *sysbus_mmio_get_region(SysBusDevice *dev, int n)
{
    assert(n >= 0 && n < YDEV_MAX_MMIO);
    return dev->mmio[n].memory;
}

bool sysbus_has_mmio(const SysBusDevice *dev, unsigned int n)
{
    return n < (unsigned int)dev->num_mmio;
}

static void sysbus_mmio_map_common(SysBusDevice *dev, int n, hwaddr addr, bool may_overlap,
                                   int priority)
{
    assert(n >= 0 && n < dev->num_mmio);
    if (dev->mmio[n].addr == addr) {
        return;
    }
    if (dev->mmio[n].addr != (hwaddr)-1) {
        memory_region_del_subregion(get_system_memory(), dev->mmio[n].memory);
    }
    dev->mmio[n].addr = addr;
    if (may_overlap) {
        memory_region_add_subregion_overlap(get_system_memory(), addr, dev->mmio[n].memory,
                                            priority);
    } else {
        memory_region_add_subregion(get_system_memory(), addr, dev->mmio[n].memory);
    }
}

void sysbus_mmio_map(SysBusDevice *dev, int n, hwaddr addr)
{
    sysbus_mmio_map_common(dev, n, addr, false, 0);
}

void sysbus_mmio_map_overlap(SysBusDevice *dev, int n, hwaddr addr, int priority)
{
    sysbus_mmio_map_common(dev, n, addr, true, priority);
}

int sysbus_mmio_map_name(SysBusDevice *dev, const char *name, hwaddr addr)
{
    for (int i = 0; i < dev->num_mmio; i++) {
        if (g_strcmp0(memory_region_name(dev->mmio[i].memory), name) == 0) {
            sysbus_mmio_map(dev, i, addr);
            return i;
        }
    }
    return -1;
}

void sysbus_init_ioports(SysBusDevice *dev, uint32_t ioport, uint32_t size)
{
    for (uint32_t i = 0; i < size; i++) {
        assert(dev->num_pio < YDEV_MAX_PIO);
        dev->pio[dev->num_pio++] = ioport++;
    }
}

void sysbus_init_irq(SysBusDevice *dev, yavo_irq *p)
{
    ydev_init_gpio_out_named(DEVICE(dev), p, SYSBUS_DEVICE_GPIO_IRQ, 1);
}

void sysbus_pass_irq(SysBusDevice *dev, SysBusDevice *target)
{
    ydev_pass_gpios(DEVICE(target), DEVICE(dev), SYSBUS_DEVICE_GPIO_IRQ);
}

void sysbus_connect_irq(SysBusDevice *dev, int n, yavo_irq irq)
{
    ydev_connect_gpio_out_named(DEVICE(dev), SYSBUS_DEVICE_GPIO_IRQ, n, irq);
}

bool sysbus_has_irq(SysBusDevice *dev, int n)
{
    char *prop = g_strdup_printf("%s[%d]", SYSBUS_DEVICE_GPIO_IRQ, n);
    ObjectProperty *r = object_property_find(OBJECT(dev), prop);
    g_free(prop);
    return r != NULL;
}

yavo_irq sysbus_get_connected_irq(SysBusDevice *dev, int n)
{
    return ydev_get_gpio_out_connector(DEVICE(dev), SYSBUS_DEVICE_GPIO_IRQ, n);
}

bool sysbus_is_irq_connected(SysBusDevice *dev, int n)
{
    return sysbus_get_connected_irq(dev, n) != NULL;
}

bool sysbus_realize(SysBusDevice *dev, Error **errp)
{
    return ydev_realize(DEVICE(dev), sysbus_get_default(), errp);
}

bool sysbus_realize_and_unref(SysBusDevice *dev, Error **errp)
{
    return ydev_realize_and_unref(DEVICE(dev), sysbus_get_default(), errp);
}

DeviceState *sysbus_create_varargs(const char *name, hwaddr addr, ...)
{
    DeviceState *dev = ydev_new(name);
    SysBusDevice *s = SYS_BUS_DEVICE(dev);
    sysbus_realize_and_unref(s, &error_fatal);
    if (addr != (hwaddr)-1) {
        assert(s->num_mmio > 0);
        sysbus_mmio_map(s, 0, addr);
    }
    va_list va;
    va_start(va, addr);
    int n = 0;
    for (;;) {
        yavo_irq irq = va_arg(va, yavo_irq);
        if (!irq) {
            break;
        }
        sysbus_connect_irq(s, n, irq);
        n++;
    }
    va_end(va);
    return dev;
}

static char *sysbus_get_fw_dev_path(DeviceState *dev)
{
    SysBusDevice *s = SYS_BUS_DEVICE(dev);
    SysBusDeviceClass *sbc = SYS_BUS_DEVICE_GET_CLASS(s);
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    const char *fw_name = dc->fw_name ? dc->fw_name : object_get_typename(OBJECT(dev));
    if (sbc->explicit_ofw_unit_address) {
        char *addr = sbc->explicit_ofw_unit_address(s);
        if (addr) {
            char *fw_path = g_strdup_printf("%s@%s", fw_name, addr);
            g_free(addr);
            return fw_path;
        }
    }
    if (s->num_mmio) {
        return g_strdup_printf("%s@%016llx", fw_name, (unsigned long long)s->mmio[0].addr);
    }
    if (s->num_pio) {
        return g_strdup_printf("%s@i%04x", fw_name, s->pio[0]);
    }
    return g_strdup(fw_name);
}

static void sysbus_dev_print(Monitor *mon, DeviceState *dev, int indent)
{
    SysBusDevice *s = SYS_BUS_DEVICE(dev);
    for (int i = 0; i < s->num_mmio; i++) {
        uint64_t size = memory_region_size(s->mmio[i].memory);
        error_printf_mon(mon, "%*smmio %016llx/%016llx\n", indent, "",
                         (unsigned long long)s->mmio[i].addr, (unsigned long long)size);
    }
}

static int find_sysbus_device(Object *obj, void *opaque);

typedef struct SysBusFind {
    FindSysbusDeviceFunc *func;
    void *opaque;
} SysBusFind;

static int find_sysbus_device(Object *obj, void *opaque)
{
    SysBusFind *find = (SysBusFind *)opaque;
    SysBusDevice *sbdev = (SysBusDevice *)object_dynamic_cast(obj, TYPE_SYS_BUS_DEVICE);
    if (!sbdev) {
        // Containers may hold system bus devices further down.
        return object_child_foreach(obj, find_sysbus_device, opaque);
    }
    find->func(sbdev, find->opaque);
    return 0;
}

void foreach_dynamic_sysbus_device(FindSysbusDeviceFunc *func, void *opaque)
{
    SysBusFind find = {func, opaque};
    const char *containers[] = {"peripheral", "peripheral-anon"};
    for (const char *name : containers) {
        Object *container = machine_get_container(name);
        find_sysbus_device(container, &find);
    }
}

static void sysbus_device_realize(DeviceState *dev, Error **errp)
{
}

static void system_bus_class_init(ObjectClass *klass, void *data)
{
    BusClass *k = BUS_CLASS(klass);
    k->print_dev = sysbus_dev_print;
    k->get_fw_dev_path = sysbus_get_fw_dev_path;
}

static void sysbus_device_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->realize = sysbus_device_realize;
    k->bus_type = TYPE_SYSTEM_BUS;
    // Created by boards, except the dynamic kind below.
    k->user_creatable = false;
}

static void dynamic_sysbus_device_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->user_creatable = true;
}

static const TypeDescriptor sysbus_types[] = {
    {
        .name = TYPE_SYSTEM_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(BusState),
        .class_init = system_bus_class_init,
    },
    {
        .name = TYPE_SYS_BUS_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(SysBusDevice),
        .abstract = true,
        .class_size = sizeof(SysBusDeviceClass),
        .class_init = sysbus_device_class_init,
    },
    {
        .name = TYPE_DYNAMIC_SYS_BUS_DEVICE,
        .parent = TYPE_SYS_BUS_DEVICE,
        .abstract = true,
        .class_init = dynamic_sysbus_device_class_init,
    },
};

static void do_yavo_init_sysbus_types(void)
{
    type_register_static_array(sysbus_types, 3);
}

type_init(do_yavo_init_sysbus_types)
