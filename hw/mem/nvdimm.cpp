// "nvdimm": the aligned persistent-memory alias over the backend and the
// label area at its end.
#include "hw/mem/nvdimm.h"

#include <glib.h>
#include <string.h>

#include "backends/hostmem.h"
#include "hw/core/ydev-properties.h"
#include "hw/mem/memory-device.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"

static bool nvdimm_prepare_memory_region(Nvdimm *nvdimm, Error **errp)
{
    PcDimm *dimm = PC_DIMM(nvdimm);
    if (!dimm->hostmem) {
        error_setg(errp, "'memdev' property must be set");
        return false;
    }
    MemoryRegion *mr = host_memory_backend_get_memory(dimm->hostmem);
    const uint64_t align = memory_region_get_alignment(mr) ? memory_region_get_alignment(mr) : 1;
    const uint64_t size = memory_region_size(mr);
    const uint64_t pmem_size =
        nvdimm->label_size < size ? (size - nvdimm->label_size) / align * align : 0;
    if (nvdimm->label_size >= size || pmem_size == 0) {
        char *name = host_memory_backend_get_name(dimm->hostmem);
        error_setg(errp, "the size of memdev %s (0x%llx) is too small to contain nvdimm label (0x%llx) and aligned PMEM (0x%llx)",
                   name, (unsigned long long)size, (unsigned long long)nvdimm->label_size,
                   (unsigned long long)align);
        g_free(name);
        return false;
    }
    if (memory_region_is_rom(mr)) {
        if (!nvdimm->unarmed) {
            char *name = host_memory_backend_get_name(dimm->hostmem);
            error_setg(errp, "'unarmed' property must be 'on' since memdev %s is read-only", name);
            g_free(name);
            return false;
        }
        nvdimm->readonly = true;
    }
    nvdimm->label_data = (uint8_t *)memory_region_get_ram_ptr(mr) + size - nvdimm->label_size;
    nvdimm->nvdimm_mr = g_new0(MemoryRegion, 1);
    memory_region_init_alias(nvdimm->nvdimm_mr, OBJECT(dimm), "nvdimm-memory", mr, 0, pmem_size);
    memory_region_set_nonvolatile(nvdimm->nvdimm_mr, true);
    nvdimm->nvdimm_mr->alignment = align;
    return true;
}

static MemoryRegion *nvdimm_md_get_memory_region(MemoryDeviceState *md, Error **errp)
{
    Nvdimm *nvdimm = NVDIMM(md);
    if (!nvdimm->nvdimm_mr && !nvdimm_prepare_memory_region(nvdimm, errp)) {
        return NULL;
    }
    return nvdimm->nvdimm_mr;
}

static void nvdimm_realize(PcDimm *dimm, Error **errp)
{
    Nvdimm *nvdimm = NVDIMM(dimm);
    NvdimmClass *ndc = NVDIMM_GET_CLASS(dimm);
    if (!nvdimm->nvdimm_mr && !nvdimm_prepare_memory_region(nvdimm, errp)) {
        return;
    }
    if (ndc->realize) {
        ndc->realize(nvdimm, errp);
    }
}

static void nvdimm_unrealize(PcDimm *dimm)
{
    NvdimmClass *ndc = NVDIMM_GET_CLASS(dimm);
    if (ndc->unrealize) {
        ndc->unrealize(NVDIMM(dimm));
    }
}

// The caller (the ACPI label methods) has checked the range.
static void nvdimm_read_label_data(Nvdimm *nvdimm, void *buf, uint64_t size, uint64_t offset)
{
    g_assert(offset <= nvdimm->label_size && size <= nvdimm->label_size - offset);
    memcpy(buf, (uint8_t *)nvdimm->label_data + offset, size);
}

static void nvdimm_write_label_data(Nvdimm *nvdimm, const void *buf, uint64_t size,
                                    uint64_t offset)
{
    g_assert(offset <= nvdimm->label_size && size <= nvdimm->label_size - offset);
    g_assert(!nvdimm->readonly);
    memcpy((uint8_t *)nvdimm->label_data + offset, buf, size);
    MemoryRegion *mr = host_memory_backend_get_memory(PC_DIMM(nvdimm)->hostmem);
    const uint64_t backend_offset = memory_region_size(mr) - nvdimm->label_size + offset;
    memory_region_set_dirty(mr, backend_offset, size);
}

static void nvdimm_get_label_size(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint64_t value = NVDIMM(obj)->label_size;
    visit_type_size(v, name, &value, errp);
}

static void nvdimm_set_label_size(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    Nvdimm *nvdimm = NVDIMM(obj);
    if (nvdimm->nvdimm_mr) {
        error_setg(errp, "cannot change property value");
        return;
    }
    uint64_t value;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    if (value < MIN_NAMESPACE_LABEL_SIZE) {
        error_setg(errp, "Property '%s.%s' (0x%llx) is required at least 0x%lx",
                   object_get_typename(obj), name, (unsigned long long)value,
                   (unsigned long)MIN_NAMESPACE_LABEL_SIZE);
        return;
    }
    nvdimm->label_size = value;
}

static void nvdimm_get_uuid(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    char *text = yavo_uuid_unparse_strdup(&NVDIMM(obj)->uuid);
    visit_type_str(v, name, &text, errp);
    g_free(text);
}

static void nvdimm_set_uuid(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    char *text = NULL;
    if (!visit_type_str(v, name, &text, errp)) {
        return;
    }
    if (yavo_uuid_parse(text, &NVDIMM(obj)->uuid) != 0) {
        error_setg(errp, "Property '%s.%s' has invalid value", object_get_typename(obj), name);
    }
    g_free(text);
}

static void nvdimm_init(Object *obj)
{
    object_property_add(obj, "label-size", "int", nvdimm_get_label_size, nvdimm_set_label_size,
                        NULL, NULL);
    object_property_add(obj, "uuid", "YavoUUID", nvdimm_get_uuid, nvdimm_set_uuid, NULL, NULL);
}

static void nvdimm_finalize(Object *obj)
{
    Nvdimm *nvdimm = NVDIMM(obj);
    if (nvdimm->nvdimm_mr) {
        object_unparent(OBJECT(nvdimm->nvdimm_mr));
        g_free(nvdimm->nvdimm_mr);
        nvdimm->nvdimm_mr = NULL;
    }
}

static const DeviceProperty nvdimm_properties[] = {
    DEFINE_PROP_BOOL("unarmed", Nvdimm, unarmed, false),
};

static void nvdimm_class_init(ObjectClass *oc, void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    PcDimmClass *ddc = PC_DIMM_CLASS(oc);
    NvdimmClass *nvc = NVDIMM_CLASS(oc);
    MemoryDeviceClass *mdc = (MemoryDeviceClass *)object_class_dynamic_cast(oc, TYPE_MEMORY_DEVICE);

    ddc->realize = nvdimm_realize;
    ddc->unrealize = nvdimm_unrealize;
    mdc->get_memory_region = nvdimm_md_get_memory_region;
    device_class_set_props(dc, nvdimm_properties);
    nvc->read_label_data = nvdimm_read_label_data;
    nvc->write_label_data = nvdimm_write_label_data;
    dc->categories |= 1ULL << DEVICE_CATEGORY_STORAGE;
}

static void nvdimm_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_NVDIMM,
        .parent = TYPE_PC_DIMM,
        .instance_size = sizeof(Nvdimm),
        .instance_init = nvdimm_init,
        .instance_finalize = nvdimm_finalize,
        .class_size = sizeof(NvdimmClass),
        .class_init = nvdimm_class_init,
    };
    type_register_static(&info);
}

type_init(nvdimm_register_types)
