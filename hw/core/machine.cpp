// The machine base type: properties, board initialisation and creation done.
#include "hw/core/machine.h"

#include "accel/accel.h"
#include "system/cpus.h"

#include <assert.h>
#include <glib.h>
#include <string.h>

#include "hw/core/loader.h"
#include "hw/core/reset.h"
#include "util/module.h"
#include "util/notify.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-machine-common.h"
#include "yapi/yapi-types-machine.h"
#include "yom/object-interfaces.h"

MachineState *current_machine;
MachineHooks machine_hooks;
static NotifierList machine_init_done_notifiers = NOTIFIER_LIST_INITIALIZER(machine_init_done_notifiers);

// ---------------------------------------------------------------------------
// String and boolean properties

#define MACHINE_STR_PROP(field)                                                \
    static char *machine_get_##field(Object *obj, Error **errp)                \
    {                                                                          \
        return g_strdup(MACHINE(obj)->field);                                  \
    }                                                                          \
    static void machine_set_##field(Object *obj, const char *value, Error **errp) \
    {                                                                          \
        MachineState *ms = MACHINE(obj);                                       \
        g_free(ms->field);                                                     \
        ms->field = g_strdup(value);                                           \
    }

MACHINE_STR_PROP(kernel_filename)
MACHINE_STR_PROP(shim_file)
MACHINE_STR_PROP(initrd_file)
MACHINE_STR_PROP(kernel_cmdline)
MACHINE_STR_PROP(dtb)
MACHINE_STR_PROP(dumpdtb)
MACHINE_STR_PROP(dt_compatible)
MACHINE_STR_PROP(firmware)

static bool machine_get_dump_guest_core(Object *obj, Error **errp)
{
    return MACHINE(obj)->dump_guest_core;
}

static void machine_set_dump_guest_core(Object *obj, bool value, Error **errp)
{
    if (!value) {
        error_setg(errp, "Dumping guest memory cannot be disabled on this host");
        return;
    }
    MACHINE(obj)->dump_guest_core = value;
}

static bool machine_get_mem_merge(Object *obj, Error **errp)
{
    return MACHINE(obj)->mem_merge;
}

static void machine_set_mem_merge(Object *obj, bool value, Error **errp)
{
    if (value) {
        error_setg(errp, "Memory merging is not supported on this host");
        return;
    }
    MACHINE(obj)->mem_merge = value;
}

static bool machine_get_usb(Object *obj, Error **errp)
{
    return MACHINE(obj)->usb;
}

static void machine_set_usb(Object *obj, bool value, Error **errp)
{
    MachineState *ms = MACHINE(obj);
    ms->usb = value;
    ms->usb_disabled = !value;
}

#define MACHINE_BOOL_PROP(field)                                               \
    static bool machine_get_##field(Object *obj, Error **errp)                 \
    {                                                                          \
        return MACHINE(obj)->field;                                            \
    }                                                                          \
    static void machine_set_##field(Object *obj, bool value, Error **errp)    \
    {                                                                          \
        MACHINE(obj)->field = value;                                           \
    }

MACHINE_BOOL_PROP(graphics)
MACHINE_BOOL_PROP(suppress_vmdesc)
MACHINE_BOOL_PROP(new_accel_vmfd_on_reset)
MACHINE_BOOL_PROP(spcr_enabled)

static void machine_get_phandle_start(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    int64_t value = MACHINE(obj)->phandle_start;
    visit_type_int(v, name, &value, errp);
}

static void machine_set_phandle_start(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    int32_t value;
    if (!visit_type_int32(v, name, &value, errp)) {
        return;
    }
    MACHINE(obj)->phandle_start = value;
}

// ---------------------------------------------------------------------------
// Memory size

static void machine_get_mem(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp)
{
    MachineState *ms = MACHINE(obj);
    MemorySizeConfiguration mem = {};
    mem.has_size = true;
    mem.size = ms->ram_size;
    mem.has_max_size = !!ms->ram_slots;
    mem.max_size = ms->max_ram_size;
    mem.has_slots = !!ms->ram_slots;
    mem.slots = ms->ram_slots;
    MemorySizeConfiguration *p = &mem;
    visit_type_MemorySizeConfiguration(v, name, &p, errp);
}

