// The machine-protocol queries of virtio devices: the device list, one
// device's status with its feature and status bits decoded, one queue's
// state and the descriptors of one available request.
#include <string.h>

#include <glib.h>

#include "hw/virtio/virtio.h"
#include "util/error.h"
#include "yapi/yapi-commands-virtio.h"
#include "yom/object.h"

namespace {

// Answers queries by copying device fields into newly allocated reply structures that the caller
// frees. The device list comes from a walk over the object tree, and the paths it returns are what
// the other queries take; find_vdev resolves them and turns away what is not a realized virtio
// device. Numeric bits become text through the tables below, with unmatched feature and status
// bits reported as numbers. The queue element query goes further and follows a descriptor chain
// through guest memory, so it bounds the indices and lengths it finds there.
struct BitText {
    uint64_t bit;  // bit number (features) or value (status)
    const char *text;
};

// Tried before the device's own table for each device type. Rows are matched in table order but
// end up reversed in the reply, so moving a row changes the output.
const BitText transport_map[] = {
    {24, "VIRTIO_F_NOTIFY_ON_EMPTY: Notify when device runs out of avail. descs. on VQ"},
    {27, "VIRTIO_F_ANY_LAYOUT: Device accepts arbitrary desc. layouts"},
    {32, "VIRTIO_F_VERSION_1: Device compliant for v1 spec (legacy)"},
    {33, "VIRTIO_F_IOMMU_PLATFORM: Device can be used on IOMMU platform"},
    {34, "VIRTIO_F_RING_PACKED: Device supports packed VQ layout"},
    {35, "VIRTIO_F_IN_ORDER: Device uses buffers in same order as made available by driver"},
    {36, "VIRTIO_F_ORDER_PLATFORM: Memory accesses ordered by platform"},
    {37, "VIRTIO_F_SR_IOV: Device supports single root I/O virtualization"},
    {40, "VIRTIO_F_RING_RESET: Driver can reset a queue individually"},
    {28, "VIRTIO_RING_F_INDIRECT_DESC: Indirect descriptors supported"},
    {29, "VIRTIO_RING_F_EVENT_IDX: Used & avail. event fields enabled"},
};

// Unlike the feature tables, these rows hold masks, so they are tested with a plain AND. A status
// of 15 matches 4, 8, 2 and 1 in that order, and the reply lists ACKNOWLEDGE, DRIVER, FEATURES_OK,
// DRIVER_OK.
const BitText status_map[] = {
    {4, "VIRTIO_CONFIG_S_DRIVER_OK: Driver setup and ready"},
    {8, "VIRTIO_CONFIG_S_FEATURES_OK: Feature negotiation complete"},
    {2, "VIRTIO_CONFIG_S_DRIVER: Guest OS compatible with device"},
    {64, "VIRTIO_CONFIG_S_NEEDS_RESET: Irrecoverable error, device needs reset"},
    {128, "VIRTIO_CONFIG_S_FAILED: Error in guest, device failed"},
    {1, "VIRTIO_CONFIG_S_ACKNOWLEDGE: Valid virtio device found"},
};

// Device feature numbers have meaning just together with the device id: bit 0 here is a different
// feature from bit 0 in serial_map. A bit without a row is still reported, as an unknown one.
const BitText blk_map[] = {
    {1, "VIRTIO_BLK_F_SIZE_MAX: Max segment size is size_max"},
    {2, "VIRTIO_BLK_F_SEG_MAX: Max segments in a request is seg_max"},
    {4, "VIRTIO_BLK_F_GEOMETRY: Legacy geometry available"},
    {5, "VIRTIO_BLK_F_RO: Device is read-only"},
    {6, "VIRTIO_BLK_F_BLK_SIZE: Block size of disk available"},
    {10, "VIRTIO_BLK_F_TOPOLOGY: Topology information available"},
    {12, "VIRTIO_BLK_F_MQ: Multiqueue supported"},
    {13, "VIRTIO_BLK_F_DISCARD: Discard command supported"},
    {14, "VIRTIO_BLK_F_WRITE_ZEROES: Write zeroes command supported"},
    {16, "VIRTIO_BLK_F_SECURE_ERASE: Secure erase supported"},
    {17, "VIRTIO_BLK_F_ZONED: Zoned block devices"},
    {0, "VIRTIO_BLK_F_BARRIER: Request barriers supported"},
    {7, "VIRTIO_BLK_F_SCSI: SCSI packet commands supported"},
    {9, "VIRTIO_BLK_F_FLUSH: Flush command supported"},
    {11, "VIRTIO_BLK_F_CONFIG_WCE: Cache writeback and writethrough modes supported"},
    {26, "VHOST_F_LOG_ALL: Logging write descriptors supported"},
    {30, "VHOST_USER_F_PROTOCOL_FEATURES: Vhost-user protocol features negotiation supported"},
};

const BitText serial_map[] = {
    {0, "VIRTIO_CONSOLE_F_SIZE: Host providing console size"},
    {1, "VIRTIO_CONSOLE_F_MULTIPORT: Multiple ports for device supported"},
    {2, "VIRTIO_CONSOLE_F_EMERG_WRITE: Emergency write supported"},
};

// Has just the two vhost rows and nothing specific to a device type, which is why device_maps can
// use it for ids 4, 18 and 26 alike.
const BitText fs_map[] = {
    {26, "VHOST_F_LOG_ALL: Logging write descriptors supported"},
    {30, "VHOST_USER_F_PROTOCOL_FEATURES: Vhost-user protocol features negotiation supported"},
};

const BitText crypto_map[] = {
    {26, "VHOST_F_LOG_ALL: Logging write descriptors supported"},
};

const BitText balloon_map[] = {
    {0, "VIRTIO_BALLOON_F_MUST_TELL_HOST: Tell host before reclaiming pages"},
    {1, "VIRTIO_BALLOON_F_STATS_VQ: Guest memory stats VQ available"},
    {2, "VIRTIO_BALLOON_F_DEFLATE_ON_OOM: Deflate balloon when guest OOM"},
    {3, "VIRTIO_BALLOON_F_FREE_PAGE_HINT: VQ reporting free pages enabled"},
    {4, "VIRTIO_BALLOON_F_PAGE_POISON: Guest page poisoning enabled"},
    {5, "VIRTIO_BALLOON_F_REPORTING: Page reporting VQ enabled"},
};

const BitText gpu_map[] = {
    {0, "VIRTIO_GPU_F_VIRGL: Virgl 3D mode supported"},
    {1, "VIRTIO_GPU_F_EDID: EDID metadata supported"},
    {2, "VIRTIO_GPU_F_RESOURCE_UUID: Resource UUID assigning supported"},
    {3, "VIRTIO_GPU_F_RESOURCE_BLOB: Size-based blob resources supported"},
    {4, "VIRTIO_GPU_F_CONTEXT_INIT: Context types and synchronization timelines supported"},
    {26, "VHOST_F_LOG_ALL: Logging write descriptors supported"},
    {30, "VHOST_USER_F_PROTOCOL_FEATURES: Vhost-user protocol features negotiation supported"},
};

// Ties a virtio device id to its feature table. The rows point to static tables and are never
// freed.
struct DeviceMap {
    uint16_t id;
    const BitText *rows;
    size_t n;
};

// An id that is not listed, such as 1, gets no device features; its bits outside transport_map are
// then reported as unknown.
const DeviceMap device_maps[] = {
    {2, blk_map, G_N_ELEMENTS(blk_map)},        {3, serial_map, G_N_ELEMENTS(serial_map)},
    {4, fs_map, G_N_ELEMENTS(fs_map)},          {5, balloon_map, G_N_ELEMENTS(balloon_map)},
    {16, gpu_map, G_N_ELEMENTS(gpu_map)},       {18, fs_map, G_N_ELEMENTS(fs_map)},
    {20, crypto_map, G_N_ELEMENTS(crypto_map)}, {26, fs_map, G_N_ELEMENTS(fs_map)},
};

// Copies the text, so the list owns its strings and can be released with the rest of the reply
// while the static tables stay untouched.
void prepend(strList **list, const char *text)
{
    strList *e = g_new0(strList, 1);
    e->value = g_strdup(text);
    e->next = *list;
    *list = e;
}

// Matched rows go to the front of the list (reverse table order); the
// bits no row names stay in `*rest`.
strList *decode(const BitText *rows, size_t n, VirtioFeatures *rest)
{
    strList *list = nullptr;
    // Clearing a matched bit lets the next table run on what is left, so a bit named in two tables
    // is reported once, by the table tried first.
    for (size_t i = 0; i < n; i++) {
        if (virtio_features_test(rest, (unsigned)rows[i].bit)) {
            prepend(&list, rows[i].text);
            virtio_features_clear(rest, (unsigned)rows[i].bit);
        }
    }
    return list;
}

// Works on a copy, leaving the device's set alone. For id 2 with bits 32, 6 and 20 set, VERSION_1
// goes to the transports, BLK_SIZE to the device features, and 0x100000 remains as unknown.
VirtioDeviceFeatures *decode_features(uint16_t device_id, const VirtioFeatures *set)
{
    VirtioDeviceFeatures *f = g_new0(VirtioDeviceFeatures, 1);
    VirtioFeatures rest = *set;
    f->transports = decode(transport_map, G_N_ELEMENTS(transport_map), &rest);
    f->has_dev_features = true;
    for (const DeviceMap &m : device_maps) {
        if (m.id == device_id) f->dev_features = decode(m.rows, m.n, &rest);
    }
    // Low-word reporting is also switched on when just the high word has leftovers;
    // unknown_dev_features is then 0.
    if (rest.w[0] || rest.w[1]) {
        f->has_unknown_dev_features = true;
        f->unknown_dev_features = rest.w[0];
    }
    if (rest.w[1]) {
        f->has_unknown_dev_features2 = true;
        f->unknown_dev_features2 = rest.w[1];
    }
    return f;
}

// Returns null for a path that resolves to nothing or to several objects, for an object of another
// type, and for a device not yet realized. Callers turn all of these into one error.
VirtIODevice *find_vdev(const char *path)
{
    bool ambiguous = false;
    Object *obj = object_resolve_path(path, &ambiguous);
    if (!obj || ambiguous) return nullptr;
    Object *v = object_dynamic_cast(obj, TYPE_VIRTIO_DEVICE);
    if (!v || !DEVICE(v)->realized) return nullptr;
    return VIRTIO_DEVICE(v);
}

// Callback of the tree walk; returning 0 keeps it going. Objects of other types and unrealized
// devices are passed over. The canonical path is stored so that it can be handed back to the other
// queries.
int collect(Object *obj, void *opaque)
{
    VirtioInfoList **list = static_cast<VirtioInfoList **>(opaque);
    Object *v = object_dynamic_cast(obj, TYPE_VIRTIO_DEVICE);
    if (v && DEVICE(v)->realized) {
        VirtioInfoList *e = g_new0(VirtioInfoList, 1);
        e->value = g_new0(VirtioInfo, 1);
        e->value->path = object_get_canonical_path(obj);
        e->value->name = g_strdup(VIRTIO_DEVICE(v)->name);
        e->next = *list;
        *list = e;
    }
    return 0;
}

}  // namespace

