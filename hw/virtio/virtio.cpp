// The virtio device core: features, status, reset, interrupts and the
// "virtio-device" type. Queues are in virtio-queue.cpp, notifiers in
// virtio-notifier.cpp.
#include "hw/virtio/virtio.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <glib.h>

#include "block/iothread.h"
#include "hw/core/ydev-properties.h"
#include "hw/virtio/virtio-bus.h"
#include "hw/virtio/virtio-internal.h"
#include "system/runstate.h"
#include "util/aio-wait.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"

// Carries a virtio device from setup to teardown: virtio_init builds the queue array and config
// space, realize plugs the device into its bus, and the guest driver then negotiates features and
// moves the status byte towards DRIVER_OK. Kicks end in a queue's handle_output. Interrupts go the
// other way, setting bits in isr and then calling the transport's notify hook or signalling a
// guest notifier. The fields status, guest_features, started and broken are shared by these paths
// and steer them. Device classes plug in through hooks, and virtio_reset brings the negotiated
// state back to its start.
static const char *const virtio_device_names[] = {
    nullptr,          "virtio-net",      "virtio-blk",          "virtio-serial",
    "virtio-rng",     "virtio-balloon",  "virtio-iomem",        "virtio-rpmsg",
    "virtio-scsi",    "virtio-9p",       "virtio-mac-wlan",     "virtio-rproc-serial",
    "virtio-caif",    "virtio-mem-balloon", nullptr,            nullptr,
    "virtio-gpu",     "virtio-clk",      "virtio-input",        "vhost-vsock",
    "virtio-crypto",  "virtio-signal",   "virtio-pstore",       "virtio-iommu",
    "virtio-mem",     "virtio-sound",    "virtio-user-fs",      "virtio-pmem",
    "virtio-rpmb",    "virtio-mac-hwsim", "virtio-vid-encoder", "virtio-vid-decoder",
    "virtio-scmi",    "virtio-nitro-sec-mod", "vhost-user-i2c", "virtio-watchdog",
    "virtio-can",     "virtio-dmabuf",   "virtio-param-serv",   "virtio-audio-pol",
    "virtio-bluetooth", "virtio-gpio",   nullptr,               nullptr,
    nullptr,          "virtio-spi",
};

// The id indexes the table directly: 1 gives "virtio-net" and 45, the last slot, gives
// "virtio-spi". Ids from 46 up fail the first assert, and ids with an empty slot, such as 0 or 14,
// fail the second. The string is static, so the caller must not free it.
const char *virtio_device_name(uint16_t device_id)
{
    assert(device_id < G_N_ELEMENTS(virtio_device_names));
    const char *name = virtio_device_names[device_id];
    assert(name);
    return name;
}

// With use_started set, the tracked flag answers and the status argument is ignored, because
// virtio_queue_run can start a device on a kick while DRIVER_OK is still clear.
bool virtio_device_started(VirtIODevice *vdev, uint8_t status)
{
    if (vdev->use_started) {
        return vdev->started;
    }
    return status & VIRTIO_CONFIG_S_DRIVER_OK;
}

bool virtio_device_disabled(VirtIODevice *vdev) { return vdev->disabled || vdev->broken; }

// A VERSION_1 device is little-endian by the standard, so device_endian matters for legacy drivers
// alone and must be known by the time one of them is served.
bool virtio_is_big_endian(VirtIODevice *vdev)
{
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        return false;
    }
    assert(vdev->device_endian != VIRTIO_DEVICE_ENDIAN_UNKNOWN &&
           "vdev->device_endian != VIRTIO_DEVICE_ENDIAN_UNKNOWN");
    return vdev->device_endian == VIRTIO_DEVICE_ENDIAN_BIG;
}

// The load and store helpers copy with memcpy so that p may be unaligned. They swap when the
// device is big-endian, which takes the host to be little-endian: bytes 12 34 load as 0x3412 and
// become 0x1234 after the swap.
uint16_t virtio_lduw_p(VirtIODevice *vdev, const void *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return virtio_is_big_endian(vdev) ? __builtin_bswap16(v) : v;
}
uint32_t virtio_ldl_p(VirtIODevice *vdev, const void *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return virtio_is_big_endian(vdev) ? __builtin_bswap32(v) : v;
}
uint64_t virtio_ldq_p(VirtIODevice *vdev, const void *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return virtio_is_big_endian(vdev) ? __builtin_bswap64(v) : v;
}
// The mirror of the loads: the local copy of v is swapped before it is written, so 0x1234 for a
// big-endian device lands in memory as 12 34.
void virtio_stw_p(VirtIODevice *vdev, void *p, uint16_t v)
{
    if (virtio_is_big_endian(vdev)) v = __builtin_bswap16(v);
    memcpy(p, &v, 2);
}
void virtio_stl_p(VirtIODevice *vdev, void *p, uint32_t v)
{
    if (virtio_is_big_endian(vdev)) v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}
