// The saved state common to every virtio device (the "virtio" field of a
// model's description) and the flat record of an in-flight element. A load
// is hostile input: counts, sizes and ring positions are checked before use.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "hw/virtio/virtio-bus.h"
#include "hw/virtio/virtio-internal.h"
#include "hw/virtio/virtio-vmstate.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/error.h"

namespace {

// Streams a device out and back in for migration. virtio_save and virtio_load mirror each other:
// first an untagged run of registers, config bytes and per-queue records, then the model's own
// state, then the named subsections of vmstate_virtio, which hold what the untagged run has no
// room for. Once those are in, virtio_load checks the features and rebuilds the ring positions,
// partly from guest memory. virtio_vmstate_info hooks the pair into a model's description. The two
// element functions at the end stand apart and carry single requests that were popped but not
// completed.
VirtIODevice *vdev_of(void *pv) { return static_cast<VirtIODevice *>(pv); }

// Runs over VIRTIO_QUEUE_MAX slots, not the queues in use, so the record has a fixed length and
// needs no count. The descriptor address is not here, as virtio_load has already taken it from the
// per-queue record. The stream error is looked at once, after the loop.
int get_vq_addrs(YAVOFile *f, void *pv, size_t, const SavedStateField *)
{
    VirtIODevice *vdev = vdev_of(pv);
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        vdev->vq[i].vring.avail = yavo_get_be64(f);
        vdev->vq[i].vring.used = yavo_get_be64(f);
    }
    return yavo_file_get_error(f);
}
int put_vq_addrs(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *)
{
    VirtIODevice *vdev = vdev_of(pv);
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        yavo_put_be64(f, vdev->vq[i].vring.avail);
        yavo_put_be64(f, vdev->vq[i].vring.used);
    }
    return 0;
}
const SavedStateFieldType vq_addrs_info = {"virtqueue_state", get_vq_addrs, put_vq_addrs, nullptr, nullptr};

// The values are dropped; the reads serve to move the stream past the record, one 32-bit word per
// queue slot, which is just what put_ringsize writes as zeros.
int get_ringsize(YAVOFile *f, void *, size_t, const SavedStateField *)
{
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) yavo_get_be32(f);
    return yavo_file_get_error(f);
}
int put_ringsize(YAVOFile *f, void *, size_t, const SavedStateField *, JsonWriter *)
{
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) yavo_put_be32(f, 0);
    return 0;
}
const SavedStateFieldType ringsize_info = {"ringsize_state", get_ringsize, put_ringsize, nullptr, nullptr};

// Takes 10 bytes per queue slot (2 + 1 + 2 + 1 + 4) in the order put_packed writes them. The
// positions are stored unchecked, because the ring sizes and the negotiated features are judged
// together later, in the second queue loop of virtio_load.
int get_packed(YAVOFile *f, void *pv, size_t, const SavedStateField *)
{
    VirtIODevice *vdev = vdev_of(pv);
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        VirtQueue *vq = &vdev->vq[i];
        vq->last_avail_idx = yavo_get_be16(f);
        vq->last_avail_wrap_counter = yavo_get_byte(f) != 0;
        vq->used_idx = yavo_get_be16(f);
        vq->used_wrap_counter = yavo_get_byte(f) != 0;
        vq->inuse = yavo_get_be32(f);
    }
    return yavo_file_get_error(f);
}
int put_packed(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *)
{
    VirtIODevice *vdev = vdev_of(pv);
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        VirtQueue *vq = &vdev->vq[i];
        yavo_put_be16(f, vq->last_avail_idx);
        yavo_put_byte(f, vq->last_avail_wrap_counter);
        yavo_put_be16(f, vq->used_idx);
        yavo_put_byte(f, vq->used_wrap_counter);
        yavo_put_be32(f, vq->inuse);
    }
    return 0;
}
const SavedStateFieldType packed_info = {"packed_virtqueue_state", get_packed, put_packed, nullptr, nullptr};

// Fails when the transport has no loader: the length of its data is not known here, so the bytes
// could not be skipped and the rest of the stream would be misread.
int get_extra_state(YAVOFile *f, void *pv, size_t, const SavedStateField *)
{
    VirtIODevice *vdev = vdev_of(pv);
    VirtioBusClass *k = virtio_device_bus_class(vdev);
    if (!k || !k->load_extra_state) return -1;
    return k->load_extra_state(virtio_device_proxy(vdev), f);
}
int put_extra_state(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *)
{
    VirtIODevice *vdev = vdev_of(pv);
    VirtioBusClass *k = virtio_device_bus_class(vdev);
    return k && k->save_extra_state ? k->save_extra_state(virtio_device_proxy(vdev), f) : 0;
}
const SavedStateFieldType extra_state_info = {"virtqueue_extra_state", get_extra_state,
                                              put_extra_state, nullptr, nullptr};

