// The abstract memory backend and memory-backend-ram.
#include "backends/hostmem.h"

#include <assert.h>
#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include "hw/core/machine.h"
#include "migration/ram.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "util/module.h"
#include "util/oslib-posix.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-machine.h"
#include "yom/object-interfaces.h"

// Implements the base type whose properties describe a block of guest memory, and the plain RAM
// type built on it. Creating an object allocates an empty MemoryRegion; properties are then set,
// and completion calls the subclass's alloc to fill the region and preallocates it if asked. A
// region with nonzero size marks the point after which size and share are frozen. A machine later
// takes the region through host_memory_backend_consume, which sets is_mapped and so blocks both a
// second consume and deletion.
static const char *const host_mem_policy_names[] = {"default", "preferred", "bind", "interleave"};
// The index in the names array is the policy value, so its order and the count of 4 must stay in
// step. Index 0, default, is the one value the setter takes without an error.
static const EnumLookupTable host_mem_policy_lookup = {host_mem_policy_names, NULL, 4};

// Returns a new string that the caller frees with g_free: the last component of the object's path,
// or the whole path when use_canonical_path is set.
char *host_memory_backend_get_name(HostMemoryBackend *backend)
{
    if (!backend->use_canonical_path) {
        return g_strdup(object_get_canonical_path_component(OBJECT(backend)));
    }
    return object_get_canonical_path(OBJECT(backend));
}

// Gives NULL until alloc has filled the region, so a caller can't get hold of an empty one.
MemoryRegion *host_memory_backend_get_memory(HostMemoryBackend *backend)
{
    return host_memory_backend_mr_inited(backend) ? backend->mr : NULL;
}

// The region struct exists from instance init on, so a non-NULL pointer alone proves nothing; the
// size turns nonzero when alloc sets the region up.
bool host_memory_backend_mr_inited(HostMemoryBackend *backend)
{
    return backend->mr && memory_region_size(backend->mr) != 0;
}

void host_memory_backend_set_mapped(HostMemoryBackend *backend, bool mapped)
{
    backend->is_mapped = mapped;
}

bool host_memory_backend_is_mapped(HostMemoryBackend *backend)
{
    return backend->is_mapped;
}

// Needs a region with a RAM block behind it, so call it after alloc has succeeded.
size_t host_memory_backend_pagesize(HostMemoryBackend *memdev)
{
    size_t pagesize = yavo_ram_pagesize(memdev->mr->ram_block);
    // Backing pages may be larger than the host's page size but not smaller.
    assert(pagesize >= (size_t)getpagesize());
    return pagesize;
}

// Hands the region to its one user. A second call for a backend that is still mapped prints an
// error and ends the process.
MemoryRegion *host_memory_backend_consume(HostMemoryBackend *backend)
{
    if (host_memory_backend_is_mapped(backend)) {
        error_report("memory backend %s can't be used multiple times.",
                     object_get_canonical_path_component(OBJECT(backend)));
        exit(1);
    }
    // From here on host_memory_backend_can_be_deleted refuses to let the backend go.
    host_memory_backend_set_mapped(backend, true);
    MemoryRegion *mr = host_memory_backend_get_memory(backend);
    vmstate_register_ram_global(mr);
    return mr;
}

static MemoryRegion *consume_memdev_hook(MachineState *ms, HostMemoryBackend *backend)
{
    return host_memory_backend_consume(backend);
}

// ---------------------------------------------------------------------------
// Properties

static void host_memory_backend_get_size(Object *obj, Visitor *v, const char *name, void *opaque,
                                         Error **errp)
{
    uint64_t value = MEMORY_BACKEND(obj)->size;
    visit_type_size(v, name, &value, errp);
}