void virtio_stq_p(VirtIODevice *vdev, void *p, uint64_t v)
{
    if (virtio_is_big_endian(vdev)) v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

// ---------------------------------------------------------------------------
// Features

static int virtio_set_features_nocheck(VirtIODevice *vdev, const VirtioFeatures *val)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    // Bits the host did not offer are dropped rather than refusing the whole set. With 0b0011
    // offered and 0b0110 asked for, 0b0010 is kept and the result is -1, so -1 still means that
    // guest_features has changed.
    VirtioFeatures acc = {{val->w[0] & vdev->host_features.w[0], val->w[1] & vdev->host_features.w[1]}};
    bool bad = (val->w[0] & ~vdev->host_features.w[0]) || (val->w[1] & ~vdev->host_features.w[1]);
    if (k->set_features_ex) {
        k->set_features_ex(vdev, &acc);
    } else if (k->set_features) {
        // This hook takes just the first word, so accepted bits in the second word cannot be
        // passed to it and turn the result into -1.
        bad = bad || acc.w[1];
        k->set_features(vdev, acc.w[0]);
    }
    // Stored after the hook has run, so a hook that reads vdev->guest_features still sees the
    // previous set.
    vdev->guest_features = acc;
    return bad ? -1 : 0;
}

int virtio_set_features_nocheck_public(VirtIODevice *vdev, const VirtioFeatures *val)
{
    return virtio_set_features_nocheck(vdev, val);
}

int virtio_set_features_ex(VirtIODevice *vdev, const VirtioFeatures *features)
{
    // Once FEATURES_OK is set the negotiated set is frozen; it can change again when status loses
    // that bit, as it does on reset.
    if (vdev->status & VIRTIO_CONFIG_S_FEATURES_OK) {
        return -EINVAL;
    }
    // This bit is logged as a guest error but does not by itself end the call.
    if (virtio_features_test(features, VIRTIO_F_BAD_FEATURE)) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: guest driver for %s has enabled UNUSED(30) feature bit!\n",
                      __func__, vdev->name);
    }
    // Must be read before the new set is stored, or the comparison below would see the new value
    // on both sides.
    bool was_packed = virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED);
    int ret = virtio_set_features_nocheck(vdev, features);
    // The event fields change the ring sizes, and a packed ring needs a
    // writable descriptor area: rebuild the caches of every queue in use.
    if (virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX) ||
        was_packed != virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
            if (vdev->vq[i].vring.num != 0) {
                virtio_init_region_cache(vdev, i);
            }
        }
    }
    // Tested after the cache rebuild because guest_features has been replaced even when some bits
    // were refused, and the caches have to match what is stored.
    if (ret) {
        return -1;
    }
    // A driver without VERSION_1 may kick a queue before it sets DRIVER_OK. The flag lets
    // virtio_queue_run treat the first handled kick as the start of the device.
    if (!virtio_device_started(vdev, vdev->status) &&
        !virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        vdev->start_on_kick = true;
    }
    return 0;
}

int virtio_set_features(VirtIODevice *vdev, uint64_t val)
{
    VirtioFeatures f = virtio_features_from_u64(val);
    return virtio_set_features_ex(vdev, &f);
}

bool virtio_legacy_allowed(VirtIODevice *vdev)
{
    // The numbers are indexes into virtio_device_names. The gaps matter: 6 and 10 have names but
    // are not allowed legacy mode, and neither is an id above 12.
    switch (vdev->device_id) {
    case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 11: case 12:
        return true;
    default:
        return false;
    }
}

bool virtio_legacy_check_disabled(VirtIODevice *vdev) { return vdev->disable_legacy_check; }

// The result is the largest end among the entries whose feature is offered, and at least min_size.
// With min_size 8 and offered entries ending at 12 and 20 it is 20, whatever their order in the
// table.
size_t virtio_get_config_size(const VirtioConfigSizeRule *rule, uint64_t host_features)
{
    size_t size = rule->min_size;
    // An entry with flags 0 ends the table, so a rule without that terminator would be read past
    // its end.
    for (int i = 0; rule->feature_sizes[i].flags != 0; i++) {
        if (host_features & rule->feature_sizes[i].flags) {
            size = MAX(rule->feature_sizes[i].end, size);
        }
    }
    assert(size <= rule->max_size);
    return size;
}