// Little endian is the default and is left out of the stream. virtio_load sets the field to
// UNKNOWN beforehand and turns a value that is still UNKNOWN into little endian afterwards, so
// both ends have to keep the same default.
bool device_endian_needed(void *opaque)
{
    VirtIODevice *vdev = vdev_of(opaque);
    return vdev->device_endian != VIRTIO_DEVICE_ENDIAN_LITTLE;
}
// Word 1 holds feature bits 64 to 127. The test is on what the host offers, so the choice does not
// depend on what the guest accepted.
bool features128_needed(void *opaque) { return vdev_of(opaque)->host_features.w[1] != 0; }
// The untagged run has room for feature bits 0 to 31. A host offering VIRTIO_F_VERSION_1, bit 32,
// gives 1 after the shift, so the full word is sent as well.
bool features64_needed(void *opaque) { return (vdev_of(opaque)->host_features.w[0] >> 32) != 0; }
// With version 1 the driver places the three ring parts separately, so the avail and used
// addresses must travel too. A legacy ring is one block whose parts follow from the descriptor
// address.
bool virtqueues_needed(void *opaque) { return virtio_host_has_feature(vdev_of(opaque), VIRTIO_F_VERSION_1); }
bool ringsize_needed(void *) { return false; }
bool broken_needed(void *opaque) { return vdev_of(opaque)->broken; }
bool extra_state_needed(void *opaque)
{
    VirtIODevice *vdev = vdev_of(opaque);
    VirtioBusClass *k = virtio_device_bus_class(vdev);
    return k && k->has_extra_state && k->has_extra_state(virtio_device_proxy(vdev));
}
bool started_needed(void *opaque) { return vdev_of(opaque)->started; }
bool packed_needed(void *opaque) { return virtio_host_has_feature(vdev_of(opaque), VIRTIO_F_RING_PACKED); }
bool disabled_needed(void *opaque) { return vdev_of(opaque)->disabled; }

// Declares the field array together with the description pointing to it. The subsection's name
// goes into the stream, so renaming one breaks loading of states saved earlier.
#define ONE_FIELD_VMSD(var, nm, needed_fn, field)                                    \
    const SavedStateField var##_fields[] = {field, vmstate_end_of_fields()};         \
    const SavedStateDescription var = {.name = nm,                                   \
                                       .version_id = 1,                              \
                                       .minimum_version_id = 1,                      \
                                       .needed = needed_fn,                          \
                                       .fields = var##_fields}

ONE_FIELD_VMSD(vmstate_device_endian, "virtio/device_endian", device_endian_needed,
               vmstate_field("device_endian", offsetof(VirtIODevice, device_endian), 1,
                             &vmstate_info_uint8));
// The added 8 bytes step over word 0 of guest_features to word 1.
ONE_FIELD_VMSD(vmstate_128bit, "virtio/128bit_features", features128_needed,
               vmstate_field("guest_features_ex[1]", offsetof(VirtIODevice, guest_features) + 8, 8,
                             &vmstate_info_uint64));
// Covers all 64 bits of word 0, so on load it replaces the low half already read from the untagged
// run.
ONE_FIELD_VMSD(vmstate_64bit, "virtio/64bit_features", features64_needed,
               vmstate_field("guest_features", offsetof(VirtIODevice, guest_features), 8,
                             &vmstate_info_uint64));
// Offset 0 matters here: the handlers cast the pointer they get straight to VirtIODevice. The same
// holds for the other entries that use a custom handler.
ONE_FIELD_VMSD(vmstate_virtqueues, "virtio/virtqueues", virtqueues_needed,
               vmstate_field("vq", 0, 0, &vq_addrs_info));
ONE_FIELD_VMSD(vmstate_ringsize, "virtio/ringsize", ringsize_needed,
               vmstate_field("vq", 0, 0, &ringsize_info));
ONE_FIELD_VMSD(vmstate_broken, "virtio/broken", broken_needed,
               vmstate_field("broken", offsetof(VirtIODevice, broken), 1, &vmstate_info_bool));
ONE_FIELD_VMSD(vmstate_extra, "virtio/extra_state", extra_state_needed,
               vmstate_field("extra_state", 0, 0, &extra_state_info));
ONE_FIELD_VMSD(vmstate_started, "virtio/started", started_needed,
               vmstate_field("started", offsetof(VirtIODevice, started), 1, &vmstate_info_bool));
ONE_FIELD_VMSD(vmstate_packed, "virtio/packed_virtqueues", packed_needed,
               vmstate_field("vq", 0, 0, &packed_info));
ONE_FIELD_VMSD(vmstate_disabled, "virtio/disabled", disabled_needed,
               vmstate_field("disabled", offsetof(VirtIODevice, disabled), 1, &vmstate_info_bool));

// The null entry ends the list and must stay last. Whether an entry is written is up to its needed
// function.
const SavedStateDescription *const vmstate_virtio_subsections[] = {
    &vmstate_device_endian, &vmstate_128bit, &vmstate_64bit,   &vmstate_virtqueues,
    &vmstate_ringsize,      &vmstate_broken, &vmstate_extra,   &vmstate_started,
    &vmstate_packed,        &vmstate_disabled, nullptr};

// Empty on purpose of the layout: the common state travels in the untagged run or in a subsection,
// so this description has no plain fields.
const SavedStateField vmstate_virtio_fields[] = {vmstate_end_of_fields()};

const SavedStateDescription vmstate_virtio = {
    .name = "virtio",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_virtio_fields,
    .subsections = vmstate_virtio_subsections,
};

}  // namespace