VirtioInfoList *ymp_x_query_virtio(Error **errp)
{
    VirtioInfoList *list = nullptr;
    object_child_foreach_recursive(object_get_root(), collect, &list);
    // An empty result counts as an error, so a caller sees either a non-empty list or null with
    // errp set.
    if (!list) error_setg(errp, "No virtio devices found");
    return list;
}

// Takes a snapshot of the device's fields. The three feature sets go through the same decoder with
// the device's id, so their lists can be compared entry by entry.
VirtioStatus *ymp_x_query_virtio_status(const char *path, Error **errp)
{
    VirtIODevice *vdev = find_vdev(path);
    if (!vdev) {
        error_setg(errp, "Path %s is not a realized VirtIODevice", path);
        return nullptr;
    }
    VirtioStatus *s = g_new0(VirtioStatus, 1);
    s->name = g_strdup(vdev->name);
    s->device_id = vdev->device_id;
    s->vhost_started = vdev->vhost_started;
    // A value that is neither little nor big, such as the one virtio_load sets before it reads a
    // state, is given as "unknown".
    s->device_endian = g_strdup(vdev->device_endian == VIRTIO_DEVICE_ENDIAN_LITTLE ? "little"
                                : vdev->device_endian == VIRTIO_DEVICE_ENDIAN_BIG  ? "big"
                                                                                   : "unknown");
    s->guest_features = decode_features(vdev->device_id, &vdev->guest_features);
    s->host_features = decode_features(vdev->device_id, &vdev->host_features);
    s->backend_features = decode_features(vdev->device_id, &vdev->backend_features);
    s->num_vqs = virtio_get_num_queues(vdev);
    s->status = g_new0(VirtioDeviceStatus, 1);
    // A scratch copy from which named bits are removed. A status of 0x1F loses 1, 2, 4 and 8 and
    // leaves 16, which is returned in unknown_statuses.
    uint8_t rest = vdev->status;
    for (const BitText &r : status_map) {
        if (rest & r.bit) {
            prepend(&s->status->statuses, r.text);
            rest &= (uint8_t)~r.bit;
        }
    }
    if (rest) {
        s->status->has_unknown_statuses = true;
        s->status->unknown_statuses = rest;
    }
    s->isr = vdev->isr;
    s->queue_sel = vdev->queue_sel;
    s->vm_running = vdev->vm_running;
    s->broken = vdev->broken;
    s->disabled = vdev->disabled;
    s->use_started = vdev->use_started;
    s->started = vdev->started;
    s->start_on_kick = vdev->start_on_kick;
    s->disable_legacy_check = vdev->disable_legacy_check;
    // A device without a bus name gets an empty string, so the reply holds a string in both cases.
    s->bus_name = g_strdup(vdev->bus_name ? vdev->bus_name : "");
    s->use_guest_notifier_mask = vdev->use_guest_notifier_mask;
    return s;
}