// ---------------------------------------------------------------------------
// Status and reset

int virtio_set_status(VirtIODevice *vdev, uint8_t val)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    // Feature checks run just once, on the step that sets FEATURES_OK. A failure returns before
    // anything is stored, so the driver reads status back without the bit and learns that its set
    // was refused.
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1) &&
        !(vdev->status & VIRTIO_CONFIG_S_FEATURES_OK) && (val & VIRTIO_CONFIG_S_FEATURES_OK)) {
        // A host that offers IOMMU_PLATFORM insists on it: a driver that leaves the bit out cannot
        // complete negotiation.
        if (virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM) &&
            !virtio_vdev_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM)) {
            return -EFAULT;
        }
        if (k->validate_features) {
            int ret = k->validate_features(vdev);
            if (ret) {
                return ret;
            }
        }
    }
    // Acts on a change of DRIVER_OK alone. Writing the same status again leaves started as it is,
    // which matters for a device started by a kick and for virtio_vmstate_change, which resends
    // the current status.
    if ((vdev->status & VIRTIO_CONFIG_S_DRIVER_OK) != (val & VIRTIO_CONFIG_S_DRIVER_OK)) {
        if (!(val & VIRTIO_CONFIG_S_DRIVER_OK)) {
            vdev->start_on_kick = false;
        }
        if (vdev->use_started) {
            vdev->started = val & VIRTIO_CONFIG_S_DRIVER_OK;
        }
    }
    int ret = 0;
    if (k->set_status) {
        // The hook runs before the new value is stored, so it can compare val with the old
        // vdev->status. Its failure is logged and returned, but the status is still updated below.
        ret = k->set_status(vdev, val);
        if (ret) {
            yavo_log("set %s status to %d failed, old status: %d\n", vdev->name, val, vdev->status);
        }
    }
    vdev->status = val;
    return ret;
}

void virtio_reset(VirtIODevice *vdev)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    // Goes through the normal status path first, so that the class hook sees the move to 0 and can
    // stop its work before the state under it is cleared.
    virtio_set_status(vdev, 0);
    vdev->device_endian = VIRTIO_DEVICE_ENDIAN_LITTLE;
    if (k->get_vhost) {
        (void)k->get_vhost(vdev);
    }
    if (k->reset) {
        // The class reset runs while guest_features still holds the negotiated set; the features
        // are cleared further down.
        k->reset(vdev);
    }
    vdev->broken = false;
    vdev->started = false;
    vdev->start_on_kick = false;
    VirtioFeatures zero = {};
    // Clearing through the common path also tells the class hook that no features remain. An empty
    // set has no refused bits, so the result needs no check.
    virtio_set_features_nocheck(vdev, &zero);
    vdev->queue_sel = 0;
    vdev->status = 0;
    vdev->disabled = false;
    __atomic_store_n(&vdev->isr, 0, __ATOMIC_SEQ_CST);
    vdev->config_vector = VIRTIO_NO_VECTOR;
    // Has to follow the clearing of broken and disabled, since virtio_notify_vector returns early
    // while either is set. With isr already 0, the transport is called with no interrupt cause
    // left.
    virtio_notify_vector(vdev, VIRTIO_NO_VECTOR);
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        virtio_queue_reset_state(&vdev->vq[i]);
    }
}

// ---------------------------------------------------------------------------
// Interrupts

void virtio_notify_vector(VirtIODevice *vdev, uint16_t vector)
{
    // A broken or disabled device raises no interrupt through the transport until the flags are
    // cleared, as virtio_reset does.
    if (virtio_device_disabled(vdev)) {
        return;
    }
    VirtioBusClass *k = virtio_device_bus_class(vdev);
    if (k && k->notify) {
        k->notify(virtio_device_proxy(vdev), vector);
    }
}

void virtio_update_irq(VirtIODevice *vdev) { virtio_notify_vector(vdev, VIRTIO_NO_VECTOR); }

