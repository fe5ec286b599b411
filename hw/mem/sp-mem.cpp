// "sp-mem": a host memory backend placed in the device-memory window as
// specific-purpose memory (the machine gives it a soft-reserved e820 entry).
#include "hw/mem/sp-mem.h"

#include <glib.h>

#include "backends/hostmem.h"
#include "hw/core/ydev-properties.h"
#include "hw/mem/memory-device.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/yapi-types-machine.h"

static MemoryRegion *sp_mem_md_get_memory_region(MemoryDeviceState *md, Error **errp)
{
    SpMem *sp = SP_MEM(md);
    if (!sp->hostmem) {
        error_setg(errp, "'%s' property must be set", "memdev");
        return NULL;
    }
    return host_memory_backend_get_memory(sp->hostmem);
}

static uint64_t sp_mem_md_get_addr(const MemoryDeviceState *md)
{
    return SP_MEM(md)->addr;
}

static void sp_mem_md_set_addr(MemoryDeviceState *md, uint64_t addr, Error **errp)
{
    object_property_set_uint(OBJECT(md), "addr", addr, errp);
}

static void sp_mem_md_fill_device_info(const MemoryDeviceState *md, MemoryDeviceInfo *info)
{
    SpMem *sp = SP_MEM(md);
    SpMemDeviceInfo *di = g_new0(SpMemDeviceInfo, 1);
    di->id = DEVICE(md)->id ? g_strdup(DEVICE(md)->id) : NULL;
    di->memaddr = sp->addr;
    di->size = memory_device_get_region_size(md, NULL);
    di->node = sp->node;
    di->memdev = object_get_canonical_path(OBJECT(sp->hostmem));
    info->type = MEMORY_DEVICE_INFO_KIND_SP_MEM;
    info->u.sp_mem.data = di;
}

static void sp_mem_realize(DeviceState *dev, Error **errp)
{
    SpMem *sp = SP_MEM(dev);
    if (!sp->hostmem) {
        error_setg(errp, "'%s' property is required", "memdev");
        return;
    }
    if (host_memory_backend_is_mapped(sp->hostmem)) {
        char *name = host_memory_backend_get_name(sp->hostmem);
        error_setg(errp, "memory backend '%s' is already in use", name);
        g_free(name);
        return;
    }
    host_memory_backend_set_mapped(sp->hostmem, true);
}

static void sp_mem_unrealize(DeviceState *dev)
{
    host_memory_backend_set_mapped(SP_MEM(dev)->hostmem, false);
}

static const DeviceProperty sp_mem_properties[] = {
    DEFINE_PROP_LINK("memdev", SpMem, hostmem, TYPE_MEMORY_BACKEND, HostMemoryBackend *),
    DEFINE_PROP_UINT32("node", SpMem, node, 0),
    DEFINE_PROP_UINT64("addr", SpMem, addr, 0),
};

static void sp_mem_class_init(ObjectClass *oc, void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = sp_mem_realize;
    dc->unrealize = sp_mem_unrealize;
    dc->desc = "SPM (Specific Purpose Memory) device";
    dc->hotpluggable = false;
    dc->user_creatable = true;
    device_class_set_props(dc, sp_mem_properties);

    MemoryDeviceClass *mdc = (MemoryDeviceClass *)object_class_dynamic_cast(oc, TYPE_MEMORY_DEVICE);
    mdc->get_addr = sp_mem_md_get_addr;
    mdc->set_addr = sp_mem_md_set_addr;
    mdc->get_plugged_size = memory_device_get_region_size;
    mdc->get_memory_region = sp_mem_md_get_memory_region;
    mdc->fill_device_info = sp_mem_md_fill_device_info;
}

static const InterfaceRef sp_mem_interfaces[] = {{TYPE_MEMORY_DEVICE}, {}};

static void sp_mem_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_SP_MEM,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(SpMem),
        .class_init = sp_mem_class_init,
        .interfaces = sp_mem_interfaces,
    };
    type_register_static(&info);
}

type_init(sp_mem_register_types)