static void machine_set_mem(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp)
{
    MachineState *ms = MACHINE(obj);
    MachineClass *mc = MACHINE_GET_CLASS(obj);
    MemorySizeConfiguration *mem = NULL;

    if (!visit_type_MemorySizeConfiguration(v, name, &mem, errp)) {
        return;
    }
    uint64_t size = mem->has_size ? mem->size : mc->default_ram_size;
    // Round up to 8 KiB; a size that cannot be rounded is refused.
    if (size > UINT64_MAX - 8191) {
        error_setg(errp, "memory size 0x%llx is too large", (unsigned long long)size);
        goto out;
    }
    size = (size + 8191) & ~(uint64_t)8191;
    uint64_t max_size;
    if (mem->has_max_size) {
        if (mem->max_size < size) {
            error_setg(errp,
                       "invalid value of maxmem: maximum memory size (0x%llx) must be at least "
                       "the initial memory size (0x%llx)",
                       (unsigned long long)mem->max_size, (unsigned long long)size);
            goto out;
        }
        if (mem->has_slots && mem->slots && mem->max_size == size) {
            error_setg(errp,
                       "invalid value of maxmem: memory slots were specified but maximum memory "
                       "size (0x%llx) is equal to the initial memory size (0x%llx)",
                       (unsigned long long)mem->max_size, (unsigned long long)size);
            goto out;
        }
        max_size = mem->max_size;
    } else if (mem->has_slots) {
        error_setg(errp, "slots specified but no max-size");
        goto out;
    } else {
        max_size = size;
    }
    ms->ram_size = size;
    ms->max_ram_size = max_size;
    ms->ram_slots = mem->has_slots ? mem->slots : 0;
out:
    yapi_free_MemorySizeConfiguration(mem);
}

// ---------------------------------------------------------------------------
// Topology

static void machine_get_smp(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp)
{
    MachineState *ms = MACHINE(obj);
    SMPConfiguration config = {};
    config.has_cpus = true;
    config.cpus = ms->smp.cpus;
    config.has_drawers = true;
    config.drawers = ms->smp.drawers;
    config.has_books = true;
    config.books = ms->smp.books;
    config.has_sockets = true;
    config.sockets = ms->smp.sockets;
    config.has_dies = true;
    config.dies = ms->smp.dies;
    config.has_clusters = true;
    config.clusters = ms->smp.clusters;
    config.has_modules = true;
    config.modules = ms->smp.modules;
    config.has_cores = true;
    config.cores = ms->smp.cores;
    config.has_threads = true;
    config.threads = ms->smp.threads;
    config.has_maxcpus = true;
    config.maxcpus = ms->smp.max_cpus;
    SMPConfiguration *p = &config;
    visit_type_SMPConfiguration(v, name, &p, errp);
}

static void machine_set_smp(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp)
{
    SMPConfiguration *config = NULL;
    if (!visit_type_SMPConfiguration(v, name, &config, errp)) {
        return;
    }
    machine_parse_smp_config(MACHINE(obj), config, errp);
    yapi_free_SMPConfiguration(config);
}

static void machine_get_smp_cache(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    MachineState *ms = MACHINE(obj);
    SmpCacheProperties props[CACHE_LEVEL_AND_TYPE__MAX];
    SmpCachePropertiesList nodes[CACHE_LEVEL_AND_TYPE__MAX];
    for (int i = 0; i < CACHE_LEVEL_AND_TYPE__MAX; i++) {
        props[i].cache = (CacheLevelAndType)i;
        props[i].topology = (CpuTopologyLevel)ms->smp_cache.props[i].topology;
        nodes[i].value = &props[i];
        nodes[i].next = i + 1 < CACHE_LEVEL_AND_TYPE__MAX ? &nodes[i + 1] : NULL;
    }
    SmpCachePropertiesWrapper wrapper = {nodes};
    SmpCachePropertiesWrapper *p = &wrapper;
    visit_type_SmpCachePropertiesWrapper(v, name, &p, errp);
}

