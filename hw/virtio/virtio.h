// The virtio device core: the abstract "virtio-device" every virtio model
// derives from, its 128-bit feature sets, status, configuration buffer and
// interrupt status, and the virtqueues in split and packed layout with the
// element API device models use (pop, fill, flush, push, detach).
//
// Everything the guest writes into rings is hostile: every descriptor walk
// is bounded by the ring or table size and by 1024 pieces per element, and
// every ring access goes through a cached mapping sized from the ring.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "hw/core/ydev.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/event-notifier.h"
#include "util/rcu.h"

// Holds the types and calls shared by a transport, a device model and the ring code. A model
// supplies the hooks of VirtioDeviceClass and adds its queues with a VirtIOHandleOutput callback
// each. Requests travel as VirtQueueElement: popped from a VirtQueue, worked on through their in
// and out vectors, then handed back with a length. Negotiation runs from host_features, the bits
// on offer, to guest_features, the bits the driver took, and ring code has to go by the latter.
// The rings are guest memory reached through VirtQueueRegionCaches, which are sized from the ring
// and so depend on both its addresses and its size.
typedef struct VirtIODevice VirtIODevice;
typedef struct VirtQueue VirtQueue;
typedef struct VirtioBus VirtioBus;
typedef struct VMChangeStateEntry VMChangeStateEntry;
typedef struct YAVOFile YAVOFile;

#define TYPE_VIRTIO_DEVICE "virtio-device"

#define VIRTIO_QUEUE_MAX 1024
#define VIRTQUEUE_MAX_SIZE 1024
// The largest uint16_t, so it fits the vector fields of VirtQueue and VirtIODevice, and no real
// vector may use this number.
#define VIRTIO_NO_VECTOR 0xffff
// Negative, so it can't clash with a queue number where a call takes a signed int n. Keep it in an
// int: stored in a uint16_t it becomes 0xffff, the same value as VIRTIO_NO_VECTOR.
#define VIRTIO_CONFIG_IRQ_IDX -1

// Status bits.
#define VIRTIO_CONFIG_S_ACKNOWLEDGE 1
#define VIRTIO_CONFIG_S_DRIVER 2
#define VIRTIO_CONFIG_S_DRIVER_OK 4
// Marks the end of negotiation and comes before DRIVER_OK although its value is larger. A driver
// that is up has set 1 | 2 | 8 | 4 = 15.
#define VIRTIO_CONFIG_S_FEATURES_OK 8
// Set by the device, unlike the bits above, which the driver writes. It tells the driver that
// nothing more will work until a reset.
#define VIRTIO_CONFIG_S_NEEDS_RESET 0x40
#define VIRTIO_CONFIG_S_FAILED 0x80

// Transport feature bits.
#define VIRTIO_F_NOTIFY_ON_EMPTY 24
// These are bit numbers, not masks: this one stands for 1ull << 27. Those from 32 up need a 64-bit
// shift and can't be offered to a legacy driver, which sees one 32-bit feature word.
#define VIRTIO_F_ANY_LAYOUT 27
#define VIRTIO_RING_F_INDIRECT_DESC 28
#define VIRTIO_RING_F_EVENT_IDX 29
#define VIRTIO_F_BAD_FEATURE 30
#define VIRTIO_F_VERSION_1 32
#define VIRTIO_F_IOMMU_PLATFORM 33
#define VIRTIO_F_RING_PACKED 34
#define VIRTIO_F_IN_ORDER 35
#define VIRTIO_F_SR_IOV 37
#define VIRTIO_F_NOTIFICATION_DATA 38
#define VIRTIO_F_RING_RESET 40

// A mask, unlike the bit numbers above: 0x49 is binary 01001001, so with 24 zero bits after it the
// set bits are 24, 27 and 30, which are NOTIFY_ON_EMPTY, ANY_LAYOUT and BAD_FEATURE.
#define VIRTIO_LEGACY_FEATURES 0x49000000ull

enum {
    // Zero, so that a zero-filled device_endian reads as not yet decided instead of as one of the
    // two orders.
    VIRTIO_DEVICE_ENDIAN_UNKNOWN = 0,
    VIRTIO_DEVICE_ENDIAN_LITTLE = 1,
    VIRTIO_DEVICE_ENDIAN_BIG = 2,
};