VirtQueueStatus *ymp_x_query_virtio_queue_status(const char *path, uint16_t queue, Error **errp)
{
    VirtIODevice *vdev = find_vdev(path);
    if (!vdev) {
        error_setg(errp, "Path %s is not a VirtIODevice", path);
        return nullptr;
    }
    // The range test comes first, so the queue lookup is not reached with a number past the array.
    // A queue of size zero counts as not existing.
    if (queue >= VIRTIO_QUEUE_MAX || !virtio_queue_get_num(vdev, queue)) {
        error_setg(errp, "Invalid virtqueue number %d", queue);
        return nullptr;
    }
    VirtQueue *vq = &vdev->vq[queue];
    VirtQueueStatus *s = g_new0(VirtQueueStatus, 1);
    s->name = g_strdup(vdev->name);
    s->queue_index = vq->queue_index;
    s->inuse = vq->inuse;
    s->vring_num = vq->vring.num;
    s->vring_num_default = vq->vring.num_default;
    s->vring_align = vq->vring.align;
    s->vring_desc = vq->vring.desc;
    s->vring_avail = vq->vring.avail;
    s->vring_used = vq->vring.used;
    s->used_idx = vq->used_idx;
    s->signalled_used = vq->signalled_used;
    s->signalled_used_valid = vq->signalled_used_valid;
    // These two are optional in the reply and need their flags set to be shown.
    s->has_last_avail_idx = s->has_shadow_avail_idx = true;
    s->last_avail_idx = vq->last_avail_idx;
    s->shadow_avail_idx = vq->shadow_avail_idx;
    return s;
}