static void virtio_set_isr(VirtIODevice *vdev, uint8_t value)
{
    // The plain load avoids an atomic write when the bits are already there. With old 3 and value
    // 1 nothing is written; with old 1 and value 3 the OR runs and gives 3.
    uint8_t old = __atomic_load_n(&vdev->isr, __ATOMIC_RELAXED);
    if ((old & value) != value) {
        __atomic_fetch_or(&vdev->isr, value, __ATOMIC_SEQ_CST);
    }
}

static void virtio_notify_irqfd_deferred_fn(void *opaque)
{
    event_notifier_set(static_cast<EventNotifier *>(opaque));
}

void virtio_irq(VirtQueue *vq)
{
    virtio_set_isr(vq->vdev, 1);
    // An iothread does not call the transport hook itself but arranges for the guest notifier to
    // be signalled. If a read handler is installed on that notifier,
    // virtio_queue_guest_notifier_read comes back here to raise the interrupt. The isr bit is set
    // first in both cases, so the cause is visible when the interrupt arrives.
    if (yavo_in_iothread()) {
        defer_call(virtio_notify_irqfd_deferred_fn, &vq->guest_notifier);
    } else {
        virtio_notify_vector(vq->vdev, vq->vector);
    }
}

void virtio_notify_config(VirtIODevice *vdev)
{
    // Before DRIVER_OK the driver is not yet running the device, so a config change is dropped
    // here without touching isr or generation.
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    // Value 3 sets both the queue bit and the config-change bit of isr.
    virtio_set_isr(vdev, 3);
    // A driver that reads a multi-part config field compares the generation before and after, and
    // retries if it moved. It is bumped before the interrupt goes out.
    vdev->generation++;
    if (yavo_in_iothread()) {
        defer_call(virtio_notify_irqfd_deferred_fn, &vdev->config_notifier);
    } else {
        virtio_notify_vector(vdev, vdev->config_vector);
    }
}

void virtio_notify(VirtIODevice *vdev, VirtQueue *vq)
{
    bool wanted;
    {
        // The RCU read lock covers the decision alone, which looks at the ring; the interrupt is
        // raised after it is released.
        RCU_READ_LOCK_GUARD();
        wanted = virtio_should_notify(vdev, vq);
    }
    if (wanted) {
        virtio_irq(vq);
    }
}

void virtio_error(VirtIODevice *vdev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *msg = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    error_report("%s", msg);
    g_free(msg);
    // Without VERSION_1 there is no NEEDS_RESET status to report, so a legacy driver gets no
    // notice and the device just stops handling its queues.
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        vdev->status = vdev->status | VIRTIO_CONFIG_S_NEEDS_RESET;
        virtio_notify_config(vdev);
    }
    // Set last on purpose: with broken already true, virtio_notify_vector would swallow the config
    // interrupt that reports the error.
    vdev->broken = true;
}

uint16_t virtio_queue_vector(VirtIODevice *vdev, int n)
{
    return n < VIRTIO_QUEUE_MAX && n >= 0 ? vdev->vq[n].vector : VIRTIO_NO_VECTOR;
}

static void virtio_vector_unlink(VirtIODevice *vdev, VirtQueue *vq)
{
    // The same conditions under which virtio_queue_set_vector links a queue, so a queue that was
    // not put on a list is not searched for.
    if (!vdev->vector_queues || vq->vector == VIRTIO_NO_VECTOR || vq->vector >= vdev->nvectors) {
        return;
    }
    // pp points at the link that leads to the current queue, so the head needs no special case.
    // For a list A, B, removing B rewrites A's node_next and removing A rewrites vector_queues
    // itself.
    for (VirtQueue **pp = &vdev->vector_queues[vq->vector]; *pp; pp = &(*pp)->node_next) {
        if (*pp == vq) {
            *pp = vq->node_next;
            vq->node_next = nullptr;
            return;
        }
    }
}

void virtio_queue_set_vector(VirtIODevice *vdev, int n, uint16_t vector)
{
    if (n < 0 || n >= VIRTIO_QUEUE_MAX) {
        return;
    }
    VirtQueue *vq = &vdev->vq[n];
    // Must come before vq->vector changes, because the old vector selects the list to search.
    // Skipping it would leave the queue on two lists through a single node_next.
    virtio_vector_unlink(vdev, vq);
    vq->vector = vector;
    // A vector outside the range is still stored but not linked: with nvectors 3, vector 2 joins a
    // list and vector 3 does not.
    if (vdev->vector_queues && vector != VIRTIO_NO_VECTOR && vector < vdev->nvectors) {
        vq->node_next = vdev->vector_queues[vector];
        vdev->vector_queues[vector] = vq;
    }
}

