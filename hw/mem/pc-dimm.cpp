// "pc-dimm": slot assignment, backend claim and the memory-device hooks.
#include "hw/mem/pc-dimm.h"

#include <glib.h>

#include "backends/hostmem.h"
#include "hw/core/machine.h"
#include "hw/core/ydev-properties.h"
#include "hw/mem/memory-device.h"
#include "hw/mem/nvdimm.h"
#include "migration/ram.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-machine.h"

static MemoryRegion *pc_dimm_get_memory_region(PcDimm *dimm, Error **errp)
{
    if (!dimm->hostmem) {
        error_setg(errp, "'memdev' property must be set");
        return NULL;
    }
    return host_memory_backend_get_memory(dimm->hostmem);
}

struct SlotScan {
    uint64_t count;
    uint8_t *used;
};

static int mark_dimm_slot(Object *obj, void *opaque)
{
    SlotScan *scan = static_cast<SlotScan *>(opaque);
    if (object_dynamic_cast(obj, TYPE_PC_DIMM) && DEVICE(obj)->realized) {
        int slot = PC_DIMM(obj)->slot;
        if (slot >= 0 && (uint64_t)slot < scan->count) {
            scan->used[slot] = 1;
        }
    }
    return 0;
}

bool pc_dimm_pre_plug(PcDimm *dimm, MachineState *machine, Error **errp)
{
    const uint64_t slots = machine->ram_slots;
    const int slot = dimm->slot;

    if ((slot < 0 && slot != -1) || (slot >= 0 && (uint64_t)slot >= slots)) {
        error_setg(errp, "invalid slot number %d, valid range is [0-%llu]", slot,
                   (unsigned long long)(slots ? slots - 1 : 0));
        return false;
    }
    if (slots == 0) {
        error_setg(errp, "no slots where allocated, please specify the 'slots' option");
        return false;
    }
    SlotScan scan = {slots, g_new0(uint8_t, slots)};
    object_child_foreach_recursive(OBJECT(machine), mark_dimm_slot, &scan);
    int chosen = -1;
    if (slot >= 0) {
        if (scan.used[slot]) {
            error_setg(errp, "slot %d is busy", slot);
            g_free(scan.used);
            return false;
        }
        chosen = slot;
    } else {
        for (uint64_t i = 0; i < slots; i++) {
            if (!scan.used[i]) {
                chosen = (int)i;
                break;
            }
        }
        if (chosen < 0) {
            error_setg(errp, "no free slots available");
            g_free(scan.used);
            return false;
        }
    }
    g_free(scan.used);
    if (!object_property_set_int(OBJECT(dimm), "slot", chosen, errp)) {
        return false;
    }
    yavo_log_mask(LOG_TRACE, "mhp_pc_dimm_assigned_slot %d\n", chosen);
    return memory_device_pre_plug(MEMORY_DEVICE(dimm), machine, errp);
}

void pc_dimm_plug(PcDimm *dimm, MachineState *machine)
{
    MemoryRegion *backend_mr = host_memory_backend_get_memory(dimm->hostmem);
    memory_device_plug(MEMORY_DEVICE(dimm), machine);
    if (!backend_mr) {
        return;  // an empty device maps nothing
    }
    vmstate_register_ram(backend_mr, DEVICE(dimm));
    if (!object_dynamic_cast(OBJECT(dimm), TYPE_NVDIMM)) {
        machine->device_memory->dimm_total += memory_region_size(backend_mr);
    }
}

void pc_dimm_unplug(PcDimm *dimm, MachineState *machine)
{
    MemoryRegion *backend_mr = host_memory_backend_get_memory(dimm->hostmem);
    memory_device_unplug(MEMORY_DEVICE(dimm), machine);
    if (!backend_mr) {
        return;
    }
    vmstate_unregister_ram(backend_mr, DEVICE(dimm));
    if (!object_dynamic_cast(OBJECT(dimm), TYPE_NVDIMM)) {
        machine->device_memory->dimm_total -= memory_region_size(backend_mr);
    }
}