// Descriptor flags (both layouts) and packed ring bits.
#define VRING_DESC_F_NEXT 1
// The device writes this buffer. Buffers with the flag make up the in side of an element, those
// without it the out side.
#define VRING_DESC_F_WRITE 2
#define VRING_DESC_F_INDIRECT 4
// This and the next are bit numbers while the flags above are masks: 1 << 7 is 0x80 and 1 << 15 is
// 0x8000. A packed descriptor is available when its avail bit equals the wrap counter and its used
// bit differs, and it is used when both bits are equal to the counter.
#define VRING_PACKED_DESC_F_AVAIL 7
#define VRING_PACKED_DESC_F_USED 15
// Written by the driver to say it wants no interrupts. The next flag has the same value but goes
// the other way, from device to driver, about kicks.
#define VRING_AVAIL_F_NO_INTERRUPT 1
#define VRING_USED_F_NO_NOTIFY 1
#define VRING_PACKED_EVENT_FLAG_ENABLE 0
#define VRING_PACKED_EVENT_FLAG_DISABLE 1
// The three event flags are values of one field, not bits to combine. This one asks for an event
// at a particular descriptor and has a meaning only with VIRTIO_RING_F_EVENT_IDX.
#define VRING_PACKED_EVENT_FLAG_DESC 2

// 128-bit feature sets: word 0 bits 0-63, word 1 bits 64-127.
typedef struct VirtioFeatures {
    uint64_t w[2];
} VirtioFeatures;

// The quotient picks the word and the remainder the bit in it: feature 34 is bit 34 of w[0],
// feature 69 is bit 5 of w[1].
static inline bool virtio_features_test(const VirtioFeatures *f, unsigned fbit)
{
    // Feature 128 would read w[2], which is past the array.
    assert(fbit < 128 && "fbit < 128");
    return (f->w[fbit / 64] >> (fbit % 64)) & 1;
}
static inline void virtio_features_set(VirtioFeatures *f, unsigned fbit)
{
    assert(fbit < 128 && "fbit < 128");
    // The constant must be 64 bits wide: a plain 1 is an int, and shifting that by 34 for
    // VIRTIO_F_RING_PACKED is undefined.
    f->w[fbit / 64] |= 1ull << (fbit % 64);
}
static inline void virtio_features_clear(VirtioFeatures *f, unsigned fbit)
{
    assert(fbit < 128 && "fbit < 128");
    f->w[fbit / 64] &= ~(1ull << (fbit % 64));
}
// Bits 64 to 127 come out clear, so a set built from a 64-bit value never claims a feature of the
// upper word.
static inline VirtioFeatures virtio_features_from_u64(uint64_t v) { return VirtioFeatures{{v, 0}}; }

// One request taken from a queue. The out arrays describe what the device reads and the in arrays
// what it writes, with in_num and out_num entries; each side has guest addresses (_addr) next to
// the host memory mapped for them (_sg).
typedef struct VirtQueueElement {
    uint32_t index;
    uint32_t len;
    uint32_t ndescs;
    uint32_t out_num;
    uint32_t in_num;
    bool in_order_filled;
    hwaddr *in_addr;
    hwaddr *out_addr;
    struct iovec *in_sg;
    struct iovec *out_sg;
} VirtQueueElement;

// The mappings of one ring, kept in one block so that a single pointer in VRing replaces all three
// together and a reader can't see a new descriptor area with an old used ring. The RcuHead lets
// the block be freed after a grace period, when readers still holding the old pointer are done.
typedef struct VirtQueueRegionCaches {
    RcuHead rcu;
    AddressRangeCache desc;
    AddressRangeCache avail;
    AddressRangeCache used;
} VirtQueueRegionCaches;

typedef void (*VirtIOHandleOutput)(VirtIODevice *vdev, VirtQueue *vq);

// Size and guest addresses of one ring. The packed layout has three areas as well, so it uses the
// same slots: the descriptor ring in desc, and the driver's and the device's event areas in avail
// and used.
typedef struct VRing {
    uint32_t num;
    uint32_t num_default;
    uint32_t align;
    hwaddr desc;
    hwaddr avail;
    hwaddr used;
    VirtQueueRegionCaches *caches;
} VRing;

