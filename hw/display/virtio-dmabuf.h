// Shared display buffers by UUID: a process-wide table from a 16-byte UUID
// to a display buffer's file descriptor or a back-end device record, so one
// device can publish a resource and another find it. Every call takes the
// table's lock and may run on any thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "util/uuid.h"

struct vhost_dev;

typedef enum SharedObjectType {
    TYPE_INVALID = 0,
    TYPE_DMABUF = 1,
    TYPE_VHOST_DEV = 2,
} SharedObjectType;

// False for a negative descriptor or a UUID already present (nothing added).
bool virtio_add_dmabuf(const YavoUUID *uuid, int udmabuf_fd);
// False for no device or a UUID already present (nothing added).
bool virtio_add_vhost_device(const YavoUUID *uuid, struct vhost_dev *dev);
// True when an entry existed and was removed.
bool virtio_remove_resource(const YavoUUID *uuid);
// The descriptor of a display-buffer entry; -1 when there is none, also for
// a UUID that names a device record.
int virtio_lookup_dmabuf(const YavoUUID *uuid);
// The device of a device-record entry; none when there is none, also for a
// UUID that names a display buffer.
struct vhost_dev *virtio_lookup_vhost_device(const YavoUUID *uuid);
// The entry's type; TYPE_INVALID when absent or when there is no table.
SharedObjectType virtio_object_type(const YavoUUID *uuid);
// Drops the table with all its entries; the next add starts a new one.
void virtio_free_resources(void);