// The bytes up to the model's own state carry no names or lengths of their own, so a change in
// order or width here needs the same change in virtio_load. Returns 0, or the first error of a
// description.
int virtio_save(VirtIODevice *vdev, YAVOFile *f)
{
    VirtioBusClass *k = virtio_device_bus_class(vdev);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    DeviceState *proxy = virtio_device_proxy(vdev);
    // Runs before the first byte is written, so that what the hook updates in the device is what
    // gets saved.
    if (vdc->pre_save) vdc->pre_save(vdev);
    if (k && k->save_config) k->save_config(proxy, f);
    yavo_put_byte(f, vdev->status);
    yavo_put_byte(f, vdev->isr);
    yavo_put_be16(f, vdev->queue_sel);
    yavo_put_be32(f, (uint32_t)vdev->guest_features.w[0]);
    yavo_put_be32(f, (uint32_t)vdev->config_len);
    if (vdev->config_len) yavo_put_buffer(f, vdev->config, vdev->config_len);
    int n = virtio_get_num_queues(vdev);
    yavo_put_be32(f, n);
    for (int i = 0; i < n; i++) {
        yavo_put_be32(f, vdev->vq[i].vring.num);
        // Present in the stream just for transports with variable alignment; the loader asks the
        // same question of its own transport, so the two must agree.
        if (k && k->has_variable_vring_alignment) yavo_put_be32(f, vdev->vq[i].vring.align);
        yavo_put_be64(f, vdev->vq[i].vring.desc);
        yavo_put_be16(f, vdev->vq[i].last_avail_idx);
        if (k && k->save_queue) k->save_queue(proxy, i, f);
    }
    if (vdc->save) vdc->save(vdev, f);
    if (vdc->vmsd) {
        Error *err = nullptr;
        int ret = vmstate_save_state(f, vdc->vmsd, vdev, nullptr, &err);
        if (ret) {
            error_report_err(err);
            return ret;
        }
    }
    Error *err = nullptr;
    int ret = vmstate_save_state(f, &vmstate_virtio, vdev, nullptr, &err);
    if (ret) {
        if (err) error_report_err(err);
        return ret;
    }
    return 0;
}