VirtQueue *virtio_vector_first_queue(VirtIODevice *vdev, uint16_t vector)
{
    // VIRTIO_NO_VECTOR has no list of its own; it is turned away here as long as it is not below
    // nvectors.
    if (!vdev->vector_queues || vector >= vdev->nvectors) {
        return nullptr;
    }
    return vdev->vector_queues[vector];
}

VirtQueue *virtio_vector_next_queue(VirtQueue *vq) { return vq->node_next; }

YAVOBH *virtio_bh_new_guarded_full(DeviceState *dev, void (*cb)(void *), void *opaque,
                                   const char *name)
{
    // Uses the reentrancy guard of the device that owns the bus, so the bottom half shares one
    // guard with the transport. A device with no parent bus falls back to its own guard.
    DeviceState *transport = DEVICE(dev)->parent_bus ? DEVICE(dev)->parent_bus->parent : dev;
    return yavo_bh_new_full(cb, opaque, name,
                            reinterpret_cast<MemReentrancyGuard *>(&transport->mem_reentrancy_guard));
}

// ---------------------------------------------------------------------------
// Run state

static void virtio_vmstate_change(void *opaque, bool running, RunState state)
{
    (void)state;
    VirtIODevice *vdev = static_cast<VirtIODevice *>(opaque);
    VirtioBusClass *k = virtio_device_bus_class(vdev);
    DeviceState *proxy = virtio_device_proxy(vdev);
    bool backend_run = running && virtio_device_started(vdev, vdev->status);
    // Updated before the status is resent, so that a class hook looking at vm_running sees the new
    // run state.
    vdev->vm_running = running;
    // The order flips with the direction. On a start the device hook runs before the transport
    // hook, and on a stop the transport goes first. The status value itself does not change;
    // resending it is what makes the class hook run.
    if (backend_run) {
        virtio_set_status(vdev, vdev->status);
    }
    if (k && k->vmstate_change) {
        k->vmstate_change(proxy, backend_run);
    }
    if (!backend_run) {
        virtio_set_status(vdev, vdev->status);
    }
}

// ---------------------------------------------------------------------------
// Life cycle

void virtio_init(VirtIODevice *vdev, uint16_t device_id, size_t config_size)
{
    VirtioBusClass *k = virtio_device_bus_class(vdev);
    // A transport without query_nvectors gives 0. vector_queues is then not allocated here, and
    // the vector list functions test the pointer before using it.
    int nvectors = k && k->query_nvectors ? k->query_nvectors(virtio_device_proxy(vdev)) : 0;
    vdev->nvectors = nvectors;
    if (nvectors) {
        vdev->vector_queues = g_new0(VirtQueue *, nvectors);
    }
    vdev->vhost_started = false;
    vdev->started = false;
    vdev->start_on_kick = false;
    vdev->device_id = device_id;
    vdev->status = 0;
    vdev->isr = 0;
    vdev->queue_sel = 0;
    vdev->config_vector = VIRTIO_NO_VECTOR;
    // The whole array is allocated at once, zeroed. A vring.num of 0 marks a queue as not in use,
    // which the loops over the queues rely on.
    vdev->vq = g_new0(VirtQueue, VIRTIO_QUEUE_MAX);
    vdev->vm_running = runstate_is_running();
    vdev->broken = false;
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        vdev->vq[i].vector = VIRTIO_NO_VECTOR;
        vdev->vq[i].vdev = vdev;
        vdev->vq[i].queue_index = (uint16_t)i;
        vdev->vq[i].host_notifier_enabled = false;
        // Descriptor 0 is a valid one, so the zeroed memory has to be overwritten with -1 to mean
        // that no notifier is open.
        vdev->vq[i].guest_notifier.fd = -1;
        vdev->vq[i].host_notifier.fd = -1;
    }
    vdev->name = virtio_device_name(device_id);
    vdev->config_len = config_size;
    vdev->config = config_size ? static_cast<uint8_t *>(g_malloc0(config_size)) : nullptr;
    vdev->vmstate_entry = yavo_add_vm_change_state_handler(virtio_vmstate_change, vdev);
    vdev->device_endian = VIRTIO_DEVICE_ENDIAN_LITTLE;
    vdev->use_guest_notifier_mask = true;
}

void virtio_cleanup(VirtIODevice *vdev)
{
    // The handler holds vdev as its opaque pointer, so it must be removed before the device memory
    // goes away. Clearing the entry makes a second call harmless.
    if (vdev->vmstate_entry) {
        yavo_del_vm_change_state_handler(vdev->vmstate_entry);
        vdev->vmstate_entry = nullptr;
    }
}