static void machine_set_smp_cache(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    SmpCachePropertiesWrapper *wrapper = NULL;
    if (!visit_type_SmpCachePropertiesWrapper(v, name, &wrapper, errp)) {
        return;
    }
    machine_parse_smp_cache(MACHINE(obj), wrapper->caches, errp);
    yapi_free_SmpCachePropertiesWrapper(wrapper);
}

// ---------------------------------------------------------------------------
// Boot configuration

static void machine_get_boot(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    BootConfiguration *config = MACHINE(obj)->boot_config;
    visit_type_BootConfiguration(v, name, &config, errp);
}

static void machine_apply_boot_config(MachineState *ms, BootConfiguration *config)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    yapi_free_BootConfiguration(ms->boot_config);
    ms->boot_config = config;
    if (!config->order) {
        config->order = g_strdup(mc->default_boot_order);
    }
}

static void machine_set_boot(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp)
{
    ERRP_GUARD();
    MachineState *ms = MACHINE(obj);
    BootConfiguration *config = NULL;
    if (!visit_type_BootConfiguration(v, name, &config, errp)) {
        return;
    }
    if (machine_hooks.validate_bootdevices) {
        if (config->order && !machine_hooks.validate_bootdevices(config->order, errp)) {
            yapi_free_BootConfiguration(config);
            return;
        }
        if (config->once && !machine_hooks.validate_bootdevices(config->once, errp)) {
            yapi_free_BootConfiguration(config);
            return;
        }
    }
    machine_apply_boot_config(ms, config);
}

// ---------------------------------------------------------------------------
// Links and the deprecated memory-encryption

static char *machine_get_memory_encryption(Object *obj, Error **errp)
{
    MachineState *ms = MACHINE(obj);
    if (ms->cgs) {
        return g_strdup(object_get_canonical_path_component(ms->cgs));
    }
    return NULL;
}

static void machine_set_memory_encryption(Object *obj, const char *value, Error **errp)
{
    Object *cgs = object_resolve_path_component(object_get_objects_root(), value);
    warn_report("memory-encryption is deprecated, use confidential-guest-support instead");
    if (!cgs) {
        error_setg(errp, "No such memory encryption object '%s'", value);
        return;
    }
    object_property_set_link(obj, "confidential-guest-support", cgs, errp);
}

static void machine_check_confidential_guest_support(const Object *obj, const char *name,
                                                     Object *new_target, Error **errp)
{
    // Any object of the link's type is accepted.
}

// ---------------------------------------------------------------------------
// NVDIMM, HMAT

static bool machine_get_nvdimm(Object *obj, Error **errp)
{
    return MACHINE(obj)->nvdimm_state->is_enabled;
}

static void machine_set_nvdimm(Object *obj, bool value, Error **errp)
{
    MACHINE(obj)->nvdimm_state->is_enabled = value;
}

static char *machine_get_nvdimm_persistence(Object *obj, Error **errp)
{
    return g_strdup(MACHINE(obj)->nvdimm_state->persistence_string);
}

static void machine_set_nvdimm_persistence(Object *obj, const char *value, Error **errp)
{
    NVDIMMState *nvdimm_state = MACHINE(obj)->nvdimm_state;
    if (strcmp(value, "cpu") == 0) {
        nvdimm_state->persistence = 3;
    } else if (strcmp(value, "mem-ctrl") == 0) {
        nvdimm_state->persistence = 2;
    } else {
        error_setg(errp, "-machine nvdimm-persistence=%s: unsupported option", value);
        return;
    }
    g_free(nvdimm_state->persistence_string);
    nvdimm_state->persistence_string = g_strdup(value);
}

static bool machine_get_hmat(Object *obj, Error **errp)
{
    return MACHINE(obj)->numa_state->hmat_enabled;
}

static void machine_set_hmat(Object *obj, bool value, Error **errp)
{
    MACHINE(obj)->numa_state->hmat_enabled = value;
}

// ---------------------------------------------------------------------------
// Default RAM backend