// The path is still checked, so a wrong path is told apart from a device without vhost; past that
// check the answer is an error.
VirtVhostQueueStatus *ymp_x_query_virtio_vhost_queue_status(const char *path, uint16_t queue,
                                                            Error **errp)
{
    (void)queue;
    VirtIODevice *vdev = find_vdev(path);
    if (!vdev) {
        error_setg(errp, "Path %s is not a VirtIODevice", path);
        return nullptr;
    }
    // No vhost back end is built on this host.
    error_setg(errp, "Error: vhost device has not started yet");
    return nullptr;
}

// Reads a 16-bit ring field in the device's byte order, or gives 0 if it is not fully mapped.
// Subtracting avoids overflow in the test: with length 6, offset 4 leaves 2 and is read, offset 5
// leaves 1 and is not.
static uint16_t ring16(VirtIODevice *vdev, AddressRangeCache *c, hwaddr off)
{
    uint8_t b[2] = {};
    if (c->len && off < c->len && 2 <= c->len - off) address_space_read_cached(c, off, b, 2);
    return virtio_lduw_p(vdev, b);
}

// Splits a 16-byte descriptor: address at 0, length at 8, flags at 12, next at 14. Descriptor 3
// starts at byte 48. There is no bounds check here, so callers must keep i below the number of
// entries mapped.
static void read_desc(VirtIODevice *vdev, AddressRangeCache *c, unsigned i, uint64_t *addr,
                      uint32_t *len, uint16_t *flags, uint16_t *next)
{
    uint8_t b[16];
    address_space_read_cached(c, 16 * (hwaddr)i, b, 16);
    *addr = virtio_ldq_p(vdev, b);
    *len = virtio_ldl_p(vdev, b + 8);
    *flags = virtio_lduw_p(vdev, b + 12);
    *next = virtio_lduw_p(vdev, b + 14);
}