struct VirtQueue {
    VRing vring;
    VirtQueueElement *used_elems;
    // Split ring indices run freely through all 16 bits and are reduced to a slot by the ring
    // size, so distances must be taken modulo 65536: from 65534 to 2 there are (uint16_t)(2 -
    // 65534) = 4 entries.
    uint16_t last_avail_idx;
    // Needed by the packed layout, whose indices stay within the ring. The counter flips when its
    // index passes the end, which tells an entry of this round from a stale one of the round
    // before.
    bool last_avail_wrap_counter;
    uint16_t shadow_avail_idx;
    bool shadow_avail_wrap_counter;
    uint16_t used_idx;
    bool used_wrap_counter;
    uint16_t signalled_used;
    // A separate flag is needed because every 16-bit value is a possible index, so signalled_used
    // has no spare value for "unknown".
    bool signalled_used_valid;
    bool notification;
    uint16_t queue_index;
    uint32_t inuse;
    uint16_t vector;
    VirtIOHandleOutput handle_output;
    VirtIODevice *vdev;
    EventNotifier guest_notifier;
    EventNotifier host_notifier;
    bool host_notifier_enabled;
    VirtQueue *node_next;  // link in the device's per-vector list
};

struct VirtIODevice {
    DeviceState parent_obj;
    const char *name;
    uint8_t status;
    uint8_t isr;
    uint16_t queue_sel;
    VirtioFeatures host_features;
    // What the driver accepted, read by virtio_vdev_has_feature, while virtio_host_has_feature
    // reads the offer. A bit can be offered and yet be refused, so how a running queue behaves
    // depends on this set.
    VirtioFeatures guest_features;
    VirtioFeatures backend_features;
    size_t config_len;
    uint8_t *config;
    uint16_t config_vector;
    // Lets a driver notice that the configuration changed between two partial reads of a wide
    // field: it reads the generation before and after and tries again if they differ.
    uint32_t generation;
    VirtQueue *vq;
    MemoryTopologyListener listener;
    uint16_t device_id;
    bool vm_running;
    bool broken;
    bool use_disabled_flag;
    bool disabled;
    bool use_started;
    bool started;
    bool start_on_kick;
    bool disable_legacy_check;
    bool vhost_started;
    VMChangeStateEntry *vmstate_entry;
    char *bus_name;
    uint8_t device_endian;
    bool use_guest_notifier_mask;
    GuestAddressSpace *dma_as;
    // Heads of the per-vector queue lists, nvectors of them, chained through VirtQueue.node_next.
    // As a queue has one such link it can be in one list at a time, so a change of vector means
    // leaving the old list before joining the new one.
    VirtQueue **vector_queues;
    int nvectors;
    EventNotifier config_notifier;
    bool listener_registered;
    // Feature properties as single bits (applied into host_features at init).
    uint64_t host_features_props;
    // Shared memory regions, in the order they were made.
    struct VirtioSharedMemory *shmem_list;
};

typedef struct VirtioDeviceClass {
    DeviceClass parent;
    void (*realize)(DeviceState *dev, Error **errp);
    void (*unrealize)(DeviceState *dev);
    // Works on the full 128 bits in place. The get_features hook below takes and returns 64 bits
    // and so can't express a feature of the upper word.
    void (*get_features_ex)(VirtIODevice *vdev, VirtioFeatures *features, Error **errp);
    void (*set_features_ex)(VirtIODevice *vdev, const VirtioFeatures *features);
    uint64_t (*get_features)(VirtIODevice *vdev, uint64_t requested, Error **errp);
    uint64_t (*bad_features)(VirtIODevice *vdev);
    void (*set_features)(VirtIODevice *vdev, uint64_t val);
    int (*validate_features)(VirtIODevice *vdev);
    // No length comes with the pointer, here or in set_config, so the hook itself has to stay
    // within the device's configuration size.
    void (*get_config)(VirtIODevice *vdev, uint8_t *config);
    void (*set_config)(VirtIODevice *vdev, const uint8_t *config);
    void (*reset)(VirtIODevice *vdev);
    int (*set_status)(VirtIODevice *vdev, uint8_t val);
    void (*queue_reset)(VirtIODevice *vdev, uint32_t queue_index);
    void (*queue_enable)(VirtIODevice *vdev, uint32_t queue_index);
    uint64_t legacy_features;
    bool (*guest_notifier_pending)(VirtIODevice *vdev, int n);
    void (*guest_notifier_mask)(VirtIODevice *vdev, int n, bool mask);
    int (*start_ioeventfd)(VirtIODevice *vdev);
    void (*stop_ioeventfd)(VirtIODevice *vdev);
    int (*pre_load_queues)(VirtIODevice *vdev, uint32_t n);
    // Called before any of the device's state is written (its queues'
    // indices included): a device hands back work it has taken from a
    // queue but not finished, so that the saved indices count it as waiting.
    void (*pre_save)(VirtIODevice *vdev);
    void (*save)(VirtIODevice *vdev, YAVOFile *f);
    int (*load)(VirtIODevice *vdev, YAVOFile *f, int version_id);
    int (*post_load)(VirtIODevice *vdev);
    const SavedStateDescription *vmsd;
    bool (*primary_unplug_pending)(void *opaque);
    void *(*get_vhost)(VirtIODevice *vdev);
    void (*toggle_device_iotlb)(VirtIODevice *vdev);
} VirtioDeviceClass;