static bool create_default_memdev(MachineState *ms, const char *path, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    Object *obj = object_new(path ? "memory-backend-file" : "memory-backend-ram");
    bool r = false;
    if (path && !object_property_set_str(obj, "mem-path", path, errp)) {
        goto out;
    }
    if (!object_property_set_int(obj, "size", (int64_t)ms->ram_size, errp)) {
        goto out;
    }
    object_property_add_child(object_get_objects_root(), mc->default_ram_id, obj);
    if (!object_property_set_bool(obj, "x-use-canonical-path-for-ramblock-id", false, errp)) {
        goto out;
    }
    if (!user_creatable_complete(USER_CREATABLE(obj), errp)) {
        goto out;
    }
    r = object_property_set_link(OBJECT(ms), "memory-backend", obj, errp);
out:
    object_unref(obj);
    return r;
}

// ---------------------------------------------------------------------------
// Type

static HotplugHandler *machine_hotplug_handler_hook(DeviceState *dev)
{
    Object *m = object_resolve_path_component(object_get_root(), "machine");
    MachineState *ms = (MachineState *)object_dynamic_cast(m, TYPE_MACHINE);
    if (!ms) {
        return NULL;
    }
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    return mc->hotplug_handler_for ? mc->hotplug_handler_for(ms, dev) : NULL;
}

static bool machine_hotplug_allowed_hook(DeviceState *dev, Error **errp)
{
    Object *m = object_resolve_path_component(object_get_root(), "machine");
    MachineState *ms = (MachineState *)object_dynamic_cast(m, TYPE_MACHINE);
    if (!ms) {
        return true;
    }
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    return mc->hotplug_allowed ? mc->hotplug_allowed(ms, dev, errp) : true;
}

static void machine_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);

    mc->default_ram_size = 128 * 1024 * 1024;
    mc->rom_file_has_region = true;
    mc->numa_mem_align_shift = 23;
    mc->smbios_memory_device_size = 2ull * 1024 * 1024 * 1024 * 1024;
    mc->create_default_memdev = create_default_memdev;

    struct StrProp {
        const char *name;
        ObjectStrGet *get;
        ObjectStrSet *set;
        const char *desc;
    } strs[] = {
        {"kernel", machine_get_kernel_filename, machine_set_kernel_filename,
         "Linux kernel image file"},
        {"shim", machine_get_shim_file, machine_set_shim_file, "shim.efi file"},
        {"initrd", machine_get_initrd_file, machine_set_initrd_file, "Linux initial ramdisk file"},
        {"append", machine_get_kernel_cmdline, machine_set_kernel_cmdline,
         "Linux kernel command line"},
        {"dtb", machine_get_dtb, machine_set_dtb, "Linux kernel device tree file"},
        {"dumpdtb", machine_get_dumpdtb, machine_set_dumpdtb, "Dump current dtb to a file and quit"},
        {"dt-compatible", machine_get_dt_compatible, machine_set_dt_compatible,
         "Overrides the \"compatible\" property of the dt root node"},
        {"firmware", machine_get_firmware, machine_set_firmware, "Firmware image"},
        {"memory-encryption", machine_get_memory_encryption, machine_set_memory_encryption,
         "Set memory encryption object to use"},
    };
    for (const StrProp &p : strs) {
        object_class_property_add_str(oc, p.name, p.get, p.set);
        object_class_property_set_description(oc, p.name, p.desc);
    }

    object_class_property_add(oc, "boot", "BootConfiguration", machine_get_boot,
                              machine_set_boot, NULL, NULL);
    object_class_property_set_description(oc, "boot", "Boot configuration");
    object_class_property_add(oc, "smp", "SMPConfiguration", machine_get_smp, machine_set_smp,
                              NULL, NULL);
    object_class_property_set_description(oc, "smp", "CPU topology");
    object_class_property_add(oc, "smp-cache", "SmpCachePropertiesWrapper",
                              machine_get_smp_cache, machine_set_smp_cache, NULL, NULL);
    object_class_property_set_description(oc, "smp-cache", "Cache properties list for SMP machine");
    object_class_property_add(oc, "phandle-start", "int", machine_get_phandle_start,
                              machine_set_phandle_start, NULL, NULL);
    object_class_property_set_description(oc, "phandle-start",
                                          "The first phandle ID we may generate dynamically");

    struct BoolProp {
        const char *name;
        ObjectBoolGet *get;
        ObjectBoolSet *set;
        const char *desc;
    } bools[] = {
        {"dump-guest-core", machine_get_dump_guest_core, machine_set_dump_guest_core,
         "Include guest memory in a core dump"},
        {"x-change-vmfd-on-reset", machine_get_new_accel_vmfd_on_reset,
         machine_set_new_accel_vmfd_on_reset,
         "Set on/off to enable/disable generating new accelerator guest handle on guest reset. "
         "Default: off (used only for testing/debugging)."},
        {"mem-merge", machine_get_mem_merge, machine_set_mem_merge,
         "Enable/disable memory merge support"},
        {"usb", machine_get_usb, machine_set_usb, "Set on/off to enable/disable usb"},
        {"graphics", machine_get_graphics, machine_set_graphics,
         "Set on/off to enable/disable graphics emulation"},
        {"suppress-vmdesc", machine_get_suppress_vmdesc, machine_set_suppress_vmdesc,
         "Set on to disable self-describing migration"},
    };
    for (const BoolProp &p : bools) {
        object_class_property_add_bool(oc, p.name, p.get, p.set);
        object_class_property_set_description(oc, p.name, p.desc);
    }

    object_class_property_add_link(oc, "confidential-guest-support",
                                   TYPE_CONFIDENTIAL_GUEST_SUPPORT, offsetof(MachineState, cgs),
                                   machine_check_confidential_guest_support,
                                   OBJ_PROP_LINK_STRONG);
    object_class_property_set_description(oc, "confidential-guest-support",
                                          "Set confidential guest scheme to support");
    object_class_property_add_link(oc, "memory-backend", TYPE_MEMORY_BACKEND,
                                   offsetof(MachineState, memdev), object_property_allow_set_link,
                                   OBJ_PROP_LINK_STRONG);
    object_class_property_set_description(oc, "memory-backend",
                                          "Set RAM backendValid value is ID of hostmem based backend");
    object_class_property_add(oc, "memory", "MemorySizeConfiguration", machine_get_mem,
                              machine_set_mem, NULL, NULL);
    object_class_property_set_description(oc, "memory", "Memory size configuration");

    ydev_machine_hotplug_handler_hook = machine_hotplug_handler_hook;
    ydev_machine_hotplug_allowed_hook = machine_hotplug_allowed_hook;
}