static void host_memory_backend_set_size(Object *obj, Visitor *v, const char *name, void *opaque,
                                         Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);
    uint64_t value;
    // The region was made with the old size and does not follow the property.
    if (host_memory_backend_mr_inited(backend)) {
        error_setg(errp, "cannot change property %s of %s ", name, object_get_typename(obj));
        return;
    }
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    // Zero is refused here when given explicitly; a size that was never set is still 0 and is
    // caught in alloc.
    if (!value) {
        error_setg(errp, "property '%s' of %s doesn't take value '%llu'", name,
                   object_get_typename(obj), (unsigned long long)value);
        return;
    }
    backend->size = value;
}

static void host_memory_backend_get_host_nodes(Object *obj, Visitor *v, const char *name,
                                               void *opaque, Error **errp)
{
    uint16List *host_nodes = NULL;
    visit_type_uint16List(v, name, &host_nodes, errp);
}

static void host_memory_backend_set_host_nodes(Object *obj, Visitor *v, const char *name,
                                               void *opaque, Error **errp)
{
    // Fails for any input, without reading the value from the visitor.
    error_setg(errp, "NUMA node binding are not supported by this YAVO");
}

static int host_memory_backend_get_policy(Object *obj, Error **errp)
{
    return MEMORY_BACKEND(obj)->policy;
}

static void host_memory_backend_set_policy(Object *obj, int policy, Error **errp)
{
    MEMORY_BACKEND(obj)->policy = policy;
    if (policy != 0) {
        error_setg(errp, "NUMA policies are not supported by this YAVO");
    }
}

static bool host_memory_backend_get_merge(Object *obj, Error **errp)
{
    return MEMORY_BACKEND(obj)->merge;
}

static void host_memory_backend_set_merge(Object *obj, bool value, Error **errp)
{
    if (value) {
        error_setg(errp, "Memory merging is not supported on this host");
    }
}

static bool host_memory_backend_get_dump(Object *obj, Error **errp)
{
    return MEMORY_BACKEND(obj)->dump;
}

static void host_memory_backend_set_dump(Object *obj, bool value, Error **errp)
{
    if (!value) {
        error_setg(errp, "Dumping guest memory cannot be disabled on this host");
    }
}

// Preallocates the whole region, so alloc must have set it up. Thread count and context come from
// the backend's properties at the time of the call.
static bool do_prealloc(HostMemoryBackend *backend, bool async, Error **errp)
{
    void *ptr = memory_region_get_ram_ptr(backend->mr);
    uint64_t sz = memory_region_size(backend->mr);
    return yavo_prealloc_mem(memory_region_get_fd(backend->mr), (char *)ptr, sz,
                             (int)backend->prealloc_threads, backend->prealloc_context, async,
                             errp);
}

static bool host_memory_backend_get_prealloc(Object *obj, Error **errp)
{
    return MEMORY_BACKEND(obj)->prealloc;
}

static void host_memory_backend_set_prealloc(Object *obj, bool value, Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);
    // Before alloc there is nothing to preallocate: the wish is stored and
    // host_memory_backend_memory_complete acts on it.
    if (!host_memory_backend_mr_inited(backend)) {
        backend->prealloc = value;
        return;
    }
    // On a live region, switching on does the work at once. Switching off changes nothing, and a
    // repeated on is skipped.
    if (value && !backend->prealloc) {
        if (do_prealloc(backend, false, errp)) {
            // Set after success, so a failed attempt can be tried again.
            backend->prealloc = true;
        }
    }
}

static void host_memory_backend_get_prealloc_threads(Object *obj, Visitor *v, const char *name,
                                                     void *opaque, Error **errp)
{
    visit_type_uint32(v, name, &MEMORY_BACKEND(obj)->prealloc_threads, errp);
}

static void host_memory_backend_set_prealloc_threads(Object *obj, Visitor *v, const char *name,
                                                     void *opaque, Error **errp)
{
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    // The value is unsigned, so this refuses 0 and nothing else; the old count stays.
    if (value <= 0) {
        error_setg(errp, "property '%s' of %s doesn't take value '%d'", name,
                   object_get_typename(obj), value);
        return;
    }
    MEMORY_BACKEND(obj)->prealloc_threads = value;
}

