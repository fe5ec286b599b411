// Shared memory regions of a virtio device, in process: regions found by
// id, mappings placed up to the region's end and no further, deleted by
// offset and length (the first of two alike), all gone after a reset while
// the regions stay; a mapping from a descriptor with no length, or from a
// descriptor the memory core cannot map, is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <glib.h>

#include "hw/virtio/virtio.h"
#include "util/bql.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

class VirtioShmem : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        vdev_ = VIRTIO_DEVICE(object_new("virtio-rng-device"));
    }
    void TearDown() override
    {
        object_unref(vdev_);
        bql_unlock();
    }
    // A mapping with a region of its own, as a descriptor mapping has.
    VirtioSharedMemoryMapping *mapping(uint8_t id, uint64_t offset, uint64_t len)
    {
        auto *m = (VirtioSharedMemoryMapping *)object_new(TYPE_VIRTIO_SHARED_MEMORY_MAPPING);
        m->shmid = id;
        m->offset = offset;
        m->len = len;
        m->mr = g_new0(MemoryRegion, 1);
        memory_region_init(m->mr, OBJECT(m), "test-mapping", len);
        return m;
    }
    VirtIODevice *vdev_ = nullptr;
};

TEST_F(VirtioShmem, RegionsAndMappings)
{
    VirtioSharedMemory *a = virtio_new_shmem_region(vdev_, 1, 0x10000);
    VirtioSharedMemory *b = virtio_new_shmem_region(vdev_, 7, 0x1000);
    EXPECT_EQ(virtio_find_shmem_region(vdev_, 1), a);
    EXPECT_EQ(virtio_find_shmem_region(vdev_, 7), b);
    EXPECT_EQ(virtio_find_shmem_region(vdev_, 2), nullptr);
    EXPECT_EQ(memory_region_size(&a->mr), 0x10000u);

    EXPECT_EQ(virtio_add_shmem_map(a, nullptr), -1);
    auto *bare = (VirtioSharedMemoryMapping *)object_new(TYPE_VIRTIO_SHARED_MEMORY_MAPPING);
    EXPECT_EQ(virtio_add_shmem_map(a, bare), -1) << "a mapping without its region";
    object_unref(bare);

    // Up to the end fits; one byte more does not, nor does an offset whose
    // sum with the length wraps.
    VirtioSharedMemoryMapping *end = mapping(1, 0xf000, 0x1000);
    EXPECT_EQ(virtio_add_shmem_map(a, end), 0);
    VirtioSharedMemoryMapping *over = mapping(1, 0xf001, 0x1000);
    EXPECT_EQ(virtio_add_shmem_map(a, over), -1);
    VirtioSharedMemoryMapping *wrap = mapping(1, ~0ull - 0xfff, 0x2000);
    EXPECT_EQ(virtio_add_shmem_map(a, wrap), -1);
    object_unref(over);
    object_unref(wrap);

    // Two alike: deleting removes the one added first.
    VirtioSharedMemoryMapping *first = mapping(1, 0x1000, 0x2000);
    VirtioSharedMemoryMapping *second = mapping(1, 0x1000, 0x2000);
    ASSERT_EQ(virtio_add_shmem_map(a, first), 0);
    ASSERT_EQ(virtio_add_shmem_map(a, second), 0);
    EXPECT_EQ(virtio_find_shmem_map(a, 0x1000, 0x2000), first);
    EXPECT_EQ(virtio_find_shmem_map(a, 0x1000, 0x1000), nullptr) << "offset and length both must match";
    virtio_del_shmem_map(a, 0x1000, 0x2000);
    EXPECT_EQ(virtio_find_shmem_map(a, 0x1000, 0x2000), second);
    virtio_del_shmem_map(a, 0x5000, 0x10);  // none: nothing happens
    EXPECT_EQ(virtio_find_shmem_map(a, 0xf000, 0x1000), end);

    // A reset takes every mapping away; the regions stay.
    virtio_shmem_reset(vdev_);
    EXPECT_EQ(virtio_find_shmem_map(a, 0x1000, 0x2000), nullptr);
    EXPECT_EQ(virtio_find_shmem_map(a, 0xf000, 0x1000), nullptr);
    EXPECT_EQ(virtio_find_shmem_region(vdev_, 1), a);
    EXPECT_EQ(virtio_add_shmem_map(b, mapping(7, 0, 0x1000)), 0);
    // Finalisation of the device frees the rest.
}

TEST_F(VirtioShmem, MappingsFromDescriptors)
{
    int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(virtio_shared_memory_mapping_new(1, fd, 0, 0, 0, false), nullptr) << "no length";
    EXPECT_EQ(virtio_shared_memory_mapping_new(1, -1, 0, 0, 0x1000, false), nullptr) << "no descriptor";
    // The memory core takes no RAM from a descriptor: refused, nothing kept.
    int before = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    close(before);
    EXPECT_EQ(virtio_shared_memory_mapping_new(1, fd, 0, 0, 0x1000, true), nullptr);
    int after = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    EXPECT_EQ(after, before) << "the duplicate descriptor was closed";
    close(after);
    close(fd);
}

}  // namespace