static void machine_class_base_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->max_cpus = mc->max_cpus ? mc->max_cpus : 1;
    mc->min_cpus = mc->min_cpus ? mc->min_cpus : 1;
    mc->default_cpus = mc->default_cpus ? mc->default_cpus : 1;
    if (!object_class_is_abstract(oc)) {
        const char *cname = object_class_get_name(oc);
        assert(g_str_has_suffix(cname, TYPE_MACHINE_SUFFIX));
        mc->name = g_strndup(cname, strlen(cname) - strlen(TYPE_MACHINE_SUFFIX));
        mc->compat_props = g_ptr_array_new();
    }
}

static void machine_initfn(Object *obj)
{
    MachineState *ms = MACHINE(obj);
    MachineClass *mc = MACHINE_GET_CLASS(obj);

    ms->dump_guest_core = true;
    ms->mem_merge = false;
    ms->graphics = true;
    ms->spcr_enabled = true;
    ms->kernel_cmdline = g_strdup("");
    ms->ram_size = mc->default_ram_size;
    ms->max_ram_size = mc->default_ram_size;

    if (mc->nvdimm_supported) {
        ms->nvdimm_state = g_new0(NVDIMMState, 1);
        object_property_add_bool(obj, "nvdimm", machine_get_nvdimm, machine_set_nvdimm);
        object_property_set_description(obj, "nvdimm",
                                        "Set on/off to enable/disable NVDIMM instantiation");
        object_property_add_str(obj, "nvdimm-persistence", machine_get_nvdimm_persistence,
                                machine_set_nvdimm_persistence);
        object_property_set_description(obj, "nvdimm-persistence",
                                        "Set NVDIMM persistenceValid values are cpu, mem-ctrl");
    }
    if (mc->cpu_index_to_props && mc->default_cpu_node_id) {
        ms->numa_state = g_new0(NumaState, 1);
        object_property_add_bool(obj, "hmat", machine_get_hmat, machine_set_hmat);
        object_property_set_description(obj, "hmat",
                                        "Set on/off to enable/disable ACPI Heterogeneous Memory "
                                        "Attribute Table (HMAT)");
    }
    object_property_add_bool(obj, "spcr", machine_get_spcr_enabled, machine_set_spcr_enabled);
    object_property_set_description(obj, "spcr",
                                    "Set on/off to enable/disable ACPI Serial Port Console "
                                    "Redirection Table (spcr)");

    ms->smp.cpus = mc->default_cpus;
    ms->smp.max_cpus = mc->default_cpus;
    ms->smp.drawers = 1;
    ms->smp.books = 1;
    ms->smp.sockets = 1;
    ms->smp.dies = 1;
    ms->smp.clusters = 1;
    ms->smp.modules = 1;
    ms->smp.cores = 1;
    ms->smp.threads = 1;
    for (int i = 0; i < CACHE_LEVEL_AND_TYPE__MAX; i++) {
        ms->smp_cache.props[i].cache = i;
        ms->smp_cache.props[i].topology = CPU_TOPOLOGY_LEVEL_DEFAULT;
    }
    machine_apply_boot_config(ms, g_new0(BootConfiguration, 1));
}