// Returns nonzero on the first failure and leaves the device partly overwritten, so a failed
// device must not be run. The order is fixed by the stream, and the checks after the subsections
// depend on values that arrive in them.
int virtio_load(VirtIODevice *vdev, YAVOFile *f, int version_id)
{
    VirtioBusClass *k = virtio_device_bus_class(vdev);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    DeviceState *proxy = virtio_device_proxy(vdev);
    // Marks the byte order as not yet given, which is how a missing device_endian subsection is
    // recognised further down.
    vdev->device_endian = VIRTIO_DEVICE_ENDIAN_UNKNOWN;
    if (k && k->load_config) {
        int ret = k->load_config(proxy, f);
        if (ret) return ret;
    }
    vdev->status = yavo_get_byte(f);
    vdev->isr = yavo_get_byte(f);
    vdev->queue_sel = yavo_get_be16(f);
    // The selector is a queue number, so a value outside the queue array is refused before other
    // code can index with it.
    if (vdev->queue_sel >= VIRTIO_QUEUE_MAX) return -1;
    vdev->guest_features = virtio_features_from_u64(yavo_get_be32(f));
    uint32_t config_len = yavo_get_be32(f);
    // The two ends may have config spaces of different size. With 40 bytes in the stream and 32
    // here, 32 are copied and 8 skipped; with 24 in the stream, the last 8 bytes here keep their
    // contents.
    size_t take = MIN((size_t)config_len, vdev->config_len);
    if (take) yavo_get_buffer(f, vdev->config, take);
    // The error test is inside the loop because the length comes from the stream: a cut-off stream
    // claiming billions of bytes ends at its first failed read.
    for (uint32_t skip = (uint32_t)take; skip < config_len; skip++) {
        yavo_get_byte(f);
        if (yavo_file_get_error(f)) return -1;
    }
    uint32_t num = yavo_get_be32(f);
    if (num > VIRTIO_QUEUE_MAX) {
        error_report("Invalid number of virtqueues: 0x%x", num);
        return -1;
    }
    // Called when the count is known but no queue has been read, so the device can still prepare
    // its queues; the size check below uses their num_default.
    if (vdc->pre_load_queues) {
        int ret = vdc->pre_load_queues(vdev, num);
        if (ret) return ret;
    }
    for (uint32_t i = 0; i < num; i++) {
        VirtQueue *vq = &vdev->vq[i];
        uint32_t rnum = yavo_get_be32(f);
        if (rnum > vq->vring.num_default) {
            error_report("VQ %d vring.num %u exceeds allocated max %u", (int)i, rnum,
                         vq->vring.num_default);
            return -1;
        }
        vq->vring.num = rnum;
        if (k && k->has_variable_vring_alignment) {
            // For 0x1000 the test gives 0x1000 & 0xfff = 0 and the value is kept; 0x1800 & 0x17ff
            // leaves 0x1000, so 4096 is used instead, as it is for zero.
            uint32_t align = yavo_get_be32(f);
            // A ring alignment must be a power of two for the layout to be meaningful.
            vq->vring.align = align && !(align & (align - 1)) ? align : 4096;
        }
        vq->vring.desc = yavo_get_be64(f);
        vq->last_avail_idx = yavo_get_be16(f);
        // The last signalled position is not restored by this loop, so it is marked invalid rather
        // than compared with a stale value.
        vq->signalled_used_valid = false;
        vq->notification = true;
        // A ring without an address cannot have had requests taken from it, so a nonzero index
        // shows a corrupt state.
        if (!vq->vring.desc && vq->last_avail_idx) {
            error_report("VQ %d address 0x0 inconsistent with Host index 0x%x", (int)i,
                         vq->last_avail_idx);
            return -1;
        }
        if (k && k->load_queue) {
            int ret = k->load_queue(proxy, (int)i, f);
            if (ret) return ret;
        }
    }
    virtio_notify_vector(vdev, VIRTIO_NO_VECTOR);
    if (vdc->load) {
        int ret = vdc->load(vdev, f, version_id);
        if (ret) return ret;
    }
    if (vdc->vmsd) {
        Error *err = nullptr;
        int ret = vmstate_load_state(f, vdc->vmsd, vdev, version_id, &err);
        if (ret) {
            if (err) error_report_err(err);
            return ret;
        }
    }
    {
        // The version passed is that of vmstate_virtio itself, not version_id, which belongs to
        // the model's description.
        Error *err = nullptr;
        int ret = vmstate_load_state(f, &vmstate_virtio, vdev, 1, &err);
        if (ret) {
            if (err) error_report_err(err);
            return ret;
        }
    }
    if (vdev->device_endian == VIRTIO_DEVICE_ENDIAN_UNKNOWN) {
        vdev->device_endian = VIRTIO_DEVICE_ENDIAN_LITTLE;
    }
    // Has to wait for the subsections, since bits 32 and up arrive there. A bit accepted by the
    // guest but not offered here survives the mask and fails the load: accepted 0x5 against
    // offered 0x1 leaves 0x4.
    VirtioFeatures acc = vdev->guest_features;
    if ((acc.w[0] & ~vdev->host_features.w[0]) || (acc.w[1] & ~vdev->host_features.w[1])) {
        error_report("Features 0x%016llx%016llx unsupported. Allowed features: 0x%016llx%016llx",
                     (unsigned long long)acc.w[1], (unsigned long long)acc.w[0],
                     (unsigned long long)vdev->host_features.w[1],
                     (unsigned long long)vdev->host_features.w[0]);
        return -1;
    }
    virtio_set_features_nocheck_public(vdev, &acc);
    // Legacy drivers may kick a queue before they set DRIVER_OK, so a device saved in that state
    // must still be able to start on the first kick.
    if (!virtio_device_started(vdev, vdev->status) &&
        !virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        vdev->start_on_kick = true;
    }
    bool packed = virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED);
    // A second pass over the queues, because how a ring is laid out and checked depends on the
    // features, which were settled just above.
    for (uint32_t i = 0; i < num; i++) {
        VirtQueue *vq = &vdev->vq[i];
        if (!vq->vring.desc) continue;
        // A version 1 ring already has its avail and used addresses from the subsection and needs
        // just its caches; a legacy ring has to have them worked out from the descriptor address.
        if (!virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
            virtio_queue_update_rings(vdev, (int)i);
        } else {
            virtio_init_region_cache(vdev, (int)i);
        }
        if (packed) {
            // Positions are ring slots: one past the ring is refused.
            if (vq->last_avail_idx >= vq->vring.num || vq->used_idx >= vq->vring.num ||
                vq->inuse > vq->vring.num) {
                error_report("VQ %d packed position inconsistent with size 0x%x", (int)i,
                             vq->vring.num);
                return -1;
            }
            // The shadow position is not in the stream; it restarts at the last consumed slot. The
            // split-ring checks below do not apply, as a packed ring has no avail index in guest
            // memory.
            vq->shadow_avail_idx = vq->last_avail_idx;
            vq->shadow_avail_wrap_counter = vq->last_avail_wrap_counter;
            continue;
        }
        uint16_t avail = virtio_queue_read_avail_idx(vq);
        // Both indices run freely through 16 bits, so the difference is cut to 16 bits too: avail
        // 2 and last_avail_idx 65534 give 4 waiting requests, not a negative number.
        uint16_t delta = (uint16_t)(avail - vq->last_avail_idx);
        // A driver cannot have more requests waiting than the ring has slots. As the index comes
        // from guest memory and not from the stream, the device is put in error and the load goes
        // on with cleared positions.
        if (delta > vq->vring.num) {
            virtio_error(vdev, "VQ %d size 0x%x Guest index 0x%x inconsistent with Host index 0x%x: "
                               "delta 0x%x",
                         (int)i, vq->vring.num, avail, vq->last_avail_idx, delta);
            vq->used_idx = vq->shadow_avail_idx = 0;
            vq->inuse = 0;
            continue;
        }
        // Must come before the subtraction below, which needs used_idx; for a split ring the
        // stream does not carry it.
        virtio_queue_update_used_idx(vdev, (int)i);
        vq->shadow_avail_idx = avail;
        // Requests taken but not yet returned, again modulo 65536: last_avail_idx 3 and used_idx
        // 65535 give 4. More than the ring size is impossible and is refused.
        vq->inuse = (uint16_t)(vq->last_avail_idx - vq->used_idx);
        if (vq->inuse > vq->vring.num) {
            error_report("VQ %d size 0x%x < last_avail_idx 0x%x - used_idx 0x%x", (int)i,
                         vq->vring.num, vq->last_avail_idx, vq->used_idx);
            return -1;
        }
    }
    // Last, so the hook finds features, addresses and ring positions in their final state.
    return vdc->post_load ? vdc->post_load(vdev) : 0;
}