static bool host_memory_backend_get_share(Object *obj, Error **errp)
{
    return MEMORY_BACKEND(obj)->share;
}

static void host_memory_backend_set_share(Object *obj, bool value, Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);
    // Alloc has already chosen shared or private memory from this flag.
    if (host_memory_backend_mr_inited(backend)) {
        error_setg(errp, "cannot change property value");
        return;
    }
    backend->share = value;
}

static bool host_memory_backend_get_use_canonical_path(Object *obj, Error **errp)
{
    return MEMORY_BACKEND(obj)->use_canonical_path;
}

static void host_memory_backend_set_use_canonical_path(Object *obj, bool value, Error **errp)
{
    MEMORY_BACKEND(obj)->use_canonical_path = value;
}

// ---------------------------------------------------------------------------
// Lifecycle

static void host_memory_backend_init(Object *obj)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);
    // There may be no machine yet; then merge is off, dump is on and one thread is used.
    MachineState *machine = current_machine;
    backend->merge = machine ? machine_mem_merge(machine) : false;
    backend->dump = machine ? machine_dump_guest_core(machine) : true;
    backend->prealloc_threads = machine ? machine->smp.cpus : 1;
    // A machine whose CPU count is 0 must not leave 0 threads, a value the property setter refuses
    // too.
    if (!backend->prealloc_threads) {
        backend->prealloc_threads = 1;
    }
    // Zeroed, so the region has size 0 and host_memory_backend_mr_inited stays false until alloc.
    backend->mr = g_new0(MemoryRegion, 1);
}

static void host_memory_backend_post_init(Object *obj)
{
    // Runs after instance init, so compat values replace the defaults set there.
    object_apply_compat_props(obj);
}

static void host_memory_backend_finalize(Object *obj)
{
    // The region was the backend's child and went with its properties.
    g_free(MEMORY_BACKEND(obj)->mr);
}

static void host_memory_backend_memory_complete(UserCreatable *uc, Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(uc);
    HostMemoryBackendClass *bc = MEMORY_BACKEND_GET_CLASS(uc);
    // A subclass without alloc completes with an empty region.
    if (!bc->alloc) {
        return;
    }
    if (!bc->alloc(backend, errp)) {
        return;
    }
    if (backend->prealloc) {
        // Needs the region alloc has just filled. Preallocation is asked to be asynchronous until
        // PHASE_LATE_BACKENDS_CREATED is reached, and synchronous for backends completed after
        // that.
        do_prealloc(backend, !phase_check(PHASE_LATE_BACKENDS_CREATED), errp);
    }
}

// Whoever uses the region would be left with freed memory, so the delete is refused with an error
// while is_mapped is set.
static bool host_memory_backend_can_be_deleted(UserCreatable *uc, Error **errp)
{
    if (host_memory_backend_is_mapped(MEMORY_BACKEND(uc))) {
        error_setg(errp, "Cannot delete host memory backend '%s' which is mapped",
                   object_get_canonical_path_component(OBJECT(uc)));
        return false;
    }
    return true;
}

