// The main system bus.
#include <glib.h>

#include "hw/core/ydev.h"
#include "util/module.h"

#define TYPE_SYSTEM_BUS "System"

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

static const TypeDescriptor system_bus_info = {
    .name = TYPE_SYSTEM_BUS,
    .parent = TYPE_BUS,
    .instance_size = sizeof(BusState),
};

static void sysbus_register_types(void)
{
    type_register_static(&system_bus_info);
}

type_init(sysbus_register_types)