static void machine_finalize(Object *obj)
{
    MachineState *ms = MACHINE(obj);
    yapi_free_BootConfiguration(ms->boot_config);
    g_free(ms->kernel_filename);
    g_free(ms->initrd_file);
    g_free(ms->shim_file);
    g_free(ms->kernel_cmdline);
    g_free(ms->dtb);
    g_free(ms->dumpdtb);
    g_free(ms->dt_compatible);
    g_free(ms->firmware);
    g_free(ms->audiodev);
    if (ms->nvdimm_state) {
        g_free(ms->nvdimm_state->persistence_string);
    }
    g_free(ms->nvdimm_state);
    if (ms->numa_state) {
        NumaState *ns = ms->numa_state;
        for (int i = 0; i < HMAT_LB_LEVELS; i++) {
            for (int j = 0; j < HMAT_LB_TYPES; j++) {
                if (ns->hmat_lb[i][j]) {
                    g_array_free(ns->hmat_lb[i][j]->list, true);
                    g_free(ns->hmat_lb[i][j]);
                }
            }
        }
        for (int i = 0; i < MAX_NODES; i++) {
            for (int l = 0; l < 4; l++) {
                g_free(ns->hmat_cache[i][l]);
            }
            object_unref(ns->nodes[i].node_memdev);
        }
    }
    g_free(ms->numa_state);
    g_free(ms->possible_cpus);
}

// ---------------------------------------------------------------------------
// Helpers

bool machine_usb(MachineState *machine)
{
    return machine->usb;
}

int machine_phandle_start(MachineState *machine)
{
    return machine->phandle_start;
}

bool machine_dump_guest_core(MachineState *machine)
{
    return machine->dump_guest_core;
}

bool machine_mem_merge(MachineState *machine)
{
    return machine->mem_merge;
}

bool machine_require_guest_memfd(MachineState *machine)
{
    if (!machine->cgs) {
        return false;
    }
    return object_property_find(machine->cgs, "require-guest-memfd") &&
           object_property_get_bool(machine->cgs, "require-guest-memfd", NULL);
}

const char *machine_class_default_cpu_type(MachineClass *mc)
{
    if (mc->valid_cpu_types && mc->valid_cpu_types[0] && !mc->valid_cpu_types[1]) {
        return mc->valid_cpu_types[0];
    }
    return mc->default_cpu_type;
}

const char *machine_default_cpu_type(MachineState *ms)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    if (mc->instance_default_cpu_type) {
        return mc->instance_default_cpu_type(ms);
    }
    return machine_class_default_cpu_type(mc);
}