void virtio_instance_init_common(Object *proxy_obj, void *data, size_t vdev_size,
                                 const char *vdev_name)
{
    // The device becomes a child of its transport proxy, living in memory the caller provides. The
    // aliases let properties set on the proxy reach the device.
    object_initialize_child_internal(proxy_obj, "virtio-backend", data, vdev_size, vdev_name);
    ydev_alias_all_properties(DEVICE(data), proxy_obj);
}

void virtio_device_set_child_bus_name(VirtIODevice *vdev, const char *name)
{
    // The device owns its copy of the name. The old one is released first, so repeated calls do
    // not leak, and the last copy is freed in unrealize.
    g_free(vdev->bus_name);
    vdev->bus_name = g_strdup(name);
}

static void virtio_memory_listener_commit(MemoryTopologyListener *listener)
{
    VirtIODevice *vdev = container_of(listener, VirtIODevice, listener);
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        if (vdev->vq[i].vring.num == 0) {
            break;
        }
        // The caches hold translations of guest memory, so they are rebuilt when the memory layout
        // changes.
        virtio_init_region_cache(vdev, i);
    }
}

static void virtio_device_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(dev);
    Error *err = nullptr;
    // A class may describe its migration state with vmsd or with a load hook, but not with both.
    assert(!vdc->vmsd || !vdc->load);
    // The common feature properties are collected in a separate 64-bit field and merged here,
    // before the class realize runs and can look at host_features.
    vdev->host_features.w[0] |= vdev->host_features_props;
    // The vectors asked of the transport (by the user, or chosen for the
    // device's queues) are allocated for: refuse what it can never give.
    VirtioBusClass *bk = virtio_device_bus_class(vdev);
    if (bk && bk->query_nvectors && bk->max_nvectors) {
        unsigned asked = (unsigned)bk->query_nvectors(virtio_device_proxy(vdev));
        if (asked > bk->max_nvectors) {
            error_setg(errp, "Property 'vectors' is %u: at most %u interrupt vectors are possible", asked,
                       bk->max_nvectors);
            return;
        }
    }
    if (vdc->realize) {
        vdc->realize(dev, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }
    VirtioBus *bus = virtio_device_bus(vdev);
    // Notification data travels in the value the driver writes, and an eventfd signal does not
    // carry it, so the two options exclude each other.
    if (virtio_host_has_feature(vdev, VIRTIO_F_NOTIFICATION_DATA) && bus &&
        virtio_bus_ioeventfd_enabled(bus)) {
        error_setg(&err, "notification_data=on without ioeventfd=off is not supported");
    } else {
        virtio_bus_device_plugged(vdev, &err);
    }
    if (err) {
        error_propagate(errp, err);
        // The class realize has already succeeded here, so its work is undone. The earlier return,
        // where that realize itself failed, leaves the cleanup to the class.
        if (vdc->unrealize) {
            vdc->unrealize(dev);
        }
        return;
    }
    vdev->listener = MemoryTopologyListener{};
    vdev->listener.commit = virtio_memory_listener_commit;
    vdev->listener.name = "virtio";
    // Registered as the last step, so none of the error returns above has a listener to take back.
    // listener_registered tells unrealize whether there is one.
    memory_listener_register(&vdev->listener, vdev->dma_as);
    vdev->listener_registered = true;
}

static void virtio_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(dev);
    if (vdev->listener_registered) {
        // The listener goes first, so that no memory commit rebuilds queue caches while the device
        // is being taken apart.
        memory_listener_unregister(&vdev->listener);
        vdev->listener_registered = false;
    }
    virtio_bus_device_unplugged(vdev);
    if (vdc->unrealize) {
        vdc->unrealize(dev);
    }
    g_free(vdev->bus_name);
    vdev->bus_name = nullptr;
    virtio_shmem_reset(vdev);
}

static void virtio_device_instance_finalize(Object *obj)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(obj);
    // The array is missing if virtio_init was not reached; g_free accepts null for the other
    // pointers.
    if (vdev->vq) {
        for (int i = 0; i < VIRTIO_QUEUE_MAX && vdev->vq[i].vring.num; i++) {
            virtio_queue_drop_caches(&vdev->vq[i]);
            g_free(vdev->vq[i].used_elems);
        }
    }
    g_free(vdev->vq);
    g_free(vdev->config);
    g_free(vdev->vector_queues);
    virtio_shmem_free_all(vdev);
}