static void host_memory_backend_class_init(ObjectClass *oc, void *data)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    ucc->complete = host_memory_backend_memory_complete;
    ucc->prepare_delete = host_memory_backend_can_be_deleted;

    object_class_property_add_bool(oc, "merge", host_memory_backend_get_merge,
                                   host_memory_backend_set_merge);
    object_class_property_set_description(oc, "merge", "Mark memory as mergeable");
    object_class_property_add_bool(oc, "dump", host_memory_backend_get_dump,
                                   host_memory_backend_set_dump);
    object_class_property_set_description(oc, "dump", "Set to 'off' to exclude from core dump");
    object_class_property_add_bool(oc, "prealloc", host_memory_backend_get_prealloc,
                                   host_memory_backend_set_prealloc);
    object_class_property_set_description(oc, "prealloc", "Preallocate memory");
    object_class_property_add(oc, "prealloc-threads", "int",
                              host_memory_backend_get_prealloc_threads,
                              host_memory_backend_set_prealloc_threads, NULL, NULL);
    object_class_property_set_description(oc, "prealloc-threads",
                                          "Number of CPU threads to use for prealloc");
    // The link is stored straight in prealloc_context through its offset, so the field must stay
    // an object pointer. A strong link holds a reference to the context.
    object_class_property_add_link(oc, "prealloc-context", "thread-context",
                                   offsetof(HostMemoryBackend, prealloc_context),
                                   object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
    object_class_property_set_description(
        oc, "prealloc-context", "Context to use for creating CPU threads for preallocation");
    object_class_property_add(oc, "size", "int", host_memory_backend_get_size,
                              host_memory_backend_set_size, NULL, NULL);
    object_class_property_set_description(oc, "size", "Size of the memory region (ex: 500M)");
    object_class_property_add(oc, "host-nodes", "int", host_memory_backend_get_host_nodes,
                              host_memory_backend_set_host_nodes, NULL, NULL);
    object_class_property_set_description(oc, "host-nodes",
                                          "Binds memory to the list of NUMA host nodes");
    // Users give a name such as bind; the table turns it into its index, here 2, for the setter.
    object_class_property_add_enum(oc, "policy", "HostMemPolicy", &host_mem_policy_lookup,
                                   host_memory_backend_get_policy,
                                   host_memory_backend_set_policy);
    object_class_property_set_description(oc, "policy", "Set the NUMA policy");
    object_class_property_add_bool(oc, "share", host_memory_backend_get_share,
                                   host_memory_backend_set_share);
    object_class_property_set_description(oc, "share",
                                          "Mark the memory as private to YAVO or shared");
    object_class_property_add_bool(oc, "x-use-canonical-path-for-ramblock-id",
                                   host_memory_backend_get_use_canonical_path,
                                   host_memory_backend_set_use_canonical_path);

    // Machine code reaches host_memory_backend_consume through this pointer. It is set when the
    // class is initialised, so no backend object has to exist first.
    machine_hooks.consume_memdev = consume_memdev_hook;
}

// ---------------------------------------------------------------------------
// memory-backend-ram

static bool ram_backend_memory_alloc(HostMemoryBackend *backend, Error **errp)
{
    // The setter refuses 0, so this means that size was not given.
    if (!backend->size) {
        error_setg(errp, "can't create backend with size 0");
        return false;
    }
    char *name = host_memory_backend_get_name(backend);
    uint32_t ram_flags = backend->share ? RAM_SHARED : RAM_PRIVATE;
    bool ok = memory_region_init_ram_flags_nomigrate(backend->mr, OBJECT(backend), name,
                                                     backend->size, ram_flags, errp);
    // Freed whether or not the region was made, so the region must not depend on this buffer.
    g_free(name);
    return ok;
}

static void ram_backend_class_init(ObjectClass *oc, void *data)
{
    MEMORY_BACKEND_CLASS(oc)->alloc = ram_backend_memory_alloc;
}

static const InterfaceRef hostmem_ifaces[] = {{TYPE_USER_CREATABLE}, {}};

// The base type is abstract and can't be created by itself. The RAM type adds no fields, so it
// gives no instance size of its own.
static const TypeDescriptor hostmem_types[] = {
    {
        .name = TYPE_MEMORY_BACKEND,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(HostMemoryBackend),
        .instance_init = host_memory_backend_init,
        .instance_post_init = host_memory_backend_post_init,
        .instance_finalize = host_memory_backend_finalize,
        .abstract = true,
        .class_size = sizeof(HostMemoryBackendClass),
        .class_init = host_memory_backend_class_init,
        .interfaces = hostmem_ifaces,
    },
    {
        .name = TYPE_MEMORY_BACKEND_RAM,
        .parent = TYPE_MEMORY_BACKEND,
        .class_init = ram_backend_class_init,
    },
};

DEFINE_TYPES(hostmem_types)