void machine_class_allow_dynamic_sysbus_dev(MachineClass *mc, const char *type)
{
    mc->dynamic_sysbus_allow_list = g_slist_prepend(mc->dynamic_sysbus_allow_list, g_strdup(type));
}

bool device_type_is_dynamic_sysbus(MachineClass *mc, const char *type)
{
    ObjectClass *klass = object_class_by_name(type);
    for (GSList *l = mc->dynamic_sysbus_allow_list; l; l = l->next) {
        if (object_class_dynamic_cast(klass, (const char *)l->data)) {
            return true;
        }
    }
    return false;
}

bool device_is_dynamic_sysbus(MachineClass *mc, DeviceState *dev)
{
    Object *obj = OBJECT(dev);
    if (!object_dynamic_cast(obj, "sys-bus-device")) {
        return false;
    }
    return device_type_is_dynamic_sysbus(mc, object_get_typename(obj));
}

MemoryRegion *machine_consume_memdev(MachineState *machine, HostMemoryBackend *backend)
{
    assert(machine_hooks.consume_memdev);
    return machine_hooks.consume_memdev(machine, backend);
}

void yavo_add_machine_init_done_notifier(Notifier *notify)
{
    // Notifiers run in the order they were added: append.
    Notifier *last = machine_init_done_notifiers.lh_first;
    if (!last) {
        notifier_list_add(&machine_init_done_notifiers, notify);
    } else {
        while (last->node.le_next) {
            last = last->node.le_next;
        }
        notify->node.le_next = NULL;
        notify->node.le_prev = &last->node.le_next;
        last->node.le_next = notify;
    }
    if (phase_check(PHASE_MACHINE_READY)) {
        notify->notify(notify, NULL);
    }
}

void yavo_remove_machine_init_done_notifier(Notifier *notify)
{
    notifier_remove(notify);
}

// ---------------------------------------------------------------------------
// Board initialisation and creation done

static char *cpu_model_name(const char *type)
{
    if (machine_hooks.cpu_model_from_type) {
        return machine_hooks.cpu_model_from_type(type);
    }
    return g_strdup(type);
}

static bool is_cpu_type_supported(const MachineState *machine, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(machine);
    ObjectClass *oc = object_class_by_name(machine->cpu_type);
    GPtrArray *names = NULL;
    const char *const *list = mc->valid_cpu_types;
    size_t n = 0;

    if (mc->valid_cpu_types) {
        assert(mc->valid_cpu_types[0] != NULL);
        assert(!mc->get_valid_cpu_types);
        while (list[n]) {
            n++;
        }
    } else if (mc->get_valid_cpu_types) {
        names = mc->get_valid_cpu_types(machine);
        list = (const char *const *)names->pdata;
        n = names->len;
    } else {
        return true;
    }

    bool found = false;
    for (size_t i = 0; i < n; i++) {
        if (object_class_dynamic_cast(oc, list[i])) {
            found = true;
            break;
        }
    }
    if (!found) {
        char *requested = cpu_model_name(machine->cpu_type);
        error_setg(errp, "Invalid CPU model: %s", requested);
        g_free(requested);
        if (n == 1 && !names) {
            char *model = cpu_model_name(list[0]);
            error_append_hint(errp, "The only valid type is: %s\n", model);
            g_free(model);
        } else {
            GString *hint = g_string_new("The valid models are: ");
            for (size_t i = 0; i < n; i++) {
                char *model = cpu_model_name(list[i]);
                g_string_append_printf(hint, "%s%s", model, i + 1 < n ? ", " : "\n");
                g_free(model);
            }
            error_append_hint(errp, "%s", hint->str);
            g_string_free(hint, true);
        }
    }
    if (names) {
        g_ptr_array_free(names, true);
    }
    return found;
}