static int virtio_default_start_ioeventfd(VirtIODevice *vdev);
static void virtio_default_stop_ioeventfd(VirtIODevice *vdev);

static const DeviceProperty virtio_properties[] = {
    DEFINE_VIRTIO_COMMON_FEATURES(VirtIODevice, host_features_props),
    DEFINE_PROP_BOOL("use-started", VirtIODevice, use_started, true),
    DEFINE_PROP_BOOL("use-disabled-flag", VirtIODevice, use_disabled_flag, true),
    DEFINE_PROP_BOOL("x-disable-legacy-check", VirtIODevice, disable_legacy_check, false),
};

static void virtio_device_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    // The device-level hooks stay with this type and call the VirtioDeviceClass hooks in turn, so
    // a subclass fills in vdc->realize and vdc->unrealize to keep the bus and listener steps.
    dc->realize = virtio_device_realize;
    dc->unrealize = virtio_device_unrealize;
    dc->bus_type = TYPE_VIRTIO_BUS;
    device_class_set_props(dc, virtio_properties);
    vdc->legacy_features |= VIRTIO_LEGACY_FEATURES;
    vdc->start_ioeventfd = virtio_default_start_ioeventfd;
    vdc->stop_ioeventfd = virtio_default_stop_ioeventfd;
}

// ---------------------------------------------------------------------------
// ioeventfd (default handling of every queue in the main loop)

static int virtio_default_start_ioeventfd(VirtIODevice *vdev)
{
    VirtioBus *bus = virtio_device_bus(vdev);
    int n, r = 0;
    // Groups the changes for all the queues into one update of the memory map, instead of one for
    // each queue.
    memory_region_transaction_begin();
    for (n = 0; n < VIRTIO_QUEUE_MAX; n++) {
        VirtQueue *vq = &vdev->vq[n];
        if (!vq->vring.num) {
            continue;
        }
        r = virtio_bus_set_host_notifier(bus, n, true);
        if (r < 0) {
            goto assign_error;
        }
        event_notifier_set_handler(&vq->host_notifier, virtio_queue_host_notifier_read);
    }
    for (n = 0; n < VIRTIO_QUEUE_MAX; n++) {
        if (vdev->vq[n].vring.num) {
            // Signals each queue in use once, so that requests put in the ring before the handlers
            // were installed get processed without waiting for another kick.
            event_notifier_set(&vdev->vq[n].host_notifier);
        }
    }
    memory_region_transaction_commit();
    return 0;

assign_error: {
    // Undoes the queues before the failing one, in reverse. If queue 3 fails, i runs 2, 1, 0 and
    // queue 3 is left out, since its assignment did not succeed.
    int i = n;
    while (--i >= 0) {
        VirtQueue *vq = &vdev->vq[i];
        if (!vq->vring.num) continue;
        event_notifier_set_handler(&vq->host_notifier, nullptr);
        int rc = virtio_bus_set_host_notifier(bus, i, false);
        assert(rc >= 0);
    }
    memory_region_transaction_commit();
    // Cleanup waits for the commit because the notifiers have to stay open until the transaction
    // has removed them from the memory map. n still holds the failing index, so the same queues
    // are walked again.
    while (--n >= 0) {
        if (!vdev->vq[n].vring.num) continue;
        virtio_bus_cleanup_host_notifier(bus, n);
    }
    return r;
}
}

static void virtio_default_stop_ioeventfd(VirtIODevice *vdev)
{
    VirtioBus *bus = virtio_device_bus(vdev);
    memory_region_transaction_begin();
    for (int n = 0; n < VIRTIO_QUEUE_MAX; n++) {
        VirtQueue *vq = &vdev->vq[n];
        if (!vq->vring.num) continue;
        event_notifier_set_handler(&vq->host_notifier, nullptr);
        int r = virtio_bus_set_host_notifier(bus, n, false);
        assert(r >= 0);
    }
    memory_region_transaction_commit();
    // A second pass after the commit, for the same reason as in the error path of the start
    // function.
    for (int n = 0; n < VIRTIO_QUEUE_MAX; n++) {
        if (!vdev->vq[n].vring.num) continue;
        virtio_bus_cleanup_host_notifier(bus, n);
    }
}

