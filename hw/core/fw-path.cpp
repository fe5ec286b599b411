// Firmware device paths, the "fw-path-provider" interface, run-state
// handler priorities and the "none" machine.
#include "hw/core/fw-path.h"

#include <assert.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "system/memory.h"
#include "util/module.h"

RunStateHooks runstate_hooks;

char *fw_path_provider_get_dev_path(FWPathProvider *p, BusState *bus, DeviceState *dev)
{
    FWPathProviderClass *k = OBJECT_GET_CLASS(FWPathProviderClass, p, TYPE_FW_PATH_PROVIDER);
    return k->get_dev_path(p, bus, dev);
}

char *fw_path_provider_try_get_dev_path(Object *o, BusState *bus, DeviceState *dev)
{
    FWPathProvider *p = (FWPathProvider *)object_dynamic_cast(o, TYPE_FW_PATH_PROVIDER);
    if (p) {
        return fw_path_provider_get_dev_path(p, bus, dev);
    }
    return NULL;
}

const char *ydev_fw_name(DeviceState *dev)
{
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    if (dc->fw_name) {
        return dc->fw_name;
    }
    return object_get_typename(OBJECT(dev));
}

char *ydev_get_own_fw_dev_path_from_handler(BusState *bus, DeviceState *dev)
{
    return fw_path_provider_try_get_dev_path(OBJECT(dev), bus, dev);
}

static char *bus_get_fw_dev_path(BusState *bus, DeviceState *dev)
{
    BusClass *bc = BUS_GET_CLASS(bus);
    if (bc->get_fw_dev_path) {
        return bc->get_fw_dev_path(dev);
    }
    return NULL;
}

static char *ydev_get_fw_dev_path_from_handler(BusState *bus, DeviceState *dev)
{
    // Ask each ancestor in the object tree, nearest first.
    for (Object *obj = OBJECT(dev)->parent; obj; obj = obj->parent) {
        char *d = fw_path_provider_try_get_dev_path(obj, bus, dev);
        if (d) {
            return d;
        }
    }
    return NULL;
}

static size_t ydev_get_fw_dev_path_helper(DeviceState *dev, char *p, size_t size)
{
    size_t l = 0;
    if (dev && dev->parent_bus) {
        char *d;
        l = ydev_get_fw_dev_path_helper(dev->parent_bus->parent, p, size);
        d = ydev_get_fw_dev_path_from_handler(dev->parent_bus, dev);
        if (!d) {
            d = bus_get_fw_dev_path(dev->parent_bus, dev);
        }
        if (d) {
            if (l < size) {
                int n = snprintf(p + l, size - l, "%s", d);
                l += n > 0 ? (size_t)n : 0;
            }
            g_free(d);
        } else {
            return l;
        }
    }
    if (l < size) {
        int n = snprintf(p + l, size - l, "/");
        l += n > 0 ? (size_t)n : 0;
    }
    return l;
}

char *ydev_get_fw_dev_path(DeviceState *dev)
{
    char path[128];
    size_t l = ydev_get_fw_dev_path_helper(dev, path, sizeof(path));
    // Cut at the buffer; the final "/" goes.
    if (l > sizeof(path) - 1) {
        l = sizeof(path) - 1;
    }
    if (l > 0) {
        path[l - 1] = '\0';
    } else {
        path[0] = '\0';
    }
    return g_strdup(path);
}

// ---------------------------------------------------------------------------
// Run-state handlers

int ydev_device_depth(DeviceState *dev)
{
    int depth;
    for (depth = 0; dev->parent_bus; depth++) {
        dev = dev->parent_bus->parent;
        if (!dev) {
            depth++;
            break;
        }
    }
    return depth;
}

VMChangeStateEntry *ydev_add_vm_change_state_handler_full(DeviceState *dev,
                                                          VMChangeStateHandler *cb,
                                                          VMChangeStateHandler *prepare_cb,
                                                          VMChangeStateHandlerWithRet *cb_ret,
                                                          void *opaque)
{
    assert(!cb || !cb_ret);
    if (!runstate_hooks.add_handler_prio_full) {
        return NULL;
    }
    return runstate_hooks.add_handler_prio_full(cb, prepare_cb, cb_ret, opaque,
                                                ydev_device_depth(dev));
}

VMChangeStateEntry *ydev_add_vm_change_state_handler(DeviceState *dev, VMChangeStateHandler *cb,
                                                     VMChangeStateHandlerWithRet *cb_ret,
                                                     void *opaque)
{
    return ydev_add_vm_change_state_handler_full(dev, cb, NULL, cb_ret, opaque);
}

// ---------------------------------------------------------------------------
// The "none" machine

static void machine_none_init(MachineState *mch)
{
    if (mch->cpu_type) {
        CPUState *cpu = cpu_create(mch->cpu_type);
        if (!cpu) {
            error_report("Unable to initialize CPU");
            exit(1);
        }
    }
    if (mch->ram) {
        memory_region_add_subregion(get_system_memory(), 0, mch->ram);
    }
    if (mch->kernel_filename) {
        error_report("The -kernel parameter is not supported "
                     "(use the generic 'loader' device instead).");
        exit(1);
    }
}

static void machine_none_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->desc = "empty machine";
    mc->init = machine_none_init;
    mc->max_cpus = 1;
    mc->default_ram_size = 0;
    mc->default_ram_id = "ram";
    mc->no_defaults = MACHINE_NO_DEFAULT_SERIAL | MACHINE_NO_DEFAULT_PARALLEL |
                      MACHINE_NO_DEFAULT_FLOPPY | MACHINE_NO_DEFAULT_CDROM;
}

static const InterfaceRef none_ifaces[] = {
    {"target-info-aarch64-machine"},
    {"target-info-arm-machine"},
    {"target-info-riscv32-machine"},
    {"target-info-riscv64-machine"},
    {},
};

static const TypeDescriptor fw_path_types[] = {
    {
        .name = TYPE_FW_PATH_PROVIDER,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(FWPathProviderClass),
    },
    {.name = "target-info-aarch64-machine", .parent = TYPE_INTERFACE},
    {.name = "target-info-arm-machine", .parent = TYPE_INTERFACE},
    {.name = "target-info-riscv32-machine", .parent = TYPE_INTERFACE},
    {.name = "target-info-riscv64-machine", .parent = TYPE_INTERFACE},
    {
        .name = "none-machine",
        .parent = TYPE_MACHINE,
        .class_init = machine_none_class_init,
        .interfaces = none_ifaces,
    },
};

DEFINE_TYPES(fw_path_types)
