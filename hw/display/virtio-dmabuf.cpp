// Shared display buffers by UUID (see virtio-dmabuf.h).
#include "hw/display/virtio-dmabuf.h"

#include <glib.h>
#include <pthread.h>

namespace {

// The type says which union member may be read. The record does not own what it refers to: freeing
// it neither closes the descriptor nor touches the device.
struct VirtioSharedObject {
    SharedObjectType type;
    union {
        int udmabuf_fd;
        struct vhost_dev *dev;
    } value;
};

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// Absent until the first add and after virtio_free_resources. Owns a copy
// of each key and each entry.
GHashTable *resource_uuids;

// Holds the lock for a scope. The mutex is not recursive, so code under a guard must not call a
// function here that takes the lock itself, such as virtio_add_resource.
struct TableLock {
    TableLock() { pthread_mutex_lock(&lock); }
    ~TableLock() { pthread_mutex_unlock(&lock); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

guint uuid_hash(gconstpointer key)
{
    return yavo_uuid_hash(key);
}

// With uuid_hash this compares keys by content, so a caller's temporary UUID finds the entry
// stored under the table's own copy.
gboolean uuid_equal(gconstpointer a, gconstpointer b)
{
    return yavo_uuid_is_equal(static_cast<const YavoUUID *>(a), static_cast<const YavoUUID *>(b));
}

// Takes ownership of the entry: it is kept on success and freed otherwise.
bool virtio_add_resource(const YavoUUID *uuid, VirtioSharedObject *entry)
{
    bool added = false;
    {
        TableLock guard;
        if (!resource_uuids) {
            resource_uuids = g_hash_table_new_full(uuid_hash, uuid_equal, g_free, g_free);
        }
        // Tested first because an insert under an existing key would free the old entry and
        // replace it; here the first one stays.
        if (!g_hash_table_contains(resource_uuids, uuid)) {
            g_hash_table_insert(resource_uuids, g_memdup2(uuid, sizeof(*uuid)), entry);
            added = true;
        }
    }
    if (!added) {
        g_free(entry);
    }
    return added;
}

// The entry under the UUID, none when absent. Call with the lock held.
const VirtioSharedObject *get_shared_object(const YavoUUID *uuid)
{
    if (!resource_uuids) {
        return nullptr;
    }
    return static_cast<const VirtioSharedObject *>(g_hash_table_lookup(resource_uuids, uuid));
}

}  // namespace

bool virtio_add_dmabuf(const YavoUUID *uuid, int udmabuf_fd)
{
    // Since negative descriptors are refused, -1 from virtio_lookup_dmabuf can only mean that
    // there is no such entry. Descriptor 0 is accepted.
    if (udmabuf_fd < 0) {
        return false;
    }
    VirtioSharedObject *entry = g_new0(VirtioSharedObject, 1);
    entry->type = TYPE_DMABUF;
    entry->value.udmabuf_fd = udmabuf_fd;
    return virtio_add_resource(uuid, entry);
}

bool virtio_add_vhost_device(const YavoUUID *uuid, struct vhost_dev *dev)
{
    if (!dev) {
        return false;
    }
    VirtioSharedObject *entry = g_new0(VirtioSharedObject, 1);
    entry->type = TYPE_VHOST_DEV;
    entry->value.dev = dev;
    return virtio_add_resource(uuid, entry);
}

bool virtio_remove_resource(const YavoUUID *uuid)
{
    TableLock guard;
    // Covers an absent table too. A removed descriptor stays open.
    return resource_uuids && g_hash_table_remove(resource_uuids, uuid);
}

int virtio_lookup_dmabuf(const YavoUUID *uuid)
{
    TableLock guard;
    const VirtioSharedObject *o = get_shared_object(uuid);
    // The value is copied out while the guard still holds the lock; the entry itself may be freed
    // by another thread afterwards.
    return o && o->type == TYPE_DMABUF ? o->value.udmabuf_fd : -1;
}

struct vhost_dev *virtio_lookup_vhost_device(const YavoUUID *uuid)
{
    TableLock guard;
    const VirtioSharedObject *o = get_shared_object(uuid);
    return o && o->type == TYPE_VHOST_DEV ? o->value.dev : nullptr;
}

SharedObjectType virtio_object_type(const YavoUUID *uuid)
{
    TableLock guard;
    const VirtioSharedObject *o = get_shared_object(uuid);
    return o ? o->type : TYPE_INVALID;
}

void virtio_free_resources(void)
{
    TableLock guard;
    if (resource_uuids) {
        g_hash_table_destroy(resource_uuids);
        // Without this, later calls would use the destroyed table; with it they find none, and a
        // second call does nothing.
        resource_uuids = nullptr;
    }
}