YOM_DECLARE_CHECKERS(VirtIODevice, VirtioDeviceClass, VIRTIO_DEVICE, TYPE_VIRTIO_DEVICE)

typedef struct VirtioFeatureSizeEnd {
    uint64_t flags;
    size_t end;
} VirtioFeatureSizeEnd;

// Bounds for a configuration whose size depends on the features offered. No count is kept beside
// feature_sizes, so the table has to mark its own end.
typedef struct VirtioConfigSizeRule {
    size_t min_size;
    size_t max_size;
    const VirtioFeatureSizeEnd *feature_sizes;
} VirtioConfigSizeRule;

// Properties every virtio device has; a model's own table lists these too.
#define DEFINE_VIRTIO_COMMON_FEATURES(_state, _field)                                      \
    DEFINE_PROP_BIT64("indirect_desc", _state, _field, VIRTIO_RING_F_INDIRECT_DESC, true), \
        DEFINE_PROP_BIT64("event_idx", _state, _field, VIRTIO_RING_F_EVENT_IDX, true),     \
        DEFINE_PROP_BIT64("notify_on_empty", _state, _field, VIRTIO_F_NOTIFY_ON_EMPTY, true), \
        DEFINE_PROP_BIT64("any_layout", _state, _field, VIRTIO_F_ANY_LAYOUT, true),        \
        DEFINE_PROP_BIT64("iommu_platform", _state, _field, VIRTIO_F_IOMMU_PLATFORM, false), \
        DEFINE_PROP_BIT64("packed", _state, _field, VIRTIO_F_RING_PACKED, false),          \
        DEFINE_PROP_BIT64("queue_reset", _state, _field, VIRTIO_F_RING_RESET, true),       \
        DEFINE_PROP_BIT64("in_order", _state, _field, VIRTIO_F_IN_ORDER, false)

// Life cycle.
void virtio_init(VirtIODevice *vdev, uint16_t device_id, size_t config_size);

// Shared memory regions of a device: containers into which mappings of
// host files are placed at offsets.
#define TYPE_VIRTIO_SHARED_MEMORY_MAPPING "virtio-shared-memory-mapping"

// One stretch of a shared memory region: offset is counted from the start of the region, so offset
// 0x1000 with len 0x2000 covers 0x1000 to 0x2fff.
typedef struct VirtioSharedMemoryMapping {
    Object parent_obj;
    uint8_t shmid;
    uint64_t offset;
    uint64_t len;
    MemoryRegion *mr;  // its own RAM, owned by the mapping
    struct VirtioSharedMemoryMapping *next;
} VirtioSharedMemoryMapping;

typedef struct VirtioSharedMemory {
    uint8_t shmid;
    MemoryRegion mr;                  // container "virtio-shmem-ID"
    VirtioSharedMemoryMapping *mmaps; // in the order they were added
    struct VirtioSharedMemory *next;
} VirtioSharedMemory;

VirtioSharedMemory *virtio_new_shmem_region(VirtIODevice *vdev, uint8_t shmid, uint64_t size);
VirtioSharedMemory *virtio_find_shmem_region(VirtIODevice *vdev, uint8_t shmid);
// Makes the mapping without placing it; virtio_add_shmem_map puts it into a region and can fail.
// The two offsets have the same type and are easily swapped: the first is into the file, the
// second into the region.
VirtioSharedMemoryMapping *virtio_shared_memory_mapping_new(uint8_t shmid, int fd, uint64_t fd_offset,
                                                            uint64_t shm_offset, uint64_t len, bool allow_write);
int virtio_add_shmem_map(VirtioSharedMemory *shmem, VirtioSharedMemoryMapping *mmap);
VirtioSharedMemoryMapping *virtio_find_shmem_map(VirtioSharedMemory *shmem, uint64_t offset, uint64_t size);
void virtio_del_shmem_map(VirtioSharedMemory *shmem, uint64_t offset, uint64_t size);
// Device reset: every mapping goes, the regions stay. Finalisation: both go.
void virtio_shmem_reset(VirtIODevice *vdev);
void virtio_shmem_free_all(VirtIODevice *vdev);
void virtio_cleanup(VirtIODevice *vdev);
void virtio_instance_init_common(Object *proxy_obj, void *data, size_t vdev_size,
                                 const char *vdev_name);