// Passes on the version of the device class's description, or 1 if it has none; pv is the device
// itself, which is why the field must sit at offset 0.
static int virtio_device_get(YAVOFile *f, void *pv, size_t, const SavedStateField *field)
{
    (void)field;
    VirtIODevice *vdev = vdev_of(pv);
    DeviceClass *dc = DEVICE_GET_CLASS(vdev);
    return virtio_load(vdev, f, dc->vmsd ? dc->vmsd->version_id : 1);
}

static int virtio_device_put(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *)
{
    return virtio_save(vdev_of(pv), f);
}

const SavedStateFieldType virtio_vmstate_info = {"virtio", virtio_device_get, virtio_device_put,
                                                 nullptr, nullptr};

// ---------------------------------------------------------------------------
// In-flight elements

namespace {
// Holds a 12-byte header padded to 16, then four arrays of 1024 entries: in addresses at 16, out
// addresses at 8208, in segments at 16400, out segments at 32784. Addresses take 8 bytes and
// segments 16, so the end is 32784 + 16384 = 49168.
constexpr size_t kSavedElemSize = 49168;
}

// The record is zeroed first, so unused entries and the pointer half of each segment go out as
// zeros; a host pointer means nothing in another process. The loop limits keep the copies inside
// the record. Values are copied in host byte order.
void yavo_put_virtqueue_element(VirtIODevice *vdev, YAVOFile *f, VirtQueueElement *elem)
{
    uint8_t *rec = static_cast<uint8_t *>(g_malloc0(kSavedElemSize));
    uint32_t hdr[3] = {elem->index, elem->out_num, elem->in_num};
    memcpy(rec, hdr, sizeof hdr);
    for (unsigned i = 0; i < elem->in_num && i < VIRTQUEUE_MAX_SIZE; i++) {
        memcpy(rec + 16 + 8 * i, &elem->in_addr[i], 8);
        uint64_t len = elem->in_sg[i].iov_len;
        // The added 8 skips the pointer half of the 16-byte segment entry and lands on its length.
        memcpy(rec + 16400 + 16 * i + 8, &len, 8);
    }
    for (unsigned i = 0; i < elem->out_num && i < VIRTQUEUE_MAX_SIZE; i++) {
        memcpy(rec + 8208 + 8 * i, &elem->out_addr[i], 8);
        uint64_t len = elem->out_sg[i].iov_len;
        memcpy(rec + 32784 + 16 * i + 8, &len, 8);
    }
    // The descriptor count of packed rings goes after the record, where the
    // reader takes it.
    yavo_put_buffer(f, rec, kSavedElemSize);
    if (virtio_host_has_feature(vdev, VIRTIO_F_RING_PACKED)) yavo_put_be32(f, elem->ndescs);
    g_free(rec);
}