int virtio_device_start_ioeventfd(VirtIODevice *vdev)
{
    return virtio_bus_start_ioeventfd(virtio_device_bus(vdev));
}
int virtio_device_grab_ioeventfd(VirtIODevice *vdev)
{
    return virtio_bus_grab_ioeventfd(virtio_device_bus(vdev));
}
void virtio_device_release_ioeventfd(VirtIODevice *vdev)
{
    virtio_bus_release_ioeventfd(virtio_device_bus(vdev));
}
bool virtio_device_ioeventfd_enabled(VirtIODevice *vdev)
{
    VirtioBus *bus = virtio_device_bus(vdev);
    // The bus test lets this be called on a device that is not attached to one, which counts as
    // not enabled.
    return bus && virtio_bus_ioeventfd_enabled(bus);
}

void virtio_queue_run(VirtQueue *vq)
{
    VirtIODevice *vdev = vq->vdev;
    if (vdev->broken || !vq->handle_output) {
        return;
    }
    vq->handle_output(vdev, vq);
    // The first handled kick of a legacy driver marks the device as started. The flag is cleared
    // at once, so later kicks skip this, and started changes just when use_started makes it the
    // source of truth.
    if (vdev->start_on_kick) {
        vdev->start_on_kick = false;
        if (vdev->use_started) {
            vdev->started = true;
        }
    }
}

void virtio_queue_host_notifier_read(EventNotifier *n)
{
    VirtQueue *vq = container_of(n, VirtQueue, host_notifier);
    // The test-and-clear comes first so that the signal is consumed even if the queue has no ring
    // or handler; otherwise the notifier would stay readable.
    if (event_notifier_test_and_clear(n) && vq->vring.desc && vq->handle_output) {
        virtio_queue_run(vq);
    }
}

EventNotifier *virtio_queue_get_host_notifier(VirtQueue *vq) { return &vq->host_notifier; }
EventNotifier *virtio_queue_get_guest_notifier(VirtQueue *vq) { return &vq->guest_notifier; }
EventNotifier *virtio_config_get_guest_notifier(VirtIODevice *vdev) { return &vdev->config_notifier; }
void virtio_queue_set_host_notifier_enabled(VirtQueue *vq, bool enabled)
{
    vq->host_notifier_enabled = enabled;
}

void virtio_queue_guest_notifier_read(EventNotifier *n)
{
    VirtQueue *vq = container_of(n, VirtQueue, guest_notifier);
    if (event_notifier_test_and_clear(n)) {
        virtio_irq(vq);
    }
}

void virtio_config_guest_notifier_read(EventNotifier *n)
{
    VirtIODevice *vdev = container_of(n, VirtIODevice, config_notifier);
    if (event_notifier_test_and_clear(n)) {
        virtio_notify_config(vdev);
    }
}

// n is either VIRTIO_CONFIG_IRQ_IDX or a queue index, which the caller must keep within the vq
// array. Assigning opens the notifier, and a failure there is returned before a handler is
// installed.
int virtio_set_guest_notifier(VirtIODevice *vdev, int n, bool assign, bool with_irqfd)
{
    EventNotifier *notifier;
    EventNotifierHandler *read_fn;
    if (n == VIRTIO_CONFIG_IRQ_IDX) {
        notifier = &vdev->config_notifier;
        read_fn = virtio_config_guest_notifier_read;
    } else {
        notifier = &vdev->vq[n].guest_notifier;
        read_fn = virtio_queue_guest_notifier_read;
    }
    if (assign) {
        int r = event_notifier_init(notifier, 0);
        if (r < 0) {
            return r;
        }
        // With an irqfd the signal is delivered without this process reading it, so a read handler
        // here would compete for the same event.
        event_notifier_set_handler(notifier, with_irqfd ? nullptr : read_fn);
    } else {
        event_notifier_set_handler(notifier, nullptr);
        // Called by hand after the handler is removed, so a signal that arrived but was not yet
        // read still raises its interrupt before the descriptor is closed.
        read_fn(notifier);
        event_notifier_cleanup(notifier);
    }
    return 0;
}

static void virtio_register_types(void)
{
    // Abstract, so it serves as a base and concrete devices derive from it. The class size makes
    // room for the hooks that class_init fills in.
    static const TypeDescriptor info = {
        .name = TYPE_VIRTIO_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(VirtIODevice),
        .instance_finalize = virtio_device_instance_finalize,
        .abstract = true,
        .class_size = sizeof(VirtioDeviceClass),
        .class_init = virtio_device_class_init,
    };
    type_register_static(&info);
}

type_init(virtio_register_types)