void machine_run_board_init(MachineState *machine, const char *mem_path, Error **errp)
{
    ERRP_GUARD();
    MachineClass *machine_class = MACHINE_GET_CLASS(machine);

    if (machine_hooks.replay_checkpoint) {
        machine_hooks.replay_checkpoint(7);
    }
    if (machine->memdev) {
        uint64_t backend_size = object_property_get_uint(OBJECT(machine->memdev), "size",
                                                         &error_abort);
        if (backend_size != machine->ram_size) {
            error_setg(errp, "Machine memory size does not match the size of the memory backend");
            return;
        }
    } else if (machine_class->default_ram_id && machine->ram_size &&
               numa_uses_legacy_mem()) {
        if (object_resolve_path_component(object_get_objects_root(),
                                          machine_class->default_ram_id)) {
            error_setg(errp,
                       "object's id '%s' is reserved for the default RAM backend, it can't be "
                       "used for any other purposes",
                       machine_class->default_ram_id);
            error_append_hint(errp,
                              "Change the object's 'id' to something else or disable automatic "
                              "creation of the default RAM backend by setting "
                              "'memory-backend=%s' with '-machine'.\n",
                              machine_class->default_ram_id);
            return;
        }
        if (!machine_class->create_default_memdev(machine, mem_path, errp)) {
            return;
        }
    }

    if (machine->numa_state) {
        numa_complete_configuration(machine);
        if (machine->numa_state->num_nodes) {
            numa_assign_cpus(machine);
        }
    }
    if (!machine->ram && machine->memdev) {
        machine->ram = machine_consume_memdev(machine, machine->memdev);
    }

    if (machine->cpu_type) {
        if (!is_cpu_type_supported(machine, errp)) {
            return;
        }
    }

    if (machine->cgs) {
        machine->mem_merge = false;
        object_register_sugar_prop("virtio-pci", "disable-legacy", "on", true);
        object_register_sugar_prop("virtio-device", "iommu_platform", "on", false);
    }

    if (machine->accelerator) {
        accel_init_interfaces(reinterpret_cast<AcceleratorClass *>(object_get_class(machine->accelerator)));
        cpus_register_accel(accel_vcpu_ops());
    }
    if (machine_class->init) {
        machine_class->init(machine);
    }
    phase_advance(PHASE_MACHINE_INITIALIZED);
}

typedef struct BootOnceRestore {
    char *order;
    int resets_seen;
} BootOnceRestore;

static void restore_boot_order(void *opaque)
{
    BootOnceRestore *r = (BootOnceRestore *)opaque;
    // The first reset is the one that ends creation; act on the next one.
    if (r->resets_seen++ == 1 && machine_hooks.apply_boot_order) {
        machine_hooks.apply_boot_order(r->order, &error_abort);
    }
}

void ydev_machine_creation_done(void)
{
    MachineState *machine = current_machine;

    if (machine_hooks.cpu_synchronize_all_post_init) {
        machine_hooks.cpu_synchronize_all_post_init();
    }
    if (machine->boot_config && machine->boot_config->once) {
        if (machine_hooks.apply_boot_order) {
            machine_hooks.apply_boot_order(machine->boot_config->once, &error_fatal);
        }
        BootOnceRestore *r = g_new0(BootOnceRestore, 1);
        r->order = g_strdup(machine->boot_config->order);
        yavo_register_reset(restore_boot_order, r);
    }

    phase_advance(PHASE_MACHINE_READY);
    ydev_assert_realized_properly();

    yavo_register_resettable(OBJECT(sysbus_get_default()));
    notifier_list_notify(&machine_init_done_notifiers, NULL);

    if (machine->dumpdtb) {
        if (machine_hooks.dump_dtb && !machine_hooks.dump_dtb(machine, machine->dumpdtb, &error_fatal)) {
            exit(1);
        }
        exit(0);
    }
    if (rom_check_and_register_reset() != 0) {
        exit(1);
    }
    if (machine_hooks.replay_checkpoint) {
        machine_hooks.replay_checkpoint(8);
    }
    if (machine_hooks.system_reset) {
        machine_hooks.system_reset(0);
    }
}

static const TypeDescriptor machine_info = {
    .name = TYPE_MACHINE,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(MachineState),
    .instance_init = machine_initfn,
    .instance_finalize = machine_finalize,
    .abstract = true,
    .class_size = sizeof(MachineClass),
    .class_init = machine_class_init,
    .class_base_init = machine_class_base_init,
};

static void machine_register_types(void)
{
    type_register_static(&machine_info);
}

type_init(machine_register_types)