// The allocation size sz lets a device get its own larger request structure; the element must be
// its first member, as the result is used as both. Returns null with the stream error set if the
// record is refused.
void *yavo_get_virtqueue_element(VirtIODevice *vdev, YAVOFile *f, size_t sz)
{
    uint8_t *rec = static_cast<uint8_t *>(g_malloc0(kSavedElemSize));
    yavo_get_buffer(f, rec, kSavedElemSize);
    uint32_t hdr[3];
    memcpy(hdr, rec, sizeof hdr);
    // A split-ring record has no count behind it, so 1 stands in.
    uint32_t ndescs = 1;
    if (virtio_host_has_feature(vdev, VIRTIO_F_RING_PACKED)) ndescs = yavo_get_be32(f);
    // A record with more pieces than an element can hold is refused.
    if (yavo_file_get_error(f) || hdr[1] > VIRTQUEUE_MAX_SIZE || hdr[2] > VIRTQUEUE_MAX_SIZE ||
        hdr[1] + hdr[2] > VIRTQUEUE_MAX_SIZE) {
        // Each count is tested alone before the sum because the 32-bit addition can wrap:
        // 0xFFFFFFFF + 2 gives 1, which would pass.
        g_free(rec);
        yavo_file_set_error(f, -EINVAL);
        return nullptr;
    }
    auto *elem = static_cast<VirtQueueElement *>(virtqueue_alloc_element(sz, hdr[1], hdr[2]));
    elem->index = hdr[0];
    elem->ndescs = ndescs;
    for (unsigned i = 0; i < elem->in_num; i++) {
        uint64_t len;
        memcpy(&elem->in_addr[i], rec + 16 + 8 * i, 8);
        memcpy(&len, rec + 16400 + 16 * i + 8, 8);
        // Left null until virtqueue_map runs; the length is what the mapping needs along with the
        // guest address.
        elem->in_sg[i].iov_base = nullptr;
        elem->in_sg[i].iov_len = len;
    }
    for (unsigned i = 0; i < elem->out_num; i++) {
        uint64_t len;
        memcpy(&elem->out_addr[i], rec + 8208 + 8 * i, 8);
        memcpy(&len, rec + 32784 + 16 * i + 8, 8);
        elem->out_sg[i].iov_base = nullptr;
        elem->out_sg[i].iov_len = len;
    }
    g_free(rec);
    // Turns the guest addresses into host pointers, so it has to follow both loops.
    virtqueue_map(vdev, elem);
    return elem;
}
