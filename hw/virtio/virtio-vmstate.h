// Saved state of virtio devices: a model's description has one field of
// type `virtio_vmstate_info`, named "virtio", at offset 0 of the model.
#pragma once

#include "hw/virtio/virtio.h"
#include "migration/vmstate.h"

extern const SavedStateFieldType virtio_vmstate_info;

int virtio_save(VirtIODevice *vdev, YAVOFile *f);
int virtio_load(VirtIODevice *vdev, YAVOFile *f, int version_id);

// The flat record of an element still in flight; the reader refuses a
// record with more than 1024 pieces (null, stream error set).
void yavo_put_virtqueue_element(VirtIODevice *vdev, YAVOFile *f, VirtQueueElement *elem);
void *yavo_get_virtqueue_element(VirtIODevice *vdev, YAVOFile *f, size_t sz);

// A model description that holds only the common virtio state.
#define VIRTIO_DEVICE_VMSD(var, nm)                                                          \
    static const SavedStateField var##_fields[] = {                                          \
        vmstate_field("virtio", 0, 0, &virtio_vmstate_info), vmstate_end_of_fields()};       \
    static const SavedStateDescription var = {                                               \
        .name = nm, .version_id = 1, .minimum_version_id = 1, .fields = var##_fields}