void virtio_device_set_child_bus_name(VirtIODevice *vdev, const char *name);
const char *virtio_device_name(uint16_t device_id);

// Features.
static inline bool virtio_host_has_feature(const VirtIODevice *vdev, unsigned fbit)
{
    return virtio_features_test(&vdev->host_features, fbit);
}
static inline bool virtio_vdev_has_feature(const VirtIODevice *vdev, unsigned fbit)
{
    return virtio_features_test(&vdev->guest_features, fbit);
}
// Carries bits 0 to 63 only; a feature from 64 up needs virtio_set_features_ex.
int virtio_set_features(VirtIODevice *vdev, uint64_t val);
int virtio_set_features_ex(VirtIODevice *vdev, const VirtioFeatures *features);
bool virtio_legacy_allowed(VirtIODevice *vdev);
bool virtio_legacy_check_disabled(VirtIODevice *vdev);
size_t virtio_get_config_size(const VirtioConfigSizeRule *rule, uint64_t host_features);

// Status, reset, interrupts.
int virtio_set_status(VirtIODevice *vdev, uint8_t val);
void virtio_reset(VirtIODevice *vdev);
void virtio_update_irq(VirtIODevice *vdev);
void virtio_notify(VirtIODevice *vdev, VirtQueue *vq);
void virtio_notify_config(VirtIODevice *vdev);
void virtio_notify_vector(VirtIODevice *vdev, uint16_t vector);
void virtio_irq(VirtQueue *vq);
uint16_t virtio_queue_vector(VirtIODevice *vdev, int n);
void virtio_queue_set_vector(VirtIODevice *vdev, int n, uint16_t vector);
VirtQueue *virtio_vector_first_queue(VirtIODevice *vdev, uint16_t vector);
VirtQueue *virtio_vector_next_queue(VirtQueue *vq);
// The attribute makes the compiler check the arguments from the third on against the format in the
// second.
void virtio_error(VirtIODevice *vdev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool virtio_device_started(VirtIODevice *vdev, uint8_t status);
bool virtio_device_disabled(VirtIODevice *vdev);
bool virtio_is_big_endian(VirtIODevice *vdev);
YAVOBH *virtio_bh_new_guarded_full(DeviceState *dev, void (*cb)(void *), void *opaque,
                                   const char *name);

// Queues.
VirtQueue *virtio_add_queue(VirtIODevice *vdev, int queue_size, VirtIOHandleOutput handle_output);
void virtio_delete_queue(VirtQueue *vq);
void virtio_del_queue(VirtIODevice *vdev, int n);
VirtQueue *virtio_get_queue(VirtIODevice *vdev, int n);
uint16_t virtio_get_queue_index(VirtQueue *vq);
int virtio_get_num_queues(VirtIODevice *vdev);
void virtio_queue_reset(VirtIODevice *vdev, uint32_t queue_index);
void virtio_queue_enable(VirtIODevice *vdev, uint32_t queue_index);

void virtio_queue_set_num(VirtIODevice *vdev, int n, int num);
int virtio_queue_get_num(VirtIODevice *vdev, int n);
int virtio_queue_get_max_num(VirtIODevice *vdev, int n);
void virtio_queue_set_addr(VirtIODevice *vdev, int n, hwaddr addr);
hwaddr virtio_queue_get_addr(VirtIODevice *vdev, int n);
void virtio_queue_set_align(VirtIODevice *vdev, int n, int align);
void virtio_queue_set_rings(VirtIODevice *vdev, int n, hwaddr desc, hwaddr avail, hwaddr used);
void virtio_queue_update_rings(VirtIODevice *vdev, int n);
void virtio_init_region_cache(VirtIODevice *vdev, int n);
hwaddr virtio_queue_get_desc_addr(VirtIODevice *vdev, int n);
hwaddr virtio_queue_get_avail_addr(VirtIODevice *vdev, int n);
hwaddr virtio_queue_get_used_addr(VirtIODevice *vdev, int n);
hwaddr virtio_queue_get_desc_size(VirtIODevice *vdev, int n);
hwaddr virtio_queue_get_avail_size(VirtIODevice *vdev, int n);
hwaddr virtio_queue_get_used_size(VirtIODevice *vdev, int n);
bool virtio_queue_enabled_legacy(VirtIODevice *vdev, int n);
bool virtio_queue_enabled(VirtIODevice *vdev, int n);
void virtio_queue_notify(VirtIODevice *vdev, int n);

void *virtqueue_alloc_element(size_t sz, unsigned out_num, unsigned in_num);
void *virtqueue_pop(VirtQueue *vq, size_t sz);
// idx places an element within a batch, and the batch is published by one flush: fill at 0, 1 and
// 2, then flush with a count of 3.
void virtqueue_fill(VirtQueue *vq, const VirtQueueElement *elem, unsigned len, unsigned idx);
void virtqueue_flush(VirtQueue *vq, unsigned count);
void virtqueue_push(VirtQueue *vq, const VirtQueueElement *elem, unsigned len);
void virtqueue_detach_element(VirtQueue *vq, const VirtQueueElement *elem, unsigned len);
void virtqueue_unpop(VirtQueue *vq, const VirtQueueElement *elem, unsigned len);
bool virtqueue_rewind(VirtQueue *vq, unsigned num);
unsigned virtqueue_drop_all(VirtQueue *vq);
// The in sizes come before the out sizes, while virtqueue_alloc_element takes its out count first.
// All are unsigned, so the compiler won't notice a swap.
int virtqueue_get_avail_bytes(VirtQueue *vq, unsigned *in_bytes, unsigned *out_bytes,
                              unsigned max_in_bytes, unsigned max_out_bytes);
bool virtqueue_avail_bytes(VirtQueue *vq, unsigned in_bytes, unsigned out_bytes);
bool virtio_queue_empty(VirtQueue *vq);
bool virtio_queue_ready(VirtQueue *vq);
bool virtio_queue_get_notification(VirtQueue *vq);
void virtio_queue_set_notification(VirtQueue *vq, int enable);
// Enabling alone would leave a gap: a buffer added after the last look at the ring but before
// notifications were on brings no kick, so the ring has to be looked at again afterwards.
bool virtio_queue_enable_notification_and_check(VirtQueue *vq, int opaque);
bool virtqueue_map(VirtIODevice *vdev, VirtQueueElement *elem);

// Wider than the 16-bit index in VirtQueue. Whoever saves the value for
// virtio_queue_set_last_avail_idx should keep all 32 bits.
uint32_t virtio_queue_get_last_avail_idx(VirtIODevice *vdev, int n);
void virtio_queue_set_last_avail_idx(VirtIODevice *vdev, int n, uint32_t idx);
void virtio_queue_restore_last_avail_idx(VirtIODevice *vdev, int n);
void virtio_queue_update_used_idx(VirtIODevice *vdev, int n);
void virtio_queue_invalidate_signalled_used(VirtIODevice *vdev, int n);
void virtio_queue_set_shadow_avail_idx(VirtQueue *vq, uint32_t idx);

// Notifiers and ioeventfd.
int virtio_device_start_ioeventfd(VirtIODevice *vdev);
int virtio_device_grab_ioeventfd(VirtIODevice *vdev);
void virtio_device_release_ioeventfd(VirtIODevice *vdev);
bool virtio_device_ioeventfd_enabled(VirtIODevice *vdev);
void virtio_queue_host_notifier_read(EventNotifier *n);
EventNotifier *virtio_queue_get_host_notifier(VirtQueue *vq);
EventNotifier *virtio_queue_get_guest_notifier(VirtQueue *vq);
EventNotifier *virtio_config_get_guest_notifier(VirtIODevice *vdev);
void virtio_queue_set_host_notifier_enabled(VirtQueue *vq, bool enabled);
int virtio_set_guest_notifier(VirtIODevice *vdev, int n, bool assign, bool with_irqfd);
void virtio_queue_guest_notifier_read(EventNotifier *n);
void virtio_config_guest_notifier_read(EventNotifier *n);
void virtio_queue_run(VirtQueue *vq);

// Ring and configuration byte order.
uint16_t virtio_lduw_p(VirtIODevice *vdev, const void *p);
// The accessors take the device because the order depends on it: fields are little-endian once
// VIRTIO_F_VERSION_1 is negotiated, and in the guest's own order for a legacy driver.
uint32_t virtio_ldl_p(VirtIODevice *vdev, const void *p);
uint64_t virtio_ldq_p(VirtIODevice *vdev, const void *p);
void virtio_stw_p(VirtIODevice *vdev, void *p, uint16_t v);
void virtio_stl_p(VirtIODevice *vdev, void *p, uint32_t v);
void virtio_stq_p(VirtIODevice *vdev, void *p, uint64_t v);
