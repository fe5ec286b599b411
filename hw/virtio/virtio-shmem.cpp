// Shared memory regions of a virtio device: each is a container region of
// the device, identified by an 8-bit id, into which "virtio-shared-memory-
// mapping" objects (host file mappings with their own RAM region) are put
// at offsets. No device model of this engine makes regions yet; RAM from a
// file descriptor is not provided by the memory core, so a mapping made
// from a descriptor fails and none is ever placed that way.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>

#include "hw/virtio/virtio.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

VirtioSharedMemoryMapping *VIRTIO_SHARED_MEMORY_MAPPING(void *obj)
{
    return OBJECT_CHECK(VirtioSharedMemoryMapping, obj, TYPE_VIRTIO_SHARED_MEMORY_MAPPING);
}

void mapping_instance_init(Object *obj)
{
    VirtioSharedMemoryMapping *m = VIRTIO_SHARED_MEMORY_MAPPING(obj);
    m->shmid = 0;
    m->offset = 0;
    m->len = 0;
    m->mr = nullptr;
}

void mapping_instance_finalize(Object *obj)
{
    VirtioSharedMemoryMapping *m = VIRTIO_SHARED_MEMORY_MAPPING(obj);
    if (m->mr) {
        object_unparent(OBJECT(m->mr));
    }
}

void shmem_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_VIRTIO_SHARED_MEMORY_MAPPING,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(VirtioSharedMemoryMapping),
        .instance_init = mapping_instance_init,
        .instance_finalize = mapping_instance_finalize,
    };
    type_register_static(&info);
}

// Takes M out of SHMEM (unlinked from its list first) and drops it.
void shmem_remove(VirtioSharedMemory *shmem, VirtioSharedMemoryMapping **link)
{
    VirtioSharedMemoryMapping *m = *link;
    *link = m->next;
    m->next = nullptr;
    // At the device's finalisation its child regions have gone first and
    // taken their subregions out already.
    if (m->mr->container == &shmem->mr) {
        memory_region_del_subregion(&shmem->mr, m->mr);
    }
    object_unref(m);
}

}  // namespace

type_init(shmem_register_types)

VirtioSharedMemory *virtio_new_shmem_region(VirtIODevice *vdev, uint8_t shmid, uint64_t size)
{
    VirtioSharedMemory *shmem = g_new0(VirtioSharedMemory, 1);
    shmem->shmid = shmid;
    char *name = g_strdup_printf("virtio-shmem-%d", shmid);
    memory_region_init(&shmem->mr, OBJECT(vdev), name, size);
    g_free(name);
    VirtioSharedMemory **tail = &vdev->shmem_list;
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = shmem;
    return shmem;
}

VirtioSharedMemory *virtio_find_shmem_region(VirtIODevice *vdev, uint8_t shmid)
{
    for (VirtioSharedMemory *s = vdev->shmem_list; s; s = s->next) {
        if (s->shmid == shmid) {
            return s;
        }
    }
    return nullptr;
}

VirtioSharedMemoryMapping *virtio_shared_memory_mapping_new(uint8_t shmid, int fd, uint64_t fd_offset,
                                                            uint64_t shm_offset, uint64_t len, bool allow_write)
{
    if (len == 0) {
        error_report("Shared memory mapping size cannot be zero");
        return nullptr;
    }
    int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
        error_report("Failed to duplicate fd: %s", strerror(errno));
        return nullptr;
    }
    auto *m = VIRTIO_SHARED_MEMORY_MAPPING(object_new(TYPE_VIRTIO_SHARED_MEMORY_MAPPING));
    m->shmid = shmid;
    m->offset = shm_offset;
    m->len = len;
    MemoryRegion *mr = g_new0(MemoryRegion, 1);
    char *name = g_strdup_printf("virtio-shmem-%d-%" PRIx64, shmid, shm_offset);
    Error *err = nullptr;
    // Shared with the file; a mapping the guest may not write stays read-only.
    (void)allow_write;
    bool ok = memory_region_init_ram_from_fd(mr, OBJECT(m), name, len, RAM_SHARED, dup_fd, fd_offset, &err);
    g_free(name);
    if (!ok) {
        error_report_err(err);
        g_free(mr);
        close(dup_fd);
        object_unref(m);
        return nullptr;
    }
    m->mr = mr;
    return m;
}

int virtio_add_shmem_map(VirtioSharedMemory *shmem, VirtioSharedMemoryMapping *mmap)
{
    if (!mmap) {
        error_report("VirtioSharedMemoryMapping cannot be NULL");
        return -1;
    }
    if (!mmap->mr) {
        error_report("VirtioSharedMemoryMapping has no MemoryRegion");
        return -1;
    }
    uint64_t size = memory_region_size(&shmem->mr);
    if (mmap->offset > size || mmap->len > size - mmap->offset) {
        error_report("Memory exceeds the shared memory boundaries");
        return -1;
    }
    memory_region_add_subregion(&shmem->mr, mmap->offset, mmap->mr);
    VirtioSharedMemoryMapping **tail = &shmem->mmaps;
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = mmap;
    return 0;
}

VirtioSharedMemoryMapping *virtio_find_shmem_map(VirtioSharedMemory *shmem, uint64_t offset, uint64_t size)
{
    for (VirtioSharedMemoryMapping *m = shmem->mmaps; m; m = m->next) {
        if (m->offset == offset && m->len == size) {
            return m;
        }
    }
    return nullptr;
}

void virtio_del_shmem_map(VirtioSharedMemory *shmem, uint64_t offset, uint64_t size)
{
    for (VirtioSharedMemoryMapping **link = &shmem->mmaps; *link; link = &(*link)->next) {
        if ((*link)->offset == offset && (*link)->len == size) {
            shmem_remove(shmem, link);
            return;
        }
    }
}

void virtio_shmem_reset(VirtIODevice *vdev)
{
    for (VirtioSharedMemory *s = vdev->shmem_list; s; s = s->next) {
        while (s->mmaps) {
            shmem_remove(s, &s->mmaps);
        }
    }
}

void virtio_shmem_free_all(VirtIODevice *vdev)
{
    virtio_shmem_reset(vdev);
    while (VirtioSharedMemory *s = vdev->shmem_list) {
        vdev->shmem_list = s->next;
        object_unparent(OBJECT(&s->mr));
        g_free(s);
    }
}
