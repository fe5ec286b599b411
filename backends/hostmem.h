// Host memory backends: user-creatable objects that own one RAM region,
// used as guest RAM by machines and mapped by memory devices.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "yom/object.h"

#define TYPE_MEMORY_BACKEND "memory-backend"
#define TYPE_MEMORY_BACKEND_RAM "memory-backend-ram"

typedef struct MemoryRegion MemoryRegion;
typedef struct HostMemoryBackend HostMemoryBackend;

typedef struct HostMemoryBackendClass {
    ObjectClass parent_class;
    bool (*alloc)(HostMemoryBackend *backend, Error **errp);
} HostMemoryBackendClass;

struct HostMemoryBackend {
    Object parent;
    uint64_t size;
    bool merge;
    bool dump;
    bool use_canonical_path;
    bool prealloc;
    bool is_mapped;
    bool share;
    uint32_t prealloc_threads;
    Object *prealloc_context;
    unsigned long host_nodes;  // never set on this host
    int policy;
    MemoryRegion *mr;
};

YOM_DECLARE_CHECKERS(HostMemoryBackend, HostMemoryBackendClass, MEMORY_BACKEND,
                     TYPE_MEMORY_BACKEND)

MemoryRegion *host_memory_backend_get_memory(HostMemoryBackend *backend);
bool host_memory_backend_mr_inited(HostMemoryBackend *backend);
char *host_memory_backend_get_name(HostMemoryBackend *backend);
void host_memory_backend_set_mapped(HostMemoryBackend *backend, bool mapped);
bool host_memory_backend_is_mapped(HostMemoryBackend *backend);
size_t host_memory_backend_pagesize(HostMemoryBackend *memdev);
// The backends' side of machine_consume_memdev; installs itself at start-up.
MemoryRegion *host_memory_backend_consume(HostMemoryBackend *backend);
