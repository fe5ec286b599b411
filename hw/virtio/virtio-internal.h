// Shared between the files of the virtio core only.
#pragma once

#include <stddef.h>

#include "hw/virtio/virtio.h"

#ifndef container_of
#define container_of(ptr, type, member) \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))
#endif

// Queue reset: ring state cleared, slot, default size and handler kept.
void virtio_queue_reset_state(VirtQueue *vq);
// Whether the driver wants an interrupt now (inside an RCU read section).
bool virtio_should_notify(VirtIODevice *vdev, VirtQueue *vq);
// Detaches the queue's ring caches and frees them after a grace period.
void virtio_queue_drop_caches(VirtQueue *vq);
// Applies accepted features without the FEATURES_OK checks (reset, load).
int virtio_set_features_nocheck_public(VirtIODevice *vdev, const VirtioFeatures *val);
// Reads the driver's available index of a split ring (0 without caches).
uint16_t virtio_queue_read_avail_idx(VirtQueue *vq);