// The descriptors of one available request. A malformed chain is reported
// to the caller; the device itself is left as it is.
VirtioQueueElement *ymp_x_query_virtio_queue_element(const char *path, uint16_t queue,
                                                     bool has_index, uint16_t index, Error **errp)
{
    VirtIODevice *vdev = find_vdev(path);
    if (!vdev) {
        error_setg(errp, "Path %s is not a VirtIO device", path);
        return nullptr;
    }
    if (queue >= VIRTIO_QUEUE_MAX || !virtio_queue_get_num(vdev, queue)) {
        error_setg(errp, "Invalid virtqueue number %d", queue);
        return nullptr;
    }
    // Everything below assumes the split layout with separate avail and used rings.
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        error_setg(errp, "Packed ring not supported");
        return nullptr;
    }
    VirtQueue *vq = &vdev->vq[queue];
    // Held to the end of the function, because the caches can be replaced while the query runs and
    // dc may point into them throughout the walk.
    RCU_READ_LOCK_GUARD();
    VirtQueueRegionCaches *caches = yavo_atomic_rcu_read(&vq->vring.caches);
    if (!caches) {
        error_setg(errp, "Region caches not initialized");
        return nullptr;
    }
    unsigned num = vq->vring.num;
    // At 16 bytes each, 256 descriptors need 4096 bytes. With the whole table known to be mapped,
    // an index below num is enough for read_desc.
    if (caches->desc.len < (hwaddr)num * 16) {
        error_setg(errp, "Cannot map descriptor ring");
        return nullptr;
    }
    // Without an index from the caller, this picks the entry the device would consume next.
    uint16_t idx = has_index ? index : vq->last_avail_idx;
    // The avail ring's entries follow its 2-byte flags and 2-byte index, hence the 4. Indices run
    // freely and are reduced to a slot: 259 with 256 entries gives slot 3, at offset 10.
    unsigned head = ring16(vdev, &caches->avail, 4 + 2 * (hwaddr)(idx % num));
    // The entry is written by the guest, so it is checked before it is used as a table index.
    if (head >= num) {
        error_setg(errp, "Guest says index %u is available", head);
        return nullptr;
    }
    uint64_t addr;
    uint32_t len;
    uint16_t flags, next;
    read_desc(vdev, &caches->desc, head, &addr, &len, &flags, &next);
    AddressRangeCache indirect = {};
    bool has_indirect = false;
    AddressRangeCache *dc = &caches->desc;
    unsigned max = num, i = head;
    if (flags & VRING_DESC_F_INDIRECT) {
        // The descriptor now describes a table of further descriptors, so its length must be a
        // whole, nonzero number of 16-byte entries; 48 bytes make 3.
        if (len < 16 || len % 16) {
            error_setg(errp, "Invalid size for indirect buffer table");
            return nullptr;
        }
        int64_t got = address_space_cache_init(&indirect, vdev->dma_as, addr, len, false);
        has_indirect = true;
        // A shorter mapping means part of the table cannot be reached. It is released here because
        // this return skips the cleanup at the end.
        if (got < (int64_t)len) {
            address_space_cache_destroy(&indirect);
            error_setg(errp, "Cannot map indirect buffer");
            return nullptr;
        }
        // From here the walk uses the indirect table: its own entry count is the limit, and the
        // chain starts at entry 0 rather than at head.
        dc = &indirect;
        max = len / 16;
        i = 0;
        read_desc(vdev, dc, i, &addr, &len, &flags, &next);
    }
    VirtioQueueElement *e = g_new0(VirtioQueueElement, 1);
    e->name = g_strdup(vdev->name);
    // Stays the head in the main ring even when the descriptors come from an indirect table.
    e->index = head;
    e->avail = g_new0(VirtioRingAvail, 1);
    e->avail->flags = ring16(vdev, &caches->avail, 0);
    e->avail->idx = ring16(vdev, &caches->avail, 2);
    vq->shadow_avail_idx = e->avail->idx;
    e->avail->ring = (uint16_t)head;
    e->used = g_new0(VirtioRingUsed, 1);
    e->used->flags = ring16(vdev, &caches->used, 0);
    e->used->idx = ring16(vdev, &caches->used, 2);
    // Masks, like the status table. 0x80 and 0x8000 are the avail and used bits of packed
    // descriptors.
    static const BitText desc_flags[] = {
        {1, "next"}, {2, "write"}, {4, "indirect"}, {0x80, "avail"}, {0x8000, "used"}};
    // Running at most max times ends a chain that loops back on itself, since a valid chain visits
    // an entry once at most.
    for (unsigned n = 0; n < max; n++) {
        VirtioRingDescList *node = g_new0(VirtioRingDescList, 1);
        node->value = g_new0(VirtioRingDesc, 1);
        node->value->addr = addr;
        node->value->len = len;
        for (const BitText &r : desc_flags) {
            if (flags & r.bit) prepend(&node->value->flags, r.text);
        }
        // Nodes are put in front, so the reply lists the chain from its last descriptor to its
        // first.
        node->next = e->descs;
        e->descs = node;
        if (!(flags & VRING_DESC_F_NEXT)) break;
        // Next is guest data and read_desc does not check it, so it must lie inside the table
        // being walked, be it the ring's or the indirect one.
        if (next >= max) {
            // A bad chain is the answer's business, not a device error.
            yapi_free_VirtioQueueElement(e);
            // The partial reply has been freed, so e becomes null for the common return. Leaving
            // by break, not return, lets the indirect mapping be released below.
            error_setg(errp, "Desc next is %u", next);
            e = nullptr;
            break;
        }
        i = next;
        read_desc(vdev, dc, i, &addr, &len, &flags, &next);
    }
    // Reached by good and bad chains alike; a mapping exists just when the head was indirect.
    if (has_indirect) address_space_cache_destroy(&indirect);
    return e;
}
