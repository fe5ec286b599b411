// memory-backend-file: guest memory mapped from a host file ("mem-path"),
// shared with the file when "share" is on, so that what the guest writes
// is in the file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "backends/hostmem.h"
#include "system/memory.h"
#include "util/error.h"
#include "util/module.h"

// Maps a host file as the memory of a backend object. Properties come first: mem-path and readonly
// here, size and share from the parent type. Completing the object then calls
// file_backend_memory_alloc, which opens, checks and if needed grows the file, maps it and hands
// the pointer to the memory region. From then on the setters refuse changes, and finalize unmaps
// what alloc mapped.
#define TYPE_MEMORY_BACKEND_FILE "memory-backend-file"

typedef struct HostMemoryBackendFile {
    HostMemoryBackend parent_obj;
    char *mem_path;
    bool readonly;
    // NULL until alloc has mapped the file, which is how finalize knows whether there is anything
    // to unmap.
    void *map;
    uint64_t map_size;
} HostMemoryBackendFile;

#define MEMORY_BACKEND_FILE(obj) OBJECT_CHECK(HostMemoryBackendFile, (obj), TYPE_MEMORY_BACKEND_FILE)

static bool file_backend_memory_alloc(HostMemoryBackend *backend, Error **errp)
{
    HostMemoryBackendFile *fb = MEMORY_BACKEND_FILE(backend);
    if (!backend->size) {
        error_setg(errp, "can't create backend with size 0");
        return false;
    }
    if (!fb->mem_path) {
        error_setg(errp, "mem-path property not set");
        return false;
    }
    // A file the backend creates is the user's alone.
    int fd = open(fb->mem_path, (fb->readonly ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC, 0600);
    // A read-only backend opens without O_CREAT, so a missing file fails here instead of being
    // created.
    if (fd < 0) {
        error_setg_errno(errp, errno, "can't open backing store %s for guest RAM", fb->mem_path);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))) {
        error_setg(errp, "backing store %s for guest RAM must be a file", fb->mem_path);
        close(fd);
        return false;
    }
    // A regular file that is too short is grown: 1 MiB with size 4 MiB becomes 4 MiB, while a
    // read-only backend fails. A longer file keeps its length and is mapped up to size. Block
    // devices skip the check, since st_size does not give their capacity.
    if (S_ISREG(st.st_mode) && (uint64_t)st.st_size < backend->size) {
        if (fb->readonly || ftruncate(fd, (off_t)backend->size) < 0) {
            error_setg(errp, "backing store size 0x%llx does not match 'size' option 0x%llx",
                       (unsigned long long)st.st_size, (unsigned long long)backend->size);
            close(fd);
            return false;
        }
    }
    int prot = fb->readonly ? PROT_READ : PROT_READ | PROT_WRITE;
    // With MAP_PRIVATE guest writes go to private copies of the pages and the file contents stay
    // unchanged.
    void *map = mmap(NULL, backend->size, prot, backend->share ? MAP_SHARED : MAP_PRIVATE, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (map == MAP_FAILED) {
        error_setg_errno(errp, errno, "unable to map backing store for guest RAM");
        return false;
    }
    fb->map = map;
    // Kept for munmap, which needs the length that was mapped.
    fb->map_size = backend->size;
    char *name = host_memory_backend_get_name(backend);
    // The region uses the given mapping instead of allocating memory, so unmapping stays with this
    // type.
    memory_region_init_ram_ptr(backend->mr, OBJECT(backend), name, backend->size, map);
    g_free(name);
    if (fb->readonly) {
        // The host pages lack PROT_WRITE, so the region has to turn guest writes away before they
        // touch them.
        memory_region_set_readonly(backend->mr, true);
    }
    return true;
}

static char *file_backend_get_mem_path(Object *obj, Error **)
{
    return g_strdup(MEMORY_BACKEND_FILE(obj)->mem_path);
}

static void file_backend_set_mem_path(Object *obj, const char *value, Error **errp)
{
    HostMemoryBackendFile *fb = MEMORY_BACKEND_FILE(obj);
    // Once the region exists the file is already mapped, and a new path would no longer match it.
    if (host_memory_backend_mr_inited(MEMORY_BACKEND(obj))) {
        error_setg(errp, "cannot change property 'mem-path' of %s", object_get_typename(obj));
        return;
    }
    g_free(fb->mem_path);
    fb->mem_path = g_strdup(value);
}

static bool file_backend_get_readonly(Object *obj, Error **)
{
    return MEMORY_BACKEND_FILE(obj)->readonly;
}

static void file_backend_set_readonly(Object *obj, bool value, Error **errp)
{
    if (host_memory_backend_mr_inited(MEMORY_BACKEND(obj))) {
        error_setg(errp, "cannot change property 'readonly' of %s", object_get_typename(obj));
        return;
    }
    MEMORY_BACKEND_FILE(obj)->readonly = value;
}

static void file_backend_finalize(Object *obj)
{
    HostMemoryBackendFile *fb = MEMORY_BACKEND_FILE(obj);
    g_free(fb->mem_path);
    // No device maps the backend any more (a mapped backend cannot be
    // deleted), so nothing reaches the mapping after this.
    if (fb->map) {
        munmap(fb->map, fb->map_size);
    }
}

static void file_backend_class_init(ObjectClass *oc, void *)
{
    MEMORY_BACKEND_CLASS(oc)->alloc = file_backend_memory_alloc;
    object_class_property_add_str(oc, "mem-path", file_backend_get_mem_path, file_backend_set_mem_path);
    object_class_property_add_bool(oc, "readonly", file_backend_get_readonly, file_backend_set_readonly);
}

static void file_backend_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_MEMORY_BACKEND_FILE,
        .parent = TYPE_MEMORY_BACKEND,
        .instance_size = sizeof(HostMemoryBackendFile),
        .instance_finalize = file_backend_finalize,
        .class_init = file_backend_class_init,
    };
    type_register_static(&info);
}

type_init(file_backend_register_types)