static void pc_dimm_realize(DeviceState *dev, Error **errp)
{
    PcDimm *dimm = PC_DIMM(dev);
    PcDimmClass *ddc = PC_DIMM_GET_CLASS(dev);
    MachineState *ms = current_machine;

    if (ms && ms->numa_state) {
        const int nodes = ms->numa_state->num_nodes;
        if ((nodes > 0 && dimm->node >= (uint32_t)nodes) || (nodes == 0 && dimm->node != 0)) {
            error_setg(errp, "'DIMM property node has value %u' which exceeds the number of numa nodes: %d",
                       dimm->node, nodes ? nodes : 1);
            return;
        }
    } else if (dimm->node != 0) {
        error_setg(errp, "machine doesn't support NUMA");
        return;
    }
    if (!dimm->hostmem) {
        error_setg(errp, "'memdev' property is not set");
        return;
    }
    if (host_memory_backend_is_mapped(dimm->hostmem)) {
        char *name = host_memory_backend_get_name(dimm->hostmem);
        error_setg(errp, "can't use already busy memdev: %s", name);
        g_free(name);
        return;
    }
    if (ddc->realize) {
        Error *local_err = NULL;
        ddc->realize(dimm, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    host_memory_backend_set_mapped(dimm->hostmem, true);
}

static void pc_dimm_unrealize(DeviceState *dev)
{
    PcDimm *dimm = PC_DIMM(dev);
    PcDimmClass *ddc = PC_DIMM_GET_CLASS(dev);
    if (ddc->unrealize) {
        ddc->unrealize(dimm);
    }
    host_memory_backend_set_mapped(dimm->hostmem, false);
}

static void pc_dimm_get_size(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    PcDimm *dimm = PC_DIMM(obj);
    MemoryRegion *mr = pc_dimm_get_memory_region(dimm, errp);
    if (!mr) {
        return;
    }
    uint64_t value = memory_region_size(mr);
    visit_type_uint64(v, name, &value, errp);
}

// Memory-device operations.
static uint64_t pc_dimm_md_get_addr(const MemoryDeviceState *md)
{
    return PC_DIMM(md)->addr;
}

static void pc_dimm_md_set_addr(MemoryDeviceState *md, uint64_t addr, Error **errp)
{
    object_property_set_uint(OBJECT(md), "addr", addr, errp);
}

static MemoryRegion *pc_dimm_md_get_memory_region(MemoryDeviceState *md, Error **errp)
{
    return pc_dimm_get_memory_region(PC_DIMM(md), errp);
}

static void pc_dimm_md_fill_device_info(const MemoryDeviceState *md, MemoryDeviceInfo *info)
{
    PcDimm *dimm = PC_DIMM(md);
    DeviceState *dev = DEVICE(md);
    PCDIMMDeviceInfo *di = g_new0(PCDIMMDeviceInfo, 1);
    di->id = dev->id ? g_strdup(dev->id) : NULL;
    di->addr = (int64_t)dimm->addr;
    di->size = (int64_t)object_property_get_uint(OBJECT(dimm), "size", NULL);
    di->slot = dimm->slot;
    di->node = dimm->node;
    di->memdev = object_get_canonical_path(OBJECT(dimm->hostmem));
    di->hotplugged = dev->hotplugged;
    di->hotpluggable = DEVICE_GET_CLASS(dev)->hotpluggable;
    if (object_dynamic_cast(OBJECT(md), TYPE_NVDIMM)) {
        info->type = MEMORY_DEVICE_INFO_KIND_NVDIMM;
        info->u.nvdimm.data = di;
    } else {
        info->type = MEMORY_DEVICE_INFO_KIND_DIMM;
        info->u.dimm.data = di;
    }
}

static const DeviceProperty pc_dimm_properties[] = {
    DEFINE_PROP_UINT64("addr", PcDimm, addr, 0),
    DEFINE_PROP_UINT32("node", PcDimm, node, 0),
    DEFINE_PROP_INT32("slot", PcDimm, slot, -1),
    DEFINE_PROP_LINK("memdev", PcDimm, hostmem, TYPE_MEMORY_BACKEND, HostMemoryBackend *),
};

static void pc_dimm_class_init(ObjectClass *oc, void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = pc_dimm_realize;
    dc->unrealize = pc_dimm_unrealize;
    dc->desc = "DIMM memory module";
    dc->hotpluggable = true;
    dc->user_creatable = true;
    device_class_set_props(dc, pc_dimm_properties);
    object_class_property_add(oc, "size", "uint64", pc_dimm_get_size, NULL, NULL, NULL);

    MemoryDeviceClass *mdc = (MemoryDeviceClass *)object_class_dynamic_cast(oc, TYPE_MEMORY_DEVICE);
    mdc->get_addr = pc_dimm_md_get_addr;
    mdc->set_addr = pc_dimm_md_set_addr;
    mdc->get_plugged_size = memory_device_get_region_size;
    mdc->get_memory_region = pc_dimm_md_get_memory_region;
    mdc->fill_device_info = pc_dimm_md_fill_device_info;
}

static const InterfaceRef pc_dimm_interfaces[] = {{TYPE_MEMORY_DEVICE}, {}};

static void pc_dimm_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_PC_DIMM,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(PcDimm),
        .class_size = sizeof(PcDimmClass),
        .class_init = pc_dimm_class_init,
        .interfaces = pc_dimm_interfaces,
    };
    type_register_static(&info);
}

type_init(pc_dimm_register_types)
